// Reference files that are not regular files, and trees whose listing cannot see every entry:
// an update refuses them with result 1, without waiting, without reading what a link points
// at, and without leaving a file behind while it reports success.
#include "test_update_support.h"

#include "common/test_tree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const char* const kSecret = "\\root-only-secret.txt";

enum class Kind { Fifo, Device, Socket, Directory, LinkToRootOnly, LinkToZero };

struct SpecialCase {
    const char* name;
    Kind kind;
};

const SpecialCase kCases[] = {
    {"FIFO", Kind::Fifo},
    {"device", Kind::Device},
    {"socket", Kind::Socket},
    {"directory", Kind::Directory},
    {"link to a root-only file", Kind::LinkToRootOnly},
    {"link to /dev/zero", Kind::LinkToZero},
};

long maxResidentKb() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class SpecialRefFiles : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        // A call that waits on a FIFO ends the test process instead of hanging the suite.
        alarm(20);
    }
    void TearDown() override {
        alarm(0);
        UpdateTest::TearDown();
    }

    /* Makes the reference file at relative as the kind says; the path to hand the library. */
    std::string makeSpecial(Kind kind, const std::string& relative) {
        const std::string at = path(relative);
        makeDirs(at.substr(0, at.rfind('/')));
        switch (kind) {
        case Kind::Fifo:
            EXPECT_EQ(mkfifo(at.c_str(), 0644), 0) << std::strerror(errno);
            break;
        case Kind::Device:
            // The device itself: the library is handed /dev/zero as the reference file.
            return win("/dev/zero");
        case Kind::Socket: {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            EXPECT_GE(fd, 0);
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            EXPECT_LT(at.size(), sizeof address.sun_path);
            std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
            EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            m_socket = fd;
            break;
        }
        case Kind::Directory:
            makeDirs(at);
            break;
        case Kind::LinkToRootOnly: {
            const std::string secret = path("root-only.txt");
            writeFile(secret, refBytes({kSecret}));
            EXPECT_EQ(chmod(secret.c_str(), 0600), 0);
            EXPECT_EQ(symlink(secret.c_str(), at.c_str()), 0);
            break;
        }
        case Kind::LinkToZero:
            EXPECT_EQ(symlink("/dev/zero", at.c_str()), 0);
            break;
        }
        return win(at);
    }

    /* Runs the call and checks what every case shares: result 1, the Error records given,
       nothing of a link's target in the log, memory that did not grow with a device. */
    void expectRefused(const std::function<int()>& call, const Records& errors) {
        const long before = maxResidentKb();
        mark();
        EXPECT_EQ(call(), 1);
        const Records records = newRecords();
        EXPECT_EQ(only(records, "ERROR"), errors);
        for (const LogRecord& record : records)
            EXPECT_EQ(record.text.find("root-only-secret"), std::string::npos) << record;
        EXPECT_LT(maxResidentKb() - before, 64 * 1024);
    }

    void TearDownSocket() {
        if (m_socket >= 0)
            close(m_socket);
        m_socket = -1;
    }

    int m_socket = -1;
};

TEST_F(SpecialRefFiles, CheckDataMajRefusesAReferenceFileThatIsNotARegularFile) {
    start(false);
    for (const SpecialCase& c : kCases) {
        SCOPED_TRACE(c.name);
        writeAt("pkg/a.txt", "alpha");
        const std::string ref = makeSpecial(c.kind, "pkg/FILEREF.TXT");
        const std::string root = winPath("pkg");
        expectRefused([&] { return api.checkDataMaj(ref.c_str(), root.c_str()); },
                      {Error(tv("\tcheckDataMaj : error open reference file ", ref))});
        TearDownSocket();
        cvshared::removeTree(path("pkg"));
    }
}

TEST_F(SpecialRefFiles, PrepareMajRefusesThemWithNothingMoved) {
    start(false);
    for (const SpecialCase& c : kCases) {
        SCOPED_TRACE(c.name);
        writeAt("pkg/a.txt", "alpha");
        const std::string ref = makeSpecial(c.kind, "pkg/FILEREF.TXT");
        const std::string pkg = winPath("pkg");
        expectRefused(
            [&] {
                return api.prepareMaj(ref.c_str(), pkg.c_str(), winPath("merged.ref").c_str(),
                                      winPath("merged").c_str());
            },
            {Error(tv("\tcheckDataMaj : error open reference file ", ref)),
             Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))});
        EXPECT_EQ(readFile(path("pkg/a.txt")), "alpha");
        EXPECT_FALSE(exists(path("merged")));
        EXPECT_FALSE(exists(path("merged.ref")));
        TearDownSocket();
        cvshared::removeTree(path("pkg"));
    }
}

TEST_F(SpecialRefFiles, ApplyCopyMajRefusesThemWithNothingInstalled) {
    start(true);
    for (const SpecialCase& c : kCases) {
        SCOPED_TRACE(c.name);
        writeAt("staging/a.txt", "new");
        writeAt("inst/a.txt", "old");
        const std::string ref = makeSpecial(c.kind, "staging/FILEREF.TXT");
        const auto installed = snapshot(path("inst"));
        expectRefused(
            [&] {
                return api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                                        ref.c_str());
            },
            {Error(tv("\tapplyCopyMaj : error open reference file ", ref))});
        EXPECT_EQ(snapshot(path("inst")), installed);
        TearDownSocket();
        cvshared::removeTree(path("staging"));
    }
}

