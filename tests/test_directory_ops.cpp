// The directory primitives, reached through the exports that use them: moving and merging
// trees (moveDir), emptying and removing them (deleteMAJ), listing them (createRefFile) and
// creating missing levels (applyCopyMaj, undone by rollBackCopyMaj). Links inside a tree are
// handled as links: nothing outside the tree is touched through them.
#include "CorvaneFixture.h"
#include "test_file_support.h"

#include <algorithm>
#include <unistd.h>

using namespace filetest;

namespace {

// Fixture shared by the tests below. A test calls start() first, builds trees with path(), hands
// the same places to the library with winPath(), then compares the return value, the records and
// what is left on disk. The static helpers only build expected records or links, so they need no
// loaded library.
class DirectoryTest : public CorvaneTest {
  protected:
    // Must run before any use of api. The closing mark() leaves the records of initCorvane out of
    // newRecords(), so a test can compare the full list of records with the trace of its own call.
    // Tests here keep retry at "FALSE"; the second attempt at removing a directory, met further
    // down, happens even so.
    void start(const std::string& retry = "FALSE") {
        CorvaneSetup setup;
        setup.retry = retry;
        load(setup);
        ASSERT_EQ(api.initCorvane(), 0);
        mark();
    }

    // The arguments come source first, as in moveDir, but the text names the destination first.
    // Swapping either order makes every moveDir trace below fail.
    static std::string movePaths(const std::string& source, const std::string& destination) {
        return entry("i_pcPathFileDestination ", destination) + " /// " +
               entry("i_pcPathFileSource ", source);
    }

    // The records of a successful move of one directory that the destination lacks.
    static Records wholeMove(const std::string& source, const std::string& destination) {
        // The last argument is the result of the nested function, where 1 means success and 0
        // failure, the reverse of the export's 0 and 1. A single MoveFile record for the whole
        // directory shows that it went in one move and not file by file.
        return nestedTrace(
            "NU_MoveDirectory",
            {Warn("\t\tDirectory not present : " + destination),
             Debug("\t\tMoveFile done from : " + source + " to " + destination + "\n"),
             Debug("\t\tMoveDirectory done from  : " + source),
             Debug("\t\t\tto  : " + destination)},
            1);
    }

    // Takes the target first, like symlink(). Inside the fixture this name hides the link() of
    // unistd.h, so the tests get symbolic links and not hard ones. It returns void because
    // ASSERT_EQ needs that.
    static void link(const std::string& target, const std::string& linkPath) {
        ASSERT_EQ(symlink(target.c_str(), linkPath.c_str()), 0) << linkPath;
    }

    // Records whose text starts with one of the prefixes, in order.
    static Records starting(const Records& all, std::initializer_list<std::string> prefixes) {
        // Lets a test check a few kinds of record without spelling out the whole trace. The
        // leading tabs are part of a prefix: "\tadd directory" does not match a text that starts
        // with two tabs. A text shorter than the prefix simply compares as different.
        Records kept;
        for (const LogRecord& record : all)
            for (const std::string& prefix : prefixes)
                if (record.text.compare(0, prefix.size(), prefix) == 0) {
                    kept.push_back(record);
                    // Keeps a record once even when two prefixes match it.
                    break;
                }
        return kept;
    }
};

// The form in which tree() results are compared: paths relative to the root, directories with a
// final slash, links without one. Lists of several names stand in parentheses inside the macros,
// since the preprocessor would otherwise split them at their commas.
typedef std::vector<std::string> Tree;

} // namespace

// ---- moveDir ------------------------------------------------------------------------------

