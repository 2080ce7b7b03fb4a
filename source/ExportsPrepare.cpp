/* Preparing an update: verifying a staging tree against its reference file, and gathering
   update packages into one merged staging tree with one merged reference file. */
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
#include "UpdateJournal.h"

#include <set>
#include <string>
#include <vector>

namespace {
/* 0 when every listed file, then every listed directory, is present below the root; stops
   at the first one that is not. */
int checkTree(const char* fileRef, const std::string& root) {
    C_CorvaneData* data = C_CorvaneData::getInstance();
    if (data == nullptr) {
        traceError("checkDataMaj : error");
        return 1;
    }
    // An unreadable reference file is not an empty update: it would verify anything.
    if (!data->makeListFileRef(fileRef)) {
        traceFailure(core::Fault::ReferenceUnreadable,
                     "\tcheckDataMaj : error open reference file ", fileRef);
        return 1;
    }

    // A reference file that this preparation has just made from a listing of root names
    // what that listing found there: no look-up of its own finds more.
    const bool listed = data->listedIn(fileRef, root);
    LinkGuard links(root);
    for (const std::string& entry : data->getListFileRef()) {
        if (!entryStaysInRoot(root, entry, false) || !links.staysOffLinks(entry)) {
            traceFailure(core::Fault::EntryOutside, "\tcheckDataMaj : entry outside the directory ",
                         entry);
            return 1;
        }
        const std::string path = root + entry;
        // A file this preparation has just moved there is there: its move said so.
        if (!listed && !data->movedHere(root, entry) && !NU_FileExists(path.c_str())) {
            traceFailure(core::Fault::ListedFileMissing, "\tcheckDataMaj : file not present ",
                         path);
            return 1;
        }
        traceInfo("\tcheckDataMaj : file present ", path);
    }

    for (const std::string& entry : data->getListDirRef()) {
        if (!entryStaysInRoot(root, entry, true) || !links.staysOffLinks(entry)) {
            traceFailure(core::Fault::EntryOutside, "\tcheckDataMaj : entry outside the directory ",
                         entry);
            return 1;
        }
        const std::string path = root + entry;
        if (!listed && !NU_DirectoryExists(path.c_str(), 1)) {
            traceFailure(core::Fault::ListedDirectoryMissing,
                         "\tcheckDataMaj : directory not present ", path);
            return 1;
        }
        traceInfo("\tcheckDataMaj : directory present ", path);
    }
    return 0;
}

void journalError(C_CorvaneData& data) {
    traceJournalFailure(core::Fault::JournalWrite, "\tprepareMaj : error write journal ",
                        data.activeJournal()->path());
}

/* The name a staged file that a later package replaces is set aside under. */
std::string asideName(const std::string& target) {
    return target + ".cvprep-" + toString(GetCurrentProcessId());
}

/* The entries whose intentions one flush puts on the device. */
const std::size_t kAnnouncedBatch = 8192;

/* The empty directories of the package that are missing. */
void directoryRecords(C_CorvaneData& data, const std::string& merged, KnownDirectories& known,
                      std::vector<core::Journal::Record>& records) {
    for (const std::string& entry : data.getListDirRef())
        if (entryStaysInRoot(merged, entry, true))
            missingLevels(merged, merged + entry, known, records);
}

/* Invariant 1 of core/Update.h, at the cost of one flush a batch: every move, set-aside and
   directory of the next entries of the package's preparation is on the device before the
   first of them is made, and with the last batch the package's empty directories (the
   journal's records are those of one flush a package, in the same order). The look-up of
   each target stands for the preparation's own. */
bool announcePreparation(C_CorvaneData& data, const std::string& origin, const std::string& merged,
                         PathList::const_iterator from, PathList::const_iterator to, bool last,
                         KnownDirectories& known) {
    std::vector<core::Journal::Record> records;
    for (auto it = from; it != to; ++it) {
        const std::string& entry = *it;
        if (!entryStaysInRoot(merged, entry, false))
            break;
        const std::string target = merged + entry;
        const std::string directory = parentOf(target);
        missingLevels(merged, directory, known, records);
        // Nothing is in a directory that is not there: no look-up.
        core::EntryStatus status;
        if (known.missing.count(directory) == 0)
            status = core::entryStatus(target);
        data.planStatus(target, status);
        if (status.present && !status.directory)
            records.push_back({'W', {target, asideName(target)}});
        records.push_back({'M', {origin + entry, target}});
    }
    if (last)
        directoryRecords(data, merged, known, records);
    if (data.announce(records))
        return true;
    journalError(data);
    return false;
}

/* A move the journal does not know of could not be given back after a crash. A staged file of
   an earlier package that this one replaces is first set aside, so that a preparation which
   dies can give each package its files back; it is deleted when the preparation returns. */
bool journalMove(C_CorvaneData& data, const std::string& source, const std::string& target) {
    // What is at the target: the batch's look-up of it, or one of its own.
    core::EntryStatus status;
    if (!data.takePlannedStatus(target, status))
        status = core::entryStatus(target);
    if (status.present) {
        if (!status.directory) {
            const std::string aside = asideName(target);
            if (!data.note('W', {target, aside})) {
                journalError(data);
                return false;
            }
            if (!MoveFileExW(toWide(target).c_str(), toWide(aside).c_str(), 0)) {
                core::noteCause();
                traceFailureFromTo(core::Fault::PackageMove, "\tprepareMaj : error move file from ",
                                   target, aside);
                return false;
            }
        }
    }
    if (!data.note('M', {source, target})) {
        journalError(data);
        return false;
    }
    return true;
}

/* Moves the package's files into the merged tree and creates its empty directories there.
   0 unless a move failed. The store's reference lists hold the package's entries, every one
   of them already accepted by checkDataMaj. */
int mergePackage(C_CorvaneData& data, const std::string& origin, const std::string& merged) {
    int result = 0;
    KnownDirectories known;
    // The directory that chekAndCreateDir last found or made: the files of a directory come
    // one after another, so it is tested once a directory (it writes no record when the
    // directory exists).
    std::string presentDirectory;
    const PathList& files = data.getListFileRef();
    auto batchEnd = files.begin();
    for (auto it = files.begin(); it != files.end(); ++it) {
        const std::string& entry = *it;
        if (it == batchEnd) {
            for (std::size_t n = 0; n < kAnnouncedBatch && batchEnd != files.end(); ++n)
                ++batchEnd;
            if (data.journalOn() && !announcePreparation(data, origin, merged, it, batchEnd,
                                                         batchEnd == files.end(), known))
                return 1;
        }
        if (!entryStaysInRoot(merged, entry, false)) {
            traceFailure(core::Fault::EntryOutside, "\tprepareMaj : entry outside the directory ",
                         entry);
            return 1;
        }
        const std::string source = origin + entry;
        const std::string target = merged + entry;
        const std::string targetDirectory = parentOf(target);
        // A directory made in the merged tree takes the attributes of the package's own.
        if (targetDirectory != presentDirectory || presentDirectory.empty()) {
            presentDirectory.clear();
            if (!chekAndCreateDirLike(targetDirectory.c_str(), parentOf(source),
                                      entryLevels(entry) - 1, 0)) {
                if (isLinkRefusal()) {
                    traceFailure(core::Fault::EntryOutside,
                                 "\tprepareMaj : entry outside the directory ", entry);
                    return 1;
                }
                // The file stays in the package; the check of the merged tree reports it.
                traceFailure(core::Fault::StagingDirectory,
                             "\tprepareMaj : error check or directory creation ", targetDirectory);
                continue;
            }
            presentDirectory = targetDirectory;
        }
        if (data.journalOn() && !journalMove(data, source, target))
            return 1;
        result = moveFileNoLog(source.c_str(), target.c_str());
        if (result != 0 && isLinkRefusal()) {
            traceFailure(core::Fault::EntryOutside, "\tprepareMaj : entry outside the directory ",
                         entry);
            return result;
        }
        if (result != 0) {
            traceFailureFromTo(core::Fault::PackageMove, "\tprepareMaj : error move file from ",
                               source, target);
            return result;
        }
        traceInfo("\tprepareMaj : move file done from ", source);
        traceInfo("\t\tto ", target);
        core::reportEntry();
        data.noteMovedHere(merged, entry);
    }

    // Runs whenever no move failed, so that a package of empty directories only, or one
    // whose reference file had to be made, still gets its directories.
    if (data.journalOn() && files.empty() &&
        !announcePreparation(data, origin, merged, files.end(), files.end(), true, known))
        return 1;
    for (const std::string& entry : data.getListDirRef()) {
        if (!entryStaysInRoot(merged, entry, true)) {
            traceFailure(core::Fault::EntryOutside, "\tprepareMaj : entry outside the directory ",
                         entry);
            return 1;
        }
        const std::string path = merged + entry;
        if (!chekAndCreateDirLike(path.c_str(), origin + entry, entryLevels(entry), 1)) {
            if (isLinkRefusal()) {
                traceFailure(core::Fault::EntryOutside,
                             "\tprepareMaj : entry outside the directory ", entry);
                return 1;
            }
            traceSetback(core::Fault::StagingDirectory,
                         "\tprepareMaj : error check or directory creation ", entry);
            break;
        }
        traceInfo("\tprepareMaj : creation of directory (if not existing) done ", entry);
    }
    return result;
}

int preparePackage(const char* fileRef, const char* origin, const char* fileRefFusion,
                   const char* merged) {
    C_CorvaneData* data = C_CorvaneData::getInstance();
    if (data == nullptr) {
        traceError("\tprepareMaj : error of Corvane instance ");
        return 1;
    }

    ActiveJournalScope journalScope(*data);
    if (data->journalOn() &&
        !openUpdateJournal(
            *data, core::Journal::KIND_PREPARE, merged, origin,
            {{'S', {merged, core::treeIdentity(merged)}},
             {'P', {origin}},
             {'F', {fileRef}},
             {'U', {fileRefFusion}}},
            {"\tprepareMaj : unfinished update of this tree, to roll back or commit first ",
             "\tprepareMaj : the tree is being updated by another process ",
             "\tprepareMaj : error open journal "}))
        return 1;

    if (!NU_FileExists(fileRef)) {
        traceInfo("\tprepareMaj : creating the reference file because it is not present in the "
                  "tool ",
                  fileRef);
        // Entries queued by addFileRefList join the listing's: those were not found by it.
        const bool onlyListed = data->getListFileToAdd().empty();
        if (createRefFile(fileRef, origin) == 0 && onlyListed)
            data->noteListedIn(fileRef, origin);
    }
    traceInfo("\tprepareMaj : the reference file exists and the preparation of the MAJ can begin ",
              fileRef);

    if (checkDataMaj(fileRef, origin) != 0) {
        traceFailure(core::Fault::PackageMismatch,
                     "\tprepareMaj : error check origin directory TMAJ ", origin);
        return 1;
    }
    traceInfo("\tprepareMaj : verification of the reference data done (origin against FileRef) ",
              origin);

    if (mergePackage(*data, origin, merged) != 0) {
        traceError("\tprepareMaj : error move directory merged TMAJ ");
        core::reportFailure(core::Fault::PackageNotMoved, origin);
        return 1;
    }

    if (checkDataMaj(fileRef, merged) != 0) {
        traceError("\tprepareMaj : error check file reference merged TMAJ ");
        core::reportFailure(core::Fault::StagingMismatch, merged);
        return 1;
    }
    traceInfo("\tprepareMaj : check of data in reference file done (destination against FileRef) ",
              merged);

    if (mergeRefFile(fileRef, fileRefFusion) != 0) {
        traceError("\tprepareMaj : error merge file reference of merged TMAJ ");
        core::reportFailure(core::Fault::MergedReference, fileRefFusion);
        return 1;
    }
    traceInfo("\tprepareMaj : merge references files done ", fileRefFusion);

    if (checkDataMaj(fileRefFusion, merged) != 0) {
        traceFailure(core::Fault::StagingMismatch,
                     "\tprepareMaj : error check merged TMAJ directory ", merged);
        return 1;
    }
    traceInfo("\tprepareMaj : check of data in reference file done (destination against "
              "FileRefFusion) ",
              merged);
    return 0;
}
} // namespace

