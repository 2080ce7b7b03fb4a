/* corvane update: prepare every package, apply the staging tree, then commit or roll back. */
#include "Host.h"
#include "Manifest.h"
#include "Transaction.h"

#include "Corvane.h"

#include "RunRecords.h"
#include "StatusLine.h"
#include "UpdatePlan.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <set>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

// Carries one update of an installed tree from the command line to its exit status. runUpdate
// scans the options, takes the tree's lock, turns away a tree with an unfinished update and hands
// a checked request to runUpdateRoad. That function verifies and plans, moves the packages into
// the staging tree, copies the staging tree over the installed one, then commits, keeps the
// backups or rolls back. UpdateRecord writes the coming step to disk before the library starts it,
// so a process that dies leaves a trace for 'corvane recover'. Report gathers lines, timings and
// the JSON document, and its finish supplies the status of every return in runUpdateRoad.
typedef std::chrono::steady_clock Clock;

// Compares text only, so both paths must already be canonical and without a trailing slash. The
// added "/" keeps siblings apart: for outer "/srv/app" the first nine characters of "/srv/app2"
// are compared with "/srv/app/" and differ. The root is handled first because "/" plus "/" would
// match no path. Equal paths count as inside.
bool isInside(const std::string& outer, const std::string& inner) {
    if (outer == "/")
        return true;
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

// Resolves symbolic links, so that two spellings of one directory become the same string; the
// overlap test in checkUpdateRequest depends on that. The error text quotes the path as the user
// typed it.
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

// Zero takes the plural form: 0 gives "0 files", 1 gives "1 file".
std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The clock is monotonic, so a change of the system time during a long copy cannot make a duration
// negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* What the run tells: the progress lines (standard error unless -q), the reason of a failure
   (always), and the JSON document (--json) at the end. */
class Report {
  public:
    // The live status line is used only when progress goes to standard error, that is a terminal,
    // and neither -q nor -v is given. A caller that passes another stream gets plain lines only.
    Report(const UpdateRequest& request, std::ostream& progress)
        : m_request(request), m_progress(progress),
          m_status(&progress == &std::cerr && !request.quiet && !request.verbose &&
                   isatty(STDERR_FILENO) == 1) {
        // The keys are filled at once so that an early refusal still yields a document with its
        // lists present, if empty. "log" is left out on purpose: finish takes its absence to mean
        // that log has not run yet.
        m_document["outcome"] = nullptr;
        m_document["installed"] = request.installed;
        m_document["staging"] = request.staging;
        m_document["packages"] = request.packages;
        m_document["steps"] = nlohmann::json::array();
        m_document["replaced"] = nlohmann::json::array();
        m_document["added"] = nlohmann::json::array();
        m_document["created"] = nlohmann::json::array();
        m_document["backups_kept"] = nlohmann::json::array();
    }

    /* A progress line (without "corvane: "). */
    void line(const std::string& text) {
        if (!m_request.quiet)
            m_progress << "corvane: " << text << '\n';
    }
    /* The line that says why, shown even with -q; the first one is the document's reason. */
    void reason(const std::string& text) {
        // Later reasons are printed but do not replace the first. When a copy fails and its
        // rollback fails too, the document therefore names the copy's failure, which is the cause.
        m_progress << "corvane: " << text << '\n';
        if (m_reason.empty())
            m_reason = text;
    }

    /* A step of the library, timed, with the progress line on a terminal. */
    void beginStep(const std::string& label, std::size_t total) {
        // Clearing the records ties them to the step that starts here. Whatever is wanted from the
        // previous step, such as its reason or its count of entries done, must be read before this
        // call.
        RunRecords::instance().clear();
        m_start = Clock::now();
        m_status.begin("corvane: " + label, total);
    }
    // Closes the status line before anything else is printed, then appends the step to the
    // document. Calls must pair with beginStep, since the duration is measured from its start
    // time. The package name is added only for preparation steps.
    double endStep(const std::string& name, std::size_t entries, bool done,
                   const std::string& package = std::string()) {
        m_status.end();
        const double seconds = secondsSince(m_start);
        nlohmann::json step = {{"name", name},
                               {"entries", entries},
                               {"seconds", seconds},
                               {"result", done ? "done" : "failed"}};
        if (!package.empty())
            step["package"] = package;
        m_document["steps"].push_back(step);
        return seconds;
    }
    Clock::time_point stepStart() const { return m_start; }

    // Overwrites the three lists each time. The road passes an empty UpdatePlan on refusals and
    // rollbacks, so that the document does not list as replaced or added what the installed tree
    // did not receive or keep.
    void plan(const UpdatePlan& plan) {
        m_document["replaced"] = plan.replaced;
        m_document["added"] = plan.added;
        m_document["created"] = plan.created;
    }
    void verification(const nlohmann::json& verification) {
        m_document["verification"] = verification;
    }
    void backupsKept(const std::vector<std::string>& backups) {
        m_document["backups_kept"] = backups;
    }

    /* The log, where it is (or that there is none): with -v always, on a failure unless -q. */
    void log(bool failed) {
        // The document gets the log's path, or null, even when nothing is printed; the quiet and
        // verbose settings govern the progress line alone.
        std::string why;
        const std::string log = openableLog(why);
        m_document["log"] = log.empty() ? nlohmann::json(nullptr) : nlohmann::json(log);
        if (m_request.quiet || (!failed && !m_request.verbose))
            return;
        m_progress << "corvane: " << (log.empty() ? why : "the library's log: " + log) << '\n';
    }

    // Ends the report and hands the status back, so that callers can return it directly. It should
    // be the last call: with --json it prints the document, and later changes to it would not be
    // seen.
    int finish(const char* outcome, int status) {
        m_document["outcome"] = outcome;
        m_document["exit_status"] = status;
        m_document["reason"] =
            m_reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(m_reason);
        // A path that has called log itself, for instance to place the line before the library is
        // closed, does not get it twice.
        if (!m_document.contains("log"))
            log(status != ExitOk);
        if (m_request.json) {
            // Progress is flushed before the document goes to standard output, which keeps the two
            // in order when both streams end up in the same place.
            m_progress.flush();
            std::cout << m_document.dump(2) << std::endl;
        }
        return status;
    }

  private:
    // Both are references, so the request and the stream must outlive the report.
    const UpdateRequest& m_request;
    std::ostream& m_progress;
    StatusLine m_status;
    nlohmann::json m_document;
    std::string m_reason;
    Clock::time_point m_start;
};

/* The reason of a failed step: its records, else the text given. */
std::string stepReason(const std::string& step, const std::string& fallback) {
    // Reads the records gathered since the last beginStep, so it must be called before the next
    // step begins; after that it would describe the wrong step or fall back to the given text.
    const std::string reason = reasonFromRecords(RunRecords::instance().records());
    return step + ": " + (reason.empty() ? fallback : reason);
}

// Looks on the disk for each planned file's backup instead of assuming one, because with ROLLBACK
// off the library keeps none. symlink_status does not follow links, so a backup that is itself a
// dangling link is still counted. Paths come back absolute.
std::vector<std::string> existingBackups(const std::string& installed,
                                         const std::vector<std::string>& replaced) {
    const std::string extension = backupExtension();
    std::vector<std::string> backups;
    std::error_code error;
    for (const std::string& file : replaced)
        if (fs::exists(fs::symlink_status(installed + "/" + file + extension, error)))
            backups.push_back(installed + "/" + file + extension);
    return backups;
}

} // namespace

