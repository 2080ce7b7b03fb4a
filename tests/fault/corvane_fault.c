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
#include <linux/openat2.h>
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

/* Stands in front of glibc's file calls. A wrapper finds the real function with dlsym, judges from
   its path or descriptor whether the call is in scope, has begin number it, and then makes the
   call or returns the configured error through injected. Opens mark their descriptor in g_tracked,
   which later calls on that descriptor consult. finish writes the trace and, in a kill run, sends
   the signal after the call was made. Beside this, a record describes changes below its own root,
   counted or not. The settings come from the environment, at load and at each reload; t_inside
   keeps the library's own work out. */
#define EXPORT __attribute__((visibility("default")))

/* ---- Configuration ----------------------------------------------------------------------- */

enum Family {
    /* Each value is an index into kFamilyNames and a bit number in Config.families: F_WRITE is 8,
       so its bit is 1u << 8 = 256. A new family goes before F_COUNT, which sizes the table and
       bounds the loop in parseFamilies, and needs its name at the same position. */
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
/* The words that CORVANE_FAULT_CALLS accepts, in the order of enum Family. */
static const char* const kFamilyNames[F_COUNT] = {"open",  "mkstemp", "unlink", "rename",  "link",
                                                  "mkdir", "rmdir",   "copy",   "write",   "read",
                                                  "sync",  "close",   "attr",   "truncate"};

/* M_ONCE fails the call numbered at alone, M_ALWAYS that one and those after it. M_KILL and
   M_SIGNAL fail nothing: the call is made, and the signal follows it. */
enum Mode { M_ONCE, M_ALWAYS, M_KILL, M_SIGNAL };

/* addScope drops the scopes beyond this number without a message. */
#define MAX_SCOPES 8
/* Descriptors at or above this are never tracked (RLIMIT_NOFILE stays far below in tests). */
#define MAX_TRACKED_FD 65536

/* Filled by load and read by the wrappers without a lock. */
struct Config {
    /* The number of the call to fail or kill at, counted from 1; 0 means that calls are only
       counted. */
    unsigned long at;
    int err;
    enum Mode mode;
    /* One bit for each family; a call whose bit is clear is neither counted nor failed. */
    unsigned families;
    int scopeCount; /* 0: everything is in scope */
    /* Each scope twice: as given (made absolute and lexically normal) and with its links
       resolved, so that a path written either way matches. */
    char scopes[MAX_SCOPES * 2][PATH_MAX];
    /* 0 marks a form that could not be made, which underScope skips. */
    size_t scopeLengths[MAX_SCOPES * 2];
    int countFd;
    int traceFd;
    int signal; /* M_SIGNAL: the signal sent */
};

/* The values follow the order of the fields. The two -1 matter: load first closes the descriptors
   it finds here, and a 0 would make it close standard input. */
static struct Config g_config = {0, EIO, M_ONCE, ~0u, 0, {{0}}, {0}, -1, -1, SIGKILL};
static atomic_ulong g_count;
static atomic_ulong g_injected;
static atomic_int g_paused;
/* Indexed by descriptor: 1 while the descriptor belongs to a file opened on the scope. Only the
   open, creat and mkstemp wrappers set it, so a descriptor got through dup, for instance, is not
   marked by it. */
static _Atomic unsigned char g_tracked[MAX_TRACKED_FD];
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
/* The swap of CORVANE_FAULT_SWAP (see swapHook) and CORVANE_FAULT_NO_OPENAT2. */
static char g_swapDir[PATH_MAX];
static char g_swapTo[PATH_MAX];
static char g_swapAside[PATH_MAX];
static char g_swapAfter[PATH_MAX];
/* 1 while the swap is still to be made; swapNow takes it back to 0 in one atomic step. */
static atomic_int g_swapArmed;
static int g_noOpenat2;
/* Set while the library itself runs, so that nothing it calls is counted twice. */
static __thread int t_inside;

struct ErrnoName {
    const char* name;
    int value;
};
/* Read in both directions: from name to value for the setting, from value to name for the trace. */
static const struct ErrnoName kErrnoNames[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC},  {"EACCES", EACCES}, {"EROFS", EROFS},
    {"EPERM", EPERM},   {"EDQUOT", EDQUOT},  {"ENOENT", ENOENT}, {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},   {"EBUSY", EBUSY},    {"EMFILE", EMFILE}, {"EINVAL", EINVAL},
    {"EINTR", EINTR},   {"ENOSYS", ENOSYS},  {"EBADF", EBADF},   {"ENOTEMPTY", ENOTEMPTY},
    {"EISDIR", EISDIR}, {"ENOTDIR", ENOTDIR}};

/* NULL for a value that the table lacks; trace then prints the number. */
static const char* errnoName(int err) {
    for (size_t i = 0; i < sizeof kErrnoNames / sizeof kErrnoNames[0]; ++i)
        if (kErrnoNames[i].value == err)
            return kErrnoNames[i].name;
    return NULL;
}

/* Takes a name from the table or a decimal number from 1 to 4095, and falls back to EIO for the
   rest: "ENOSPC" and "28" are taken, while "", "0", "4096" and "12x" all give EIO. */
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

/* Unset or empty selects all families. "write,sync" gives 256 + 1024 = 1280. An unknown word adds
   no bit, so a text of unknown words alone gives 0 and nothing is counted. */
static unsigned parseFamilies(const char* text) {
    if (text == NULL || *text == '\0')
        return ~0u;
    unsigned mask = 0;
    const char* p = text;
    while (*p != '\0') {
        size_t n = strcspn(p, ", ");
        /* The lengths are compared as well, or the word "re" would match both "rename" and "read". */
        for (int f = 0; f < F_COUNT; ++f)
            if (strlen(kFamilyNames[f]) == n && strncmp(kFamilyNames[f], p, n) == 0)
                mask |= 1u << f;
        p += n;
        /* This loop also gets past a separator at the very start, where the word above has length
           0 and p would otherwise stand still. */
        while (*p == ',' || *p == ' ')
            ++p;
    }
    return mask;
}

/* ---- Paths ---------------------------------------------------------------------------- */

/* Removes ".", ".." and repeated separators from an absolute path, in place. */
static void normalize(char* path) {
    /* Input and output share the buffer, and the output never gets ahead of what has been read.
       "/a/./b//../c" becomes "/a/c". The work is on the text alone: ".." drops the component
       before it even where that is a link, which is why scopes and record roots are kept in a
       resolved form too. */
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
            /* Goes back to the last separator written; at the root there is nothing left to drop,
               so "/.." stays "/". */
            while (length > 0 && out[length - 1] != '/')
                --length;
            if (length > 0)
                --length; /* the separator before the removed component */
        } else {
            /* A component has at least one slash before it in the input, so this byte never lands
               on unread text. That holds because the path is absolute. */
            out[length++] = '/';
            /* The two ranges can overlap, which memcpy does not allow. */
            memmove(out + length, in, n);
            length += n;
        }
        in = end;
    }
    /* All components fell away, and what remains is the root. */
    if (length == 0)
        out[length++] = '/';
    out[length] = '\0';
}

/* The absolute, lexically normal form of path as seen from dirfd; false when it cannot be
   formed (too long, unknown directory). */
static int absolutePath(int dirfd, const char* path, char* out, size_t capacity) {
    size_t baseLength = 0;
    /* An absolute path ignores dirfd, as it does in the kernel's own *at calls. */
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            if (getcwd(out, capacity) == NULL)
                return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            /* readlink adds no terminator and cuts a long name without an error, so one byte is
               held back for the zero set below. */
            ssize_t n = readlink(link, out, capacity - 1);
            if (n <= 0)
                return 0;
            out[n] = '\0';
        }
        baseLength = strlen(out);
    }
    size_t pathLength = strlen(path);
    /* Room for the base, a separator, the path and the terminator: "/tmp/t" with "a" needs 6 + 1 +
       1 + 1 = 9 bytes. An empty path is fine and yields the directory itself, which displayPath
       relies on. */
    if (baseLength + 1 + pathLength + 1 > capacity)
        return 0;
    if (baseLength > 0)
        out[baseLength++] = '/';
    memcpy(out + baseLength, path, pathLength + 1);
    normalize(out);
    return 1;
}

/* Compares with both forms of each scope. The character after the match must end a component, so
   "/tmp/s" covers "/tmp/s" and "/tmp/s/x" but not "/tmp/s2". */
static int underScope(const char* absolute) {
    for (int i = 0; i < g_config.scopeCount * 2; ++i) {
        size_t n = g_config.scopeLengths[i];
        if (n == 0)
            continue;
        /* A form of length 1 can only be "/", and everything lies below it. */
        if (n == 1 || (strncmp(absolute, g_config.scopes[i], n) == 0 &&
                       (absolute[n] == '\0' || absolute[n] == '/')))
            return 1;
    }
    return 0;
}

/* Without a configured scope every call is relevant, even one whose path is null. Otherwise the
   lexical form is tried first, and only when that fails is the parent resolved through the file
   system. A path that cannot be formed or resolved counts as outside. */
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
    /* The last component is kept apart and only its parent resolved: the entry may not exist yet,
       and if it is a link, the call may be about the link itself. */
    strcpy(name, slash + 1);
    *slash = '\0';
    char resolved[PATH_MAX];
    /* When the only slash is the leading one, cutting there leaves an empty string, and the parent
       is the root. */
    if (realpath(slash == absolute ? "/" : absolute, resolved) == NULL)
        return 0;
    size_t n = strlen(resolved);
    if (n + 1 + strlen(name) + 1 > sizeof resolved)
        return 0;
    /* A resolved root already ends in its slash; a second one would break the comparison with the
       scope. */
    if (n > 1)
        resolved[n++] = '/';
    strcpy(resolved + n, name);
    return underScope(resolved);
}

/* Relaxed order is enough here and in track, since the byte stands for itself and publishes no
   other data. */
static int fdInScope(int fd) {
    return fd >= 0 && fd < MAX_TRACKED_FD &&
           atomic_load_explicit(&g_tracked[fd], memory_order_relaxed) != 0;
}

