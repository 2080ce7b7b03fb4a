/* corvane update: prepare every package, apply the staging tree, then commit or roll back. */
#include "Host.h"
#include "Manifest.h"
#include "Transaction.h"

#include "Corvane.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

// Carries out one update from argument parsing to commit or rollback. runUpdate parses the
// options, locks the installed tree, turns away a tree with an unfinished update and has
// checkUpdateRequest resolve the paths; runUpdateRoad then does the work. Files move from the
// packages into the staging tree and are copied from there into the installed tree. An
// UpdateRecord is rewritten at each stage, so it names the stage under way if the process dies.
// Library calls sit between initCorvane and closeCorvane, and return paths that leave work for a
// later command keep the record.
typedef std::chrono::steady_clock Clock;

// True when inner is outer itself or lies below it. Both must be canonical, without a trailing
// slash, because this is a plain text comparison. The added slash keeps siblings apart: for outer
// "/a" and inner "/ab", the first three characters "/ab" are compared with "/a/" and differ.
bool isInside(const std::string& outer, const std::string& inner) {
    // The root needs its own case: outer + "/" would be "//", which no canonical path starts with.
    if (outer == "/")
        return true;
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

// Resolves symbolic links as well as making the path absolute, so two spellings of one directory
// become the same string and the overlap check in checkUpdateRequest can compare text. The error
// message quotes the path as the user typed it.
std::string existingDirectory(const std::string& option, const std::string& given) {
    const std::string path = absolutePosixPath(given);
    std::error_code error;
    if (!fs::is_directory(path, error))
        throw UsageError("update: " + option + " " + given + ": not an existing directory");
    return fs::canonical(path, error).string();
}

std::string entryCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// Turns a reference-file entry into a suffix that can be appended to a POSIX root: "\bin\tool.sh"
// becomes "/bin/tool.sh". The leading separator comes from the entry itself, so callers add none.
std::string posixEntry(const std::string& entry) {
    std::string result = entry;
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result;
}

/* File entries (not the empty-directory lines, which end with a backslash). */
std::vector<std::string> fileEntries(const std::vector<std::string>& entries) {
    std::vector<std::string> files;
    for (const std::string& entry : entries)
        if (!entry.empty() && entry.back() != '\\')
            files.push_back(entry);
    return files;
}

// Returns an empty string when the library reports a failure; runUpdateRoad tests for that before
// it builds any path from the name.
std::string referenceFileName() {
    std::vector<char> buffer(CORVANE_TEXT_CAPACITY, '\0');
    if (getRefName(buffer.data()) != 0)
        return std::string();
    return buffer.data();
}

void pointToLog(std::ostream& progress) {
    const std::string log = logFileName();
    if (!log.empty())
        progress << "corvane: the library's log: " << log << '\n';
}

} // namespace

// For "/srv/stage" this gives "/srv/stage.ref". The file sits beside the directory, not in it, so
// it doesn't count as staged content and deleting the directory doesn't delete it.
std::string stagingReferenceFile(const std::string& staging) {
    return staging + ".ref";
}

// Turns raw arguments into canonical paths and throws UsageError at the first problem. It creates
// nothing, so a refusal leaves the disk as it was. The signature requirement isn't set here;
// runUpdate adds it to the result.
UpdateRequest checkUpdateRequest(const std::string& installed, const std::string& staging,
                                 const std::vector<std::string>& packages, bool commit) {
    UpdateRequest request;
    request.commit = commit;
    if (installed.empty())
        throw UsageError("update: --installed DIR is required");
    if (staging.empty())
        throw UsageError("update: --staging DIR is required");
    if (packages.empty())
        throw UsageError("update: at least one PACKAGE directory is required");
    request.installed = existingDirectory("--installed", installed);

    std::error_code error;
    // The staging directory may not exist yet, and plain canonical fails on a missing path. The
    // weak form resolves the part that exists and normalizes the rest, so the result can still be
    // compared with the other trees.
    request.staging = fs::weakly_canonical(absolutePosixPath(staging), error).string();
    if (error || request.staging.empty())
        throw UsageError("update: --staging " + staging + ": " + error.message());
    if (fs::exists(fs::symlink_status(request.staging, error))) {
        if (!fs::is_directory(fs::symlink_status(request.staging, error)))
            throw UsageError("update: --staging " + staging + ": not a directory");
        // An existing directory is accepted only when empty, since whatever is in it later is
        // treated as files moved out of the packages.
        if (!fs::is_empty(request.staging, error))
            throw UsageError("update: --staging " + staging + ": not empty");
    }
    if (request.staging == "/")
        throw UsageError("update: --staging /: not a staging directory");
    // A leftover reference file is refused even when the staging directory is gone, because it
    // would be taken for this update's own list of staged files.
    const std::string stagingRef = stagingReferenceFile(request.staging);
    if (fs::exists(fs::symlink_status(stagingRef, error)))
        throw UsageError("update: " + stagingRef +
                         " exists (the staging reference file of an earlier update?)");

    for (const std::string& package : packages)
        request.packages.push_back(existingDirectory("package", package));

    std::vector<std::string> trees = request.packages;
    trees.push_back(request.installed);
    trees.push_back(request.staging);
    // Each ordered pair is tried, because isInside works one way only and nesting is wrong in both
    // directions. With installed "/srv/app" and staging "/srv/app/new", the pair (installed,
    // staging) matches and the message says which lies inside which. Equal paths match too and are
    // reported as given twice.
    for (std::size_t i = 0; i < trees.size(); ++i)
        for (std::size_t j = 0; j < trees.size(); ++j)
            if (i != j && isInside(trees[i], trees[j]))
                throw UsageError(
                    "update: " + trees[j] +
                    (trees[i] == trees[j] ? " is given twice" : " lies inside " + trees[i]));
    return request;
}