// The file lies beside the staging tree, not in it: "/srv/stage" gives "/srv/stage.ref". The
// staging directory can then be tested for emptiness without counting it. The argument must have
// no trailing slash.
std::string stagingReferenceFile(const std::string& staging) {
    return staging + ".ref";
}

// Turns the raw arguments into canonical paths and throws UsageError at the first one that will
// not do. It creates nothing, so a refusal leaves the disk as it was. Only the paths and the
// commit flag are set; the caller fills in the other options.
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
    // The staging directory may not exist yet, which canonical would refuse; weakly_canonical
    // resolves the part that exists and normalises the rest.
    request.staging = fs::weakly_canonical(absolutePosixPath(staging), error).string();
    if (error || request.staging.empty())
        throw UsageError("update: --staging " + staging + ": " + error.message());
    // An existing directory is accepted only when empty, since files already there would mix with
    // those the packages bring.
    if (fs::exists(fs::symlink_status(request.staging, error))) {
        if (!fs::is_directory(fs::symlink_status(request.staging, error)))
            throw UsageError("update: --staging " + staging + ": not a directory");
        if (!fs::is_empty(request.staging, error))
            throw UsageError("update: --staging " + staging + ": not empty");
    }
    if (request.staging == "/")
        throw UsageError("update: --staging /: not a staging directory");
    const std::string stagingRef = stagingReferenceFile(request.staging);
    if (fs::exists(fs::symlink_status(stagingRef, error)))
        throw UsageError("update: " + stagingRef +
                         " exists (the staging reference file of an earlier update?)");

    for (const std::string& package : packages)
        request.packages.push_back(existingDirectory("package", package));

    // Packages, installed tree and staging tree are checked as one list because files are moved
    // and copied between them; an overlap would make a tree both source and target.
    std::vector<std::string> trees = request.packages;
    trees.push_back(request.installed);
    trees.push_back(request.staging);
    // Every ordered pair is tried because isInside has a direction. With "/srv/app" and
    // "/srv/app/new", the pair in that order finds the second inside the first, while the reverse
    // order finds nothing. Skipping i == j keeps a tree from clashing with itself, yet two equal
    // entries at different places are still reported as given twice.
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
    // Reads the tree's state once to learn where the record belongs; the request's canonical paths
    // and this process's id go into the record. Nothing is written until the first step or
    // prepared call.
    UpdateRecord(const UpdateRequest& request, const std::string& stagingRef)
        : m_state(readUpdateState(request.installed)) {
        m_record.installed = request.installed;
        m_record.staging = request.staging;
        m_record.stagingRef = stagingRef;
        m_record.packages = request.packages;
        m_record.pid = static_cast<long>(getpid());
    }
    // An empty record path means there is no place for a record. step and prepared then change
    // only the copy in memory, and messages avoid pointing to commands that need the record.
    bool journaled() const { return !m_state.recordPath.empty(); }
    void step(const std::string& step) {
        m_record.step = step;
        write();
    }
    void prepared(std::size_t count) {
        m_record.prepared = count;
        write();
    }
    void done() { removeHostRecord(m_state); }

  private:
    // Each write stores the whole record, not just the changed field. A failure is thrown rather
    // than ignored, because going on would leave the disk naming an older step than the one really
    // under way.
    void write() {
        if (journaled() && !writeHostRecord(m_state, m_record))
            throw std::runtime_error("cannot write the update's record in " + m_state.journalDir +
                                     ": " + std::strerror(errno));
    }
    UpdateState m_state;
    HostRecord m_record;
};

