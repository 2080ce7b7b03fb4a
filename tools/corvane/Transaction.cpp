/*
 * Records how far an update of an installed tree has come and brings an unfinished one to its end,
 * by completing the commit or rolling back. readUpdateState joins the host's JSON record with what
 * the library's journals say, both found through the device and inode of a directory. The commands
 * that end an update share endUpdate, which locks the tree, reads the state, lets a choose
 * function pick the work, runs it with the library open and then drops the record unless the
 * rollback failed. runStatus only reports that same state. A first interrupt is merely noted, for
 * interruptSignal to return.
 */
#include "Transaction.h"
#include "Manifest.h"

#include "Corvane.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

// The first signal received, 0 until one comes. A volatile sig_atomic_t is a type that a handler
// may write while the interrupted code reads it.
volatile std::sig_atomic_t g_signal = 0;

// Keeps the first signal and ignores later ones, except SIGINT. After a SIGTERM a single Ctrl-C
// already counts as the second signal, because g_signal is no longer 0.
void onInterrupt(int signal) {
    if (g_signal != 0 && signal == SIGINT) {
        // A second Ctrl-C: stop at once. The journal lets 'corvane recover' finish the work.
        std::signal(SIGINT, SIG_DFL);
        // SIGINT is blocked while its own handler runs, so this one stays pending and ends the
        // process by the default action as soon as the handler returns.
        raise(SIGINT);
        return;
    }
    if (g_signal == 0)
        g_signal = signal;
}

// Builds the name part that ties records and journals to a directory: 8 hex digits of the device,
// cut to 32 bits, and 16 of the inode. Device 0x801 and inode 0x1234 give
// "00000801-0000000000001234", 25 characters, so the buffer has room to spare.
std::string identityText(const struct stat& st) {
    char text[40];
    std::snprintf(text, sizeof text, "%08lx-%016llx",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(st.st_dev)),
                  static_cast<unsigned long long>(st.st_ino));
    return text;
}

// Turns each % followed by two hex digits into the byte they stand for: "a%20b" becomes "a b". A %
// with fewer than two characters after it is copied as it is, so "50%" stays "50%".
std::string unescapeField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

/* A library path (Z:\...) in POSIX form. */
std::string posixFromLibrary(const std::string& path) {
    // Whatever character stands before the colon is dropped with it: "Z:\srv\app" gives
    // "/srv/app". A bare "Z:" leaves nothing and becomes "/".
    std::string result = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result.empty() ? "/" : result;
}

// Counts the journal's lines by their first letter and keeps the step. A file that cannot be
// opened gives a summary whose present flag was not set here, whereas an empty journal counts as
// present. Lines with other letters are skipped.
JournalSummary readJournal(const std::string& path) {
    JournalSummary summary;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return summary;
    summary.present = true;
    summary.path = path;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        switch (line[0]) {
        case 'R':
        case 'X':
            ++summary.replaced;
            break;
        case 'N':
            ++summary.created;
            break;
        case 'K':
            ++summary.directories;
            break;
        case 'M':
            ++summary.moved;
            break;
        case 'G':
            // The step text starts after the letter and one separator. Each G line overwrites the
            // one before, so the summary ends with the last step the journal reached.
            summary.step = unescapeField(line.substr(2));
            break;
        default:
            break;
        }
    }
    return summary;
}

// Flushes the directory itself: on POSIX systems a rename or an unlink is sure to survive a power
// failure only once the directory holding the name has been synced, and syncing the file does not
// cover that.
bool syncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Asks the library for the name through a zero-filled buffer. A result other than 0 gives an empty
// string.
std::string referenceFileName() {
    std::vector<char> buffer(CORVANE_TEXT_CAPACITY, '\0');
    if (getRefName(buffer.data()) != 0)
        return std::string();
    return buffer.data();
}

/* --installed DIR and --json, the only arguments of the commands below. */
struct TreeArguments {
    std::string installed;
    bool json = false;
};

