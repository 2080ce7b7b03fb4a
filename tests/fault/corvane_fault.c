/* The fault library for tests (see corvane_fault.h): wrappers around the C library's file
 * calls that count the calls on the scope and fail, or kill the process at, the Nth one.
 *
 * Written in C so that the wrappers match glibc's declarations exactly. The library's own
 * output (count and trace files) goes through raw system calls: it must never count itself,
 * nor pass through a sanitizer's interceptors. */
#include "corvane_fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* ---- Configuration ----------------------------------------------------------------------- */

enum Family {
    /* The values index kFamilyNames and serve as bit positions in Config.families. A new family
       therefore goes before F_COUNT, gets its name at the same position in the table, and the
       total must fit the bits of an unsigned. */
    F_OPEN,
    F_MKSTEMP,
    F_UNLINK,
    F_RENAME,
    F_LINK,
    F_MKDIR,
    F_RMDIR,
    F_COPY,
    F_WRITE,
    F_READ,
    F_SYNC,
    F_CLOSE,
    F_ATTR,
    F_TRUNCATE,
    F_COUNT
};
static const char* const kFamilyNames[F_COUNT] = {"open",  "mkstemp", "unlink", "rename",  "link",
                                                  "mkdir", "rmdir",   "copy",   "write",   "read",
                                                  "sync",  "close",   "attr",   "truncate"};

/* M_ONCE fails only the chosen call, M_ALWAYS that one and those after it. M_KILL and M_SIGNAL
   fail nothing: the chosen call really runs, and finish sends the signal once its result is
   traced. */
enum Mode { M_ONCE, M_ALWAYS, M_KILL, M_SIGNAL };

#define MAX_SCOPES 8
/* Descriptors at or above this are never tracked (RLIMIT_NOFILE stays far below in tests). */
#define MAX_TRACKED_FD 65536

/* Filled by load from the environment and read without a lock by the wrappers, so a reload must
   not run while other threads make wrapped calls. */
struct Config {
    unsigned long at;
    int err;
    enum Mode mode;
    /* Bit f stands for family f. A call of a family left out gets no number, so masking families
       renumbers the calls that remain. */
    unsigned families;
    int scopeCount; /* 0: everything is in scope */
    /* Each scope twice: as given (made absolute and lexically normal) and with its links
       resolved, so that a path written either way matches. */
    char scopes[MAX_SCOPES * 2][PATH_MAX];
    /* Scope i has its lexical form at index 2 * i and its resolved form at 2 * i + 1. A length of
       0 marks a form that could not be made, which underScope skips. */
    size_t scopeLengths[MAX_SCOPES * 2];
    int countFd;
    int traceFd;
    int signal; /* M_SIGNAL: the signal sent */
};

/* Positional initializer, in the order of struct Config. The two -1 matter at the first load: with
   0 there, closeOwn would close descriptor 0 of the process under test. */
static struct Config g_config = {0, EIO, M_ONCE, ~0u, 0, {{0}}, {0}, -1, -1, SIGKILL};
static atomic_ulong g_count;
static atomic_ulong g_injected;
static atomic_int g_paused;
/* One flag per descriptor number, set when a wrapped open or mkstemp returns a descriptor for a
   path in scope. load leaves the flags alone, so after a reload a descriptor opened earlier keeps
   the answer of the old scopes until it is closed or its number is handed out again. */
static _Atomic unsigned char g_tracked[MAX_TRACKED_FD];
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
/* The swap of CORVANE_FAULT_SWAP (see swapHook) and CORVANE_FAULT_NO_OPENAT2. */
static char g_swapDir[PATH_MAX];
static char g_swapTo[PATH_MAX];
static atomic_int g_swapArmed;
static int g_noOpenat2;
/* Set while the library itself runs, so that nothing it calls is counted twice. */
static __thread int t_inside;

struct ErrnoName {
    const char* name;
    int value;
};
static const struct ErrnoName kErrnoNames[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC},  {"EACCES", EACCES}, {"EROFS", EROFS},
    {"EPERM", EPERM},   {"EDQUOT", EDQUOT},  {"ENOENT", ENOENT}, {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},   {"EBUSY", EBUSY},    {"EMFILE", EMFILE}, {"EINVAL", EINVAL},
    {"EINTR", EINTR},   {"ENOSYS", ENOSYS},  {"EBADF", EBADF},   {"ENOTEMPTY", ENOTEMPTY},
    {"EISDIR", EISDIR}, {"ENOTDIR", ENOTDIR}};

static const char* errnoName(int err) {
    for (size_t i = 0; i < sizeof kErrnoNames / sizeof kErrnoNames[0]; ++i)
        if (kErrnoNames[i].value == err)
            return kErrnoNames[i].name;
    return NULL;
}

/* Takes a name from the table or a decimal number from 1 to 4095, and falls back to EIO for the
   rest: "ENOSPC" matches by name, "28" goes through strtol, "0" and "5x" give EIO. */
static int parseErrno(const char* text) {
    if (text == NULL || *text == '\0')
        return EIO;
    for (size_t i = 0; i < sizeof kErrnoNames / sizeof kErrnoNames[0]; ++i)
        if (strcmp(kErrnoNames[i].name, text) == 0)
            return kErrnoNames[i].value;
    char* end = NULL;
    long value = strtol(text, &end, 10);
    return (*end == '\0' && value > 0 && value < 4096) ? (int)value : EIO;
}

/* Turns a list such as "open, write" into a mask: the first word sets bit 0 (F_OPEN), the second
   bit 8 (F_WRITE), which gives 257. No text selects all families, while a text without a known
   word gives 0 and nothing is counted. */
static unsigned parseFamilies(const char* text) {
    if (text == NULL || *text == '\0')
        return ~0u;
    unsigned mask = 0;
    const char* p = text;
    while (*p != '\0') {
        size_t n = strcspn(p, ", ");
        /* The length is compared as well, since strncmp over n characters alone would take "un"
           for "unlink". */
        for (int f = 0; f < F_COUNT; ++f)
            if (strlen(kFamilyNames[f]) == n && strncmp(kFamilyNames[f], p, n) == 0)
                mask |= 1u << f;
        p += n;
        while (*p == ',' || *p == ' ')
            ++p;
    }
    return mask;
}

