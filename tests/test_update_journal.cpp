/* The journal of an update ([CONFIG] JOURNAL): kept while the update is unfinished, taken back
   by the next store, refusing a second update of the same trees; and the rules about backups
   that hold with or without it: only the update's own backups are deleted or renamed back, a
   directory in the way of a file fails the entry, an empty extension is not used. */
#include "test_update_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {
// Every test below works on one layout: an installed tree "inst", a staging tree "stage", a
// reference list "ref.txt" and, when switched on, a directory "journal". startWith() must run
// before apply() or commit(). UpdateBackups derives from this fixture to run the same steps with
// and without a journal.
class UpdateJournal : public UpdateTest {
  protected:
    // mark() comes after the store is opened, so newRecords() in a test starts without the opening
    // records. Tests that check those records use reopen(), or load and open the store themselves.
    // The ASSERT returns from this helper only, which is why it is void.
    void startWith(bool rollback, bool journal, const std::string& configLines = "") {
        CorvaneSetup setup;
        setup.rollback = rollback ? "TRUE" : "FALSE";
        if (journal)
            setup.configLines = "JOURNAL=" + path("journal") + "\n";
        setup.configLines += configLines;
        load(setup);
        ASSERT_EQ(api.initCorvane(), 0);
        mark();
    }

    std::string inst() const { return winPath("inst"); }
    std::string stage() const { return winPath("stage"); }
    std::string ref() const { return winPath("ref.txt"); }

    /* Installed: a.txt, keep.txt. Staged: a new a.txt and sub/n.txt. */
    void stageUpdate() {
        writeAt("inst/a.txt", "old a");
        writeAt("inst/keep.txt", "keep");
        writeAt("stage/a.txt", "new a");
        writeAt("stage/sub/n.txt", "new n");
        writeRef("ref.txt", {"\\a.txt", "\\sub\\n.txt"});
    }
    // Snapshots map relative names to contents, and a directory ends in "/" with the value
    // "<dir>". No a.txt.BAK is listed, so comparing with this map also proves that the commit
    // deleted the backup.
    std::map<std::string, std::string> updated() const {
        return {
            {"a.txt", "new a"}, {"keep.txt", "keep"}, {"sub/", "<dir>"}, {"sub/n.txt", "new n"}};
    }

    // Shared by two tests that differ only in the rollback setting; the body stands next to them.
    void rollBackCreatedFile(bool rollback, bool journal);

    // Returns 0 when the whole copy succeeded and 1 when an entry failed or the update was
    // refused.
    int apply() { return api.applyCopyMaj(inst().c_str(), stage().c_str(), ref().c_str()); }
    int commit() { return api.majApplied(inst().c_str(), ref().c_str(), stage().c_str()); }
    /* A new store, as the next process makes after a crash. */
    void reopen() {
        // The mark sits between close and open, so newRecords() afterwards holds what the new
        // store logged while opening and nothing from the closing one.
        api.closeCorvane();
        mark();
        ASSERT_EQ(api.initCorvane(), 0);
    }

    // A missing directory gives an empty list, so "no journal left" compares equal whether or not
    // the directory was ever created.
    std::vector<std::string> journalFiles() const {
        return exists(path("journal")) ? tree(path("journal")) : std::vector<std::string>();
    }
    /* The one journal of the update (its POSIX path). */
    std::string journalFile() const {
        // ".journal" has 8 characters, so "apply-1.journal", 15 long, is compared from position 7.
        // The size test comes first because a shorter name would make the subtraction wrap around.
        // With no match the result is an empty string, which callers must check.
        for (const std::string& name : journalFiles())
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0)
                return path("journal/" + name);
        return std::string();
    }
    /* The journal as the library names it in its records: the setting, "\", the name. */
    std::string journalRecordPath(const std::string& file) const {
        // Only the last separator changes: ".../journal/x.journal" becomes
        // ".../journal\x.journal", because the setting itself was given as a POSIX path.
        return path("journal") + "\\" + file.substr(file.rfind('/') + 1);
    }
    // Looks for an exact record at any position, so it says nothing about order or about other
    // records. Tests that need the complete log compare whole Records values.
    static bool has(const Records& records, const LogRecord& record) {
        return std::find(records.begin(), records.end(), record) != records.end();
    }
};

