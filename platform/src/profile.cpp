/* GetPrivateProfileStringA: reads one value of an initialization file with the rules of the
 * Windows reader.
 *
 * - The file is read whole, bytes as they are (the ANSI code page is UTF-8); a UTF-8 byte
 *   order mark at its start is skipped. Lines end with LF or CR LF; blanks (spaces, tabs)
 *   before a line are ignored.
 * - A line starting with ";" is a comment. A line starting with "[" opens a section whose
 *   name runs to the last "]" of the line (to the end of the line if there is none), without
 *   the blanks inside the brackets: "[ Spaced Section ]" is the section "Spaced Section".
 *   The section and key names asked for a value lose their surrounding blanks too.
 * - Any other line with a "=" is a key: the key is the text before the first "=", the value
 *   the text after it, both without surrounding blanks; a value enclosed in one pair of
 *   matching quotes (double or single) loses them. A line without "=" is no key. Nothing
 *   marks a comment after a value: "a ; b" is the value.
 * - Section and key names compare without regard to ASCII case. Only the first section of a
 *   name is read, and in it the first key of a name wins.
 * - File, section or key missing: the default (without its trailing blanks, as Windows
 *   documents; a null default is the empty text), and the last error ERROR_FILE_NOT_FOUND.
 * - The text is cut to nSize - 1 characters and terminated; the result is the number of
 *   characters copied.
 *
 * The enumeration forms are supported minimally: a null section lists the section names of
 * the file, a null key the key names of the (first) section, each name terminated, the list
 * ended by one more NUL; a list that does not fit is cut and ends with two NULs, and the result
 * is nSize - 2. A missing file or section gives the empty list; the default is not used.
 *
 * A relative file name is taken relative to the current directory (there is no Windows
 * directory to look in).
 */
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view stripQuotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

bool readWholeFile(const char* windowsName, std::string& content) {
    std::string path;
    if (!cvplat::toPosixPath(std::string(windowsName), path)) {
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        cvplat::setLastErrorFromErrno(errno, path.c_str());
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        cvplat::setLastErrorFromErrno(err, path.c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // Windows cannot open a directory as a file; a pipe or device would never end (the
        // open does not wait for a writer, thanks to O_NONBLOCK).
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    content.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            close(fd);
            cvplat::setLastErrorFromErrno(err, path.c_str());
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

/* One line of the file, classified. */
struct Line {
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name;  // section or key name
    std::string_view value; // key value, blanks and quotes removed
};

Line classify(std::string_view text) {
    Line line;
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == ';') {
        return line;
    }
    if (text.front() == '[') {
        text.remove_prefix(1);
        const std::size_t close = text.rfind(']');
        line.kind = Line::Section;
        line.name = trimBlanks(close == std::string_view::npos ? text : text.substr(0, close));
        return line;
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return line;
    }
    line.kind = Line::Key;
    line.name = trimBlanks(text.substr(0, equals));
    line.value = stripQuotes(trimBlanks(text.substr(equals + 1)));
    return line;
}

/* Calls visit(line) for each line of the file until it returns false. */
template <typename Visit> void forEachLine(std::string_view content, Visit visit) {
    static const char bom[] = "\xEF\xBB\xBF";
    if (content.substr(0, 3) == std::string_view(bom, 3)) {
        content.remove_prefix(3);
    }
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view text = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        if (!visit(classify(text))) {
            return;
        }
    }
}

bool findValue(std::string_view content, std::string_view section, std::string_view key,
               std::string_view& value) {
    bool inSection = false;
    bool seenSection = false;
    bool found = false;
    forEachLine(content, [&](const Line& line) {
        if (line.kind == Line::Section) {
            if (seenSection) {
                return false; // a later section of the same name is not read
            }
            inSection = equalsIgnoringAsciiCase(line.name, section);
            seenSection = inSection;
            return true;
        }
        if (inSection && line.kind == Line::Key && !line.name.empty() &&
            equalsIgnoringAsciiCase(line.name, key)) {
            value = line.value;
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

/* Names of all sections (section null) or of the keys of the first section of that name. */
std::vector<std::string_view> listNames(std::string_view content, const char* section) {
    std::vector<std::string_view> names;
    bool inSection = false;
    bool seenSection = false;
    forEachLine(content, [&](const Line& line) {
        if (line.kind == Line::Section) {
            if (section == nullptr) {
                names.push_back(line.name);
                return true;
            }
            if (seenSection) {
                return false;
            }
            inSection = equalsIgnoringAsciiCase(line.name, section);
            seenSection = inSection;
            return true;
        }
        if (section != nullptr && inSection && line.kind == Line::Key && !line.name.empty()) {
            names.push_back(line.name);
        }
        return true;
    });
    return names;
}

DWORD copyText(std::string_view text, LPSTR buffer, DWORD size) {
    const std::size_t count = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count);
}

DWORD copyNameList(const std::vector<std::string_view>& names, LPSTR buffer, DWORD size) {
    std::string list;
    for (const std::string_view name : names) {
        list.append(name.data(), name.size());
        list.push_back('\0');
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        if (list.empty()) {
            buffer[1] = '\0';
        }
        return static_cast<DWORD>(list.size());
    }
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

DWORD copyDefault(LPCSTR lpDefault, LPSTR buffer, DWORD size) {
    std::string_view text = lpDefault != nullptr ? std::string_view(lpDefault) : "";
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return copyText(text, buffer, size);
}

} // namespace

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool listing = lpAppName == nullptr || lpKeyName == nullptr;
    try {
        std::string content;
        if (lpFileName == nullptr) {
            SetLastError(ERROR_FILE_NOT_FOUND);
        } else if (readWholeFile(lpFileName, content)) {
            if (listing) {
                return copyNameList(listNames(content, lpAppName), lpReturnedString, nSize);
            }
            std::string_view value;
            if (findValue(content, trimBlanks(lpAppName), trimBlanks(lpKeyName), value)) {
                return copyText(value, lpReturnedString, nSize);
            }
            SetLastError(ERROR_FILE_NOT_FOUND);
        }
        if (listing) {
            return copyNameList({}, lpReturnedString, nSize);
        }
        return copyDefault(lpDefault, lpReturnedString, nSize);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        lpReturnedString[0] = '\0';
        return 0;
    }
}
