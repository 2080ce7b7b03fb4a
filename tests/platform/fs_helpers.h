/* Helpers for the file-system tests of the POSIX Win32 layer: a private temporary directory,
 * a small tmpfs of its own, Windows forms of POSIX paths, and whole-file reads and writes. */
#ifndef CORVANE_TESTS_PLATFORM_FS_HELPERS_H
#define CORVANE_TESTS_PLATFORM_FS_HELPERS_H

#include "internal.h"
#include "../../include/CorvanePath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cvtest {

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

inline void removeTree(const std::string& path) {
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

/* A fresh directory below `base`, removed with everything in it at the end. */
class TempDir {
  public:
    explicit TempDir(const std::string& base = "/tmp") {
        std::string tmpl = base + "/cvplat-XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr)
            path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty())
            removeTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

/* A tmpfs of `size` bytes mounted on a directory of its own; unmounted at the end. */
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const std::string& size) {
        if (!dir_.ok())
            return;
        std::string options = "size=" + size + ",mode=0755";
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

  private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

/* The Windows form of an absolute POSIX path: Z: and backslashes. */
inline std::string winPath(const std::string& posix) {
    return corvanePathFromPosix(posix);
}

inline std::wstring wide(const std::string& narrow) {
    return cvplat::narrowToWide(narrow.data(), narrow.size());
}

inline std::wstring winWide(const std::string& posix) {
    return wide(winPath(posix));
}

inline bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

inline std::string readFile(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The names in a directory, "." and ".." left out, sorted. */
inline std::vector<std::string> listNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline dev_t deviceOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

} // namespace cvtest

#endif
