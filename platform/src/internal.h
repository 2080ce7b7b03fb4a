/* Helpers shared by the units of the POSIX Win32 layer. Not part of the layer's interface. */
#ifndef CORVANE_PLATFORM_INTERNAL_H
#define CORVANE_PLATFORM_INTERNAL_H

#include "posix_win32.h"

#include <string>

namespace cvplat {

/* Narrow (UTF-8, with U+DC80+byte for a byte that is not part of valid UTF-8) to wide and
   back; lossless for every byte string. */
std::wstring narrowToWide(const char* s, std::size_t n);
std::string wideToNarrow(const wchar_t* s, std::size_t n);

/* A Windows path to the POSIX path that it names: Z: (either case) is the root, "\" and "/"
   both separate, a leading separator without a drive is absolute, anything else relative.
   Another drive letter fails with ERROR_PATH_NOT_FOUND (set as the last error). */
bool toPosixPath(const std::string& winPath, std::string& posixPath);
bool toPosixPath(const wchar_t* winPath, std::string& posixPath);

/* Sets the last error from an errno value, by errnoToWin32 (posix_win32.h), and leaves errno
   at that value: the raw cause stays beside the Win32 code for whoever reports it. */
void setLastErrorFromErrno(int err, const char* posixPath = nullptr);

} // namespace cvplat

#endif
