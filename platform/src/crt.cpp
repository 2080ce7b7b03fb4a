/* The runtime library calls with the Windows C runtime's behaviour: rename never replaces,
 * remove refuses a directory, and a stream opened in text mode writes CR LF for LF and reads
 * CR LF as LF. Streams are glibc cookie streams, so callers use plain stdio on them, and
 * crt_fflush where a commit-mode stream must reach the disk. */
#include "beneath.h"
#include "fileops.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace cvplat {

namespace {

bool mapPath(const char* winPath, std::string& posixPath) {
    if (winPath == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (!toPosixPath(std::string(winPath), posixPath)) {
        errno = ENOENT; /* another drive: nothing there */
        return false;
    }
    return true;
}

struct Stream {
    int fd = -1;
    bool text = false;
    bool commit = false;
    bool uncommitted = false; /* written since the last commit */
    std::FILE* file = nullptr;
    /* Text-mode input: raw bytes read ahead and not yet translated. A CR at the end of what
       has been read waits here for the byte after it. */
    static constexpr std::size_t kRawSize = 4096;
    char raw[kRawSize];
    std::size_t rawPos = 0;
    std::size_t rawEnd = 0;
    bool eof = false;
};

/* The commit-mode streams that are open, for crt_fflush: a cookie stream tells nothing of its
   cookie. */
std::mutex g_commitLock;
std::unordered_map<std::FILE*, Stream*> g_commitStreams;

/* 0, or -1 with errno set. */
int commitStream(Stream* s) {
    if (!s->uncommitted)
        return 0;
    if (fsync(s->fd) != 0)
        return -1;
    s->uncommitted = false;
    return 0;
}

ssize_t readRaw(int fd, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

/* Moves what is left to the front and reads more after it: 1 read, 0 end of file, -1 error. */
int refill(Stream* s) {
    std::size_t left = s->rawEnd - s->rawPos;
    std::memmove(s->raw, s->raw + s->rawPos, left);
    s->rawPos = 0;
    s->rawEnd = left;
    ssize_t n = readRaw(s->fd, s->raw + left, Stream::kRawSize - left);
    if (n < 0)
        return -1;
    if (n == 0) {
        s->eof = true;
        return 0;
    }
    s->rawEnd += static_cast<std::size_t>(n);
    return 1;
}

ssize_t textRead(Stream* s, char* buf, std::size_t size) {
    std::size_t out = 0;
    while (out < size) {
        if (s->rawPos == s->rawEnd) {
            /* Return what is there rather than wait for more. */
            if (out > 0)
                break;
            if (s->eof) {
                s->eof = false; /* a later read looks again, as for a growing file */
                break;
            }
            if (refill(s) < 0)
                return -1;
            continue;
        }
        char c = s->raw[s->rawPos];
        if (c != '\r') {
            buf[out++] = c;
            ++s->rawPos;
            continue;
        }
        if (s->rawPos + 1 == s->rawEnd && !s->eof) {
            /* A CR at the end of the bytes read so far: the next byte decides. */
            if (out > 0)
                break;
            if (refill(s) < 0)
                return -1;
            continue;
        }
        if (s->rawPos + 1 < s->rawEnd && s->raw[s->rawPos + 1] == '\n') {
            buf[out++] = '\n';
            s->rawPos += 2;
        } else {
            buf[out++] = '\r'; /* a lone CR is data */
            ++s->rawPos;
        }
    }
    return static_cast<ssize_t>(out);
}

ssize_t cookieRead(void* cookie, char* buf, std::size_t size) {
    Stream* s = static_cast<Stream*>(cookie);
    if (s->text)
        return textRead(s, buf, size);
    return readRaw(s->fd, buf, size);
}

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

/* All or nothing as far as stdio is told: a failed write returns -1 with errno set, which
   sets the stream's error indicator and makes fflush and fclose report it. */
ssize_t cookieWrite(void* cookie, const char* buf, std::size_t size) {
    Stream* s = static_cast<Stream*>(cookie);
    int rc;
    if (s->text) {
        std::string translated;
        translated.reserve(size + size / 8 + 1);
        for (std::size_t i = 0; i < size; ++i) {
            if (buf[i] == '\n')
                translated.push_back('\r');
            translated.push_back(buf[i]);
        }
        rc = writeAll(s->fd, translated.data(), translated.size());
    } else {
        rc = writeAll(s->fd, buf, size);
    }
    /* Committed by crt_fflush or the close, as on Windows, where a buffer written out because
       it filled is not committed. */
    if (rc == 0 && s->commit)
        s->uncommitted = true;
    return rc == 0 ? static_cast<ssize_t>(size) : -1;
}

int cookieSeek(void* cookie, off64_t* offset, int whence) {
    Stream* s = static_cast<Stream*>(cookie);
    off64_t target = *offset;
    /* The bytes read ahead for translation are not yet consumed. */
    if (whence == SEEK_CUR)
        target -= static_cast<off64_t>(s->rawEnd - s->rawPos);
    off64_t pos = lseek64(s->fd, target, whence);
    if (pos < 0)
        return -1;
    s->rawPos = s->rawEnd = 0;
    s->eof = false;
    *offset = pos;
    return 0;
}

int cookieClose(void* cookie) {
    Stream* s = static_cast<Stream*>(cookie);
    int rc = 0;
    int err = 0;
    if (s->commit) {
        {
            std::lock_guard<std::mutex> lock(g_commitLock);
            g_commitStreams.erase(s->file);
        }
        if (commitStream(s) != 0) {
            rc = -1;
            err = errno;
        }
    }
    if (close(s->fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    delete s;
    if (rc != 0)
        errno = err;
    return rc;
}

struct Mode {
    int flags = 0;
    const char* stdioMode = nullptr;
    bool text = true;
    bool commit = false;
};

/* The Windows mode letters: r w a, then any of + b t x c n (and the access hints, ignored). */
bool parseMode(const char* mode, Mode& m) {
    bool plus = false, exclusive = false;
    char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a')
        return false;
    for (const char* p = mode + 1; *p != 0; ++p) {
        switch (*p) {
        case '+':
            plus = true;
            break;
        case 'b':
            m.text = false;
            break;
        case 't':
            m.text = true;
            break;
        case 'x':
            exclusive = true;
            break;
        case 'c':
            m.commit = true;
            break;
        case 'n':
        case 'N':
        case 'S':
        case 'R':
        case 'T':
        case 'D':
            break;
        default:
            return false; /* ",ccs=" (wide-character streams) included */
        }
    }
    if (exclusive && kind != 'w')
        return false;
    int access = plus ? O_RDWR : kind == 'r' ? O_RDONLY : O_WRONLY;
    m.flags = access | O_CLOEXEC;
    if (kind == 'w')
        m.flags |= O_CREAT | O_TRUNC | (exclusive ? O_EXCL : 0);
    else if (kind == 'a')
        m.flags |= O_CREAT | O_APPEND;
    static const char* const kStdio[3][2] = {{"r", "r+"}, {"w", "w+"}, {"a", "a+"}};
    m.stdioMode = kStdio[kind == 'r' ? 0 : kind == 'w' ? 1 : 2][plus ? 1 : 0];
    return true;
}

} // namespace

} // namespace cvplat

int crt_rename(const char* oldName, const char* newName) {
    std::string from, to;
    if (!cvplat::mapPath(oldName, from) || !cvplat::mapPath(newName, to))
        return -1;
    cvplat::BeneathPath at, toAt;
    if (!at.resolve(from) || !toAt.resolve(to))
        return -1;
    return cvplat::renameNoReplaceAt(at.dir(), at.name(), toAt.dir(), toAt.name());
}

int crt_remove(const char* path) {
    std::string p;
    if (!cvplat::mapPath(path, p))
        return -1;
    cvplat::BeneathPath at;
    if (!at.resolve(p))
        return -1;
    return unlinkat(at.dir(), at.name(), 0);
}

namespace {

std::FILE* openStream(const char* path, const char* mode, bool regularOnly) {
    using namespace cvplat;
    std::string p;
    if (!mapPath(path, p))
        return nullptr;
    Mode m;
    if (mode == nullptr || !parseMode(mode, m)) {
        errno = EINVAL;
        return nullptr;
    }
    BeneathPath at;
    if (!at.resolve(p))
        return nullptr;
    /* O_NONBLOCK: opening a FIFO never waits for its other end; it is cleared once the file
       is open, so reads and writes behave as on any file. */
    int flags = m.flags | O_NONBLOCK;
    if (regularOnly || at.confined())
        flags |= O_NOFOLLOW;
    int fd = openat(at.dir(), at.name(), flags, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR; /* Linux opens a directory for reading; Windows never does */
    else if (regularOnly && !S_ISREG(st.st_mode))
        err = EACCES; /* a FIFO, a device or a socket is no reference file */
    else if (fcntl(fd, F_SETFL, m.flags & O_APPEND) != 0)
        err = errno;
    Stream* s = err == 0 ? new (std::nothrow) Stream : nullptr;
    if (s == nullptr) {
        close(fd);
        errno = err != 0 ? err : ENOMEM;
        return nullptr;
    }
    s->fd = fd;
    s->text = m.text;
    s->commit = m.commit;
    cookie_io_functions_t io = {cookieRead, cookieWrite, cookieSeek, cookieClose};
    std::FILE* f = fopencookie(s, m.stdioMode, io);
    if (f == nullptr) {
        err = errno;
        close(fd);
        delete s;
        errno = err;
    } else if (m.commit) {
        s->file = f;
        try {
            std::lock_guard<std::mutex> lock(g_commitLock);
            g_commitStreams[f] = s;
        } catch (...) {
            std::fclose(f);
            errno = ENOMEM;
            return nullptr;
        }
    }
    return f;
}

} // namespace

std::FILE* crt_fopen(const char* path, const char* mode) {
    return openStream(path, mode, false);
}

std::FILE* crt_fopen_regular(const char* path, const char* mode) {
    return openStream(path, mode, true);
}

int crt_fflush(std::FILE* stream) {
    using namespace cvplat;
    if (std::fflush(stream) != 0)
        return EOF;
    if (stream == nullptr)
        return 0;
    Stream* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_commitLock);
        auto found = g_commitStreams.find(stream);
        if (found != g_commitStreams.end())
            s = found->second;
    }
    return s != nullptr && commitStream(s) != 0 ? EOF : 0;
}
