/* applyCopyMaj: copying a staging tree into the installed tree, with backups (ROLLBACK on)
   or deletions (ROLLBACK off) of the files it replaces. */
#include "test_update_support.h"

#include <string>
#include <vector>

namespace {
// The fixture's usual run is start, writeAt for both trees, writeRef, apply, then one comparison
// of the whole log and one of the disk. The expected log is built by adding Records in the order
// they are logged, so a record that is missing, extra or out of place fails the test. Tests that
// need other roots call the API themselves.
class UpdateApply : public UpdateTest {
  protected:
    // These three are the paths as the API gets them. Reference entries start with a backslash, so
    // plain concatenation joins them: inst() + "\\a.txt" is the installed file. Checks on disk go
    // through path() with forward slashes instead.
    std::string inst() const { return winPath("inst"); }
    std::string stage() const { return winPath("stage"); }
    std::string ref() const { return winPath("ref.txt"); }

    int apply() { return api.applyCopyMaj(inst().c_str(), stage().c_str(), ref().c_str()); }
    // Holds only for calls made with the three default paths; a test that passes another path
    // spells out its own enter() so that the record shows the argument as given.
    Records opening() const {
        return enter("applyCopyMaj",
                     {{"Destination ", inst()}, {"Source ", stage()}, {"FileRef ", ref()}});
    }
    // The entry keeps its leading backslash. These two records are expected for file entries only:
    // a listed directory, or an entry that is refused, is logged without them.
    Records paths(const std::string& entry) const {
        return {Debug(tv("\tapplyCopyMaj : source file ", stage() + entry)),
                Debug(tv("\t\tdestination file ", inst() + entry))};
    }
};

/* The replacement of one installed file with ROLLBACK on, record by record: the old file is
   renamed to its backup path in its own nested scope, the new one copied in its own, and the
   destination recorded last. */
TEST_F(UpdateApply, ReplacementWithRollbackOnIsTracedStepByStep) {
    start(true);
    writeAt("inst/a.txt", "old");
    writeAt("stage/a.txt", "new");
    writeRef("ref.txt", {"\\a.txt"});
    EXPECT_EQ(apply(), 0);

    const std::string source = stage() + "\\a.txt";
    const std::string destination = inst() + "\\a.txt";
    // The suffix goes after the full name, extension included: a.txt is kept as a.txt.BAK.
    const std::string backup = destination + ".BAK";
    // The lookup of the backup logs its own fileNotExist record before the "no existing backup
    // file" one, so both are expected, in that order, ahead of the rename.
    EXPECT_EQ(newRecords(),
              (opening() + readList({"\\a.txt"}) + paths("\\a.txt") +
               Records{Debug(tv("applyCopyMaj : destination file already exist ", destination)),
                       Debug(tv("\tfichier destination backup ", backup)), fileNotExist(backup),
                       Debug(tv("\tapplyCopyMaj : no existing backup file ", backup))} +
               renameDone(destination, backup) +
               Records{Debug(tv("\tapplyCopyMaj : creation of backup file done ", backup)),
                       Info(tv("\tapplyCopyMaj : new backup file created ", backup))} +
               copyDone(source, destination) +
               Records{Info(tv("\tapplyCopyMaj : copy new file done from ", source)),
                       Info(tv("\t\tto ", destination)), fileRecorded(destination)} +
               leave("applyCopyMaj", 0)));
    EXPECT_EQ(readFile(path("inst/a.txt")), "new");
    EXPECT_EQ(readFile(path("inst/a.txt.BAK")), "old");
    // The staged file is still there, so the installation copies from the staging tree and does
    // not move out of it.
    EXPECT_EQ(readFile(path("stage/a.txt")), "new");
}

/* A new file in a new subdirectory: every missing level is reported, created outermost first
   and recorded; the file is recorded before its two Info records. The ROLLBACK setting
   does not matter for a new file. */
class UpdateApplyNewFile : public UpdateApply, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateApplyNewFile, IsCreatedInNewSubdirectoriesAndRecorded) {
    start(GetParam());
    // Only the root is made here, which leaves both sub and sub\deep for the call to create.
    makeDirs(path("inst"));
    writeAt("stage/sub/deep/n.txt", "fresh");
    // The entry names the file alone. Its directories are not listed, so they have to be derived
    // from the file's own path.
    writeRef("ref.txt", {"\\sub\\deep\\n.txt"});
    EXPECT_EQ(apply(), 0);

