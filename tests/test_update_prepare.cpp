/* checkDataMaj and prepareMaj: verifying a staging tree against its reference file and
   gathering packages into the merged staging tree. */
#include "test_update_support.h"

#include <string>
#include <vector>

namespace {
// Each test lays out files below its own directory, calls one export through api, and compares the
// logged records with a list built from the same strings. The records are compared in order, so
// moving, adding or dropping a log line in the library breaks these tests even when the result
// code stays right.
class UpdatePrepare : public UpdateTest {
  protected:
    /* A package with two files and an empty directory, and its reference file ref.txt. */
    void makePackage() {
        // The two files differ in content, so a later read of the merged tree shows that each one
        // arrived under its own name.
        writeAt("pkg/a.txt", "alpha");
        writeAt("pkg/sub/b.txt", "beta");
        makeDirs(path("pkg/logs"));
        writeRef("ref.txt", lines);
    }
    const std::vector<std::string> lines{"\\a.txt", "\\sub\\b.txt", "\\logs\\"};

    // Opening records of one checkDataMaj call. The caller adds the records in between and closes
    // with leave("checkDataMaj", code). prepareMaj runs the same check internally, so its test
    // uses this for the nested calls too.
    Records checkOpen(const std::string& ref, const std::string& root) {
        return enter("checkDataMaj", {{"FileRef ", ref}, {"Destination ", root}});
    }
};

TEST_F(UpdatePrepare, CheckDataMajFindsEveryFileThenEveryDirectory) {
    start(false);
    makePackage();
    const std::string ref = winPath("ref.txt");
    const std::string root = winPath("pkg");
    EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 0);
    EXPECT_EQ(newRecords(),
              (checkOpen(ref, root) + readList(lines) +
               Records{Info(tv("\tcheckDataMaj : file present ", root + "\\a.txt")),
                       Info(tv("\tcheckDataMaj : file present ", root + "\\sub\\b.txt")),
                       Info(tv("\tcheckDataMaj : directory present ", root + "\\logs"))} +
               leave("checkDataMaj", 0)));
}

// The "present" record for \B.txt is what proves the byte order. Taken in file order, the check
// would fail on \b.txt first; with case ignored, it would fail on \a.txt before reaching \B.txt.
// readList still expects the lines as the file has them, unsorted.
TEST_F(UpdatePrepare, CheckDataMajStopsAtTheFirstMissingFileInByteOrder) {
    start(false);
    // Ascending bytes: \B.txt, \a.txt, \b.txt. Both lower-case files and the directory are
    // missing; only \a.txt is reported and no directory is looked at.
    const std::vector<std::string> refLines{"\\b.txt", "\\a.txt", "\\B.txt", "\\logs\\"};
    writeAt("pkg/B.txt", "upper");
    writeRef("ref.txt", refLines);
    const std::string ref = winPath("ref.txt");
    const std::string root = winPath("pkg");
    EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 1);
    EXPECT_EQ(newRecords(),
              (checkOpen(ref, root) + readList(refLines) +
               Records{Info(tv("\tcheckDataMaj : file present ", root + "\\B.txt")),
                       fileNotExist(root + "\\a.txt"),
                       Error(tv("\tcheckDataMaj : file not present ", root + "\\a.txt"))} +
               leave("checkDataMaj", 1)));
}

TEST_F(UpdatePrepare, CheckDataMajFailsOnAMissingListedDirectory) {
    start(false);
    const std::vector<std::string> refLines{"\\a.txt", "\\cache\\", "\\logs\\"};
    writeAt("pkg/a.txt", "alpha");
    makeDirs(path("pkg/cache"));
    writeRef("ref.txt", refLines);
    const std::string ref = winPath("ref.txt");
    const std::string root = winPath("pkg");
    EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 1);
    EXPECT_EQ(newRecords(),
              (checkOpen(ref, root) + readList(refLines) +
               Records{Info(tv("\tcheckDataMaj : file present ", root + "\\a.txt")),
                       Info(tv("\tcheckDataMaj : directory present ", root + "\\cache")),
                       dirNotPresent(root + "\\logs"),
                       Error(tv("\tcheckDataMaj : directory not present ", root + "\\logs"))} +
               leave("checkDataMaj", 1)));
}

/* A reference file that cannot be read verifies nothing: it fails instead of passing as an
   empty list or as the lines read before a read error (/proc/self/mem opens, but its first
   read fails). An existing empty file still passes. */
