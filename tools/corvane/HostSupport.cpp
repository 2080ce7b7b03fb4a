/* Path forms, reference-file reading, the library's location and small helpers of the host. */
#include "Host.h"

#include "Corvane.h"
#include "CorvanePath.h"
#include "TextFile.h"
#include "posix_win32.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

// Empty levels are dropped, so leading, doubled and trailing slashes leave no trace: "/a//b/"
// gives "a" and "b", and "/" gives no level.
std::vector<std::string> splitLevels(const std::string& path) {
    std::vector<std::string> levels;
    std::string level;
    for (char c : path) {
        if (c == '/') {
            if (!level.empty())
                levels.push_back(level);
            level.clear();
        } else {
            level += c;
        }
    }
    // The last level has no slash after it to push it, so it is added here.
    if (!level.empty())
        levels.push_back(level);
    return levels;
}

std::string currentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    // ERANGE means that the buffer is too small, and it is doubled until the path fits; another
    // error, such as a directory that was removed, throws.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            throw std::runtime_error(std::string("cannot read the current directory: ") +
                                     std::strerror(errno));
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// A letter and a colon are enough, with no backslash needed after them, and so is a leading
// backslash.
bool isWindowsForm(const std::string& path) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || (!path.empty() && path[0] == '\\');
}

} // namespace

// A ".." cannot be struck out as text, because the level before it may be a link to somewhere
// else. The part up to the last ".." therefore goes through realpath and must exist; what follows
// is appended as written, so it may be missing and its links stay unresolved. With /a/link/../b/c
// and link pointing to /x/y, the prefix /a/link/.. resolves to /x and the result is /x/b/c.
std::string absolutePosixPath(const std::string& path) {
    if (path.empty())
        throw UsageError("an empty path");
    const std::string full = path[0] == '/' ? path : currentDirectory() + "/" + path;
    std::vector<std::string> levels;
    for (const std::string& level : splitLevels(full))
        if (level != ".")
            levels.push_back(level);

    // The value levels.size() stands for "no '..' found"; realpath is then skipped and no level
    // has to exist.
    std::size_t lastUp = levels.size();
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] == "..")
            lastUp = i;
    std::string result;
    std::size_t next = 0;
    if (lastUp != levels.size()) {
        std::string prefix;
        for (std::size_t i = 0; i <= lastUp; ++i)
            prefix += "/" + levels[i];
        char resolved[PATH_MAX];
        if (realpath(prefix.c_str(), resolved) == nullptr)
            throw UsageError("cannot resolve '..' in " + path + ": " + std::strerror(errno));
        result = resolved;
        // Each later level brings its own slash, so a root kept here would give "//b".
        if (result == "/")
            result.clear();
        next = lastUp + 1;
    }
    for (std::size_t i = next; i < levels.size(); ++i)
        result += "/" + levels[i];
    // An empty result means the root itself, from "/" or from a ".." that climbed to it.
    return result.empty() ? "/" : result;
}

std::string toLibraryPath(const std::string& posixPath) {
    if (isWindowsForm(posixPath))
        return posixPath;
    return corvanePathFromPosix(absolutePosixPath(posixPath));
}

// A Windows form loses its trailing backslashes but is not made absolute, while a POSIX path goes
// through absolutePosixPath as in toLibraryPath.
std::string toLibraryRoot(const std::string& posixPath) {
    if (!isWindowsForm(posixPath))
        return corvanePathFromPosix(absolutePosixPath(posixPath), true);
    std::string root = posixPath;
    // Two characters always stay, so a drive keeps its letter and colon.
    while (root.size() > 2 && root.back() == '\\')
        root.pop_back();
    return root;
}

// Changes separators only: the entry stays relative, and its "." and ".." levels are not resolved.
std::string toLibraryEntry(const std::string& entry) {
    std::string result = entry;
    for (char& c : result)
        if (c == '/')
            c = '\\';
    return result;
}

std::vector<std::string> readReferenceEntries(const std::string& posixPath) {
    // The library's own reader: a regular file only, CR LF read as LF.
    std::vector<std::string> entries;
    readReferenceFile(corvanePathFromPosix(absolutePosixPath(posixPath)), entries);
    return entries;
}

std::size_t countReferenceEntries(const std::string& posixPath) {
    std::size_t count = 0;
    countReferenceLines(corvanePathFromPosix(absolutePosixPath(posixPath)), count);
    return count;
}

