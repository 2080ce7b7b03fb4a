/* File operations shared by the Win32 file calls and the runtime library calls of the layer.
 * They speak errno, not Win32 codes. */
#ifndef CORVANE_PLATFORM_FILEOPS_H
#define CORVANE_PLATFORM_FILEOPS_H

#include "posix_win32.h"

#include <string>

namespace cvplat {

class BeneathPath;

struct CopyOptions {
    bool failIfExists = false; /* never replace an entry at the target */
    bool sync = false;         /* the copy is on the device before it takes its name */
    bool linkAsLink = false;   /* a source that is a symbolic link is copied as the link */
    bool linkWhenSame = false; /* COPY_FILE_LINK_WHEN_SAME */
};

/* Copies the file from into to, keeping what cp -a keeps, and gives it the name to only
   once it is complete. Below a confined root a source link is never followed. On failure
   returns false with the Win32 code; the target is then as it was. */
bool copyFile(const BeneathPath& from, const BeneathPath& to, const CopyOptions& options,
              DWORD& error);

/* Renames without ever replacing an existing entry: 0, or -1 with errno (EEXIST when the new
   name is taken). Atomic where the file system offers RENAME_NOREPLACE or hard links. */
int renameNoReplace(const char* from, const char* to);
/* The same, each name relative to its directory descriptor (or AT_FDCWD). */
int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);

} // namespace cvplat

#endif
