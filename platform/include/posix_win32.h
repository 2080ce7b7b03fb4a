/* The subset of the Win32 API that Corvane calls, implemented on POSIX.
 *
 * Only the seam header of the library (source/Platform.h) includes this file, and only
 * when it is not compiled for Windows. Semantics follow Windows where the library relies on
 * them: paths in Windows form (Z: is the POSIX root), UTF-8 as the ANSI code page with a
 * lossless escape for bytes that are not UTF-8, Win32 error codes through GetLastError.
 */
#ifndef CORVANE_POSIX_WIN32_H
#define CORVANE_POSIX_WIN32_H

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#define WINAPI
#define APIENTRY
#define CALLBACK

typedef int BOOL;
typedef int INT;
typedef unsigned int UINT;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int64_t LONGLONG;
typedef wchar_t WCHAR;
typedef char CHAR;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* LPBOOL;
typedef DWORD* LPDWORD;
typedef UINT* PUINT;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* LPCCH;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* LPCWCH;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)

#define CP_ACP 0
#define CP_UTF8 65001

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001
#define COPY_FILE_COPY_SYMLINK 0x00000800
/* The layer's own flag (platform/src/copy.cpp, "Installing by a second name"): the copy may be a
   second name of the source (a hard link) where that gives exactly what the copy would, for a
   source whose own name goes once the target is in use. On Windows it is 0. */
#define COPY_FILE_LINK_WHEN_SAME 0x40000000

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_PROTECT 19
#define ERROR_WRITE_FAULT 29
#define ERROR_GEN_FAILURE 31
#define ERROR_READ_FAULT 30
#define ERROR_SHARING_VIOLATION 32
#define ERROR_FILE_EXISTS 80
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_TOO_MANY_LINKS 1142
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_CANT_RESOLVE_FILENAME 1921
#define ERROR_UNABLE_TO_REMOVE_REPLACED 1175
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature; /* 0xFEEF04BD */
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define HIWORD(l) ((WORD)((((DWORD)(l)) >> 16) & 0xffff))
#define LOWORD(l) ((WORD)(((DWORD)(l)) & 0xffff))

typedef DWORD(CALLBACK* LPPROGRESS_ROUTINE)(LONGLONG, LONGLONG, LONGLONG, LONGLONG, DWORD, DWORD,
                                            HANDLE, HANDLE, LPVOID);

/* Errors. The last error is thread-local. */
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);
namespace cvplat {
/* The one errno to Win32 table. The path gives context where Windows distinguishes
   (ENOENT is 3 when the parent is missing); it may be null. A last error set from an errno
   value leaves errno at that value, so that a caller can tell both. */
DWORD errnoToWin32(int err, const char* posixPath);
} // namespace cvplat

/* Files. */
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
/* linkat: a second name lpFileName for the entry lpExistingFileName (a link is linked as the
   link itself). An existing lpFileName fails with ERROR_ALREADY_EXISTS, a directory with
   ERROR_ACCESS_DENIED, another file system with ERROR_NOT_SAME_DEVICE. */
BOOL WINAPI CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName,
                            LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                        LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                        DWORD dwCopyFlags);
/* The copy keeps what cp -a keeps: the owner and group where the process may set them, the
   permission bits (the set-id and sticky bits only with the owner), the access and
   modification times, the extended attributes of every namespace the process may write (ACLs
   included, SELinux labels not: they follow the target directory) and the holes of a sparse
   file. With COPY_FILE_COPY_SYMLINK a source that is a symbolic link is copied as the same
   link, never followed. */
BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
/* The layer's own call: a copy that replaces an existing target in one step. Here it is
   CopyFileExW without COPY_FILE_FAIL_IF_EXISTS, which never writes into the target: the copy is
   made apart and renamed over it. On Windows, source/Platform.h makes it a copy to a
   temporary name and a replacing move, since CopyFileExW there overwrites the target in place. */
