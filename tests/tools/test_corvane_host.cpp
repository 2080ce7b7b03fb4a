/* The corvane host as a user runs it: the installed bin/corvane of an install of this build
   (with the sample configuration beside the library), in a child process, with HOME set to
   the test's own directory so that the sample log configuration writes there. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string corvane = std::string(CORVANE_TEST_PREFIX) + "/bin/corvane";

struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

/* Every entry below root, links not followed: relative path (directories end with "/") to
   the bytes of the file. */
typedef std::map<std::string, std::string> Tree;
Tree tree(const fs::path& root) {
    Tree result;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_directory())
            result[relative + "/"] = "";
        else
            result[relative] = readFile(it->path());
    }
    return result;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

/* The library's form of a POSIX path. */
std::string win(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text)
        if (c == '/')
            c = '\\';
    return text;
}

class CorvaneHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_dir = pattern;
        fs::create_directories(home());
        ASSERT_TRUE(fs::exists(corvane)) << corvane << " is missing: run the test tools.install";
    }

    void TearDown() override {
        for (const fs::path& path : m_immutable)
            runChattr("-i", path);
        std::error_code error;
        if (std::getenv("CORVANE_KEEP_TEST_DIR") == nullptr)
            fs::remove_all(m_dir, error);
    }

    fs::path dir() const { return m_dir; }

    /* What an update of one package that fails its preparation says. */
    std::vector<std::string> preparationFailed(const fs::path& package) const {
        return {"corvane: package 1 of 1: " + package.string() + ": preparation failed after",
                "corvane: update failed while preparing " + package.string() +
                    " (checked against " + package.string() +
                    "/FILEREF.TXT); the installed tree is untouched",
                "corvane: the library's log: " + logFile().string()};
    }

    /* The test directory as it was, but for the runs' output files and the log. */
    void expectUnchangedSince(Tree before) const {
        Tree after = tree(dir());
        after.erase(".stdout");
        after.erase(".stderr");
        after.erase("home/corvane.log");
        before.erase("home/corvane.log");
        EXPECT_EQ(after, before);
    }
    fs::path home() const { return m_dir / "home"; }
    fs::path logFile() const { return home() / "corvane.log"; }

    /* Runs bin/corvane with the arguments in dir(), HOME=home(). */
    HostRun corvaneRun(const std::vector<std::string>& args) {
        const fs::path outFile = m_dir / ".stdout";
        const fs::path errFile = m_dir / ".stderr";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(m_dir.c_str()) != 0 || setenv("HOME", home().c_str(), 1) != 0)
                _exit(127);
            unsetenv("LD_LIBRARY_PATH");
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(corvane.c_str()));
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(corvane.c_str(), argv.data());
            _exit(127);
        }
        HostRun run;
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run " << corvane << ": " << std::strerror(errno);
            return run;
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = readFile(outFile);
        run.err = readFile(errFile);
        return run;
    }

    /* Makes a file immutable (the fault of a copy step) until the test ends. */
    void makeImmutable(const fs::path& path) {
        ASSERT_EQ(runChattr("+i", path), 0) << "chattr +i " << path << " failed";
        m_immutable.push_back(path);
        std::ofstream probe(path, std::ios::app);
        ASSERT_FALSE(probe.is_open()) << path << " is still writable";
    }

  private:
    static int runChattr(const char* flag, const fs::path& path) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("chattr", "chattr", flag, path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    fs::path m_dir;
    std::vector<fs::path> m_immutable;
};

/* The lines of a progress report with the times cut off ("... in 1.2 ms" -> "... in"). */
std::vector<std::string> withoutTimes(const std::string& text) {
    static const std::regex time(" (in|after) [0-9]+\\.[0-9]+ (ms|s)$");
    std::vector<std::string> result;
    for (const std::string& line : lines(text))
        result.push_back(std::regex_replace(line, time, " $1"));
    return result;
}

// --- call, --version, --help ---------------------------------------------------------------

