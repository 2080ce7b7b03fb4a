// An update installs a Linux tree the way cp -a would: links as links, owners, permission
// bits, times, extended attributes and ACLs, holes, and new directories with the staged mode.
// Every attribute of the installed tree is compared with what cp -a gives on the same trees,
// after the copy, after its rollback and after the commit, as root and as nobody.
#include "test_file_support.h"
#include "common/test_tree.h"
#include "test_update_support.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

/* What check says, run in a child that has become nobody (no groups, nogroup): empty for
   nothing wrong, or "could not become nobody". The parent's assertions stay the test's. */
std::string asNobody(const std::function<std::string()>& check) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        std::string text;
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
            text = "could not become nobody";
        else
            text = check();
        if (text.empty())
            text = "ok";
        const ssize_t written = write(pipeEnds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(pipeEnds[1]);
    if (pid < 0) {
        close(pipeEnds[0]);
        return "no child";
    }
    std::string text = cvshared::readToEnd(pipeEnds[0]);
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return text + " (the child did not end well)";
    return text;
}

/* What cp -a keeps of one entry, as the comparison sees it. Directory times are left out:
   they change as entries are made in them, by the update as by cp. */
struct Attributes {
    char type = '?'; // f file, l link, d directory
    unsigned mode = 0, uid = 0, gid = 0;
    long long size = 0, blocks = 0, mtime = 0, atime = 0;
    std::string content; // a file's bytes (up to 4 MiB), a link's target
    std::string layout;  // where a file's data lies: its holes (blocks vary with allocation)
    std::map<std::string, std::string> xattrs;

    bool operator==(const Attributes& o) const {
        return type == o.type && mode == o.mode && uid == o.uid && gid == o.gid && size == o.size &&
               mtime == o.mtime && atime == o.atime && content == o.content && layout == o.layout &&
               xattrs == o.xattrs;
    }
};

std::string describe(const Attributes& a) {
    std::ostringstream out;
    out << a.type << " mode " << std::oct << a.mode << std::dec << " owner " << a.uid << ":"
        << a.gid << " size " << a.size << " blocks " << a.blocks << " mtime " << a.mtime
        << " atime " << a.atime << " content " << a.content.size() << " bytes data " << a.layout;
    if (a.type == 'l')
        out << " -> " << a.content;
    for (const auto& x : a.xattrs)
        out << " " << x.first << "=" << x.second.size() << "b";
    return out.str();
}

long long nanoseconds(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::map<std::string, std::string> xattrsOf(const std::string& path) {
    std::map<std::string, std::string> all;
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (std::strcmp(name, "security.selinux") == 0)
            continue;
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
        all[name] = size < 0 ? "<unreadable>" : std::string(value, static_cast<std::size_t>(size));
    }
    return all;
}

std::string bytesOf(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0)
        close(fd);
    return out;
}

/* Where a file's data lies, as SEEK_DATA and SEEK_HOLE find it: offset+length of each run. */
std::string dataMap(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string map;
    for (off_t at = 0; fd >= 0 && at < size;) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0)
            break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        map += std::to_string(data) + "+" + std::to_string(hole - data) + ";";
        at = hole;
    }
    if (fd >= 0)
        close(fd);
    return map;
}

typedef std::map<std::string, Attributes> Snapshot;

void collect(const std::string& root, const std::string& relative, bool withAtime, Snapshot& out) {
    DIR* dir = opendir((root + relative).c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        const std::string entry = relative + "/" + name;
        const std::string full = root + entry;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        Attributes a;
        a.uid = st.st_uid;
        a.gid = st.st_gid;
        a.xattrs = xattrsOf(full);
        if (S_ISDIR(st.st_mode)) {
            a.type = 'd';
            a.mode = st.st_mode & 07777;
            out[entry] = a;
            collect(root, entry, withAtime, out);
            continue;
        }
        a.mtime = nanoseconds(st.st_mtim);
        if (S_ISLNK(st.st_mode)) {
            a.type = 'l';
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            a.content = n < 0 ? "<unreadable>" : std::string(target, static_cast<std::size_t>(n));
        } else {
            a.type = 'f';
            a.mode = st.st_mode & 07777;
            a.size = st.st_size;
            a.blocks = st.st_blocks;
            if (withAtime)
                a.atime = nanoseconds(st.st_atim);
            a.layout = dataMap(full, st.st_size);
            if (st.st_size <= (4 << 20))
                a.content = bytesOf(full);
        }
        out[entry] = a;
    }
}

