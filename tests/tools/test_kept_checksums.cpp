/* The forms in which an update holds, reads and writes many checksums without a map of them
   (tools/corvane/Manifest.h): ChecksumList, ManifestReader and ManifestWriter, each held to
   what parseManifest and manifestText give. */
#include <gtest/gtest.h>

#include "Manifest.h"

#include "host_test_files.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using corvane_host::Checksums;

namespace {

// A vector and not a map, so that the order in which the reader gives its lines, and a path given
// twice, stay visible to the tests.
typedef std::vector<std::pair<std::string, std::string>> Entries;

class KeptChecksumsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X in place, so the pattern has to be a
        // writable array. googletest makes a new fixture object for each test, so no two tests
        // share the directory.
        char name[] = "/tmp/corvane-kept-checksums-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(m_dir, error);
    }
    fs::path dir() const { return m_dir; }

    /* What the reader gives of path, in order; problem is its last word. */
    static Entries readAll(const std::string& path, std::string& problem) {
        corvane_host::ManifestReader reader;
        Entries entries;
        // A failed open and a fault in the middle both end in a plain return of the entries read
        // so far. The caller tells them from a clean end by problem.
        if (!reader.open(path, problem))
            return entries;
        std::string file, hex;
        while (reader.next(file, hex, problem))
            entries.emplace_back(file, hex);
        return entries;
    }

  private:
    fs::path m_dir;
};

// Makes 64 hex digits that stand for a checksum: digit i is (n * 31 + i * 7) % 16. For n = 1 that
// is 31 % 16 = 15, 38 % 16 = 6, 45 % 16 = 13: "f6d...". The text depends on n modulo 16 alone, so
// hexFor(0) equals hexFor(16); tests that need different checksums keep their numbers below 16.
std::string hexFor(std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < 64; ++i)
        hex += digits[(n * 31 + i * 7) % 16];
    return hex;
}

TEST_F(KeptChecksumsTest, TheReaderGivesWhatParseManifestReads) {
    // Lines of many lengths, so that lines lie across the reader's blocks (256 KiB).
    std::string many;
    // The 6000 lines come to 730,309 bytes, which is more than two blocks of 262,144. The number
    // at the end of each name keeps the paths distinct.
    for (std::size_t i = 0; i < 6000; ++i)
        many += hexFor(i) + "  d" + std::to_string(i % 7) + "/" + std::string(i % 97, 'n') +
                std::to_string(i) + "\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"blank lines only", "\n\r\n\n"},
        {"many lines across blocks, the last without its line feed",
         many + hexFor(1) + "  zz/last"},
        {"a line longer than a block",
         hexFor(2) + "  " + std::string(600000, 'x') + "\n" + hexFor(3) + "  y\n"},
        {"the forms sha256sum -c reads",
         hexFor(4) + " *./bin/a\r\n\nSHA256 (b c) = " + std::string(64, 'A') + "\n\\" + hexFor(5) +
             "  back\\\\slash\\nfeed\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path file = dir() / "SHA256SUMS";
        writeFile(file, each.text);
        Checksums expected;
        std::string problem;
        ASSERT_TRUE(corvane_host::parseManifest(each.text, expected, problem)) << problem;
        const Entries read = readAll(file.string(), problem);
        EXPECT_EQ(problem, "");
        // No case lists a path twice: the lines in their order are the map's entries.
        Checksums fromReader(read.begin(), read.end());
        // Two entries of one path would collapse into one in the map, so the equal sizes show that
        // the reader gave no line twice.
        EXPECT_EQ(fromReader.size(), read.size());
        EXPECT_EQ(fromReader, expected);
    }
    std::string problem;
    writeFile(dir() / "SHA256SUMS", "\n" + many + hexFor(7) + "  ../x\n");
    EXPECT_EQ(readAll((dir() / "SHA256SUMS").string(), problem).size(), 6000u);
    EXPECT_EQ(problem, "line 6002: not a SHA-256 checksum line of a file inside the tree");
}

