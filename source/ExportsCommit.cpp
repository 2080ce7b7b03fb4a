/* Ending an update: rolling it back from its records, committing it (backups and staging
   tree deleted), and deleting a staging tree. A record that a rollback or a commit has
   handled is forgotten, so that no later rollback takes a restored or committed file for a
   new one; only what failed stays recorded, for another try. */
#include "Corvane.h"

#include "C_CorvaneData.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "Identity.h"
#include "Journal.h"
#include "EntryPath.h"
#include "ExportGuard.h"
#include "ExportsFile.h"
#include "Report.h"
#include "Update.h"
#include "NU_Directory.h"
#include "NU_File.h"
#include "Platform.h"

#include <map>
#include <string>

namespace {
/* The backup a rollback or a commit may touch: one that this update made, still the file it
   made when the journal knew it by its identity. */
bool isOwnBackup(const C_CorvaneData& data, const std::string& path, const std::string& backup) {
    C_CorvaneData::Backup made;
    return data.backupMade(path, made) &&
           (made.identity.empty() || core::entryIdentity(backup) == made.identity);
}

std::string backupPathOf(const C_CorvaneData& data, const std::string& path) {
    C_CorvaneData::Backup made;
    return data.backupMade(path, made) ? made.path : path + data.getBackupExt();
}

/* The update's own backup takes the new file's place in one step, so that the path is never
   missing: the records are those of the deletion and the rename it stands for. False when the
   step could not be made that way: the rollback then goes the two steps it always went. */
bool restoreAtOnce(const C_CorvaneData& data, const std::string& path, const std::string& backup) {
    // One look-up of each name answers whether it is there and what it is.
    C_CorvaneData::Backup made;
    if (!data.backupMade(path, made))
        return false;
    const core::EntryStatus atBackup = core::entryStatus(backup);
    if (!atBackup.present || (!made.identity.empty() && atBackup.identity != made.identity))
        return false;
    const core::EntryStatus atPath = core::entryStatus(path);
    if (!atPath.present)
        return false;
    if (atPath.identity == atBackup.identity) {
        // The copy never replaced the file: its second name goes, the file stays.
        if (!DeleteFileW(toWide(backup).c_str()))
            return false;
        traceInfo("\trollBackCopyMaj : the installed file was not replaced, its backup name is "
                  "deleted ",
                  backup);
        core::reportEntry();
        return true;
    }
    // Tried twice, the second time at once: a step that fails for a moment is not worth the
    // two steps that leave the path empty between them.
    const std::wstring from = toWide(backup);
    const std::wstring to = toWide(path);
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(from.c_str(), to.c_str(), flags) &&
        !MoveFileExW(from.c_str(), to.c_str(), flags))
        return false;
    traceDebug("\trollBackCopyMaj : the new file is present ", path);
    traceInfo("\trollBackCopyMaj : delete new file done ", path);
    core::reportEntry();
    traceDebug("\trollBackCopyMaj : the origin file exist ", backup);
    NU_TraceRenameDone(backup.c_str(), path.c_str());
    traceInfo("\trollBackCopyMaj : rename origine file done ", backup);
    return true;
}

/* Deletes the new file and renames its backup back; true when nothing failed. Only a backup
   that the update made is renamed: a file named like one that the user keeps beside a file
   the update created stays where it is. */
bool rollBackFile(const C_CorvaneData& data, const std::string& path) {
    const std::string backup = backupPathOf(data, path);
    if (restoreAtOnce(data, path, backup))
        return true;
    bool done = true;
    if (NU_FileExists(path.c_str())) {
        traceDebug("\trollBackCopyMaj : the new file is present ", path);
        if (NU_DeleteFile(path.c_str())) {
            traceInfo("\trollBackCopyMaj : delete new file done ", path);
            core::reportEntry();
        } else {
            traceFailure(core::Fault::NewFileDelete, "\trollBackCopyMaj : error delete new file ",
                         path);
            done = false;
        }
    } else {
        traceInfo("\trollBackCopyMaj : delete of new file impossible because file not exist ",
                  path);
        core::reportEntry();
    }

    if (NU_FileExists(backup.c_str())) {
        if (!isOwnBackup(data, path, backup)) {
            traceInfo("\trollBackCopyMaj : backup file not made by this update, not renamed ",
                      backup);
            return done;
        }
        traceDebug("\trollBackCopyMaj : the origin file exist ", backup);
        if (NU_RenameFile(backup.c_str(), path.c_str())) {
            traceInfo("\trollBackCopyMaj : rename origine file done ", backup);
        } else {
            traceFailure(core::Fault::BackupRestore, "\trollBackCopyMaj : error in rollback file ",
                         backup);
            done = false;
        }
    } else {
        traceInfo("\trollBackCopyMaj : origin file not exist because it is a creation ", backup);
    }
    return done;
}

