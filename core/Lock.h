/* Locks: every lock of an update goes through this one module.

   A lock is an exclusive lock of an open file (LockFileEx; flock on POSIX), taken without
   waiting. It belongs to its handle and dies with it, so a process that dies never leaves a
   tree locked. Two kinds:
     - a lock file (the journal's "<name>.lock" beside "<name>.journal"): made when missing;
       its owner deletes it before it lets go, so that no lock file outlives the update it
       belonged to. A lock taken on a file that was deleted in the meantime locks nothing, so
       the lock counts only while its file is still the one of that name (take() checks the
       identity of what it locked against what the name now holds, and tries again);
     - the lock of a directory itself (the installed tree, for the corvane command): nothing is
       made or deleted.
   Calling sequence: take (Taken, or Busy when another handle holds it), then release (the
   file stays: a journal that another process may take back) or drop (the file goes first,
   then the lock). The destructor releases. */
#ifndef CORVANE_CORE_LOCK_H
#define CORVANE_CORE_LOCK_H

#include "Platform.h"

#include <string>

namespace core {

class Lock {
  public:
    enum Outcome { Taken, Busy, Failed };

    Lock() = default;
    ~Lock() { release(); }
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;

    /* A lock file at path, made when missing. Failed keeps the last error. */
    Outcome take(const std::string& path);
    /* The same, waiting for whoever holds it to let go (a short critical section of another
       process, never an update): Taken or Failed. */
    Outcome takeWaiting(const std::string& path);
    /* The directory itself. */
    Outcome takeDirectory(const std::string& path);

    bool held() const { return m_handle != INVALID_HANDLE_VALUE; }
    const std::string& path() const { return m_path; }
    void release();
    /* The lock file is deleted, then the lock let go. */
    void drop();

    /* Whether another handle holds the lock of that file now; a probe leaves no file behind. */
    static bool heldElsewhere(const std::string& path);

  private:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Outcome lockHandle(HANDLE handle, bool wait = false);

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::string m_path;
};

} // namespace core

#endif