TEST_F(UpdatePrepare, CheckDataMajFailsOnAReferenceFileThatDoesNotOpen) {
    start(false);
    makeDirs(path("pkg"));
    makeDirs(path("ref-is-a-directory"));
    // Three ways to fail: no such name, a name that is a directory, and a file that opens but
    // cannot be read. All must give the same records, so a caller sees one kind of failure.
    for (const std::string& ref :
         {winPath("missing.txt"), winPath("ref-is-a-directory"), win("/proc/self/mem")}) {
        SCOPED_TRACE(ref);
        // Without a new mark in each round, newRecords() would also return the records of the
        // previous rounds.
        mark();
        const std::string root = winPath("pkg");
        EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 1);
        EXPECT_EQ(newRecords(),
                  (checkOpen(ref, root) + readListFailed() +
                   Records{Error(tv("\tcheckDataMaj : error open reference file ", ref))} +
                   leave("checkDataMaj", 1)));
    }

    // The counterpart of the failures above: a readable file with zero entries is a valid list.
    // Nothing is looked up, so no record stands between the reading and the leaving ones.
    writeFile(path("empty.txt"), "");
    mark();
    const std::string ref = winPath("empty.txt");
    const std::string root = winPath("pkg");
    EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 0);
    EXPECT_EQ(newRecords(), (checkOpen(ref, root) + readList({}) + leave("checkDataMaj", 0)));
}

/* Entries that would name something outside the root are refused, even where that
   something exists; each case puts a file or directory where the joined path points. */
TEST_F(UpdatePrepare, CheckDataMajRefusesEntriesThatLeaveTheRoot) {
    // The tree is built so that a plain existence test would pass for these entries. pkg/sub must
    // exist for \sub\..\..\outside.txt to resolve, and pkgx.txt and "pkg.." are what "pkg" +
    // "x.txt" and "pkg" + "..\" give when an entry lacks its leading separator.
    start(false);
    makeDirs(path("pkg/sub"));
    writeAt("outside.txt", "outside");
    writeAt("pkgx.txt", "sibling");
    writeAt("pkg/C:/x.txt", "drive");
    makeDirs(path("updir"));
    makeDirs(path("pkg.."));
    struct Case {
        std::string line;  // as written in the reference file
        std::string entry; // as the store holds it
    };
    const std::vector<Case> cases{
        {"\\..\\outside.txt", "\\..\\outside.txt"},
        {"/../outside.txt", "/../outside.txt"},
        {"\\sub\\..\\..\\outside.txt", "\\sub\\..\\..\\outside.txt"},
        {"\\sub/../../outside.txt", "\\sub/../../outside.txt"},
        {"x.txt", "x.txt"},
        {"\\C:\\x.txt", "\\C:\\x.txt"},
        {std::string("\\..\0x", 5), std::string("\\..\0x", 5)},
        {"\\..\\updir\\", "\\..\\updir"},
        {"\\..\\", "\\.."},
        {"..\\", ".."},
    };
    const std::string ref = winPath("ref.txt");
    const std::string root = winPath("pkg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // One entry per reference file: the check stops at its first error, so a list of several
        // would test just one of them.
        writeRef("ref.txt", {c.line});
        mark();
        EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 1);
        EXPECT_EQ(newRecords(),
                  (checkOpen(ref, root) + readList({c.line}) +
                   Records{Error(tv("\tcheckDataMaj : entry outside the directory ", c.entry))} +
                   leave("checkDataMaj", 1)));
    }
}

/* The check refuses no entry that stays below the root. */
TEST_F(UpdatePrepare, CheckDataMajAcceptsEntriesBelowTheRoot) {
    start(false);
    writeAt("pkg/a.txt", "alpha");
    makeDirs(path("pkg/sub"));
    const std::string ref = winPath("ref.txt");
    const std::string root = winPath("pkg");
    for (const std::string line :
         {"\\a.txt", "/a.txt", "\\.\\a.txt", "\\sub\\..x", "\\", "\\sub\\"}) {
        SCOPED_TRACE(line);
        // Accepted entries must also exist, so this one needs its file before the check runs.
        if (line == "\\sub\\..x")
            writeAt("pkg/sub/..x", "dots");
        writeRef("ref.txt", {line});
        EXPECT_EQ(api.checkDataMaj(ref.c_str(), root.c_str()), 0);
    }
    // Looks at the records of the whole test, so an error logged in any round of the loop shows up
    // here.
    EXPECT_EQ(only(records(), "ERROR"), (Records{}));
}