Snapshot snapshotOf(const std::string& root, bool withAtime) {
    Snapshot out;
    collect(root, "", withAtime, out);
    return out;
}

/* Every difference, one line each; empty when the trees match. */
std::string differences(const std::string& when, const Snapshot& expected, const Snapshot& actual) {
    std::string text;
    for (const auto& e : expected) {
        const auto a = actual.find(e.first);
        if (a == actual.end())
            text += when + ": missing " + e.first + " (" + describe(e.second) + ")\n";
        else if (!(a->second == e.second))
            text += when + ": " + e.first + "\n  expected " + describe(e.second) + "\n  got      " +
                    describe(a->second) + "\n";
    }
    for (const auto& a : actual)
        if (expected.count(a.first) == 0)
            text += when + ": unexpected " + a.first + " (" + describe(a.second) + ")\n";
    return text;
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string q(const std::string& path) {
    return "'" + path + "'";
}

class UpdateAttributesTest : public UpdateTest {
  protected:
    std::string w(const std::string& relative) const { return path("w/" + relative); }
    std::string ww(const std::string& relative) const { return winPath("w/" + relative); }

    /* The trees of the table, owned by owner (root, or nobody for the unprivileged
       road). The files' access times lie in the future and their modification times in the
       past, so that reading them leaves both alone (relatime) and both can be compared. */
    void makeTrees(uid_t owner, gid_t group) {
        ASSERT_EQ(geteuid(), 0u) << "the attribute cases set owners and need root";
        ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
        makeDirs(w("installed/sub"));
        makeDirs(w("staging/sub"));
        makeDirs(w("staging/newdir/deeper"));
        makeDirs(w("staging/emptydir"));
        makeDirs(w("outside"));
        writeFile(w("outside/secret"), "outside bytes");
        // Installed before the update.
        writeFile(w("installed/keep.txt"), "kept");
        writeFile(w("installed/replaced-by-link"), "old file");
        writeFile(w("installed/replaced-by-dangling"), "old file too");
        ASSERT_EQ(symlink("keep.txt", w("installed/replaced-by-file").c_str()), 0);
        writeFile(w("installed/sub/old.txt"), "old in sub");
        // Staged.
        writeFile(w("staging/sub/target.txt"), "target of the relative link");
        ASSERT_EQ(symlink("sub/target.txt", w("staging/in-tree").c_str()), 0);
        ASSERT_EQ(symlink(w("outside/secret").c_str(), w("staging/absolute").c_str()), 0);
        ASSERT_EQ(symlink("no/such/entry", w("staging/dangling").c_str()), 0);
        ASSERT_EQ(symlink("keep.txt", w("staging/replaced-by-link").c_str()), 0);
        ASSERT_EQ(symlink("gone", w("staging/replaced-by-dangling").c_str()), 0);
        writeFile(w("staging/replaced-by-file"), "a file where a link was");
        for (const char* name : {"suid", "sgid", "sticky", "private"})
            writeFile(w(std::string("staging/") + name), std::string("mode file ") + name);
        writeFile(w("staging/owner"), "another owner's file");
        writeFile(w("staging/xattr"), "with attributes");
        const std::string tag = "blue";
        ASSERT_EQ(setxattr(w("staging/xattr").c_str(), "user.tag", tag.data(), tag.size(), 0), 0);
        ASSERT_EQ(run("setfacl -m user:65534:r " + q(w("staging/xattr"))), 0);
        // A hole in the middle, and a file of 5 GiB that is all hole.
        const std::string data(64 << 10, 'd');
        int fd = open(w("staging/sparse-middle").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 21), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(close(fd), 0);
        fd = open(w("staging/sparse-all").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(5) << 30), 0);
        ASSERT_EQ(close(fd), 0);
        writeFile(w("staging/newdir/inner.txt"), "in a new directory");
        writeFile(w("staging/newdir/deeper/leaf.txt"), "deeper");
        ASSERT_EQ(chmod(w("staging/newdir").c_str(), 02775), 0);
        ASSERT_EQ(chmod(w("staging/newdir/deeper").c_str(), 0750), 0);
        ASSERT_EQ(chmod(w("staging/emptydir").c_str(), 0705), 0);

        ASSERT_EQ(run("chown -R -h " + std::to_string(owner) + ":" + std::to_string(group) + " " +
                      q(w(""))),
                  0);
        ASSERT_EQ(chown(w("staging/owner").c_str(), 1, 4), 0);
        // After the owners: a change of owner clears the set-id bits.
        const struct {
            const char* name;
            mode_t mode;
        } modes[] = {{"suid", 04755}, {"sgid", 02755}, {"sticky", 01777}, {"private", 0600}};
        for (const auto& m : modes) {
            ASSERT_EQ(chmod(w(std::string("staging/") + m.name).c_str(), m.mode), 0);
        }
        for (const std::string& tree : {std::string("installed"), std::string("staging")})
            ASSERT_EQ(run("find " + q(w(tree)) +
                          " -type f -exec touch -h -m -d '2021-02-03 04:05:06.123456789' {} +" +
                          " -exec touch -h -a -d '2099-01-01 00:00:00.5' {} +"),
                      0);
        ASSERT_EQ(
            run("find " + q(w("")) + " -type l -exec touch -h -d '2020-05-06 07:08:09.25' {} +"),
            0);
        writeRef("w/staging.ref",
                 {"\\absolute", "\\dangling", "\\emptydir\\", "\\in-tree",
                  "\\newdir\\deeper\\leaf.txt", "\\newdir\\inner.txt", "\\owner", "\\private",
                  "\\replaced-by-dangling", "\\replaced-by-file", "\\replaced-by-link", "\\sgid",
                  "\\sparse-all", "\\sparse-middle", "\\sticky", "\\sub\\target.txt", "\\suid",
                  "\\xattr"});
        ASSERT_EQ(chown(w("staging.ref").c_str(), owner, group), 0);
    }

    /* The road, in this process (which may have dropped to nobody): the cp -a anchor, then
       the copy, the rollback, the copy again and the commit, each compared with it. Returns
       every difference and every unexpected result or error record. */
    std::string road(uid_t owner, gid_t group) {
        std::string text;
        const mode_t oldMask = umask(077);
        const Snapshot before = snapshotOf(w("installed"), true);
        // cp -a of the package onto a copy of the installed tree; the entries that the
        // package replaces go first, as the update replaces them.
        if (run("cp -a " + q(w("installed")) + " " + q(w("anchor")) + " && rm " +
                q(w("anchor/replaced-by-link")) + " " + q(w("anchor/replaced-by-file")) + " " +
                q(w("anchor/replaced-by-dangling")) + " && cp -a " + q(w("staging")) + "/. " +
                q(w("anchor"))) != 0)
            text += "cp -a failed\n";
        const Snapshot anchor = snapshotOf(w("anchor"), true);

        Snapshot withBackups = anchor;
        withBackups["/replaced-by-link.BAK"] = before.at("/replaced-by-link");
        withBackups["/replaced-by-file.BAK"] = before.at("/replaced-by-file");
        withBackups["/replaced-by-dangling.BAK"] = before.at("/replaced-by-dangling");

        mark();
        if (api.applyCopyMaj(ww("installed").c_str(), ww("staging").c_str(),
                             ww("staging.ref").c_str()) != 0)
            text += "applyCopyMaj failed\n";
        text += differences("after the copy", withBackups, snapshotOf(w("installed"), true));
        if (api.rollBackCopyMaj() != 0)
            text += "rollBackCopyMaj failed\n";
        text += differences("after the rollback", before, snapshotOf(w("installed"), true));
        if (api.applyCopyMaj(ww("installed").c_str(), ww("staging").c_str(),
                             ww("staging.ref").c_str()) != 0)
            text += "the second applyCopyMaj failed\n";
        if (api.majApplied(ww("installed").c_str(), ww("staging.ref").c_str(),
                           ww("staging").c_str()) != 0)
            text += "majApplied failed\n";
        const Snapshot committed = snapshotOf(w("installed"), true);
        text += differences("after the commit", anchor, committed);
        for (const LogRecord& record : only(newRecords(), "ERROR"))
            text += "error record: " + record.text + "\n";
        umask(oldMask);

        // The outcomes themselves, beside the comparison with cp -a.
        const bool root = owner == 0;
        const auto expect = [&](const std::string& entry, const std::string& what, bool ok) {
            if (!ok)
                text += "after the commit: " + entry + ": " + what + "\n";
        };
        const auto at = [&](const std::string& entry) {
            const auto found = committed.find(entry);
            return found == committed.end() ? Attributes() : found->second;
        };
        expect("/in-tree", "a link to sub/target.txt",
               at("/in-tree").type == 'l' && at("/in-tree").content == "sub/target.txt");
        expect("/absolute", "a link outside", at("/absolute").content == w("outside/secret"));
        expect("/dangling", "a dangling link", at("/dangling").content == "no/such/entry");
        expect("/replaced-by-link", "a link", at("/replaced-by-link").type == 'l');
        expect("/replaced-by-file", "a file", at("/replaced-by-file").type == 'f');
        expect("/suid", "mode 4755", at("/suid").mode == 04755);
        expect("/sgid", "mode 2755", at("/sgid").mode == 02755);
        expect("/sticky", "mode 1777", at("/sticky").mode == 01777);
        expect("/private", "mode 600", at("/private").mode == 0600);
        expect("/owner", root ? "owner 1:4" : "owner nobody",
               root ? at("/owner").uid == 1 && at("/owner").gid == 4
                    : at("/owner").uid == owner && at("/owner").gid == group);
        expect("/xattr", "user.tag", at("/xattr").xattrs["user.tag"] == "blue");
        expect("/xattr", "an ACL", at("/xattr").xattrs.count("system.posix_acl_access") == 1);
        expect("/sparse-middle", "holes", at("/sparse-middle").blocks * 512 < (1 << 20));
        expect("/sparse-all", "no blocks",
               at("/sparse-all").blocks == 0 && at("/sparse-all").size == 5LL << 30);
        expect("/newdir", "mode 2775", at("/newdir").type == 'd' && at("/newdir").mode == 02775);
        expect("/newdir/deeper", "mode 750", at("/newdir/deeper").mode == 0750);
        expect("/emptydir", "mode 705", at("/emptydir").mode == 0705);
        expect("/outside", "untouched", readFile(w("outside/secret")) == "outside bytes");
        return text;
    }
};

