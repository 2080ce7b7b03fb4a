/* The corvane host as a user runs it: the installed bin/corvane of an install of this build
   (with the sample configuration beside the library), in a child process, with HOME set to
   the test's own directory so that the sample log configuration writes there. */
#include "CorvanePath.h"

#include <gtest/gtest.h>

#include "host_test_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// CORVANE_TEST_PREFIX comes from the build as a string. SetUp checks that this program exists, and
// corvaneRun executes it whenever RunOptions::program is empty.
const std::string corvane = std::string(CORVANE_TEST_PREFIX) + "/bin/corvane";

// What one child process left behind. A run that could not be started or waited for keeps the
// initial -1 as its status, which no finished process can give, so a comparison with an expected
// exit status fails too.
struct HostRun {
    // The exit status from 0 to 255, or 128 plus the signal number for a child that a signal
    // ended: signal 11 gives 139. A value of 127 means that the child failed before or at exec,
    // since both run helpers leave with it there.
    int status = -1;
    // The child's process id. Exec keeps the id that fork gave, so for a corvaneRun it is also the
    // id the program itself has, and log lines can be matched to a run by it. For corvaneRunShell
    // it is the shell's id.
    pid_t pid = -1;
    std::string out;
    // Stays empty for corvaneRunShell, which sends both streams to out.
    std::string err;
};

/* How a run differs from the default one: variables set (a value) or unset (none), a user
   to run as (the fixture's directory is then opened to that user), and another copy of the
   program to run. */
struct RunOptions {
    // Applied after the helper's own settings, so an entry here wins over them: HOME or
    // CORVANE_CONFIG_DIR can be replaced with a value, or removed with std::nullopt.
    std::map<std::string, std::optional<std::string>> env;
    // Zero means that the user is not changed. The gid below is looked at only when this is not
    // zero, so a test that sets one sets both.
    uid_t uid = 0;
    gid_t gid = 0;
    std::string program; // empty: the installed corvane
};

/* Every entry below root, links not followed: relative path (directories end with "/") to
   the bytes of the file. */
typedef std::map<std::string, std::string> Tree;
// Inside this namespace the unqualified name finds this function before the one of
// host_test_files.h. The root has to exist, because the iterator's constructor throws otherwise.
// Owners, modes and times are not part of the result, so a chown or chmod between two snapshots
// does not make them differ.
Tree tree(const fs::path& root) {
    Tree result;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Purely textual, without resolving links: below the root /tmp/x the entry
        // /tmp/x/sub/c.txt becomes "sub/c.txt".
        const std::string relative = it->path().lexically_relative(root).string();
        // is_directory() looks through a link, while the iterator does not descend into one. A
        // link to a directory is therefore listed as "lib/" with none of its contents, and a link
        // that leads nowhere is listed with empty bytes. Everything that is not a directory is
        // opened by readFile, so a tree that holds a FIFO must not be given to this function: the
        // open would wait for a writer.
        if (it->is_directory())
            result[relative + "/"] = "";
        else
            result[relative] = readFile(it->path());
    }
    return result;
}

// Splits at line feeds. The line feed at the end adds no empty line, but empty lines in between
// are kept: "a\n\nb\n" gives "a", "" and "b". A carriage return stays part of its line. Empty text
// gives an empty vector, so a caller that takes front() or back() relies on there being output.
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
    // The library's log holds paths in this form, so expected log records are built with it. What
    // the host prints on its own streams has POSIX paths and is compared with string() instead.
    return corvanePathFromPosix(path.string());
}

// The fixture of the host tests. SetUp makes a fresh directory below /tmp and a configuration
// beside it, the run helpers start a child in that directory and collect its status and output,
// and TearDown removes what was made. The tests need root: they set the immutable attribute with
// chattr, change owners, and run children as another user. Each run overwrites the output files of
// the one before, so a HostRun holds copies of the text.
class CorvaneHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the six X. The directory it makes has mode 0700, so a test that runs a child as another
        // user has to open it or hand it over first.
        char pattern[] = "/tmp/corvane-host-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_dir = pattern;
        // home() is derived from m_dir, so this comes after the assignment. A fatal failure in
        // SetUp keeps the test body from running, which is why the preconditions here are ASSERTs.
        fs::create_directories(home());
        ASSERT_TRUE(fs::exists(corvane)) << corvane << " is missing: run the test tools.install";
        // The installed configuration, with a journal of the test's own: updates of other
        // tests, running at the same time, are not this test's business. Beside the test's
        // directory, so that it is not part of the trees the tests compare.
        const fs::path sample = std::string(CORVANE_TEST_PREFIX) + "/etc/corvane";
        // config() is the test directory's name with ".config" added, such as
        // /tmp/corvane-host-Ab12Cd.config. Making the journal directory makes the configuration
        // directory above it as well.
        fs::create_directories(config() / "journal");
        std::string ini = readFile(sample / "Corvane.ini");
        // The line feed in front ties the key to the start of a line, so a commented line or a
        // longer key that ends in JOURNAL= is not taken for it. A key on the very first line would
        // not be found either, and the ASSERT then stops the test instead of letting it use the
        // shared journal.
        const std::size_t journal = ini.find("\nJOURNAL=");
        ASSERT_NE(journal, std::string::npos) << ini;
        // Replaces the line without its line feeds. For "[C]\nJOURNAL=x\n" the match is at 3 and
        // the next line feed at 13, so 13 - 3 - 1 = 9 characters are replaced from position 4 on,
        // which is "JOURNAL=x". When no line feed follows, find gives npos, the length becomes
        // huge, and replace stops at the end of the text.
        ini.replace(journal + 1, ini.find('\n', journal + 1) - journal - 1,
                    "JOURNAL=" + (config() / "journal").string());
        // From here the runs read this copy, since both run helpers point CORVANE_CONFIG_DIR at
        // config(). The installed Corvane.ini is left as it is.
        writeFile(config() / "Corvane.ini", ini);
        fs::copy_file(sample / "LogCorvane_CORVANE.xml", config() / "LogCorvane_CORVANE.xml");
    }

    void TearDown() override {
        // Comes before the removal, because an immutable file cannot be unlinked, even by root.
        // The result is ignored: a path may already be mutable again or gone, and neither matters
        // here.
        for (const fs::path& path : m_immutable)
            runChattr("-i", path);
        // The overloads that take an error code do not throw, so a directory that cannot be
        // removed does not end the test program during cleanup.
        std::error_code error;
        // The variable only has to exist, its value is not read. It keeps the test directory and
        // the configuration for inspection; the copy of the program is removed in either case.
        if (std::getenv("CORVANE_KEEP_TEST_DIR") == nullptr) {
            fs::remove_all(m_dir, error);
            fs::remove_all(config(), error);
        }
        // Empty unless the test called programForEveryone.
        if (!m_programCopy.empty())
            fs::remove_all(m_programCopy, error);
    }

    /* The configuration directory of the test's runs (CORVANE_CONFIG_DIR). */
    fs::path config() const { return m_dir.string() + ".config"; }

    fs::path dir() const { return m_dir; }

    /* The test directory as it was, but for the runs' output files and the log. */
    void expectUnchangedSince(Tree before) const {
        // Works on copies, as before is taken by value. The snapshot must come from a time before
        // the test's first run: the output files are erased only from the new tree, so a .stdout
        // already present in before would count as a difference. The log is erased from both,
        // since an earlier run may have written it.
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
    HostRun corvaneRun(const std::vector<std::string>& args,
                       const RunOptions& options = RunOptions()) {
        // Output goes to files and not to pipes, so the child cannot block on a full pipe while
        // the parent waits for its end. The files lie in the test directory and therefore show up
        // in tree(dir()), which is why the comparisons leave them out.
        const fs::path outFile = m_dir / ".stdout";
        const fs::path errFile = m_dir / ".stderr";
        // The child branch ends in exec or _exit and never returns. Returning would run the rest
        // of the test a second time in the copy of the process, and exit() instead of _exit would
        // flush the buffers inherited from the parent.
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened while the child still has the parent's user. The descriptors stay usable
            // after the change of user below, so another user needs no write permission in the
            // test directory to have output.
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // A setup step that fails ends the child with 127. The tests expect statuses from 0 to
            // 3, so this cannot pass for a result of the program. The change of directory also
            // happens before the change of user.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(m_dir.c_str()) != 0 || setenv("HOME", home().c_str(), 1) != 0)
                _exit(127);
            // Without this variable the program finds its library through its own RUNPATH, as an
            // installed one does, and not through a path set in the environment that started the
            // tests.
            unsetenv("LD_LIBRARY_PATH");
            unsetenv("CORVANE_PID");
            if (setenv("CORVANE_CONFIG_DIR", config().c_str(), 1) != 0)
                _exit(127);
            // After the defaults, so that an entry overrides them. With env["HOME"] set to
            // std::nullopt, the HOME set above is removed again and the program sees none.
            for (const auto& [name, value] : options.env)
                if (value ? setenv(name.c_str(), value->c_str(), 1) != 0
                          : unsetenv(name.c_str()) != 0)
                    _exit(127);
            // The group changes first: once setuid has given up root, the process may no longer
            // change its group. It stands after the steps that need the parent's rights, and a
            // failure ends the child instead of running the program as root by mistake.
            if (options.uid != 0 && (setgid(options.gid) != 0 || setuid(options.uid) != 0))
                _exit(127);
            // Both alternatives are lvalues of the same type, so the reference binds to one of
            // them without a copy, and the pointer taken from it stays valid until exec.
            const std::string& program = options.program.empty() ? corvane : options.program;
            std::vector<char*> argv;
            // execv wants pointers to non-const characters but does not write through them, hence
            // the casts. The list must end with a null pointer, which is pushed last.
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only if execv failed, for example because the program is missing or may not
            // be run by the chosen user.
            _exit(127);
        }
        HostRun run;
        run.pid = pid;
        int status = 0;
        // Waits without a time limit, so a test that checks for a prompt refusal passes this point
        // only if the program ends on its own. On a failure the caller gets the run with status -1
        // and empty texts.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run " << corvane << ": " << std::strerror(errno);
            return run;
        }
        // Maps both ways of ending to one number: exit(2) gives 2, and an end by signal 6 gives
        // 128 + 6 = 134. A crash thereby differs from the host's own statuses.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = readFile(outFile);
        run.err = readFile(errFile);
        return run;
    }

    /* Runs a shell command line in dir(), HOME=home(); its standard output and error both
       go to out. */
    HostRun corvaneRunShell(const std::string& command) {
        // The same file as in corvaneRun, truncated by the next run of either helper.
        const fs::path outFile = m_dir / ".stdout";
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Both streams share one open file and so one file offset: their text appears in the
            // order written and neither overwrites the other.
            if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(m_dir.c_str()) != 0 ||
                setenv("HOME", home().c_str(), 1) != 0)
                _exit(127);
            unsetenv("LD_LIBRARY_PATH");
            if (setenv("CORVANE_CONFIG_DIR", config().c_str(), 1) != 0)
                _exit(127);
            // The terminating null is cast because execl takes a variable argument list, where a
            // bare null constant need not be passed as a pointer. The command goes through a
            // shell, so the caller has to quote what the shell would otherwise interpret.
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        HostRun run;
        run.pid = pid;
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run " << command;
            return run;
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = readFile(outFile);
        return run;
    }

    /* Makes a file immutable (the fault of a copy step) until the test ends. */
    void makeImmutable(const fs::path& path) {
        // The attribute stops writing, renaming and unlinking even for root, where file modes
        // would not. On a directory it stops adding and removing entries. A failed ASSERT leaves
        // this helper only, and the calling test goes on with a failure recorded.
        ASSERT_EQ(runChattr("+i", path), 0) << "chattr +i " << path << " failed";
        // Recorded before the probe, so that the attribute is cleared at the end of the test even
        // when the probe fails.
        m_immutable.push_back(path);
        // Shows that the attribute has taken effect, and not just that chattr reported success.
        // Opening in append mode leaves the bytes of a file alone.
        std::ofstream probe(path, std::ios::app);
        ASSERT_FALSE(probe.is_open()) << path << " is still writable";
    }

    /* Ends the fault early. */
    void makeMutable(const fs::path& path) {
        // The path stays in m_immutable. TearDown then clears the attribute once more, which
        // changes nothing on a path that no longer has it.
        ASSERT_EQ(runChattr("-i", path), 0) << "chattr -i " << path << " failed";
    }

    /* A copy of the installed program and its library that every user can run: the install
       lies in the build tree, which a user such as nobody cannot enter when the checkout is
       below a private directory (a home directory of mode 0700). In a directory of its own
       below /tmp, removed at the end; the program finds the library through its RUNPATH. */
    std::string programForEveryone() {
        // Call this once in a test, since m_programCopy remembers a single directory. The empty
        // string returned on failure must be caught by the caller: as RunOptions::program it would
        // mean the installed program.
        char pattern[] = "/tmp/corvane-host-program-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return std::string();
        }
        m_programCopy = pattern;
        const fs::path prefix = CORVANE_TEST_PREFIX;
        // Mode 0755 in place of the 0700 that mkdtemp gives, so that other users can enter and
        // read the directory.
        fs::permissions(m_programCopy, fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
        fs::create_directories(m_programCopy / "bin");
        fs::create_directories(m_programCopy / CORVANE_TEST_LIBDIR);
        fs::copy_file(prefix / "bin" / "corvane", m_programCopy / "bin" / "corvane");
        // rfind with position 0 tests for a prefix: "libCorvane.so" and a versioned name that
        // starts with it both pass. Links are copied as links, so the copy keeps the layout of
        // names that the loader follows instead of holding the same library several times.
        for (const fs::directory_entry& entry :
             fs::directory_iterator(prefix / CORVANE_TEST_LIBDIR))
            if (entry.path().filename().string().rfind("libCorvane.so", 0) == 0)
                fs::copy(entry.path(),
                         m_programCopy / CORVANE_TEST_LIBDIR / entry.path().filename(),
                         fs::copy_options::copy_symlinks);
        return (m_programCopy / "bin" / "corvane").string();
    }

    /* Ends what makeImmutable did. */
    void releaseImmutable() {
        // For a test that runs several cases in one body: it frees the files so that the case's
        // trees can be removed, and empties the list so that the next case starts without paths
        // that are gone.
        for (const fs::path& path : m_immutable)
            runChattr("-i", path);
        m_immutable.clear();
    }

  private:
    // Gives chattr's own exit status, 127 if chattr was not found on the PATH, or -1 if it could
    // not be started or was ended by a signal. The result 0 therefore means that chattr ran and
    // reported success.
    static int runChattr(const char* flag, const fs::path& path) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Hides chattr's messages, which would otherwise mix with the test report. The callers
            // that care about the outcome read the status.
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

    // The base of the paths the helpers build. Set by SetUp, and not usable before.
    fs::path m_dir;
    // Paths whose immutable attribute is to be cleared. Without this list a failed test would
    // leave files that block the removal of its directory.
    std::vector<fs::path> m_immutable;
    fs::path m_programCopy;
};

