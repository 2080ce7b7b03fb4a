/* The host's appender on the logger "Corvane", and the reason of a failure in words. */
#include "RunRecords.h"

#include "posix_win32.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <cerrno>
#include <cstring>

namespace corvane_host {

namespace {

/* The library hands log4cxx each byte as the code point of the same value (UTF-8 here):
   back to the bytes. */
std::string recordBytes(const log4cxx::LogString& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte above 7F arrives as a two-byte sequence and is folded into one: C3 A9 gives (3 <<
        // 6) | 29, which is E9. A lead byte that ends the text has no partner to read, so it is
        // copied as it stands.
        if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            bytes.push_back(static_cast<char>(((c & 0x1F) << 6) |
                                              (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            bytes.push_back(static_cast<char>(c));
        }
    }
    return bytes;
}

// A text shorter than the prefix compares unequal, and position 0 is valid even in an empty text,
// so no length check is needed before the call.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

/* The Info records that end one entry of a step. The markers are ASCII, the same in the
   record's bytes and in log4cxx's UTF-8: compared in place, without a copy of the record. */
bool endsAnEntry(const log4cxx::LogString& text) {
    // Each marker is matched from the first character, tab and spacing included. If the library's
    // wording changes, the count stops moving without any error, so the two must be changed
    // together.
    static const char* const markers[] = {
        "\tprepareMaj : move file done from ",
        "\tapplyCopyMaj : copy new file done from ",
        "\tapplyCopyMaj : copy file done from",
        "\trollBackCopyMaj : delete new file done ",
        "\trollBackCopyMaj : delete of new file impossible because file not exist ",
        "\tmajApplied : delete backup file done ",
        "\tmajApplied : delete not done because backup file not present ",
    };
    for (const char* marker : markers)
        if (startsWith(text, marker))
            return true;
    return false;
}

/* The Warn records of the existence probes: no problem, never a reason. */
bool isProbe(const std::string& text) {
    // Such a line contains " : ", so if it were stored, reasonFromRecords could take it as the
    // reason of a step that left no Error record.
    return startsWith(text, "\t\tfile not exist : ") ||
           startsWith(text, "\t\tDirectory not present : ");
}

// log4cxx's object macros name its namespaces unqualified.
using namespace log4cxx;

// Sorts events by level: Info can only move the counter, Warn and Error are stored as text, other
// levels are dropped. It keeps no state of its own; what it learns goes to the RunRecords
// instance.
class RecordWatch : public log4cxx::AppenderSkeleton {
  public:
    DECLARE_LOG4CXX_OBJECT(RecordWatch)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(RecordWatch)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void close() override {}
    // append reads the message straight from the event, so no layout has to be set on this
    // appender.
    bool requiresLayout() const override { return false; }

  protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        // The layer leaves the failing call's errno in place when it sets the last error, and
        // the record that carries the code follows that call at once.
        const int sysErrno = errno;
        const int level = event->getLevel()->toInt();
        // Info is settled here, before the message is converted, so counting an entry makes no
        // copy of its text.
        if (level == log4cxx::Level::INFO_INT) {
            if (endsAnEntry(event->getMessage()))
                RunRecords::instance().countEntry();
            return;
        }
        if (level != log4cxx::Level::WARN_INT && level != log4cxx::Level::ERROR_INT)
            return;
        std::string text = recordBytes(event->getMessage());
        if (level == log4cxx::Level::WARN_INT && isProbe(text))
            return;
        RunRecords::instance().add(level == log4cxx::Level::ERROR_INT, std::move(text), sysErrno);
        // Converting and storing the text allocates memory and calls other functions, which may
        // change errno. It is put back so that the code that logged the record still finds the
        // value it had.
        errno = sysErrno;
    }
};

IMPLEMENT_LOG4CXX_OBJECT(RecordWatch)

/* A record's text without its step's indentation and its trailing separator: "\tx : " is
   "x". */
std::string trimmed(std::string text) {
    // Both ends are cut character by character, so a colon that closes the text itself goes too:
    // "\tcopy failed : " becomes "copy failed", and a text of nothing but separators becomes
    // empty.
    while (!text.empty() && (text.front() == '\t' || text.front() == ' '))
        text.erase(0, 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == ':'))
        text.pop_back();
    return text;
}

/* What a failed step's Error record means, by the text the library writes before " : ". */
struct Meaning {
    // Matched as a prefix of the stored text, with its leading tab and closing space. What follows
    // it in the record is taken as the value, usually a path.
    const char* record;
    const char* words;
};
// The search stops at the first match. No entry here is the start of another; one that is would
// have to stand after the longer one, or the longer one would never be reached.
const Meaning meanings[] = {
    {"\tcheckDataMaj : file not present ", "a file listed in the reference file is missing"},
    {"\tcheckDataMaj : directory not present ",
     "a directory listed in the reference file is missing"},
    {"\tcheckDataMaj : error open reference file ", "the reference file cannot be read"},
    {"\tcheckDataMaj : entry outside the directory ",
     "an entry leaves its tree or passes through a link"},
    {"\tprepareMaj : entry outside the directory ",
     "an entry leaves its tree or passes through a link"},
    {"\tprepareMaj : error check or directory creation ",
     "the directory cannot be made in the staging tree"},
    {"\tprepareMaj : error move file from ", "the file cannot be moved into the staging tree"},
    {"\tprepareMaj : error check origin directory TMAJ ",
     "the package does not match its reference file"},
    {"\tprepareMaj : error move directory merged TMAJ ",
     "the package cannot be moved into the staging tree"},
    {"\tprepareMaj : error check merged TMAJ directory ",
     "the staging tree does not match its reference file"},
    {"\tapplyCopyMaj : entry outside the directory ",
     "an entry leaves its tree or passes through a link"},
    {"\tapplyCopyMaj : error delete backup file done ", "an older backup cannot be deleted"},
    {"\tapplyCopyMaj : error creation old bakcup file, or old file rename error ",
     "the installed file cannot be moved aside to this backup"},
    {"\tapplyCopyMaj : error check new created backup file ", "the backup is not there"},
    {"\tapplyCopyMaj : error delete old file ", "the replaced file cannot be deleted"},
    {"\tapplyCopyMaj : error copy new file from ", "the new file cannot be copied"},
    {"\tapplyCopyMaj : error copy file from ", "the new file cannot be copied"},
    {"\tapplyCopyMaj : error copy file (verification) from ", "the copied file is not there"},
    {"\tapplyCopyMaj : error create target directory ", "the directory cannot be made"},
    {"\tapplyCopyMaj : a directory is in the way of the file ",
     "a directory is in the way of this file"},
    {"\tapplyCopyMaj : error open reference file ", "the reference file cannot be read"},
    {"\trollBackCopyMaj : error delete new file ", "the new file cannot be deleted"},
    {"\trollBackCopyMaj : error in rollback file ", "the backup cannot be renamed back"},
    {"\trollBackCopyMaj : error in rollback directory done ",
     "the new directory cannot be removed"},
    {"\tmajApplied : new file not on disk, backup kept ",
     "the new file cannot be flushed to the device, so its backup is kept"},
    {"\tmajApplied : error delete backup file ", "the backup cannot be deleted"},
    {"\tmajApplied : error delete directories and sub directories ",
     "the staging tree cannot be deleted"},
    {"\tmajApplied : error delete empty directory ", "the staging directory cannot be deleted"},
};

} // namespace

RunRecords& RunRecords::instance() {
    // The initializer runs once, even with several threads calling. The object is never deleted,
    // so a record logged while the program's statics are being destroyed still finds it.
    // RecordWatch calls instance() itself, so nothing may log to "Corvane" from inside this
    // initializer.
    static RunRecords* records = [] {
        RunRecords* created = new RunRecords();
        ::log4cxx::LoggerPtr logger = ::log4cxx::Logger::getLogger("Corvane");
        // The logger shares ownership of the appender and keeps it alive; no other reference to it
        // is held here.
        if (logger)
            logger->addAppender(std::make_shared<RecordWatch>());
        return created;
    }();
    return *records;
}

void RunRecords::clear() {
    // The vector has no lock: clear, records and add must not overlap. The counter is atomic, so
    // done() can be read from another thread while a step runs. Relaxed order is enough because no
    // other data is published through it.
    m_records.clear();
    m_done.store(0, std::memory_order_relaxed);
}

std::vector<RunRecord> RunRecords::records() const {
    // The caller gets a copy, which stays valid after clear() or further records.
    return m_records;
}

void RunRecords::add(bool error, std::string text, int sysErrno) {
    RunRecord record;
    record.error = error;
    record.text = std::move(text);
    const long code = recordErrorCode(record.text);
    // errno is kept only when it translates to the very code the record ends with. For a record
    // ending in 5, an errno that errnoToWin32 turns into 5 is stored; one that gives 2 is a
    // leftover of some other call, and the field stays 0.
    if (code > 0 && sysErrno != 0 &&
        static_cast<long>(cvplat::errnoToWin32(sysErrno, nullptr)) == code)
        record.sysErrno = sysErrno;
    m_records.push_back(std::move(record));
}

long recordErrorCode(const std::string& text) {
    // "  - GetLastError : 5" after a message, " - GetLastError : 5" in a primitive's own line.
    static const std::string marker = "GetLastError : ";
    // The last marker counts, since the code closes the record and the text before it may hold the
    // same words.
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos)
        return -1;
    std::string digits = text.substr(at + marker.size());
    // Some records end with a line feed of their own.
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
        digits.pop_back();
    // The rest must be digits and nothing else. std::stol alone would read "5 files" as 5; here it
    // gives -1. A code of 0 is returned as 0, and the callers test for more than 0, so it never
    // counts as a cause.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(digits);
}

