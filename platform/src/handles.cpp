/* File handles: making a written file durable (FlushFileBuffers), the journal of an update
   (created, appended to, read back, locked) and the identity of an entry. */
#include "beneath.h"
#include "internal.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct FileHandle {
    static constexpr std::uint32_t kMagic = 0x43564648;
    std::uint32_t magic = kMagic;
    int fd = -1;
    /* A file that this handle writes as a log of its own (the journal): flushed with an
       fsync, which is what it needs, not a syncfs of everything on its file system. */
    bool ownWrites = false;
    /* The directory of a file this handle created: its new name is made durable with it. */
    std::string createdIn;
};

FileHandle* fromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    FileHandle* f = static_cast<FileHandle*>(h);
    return f->magic == FileHandle::kMagic ? f : nullptr;
}

/* When the last syncfs of each file system began. A file that has not changed since then is on
   the device already: every change of its data, its metadata or its name (a rename) sets its
   change time, which no caller can set back.

   The kernel stamps a change with its coarse clock (or, for a file whose times were just read,
   a finer one, never earlier), so a change made after a reading of CLOCK_REALTIME_COARSE
   carries a time at or after that reading; a file system that keeps coarser stamps cuts it
   down to its own step. So on a local file system that keeps fine stamps, a file whose change
   time lies below the start, cut down to the file system's step, was changed before the syncfs
   began. Elsewhere (stamps in whole seconds, or a server's clock) a margin of whole seconds
   stays. A write stamps the file when it begins, so the rule speaks of changes that were
   complete when the syncfs began: the files a caller wrote and closed before it flushes them,
   as a commit does after its copy. */
struct SyncMark {
    dev_t device;
    struct timespec start;  /* CLOCK_REALTIME_COARSE, read before the syncfs */
    std::int64_t wallShift; /* CLOCK_REALTIME_COARSE - CLOCK_MONOTONIC_COARSE at the start */
    bool localFineStamps;   /* a local file system that keeps stamps finer than a second */
};
std::mutex g_syncLock;
std::vector<SyncMark> g_syncMarks;

/* The margin where stamps may be as coarse as 2 s, or come from another machine's clock. */
constexpr time_t kSyncMarginSeconds = 2;
constexpr std::int64_t kNanos = 1000000000;
/* A change of the wall clock against the monotonic one larger than this (a step of the clock)
   voids the marks: a change made after a step back could carry an earlier time. */
constexpr std::int64_t kClockStepNanos = 1000000;

std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * kNanos + t.tv_nsec;
}

/* The coarse wall clock and its distance from the monotonic one, read within one tick. */
bool coarseNow(struct timespec& wall, std::int64_t& shift) {
    for (int i = 0; i < 3; ++i) {
        struct timespec before, after;
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &before) != 0 ||
            clock_gettime(CLOCK_REALTIME_COARSE, &wall) != 0 ||
            clock_gettime(CLOCK_MONOTONIC_COARSE, &after) != 0)
            return false;
        if (nanos(before) == nanos(after)) {
            shift = nanos(wall) - nanos(before);
            return true;
        }
    }
    return false;
}

/* The file systems known to be local and to keep stamps finer than a second (when their
   format does: ext2/3 and small ext4 inodes keep whole seconds, which the stamp itself
   shows). */
bool localFineStamps(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     /* ext2, ext3, ext4 */
    case 0x58465342: /* xfs */
    case 0x9123683E: /* btrfs */
    case 0x01021994: /* tmpfs */
    case 0xF2F52010: /* f2fs */
        return true;
    default:
        return false;
    }
}

/* The step of the file system's stamps, as far as a stamp shows it: the largest power of ten
   (up to 10 ms) that divides its nanoseconds. 0: the stamp may be in whole seconds (or tenths),
   so only the margin in seconds holds. */
std::int64_t stampStep(const struct timespec& stamp) {
    if (stamp.tv_nsec % 100000000 == 0)
        return 0;
    std::int64_t step = 1;
    while (step < 10000000 && stamp.tv_nsec % (step * 10) == 0)
        step *= 10;
    return step;
}