    const std::string source = stage() + "\\sub\\deep\\n.txt";
    const std::string destination = inst() + "\\sub\\deep\\n.txt";
    // Missing levels are reported from the deepest up (sub\deep, then sub) but recorded from the
    // top down (sub, then sub\deep), since a parent must exist before its child. The message for a
    // new file also differs from the one for a replacement: "copy file done from" has no "new" and
    // no trailing space.
    EXPECT_EQ(newRecords(),
              (opening() + readList({"\\sub\\deep\\n.txt"}) + paths("\\sub\\deep\\n.txt") +
               Records{fileNotExist(destination), dirNotPresent(inst() + "\\sub\\deep"),
                       dirNotPresent(inst() + "\\sub"), dirRecorded(inst() + "\\sub"),
                       dirRecorded(inst() + "\\sub\\deep")} +
               copyDone(source, destination) +
               Records{fileRecorded(destination),
                       Info(tv("\tapplyCopyMaj : copy file done from", source)),
                       Info(tv("\t\tto ", destination))} +
               leave("applyCopyMaj", 0)));
    EXPECT_EQ(readFile(path("inst/sub/deep/n.txt")), "fresh");
}

// Runs the test once per setting with the same expected log, which is what shows that the setting
// makes no difference here.
INSTANTIATE_TEST_SUITE_P(Rollback, UpdateApplyNewFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

// Three generations meet: "older" in the backup, "old" installed and "new" staged. Only one backup
// is kept, so "older" is lost and the other two each move on one step.
TEST_F(UpdateApply, AnOlderBackupIsDeletedBeforeTheRename) {
    start(true);
    writeAt("inst/a.txt", "old");
    writeAt("inst/a.txt.BAK", "older");
    writeAt("stage/a.txt", "new");
    writeRef("ref.txt", {"\\a.txt"});
    EXPECT_EQ(apply(), 0);

    const std::string source = stage() + "\\a.txt";
    const std::string destination = inst() + "\\a.txt";
    const std::string backup = destination + ".BAK";
    // Compared with a first replacement, the two records about an absent backup give way to
    // "already exist" and "delete backup file done". The deletion comes before the rename because
    // the backup's name has to be free by then.
    EXPECT_EQ(newRecords(),
              (opening() + readList({"\\a.txt"}) + paths("\\a.txt") +
               Records{Debug(tv("applyCopyMaj : destination file already exist ", destination)),
                       Debug(tv("\tfichier destination backup ", backup)),
                       Debug(tv("\tapplyCopyMaj : backup file already exist ", backup)),
                       Info(tv("\tapplyCopyMaj : delete backup file done ", backup))} +
               renameDone(destination, backup) +
               Records{Debug(tv("\tapplyCopyMaj : creation of backup file done ", backup)),
                       Info(tv("\tapplyCopyMaj : new backup file created ", backup))} +
               copyDone(source, destination) +
               Records{Info(tv("\tapplyCopyMaj : copy new file done from ", source)),
                       Info(tv("\t\tto ", destination)), fileRecorded(destination)} +
               leave("applyCopyMaj", 0)));
    // The listing is exact, so it also rules out a second backup under some other name.
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "a.txt.BAK"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "new");
    EXPECT_EQ(readFile(path("inst/a.txt.BAK")), "old");
}

