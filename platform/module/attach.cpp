/* Calls the library's entry point when the library is loaded and unloaded, as the Windows
 * loader does.
 *
 * The module handle given to DllMain is the address of this module's __dso_handle: an address
 * inside the library, which GetModuleFileNameA resolves to the library file, and the same
 * value by which the C++ runtime knows the module.
 *
 * Detach is not a destructor function: at exit() the runtime destroys the library's static
 * objects (the logger among them) before it runs the destructor functions, while Windows
 * delivers DLL_PROCESS_DETACH before the library's static objects go. Registered with the
 * runtime against this module once attach has returned, detach runs before every static object
 * that attach created, both at dlclose and at exit.
 */
#include "posix_win32.h"

#include <cxxabi.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

extern "C" void* __dso_handle;

namespace {

HINSTANCE moduleHandle() {
    return static_cast<HINSTANCE>(&__dso_handle);
}

void detachModule(void*) {
    DllMain(moduleHandle(), DLL_PROCESS_DETACH, nullptr);
}

/* A constructor cannot refuse the load, so DllMain's result is not looked at; Windows too
   delivers the detach after an attach that returned FALSE. */
__attribute__((constructor)) void attachModule() {
    DllMain(moduleHandle(), DLL_PROCESS_ATTACH, nullptr);
    abi::__cxa_atexit(detachModule, nullptr, &__dso_handle);
}

} // namespace
