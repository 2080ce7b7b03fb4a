/* corvane with the journal, as a user runs it: updates killed at every file call and finished
   by 'corvane recover', interrupts, a second update of a tree that one is updating, and
   --no-commit ended by 'commit' or 'rollback'. Each test runs bin/corvane of a private copy of
   the installed prefix, whose Corvane.ini puts the journal in the test's own directory; the
   fault library, preloaded, kills or signals the process at the Nth file call. */
#include <gtest/gtest.h>

#include "host_test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Test cases here drive the command as a child process and compare whole directory trees, held as
// maps from relative path to content, before and after. A case lays out the same small scenario,
// runs an update once in count mode to learn how many file calls it makes, lays the scenario out
// again and repeats the update with a fault placed by that count. The count run is a real update
// that changes the tree and takes the packages' files, so the scenario has to be rewritten after
// it. Later status, recover, commit or rollback runs find the interrupted work through the journal
// directory, which outlives the scenario's rewriting.
struct HostRun {
    int status = -1; // exit status, or -1 when a signal ended the process
    int signal = 0;  // the signal that ended it
    std::string out;
    std::string err;
};

/* A fault of the preloaded library: at the Nth counted call, kill or send a signal. */
struct Fault {
    // Zero means no fault: the library is then preloaded only when the mode is "count", which lets
    // the run finish and yields the total.
    unsigned long at = 0;
    std::string mode = "kill";
    int signal = 0;
};

class CorvaneJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/corvane-journal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_dir = pattern;
        // A private prefix: the library reads Corvane.ini from its own directory.
        const fs::path prefix = std::string(CORVANE_TEST_PREFIX);
        ASSERT_TRUE(fs::exists(prefix / "bin/corvane")) << "run the test tools.install first";
        fs::create_directories(m_dir / "prefix");
        fs::copy(prefix / "bin", m_dir / "prefix/bin", fs::copy_options::recursive);
        // Links are copied as links, so a relative one resolves inside the private prefix instead
        // of being turned into a second copy of its target.
        fs::copy(prefix / "lib", m_dir / "prefix/lib",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The configuration beside the library links etc/corvane: its own copy here.
        fs::copy(prefix / "etc", m_dir / "prefix/etc", fs::copy_options::recursive);
        // Written after lib and etc are in place, since copying them later would meet or replace
        // this file. The JOURNAL entry keeps the runs away from any journal the user has.
        writeFile(m_dir / "prefix/lib/Corvane.ini",
                  "[CONFIG]\nROLLBACK=TRUE\nFILEREFNAME=FileRef.txt\nEXT=.bak\nJOURNAL=" +
                      journal().string() + "\n[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n");
        fs::create_directories(m_dir / "home");
    }
    void TearDown() override {
        // With an error code, a failed removal is ignored and does not throw out of the teardown.
        // Setting CORVANE_KEEP_TEST_DIR to any value, even an empty one, leaves the directory for
        // inspection.
        std::error_code error;
        if (std::getenv("CORVANE_KEEP_TEST_DIR") == nullptr)
            fs::remove_all(m_dir, error);
    }

    fs::path dir() const { return m_dir; }
    fs::path installed() const { return m_dir / "installed"; }
    fs::path staging() const { return m_dir / "staging"; }
    fs::path journal() const { return m_dir / "journal"; }
    fs::path package(int n) const { return m_dir / ("p" + std::to_string(n)); }

    /* The installed tree and two packages that bring distinct files. */
    void writeScenario() {
        // Starts from nothing, so that it can be called again after a run in any state. The
        // journal is deliberately not in the list: what earlier runs recorded there stays.
        std::error_code error;
        for (const fs::path& root : {installed(), staging(), package(1), package(2),
                                     fs::path(staging().string() + ".ref")})
            fs::remove_all(root, error);
        writeFile(installed() / "a.txt", "old a");
        writeFile(installed() / "keep.txt", "keep");
        writeFile(installed() / "sub/b.txt", "old b");
        writeFile(package(1) / "a.txt", "new a");
        writeFile(package(1) / "n1/deep.txt", "deep");
        writeFile(package(2) / "sub/b.txt", "new b");
        writeFile(package(2) / "new.txt", "new");
    }
    // Directories are entries of their own, with a trailing slash and empty content, so a
    // directory left behind or missing breaks the comparison too.
    static Tree oldTree() {
        return {{"a.txt", "old a"}, {"keep.txt", "keep"}, {"sub/", ""}, {"sub/b.txt", "old b"}};
    }
    // Package 1 replaces a.txt and creates n1/deep.txt with its directory; package 2 replaces
    // sub/b.txt and creates new.txt; keep.txt is in neither and must survive unchanged.
    static Tree newTree() {
        return {{"a.txt", "new a"},      {"keep.txt", "keep"}, {"n1/", ""},
                {"n1/deep.txt", "deep"}, {"new.txt", "new"},   {"sub/", ""},
                {"sub/b.txt", "new b"}};
    }
    /* The packages' files, wherever they are: in their package or in the staging tree. */
    Tree packageFiles() const {
        Tree files;
        for (int n : {1, 2})
            for (const auto& entry : tree(package(n)))
                if (entry.first.back() != '/' && entry.first != "FILEREF.TXT")
                    files[entry.first] = entry.second;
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

    // The packages go last, in the order 1, 2. With commit false the update stops after the copy
    // and leaves its end to a later command.
    std::vector<std::string> update(bool commit = true) const {
        std::vector<std::string> args{"update", "--installed", installed().string(), "--staging",
                                      staging().string()};
        if (!commit)
            args.push_back("--no-commit");
        args.push_back(package(1).string());
        args.push_back(package(2).string());
        return args;
    }
    std::vector<std::string> onTree(const std::string& command) const {
        return {command, "--installed", installed().string()};
    }

    HostRun corvaneRun(const std::vector<std::string>& args, const Fault& fault = Fault(),
                       pid_t* started = nullptr, const std::string& faultScope = "") {
        const fs::path outFile = m_dir / ".stdout";
        const fs::path errFile = m_dir / ".stderr";
        const std::string corvane = (m_dir / "prefix/bin/corvane").string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(m_dir.c_str()) != 0 || setenv("HOME", (m_dir / "home").c_str(), 1) != 0)
                _exit(127);
            unsetenv("LD_LIBRARY_PATH");
            for (const auto& variable : m_env)
                if (variable.second.empty())
                    unsetenv(variable.first.c_str());
                else
                    setenv(variable.first.c_str(), variable.second.c_str(), 1);
            if (m_uid != 0 && (setgid(m_uid) != 0 || setuid(m_uid) != 0))
                _exit(127);
            if (fault.at != 0 || fault.mode == "count") {
                setenv("LD_PRELOAD", CORVANE_FAULT_LIBRARY, 1);
                const std::string scope = !faultScope.empty()
                                              ? faultScope
                                              : installed().string() + ":" + staging().string() +
                                                    ":" + package(1).string() + ":" +
                                                    package(2).string() + ":" + journal().string();
                setenv("CORVANE_FAULT_SCOPE", scope.c_str(), 1);
                setenv("CORVANE_FAULT_AT", std::to_string(fault.at).c_str(), 1);
                setenv("CORVANE_FAULT_MODE", fault.mode.c_str(), 1);
                setenv("CORVANE_FAULT_SIGNAL", std::to_string(fault.signal).c_str(), 1);
                setenv("CORVANE_FAULT_COUNT_FILE", (m_dir / ".count").c_str(), 1);
                if (fault.mode == "count")
                    setenv("CORVANE_FAULT_TRACE", (m_dir / ".trace").c_str(), 1);
            }
            std::vector<char*> argv{const_cast<char*>(corvane.c_str())};
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(corvane.c_str(), argv.data());
            _exit(127);
        }
        HostRun run;
        if (started != nullptr) {
            *started = pid;
            return run;
        }
        return wait(pid);
    }
    HostRun wait(pid_t pid) {
        HostRun run;
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            run.signal = WTERMSIG(status);
        run.out = readFile(m_dir / ".stdout");
        run.err = readFile(m_dir / ".stderr");
        return run;
    }
    unsigned long counted() const { return std::stoul("0" + readFile(m_dir / ".count")); }
    /* A call well inside the copy of the last counted run: halfway between its first and its
       last move or link into the installed tree at root (the backups and the new files). A
       share of all the calls would land wherever the other steps' calls put it. */
    unsigned long insideTheCopy(const fs::path& root) const {
        std::istringstream lines(readFile(m_dir / ".trace"));
        const std::string below = root.string() + "/";
        unsigned long first = 0;
        unsigned long last = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            unsigned long number = 0;
            std::string function;
            words >> number >> function;
            if (function.rfind("link", 0) != 0 && function.rfind("rename", 0) != 0)
                continue;
            std::vector<std::string> paths;
            for (std::string word; words >> word && word != "=";)
                paths.push_back(word);
            if (paths.size() == 2 && paths[1].rfind(below, 0) == 0) {
                first = first == 0 ? number : first;
                last = number;
            }
        }
        return (first + last) / 2;
    }

    /* What is left in the journal directory, but for the checksums that corvane keeps there
       of what committed updates installed (manifests/KEY/: SHA256SUMS, installed, lock); a
       pending part or a temporary file of them is left over too. */
    Tree journalLeft() const {
        Tree left = tree(journal());
        for (auto it = left.begin(); it != left.end();) {
            const std::string& path = it->first;
            // The search starts before the last character, to step over a directory's trailing
            // slash: manifests/K/lock gives lock, and manifests/K/ gives K/. Without an earlier
            // slash, npos + 1 wraps to 0 and the whole path is the name.
            const std::string name = path.substr(path.find_last_of('/', path.size() - 2) + 1);
            const bool kept =
                path.rfind("manifests/", 0) == 0 && (path.back() == '/' || name == "SHA256SUMS" ||
                                                     name == "installed" || name == "lock");
            // erase returns the following entry, so the loop advances exactly once either way;
            // path refers to the erased key and must not be used after this.
            it = kept ? left.erase(it) : std::next(it);
        }
        return left;
    }

    /* The next runs as this user (and the group of the same number), with these variables
       set (or unset, when empty). */
    void runAs(uid_t uid) { m_uid = uid; }
    void setVariable(const std::string& name, const std::string& value) { m_env[name] = value; }
    void keepVariable(const std::string& name) { m_env.erase(name); }
    /* The test's directory and its trees, made the user's: theirs to update (what root makes
       in it later, as the journal directory, stays root's). */
    void giveTo(uid_t uid) {
        for (const fs::path& root :
             {installed(), staging(), package(1), package(2), dir() / "home"}) {
            if (!fs::exists(fs::symlink_status(root)))
                continue;
            ASSERT_EQ(lchown(root.c_str(), uid, uid), 0) << root;
            for (const auto& entry : fs::recursive_directory_iterator(root))
                ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
        }
        // The staging reference file is made beside the staging tree.
        ASSERT_EQ(lchown(dir().c_str(), uid, uid), 0);
    }

  private:
    fs::path m_dir;
    uid_t m_uid = 0;
    std::map<std::string, std::string> m_env;
};

