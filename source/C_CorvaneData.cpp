#include "C_CorvaneData.h"

#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "Identity.h"
#include "Recovery.h"
#include "C_ModulePath.h"
#include "Conversions.h"
#include "Platform.h"
#include "TextFile.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
const char* const SECTION_CONFIG = "CONFIG";
const char* const DEFAULT_BACKUP_EXT = ".BAK";

} // namespace

C_CorvaneData* C_CorvaneData::s_pInstance = nullptr;

C_CorvaneData* C_CorvaneData::getInstance() {
    if (s_pInstance == nullptr)
        s_pInstance = new (std::nothrow) C_CorvaneData();
    return s_pInstance;
}

void C_CorvaneData::destroyInstance() {
    delete s_pInstance;
    s_pInstance = nullptr;
}

C_CorvaneData::C_CorvaneData()
    : m_bRetry(false), m_bRollback(false), m_sFileRefName("FileRef.txt"), m_sBackupExt(".bak"),
      m_pActiveJournal(nullptr) {
    C_FILE_API_Logger logger("C_CorvaneData::C_CorvaneData");

    const std::string retry =
        readConfigValue(CORVANE_CONFIG_FILE, "FALSE", SECTION_CONFIG, "RETRY");
    if (retry == "TRUE")
        m_bRetry = true;
    traceInfo("\tConfiguration retry", retry);

    const std::string rollback =
        readConfigValue(CORVANE_CONFIG_FILE, "FALSE", SECTION_CONFIG, "ROLLBACK");
    if (rollback == "TRUE")
        m_bRollback = true;
    traceInfo("\tConfiguration rollback", rollback);

    m_sFileRefName =
        readConfigValue(CORVANE_CONFIG_FILE, "FileRef.txt", SECTION_CONFIG, "FILEREFNAME");
    traceInfo("\tConfiguration reference file", m_sFileRefName);

    m_sBackupExt = readConfigValue(CORVANE_CONFIG_FILE, ".bak", SECTION_CONFIG, "EXT");
    traceInfo("\tConfiguration backup file", m_sBackupExt);
    // An empty extension would make a file its own backup: the rename would do nothing and
    // the copy, the commit and the rollback would then delete the file itself.
    if (m_sBackupExt.empty()) {
        m_sBackupExt = DEFAULT_BACKUP_EXT;
        traceWarn("\tConfiguration backup file empty, the default is used ", m_sBackupExt);
    }

    // A path: read as written. CORVANE_JOURNAL_DIR, when the host sets it, stands for the
    // configured one: a host run by a user who cannot write the system's directory keeps its
    // journals in one of that user's own.
    const char* journalVariable = std::getenv("CORVANE_JOURNAL_DIR");
    m_sJournalDir = journalVariable != nullptr && journalVariable[0] != '\0'
                        ? std::string(journalVariable)
                        : readConfigText(CORVANE_CONFIG_FILE, "", SECTION_CONFIG, "JOURNAL");
    if (!m_sJournalDir.empty())
        traceInfo("\tConfiguration journal", m_sJournalDir);

    m_sListFileRef.clear();
    m_files.clear();
    m_sListDirRef.clear();
    m_sListDirSupervision.clear();
    m_sListFileToAdd.clear();
    m_sListFileToDel.clear();

    if (journalOn())
        takeBackUnfinished();

    logger.traceParams(1);
}

C_CorvaneData::~C_CorvaneData() {
    // The journals stay on disk; closing them releases their locks, so that another store
    // can take the unfinished updates back.
    for (const JournalEntry& entry : m_vJournals)
        delete entry.journal;
}

/* ---- Unfinished updates ------------------------------------------------------------------
   A journal whose lock is free belongs to a process that died (or closed its store) before
   the update ended. What it did is read back from the disk, entry by entry, by the identity
   the journal recorded before each change: a change the process did not get to is no change
   to undo. */