TEST_F(UpdateAttributesTest, AsRootTheUpdateGivesWhatCpAGives) {
    start(true);
    makeTrees(0, 0);
    EXPECT_EQ(road(0, 0), "");
}

/* The same road with the journal on, which names every backup by the identity of the entry
   it was: a link's own, never its target's. */
TEST_F(UpdateAttributesTest, WithTheJournalTheUpdateGivesWhatCpAGives) {
    CorvaneSetup setup;
    setup.rollback = "TRUE";
    setup.configLines = "JOURNAL=" + path("journal") + "\n";
    load(setup);
    ASSERT_EQ(api.initCorvane(), 0);
    makeTrees(0, 0);
    EXPECT_EQ(road(0, 0), "");
}

TEST_F(UpdateAttributesTest, AsAnUnprivilegedUserTheUpdateGivesWhatCpAGives) {
    start(true);
    makeTrees(kNobody, kNogroup);
    EXPECT_EQ(asNobody([this] { return road(kNobody, kNogroup); }), "ok");
}

/* A package made from a real Linux tree, with its links, updates an installed copy of it
   (older: a directory missing, a file changed, a link where a file was): the result is,
   attribute for attribute, what cp -a of the package gives. Access times are left out: the
   real files are read on the way, and relatime moves them. */