TEST_F(CorvaneJournal, AnUpdateKilledAtAnyCallIsFinishedByRecover) {
    writeScenario();
    HostRun counting = corvaneRun(update(), Fault{0, "count", 0});
    ASSERT_EQ(counting.status, 0) << counting.err;
    ASSERT_EQ(tree(installed()), newTree());
    const unsigned long total = counted();
    ASSERT_GT(total, 20u);

    for (unsigned long at = 1; at <= total; ++at) {
        SCOPED_TRACE("killed after call " + std::to_string(at) + " of " + std::to_string(total));
        writeScenario();
        const HostRun killed = corvaneRun(update(), Fault{at, "kill", 0});
        // A run may make a call or two fewer than the counted one (a log file already open):
        // past its last call, the update simply ends.
        if (killed.signal != SIGKILL) {
            ASSERT_TRUE(at + 2 >= total && killed.status == 0) << killed.status << killed.err;
        }

        const HostRun status = corvaneRun(onTree("status"));
        const HostRun recovered = corvaneRun(onTree("recover"));
        ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
        const Tree now = tree(installed());
        if (now == newTree()) {
            EXPECT_TRUE(recovered.out.find("the new version") != std::string::npos ||
                        recovered.out.find("nothing to do") != std::string::npos)
                << recovered.out;
            EXPECT_FALSE(fs::exists(staging()));
            // Committed, by the update itself or by recover: the packages keep nothing.
            EXPECT_EQ(tree(package(1)), Tree());
            EXPECT_EQ(tree(package(2)), Tree());
        } else {
            EXPECT_EQ(now, oldTree());
            EXPECT_EQ(packageFiles(), allPackageFiles());
            EXPECT_TRUE(status.status == 3 ||
                        recovered.out.find("nothing to do") != std::string::npos)
                << status.status << status.out << recovered.out;
        }
        EXPECT_EQ(journalLeft(), Tree());
        // The reference files the preparation made in the packages went with the update.
        EXPECT_FALSE(fs::exists(package(1) / "FILEREF.TXT"));
        EXPECT_FALSE(fs::exists(package(2) / "FILEREF.TXT"));
        const HostRun again = corvaneRun(onTree("recover"));
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;
        EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
        if (HasFailure())
            return;

        // Given back to their packages, the files make the same update possible again.
        if (now == oldTree() && !fs::exists(staging())) {
            const HostRun rerun = corvaneRun(update());
            ASSERT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_EQ(tree(installed()), newTree());
        }
    }
}

TEST_F(CorvaneJournal, AnInterruptDuringTheCopyRollsTheUpdateBack) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        writeScenario();
        // The first call in the installed tree's journal is the copy's start.
        const HostRun counting = corvaneRun(update(), Fault{0, "count", 0});
        ASSERT_EQ(counting.status, 0);
        writeScenario();
        // Well inside the copy: after the preparation of both packages.
        const unsigned long inside = insideTheCopy(installed());
        ASSERT_GT(inside, 0u);
        const HostRun run = corvaneRun(update(), Fault{inside, "signal", signal});
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(tree(installed()), oldTree());
        EXPECT_EQ(packageFiles(), allPackageFiles());
        EXPECT_NE(run.err.find("rolled back; the installed tree is as it was"), std::string::npos)
            << run.err;
        EXPECT_EQ(journalLeft(), Tree());
        EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
    }
}

