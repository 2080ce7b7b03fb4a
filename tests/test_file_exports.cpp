// The single-file exports and the retrying primitives under them: results, bytes on disk and
// the exact records of every attempt.
#include "CorvaneFixture.h"
#include "test_file_support.h"

#include <algorithm>

using namespace filetest;

namespace {

// The fixture adds to CorvaneTest one way of starting the library and three builders for the [in]
// text of exports that take several paths. A test calls start() first, puts its files in place
// through path(), passes the winPath() form of the same names to the library, and then compares
// newRecords() with the exact trace it expects. The files are checked after the records, because
// the log can claim a result that the disk does not show.
class FileTest : public CorvaneTest {
  protected:
    // Loads the library with RETRY as given and creates the store, so that the records of
    // the calls under test follow on their own.
    void start(const std::string& retry) {
        // RETRY has to be in the setup before load() takes it, and initCorvane() needs the loaded
        // api. The mark comes last, so that the records of the initialisation don't turn up in the
        // first newRecords() of a test. ASSERT_EQ returns from the function when it fails, which
        // is why start() is void.
        CorvaneSetup setup;
        setup.retry = retry;
        load(setup);
        ASSERT_EQ(api.initCorvane(), 0);
        mark();
    }

    // The [in] entries of the two-path exports, in the byte order of their names.
    static std::string movePaths(const std::string& source, const std::string& destination) {
        // Callers pass source first, as they do to the export, but the trace puts the destination
        // first because D sorts before S. The blank at the end of each name is part of the
        // compared text.
        return entry("i_pcPathFileDestination ", destination) + " /// " +
               entry("i_pcPathFileSource ", source);
    }
    static std::string renamePaths(const std::string& oldName, const std::string& newName) {
        // The new name comes before the old one, since N sorts before O, although both the export
        // and this helper take the old name first.
        return entry("i_pcFileNewName ", newName) + " /// " + entry("i_pcFileOldName ", oldName);
    }
    static std::string replacePaths(const std::string& source, const std::string& destination,
                                    const std::string& backup) {
        // The three names differ first in the letters B, D and S, so the backup leads the text
        // even though it is the last argument.
        return entry("i_pcFileBackupName ", backup) + " /// " +
               entry("i_pcFileDestName ", destination) + " /// " +
               entry("i_pcFileSourceName ", source);
    }
};

} // namespace

// ---- deleteFile ---------------------------------------------------------------------------

TEST_F(FileTest, DeleteWithoutRetryMakesOneAttempt) {
    // With RETRY off, each failing call has to leave exactly one record. A second attempt would
    // show up as additional text in the exact comparison below.
    start("FALSE");
    writeFile(path("present.txt"), "data");
    makeDirs(path("folder"));
    const std::string present = winPath("present.txt");
    const std::string missing = winPath("missing.txt");
    const std::string folder = winPath("folder");

    // A success writes nothing but the call trace.
    EXPECT_EQ(api.deleteFile(present.c_str()), 0);
    EXPECT_EQ(newRecords(), exportTrace("deleteFile", entry("i_pcFileName ", present), {}, 0));
    EXPECT_FALSE(exists(path("present.txt")));

    // The record is kept whole for each row, because the empty path gets a different wording from
    // the two paths that reach a system error.
    struct Row {
        std::string path;
        std::string record;
    };
    // Code 2 is the Win32 error for a file that is not found, and 5 is access denied, given here
    // for a directory. The empty path yields a KO record with no path, no code and no line feed,
    // the same record that a null path gives in the null path test.
    const Row rows[] = {
        {missing, "\t\tDeleteFile error : " + missing + " - GetLastError : 2\n"},
        {folder, "\t\tDeleteFile error : " + folder + " - GetLastError : 5\n"},
        {"", "\t\tDeleteFile KO : "},
    };
    for (const Row& row : rows) {
        // A fresh mark for each row keeps the records of the earlier rows out of the comparison.
        // The row's path is streamed into the assertion because all three rows share one line.
        mark();
        EXPECT_EQ(api.deleteFile(row.path.c_str()), 1) << row.path;
        EXPECT_EQ(newRecords(), exportTrace("deleteFile", entry("i_pcFileName ", row.path),
                                            {Warn(row.record)}, 1));
    }
    // A refused delete must leave the directory itself in place, so its existence is checked as
    // well as its empty content.
    EXPECT_EQ(tree(path("folder")), std::vector<std::string>{});
    EXPECT_TRUE(exists(path("folder")));
}

