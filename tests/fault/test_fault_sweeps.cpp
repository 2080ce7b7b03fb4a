/* Fault sweeps: each update step runs once for every file call it makes, with that call
   failing (EIO, ENOSPC, EACCES, EROFS), and is then held to what a failure may leave: the
   result 1 (or 0 where the library recovered), the failing call named in an Error or Warn
   record, no temporary file, nothing touched outside its trees, every old file at its path or
   its backup path, and a rollback without a fault that brings the installed tree back.

   The default run takes every point with EIO and every fifth with the other errnos;
   CORVANE_SWEEP=full takes every point with every errno. */
#include "sweep_scenario.h"

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {
class FaultSweep : public UpdateSweep, public ::testing::WithParamInterface<std::string> {
  protected:
    /* The result of a failed step, and the records that say what failed. */
    void expectFailureReported(const StepReport& report, const Records& records,
                               const TracedCall& call, bool sameOutcome) {
        if (report.result == 0) {
            EXPECT_TRUE(absorbed(records, call, sameOutcome));
            return;
        }
        EXPECT_EQ(report.result, 1);
        EXPECT_NE(only(records, "ERROR"), Records{}) << "no Error record";
        EXPECT_TRUE(namesFailingCall(records, call));
    }

    /* applyCopyMaj, then a rollback without a fault. */
    Sweep applySweep(bool retry, bool rollback) {
        Sweep sweep;
        sweep.setUp = [=] { setUpUpdate(retry, rollback); };
        sweep.body = [this](ChildRun& child, const Fault& fault) {
            arm(fault);
            const int result = apply();
            disarm();
            child.report(result);
            child.report(rollBack());
        };
        sweep.baseline = [=](ChildRun& child, const StepReport& report) {
            EXPECT_EQ(report.result, 0);
            EXPECT_EQ(snapshot("inst"), applied(rollback));
            child.proceed();
            StepReport back;
            ASSERT_TRUE(child.next(back));
            EXPECT_EQ(back.result, 0);
            EXPECT_EQ(snapshot("inst"), restored(applied(rollback)));
            EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
        };
        sweep.check = [=](ChildRun& child, const StepReport& report, const TracedCall& call) {
            const Snapshot inst = snapshot("inst");
            const Problems problems = installedProblems(inst, rollback, false);
            EXPECT_TRUE(problems.empty()) << show(problems) << "\n" << showSnapshot(inst);
            EXPECT_EQ(snapshot("merged"), before("merged"));
            EXPECT_EQ(snapshot("refs"), before("refs"));
            expectFailureReported(report, newRecords(), call, inst == applied(rollback));

            child.proceed();
            StepReport back;
            ASSERT_TRUE(child.next(back));
            EXPECT_EQ(back.result, 0) << "rollback after the failed copy";
            // With ROLLBACK on that is the installed tree as it was, byte for byte.
            EXPECT_EQ(snapshot("inst"), rollback ? installed() : restored(inst));
        };
        return sweep;
    }

    /* A whole copy, then rollBackCopyMaj under the fault, then once more without it. */
    Sweep rollBackSweep(bool retry, bool rollback) {
        Sweep sweep;
        sweep.setUp = [=] { setUpUpdate(retry, rollback); };
        sweep.body = [this](ChildRun& child, const Fault& fault) {
            if (apply() != 0)
                _exit(4);
            arm(fault);
            const int result = rollBack();
            disarm();
            child.report(result);
            child.report(rollBack());
        };
        sweep.baseline = [=](ChildRun& child, const StepReport& report) {
            EXPECT_EQ(report.result, 0);
            EXPECT_EQ(snapshot("inst"), restored(applied(rollback)));
            child.proceed();
            StepReport again;
            ASSERT_TRUE(child.next(again));
            EXPECT_EQ(again.result, 0);
            EXPECT_EQ(snapshot("inst"), restored(applied(rollback)));
            EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
        };
        sweep.check = [=](ChildRun& child, const StepReport& report, const TracedCall& call) {
            const Snapshot inst = snapshot("inst");
            const Problems problems = installedProblems(inst, rollback, false);
            EXPECT_TRUE(problems.empty()) << show(problems) << "\n" << showSnapshot(inst);
            EXPECT_EQ(snapshot("merged"), before("merged"));
            EXPECT_EQ(snapshot("refs"), before("refs"));
            expectFailureReported(report, newRecords(), call, inst == restored(applied(rollback)));

            // What failed stays recorded: another rollback finishes the work.
            child.proceed();
            StepReport again;
            ASSERT_TRUE(child.next(again));
            EXPECT_EQ(again.result, 0) << "second rollback";
            EXPECT_EQ(snapshot("inst"), restored(applied(rollback)));
        };
        return sweep;
    }

    /* A whole copy, then majApplied under the fault, then a rollback and a commit without it. */
    Sweep commitSweep(bool retry, bool rollback) {
        Sweep sweep;
        sweep.setUp = [=] { setUpUpdate(retry, rollback); };
        sweep.body = [this](ChildRun& child, const Fault& fault) {
            if (apply() != 0)
                _exit(4);
            arm(fault);
            const int result = commit();
            disarm();
            child.report(result);
            child.report(rollBack());
            // Without a staging tree the commit fails after the removal's pause of 1000 ms.
            child.report(exists(path("merged")) ? commit() : -1);
        };
        sweep.baseline = [=](ChildRun&, const StepReport& report) {
            EXPECT_EQ(report.result, 0);
            EXPECT_EQ(snapshot("inst"), applied(false));
            EXPECT_FALSE(exists(path("merged")));
            EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
        };
        sweep.check = [=](ChildRun& child, const StepReport& report, const TracedCall& call) {
            const Records records = newRecords();
            const Snapshot inst = snapshot("inst");
            const Problems problems = commitProblems(inst, rollback);
            EXPECT_TRUE(problems.empty()) << show(problems) << "\n" << showSnapshot(inst);
            const Problems staging = stagingProblems();
            EXPECT_TRUE(staging.empty()) << show(staging);
            EXPECT_EQ(snapshot("refs"), before("refs"));
            const bool stagingLeft = exists(path("merged"));
            // The result speaks of the staging tree; a backup that stays is a Warn record.
            EXPECT_EQ(report.result, stagingLeft ? 1 : 0);
            if (report.result != 0) {
                expectFailureReported(report, records, call, false);
            } else if (!namesFailingCall(records, call)) {
                EXPECT_TRUE(absorbed(records, call, inst == applied(false)));
            }

            // The committed update is no longer the rollback's to undo.
            child.proceed();
            StepReport back;
            ASSERT_TRUE(child.next(back));
            EXPECT_EQ(back.result, 0) << "rollback after the commit";
            EXPECT_EQ(snapshot("inst"), inst);

            child.proceed();
            StepReport again;
            ASSERT_TRUE(child.next(again));
            if (stagingLeft) {
                EXPECT_EQ(again.result, 0) << "second commit";
                EXPECT_FALSE(exists(path("merged")));
            }
        };
        return sweep;
    }

    /* prepareMaj of p1, then of p2 when p1 succeeded. */
    Sweep prepareSweep(bool retry) {
        Sweep sweep;
        sweep.setUp = [=] {
            configure(retry, false);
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
            EXPECT_EQ(snapshot("refs"), (Snapshot{{"merged.txt", mergedRefAfterP2()},
                                                  {"p1.txt", before("refs").at("p1.txt")},
                                                  {"p2.txt", p2Ref()}}));
            EXPECT_EQ(snapshot("merged"), (Snapshot{{"d1", DIRECTORY},
                                                    {"d1/f1.txt", "f1\n"},
                                                    {"d2", DIRECTORY},
                                                    {"d2/d3", DIRECTORY},
                                                    {"d2/d3/f2.txt", "f2\n"},
                                                    {"e2", DIRECTORY},
                                                    {"empty1", DIRECTORY},
                                                    {"only1.txt", "one\n"},
                                                    {"shared.txt", "shared v2\n"}}));
            EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
        };
        sweep.check = [this](ChildRun&, const StepReport& report, const TracedCall& call) {
            const Problems problems = preparationProblems(false);
            EXPECT_TRUE(problems.empty()) << show(problems);
            const Snapshot refs = snapshot("refs");
            const bool whole = refs.count("merged.txt") != 0 &&
                               refs.at("merged.txt") == mergedRefAfterP2() &&
                               snapshot("merged").count("shared.txt") != 0 &&
                               snapshot("merged").at("shared.txt") == "shared v2\n" &&
                               snapshot("p1").size() == 2 && snapshot("p2").size() == 3;
            expectFailureReported(report, newRecords(), call, whole);
        };
        return sweep;
    }

    /* One export that rewrites a reference file whole: the old bytes or the new ones. */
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
        const auto outcome = [=](const std::string& bytes) {
            Snapshot refs = before("refs");
            refs[rewrite.target] = bytes;
            return refs;
        };
        sweep.baseline = [=](ChildRun&, const StepReport& report) {
            EXPECT_EQ(report.result, 0);
            EXPECT_EQ(snapshot("refs"), outcome(rewrite.after));
            EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
        };
        sweep.check = [=](ChildRun&, const StepReport& report, const TracedCall& call) {
            const Snapshot refs = snapshot("refs");
            EXPECT_EQ(refs, outcome(report.result == 0 ? rewrite.after : rewrite.before));
            EXPECT_EQ(snapshot("merged"), before("merged"));
            expectFailureReported(report, newRecords(), call, refs == outcome(rewrite.after));
        };
        return sweep;
    }
};

