/* The fault library itself: a child process (fault_probe) runs a script of file calls with
 * libcorvane_fault.so preloaded; the tests check which calls were counted, which one failed
 * and how, and what reached the disk. */
#include <gtest/gtest.h>
#include "../common/test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Drives a probe process under the fault library and compares three views of a run: the steps the
// probe printed, the count and trace files the library wrote, and the tree left on disk. A test
// fills in/ (the scope) and out/, passes settings through config() to run(), then reads trace()
// and count() before the next run starts both files afresh. The two copy tests first run without a
// fault to learn how many calls are made, then repeat the copy on a fresh tree with each call
// failing in turn. The environment below is the base of what the probe receives.
extern char** environ;

namespace {

// A map holds one value per variable, which lets config() override a default by assigning to the
// same key.
typedef std::map<std::string, std::string> Env;
typedef std::vector<std::string> Lines;

// The outcome of one probe process. A step line reads "2 rename 0 0": step number, name, result
// and error.
struct ProbeRun {
    bool killed = false; // ended by SIGKILL
    // Stays -1 when the probe ended by a signal or could not be run; 127 means that execve failed.
    int exitCode = -1;
    Lines steps; // what the probe printed, one line per step
};

// A missing file gives an empty string, just as an empty file does; use exists() where the
// difference matters.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The assertion returns from this helper alone: the test is marked as failed, but its caller goes
// on.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The newline that ends the text adds no empty last element: "a\nb\n" gives two lines.
Lines splitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Lists hidden names too, so that a leftover such as ".cvcopy-..." shows up. A directory that
// cannot be opened gives an empty list.
Lines entries(const std::string& dir) {
    Lines names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

class FaultLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-fault-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        char resolved[PATH_MAX];
        // Trace lines are compared as text with paths built from m_dir, so links in the temporary
        // directory's path are resolved once, here.
        ASSERT_NE(realpath(pattern, resolved), nullptr);
        m_dir = resolved;
        // Needs m_dir, since in() and out() build on it.
        resetTrees();
    }
    void TearDown() override { cvshared::removeTree(m_dir); }

  public:
    // Empties in/ and out/ between the runs of one test. The count and trace files lie beside them
    // and are left alone; the library restarts those itself when the next probe loads it.
    void resetTrees() {
        cvshared::removeTree(in(""));
        cvshared::removeTree(out(""));
        ASSERT_EQ(mkdir(in("").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(out("").c_str(), 0755), 0);
    }

    // in("") is the directory itself without a trailing slash, so in("") + "x" names the sibling
    // "inx" and not an entry of in/.
    std::string in(const std::string& rel) const {
        return m_dir + "/in" + (rel.empty() ? "" : "/" + rel);
    }
    std::string out(const std::string& rel) const {
        return m_dir + "/out" + (rel.empty() ? "" : "/" + rel);
    }
    std::string countFile() const { return m_dir + "/count"; }
    std::string traceFile() const { return m_dir + "/trace"; }

    /* The scope is in/; the count and trace files lie outside it. */
    Env config(const Env& extra = Env()) const {
        Env env = {{"CORVANE_FAULT_SCOPE", in("")},
                   {"CORVANE_FAULT_COUNT_FILE", countFile()},
                   {"CORVANE_FAULT_TRACE", traceFile()}};
        // Applied after the defaults, so a test's own setting wins over one with the same key.
        for (const auto& entry : extra)
            env[entry.first] = entry.second;
        return env;
    }

    Lines trace() const { return splitLines(readFile(traceFile())); }
    // The raw text of the file, newline included: seven counted calls read as "7\n".
    std::string count() const { return readFile(countFile()); }

  protected:
    // Starts the probe with args as its script, collects its standard output through a pipe until
    // end of file, then reaps it. Environment and argument vectors are complete before the fork,
    // which leaves the child nothing to do but redirect its output and exec.
    ProbeRun run(const Env& env, const Lines& args) const {
        ProbeRun result;
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Fault settings inherited from the test's own environment would mix with those of
            // env, and a second LD_PRELOAD or ASAN_OPTIONS entry would make it unclear which one
            // counts. They are dropped here and set anew below.
            if (entry.rfind("CORVANE_FAULT_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0 ||
                entry.rfind("ASAN_OPTIONS=", 0) == 0)
                continue;
            envText.push_back(entry);
        }
        envText.push_back(std::string("LD_PRELOAD=") + CORVANE_FAULT_LIBRARY);
        /* In a sanitized build the probe carries the sanitizer runtime, which comes after the
           preloaded library; that order is the one wanted here. */
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The caller's options are kept and the extra one is appended after a colon, so it comes
        // last.
        envText.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
        for (const auto& entry : env)
            envText.push_back(entry.first + "=" + entry.second);
        // These vectors hold pointers into envText, probe and argsCopy. None of the three may grow
        // or change from here until the exec: a reallocation would leave the pointers dangling.
        std::vector<char*> envp, argv;
        for (std::string& entry : envText)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        std::string probe = CORVANE_FAULT_PROBE;
        argv.push_back(&probe[0]);
        // execve takes pointers to non-const characters, hence a copy of the const argument list.
        Lines argsCopy = args;
        for (std::string& arg : argsCopy)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            // The probe writes its steps to standard output, which becomes the pipe's write end;
            // the two original descriptors are then no longer needed.
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
            execve(argv[0], argv.data(), envp.data());
            // Reached when execve failed. _exit keeps the forked copy of the test program from
            // running its exit handlers or flushing its buffers.
            _exit(127);
        }
        // As long as the parent holds a write end, read() below would not see end of file after
        // the probe is gone, and the loop would hang.
        close(pipeFds[1]);
        std::string output;
        char buffer[4096];
        ssize_t n;
        // The pipe is drained before waitpid: a probe that filled the pipe would block on write
        // while the parent waited for it to end. A read interrupted by a signal is tried again. If
        // fork failed, no writer is left, so the loop ends at once and the check of pid reports
        // it.
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run the probe";
            return result;
        }
        // Another signal, from a crash for instance, gives killed false and exitCode -1, so it is
        // not mistaken for the kill a test asked for.
        result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.steps = splitLines(output);
        return result;
    }

    std::string m_dir;
};