/* The lines of a progress report with the times cut off ("... in 1.2 ms" -> "... in"). */
std::vector<std::string> withoutTimes(const std::string& text) {
    // Matches only at the end of a line and only a number with a decimal point, so paths and
    // counts earlier in the line are untouched. "failed after 0.8 s" becomes "failed after"; a
    // line without a time passes unchanged. The word is kept because it tells a finished step
    // ("in") from a failed one ("after").
    static const std::regex time(" (in|after) [0-9]+\\.[0-9]+ (ms|s)$");
    std::vector<std::string> result;
    for (const std::string& line : lines(text))
        result.push_back(std::regex_replace(line, time, " $1"));
    return result;
}

// --- call, --version, --help ---------------------------------------------------------------

TEST_F(CorvaneHostTest, CallPrintsWhatTheExportHandsBack) {
    // args is the command line after the program name, out the exact text expected on standard
    // output.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // An export that hands something back has it printed with one line feed, and initCorvane and
    // writeLog print nothing. The value 1 of getRollbackAvailable appears as text while the exit
    // status stays 0, unlike checkFile, whose result becomes the exit status.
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
    // The searched text runs to the line feed, so nothing may follow the name on its line. The
    // level is padded to five characters, which gives two spaces after INFO.
    EXPECT_NE(log.find(" INFO  Entering getVersionDll\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO      [in] LogToWrite  = \"a line from the shell\"\n"),
              std::string::npos)
        << log;
}