/* What a preparation which died part-way had moved: package files back into their package,
   staged files it had set aside back to their names, so that the same update can be
   prepared again. */
bool givePackageFilesBack(C_CorvaneData& data) {
    bool done = true;
    const C_CorvaneData::MoveList moves = data.getPackageMoves();
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (MoveFileExW(toWide(it->second).c_str(), toWide(it->first).c_str(), 0)) {
            traceInfo("\trollBackCopyMaj : file given back ", it->first);
        } else {
            traceJournalFailure(core::Fault::GiveBack, "\trollBackCopyMaj : error give back file ",
                                it->first);
            done = false;
        }
    }
    if (done)
        data.clearPackageMoves();
    return done;
}

/* A journal whose commit has begun: some backups may be gone, so only the commit can end it. */
const core::Journal* committingJournal(const C_CorvaneData& data) {
    for (const C_CorvaneData::JournalEntry& entry : data.journals())
        if (entry.journal->kind() == core::Journal::KIND_APPLY && entry.journal->step() == "commit")
            return entry.journal;
    return nullptr;
}

/* A journal whose rollback has begun: some files may be back, so only the rollback can end it. */
const core::Journal* rollingBackJournal(const C_CorvaneData& data) {
    for (const C_CorvaneData::JournalEntry& entry : data.journals())
        if (entry.journal->kind() == core::Journal::KIND_APPLY &&
            entry.journal->step() == "rollback")
            return entry.journal;
    return nullptr;
}

/* Removes a created directory; true when it is gone (also when it was gone already). */
bool rollBackDirectory(const std::string& path) {
    if (!NU_DirectoryExists(path.c_str(), 1)) {
        traceInfo("\trollBackCopyMaj : delate new directory not possible because not exist ", path);
        return true;
    }
    if (!NU_RemoveEmptyDirectory(path.c_str())) {
        traceFailure(core::Fault::NewDirectoryRemove,
                     "\trollBackCopyMaj : error in rollback directory done ", path);
        return false;
    }
    traceInfo("\trollBackCopyMaj : rollback directory done ", path);
    return true;
}

int rollBack(C_CorvaneData& data) {
    traceInfo("rollBackCopyMaj done with supervision data ");
    if (const core::Journal* committing = committingJournal(data)) {
        traceFailure(core::Fault::CommitBegun,
                     "\trollBackCopyMaj : the commit of this update has begun, it can only be "
                     "completed ",
                     committing->path());
        return 1;
    }
    // Invariant 5: from here the update can only be rolled back, also after a power loss.
    for (const C_CorvaneData::JournalEntry& entry : data.journals())
        core::markRollback(*entry.journal);
    bool complete = givePackageFilesBack(data);

    for (const std::string& path : data.getListFileSupervision()) {
        if (rollBackFile(data, path)) {
            data.forgetFileSupervision(path);
            data.forgetBackupMade(path);
        } else {
            complete = false;
        }
    }
    data.releaseForgottenFiles();

    // Descending order puts every directory before its parent: a path sorts after each of
    // its prefixes.
    const StringSet directories = data.getListDirSupervision();
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        if (rollBackDirectory(*it))
            data.forgetDirSupervision(*it);
        else
            complete = false;
    }
    // What failed stays in the journal, for a rollback in another process.
    if (complete)
        data.finishJournals(false);
    return complete ? 0 : 1;
}