TEST_F(DirectoryTest, MoveDirOntoAMissingTargetMovesTheTreeWhole) {
    // Nothing named target is created, which is what leads to the "Directory not present" record
    // and the move in one step.
    start();
    makeDirs(path("source/sub"));
    // An empty directory holds no file that could bring it along, so its presence in the target
    // shows that directories themselves are carried.
    makeDirs(path("source/empty"));
    writeFile(path("source/a.txt"), "A");
    writeFile(path("source/sub/b.txt"), "B");
    const std::string source = winPath("source");
    const std::string target = winPath("target");
    EXPECT_EQ(api.moveDir(source.c_str(), target.c_str()), 0);
    EXPECT_EQ(newRecords(),
              exportTrace("moveDir", movePaths(source, target),
                          concat({wholeMove(source, target),
                                  {Info("\tmoveDir : move directory done  : " + target)}}),
                          0));
    // The source must be gone, which tells a move from a copy.
    EXPECT_FALSE(exists(path("source")));
    EXPECT_EQ(tree(path("target")), (Tree{"a.txt", "empty/", "sub/", "sub/b.txt"}));
    EXPECT_EQ(readFile(path("target/sub/b.txt")), "B");
}

TEST_F(DirectoryTest, MoveDirMergesIntoAnExistingTarget) {
    start();
    // Three situations in one tree: new exists only in the source, sub exists on both sides and
    // has to be entered, and a.txt exists on both sides as a file.
    makeDirs(path("source/new"));
    makeDirs(path("source/sub"));
    makeDirs(path("target/sub"));
    // The two a.txt differ in content, so reading the survivor later tells which one won.
    writeFile(path("source/a.txt"), "new a");
    writeFile(path("source/new/d.txt"), "D");
    writeFile(path("source/sub/b.txt"), "B");
    writeFile(path("target/a.txt"), "old a");
    // Has no counterpart in the source. It would vanish if sub were replaced as a whole instead of
    // merged.
    writeFile(path("target/sub/c.txt"), "C");
    const std::string source = winPath("source");
    const std::string target = winPath("target");
    EXPECT_EQ(api.moveDir(source.c_str(), target.c_str()), 0);
    // Entries in search order: a.txt replaces its namesake, new is moved whole, sub is merged;
    // each emptied source directory is removed.
    EXPECT_EQ(
        newRecords(),
        exportTrace(
            "moveDir", movePaths(source, target),
            concat({nestedTrace(
                        "NU_MoveDirectory",
                        concat({{Debug("\t\tMoveFile done from : " + source + "\\a.txt to " +
                                       target + "\\a.txt\n")},
                                wholeMove(source + "\\new", target + "\\new"),
                                nestedTrace(
                                    "NU_MoveDirectory",
                                    {Debug("\t\tMoveFile done from : " + source +
                                           "\\sub\\b.txt to " + target + "\\sub\\b.txt\n"),
                                     Debug("\t\tMoveDirectory done from  : " + source + "\\sub"),
                                     Debug("\t\t\tto  : " + target + "\\sub")},
                                    1),
                                {Debug("\t\tMoveDirectory done from  : " + source),
                                 Debug("\t\t\tto  : " + target)}}),
                        1),
                    {Info("\tmoveDir : move directory done  : " + target)}}),
            0));
    // Removing the source needs sub emptied and removed first, so this also covers the clean-up of
    // the nested level.
    EXPECT_FALSE(exists(path("source")));
    EXPECT_EQ(tree(path("target")),
              (Tree{"a.txt", "new/", "new/d.txt", "sub/", "sub/b.txt", "sub/c.txt"}));
    EXPECT_EQ(readFile(path("target/a.txt")), "new a");
    EXPECT_EQ(readFile(path("target/sub/c.txt")), "C");
}

