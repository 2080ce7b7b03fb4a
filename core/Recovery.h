/* What the journals of an update that did not end say was done, read against the disk entry by
   entry: a change the process did not get to is no change to undo. The library's store (for
   rollBackCopyMaj and majApplied after a crash) and the corvane command (for status, recover,
   commit and rollback) both read a journal through these functions and nothing else.

   An entry's backup is known as the update's by the identity recorded before the change, never
   by its name (invariant 4 of Update.h). */
#ifndef CORVANE_CORE_RECOVERY_H
#define CORVANE_CORE_RECOVERY_H

#include "Journal.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace core {

/* A backup an update made: the replaced file's backup path and the identity of the file. */
struct BackupMade {
    std::string path;
    std::string identity;
};

/* What a copy into the installed tree did (an apply journal). */
struct ApplyFindings {
    std::string installed; // I
    std::string staging;   // S
    std::string fileRef;   // F
    bool rollbackOn = true;
    std::string extension;
    bool committing = false;
    /* The installed paths a rollback or a commit handles, and the backups among them. */
    std::vector<std::string> files;
    std::map<std::string, BackupMade> backups;
    /* The directories the copy was about to make. */
    std::vector<std::string> directories;
    /* Reference files' temporary copies that a rewrite may have left. */
    std::vector<std::string> temporaries;
    /* The directories the copy wrote files into: a copy cut short there may have left its
       file under the temporary name it makes beside its target. */
    std::vector<std::string> copyDirectories;
    /* What the journal announces, counted: files backed up or deleted, files created. */
    std::size_t replaced = 0;
    std::size_t created = 0;
};
ApplyFindings findApplied(const std::vector<Journal::Record>& records,
                          const std::string& defaultExtension);

/* What a preparation did (a prepare journal): the moves to undo, in the order they were made
   ((in the package, in the staging tree) for a package file, (in the staging tree, aside) for
   a staged file it replaced); undone in the reverse order. */
struct PrepareFindings {
    std::vector<std::string> roots; // the staging tree and the package
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, std::string>> moves;
    /* Staged files set aside that are still aside (W), for a preparation that was done. */
    std::vector<std::string> asides;
    std::vector<std::string> temporaries;
    std::size_t moved = 0;
};
PrepareFindings findPrepared(const std::vector<Journal::Record>& records);

/* Deletes, in each directory, what a copy cut short left under its temporary names
   (".cvcopy-*", ".cvlink-*": names that the copy alone makes, beside its target). Only for an
   update whose process is gone: no copy of it runs there any more. */
void removeCopyLeftovers(const std::vector<std::string>& directories);

} // namespace core

#endif
