/*
 * A failing primitive leaves its error codes in one cause kept here, and the next failure report
 * copies them into a plain C event for the host's function; without such a function, both reports
 * return at once.
 */
#include "HostEvents.h"

#include "Platform.h"

#include <cerrno>

namespace core {

namespace {

/* Looked up once: the program does not change its exports. */
CorvaneHostEventProc listener() {
    static const CorvaneHostEventProc found =
        reinterpret_cast<CorvaneHostEventProc>(GetHostProcedure(CORVANE_HOST_EVENT_NAME));
    return found;
}

struct Cause {
    unsigned long win32 = 0;
    int sysErrno = 0;
};
Cause g_cause;

} // namespace

void noteCause() {
    // errno is read before GetLastError, whose call could change it, and is put back afterwards so
    // that the caller still finds it.
    const int saved = errno;
    g_cause.win32 = GetLastError();
    g_cause.sysErrno = saved;
    errno = saved;
}

void setCause(unsigned long win32, int sysErrno) {
    g_cause.win32 = win32;
    g_cause.sysErrno = sysErrno;
}

void clearCause() {
    g_cause = Cause();
}

void reportEntry() {
    const CorvaneHostEventProc proc = listener();
    if (proc == nullptr)
        return;
    const CorvaneHostEvent event = {CORVANE_EVENT_ENTRY, 0, 0, 0, "", "", 0};
    proc(&event);
}

void reportFailure(Fault fault, const std::string& path, const std::string& other, bool fatal) {
    const CorvaneHostEventProc proc = listener();
    if (proc == nullptr)
        return;
    // The cause stays noted after the report: until it is replaced or cleared, a later failure
    // carries the same codes.
    const CorvaneHostEvent event = {
        CORVANE_EVENT_FAILURE, static_cast<int>(fault), g_cause.win32, g_cause.sysErrno,
        path.c_str(),          other.c_str(),           fatal ? 1 : 0};
    proc(&event);
}

} // namespace core