TEST_F(UpdateAttributesTest, APackageOfARealTreeUpdatesACopyOfItAsCpADoes) {
    const std::string real = "/usr/share/doc";
    ASSERT_EQ(geteuid(), 0u) << "the real tree's owners are kept only by root";
    start(true, "INFO");
    makeDirs(w(""));
    // One copy of the real tree first: packages installed meanwhile must not make the
    // package and the installed copy differ.
    ASSERT_EQ(run("cp -a " + q(real) + " " + q(w("real")) + " && cp -a " + q(w("real")) + " " +
                  q(w("pkg")) + " && cp -a " + q(w("real")) + " " + q(w("installed"))),
              0);
    Snapshot package = snapshotOf(w("pkg"), false);
    int links = 0;
    std::string firstDirectory, someFile;
    for (const auto& entry : package) {
        if (entry.second.type == 'l')
            ++links;
        if (entry.second.type == 'd' && firstDirectory.empty() &&
            entry.first.find('/', 1) == std::string::npos)
            firstDirectory = entry.first;
        if (entry.second.type == 'f' && entry.first.rfind(firstDirectory, 0) != 0)
            someFile = entry.first;
    }
    ASSERT_GT(links, 10) << real << " holds too few links to show anything";
    ASSERT_FALSE(firstDirectory.empty());
    ASSERT_FALSE(someFile.empty());
    ASSERT_EQ(run("rm -rf " + q(w("installed" + firstDirectory)) + " && echo older > " +
                  q(w("installed" + someFile)) + " && mv " + q(w("installed" + someFile)) + " " +
                  q(w("installed" + someFile + ".x")) + " && ln -s " +
                  q(someFile.substr(someFile.rfind('/') + 1) + ".x") + " " +
                  q(w("installed" + someFile))),
              0);
    ASSERT_EQ(run("cp -a " + q(w("installed")) + " " + q(w("anchor")) + " && rm " +
                  q(w("anchor" + someFile)) + " && cp -a " + q(w("pkg")) + "/. " + q(w("anchor"))),
              0);
    const Snapshot anchor = snapshotOf(w("anchor"), false);

    mark();
    EXPECT_EQ(api.prepareMaj(ww("pkg.ref").c_str(), ww("pkg").c_str(), ww("merged.ref").c_str(),
                             ww("merged").c_str()),
              0);
    EXPECT_EQ(
        api.applyCopyMaj(ww("installed").c_str(), ww("merged").c_str(), ww("merged.ref").c_str()),
        0);
    EXPECT_EQ(
        api.majApplied(ww("installed").c_str(), ww("merged.ref").c_str(), ww("merged").c_str()), 0);
    EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
    EXPECT_EQ(differences("after the commit", anchor, snapshotOf(w("installed"), false)), "");
    EXPECT_FALSE(exists(w("merged")));
}

