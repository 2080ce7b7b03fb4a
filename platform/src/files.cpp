/* The Win32 file and directory calls on POSIX: delete, move, copy, replace, create and remove
 * a directory, with Windows' rules about existing targets and its error codes. */
#include "fileops.h"
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cvplat {

namespace {

/* Fails the call with a Win32 code; returns FALSE for the caller to pass on. */
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

BOOL failErrno(int err, const std::string& path) {
    setLastErrorFromErrno(err, path.c_str());
    return FALSE;
}

bool isLinkUnsupported(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK;
}

/* ---- Copying the bytes ------------------------------------------------------------------
 * The kernel's copy calls first; the first one the kernel lacks is remembered for the life of
 * the process. A call refused for this pair of files only (another file system, a file system
 * without support) falls back for this copy alone. */

enum CopyMethod { kCopyFileRange, kSendfile, kReadWrite };
std::atomic<int> g_copyMethod{kCopyFileRange};

constexpr std::size_t kCopyChunk = 1 << 30;

bool refusedForThisPair(int err) {
    return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF;
}

/* 0 when the copy is complete, 1 when the caller should try the next method, -1 on error. */
int copyWithCopyFileRange(int in, int out) {
    bool copied = false;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
        if (n > 0) {
            copied = true;
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            if (copied)
                return -1;
            if (errno == ENOSYS) {
                g_copyMethod.store(kSendfile, std::memory_order_relaxed);
                return 1;
            }
            return refusedForThisPair(errno) ? 1 : -1;
        }
    }
}

int copyWithSendfile(int in, int out) {
    bool copied = false;
    for (;;) {
        ssize_t n = sendfile(out, in, nullptr, kCopyChunk);
        if (n > 0) {
            copied = true;
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            if (copied)
                return -1;
            if (errno == ENOSYS) {
                g_copyMethod.store(kReadWrite, std::memory_order_relaxed);
                return 1;
            }
            return refusedForThisPair(errno) ? 1 : -1;
        }
    }
}

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int copyWithReadWrite(int in, int out) {
    std::vector<char> buffer(1 << 17);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (writeAll(out, buffer.data(), static_cast<std::size_t>(n)) != 0)
            return -1;
    }
}

/* 0 or -1 with errno. Both descriptors are at offset 0. */
int copyData(int in, int out) {
    int method = g_copyMethod.load(std::memory_order_relaxed);
    int rc = 1;
    if (method <= kCopyFileRange)
        rc = copyWithCopyFileRange(in, out);
    if (rc == 1 && method <= kSendfile)
        rc = copyWithSendfile(in, out);
    if (rc == 1)
        rc = copyWithReadWrite(in, out);
    return rc;
}

/* ---- Copying a file ------------------------------------------------------------------- */

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

/* Whether an existing target refuses the copy: any entry when the copy must not replace one,
   else a directory. Asked only once the copy has failed: the final move refuses such a
   target by itself, and a copy that failed for any reason reports the target first, as a
   check made before the copy would have. */
bool targetInTheWay(const std::string& to, bool failIfExists) {
    struct stat target;
    return lstat(to.c_str(), &target) == 0 && (failIfExists || S_ISDIR(target.st_mode));
}

DWORD targetError(bool failIfExists) {
    return failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
}

/* Writes the source to a temporary file beside the target and moves it into place, so the
   target is either untouched or complete. On failure returns false with the Win32 code. */
bool copyFile(const std::string& from, const std::string& to, bool failIfExists, bool sync,
              DWORD& error) {
    /* An empty target names nothing; its temporary file would land in the current directory. */
    if (to.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    /* O_NONBLOCK: a FIFO must not hang the call; it is refused below anyway. */
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        error = errnoToWin32(errno, from.c_str());
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0) {
        error = errnoToWin32(errno, from.c_str());
        close(in);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
        close(in);
        return false;
    }

    std::string temp = directoryOf(to) + ".cvcopy-XXXXXX";
    int out = mkostemp(&temp[0], O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        error = targetInTheWay(to, failIfExists) ? targetError(failIfExists)
                                                 : errnoToWin32(err, temp.c_str());
        close(in);
        return false;
    }
    /* The set-id bits are not kept: the copy belongs to whoever runs it. */
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    int rc = copyData(in, out);
    if (rc == 0)
        rc = fchmod(out, st.st_mode & 0777);
    if (rc == 0)
        rc = futimens(out, times);
    if (rc == 0 && sync)
        rc = fsync(out);
    int err = errno;
    if (close(out) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    close(in);
    if (rc == 0) {
        rc = failIfExists ? renameNoReplace(temp.c_str(), to.c_str())
                          : rename(temp.c_str(), to.c_str());
        err = errno;
    }
    if (rc != 0) {
        unlink(temp.c_str());
        error = targetInTheWay(to, failIfExists) ? targetError(failIfExists)
                : err == EEXIST                  ? ERROR_FILE_EXISTS
                                                 : errnoToWin32(err, to.c_str());
        return false;
    }
    return true;
}

} // namespace

int renameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    /* EINVAL: the file system has no RENAME_NOREPLACE (or the move is invalid anyway, which
       the plain rename below reports again). ENOSYS: the kernel has no renameat2. */
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (lstat(from, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        /* A hard link takes the new name only if it is free, atomically. */
        if (link(from, to) == 0) {
            if (unlink(from) == 0)
                return 0;
            int err = errno;
            unlink(to);
            errno = err;
            return -1;
        }
        if (!isLinkUnsupported(errno))
            return -1;
    }
    /* Neither is available here: test, then rename. */
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

} // namespace cvplat

using cvplat::fail;
using cvplat::failErrno;
using cvplat::toPosixPath;

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    std::string path;
    if (!toPosixPath(lpFileName, path))
        return FALSE;
    /* unlink removes a symbolic link itself and refuses a directory (EISDIR: 5). */
    if (unlink(path.c_str()) != 0)
        return failErrno(errno, path);
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    std::string from, to;
    if (!toPosixPath(lpExistingFileName, from) || !toPosixPath(lpNewFileName, to))
        return FALSE;
    struct stat st;
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    int rc = -1;
    int err = 0;
    if (!replace) {
        /* A move that replaces nothing needs no status of the source unless it fails: the
           status then tells a missing source from a missing target, as it does below. */
        if (cvplat::renameNoReplace(from.c_str(), to.c_str()) == 0)
            return TRUE;
        err = errno;
        if (lstat(from.c_str(), &st) != 0)
            return failErrno(errno, from);
    } else {
        /* Most moves have a free target, and there a move replaces nothing whatever the source
           is: no status needed. Any failure (a target in the way, no RENAME_NOREPLACE here)
           takes the road below, which decides as if this attempt had not been made. */
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return TRUE;
        if (lstat(from.c_str(), &st) != 0)
            return failErrno(errno, from);
        /* A directory never replaces anything; rename(2) would let it replace an empty one. */
        replace = !S_ISDIR(st.st_mode);
        rc = replace ? rename(from.c_str(), to.c_str())
                     : cvplat::renameNoReplace(from.c_str(), to.c_str());
        if (rc == 0)
            return TRUE;
        err = errno;
    }
    if (err == EXDEV && S_ISREG(st.st_mode) && (dwFlags & MOVEFILE_COPY_ALLOWED) != 0) {
        /* Copy and delete, as Windows does: the copy reaches the disk before the source goes,
           and a source that cannot be deleted stays, with the move reported done. */
        DWORD error = ERROR_SUCCESS;
        if (!cvplat::copyFile(from, to, !replace, true, error))
            return fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
        unlink(from.c_str());
        return TRUE;
    }
    /* The source exists, so a missing entry is on the target's side. */
    if (err == ENOTEMPTY)
        return fail(ERROR_ALREADY_EXISTS);
    return failErrno(err, to);
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                        LPPROGRESS_ROUTINE /*lpProgressRoutine*/, LPVOID /*lpData*/,
                        LPBOOL /*pbCancel*/, DWORD dwCopyFlags) {
    /* The copy is one kernel call for most files: there is no progress to report. */
    std::string from, to;
    if (!toPosixPath(lpExistingFileName, from) || !toPosixPath(lpNewFileName, to))
        return FALSE;
    DWORD error = ERROR_SUCCESS;
    if (!cvplat::copyFile(from, to, (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0, false, error))
        return fail(error);
    return TRUE;
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    return CopyFileExW(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                       bFailIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                         LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                         LPVOID lpReserved) {
    if (lpBackupFileName != nullptr || dwReplaceFlags != 0 || lpExclude != nullptr ||
        lpReserved != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::string replaced, replacement;
    if (!toPosixPath(lpReplacedFileName, replaced) ||
        !toPosixPath(lpReplacementFileName, replacement))
        return FALSE;
    struct stat old;
    if (stat(replaced.c_str(), &old) != 0)
        return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                    : cvplat::errnoToWin32(errno, replaced.c_str()));
    if (S_ISDIR(old.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (lstat(replacement.c_str(), &st) != 0)
        return failErrno(errno, replacement);
    if (!S_ISREG(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    /* The owner first: chown clears the set-id bits that chmod then restores. */
    if (geteuid() == 0)
        (void)chown(replacement.c_str(), old.st_uid, old.st_gid);
    if (chmod(replacement.c_str(), old.st_mode & 07777) != 0)
        return failErrno(errno, replacement);
    if (rename(replacement.c_str(), replaced.c_str()) != 0)
        return fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
    std::string path;
    if (!toPosixPath(lpPathName, path))
        return FALSE;
    if (mkdir(path.c_str(), 0777) != 0) {
        /* mkdir meets ENOENT only on the way to the new name. */
        if (errno == ENOENT)
            return fail(ERROR_PATH_NOT_FOUND);
        return failErrno(errno, path);
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    std::string path;
    if (!toPosixPath(lpPathName, path))
        return FALSE;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return failErrno(errno, path);
    if (S_ISLNK(st.st_mode)) {
        /* The link goes, never what it points at. */
        if (unlink(path.c_str()) != 0)
            return failErrno(errno, path);
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY);
    if (rmdir(path.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
            return fail(ERROR_DIR_NOT_EMPTY);
        if (errno == ENOTDIR)
            return fail(ERROR_DIRECTORY);
        return failErrno(errno, path);
    }
    return TRUE;
}
