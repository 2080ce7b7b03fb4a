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
 * file system; a link made since (by the update, or swapped in while it runs) never is.
 *
 * The held directories. A walk makes many calls in one directory, one after another; each
 * directory below a root is resolved once, level by level, and its descriptor is held for the
 * calls that follow, until the root's confinement ends (one export call). What makes that as
 * safe as resolving at every call: each held directory is watched (inotify) for being moved
 * or deleted, and every call first reads what the watches saw (but a flush, which changes
 * nothing and acts on the file wherever its directory went: the next call reads them). A held
 * directory that moved (renamed out of the tree, or aside for a link to take its name), or any
 * level above it, is dropped with everything held below it, before the call uses it: the call
 * resolves its path again, and a link in the way refuses it as always. A directory's watch is in
 * place, and found to watch the directory at its name, before the directory is first used. So a
 * change made before a call began is seen by that call, as when each call resolved its own
 * path. Where that cannot be set up (no /proc, no inotify, too many watches), each call
 * resolves its path on its own, as before. */
#include "beneath.h"
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace cvplat {

namespace {

/* A directory below a root, held for the calls that follow: its descriptor and its watch. */
struct Held {
    int fd;
    int watch;
    /* Whether the directory has a default ACL: -1 until asked. */
    int defaultAcl = -1;
};

struct Root {
    std::string path; /* normalised: single slashes, no trailing one */
    DWORD flags = 0;
    int fd = -1; /* opened at the first call below it */
    struct timespec oldBefore = {0, 0};
    /* The held directories, by their path relative to the root ("a", "a/b"). Every level
       above a held directory is held too. */
    std::map<std::string, Held> held;
};

/* A root holds at most this many directories: a walk goes a directory at a time, so its
   present directory and the levels above it are what the next calls need. */
constexpr std::size_t kHeldPerRoot = 64;

std::mutex g_lock;
std::vector<std::unique_ptr<Root>> g_roots;
/* The watches of the held directories (one inotify instance while a root holds any), and how
   many held entries share each watch (one directory reached by two paths has one watch). */
int g_watcher = -1;
std::map<int, int> g_watchUsers;
/* Descriptors of held directories dropped while a call may still be using them: closed once
   no resolved path is alive. */
std::vector<int> g_retired;
int g_pathsAlive = 0;
unsigned long g_generation = 0;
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

/* One level of a walk, opened in dir without following a link (an old link of an installed
   tree excepted: followed, and said so): the descriptor, or -1 with errno. */
int openLevel(int dir, const std::string& part, const Root& tree, bool& followed) {
    followed = false;
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        /* O_PATH with O_NOFOLLOW opens a link as itself, which is no directory. */
        struct stat st;
        if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            if ((tree.flags & CONFINE_FOLLOW_OLD_LINKS) != 0) {
                next = followOldLink(dir, part, tree.oldBefore);
                followed = next >= 0;
            } else {
                errno = ELOOP;
            }
        } else {
            errno = ENOTDIR;
        }
    }
    return next;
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
        bool followed;
        const int next = openLevel(dir, part, tree, followed);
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

/* ---- The held directories (see the head of this file) ---------------------------------- */

/* What a watch reports: the directory moved, or deleted. */
constexpr std::uint32_t kWatched = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

/* A dropped directory's descriptor: closed at once, or once no resolved path may use it. */
void retire(int fd) {
    if (g_pathsAlive > 0)
        g_retired.push_back(fd);
    else
        close(fd);
}

void releaseWatch(int watch) {
    const auto found = g_watchUsers.find(watch);
    if (found == g_watchUsers.end())
        return;
    if (--found->second == 0) {
        g_watchUsers.erase(found);
        if (g_watcher >= 0)
            inotify_rm_watch(g_watcher, watch);
    }
}

/* Every held directory of every root; the watches go with their instance. */
void dropAllHeld() {
    for (const std::unique_ptr<Root>& tree : g_roots) {
        for (const auto& entry : tree->held)
            retire(entry.second.fd);
        tree->held.clear();
    }
    g_watchUsers.clear();
    if (g_watcher >= 0)
        close(g_watcher);
    g_watcher = -1;
}

/* The held directories of tree at or below relative ("" for all of them). */
void dropHeldBelow(Root& tree, const std::string& relative) {
    auto it = tree.held.lower_bound(relative);
    while (it != tree.held.end() && it->first.compare(0, relative.size(), relative) == 0) {
        if (!relative.empty() && it->first.size() > relative.size() &&
            it->first[relative.size()] != '/') {
            ++it; // a sibling whose name starts with the same text
            continue;
        }
        retire(it->second.fd);
        releaseWatch(it->second.watch);
        it = tree.held.erase(it);
    }
}

/* A directory that was deleted: its watch is gone with it. */
void dropWatch(int watch) {
    for (const std::unique_ptr<Root>& tree : g_roots) {
        for (auto it = tree->held.begin(); it != tree->held.end();) {
            if (it->second.watch == watch) {
                retire(it->second.fd);
                it = tree->held.erase(it);
            } else {
                ++it;
            }
        }
    }
    g_watchUsers.erase(watch);
}

/* Reads what the watches saw since the last call. A directory moved (or an event lost) drops
   everything held: which levels lay below it is not worth finding out. One read when nothing
   happened, which is the cost of holding a directory at each call. */
void takeNotice() {
    if (g_watcher < 0)
        return;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(g_watcher, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN)
                dropAllHeld();
            return;
        }
        bool moved = false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof *event + event->len);
            if ((event->mask & ~(IN_DELETE_SELF | IN_IGNORED | IN_ISDIR)) != 0)
                moved = true;
            else
                dropWatch(event->wd);
        }
        if (moved) {
            dropAllHeld();
            return;
        }
        /* A read that left room for the largest event has taken all there were. */
        if (static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <=
            sizeof buffer)
            return;
    }
}

