/* The copy calls and CreateDirectoryExW keep what cp -a keeps: owner and group where the
 * process may set them, permission bits (the set-id and sticky bits with the owner), times,
 * extended attributes and ACLs, holes, and links as links. Run as root (CI does), with the
 * unprivileged cases in a child that has dropped to nobody. */
#include "fs_helpers.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>

using cvtest::exists;
using cvtest::listNames;
using cvtest::readFile;
using cvtest::TempDir;
using cvtest::writeFile;

namespace {

// The setfacl commands below write the same number out as text, so a change here must be made
// there too.
const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

// Each test works in a temporary directory of its own. p() gives the POSIX path, used to prepare
// files and to check results, and w() gives the Windows form that the calls under test take.
class CopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs half prepared
        // without root.
        ASSERT_EQ(geteuid(), 0u) << "these cases set owners and need root";
        ASSERT_TRUE(dir.ok());
        // Reachable by the child that drops to nobody.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    }
    std::string p(const std::string& name) const { return dir / name; }
    std::wstring w(const std::string& name) const { return cvtest::winWide(dir / name); }

    // Both names are relative to the test directory. Tests that check the error code set the last
    // error to 0 before the call and read it directly afterwards.
    bool copy(const std::string& from, const std::string& to, DWORD flags) const {
        return CopyFileExW(w(from).c_str(), w(to).c_str(), nullptr, nullptr, nullptr, flags) !=
               FALSE;
    }

    TempDir dir;
};

// Uses lstat, so a link is described itself and not its target. When the path cannot be read the
// result stays zeroed, and neither S_ISREG, S_ISDIR nor S_ISLNK holds for it.
struct stat statOf(const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

// Flag 0 creates the attribute or replaces an existing one.
bool setAttribute(const std::string& path, const char* name, const std::string& value) {
    return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

/* Runs body in a child that has become nobody:nogroup; its exit code is the result (0: every
   check held; 99: the child could not drop its privileges). */
int asNobody(const std::function<int()>& body) {
    // The child works on a copy of the parent's memory, so what body changes in captured variables
    // is lost. Only the files it makes and its exit code reach the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Clearing the supplementary groups keeps root's memberships from granting access
        // that nobody would not have.
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
            _exit(99);
        // _exit skips destructors and exit handlers. A normal way out could run ~TempDir in the
        // child and remove the directory the parent still needs.
        _exit(body());
    }
    int status = 0;
    // A child killed by a signal gives -1, so a crash inside body cannot be taken for the result
    // 0.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(CopyTest, RootKeepsOwnerSpecialBitsAttributesAndTimes) {
    // Covers each special bit alone, a mode without any access for others, and a set-uid file of
    // owner 1 and group 4, where the bit is right only if the owner came along.
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"suid", 04755, 0, 0},   {"sgid", 02755, 0, 0},  {"sticky", 01777, 0, 0},
        {"private", 0600, 0, 0}, {"owned", 04750, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(p(c.name), std::string("bytes of ") + c.name));
        ASSERT_EQ(chown(p(c.name).c_str(), c.uid, c.gid), 0);
        // Has to follow chown, which clears the set-id bits of a regular file on Linux.
        ASSERT_EQ(chmod(p(c.name).c_str(), c.mode), 0);
        ASSERT_TRUE(setAttribute(p(c.name), "user.tag", c.name));
        ASSERT_TRUE(setAttribute(p(c.name), "trusted.mark", "t"));
        ASSERT_EQ(std::system(("setfacl -m user:65534:r " + p(c.name)).c_str()), 0);
        const struct timespec times[2] = {{1600000000, 111}, {1500000000, 222}};
        ASSERT_EQ(utimensat(AT_FDCWD, p(c.name).c_str(), times, 0), 0);
        const std::string acl = attribute(p(c.name), "system.posix_acl_access");
        ASSERT_NE(acl, "<none>");
        // Read again because setfacl recomputes the mask, which stat shows as the group bits. For
        // "private", 0600 plus user:65534:r gives the mask r, so the mode to expect is 0640 and
        // not 0600.
        const mode_t modeWithAcl = statOf(p(c.name)).st_mode & 07777;

        const std::string copyName = std::string(c.name) + ".copy";
        ASSERT_TRUE(copy(c.name, copyName, COPY_FILE_FAIL_IF_EXISTS));
        // Taken before readFile below, because reading the copy can move its access time, which is
        // compared further down.
        const struct stat st = statOf(p(copyName));
        EXPECT_EQ(readFile(p(copyName)), std::string("bytes of ") + c.name);
        EXPECT_EQ(st.st_mode & 07777, modeWithAcl);
        // Compares with the mode asked for in the table. The check before it would also pass if
        // the preparation itself had lost the special bits.
        EXPECT_EQ(st.st_mode & 07000, c.mode & 07000);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_atim.tv_nsec, 111);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 222);
        EXPECT_EQ(attribute(p(copyName), "user.tag"), c.name);
        EXPECT_EQ(attribute(p(copyName), "trusted.mark"), "t");
        EXPECT_EQ(attribute(p(copyName), "system.posix_acl_access"), acl);
    }
}

