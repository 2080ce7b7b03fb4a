/* A directory of an update's tree swapped for a link after the library has checked it, just
   before the library uses an entry below it (the fault library's CORVANE_FAULT_SWAP, in this
   process): nothing outside the trees moves, changes or disappears, and the call fails at that
   entry. Each case runs with openat2 and as on a kernel without it. */
#include "../test_update_support.h"

#include "corvane_fault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

class LinkRace : public UpdateTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        writeAt("victim/f.txt", "victim bytes");
        writeAt("victim/f.txt.BAK", "victim backup");
        ASSERT_EQ(chmod(path("victim/f.txt").c_str(), 0600), 0);
        victimBefore = snapshot(path("victim"));
        if (GetParam())
            setenv("CORVANE_FAULT_NO_OPENAT2", "1", 1);
        else
            unsetenv("CORVANE_FAULT_NO_OPENAT2");
        unsetenv("CORVANE_FAULT_SWAP");
        corvane_fault_reload();
    }
    void TearDown() override {
        unsetenv("CORVANE_FAULT_SWAP");
        unsetenv("CORVANE_FAULT_NO_OPENAT2");
        corvane_fault_reload();
        EXPECT_EQ(snapshot(path("victim")), victimBefore);
        UpdateTest::TearDown();
    }

    /* From now on, the first open at or below relative swaps it for a link to the victim. */
    void swapBeforeUse(const std::string& relative) {
        setenv("CORVANE_FAULT_SWAP", (path(relative) + "=" + path("victim")).c_str(), 1);
        corvane_fault_reload();
        mark();
    }
    /* The swap happened: the directory is a link now, its old self beside it. */
    void expectSwapped(const std::string& relative) {
        struct stat st;
        ASSERT_EQ(lstat(path(relative).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(exists(path(relative + ".swapped")));
    }

    /* An installed file to replace below inst/sub, swapped before the backup or the delete. */
    void replaceBelowSwapped(bool rollback) {
        start(rollback);
        writeAt("staging/sub/f.txt", "staged bytes");
        writeAt("inst/sub/f.txt", "installed bytes");
        writeRef("staging.ref", {"\\sub\\f.txt"});
        swapBeforeUse("inst/sub");
        EXPECT_EQ(api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                                   winPath("staging.ref").c_str()),
                  1);
        expectSwapped("inst/sub");
        EXPECT_EQ(
            only(newRecords(), "ERROR"),
            (Records{Error(tv("\tapplyCopyMaj : entry outside the directory ", "\\sub\\f.txt"))}));
        EXPECT_EQ(readFile(path("inst/sub.swapped/f.txt")), "installed bytes");
        EXPECT_FALSE(exists(path("inst/sub.swapped/f.txt.BAK")));
    }

    std::map<std::string, std::string> victimBefore;
};

TEST_P(LinkRace, PrepareMajMovesNothingOutOfAPackageWhoseDirectoryBecameALink) {
    start(false);
    writeAt("pkg/a.txt", "alpha");
    writeAt("pkg/zz/f.txt", "package bytes");
    writeRef("pkg.ref", {"\\a.txt", "\\zz\\f.txt"});
    swapBeforeUse("pkg/zz");
    EXPECT_EQ(api.prepareMaj(winPath("pkg.ref").c_str(), winPath("pkg").c_str(),
                             winPath("merged.ref").c_str(), winPath("merged").c_str()),
              1);
    expectSwapped("pkg/zz");
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tprepareMaj : entry outside the directory ", "\\zz\\f.txt")),
                       Error("\tprepareMaj : error move directory merged TMAJ ")}));
    EXPECT_EQ(readFile(path("merged/a.txt")), "alpha");
    EXPECT_FALSE(exists(path("merged/zz/f.txt")));
    EXPECT_EQ(readFile(path("pkg/zz.swapped/f.txt")), "package bytes");
}

TEST_P(LinkRace, ApplyCopyMajCopiesNothingInFromAStagedDirectoryThatBecameALink) {
    start(true);
    writeAt("staging/sub/f.txt", "staged bytes");
    makeDirs(path("inst"));
    writeRef("staging.ref", {"\\sub\\f.txt"});
    swapBeforeUse("staging/sub");
    EXPECT_EQ(api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              1);
    expectSwapped("staging/sub");
    EXPECT_EQ(
        only(newRecords(), "ERROR"),
        (Records{Error(tv("\tapplyCopyMaj : entry outside the directory ", "\\sub\\f.txt"))}));
    EXPECT_FALSE(exists(path("inst/sub/f.txt")));
}

TEST_P(LinkRace, ApplyCopyMajBacksUpNothingBelowAnInstalledDirectoryThatBecameALink) {
    replaceBelowSwapped(true);
}

TEST_P(LinkRace, ApplyCopyMajDeletesNothingBelowAnInstalledDirectoryThatBecameALink) {
    replaceBelowSwapped(false);
}