// Both attempts end up in a single Warn record with a line feed inside, not in two records. Only
// the first line carries the error code; the retry line names the path alone.
TEST_F(FileTest, DeleteWithRetryThatFailsTwiceWritesOneRecordOfTwoLines) {
    start("TRUE");
    const std::string missing = winPath("missing.txt");
    EXPECT_EQ(api.deleteFile(missing.c_str()), 1);
    EXPECT_EQ(newRecords(),
              exportTrace("deleteFile", entry("i_pcFileName ", missing),
                          {Warn("\t\tDeleteFile error : " + missing + " - GetLastError : 2\n" +
                                "\t\tDeleteFile retry error : " + missing + "\n")},
                          1));
}

TEST_F(FileTest, DeleteWhoseSecondAttemptSucceedsWritesNothing) {
    // RETRY has to be on here: without it there is no pause in which the lock could be lifted, and
    // the delete would fail at its only attempt.
    start("TRUE");
    makeDirs(path("locked"));
    writeFile(path("locked/a.txt"), "data");
    // The file cannot be unlinked while its directory is immutable; the fault is lifted
    // while the library waits before its second attempt.
    Immutable lock(path("locked"));
    // If the immutable flag could not be set, the first attempt would succeed and the test would
    // pass without having tried the retry. The assertion stops the test in that case.
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string file = winPath("locked/a.txt");
    // The start value of -1 is neither of the two results the exports give, 0 and 1, so a call
    // that was not run can't be taken for a success.
    int result = -1;
    // The condition is constantly true because a delete has just one pause to hit. The rename test
    // further down has to tell two pauses apart and passes a real condition instead.
    ASSERT_TRUE(liftDuringPause([&] { result = api.deleteFile(file.c_str()); }, [] { return true; },
                                [&] { lock.lift(); }));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(exists(path("locked/a.txt")));
    // The failed first attempt leaves no record once the second succeeds, so this trace is the
    // same as that of a delete that worked at once.
    EXPECT_EQ(newRecords(), exportTrace("deleteFile", entry("i_pcFileName ", file), {}, 0));
}

// ---- moveFile -----------------------------------------------------------------------------

TEST_F(FileTest, MoveReplacesAnExistingTargetAtTheFirstAttempt) {
    // RETRY is off to show that replacing the target does not depend on a second attempt. This
    // differs from copyFile and renameFile, which both refuse an existing target when RETRY is
    // off.
    start("FALSE");
    writeFile(path("source.txt"), "new content");
    writeFile(path("target.txt"), "old");
    const std::string source = winPath("source.txt");
    const std::string target = winPath("target.txt");
    EXPECT_EQ(api.moveFile(source.c_str(), target.c_str()), 0);
    EXPECT_EQ(newRecords(),
              exportTrace("moveFile", movePaths(source, target),
                          {Debug("\t\tMoveFile done from : " + source + " to " + target + "\n")},
                          0));
    EXPECT_FALSE(exists(path("source.txt")));
    EXPECT_EQ(readFile(path("target.txt")), "new content");

    // A missing source fails with the KO line of a move without retry.
    mark();
    const std::string missing = winPath("missing.txt");
    EXPECT_EQ(api.moveFile(missing.c_str(), target.c_str()), 1);
    EXPECT_EQ(newRecords(), exportTrace("moveFile", movePaths(missing, target),
                                        {Warn("\t\tMoveFile KO from " + missing + " to " + target +
                                              " - GetLastError : 2\n")},
                                        1));
    // The target still holds the content of the first move, so a move whose source is missing has
    // not removed or emptied it beforehand.
    EXPECT_EQ(readFile(path("target.txt")), "new content");
}

// A rename cannot cross file systems; only the retry's plain move copies across.
struct CrossMoveCase {
    // This becomes the last part of the test name, so it must be unique within the suite and
    // consist of characters that GoogleTest accepts in names.
    const char* name;
    const char* retry;
    // The value is checked twice, as the return value of the export and as the result written in
    // its trace.
    int result;
    // True selects the Debug record of two lines and expects the payload on the other file system;
    // false selects the single KO record and expects the payload still at the source.
    bool movedAcross;
};

// Deriving from FileTest gives the parameterised tests start() and movePaths(), while
// WithParamInterface supplies GetParam().
class CrossMoveTest : public FileTest, public ::testing::WithParamInterface<CrossMoveCase> {};

