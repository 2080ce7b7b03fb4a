/* Paths of the layer's file calls, resolved beneath the confined roots (BeginConfinementW). */
#ifndef CORVANE_PLATFORM_BENEATH_H
#define CORVANE_PLATFORM_BENEATH_H

#include "posix_win32.h"

#include <string>

namespace cvplat {

/* The path a system call is to be given for a POSIX path. Outside every confined root it is
   the path itself. Below one it names the entry through a descriptor of its parent, resolved
   beneath the root without following a link (/proc/self/fd/N/name), held open as long as this
   object lives (and, for a directory the root's confinement holds, as long as that lasts and
   nothing moves it). */
class BeneathPath {
  public:
    BeneathPath() = default;
    ~BeneathPath();
    BeneathPath(const BeneathPath&) = delete;
    BeneathPath& operator=(const BeneathPath&) = delete;

    /* False with errno set when the path may not be used: ELOOP for a link where a level
       should be, EXDEV for a level that climbs out; otherwise the errno of the level that
       could not be opened (ENOENT, ENOTDIR, ...). */
    /* changesNothing: for a call that only flushes, which acts on the file wherever its
       directory went; the watches are read by the next call that changes the tree. */
    bool resolve(const std::string& posixPath, bool changesNothing = false);

    /* For the *at calls: the parent's descriptor (AT_FDCWD outside the roots) and the name
       relative to it (the whole path outside the roots). */
    int dir() const { return m_dir; }
    const char* name() const { return m_name.c_str(); }
    /* For code that takes a path: the entry through its parent's descriptor where /proc is
       mounted (without it, as in a chroot, the path itself, checked but looked up again). */
    const std::string& path() const { return m_path; }
    const char* c_str() const { return m_path.c_str(); }
    /* Below a confined root: the last level must not be followed either when it is opened. */
    bool confined() const { return m_confined; }
    /* The entry was a directory (or a link) that the call removed or moved: what the
       confinement held of it, and below it, goes. */
    void forgetHeld() const;
    /* Whether the directory that holds the entry has a default ACL, which a file made in it
       takes: asked once a held directory. */
    bool parentHasDefaultAcl() const;

  private:
    std::string m_path;
    std::string m_name;
    int m_dir = -100; /* AT_FDCWD */
    int m_owned = -1;
    bool m_confined = false;
    /* Counted among the resolved paths alive, which keep dropped descriptors open. */
    bool m_alive = false;
    const void* m_root = nullptr;
    std::string m_relative;
};

/* The last error of a call on the entry at at that failed with err. Below a confined root the
   entry's directory was resolved for the call, so a missing entry is one missing in it
   (ERROR_FILE_NOT_FOUND), as a look-up of that directory through its descriptor would say:
   no look-up is made. */
void setLastErrorAt(int err, const BeneathPath& at);

/* A Windows path converted and resolved; false with the last error set. changesNothing: as
   for BeneathPath::resolve. */
bool toBeneathPath(LPCWSTR winPath, BeneathPath& at, bool changesNothing = false);

/* Changes at each BeginConfinementW, and 0 outside every confinement: what a call learns of the
   process once a confinement (who it runs as) is asked again at the next, and at every call
   outside them. */
unsigned long confinementGeneration();

} // namespace cvplat

#endif
