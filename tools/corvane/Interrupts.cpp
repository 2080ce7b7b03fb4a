/* The interrupts of corvane update: the first SIGINT, SIGTERM or SIGHUP is noted and the update
   goes on to the end of the library call in progress, then rolls back; a second SIGINT ends
   the process at once, which the journal makes safe: 'corvane recover' finishes the work. */
#include "Transaction.h"

#include <signal.h>

#include <csignal>
#include <cstring>

namespace corvane_host {

namespace {

volatile std::sig_atomic_t g_signal = 0;

void onInterrupt(int signal) {
    if (g_signal != 0 && signal == SIGINT) {
        std::signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        return;
    }
    if (g_signal == 0)
        g_signal = signal;
}

} // namespace

void installInterruptHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

int interruptSignal() {
    return g_signal;
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(signal);
    }
}

} // namespace corvane_host
