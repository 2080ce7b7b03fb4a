/*
 * Starts a drawing thread when enabled, and lets the caller mark where a step begins and ends. The
 * loop wakes about every 100 ms and, once an active step is 500 ms old, writes the line to
 * standard error with the count it reads from LibraryEvents. What the threads share (label, total,
 * start and flags) is guarded by one mutex, so clearing the line cannot cut into a draw.
 */
#include "StatusLine.h"

#include "LibraryEvents.h"

#include <cstdio>

namespace corvane_host {

namespace {

constexpr std::chrono::milliseconds kPeriod(100);
constexpr std::chrono::milliseconds kFirstDraw(500);

} // namespace

StatusLine::StatusLine(bool enabled) : m_enabled(enabled) {
    // Started in the body, when every member is initialised: m_thread is declared before the flags
    // that loop reads.
    if (m_enabled)
        m_thread = std::thread(&StatusLine::loop, this);
}

StatusLine::~StatusLine() {
    end();
    // Not joinable when the line was not enabled: no thread was started.
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
}

void StatusLine::begin(const std::string& label, std::size_t total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_label = label;
    m_total = total;
    m_start = std::chrono::steady_clock::now();
    m_active = true;
}

void StatusLine::end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = false;
    if (m_drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_drawn = false;
    }
}

std::string StatusLine::text(const std::string& label, std::size_t done, std::size_t total,
                             double seconds) {
    std::string line = label + ": " + std::to_string(done) + " of " + std::to_string(total) +
                       (total == 1 ? " entry" : " entries");
    // Every entry is done and the step's end (a flush, the check of the tree) is left: a rate
    // would only fall from here.
    if (total > 0 && done >= total) {
        char text[48];
        std::snprintf(text, sizeof text, ", finishing, %.1f s", seconds);
        return line + text;
    }
    if (seconds > 0 && done > 0) {
        // 1200 of 40000 entries in 0.57 s give about 2100/s, and the 38800 left take about 18 s.
        const double rate = done / seconds;
        char text[96];
        std::snprintf(text, sizeof text, ", %.0f/s", rate);
        line += text;
        if (total > done) {
            std::snprintf(text, sizeof text, ", %.0f s left", (total - done) / rate);
            line += text;
        }
    } else {
        char text[32];
        std::snprintf(text, sizeof text, ", %.1f s", seconds);
        line += text;
    }
    return line;
}

void StatusLine::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // The wait releases the mutex, so begin and end can get in; waking early only redraws
        // sooner.
        m_wake.wait_for(lock, kPeriod);
        if (m_stop || !m_active)
            continue;
        const auto elapsed = std::chrono::steady_clock::now() - m_start;
        if (elapsed < kFirstDraw)
            continue;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const std::string line =
            "\r\033[K" + text(m_label, LibraryEvents::instance().done(), m_total, seconds);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        m_drawn = true;
    }
}

} // namespace corvane_host
