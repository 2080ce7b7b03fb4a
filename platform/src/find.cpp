/* Directory search. A last component "*" lists the directory; any other last component is one
 * exact look-up. A listing is read whole when the search starts, so an open search holds no
 * descriptor however deep the caller recurses, and it comes in one order on every machine:
 * "." and "..", then the names by their upper-cased bytes (ASCII letters only), then by bytes. */
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cvplat {

namespace {

/* IO_REPARSE_TAG_SYMLINK: what Windows reports in dwReserved0 for a symbolic link. */
constexpr DWORD kReparseTagSymlink = 0xA000000C;
/* Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01. */
constexpr std::int64_t kEpochOffset = 11644473600LL;

struct Entry {
    std::string name;
    unsigned char type; /* d_type, DT_UNKNOWN when readdir did not say */
};

struct Search {
    static constexpr std::uint32_t kMagic = 0x43564653; /* catches a stray handle */
    std::uint32_t magic = kMagic;
    std::string dir; /* with a trailing '/', or empty for the current directory */
    std::vector<Entry> entries;
    std::size_t next = 0;
    bool basic = false; /* names and attributes only, where d_type tells them */
};

Search* fromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    Search* s = static_cast<Search*>(h);
    return s->magic == Search::kMagic ? s : nullptr;
}

unsigned char upperAscii(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool searchOrder(const Entry& a, const Entry& b) {
    const std::string& x = a.name;
    const std::string& y = b.name;
    std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == y[i]) /* the common case in a shared prefix: no case to fold */
            continue;
        unsigned char cx = upperAscii(static_cast<unsigned char>(x[i]));
        unsigned char cy = upperAscii(static_cast<unsigned char>(y[i]));
        if (cx != cy)
            return cx < cy;
    }
    if (x.size() != y.size())
        return x.size() < y.size();
    return x < y; /* char_traits<char> compares as unsigned bytes */
}

FILETIME toFileTime(const struct timespec& t) {
    std::uint64_t ticks = static_cast<std::uint64_t>(t.tv_sec + kEpochOffset) * 10000000ULL +
                          static_cast<std::uint64_t>(t.tv_nsec / 100);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

/* Fills the record of one entry. The directory bit comes from d_type where readdir gave it;
   the size and the times need the entry's own status (taken here unless the caller has it
   already), and a link also the status of what it points at. An entry that vanished since
   the listing keeps what d_type said. */
bool fill(const std::string& path, const Entry& e, WIN32_FIND_DATAW* data, bool basic,
          const struct stat* status = nullptr) {
    std::wstring wide = narrowToWide(e.name.data(), e.name.size());
    if (wide.size() >= MAX_PATH)
        return false;
    std::memset(data, 0, sizeof *data);
    std::wmemcpy(data->cFileName, wide.data(), wide.size());

    struct stat st;
    bool known = true;
    if (status != nullptr)
        st = *status;
    else if (basic && e.type != DT_UNKNOWN)
        known = false; /* d_type gives the attributes; the size and times are not asked for */
    else
        known = lstat(path.c_str(), &st) == 0;
    unsigned char type = e.type;
    if (known)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    if (type == DT_DIR) {
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (type == DT_LNK) {
        struct stat target;
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
        if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            data->dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
        data->dwReserved0 = kReparseTagSymlink;
    } else {
        data->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    }
    if (known) {
        /* Windows gives no size for a directory or a link. */
        if (type != DT_DIR && type != DT_LNK) {
            std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
        }
        data->ftLastWriteTime = toFileTime(st.st_mtim);
        data->ftLastAccessTime = toFileTime(st.st_atim);
        /* POSIX keeps no creation time here; the last write is the closest that is cheap. */
        data->ftCreationTime = data->ftLastWriteTime;
    }
    return true;
}

/* Hands out the next entry that fits a record; false when there is none left. */
bool nextEntry(Search* s, WIN32_FIND_DATAW* data) {
    while (s->next < s->entries.size()) {
        const Entry& e = s->entries[s->next++];
        if (fill(s->dir + e.name, e, data, s->basic))
            return true;
    }
    return false;
}

/* Reads the whole directory; false with the last error set. */
bool readDirectory(const std::string& dir, std::vector<Entry>& entries) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        /* A pattern in a missing directory: Windows says "path not found". */
        setLastErrorFromErrno(errno == ENOENT ? ENOTDIR : errno);
        return false;
    }
    entries.push_back({".", DT_DIR});
    entries.push_back({"..", DT_DIR});
    std::size_t first = entries.size();
    errno = 0;
    while (struct dirent* de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
            continue;
        entries.push_back({de->d_name, de->d_type});
        errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err != 0) {
        setLastErrorFromErrno(err);
        return false;
    }
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(), searchOrder);
    return true;
}

} // namespace

} // namespace cvplat

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return FindFirstFileExW(lpFileName, FindExInfoStandard, lpFindFileData, FindExSearchNameMatch,
                            nullptr, 0);
}

HANDLE WINAPI FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId,
                               LPVOID lpFindFileData, FINDEX_SEARCH_OPS fSearchOp,
                               LPVOID lpSearchFilter, DWORD dwAdditionalFlags) {
    using namespace cvplat;
    if (lpFindFileData == nullptr ||
        (fInfoLevelId != FindExInfoStandard && fInfoLevelId != FindExInfoBasic) ||
        (fSearchOp != FindExSearchNameMatch && fSearchOp != FindExSearchLimitToDirectories) ||
        lpSearchFilter != nullptr || (dwAdditionalFlags & ~DWORD{FIND_FIRST_EX_LARGE_FETCH}) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW* data = static_cast<WIN32_FIND_DATAW*>(lpFindFileData);
    std::string path;
    if (!toPosixPath(lpFileName, path))
        return INVALID_HANDLE_VALUE;
    /* An empty last component (a path ending in a separator) names nothing. */
    if (path.empty() || path.back() == '/') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = path.substr(dir.size());

    std::unique_ptr<Search> search(new Search);
    search->dir = dir;
    search->basic = fInfoLevelId == FindExInfoBasic;
    if (name != "*") {
        /* One entry, whose status the look-up itself gives: the record needs no second one. */
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            setLastErrorFromErrno(errno, path.c_str());
            return INVALID_HANDLE_VALUE;
        }
        unsigned char type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        search->entries.push_back({name, type});
        search->next = 1;
        if (!fill(path, search->entries[0], data, false, &st)) {
            /* Only a name too long for a record gets here; Linux names are at most 255 bytes. */
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        return search.release();
    }
    if (!readDirectory(dir, search->entries))
        return INVALID_HANDLE_VALUE;
    if (!nextEntry(search.get(), data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return search.release();
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    cvplat::Search* s = cvplat::fromHandle(hFindFile);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!cvplat::nextEntry(s, lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    cvplat::Search* s = cvplat::fromHandle(hFindFile);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->magic = 0;
    delete s;
    return TRUE;
}