std::string interruptedText() {
    return signalName(interruptSignal()) + " received: rolling the update back";
}

} // namespace

// Does the work for a request that has passed checkUpdateRequest. Until the apply step the
// installed tree's files are not replaced, so earlier failures end as refused or interrupted; from
// then on a failure is rolled back. The host's record is removed when the update has ended and
// stays on disk when a later command must finish it.
int runUpdateRoad(const UpdateRequest& request, std::ostream& progress) {
    Report report(request, progress);
    const std::string refName = referenceFileName();

    // Every package's content (and, when required, the signature of its manifest) is proven
    // before anything is created or moved; a dry run only looks.
    UpdateVerification verification = verifyUpdatePackages(request, refName, request.dryRun);
    // The first member of each message tells whether it is a reason, shown even with -q, or an
    // ordinary progress line.
    for (const auto& [reason, text] : verification.messages)
        reason ? report.reason(text) : report.line(text);
    report.verification(verificationJson(verification));
    if (verification.refused)
        return report.finish("refused", ExitUsage);

    const UpdatePlan plan = planUpdate(request, refName);
    report.plan(plan);

    // Refused before anything moves: one line each.
    if (request.precheck && !plan.problems.empty()) {
        // All the problems are printed, so the user can mend them in one go; the first becomes the
        // document's reason.
        for (const std::string& problem : plan.problems)
            report.reason(problem);
        report.plan(UpdatePlan());
        return report.finish("refused", ExitUsage);
    }
    if (request.dryRun) {
        // With --json standard output belongs to the document alone, so the plain list is left
        // out.
        if (!request.json) {
            for (const std::string& path : plan.replaced)
                std::cout << "replace " << path << '\n';
            for (const std::string& path : plan.added)
                std::cout << "add " << path << '\n';
            for (const std::string& path : plan.created)
                std::cout << "create " << path << "/\n";
        }
        report.line("dry run: " + plural(plan.replaced.size(), "file", "files") +
                    " would be replaced, " + plural(plan.added.size(), "file", "files") +
                    " added and " + plural(plan.created.size(), "directory", "directories") +
                    " created in " + request.installed + "; nothing was changed");
        return report.finish("dry run", ExitOk);
    }

    // The library takes its own form of path, while the file system calls and the messages use the
    // POSIX one. Both forms are kept side by side and must not be swapped.
    const std::string installed = toLibraryRoot(request.installed);
    const std::string staging = toLibraryRoot(request.staging);
    const std::string stagingRefPosix = stagingReferenceFile(request.staging);
    const std::string stagingRef = toLibraryPath(stagingRefPosix);

    std::error_code error;
    // Must be asked before the directory is created. If preparation fails with nothing moved, this
    // decides whether the empty staging directory is removed or, having been the user's own, left
    // in place.
    const bool stagingCreated = !fs::exists(fs::symlink_status(request.staging, error));
    fs::create_directories(request.staging, error);
    if (error) {
        report.reason("update: cannot create the staging directory " + request.staging + ": " +
                      error.message());
        report.plan(UpdatePlan());
        return report.finish("refused", ExitUsage);
    }

    UpdateRecord record(request, stagingRefPosix);
    // Written before the library is started and before any file moves, so that a process killed
    // during preparation leaves a record naming this step.
    record.step("prepare");
    // Unfinished updates of other trees stay for their own 'corvane recover': this store
    // must not take them back, nor roll them back with this update.
    const OtherJournalsLock others(
        journalDirectory().empty() ? std::string() : readUpdateState(request.installed).journalDir,
        {});
    RunRecords::instance();
    initCorvane();

    // 1. Prepare every package into the staging directory.
    const std::size_t count = request.packages.size();
    // Signals are looked at between packages, never within one, so each preparation that has begun
    // runs to its end.
    for (std::size_t i = 0; i < count; ++i) {
        if (interruptSignal() != 0)
            break;
        const std::string& package = request.packages[i];
        const std::string packageRef = toLibraryRoot(package) + "\\" + refName;
        report.beginStep("package " + std::to_string(i + 1) + " of " + std::to_string(count),
                         plan.packageEntries[i]);
        const Clock::time_point start = report.stepStart();
        const int result = prepareMaj(packageRef.c_str(), toLibraryRoot(package).c_str(),
                                      stagingRef.c_str(), staging.c_str());
        const std::size_t entries = readReferenceEntries(package + "/" + refName).size();
        report.endStep("prepare", entries, result == 0, package);
        const std::string label = "package " + std::to_string(i + 1) + " of " +
                                  std::to_string(count) + ": " + package + ": ";
        if (result != 0) {
            report.line(label + "preparation failed after " + elapsedText(start));
            report.reason(stepReason("prepare", package + ": the package cannot be prepared"));
            std::string summary = "update failed while preparing " + package +
                                  " (checked against " + package + "/" + refName +
                                  "); the installed tree is untouched";
            // Files already moved into staging may exist nowhere else, so a staging tree that is
            // not empty is kept and named in the summary. With three packages and a failure on the
            // third, the files of the first two would be there.
            if (!fs::is_empty(request.staging, error)) {
                summary += "; the files moved so far are in " + request.staging;
            } else if (stagingCreated) {
                fs::remove(stagingRefPosix, error);
                fs::remove(request.staging, error);
            }
            report.line(summary);
            report.plan(UpdatePlan());
            closeCorvane();
            record.done();
            return report.finish("refused", ExitFailed);
        }
        report.line(label + entryCount(entries) + " prepared in " + elapsedText(start));
        // Counts packages, not indexes: after the package at index 0 the record says 1.
        record.prepared(i + 1);
    }
    // Tested again after the loop because a signal may arrive during the last package, when no
    // further turn of the loop would notice it.
    if (interruptSignal() != 0) {
        // Nothing is installed yet: the packages get their files back.
        report.reason(signalName(interruptSignal()) + " received: the update stops");
        closeCorvane();
        HostRecord given;
        given.staging = request.staging;
        given.stagingRef = stagingRefPosix;
        given.packages = request.packages;
        const bool back = givePackagesBack(given, count, refName);
        record.done();
        report.line("update interrupted; the installed tree is untouched; " +
                    (back ? std::string("the packages' files are back in their packages")
                          : "the prepared packages' files are in " + request.staging));
        report.plan(UpdatePlan());
        return report.finish("interrupted", ExitInterrupted);
    }

    // An empty string means the staged files are confirmed. The check comes after the last move
    // and before the first copy, while a refusal still leaves the installed files alone.
    const std::string replacedSince = confirmStagedFiles(request, verification, refName);
    if (!replacedSince.empty()) {
        report.reason(replacedSince);
        report.plan(UpdatePlan());
        closeCorvane();
        record.done();
        return report.finish("refused", ExitFailed);
    }
    // The manifest stays pending until the outcome is known: finishPendingManifest gets true once
    // the update is installed and false after a complete rollback. When the rollback is incomplete
    // or the update is kept uncommitted, it is not called here. The verification is reported again
    // because this call changes it.
    verification.installedManifest = keepPendingManifest(request, verification, refName, progress);
    report.verification(verificationJson(verification));

    // The preparation recorded the directories it made in the staging tree; a rollback of the
    // copy must not try to remove those (they hold the staged files), so the copy starts with
    // a fresh store that records the copy alone.
    closeCorvane();
    // The locks on other trees' journals are still held at this point, so this second start leaves
    // their updates alone just as the first did.
    initCorvane();
    // ROLLBACK being off does not stop the update; the user is warned before the copy begins,
    // while the old files are still there.
    int rollback = 0;
    getRollbackAvailable(&rollback);
    if (rollback == 0)
        report.line("warning: ROLLBACK is off in " + configurationDirectory() +
                    "/Corvane.ini: replaced files are deleted, not kept, so a failed copy "
                    "cannot bring them back");

    // Read once and kept, since the reports still need the count after the commit has deleted the
    // reference file.
    const std::vector<std::string> entries = readReferenceEntries(stagingRefPosix);

    // 2. Copy the staging tree into the installed tree. An interrupt waits for the end of the
    // copy, then the copy is rolled back as if it had failed.
    record.step("apply");
    report.beginStep("apply", plan.stagedFiles);
    Clock::time_point start = report.stepStart();
    const int copied = applyCopyMaj(installed.c_str(), staging.c_str(), stagingRef.c_str());
    // Only a copy that succeeded is handled here. If it failed and a signal came as well, the
    // failure branch below rolls back once and picks the interrupted outcome at its end.
    if (copied == 0 && interruptSignal() != 0) {
        report.endStep("apply", entries.size(), true);
        report.reason(interruptedText());
        record.step("rollback");
        report.beginStep("rollback", plan.stagedFiles);
        start = report.stepStart();
        const int undone = rollBackCopyMaj();
        const std::string rollbackWhy = stepReason("rollback", "the rollback did not finish");
        report.endStep("rollback", entries.size(), undone == 0);
        report.plan(UpdatePlan());
        closeCorvane();
        // The host's record is left in place with the step "rollback", which is what lets 'corvane
        // recover' take over. The existing backups are listed because they may hold the only old
        // version of a file.
        if (undone != 0) {
            report.line("rollback: incomplete after " + elapsedText(start));
            report.reason(rollbackWhy);
            report.line("update interrupted and the rollback did not finish: the installed "
                        "tree is not whole; run 'corvane recover --installed " +
                        request.installed + "'");
            report.backupsKept(existingBackups(request.installed, plan.replaced));
            report.log(true);
            return report.finish("unfinished", ExitNotWhole);
        }
        // Reached only when the rollback returned 0. The pending manifest is dropped before the
        // record goes, so a process that dies between the two still leaves the update marked as
        // unfinished.
        finishPendingManifest(request.installed, false);
        record.done();
        report.line("update interrupted and rolled back; the installed tree is as it was; the "
                    "packages' files are in " +
                    request.staging);
        return report.finish("interrupted", ExitInterrupted);
    }
    if (copied != 0) {
        // The reason and the count of entries done are both taken here, because the beginStep of
        // the rollback clears the records they come from.
        const std::string why = stepReason("apply", "the copy failed");
        const std::size_t done = RunRecords::instance().done();
        report.endStep("apply", entries.size(), false);
        report.line("apply: copy of " + entryCount(entries.size()) + " into " + request.installed +
                    " failed after " + elapsedText(start));
        report.reason(why);
        // 3. Roll back.
        record.step("rollback");
        // The total follows what the copy had done rather than the whole plan. After 12 entries
        // the rollback counts towards 13; a copy that failed on its first entry still gives a
        // total of 1.
        report.beginStep("rollback", done + 1);
        start = report.stepStart();
        const int undone = rollBackCopyMaj();
        const std::string rollbackWhy = stepReason("rollback", "the rollback did not finish");
        report.endStep("rollback", entries.size(), undone == 0);
        report.plan(UpdatePlan());
        if (undone == 0) {
            finishPendingManifest(request.installed, false);
            report.line("rollback: the copy of " + entryCount(entries.size()) + " undone in " +
                        elapsedText(start));
            report.line("update failed and rolled back; the installed tree is as it was; the "
                        "packages' files are in " +
                        request.staging);
            report.log(true);
            closeCorvane();
            record.done();
            // The work done is the same either way; a noted signal only changes the outcome and
            // the exit status.
            return interruptSignal() != 0 ? report.finish("interrupted", ExitInterrupted)
                                          : report.finish("rolled back", ExitFailed);
        }
        report.line("rollback: incomplete after " + elapsedText(start));
        report.reason(rollbackWhy);
        report.line("update failed and the rollback did not finish: the installed tree is not "
                    "whole; run 'corvane recover --installed " +
                    request.installed +
                    "' (the log says what failed); the packages' files are in " + request.staging);
        report.backupsKept(existingBackups(request.installed, plan.replaced));
        report.log(true);
        closeCorvane();
        return report.finish("unfinished", ExitNotWhole);
    }
    report.endStep("apply", entries.size(), true);
    report.line("apply: " + entryCount(entries.size()) + " copied into " + request.installed +
                " in " + elapsedText(start));
    if (request.verbose) {
        for (const std::string& path : plan.replaced)
            report.line("apply: replaced " + path);
        for (const std::string& path : plan.added)
            report.line("apply: added " + path);
        for (const std::string& path : plan.created)
            report.line("apply: created " + path + "/");
    }

    // The update stays open: the record is set to "kept" and not removed, so the next 'corvane
    // update' of this tree is refused until the kept one is ended.
    if (!request.commit) {
        const std::vector<std::string> kept = existingBackups(request.installed, plan.replaced);
        if (!request.json)
            for (const std::string& backup : kept)
                std::cout << backup << '\n';
        report.backupsKept(kept);
        if (record.journaled())
            report.line("end it with 'corvane commit --installed " + request.installed +
                        "' or 'corvane rollback --installed " + request.installed + "'");
        report.line("not committed: " + plural(kept.size(), "backup", "backups") +
                    " of replaced files kept beside them" +
                    (request.json ? "" : " (listed on standard output)") +
                    "; the staging directory " + request.staging + " and " + stagingRefPosix +
                    " are kept");
        report.log(false);
        record.step("kept");
        closeCorvane();
        return report.finish("not committed", ExitOk);
    }

    // 4. Commit: the backups, then the staging tree and its reference file.
    const std::size_t backups = existingBackups(request.installed, plan.replaced).size();
    record.step("commit");
    report.beginStep("commit", plan.stagedFiles);
    start = report.stepStart();
    const int committed = majApplied(installed.c_str(), stagingRef.c_str(), staging.c_str());
    const std::string commitWhy = stepReason("commit", "the clean-up did not finish");
    // Tried even when majApplied failed, so that as little as possible is left behind. The reason
    // for that failure has already been read, on the line above.
    const int refDeleted = deleteFile(stagingRef.c_str());
    // The new files are in place whatever became of the clean-up, so the manifest is settled as
    // installed in both cases.
    finishPendingManifest(request.installed, true);
    report.endStep("commit", backups, committed == 0 && refDeleted == 0);
    if (committed != 0 || refDeleted != 0) {
        report.line("commit: incomplete after " + elapsedText(start));
        report.reason(committed != 0 ? commitWhy
                                     : "commit: " + stagingRefPosix + ": cannot be deleted");
        // 'corvane recover' is suggested only when majApplied itself failed and a record exists to
        // work from. If just the reference file is left, or there is no journal, the user is told
        // what to remove by hand.
        report.line("the update is installed, but its clean-up did not finish: " +
                    (committed != 0 && record.journaled()
                         ? "run 'corvane recover --installed " + request.installed + "'"
                         : "remove what is left of the backups, " + request.staging + " and " +
                               stagingRefPosix));
        report.backupsKept(existingBackups(request.installed, plan.replaced));
        report.log(true);
        closeCorvane();
        // With only the reference file left over, the update counts as ended and must not block
        // the next one. If majApplied failed, the record stays at the step "commit".
        if (committed == 0)
            record.done();
        return report.finish("clean-up incomplete", ExitCleanUp);
    }
    report.line("commit: " + plural(backups, "backup", "backups") +
                " and the staging directory deleted in " + elapsedText(start));
    report.log(false);
    closeCorvane();
    record.done();
    return report.finish("committed", ExitOk);
}