/* Five steps of one call each; the tree they work on, and whether each one's effect is seen. */
struct SingleCallScript {
    // Refers to the running test, so the paths follow its current directory; in() is public for
    // this use.
    const FaultLibraryTest& t;
    // The order here must match name() and done(). All five calls lie in the scope, so step N is
    // also counted call N, and no step uses a file of another, so one failure leaves the rest
    // unaffected.
    Lines args() const {
        return {"mkdir",    t.in("a"), "rename",   t.in("f1"), t.in("f2"), "unlink",
                t.in("f3"), "link",    t.in("f4"), t.in("f5"), "rmdir",    t.in("e")};
    }
    const char* name(int step) const {
        static const char* const names[] = {"mkdir", "rename", "unlink", "link", "rmdir"};
        // Steps are numbered from 1, as the probe prints them.
        return names[step - 1];
    }
    // Creates the sources alone; a, f2 and f5 must be absent, since their presence is what done()
    // looks for. It needs fresh trees: the mkdir fails if e is still there.
    void prepare() const {
        writeFile(t.in("f1"), "1");
        writeFile(t.in("f3"), "3");
        writeFile(t.in("f4"), "4");
        ASSERT_EQ(mkdir(t.in("e").c_str(), 0755), 0);
    }
    // Judges a step by the disk and not by the probe's report. The rename needs both halves, f2
    // present and f1 gone, and the link is checked through the bytes read from f5.
    bool done(int step) const {
        switch (step) {
        case 1:
            return exists(t.in("a"));
        case 2:
            return exists(t.in("f2")) && !exists(t.in("f1"));
        case 3:
            return !exists(t.in("f3"));
        case 4:
            return readFile(t.in("f5")) == "4";
        default:
            return !exists(t.in("e"));
        }
    }
    std::string ok(int step) const { return std::to_string(step) + " " + name(step) + " 0 0"; }
    // For example, failed(3, "EROFS") is "3 unlink -1 EROFS".
    std::string failed(int step, const std::string& err) const {
        return std::to_string(step) + " " + name(step) + " -1 " + err;
    }
};