std::string win32ErrorWords(long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        return "file not found";
    case ERROR_PATH_NOT_FOUND:
        return "path not found";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "too many open files";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "not enough memory";
    case ERROR_NOT_SAME_DEVICE:
        return "not the same device";
    case ERROR_WRITE_PROTECT:
        return "write-protected";
    case ERROR_WRITE_FAULT:
        return "write fault";
    case ERROR_READ_FAULT:
        return "read fault";
    case ERROR_SHARING_VIOLATION:
        return "in use";
    case ERROR_FILE_EXISTS:
        return "file exists";
    case ERROR_INVALID_PARAMETER:
        return "invalid parameter";
    case ERROR_DISK_FULL:
        return "disk full";
    case ERROR_INVALID_NAME:
        return "invalid name";
    case ERROR_DIR_NOT_EMPTY:
        return "directory not empty";
    case ERROR_ALREADY_EXISTS:
        return "already exists";
    case ERROR_FILENAME_EXCED_RANGE:
        return "name too long";
    case ERROR_DIRECTORY:
        return "not a directory";
    default:
        // An unlisted code still reaches the user, because reasonFromRecords prints the number
        // beside these words: "(Win32 error 1234: error)".
        return "error";
    }
}

std::string posixFromLibrary(const std::string& path) {
    // An empty result from the conversion leaves the path as it was given, so a message never
    // loses its path.
    const std::string posix = crt_native_path(path.c_str());
    return posix.empty() ? path : posix;
}