TEST_P(CrossMoveTest, MoveAcrossFileSystems) {
    start(GetParam().retry);
    // The mount has to be in place before the move, since otherwise both paths would lie on one
    // file system and a plain rename could succeed. Code 17 in the expected records is the Win32
    // error for a move to a different device.
    TmpfsMount other(path("other"));
    ASSERT_TRUE(other.ok()) << other.error();
    writeFile(path("source.txt"), "payload");
    const std::string source = winPath("source.txt");
    const std::string target = winPath("other/target.txt");
    const std::string attempt = source + " to " + target;
    // The level follows the final outcome. With RETRY on, the failed first attempt and the
    // successful second share one Debug record; with RETRY off, the same error 17 is reported as a
    // Warn record with the KO wording.
    const Records body =
        GetParam().movedAcross
            ? Records{Debug("\t\tMoveFile error from : " + attempt + " - GetLastError : 17\n" +
                            "\t\tMoveFile retry done from : " + attempt + "\n")}
            : Records{Warn("\t\tMoveFile KO from " + attempt + " - GetLastError : 17\n")};
    EXPECT_EQ(api.moveFile(source.c_str(), target.c_str()), GetParam().result);
    EXPECT_EQ(newRecords(),
              exportTrace("moveFile", movePaths(source, target), body, GetParam().result));
    // The payload must be in exactly one place. After a move across, the source is gone and the
    // target holds it; after a failure, the source is still there and is the file that gets read.
    EXPECT_EQ(exists(path("source.txt")), !GetParam().movedAcross);
    EXPECT_EQ(readFile(path(GetParam().movedAcross ? "other/target.txt" : "source.txt")),
              "payload");
}

INSTANTIATE_TEST_SUITE_P(Retry, CrossMoveTest,
                         ::testing::Values(CrossMoveCase{"Off", "FALSE", 1, false},
                                           CrossMoveCase{"On", "TRUE", 0, true}),
                         [](const ::testing::TestParamInfo<CrossMoveCase>& info) {
                             // The generator replaces the default index, so the two runs end in
                             // Off and On instead of 0 and 1.
                             return std::string(info.param.name);
                         });

// ---- copyFile -----------------------------------------------------------------------------

TEST_F(FileTest, CopyWithoutRetryNeverOverwrites) {
    start("FALSE");
    writeFile(path("source.txt"), "new content");
    writeFile(path("target.txt"), "old");
    const std::string source = winPath("source.txt");
    const std::string fresh = winPath("fresh.txt");
    const std::string target = winPath("target.txt");

    // The two results run in opposite directions: the nested NU_CopyFile trace ends with 1 for
    // success, while the export returns 0. In the refused copy below they are 0 and 1.
    EXPECT_EQ(api.copyFile(source.c_str(), fresh.c_str()), 0);
    EXPECT_EQ(newRecords(), exportTrace("copyFile", movePaths(source, fresh),
                                        nestedTrace("NU_CopyFile",
                                                    {Debug("\t\tCopyFile done from  : " + source),
                                                     Debug("\t\t\tto  : " + fresh)},
                                                    1),
                                        0));
    EXPECT_EQ(readFile(path("fresh.txt")), "new content");

    mark();
    EXPECT_EQ(api.copyFile(source.c_str(), target.c_str()), 1);
    // Code 80 is the Win32 error for a file that already exists. Unlike moveFile, a copy spreads
    // its message over two records, one for each path, and neither ends with a line feed.
    EXPECT_EQ(newRecords(),
              exportTrace("copyFile", movePaths(source, target),
                          nestedTrace("NU_CopyFile",
                                      {Warn("\t\tCopyFile KO from  : " + source),
                                       Warn("\t\t\tto  : " + target + "  - GetLastError : 80")},
                                      0),
                          1));
    EXPECT_EQ(readFile(path("target.txt")), "old");
    EXPECT_EQ(readFile(path("source.txt")), "new content");
}