TEST_F(CorvaneJournal, ASecondUpdateOfATreeBeingUpdatedIsRefused) {
    writeScenario();
    const HostRun counting = corvaneRun(update(), Fault{0, "count", 0});
    ASSERT_EQ(counting.status, 0);
    writeScenario();
    pid_t first = 0;
    const unsigned long inside = insideTheCopy(installed());
    ASSERT_GT(inside, 0u);
    corvaneRun(update(), Fault{inside, "signal", SIGSTOP}, &first);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(status));
    const Tree paused = tree(installed());
    const Tree pausedPackages = packageFiles();

    writeFile(dir() / "p3/keep.txt", "other keep");
    const HostRun second = corvaneRun({"update", "--installed", installed().string(), "--staging",
                                       (dir() / "staging2").string(), (dir() / "p3").string()});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "corvane: update: " + installed().string() +
                              " is being updated by another process\n");
    EXPECT_EQ(tree(installed()), paused);
    EXPECT_EQ(readFile(dir() / "p3/keep.txt"), "other keep");
    EXPECT_EQ(corvaneRun(onTree("recover")).status, 2);
    EXPECT_EQ(tree(installed()), paused);
    EXPECT_EQ(packageFiles(), pausedPackages);

    kill(first, SIGCONT);
    const HostRun resumed = wait(first);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(tree(installed()), newTree());
}

TEST_F(CorvaneJournal, AKeptUpdateIsCommittedOrRolledBackLater) {
    writeScenario();
    HostRun kept = corvaneRun(update(false));
    ASSERT_EQ(kept.status, 0) << kept.err;
    HostRun status = corvaneRun(onTree("status"));
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.out, "corvane: " + installed().string() +
                              ": an unfinished update, at the step apply (the copy is complete, "
                              "not committed): 2 files replaced, 2 files created, 1 directory "
                              "created; staging " +
                              staging().string() + "\ncorvane: run 'corvane commit --installed " +
                              installed().string() + "' or 'corvane rollback --installed " +
                              installed().string() + "'\n");
    // A new update waits until this one ends.
    const HostRun refused = corvaneRun(update());
    // Status 3 marks an unfinished update with no process working on it, whereas a tree in use by
    // a live process gives 2.
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("run 'corvane recover --installed " + installed().string()),
              std::string::npos);

    HostRun committed = corvaneRun(onTree("commit"));
    EXPECT_EQ(committed.status, 0) << committed.err;
    EXPECT_EQ(tree(installed()), newTree());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(journalLeft(), Tree());
    EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
    // With nothing pending, commit and rollback fail with 2, unlike recover, which then succeeds.
    EXPECT_EQ(corvaneRun(onTree("commit")).status, 2);

    writeScenario();
    kept = corvaneRun(update(false));
    ASSERT_EQ(kept.status, 0) << kept.err;
    const HostRun rolledBack = corvaneRun(onTree("rollback"));
    EXPECT_EQ(rolledBack.status, 0) << rolledBack.err;
    EXPECT_EQ(tree(installed()), oldTree());
    EXPECT_EQ(packageFiles(), allPackageFiles());
    EXPECT_EQ(journalLeft(), Tree());
    EXPECT_EQ(corvaneRun(onTree("rollback")).status, 2);
    EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
}

TEST_F(CorvaneJournal, StatusAndRecoverSpeakJson) {
    writeScenario();
    ASSERT_EQ(corvaneRun(update(false)).status, 0);
    const HostRun status = corvaneRun({"status", "--installed", installed().string(), "--json"});
    EXPECT_EQ(status.status, 3);
    // A braced list in a range loop needs one element type; the last field is a built std::string,
    // so the literals are wrapped to match.
    for (const std::string& field :
         {std::string("\"unfinished\": true"), std::string("\"step\": \"apply\""),
          std::string("\"replaced\": 2"), std::string("\"created\": 2"),
          std::string("\"exit_status\": 3"), "\"staging\": \"" + staging().string() + "\""})
        EXPECT_NE(status.out.find(field), std::string::npos) << field << "\n" << status.out;
    // Recover undoes a copy that is complete but not committed, so completeness alone does not
    // make the new version stay. The packages' files are reported in the staging tree here, the
    // case in which the kill test skips its rerun.
    const HostRun recovered =
        corvaneRun({"recover", "--installed", installed().string(), "--json"});
    EXPECT_EQ(recovered.status, 0);
    for (const char* field :
         {"\"action\": \"rolled back\"", "\"tree\": \"old\"", "\"packages_returned\": \"staging\"",
          "\"exit_status\": 0", "\"reason\": null"})
        EXPECT_NE(recovered.out.find(field), std::string::npos) << field << "\n" << recovered.out;
    EXPECT_EQ(tree(installed()), oldTree());
}

/* The commands that end an update, killed after each of their file calls, then recovered:
   the tree is the old or the new version, every package file is somewhere, and nothing of
   the update is left. Invariants 5 and 6: a rollback that has begun is refused a commit (which
   touches nothing), and a commit that has begun only completes. */
