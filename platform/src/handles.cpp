/* File handles, for the one thing the library opens a handle for: making a written file
   durable (FlushFileBuffers). */
#include "beneath.h"
#include "internal.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct FileHandle {
    static constexpr std::uint32_t kMagic = 0x43564648;
    std::uint32_t magic = kMagic;
    int fd = -1;
};

FileHandle* fromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    FileHandle* f = static_cast<FileHandle*>(h);
    return f->magic == FileHandle::kMagic ? f : nullptr;
}

/* When the last syncfs of each file system began. A file that has not changed since then is on
   the device already: every change of its data, its metadata or its name (a rename) sets its
   change time, which no caller can set back. */
struct SyncMark {
    dev_t device;
    struct timespec start;
};
std::mutex g_syncLock;
std::vector<SyncMark> g_syncMarks;

/* The margin covers file systems whose time stamps are coarser than the clock (up to 2 s)
   and small steps of the clock. */
constexpr time_t kSyncMarginSeconds = 2;

bool coveredBySync(const struct stat& st) {
    std::lock_guard<std::mutex> lock(g_syncLock);
    for (const SyncMark& mark : g_syncMarks) {
        if (mark.device != st.st_dev)
            continue;
        const time_t limit = mark.start.tv_sec - kSyncMarginSeconds;
        return st.st_ctim.tv_sec < limit;
    }
    return false;
}

void markSync(dev_t device, const struct timespec& start) {
    std::lock_guard<std::mutex> lock(g_syncLock);
    for (SyncMark& mark : g_syncMarks) {
        if (mark.device == device) {
            if (start.tv_sec > mark.start.tv_sec ||
                (start.tv_sec == mark.start.tv_sec && start.tv_nsec > mark.start.tv_nsec))
                mark.start = start;
            return;
        }
    }
    g_syncMarks.push_back({device, start});
}

} // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) {
        // Only opening an existing file is needed; creation goes through the runtime's streams.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    cvplat::BeneathPath at;
    if (!cvplat::toBeneathPath(lpFileName, at))
        return INVALID_HANDLE_VALUE;
    const std::string& path = at.path();
    /* A FIFO must not hold the open up; below a confined root, no link is opened. */
    int flags = O_CLOEXEC | O_NONBLOCK | (at.confined() ? O_NOFOLLOW : 0);
    if ((dwDesiredAccess & GENERIC_WRITE) != 0)
        flags |= (dwDesiredAccess & GENERIC_READ) != 0 ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    int fd;
    do {
        fd = openat(at.dir(), at.name(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; for writing, never.
        cvplat::setLastErrorFromErrno(errno, path.c_str());
        return INVALID_HANDLE_VALUE;
    }
    FileHandle* handle = new FileHandle;
    handle->fd = fd;
    return handle;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One syncfs puts the file's data, its metadata and its name (a directory entry, which
    // fsync of the file alone would not cover) on the device, with everything else written
    // before it on that file system. So after a copy of many files, the first flush writes
    // them all, and the files it covered need no other: a syncfs for each file would walk
    // the file system's inodes once a file, which grows with the tree.
    struct stat st;
    const bool known = fstat(handle->fd, &st) == 0;
    if (known && coveredBySync(st))
        return TRUE;
    struct timespec start;
    const bool timed = clock_gettime(CLOCK_REALTIME, &start) == 0;
    if (syncfs(handle->fd) != 0) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (known && timed)
        markSync(st.st_dev, start);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    FileHandle* handle = fromHandle(hObject);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const int fd = handle->fd;
    handle->magic = 0;
    delete handle;
    if (close(fd) != 0 && errno != EINTR) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
