// The reference-file exports: bytes on disk, results and the exact records of each call.
#include "test_ref_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
// Start of the warning that checkRefFile, addFileRefList and removeFileRefList log for an absent
// file; the path follows exactly as it was passed in.
const std::string NOT_FOUND = "\t\tfile not exist : ";
} // namespace

TEST_F(RefTest, GetRefNameCopiesTheSettingWhole) {
    CorvaneSetup setup;
    setup.fileRefName = "My Ref.lst";
    ASSERT_NO_FATAL_FAILURE(start(setup));

    char buffer[CORVANE_TEXT_CAPACITY];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(api.getRefName(buffer), 0);
    EXPECT_STREQ(buffer, "MY REF.LST");
    // The name has 10 characters, so its NUL sits at index 10 and index 11 is the first byte that
    // must still hold the filler. Padding the rest of the buffer would fail here.
    EXPECT_EQ(buffer[std::strlen("MY REF.LST") + 1], '#') << "written past the NUL";

    EXPECT_EQ(api.getRefName(nullptr), 1);
    // Written out by hand because call() puts in an [in] record, and getRefName takes no input.
    EXPECT_EQ(newRecords(),
              (Records{Info("Entering getRefName"),
                       Info("    [out] NameOfFileRef  = \"MY REF.LST\" /// Result  = \"0\""),
                       Info("Leaving getRefName"), Info("Entering getRefName"),
                       Info("    [out] NameOfFileRef  = \"[null]\" /// Result  = \"1\""),
                       Info("Leaving getRefName")}));
}

TEST_F(RefTest, CheckRefFileTellsWhetherTheFileExists) {
    ASSERT_NO_FATAL_FAILURE(start());
    writeFile(path("FileRef.txt"), crlf({"\\a.txt"}));
    makeDirs(path("dir"));
    struct Case {
        std::string name;
        int result;
        Records work;
    };
    const std::vector<Case> cases = {
        {winPath("FileRef.txt"), 0, {}},
        {winPath("dir"), 0, {}}, // the existence test finds directories too
        {winPath("missing.txt"), 1, {Warn(NOT_FOUND + winPath("missing.txt"))}},
    };
    for (const Case& c : cases) {
        // Sets the point from which newRecords() reads, so that a case is compared without the
        // records of the cases before it.
        mark();
        EXPECT_EQ(api.checkRefFile(c.name.c_str()), c.result) << c.name;
        EXPECT_EQ(newRecords(), call("checkRefFile", {{"FileRefName ", c.name}}, c.work, c.result))
            << c.name;
    }
}

// A null is logged as [null] and answered with 1, with no work record between [in] and [out]. The
// calls run back to back and are compared in one go, so the expected list must keep their order.
TEST_F(RefTest, NullTextsAreRefusedWithoutWork) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string ref = winPath("FileRef.txt");
    // The lines stand out of order, so a removal or merge that got as far as rewriting would sort
    // them to "\a.txt", "\b.txt", and the byte check at the end would see it.
    writeFile(path("FileRef.txt"), crlf({"\\b.txt", "\\a.txt"}));
    const char* r = ref.c_str();

    EXPECT_EQ(api.checkRefFile(nullptr), 1);
    EXPECT_EQ(api.addFileRefList(nullptr, "\\a.txt"), 1);
    EXPECT_EQ(api.addFileRefList(r, nullptr), 1);
    EXPECT_EQ(api.removeFileRefList(nullptr, "\\a.txt"), 1);
    EXPECT_EQ(api.removeFileRefList(r, nullptr), 1);
    EXPECT_EQ(api.mergeRefFile(nullptr, r), 1);
    EXPECT_EQ(api.mergeRefFile(r, nullptr), 1);
    EXPECT_EQ(api.createRefFile(nullptr, winPath("").c_str()), 1);
    EXPECT_EQ(api.createRefFile(r, nullptr), 1);

    const std::string null = "[null]";
    EXPECT_EQ(
        newRecords(),
        concat(
            {call("checkRefFile", {{"FileRefName ", null}}, {}, 1),
             call("addFileRefList", {{"FileRefName ", null}, {"FileToAdd ", "\\a.txt"}}, {}, 1),
             call("addFileRefList", {{"FileRefName ", ref}, {"FileToAdd ", null}}, {}, 1),
             call("removeFileRefList", {{"FileRefName ", null}, {"FileToRemove ", "\\a.txt"}}, {},
                  1),
             call("removeFileRefList", {{"FileRefName ", ref}, {"FileToRemove ", null}}, {}, 1),
             call("mergeRefFile", {{"FileRefName ", null}, {"FileRefNameFusion ", ref}}, {}, 1),
             call("mergeRefFile", {{"FileRefName ", ref}, {"FileRefNameFusion ", null}}, {}, 1),
             call("createRefFile", {{"FileRefName ", null}, {"FileRefPath ", winPath("")}}, {}, 1),
             call("createRefFile", {{"FileRefName ", ref}, {"FileRefPath ", null}}, {}, 1)}));
    EXPECT_EQ(readFile(path("FileRef.txt")), crlf({"\\b.txt", "\\a.txt"}));
}

