#include "C_CorvaneLogger.h"
#include "C_ModulePath.h"
#include "Platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
    (void)lpvReserved;
    try {
        switch (fdwReason) {
        case DLL_PROCESS_ATTACH:
            // Configured names resolve against the library's own directory, so the module
            // path must exist before the logger reads its configuration.
            C_ModulePath::getInstance(static_cast<HMODULE>(hinstDLL));
            C_CorvaneLogger::getInstance();
            break;
        case DLL_PROCESS_DETACH:
            C_ModulePath::destroyInstance();
            break;
        default:
            break;
        }
    } catch (...) {
        // The load never fails: without a logger the library simply writes no records.
    }
    return TRUE;
}
