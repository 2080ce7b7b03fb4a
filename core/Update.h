/* The update of one installed tree: its state, the transitions between states, and what its
   journals say.

   States and transitions (each edge is named by the function that takes it; the journal that
   records it gets the step word in quotes before the edge takes effect):

        None
          │ begin()                                        [update journal made, header flushed]
          ▼
       Preparing ──prepared(n): "prepared n"──┐  (a package moved into the staging tree;
          │  ▲                                │   the library's prepare journal lives for
          │  └────────────────────────────────┘   the length of one package)
          │ prepared(all)
          ▼
       Prepared
          │ beginApply(): "apply"
          ▼
       Applying   (the library's apply journal: one record before each change)
          │  ▲
          │  └─ beginRemoval(): "remove"   [update journal, once the library's copy is complete:
          │                                 the removal lists' entries, a record before each]
          │ applied(): "applied"       [update and apply journal]
          ▼
       Applied ◀─── checked(): "checked" ───┐
          │ │                               │
          │ └── beginCheck(): "check" ──▶ Checking  (the command of --check runs; the step is
          │                                          flushed; beginRollback() leaves it too)
          │
          ├──────────── beginCommit(): "commit" [update journal: the intention]
          │                         │
          │                         ▼ markCommit(): "commit" [apply journal, flushed after the
          │                     Committing               new files are on the device]
          │                         │ end()
          │                         ▼
          │                       Done       (every journal deleted)
          │
          │ beginRollback(): "rollback"   [from Preparing, Prepared, Applying, Applied or
          ▼                                Checking]
       RollingBack ── end() ──▶ RolledBack (every journal deleted)

   Refused: commit from anything but Applied or Committing (Applying: the copy, or its
   removals, are incomplete; Checking: the check did not pass, so the update can only be rolled
   back; RollingBack: invariant 5); rollback from Committing (invariant 6); begin from anything
   but None. RollingBack and Committing only go forward: a rollback or a commit that stops
   part-way is taken up again by recover, rollback or commit. Checking is a state of its own,
   not Applied with a mark, so that no reading of the journals, after a crash while the check
   ran, lets a commit through that the check never allowed.

   Invariants (the tests that check one name it):
     1. An intention is in the journal before the change it announces.
     2. A journal's header is on the device before the first change it announces.
     3. The new files are on the device before the commit mark, and the commit mark is before
        the first backup is deleted.
     4. A backup is the update's by the identity recorded before it was made, never by its
        name; a rollback or a commit deletes or renames no other file.
     5. Once a rollback has begun, the update can only be rolled back.
     6. Once the commit has begun, the update can only be completed.
     7. A journal applies to the tree it names only: the same path and the same identity
        (device, inode and birth time of the root). A journal whose tree is gone is shown for
        what it is and never applied to another tree.
     8. Only the holder of a tree's lock changes its update, and what one tree's update is
        never depends on the journals or the locks of another tree.
     9. A command's last claim ("the old version", "the new version") is checked against every
        entry the journals recorded before it is printed.
    10. A preparation that returned is complete: its journal is gone, and the update journal
        counts the packages whose files are in the staging tree.

   The state is read from the journals by one function, state(): the update journal (the
   corvane command's), the apply journal and the prepare journal (the library's); the library
   alone, without the command, writes the last two, and the same reading holds for them. */
#ifndef CORVANE_CORE_UPDATE_H
#define CORVANE_CORE_UPDATE_H

#include "Journal.h"
#include "Lock.h"
#include "Recovery.h"

#include <memory>
#include <string>
#include <vector>