TEST_F(UpdateJournal, ACopyKeepsItsJournalUntilTheCommitEndsIt) {
    startWith(true, true);
    stageUpdate();
    ASSERT_EQ(apply(), 0);
    const std::string journal = journalFile();
    ASSERT_FALSE(journal.empty());
    // rfind() with position 0 can only match at the start, so a result of 0 means "begins with".
    EXPECT_EQ(journal.rfind(path("journal/apply-"), 0), 0u) << journal;
    const std::string text = readFile(journal);
    // Each line is a letter followed by tab-separated fields, and the two header lines must come
    // first in this order.
    EXPECT_EQ(text.rfind("T\tapply\nI\t" + inst() + "\t", 0), 0u) << text;
    EXPECT_NE(text.find("\t" + inst() + "\\a.txt\t" + stage() + "\\a.txt\n"), std::string::npos);
    EXPECT_NE(text.find("\nR\t"), std::string::npos) << text;
    // The leading "\n" ties the letter to the start of a line, and the trailing one ends the path,
    // so the entry for sub\n.txt cannot pass for the entry of the directory sub.
    EXPECT_NE(text.find("\nK\t" + inst() + "\\sub\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nN\t" + inst() + "\\sub\\n.txt\t" + stage() + "\\sub\\n.txt\n"),
              std::string::npos)
        << text;

    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(journalFiles(), std::vector<std::string>());
    EXPECT_EQ(snapshot(path("inst")), updated());
}

/* A host whose user cannot write the configured directory names its own: the store takes it
   from the environment in place of the setting. */
TEST_F(UpdateJournal, TheEnvironmentsJournalDirectoryStandsForTheConfiguredOne) {
    makeDirs(path("own"));
    // The variable has to be set before startWith() opens the store, and it is removed right
    // after. The copy still writes its journal to "own", which shows that the choice is made at
    // opening and not at each update.
    ASSERT_EQ(setenv("CORVANE_JOURNAL_DIR", path("own").c_str(), 1), 0);
    startWith(true, true);
    unsetenv("CORVANE_JOURNAL_DIR");
    stageUpdate();
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(journalFiles(), std::vector<std::string>());
    std::vector<std::string> own;
    for (const std::string& name : tree(path("own")))
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0)
            own.push_back(name);
    ASSERT_EQ(own.size(), 1u) << ::testing::PrintToString(tree(path("own")));
    EXPECT_EQ(own[0].rfind("apply-", 0), 0u) << own[0];

    // The next store is made without it, from the setting alone, and finds no journal there.
    reopen();
    EXPECT_TRUE(has(newRecords(), Info(tv("\tConfiguration journal", path("journal")))));
    api.closeCorvane();
    // Setting the variable again before opening lets the store find the journal left in "own",
    // which the store before it, using the setting alone, did not see.
    ASSERT_EQ(setenv("CORVANE_JOURNAL_DIR", path("own").c_str(), 1), 0);
    mark();
    ASSERT_EQ(api.initCorvane(), 0);
    unsetenv("CORVANE_JOURNAL_DIR");
    const Records opening = newRecords();
    EXPECT_TRUE(has(opening, Info(tv("\tConfiguration journal", path("own")))));
    EXPECT_TRUE(has(opening, Info(tv("\tunfinished update taken back from the journal ",
                                     path("own") + "\\" + own[0]))))
        << ::testing::PrintToString(opening);
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    // The whole directory is compared, without the filter on ".journal" used above, so no other
    // file may stay behind either.
    EXPECT_EQ(tree(path("own")), std::vector<std::string>());
}