/* A 0 is stored as well as a 1. The kernel hands descriptor numbers out again, and the slot may
   still hold the mark of an earlier file that was closed inside glibc, as fclose does. */
static void track(int fd, int inScope) {
    if (fd >= 0 && fd < MAX_TRACKED_FD)
        atomic_store_explicit(&g_tracked[fd], inScope ? 1 : 0, memory_order_relaxed);
}

/* ---- Own output ----------------------------------------------------------------------- */

static int rawOpen(const char* path, int flags) {
    /* syscall is itself wrapped further down and records what changes files. Callers of the raw
       helpers therefore run with t_inside raised, which makes that wrapper pass the call on
       silently. */
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0666);
}

/* A short write goes on with the rest and an interrupted one is repeated. After another error the
   remaining output is dropped, so that trouble with a trace file does not reach the program under
   test. */
static void rawWriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        long n = syscall(SYS_write, fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= (size_t)n;
    }
}

/* Rewrites the number at offset 0 each time, so the file holds a whole count even if the process
   is killed right after. t_inside is raised here because begin calls this with it still at 0, and
   the write would otherwise land in the record as an escaped system call. */
static void writeCount(unsigned long n) {
    if (g_config.countFd < 0)
        return;
    char text[32];
    int length = snprintf(text, sizeof text, "%lu\n", n);
    /* The count only grows, so its text never gets shorter: no truncation needed. */
    ++t_inside;
    syscall(SYS_pwrite64, g_config.countFd, text, (size_t)length, (off_t)0);
    --t_inside;
}

/* Gives an empty string when the descriptor has no entry under /proc/self/fd. */
static void describeFd(int fd, char* out, size_t capacity) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, capacity - 1);
    if (n < 0)
        n = 0;
    out[n] = '\0';
}

/* A failed rename as third call reads "3 rename /s/a /s/b = -1 EIO injected". The error name
   appears for negative results only, as errno says nothing after a success. */
static void trace(unsigned long n, const char* function, const char* path1, const char* path2,
                  long result, int err, int injected) {
    if (g_config.traceFd < 0)
        return;
    char line[PATH_MAX * 2 + 256];
    const char* name = errnoName(err);
    char number[16];
    if (name == NULL) {
        snprintf(number, sizeof number, "%d", err);
        name = number;
    }
    int length =
        snprintf(line, sizeof line, "%lu %s %.*s%s%.*s = %ld%s%s%s\n", n, function, PATH_MAX - 1,
                 path1 ? path1 : "", path2 ? " " : "", PATH_MAX - 1, path2 ? path2 : "", result,
                 result < 0 ? " " : "", result < 0 ? name : "", injected ? " injected" : "");
    /* snprintf returns the length it wanted, which can be more than the buffer took. */
    if (length > (int)sizeof line - 1)
        length = (int)sizeof line - 1;
    rawWriteAll(g_config.traceFd, line, (size_t)length);
}

/* The record of a run: its file and root, read with the rest (see below). */
static void loadRecord(void);

/* ---- Loading the configuration -------------------------------------------------------- */

static void addScope(const char* text, size_t n) {
    /* An empty piece, as in "/a::/b", is skipped. Scope i takes the slots 2i (as given) and 2i + 1
       (resolved), so the second scope uses 2 and 3. */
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
    /* Fails when the scope does not exist at load time; the buffer's content is then unspecified
       and is emptied, and only the lexical form matches. */
    if (realpath(given, real) == NULL)
        real[0] = '\0';
    /* "/" is kept as one character: everything is below it. */
    g_config.scopeLengths[2 * i] = strlen(lexical);
    g_config.scopeLengths[2 * i + 1] = strlen(real);
}

/* Closes with the raw call, past the close wrapper, so the library's own descriptors are never
   counted. The -1 makes a second call harmless. */
static void closeOwn(int* fd) {
    if (*fd >= 0)
        syscall(SYS_close, *fd);
    *fd = -1;
}

/* Runs once through ensureLoaded and again at each reload, so each setting is put back to its
   default before its variable is read. errno is restored, because the first run may happen inside
   a file call of the program. */