// Reads the arguments from left to right and throws UsageError at the first bad one. Help ends the
// parsing at once, with helped set and the directory possibly empty, so callers must test helped
// before they use the result.
TreeArguments parseTreeArguments(const std::string& command, const char* help,
                                 const std::vector<std::string>& args, bool& helped) {
    TreeArguments parsed;
    helped = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << help;
            helped = true;
            return parsed;
        }
        if (arg == "--json") {
            parsed.json = true;
        } else if (arg == "--installed" || arg.rfind("--installed=", 0) == 0) {
            std::string value;
            if (arg == "--installed") {
                if (i + 1 >= args.size())
                    throw UsageError(command + ": --installed needs a directory");
                // The next argument is taken whatever it looks like: "--installed --json" names a
                // directory called "--json".
                value = args[++i];
            } else {
                value = arg.substr(std::strlen("--installed="));
            }
            if (value.empty())
                throw UsageError(command + ": --installed needs a directory");
            // Empty values were refused just above, so a directory that is not empty here can only
            // come from an earlier --installed.
            if (!parsed.installed.empty())
                throw UsageError(command + ": --installed given twice");
            parsed.installed = value;
        } else {
            throw UsageError(command + ": unknown argument '" + arg + "' (see 'corvane " + command +
                             " --help')");
        }
    }
    if (parsed.installed.empty())
        throw UsageError(command + ": --installed DIR is required");
    std::error_code error;
    const std::string path = absolutePosixPath(parsed.installed);
    if (!fs::is_directory(path, error))
        throw UsageError(command + ": --installed " + parsed.installed +
                         ": not an existing directory");
    // Resolves symbolic links and dots, so that one tree has one spelling. readUpdateState
    // compares this text with the path in the record, and treeIdentity uses lstat, which would
    // otherwise describe a link and not the directory behind it.
    parsed.installed = fs::canonical(path, error).string();
    return parsed;
}

std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/* How a command that ended an update reports. */
struct Outcome {
    // The initial values describe a run that found nothing to do: the tree was left as it is and
    // the exit status is success. The work functions overwrite what they change.
    std::string action = "nothing"; // nothing, committed, rolled back
    std::string tree = "old";       // old, new, not whole
    std::string packagesReturned;   // packages, staging or empty
    std::string reason;
    int exitStatus = ExitOk;
};

// Writes the machine-readable result, and nothing without --json, since the work has then already
// reported in words. Empty packagesReturned and reason become null, so a reader need not tell an
// empty string from a missing value.
void printOutcome(const std::string& installed, const Outcome& outcome, bool json) {
    if (!json)
        return;
    nlohmann::json document;
    document["installed"] = installed;
    document["action"] = outcome.action;
    document["tree"] = outcome.tree;
    document["packages_returned"] = outcome.packagesReturned.empty()
                                        ? nlohmann::json()
                                        : nlohmann::json(outcome.packagesReturned);
    document["exit_status"] = outcome.exitStatus;
    document["reason"] = outcome.reason.empty() ? nlohmann::json() : nlohmann::json(outcome.reason);
    std::cout << document.dump(2) << '\n';
}

/* The library, opened for this tree's unfinished update alone. */
class TreeLibrary {
  public:
    // The member is set up before this body and destroyed after the destructor's body, so the
    // other journals stay locked from before initCorvane until after closeCorvane. Only this
    // tree's apply and prepare journals are left out of the locking.
    explicit TreeLibrary(const UpdateState& state)
        : m_others(state.journalDir, {state.apply.path, state.prepare.path}) {
        initCorvane();
    }
    ~TreeLibrary() { closeCorvane(); }

  private:
    // Must stay a member and not become a local of the constructor, or the locks would be released
    // before the work starts.
    OtherJournalsLock m_others;
};