TEST_P(LinkRace, RollBackDeletesNothingBelowAnInstalledDirectoryThatBecameALink) {
    start(true);
    writeAt("staging/sub/f.txt", "staged bytes");
    makeDirs(path("inst/sub"));
    writeRef("staging.ref", {"\\sub\\f.txt"});
    ASSERT_EQ(api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    swapBeforeUse("inst/sub");
    EXPECT_EQ(api.rollBackCopyMaj(), 1);
    expectSwapped("inst/sub");
    // Through the link, the victim's file looks like the new file: it is not deleted. (The
    // victim's f.txt.BAK is no backup this update made, so it is not even looked at.)
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\trollBackCopyMaj : error delete new file ",
                                winPath("inst") + "\\sub\\f.txt"))}));
    EXPECT_EQ(readFile(path("inst/sub.swapped/f.txt")), "staged bytes");
}

TEST_P(LinkRace, MajAppliedDeletesNothingBelowAStagedDirectoryThatBecameALink) {
    start(false);
    writeAt("staging/sub/f.txt", "staged bytes");
    makeDirs(path("inst"));
    writeRef("staging.ref", {"\\sub\\f.txt"});
    ASSERT_EQ(api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    swapBeforeUse("staging/sub");
    EXPECT_EQ(api.majApplied(winPath("inst").c_str(), winPath("staging.ref").c_str(),
                             winPath("staging").c_str()),
              1);
    expectSwapped("staging/sub");
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tmajApplied : error delete directories and sub directories ",
                                winPath("staging")))}));
    EXPECT_EQ(readFile(path("staging/sub.swapped/f.txt")), "staged bytes");
    EXPECT_EQ(readFile(path("inst/sub/f.txt")), "staged bytes");
}

TEST_P(LinkRace, MajAppliedKeepsABackupBelowAnInstalledDirectoryThatBecameALink) {
    start(true);
    writeAt("staging/sub/f.txt", "staged bytes");
    writeAt("inst/sub/f.txt", "installed bytes");
    writeRef("staging.ref", {"\\sub\\f.txt"});
    ASSERT_EQ(api.applyCopyMaj(winPath("inst").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    swapBeforeUse("inst/sub");
    api.majApplied(winPath("inst").c_str(), winPath("staging.ref").c_str(),
                   winPath("staging").c_str());
    expectSwapped("inst/sub");
    // The backup stays where the update made it; the victim's file of that name stays too.
    EXPECT_EQ(readFile(path("inst/sub.swapped/f.txt.BAK")), "installed bytes");
}

TEST_P(LinkRace, DeleteMajDeletesNothingBelowADirectoryThatBecameALink) {
    start(false);
    writeAt("staging/sub/f.txt", "staged bytes");
    swapBeforeUse("staging/sub");
    EXPECT_EQ(api.deleteMAJ(winPath("staging").c_str()), 1);
    expectSwapped("staging/sub");
    EXPECT_EQ(only(newRecords(), "ERROR"),
              (Records{Error(tv("\tdeleteMAJ : error during elements of directory delete",
                                winPath("staging")))}));
    EXPECT_EQ(readFile(path("staging/sub.swapped/f.txt")), "staged bytes");
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinkRace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Walk") : std::string("Openat2");
                         });

} // namespace

/* The window that held directories open: a directory of a tree that a walk has found and
   used once is moved between two calls of the same walk (CORVANE_FAULT_SWAP_AFTER: right
   after the first call on the trigger path), out of its tree or aside for a link to take its
   name. The rest of the walk writes, deletes, moves and backs up nothing in it: what it held
   of the directory is dropped before its next call. */
namespace {

enum class Moved { OutOfTheTree, AsideForALink };

struct WindowCase {
    const char* name;
    /* The tree and the directory of it that moves, relative to the test directory. */
    const char* directory;
    /* The call after which it moves. */
    const char* trigger;
    /* What the moved directory may hold afterwards: each entry's bytes, any one of the texts
       given ("" for absent). The first file of the directory was handled before the move
       (its change is the walk's, inside the tree); the second one never is. */
    std::map<std::string, std::vector<std::string>> after;
    /* The result when the directory moved out of its tree (the walk goes on where nothing is
       now, as it would have if the directory had never been there), and when a link took its
       name (refused). */
    int resultMovedOut;
    int resultLink;
};

void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.name;
}

const WindowCase kWindowCases[] = {
    {"ApplyWithRollback",
     "inst/sub",
     "inst/sub/f1.txt",
     {{"f1.txt", {"old 1"}}, {"f1.txt.BAK", {"old 1", ""}}, {"f2.txt", {"old 2"}}},
     1,
     1},
    {"ApplyWithoutRollback",
     "inst/sub",
     "inst/sub/f1.txt",
     {{"f1.txt", {"new 1", "old 1"}}, {"f2.txt", {"old 2"}}},
     0,
     1},
    {"Commit",
     "inst/sub",
     "inst/sub/f1.txt.BAK",
     {{"f1.txt", {"new 1"}}, {"f2.txt", {"new 2"}}, {"f2.txt.BAK", {"old 2"}}},
     0,
     0},
    {"Rollback",
     "inst/sub",
     "inst/sub/f1.txt.BAK",
     {{"f1.txt", {"old 1"}}, {"f2.txt", {"new 2"}}, {"f2.txt.BAK", {"old 2"}}},
     0,
     1},
    {"Prepare", "pkg/sub", "pkg/sub/f1.txt", {{"f2.txt", {"pkg 2"}}}, 1, 1},
    {"DeleteMaj", "staging/sub", "staging/sub/f1.txt", {{"f2.txt", {"new 2"}}}, 1, 1},
};

