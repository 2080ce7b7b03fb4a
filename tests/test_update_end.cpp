/* Ending an update: rollBackCopyMaj, majApplied and deleteMAJ, and what a rollback or a
   commit leaves recorded for a later one. */
#include "test_update_support.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace {
// Runs the calls that end or discard an update on real directories, then checks the return value,
// the log records and what is left on disk. The usual path is applyUpdate, which copies the staged
// files and then calls mark, so that newRecords holds only what the next call writes. What the
// copy recorded lives in the library between calls, so call order decides the outcome: an entry is
// dropped once it is rolled back or committed, and kept when its rollback fails. The record
// helpers return fragments that the cases join in the order the library logs them.
class UpdateEnd : public UpdateTest {
  protected:
    // These are the backslash forms that go to the library and come back in its records. Direct
    // checks on the disk use path() with forward slashes instead.
    std::string inst() const { return winPath("inst"); }
    std::string stage() const { return winPath("stage"); }
    std::string ref() const { return winPath("ref.txt"); }
    std::string a() const { return inst() + "\\a.txt"; }
    std::string n() const { return inst() + "\\sub\\n.txt"; }

    /* An installed tree with a.txt and keep.txt; an update that replaces a.txt and adds
       sub\n.txt. */
    void applyUpdate() {
        // a.txt exists on both sides, so it is a replacement; sub/n.txt exists only in staging, so
        // the copy creates both the file and its directory; keep.txt is not in the reference list
        // and has to survive every outcome.
        writeAt("inst/a.txt", "old a");
        writeAt("inst/keep.txt", "keep");
        writeAt("stage/a.txt", "new a");
        writeAt("stage/sub/n.txt", "new n");
        writeRef("ref.txt", {"\\a.txt", "\\sub\\n.txt"});
        // A failed ASSERT returns from this helper only, which is why the helper is void. The mark
        // that follows cuts off the copy's own records, so a case can compare newRecords with the
        // complete log of the next call.
        ASSERT_EQ(api.applyCopyMaj(inst().c_str(), stage().c_str(), ref().c_str()), 0);
        mark();
    }

    // Both records appear even when there is nothing to undo, so they open the expected log of an
    // empty rollback too.
    static Records rollBackStart() {
        return {Info("Entering rollBackCopyMaj"),
                Info("rollBackCopyMaj done with supervision data ")};
    }
    // The presence check is logged at debug level and the deletion at info level; a case that
    // starts with "INFO" cannot use this fragment as it stands.
    static Records newFileDeleted(const std::string& path) {
        return {Debug(tv("\trollBackCopyMaj : the new file is present ", path)),
                Info(tv("\trollBackCopyMaj : delete new file done ", path))};
    }
    // Takes the installed name, not the backup name: for a.txt the rename goes from a.txt.BAK to
    // a.txt. It has to follow newFileDeleted for the same path, because the rename fails while the
    // new file is still there.
    static Records backupRestored(const std::string& path) {
        return Records{Debug(tv("\trollBackCopyMaj : the origin file exist ", path + ".BAK"))} +
               renameDone(path + ".BAK", path) +
               Records{Info(tv("\trollBackCopyMaj : rename origine file done ", path + ".BAK"))};
    }
    // A missing backup is how the rollback recognises a file that the update created. The same
    // record therefore appears for a replaced file when the copy made no backup.
    static Records noBackup(const std::string& path) {
        return {fileNotExist(path + ".BAK"),
                Info(tv("\trollBackCopyMaj : origin file not exist because it is a creation ",
                        path + ".BAK"))};
    }
    // Returns a single record, so it has to be wrapped in Records{} before it can be joined to the
    // other fragments.
    static LogRecord dirRemoved(const std::string& path) {
        return Info(tv("\trollBackCopyMaj : rollback directory done ", path));
    }
    /* A rollback with nothing recorded. */
    static Records emptyRollBack() { return rollBackStart() + leave("rollBackCopyMaj", 0); }
};