TEST_F(DirectoryTest, MoveDirStopsAtAFileItCannotMove) {
    start();
    makeDirs(path("source/sub"));
    makeDirs(path("target/sub"));
    writeFile(path("source/a.txt"), "A");
    writeFile(path("source/sub/b.txt"), "B");
    // An immutable directory accepts no new entry, so b.txt cannot arrive in target/sub. The lock
    // does not reach target itself, and a.txt, which comes first in search order, still moves.
    Immutable lock(path("target/sub"));
    // Without the lock the move would succeed and the expectations below would fail for a
    // misleading reason, so the test ends here with the cause.
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string source = winPath("source");
    const std::string target = winPath("target");
    const std::string from = source + "\\sub\\b.txt";
    const std::string to = target + "\\sub\\b.txt";
    // The failure climbs through each level: the inner call reports the file with error 5 (access
    // denied) and returns 0, the outer one reports the directory sub and returns 0, and the export
    // turns that into 1.
    EXPECT_EQ(api.moveDir(source.c_str(), target.c_str()), 1);
    EXPECT_EQ(
        newRecords(),
        exportTrace(
            "moveDir", movePaths(source, target),
            concat({nestedTrace(
                        "NU_MoveDirectory",
                        concat({{Debug("\t\tMoveFile done from : " + source + "\\a.txt to " +
                                       target + "\\a.txt\n")},
                                nestedTrace("NU_MoveDirectory",
                                            {Warn("\t\tMoveFile KO from : " + from + " to " + to +
                                                  " - GetLastError : 5\n"),
                                             Warn("\t\tMoveDirectory error from file  : " + from),
                                             Warn("\t\t\tto  : " + to)},
                                            0),
                                {Warn("\t\tMoveDirectory error from dir  : " + source + "\\sub"),
                                 Warn("\t\t\tto  : " + target + "\\sub")}}),
                        0),
                    {Error("\tmoveDir : error move directory  : " + target)}}),
            1));
    // What was moved before the failure stays moved.
    lock.lift();
    // The source keeps sub because b.txt is still inside it; a.txt is not moved back.
    EXPECT_EQ(tree(path("source")), (Tree{"sub/", "sub/b.txt"}));
    EXPECT_EQ(tree(path("target")), (Tree{"a.txt", "sub/"}));
}

TEST_F(DirectoryTest, MoveDirMovesALinkAsALinkNeverWhatItPointsAt) {
    start();
    // Following the link would bring x.txt and inner into target/ln, or take them out of outside.
    // Both places are listed at the end to rule that out.
    makeDirs(path("outside/inner"));
    writeFile(path("outside/x.txt"), "X");
    writeFile(path("outside/inner/y.txt"), "Y");
    makeDirs(path("source"));
    link(path("outside"), path("source/ln"));
    // The target holds a real, non-empty directory under the link's name, so the rename has to
    // fail. With target/ln absent the link would just move and the case would not arise.
    makeDirs(path("target/ln"));
    writeFile(path("target/ln/keep.txt"), "K");
    const std::string source = winPath("source");
    const std::string target = winPath("target");
    const std::string from = source + "\\ln";
    const std::string to = target + "\\ln";
    // The link cannot replace the directory of its name; nothing is merged through it.
    EXPECT_EQ(api.moveDir(source.c_str(), target.c_str()), 1);
    // The records speak of a file and hold no nested trace for ln: the link is handled as a single
    // entry, although it points at a directory.
    EXPECT_EQ(newRecords(),
              exportTrace("moveDir", movePaths(source, target),
                          concat({nestedTrace("NU_MoveDirectory",
                                              {Warn("\t\tMoveFile KO from : " + from + " to " + to +
                                                    " - GetLastError : 5\n"),
                                               Warn("\t\tMoveDirectory error from file  : " + from),
                                               Warn("\t\t\tto  : " + to)},
                                              0),
                                  {Error("\tmoveDir : error move directory  : " + target)}}),
                          1));
    EXPECT_EQ(tree(path("outside")), (Tree{"inner/", "inner/y.txt", "x.txt"}));
    EXPECT_EQ(tree(path("target")), (Tree{"ln/", "ln/keep.txt"}));
    // "ln" without a slash: the link is still there, and still a link.
    EXPECT_EQ(tree(path("source")), (Tree{"ln"}));
}

