/* The Win32 copy calls on POSIX: a file copied the way cp -a copies it (bytes and holes,
 * owner, permission bits, times, extended attributes), made apart from its name and given
 * the name only once it is complete, so a failed copy leaves the target as it was and no
 * partial file. A directory created like an existing one takes its attributes the same way. */
#include "beneath.h"
#include "fileops.h"
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace cvplat {

namespace {

/* ---- Copying the bytes ------------------------------------------------------------------
 * The kernel's copy calls first; the first one the kernel lacks is remembered for the life of
 * the process. A call refused for this pair of files only (another file system, a file system
 * without support) falls back for this copy alone. copy_file_range also clones the blocks
 * where the file system can (btrfs, XFS), which makes such a copy cost no space. */

enum CopyMethod { kCopyFileRange, kSendfile, kReadWrite };
std::atomic<int> g_copyMethod{kCopyFileRange};

constexpr off_t kCopyChunk = 1 << 30;
/* The length of a source that says it is empty: copied up to its end, wherever that is. */
constexpr off_t kToTheEnd = static_cast<off_t>(~0ull >> 1);

bool refusedForThisPair(int err) {
    return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF;
}

off_t chunk(off_t left) {
    return left < kCopyChunk ? left : kCopyChunk;
}

/* Copies length bytes with a kernel call that copies up to n bytes and moves its own
   offsets, or up to the end of the source when it is shorter. 0 when done, 1 when the caller
   should try the next method (nothing was copied; a kernel without the call makes next the
   method of the whole process), -1 on error with errno. */
template <typename KernelCopy>
int rangeByKernel(off_t length, CopyMethod next, KernelCopy kernelCopy) {
    bool copied = false;
    while (length > 0) {
        const ssize_t n = kernelCopy(chunk(length));
        if (n > 0) {
            copied = true;
            length -= n;
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            if (copied)
                return -1;
            if (errno == ENOSYS) {
                g_copyMethod.store(next, std::memory_order_relaxed);
                return 1;
            }
            return refusedForThisPair(errno) ? 1 : -1;
        }
    }
    return 0;
}

/* Each copies length bytes at offset at of in to the same offset of out, as rangeByKernel. */
int rangeByCopyFileRange(int in, int out, off_t at, off_t length) {
    loff_t inAt = at;
    loff_t outAt = at;
    return rangeByKernel(length, kSendfile, [&](off_t n) {
        return copy_file_range(in, &inAt, out, &outAt, static_cast<std::size_t>(n), 0);
    });
}

int rangeBySendfile(int in, int out, off_t at, off_t length) {
    /* sendfile writes at the output's own offset; a fresh output is at 0. */
    if (at != 0 && lseek(out, at, SEEK_SET) < 0)
        return -1;
    off_t inAt = at;
    return rangeByKernel(length, kReadWrite, [&](off_t n) {
        return sendfile(out, in, &inAt, static_cast<std::size_t>(n));
    });
}

int rangeByReadWrite(int in, int out, off_t at, off_t length) {
    std::vector<char> buffer(1 << 17);
    while (length > 0) {
        const std::size_t want = length < static_cast<off_t>(buffer.size())
                                     ? static_cast<std::size_t>(length)
                                     : buffer.size();
        const ssize_t n = pread(in, buffer.data(), want, at);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            done += w;
        }
        at += n;
        length -= n;
    }
    return 0;
}

/* 0 or -1 with errno. */
int copyRange(int in, int out, off_t at, off_t length) {
    const int method = g_copyMethod.load(std::memory_order_relaxed);
    int rc = 1;
    if (method <= kCopyFileRange)
        rc = rangeByCopyFileRange(in, out, at, length);
    if (rc == 1 && method <= kSendfile)
        rc = rangeBySendfile(in, out, at, length);
    if (rc == 1)
        rc = rangeByReadWrite(in, out, at, length);
    return rc;
}

/* Fewer blocks than the size needs: the file has holes (or is compressed, or kept inline; the
   search below finds out). Only such a file is searched for holes. */
bool mayHaveHoles(const struct stat& st) {
    return st.st_blocks * 512 < st.st_size;
}

/* Copies the data of a sparse file and leaves its holes as holes. 0 or -1 with errno. */
int copySparse(int in, int out, off_t size) {
    off_t at = 0;
    while (at < size) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) // nothing but a hole up to the end
                break;
            if (errno == EINVAL || errno == EOPNOTSUPP) // no search here: all of it is data
                return copyRange(in, out, at, size - at);
            return -1;
        }
        if (data >= size)
            break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return -1;
        if (hole > size)
            hole = size;
        if (copyRange(in, out, data, hole - data) != 0)
            return -1;
        at = hole;
    }
    /* The size, for a file that ends in a hole. */
    return ftruncate(out, size);
}

