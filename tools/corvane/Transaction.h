/* The commands that look at an update of one installed tree and end it: status, recover,
   commit, rollback and forget. What an update is comes from the core (core/Update.h): its
   journals, read by the one journal class, and its state; the rollback and the commit of an
   unfinished update are the core's too (core/Finish.h). The interrupts of corvane update
   live here as well. */
#ifndef CORVANE_TOOLS_TRANSACTION_H
#define CORVANE_TOOLS_TRANSACTION_H

#include "Host.h"

#include "Failure.h"
#include "Finish.h"
#include "Update.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane_host {

/* The update of an installed tree (a POSIX path), opened with the tree's lock. */
core::Update::Opening openUpdate(const std::string& installed,
                                 std::unique_ptr<core::Update>& update);
/* What the journals of the tree say, without a lock. */
core::UpdateView viewUpdate(const std::string& installed);

/* The step a user is shown: "prepare", "apply", "check", "commit" or "rollback". */
std::string shownStep(core::State state);

/* A core progress that feeds the status line, as the library's events do. */
class StepProgress : public core::Progress {
  public:
    void begin(const char* step, std::size_t entries) override;
    void entry() override;
    void failure(const core::Failure& failure) override;
};

/* SIGINT, SIGTERM and SIGHUP: the first one is noted and the update goes on to the end of
   the library call in progress; a second SIGINT ends the process at once. */
void installInterruptHandlers();
/* The signal received, or 0. */
int interruptSignal();
std::string signalName(int signal);

int runStatus(const std::vector<std::string>& args);
int runRecover(const std::vector<std::string>& args);
int runCommit(const std::vector<std::string>& args);
int runRollback(const std::vector<std::string>& args);
int runForget(const std::vector<std::string>& args);
int runHistory(const std::vector<std::string>& args);

extern const char* const statusHelp;
extern const char* const recoverHelp;
extern const char* const commitHelp;
extern const char* const rollbackHelp;
extern const char* const forgetHelp;
extern const char* const historyHelp;

} // namespace corvane_host

#endif
