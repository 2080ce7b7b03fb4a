/*
 * Look-ups turn an entry's volume, index, times and attributes into fixed-width text or an
 * EntryStatus, and a failed one gives an empty value. A tree's identity is the entry's with the
 * birth appended, which lets sameTree compare the two parts separately. entryPresent alone
 * searches by name instead, and it does not keep the caller's last error.
 */
#include "Identity.h"

#include "Text.h"

#include <cstdio>

namespace core {

namespace {

/* Keeps the last error of the caller across the calls that only look. */
class LastErrorKept {
  public:
    LastErrorKept() : m_error(GetLastError()) {}
    ~LastErrorKept() { SetLastError(m_error); }

  private:
    DWORD m_error;
};

unsigned long long ticks(const FILETIME& time) {
    // Widened before the shift, since a 32-bit value cannot be shifted by 32.
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

/* The entry itself (a link not followed), in one look-up. */
bool informationOf(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    info = BY_HANDLE_FILE_INFORMATION();
    return GetEntryInformationW(toWide(path).c_str(), &info) != 0;
}

/* "%08lx-%08lx%08lx" of the volume and the two halves of the index, without a format to
   read at each of the many look-ups that ask it. */
std::string identityText(const BY_HANDLE_FILE_INFORMATION& info) {
    static const char digits[] = "0123456789abcdef";
    // The separator at position 8 is never overwritten: the three numbers fill 0 to 7, 9 to 16 and
    // 17 to 24.
    std::string text(25, '-');
    const auto put = [&](std::size_t at, unsigned long value) {
        // Digits go in from the right: 0x1a2b at 0 puts b at 7 and 1 at 4, giving 00001a2b.
        for (std::size_t i = 0; i < 8; ++i)
            text[at + 7 - i] = digits[(value >> (4 * i)) & 15];
    };
    put(0, static_cast<unsigned long>(info.dwVolumeSerialNumber));
    put(9, static_cast<unsigned long>(info.nFileIndexHigh));
    put(17, static_cast<unsigned long>(info.nFileIndexLow));
    return text;
}

} // namespace

std::string entryIdentity(const std::string& path) {
    LastErrorKept kept;
    BY_HANDLE_FILE_INFORMATION info;
    return informationOf(path, info) ? identityText(info) : std::string();
}

std::string treeIdentity(const std::string& root) {
    LastErrorKept kept;
    BY_HANDLE_FILE_INFORMATION info;
    if (!informationOf(root, info))
        return std::string();
    // The dash, 16 digits and the terminator take 18 bytes.
    char birth[24];
    std::snprintf(birth, sizeof birth, "-%016llx", ticks(info.ftCreationTime));
    return identityText(info) + birth;
}

bool sameTree(const std::string& recorded, const std::string& current) {
    if (recorded.empty() || current.empty())
        return false;
    // "<volume>-<index>" is 25 characters; a birth of zero is one the file system did not keep.
    const std::string::size_type entry = 25;
    if (recorded.compare(0, entry, current, 0, entry) != 0)
        return false;
    const std::string recordedBirth = recorded.size() > entry ? recorded.substr(entry + 1) : "";
    const std::string currentBirth = current.size() > entry ? current.substr(entry + 1) : "";
    const std::string none(16, '0');
    // A birth missing from the record, or zero on either side, leaves the decision to volume and
    // index; with two known births, an index used again for another directory does not match.
    if (recordedBirth.empty() || recordedBirth == none || currentBirth == none)
        return true;
    return recordedBirth == currentBirth;
}

bool namesTree(const std::string& recordedPath, const std::string& recordedIdentity,
               const std::string& root, const std::string& identity) {
    // A recorded identity decides alone: if the root cannot be opened, its identity is empty and
    // the answer is no, even for an equal path.
    if (!recordedIdentity.empty())
        return sameTree(recordedIdentity, identity);
    return recordedPath == root;
}

bool entryPresent(const std::string& path) {
    WIN32_FIND_DATAW data = {};
    const HANDLE search = FindFirstFileW(toWide(path).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

EntryStatus entryStatus(const std::string& path) {
    LastErrorKept kept;
    BY_HANDLE_FILE_INFORMATION info;
    // Any failed look-up reads as not present, not just a missing entry.
    if (!informationOf(path, info))
        return EntryStatus();
    return entryStatusFrom(info);
}

EntryStatus entryStatusFrom(const BY_HANDLE_FILE_INFORMATION& info) {
    EntryStatus status;
    status.present = true;
    status.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A link to a directory can carry both attributes; it counts as a link only, so the two flags
    // are never both true.
    status.directory = !status.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.modified = ticks(info.ftLastWriteTime);
    status.identity = identityText(info);
    return status;
}

} // namespace core
