/* No C++ exception may cross an export: an allocation or conversion failure inside one
   gives the failure result. The trace scope inside the body still writes its Leaving record
   while the stack unwinds. When the export returns, the log's records are in the log file
   (in the system's cache, not yet on the device): a buffered appender holds them only while
   a call runs. */
#ifndef CORVANE_EXPORTGUARD_H
#define CORVANE_EXPORTGUARD_H

/* Writes out the records that the log's appenders hold in their buffers. */
void flushLogRecords() noexcept;

#include "HostEvents.h"

template <typename Body> int guardExport(Body body) noexcept {
    int result = 1;
    core::clearCause();
    try {
        result = body();
    } catch (...) {
        result = 1;
    }
    flushLogRecords();
    return result;
}

#endif