// Appending writes the entry and CR LF after the last byte, without parsing what is there. That is
// why "\a.txt" without terminator plus "\b.txt" becomes the single line "\a.txt\b.txt", and an
// empty entry adds a bare CR LF.
TEST_F(RefTest, AddFileRefListAppendsAtTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        std::string before;
        std::string entry;
        std::string after;
    };
    const std::vector<Case> cases = {
        {crlf({"\\a.txt"}), "\\b.txt", crlf({"\\a.txt", "\\b.txt"})},
        // Neither searched nor sorted: a duplicate goes in a second time.
        {crlf({"\\a.txt"}), "\\a.txt", crlf({"\\a.txt", "\\a.txt"})},
        // A last line without terminator is continued.
        {"\\a.txt", "\\b.txt", crlf({"\\a.txt\\b.txt"})},
        {crlf({"\\a.txt"}), "", crlf({"\\a.txt", ""})},
        {"", "\\Program Files\\x.txt", crlf({"\\Program Files\\x.txt"})},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = "ref" + std::to_string(n++) + ".txt";
        writeFile(path(file), c.before);
        mark();
        EXPECT_EQ(api.addFileRefList(winPath(file).c_str(), c.entry.c_str()), 0) << file;
        EXPECT_EQ(readFile(path(file)), c.after) << file;
        EXPECT_EQ(newRecords(),
                  call("addFileRefList", {{"FileRefName ", winPath(file)}, {"FileToAdd ", c.entry}},
                       {Info("\taddFileRefList : add file in reference file done  : " + c.entry)},
                       0))
            << file;
    }
}

TEST_F(RefTest, AddFileRefListFailsWhenTheFileDoesNotOpenForAppending) {
    ASSERT_NO_FATAL_FAILURE(start());
    makeDirs(path("FileRef.txt")); // present, but no text stream opens on a directory
    // A directory passes the existence test, so the entry is not queued as it would be for a
    // missing file: the call goes on to the open and returns 1. The error record names the entry,
    // not the path.
    EXPECT_EQ(api.addFileRefList(winPath("FileRef.txt").c_str(), "\\a.txt"), 1);
    EXPECT_EQ(newRecords(),
              call("addFileRefList",
                   {{"FileRefName ", winPath("FileRef.txt")}, {"FileToAdd ", "\\a.txt"}},
                   {Error("\taddFileRefList : open file error  : \\a.txt")}, 1));
}

