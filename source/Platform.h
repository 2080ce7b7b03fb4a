/* The seam between the library and the system: the only place that decides where the Win32
   names come from. Every unit of the library includes this header and nothing
   system-specific; the library's code is written against the Win32 calls alone. */
#ifndef CORVANE_PLATFORM_H
#define CORVANE_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>

/* The C runtime as the library uses it: narrow paths, text mode streams. */
inline int crt_rename(const char* oldName, const char* newName) {
    return rename(oldName, newName);
}
inline int crt_remove(const char* path) {
    return remove(path);
}
inline std::FILE* crt_fopen(const char* path, const char* mode) {
    if (std::strchr(mode, 'x') == nullptr)
        return fopen(path, mode);
    /* msvcrt ignores the "x" of fopen: an exclusive open is an _open with _O_EXCL, and the
       stream (text or binary, "c" for commit) is made on its descriptor. */
    std::string rest;
    for (const char* m = mode; *m != '\0'; ++m)
        if (*m != 'x')
            rest += *m;
    int flags = _O_CREAT | _O_EXCL | (std::strchr(mode, 'b') != nullptr ? _O_BINARY : _O_TEXT);
    flags |= std::strchr(mode, '+') != nullptr ? _O_RDWR : _O_WRONLY;
    if (mode[0] == 'a')
        flags |= _O_APPEND;
    const int fd = _open(path, flags, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = _fdopen(fd, rest.c_str());
    if (stream == nullptr)
        _close(fd);
    return stream;
}
inline int crt_fflush(std::FILE* stream) {
    return fflush(stream);
}
inline std::string crt_native_path(const char* path) {
    return path;
}
/* A reference file; the POSIX layer refuses one that is not a regular file. */
inline std::FILE* crt_fopen_regular(const char* path, const char* mode) {
    return crt_fopen(path, mode);
}

/* The trees of an update are confined by the POSIX layer; on Windows the calls keep the
   system's own rules, and there is nothing to set. */
#define CONFINE_FOLLOW_OLD_LINKS 0x00000001
inline BOOL BeginConfinementW(LPCWSTR, DWORD) {
    return TRUE;
}
inline void EndConfinement() {}

/* The POSIX layer may install a staged file as a second name of it; here the copy is made. */
#define COPY_FILE_LINK_WHEN_SAME 0

/* A copy that replaces an existing target in one step, never writing into the target itself
   (CopyFileExW overwrites a file in place, and with it every other name of that file, such
   as the backup an update keeps as a second name): the copy goes to a temporary name beside
   the target, which then replaces it. */
inline BOOL CopyFileOverW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    const std::wstring temporary =
        std::wstring(to) + L".cvcopy-" + std::to_wstring(GetCurrentProcessId());
    if (!CopyFileExW(from, temporary.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS | flags))
        return FALSE;
    if (MoveFileExW(temporary.c_str(), to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return TRUE;
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    SetLastError(error);
    return FALSE;
}

/* The information of an entry itself, a link not followed, through a handle opened for it. */
inline BOOL GetEntryInformationW(LPCWSTR path, LPBY_HANDLE_FILE_INFORMATION info) {
    const HANDLE entry = CreateFileW(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE)
        return FALSE;
    const BOOL known = GetFileInformationByHandle(entry, info);
    const DWORD error = GetLastError();
    CloseHandle(entry);
    SetLastError(error);
    return known;
}

/* An existing entry put on the device through a handle opened on it for writing, else for
   reading (a link as the link itself). */
inline BOOL FlushEntryW(LPCWSTR path) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    const BOOL flushed = FlushFileBuffers(file);
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return flushed;
}

/* The executable's exported function of that name, if it has one. */
typedef void (*HOSTPROC)(void);
inline HOSTPROC GetHostProcedure(LPCSTR name) {
    return reinterpret_cast<HOSTPROC>(GetProcAddress(GetModuleHandleW(nullptr), name));
}

/* Exports are named by the module-definition file. */
#define CORVANE_API extern "C"
#else
#include "posix_win32.h"

/* Exports are the only names of default visibility; a version script lists them too. */
#define CORVANE_API extern "C" __attribute__((visibility("default")))
#endif

#endif