// Follows the arguments of several exports on their way into the library and back: the effect is
// checked on disk, the reference files by their exact bytes, and the converted paths in the log.
// The steps build on one another, since the reference file made by the second call is extended by
// the third and checked by the last.
TEST_F(CorvaneHostTest, CallHandsPosixPathsToTheLibraryInItsForm) {
    writeFile(dir() / "a.txt", "bytes of a\n");
    writeFile(dir() / "tree" / "a.txt", "a");
    writeFile(dir() / "tree" / "sub" / "b.txt", "b");

    // Relative paths, taken from the current directory.
    HostRun run = corvaneRun({"call", "copyFile", "a.txt", "./copy.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir() / "copy.txt"), "bytes of a\n");

    // One line per file, sorted, each starting with a backslash and ending with CR LF. The
    // directory sub has no line of its own because a file lies below it.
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
    // copyFile takes its source first, yet i_pcPathFileDestination stands first in the record
    // because the names are sorted. The paths are absolute and without "./", although the call was
    // given relative ones.
    for (const std::string& record :
         {" INFO      [in] i_pcPathFileDestination  = \"" + win(dir() / "copy.txt") +
              "\" /// i_pcPathFileSource  = \"" + win(dir() / "a.txt") + "\"",
          " INFO      [in] FileRefName  = \"" + win(dir() / "tree.ref") +
              "\" /// FileRefPath  = \"" + win(dir() / "tree") + "\""})
        EXPECT_NE(log.find(record + "\n"), std::string::npos) << record << "\n" << log;
}

// Errors in the command line are found before anything is done: exactly one line on standard
// error, no mention of the log, status 2, and an unchanged directory at the end.
TEST_F(CorvaneHostTest, WrongArgumentsGiveOneLineAndStatus2) {
    // These directories exist and are in order, so that a case fails for the one argument it is
    // about. The staging path is deliberately not created, and the final comparison would show it
    // if a refused run had made it.
    fs::create_directories(dir() / "installed");
    fs::create_directories(dir() / "package");
    const std::string installed = (dir() / "installed").string();
    const std::string package = (dir() / "package").string();
    const std::string staging = (dir() / "staging").string();
    // A directory that is not empty, used both as a staging directory and as the place for the
    // demo.
    writeFile(dir() / "full" / "x", "x");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Paths given on the command line come back in the message as they were typed: the relative
    // "missing" stays relative. The number word follows the count, "1 argument" but "2 arguments"
    // and "0 arguments".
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
    // Taken after the setup and before the first run, as expectUnchangedSince requires.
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
    // Pairs of arguments and the beginning of the expected text. "help update" and "update --help"
    // must lead to the same page.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Usage: corvane [--config DIR] COMMAND [ARG...]\n"},
        {{"help"}, "Usage: corvane [--config DIR] COMMAND [ARG...]\n"},
        {{"call", "--help"}, "Usage: corvane call EXPORT [ARG...]\n"},
        {{"update", "--help"}, "Usage: corvane update [OPTION...] --installed DIR --staging DIR"},
        {{"help", "update"}, "Usage: corvane update [OPTION...] --installed DIR --staging DIR"},
        {{"demo", "--help"}, "Usage: corvane demo [DIR]\n"},
    };
    for (const auto& [args, start] : cases) {
        SCOPED_TRACE(args.front());
        const HostRun run = corvaneRun(args);
        EXPECT_EQ(run.status, 0);
        // Compares the first start.size() characters, so the rest of a help page can change
        // without touching this test. Requested help goes to standard output with status 0,
        // whereas a usage error goes to standard error with status 2.
        EXPECT_EQ(run.out.compare(0, start.size(), start), 0) << run.out;
        EXPECT_EQ(run.err, "");
    }
    // The page lists one export per line, indented by two spaces, and the search includes the line
    // feed and the indent so that a name in running text does not count. A new export needs an
    // entry here to be covered.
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
    // keep.txt is in neither package and must come through unchanged. a.txt and sub/c.txt exist
    // beforehand, so these two will get backups.
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "keep.txt", "keep");
    writeFile(installed / "sub" / "c.txt", "old c");
    // Package 1 has no reference file: the update makes one from a listing.
    const fs::path p1 = dir() / "p1";
    // Three entries: a.txt, new/dir/n.txt and the directory empty, which is an entry itself
    // because no file lies below it.
    writeFile(p1 / "a.txt", "new a");
    writeFile(p1 / "new" / "dir" / "n.txt", "n");
    fs::create_directories(p1 / "empty");
    // Package 2 brings its own; it shares a.txt with package 1 and wins.
    const fs::path p2 = dir() / "p2";
    // The later package on the command line wins for a shared path. The text "newer a" tells its
    // file from the "new a" of the first one.
    writeFile(p2 / "a.txt", "newer a");
    writeFile(p2 / "sub" / "c.txt", "new c");
    writeFile(p2 / "FILEREF.TXT", "\\a.txt\r\n\\sub\\c.txt\r\n");

    // One package is given as a relative path and the other as an absolute one; the messages name
    // both as absolute.
    const HostRun run = corvaneRun({"update", "--installed", "installed", "--staging", "staging",
                                    "p1", (dir() / "p2").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // The packages bring 3 and 2 entries. Both hold a.txt, so 3 + 2 - 1 = 4 are copied: a.txt,
    // empty, new/dir/n.txt and sub/c.txt. Of these a.txt and sub/c.txt replaced a file, which
    // makes the 2 backups of the commit.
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
    // staging.ref is the reference file that belongs to the staging directory. It lies beside it
    // under the same name, so the commit has to remove it separately.
    EXPECT_FALSE(fs::exists(dir() / "staging"));
    EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
    // The packages' files were moved; the directories they emptied and the reference file
    // the preparation made for p1 are gone; the packages' own directories and p2's own
    // reference file stay.
    EXPECT_TRUE(fs::is_directory(p1));
    EXPECT_EQ(tree(p1), Tree());
    EXPECT_EQ(tree(p2), (Tree{{"FILEREF.TXT", "\\a.txt\r\n\\sub\\c.txt\r\n"}}));
    const std::string log = readFile(logFile());
    // A successful update may not leave an error in the log even if the result on disk is right.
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
    // An ASSERT and not a skip: as another user the host would make no such check, and the runs
    // below would mean nothing.
    ASSERT_EQ(geteuid(), 0u) << "the check applies to root, who runs the update";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path open = dir() / "open";
    const fs::path installed = open / "installed";
    writeFile(installed / "a.txt", "old a");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    // Both causes of refusal are present from here on. The first run names the package; only after
    // the package is given back to root does the second run get as far as the directory above the
    // installed tree.
    ASSERT_EQ(chown(package.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Set with chmod, since a mode given when creating a directory would be cut by the umask.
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
    // The snapshot still fits although the owner of the package has changed, because tree()
    // records paths and bytes only.
    expectUnchangedSince(before);

    // The sticky bit keeps every user to their own entries: the update runs.
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    run = corvaneRun(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(installed / "a.txt"), "new a");

    // Trusted, a package of another user is updated from.
    writeFile(package / "a.txt", "newer a");
    // Makes sure that the host builds the list anew. fs::remove just returns false if there is no
    // such file.
    fs::remove(package / "FILEREF.TXT");
    // Restores both causes at once, so the option has to lift the refusal of the package and that
    // of the directory.
    ASSERT_EQ(chown(package.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::vector<std::string> trusted = args;
    // Inserted at the second place, behind the word "update", where the options of the command are
    // expected.
    trusted.insert(trusted.begin() + 1, "--trust-writers");
    run = corvaneRun(trusted);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(installed / "a.txt"), "newer a");
}

/* A package whose reference file is a FIFO is refused at once: neither the library nor the
   host waits for a writer. */
TEST_F(CorvaneHostTest, UpdateOfAPackageWhoseReferenceFileIsAFifoFailsAtOnce) {
    // That the run returns at all is part of the test: corvaneRun waits without a limit, and a
    // plain open of a FIFO for reading would block until somebody writes to it.
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    ASSERT_EQ(mkfifo((package / "FILEREF.TXT").c_str(), 0644), 0);
    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    // Refused before anything moves.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: update: " + (package / "FILEREF.TXT").string() +
                           ": not a regular file (a reference file is one)\n"
                           "corvane: the library's log: " +
                           logFile().string() + "\n");
    // Single files are compared here instead of tree(package), since tree() would itself open the
    // FIFO and hang.
    EXPECT_EQ(readFile(installed / "a.txt"), "old a");
    EXPECT_EQ(readFile(package / "a.txt"), "new a");
}

// The reference file promises missing.txt, which the package does not hold. Compared with a
// failing copy, nothing has to be undone here: the mismatch is found while planning, hence status
// 2 and not 1.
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
    // Refused before the library is called: nothing moved, no record written.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvane: update: " + package.string() +
                           " does not match its reference file " + package.string() +
                           "/FILEREF.TXT: missing.txt is missing\n"
                           "corvane: the library's log: " +
                           logFile().string() + "\n");
    EXPECT_EQ(tree(installed), installedBefore);
    EXPECT_EQ(tree(package), packageBefore);
    EXPECT_FALSE(fs::exists(dir() / "staging"));
    EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
    const std::string log = readFile(logFile());
    // Names such as prepareMaj and applyCopyMaj would appear in the log had these exports been
    // entered, so the absence of "Maj" shows that the host refused by itself.
    EXPECT_EQ(log.find("Maj"), std::string::npos) << log;
}

TEST_F(CorvaneHostTest, UpdateRollsBackWhenTheCopyFails) {
    // m.txt is not in the package. It stands beside the changed files to show that neither the
    // copy nor the rollback touches what it does not own.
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
    const Tree packageBefore = tree(package);

    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(run.status, 1);
    // The order of the lines matters: the step that failed, the cause, the rollback, what state
    // the trees are in, and the log. The 4 entries are a.txt, empty, new/dir/b.txt and z.txt. Only
    // times are cut, so the wording must agree with the host's to the letter.
    EXPECT_EQ(
        withoutTimes(run.err),
        (std::vector<std::string>{
            "corvane: package 1 of 1: " + package.string() + ": 4 entries prepared in",
            "corvane: apply: copy of 4 entries into " + installed.string() + " failed after",
            "corvane: apply: " + installed.string() +
                "/z.txt.BAK: the installed file cannot be moved aside to this backup "
                "(Win32 error 5: access denied; errno 1: Operation not permitted)",
            "corvane: rollback: the copy of 4 entries undone in",
            "corvane: update failed and rolled back; the installed tree is as it was; the "
            "packages' files are back in their packages and the staging directory " +
                (dir() / "staging").string() + " is removed, so the same command can run again",
            "corvane: the library's log: " + logFile().string()}))
        << run.err;
    EXPECT_EQ(tree(installed), before);
    // The copy had begun: the rollback put a.txt back and removed what the copy made.
    const std::string log = readFile(logFile());
    // The records are the library's own words, spelling included, and are matched as they stand.
    // They prove that the rollback renamed a backup back, deleted a new file and removed a new
    // directory, which an unchanged tree alone would not show.
    for (const std::string& record :
         {" ERROR \tapplyCopyMaj : error creation old bakcup file, or old file rename error  : " +
              win(installed / "z.txt.BAK"),
          " INFO  \trollBackCopyMaj : rename origine file done  : " + win(installed / "a.txt.BAK"),
          " INFO  \trollBackCopyMaj : delete new file done  : " +
              win(installed / "new" / "dir" / "b.txt"),
          " INFO  \trollBackCopyMaj : rollback directory done  : " + win(installed / "new")})
        EXPECT_NE(log.find(record + "\n"), std::string::npos) << record << "\n" << log;
    // Nothing of the update is lost: the package is as it was, and the same command runs
    // again once the cause is mended.
    EXPECT_EQ(tree(package), packageBefore);
    EXPECT_FALSE(fs::exists(dir() / "staging"));
    EXPECT_FALSE(fs::exists(dir() / "staging.ref"));
    // With the cause gone, the identical command must succeed. This works only if the rollback
    // left the package complete and the staging directory removed.
    makeMutable(installed / "z.txt");
    const HostRun again =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tree(installed), (Tree{{"a.txt", "new a"},
                                     {"empty/", ""},
                                     {"m.txt", "old m"},
                                     {"new/", ""},
                                     {"new/dir/", ""},
                                     {"new/dir/b.txt", "b"},
                                     {"z.txt", "new z"}}));
}

/* Each entry of a tree with what a copy must keep of it: bytes, inode, mode, owner and
   modification time. */
std::map<std::string, std::string> entriesWithInodes(const fs::path& root) {
    // Built on tree(), so the root directory itself is not among the entries; its own times may
    // change unnoticed.
    std::map<std::string, std::string> entries;
    for (const auto& [path, bytes] : tree(root)) {
        struct stat st;
        // An entry that cannot be looked at is left out and then shows as a difference between two
        // maps.
        if (lstat((root / path).c_str(), &st) != 0)
            continue;
        // The mode is printed in decimal and includes the file type: a regular file of mode 0440
        // gives 32768 + 288 = 33056. The strings serve only for comparison. Because the inode is
        // in them, a file moved away and replaced by an equal copy would be noticed.
        entries[path] = bytes + " ino " + std::to_string(st.st_ino) + " mode " +
                        std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) +
                        " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    }
    return entries;
}

/* --keep-packages: the package stays as it is, entry for entry (the same inodes), whether the
   update is committed or rolled back, and no copy of it is left. */
TEST_F(CorvaneHostTest, KeepPackagesLeavesThePackageAsItIs) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "z.txt", "old z");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    writeFile(package / "new" / "dir" / "b.txt", "b");
    writeFile(package / "z.txt", "new z");
    // Mode 0440 differs from what a newly written file gets, so the check further down can tell a
    // preserved mode from a default one.
    fs::permissions(package / "a.txt", fs::perms::owner_read | fs::perms::group_read);
    const auto packageBefore = entriesWithInodes(package);
    const std::vector<std::string> update = {
        "update", "--keep-packages", "--installed", "installed", "--staging", "staging", "package"};

    // A copy that fails is rolled back; the package is untouched.
    makeImmutable(installed / "z.txt");
    // The rollback case comes first, while the package still has to serve for the successful run
    // after it.
    const HostRun failed = corvaneRun(update);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(entriesWithInodes(package), packageBefore);
    makeMutable(installed / "z.txt");

    const HostRun run = corvaneRun(update);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(entriesWithInodes(package), packageBefore);
    EXPECT_EQ(tree(installed), (Tree{{"a.txt", "new a"},
                                     {"new/", ""},
                                     {"new/dir/", ""},
                                     {"new/dir/b.txt", "b"},
                                     {"z.txt", "new z"}}));
    // The installed file is a copy of the package's, with its mode and time.
    struct stat from, to;
    // Different inodes show that the file was copied and not moved or linked. The time is compared
    // down to the nanosecond, so a copy that kept whole seconds would fail.
    ASSERT_EQ(lstat((package / "a.txt").c_str(), &from), 0);
    ASSERT_EQ(lstat((installed / "a.txt").c_str(), &to), 0);
    EXPECT_NE(from.st_ino, to.st_ino);
    EXPECT_EQ(to.st_mode, from.st_mode);
    EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
    EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    // Looks for the word in any name directly in the test directory, so a leftover staging,
    // staging.ref or a further directory named after them is found.
    for (const auto& entry : fs::directory_iterator(dir()))
        EXPECT_EQ(entry.path().filename().string().find("staging"), std::string::npos)
            << entry.path();
}