/* 0 or -1 with errno. The copy stops at the size the source had when it was opened: a source
   written meanwhile gives the bytes it had then, and no call is spent finding its end. */
int copyData(int in, int out, const struct stat& st) {
    if (st.st_size == 0)
        return copyRange(in, out, 0, kToTheEnd); // a file of /proc or /sys says 0, yet has data
    if (mayHaveHoles(st))
        return copySparse(in, out, st.st_size);
    return copyRange(in, out, 0, st.st_size);
}

/* ---- Copying the attributes ------------------------------------------------------------ */

/* An attribute that this process may not write here: its namespace is closed to it, or the
   target's file system has none. Losing it does not fail the copy, as it does not fail cp -a. */
bool mayNotWrite(int err) {
    return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP;
}

/* Where attributes are read from: an open file, or a path (followed) when fd is -1. */
struct AttributeSource {
    int fd;
    const char* path;
    ssize_t list(char* names, std::size_t size) const {
        return fd >= 0 ? flistxattr(fd, names, size) : listxattr(path, names, size);
    }
    ssize_t get(const char* name, void* value, std::size_t size) const {
        return fd >= 0 ? fgetxattr(fd, name, value, size) : getxattr(path, name, value, size);
    }
};

/* Reads one attribute's value into value, growing it as needed. The size, or -1 with errno. */
ssize_t readAttribute(const AttributeSource& in, const char* name, std::vector<char>& value) {
    for (;;) {
        const ssize_t n = in.get(name, value.data(), value.size());
        if (n >= 0 || errno != ERANGE)
            return n;
        const ssize_t size = in.get(name, nullptr, 0);
        if (size < 0)
            return -1;
        value.resize(static_cast<std::size_t>(size) + 1);
    }
}

/* Copies every extended attribute of in to out, ACLs included. One listing per file: a file
   without attributes costs that one call. SELinux labels are not copied: the target keeps
   the label its directory gives it. 0 or -1 with errno. */
int copyExtendedAttributes(const AttributeSource& in, int out) {
    char small[512];
    std::vector<char> large;
    const char* names = small;
    ssize_t length = in.list(small, sizeof small);
    while (length < 0) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP)
            return 0; // the source's file system has none
        if (errno != ERANGE)
            return -1;
        const ssize_t size = in.list(nullptr, 0);
        if (size < 0)
            return -1;
        large.resize(static_cast<std::size_t>(size) + 1);
        names = large.data();
        length = in.list(large.data(), large.size());
    }
    std::vector<char> value;
    for (const char* name = names; name < names + length; name += std::strlen(name) + 1) {
        if (std::strcmp(name, "security.selinux") == 0)
            continue;
        if (value.empty())
            value.resize(256);
        const ssize_t size = readAttribute(in, name, value);
        if (size < 0) {
            if (errno == ENODATA || mayNotWrite(errno)) // removed meanwhile, or not ours to read
                continue;
            return -1;
        }
        if (fsetxattr(out, name, value.data(), static_cast<std::size_t>(size), 0) != 0 &&
            !mayNotWrite(errno))
            return -1;
    }
    return 0;
}