TEST_F(UpdatePrepare, PrepareMajMovesOnePackageIntoANewMergedTree) {
    start(false);
    makePackage();
    const std::string ref = winPath("ref.txt");
    const std::string pkg = winPath("pkg");
    const std::string fusion = winPath("fusion.txt");
    const std::string merged = winPath("merged");
    // The same entries in byte order, a < l < s. This is the order expected in the merged
    // reference file, whatever the order in ref.txt.
    const std::vector<std::string> sorted{"\\a.txt", "\\logs\\", "\\sub\\b.txt"};

    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), fusion.c_str(), merged.c_str()), 0);

    // Records for one moved file. The entry keeps its path below both roots: \sub\b.txt goes from
    // pkg\sub\b.txt to merged\sub\b.txt. The debug record of the move comes before the enter and
    // leave records of moveFileNoLog, so this order must be kept.
    const auto moved = [&](const std::string& entry) {
        const std::string source = pkg + entry;
        const std::string target = merged + entry;
        return Records{Debug("\t\tMoveFile done from : " + source + " to " + target + "\n")} +
               enter("moveFileNoLog",
                     {{"i_pcPathFileSource ", source}, {"i_pcPathFileDestination ", target}}) +
               leave("moveFileNoLog", 0) +
               Records{Info(tv("\tprepareMaj : move file done from ", source)),
                       Info(tv("\t\tto ", target))};
    };
    // Takes the root because the same entries are checked three times: once in the package and
    // twice in the merged tree. The order holds for the sorted list too, since checkDataMaj puts
    // directories after files.
    const auto present = [&](const std::string& root) {
        return Records{Info(tv("\tcheckDataMaj : file present ", root + "\\a.txt")),
                       Info(tv("\tcheckDataMaj : file present ", root + "\\sub\\b.txt")),
                       Info(tv("\tcheckDataMaj : directory present ", root + "\\logs"))};
    };
    Records merge = enter("mergeRefFile", {{"FileRefName ", ref}, {"FileRefNameFusion ", fusion}});
    for (const std::string& line : sorted)
        merge.push_back(Debug(tv("\tmergeRefFile : add file in merge reference file ", line)));
    merge.push_back(Info("\tmergeRefFile : merge reference file done"));
    merge = merge + leave("mergeRefFile", 0);

    // The full sequence is a contract. The package is verified before anything moves; files move
    // next, with merged and merged\sub created just before the first file that needs them; listed
    // directories follow. The merged tree is then checked against ref.txt, the lists are merged,
    // and the tree is checked again against the merged list, which can hold entries of earlier
    // packages as well.
    EXPECT_EQ(
        newRecords(),
        (enter("prepareMaj", {{"FileRef ", ref},
                              {"Destination ", pkg},
                              {"FileRefFusion ", fusion},
                              {"DestinationFusion ", merged}}) +
         Records{Info(tv("\tprepareMaj : the reference file exists and the preparation of the "
                         "MAJ can begin ",
                         ref))} +
         checkOpen(ref, pkg) + readList(lines) + present(pkg) + leave("checkDataMaj", 0) +
         Records{Info(tv("\tprepareMaj : verification of the reference data done (origin "
                         "against FileRef) ",
                         pkg)),
                 dirRecorded(merged)} +
         moved("\\a.txt") + Records{dirRecorded(merged + "\\sub")} + moved("\\sub\\b.txt") +
         Records{
             dirNotPresent(merged + "\\logs"), dirRecorded(merged + "\\logs"),
             Info(tv("\tprepareMaj : creation of directory (if not existing) done ", "\\logs"))} +
         checkOpen(ref, merged) + readList(lines) + present(merged) + leave("checkDataMaj", 0) +
         Records{Info(tv("\tprepareMaj : check of data in reference file done (destination "
                         "against FileRef) ",
                         merged))} +
         merge + Records{Info(tv("\tprepareMaj : merge references files done ", fusion))} +
         checkOpen(fusion, merged) + readList(sorted) + present(merged) + leave("checkDataMaj", 0) +
         Records{Info(tv("\tprepareMaj : check of data in reference file done (destination "
                         "against FileRefFusion) ",
                         merged))} +
         leave("prepareMaj", 0)));

    // Moved, not copied; the package keeps its directories.
    EXPECT_EQ(tree(path("pkg")), (std::vector<std::string>{"logs/", "sub/"}));
    EXPECT_EQ(tree(path("merged")),
              (std::vector<std::string>{"a.txt", "logs/", "sub/", "sub/b.txt"}));
    EXPECT_EQ(readFile(path("merged/a.txt")), "alpha");
    EXPECT_EQ(readFile(path("merged/sub/b.txt")), "beta");
    // The merged list is written sorted, while ref.txt keeps its own order and content: preparing
    // a package does not rewrite a reference file it brought.
    EXPECT_EQ(readFile(path("fusion.txt")), refBytes(sorted));
    EXPECT_EQ(readFile(path("ref.txt")), refBytes(lines));
}

