/* Windows paths onto the POSIX tree: the drive Z: is the root, "\" and "/" both separate. */
#include "internal.h"

#include <cwchar>

namespace cvplat {

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

bool toPosixPath(const std::string& winPath, std::string& posixPath) {
    std::size_t start = 0;
    std::string out;
    if (winPath.size() >= 2 && winPath[1] == ':' && isAsciiLetter(winPath[0])) {
        if (winPath[0] != 'Z' && winPath[0] != 'z') {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        /* The root is the only directory of Z:, so "Z:name" names an entry of the root too. */
        start = 2;
        out.push_back('/');
        if (start < winPath.size() && isSeparator(winPath[start]))
            ++start;
    }
    out.reserve(out.size() + winPath.size() - start);
    for (std::size_t i = start; i < winPath.size(); ++i)
        out.push_back(winPath[i] == '\\' ? '/' : winPath[i]);
    posixPath.swap(out);
    return true;
}

bool toPosixPath(const wchar_t* winPath, std::string& posixPath) {
    if (winPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    /* The same rules as above, worked in place on the converted text: every Win32 call of
       the library passes through here, most of them with a path of the Z: drive. */
    std::string path = wideToNarrow(winPath, std::wcslen(winPath));
    std::size_t start = 0;
    if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) {
        if (path[0] != 'Z' && path[0] != 'z') {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        start = path.size() > 2 && isSeparator(path[2]) ? 2 : 1;
        path[start] = '/';
    }
    for (std::size_t i = start; i < path.size(); ++i)
        if (path[i] == '\\')
            path[i] = '/';
    if (start != 0)
        path.erase(0, start);
    posixPath.swap(path);
    return true;
}

} // namespace cvplat