TEST_F(FaultLibraryTest, CountsOnlyTheCallsOnTheScope) {
    // Of the twelve numbered steps, five concern out/ (mkdir, open, write, close, unlink), which
    // leaves seven to count. "hello" goes to the probe's standard output, is not counted and takes
    // no step number.
    const ProbeRun r =
        run(config(), {"mkdir",  in("d"),   "mkdir",  out("d"),  "open",    in("d/f"),  "write",
                       "abc",    "stdout",  "hello",  "close",   "open",    out("d/g"), "write",
                       "xyz",    "close",   "rename", in("d/f"), in("d/h"), "unlink",   out("d/g"),
                       "unlink", in("d/h"), "rmdir",  in("d")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.steps, (Lines{"1 mkdir 0 0", "2 mkdir 0 0", "3 open 0 0", "4 write 3 0", "hello",
                              "5 close 0 0", "6 open 0 0", "7 write 3 0", "8 close 0 0",
                              "9 rename 0 0", "10 unlink 0 0", "11 unlink 0 0", "12 rmdir 0 0"}));
    EXPECT_EQ(count(), "7\n");
    const Lines lines = trace();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "1 mkdir " + in("d") + " = 0");
    // The result of an open is a descriptor number, which the test cannot foresee, so the line is
    // compared up to the equals sign.
    EXPECT_EQ(lines[1].rfind("2 open " + in("d/f") + " = ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "3 write " + in("d/f") + " = 3");
    EXPECT_EQ(lines[3], "4 close " + in("d/f") + " = 0");
    EXPECT_EQ(lines[4], "5 rename " + in("d/f") + " " + in("d/h") + " = 0");
    EXPECT_EQ(lines[5], "6 unlink " + in("d/h") + " = 0");
    EXPECT_EQ(lines[6], "7 rmdir " + in("d") + " = 0");
}

TEST_F(FaultLibraryTest, FailsTheChosenCallOnceWithTheChosenErrno) {
    SingleCallScript script{*this};
    for (const char* err : {"EIO", "ENOSPC", "EACCES", "EROFS"}) {
        for (int at = 1; at <= 5; ++at) {
            SCOPED_TRACE(std::string(err) + " at call " + std::to_string(at));
            resetTrees();
            script.prepare();
            const ProbeRun r = run(
                config({{"CORVANE_FAULT_AT", std::to_string(at)}, {"CORVANE_FAULT_ERRNO", err}}),
                script.args());
            EXPECT_EQ(r.exitCode, 0);
            Lines expected;
            for (int step = 1; step <= 5; ++step) {
                expected.push_back(step == at ? script.failed(step, err) : script.ok(step));
                // The failed call must have had no effect on disk, and the other four must have
                // had theirs.
                EXPECT_EQ(script.done(step), step != at) << "step " << step;
            }
            EXPECT_EQ(r.steps, expected);
            // A call made to fail is counted too, and the script goes on after it, so the total
            // stays 5 wherever the fault falls.
            EXPECT_EQ(count(), "5\n");
            const Lines lines = trace();
            ASSERT_EQ(lines.size(), 5u);
            const std::string suffix = std::string(" = -1 ") + err + " injected";
            EXPECT_EQ(lines[at - 1].substr(lines[at - 1].size() - suffix.size()), suffix);
        }
    }
}

TEST_F(FaultLibraryTest, FailsEveryCallFromTheChosenOneOn) {
    SingleCallScript script{*this};
    script.prepare();
    const ProbeRun r = run(config({{"CORVANE_FAULT_AT", "3"},
                                   {"CORVANE_FAULT_ERRNO", "EROFS"},
                                   {"CORVANE_FAULT_MODE", "always"}}),
                           script.args());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.steps, (Lines{script.ok(1), script.ok(2), script.failed(3, "EROFS"),
                              script.failed(4, "EROFS"), script.failed(5, "EROFS")}));
    // Calls 3 to 5 fail without being made: f3 and e are still there and f5 is absent.
    for (int step = 1; step <= 5; ++step)
        EXPECT_EQ(script.done(step), step < 3) << "step " << step;
}

TEST_F(FaultLibraryTest, KillsTheProcessRightAfterTheChosenCall) {
    SingleCallScript script{*this};
    script.prepare();
    const ProbeRun r =
        run(config({{"CORVANE_FAULT_AT", "3"}, {"CORVANE_FAULT_MODE", "kill"}}), script.args());
    EXPECT_TRUE(r.killed);
    /* The third call was made; the probe never got to report it. */
    EXPECT_EQ(r.steps, (Lines{script.ok(1), script.ok(2)}));
    // Step 3 shows its effect on disk although its report is missing, which sets a kill apart from
    // a failure.
    for (int step = 1; step <= 5; ++step)
        EXPECT_EQ(script.done(step), step <= 3) << "step " << step;
    // Count and trace are both written before the signal arrives, and the trace line carries the
    // call's real result with no "injected".
    EXPECT_EQ(count(), "3\n");
    EXPECT_EQ(trace().back(), "3 unlink " + in("f3") + " = 0");
}

TEST_F(FaultLibraryTest, DescriptorsCountOnlyWhileTheyHoldAFileOfTheScope) {
    /* The second open very likely gets the descriptor number the first one had. */
    const ProbeRun r = run(
        config(), {"open", in("f"), "close", "open", out("g"), "write", "abc", "fsync", "close"});
    EXPECT_EQ(r.steps, (Lines{"1 open 0 0", "2 close 0 0", "3 open 0 0", "4 write 3 0",
                              "5 fsync 0 0", "6 close 0 0"}));
    // The open and close of in/f. If the close did not end the tracking, a reused descriptor
    // number would add the write, fsync and close of out/g and give 5.
    EXPECT_EQ(count(), "2\n");
    const Lines lines = trace();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "2 close " + in("f") + " = 0");
}