BOOL WINAPI CopyFileOverW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwCopyFlags);
/* Replaces a file by another, keeping the replaced file's permission bits, in one rename.
   Fails with ERROR_FILE_NOT_FOUND when the replaced file does not exist. The backup name,
   flags and reserved arguments must be null or 0. */
BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                         LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                         LPVOID lpReserved);

/* Handles: a file opened to make it durable, the journal of an update (created, appended to,
   read back and locked), and any entry opened without access to learn its identity. */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_APPEND_DATA 0x00000004
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define ERROR_LOCK_VIOLATION 33
/* CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS create a regular file (mode 0666 less the umask);
   an access of 0 opens the entry itself, a link included with FILE_FLAG_OPEN_REPARSE_POINT,
   and only its identity can be asked; FILE_FLAG_BACKUP_SEMANTICS lets a directory open. With
   an access, FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, not followed: a handle that
   can flush it (its directory's). */
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
/* Writes the file's data, metadata and name to the device. A file this handle created or
   opened for appending: an fsync of the file (and, when the handle created it, of its
   directory). Any other file: a syncfs of the file system that holds it, unless the file has
   not changed since the last one began. */
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI CloseHandle(HANDLE hObject);

typedef struct _OVERLAPPED {
    std::uintptr_t Internal;
    std::uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* Synchronous only: the overlapped argument must be null. A handle opened with
   FILE_APPEND_DATA writes at the end of the file, each call in one write. */
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);

/* The whole file is locked or unlocked whatever the range (flock): the lock belongs to the
   handle and goes with it, also when the process dies. Another handle's lock fails the call
   with ERROR_LOCK_VIOLATION under LOCKFILE_FAIL_IMMEDIATELY, and waits for it otherwise. */
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002
BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                       DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped);
BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                         DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped);

/* The identity of an open entry: its file system (the low 32 bits of the device number) and
   its index (the inode number), with its attributes, size and link count; its modification
   and access times, and its creation time where the file system keeps a birth time (zero
   where it does not). */
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                       LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
/* The layer's own call: what GetFileInformationByHandle gives for a handle opened on the entry
   itself (no access, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT: a link is not
   followed), in one look-up of the entry, confined as CreateFileW is. On Windows,
   source/Platform.h opens that handle. */
BOOL WINAPI GetEntryInformationW(LPCWSTR lpFileName,
                                 LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
/* The same of the entry lpName in the directory open as dirfd (a POSIX descriptor), for a POSIX
   caller that walks a tree a directory at a time; not confined. No Windows counterpart. */
BOOL GetEntryInformationAt(int dirfd, const char* lpName,
                           LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
/* The layer's own call: puts an existing entry, its data, its metadata and its name, on the
   device (a link as the link itself), as FlushFileBuffers of a handle opened on it for writing
   or else for reading, with FILE_FLAG_OPEN_REPARSE_POINT, would. Here it is one look-up of the
   entry when a syncfs since its last change covers it (after a copy of many files, every file
   but the first), confined as CreateFileW is. On Windows, source/Platform.h opens that
   handle. */
BOOL WINAPI FlushEntryW(LPCWSTR lpFileName);

/* Directories. */
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
/* Creates lpNewDirectory with the attributes of the existing directory lpTemplateDirectory:
   its permission bits whatever the umask (the set-id and sticky bits only with the owner), its
   owner and group where the process may set them, and its extended attributes as a copy keeps
   them. A template that does not exist fails the call, as on Windows. */
BOOL WINAPI CreateDirectoryExW(LPCWSTR lpTemplateDirectory, LPCWSTR lpNewDirectory,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);

/* Directory search: a last component "*" lists the directory ("." and ".." first, then the
   other entries ordered by upper-cased bytes, then by bytes); any other last component is
   one exact look-up. The whole directory is read when the search starts. */
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
/* The same search at a chosen level. At FindExInfoBasic the records of a listing hold the name
   and the attributes only, their size and times zero: here those cost one lstat an entry,
   which a caller that reads names and attributes need not pay. An exact look-up still gives
   them. Only FindExSearchNameMatch and the advisory FindExSearchLimitToDirectories are taken,
   with no filter and no additional flag but FIND_FIRST_EX_LARGE_FETCH. */
typedef enum _FINDEX_INFO_LEVELS {
    FindExInfoStandard,
    FindExInfoBasic,
    FindExInfoMaxInfoLevel
} FINDEX_INFO_LEVELS;
typedef enum _FINDEX_SEARCH_OPS {
    FindExSearchNameMatch,
    FindExSearchLimitToDirectories,
    FindExSearchLimitToDevices,
    FindExSearchMaxSearchOp
} FINDEX_SEARCH_OPS;
#define FIND_FIRST_EX_CASE_SENSITIVE 0x00000001
#define FIND_FIRST_EX_LARGE_FETCH 0x00000002
HANDLE WINAPI FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId,
                               LPVOID lpFindFileData, FINDEX_SEARCH_OPS fSearchOp,
                               LPVOID lpSearchFilter, DWORD dwAdditionalFlags);
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

/* Process. */
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI GetCurrentProcessId(void);
/* The module's file in Windows form (Z:\...); a null module names the host executable. */
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

/* Configuration. */
DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);

