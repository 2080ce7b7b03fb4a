/* What the host learns from the library while it runs, as values: the library calls the
   program's corvaneHostEvent (core/HostEvents.h) for each entry a step has done (the progress
   line) and for each failure (the reason of a failed step: what, the entry, the Win32 code and
   the errno). Nothing is read from the library's log. */
#ifndef CORVANE_TOOLS_LIBRARY_EVENTS_H
#define CORVANE_TOOLS_LIBRARY_EVENTS_H

#include "Failure.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace corvane_host {

class LibraryEvents {
  public:
    static LibraryEvents& instance();

    /* Forgets what was reported so far: the next step's events are its own. */
    void clear();
    const std::vector<core::Failure>& failures() const { return m_failures; }
    /* Entries done in the current step; read by the status line's thread. */
    std::size_t done() const { return m_done.load(std::memory_order_relaxed); }

    void addFailure(core::Failure failure) { m_failures.push_back(std::move(failure)); }
    void countEntry() { m_done.fetch_add(1, std::memory_order_relaxed); }

  private:
    LibraryEvents() = default;
    std::vector<core::Failure> m_failures;
    std::atomic<std::size_t> m_done{0};
};

/* The words of a Win32 error code ("already exists"). */
std::string win32ErrorWords(unsigned long code);

/* One line, in words, of a failure: "PATH: WHAT (Win32 error N: words; errno E: text)", a move
   or a copy "FROM to TO: WHAT (...)". Paths are shown in POSIX form. */
std::string failureText(const core::Failure& failure);

/* The reason of a step from its failures: the first that ended the step, else the first of
   those it went on after; empty when there is none. */
std::string reasonOf(const std::vector<core::Failure>& failures);

/* A path of the library's form (Z:\...) in POSIX form. */
std::string posixFromLibrary(const std::string& path);

} // namespace corvane_host

#endif