/* ---- Staged files installed as second names of themselves --------------------------------
   Where the copy of a staged file would be exactly the file (one file system; as root, or as
   the owner of the file in its group), the update installs the staged file itself under its
   second name. The tree is then what the copy gives, after the copy, after its rollback and
   after a second copy and its commit; elsewhere (another file system, another owner's file
   copied by nobody) the file is copied. */

/* The identity of an entry: device and inode. */
std::pair<dev_t, ino_t> identityOf(const std::string& path) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

nlink_t linksOf(const std::string& path) {
    struct stat st = {};
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

/* The installed tree, the staging tree and its reference file of one road. */
struct Trees {
    std::string installed, staging, ref;
};

class SecondNameTest : public UpdateAttributesTest {
  protected:
    /* The trees of a road below base, the staging tree below stagingBase; owned by owner, but
       for a file of another owner: plain, set-uid, attributes and an ACL, holes, a file in a
       directory the update makes, and a file that replaces an installed one. */
    Trees stage(const std::string& base, const std::string& stagingBase, uid_t owner, gid_t group) {
        const Trees t{base + "/installed", stagingBase + "/staging", stagingBase + "/staging.ref"};
        makeDirs(t.staging + "/sub");
        makeDirs(t.installed);
        writeFile(t.installed + "/replaced.txt", "old bytes");
        writeFile(t.staging + "/replaced.txt", "new bytes");
        writeFile(t.staging + "/plain.txt", "plain");
        writeFile(t.staging + "/suid", "set-uid");
        writeFile(t.staging + "/theirs", "another owner's");
        writeFile(t.staging + "/sub/xattr", "with attributes");
        const std::string tag = "green";
        EXPECT_EQ(
            setxattr((t.staging + "/sub/xattr").c_str(), "user.tag", tag.data(), tag.size(), 0), 0);
        EXPECT_EQ(run("setfacl -m user:65534:r " + q(t.staging + "/sub/xattr")), 0);
        const std::string data(16 << 10, 's');
        const int fd = open((t.staging + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), 1 << 19), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(close(fd), 0);
        writeFile(t.ref, refBytes({"\\plain.txt", "\\replaced.txt", "\\sparse", "\\sub\\xattr",
                                   "\\suid", "\\theirs"}));
        for (const std::string& tree : {base, stagingBase})
            EXPECT_EQ(run("chown -R " + std::to_string(owner) + ":" + std::to_string(group) + " " +
                          q(tree)),
                      0);
        EXPECT_EQ(chown((t.staging + "/theirs").c_str(), 1, 4), 0);
        EXPECT_EQ(chmod((t.staging + "/suid").c_str(), 04755), 0);
        for (const std::string& tree : {t.installed, t.staging})
            EXPECT_EQ(run("find " + q(tree) +
                          " -type f -exec touch -m -d '2021-02-03 04:05:06.123456789' {} +" +
                          " -exec touch -a -d '2099-01-01 00:00:00.5' {} +"),
                      0);
        return t;
    }

    /* The road on the trees: the copy, its rollback, the copy again and the commit, with the
       installed tree at each end, and which installed files were the staged file itself after
       the first copy. */
    struct Road {
        Snapshot copied, rolledBack, committed;
        std::map<std::string, bool> linked;
        std::string problems;
    };
    Road travel(const Trees& t) {
        Road road;
        const std::string inst = win(t.installed);
        const std::string stage = win(t.staging);
        const std::string ref = win(t.ref);
        std::map<std::string, std::pair<dev_t, ino_t>> staged;
        for (const char* name :
             {"/plain.txt", "/replaced.txt", "/sparse", "/sub/xattr", "/suid", "/theirs"})
            staged[name] = identityOf(t.staging + name);
        if (api.applyCopyMaj(inst.c_str(), stage.c_str(), ref.c_str()) != 0)
            road.problems += "the copy failed\n";
        road.copied = snapshotOf(t.installed, true);
        for (const auto& [name, identity] : staged)
            road.linked[name] = identityOf(t.installed + name) == identity;
        if (api.rollBackCopyMaj() != 0)
            road.problems += "the rollback failed\n";
        road.rolledBack = snapshotOf(t.installed, true);
        // The staged files are whole and alone again: the retry installs them the same way.
        for (const auto& [name, identity] : staged)
            if (identityOf(t.staging + name) != identity || linksOf(t.staging + name) != 1)
                road.problems += "after the rollback: the staged " + name + " changed\n";
        if (api.applyCopyMaj(inst.c_str(), stage.c_str(), ref.c_str()) != 0)
            road.problems += "the second copy failed\n";
        for (const auto& [name, identity] : staged)
            if ((identityOf(t.installed + name) == identity) != road.linked.at(name))
                road.problems += "the second copy installed " + name + " otherwise\n";
        if (api.majApplied(inst.c_str(), ref.c_str(), stage.c_str()) != 0)
            road.problems += "the commit failed\n";
        road.committed = snapshotOf(t.installed, true);
        for (const auto& [name, identity] : staged)
            if (road.linked.at(name) &&
                (identityOf(t.installed + name) != identity || linksOf(t.installed + name) != 1))
                road.problems += "after the commit: " + name + " is not the staged file alone\n";
        if (exists(t.staging))
            road.problems += "the staging tree is left\n";
        return road;
    }
};

/* As root: every staged file is installed as itself, and the tree is, at every end, the tree
   of the same road whose staging tree lies on another file system, where every file is
   copied. */
TEST_F(SecondNameTest, AsRootTheStagedFilesThemselvesGiveTheTreeOfACopy) {
    start(true);
    const Trees same = stage(path("linked"), path("linked"), 0, 0);
    makeDirs(path("copied/fs"));
    filetest::TmpfsMount other(path("copied/fs"));
    ASSERT_TRUE(other.ok()) << other.error();
    const Trees apart = stage(path("copied"), path("copied/fs"), 0, 0);
    mark();
    const Road linked = travel(same);
    const Road copied = travel(apart);
    EXPECT_EQ(linked.problems, "");
    EXPECT_EQ(copied.problems, "");
    EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
    EXPECT_EQ(linked.linked, (std::map<std::string, bool>{{"/plain.txt", true},
                                                          {"/replaced.txt", true},
                                                          {"/sparse", true},
                                                          {"/sub/xattr", true},
                                                          {"/suid", true},
                                                          {"/theirs", true}}));
    for (const auto& [name, itself] : copied.linked)
        EXPECT_FALSE(itself) << name << " crossed file systems as a second name";
    EXPECT_EQ(differences("after the copy", copied.copied, linked.copied), "");
    EXPECT_EQ(differences("after the rollback", copied.rolledBack, linked.rolledBack), "");
    EXPECT_EQ(differences("after the commit", copied.committed, linked.committed), "");
    EXPECT_EQ(linked.committed.at("/suid").mode, 04755u);
    EXPECT_EQ(linked.committed.at("/theirs").uid, 1u);
    EXPECT_EQ(readFile(path("linked/installed/replaced.txt")), "new bytes");
}

/* As nobody: nobody's own files are installed as themselves, another owner's file is copied
   (it becomes nobody's, as its copy does), and the tree is what the copy gives. */
TEST_F(SecondNameTest, AsNobodyOnlyItsOwnFilesAreInstalledAsThemselves) {
    start(true);
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    const Trees same = stage(path("linked"), path("linked"), kNobody, kNogroup);
    makeDirs(path("copied/fs"));
    filetest::TmpfsMount other(path("copied/fs"));
    ASSERT_TRUE(other.ok()) << other.error();
    const Trees apart = stage(path("copied"), path("copied/fs"), kNobody, kNogroup);
    const std::string text = asNobody([&] {
        std::string found;
        const Road linked = travel(same);
        const Road copied = travel(apart);
        found = linked.problems + copied.problems +
                differences("after the copy", copied.copied, linked.copied) +
                differences("after the rollback", copied.rolledBack, linked.rolledBack) +
                differences("after the commit", copied.committed, linked.committed);
        for (const auto& [name, itself] : linked.linked)
            if (itself != (name != "/theirs"))
                found += name + (itself ? " was installed as itself\n" : " was copied\n");
        if (linked.committed.at("/theirs").uid != kNobody)
            found += "/theirs is not nobody's\n";
        return found;
    });
    EXPECT_EQ(text, "ok");
    EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
}

} // namespace
