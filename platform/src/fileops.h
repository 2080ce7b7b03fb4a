/* File operations shared by the Win32 file calls and the runtime library calls of the layer.
 * They speak errno, not Win32 codes. */
#ifndef CORVANE_PLATFORM_FILEOPS_H
#define CORVANE_PLATFORM_FILEOPS_H

#include "posix_win32.h"

#include <string>

namespace cvplat {

/* Copies the file from into to, keeping what cp -a keeps, and gives it the name to only
   once it is complete (never replacing an entry when failIfExists; with sync, after it is on
   the device). With linkAsLink a source that is a symbolic link is copied as the link.
   On failure returns false with the Win32 code; the target is then as it was. */
bool copyFile(const std::string& from, const std::string& to, bool failIfExists, bool sync,
              bool linkAsLink, DWORD& error);

/* Renames without ever replacing an existing entry: 0, or -1 with errno (EEXIST when the new
   name is taken). Atomic where the file system offers RENAME_NOREPLACE or hard links. */
int renameNoReplace(const char* from, const char* to);
/* The same, each name relative to its directory descriptor (or AT_FDCWD). */
int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);

} // namespace cvplat

#endif