TEST_F(UpdateApply, WithRollbackOffTheReplacedFileIsDeleted) {
    start(false);
    writeAt("inst/a.txt", "old");
    writeAt("stage/a.txt", "new");
    writeRef("ref.txt", {"\\a.txt"});
    EXPECT_EQ(apply(), 0);

    const std::string source = stage() + "\\a.txt";
    const std::string destination = inst() + "\\a.txt";
    // No backup path is worked out and nothing is renamed: the old file is deleted, then the new
    // one copied. The destination is still recorded at the end, as with ROLLBACK on.
    EXPECT_EQ(newRecords(),
              (opening() + readList({"\\a.txt"}) + paths("\\a.txt") +
               Records{Debug(tv("applyCopyMaj : destination file already exist ", destination)),
                       Info(tv("\tapplyCopyMaj : delete old file done ", destination))} +
               copyDone(source, destination) +
               Records{Info(tv("\tapplyCopyMaj : copy new file done from ", source)),
                       Info(tv("\t\tto ", destination)), fileRecorded(destination)} +
               leave("applyCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "new");
}

/* The copy stops at the first entry that fails; the entries after it in ascending order
   are not touched, the ones before stay done and recorded. */
TEST_F(UpdateApply, AListedFileMissingFromTheStagingTreeEndsTheCopy) {
    start(false);
    makeDirs(path("inst"));
    writeAt("stage/a.txt", "a");
    writeAt("stage/c.txt", "c");
    // b.txt is listed but not staged, with one good entry on each side of it: a.txt shows what
    // happens before the failure, c.txt what happens after.
    writeRef("ref.txt", {"\\a.txt", "\\b.txt", "\\c.txt"});
    EXPECT_EQ(apply(), 1);

    const std::string source = stage() + "\\b.txt";
    const std::string destination = inst() + "\\b.txt";
    const Records all = newRecords();
    EXPECT_EQ(only(all, "ERROR"),
              (Records{Error(tv("\tapplyCopyMaj : error copy file from ", source)),
                       Error(tv("\t\tto ", destination))}));
    // Guards the slice below, since going back nine records from the end of a shorter log would be
    // undefined. The nine are five from the copy's nested scope, two errors and the two of
    // leave().
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(Records(all.end() - 9, all.end()),
              (Records{Debug("\tEntering NU_CopyFile"), Warn(tv("\t\tCopyFile KO from ", source)),
                       Warn(tv("\t\t\tto ", destination) + "  - GetLastError : 2"),
                       Debug("\t    [out] Result  = \"0\""), Debug("\tLeaving NU_CopyFile"),
                       Error(tv("\tapplyCopyMaj : error copy file from ", source)),
                       Error(tv("\t\tto ", destination))} +
               leave("applyCopyMaj", 1)));
    // Reading the list logs every entry, c.txt among them, so the search for that name may only
    // start after the opening and the list records.
    const std::size_t read = opening().size() + readList({"\\a.txt", "\\b.txt", "\\c.txt"}).size();
    // From here to the end no record may name c.txt, which shows that the entry was not even
    // looked at, not just that its file is absent.
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(read); it != all.end(); ++it)
        EXPECT_EQ(it->text.find("c.txt"), std::string::npos) << *it;
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt"}));
}

/* A Destination with a trailing backslash: the per-file paths have their first doubled
   backslash collapsed; directory paths are used as joined. */
TEST_F(UpdateApply, ADestinationWithATrailingBackslashIsCollapsedForFilesOnly) {
    start(true);
    writeAt("inst/a.txt", "old");
    writeAt("stage/a.txt", "new");
    writeRef("ref.txt", {"\\a.txt", "\\logs\\"});
    // Joined with "\\a.txt" this root gives inst\\a.txt, with two backslashes in the middle; the
    // records for the file are expected with one.
    const std::string root = inst() + "\\";
    EXPECT_EQ(api.applyCopyMaj(root.c_str(), stage().c_str(), ref().c_str()), 0);

    const std::string source = stage() + "\\a.txt";
    const std::string destination = inst() + "\\a.txt";
    const std::string backup = destination + ".BAK";
    const std::string logs = inst() + "\\\\logs";
    // enter() is written out because the Destination record shows the argument as passed, with its
    // trailing backslash, while the file records show the collapsed path.
    EXPECT_EQ(newRecords(),
              (enter("applyCopyMaj",
                     {{"Destination ", root}, {"Source ", stage()}, {"FileRef ", ref()}}) +
               readList({"\\a.txt", "\\logs\\"}) + paths("\\a.txt") +
               Records{Debug(tv("applyCopyMaj : destination file already exist ", destination)),
                       Debug(tv("\tfichier destination backup ", backup)), fileNotExist(backup),
                       Debug(tv("\tapplyCopyMaj : no existing backup file ", backup))} +
               renameDone(destination, backup) +
               Records{Debug(tv("\tapplyCopyMaj : creation of backup file done ", backup)),
                       Info(tv("\tapplyCopyMaj : new backup file created ", backup))} +
               copyDone(source, destination) +
               Records{Info(tv("\tapplyCopyMaj : copy new file done from ", source)),
                       Info(tv("\t\tto ", destination)), fileRecorded(destination),
                       dirNotPresent(logs), dirRecorded(logs)} +
               leave("applyCopyMaj", 0)));
    // The doubled backslash matters only in the log: on disk the directory lands directly under
    // inst.
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "a.txt.BAK", "logs/"}));
}