/* Version records. "X.dll" names the module libX.so loaded in this process. */
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);

/* Text. CP_ACP and CP_UTF8 are both UTF-8, lossless for every byte string. */
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

/* Confinement, the layer's own calls (no Win32 counterpart: on Windows they do nothing).
   Between BeginConfinementW and the matching EndConfinement, every file call of the layer
   (the Win32 calls and the runtime library's) on a path below root resolves that path
   beneath root at the moment of the call and fails with ERROR_CANT_RESOLVE_FILENAME (errno
   ELOOP for the runtime calls) where a level below root is a link; an entry that is itself a
   link is moved, renamed or deleted as the link, and is not opened. Root itself may lie below
   links. With CONFINE_FOLLOW_OLD_LINKS, a directory link below root that is older than the
   first confinement of root in this process is followed. Confinements nest; the latest root
   that holds a path decides. */
#define CONFINE_FOLLOW_OLD_LINKS 0x00000001
BOOL WINAPI BeginConfinementW(LPCWSTR lpRoot, DWORD dwFlags);
void WINAPI EndConfinement(void);

/* The host program's own function of that name, when the program exports one (a host that
   listens to the library's events, HostEvents.h); null otherwise. The layer's own call: on
   Windows, source/Platform.h asks the executable's module with GetProcAddress. */
typedef void (*HOSTPROC)(void);
HOSTPROC WINAPI GetHostProcedure(LPCSTR lpName);

/* The runtime library with the Windows C runtime's behaviour: rename never replaces an
   existing target, remove deletes a file and fails on a directory, narrow text streams
   translate LF to CR LF on output and CR LF to LF on input ("b" in the mode turns that
   off), "x" opens exclusively and "c" makes crt_fflush and the close commit the data to
   disk. Paths are narrow Windows paths. */
int crt_rename(const char* oldName, const char* newName);
int crt_remove(const char* path);
std::FILE* crt_fopen(const char* path, const char* mode);
/* As crt_fopen, for a file that must be a regular one (a reference file): a FIFO, a device, a
   socket, a directory or a link at the last level does not open (EACCES, ELOOP for a link).
   No open of either kind waits for a FIFO's other end. */
std::FILE* crt_fopen_regular(const char* path, const char* mode);
/* fflush, and on a commit-mode stream the commit of what it has written: on Windows fflush
   itself commits such a stream, which stdio cannot be told to do here. */
int crt_fflush(std::FILE* stream);
/* The path under which other libraries of the process (log4cxx) open the file that the
   Windows path names; empty when it names nothing (another drive). */
std::string crt_native_path(const char* path);

#endif
