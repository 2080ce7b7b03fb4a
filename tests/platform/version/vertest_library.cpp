/* libVerTest.so: a small library with a version record of its own and the same attach as
 * libCorvane.so, for the tests of version records, module file names and attach.
 *
 * Its DllMain records what it was given at attach, and writes the events "attach", "detach"
 * and "static" (the destructor of a static object created during attach) to the descriptor
 * named by VERTEST_EVENT_FD, if set, so that a test sees their order.
 */
#include "posix_version_record.h"
#include "posix_win32.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

CORVANE_POSIX_VERSION_RECORD(2, 3, 5, 7, "VerTest.dll");

#define VERTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int attachCount = 0;
HINSTANCE attachHandle = nullptr;
char attachPath[1024];
DWORD attachLength = 0;
int eventFd = -1;

void writeEvent(const char* event) {
    if (eventFd >= 0) {
        const ssize_t n = write(eventFd, event, std::strlen(event));
        (void)n;
    }
}

/* Stands for the library's logger: a function-local static object created during attach. */
struct AttachWitness {
    ~AttachWitness() { writeEvent("static\n"); }
};

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
    (void)lpvReserved;
    if (fdwReason == DLL_PROCESS_ATTACH) {
        if (const char* fd = std::getenv("VERTEST_EVENT_FD")) {
            eventFd = std::atoi(fd);
        }
        ++attachCount;
        attachHandle = hinstDLL;
        attachLength = GetModuleFileNameA(hinstDLL, attachPath, sizeof attachPath);
        static AttachWitness witness;
        (void)witness;
        writeEvent("attach\n");
    } else if (fdwReason == DLL_PROCESS_DETACH) {
        writeEvent("detach\n");
    }
    return TRUE;
}

VERTEST_EXPORT int verTestAttachCount() {
    return attachCount;
}

VERTEST_EXPORT HINSTANCE verTestAttachHandle() {
    return attachHandle;
}

VERTEST_EXPORT const char* verTestAttachPath(DWORD* length) {
    *length = attachLength;
    return attachPath;
}