static void load(void) {
    int saved = errno;
    /* Needed for more than the count: rawOpen below passes through the syscall wrapper, which with
       t_inside at 0 would call recordSyscall and from there ensureLoaded, inside the very
       pthread_once that is running this function. */
    ++t_inside;
    const char* at = getenv("CORVANE_FAULT_AT");
    /* Unset, or text that does not start with a number, gives 0: count without failing. */
    g_config.at = at != NULL ? strtoul(at, NULL, 10) : 0;
    g_config.err = parseErrno(getenv("CORVANE_FAULT_ERRNO"));
    const char* mode = getenv("CORVANE_FAULT_MODE");
    /* An unknown word keeps this default. */
    g_config.mode = M_ONCE;
    if (mode != NULL && strcmp(mode, "always") == 0)
        g_config.mode = M_ALWAYS;
    else if (mode != NULL && strcmp(mode, "kill") == 0)
        g_config.mode = M_KILL;
    else if (mode != NULL && strcmp(mode, "signal") == 0)
        g_config.mode = M_SIGNAL;
    /* A number, not a name, and used in mode "signal" only; mode "kill" sends SIGKILL whatever
       stands here. */
    const char* signalText = getenv("CORVANE_FAULT_SIGNAL");
    g_config.signal = signalText != NULL ? atoi(signalText) : SIGKILL;
    g_config.families = parseFamilies(getenv("CORVANE_FAULT_CALLS"));

    g_config.scopeCount = 0;
    const char* scope = getenv("CORVANE_FAULT_SCOPE");
    if (scope != NULL) {
        /* Splits at the colons: "/a:/b" calls addScope with "/a" and with "/b". */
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
    const char* aside = getenv("CORVANE_FAULT_SWAP_ASIDE");
    const char* after = getenv("CORVANE_FAULT_SWAP_AFTER");
    /* Disarmed while the strings are rewritten and armed again after the last of them, so that an
       armed swap has all its paths filled in. */
    atomic_store(&g_swapArmed, 0);
    /* If one of the paths does not fit its buffer, no swap is armed at all; a shortened path would
       name some other entry. Without an equals sign there is no swap either. */
    if (equals != NULL && (size_t)(equals - swap) < sizeof g_swapDir &&
        strlen(equals + 1) < sizeof g_swapTo &&
        (aside == NULL || strlen(aside) < sizeof g_swapAside) &&
        (after == NULL || strlen(after) < sizeof g_swapAfter)) {
        memcpy(g_swapDir, swap, (size_t)(equals - swap));
        g_swapDir[equals - swap] = '\0';
        strcpy(g_swapTo, equals + 1);
        if (aside != NULL && *aside != '\0')
            strcpy(g_swapAside, aside);
        else
            snprintf(g_swapAside, sizeof g_swapAside, "%.*s.swapped", PATH_MAX - 16, g_swapDir);
        strcpy(g_swapAfter, after != NULL ? after : "");
        atomic_store(&g_swapArmed, 1);
    }
    const char* noOpenat2 = getenv("CORVANE_FAULT_NO_OPENAT2");
    g_noOpenat2 = noOpenat2 != NULL && strcmp(noOpenat2, "1") == 0;

    /* On a reload the files of the previous settings are still open here. */
    closeOwn(&g_config.countFd);
    closeOwn(&g_config.traceFd);
    const char* countFile = getenv("CORVANE_FAULT_COUNT_FILE");
    if (countFile != NULL && *countFile != '\0') {
        /* The file starts at "0", so a run without a single counted call can be told from one
           where the library was not loaded. */
        g_config.countFd = rawOpen(countFile, O_WRONLY | O_CREAT | O_TRUNC);
        writeCount(0);
    }
    const char* traceFile = getenv("CORVANE_FAULT_TRACE");
    if (traceFile != NULL && *traceFile != '\0')
        g_config.traceFd = rawOpen(traceFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    loadRecord();

    /* Numbering starts over with each load: the next counted call is number 1. */
    atomic_store(&g_count, 0);
    atomic_store(&g_injected, 0);
    --t_inside;
    errno = saved;
}

/* Called from the wrappers too, because another library's constructor may make a file call before
   loadAtStart has run. */
static void ensureLoaded(void) {
    pthread_once(&g_once, load);
}

/* Loading before main fixes the settings while the environment is still the one the process was
   started with, and creates the count file even if no wrapped call follows. */
__attribute__((constructor)) static void loadAtStart(void) {
    ensureLoaded();
}

/* ensureLoaded comes first to use up the pthread_once; otherwise a later wrapper could run load
   again and reset the count in mid-test. The marks in g_tracked and the pause survive a reload, so
   a descriptor keeps the answer of the scope it was opened under. Other threads must not be in
   file calls meanwhile, as they read g_config without a lock. */
EXPORT void corvane_fault_reload(void) {
    ensureLoaded();
    load();
}

/* Applies to all threads. A paused call gets no number and cannot fail, but opens still mark their
   descriptors, and the record goes on. */
EXPORT void corvane_fault_pause(int paused) {
    atomic_store(&g_paused, paused != 0);
}

/* Calls numbered since the last load, including those that were made to fail. */
EXPORT unsigned long corvane_fault_count(void) {
    return atomic_load(&g_count);
}

/* Lets a test tell whether the chosen number was reached at all: 0 means that no failure was
   handed out. Kill runs do not raise it. */
EXPORT unsigned long corvane_fault_injected(void) {
    return atomic_load(&g_injected);
}

/* ---- Paths as the trace shows them ------------------------------------------------------ */

/* A path as the file system sees it: one relative to a directory descriptor, or one through
   /proc/self/fd/N, is shown from the root, so that a trace line names the file itself. */
static const char* displayPath(int dirfd, const char* path, char* out, size_t capacity) {
    /* Returns either out or path itself, and callers compare the pointers to learn whether out was
       filled. A path relative to the current directory comes back as it was written. */
    if (path == NULL)
        return NULL;
    static const char kProcFd[] = "/proc/self/fd/";
    if (strncmp(path, kProcFd, sizeof kProcFd - 1) == 0) {
        char* end = NULL;
        long fd = strtol(path + sizeof kProcFd - 1, &end, 10);
        /* No digits, or something other than a slash after them as in "/proc/self/fd/7x", is not a
           descriptor path and stays unchanged. */
        if (end == path + sizeof kProcFd - 1 || (*end != '/' && *end != '\0'))
            return path;
        if (*end == '/')
            ++end;
        /* "/proc/self/fd/7/a" is formed as "a" seen from descriptor 7; "/proc/self/fd/7" leaves an
           empty rest and gives the path of the descriptor itself. */
        return absolutePath((int)fd, end, out, capacity) ? out : path;
    }
    if (path[0] != '/' && dirfd != AT_FDCWD)
        return absolutePath(dirfd, path, out, capacity) ? out : path;
    return path;
}

/* ---- The record of a run (CORVANE_FAULT_RECORD) ------------------------------------------
 * Independent of the count: a call is recorded when it changes or flushes something at or below
 * the record root, counted or not, and nothing recorded is ever failed for the record's sake.
 * Everything the record itself calls runs with t_inside raised, so it is neither counted nor
 * recorded. */

static int g_recordFd = -1;
/* The root as given (absolute, lexically normal) and with its links resolved. */
static char g_recordRoots[2][PATH_MAX];
/* 0 switches that form of the root off. */
static size_t g_recordRootLengths[2];
/* Held from lineBegin to lineEnd, since a long line goes out in several writes that another
   thread's line must not split. */
static pthread_mutex_t g_recordLock = PTHREAD_MUTEX_INITIALIZER;

/* Both variables are needed; with one missing the record stays off. The descriptor and lengths are
   reset before that test, so a reload without the variables also ends a running record. */
static void loadRecord(void) {
    closeOwn(&g_recordFd);
    g_recordRootLengths[0] = g_recordRootLengths[1] = 0;
    const char* file = getenv("CORVANE_FAULT_RECORD");
    const char* root = getenv("CORVANE_FAULT_RECORD_ROOT");
    if (file == NULL || *file == '\0' || root == NULL || *root == '\0')
        return;
    if (absolutePath(AT_FDCWD, root, g_recordRoots[0], PATH_MAX))
        g_recordRootLengths[0] = strlen(g_recordRoots[0]);
    if (realpath(root, g_recordRoots[1]) != NULL)
        g_recordRootLengths[1] = strlen(g_recordRoots[1]);
    /* Appended to, never truncated: the record of one run spans its execs. */
    g_recordFd = rawOpen(file, O_WRONLY | O_CREAT | O_APPEND);
}

/* Loads first, because the record part of a wrapper runs before begin and may be the first code to
   need the settings. */
static int recording(void) {
    ensureLoaded();
    return g_recordFd >= 0 && t_inside == 0;
}

/* Names without a leading slash are turned away at once; describeFd yields such for pipes and
   sockets, or an empty string after a failure. */
static int underRecordRoot(const char* absolute) {
    if (absolute == NULL || absolute[0] != '/')
        return 0;
    for (int i = 0; i < 2; ++i) {
        size_t n = g_recordRootLengths[i];
        /* After the root "/" the next character is already the first letter of a name, so the
           boundary test needs the extra n == 1. */
        if (n > 0 && strncmp(absolute, g_recordRoots[i], n) == 0 &&
            (absolute[n] == '\0' || absolute[n] == '/' || n == 1))
            return 1;
    }
    return 0;
}

/* The absolute path that a call names: through /proc/self/fd/N, its directory descriptor or the
   current directory, lexically normal. A path through another process's or thread's /proc entry
   has its directory resolved. False when it cannot be formed. */
static int recordPathOf(int dirfd, const char* path, char* out, size_t capacity) {
    if (path == NULL)
        return 0;
    const char* shown = displayPath(dirfd, path, out, capacity);
    /* out was not filled: the path is absolute, relative to the current directory, or could not be
       expanded. */
    if (shown != out) {
        if (!absolutePath(AT_FDCWD, shown, out, capacity))
            return 0;
    }
    /* "/proc/123/fd/5/a" has its directory "/proc/123/fd/5" resolved and "a" put back after it.
       The last component is not followed, as it may be a link that the call is about. */
    if (strncmp(out, "/proc/", 6) == 0 || strncmp(out, "/dev/fd/", 8) == 0) {
        char* slash = strrchr(out, '/');
        char name[NAME_MAX + 1];
        char resolved[PATH_MAX];
        if (slash == NULL || strlen(slash + 1) > NAME_MAX)
            return 1;
        strcpy(name, slash + 1);
        *slash = '\0';
        /* If the directory does not resolve, the cut slash is put back and the unresolved path is
           still reported as usable. */
        if (realpath(out, resolved) == NULL || strlen(resolved) + strlen(name) + 2 > capacity) {
            *slash = '/';
            return 1;
        }
        /* For a parent "/" the empty string avoids a double slash. */
        snprintf(out, capacity, "%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, name);
    }
    return 1;
}

/* One line of the record, written in pieces under the record's lock: hexadecimal data can be
   longer than any buffer. */
struct RecordLine {
    char text[8192];
    size_t length;
};

/* Writes out only when the buffer is full and more is to come. 10000 bytes put into an empty line
   fill and write 8192, and 1808 stay for the next piece or for lineEnd. */
static void linePut(struct RecordLine* line, const char* bytes, size_t n) {
    while (n > 0) {
        if (line->length == sizeof line->text) {
            rawWriteAll(g_recordFd, line->text, line->length);
            line->length = 0;
        }
        size_t room = sizeof line->text - line->length;
        size_t k = n < room ? n : room;
        memcpy(line->text + line->length, bytes, k);
        line->length += k;
        bytes += k;
        n -= k;
    }
}

/* Adds the separating space itself and cuts the text at 255 characters, so it is meant for
   numbers; paths and data go through lineHex, which has no limit. The attribute lets the compiler
   check the arguments against the format. */
__attribute__((format(printf, 2, 3))) static void lineField(struct RecordLine* line,
                                                            const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    linePut(line, " ", 1);
    linePut(line, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

/* Two digits for each byte keep spaces and newlines out of the line, where they separate fields
   and records: "a b" is written as 612062. */
static void lineHex(struct RecordLine* line, const char* key, const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    linePut(line, " ", 1);
    linePut(line, key, strlen(key));
    linePut(line, "=", 1);
    const unsigned char* bytes = (const unsigned char*)data;
    char chunk[512];
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        chunk[used++] = digits[bytes[i] >> 4];
        chunk[used++] = digits[bytes[i] & 15];
        /* used grows by two and the buffer has an even size, so this equality is always met before
           the buffer could overflow. */
        if (used == sizeof chunk) {
            linePut(line, chunk, used);
            used = 0;
        }
    }
    linePut(line, chunk, used);
}

/* A null text leaves the whole field out, while an empty one gives the key with nothing after its
   equals sign. */
static void lineText(struct RecordLine* line, const char* key, const char* text) {
    if (text != NULL)
        lineHex(line, key, text, strlen(text));
}

/* The suffix tells apart two files on one line: a rename shows the moved entry under "dev" and the
   replaced one under "dev2". The mode is in octal. */
static void lineStat(struct RecordLine* line, const char* suffix, const struct stat* st) {
    lineField(line, "dev%s=%llu ino%s=%llu mode%s=%o size%s=%lld nlink%s=%lu", suffix,
              (unsigned long long)st->st_dev, suffix, (unsigned long long)st->st_ino, suffix,
              (unsigned)st->st_mode, suffix, (long long)st->st_size, suffix,
              (unsigned long)st->st_nlink);
}

/* Returns with the record's lock held, so each lineBegin needs its lineEnd on all paths. The pid
   is on the line because the file is appended to by every process of the run. */
static void lineBegin(struct RecordLine* line, const char* op, long rc, int err) {
    pthread_mutex_lock(&g_recordLock);
    line->length = 0;
    linePut(line, "op=", 3);
    linePut(line, op, strlen(op));
    lineField(line, "pid=%ld rc=%ld err=%d", (long)getpid(), rc, rc < 0 ? err : 0);
}

/* Writes what is left in the buffer, then gives up the lock; the order keeps the line's last piece
   next to the others. */
static void lineEnd(struct RecordLine* line) {
    linePut(line, "\n", 1);
    rawWriteAll(g_recordFd, line->text, line->length);
    line->length = 0;
    pthread_mutex_unlock(&g_recordLock);
}

/* A call on paths, recorded: what it names is resolved, and what it removes, moves or links is
   looked at, before the call; what it made or changed after it. */
enum PathKind {
    PK_NONE,
    PK_UNLINK, /* unlink, unlinkat, rmdir, remove: the entry removed */
    PK_MKDIR,
    PK_RENAME, /* the entry moved, and the one it replaces */
    PK_LINK,   /* the file linked (a descriptor's through AT_EMPTY_PATH or /proc/self/fd) */
    PK_SYMLINK,
    PK_ATTR, /* mode, owner, times: the entry after the call */
    PK_TRUNCATE
};

/* Filled by pathRecordBegin before the real call and used up by pathRecorded after it, both within
   one wrapper. The path pointers stay the caller's and are used again for the stat after the call. */
struct PathRecord {
    enum PathKind kind; /* PK_NONE: nothing is recorded */
    const char* op;
    int dir1, dir2;
    const char* path1;
    const char* path2;
    char shown1[PATH_MAX * 2];
    char shown2[PATH_MAX * 2];
    /* 1 when the path could be brought into absolute form; the shown text is valid only then. */
    int has1, has2;
    struct stat before1, before2;
    /* 1 when the stat before the call succeeded; before1 and before2 are valid only then. */
    int stat1, stat2;
    int flags;          /* of the call (rename, link, unlink) */
    int statFlags;      /* for the stat after the call */
    long long number;   /* the length of a truncate */
    const char* target; /* of a symbolic link */
};

static void pathRecordBegin(struct PathRecord* r, enum PathKind kind, const char* op, int dir1,
                            const char* path1, int dir2, const char* path2, int flags,
                            int statFlags) {
    /* Set before the early return: pathRecorded reads kind first and, at PK_NONE, touches none of
       the other fields. */
    r->kind = PK_NONE;
    if (!recording())
        return;
    ++t_inside;
    r->op = op;
    r->dir1 = dir1;
    r->dir2 = dir2;
    r->path1 = path1;
    r->path2 = path2;
    r->flags = flags;
    r->statFlags = statFlags;
    /* Wrappers that use number or target assign them after this function, which clears them. */
    r->number = 0;
    r->target = NULL;
    r->has1 = recordPathOf(dir1, path1, r->shown1, sizeof r->shown1);
    r->has2 = recordPathOf(dir2, path2, r->shown2, sizeof r->shown2);
    r->stat1 = r->stat2 = 0;
    /* One path below the root is enough, so a move into the tree and a move out of it are both
       recorded. */
    if ((r->has1 && underRecordRoot(r->shown1)) || (r->has2 && underRecordRoot(r->shown2))) {
        r->kind = kind;
        /* After the call the entry is gone or has another name. Links are not followed, since the
           call acts on the link itself. */
        if (kind == PK_UNLINK || kind == PK_RENAME)
            r->stat1 = fstatat(dir1, path1, &r->before1, AT_SYMLINK_NOFOLLOW) == 0;
        /* What the rename is about to replace; if nothing is there, stat2 stays 0 and the line
           gets no second set of fields. */
        if (kind == PK_RENAME)
            r->stat2 = fstatat(dir2, path2, &r->before2, AT_SYMLINK_NOFOLLOW) == 0;
        /* linkat and fstatat have opposite defaults: linkat follows a link only with
           AT_SYMLINK_FOLLOW, fstatat unless told not to. The flag is therefore turned round, so
           that the file looked at is the one that gets the new name. AT_EMPTY_PATH is handed on as
           it is. */
        if (kind == PK_LINK)
            r->stat1 = fstatat(dir1, path1, &r->before1,
                               (flags & AT_SYMLINK_FOLLOW)
                                   ? (flags & AT_EMPTY_PATH)
                                   : (AT_SYMLINK_NOFOLLOW | (flags & AT_EMPTY_PATH))) == 0;
    }
    --t_inside;
}

/* Records the call that pathRecordBegin looked at; hands its result back, errno kept. */
static long pathRecorded(struct PathRecord* r, long rc) {
    /* Also the way out for calls that begin before any record is configured. */
    if (r->kind == PK_NONE)
        return rc;
    int err = errno;
    ++t_inside;
    struct stat after;
    int statAfter = 0;
    /* A failed call changed nothing worth a second look; its line carries rc and err, and the stat
       from before if there was one. */
    if (rc >= 0) {
        if (r->kind == PK_MKDIR || r->kind == PK_SYMLINK || r->kind == PK_ATTR ||
            r->kind == PK_TRUNCATE)
            statAfter = fstatat(r->dir1, r->path1, &after, r->statFlags) == 0;
        else if (r->kind == PK_LINK)
            statAfter = fstatat(r->dir2, r->path2, &after, AT_SYMLINK_NOFOLLOW) == 0;
    }
    struct RecordLine line;
    lineBegin(&line, r->op, rc, err);
    if (r->has1)
        lineText(&line, "p1", r->shown1);
    /* The target is written as the caller gave it, not made absolute, because it is stored in the
       link as text. */
    if (r->kind == PK_SYMLINK)
        lineText(&line, "target", r->target);
    else if (r->has2)
        lineText(&line, "p2", r->shown2);
    lineField(&line, "flags=%d", r->flags);
    if (r->kind == PK_TRUNCATE)
        lineField(&line, "len=%lld", r->number);
    /* The stat from before the call wins. For a link this means that nlink does not yet include
       the new name; the stat after it serves only when the first one failed. */
    if (r->stat1)
        lineStat(&line, "", &r->before1);
    else if (statAfter)
        lineStat(&line, "", &after);
    if (r->stat2)
        lineStat(&line, "2", &r->before2);
    lineEnd(&line);
    --t_inside;
    /* The caller must see the errno of its own call, not that of the stats and writes above. */
    errno = err;
    return rc;
}

/* A call on a descriptor, recorded: its file, stat'ed after the call, and for a write where the
   bytes went and the bytes themselves. */
enum FdKind {
    FK_NONE,
    FK_WRITE,    /* write, writev: at the descriptor's offset, which the call advanced */
    FK_PWRITE,   /* at the offset given */
    FK_COPY,     /* copy_file_range, sendfile: the bytes read back from the input */
    FK_SYNC,     /* fsync, fdatasync, syncfs */
    FK_ATTR,     /* fchmod, fchown, futimens, fsetxattr */
    FK_TRUNCATE, /* ftruncate */
    FK_OTHER     /* sync_file_range, fallocate: recorded with their numbers */
};

/* The counterpart of PathRecord for descriptors, with the same order: fdRecordBegin, then the
   wrapper's own fields, then the call, then fdRecorded. */
struct FdRecord {
    enum FdKind kind;
    const char* op;
    int fd;
    int in; /* the input of a copy, or -1 */
    char path[PATH_MAX];
    char inPath[PATH_MAX];
    /* The caller's buffer, not a copy: it is read in fdRecorded, before the wrapper returns. */
    const void* data;
    const struct iovec* vectors;
    int vectorCount;
    long long offset;   /* FK_PWRITE, or the output offset a copy was given; -1: none */
    long long inOffset; /* the input offset a copy was given; -1: none */
    long long numbers[3];
};

/* A copy counts as touching the root when either its output or its input lies below it. The
   wrappers set data, vectors, offsets and numbers afterwards, since they are cleared here; -1
   stands for the descriptor's own position. */
static void fdRecordBegin(struct FdRecord* r, enum FdKind kind, const char* op, int fd, int in) {
    r->kind = FK_NONE;
    if (!recording() || fd < 0)
        return;
    ++t_inside;
    describeFd(fd, r->path, sizeof r->path);
    r->inPath[0] = '\0';
    if (in >= 0)
        describeFd(in, r->inPath, sizeof r->inPath);
    if (underRecordRoot(r->path) || underRecordRoot(r->inPath)) {
        r->kind = kind;
        r->op = op;
        r->fd = fd;
        r->in = in;
        r->data = NULL;
        r->vectors = NULL;
        r->vectorCount = 0;
        r->offset = -1;
        r->inOffset = -1;
        r->numbers[0] = r->numbers[1] = r->numbers[2] = 0;
    }
    --t_inside;
}

/* Read after the call, so the place of a write is this minus the result: 5 bytes written at 10
   leave the offset at 15, and 15 - 5 = 10. Gives -1 on a pipe or socket, which has no offset. */
static long long currentOffset(int fd) {
    return (long long)lseek(fd, 0, SEEK_CUR);
}

/* The bytes a copy wrote, read back from where they came from: the input at the offset they
   were read at, or the output itself. */
static void lineCopied(struct RecordLine* line, const struct FdRecord* r, long long inAt,
                       long long outAt, long size) {
    char buffer[4096];
    int source = r->in;
    long long at = inAt;
    int reopened = -1;
    /* A read of zero bytes tests whether the input can be read at a position at all; a pipe
       cannot. If not, the copied bytes are taken from the output instead, at the place they were
       written to. */
    if (at < 0 || syscall(SYS_pread64, source, buffer, (size_t)0, (off_t)at) < 0) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", r->fd);
        /* The output may be open for writing only, so it is opened once more for reading through
           its /proc entry. */
        reopened = rawOpen(self, O_RDONLY);
        source = reopened;
        at = outAt;
    }
    linePut(line, " data=", 6);
    long done = 0;
    /* Works through the copy in pieces: 10000 bytes are read as 4096, 4096 and 1808. If the
       reopening failed, source is -1 and nothing is read. */
    while (source >= 0 && done < size) {
        size_t want = (size_t)(size - done) < sizeof buffer ? (size_t)(size - done) : sizeof buffer;
        long got = syscall(SYS_pread64, source, buffer, want, (off_t)(at + done));
        if (got <= 0)
            break;
        static const char digits[] = "0123456789abcdef";
        char hex[2 * sizeof buffer];
        for (long i = 0; i < got; ++i) {
            hex[2 * i] = digits[(unsigned char)buffer[i] >> 4];
            hex[2 * i + 1] = digits[(unsigned char)buffer[i] & 15];
        }
        linePut(line, hex, (size_t)got * 2);
        done += got;
    }
    /* Tells the reader of the record how many bytes are missing from the data field, for instance
       because the file was cut short meanwhile. */
    if (done < size)
        lineField(line, "unread=%ld", size - done);
    if (reopened >= 0)
        closeOwn(&reopened);
}

static long fdRecorded(struct FdRecord* r, long rc) {
    if (r->kind == FK_NONE)
        return rc;
    int err = errno;
    ++t_inside;
    struct stat st;
    /* Taken after the call, so the size already includes a write or a truncate. */
    const int statted = fstat(r->fd, &st) == 0;
    struct RecordLine line;
    lineBegin(&line, r->op, rc, err);
    lineField(&line, "fd=%d", r->fd);
    lineText(&line, "p1", r->path);
    if (r->in >= 0) {
        lineField(&line, "in=%d", r->in);
        lineText(&line, "p2", r->inPath);
    }
    if (statted)
        lineStat(&line, "", &st);
    /* A failed call moved no bytes, and its line ends with the fields above. */
    if (rc >= 0) {
        switch (r->kind) {
        case FK_WRITE:
        case FK_PWRITE: {
            /* pwrite leaves the descriptor's offset alone, so its own argument is used. For write
               the position is worked out backwards, which is right for O_APPEND as well, where the
               place is known only afterwards. */
            long long at = r->kind == FK_PWRITE ? r->offset : currentOffset(r->fd) - rc;
            lineField(&line, "off=%lld len=%ld", at, rc);
            if (r->vectors == NULL) {
                /* rc bytes, not the size asked for: a short write records what was really written. */
                lineHex(&line, "data", r->data, (size_t)rc);
            } else {
                linePut(&line, " data=", 6);
                long left = rc;
                /* The parts follow one another in a single data field until rc is used up. With
                   parts of 4 and 6 bytes and a result of 7, all 4 of the first and 3 of the second
                   are written. */
                for (int i = 0; i < r->vectorCount && left > 0; ++i) {
                    size_t n =
                        r->vectors[i].iov_len < (size_t)left ? r->vectors[i].iov_len : (size_t)left;
                    struct RecordLine* l = &line;
                    static const char digits[] = "0123456789abcdef";
                    const unsigned char* bytes = (const unsigned char*)r->vectors[i].iov_base;
                    for (size_t j = 0; j < n; ++j) {
                        char two[2] = {digits[bytes[j] >> 4], digits[bytes[j] & 15]};
                        linePut(l, two, 2);
                    }
                    left -= (long)n;
                }
            }
            break;
        }
        case FK_COPY: {
            /* Without an offset of their own both sides have moved on by rc, so the start is found
               by subtracting it. */
            long long outAt = r->offset >= 0 ? r->offset : currentOffset(r->fd) - rc;
            long long inAt = r->inOffset >= 0 ? r->inOffset : currentOffset(r->in) - rc;
            lineField(&line, "off=%lld inoff=%lld len=%ld", outAt, inAt, rc);
            lineCopied(&line, r, inAt, outAt, rc);
            break;
        }
        case FK_TRUNCATE:
            lineField(&line, "len=%lld", r->numbers[0]);
            break;
        case FK_OTHER:
            /* Their meaning depends on op: offset, size and flags for sync_file_range; mode,
               offset and size for the fallocate calls. */
            lineField(&line, "n0=%lld n1=%lld n2=%lld", r->numbers[0], r->numbers[1],
                      r->numbers[2]);
            break;
        default:
            break;
        }
    }
    lineEnd(&line);
    --t_inside;
    errno = err;
    return rc;
}

/* An open that may create or truncate: the file it opened. */
static void recordOpen(const char* op, int dirfd, const char* path, int flags, int fd) {
    /* O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; a plain test would
       take each opening of a directory for a new file. Failed opens and those that neither create
       nor truncate leave no line. */
    if (!recording() || fd < 0 ||
        ((flags & (O_CREAT | O_TRUNC)) == 0 && (flags & O_TMPFILE) != O_TMPFILE))
        return;
    int err = errno;
    ++t_inside;
    char shown[PATH_MAX * 2];
    char opened[PATH_MAX];
    const int has = recordPathOf(dirfd, path, shown, sizeof shown);
    describeFd(fd, opened, sizeof opened);
    /* p1 is the path as named, p2 the one the kernel reports for the descriptor. Either may lie
       below the root while the other does not, when a link leads in or out. */
    if ((has && underRecordRoot(shown)) || underRecordRoot(opened)) {
        struct stat st;
        struct RecordLine line;
        lineBegin(&line, op, fd, 0);
        if (has)
            lineText(&line, "p1", shown);
        lineText(&line, "p2", opened);
        lineField(&line, "fd=%d flags=%d", fd, flags);
        if (fstat(fd, &st) == 0)
            lineStat(&line, "", &st);
        lineEnd(&line);
    }
    --t_inside;
    errno = err;
}

/* A file call made through syscall(), which the wrappers do not see: recorded by its number, so
   that the reader of the record knows that something escaped it. */
static int changesFiles(long number) {
    /* openat2 is missing because the syscall wrapper handles it before asking here. io_uring_setup
       stands for all that a ring may do later, as those operations pass through no wrapper. */
    static const long numbers[] = {
        SYS_write,
        SYS_pwrite64,
        SYS_writev,
        SYS_pwritev,
        SYS_pwritev2,
        SYS_openat,
        SYS_renameat,
        SYS_renameat2,
        SYS_linkat,
        SYS_symlinkat,
        SYS_unlinkat,
        SYS_mkdirat,
        SYS_mknodat,
        SYS_truncate,
        SYS_ftruncate,
        SYS_fallocate,
        SYS_sendfile,
        SYS_copy_file_range,
        SYS_splice,
        SYS_tee,
        SYS_vmsplice,
        SYS_fsync,
        SYS_fdatasync,
        SYS_syncfs,
        SYS_sync,
        SYS_sync_file_range,
        SYS_fchmod,
        SYS_fchmodat,
        SYS_fchown,
        SYS_fchownat,
        SYS_utimensat,
        SYS_setxattr,
        SYS_lsetxattr,
        SYS_fsetxattr,
        SYS_removexattr,
        SYS_lremovexattr,
        SYS_fremovexattr,
        SYS_io_uring_setup,
#ifdef SYS_open
        /* The calls that only the older architectures have. */
        SYS_open,
        SYS_creat,
        SYS_rename,
        SYS_link,
        SYS_symlink,
        SYS_unlink,
        SYS_mkdir,
        SYS_rmdir,
        SYS_mknod,
        SYS_chmod,
        SYS_chown,
        SYS_lchown,
        SYS_utimes,
        SYS_futimesat,
#endif
    };
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        if (numbers[i] == number)
            return 1;
    return 0;
}

/* Only the number and the result are written. The arguments are not looked at, so the line appears
   whether or not the call touched the record root. */
static void recordSyscall(long number, long rc) {
    if (!recording())
        return;
    int err = errno;
    ++t_inside;
    struct RecordLine line;
    lineBegin(&line, "syscall", rc, err);
    lineField(&line, "nr=%ld", number);
    lineEnd(&line);
    --t_inside;
    errno = err;
}

/* ---- The swap of a checked directory for a link ----------------------------------------
 * CORVANE_FAULT_SWAP=dir=target: just before the first open at or below dir (the look-up of a
 * call that is about to use an entry below it), dir is renamed to dir.swapped and a link to
 * target takes its place; once per load. An empty target leaves no link: dir is only moved.
 * CORVANE_FAULT_SWAP_ASIDE=path: where dir is moved (dir.swapped when unset), for instance out
 * of its tree. CORVANE_FAULT_SWAP_AFTER=path: the swap is made instead right after the first
 * counted call on a path at or below this one, so that it falls between two calls of a walk
 * that has found dir already. CORVANE_FAULT_NO_OPENAT2=1: openat2 fails with ENOSYS, as on a
 * kernel that lacks it. */

static int atOrBelow(const char* path, const char* top) {
    /* top must have no slash at its end: "/t/d" covers "/t/d/x" but not "/t/dx". */
    size_t n = strlen(top);
    return strncmp(path, top, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static void swapNow(void) {
    /* The exchange lets exactly one caller through, even when two threads reach the hook together. */
    if (!atomic_exchange(&g_swapArmed, 0))
        return;
    int saved = errno;
    ++t_inside;
    /* The directory has to leave first, since the link needs its name. Raw calls with t_inside
       raised keep both steps out of the count and the record. */
    syscall(SYS_renameat2, AT_FDCWD, g_swapDir, AT_FDCWD, g_swapAside, 0);
    if (g_swapTo[0] != '\0')
        syscall(SYS_symlinkat, g_swapTo, AT_FDCWD, g_swapDir);
    --t_inside;
    errno = saved;
}

static void swapHook(int dirfd, const char* path) {
    /* With CORVANE_FAULT_SWAP_AFTER set this hook stays idle and swapAfterHook does the work. The
       t_inside test keeps the library's own opens from setting off the swap. */
    if (!atomic_load(&g_swapArmed) || g_swapAfter[0] != '\0' || t_inside > 0 || path == NULL)
        return;
    char absolute[PATH_MAX * 2];
    const char* shown = displayPath(dirfd, path, absolute, sizeof absolute);
    if (shown != absolute && !absolutePath(dirfd, path, absolute, sizeof absolute))
        return;
    if (shown != absolute)
        shown = absolute;
    /* shown is absolute and normal here, but g_swapDir is compared as it was given, so the
       variable has to hold an absolute path without "." parts or a slash at the end. */
    if (atOrBelow(shown, g_swapDir))
        swapNow();
}

/* CORVANE_FAULT_SWAP_AFTER: called once a counted call is made. */
static void swapAfterHook(int dirfd, const char* path) {
    /* No test of t_inside here, unlike in swapHook: finish calls this with it raised. */
    if (!atomic_load(&g_swapArmed) || g_swapAfter[0] == '\0' || path == NULL)
        return;
    char absolute[PATH_MAX * 2];
    if (displayPath(dirfd, path, absolute, sizeof absolute) != absolute &&
        !absolutePath(dirfd, path, absolute, sizeof absolute))
        return;
    if (atOrBelow(absolute, g_swapAfter))
        swapNow();
}

/* ---- The decision for one call -------------------------------------------------------- */

struct Call {
    unsigned long n; /* 0: not counted */
    /* The real call is left out and the configured error returned; close is the exception and
       still closes. */
    int fail;
    /* The real call is made, and finish sends the signal afterwards. */
    int kill;
    const char* function;
    const char* path1;
    const char* path2;
    int dir1; /* the directories relative paths start from (AT_FDCWD: the current one) */
    int dir2;
    int fd;    /* described in the trace when there is no path */
    int flags; /* of an open: what the record needs to know */
};

/* Numbers a call and decides its fate before it is made. The caller fills in the paths or the
   descriptor afterwards; they serve the trace and the swap only, not the decision. */
static struct Call begin(enum Family family, const char* function, int relevant) {
    struct Call call = {0, 0, 0, function, NULL, NULL, AT_FDCWD, AT_FDCWD, -1, 0};
    ensureLoaded();
    /* What is filtered out here keeps n at 0, and finish hands its result straight through.
       Numbers are thus given only to relevant calls of the chosen families, so a change of scope
       or families shifts them. */
    if (!relevant || t_inside > 0 || atomic_load(&g_paused) ||
        (g_config.families & (1u << family)) == 0)
        return call;
    /* fetch_add returns the value before the addition; with the 1 added the first call is number
       1. */
    call.n = atomic_fetch_add(&g_count, 1) + 1;
    int saved = errno;
    /* Written before the call is made, so the file already names the call in which a process dies. */
    writeCount(call.n);
    errno = saved;
    /* With at = 3, M_ONCE fails call 3, M_ALWAYS calls 3, 4, 5 and on, and the other two modes
       mark call 3 for the signal. Counting goes on past it in each mode. */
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
    int err = errno;
    ++t_inside;
    char fdPath[PATH_MAX];
    char shown1[PATH_MAX * 2];
    char shown2[PATH_MAX * 2];
    const char* path1 = call->path1;
    const char* path2 = call->path2;
    /* Forming the paths costs system calls, so it is done only when there is a trace to show them. */
    if (g_config.traceFd >= 0) {
        path1 = displayPath(call->dir1, path1, shown1, sizeof shown1);
        path2 = displayPath(call->dir2, path2, shown2, sizeof shown2);
        /* A directory opened for a file with no name yet is shown as a directory, however the
           call named it ("dir/", or "." in a directory's descriptor). */
        size_t n = path1 != NULL ? strlen(path1) : 0;
        if ((call->flags & O_TMPFILE) == O_TMPFILE && n > 0 && path1[n - 1] != '/' &&
            n + 2 <= sizeof shown1) {
            /* path1 may be the caller's own string, which must not be changed, so the slash is
               added to a copy. */
            if (path1 != shown1)
                memmove(shown1, path1, n + 1);
            shown1[n] = '/';
            shown1[n + 1] = '\0';
            path1 = shown1;
        }
    }
    if (path1 == NULL && call->fd >= 0 && g_config.traceFd >= 0) {
        describeFd(call->fd, fdPath, sizeof fdPath);
        path1 = fdPath;
    }
    trace(call->n, call->function, path1, path2, result, err, call->fail);
    /* The real call has been made by now, so a swap set off here falls between this call and the
       next. */
    swapAfterHook(call->dir1, call->path1);
    swapAfterHook(call->dir2, call->path2);
    --t_inside;
    /* Comes after the trace line, so the last line of a killed run names the call it was killed
       at. A program that handles the signal of M_SIGNAL goes on from here with its errno intact. */
    if (call->kill)
        kill(getpid(), g_config.mode == M_SIGNAL ? g_config.signal : SIGKILL);
    errno = err;
    return result;
}

/* errno is set first, because finish reads it for the trace and hands it back to the caller. */
static long injected(const struct Call* call) {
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

/* Kept out of line so that the compiler cannot use glibc's promise of a non-null argument to drop
   the comparison in utimensat. */
__attribute__((noinline)) static int isNull(const void* pointer) {
    return pointer == NULL;
}

/* Callers pass a mode only with these flags, and reading an argument that was not passed is
   undefined. O_TMPFILE consists of several bits, so all of them are compared. */
static int hasMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* ---- open ----------------------------------------------------------------------------- */

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
/* The fortified functions take no mode, since they serve calls that were written without one. */
typedef int (*Open2Fn)(const char*, int);
typedef int (*OpenAt2Fn)(int, const char*, int);

/* An O_PATH open only looks a path up, as a stat does: it is not counted, and its descriptor,
   which reads and writes nothing, is not tracked. */
static int openPath(const char* function, int dirfd, const char* path, int flags, struct Call* call,
                    int* inScope) {
    /* Must come before swapHook, which reads the swap's settings; begin would load them too late. */
    ensureLoaded();
    /* Before the scope is judged and before the open, so that the look-up already meets the link. */
    swapHook(dirfd, path);
    *inScope = (flags & O_PATH) == 0 && pathInScope(dirfd, path);
    *call = begin(F_OPEN, function, *inScope);
    call->path1 = path;
    call->dir1 = dirfd;
    call->flags = flags;
    return call->fail;
}

/* Marks the descriptor, records the open and then finishes. The record comes before finish, or a
   run killed at this open would lose its line. A failed open arrives here as well and is traced
   with its error. */
static int opened(const struct Call* call, int fd, int inScope) {
    if (fd >= 0)
        track(fd, inScope);
    recordOpen(call->function, call->dir1, call->path1, call->flags, fd);
    return (int)finish(call, fd);
}

/* One name serves as the exported symbol, the name looked up by dlsym and the name in the trace.
   The mode is always handed on, as 0 when the caller gave none; the real function ignores it then. */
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

/* dirfd goes into openPath too, so a relative path is judged from that directory and not from the
   current one. */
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

/* The names with 64 are symbols of their own: a program built for large files calls open64 and
   would slip past a wrapper of open. */
DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN2(__open_2)
DEFINE_OPEN2(__open64_2)
DEFINE_OPENAT2(__openat_2)
DEFINE_OPENAT2(__openat64_2)

typedef int (*CreatFn)(const char*, mode_t);
/* creat is an open with these three flags; passing them lets recordOpen see that the call creates
   and truncates. */
#define DEFINE_CREAT(name)                                                                         \
    EXPORT int name(const char* path, mode_t mode) {                                               \
        REAL(CreatFn, name)                                                                        \
        struct Call call;                                                                          \
        int inScope;                                                                               \
        if (openPath(#name, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, &call, &inScope))        \
            return (int)injected(&call);                                                           \
        return opened(&call, real_##name(path, mode), inScope);                                    \
    }
DEFINE_CREAT(creat)
DEFINE_CREAT(creat64)

/* ---- Temporary files: glibc opens them internally, out of the wrappers' reach --------- */

typedef int (*MkstempFn)(char*);
typedef int (*MkostempFn)(char*, int);

/* Judging the unfilled pattern is enough, as mkstemp changes only the X's of the last component
   and the directory decides the scope. */
static int mkstempBegin(const char* function, char* pattern, struct Call* call, int* inScope) {
    *inScope = pathInScope(AT_FDCWD, pattern);
    *call = begin(F_MKSTEMP, function, *inScope);
    /* Points at the caller's buffer, which the real call fills in. The trace and the record
       therefore show the final name, and after an injected failure the pattern. */
    call->path1 = pattern;
    /* mkstemp has no flags argument; these tell recordOpen that a file is created. */
    call->flags = O_RDWR | O_CREAT | O_EXCL;
    return call->fail;
}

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

/* The record's view of a call on one path (see pathRecordBegin). */
#define RECORD_PATH(kind, op, dirfd, path, flags, statFlags)                                       \
    struct PathRecord record;                                                                      \
    pathRecordBegin(&record, kind, op, dirfd, path, AT_FDCWD, NULL, flags, statFlags)

/* The pattern of the wrappers on paths: the record looks at the entry while it still exists, then
   the macro makes the call. Its last argument is evaluated only if the call is not failed, so an
   injected failure removes nothing and leaves no record line. */
EXPORT int unlink(const char* path) {
    REAL(PathFn, unlink)
    RECORD_PATH(PK_UNLINK, "unlink", AT_FDCWD, path, 0, 0);
    PATH_CALL(F_UNLINK, "unlink", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_unlink(path)));
}

EXPORT int unlinkat(int dirfd, const char* path, int flags) {
    REAL(PathAtFn, unlinkat)
    enum Family family = (flags & AT_REMOVEDIR) ? F_RMDIR : F_UNLINK;
    /* With AT_REMOVEDIR the call does the work of rmdir and is counted in that family, so choosing
       "rmdir" covers both ways to remove a directory. */
    RECORD_PATH(PK_UNLINK, "unlinkat", dirfd, path, flags, 0);
    PATH_CALL_AT(family, "unlinkat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 pathRecorded(&record, real_unlinkat(dirfd, path, flags)));
}

EXPORT int rmdir(const char* path) {
    REAL(PathFn, rmdir)
    RECORD_PATH(PK_UNLINK, "rmdir", AT_FDCWD, path, AT_REMOVEDIR, 0);
    PATH_CALL(F_RMDIR, "rmdir", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_rmdir(path)));
}

/* remove() reaches unlink and rmdir inside the C library, out of the wrappers' reach: it is
   wrapped for the record alone, and neither counted nor failed, so that the sweeps count what
   they always counted. */
EXPORT int remove(const char* path) {
    REAL(PathFn, remove)
    RECORD_PATH(PK_UNLINK, "remove", AT_FDCWD, path, 0, 0);
    /* No begin and no finish: the call gets no number and no trace line. */
    return (int)pathRecorded(&record, real_remove(path));
}

/* The stat after the call shows the mode that the umask left, not the one asked for. */
EXPORT int mkdir(const char* path, mode_t mode) {
    REAL(PathModeFn, mkdir)
    RECORD_PATH(PK_MKDIR, "mkdir", AT_FDCWD, path, 0, AT_SYMLINK_NOFOLLOW);
    PATH_CALL(F_MKDIR, "mkdir", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_mkdir(path, mode)));
}

EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(PathAtModeFn, mkdirat)
    RECORD_PATH(PK_MKDIR, "mkdirat", dirfd, path, 0, AT_SYMLINK_NOFOLLOW);
    PATH_CALL_AT(F_MKDIR, "mkdirat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 pathRecorded(&record, real_mkdirat(dirfd, path, mode)));
}

/* A rename or link over the edge of the scope counts, and one with both ends inside still counts
   once. */
static int eitherInScope(int dirfd1, const char* path1, int dirfd2, const char* path2) {
    return pathInScope(dirfd1, path1) || pathInScope(dirfd2, path2);
}

/* The record's view of a call on two paths. */
#define RECORD_TWO_PATHS(kind, op, dir1, path1, dir2, path2, flags)                                \
    struct PathRecord record;                                                                      \
    pathRecordBegin(&record, kind, op, dir1, path1, dir2, path2, flags, 0)

/* Both entries are looked at beforehand, the one that moves and the one that it replaces. */
EXPORT int rename(const char* from, const char* to) {
    REAL(TwoPathFn, rename)
    RECORD_TWO_PATHS(PK_RENAME, "rename", AT_FDCWD, from, AT_FDCWD, to, 0);
    PATH_CALL(F_RENAME, "rename", eitherInScope(AT_FDCWD, from, AT_FDCWD, to), from, to,
              pathRecorded(&record, real_rename(from, to)));
}

EXPORT int renameat(int fromDir, const char* from, int toDir, const char* to) {
    REAL(TwoPathAtFn, renameat)
    RECORD_TWO_PATHS(PK_RENAME, "renameat", fromDir, from, toDir, to, 0);
    PATH_CALL_AT(F_RENAME, "renameat", eitherInScope(fromDir, from, toDir, to), fromDir, from,
                 toDir, to, pathRecorded(&record, real_renameat(fromDir, from, toDir, to)));
}

/* The flags go into the record because they change its meaning: with RENAME_EXCHANGE the second
   entry is not replaced but takes the first one's place. */
EXPORT int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    REAL(TwoPathAtFlagsFn, renameat2)
    RECORD_TWO_PATHS(PK_RENAME, "renameat2", fromDir, from, toDir, to, (int)flags);
    PATH_CALL_AT(F_RENAME, "renameat2", eitherInScope(fromDir, from, toDir, to), fromDir, from,
                 toDir, to, pathRecorded(&record, real_renameat2(fromDir, from, toDir, to, flags)));
}

EXPORT int link(const char* from, const char* to) {
    REAL(TwoPathFn, link)
    RECORD_TWO_PATHS(PK_LINK, "link", AT_FDCWD, from, AT_FDCWD, to, 0);
    PATH_CALL(F_LINK, "link", eitherInScope(AT_FDCWD, from, AT_FDCWD, to), from, to,
              pathRecorded(&record, real_link(from, to)));
}

/* The flags also decide which file pathRecordBegin looks at: the link itself or what it points to. */
EXPORT int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    REAL(LinkAtFn, linkat)
    RECORD_TWO_PATHS(PK_LINK, "linkat", fromDir, from, toDir, to, flags);
    PATH_CALL_AT(F_LINK, "linkat", eitherInScope(fromDir, from, toDir, to), fromDir, from, toDir,
                 to, pathRecorded(&record, real_linkat(fromDir, from, toDir, to, flags)));
}

/* Only the new name matters for a symbolic link: its target is text. */
EXPORT int symlink(const char* target, const char* path) {
    REAL(TwoPathFn, symlink)
    RECORD_PATH(PK_SYMLINK, "symlink", AT_FDCWD, path, 0, AT_SYMLINK_NOFOLLOW);
    /* Set only now, because pathRecordBegin clears it. */
    record.target = target;
    /* The new name comes first and the target second, against the order of the arguments, so that
       the trace starts with the entry that is made. */
    PATH_CALL(F_LINK, "symlink", pathInScope(AT_FDCWD, path), path, target,
              pathRecorded(&record, real_symlink(target, path)));
}

EXPORT int symlinkat(const char* target, int dirfd, const char* path) {
    REAL(SymlinkAtFn, symlinkat)
    RECORD_PATH(PK_SYMLINK, "symlinkat", dirfd, path, 0, AT_SYMLINK_NOFOLLOW);
    record.target = target;
    /* AT_FDCWD goes with the target so that the trace shows a relative one as written instead of
       expanding it from dirfd. */
    PATH_CALL_AT(F_LINK, "symlinkat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, target,
                 pathRecorded(&record, real_symlinkat(target, dirfd, path)));
}

typedef int (*ChownFn)(const char*, uid_t, gid_t);
typedef int (*FchownAtFn)(int, const char*, uid_t, gid_t, int);
typedef int (*FchmodAtFn)(int, const char*, mode_t, int);
typedef int (*UtimensAtFn)(int, const char*, const struct timespec[2], int);
typedef int (*TruncateFn)(const char*, off_t);

/* chmod follows links, so the stat after it follows them too and shows the file whose mode
   changed. */
EXPORT int chmod(const char* path, mode_t mode) {
    REAL(PathModeFn, chmod)
    RECORD_PATH(PK_ATTR, "chmod", AT_FDCWD, path, 0, 0);
    PATH_CALL(F_ATTR, "chmod", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_chmod(path, mode)));
}

/* The call's own flags serve the stat as well, so both act on the same entry, link or target. */
EXPORT int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    REAL(FchmodAtFn, fchmodat)
    RECORD_PATH(PK_ATTR, "fchmodat", dirfd, path, flags, flags);
    PATH_CALL_AT(F_ATTR, "fchmodat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 pathRecorded(&record, real_fchmodat(dirfd, path, mode, flags)));
}

EXPORT int chown(const char* path, uid_t owner, gid_t group) {
    REAL(ChownFn, chown)
    RECORD_PATH(PK_ATTR, "chown", AT_FDCWD, path, 0, 0);
    PATH_CALL(F_ATTR, "chown", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_chown(path, owner, group)));
}

/* Unlike chown this changes the link itself, hence the stat without following. */
EXPORT int lchown(const char* path, uid_t owner, gid_t group) {
    REAL(ChownFn, lchown)
    RECORD_PATH(PK_ATTR, "lchown", AT_FDCWD, path, 0, AT_SYMLINK_NOFOLLOW);
    PATH_CALL(F_ATTR, "lchown", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_lchown(path, owner, group)));
}

EXPORT int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    REAL(FchownAtFn, fchownat)
    RECORD_PATH(PK_ATTR, "fchownat", dirfd, path, flags, flags);
    PATH_CALL_AT(F_ATTR, "fchownat", pathInScope(dirfd, path), dirfd, path, AT_FDCWD, NULL,
                 pathRecorded(&record, real_fchownat(dirfd, path, owner, group, flags)));
}

EXPORT int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
    REAL(UtimensAtFn, utimensat)
    /* A null path sets the times of dirfd itself (glibc's declaration says it never is). */
    int relevant = !isNull(path) ? pathInScope(dirfd, path) : fdInScope(dirfd);
    /* Only one of the two records is begun, for a path or for a descriptor. Both start as "nothing
       to record", so that the other one passes the result through unchanged in the nested call at
       the end. */
    struct PathRecord record;
    struct FdRecord fdRecord;
    record.kind = PK_NONE;
    fdRecord.kind = FK_NONE;
    if (!isNull(path))
        pathRecordBegin(&record, PK_ATTR, "utimensat", dirfd, path, AT_FDCWD, NULL, flags, flags);
    else
        fdRecordBegin(&fdRecord, FK_ATTR, "utimensat", dirfd, -1);
    /* Written out instead of using the macros, which handle either paths or a descriptor. fd
       matters only when path is null, as finish then describes it in the trace. */
    struct Call call = begin(F_ATTR, "utimensat", relevant);
    call.path1 = path;
    call.dir1 = dirfd;
    call.fd = dirfd;
    if (call.fail)
        return (int)injected(&call);
    return (int)finish(
        &call,
        fdRecorded(&fdRecord, pathRecorded(&record, real_utimensat(dirfd, path, times, flags))));
}

