/* The update that the sweeps interrupt, and what may be on disk after an interruption.

   Installed tree:  a.txt, keep.txt, sub/b.txt, sub/keep2.txt
   Staged update:   a.txt and sub/b.txt (replacements), new.txt (new), n1/n2/deep.txt and
                    sub/n3/x.txt (new files in new nested directories), e1/e2/ (new nested
                    empty directory), listed in refs/merged.txt
   Two packages:    p1 (with refs/p1.txt) and p2 (without a reference file), both bringing
                    shared.txt; gathered into merged/ with refs/merged.txt
   Reference files: refs/list.txt, refs/one.txt and refs/fusion.txt, refs/made.txt for the
                    rewrites of removeFileRefList, mergeRefFile and createRefFile */
#ifndef CORVANE_SWEEP_SCENARIO_H
#define CORVANE_SWEEP_SCENARIO_H

#include "sweep_support.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

typedef std::vector<std::string> Problems;

/* The steps of one sweep. The body runs in the child: unfaulted steps first, then arm(), the
   step under test, disarm() and report(); later steps report again. */
struct Sweep {
    std::function<void()> setUp;
    std::function<void(ChildRun&, const Fault&)> body;
    /* The run without a fault, from its first report on: what every point is measured against. */
    std::function<void(ChildRun&, const StepReport&)> baseline;
    /* One point, from its first report on (for a kill: after the child died). */
    std::function<void(ChildRun&, const StepReport&, const TracedCall&)> check;
    /* The points out of the calls of the run without a fault; by default points(). */
    std::function<std::vector<unsigned long>(unsigned long total)> choose;
};

class UpdateSweep : public SweepTest {
  protected:
    /* Runs the count pass, then every chosen point; stops at the first point that fails
       (CORVANE_SWEEP_KEEP_GOING=1: goes on with the others). Prints how many calls the step
       makes and how many points ran. */
    void run(const Sweep& sweep, const std::string& error, const std::string& mode);

    /* A result of 0 for a point is sound only when the step still did all its work (the
       outcome equals the unfaulted one) and the failure left a record naming it, was retried
       by the library (the next call is made on the same paths: a retry may use another
       system call), was the close of a descriptor the library only read, or kept a file's owner
       (best effort: only root may give a file away). */
    ::testing::AssertionResult absorbed(const Records& records, const TracedCall& call,
                                        bool sameOutcome) const;

    void writeInstalled();
    void writeStaged();
    void writePackages();
    void writeAside();
    /* The settings, the installed and staged trees and the tree aside: an update to sweep. */
    void setUpUpdate(bool retry, bool rollback);

    int apply();
    int rollBack();
    int commit();
    /* p1, then p2 if p1 succeeded: the result of the last one made. */
    int preparePackages();

    /* Installed tree and staged update as the scenario writes them. */
    static const Snapshot& installed();
    static const Snapshot& staged();
    /* The files the update writes into the installed tree, and the directories it creates. */
    static const Snapshot& updateFiles();
    static const std::vector<std::string>& updateDirectories();
    /* The installed tree after the whole update. */
    static Snapshot applied(bool rollback);
    /* The installed tree after a complete rollback of a copy that left inst as it is. */
    static Snapshot restored(const Snapshot& inst);

    /* What is wrong with an installed tree between the steps of an update: a file other than
       the old or the new one at a path, a backup that does not hold the old bytes, an old
       file lost (with ROLLBACK on it must be at its path or its backup path), an entry that
       does not belong, a temporary file (allowed after a crash only). */
    static Problems installedProblems(const Snapshot& inst, bool rollback, bool crash);
    /* What is wrong with the trees of the preparation: a package file lost (neither in its
       package nor moved into merged/, except shared.txt of p1 that p2 replaces), foreign
       bytes, a reference file that is neither absent nor whole in one of its states. */
    Problems preparationProblems(bool crash) const;
    /* What is wrong with an installed tree after a commit was interrupted: a new file or a
       kept file changed or gone, a backup that is neither gone nor whole, an entry that does
       not belong. */
    static Problems commitProblems(const Snapshot& inst, bool rollback);
    /* The staging tree is gone or holds only staged entries with their bytes. */
    Problems stagingProblems() const;
    static Snapshot stagedRefs();

    /* A whole rewrite of one reference file by one export. */
    struct Rewrite {
        std::function<void()> setUp;
        std::function<int()> call;
        std::string target; // below refs/
        std::string before;
        std::string after;
    };
    Rewrite removeRewrite();
    Rewrite mergeRewrite();
    Rewrite createRewrite();

    /* A tree as the set-up left it, before the point ran. */
    const Snapshot& before(const std::string& tree) const { return m_before.at(tree); }

    static const std::string& p2Ref();
    static const std::string& mergedRefAfterP1();
    static const std::string& mergedRefAfterP2();

  private:
    void setUpPoint(const Sweep& sweep);
    void runPoint(const Sweep& sweep, const Fault& fault, const Snapshot& outsideBefore,
                  std::vector<TracedCall>& calls);
    std::map<std::string, Snapshot> m_before;
};

/* Each problem on a line of its own, for a failure message. */
std::string show(const Problems& problems);

#endif