/* Completes a commit that had begun. */
Outcome completeCommit(const UpdateState& state, std::ostream& report) {
    Outcome outcome;
    outcome.action = "committed";
    outcome.tree = "new";
    const HostRecord& record = state.record;
    int committed = 0;
    // Without an apply journal the library has nothing left to commit; committed stays 0 and only
    // the host's own clean-up below remains. This is the case of a process that died between the
    // library's commit and the removal of the record.
    if (state.apply.present) {
        committed = majApplied(toLibraryRoot(state.installed).c_str(),
                               toLibraryPath(record.stagingRef).c_str(),
                               toLibraryRoot(record.staging).c_str());
    }
    finishPendingManifest(state.installed, true);
    std::error_code error;
    // Comes after majApplied, which is given this path. Removing a file that is already gone sets
    // no error, so a repeated completion still counts as clean.
    if (!record.stagingRef.empty())
        fs::remove(record.stagingRef, error);
    // The tree is the new version whatever this says: a failure here means leftovers only, which
    // is why it ends in ExitCleanUp and not in ExitNotWhole.
    const bool clean =
        committed == 0 && !error && (record.staging.empty() || !fs::exists(record.staging, error));
    if (clean) {
        report << "corvane: the commit of the update of " << state.installed
               << " is complete: the installed tree is the new version\n";
    } else {
        outcome.exitStatus = ExitCleanUp;
        outcome.reason = "the commit's clean-up did not complete: " + record.staging + " or " +
                         record.stagingRef + " is left";
        report << "corvane: the installed tree " << state.installed << " is the new version, but "
               << outcome.reason << '\n';
    }
    return outcome;
}

/* Rolls back what the library's journals hold, then gives the packages their files back when
   the update died while it prepared them. */
Outcome undoUpdate(const UpdateState& state, std::ostream& report) {
    Outcome outcome;
    outcome.action = "rolled back";
    // A failed rollback returns before the pending manifest and the packages are touched.
    // endUpdate then keeps the host record, so that a second 'corvane recover' finds the same
    // state to work from.
    if (rollBackCopyMaj() != 0) {
        outcome.tree = "not whole";
        outcome.exitStatus = ExitNotWhole;
        outcome.reason = "the rollback did not complete (see the library's log)";
        report << "corvane: the rollback of the update of " << state.installed
               << " did not complete: the installed tree is not whole; see the library's log "
                  "and run 'corvane recover --installed "
               << state.installed << "' again\n";
        return outcome;
    }
    outcome.tree = "old";
    finishPendingManifest(state.installed, false);
    const HostRecord& record = state.record;
    // Files go back to the packages only for an update that died in its preparation. With prepared
    // at 1 of 3 packages, 2 are looked at; with all 3 prepared, the 4 passed on is cut to 3 by
    // givePackagesBack.
    if (state.hasRecord && record.step == "prepare") {
        // The package being prepared when the update died is given back too: its own
        // preparation, if it had begun, was undone by the rollback above.
        if (givePackagesBack(record, record.prepared + 1, referenceFileName())) {
            outcome.packagesReturned = "packages";
            report << "corvane: the preparation was undone: the packages' files are back in "
                      "their packages, so the same update can run again\n";
        } else {
            outcome.packagesReturned = "staging";
            report << "corvane: the preparation was undone, but packages share files that "
                      "only one of them could keep: the prepared packages' files are in "
                   << record.staging << ", the others' in their packages\n";
        }
    } else if (state.hasRecord && !record.staging.empty()) {
        // A later step means that the preparation was over, so the files stay where it gathered
        // them and the report names the place.
        outcome.packagesReturned = "staging";
        report << "corvane: the packages' files are in " << record.staging << '\n';
    }
    report << "corvane: the update of " << state.installed
           << " was rolled back: the installed tree is the old version\n";
    return outcome;
}

} // namespace

// Returns the configured text unchanged, in the library's path form; readUpdateState converts it.
// Empty means that no journal is configured.
std::string journalDirectory() {
    return configText("CONFIG", "JOURNAL", "");
}

// Gives an empty string when the path cannot be examined. It describes the last component itself,
// even if that is a symbolic link.
std::string treeIdentity(const std::string& posixPath) {
    struct stat st;
    if (lstat(posixPath.c_str(), &st) != 0)
        return std::string();
    return identityText(st);
}