// With no file to change, add and remove put the entry in a queue and return 0. The next
// createRefFile works the queues into its listing.
TEST_F(RefTest, ChangesToAMissingFileAreQueuedForTheNextCreation) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string missing = winPath("FileRef.txt");
    const char* m = missing.c_str();
    ASSERT_EQ(api.addFileRefList(m, "\\Program Files\\x.txt"), 0);
    ASSERT_EQ(api.addFileRefList(m, ""), 0);
    ASSERT_EQ(api.removeFileRefList(m, "\\old.txt"), 0);
    ASSERT_EQ(api.removeFileRefList(m, ""), 0);
    EXPECT_FALSE(exists(path("FileRef.txt")));
    // In these four calls the not-found warning comes first and the closing record last. The
    // record between them appears when an entry really went into a queue, so the two empty entries
    // show two work records instead of three.
    EXPECT_EQ(
        newRecords(),
        concat(
            {call("addFileRefList",
                  {{"FileRefName ", missing}, {"FileToAdd ", "\\Program Files\\x.txt"}},
                  {Warn(NOT_FOUND + missing),
                   Info("\tadd file in reference list : \\Program Files\\x.txt"),
                   Info("\taddFileRefList : add file in list m_sListFileToAdd done  : "
                        "\\Program Files\\x.txt")},
                  0),
             // An empty entry is not queued, but the call still says it was.
             call("addFileRefList", {{"FileRefName ", missing}, {"FileToAdd ", ""}},
                  {Warn(NOT_FOUND + missing),
                   Info("\taddFileRefList : add file in list m_sListFileToAdd done  : ")},
                  0),
             call("removeFileRefList", {{"FileRefName ", missing}, {"FileToRemove ", "\\old.txt"}},
                  {Warn(NOT_FOUND + missing), Info("\tdelete file to reference list : \\old.txt"),
                   Info("\taddFileRefList : add file in list m_sListFileToDel done  : "
                        "\\old.txt")},
                  0),
             call("removeFileRefList", {{"FileRefName ", missing}, {"FileToRemove ", ""}},
                  {Warn(NOT_FOUND + missing),
                   Info("\taddFileRefList : add file in list m_sListFileToDel done  : ")},
                  0)}));

    // The queues are checked by their effect on a tree with one real file. Had the empty entry
    // been queued, a blank line would show up in the output.
    makeDirs(path("tree"));
    writeFile(path("tree/a.txt"), "a");
    ASSERT_EQ(api.createRefFile(m, winPath("tree").c_str()), 0);
    // The blank inside the queued entry stays; the relative removal matches no listed file.
    EXPECT_EQ(readFile(path("FileRef.txt")), crlf({"\\a.txt", "\\Program Files\\x.txt"}));
}

// The file becomes a sorted set of lines, those equal to the entry after folding A to Z are
// dropped, and the rest is written back. Result 0 means that a line was dropped; result 1 without
// an error record means that nothing matched, yet the file was still rewritten.
TEST_F(RefTest, RemoveFileRefListRewritesSortedWithoutTheEntry) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string drop = "\tremoveFileRefList : delete file in reference file done  : ";
    struct Case {
        std::string before;
        std::string entry;
        std::string after;
        int result;
        Records work;
    };
    // In the first case "\A.txt" and "\a.txt" both match "\A.TXT", giving two records in lower
    // case, and the doubled "\b.txt" shrinks to one line. Sorting does not fold case: "\B.txt"
    // (0x42) goes before "\a.txt" (0x61). Bytes count as unsigned, so 0x61 goes before 0xC3.
    const std::vector<Case> cases = {
        {crlf({"\\b.txt", "\\A.txt", "\\a.txt", "\\b.txt"}),
         "\\A.TXT",
         crlf({"\\b.txt"}),
         0,
         {Info(drop + "\\a.txt"), Info(drop + "\\a.txt")}},
        // Nothing matched: still rewritten, in byte order and without duplicates.
        {crlf({"\\b.txt", "\\a.txt", "\\b.txt"}), "\\c.txt", crlf({"\\a.txt", "\\b.txt"}), 1, {}},
        {"", "\\a.txt", "", 1, {}},
        // Directory lines like any other; a last line without terminator is a line.
        {crlf({"\\logs\\", "\\a.txt", "\\B.txt"}) + "\\Logs\\",
         "\\LOGS\\",
         crlf({"\\B.txt", "\\a.txt"}),
         0,
         {Info(drop + "\\logs\\"), Info(drop + "\\logs\\")}},
        // Only A to Z change case; blanks are part of the line.
        {crlf({"\\\xC3\x89.txt", "\\a.txt "}),
         "\\\xC3\xA9.txt",
         crlf({"\\a.txt ", "\\\xC3\x89.txt"}),
         1,
         {}},
        {crlf({"\\a.txt "}), "\\a.txt", crlf({"\\a.txt "}), 1, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = "ref" + std::to_string(n++) + ".txt";
        writeFile(path(file), c.before);
        mark();
        EXPECT_EQ(api.removeFileRefList(winPath(file).c_str(), c.entry.c_str()), c.result) << file;
        EXPECT_EQ(readFile(path(file)), c.after) << file;
        EXPECT_EQ(newRecords(), call("removeFileRefList",
                                     {{"FileRefName ", winPath(file)}, {"FileToRemove ", c.entry}},
                                     c.work, c.result))
            << file;
    }
    // A rewrite goes through a temporary file whose name ends in .tmp; none may remain, whether or
    // not a line matched.
    EXPECT_EQ(temporaries(dir()), std::vector<std::string>{});
}

