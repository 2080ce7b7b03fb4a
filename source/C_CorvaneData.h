/* The settings store: the four [CONFIG] settings and the six ordered path sets (the two that
   name every file of an update, the reference file's files and the files an update wrote with
   their backups, in tables that keep each path once in one form, PathTable.h). */
#ifndef CORVANE_C_CORVANEDATA_H
#define CORVANE_C_CORVANEDATA_H

#include "Identity.h"
#include "Journal.h"
#include "PathTable.h"

#include <cstdint>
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

    /* What the store knows of a file an update wrote: whether it is in the supervision list
       (a rollback removes it, a commit keeps it), and the backup the update made of the file
       it replaced, by the identity of that file. 16 bytes. */
    struct FileRecord {
        bool supervised = false;
        bool backup = false;
        bool identityKnown = false; // volume and index hold it
        bool oddBackup = false;     // its name or identity is in m_mOddBackups
        std::uint32_t volume = 0;
        std::uint64_t index = 0;
        /* The same path put again: supervised stays so, a backup recorded later replaces an
           earlier one. */
        void merge(const FileRecord& later);
    };
    typedef PathTable<FileRecord> FileTable;

    /* The files in the supervision list, in order, walked over the table itself: a walk may
       forget the entries it has handled as it goes. */
    class SupervisedFiles {
      public:
        class const_iterator {
          public:
            const_iterator(FileTable::const_iterator at, FileTable::const_iterator end)
                : m_at(at), m_end(end) {
                skip();
            }
            const std::string& operator*() const { return *m_at; }
            const_iterator& operator++() {
                ++m_at;
                skip();
                return *this;
            }
            bool operator!=(const const_iterator& other) const { return m_at != other.m_at; }
            bool operator==(const const_iterator& other) const { return m_at == other.m_at; }

          private:
            void skip() {
                while (m_at != m_end && !m_at.value().supervised)
                    ++m_at;
            }
            FileTable::const_iterator m_at;
            FileTable::const_iterator m_end;
        };
        explicit SupervisedFiles(const FileTable& table) : m_table(table) {}
        const_iterator begin() const { return const_iterator(m_table.begin(), m_table.end()); }
        const_iterator end() const { return const_iterator(m_table.end(), m_table.end()); }

      private:
        const FileTable& m_table;
    };

    /* The reference lists and the queues are only read while they are walked, so they are
       handed out as they stand: a copy of a list of 100,000 entries costs as much memory as
       the list. The files' supervision list is walked where it stands (its walks forget the
       entries they have handled, which a walk allows); the directories' list is a copy. */
    const PathList& getListFileRef() const { return m_sListFileRef; }
    SupervisedFiles getListFileSupervision() const { return SupervisedFiles(m_files); }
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
    void forgetFileSupervision(const std::string& path);
    /* After a walk that forgot what it handled: the room of the files forgotten goes, once
       none is left. */
    void releaseForgottenFiles() {
        if (m_files.empty())
            m_files.clear();
    }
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
    void addBackupMade(const std::string& path, const Backup& backup);
    /* The backup made of the file at path, when there is one. */
    bool backupMade(const std::string& path, Backup& backup) const;
    void forgetBackupMade(const std::string& path);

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
    /* The reference file the preparation in progress has just written from a listing of
       root, and nothing else: its entries were found there by that listing. Forgotten with
       the moves. */
    void noteListedIn(const std::string& fileRef, const std::string& root) {
        m_sListedRef = fileRef;
        m_sListedRoot = root;
    }
    bool listedIn(const std::string& fileRef, const std::string& root) const {
        return !m_sListedRoot.empty() && fileRef == m_sListedRef && root == m_sListedRoot;
    }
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
    PathList m_sListFileRef;
    FileTable m_files;
    /* Backups whose name is not the file's with the extension, or whose identity is not of
       the usual form: rare (taken back from a journal written with another extension). */
    std::map<std::string, Backup> m_mOddBackups;
    StringSet m_sListDirRef;
    StringSet m_sListDirSupervision;
    StringSet m_sListFileToAdd;
    StringSet m_sListFileToDel;
    StringSet m_sInstalledRoots;
    StringSet m_sPreparedRoots;

    std::string m_sJournalDir;
    std::vector<JournalEntry> m_vJournals;
    core::Journal* m_pActiveJournal;
    /* The lines of the intentions announced and not yet noted. */
    std::set<std::string> m_sAnnounced;
    std::map<std::string, core::EntryStatus> m_mPlannedStatus;
    MoveList m_vPackageMoves;
    std::string m_sMovedRoot;
    PathList m_sMovedHere;
    std::string m_sListedRef;
    std::string m_sListedRoot;

    static C_CorvaneData* s_pInstance;
};

#endif
