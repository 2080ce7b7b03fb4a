/* The Win32 file and directory calls on POSIX: delete, move, replace, create and remove a
 * directory, with Windows' rules about existing targets and its error codes. The copy is in
 * copy.cpp. */
#include "fileops.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    if (err == EXDEV && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
        (dwFlags & MOVEFILE_COPY_ALLOWED) != 0) {
        /* Copy and delete, as Windows does: the copy reaches the disk before the source goes,
           and a source that cannot be deleted stays, with the move reported done. A link
           moves as the link. */
        DWORD error = ERROR_SUCCESS;
        if (!cvplat::copyFile(from, to, !replace, true, true, error))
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
