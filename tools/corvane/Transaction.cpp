/* corvane status, recover, commit, rollback and forget: what the core says of a tree's update,
   and the core's rollback and commit of it, reported. */
#include "Transaction.h"

#include "History.h"
#include "LibraryEvents.h"
#include "Manifest.h"

#include "Corvane.h"
#include "Identity.h"
#include "Journal.h"
#include "Removal.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

/* --installed DIR and --json, the only arguments of these commands. A tree that is gone may
   still be named: its journals are what status and forget look at. */
struct TreeArguments {
    std::string installed;
    bool json = false;
};

// Takes both spellings: for '--installed DIR' it moves i on to the value, so that the caller's
// loop does not read the directory as an argument; for '--installed=DIR' the value is the rest of
// the argument. An empty value is refused in both, because parseTreeArguments takes an empty
// installed to mean that the option has not been given yet.
std::string installedValue(const std::string& command, const std::vector<std::string>& args,
                           std::size_t& i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == "--installed") {
        if (i + 1 >= args.size())
            throw UsageError(command + ": --installed needs a directory");
        value = args[++i];
    } else {
        value = arg.substr(std::strlen("--installed="));
    }
    if (value.empty())
        throw UsageError(command + ": --installed needs a directory");
    return value;
}

// The path returned is what the journals and the history are looked up by, so it is brought to one
// form: canonical, with links resolved, when the directory exists. When it does not, mayBeGone
// decides between the absolute path as given and a usage error.
TreeArguments parseTreeArguments(const std::string& command, const std::vector<std::string>& args,
                                 bool mayBeGone) {
    TreeArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json") {
            parsed.json = true;
        } else if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
            // Read before the library loaded (corvane.cpp); here it is only checked.
            if (arg == "--config" && i + 1 >= args.size())
                throw UsageError(command + ": --config needs a directory");
            // The first form takes the next argument and moves i past it; the second drops the 9
            // characters of '--config='. The directory is checked but not kept in the result.
            checkConfigDirectory(command + ": --config",
                                 arg == "--config" ? args[++i] : arg.substr(9));
        } else if (arg == "--installed" || arg.rfind("--installed=", 0) == 0) {
            if (!parsed.installed.empty())
                throw UsageError(command + ": --installed given twice");
            parsed.installed = installedValue(command, args, i);
        } else {
            throw UsageError(command + ": unknown argument '" + arg + "' (see 'corvane " + command +
                             " --help')");
        }
    }
    if (parsed.installed.empty())
        throw UsageError(command + ": --installed DIR is required");
    std::error_code error;
    const std::string path = absolutePosixPath(parsed.installed);
    // With an error_code a path that cannot be looked at gives false here instead of an exception,
    // and is then handled like one that is gone.
    if (fs::is_directory(path, error))
        parsed.installed = fs::canonical(path, error).string();
    else if (mayBeGone)
        parsed.installed = path;
    else
        throw UsageError(command + ": --installed " + parsed.installed +
                         ": not an existing directory");
    return parsed;
}

// The commands call this before they parse anything, so the help is printed even beside a wrong
// argument or without --installed, and nothing is opened or changed.
bool helpAsked(const std::vector<std::string>& args, const char* help) {
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
            std::cout << help;
            return true;
        }
    return false;
}

// The singular is for 1 alone: 0 and 2 both take the plural, as in "0 files replaced".
std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An empty path means that nothing is recorded; it stays empty and is not handed to the
// conversion.
std::string posix(const std::string& path) {
    return path.empty() ? path : posixFromLibrary(path);
}

/* The counts of what the journals announce. */
struct Counts {
    std::size_t replaced = 0;
    std::size_t created = 0;
    std::size_t directories = 0;
    std::size_t moved = 0;
    std::size_t removed = 0;
    std::size_t removedDirectories = 0;
};
// The counts come from three parts of the view: what the copy applied, what the preparation moved,
// and the removals worked out from the records of the update's journal. Status shows them while an
// update is unfinished, and rememberEnd writes them to the history from a view taken before the
// work.
Counts countsOf(const core::UpdateView& view) {
    Counts counts;
    counts.replaced = view.applied.replaced;
    counts.created = view.applied.created;
    // Only what the copy made in the installed tree: the preparation's directories are the
    // staging tree's.
    counts.directories = view.applied.directories.size();
    counts.moved = view.preparing.moved;
    const core::Removals removals = core::removalsOf(view.update.contents.records);
    counts.removed = removals.files.size();
    counts.removedDirectories = removals.directories.size();
    return counts;
}

/* The last line of the tree's history, or null. */
nlohmann::json lastUpdate(const std::string& installed) {
    // The path is empty when no history is kept. The caller gets null for that as well as for a
    // history without entries. The number of lines that could not be read is dropped here;
    // runHistory is the command that reports it.
    const std::string path = historyPath(installed);
    std::size_t skipped = 0;
    const std::vector<nlohmann::json> entries =
        path.empty() ? std::vector<nlohmann::json>() : readHistory(path, skipped);
    return entries.empty() ? nlohmann::json(nullptr) : entries.back();
}