namespace core {

enum class State {
    None,
    Preparing,
    Prepared,
    Applying,
    Applied,
    Checking,
    Committing,
    Done,
    RollingBack,
    RolledBack,
};

/* "none", "prepare", "prepared", "apply", "applied", "check", "commit", "done", "rollback",
   "rolled back". */
const char* stateName(State state);
bool unfinished(State state);
/* The transition table: whether an update in from may go to to. */
bool mayGo(State from, State to);

/* A journal found for the tree: read, with the file's path. */
struct JournalFound {
    bool present = false;
    Journal::Contents contents;
    /* Another process holds its lock now. */
    bool busy = false;
};

/* A journal that names the tree's path but another tree: one deleted or made again since. */
struct Orphan {
    std::string path;   // the journal
    std::string kind;   // "update", "apply", "prepare"
    std::string tree;   // the path it names
    std::string reason; // why it is not this tree's
};

/* What the journals of one installed tree say, read without taking any lock. Paths are the
   library's (Z:\...). */
struct UpdateView {
    State state = State::None;
    std::string journalDir;
    std::string installed;
    std::string staging;
    std::string stagingRef;
    std::vector<std::string> packages;
    std::size_t prepared = 0;
    JournalFound update;
    JournalFound apply;
    JournalFound prepare;
    /* What each recorded change left on the disk (a look-up an entry), read only when asked:
       a rollback or a commit of the journals needs it, the state does not. */
    bool findings = false;
    ApplyFindings applied;
    PrepareFindings preparing;
    std::vector<Orphan> orphans;
    /* A journal of this tree that does not read: nothing is done from it. */
    std::vector<Journal::Contents> damaged;
    bool running() const { return update.busy || apply.busy || prepare.busy; }
    /* The copy into the installed tree had begun: the packages' files are then the staging
       tree's to keep until the update ends. */
    bool copyBegun() const;
};

/* The reading of the journals: one state from the three. */
State stateOf(const UpdateView& view);
UpdateView viewUpdate(const std::string& journalDir, const std::string& installed,
                      const std::string& defaultExtension, bool findings = true);

/* A refusal or a failure of a transition, in words; empty when it went. */
struct Refusal {
    std::string what;
    bool refused() const { return !what.empty(); }
};

/* The update of one tree as the corvane command runs it: the tree's lock for as long as the
   object lives, the update journal, and the transitions. */
class Update {
  public:
    enum Opening { Opened, Busy, Failed };
    /* Takes the lock of the installed tree (the directory itself) and reads its journals. */
    static Opening open(const std::string& journalDir, const std::string& installed,
                        const std::string& defaultExtension, std::unique_ptr<Update>& update);

    const UpdateView& view() const { return m_view; }
    State state() const { return m_view.state; }
    /* Reads the journals again (after a library call that wrote them); without findings the
       view tells the state and the records, not what each change left on the disk. */
    void refresh(bool findings = true);
    /* Lets go of the records of the library's journals (copy, preparation) as they were read;
       the state stays, and the next refresh reads them again: a reader that took what it
       needs of a large update's records need not keep them. */
    void releaseRecords();

    Refusal begin(const std::string& staging, const std::string& stagingRef,
                  const std::vector<std::string>& packages);
    Refusal prepared(std::size_t count);
    Refusal beginApply();
    /* The removals begin once the library's copy is complete; the copy stays incomplete
       (Applying) until applied(). */
    Refusal beginRemoval();
    /* A record of the command's own change before the change, while the update prepares (a
       reference file's temporary copy, Y), copies (a removal, D or E) or is applied (the check's
       outcome file, Y): appended, not flushed one by one; applied() and beginCheck() flush
       them, before a commit can begin. */
    Refusal announce(char type, const std::vector<std::string>& fields);
    Refusal applied();
    /* The check command of --check runs (flushed: a crash while it runs must never read as
       a copy that may be committed), then passed. */
    Refusal beginCheck();
    Refusal checked();
    Refusal beginCommit();
    Refusal beginRollback();
    /* outcome Done (after a commit) or RolledBack (after a rollback): the update journal goes;
       the library ends its own. */
    Refusal end(State outcome);

  private:
    Update(const std::string& journalDir, const std::string& installed,
           const std::string& defaultExtension);
    Refusal step(State to, const std::vector<std::string>& fields, bool flush);
    Refusal note(const std::vector<std::string>& fields, bool flush);

    std::string m_journalDir;
    std::string m_installed;
    std::string m_extension;
    Lock m_treeLock;
    std::unique_ptr<Journal> m_journal;
    UpdateView m_view;
    bool m_announced = false;
};

/* The library's marks in its apply journal, shared by the exports and the command. */
bool markApplied(Journal& apply);
/* Invariant 3: flushed; the caller has made the new files durable first. */
bool markCommit(Journal& apply);
bool markRollback(Journal& apply);

} // namespace core

#endif
