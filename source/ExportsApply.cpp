/* Applying an update: copying a staging tree into the installed tree, backing up (ROLLBACK
   on) or deleting every file it replaces, and recording what it wrote for the rollback and
   the commit. */
#include "Corvane.h"

#include "C_CorvaneData.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "EntryPath.h"
#include "Identity.h"
#include "ExportGuard.h"
#include "ExportsFile.h"
#include "Report.h"
#include "NU_Directory.h"
#include "NU_File.h"
#include "Platform.h"
#include "Update.h"
#include "UpdateJournal.h"

#include <set>
#include <string>
#include <vector>

namespace {
struct FilePaths {
    std::string entry;
    std::string source;
    std::string destination;
    std::string backup;
    int levels; // levels of the entry's directory below the roots
};

/* A step refused because a level of its path became a link: the entry is one outside the
   trees, whatever step met it. */
bool refusedOutside(const FilePaths& paths) {
    if (!isLinkRefusal())
        return false;
    traceFailure(core::Fault::EntryOutside, "\tapplyCopyMaj : entry outside the directory ",
                 paths.entry);
    return true;
}

/* A staged link is installed as the same link, never followed. A staged file may be installed
   as a second name of itself where that is exactly what its copy would be: the commit deletes
   its staged name, and a rollback leaves it where it was. */
const DWORD kCopyFlags = COPY_FILE_COPY_SYMLINK | COPY_FILE_LINK_WHEN_SAME;

const JournalTexts APPLY_JOURNAL_TEXTS = {
    "\tapplyCopyMaj : unfinished update of this tree, to roll back or commit first ",
    "\tapplyCopyMaj : the tree is being updated by another process ",
    "\tapplyCopyMaj : error open journal "};

/* Writes what the entry is about to change to the journal, if any; an intention that cannot
   be written is a change that must not be made. */
bool noteIntention(C_CorvaneData& data, char type, const std::vector<std::string>& fields) {
    if (data.note(type, fields))
        return true;
    traceJournalFailure(core::Fault::JournalWrite, "\tapplyCopyMaj : error write journal ",
                        data.activeJournal()->path());
    return false;
}

/* A directory of the installed tree where the update brings a file: renamed to its backup,
   it would take the user's files along, and no commit could delete it. A link to a directory
   is replaced like a file. */
bool directoryInTheWay(const core::EntryStatus& installed) {
    return installed.present && installed.directory;
}

/* Keeps the installed file as its backup, after deleting an older backup: the backup is a
   second name of the file, which keeps its own name until the new file takes its place, so
   that a program reading it never finds the path missing (the records are those of the
   rename that the backup always was). */
bool backUp(C_CorvaneData& data, const FilePaths& paths, const core::EntryStatus& installed) {
    // What the backup will be known by after a crash: never its name alone (read by the one
    // look-up of the installed file).
    const std::string identity = data.journalOn() ? installed.identity : std::string();
    if (data.journalOn()) {
        if (identity.empty()) {
            traceJournalFailure(core::Fault::JournalWrite, "\tapplyCopyMaj : error write journal ",
                                paths.destination);
            return false;
        }
        if (!noteIntention(data, 'R', {identity, paths.destination, paths.source}))
            return false;
    }
    traceDebug("\tfichier destination backup ", paths.backup);
    // The backup's name is taken at once: where it is free, as it nearly always is, that one
    // call is the whole backup, with the records of the look-up that found no older backup
    // and of the backup made. Taken already (an older backup, or anything else of that
    // name), or refused, the steps go one by one as they always went.
    if (CreateHardLinkW(toWide(paths.backup).c_str(), toWide(paths.destination).c_str(), nullptr)) {
        NU_TraceFileMissing(paths.backup.c_str());
        traceDebug("\tapplyCopyMaj : no existing backup file ", paths.backup);
        NU_TraceRenameDone(paths.destination.c_str(), paths.backup.c_str());
    } else {
        if (NU_FileExists(paths.backup.c_str())) {
            traceDebug("\tapplyCopyMaj : backup file already exist ", paths.backup);
            if (!NU_DeleteFile(paths.backup.c_str())) {
                if (refusedOutside(paths))
                    return false;
                traceFailure(core::Fault::OlderBackup,
                             "\tapplyCopyMaj : error delete backup file done ", paths.backup);
                return false;
            }
            traceInfo("\tapplyCopyMaj : delete backup file done ", paths.backup);
        } else {
            traceDebug("\tapplyCopyMaj : no existing backup file ", paths.backup);
        }
        // A second name that was made is there: it is not looked for again.
        if (!NU_BackUpFile(paths.destination.c_str(), paths.backup.c_str())) {
            if (refusedOutside(paths))
                return false;
            traceFailure(
                core::Fault::BackupRename,
                "\tapplyCopyMaj : error creation old bakcup file, or old file rename error ",
                paths.backup);
            return false;
        }
    }
    traceDebug("\tapplyCopyMaj : creation of backup file done ", paths.backup);
    traceInfo("\tapplyCopyMaj : new backup file created ", paths.backup);
    data.addBackupMade(paths.destination, {paths.backup, identity});
    return true;
}

/* A copy that failed left the replaced file at its path (it is replaced only by the copy's
   last step): its name there goes, as it had gone before a copy that replaced nothing, so
   that what is left is what a rollback has always found, the old file at its backup path
   (ROLLBACK on) or no file (off). */
void dropReplacedName(C_CorvaneData& data, bool rollback, const FilePaths& paths) {
    C_CorvaneData::Backup backup;
    const bool made = data.backupMade(paths.destination, backup);
    const std::string identity = core::entryIdentity(paths.destination);
    const bool stillTheOldFile =
        rollback ? made && !identity.empty() && identity == core::entryIdentity(backup.path) : true;
    if (stillTheOldFile && !identity.empty())
        DeleteFileW(toWide(paths.destination).c_str());
}

bool replaceInstalledFile(C_CorvaneData& data, bool rollback, const FilePaths& paths,
                          const core::EntryStatus& installed) {
    traceDebug("applyCopyMaj : destination file already exist ", paths.destination);
    if (directoryInTheWay(installed)) {
        traceFailure(core::Fault::DirectoryInTheWay,
                     "\tapplyCopyMaj : a directory is in the way of the file ", paths.destination);
        return false;
    }
    if (rollback) {
        if (!backUp(data, paths, installed))
            return false;
    } else {
        // The identity tells a file not deleted yet from the new one after a crash.
        if (data.journalOn() &&
            !noteIntention(data, 'X', {installed.identity, paths.destination, paths.source}))
            return false;
        // The old file goes when the new one takes its name, in one step below: the path is
        // never missing.
        traceInfo("\tapplyCopyMaj : delete old file done ", paths.destination);
    }

    // A copy that reports success has given the file its name as its last step: the
    // destination is only looked for when the copy failed.
    const int copied = NU_CopyFileOver(paths.source.c_str(), paths.destination.c_str(), kCopyFlags);
    const bool refused = !copied && isLinkRefusal();
    if (!copied)
        dropReplacedName(data, rollback, paths);
    const int present = copied || NU_FileExists(paths.destination.c_str());
    if (!copied || !present) {
        if (refused) {
            traceFailure(core::Fault::EntryOutside, "\tapplyCopyMaj : entry outside the directory ",
                         paths.entry);
        } else {
            traceFailureFromTo(core::Fault::Copy, "\tapplyCopyMaj : error copy new file from ",
                               paths.source, paths.destination);
        }
        // The previous version now lives only at its backup path. Recorded with nothing at
        // its path, the file is one that a rollback restores.
        if (rollback && !present)
            data.addFileSupervision(paths.destination);
        return false;
    }
    traceInfo("\tapplyCopyMaj : copy new file done from ", paths.source);
    traceInfo("\t\tto ", paths.destination);
    core::reportEntry();
    data.addFileSupervision(paths.destination);
    return true;
}

/* presentDirectory: the target directory that chekAndCreateDir last found or made during this
   copy. The files of a directory come one after another in the list, so the test is made
   once a directory, not once a file; for a directory that exists it writes no record. */
bool addNewFile(C_CorvaneData& data, const FilePaths& paths, std::string& presentDirectory) {
    // A directory the update creates takes the attributes of the staged one it comes from.
    const std::string targetDirectory = parentOf(paths.destination);
    if (targetDirectory != presentDirectory || presentDirectory.empty()) {
        presentDirectory.clear();
        if (!chekAndCreateDirLike(targetDirectory.c_str(), parentOf(paths.source), paths.levels,
                                  1)) {
            if (refusedOutside(paths))
                return false;
            traceFailure(core::Fault::Directory, "\tapplyCopyMaj : error create target directory ",
                         targetDirectory);
            return false;
        }
        presentDirectory = targetDirectory;
    }
    if (!noteIntention(data, 'N', {paths.destination, paths.source}))
        return false;
    // The copy gives the file its name as its last step: once it reports success, the
    // destination is there, and no look-up is spent verifying it.
    if (!NU_CopyFileEx(paths.source.c_str(), paths.destination.c_str(), kCopyFlags)) {
        if (refusedOutside(paths))
            return false;
        traceFailureFromTo(core::Fault::Copy, "\tapplyCopyMaj : error copy file from ",
                           paths.source, paths.destination);
        return false;
    }
    data.addFileSupervision(paths.destination);
    traceInfo("\tapplyCopyMaj : copy file done from", paths.source);
    traceInfo("\t\tto ", paths.destination);
    core::reportEntry();
    return true;
}

bool copyEntry(C_CorvaneData& data, bool rollback, const std::string& destinationRoot,
               const std::string& sourceRoot, LinkGuard& sourceLinks, const std::string& entry,
               std::string& presentDirectory) {
    // A staged file below a staged link would copy another tree's file in.
    if (!entryStaysInRoot(destinationRoot, entry, false) ||
        !entryStaysInRoot(sourceRoot, entry, false) || !sourceLinks.staysOffLinks(entry)) {
        traceFailure(core::Fault::EntryOutside, "\tapplyCopyMaj : entry outside the directory ",
                     entry);
        return false;
    }
    FilePaths paths;
    paths.entry = entry;
    paths.source = sourceRoot + entry;
    paths.destination = destinationRoot + entry;
    paths.backup = destinationRoot + entry + data.getBackupExt();
    replaceFirst(paths.source, "\\\\", "\\");
    replaceFirst(paths.destination, "\\\\", "\\");
    replaceFirst(paths.backup, "\\\\", "\\");
    paths.levels = entryLevels(entry) - 1;
    traceDebug("\tapplyCopyMaj : source file ", paths.source);
    traceDebug("\t\tdestination file ", paths.destination);

    // One look-up of the installed entry answers every question the copy asks of it: whether
    // it is there, whether it is a directory, and what it is (the batch's, when the journal
    // announced it). Its records are those of the existence test it stands for.
    core::EntryStatus installed;
    if (!data.takePlannedStatus(paths.destination, installed))
        installed = core::entryStatus(paths.destination);
    if (installed.present)
        return replaceInstalledFile(data, rollback, paths, installed);
    NU_TraceFileMissing(paths.destination.c_str());
    return addNewFile(data, paths, presentDirectory);
}

/* The entries whose intentions one flush puts on the device. */
const std::size_t kAnnouncedBatch = 8192;

/* Invariant 1 of core/Update.h, at the cost of one flush a batch: the intentions of the next
   entries (the file each will back up or delete, or create, and the directories it will make)
   are on the device before the first of them is made. An entry that the copy will refuse is
   not announced: the copy stops there. A change the copy then makes that was not announced
   (the tree changed meanwhile) is noted and flushed on its own. */
bool announceCopies(C_CorvaneData& data, bool rollback, const std::string& destinationRoot,
                    const std::string& sourceRoot, PathList::const_iterator from,
                    PathList::const_iterator to, KnownDirectories& knownDirectories) {
    std::vector<core::Journal::Record> records;
    for (auto it = from; it != to; ++it) {
        if (!entryStaysInRoot(destinationRoot, *it, false) ||
            !entryStaysInRoot(sourceRoot, *it, false))
            break;
        std::string source = sourceRoot + *it;
        std::string destination = destinationRoot + *it;
        replaceFirst(source, "\\\\", "\\");
        replaceFirst(destination, "\\\\", "\\");
        // Nothing is in a directory that is not there: no look-up.
        const std::string directory = parentOf(destination);
        core::EntryStatus status;
        if (knownDirectories.missing.count(directory) == 0)
            status = core::entryStatus(destination);
        if (status.present && status.directory)
            break;
        data.planStatus(destination, status);
        if (status.present) {
            records.push_back({rollback ? 'R' : 'X', {status.identity, destination, source}});
            continue;
        }
        missingLevels(destinationRoot, directory, knownDirectories, records);
        records.push_back({'N', {destination, source}});
    }
    if (data.announce(records))
        return true;
    traceJournalFailure(core::Fault::JournalWrite, "\tapplyCopyMaj : error write journal ",
                        data.activeJournal()->path());
    return false;
}

/* The same for the empty directories of the copy's directory pass. */
bool announceDirectories(C_CorvaneData& data, const std::string& destinationRoot,
                         KnownDirectories& knownDirectories) {
    std::vector<core::Journal::Record> records;
    for (const std::string& entry : data.getListDirRef()) {
        if (!entryStaysInRoot(destinationRoot, entry, true))
            break;
        missingLevels(destinationRoot, destinationRoot + entry, knownDirectories, records);
    }
    if (data.announce(records))
        return true;
    traceJournalFailure(core::Fault::JournalWrite, "\tapplyCopyMaj : error write journal ",
                        data.activeJournal()->path());
    return false;
}

int applyCopy(const char* destination, const char* source, const char* fileRef) {
    C_CorvaneData* data = C_CorvaneData::getInstance();
    if (data == nullptr) {
        traceError("\tapplyCopyMaj : Error ");
        return 1;
    }
    // The rollback and the commit of this copy stay beneath the same installed tree.
    data->addInstalledRoot(destination);
    // One decision for the whole copy: backups are made for every replaced file or none.
    const bool rollback = data->m_bRollback;

    ActiveJournalScope journalScope(*data);
    if (data->journalOn() &&
        !openUpdateJournal(*data, core::Journal::KIND_APPLY, destination, source,
                           {{'I', {destination, core::treeIdentity(destination)}},
                            {'S', {source, core::treeIdentity(source)}},
                            {'F', {fileRef}},
                            {'O', {rollback ? "1" : "0", data->getBackupExt()}}},
                           APPLY_JOURNAL_TEXTS))
        return 1;

    if (!NU_FileExists(fileRef)) {
        traceInfo("\tapplyCopyMaj : creation of reference file", fileRef);
        createRefFile(fileRef, source);
    }
    // An unreadable reference file is not an empty update.
    if (!data->makeListFileRef(fileRef)) {
        traceFailure(core::Fault::ReferenceUnreadable,
                     "\tapplyCopyMaj : error open reference file ", fileRef);
        return 1;
    }

    LinkGuard sourceLinks(source);
    std::string presentDirectory;
    KnownDirectories knownDirectories;
    const PathList& files = data->getListFileRef();
    for (auto it = files.begin(); it != files.end();) {
        auto batchEnd = it;
        for (std::size_t n = 0; n < kAnnouncedBatch && batchEnd != files.end(); ++n)
            ++batchEnd;
        if (data->journalOn() &&
            !announceCopies(*data, rollback, destination, source, it, batchEnd, knownDirectories))
            return 1;
        for (; it != batchEnd; ++it)
            if (!copyEntry(*data, rollback, destination, source, sourceLinks, *it,
                           presentDirectory))
                return 1;
    }

    if (data->journalOn() && !announceDirectories(*data, destination, knownDirectories))
        return 1;
    for (const std::string& entry : data->getListDirRef()) {
        if (!entryStaysInRoot(destination, entry, true)) {
            traceFailure(core::Fault::EntryOutside, "\tapplyCopyMaj : entry outside the directory ",
                         entry);
            return 1;
        }
        const std::string path = destination + entry;
        if (!chekAndCreateDirLike(path.c_str(), source + entry, entryLevels(entry), 1)) {
            if (isLinkRefusal()) {
                traceFailure(core::Fault::EntryOutside,
                             "\tapplyCopyMaj : entry outside the directory ", entry);
                return 1;
            }
            traceFailure(core::Fault::Directory, "\tapplyCopyMaj : error create target directory ",
                         path);
            return 1;
        }
    }
    // The copy is complete: what a later process may do with it is commit it or roll it back.
    if (data->activeJournal() != nullptr && !core::markApplied(*data->activeJournal())) {
        traceJournalFailure(core::Fault::JournalWrite, "\tapplyCopyMaj : error write journal ",
                            data->activeJournal()->path());
        return 1;
    }
    return 0;
}
} // namespace

CORVANE_API int CORVANE_CALL applyCopyMaj(const char* Destination, const char* Source,
                                          const char* FileRef) {
    return guardExport([&] {
        C_FILE_API_Logger logger("applyCopyMaj");
        int result = 1;
        logger.setInParam("Destination ", Destination);
        logger.setInParam("Source ", Source);
        logger.setInParam("FileRef ", FileRef);
        logger.traceParams(0);
        ConfinedTrees trees;
        trees.add(Source);
        trees.add(Destination, true);
        if (Destination != nullptr && Source != nullptr && FileRef != nullptr)
            result = applyCopy(Destination, Source, FileRef);
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}