namespace {

/* The update's record beside the library's journal, kept up to date at each step so that
   'corvane recover' knows what was going on if this process dies. */
class UpdateRecord {
  public:
    // The journal's state is read once, here, and the same paths serve every later write and the
    // final removal. Nothing is written until the first step or prepared call.
    UpdateRecord(const UpdateRequest& request, const std::string& stagingRef)
        : m_state(readUpdateState(request.installed)) {
        m_record.installed = request.installed;
        m_record.staging = request.staging;
        m_record.stagingRef = stagingRef;
        m_record.packages = request.packages;
        m_record.pid = static_cast<long>(getpid());
    }
    // An empty record path means no journal is kept for this tree; write then does nothing, and
    // messages that point to commands relying on the record are left out.
    bool journaled() const { return !m_state.recordPath.empty(); }
    void step(const std::string& step) {
        m_record.step = step;
        write();
    }
    // Counts the packages fully prepared so far, rewritten after each one, so the record never
    // claims a package whose preparation is still running.
    void prepared(std::size_t count) {
        m_record.prepared = count;
        write();
    }
    // Call this only once nothing is left to recover, since it removes the information that a
    // later 'corvane recover' starts from.
    void done() { removeHostRecord(m_state); }

  private:
    // Failing to write the record is fatal by exception: going on would leave a step on disk that
    // recovery doesn't know about.
    void write() {
        if (journaled() && !writeHostRecord(m_state, m_record))
            throw std::runtime_error("cannot write the update's record in " + m_state.journalDir +
                                     ": " + std::strerror(errno));
    }
    UpdateState m_state;
    HostRecord m_record;
};

void sayInterrupted(std::ostream& progress) {
    progress << "corvane: " << signalName(interruptSignal())
             << " received: rolling the update back\n";
}

} // namespace

