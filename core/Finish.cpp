/*
 * Ends an update in one of two ways, back to the old version or on to the new one, from what its
 * journals recorded. Both ways take over the journals, ask the Update for the transition, write a
 * mark in the apply journal, change the trees, compare the result with the records and only then
 * finish the journals. Steps report into one FinishOutcome, whose complete and cleanedUp flags
 * decide whether the journals may be finished. A separate path hands staged files back to their
 * packages, guided by the reference files and not by a journal.
 */
#include "Finish.h"

#include "Identity.h"
#include "Removal.h"
#include "Text.h"
#include "TextFile.h"
#include "Tree.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace core {

namespace {

/* The library's journals of the update, taken for this command (their locks held). */
struct Journals {
    // A null pointer means that the view has no such journal, so each later use tests it first.
    // When a command returns early, the journals are dropped without finish().
    std::unique_ptr<Journal> apply;
    std::unique_ptr<Journal> prepare;
};

// Runs before the transition begins, so a refusal here leaves the update's state and its trees as
// they were. A null from adopt is reported as another process holding the journal.
bool adoptJournals(const UpdateView& view, Journals& journals, FinishOutcome& outcome) {
    if (view.apply.present) {
        journals.apply = Journal::adopt(view.apply.contents.path);
        if (journals.apply == nullptr) {
            outcome.refusal = {"the tree is being updated by another process"};
            return false;
        }
    }
    if (view.prepare.present) {
        journals.prepare = Journal::adopt(view.prepare.contents.path);
        if (journals.prepare == nullptr) {
            outcome.refusal = {"the staging tree is being prepared by another process"};
            return false;
        }
    }
    return true;
}

// Takes the result of a step as it is: a Failure with Fault::None is ignored, so callers need no
// test of their own. A fatal failure clears complete, which stops a rollback before its journals
// are finished; one that is not fatal clears cleanedUp, which makes a commit keep its journals.
void fail(FinishOutcome& outcome, Progress& progress, const Failure& failure) {
    if (!failure.failed())
        return;
    if (failure.fatal)
        outcome.complete = false;
    else
        outcome.cleanedUp = false;
    outcome.failures.push_back(failure);
    progress.failure(failure);
}

// The list holds at most kDifferencesShown texts and one closing "...". With a limit of 3, the
// fourth difference adds the dots, which brings the size to 4, and the fifth matches neither test
// and is dropped.
void differs(FinishOutcome& outcome, const std::string& text) {
    if (outcome.differences.size() < kDifferencesShown)
        outcome.differences.push_back(text);
    else if (outcome.differences.size() == kDifferencesShown)
        outcome.differences.push_back("...");
}

/* The update's own backup of path, still the file it made (invariant 4). */
const BackupMade* ownBackup(const ApplyFindings& found, const std::string& path) {
    const auto it = found.backups.find(path);
    // Null stands both for a path without a recorded backup and for a backup name that now holds
    // another file. That other file is therefore neither renamed back nor deleted as if it were
    // the backup.
    if (it == found.backups.end() || entryIdentity(it->second.path) != it->second.identity)
        return nullptr;
    return &it->second;
}

// The duplicates must go, because undoing a path twice would destroy it: the first pass renames
// the backup over the path, the second finds no backup any more and would remove the file just
// restored. The list b, a, b becomes a, b, since unique drops only neighbours and needs the sort
// before it.
std::vector<std::string> sortedFiles(const ApplyFindings& found) {
    std::vector<std::string> files = found.files;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

/* ---- The rollback --------------------------------------------------------------------- */

void undoFiles(const Tree& tree, const ApplyFindings& found, FinishOutcome& outcome,
               Progress& progress) {
    for (const std::string& path : sortedFiles(found)) {
        const BackupMade* backup = ownBackup(found, path);
        if (backup == nullptr)
            fail(outcome, progress, tree.removeFile(path, Fault::NewFileDelete));
        else if (entryIdentity(path) == backup->identity)
            // Never replaced: the backup is a second name of the file at its path.
            fail(outcome, progress, tree.removeFile(backup->path, Fault::BackupRestore));
        else
            // The backup takes the new file's place in one step: the path is never missing.
            fail(outcome, progress, tree.replace(backup->path, path, Fault::BackupRestore));
        // Counts the paths worked through, including those whose undo failed; the failures are
        // listed separately.
        ++outcome.entries;
        progress.entry();
    }
}

/* Deepest first: a path sorts after each of its prefixes. */
void undoDirectories(const Tree& tree, std::vector<std::string> directories, FinishOutcome& outcome,
                     Progress& progress) {
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    // With a, a\b and a again recorded, the list is now a, a\b, and the reverse walk removes a\b
    // before a. The parent could not go first, as it would still hold its child.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it)
        fail(outcome, progress, tree.removeDirectory(*it, Fault::NewDirectoryRemove));
}

/* ---- The removals: the update journal's, beside the library's copy (Removal.h) --------- */

void undoRemovalsOf(const Tree& tree, const UpdateView& view, FinishOutcome& outcome,
                    Progress& progress) {
    for (const Failure& failure : undoRemovals(tree, removalsOf(view.update.contents.records)))
        fail(outcome, progress, failure);
}

// Each Failure keeps the fatal flag that commitRemovals gave it, so unlike the backup deletions of
// the copy, nothing is downgraded here.
void commitRemovalsOf(const Tree& tree, const UpdateView& view, FinishOutcome& outcome,
                      Progress& progress) {
    for (const Failure& failure : commitRemovals(tree, removalsOf(view.update.contents.records)))
        fail(outcome, progress, failure);
}

// The rollback asks for the old version and the commit for the new one. The texts share the limit
// in differs with those already found for the copied files.
void removalDifferences(const UpdateView& view, bool newVersion, FinishOutcome& outcome) {
    const Removals removals = removalsOf(view.update.contents.records);
    for (const std::string& difference : newVersion ? removalNewVersionDifferences(removals)
                                                    : removalOldVersionDifferences(removals))
        differs(outcome, difference);
}

void undoMoves(const PrepareFindings& found, FinishOutcome& outcome, Progress& progress) {
    std::vector<std::unique_ptr<Tree>> roots;
    // Every root gets its Tree before the first rename, and all of them live until the last one,
    // because a move may join two different roots. Only the first Tree makes the calls, hence the
    // return when there is none.
    for (const std::string& root : found.roots)
        roots.emplace_back(new Tree(root, false));
    if (roots.empty())
        return;
    // Newest move first, so that a chain unwinds: after x to y and then y to z, the undo renames z
    // to y and then y to x. In the recorded order the first rename would look for y too early.
    for (auto it = found.moves.rbegin(); it != found.moves.rend(); ++it)
        fail(outcome, progress, roots.front()->rename(it->second, it->first, Fault::GiveBack));
}

} // namespace

// Only looks at the disk and changes nothing, so it runs after the undo, while the records are
// still at hand. The chain of else branches yields at most one text per record, and an R record's
// backup is examined only when the right file is back at its path.
std::vector<std::string> oldVersionDifferences(const std::vector<Journal::Record>& apply,
                                               const std::string& extension) {
    FinishOutcome outcome;
    for (const Journal::Record& record : apply) {
        // Only R and X records carry an identity in field 0. In N and K records the same field is
        // the path, and the branches below read it again as such.
        const std::string identity = fieldOf(record, 0);
        if (record.type == 'R' && entryIdentity(fieldOf(record, 1)) != identity)
            differs(outcome, fieldOf(record, 1) + ": not the file it replaced");
        else if (record.type == 'R' && entryIdentity(fieldOf(record, 1) + extension) == identity)
            differs(outcome, fieldOf(record, 1) + extension + ": the backup is still there");
        else if (record.type == 'X' && entryIdentity(fieldOf(record, 1)) != identity)
            differs(outcome, fieldOf(record, 1) +
                                 ": deleted by the copy (ROLLBACK off), its old version is gone");
        else if (record.type == 'N' && entryPresent(fieldOf(record, 0)))
            differs(outcome, fieldOf(record, 0) + ": a new file is still there");
        else if (record.type == 'K' && entryPresent(fieldOf(record, 0)))
            differs(outcome, fieldOf(record, 0) + ": a new directory is still there");
    }
    return outcome.differences;
}

/* ---- The commit ----------------------------------------------------------------------- */

namespace {

/* An R, X or N record of the copy: the installed path's field and the staged file's. */
bool installedEntry(const Journal::Record& record, std::size_t& path, std::size_t& staged) {
    const bool identified = record.type == 'R' || record.type == 'X';
    if (!identified && record.type != 'N')
        return false;
    // The identity in front shifts the other fields by one: R and X have the path in field 1 and
    // the staged file in field 2, N has them in 0 and 1. For other record types both outputs keep
    // their old values.
    path = identified ? 1 : 0;
    staged = identified ? 2 : 1;
    return true;
}

// Keeps the identity inside the entry, in a fixed array. One that does not fit is marked
// kUnmatched and not cut, because a cut identity could equal that of a different file.
void setReplaced(Expected& entry, const std::string& identity) {
    if (identity.size() > Expected::kIdentityBytes) {
        entry.replacedLength = Expected::kUnmatched;
        return;
    }
    entry.replacedLength = static_cast<unsigned char>(identity.size());
    identity.copy(entry.replaced, identity.size());
}

// The mark is tested first, since kUnmatched is not a byte count and must not be used as the
// length of the view. A length of 0 would match an empty identity, so the caller rules that out
// beforehand.
bool isReplaced(const Expected& entry, const std::string& identity) {
    return entry.replacedLength != Expected::kUnmatched &&
           identity == std::string_view(entry.replaced, entry.replacedLength);
}

} // namespace

// Must run while the staging tree still exists, because it takes size, time and link state from
// the staged files. The result is sorted by path with one entry per path, and it no longer depends
// on the staging tree.
Expectations installedExpectations(const std::vector<Journal::Record>& apply,
                                   const StatusReader& statusOf) {
    Expectations expected;
    std::size_t pathField = 0;
    std::size_t stagedField = 0;
    std::size_t count = 0;
    std::size_t bytes = 0;
    // A first pass only counts, so that the entries and the joined path text can each be reserved
    // in one piece before they are filled.
    for (const Journal::Record& record : apply)
        if (installedEntry(record, pathField, stagedField)) {
            ++count;
            bytes += record.field(pathField).size();
        }
    expected.entries.reserve(count);
    expected.paths.reserve(bytes);
    for (const Journal::Record& record : apply) {
        if (!installedEntry(record, pathField, stagedField))
            continue;
        const std::string path = record.field(pathField);
        Expected entry;
        // An offset into the shared text, not a pointer, so entries can be sorted and moved while
        // the text stays put. For C:\a followed by C:\bc the entries are at 0 with length 4 and at
        // 4 with length 5.
        entry.pathAt = expected.paths.size();
        entry.pathLength = static_cast<std::uint32_t>(path.size());
        expected.paths += path;
        const std::string stagedPath = record.field(stagedField);
        // An empty statusOf falls back to the real file system. A staged file that is absent
        // leaves entry.staged false, and the later comparison of link, size and time is then
        // skipped for that path.
        const EntryStatus staged = statusOf ? statusOf(stagedPath) : entryStatus(stagedPath);
        entry.staged = staged.present;
        entry.link = staged.link;
        entry.size = staged.size;
        entry.modified = staged.modified;
        // A backup keeps the replaced file's inode until the commit; a file deleted with
        // ROLLBACK off gives its inode number free, and the new copy may well take it.
        entry.backedUp = record.type == 'R';
        if (entry.backedUp)
            setReplaced(entry, record.field(0));
        expected.entries.push_back(entry);
    }
    // Stable: a path the journal names twice takes its later staged file, and the replaced
    // file of its last R.
    const auto byPath = [&expected](const Expected& a, const Expected& b) {
        return expected.path(a) < expected.path(b);
    };
    // A copy writes its records in the order of its paths: sorting them again would only take
    // a buffer the size of the whole list.
    if (!std::is_sorted(expected.entries.begin(), expected.entries.end(), byPath))
        std::stable_sort(expected.entries.begin(), expected.entries.end(), byPath);
    // Compacts in place: kept never passes i, so no entry is overwritten before it is read. An R
    // with staged size 10 and a later N with size 12 for the same path become one entry with size
    // 12, still backed up and still holding the identity from the R.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < expected.entries.size(); ++i) {
        const Expected& entry = expected.entries[i];
        if (kept == 0 || expected.path(expected.entries[kept - 1]) != expected.path(entry)) {
            expected.entries[kept++] = entry;
            continue;
        }
        Expected& merged = expected.entries[kept - 1];
        merged.staged = entry.staged;
        merged.link = entry.link;
        merged.size = entry.size;
        merged.modified = entry.modified;
        // An X or N that comes later has no backup of its own and must not wipe out what an
        // earlier R said about the replaced file.
        if (entry.backedUp) {
            merged.backedUp = true;
            merged.replacedLength = entry.replacedLength;
            std::copy(entry.replaced, entry.replaced + Expected::kIdentityBytes, merged.replaced);
        }
    }
    expected.entries.resize(kept);
    return expected;
}