TEST_F(UpdateApply, AMissingReferenceFileIsCreatedFromTheStagingTree) {
    // The level matters to the test: the slice below counts positions in the log, and those depend
    // on which records the level lets through.
    start(false, "INFO");
    makeDirs(path("inst"));
    writeAt("stage/a.txt", "a");
    makeDirs(path("stage/logs"));
    EXPECT_EQ(apply(), 0);

    const Records all = newRecords();
    ASSERT_GE(all.size(), 5u);
    // Skips the first two records and takes the next three: the file is found missing, its
    // creation is announced, and createRefFile starts. The rest of that nested log is not
    // compared.
    EXPECT_EQ(Records(all.begin() + 2, all.begin() + 5),
              (Records{fileNotExist(ref()),
                       Info(tv("\tapplyCopyMaj : creation of reference file", ref())),
                       Info("Entering createRefFile")}));
    EXPECT_EQ(only(all, "ERROR"), Records{});
    // The generated list holds the empty directory too, marked by a closing backslash, which is
    // how logs/ can reach the installed tree in the same call.
    EXPECT_EQ(readFile(path("ref.txt")), refBytes({"\\a.txt", "\\logs\\"}));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt", "logs/"}));
}

/* A reference file that cannot be read copies nothing and fails, instead of passing as an
   empty update; an existing empty one is an empty update. */