TEST_F(FileTest, CopyWithRetryOverwritesAtTheSecondAttempt) {
    // The setup is the same as in the refused copy above, an existing target holding "old", so
    // RETRY alone accounts for the different outcome.
    start("TRUE");
    writeFile(path("source.txt"), "new content");
    writeFile(path("target.txt"), "old");
    const std::string source = winPath("source.txt");
    const std::string target = winPath("target.txt");
    EXPECT_EQ(api.copyFile(source.c_str(), target.c_str()), 0);
    // Here the failed attempt stays visible as a Warn pair before the Debug pair of the retry,
    // whereas deleteFile keeps silent about a first failure that was overcome. The indentation
    // also differs: the first pair has one tab fewer than the KO pair written without RETRY.
    EXPECT_EQ(newRecords(),
              exportTrace("copyFile", movePaths(source, target),
                          nestedTrace("NU_CopyFile",
                                      {Warn("\tCopyFile error from  : " + source),
                                       Warn("\t\tto  : " + target + "  - GetLastError : 80"),
                                       Debug("\t\tCopyFile retry done from  : " + source),
                                       Debug("\t\t\tto  : " + target)},
                                      1),
                          0));
    EXPECT_EQ(readFile(path("target.txt")), "new content");
    EXPECT_EQ(readFile(path("source.txt")), "new content");
}

TEST_F(FileTest, CopyOfADirectoryEndsAsARenameAtTheThirdAttempt) {
    start("TRUE");
    makeDirs(path("folder"));
    writeFile(path("folder/inside.txt"), "kept");
    const std::string source = winPath("folder");
    const std::string target = winPath("renamed");
    // Neither copy call accepts a directory; the runtime's rename moves it.
    EXPECT_EQ(api.copyFile(source.c_str(), target.c_str()), 0);
    // Each attempt adds its own pair of records: two refusals with code 5, access denied, and then
    // the rename under the name retry2. The nested result is 1, because only the last attempt
    // decides it.
    EXPECT_EQ(newRecords(),
              exportTrace("copyFile", movePaths(source, target),
                          nestedTrace("NU_CopyFile",
                                      {Warn("\tCopyFile error from  : " + source),
                                       Warn("\t\tto  : " + target + "  - GetLastError : 5"),
                                       Warn("\t\tCopyFile retry error from  : " + source),
                                       Warn("\t\t\tto  : " + target + "  - GetLastError : 5"),
                                       Debug("\t\tCopyFile retry2 done from  : " + source),
                                       Debug("\t\t\tto  : " + target)},
                                      1),
                          0));
    // Because the third attempt renames, the source directory is gone after a successful copyFile.
    // A caller that counts on the source surviving gets that only when one of the two copy calls
    // succeeds.
    EXPECT_FALSE(exists(path("folder")));
    EXPECT_EQ(readFile(path("renamed/inside.txt")), "kept");
}

// ---- renameFile ---------------------------------------------------------------------------

TEST_F(FileTest, RenameWithoutRetryNeverReplaces) {
    start("FALSE");
    writeFile(path("old.txt"), "old");
    writeFile(path("taken.txt"), "taken");
    const std::string oldName = winPath("old.txt");
    const std::string newName = winPath("new.txt");
    const std::string taken = winPath("taken.txt");

    // The refused rename runs first because it leaves old.txt where it was, so the same source can
    // serve the successful rename that follows. Code 183 is the Win32 error for a name that
    // already exists.
    EXPECT_EQ(api.renameFile(oldName.c_str(), taken.c_str()), 1);
    EXPECT_EQ(newRecords(),
              exportTrace("renameFile", renamePaths(oldName, taken),
                          nestedTrace("NU_RenameFile",
                                      {Warn("\t\tRenameFile KO from  : " + oldName),
                                       Warn("\t\t\tto  : " + taken + "  - GetLastError : 183")},
                                      0),
                          1));
    // Both contents are compared, since a check for existence alone would not notice that
    // taken.txt had been overwritten.
    EXPECT_EQ(readFile(path("old.txt")), "old");
    EXPECT_EQ(readFile(path("taken.txt")), "taken");

    mark();
    EXPECT_EQ(api.renameFile(oldName.c_str(), newName.c_str()), 0);
    EXPECT_EQ(newRecords(),
              exportTrace("renameFile", renamePaths(oldName, newName),
                          nestedTrace("NU_RenameFile",
                                      {Debug("\t\tRenameFile done from  : " + oldName),
                                       Debug("\t\t\tto  : " + newName)},
                                      1),
                          0));
    EXPECT_FALSE(exists(path("old.txt")));
    EXPECT_EQ(readFile(path("new.txt")), "old");
}

