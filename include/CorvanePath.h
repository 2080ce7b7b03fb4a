/* The path form libCorvane takes, made from a POSIX path: the drive Z: is the POSIX root and
   "\" separates levels, so /opt/tool/a.txt is Z:\opt\tool\a.txt. Header only: nothing here
   is a symbol of the library. */
#ifndef CORVANE_PATH_H
#define CORVANE_PATH_H

#include <stddef.h>

/* Writes the library's form of the absolute POSIX path of length bytes into out ("Z:" + the
   path with each "/" turned into "\"). As the root of a tree (asRoot nonzero), trailing
   separators are dropped, because the library joins a root and an entry such as \bin\a.sh by
   plain concatenation: /opt/tool/ is Z:\opt\tool and / is Z:. Returns the length written, or
   0 (out untouched) when the path is not absolute or out cannot hold the result and its NUL.
   Bytes other than "/" are copied as they are. */
static inline size_t corvanePathFromPosixN(const char* posix, size_t length, int asRoot, char* out,
                                           size_t capacity) {
    size_t i;
    if (posix == NULL || length == 0 || posix[0] != '/')
        return 0;
    if (asRoot)
        while (length > 0 && posix[length - 1] == '/')
            --length;
    if (out == NULL || length + 3 > capacity)
        return 0;
    out[0] = 'Z';
    out[1] = ':';
    for (i = 0; i < length; ++i)
        out[i + 2] = posix[i] == '/' ? '\\' : posix[i];
    out[length + 2] = '\0';
    return length + 2;
}

/* The same for a NUL-terminated path. */
static inline size_t corvanePathFromPosix(const char* posix, int asRoot, char* out,
                                          size_t capacity) {
    size_t length = 0;
    if (posix != NULL)
        while (posix[length] != '\0')
            ++length;
    return corvanePathFromPosixN(posix, length, asRoot, out, capacity);
}

#ifdef __cplusplus
#include <string>

/* The same for C++: the library's form of an absolute POSIX path; empty when it is not
   absolute. */
inline std::string corvanePathFromPosix(const std::string& posix, bool asRoot = false) {
    std::string out(posix.size() + 3, '\0');
    const size_t length =
        corvanePathFromPosixN(posix.data(), posix.size(), asRoot ? 1 : 0, &out[0], out.size());
    out.resize(length);
    return out;
}
#endif

#endif
