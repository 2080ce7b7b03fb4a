/* A directory of an update's tree swapped for a link after the library has checked it, just
   before the library uses an entry below it (the fault library's CORVANE_FAULT_SWAP, in this
   process): nothing outside the trees moves, changes or disappears, and the call fails at that
   entry. Each case runs with openat2 and as on a kernel without it. */
#include "../test_update_support.h"

#include "corvane_fault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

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