/* How a command that ended an update reports. */
struct Outcome {
    // The defaults describe a tree without an unfinished update: endUpdate prints them unchanged
    // when there is no work to do.
    std::string action = "nothing"; // nothing, committed, rolled back
    std::string tree = "old";       // old, new, not whole
    std::string packagesReturned;   // packages, staging or empty
    // Stays empty when the work succeeds; otherwise it goes into the JSON document and the
    // history.
    std::string reason;
    int exitStatus = ExitOk;
};

void printOutcome(const std::string& installed, const Outcome& outcome) {
    nlohmann::json document;
    document["installed"] = installed;
    document["action"] = outcome.action;
    document["tree"] = outcome.tree;
    // A default-made json value is null, so an empty text appears in the document as null and not
    // as "".
    document["packages_returned"] = outcome.packagesReturned.empty()
                                        ? nlohmann::json()
                                        : nlohmann::json(outcome.packagesReturned);
    document["exit_status"] = outcome.exitStatus;
    document["reason"] = outcome.reason.empty() ? nlohmann::json() : nlohmann::json(outcome.reason);
    std::cout << document.dump(2) << '\n';
}

} // namespace

// Opens the update in order to work on it, which is what recover, commit and rollback need. The
// journal directory, the root in the library's form and the backup extension must stay the same
// three that viewUpdate passes, or status would look for other journals than the ones these
// commands act on.
core::Update::Opening openUpdate(const std::string& installed,
                                 std::unique_ptr<core::Update>& update) {
    return core::Update::open(journalDirectory(), toLibraryRoot(installed), backupExtension(),
                              update);
}

// For status and forget, which do not end an update: they get a view alone, with no core::Update
// to work on.
core::UpdateView viewUpdate(const std::string& installed) {
    return core::viewUpdate(journalDirectory(), toLibraryRoot(installed), backupExtension());
}

// Folds the core's states into the steps a user is told about. Applying and Applied both give
// "apply", so the callers say separately that the copy is complete. A state outside the list gives
// an empty string; printStatusJson avoids it by asking only when the update is unfinished, and
// printUnfinished is called only then.
std::string shownStep(core::State state) {
    switch (state) {
    case core::State::Preparing:
    case core::State::Prepared:
        return "prepare";
    case core::State::Applying:
    case core::State::Applied:
        return "apply";
    case core::State::Checking:
        return "check";
    case core::State::Committing:
        return "commit";
    case core::State::RollingBack:
        return "rollback";
    default:
        return std::string();
    }
}

// Neither the label nor the total is used, and nothing is drawn from here: the methods of
// StepProgress pass the core's progress on to LibraryEvents, where StatusLine reads its count.
void StepProgress::begin(const char*, std::size_t) {
    LibraryEvents::instance().clear();
}

void StepProgress::entry() {
    LibraryEvents::instance().countEntry();
}

void StepProgress::failure(const core::Failure& failure) {
    LibraryEvents::instance().addFailure(failure);
}

/* ---- status --------------------------------------------------------------------------- */