/* Puts the new file's bytes and name on the device. Deleting its backup removes the only
   other copy, so without this a power loss soon after a commit could leave an empty file.
   A new link is flushed as the link itself: what it points at may be missing or elsewhere. */
bool makeDurable(const std::string& path) {
    return FlushEntryW(toWide(path).c_str()) != 0;
}

/* The point of no return reaches the device before the first backup goes: after a crash from
   here on, the update can only be completed. */
bool markCommit(C_CorvaneData& data) {
    for (const C_CorvaneData::JournalEntry& entry : data.journals()) {
        if (entry.journal->kind() != core::Journal::KIND_APPLY)
            continue;
        if (!core::markCommit(*entry.journal)) {
            traceJournalFailure(core::Fault::JournalWrite, "\tmajApplied : error write journal ",
                                entry.journal->path());
            return false;
        }
    }
    return true;
}

/* A commit taken back after a crash that had already removed the staging tree is complete:
   the staging tree is gone, which is what the commit's result says. */
bool commitWasComplete(const C_CorvaneData& data, const std::string& staging) {
    bool committing = false;
    for (const C_CorvaneData::JournalEntry& entry : data.journals()) {
        if (entry.journal->kind() != core::Journal::KIND_APPLY)
            continue;
        if (entry.own || entry.journal->step() != "commit")
            return false;
        committing = true;
    }
    return committing && !NU_DirectoryExists(staging.c_str(), 0);
}

int commit(C_CorvaneData& data, const char* origin) {
    // Invariant 5: a commit now would delete the backups of what the rollback has not put back
    // yet, and the staging tree with the only other copy of what it has.
    if (const core::Journal* rolling = rollingBackJournal(data)) {
        traceFailure(core::Fault::RollbackBegun,
                     "\tmajApplied : the rollback of this update has begun, it can only be "
                     "completed ",
                     rolling->path());
        return 1;
    }
    const C_CorvaneData::SupervisedFiles files = data.getListFileSupervision();
    if (data.m_bRollback) {
        traceInfo("\tmajApplied : delete of all backup files ");
        // Every new file is flushed before the first backup goes: flushes that follow one
        // another find little left to write, where flushes between deletions would each
        // commit the deletion before them.
        std::map<std::string, DWORD> notDurable;
        for (const std::string& path : files)
            if (!makeDurable(path))
                notDurable[path] = GetLastError();
        // After the new files: a commit completed after a power loss must find them whole.
        if (data.journalOn() && !markCommit(data))
            return 1;
        for (const std::string& path : files) {
            const std::string backup = backupPathOf(data, path);
            // Where the update made a backup known by its identity, one look-up says whether
            // it is there and whether it is still that file; elsewhere presence is the
            // question.
            C_CorvaneData::Backup made;
            bool present;
            bool own = data.backupMade(path, made);
            if (own && !made.identity.empty()) {
                const core::EntryStatus status = core::entryStatus(backup);
                present = status.present;
                own = status.identity == made.identity;
                if (!present)
                    NU_TraceFileMissing(backup.c_str());
            } else {
                present = NU_FileExists(backup.c_str()) != 0;
            }
            if (present) {
                if (!own) {
                    traceInfo("\tmajApplied : backup file not made by this update, kept ", backup);
                    continue;
                }
                traceDebug("\tmajApplied : backup file exist ", backup);
                const auto failed = notDurable.find(path);
                if (failed != notDurable.end()) {
                    traceWarn("\tmajApplied : new file not on disk, backup kept ", path,
                              toString(failed->second));
                    core::setCause(failed->second, 0);
                    core::reportFailure(core::Fault::NotDurable, path, std::string(), false);
                } else if (NU_DeleteFile(backup.c_str())) {
                    traceInfo("\tmajApplied : delete backup file done ", backup);
                    core::reportEntry();
                } else {
                    traceSetback(core::Fault::BackupDelete,
                                 "\tmajApplied : error delete backup file ", backup);
                }
            } else {
                traceInfo("\tmajApplied : delete not done because backup file not present ",
                          backup);
                core::reportEntry();
            }
        }
    }
    if (!data.m_bRollback) {
        // The staging tree goes below, with the only other copy of each new file: the new
        // files reach the device first here too (one syncfs, whatever their number).
        for (const std::string& path : files)
            makeDurable(path);
        if (data.journalOn() && !markCommit(data))
            return 1;
    }
    // The update now belongs to the installed tree, also where a backup could not be
    // deleted: a later rollback must not take its files or directories for new ones.
    for (const std::string& path : files) {
        data.forgetFileSupervision(path);
        data.forgetBackupMade(path);
    }
    data.releaseForgottenFiles();
    for (const std::string& path : data.getListDirSupervision())
        data.forgetDirSupervision(path);

    traceInfo("\tmajApplied : delete MAJ files and directories ");
    std::string staging = origin;
    replaceFirst(staging, "\\\\", "\\");
    if (data.journalOn() && commitWasComplete(data, staging)) {
        traceInfo("\tmajApplied : delete MAJ done", staging);
        data.finishJournals(true);
        return 0;
    }
    if (!NU_DeleteDirectory(staging.c_str(), 1)) {
        traceFailure(core::Fault::StagingDelete,
                     "\tmajApplied : error delete directories and sub directories ", staging);
        return 1;
    }
    traceDebug("\tmajApplied : the directory exist ", staging);
    if (!NU_RemoveEmptyDirectory(staging.c_str())) {
        traceFailure(core::Fault::StagingDirectoryDelete,
                     "\tmajApplied : error delete empty directory ", staging);
        return 1;
    }
    traceInfo("\tmajApplied : delete MAJ done", staging);
    data.finishJournals(true);
    return 0;
}