TEST_F(RefTest, RemoveFileRefListFailsWhenTheFileDoesNotOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The existence test accepts the directory, so the removal is not queued and fails at the
    // open. Unlike addFileRefList, this export names the path in its error record.
    makeDirs(path("FileRef.txt"));
    EXPECT_EQ(api.removeFileRefList(winPath("FileRef.txt").c_str(), "\\a.txt"), 1);
    EXPECT_EQ(
        newRecords(),
        call("removeFileRefList",
             {{"FileRefName ", winPath("FileRef.txt")}, {"FileToRemove ", "\\a.txt"}},
             {Error("\tremoveFileRefList : error open reference file : " + winPath("FileRef.txt"))},
             1));
}

// The output is the union of both files as a sorted set. Lines are compared byte for byte, unlike
// in removeFileRefList, so "\A.txt" and "\a.txt" both stay. "FILEREF.TXT" comes first because 'F'
// (0x46) is below the backslash (0x5C).
TEST_F(RefTest, MergeRefFileWritesTheUnionIntoTheSecondFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string add = "\tmergeRefFile : add file in merge reference file  : ";
    const std::string first = crlf({"\\b.txt", "FILEREF.TXT", "\\a.txt", "\\b.txt", "\\logs\\"});
    writeFile(path("first.txt"), first);

    // With an existing second file: lines merged as they stand, in byte order.
    writeFile(path("second.txt"), crlf({"\\c.txt", "\\A.txt"}) + "\\a.txt");
    // Five lines from the first file and three from the second make six: "\b.txt" is doubled in
    // the first, and "\a.txt" stands in both. The second file's last line counts although it has
    // no CR LF.
    EXPECT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), winPath("second.txt").c_str()), 0);
    EXPECT_EQ(readFile(path("second.txt")),
              crlf({"FILEREF.TXT", "\\A.txt", "\\a.txt", "\\b.txt", "\\c.txt", "\\logs\\"}));
    EXPECT_EQ(newRecords(),
              call("mergeRefFile",
                   {{"FileRefName ", winPath("first.txt")},
                    {"FileRefNameFusion ", winPath("second.txt")}},
                   {Debug(add + "FILEREF.TXT"), Debug(add + "\\A.txt"), Debug(add + "\\a.txt"),
                    Debug(add + "\\b.txt"), Debug(add + "\\c.txt"), Debug(add + "\\logs\\"),
                    Info("\tmergeRefFile : merge file done")},
                   0));

    // Without one: created from the first file alone.
    mark();
    // A missing second file is no error and brings no not-found warning. The closing record
    // differs: "merge reference file done" here, "merge file done" when the second file existed.
    EXPECT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), winPath("new.txt").c_str()), 0);
    EXPECT_EQ(readFile(path("new.txt")), crlf({"FILEREF.TXT", "\\a.txt", "\\b.txt", "\\logs\\"}));
    EXPECT_EQ(
        newRecords(),
        call("mergeRefFile",
             {{"FileRefName ", winPath("first.txt")}, {"FileRefNameFusion ", winPath("new.txt")}},
             {Debug(add + "FILEREF.TXT"), Debug(add + "\\a.txt"), Debug(add + "\\b.txt"),
              Debug(add + "\\logs\\"), Info("\tmergeRefFile : merge reference file done")},
             0));
    EXPECT_EQ(readFile(path("first.txt")), first) << "the first file is never changed";
}

