/* What a release needs, through corvane as a user runs it: removals (committed, rolled back,
   killed at every call and recovered, with the journal on and off, ROLLBACK on and off), the
   check before the commit (passing, failing, killed, hanging, and corvane killed while it
   runs), the space check at its boundary on a small tmpfs, and the history after each outcome.
   Each test runs bin/corvane of a private copy of the installed prefix, with a Corvane.ini of
   its own; the fault library, preloaded, kills the process at the Nth file call. */
#include <gtest/gtest.h>

#include "host_test_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct HostRun {
    int status = -1; // exit status, or -1 when a signal ended the process
    int signal = 0;
    std::string out;
    std::string err;
};

// Splits at newlines and drops whatever follows the last one: "a\n\nb\n" gives "a", "" and "b",
// while "a\nb" gives "a" alone. An expected line therefore also proves that its newline was
// written. Text without a newline gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/* Whether a process is gone, or dead and not reaped yet, within a few seconds. */
bool ended(pid_t pid) {
    // 200 looks, 25 ms apart, make about 5 seconds, since a killed process does not vanish at the
    // moment the signal is sent.
    for (int i = 0; i < 200; ++i) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses in this line and may itself hold spaces or a ')'.
        // The last ')' is the one that closes it, and the state letter follows after one space.
        const std::string::size_type close = stat.rfind(')');
        // A zombie counts as ended: an orphan is reaped by whoever inherits it, which may take its
        // time or never happen, and until then its /proc entry stays with the state Z.
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

/* The settings of a test's Corvane.ini. */
struct Settings {
    // Callers fill the three fields by position, as in configure({rollback, journalOn, false}).
    // All are bool, so a changed order would still compile and switch the wrong setting.
    bool rollback = true;
    bool journal = true;
    bool history = true;
};

// Each test gets a directory of its own under /tmp, and every path the helpers give is derived
// from it. Tests call writeScenario() to build the trees, corvaneRun() to act on them, and then
// compare tree() of the result with oldTree() or newTree().
class CorvaneRelease : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X, so this has to be an array that can be
        // changed and not a pointer to a literal.
        char pattern[] = "/tmp/corvane-release-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_dir = pattern;
        const fs::path prefix = std::string(CORVANE_TEST_PREFIX);
        ASSERT_TRUE(fs::exists(prefix / "bin/corvane")) << "run the test tools.install first";
        // Made first because fs::copy creates the last directory of its target, not the parents.
        fs::create_directories(m_dir / "prefix");
        fs::copy(prefix / "bin", m_dir / "prefix/bin", fs::copy_options::recursive);
        // Links among the libraries are copied as links; without copy_symlinks each would become a
        // second full copy of the file it names.
        fs::copy(prefix / "lib", m_dir / "prefix/lib",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(prefix / "etc", m_dir / "prefix/etc", fs::copy_options::recursive);
        fs::create_directories(m_dir / "home");
        // Comes after the copies, since it writes its ini into the lib directory they make.
        configure(Settings());
    }
    // A mount has to go before the directory is removed, because a mount point cannot be deleted.
    // MNT_DETACH takes it out of the tree even when something still uses it. The unmount also
    // happens when the directory is kept, so what was on the tmpfs is not there to look at
    // afterwards.
    void TearDown() override {
        if (!m_mounted.empty())
            umount2(m_mounted.c_str(), MNT_DETACH);
        std::error_code error;
        // Set to anything, even an empty value, the variable keeps the test's directory for
        // inspection.
        if (std::getenv("CORVANE_KEEP_TEST_DIR") == nullptr)
            fs::remove_all(m_dir, error);
    }

    void configure(const Settings& settings) {
        // Removed rather than overwritten: lib was copied with its links kept, and writing through
        // a link would change the file it points to instead of this private copy.
        fs::remove(m_dir / "prefix/lib/Corvane.ini");
        // With the journal off, the JOURNAL line is left out altogether, while ROLLBACK and
        // HISTORY are written as TRUE or FALSE. Later runs of the same test read the new settings,
        // so a test may call this again between runs.
        writeFile(m_dir / "prefix/lib/Corvane.ini",
                  std::string("[CONFIG]\nROLLBACK=") + (settings.rollback ? "TRUE" : "FALSE") +
                      "\nFILEREFNAME=FileRef.txt\nEXT=.bak\n" +
                      (settings.journal ? "JOURNAL=" + journal().string() + "\n" : "") +
                      "HISTORY=" + (settings.history ? "TRUE" : "FALSE") +
                      "\n[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n");
    }

    fs::path dir() const { return m_dir; }
    fs::path installed() const { return m_dir / "installed"; }
    fs::path staging() const { return m_dir / "staging"; }
    fs::path journal() const { return m_dir / "journal"; }
    // strays() accepts p1 and p2 by name; a further package would have to be added there too.
    fs::path package(int n) const { return m_dir / ("p" + std::to_string(n)); }
    std::string in(const std::string& relative) const { return (installed() / relative).string(); }

    /* The installed tree, with a user's own file beside the removed ones, and two packages:
       the second one's removal list names two files, a link, an empty directory, the
       directory that holds them, and an entry that is not there. */
    void writeScenario() {
        std::error_code error;
        // The packages are built anew each time because a committed update takes their files away,
        // and a run that was killed or rolled back may have left some of them in the staging tree.
        for (const fs::path& root :
             {staging(), package(1), package(2), fs::path(staging().string() + ".ref")})
            fs::remove_all(root, error);
        // The installed tree stays the same tree (its root), whose history goes on.
        fs::create_directories(installed());
        // Empties the directory and leaves the directory itself in place.
        for (const fs::path& entry : fs::directory_iterator(installed()))
            fs::remove_all(entry);
        writeFile(installed() / "a.txt", "old a");
        writeFile(installed() / "keep.txt", "keep");
        writeFile(installed() / "sub/b.txt", "old b");
        writeFile(installed() / "gone.txt", "gone");
        writeFile(installed() / "mine.txt", "the user's own");
        writeFile(installed() / "old/x.txt", "x");
        fs::create_directories(installed() / "old/empty");
        // The target is relative, so oldTree() expects "-> a.txt" whatever the name of the test's
        // directory.
        fs::create_symlink("a.txt", installed() / "lnk");
        writeFile(package(1) / "a.txt", "new a");
        writeFile(package(1) / "n1/deep.txt", "deep");
        writeFile(package(2) / "sub/b.txt", "new b");
        writeFile(package(2) / "new.txt", "new");
        // One entry a line, ended by CR LF, with a leading backslash; a trailing backslash marks a
        // directory. \missing.txt names nothing on purpose and must give a warning, not a failure.
        // Tests rely on the sum: 3 files (the link counts as one) and 2 directories, so 5
        // removals.
        writeFile(package(2) / "REMOVED.TXT", "\\gone.txt\r\n\\lnk\r\n\\old\\x.txt\r\n"
                                              "\\old\\empty\\\r\n\\old\\\r\n\\missing.txt\r\n");
    }
    // What writeScenario() installs, in the form tree() gives: a directory ends in '/' and has
    // empty text, a link reads "-> " and its target. A change to the scenario has to be made here,
    // in newTree() and in the counts the tests spell out.
    static Tree oldTree() {
        return {{"a.txt", "old a"},
                {"gone.txt", "gone"},
                {"keep.txt", "keep"},
                {"lnk", "-> a.txt"},
                {"mine.txt", "the user's own"},
                {"old/", ""},
                {"old/empty/", ""},
                {"old/x.txt", "x"},
                {"sub/", ""},
                {"sub/b.txt", "old b"}};
    }
    // The old tree with both packages applied: a.txt and sub/b.txt replaced, n1/deep.txt and
    // new.txt added, the five listed entries gone. keep.txt and mine.txt stay, and REMOVED.TXT
    // must not show up.
    static Tree newTree() {
        return {{"a.txt", "new a"}, {"keep.txt", "keep"},    {"mine.txt", "the user's own"},
                {"n1/", ""},        {"n1/deep.txt", "deep"}, {"new.txt", "new"},
                {"sub/", ""},       {"sub/b.txt", "new b"}};
    }
    /* The packages' files, wherever they are: in their package or in the staging tree. */
    Tree packageFiles() const {
        // Merges both packages and the staging tree into one map, so a comparison with
        // allPackageFiles() proves that no file was lost or changed, but not where it lies.
        // Directories are skipped, and so are the two list files at the top of a package, which
        // are not files to install.
        Tree files;
        for (int n : {1, 2})
            for (const auto& entry : tree(package(n)))
                if (entry.first.back() != '/' && entry.first != "FILEREF.TXT" &&
                    entry.first != "REMOVED.TXT")
                    files[entry.first] = entry.second;
        // Read last, so where a name is in both places the bytes in the staging tree are the ones
        // compared.
        for (const auto& entry : tree(staging()))
            if (entry.first.back() != '/')
                files[entry.first] = entry.second;
        return files;
    }
    static Tree allPackageFiles() {
        return {{"a.txt", "new a"},
                {"n1/deep.txt", "deep"},
                {"new.txt", "new"},
                {"sub/b.txt", "new b"}};
    }

    // Options go before the two packages, and an option's value is an element of its own, as in
    // {"--check", "false"}. Package 2, which carries the removal list, comes last.
    std::vector<std::string> update(const std::vector<std::string>& options = {}) const {
        std::vector<std::string> args{"update", "--installed", installed().string(), "--staging",
                                      staging().string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(package(1).string());
        args.push_back(package(2).string());
        return args;
    }
    std::vector<std::string> onTree(const std::string& command) const {
        return {command, "--installed", installed().string()};
    }

    /* Runs corvane; killAt: the fault library kills it after that many counted calls (0 with
       count: only counts); started: the process is left running and its id given. */
    HostRun corvaneRun(const std::vector<std::string>& args, unsigned long killAt = 0,
                       bool count = false, pid_t* started = nullptr) {
        // The names start with a dot, which strays() passes over. Each run truncates the same two
        // files, so the output of a started process has to be collected with wait() before the
        // next run. Files, unlike pipes, need no reader while corvane runs, and a process that
        // stays behind with them open cannot hold up the test.
        const fs::path outFile = m_dir / ".stdout";
        const fs::path errFile = m_dir / ".stderr";
        const std::string corvane = (m_dir / "prefix/bin/corvane").string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // HOME points into the test's directory, which is where the library's log is expected
            // (home/corvane.log). If the child cannot be set up it ends with 127, as it does when
            // execv fails, so a run that never began is not taken for one of corvane's own
            // results. _exit skips the exit handlers and buffers copied from the test program.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(m_dir.c_str()) != 0 || setenv("HOME", (m_dir / "home").c_str(), 1) != 0)
                _exit(127);
            // Otherwise a path from the test's own environment could decide which libraries the
            // private copy loads.
            unsetenv("LD_LIBRARY_PATH");
            // An ordinary run, with killAt at 0 and count false, goes without the fault library.
            if (killAt != 0 || count) {
                setenv("LD_PRELOAD", CORVANE_FAULT_LIBRARY, 1);
                // The trees an update works on, joined by colons. The prefix and the home are not
                // among them.
                const std::string scope = installed().string() + ":" + staging().string() + ":" +
                                          package(1).string() + ":" + package(2).string() + ":" +
                                          journal().string();
                setenv("CORVANE_FAULT_SCOPE", scope.c_str(), 1);
                setenv("CORVANE_FAULT_AT", std::to_string(killAt).c_str(), 1);
                setenv("CORVANE_FAULT_MODE", count ? "count" : "kill", 1);
                setenv("CORVANE_FAULT_COUNT_FILE", (m_dir / ".count").c_str(), 1);
            }
            // execv takes pointers to char that are not const but leaves the strings alone, so the
            // casts are sound. The pointers lead into corvane and args, which live until the new
            // program takes over, and the list must end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(corvane.c_str())};
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(corvane.c_str(), argv.data());
            _exit(127);
        }
        // The caller now owns the process and has to pass the id to wait(), which reaps it and
        // reads what it wrote.
        if (started != nullptr) {
            *started = pid;
            return HostRun();
        }
        return wait(pid);
    }
    HostRun wait(pid_t pid) {
        HostRun run;
        int status = 0;
        // Blocks until the process has ended. The output is read after that, since before it the
        // files could still be incomplete.
        waitpid(pid, &status, 0);
        if (WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            run.signal = WTERMSIG(status);
        run.out = readFile(m_dir / ".stdout");
        run.err = readFile(m_dir / ".stderr");
        return run;
    }
    // The leading 0 turns an empty count file into 0, where stoul would throw; "057" still reads
    // as 57, because the base is ten. The kill test then fails on its lower limit with a message
    // instead of an exception.
    unsigned long counted() const { return std::stoul("0" + readFile(m_dir / ".count")); }

    /* The entries of the test's directory that an update may leave: the trees, the packages,
       the journal, the prefix, the home and what the runs wrote. */
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const fs::path& entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.filename().string();
            // Names with a leading dot (.stdout, .stderr, .count, .started) belong to the test.
            // staging.ref is accepted, but staging.outcome.json is not, so an outcome file left
            // behind counts as a stray.
            if (name != "installed" && name != "staging" && name != "staging.ref" &&
                name != "journal" && name != "p1" && name != "p2" && name != "prefix" &&
                name != "home" && name[0] != '.')
                out.push_back(name);
        }
        return out;
    }

    /* What is left in the journal directory but for the kept checksums of committed updates
       and the history. */
    Tree journalLeft() const {
        Tree left = tree(journal());
        for (auto it = left.begin(); it != left.end();) {
            const std::string& path = it->first;
            // The search starts before the last character so that the '/' at the end of a
            // directory is not taken for the separator: "manifests/ab/" gives "ab/", and
            // "manifests/ab/lock" gives "lock". A path without another '/' gives npos, and npos +
            // 1 is 0, so the whole path is the name.
            const std::string name = path.substr(path.find_last_of('/', path.size() - 2) + 1);
            // Under manifests/ the directories and three file names may stay; another file there,
            // such as one half written, is reported. Everything under history/ may stay.
            const bool kept =
                (path.rfind("manifests/", 0) == 0 && (path.back() == '/' || name == "SHA256SUMS" ||
                                                      name == "installed" || name == "lock")) ||
                path.rfind("history/", 0) == 0;
            // erase gives the next entry; stepping on from an erased one would be undefined.
            it = kept ? left.erase(it) : std::next(it);
        }
        return left;
    }

    /* The history's lines, as corvane history --json gives them. */
    nlohmann::json history() {
        const HostRun run = corvaneRun({"history", "--installed", installed().string(), "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        // Parsing without exceptions gives a discarded value for bad output. That is not an
        // object, so the caller gets an empty array and fails on the number of entries.
        const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
        return document.is_object() ? document["entries"] : nlohmann::json::array();
    }

    /* A tmpfs mounted at path for the test; false when it cannot be (the test then fails). */
    bool mountTmpfs(const fs::path& path, const std::string& options) {
        fs::create_directories(path);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "mount -t tmpfs -o " << options << " " << path << ": "
                          << std::strerror(errno) << " (the test runs as root)";
            return false;
        }
        // Noted only once the mount has succeeded, because TearDown() unmounts whatever is named
        // here. There is room for one mount per test.
        m_mounted = path.string();
        return true;
    }

  private:
    fs::path m_dir;
    // Empty while nothing is mounted.
    std::string m_mounted;
};

