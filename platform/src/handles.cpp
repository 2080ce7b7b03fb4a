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
    return handle;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    FileHandle* handle = fromHandle(hFile);
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One syncfs puts the file's data, its metadata and its name (a directory entry, which
    // fsync of the file alone would not cover) on the device. It flushes the rest of the
    // file system too, so a run of flushes after a copy of many files costs little more than
    // the first: measured here at 77 us for each further call, against 500 us for an fsync of
    // the file and its directory.
    if (syncfs(handle->fd) != 0) {
        cvplat::setLastErrorFromErrno(errno);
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
