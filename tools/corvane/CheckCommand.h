/* The check of corvane update --check COMMAND: the administrator's own command, run through
   /bin/sh -c as given, in the installed tree, after a successful copy and its removals and
   before the commit; its exit status 0 lets the commit go, anything else rolls the update back.

   It runs in a process group of its own (so that a timeout or an interrupt ends it whole, and
   whatever it leaves running in the group is ended with it), with /dev/null as its standard
   input and corvane's standard error as its standard output and error (standard output stays
   the JSON document's). Its shell dies with corvane (PR_SET_PDEATHSIG), so a corvane killed
   while the check runs does not leave it working on a tree that 'corvane recover' rolls back. */
#ifndef CORVANE_TOOLS_CHECK_COMMAND_H
#define CORVANE_TOOLS_CHECK_COMMAND_H

#include <nlohmann/json.hpp>

#include <string>

namespace corvane_host {

/* The default of --check-timeout, in seconds. */
constexpr unsigned kDefaultCheckTimeout = 300;

struct CheckRun {
    enum Result { Passed, Failed, Signalled, TimedOut, Interrupted, NotStarted };
    Result result = NotStarted;
    int exitStatus = -1; // Failed: the command's exit status
    int signal = 0;      // Signalled: the signal that ended it
    double seconds = 0;
    std::string problem; // NotStarted: why
};

/* What the check sees in its environment besides corvane's own: CORVANE_INSTALLED,
   CORVANE_STAGING, and CORVANE_OUTCOME, a file holding outcome (the JSON document so far). */
struct CheckSetting {
    std::string command;
    unsigned timeout = kDefaultCheckTimeout;
    std::string installed;
    std::string staging;
    std::string outcome; // the outcome file: beside the staging directory, made new
};

/* Runs the check to its end, its timeout, or the first interrupt that corvane receives. */
CheckRun runCheck(const CheckSetting& setting, const nlohmann::json& outcome);

/* The words of a check that did not pass, without "corvane: ", up to what became of the
   update, which follows: "check: 'make test' exited with 2: ", "... was killed by SIGKILL: ",
   "... did not end within 300 s: killed; ". */
std::string checkFailure(const CheckSetting& setting, const CheckRun& run);

/* The check as the "check" member of the update's JSON document. */
nlohmann::json checkJson(const CheckSetting& setting, const CheckRun& run);

/* "SIGKILL" for 9, as the system names it. */
std::string signalAbbreviation(int signal);

} // namespace corvane_host

#endif
