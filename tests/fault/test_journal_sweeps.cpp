/* Crash sweeps with the journal: each step of an update runs in a child killed right after
   its Nth file call (the journal's own calls included), for every N.
   A new process then takes the update back and ends it the way a host does after a crash:
   majApplied when the journal says the commit had begun, rollBackCopyMaj otherwise. The
   installed tree must then be byte for byte the old one (or the new one after a commit), the
   staging tree whole, every package file in its package or the staging tree, nothing left of
   the journal, and a second recovery must change nothing. */
#include "sweep_scenario.h"

#include <unistd.h>

#include <string>

namespace {
const std::string JOURNAL_DIR = "journal";

class JournalSweep : public UpdateSweep {
  protected:
    void configureJournal(bool rollback) {
        configure(false, rollback, "JOURNAL=" + path(JOURNAL_DIR) + "\n");
        makeDirs(path(JOURNAL_DIR));
    }

    /* What the journal directory holds: journals and lock files, as their text. */
    std::vector<std::string> journalFiles() const {
        std::vector<std::string> texts;
        for (const auto& entry : snapshot(JOURNAL_DIR))
            texts.push_back(entry.first + ":\n" + entry.second);
        return texts;
    }
    /* The journals alone: a lock file left by the killed process tells nothing. */
    std::vector<std::string> journals() const {
        std::vector<std::string> texts;
        for (const auto& entry : snapshot(JOURNAL_DIR))
            if (entry.first.size() > 8 &&
                entry.first.compare(entry.first.size() - 8, 8, ".journal") == 0)
                texts.push_back(entry.second);
        return texts;
    }
    bool commitBegun() const {
        for (const std::string& text : journals())
            if (text.find("\nG\tcommit\n") != std::string::npos)
                return true;
        return false;
    }

    /* A new process that takes the update back and ends it: its result. */
    int recover(bool commit) {
        ChildRun child([this, commit](ChildRun& self) {
            if (api.initCorvane() != 0)
                _exit(4);
            self.report(commit ? this->commit() : rollBack());
        });
        StepReport report;
        EXPECT_TRUE(child.next(report)) << "the recovery ended early";
        child.proceed();
        EXPECT_TRUE(child.finish());
        return report.result;
    }

    /* Recovers twice and checks the trees after each: the second one must find nothing.
       Without a journal, the step either never began its update or ended it. */
    void recoverAndCheck(const Snapshot& old, const Snapshot& updated, bool endedIsUpdated) {
        const bool journal = !journals().empty();
        const bool commit = commitBegun() || (!journal && endedIsUpdated);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first recovery" : "second recovery");
            const int result = round == 0 && journal ? recover(commit) : recover(false);
            EXPECT_EQ(result, 0);
            if (commit) {
                EXPECT_EQ(snapshot("inst"), updated) << showSnapshot(snapshot("inst"));
                EXPECT_FALSE(exists(path("merged")));
            } else {
                EXPECT_EQ(snapshot("inst"), old) << showSnapshot(snapshot("inst"));
                EXPECT_EQ(snapshot("merged"), before("merged"));
            }
            EXPECT_EQ(journalFiles(), std::vector<std::string>());
        }
    }

    Sweep stepSweep(const std::function<int()>& first, const std::function<int()>& step,
                    const Snapshot& outcome, bool endedIsUpdated) {
        Sweep sweep;
        sweep.setUp = [this] {
            setUpUpdate(false, true);
            configureJournal(true);
        };
        sweep.body = [=](ChildRun& child, const Fault& fault) {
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
        sweep.check = [this, endedIsUpdated](ChildRun&, const StepReport&, const TracedCall&) {
            recoverAndCheck(installed(), applied(false), endedIsUpdated);
        };
        return sweep;
    }
};

TEST_F(JournalSweep, Apply) {
    run(stepSweep(
            nullptr, [this] { return apply(); }, applied(true), false),
        "EIO", "kill");
}

TEST_F(JournalSweep, RollBack) {
    run(stepSweep([this] { return apply(); }, [this] { return rollBack(); }, installed(), false),
        "EIO", "kill");
}

TEST_F(JournalSweep, Commit) {
    run(stepSweep([this] { return apply(); }, [this] { return commit(); }, applied(false), true),
        "EIO", "kill");
}

TEST_F(JournalSweep, PrepareTwoPackages) {
    Sweep sweep;
    sweep.setUp = [this] {
        configureJournal(false);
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
        EXPECT_EQ(readFile(path("refs/merged.txt")), mergedRefAfterP2());
    };
    sweep.check = [this](ChildRun&, const StepReport&, const TracedCall&) {
        // The package whose preparation died gets its files back; one that was prepared
        // before it is complete in the staging tree.
        std::string crashed;
        for (const std::string& text : journals()) {
            // A preparation that wrote its end was complete.
            if (text.find("\nG\tdone\n") != std::string::npos)
                continue;
            crashed = text.find("\nP\t" + winPath("p1") + "\n") != std::string::npos ? "p1" : "p2";
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first recovery" : "second recovery");
            EXPECT_EQ(recover(false), 0);
            const Problems problems = preparationProblems(true);
            EXPECT_TRUE(problems.empty()) << show(problems);
            if (!crashed.empty()) {
                Snapshot package = snapshot(crashed);
                EXPECT_EQ(package, before(crashed)) << crashed << showSnapshot(package);
            }
            if (crashed == "p1") {
                for (const auto& entry : snapshot("merged"))
                    EXPECT_EQ(entry.second, DIRECTORY) << entry.first;
            }
            EXPECT_EQ(journalFiles(), std::vector<std::string>());
        }
    };
    run(sweep, "EIO", "kill");
}
} // namespace
