#include "EntryPath.h"

#include "Text.h"
#include "Platform.h"

namespace {
bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/* A level that climbs out of its parent, or that starts a path on another drive. */
bool leavesParent(const std::string& level) {
    if (level == "..")
        return true;
    return level.size() >= 2 && isAsciiLetter(level[0]) && level[1] == ':';
}
} // namespace

bool entryStaysInRoot(const std::string& root, const std::string& entry, bool isDirectory) {
    if (root.empty())
        return false;
    if (entry.empty())
        return isDirectory;
    // The system sees the path only up to a NUL; an entry is refused rather than cut.
    if (entry.find('\0') != std::string::npos)
        return false;
    // Without a leading separator, "root" + "x" names the sibling "rootx".
    if (!isSeparator(entry[0]))
        return false;
    std::string level;
    for (char c : entry) {
        if (isSeparator(c)) {
            if (leavesParent(level))
                return false;
            level.clear();
        } else {
            level += c;
        }
    }
    return !leavesParent(level);
}

std::string parentOf(const std::string& path) {
    const std::string::size_type last = path.rfind('\\');
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

int entryLevels(const std::string& entry) {
    int levels = 0;
    for (char c : entry)
        if (c == '\\')
            ++levels;
    return levels;
}

bool LinkGuard::isLink(const std::string& relative) {
    if (m_sPlainLevels.count(relative) != 0)
        return false;
    WIN32_FIND_DATAW found = {};
    const HANDLE search = FindFirstFileW(toWide(m_sRoot + relative).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false; // absent: the existence checks that follow report it
    FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return true;
    m_sPlainLevels.insert(relative);
    return false;
}

bool LinkGuard::staysOffLinks(const std::string& entry) {
    // Every level that a separator ends; the last level, the entry itself, may be a link.
    for (std::string::size_type at = 1; at < entry.size(); ++at)
        if (isSeparator(entry[at]) && !isSeparator(entry[at - 1]) && isLink(entry.substr(0, at)))
            return false;
    return true;
}

ConfinedTrees::~ConfinedTrees() {
    for (; m_count > 0; --m_count)
        EndConfinement();
}

void ConfinedTrees::add(const char* root, bool installed) {
    if (root == nullptr || *root == '\0')
        return;
    if (BeginConfinementW(toWide(root).c_str(), installed ? CONFINE_FOLLOW_OLD_LINKS : 0))
        ++m_count;
}

bool isLinkRefusal() {
    return GetLastError() == ERROR_CANT_RESOLVE_FILENAME;
}
