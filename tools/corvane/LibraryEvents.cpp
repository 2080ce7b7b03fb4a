/* The host's end of the library's events, and the reason of a failure in words. */
#include "LibraryEvents.h"

#include "HostEvents.h"
#include "posix_win32.h"

#include <cerrno>
#include <cstring>

/* Exported from the program (see CMakeLists.txt): the library looks it up by this name. */
extern "C" __attribute__((visibility("default"))) void
corvaneHostEvent(const CorvaneHostEvent* event) {
    // Runs inside a call of the library, so it only stores or counts and leaves the wording to
    // failureText.
    if (event == nullptr)
        return;
    corvane_host::LibraryEvents& events = corvane_host::LibraryEvents::instance();
    if (event->kind == CORVANE_EVENT_ENTRY) {
        events.countEntry();
        return;
    }
    // Kinds other than these two are ignored.
    if (event->kind != CORVANE_EVENT_FAILURE)
        return;
    core::Failure failure;
    failure.fault = static_cast<core::Fault>(event->fault);
    // The text is copied, so the failure does not depend on the event's pointers after the return;
    // a null pointer becomes an empty string, which failureText reads as "no path".
    failure.path = event->path != nullptr ? event->path : "";
    failure.other = event->other != nullptr ? event->other : "";
    failure.win32 = event->win32;
    failure.sysErrno = event->sysErrno;
    failure.fatal = event->fatal != 0;
    events.addFailure(std::move(failure));
}

namespace corvane_host {

// One object for the process, made at first use: the exported function is given no host object and
// has to find it here.
LibraryEvents& LibraryEvents::instance() {
    static LibraryEvents events;
    return events;
}

// To be called between steps: m_done is atomic, but m_failures is a plain vector with no lock, and
// clearing it ends references to its elements.
void LibraryEvents::clear() {
    m_failures.clear();
    m_done.store(0, std::memory_order_relaxed);
}

std::string win32ErrorWords(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        return "file not found";
    case ERROR_PATH_NOT_FOUND:
        return "path not found";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "too many open files";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "not enough memory";
    case ERROR_NOT_SAME_DEVICE:
        return "not the same device";
    case ERROR_WRITE_PROTECT:
        return "write-protected";
    case ERROR_WRITE_FAULT:
        return "write fault";
    case ERROR_READ_FAULT:
        return "read fault";
    case ERROR_SHARING_VIOLATION:
        return "in use";
    case ERROR_FILE_EXISTS:
        return "file exists";
    case ERROR_INVALID_PARAMETER:
        return "invalid parameter";
    case ERROR_DISK_FULL:
        return "disk full";
    case ERROR_INVALID_NAME:
        return "invalid name";
    case ERROR_DIR_NOT_EMPTY:
        return "directory not empty";
    case ERROR_ALREADY_EXISTS:
        return "already exists";
    case ERROR_FILENAME_EXCED_RANGE:
        return "name too long";
    case ERROR_DIRECTORY:
        return "not a directory";
    // The number is not lost, since failureText prints it before these words.
    default:
        return "error";
    }
}

std::string posixFromLibrary(const std::string& path) {
    const std::string posix = crt_native_path(path.c_str());
    // An empty conversion falls back to the library's own form, so that a message still names the
    // entry.
    return posix.empty() ? path : posix;
}

std::string failureText(const core::Failure& failure) {
    std::string where = failure.path.empty() ? std::string() : posixFromLibrary(failure.path);
    if (!failure.other.empty())
        where += " to " + posixFromLibrary(failure.other);
    // A failure with no path gives the fault's words alone, without a leading colon.
    std::string text = where.empty() ? core::faultWords(failure.fault)
                                     : where + ": " + core::faultWords(failure.fault);
    // With no Win32 code the whole parenthesis is left out, the errno included.
    if (failure.win32 != 0) {
        // For code 5 with errno 13 (EACCES), the text ends "(Win32 error 5: access denied; errno
        // 13: Permission denied)" if errnoToWin32 turns 13 into 5, else "(Win32 error 5: access
        // denied)".
        text += " (Win32 error " + std::to_string(failure.win32) + ": " +
                win32ErrorWords(failure.win32);
        // The errno only where it is the cause the code says.
        if (failure.sysErrno != 0 &&
            cvplat::errnoToWin32(failure.sysErrno, nullptr) == failure.win32)
            text += "; errno " + std::to_string(failure.sysErrno) + ": " +
                    std::strerror(failure.sysErrno);
        text += ")";
    }
    return text;
}

// Relies on the failures being in the order they were reported. A non-fatal A followed by fatal B
// and C gives B; A and another non-fatal one give A.
std::string reasonOf(const std::vector<core::Failure>& failures) {
    for (const core::Failure& failure : failures)
        if (failure.fatal)
            return failureText(failure);
    return failures.empty() ? std::string() : failureText(failures.front());
}

} // namespace corvane_host