/* A package of empty directories only, whose reference file has to be made from a listing:
   its directories are created, so the check of the merged tree passes. */
TEST_F(UpdatePrepare, PrepareMajCreatesTheDirectoriesOfAPackageWithoutFiles) {
    start(false, "INFO");
    makeDirs(path("pkg/cache"));
    makeDirs(path("pkg/logs"));
    const std::string ref = winPath("pkg.txt");
    const std::string pkg = winPath("pkg");
    const std::string fusion = winPath("fusion.txt");
    const std::string merged = winPath("merged");
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), fusion.c_str(), merged.c_str()), 0);

    const Records info = only(newRecords(), "INFO");
    // The next comparison reads records 2 and 3; with fewer than four, begin() + 4 would point
    // past the end, so the test has to stop here.
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(Records(info.begin() + 2, info.begin() + 4),
              (Records{Info(tv("\tprepareMaj : creating the reference file because it is not "
                               "present in the tool ",
                               ref)),
                       Info("Entering createRefFile")}));
    EXPECT_EQ(only(newRecords(), "ERROR"), (Records{}));
    // The generated list keeps the trailing backslash of directories. Without it the entries would
    // be taken for files and the check of the package would fail.
    EXPECT_EQ(readFile(path("pkg.txt")), (refBytes({"\\cache\\", "\\logs\\"})));
    EXPECT_EQ(tree(path("merged")), (std::vector<std::string>{"cache/", "logs/"}));
    EXPECT_EQ(readFile(path("fusion.txt")), (refBytes({"\\cache\\", "\\logs\\"})));
}

/* The reference file the preparation makes from a listing also takes the entries that
   addFileRefList queued: one of them that the package lacks fails the check of the package,
   as a missing file of a reference file it brought does. */
TEST_F(UpdatePrepare, PrepareMajChecksTheQueuedEntriesOfTheReferenceFileItMakes) {
    start(false);
    writeAt("pkg/a.txt", "alpha");
    const std::string ref = winPath("pkg.txt");
    const std::string pkg = winPath("pkg");
    // Must come before prepareMaj and name the same reference file, which does not exist yet: the
    // entry waits until that file is made.
    ASSERT_EQ(api.addFileRefList(ref.c_str(), "\\ghost.txt"), 0);
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), winPath("fusion.txt").c_str(),
                             winPath("merged").c_str()),
              1);
    // The generated file stays on disk after the failure, with the queued entry merged into the
    // listing.
    EXPECT_EQ(readFile(path("pkg.txt")), (refBytes({"\\a.txt", "\\ghost.txt"})));
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tcheckDataMaj : file not present ", pkg + "\\ghost.txt")),
                       Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))}));
    EXPECT_EQ(readFile(path("pkg/a.txt")), "alpha");
    EXPECT_FALSE(exists(path("merged")));
}

// \a.txt is present and would be moved first. It stays in the package because the check covers the
// whole list before the first move, so a failed check leaves nothing half moved.
TEST_F(UpdatePrepare, PrepareMajStopsWhenAPackageFileIsMissing) {
    start(false);
    writeAt("pkg/a.txt", "alpha");
    writeRef("ref.txt", {"\\a.txt", "\\b.txt"});
    const std::string ref = winPath("ref.txt");
    const std::string pkg = winPath("pkg");
    const std::string fusion = winPath("fusion.txt");
    const std::string merged = winPath("merged");
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), fusion.c_str(), merged.c_str()), 1);
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tcheckDataMaj : file not present ", pkg + "\\b.txt")),
                       Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))}));
    // The failure path must also close with the leaving record.
    EXPECT_EQ(newRecords().back(), Info("Leaving prepareMaj"));
    EXPECT_FALSE(exists(path("merged")));
    EXPECT_FALSE(exists(path("fusion.txt")));
    EXPECT_EQ(readFile(path("pkg/a.txt")), "alpha");
}

