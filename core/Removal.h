/* The removals of an update: the entries of the installed tree that the packages' removal lists
   name, removed as part of the transaction, as a package manager drops what a new version no
   longer ships.

   The library's copy knows nothing of them: its 26 exports are its whole interface, their
   records are fixed, and a 27th export would change the ABI of every Windows host. The corvane
   command removes them through this unit once the library's copy is complete, and the core's
   rollback and commit (Finish.h) end them as they end the copy.

   A file (or a link, removed as the link) is moved to its backup, FILE + the backup extension,
   as a replaced file is (ROLLBACK on), or deleted (ROLLBACK off). A directory goes at the
   commit, after the backups in it, once it is empty: a rollback never has to make one again,
   and nothing of its owner, mode or attributes is lost before the commit. Each removal is
   announced in the update journal before it happens (Journal.h: D and E records), and a backup
   is the update's by the identity recorded there, never by its name (invariant 4).

   Calling sequence: removeEntries() after the copy; then commitRemovals() once the library's
   commit mark is down, or undoRemovals() for a rollback; removalsOf() reads what a journal
   recorded for a process that takes the update over. Paths are the library's (Z:\...). */
#ifndef CORVANE_CORE_REMOVAL_H
#define CORVANE_CORE_REMOVAL_H

#include "Failure.h"
#include "Journal.h"
#include "Tree.h"

#include <functional>
#include <string>
#include <vector>

namespace core {

/* What the removals are to do, from the plan: files in the order they go, directories in any
   order. */
struct RemovalPlan {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    bool empty() const { return files.empty() && directories.empty(); }
};

/* What was announced: a file with its identity and its backup (empty: deleted), a directory
   with its identity. */
struct RemovedFile {
    std::string identity;
    std::string path;
    std::string backup;
};
struct RemovedDirectory {
    std::string identity;
    std::string path;
};
struct Removals {
    std::vector<RemovedFile> files;
    std::vector<RemovedDirectory> directories;
    bool empty() const { return files.empty() && directories.empty(); }
};

/* The D and E records of an update journal, in order. */
Removals removalsOf(const std::vector<Journal::Record>& records);

/* Writes a record before its change; false stops the removals before that change. */
typedef std::function<bool(char type, const std::vector<std::string>& fields)> Announce;

/* Removes the plan's files (kept as backups with rollback, deleted without), each announced
   first, then announces the directories, which the commit removes. An entry that is gone
   since the plan is no longer there to remove. done receives each entry as it is announced.
   The first failure ends the step (the rollback undoes it), or none. */
Failure removeEntries(const Tree& installed, const RemovalPlan& plan, bool rollback,
                      const std::string& extension, const Announce& announce, Removals& done);

/* The rollback: each backup that is still the removed file goes back to its name, the last
   removed first. A file deleted with ROLLBACK off cannot come back; the claim's check says so. */
std::vector<Failure> undoRemovals(const Tree& installed, const Removals& removals);
/* The commit: the backups that are still the removed files are deleted, then each directory
   that is still the one announced, deepest first. A directory that holds something since (a
   file made there by someone else) stays: a failure the commit goes on after. */
std::vector<Failure> commitRemovals(const Tree& installed, const Removals& removals);

/* Invariant 9. The old version: every removed file is back under its name (its identity), no
   backup is left, every directory is still there. The new version: every removed entry is
   gone, and so is every backup. */
std::vector<std::string> removalOldVersionDifferences(const Removals& removals);
std::vector<std::string> removalNewVersionDifferences(const Removals& removals);

} // namespace core

#endif