TEST_F(FileTest, RenameOntoAnExistingNameFailsAtEveryAttempt) {
    start("TRUE");
    writeFile(path("old.txt"), "old");
    writeFile(path("taken.txt"), "taken");
    const std::string oldName = winPath("old.txt");
    const std::string taken = winPath("taken.txt");
    EXPECT_EQ(api.renameFile(oldName.c_str(), taken.c_str()), 1);
    // Three attempts leave eight records. The first failure gives a Warn pair with code 183, the
    // second an Info line followed by the same pair, and the third an Info line followed by a pair
    // that carries no error code. The log thus gives the reason for the first two failures only.
    EXPECT_EQ(newRecords(),
              exportTrace("renameFile", renamePaths(oldName, taken),
                          nestedTrace("NU_RenameFile",
                                      {Warn("\t\tRenameFile error from  : " + oldName),
                                       Warn("\t\t\tto  : " + taken + "  - GetLastError : 183"),
                                       Info("\t\tRenameFile retry error"),
                                       Warn("\t\tRenameFile error from  : " + oldName),
                                       Warn("\t\t\tto  : " + taken + "  - GetLastError : 183"),
                                       Info("\t\tRenameFile retry2 error"),
                                       Warn("\t\tRenameFile retry2 error from  : " + oldName),
                                       Warn("\t\t\tto  : " + taken)},
                                      0),
                          1));
    EXPECT_EQ(readFile(path("old.txt")), "old");
    EXPECT_EQ(readFile(path("taken.txt")), "taken");
}

TEST_F(FileTest, RenameAcrossFileSystemsSucceedsAtTheSecondAttempt) {
    start("TRUE");
    // The old name lies outside the mount and the new one inside it, which makes the first attempt
    // fail with code 17. The second attempt gets across, so no third one may appear in the
    // records.
    TmpfsMount other(path("other"));
    ASSERT_TRUE(other.ok()) << other.error();
    writeFile(path("old.txt"), "old");
    const std::string oldName = winPath("old.txt");
    const std::string newName = winPath("other/new.txt");
    EXPECT_EQ(api.renameFile(oldName.c_str(), newName.c_str()), 0);
    // The Info line about the retry stands between the failure of the first attempt and the usual
    // done pair. That pair has the same wording as a rename that succeeds at once, so only the
    // Info line shows which attempt it was.
    EXPECT_EQ(newRecords(),
              exportTrace("renameFile", renamePaths(oldName, newName),
                          nestedTrace("NU_RenameFile",
                                      {Warn("\t\tRenameFile error from  : " + oldName),
                                       Warn("\t\t\tto  : " + newName + "  - GetLastError : 17"),
                                       Info("\t\tRenameFile retry done"),
                                       Debug("\t\tRenameFile done from  : " + oldName),
                                       Debug("\t\t\tto  : " + newName)},
                                      1),
                          0));
    EXPECT_FALSE(exists(path("old.txt")));
    EXPECT_EQ(readFile(path("other/new.txt")), "old");
}

TEST_F(FileTest, RenameWhoseThirdAttemptSucceedsLogsTheSingleByteEAcute) {
    start("TRUE");
    makeDirs(path("locked"));
    writeFile(path("locked/old.txt"), "old");
    // Old and new name lie in the same locked directory, so the lock blocks the rename with code
    // 5, access denied, until it is lifted. Both names are on one file system, which rules out
    // code 17 as the cause.
    Immutable lock(path("locked"));
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string oldName = winPath("locked/old.txt");
    const std::string newName = winPath("locked/new.txt");
    // Lifted during the second pause: the record written between the pauses says the
    // second attempt has failed.
    const auto secondPause = [this] {
        // The log is read again at each call of the condition, while the rename is still running.
        // During the first pause the count is 0 and the lock stays; once the second attempt has
        // failed it is 1. The comparison covers the whole record, so the similar text of "retry2
        // error" would not count.
        const Records all = records();
        return std::count(all.begin(), all.end(), Info("\t\tRenameFile retry error")) == 1;
    };
    int result = -1;
    ASSERT_TRUE(liftDuringPause([&] { result = api.renameFile(oldName.c_str(), newName.c_str()); },
                                secondPause, [&] { lock.lift(); }));
    EXPECT_EQ(result, 0);
    // Success at the third attempt has a wording of its own, "effectu\xE9" and "vers" in place of
    // "done from" and "to". In the literal, the blank after \xE9 ends the escape; a hexadecimal
    // digit in that place would be read as part of it.
    EXPECT_EQ(newRecords(),
              exportTrace("renameFile", renamePaths(oldName, newName),
                          nestedTrace("NU_RenameFile",
                                      {Warn("\t\tRenameFile error from  : " + oldName),
                                       Warn("\t\t\tto  : " + newName + "  - GetLastError : 5"),
                                       Info("\t\tRenameFile retry error"),
                                       Warn("\t\tRenameFile error from  : " + oldName),
                                       Warn("\t\t\tto  : " + newName + "  - GetLastError : 5"),
                                       Info("\t\tRenameFile retry 2 done"),
                                       Debug("\t\tRenameFile effectu\xE9 : " + oldName),
                                       Debug("\t\t\tvers : " + newName)},
                                      1),
                          0));
    // One byte 0xE9 in the file, as composed.
    EXPECT_NE(readFile(logFile()).find("DEBUG|\t\tRenameFile effectu\xE9 : " + oldName + "~~EOR~~"),
              std::string::npos);
    EXPECT_FALSE(exists(path("locked/old.txt")));
    EXPECT_EQ(readFile(path("locked/new.txt")), "old");
}

