#include "EntryPath.h"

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

bool entryStaysInRoot(const std::string& entry, bool isDirectory) {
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