/* What the file systems would refuse the road is refused before anything moves, exit status
   2, with a line naming the entry and the cause: a backup name longer than a name may be, a
   package that its files cannot be moved out of or its reference file cannot be made in (both
   go with --keep-packages), and a package file its owner cannot read. */
TEST_F(CorvaneHostTest, WhatTheFileSystemsWouldRefuseIsRefusedFirst) {
    const fs::path installed = dir() / "installed";
    const fs::path package = dir() / "package";
    // A name of 253 bytes is allowed by itself, so both files can be created. Adding the 4 bytes
    // of ".BAK" gives 257, above the limit of 255.
    const std::string longName(253, 'n'); // with ".BAK", 257 bytes
    // make builds the trees of a case, line is the expected first line of the refusal, and
    // keepPackagesGoes tells whether --keep-packages avoids the cause. For the backup name it does
    // not, since the installed file has to be moved aside either way.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string line;
        bool keepPackagesGoes;
    };
    const Case cases[] = {
        {"backup name",
         [&] {
             writeFile(installed / longName, "old");
             writeFile(package / longName, "new");
         },
         "corvane: update: " + (installed / longName).string() +
             ": the name of its backup would be 257 bytes long, more than the 255 of a name "
             "there (" +
             longName + ".BAK)",
         false},
        {"no reference file",
         [&] {
             writeFile(package / "bin" / "a", "a");
             // An immutable directory takes no new entries, so the host cannot put FILEREF.TXT
             // into it. Its file is written before, while that is still possible.
             makeImmutable(package);
         },
         "corvane: update: " + package.string() +
             ": no reference file FILEREF.TXT, and it cannot be made there: Operation not "
             "permitted (--keep-packages copies the package instead)",
         true},
        {"files that cannot move",
         [&] {
             writeFile(package / "bin" / "a", "a");
             writeFile(package / "FILEREF.TXT", "\\bin\\a\r\n");
             // Here the reference file exists, which leaves the directory bin as the one cause:
             // its file can be read but not taken out of it.
             makeImmutable(package / "bin");
         },
         "corvane: update: " + (package / "bin").string() +
             ": its files cannot be moved out of it: Operation not permitted (--keep-packages "
             "copies the package instead)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the same two paths, so the remains of the previous one go first. These
        // overloads throw, which is why the attributes are cleared at the end of a case.
        fs::remove_all(installed);
        fs::remove_all(package);
        fs::create_directories(installed);
        c.make();
        const Tree installedBefore = tree(installed);
        const Tree packageBefore = tree(package);
        // A refusal has to be the same with and without -n, because a dry run is meant to foretell
        // the real one. The dry run comes first, so that it is seen not to disturb the real run.
        for (const bool keep : {false, true}) {
            std::vector<std::string> args = {"update",    "--installed", "installed",
                                             "--staging", "staging",     "package"};
            if (keep)
                args.insert(args.begin() + 1, "--keep-packages");
            for (const bool dry : {true, false}) {
                std::vector<std::string> run = args;
                if (dry)
                    run.insert(run.begin() + 1, "-n");
                const HostRun refused = corvaneRun(run);
                // Where --keep-packages gets round the cause, the refusal checks below do not
                // apply; the run after the inner loop is judged instead.
                if (keep && c.keepPackagesGoes)
                    continue;
                EXPECT_EQ(refused.status, 2) << refused.err;
                // Only the first line is compared, as further lines such as the place of the log
                // may follow the reason.
                EXPECT_EQ(lines(refused.err).front(), c.line) << refused.err;
                EXPECT_EQ(tree(installed), installedBefore);
                EXPECT_EQ(tree(package), packageBefore);
                EXPECT_FALSE(fs::exists(dir() / "staging"));
            }
            if (keep && c.keepPackagesGoes) {
                const HostRun kept = corvaneRun(args);
                EXPECT_EQ(kept.status, 0) << kept.err;
                EXPECT_EQ(tree(installed), (Tree{{"bin/", ""}, {"bin/a", "a"}}));
                // The package keeps its file even though the update went through, as the option
                // copies instead of moving.
                EXPECT_EQ(tree(package), packageBefore);
            }
        }
        // Clears both places without asking which of them the case had made immutable; clearing an
        // attribute that is not set succeeds. bin does not exist in the first case, hence the
        // check.
        for (const fs::path& path : {package, package / "bin"})
            if (fs::exists(path))
                makeMutable(path);
    }

    // Its owner, who is not root, cannot read a file of mode 000.
    fs::remove_all(installed);
    fs::remove_all(package);
    fs::create_directories(installed);
    writeFile(package / "secret", "s");
    // Mode 000 does not stop root from reading, so this case needs a child with another user.
    fs::permissions(package / "secret", fs::perms::none);
    // Hands the whole test directory to uid 65534, which otherwise could not enter it: mkdtemp
    // made it with mode 0700. lchown changes a link itself and not its target. The iterator yields
    // what lies below the directory, so the directory itself follows in a call of its own.
    for (const auto& entry : fs::recursive_directory_iterator(dir()))
        ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(lchown(dir().c_str(), 65534, 65534), 0);
    RunOptions nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    // The installed program may lie where this user cannot go. The check after it matters, as an
    // empty path would silently select the installed program.
    nobody.program = programForEveryone();
    ASSERT_FALSE(nobody.program.empty());
    const HostRun unreadable = corvaneRun(
        {"update", "--installed", "installed", "--staging", "staging", "package"}, nobody);
    EXPECT_EQ(unreadable.status, 2) << unreadable.err;
    EXPECT_EQ(lines(unreadable.err).front(), "corvane: update: " + (package / "secret").string() +
                                                 ": cannot be read: Permission denied")
        << unreadable.err;
    EXPECT_FALSE(fs::exists(dir() / "staging"));
    EXPECT_TRUE(fs::exists(package / "secret"));
}

