/* The settings store: the four [CONFIG] settings and the six ordered path sets. */
#ifndef CORVANE_C_CORVANEDATA_H
#define CORVANE_C_CORVANEDATA_H

#include <set>
#include <string>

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

  private:
    C_CorvaneData();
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

    static C_CorvaneData* s_pInstance;
};

#endif
