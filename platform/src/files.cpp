/* The Win32 file and directory calls on POSIX: delete, move, replace, create and remove a
 * directory, with Windows' rules about existing targets and its error codes. The copy is in
 * copy.cpp. */
#include "beneath.h"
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
    return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
        return 0;
    /* EINVAL: the file system has no RENAME_NOREPLACE (or the move is invalid anyway, which
       the plain rename below reports again). ENOSYS: the kernel has no renameat2. */
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        /* A hard link takes the new name only if it is free, atomically. */
        if (linkat(fromDir, from, toDir, to, 0) == 0) {
            if (unlinkat(fromDir, from, 0) == 0)
                return 0;
            int err = errno;
            unlinkat(toDir, to, 0);
            errno = err;
            return -1;
        }
        if (!isLinkUnsupported(errno))
            return -1;
    }
    /* Neither is available here: test, then rename. */
    if (fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromDir, from, toDir, to);
}

} // namespace cvplat

using cvplat::fail;
using cvplat::failErrno;

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    cvplat::BeneathPath at;
    if (!cvplat::toBeneathPath(lpFileName, at))
        return FALSE;
    /* unlink removes a symbolic link itself and refuses a directory (EISDIR: 5). */
    if (unlinkat(at.dir(), at.name(), 0) != 0) {
        cvplat::setLastErrorAt(errno, at);
        return FALSE;
    }
    return TRUE;
}

