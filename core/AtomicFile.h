/* Write aside, then rename in: every file that the update's code rewrites whole (reference
   files, the kept checksums) goes through this one module, so that a crash, a full disk or a
   failed write leaves the old content or the new one, never a cut file.

   Calling sequence: open(target) -> write()... -> commit(); a file not committed is discarded
   by its destructor. The temporary file lies beside its target, named "<target>.<pid>.tmp"
   ("<target>.<pid>.<n>.tmp" past a name that another process, or a crash, left), opened
   exclusively so that no existing file is ever written into, in commit mode so that its flush
   puts the bytes on the device. announce, when given, learns of
   each name before the file is made (the journal's "Y" record), so that whoever finishes an
   update after a crash can delete it. Every temporary file not yet committed or discarded is
   in the process's registry; removeLeftovers() deletes them (at the exit of a command). */
#ifndef CORVANE_CORE_ATOMICFILE_H
#define CORVANE_CORE_ATOMICFILE_H

#include "Platform.h"

#include <cstdio>
#include <functional>
#include <string>

namespace core {

class AtomicFile {
  public:
    typedef std::function<bool(const std::string& temporary)> Announce;

    AtomicFile() = default;
    ~AtomicFile() { discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /* Creates the temporary file beside target. False (with the last error) when it cannot
       be created, when target is a directory, or when announce refuses. */
    bool open(const std::string& target, const Announce& announce = Announce());
    /* False when a write failed; the commit then fails too. */
    bool write(const char* data, std::size_t size);
    /* The whole content on the device, then in the target's place (keeping the target's
       permission bits where it exists). False when anything failed: the target is then as it
       was and the temporary file is gone. */
    bool commit();
    /* Forgets the content: the temporary file goes. */
    void discard();

    bool isOpen() const { return m_file != nullptr; }
    const std::string& temporary() const { return m_temporary; }

    /* Whether a file name is one of this module's temporary files. */
    static bool isTemporaryName(const std::string& name);
    /* Deletes the temporary files of this process that are still open. */
    static void removeLeftovers();

  private:
    std::string m_target;
    std::string m_temporary;
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};

} // namespace core

#endif