namespace {

// The caller decides the status and it is only repeated in the document, so that "exit_status" and
// the process's own exit status agree.
void printStatusJson(const std::string& installed, const core::UpdateView& view, int status) {
    const bool unfinished = core::unfinished(view.state);
    const Counts counts = countsOf(view);
    nlohmann::json document;
    document["installed"] = installed;
    document["unfinished"] = unfinished;
    document["running"] = view.running();
    document["state"] = core::stateName(view.state);
    document["step"] = unfinished ? nlohmann::json(shownStep(view.state)) : nlohmann::json();
    // True only while the update waits for its commit: once the commit has begun the state is
    // Committing and this is false, although the copy was completed before it.
    document["copy_complete"] = view.state == core::State::Applied;
    document["staging"] =
        view.staging.empty() ? nlohmann::json() : nlohmann::json(posix(view.staging));
    document["replaced"] = counts.replaced;
    document["created"] = counts.created;
    document["directories"] = counts.directories;
    document["moved"] = counts.moved;
    document["removed"] = counts.removed;
    document["removed_directories"] = counts.removedDirectories;
    document["last_update"] = lastUpdate(installed);
    document["journal"] =
        view.journalDir.empty() ? nlohmann::json() : nlohmann::json(posix(view.journalDir));
    // Made as an array from the start, so that a tree without orphans gives [] and not null; the
    // same holds for the damaged journals below.
    nlohmann::json orphans = nlohmann::json::array();
    for (const core::Orphan& orphan : view.orphans)
        orphans.push_back(
            {{"journal", posix(orphan.path)}, {"kind", orphan.kind}, {"reason", orphan.reason}});
    document["orphans"] = orphans;
    nlohmann::json damaged = nlohmann::json::array();
    for (const core::Journal::Contents& journal : view.damaged)
        damaged.push_back({{"journal", posix(journal.path)},
                           {"line", journal.damage.line},
                           {"what", journal.damage.what}});
    document["damaged"] = damaged;
    document["exit_status"] = status;
    std::cout << document.dump(2) << '\n';
}

// Prints one line of counts and then one piece of advice. Removals, moved package files and the
// staging directory are named only when there are some to name, while the three counts of the copy
// are printed even when they are 0.
void printUnfinished(const std::string& installed, const core::UpdateView& view) {
    const Counts counts = countsOf(view);
    const bool copied = view.state == core::State::Applied;
    std::cout << "corvane: " << installed << ": an unfinished update, at the step "
              << shownStep(view.state) << (copied ? " (the copy is complete, not committed)" : "")
              << ": " << count(counts.replaced, "file replaced", "files replaced") << ", "
              << count(counts.created, "file created", "files created") << ", "
              << count(counts.directories, "directory created", "directories created");
    if (counts.removed != 0 || counts.removedDirectories != 0)
        std::cout << ", " << count(counts.removed, "file removed", "files removed") << " and "
                  << count(counts.removedDirectories, "directory to remove at the commit",
                           "directories to remove at the commit");
    if (view.prepare.present)
        std::cout << ", " << count(counts.moved, "package file moved", "package files moved");
    if (!view.staging.empty())
        std::cout << "; staging " << posix(view.staging);
    std::cout << '\n';
    // The order of the tests matters. A running process comes first whatever the state, since the
    // other commands would be refused while it works. RollingBack and Checking leave only the way
    // back, so they must not reach the advice to commit. Applied is the one state with a choice;
    // what is left, a preparation, a copy or a commit cut short, is for recover.
    if (view.running())
        std::cout << "corvane: another process is working on it now\n";
    else if (view.state == core::State::RollingBack)
        std::cout << "corvane: its rollback is unfinished, so it can only be rolled back: run "
                     "'corvane recover --installed "
                  << installed << "'\n";
    else if (view.state == core::State::Checking)
        std::cout << "corvane: its check was running when it stopped and never passed, so it can "
                     "only be rolled back: run 'corvane recover --installed "
                  << installed << "'\n";
    else if (copied)
        std::cout << "corvane: run 'corvane commit --installed " << installed
                  << "' or 'corvane rollback --installed " << installed << "'\n";
    else
        std::cout << "corvane: run 'corvane recover --installed " << installed
                  << "' to finish it\n";
}

// Damaged journals are only named, and endUpdate refuses to work while there is one. Orphans
// belong to an earlier tree at the same path, so the advice for them is forget and not recover.
void printOddJournals(const std::string& installed, const core::UpdateView& view) {
    for (const core::Journal::Contents& journal : view.damaged)
        std::cout << "corvane: " << posix(journal.path) << ": damaged at line "
                  << journal.damage.line << " (" << journal.damage.what
                  << "): nothing is done from it\n";
    for (const core::Orphan& orphan : view.orphans)
        std::cout << "corvane: " << posix(orphan.path) << ": the journal of an update of an "
                  << "earlier tree at " << installed << " (" << orphan.reason
                  << "); it is not this tree's and is never applied to it: 'corvane forget "
                     "--installed "
                  << installed << "' removes it\n";
}

} // namespace

int runStatus(const std::vector<std::string>& args) {
    if (helpAsked(args, statusHelp))
        return ExitOk;
    const TreeArguments parsed = parseTreeArguments("status", args, true);
    const core::UpdateView view = viewUpdate(parsed.installed);
    const bool unfinished = core::unfinished(view.state);
    // A damaged journal counts as much as an unfinished update, because what it recorded is not
    // known for certain. Orphans do not change the status: they say nothing about the tree that is
    // there now.
    const int status = unfinished || !view.damaged.empty() ? ExitNotWhole : ExitOk;
    if (parsed.json) {
        printStatusJson(parsed.installed, view, status);
        return status;
    }
    // Only the text form ends here; with --json the document has been printed already, with
    // "journal" null.
    if (view.journalDir.empty()) {
        std::cout << "corvane: " << parsed.installed
                  << ": no journal is configured (JOURNAL in Corvane.ini), so no unfinished "
                     "update is known\n";
        return ExitOk;
    }
    // When nothing is unfinished but a journal is damaged, neither line is printed: "no unfinished
    // update" would claim more than is known, and printOddJournals names the damage instead.
    if (unfinished)
        printUnfinished(parsed.installed, view);
    else if (view.damaged.empty())
        std::cout << "corvane: " << parsed.installed << ": no unfinished update\n";
    printOddJournals(parsed.installed, view);
    const nlohmann::json last = lastUpdate(parsed.installed);
    if (!last.is_null())
        std::cout << "corvane: " << parsed.installed << ": last update: " << historyText(last)
                  << '\n';
    return status;
}

/* ---- recover, commit, rollback -------------------------------------------------------- */