// Runs the whole update on a request that has already been checked, and returns the exit status.
// Human-readable lines go to progress; standard output is kept for the backup list of an
// uncommitted update. Once initCorvane has been called, each return path closes the library first.
int runUpdateRoad(const UpdateRequest& request, std::ostream& progress) {
    // Every package's content (and, when required, the signature of its manifest) is proven
    // before anything is created or moved.
    const UpdateVerification verification = verifyUpdatePackages(request, referenceFileName());
    printVerification(verification, progress);
    if (verification.refused)
        return ExitUsage;

    // Two forms of each path are kept: the library's form for its calls, and the POSIX form for
    // std::filesystem, the record and the messages. Mixing them up would make a call look for the
    // wrong file.
    const std::string installed = toLibraryRoot(request.installed);
    const std::string staging = toLibraryRoot(request.staging);
    const std::string stagingRefPosix = stagingReferenceFile(request.staging);
    const std::string stagingRef = toLibraryPath(stagingRefPosix);

    std::error_code error;
    // This has to be asked before create_directories, which would make the answer false for good.
    // It decides whether a failed preparation may remove the directory again.
    const bool stagingCreated = !fs::exists(fs::symlink_status(request.staging, error));
    fs::create_directories(request.staging, error);
    if (error) {
        progress << "corvane: cannot create the staging directory " << request.staging << ": "
                 << error.message() << '\n';
        return ExitFailed;
    }

    UpdateRecord record(request, stagingRefPosix);
    // Recorded before the library starts, so a death during the first package already leaves a
    // trace.
    record.step("prepare");
    // Unfinished updates of other trees stay for their own 'corvane recover': this store
    // must not take them back, nor roll them back with this update.
    const OtherJournalsLock others(
        journalDirectory().empty() ? std::string() : readUpdateState(request.installed).journalDir,
        {});
    initCorvane();
    const std::string refName = referenceFileName();
    if (refName.empty()) {
        progress << "corvane: the library did not give the reference file name\n";
        closeCorvane();
        return ExitFailed;
    }

    // 1. Prepare every package into the staging directory.
    const std::size_t count = request.packages.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Interrupts are looked at between packages only; a preparation that is running is allowed
        // to finish, so a package is never left half moved by a signal seen here.
        if (interruptSignal() != 0)
            break;
        const std::string& package = request.packages[i];
        const std::string packageRef = toLibraryRoot(package) + "\\" + refName;
        const Clock::time_point start = Clock::now();
        const int result = prepareMaj(packageRef.c_str(), toLibraryRoot(package).c_str(),
                                      stagingRef.c_str(), staging.c_str());
        // Read after prepareMaj because that call may have just created the package's reference
        // file; read earlier, the count could be zero.
        const std::size_t entries = readReferenceEntries(package + "/" + refName).size();
        progress << "corvane: package " << i + 1 << " of " << count << ": " << package << ": ";
        if (result != 0) {
            progress << "preparation failed after " << elapsedText(start) << '\n';
            progress << "corvane: update failed while preparing " << package << " (checked against "
                     << package << "/" << refName << "); the installed tree is untouched";
            // Staging is kept as soon as it holds anything, since those files were moved and may
            // exist nowhere else. It's removed only when it's empty and this run made it;
            // fs::remove isn't recursive and so can't take files with it.
            if (!fs::is_empty(request.staging, error)) {
                progress << "; the files moved so far are in " << request.staging;
            } else if (stagingCreated) {
                fs::remove(stagingRefPosix, error);
                fs::remove(request.staging, error);
            }
            progress << '\n';
            pointToLog(progress);
            closeCorvane();
            record.done();
            return ExitFailed;
        }
        progress << entryCount(entries) << " prepared in " << elapsedText(start) << '\n';
        record.prepared(i + 1);
    }
    // Tested again after the loop, which catches both an early break and a signal that arrived
    // during the last package.
    if (interruptSignal() != 0) {
        // Nothing is installed yet: the packages get their files back.
        sayInterrupted(progress);
        closeCorvane();
        // Only the three fields needed to return the files are filled in; the installed tree plays
        // no part because nothing has been copied into it yet.
        HostRecord given;
        given.staging = request.staging;
        given.stagingRef = stagingRefPosix;
        given.packages = request.packages;
        const bool back = givePackagesBack(given, count, refName);
        record.done();
        progress << "corvane: update interrupted; the installed tree is untouched; "
                 << (back ? "the packages' files are back in their packages\n"
                          : "the prepared packages' files are in " + request.staging + "\n");
        return ExitInterrupted;
    }

    // An empty answer means the staged files were confirmed; any other text is the message to
    // print, and the update stops before the copy.
    const std::string replacedSince = confirmStagedFiles(request, verification, refName);
    if (!replacedSince.empty()) {
        progress << "corvane: " << replacedSince << '\n';
        closeCorvane();
        return ExitFailed;
    }
    keepPendingManifest(request, verification, refName, progress);

    // The preparation recorded the directories it made in the staging tree; a rollback of the
    // copy must not try to remove those (they hold the staged files), so the copy starts with
    // a fresh store that records the copy alone.
    closeCorvane();
    initCorvane();
    // Asked of the freshly started library, and only a warning follows: the update goes on, but a
    // failed copy then has no backups to restore from.
    int rollback = 0;
    getRollbackAvailable(&rollback);
    if (rollback == 0)
        progress << "corvane: warning: ROLLBACK is off in " << libraryDirectory()
                 << "/Corvane.ini: replaced files are deleted, not kept, so a failed copy "
                    "cannot bring them back\n";

    const std::vector<std::string> entries = readReferenceEntries(stagingRefPosix);
    // The files about to be overwritten must be listed before the copy, because afterwards every
    // staged file exists in the installed tree and new ones can't be told from replaced ones. With
    // "/srv/app" and entry "\bin\tool.sh" the path tested is "/srv/app/bin/tool.sh".
    // symlink_status makes a dangling link count as present.
    std::vector<std::string> replaced;
    for (const std::string& entry : fileEntries(entries))
        if (fs::exists(fs::symlink_status(request.installed + posixEntry(entry), error)))
            replaced.push_back(request.installed + posixEntry(entry));

    // 2. Copy the staging tree into the installed tree. An interrupt waits for the end of the
    // copy, then the copy is rolled back as if it had failed.
    record.step("apply");
    Clock::time_point start = Clock::now();
    const int copied = applyCopyMaj(installed.c_str(), staging.c_str(), stagingRef.c_str());
    // A copy that succeeded is undone if a signal came in meanwhile. When the copy itself failed,
    // the branch below does the rollback and looks at the signal only to choose the exit status.
    if (copied == 0 && interruptSignal() != 0) {
        sayInterrupted(progress);
        record.step("rollback");
        start = Clock::now();
        const int undone = rollBackCopyMaj();
        closeCorvane();
        // The record is left at the rollback step here, which is what 'corvane recover' needs to
        // carry on; the pending manifest is left alone too.
        if (undone != 0) {
            progress << "corvane: rollback: incomplete after " << elapsedText(start) << '\n'
                     << "corvane: update interrupted and the rollback did not finish: the "
                        "installed tree is not whole; run 'corvane recover --installed "
                     << request.installed << "'\n";
            pointToLog(progress);
            return ExitNotWhole;
        }
        finishPendingManifest(request.installed, false);
        record.done();
        progress << "corvane: update interrupted and rolled back; the installed tree is as it "
                    "was; the packages' files are in "
                 << request.staging << '\n';
        return ExitInterrupted;
    }
    if (copied != 0) {
        progress << "corvane: apply: copy of " << entryCount(entries.size()) << " into "
                 << request.installed << " failed after " << elapsedText(start) << '\n';
        // 3. Roll back.
        record.step("rollback");
        start = Clock::now();
        const int undone = rollBackCopyMaj();
        if (undone == 0)
            progress << "corvane: rollback: the copy of " << entryCount(entries.size())
                     << " undone in " << elapsedText(start) << '\n'
                     << "corvane: update failed and rolled back; the installed tree is as it "
                        "was; the packages' files are in "
                     << request.staging << '\n';
        else
            progress << "corvane: rollback: incomplete after " << elapsedText(start) << '\n'
                     << "corvane: update failed and the rollback did not finish: the installed "
                        "tree is not whole; run 'corvane recover --installed "
                     << request.installed << "' (the log says what failed); the packages' "
                     << "files are in " << request.staging << '\n';
        // The pending manifest is settled as not installed only after a full rollback; with a
        // partial one its fate is left to recovery.
        if (undone == 0)
            finishPendingManifest(request.installed, false);
        pointToLog(progress);
        closeCorvane();
        if (undone != 0)
            return ExitNotWhole;
        record.done();
        // A signal during a failed copy changes only the status: the tree has been restored in
        // either case.
        return interruptSignal() != 0 ? ExitInterrupted : ExitFailed;
    }
    progress << "corvane: apply: " << entryCount(entries.size()) << " copied into "
             << request.installed << " in " << elapsedText(start) << '\n';

    if (!request.commit) {
        const std::string extension = backupExtension();
        std::size_t kept = 0;
        for (const std::string& file : replaced)
            if (fs::exists(fs::symlink_status(file + extension, error))) {
                std::cout << file + extension << '\n';
                ++kept;
            }
        if (record.journaled())
            progress << "corvane: end it with 'corvane commit --installed " << request.installed
                     << "' or 'corvane rollback --installed " << request.installed << "'\n";
        progress << "corvane: not committed: " << kept << " backup" << (kept == 1 ? "" : "s")
                 << " of replaced files kept beside them (listed on standard output); the "
                    "staging directory "
                 << request.staging << " and " << stagingRefPosix << " are kept\n";
        // The record is kept on purpose with this step, so that a later commit or rollback command
        // can find the update.
        record.step("kept");
        closeCorvane();
        return ExitOk;
    }

    // 4. Commit: the backups, then the staging tree and its reference file.
    const std::string extension = backupExtension();
    std::size_t backups = 0;
    // Counted now because the commit deletes these files; the number is needed for the closing
    // message.
    for (const std::string& file : replaced)
        if (fs::exists(fs::symlink_status(file + extension, error)))
            ++backups;
    // Recorded before the first deletion. Once backups start to go, rolling back is no longer
    // possible, and recovery must finish the commit instead.
    record.step("commit");
    start = Clock::now();
    const int committed = majApplied(installed.c_str(), stagingRef.c_str(), staging.c_str());
    const int refDeleted = deleteFile(stagingRef.c_str());
    // Settled as installed even when the clean-up fails, because the new files are in place by
    // now.
    finishPendingManifest(request.installed, true);
    if (committed != 0 || refDeleted != 0) {
        progress << "corvane: commit: incomplete after " << elapsedText(start) << '\n'
                 << "corvane: the update is installed, but its clean-up did not finish: "
                 << (committed != 0 && record.journaled()
                         ? "run 'corvane recover --installed " + request.installed + "'"
                         : "remove what is left of the backups, " + request.staging + " and " +
                               stagingRefPosix)
                 << '\n';
        pointToLog(progress);
        closeCorvane();
        // If only the reference file couldn't be deleted, recovery has nothing to do and the
        // record goes. If majApplied failed, the record stays at the commit step, and the message
        // above names the command to run.
        if (committed == 0)
            record.done();
        return ExitCleanUp;
    }
    progress << "corvane: commit: " << backups << " backup" << (backups == 1 ? "" : "s")
             << " and the staging directory deleted in " << elapsedText(start) << '\n';
    closeCorvane();
    record.done();
    return ExitOk;
}

