#include "Journal.h"

#include "Identity.h"
#include "Text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace core {

namespace {
const char* const JOURNAL_SUFFIX = ".journal";
const char* const LOCK_SUFFIX = ".lock";
/* The header of a journal lies in its first lines; a look at whose tree it is reads no more. */
const DWORD kHeaderBytes = 16384;

/* Keeps the last error of the caller across the calls that only look. */
class LastErrorKept {
  public:
    LastErrorKept() : m_error(GetLastError()) {}
    ~LastErrorKept() { SetLastError(m_error); }

  private:
    DWORD m_error;
};

std::string escapeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    // The runs between the four bytes that need escaping go as blocks: most fields have none.
    std::string_view::size_type start = 0;
    for (std::string_view::size_type i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '%' && c != '\t' && c != '\n' && c != '\r')
            continue;
        out.append(field.data() + start, i - start);
        out += c == '\t' ? "%09" : c == '\n' ? "%0A" : c == '\r' ? "%0D" : "%25";
        start = i + 1;
    }
    out.append(field.data() + start, field.size() - start);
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

/* False when a "%" is not followed by two hex digits: no writer of this class wrote that. */
bool unescapeField(const std::string& field, std::string& out) {
    out.clear();
    out.reserve(field.size());
    for (std::string::size_type i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size() || hexDigit(field[i + 1]) < 0 || hexDigit(field[i + 2]) < 0)
            return false;
        out += static_cast<char>(hexDigit(field[i + 1]) * 16 + hexDigit(field[i + 2]));
        i += 2;
    }
    return true;
}