namespace {

// Prints the first kDifferencesShown failures and then one line with the number left. The
// comparison uses the count before it is raised: were the limit 5, 7 failures would give five
// lines and "and 2 more failures", while exactly 5 would give no closing line.
void reportFailures(const std::vector<core::Failure>& failures, std::ostream& report) {
    std::size_t shown = 0;
    for (const core::Failure& failure : failures) {
        if (shown++ == core::kDifferencesShown) {
            report << "corvane: and " << failures.size() - core::kDifferencesShown
                   << " more failures\n";
            break;
        }
        report << "corvane: " << failureText(failure) << '\n';
    }
}

/* Invariant 9: a claim that the entries do not bear out is not made. */
bool claimHolds(const core::FinishOutcome& done, const std::string& installed, const char* version,
                Outcome& outcome, std::ostream& report) {
    // Without differences the outcome stays as the caller set it. With some, the tree, the exit
    // status and the reason are replaced, but not the action: the commit or the rollback did take
    // place, and only the claim about its result is withdrawn.
    if (done.differences.empty())
        return true;
    outcome.tree = "not whole";
    outcome.exitStatus = ExitNotWhole;
    outcome.reason = "the installed tree is not the " + std::string(version) +
                     " version: " + posix(done.differences.front());
    report << "corvane: " << installed << " is not the " << version
           << " version; these entries are not what the update recorded:\n";
    // The entry "..." is a mark in the list and not a path, so it is printed without conversion.
    for (const std::string& difference : done.differences)
        report << "corvane:   " << (difference == "..." ? difference : posix(difference)) << '\n';
    return false;
}

/* The copies that --keep-packages made of the packages (the journal names them as the
   packages): once the update has ended they hold nothing anyone needs. */
void dropPackageCopies(const core::UpdateView& view) {
    // A copy is recognised by where it lies in relation to the staging directory, so without one
    // nothing can be told to be a copy and nothing is deleted.
    if (view.staging.empty())
        return;
    // This test stands between remove_all and the user's own directories: the view lists the
    // packages the same way whether they are copies or the originals. Keep it in front of any
    // deletion.
    for (const std::string& package : view.packages)
        if (isPackageCopy(posix(view.staging), posix(package))) {
            // The error is dropped: a copy left behind takes up space but does not change which
            // version the tree is.
            std::error_code error;
            fs::remove_all(posix(package), error);
        }
}

/* A commit completed here leaves the packages as one made by 'corvane update' does: their
   copies gone, and the directories their files were moved out of. */
void tidyCommittedPackages(const core::UpdateView& view) {
    dropPackageCopies(view);
    // The opposite test to that of dropPackageCopies: these are the user's own packages, so only
    // directories emptied by the move go, and no package is removed whole.
    for (const std::string& package : view.packages)
        if (view.staging.empty() || !isPackageCopy(posix(view.staging), posix(package)))
            removeEmptiedDirectories(posix(package));
}

// Carries a commit through to its end, whether it starts here or was cut short. The core does the
// work on the tree; then the kept checksums are settled, the packages tidied, the update marked
// Done and the entries' check reported. A clean-up that fails leaves before the update is marked
// Done, so that recover can take it up again.
Outcome completeCommit(core::Update& update, const std::string& installed, std::ostream& report) {
    Outcome outcome;
    outcome.action = "committed";
    outcome.tree = "new";
    StepProgress progress;
    const core::FinishOutcome done =
        core::commitUpdate(update, progress, [&installed](const std::string& path) {
            return keptContentMatches(installed, path);
        });
    // Thrown and not returned: endUpdate then writes no history line and prints no JSON document
    // for a commit that was refused.
    if (done.refusal.refused())
        throw RefusedError("commit: " + installed + ": " + done.refusal.what);
    // Comes before the test of the clean-up because the tree is the new version either way: its
    // checksums must be settled even when something is left to delete.
    finishPendingManifest(installed, true);
    if (!done.cleanedUp) {
        reportFailures(done.failures, report);
        outcome.exitStatus = ExitCleanUp;
        // The list of failures may be empty, and front() on an empty vector is undefined, hence
        // the test. The same pattern is used for the rollback.
        outcome.reason =
            "the commit's clean-up did not complete: " +
            (done.failures.empty() ? std::string("see above") : failureText(done.failures.front()));
        report << "corvane: the installed tree " << installed << " is the new version, but "
               << outcome.reason << "; run 'corvane recover --installed " << installed
               << "' to finish it\n";
        return outcome;
    }
    // The packages are tidied while the update is still open. If the process stops before end
    // marks it Done, recover can come through here again; after Done no command would return to
    // these directories.
    tidyCommittedPackages(update.view());
    update.end(core::State::Done);
    // Looked at only after the update has ended: a difference changes what is reported and the
    // exit status, not the fact that the commit is done.
    if (!claimHolds(done, installed, "new", outcome, report))
        return outcome;
    report << "corvane: the commit of the update of " << installed
           << " is complete: the installed tree is the new version\n";
    return outcome;
}

/* After a rollback of an update that died while its packages were prepared, they get their
   files back, so that the same update can run again. */
void givePackagesBack(const core::UpdateView& view, Outcome& outcome, std::ostream& report) {
    // Without packages or a staging directory on record there is nothing to give back, and
    // packagesReturned stays empty. This also keeps all_of below from being true of an empty list,
    // which would announce copies that never were.
    if (view.packages.empty() || view.staging.empty())
        return;
    std::vector<core::Failure> failures;
    // When the copy has not begun, the update stopped during or just after its preparation. That
    // decides below whether files can go back to packages that are not copies.
    const bool preparing = !view.copyBegun();
    // Copies of the packages (--keep-packages) take their files back whatever the step: the
    // packages themselves were never moved, and the copies go next.
    const bool copies = std::all_of(view.packages.begin(), view.packages.end(),
                                    [&view](const std::string& package) {
                                        return isPackageCopy(posix(view.staging), posix(package));
                                    });
    // For copies the whole number of packages is passed. The next branch passes view.prepared + 1:
    // with one package prepared out of three that is 2, the prepared one and the one that may have
    // been partly moved. If the core returns false for the copies, the branches below still apply.
    if (copies &&
        core::givePackagesBack(view, view.packages.size(), referenceFileName(), failures)) {
        outcome.packagesReturned = "packages";
        report << "corvane: the packages were copied (--keep-packages) and are as they were; "
                  "their copies and the staging directory are removed\n";
    } else if (preparing &&
               core::givePackagesBack(view, view.prepared + 1, referenceFileName(), failures)) {
        outcome.packagesReturned = "packages";
        report << "corvane: the preparation was undone: the packages' files are back in "
                  "their packages, so the same update can run again\n";
    } else if (preparing) {
        // The tree itself is the old version by now, so these failures are printed without
        // touching the exit status. The value "staging" tells a reader of the JSON document where
        // to look for the files.
        reportFailures(failures, report);
        outcome.packagesReturned = "staging";
        report << "corvane: the preparation was undone, but packages share files that "
                  "only one of them could keep: the prepared packages' files are in "
               << posix(view.staging) << ", the others' in their packages\n";
    } else {
        // The copy had begun, so nothing is moved back: the files stay where the preparation put
        // them.
        outcome.packagesReturned = "staging";
        report << "corvane: the packages' files are in " << posix(view.staging) << '\n';
    }
}

// Rolls the tree back and then puts the surroundings in order: checksums, packages, copies, and
// last the mark that the update has ended. A rollback that does not complete returns before all of
// these, so the update stays open and recover can try again with the staging directory and the
// copies still in place.
Outcome undoUpdate(core::Update& update, const std::string& installed, std::ostream& report) {
    Outcome outcome;
    outcome.action = "rolled back";
    // Taken before the rollback changes anything: giving the packages back depends on how far the
    // update had come when it was found, not on the state the rollback leaves.
    const core::UpdateView before = update.view();
    StepProgress progress;
    const core::FinishOutcome done = core::rollBackUpdate(update, progress);
    if (done.refusal.refused())
        throw RefusedError("rollback: " + installed + ": " + done.refusal.what);
    if (!done.complete) {
        reportFailures(done.failures, report);
        outcome.tree = "not whole";
        outcome.exitStatus = ExitNotWhole;
        outcome.reason =
            "the rollback did not complete: " +
            (done.failures.empty() ? std::string("see above") : failureText(done.failures.front()));
        report << "corvane: the rollback of the update of " << installed
               << " did not complete: the installed tree is not whole; run 'corvane recover "
                  "--installed "
               << installed << "' again once the cause is mended\n";
        return outcome;
    }
    // Passes false where completeCommit passes true: the old version is the one that stands.
    finishPendingManifest(installed, false);
    // The order of these three calls matters. Files go back into the copies first, then the copies
    // are deleted whole; the other way round there would be no directories to take the files. The
    // update is marked RolledBack last, so that a stop before it leaves the update open for
    // recover.
    givePackagesBack(before, outcome, report);
    dropPackageCopies(before);
    update.end(core::State::RolledBack);
    if (!claimHolds(done, installed, "old", outcome, report))
        return outcome;
    report << "corvane: the update of " << installed
           << " was rolled back: the installed tree is the old version\n";
    return outcome;
}

// The shape shared by completeCommit and undoUpdate, so that a chooser can hand either of them to
// endUpdate.
typedef Outcome (*UpdateWork)(core::Update&, const std::string&, std::ostream&);

/* The history's line of a command that ended an update (or tried to). */
void rememberEnd(const std::string& command, const std::string& started,
                 const core::UpdateView& view, const std::string& installed, const Outcome& outcome,
                 std::ostream& progress) {
    HistoryEntry entry;
    entry.started = started;
    entry.command = command;
    // The exit status is looked at before the action: a commit that ends with ExitCleanUp is
    // recorded as "clean-up incomplete" and not as "committed". The action is used when neither of
    // the two statuses applies.
    entry.outcome = outcome.exitStatus == ExitCleanUp    ? "clean-up incomplete"
                    : outcome.exitStatus == ExitNotWhole ? "unfinished"
                                                         : outcome.action;
    entry.exitStatus = outcome.exitStatus;
    for (const std::string& package : view.packages)
        entry.packages.push_back(posix(package));
    const Counts counts = countsOf(view);
    entry.replaced = counts.replaced;
    entry.added = counts.created;
    // The history keeps one number for both kinds: 3 files and 2 directories removed are recorded
    // as 5.
    entry.removed = counts.removed + counts.removedDirectories;
    entry.reason = outcome.reason;
    recordHistory(installed, entry, progress);
}

/* The frame of the commands that end an update: their arguments, the tree's lock and its
   update, then the work that choose picks for its state (or a refusal it throws). A null
   work: nothing is unfinished. */
int endUpdate(const std::string& command, const char* help, const std::vector<std::string>& args,
              UpdateWork (*choose)(const core::UpdateView&, const std::string&)) {
    if (helpAsked(args, help))
        return ExitOk;
    // Passes false, unlike status, forget and history: these commands change the tree, so it must
    // be there.
    const TreeArguments parsed = parseTreeArguments(command, args, false);
    std::unique_ptr<core::Update> update;
    switch (openUpdate(parsed.installed, update)) {
    case core::Update::Busy:
        throw RefusedError(command + ": " + parsed.installed +
                           " is being updated by another process");
    case core::Update::Failed:
        throw RefusedError(command + ": " + parsed.installed +
                           ": cannot lock it: " + std::strerror(errno));
    default:
        break;
    }
    // Throws at the first damaged journal, and with none the loop does nothing. It stands before
    // choose, so that no work is picked from a state that a damaged journal may have misreported.
    for (const core::Journal::Contents& damaged : update->view().damaged)
        throw RefusedError(command + ": " + posix(damaged.path) + ": damaged at line " +
                           std::to_string(damaged.damage.line) + " (" + damaged.damage.what +
                           "): nothing is done from it");
    // Opening the update does not settle this alone: the view may still report a process at work,
    // and then nothing is begun either.
    if (update->view().running())
        throw RefusedError(command + ": " + parsed.installed +
                           " is being updated by another process");
    // With --json standard output must hold nothing but the document, so the messages of the work
    // go to standard error.
    std::ostream& report = parsed.json ? std::cerr : std::cout;
    // A chooser that refuses throws here, before any work: the tree is untouched and no line is
    // added to the history.
    const UpdateWork work = choose(update->view(), parsed.installed);
    Outcome outcome;
    if (work == nullptr) {
        // Checksums of an update that never reached its copy, or were merged already.
        finishPendingManifest(parsed.installed, false);
        report << "corvane: " << parsed.installed << " has no unfinished update; nothing to do\n";
    } else {
        // Copied before the work, which ends the update: the history needs the packages and the
        // counts as the journals had them. The start time is taken here for the same line, so that
        // it covers the whole of the work.
        const core::UpdateView before = update->view();
        const std::string started = historyTime();
        outcome = work(*update, parsed.installed, report);
        rememberEnd(command, started, before, parsed.installed, outcome, std::cerr);
    }
    // Comes last, when the outcome is final, and is printed also when there was nothing to do, so
    // a caller that parses it gets a document in both cases.
    if (parsed.json)
        printOutcome(parsed.installed, outcome);
    return outcome.exitStatus;
}

// Only a commit that has begun goes forward, because it may already have deleted backups that a
// rollback would need. Everything else unfinished goes back, and that includes Applied: an update
// kept with --no-commit is rolled back by recover, although its copy is complete. To keep it,
// commit has to be run.
UpdateWork chooseRecovery(const core::UpdateView& view, const std::string&) {
    if (!core::unfinished(view.state))
        return nullptr;
    return view.state == core::State::Committing ? completeCommit : undoUpdate;
}

// Committing is accepted beside Applied, so that a commit cut short can be repeated with the same
// command. With nothing unfinished this refuses, where chooseRecovery returns null: asking for a
// commit that does not exist is an error, while recover on a whole tree is not.
UpdateWork chooseCommit(const core::UpdateView& view, const std::string& installed) {
    switch (view.state) {
    case core::State::Applied:
    case core::State::Committing:
        return completeCommit;
    case core::State::RollingBack:
        throw RefusedError("commit: a rollback of the update of " + installed +
                           " is unfinished, so it can only be rolled back: run 'corvane recover "
                           "--installed " +
                           installed + "'");
    case core::State::Checking:
        throw RefusedError("commit: the check of the update of " + installed +
                           " was running when the update stopped and never passed, so it can "
                           "only be rolled back: run 'corvane recover --installed " +
                           installed + "'");
    case core::State::None:
        throw RefusedError("commit: " + installed + " has no update waiting for its commit");
    // Preparing, Prepared and Applying end here: the new version is not all in place, so there is
    // nothing whole to commit.
    default:
        throw RefusedError("commit: the update of " + installed +
                           " did not complete its copy: run 'corvane recover --installed " +
                           installed + "'");
    }
}

// Never returns null: having nothing to roll back is a refusal here. Committing is ruled out
// because backups may be gone already. Every other unfinished state goes to undoUpdate,
// RollingBack included, so that a rollback cut short can be run again.
UpdateWork chooseRollback(const core::UpdateView& view, const std::string& installed) {
    if (!core::unfinished(view.state))
        throw RefusedError("rollback: " + installed + " has no update to roll back");
    if (view.state == core::State::Committing)
        throw RefusedError("rollback: the commit of the update of " + installed +
                           " has begun, so it can only be completed: run 'corvane recover "
                           "--installed " +
                           installed + "'");
    return undoUpdate;
}

} // namespace

