/* The journal of an update: what a process that dies part-way leaves for the next one to
   finish or undo it. One class writes and reads it; nothing else parses its lines.

   Files, in the JOURNAL directory, one per tree and kind, and a lock file beside each that
   the owner holds for as long as the update is its own (see Lock.h):
     "prepare-<tree>.journal"  the library's, for the length of one preparation (the staging
                               tree's identity)
     "apply-<tree>.journal"    the library's, from the first copy into the installed tree to
                               the commit or the rollback that ends it
     "update-<tree>.journal"   the corvane command's, for a whole update of the installed
                               tree: its packages and its steps
   <tree> is the identity of the tree's root (Identity.h: "<volume>-<index>-<birth>"), or
   "t-<hash of the root's text>" while the root does not exist.

   Format, version 2: one record a line, a type letter and its fields, each field after a tab;
   a tab, a line feed, a CR and "%" in a field are written %09, %0A, %0D and %25.
     header, written and flushed in one piece before the first change:
       T <kind>                       "prepare", "apply" or "update"; the first line
       I <root> <identity>            the installed tree
       S <root> <identity>            the staging tree
       F <file>  U <file>             the reference file, the merged reference file
       P <package>                    a package (the update journal: one each, in order)
       O <rollback 0|1> <extension>   the copy's ROLLBACK setting and backup extension
       V <version>                    "2"; a journal without it is of version 1, which had the
                                      same records
     changes, each appended before the change it announces:
       R <identity> <path> <source>   a file about to be backed up: the identity of the file
       X <identity> <path> <source>   a file about to be deleted (ROLLBACK off) and replaced
       N <path> <source>              a file about to be created
       K <directory>                  a directory about to be created
       M <from> <to>                  a package file about to be moved into the staging tree
       W <staged> <aside>             a staged file about to be set aside for the package file
                                      that replaces it
       Y <path>                       a reference file's temporary copy about to be made (in
                                      the update journal: one the command makes for a package
                                      with a removal list, or the check's outcome file)
       D <identity> <path> <backup>   the update journal: an installed file (or link) that a
                                      removal list names, about to be moved to its backup, or
                                      deleted when the backup is empty (ROLLBACK off)
       E <identity> <directory>       the update journal: an installed directory that a removal
                                      list names, to be removed at the commit once it is empty
     steps (Update.h names them):
       G <step> [<count>]
   A last line without its line feed is a write the process did not finish, and is ignored;
   any other line that does not read as a record makes the journal damaged: it is reported
   with its line and nothing is done from it. */
#ifndef CORVANE_CORE_JOURNAL_H
#define CORVANE_CORE_JOURNAL_H

