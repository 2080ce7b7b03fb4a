/* The Error record of a failed step, and the same failure as a value for a host that listens
   (core/HostEvents.h): the record's text stays the one the step has always written. */
#ifndef CORVANE_REPORT_H
#define CORVANE_REPORT_H

#include "C_FILE_API_Logger.h"
#include "HostEvents.h"

#include <string>

/* traceError(text, path), and the failure of that path. */
inline void traceFailure(core::Fault fault, const char* text, const std::string& path) {
    traceError(text, path);
    core::reportFailure(fault, path);
}

/* The two records of a failed move or copy: text with from, then "\t\tto " with to. */
inline void traceFailureFromTo(core::Fault fault, const char* text, const std::string& from,
                               const std::string& to) {
    traceError(text, from);
    traceError("\t\tto ", to);
    core::reportFailure(fault, from, to);
}

/* A record of a step that goes on: traceWarn(text, path), and a failure that is not fatal. */
inline void traceSetback(core::Fault fault, const char* text, const std::string& path) {
    traceWarn(text, path);
    core::reportFailure(fault, path, std::string(), false);
}

/* A journal that cannot be written or opened: the record carries the code after the path. */
inline void traceJournalFailure(core::Fault fault, const char* text, const std::string& path) {
    core::noteCause();
    traceError(text, path + "  - GetLastError : " + std::to_string(GetLastError()));
    core::reportFailure(fault, path);
}

#endif