// Merges two sources, the library's journal and the host's record, into one step name. A step
// marked in the apply journal wins unless it is "done"; then the record decides; with neither, the
// mere presence of a journal tells apply from prepare. Empty means that no source knows of an
// update.
std::string UpdateState::step() const {
    if (apply.present && !apply.step.empty() && apply.step != "done")
        return apply.step;
    // The host says "commit" as it calls the library; until the library has marked the
    // commit's start, what 'recover' does is a rollback of the copy.
    if (apply.present && hasRecord && record.step == "commit")
        return "apply";
    if (hasRecord) {
        // "kept" is a host word for a copy that is complete but not committed, so it is shown as
        // the apply step. runStatus tells the two apart by its copy_complete value.
        if (record.step == "kept")
            return "apply";
        return record.step;
    }
    if (apply.present)
        return "apply";
    return prepare.present ? "prepare" : std::string();
}

// Collects everything known about the tree's update without changing anything. The order matters:
// the tree's identity names the record and the apply journal, and only the record's staging path
// leads to the prepare journal.
UpdateState readUpdateState(const std::string& installed) {
    UpdateState state;
    state.installed = installed;
    state.journalDir = journalDirectory();
    // With no journal directory recordPath stays empty, which makes writeHostRecord and
    // removeHostRecord do nothing.
    if (state.journalDir.empty())
        return state;
    state.journalDir = posixFromLibrary(state.journalDir);
    const std::string identity = treeIdentity(installed);
    state.recordPath = state.journalDir + "/update-" + identity + ".json";
    std::ifstream in(state.recordPath, std::ios::binary);
    if (in) {
        // Missing keys get defaults, but a value of the wrong type throws. hasRecord is assigned
        // last, so a record that fails halfway is not accepted even though some fields were
        // filled; check hasRecord before relying on them.
        try {
            const nlohmann::json document = nlohmann::json::parse(in);
            HostRecord& record = state.record;
            record.installed = document.value("installed", "");
            record.staging = document.value("staging", "");
            record.stagingRef = document.value("staging_ref", "");
            record.packages = document.value("packages", std::vector<std::string>());
            record.prepared = document.value("prepared", std::size_t(0));
            record.step = document.value("step", "");
            record.pid = document.value("pid", 0L);
            // The inode of a tree that was deleted can come back with another directory: a
            // record of another path is not this tree's.
            state.hasRecord = record.installed.empty() || record.installed == installed;
        } catch (const std::exception&) {
            // A record is written whole or not at all; one that does not parse is not ours.
        }
    }
    state.apply = readJournal(state.journalDir + "/apply-" + identity + ".journal");
    // The prepare journal is named after the staging directory's identity, not the installed
    // tree's. If that directory no longer exists there is no name to look for, and prepare stays
    // as it was.
    if (state.hasRecord && !state.record.staging.empty()) {
        const std::string staging = treeIdentity(state.record.staging);
        if (!staging.empty())
            state.prepare = readJournal(state.journalDir + "/prepare-" + staging + ".journal");
    }
    return state;
}

// Closing the descriptor releases the lock, and the system does the same when a process dies, so a
// crash leaves no stale lock behind.
TreeLock::~TreeLock() {
    if (m_fd >= 0)
        close(m_fd);
}

// Locks the directory itself, so no lock file is needed, and returns at once if another process
// holds it. On failure errno tells the reason, EWOULDBLOCK for a lock that is held; lockTree and
// runStatus depend on it.
bool TreeLock::acquire(const std::string& directory) {
    m_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so the reason from flock is saved over it.
        const int err = errno;
        close(m_fd);
        m_fd = -1;
        errno = err;
        return false;
    }
    return true;
}

// Replaces the record in one step: the text goes to a temporary file, is flushed, and is then
// renamed over the old record, so a reader sees the old one or the new one and never a part.
// Without a journal directory there is nothing to keep, and that counts as success.
bool writeHostRecord(const UpdateState& state, const HostRecord& record) {
    if (state.recordPath.empty())
        return true;
    nlohmann::json document;
    document["installed"] = record.installed;
    document["staging"] = record.staging;
    document["staging_ref"] = record.stagingRef;
    document["packages"] = record.packages;
    document["prepared"] = record.prepared;
    document["step"] = record.step;
    document["pid"] = record.pid;
    std::error_code error;
    fs::create_directories(state.journalDir, error);
    const std::string temporary = state.recordPath + ".tmp";
    const std::string text = document.dump(2) + "\n";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before "&& written" on purpose: in the other order a short write would skip
    // fsync and, on the next line, close, and the descriptor would stay open.
    written = fsync(fd) == 0 && written;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), state.recordPath.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename has already happened here, so false means that the new record is in place but may
    // not survive a power failure.
    return syncDirectory(state.journalDir);
}

