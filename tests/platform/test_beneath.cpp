/* Confinement beneath roots (BeginConfinementW / EndConfinement): every file call on a path
 * below a confined root refuses a link at a level below the root, takes the root itself
 * through links, and leaves paths elsewhere alone. */
#include "fs_helpers.h"

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <time.h>
#include <unistd.h>

using cvtest::exists;
using cvtest::readFile;
using cvtest::TempDir;
using cvtest::writeFile;

namespace {

class BeneathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(mkdir(p("root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(p("root/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(p("outside").c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(p("root/sub/a.txt"), "inside"));
        ASSERT_TRUE(writeFile(p("outside/a.txt"), "outside"));
        ASSERT_EQ(symlink(p("outside").c_str(), p("root/lnk").c_str()), 0);
    }
    void TearDown() override {
        for (; m_confined > 0; --m_confined)
            EndConfinement();
    }
    void confine(const std::string& root, DWORD flags = 0) {
        ASSERT_TRUE(BeginConfinementW(w(root).c_str(), flags));
        ++m_confined;
    }
    std::string p(const std::string& name) const { return dir / name; }
    std::wstring w(const std::string& name) const { return cvtest::winWide(dir / name); }

    TempDir dir;
    int m_confined = 0;
};

/* Each call, given a path through root\lnk, fails with the refusal and touches nothing of
   the directory the link points at. */
TEST_F(BeneathTest, EveryCallRefusesALevelThatIsALink) {
    confine("root");
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    } cases[] = {
        {"DeleteFileW", [&] { return DeleteFileW(w("root\\lnk\\a.txt").c_str()); }},
        {"MoveFileExW from",
         [&] { return MoveFileExW(w("root\\lnk\\a.txt").c_str(), w("root\\b.txt").c_str(), 0); }},
        {"MoveFileExW to",
         [&] {
             return MoveFileExW(w("root\\sub\\a.txt").c_str(), w("root\\lnk\\b.txt").c_str(), 0);
         }},
        {"CopyFileW from",
         [&] { return CopyFileW(w("root\\lnk\\a.txt").c_str(), w("root\\c.txt").c_str(), TRUE); }},
        {"CopyFileW to",
         [&] {
             return CopyFileW(w("root\\sub\\a.txt").c_str(), w("root\\lnk\\c.txt").c_str(), TRUE);
         }},
        {"CreateDirectoryW",
         [&] { return CreateDirectoryW(w("root\\lnk\\new").c_str(), nullptr); }},
        {"RemoveDirectoryW", [&] { return RemoveDirectoryW(w("root\\lnk\\x").c_str()); }},
        {"CreateFileW",
         [&] {
             HANDLE h = CreateFileW(w("root\\lnk\\a.txt").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
             if (h == INVALID_HANDLE_VALUE)
                 return FALSE;
             CloseHandle(h);
             return TRUE;
         }},
    };
    ASSERT_EQ(mkdir(p("outside/x").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    }
    EXPECT_EQ(readFile(p("outside/a.txt")), "outside");
    EXPECT_TRUE(exists(p("outside/x")));
    EXPECT_FALSE(exists(p("outside/b.txt")));
    EXPECT_FALSE(exists(p("outside/c.txt")));
    EXPECT_FALSE(exists(p("outside/new")));
    EXPECT_EQ(readFile(p("root/sub/a.txt")), "inside");
}

TEST_F(BeneathTest, TheRuntimeStreamsRefuseItToo) {
    confine("root");
    const std::string through = "Z:" + p("root/lnk/a.txt");
    errno = 0;
    EXPECT_EQ(crt_fopen(through.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(crt_remove(through.c_str()), 0);
    EXPECT_NE(crt_rename(through.c_str(), ("Z:" + p("root/moved.txt")).c_str()), 0);
    EXPECT_EQ(readFile(p("outside/a.txt")), "outside");
}

/* An entry that is itself a link is handled as the link: deleted, moved, not opened. */
TEST_F(BeneathTest, AnEntryThatIsALinkIsTheLinkItself) {
    confine("root");
    ASSERT_EQ(symlink(p("outside/a.txt").c_str(), p("root/sub/file-link").c_str()), 0);
    std::FILE* file = crt_fopen(("Z:" + p("root/sub/file-link")).c_str(), "r");
    EXPECT_EQ(file, nullptr);
    if (file != nullptr)
        std::fclose(file);
    EXPECT_TRUE(MoveFileExW(w("root\\sub\\file-link").c_str(), w("root\\moved-link").c_str(), 0));
    EXPECT_TRUE(DeleteFileW(w("root\\moved-link").c_str()));
    EXPECT_EQ(readFile(p("outside/a.txt")), "outside");
}

/* The root may be reached through a link; paths outside every root are not confined; plain
   levels below the root work as without confinement. */
TEST_F(BeneathTest, TheRootItselfMayLieBelowALink) {
    ASSERT_EQ(symlink(p("root").c_str(), p("root-link").c_str()), 0);
    confine("root-link");
    EXPECT_TRUE(
        MoveFileExW(w("root-link\\sub\\a.txt").c_str(), w("root-link\\sub\\b.txt").c_str(), 0));
    EXPECT_EQ(readFile(p("root/sub/b.txt")), "inside");
    // Outside the confined root, a link on the way is the caller's business.
    EXPECT_TRUE(CopyFileW(w("root\\lnk\\a.txt").c_str(), w("copied.txt").c_str(), TRUE));
    EXPECT_EQ(readFile(p("copied.txt")), "outside");
}

TEST_F(BeneathTest, AfterTheEndNothingIsConfined) {
    confine("root");
    EndConfinement();
    --m_confined;
    EXPECT_TRUE(MoveFileExW(w("root\\lnk\\a.txt").c_str(), w("root\\b.txt").c_str(), 0));
    EXPECT_EQ(readFile(p("root/b.txt")), "outside");
}

/* An installed tree keeps its own older directory links; one made since its first
   confinement is refused. */
TEST_F(BeneathTest, OldLinksOfAnInstalledTreeAreFollowedNewOnesAreNot) {
    // The link made in SetUp is older than the confinement, on the coarse clock.
    usleep(50 * 1000);
    confine("root", CONFINE_FOLLOW_OLD_LINKS);
    EXPECT_TRUE(CopyFileW(w("root\\sub\\a.txt").c_str(), w("root\\lnk\\new.txt").c_str(), TRUE));
    EXPECT_EQ(readFile(p("outside/new.txt")), "inside");

    ASSERT_EQ(symlink(p("outside").c_str(), p("root/fresh").c_str()), 0);
    SetLastError(0);
    EXPECT_FALSE(
        CopyFileW(w("root\\sub\\a.txt").c_str(), w("root\\fresh\\newer.txt").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_FALSE(exists(p("outside/newer.txt")));
    // Without the flag, an old link is refused like any other.
    confine("root");
    EXPECT_FALSE(DeleteFileW(w("root\\lnk\\new.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_TRUE(exists(p("outside/new.txt")));
}

} // namespace

namespace {

/* The descriptors this process has open. */
int openDescriptors() {
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr)
            ++count;
        closedir(fds);
    }
    return count;
}

} // namespace

/* A walk through many directories holds a bounded number of them, each with its watch, and
   the end of the confinement lets every one go; a directory made again at the name of a
   removed one is the new one. */
TEST_F(BeneathTest, HeldDirectoriesAreBoundedAndGoWithTheConfinement) {
    const int before = openDescriptors();
    confine("root");
    int most = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string level = "root\\d" + std::to_string(i);
        ASSERT_TRUE(CreateDirectoryW(w(level).c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(w(level + "\\e").c_str(), nullptr));
        ASSERT_TRUE(
            CopyFileW(w("root\\sub\\a.txt").c_str(), w(level + "\\e\\f.txt").c_str(), TRUE));
        most = std::max(most, openDescriptors() - before);
    }
    // 64 a root, the root, the watches' instance, and what a listing of /proc itself opens.
    EXPECT_LE(most, 64 + 4);
    EXPECT_GE(most, 3) << "nothing was held";
    ASSERT_TRUE(DeleteFileW(w("root\\d7\\e\\f.txt").c_str()));
    ASSERT_TRUE(RemoveDirectoryW(w("root\\d7\\e").c_str()));
    ASSERT_TRUE(CreateDirectoryW(w("root\\d7\\e").c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(w("root\\sub\\a.txt").c_str(), w("root\\d7\\e\\g.txt").c_str(), TRUE));
    EXPECT_EQ(readFile(p("root/d7/e/g.txt")), "inside");
    EndConfinement();
    --m_confined;
    EXPECT_EQ(openDescriptors(), before);
}