/* A move that fails (the target name is taken by a directory) ends the file pass; the
   directory pass does not run and the failure is reported once. */
TEST_F(UpdatePrepare, PrepareMajStopsAtAMoveThatFails) {
    start(false);
    makePackage();
    // Makes merged/a.txt a directory with content, which a file cannot replace.
    writeAt("merged/a.txt/inside.txt", "in the way");
    const std::string ref = winPath("ref.txt");
    const std::string pkg = winPath("pkg");
    const std::string fusion = winPath("fusion.txt");
    const std::string merged = winPath("merged");
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), fusion.c_str(), merged.c_str()), 1);

    const Records all = newRecords();
    EXPECT_EQ(only(all, "ERROR"),
              (Records{Error(tv("\tprepareMaj : error move file from ", pkg + "\\a.txt")),
                       Error(tv("\t\tto ", merged + "\\a.txt")),
                       Error("\tprepareMaj : error move directory merged TMAJ ")}));
    const Records warnings = only(all, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix. The error code at the end of the message is left
    // out of the comparison.
    EXPECT_EQ(warnings[0].text.rfind("\t\tMoveFile KO from " + pkg + "\\a.txt to " + merged +
                                         "\\a.txt - GetLastError : ",
                                     0),
              0u)
        << warnings[0];
    // \a.txt is the first file, so neither sub/ nor logs/ may appear: \sub\b.txt was not tried and
    // the directories were not created.
    EXPECT_EQ(tree(path("merged")), (std::vector<std::string>{"a.txt/", "a.txt/inside.txt"}));
    EXPECT_EQ(readFile(path("pkg/a.txt")), "alpha");
    EXPECT_FALSE(exists(path("fusion.txt")));
}

/* An entry that climbs out of the package is refused by the verification of the package:
   without it, the file beside the package would be moved into the tree above the merged
   directory. */
TEST_F(UpdatePrepare, PrepareMajMovesNothingForAnEntryOutsideThePackage) {
    start(false);
    writeAt("pkg/a.txt", "alpha");
    writeAt("outside.txt", "outside");
    makeDirs(path("m"));
    writeRef("ref.txt", {"\\a.txt", "\\..\\outside.txt"});
    const std::string ref = winPath("ref.txt");
    const std::string pkg = winPath("pkg");
    const std::string fusion = winPath("fusion.txt");
    // One level deeper than the package on purpose. From m/merged the entry would lead to
    // m/outside.txt; with merged beside pkg, source and target would both be outside.txt, and a
    // wrong move could go unnoticed.
    const std::string merged = winPath("m/merged");
    const auto before = snapshot(dir());
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), fusion.c_str(), merged.c_str()), 1);
    EXPECT_EQ(
        only(newRecords(), "ERROR"),
        (Records{Error(tv("\tcheckDataMaj : entry outside the directory ", "\\..\\outside.txt")),
                 Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))}));
    EXPECT_EQ(snapshot(dir()), before);
}

// A null argument is logged as [null] and fails with 1 but without an ERROR record. The three
// calls share one record list, so an extra record from any of them breaks the comparison.
TEST_F(UpdatePrepare, NullPathsAreRefusedWithoutWork) {
    start(false);
    makePackage();
    const std::string ref = winPath("ref.txt");
    const std::string pkg = winPath("pkg");
    const auto before = snapshot(dir());
    EXPECT_EQ(api.checkDataMaj(nullptr, pkg.c_str()), 1);
    EXPECT_EQ(api.checkDataMaj(ref.c_str(), nullptr), 1);
    // The other three arguments are valid, so the null merged-reference path alone must stop the
    // call before the package is checked or moved.
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), nullptr, pkg.c_str()), 1);
    EXPECT_EQ(newRecords(),
              (enter("checkDataMaj", {{"FileRef ", "[null]"}, {"Destination ", pkg}}) +
               leave("checkDataMaj", 1) +
               enter("checkDataMaj", {{"FileRef ", ref}, {"Destination ", "[null]"}}) +
               leave("checkDataMaj", 1) +
               enter("prepareMaj", {{"FileRef ", ref},
                                    {"Destination ", pkg},
                                    {"FileRefFusion ", "[null]"},
                                    {"DestinationFusion ", pkg}}) +
               leave("prepareMaj", 1)));
    EXPECT_EQ(snapshot(dir()), before);
}
} // namespace