/* ---- Removals ------------------------------------------------------------------------- */

TEST_F(CorvaneRelease, RemovalsAreCommittedWithTheJournalOnAndOffAndROLLBACKOnAndOff) {
    for (const bool journalOn : {true, false})
        for (const bool rollback : {true, false}) {
            SCOPED_TRACE(std::string(journalOn ? "journal" : "no journal") +
                         (rollback ? ", ROLLBACK on" : ", ROLLBACK off"));
            configure({rollback, journalOn, false});
            writeScenario();
            // The dry run comes first, on the tree the real update then starts from; the
            // comparison with oldTree() after it shows that it changed nothing.
            const HostRun dry = corvaneRun(update({"-n"}));
            EXPECT_EQ(dry.status, 0) << dry.err;
            // The removals list files before directories, and missing.txt is absent: it appears
            // only in the warning on stderr.
            EXPECT_EQ(dry.out, "replace a.txt\nreplace sub/b.txt\nadd n1/deep.txt\nadd new.txt\n"
                               "create n1/\nremove gone.txt\nremove lnk\nremove old/x.txt\n"
                               "remove old/\nremove old/empty/\n");
            // The figures of the space check close it; they are the machine's.
            std::vector<std::string> said = lines(dry.err);
            ASSERT_FALSE(said.empty());
            EXPECT_EQ(
                said.back().rfind("corvane: dry run: space: " + installed().string() + ": ", 0), 0u)
                << said.back();
            said.pop_back();
            // The counts, traced: replaced are a.txt and sub/b.txt, added are n1/deep.txt and
            // new.txt, removed are gone.txt, lnk and old/x.txt with the directories old/ and
            // old/empty/, created is n1/.
            EXPECT_EQ(said,
                      (std::vector<std::string>{
                          "corvane: update: warning: " + in("missing.txt") + " (in " +
                              package(2).string() + "/REMOVED.TXT) is not there: nothing to remove",
                          "corvane: dry run: 2 files would be replaced, 2 files added, 3 files "
                          "and 2 directories removed and 1 directory created in " +
                              installed().string() + "; nothing was changed"}));
            EXPECT_EQ(tree(installed()), oldTree());

            const HostRun run = corvaneRun(update({"--json", "-v"}));
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(tree(installed()), newTree());
            EXPECT_FALSE(fs::exists(staging()));
            const nlohmann::json document = nlohmann::json::parse(run.out);
            EXPECT_EQ(document["outcome"], "committed");
            // Sorted by path here, so the directories stand among the files, unlike in the dry
            // run's list.
            EXPECT_EQ(document["removed"],
                      nlohmann::json({"gone.txt", "lnk", "old/", "old/empty/", "old/x.txt"}));
            EXPECT_EQ(document["warnings"].size(), 1u);
            // Steps are found by position, so the name is checked first: a step added before this
            // one shows up as a wrong name. The 5 entries are 3 files and 2 directories.
            const nlohmann::json& removal = document["steps"][3];
            EXPECT_EQ(removal["name"], "remove");
            EXPECT_EQ(removal["entries"], 5);
            EXPECT_EQ(removal["result"], "done");
            // With ROLLBACK off there are no backups of replaced files to delete, so the commit
            // line must say 0 backups instead of 2. The choice looks for "commit:" with its colon,
            // which leaves the old/empty/ line, ending in "(at the commit)", the same in both
            // modes.
            for (const char* line :
                 {"corvane: remove: 3 files removed from ", "corvane: apply: removed gone.txt",
                  "corvane: apply: removed old/empty/ (at the commit)",
                  "corvane: commit: 2 backups, 3 removed files, 2 removed directories and the "
                  "staging directory deleted in "})
                EXPECT_TRUE(contains(run.err, rollback || !contains(line, "commit:")
                                                  ? line
                                                  : "corvane: commit: 0 backups, 3 removed"))
                    << line << "\n"
                    << run.err;
            // The removal list stays in its package and is never installed.
            EXPECT_TRUE(fs::exists(package(2) / "REMOVED.TXT"));
            EXPECT_EQ(readFile(package(2) / "FILEREF.TXT").find("REMOVED"), std::string::npos);
            if (journalOn) {
                EXPECT_EQ(journalLeft(), Tree());
                EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
            }
            // The first failing combination ends the test, so its messages are not buried under
            // those of the others.
            if (HasFailure())
                return;
        }
}