TEST_F(DirectoryTest, MoveDirTakesAFileOfTheTargetNameForAnExistingDirectory) {
    start();
    makeDirs(path("source"));
    writeFile(path("source/a.txt"), "A");
    // A plain file stands where moveDir expects either a directory or nothing.
    writeFile(path("target"), "a file");
    const std::string source = winPath("source");
    const std::string target = winPath("target");
    const std::string from = source + "\\a.txt";
    const std::string to = target + "\\a.txt";
    // No "Directory not present" record: the existence test finds the file, so the call
    // tries to merge into it.
    EXPECT_EQ(api.moveDir(source.c_str(), target.c_str()), 1);
    // The parent of target\a.txt is a file, so the move ends with error 3, path not found, where
    // the locked directory above gave 5, access denied.
    EXPECT_EQ(newRecords(),
              exportTrace("moveDir", movePaths(source, target),
                          concat({nestedTrace("NU_MoveDirectory",
                                              {Warn("\t\tMoveFile KO from : " + from + " to " + to +
                                                    " - GetLastError : 3\n"),
                                               Warn("\t\tMoveDirectory error from file  : " + from),
                                               Warn("\t\t\tto  : " + to)},
                                              0),
                                  {Error("\tmoveDir : error move directory  : " + target)}}),
                          1));
    // Both files keep their bytes: the failed merge neither loses the source file nor overwrites
    // the file named target.
    EXPECT_EQ(readFile(path("source/a.txt")), "A");
    EXPECT_EQ(readFile(path("target")), "a file");
}

// ---- deleteMAJ ----------------------------------------------------------------------------

TEST_F(DirectoryTest, DeleteRemovesTheTreeAndOnlyTheLinksThatPointOutOfIt) {
    start();
    makeDirs(path("outside/inner"));
    writeFile(path("outside/x.txt"), "X");
    writeFile(path("outside/inner/y.txt"), "Y");
    makeDirs(path("tree/sub/deeper"));
    makeDirs(path("tree/empty"));
    writeFile(path("tree/a.txt"), "A");
    writeFile(path("tree/sub/b.txt"), "B");
    // Each link tests a different risk: dirlink could lead the deletion into outside, filelink
    // could cost x.txt, and loop points back at the top, so following it would walk the same tree
    // again.
    link(path("outside"), path("tree/dirlink"));
    link(path("outside/x.txt"), path("tree/filelink"));
    link(path("tree"), path("tree/sub/loop"));
    const std::string top = winPath("tree");
    // The top directory is removed at the first attempt, so the walk left it empty.
    EXPECT_EQ(api.deleteMAJ(top.c_str()), 0);
    EXPECT_EQ(newRecords(),
              exportTrace("deleteMAJ", entry("DeleteMaj ", top),
                          {Debug("\tdeleteMAJ : the directory exist it can be emptied  : " + top),
                           Info("\tdeleteMAJ : delete directory done  : " + top)},
                          0));
    EXPECT_FALSE(exists(path("tree")));
    // The links went with the tree, yet everything they pointed at is still there.
    EXPECT_EQ(tree(path("outside")), (Tree{"inner/", "inner/y.txt", "x.txt"}));
}

TEST_F(DirectoryTest, DeleteIgnoresOneTrailingBackslashOfTheDirectory) {
    start();
    makeDirs(path("tree/sub"));
    writeFile(path("tree/sub/b.txt"), "B");
    // The records repeat this text as it was given, backslash included, while the directory
    // removed is the one without it.
    const std::string top = winPath("tree") + "\\";
    EXPECT_EQ(api.deleteMAJ(top.c_str()), 0);
    EXPECT_EQ(newRecords(),
              exportTrace("deleteMAJ", entry("DeleteMaj ", top),
                          {Debug("\tdeleteMAJ : the directory exist it can be emptied  : " + top),
                           Info("\tdeleteMAJ : delete directory done  : " + top)},
                          0));
    EXPECT_FALSE(exists(path("tree")));

    // The record of an absent directory names it without the backslash.
    mark();
    // Two spellings are expected in one trace: the warning from the existence test has lost the
    // backslash, while the entry and the final error keep the caller's text.
    const std::string missing = winPath("missing");
    EXPECT_EQ(api.deleteMAJ((missing + "\\").c_str()), 1);
    EXPECT_EQ(newRecords(),
              exportTrace("deleteMAJ", entry("DeleteMaj ", missing + "\\"),
                          {Warn("\t\tDirectory not present : " + missing),
                           Error("\tdeleteMAJ : error the directory to delete is not existing  : " +
                                 missing + "\\")},
                          1));
}