TEST_F(FaultLibraryTest, CountsOnlyTheChosenFamilies) {
    // Opens are not counted here, yet the write must be recognised as one on in/d/f: the library
    // has to track descriptors even when the open family is left out. The write is then call 1 and
    // the rename call 2, the one that fails.
    const ProbeRun r = run(config({{"CORVANE_FAULT_CALLS", "rename,write"},
                                   {"CORVANE_FAULT_AT", "2"},
                                   {"CORVANE_FAULT_ERRNO", "ENOSPC"}}),
                           {"mkdir", in("d"), "open", in("d/f"), "write", "abc", "fsync", "close",
                            "rename", in("d/f"), in("d/h")});
    EXPECT_EQ(r.steps, (Lines{"1 mkdir 0 0", "2 open 0 0", "3 write 3 0", "4 fsync 0 0",
                              "5 close 0 0", "6 rename -1 ENOSPC"}));
    EXPECT_EQ(trace(),
              (Lines{"1 write " + in("d/f") + " = 3",
                     "2 rename " + in("d/f") + " " + in("d/h") + " = -1 ENOSPC injected"}));
}

TEST_F(FaultLibraryTest, PauseStopsCountingAndReloadStartsAgain) {
    // mkdir a is call 1 and fails; b is made while paused. After the reload c is call 1 again and
    // fails, and d is call 2. Without the reload, c would be call 2 and succeed.
    const ProbeRun r = run(config({{"CORVANE_FAULT_AT", "1"}, {"CORVANE_FAULT_ERRNO", "EACCES"}}),
                           {"mkdir", in("a"), "pause", "mkdir", in("b"), "resume", "reload",
                            "mkdir", in("c"), "mkdir", in("d")});
    EXPECT_EQ(r.steps,
              (Lines{"1 mkdir -1 EACCES", "2 mkdir 0 0", "3 mkdir -1 EACCES", "4 mkdir 0 0"}));
    EXPECT_EQ(count(), "2\n");
    // The line for a is gone because the reload truncates the trace.
    EXPECT_EQ(trace(), (Lines{"1 mkdir " + in("c") + " = -1 EACCES injected",
                              "2 mkdir " + in("d") + " = 0"}));
}

TEST_F(FaultLibraryTest, ScopeMatchesNormalFormsAndLinkedPaths) {
    ASSERT_EQ(symlink(in("").c_str(), (m_dir + "/alias").c_str()), 0);
    // The last path is the sibling "inx": a plain prefix comparison with the scope would wrongly
    // take it in. The trace shows paths as the caller wrote them, not in normal form.
    const ProbeRun r = run(config(), {"mkdir", m_dir + "/alias/x", "mkdir", in("../out/y"), "mkdir",
                                      out("../in/z"), "mkdir", in("") + "x"});
    EXPECT_EQ(r.steps, (Lines{"1 mkdir 0 0", "2 mkdir 0 0", "3 mkdir 0 0", "4 mkdir 0 0"}));
    /* in/x through the link and in/z by "..": in the scope; out/y and the sibling "inx": not. */
    EXPECT_EQ(trace(),
              (Lines{"1 mkdir " + m_dir + "/alias/x = 0", "2 mkdir " + out("../in/z") + " = 0"}));
}

/* The platform layer's copy, with each of its calls failing in turn: the target keeps its old
   bytes or gets all the new ones, the result says which, and no temporary file is left. */