/* Holds dir, just opened as name in parent (the root or a held directory), at relative: it
   is watched, and the directory at its name is then found to be the one watched, so that
   nothing moved it between the open and the watch. False, with nothing held, where it cannot
   be (the caller then owns dir). */
bool hold(Root& tree, const std::string& relative, int parent, const std::string& name, int dir,
          bool followed) {
    if (g_watcher < 0)
        g_watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watcher < 0)
        return false;
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    const int watch = inotify_add_watch(g_watcher, self.c_str(), kWatched);
    if (watch < 0)
        return false;
    /* A followed link is looked up as it was opened: through the link. */
    const std::string there = "/proc/self/fd/" + std::to_string(parent) + "/" + name;
    const int again = inotify_add_watch(g_watcher, there.c_str(),
                                        kWatched | IN_MASK_ADD | (followed ? 0 : IN_DONT_FOLLOW));
    if (again != watch) {
        for (const int stray : {watch, again})
            if (stray >= 0 && g_watchUsers.count(stray) == 0)
                inotify_rm_watch(g_watcher, stray);
        return false;
    }
    tree.held.emplace(relative, Held{dir, watch, -1});
    ++g_watchUsers[watch];
    return true;
}

/* The parent of the entry through the held directories, holding each level it opens: the
   descriptor, or -1 with errno. owned: the caller must close it (it could not be held). */
int heldParent(Root& tree, const std::vector<std::string>& parts, bool& owned) {
    owned = false;
    const std::size_t count = parts.size() - 1;
    std::string relative;
    std::vector<std::size_t> ends;
    ends.reserve(count);
    for (const std::string& part : parts)
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            relative += '/';
        relative += parts[i];
        ends.push_back(relative.size());
    }
    /* The deepest level held already. */
    std::size_t from = count;
    int dir = tree.fd;
    for (; from > 0; --from) {
        const auto found = tree.held.find(relative.substr(0, ends[from - 1]));
        if (found != tree.held.end()) {
            dir = found->second.fd;
            break;
        }
    }
    if (from == count)
        return dir;
    /* Room for the levels to open, with those above them: a level is only held below held
       ones. */
    if (tree.held.size() + (count - from) > kHeldPerRoot) {
        dropHeldBelow(tree, std::string());
        from = 0;
    }
    if (from == 0)
        dir = tree.fd;
    bool holding = true;
    for (std::size_t i = from; i < count; ++i) {
        bool followed;
        const int next = openLevel(dir, parts[i], tree, followed);
        const int err = errno;
        if (next >= 0 && holding &&
            !hold(tree, relative.substr(0, ends[i]), dir, parts[i], next, followed))
            holding = false;
        if (owned)
            close(dir);
        if (next < 0) {
            owned = false;
            errno = err;
            return -1;
        }
        dir = next;
        owned = !holding;
    }
    return dir;
}

/* The held directory that holds the entry at relative (slash: where its name begins, less
   one), as heldParent's first look-up finds it, without splitting the path into its levels;
   -1 where the walk must decide: a level "." or "..", a parent not held, an entry directly
   below the root. */
int heldDirectoryOf(const Root& tree, const std::string& relative, std::string::size_type& slash) {
    slash = relative.rfind('/');
    if (slash == std::string::npos)
        return -1;
    for (std::string::size_type start = 0; start <= relative.size();) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string::size_type length = end - start;
        if ((length == 1 || length == 2) && relative.compare(start, length, "..", 0, length) == 0)
            return -1;
        start = end + 1;
    }
    const auto found = tree.held.find(relative.substr(0, slash));
    return found == tree.held.end() ? -1 : found->second.fd;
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
    if (!m_alive)
        return;
    std::lock_guard<std::mutex> lock(g_lock);
    if (--g_pathsAlive == 0) {
        for (const int fd : g_retired)
            close(fd);
        g_retired.clear();
    }
}