// An update that stops before its commit keeps everything needed to undo it. The test looks at
// what is kept, then undoes it with a separate command.
TEST_F(CorvaneHostTest, UpdateWithoutCommitKeepsBackupsAndSaysWhere) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "b.txt", "old b");
    const fs::path package = dir() / "package";
    writeFile(package / "a.txt", "new a");
    writeFile(package / "c.txt", "c");

    // The options are written with "=" here, the other form of "--installed installed".
    const HostRun run = corvaneRun(
        {"update", "--no-commit", "--installed=installed", "--staging=staging", "package"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The backups go to standard output, one path per line, while the explanation goes to standard
    // error, so a script can read the list alone. One backup: a.txt was replaced, c.txt is new,
    // and b.txt is in no package.
    EXPECT_EQ(run.out, (installed / "a.txt.BAK").string() + "\n");
    EXPECT_EQ(lines(run.err).back(),
              "corvane: not committed: 1 backup of replaced files kept beside them (listed on "
              "standard output); the staging directory " +
                  (dir() / "staging").string() + " and " + (dir() / "staging.ref").string() +
                  " are kept");
    EXPECT_EQ(
        tree(installed),
        (Tree{{"a.txt", "new a"}, {"a.txt.BAK", "old a"}, {"b.txt", "old b"}, {"c.txt", "c"}}));
    // The staging tree still holds both new files after the copy, so applying does not empty it.
    EXPECT_EQ(tree(dir() / "staging"), (Tree{{"a.txt", "new a"}, {"c.txt", "c"}}));
    EXPECT_EQ(readFile(dir() / "staging.ref"), "\\a.txt\r\n\\c.txt\r\n");
    // The kept update ends here: the journal of the installed sample is shared by the tests.
    const HostRun rollback = corvaneRun({"rollback", "--installed", "installed"});
    EXPECT_EQ(rollback.status, 0) << rollback.err;
    EXPECT_EQ(tree(installed), (Tree{{"a.txt", "old a"}, {"b.txt", "old b"}}));
}

// --- demo -----------------------------------------------------------------------------------

TEST_F(CorvaneHostTest, DemoCommitsOneUpdateAndRollsBackTheOther) {
    // The demo itself succeeds, with status 0 and nothing on standard error, although the second
    // of its updates is made to fail.
    const HostRun run = corvaneRun({"demo", "demo"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nThe library's log: " + logFile().string() + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  nothing: it is byte for byte as before update 2"), std::string::npos)
        << run.out;
    // The failed update gave its package the files back: what the demo says, and what is so.
    EXPECT_NE(run.out.find("The files of update-1.2 are back in " +
                           (dir() / "demo" / "packages" / "update-1.2").string() +
                           ", so the same update can run again.\n"),
              std::string::npos)
        << run.out;
    // The staging directory of the second update, the one rolled back.
    EXPECT_FALSE(fs::exists(dir() / "demo" / "staging-2"));
    // The state after the first update and without a trace of the second: version 1.1 of the tool,
    // French messages and the log directory. The texts are those the demo writes, so a change to
    // its files has to be repeated here.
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

// --- what and why, in one line -----------------------------------------------------------

/* An update whose package or trees hold one cause of failure. */
/* A directory on another file system than the test's, named after the test's directory. */
fs::path shmDir(const fs::path& caseDir) {
    // For the case directory /tmp/corvane-host-Ab12Cd/case this gives
    // /dev/shm/corvane-host-Ab12Cd. The unique name of the test directory keeps tests that run at
    // the same time apart.
    return fs::path("/dev/shm") / caseDir.parent_path().filename();
}

// setUp and line receive the case directory as an argument because the table is built before that
// directory is made.
struct FailureCase {
    const char* name;
    std::function<void(const fs::path& dir)> setUp;
    // Without the line that names the log; the test appends it to what this returns.
    std::function<std::string(const fs::path& dir)> line; // the reason, as printed
    int status;
};

TEST_F(CorvaneHostTest, EveryFailureSaysWhatAndWhyInOneLine) {
    // All of these are refused while planning, with status 2 and unchanged trees. The paths in the
    // messages are absolute and name the entry concerned, and where the cause has a Win32 error
    // code that is given too.
    const std::vector<FailureCase> cases = {
        {"a package on another file system",
         [](const fs::path& d) {
             // The package is placed in /dev/shm and the rest below /tmp. Files are moved by
             // renaming, which cannot cross file systems.
             writeFile(d / "installed" / "a.txt", "old a");
             writeFile(shmDir(d) / "package" / "a.txt", "new a");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (shmDir(d) / "package").string() +
                    " and the staging directory " + (d / "staging").string() +
                    " are on different file systems: the files are moved, so both must be on "
                    "one (Win32 error 17: not the same device)";
         },
         2},
        {"a name with a backslash",
         [](const fs::path& d) {
             writeFile(d / "installed" / "a.txt", "old a");
             // The name is a\b.txt. In a reference file the backslash separates directories, so
             // such a name would read as a file b.txt in a directory a.
             writeFile(d / "package" / "sub" / "a\\b.txt", "x");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "package").string() +
                    "/sub/a\\b.txt: a name with a backslash cannot be updated";
         },
         2},
        {"a name with a line feed",
         [](const fs::path& d) {
             writeFile(d / "installed" / "a.txt", "old a");
             // Reference files have one entry per line, so this name would fall apart into two.
             // The message shows the line feed as the two characters \n and thereby stays on one
             // line.
             writeFile(d / "package" / "two\nlines", "x");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "package").string() +
                    "/two\\nlines: a name with a line feed cannot be updated";
         },
         2},
        {"an entry through a link of the installed tree that leads to no directory",
         [](const fs::path& d) {
             fs::create_directories(d / "installed");
             // The target does not exist, and creating the link does not require it. The package
             // would need lib as a directory.
             fs::create_directory_symlink(d / "nowhere", d / "installed" / "lib");
             writeFile(d / "package" / "lib" / "a.so", "new");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "installed" / "lib").string() +
                    " is a link that leads to no directory: the entry lib/a.so of " +
                    (d / "package").string() + " cannot be installed below it";
         },
         2},
        {"a directory in the way of a file",
         [](const fs::path& d) {
             // The installed tree has a directory where the package brings a file of the same
             // name. It holds a file of the user's, which replacing the directory would lose.
             writeFile(d / "installed" / "lib" / "plugins" / "extra.plugin", "user's");
             writeFile(d / "package" / "lib" / "plugins", "a file now");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "installed" / "lib" / "plugins").string() +
                    ": a directory is in the way of the file lib/plugins of " +
                    (d / "package").string() + " (Win32 error 183: already exists)";
         },
         2},
        {"a file in the way of a directory",
         [](const fs::path& d) {
             // The reverse of the case before: an installed file stands where the package needs a
             // directory.
             writeFile(d / "installed" / "lib" / "plugins", "builtin");
             writeFile(d / "package" / "lib" / "plugins" / "extra.plugin", "extra");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "installed" / "lib" / "plugins").string() +
                    ": a file is in the way of the directory lib/plugins of " +
                    (d / "package").string();
         },
         2},
        {"a package that does not match its reference file",
         [](const fs::path& d) {
             writeFile(d / "installed" / "a.txt", "old a");
             writeFile(d / "package" / "a.txt", "new a");
             // Two entries are missing, bin/tool.sh and c.txt. The message names the first of
             // them.
             writeFile(d / "package" / "FILEREF.TXT", "\\a.txt\r\n\\bin\\tool.sh\r\n\\c.txt\r\n");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "package").string() +
                    " does not match its reference file " + (d / "package").string() +
                    "/FILEREF.TXT: bin/tool.sh is missing";
         },
         2},
        {"an entry that leaves its tree",
         [](const fs::path& d) {
             writeFile(d / "installed" / "a.txt", "old a");
             writeFile(d / "package" / "a.txt", "new a");
             // The entry would lead one level above the package, and above the installed tree when
             // applied.
             writeFile(d / "package" / "FILEREF.TXT", "\\a.txt\r\n\\..\\outside.txt\r\n");
         },
         [](const fs::path& d) {
             return "corvane: update: " + (d / "package").string() +
                    "/FILEREF.TXT: the entry \\..\\outside.txt leaves its tree";
         },
         2},
    };
    struct stat shm, tmp;
    // The first case depends on two devices. Without this check, a machine where both paths share
    // a file system would report a wrong message instead of the unmet condition.
    ASSERT_EQ(stat("/dev/shm", &shm), 0) << "the case of another file system needs /dev/shm";
    ASSERT_EQ(stat(dir().c_str(), &tmp), 0);
    ASSERT_NE(shm.st_dev, tmp.st_dev) << "/dev/shm is on the file system of " << dir();
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = dir() / "case";
        std::error_code error;
        // Both places are cleared before the setup. A package left in /dev/shm by another case
        // would otherwise be a candidate for the choice below.
        fs::remove_all(d, error);
        fs::remove_all(shmDir(d), error);
        c.setUp(d);
        // The package is in the case directory in all cases but the one about file systems, where
        // the setup puts it in /dev/shm.
        const fs::path package = fs::exists(d / "package") ? d / "package" : shmDir(d) / "package";
        // Taken after setUp, which creates these trees, and before the run.
        const Tree installedBefore = tree(d / "installed");
        const Tree packageBefore = tree(package);
        const HostRun run = corvaneRun({"update", "--installed", (d / "installed").string(),
                                        "--staging", (d / "staging").string(), package.string()});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // The whole of standard error is compared: the reason, then the place of the log, and
        // nothing else.
        EXPECT_EQ(run.err,
                  c.line(d) + "\ncorvane: the library's log: " + logFile().string() + "\n");
        EXPECT_EQ(tree(d / "installed"), installedBefore);
        EXPECT_EQ(tree(package), packageBefore);
        EXPECT_FALSE(fs::exists(d / "staging"));
        // TearDown knows nothing of /dev/shm, so this directory is removed here.
        fs::remove_all(shmDir(d), error);
    }
}

