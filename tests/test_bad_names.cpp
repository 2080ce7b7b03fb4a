/* Names a Windows host would never hand over but a POSIX tree can hold: bytes that are not
   UTF-8, control characters, a line feed that the reference file format cannot carry, and
   paths at the system's length limit. */
#include "test_update_support.h"

#include <set>
#include <string>
#include <vector>

namespace {
class BadNames : public UpdateTest {
  protected:
    /* The lines of a reference file, each of which must end with CR LF. */
    std::set<std::string> refLines(const std::string& relative) {
        const std::string bytes = readFile(path(relative));
        std::set<std::string> lines;
        std::string::size_type start = 0;
        while (start < bytes.size()) {
            const std::string::size_type end = bytes.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line without CR LF at byte " << start;
                break;
            }
            lines.insert(bytes.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }
};

/* File and directory names as bytes. The encoding of U+DC80 in UTF-8 (ED B2 80) is itself
   invalid UTF-8 and looks like the escape the layer uses for stray bytes: it must not come
   back as the single byte 0x80. */
const std::vector<std::string> ODD_FILES = {
    "caf\xE9.txt",      "\xFF\xFE",     "\x80lead",   "\xED\xB2\x80surrogate",
    "h\xC3\xA9llo.txt", "tab\there",    "bell\x07",   "del\x7F",
    "cr\rinside",       "d\xE9p/n\xE9", "d\xE9p/\x01"};
const std::vector<std::string> ODD_EMPTY_DIRS = {"vide\xFF"};

std::string entryOf(const std::string& relative) {
    std::string entry = "\\" + relative;
    for (char& c : entry)
        if (c == '/')
            c = '\\';
    return entry;
}

/* Listed, prepared, applied over an installed tree that holds some of the same names, then
   rolled back: every name and every byte survive each step. */
TEST_F(BadNames, NamesThatAreNotUtf8TravelTheWholeRoadByteForByte) {
    start(true);
    for (const std::string& name : ODD_FILES)
        writeAt("pkg/" + name, "new " + name);
    for (const std::string& name : ODD_EMPTY_DIRS)
        makeDirs(path("pkg/" + name));
    writeAt("inst/caf\xE9.txt", "old caf\xE9");
    writeAt("inst/d\xE9p/n\xE9", "old n\xE9");
    const auto installedBefore = snapshot(path("inst"));

    ASSERT_EQ(api.createRefFile(winPath("pkg.ref").c_str(), winPath("pkg").c_str()), 0);
    std::set<std::string> expected;
    for (const std::string& name : ODD_FILES)
        expected.insert(entryOf(name));
    for (const std::string& name : ODD_EMPTY_DIRS)
        expected.insert(entryOf(name) + "\\");
    EXPECT_EQ(refLines("pkg.ref"), expected);

    ASSERT_EQ(api.prepareMaj(winPath("pkg.ref").c_str(), winPath("pkg").c_str(),
                             winPath("staging.ref").c_str(), winPath("staging").c_str()),
              0);
    for (const std::string& name : ODD_FILES) {
        EXPECT_EQ(readFile(path("staging/" + name)), "new " + name) << name;
        EXPECT_FALSE(exists(path("pkg/" + name))) << name;
    }
    for (const std::string& name : ODD_EMPTY_DIRS)
        EXPECT_TRUE(exists(path("staging/" + name + "/.")));
    EXPECT_EQ(refLines("staging.ref"), expected);

    // A fresh store, as a host starts the apply: the rollback then undoes the apply only.
    ASSERT_EQ(api.closeCorvane(), 0);
    ASSERT_EQ(api.initCorvane(), 0);
    ASSERT_EQ(api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    for (const std::string& name : ODD_FILES)
        EXPECT_EQ(readFile(path("inst/" + name)), "new " + name) << name;
    EXPECT_EQ(readFile(path("inst/caf\xE9.txt.BAK")), "old caf\xE9");
    EXPECT_EQ(readFile(path("inst/d\xE9p/n\xE9.BAK")), "old n\xE9");
    for (const std::string& name : ODD_EMPTY_DIRS)
        EXPECT_TRUE(exists(path("inst/" + name + "/.")));

    ASSERT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_EQ(snapshot(path("inst")), installedBefore);
}

/* The reference file format ends an entry at a line feed, so a name holding one cannot be
   carried: its two halves are read as two entries. Neither names the file, so the update
   stops at the check and the package keeps its file. */
TEST_F(BadNames, ANameWithALineFeedStopsTheUpdateAndMovesNothing) {
    start(false);
    writeAt("pkg/a\nvictim", "bytes");
    writeAt("pkg/victim", "untouched");
    ASSERT_EQ(api.createRefFile(winPath("pkg.ref").c_str(), winPath("pkg").c_str()), 0);
    EXPECT_EQ(readFile(path("pkg.ref")), refBytes({"\\a", "victim", "\\victim"}));
    const auto packageBefore = snapshot(path("pkg"));

    mark();
    EXPECT_EQ(api.prepareMaj(winPath("pkg.ref").c_str(), winPath("pkg").c_str(),
                             winPath("staging.ref").c_str(), winPath("staging").c_str()),
              1);
    EXPECT_EQ(
        only(newRecords(), "ERROR"),
        (Records{Error(tv("\tcheckDataMaj : file not present ", winPath("pkg") + "\\a")),
                 Error(tv("\tprepareMaj : error check origin directory TMAJ ", winPath("pkg")))}));
    EXPECT_EQ(snapshot(path("pkg")), packageBefore);
    EXPECT_FALSE(exists(path("staging")));
}

/* A tree whose paths come close to the system's limit of 4,096 bytes is updated like any
   other; a destination beyond the limit fails at its copy, with nothing written. */
TEST_F(BadNames, PathsAtTheLengthLimit) {
    start(false);
    const std::string level(200, 'd');
    std::string deep = "inst";
    while (path(deep).size() + 1 + level.size() < 3800)
        deep += "/" + level;
    makeDirs(path(deep));
    const std::string deepWin = win(path(deep));

    // Under the limit: a new file below a new 200-byte level, about 4,000 bytes in all.
    const std::string near = "\\" + level + "\\f.txt";
    ASSERT_LT(deepWin.size() + near.size(), 4095u);
    writeAt("stage/" + level + "/f.txt", "near the limit");
    writeRef("near.ref", {near});
    EXPECT_EQ(
        api.applyCopyMaj(deepWin.c_str(), winPath("stage").c_str(), winPath("near.ref").c_str()),
        0);
    EXPECT_EQ(readFile(path(deep) + "/" + level + "/f.txt"), "near the limit");

    // Beyond it: the name itself is short enough, the whole path is not.
    const std::string name(250, 'e');
    const std::string beyond = "\\" + level + "\\" + name;
    ASSERT_GE(deepWin.size() + beyond.size(), 4096u);
    writeAt("stage/" + level + "/" + name, "beyond the limit");
    writeRef("beyond.ref", {beyond});
    const auto installedBefore = snapshot(path("inst"));
    mark();
    EXPECT_EQ(
        api.applyCopyMaj(deepWin.c_str(), winPath("stage").c_str(), winPath("beyond.ref").c_str()),
        1);
    const std::string source = winPath("stage") + beyond;
    const std::string destination = deepWin + beyond;
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tapplyCopyMaj : error copy file from ", source)),
                       Error(tv("\t\tto ", destination))}));
    EXPECT_EQ(snapshot(path("inst")), installedBefore);
}
} // namespace
