/* The child process of the fault library's tests: runs a script of file calls given on the
 * command line and prints one line per step, "<step> <name> <result> <error>", at once (so
 * that a process killed half-way has printed the steps it finished).
 *
 * POSIX steps make exactly one wrapped call each (open and write use one descriptor slot):
 *   mkdir P | rmdir P | unlink P | rename A B | link A B | open P | openout P | write TEXT |
 *   close | fsync | stdout TEXT
 * Platform steps go through the Win32 layer, paths in POSIX form:
 *   copy A B (CopyFileW) | move A B (MoveFileExW, replacing) | delete P (DeleteFileW) |
 *   textfile P TEXT (crt_fopen "w", fputs, fclose)
 * Control steps use the fault library's own functions: pause | resume | reload
 */
#include "posix_win32.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* path) {
    std::wstring out;
    for (const char* p = path; *p != 0; ++p)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return out;
}

const char* errnoName(int err) {
    switch (err) {
    case 0:
        return "0";
    case EIO:
        return "EIO";
    case ENOSPC:
        return "ENOSPC";
    case EACCES:
        return "EACCES";
    case EROFS:
        return "EROFS";
    case ENOENT:
        return "ENOENT";
    case EEXIST:
        return "EEXIST";
    case EBADF:
        return "EBADF";
    default:
        return "other";
    }
}

void report(int step, const char* name, long result, const std::string& error) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "%d %s %ld %s\n", step, name, result, error.c_str());
    if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n)
        _exit(3);
}

void reportErrno(int step, const char* name, long result) {
    report(step, name, result, result < 0 ? errnoName(errno) : "0");
}

void reportWin32(int step, const char* name, BOOL result) {
    report(step, name, result, result ? "0" : "w" + std::to_string(GetLastError()));
}

template <typename F> F control(const char* name) {
    F f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (f == nullptr) {
        std::fprintf(stderr, "fault library not loaded: %s\n", name);
        _exit(2);
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    int fd = -1;
    int step = 0;
    for (int i = 1; i < argc;) {
        const std::string op = argv[i++];
        auto arg = [&]() -> const char* {
            if (i >= argc) {
                std::fprintf(stderr, "missing argument to %s\n", op.c_str());
                _exit(2);
            }
            return argv[i++];
        };
        ++step;
        errno = 0;
        if (op == "mkdir") {
            reportErrno(step, "mkdir", mkdir(arg(), 0755));
        } else if (op == "rmdir") {
            reportErrno(step, "rmdir", rmdir(arg()));
        } else if (op == "unlink") {
            reportErrno(step, "unlink", unlink(arg()));
        } else if (op == "rename") {
            const char* from = arg();
            reportErrno(step, "rename", rename(from, arg()));
        } else if (op == "link") {
            const char* from = arg();
            reportErrno(step, "link", link(from, arg()));
        } else if (op == "open" || op == "openout") {
            fd = open(arg(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            reportErrno(step, op.c_str(), fd < 0 ? -1 : 0);
        } else if (op == "write") {
            const char* text = arg();
            reportErrno(step, "write", ::write(fd, text, std::strlen(text)));
        } else if (op == "close") {
            reportErrno(step, "close", close(fd));
            fd = -1;
        } else if (op == "fsync") {
            reportErrno(step, "fsync", fsync(fd));
        } else if (op == "stdout") {
            const char* text = arg();
            std::string line = std::string(text) + "\n";
            if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
                _exit(3);
            --step;
        } else if (op == "copy") {
            const std::wstring from = wide(arg());
            reportWin32(step, "copy", CopyFileW(from.c_str(), wide(arg()).c_str(), FALSE));
        } else if (op == "copynew") {
            // A copy that must not replace its target: made with no name, then linked.
            const std::wstring from = wide(arg());
            reportWin32(step, "copynew",
                        CopyFileExW(from.c_str(), wide(arg()).c_str(), nullptr, nullptr, nullptr,
                                    COPY_FILE_FAIL_IF_EXISTS));
        } else if (op == "move") {
            const std::wstring from = wide(arg());
            reportWin32(step, "move",
                        MoveFileExW(from.c_str(), wide(arg()).c_str(), MOVEFILE_REPLACE_EXISTING));
        } else if (op == "delete") {
            reportWin32(step, "delete", DeleteFileW(wide(arg()).c_str()));
        } else if (op == "textfile") {
            const char* path = arg();
            const char* text = arg();
            std::FILE* f = crt_fopen(path, "w");
            if (f == nullptr) {
                reportErrno(step, "textfile", -1);
                continue;
            }
            bool ok = std::fputs(text, f) >= 0;
            int err = errno;
            if (std::fclose(f) != 0 && ok) {
                ok = false;
                err = errno;
            }
            errno = err;
            reportErrno(step, "textfile", ok ? 0 : -1);
        } else if (op == "pause" || op == "resume") {
            control<void (*)(int)>("corvane_fault_pause")(op == "pause");
            --step;
        } else if (op == "reload") {
            control<void (*)()>("corvane_fault_reload")();
            --step;
        } else {
            std::fprintf(stderr, "unknown step %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
