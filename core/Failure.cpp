/*
 * Gives each kind of fault its fixed words and packs a failed call's error codes into a Failure
 * value. A step that fails calls failureNow at once and returns the result; the words are looked
 * up separately from the kind, so a Failure carries no text of its own beyond the paths. Neither
 * function keeps state, but failureNow reads the error codes that the last system call left
 * behind.
 */
#include "Failure.h"

#include "Platform.h"

#include <cerrno>

namespace core {

// The switch has no default, so a compiler that checks enum switches can point out a Fault added
// without words. The result points to a string literal: it stays valid for the whole run and must
// not be freed.
const char* faultWords(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "";
    case Fault::ListedFileMissing:
        return "a file listed in the reference file is missing";
    case Fault::ListedDirectoryMissing:
        return "a directory listed in the reference file is missing";
    case Fault::ReferenceUnreadable:
        return "the reference file cannot be read";
    case Fault::EntryOutside:
        return "an entry leaves its tree or passes through a link";
    case Fault::StagingDirectory:
        return "the directory cannot be made in the staging tree";
    case Fault::PackageMove:
        return "the file cannot be moved into the staging tree";
    case Fault::PackageMismatch:
        return "the package does not match its reference file";
    case Fault::PackageNotMoved:
        return "the package cannot be moved into the staging tree";
    case Fault::StagingMismatch:
        return "the staging tree does not match its reference file";
    case Fault::MergedReference:
        return "error merge file reference of merged TMAJ";
    case Fault::OlderBackup:
        return "an older backup cannot be deleted";
    case Fault::BackupRename:
        return "the installed file cannot be moved aside to this backup";
    case Fault::BackupMissing:
        return "the backup is not there";
    case Fault::ReplacedDelete:
        return "the replaced file cannot be deleted";
    case Fault::Copy:
        return "the new file cannot be copied";
    case Fault::CopyMissing:
        return "the copied file is not there";
    case Fault::Directory:
        return "the directory cannot be made";
    case Fault::DirectoryInTheWay:
        return "a directory is in the way of this file";
    case Fault::NewFileDelete:
        return "the new file cannot be deleted";
    case Fault::BackupRestore:
        return "the backup cannot be renamed back";
    case Fault::NewDirectoryRemove:
        return "the new directory cannot be removed";
    case Fault::NotDurable:
        // The second half of these words is a promise that the commit keeps: a path whose flush
        // failed goes into notDurable, and deleteBackups passes over its backup. Change the words
        // and that rule together.
        return "the new file cannot be flushed to the device, so its backup is kept";
    case Fault::BackupDelete:
        return "the backup cannot be deleted";
    case Fault::StagingDelete:
        return "the staging tree cannot be deleted";
    case Fault::StagingDirectoryDelete:
        return "the staging directory cannot be deleted";
    case Fault::JournalOpen:
        return "error open journal";
    case Fault::JournalWrite:
        return "error write journal";
    case Fault::Unfinished:
        return "unfinished update of this tree, to roll back or commit first";
    case Fault::Busy:
        return "the tree is being updated by another process";
    case Fault::CommitBegun:
        return "the commit of this update has begun, it can only be completed";
    case Fault::RollbackBegun:
        return "the rollback of this update has begun, it can only be completed";
    case Fault::GiveBack:
        return "the file cannot be given back to its package";
    case Fault::ReferenceDelete:
        return "the staging reference file cannot be deleted";
    case Fault::NotRecorded:
        return "the entry is not what the journal recorded";
    case Fault::RemovalBackup:
        return "the removed file cannot be moved aside to this backup";
    case Fault::RemovalDelete:
        return "the removed file cannot be deleted";
    case Fault::RemovalRestore:
        return "the removed file cannot be renamed back from its backup";
    case Fault::RemovalBackupDelete:
        return "the backup of the removed file cannot be deleted";
    case Fault::RemovalDirectory:
        return "the removed directory cannot be removed";
    }
    // Reached only by a value that is no enumerator, such as an integer cast to Fault; the caller
    // still gets a printable string, not a null pointer.
    return "error";
}

// Call it right after the call that failed, before any cleanup, because a later system call can
// overwrite both errno and the last error. The result is fatal by default; a step that may go on
// after the failure clears the flag itself, as flushNewFiles does in the commit.
Failure failureNow(Fault fault, const std::string& path, const std::string& other) {
    Failure failure;
    failure.fault = fault;
    failure.path = path;
    failure.other = other;
    failure.sysErrno = errno;
    failure.win32 = GetLastError();
    return failure;
}

} // namespace core