// Reports at most one difference per path, from the plainest to the costliest check: missing,
// still the old file, link or not, then size and time. The content is read only when size or time
// disagree, and without a sameContent function that disagreement alone counts as a difference.
std::vector<std::string> newVersionDifferences(const Expectations& expected,
                                               const std::vector<BackupMade>& backups,
                                               const ContentCheck& sameContent,
                                               const StatusReader& statusOf) {
    FinishOutcome outcome;
    for (const Expected& entry : expected.entries) {
        const std::string path(expected.path(entry));
        const EntryStatus now = statusOf ? statusOf(path) : entryStatus(path);
        if (!now.present)
            differs(outcome, path + ": missing");
        else if (entry.replacedLength != 0 && isReplaced(entry, now.identity))
            differs(outcome, path + ": still the file the update replaced");
        else if (entry.staged && now.link != entry.link)
            differs(outcome, path + ": not the file the update installed");
        // A link's time is not its content; a file's is its mark of the copy. Where size or
        // time differ, the content decides, read once.
        else if (entry.staged &&
                 (now.size != entry.size || (!now.link && now.modified != entry.modified)) &&
                 !(sameContent && sameContent(path)))
            differs(outcome, path + ": not the file the update installed");
    }
    // A backup counts as left over only while its name still leads to the recorded file; another
    // file under that name is not reported.
    for (const BackupMade& backup : backups)
        if (entryIdentity(backup.path) == backup.identity)
            differs(outcome, backup.path + ": the backup is still there");
    return outcome.differences;
}