/* ---- Paths ---------------------------------------------------------------------------- */

/* Removes ".", ".." and repeated separators from an absolute path, in place. */
static void normalize(char* path) {
    /* Reads with in and writes with out over the same buffer. A component kept takes no more bytes
       than were read for it, so writing never overtakes reading. "/a/./b/../c" grows to "/a" and
       "/a/b", shrinks back to "/a" and ends as "/a/c". */
    char* out = path; /* path[0] is '/' */
    const char* in = path;
    size_t length = 0;
    while (*in != '\0') {
        while (*in == '/')
            ++in;
        if (*in == '\0')
            break;
        const char* end = in;
        while (*end != '\0' && *end != '/')
            ++end;
        size_t n = (size_t)(end - in);
        if (n == 1 && in[0] == '.') {
            /* nothing */
        } else if (n == 2 && in[0] == '.' && in[1] == '.') {
            /* Drops the last component written. With nothing left the length stays 0, so a ".." at
               the root is ignored and "/../x" becomes "/x". This is purely textual: the name
               before ".." may be a link, and its target is not looked at. */
            while (length > 0 && out[length - 1] != '/')
                --length;
            if (length > 0)
                --length; /* the separator before the removed component */
        } else {
            out[length++] = '/';
            memmove(out + length, in, n);
            length += n;
        }
        in = end;
    }
    /* No component is left: the result is the root, not an empty string. */
    if (length == 0)
        out[length++] = '/';
    out[length] = '\0';
}

/* The absolute, lexically normal form of path as seen from dirfd; false when it cannot be
   formed (too long, unknown directory). */
static int absolutePath(int dirfd, const char* path, char* out, size_t capacity) {
    /* Puts the base directory into out and appends path to it. With the current directory
       "/tmp/t", "a/../b" becomes "/tmp/t/a/../b" and then "/tmp/t/b". An absolute path keeps a
       base length of 0 and ignores dirfd. */
    size_t baseLength = 0;
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            if (getcwd(out, capacity) == NULL)
                return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            /* The kernel's link for the descriptor gives the directory's present path. readlink
               adds no terminating NUL, so one byte is kept back for it. */
            ssize_t n = readlink(link, out, capacity - 1);
            if (n <= 0)
                return 0;
            out[n] = '\0';
        }
        baseLength = strlen(out);
    }
    size_t pathLength = strlen(path);
    if (baseLength + 1 + pathLength + 1 > capacity)
        return 0;
    if (baseLength > 0)
        out[baseLength++] = '/';
    memcpy(out + baseLength, path, pathLength + 1);
    normalize(out);
    return 1;
}

/* Expects an absolute path that is already normalized, and tries both forms of the scopes. */
static int underScope(const char* absolute) {
    for (int i = 0; i < g_config.scopeCount * 2; ++i) {
        size_t n = g_config.scopeLengths[i];
        if (n == 0)
            continue;
        /* A length of 1 can only be "/", which covers all paths. Otherwise the prefix must end at
           a component boundary: scope "/tmp/a" takes "/tmp/a" and "/tmp/a/x" but not "/tmp/ab". */
        if (n == 1 || (strncmp(absolute, g_config.scopes[i], n) == 0 &&
                       (absolute[n] == '\0' || absolute[n] == '/')))
            return 1;
    }
    return 0;
}

/* Decides by the text of the path first, then with the links of the parent directory resolved. The
   last component is not followed: it may not exist yet, and calls such as unlink and rename act on
   a link itself. */
static int pathInScope(int dirfd, const char* path) {
    if (g_config.scopeCount == 0)
        return 1;
    if (path == NULL)
        return 0;
    char absolute[PATH_MAX * 2];
    if (!absolutePath(dirfd, path, absolute, sizeof absolute))
        return 0;
    if (underScope(absolute))
        return 1;
    /* Written through a link to the scope: resolve the parent, which usually exists. */
    char* slash = strrchr(absolute, '/');
    if (slash == NULL)
        return 0;
    char name[NAME_MAX + 1];
    if (strlen(slash + 1) > NAME_MAX)
        return 0;
    strcpy(name, slash + 1);
    *slash = '\0';
    char resolved[PATH_MAX];
    /* For "/x" the slash is the first character and cutting there leaves an empty string, so the
       root is named explicitly. */
    if (realpath(slash == absolute ? "/" : absolute, resolved) == NULL)
        return 0;
    size_t n = strlen(resolved);
    if (n + 1 + strlen(name) + 1 > sizeof resolved)
        return 0;
    if (n > 1)
        resolved[n++] = '/';
    strcpy(resolved + n, name);
    return underScope(resolved);
}

/* A descriptor that did not come from a wrapped open or mkstemp, such as an inherited standard
   output, is out of scope even when no scope is set. The flag guards no other data, so relaxed
   ordering is enough. */
static int fdInScope(int fd) {
    return fd >= 0 && fd < MAX_TRACKED_FD &&
           atomic_load_explicit(&g_tracked[fd], memory_order_relaxed) != 0;
}

/* Called with 0 as well as 1: the kernel reuses numbers, and a descriptor outside the scopes must
   not inherit the flag of the one that had its number before. */
static void track(int fd, int inScope) {
    if (fd >= 0 && fd < MAX_TRACKED_FD)
        atomic_store_explicit(&g_tracked[fd], inScope ? 1 : 0, memory_order_relaxed);
}

/* ---- Own output ----------------------------------------------------------------------- */

static int rawOpen(const char* path, int flags) {
    /* The syscall called here is this library's own wrapper, which passes all numbers but openat2
       straight on, so this open gets no number. O_CLOEXEC keeps the descriptor out of programs
       that the process starts. */
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0666);
}

static void rawWriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        /* A short write continues from where it stopped and an interrupted one is repeated;
           another error drops the rest without telling the caller. */
        long n = syscall(SYS_write, fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= (size_t)n;
    }
}

