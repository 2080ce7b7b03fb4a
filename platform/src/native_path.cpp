/*
 * Converts a Windows path to POSIX form, or to empty on failure.
 */
#include "internal.h"

std::string crt_native_path(const char* path) {
    std::string posixPath;
    // Null leaves the last error unchanged.
    if (path == nullptr || !cvplat::toPosixPath(std::string(path), posixPath))
        return std::string();
    return posixPath;
}