EXPORT int truncate(const char* path, off_t length) {
    REAL(TruncateFn, truncate)
    RECORD_PATH(PK_TRUNCATE, "truncate", AT_FDCWD, path, 0, 0);
    /* After pathRecordBegin, which sets it to 0. */
    record.number = (long long)length;
    PATH_CALL(F_TRUNCATE, "truncate", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_truncate(path, length)));
}

EXPORT int truncate64(const char* path, off64_t length) {
    REAL(TruncateFn, truncate64)
    RECORD_PATH(PK_TRUNCATE, "truncate64", AT_FDCWD, path, 0, 0);
    record.number = (long long)length;
    PATH_CALL(F_TRUNCATE, "truncate64", pathInScope(AT_FDCWD, path), path, NULL,
              pathRecorded(&record, real_truncate64(path, length)));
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

/* The record's view of a call on a descriptor (see fdRecordBegin). */
#define RECORD_FD(kind, op, fd, in)                                                                \
    struct FdRecord record;                                                                        \
    fdRecordBegin(&record, kind, op, fd, in)

/* The pattern of the wrappers on descriptors: the scope was settled at the open, so no path is
   looked up for the count. The record keeps a pointer to the data, and fdRecorded writes as many
   bytes of it as the call reports. */
EXPORT ssize_t write(int fd, const void* data, size_t size) {
    REAL(WriteFn, write)
    RECORD_FD(FK_WRITE, "write", fd, -1);
    record.data = data;
    FD_CALL(F_WRITE, "write", fdInScope(fd), fd, ssize_t,
            fdRecorded(&record, real_write(fd, data, size)));
}

EXPORT ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    REAL(PwriteFn, pwrite)
    RECORD_FD(FK_PWRITE, "pwrite", fd, -1);
    record.data = data;
    /* Kept because the descriptor's offset does not show where a pwrite went. */
    record.offset = (long long)offset;
    FD_CALL(F_WRITE, "pwrite", fdInScope(fd), fd, ssize_t,
            fdRecorded(&record, real_pwrite(fd, data, size, offset)));
}

