/* The library's events for a host that listens: an entry done (the progress of a step) and a
   failure as a value (HostEvent's fault, path, and cause), so that a host never reads the
   library's log to learn what happened.

   A host listens by exporting a C function named "corvaneHostEvent" of type HostEventProc
   (the corvane command does; other hosts need not): the library looks it up once in the
   program (GetHostProcedure) and calls it on the caller's thread, during the export's call.
   The library's 26 exports stay the whole interface a host calls; this is a call the other
   way, and a host that does not export the function sees no difference. */
#ifndef CORVANE_CORE_HOSTEVENTS_H
#define CORVANE_CORE_HOSTEVENTS_H

#include "Failure.h"

#include <string>

extern "C" {
/* One event. Texts are the library's paths (Z:\...), valid during the call only. */
struct CorvaneHostEvent {
    int kind;            /* CORVANE_EVENT_ENTRY or CORVANE_EVENT_FAILURE */
    int fault;           /* core::Fault */
    unsigned long win32; /* the cause's Win32 code, 0 when none */
    int sysErrno;        /* the cause's errno, 0 when not known */
    const char* path;
    const char* other; /* the destination of a move or a copy, or "" */
    int fatal;         /* 1: the step ends with it; 0: the step goes on */
};
typedef void (*CorvaneHostEventProc)(const CorvaneHostEvent* event);
}

#define CORVANE_EVENT_ENTRY 1
#define CORVANE_EVENT_FAILURE 2
#define CORVANE_HOST_EVENT_NAME "corvaneHostEvent"

namespace core {

/* The library's side. */
/* Keeps the cause of the system call that just failed (its last error and errno) for the
   failure that reports it; a primitive notes it where it fails, before it writes anything. */
void noteCause();
/* Notes a cause known otherwise (a code kept from an earlier call). */
void setCause(unsigned long win32, int sysErrno);
/* Forgets the noted cause: each export starts without one. */
void clearCause();
/* One entry of the step in progress is done. */
void reportEntry();
/* A failure, with the cause noted last, if any. */
void reportFailure(Fault fault, const std::string& path, const std::string& other = "",
                   bool fatal = true);

} // namespace core

#endif