// The three commands differ only in their name, their help and their chooser. The name also
// appears in the error messages and in the history, where it tells which command ended the update.
int runRecover(const std::vector<std::string>& args) {
    return endUpdate("recover", recoverHelp, args, chooseRecovery);
}

int runCommit(const std::vector<std::string>& args) {
    return endUpdate("commit", commitHelp, args, chooseCommit);
}

int runRollback(const std::vector<std::string>& args) {
    return endUpdate("rollback", rollbackHelp, args, chooseRollback);
}

/* ---- forget --------------------------------------------------------------------------- */

int runForget(const std::vector<std::string>& args) {
    if (helpAsked(args, forgetHelp))
        return ExitOk;
    // The tree may be gone, which is one of the cases that forget is for: a deleted tree whose
    // journals remain.
    const TreeArguments parsed = parseTreeArguments("forget", args, true);
    const core::UpdateView view = viewUpdate(parsed.installed);
    if (view.orphans.empty()) {
        std::cout << "corvane: " << parsed.installed
                  << ": no journal of an earlier tree at this path; nothing to forget\n";
        return ExitOk;
    }
    int status = ExitOk;
    for (const core::Orphan& orphan : view.orphans) {
        // Each orphan has a lock of its own. One held by a running process is kept, and the loop
        // goes on, so that it does not stop the others from being removed.
        if (core::Lock::heldElsewhere(core::Journal::lockPath(orphan.path))) {
            std::cerr << "corvane: forget: " << posix(orphan.path)
                      << " is held by a running process; kept\n";
            // Orphans removed after this one do not reset the status, so the command still ends
            // with something other than ExitOk.
            status = ExitUsage;
            continue;
        }
        const bool removed = DeleteFileW(toWide(orphan.path).c_str()) != 0;
        // The lock file goes after its journal. Its result is not looked at: whether the journal
        // itself is gone decides the message and the status.
        DeleteFileW(toWide(core::Journal::lockPath(orphan.path)).c_str());
        std::cout << "corvane: " << (removed ? "removed " : "cannot remove ") << posix(orphan.path)
                  << ", the " << orphan.kind << " journal of an earlier tree at "
                  << parsed.installed << " (" << orphan.reason << ")\n";
        if (!removed)
            status = ExitFailed;
    }
    // Reached whatever became of the journals above. It gets standard output, where the removed
    // journals are named as well.
    forgetEarlierManifests(parsed.installed, std::cout);
    return status;
}

