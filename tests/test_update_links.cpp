// A link inside a package or a staging tree must not carry an update out of the trees the
// host named, although the entry's text stays inside its root.
#include "test_update_support.h"

#include <unistd.h>

namespace {

class UpdateLinksTest : public UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        writeAt("outside/secret", "outside bytes");
        before = snapshot(path("outside"));
    }
    void TearDown() override {
        EXPECT_EQ(snapshot(path("outside")), before);
        UpdateTest::TearDown();
    }
    std::map<std::string, std::string> before;
};

TEST_F(UpdateLinksTest, PrepareRefusesAnEntryBelowALinkedDirectory) {
    start(true);
    makeDirs(path("pkg"));
    ASSERT_EQ(symlink(path("outside").c_str(), path("pkg/lnk").c_str()), 0);
    writeRef("pkg.ref", {"\\lnk\\secret"});
    const std::string ref = winPath("pkg.ref");
    const std::string pkg = winPath("pkg");
    EXPECT_EQ(api.prepareMaj(ref.c_str(), pkg.c_str(), winPath("merged.ref").c_str(),
                             winPath("merged").c_str()),
              1);
    const Records errors = only(newRecords(), "ERROR");
    EXPECT_EQ(errors,
              (Records{Error(tv("\tcheckDataMaj : entry outside the directory ", "\\lnk\\secret")),
                       Error(tv("\tprepareMaj : error check origin directory TMAJ ", pkg))}));
    EXPECT_FALSE(exists(path("merged")));
}

TEST_F(UpdateLinksTest, ApplyRefusesAFileBelowAStagedLink) {
    start(true);
    makeDirs(path("staging"));
    makeDirs(path("installed"));
    ASSERT_EQ(symlink(path("outside").c_str(), path("staging/lnk").c_str()), 0);
    writeRef("staging.ref", {"\\lnk\\secret"});
    mark();
    EXPECT_EQ(api.applyCopyMaj(winPath("installed").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              1);
    EXPECT_EQ(
        only(newRecords(), "ERROR"),
        (Records{Error(tv("\tapplyCopyMaj : entry outside the directory ", "\\lnk\\secret"))}));
    EXPECT_EQ(tree(path("installed")), std::vector<std::string>{});
}

/* A staged link is installed as the same link: its target, inside the tree or outside it, is
   neither read nor written. */
TEST_F(UpdateLinksTest, ApplyInstallsAStagedLinkAsTheLinkItself) {
    start(true);
    makeDirs(path("staging"));
    makeDirs(path("installed"));
    ASSERT_EQ(symlink(path("outside/secret").c_str(), path("staging/a.txt").c_str()), 0);
    writeRef("staging.ref", {"\\a.txt"});
    mark();
    EXPECT_EQ(api.applyCopyMaj(winPath("installed").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    EXPECT_EQ(only(newRecords(), "ERROR"), Records{});
    char target[256] = {};
    ASSERT_EQ(readlink(path("installed/a.txt").c_str(), target, sizeof target - 1),
              static_cast<ssize_t>(path("outside/secret").size()));
    EXPECT_EQ(std::string(target), path("outside/secret"));
}

TEST_F(UpdateLinksTest, PlainDirectoriesAndLinksElsewhereDoNotStopAnUpdate) {
    start(false);
    writeAt("staging/sub/a.txt", "new");
    makeDirs(path("installed"));
    // A link in the installed tree is the host's own: the update writes beside it.
    ASSERT_EQ(symlink(path("outside").c_str(), path("installed/elsewhere").c_str()), 0);
    writeRef("staging.ref", {"\\sub\\a.txt"});
    EXPECT_EQ(api.applyCopyMaj(winPath("installed").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    EXPECT_EQ(readFile(path("installed/sub/a.txt")), "new");
}

/* A directory link that the installed tree had before the update began is the administrator's
   (/opt/tool/share -> /srv/share): the update follows it, as a package manager does. */
TEST_F(UpdateLinksTest, AnInstalledTreesOwnOlderDirectoryLinkIsFollowed) {
    start(false);
    writeAt("staging/share/doc/README", "read me");
    makeDirs(path("installed"));
    makeDirs(path("elsewhere"));
    ASSERT_EQ(symlink("../elsewhere", path("installed/share").c_str()), 0);
    // The link's change time must be older than the update's start, on a coarse clock.
    usleep(50 * 1000);
    writeRef("staging.ref", {"\\share\\doc\\README"});
    EXPECT_EQ(api.applyCopyMaj(winPath("installed").c_str(), winPath("staging").c_str(),
                               winPath("staging.ref").c_str()),
              0);
    EXPECT_EQ(readFile(path("elsewhere/doc/README")), "read me");
    // The rollback stays beneath the same tree: through the same link, it takes the file back.
    EXPECT_EQ(api.rollBackCopyMaj(), 0);
    EXPECT_FALSE(exists(path("elsewhere/doc/README")));
}

} // namespace
