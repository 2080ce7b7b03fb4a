/* Crash sweeps: each step runs in a child that gets SIGKILL right after its Nth file call, for
   every N. Whatever the moment, every old file must still be at its path or its backup path
   with its old bytes, no file may hold anything but its old or its new bytes, and no
   reference file may be cut: a whole rewrite leaves the old content or the new one. A crash
   may leave a temporary file behind; nothing else. */
#include "sweep_scenario.h"

#include <unistd.h>

#include <string>

namespace {
// Builds Sweep objects out of callbacks and hands each to run() with EIO and the kill mode. In a
// sweep, setUp writes the trees, the body arms the fault library around the step under test and
// reports its result, baseline expects result 0 and the finished content, and check judges only
// what is on disk. updateSweep() serves the apply, roll back and commit steps and rewriteSweep()
// the single reference-file rewrites, while the package preparation fills in its own Sweep. What
// must stay unchanged is compared with before(), the rest with the old and new content or by a
// helper that lists problems.
class CrashSweep : public UpdateSweep {
  protected:
    /* A step of the update, with the checks of its crash points. */
    Sweep updateSweep(const std::function<int()>& first, const std::function<int()>& step,
                      const Snapshot& outcome, const std::function<void()>& check) {
        Sweep sweep;
        sweep.setUp = [this] { setUpUpdate(false, true); };
        // Captures by value, since the body is called after this builder has returned and its
        // parameters are gone.
        sweep.body = [=](ChildRun& child, const Fault& fault) {
            // The preceding step runs before arm(), so no crash point falls into it. If it fails,
            // the child leaves without a report instead of sweeping a step on a wrong tree.
            if (first && first() != 0)
                _exit(4);
            arm(fault);
            const int result = step();
            disarm();
            child.report(result);
        };
        sweep.baseline = [=](ChildRun&, const StepReport& report) {
            EXPECT_EQ(report.result, 0);
            EXPECT_EQ(snapshot("inst"), outcome);
        };
        // The report and the call go unused: a killed child sends no result, so the disk is the
        // only evidence.
        sweep.check = [=](ChildRun&, const StepReport&, const TracedCall&) {
            check();
            EXPECT_EQ(snapshot("refs"), before("refs"));
        };
        return sweep;
    }

    void expectInstalledSound() {
        const Snapshot inst = snapshot("inst");
        const Problems problems = installedProblems(inst, true, true);
        // Not fatal, so the caller's own checks still run after a problem here.
        EXPECT_TRUE(problems.empty()) << show(problems) << "\n" << showSnapshot(inst);
    }

    Sweep rewriteSweep(const Rewrite& rewrite) {
        Sweep sweep;
        sweep.setUp = [=] {
            configure(false, false);
            rewrite.setUp();
            writeAside();
        };
        sweep.body = [=](ChildRun& child, const Fault& fault) {
            arm(fault);
            const int result = rewrite.call();
            disarm();
            child.report(result);
        };
        sweep.baseline = [=](ChildRun&, const StepReport& report) {
            EXPECT_EQ(report.result, 0);
            EXPECT_EQ(readFile(path("refs/" + rewrite.target)), rewrite.after);
        };
        sweep.check = [=](ChildRun&, const StepReport&, const TracedCall&) {
            for (const auto& entry : snapshot("refs")) {
                if (entry.first == rewrite.target) {
                    // The kill may land before or after the new content takes the old one's place,
                    // so both are right; a mixture or a shortened text equals neither.
                    EXPECT_TRUE(entry.second == rewrite.before || entry.second == rewrite.after)
                        << rewrite.target << " cut: \"" << entry.second << "\"";
                } else if (!isTemporary(entry.first)) {
                    // at() throws for a name that was not there before, so a stray file that is
                    // not a temporary one fails the test as well.
                    EXPECT_EQ(entry.second, before("refs").at(entry.first)) << entry.first;
                }
            }
            // The loop above sees only files that exist, so a target that vanished would pass
            // without this line.
            EXPECT_TRUE(exists(path("refs/" + rewrite.target)));
            EXPECT_EQ(snapshot("merged"), before("merged"));
        };
        return sweep;
    }
};

TEST_F(CrashSweep, ApplyRollbackOn) {
    // No preceding step: the counted calls are those of the apply itself.
    run(updateSweep(
            nullptr, [this] { return apply(); }, applied(true),
            [this] {
                expectInstalledSound();
                EXPECT_EQ(snapshot("merged"), before("merged"));
            }),
        "EIO", "kill");
}

// The apply runs unarmed in the same child, so each kill falls into the roll back, whose full run
// must give the installed tree again.
TEST_F(CrashSweep, RollBackRollbackOn) {
    run(updateSweep([this] { return apply(); }, [this] { return rollBack(); }, installed(),
                    [this] {
                        expectInstalledSound();
                        EXPECT_EQ(snapshot("merged"), before("merged"));
                    }),
        "EIO", "kill");
}

TEST_F(CrashSweep, CommitRollbackOn) {
    run(updateSweep([this] { return apply(); }, [this] { return commit(); }, applied(false),
                    [this] {
                        // Unlike in the two sweeps above, merged/ need not stay as it was:
                        // stagingProblems() judges what the crash left of it.
                        const Snapshot inst = snapshot("inst");
                        const Problems problems = commitProblems(inst, true);
                        EXPECT_TRUE(problems.empty()) << show(problems) << "\n"
                                                      << showSnapshot(inst);
                        const Problems staging = stagingProblems();
                        EXPECT_TRUE(staging.empty()) << show(staging);
                    }),
        "EIO", "kill");
}

TEST_F(CrashSweep, PrepareTwoPackages) {
    Sweep sweep;
    sweep.setUp = [this] {
        configure(false, false);
        writePackages();
        writeAside();
    };
    sweep.body = [this](ChildRun& child, const Fault& fault) {
        arm(fault);
        const int result = preparePackages();
        disarm();
        child.report(result);
    };
    sweep.baseline = [this](ChildRun&, const StepReport& report) {
        EXPECT_EQ(report.result, 0);
        // Both packages go into one reference file, so its text after the second one shows that
        // the whole preparation ran.
        EXPECT_EQ(readFile(path("refs/merged.txt")), mergedRefAfterP2());
    };
    sweep.check = [this](ChildRun&, const StepReport&, const TracedCall&) {
        const Problems problems = preparationProblems(true);
        EXPECT_TRUE(problems.empty()) << show(problems);
    };
    run(sweep, "EIO", "kill");
}

TEST_F(CrashSweep, RemoveFileRefList) {
    run(rewriteSweep(removeRewrite()), "EIO", "kill");
}

TEST_F(CrashSweep, MergeRefFile) {
    run(rewriteSweep(mergeRewrite()), "EIO", "kill");
}

TEST_F(CrashSweep, CreateRefFile) {
    run(rewriteSweep(createRewrite()), "EIO", "kill");
}
} // namespace
