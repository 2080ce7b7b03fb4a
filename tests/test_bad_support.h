/* Shared pieces of the bad-input tests: a full listing of a tree (bytes, links, modes), a
   watch that sees every change made below a directory even when it is undone before the call
   returns, a child process confined to a directory, and trees built below PATH_MAX's reach. */
#ifndef CORVANE_TEST_BAD_SUPPORT_H
#define CORVANE_TEST_BAD_SUPPORT_H

#include "test_update_support.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace badinput {

/* File helpers for code outside the fixture (the fixture's own are protected). */
inline std::string readBytes(const std::string& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return written;
}

/* mkdir -p. */
inline void makePath(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

/* Every entry below root, not following links: "dir", "file <mode> <bytes>" or
   "link <target>". Unlike the fixture's tree(), it holds the bytes and the links' targets. */
inline void listInto(const std::string& root, const std::string& relative,
                     std::map<std::string, std::string>& out) {
    const std::string full = relative.empty() ? root : root + "/" + relative;
    DIR* directory = opendir(full.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(directory);
    for (const std::string& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string path = root + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            out[rel] = "unreadable";
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            out[rel] = "link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = "dir";
            listInto(root, rel, out);
        } else {
            out[rel] = "file " + std::to_string(st.st_mode & 07777) + " " + readBytes(path);
        }
    }
}

inline std::map<std::string, std::string> listing(const std::string& root) {
    std::map<std::string, std::string> out;
    listInto(root, "", out);
    return out;
}

/* Sees every change below the directories it watches: a file created and removed again
   within one call leaves no trace in a listing, but it leaves its events here. */
class WriteWatch {
  public:
    WriteWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~WriteWatch() {
        if (m_fd >= 0)
            close(m_fd);
    }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    /* Watches root and every directory below it, not through links. */
    bool watch(const std::string& root) {
        if (m_fd < 0)
            return false;
        const int wd = inotify_add_watch(m_fd, root.c_str(), MASK | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0)
            return false;
        m_directories[wd] = root;
        for (const auto& entry : listing(root))
            if (entry.second == "dir" && !watch(root + "/" + entry.first))
                return false;
        return true;
    }

    /* The changes seen since the watch began, "path: event". */
    std::vector<std::string> changes() {
        std::vector<std::string> seen;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_IGNORED) != 0)
                    continue;
                const std::string name = event->len > 0 ? std::string(event->name) : "";
                seen.push_back(m_directories[event->wd] + "/" + name + ": " + what(event->mask));
            }
        }
        return seen;
    }

  private:
    static const uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;

    static std::string what(uint32_t mask) {
        std::string text;
        const std::pair<uint32_t, const char*> names[] = {
            {IN_CREATE, "create"},         {IN_DELETE, "delete"},     {IN_MODIFY, "modify"},
            {IN_MOVED_FROM, "moved from"}, {IN_MOVED_TO, "moved to"}, {IN_ATTRIB, "attributes"},
            {IN_DELETE_SELF, "deleted"},   {IN_MOVE_SELF, "moved"},   {IN_CLOSE_WRITE, "written"}};
        for (const auto& name : names)
            if ((mask & name.first) != 0)
                text += text.empty() ? name.second : std::string(" ") + name.second;
        return text;
    }

    int m_fd;
    std::map<int, std::string> m_directories;
};

/* What a child process ended with: its exit code, or the signal that ended it. */
struct ChildEnd {
    int code = -1;
    int signal = 0;
};

inline std::ostream& operator<<(std::ostream& out, const ChildEnd& end) {
    return end.signal != 0 ? out << "killed by signal " << end.signal
                           : out << "exit code " << end.code;
}

const int CHILD_SETUP_FAILED = 99;

/* Runs body in a child process whose root is jail (so that a path that climbs to the top of
   the drive lands in the jail) and whose current directory is cwd inside it. The exit code is
   body's result; CHILD_SETUP_FAILED when the jail could not be entered, so nothing ran. */
inline ChildEnd inJail(const std::string& jail, const std::string& cwd,
                       const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chroot(jail.c_str()) != 0 || chdir(cwd.c_str()) != 0)
            _exit(CHILD_SETUP_FAILED);
        _exit(body() & 0x7F);
    }
    ChildEnd end;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return end;
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        end.code = WEXITSTATUS(status);
    return end;
}

/* Runs body in a child process; the exit code is its result. */
inline ChildEnd inChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body() & 0x7F);
    ChildEnd end;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return end;
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        end.code = WEXITSTATUS(status);
    return end;
}

/* Directories below PATH_MAX's reach are made and removed one level at a time, each call
   relative to the descriptor of its parent. */
inline bool makeDeepChain(const std::string& base, const std::vector<std::string>& levels,
                          const std::string& fileName, const std::string& bytes) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    for (const std::string& level : levels) {
        if (mkdirat(fd, level.c_str(), 0755) != 0 && errno != EEXIST) {
            close(fd);
            return false;
        }
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0)
            return false;
        fd = next;
    }
    bool written = true;
    if (!fileName.empty()) {
        const int file =
            openat(fd, fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        written = file >= 0 &&
                  write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (file >= 0)
            close(file);
    }
    close(fd);
    return written;
}

/* Removes everything below the directory open at fd, however deep. */
inline void removeBelow(int fd) {
    DIR* directory = fdopendir(dup(fd));
    if (directory == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(directory);
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (child >= 0) {
                removeBelow(child);
                close(child);
            }
            unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(fd, name.c_str(), 0);
        }
    }
}

inline void removeDeep(const std::string& root) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    removeBelow(fd);
    close(fd);
    rmdir(root.c_str());
}

/* Whether the file at the end of the chain exists, reached level by level. */
inline bool deepExists(const std::string& base, const std::vector<std::string>& levels,
                       const std::string& name) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& level : levels) {
        if (fd < 0)
            return false;
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    struct stat st;
    const bool found = name.empty() || fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(fd);
    return found;
}

/* The update fixture with a sentinel tree: listed (bytes, links, modes) before the call under
   test and watched during it, so that any write to it, even one undone before the call
   returns, shows. */
class SentinelTest : public UpdateTest {
  protected:
    void makeSentinel(const std::string& root) {
        m_sentinel = root;
        makePath(root + "/sub/empty");
        ASSERT_TRUE(writeBytes(root + "/victim.txt", "victim bytes"));
        ASSERT_TRUE(writeBytes(root + "/sub/deep.txt", "deep bytes"));
        ASSERT_EQ(symlink("victim.txt", (root + "/link").c_str()), 0);
        m_sentinelBefore = listing(root);
        ASSERT_TRUE(m_watch.watch(root));
    }

    /* Also watches another directory, for writes that must not happen there either. */
    void watchToo(const std::string& directory) { ASSERT_TRUE(m_watch.watch(directory)); }

    void expectSentinelUntouched() {
        EXPECT_EQ(listing(m_sentinel), m_sentinelBefore);
        EXPECT_EQ(m_watch.changes(), std::vector<std::string>{});
    }

    std::string m_sentinel;
    std::map<std::string, std::string> m_sentinelBefore;
    WriteWatch m_watch;
};

} // namespace badinput

#endif