namespace {

// Numbering starts above every char value, so an option without a short letter cannot be taken for
// one. The error branch of runUpdate also relies on 256 as the border between the two kinds.
enum UpdateOption {
    OptInstalled = 256,
    OptStaging,
    OptNoCommit,
    OptJson,
    OptConfig,
    OptTrustWriters,
    OptRequireSignature,
};

// Options with a short letter return that letter, so both spellings reach the same case of the
// switch. The row of zeros ends the table for getopt_long.
const struct option updateOptions[] = {
    {"installed", required_argument, nullptr, OptInstalled},
    {"staging", required_argument, nullptr, OptStaging},
    {"no-commit", no_argument, nullptr, OptNoCommit},
    {"dry-run", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"json", no_argument, nullptr, OptJson},
    {"config", required_argument, nullptr, OptConfig},
    {"trust-writers", no_argument, nullptr, OptTrustWriters},
    {"require-signature", no_argument, nullptr, OptRequireSignature},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Finds the long name from the value getopt_long returns, so messages take their wording from the
// table. The name test skips the closing row, and a value not in the table gives "?".
const char* optionName(int value) {
    for (const struct option& o : updateOptions)
        if (o.name != nullptr && o.val == value)
            return o.name;
    return "?";
}

} // namespace

/* A refusal before the request is checked: one line, and with --json the document. */
int refuseEarly(const UpdateRequest& options, const std::string& installed, int status,
                const char* outcome, const std::string& reason) {
    // Report needs a checked request, and here there is none yet. The document is built by hand
    // instead, with staging null and the lists empty because those arguments have not been
    // examined.
    std::cerr << "corvane: " << reason << '\n';
    if (options.json) {
        const nlohmann::json none = nlohmann::json::array();
        const nlohmann::json document = {
            {"outcome", outcome},     {"exit_status", status}, {"reason", reason},
            {"installed", installed}, {"staging", nullptr},    {"packages", none},
            {"steps", none},          {"replaced", none},      {"added", none},
            {"created", none},        {"backups_kept", none},  {"log", nullptr}};
        std::cout << document.dump(2) << std::endl;
    }
    return status;
}

// The directory test follows symbolic links, so a link to a directory is accepted. The option's
// text comes from the caller, which puts the command's name in front.
void checkConfigDirectory(const std::string& option, const std::string& given) {
    std::error_code error;
    if (given.empty() || !fs::is_directory(given, error))
        throw UsageError(option + " " + given + ": not an existing directory");
}

int runUpdate(const std::vector<std::string>& args) {
    // getopt_long skips the first word as the program's name, hence the entry put before the
    // arguments. argv points into these strings, so words must not grow or change once the
    // pointers are taken.
    std::vector<std::string> words = {"corvane update"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    std::string installed, staging;
    UpdateRequest options;
    bool trustWriters = false;
    opterr = 0;
    optind = 0; // a fresh scan (glibc)
    for (;;) {
        // The count leaves out the closing null pointer. The leading ':' in the short options
        // makes a missing value come back as ':' rather than '?', which lets the two errors have
        // their own messages.
        const int c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), ":nqvh",
                                  updateOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'h':
            std::cout << updateHelp;
            return ExitOk;
        case 'n':
            options.dryRun = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'v':
            options.verbose = true;
            break;
        case OptNoCommit:
            options.commit = false;
            break;
        case OptJson:
            options.json = true;
            break;
        case OptConfig:
            checkConfigDirectory("update: --config", optarg);
            break;
        case OptRequireSignature:
            options.requireSignature = true;
            break;
        case OptTrustWriters:
            trustWriters = true;
            break;
        case OptInstalled:
        case OptStaging: {
            std::string& target = c == OptInstalled ? installed : staging;
            const std::string name = std::string("--") + optionName(c);
            // The empty value is refused first because an empty target stands for "not given yet";
            // letting it through would hide a second use of the option from the next test.
            if (*optarg == '\0')
                throw UsageError("update: " + name + " needs a directory");
            if (!target.empty())
                throw UsageError("update: " + name + " given twice");
            target = optarg;
            break;
        }
        case ':':
            throw UsageError("update: --" + std::string(optionName(optopt)) +
                             (optopt == OptConfig || optopt == OptInstalled || optopt == OptStaging
                                  ? " needs a directory"
                                  : " needs a value"));
        default: {
            // For an unknown short option optopt holds its letter; for an unknown long one it is 0
            // and the word just scanned is quoted instead. The text is cut at '=', so
            // "--colour=red" is reported as "--colour".
            const std::string given = optopt != 0 && optopt < 256
                                          ? std::string("-") + static_cast<char>(optopt)
                                          : std::string(argv[optind - 1]);
            throw UsageError("update: unknown option '" + given.substr(0, given.find('=')) +
                             "' (see 'corvane update --help')");
        }
        }
    }
    if (options.quiet && options.verbose)
        throw UsageError("update: -q and -v exclude each other");
    // getopt_long has moved the words that are not options to the end, so packages may stand
    // between options on the command line. The last element is the null pointer and is left out.
    std::vector<std::string> packages(argv.begin() + optind, argv.end() - 1);
    // The tree's own state first: a kept or unfinished update explains a staging directory
    // that is not empty better than the check of the arguments would. A dry run changes
    // nothing and takes no lock.
    TreeLock lock;
    // A missing or wrong --installed is passed over here, and checkUpdateRequest then reports it
    // with its usual message. The lock is declared outside this block so that it is held until
    // runUpdate returns, through the whole update.
    if (!installed.empty() && !options.dryRun) {
        const std::string tree = absolutePosixPath(installed);
        std::error_code error;
        if (fs::is_directory(tree, error)) {
            const std::string canonical = fs::canonical(tree, error).string();
            if (!lock.acquire(canonical))
                return refuseEarly(
                    options, canonical, ExitUsage, "refused",
                    "update: " + canonical +
                        (errno == EWOULDBLOCK
                             ? " is being updated by another process"
                             : ": cannot lock it: " + std::string(std::strerror(errno))));
            // Read only once the lock is held, so that another update of the same tree cannot
            // start or end between this look and the work that follows.
            const UpdateState state = readUpdateState(canonical);
            if (state.unfinished())
                return refuseEarly(options, canonical, ExitNotWhole, "unfinished",
                                   "update: " + canonical +
                                       " has an unfinished update (at the step " + state.step() +
                                       "): run 'corvane recover --installed " + canonical +
                                       "' first");
        }
    }
    UpdateRequest request = checkUpdateRequest(installed, staging, packages, options.commit);
    if (!trustWriters)
        checkWriters(request);
    // checkUpdateRequest returns a new request that knows nothing of these flags, so they are
    // copied one by one. A flag added to the scan above must be copied here as well, or it has no
    // effect.
    request.dryRun = options.dryRun;
    request.quiet = options.quiet;
    request.verbose = options.verbose;
    request.json = options.json;
    request.requireSignature = options.requireSignature;
    // A dry run moves nothing that would need undoing, so signals keep their ordinary effect and
    // end it at once.
    if (!request.dryRun)
        installInterruptHandlers();
    return runUpdateRoad(request, std::cerr);
}

} // namespace corvane_host