EXPORT ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    REAL(PwriteFn, pwrite64)
    RECORD_FD(FK_PWRITE, "pwrite64", fd, -1);
    record.data = data;
    record.offset = (long long)offset;
    FD_CALL(F_WRITE, "pwrite64", fdInScope(fd), fd, ssize_t,
            fdRecorded(&record, real_pwrite64(fd, data, size, offset)));
}

EXPORT ssize_t writev(int fd, const struct iovec* vectors, int count) {
    REAL(WritevFn, writev)
    RECORD_FD(FK_WRITE, "writev", fd, -1);
    record.vectors = vectors;
    /* The call may stop within one of the parts; fdRecorded sorts that out from the result. */
    record.vectorCount = count;
    FD_CALL(F_WRITE, "writev", fdInScope(fd), fd, ssize_t,
            fdRecorded(&record, real_writev(fd, vectors, count)));
}

/* Counted and failed but never recorded, as a read changes nothing on disk. */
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

EXPORT ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size,
                               unsigned flags) {
    REAL(CopyFileRangeFn, copy_file_range)
    RECORD_FD(FK_COPY, "copy_file_range", out, in);
    /* Both offsets are copied before the call, which moves the caller's variables forward by the
       bytes copied. */
    record.inOffset = inOffset != NULL ? (long long)*inOffset : -1;
    record.offset = outOffset != NULL ? (long long)*outOffset : -1;
    /* Either end on the scope makes the copy count. The trace shows the output only; the input
       appears in the record. */
    FD_CALL(F_COPY, "copy_file_range", fdInScope(in) || fdInScope(out), out, ssize_t,
            fdRecorded(&record, real_copy_file_range(in, inOffset, out, outOffset, size, flags)));
}

