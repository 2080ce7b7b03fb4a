/* The progress of a long step on a terminal: one status line on standard error, redrawn at
   most ten times a second by a thread of its own, once the step has lasted half a second.
   The count of entries done comes from LibraryEvents: the library's thread does nothing more
   than count. */
#ifndef CORVANE_TOOLS_STATUS_LINE_H
#define CORVANE_TOOLS_STATUS_LINE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace corvane_host {

class StatusLine {
  public:
    /* Draws nothing unless enabled (standard error is a terminal, and the output wants it). */
    explicit StatusLine(bool enabled);
    ~StatusLine();

    /* A step begins: "corvane: apply" with total entries. */
    void begin(const std::string& label, std::size_t total);
    /* The step ends: the line, if drawn, is cleared for the lines that follow. */
    void end();

    /* The text of the line: "corvane: apply: 1200 of 40000 entries, 2100/s, 18 s left". */
    static std::string text(const std::string& label, std::size_t done, std::size_t total,
                            double seconds);

  private:
    void loop();

    const bool m_enabled;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_stop = false;
    bool m_active = false;
    bool m_drawn = false;
    std::string m_label;
    std::size_t m_total = 0;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace corvane_host

#endif