TEST_F(FaultLibraryTest, CopyFileWKeepsTheTargetWholeWhicheverCallFails) {
    const std::string oldBytes = "old target\n";
    const std::string newBytes(200000, 'n');
    auto prepare = [&] {
        resetTrees();
        writeFile(in("src"), newBytes);
        writeFile(in("dst"), oldBytes);
    };
    prepare();
    // The run without a fault: it fixes which calls the copy makes and how many, and proves that
    // the copy works before failures are judged.
    ProbeRun r = run(config(), {"copy", in("src"), in("dst")});
    ASSERT_EQ(r.steps, (Lines{"1 copy 1 0"}));
    ASSERT_EQ(readFile(in("dst")), newBytes);
    // Both files must be read now, as the runs of the sweep below replace them.
    const Lines calls = trace();
    const std::string total = count();
    const unsigned long callCount = std::strtoul(total.c_str(), nullptr, 10);
    ASSERT_GE(callCount, 6u) << total;
    std::string functions;
    // Keeps the second word of each trace line, the function. The space after each name ends it,
    // so a search for "open " does not match "openat ".
    for (const std::string& line : calls) {
        std::istringstream words(line);
        std::string n, function;
        words >> n >> function;
        functions += function + " ";
    }
    /* What the layer really calls, each caught by a wrapper: the temporary file is made with
       O_EXCL beside the target, in its directory, and renamed over it. */
    for (const char* function : {"openat ", "fchmod ", "futimens ", "close ", "renameat "})
        EXPECT_NE(functions.find(function), std::string::npos) << function << " in " << functions;

    int failures = 0;
    // Starts at 1, as 0 would mean counting without a fault. No errno is set, so each failure is
    // EIO.
    for (unsigned long at = 1; at <= callCount; ++at) {
        SCOPED_TRACE("call " + std::to_string(at) + " of " + functions);
        // Every point starts from the same tree, so that call number at is the same call as in the
        // run without a fault.
        prepare();
        r = run(config({{"CORVANE_FAULT_AT", std::to_string(at)}}), {"copy", in("src"), in("dst")});
        ASSERT_EQ(r.steps.size(), 1u);
        const std::string target = readFile(in("dst"));
        if (r.steps[0] == "1 copy 1 0") {
            EXPECT_EQ(target, newBytes);
        } else {
            ++failures;
            EXPECT_EQ(r.steps[0].rfind("1 copy 0 w", 0), 0u) << r.steps[0];
            // A failed copy must also set an error code: "w0" would be a failure without a reason.
            EXPECT_NE(r.steps[0], "1 copy 0 w0");
            EXPECT_EQ(target, oldBytes);
        }
        EXPECT_EQ(entries(in("")), (Lines{"dst", "src"})) << "a temporary file is left";
        EXPECT_EQ(readFile(in("src")), newBytes);
    }
    /* Only the close of the source may fail unnoticed: nothing depends on it. */
    EXPECT_EQ(failures, static_cast<int>(callCount) - 1);
}

/* A copy that must not replace its target is made with no name and linked into place: with
   each of its calls failing in turn, the target is absent or complete and nothing else is
   left; a file system without nameless files (EOPNOTSUPP) gets a temporary name instead. */