/* Written at offset 0 for a call before it runs, so the file already includes that call when the
   process is killed at it. */
static void writeCount(unsigned long n) {
    if (g_config.countFd < 0)
        return;
    char text[32];
    int length = snprintf(text, sizeof text, "%lu\n", n);
    /* The count only grows, so its text never gets shorter: no truncation needed. */
    syscall(SYS_pwrite64, g_config.countFd, text, (size_t)length, (off_t)0);
}

static void describeFd(int fd, char* out, size_t capacity) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, capacity - 1);
    if (n < 0)
        n = 0;
    out[n] = '\0';
}

static void trace(unsigned long n, const char* function, const char* path1, const char* path2,
                  long result, int err, int injected) {
    if (g_config.traceFd < 0)
        return;
    /* Each path is cut at PATH_MAX - 1 characters, so two of them leave 258 bytes for the number,
       the function name, the result and the fixed text. */
    char line[PATH_MAX * 2 + 256];
    const char* name = errnoName(err);
    char number[16];
    if (name == NULL) {
        snprintf(number, sizeof number, "%d", err);
        name = number;
    }
    /* A line reads like "12 rename /t/a /t/b = -1 EIO injected"; the errno name appears for
       negative results only. */
    int length =
        snprintf(line, sizeof line, "%lu %s %.*s%s%.*s = %ld%s%s%s\n", n, function, PATH_MAX - 1,
                 path1 ? path1 : "", path2 ? " " : "", PATH_MAX - 1, path2 ? path2 : "", result,
                 result < 0 ? " " : "", result < 0 ? name : "", injected ? " injected" : "");
    if (length > (int)sizeof line - 1)
        length = (int)sizeof line - 1;
    rawWriteAll(g_config.traceFd, line, (size_t)length);
}

/* ---- Loading the configuration -------------------------------------------------------- */

static void addScope(const char* text, size_t n) {
    if (n == 0 || n >= PATH_MAX || g_config.scopeCount >= MAX_SCOPES)
        return;
    char given[PATH_MAX];
    memcpy(given, text, n);
    given[n] = '\0';
    int i = g_config.scopeCount++;
    char* lexical = g_config.scopes[2 * i];
    char* real = g_config.scopes[2 * i + 1];
    if (!absolutePath(AT_FDCWD, given, lexical, PATH_MAX))
        lexical[0] = '\0';
    /* realpath needs the scope to exist, so a directory created after loading is known by its
       lexical form alone until a reload. */
    if (realpath(given, real) == NULL)
        real[0] = '\0';
    /* "/" is kept as one character: everything is below it. */
    g_config.scopeLengths[2 * i] = strlen(lexical);
    g_config.scopeLengths[2 * i + 1] = strlen(real);
}

/* The descriptor is set to -1 so that, after a reload that asks for no such file, nothing is
   written to a number that may by then belong to the tested program. */
static void closeOwn(int* fd) {
    if (*fd >= 0)
        syscall(SYS_close, *fd);
    *fd = -1;
}

static void load(void) {
    int saved = errno;
    /* While this is raised, begin counts nothing, swapHook returns at once and the syscall wrapper
       does not call ensureLoaded, which would enter pthread_once again from inside the first load. */
    ++t_inside;
    const char* at = getenv("CORVANE_FAULT_AT");
    g_config.at = at != NULL ? strtoul(at, NULL, 10) : 0;
    g_config.err = parseErrno(getenv("CORVANE_FAULT_ERRNO"));
    const char* mode = getenv("CORVANE_FAULT_MODE");
    g_config.mode = M_ONCE;
    if (mode != NULL && strcmp(mode, "always") == 0)
        g_config.mode = M_ALWAYS;
    else if (mode != NULL && strcmp(mode, "kill") == 0)
        g_config.mode = M_KILL;
    else if (mode != NULL && strcmp(mode, "signal") == 0)
        g_config.mode = M_SIGNAL;
    const char* signalText = getenv("CORVANE_FAULT_SIGNAL");
    g_config.signal = signalText != NULL ? atoi(signalText) : SIGKILL;
    g_config.families = parseFamilies(getenv("CORVANE_FAULT_CALLS"));

    g_config.scopeCount = 0;
    const char* scope = getenv("CORVANE_FAULT_SCOPE");
    if (scope != NULL) {
        while (*scope != '\0') {
            size_t n = strcspn(scope, ":");
            addScope(scope, n);
            scope += n;
            if (*scope == ':')
                ++scope;
        }
    }

    const char* swap = getenv("CORVANE_FAULT_SWAP");
    const char* equals = swap != NULL ? strchr(swap, '=') : NULL;
    /* Disarmed while the two paths are replaced, and armed again only once both are complete. A
       value without "=" or with a part that is too long leaves the swap off. */
    atomic_store(&g_swapArmed, 0);
    if (equals != NULL && (size_t)(equals - swap) < sizeof g_swapDir &&
        strlen(equals + 1) < sizeof g_swapTo) {
        memcpy(g_swapDir, swap, (size_t)(equals - swap));
        g_swapDir[equals - swap] = '\0';
        strcpy(g_swapTo, equals + 1);
        atomic_store(&g_swapArmed, 1);
    }
    const char* noOpenat2 = getenv("CORVANE_FAULT_NO_OPENAT2");
    g_noOpenat2 = noOpenat2 != NULL && strcmp(noOpenat2, "1") == 0;

    closeOwn(&g_config.countFd);
    closeOwn(&g_config.traceFd);
    const char* countFile = getenv("CORVANE_FAULT_COUNT_FILE");
    if (countFile != NULL && *countFile != '\0') {
        g_config.countFd = rawOpen(countFile, O_WRONLY | O_CREAT | O_TRUNC);
        writeCount(0);
    }
    const char* traceFile = getenv("CORVANE_FAULT_TRACE");
    if (traceFile != NULL && *traceFile != '\0')
        g_config.traceFd = rawOpen(traceFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);

    atomic_store(&g_count, 0);
    atomic_store(&g_injected, 0);
    --t_inside;
    errno = saved;
}

