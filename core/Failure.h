/* What failed, as a value: the kind of fault, the entry (and a second path for a move or a
   copy), and the cause (the Win32 code and, when the layer still had it, the errno of the
   system call). The library reports its failures to a host that asks for them (HostEvents.h);
   the core's own steps return them. One table gives each kind its words. */
#ifndef CORVANE_CORE_FAILURE_H
#define CORVANE_CORE_FAILURE_H

#include <string>

namespace core {

enum class Fault {
    None = 0,
    ListedFileMissing,
    ListedDirectoryMissing,
    ReferenceUnreadable,
    EntryOutside,
    StagingDirectory,
    PackageMove,
    PackageMismatch,
    PackageNotMoved,
    StagingMismatch,
    MergedReference,
    OlderBackup,
    BackupRename,
    BackupMissing,
    ReplacedDelete,
    Copy,
    CopyMissing,
    Directory,
    DirectoryInTheWay,
    NewFileDelete,
    BackupRestore,
    NewDirectoryRemove,
    NotDurable,
    BackupDelete,
    StagingDelete,
    StagingDirectoryDelete,
    JournalOpen,
    JournalWrite,
    Unfinished,
    Busy,
    CommitBegun,
    RollbackBegun,
    GiveBack,
    ReferenceDelete,
    NotRecorded,
    RemovalBackup,
    RemovalDelete,
    RemovalRestore,
    RemovalBackupDelete,
    RemovalDirectory,
};

/* The words of a fault: "the new file cannot be copied". */
const char* faultWords(Fault fault);

struct Failure {
    Fault fault = Fault::None;
    std::string path;
    std::string other;       // the destination of a move or a copy, or empty
    unsigned long win32 = 0; // 0: no code
    int sysErrno = 0;        // 0: not known
    bool fatal = true;       // false: the step went on (a commit's backup kept)
    bool failed() const { return fault != Fault::None; }
};

/* A failure of the call that just failed: its last error and errno. */
Failure failureNow(Fault fault, const std::string& path, const std::string& other = "");

} // namespace core

#endif
