/* What the host keeps of an update beside the library's journal, so that an update that did
   not finish can be shown, completed or undone by a later command: the lock of the installed
   tree, the host's record of the update's step, the interrupts, and the commands status,
   recover, commit and rollback. */
#ifndef CORVANE_TOOLS_TRANSACTION_H
#define CORVANE_TOOLS_TRANSACTION_H

#include "Host.h"

#include <cstddef>
#include <string>
#include <vector>

namespace corvane_host {

/* The JOURNAL setting of the library's Corvane.ini, as written; empty when there is none. */
std::string journalDirectory();

/* "<volume>-<index>" of a directory, as the library names the journal of its tree. */
std::string treeIdentity(const std::string& posixPath);

/* The host's record of one update: <JOURNAL>/update-<identity>.json. */
struct HostRecord {
    std::string installed;
    std::string staging;
    std::string stagingRef;
    std::vector<std::string> packages;
    std::size_t prepared = 0; // packages whose preparation returned
    std::string step;         // prepare, apply, kept, rollback, commit
    long pid = 0;
};

/* What a library journal says, counted. */
struct JournalSummary {
    bool present = false;
    std::string path;
    std::string step; // the last step record: commit, rollback, done or empty
    std::size_t replaced = 0;
    std::size_t created = 0;
    std::size_t directories = 0;
    std::size_t moved = 0;
};

/* Everything known of the update of one installed tree. */
struct UpdateState {
    std::string installed;
    std::string journalDir;
    std::string recordPath;
    bool hasRecord = false;
    HostRecord record;
    JournalSummary apply;   // the library's journal of the installed tree
    JournalSummary prepare; // the library's journal of the staging tree, if any
    bool unfinished() const { return hasRecord || apply.present || prepare.present; }
    /* The step to report: the library's when it knows more than the host's record. */
    std::string step() const;
};
UpdateState readUpdateState(const std::string& installed);

/* The lock of an installed tree (flock on the directory itself): it goes with the process
   that holds it, whatever the way it ends. */
class TreeLock {
  public:
    TreeLock() = default;
    ~TreeLock();
    /* False when another process holds it (errno EWOULDBLOCK) or the directory does not open. */
    bool acquire(const std::string& directory);

  private:
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    int m_fd = -1;
};

/* Writes the record so that it is whole on the disk, or removes it. */
bool writeHostRecord(const UpdateState& state, const HostRecord& record);
void removeHostRecord(const UpdateState& state);

/* The journals of other trees are locked while a command of this tree opens the library, so
   that the library takes back this tree's unfinished update only. */
class OtherJournalsLock {
  public:
    OtherJournalsLock(const std::string& journalDir, const std::vector<std::string>& ours);
    ~OtherJournalsLock();

  private:
    OtherJournalsLock(const OtherJournalsLock&) = delete;
    OtherJournalsLock& operator=(const OtherJournalsLock&) = delete;
    struct Held {
        int fd;
        std::string path;
        bool created;
    };
    std::vector<Held> m_held;
};

/* SIGINT, SIGTERM and SIGHUP: the first one is noted and the update goes on to the end of
   the library call in progress; a second SIGINT ends the process at once. */
void installInterruptHandlers();
/* The signal received, or 0. */
int interruptSignal();
std::string signalName(int signal);

/* Gives the files of the first `prepared` packages that are not in their package back from the
   staging tree, when no two of them bring the same file (the staging tree then holds one
   version only); all or nothing. Removes the staging tree and its reference file once they
   hold nothing else. True when every file went back. */
bool givePackagesBack(const HostRecord& record, std::size_t prepared, const std::string& refName);

int runStatus(const std::vector<std::string>& args);
int runRecover(const std::vector<std::string>& args);
int runCommit(const std::vector<std::string>& args);
int runRollback(const std::vector<std::string>& args);

extern const char* const statusHelp;
extern const char* const recoverHelp;
extern const char* const commitHelp;
extern const char* const rollbackHelp;

} // namespace corvane_host

#endif
