/* The machinery of the fault and crash sweeps: every point of a sweep runs the library in a
   child process forked from the test, with libcorvane_fault.so linked in and armed to fail (or
   to kill the child at) the Nth file call on the update's trees. The child reports each
   export's result over a pipe and waits, so that the test can look at the disk between two
   exports of the same store lifetime.

   The trees of a scenario, below the fixture's directory:
     inst/     the installed tree           merged/   the merged staging tree
     p1/, p2/  two update packages          refs/     the reference files
     aside/    a tree no export is given: it must never change
     journal/  the journal of an update, when the scenario configures one
   The fault library counts calls on all but aside/; its trace goes to fault/.

   Environment: CORVANE_SWEEP=full sweeps every point with every errno (the default run takes a
   reduced set), CORVANE_SWEEP_KEEP_GOING=1 reports every failing point instead of the first. */
#ifndef CORVANE_SWEEP_SUPPORT_H
#define CORVANE_SWEEP_SUPPORT_H

#include "CorvaneFixture.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

/* CORVANE_SWEEP=full: every point with every errno; otherwise the reduced set. */
bool fullSweep();

/* Relative path -> bytes, "<dir>" for a directory. */
typedef std::map<std::string, std::string> Snapshot;
const char* const DIRECTORY = "<dir>";

struct Fault {
    unsigned long at = 0;      // 0: count only
    std::string error = "EIO"; // errno name
    std::string mode = "once"; // once, always or kill
};
std::string describe(const Fault& fault);

/* What the child sends after an export: its result and the fault library's counters. */
struct StepReport {
    int result = -1;
    unsigned long counted = 0;
    unsigned long injected = 0;
};

/* One call of the fault library's trace. */
struct TracedCall {
    unsigned long n = 0;
    std::string function;
    std::vector<std::string> paths;
    bool injected = false;
    std::string line;
};

/* A child process running a body with the fixture's library. The body runs in the child and
   calls report() after each export; the test reads each report with next() and lets the body
   go on with proceed(). Killed and reaped when the object goes, whatever state it is in. */
class ChildRun {
  public:
    typedef std::function<void(ChildRun&)> Body;
    explicit ChildRun(const Body& body);
    ~ChildRun();

    /* Test side. next() is false when the child ended without reporting (killed). */
    bool next(StepReport& report);
    void proceed();
    /* Waits for the end of the child; true when it exited with 0. */
    bool finish();
    bool killedBySigkill() const { return m_killed; }

    /* Child side: sends the report and waits until the test lets it go on. */
    void report(int result);

  private:
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    pid_t m_pid = -1;
    int m_up = -1;   // child -> test
    int m_down = -1; // test -> child
    bool m_killed = false;
    bool m_reaped = false;
};

class SweepTest : public CorvaneTest {
  protected:
    void SetUp() override;

    /* Writes Corvane.ini; the store of each child reads it when it is created. */
    void configure(bool retry, bool rollback, const std::string& configLines = "");

    /* Child side: arm the fault library for the call under test, or stop it counting. */
    void arm(const Fault& fault);
    void disarm();

    /* The calls the child made since it was armed, as the trace holds them. */
    std::vector<TracedCall> trace() const;
    /* The call the fault hit: the injected one, or for a kill the last one made. */
    static const TracedCall* hit(const std::vector<TracedCall>& calls, const Fault& fault);

    /* The points to sweep out of total calls for one errno: all of them for EIO or in the
       full set, every fifth one (each errno on its own residue) otherwise. */
    static std::vector<unsigned long> points(unsigned long total, const std::string& error);

    Snapshot snapshot(const std::string& relative) const;
    /* Everything below the fixture's directory but the named trees, the fault library's
       files, the log and the library copy. */
    Snapshot outside() const;
    void removeTrees();

    /* An Error or Warn record of records that names the path of the failing call (for a
       temporary file, the directory or the file it stands for). */
    ::testing::AssertionResult namesFailingCall(const Records& records,
                                                const TracedCall& call) const;

    /* Temporary files of the platform's copy and of the reference-file rewrite. */
    static bool isTemporary(const std::string& relative);

    static const std::vector<std::string>& trees();
    std::string faultDir() const { return path("fault"); }
};

/* Prints a snapshot difference readably in a failure message. */
std::string showSnapshot(const Snapshot& snapshot);

#endif
