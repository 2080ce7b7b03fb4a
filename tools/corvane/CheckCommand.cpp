/* The check before the commit: one child process, its group, its time limit. */
#include "CheckCommand.h"

#include "Transaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Runs one shell command as a child in its own process group, waits for it up to a time limit, and
// turns the end of it into a result, a sentence or JSON. runCheck first writes the outcome file,
// then builds the environment that names it, forks, and polls until the child ends, the limit
// passes or an interrupt signal is noted. The CheckRun it fills is what checkFailure and checkJson
// read afterwards, together with the same CheckSetting.
extern char** environ;

namespace corvane_host {

namespace {

typedef std::chrono::steady_clock Clock;

/* The outcome file, made new (never through a name that exists) and removed when the check
   ends; a process that dies first leaves it to recover, which the journal tells of it. */
class OutcomeFile {
  public:
    // The path is remembered only once open succeeds, so the destructor never unlinks a file that
    // was there before. After a failed write it is set too, and the partial file is removed.
    OutcomeFile(const std::string& path, const nlohmann::json& outcome) {
        const std::string text = outcome.dump(2) + "\n";
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            m_path = path;
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            m_problem = "cannot write " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    ~OutcomeFile() {
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    OutcomeFile(const OutcomeFile&) = delete;
    OutcomeFile& operator=(const OutcomeFile&) = delete;

    const std::string& path() const { return m_path; }
    const std::string& problem() const { return m_problem; }

  private:
    std::string m_path;
    std::string m_problem;
};

/* corvane's environment with the check's three variables, made before the fork: the child
   calls nothing but async-signal-safe functions. */
std::vector<std::string> checkEnvironment(const CheckSetting& setting, const std::string& outcome) {
    // Inherited values of the three variables are dropped so that each name occurs once. The
    // equals sign belongs to the prefix: CORVANE_STAGING=/a is left out, while CORVANE_STAGING_X=1
    // is kept.
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("CORVANE_INSTALLED=", 0) != 0 && text.rfind("CORVANE_STAGING=", 0) != 0 &&
            text.rfind("CORVANE_OUTCOME=", 0) != 0)
            entries.push_back(text);
    }
    entries.push_back("CORVANE_INSTALLED=" + setting.installed);
    entries.push_back("CORVANE_STAGING=" + setting.staging);
    entries.push_back("CORVANE_OUTCOME=" + outcome);
    return entries;
}

// Runs in the child and never returns. A step that fails here ends in status 127, which runCheck
// reports as Failed with exit status 127, not as a check that did not start.
[[noreturn]] void execCheck(const CheckSetting& setting, char* const* envp, pid_t parent) {
    setpgid(0, 0);
    // The shell dies with corvane; a parent that died before this line is caught below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // The signal mask and ignored signals survive execve, so both are reset; otherwise the command
    // could start with SIGTERM blocked or SIGPIPE ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(signal, SIG_DFL);
    // The command reads end of file at once, and its standard output joins standard error, which
    // keeps it out of corvane's own standard output.
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 ||
        chdir(setting.installed.c_str()) != 0)
        _exit(127);
    const char* const argv[] = {"sh", "-c", setting.command.c_str(), nullptr};
    execve("/bin/sh", const_cast<char* const*>(argv), envp);
    _exit(127);
}

} // namespace

// The outcome file lives as long as this call, so the command can read it while it runs and it is
// gone when the result is returned.
CheckRun runCheck(const CheckSetting& setting, const nlohmann::json& outcome) {
    CheckRun run;
    const OutcomeFile file(setting.outcome, outcome);
    if (!file.problem().empty()) {
        run.problem = file.problem();
        return run;
    }
    const std::vector<std::string> entries = checkEnvironment(setting, file.path());
    // These pointers lead into the strings of entries, which must stay unchanged and alive until
    // the child has called execve.
    std::vector<char*> envp;
    for (const std::string& entry : entries)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        run.problem = std::string("cannot start it: ") + std::strerror(errno);
        return run;
    }
    if (child == 0)
        execCheck(setting, envp.data(), parent);
    // Both sides set the group, so that it is there before the parent may signal it.
    setpgid(child, child);

    // The limit counts from before the fork. Each pass asks for the child's end before it looks at
    // the clock, so a check found ended passes or fails on its own status even if the deadline has
    // just gone by.
    const Clock::time_point deadline = start + std::chrono::seconds(setting.timeout);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            run.problem = std::string("cannot wait for it: ") + std::strerror(errno);
            break;
        }
        const bool late = Clock::now() >= deadline;
        // If both hold in the same pass, the time limit wins. The wait after the kill blocks, so
        // that the child is reaped and leaves no zombie.
        if (late || interruptSignal() != 0) {
            kill(-child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            run.result = late ? CheckRun::TimedOut : CheckRun::Interrupted;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the check left running in its group goes with it.
    kill(-child, SIGKILL);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run.result == CheckRun::TimedOut || run.result == CheckRun::Interrupted ||
        !run.problem.empty())
        return run;
    // Only a child that ended by itself or by a signal from elsewhere gets here; kills made by the
    // loop have returned above.
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
        run.result = run.exitStatus == 0 ? CheckRun::Passed : CheckRun::Failed;
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
        run.result = CheckRun::Signalled;
    }
    return run;
}

// Gives SIGKILL for 9; a number without an abbreviation, such as a real-time signal, becomes
// "signal 40".
std::string signalAbbreviation(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// The text ends in a colon or semicolon and a space, for the caller to continue. The interrupting
// signal is read anew from interruptSignal() here, since the run does not hold it.
std::string checkFailure(const CheckSetting& setting, const CheckRun& run) {
    const std::string command = "check: '" + setting.command + "'";
    switch (run.result) {
    case CheckRun::Failed:
        return command + " exited with " + std::to_string(run.exitStatus) + ": ";
    case CheckRun::Signalled:
        return command + " was killed by " + signalAbbreviation(run.signal) + ": ";
    case CheckRun::TimedOut:
        return command + " did not end within " + std::to_string(setting.timeout) + " s: killed; ";
    case CheckRun::Interrupted:
        return command + " was stopped by " + signalName(interruptSignal()) + ": ";
    case CheckRun::NotStarted:
        return command + " did not run (" + run.problem + "): ";
    default:
        return command + " passed: ";
    }
}

nlohmann::json checkJson(const CheckSetting& setting, const CheckRun& run) {
    // Indexed by the result's value, so the order must match that of the enumerators in CheckRun.
    static const char* const results[] = {"passed",    "failed",      "killed",
                                          "timed out", "interrupted", "not started"};
    // At most one of exit_status and signal is set: an exit with 3 gives "failed", 3 and null, and
    // a timeout gives null for both.
    return {{"command", setting.command},
            {"timeout", setting.timeout},
            {"result", results[run.result]},
            {"exit_status", run.result == CheckRun::Passed || run.result == CheckRun::Failed
                                ? nlohmann::json(run.exitStatus)
                                : nlohmann::json(nullptr)},
            {"signal", run.result == CheckRun::Signalled
                           ? nlohmann::json(signalAbbreviation(run.signal))
                           : nlohmann::json(nullptr)},
            {"seconds", run.seconds}};
}

} // namespace corvane_host
