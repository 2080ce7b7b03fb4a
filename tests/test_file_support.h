// Shared by the file and directory tests: expected call traces written out from their
// parts, and real faults (an immutable entry, a second file system, a fault lifted while the
// library sleeps in its retry pause).
#ifndef CORVANE_TEST_FILE_SUPPORT_H
#define CORVANE_TEST_FILE_SUPPORT_H

#include "CorvaneFixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace filetest {

// One traced entry: the name carries its own blank, the list adds one more.
inline std::string entry(const std::string& name, const std::string& value) {
    return name + " = \"" + value + "\"";
}

inline Records concat(std::initializer_list<Records> parts) {
    Records all;
    for (const Records& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The records of an export: Entering, [in], what the work wrote, [out] Result, Leaving.
inline Records exportTrace(const std::string& name, const std::string& in, const Records& body,
                           int result) {
    return concat({{Info("Entering " + name), Info("    [in] " + in)},
                   body,
                   {Info("    [out] Result  = \"" + std::to_string(result) + "\""),
                    Info("Leaving " + name)}});
}

// The records of a primitive's nested scope, at Debug and indented by one tab.
inline Records nestedTrace(const std::string& name, const Records& body, int result) {
    return concat({{Debug("\tEntering " + name)},
                   body,
                   {Debug("\t    [out] Result  = \"" + std::to_string(result) + "\""),
                    Debug("\tLeaving " + name)}});
}

// Makes a file or directory immutable (chattr +i) for the guard's lifetime: nothing inside
// an immutable directory can be created, removed or renamed, and an immutable file cannot
// be deleted, even by root.
class Immutable {
  public:
    explicit Immutable(const std::string& path) : m_path(path) { m_ok = set(true); }
    ~Immutable() { lift(); }
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    void lift() {
        if (m_ok)
            set(false);
        m_ok = false;
    }

  private:
    bool set(bool on) {
        const int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            m_error = std::strerror(errno);
            return false;
        }
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done)
            m_error = std::strerror(errno);
        close(fd);
        return done;
    }

    std::string m_path;
    bool m_ok = false;
    std::string m_error;
};

// A small tmpfs mounted on a directory for the guard's lifetime: a second file system, so
// that a rename across it fails with ERROR_NOT_SAME_DEVICE.
class TmpfsMount {
  public:
    explicit TmpfsMount(const std::string& path) : m_path(path) {
        mkdir(m_path.c_str(), 0755);
        m_ok = mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!m_ok)
            m_error = std::strerror(errno);
    }
    ~TmpfsMount() {
        if (m_ok)
            umount2(m_path.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

  private:
    std::string m_path;
    bool m_ok = false;
    std::string m_error;
};

// Whether the thread sleeps in nanosleep or clock_nanosleep, read from the number of the
// system call it is blocked in. Only the library's retry pause sleeps.
inline bool threadSleeps(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false;
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// Runs call on a thread of its own. Once that thread sleeps in a retry pause (the attempt
// before it has failed) and ready() holds, lift() removes the fault, so that the attempt
// after the pause meets a healthy file system. False when the call ended before that.
inline bool liftDuringPause(const std::function<void()>& call, const std::function<bool()>& ready,
                            const std::function<void()>& lift) {
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        call();
        done = true;
    });
    bool lifted = false;
    while (!done) {
        if (tid != 0 && threadSleeps(tid) && ready()) {
            lift();
            lifted = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    return lifted;
}

} // namespace filetest

#endif
