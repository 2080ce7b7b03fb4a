/* Path mapping: a Windows path and the POSIX path it names, through the narrow and the wide
 * entry points and crt_native_path alike; every POSIX path survives the trip to its Z: form
 * and back; and a reference-file entry that entryStaysInRoot accepts never leads out of the
 * root it is joined to (fixed roots and a fuzzed one), once "." and ".." are resolved. */
#include "EntryPath.h"
#include "fuzz_support.h"
#include "internal.h"

#include <string>
#include <vector>

namespace {

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string slashes(std::string text) {
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

/* The path as the kernel walks it, lexically: ".", ".." and empty levels resolved. */
std::string resolved(const std::string& absolute) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t slash = absolute.find('/', start);
        if (slash == std::string::npos)
            slash = absolute.size();
        const std::string level = absolute.substr(start, slash - start);
        if (level == "..") {
            if (!levels.empty())
                levels.pop_back();
        } else if (!level.empty() && level != ".") {
            levels.push_back(level);
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& level : levels)
        out += "/" + level;
    return out.empty() ? "/" : out;
}

void mapping(const std::string& text) {
    std::string posix;
    SetLastError(ERROR_SUCCESS);
    const bool ok = cvplat::toPosixPath(text, posix);
    const bool otherDrive =
        text.size() >= 2 && text[1] == ':' && isLetter(text[0]) && text[0] != 'Z' && text[0] != 'z';
    FUZZ_CHECK(ok != otherDrive, "\"%s\" mapped: %d", fuzz::shown(text).c_str(), ok);
    if (!ok) {
        FUZZ_CHECK(GetLastError() == ERROR_PATH_NOT_FOUND, "last error %u", GetLastError());
        if (text.find('\0') == std::string::npos)
            FUZZ_CHECK(crt_native_path(text.c_str()).empty(), "native path of another drive");
        return;
    }
    FUZZ_CHECK(posix.find('\\') == std::string::npos, "a backslash survived in \"%s\"",
               fuzz::shown(posix).c_str());
    const bool onZ = text.size() >= 2 && text[1] == ':' && isLetter(text[0]);
    if (onZ) {
        FUZZ_CHECK(!posix.empty() && posix[0] == '/', "Z: did not map to the root");
        std::string rest = text.substr(2);
        if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/'))
            rest.erase(0, 1);
        FUZZ_CHECK(posix == "/" + slashes(rest), "\"%s\" became \"%s\"", fuzz::shown(text).c_str(),
                   fuzz::shown(posix).c_str());
    } else {
        FUZZ_CHECK(posix == slashes(text), "\"%s\" became \"%s\"", fuzz::shown(text).c_str(),
                   fuzz::shown(posix).c_str());
    }
    if (text.find('\0') != std::string::npos)
        return;
    FUZZ_CHECK(crt_native_path(text.c_str()) == posix, "crt_native_path differs");
    const std::wstring wide = cvplat::narrowToWide(text.data(), text.size());
    std::string fromWide;
    FUZZ_CHECK(cvplat::toPosixPath(wide.c_str(), fromWide) && fromWide == posix,
               "the wide path of \"%s\" became \"%s\"", fuzz::shown(text).c_str(),
               fuzz::shown(fromWide).c_str());
}

void roundTrip(const std::string& text) {
    // A POSIX path: absolute, no backslash (the one byte it cannot keep in Windows form).
    const std::string posix = "/" + slashes(text);
    std::string back;
    FUZZ_CHECK(cvplat::toPosixPath(fuzz::windowsPath(posix), back) && back == posix,
               "\"%s\" came back as \"%s\"", fuzz::shown(posix).c_str(), fuzz::shown(back).c_str());
}

/* What the reference-file code does with an entry: root + entry, handed to the system. */
void entry(const std::string& root, const std::string& text, bool isDirectory) {
    if (!entryStaysInRoot(root, text, isDirectory))
        return;
    FUZZ_CHECK(!root.empty(), "an entry was accepted for the empty root");
    FUZZ_CHECK(text.find('\0') == std::string::npos, "an entry with a NUL was accepted");
    FUZZ_CHECK(!text.empty() || isDirectory, "the empty file entry was accepted");
    std::string rootPosix;
    if (!cvplat::toPosixPath(root, rootPosix))
        return; // another drive: nothing below it can be reached either
    std::string posix;
    FUZZ_CHECK(cvplat::toPosixPath(root + text, posix), "the joined path did not map");
    // A relative root is taken from the same current directory as the joined path.
    const std::string anchor = rootPosix.empty() || rootPosix[0] != '/' ? "/cwd/" : "";
    const std::string base = resolved(anchor + rootPosix);
    const std::string where = resolved(anchor + posix);
    const bool inside = where == base || base == "/" ||
                        (where.compare(0, base.size(), base) == 0 && where[base.size()] == '/');
    FUZZ_CHECK(inside, "entry \"%s\" joined to \"%s\" leads to %s", fuzz::shown(text).c_str(),
               fuzz::shown(root).c_str(), fuzz::shown(where).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    mapping(text);
    roundTrip(text);
    const bool isDirectory = (data[0] & 1) != 0;
    for (const char* root :
         {"Z:\\srv\\tree", "Z:\\srv\\tree\\", "Z:", "Z:\\", "tree", "C:\\tree", ""})
        entry(root, text, isDirectory);
    // With bit 1 set, the text up to its first \x01 is a root of its own (as a C string: up
    // to its NUL) and the rest the entry.
    const std::size_t split = text.find('\x01');
    if ((data[0] & 2) != 0 && split != std::string::npos)
        entry(text.substr(0, split).c_str(), text.substr(split + 1), isDirectory);
    return 0;
}