// Ends the host's knowledge of the update. It can be called when there is no record: the unlinks
// then fail without effect and the directory is not synced.
void removeHostRecord(const UpdateState& state) {
    if (state.recordPath.empty())
        return;
    // A record being written when its process died is no record.
    unlink((state.recordPath + ".tmp").c_str());
    if (unlink(state.recordPath.c_str()) == 0)
        syncDirectory(state.journalDir);
}

// Takes the locks of the journals that belong to other updates, so that the library, once opened,
// finds them in use. A missing directory or a lock file that can be neither opened nor created is
// passed over without an error.
OtherJournalsLock::OtherJournalsLock(const std::string& journalDir,
                                     const std::vector<std::string>& ours) {
    std::error_code error;
    if (journalDir.empty() || !fs::is_directory(journalDir, error))
        return;
    const std::set<std::string> mine(ours.begin(), ours.end());
    for (fs::directory_iterator it(journalDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string path = it->path().string();
        if (it->path().extension() != ".journal" || mine.count(path) != 0)
            continue;
        // ".journal" has 8 characters, so "apply-1.journal" gives "apply-1.lock".
        const std::string lock = path.substr(0, path.size() - 8) + ".lock";
        int fd = open(lock.c_str(), O_WRONLY | O_CLOEXEC);
        bool created = false;
        if (fd < 0) {
            // O_EXCL makes this succeed only if the file is new, so created is true just for lock
            // files made here and the destructor leaves the others in place.
            fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            created = fd >= 0;
        }
        if (fd < 0)
            continue;
        // Held by its own process, or by us now: either way not this command's to take.
        (void)flock(fd, LOCK_EX | LOCK_NB);
        m_held.push_back({fd, lock, created});
    }
}

OtherJournalsLock::~OtherJournalsLock() {
    for (const Held& held : m_held) {
        // The name is removed before the descriptor is closed, while the lock is still held.
        if (held.created)
            unlink(held.path.c_str());
        close(held.fd);
    }
}

// Gives the three signals that ask a process to stop the same handler. The zeroed flags leave out
// SA_RESTART, so a blocking call can return with EINTR when one of them arrives.
void installInterruptHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

// Returns 0 as long as no signal has come. Nothing here resets the value, so it stays set once a
// signal was noted.
int interruptSignal() {
    return g_signal;
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

// Moves the files of the first packages from the staging tree back to where their reference files
// list them. It first finds out which files are away and moves them only if no path is claimed
// twice, so shared files leave the staging tree untouched. Returns true if nothing was shared and
// no rename failed.
bool givePackagesBack(const HostRecord& record, std::size_t prepared, const std::string& refName) {
    std::error_code error;
    // The files of each package that are not home: in the staging tree, unless a later
    // package's file took their place there.
    const std::size_t upto = std::min(prepared, record.packages.size());
    // One list of missing files for each package examined, in the order of record.packages.
    std::vector<std::vector<std::string>> away(upto);
    std::set<std::string> seen;
    bool shared = false;
    for (std::size_t i = 0; i < upto; ++i) {
        for (const std::string& entry : readReferenceEntries(record.packages[i] + "/" + refName)) {
            // A trailing backslash marks a directory, which has no file to move; parents are
            // created on demand below. The empty test must come first, as back() needs at least
            // one character.
            if (entry.empty() || entry.back() == '\\')
                continue;
            std::string relative = entry;
            for (char& c : relative)
                if (c == '\\')
                    c = '/';
            // The entry is joined without a separator, so it has to bring its own leading one.
            // symlink_status does not follow links, so a link whose target is missing still counts
            // as being home.
            if (fs::exists(fs::symlink_status(record.packages[i] + relative, error)))
                continue;
            // If two packages both miss "/bin/tool", the second insert returns false and shared
            // becomes true. The staging tree has room for one file of that path, and nothing tells
            // whose it is. Once shared is true the insert is skipped, which no longer matters.
            shared = shared || !seen.insert(relative).second;
            away[i].push_back(relative);
        }
    }
    if (!shared) {
        for (std::size_t i = 0; i < away.size(); ++i) {
            for (const std::string& relative : away[i]) {
                const std::string from = record.staging + relative;
                const std::string to = record.packages[i] + relative;
                // A file that is in neither place is passed over and does not change the result.
                if (!fs::exists(fs::symlink_status(from, error)))
                    continue;
                fs::create_directories(fs::path(to).parent_path(), error);
                // Files moved before the failure stay in their packages; a later call finds them
                // home and leaves them out.
                if (std::rename(from.c_str(), to.c_str()) != 0)
                    return false;
            }
        }
    }
    // The staging tree goes once it holds directories only.
    bool onlyDirectories = true;
    for (fs::recursive_directory_iterator it(record.staging, error), end; !error && it != end;
         it.increment(error))
        if (!it->is_directory(error) || it->is_symlink(error))
            onlyDirectories = false;
    if (onlyDirectories) {
        fs::remove_all(record.staging, error);
        fs::remove(record.stagingRef, error);
    }
    return !shared;
}

const char* const statusHelp =
    "Usage: corvane status --installed DIR [--json]\n"
    "\n"
    "Tells whether an update of the installed tree DIR is unfinished (its process died, was\n"
    "stopped, or kept it with --no-commit), at which step, and how many files it replaced and\n"
    "created. Needs JOURNAL in Corvane.ini.\n"
    "\n"
    "Exit status: 0 nothing is unfinished, 3 an update is unfinished, 2 wrong arguments.\n";

const char* const recoverHelp =
    "Usage: corvane recover --installed DIR [--json]\n"
    "\n"
    "Finishes an unfinished update of DIR the safe way: a commit that had begun is completed\n"
    "(the installed tree is then the new version); anything else is rolled back (the old\n"
    "version). After a crash while the packages were prepared, their files are given back to\n"
    "the packages, so that the same 'corvane update' can run again, unless packages share a\n"
    "file, which then stays in the staging tree; the message says which.\n"
    "\n"
    "Exit status: 0 the tree is whole (nothing to do, or the old or the new version), 3 the\n"
    "rollback could not restore everything, 4 the commit's clean-up did not complete,\n"
    "2 wrong arguments or another corvane command works on DIR.\n";

const char* const commitHelp =
    "Usage: corvane commit --installed DIR [--json]\n"
    "\n"
    "Commits an update of DIR that 'corvane update --no-commit' kept: deletes its backups,\n"
    "the staging directory and its reference file.\n"
    "\n"
    "Exit status: 0 committed, 4 committed but the clean-up did not complete, 2 no update of\n"
    "DIR waits for its commit (or wrong arguments).\n";

const char* const rollbackHelp =
    "Usage: corvane rollback --installed DIR [--json]\n"
    "\n"
    "Rolls back an update of DIR that 'corvane update --no-commit' kept (or any unfinished\n"
    "update whose commit has not begun): removes its new files and directories and renames\n"
    "the backups back. The packages' files stay in the staging directory.\n"
    "\n"
    "Exit status: 0 rolled back, 3 the rollback could not restore everything, 2 nothing to\n"
    "roll back (or wrong arguments).\n";

// Prints the state as JSON or in words, with the same exit status for both: ExitNotWhole while an
// update is unfinished, even if its copy is complete and only waits for a commit.
int runStatus(const std::vector<std::string>& args) {
    bool helped = false;
    const TreeArguments parsed = parseTreeArguments("status", statusHelp, args, helped);
    if (helped)
        return ExitOk;
    const UpdateState state = readUpdateState(parsed.installed);
    TreeLock probe;
    // Tries the tree's lock to learn whether another command holds it. Only EWOULDBLOCK says so; a
    // directory that cannot be opened also fails, but does not count as running.
    const bool running = !probe.acquire(parsed.installed) && errno == EWOULDBLOCK;
    const bool unfinished = state.unfinished();
    const int status = unfinished ? ExitNotWhole : ExitOk;
    // The directory count comes from the copy's journal once there is one, and from the
    // preparation's before that.
    const JournalSummary& journal = state.apply.present ? state.apply : state.prepare;
    const bool copied = state.hasRecord && state.record.step == "kept";
    if (parsed.json) {
        nlohmann::json document;
        document["installed"] = parsed.installed;
        document["unfinished"] = unfinished;
        document["running"] = running;
        document["step"] = unfinished ? nlohmann::json(state.step()) : nlohmann::json();
        document["copy_complete"] = copied;
        document["staging"] = state.hasRecord && !state.record.staging.empty()
                                  ? nlohmann::json(state.record.staging)
                                  : nlohmann::json();
        document["replaced"] = state.apply.replaced;
        document["created"] = state.apply.created;
        document["directories"] = journal.directories;
        document["moved"] = state.prepare.moved;
        document["journal"] =
            state.journalDir.empty() ? nlohmann::json() : nlohmann::json(state.journalDir);
        document["exit_status"] = status;
        std::cout << document.dump(2) << '\n';
        return status;
    }
    if (state.journalDir.empty()) {
        std::cout << "corvane: " << parsed.installed
                  << ": no journal is configured (JOURNAL in Corvane.ini), so no unfinished "
                     "update is known\n";
        return ExitOk;
    }
    if (!unfinished) {
        std::cout << "corvane: " << parsed.installed << ": no unfinished update"
                  << (running ? " (an update is starting)" : "") << '\n';
        return ExitOk;
    }
    std::cout << "corvane: " << parsed.installed << ": an unfinished update, at the step "
              << state.step() << (copied ? " (the copy is complete, not committed)" : "") << ": "
              << count(state.apply.replaced, "file replaced", "files replaced") << ", "
              << count(state.apply.created, "file created", "files created") << ", "
              << count(journal.directories, "directory created", "directories created");
    if (state.prepare.present)
        std::cout << ", "
                  << count(state.prepare.moved, "package file moved", "package files moved");
    if (state.hasRecord && !state.record.staging.empty())
        std::cout << "; staging " << state.record.staging;
    std::cout << '\n';
    // The order of the tests matters: while a process works on the tree no command is suggested,
    // since it would be refused. A kept update offers the choice between commit and rollback, and
    // anything else is sent to recover.
    if (running)
        std::cout << "corvane: a corvane command is working on it now (process " << state.record.pid
                  << ")\n";
    else if (copied)
        std::cout << "corvane: run 'corvane commit --installed " << parsed.installed
                  << "' or 'corvane rollback --installed " << parsed.installed << "'\n";
    else
        std::cout << "corvane: run 'corvane recover --installed " << parsed.installed
                  << "' to finish it\n";
    return status;
}

namespace {
/* The checks every command that ends an update makes first: the tree's lock. */
void lockTree(const std::string& command, const std::string& installed, TreeLock& lock) {
    // The message depends on the errno that acquire leaves behind, so no other call may come
    // between the two. The caller owns the lock and must keep it alive until its work is done.
    if (!lock.acquire(installed))
        throw RefusedError(command + ": " + installed +
                           (errno == EWOULDBLOCK
                                ? " is being updated by another process"
                                : ": cannot lock it: " + std::string(std::strerror(errno))));
}

// The shape shared by completeCommit, undoUpdate and commitKept, which lets a choose function
// return the work to do without running it.
typedef Outcome (*UpdateWork)(const UpdateState&, std::ostream&);

/* The frame of the commands that end an update: their arguments, the tree's lock and state,
   then the work that choose picks for that state (or a refusal it throws), done with the
   library open for this tree alone. A null work: nothing is unfinished. */
int endUpdate(const std::string& command, const char* help, const std::vector<std::string>& args,
              UpdateWork (*choose)(const UpdateState&, const std::string&)) {
    bool helped = false;
    const TreeArguments parsed = parseTreeArguments(command, help, args, helped);
    if (helped)
        return ExitOk;
    TreeLock lock;
    lockTree(command, parsed.installed, lock);
    // Read only after the lock is taken: before that, another command could still move the update
    // on and the choice would rest on an old state.
    const UpdateState state = readUpdateState(parsed.installed);
    // A refusal is thrown from here, before the library is opened or a file is changed, so a
    // refused command leaves the update as it was.
    const UpdateWork work = choose(state, parsed.installed);
    // With --json the words go to standard error, so that standard output holds the JSON document
    // alone.
    std::ostream& report = parsed.json ? std::cerr : std::cout;
    Outcome outcome;
    if (work == nullptr) {
        removeHostRecord(state);
        // Checksums of an update that never reached its copy, or were merged already.
        finishPendingManifest(parsed.installed, false);
        report << "corvane: " << parsed.installed << " has no unfinished update; nothing to do\n";
    } else {
        {
            // The inner block closes the library and releases the other journals before the record
            // is removed.
            TreeLibrary library(state);
            outcome = work(state, report);
        }
        // The record goes after a success and also after an incomplete clean-up, since the tree is
        // whole in both cases. It stays only when the rollback failed and has to be run again.
        if (outcome.exitStatus != ExitNotWhole)
            removeHostRecord(state);
    }
    printOutcome(parsed.installed, outcome, parsed.json);
    return outcome.exitStatus;
}

/* A commit that the host starts: its record says so before the library is called. */
Outcome commitKept(const UpdateState& state, std::ostream& report) {
    HostRecord record = state.record;
    // If the process dies after this is written, chooseRecovery can still tell the cases apart: an
    // apply journal without its commit mark means rollback, no apply journal means that the commit
    // only needs its clean-up.
    record.step = "commit";
    writeHostRecord(state, record);
    return completeCommit(state, report);
}

UpdateWork chooseRecovery(const UpdateState& state, const std::string&) {
    if (!state.unfinished())
        return nullptr;
    // The apply journal decides when there is one. Marked "commit", the update is completed;
    // present with another step, it is undone even if the record says "commit", because the
    // library had not begun. With no apply journal, a record at "commit" leads to completion.
    const bool commitBegun =
        state.apply.step == "commit" ||
        (!state.apply.present && state.hasRecord && state.record.step == "commit");
    return commitBegun ? completeCommit : undoUpdate;
}

UpdateWork chooseCommit(const UpdateState& state, const std::string& installed) {
    const bool kept = state.hasRecord && state.record.step == "kept";
    // Accepts a kept update and also a commit that was interrupted, so running 'corvane commit'
    // again carries on with it. The other two outcomes are refusals that differ only in their
    // advice.
    if (kept || state.apply.step == "commit")
        return commitKept;
    if (state.unfinished())
        throw RefusedError("commit: the update of " + installed +
                           " did not complete its copy: run 'corvane recover --installed " +
                           installed + "'");
    throw RefusedError("commit: " + installed + " has no update waiting for its commit");
}

// Allows a rollback at any step before the commit, a kept copy included, and refuses when nothing
// is unfinished, where chooseRecovery would return null and succeed.
UpdateWork chooseRollback(const UpdateState& state, const std::string& installed) {
    if (!state.unfinished())
        throw RefusedError("rollback: " + installed + " has no update to roll back");
    // A commit deletes the backups that a rollback would rename back, so once it has begun the old
    // version can no longer be counted on.
    if (state.apply.step == "commit")
        throw RefusedError("rollback: the commit of the update of " + installed +
                           " has begun, so it can only be completed: run 'corvane recover "
                           "--installed " +
                           installed + "'");
    return undoUpdate;
}
} // namespace

int runRecover(const std::vector<std::string>& args) {
    return endUpdate("recover", recoverHelp, args, chooseRecovery);
}

int runCommit(const std::vector<std::string>& args) {
    return endUpdate("commit", commitHelp, args, chooseCommit);
}

int runRollback(const std::vector<std::string>& args) {
    return endUpdate("rollback", rollbackHelp, args, chooseRollback);
}

} // namespace corvane_host