/* FNV-1a: a stable name for a root that does not exist yet. */
std::string textHash(const std::string& text) {
    unsigned long long hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016llx", hash);
    return buffer;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutSuffix(const std::string& path, const char* suffix) {
    return path.substr(0, path.size() - std::strlen(suffix));
}

/* The fewest fields each record type carries; a type not listed is no record. */
int minimumFields(char type) {
    switch (type) {
    case 'T':
    case 'V':
    case 'I':
    case 'S':
    case 'F':
    case 'U':
    case 'P':
    case 'K':
    case 'Y':
    case 'G':
        return 1;
    case 'O':
    case 'N':
    case 'M':
    case 'W':
    case 'E':
        return 2;
    case 'R':
    case 'X':
    case 'D':
        return 3;
    default:
        return -1;
    }
}

/* One line into a record; what is wrong with it, or empty. fields is the caller's, kept from
   line to line for its capacity. */
std::string parseLine(const std::string& one, Journal::Record& record,
                      std::vector<std::string>& fields) {
    record = Journal::Record();
    record.type = one[0];
    const int fewest = minimumFields(record.type);
    if (fewest < 0)
        return "an unknown record type";
    if (one.size() > 1 && one[1] != '\t')
        return "no tab after the record type";
    std::size_t count = 0;
    std::string::size_type at = 1;
    while (at < one.size()) {
        const std::string::size_type next = one.find('\t', at + 1);
        const std::string raw =
            one.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (fields.size() <= count)
            fields.emplace_back();
        if (!unescapeField(raw, fields[count]))
            return "a bad escape";
        ++count;
        if (next == std::string::npos)
            break;
        at = next;
    }
    if (static_cast<int>(count) < fewest)
        return "a record without its fields";
    fields.resize(count);
    // Made whole at once: a record's fields never change once made.
    record = Journal::Record(record.type, fields);
    return std::string();
}

/* The words for a journal of another version; a version that is not a number is not shown,
   since the damage goes on a terminal line and into a JSON document. */
std::string versionDamage(const std::string& version) {
    const bool number = !version.empty() && version.size() <= 9 &&
                        version.find_first_not_of("0123456789") == std::string::npos;
    return number ? "a journal of version " + version + ", which this version cannot read"
                  : std::string("a journal of an unknown version, which this version cannot read");
}

/* The records of a journal's text, given in pieces as it is read: whole lines only, so that
   the text of a large journal is never held beside its records. */
class RecordReader {
  public:
    explicit RecordReader(std::vector<Journal::Record>& records) : m_records(records) {}

    /* Takes the next piece; false once a line does not read (the rest is not looked at). */
    bool take(const char* data, std::size_t size) {
        if (m_damage.damaged())
            return false;
        std::size_t start = 0;
        for (;;) {
            const void* found = std::memchr(data + start, '\n', size - start);
            if (found == nullptr)
                break;
            const std::size_t end =
                static_cast<std::size_t>(static_cast<const char*>(found) - data);
            m_partial.append(data + start, end - start);
            start = end + 1;
            if (!line())
                return false;
        }
        // A record cut by the death of its writer, or the start of the next piece's first.
        m_partial.append(data + start, size - start);
        return true;
    }
    const Journal::Damage& damage() const { return m_damage; }

  private:
    bool line() {
        ++m_number;
        const std::string one = std::move(m_partial);
        m_partial.clear();
        if (one.empty())
            return true;
        Journal::Record record;
        std::string what = parseLine(one, record, m_fields);
        if (what.empty() && m_records.empty() && record.type != 'T')
            what = "no header: the first record is not the journal's kind";
        if (what.empty() && record.type == 'V' &&
            fieldOf(record, 0) != std::to_string(Journal::kVersion))
            what = versionDamage(fieldOf(record, 0));
        if (!what.empty()) {
            m_damage.line = m_number;
            m_damage.what = what;
            return false;
        }
        m_records.push_back(std::move(record));
        return true;
    }

    std::vector<Journal::Record>& m_records;
    std::vector<std::string> m_fields;
    std::string m_partial;
    std::size_t m_number = 0;
    Journal::Damage m_damage;
};

/* Reads the file from where it stands, up to limit bytes (0: all of it), into the reader;
   false when a read fails. */
bool readRecords(HANDLE file, DWORD limit, RecordReader& reader) {
    char buffer[65536];
    DWORD total = 0;
    for (;;) {
        DWORD want = sizeof buffer;
        if (limit != 0 && total + want > limit)
            want = limit - total;
        if (want == 0)
            return true;
        DWORD got = 0;
        if (!ReadFile(file, buffer, want, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        total += got;
        if (!reader.take(buffer, got))
            return true; // damaged: the rest is not read
    }
}

Journal::Kind kindOf(const std::vector<Journal::Record>& records) {
    const std::string kind = !records.empty() ? fieldOf(records[0], 0) : std::string();
    if (kind == "prepare")
        return Journal::KIND_PREPARE;
    if (kind == "update")
        return Journal::KIND_UPDATE;
    return Journal::KIND_APPLY;
}

std::string headerOf(const std::vector<Journal::Record>& records, char type, std::size_t field) {
    for (const Journal::Record& record : records)
        if (record.type == type)
            return fieldOf(record, field);
    return std::string();
}

std::string stepOf(const std::vector<Journal::Record>& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->type == 'G')
            return fieldOf(*it, 0);
    return std::string();
}

std::vector<std::string> listWithSuffix(const std::string& directory, const char* suffix) {
    std::vector<std::string> paths;
    WIN32_FIND_DATAW data = {};
    const std::wstring pattern = toWide(directory) + L"\\*";
    const HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return paths;
    do {
        const std::string name = toNarrow(data.cFileName);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && endsWith(name, suffix))
            paths.push_back(directory + "\\" + name);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return paths;
}
} // namespace

/* The fields' bytes follow the block's head; the last record to let go of it frees it. */
struct Journal::Record::Block {
    std::atomic<std::size_t> references;
    std::size_t size;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

std::size_t lengthBytes(std::size_t length) {
    std::size_t bytes = 1;
    for (; length >= 0x80; length >>= 7)
        ++bytes;
    return bytes;
}

} // namespace

/* Each field is its length, seven bits a byte, low bits first (a byte below 128 ends it), then
   its bytes: a field of up to 127 bytes costs one byte more. */
template <typename Fields> void Journal::Record::make(const Fields& fields) {
    if (fields.size() == 0)
        return;
    std::size_t size = 0;
    for (const std::string& field : fields)
        size += lengthBytes(field.size()) + field.size();
    m_block = new (::operator new(sizeof(Block) + size)) Block{{1}, size};
    char* at = m_block->bytes();
    for (const std::string& field : fields) {
        std::size_t length = field.size();
        for (; length >= 0x80; length >>= 7)
            *at++ = static_cast<char>(0x80 | (length & 0x7F));
        *at++ = static_cast<char>(length);
        at = std::copy(field.begin(), field.end(), at);
    }
}

Journal::Record::Record(char recordType, std::initializer_list<std::string> fields)
    : type(recordType) {
    make(fields);
}

Journal::Record::Record(char recordType, const std::vector<std::string>& fields)
    : type(recordType) {
    make(fields);
}

Journal::Record::Record(const Record& other) noexcept : type(other.type), m_block(other.m_block) {
    if (m_block != nullptr)
        m_block->references.fetch_add(1, std::memory_order_relaxed);
}

Journal::Record::Record(Record&& other) noexcept : type(other.type), m_block(other.m_block) {
    other.m_block = nullptr;
}

Journal::Record& Journal::Record::operator=(const Record& other) noexcept {
    Record copy(other);
    return *this = std::move(copy);
}

Journal::Record& Journal::Record::operator=(Record&& other) noexcept {
    std::swap(type, other.type);
    std::swap(m_block, other.m_block);
    return *this;
}

Journal::Record::~Record() {
    if (m_block != nullptr && m_block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        m_block->~Block();
        ::operator delete(m_block);
    }
}

std::string_view Journal::Record::packed() const {
    return m_block != nullptr ? std::string_view(m_block->bytes(), m_block->size)
                              : std::string_view();
}

bool Journal::Record::next(std::size_t& at, std::string_view& field) const {
    const std::string_view bytes = packed();
    if (at >= bytes.size())
        return false;
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const unsigned char byte = static_cast<unsigned char>(bytes[at++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    field = bytes.substr(at, length);
    at += length;
    return true;
}

std::size_t Journal::Record::fieldCount() const {
    std::size_t count = 0;
    std::size_t at = 0;
    std::string_view field;
    while (next(at, field))
        ++count;
    return count;
}

std::string Journal::Record::field(std::size_t index) const {
    std::size_t at = 0;
    std::string_view field;
    for (std::size_t i = 0; next(at, field); ++i)
        if (i == index)
            return std::string(field);
    return std::string();
}

std::vector<std::string> Journal::Record::fields() const {
    std::vector<std::string> all;
    std::size_t at = 0;
    std::string_view field;
    while (next(at, field))
        all.emplace_back(field);
    return all;
}

std::string fieldOf(const Journal::Record& record, std::size_t index) {
    return record.field(index);
}

std::string Journal::Contents::header(char type, std::size_t field) const {
    return headerOf(records, type, field);
}

std::string Journal::Contents::step() const {
    return stepOf(records);
}

const char* Journal::kindName(Kind kind) {
    switch (kind) {
    case KIND_PREPARE:
        return "prepare";
    case KIND_UPDATE:
        return "update";
    default:
        return "apply";
    }
}

std::string Journal::baseName(Kind kind, const std::string& root) {
    const std::string identity = treeIdentity(root);
    return std::string(kindName(kind)) + "-" +
           (identity.empty() ? "t-" + textHash(root) : identity);
}

std::string Journal::lockPath(const std::string& journalPath) {
    return withoutSuffix(journalPath, JOURNAL_SUFFIX) + LOCK_SUFFIX;
}

std::string Journal::line(char type, const std::vector<std::string>& fields) {
    std::string text(1, type);
    for (const std::string& field : fields)
        text += "\t" + escapeField(field);
    text += "\n";
    return text;
}

std::string Journal::line(const Record& record) {
    std::string text(1, record.type);
    std::size_t at = 0;
    std::string_view field;
    while (record.next(at, field)) {
        text += '\t';
        text += escapeField(field);
    }
    text += "\n";
    return text;
}

Journal::Journal(Kind kind, const std::string& path, Lock lock, HANDLE file)
    : m_kind(kind), m_sPath(path), m_lock(std::move(lock)), m_hFile(file) {}

Journal::~Journal() {
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    // The journal stays for another process to take back; its lock is of no use to anyone.
    m_lock.drop();
}

Journal::Opening Journal::begin(const std::string& directory, Kind kind, const std::string& root,
                                const std::vector<Record>& header,
                                std::unique_ptr<Journal>& journal) {
    journal.reset();
    // The directory of journals is made on first use; its parent must exist.
    if (!entryPresent(directory) && !CreateDirectoryW(toWide(directory).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return FAILED;
    const std::string base = directory + "\\" + baseName(kind, root);
    Lock lock;
    switch (lock.take(base + LOCK_SUFFIX)) {
    case Lock::Busy:
        return BUSY;
    case Lock::Failed:
        return FAILED;
    default:
        break;
    }
    const std::string path = base + JOURNAL_SUFFIX;
    const HANDLE file = CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        lock.drop();
        SetLastError(error);
        return error == ERROR_FILE_EXISTS ? UNFINISHED : FAILED;
    }
    std::unique_ptr<Journal> created(new Journal(kind, path, std::move(lock), file));
    std::string text = line('T', {kindName(kind)});
    created->m_vRecords.push_back({'T', {kindName(kind)}});
    for (const Record& record : header) {
        text += line(record);
        created->m_vRecords.push_back(record);
    }
    Record version = {'V', {std::to_string(kVersion)}};
    text += line(version);
    created->m_vRecords.push_back(std::move(version));
    DWORD written = 0;
    // The header reaches the device before the first change it announces.
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        !created->flush()) {
        const DWORD error = GetLastError();
        created->finish();
        SetLastError(error);
        return FAILED;
    }
    journal = std::move(created);
    return OPENED;
}

std::unique_ptr<Journal> Journal::adopt(const std::string& path) {
    if (!endsWith(path, JOURNAL_SUFFIX))
        return nullptr;
    Lock lock;
    if (lock.take(lockPath(path)) != Lock::Taken)
        return nullptr;
    const HANDLE file =
        CreateFileW(toWide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Finished by its owner between the listing and the lock.
        lock.drop();
        return nullptr;
    }
    std::vector<Record> records;
    RecordReader reader(records);
    if (!readRecords(file, 0, reader)) {
        CloseHandle(file);
        return nullptr;
    }
    const Damage damage = reader.damage();
    std::unique_ptr<Journal> journal(new Journal(kindOf(records), path, std::move(lock), file));
    journal->m_vRecords.swap(records);
    journal->m_damage = damage;
    return journal;
}

namespace {

/* A journal read without its lock, up to limit bytes (0: all of it). */
bool readContents(const std::string& path, DWORD limit, Journal::Contents& contents) {
    LastErrorKept kept;
    contents = Journal::Contents();
    contents.path = path;
    const HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    RecordReader reader(contents.records);
    const bool read = readRecords(file, limit, reader);
    CloseHandle(file);
    if (!read)
        return false;
    contents.damage = reader.damage();
    contents.kind = kindOf(contents.records);
    return true;
}

} // namespace

bool Journal::readHeader(const std::string& path, Contents& contents) {
    return readContents(path, kHeaderBytes, contents);
}

bool Journal::read(const std::string& path, Contents& contents) {
    return readContents(path, 0, contents);
}

Journal::Damage Journal::parse(const std::string& text, std::vector<Record>& records) {
    // A record a line: the records' vector is made once, to its size.
    records.reserve(records.size() +
                    static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    RecordReader reader(records);
    reader.take(text.data(), text.size());
    return reader.damage();
}

void Journal::dropStaleLocks(const std::string& directory) {
    for (const std::string& path : listWithSuffix(directory, LOCK_SUFFIX)) {
        Lock lock;
        if (lock.take(path) != Lock::Taken)
            continue;
        if (entryPresent(withoutSuffix(path, LOCK_SUFFIX) + JOURNAL_SUFFIX))
            lock.release();
        else
            lock.drop();
    }
}

void Journal::dropEmpty(const std::string& directory) {
    for (const std::string& path : list(directory)) {
        Contents contents;
        if (!readHeader(path, contents) || !contents.records.empty() || contents.damage.damaged())
            continue;
        Lock lock;
        if (lock.take(lockPath(path)) != Lock::Taken)
            continue;
        // Read again under the lock: its owner may have written the header meanwhile.
        if (readHeader(path, contents) && contents.records.empty())
            DeleteFileW(toWide(path).c_str());
        lock.drop();
    }
}

std::vector<std::string> Journal::list(const std::string& directory) {
    return listWithSuffix(directory, JOURNAL_SUFFIX);
}

Journal::Opening Journal::findOther(const std::string& directory, const std::string& root,
                                    const std::vector<std::string>& skip) {
    LastErrorKept kept;
    const std::string identity = treeIdentity(root);
    Opening found = OPENED;
    for (const std::string& path : list(directory)) {
        bool skipped = false;
        for (const std::string& other : skip)
            skipped = skipped || other == path;
        if (skipped)
            continue;
        // The header is at the start; a journal of many entries need not be read whole.
        Contents contents;
        // The corvane command's journal of a whole update is beside the library's, not one.
        if (!readHeader(path, contents) || contents.kind == KIND_UPDATE)
            continue;
        bool names = false;
        for (const Record& record : contents.records)
            if ((record.type == 'I' || record.type == 'S') &&
                namesTree(fieldOf(record, 0), fieldOf(record, 1), root, identity))
                names = true;
        if (!names)
            continue;
        if (Lock::heldElsewhere(lockPath(path)))
            return BUSY;
        found = UNFINISHED;
    }
    return found;
}

namespace {

/* Whether a writer keeps a record it appended (see records()). */
bool keptByWriter(char type) {
    return std::string("RXNKMYDE").find(type) == std::string::npos;
}

} // namespace

bool Journal::append(char type, const std::vector<std::string>& fields) {
    const std::string text = line(type, fields);
    DWORD written = 0;
    if (!WriteFile(m_hFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return false;
    if (keptByWriter(type))
        m_vRecords.push_back({type, fields});
    return true;
}

bool Journal::appendAll(const std::vector<Record>& records) {
    std::string text;
    for (const Record& record : records)
        text += line(record);
    DWORD written = 0;
    if (!text.empty() &&
        !WriteFile(m_hFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return false;
    for (const Record& record : records)
        if (keptByWriter(record.type))
            m_vRecords.push_back(record);
    return true;
}

bool Journal::flush() {
    return FlushFileBuffers(m_hFile) != 0;
}

bool Journal::finish() {
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    const bool deleted = DeleteFileW(toWide(m_sPath).c_str()) != 0;
    // The lock goes after the journal, so that whoever takes it next finds no journal; its
    // file goes first, so that nobody takes a lock on it that still counts.
    if (deleted)
        m_lock.drop();
    else
        m_lock.release();
    return deleted;
}

std::string Journal::header(char type, std::size_t field) const {
    return headerOf(m_vRecords, type, field);
}

std::string Journal::step() const {
    return stepOf(m_vRecords);
}

} // namespace core
