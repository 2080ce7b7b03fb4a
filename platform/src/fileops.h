/* File operations shared by the Win32 file calls and the runtime library calls of the layer.
 * They speak errno, not Win32 codes. */
#ifndef CORVANE_PLATFORM_FILEOPS_H
#define CORVANE_PLATFORM_FILEOPS_H

namespace cvplat {

/* Renames without ever replacing an existing entry: 0, or -1 with errno (EEXIST when the new
   name is taken). Atomic where the file system offers RENAME_NOREPLACE or hard links. */
int renameNoReplace(const char* from, const char* to);
/* The same, each name relative to its directory descriptor (or AT_FDCWD). */
int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);

} // namespace cvplat

#endif