/* The installed tree's own directory links, older than the update, are part of the tree: the
   plan, the copy and the rollback follow them, and the link itself stays. */
TEST_F(CorvaneHostTest, AnUpdateFollowsTheInstalledTreesOwnDirectoryLinks) {
    // The installed lib is a link to a directory outside the tree that already holds a.so and
    // keep.txt. The new files have to arrive there.
    const fs::path installed = dir() / "installed";
    writeFile(dir() / "elsewhere" / "keep.txt", "keep");
    writeFile(dir() / "elsewhere" / "a.so", "old a");
    fs::create_directories(installed);
    fs::create_directory_symlink(dir() / "elsewhere", installed / "lib");
    writeFile(dir() / "package" / "lib" / "a.so", "new a");
    writeFile(dir() / "package" / "lib" / "sub" / "b.so", "new b");
    const HostRun dry =
        corvaneRun({"update", "-n", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // The plan sees a.so through the link: it counts as replaced and not as added. The directory
    // sub is listed with a slash at the end, and lib is not listed because it already exists.
    EXPECT_EQ(dry.out, "replace lib/a.so\nadd lib/sub/b.so\ncreate lib/sub/\n");
    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The link must not have been replaced by a real directory. The exact tree behind it also
    // shows that the commit removed the backup of a.so there.
    EXPECT_TRUE(fs::is_symlink(installed / "lib"));
    EXPECT_EQ(tree(dir() / "elsewhere"),
              (Tree{{"a.so", "new a"}, {"keep.txt", "keep"}, {"sub/", ""}, {"sub/b.so", "new b"}}));
}

// Causes that planning does not catch and that show up while a step runs: status 1 instead of 2,
// with the installed file still holding its old bytes.
TEST_F(CorvaneHostTest, AStepThatFailsSaysWhatAndWhyInOneLine) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string line;
        int status;
    };
    const fs::path installed = dir() / "installed";
    const fs::path package = dir() / "package";
    const fs::path staging = dir() / "staging";
    const std::vector<Case> cases = {
        {"the staging directory cannot take the package's files",
         [&] {
             // An empty staging directory may exist beforehand, so the host accepts it. Being
             // immutable it takes no files, and the first move into it fails.
             fs::create_directories(staging);
             makeImmutable(staging);
         },
         "corvane: prepare: " + (package / "a.txt").string() + " to " +
             (staging / "a.txt").string() +
             ": the file cannot be moved into the staging tree (Win32 error 5: access denied; "
             "errno 1: Operation not permitted)",
         1},
        {"an installed file cannot be moved aside", [&] { makeImmutable(installed / "a.txt"); },
         "corvane: apply: " + (installed / "a.txt.BAK").string() +
             ": the installed file cannot be moved aside to this backup (Win32 error 5: "
             "access denied; errno 1: Operation not permitted)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before setUp, because the second case makes the installed file immutable and it
        // has to exist by then.
        writeFile(installed / "a.txt", "old a");
        writeFile(package / "a.txt", "new a");
        c.setUp();
        const HostRun run = corvaneRun({"update", "--installed", installed.string(), "--staging",
                                        staging.string(), package.string()});
        EXPECT_EQ(run.status, c.status);
        const std::vector<std::string> said = lines(run.err);
        // Counts equal lines, since the report also has lines with times and about the rollback.
        // Exactly one is asked for: a reason missing or said twice fails.
        EXPECT_EQ(std::count(said.begin(), said.end(), c.line), 1) << run.err;
        EXPECT_EQ(readFile(installed / "a.txt"), "old a");
        // Without it the removals below would fail quietly, and the next case could not write its
        // files.
        releaseImmutable();
        std::error_code error;
        fs::remove_all(installed, error);
        fs::remove_all(package, error);
        fs::remove_all(staging, error);
    }
}

// With -q the report of a failed update shrinks to the cause. Progress, the rollback and the place
// of the log are left out, and the rollback still takes place, as the final comparison shows.
TEST_F(CorvaneHostTest, QuietSaysTheReasonAndNothingElse) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "z.txt", "old z");
    writeFile(dir() / "package" / "a.txt", "new a");
    writeFile(dir() / "package" / "z.txt", "new z");
    makeImmutable(installed / "z.txt");
    const HostRun run =
        corvaneRun({"update", "-q", "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "corvane: apply: " + installed.string() +
                           "/z.txt.BAK: the installed file cannot be moved aside to this backup "
                           "(Win32 error 5: access denied; errno 1: Operation not permitted)\n");
    EXPECT_EQ(tree(installed), (Tree{{"a.txt", "old a"}, {"z.txt", "old z"}}));
}

// With -v the entries follow the summary of the apply step in the order replaced, added, created,
// and the place of the log is printed after a success too. The 2 entries are the files; the
// directory new is reported as created but not counted as an entry.
TEST_F(CorvaneHostTest, VerboseSaysEachEntryAndWhereTheLogIs) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(dir() / "package" / "a.txt", "new a");
    writeFile(dir() / "package" / "new" / "n.txt", "n");
    const HostRun run =
        corvaneRun({"update", "-v", "--installed", "installed", "--staging", "staging", "package"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        withoutTimes(run.err),
        (std::vector<std::string>{
            "corvane: package 1 of 1: " + (dir() / "package").string() + ": 2 entries prepared in",
            "corvane: apply: 2 entries copied into " + installed.string() + " in",
            "corvane: apply: replaced a.txt", "corvane: apply: added new/n.txt",
            "corvane: apply: created new/",
            "corvane: commit: 1 backup and the staging directory deleted in",
            "corvane: the library's log: " + logFile().string()}));
}

// --- dry run, JSON ------------------------------------------------------------------------

TEST_F(CorvaneHostTest, DryRunSaysWhatWouldChangeAndTouchesNothing) {
    // One package without a reference file and one with: a dry run has to list the first without
    // leaving a reference file in it.
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "sub" / "c.txt", "old c");
    writeFile(dir() / "p1" / "a.txt", "new a");
    writeFile(dir() / "p1" / "new" / "dir" / "n.txt", "n");
    fs::create_directories(dir() / "p1" / "empty");
    writeFile(dir() / "p2" / "sub" / "c.txt", "new c");
    writeFile(dir() / "p2" / "b.txt", "b");
    writeFile(dir() / "p2" / "FILEREF.TXT", "\\b.txt\r\n\\sub\\c.txt\r\n");
    // Taken once for both spellings of the option. The second run therefore also shows that the
    // first left nothing behind.
    const Tree before = tree(dir());

    for (const char* option : {"-n", "--dry-run"}) {
        SCOPED_TRACE(option);
        const HostRun run = corvaneRun(
            {"update", option, "--installed", "installed", "--staging", "staging", "p1", "p2"});
        EXPECT_EQ(run.status, 0) << run.err;
        // Grouped by kind and sorted by path within a kind, whichever package an entry comes from:
        // b.txt of p2 stands before new/dir/n.txt of p1. The counts of the summary follow from it:
        // 2 replaced, 2 added, and the 3 directories empty, new and new/dir.
        EXPECT_EQ(run.out, "replace a.txt\nreplace sub/c.txt\nadd b.txt\nadd new/dir/n.txt\n"
                           "create empty/\ncreate new/\ncreate new/dir/\n");
        // The summary, then the figures of the space check (the machine's).
        const std::vector<std::string> said = lines(run.err);
        ASSERT_EQ(said.size(), 2u) << run.err;
        EXPECT_EQ(said[0], "corvane: dry run: 2 files would be replaced, 2 files added and 3 "
                           "directories created in " +
                               installed.string() + "; nothing was changed");
        // The free space differs from machine to machine, so only the beginning of the line is
        // fixed.
        EXPECT_EQ(said[1].rfind("corvane: dry run: space: " + installed.string() + ": ", 0), 0u)
            << said[1];
        // Byte for byte as it was: no move, no reference file (p1 has none), no staging.
        Tree after = tree(dir());
        for (const char* name : {".stdout", ".stderr", "home/corvane.log"})
            after.erase(name);
        Tree expected = before;
        expected.erase("home/corvane.log");
        EXPECT_EQ(after, expected);
    }
}