// Works in three stages: choose the record that tells what failed and the one that tells why,
// split the first into words and a value, then join them in one line. The order of the records
// matters, as both choices depend on it.
std::string reasonFromRecords(const std::vector<RunRecord>& records) {
    // The first Error record says what failed; the Warn record with a code before it (the
    // primitive that failed) says why.
    std::size_t first = records.size();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].error) {
            first = i;
            break;
        }
    // Each match replaces the one before, so the cause is the last record with a code ahead of the
    // first Error. With Warn 2, Warn 5, Error, the cause is Warn 5. Without an Error all records
    // are searched.
    const RunRecord* cause = nullptr;
    const std::size_t last = first < records.size() ? first : records.size();
    for (std::size_t i = 0; i < last; ++i)
        if (recordErrorCode(records[i].text) > 0)
            cause = &records[i];
    if (first == records.size()) {
        // No Error: a Warn of a step that goes on (the commit's backups) is the reason.
        for (const RunRecord& record : records)
            if (record.text.find(" : ") != std::string::npos) {
                first = static_cast<std::size_t>(&record - records.data());
                break;
            }
        // Reached with no records, or with Warns that have no " : " to split at. The empty string
        // tells the caller that there is no reason to show.
        if (first == records.size())
            return std::string();
        if (cause == nullptr && recordErrorCode(records[first].text) > 0)
            cause = &records[first];
    }

    const std::string& text = records[first].text;
    std::string what;
    std::string value;
    for (const Meaning& meaning : meanings)
        if (startsWith(text, meaning.record)) {
            what = meaning.words;
            value = text.substr(std::strlen(meaning.record));
            // Some records put two spaces before the colon. The table's prefix takes the first,
            // which leaves " : " in front of the path, and these three characters are removed.
            if (startsWith(value, " : "))
                value.erase(0, 3);
            break;
        }
    if (what.empty()) {
        // "\tstep : what happened  : value": the step's name goes, the value comes first.
        std::string rest = trimmed(text);
        // The part before the first " : " is dropped only when it is a single word, that is, when
        // the first space is the one of the separator. "abc : no room  : Z:\\x" becomes "no room
        // : Z:\\x", while "copy failed : x" keeps its beginning.
        const std::size_t step = rest.find(" : ");
        if (step != std::string::npos && rest.find(' ') == step)
            rest = rest.substr(step + 3);
        const std::size_t separator = rest.find(" : ");
        // From "no room  : Z:\\x" this gives "no room", and the value becomes "Z:\\x". Without a
        // separator the whole rest is the description and the value stays empty.
        what = trimmed(rest.substr(0, separator));
        if (separator != std::string::npos)
            value = rest.substr(separator + 3);
    }
    // The code is cut from the value before the path is converted, otherwise it would be taken as
    // part of the file name. The number shown to the user comes from the cause.
    const std::size_t code = value.find("  - GetLastError : ");
    if (code != std::string::npos)
        value.erase(code);
    // A source path is followed by its destination in the next record ("\t\tto : ...").
    if (first + 1 < records.size() && startsWith(records[first + 1].text, "\t\tto  : ")) {
        std::string to = records[first + 1].text.substr(std::strlen("\t\tto  : "));
        value = posixFromLibrary(value) + " to " + posixFromLibrary(to);
    } else if (!value.empty()) {
        value = posixFromLibrary(value);
    }

    // For a backup that cannot be deleted with code 5 the line reads "/a/b: the backup cannot be
    // deleted (Win32 error 5: access denied)". Without a value the description stands alone, with
    // no colon before it.
    std::string reason = value.empty() ? what : value + ": " + what;
    if (cause != nullptr) {
        const long win32 = recordErrorCode(cause->text);
        reason += " (Win32 error " + std::to_string(win32) + ": " + win32ErrorWords(win32);
        // Zero means that add() found no errno matching the code, so the system's own words are
        // left out.
        if (cause->sysErrno != 0)
            reason += "; errno " + std::to_string(cause->sysErrno) + ": " +
                      std::strerror(cause->sysErrno);
        reason += ")";
    }
    return reason;
}

} // namespace corvane_host