int deleteTree(const char* path) {
    if (!NU_DirectoryExists(path, 1)) {
        traceError("\tdeleteMAJ : error the directory to delete is not existing ", path);
        return 1;
    }
    traceDebug("\tdeleteMAJ : the directory exist it can be emptied ", path);
    if (!NU_DeleteDirectory(path, 1)) {
        traceError("\tdeleteMAJ : error during elements of directory delete", path);
        return 1;
    }
    if (!NU_RemoveEmptyDirectory(path)) {
        traceError("\tdeleteMAJ : error during delete directory ", path);
        return 1;
    }
    traceInfo("\tdeleteMAJ : delete directory done ", path);
    return 0;
}
} // namespace

CORVANE_API int CORVANE_CALL rollBackCopyMaj(void) {
    return guardExport([] {
        C_FILE_API_Logger logger("rollBackCopyMaj");
        int result = 1;
        C_CorvaneData* data = C_CorvaneData::getInstance();
        ConfinedTrees trees;
        if (data == nullptr) {
            traceError("rollBackCopyMaj : Error ");
        } else {
            for (const std::string& root : data->getPreparedRoots())
                trees.add(root.c_str());
            for (const std::string& root : data->getInstalledRoots())
                trees.add(root.c_str(), true);
            result = rollBack(*data);
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL majApplied(const char* Destination, const char* FileRef,
                                        const char* Origine) {
    return guardExport([&] {
        C_FILE_API_Logger logger("majApplied");
        int result = 1;
        logger.setInParam("Destination ", Destination);
        logger.setInParam("FileRef ", FileRef);
        logger.setInParam("Origine ", Origine);
        logger.traceParams(0);
        if (Origine != nullptr) {
            C_CorvaneData* data = C_CorvaneData::getInstance();
            ConfinedTrees trees;
            trees.add(Origine);
            if (data == nullptr) {
                traceError("\tmajApplied : Error ");
            } else {
                for (const std::string& root : data->getInstalledRoots())
                    trees.add(root.c_str(), true);
                result = commit(*data, Origine);
            }
        }
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL deleteMAJ(const char* DeleteMaj) {
    return guardExport([DeleteMaj] {
        C_FILE_API_Logger logger("deleteMAJ");
        int result = 1;
        logger.setInParam("DeleteMaj ", DeleteMaj);
        logger.traceParams(0);
        ConfinedTrees trees;
        trees.add(DeleteMaj);
        if (DeleteMaj != nullptr)
            result = deleteTree(DeleteMaj);
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}
