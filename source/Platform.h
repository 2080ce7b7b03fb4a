/* The seam between the library and the system: the only place that decides where the Win32
   names come from. Every unit of the library includes this header and nothing
   system-specific; the library's code is written against the Win32 calls alone. */
#ifndef CORVANE_PLATFORM_H
#define CORVANE_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#include <cstdio>
#include <string>

/* The C runtime as the library uses it: narrow paths, text mode streams. */
inline int crt_rename(const char* oldName, const char* newName) {
    return rename(oldName, newName);
}
inline int crt_remove(const char* path) {
    return remove(path);
}
inline std::FILE* crt_fopen(const char* path, const char* mode) {
    return fopen(path, mode);
}
inline int crt_fflush(std::FILE* stream) {
    return fflush(stream);
}
inline std::string crt_native_path(const char* path) {
    return path;
}
/* A reference file; the POSIX layer refuses one that is not a regular file. */
inline std::FILE* crt_fopen_regular(const char* path, const char* mode) {
    return fopen(path, mode);
}

/* The trees of an update are confined by the POSIX layer; Win32 opens no more through a
   link than its callers ask, so there is nothing to set. */
#define CONFINE_FOLLOW_OLD_LINKS 0x00000001
inline BOOL BeginConfinementW(LPCWSTR, DWORD) {
    return TRUE;
}
inline void EndConfinement() {}

/* Exports are named by the module-definition file. */
#define CORVANE_API extern "C"
#else
#include "posix_win32.h"

/* Exports are the only names of default visibility; a version script lists them too. */
#define CORVANE_API extern "C" __attribute__((visibility("default")))
#endif

#endif