TEST_F(CopyTest, UnprivilegedCopyKeepsSpecialBitsOnlyWithTheOwner) {
    // nobody's own set-uid file keeps its bit; another owner's becomes nobody's, without it.
    ASSERT_TRUE(writeFile(p("own"), "own"));
    // Owner first, mode second, here and for "theirs", because chown would clear the set-id bits
    // again.
    ASSERT_EQ(chown(p("own").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(p("own").c_str(), 04755), 0);
    ASSERT_TRUE(writeFile(p("theirs"), "theirs"));
    ASSERT_EQ(chown(p("theirs").c_str(), 1, 4), 0);
    ASSERT_EQ(chmod(p("theirs").c_str(), 06755), 0);
    // A namespace nobody may not write: the copy goes on without it.
    ASSERT_TRUE(setAttribute(p("own"), "security.corvane", "s"));
    ASSERT_TRUE(setAttribute(p("own"), "user.tag", "u"));

    // The body returns 1 or 2 to tell which of the two copies failed. gtest assertions made in the
    // child would not be counted in the parent, so the results are checked after it has ended.
    const int rc = asNobody([&] {
        if (!copy("own", "own.copy", COPY_FILE_FAIL_IF_EXISTS))
            return 1;
        if (!copy("theirs", "theirs.copy", COPY_FILE_FAIL_IF_EXISTS))
            return 2;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    struct stat st = statOf(p("own.copy"));
    // The copy is owned by nobody like its source, so the set-uid bit still means the same user
    // and stays.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(attribute(p("own.copy"), "user.tag"), "u");
    EXPECT_EQ(attribute(p("own.copy"), "security.corvane"), "<none>");
    st = statOf(p("theirs.copy"));
    // nobody cannot give a file to 1:4, so the copy belongs to nobody. Keeping 06755 would then
    // grant nobody's identity instead of the old owner's; both set-id bits go and 0755 is left.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(readFile(p("theirs.copy")), "theirs");
}

TEST_F(CopyTest, HolesStayHoles) {
    // 64 KiB of data, a hole of 4 MiB, 64 KiB of data; and 5 GiB of nothing but a hole.
    const std::string data(64 << 10, 'd');
    int fd = open(p("middle").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // 65536 + 4194304 = 4259840. Writing there, past the end at 65536, leaves the range between
    // unallocated.
    const off_t second = (64 << 10) + (4 << 20);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), second), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0);
    fd = open(p("empty").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t fiveGiB = static_cast<off_t>(5) << 30;
    // Extends the file without writing to it, so it has a size but no data blocks.
    ASSERT_EQ(ftruncate(fd, fiveGiB), 0);
    ASSERT_EQ(close(fd), 0);

    ASSERT_TRUE(copy("middle", "middle.copy", COPY_FILE_FAIL_IF_EXISTS));
    ASSERT_TRUE(copy("empty", "empty.copy", 0));
    struct stat st = statOf(p("middle.copy"));
    EXPECT_EQ(st.st_size, second + static_cast<off_t>(data.size()));
    EXPECT_EQ(st.st_blocks, statOf(p("middle")).st_blocks);
    // st_blocks counts units of 512 bytes. The two pieces of data take 128 KiB, far below the 1
    // MiB limit, while a copy that wrote the hole out would take more than 4 MiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(readFile(p("middle.copy")), readFile(p("middle")));
    st = statOf(p("empty.copy"));
    // The large file is compared by size and blocks only, since readFile would bring all 5 GiB
    // into memory.
    EXPECT_EQ(st.st_size, fiveGiB);
    EXPECT_EQ(st.st_blocks, 0);
}

TEST_F(CopyTest, AnAttributeThatCouldBeWrittenButIsNotFailsTheCopyAndLeavesNothing) {
    // tmpfs takes a user attribute of 8,000 bytes; ext4 (where the test directory is) has no
    // room for it: the copy must fail rather than drop it.
    cvtest::SmallTmpfs small("1m");
    ASSERT_TRUE(small.ok()) << "cannot mount a tmpfs: " << small.error();
    ASSERT_TRUE(writeFile(small / "big", "bytes"));
    ASSERT_TRUE(setAttribute(small / "big", "user.big", std::string(8000, 'a')));
    // Gives the second call something to lose: the first copy goes to a new name, the second is
    // allowed to replace this file.
    ASSERT_TRUE(writeFile(p("target"), "old"));
    const std::wstring from = cvtest::winWide(small / "big");
    SetLastError(0);
    EXPECT_FALSE(CopyFileExW(from.c_str(), w("fresh").c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_FALSE(CopyFileW(from.c_str(), w("target").c_str(), FALSE));
    EXPECT_EQ(readFile(p("target")), "old");
    // The exact listing shows that neither "fresh" nor a temporary file was left behind by the two
    // failed copies.
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"target"});
}

TEST_F(CopyTest, ALinkIsCopiedAsTheLinkOnlyWhenAsked) {
    ASSERT_TRUE(writeFile(p("file"), "pointed at"));
    // The targets are chosen so that only a verbatim copy of the link text passes. The absolute
    // one goes through a missing directory and "..", which resolving or shortening would change,
    // and the dangling one has nothing to resolve to.
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"relative", "file"},
        {"absolute", "/etc/hostname-that-is-not-there/../passwd"},
        {"dangling", "no/such/entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(symlink(c.target.c_str(), p(c.name).c_str()), 0);
        // lchown here, and AT_SYMLINK_NOFOLLOW below, act on the link. Without them the change
        // would go to the target, or fail for the dangling link.
        ASSERT_EQ(lchown(p(c.name).c_str(), 1, 4), 0);
        const struct timespec times[2] = {{1600000000, 5}, {1500000000, 6}};
        ASSERT_EQ(utimensat(AT_FDCWD, p(c.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        const std::string copyName = std::string(c.name) + ".copy";
        ASSERT_TRUE(copy(c.name, copyName, COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK));
        char text[256] = {};
        // readlink does not terminate its result. The zeroed buffer and the one byte held back
        // keep text a valid C string.
        ASSERT_EQ(readlink(p(copyName).c_str(), text, sizeof text - 1),
                  static_cast<ssize_t>(c.target.size()));
        EXPECT_EQ(std::string(text), c.target);
        const struct stat st = statOf(p(copyName));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 4u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 6);
        // Never onto an existing entry when the copy must not replace one.
        SetLastError(0);
        // "file" exists in every round, so the copy has to be refused. Its content is checked at
        // the end of the test.
        EXPECT_FALSE(copy(c.name, "file", COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    }
    // Replacing: the link takes the place of a file.
    ASSERT_TRUE(writeFile(p("replaced"), "old"));
    ASSERT_TRUE(copy("relative", "replaced", COPY_FILE_COPY_SYMLINK));
    EXPECT_TRUE(S_ISLNK(statOf(p("replaced")).st_mode));
    // Without the flag the link is followed, as before.
    ASSERT_TRUE(copy("relative", "followed", COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_TRUE(S_ISREG(statOf(p("followed")).st_mode));
    EXPECT_EQ(readFile(p("followed")), "pointed at");
    // A followed link without a target leaves no source to copy. "nothing" is also absent from the
    // final listing.
    EXPECT_FALSE(copy("dangling", "nothing", COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(readFile(p("file")), "pointed at");
    EXPECT_EQ(
        listNames(dir.path()),
        (std::vector<std::string>{"absolute", "absolute.copy", "dangling", "dangling.copy", "file",
                                  "followed", "relative", "relative.copy", "replaced"}));
}

TEST_F(CopyTest, ANewDirectoryTakesItsTemplatesAttributesWhateverTheUmask) {
    ASSERT_EQ(mkdir(p("template").c_str(), 0700), 0);
    ASSERT_EQ(chown(p("template").c_str(), 1, 4), 0);
    // Set with chmod because the mode given to mkdir is cut by the umask, and after chown so that
    // the set-gid bit is not put at risk by the change of owner.
    ASSERT_EQ(chmod(p("template").c_str(), 02775), 0);
    ASSERT_TRUE(setAttribute(p("template"), "user.tag", "dir"));
    ASSERT_EQ(std::system(("setfacl -d -m user:65534:rx " + p("template")).c_str()), 0);
    const std::string defaults = attribute(p("template"), "system.posix_acl_default");
    ASSERT_NE(defaults, "<none>");
    // With this umask applied, 02775 would come out as 02700, so the mode check below shows
    // whether the new directory escaped it. The umask belongs to the whole process: results are
    // only stored until it is restored, because a failing ASSERT would return early and leave 077
    // to later tests.
    const mode_t old = umask(077);
    const BOOL made = CreateDirectoryExW(w("template").c_str(), w("made").c_str(), nullptr);
    SetLastError(0);
    // The same call a second time, now that "made" exists. It must be refused with its own error
    // code.
    const BOOL again = CreateDirectoryExW(w("template").c_str(), w("made").c_str(), nullptr);
    const DWORD againError = GetLastError();
    SetLastError(0);
    const BOOL noTemplate = CreateDirectoryExW(w("missing").c_str(), w("other").c_str(), nullptr);
    const DWORD noTemplateError = GetLastError();
    umask(old);
    ASSERT_TRUE(made);
    const struct stat st = statOf(p("made"));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 4u);
    EXPECT_EQ(attribute(p("made"), "user.tag"), "dir");
    EXPECT_EQ(attribute(p("made"), "system.posix_acl_default"), defaults);
    EXPECT_FALSE(again);
    EXPECT_EQ(againError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(noTemplate);
    EXPECT_EQ(noTemplateError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"made", "template"}));
}

} // namespace

namespace {

/* Everything of an entry that a copy keeps, to compare a second name with a copy; its status
   is read before its bytes, which move its access time. */
std::string kept(const std::string& path) {
    // The inode number, link count and change time are left out of the text, since they may differ
    // between a second name and a real copy even where both are right.
    const struct stat st = statOf(path);
    std::string text =
        "mode " + std::to_string(st.st_mode) + "|owner " + std::to_string(st.st_uid) + ":" +
        std::to_string(st.st_gid) + "|times " + std::to_string(st.st_atim.tv_sec) + "." +
        std::to_string(st.st_atim.tv_nsec) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + "|size " + std::to_string(st.st_size) + " blocks " +
        std::to_string(st.st_blocks);
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> sorted;
    // The list is a run of NUL-terminated names, so each step skips one name and its NUL. A failed
    // call gives -1 and the loop does not start.
    for (const char* name = names; length > 0 && name < names + length;
         name += std::strlen(name) + 1)
        sorted.push_back(name);
    // The order in which a file system lists attributes is not fixed, and the texts are compared
    // as strings.
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted)
        text += "|" + name + "=" + attribute(path, name.c_str());
    // The inode's flags (chattr), which a copy does not carry.
    int flags = -1;
    // The flags stay -1 if the entry is a link, cannot be opened, or lies on a file system without
    // this ioctl.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            flags = -1;
        close(fd);
    }
    return text + "|flags " + std::to_string(flags) + "|" + readFile(path);
}

} // namespace

/* COPY_FILE_LINK_WHEN_SAME makes the target a second name of the source only where that is
   what the copy gives: for each source, the target made with the flag is compared with a copy
   made without it (bytes, blocks, mode, owner, times, every extended attribute), and is the
   source itself exactly where the rule says so. */
TEST_F(CopyTest, ASecondNameIsMadeOnlyWhereItIsWhatTheCopyGives) {
    // Gives the "other" case a target where a hard link is impossible, because a second name
    // cannot cross file systems.
    cvtest::SmallTmpfs other("1m");
    ASSERT_TRUE(other.ok()) << "cannot mount a tmpfs: " << other.error();
    // The cases run as nobody must be able to create entries, so the directories they might write
    // to are opened to everyone.
    ASSERT_EQ(chmod(other.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(p("acl").c_str(), 0777), 0);
    ASSERT_EQ(std::system(("setfacl -d -m user:65534:rx " + p("acl")).c_str()), 0);
    const struct timespec times[2] = {{1600000000, 111}, {1500000000, 222}};
    // Each row prepares a source through make, names the target directory, and says whether the
    // flag must give a second name. The rows expecting none are those where sharing the inode
    // would show something a copy lacks, or lack something it gets, such as the default ACL of the
    // target directory.
    struct Case {
        const char* name;
        bool asNobody;
        std::function<void(const std::string&)> make;
        const char* into; // "" the test directory, "acl" a directory with a default ACL, "other"
                          // another file system
        bool linked;
    } cases[] = {
        {"plain", false, [](const std::string&) {}, "", true},
        {"set-uid of another owner, with attributes and an ACL", false,
         [](const std::string& f) {
             // The lambdas return void because the ASSERT macros leave the function with a plain
             // return. Owner comes before mode again, to keep the set-uid bit.
             ASSERT_EQ(chown(f.c_str(), 1, 4), 0);
             ASSERT_EQ(chmod(f.c_str(), 04750), 0);
             ASSERT_TRUE(setAttribute(f, "user.tag", "u"));
             ASSERT_TRUE(setAttribute(f, "trusted.mark", "t"));
             ASSERT_EQ(std::system(("setfacl -m user:65534:r '" + f + "'").c_str()), 0);
         },
         "", true},
        {"a label the copy leaves to the directory", false,
         [](const std::string& f) { ASSERT_TRUE(setAttribute(f, "security.selinux", "x")); }, "",
         false},
        {"two names", false,
         [](const std::string& f) { ASSERT_EQ(link(f.c_str(), (f + ".second").c_str()), 0); }, "",
         false},
        {"into a directory with a default ACL", false, [](const std::string&) {}, "acl", false},
        {"onto another file system", false, [](const std::string&) {}, "other", false},
        {"no dump flag", false,
         [](const std::string& f) { ASSERT_EQ(std::system(("chattr +d '" + f + "'").c_str()), 0); },
         "", false},
        {"nobody's own", true,
         [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), kNobody, kNogroup), 0); }, "", true},
        {"nobody's, of a group nobody is not in", true,
         [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), kNobody, 4), 0); }, "", false},
        {"another owner's, copied by nobody", true,
         [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), 1, 4), 0); }, "", false},
        {"nobody's own with a security attribute", true,
         [](const std::string& f) {
             // nobody may not write the security namespace, so its copy comes out without this
             // attribute, whereas a second name would still show it.
             ASSERT_EQ(chown(f.c_str(), kNobody, kNogroup), 0);
             ASSERT_TRUE(setAttribute(f, "security.corvane", "s"));
         },
         "", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share the test directory, so the index keeps their names apart: case0,
        // case0.twin, case0.linked, case0.copied.
        const std::string base = "case" + std::to_string(index++);
        // Twins: a copy reads its source, which moves the source's access time.
        const std::string source = p(base);
        const std::string twin = p(base + ".twin");
        for (const std::string& f : {source, twin}) {
            ASSERT_TRUE(writeFile(f, "bytes of " + base));
            ASSERT_EQ(chmod(f.c_str(), 0644), 0);
            c.make(f);
            // Comes after make, and gives both twins the same times, so that any difference in the
            // final comparison comes from the copying.
            ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        }
        const std::string where = std::string(c.into) == "other" ? other.path()
                                  : std::string(c.into).empty()  ? dir.path()
                                                                 : p(c.into);
        const std::string withFlag = where + "/" + base + ".linked";
        const std::string without = where + "/" + base + ".copied";
        // Runs either in this process or in the child of asNobody, so it reports through its
        // return value: 1 for the copy with the flag, 2 for the one without.
        const auto both = [&] {
            if (!CopyFileExW(cvtest::winWide(source).c_str(), cvtest::winWide(withFlag).c_str(),
                             nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_LINK_WHEN_SAME))
                return 1;
            if (!CopyFileExW(cvtest::winWide(twin).c_str(), cvtest::winWide(without).c_str(),
                             nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
                return 2;
            return 0;
        };
        ASSERT_EQ(c.asNobody ? asNobody(both) : both(), 0);
        // Equal inode numbers show that the target is a second name of the source, and the row
        // must predict this exactly in both directions.
        EXPECT_EQ(statOf(withFlag).st_ino == statOf(source).st_ino, c.linked);
        // Holds for every row, linked or not: whichever way the flag went, the result has to look
        // like a plain copy.
        EXPECT_EQ(kept(withFlag), kept(without));
        for (const std::string& f : {source, twin, withFlag})
            std::system(("chattr -d '" + f + "' 2>/dev/null").c_str());
    }

    // Replacing a file: the second name takes the place in one step, and no temporary name
    // stays; an existing target refuses a copy that must not replace it, as the copy does.
    ASSERT_TRUE(writeFile(p("fresh"), "fresh bytes"));
    ASSERT_TRUE(writeFile(p("replaced"), "old"));
    ASSERT_TRUE(CopyFileOverW(w("fresh").c_str(), w("replaced").c_str(), COPY_FILE_LINK_WHEN_SAME));
    // The name "replaced" now leads to the inode of "fresh", so the old file was exchanged and not
    // overwritten in place.
    EXPECT_EQ(statOf(p("replaced")).st_ino, statOf(p("fresh")).st_ino);
    EXPECT_EQ(readFile(p("replaced")), "fresh bytes");
    ASSERT_TRUE(writeFile(p("fresh2"), "other bytes"));
    SetLastError(0);
    EXPECT_FALSE(copy("fresh2", "replaced", COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_LINK_WHEN_SAME));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // Looks through all names left by the rows above as well. New file names in this test must
    // therefore not contain ".cv" themselves.
    for (const std::string& name : listNames(dir.path()))
        EXPECT_EQ(name.find(".cv"), std::string::npos) << name;
}