TEST_F(UpdateJournal, ANewStoreTakesTheCopyBackAndRollsItBack) {
    startWith(true, true);
    stageUpdate();
    // Both trees are recorded before the copy, since a rollback has to restore the staged files as
    // well as the installed ones.
    const auto installedBefore = snapshot(path("inst"));
    const auto stagedBefore = snapshot(path("stage"));
    ASSERT_EQ(apply(), 0);
    const std::string journal = journalFile();
    reopen();
    const Records opening = newRecords();
    EXPECT_TRUE(has(opening, Info(tv("\tConfiguration journal", path("journal")))));
    EXPECT_TRUE(has(opening, Info(tv("\tunfinished update taken back from the journal ",
                                     journalRecordPath(journal)))))
        << ::testing::PrintToString(opening);

    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    const Records rollBack = newRecords();
    // The three records cover the three kinds of undo: a replaced file gets its backup back, a
    // created file is deleted, and a created directory is removed.
    EXPECT_TRUE(has(rollBack, Info(tv("\trollBackCopyMaj : rename origine file done ",
                                      inst() + "\\a.txt.BAK"))));
    EXPECT_TRUE(has(
        rollBack, Info(tv("\trollBackCopyMaj : delete new file done ", inst() + "\\sub\\n.txt"))));
    EXPECT_TRUE(
        has(rollBack, Info(tv("\trollBackCopyMaj : rollback directory done ", inst() + "\\sub"))));
    EXPECT_EQ(snapshot(path("inst")), installedBefore);
    EXPECT_EQ(snapshot(path("stage")), stagedBefore);
    EXPECT_EQ(journalFiles(), std::vector<std::string>());

    // Nothing is left for a second store to take back.
    reopen();
    // Rolling back with no update pending succeeds and changes nothing.
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(snapshot(path("inst")), installedBefore);
}

TEST_F(UpdateJournal, ANewStoreCompletesTheCommit) {
    startWith(true, true);
    stageUpdate();
    ASSERT_EQ(apply(), 0);
    reopen();
    // The store that commits is not the one that copied, so what it knows of the copy comes from
    // the journal and the paths passed in.
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(snapshot(path("inst")), updated());
    EXPECT_FALSE(exists(path("stage")));
    EXPECT_EQ(journalFiles(), std::vector<std::string>());
}

TEST_F(UpdateJournal, AnUpdateWhoseCommitHadBegunIsOnlyCompleted) {
    startWith(true, true);
    stageUpdate();
    ASSERT_EQ(apply(), 0);
    const std::string journal = journalFile();
    // The store is closed first so that the journal is edited while no store has it open.
    api.closeCorvane();
    // As a commit leaves it when its process dies after the first backup went.
    std::ofstream(journal, std::ios::app) << "G\tcommit\n";
    // With this backup gone, "old a" exists nowhere any more. A rollback could restore only part
    // of the tree, which is why it must be refused.
    ASSERT_EQ(unlink(path("inst/a.txt.BAK").c_str()), 0);
    const auto midCommit = snapshot(path("inst"));
    mark();
    ASSERT_EQ(api.initCorvane(), 0);

    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 1);
    EXPECT_TRUE(has(newRecords(), Error(tv("\trollBackCopyMaj : the commit of this update has "
                                           "begun, it can only be completed ",
                                           journalRecordPath(journal)))))
        << ::testing::PrintToString(newRecords());
    EXPECT_EQ(snapshot(path("inst")), midCommit);

    // The commit has to accept that a.txt.BAK is already missing and still finish with 0.
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(snapshot(path("inst")), updated());
    EXPECT_EQ(journalFiles(), std::vector<std::string>());
}

TEST_F(UpdateJournal, AnUnfinishedUpdateRefusesAnotherCopyAndPreparationUntilItEnds) {
    startWith(true, true);
    stageUpdate();
    writeAt("pkg/c.txt", "c");
    writeRef("pkg.txt", {"\\c.txt"});
    ASSERT_EQ(apply(), 0);
    reopen();
    // Taken after the copy, so the comparisons below show that a refused call leaves the
    // half-finished update as it was.
    const auto installed = snapshot(path("inst"));
    const auto staged = snapshot(path("stage"));
    const auto package = snapshot(path("pkg"));

    mark();
    EXPECT_EQ(apply(), 1);
    // The complete log is compared: between entering and leaving, the refusal is the only record,
    // so no entry was processed.
    EXPECT_EQ(newRecords(),
              (enter("applyCopyMaj",
                     {{"Destination ", inst()}, {"Source ", stage()}, {"FileRef ", ref()}}) +
               Records{Error(tv(
                   "\tapplyCopyMaj : unfinished update of this tree, to roll back or commit first ",
                   inst()))} +
               leave("applyCopyMaj", 1)));
    mark();
    // Here the conflict is the staging tree, the target of the preparation, so the record names
    // stage() where the refused copy named inst().
    EXPECT_EQ(api.prepareMaj(winPath("pkg.txt").c_str(), winPath("pkg").c_str(),
                             winPath("stage.txt").c_str(), stage().c_str()),
              1);
    EXPECT_TRUE(has(newRecords(), Error(tv("\tprepareMaj : unfinished update of this tree, to "
                                           "roll back or commit first ",
                                           stage()))));
    EXPECT_EQ(snapshot(path("inst")), installed);
    EXPECT_EQ(snapshot(path("stage")), staged);
    EXPECT_EQ(snapshot(path("pkg")), package);
    EXPECT_FALSE(exists(path("stage.txt")));

    // The rollback ends the update and puts the staged files back, so the very same copy can then
    // run again and be committed.
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(apply(), 0);
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(snapshot(path("inst")), updated());
}