/* Gives out what cp -a keeps of in (whose status is st): owner and group where the process
   may set them; the permission bits, with the set-id and sticky bits only when the owner is
   kept (a set-uid file must not become one of whoever copies it); the extended attributes;
   with times, the access and modification times. 0 or -1 with errno. */
int copyAttributes(const AttributeSource& in, int out, const struct stat& st, bool times) {
    mode_t keep = 07777;
    /* Always asked, in one call: a new file belongs to the copier, but its group may be its
       directory's (set-group-ID directories), and asking who the copier is would cost as
       much. The copier's own ids are always permitted. */
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL)
            return -1;
        /* Not permitted: the group alone may still be one of the copier's. */
        (void)fchown(out, static_cast<uid_t>(-1), st.st_gid);
        keep = 0777;
    }
    /* After the owner: a change of owner clears the set-id bits. */
    if (fchmod(out, st.st_mode & keep) != 0)
        return -1;
    /* After the mode: an ACL sets the permission bits it covers to its own. */
    if (copyExtendedAttributes(in, out) != 0)
        return -1;
    if (times) {
        const struct timespec both[2] = {st.st_atim, st.st_mtim};
        if (futimens(out, both) != 0)
            return -1;
    }
    return 0;
}

/* ---- Names beside the target ------------------------------------------------------------
 * Every name of a copy is given relative to the target's directory as the confinement resolved
 * it (or to the current directory for a path outside every root): no call walks the path
 * again. */

/* The directory that holds an entry named outside every root by its path. */
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

/* A name for a temporary entry beside to: within its directory's descriptor, the bare name;
   outside every root, the directory's path before it. */
std::string besideTarget(const BeneathPath& to, const std::string& name) {
    return to.dir() == AT_FDCWD ? directoryOf(to.name()) + name : name;
}

/* Six letters or digits, different at each call of the process: temporary names that no
   other process guesses in advance, and that a retry changes. */
std::string randomTail() {
    static std::atomic<std::uint64_t> state{0};
    std::uint64_t x = state.load(std::memory_order_relaxed);
    if (x == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        x = (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
            static_cast<std::uint64_t>(now.tv_sec);
    }
    std::uint64_t next;
    do {
        next = x * 6364136223846793005ULL + 1442695040888963407ULL;
    } while (!state.compare_exchange_weak(x, next, std::memory_order_relaxed));
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string tail(6, 'A');
    std::uint64_t bits = next >> 16;
    for (char& c : tail) {
        c = kLetters[bits % 62];
        bits /= 62;
    }
    return tail;
}

/* Makes a temporary entry beside to with make(name), which returns a descriptor or 0 on
   success and -1 with errno; a name taken already is tried again with another. The name in
   temp. Recovery knows the prefix (core/Recovery.h). */
template <typename Make>
int makeBeside(const BeneathPath& to, const char* prefix, std::string& temp, Make make) {
    int rc = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = besideTarget(to, prefix + randomTail());
        rc = make(temp.c_str());
        if (rc >= 0 || errno != EEXIST)
            break;
    }
    return rc;
}

/* Whether an existing target refuses the copy: any entry when the copy must not replace one,
   else a directory. Asked only once the copy has failed: the final move refuses such a
   target by itself, and a copy that failed for any reason reports the target first, as a
   check made before the copy would have. */