TEST_F(KeptChecksumsTest, TheReaderRefusesWhatReadRegularFileRefuses) {
    fs::create_directories(dir() / "directory");
    // The link's target does not exist. The expected message is still the one about symbolic links
    // (40) and not "No such file" (2), which shows that the link itself is refused rather than
    // followed.
    fs::create_symlink("elsewhere", dir() / "link");
    const struct {
        const char* name;
        std::string tail; // of "PATH: "
    } cases[] = {
        {"directory", "not a regular file of at most 1 GiB"},
        {"link", "Too many levels of symbolic links (40)"},
        {"missing", "No such file or directory (2)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string path = (dir() / each.name).string();
        std::string problem, bytes, whole;
        EXPECT_TRUE(readAll(path, problem).empty());
        EXPECT_EQ(problem, path + ": " + each.tail);
        EXPECT_FALSE(corvane_host::readRegularFile(path, bytes, whole));
        EXPECT_EQ(problem, whole);
    }
}

TEST_F(KeptChecksumsTest, TheWriterWritesWhatManifestTextGivesOrNothing) {
    // The names hold a backslash, a line feed and a carriage return, which have to be escaped for
    // an entry to stay on one line.
    const Checksums sums = {{"a", hexFor(1)},
                            {"back\\slash", hexFor(2)},
                            {"dir/line\nfeed\rreturn", hexFor(3)},
                            {"z z", hexFor(4)}};
    const std::string path = (dir() / "SHA256SUMS").string();
    writeFile(path, "old\n");
    {
        // The writer lives in a block of its own so that its destructor has run before the
        // directory is looked at.
        corvane_host::ManifestWriter writer;
        std::string problem;
        ASSERT_TRUE(writer.open(path, problem)) << problem;
        for (const auto& [file, hex] : sums)
            writer.add(file, hex);
        // Not committed: the file stays as it was, and no temporary file is left.
    }
    EXPECT_EQ(readFile(path), "old\n");
    // One entry is SHA256SUMS itself; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

    corvane_host::ManifestWriter writer;
    std::string problem;
    ASSERT_TRUE(writer.open(path, problem)) << problem;
    for (const auto& [file, hex] : sums)
        writer.add(file, hex);
    ASSERT_TRUE(writer.commit(problem)) << problem;
    EXPECT_EQ(readFile(path), corvane_host::manifestText(sums));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

    const std::string nowhere = (dir() / "missing" / "SHA256SUMS").string();
    corvane_host::ManifestWriter refused;
    EXPECT_FALSE(refused.open(nowhere, problem));
    EXPECT_EQ(problem, "cannot create a temporary file beside " + nowhere +
                           ": No such file or directory (2)");
    // A writer whose open failed still takes add and commit: the entry goes nowhere, and commit
    // fails with the error that open met, so a caller may leave the check to the end.
    refused.add("a", hexFor(1));
    EXPECT_FALSE(refused.commit(problem));
    EXPECT_EQ(problem, "cannot write " + nowhere + ": No such file or directory (2)");
}

corvane_host::Digest digestOf(std::size_t n) {
    corvane_host::Digest digest;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a digest.
    EXPECT_TRUE(corvane_host::digestFromHex(hexFor(n), digest));
    return digest;
}

TEST_F(KeptChecksumsTest, AListSortsByBytesKeepsTheLastOfAPathAndTellsOfADisagreement) {
    corvane_host::Digest digest;
    // 63 digits are too few and "g" is no hex digit. Upper-case digits are read, but hexOf writes
    // lower case.
    EXPECT_FALSE(corvane_host::digestFromHex(std::string(63, 'a'), digest));
    EXPECT_FALSE(corvane_host::digestFromHex(std::string(63, 'a') + "g", digest));
    ASSERT_TRUE(corvane_host::digestFromHex(std::string(64, 'F'), digest));
    EXPECT_EQ(corvane_host::hexOf(digest), std::string(64, 'f'));

    corvane_host::ChecksumList list;
    // "\xc3" is after "z" in byte order; "a.b" before "a/".
    list.add("z", digestOf(1));
    list.add("\xc3\xa9", digestOf(2));
    list.add("a/b", digestOf(3));
    list.add("a.b", digestOf(4));
    // The same path with the same digest: sort drops the repetition and still returns true, as
    // nothing disagreed.
    list.add("z", digestOf(1));
    EXPECT_TRUE(list.sort());
    Entries sorted;
    for (std::size_t i = 0; i < list.size(); ++i)
        sorted.emplace_back(std::string(list.path(i)), corvane_host::hexOf(list.digest(i)));
    EXPECT_EQ(
        sorted,
        (Entries{
            {"a.b", hexFor(4)}, {"a/b", hexFor(3)}, {"z", hexFor(1)}, {"\xc3\xa9", hexFor(2)}}));
    // find needs the sorted order and gives size() for a path that is not listed; "a" is no match
    // although "a/b" begins with it.
    EXPECT_EQ(list.find("a/b"), 1u);
    EXPECT_EQ(list.find("a"), list.size());
    EXPECT_EQ(list.find("zz"), list.size());

    // A later digest of a path wins, and the sort says the two differed.
    list.add("a/b", digestOf(9));
    // The third argument marks the digest as not known yet, so digestOf(5) is a filler until
    // filter below sets the real one.
    list.add("new", digestOf(5), false);
    EXPECT_FALSE(list.sort());
    // Six entries went into this sort: the four from before, the second "a/b" and "new". The two
    // of "a/b" became one, which leaves five.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.digest(list.find("a/b")), digestOf(9));
    EXPECT_FALSE(list.known(list.find("new")));

    // filter: an entry can get its digest, or leave.
    list.filter([](std::string_view path, corvane_host::Digest& each, bool& known) {
        if (path == "new") {
            each = digestOf(6);
            known = true;
        }
        return path != "z";
    });
    std::vector<std::string> left;
    for (std::size_t i = 0; i < list.size(); ++i)
        left.emplace_back(list.path(i));
    EXPECT_EQ(left, (std::vector<std::string>{"a.b", "a/b", "new", "\xc3\xa9"}));
    // Index 2 is "new": filter kept the order while it dropped "z", so the list needs no other
    // sort.
    EXPECT_TRUE(list.known(2));
    EXPECT_EQ(list.digest(2), digestOf(6));
}

} // namespace