// ---- checkFile ----------------------------------------------------------------------------

TEST_F(FileTest, CheckFileOpensOnlyAReadableFile) {
    start("FALSE");
    // The content mixes a CRLF and a bare LF, so that the comparison at the end would reveal any
    // conversion of line ends as well as a truncation.
    writeFile(path("present.txt"), "line\r\nbytes\n");
    makeDirs(path("folder"));
    struct Row {
        std::string path;
        int result;
    };
    // Existence is not enough for a result of 0: the directory exists and still gives 1, just like
    // the missing file. The failures leave no record of their own, so the result in the trace is
    // the only sign of them.
    const Row rows[] = {
        {winPath("present.txt"), 0}, {winPath("missing.txt"), 1}, {winPath("folder"), 1}};
    for (const Row& row : rows) {
        mark();
        EXPECT_EQ(api.checkFile(row.path.c_str()), row.result) << row.path;
        EXPECT_EQ(newRecords(),
                  exportTrace("checkFile", entry("i_pcFileName ", row.path), {}, row.result));
    }
    EXPECT_EQ(readFile(path("present.txt")), "line\r\nbytes\n");
    // Checking a missing file must not create it, as opening it in a writing mode could do.
    EXPECT_FALSE(exists(path("missing.txt")));
}

// ---- replaceFile --------------------------------------------------------------------------

TEST_F(FileTest, ReplaceDeletesAnOldBackupAndKeepsTheSource) {
    start("FALSE");
    // Three different contents make each step traceable. "older" is deleted with the old backup,
    // "current" moves from the target to the backup, and "new" is copied to the target while also
    // staying in the source.
    writeFile(path("source.txt"), "new");
    writeFile(path("target.txt"), "current");
    writeFile(path("target.bak"), "older");
    const std::string source = winPath("source.txt");
    const std::string target = winPath("target.txt");
    const std::string backup = winPath("target.bak");
    EXPECT_EQ(api.replaceFile(source.c_str(), target.c_str(), backup.c_str()), 0);
    // The order of the steps matters: the old backup must go before the rename, which does not
    // replace an existing name, and the rename must free the target name before the copy, which
    // without RETRY does not overwrite. Each nested trace stands between the replaceFile records
    // that announce the step and those that confirm it.
    EXPECT_EQ(newRecords(),
              exportTrace(
                  "replaceFile", replacePaths(source, target, backup),
                  concat({{Debug("\treplaceFile : the backup file exist so delete it  : " + backup),
                           Debug("\treplaceFile : delete the backup file done  : " + backup),
                           Debug("\treplaceFile : rename of destination file to backup file  : " +
                                 source)},
                          nestedTrace("NU_RenameFile",
                                      {Debug("\t\tRenameFile done from  : " + target),
                                       Debug("\t\t\tto  : " + backup)},
                                      1),
                          {Debug("\treplaceFile : rename done  : " + backup),
                           Debug("\treplaceFile : copy of the file  : " + source)},
                          nestedTrace("NU_CopyFile",
                                      {Debug("\t\tCopyFile done from  : " + source),
                                       Debug("\t\t\tto  : " + target)},
                                      1),
                          {Debug("\treplaceFile : rename done : ok  : " + backup),
                           Debug("\treplaceFile : copy of the file : ok  : " + source)}}),
                  0));
    EXPECT_EQ(readFile(path("source.txt")), "new");
    EXPECT_EQ(readFile(path("target.txt")), "new");
    EXPECT_EQ(readFile(path("target.bak")), "current");
}