TEST_F(UpdateApply, AReferenceFileThatDoesNotOpenFailsTheCopy) {
    start(false);
    makeDirs(path("inst"));
    writeAt("stage/a.txt", "a");

    // A directory in the place of the reference file exists, so no reference file is made.
    makeDirs(path("ref.txt"));
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(newRecords(),
              (opening() + readListFailed() +
               Records{Error(tv("\tapplyCopyMaj : error open reference file ", ref()))} +
               leave("applyCopyMaj", 1)));

    // A reference file in a directory that does not exist cannot be made either.
    mark();
    // Neither no nor no/such exists, so this time the attempt to create the list is made and
    // fails, unlike in the first case.
    const std::string unreachable = winPath("no/such/ref.txt");
    EXPECT_EQ(api.applyCopyMaj(inst().c_str(), stage().c_str(), unreachable.c_str()), 1);
    const Records all = newRecords();
    // Two errors are expected because the failed creation does not end the call by itself: the
    // list is still opened afterwards, and that second failure gives the result 1.
    EXPECT_EQ(only(all, "ERROR"),
              (Records{Error(tv("\tcreateRefFile : error write reference file ", unreachable)),
                       Error(tv("\tapplyCopyMaj : error open reference file ", unreachable))}));
    EXPECT_EQ(Records(all.end() - 5, all.end()),
              (readListFailed() +
               Records{Error(tv("\tapplyCopyMaj : error open reference file ", unreachable))} +
               leave("applyCopyMaj", 1)));
    EXPECT_EQ(tree(path("inst")), std::vector<std::string>{});

    // Starts a new stretch of the log, so that the errors of the two failed calls are not compared
    // with this successful one.
    mark();
    writeFile(path("empty.txt"), "");
    const std::string empty = winPath("empty.txt");
    EXPECT_EQ(api.applyCopyMaj(inst().c_str(), stage().c_str(), empty.c_str()), 0);
    // The counterpart to the failures: a file that opens but holds no lines gives an empty list,
    // no error and the result 0.
    EXPECT_EQ(newRecords(),
              (enter("applyCopyMaj",
                     {{"Destination ", inst()}, {"Source ", stage()}, {"FileRef ", empty}}) +
               readList({}) + leave("applyCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), std::vector<std::string>{});
}

/* Entries that leave a root write nothing: each case has something at the place the joined
   path points to, which the copy would replace or create without the check. */
TEST_F(UpdateApply, EntriesThatLeaveTheRootAreRefused) {
    start(true);
    writeAt("s/stage/a.txt", "a");
    writeAt("s/victim.txt", "evil");
    writeAt("d/victim.txt", "precious");
    // Bait for the entry with no leading separator: "x.txt" appended to s\stage gives
    // s\stagex.txt, and appended to d\inst gives d\instx.txt, both beside the roots instead of
    // inside them.
    writeAt("s/stagex.txt", "evil");
    writeAt("d/instx.txt", "precious");
    makeDirs(path("d/inst"));
    const std::string destination = winPath("d/inst");
    const std::string source = winPath("s/stage");
    struct Case {
        // The text written to the reference file; entry is the form the error record shows. They
        // differ only for directories, whose closing backslash is gone by then.
        std::string line;
        std::string entry;
    };
    // The third case starts inside the root: a.txt goes down one level, the first ".." cancels it
    // and the second one leaves. A check of the first component alone would let it through.
    const std::vector<Case> cases{
        {"\\..\\victim.txt", "\\..\\victim.txt"},
        {"/../victim.txt", "/../victim.txt"},
        {"\\a.txt\\..\\..\\victim.txt", "\\a.txt\\..\\..\\victim.txt"},
        {"x.txt", "x.txt"},
        {"\\..\\newdir\\", "\\..\\newdir"},
        {"..\\", ".."},
    };
    // Covers the whole test directory and not just the destination, because the damage would
    // appear beside the roots.
    const auto before = snapshot(dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeRef("ref.txt", {c.line});
        mark();
        EXPECT_EQ(api.applyCopyMaj(destination.c_str(), source.c_str(), ref().c_str()), 1);
        // The refusal directly follows the reading of the list: no source or destination record
        // comes between, so the entry is rejected before any work on its paths.
        EXPECT_EQ(
            newRecords(),
            (enter("applyCopyMaj",
                   {{"Destination ", destination}, {"Source ", source}, {"FileRef ", ref()}}) +
             readList({c.line}) +
             Records{Error(tv("\tapplyCopyMaj : entry outside the directory ", c.entry))} +
             leave("applyCopyMaj", 1)));
        auto after = snapshot(dir());
        // The reference file is rewritten for each case, so it is removed from both sides before
        // they are compared.
        after.erase("ref.txt");
        auto expected = before;
        expected.erase("ref.txt");
        EXPECT_EQ(after, expected);
    }
}

/* A replacement whose copy fails after the backup was made is recorded, after the copy's
   error records, so that a rollback puts the previous version back. */
TEST_F(UpdateApply, AFailedCopyOfAReplacementIsRecordedForTheRollback) {
    start(true);
    writeAt("inst/a.txt", "old");
    // The staging directory exists but is empty. The listed a.txt therefore fails only at the
    // copy, when the installed file has already been renamed to its backup.
    makeDirs(path("stage"));
    writeRef("ref.txt", {"\\a.txt"});
    EXPECT_EQ(apply(), 1);

    const std::string source = stage() + "\\a.txt";
    const std::string destination = inst() + "\\a.txt";
    const std::string backup = destination + ".BAK";
    const Records all = newRecords();
    // Twelve records are ten from the new backup to the recorded destination, plus the two of
    // leave(); a shorter log would make the slice below run off its start.
    ASSERT_GE(all.size(), 12u);
    EXPECT_EQ(Records(all.end() - 12, all.end()),
              (Records{Info(tv("\tapplyCopyMaj : new backup file created ", backup)),
                       Debug("\tEntering NU_CopyFile"), Warn(tv("\t\tCopyFile KO from ", source)),
                       Warn(tv("\t\t\tto ", destination) + "  - GetLastError : 2"),
                       Debug("\t    [out] Result  = \"0\""), Debug("\tLeaving NU_CopyFile"),
                       fileNotExist(destination),
                       Error(tv("\tapplyCopyMaj : error copy new file from ", source)),
                       Error(tv("\t\tto ", destination)), fileRecorded(destination)} +
               leave("applyCopyMaj", 1)));
    // At this point the installed tree has no a.txt at all, only its backup, which is why the
    // rollback has to know about the entry.
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt.BAK"}));

    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    // There is no new file to delete, which is logged as Info and does not stop the rollback. It
    // goes on to find the backup and renames it to the original name, and the result is 0.
    EXPECT_EQ(
        newRecords(),
        (Records{Info("Entering rollBackCopyMaj"),
                 Info("rollBackCopyMaj done with supervision data "), fileNotExist(destination),
                 Info(tv("\trollBackCopyMaj : delete of new file impossible because file "
                         "not exist ",
                         destination)),
                 Debug(tv("\trollBackCopyMaj : the origin file exist ", backup))} +
         renameDone(backup, destination) +
         Records{Info(tv("\trollBackCopyMaj : rename origine file done ", backup))} +
         leave("rollBackCopyMaj", 0)));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(readFile(path("inst/a.txt")), "old");
}

/* All files done, then a listed directory that cannot be made (a file holds the place of
   its parent). */
TEST_F(UpdateApply, ADirectoryThatCannotBeCreatedFailsTheCopy) {
    start(false, "INFO");
    // A plain file named logs stands where the listed path needs a directory, so logs\deep cannot
    // be made below it.
    writeAt("inst/logs", "a file");
    writeAt("stage/a.txt", "a");
    writeRef("ref.txt", {"\\a.txt", "\\logs\\deep\\"});
    EXPECT_EQ(apply(), 1);
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tapplyCopyMaj : error create target directory ",
                                inst() + "\\logs\\deep"))}));
    // The file copied before the failure stays in place although the call returned 1: a failed
    // call does not undo its own work.
    EXPECT_EQ(readFile(path("inst/a.txt")), "a");
}