void C_CorvaneData::takeBackUnfinished() {
    core::Journal::dropStaleLocks(m_sJournalDir);
    const std::vector<std::string> paths = core::Journal::list(m_sJournalDir);
    const StringSet commandTrees = treesOfCommandUpdates(paths);
    for (const std::string& path : paths) {
        if (commandTrees.count(path) != 0)
            continue;
        std::unique_ptr<core::Journal> journal = core::Journal::adopt(path);
        if (journal == nullptr)
            continue;
        if (journal->records().empty()) {
            // Its header never reached the disk, so nothing was changed after it.
            journal->finish();
            continue;
        }
        if (journal->damage().damaged()) {
            traceError("\tjournal damaged, not taken back ",
                       path + " line " +
                           toString(static_cast<unsigned long>(journal->damage().line)) + ": " +
                           journal->damage().what);
            continue;
        }
        if (!treeStillThere(*journal)) {
            traceWarn("\tjournal of a tree that is gone, not taken back ", path);
            continue;
        }
        if (journal->kind() == core::Journal::KIND_PREPARE && journal->step() == "done") {
            // The preparation was complete: only what it set aside was still to go.
            for (const std::string& aside : core::findPrepared(journal->records()).asides)
                DeleteFileW(toWide(aside).c_str());
            journal->finish();
            continue;
        }
        traceInfo("\tunfinished update taken back from the journal ", path);
        if (journal->kind() == core::Journal::KIND_APPLY)
            takeBackApply(*journal);
        else
            takeBackPrepare(*journal);
        m_vJournals.push_back({journal.release(), false});
    }
}

/* An update that the corvane command runs has a journal of its own beside the library's (the
   whole update: its packages and its steps). Such an update is the command's to end, with
   'corvane recover': a store of another process, the command's own for another tree among
   them, must not take it back and roll it back or commit it with its own. The paths of the
   library's journals of those trees. */
StringSet C_CorvaneData::treesOfCommandUpdates(const std::vector<std::string>& paths) {
    StringSet installed;
    StringSet staging;
    StringSet journals;
    for (const std::string& path : paths) {
        core::Journal::Contents contents;
        if (core::Journal::readHeader(path, contents) &&
            contents.kind == core::Journal::KIND_UPDATE) {
            journals.insert(path);
            installed.insert(contents.header('I', 0));
            staging.insert(contents.header('S', 0));
        }
    }
    for (const std::string& path : paths) {
        core::Journal::Contents contents;
        if (journals.count(path) != 0 || !core::Journal::readHeader(path, contents))
            continue;
        const bool command = contents.kind == core::Journal::KIND_APPLY
                                 ? installed.count(contents.header('I', 0)) != 0
                                 : staging.count(contents.header('S', 0)) != 0;
        if (command)
            journals.insert(path);
    }
    return journals;
}

/* A journal names its tree by its path and its identity: a tree deleted and made again at that
   path (whose root may have the old inode number) is another tree. */
bool C_CorvaneData::treeStillThere(const core::Journal& journal) {
    const char type = journal.kind() == core::Journal::KIND_APPLY ? 'I' : 'S';
    const std::string root = journal.header(type, 0);
    const std::string recorded = journal.header(type, 1);
    return recorded.empty() || core::sameTree(recorded, core::treeIdentity(root));
}

void C_CorvaneData::takeBackApply(const core::Journal& journal) {
    const core::ApplyFindings found = core::findApplied(journal.records(), m_sBackupExt);
    // A reference file's temporary copy, left by a rewrite that the crash cut short, and a
    // file copy's.
    for (const std::string& temporary : found.temporaries)
        DeleteFileW(toWide(temporary).c_str());
    core::removeCopyLeftovers(found.copyDirectories);
    // The rollback or the commit that follows stays beneath the tree the copy wrote into.
    if (!found.installed.empty())
        m_sInstalledRoots.insert(found.installed);
    m_sListDirSupervision.insert(found.directories.begin(), found.directories.end());
    for (const std::string& path : found.files) {
        FileRecord supervised;
        supervised.supervised = true;
        m_files.put(path, supervised);
    }
    for (const auto& [path, backup] : found.backups)
        addBackupMade(path, {backup.path, backup.identity});
}

void C_CorvaneData::takeBackPrepare(const core::Journal& journal) {
    const core::PrepareFindings found = core::findPrepared(journal.records());
    for (const std::string& temporary : found.temporaries)
        DeleteFileW(toWide(temporary).c_str());
    m_sPreparedRoots.insert(found.roots.begin(), found.roots.end());
    m_sListDirSupervision.insert(found.directories.begin(), found.directories.end());
    m_vPackageMoves.insert(m_vPackageMoves.end(), found.moves.begin(), found.moves.end());
}