/* ---- history -------------------------------------------------------------------------- */

int runHistory(const std::vector<std::string>& args) {
    if (helpAsked(args, historyHelp))
        return ExitOk;
    const TreeArguments parsed = parseTreeArguments("history", args, true);
    const std::string path = historyPath(parsed.installed);
    // Having no history at all is a refusal, while a history without entries is an ordinary result
    // that ends with ExitOk.
    if (path.empty())
        throw RefusedError("history: no history is kept: it needs JOURNAL and HISTORY=TRUE in "
                           "[CONFIG] of " +
                           configurationDirectory() + "/Corvane.ini");
    std::size_t skipped = 0;
    const std::vector<nlohmann::json> entries = readHistory(path, skipped);
    if (parsed.json) {
        std::cout << nlohmann::json{{"installed", parsed.installed},
                                    {"history", path},
                                    {"entries", entries},
                                    {"skipped", skipped},
                                    {"exit_status", ExitOk}}
                         .dump(2)
                  << '\n';
        return ExitOk;
    }
    for (const nlohmann::json& entry : entries)
        std::cout << historyText(entry) << '\n';
    // This note and the one on skipped lines go to standard error, so that standard output carries
    // only the updates; the JSON document gives the number skipped as a member instead.
    if (entries.empty())
        std::cerr << "corvane: history: " << parsed.installed << ": no update recorded in " << path
                  << '\n';
    if (skipped != 0)
        std::cerr << "corvane: history: " << path << ": " << count(skipped, "line", "lines")
                  << " that do not read (a write cut short) left out\n";
    return ExitOk;
}

