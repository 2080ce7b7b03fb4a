/* The journal of an update: what a process that dies part-way leaves for the next one to
   finish or undo it. One file per tree in the JOURNAL directory, written before each change
   it describes, and a lock file beside it that the owner holds for as long as the update is
   its own: the lock dies with the process, so an update whose lock is free is unfinished.

   File "<kind>-<volume>-<index>.journal" (the volume and index of the tree's root directory,
   or "t-<hash of the root's text>" while the root does not exist), one record a line,
   fields separated by a tab; a tab, a line feed, a CR and "%" in a field are written %09,
   %0A, %0D and %25:
     T <kind>                     "apply" or "prepare", first line
     I <root>  S <staging>  F <reference file>  P <package>  U <merged reference file>
     O <rollback 0|1> <backup extension>
     R <identity> <path> <source>  a file about to be backed up; identity of the file
     X <identity> <path> <source>  a file about to be deleted (ROLLBACK off) and replaced
     N <path> <source>             a file about to be created
     K <directory>                 a directory about to be created
     M <from> <to>                 a package file about to be moved into the staging tree
     W <staged> <aside>            a staged file about to be set aside for the package file
                                   that replaces it
     Y <path>                      a reference file's temporary copy about to be made
     G <step>                      "commit" (flushed before the first backup goes),
                                   "rollback", or "done" (a preparation that returned)
   A last line without its line feed is a write the process did not finish, and is ignored. */
#ifndef CORVANE_C_JOURNAL_H
#define CORVANE_C_JOURNAL_H

#include "Platform.h"

#include <string>
#include <vector>

/* "<volume>-<index>" of the entry itself (a link is not followed), empty when it cannot be
   opened. The last error is kept as it was. */
std::string entryIdentity(const std::string& path);

/* Whether an entry of that exact name exists (a directory or a link counts), without a record. */
bool entryPresent(const std::string& path);

class C_Journal {
  public:
    enum Kind { KIND_PREPARE, KIND_APPLY };
    enum Opening { OPENED, BUSY, UNFINISHED, FAILED };

    struct Record {
        char type;
        std::vector<std::string> fields;
    };

    /* The file names of a tree's journal: directory + "\" + base + ".journal" / ".lock". */
    static std::string baseName(Kind kind, const std::string& root);

    /* Takes the tree's lock and creates its journal with the header records, flushed. BUSY:
       another handle holds the lock; UNFINISHED: the lock was free but a journal exists. */
    static Opening begin(const std::string& directory, Kind kind, const std::string& root,
                         const std::vector<Record>& header, C_Journal*& journal);
    /* Takes the lock of the journal at path and reads it; null when the lock is held by
       another handle or the file does not read. */
    static C_Journal* adopt(const std::string& path);
    /* Deletes the lock files that no journal goes with and no handle holds: what a process
       left that died between taking its lock and making its journal, or ending both. */
    static void dropStaleLocks(const std::string& directory);
    /* The journals in the directory (paths), in name order. */
    static std::vector<std::string> list(const std::string& directory);
    /* The journals in the directory that name root (by its text or its identity) as their
       installed or staging tree, but for those in skip: OPENED when there is none, BUSY when
       one is locked by another handle, UNFINISHED when one is not locked. */
    static Opening findOther(const std::string& directory, const std::string& root,
                             const std::vector<std::string>& skip);

    ~C_Journal();

    /* One write; false (with the last error) when it did not complete. */
    bool append(char type, const std::vector<std::string>& fields);
    bool flush();
    /* The update is over: the journal is deleted, then the lock released. */
    bool finish();

    Kind kind() const { return m_kind; }
    const std::string& path() const { return m_sPath; }
    const std::vector<Record>& records() const { return m_vRecords; }
    /* The first field of the first record of that type, or empty. */
    std::string header(char type) const;
    /* The last step record, or empty. */
    std::string step() const;

  private:
    C_Journal(Kind kind, const std::string& path, HANDLE lock, HANDLE file);
    C_Journal(const C_Journal&) = delete;
    C_Journal& operator=(const C_Journal&) = delete;

    static bool parse(const std::string& text, std::vector<Record>& records);

    Kind m_kind;
    std::string m_sPath;
    HANDLE m_hLock;
    HANDLE m_hFile;
    std::vector<Record> m_vRecords;
};

#endif