#include "Lock.h"
#include "Platform.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Journal {
  public:
    enum Kind { KIND_PREPARE, KIND_APPLY, KIND_UPDATE };
    enum Opening { OPENED, BUSY, UNFINISHED, FAILED };
    static const int kVersion = 2;

    /* One record: its type and its fields. The fields are kept in one block, each after its
       length, so that a record of two paths is one allocation; the fields never change once
       made, and a copy of a record shares its block: a journal of a whole update holds a
       record or two for each of its files, and a copy of its records costs no copy of their
       paths. A field may hold any byte. */
    class Record {
      public:
        Record() = default;
        Record(char recordType, std::initializer_list<std::string> fields);
        Record(char recordType, const std::vector<std::string>& fields);
        Record(const Record& other) noexcept;
        Record(Record&& other) noexcept;
        Record& operator=(const Record& other) noexcept;
        Record& operator=(Record&& other) noexcept;
        ~Record();

        char type = 0;

        std::size_t fieldCount() const;
        /* The field at index, or empty. */
        std::string field(std::size_t index) const;
        std::vector<std::string> fields() const;

      private:
        friend class Journal;
        struct Block;
        template <typename Fields> void make(const Fields& fields);
        /* The field that begins at at, which moves past it; false after the last one. */
        bool next(std::size_t& at, std::string_view& field) const;
        std::string_view packed() const;

        Block* m_block = nullptr; // null: no field
    };
    /* Why a journal does not read: the line (from 1) and what is wrong with it. */
    struct Damage {
        std::size_t line = 0;
        std::string what;
        bool damaged() const { return !what.empty(); }
    };
    /* A journal read without its lock, for a look at it. */
    struct Contents {
        std::string path;
        Kind kind = KIND_APPLY;
        std::vector<Record> records;
        Damage damage;
        std::string header(char type, std::size_t field = 0) const;
        std::string step() const;
    };

    /* "prepare-", "apply-" or "update-" and the tree's name (see above); no directory. */
    static std::string baseName(Kind kind, const std::string& root);
    static const char* kindName(Kind kind);

    /* Takes the tree's lock and creates its journal with the header records, flushed. BUSY:
       another handle holds the lock; UNFINISHED: the lock was free but a journal exists. */
    static Opening begin(const std::string& directory, Kind kind, const std::string& root,
                         const std::vector<Record>& header, std::unique_ptr<Journal>& journal);
    /* Takes the lock of the journal at path and reads it; null when the lock is held by
       another handle or the file does not open. A damaged journal is adopted with its damage
       set: its owner decides what to do. */
    static std::unique_ptr<Journal> adopt(const std::string& path);
    /* Reads a journal without its lock; false when the file does not open. */
    static bool read(const std::string& path, Contents& contents);
    /* Its first lines only, where the header lies: enough to tell whose journal it is. */
    static bool readHeader(const std::string& path, Contents& contents);
    /* The journal's records from its text: the damage, if any. */
    static Damage parse(const std::string& text, std::vector<Record>& records);
    /* Deletes the lock files that no journal goes with and no handle holds: what a process
       left that died between taking its lock and making its journal, or ending both. */
    static void dropStaleLocks(const std::string& directory);
    /* Deletes the journals whose header never reached the disk (empty) and whose lock no
       handle holds: nothing was changed after them. */
    static void dropEmpty(const std::string& directory);
    /* The journals in the directory (paths, "directory\name"), in name order. */
    static std::vector<std::string> list(const std::string& directory);
    /* The lock file of the journal at path. */
    static std::string lockPath(const std::string& journalPath);
    /* The journals in the directory that name root (by its text or its identity) as their
       installed or staging tree, but for those in skip: OPENED when there is none, BUSY when
       one is locked by another handle, UNFINISHED when one is not locked. */
    static Opening findOther(const std::string& directory, const std::string& root,
                             const std::vector<std::string>& skip);
    /* The text of one record, with its line feed. */
    static std::string line(char type, const std::vector<std::string>& fields);
    static std::string line(const Record& record);

    ~Journal();

    /* One write; false (with the last error) when it did not complete. */
    bool append(char type, const std::vector<std::string>& fields);
    /* The records in one write. */
    bool appendAll(const std::vector<Record>& records);
    bool flush();
    /* The update is over: the journal is deleted, then the lock released. */
    bool finish();

    Kind kind() const { return m_kind; }
    const std::string& path() const { return m_sPath; }
    /* The records: all of them for a journal read from its file (adopt); for one this process
       writes, its header, its steps and its set-asides (W), which is what a writer reads back:
       the changes it announces are on the disk, one record each, and only a reader of the file
       needs them (their memory would grow with the update). */
    const std::vector<Record>& records() const { return m_vRecords; }
    const Damage& damage() const { return m_damage; }
    /* The field of the first record of that type, or empty. */
    std::string header(char type, std::size_t field = 0) const;
    /* The last step record's step, or empty. */
    std::string step() const;

  private:
    Journal(Kind kind, const std::string& path, Lock lock, HANDLE file);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    Kind m_kind;
    std::string m_sPath;
    Lock m_lock;
    HANDLE m_hFile;
    std::vector<Record> m_vRecords;
    Damage m_damage;
};

/* The field at index of a record, or empty. */
std::string fieldOf(const Journal::Record& record, std::size_t index);

} // namespace core

#endif