// The help texts are used above their definitions, so they rely on an earlier extern declaration:
// without it a const at namespace scope would be local to this file. The exit statuses are written
// out as numbers and have to be changed together with what the commands return.
const char* const historyHelp =
    "Usage: corvane history --installed DIR [--json] [--config DIR]\n"
    "\n"
    "Lists the updates of the installed tree DIR, one line each, oldest first: when the run\n"
    "started and ended (UTC), its outcome and the command that ended it (update, recover,\n"
    "commit or rollback), the packages, the counts of files replaced, added and removed, the\n"
    "kept manifest, and why when it failed. Read from JOURNAL/history/, which is kept with\n"
    "HISTORY=TRUE in Corvane.ini; --json prints the lines as one JSON document.\n"
    "\n"
    "Exit status: 0 listed (also when nothing is recorded yet), 2 no history is kept (or wrong\n"
    "arguments).\n";

// Status 3 stands for ExitNotWhole, which runStatus returns for both cases named in the text.
const char* const statusHelp =
    "Usage: corvane status --installed DIR [--json] [--config DIR]\n"
    "\n"
    "Tells whether an update of the installed tree DIR is unfinished (its process died, was\n"
    "stopped, or kept it with --no-commit), at which step, and how many files it replaced and\n"
    "created; and names a journal that is damaged, or that an earlier tree at the path DIR\n"
    "left (deleted or made again since: never applied to this one). Needs JOURNAL in\n"
    "Corvane.ini.\n"
    "\n"
    "The last line of the tree's history, when one is kept, is named too ('last update: ...').\n"
    "\n"
    "Exit status: 0 nothing is unfinished, 3 an update is unfinished (or a journal of DIR is\n"
    "damaged), 2 wrong arguments.\n";