EXPORT ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
    REAL(SendfileFn, sendfile)
    RECORD_FD(FK_COPY, "sendfile", out, in);
    /* Copied before the call, which updates the variable. There is no output offset to give, so
       the record works it out from the descriptor. */
    record.inOffset = offset != NULL ? (long long)*offset : -1;
    FD_CALL(F_COPY, "sendfile", fdInScope(in) || fdInScope(out), out, ssize_t,
            fdRecorded(&record, real_sendfile(out, in, offset, size)));
}

EXPORT ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
    REAL(SendfileFn, sendfile64)
    RECORD_FD(FK_COPY, "sendfile64", out, in);
    record.inOffset = offset != NULL ? (long long)*offset : -1;
    FD_CALL(F_COPY, "sendfile64", fdInScope(in) || fdInScope(out), out, ssize_t,
            fdRecorded(&record, real_sendfile64(out, in, offset, size)));
}

/* A failed fsync in a test is one that did not run: the real call is skipped, and nothing is
   flushed by it. */
EXPORT int fsync(int fd) {
    REAL(FdFn, fsync)
    RECORD_FD(FK_SYNC, "fsync", fd, -1);
    FD_CALL(F_SYNC, "fsync", fdInScope(fd), fd, int, fdRecorded(&record, real_fsync(fd)));
}