class HeldDirectoryWindow : public UpdateTest,
                            public ::testing::WithParamInterface<std::tuple<WindowCase, Moved>> {
  protected:
    void TearDown() override {
        unsetenv("CORVANE_FAULT_SWAP");
        unsetenv("CORVANE_FAULT_SWAP_ASIDE");
        unsetenv("CORVANE_FAULT_SWAP_AFTER");
        corvane_fault_reload();
        UpdateTest::TearDown();
    }

    /* Arms the move of the case's directory after its trigger call. */
    void moveAfter(const WindowCase& c, Moved how) {
        const std::string directory = path(c.directory);
        aside = how == Moved::OutOfTheTree ? path("outside/sub") : directory + ".swapped";
        setenv("CORVANE_FAULT_SWAP",
               (directory + "=" + (how == Moved::AsideForALink ? path("victim") : "")).c_str(), 1);
        setenv("CORVANE_FAULT_SWAP_ASIDE", aside.c_str(), 1);
        setenv("CORVANE_FAULT_SWAP_AFTER", path(c.trigger).c_str(), 1);
        corvane_fault_reload();
    }

    std::string aside;
};

TEST_P(HeldDirectoryWindow, NothingIsChangedInADirectoryMovedBetweenTwoCalls) {
    const WindowCase& c = std::get<0>(GetParam());
    const Moved how = std::get<1>(GetParam());
    const std::string name = c.name;
    start(name != "ApplyWithoutRollback");
    makeDirs(path("outside"));
    writeAt("victim/f1.txt", "victim 1");
    writeAt("victim/f2.txt", "victim 2");
    const std::map<std::string, std::string> victim = snapshot(path("victim"));
    for (const char* n : {"1", "2"}) {
        writeAt(std::string("pkg/sub/f") + n + ".txt", std::string("pkg ") + n);
        writeAt(std::string("staging/sub/f") + n + ".txt", std::string("new ") + n);
        writeAt(std::string("inst/sub/f") + n + ".txt", std::string("old ") + n);
    }
    writeRef("staging.ref", {"\\sub\\f1.txt", "\\sub\\f2.txt"});
    writeRef("pkg/FileRef.txt", {"\\sub\\f1.txt", "\\sub\\f2.txt"});
    const std::string inst = winPath("inst");
    const std::string staging = winPath("staging");
    const std::string ref = winPath("staging.ref");
    if (name == "Commit" || name == "Rollback") {
        ASSERT_EQ(api.applyCopyMaj(inst.c_str(), staging.c_str(), ref.c_str()), 0);
    }

    moveAfter(c, how);
    int result = -1;
    if (name == "ApplyWithRollback" || name == "ApplyWithoutRollback")
        result = api.applyCopyMaj(inst.c_str(), staging.c_str(), ref.c_str());
    else if (name == "Commit")
        result = api.majApplied(inst.c_str(), ref.c_str(), staging.c_str());
    else if (name == "Rollback")
        result = api.rollBackCopyMaj();
    else if (name == "Prepare")
        result = api.prepareMaj(winPath("pkg/FileRef.txt").c_str(), winPath("pkg").c_str(),
                                winPath("merged.ref").c_str(), winPath("merged").c_str());
    else
        result = api.deleteMAJ(staging.c_str());

    struct stat st;
    ASSERT_EQ(lstat(aside.c_str(), &st), 0) << "the directory was not moved";
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(result, how == Moved::OutOfTheTree ? c.resultMovedOut : c.resultLink);
    std::map<std::string, std::string> found = snapshot(aside);
    for (const auto& [entry, allowed] : c.after) {
        const auto it = found.find(entry);
        const std::string bytes = it == found.end() ? std::string() : it->second;
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), bytes), allowed.end())
            << entry << " holds \"" << bytes << "\"";
        if (it != found.end())
            found.erase(it);
    }
    EXPECT_EQ(found, (std::map<std::string, std::string>())) << "made in the moved directory";
    EXPECT_EQ(snapshot(path("victim")), victim);
    if (name == "Prepare") {
        EXPECT_FALSE(exists(path("merged/sub/f2.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(HeldDirectory, HeldDirectoryWindow,
                         ::testing::Combine(::testing::ValuesIn(kWindowCases),
                                            ::testing::Values(Moved::OutOfTheTree,
                                                              Moved::AsideForALink)),
                         [](const ::testing::TestParamInfo<std::tuple<WindowCase, Moved>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Moved::OutOfTheTree
                                         ? "_MovedOutOfTheTree"
                                         : "_MovedAsideForALink");
                         });

} // namespace
