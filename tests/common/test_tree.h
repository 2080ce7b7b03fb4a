/* Helpers that the gtest suites and the fuzz targets share; nothing here links gtest. */
#ifndef CORVANE_TESTS_COMMON_TEST_TREE_H
#define CORVANE_TESTS_COMMON_TEST_TREE_H

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cvshared {

/* Removes a file or a whole tree, links not followed. A directory is made writable first, so
   that a tree a test made read-only goes too. */
inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    removeTree(path + "/" + e->d_name);
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

/* Everything that can be read from fd until its end (a child's report through a pipe). */
inline std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return text;
    }
}

/* The file name of this executable in lower case, as the library matches it against its
   application table; empty when /proc does not say. */
inline std::string executableName() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    std::string name(buffer, static_cast<std::size_t>(n));
    name = name.substr(name.rfind('/') + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

} // namespace cvshared

#endif