// Parses the arguments by hand, then orders the checks: lock, unfinished state, request, writers.
// Only after these do the interrupt handlers go in and the work begin. Bad usage leaves by
// exception, which main turns into an exit status.
int runUpdate(const std::vector<std::string>& args) {
    std::string installed, staging;
    std::vector<std::string> packages;
    bool commit = true;
    bool requireSignature = false;
    bool trustWriters = false;
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-", an empty argument and whatever follows "--" count as packages. This is how a
        // directory whose name starts with a dash can be given.
        if (!options || arg.empty() || arg[0] != '-' || arg == "-") {
            packages.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << updateHelp;
            return ExitOk;
        } else if (arg == "--no-commit") {
            commit = false;
        } else if (arg == "--require-signature") {
            requireSignature = true;
        } else if (arg == "--trust-writers") {
            trustWriters = true;
        } else if (arg == "--installed" || arg == "--staging" ||
                   arg.rfind("--installed=", 0) == 0 || arg.rfind("--staging=", 0) == 0) {
            // Both spellings share this code. For "--installed=/srv/app", equals is 11, the name
            // is the first 11 characters and the value is the rest. Without an equals sign, find
            // gives npos, substr keeps the whole argument as the name, and the next argument is
            // consumed as the value.
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            std::string value;
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else {
                if (i + 1 >= args.size())
                    throw UsageError("update: " + name + " needs a directory");
                value = args[++i];
            }
            if (value.empty())
                throw UsageError("update: " + name + " needs a directory");
            std::string& target = name == "--installed" ? installed : staging;
            // An empty target serves as the mark for "not given yet", which works because empty
            // values have just been rejected.
            if (!target.empty())
                throw UsageError("update: " + name + " given twice");
            target = value;
        } else {
            throw UsageError("update: unknown option '" + arg + "' (see 'corvane update --help')");
        }
    }
    // The tree's own state first: a kept or unfinished update explains a staging directory
    // that is not empty better than the check of the arguments would.
    TreeLock lock;
    // A missing --installed is let through here, because checkUpdateRequest reports it with the
    // proper message.
    if (!installed.empty()) {
        const std::string tree = existingDirectory("--installed", installed);
        if (!lock.acquire(tree))
            throw RefusedError("update: " + tree +
                               (errno == EWOULDBLOCK
                                    ? " is being updated by another process"
                                    : ": cannot lock it: " + std::string(std::strerror(errno))));
        const UpdateState state = readUpdateState(tree);
        if (state.unfinished()) {
            std::cerr << "corvane: update: " << tree << " has an unfinished update (at the step "
                      << state.step() << "): run 'corvane recover --installed " << tree
                      << "' first\n";
            return ExitNotWhole;
        }
    }
    UpdateRequest request = checkUpdateRequest(installed, staging, packages, commit);
    request.requireSignature = requireSignature;
    if (!trustWriters)
        checkWriters(request);
    // Installed late, so that during the checks a signal still has its ordinary effect; from here
    // on it's only noted, and runUpdateRoad decides when to act on it.
    installInterruptHandlers();
    return runUpdateRoad(request, std::cerr);
}

} // namespace corvane_host