bool targetInTheWay(const BeneathPath& to, bool failIfExists) {
    struct stat target;
    return fstatat(to.dir(), to.name(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
           (failIfExists || S_ISDIR(target.st_mode));
}

DWORD targetError(bool failIfExists) {
    return failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
}

/* The Win32 code of a copy that failed at its end, after the target was looked at. */
DWORD finalError(const BeneathPath& to, bool failIfExists, int err) {
    return targetInTheWay(to, failIfExists) ? targetError(failIfExists)
           : err == EEXIST                  ? ERROR_FILE_EXISTS
                                            : errnoToWin32(err, to.c_str());
}

/* Gives the temporary entry its final name: without replacing an entry when failIfExists. */
int nameTemporary(const BeneathPath& to, const std::string& temp, bool failIfExists) {
    return failIfExists ? renameNoReplaceAt(to.dir(), temp.c_str(), to.dir(), to.name())
                        : renameat(to.dir(), temp.c_str(), to.dir(), to.name());
}

/* A file with no name yet (O_TMPFILE) in the target's directory: nothing is left of it if the
   copy fails or the process dies. It takes its name with linkat, which never replaces, so
   it serves copies that must not replace the target. Where /proc is missing the name cannot
   be given without a privilege, and the copy uses a temporary name instead. */
bool namelessFilesUsable() {
    static const bool usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}

int openNameless(const BeneathPath& to) {
    if (!namelessFilesUsable())
        return -1;
    if (to.dir() != AT_FDCWD)
        return openat(to.dir(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    std::string directory = directoryOf(to.name());
    if (directory.empty())
        directory = ".";
    return open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

/* The file system, or the kernel, has no O_TMPFILE: fall back to a temporary name. */
bool namelessRefused(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

/* Named by its descriptor itself (AT_EMPTY_PATH) until the kernel refuses that (it may want
   the privilege to search every directory), which spares it the look-up of /proc/self/fd/N;
   then through /proc. */
int nameNameless(int fd, const BeneathPath& to) {
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", to.dir(), to.name(), AT_EMPTY_PATH) == 0)
            return 0;
        // Without the privilege the kernel says ENOENT (older ones EPERM): only the link
        // through /proc tells that from a directory that is gone.
        if (errno != ENOENT && errno != EPERM)
            return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int named = linkat(AT_FDCWD, self.c_str(), to.dir(), to.name(), AT_SYMLINK_FOLLOW);
    if (named == 0)
        byDescriptor.store(false, std::memory_order_relaxed);
    return named;
}

/* ---- Installing by a second name ------------------------------------------------------------
 * With COPY_FILE_LINK_WHEN_SAME the copy of a staged file can be the file itself under a second
 * name (linkat), where that is exactly what the copy would make: the same bytes and holes, and
 * the owner, group, permission and set-id bits, access and modification times and extended
 * attributes that the copy gives. That holds when
 *   - the source is a regular file of one name (the copy does not keep hard links: a second
 *     name of a file that has one already would join two entries of the tree),
 *   - the copy keeps its owner and group: as root always; otherwise for the process's own
 *     files in one of its groups (and then the set-id bits too),
 *   - the copy would carry every extended attribute it has: none in security.* (an SELinux
 *     label the copy leaves to the target directory, or a label only root may write) but
 *     security.capability as root,
 *   - the target's directory gives a new file no ACL of its own (no default ACL),
 *   - the source has none of the inode flags a copy drops (immutable, append only, no dump,
 *     compressed, encrypted, verity),
 *   - and both lie on one file system (linkat says so).
 * Elsewhere the copy is made. A write to either name writes both: the caller drops the source's
 * name once the target is in use (the commit deletes the staging tree). */

/* Who copies, read once a confinement (the library changes no credentials while one lasts),
   and at each call outside them. */
struct Copier {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool inGroup(gid_t group) const {
        return group == gid || std::find(groups.begin(), groups.end(), group) != groups.end();
    }
};

const Copier& copier() {
    thread_local Copier who;
    thread_local unsigned long generation = 0;
    const unsigned long now = confinementGeneration();
    if (now == 0 || generation != now) {
        generation = now;
        who.uid = geteuid();
        who.gid = getegid();
        const int count = getgroups(0, nullptr);
        who.groups.assign(count > 0 ? static_cast<std::size_t>(count) : 0, 0);
        if (count > 0 && getgroups(count, who.groups.data()) != count)
            who.groups.clear();
        who.known = true;
    }
    return who;
}

#ifndef __NR_listxattrat
#define __NR_listxattrat 465 // one number on every architecture since Linux 6.13
#endif

/* The names of the extended attributes of the entry from names in its held directory. Where
   the kernel has listxattrat, one call on the held descriptor; elsewhere (refused once, then
   never asked again) the entry is named through /proc, whose look-up costs several times the
   list itself. */
ssize_t listAttributeNames(const BeneathPath& from, char* names, std::size_t size) {
    static std::atomic<bool> noListAt{false};
    if (from.dir() != AT_FDCWD && !noListAt.load(std::memory_order_relaxed)) {
        const long length =
            syscall(__NR_listxattrat, from.dir(), from.name(), AT_SYMLINK_NOFOLLOW, names, size);
        // ENOSYS: an older kernel; EPERM: a seccomp filter that refuses calls it does not know.
        if (length >= 0 || (errno != ENOSYS && errno != EPERM))
            return length;
        noListAt.store(true, std::memory_order_relaxed);
    }
    const std::string path =
        from.dir() == AT_FDCWD ? std::string(from.name())
                               : "/proc/self/fd/" + std::to_string(from.dir()) + "/" + from.name();
    return llistxattr(path.c_str(), names, size);
}

/* The extended attributes of the source, by name, are all ones the copy gives as they are. */
bool attributesCopyAsTheyAre(const BeneathPath& from, const Copier& who) {
    char names[1024];
    const ssize_t length = listAttributeNames(from, names, sizeof names);
    if (length < 0)
        return errno == ENOTSUP || errno == EOPNOTSUPP; // ERANGE: many; the copy takes them
    for (const char* name = names; name < names + length; name += std::strlen(name) + 1)
        if (std::strncmp(name, "security.", 9) == 0 &&
            (who.uid != 0 || std::strcmp(name, "security.capability") != 0))
            return false;
    return true;
}

constexpr std::uint64_t kFlagsACopyDrops = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND |
                                           STATX_ATTR_NODUMP | STATX_ATTR_COMPRESSED |
                                           STATX_ATTR_ENCRYPTED | STATX_ATTR_VERITY;

/* 1: installed by a second name; 0: failed, error set, as the copy would have (the target in
   the way); -1: the copy is to be made. */
int installByLink(const BeneathPath& from, const BeneathPath& to, bool failIfExists, DWORD& error) {
    struct statx sx;
    if (statx(from.dir(), from.name(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0 ||
        !S_ISREG(sx.stx_mode) || sx.stx_nlink != 1 ||
        (sx.stx_attributes & sx.stx_attributes_mask & kFlagsACopyDrops) != 0)
        return -1;
    const Copier& who = copier();
    if (who.uid != 0 && (sx.stx_uid != who.uid || !who.inGroup(sx.stx_gid)))
        return -1;
    if (!attributesCopyAsTheyAre(from, who) || to.parentHasDefaultAcl())
        return -1;
    if (failIfExists) {
        if (linkat(from.dir(), from.name(), to.dir(), to.name(), 0) == 0)
            return 1;
        if (errno != EEXIST)
            return -1; // another file system, or no link here: the copy
        error = ERROR_FILE_EXISTS;
        return 0;
    }
    std::string temp;
    if (makeBeside(to, ".cvcopy-", temp, [&](const char* name) {
            return linkat(from.dir(), from.name(), to.dir(), name, 0);
        }) != 0)
        return -1;
    if (renameat(to.dir(), temp.c_str(), to.dir(), to.name()) == 0)
        return 1;
    const int err = errno;
    unlinkat(to.dir(), temp.c_str(), 0);
    error = finalError(to, false, err);
    return 0;
}

/* ---- Copying a file ------------------------------------------------------------------- */

/* A symbolic link copied as the same link, with the same target text, owner and times. It is
   made under a temporary name and moved into place, like a file. */
bool copyLink(const BeneathPath& from, const BeneathPath& to, bool failIfExists, DWORD& error) {
    struct stat st;
    if (fstatat(from.dir(), from.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errnoToWin32(errno, from.c_str());
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        /* The open said link, the status says otherwise: the source changed meanwhile. */
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
    ssize_t n;
    while ((n = readlinkat(from.dir(), from.name(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(n) == target.size())
        target.resize(target.size() * 2);
    if (n < 0) {
        error = errnoToWin32(errno, from.c_str());
        return false;
    }
    target[static_cast<std::size_t>(n)] = '\0';

    std::string temp;
    int rc = makeBeside(to, ".cvlink-", temp,
                        [&](const char* name) { return symlinkat(target.data(), to.dir(), name); });
    if (rc != 0) {
        const int err = errno;
        error = targetInTheWay(to, failIfExists) ? targetError(failIfExists)
                                                 : errnoToWin32(err, to.c_str());
        return false;
    }
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchownat(to.dir(), temp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EPERM || errno == EINVAL)
            (void)fchownat(to.dir(), temp.c_str(), static_cast<uid_t>(-1), st.st_gid,
                           AT_SYMLINK_NOFOLLOW);
        else
            rc = -1;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (rc == 0)
        rc = utimensat(to.dir(), temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (rc == 0)
        rc = nameTemporary(to, temp, failIfExists);
    if (rc != 0) {
        const int err = errno;
        unlinkat(to.dir(), temp.c_str(), 0);
        error = finalError(to, failIfExists, err);
        return false;
    }
    return true;
}

} // namespace

bool copyFile(const BeneathPath& from, const BeneathPath& to, const CopyOptions& options,
              DWORD& error) {
    const bool failIfExists = options.failIfExists;
    /* An empty target names nothing; its temporary file would land in the current directory. */
    if (to.name()[0] == '\0') {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (options.linkWhenSame) {
        const int linked = installByLink(from, to, failIfExists, error);
        if (linked >= 0)
            return linked == 1;
    }
    /* O_NONBLOCK: a FIFO must not hang the call; it is refused below anyway. O_NOFOLLOW: a
       link to be copied as a link is told by the open itself, with no status asked first;
       below a confined root a link is never followed, and refused when not copied as one. */
    const bool noFollow = options.linkAsLink || from.confined();
    const int in = openat(from.dir(), from.name(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (in < 0) {
        if (options.linkAsLink && errno == ELOOP)
            return copyLink(from, to, failIfExists, error);
        error = errnoToWin32(errno, from.c_str());
        return false;
    }
    /* What is copied: type, size, blocks (holes), owner, mode and times. */
    struct stat st;
    if (fstat(in, &st) != 0) {
        error = errnoToWin32(errno, from.c_str());
        close(in);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
        close(in);
        return false;
    }

    /* The copy is made apart from its name: without a name at all where it may not replace
       the target, else under a temporary name beside the target. */
    std::string temp;
    int out = failIfExists ? openNameless(to) : -1;
    if (out < 0 && (!failIfExists || !namelessFilesUsable() || namelessRefused(errno)))
        out = makeBeside(to, ".cvcopy-", temp, [&](const char* name) {
            return openat(to.dir(), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        });
    if (out < 0) {
        const int err = errno;
        error = targetInTheWay(to, failIfExists) ? targetError(failIfExists)
                                                 : errnoToWin32(err, to.c_str());
        close(in);
        return false;
    }
    /* The bytes: one copy_file_range for most files, ending at the size fstat gave. */
    int rc = copyData(in, out, st);
    /* Owner (fchown), mode (fchmod), extended attributes (one flistxattr), times (futimens). */
    if (rc == 0)
        rc = copyAttributes(AttributeSource{in, nullptr}, out, st, true);
    /* A move across file systems deletes its source next: the copy must be on the device. */
    if (rc == 0 && options.sync)
        rc = fsync(out);
    /* The name last: nobody sees the file before it is complete. A file with no name is
       named while it is open; a temporary file is closed first, so that an error the close
       reports leaves the target untouched. */
    int err = errno;
    if (temp.empty()) {
        if (rc == 0) {
            rc = nameNameless(out, to);
            err = errno;
        }
        if (close(out) != 0 && rc == 0) {
            err = errno;
            rc = -1;
            unlinkat(to.dir(), to.name(), 0); // named already, by this call: not sound
        }
    } else {
        if (close(out) != 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
        if (rc == 0) {
            rc = nameTemporary(to, temp, failIfExists);
            err = errno;
        }
    }
    close(in); // read only: nothing to report
    if (rc != 0) {
        if (!temp.empty())
            unlinkat(to.dir(), temp.c_str(), 0);
        error = finalError(to, failIfExists, err);
        return false;
    }
    return true;
}

} // namespace cvplat

BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                        LPPROGRESS_ROUTINE /*lpProgressRoutine*/, LPVOID /*lpData*/,
                        LPBOOL /*pbCancel*/, DWORD dwCopyFlags) {
    /* The copy is one kernel call for most files: there is no progress to report. */
    cvplat::BeneathPath fromAt, toAt;
    if (!cvplat::toBeneathPath(lpExistingFileName, fromAt) ||
        !cvplat::toBeneathPath(lpNewFileName, toAt))
        return FALSE;
    cvplat::CopyOptions options;
    options.failIfExists = (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0;
    options.linkAsLink = (dwCopyFlags & COPY_FILE_COPY_SYMLINK) != 0;
    options.linkWhenSame = (dwCopyFlags & COPY_FILE_LINK_WHEN_SAME) != 0;
    DWORD error = ERROR_SUCCESS;
    if (!cvplat::copyFile(fromAt, toAt, options, error)) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CopyFileOverW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwCopyFlags) {
    return CopyFileExW(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                       dwCopyFlags & ~static_cast<DWORD>(COPY_FILE_FAIL_IF_EXISTS));
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    return CopyFileExW(lpExistingFileName, lpNewFileName, nullptr, nullptr, nullptr,
                       bFailIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL WINAPI CreateDirectoryExW(LPCWSTR lpTemplateDirectory, LPCWSTR lpNewDirectory,
                               LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
    cvplat::BeneathPath likeAt, at;
    if (!cvplat::toBeneathPath(lpTemplateDirectory, likeAt) ||
        !cvplat::toBeneathPath(lpNewDirectory, at))
        return FALSE;
    const std::string& like = likeAt.path();
    const std::string& path = at.path();
    /* The template is read by its path: it is never written, and no descriptor is needed.
       Below a confined root, a template that is a link is no directory. */
    struct stat st;
    if (fstatat(likeAt.dir(), likeAt.name(), &st, likeAt.confined() ? AT_SYMLINK_NOFOLLOW : 0) !=
        0) {
        cvplat::setLastErrorFromErrno(errno, like.c_str());
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    /* Closed to others until it has its own attributes; the umask plays no part in them. */
    if (mkdirat(at.dir(), at.name(), 0700) != 0) {
        const int err = errno;
        /* As CreateDirectoryW: mkdir meets ENOENT only on the way to the new name. */
        if (err == ENOENT)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            cvplat::setLastErrorFromErrno(err, path.c_str());
        return FALSE;
    }
    int rc = -1;
    const int out = openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out >= 0) {
        rc = cvplat::copyAttributes(cvplat::AttributeSource{-1, like.c_str()}, out, st, false);
        const int err = errno;
        close(out);
        errno = err;
    }
    const int err = errno;
    if (rc != 0) {
        unlinkat(at.dir(), at.name(), AT_REMOVEDIR);
        cvplat::setLastErrorFromErrno(err, path.c_str());
        return FALSE;
    }
    return TRUE;
}