TEST_F(FileTest, ReplaceWithoutDestinationCopiesNothing) {
    start("FALSE");
    writeFile(path("source.txt"), "new");
    const std::string source = winPath("source.txt");
    const std::string target = winPath("target.txt");
    const std::string backup = winPath("target.bak");
    // A missing old backup only causes a Warn record and the work goes on. It is the rename of the
    // missing target that fails, with code 2, and ends the call with result 1 before any copy.
    EXPECT_EQ(api.replaceFile(source.c_str(), target.c_str(), backup.c_str()), 1);
    EXPECT_EQ(
        newRecords(),
        exportTrace("replaceFile", replacePaths(source, target, backup),
                    concat({{Warn("\t\tfile not exist : " + backup),
                             Debug("\treplaceFile : rename of destination file to backup "
                                   "file  : " +
                                   source)},
                            nestedTrace("NU_RenameFile",
                                        {Warn("\t\tRenameFile KO from  : " + target),
                                         Warn("\t\t\tto  : " + backup + "  - GetLastError : 2")},
                                        0),
                            {Error("\treplaceFile : error rename file  : " + source)}}),
                    1));
    // The target must still be missing: had the copy run in spite of the failed rename, it would
    // have created the file from the source.
    EXPECT_FALSE(exists(path("target.txt")));
    EXPECT_FALSE(exists(path("target.bak")));
    EXPECT_EQ(readFile(path("source.txt")), "new");
}

TEST_F(FileTest, ReplaceCountsADirectoryAsAnExistingBackup) {
    start("FALSE");
    writeFile(path("source.txt"), "new");
    writeFile(path("target.txt"), "current");
    makeDirs(path("target.bak"));
    const std::string source = winPath("source.txt");
    const std::string target = winPath("target.txt");
    const std::string backup = winPath("target.bak");
    // The existence test finds the directory; it cannot be deleted as a file, and the rename
    // onto it fails, so the destination stays as it was.
    EXPECT_EQ(api.replaceFile(source.c_str(), target.c_str(), backup.c_str()), 1);
    // The failed delete is reported by a Warn record from the primitive and an Error record from
    // replaceFile, yet it does not end the call. The rename is still tried and fails with code
    // 183, and only that failure stops the copy.
    EXPECT_EQ(
        newRecords(),
        exportTrace(
            "replaceFile", replacePaths(source, target, backup),
            concat(
                {{Debug("\treplaceFile : the backup file exist so delete it  : " + backup),
                  Warn("\t\tDeleteFile error : " + backup + " - GetLastError : 5\n"),
                  Error("\treplaceFile : error during delete of the backup file  : " + backup),
                  Debug("\treplaceFile : rename of destination file to backup file  : " + source)},
                 nestedTrace("NU_RenameFile",
                             {Warn("\t\tRenameFile KO from  : " + target),
                              Warn("\t\t\tto  : " + backup + "  - GetLastError : 183")},
                             0),
                 {Error("\treplaceFile : error rename file  : " + source)}}),
            1));
    EXPECT_EQ(readFile(path("target.txt")), "current");
    EXPECT_EQ(tree(path("target.bak")), std::vector<std::string>{});
}

// ---- null paths ---------------------------------------------------------------------------

