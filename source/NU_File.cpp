/* The single-file primitives. Each attempt is one system call; a failed attempt is followed
   by a more permissive or more basic one only when RETRY is on, after a pause of 1000 ms.
   A null path is never read: the call fails before any system call. */
#include "NU_File.h"

#include "C_CorvaneData.h"
#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "HostEvents.h"
#include "Platform.h"

#include <string>
#include <utility>

namespace {

// Sleep blocks the calling thread, so with RETRY on, a copy or rename that fails all its attempts
// holds its caller for two pauses, 2000 ms, and a move or delete for one.
const DWORD RETRY_PAUSE_MS = 1000;

/* Read at the moment an attempt has failed, never cached: the store may be created by
   this very call. */
bool retryOn() {
    // A store that does not exist yet counts as RETRY off, so a failure then ends after its first
    // attempt.
    const C_CorvaneData* data = C_CorvaneData::getInstance();
    return data != nullptr && data->m_bRetry;
}

/* Read where a call has just failed: the cause is noted for the failure a host hears of. */
std::string lastErrorText() {
    core::noteCause();
    return toString(GetLastError());
}

/* The attempts of a move, shared by the narrow and the wide entry points; only the text of
   a failure without retry differs between them. The narrow paths are taken only for a
   record that will be written: the wide entry point has to convert them first. The record
   of a move is one Debug record when it succeeded, one Warn record when it failed. */
template <typename NarrowPaths>
int moveAttempts(const std::wstring& wideSource, const std::wstring& wideDestination,
                 const NarrowPaths& narrowPaths, const char* koText) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    std::string text;
    int result = 0;
    // Without MOVEFILE_COPY_ALLOWED this attempt fails when the destination is on another volume,
    // but it does replace an existing file.
    if (MoveFileExW(wideSource.c_str(), wideDestination.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (logger.isDebugOn()) {
            const auto paths = narrowPaths();
            text += "\t\tMoveFile done from : " + paths.first + " to " + paths.second + "\n";
        }
        result = 1;
    } else {
        // Taken before narrowPaths() runs, because its conversions could change the last error.
        const std::string code = lastErrorText();
        const auto paths = narrowPaths();
        const std::string& source = paths.first;
        const std::string& destination = paths.second;
        if (retryOn()) {
            // The first error stays in the text even if the retry succeeds. The single record then
            // holds both lines, "error from" and "retry done", and goes out at Debug level because
            // the final outcome decides the level.
            text += "\t\tMoveFile error from : " + source + " to " + destination +
                    " - GetLastError : " + code + "\n";
            Sleep(RETRY_PAUSE_MS);
            // MoveFileW covers a different case from the first attempt: it may carry a file to
            // another volume by copying, but it refuses a destination that already exists.
            if (MoveFileW(wideSource.c_str(), wideDestination.c_str())) {
                text += "\t\tMoveFile retry done from : " + source + " to " + destination + "\n";
                result = 1;
            } else {
                const std::string retryCode = lastErrorText();
                text += "\t\tMoveFile retry error from : " + source + " to " + destination +
                        " - GetLastError : " + retryCode + "\n";
            }
        } else {
            // koText brings its own punctuation, so the narrow entry point yields "KO from a to b"
            // and the wide one "KO from : a to b".
            text += koText + source + " to " + destination + " - GetLastError : " + code + "\n";
        }
    }
    if (result != 0)
        logger.logDebug(text);
    else
        logger.logWarn(text);
    return result;
}

/* over: the copy replaces an existing destination in one step (the replaced file of an update
   that keeps its backup as a second name), instead of failing on it. */
int copyAttempts(const char* source, const char* destination, DWORD copyFlags, bool over) {
    const std::wstring wideSource = toWide(source);
    const std::wstring wideDestination = toWide(destination);
    const BOOL first = over ? CopyFileOverW(wideSource.c_str(), wideDestination.c_str(), copyFlags)
                            : CopyFileExW(wideSource.c_str(), wideDestination.c_str(), nullptr,
                                          nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS | copyFlags);
    if (first) {
        traceDebug("\t\tCopyFile done from ", source);
        traceDebug("\t\t\tto ", destination);
        return 1;
    }
    const std::string code = lastErrorText();
    if (!retryOn()) {
        traceWarn("\t\tCopyFile KO from ", source);
        traceWarn("\t\t\tto ", destination, code);
        return 0;
    }
    traceWarn("\tCopyFile error from ", source);
    traceWarn("\t\tto ", destination, code);
    Sleep(RETRY_PAUSE_MS);
    // CopyFileW with overwrite allowed, or the same through CopyFileExW when flags are added.
    const BOOL copied = over ? CopyFileOverW(wideSource.c_str(), wideDestination.c_str(), copyFlags)
                        : copyFlags == 0
                            ? CopyFileW(wideSource.c_str(), wideDestination.c_str(), FALSE)
                            : CopyFileExW(wideSource.c_str(), wideDestination.c_str(), nullptr,
                                          nullptr, nullptr, copyFlags);
    if (copied) {
        traceDebug("\t\tCopyFile retry done from ", source);
        traceDebug("\t\t\tto ", destination);
        return 1;
    }
    const std::string retryCode = lastErrorText();
    traceWarn("\t\tCopyFile retry error from ", source);
    traceWarn("\t\t\tto ", destination, retryCode);
    Sleep(RETRY_PAUSE_MS);
    if (crt_rename(source, destination) == 0) {
        traceDebug("\t\tCopyFile retry2 done from ", source);
        traceDebug("\t\t\tto ", destination);
        return 1;
    }
    traceWarn("\t\tCopyFile retry2 error from ", source);
    traceWarn("\t\t\tto ", destination);
    return 0;
}

/* The first attempt of a rename: a plain one, one that replaces newName in one step, or the
   second name that keeps oldName where it is (a backup). */
enum RenameKind { RENAME_PLAIN, RENAME_OVER, RENAME_AS_SECOND_NAME };

/* Where a second name cannot be made at all, the backup is made by a rename, as it always was:
   a file system without hard links, a link the system refuses to make (another owner's file),
   one name too many. */
bool noSecondName(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_NOT_SAME_DEVICE ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_GEN_FAILURE || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_INVALID_PARAMETER;
}

BOOL firstRename(const std::wstring& wideOld, const std::wstring& wideNew, const char* oldName,
                 const char* newName, RenameKind kind) {
    if (kind == RENAME_OVER)
        return MoveFileExW(wideOld.c_str(), wideNew.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (kind == RENAME_AS_SECOND_NAME) {
        if (CreateHardLinkW(wideNew.c_str(), wideOld.c_str(), nullptr))
            return TRUE;
        if (!noSecondName(GetLastError()))
            return FALSE;
        // Said, so that no failed call goes unrecorded; the rename leaves the path empty for
        // a moment, which a second name would not have.
        traceWarn("\t\tRenameFile : no second name for the backup, the file is renamed ",
                  std::string(oldName) + " to " + newName, lastErrorText());
    }
    return MoveFileExW(wideOld.c_str(), wideNew.c_str(), MOVEFILE_WRITE_THROUGH);
}

int renameAttempts(const char* oldName, const char* newName, RenameKind kind = RENAME_PLAIN) {
    const std::wstring wideOld = toWide(oldName);
    const std::wstring wideNew = toWide(newName);
    if (firstRename(wideOld, wideNew, oldName, newName, kind)) {
        traceDebug("\t\tRenameFile done from ", oldName);
        traceDebug("\t\t\tto ", newName);
        return 1;
    }
    const std::string code = lastErrorText();
    if (!retryOn()) {
        traceWarn("\t\tRenameFile KO from ", oldName);
        traceWarn("\t\t\tto ", newName, code);
        return 0;
    }
    traceWarn("\t\tRenameFile error from ", oldName);
    traceWarn("\t\t\tto ", newName, code);
    Sleep(RETRY_PAUSE_MS);
    if (MoveFileW(wideOld.c_str(), wideNew.c_str())) {
        traceInfo("\t\tRenameFile retry done");
        traceDebug("\t\tRenameFile done from ", oldName);
        traceDebug("\t\t\tto ", newName);
        return 1;
    }
    const std::string retryCode = lastErrorText();
    traceInfo("\t\tRenameFile retry error");
    traceWarn("\t\tRenameFile error from ", oldName);
    traceWarn("\t\t\tto ", newName, retryCode);
    Sleep(RETRY_PAUSE_MS);
    if (crt_rename(oldName, newName) == 0) {
        traceInfo("\t\tRenameFile retry 2 done");
        // The e acute is the single Windows-1252 byte 0xE9, kept apart so that no following
        // character can be read into the escape.
        traceDebug("\t\tRenameFile effectu"
                   "\xE9",
                   oldName);
        traceDebug("\t\t\tvers", newName);
        return 1;
    }
    traceInfo("\t\tRenameFile retry2 error");
    traceWarn("\t\tRenameFile retry2 error from ", oldName);
    traceWarn("\t\t\tto ", newName);
    return 0;
}

int copyFile(const char* source, const char* destination, DWORD copyFlags, bool over) {
    const int nested = 0;
    C_FILE_API_Logger logger("NU_CopyFile", nested);
    int result = 0;
    if (source != nullptr && destination != nullptr)
        result = copyAttempts(source, destination, copyFlags, over);
    logger.setOutParam("Result ", toString(result));
    logger.traceParams(1);
    return result;
}

int renameFile(const char* oldName, const char* newName, RenameKind kind) {
    const int nested = 0;
    C_FILE_API_Logger logger("NU_RenameFile", nested);
    int result = 0;
    if (oldName != nullptr && newName != nullptr)
        result = renameAttempts(oldName, newName, kind);
    logger.setOutParam("Result ", toString(result));
    logger.traceParams(1);
    return result;
}
} // namespace

// The text gathers every failed attempt but is written only if the file could not be deleted, so a
// deletion that succeeds on the retry leaves no record here.
int NU_DeleteFile(const char* path) {
    std::string text;
    int result = 0;
    if (path == nullptr || *path == '\0') {
        text += "\t\tDeleteFile KO : ";
        if (path != nullptr)
            text += path;
    } else {
        const std::wstring widePath = toWide(path);
        // The system promises only a nonzero value for success, so callers should compare the
        // result with 0, not with 1.
        result = DeleteFileW(widePath.c_str());
        if (result == 0) {
            const std::string code = lastErrorText();
            text +=
                "\t\tDeleteFile error : " + std::string(path) + " - GetLastError : " + code + "\n";
            if (retryOn()) {
                Sleep(RETRY_PAUSE_MS);
                // Returns 0 on success, hence the explicit result of 1 below.
                if (crt_remove(path) == 0) {
                    text += "\t\tDeleteFile : retry done\n";
                    result = 1;
                } else {
                    text += "\t\tDeleteFile retry error : " + std::string(path) + "\n";
                }
            }
        }
    }
    if (result == 0)
        C_CorvaneLogger::getInstance().logWarn(text);
    return result;
}

// A null path returns 0 without a record. An empty one is passed on and left to the system call to
// judge.
int NU_MoveFile(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr)
        return 0;
    return moveAttempts(
        toWide(source), toWide(destination),
        [source, destination] {
            return std::make_pair(std::string(source), std::string(destination));
        },
        "\t\tMoveFile KO from ");
}