TEST_P(FaultSweep, PrepareTwoPackages) {
    run(prepareSweep(false), GetParam(), "once");
}

TEST_P(FaultSweep, ApplyRollbackOn) {
    run(applySweep(false, true), GetParam(), "once");
}

TEST_P(FaultSweep, ApplyRollbackOff) {
    run(applySweep(false, false), GetParam(), "once");
}

TEST_P(FaultSweep, RollBackRollbackOn) {
    run(rollBackSweep(false, true), GetParam(), "once");
}

TEST_P(FaultSweep, RollBackRollbackOff) {
    run(rollBackSweep(false, false), GetParam(), "once");
}

TEST_P(FaultSweep, CommitRollbackOn) {
    run(commitSweep(false, true), GetParam(), "once");
}

TEST_P(FaultSweep, CommitRollbackOff) {
    run(commitSweep(false, false), GetParam(), "once");
}

TEST_P(FaultSweep, RemoveFileRefList) {
    run(rewriteSweep(removeRewrite()), GetParam(), "once");
}

TEST_P(FaultSweep, MergeRefFile) {
    run(rewriteSweep(mergeRewrite()), GetParam(), "once");
}

TEST_P(FaultSweep, CreateRefFile) {
    run(rewriteSweep(createRewrite()), GetParam(), "once");
}