namespace {

bool isDirectoryAt(const cvplat::BeneathPath& at) {
    struct stat st;
    return fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

/* The entry's own name and the status of the directory that holds it. */
bool entryOf(const std::string& path, std::string& name, struct stat& parent) {
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return false;
    const std::string::size_type slash = path.rfind('/', end);
    name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                       slash == std::string::npos ? end + 1 : end - slash);
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    return stat(dir.c_str(), &parent) == 0;
}

/* Whether two paths name the same directory entry (not only the same file: another hard link
   of it is another entry, which a move without replacing must not touch). */
bool sameEntry(const std::string& from, const std::string& to, const struct stat& source) {
    struct stat target;
    if (lstat(to.c_str(), &target) != 0 || target.st_dev != source.st_dev ||
        target.st_ino != source.st_ino)
        return false;
    std::string fromName, toName;
    struct stat fromParent, toParent;
    return entryOf(from, fromName, fromParent) && entryOf(to, toName, toParent) &&
           fromName == toName && fromParent.st_dev == toParent.st_dev &&
           fromParent.st_ino == toParent.st_ino;
}

} // namespace

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    cvplat::BeneathPath fromAt, toAt;
    if (!cvplat::toBeneathPath(lpExistingFileName, fromAt) ||
        !cvplat::toBeneathPath(lpNewFileName, toAt))
        return FALSE;
    const std::string& from = fromAt.path();
    const std::string& to = toAt.path();
    struct stat st;
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    int rc = -1;
    int err = 0;
    if (!replace) {
        /* A move that replaces nothing needs no status of the source unless it fails: the
           status then tells a missing source from a missing target, as it does below. */
        if (cvplat::renameNoReplaceAt(fromAt.dir(), fromAt.name(), toAt.dir(), toAt.name()) == 0)
            return TRUE;
        err = errno;
        if (fstatat(fromAt.dir(), fromAt.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno(errno, from);
        /* Windows moves an entry onto itself as a move that changes nothing. */
        if (err == EEXIST && sameEntry(from, to, st))
            return TRUE;
    } else {
        /* Most moves have a free target, and there a move replaces nothing whatever the source
           is: no status needed. Any failure (a target in the way, no RENAME_NOREPLACE here)
           takes the road below, which decides as if this attempt had not been made. */
        if (renameat2(fromAt.dir(), fromAt.name(), toAt.dir(), toAt.name(), RENAME_NOREPLACE) == 0)
            return TRUE;
        if (fstatat(fromAt.dir(), fromAt.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno(errno, from);
        /* A directory never replaces anything; rename(2) would let it replace an empty one. */
        replace = !S_ISDIR(st.st_mode);
        rc = replace
                 ? renameat(fromAt.dir(), fromAt.name(), toAt.dir(), toAt.name())
                 : cvplat::renameNoReplaceAt(fromAt.dir(), fromAt.name(), toAt.dir(), toAt.name());
        if (rc == 0)
            return TRUE;
        err = errno;
        if (!replace && err == EEXIST) {
            if (sameEntry(from, to, st))
                return TRUE;
            /* Asked to replace a directory, Windows refuses access to it. */
            struct stat target;
            if (lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
                return fail(ERROR_ACCESS_DENIED);
        }
    }
    if (err == EXDEV && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
        (dwFlags & MOVEFILE_COPY_ALLOWED) != 0) {
        /* Copy and delete, as Windows does: the copy reaches the disk before the source goes,
           and a source that cannot be deleted stays, with the move reported done. A link
           moves as the link. */
        DWORD error = ERROR_SUCCESS;
        cvplat::CopyOptions options;
        options.failIfExists = !replace;
        options.sync = true;
        options.linkAsLink = true;
        if (!cvplat::copyFile(fromAt, toAt, options, error))
            return fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
        unlinkat(fromAt.dir(), fromAt.name(), 0);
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

BOOL WINAPI CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName,
                            LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    (void)lpSecurityAttributes;
    cvplat::BeneathPath existingAt, newAt;
    if (!cvplat::toBeneathPath(lpExistingFileName, existingAt) ||
        !cvplat::toBeneathPath(lpFileName, newAt))
        return FALSE;
    if (linkat(existingAt.dir(), existingAt.name(), newAt.dir(), newAt.name(), 0) == 0)
        return TRUE;
    const int err = errno;
    /* Windows names an existing new name, whatever it is, as existing. */
    if (err == EEXIST)
        return fail(ERROR_ALREADY_EXISTS);
    return failErrno(err == EPERM && isDirectoryAt(existingAt) ? EACCES : err,
                     err == ENOENT ? existingAt.path() : newAt.path());
}

BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                         LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                         LPVOID lpReserved) {
    if (lpBackupFileName != nullptr || dwReplaceFlags != 0 || lpExclude != nullptr ||
        lpReserved != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    cvplat::BeneathPath replacedAt, replacementAt;
    if (!cvplat::toBeneathPath(lpReplacedFileName, replacedAt) ||
        !cvplat::toBeneathPath(lpReplacementFileName, replacementAt))
        return FALSE;
    const std::string& replaced = replacedAt.path();
    const std::string& replacement = replacementAt.path();
    struct stat old;
    if (fstatat(replacedAt.dir(), replacedAt.name(), &old, 0) != 0)
        return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                    : cvplat::errnoToWin32(errno, replaced.c_str()));
    if (S_ISDIR(old.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (fstatat(replacementAt.dir(), replacementAt.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failErrno(errno, replacement);
    if (!S_ISREG(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    /* The owner first: chown clears the set-id bits that chmod then restores. */
    if (geteuid() == 0)
        (void)fchownat(replacementAt.dir(), replacementAt.name(), old.st_uid, old.st_gid, 0);
    if (fchmodat(replacementAt.dir(), replacementAt.name(), old.st_mode & 07777, 0) != 0)
        return failErrno(errno, replacement);
    if (renameat(replacementAt.dir(), replacementAt.name(), replacedAt.dir(), replacedAt.name()) !=
        0)
        return fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
    cvplat::BeneathPath at;
    if (!cvplat::toBeneathPath(lpPathName, at))
        return FALSE;
    const std::string& path = at.path();
    if (mkdirat(at.dir(), at.name(), 0777) != 0) {
        /* mkdir meets ENOENT only on the way to the new name. */
        if (errno == ENOENT)
            return fail(ERROR_PATH_NOT_FOUND);
        return failErrno(errno, path);
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    cvplat::BeneathPath at;
    if (!cvplat::toBeneathPath(lpPathName, at))
        return FALSE;
    const std::string& path = at.path();
    struct stat st;
    if (fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failErrno(errno, path);
    if (S_ISLNK(st.st_mode)) {
        /* The link goes, never what it points at. */
        if (unlinkat(at.dir(), at.name(), 0) != 0)
            return failErrno(errno, path);
        at.forgetHeld();
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY);
    if (unlinkat(at.dir(), at.name(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
            return fail(ERROR_DIR_NOT_EMPTY);
        if (errno == ENOTDIR)
            return fail(ERROR_DIRECTORY);
        return failErrno(errno, path);
    }
    /* A held descriptor would keep the removed directory: a directory made again at its name
       is another one. */
    at.forgetHeld();
    return TRUE;
}