TEST_F(SpecialRefFiles, MergeRefFileRefusesThemAndKeepsTheMergedFile) {
    start(false);
    for (const SpecialCase& c : kCases) {
        SCOPED_TRACE(c.name);
        writeRef("merged.ref", {"\\kept.txt"});
        const std::string ref = makeSpecial(c.kind, "pkg/FILEREF.TXT");
        expectRefused([&] { return api.mergeRefFile(ref.c_str(), winPath("merged.ref").c_str()); },
                      {Error(tv("\tmergeRefFile : error open merge reference file ", ref))});
        EXPECT_EQ(readFile(path("merged.ref")), refBytes({"\\kept.txt"}));
        TearDownSocket();
        cvshared::removeTree(path("pkg"));
    }
}

/* checkFile only asks whether a file opens: a FIFO without a writer opens at once. */
TEST_F(SpecialRefFiles, CheckFileOnAFifoDoesNotWait) {
    start(false);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    EXPECT_EQ(api.checkFile(winPath("fifo").c_str()), 0);
}

/* A tree with a directory whose path is beyond the system's limit of 4,096 bytes, built and
   removed level by level through descriptors (no path call reaches it). */
class OverLongListing : public UpdateTest {
  protected:
    /* pkg/ddd.../ddd... up to about 3,900 bytes holding a file, then one more level that
       crosses the limit, holding another file. */
    void build() {
        writeAt("pkg/short.txt", "short");
        const std::string level(200, 'd');
        std::string deep = path("pkg");
        int dir = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        while (deep.size() + 1 + level.size() < 3900) {
            ASSERT_EQ(mkdirat(dir, level.c_str(), 0755), 0);
            const int next = openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(next, 0);
            close(dir);
            dir = next;
            deep += "/" + level;
        }
        const int near = openat(dir, "near.txt", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(near, 0);
        close(near);
        const std::string beyond(250, 'e');
        ASSERT_EQ(mkdirat(dir, beyond.c_str(), 0755), 0);
        const int beyondDir = openat(dir, beyond.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(beyondDir, 0);
        const int far = openat(beyondDir, "far.txt", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(far, 0);
        close(far);
        close(beyondDir);
        m_deepDir = dir;
        m_beyondName = beyond;
        m_unseen = win(deep + "/" + beyond);
        ASSERT_GE(deep.size() + 1 + beyond.size(), 4096u);
    }
    void TearDown() override {
        // The level beyond the limit moves up to the top, where paths are short again.
        if (m_deepDir >= 0) {
            EXPECT_EQ(renameat(m_deepDir, m_beyondName.c_str(), AT_FDCWD, path("far").c_str()), 0);
            close(m_deepDir);
        }
        UpdateTest::TearDown();
    }

    int m_deepDir = -1;
    std::string m_beyondName;
    std::string m_unseen;
};

TEST_F(OverLongListing, CreateRefFileFailsAndWritesNothing) {
    start(false);
    build();
    mark();
    EXPECT_EQ(api.createRefFile(winPath("pkg.ref").c_str(), winPath("pkg").c_str()), 1);
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tcreateRefFile : error list directory ", m_unseen))}));
    EXPECT_FALSE(exists(path("pkg.ref")));
}

TEST_F(OverLongListing, CreateRefFileKeepsTheQueuesForTheNextListing) {
    start(false);
    build();
    ASSERT_EQ(api.addFileRefList(winPath("pkg.ref").c_str(), "\\queued.txt"), 0);
    EXPECT_EQ(api.createRefFile(winPath("pkg.ref").c_str(), winPath("pkg").c_str()), 1);
    // A tree that lists whole gets the queued entry.
    writeAt("small/a.txt", "a");
    EXPECT_EQ(api.createRefFile(winPath("small.ref").c_str(), winPath("small").c_str()), 0);
    EXPECT_EQ(readFile(path("small.ref")), refBytes({"\\a.txt", "\\queued.txt"}));
}

TEST_F(OverLongListing, PrepareMajOfSuchAPackageFailsWithEveryFileInPlace) {
    start(false);
    build();
    const std::string pkg = winPath("pkg");
    const std::string ref = winPath("pkg/FILEREF.TXT");
    mark();
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), winPath("merged.ref").c_str(),
                             winPath("merged").c_str()),
              1);
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tcreateRefFile : error list directory ", m_unseen)),
                       Error(tv("\tcheckDataMaj : error open reference file ", ref)),
                       Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))}));
    EXPECT_EQ(readFile(path("pkg/short.txt")), "short");
    EXPECT_EQ(faccessat(m_deepDir, (m_beyondName + "/far.txt").c_str(), F_OK, 0), 0);
    EXPECT_FALSE(exists(path("merged")));
}

/* A directory the listing cannot open makes the listing fail too. The permission bits hold
   for a user other than root: the call runs in a child that has become "nobody". */
TEST_F(OverLongListing, AnUnreadableDirectoryFailsTheListing) {
    start(false);
    writeAt("pkg/a.txt", "a");
    writeAt("pkg/closed/b.txt", "b");
    ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("pkg").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("pkg/closed").c_str(), 0), 0);
    mark();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(99);
        _exit(api.createRefFile(winPath("pkg.ref").c_str(), winPath("pkg").c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    chmod(path("pkg/closed").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "the child could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(
                  tv("\tcreateRefFile : error list directory ", winPath("pkg") + "\\closed"))}));
    EXPECT_FALSE(exists(path("pkg.ref")));
}

} // namespace