TEST_F(CorvaneJournal, EndingCommandsKilledAtAnyCallAreFinishedByRecover) {
    for (const char* command : {"rollback", "commit", "recover"}) {
        SCOPED_TRACE(command);
        writeScenario();
        ASSERT_EQ(corvaneRun(update(false)).status, 0);
        ASSERT_EQ(corvaneRun(onTree(command), Fault{0, "count", 0}).status, 0);
        const unsigned long total = counted();
        ASSERT_GT(total, 5u);
        for (unsigned long at = 1; at <= total; ++at) {
            SCOPED_TRACE("killed after call " + std::to_string(at) + " of " +
                         std::to_string(total));
            writeScenario();
            ASSERT_EQ(corvaneRun(update(false)).status, 0);
            const HostRun killed = corvaneRun(onTree(command), Fault{at, "kill", 0});
            if (killed.signal != SIGKILL) {
                ASSERT_TRUE(at + 2 >= total && killed.status == 0) << killed.status << killed.err;
            }
            const HostRun status = corvaneRun(onTree("status"));
            if (status.out.find("at the step rollback") != std::string::npos) {
                const Tree before = tree(installed());
                const HostRun commit = corvaneRun(onTree("commit"));
                EXPECT_EQ(commit.status, 2);
                EXPECT_EQ(commit.err, "corvane: commit: a rollback of the update of " +
                                          installed().string() +
                                          " is unfinished, so it can only be rolled back: run "
                                          "'corvane recover --installed " +
                                          installed().string() + "'\n");
                EXPECT_EQ(tree(installed()), before);
            }
            const bool commitBegun = status.out.find("at the step commit") != std::string::npos;
            if (commitBegun) {
                EXPECT_EQ(corvaneRun(onTree("rollback")).status, 2);
            }
            const HostRun recovered = corvaneRun(onTree("recover"));
            ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
            const Tree now = tree(installed());
            if (commitBegun || (std::string(command) == "commit" && now == newTree())) {
                EXPECT_EQ(now, newTree());
                EXPECT_FALSE(fs::exists(staging()));
            } else {
                EXPECT_EQ(now, oldTree());
                EXPECT_EQ(packageFiles(), allPackageFiles());
            }
            EXPECT_EQ(journalLeft(), Tree());
            EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
            if (HasFailure())
                return;
        }
    }
}

/* Invariant 8: a second tree's update, stopped part-way through its copy, takes nothing from
   the first tree's recovery, and is not taken by it. */
TEST_F(CorvaneJournal, RecoverOfATreeWhileAnotherTreesUpdateIsStopped) {
    writeScenario();
    const HostRun counting = corvaneRun(update(), Fault{0, "count", 0});
    ASSERT_EQ(counting.status, 0);
    const unsigned long inside = insideTheCopy(installed());
    ASSERT_GT(inside, 0u);
    writeScenario();
    ASSERT_EQ(corvaneRun(update(), Fault{inside, "kill", 0}).signal, SIGKILL);
    ASSERT_NE(tree(installed()), oldTree());

    // Tree B, in a directory of its own, stopped in its copy.
    const fs::path b = dir() / "b";
    writeFile(b / "installed" / "x.txt", "old x");
    writeFile(b / "installed" / "y.txt", "old y");
    writeFile(b / "p" / "x.txt", "new x");
    writeFile(b / "p" / "y.txt", "new y");
    writeFile(b / "p" / "z" / "z.txt", "new z");
    const std::vector<std::string> updateB = {"update",
                                              "--installed",
                                              (b / "installed").string(),
                                              "--staging",
                                              (b / "staging").string(),
                                              (b / "p").string()};
    const std::string scopeB =
        (b / "installed").string() + ":" + (b / "staging").string() + ":" + (b / "p").string();
    ASSERT_EQ(corvaneRun(updateB, Fault{0, "count", 0}, nullptr, scopeB).status, 0);
    const unsigned long insideB = insideTheCopy(b / "installed");
    ASSERT_GT(insideB, 0u);
    fs::remove_all(b);
    writeFile(b / "installed" / "x.txt", "old x");
    writeFile(b / "installed" / "y.txt", "old y");
    writeFile(b / "p" / "x.txt", "new x");
    writeFile(b / "p" / "y.txt", "new y");
    writeFile(b / "p" / "z" / "z.txt", "new z");
    pid_t stopped = 0;
    corvaneRun(updateB, Fault{insideB, "signal", SIGSTOP}, &stopped, scopeB);
    int waited = 0;
    ASSERT_EQ(waitpid(stopped, &waited, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(waited));
    const Tree pausedB = tree(b / "installed");

    const HostRun recovered = corvaneRun(onTree("recover"));
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("the installed tree is the old version"), std::string::npos)
        << recovered.out;
    EXPECT_EQ(tree(installed()), oldTree());
    EXPECT_EQ(packageFiles(), allPackageFiles());
    EXPECT_EQ(corvaneRun(onTree("status")).status, 0);
    EXPECT_EQ(tree(b / "installed"), pausedB);
    EXPECT_EQ(corvaneRun({"recover", "--installed", (b / "installed").string()}).status, 2);

    kill(stopped, SIGCONT);
    const HostRun resumed = wait(stopped);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(tree(b / "installed"),
              (Tree{{"x.txt", "new x"}, {"y.txt", "new y"}, {"z/", ""}, {"z/z.txt", "new z"}}));
    EXPECT_EQ(journalLeft(), Tree());
}

