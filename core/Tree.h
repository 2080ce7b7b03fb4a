/* An open tree: its root held confined for the object's life (every call below the root is
   resolved beneath it at the moment of the call, and no level below the root may be a link
   but the installed tree's own older directory links; see EntryPath.h's ConfinedTrees), and
   the file-system steps of the core, each returning what failed as a value.

   On POSIX the confinement and the calls are the platform layer's (platform/src/beneath.cpp,
   files.cpp, copy.cpp); on Windows the same calls are the system's. Paths are the library's
   (Z:\...), below the tree's root. */
#ifndef CORVANE_CORE_TREE_H
#define CORVANE_CORE_TREE_H

#include "EntryPath.h"
#include "Failure.h"
#include "Identity.h"

#include <string>

namespace core {

class Tree {
  public:
    /* installed: the installed tree, whose directory links older than the update are its own. */
    Tree(const std::string& root, bool installed);
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& root() const { return m_root; }

    /* One look-up answers what is at path: present, kind, identity, size, time. */
    EntryStatus status(const std::string& path) const;
    /* Deletes a file (or a link); one that is not there is no failure. */
    Failure removeFile(const std::string& path, Fault fault) const;
    /* Renames from to to, never over an existing entry. */
    Failure rename(const std::string& from, const std::string& to, Fault fault) const;
    /* Renames from to to, replacing what is at to in one step: to is never missing. */
    Failure replace(const std::string& from, const std::string& to, Fault fault) const;
    /* Removes an empty directory (a link as the link); one that is not there is no failure. */
    Failure removeDirectory(const std::string& path, Fault fault) const;
    /* Deletes the directory and everything in it, links as links, never what they point at;
       one that is not there is no failure. */
    /* The directory and all it holds; keepRoot: what it holds only. */
    Failure removeAll(const std::string& path, Fault fault, bool keepRoot = false) const;
    /* Puts a written file on the device (a link as the link itself). */
    Failure flush(const std::string& path, Fault fault) const;
    /* Makes the directory where it is missing; its parent must exist. */
    Failure makeDirectory(const std::string& path, Fault fault) const;

  private:
    std::string m_root;
    ConfinedTrees m_confined;
};

} // namespace core

#endif