TEST_F(CorvaneHostTest, JsonDocumentDescribesTheUpdate) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "keep.txt", "keep");
    writeFile(dir() / "package" / "a.txt", "new a");
    writeFile(dir() / "package" / "new" / "n.txt", "n");

    HostRun run = corvaneRun(
        {"update", "--json", "--installed", "installed", "--staging", "staging", "package"});
    ASSERT_EQ(run.status, 0) << run.err;
    // parse throws if the text is not one complete JSON document, so a progress line that strayed
    // to standard output would fail the test here.
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["outcome"], "committed");
    EXPECT_EQ(doc["exit_status"], 0);
    EXPECT_TRUE(doc["reason"].is_null());
    EXPECT_EQ(doc["installed"], installed.string());
    EXPECT_EQ(doc["staging"], (dir() / "staging").string());
    EXPECT_EQ(doc["packages"], nlohmann::json::array({(dir() / "package").string()}));
    EXPECT_EQ(doc["replaced"], nlohmann::json::array({"a.txt"}));
    EXPECT_EQ(doc["added"], nlohmann::json::array({"new/n.txt"}));
    // Directories stand without the slash that the text of a dry run gives them.
    EXPECT_EQ(doc["created"], nlohmann::json::array({"new"}));
    EXPECT_EQ(doc["backups_kept"], nlohmann::json::array());
    EXPECT_EQ(doc["log"], logFile().string());
    // An ASSERT, because the loop below indexes the array and reading past its end is not defined.
    ASSERT_EQ(doc["steps"].size(), 3u);
    // Two files are prepared and two applied. The commit counts backups, and only a.txt had one.
    const std::vector<std::tuple<std::string, int>> steps = {
        {"prepare", 2}, {"apply", 2}, {"commit", 1}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(doc["steps"][i]["name"], std::get<0>(steps[i]));
        EXPECT_EQ(doc["steps"][i]["entries"], std::get<1>(steps[i]));
        EXPECT_EQ(doc["steps"][i]["result"], "done");
        // The duration is not predictable; that it is a number and not negative is what can be
        // checked.
        EXPECT_GE(doc["steps"][i]["seconds"].get<double>(), 0.0);
    }
    EXPECT_EQ(doc["steps"][0]["package"], (dir() / "package").string());
    // What the document says is what the tree holds.
    for (const auto& path : doc["replaced"])
        EXPECT_EQ(readFile(installed / path.get<std::string>()), "new a");
    for (const auto& path : doc["added"])
        EXPECT_EQ(readFile(installed / path.get<std::string>()), "n");
    for (const auto& path : doc["created"])
        EXPECT_TRUE(fs::is_directory(installed / path.get<std::string>()));

    // Kept backups, with --no-commit.
    writeFile(dir() / "package2" / "a.txt", "newer a");
    // A new staging name for each of the following updates, so that what an earlier one kept is
    // not in the way.
    run = corvaneRun({"update", "--json", "--no-commit", "--installed", "installed", "--staging",
                      "staging2", "package2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json kept = nlohmann::json::parse(run.out);
    EXPECT_EQ(kept["outcome"], "not committed");
    EXPECT_EQ(kept["backups_kept"], nlohmann::json::array({(installed / "a.txt.BAK").string()}));
    // "new a" and not "old a": the first update was committed, so its result is what this one
    // replaced.
    EXPECT_EQ(readFile(installed / "a.txt.BAK"), "new a");
    // With the journal on, the kept update is ended before the next one.
    run = corvaneRun(
        {"update", "--json", "--installed", "installed", "--staging", "staging5", "package2"});
    // Status 3 is kept apart from a refusal (2) and a failed step (1): an update is waiting for
    // its commit or rollback, and a script can react to that.
    EXPECT_EQ(run.status, 3);
    const nlohmann::json unfinished = nlohmann::json::parse(run.out);
    EXPECT_EQ(unfinished["outcome"], "unfinished");
    EXPECT_EQ(unfinished["exit_status"], 3);
    // Ends the kept update. The refusal checked next would otherwise be hidden by the unfinished
    // one.
    ASSERT_EQ(corvaneRun({"commit", "--installed", "installed"}).status, 0);

    // Refused: the reason is the line on standard error.
    writeFile(dir() / "package3" / "keep.txt" / "x", "x");
    run = corvaneRun(
        {"update", "--json", "--installed", "installed", "--staging", "staging3", "package3"});
    EXPECT_EQ(run.status, 2);
    const nlohmann::json refused = nlohmann::json::parse(run.out);
    EXPECT_EQ(refused["outcome"], "refused");
    EXPECT_EQ(refused["exit_status"], 2);
    // The document holds the reason without the leading "corvane: ", which only the line on
    // standard error has.
    const std::string reason = "update: " + (installed / "keep.txt").string() +
                               ": a file is in the way of the directory keep.txt of " +
                               (dir() / "package3").string();
    EXPECT_EQ(refused["reason"], reason);
    EXPECT_EQ(lines(run.err).front(), "corvane: " + reason);
    // Refused while planning, so no step was begun.
    EXPECT_EQ(refused["steps"], nlohmann::json::array());

    // A dry run.
    run = corvaneRun({"update", "--json", "-n", "--installed", "installed", "--staging", "staging4",
                      "package3"});
    EXPECT_EQ(run.status, 2);
    writeFile(dir() / "package4" / "z.txt", "z");
    run = corvaneRun({"update", "--json", "-n", "--installed", "installed", "--staging", "staging4",
                      "package4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json dry = nlohmann::json::parse(run.out);
    EXPECT_EQ(dry["outcome"], "dry run");
    EXPECT_EQ(dry["added"], nlohmann::json::array({"z.txt"}));
    EXPECT_FALSE(fs::exists(installed / "z.txt"));
}

// --- progress -------------------------------------------------------------------------------

TEST_F(CorvaneHostTest, ProgressIsShownOnATerminalOnly) {
    // RETRY=TRUE pauses 1000 ms before the second attempt at an immutable file: the apply
    // step lasts long enough for the status line.
    const fs::path config = dir() / "config";
    writeFile(config / "Corvane.ini", "[CONFIG]\nRETRY=TRUE\nROLLBACK=TRUE\n"
                                      "[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n");
    fs::copy_file(std::string(CORVANE_TEST_PREFIX) + "/etc/corvane/LogCorvane_CORVANE.xml",
                  config / "LogCorvane_CORVANE.xml");
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(installed / "z.txt", "old z");
    writeFile(dir() / "package" / "a.txt", "new a");
    writeFile(dir() / "package" / "z.txt", "new z");
    // a.txt is copied, then z.txt fails and is tried again after the pause. During it 1 of 2
    // entries is done, which is the figure the status line must show.
    makeImmutable(installed / "z.txt");

    // A pseudo-terminal: script runs the command with standard error on it.
    const std::string command = corvane + " update --config " + config.string() +
                                " --installed installed --staging staging package";
    // -e makes script return the status of the command, -q leaves out its own messages, and
    // /dev/null takes the recording. The command stands in single quotes, so its paths must not
    // contain one.
    const HostRun pty = corvaneRunShell("script -qec '" + command + "' /dev/null");
    EXPECT_EQ(pty.status, 1) << pty.out;
    // A carriage return and the escape sequence that erases to the end of the line come before
    // each text, so a new status overwrites the old one in place. The final line of the step
    // starts the same way and thereby removes the status line.
    EXPECT_NE(pty.out.find("\r\033[Kcorvane: apply: 1 of 2 entries"), std::string::npos) << pty.out;
    EXPECT_NE(pty.out.find("\r\033[Kcorvane: apply: copy of 2 entries into "), std::string::npos)
        << pty.out;

    // Standard error a file: no status line, only the lines of each step.
    // The rollback gave the package its files back: the same command runs again.
    const HostRun file = corvaneRun({"update", "--config", config.string(), "--installed",
                                     "installed", "--staging", "staging", "package"});
    EXPECT_EQ(file.status, 1);
    // Neither a carriage return nor an escape sequence may reach a file, where they would be left
    // as stray characters.
    EXPECT_EQ(file.err.find('\r'), std::string::npos) << file.err;
    EXPECT_EQ(file.err.find("\033["), std::string::npos) << file.err;
    EXPECT_NE(file.err.find("corvane: apply: copy of 2 entries into "), std::string::npos);
}

// --- the log and the configuration ----------------------------------------------------------

TEST_F(CorvaneHostTest, EachLogLineCarriesTheProcessIdAndASuccessWritesNoWarn) {
    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(dir() / "package" / "a.txt", "new a");
    writeFile(dir() / "package" / "new" / "n.txt", "n");
    const HostRun run =
        corvaneRun({"update", "--installed", "installed", "--staging", "staging", "package"});
    ASSERT_EQ(run.status, 0) << run.err;
    // A second process writes to the same log, so that lines with two different ids are there to
    // be told apart.
    const HostRun second = corvaneRun({"call", "writeLog", "second run"});
    ASSERT_EQ(second.status, 0);
    const std::vector<std::string> log = lines(readFile(logFile()));
    ASSERT_FALSE(log.empty());
    std::size_t first = 0, other = 0;
    for (const std::string& line : log) {
        SCOPED_TRACE(line);
        // Date, time, the process id in brackets, the level padded to five characters, and the
        // message. The whole line has to match, so a record broken over two lines fails.
        const std::regex shape("[0-9-]+ [0-9:,]+ \\[([0-9]+)\\] (INFO |DEBUG|WARN |ERROR) .*");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape));
        const pid_t pid = std::stoi(match[1]);
        EXPECT_TRUE(pid == run.pid || pid == second.pid);
        // The conditional yields one of the two variables itself, and the increment applies to it.
        ++(pid == run.pid ? first : other);
        EXPECT_EQ(line.find(" WARN "), std::string::npos);
    }
    // An update logs many records and their number may change, so a lower bound is enough. The
    // second run makes exactly 4.
    EXPECT_GT(first, 10u);
    EXPECT_EQ(other, 4u);
}

TEST_F(CorvaneHostTest, TheSampleLogRotatesBySize) {
    // The sample configuration with a smaller size: 10MB becomes 2KB.
    std::string xml =
        readFile(std::string(CORVANE_TEST_PREFIX) + "/etc/corvane/LogCorvane_CORVANE.xml");
    const std::size_t size = xml.find("value=\"10MB\"");
    ASSERT_NE(size, std::string::npos) << xml;
    // value="10MB" is 12 characters long: 6 for value=, 2 quotes and 4 for the size. The new text
    // is one shorter, which replace allows.
    xml.replace(size, 12, "value=\"2KB\"");
    // The list of names below depends on this number: the current file and 4 older ones make 5.
    ASSERT_NE(xml.find("<param name=\"MaxBackupIndex\" value=\"4\"/>"), std::string::npos);
    const fs::path config = dir() / "config";
    writeFile(config / "LogCorvane_CORVANE.xml", xml);
    fs::copy_file(std::string(CORVANE_TEST_PREFIX) + "/etc/corvane/Corvane.ini",
                  config / "Corvane.ini");

    const std::string text(300, 'x');
    // Each run is a process of its own, so the rotation has to work with the file size found at
    // the start and not with a count kept in memory. At the lowest estimate this writes 60 * 4 *
    // 80 = 19200 bytes, while 5 files of 2048 bytes hold 10240.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(corvaneRun({"--config", config.string(), "call", "writeLog", text}).status, 0);
    // 60 runs of 4 records of about 80 to 400 bytes: far more than 5 files of 2 KB.
    for (const char* name :
         {"corvane.log", "corvane.log.1", "corvane.log.2", "corvane.log.3", "corvane.log.4"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(home() / name));
        // A record that starts below the limit may end above it. The 600 bytes leave room for the
        // longest one, which carries the 300 characters of text.
        EXPECT_LE(fs::file_size(home() / name), 2048u + 600u);
        EXPECT_NE(readFile(home() / name).find(" INFO  "), std::string::npos);
    }
    // The oldest file is dropped and not renamed further.
    EXPECT_FALSE(fs::exists(home() / "corvane.log.5"));
}

TEST_F(CorvaneHostTest, AnotherConfigurationDirectoryIsReadInstead) {
    // A byte-order mark and EXT=.old: the host reads it as the library does.
    const fs::path config = dir() / "config";
    // The three bytes EF BB BF are the UTF-8 byte-order mark. The last hex escape ends there
    // because "[" is no hex digit; a letter from A to F in its place would be read as part of it.
    // Lines end with CR LF, which the reader has to accept too.
    writeFile(config / "Corvane.ini", "\xEF\xBB\xBF[CONFIG]\r\nROLLBACK=TRUE\r\nEXT=.old\r\n"
                                      "[PRIMARY_APPLICATION]\r\nValue=corvane|Other\r\n");
    // The second part of Value selects the log configuration, in upper case: Other leads to
    // LogCorvane_OTHER.xml, as Corvane leads to LogCorvane_CORVANE.xml in the sample.
    writeFile(config / "LogCorvane_OTHER.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
              "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
              "    <param name=\"File\" value=\"" +
                  (config / "other.log").string() +
                  "\"/>\n"
                  "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
                  "      <param name=\"ConversionPattern\" value=\"%-5p %m%n\"/>\n"
                  "    </layout>\n"
                  "  </appender>\n"
                  "  <logger name=\"Corvane\" additivity=\"false\">\n"
                  "    <level value=\"INFO\"/><appender-ref ref=\"file\"/>\n"
                  "  </logger>\n"
                  "</log4j:configuration>\n");
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
    };
    // Takes the place of the value that corvaneRun sets for this variable, since options.env is
    // applied later.
    RunOptions byVariable;
    byVariable.env["CORVANE_CONFIG_DIR"] = config.string();
    // Three ways to name the same directory. In the first two the environment still points to the
    // fixture's configuration, so they also show that the option wins over the variable.
    const std::vector<Case> cases = {
        {{"--config", config.string(), "call", "getNameLog"}, RunOptions()},
        {{"--config=config", "call", "getNameLog"}, RunOptions()},
        {{"call", "getNameLog"}, byVariable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const HostRun run = corvaneRun(c.args, c.options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, (config / "other.log").string() + "\n");
    }
    // Without it, exactly as before: the configuration beside the library.
    RunOptions beside;
    // Removes the variable that the helper sets, which leaves the host without any directory named
    // to it.
    beside.env["CORVANE_CONFIG_DIR"] = std::nullopt;
    EXPECT_EQ(corvaneRun({"call", "getNameLog"}, beside).out, logFile().string() + "\n");

    const fs::path installed = dir() / "installed";
    writeFile(installed / "a.txt", "old a");
    writeFile(dir() / "package" / "a.txt", "new a");
    const HostRun run = corvaneRun({"update", "--config", config.string(), "--no-commit",
                                    "--installed", "installed", "--staging", "staging", "package"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The suffix is written .old in Corvane.ini and appears as .OLD in the name of the backup.
    EXPECT_EQ(run.out, (installed / "a.txt.OLD").string() + "\n");
    EXPECT_NE(run.err.find("corvane: not committed: 1 backup of replaced files kept beside them"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(installed / "a.txt.OLD"), "old a");
    EXPECT_NE(readFile(config / "other.log").find("INFO  Entering applyCopyMaj\n"),
              std::string::npos);

    // The commands on a tree take it after their name too: this configuration has no journal.
    const HostRun status =
        corvaneRun({"status", "--installed", "installed", "--config", config.string()});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "corvane: " + installed.string() +
                              ": no journal is configured (JOURNAL in Corvane.ini), so no "
                              "unfinished update is known\n");
    // Run with the fixture's configuration, which has a journal. The journal knows nothing of the
    // kept update, because that one ran under the other configuration.
    EXPECT_EQ(corvaneRun({"status", "--installed", "installed"}).out,
              "corvane: " + installed.string() + ": no unfinished update\n");
    EXPECT_EQ(corvaneRun({"status", "--config", "missing", "--installed", "installed"}).err,
              "corvane: status: --config missing: not an existing directory\n");

    // The place of the option decides who reports it: before the command the message has no
    // command name, after it the name is included. In the update case --installed is missing as
    // well, and the configuration is complained about first.
    EXPECT_EQ(corvaneRun({"--config", "missing", "call", "getNameLog"}).err,
              "corvane: --config missing: not an existing directory\n");
    EXPECT_EQ(corvaneRun({"update", "--config", "missing"}).err,
              "corvane: update: --config missing: not an existing directory\n");
}

TEST_F(CorvaneHostTest, WithoutHomeTheLogGoesToAPrivateDirectory) {
    // nobody's home directory cannot be written: the log goes to TMPDIR/corvane-UID.
    const fs::path tmp = dir() / "tmp";
    fs::create_directories(tmp);
    // Mode 01777, like the system's own /tmp, so that any user can create a directory in it.
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    // Mode 0711: the other user can pass through to tmp by its name but cannot list or change the
    // test directory.
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    RunOptions options;
    options.env["HOME"] = std::nullopt;
    options.env["TMPDIR"] = tmp.string();
    options.uid = 65534;
    options.gid = 65534;
    options.program = programForEveryone();
    ASSERT_FALSE(options.program.empty());
    const HostRun run = corvaneRun({"call", "getNameLog"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    // The last part of the directory name is the uid the child runs with.
    const fs::path expected = tmp / "corvane-65534" / "corvane.log";
    EXPECT_EQ(run.out, expected.string() + "\n");
    struct stat st;
    // lstat does not follow links, so a link in the place of the directory would show up in its
    // owner and mode.
    ASSERT_EQ(lstat(expected.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The mask leaves the permission bits and drops the file type. Mode 0700 keeps other users
    // from reading the log.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(readFile(expected).find(" INFO  Entering getNameLog\n"), std::string::npos);

    // A log that cannot be opened: the host says so.
    RunOptions nowhere;
    writeFile(dir() / "a-file", "not a directory");
    // HOME names a regular file, so a path below it fails with "Not a directory" for root as well.
    // Missing write permission would not do here, as root is not bound by it.
    nowhere.env["HOME"] = (dir() / "a-file").string();
    writeFile(dir() / "package" / "a.txt", "a");
    fs::create_directories(dir() / "installed");
    const HostRun update = corvaneRun(
        {"update", "-v", "--installed", "installed", "--staging", "staging", "package"}, nowhere);
    // The update goes through without a log. The last line of -v, which otherwise tells where the
    // log is, then tells why there is none.
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(lines(update.err).back(),
              "corvane: no log: " + (dir() / "a-file" / "corvane.log").string() +
                  " cannot be opened: Not a directory");
}

} // namespace
