/*
 * Takes an exclusive lock on one byte of an open file or directory and keeps the handle that owns
 * it. The three ways of taking first let go of what the object holds, open a handle and pass it to
 * lockHandle(), which closes it again unless the lock was taken. The members are set only after
 * success, so a valid m_handle means a held lock, and release() and drop() do nothing without one.
 */
#include "Lock.h"

#include "Identity.h"
#include "Text.h"

#include <cstdio>
#include <utility>

namespace core {

namespace {

/* A lock file that keeps being deleted under the lock is given up after this many tries. */
const int kLockAttempts = 8;

// Sharing for deletion lets the owner delete the name while other handles are open on the file.
HANDLE openLockFile(const std::string& path) {
    return CreateFileW(toWide(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string handleIdentity(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return std::string();
    char buffer[40];
    // take() compares this text with entryIdentity's, so the two layouts have to agree. Volume
    // 1a2b with index halves 10000 and 2f gives "00001a2b-000100000000002f", 25 characters.
    std::snprintf(buffer, sizeof buffer, "%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    return buffer;
}

} // namespace

Lock::Lock(Lock&& other) noexcept
    : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)),
      m_path(std::move(other.m_path)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        // Our own lock goes first: overwriting m_handle would leave the old handle open and its
        // file locked.
        release();
        m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
        m_path = std::move(other.m_path);
    }
    return *this;
}

Lock::Outcome Lock::lockHandle(HANDLE handle, bool wait) {
    // Zeroed, it starts the range at offset 0; the length is one byte, which may lie past the end
    // of an empty file. release() has to unlock the same range.
    OVERLAPPED whole = {};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle, flags, 0, 1, 0, &whole))
        return Taken;
    const DWORD error = GetLastError();
    // CloseHandle may change the last error, so it is read before and put back after.
    CloseHandle(handle);
    SetLastError(error);
    return error == ERROR_LOCK_VIOLATION ? Busy : Failed;
}

Lock::Outcome Lock::take(const std::string& path) {
    release();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const HANDLE handle = openLockFile(path);
        if (handle == INVALID_HANDLE_VALUE)
            return Failed;
        const Outcome locked = lockHandle(handle);
        if (locked != Taken)
            return locked;
        const std::string identity = handleIdentity(handle);
        // An identity that could not be read counts as a mismatch, and the file is opened afresh.
        if (!identity.empty() && identity == entryIdentity(path)) {
            m_handle = handle;
            m_path = path;
            return Taken;
        }
        // Its owner deleted the file between our open and our lock: that lock locks nothing.
        CloseHandle(handle);
    }
    // After the last try the caller gets the same outcome and error as for a lock held elsewhere.
    SetLastError(ERROR_LOCK_VIOLATION);
    return Busy;
}

Lock::Outcome Lock::takeWaiting(const std::string& path) {
    release();
    const HANDLE handle = openLockFile(path);
    if (handle == INVALID_HANDLE_VALUE)
        return Failed;
    const Outcome locked = lockHandle(handle, true);
    if (locked == Taken) {
        m_handle = handle;
        m_path = path;
    }
    return locked;
}

Lock::Outcome Lock::takeDirectory(const std::string& path) {
    release();
    const HANDLE handle = CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Failed;
    const Outcome locked = lockHandle(handle);
    if (locked == Taken) {
        m_handle = handle;
        m_path = path;
    }
    return locked;
}

void Lock::release() {
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED whole = {};
    UnlockFileEx(m_handle, 0, 1, 0, &whole);
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    m_path.clear();
}

void Lock::drop() {
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    // The name goes first, so that whoever opens it next makes a new file, and a lock on it.
    DeleteFileW(toWide(m_path).c_str());
    release();
}

bool Lock::heldElsewhere(const std::string& path) {
    if (!entryPresent(path))
        return false;
    Lock probe;
    const Outcome outcome = probe.take(path);
    // A probe that took the lock deletes the file, which take() may have just made; one that did
    // not holds nothing, and drop() leaves the file alone.
    probe.drop();
    return outcome == Busy;
}

} // namespace core