bool coveredBySync(const struct stat& st) {
    std::lock_guard<std::mutex> lock(g_syncLock);
    for (const SyncMark& mark : g_syncMarks) {
        if (mark.device != st.st_dev)
            continue;
        const std::int64_t step = stampStep(st.st_ctim);
        if (!mark.localFineStamps || step == 0)
            return st.st_ctim.tv_sec < mark.start.tv_sec - kSyncMarginSeconds;
        struct timespec wall;
        std::int64_t shift;
        if (!coarseNow(wall, shift) || shift - mark.wallShift > kClockStepNanos ||
            mark.wallShift - shift > kClockStepNanos)
            return false;
        const std::int64_t start = nanos(mark.start);
        return nanos(st.st_ctim) < start - start % step;
    }
    return false;
}

void markSync(const SyncMark& newMark) {
    std::lock_guard<std::mutex> lock(g_syncLock);
    // The latest syncfs to end holds its start: an earlier start than the mark's only makes
    // the rule stricter, and after a step of the clock it is the one that counts.
    for (SyncMark& mark : g_syncMarks) {
        if (mark.device == newMark.device) {
            mark = newMark;
            return;
        }
    }
    g_syncMarks.push_back(newMark);
}

/* Reads the start of a syncfs. Where the stamps are fine, first waits (a tick of the coarse
   clock at most, once a syncfs) until the coarse clock has passed the moment of this call, so
   that every file changed before it - the whole copy that went before a commit - lies below
   the start and needs no syncfs of its own. */
