/* The removals of an update (core/Removal.h) on a real tree: each announced before its change,
   undone by the rollback, ended by the commit, and the claims' checks of both versions. */
#include <gtest/gtest.h>

#include "Removal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the removal calls of core against a temporary tree, built anew for each test, and compares
// the entries on disk, the announced records and the reported differences. The fixture holds two
// files and two nested directories to remove, and one file that no plan names. removeEntries takes
// the plan, with a Recorder in the journal's place, and fills a Removals value that the undo, the
// commit and the difference checks then work from. Files change at once while directories stay
// until the commit, so the tests look at the two separately.
class Removals : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/core-removal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        m_root = pattern;
        write("a.txt", "a");
        write("d/x.txt", "x");
        fs::create_directories(m_root / "d/e");
        write("mine.txt", "the user's own");
    }
    void TearDown() override {
        // The overload with an error_code keeps a failed clean-up from throwing out of the
        // fixture.
        std::error_code error;
        fs::remove_all(m_root, error);
    }

    void write(const std::string& relative, const std::string& bytes) {
        fs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative) << bytes;
    }
    /* The library's form of a path below the tree. */
    std::string at(const std::string& relative) const {
        // An empty relative path names the tree itself, without a separator at the end; "d/x.txt"
        // gives Z:, the root and \d\x.txt, with each slash turned into a backslash.
        std::string path = "Z:" + m_root.string() + (relative.empty() ? "" : "/" + relative);
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return path;
    }
    bool there(const std::string& relative) const {
        std::error_code error;
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // there.
        return fs::exists(fs::symlink_status(m_root / relative, error));
    }
    // The parent d stands before d/e; the commit has to go the other way, since a directory must
    // be empty to be removed.
    core::RemovalPlan plan() const { return {{at("a.txt"), at("d/x.txt")}, {at("d"), at("d/e")}}; }

    fs::path m_root;
};

/* Records what was announced, as the journal would; refuses the announce numbered refuseAt. */
struct Recorder {
    std::vector<core::Journal::Record> records;
    // Counted from 1, so 0 refuses nothing.
    std::size_t refuseAt = 0;
    core::Announce announce() {
        // The callback points back to this Recorder, which must outlive it; a temporary Recorder()
        // lasts to the end of the full expression, long enough for one removeEntries call.
        return [this](char type, const std::vector<std::string>& fields) {
            // With refuseAt 2 the first announce gives 0 + 1 = 1 and is stored, the second gives 1
            // + 1 = 2 and is refused. A refused one is not stored, so later ones would be refused
            // too.
            if (records.size() + 1 == refuseAt)
                return false;
            records.push_back({type, fields});
            return true;
        };
    }
};

TEST_F(Removals, EachIsAnnouncedThenUndoneOrCommitted) {
    const core::Tree tree(at(""), true);
    Recorder recorder;
    core::Removals done;
    const std::string identity = core::entryIdentity(at("a.txt"));
    ASSERT_FALSE(
        core::removeEntries(tree, plan(), true, ".BAK", recorder.announce(), done).failed());
    // Two files and two directories make four records, the files first.
    ASSERT_EQ(recorder.records.size(), 4u);
    EXPECT_EQ(recorder.records[0].type, 'D');
    EXPECT_EQ(recorder.records[0].fields(),
              (std::vector<std::string>{identity, at("a.txt"), at("a.txt.BAK")}));
    EXPECT_EQ(recorder.records[2].type, 'E');
    EXPECT_EQ(recorder.records[2].field(1), at("d"));
    // The files are their backups now; the directories wait for the commit.
    EXPECT_FALSE(there("a.txt"));
    EXPECT_EQ(core::entryIdentity(at("a.txt.BAK")), identity);
    EXPECT_TRUE(there("d/x.txt.BAK"));
    EXPECT_TRUE(there("d/e"));

    // What a process that takes the update over reads from the journal is what was done.
    const core::Removals read = core::removalsOf(recorder.records);
    ASSERT_EQ(read.files.size(), 2u);
    EXPECT_EQ(read.files[1].backup, at("d/x.txt.BAK"));
    EXPECT_EQ(read.directories.size(), 2u);
    EXPECT_EQ(core::removalNewVersionDifferences(read),
              (std::vector<std::string>{at("a.txt.BAK") + ": the backup is still there",
                                        at("d/x.txt.BAK") + ": the backup is still there",
                                        at("d") + ": a removed directory is still there",
                                        at("d/e") + ": a removed directory is still there"}));

    EXPECT_TRUE(core::undoRemovals(tree, read).empty());
    EXPECT_EQ(core::entryIdentity(at("a.txt")), identity);
    EXPECT_TRUE(there("d/x.txt") && !there("d/x.txt.BAK"));
    EXPECT_EQ(core::removalOldVersionDifferences(read), std::vector<std::string>());
    // A second rollback finds nothing left to undo.
    EXPECT_TRUE(core::undoRemovals(tree, read).empty());

    // The rollback has put the tree back, so the same plan can run a second time, now up to its
    // commit.
    core::Removals again;
    ASSERT_FALSE(
        core::removeEntries(tree, plan(), true, ".BAK", Recorder().announce(), again).failed());
    EXPECT_TRUE(core::commitRemovals(tree, again).empty());
    EXPECT_FALSE(there("a.txt") || there("a.txt.BAK") || there("d"));
    EXPECT_TRUE(there("mine.txt"));
    EXPECT_EQ(core::removalNewVersionDifferences(again), std::vector<std::string>());
    EXPECT_EQ(core::removalOldVersionDifferences(again).size(), 4u);
}