TEST_F(RefTest, MergeRefFileFailsWithoutTouchingTheSecondFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string unsorted = crlf({"\\b.txt", "\\a.txt"});
    writeFile(path("second.txt"), unsorted);
    writeFile(path("first.txt"), crlf({"\\c.txt"}));

    // The first file is required. Unlike add and remove, the merge does not queue anything when
    // its file is missing, but logs an error and stops before the second file is written.
    EXPECT_EQ(api.mergeRefFile(winPath("missing.txt").c_str(), winPath("second.txt").c_str()), 1);
    EXPECT_EQ(readFile(path("second.txt")), unsorted);
    EXPECT_EQ(newRecords(), call("mergeRefFile",
                                 {{"FileRefName ", winPath("missing.txt")},
                                  {"FileRefNameFusion ", winPath("second.txt")}},
                                 {Error("\tmergeRefFile : error open merge reference file  : " +
                                        winPath("missing.txt"))},
                                 1));

    // A second file that cannot be created.
    mark();
    // The parent directory is missing, so the output does not open. No line of first.txt is in the
    // expected records: the Debug record per line comes after a successful open.
    const std::string unwritable = winPath("no/such/dir.txt");
    EXPECT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), unwritable.c_str()), 1);
    EXPECT_EQ(newRecords(),
              call("mergeRefFile",
                   {{"FileRefName ", winPath("first.txt")}, {"FileRefNameFusion ", unwritable}},
                   {Error("\tmergeRefFile : error write merge reference file  : " + unwritable)},
                   1));
    EXPECT_FALSE(exists(path("no")));
}