static void ensureLoaded(void) {
    /* begin and openPath come through here too, because the constructor of another library can
       make file calls before loadAtStart has run. */
    pthread_once(&g_once, load);
}

/* Loads even if no wrapped call is ever made, so a requested count file then exists and holds 0. */
__attribute__((constructor)) static void loadAtStart(void) {
    ensureLoaded();
}

/* The once-only load is used up first. If it were still due, the next wrapped call would run load
   again and reset the count in the middle of a test. */
EXPORT void corvane_fault_reload(void) {
    ensureLoaded();
    load();
}

/* Applies to the whole process, not just the calling thread. Calls made while paused get no
   number, yet opens still mark their descriptors, so writes on them count after the pause ends. */
EXPORT void corvane_fault_pause(int paused) {
    atomic_store(&g_paused, paused != 0);
}

EXPORT unsigned long corvane_fault_count(void) {
    return atomic_load(&g_count);
}

/* Counts the failures handed out; a kill or a signal is not one of them. */
EXPORT unsigned long corvane_fault_injected(void) {
    return atomic_load(&g_injected);
}

/* ---- Paths as the trace shows them ------------------------------------------------------ */

/* A path as the file system sees it: one relative to a directory descriptor, or one through
   /proc/self/fd/N, is shown from the root, so that a trace line names the file itself. */
static const char* displayPath(int dirfd, const char* path, char* out, size_t capacity) {
    if (path == NULL)
        return NULL;
    static const char kProcFd[] = "/proc/self/fd/";
    if (strncmp(path, kProcFd, sizeof kProcFd - 1) == 0) {
        char* end = NULL;
        long fd = strtol(path + sizeof kProcFd - 1, &end, 10);
        if (end == path + sizeof kProcFd - 1 || (*end != '/' && *end != '\0'))
            return path;
        /* The slash has to go, or absolutePath would take the rest for an absolute path:
           "/proc/self/fd/7/a.txt" must give "a.txt" relative to descriptor 7. With nothing after
           the number the rest is empty, and the result is the path of the descriptor itself. */
        if (*end == '/')
            ++end;
        return absolutePath((int)fd, end, out, capacity) ? out : path;
    }
    if (path[0] != '/' && dirfd != AT_FDCWD)
        return absolutePath(dirfd, path, out, capacity) ? out : path;
    return path;
}

/* ---- The swap of a checked directory for a link ----------------------------------------
 * CORVANE_FAULT_SWAP=dir=target: just before the first open at or below dir (the look-up of a
 * call that is about to use an entry below it), dir is renamed to dir.swapped and a link to
 * target takes its place; once per load. CORVANE_FAULT_NO_OPENAT2=1: openat2 fails with ENOSYS,
 * as on a kernel that lacks it. */

static void swapHook(int dirfd, const char* path) {
    /* Unarmed is the usual case and leaves here before any path is built. The pause flag is not
       consulted, so an armed swap can happen during a pause too. */
    if (!atomic_load(&g_swapArmed) || t_inside > 0 || path == NULL)
        return;
    char absolute[PATH_MAX * 2];
    const char* shown = displayPath(dirfd, path, absolute, sizeof absolute);
    /* displayPath fills the buffer only for paths that go through a descriptor. Others come back
       as given and are made absolute and normal here, because the comparison below is on text.
       g_swapDir is used as written, so it has to be given in absolute, normal form. */
    if (shown != absolute && !absolutePath(dirfd, path, absolute, sizeof absolute))
        return;
    if (shown != absolute)
        shown = absolute;
    size_t n = strlen(g_swapDir);
    if (strncmp(shown, g_swapDir, n) != 0 || (shown[n] != '\0' && shown[n] != '/'))
        return;
    /* The exchange returns the old value, so of several threads that get here together just one
       makes the swap. */
    if (!atomic_exchange(&g_swapArmed, 0))
        return;
    int saved = errno;
    char aside[PATH_MAX + 16];
    snprintf(aside, sizeof aside, "%s.swapped", g_swapDir);
    /* A rename without flags, then the link under the freed name. Both are raw calls, so the swap
       takes no numbers in the count. */
    syscall(SYS_renameat2, AT_FDCWD, g_swapDir, AT_FDCWD, aside, 0);
    syscall(SYS_symlinkat, g_swapTo, AT_FDCWD, g_swapDir);
    errno = saved;
}

/* ---- The decision for one call -------------------------------------------------------- */

struct Call {
    unsigned long n; /* 0: not counted */
    int fail;
    int kill;
    const char* function;
    const char* path1;
    const char* path2;
    int dir1; /* the directories relative paths start from (AT_FDCWD: the current one) */
    int dir2;
    int fd; /* described in the trace when there is no path */
};

/* Gives the call its number and decides its fate before the real function runs. An irrelevant,
   nested, paused or masked call comes back with n at 0, which makes finish pass its result through
   untouched. */
static struct Call begin(enum Family family, const char* function, int relevant) {
    struct Call call = {0, 0, 0, function, NULL, NULL, AT_FDCWD, AT_FDCWD, -1};
    ensureLoaded();
    if (!relevant || t_inside > 0 || atomic_load(&g_paused) ||
        (g_config.families & (1u << family)) == 0)
        return call;
    /* atomic_fetch_add returns the value before the addition, so the first call is number 1 and 0
       stays free for calls that are not counted. */
    call.n = atomic_fetch_add(&g_count, 1) + 1;
    int saved = errno;
    writeCount(call.n);
    errno = saved;
    /* With at set to 3, M_ONCE fails call 3, M_ALWAYS fails calls 3, 4, 5 and so on, and the other
       two modes mark call 3 without failing it. */
    if (g_config.at != 0) {
        if (g_config.mode == M_ONCE)
            call.fail = call.n == g_config.at;
        else if (g_config.mode == M_ALWAYS)
            call.fail = call.n >= g_config.at;
        else
            call.kill = call.n == g_config.at;
    }
    if (call.fail)
        atomic_fetch_add(&g_injected, 1);
    return call;
}