/* Makes a directory at path whose inode number is inode, the one a deleted directory had:
   ext4 gives a freed inode to the next directory made near it, mostly at once. True when it
   got it; otherwise nothing is left. */
bool makeDirectoryWithInode(const fs::path& path, ino_t inode) {
    std::vector<fs::path> spares;
    bool got = false;
    for (int attempt = 0; attempt < 64 && !got; ++attempt) {
        const fs::path candidate = path.string() + ".spare" + std::to_string(attempt);
        if (mkdir(candidate.c_str(), 0755) != 0)
            break;
        struct stat st;
        got = stat(candidate.c_str(), &st) == 0 && st.st_ino == inode;
        if (got)
            fs::rename(candidate, path);
        else
            spares.push_back(candidate);
    }
    for (const fs::path& spare : spares)
        rmdir(spare.c_str());
    return got;
}

/* Invariant 7: an update kept unfinished, then its tree deleted and a fresh tree installed with
   the old root's inode number, at the same path or at another: the journal is shown for what
   it is, never applied to the fresh tree, and 'forget' removes it, saying what it removes. */
TEST_F(CorvaneJournal, AJournalIsNeverAppliedToATreeMadeAgainWithItsInode) {
    for (const bool samePath : {true, false}) {
        SCOPED_TRACE(samePath ? "at the same path" : "at another path");
        // The inode is freed and taken again by the fresh root; where the file system gave
        // it to another directory, the update is made anew, a few times at most.
        const fs::path fresh = samePath ? installed() : dir() / "fresh";
        bool reused = false;
        for (int cycle = 0; cycle < 20 && !reused; ++cycle) {
            writeScenario();
            ASSERT_EQ(corvaneRun(update(false)).status, 0);
            struct stat old;
            ASSERT_EQ(stat(installed().c_str(), &old), 0);
            fs::remove_all(installed());
            fs::remove_all(staging());
            fs::remove(staging().string() + ".ref");
            fs::remove_all(fresh);
            reused = makeDirectoryWithInode(fresh, old.st_ino);
            if (!reused)
                for (const fs::path& left : fs::directory_iterator(journal()))
                    if (left.filename() != "manifests")
                        fs::remove(left);
        }
        ASSERT_TRUE(reused) << "the fresh tree must take the old root's inode number";
        writeFile(fresh / "app" / "new.txt", "fresh app");
        writeFile(fresh / "lib" / "x.so", "fresh lib");
        const Tree freshTree = tree(fresh);
        const std::vector<std::string> on = {"--installed", fresh.string()};

        const HostRun status = corvaneRun({"status", on[0], on[1]});
        EXPECT_EQ(status.status, 0) << status.out;
        if (samePath) {
            EXPECT_NE(
                status.out.find("the journal of an update of an earlier tree at " + fresh.string()),
                std::string::npos)
                << status.out;
        }
        const HostRun recovered = corvaneRun({"recover", on[0], on[1]});
        EXPECT_EQ(recovered.status, 0);
        EXPECT_NE(recovered.out.find("nothing to do"), std::string::npos) << recovered.out;
        EXPECT_EQ(tree(fresh), freshTree);
        EXPECT_EQ(corvaneRun({"verify", on[0], on[1]}).status, 2);

        // Its first update goes as any other.
        fs::remove_all(package(9));
        writeFile(package(9) / "lib" / "x.so", "new lib");
        const HostRun updated = corvaneRun(
            {"update", on[0], on[1], "--staging", staging().string(), package(9).string()});
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_EQ(readFile(fresh / "lib" / "x.so"), "new lib");
        EXPECT_EQ(readFile(fresh / "app" / "new.txt"), "fresh app");

        const std::vector<std::string> forgetArgs = {"forget", "--installed", installed().string()};
        const HostRun forgot = corvaneRun(forgetArgs);
        EXPECT_EQ(forgot.status, 0) << forgot.err;
        EXPECT_NE(forgot.out.find("corvane: removed " + journal().string() + "/apply-"),
                  std::string::npos)
            << forgot.out;
        EXPECT_NE(forgot.out.find("corvane: removed " + journal().string() + "/update-"),
                  std::string::npos)
            << forgot.out;
        EXPECT_EQ(journalLeft(), Tree());
        if (!samePath)
            fs::remove_all(fresh);
        if (HasFailure())
            return;
    }
}

