/* Reference-file entries are joined to a root by plain concatenation. An entry from a
   package must not be able to name anything outside that root. */
#ifndef CORVANE_ENTRYPATH_H
#define CORVANE_ENTRYPATH_H

#include <string>

/* True when root + entry names the root itself or something below it, whatever the root:
   the entry starts with a separator ("\" or "/", both separate levels on the file system),
   has no ".." level and no drive ("X:") level, and holds no NUL byte. The empty entry names
   the root itself, which only a directory entry may do. */
bool entryStaysInRoot(const std::string& entry, bool isDirectory);

#endif