TEST_F(FaultLibraryTest, CopyFileExWithNoReplaceLeavesTheTargetAbsentOrWhole) {
    const std::string newBytes(200000, 'n');
    auto prepare = [&] {
        resetTrees();
        writeFile(in("src"), newBytes);
    };
    prepare();
    // The target does not exist beforehand, so the nameless file can be linked straight to its
    // name.
    ProbeRun r = run(config(), {"copynew", in("src"), in("dst")});
    ASSERT_EQ(r.steps, (Lines{"1 copynew 1 0"}));
    ASSERT_EQ(readFile(in("dst")), newBytes);
    const Lines calls = trace();
    const unsigned long callCount = std::strtoul(count().c_str(), nullptr, 10);
    std::string functions;
    for (const std::string& line : calls) {
        std::istringstream words(line);
        std::string n, function;
        words >> n >> function;
        functions += function + " ";
    }
    for (const char* function : {"open ", "copy_file_range ", "fchown ", "fchmod ", "flistxattr ",
                                 "futimens ", "linkat ", "close "})
        EXPECT_NE(functions.find(function), std::string::npos) << function << " in " << functions;
    EXPECT_EQ(functions.find("mkostemp "), std::string::npos) << functions;
    // Searched without a trailing space, so that renameat and its variants are excluded as well.
    EXPECT_EQ(functions.find("rename"), std::string::npos) << functions;

    int failures = 0;
    for (unsigned long at = 1; at <= callCount; ++at) {
        SCOPED_TRACE("call " + std::to_string(at) + " of " + functions);
        prepare();
        r = run(config({{"CORVANE_FAULT_AT", std::to_string(at)}}),
                {"copynew", in("src"), in("dst")});
        ASSERT_EQ(r.steps.size(), 1u);
        if (r.steps[0] == "1 copynew 1 0") {
            EXPECT_EQ(readFile(in("dst")), newBytes);
            EXPECT_EQ(entries(in("")), (Lines{"dst", "src"}));
        } else {
            ++failures;
            EXPECT_EQ(r.steps[0].rfind("1 copynew 0 w", 0), 0u) << r.steps[0];
            // The target must be absent, not merely incomplete: src is the sole entry left.
            EXPECT_EQ(entries(in("")), (Lines{"src"})) << "a partial or temporary file is left";
        }
        EXPECT_EQ(readFile(in("src")), newBytes);
    }
    /* Only the close of the source may fail unnoticed: nothing depends on it. */
    EXPECT_EQ(failures, static_cast<int>(callCount) - 1);

    // The nameless open refused as by a file system without it: the temporary name serves.
    prepare();
    // Call 2 is the nameless open on the directory. The errno goes in as a number because
    // EOPNOTSUPP is not among the names the library knows, and the trace prints it as a number
    // too.
    r = run(
        config({{"CORVANE_FAULT_AT", "2"}, {"CORVANE_FAULT_ERRNO", std::to_string(EOPNOTSUPP)}}),
        {"copynew", in("src"), in("dst")});
    EXPECT_EQ(r.steps, (Lines{"1 copynew 1 0"}));
    EXPECT_EQ(readFile(in("dst")), newBytes);
    EXPECT_EQ(entries(in("")), (Lines{"dst", "src"}));
    const Lines fallback = trace();
    ASSERT_GE(fallback.size(), 3u);
    EXPECT_EQ(fallback[1],
              "2 open " + in("") + "/ = -1 " + std::to_string(EOPNOTSUPP) + " injected");
    // The retry follows directly as call 3, this time with a name beside the target.
    EXPECT_EQ(fallback[2].rfind("3 openat " + in(".cvcopy-"), 0), 0u) << fallback[2];
}

/* A text stream of the layer: every failed call reaches the caller of fputs or fclose. */
TEST_F(FaultLibraryTest, TextStreamReportsEachFailedCall) {
    ProbeRun r = run(config(), {"textfile", in("t"), "line\n"});
    ASSERT_EQ(r.steps, (Lines{"1 textfile 0 0"}));
    EXPECT_EQ(readFile(in("t")), "line\r\n");
    // The three calls are open, write and close; the sweep below relies on that order.
    ASSERT_EQ(count(), "3\n");
    const Lines calls = trace();
    ASSERT_EQ(calls.size(), 3u);
    // The layer turns "\n" into "\r\n" before writing, so five characters of text become six
    // bytes.
    EXPECT_EQ(calls[1], "2 write " + in("t") + " = 6");

    // Entry at - 1 of both arrays belongs to call at. A failed open leaves no file, a failed write
    // leaves the file created but empty, and a failed close comes after all six bytes were
    // written.
    const char* const errs[] = {"EACCES", "ENOSPC", "EIO"};
    const char* const bytesLeft[] = {nullptr, "", "line\r\n"}; // null: no file
    for (int at = 1; at <= 3; ++at) {
        SCOPED_TRACE("call " + std::to_string(at));
        resetTrees();
        r = run(config({{"CORVANE_FAULT_AT", std::to_string(at)},
                        {"CORVANE_FAULT_ERRNO", errs[at - 1]}}),
                {"textfile", in("t"), "line\n"});
        // A different errno per call shows that the caller receives the error of the call that
        // failed, whether through crt_fopen, fputs or fclose.
        EXPECT_EQ(r.steps, (Lines{std::string("1 textfile -1 ") + errs[at - 1]}));
        if (bytesLeft[at - 1] == nullptr)
            EXPECT_FALSE(exists(in("t")));
        else
            EXPECT_EQ(readFile(in("t")), bytesLeft[at - 1]);
    }
}

} // namespace
