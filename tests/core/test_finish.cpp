/* The check of the claim "the new version" (core/Finish.h): what the apply journal's records
   expect of each installed entry, read while the staging tree is there, against the tree after
   the commit: entry by entry, in the order of their paths, a path named twice once. */
#include <gtest/gtest.h>

#include "Finish.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class NewVersion : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/core-finish-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(m_root, error);
    }

    void write(const std::string& relative, const std::string& bytes) {
        fs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative) << bytes;
    }
    /* The installed entry is the staged file itself: its size and time. */
    void installAsStaged(const std::string& name) {
        write("st/" + name, "staged " + name);
        fs::create_directories(m_root / "inst");
        fs::create_hard_link(m_root / "st" / name, m_root / "inst" / name);
    }
    std::string at(const std::string& relative) const {
        std::string path = "Z:" + m_root.string() + "/" + relative;
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return path;
    }
    std::string identity(const std::string& relative) const {
        const std::string found = core::entryIdentity(at(relative));
        EXPECT_FALSE(found.empty()) << relative;
        return found;
    }

    fs::path m_root;
};

TEST_F(NewVersion, EachEntryIsTheFileTheUpdateInstalled) {
    installAsStaged("c-kept");       // the copy never replaced it: still the old file
    installAsStaged("d-twice");      // backed up, then named again as new: still the old file
    installAsStaged("e-deleted");    // deleted (X), its inode number taken by the new copy
    installAsStaged("i-backup-cut"); // its last backup record names no file
    write("st/b-missing", "staged b");
    write("st/f-size", "staged f");
    write("inst/f-size", "another f, longer");
    // Its time differs too: the content is still read once.
    fs::last_write_time(m_root / "inst/f-size",
                        fs::last_write_time(m_root / "st/f-size") - std::chrono::hours(1));
    write("inst/g-unstaged", "g");
    write("st/h-time", "staged h");
    write("inst/h-time", "staged h");
    fs::last_write_time(m_root / "inst/h-time",
                        fs::last_write_time(m_root / "st/h-time") - std::chrono::hours(1));
    ASSERT_EQ(fs::file_size(m_root / "inst/h-time"), fs::file_size(m_root / "st/h-time"));

    using Record = core::Journal::Record;
    // Out of path order, as a copy may write them.
    const std::vector<Record> apply = {
        {'T', {"apply"}},
        {'R', {identity("inst/i-backup-cut"), at("inst/i-backup-cut"), at("st/i-backup-cut")}},
        {'R', {identity("inst/d-twice"), at("inst/d-twice"), at("st/d-twice")}},
        {'N', {at("inst/h-time"), at("st/h-time")}},
        {'N', {at("inst/g-unstaged"), at("st/g-unstaged")}},
        {'N', {at("inst/f-size"), at("st/f-size")}},
        {'X', {identity("inst/e-deleted"), at("inst/e-deleted"), at("st/e-deleted")}},
        {'R', {identity("inst/c-kept"), at("inst/c-kept"), at("st/c-kept")}},
        {'N', {at("inst/b-missing"), at("st/b-missing")}},
        {'K', {at("inst")}},
        {'N', {at("inst/d-twice"), at("st/d-twice")}},
        {'R', {"", at("inst/i-backup-cut"), at("st/i-backup-cut")}},
        {'G', {"applied"}},
    };
    const core::Expectations expected = core::installedExpectations(apply);
    EXPECT_EQ(expected.entries.size(), 8u);
    fs::remove_all(m_root / "st");

    EXPECT_EQ(core::newVersionDifferences(expected, {}),
              (std::vector<std::string>{
                  at("inst/b-missing") + ": missing",
                  at("inst/c-kept") + ": still the file the update replaced",
                  at("inst/d-twice") + ": still the file the update replaced",
                  at("inst/f-size") + ": not the file the update installed",
                  at("inst/h-time") + ": not the file the update installed",
              }));
    // Where size or time cannot tell, the content does.
    std::vector<std::string> asked;
    EXPECT_EQ(core::newVersionDifferences(expected, {},
                                          [&](const std::string& path) {
                                              asked.push_back(path);
                                              return path == at("inst/f-size");
                                          }),
              (std::vector<std::string>{
                  at("inst/b-missing") + ": missing",
                  at("inst/c-kept") + ": still the file the update replaced",
                  at("inst/d-twice") + ": still the file the update replaced",
                  at("inst/h-time") + ": not the file the update installed",
              }));
    EXPECT_EQ(asked, (std::vector<std::string>{at("inst/f-size"), at("inst/h-time")}));
}

TEST_F(NewVersion, AReplacedIdentityTooLongForAnyEntryMatchesNone) {
    installAsStaged("a");
    const std::string recorded = identity("inst/a");
    const std::vector<core::Journal::Record> apply = {
        {'R', {recorded + std::string(40, '0'), at("inst/a"), at("st/a")}},
    };
    EXPECT_EQ(core::newVersionDifferences(core::installedExpectations(apply), {}),
              std::vector<std::string>());
    const std::vector<core::Journal::Record> same = {{'R', {recorded, at("inst/a"), at("st/a")}}};
    EXPECT_EQ(core::newVersionDifferences(core::installedExpectations(same), {}),
              std::vector<std::string>{at("inst/a") + ": still the file the update replaced"});
}

} // namespace