EXPORT int fdatasync(int fd) {
    REAL(FdFn, fdatasync)
    RECORD_FD(FK_SYNC, "fdatasync", fd, -1);
    FD_CALL(F_SYNC, "fdatasync", fdInScope(fd), fd, int, fdRecorded(&record, real_fdatasync(fd)));
}

/* Flushes the whole file system, but is judged like fsync by the one descriptor it is given. */
EXPORT int syncfs(int fd) {
    REAL(FdFn, syncfs)
    RECORD_FD(FK_SYNC, "syncfs", fd, -1);
    FD_CALL(F_SYNC, "syncfs", fdInScope(fd), fd, int, fdRecorded(&record, real_syncfs(fd)));
}

typedef void (*SyncFn)(void);
typedef int (*SyncFileRangeFn)(int, off64_t, off64_t, unsigned);
typedef int (*FallocateFn)(int, int, off_t, off_t);

/* sync, sync_file_range and fallocate: for the record only, never counted nor failed. */
EXPORT void sync(void) {
    /* Looked up by hand because REAL returns -1 when the function is missing, which a void
       function cannot do. */
    static SyncFn real_sync;
    if (real_sync == NULL)
        real_sync = (SyncFn)dlsym(RTLD_NEXT, "sync");
    if (real_sync != NULL)
        real_sync();
    /* Written after the flush, and without any path, since sync concerns no single file. */
    if (recording()) {
        ++t_inside;
        struct RecordLine line;
        lineBegin(&line, "sync", 0, 0);
        lineEnd(&line);
        --t_inside;
    }
}