bool BeneathPath::resolve(const std::string& posixPath, bool changesNothing) {
    if (m_owned >= 0)
        close(m_owned);
    m_owned = -1;
    m_confined = false;
    m_dir = AT_FDCWD;
    m_path = posixPath;
    m_name = posixPath;
    m_root = nullptr;
    m_relative.clear();
    /* The system's limit holds for the whole path, as without confinement. */
    if (posixPath.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_roots.empty())
        return true;
    /* What the watches saw comes first; the second path of a call (a move's target) goes with
       its first, as a path resolved at once would. */
    if (!changesNothing && g_pathsAlive == (m_alive ? 1 : 0))
        takeNotice();
    if (!m_alive) {
        m_alive = true;
        ++g_pathsAlive;
    }
    const std::string path = normalise(posixPath);
    /* The most recent root wins where roots nest: it is the tree of the innermost call. */
    for (auto it = g_roots.rbegin(); it != g_roots.rend(); ++it) {
        Root& tree = **it;
        if (tree.path.empty() || tree.path == "/")
            continue; // confines nothing: every path would be below it
        if (path.size() <= tree.path.size() + 1 ||
            path.compare(0, tree.path.size(), tree.path) != 0 || path[tree.path.size()] != '/')
            continue;
        std::string relative = path.substr(tree.path.size() + 1);
        std::string name;
        // A parent held already is found by one look-up; any other goes the walk.
        std::string::size_type slash = 0;
        int parent = tree.fd >= 0 && g_procFd ? heldDirectoryOf(tree, relative, slash) : -1;
        if (parent >= 0) {
            name = relative.substr(slash + 1);
        } else {
            const std::vector<std::string> parts = levels(relative);
            if (parts.empty())
                return true;
            if (tree.fd < 0) {
                tree.fd = open(tree.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (tree.fd < 0)
                    return false;
            }
            bool owned = false;
            if (g_procFd) {
                parent = heldParent(tree, parts, owned);
            } else {
                parent = openParent(tree, parts);
                owned = parent != tree.fd;
            }
            if (parent < 0)
                return false;
            if (owned)
                m_owned = parent;
            name = parts.back();
        }
        m_dir = parent;
        m_name = std::move(name);
        if (g_procFd)
            m_path = "/proc/self/fd/" + std::to_string(parent) + "/" + m_name;
        m_confined = true;
        m_root = &tree;
        m_relative = std::move(relative);
        return true;
    }
    return true;
}

bool BeneathPath::parentHasDefaultAcl() const {
    const auto asked = [](const std::string& directory) {
        return getxattr(directory.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
    };
    if (m_dir == AT_FDCWD) {
        const std::string::size_type slash = m_name.rfind('/');
        return asked(slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : m_name.substr(0, slash));
    }
    const std::string self = "/proc/self/fd/" + std::to_string(m_dir);
    std::lock_guard<std::mutex> lock(g_lock);
    const std::string::size_type slash = m_relative.rfind('/');
    for (const std::unique_ptr<Root>& tree : g_roots) {
        if (tree.get() != m_root || slash == std::string::npos)
            continue;
        const auto found = tree->held.find(m_relative.substr(0, slash));
        if (found != tree->held.end() && found->second.fd == m_dir) {
            if (found->second.defaultAcl < 0)
                found->second.defaultAcl = asked(self) ? 1 : 0;
            return found->second.defaultAcl == 1;
        }
    }
    return asked(self);
}

void BeneathPath::forgetHeld() const {
    if (m_root == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_lock);
    for (const std::unique_ptr<Root>& tree : g_roots)
        if (tree.get() == m_root)
            dropHeldBelow(*tree, m_relative);
}

void setLastErrorAt(int err, const BeneathPath& at) {
    if (err == ENOENT && at.confined()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        errno = err;
        return;
    }
    setLastErrorFromErrno(err, at.c_str());
}

unsigned long confinementGeneration() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_roots.empty() ? 0 : g_generation;
}

bool toBeneathPath(LPCWSTR winPath, BeneathPath& at, bool changesNothing) {
    std::string posix;
    if (!toPosixPath(winPath, posix))
        return false;
    if (!at.resolve(posix, changesNothing)) {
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
    std::unique_ptr<cvplat::Root> tree(new cvplat::Root);
    tree->path = cvplat::normalise(posix);
    tree->flags = dwFlags;
    std::lock_guard<std::mutex> lock(cvplat::g_lock);
    if ((dwFlags & CONFINE_FOLLOW_OLD_LINKS) != 0) {
        /* The coarse clock: a change time is never earlier than its reading at the change. */
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        tree->oldBefore = cvplat::g_firstSeen.emplace(tree->path, now).first->second;
    }
    cvplat::g_procFd = access("/proc/self/fd", X_OK) == 0;
    cvplat::g_roots.push_back(std::move(tree));
    ++cvplat::g_generation;
    return TRUE;
}

void WINAPI EndConfinement(void) {
    std::lock_guard<std::mutex> lock(cvplat::g_lock);
    if (cvplat::g_roots.empty())
        return;
    cvplat::Root& tree = *cvplat::g_roots.back();
    /* The held directories live as long as their root's confinement. */
    cvplat::dropHeldBelow(tree, std::string());
    if (tree.fd >= 0)
        close(tree.fd);
    cvplat::g_roots.pop_back();
    if (cvplat::g_roots.empty() && cvplat::g_watcher >= 0) {
        close(cvplat::g_watcher);
        cvplat::g_watcher = -1;
        cvplat::g_watchUsers.clear();
    }
}