TEST_F(DirectoryTest, DeleteStopsAtAFileItCannotDelete) {
    start();
    makeDirs(path("tree/m"));
    writeFile(path("tree/a.txt"), "A");
    writeFile(path("tree/m/n.txt"), "N");
    // Sorts after m, so it shows whether the walk went on past the failure.
    writeFile(path("tree/z.txt"), "Z");
    // The lock is on the file and not on its directory, so the deletion of n.txt itself is what
    // fails.
    Immutable lock(path("tree/m/n.txt"));
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string top = winPath("tree");
    EXPECT_EQ(api.deleteMAJ(top.c_str()), 1);
    // One warning for each level, file first and then the directory m, before the export's error.
    // Only the file's line carries an error code.
    EXPECT_EQ(
        newRecords(),
        exportTrace(
            "deleteMAJ", entry("DeleteMaj ", top),
            {Debug("\tdeleteMAJ : the directory exist it can be emptied  : " + top),
             Warn("\t\tDeleteDirectory error on file : " + top + "\\m\\n.txt - GetLastError : 5\n"),
             Warn("\t\tDeleteDirectory error on (file and dir) : " + top + "\\m\n"),
             Error("\tdeleteMAJ : error during elements of directory delete : " + top)},
            1));
    // Entries met before the file are gone, those after it untouched.
    lock.lift();
    // a.txt was deleted before the walk reached m and is not restored. A failed deleteMAJ can
    // therefore leave a partly emptied tree.
    EXPECT_EQ(tree(path("tree")), (Tree{"m/", "m/n.txt", "z.txt"}));
}

// ---- createRefFile: the listing -----------------------------------------------------------

struct ListingCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    // Parents come along: "f/g" also creates f.
    std::vector<std::string> directories;                   // below the root
    std::vector<std::string> files;                         // below the root
    // The name is below the root but the target is relative to the test's own directory, so
    // "outside" lies beside the root and "root" is the listed tree itself.
    std::vector<std::pair<std::string, std::string>> links; // name below the root, target
    bool trailingBackslash;
    std::string bytes; // of the reference file
};

// Adds the parameter through WithParamInterface because DirectoryTest already brings in the
// GoogleTest base class; TestWithParam would bring in a second one.
class ListingTest : public DirectoryTest, public ::testing::WithParamInterface<ListingCase> {};

// Builds the tree of one case and compares the reference file byte for byte, so the order of
// lines, the CR LF endings and the closing backslash of empty directories all count.
TEST_P(ListingTest, ListsFilesAndEmptyDirectoriesInSearchOrder) {
    start();
    const ListingCase& c = GetParam();
    // Made separately since the empty cases name no directory, yet still need a root to list.
    makeDirs(path("root"));
    makeDirs(path("outside/inner"));
    writeFile(path("outside/x.txt"), "X");
    for (const std::string& directory : c.directories)
        makeDirs(path("root/" + directory));
    // Directories come before the files that go in them: c/d.txt relies on c. The content is just
    // the file's own name and plays no part in the listing.
    for (const std::string& file : c.files)
        writeFile(path("root/" + file), file);
    // Links come last, since symlink() does not create the parent: sub/loop needs sub to exist.
    for (const auto& l : c.links)
        link(path(l.second), path("root/" + l.first));
    // Written beside the root, not in it, so the reference file cannot turn up in its own listing.
    const std::string ref = winPath("ref.txt");
    const std::string root = winPath("root") + (c.trailingBackslash ? "\\" : "");
    EXPECT_EQ(api.createRefFile(ref.c_str(), root.c_str()), 0);
    EXPECT_EQ(readFile(path("ref.txt")), c.bytes);
    // Listing must leave the links' targets as they were.
    EXPECT_EQ(tree(path("outside")), (Tree{"inner/", "x.txt"}));
}

