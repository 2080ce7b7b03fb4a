/* Paths confined beneath roots. While a root is confined, every file call of the layer on a path
 * below it resolves the path's parent beneath an open descriptor of the root, at the moment of
 * the call, without following a link at any level below the root, and then names the entry
 * through that descriptor (/proc/self/fd/N/name): the kernel starts from the directory that was
 * resolved and looks up the last level only, so a level swapped for a link after an earlier
 * check cannot carry the call elsewhere. The root itself may lie below links; it is opened once
 * for the whole confinement.
 *
 * A root confined with CONFINE_FOLLOW_OLD_LINKS (an installed tree) may have directory links of
 * its own, made before the update: a link whose change time is older than the first
 * confinement of that root in this process is followed, as an administrator's link into another
 * file system; a link made since (by the update, or swapped in while it runs) never is. */
#include "beneath.h"
#include "internal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace cvplat {

namespace {

struct Root {
    std::string path; /* normalised: single slashes, no trailing one */
    DWORD flags = 0;
    int fd = -1; /* opened at the first call below it */
    struct timespec oldBefore = {0, 0};
};

std::mutex g_lock;
std::vector<Root> g_roots;
/* The first confinement of each installed root: what the update found there is older. */
std::map<std::string, struct timespec> g_firstSeen;

enum Openat2State { kUnknown, kPresent, kAbsent };
Openat2State g_openat2 = kUnknown;
/* Whether /proc/self/fd names descriptors (not in a chroot without /proc); asked at each
   confinement, which is cheap beside the calls it confines. */
bool g_procFd = false;

std::string normalise(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out.push_back(c);
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::vector<std::string> levels(const std::string& relative) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start <= relative.size()) {
        std::string::size_type slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        if (slash > start)
            out.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

/* openat2 beneath dir without any link: the descriptor, or -1 with errno. ENOSYS (an older
   kernel) is remembered; the walk below takes over. */
int openBeneath(int dir, const std::string& relative) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

/* A link met where a directory level should be, in a tree that allows old ones: the directory
   it names, opened, or -1 with errno (ELOOP when the link may not be followed). The link's
   text is read between two looks at the link, so that it is the text of the link judged. */
int followOldLink(int dir, const std::string& name, const struct timespec& oldBefore) {
    struct stat first, second;
    if (fstatat(dir, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISLNK(first.st_mode) || !before(first.st_ctim, oldBefore)) {
        errno = S_ISLNK(first.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    std::string target(static_cast<std::size_t>(first.st_size) + 1, '\0');
    const ssize_t n = readlinkat(dir, name.c_str(), &target[0], target.size());
    if (n < 0)
        return -1;
    if (fstatat(dir, name.c_str(), &second, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (static_cast<std::size_t>(n) >= target.size() || second.st_ino != first.st_ino ||
        second.st_dev != first.st_dev || second.st_ctim.tv_sec != first.st_ctim.tv_sec ||
        second.st_ctim.tv_nsec != first.st_ctim.tv_nsec) {
        errno = ELOOP;
        return -1;
    }
    target.resize(static_cast<std::size_t>(n));
    /* Where the administrator's link leads is the administrator's choice. */
    return openat(dir, target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* The level-by-level walk: each level opened without following a link. */
int walkBeneath(int root, const std::vector<std::string>& parts, std::size_t count,
                const Root& tree) {
    int dir = root;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        if (part == ".")
            continue;
        if (part == "..") {
            if (dir != root)
                close(dir);
            errno = EXDEV;
            return -1;
        }
        int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            /* O_PATH with O_NOFOLLOW opens a link as itself, which is no directory. */
            struct stat st;
            if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                if ((tree.flags & CONFINE_FOLLOW_OLD_LINKS) != 0)
                    next = followOldLink(dir, part, tree.oldBefore);
                else
                    errno = ELOOP;
            } else {
                errno = ENOTDIR;
            }
        }
        const int err = errno;
        if (dir != root)
            close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
    }
    return dir;
}

/* The parent of the entry, below an opened root: a descriptor (root itself when the entry lies
   directly in it), or -1 with errno. */
int openParent(const Root& tree, const std::vector<std::string>& parts) {
    const std::size_t count = parts.size() - 1;
    if (count == 0)
        return tree.fd;
    for (const std::string& part : parts)
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
    if (g_openat2 != kAbsent) {
        std::string relative;
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0)
                relative += '/';
            relative += parts[i];
        }
        const int fd = openBeneath(tree.fd, relative);
        if (fd >= 0) {
            g_openat2 = kPresent;
            return fd;
        }
        if (errno == ENOSYS || (g_openat2 == kUnknown && (errno == EINVAL || errno == EPERM))) {
            g_openat2 = kAbsent;
        } else if (errno == ELOOP && (tree.flags & CONFINE_FOLLOW_OLD_LINKS) != 0) {
            // The installed tree may have links of its own: the walk tells old from new.
        } else {
            if (errno == EXDEV || errno == EAGAIN)
                errno = ELOOP;
            return -1;
        }
    }
    return walkBeneath(tree.fd, parts, count, tree);
}

} // namespace

BeneathPath::~BeneathPath() {
    if (m_owned >= 0)
        close(m_owned);
}

bool BeneathPath::resolve(const std::string& posixPath) {
    if (m_owned >= 0)
        close(m_owned);
    m_owned = -1;
    m_confined = false;
    m_dir = AT_FDCWD;
    m_path = posixPath;
    m_name = posixPath;
    /* The system's limit holds for the whole path, as without confinement. */
    if (posixPath.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_roots.empty())
        return true;
    const std::string path = normalise(posixPath);
    /* The most recent root wins where roots nest: it is the tree of the innermost call. */
    for (auto it = g_roots.rbegin(); it != g_roots.rend(); ++it) {
        Root& tree = *it;
        if (tree.path.empty() || tree.path == "/")
            continue; // confines nothing: every path would be below it
        if (path.size() <= tree.path.size() + 1 ||
            path.compare(0, tree.path.size(), tree.path) != 0 || path[tree.path.size()] != '/')
            continue;
        const std::vector<std::string> parts = levels(path.substr(tree.path.size() + 1));
        if (parts.empty())
            return true;
        if (tree.fd < 0) {
            tree.fd = open(tree.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (tree.fd < 0)
                return false;
        }
        const int parent = openParent(tree, parts);
        if (parent < 0)
            return false;
        if (parent != tree.fd)
            m_owned = parent;
        m_dir = parent;
        m_name = parts.back();
        if (g_procFd)
            m_path = "/proc/self/fd/" + std::to_string(parent) + "/" + parts.back();
        m_confined = true;
        return true;
    }
    return true;
}

PinnedFile::~PinnedFile() {
    if (fd >= 0)
        close(fd);
}

bool PinnedFile::open(const BeneathPath& at) {
    fd = openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno, at.c_str());
        return false;
    }
    path = g_procFd ? "/proc/self/fd/" + std::to_string(fd) : at.path();
    return true;
}

bool toBeneathPath(LPCWSTR winPath, BeneathPath& at) {
    std::string posix;
    if (!toPosixPath(winPath, posix))
        return false;
    if (!at.resolve(posix)) {
        setLastErrorFromErrno(errno == EXDEV ? ELOOP : errno, posix.c_str());
        return false;
    }
    return true;
}

} // namespace cvplat

BOOL WINAPI BeginConfinementW(LPCWSTR lpRoot, DWORD dwFlags) {
    std::string posix;
    if (lpRoot == nullptr || !cvplat::toPosixPath(lpRoot, posix))
        return FALSE;
    cvplat::Root tree;
    tree.path = cvplat::normalise(posix);
    tree.flags = dwFlags;
    std::lock_guard<std::mutex> lock(cvplat::g_lock);
    if ((dwFlags & CONFINE_FOLLOW_OLD_LINKS) != 0) {
        /* The coarse clock: a change time is never earlier than its reading at the change. */
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        tree.oldBefore = cvplat::g_firstSeen.emplace(tree.path, now).first->second;
    }
    cvplat::g_procFd = access("/proc/self/fd", X_OK) == 0;
    cvplat::g_roots.push_back(tree);
    return TRUE;
}

void WINAPI EndConfinement(void) {
    std::lock_guard<std::mutex> lock(cvplat::g_lock);
    if (cvplat::g_roots.empty())
        return;
    if (cvplat::g_roots.back().fd >= 0)
        close(cvplat::g_roots.back().fd);
    cvplat::g_roots.pop_back();
}
