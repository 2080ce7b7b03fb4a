/* A reference file rewritten whole. The lines go to a temporary file beside the target, which
   takes the target's place only once every byte of it is on disk: a crash or a failed write
   leaves the old content or the new one, never a cut file. */
#ifndef CORVANE_REFFILEWRITER_H
#define CORVANE_REFFILEWRITER_H

#include <cstdio>
#include <string>

class RefFileWriter {
  public:
    RefFileWriter() = default;
    /* A writer that was not committed removes its temporary file. */
    ~RefFileWriter();

    /* Creates the temporary file beside target. False when it cannot be created, or when
       target is a directory: the cases in which target would not open for writing. */
    bool open(const std::string& target);
    /* Writes the line as it stands and a newline (CR LF on disk). */
    void writeLine(const std::string& line) { writeLine(line.data(), line.size()); }
    void writeLine(const char* line, std::size_t size);
    /* Puts the new content in the target's place, keeping the target's permission bits.
       False when any write failed or the replacement did not happen: the target is then as
       it was and the temporary file is gone. */
    bool commit();

  private:
    RefFileWriter(const RefFileWriter&) = delete;
    RefFileWriter& operator=(const RefFileWriter&) = delete;

    void discard();

    /* Hands the gathered lines to the stream. */
    void writePending();

    std::string m_sTarget;
    std::string m_sTemporary;
    std::FILE* m_pFile = nullptr;
    /* Lines not yet handed to the stream: one call of the stream for many lines. */
    std::string m_sPending;
};

#endif