// A directory gets its own line only when it is empty. In FilesAndEmptyDirectories, c appears just
// through \c\d.txt, f through \f\g\, and e as \e\. An empty root gives the single line "\". In
// Links, sub has no line of its own because the link loop counts as content.
INSTANTIATE_TEST_SUITE_P(
    Trees, ListingTest,
    ::testing::Values(
        ListingCase{"EmptyRoot", {}, {}, {}, false, "\\\r\n"},
        ListingCase{"EmptyRootWithTrailingBackslash", {}, {}, {}, true, "\\\r\n"},
        // Upper-cased byte order: a.txt, B.txt, c, e, f; depth first.
        ListingCase{"FilesAndEmptyDirectories",
                    {"c", "e", "f/g"},
                    {"B.txt", "a.txt", "c/d.txt"},
                    {},
                    false,
                    "\\a.txt\r\n\\B.txt\r\n\\c\\d.txt\r\n\\e\\\r\n\\f\\g\\\r\n"},
        // The root text keeps its backslash and one more joins each name: cutting the root
        // text leaves the same lines.
        ListingCase{"TrailingBackslash",
                    {"c", "e"},
                    {"a.txt", "c/d.txt"},
                    {},
                    true,
                    "\\a.txt\r\n\\c\\d.txt\r\n\\e\\\r\n"},
        // Links are lines of their own, never descended into, loops included.
        ListingCase{"Links",
                    {"sub"},
                    {"a.txt"},
                    {{"dirlink", "outside"}, {"filelink", "outside/x.txt"}, {"sub/loop", "root"}},
                    false,
                    "\\a.txt\r\n\\dirlink\r\n\\filelink\r\n\\sub\\loop\r\n"}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// ---- applyCopyMaj and rollBackCopyMaj: creating and removing levels -----------------------

TEST_F(DirectoryTest, MissingLevelsAreCreatedOutsideInAndRecordedOnce) {
    start();
    makeDirs(path("staging/x/y/z"));
    makeDirs(path("installed"));
    writeFile(path("staging/x/y/z/f.txt"), "F");
    writeFile(path("staging/x/y/z/g.txt"), "G");
    // Only f.txt is listed although g.txt is staged too. The second reference file then brings
    // g.txt into levels that already exist.
    writeFile(path("first.ref"), "\\x\\y\\z\\f.txt\r\n");
    writeFile(path("second.ref"), "\\x\\y\\z\\g.txt\r\n");
    const std::string installed = winPath("installed");
    const std::string staging = winPath("staging");
    const std::string x = installed + "\\x";
    const std::string y = x + "\\y";
    const std::string z = y + "\\z";
    // The two kinds of record that tell a level found missing from a level created and noted for
    // the rollback. The strings live as long as this variable, so passing the list by value twice
    // is enough.
    const std::initializer_list<std::string> levels = {"\t\tDirectory not present : ",
                                                       "\tadd directory in supervision list : "};

    ASSERT_EQ(api.applyCopyMaj(installed.c_str(), staging.c_str(), winPath("first.ref").c_str()),
              0);
    // The search climbs from the deepest level, z, y, x, until it meets installed, which exists.
    // Creation then runs the other way, x, y, z, because a directory needs its parent first.
    EXPECT_EQ(
        starting(newRecords(), levels),
        (Records{Warn("\t\tDirectory not present : " + z), Warn("\t\tDirectory not present : " + y),
                 Warn("\t\tDirectory not present : " + x),
                 Info("\tadd directory in supervision list : " + x),
                 Info("\tadd directory in supervision list : " + y),
                 Info("\tadd directory in supervision list : " + z)}));
    EXPECT_EQ(readFile(path("installed/x/y/z/f.txt")), "F");

    // The levels exist now: nothing is reported or recorded again.
    mark();
    ASSERT_EQ(api.applyCopyMaj(installed.c_str(), staging.c_str(), winPath("second.ref").c_str()),
              0);
    EXPECT_EQ(starting(newRecords(), levels), Records{});
    // Without this check, the absence of records could also mean that nothing was copied.
    EXPECT_EQ(readFile(path("installed/x/y/z/g.txt")), "G");

    // A file that the update did not write keeps x from being removed: two attempts a pause
    // apart, one record of two lines. The levels below it go.
    writeFile(path("installed/x/other.txt"), "mine");
    mark();
    // The library was not restarted between the two applies, so this one rollback has to undo
    // both. It returns 1 because x stays behind.
    EXPECT_EQ(api.rollBackCopyMaj(), 1);
    // Error 145 means the directory is not empty. y and z are absent from the list, so they were
    // removed without trouble, deepest first, before x was tried.
    EXPECT_EQ(
        starting(newRecords(), {"\t\tRemoveEmptyDirectory"}),
        (Records{Warn("\t\tRemoveEmptyDirectory error : " + x + " - GetLastError : 145\n" +
                      "\t\tRemoveEmptyDirectory retry error : " + x + " - GetLastError : 145\n")}));
    // Neither f.txt nor g.txt remains, and other.txt is kept: the rollback gives up on the
    // directory and does not delete a file it did not write.
    EXPECT_EQ(tree(path("installed")), (Tree{"x/", "x/other.txt"}));
}

TEST_F(DirectoryTest, ALevelThatCannotBeCreatedEndsTheWalk) {
    start();
    makeDirs(path("staging/x/y"));
    makeDirs(path("installed"));
    writeFile(path("staging/x/y/f.txt"), "F");
    writeFile(path("first.ref"), "\\x\\y\\f.txt\r\n");
    // With installed immutable, x cannot be created in it, so the failure comes at the outermost
    // missing level.
    Immutable lock(path("installed"));
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string installed = winPath("installed");
    const std::string x = installed + "\\x";
    const std::string y = x + "\\y";
    // Both y and x are reported missing before any creation is tried. The filter includes "\tadd
    // directory" to show that no level is noted for rollback when its creation failed.
    EXPECT_EQ(api.applyCopyMaj(installed.c_str(), winPath("staging").c_str(),
                               winPath("first.ref").c_str()),
              1);
    // The level that fails is reported by the creation and by the walk; the level inside it
    // is not tried.
    EXPECT_EQ(
        starting(newRecords(), {"\t\tDirectory not present : ", "\t\tCreateDirectory",
                                "\t\tchekAndCreateDir", "\tadd directory"}),
        (Records{Warn("\t\tDirectory not present : " + y), Warn("\t\tDirectory not present : " + x),
                 Warn("\t\tCreateDirectory error : " + x + " - GetLastError : 5\n"),
                 Debug("\t\tchekAndCreateDir error : " + x)}));
    lock.lift();
    // Nothing was created, so there is no half-built chain to clean up.
    EXPECT_EQ(tree(path("installed")), Tree{});
}

TEST_F(DirectoryTest, ARemovalThatSucceedsAfterThePauseWritesNothing) {
    start();
    makeDirs(path("parent/tree/sub"));
    writeFile(path("parent/tree/sub/b.txt"), "B");
    // The emptied directory cannot leave its immutable parent until the fault is lifted,
    // while the removal waits for its second attempt.
    Immutable lock(path("parent"));
    ASSERT_TRUE(lock.ok()) << lock.error();
    const std::string top = winPath("parent/tree");
    // Starts at a value that is neither the success 0 nor the failure 1 seen from the exports
    // here, so a result that was not assigned is noticed.
    int result = -1;
    // The first function makes the call under test and the last one removes the fault. Both work
    // on locals by reference, so those must outlive this statement.
    ASSERT_TRUE(liftDuringPause([&] { result = api.deleteMAJ(top.c_str()); }, [] { return true; },
                                [&] { lock.lift(); }));
    EXPECT_EQ(result, 0);
    // The same trace as a removal that succeeds at once: the failed first attempt leaves no
    // warning. In the rollback test above both attempts fail, and there they are reported
    // together.
    EXPECT_EQ(newRecords(),
              exportTrace("deleteMAJ", entry("DeleteMaj ", top),
                          {Debug("\tdeleteMAJ : the directory exist it can be emptied  : " + top),
                           Info("\tdeleteMAJ : delete directory done  : " + top)},
                          0));
    // The second attempt really removed tree; the return value alone would not show it.
    EXPECT_EQ(tree(path("parent")), Tree{});
}