namespace {

void flushNewFiles(const Tree& tree, const std::vector<std::string>& files,
                   std::set<std::string>& notDurable, FinishOutcome& outcome, Progress& progress) {
    for (const std::string& path : files) {
        Failure failure = tree.flush(path, Fault::NotDurable);
        if (!failure.failed())
            continue;
        // The commit can go on without this flush, as long as the old version stays. Noting the
        // path in notDurable keeps its backup, and the cleared cleanedUp keeps the journals.
        failure.fatal = false;
        notDurable.insert(path);
        fail(outcome, progress, failure);
    }
}

void deleteBackups(const Tree& tree, const ApplyFindings& found,
                   const std::set<std::string>& notDurable, FinishOutcome& outcome,
                   Progress& progress) {
    // A path without a backup, or with one that is kept, still counts as an entry, so progress
    // follows the paths and not the deletions.
    for (const std::string& path : sortedFiles(found)) {
        const BackupMade* backup = ownBackup(found, path);
        if (backup != nullptr && notDurable.count(path) == 0) {
            Failure failure = tree.removeFile(backup->path, Fault::BackupDelete);
            failure.fatal = false;
            fail(outcome, progress, failure);
        }
        ++outcome.entries;
        progress.entry();
    }
}

// Clears the staging tree and then its reference file, and tries the second even when the first
// failed. An empty path means there is nothing to remove. Failures are not fatal, because the new
// version is already installed by then.
bool removeStaging(const UpdateView& view, const std::string& staging, FinishOutcome& outcome,
                   Progress& progress) {
    bool removed = true;
    if (!staging.empty()) {
        const Tree tree(staging, false);
        Failure failure = tree.removeAll(staging, Fault::StagingDelete);
        failure.fatal = false;
        removed = !failure.failed();
        fail(outcome, progress, failure);
    }
    if (!view.stagingRef.empty()) {
        Failure failure = failureNow(Fault::ReferenceDelete, view.stagingRef);
        if (DeleteFileW(toWide(view.stagingRef).c_str()) ||
            GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
            failure = Failure();
        failure.fatal = false;
        removed = removed && !failure.failed();
        fail(outcome, progress, failure);
    }
    return removed;
}

/* The staging tree and its reference file go once the tree holds directories only. */
void removeEmptyStaging(const UpdateView& view, bool keepRoot) {
    // The walk only reads, with its own stack in place of recursion, and deletion starts after the
    // whole tree has been seen. A single file anywhere thus leaves everything in place, including
    // the directories visited before it.
    std::vector<std::string> pending = {view.staging};
    while (!pending.empty()) {
        const std::string directory = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW data = {};
        const HANDLE search = FindFirstFileW(toWide(directory + "\\*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            continue;
        bool onlyDirectories = true;
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            // A directory link counts as content, like a file: it is not entered, so the walk
            // cannot wander into another tree, and it keeps the staging tree from being removed.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                onlyDirectories = false;
            else
                pending.push_back(directory + "\\" + toNarrow(name));
        } while (onlyDirectories && FindNextFileW(search, &data));
        // Closed before the test below, so that the early return does not leak the search handle.
        FindClose(search);
        if (!onlyDirectories)
            return;
    }
    const Tree staging(view.staging, false);
    staging.removeAll(view.staging, Fault::StagingDelete, keepRoot);
    DeleteFileW(toWide(view.stagingRef).c_str());
}

/* A reference file's temporary copy, left by a rewrite that the process's end cut short. */
void removeTemporaries(const UpdateView& view) {
    for (const std::vector<std::string>* temporaries :
         {&view.applied.temporaries, &view.preparing.temporaries})
        for (const std::string& temporary : *temporaries)
            DeleteFileW(toWide(temporary).c_str());
    removeCopyLeftovers(view.applied.copyDirectories);
}

/* The temporary copies of the reference files that the command itself makes (the update
   journal's Y records), left by a process that died before it renamed one in. */
void removeCommandTemporaries(const UpdateView& view) {
    // A temporary that was already renamed into place is no longer under this name; the delete
    // then finds nothing, and its result is ignored.
    for (const Journal::Record& record : view.update.contents.records)
        if (record.type == 'Y')
            DeleteFileW(toWide(fieldOf(record, 0)).c_str());
}

// The last step of both commands: until here the records are what another run needs to carry on
// from.
void finishJournals(Journals& journals) {
    if (journals.apply != nullptr)
        journals.apply->finish();
    if (journals.prepare != nullptr)
        journals.prepare->finish();
}

} // namespace

// Restores the old version. A refusal comes back in outcome.refusal before any file is touched,
// while failures of single steps are collected and the remaining steps still run.
FinishOutcome rollBackUpdate(Update& update, Progress& progress) {
    FinishOutcome outcome;
    if (!update.view().findings)
        update.refresh();
    // Not a copy: a transition changes the view's state only, which nothing below reads.
    const UpdateView& view = update.view();
    Journals journals;
    if (!adoptJournals(view, journals, outcome))
        return outcome;
    outcome.refusal = update.beginRollback();
    if (outcome.refusal.refused())
        return outcome;
    // The mark is written before the first change to a tree, so the journal already tells that a
    // rollback has begun if the process ends halfway.
    if (journals.apply != nullptr && !markRollback(*journals.apply)) {
        outcome.refusal = {"cannot write the journal " + journals.apply->path()};
        return outcome;
    }
    const ApplyFindings& found = view.applied;
    removeTemporaries(view);
    removeCommandTemporaries(view);
    progress.begin("rollback", found.files.size());
    {
        // Files are undone before directories, because a new directory can be removed only once
        // the new files in it are gone. The block ends the installed Tree before work on the
        // packages and the staging tree starts.
        const Tree installed(view.installed, true);
        undoRemovalsOf(installed, view, outcome, progress);
        undoFiles(installed, found, outcome, progress);
        undoDirectories(installed, found.directories, outcome, progress);
    }
    // The moved files leave the staging tree first; the directories made there could not be
    // removed while still holding them.
    undoMoves(view.preparing, outcome, progress);
    if (!view.staging.empty()) {
        const Tree staging(view.staging, false);
        undoDirectories(staging, view.preparing.directories, outcome, progress);
    }
    // A fatal failure returns before the comparison and before finishJournals, so the journals
    // remain for another attempt.
    if (!outcome.complete)
        return outcome;
    if (journals.apply != nullptr)
        for (const std::string& difference :
             oldVersionDifferences(journals.apply->records(), found.extension))
            differs(outcome, difference);
    removalDifferences(view, false, outcome);
    finishJournals(journals);
    return outcome;
}

// Makes the new version final. Unlike the rollback, it is held back from finishing by cleanedUp: a
// backup or staging file that could not be deleted keeps the journals, although the new files are
// in place.
FinishOutcome commitUpdate(Update& update, Progress& progress, const ContentCheck& sameContent) {
    FinishOutcome outcome;
    if (!update.view().findings)
        update.refresh();
    // Not a copy: a transition changes the view's state only, which nothing below reads.
    const UpdateView& view = update.view();
    Journals journals;
    if (!adoptJournals(view, journals, outcome))
        return outcome;
    outcome.refusal = update.beginCommit();
    if (outcome.refusal.refused())
        return outcome;
    const ApplyFindings& found = view.applied;
    removeTemporaries(view);
    removeCommandTemporaries(view);
    // Taken now because removeStaging later deletes the staged files that these sizes and times
    // come from.
    const Expectations expected = journals.apply != nullptr
                                      ? installedExpectations(journals.apply->records())
                                      : Expectations();
    progress.begin("commit", found.files.size());
    {
        const Tree installed(view.installed, true);
        std::set<std::string> notDurable;
        // When the journal already shows a commit in progress, the flush and the mark belong to an
        // earlier run, and this one continues with the deletions.
        if (journals.apply != nullptr && !found.committing) {
            // Invariant 3: the new files, then the mark, then the first backup goes.
            flushNewFiles(installed, sortedFiles(found), notDurable, outcome, progress);
            // Without the mark no backup may go, since the journal would still describe an update
            // that can be rolled back. The return leaves every backup of the copy in place.
            if (!markCommit(*journals.apply)) {
                outcome.refusal = {"cannot write the journal " + journals.apply->path()};
                return outcome;
            }
        }
        deleteBackups(installed, found, notDurable, outcome, progress);
        commitRemovalsOf(installed, view, outcome, progress);
    }
    const std::string staging = found.staging.empty() ? view.staging : found.staging;
    removeStaging(view, staging, outcome, progress);
    // The comparison expects all backups to be gone, so it would only repeat known failures if one
    // had been kept. Differences found here are reported but do not stop the journals from being
    // finished.
    if (outcome.cleanedUp) {
        std::vector<BackupMade> backups;
        for (const auto& entry : found.backups)
            backups.push_back(entry.second);
        for (const std::string& difference : newVersionDifferences(expected, backups, sameContent))
            differs(outcome, difference);
        removalDifferences(view, true, outcome);
    }
    if (outcome.cleanedUp)
        finishJournals(journals);
    return outcome;
}

// Returns the staged files of the first count packages to where their reference files list them.
// False means that a rename failed or that two listings claim the same staged file; in the second
// case no file is moved at all.
bool givePackagesBack(const UpdateView& view, std::size_t count, const std::string& refName,
                      std::vector<Failure>& failures, bool keepStagingRoot) {
    const std::size_t upto = std::min(count, view.packages.size());
    // The files of each package that are not home: in the staging tree, unless a later
    // package's file took their place there.
    std::vector<std::vector<std::string>> away(upto);
    std::set<std::string> seen;
    bool shared = false;
    for (std::size_t i = 0; i < upto; ++i) {
        std::vector<std::string> lines;
        readReferenceFile(view.packages[i] + "\\" + refName, lines);
        for (const std::string& entry : lines) {
            // Directory entries end in a backslash and are not moved. Files already present in
            // their package are passed over, so a second call picks up where an interrupted one
            // stopped.
            if (entry.empty() || entry.back() == '\\' || entryPresent(view.packages[i] + entry))
                continue;
            // If packages 1 and 2 both list \a.txt and both lack it, the second insert fails and
            // shared becomes true: one staged file cannot go home to two packages.
            shared = shared || !seen.insert(entry).second;
            away[i].push_back(entry);
        }
    }
    if (!shared) {
        const Tree staging(view.staging, false);
        for (std::size_t i = 0; i < away.size(); ++i) {
            const Tree package(view.packages[i], false);
            for (const std::string& entry : away[i]) {
                // An entry found neither in its package nor in the staging tree is skipped without
                // a failure, so a true result does not prove that every listed file is back.
                if (!entryPresent(view.staging + entry))
                    continue;
                const Failure failure =
                    package.rename(view.staging + entry, view.packages[i] + entry, Fault::GiveBack);
                if (failure.failed()) {
                    failures.push_back(failure);
                    // Stops at the first failed rename and leaves the staging tree alone, as it
                    // still holds files; those moved before it stay in their packages.
                    return false;
                }
            }
        }
    }
    removeEmptyStaging(view, keepStagingRoot);
    return !shared;
}

} // namespace core