TEST_F(FileTest, ANullPathIsTracedAndTouchesNothing) {
    // RETRY is on to show that a null path is turned away without any attempt: the traces hold no
    // error code and no retry record.
    start("TRUE");
    writeFile(path("source.txt"), "data");
    const std::string source = winPath("source.txt");
    const std::string target = winPath("target.txt");
    const std::string null = "[null]";
    // Each row holds its call as a closure, because the exports differ in the number of their
    // arguments. The closures capture the path strings by reference, so those strings must outlive
    // the loop over the rows.
    struct Row {
        const char* name;
        std::string in;
        std::function<int()> call;
        Records middle; // what the primitive itself says about a null path
    };
    // The null stands in different positions: as source, as destination, as both names, and as the
    // middle one of three paths. Only deleteFile adds a record of its own between the [in] and
    // [out] entries.
    const Row rows[] = {
        {"moveFile",
         movePaths(null, target),
         [&] { return api.moveFile(nullptr, target.c_str()); },
         {}},
        {"copyFile",
         movePaths(source, null),
         [&] { return api.copyFile(source.c_str(), nullptr); },
         {}},
        {"renameFile",
         renamePaths(null, null),
         [&] { return api.renameFile(nullptr, nullptr); },
         {}},
        {"deleteFile",
         entry("i_pcFileName ", null),
         [&] { return api.deleteFile(nullptr); },
         {Warn("\t\tDeleteFile KO : ")}},
        {"checkFile", entry("i_pcFileName ", null), [&] { return api.checkFile(nullptr); }, {}},
        {"replaceFile",
         replacePaths(source, null, target),
         [&] { return api.replaceFile(source.c_str(), nullptr, target.c_str()); },
         {}},
        {"moveDir",
         movePaths(source, null),
         [&] { return api.moveDir(source.c_str(), nullptr); },
         {}},
    };
    for (const Row& row : rows) {
        mark();
        EXPECT_EQ(row.call(), 1) << row.name;
        EXPECT_EQ(newRecords(), exportTrace(row.name, row.in, row.middle, 1));
    }
    // The source is an argument in several rows and the target in others, so one check of each
    // after the loop covers all the calls.
    EXPECT_EQ(readFile(path("source.txt")), "data");
    EXPECT_FALSE(exists(path("target.txt")));
}

// ---- moveFileNoLog, reached through prepareMaj ---------------------------------------------

struct NoLogCase {
    const char* name;
    const char* level;
    // True expects the move record and the four scope records right after it; false expects
    // neither of them in the whole log.
    bool traced;
};

class MoveNoLogTest : public FileTest, public ::testing::WithParamInterface<NoLogCase> {};

TEST_P(MoveNoLogTest, WritesItsScopeOnlyAtDebugAndAfterTheMoveRecord) {
    // The test loads the library itself instead of calling start(), because it has to set the
    // level and start() only takes RETRY. No mark is set, so the whole log is searched below.
    CorvaneSetup setup;
    setup.level = GetParam().level;
    load(setup);
    makeDirs(path("pkg"));
    writeFile(path("pkg/a.txt"), "alpha");
    // The line in the reference file begins with a backslash and is appended to both directories,
    // which gives pkg\a.txt as the source and merged\a.txt as the target. The two strings built
    // next must match that joining exactly, as they are compared with the log.
    writeFile(path("ref.txt"), "\\a.txt\r\n");
    const std::string source = winPath("pkg") + "\\a.txt";
    const std::string target = winPath("merged") + "\\a.txt";
    EXPECT_EQ(api.prepareMaj(winPath("ref.txt").c_str(), winPath("pkg").c_str(),
                             winPath("fusion.txt").c_str(), winPath("merged").c_str()),
              0);
    // The move must have happened at both levels, so a missing trace can't be explained by a move
    // that was not made.
    EXPECT_EQ(readFile(path("merged/a.txt")), "alpha");
    EXPECT_FALSE(exists(path("pkg/a.txt")));

    const Records all = records();
    // These are Info records even though they are expected only at DEBUG, so the level of the
    // records alone does not account for their absence at INFO.
    const Records scope = {Info("Entering moveFileNoLog"),
                           Info("    [in] " + movePaths(source, target)),
                           Info("    [out] Result  = \"0\""), Info("Leaving moveFileNoLog")};
    const auto move =
        std::find(all.begin(), all.end(),
                  Debug("\t\tMoveFile done from : " + source + " to " + target + "\n"));
    // Counting the name over the whole log catches a scope written in some other place. Of the
    // four scope records only the Entering and Leaving lines contain it, hence the expected count
    // of 2.
    const auto mentions = std::count_if(all.begin(), all.end(), [](const LogRecord& record) {
        return record.text.find("moveFileNoLog") != std::string::npos;
    });
    if (GetParam().traced) {
        ASSERT_NE(move, all.end());
        // The distance of 5 stands for the move record itself and the four scope records after it.
        // Without this check, the range from move + 1 to move + 5 could run past the end of the
        // log.
        ASSERT_GE(all.end() - move, 5);
        EXPECT_EQ(Records(move + 1, move + 5), scope);
        EXPECT_EQ(mentions, 2);
    } else {
        EXPECT_EQ(move, all.end());
        EXPECT_EQ(mentions, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, MoveNoLogTest,
                         ::testing::Values(NoLogCase{"Info", "INFO", false},
                                           NoLogCase{"Debug", "DEBUG", true}),
                         [](const ::testing::TestParamInfo<NoLogCase>& info) {
                             return std::string(info.param.name);
                         });