TEST_F(CorvaneRelease, TheKeptChecksumsNoLongerExpectARemovedFile) {
    writeScenario();
    // Now two entries of the removal list name nothing, lnk and missing.txt, and the update must
    // still succeed.
    fs::remove(installed() / "lnk");
    ASSERT_EQ(corvaneRun({"manifest", "--installed", installed().string()}).status, 0);
    ASSERT_EQ(corvaneRun(update({"--no-commit"})).status, 0);
    // Kept, not committed: verify already sees the tree the update leaves.
    HostRun verify = corvaneRun({"verify", "--installed", installed().string(), "--json"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // The tree also held six files before the update (a, gone, keep, mine, old/x, sub/b), so this
    // number alone does not prove that the checksums were renewed; the clean exit and the search
    // for the removed names below do. The backups now lying in the tree are not counted.
    EXPECT_EQ(nlohmann::json::parse(verify.out)["files"], 6);
    ASSERT_EQ(corvaneRun(onTree("commit")).status, 0);
    verify = corvaneRun({"verify", "--installed", installed().string(), "--json"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    const nlohmann::json document = nlohmann::json::parse(verify.out);
    EXPECT_EQ(document["files"], 6); // a, keep, mine, n1/deep, new, sub/b
    EXPECT_EQ(document["missing"], nlohmann::json::array());
    const std::string kept = readFile(document["manifest"].get<std::string>());
    EXPECT_FALSE(contains(kept, "gone.txt")) << kept;
    EXPECT_FALSE(contains(kept, "old/x.txt")) << kept;
    EXPECT_EQ(journalLeft(), Tree());
}

TEST_F(CorvaneRelease, AKeptUpdateWithRemovalsIsCommittedOrRolledBackLater) {
    writeScenario();
    HostRun kept = corvaneRun(update({"--no-commit"}));
    ASSERT_EQ(kept.status, 0) << kept.err;
    // One backup for each replaced or removed file, the link included, sorted by path. The two
    // directories have none: they are still in place and go at the commit.
    EXPECT_EQ(lines(kept.out),
              (std::vector<std::string>{in("a.txt.BAK"), in("gone.txt.BAK"), in("lnk.BAK"),
                                        in("old/x.txt.BAK"), in("sub/b.txt.BAK")}));
    const HostRun status = corvaneRun(onTree("status"));
    // status exits with 3 while an update is unfinished and with 0 when there is none.
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(lines(status.out).front(),
              "corvane: " + installed().string() +
                  ": an unfinished update, at the step apply (the copy is complete, not "
                  "committed): 2 files replaced, 2 files created, 1 directory created, 3 files "
                  "removed and 2 directories to remove at the commit; staging " +
                  staging().string());
    const HostRun rolledBack = corvaneRun(onTree("rollback"));
    EXPECT_EQ(rolledBack.status, 0) << rolledBack.out << rolledBack.err;
    EXPECT_EQ(tree(installed()), oldTree());
    EXPECT_EQ(packageFiles(), allPackageFiles());

    // The second half needs a fresh start, as the rollback may have left package files outside
    // their packages.
    writeScenario();
    ASSERT_EQ(corvaneRun(update({"--no-commit"})).status, 0);
    const HostRun committed = corvaneRun(onTree("commit"));
    EXPECT_EQ(committed.status, 0) << committed.out << committed.err;
    EXPECT_TRUE(contains(committed.out, "the installed tree is the new version")) << committed.out;
    EXPECT_EQ(tree(installed()), newTree());
    EXPECT_EQ(journalLeft(), Tree());
}

/* Invariants 1, 4 and 9 for the removals: killed after each file call of an update that
   removes, recover makes the tree the old or the new version, never part of each; a user's own
   file beside the removed ones is never touched; nothing of the update is left. */
TEST_F(CorvaneRelease, AnUpdateWithRemovalsKilledAtAnyCallIsFinishedByRecover) {
    configure({true, true, false});
    writeScenario();
    // A full run that only counts. Its total gives the kill points below, which holds because
    // writeScenario() puts the same trees in front of each run.
    ASSERT_EQ(corvaneRun(update(), 0, true).status, 0);
    ASSERT_EQ(tree(installed()), newTree());
    const unsigned long total = counted();
    // Without this limit, a fault library that was not loaded would give a total of 0, the loop
    // would not run at all, and the test would pass.
    ASSERT_GT(total, 20u);
    for (unsigned long at = 1; at <= total; ++at) {
        SCOPED_TRACE("killed after call " + std::to_string(at) + " of " + std::to_string(total));
        writeScenario();
        const HostRun killed = corvaneRun(update(), at);
        // The number of calls may differ slightly between runs, so a late kill point may never be
        // reached. That is accepted for the last three values alone: with a total of 50, at 48, 49
        // and 50, and then only if the update itself succeeded.
        if (killed.signal != SIGKILL) {
            ASSERT_TRUE(at + 2 >= total && killed.status == 0) << killed.status << killed.err;
        }
        // Expected to succeed at every kill point, including those so early or so late that there
        // may be nothing to finish.
        const HostRun recovered = corvaneRun(onTree("recover"));
        ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
        const Tree now = tree(installed());
        // Either version is right, depending on how far the update got. With the old one, the
        // files of the packages must all still exist, so that the update can be tried again; with
        // the new one they are in the installed tree.
        if (now != newTree()) {
            EXPECT_EQ(now, oldTree());
            EXPECT_EQ(packageFiles(), allPackageFiles());
        }
        EXPECT_EQ(readFile(installed() / "mine.txt"), "the user's own");
        EXPECT_EQ(journalLeft(), Tree());
        EXPECT_EQ(strays(), std::vector<std::string>());
        // A package may hold nothing but its directories, its own files and the two lists, so a
        // temporary file left there by the killed run fails the test.
        for (int n : {1, 2})
            for (const auto& [path, bytes] : tree(package(n)))
                EXPECT_TRUE(path.back() == '/' || allPackageFiles().count(path) != 0 ||
                            path == "REMOVED.TXT" ||
                            (path == "FILEREF.TXT" && bytes.find("REMOVED") == std::string::npos))
                    << package(n) / path;
        EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
        // Each round is several runs of corvane, and the first bad kill point is the one to look
        // at.
        if (HasFailure())
            return;
    }
}

// One removal list that has to be refused. The cases are filled by position, and the three strings
// would swap without a compiler error.
struct RemovalRefusal {
    const char* name;
    std::string listed;    // the second package's removal list
    std::string extraFile; // a file of the second package, relative, or empty
    std::string reason;    // after "corvane: update: "
};

TEST_F(CorvaneRelease, ARemovalThatCannotBeDoneWholeIsRefusedBeforeAnythingMoves) {
    writeScenario();
    const std::string list = package(2).string() + "/REMOVED.TXT";
    const RemovalRefusal cases[] = {
        {"an entry another package brings", "\\a.txt\r\n", "",
         list + " removes " + in("a.txt") + ", which " + package(1).string() +
             " brings (a.txt): an update does not remove what it installs"},
        {"a directory that keeps an entry that is not listed", "\\old\\\r\n", "",
         in("old") + "/, which " + list +
             " removes, is not empty once the listed entries are gone: it holds " +
             in("old/empty") + "/"},
        {"a file listed as a directory", "\\gone.txt\\\r\n", "",
         in("gone.txt") + " is a file, but " + list + " lists it as a directory"},
        {"a taken backup name", "\\gone.txt\r\n", "../installed/gone.txt.BAK",
         in("gone.txt.BAK") + " exists where the backup of the removed file " + in("gone.txt") +
             " goes"},
        {"a reference file that lists the removal list", "\\gone.txt\r\n", "FILEREF.TXT",
         package(2).string() + "/FILEREF.TXT lists the removal list REMOVED.TXT, which is never "
                               "installed"},
    };
    for (const RemovalRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        writeScenario();
        // Replaces the list that writeScenario() has just written, so the case's entries are the
        // only removals.
        writeFile(package(2) / "REMOVED.TXT", c.listed);
        if (c.extraFile == "FILEREF.TXT")
            writeFile(package(2) / "FILEREF.TXT", "\\sub\\b.txt\r\n\\new.txt\r\n\\REMOVED.TXT\r\n");
        else if (!c.extraFile.empty())
            writeFile(package(2) / c.extraFile, "a user's backup");
        // Taken after the extra file is written, since that file may lie in the installed tree and
        // must survive too.
        const Tree before = tree(installed());
        const Tree packagesBefore = packageFiles();
        const HostRun run = corvaneRun(update());
        // 2 means refused with nothing moved, as opposed to 1 for an update that was rolled back
        // and 3 for one left in a state that needs attention.
        EXPECT_EQ(run.status, 2);
        // The whole of stderr is compared, so a second complaint or a stray warning also fails the
        // case.
        EXPECT_EQ(lines(run.err),
                  (std::vector<std::string>{"corvane: update: " + c.reason,
                                            "corvane: the library's log: " +
                                                (dir() / "home/corvane.log").string()}));
        EXPECT_EQ(tree(installed()), before);
        EXPECT_EQ(packageFiles(), packagesBefore);
        EXPECT_FALSE(fs::exists(staging()));
        fs::remove(installed() / "gone.txt.BAK");
    }
}

/* ---- The check before the commit ---------------------------------------------------- */

struct CheckCase {
    const char* name;
    std::string command;
    // Filled for the hanging case alone; the test takes a non-empty list as the sign that a
    // timeout is expected.
    std::vector<std::string> options;
    int status;
    std::string reason; // the check's line, empty when it passes
};

TEST_F(CorvaneRelease, TheCheckCommitsOnExitStatusZeroAndRollsBackOnAnythingElse) {
    const std::string seen = (dir() / "seen").string();
    // What the check sees: its directory, its environment, the outcome so far.
    const std::string looks =
        "pwd > " + seen + "; echo \"$CORVANE_INSTALLED $CORVANE_STAGING $CORVANE_OUTCOME\" >> " +
        seen + "; grep -c '\"outcome\": \"checking\"' \"$CORVANE_OUTCOME\" >> " + seen +
        "; test -f new.txt && ! test -e gone.txt";
    const std::string pidFile = (dir() / "left.pid").string();
    // In the shell $$ is its own process id, so the third check dies by a signal and has no exit
    // status. The last one starts a sleep in the background, notes its id and waits; killing only
    // the shell would leave that sleep running.
    const CheckCase cases[] = {
        {"passing", looks, {}, 0, ""},
        {"failing", "exit 2", {}, 1, "check: 'exit 2' exited with 2: the update is rolled back"},
        {"killed by a signal",
         "kill -9 $$",
         {},
         1,
         "check: 'kill -9 $$' was killed by SIGKILL: the update is rolled back"},
        {"hanging: its whole group is killed at the timeout",
         "sleep 60 & echo $! > " + pidFile + "; wait",
         {"--check-timeout", "1"},
         1,
         "check: 'sleep 60 & echo $! > " + pidFile +
             "; wait' did not end within 1 s: killed; the update is rolled back"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeScenario();
        std::vector<std::string> options = {"--json", "--check", c.command};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // The steady clock is not moved by changes to the system's time.
        const auto start = std::chrono::steady_clock::now();
        const HostRun run = corvaneRun(update(options));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.status, c.status) << run.err;
        const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << run.out;
        EXPECT_EQ(document["check"]["command"], c.command);
        if (c.reason.empty()) {
            EXPECT_EQ(tree(installed()), newTree());
            EXPECT_EQ(document["outcome"], "committed");
            EXPECT_EQ(document["check"]["result"], "passed");
            // The lines in turn: the working directory, the three variables, and the 1 that grep
            // -c prints for the single line with the outcome "checking" in the outcome file.
            EXPECT_EQ(readFile(seen), installed().string() + "\n" + installed().string() + " " +
                                          staging().string() + " " + staging().string() +
                                          ".outcome.json\n1\n");
        } else {
            // The check ran on the new version already in place, so these comparisons show that it
            // was undone, not that it was never applied.
            EXPECT_EQ(tree(installed()), oldTree());
            EXPECT_EQ(packageFiles(), allPackageFiles());
            EXPECT_EQ(document["outcome"], "rolled back");
            EXPECT_EQ(document["reason"], c.reason);
            EXPECT_TRUE(contains(run.err, "corvane: " + c.reason + "\n")) << run.err;
        }
        EXPECT_EQ(journalLeft(), Tree());
        EXPECT_FALSE(fs::exists(staging().string() + ".outcome.json"));
        if (!c.options.empty()) {
            EXPECT_EQ(document["check"]["result"], "timed out");
            // Far above the timeout of 1 s, for slow machines, yet well below the 60 s of the
            // sleep, so corvane cannot have waited for it to end.
            EXPECT_LT(seconds, 20.0);
            // The 0 in front keeps stoi from throwing on an empty file. The test for more than 0
            // matters: there is no /proc/0, so ended(0) would report success without having looked
            // at a process.
            const pid_t left = std::stoi("0" + readFile(pidFile));
            ASSERT_GT(left, 0);
            EXPECT_TRUE(ended(left)) << "the check's background process outlived it";
        }
    }
}

/* A check that passes but changes what the update installed: the commit goes through, then
   says that the tree is not the new version, naming the first entry that differs (exit 3). */
TEST_F(CorvaneRelease, ACommitNamesTheFirstEntryThatIsNotTheNewVersion) {
    const std::string deep = (installed() / "n1" / "deep.txt").string();
    const std::string b = (installed() / "sub" / "b.txt").string();
    // Both commands end with 0, so the check passes and the difference is left for the commit to
    // find. The second deletes the file before writing, which makes a new file with other bytes
    // under the old name.
    const struct {
        const char* name;
        std::string command;
        std::string difference;
    } cases[] = {
        {"a new file removed", "rm " + deep, deep + ": missing"},
        {"a replaced file written again, with other bytes", "rm " + b + " && printf other > " + b,
         b + ": not the file the update installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeScenario();
        const HostRun run = corvaneRun(update({"--check", c.command}));
        // Not 1, because nothing is rolled back. The missing staging tree and the empty journal
        // below show that the commit did run to its end.
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(contains(
            run.err,
            "corvane: commit: the installed tree is not the new version: " + c.difference + "\n"))
            << run.err;
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_EQ(journalLeft(), Tree());
    }
}

/* A corvane killed while its check runs: the update is in its check state, which only a
   rollback ends; recover rolls it back. */
TEST_F(CorvaneRelease, AnUpdateKilledWhileItsCheckRunsIsRolledBackByRecover) {
    writeScenario();
    // The check creates this file as its first act, which tells the test that the update has
    // reached its check. The leading dot keeps it out of strays().
    const fs::path started = dir() / ".started";
    pid_t pid = 0;
    corvaneRun(update({"--check", "touch " + started.string() + "; sleep 30"}), 0, false, &pid);
    // Up to 400 looks of 25 ms, about 10 seconds. The check's own sleep of 30 s then leaves time
    // to kill corvane before the check can pass.
    for (int i = 0; i < 400 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(started)) << "the check did not start";
    // The signal goes to corvane alone and not to the check it started.
    kill(pid, SIGKILL);
    // Has to come before the next run, which truncates the output files that wait() reads.
    EXPECT_EQ(wait(pid).signal, SIGKILL);
    // A killed process cannot tidy up, so the outcome file is still there; the call of strays() at
    // the end proves that recover deletes it.
    EXPECT_TRUE(fs::exists(staging().string() + ".outcome.json"));

    const HostRun status = corvaneRun(onTree("status"));
    EXPECT_EQ(status.status, 3);
    EXPECT_TRUE(contains(status.out, "an unfinished update, at the step check")) << status.out;
    const HostRun commit = corvaneRun(onTree("commit"));
    // The refused commit changes nothing, and the update stays open for the recover below.
    EXPECT_EQ(commit.status, 2);
    EXPECT_EQ(commit.err, "corvane: commit: the check of the update of " + installed().string() +
                              " was running when the update stopped and never passed, so it can "
                              "only be rolled back: run 'corvane recover --installed " +
                              installed().string() + "'\n");
    const HostRun recovered = corvaneRun(onTree("recover"));
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_TRUE(contains(recovered.out, "the installed tree is the old version")) << recovered.out;
    EXPECT_EQ(tree(installed()), oldTree());
    EXPECT_EQ(packageFiles(), allPackageFiles());
    EXPECT_EQ(journalLeft(), Tree());
    EXPECT_EQ(strays(), std::vector<std::string>());
    const nlohmann::json entries = history();
    // A single line, written by recover: the killed update did not get to write its own, and
    // neither status nor the refused commit added one.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["command"], "recover");
    EXPECT_EQ(entries[0]["outcome"], "rolled back");
}

TEST_F(CorvaneRelease, WithoutTheJournalAFailedCheckIsRolledBackInTheProcess) {
    for (const bool rollback : {true, false}) {
        SCOPED_TRACE(rollback ? "ROLLBACK on" : "ROLLBACK off");
        // With no journal on disk, the running process alone knows what to undo, so everything is
        // checked after this one run, without recover.
        configure({rollback, false, false});
        writeScenario();
        const HostRun run = corvaneRun(update({"--check", "false"}));
        if (rollback) {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(tree(installed()), oldTree());
        } else {
            // Replaced and removed files were deleted: the rollback says it cannot bring them
            // back, and what it could undo, it did.
            EXPECT_EQ(run.status, 3) << run.err;
            EXPECT_TRUE(contains(run.err, "corvane: check: 'false' exited with 1: the rollback "
                                          "did not finish\n"))
                << run.err;
            // Lost are the two replaced files and the three removed ones. The added files and n1/
            // are taken away again, and old/ and old/empty/ are still there, because directories
            // are removed only at the commit.
            Tree expected = oldTree();
            for (const char* gone : {"a.txt", "sub/b.txt", "gone.txt", "lnk", "old/x.txt"})
                expected.erase(gone);
            EXPECT_EQ(tree(installed()), expected);
        }
        EXPECT_EQ(readFile(installed() / "mine.txt"), "the user's own");
    }
}

/* ---- The space check ------------------------------------------------------------------ */

/* What statvfs says of a file system. */
struct FreeSpace {
    // block, bytes and margin are in bytes; inodes and inodeMargin are numbers of inodes.
    unsigned long long block = 0, bytes = 0, inodes = 0, margin = 0, inodeMargin = 0;
};
FreeSpace freeSpace(const fs::path& path) {
    struct statvfs vfs;
    EXPECT_EQ(statvfs(path.c_str(), &vfs), 0);
    FreeSpace free;
    free.block = vfs.f_frsize;
    // f_bavail and f_blocks count in units of f_frsize, so both are multiplied by it to give
    // bytes.
    free.bytes = vfs.f_bavail * vfs.f_frsize;
    free.inodes = vfs.f_favail;
    // The larger of a hundredth of the file system and 16 MiB; for inodes, of a hundredth and
    // 1024. On 20 MiB and 2000 inodes the hundredths are about 0.2 MiB and 20, so the fixed
    // amounts win. This has to follow corvane's own rule, as the test compares the margins it
    // reports.
    free.margin = std::max<unsigned long long>(vfs.f_blocks * vfs.f_frsize / 100, 16ULL << 20);
    free.inodeMargin = std::max<unsigned long long>(vfs.f_files / 100, 1024);
    return free;
}

/* Between 1 and 1024 MiB as corvane writes it: tenths of a MiB, rounded up or down. */
std::string mebibytes(unsigned long long bytes, bool up) {
    const unsigned long long mib = 1ULL << 20;
    // Whole-number arithmetic in tenths. For 16 MiB and one byte, rounding up gives 161 and "16.1
    // MiB", rounding down gives 160 and "16 MiB". What is needed is rounded up and what is free
    // down, so a refusal for lack of bytes never shows two equal figures.
    const unsigned long long tenths = (bytes * 10 + (up ? mib - 1 : 0)) / mib;
    return std::to_string(tenths / 10) +
           (tenths % 10 == 0 ? std::string() : "." + std::to_string(tenths % 10)) + " MiB";
}

/* The update at the boundary goes; one block or one inode more is refused before anything
   moves, with the figures. The installed tree is a tmpfs of 20 MiB and 2000 inodes. */
TEST_F(CorvaneRelease, TheSpaceCheckRefusesOneBlockOrOneInodeTooMany) {
    configure({true, true, false});
    // Mounted before a.txt is written, since a file written earlier would be hidden beneath the
    // mount. The size keeps both margins at their fixed amounts, which the expected message spells
    // out.
    ASSERT_TRUE(mountTmpfs(installed(), "size=20m,nr_inodes=2000,mode=0755"));
    writeFile(installed() / "a.txt", "old a");
    for (const bool inodes : {false, true})
        for (const bool tooMany : {false, true}) {
            SCOPED_TRACE(std::string(inodes ? "inodes" : "bytes") +
                         (tooMany ? ", one too many" : ", at the boundary"));
            std::error_code error;
            fs::remove_all(package(1), error);
            fs::remove_all(staging(), error);
            // Clears what the previous case installed but not the directory itself, which is the
            // mount point. It has to happen before the free space is measured, or the boundary
            // would be worked out for a fuller file system.
            for (const fs::path& entry : fs::directory_iterator(installed()))
                if (entry.filename() != "a.txt")
                    fs::remove_all(entry);
            const FreeSpace free = freeSpace(installed());
            // bytes: one new file that takes every block above the margin; inodes: a new file
            // for each inode above the margin (a block each, far below the byte limit).
            const unsigned long long room = free.bytes - free.margin;
            const unsigned long long files = inodes ? free.inodes - free.inodeMargin : 1;
            if (inodes) {
                fs::create_directories(package(1));
                // Each file has one byte, which still takes a whole block and an inode. The number
                // of files is the inodes above the margin, plus one when the case must fail.
                for (unsigned long long i = 0; i < files + (tooMany ? 1 : 0); ++i)
                    writeFile(package(1) / ("f" + std::to_string(i)), "f");
            } else {
                writeFile(package(1) / "big.bin", std::string(room + (tooMany ? 1 : 0), 'b'));
            }
            const Tree before = tree(installed());
            // Written out instead of calling update(), because there is only one package here.
            const HostRun run = corvaneRun({"update", "--json", "--installed", installed().string(),
                                            "--staging", staging().string(), package(1).string()});
            if (!tooMany) {
                EXPECT_EQ(run.status, 0) << run.err;
                continue;
            }
            EXPECT_EQ(run.status, 2);
            // One file, a block for every byte begun; or a file and a block per inode.
            const unsigned long long bytes =
                inodes ? (files + 1) * free.block : (room / free.block + 1) * free.block;
            const unsigned long long inodesNeeded = inodes ? files + 1 : 1;
            const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
            ASSERT_TRUE(document.is_object()) << run.out;
            // The whole object is compared, including the free figures measured before the run, so
            // nothing else may write to this tmpfs in between.
            EXPECT_EQ(document["space"][0], nlohmann::json({{"path", installed().string()},
                                                            {"bytes_needed", bytes},
                                                            {"inodes_needed", inodesNeeded},
                                                            {"margin_bytes", free.margin},
                                                            {"margin_inodes", free.inodeMargin},
                                                            {"bytes_free", free.bytes},
                                                            {"inodes_free", free.inodes},
                                                            {"enough", false}}));
            EXPECT_EQ(lines(run.err).front(),
                      "corvane: update: " + installed().string() + ": " +
                          mebibytes(bytes + free.margin, true) + " and " +
                          std::to_string(inodesNeeded + free.inodeMargin) +
                          " inodes needed (with a margin of 16 MiB and 1024 inodes), " +
                          mebibytes(free.bytes, false) + " and " + std::to_string(free.inodes) +
                          " inodes free");
            EXPECT_EQ(document["outcome"], "refused");
            EXPECT_EQ(tree(installed()), before);
            EXPECT_FALSE(fs::exists(staging()));
            // The exact number of entries shows that the refused update neither took a file from
            // the package nor added a list of its own to it.
            EXPECT_EQ(tree(package(1)).size(), inodes ? files + 1 : 1);
        }
}

/* ---- The history ---------------------------------------------------------------------- */

TEST_F(CorvaneRelease, TheHistoryHasALineForEachOutcome) {
    writeScenario();
    ASSERT_EQ(corvaneRun(update({"--check", "true"})).status, 0);
    // The history goes on across this call, since the installed directory keeps its identity; the
    // count of five lines below depends on it.
    writeScenario();
    writeFile(installed() / "new.txt", "in the way");
    fs::create_directories(installed() / "n1/deep.txt");
    ASSERT_EQ(corvaneRun(update()).status, 2); // refused: a directory is in the way
    // Only the two obstacles are cleared away. The refusal moved nothing, so the packages are
    // still whole and the next update can use them as they are.
    fs::remove_all(installed() / "n1");
    fs::remove(installed() / "new.txt");
    ASSERT_EQ(corvaneRun(update({"--check", "exit 4"})).status, 1);
    // Needed again after the rolled back update, which may have left package files in the staging
    // tree.
    writeScenario();
    // This update and its later commit are separate commands and give a line each, so four updates
    // and one commit make five lines.
    ASSERT_EQ(corvaneRun(update({"--no-commit"})).status, 0);
    ASSERT_EQ(corvaneRun(onTree("commit")).status, 0);

    const nlohmann::json entries = history();
    // Stops the test before the entries are read by index. Asking for the history adds no line to
    // it.
    ASSERT_EQ(entries.size(), 5u) << entries.dump(2);
    // Command, outcome and result of the check. An empty third column stands for null in the JSON,
    // which is what an update without a check result has.
    const std::vector<std::vector<std::string>> expected = {{"update", "committed", "passed"},
                                                            {"update", "refused", ""},
                                                            {"update", "rolled back", "failed"},
                                                            {"update", "not committed", ""},
                                                            {"commit", "committed", ""}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]["command"], expected[i][0]);
        EXPECT_EQ(entries[i]["outcome"], expected[i][1]);
        EXPECT_EQ(entries[i]["check"],
                  expected[i][2].empty() ? nlohmann::json() : nlohmann::json(expected[i][2]));
        EXPECT_EQ(entries[i]["installed"], installed().string());
        // Also expected of the commit's line, although that command was given only the installed
        // tree.
        EXPECT_EQ(entries[i]["packages"],
                  nlohmann::json({package(1).string(), package(2).string()}));
        // What the update does to the tree; refused, it moved nothing.
        const bool moved = expected[i][1] != "refused";
        EXPECT_EQ(entries[i]["replaced"], moved ? 2 : 0);
        EXPECT_EQ(entries[i]["added"], moved ? 2 : 0);
        EXPECT_EQ(entries[i]["removed"], moved ? 5 : 0);
        // Compared as text, which gives the order in time as long as the stamps have a fixed width
        // and begin with the year. Equal stamps are allowed, for a run within one tick.
        EXPECT_LE(entries[i]["started"].get<std::string>(), entries[i]["ended"].get<std::string>());
    }
    EXPECT_EQ(entries[0]["exit_status"], 0);
    EXPECT_EQ(entries[2]["exit_status"], 1);
    EXPECT_EQ(entries[2]["reason"], "check: 'exit 4' exited with 4: the update is rolled back");
    const std::string manifest = entries[4]["manifest"].get<std::string>();
    EXPECT_TRUE(fs::exists(manifest)) << manifest;

    // status names the last line; a cut last line (a write that did not finish) is skipped.
    const HostRun status = corvaneRun(onTree("status"));
    EXPECT_EQ(lines(status.out).back(),
              "corvane: " + installed().string() +
                  ": last update: " + entries[4]["started"].get<std::string>() + " " +
                  entries[4]["ended"].get<std::string>() + " committed (commit) " +
                  package(1).string() + " " + package(2).string() +
                  ": 2 replaced, 2 added, 5 removed; manifest " + manifest);
    // The document names the history file itself, so the test need not know where in the journal
    // it lies.
    const std::string file = nlohmann::json::parse(
        corvaneRun({"history", "--installed", installed().string(), "--json"}).out)["history"];
    const std::string text = readFile(file);
    // The stream is a temporary that closes at the end of this statement, so the half line is in
    // the file before corvane reads it. It has no closing quote, brace or newline, like a write
    // that was cut short.
    std::ofstream(file, std::ios::app) << "{\"started\": \"cut";
    const HostRun listed = corvaneRun({"history", "--installed", installed().string()});
    EXPECT_EQ(listed.status, 0);
    // The five whole lines are still listed and the exit status stays 0; the cut one is only
    // reported on stderr.
    EXPECT_EQ(lines(listed.out).size(), 5u);
    EXPECT_EQ(listed.err, "corvane: history: " + file +
                              ": 1 line that do not read (a write cut short) left out\n");
    // Reading must not repair or shorten the file: everything that was there before the cut line
    // is unchanged.
    EXPECT_EQ(readFile(file).substr(0, text.size()), text);
}

} // namespace