// Each file is finished before the next one starts: a.txt is deleted and its backup renamed back,
// then sub\n.txt is deleted and found to have no backup. Directories come last, since sub can only
// be removed once n.txt is gone. keep.txt is not in the log at all.
TEST_F(UpdateEnd, RollBackAfterACopyWithRollbackOnRestoresTheInstalledTree) {
    start(true);
    applyUpdate();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(newRecords(), (rollBackStart() + newFileDeleted(a()) + backupRestored(a()) +
                             newFileDeleted(n()) + noBackup(n()) +
                             Records{dirRemoved(inst() + "\\sub")} + leave("rollBackCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "keep.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "old a");
    EXPECT_EQ(readFile(path("inst/keep.txt")), "keep");
}

// Without ROLLBACK the copy leaves no a.txt.BAK. The rollback still deletes the new a.txt, then
// takes the missing backup for a creation, so neither version of a.txt remains and the tree holds
// keep.txt alone.
TEST_F(UpdateEnd, RollBackAfterACopyWithRollbackOffRemovesTheReplacedFile) {
    start(false);
    applyUpdate();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(newRecords(), (rollBackStart() + newFileDeleted(a()) + noBackup(a()) +
                             newFileDeleted(n()) + noBackup(n()) +
                             Records{dirRemoved(inst() + "\\sub")} + leave("rollBackCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"keep.txt"}));
}

/* What a rollback has restored is forgotten: a second rollback must not take the restored
   file for a new one and delete it. */
TEST_F(UpdateEnd, ASecondRollBackTouchesNothing) {
    start(true);
    applyUpdate();
    ASSERT_EQ(api.rollBackCopyMaj(), 0);
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    // Comparing the log as well as the tree shows that the second call did not even look at a.txt.
    // With a stale entry it would find "old a" in place, delete it, and have no a.txt.BAK to bring
    // back.
    EXPECT_EQ(newRecords(), emptyRollBack());
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "keep.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "old a");
}

TEST_F(UpdateEnd, NestedDirectoriesAreRemovedInnermostFirst) {
    start(false);
    // The root exists before the copy, so it is not one of the directories the rollback removes;
    // only d1, d2 and d3 are.
    makeDirs(path("inst"));
    writeAt("stage/d1/d2/d3/f.txt", "f");
    writeRef("ref.txt", {"\\d1\\d2\\d3\\f.txt"});
    ASSERT_EQ(api.applyCopyMaj(inst().c_str(), stage().c_str(), ref().c_str()), 0);
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    const std::string f = inst() + "\\d1\\d2\\d3\\f.txt";
    // One file leads to three directory removals. The order d3, d2, d1 is required, because a
    // parent is not empty until its child has gone.
    EXPECT_EQ(newRecords(), (rollBackStart() + newFileDeleted(f) + noBackup(f) +
                             Records{dirRemoved(inst() + "\\d1\\d2\\d3"),
                                     dirRemoved(inst() + "\\d1\\d2"), dirRemoved(inst() + "\\d1")} +
                             leave("rollBackCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), std::vector<std::string>{});
}

/* A new file that cannot be deleted: its backup cannot come back either, both failures are
   reported, the other file and the directory are still handled. Only the failed file stays
   recorded, and a later rollback, once the fault is gone, finishes it. */
TEST_F(UpdateEnd, ANewFileThatCannotBeDeletedIsReportedAndKeptForAnotherTry) {
    start(true);
    applyUpdate();
    // The immutable attribute blocks both deleting a.txt and renaming another file onto it, so a
    // single fault triggers both error paths. Setting it needs privileges and a file system that
    // supports it; where it cannot be set, the case stops at the ASSERT.
    ImmutableGuard guard{path("inst/a.txt")};
    ASSERT_TRUE(setImmutable(path("inst/a.txt"), true)) << "chattr +i is needed for this case";

    EXPECT_EQ(api.rollBackCopyMaj(), 1);
    // Code 5 is access denied, from the deletion; code 183 is already exists, from renaming the
    // backup onto the file that is still there. The rollback then goes on to n.txt and sub, and
    // the failure shows only in the two errors and the final result of 1.
    EXPECT_EQ(newRecords(),
              (rollBackStart() +
               Records{Debug(tv("\trollBackCopyMaj : the new file is present ", a())),
                       Warn("\t\tDeleteFile error : " + a() + " - GetLastError : 5\n"),
                       Error(tv("\trollBackCopyMaj : error delete new file ", a())),
                       Debug(tv("\trollBackCopyMaj : the origin file exist ", a() + ".BAK")),
                       Debug("\tEntering NU_RenameFile"),
                       Warn(tv("\t\tRenameFile KO from ", a() + ".BAK")),
                       Warn(tv("\t\t\tto ", a()) + "  - GetLastError : 183"),
                       Debug("\t    [out] Result  = \"0\""), Debug("\tLeaving NU_RenameFile"),
                       Error(tv("\trollBackCopyMaj : error in rollback file ", a() + ".BAK"))} +
               newFileDeleted(n()) + noBackup(n()) + Records{dirRemoved(inst() + "\\sub")} +
               leave("rollBackCopyMaj", 1)));
    // Both versions of a.txt are still on disk, the new one under its own name and the old one as
    // a.txt.BAK, which is what makes a later attempt possible.
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "a.txt.BAK", "keep.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "new a");

    ASSERT_TRUE(setImmutable(path("inst/a.txt"), false));
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    // The second log has no record for n.txt or sub: they were undone the first time and
    // forgotten, although that call returned 1. Entries are dropped one by one, not all together
    // on success.
    EXPECT_EQ(newRecords(), (rollBackStart() + newFileDeleted(a()) + backupRestored(a()) +
                             leave("rollBackCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "keep.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "old a");
}

/* A directory that still holds a file the update did not write is not removed; that is a
   failure, and the directory stays recorded. */
TEST_F(UpdateEnd, ADirectoryThatStillHoldsAFileFailsTheRollBack) {
    start(false, "INFO");
    applyUpdate();
    // Written after the copy, so the update has no record of it. The rollback deletes n.txt, but
    // sub is then still not empty and its removal fails.
    writeAt("inst/sub/foreign.txt", "not ours");
    EXPECT_EQ(api.rollBackCopyMaj(), 1);
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(
                  tv("\trollBackCopyMaj : error in rollback directory done ", inst() + "\\sub"))}));
    EXPECT_EQ(readFile(path("inst/sub/foreign.txt")), "not ours");

    ASSERT_EQ(unlink(path("inst/sub/foreign.txt").c_str()), 0);
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    // With the foreign file gone, the retry has one thing left to do. a.txt and n.txt are absent
    // from the log because the first rollback had already dealt with them.
    EXPECT_EQ(newRecords(), (Records{Info("Entering rollBackCopyMaj"),
                                     Info("rollBackCopyMaj done with supervision data "),
                                     dirRemoved(inst() + "\\sub")} +
                             leave("rollBackCopyMaj", 0)));
}

// Having nothing to undo counts as success: the call returns 0 and logs only its start and its
// end.
TEST_F(UpdateEnd, RollBackWithNothingRecorded) {
    start(true);
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(newRecords(), emptyRollBack());
}

/* A commit is final: a rollback after it must not delete the committed files. */
TEST_F(UpdateEnd, ARollBackAfterACommitTouchesNothing) {
    start(true);
    applyUpdate();
    ASSERT_EQ(api.majApplied(inst().c_str(), ref().c_str(), stage().c_str()), 0);
    mark();
    // If the commit had left its entries recorded, this call would delete the new a.txt and find
    // no a.txt.BAK to restore, losing both versions, and would also remove sub\n.txt.
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(newRecords(), emptyRollBack());
    EXPECT_EQ(tree(path("inst")),
              (std::vector<std::string>{"a.txt", "keep.txt", "sub/", "sub/n.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "new a");
    EXPECT_EQ(readFile(path("inst/sub/n.txt")), "new n");
}

/* Two replaced files: both backups deleted, then the staging tree. The staging path is used
   with its first doubled backslash made single. */
TEST_F(UpdateEnd, MajAppliedWithRollbackOnDeletesTheBackupsAndTheStagingTree) {
    start(true);
    writeAt("inst/a.txt", "old a");
    writeAt("inst/b.txt", "old b");
    writeAt("stage/a.txt", "new a");
    writeAt("stage/b.txt", "new b");
    // This file is not in ref.txt, so the copy does not install it, but it still has to disappear:
    // the commit deletes the whole staging tree and not just the listed files.
    writeAt("stage/deep/x.txt", "x");
    writeRef("ref.txt", {"\\a.txt", "\\b.txt"});
    ASSERT_EQ(api.applyCopyMaj(inst().c_str(), stage().c_str(), ref().c_str()), 0);
    mark();

    // The opening record shows the path exactly as it was passed, with two backslashes before
    // "stage". The later records show stage() with one, so the path is changed after the
    // parameters are traced.
    const std::string doubled = win(dir()) + "\\\\stage";
    EXPECT_EQ(api.majApplied(inst().c_str(), ref().c_str(), doubled.c_str()), 0);
    const std::string b = inst() + "\\b.txt";
    // The backups go in the order of the reference list, a.txt then b.txt, and the staging tree is
    // deleted only after both.
    EXPECT_EQ(newRecords(),
              (enter("majApplied",
                     {{"Destination ", inst()}, {"FileRef ", ref()}, {"Origine ", doubled}}) +
               Records{Info("\tmajApplied : delete of all backup files "),
                       Debug(tv("\tmajApplied : backup file exist ", a() + ".BAK")),
                       Info(tv("\tmajApplied : delete backup file done ", a() + ".BAK")),
                       Debug(tv("\tmajApplied : backup file exist ", b + ".BAK")),
                       Info(tv("\tmajApplied : delete backup file done ", b + ".BAK")),
                       Info("\tmajApplied : delete MAJ files and directories "),
                       Debug(tv("\tmajApplied : the directory exist ", stage())),
                       Info(tv("\tmajApplied : delete MAJ done", stage()))} +
               leave("majApplied", 0)));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "new a");
    EXPECT_FALSE(exists(path("stage")));
}

/* With ROLLBACK off no backup is looked at: a file that only looks like one stays. */
TEST_F(UpdateEnd, MajAppliedWithRollbackOffOnlyDeletesTheStagingTree) {
    start(false);
    applyUpdate();
    // Created after the copy, with the very name a backup of a.txt would have. The expected log
    // has no backup step at all, so the setting is enough to skip it, whatever lies on disk.
    writeAt("inst/a.txt.BAK", "not a backup of this update");
    EXPECT_EQ(api.majApplied(inst().c_str(), ref().c_str(), stage().c_str()), 0);
    EXPECT_EQ(newRecords(),
              (enter("majApplied",
                     {{"Destination ", inst()}, {"FileRef ", ref()}, {"Origine ", stage()}}) +
               Records{Info("\tmajApplied : delete MAJ files and directories "),
                       Debug(tv("\tmajApplied : the directory exist ", stage())),
                       Info(tv("\tmajApplied : delete MAJ done", stage()))} +
               leave("majApplied", 0)));
    EXPECT_EQ(readFile(path("inst/a.txt.BAK")), "not a backup of this update");
    EXPECT_FALSE(exists(path("stage")));
}

/* A missing staging directory: emptying it succeeds with nothing to do, removing it fails
   (after the removal's own pause and second attempt). */
TEST_F(UpdateEnd, MajAppliedWithAMissingOrigineFails) {
    start(false);
    const std::string missing = winPath("no-stage");
    EXPECT_EQ(api.majApplied(inst().c_str(), ref().c_str(), missing.c_str()), 1);
    // The debug record says the directory exists although it does not, because it is logged once
    // the emptying step has returned success. Both removal attempts, each with code 2 for file not
    // found, are held in a single warning with line breaks inside.
    EXPECT_EQ(newRecords(),
              (enter("majApplied",
                     {{"Destination ", inst()}, {"FileRef ", ref()}, {"Origine ", missing}}) +
               Records{Info("\tmajApplied : delete MAJ files and directories "),
                       Debug(tv("\tmajApplied : the directory exist ", missing)),
                       Warn("\t\tRemoveEmptyDirectory error : " + missing +
                            " - GetLastError : 2\n\t\tRemoveEmptyDirectory retry error : " +
                            missing + " - GetLastError : 2\n"),
                       Error(tv("\tmajApplied : error delete empty directory ", missing))} +
               leave("majApplied", 1)));
}

/* A backup that cannot be deleted does not fail the commit; it stays on disk, and the
   committed update is not rolled back later. */
TEST_F(UpdateEnd, MajAppliedKeepsABackupThatCannotBeDeleted) {
    start(true);
    applyUpdate();
    // Only the backup is made immutable, so the installed a.txt is already the new version and the
    // commit has just this one deletion to fail on.
    ImmutableGuard guard{path("inst/a.txt.BAK")};
    ASSERT_TRUE(setImmutable(path("inst/a.txt.BAK"), true)) << "chattr +i is needed for this case";

    EXPECT_EQ(api.majApplied(inst().c_str(), ref().c_str(), stage().c_str()), 0);
    // The failed deletion is logged as a warning, not an error, and the result stays 0. n.txt was
    // created by the update, so its missing backup is only an info record. The staging tree is
    // deleted in spite of the leftover.
    EXPECT_EQ(newRecords(),
              (enter("majApplied",
                     {{"Destination ", inst()}, {"FileRef ", ref()}, {"Origine ", stage()}}) +
               Records{Info("\tmajApplied : delete of all backup files "),
                       Debug(tv("\tmajApplied : backup file exist ", a() + ".BAK")),
                       Warn("\t\tDeleteFile error : " + a() + ".BAK - GetLastError : 5\n"),
                       Warn(tv("\tmajApplied : error delete backup file ", a() + ".BAK")),
                       fileNotExist(n() + ".BAK"),
                       Info(tv("\tmajApplied : delete not done because backup file not present ",
                               n() + ".BAK")),
                       Info("\tmajApplied : delete MAJ files and directories "),
                       Debug(tv("\tmajApplied : the directory exist ", stage())),
                       Info(tv("\tmajApplied : delete MAJ done", stage()))} +
               leave("majApplied", 0)));
    EXPECT_EQ(readFile(path("inst/a.txt.BAK")), "old a");
    EXPECT_FALSE(exists(path("stage")));

    // a.txt.BAK is still on disk here, so a rollback that kept the entry could put "old a" back
    // over a committed file. The empty log shows that the entry went with the commit.
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(newRecords(), emptyRollBack());
    EXPECT_EQ(readFile(path("inst/a.txt")), "new a");
}

/* Destination and FileRef are only traced; a null Origine is refused without work. */
TEST_F(UpdateEnd, MajAppliedNullParameters) {
    start(false);
    writeAt("stage/x.txt", "x");
    EXPECT_EQ(api.majApplied(nullptr, nullptr, stage().c_str()), 0);
    EXPECT_FALSE(exists(path("stage")));
    // The first call has just deleted the staging tree, so it is built again to show that the
    // second call leaves it alone.
    writeAt("stage/x.txt", "x");
    mark();
    EXPECT_EQ(api.majApplied(inst().c_str(), ref().c_str(), nullptr), 1);
    // The null pointer is traced as "[null]", and nothing is logged between entry and exit.
    EXPECT_EQ(newRecords(),
              (enter("majApplied",
                     {{"Destination ", inst()}, {"FileRef ", ref()}, {"Origine ", "[null]"}}) +
               leave("majApplied", 1)));
    EXPECT_EQ(readFile(path("stage/x.txt")), "x");
}

TEST_F(UpdateEnd, DeleteMajOnAMissingDirectoryFails) {
    start(false);
    writeAt("other/x.txt", "x");
    // Taken before the call over the whole test directory, so the comparison also catches a
    // directory created by mistake or damage to other/.
    const auto before = snapshot(dir());
    const std::string missing = winPath("missing");
    EXPECT_EQ(api.deleteMAJ(missing.c_str()), 1);
    // Unlike majApplied, deleteMAJ checks first that the directory exists, so a missing one gives
    // an error at once, with no removal attempt and no retry.
    EXPECT_EQ(newRecords(),
              (enter("deleteMAJ", {{"DeleteMaj ", missing}}) +
               Records{dirNotPresent(missing),
                       Error(tv("\tdeleteMAJ : error the directory to delete is not existing ",
                                missing))} +
               leave("deleteMAJ", 1)));
    EXPECT_EQ(snapshot(dir()), before);

    mark();
    EXPECT_EQ(api.deleteMAJ(nullptr), 1);
    EXPECT_EQ(newRecords(),
              (enter("deleteMAJ", {{"DeleteMaj ", "[null]"}}) + leave("deleteMAJ", 1)));
}

TEST_F(UpdateEnd, DeleteMajRemovesAWholeTree) {
    start(false);
    writeAt("tmaj/a.txt", "a");
    writeAt("tmaj/sub/b.txt", "b");
    writeAt("tmaj/sub/deeper/c.txt", "c");
    // An empty directory has no file to lead the deletion to it, and tmaj-sibling shares its first
    // characters with the target. The first must go with the tree and the second must stay.
    makeDirs(path("tmaj/empty"));
    writeAt("tmaj-sibling/keep.txt", "keep");
    const std::string target = winPath("tmaj");
    EXPECT_EQ(api.deleteMAJ(target.c_str()), 0);
    // The log has the same two steps however many files the tree holds; single deletions are not
    // reported when they succeed.
    EXPECT_EQ(newRecords(),
              (enter("deleteMAJ", {{"DeleteMaj ", target}}) +
               Records{Debug(tv("\tdeleteMAJ : the directory exist it can be emptied ", target)),
                       Info(tv("\tdeleteMAJ : delete directory done ", target))} +
               leave("deleteMAJ", 0)));
    EXPECT_FALSE(exists(path("tmaj")));
    EXPECT_EQ(readFile(path("tmaj-sibling/keep.txt")), "keep");
}

TEST_F(UpdateEnd, DeleteMajStopsAtAFileThatCannotBeDeleted) {
    start(false, "INFO");
    writeAt("tmaj/sub/stuck.txt", "stuck");
    // The immutable file sits one level down, so the failure has to travel up from sub to the
    // call's result.
    ImmutableGuard guard{path("tmaj/sub/stuck.txt")};
    ASSERT_TRUE(setImmutable(path("tmaj/sub/stuck.txt"), true)) << "chattr +i is needed";
    const std::string target = winPath("tmaj");
    EXPECT_EQ(api.deleteMAJ(target.c_str()), 1);
    // There is just one error, for emptying the tree. No error for the directory itself follows,
    // so its removal is not attempted once an element is stuck.
    EXPECT_EQ(
        only(newRecords(), "ERROR"),
        (Records{Error(tv("\tdeleteMAJ : error during elements of directory delete", target))}));
    EXPECT_EQ(readFile(path("tmaj/sub/stuck.txt")), "stuck");
}

/* A staging tree holding links to a directory and to a file outside it: deleting the tree
   removes the links, never what they point to. */
class UpdateEndLinks : public UpdateEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(UpdateEndLinks, LeaveTheTargetsOfLinksIntact) {
    start(true);
    writeAt("outside/f1.txt", "one");
    writeAt("outside/sub/f2.txt", "two");
    writeAt("lone.txt", "lone");
    writeAt("stage/x.txt", "x");
    makeDirs(path("stage/sub"));
    // Three shapes are covered: a directory link below the top level, one directly in the staging
    // tree, and a link to a file. A recursive delete that followed either directory link would
    // empty outside/.
    ASSERT_EQ(symlink(path("outside").c_str(), path("stage/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("stage/toplink").c_str()), 0);
    ASSERT_EQ(symlink(path("lone.txt").c_str(), path("stage/filelink").c_str()), 0);
    const auto outside = snapshot(path("outside"));
    // The three entries are f1.txt, sub/ and sub/f2.txt. Checking the count first keeps the later
    // comparison from passing on two empty snapshots.
    ASSERT_EQ(outside.size(), 3u);

    const std::string staging = stage();
    // The parameter is a char pointer, so it is turned into a string to compare the text and not
    // the address. No copy ran here and neither inst nor ref.txt was written, yet majApplied is
    // expected to return 0.
    if (std::string(GetParam()) == "deleteMAJ")
        EXPECT_EQ(api.deleteMAJ(staging.c_str()), 0);
    else
        EXPECT_EQ(api.majApplied(inst().c_str(), ref().c_str(), staging.c_str()), 0);
    EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
    EXPECT_FALSE(exists(path("stage")));
    EXPECT_EQ(snapshot(path("outside")), outside);
    EXPECT_EQ(readFile(path("lone.txt")), "lone");
}

INSTANTIATE_TEST_SUITE_P(Exports, UpdateEndLinks, ::testing::Values("deleteMAJ", "majApplied"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The export's name becomes the suffix of the test name, so a failure
                             // shows which of the two calls followed a link.
                             return std::string(info.param);
                         });
} // namespace
