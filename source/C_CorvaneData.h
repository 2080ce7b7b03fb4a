/* The settings store: the four [CONFIG] settings and the six ordered path sets. */
#ifndef CORVANE_C_CORVANEDATA_H
#define CORVANE_C_CORVANEDATA_H

#include "Identity.h"
#include "Journal.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

/* Unique strings in ascending order of their bytes as unsigned values (std::char_traits<char>
   compares like memcmp). */
typedef std::set<std::string> StringSet;

class C_CorvaneData {
  public:
    /* The store, created (reading the configuration) on first use; null only if it could not
       be allocated. */
    static C_CorvaneData* getInstance();
    /* Destroys the store, if any; the next getInstance creates a fresh one. */
    static void destroyInstance();
    static bool exists() { return s_pInstance != nullptr; }

    virtual ~C_CorvaneData();

    /* The reference lists and the queues are only read while they are walked, so they are
       handed out as they stand: a copy of a list of 100,000 entries costs as much memory as
       the list. The supervision lists are copies, because their walks forget the entries
       they have handled. */
    const StringSet& getListFileRef() const { return m_sListFileRef; }
    StringSet getListFileSupervision() const { return m_sListFileSupervision; }
    const StringSet& getListDirRef() const { return m_sListDirRef; }
    StringSet getListDirSupervision() const { return m_sListDirSupervision; }
    const StringSet& getListFileToAdd() const { return m_sListFileToAdd; }
    const StringSet& getListFileToDel() const { return m_sListFileToDel; }
    std::string getBackupExt() const { return m_sBackupExt; }
    /* The installed trees that applyCopyMaj has written into: the rollback and the commit
       stay beneath them as the copy did. */
    const StringSet& getInstalledRoots() const { return m_sInstalledRoots; }
    void addInstalledRoot(const std::string& root) { m_sInstalledRoots.insert(root); }
    /* The packages and staging trees of a preparation taken back from its journal: the
       files given back move beneath them. */
    const StringSet& getPreparedRoots() const { return m_sPreparedRoots; }
    std::string getFileRefName() const { return m_sFileRefName; }

    bool makeListFileRef(std::string path);
    bool addFileSupervision(std::string path);
    bool addDirSupervision(std::string path);
    bool addFileToAddList(std::string entry);
    bool addFileToDelList(std::string entry);

    /* Once a rollback or a commit has handled a recorded path it is forgotten, so that a
       later rollback never treats a restored or committed file as new. */
    void forgetFileSupervision(const std::string& path) { m_sListFileSupervision.erase(path); }
    void forgetDirSupervision(const std::string& path) { m_sListDirSupervision.erase(path); }
    /* The queues are used up by the reference file that is written next. */
    void clearListFileToAdd() { m_sListFileToAdd.clear(); }
    void clearListFileToDel() { m_sListFileToDel.clear(); }

    bool m_bRetry;
    bool m_bRollback;

    /* ---- The journal (JOURNAL setting) and what an update made ---------------------------
       Without the setting the store keeps no journal and none of the calls below writes one;
       what the store knows of its own backups still decides what a commit deletes and what
       a rollback renames back. */
    bool journalOn() const { return !m_sJournalDir.empty(); }
    const std::string& getJournalDir() const { return m_sJournalDir; }

    /* The backups this store's updates made: the replaced file's path to the backup's path
       and identity (empty when no journal asked for it). */
    struct Backup {
        std::string path;
        std::string identity;
    };
    void addBackupMade(const std::string& path, const Backup& backup) { m_mBackups[path] = backup; }
    const Backup* backupMade(const std::string& path) const;
    void forgetBackupMade(const std::string& path) { m_mBackups.erase(path); }

    /* The journals of this store: the updates it began, and the unfinished ones it took back
       when it was created. */
    struct JournalEntry {
        core::Journal* journal;
        bool own;
    };
    const std::vector<JournalEntry>& journals() const { return m_vJournals; }
    /* The journal of an update of the tree whose root this is (installed or staging), in this
       store; null when there is none. */
    JournalEntry* journalOf(const std::string& root);
    void addJournal(std::unique_ptr<core::Journal> journal, bool own) {
        m_vJournals.push_back({journal.release(), own});
    }
    /* Ends the journals that match: deleted, their locks released. */
    void finishJournals(bool applyOnly);
    void finishJournal(core::Journal* journal);
    /* The journal the export in progress writes its intentions to; null when none. */
    void setActiveJournal(core::Journal* journal) {
        m_pActiveJournal = journal;
        m_sAnnounced.clear();
        m_mPlannedStatus.clear();
    }
    core::Journal* activeJournal() const { return m_pActiveJournal; }
    /* Puts one intention in the active journal, on the device before the change it announces
       (invariant 1 of core/Update.h): an intention announced already, with the others of its
       batch, costs nothing more; any other is written and flushed on its own. True when there
       is no journal. */
    bool note(char type, const std::vector<std::string>& fields);
    /* The intentions of a batch of changes, written and flushed at once before the first of
       them is made. */
    bool announce(const std::vector<core::Journal::Record>& records);
    /* What the look-up of an installed entry found when its batch was announced (whether it
       is there, a directory, its identity), for the copy of that entry that follows: one
       look-up an entry, not two. Taken once; false when none was announced. */
    void planStatus(const std::string& path, const core::EntryStatus& status) {
        m_mPlannedStatus[path] = status;
    }
    bool takePlannedStatus(const std::string& path, core::EntryStatus& status);

    /* The files the preparation in progress has moved into its merged tree, for its checks of
       that tree that follow: found there without a look-up. Forgotten when it returns. */
    void noteMovedHere(const std::string& root, const std::string& entry);
    bool movedHere(const std::string& root, const std::string& entry) const;
    void forgetMovedHere();

    /* What a preparation which died part-way had moved: (in the package, in the staging
       tree) for a package file, (in the staging tree, aside) for a staged file it replaced,
       in the order of the moves; undone in the reverse order. */
    typedef std::vector<std::pair<std::string, std::string>> MoveList;
    const MoveList& getPackageMoves() const { return m_vPackageMoves; }
    void clearPackageMoves() { m_vPackageMoves.clear(); }

  private:
    C_CorvaneData();
    void takeBackUnfinished();
    static bool treeStillThere(const core::Journal& journal);
    static StringSet treesOfCommandUpdates(const std::vector<std::string>& paths);
    void takeBackApply(const core::Journal& journal);
    void takeBackPrepare(const core::Journal& journal);
    C_CorvaneData(const C_CorvaneData&) = delete;
    C_CorvaneData& operator=(const C_CorvaneData&) = delete;

    std::string m_sFileRefName;
    std::string m_sBackupExt;
    StringSet m_sListFileRef;
    StringSet m_sListFileSupervision;
    StringSet m_sListDirRef;
    StringSet m_sListDirSupervision;
    StringSet m_sListFileToAdd;
    StringSet m_sListFileToDel;
    StringSet m_sInstalledRoots;
    StringSet m_sPreparedRoots;

    std::string m_sJournalDir;
    std::map<std::string, Backup> m_mBackups;
    std::vector<JournalEntry> m_vJournals;
    core::Journal* m_pActiveJournal;
    /* The lines of the intentions announced and not yet noted. */
    std::set<std::string> m_sAnnounced;
    std::map<std::string, core::EntryStatus> m_mPlannedStatus;
    MoveList m_vPackageMoves;
    std::string m_sMovedRoot;
    StringSet m_sMovedHere;

    static C_CorvaneData* s_pInstance;
};

#endif