/* Records the outcome; kills the process when this was the call to kill at. Keeps errno. */
static long finish(const struct Call* call, long result) {
    if (call->n == 0)
        return result;
    /* Resolving paths and writing the trace can change errno, while both the trace line and the
       caller need the value that the call itself left. */
    int err = errno;
    ++t_inside;
    char fdPath[PATH_MAX];
    char shown1[PATH_MAX * 2];
    char shown2[PATH_MAX * 2];
    const char* path1 = call->path1;
    const char* path2 = call->path2;
    if (g_config.traceFd >= 0) {
        path1 = displayPath(call->dir1, path1, shown1, sizeof shown1);
        path2 = displayPath(call->dir2, path2, shown2, sizeof shown2);
    }
    if (path1 == NULL && call->fd >= 0 && g_config.traceFd >= 0) {
        describeFd(call->fd, fdPath, sizeof fdPath);
        path1 = fdPath;
    }
    trace(call->n, call->function, path1, path2, result, err, call->fail);
    --t_inside;
    /* Sent after the call has taken effect and its line has been written, so the disk shows the
       state just after call N. In M_SIGNAL mode a signal that is handled or ignored lets the
       wrapper return normally. */
    if (call->kill)
        kill(getpid(), g_config.mode == M_SIGNAL ? g_config.signal : SIGKILL);
    errno = err;
    return result;
}

static long injected(const struct Call* call) {
    /* Set before finish, which reads errno for the trace line and puts it back at its end. */
    errno = g_config.err;
    return finish(call, -1);
}

/* ---- Resolving the wrapped functions -------------------------------------------------- */

#define REAL(type, name)                                                                           \
    static type real_##name;                                                                       \
    if (real_##name == NULL)                                                                       \
        real_##name = (type)dlsym(RTLD_NEXT, #name);                                               \
    if (real_##name == NULL) {                                                                     \
        errno = ENOSYS;                                                                            \
        return -1;                                                                                 \
    }

/* Kept out of line so that the compiler does not drop the test in a caller whose parameter glibc
   declares as nonnull. */
__attribute__((noinline)) static int isNull(const void* pointer) {
    return pointer == NULL;
}

/* Tells whether a variadic open carries a mode; reading one that was not passed is undefined.
   O_TMPFILE includes the bit of O_DIRECTORY on Linux, so all its bits are compared: a plain
   O_DIRECTORY open has no mode. */
static int hasMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* ---- open ----------------------------------------------------------------------------- */

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*Open2Fn)(const char*, int);
typedef int (*OpenAt2Fn)(int, const char*, int);

/* An O_PATH open only looks a path up, as a stat does: it is not counted, and its descriptor,
   which reads and writes nothing, is not tracked. */
static int openPath(const char* function, int dirfd, const char* path, int flags, struct Call* call,
                    int* inScope) {
    ensureLoaded();
    /* Runs before the O_PATH and scope tests, so a mere look-up or an open outside the scopes can
       set off the swap too. */
    swapHook(dirfd, path);
    *inScope = (flags & O_PATH) == 0 && pathInScope(dirfd, path);
    *call = begin(F_OPEN, function, *inScope);
    call->path1 = path;
    call->dir1 = dirfd;
    return call->fail;
}

static int opened(const struct Call* call, int fd, int inScope) {
    /* Marks the descriptor even if the open itself got no number, because of a pause or an F_OPEN
       left out of the mask: its writes may still have to be counted. A failed open changes no
       flag. */
    if (fd >= 0)
        track(fd, inScope);
    return (int)finish(call, fd);
}

/* The real function is not reached when the call is to fail, so an injected failure neither
   creates nor truncates a file. A mode is always passed on, 0 when the flags call for none. */
