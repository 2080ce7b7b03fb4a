/*
 * Keeps an append-only text journal for an update of a directory tree, so that an interrupted
 * update can be recognised and taken back later. Journal and lock file share a base name derived
 * from the tree's root, and whoever works with the journal holds the lock. begin takes the lock,
 * creates the journal and flushes its header; append and flush add records, and finish deletes
 * journal and lock. A journal left behind is found by list and reopened by adopt, which reads its
 * records back into memory.
 */
#include "C_Journal.h"

#include "Conversions.h"

#include <cstdio>

namespace {
const char* const JOURNAL_SUFFIX = ".journal";
const char* const LOCK_SUFFIX = ".lock";

/* Keeps the last error of the caller across the calls that only look. */
class LastErrorKept {
  public:
    // The error is restored by the destructor, so an instance has to be declared before the calls
    // whose errors it should hide.
    LastErrorKept() : m_error(GetLastError()) {}
    ~LastErrorKept() { SetLastError(m_error); }

  private:
    DWORD m_error;
};

// Tabs separate fields and line feeds end records, so neither may appear raw in a field. The
// percent sign is escaped as well, which makes unescapeField an exact inverse: a%09 typed
// literally is written as a%2509 and comes back as a%09.
std::string escapeField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
        case '\t':
            out += "%09";
            break;
        case '\n':
            out += "%0A";
            break;
        case '\r':
            out += "%0D";
            break;
        case '%':
            out += "%25";
            break;
        default:
            out += c;
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string unescapeField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (std::string::size_type i = 0; i < field.size(); ++i) {
        // Only a percent sign followed by two hex digits is decoded: %25 gives 2 * 16 + 5 = 37,
        // the percent sign itself. Anything else, such as a sign at the end of the field, is
        // copied as it stands.
        if (field[i] == '%' && i + 2 < field.size() && hexDigit(field[i + 1]) >= 0 &&
            hexDigit(field[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(field[i + 1]) * 16 + hexDigit(field[i + 2]));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

/* FNV-1a: a stable name for a root that does not exist yet. */
std::string textHash(const std::string& text) {
    unsigned long long hash = 14695981039346656037ULL;
    // Taking the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
    // hash. The product wraps modulo 2 to the power 64, and the result prints as 16 hex digits.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016llx", hash);
    return buffer;
}

// Creates the lock file when it is absent. Sharing is complete, so that others can open the file
// while it is locked and the owner can delete it while handles are open; exclusion comes from
// LockFileEx alone.
HANDLE openLock(const std::string& path) {
    return CreateFileW(toWide(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The volume serial number and the file index together tell whether two handles or names mean the
// same file: serial 0x1A2B and index 0x2F give 00001a2b-000000000000002f. An empty result means
// the identity could not be read.
std::string handleIdentity(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return std::string();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    return buffer;
}

/* The lock of a tree, taken without waiting: BUSY when another handle holds it. The owner
   deletes the lock file when the update ends; a lock taken on a file that was deleted in the
   meantime locks nothing, so the lock counts only while its file is still the one of that
   name. */
C_Journal::Opening takeLock(const std::string& path, HANDLE& lock) {
    // Another round is needed only when the locked file turns out to be no longer the one under
    // that name. After eight such rounds the tree is reported as busy.
    for (int attempt = 0; attempt < 8; ++attempt) {
        lock = openLock(path);
        if (lock == INVALID_HANDLE_VALUE)
            return C_Journal::FAILED;
        OVERLAPPED whole = {};
        // One byte at offset 0 stands for the whole lock; Windows allows locking a range beyond
        // the end of an empty file.
        if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &whole)) {
            // The error is saved first, because CloseHandle may change it and both the result and
            // the caller depend on it.
            const DWORD error = GetLastError();
            CloseHandle(lock);
            lock = INVALID_HANDLE_VALUE;
            SetLastError(error);
            return error == ERROR_LOCK_VIOLATION ? C_Journal::BUSY : C_Journal::FAILED;
        }
        const std::string locked = handleIdentity(lock);
        if (!locked.empty() && locked == entryIdentity(path))
            return C_Journal::OPENED;
        CloseHandle(lock);
        lock = INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_LOCK_VIOLATION);
    return C_Journal::BUSY;
}

void releaseLock(HANDLE lock) {
    if (lock == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED whole = {};
    UnlockFileEx(lock, 0, 1, 0, &whole);
    CloseHandle(lock);
}

/* A lock taken only to look: its file goes before it is released, as at the end of an
   update, so that no lock file outlives the update it belonged to. */
void dropProbeLock(const std::string& path, HANDLE lock) {
    // An invalid handle means the lock was not obtained, so the file may belong to another holder
    // and must not be deleted.
    if (lock == INVALID_HANDLE_VALUE)
        return;
    DeleteFileW(toWide(path).c_str());
    releaseLock(lock);
}

// Builds one record: the type letter, a tab before each escaped field, and a line feed. Type X
// with the fields a and b becomes X, tab, a, tab, b, line feed.
std::string line(char type, const std::vector<std::string>& fields) {
    std::string text(1, type);
    for (const std::string& field : fields)
        text += "\t" + escapeField(field);
    text += "\n";
    return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

bool entryPresent(const std::string& path) {
    WIN32_FIND_DATAW data = {};
    const HANDLE search = FindFirstFileW(toWide(path).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

std::string entryIdentity(const std::string& path) {
    LastErrorKept kept;
    // No access rights are requested, which is enough to query the identity. Backup semantics are
    // required to open a directory, and the reparse flag opens a link itself instead of its
    // target.
    const HANDLE entry = CreateFileW(
        toWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE)
        return std::string();
    const std::string identity = handleIdentity(entry);
    CloseHandle(entry);
    return identity;
}

// An existing root is named by its identity, so different spellings of its path lead to the same
// lock and journal. A root that does not exist is named by a hash of its text, marked with t-, and
// there the spelling matters.
std::string C_Journal::baseName(Kind kind, const std::string& root) {
    const std::string prefix = kind == KIND_APPLY ? "apply-" : "prepare-";
    const std::string identity = entryIdentity(root);
    return prefix + (identity.empty() ? "t-" + textHash(root) : identity);
}

C_Journal::C_Journal(Kind kind, const std::string& path, HANDLE lock, HANDLE file)
    : m_kind(kind), m_sPath(path), m_hLock(lock), m_hFile(file) {}

// After finish both handles are invalid and nothing happens here. Otherwise the journal handle is
// closed before the lock goes, because its sharing mode would keep the next lock holder from
// opening the journal for appending.
C_Journal::~C_Journal() {
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    // The journal stays for another store to take back; the lock is of no use to anyone.
    if (m_hLock != INVALID_HANDLE_VALUE)
        dropProbeLock(m_sPath.substr(0, m_sPath.size() - std::string(JOURNAL_SUFFIX).size()) +
                          LOCK_SUFFIX,
                      m_hLock);
}

// The journal pointer is set only when the result is OPENED, and the caller then owns the object.
// BUSY means that another handle holds the lock, UNFINISHED that a journal of an earlier update is
// still there.
C_Journal::Opening C_Journal::begin(const std::string& directory, Kind kind,
                                    const std::string& root, const std::vector<Record>& header,
                                    C_Journal*& journal) {
    journal = nullptr;
    // The directory of journals is made on first use; its parent must exist.
    if (!entryPresent(directory) && !CreateDirectoryW(toWide(directory).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return FAILED;
    const std::string base = directory + "\\" + baseName(kind, root);
    HANDLE lock = INVALID_HANDLE_VALUE;
    const Opening locked = takeLock(base + LOCK_SUFFIX, lock);
    if (locked != OPENED)
        return locked;
    const std::string path = base + JOURNAL_SUFFIX;
    // CREATE_NEW makes the check for an old journal and the creation a single step, and an old
    // journal is never overwritten.
    const HANDLE file = CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        dropProbeLock(base + LOCK_SUFFIX, lock);
        SetLastError(error);
        return error == ERROR_FILE_EXISTS ? UNFINISHED : FAILED;
    }
    C_Journal* created = new C_Journal(kind, path, lock, file);
    // The T record has to come first: parse checks for it and adopt reads the kind from its field.
    std::string text = line('T', {kind == KIND_APPLY ? "apply" : "prepare"});
    created->m_vRecords.push_back({'T', {kind == KIND_APPLY ? "apply" : "prepare"}});
    for (const Record& record : header) {
        text += line(record.type, record.fields);
        created->m_vRecords.push_back(record);
    }
    DWORD written = 0;
    // The header reaches the device before the first change it announces.
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        !created->flush()) {
        // finish removes the incomplete journal so that it is not mistaken for an unfinished
        // update. The error is saved before it, since the clean-up calls may replace it.
        const DWORD error = GetLastError();
        created->finish();
        delete created;
        SetLastError(error);
        return FAILED;
    }
    journal = created;
    return OPENED;
}

// Returns a journal that holds the lock and can be appended to, owned by the caller. The result is
// null when the name has another suffix, the lock cannot be taken, or the file cannot be opened or
// read.
C_Journal* C_Journal::adopt(const std::string& path) {
    if (!endsWith(path, JOURNAL_SUFFIX))
        return nullptr;
    const std::string base = path.substr(0, path.size() - std::string(JOURNAL_SUFFIX).size());
    HANDLE lock = INVALID_HANDLE_VALUE;
    if (takeLock(base + LOCK_SUFFIX, lock) != OPENED)
        return nullptr;
    const HANDLE file =
        CreateFileW(toWide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Finished by its owner between the listing and the lock.
        dropProbeLock(base + LOCK_SUFFIX, lock);
        return nullptr;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            // The journal still exists, so its lock is released but the lock file is not deleted.
            CloseHandle(file);
            releaseLock(lock);
            return nullptr;
        }
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    std::vector<Record> records;
    parse(text, records);
    // Only the field "prepare" in the first record selects that kind; anything else, an empty
    // journal included, counts as an apply.
    const Kind kind =
        !records.empty() && !records[0].fields.empty() && records[0].fields[0] == "prepare"
            ? KIND_PREPARE
            : KIND_APPLY;
    C_Journal* journal = new C_Journal(kind, path, lock, file);
    journal->m_vRecords.swap(records);
    return journal;
}

void C_Journal::dropStaleLocks(const std::string& directory) {
    WIN32_FIND_DATAW data = {};
    const std::wstring pattern = toWide(directory) + L"\\*";
    const HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return;
    // The names are collected and the search closed before any file is deleted, so the deletions
    // cannot disturb the listing.
    std::vector<std::string> locks;
    do {
        const std::string name = toNarrow(data.cFileName);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && endsWith(name, LOCK_SUFFIX))
            locks.push_back(directory + "\\" + name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    for (const std::string& path : locks) {
        const std::string base = path.substr(0, path.size() - std::string(LOCK_SUFFIX).size());
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (takeLock(path, lock) != OPENED)
            continue;
        // A lock file whose journal is still there is kept and only released. Locks held elsewhere
        // were already passed over, because takeLock does not wait.
        if (entryPresent(base + JOURNAL_SUFFIX))
            releaseLock(lock);
        else
            dropProbeLock(path, lock);
    }
}

// Fills records in file order, and the result tells whether the first one is of type T. The
// records are filled in either way. A last line without its line feed is dropped: "T, tab, apply,
// line feed, X, tab, a" gives one record.
bool C_Journal::parse(const std::string& text, std::vector<Record>& records) {
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            break; // a record cut by the death of its writer
        const std::string one = text.substr(start, end - start);
        start = end + 1;
        if (one.empty())
            continue;
        Record record;
        record.type = one[0];
        std::string::size_type at = 1;
        // Each pass starts on the tab before a field. Two tabs in a row give an empty field, so
        // the positions of the later fields are preserved.
        while (at < one.size() && one[at] == '\t') {
            const std::string::size_type next = one.find('\t', at + 1);
            const std::string field =
                one.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            record.fields.push_back(unescapeField(field));
            if (next == std::string::npos)
                break;
            at = next;
        }
        records.push_back(record);
    }
    return !records.empty() && records[0].type == 'T';
}

// Returns full paths in whatever order the file system lists them, and an empty vector when the
// directory cannot be searched.
std::vector<std::string> C_Journal::list(const std::string& directory) {
    std::vector<std::string> paths;
    WIN32_FIND_DATAW data = {};
    const std::wstring pattern = toWide(directory) + L"\\*";
    const HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return paths;
    do {
        const std::string name = toNarrow(data.cFileName);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            endsWith(name, JOURNAL_SUFFIX))
            paths.push_back(directory + "\\" + name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return paths;
}

// Looks for a journal outside skip that names this root. OPENED means that none was found. A busy
// one ends the search at once, while an unfinished one is only remembered, since a later journal
// may still be busy.
C_Journal::Opening C_Journal::findOther(const std::string& directory, const std::string& root,
                                        const std::vector<std::string>& skip) {
    LastErrorKept kept;
    const std::string identity = entryIdentity(root);
    Opening found = OPENED;
    for (const std::string& path : list(directory)) {
        bool skipped = false;
        for (const std::string& other : skip)
            skipped = skipped || other == path;
        if (skipped)
            continue;
        // The header is at the start; a journal of many entries need not be read whole.
        const HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        char buffer[16384];
        DWORD got = 0;
        const bool read = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0;
        CloseHandle(file);
        if (!read)
            continue;
        std::vector<Record> records;
        // A record cut at the end of the buffer has no line feed, and parse drops it; only records
        // complete within the first 16384 bytes are compared.
        parse(std::string(buffer, got), records);
        bool names = false;
        for (const Record& record : records) {
            // A match on the path text is enough; the identity also catches the same directory
            // under another spelling. An empty identity is not compared, as it would match any
            // record whose identity is empty too.
            if ((record.type == 'I' || record.type == 'S') && !record.fields.empty() &&
                (record.fields[0] == root ||
                 (!identity.empty() && record.fields.size() > 1 && record.fields[1] == identity)))
                names = true;
        }
        if (!names)
            continue;
        const std::string base = path.substr(0, path.size() - std::string(JOURNAL_SUFFIX).size());
        HANDLE lock = INVALID_HANDLE_VALUE;
        const bool busy = takeLock(base + LOCK_SUFFIX, lock) == BUSY;
        dropProbeLock(base + LOCK_SUFFIX, lock);
        if (busy)
            return BUSY;
        found = UNFINISHED;
    }
    return found;
}

// The record joins the list in memory only after the write succeeded, so the list does not run
// ahead of the file. The data may still be in the system's cache until flush is called.
bool C_Journal::append(char type, const std::vector<std::string>& fields) {
    const std::string text = line(type, fields);
    DWORD written = 0;
    if (!WriteFile(m_hFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return false;
    m_vRecords.push_back({type, fields});
    return true;
}

bool C_Journal::flush() {
    return FlushFileBuffers(m_hFile) != 0;
}

bool C_Journal::finish() {
    // The handle was opened without delete sharing, so the file cannot be deleted until it is
    // closed.
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    const bool deleted = DeleteFileW(toWide(m_sPath).c_str()) != 0;
    // The lock goes after the journal, so that whoever takes it next finds no journal; its
    // file goes first, so that nobody takes a lock on it that still counts.
    if (deleted && m_hLock != INVALID_HANDLE_VALUE) {
        const std::string base =
            m_sPath.substr(0, m_sPath.size() - std::string(JOURNAL_SUFFIX).size());
        DeleteFileW(toWide(base + LOCK_SUFFIX).c_str());
    }
    // The lock is released even if the journal could not be deleted. Its file then stays beside
    // the journal, and the result is false.
    releaseLock(m_hLock);
    m_hLock = INVALID_HANDLE_VALUE;
    return deleted;
}

// The first record of the type that has a field wins; header('T') gives "apply" or "prepare". An
// empty result can also mean an empty field.
std::string C_Journal::header(char type) const {
    for (const Record& record : m_vRecords)
        if (record.type == type && !record.fields.empty())
            return record.fields[0];
    return std::string();
}

// Searches from the end, so the latest G record decides: after G with a and then G with b the
// result is b.
std::string C_Journal::step() const {
    for (auto it = m_vRecords.rbegin(); it != m_vRecords.rend(); ++it)
        if (it->type == 'G' && !it->fields.empty())
            return it->fields[0];
    return std::string();
}