EXPORT int sync_file_range(int fd, off64_t offset, off64_t size, unsigned flags) {
    REAL(SyncFileRangeFn, sync_file_range)
    RECORD_FD(FK_OTHER, "sync_file_range", fd, -1);
    /* Appear in the record as n0, n1 and n2. */
    record.numbers[0] = (long long)offset;
    record.numbers[1] = (long long)size;
    record.numbers[2] = (long long)flags;
    return (int)fdRecorded(&record, real_sync_file_range(fd, offset, size, flags));
}

EXPORT int fallocate(int fd, int mode, off_t offset, off_t size) {
    REAL(FallocateFn, fallocate)
    RECORD_FD(FK_OTHER, "fallocate", fd, -1);
    /* Here n0 is the mode, which decides whether the range is allocated or, say, punched out. */
    record.numbers[0] = (long long)mode;
    record.numbers[1] = (long long)offset;
    record.numbers[2] = (long long)size;
    return (int)fdRecorded(&record, real_fallocate(fd, mode, offset, size));
}

EXPORT int fallocate64(int fd, int mode, off64_t offset, off64_t size) {
    REAL(FallocateFn, fallocate64)
    RECORD_FD(FK_OTHER, "fallocate64", fd, -1);
    record.numbers[0] = (long long)mode;
    record.numbers[1] = (long long)offset;
    record.numbers[2] = (long long)size;
    return (int)fdRecorded(&record, real_fallocate64(fd, mode, offset, size));
}

EXPORT int fchmod(int fd, mode_t mode) {
    REAL(FchmodFn, fchmod)
    RECORD_FD(FK_ATTR, "fchmod", fd, -1);
    FD_CALL(F_ATTR, "fchmod", fdInScope(fd), fd, int, fdRecorded(&record, real_fchmod(fd, mode)));
}

EXPORT int fchown(int fd, uid_t owner, gid_t group) {
    REAL(FchownFn, fchown)
    RECORD_FD(FK_ATTR, "fchown", fd, -1);
    FD_CALL(F_ATTR, "fchown", fdInScope(fd), fd, int,
            fdRecorded(&record, real_fchown(fd, owner, group)));
}

EXPORT int futimens(int fd, const struct timespec times[2]) {
    REAL(FutimensFn, futimens)
    RECORD_FD(FK_ATTR, "futimens", fd, -1);
    FD_CALL(F_ATTR, "futimens", fdInScope(fd), fd, int,
            fdRecorded(&record, real_futimens(fd, times)));
}

typedef ssize_t (*FlistxattrFn)(int, char*, size_t);
typedef ssize_t (*FgetxattrFn)(int, const char*, void*, size_t);
typedef int (*FsetxattrFn)(int, const char*, const void*, size_t, int);

/* Reads attributes only, yet belongs to the "attr" family, so it can be failed with the calls that
   set them. It leaves no record. */
EXPORT ssize_t flistxattr(int fd, char* list, size_t size) {
    REAL(FlistxattrFn, flistxattr)
    FD_CALL(F_ATTR, "flistxattr", fdInScope(fd), fd, ssize_t, real_flistxattr(fd, list, size));
}

EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    REAL(FgetxattrFn, fgetxattr)
    FD_CALL(F_ATTR, "fgetxattr", fdInScope(fd), fd, ssize_t, real_fgetxattr(fd, name, value, size));
}

/* The record shows the file's state but neither the name nor the value of the attribute. */
EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    REAL(FsetxattrFn, fsetxattr)
    RECORD_FD(FK_ATTR, "fsetxattr", fd, -1);
    FD_CALL(F_ATTR, "fsetxattr", fdInScope(fd), fd, int,
            fdRecorded(&record, real_fsetxattr(fd, name, value, size, flags)));
}

EXPORT int ftruncate(int fd, off_t length) {
    REAL(FtruncateFn, ftruncate)
    RECORD_FD(FK_TRUNCATE, "ftruncate", fd, -1);
    /* The length asked for; the size in the same line is that of the file after the call. */
    record.numbers[0] = (long long)length;
    FD_CALL(F_TRUNCATE, "ftruncate", fdInScope(fd), fd, int,
            fdRecorded(&record, real_ftruncate(fd, length)));
}

EXPORT int ftruncate64(int fd, off64_t length) {
    REAL(FtruncateFn, ftruncate64)
    RECORD_FD(FK_TRUNCATE, "ftruncate64", fd, -1);
    record.numbers[0] = (long long)length;
    FD_CALL(F_TRUNCATE, "ftruncate64", fdInScope(fd), fd, int,
            fdRecorded(&record, real_ftruncate64(fd, length)));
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
    /* Before the real close: once the number is free, another thread's open may get it and set its
       own mark, which a later clearing would wipe out. begin has already read the mark above. */
    track(fd, 0);
    int rc = real_close(fd);
    /* The error is set only after the real close, whose own errno is thereby replaced. */
    if (call.fail)
        return (int)injected(&call);
    return (int)finish(&call, rc);
}

/* ---- openat2, which glibc reaches only through syscall() ------------------------------- */

typedef long (*SyscallFn)(long, ...);

EXPORT long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    /* The number of arguments is not known here, and six is the most that a Linux system call
       takes, so all six are handed on; the kernel ignores those that a call does not use. */
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    REAL(SyscallFn, syscall)
#ifdef SYS_openat2
    if (number == SYS_openat2 && t_inside == 0) {
        /* This branch reads the settings before anything else that would load them. */
        ensureLoaded();
        if (g_noOpenat2) {
            errno = ENOSYS;
            return -1;
        }
        /* The first two arguments of openat2 are the directory and the path. */
        swapHook((int)a[0], (const char*)a[1]);
        long fd = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
        const struct open_how* how = (const struct open_how*)a[2];
        /* An openat2 can set off the swap and be recorded, but it gets no number, cannot be failed
           by the count, and leaves its descriptor unmarked. */
        if (fd >= 0 && how != NULL)
            recordOpen("openat2", (int)a[0], (const char*)a[1], (int)how->flags, (int)fd);
        return fd;
    }
#endif
    long rc = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    /* The test of t_inside keeps out the library's own raw calls, which come through here too;
       without it each line written to the record would cause another. */
    if (t_inside == 0 && changesFiles(number))
        recordSyscall(number, rc);
    return rc;
}