TEST_F(RefTest, CreateRefFileWritesTheListingRelativeToTheRoot) {
    ASSERT_NO_FATAL_FAILURE(start());
    makeDirs(path("flat/logs"));
    writeFile(path("flat/a.txt"), "a");
    makeDirs(path("empty"));
    makeDirs(path("deep/bin/x"));
    writeFile(path("deep/bin/tool.dll"), "t");
    writeFile(path("deep/z.txt"), "z");
    struct Case {
        std::string root;
        std::vector<std::string> lines;
    };
    // A directory gets a line of its own, ending in a backslash, when it is empty. In deep, bin
    // has entries, so "\bin\tool.dll" and "\bin\x\" stand for it. An empty root follows the same
    // rule and gives the single line "\".
    const std::vector<Case> cases = {
        {winPath("flat"), {"\\a.txt", "\\logs\\"}},
        // A trailing backslash on the root gives the same lines.
        {winPath("flat") + "\\", {"\\a.txt", "\\logs\\"}},
        {winPath("empty"), {"\\"}},
        {winPath("empty") + "\\", {"\\"}},
        // Depth first: the entries below bin come where bin was met.
        {winPath("deep"), {"\\bin\\tool.dll", "\\bin\\x\\", "\\z.txt"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The output lies beside the listed trees, not inside them, so no reference file turns up
        // in a listing.
        const std::string file = "ref" + std::to_string(n++) + ".txt";
        mark();
        EXPECT_EQ(api.createRefFile(winPath(file).c_str(), c.root.c_str()), 0) << c.root;
        std::string bytes;
        Records work;
        for (const std::string& line : c.lines) {
            bytes += line + "\r\n";
            work.push_back(Debug("\tcreateRefFile : add file in reference file  : " + line));
        }
        work.push_back(Info("\tcreateRefFile : creation of reference file done "));
        EXPECT_EQ(readFile(path(file)), bytes) << c.root;
        EXPECT_EQ(newRecords(),
                  call("createRefFile", {{"FileRefName ", winPath(file)}, {"FileRefPath ", c.root}},
                       work, 0))
            << c.root;
    }
}

TEST_F(RefTest, CreateRefFileOnAMissingRootWritesAnEmptyFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    writeFile(path("FileRef.txt"), crlf({"\\old.txt"}));
    // A missing root gives result 1 but does not stop the writing: the listing is empty, zero
    // bytes replace "\old.txt", and the closing record still appears. Result 1 therefore does not
    // mean that the file is unchanged.
    EXPECT_EQ(api.createRefFile(winPath("FileRef.txt").c_str(), winPath("missing").c_str()), 1);
    EXPECT_EQ(readFile(path("FileRef.txt")), "");
    EXPECT_EQ(newRecords(),
              call("createRefFile",
                   {{"FileRefName ", winPath("FileRef.txt")}, {"FileRefPath ", winPath("missing")}},
                   {Warn("\t\tDirectory not present : " + winPath("missing")),
                    Info("\tcreateRefFile : creation of reference file done ")},
                   1));
}

// Queued removals are matched against full paths, before the root is cut off: root + "\c.txt"
// removes c.txt, while "\a.txt" removes nothing. A removal also cancels an equal queued addition,
// as with "\new.txt". On output the root is cut from the start of a line, so root + "\b.txt" is
// written as "\b.txt".
TEST_F(RefTest, CreateRefFileAppliesAndEmptiesTheQueues) {
    ASSERT_NO_FATAL_FAILURE(start());
    makeDirs(path("tree"));
    writeFile(path("tree/a.txt"), "a");
    writeFile(path("tree/c.txt"), "c");
    const std::string root = winPath("tree");
    const std::string missing = winPath("FileRef.txt");
    const char* m = missing.c_str();
    const std::string elsewhere = "\\copy of " + root; // holds the root text, not at its start
    // FileRef.txt does not exist yet, so these calls fill the queue instead of a file. There is no
    // b.txt in the tree: its line can come only from here.
    for (const std::string& entry :
         {std::string("\\new.txt"), std::string("\\Program Files\\x.txt"), root + "\\b.txt",
          elsewhere})
        ASSERT_EQ(api.addFileRefList(m, entry.c_str()), 0);
    // Removals drop equal elements only: the relative \a.txt is not the listed full path.
    for (const std::string& entry :
         {std::string("\\new.txt"), std::string("\\a.txt"), root + "\\c.txt"})
        ASSERT_EQ(api.removeFileRefList(m, entry.c_str()), 0);

    mark();
    // The additions are sorted by their queued text, before the root is cut. 'Z' (0x5A) is below
    // the backslash (0x5C), which puts "\b.txt" ahead of "\Program Files\x.txt" although 'b'
    // (0x62) is above 'P' (0x50).
    EXPECT_EQ(api.createRefFile(m, root.c_str()), 0);
    // Listing first, then the additions in byte order ("Z:" sorts before "\").
    EXPECT_EQ(readFile(path("FileRef.txt")),
              crlf({"\\a.txt", "\\b.txt", "\\Program Files\\x.txt", elsewhere}));
    EXPECT_EQ(newRecords(),
              call("createRefFile", {{"FileRefName ", missing}, {"FileRefPath ", root}},
                   createdLines({"\\a.txt", "\\b.txt", "\\Program Files\\x.txt", elsewhere}), 0));

    // Both queues are used up.
    ASSERT_EQ(api.createRefFile(winPath("again.txt").c_str(), root.c_str()), 0);
    // "\c.txt" is back and the additions are gone, so neither queue outlived the first creation.
    EXPECT_EQ(readFile(path("again.txt")), crlf({"\\a.txt", "\\c.txt"}));
}

TEST_F(RefTest, CreateRefFileEmptiesTheQueuesWhenTheOutputDoesNotOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    makeDirs(path("tree"));
    writeFile(path("tree/a.txt"), "a");
    makeDirs(path("adir"));
    const std::string root = winPath("tree");
    const std::vector<std::string> outputs = {winPath("no/such/FileRef.txt"), winPath("adir")};
    for (const std::string& output : outputs) {
        // The queues are not tied to a file name: entries queued for missing.txt are used by the
        // next createRefFile, whatever its output. They are filled anew in each round because the
        // failed call empties them.
        ASSERT_EQ(api.addFileRefList(winPath("missing.txt").c_str(), "\\added.txt"), 0);
        ASSERT_EQ(api.removeFileRefList(winPath("missing.txt").c_str(), (root + "\\a.txt").c_str()),
                  0);
        mark();
        EXPECT_EQ(api.createRefFile(output.c_str(), root.c_str()), 1) << output;
        EXPECT_EQ(newRecords(),
                  call("createRefFile", {{"FileRefName ", output}, {"FileRefPath ", root}},
                       {Error("\tcreateRefFile : error write reference file  : " + output)}, 1))
            << output;

        // Had the queues survived the failure, this file would hold "\added.txt" and lack
        // "\a.txt".
        ASSERT_EQ(api.createRefFile(winPath("after.txt").c_str(), root.c_str()), 0);
        EXPECT_EQ(readFile(path("after.txt")), crlf({"\\a.txt"})) << output;
    }
    EXPECT_EQ(tree(path("adir")), std::vector<std::string>{});
    EXPECT_EQ(temporaries(dir()), std::vector<std::string>{});
}

TEST_F(RefTest, CreateRefFileInsideItsOwnTree) {
    ASSERT_NO_FATAL_FAILURE(start());
    makeDirs(path("tree"));
    writeFile(path("tree/a.txt"), "a");
    const std::string ref = winPath("tree") + "\\FileRef.txt";

    // Not there yet when the tree is listed; the temporary file never shows up.
    ASSERT_EQ(api.createRefFile(ref.c_str(), winPath("tree").c_str()), 0);
    EXPECT_EQ(readFile(path("tree/FileRef.txt")), crlf({"\\a.txt"}));
    // Present at the second listing, so it describes itself.
    ASSERT_EQ(api.createRefFile(ref.c_str(), winPath("tree").c_str()), 0);
    // Listed lines keep the order of the listing: "\a.txt" stands before "\FileRef.txt" although
    // 'F' (0x46) is below 'a' (0x61). The byte order used by merge and remove does not apply to
    // them.
    EXPECT_EQ(readFile(path("tree/FileRef.txt")), crlf({"\\a.txt", "\\FileRef.txt"}));
    EXPECT_EQ(tree(path("tree")), (std::vector<std::string>{"FileRef.txt", "a.txt"}));
}

TEST_F(RefTest, LinesAreReadAsBytesWithoutTerminatorOrNulMishaps) {
    CorvaneSetup setup;
    setup.level = "INFO";
    ASSERT_NO_FATAL_FAILURE(start(setup));
    // The length is given because the constructor without it would stop at the NUL and keep 4 of
    // the 13 characters.
    const std::string nul("\\nul\0byte.txt", 13);
    // Six characters with the closing NUL. It ends the input without a line end, so the last line
    // must keep its NUL and gain a CR LF on output.
    const std::string tail("\\tail\0", 6);
    const std::string longLine = "\\" + std::string(5000, 'l'); // longer than one read chunk
    // A lone LF ends a line as CR LF does; a CR elsewhere is part of the line.
    writeFile(path("first.txt"), nul + "\r\n" + longLine + "\n\\cr\rin.txt\r\n" + tail);
    ASSERT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), winPath("second.txt").c_str()), 0);
    // The order follows the letter after the backslash: c, l, n, t. The lone LF after the long
    // line has become CR LF, while the CR inside "\cr\rin.txt" stays.
    EXPECT_EQ(readFile(path("second.txt")), crlf({"\\cr\rin.txt", longLine, nul, tail}));
}