/* ---- The files an update wrote ------------------------------------------------------------
   One table: each path once, with whether it is supervised and the backup of the file it
   replaced. A backup's identity ("%08lx-%08lx%08lx", Identity.h) is kept as its two numbers. */

namespace {

bool hexDigits(const std::string& text, std::size_t from, std::size_t count, std::uint64_t& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        out = out << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

std::string identityText(std::uint32_t volume, std::uint64_t index) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08lx-%08lx%08lx", static_cast<unsigned long>(volume),
                  static_cast<unsigned long>(index >> 32),
                  static_cast<unsigned long>(index & 0xFFFFFFFFu));
    return buffer;
}

} // namespace

void C_CorvaneData::FileRecord::merge(const FileRecord& later) {
    const bool wasSupervised = supervised;
    if (later.backup)
        *this = later;
    supervised = wasSupervised || later.supervised;
}

void C_CorvaneData::addBackupMade(const std::string& path, const Backup& backup) {
    FileRecord record;
    record.backup = true;
    std::uint64_t volume = 0;
    const bool usual = backup.path == path + m_sBackupExt;
    if (backup.identity.empty()) {
        record.oddBackup = !usual;
    } else if (usual && backup.identity.size() == 25 && backup.identity[8] == '-' &&
               hexDigits(backup.identity, 0, 8, volume) &&
               hexDigits(backup.identity, 9, 16, record.index)) {
        record.identityKnown = true;
        record.volume = static_cast<std::uint32_t>(volume);
    } else {
        record.oddBackup = true;
    }
    if (record.oddBackup)
        m_mOddBackups[path] = backup;
    else
        m_mOddBackups.erase(path);
    m_files.put(path, record);
}

bool C_CorvaneData::backupMade(const std::string& path, Backup& backup) const {
    const FileRecord* record = m_files.find(path);
    if (record == nullptr || !record->backup)
        return false;
    if (record->oddBackup) {
        const auto odd = m_mOddBackups.find(path);
        if (odd == m_mOddBackups.end())
            return false;
        backup = odd->second;
        return true;
    }
    backup.path = path + m_sBackupExt;
    backup.identity =
        record->identityKnown ? identityText(record->volume, record->index) : std::string();
    return true;
}

void C_CorvaneData::forgetBackupMade(const std::string& path) {
    FileRecord* record = m_files.find(path);
    if (record == nullptr)
        return;
    m_mOddBackups.erase(path);
    if (!record->supervised) {
        m_files.forget(path);
        return;
    }
    const bool supervised = record->supervised;
    *record = FileRecord();
    record->supervised = supervised;
}

void C_CorvaneData::forgetFileSupervision(const std::string& path) {
    FileRecord* record = m_files.find(path);
    if (record == nullptr)
        return;
    if (record->backup)
        record->supervised = false;
    else
        m_files.forget(path);
}

C_CorvaneData::JournalEntry* C_CorvaneData::journalOf(const std::string& root) {
    const std::string identity = core::treeIdentity(root);
    for (JournalEntry& entry : m_vJournals) {
        for (const core::Journal::Record& record : entry.journal->records()) {
            if (record.type != 'I' && record.type != 'S')
                continue;
            if (core::namesTree(core::fieldOf(record, 0), core::fieldOf(record, 1), root, identity))
                return &entry;
        }
    }
    return nullptr;
}

void C_CorvaneData::finishJournals(bool applyOnly) {
    std::vector<JournalEntry> kept;
    for (const JournalEntry& entry : m_vJournals) {
        if (applyOnly && entry.journal->kind() != core::Journal::KIND_APPLY) {
            kept.push_back(entry);
            continue;
        }
        if (entry.journal == m_pActiveJournal)
            m_pActiveJournal = nullptr;
        entry.journal->finish();
        delete entry.journal;
    }
    m_vJournals.swap(kept);
}

