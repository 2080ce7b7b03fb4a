/* The one errno to Win32 error table, the thread-local last error, and the process calls. */
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace cvplat {

namespace {

/* Windows' generic "device does not recognise the command" code, for errno values that have
   no closer counterpart. */
constexpr DWORD kGenFailure = ERROR_GEN_FAILURE;

thread_local DWORD t_lastError = ERROR_SUCCESS;
/* A missing entry is 2 or 3 depending on its directory, which takes a stat to tell. Most
   callers of a failed look-up never ask (an existence test), so the stat is made when the
   error is read: t_missingEntry names the entry until then. Plain storage, not a string: a
   thread-local object with a destructor would pin the library in memory after dlclose. */
constexpr std::size_t kMissingEntryBytes = 1024;
thread_local bool t_missingPending = false;
thread_local char t_missingEntry[kMissingEntryBytes];

/* Whether the directory that would hold the entry named by the path exists: Windows reports
   a missing entry as 2 and a missing directory on the way to it as 3. */
bool parentExists(const char* posixPath) {
    std::string path(posixPath);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t slash = path.rfind('/');
    std::string parent;
    if (path.empty())
        return false;
    if (slash == std::string::npos)
        parent = ".";
    else if (slash == 0)
        parent = "/";
    else
        parent = path.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

DWORD errnoToWin32(int err, const char* posixPath) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return posixPath != nullptr && !parentExists(posixPath) ? ERROR_PATH_NOT_FOUND
                                                                : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EIO:
        return ERROR_WRITE_FAULT;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EILSEQ:
        return ERROR_INVALID_NAME;
    case EMLINK:
        return ERROR_TOO_MANY_LINKS;
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    default:
        return kGenFailure;
    }
}

void setLastErrorFromErrno(int err, const char* posixPath) {
    const std::size_t length = posixPath != nullptr ? std::strlen(posixPath) : 0;
    if (err == ENOENT && posixPath != nullptr && length < kMissingEntryBytes) {
        std::memcpy(t_missingEntry, posixPath, length + 1);
        t_missingPending = true;
        t_lastError = ERROR_FILE_NOT_FOUND;
        return;
    }
    SetLastError(errnoToWin32(err, posixPath));
    // The look-up of the parent may have changed errno.
    errno = err;
}

} // namespace cvplat

DWORD WINAPI GetLastError(void) {
    if (cvplat::t_missingPending) {
        cvplat::t_missingPending = false;
        cvplat::t_lastError = cvplat::errnoToWin32(ENOENT, cvplat::t_missingEntry);
    }
    return cvplat::t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    cvplat::t_missingPending = false;
    cvplat::t_lastError = dwErrCode;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    left.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    /* A signal must not cut the pause short. */
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}
