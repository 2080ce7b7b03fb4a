/* What the fuzz targets share: a private scratch directory (on tmpfs when there is one) that
   goes away at exit, whole-file writes and reads, and a check that aborts with a message, so
   that libFuzzer records the input that broke a property. */
#ifndef CORVANE_FUZZ_SUPPORT_H
#define CORVANE_FUZZ_SUPPORT_H

#include "../common/test_tree.h"
#include "../../include/CorvanePath.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__,             \
                         #condition);                                                              \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

/* The scratch directory of this process, created on first use. */
inline const std::string& scratch() {
    static std::string dir;
    if (dir.empty()) {
        struct stat st;
        std::string pattern =
            (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
                 ? "/dev/shm"
                 : "/tmp");
        pattern += "/corvane-fuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = pattern;
        std::atexit([] { cvshared::removeTree(dir); });
    }
    return dir;
}

inline void writeWhole(const std::string& path, const void* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, "cannot create %s", path.c_str());
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        FUZZ_CHECK(n > 0, "cannot write %s", path.c_str());
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    close(fd);
}

inline void writeWhole(const std::string& path, const std::string& bytes) {
    writeWhole(path, bytes.data(), bytes.size());
}

inline bool readWhole(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return n == 0;
}

/* The Windows form of a POSIX path, as the library is handed it. */
inline std::string windowsPath(const std::string& posixPath) {
    return corvanePathFromPosix(posixPath);
}

/* Printable form of bytes for failure messages. */
inline std::string shown(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

/* The length of the printable UTF-8 sequence at text[at], 0 when there is none: the well-formed
   byte sequences of UTF-8 (RFC 3629), less the C0 and C1 controls and DEL. */
inline std::size_t printableUtf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100u;
    };
    const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    const unsigned b0 = byte(at), b1 = byte(at + 1), b2 = byte(at + 2), b3 = byte(at + 3);
    if (in(b0, 0x20, 0x7E))
        return 1;
    if (b0 == 0xC2)
        return in(b1, 0xA0, 0xBF) ? 2 : 0;
    if (in(b0, 0xC3, 0xDF))
        return in(b1, 0x80, 0xBF) ? 2 : 0;
    if (b0 == 0xE0)
        return in(b1, 0xA0, 0xBF) && in(b2, 0x80, 0xBF) ? 3 : 0;
    if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF))
        return in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xED)
        return in(b1, 0x80, 0x9F) && in(b2, 0x80, 0xBF) ? 3 : 0;
    if (b0 == 0xF0)
        return in(b1, 0x90, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
    if (in(b0, 0xF1, 0xF3))
        return in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
    if (b0 == 0xF4)
        return in(b1, 0x80, 0x8F) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

/* Text that can go on a terminal line and into a JSON document: printable UTF-8 only. */
inline bool printableText(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = printableUtf8Length(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

} // namespace fuzz

#endif
