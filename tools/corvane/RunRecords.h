/* What the host learns from the library's own records while it runs: the Warn and Error
   records of this run (the reason of a failure) and a count of the entries each step has
   done (the progress line). An appender of the host's, added to the logger "Corvane" after
   the library's own, sees every record the library writes, as it writes it. */
#ifndef CORVANE_TOOLS_RUN_RECORDS_H
#define CORVANE_TOOLS_RUN_RECORDS_H

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace corvane_host {

struct RunRecord {
    bool error = false; // Error, else Warn
    std::string text;   // the record's bytes, as the library composed them
    int sysErrno = 0;   // errno when the record was written, if it matches its Win32 code
};

class RunRecords {
  public:
    /* The one instance, attached to the logger "Corvane" on first use. */
    static RunRecords& instance();

    /* Forgets the records so far: the next step's are its own. */
    void clear();
    std::vector<RunRecord> records() const;

    /* Entries done in the current step, counted from the records that end one entry. */
    std::size_t done() const { return m_done.load(std::memory_order_relaxed); }

    /* Called by the appender. */
    void add(bool error, std::string text, int sysErrno);
    void countEntry() { m_done.fetch_add(1, std::memory_order_relaxed); }

  private:
    RunRecords() = default;
    std::vector<RunRecord> m_records;
    std::atomic<std::size_t> m_done{0};
};

/* The Win32 code at the end of a record ("... - GetLastError : 5"); -1 without. */
long recordErrorCode(const std::string& text);

/* The words of a Win32 error code ("already exists"). */
std::string win32ErrorWords(long code);

/* One line, in words, of why a step failed, from its records: "PATH: WHAT (Win32 error N:
   words; errno E: text)". Paths are shown in POSIX form. Empty when the records say
   nothing. */
std::string reasonFromRecords(const std::vector<RunRecord>& records);

/* A path of the library's form (Z:\...) in POSIX form. */
std::string posixFromLibrary(const std::string& path);

} // namespace corvane_host

#endif