/* While an update replaces files, and while a rollback puts them back, a program that reads
   them never finds a path missing nor a file cut: the backup is a second name of the old file,
   the new one is renamed over it, and the rollback renames the backup over the new one. */
TEST_F(CorvaneJournal, ReadersNeverSeeAReplacedFileMissingOrCut) {
    constexpr int kFiles = 1200;
    const auto contents = [](const char* version, int i) {
        return std::string(version) + " version of file " + std::to_string(i) + "\n" +
               std::string(static_cast<std::size_t>(i % 7) * 600, version[0]);
    };
    struct Case {
        const char* name;
        bool rollbackOn;
        const char* command; // after an update --no-commit, or null: the update itself
    };
    for (const Case& c :
         {Case{"update, ROLLBACK on", true, nullptr}, Case{"update, ROLLBACK off", false, nullptr},
          Case{"rollback", true, "rollback"}}) {
        SCOPED_TRACE(c.name);
        writeFile(dir() / "prefix/lib/Corvane.ini",
                  std::string("[CONFIG]\nROLLBACK=") + (c.rollbackOn ? "TRUE" : "FALSE") +
                      "\nFILEREFNAME=FileRef.txt\nEXT=.bak\nJOURNAL=" + journal().string() +
                      "\n[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n");
        std::error_code error;
        for (const fs::path& root :
             {installed(), staging(), package(1), fs::path(staging().string() + ".ref")})
            fs::remove_all(root, error);
        std::vector<std::string> paths;
        for (int i = 0; i < kFiles; ++i) {
            const std::string relative = "d" + std::to_string(i % 12) + "/f" + std::to_string(i);
            writeFile(installed() / relative, contents("old", i));
            writeFile(package(1) / relative, contents("new", i));
            paths.push_back((installed() / relative).string());
        }
        std::vector<std::string> args = {"update",    "--installed",      installed().string(),
                                         "--staging", staging().string(), package(1).string()};
        if (c.command != nullptr) {
            args.push_back("--no-commit");
            ASSERT_EQ(corvaneRun(args).status, 0);
            args = onTree(c.command);
        }

        std::atomic<bool> stop{false};
        std::atomic<long> reads{0}, missing{0}, cut{0}, oldSeen{0}, newSeen{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&, r] {
                for (std::size_t at = static_cast<std::size_t>(r); !stop; at = (at + 7) % kFiles) {
                    std::ifstream in(paths[at], std::ios::binary);
                    if (!in) {
                        ++missing;
                        continue;
                    }
                    std::ostringstream bytes;
                    bytes << in.rdbuf();
                    ++reads;
                    const int i = static_cast<int>(at);
                    if (bytes.str() == contents("old", i))
                        ++oldSeen;
                    else if (bytes.str() == contents("new", i))
                        ++newSeen;
                    else
                        ++cut;
                }
            });
        const HostRun run = corvaneRun(args);
        stop = true;
        for (std::thread& reader : readers)
            reader.join();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(missing.load(), 0);
        EXPECT_EQ(cut.load(), 0);
        // The readers read while files changed: both versions were seen.
        EXPECT_GT(oldSeen.load(), 0);
        EXPECT_GT(newSeen.load(), 0);
        std::cout << "[ readers  ] " << c.name << ": " << reads.load() << " reads, "
                  << oldSeen.load() << " old, " << newSeen.load() << " new\n";
        if (HasFailure())
            return;
    }
}

} // namespace

/* A user who is not root and cannot write the configured journal directory (a system
   install's is root's) keeps the journals of their own trees in one of their own: all the
   commands of that user find the update there. */
TEST_F(CorvaneJournal, AUserWhoCannotWriteTheJournalDirectoryKeepsTheirOwn) {
    writeScenario();
    fs::create_directories(journal());
    fs::create_directories(staging());
    const uid_t nobody = 65534;
    giveTo(nobody);
    runAs(nobody);
    setVariable("XDG_STATE_HOME", "");
    const fs::path own = dir() / "home/.local/state/corvane";
    std::vector<std::string> args = update(false);
    args.insert(args.begin() + 1, "-v");
    const HostRun kept = corvaneRun(args);
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.err.find("corvane: the journal directory " + journal().string() +
                            " cannot be written by this user (Permission denied): the journals "
                            "of this user's updates are kept in " +
                            own.string() + "\n"),
              std::string::npos)
        << kept.err;
    EXPECT_EQ(tree(journal()), Tree());
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    bool updateJournal = false;
    for (const auto& entry : fs::directory_iterator(own))
        updateJournal |= entry.path().filename().string().rfind("update-", 0) == 0;
    EXPECT_TRUE(updateJournal) << ::testing::PrintToString(tree(own));

    const HostRun status = corvaneRun({"status", "--json", "--installed", installed().string()});
    EXPECT_EQ(status.status, 3) << status.err;
    EXPECT_NE(status.out.find("\"state\": \"applied\""), std::string::npos) << status.out;
    // Root's commands look in the configured directory, where this update is not.
    runAs(0);
    EXPECT_EQ(corvaneRun({"status", "--installed", installed().string()}).status, 0);
    runAs(nobody);
    const HostRun commit = corvaneRun(onTree("commit"));
    EXPECT_EQ(commit.status, 0) << commit.err;
    EXPECT_EQ(tree(installed()), newTree());

    // $XDG_STATE_HOME, when it is set, holds the user's state.
    fs::create_directories(dir() / "state");
    ASSERT_EQ(lchown((dir() / "state").c_str(), nobody, nobody), 0);
    setVariable("XDG_STATE_HOME", (dir() / "state").string());
    writeScenario();
    fs::create_directories(staging());
    giveTo(nobody);
    const HostRun again = corvaneRun(update(false));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::is_directory(dir() / "state/corvane"));
    EXPECT_EQ(corvaneRun(onTree("rollback")).status, 0);
}