bool syncStart(const struct stat& st, bool localFine, SyncMark& mark) {
    mark.device = st.st_dev;
    mark.localFineStamps = localFine;
    const std::int64_t step = stampStep(st.st_ctim);
    struct timespec fine;
    if (!localFine || step == 0 || clock_gettime(CLOCK_REALTIME, &fine) != 0)
        return coarseNow(mark.start, mark.wallShift);
    const std::int64_t wanted = nanos(fine) - nanos(fine) % step + step;
    for (int i = 0; i < 50; ++i) {
        if (!coarseNow(mark.start, mark.wallShift))
            return false;
        if (nanos(mark.start) >= wanted)
            break;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

/* A syncfs of the file system of fd, marked with its start (when st, the status of what is
   flushed, is known), so that what it covered needs none of its own. */
BOOL syncFileSystem(int fd, const struct stat* st) {
    SyncMark mark;
    const bool timed = st != nullptr && syncStart(*st, localFineStamps(fd), mark);
    if (syncfs(fd) != 0) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (timed)
        markSync(mark);
    return TRUE;
}

/* Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01. */
constexpr std::uint64_t kFileTimeEpochOffset = 11644473600ULL;

FILETIME fileTime(const struct timespec& t) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(t.tv_sec) + kFileTimeEpochOffset) * 10000000ULL +
        static_cast<std::uint64_t>(t.tv_nsec / 100);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

/* What GetFileInformationByHandle reads of a statx. */
struct stat statOf(const struct statx& sx) {
    struct stat st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec),
                  static_cast<long>(sx.stx_atime.tv_nsec)};
    st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec),
                  static_cast<long>(sx.stx_mtime.tv_nsec)};
    return st;
}

} // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > OPEN_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (!cvplat::toPosixPath(lpFileName, path))
        return INVALID_HANDLE_VALUE;
    // Below a confined root: the parent resolved beneath it, and no link opened for data.
    cvplat::BeneathPath at;
    if (!at.resolve(path)) {
        cvplat::setLastErrorFromErrno(errno == EXDEV ? ELOOP : errno, path.c_str());
        return INVALID_HANDLE_VALUE;
    }
    const bool append = (dwDesiredAccess & FILE_APPEND_DATA) != 0;
    const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0 || append;
    const bool read = (dwDesiredAccess & GENERIC_READ) != 0;
    int flags = O_CLOEXEC;
    if (!write && !read) {
        // No access: the entry itself, for its identity; a link only when asked for.
        flags |= O_PATH;
    } else {
        flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
        if (append)
            flags |= O_APPEND;
        // A FIFO must not hold the call until a writer comes.
        flags |= O_NONBLOCK;
    }
    bool creates = false;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        creates = true;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        creates = true;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        creates = true;
        break;
    default:
        break;
    }
    if (creates && !write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened as itself, never followed.
    const bool linkItself = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    if (linkItself)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = openat(at.dir(), at.name(),
                    flags | (at.confined() && (flags & O_PATH) == 0 ? O_NOFOLLOW : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && linkItself && !creates && (flags & O_PATH) == 0 && errno == ELOOP) {
        // A link has no descriptor of its own to flush: it lives in its directory's entry
        // and an inode of that file system, which a flush through the directory covers.
        const std::string::size_type slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : path.substr(0, slash);
        fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dwFlagsAndAttributes |= FILE_FLAG_BACKUP_SEMANTICS;
        flags &= ~O_NONBLOCK;
    }
    if (fd < 0) {
        // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; for writing, never.
        if (errno == EEXIST && dwCreationDisposition == CREATE_NEW)
            SetLastError(ERROR_FILE_EXISTS);
        else
            cvplat::setLastErrorFromErrno(errno, path.c_str());
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        (S_ISDIR(st.st_mode) && (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 &&
         (flags & O_PATH) == 0)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Reads and writes of a regular file never wait, with the flag or without it: only the
    // other kinds of file need it cleared (two calls, once for every file a commit flushes).
    if ((flags & O_NONBLOCK) != 0 && !S_ISREG(st.st_mode))
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FileHandle* handle = new FileHandle;
    handle->fd = fd;
    handle->ownWrites = creates || append;
    if (creates) {
        const std::string::size_type slash = path.rfind('/');
        handle->createdIn = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    }
    return handle;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (handle->ownWrites) {
        if (fsync(handle->fd) != 0) {
            cvplat::setLastErrorFromErrno(errno);
            return FALSE;
        }
        if (handle->createdIn.empty())
            return TRUE;
        const int directory = open(handle->createdIn.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = directory >= 0 && fsync(directory) == 0;
        const int err = errno;
        if (directory >= 0)
            close(directory);
        if (!synced) {
            cvplat::setLastErrorFromErrno(err);
            return FALSE;
        }
        // The name is durable now; later flushes need only the file.
        handle->createdIn.clear();
        return TRUE;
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
    return syncFileSystem(handle->fd, known ? &st : nullptr);
}

BOOL WINAPI FlushEntryW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The file is flushed wherever its directory went since the last call (the flush changes
    // nothing the confinement guards): no read of the watches first.
    cvplat::BeneathPath at;
    if (!cvplat::toBeneathPath(lpFileName, at, true))
        return FALSE;
    // The entry's status says whether a syncfs since its last change covers it: then that is
    // all (see FlushFileBuffers).
    struct stat st;
    if (fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        cvplat::setLastErrorAt(errno, at);
        return FALSE;
    }
    if (coveredBySync(st))
        return TRUE;
    // A descriptor on its file system for the syncfs: the entry itself, or for a link (which
    // has none of its own) its directory, as CreateFileW opens it.
    int fd = -1;
    if (!S_ISLNK(st.st_mode)) {
        for (const int access : {O_WRONLY, O_RDONLY}) {
            fd = openat(at.dir(), at.name(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 || errno == ELOOP)
                break;
        }
    }
    if (fd < 0 && (S_ISLNK(st.st_mode) || errno == ELOOP)) {
        if (at.dir() != AT_FDCWD) {
            fd = openat(at.dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            const std::string path = at.name();
            const std::string::size_type slash = path.rfind('/');
            const std::string directory = slash == std::string::npos ? "."
                                          : slash == 0               ? "/"
                                                                     : path.substr(0, slash);
            fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        cvplat::setLastErrorAt(errno, at);
        return FALSE;
    }
    const BOOL synced = syncFileSystem(fd, &st);
    const DWORD error = GetLastError();
    close(fd);
    SetLastError(error);
    return synced;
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

namespace {
bool checkSynchronous(FileHandle* handle, LPOVERLAPPED overlapped) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (overlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}
} // namespace

namespace {
/* A handle not opened for the access asked (EBADF on its descriptor) is refused access, as on
   Windows. */
void failIo(int err) {
    if (err == EBADF)
        SetLastError(ERROR_ACCESS_DENIED);
    else
        cvplat::setLastErrorFromErrno(err);
}
} // namespace

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    FileHandle* handle = fromHandle(hFile);
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (!checkSynchronous(handle, lpOverlapped))
        return FALSE;
    const char* data = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        const ssize_t n = write(handle->fd, data + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failIo(errno);
            if (lpNumberOfBytesWritten != nullptr)
                *lpNumberOfBytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = done;
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    FileHandle* handle = fromHandle(hFile);
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    if (!checkSynchronous(handle, lpOverlapped))
        return FALSE;
    ssize_t n;
    do {
        n = read(handle->fd, lpBuffer, nNumberOfBytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        failIo(errno);
        return FALSE;
    }
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD /*dwReserved*/,
                       DWORD /*nNumberOfBytesToLockLow*/, DWORD /*nNumberOfBytesToLockHigh*/,
                       LPOVERLAPPED /*lpOverlapped*/) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int operation = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0 ? LOCK_EX : LOCK_SH;
    if ((dwFlags & LOCKFILE_FAIL_IMMEDIATELY) != 0)
        operation |= LOCK_NB;
    int rc;
    do {
        rc = flock(handle->fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            SetLastError(ERROR_LOCK_VIOLATION);
        else
            cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD /*dwReserved*/, DWORD /*nNumberOfBytesToUnlockLow*/,
                         DWORD /*nNumberOfBytesToUnlockHigh*/, LPOVERLAPPED /*lpOverlapped*/) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flock(handle->fd, LOCK_UN) != 0) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

namespace {

/* What GetFileInformationByHandle reads of an entry's status (and its birth time, where the
   statx gave one). */
void fillInformation(const struct stat& st, const struct statx* sx,
                     BY_HANDLE_FILE_INFORMATION& info) {
    info = BY_HANDLE_FILE_INFORMATION();
    if (sx != nullptr && (sx->stx_mask & STATX_BTIME) != 0)
        info.ftCreationTime = fileTime(
            {static_cast<time_t>(sx->stx_btime.tv_sec), static_cast<long>(sx->stx_btime.tv_nsec)});
    info.ftLastAccessTime = fileTime(st.st_atim);
    info.ftLastWriteTime = fileTime(st.st_mtim);
    if (S_ISDIR(st.st_mode))
        info.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISLNK(st.st_mode))
        info.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    else
        info.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    const std::uint64_t index = static_cast<std::uint64_t>(st.st_ino);
    info.nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info.nFileIndexLow = static_cast<DWORD>(index);
}

} // namespace

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                       LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr || lpFileInformation == nullptr) {
        SetLastError(handle == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One statx answers it all, the birth time included where the file system keeps one: with
    // the device and the inode it tells a directory from a later one that took its number.
    struct statx sx;
    struct stat st;
    if (statx(handle->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &sx) == 0) {
        fillInformation(statOf(sx), &sx, *lpFileInformation);
        return TRUE;
    }
    if (fstat(handle->fd, &st) != 0) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    fillInformation(st, nullptr, *lpFileInformation);
    return TRUE;
}

namespace {

/* The entry itself, named in its directory: the one look-up that an open for its handle, the
   handle's statx and its close would make three. False with errno. */
bool entryInformation(int dir, const char* name, BY_HANDLE_FILE_INFORMATION& info) {
    struct statx sx;
    if (statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    fillInformation(statOf(sx), &sx, info);
    return true;
}

} // namespace

BOOL GetEntryInformationAt(int dirfd, const char* lpName,
                           LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    if (lpName == nullptr || lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!entryInformation(dirfd, lpName, *lpFileInformation)) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetEntryInformationW(LPCWSTR lpFileName,
                                 LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    if (lpFileName == nullptr || lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    cvplat::BeneathPath at;
    if (!cvplat::toBeneathPath(lpFileName, at))
        return FALSE;
    if (!entryInformation(at.dir(), at.name(), *lpFileInformation)) {
        cvplat::setLastErrorAt(errno, at);
        return FALSE;
    }
    return TRUE;
}