INSTANTIATE_TEST_SUITE_P(Errno, FaultSweep, ::testing::Values("EIO", "ENOSPC", "EACCES", "EROFS"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

/* With RETRY on, each primitive tries once more after its pause of 1000 ms, so that a single
   failing call is recovered, or reported as without RETRY. Each such point takes a second or
   more: the default run takes the first call of each kind that a retry repeats (delete,
   rename, copy), the full set every point. */
class FaultSweepRetry : public FaultSweep {
  protected:
    void runSample(Sweep sweep) {
        sweep.choose = [this](unsigned long total) {
            std::vector<unsigned long> chosen;
            if (fullSweep()) {
                for (unsigned long n = 1; n <= total; ++n)
                    chosen.push_back(n);
                return chosen;
            }
            const std::set<std::string> retried{"unlink", "rename", "renameat2", "mkostemp",
                                                "copy_file_range"};
            std::set<std::string> kinds;
            for (const TracedCall& call : trace())
                if (retried.count(call.function) != 0 && kinds.insert(call.function).second)
                    chosen.push_back(call.n);
            return chosen;
        };
        run(sweep, "EIO", "once");
    }
};

TEST_F(FaultSweepRetry, PrepareTwoPackages) {
    runSample(prepareSweep(true));
}

TEST_F(FaultSweepRetry, ApplyRollbackOn) {
    runSample(applySweep(true, true));
}

TEST_F(FaultSweepRetry, RollBackRollbackOn) {
    runSample(rollBackSweep(true, true));
}

TEST_F(FaultSweepRetry, CommitRollbackOn) {
    runSample(commitSweep(true, true));
}
} // namespace