TEST_F(CorvaneHostTest, CallPrintsWhatTheExportHandsBack) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"call", "getVersionDll"}, "1.0.4.0\n"},
        {{"--version"}, "corvane 1.0.4.0\n"},
        {{"call", "getRefName"}, "FILEREF.TXT\n"},
        {{"call", "getRollbackAvailable"}, "1\n"},
        {{"call", "getRetryAvailable"}, "0\n"},
        {{"call", "getNameLog"}, logFile().string() + "\n"},
        {{"call", "initCorvane"}, ""},
        {{"call", "writeLog", "a line from the shell"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const HostRun run = corvaneRun(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    // The sample configuration names corvane as a host: its calls are in the readable log.
    const std::string log = readFile(logFile());
    EXPECT_NE(log.find(" INFO  Entering getVersionDll\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO      [in] LogToWrite  = \"a line from the shell\"\n"),
              std::string::npos)
        << log;
}

TEST_F(CorvaneHostTest, CallHandsPosixPathsToTheLibraryInItsForm) {
    writeFile(dir() / "a.txt", "bytes of a\n");
    writeFile(dir() / "tree" / "a.txt", "a");
    writeFile(dir() / "tree" / "sub" / "b.txt", "b");

    // Relative paths, taken from the current directory.
    HostRun run = corvaneRun({"call", "copyFile", "a.txt", "./copy.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir() / "copy.txt"), "bytes of a\n");

    run = corvaneRun({"call", "createRefFile", "tree.ref", "tree/"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir() / "tree.ref"), "\\a.txt\r\n\\sub\\b.txt\r\n");

    // An entry in POSIX form becomes a reference-file entry.
    run = corvaneRun({"call", "addFileRefList", (dir() / "tree.ref").string(), "/new/c.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir() / "tree.ref"), "\\a.txt\r\n\\sub\\b.txt\r\n\\new\\c.txt\r\n");

    // The exit status is the export's result.
    run = corvaneRun({"call", "checkFile", "no-such-file"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    run = corvaneRun({"call", "checkDataMaj", "tree.ref", "tree"});
    EXPECT_EQ(run.status, 1); // \new\c.txt is not in the tree

    // Entries of an [in] record come sorted by name.
    const std::string log = readFile(logFile());
    for (const std::string& record :
         {" INFO      [in] i_pcPathFileDestination  = \"" + win(dir() / "copy.txt") +
              "\" /// i_pcPathFileSource  = \"" + win(dir() / "a.txt") + "\"",
          " INFO      [in] FileRefName  = \"" + win(dir() / "tree.ref") +
              "\" /// FileRefPath  = \"" + win(dir() / "tree") + "\""})
        EXPECT_NE(log.find(record + "\n"), std::string::npos) << record << "\n" << log;
}

TEST_F(CorvaneHostTest, WrongArgumentsGiveOneLineAndStatus2) {
    fs::create_directories(dir() / "installed");
    fs::create_directories(dir() / "package");
    const std::string installed = (dir() / "installed").string();
    const std::string package = (dir() / "package").string();
    const std::string staging = (dir() / "staging").string();
    writeFile(dir() / "full" / "x", "x");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, "corvane: missing a command (see 'corvane --help')"},
        {{"frobnicate"}, "corvane: unknown command 'frobnicate' (see 'corvane --help')"},
        {{"--frob"}, "corvane: unknown option '--frob' (see 'corvane --help')"},
        {{"call"}, "corvane: call: missing the name of an export (see 'corvane call --help')"},
        {{"call", "getversiondll"},
         "corvane: call: unknown export 'getversiondll' (see 'corvane call --help')"},
        {{"call", "getVersionDll", "x"}, "corvane: call: getVersionDll takes 0 arguments, 1 given"},
        {{"call", "copyFile", "a"},
         "corvane: call: copyFile takes 2 arguments, 1 given: SOURCE DESTINATION"},
        {{"call", "deleteFile", "a", "b"},
         "corvane: call: deleteFile takes 1 argument, 2 given: FILE"},
        {{"update", "--staging", staging, package}, "corvane: update: --installed DIR is required"},
        {{"update", "--installed", installed, package},
         "corvane: update: --staging DIR is required"},
        {{"update", "--installed", installed, "--staging", staging},
         "corvane: update: at least one PACKAGE directory is required"},
        {{"update", "--installed", "missing", "--staging", staging, package},
         "corvane: update: --installed missing: not an existing directory"},
        {{"update", "--installed", installed, "--staging", staging, "nopackage"},
         "corvane: update: package nopackage: not an existing directory"},
        {{"update", "--installed", installed, "--staging", (dir() / "full").string(), package},
         "corvane: update: --staging " + (dir() / "full").string() + ": not empty"},
        {{"update", "--installed", installed, "--staging", installed + "/st", package},
         "corvane: update: " + installed + "/st lies inside " + installed},
        {{"update", "--installed", installed, "--staging", staging, package, package},
         "corvane: update: " + package + " is given twice"},
        {{"update", "--installed"}, "corvane: update: --installed needs a directory"},
        {{"update", "--bogus"},
         "corvane: update: unknown option '--bogus' (see 'corvane update --help')"},
        {{"demo", "a", "b"}, "corvane: demo: one DIR at most (see 'corvane demo --help')"},
        {{"demo", (dir() / "full").string()},
         "corvane: demo: " + (dir() / "full").string() + ": not empty"},
        {{"help", "nothing"}, "corvane: help: unknown command 'nothing'"},
    };
    const Tree before = tree(dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const HostRun run = corvaneRun(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err + "\n");
    }
    expectUnchangedSince(before);
}

TEST_F(CorvaneHostTest, HelpForTheCommandAndEachSubcommand) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Usage: corvane COMMAND [ARG...]\n"},
        {{"help"}, "Usage: corvane COMMAND [ARG...]\n"},
        {{"call", "--help"}, "Usage: corvane call EXPORT [ARG...]\n"},
        {{"update", "--help"}, "Usage: corvane update --installed DIR --staging DIR"},
        {{"help", "update"}, "Usage: corvane update --installed DIR --staging DIR"},
        {{"demo", "--help"}, "Usage: corvane demo [DIR]\n"},
    };
    for (const auto& [args, start] : cases) {
        SCOPED_TRACE(args.front());
        const HostRun run = corvaneRun(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.compare(0, start.size(), start), 0) << run.out;
        EXPECT_EQ(run.err, "");
    }
    const HostRun call = corvaneRun({"call", "--help"});
    for (const char* name : {"initCorvane",       "closeCorvane",   "getNameLog",
                             "writeLog",          "getVersionDll",  "getRollbackAvailable",
                             "getRetryAvailable", "moveFile",       "copyFile",
                             "renameFile",        "deleteFile",     "checkFile",
                             "replaceFile",       "moveDir",        "getRefName",
                             "checkRefFile",      "addFileRefList", "removeFileRefList",
                             "mergeRefFile",      "createRefFile",  "prepareMaj",
                             "checkDataMaj",      "applyCopyMaj",   "rollBackCopyMaj",
                             "majApplied",        "deleteMAJ"})
        EXPECT_NE(call.out.find(std::string("\n  ") + name), std::string::npos) << name;
}

// --- update ---------------------------------------------------------------------------------

TEST_F(CorvaneHostTest, UpdateReplacesAndAddsThenCommits) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "keep.txt", "keep");
    writeFile(installed / "sub" / "c.txt", "old c");
    // Package 1 has no reference file: the update makes one from a listing.
    const fs::path p1 = dir() / "p1";
    writeFile(p1 / "a.txt", "new a");
    writeFile(p1 / "new" / "dir" / "n.txt", "n");
    fs::create_directories(p1 / "empty");
    // Package 2 brings its own; it shares a.txt with package 1 and wins.
    const fs::path p2 = dir() / "p2";
    writeFile(p2 / "a.txt", "newer a");
    writeFile(p2 / "sub" / "c.txt", "new c");
    writeFile(p2 / "FILEREF.TXT", "\\a.txt\r\n\\sub\\c.txt\r\n");

    const HostRun run = corvaneRun({"update", "--installed", "installed", "--staging", "staging",
                                    "p1", (dir() / "p2").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(withoutTimes(run.err),
              (std::vector<std::string>{
                  "corvane: package 1 of 2: " + p1.string() + ": 3 entries prepared in",
                  "corvane: package 2 of 2: " + p2.string() + ": 2 entries prepared in",
                  "corvane: apply: 4 entries copied into " + installed.string() + " in",
                  "corvane: commit: 2 backups and the staging directory deleted in"}))
        << run.err;

    EXPECT_EQ(tree(installed), (Tree{{"a.txt", "newer a"},
                                     {"empty/", ""},
                                     {"keep.txt", "keep"},
                                     {"new/", ""},
                                     {"new/dir/", ""},
                                     {"new/dir/n.txt", "n"},
                                     {"sub/", ""},
                                     {"sub/c.txt", "new c"}}));
    EXPECT_FALSE(fs::exists(dir() / "staging"));
    EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
    // The packages' files were moved; their reference files and directories stay.
    EXPECT_EQ(tree(p1), (Tree{{"FILEREF.TXT", "\\a.txt\r\n\\empty\\\r\n\\new\\dir\\n.txt\r\n"},
                              {"empty/", ""},
                              {"new/", ""},
                              {"new/dir/", ""}}));
    EXPECT_EQ(tree(p2), (Tree{{"FILEREF.TXT", "\\a.txt\r\n\\sub\\c.txt\r\n"}, {"sub/", ""}}));
    const std::string log = readFile(logFile());
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO  \tmajApplied : delete backup file done  : " +
                       win(installed / "a.txt.BAK") + "\n"),
              std::string::npos)
        << log;
}

/* Run as root, an update refuses trees that another user could change under it: a package
   that user owns, or a tree below a directory that every user can write without the sticky
   bit. --trust-writers runs it anyway; a sticky directory above a tree is no refusal. */
TEST_F(CorvaneHostTest, UpdateAsRootRefusesTreesThatOthersCanWrite) {
    ASSERT_EQ(geteuid(), 0u) << "the check applies to root, who runs the update";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path open = dir() / "open";
    const fs::path installed = open / "installed";
    writeFile(installed / "a.txt", "old a");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    ASSERT_EQ(chown(package.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::vector<std::string> args = {"update",    "--installed", installed.string(),
                                           "--staging", "staging",     "package"};
    const Tree before = tree(dir());

    HostRun run = corvaneRun(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: update: " + package.string() + " (owner " +
                           std::string(nobody->pw_name) +
                           ") can be written by a user other than root; refusing to update as "
                           "root (--trust-writers to go on)\n");

    ASSERT_EQ(chown(package.c_str(), 0, 0), 0);
    run = corvaneRun(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: update: " + open.string() +
                           " (owner root) can be written by a user other than root, and it "
                           "holds " +
                           installed.string() +
                           "; refusing to update as root (--trust-writers to go on)\n");
    expectUnchangedSince(before);

    // The sticky bit keeps every user to their own entries: the update runs.
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    run = corvaneRun(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(installed / "a.txt"), "new a");

    // Trusted, a package of another user is updated from.
    writeFile(package / "a.txt", "newer a");
    fs::remove(package / "FILEREF.TXT");
    ASSERT_EQ(chown(package.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::vector<std::string> trusted = args;
    trusted.insert(trusted.begin() + 1, "--trust-writers");
    run = corvaneRun(trusted);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(installed / "a.txt"), "newer a");
}

/* A package whose reference file is a FIFO fails at once, as a package whose reference file
   does not open: neither the library nor the host waits for a writer. */
TEST_F(CorvaneHostTest, UpdateOfAPackageWhoseReferenceFileIsAFifoFailsAtOnce) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    ASSERT_EQ(mkfifo((package / "FILEREF.TXT").c_str(), 0644), 0);
    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(withoutTimes(run.err), preparationFailed(package)) << run.err;
    EXPECT_EQ(readFile(installed / "a.txt"), "old a");
    EXPECT_EQ(readFile(package / "a.txt"), "new a");
}

TEST_F(CorvaneHostTest, UpdateStopsBeforeTheInstalledTreeWhenAPackageLacksAFile) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    writeFile(package / "FILEREF.TXT", "\\a.txt\r\n\\missing.txt\r\n");
    const Tree installedBefore = tree(installed);
    const Tree packageBefore = tree(package);

    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(withoutTimes(run.err), preparationFailed(package)) << run.err;
    EXPECT_EQ(tree(installed), installedBefore);
    EXPECT_EQ(tree(package), packageBefore);
    EXPECT_FALSE(fs::exists(dir() / "staging"));
    EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
    EXPECT_NE(readFile(logFile()).find(" ERROR \tcheckDataMaj : file not present  : " +
                                       win(package / "missing.txt") + "\n"),
              std::string::npos);
}

TEST_F(CorvaneHostTest, UpdateRollsBackWhenTheCopyFails) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "m.txt", "old m");
    writeFile(installed / "z.txt", "old z");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    writeFile(package / "new" / "dir" / "b.txt", "b");
    writeFile(package / "z.txt", "new z");
    fs::create_directories(package / "empty");
    // In ascending order \a.txt is replaced and \new\dir\b.txt created before \z.txt, which
    // cannot be moved aside to its backup.
    makeImmutable(installed / "z.txt");
    const Tree before = tree(installed);

    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(withoutTimes(run.err),
              (std::vector<std::string>{
                  "corvane: package 1 of 1: " + package.string() + ": 4 entries prepared in",
                  "corvane: apply: copy of 4 entries into " + installed.string() + " failed after",
                  "corvane: rollback: the copy of 4 entries undone in",
                  "corvane: update failed and rolled back; the installed tree is as it was; the "
                  "packages' files are in " +
                      (dir() / "staging").string(),
                  "corvane: the library's log: " + logFile().string()}))
        << run.err;
    EXPECT_EQ(tree(installed), before);
    // The copy had begun: the rollback put a.txt back and removed what the copy made.
    const std::string log = readFile(logFile());
    for (const std::string& record :
         {" ERROR \tapplyCopyMaj : error creation old bakcup file, or old file rename error  : " +
              win(installed / "z.txt.BAK"),
          " INFO  \trollBackCopyMaj : rename origine file done  : " + win(installed / "a.txt.BAK"),
          " INFO  \trollBackCopyMaj : delete new file done  : " +
              win(installed / "new" / "dir" / "b.txt"),
          " INFO  \trollBackCopyMaj : rollback directory done  : " + win(installed / "new")})
        EXPECT_NE(log.find(record + "\n"), std::string::npos) << record << "\n" << log;
    // Nothing of the update is lost: the staged files wait in the staging directory.
    EXPECT_EQ(tree(dir() / "staging"), (Tree{{"a.txt", "new a"},
                                             {"empty/", ""},
                                             {"new/", ""},
                                             {"new/dir/", ""},
                                             {"new/dir/b.txt", "b"},
                                             {"z.txt", "new z"}}));
}

TEST_F(CorvaneHostTest, UpdateWithoutCommitKeepsBackupsAndSaysWhere) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "b.txt", "old b");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    writeFile(package / "c.txt", "c");

    const HostRun run = corvaneRun(
        {"update", "--no-commit", "--installed=installed", "--staging=staging", "package"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, (installed / "a.txt.BAK").string() + "\n");
    EXPECT_EQ(lines(run.err).back(),
              "corvane: not committed: 1 backup of replaced files kept beside them (listed on "
              "standard output); the staging directory " +
                  (dir() / "staging").string() + " and " + (dir() / "staging.ref").string() +
                  " are kept");
    EXPECT_EQ(
        tree(installed),
        (Tree{{"a.txt", "new a"}, {"a.txt.BAK", "old a"}, {"b.txt", "old b"}, {"c.txt", "c"}}));
    EXPECT_EQ(tree(dir() / "staging"), (Tree{{"a.txt", "new a"}, {"c.txt", "c"}}));
    EXPECT_EQ(readFile(dir() / "staging.ref"), "\\a.txt\r\n\\c.txt\r\n");
}

// --- demo -----------------------------------------------------------------------------------

TEST_F(CorvaneHostTest, DemoCommitsOneUpdateAndRollsBackTheOther) {
    const HostRun run = corvaneRun({"demo", "demo"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nThe library's log: " + logFile().string() + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  nothing: it is byte for byte as before update 2"), std::string::npos)
        << run.out;
    EXPECT_EQ(tree(dir() / "demo" / "installed"),
              (Tree{{"bin/", ""},
                    {"bin/tool.sh", "#!/bin/sh\necho 'tool 1.1'\n"},
                    {"etc/", ""},
                    {"etc/tool.conf", "colour = blue\n"},
                    {"lib/", ""},
                    {"lib/plugins", "builtin plugins only\n"},
                    {"share/", ""},
                    {"share/doc/", ""},
                    {"share/doc/NEWS.txt", "1.1: French messages, a log dir.\n"},
                    {"share/doc/README.txt", "Tool 1.0, the demo tool.\n"},
                    {"share/locale/", ""},
                    {"share/locale/fr/", ""},
                    {"share/locale/fr/tool.msg", "bonjour\n"},
                    {"var/", ""},
                    {"var/log/", ""}}));
}

} // namespace