#define DEFINE_OPEN(name)                                                                          \
    EXPORT int name(const char* path, int flags, ...) {                                            \
        mode_t mode = 0;                                                                           \
        if (hasMode(flags)) {                                                                      \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = va_arg(args, mode_t);                                                           \
            va_end(args);                                                                          \
        }                                                                                          \
        REAL(OpenFn, name)                                                                         \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (openPath(#name, AT_FDCWD, path, flags, &call, &inScope))                               \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(path, flags, mode), inScope);                             \
    }

#define DEFINE_OPENAT(name)                                                                        \
    EXPORT int name(int dirfd, const char* path, int flags, ...) {                                 \
        mode_t mode = 0;                                                                           \
        if (hasMode(flags)) {                                                                      \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = va_arg(args, mode_t);                                                           \
            va_end(args);                                                                          \
        }                                                                                          \
        REAL(OpenAtFn, name)                                                                       \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (openPath(#name, dirfd, path, flags, &call, &inScope))                                  \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(dirfd, path, flags, mode), inScope);                      \
    }

#define DEFINE_OPEN2(name)                                                                         \
    EXPORT int name(const char* path, int flags) {                                                 \
        REAL(Open2Fn, name)                                                                        \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (openPath(#name, AT_FDCWD, path, flags, &call, &inScope))                               \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(path, flags), inScope);                                   \
    }

#define DEFINE_OPENAT2(name)                                                                       \
    EXPORT int name(int dirfd, const char* path, int flags) {                                      \
        REAL(OpenAt2Fn, name)                                                                      \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (openPath(#name, dirfd, path, flags, &call, &inScope))                                  \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(dirfd, path, flags), inScope);                            \
    }

/* The fortified entry points have no declaration without _FORTIFY_SOURCE. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

/* Each name is a symbol of its own, and a program built for large files may call the one with 64
   in it, so wrapping open alone would let such calls go by uncounted. */
DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN2(__open_2)
DEFINE_OPEN2(__open64_2)
DEFINE_OPENAT2(__openat_2)
DEFINE_OPENAT2(__openat64_2)

typedef int (*CreatFn)(const char*, mode_t);
/* creat has no flags argument; the 0 only tells openPath that this is not an O_PATH open. */
#define DEFINE_CREAT(name)                                                                         \
    EXPORT int name(const char* path, mode_t mode) {                                               \
        REAL(CreatFn, name)                                                                        \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (openPath(#name, AT_FDCWD, path, 0, &call, &inScope))                                   \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(path, mode), inScope);                                    \
    }
DEFINE_CREAT(creat)
DEFINE_CREAT(creat64)

/* ---- Temporary files: glibc opens them internally, out of the wrappers' reach --------- */

typedef int (*MkstempFn)(char*);
typedef int (*MkostempFn)(char*, int);

static int mkstempBegin(const char* function, char* pattern, struct Call* call, int* inScope) {
    *inScope = pathInScope(AT_FDCWD, pattern);
    *call = begin(F_MKSTEMP, function, *inScope);
    /* The real function writes the final name over the X characters of this same buffer, so the
       trace shows the file that was created; an injected failure shows the pattern. */
    call->path1 = pattern;
    return call->fail;
}

/* The descriptor goes through opened like that of an open, so that later writes to the temporary
   file count. */
#define DEFINE_MKSTEMP(name)                                                                       \
    EXPORT int name(char* pattern) {                                                               \
        REAL(MkstempFn, name)                                                                      \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (mkstempBegin(#name, pattern, &call, &inScope))                                         \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(pattern), inScope);                                       \
    }
#define DEFINE_MKOSTEMP(name)                                                                      \
    EXPORT int name(char* pattern, int flags) {                                                    \
        REAL(MkostempFn, name)                                                                     \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (mkstempBegin(#name, pattern, &call, &inScope))                                         \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(pattern, flags), inScope);                                \
    }
DEFINE_MKSTEMP(mkstemp)
DEFINE_MKSTEMP(mkstemp64)
DEFINE_MKOSTEMP(mkostemp)
DEFINE_MKOSTEMP(mkostemp64)

/* ---- Calls on one or two paths -------------------------------------------------------- */

/* Runs one call on paths: begin, fail or make the call, finish. */
#define PATH_CALL(family, function, relevant, p1, p2, expression)                                  \
    PATH_CALL_AT(family, function, relevant, AT_FDCWD, p1, AT_FDCWD, p2, expression)
#define PATH_CALL_AT(family, function, relevant, d1, p1, d2, p2, expression)                       \
    do {                                                                                           \
        struct Call call = begin(family, function, relevant);                                      \
        call.path1 = p1;                                                                           \
        call.path2 = p2;                                                                           \
        call.dir1 = d1;                                                                            \
        call.dir2 = d2;                                                                            \
        if (call.fail)                                                                             \
            return (int)injected(&call);                                                           \
        return (int)finish(&call, (expression));                                                   \
    } while (0)

typedef int (*PathFn)(const char*);
typedef int (*PathModeFn)(const char*, mode_t);
typedef int (*PathAtFn)(int, const char*, int);
typedef int (*PathAtModeFn)(int, const char*, mode_t);
typedef int (*TwoPathFn)(const char*, const char*);
typedef int (*TwoPathAtFn)(int, const char*, int, const char*);
typedef int (*TwoPathAtFlagsFn)(int, const char*, int, const char*, unsigned);
typedef int (*LinkAtFn)(int, const char*, int, const char*, int);
typedef int (*SymlinkAtFn)(const char*, int, const char*);

/* The path wrappers share one shape: REAL finds the next definition of the function, the scope is
   tested before the call changes anything, and PATH_CALL evaluates the real call only if no
   failure is due. An injected failure thus leaves the disk as it was. */
EXPORT int unlink(const char* path) {
    REAL(PathFn, unlink)
    PATH_CALL(F_UNLINK, "unlink", pathInScope(AT_FDCWD, path), path, NULL, real_unlink(path));
}

/* One function, two families: with AT_REMOVEDIR it counts as rmdir, so selecting "unlink" in
   CORVANE_FAULT_CALLS leaves out directory removals made this way. */
EXPORT int unlinkat(int dirfd, const char* path, int flags) {
    REAL(PathAtFn, unlinkat)
    enum Family family = (flags & AT_REMOVEDIR) ? F_RMDIR : F_UNLINK;
    PATH_CALL_AT(family, "unlinkat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 real_unlinkat(dirfd, path, flags));
}

EXPORT int rmdir(const char* path) {
    REAL(PathFn, rmdir)
    PATH_CALL(F_RMDIR, "rmdir", pathInScope(AT_FDCWD, path), path, NULL, real_rmdir(path));
}

EXPORT int mkdir(const char* path, mode_t mode) {
    REAL(PathModeFn, mkdir)
    PATH_CALL(F_MKDIR, "mkdir", pathInScope(AT_FDCWD, path), path, NULL, real_mkdir(path, mode));
}

EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(PathAtModeFn, mkdirat)
    PATH_CALL_AT(F_MKDIR, "mkdirat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 real_mkdirat(dirfd, path, mode));
}

/* Either end is enough, so moves into and out of a scope count, and a call with both ends inside
   still takes a single number. */
static int eitherInScope(int dirfd1, const char* path1, int dirfd2, const char* path2) {
    return pathInScope(dirfd1, path1) || pathInScope(dirfd2, path2);
}

EXPORT int rename(const char* from, const char* to) {
    REAL(TwoPathFn, rename)
    PATH_CALL(F_RENAME, "rename", eitherInScope(AT_FDCWD, from, AT_FDCWD, to), from, to,
              real_rename(from, to));
}

EXPORT int renameat(int fromDir, const char* from, int toDir, const char* to) {
    REAL(TwoPathAtFn, renameat)
    PATH_CALL_AT(F_RENAME, "renameat", eitherInScope(fromDir, from, toDir, to), fromDir, from,
                 toDir, to, real_renameat(fromDir, from, toDir, to));
}

EXPORT int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    REAL(TwoPathAtFlagsFn, renameat2)
    PATH_CALL_AT(F_RENAME, "renameat2", eitherInScope(fromDir, from, toDir, to), fromDir, from,
                 toDir, to, real_renameat2(fromDir, from, toDir, to, flags));
}

EXPORT int link(const char* from, const char* to) {
    REAL(TwoPathFn, link)
    PATH_CALL(F_LINK, "link", eitherInScope(AT_FDCWD, from, AT_FDCWD, to), from, to,
              real_link(from, to));
}

EXPORT int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    REAL(LinkAtFn, linkat)
    PATH_CALL_AT(F_LINK, "linkat", eitherInScope(fromDir, from, toDir, to), fromDir, from, toDir,
                 to, real_linkat(fromDir, from, toDir, to, flags));
}

/* Only the new name matters for a symbolic link: its target is text. */
EXPORT int symlink(const char* target, const char* path) {
    /* The trace names the new link first and its target second, the reverse of the argument order. */
    REAL(TwoPathFn, symlink)
    PATH_CALL(F_LINK, "symlink", pathInScope(AT_FDCWD, path), path, target,
              real_symlink(target, path));
}

/* The target is paired with AT_FDCWD rather than dirfd, so displayPath leaves a relative one as
   written instead of resolving it. */
EXPORT int symlinkat(const char* target, int dirfd, const char* path) {
    REAL(SymlinkAtFn, symlinkat)
    PATH_CALL_AT(F_LINK, "symlinkat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, target,
                 real_symlinkat(target, dirfd, path));
}

typedef int (*ChownFn)(const char*, uid_t, gid_t);
typedef int (*FchownAtFn)(int, const char*, uid_t, gid_t, int);
typedef int (*FchmodAtFn)(int, const char*, mode_t, int);
typedef int (*UtimensAtFn)(int, const char*, const struct timespec[2], int);
typedef int (*TruncateFn)(const char*, off_t);

EXPORT int chmod(const char* path, mode_t mode) {
    REAL(PathModeFn, chmod)
    PATH_CALL(F_ATTR, "chmod", pathInScope(AT_FDCWD, path), path, NULL, real_chmod(path, mode));
}

EXPORT int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    REAL(FchmodAtFn, fchmodat)
    PATH_CALL_AT(F_ATTR, "fchmodat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 real_fchmodat(dirfd, path, mode, flags));
}

EXPORT int chown(const char* path, uid_t owner, gid_t group) {
    REAL(ChownFn, chown)
    PATH_CALL(F_ATTR, "chown", pathInScope(AT_FDCWD, path), path, NULL,
              real_chown(path, owner, group));
}

EXPORT int lchown(const char* path, uid_t owner, gid_t group) {
    REAL(ChownFn, lchown)
    PATH_CALL(F_ATTR, "lchown", pathInScope(AT_FDCWD, path), path, NULL,
              real_lchown(path, owner, group));
}

EXPORT int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    REAL(FchownAtFn, fchownat)
    PATH_CALL_AT(F_ATTR, "fchownat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 real_fchownat(dirfd, path, owner, group, flags));
}

EXPORT int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    REAL(UtimensAtFn, utimensat)
    /* A null path sets the times of dirfd itself (glibc's declaration says it never is). */
    int relevant = !isNull(path) ? pathInScope(dirfd, path) : fdInScope(dirfd);
    /* Written out instead of using PATH_CALL_AT, since the descriptor has to be recorded as well:
       finish shows its path when path is null. */
    struct Call call = begin(F_ATTR, "utimensat", relevant);
    call.path1 = path;
    call.dir1 = dirfd;
    call.fd = dirfd;
    if (call.fail)
        return (int)injected(&call);
    return (int)finish(&call, real_utimensat(dirfd, path, times, flags));
}

EXPORT int truncate(const char* path, off_t length) {
    REAL(TruncateFn, truncate)
    PATH_CALL(F_TRUNCATE, "truncate", pathInScope(AT_FDCWD, path), path, NULL,
              real_truncate(path, length));
}

EXPORT int truncate64(const char* path, off64_t length) {
    REAL(TruncateFn, truncate64)
    PATH_CALL(F_TRUNCATE, "truncate64", pathInScope(AT_FDCWD, path), path, NULL,
              real_truncate64(path, length));
}

/* ---- Calls on descriptors ------------------------------------------------------------- */

#define FD_CALL(family, function, relevant, fd_, type, expression)                                 \
    do {                                                                                           \
        struct Call call = begin(family, function, relevant);                                      \
        call.fd = fd_;                                                                             \
        if (call.fail)                                                                             \
            return (type)injected(&call);                                                          \
        return (type)finish(&call, (long)(expression));                                            \
    } while (0)

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*CopyFileRangeFn)(int, off64_t*, int, off64_t*, size_t, unsigned);
typedef ssize_t (*SendfileFn)(int, int, off_t*, size_t);
typedef int (*FdFn)(int);
typedef int (*FchmodFn)(int, mode_t);
typedef int (*FchownFn)(int, uid_t, gid_t);
typedef int (*FutimensFn)(int, const struct timespec[2]);
typedef int (*FtruncateFn)(int, off_t);

/* For descriptors the scope was settled when they were opened; only the flag is looked up here. An
   injected failure writes no byte at all, so a partial write is not simulated. */
EXPORT ssize_t write(int fd, const void* data, size_t size) {
    REAL(WriteFn, write)
    FD_CALL(F_WRITE, "write", fdInScope(fd), fd, ssize_t, real_write(fd, data, size));
}

EXPORT ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    REAL(PwriteFn, pwrite)
    FD_CALL(F_WRITE, "pwrite", fdInScope(fd), fd, ssize_t, real_pwrite(fd, data, size, offset));
}

EXPORT ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    REAL(PwriteFn, pwrite64)
    FD_CALL(F_WRITE, "pwrite64", fdInScope(fd), fd, ssize_t, real_pwrite64(fd, data, size, offset));
}

EXPORT ssize_t writev(int fd, const struct iovec* vectors, int count) {
    REAL(WritevFn, writev)
    FD_CALL(F_WRITE, "writev", fdInScope(fd), fd, ssize_t, real_writev(fd, vectors, count));
}

/* End of file is a result of 0, not a failure, and is counted like other reads: a loop that reads
   until 0 uses one number more than it has blocks. */
EXPORT ssize_t read(int fd, void* data, size_t size) {
    REAL(ReadFn, read)
    FD_CALL(F_READ, "read", fdInScope(fd), fd, ssize_t, real_read(fd, data, size));
}

EXPORT ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    REAL(PreadFn, pread)
    FD_CALL(F_READ, "pread", fdInScope(fd), fd, ssize_t, real_pread(fd, data, size, offset));
}

EXPORT ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
    REAL(PreadFn, pread64)
    FD_CALL(F_READ, "pread64", fdInScope(fd), fd, ssize_t, real_pread64(fd, data, size, offset));
}

/* Counts when either end is in scope, but the trace names the output only. */
EXPORT ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size,
                               unsigned flags) {
    REAL(CopyFileRangeFn, copy_file_range)
    FD_CALL(F_COPY, "copy_file_range", fdInScope(in) || fdInScope(out), out, ssize_t,
            real_copy_file_range(in, inOffset, out, outOffset, size, flags));
}

EXPORT ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
    REAL(SendfileFn, sendfile)
    FD_CALL(F_COPY, "sendfile", fdInScope(in) || fdInScope(out), out, ssize_t,
            real_sendfile(out, in, offset, size));
}

EXPORT ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
    REAL(SendfileFn, sendfile64)
    FD_CALL(F_COPY, "sendfile64", fdInScope(in) || fdInScope(out), out, ssize_t,
            real_sendfile64(out, in, offset, size));
}

EXPORT int fsync(int fd) {
    REAL(FdFn, fsync)
    FD_CALL(F_SYNC, "fsync", fdInScope(fd), fd, int, real_fsync(fd));
}

EXPORT int fdatasync(int fd) {
    REAL(FdFn, fdatasync)
    FD_CALL(F_SYNC, "fdatasync", fdInScope(fd), fd, int, real_fdatasync(fd));
}

EXPORT int syncfs(int fd) {
    REAL(FdFn, syncfs)
    FD_CALL(F_SYNC, "syncfs", fdInScope(fd), fd, int, real_syncfs(fd));
}

EXPORT int fchmod(int fd, mode_t mode) {
    REAL(FchmodFn, fchmod)
    FD_CALL(F_ATTR, "fchmod", fdInScope(fd), fd, int, real_fchmod(fd, mode));
}

EXPORT int fchown(int fd, uid_t owner, gid_t group) {
    REAL(FchownFn, fchown)
    FD_CALL(F_ATTR, "fchown", fdInScope(fd), fd, int, real_fchown(fd, owner, group));
}

EXPORT int futimens(int fd, const struct timespec times[2]) {
    REAL(FutimensFn, futimens)
    FD_CALL(F_ATTR, "futimens", fdInScope(fd), fd, int, real_futimens(fd, times));
}

typedef ssize_t (*FlistxattrFn)(int, char*, size_t);
typedef ssize_t (*FgetxattrFn)(int, const char*, void*, size_t);
typedef int (*FsetxattrFn)(int, const char*, const void*, size_t, int);

/* Attribute reads share F_ATTR with the changes: copying one attribute by a list, a get and a set
   uses up three numbers, and size queries made first add to them. */
EXPORT ssize_t flistxattr(int fd, char* list, size_t size) {
    REAL(FlistxattrFn, flistxattr)
    FD_CALL(F_ATTR, "flistxattr", fdInScope(fd), fd, ssize_t, real_flistxattr(fd, list, size));
}

EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    REAL(FgetxattrFn, fgetxattr)
    FD_CALL(F_ATTR, "fgetxattr", fdInScope(fd), fd, ssize_t, real_fgetxattr(fd, name, value, size));
}

EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    REAL(FsetxattrFn, fsetxattr)
    FD_CALL(F_ATTR, "fsetxattr", fdInScope(fd), fd, int,
            real_fsetxattr(fd, name, value, size, flags));
}

EXPORT int ftruncate(int fd, off_t length) {
    REAL(FtruncateFn, ftruncate)
    FD_CALL(F_TRUNCATE, "ftruncate", fdInScope(fd), fd, int, real_ftruncate(fd, length));
}

EXPORT int ftruncate64(int fd, off64_t length) {
    REAL(FtruncateFn, ftruncate64)
    FD_CALL(F_TRUNCATE, "ftruncate64", fdInScope(fd), fd, int, real_ftruncate64(fd, length));
}

/* A failed close still releases the descriptor on Linux, so the injected failure closes too. */
EXPORT int close(int fd) {
    REAL(FdFn, close)
    struct Call call = begin(F_CLOSE, "close", fdInScope(fd));
    call.fd = fd;
    char path[PATH_MAX];
    if (call.n != 0 && g_config.traceFd >= 0) {
        describeFd(fd, path, sizeof path); /* the descriptor is gone after the call */
        call.path1 = path;
    }
    /* Cleared before the real close. Once that has released the number, another thread may open a
       file and get it, and a later clear would wipe out the new flag. */
    track(fd, 0);
    int rc = real_close(fd);
    if (call.fail)
        return (int)injected(&call);
    return (int)finish(&call, rc);
}

/* ---- openat2, which glibc reaches only through syscall() ------------------------------- */

typedef long (*SyscallFn)(long, ...);

/* This library's own raw calls come through here as well. Nothing is counted or tracked: openat2
   can be refused or can set off the swap, and other numbers go straight through. */
EXPORT long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    /* A Linux system call has at most six arguments. All six are passed on whatever the number,
       and the kernel ignores those that the call does not use. */
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    REAL(SyscallFn, syscall)
#ifdef SYS_openat2
    if (number == SYS_openat2 && t_inside == 0) {
        /* Loading is limited to this branch, so the raw calls that load makes itself do not wait
           for a load still in progress. */
        ensureLoaded();
        if (g_noOpenat2) {
            errno = ENOSYS;
            return -1;
        }
        swapHook((int)a[0], (const char*)a[1]);
    }
#endif
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