int NU_MoveFileWide(const wchar_t* source, const wchar_t* destination) {
    if (source == nullptr || destination == nullptr)
        return 0;
    // The lambda delays toNarrow until moveAttempts asks for the paths, so a successful move with
    // Debug off converts nothing. It captures bare pointers, which is enough because it runs
    // before this call returns.
    return moveAttempts(
        source, destination,
        [source, destination] { return std::make_pair(toNarrow(source), toNarrow(destination)); },
        "\t\tMoveFile KO from : ");
}

int NU_CopyFile(const char* source, const char* destination) {
    return NU_CopyFileEx(source, destination, 0);
}

int NU_CopyFileEx(const char* source, const char* destination, DWORD copyFlags) {
    return copyFile(source, destination, copyFlags, false);
}

int NU_CopyFileOver(const char* source, const char* destination, DWORD copyFlags) {
    return copyFile(source, destination, copyFlags, true);
}

int NU_RenameFile(const char* oldName, const char* newName) {
    return renameFile(oldName, newName, RENAME_PLAIN);
}

int NU_BackUpFile(const char* path, const char* backup) {
    return renameFile(path, backup, RENAME_AS_SECOND_NAME);
}

int NU_RenameFileOver(const char* oldName, const char* newName) {
    return renameFile(oldName, newName, RENAME_OVER);
}

void NU_TraceRenameDone(const char* oldName, const char* newName) {
    const int nested = 0;
    C_FILE_API_Logger logger("NU_RenameFile", nested);
    traceDebug("\t\tRenameFile done from ", oldName);
    traceDebug("\t\t\tto ", newName);
    logger.setOutParam("Result ", toString(1));
    logger.traceParams(1);
}

int NU_FileExists(const char* path) {
    if (path == nullptr)
        return 0;
    const std::wstring widePath = toWide(path);
    WIN32_FIND_DATAW data = {};
    const HANDLE search = FindFirstFileW(widePath.c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return 1;
    }
    NU_TraceFileMissing(path);
    return 0;
}

void NU_TraceFileMissing(const char* path) {
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (logger.isWarnOn())
        logger.logWarn("\t\tfile not exist : " + std::string(path));
}