// The check of every recorded entry that the text promises is reported by claimHolds. It shares
// status 3 with a rollback that did not complete; status 4 comes from completeCommit alone.
const char* const recoverHelp =
    "Usage: corvane recover --installed DIR [--json] [--config DIR]\n"
    "\n"
    "Finishes an unfinished update of DIR the safe way: a commit that had begun is completed\n"
    "(the installed tree is then the new version); anything else is rolled back (the old\n"
    "version), a rollback that had begun included. After a crash while the packages were\n"
    "prepared, their files are given back to the packages, so that the same 'corvane update'\n"
    "can run again, unless packages share a file, which then stays in the staging tree; the\n"
    "message says which. Before it says which version the tree is, every entry the journal\n"
    "recorded is checked against that.\n"
    "\n"
    "Exit status: 0 the tree is whole (nothing to do, or the old or the new version), 3 the\n"
    "rollback could not restore everything, or an entry is not what the version says, 4 the\n"
    "commit's clean-up did not complete, 2 wrong arguments or another process works on DIR.\n";

// Status 2 includes the refusals thrown by chooseCommit, so a new state refused there belongs in
// this text too.
const char* const commitHelp =
    "Usage: corvane commit --installed DIR [--json] [--config DIR]\n"
    "\n"
    "Commits an update of DIR that 'corvane update --no-commit' kept: deletes its backups,\n"
    "the staging directory and its reference file. An update whose copy did not complete, or\n"
    "whose rollback has begun, is refused: 'corvane recover' ends it.\n"
    "\n"
    "Exit status: 0 committed, 4 committed but the clean-up did not complete, 3 an entry is not\n"
    "the new version, 2 no update of DIR waits for its commit (or wrong arguments).\n";

const char* const rollbackHelp =
    "Usage: corvane rollback --installed DIR [--json] [--config DIR]\n"
    "\n"
    "Rolls back an update of DIR that 'corvane update --no-commit' kept (or any unfinished\n"
    "update whose commit has not begun): removes its new files and directories and renames\n"
    "the backups back. The packages' files stay in the staging directory.\n"
    "\n"
    "Exit status: 0 rolled back, 3 the rollback could not restore everything, or an entry is\n"
    "not the old version, 2 nothing to roll back (or wrong arguments).\n";

// Status 1 is ExitFailed and 2 is ExitUsage in runForget, which uses the latter for a journal that
// is held as well as for wrong arguments.
const char* const forgetHelp =
    "Usage: corvane forget --installed DIR [--config DIR]\n"
    "\n"
    "Removes the journals and the kept checksums that an earlier tree at the path DIR left:\n"
    "one that was deleted, or deleted and made again, while an update of it was unfinished.\n"
    "They are never applied to the tree that is at DIR now; each file removed is named. The\n"
    "journal of DIR's own unfinished update is not touched ('corvane recover' ends it).\n"
    "\n"
    "Exit status: 0 done (or nothing to forget), 1 a file could not be removed, 2 wrong\n"
    "arguments or a journal held by a running process.\n";

} // namespace corvane_host