TEST_F(UpdateApply, NullPathsAreRefusedWithoutWork) {
    start(true);
    writeAt("inst/a.txt", "old");
    writeAt("stage/a.txt", "new");
    writeRef("ref.txt", {"\\a.txt"});
    // A replacement is ready to be made, so a call that ignored the null argument and went on
    // would change this snapshot.
    const auto before = snapshot(dir());
    EXPECT_EQ(api.applyCopyMaj(nullptr, stage().c_str(), ref().c_str()), 1);
    EXPECT_EQ(api.applyCopyMaj(inst().c_str(), nullptr, ref().c_str()), 1);
    EXPECT_EQ(api.applyCopyMaj(inst().c_str(), stage().c_str(), nullptr), 1);
    // One stretch of the log covers all three calls. Each has its opening, with "[null]" for the
    // missing path, followed directly by leave(): the reference file is not read, even when its
    // own path is valid.
    EXPECT_EQ(newRecords(),
              (enter("applyCopyMaj",
                     {{"Destination ", "[null]"}, {"Source ", stage()}, {"FileRef ", ref()}}) +
               leave("applyCopyMaj", 1) +
               enter("applyCopyMaj",
                     {{"Destination ", inst()}, {"Source ", "[null]"}, {"FileRef ", ref()}}) +
               leave("applyCopyMaj", 1) +
               enter("applyCopyMaj",
                     {{"Destination ", inst()}, {"Source ", stage()}, {"FileRef ", "[null]"}}) +
               leave("applyCopyMaj", 1)));
    EXPECT_EQ(snapshot(dir()), before);
}
} // namespace
