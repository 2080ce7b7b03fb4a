/* The road of an update through the exports: two packages prepared into one merged staging
   tree, the merged tree copied into the installed tree, then rolled back or committed. */
#include "test_update_support.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {
enum class End { RollBack, Commit };

class UpdateRoad : public UpdateTest {
  protected:
    std::string inst() const { return winPath("inst"); }
    std::string merged() const { return winPath("merged"); }
    std::string mergedRef() const { return winPath("merged.txt"); }

    /* Two packages: the first with its reference file, the second without one; both bring
       shared.txt, the second wins. */
    void prepareTwoPackages() {
        writeAt("inst/shared.txt", "old shared");
        writeAt("inst/keep.txt", "keep");
        writeAt("outside.txt", "outside");
        writeAt("p1/shared.txt", "shared v1");
        makeDirs(path("p1/empty1"));
        writeRef("p1.txt", {"\\shared.txt", "\\empty1\\"});
        writeAt("p2/shared.txt", "shared v2");
        writeAt("p2/newdir/new.txt", "new");

        for (const char* package : {"p1", "p2"}) {
            SCOPED_TRACE(package);
            const std::string ref = winPath(std::string(package) + ".txt");
            const std::string origin = winPath(package);
            ASSERT_EQ(
                api.prepareMaj(ref.c_str(), origin.c_str(), mergedRef().c_str(), merged().c_str()),
                0);
        }
        // Moved, not copied: the packages keep only their directories.
        EXPECT_EQ(tree(path("p1")), (std::vector<std::string>{"empty1/"}));
        EXPECT_EQ(tree(path("p2")), (std::vector<std::string>{"newdir/"}));
        EXPECT_EQ(tree(path("merged")),
                  (std::vector<std::string>{"empty1/", "newdir/", "newdir/new.txt", "shared.txt"}));
        EXPECT_EQ(readFile(path("merged/shared.txt")), "shared v2");
        EXPECT_EQ(readFile(path("merged/newdir/new.txt")), "new");
        EXPECT_EQ(readFile(path("p2.txt")), refBytes({"\\newdir\\new.txt", "\\shared.txt"}));
        EXPECT_EQ(readFile(path("merged.txt")),
                  refBytes({"\\empty1\\", "\\newdir\\new.txt", "\\shared.txt"}));
    }

    int apply() { return api.applyCopyMaj(inst().c_str(), merged().c_str(), mergedRef().c_str()); }
};

class UpdateRoadCases : public UpdateRoad,
                        public ::testing::WithParamInterface<std::tuple<bool, End>> {};

TEST_P(UpdateRoadCases, EndsAsTheHostChose) {
    const bool rollback = std::get<0>(GetParam());
    const End end = std::get<1>(GetParam());
    start(rollback, "INFO");
    prepareTwoPackages();
    // The copy starts its own records: the preparation's directories belong to the staging
    // tree, which stays while the update is applied.
    ASSERT_EQ(api.closeCorvane(), 0);

    ASSERT_EQ(apply(), 0);
    std::vector<std::string> applied{"empty1/", "keep.txt", "newdir/", "newdir/new.txt",
                                     "shared.txt"};
    if (rollback)
        applied.push_back("shared.txt.BAK");
    EXPECT_EQ(tree(path("inst")), applied);
    EXPECT_EQ(readFile(path("inst/shared.txt")), "shared v2");
    EXPECT_EQ(readFile(path("inst/newdir/new.txt")), "new");
    if (rollback) {
        EXPECT_EQ(readFile(path("inst/shared.txt.BAK")), "old shared");
    }

    mark();
    if (end == End::RollBack) {
        EXPECT_EQ(api.rollBackCopyMaj(), 0);
        if (rollback) {
            EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"keep.txt", "shared.txt"}));
            EXPECT_EQ(readFile(path("inst/shared.txt")), "old shared");
        } else {
            EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"keep.txt"}));
            const Records all = newRecords();
            const LogRecord creation =
                Info(tv("\trollBackCopyMaj : origin file not exist because it is a creation ",
                        inst() + "\\shared.txt.BAK"));
            EXPECT_NE(std::find(all.begin(), all.end(), creation), all.end());
        }
        EXPECT_TRUE(exists(path("merged/shared.txt")));
    } else {
        EXPECT_EQ(api.majApplied(inst().c_str(), mergedRef().c_str(), merged().c_str()), 0);
        applied.erase(std::remove(applied.begin(), applied.end(), "shared.txt.BAK"), applied.end());
        EXPECT_EQ(tree(path("inst")), applied);
        EXPECT_EQ(readFile(path("inst/shared.txt")), "shared v2");
        EXPECT_FALSE(exists(path("merged")));
    }
    EXPECT_EQ(readFile(path("inst/keep.txt")), "keep");
    EXPECT_EQ(readFile(path("outside.txt")), "outside");
    EXPECT_EQ(only(records(), "ERROR"), Records{});
}

INSTANTIATE_TEST_SUITE_P(
    Road, UpdateRoadCases,
    ::testing::Combine(::testing::Bool(), ::testing::Values(End::RollBack, End::Commit)),
    [](const ::testing::TestParamInfo<std::tuple<bool, End>>& info) {
        return std::string(std::get<0>(info.param) ? "RollbackOn" : "RollbackOff") +
               (std::get<1>(info.param) == End::RollBack ? "RolledBack" : "Committed");
    });

/* In one store lifetime the rollback also undoes the preparation's directories: the merged
   tree's directories that still hold files are failures, the installed tree is restored all
   the same. */
TEST_F(UpdateRoad, RollBackInTheStoreOfThePreparationAlsoReportsTheStagingDirectories) {
    start(true, "INFO");
    prepareTwoPackages();
    ASSERT_EQ(apply(), 0);
    mark();
    EXPECT_EQ(api.rollBackCopyMaj(), 1);
    EXPECT_EQ(
        only(newRecords(), "ERROR"),
        (Records{Error(tv("\trollBackCopyMaj : error in rollback directory done ",
                          merged() + "\\newdir")),
                 Error(tv("\trollBackCopyMaj : error in rollback directory done ", merged()))}));
    EXPECT_EQ(tree(path("inst")), (std::vector<std::string>{"keep.txt", "shared.txt"}));
    EXPECT_EQ(readFile(path("inst/shared.txt")), "old shared");
    EXPECT_EQ(tree(path("merged")),
              (std::vector<std::string>{"newdir/", "newdir/new.txt", "shared.txt"}));
}
} // namespace