TEST_F(UpdateJournal, AnotherProcessCannotUpdateATreeWhileAnUpdateRuns) {
    CorvaneSetup setup;
    setup.rollback = "TRUE";
    setup.configLines = "JOURNAL=" + path("journal") + "\n";
    // Unlike startWith(), no initCorvane() follows, so the test opens no store before fork() that
    // both processes would share.
    load(setup);
    stageUpdate();
    // The second update touches keep.txt, which the first does not, so the refusal must come from
    // the shared tree and not from a shared file.
    writeAt("stage2/keep.txt", "other");
    writeRef("ref2.txt", {"\\keep.txt"});

    // "up" carries the child's result to the parent, and "down" carries the parent's permission to
    // commit.
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child copies, reports 'a' or 'f', then blocks on the pipe, which holds its update open
    // for as long as the parent needs.
    if (child == 0) {
        char go = 0;
        const char applied = apply() == 0 ? 'a' : 'f';
        (void)!write(up[1], &applied, 1);
        (void)!read(down[0], &go, 1);
        // _exit() leaves without running the test framework's cleanup a second time in the child.
        // Status 3 marks a failed commit.
        _exit(commit() == 0 ? 0 : 3);
    }
    char applied = 0;
    // The read blocks until the child has finished copying, so the parent's attempt below surely
    // falls inside the child's update without any sleep.
    ASSERT_EQ(read(up[0], &applied, 1), 1);
    ASSERT_EQ(applied, 'a');
    const auto midUpdate = snapshot(path("inst"));

    EXPECT_EQ(
        api.applyCopyMaj(inst().c_str(), winPath("stage2").c_str(), winPath("ref2.txt").c_str()),
        1);
    EXPECT_TRUE(has(records(), Error(tv("\tapplyCopyMaj : the tree is being updated by another "
                                        "process ",
                                        inst()))));
    EXPECT_EQ(snapshot(path("inst")), midUpdate);
    // A rollback here returns 0 but must not undo the update that belongs to the other process.
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(snapshot(path("inst")), midUpdate);

    const char go = 'g';
    ASSERT_EQ(write(down[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(snapshot(path("inst")), updated());
    EXPECT_EQ(snapshot(path("stage2")),
              (std::map<std::string, std::string>{{"keep.txt", "other"}}));
}

/* ---- Backups, with and without a journal --------------------------------------------- */

class UpdateBackups : public UpdateJournal, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateBackups, ACommitKeepsFilesNamedLikeBackupsThatTheUpdateDidNotMake) {
    startWith(true, GetParam());
    // Neither app.conf nor notes is installed, so the copy replaces nothing and makes no backup.
    // These two files merely bear the names its backups would have had.
    writeAt("inst/app.conf.BAK", "the administrator's copy");
    writeAt("inst/notes.BAK", "my notes");
    writeAt("stage/app.conf", "new conf");
    writeAt("stage/notes", "new notes");
    writeRef("ref.txt", {"\\app.conf", "\\notes"});
    ASSERT_EQ(apply(), 0);
    mark();
    EXPECT_EQ(commit(), 0);
    const Records commitRecords = newRecords();
    for (const char* name : {"\\app.conf.BAK", "\\notes.BAK"})
        EXPECT_TRUE(has(
            commitRecords,
            Info(tv("\tmajApplied : backup file not made by this update, kept ", inst() + name))))
            << name;
    EXPECT_EQ(snapshot(path("inst")),
              (std::map<std::string, std::string>{{"app.conf", "new conf"},
                                                  {"app.conf.BAK", "the administrator's copy"},
                                                  {"notes", "new notes"},
                                                  {"notes.BAK", "my notes"}}));
}

/* A copy that fails after it created data.db and replaced nothing, rolled back. */
void UpdateJournal::rollBackCreatedFile(bool rollback, bool journal) {
    startWith(rollback, journal);
    writeAt("inst/data.db.BAK", "the user's database");
    writeAt("inst/z.txt.BAK", "the user's z");
    writeAt("inst/z.txt", "old z");
    writeAt("stage/data.db", "new database");
    writeAt("stage/z.txt", "new z");
    // The copy fails at the missing file, after it made data.db.
    writeRef("ref.txt", {"\\data.db", "\\missing.txt", "\\z.txt"});
    // Entries are handled in list order: data.db is created, missing.txt fails, and z.txt is never
    // reached, so it keeps "old z".
    ASSERT_EQ(apply(), 1);
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_TRUE(has(newRecords(), Info(tv("\trollBackCopyMaj : backup file not made by this "
                                          "update, not renamed ",
                                          inst() + "\\data.db.BAK"))));
    // data.db is gone because the update created it. Had the rollback gone by name alone,
    // data.db.BAK would now be data.db, and z.txt.BAK would have replaced "old z".
    EXPECT_EQ(snapshot(path("inst")),
              (std::map<std::string, std::string>{{"data.db.BAK", "the user's database"},
                                                  {"z.txt", "old z"},
                                                  {"z.txt.BAK", "the user's z"}}));
}

TEST_P(UpdateBackups, ARollbackRenamesNothingOntoAFileTheUpdateCreated) {
    rollBackCreatedFile(true, GetParam());
}

// Even with rollback switched off, the created data.db is removed and the same record is logged.
TEST_P(UpdateBackups, ARollbackRenamesNothingOntoAFileCreatedWithRollbackOff) {
    rollBackCreatedFile(false, GetParam());
}

TEST_P(UpdateBackups, ADirectoryInTheWayOfAFileFailsBeforeAnythingIsRenamed) {
    startWith(true, GetParam());
    // The directory conf holds user data where the update wants a file. Treating it as a file to
    // replace would move all of it aside, so the unchanged snapshot also proves that no conf.BAK
    // appeared.
    writeAt("inst/conf/user.txt", "user data");
    writeAt("stage/conf", "a file now");
    writeRef("ref.txt", {"\\conf"});
    const auto before = snapshot(path("inst"));
    EXPECT_EQ(apply(), 1);
    EXPECT_TRUE(has(newRecords(), Error(tv("\tapplyCopyMaj : a directory is in the way of the "
                                           "file ",
                                           inst() + "\\conf"))));
    EXPECT_EQ(snapshot(path("inst")), before);
    // After the failed copy nothing is pending, so both the rollback and the commit succeed
    // without touching the tree.
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(snapshot(path("inst")), before);
}

TEST_P(UpdateBackups, AnEmptyBackupExtensionFallsBackToTheDefault) {
    // startWith() is not used because it marks the log after opening, and the records checked here
    // are written during opening.
    CorvaneSetup setup;
    setup.rollback = "TRUE";
    setup.configLines = "EXT=\n";
    if (GetParam())
        setup.configLines += "JOURNAL=" + path("journal") + "\n";
    load(setup);
    mark();
    ASSERT_EQ(api.initCorvane(), 0);
    const Records opening = newRecords();
    // The setting is first logged as read, with nothing after the colon, and the warning must be
    // the very next record. Both ASSERTs on end() keep the dereference below valid.
    const auto backupRecord =
        std::find(opening.begin(), opening.end(), Info("\tConfiguration backup file : "));
    ASSERT_NE(backupRecord, opening.end()) << ::testing::PrintToString(opening);
    ASSERT_NE(backupRecord + 1, opening.end());
    EXPECT_EQ(*(backupRecord + 1),
              Warn(tv("\tConfiguration backup file empty, the default is used ", ".BAK")));

    stageUpdate();
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(readFile(path("inst/a.txt")), "new a");
    // With an empty extension the backup of a.txt would have the name a.txt itself. The default
    // gives a.txt.BAK, so old and new contents exist side by side.
    EXPECT_EQ(readFile(path("inst/a.txt.BAK")), "old a");
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(readFile(path("inst/a.txt")), "old a");
    EXPECT_FALSE(exists(path("inst/a.txt.BAK")));
}

// Bool() yields false and true, so each of the five tests runs twice, without and with a journal.
INSTANTIATE_TEST_SUITE_P(Journal, UpdateBackups, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The names replace the default numbering in the test report; they
                             // must be unique and free of special characters.
                             return std::string(info.param ? "On" : "Off");
                         });
} // namespace
