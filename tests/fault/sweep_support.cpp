/*
 * Runs test steps in a forked child under a fault library and gives the parent the means to
 * inspect them. ChildRun joins both processes with two pipes: the child sends a StepReport up and
 * then waits for a byte from above, so the parent can look at the disk while the child stands
 * still. SweepTest steers the fault library through environment variables, parses its trace file
 * and takes snapshots of the trees. namesFailingCall() closes the circle by matching a traced call
 * with the log records.
 */
#include "sweep_support.h"

#include "corvane_fault.h"
#include "../common/test_tree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

namespace {

// A pipe may take fewer bytes than offered, and a signal may interrupt the call, so it loops until
// all are written. A result of 0 counts as failure and cannot make it spin.
bool writeWhole(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/* false at the end of the stream, before any byte of the block. */
bool readWhole(int fd, void* data, std::size_t size) {
    // An end in the middle of the block or a read error gives false as well; data may then be
    // partly filled and must not be used.
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A path ending in a slash gives an empty name, and dirName() then returns the path without that
// slash.
std::string baseName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string dirName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

/* The reference file a rewrite's temporary file stands for: "<file>.<pid>[.<n>].tmp". */
const std::regex& rewriteTemporary() {
    // "list.txt.4242.tmp" yields "list.txt" as the first group, the name that log records use.
    static const std::regex pattern(R"(^(.*)\.[0-9]+(\.[0-9]+)?\.tmp$)");
    return pattern;
}
} // namespace

// Other values, such as "1", leave the sampled sweep in place.
bool fullSweep() {
    const char* sweep = std::getenv("CORVANE_SWEEP");
    return sweep != nullptr && std::string(sweep) == "full";
}

std::string describe(const Fault& fault) {
    const std::string point = "call " + std::to_string(fault.at) + " " + fault.mode;
    return fault.mode == "kill" ? point : point + " " + fault.error;
}

std::string showSnapshot(const Snapshot& snapshot) {
    std::string text;
    for (const auto& entry : snapshot)
        text += "  " + entry.first + " = \"" + entry.second + "\"\n";
    return text;
}

/* ---- ChildRun ------------------------------------------------------------------------- */

ChildRun::ChildRun(const Body& body) {
    // Index 0 is the reading end of each pipe: up carries reports to the parent, down carries the
    // go-ahead to the child.
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(up[0]);
        close(down[1]);
        m_up = up[1];
        m_down = down[0];
        body(*this);
        // No exit handlers: the test process owns the library, gtest and the log.
        _exit(0);
    }
    // If the parent kept its copy of the writing end, next() would not see the end of the stream
    // when the child dies and would block.
    close(up[1]);
    close(down[0]);
    m_up = up[0];
    m_down = down[1];
    if (m_pid < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
}

ChildRun::~ChildRun() {
    // Covers a test that left early through a failed assertion. Such a child may be blocked in
    // report(); it is killed, and the wait keeps it from staying a zombie.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_up >= 0)
        close(m_up);
    if (m_down >= 0)
        close(m_down);
}

bool ChildRun::next(StepReport& report) {
    // Blocks until a report arrives or the child's end closes. The struct crosses as raw bytes,
    // which works because both sides are the same program and requires StepReport to stay free of
    // pointers and strings.
    return m_pid > 0 && readWhole(m_up, &report, sizeof report);
}

void ChildRun::proceed() {
    const char go = 'g';
    if (!writeWhole(m_down, &go, 1))
        ADD_FAILURE() << "the child is gone";
}

bool ChildRun::finish() {
    if (m_pid <= 0 || m_reaped)
        return false;
    // Closing the pipe ends a pending wait in report(), and the child exits with 0. So finish()
    // also works without proceed(). The -1 stops the destructor from closing the descriptor twice.
    close(m_down);
    m_down = -1;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    // After a kill finish() returns false, but the signal is kept for killedBySigkill().
    m_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ChildRun::report(int result) {
    StepReport report;
    report.result = result;
    report.counted = corvane_fault_count();
    report.injected = corvane_fault_injected();
    // Exit code 3 makes finish() return false in the parent.
    if (!writeWhole(m_up, &report, sizeof report))
        _exit(3);
    char go = 0;
    if (!readWhole(m_down, &go, 1))
        _exit(0); // the test has seen enough
}

/* ---- SweepTest ------------------------------------------------------------------------ */

const std::vector<std::string>& SweepTest::trees() {
    // This list serves as the fault scope, as the trees deleted before each point and as what
    // outside() leaves out. A new tree has to be added here to be counted at all.
    static const std::vector<std::string> names{"inst", "merged", "p1", "p2", "refs", "journal"};
    return names;
}

void SweepTest::SetUp() {
    CorvaneTest::SetUp();
    makeDirs(faultDir());
    // The scope is set before the library opens its log, so that the log's descriptor is
    // never one the fault library counts.
    std::string scope;
    for (const std::string& name : trees())
        scope += (scope.empty() ? "" : ":") + path(name);
    setenv("CORVANE_FAULT_SCOPE", scope.c_str(), 1);
    setenv("CORVANE_FAULT_AT", "0", 1);
    unsetenv("CORVANE_FAULT_COUNT_FILE");
    unsetenv("CORVANE_FAULT_TRACE");
    corvane_fault_reload();
    // Counting stays paused until arm(), so files written by a set-up do not shift the call
    // numbers.
    corvane_fault_pause(1);

    CorvaneSetup setup;
    setup.level = "INFO";
    ASSERT_NO_FATAL_FAILURE(load(setup));
}

void SweepTest::configure(bool retry, bool rollback, const std::string& configLines) {
    // configLines falls into the [CONFIG] section and must end with a line break, or the next
    // section header would join its last line.
    writeFile(path("Corvane.ini"), std::string("[CONFIG]\nRETRY=") + (retry ? "TRUE" : "FALSE") +
                                       "\nROLLBACK=" + (rollback ? "TRUE" : "FALSE") + "\n" +
                                       configLines + "[PRIMARY_APPLICATION]\nValue=" + hostName() +
                                       "|Test\n");
}

// Runs in the child, so these variables do not reach the parent or the next point. The pause is
// lifted last, once the new settings are loaded.
void SweepTest::arm(const Fault& fault) {
    setenv("CORVANE_FAULT_AT", std::to_string(fault.at).c_str(), 1);
    setenv("CORVANE_FAULT_ERRNO", fault.error.c_str(), 1);
    setenv("CORVANE_FAULT_MODE", fault.mode.c_str(), 1);
    setenv("CORVANE_FAULT_TRACE", (faultDir() + "/trace").c_str(), 1);
    corvane_fault_reload();
    corvane_fault_pause(0);
}

void SweepTest::disarm() {
    corvane_fault_pause(1);
}

std::vector<TracedCall> SweepTest::trace() const {
    std::vector<TracedCall> calls;
    std::istringstream in(readFile(faultDir() + "/trace"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        std::string token;
        while (words >> token)
            tokens.push_back(token);
        TracedCall call;
        call.line = line;
        // Skips lines too short to hold a number, a function, "=" and a result.
        if (tokens.size() < 4)
            continue;
        call.n = std::stoul(tokens[0]);
        call.function = tokens[1];
        std::size_t i = 2;
        // In "7 rename /a /b = ..." the words before "=" are the paths. The last word of the line
        // tells whether the fault struck this call.
        for (; i < tokens.size() && tokens[i] != "="; ++i)
            call.paths.push_back(tokens[i]);
        call.injected = tokens.back() == "injected";
        calls.push_back(call);
    }
    return calls;
}

// The pointer is valid as long as calls is neither changed nor destroyed.
const TracedCall* SweepTest::hit(const std::vector<TracedCall>& calls, const Fault& fault) {
    for (const TracedCall& call : calls)
        if (call.n == fault.at)
            return &call;
    return nullptr;
}

// Samples every fifth call for the listed errors, each with its own remainder: of 12 calls ENOSPC
// gets 1, 6 and 11, EACCES gets 2, 7 and 12, EROFS gets 3 and 8. An error not in the list gets all
// calls. The remainder is the position plus one, so a fifth name would get 5, which n % 5 cannot
// reach.
std::vector<unsigned long> SweepTest::points(unsigned long total, const std::string& error) {
    static const std::vector<std::string> others{"ENOSPC", "EACCES", "EROFS"};
    unsigned long residue = 0;
    for (std::size_t i = 0; i < others.size(); ++i)
        if (others[i] == error)
            residue = i + 1;
    std::vector<unsigned long> chosen;
    for (unsigned long n = 1; n <= total; ++n)
        if (fullSweep() || residue == 0 || n % 5 == residue)
            chosen.push_back(n);
    return chosen;
}

// Keys are relative to the tree and lose the slash by which tree() marks a directory, so they
// match the scenario's maps.
Snapshot SweepTest::snapshot(const std::string& relative) const {
    Snapshot content;
    const std::string root = path(relative);
    for (const std::string& entry : tree(root)) {
        if (entry.back() == '/')
            content[entry.substr(0, entry.size() - 1)] = DIRECTORY;
        else
            content[entry] = readFile(root + "/" + entry);
    }
    return content;
}

Snapshot SweepTest::outside() const {
    std::set<std::string> skipped(trees().begin(), trees().end());
    skipped.insert({"fault", "corvane.log", "libCorvane.so"});
    Snapshot content;
    for (const std::string& entry : tree(dir())) {
        // The first path component decides: "inst/a.txt" is skipped because of "inst".
        const std::string top = entry.substr(0, entry.find('/'));
        if (skipped.count(top) != 0)
            continue;
        if (entry.back() == '/')
            content[entry.substr(0, entry.size() - 1)] = DIRECTORY;
        else
            content[entry] = readFile(path(entry));
    }
    return content;
}

void SweepTest::removeTrees() {
    for (const std::string& name : trees())
        cvshared::removeTree(path(name));
    // aside is not in trees(), since outside() must see it, and so needs its own removal.
    cvshared::removeTree(path("aside"));
}

bool SweepTest::isTemporary(const std::string& relative) {
    const std::string name = baseName(relative);
    return name.rfind(".cvcopy-", 0) == 0 || std::regex_match(name, rewriteTemporary());
}

::testing::AssertionResult SweepTest::namesFailingCall(const Records& records,
                                                       const TracedCall& call) const {
    // Each candidate with whether a longer path may follow it in the record.
    std::vector<std::pair<std::string, bool>> candidates;
    // Turns each absolute path of the call into the form a record would use. One of them found in
    // one Error or Warn record is enough.
    for (const std::string& posix : call.paths) {
        if (posix.empty() || posix[0] != '/')
            continue;
        const std::string name = baseName(posix);
        std::smatch match;
        // A temporary name, or a file with no name yet (O_TMPFILE, which /proc shows as
        // "#inode (deleted)"): the records name the target in that directory.
        const bool nameless = name.size() > 1 && name[0] == '#' &&
                              name.find_first_not_of("0123456789", 1) == std::string::npos;
        if (name.rfind(".cvcopy-", 0) == 0 || name.rfind(".cvlink-", 0) == 0 || nameless)
            candidates.push_back({win(dirName(posix)) + "\\", true});
        else if (posix.back() == '/') // a file with no name yet, opened in that directory
            candidates.push_back({win(posix.substr(0, posix.size() - 1)) + "\\", true});
        else if (std::regex_match(name, match, rewriteTemporary()))
            candidates.push_back({win(dirName(posix) + "/" + match[1].str()), false});
        else
            candidates.push_back({win(posix), false});
    }
    for (const LogRecord& record : records) {
        if (record.level != "ERROR" && record.level != "WARN")
            continue;
        for (const auto& candidate : candidates) {
            std::string::size_type at = record.text.find(candidate.first);
            while (at != std::string::npos) {
                const std::string::size_type end = at + candidate.first.size();
                // A full file name must end at a blank, a line break or the end of the text, so
                // a.txt is not found in a.txt.BAK. A directory candidate ends with a backslash and
                // may be followed by a longer path.
                if (candidate.second || end == record.text.size() || record.text[end] == ' ' ||
                    record.text[end] == '\n')
                    return ::testing::AssertionSuccess();
                // Goes on after a rejected match, as the same record may name the file again
                // further along.
                at = record.text.find(candidate.first, at + 1);
            }
        }
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "no Error or Warn record names the failing call \"" << call.line << "\"; records:";
    for (const LogRecord& record : records)
        if (record.level == "ERROR" || record.level == "WARN")
            failure << "\n  " << record;
    return failure;
}