CORVANE_API int CORVANE_CALL checkDataMaj(const char* FileRef, const char* Destination) {
    return guardExport([&] {
        C_FILE_API_Logger logger("checkDataMaj");
        int result = 1;
        logger.setInParam("FileRef ", FileRef);
        logger.setInParam("Destination ", Destination);
        logger.traceParams(0);
        ConfinedTrees trees;
        trees.add(Destination);
        if (FileRef != nullptr && Destination != nullptr)
            result = checkTree(FileRef, Destination);
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}

CORVANE_API int CORVANE_CALL prepareMaj(const char* FileRef, const char* Destination,
                                        const char* FileRefFusion, const char* DestinationFusion) {
    return guardExport([&] {
        C_FILE_API_Logger logger("prepareMaj");
        int result = 1;
        logger.setInParam("FileRef ", FileRef);
        logger.setInParam("Destination ", Destination);
        logger.setInParam("FileRefFusion ", FileRefFusion);
        logger.setInParam("DestinationFusion ", DestinationFusion);
        logger.traceParams(0);
        ConfinedTrees trees;
        trees.add(Destination);
        trees.add(DestinationFusion);
        if (FileRef != nullptr && Destination != nullptr && FileRefFusion != nullptr &&
            DestinationFusion != nullptr)
            result = preparePackage(FileRef, Destination, FileRefFusion, DestinationFusion);
        if (C_CorvaneData::exists())
            C_CorvaneData::getInstance()->forgetMovedHere();
        logger.setOutParam("Result ", toString(result));
        logger.traceParams(1);
        return result;
    });
}
