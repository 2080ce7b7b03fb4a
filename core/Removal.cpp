/*
 * Carries removals through a journal-backed cycle: files are renamed to a backup or deleted,
 * directories are only recorded, and a later step either renames the backups back or deletes them
 * and the directories. The Removals value links the steps, filled while removing or rebuilt from
 * the journal's records. Undo and commit compare an entry's present identity with the recorded one
 * before touching it, so a step cut short can be run again. The two difference functions change
 * nothing and return text for what does not match the expected end state.
 */
#include "Removal.h"

#include "Identity.h"

#include <algorithm>

namespace core {

namespace {

/* Deepest first: a path sorts after each of its prefixes. */
std::vector<RemovedDirectory> deepestFirst(std::vector<RemovedDirectory> directories) {
    // "Z:\app\lang" compares greater than "Z:\app", so it comes first and the parent no longer
    // holds it when its own turn comes.
    std::sort(directories.begin(), directories.end(),
              [](const RemovedDirectory& a, const RemovedDirectory& b) { return a.path > b.path; });
    return directories;
}

} // namespace

// The field order here must match what removeEntries announces: identity, path, backup for D, and
// identity, path for E.
Removals removalsOf(const std::vector<Journal::Record>& records) {
    Removals removals;
    for (const Journal::Record& record : records) {
        if (record.type == 'D')
            removals.files.push_back({fieldOf(record, 0), fieldOf(record, 1), fieldOf(record, 2)});
        else if (record.type == 'E')
            removals.directories.push_back({fieldOf(record, 0), fieldOf(record, 1)});
    }
    return removals;
}

Failure removeEntries(const Tree& installed, const RemovalPlan& plan, bool rollback,
                      const std::string& extension, const Announce& announce, Removals& done) {
    for (const std::string& path : plan.files) {
        const std::string identity = entryIdentity(path);
        // An empty identity must stay out of the records: the later checks compare identities, and
        // a missing entry would match it.
        if (identity.empty())
            continue;
        // With ".BAK", Z:\app\old.dll gets the backup Z:\app\old.dll.BAK; with rollback off the
        // backup stays empty, which later steps read as deleted.
        const RemovedFile file = {identity, path, rollback ? path + extension : std::string()};
        // Invariant 1: the record is written before the change it announces.
        if (!announce('D', {file.identity, file.path, file.backup}))
            return failureNow(Fault::JournalWrite, path);
        // Added before the change, so that a rename that fails is still known to the undo, which
        // skips it when the backup lacks the recorded identity.
        done.files.push_back(file);
        const Failure failure = rollback ? installed.rename(path, file.backup, Fault::RemovalBackup)
                                         : installed.removeFile(path, Fault::RemovalDelete);
        if (failure.failed())
            return failure;
    }
    for (const std::string& path : plan.directories) {
        const std::string identity = entryIdentity(path);
        if (identity.empty())
            continue;
        if (!announce('E', {identity, path}))
            return failureNow(Fault::JournalWrite, path);
        done.directories.push_back({identity, path});
    }
    return Failure();
}

std::vector<Failure> undoRemovals(const Tree& installed, const Removals& removals) {
    std::vector<Failure> failures;
    for (auto it = removals.files.rbegin(); it != removals.files.rend(); ++it) {
        // Never renamed (the process died before), renamed back already, or deleted.
        if (it->backup.empty() || entryIdentity(it->backup) != it->identity)
            continue;
        // A failure is kept and the loop goes on, so one file that cannot be restored does not
        // hold back the others.
        const Failure failure = installed.rename(it->backup, it->path, Fault::RemovalRestore);
        if (failure.failed())
            failures.push_back(failure);
    }
    return failures;
}

std::vector<Failure> commitRemovals(const Tree& installed, const Removals& removals) {
    std::vector<Failure> failures;
    for (const RemovedFile& file : removals.files) {
        if (file.backup.empty() || entryIdentity(file.backup) != file.identity)
            continue;
        Failure failure = installed.removeFile(file.backup, Fault::RemovalBackupDelete);
        failure.fatal = false;
        if (failure.failed())
            failures.push_back(failure);
    }
    // Runs after the backups are deleted, since a backup still inside would keep its directory
    // from being empty.
    for (const RemovedDirectory& directory : deepestFirst(removals.directories)) {
        if (entryIdentity(directory.path) != directory.identity)
            continue;
        Failure failure = installed.removeDirectory(directory.path, Fault::RemovalDirectory);
        failure.fatal = false;
        if (failure.failed())
            failures.push_back(failure);
    }
    return failures;
}

std::vector<std::string> removalOldVersionDifferences(const Removals& removals) {
    std::vector<std::string> differences;
    for (const RemovedFile& file : removals.files) {
        // Compares identities, not mere presence: another file under the same name does not count
        // as the old version.
        if (entryIdentity(file.path) != file.identity)
            differences.push_back(file.path + (file.backup.empty()
                                                   ? ": deleted by the removal (ROLLBACK off), "
                                                     "its old version is gone"
                                                   : ": not the file the update removed"));
        else if (!file.backup.empty() && entryIdentity(file.backup) == file.identity)
            differences.push_back(file.backup + ": the backup is still there");
    }
    for (const RemovedDirectory& directory : removals.directories)
        if (entryIdentity(directory.path) != directory.identity)
            differences.push_back(directory.path + ": a directory the update removes is gone");
    return differences;
}

std::vector<std::string> removalNewVersionDifferences(const Removals& removals) {
    std::vector<std::string> differences;
    for (const RemovedFile& file : removals.files) {
        // Here presence alone counts, so even a different file made under the name since is
        // reported.
        if (entryPresent(file.path))
            differences.push_back(file.path + ": a removed file is still there");
        else if (!file.backup.empty() && entryIdentity(file.backup) == file.identity)
            differences.push_back(file.backup + ": the backup is still there");
    }
    for (const RemovedDirectory& directory : removals.directories)
        if (entryPresent(directory.path))
            differences.push_back(directory.path + ": a removed directory is still there");
    return differences;
}

} // namespace core
