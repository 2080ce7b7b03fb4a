/* The directory primitives. The recursive ones (delete, merge, list) never descend through a
   link: an entry that is a link is removed, moved or listed as the entry it is, so a link
   cannot lead a walk out of its tree, and a loop of links cannot make it recurse without end.
   A null path is never read. */
#include "NU_Directory.h"

#include "C_CorvaneData.h"
#include "C_CorvaneLogger.h"
#include "C_FILE_API_Logger.h"
#include "Conversions.h"
#include "HostEvents.h"
#include "NU_File.h"
#include "Platform.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

const DWORD RETRY_PAUSE_MS = 1000;

/* Read where a call has just failed: the cause is noted for the failure a host hears of. */
std::string lastErrorText() {
    core::noteCause();
    return toString(GetLastError());
}

/* One directory search, closed at the latest when the level that opened it returns. */
class DirectorySearch {
  public:
    /* Lists the directory: its path followed by a backslash and an asterisk. The walks read
       names and attributes only, so the basic level spares the sizes and times. */
    explicit DirectorySearch(const std::string& directory)
        : m_sDirectory(directory), m_wsPrefix(toWide(directory) + L"\\") {
        const std::wstring pattern = m_wsPrefix + L"*";
        m_hSearch = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &m_data,
                                     FindExSearchNameMatch, nullptr, 0);
    }
    ~DirectorySearch() { close(); }

    bool found() const { return m_hSearch != INVALID_HANDLE_VALUE; }
    bool next() { return FindNextFileW(m_hSearch, &m_data) != FALSE; }
    void close() {
        if (found())
            FindClose(m_hSearch);
        m_hSearch = INVALID_HANDLE_VALUE;
    }

    const wchar_t* name() const { return m_data.cFileName; }
    bool isDots() const {
        return std::wcscmp(m_data.cFileName, L".") == 0 ||
               std::wcscmp(m_data.cFileName, L"..") == 0;
    }
    /* The path of the current entry: the directory, one backslash, the name. The wide form
       reuses the directory converted once for the whole search. */
    std::string narrowEntry() const {
        std::string path;
        // The name's length in units is its length in bytes for ASCII names (one allocation);
        // other names take one more.
        path.reserve(m_sDirectory.size() + 1 + std::wcslen(m_data.cFileName));
        path += m_sDirectory;
        path += '\\';
        appendNarrow(path, m_data.cFileName);
        return path;
    }
    std::wstring wideEntry() const { return m_wsPrefix + m_data.cFileName; }
    bool isDirectory() const { return (m_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    /* A directory that a walk may enter: a link to a directory is not one. */
    bool isRealDirectory() const {
        return isDirectory() && (m_data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }

  private:
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    const std::string m_sDirectory;
    const std::wstring m_wsPrefix;
    WIN32_FIND_DATAW m_data = {};
    HANDLE m_hSearch = INVALID_HANDLE_VALUE;
};

} // namespace

int NU_DirectoryExists(const char* path, int log) {
    if (path == nullptr)
        return 0;
    std::string directory = path;
    if (!directory.empty() && directory.back() == '\\')
        directory.pop_back();
    const std::wstring wideDirectory = toWide(directory);
    WIN32_FIND_DATAW data = {};
    const HANDLE search = FindFirstFileW(wideDirectory.c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return 1;
    }
    C_CorvaneLogger& logger = C_CorvaneLogger::getInstance();
    if (log != 0 && logger.isWarnOn())
        logger.logWarn("\t\tDirectory not present : " + directory);
    return 0;
}

namespace {

/* A directory, not a link to one: what a created directory may take its attributes from. */
bool isPlainDirectory(const std::string& path) {
    WIN32_FIND_DATAW found = {};
    const HANDLE search = FindFirstFileW(toWide(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

/* NU_CreateDirectory, with the attributes of the directory like when it is given. */
int createDirectory(const char* path, const std::string* like) {
    std::string text;
    int result = 0;
    if (path == nullptr || *path == '\0') {
        text += "\t\tCreateDirectory KO : ";
        if (path != nullptr)
            text += path;
    } else {
        const std::wstring widePath = toWide(path);
        result = like != nullptr
                     ? CreateDirectoryExW(toWide(*like).c_str(), widePath.c_str(), nullptr)
                     : CreateDirectoryW(widePath.c_str(), nullptr);
        if (result == 0) {
            const std::string code = lastErrorText();
            text += "\t\tCreateDirectory error : " + std::string(path) +
                    " - GetLastError : " + code + "\n";
        }
    }
    if (result == 0)
        C_CorvaneLogger::getInstance().logWarn(text);
    return result;
}

/* chekAndCreateDir; like, when given, is the directory whose attributes path takes, and
   levels how many levels of path, counted from its end, have such a template. */
int checkAndCreate(const char* path, int log, const std::string* like, int levels) {
    if (path == nullptr)
        return 0;
    if (NU_DirectoryExists(path, log) == 1)
        return 1;
    const std::string directory = path;
    const std::string::size_type separator = directory.rfind('\\');
    if (separator == std::string::npos || separator == 0)
        return 0;
    std::string parentLike;
    const std::string* parentTemplate = nullptr;
    if (like != nullptr && levels > 1) {
        const std::string::size_type likeSeparator = like->rfind('\\');
        if (likeSeparator != std::string::npos) {
            parentLike = like->substr(0, likeSeparator);
            parentTemplate = &parentLike;
        }
    }
    if (checkAndCreate(directory.substr(0, separator).c_str(), log, parentTemplate, levels - 1) ==
        0)
        return 0;
    // The journal learns of the directory before it exists, so that an update whose process
    // dies right after the creation still knows to remove it.
    if (C_CorvaneData::exists() && !C_CorvaneData::getInstance()->note('K', {directory})) {
        C_CorvaneLogger::getInstance().logDebug("\t\tchekAndCreateDir error : " + directory);
        return 0;
    }
    // A template that is missing, or is a link, gives no attributes: the level is made plain.
    const bool templated = like != nullptr && levels > 0 && isPlainDirectory(*like);
    if (createDirectory(path, templated ? like : nullptr) == 0) {
        C_CorvaneLogger::getInstance().logDebug("\t\tchekAndCreateDir error : " + directory);
        return 0;
    }
    C_CorvaneData* data = C_CorvaneData::getInstance();
    if (data != nullptr)
        data->addDirSupervision(directory);
    return 1;
}

} // namespace

int NU_CreateDirectory(const char* path) {
    return createDirectory(path, nullptr);
}

int chekAndCreateDir(const char* path, int log) {
    return checkAndCreate(path, log, nullptr, 0);
}

int chekAndCreateDirLike(const char* path, const std::string& like, int levels, int log) {
    return checkAndCreate(path, log, &like, levels);
}

int NU_RemoveEmptyDirectory(const char* path) {
    std::string text;
    int result = 0;
    if (path == nullptr || *path == '\0') {
        text += "\t\tRemoveEmptyDirectory KO : ";
        if (path != nullptr)
            text += path;
    } else {
        const std::wstring widePath = toWide(path);
        result = RemoveDirectoryW(widePath.c_str());
        if (result == 0) {
            const std::string code = lastErrorText();
            text += "\t\tRemoveEmptyDirectory error : " + std::string(path) +
                    " - GetLastError : " + code + "\n";
            // A directory just emptied may still be held open for a moment by another
            // process; this pause does not depend on the RETRY setting.
            Sleep(RETRY_PAUSE_MS);
            result = RemoveDirectoryW(widePath.c_str());
            if (result != 0) {
                text += "\t\tRemoveEmptyDirectory retry done\n";
            } else {
                const std::string retryCode = lastErrorText();
                text += "\t\tRemoveEmptyDirectory retry error : " + std::string(path) +
                        " - GetLastError : " + retryCode + "\n";
            }
        }
    }
    if (result == 0)
        C_CorvaneLogger::getInstance().logWarn(text);
    return result;
}

int NU_DeleteDirectory(const char* path, int recurse) {
    // An empty path would search "\*", the root of the drive.
    if (path == nullptr || *path == '\0')
        return 0;
    const std::string directory = path;
    DirectorySearch search(directory);
    if (!search.found())
        return 1;
    do {
        if (recurse != 0 && search.isDirectory()) {
            if (search.isDots())
                continue;
            const std::string subdirectory = search.narrowEntry();
            // A link to a directory is removed as a link; what it points at stays untouched.
            if (search.isRealDirectory() &&
                NU_DeleteDirectory(subdirectory.c_str(), recurse) == 0) {
                search.close();
                C_CorvaneLogger::getInstance().logWarn(
                    "\t\tDeleteDirectory error on (file and dir) : " + subdirectory + "\n");
                return 0;
            }
            if (NU_RemoveEmptyDirectory(subdirectory.c_str()) == 0) {
                search.close();
                C_CorvaneLogger::getInstance().logWarn(
                    "\t\tDeleteDirectory error on (empty dir) : " + subdirectory + "\n");
                return 0;
            }
        } else {
            const std::wstring file = search.wideEntry();
            if (DeleteFileW(file.c_str()) == 0) {
                const std::string code = lastErrorText();
                const std::string narrowFile = search.narrowEntry();
                search.close();
                C_CorvaneLogger::getInstance().logWarn(
                    "\t\tDeleteDirectory error on file : " + narrowFile +
                    " - GetLastError : " + code + "\n");
                return 0;
            }
        }
    } while (search.next());
    return 1;
}

namespace {

/* Moves every entry of source into the existing destination; 0 at the first failure, with
   what was moved left moved. */
int mergeDirectory(const std::string& source, const std::string& destination) {
    DirectorySearch search(source);
    if (!search.found())
        return 0;
    const std::wstring wideDestination = toWide(destination) + L"\\";
    do {
        if (search.isRealDirectory()) {
            if (search.isDots())
                continue;
            const std::string sourceEntry = search.narrowEntry();
            const std::string destinationEntry = destination + "\\" + toNarrow(search.name());
            if (NU_MoveDirectory(sourceEntry.c_str(), destinationEntry.c_str()) == 0) {
                traceWarn("\t\tMoveDirectory error from dir ", sourceEntry);
                traceWarn("\t\t\tto ", destinationEntry);
                return 0;
            }
        } else {
            // Files, and links of either kind, which move as the link itself.
            const std::wstring sourceEntry = search.wideEntry();
            const std::wstring destinationEntry = wideDestination + search.name();
            if (NU_MoveFileWide(sourceEntry.c_str(), destinationEntry.c_str()) == 0) {
                traceWarn("\t\tMoveDirectory error from file ", toNarrow(sourceEntry));
                traceWarn("\t\t\tto ", toNarrow(destinationEntry));
                return 0;
            }
        }
    } while (search.next());
    return 1;
}

} // namespace

int NU_MoveDirectory(const char* source, const char* destination) {
    const int nested = 0;
    C_FILE_API_Logger logger("NU_MoveDirectory", nested);
    int result = 1;
    if (NU_DirectoryExists(destination, 1) == 1) {
        // An empty source would merge the root of the drive.
        result = source != nullptr && *source != '\0' ? mergeDirectory(source, destination) : 0;
        if (result == 1) {
            result = NU_RemoveEmptyDirectory(source);
            if (result != 0) {
                traceDebug("\t\tMoveDirectory done from ", source);
                traceDebug("\t\t\tto ", destination);
            } else {
                traceWarn("\t\tMoveDirectory error from ", source);
                traceWarn("\t\t\tto ", destination);
            }
        }
    } else if (source == nullptr || *source == '\0' || destination == nullptr ||
               *destination == '\0') {
        result = 0;
    } else {
        const std::wstring wideSource = toWide(source);
        const std::wstring wideDestination = toWide(destination);
        if (NU_MoveFileWide(wideSource.c_str(), wideDestination.c_str()) != 0) {
            result = 1;
            traceDebug("\t\tMoveDirectory done from ", source);
            traceDebug("\t\t\tto ", destination);
        } else {
            result = 0;
            traceWarn("\t\tMoveDirectory error from ", source);
            traceWarn("\t\t\tto ", destination);
        }
    }
    logger.setOutParam("Result ", toString(result));
    logger.traceParams(1);
    return result;
}

namespace {

/* Lists one directory of the tree; false at the first directory that could not be read
   whole, named in unseen. */
bool listTree(const std::string& directory, std::vector<std::string>& list, std::string& unseen) {
    DirectorySearch search(directory);
    if (!search.found()) {
        unseen = directory;
        return false;
    }
    std::wstring lastName;
    bool more = true;
    do {
        lastName = search.name();
        if (search.isRealDirectory()) {
            if (!search.isDots() && !listTree(search.narrowEntry(), list, unseen))
                return false;
        } else {
            // Files, and links, which are listed as entries of their own.
            list.push_back(search.narrowEntry());
        }
        more = search.next();
    } while (more);
    // A search that stopped before its end has left entries unseen.
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        unseen = directory;
        return false;
    }
    // "." and ".." come first in a search, so ".." last means the directory holds nothing.
    if (lastName == L"..")
        list.push_back(directory + "\\");
    return true;
}

} // namespace

int NU_ListDirectory(const char* root, std::vector<std::string>& list, std::string& unseen) {
    // A missing root is an empty tree; its existence test writes its Warn record.
    if (root == nullptr || NU_DirectoryExists(root, 1) == 0)
        return 1;
    return listTree(root, list, unseen) ? 1 : 0;
}