void C_CorvaneData::finishJournal(core::Journal* journal) {
    for (auto it = m_vJournals.begin(); it != m_vJournals.end(); ++it) {
        if (it->journal != journal)
            continue;
        if (journal == m_pActiveJournal)
            m_pActiveJournal = nullptr;
        journal->finish();
        delete journal;
        m_vJournals.erase(it);
        return;
    }
}

bool C_CorvaneData::note(char type, const std::vector<std::string>& fields) {
    if (m_pActiveJournal == nullptr)
        return true;
    if (m_sAnnounced.erase(core::Journal::line(type, fields)) != 0)
        return true;
    return m_pActiveJournal->append(type, fields) && m_pActiveJournal->flush();
}

bool C_CorvaneData::takePlannedStatus(const std::string& path, core::EntryStatus& status) {
    const auto found = m_mPlannedStatus.find(path);
    if (found == m_mPlannedStatus.end())
        return false;
    status = found->second;
    m_mPlannedStatus.erase(found);
    return true;
}

void C_CorvaneData::noteMovedHere(const std::string& root, const std::string& entry) {
    if (root != m_sMovedRoot) {
        m_sMovedHere.clear();
        m_sMovedRoot = root;
    }
    m_sMovedHere.put(entry, NoValue());
}

bool C_CorvaneData::movedHere(const std::string& root, const std::string& entry) const {
    return root == m_sMovedRoot && m_sMovedHere.count(entry) != 0;
}

void C_CorvaneData::forgetMovedHere() {
    m_sMovedHere.clear();
    m_sMovedRoot.clear();
    m_sListedRef.clear();
    m_sListedRoot.clear();
}

bool C_CorvaneData::announce(const std::vector<core::Journal::Record>& records) {
    if (m_pActiveJournal == nullptr || records.empty())
        return true;
    if (!m_pActiveJournal->appendAll(records) || !m_pActiveJournal->flush())
        return false;
    for (const core::Journal::Record& record : records)
        m_sAnnounced.insert(core::Journal::line(record));
    return true;
}

bool C_CorvaneData::makeListFileRef(std::string path) {
    C_FILE_API_Logger logger("C_CorvaneData::makeListFileRef");
    m_sListFileRef.clear();
    m_sListDirRef.clear();

    // A FIFO, a device or a link is no reference file: it could hang the call, grow without
    // end or show another file's lines.
    std::FILE* file = crt_fopen_regular(path.c_str(), "r");
    if (file == nullptr)
        return false;

    std::string line;
    while (readLine(file, line)) {
        if (line == m_sFileRefName)
            continue;
        if (line.empty() || line.back() == '\\') {
            const std::string directory = line.empty() ? line : line.substr(0, line.size() - 1);
            m_sListDirRef.insert(directory);
            traceDebug("\tadd diretory in reference list ", directory);
        } else {
            if (!m_sListFileRef.put(line, NoValue())) {
                m_sListFileRef.clear();
                m_sListDirRef.clear();
                std::fclose(file);
                return false;
            }
            traceDebug("\tadd file in reference list ", line);
        }
    }
    // A read that failed is not the end of the file: a list cut short would verify or copy
    // only part of an update and report success.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        m_sListFileRef.clear();
        m_sListDirRef.clear();
        return false;
    }
    logger.traceParams(1);
    return true;
}

bool C_CorvaneData::addFileSupervision(std::string path) {
    if (path == m_sFileRefName)
        return false;
    FileRecord supervised;
    supervised.supervised = true;
    m_files.put(path, supervised);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tadd file in supervision list : " + path);
    return true;
}

bool C_CorvaneData::addDirSupervision(std::string path) {
    if (path == m_sFileRefName)
        return false;
    m_sListDirSupervision.insert(path);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tadd directory in supervision list : " + path);
    return true;
}

bool C_CorvaneData::addFileToAddList(std::string entry) {
    if (entry.empty())
        return false;
    m_sListFileToAdd.insert(entry);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tadd file in reference list : " + entry);
    return true;
}

bool C_CorvaneData::addFileToDelList(std::string entry) {
    if (entry.empty())
        return false;
    m_sListFileToDel.insert(entry);
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isInfoOn())
        logger.logInfo("\tdelete file to reference list : " + entry);
    return true;
}
