/* File handles, for the one thing the library opens a handle for: making a written file
   durable (FlushFileBuffers). */
#include "internal.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct FileHandle {
    static constexpr std::uint32_t kMagic = 0x43564648;
    std::uint32_t magic = kMagic;
    int fd = -1;
    std::string parent; /* the directory that holds the file's name */
};

FileHandle* fromHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    FileHandle* f = static_cast<FileHandle*>(h);
    return f->magic == FileHandle::kMagic ? f : nullptr;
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
    std::string path;
    if (!cvplat::toPosixPath(lpFileName, path))
        return INVALID_HANDLE_VALUE;
    int flags = O_CLOEXEC;
    if ((dwDesiredAccess & GENERIC_WRITE) != 0)
        flags |= (dwDesiredAccess & GENERIC_READ) != 0 ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    int fd;
    do {
        fd = open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; for writing, never.
        cvplat::setLastErrorFromErrno(errno, path.c_str());
        return INVALID_HANDLE_VALUE;
    }
    FileHandle* handle = new FileHandle;
    handle->fd = fd;
    const std::string::size_type slash = path.rfind('/');
    handle->parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return handle;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (fsync(handle->fd) != 0) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Windows makes the file's name durable with its data; here the name lives in the
    // directory, which has to be flushed on its own.
    const int dir = open(handle->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        cvplat::setLastErrorFromErrno(errno);
        return FALSE;
    }
    const int synced = fsync(dir);
    const int error = errno;
    close(dir);
    if (synced != 0) {
        cvplat::setLastErrorFromErrno(error);
        return FALSE;
    }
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
