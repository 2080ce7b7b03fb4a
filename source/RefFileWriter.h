/* A reference file rewritten whole. The lines go to a temporary file beside the target, which
   takes the target's place only once every byte of it is on disk: a crash or a failed write
   leaves the old content or the new one, never a cut file (core/AtomicFile.h). */
#ifndef CORVANE_REFFILEWRITER_H
#define CORVANE_REFFILEWRITER_H

#include "AtomicFile.h"

#include <string>

class RefFileWriter {
  public:
    RefFileWriter() = default;

    /* Creates the temporary file beside target. False when it cannot be created, or when
       target is a directory: the cases in which target would not open for writing. During
       an update, the journal learns of the temporary name first. */
    bool open(const std::string& target);
    /* Writes the line as it stands and a line end, CR LF as a text stream writes it. */
    void writeLine(const std::string& line) { writeLine(line.data(), line.size()); }
    void writeLine(const char* line, std::size_t size);
    /* Puts the new content in the target's place, keeping the target's permission bits.
       False when any write failed or the replacement did not happen: the target is then as
       it was and the temporary file is gone. */
    bool commit();

  private:
    RefFileWriter(const RefFileWriter&) = delete;
    RefFileWriter& operator=(const RefFileWriter&) = delete;

    /* Hands the gathered lines to the file. */
    void writePending();

    core::AtomicFile m_file;
    /* Lines not yet written: one write for many lines. */
    std::string m_sPending;
};

#endif