TEST_F(Removals, ARefusedAnnounceStopsBeforeItsChange) {
    const core::Tree tree(at(""), true);
    Recorder recorder;
    recorder.refuseAt = 2;
    core::Removals done;
    const core::Failure failure =
        core::removeEntries(tree, plan(), true, ".BAK", recorder.announce(), done);
    EXPECT_EQ(failure.fault, core::Fault::JournalWrite);
    EXPECT_EQ(failure.path, at("d/x.txt"));
    // Only the first file was changed before the refusal, so the undo below has one file to bring
    // back.
    EXPECT_EQ(done.files.size(), 1u);
    EXPECT_TRUE(there("a.txt.BAK"));
    EXPECT_TRUE(there("d/x.txt"));
    EXPECT_TRUE(core::undoRemovals(tree, done).empty());
    EXPECT_EQ(core::removalOldVersionDifferences(done), std::vector<std::string>());
}

TEST_F(Removals, WithoutRollbackTheFilesAreDeletedAndCannotComeBack) {
    const core::Tree tree(at(""), true);
    Recorder recorder;
    core::Removals done;
    ASSERT_FALSE(
        core::removeEntries(tree, plan(), false, ".BAK", recorder.announce(), done).failed());
    // Without a rollback there is no backup to name, and the record's third field stays empty.
    EXPECT_EQ(recorder.records[0].field(2), "");
    EXPECT_FALSE(there("a.txt") || there("a.txt.BAK"));
    // The undo reports no failure although the files are gone; the loss shows in the differences
    // below.
    EXPECT_TRUE(core::undoRemovals(tree, done).empty());
    EXPECT_EQ(
        core::removalOldVersionDifferences(done),
        (std::vector<std::string>{
            at("a.txt") + ": deleted by the removal (ROLLBACK off), its old version is gone",
            at("d/x.txt") + ": deleted by the removal (ROLLBACK off), its old version is gone"}));
}

TEST_F(Removals, ADirectoryThatHoldsSomethingSinceStaysAtTheCommit) {
    const core::Tree tree(at(""), true);
    core::Removals done;
    ASSERT_FALSE(
        core::removeEntries(tree, plan(), true, ".BAK", Recorder().announce(), done).failed());
    write("d/e/late.txt", "made while the update waited for its commit");
    const std::vector<core::Failure> failures = core::commitRemovals(tree, done);
    // late.txt keeps d/e from being removed and d/e in turn keeps d, so one late file makes two
    // failures, the inner directory first.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].fault, core::Fault::RemovalDirectory);
    EXPECT_EQ(failures[0].path, at("d/e"));
    EXPECT_FALSE(failures[0].fatal);
    EXPECT_EQ(failures[1].path, at("d"));
    EXPECT_TRUE(there("d/e/late.txt"));
    EXPECT_FALSE(there("d/x.txt.BAK"));
    EXPECT_EQ(core::removalNewVersionDifferences(done),
              (std::vector<std::string>{at("d") + ": a removed directory is still there",
                                        at("d/e") + ": a removed directory is still there"}));
}

} // namespace