// Asks the dynamic loader which loaded object holds initCorvane, then follows links, so that an
// object loaded through a link gives the directory of the real file. Empty when either step fails.
std::string libraryDirectory() {
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (dladdr(reinterpret_cast<void*>(&initCorvane), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr)
        return std::string();
    return fs::path(resolved).parent_path().string();
}

// A variable that is set but empty counts as unset.
std::string configurationDirectory() {
    const char* configured = std::getenv("CORVANE_CONFIG_DIR");
    if (configured != nullptr && configured[0] != '\0')
        return configured;
    return libraryDirectory();
}

// The ini path is worked out anew at each call, so a changed CORVANE_CONFIG_DIR takes effect at
// the next one. If no directory is found, absolutePosixPath throws UsageError and the fallback is
// not used.
std::string configText(const std::string& section, const std::string& key,
                       const std::string& fallback) {
    const std::string ini =
        corvanePathFromPosix(absolutePosixPath(configurationDirectory()) + "/Corvane.ini");
    std::vector<char> buffer(1024, '\0');
    // The size passed is one less than the buffer's, so the last byte stays NUL and the text ends
    // inside the buffer.
    GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback.c_str(), buffer.data(),
                             static_cast<DWORD>(buffer.size() - 1), ini.c_str());
    return buffer.data();
}

// The fallback is put in upper case too: "FileRef.txt" comes back as "FILEREF.TXT".
std::string configurationValue(const char* section, const char* key, const char* fallback) {
    std::string value = configText(section, key, fallback);
    // The cast matters: toupper is undefined for a negative char, which a byte above 0x7F may be.
    for (char& c : value)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return value;
}

std::string backupExtension() {
    const std::string extension = configurationValue("CONFIG", "EXT", ".bak");
    // The library does not take an empty extension either: a backup never has its file's name.
    return extension.empty() ? ".BAK" : extension;
}

std::string referenceFileName() {
    return configurationValue("CONFIG", "FILEREFNAME", "FileRef.txt");
}

std::string removalListName() {
    return configurationValue("CONFIG", "REMOVEDNAME", "Removed.txt");
}

// Returns the log's name only if it could be opened just now; otherwise the result is empty and
// why holds the reason for the user.
std::string openableLog(std::string& why) {
    const std::string log = logFileName();
    if (log.empty()) {
        why = "no log: this host writes none (see the application table of Corvane.ini)";
        return log;
    }
    // Only a probe: without O_CREAT a missing log is reported and not made, and without O_TRUNC
    // the contents stay.
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        why = "no log: " + log + " cannot be opened: " + std::strerror(errno);
        return std::string();
    }
    close(fd);
    why.clear();
    return log;
}

std::string logFileName() {
    std::vector<char> buffer(CORVANE_TEXT_CAPACITY, '\0');
    if (getNameLog(buffer.data()) != 0)
        return std::string();
    return buffer.data();
}

DirectoryWalk::~DirectoryWalk() {
    if (m_fd >= 0)
        close(m_fd);
}

// Splits path into its directory, returned as a descriptor, and its last level, put in name. The
// descriptor is kept between calls, so a run of paths in one directory opens it once. It belongs
// to this object: callers must not close it, nor use it after a call for another directory.
int DirectoryWalk::entry(const std::string& path, std::string& name) {
    const std::string::size_type slash = path.rfind('/');
    name.assign(slash == std::string::npos ? path : path.substr(slash + 1));
    // A path with no slash lies in "."; for "/x" the slash is at 0 and the part before it would be
    // empty, so "/" is named.
    const std::string_view directory = slash == std::string::npos ? std::string_view(".")
                                       : slash == 0               ? std::string_view("/")
                                                    : std::string_view(path).substr(0, slash);
    if (m_fd >= 0 && directory == m_directory)
        return m_fd;
    if (m_fd >= 0)
        close(m_fd);
    m_directory.assign(directory);
    // O_PATH needs no read permission on the directory. A failed open leaves -1, so the next call
    // tries again even for the same directory.
    m_fd = open(m_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return m_fd;
}

// 250 ms gives "250.0 ms" and 1234 ms gives "1.23 s".
std::string elapsedText(std::chrono::steady_clock::time_point start) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    if (ms < 1000.0)
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    else
        std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
    return text;
}

// Maps each relative path to what identifies the entry, so two trees can be compared as values.
// File contents are held whole in memory.
TreeSnapshot snapshotTree(const std::string& root) {
    TreeSnapshot tree;
    std::error_code error;
    fs::recursive_directory_iterator it(root, error), end;
    // An error of the iterator ends the walk, and the tree then holds what was read before it.
    for (; !error && it != end; it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(root);
        const fs::file_status status = it->symlink_status();
        // symlink_status does not follow the link, so one to a directory is recorded by its target
        // and not as a directory.
        if (fs::is_symlink(status)) {
            tree[relative.string()] = "-> " + fs::read_symlink(it->path(), error).string();
        } else if (fs::is_directory(status)) {
            // The slash keeps a directory apart from an empty file of the same name, whose value
            // is also empty.
            tree[relative.string() + "/"] = std::string();
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            tree[relative.string()] = bytes.str();
        }
    }
    return tree;
}

} // namespace corvane_host