/* A journal directory that cannot be used refuses the update before anything is made, with
   one line that names it and says why. */
TEST_F(CorvaneJournal, AJournalDirectoryThatCannotBeUsedRefusesTheUpdateFirst) {
    writeFile(dir() / "a-file", "not a directory");
    struct Case {
        fs::path configured;
        uid_t uid;
        std::string home; // HOME of the run, when not the test's own
        std::string line;
    };
    const std::string file = (dir() / "a-file").string();
    const Case cases[] = {
        {dir() / "a-file/journal", 0, "",
         "corvane: update: the journal directory " + file + "/journal cannot be used: " + file +
             " is not a directory"},
        {dir() / "a-file", 0, "",
         "corvane: update: the journal directory " + file + " cannot be used: " + file +
             " is not a directory"},
        // Neither the configured directory nor the user's own can be written.
        {dir() / "root-only/journal", 65534, file,
         "corvane: update: the journal directory " + file +
             "/.local/state/corvane cannot be used: " + file + " is not a directory"},
    };
    fs::create_directories(dir() / "root-only");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured.string());
        writeScenario();
        fs::remove_all(staging());
        writeFile(dir() / "prefix/lib/Corvane.ini",
                  "[CONFIG]\nROLLBACK=TRUE\nFILEREFNAME=FileRef.txt\nEXT=.bak\nJOURNAL=" +
                      c.configured.string() + "\n[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n");
        if (c.uid != 0)
            giveTo(c.uid);
        runAs(c.uid);
        setVariable("XDG_STATE_HOME", "");
        if (!c.home.empty())
            setVariable("HOME", c.home);
        const Tree before = tree(installed());
        const HostRun run = corvaneRun(update());
        EXPECT_EQ(run.status, 2) << run.err;
        // (log4cxx may say first that the log of a HOME that is a file cannot be opened.)
        EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1), c.line + "\n")
            << run.err;
        EXPECT_EQ(run.err.find("corvane:"), run.err.rfind("corvane:")) << run.err;
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_EQ(tree(installed()), before);
        keepVariable("HOME");
    }
}

/* --keep-packages killed at any call: recover ends the update, the packages are as they
   were and no copy of them is left. Every third call, for time. */
TEST_F(CorvaneJournal, KeepPackagesKilledAtAnyCallLeavesThePackagesAsTheyWere) {
    std::vector<std::string> args = update();
    args.insert(args.begin() + 1, "--keep-packages");
    writeScenario();
    const Tree packagesBefore = tree(package(1));
    const Tree secondBefore = tree(package(2));
    const HostRun counting = corvaneRun(args, Fault{0, "count", 0});
    ASSERT_EQ(counting.status, 0) << counting.err;
    const unsigned long total = counted();
    ASSERT_GT(total, 20u);
    for (unsigned long at = 1; at <= total; at += 3) {
        SCOPED_TRACE("killed after call " + std::to_string(at) + " of " + std::to_string(total));
        writeScenario();
        const HostRun killed = corvaneRun(args, Fault{at, "kill", 0});
        if (killed.signal != SIGKILL) {
            ASSERT_TRUE(at + 2 >= total && killed.status == 0) << killed.status << killed.err;
        }
        const HostRun recovered = corvaneRun(onTree("recover"));
        ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
        const Tree now = tree(installed());
        EXPECT_TRUE(now == newTree() || now == oldTree()) << ::testing::PrintToString(now);
        EXPECT_EQ(tree(package(1)), packagesBefore);
        EXPECT_EQ(tree(package(2)), secondBefore);
        for (const auto& entry : fs::directory_iterator(dir()))
            EXPECT_EQ(entry.path().filename().string().find(".keep-"), std::string::npos)
                << entry.path();
        // The same command then runs.
        const HostRun again = corvaneRun(args);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(tree(installed()), newTree());
    }
}
