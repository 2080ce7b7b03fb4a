/* GetModuleFileNameA: the file of a loaded module, in Windows form.
 *
 * A module handle is any address inside the module (the library hands DllMain the address of
 * its own __dso_handle). The file is the one the loader mapped, with links resolved; the host
 * executable comes from /proc/self/exe. Windows form is "Z:" followed by the absolute path with
 * each "/" turned into "\".
 */
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

/* Windows gives this for a handle that names no loaded module. */
constexpr DWORD kErrorModNotFound = 126;

bool executablePath(std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (n < 0) {
            cvplat::setLastErrorFromErrno(errno);
            return false;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            path = buffer;
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

/* dladdr reports the main program under argv[0], which says nothing about its file. */
bool isMainProgram(const link_map* map) {
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) {
        return false;
    }
    link_map* mainMap = nullptr;
    const bool same = dlinfo(self, RTLD_DI_LINKMAP, &mainMap) == 0 && mainMap == map;
    dlclose(self);
    return same;
}

bool modulePath(const void* address, std::string& path) {
    if (address == nullptr) {
        return executablePath(path);
    }
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        SetLastError(kErrorModNotFound);
        return false;
    }
    if (isMainProgram(map)) {
        return executablePath(path);
    }
    const char* loadedName =
        map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : info.dli_fname;
    if (loadedName == nullptr || loadedName[0] == '\0') {
        SetLastError(kErrorModNotFound);
        return false;
    }
    std::unique_ptr<char, decltype(&std::free)> real(realpath(loadedName, nullptr), &std::free);
    if (!real) {
        cvplat::setLastErrorFromErrno(errno, loadedName);
        return false;
    }
    path = real.get();
    return true;
}

std::string toWindowsForm(const std::string& posixPath) {
    std::string windows = "Z:";
    windows.reserve(posixPath.size() + 2);
    for (const char c : posixPath) {
        windows.push_back(c == '/' ? '\\' : c);
    }
    return windows;
}

} // namespace

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    if (lpFilename == nullptr && nSize != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    try {
        if (!modulePath(hModule, path)) {
            return 0;
        }
        path = toWindowsForm(path);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As Windows does: a name that does not fit is cut to nSize - 1 characters and still
    // terminated, and the result is nSize.
    if (path.size() >= nSize) {
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.data(), path.size());
    lpFilename[path.size()] = '\0';
    return static_cast<DWORD>(path.size());
}

HOSTPROC WINAPI GetHostProcedure(LPCSTR lpName) {
    if (lpName == nullptr)
        return nullptr;
    // The global scope: the executable first, then what it loaded, as the library's own
    // undefined symbols would be bound.
    void* found = dlsym(RTLD_DEFAULT, lpName);
    return reinterpret_cast<HOSTPROC>(found);
}
