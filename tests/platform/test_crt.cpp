/* The runtime library calls: rename that never replaces, remove that refuses a directory, and
 * streams with the Windows text mode, used through plain stdio. */
#include "fs_helpers.h"

using cvtest::exists;
using cvtest::listNames;
using cvtest::readFile;
using cvtest::TempDir;
using cvtest::writeFile;

namespace {

// p() names an entry for the POSIX checks and w() names the same entry for the crt_ calls, so
// results are verified without going through the layer under test.
class CrtTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string p(const std::string& name) const { return dir / name; }
    /* Windows form, as the library passes it. */
    std::string w(const std::string& name) const { return cvtest::winPath(dir / name); }

    TempDir dir;
};

/* Reads a whole stream with fgetc, so every byte goes through stdio's buffer. */
std::string readAll(std::FILE* f) {
    std::string out;
    // An int keeps EOF apart from the byte 0xFF.
    int c;
    // A read error ends the loop just as the end of the file does, so a caller that must tell them
    // apart checks ferror().
    while ((c = std::fgetc(f)) != EOF)
        out.push_back(static_cast<char>(c));
    return out;
}

/* The text-mode reading of raw bytes: every CR LF becomes LF, nothing else changes. */
std::string expectedText(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A CR is dropped only when an LF follows directly. In CR CR LF the first CR stays and the
        // second goes, giving CR LF; a CR at the very end stays too.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        out.push_back(raw[i]);
    }
    return out;
}

/* ---- crt_rename / crt_remove ----------------------------------------------------------- */

TEST_F(CrtTest, RenameNeverReplaces) {
    ASSERT_TRUE(writeFile(p("a"), "a"));
    ASSERT_TRUE(writeFile(p("b"), "b"));
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("e").c_str(), 0755), 0);
    struct Case {
        const char* from;
        const char* to;
        int result;
        int err;
    } cases[] = {
        {"a", "b", -1, EEXIST}, {"d", "e", -1, EEXIST}, {"a", "d", -1, EEXIST},
        {"x", "y", -1, ENOENT}, {"a", "c", 0, 0},       {"d", "f", 0, 0},
    };
    // The rows share one directory and run in order. The refused renames come first because the
    // last two move "a" and "d" away. Plain POSIX rename would have replaced the file "b" and the
    // empty directory "e".
    for (const Case& c : cases) {
        // A successful call need not reset errno, so it is cleared for each row; the rows that
        // succeed expect it to stay 0.
        errno = 0;
        EXPECT_EQ(crt_rename(w(c.from).c_str(), w(c.to).c_str()), c.result) << c.from;
        EXPECT_EQ(errno, c.err) << c.from;
    }
    // "a" has become "c" and "d" has become "f"; "b" and "e" are untouched.
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"b", "c", "e", "f"}));
    EXPECT_EQ(readFile(p("b")), "b");
    EXPECT_EQ(readFile(p("c")), "a");
}

TEST_F(CrtTest, RemoveDeletesAFileAndRefusesADirectory) {
    ASSERT_TRUE(writeFile(p("f"), "x"));
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    EXPECT_EQ(crt_remove(w("f").c_str()), 0);
    EXPECT_FALSE(exists(p("f")));
    errno = 0;
    // Standard remove on POSIX would delete this empty directory, so the refusal has to come from
    // the layer.
    EXPECT_EQ(crt_remove(w("d").c_str()), -1);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(exists(p("d")));
    errno = 0;
    // The file was deleted above, so a second attempt reports a missing entry.
    EXPECT_EQ(crt_remove(w("f").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A path on a drive other than Z: is reported as missing.
    EXPECT_EQ(crt_remove("C:\\f"), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* ---- opening ----------------------------------------------------------------------------- */

TEST_F(CrtTest, OpenFollowsTheModeLetters) {
    ASSERT_TRUE(writeFile(p("existing"), "old"));
    struct Case {
        const char* name;
        const char* mode;
        bool opens;
        int err;
    } cases[] = {
        {"existing", "r", true, 0},
        {"existing", "rb", true, 0},
        {"existing", "rt", true, 0},
        {"existing", "r+b", true, 0},
        {"missing", "r", false, ENOENT},
        {"existing", "wx", false, EEXIST},
        {"new_x", "wbx", true, 0},
        {"new_c", "wc", true, 0},
        {"existing", "q", false, EINVAL},
        {"existing", "rx", false, EINVAL},
        {"existing", "r,ccs=UTF-8", false, EINVAL},
    };
    // The rows that open "existing" use read modes, and the "wx" row must be refused before it
    // truncates. The content check after the loop relies on both.
    for (const Case& c : cases) {
        errno = 0;
        std::FILE* f = crt_fopen(w(c.name).c_str(), c.mode);
        EXPECT_EQ(f != nullptr, c.opens) << c.name << " " << c.mode;
        // errno is compared only after a failed open, since it has no defined meaning after a
        // successful one.
        if (f)
            EXPECT_EQ(std::fclose(f), 0);
        else
            EXPECT_EQ(errno, c.err) << c.name << " " << c.mode;
    }
    EXPECT_EQ(readFile(p("existing")), "old");
    // "missing" must not appear: a failed read open creates nothing.
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"existing", "new_c", "new_x"}));
}

TEST_F(CrtTest, ADirectoryDoesNotOpenAsAFile) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    // The read modes matter most here: POSIX open accepts a directory for reading, so a plain
    // fopen would succeed and fail only at the first read.
    for (const char* mode : {"r", "rb", "r+", "w", "a"}) {
        errno = 0;
        EXPECT_EQ(crt_fopen(w("d").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EISDIR) << mode;
    }
}

TEST_F(CrtTest, AnotherDriveDoesNotOpen) {
    errno = 0;
    EXPECT_EQ(crt_fopen("C:\\Corvane.ini", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

/* ---- text mode ---------------------------------------------------------------------------- */

TEST_F(CrtTest, TextModeWritesCrLfAndBinaryModeWritesBytes) {
    struct Case {
        const char* mode;
        std::string onDisk;
    } cases[] = {
        {"w", "one\r\ntwo\r\r\n\r\nlast"},
        {"wt", "one\r\ntwo\r\r\n\r\nlast"},
        {"wb", "one\ntwo\r\n\nlast"},
        {"wc", "one\r\ntwo\r\r\n\r\nlast"},
    };
    for (const Case& c : cases) {
        // Each write mode truncates, so every round starts from an empty file under the same name.
        std::FILE* f = crt_fopen(w("out").c_str(), c.mode);
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_GE(std::fputs("one\n", f), 0);
        // The result counts the caller's five bytes, not those on disk. In text mode the LF gains
        // a CR even though one already stands before it, so six bytes are written: "two", CR, CR,
        // LF.
        EXPECT_EQ(std::fwrite("two\r\n", 1, 5, f), 5u);
        EXPECT_EQ(std::fputc('\n', f), '\n');
        EXPECT_EQ(std::fprintf(f, "%s", "last"), 4);
        EXPECT_EQ(std::fflush(f), 0);
        EXPECT_EQ(std::fclose(f), 0);
        EXPECT_EQ(readFile(p("out")), c.onDisk) << c.mode;
    }
}

TEST_F(CrtTest, AppendAddsAtTheEnd) {
    ASSERT_TRUE(writeFile(p("log"), "first\r\n"));
    std::FILE* f = crt_fopen(w("log").c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("second\n", f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    // The seven bytes already there stay as they are; only the appended LF is turned into CR LF.
    EXPECT_EQ(readFile(p("log")), "first\r\nsecond\r\n");
}

TEST_F(CrtTest, TextModeReadsCrLfAsLfAndKeepsALastLineWithoutLf) {
    ASSERT_TRUE(writeFile(p("in"), "l1\r\nl2\rx\r\n\r\n\n\r\rlast"));
    std::FILE* f = crt_fopen(w("in").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    char buf[64];
    // fgets returns null at the end and on an error alike; the two checks after the loop tell
    // which it was.
    while (std::fgets(buf, sizeof buf, f))
        lines.push_back(buf);
    EXPECT_FALSE(std::ferror(f));
    EXPECT_TRUE(std::feof(f));
    EXPECT_EQ(std::fclose(f), 0);
    // The two "\n" lines come from a CR LF and from a bare LF. A CR without an LF directly after
    // it, as in "l2\rx" and before "last", is kept and does not end a line.
    EXPECT_EQ(lines, (std::vector<std::string>{"l1\n", "l2\rx\n", "\n", "\n", "\r\rlast"}));

    // In binary mode the same file has to come back byte for byte.
    f = crt_fopen(w("in").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readAll(f), "l1\r\nl2\rx\r\n\r\n\n\r\rlast");
    EXPECT_EQ(std::fclose(f), 0);
}

TEST_F(CrtTest, TextModePairsACrAndLfSplitAcrossReads) {
    /* CRs at every place relative to stdio's buffer (sizes 1 to 9) and to the layer's own
       read-ahead of 4096 bytes, LF or not after each, and a CR as the very last byte. */
    std::string raw;
    // Runs of 0 to 10 letters shift the line ends, and every third end is a bare CR. A run of zero
    // letters puts two ends together: i = 21 adds CR and i = 22 adds CR LF, giving CR CR LF.
    for (int i = 0; raw.size() < 9000; ++i) {
        raw += std::string(static_cast<std::size_t>(i % 11), 'a' + static_cast<char>(i % 26));
        raw += (i % 3 == 0) ? "\r" : "\r\n";
    }
    // This puts the CR at offset 4095, the last byte of the first 4096, and its LF at 4096, the
    // first byte of the next block.
    raw.replace(4094, 4, "x\r\ny");
    // The same split at the second boundary: CR at 8191, LF at 8192. Both replacements keep the
    // length, so the offsets stay valid.
    raw.replace(8191, 2, "\r\n");
    // A final CR has no LF to wait for and must still be delivered.
    raw += "end\r";
    ASSERT_EQ(raw.substr(4095, 2), "\r\n");
    ASSERT_TRUE(writeFile(p("in"), raw));
    const std::string expected = expectedText(raw);
    for (std::size_t size : {1, 2, 3, 4, 5, 7, 8, 9, 4095, 4096, 4097, 65536}) {
        std::FILE* f = crt_fopen(w("in").c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<char> buffer(size);
        // setvbuf has to come before the first read, and the buffer must outlive the stream, so
        // fclose comes before the end of the round.
        ASSERT_EQ(std::setvbuf(f, buffer.data(), _IOFBF, size), 0);
        EXPECT_EQ(readAll(f), expected) << size;
        EXPECT_FALSE(std::ferror(f));
        EXPECT_EQ(std::fclose(f), 0);
    }
}

TEST_F(CrtTest, RewindReadsTheTextAgain) {
    ASSERT_TRUE(writeFile(p("in"), "a\r\nb\r\n"));
    std::FILE* f = crt_fopen(w("in").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readAll(f), "a\nb\n");
    // Going back must also discard what was read ahead and the end-of-file state, or the next line
    // would not be "a".
    std::rewind(f);
    char buf[8];
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "a\n");
    EXPECT_EQ(std::fclose(f), 0);
}

/* ---- write errors ------------------------------------------------------------------------- */

class CrtFullTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(small.ok()) << "cannot mount a tmpfs: " << small.error(); }
    // The tests below write more than these 64 KiB, so the file system runs full without touching
    // the real disk.
    cvtest::SmallTmpfs small{"64k"};
};

TEST_F(CrtFullTest, AWriteErrorShowsInFflushAndFerror) {
    for (const char* mode : {"w", "wb", "wc"}) {
        std::FILE* f = crt_fopen(cvtest::winPath(small / "full").c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        std::vector<char> buffer(1 << 18);
        // The 256 KiB buffer holds the whole block, so fwrite succeeds although nothing has
        // reached the file yet; the error can first appear in fflush.
        ASSERT_EQ(std::setvbuf(f, buffer.data(), _IOFBF, buffer.size()), 0);
        std::string block(100000, '\n');
        EXPECT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size()) << mode;
        EXPECT_FALSE(std::ferror(f)) << mode;
        errno = 0;
        // 100,000 bytes exceed 65,536 even in binary mode; in text mode each LF becomes two bytes,
        // making 200,000.
        EXPECT_EQ(std::fflush(f), EOF) << mode;
        EXPECT_EQ(errno, ENOSPC) << mode;
        EXPECT_TRUE(std::ferror(f)) << mode;
        std::fclose(f);
        // Removing the file frees the space, so the next mode starts with an empty file system.
        ASSERT_EQ(unlink((small / "full").c_str()), 0);
    }
}

TEST_F(CrtFullTest, AWriteErrorShowsInAShortFwrite) {
    std::FILE* f = crt_fopen(cvtest::winPath(small / "full").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 20, 'b');
    // With 1 MiB and stdio's default buffer the data reaches the full file system during the call
    // itself, so the count falls short.
    EXPECT_LT(std::fwrite(block.data(), 1, block.size(), f), block.size());
    EXPECT_TRUE(std::ferror(f));
    std::fclose(f);
}

TEST_F(CrtFullTest, AWriteErrorShowsInFclose) {
    std::FILE* f = crt_fopen(cvtest::winPath(small / "full").c_str(), "w");
    ASSERT_NE(f, nullptr);
    /* Everything stays in stdio's buffer until the stream closes. */
    std::vector<char> buffer(1 << 18);
    // The buffer is declared in this scope and outlives the fclose that empties it.
    ASSERT_EQ(std::setvbuf(f, buffer.data(), _IOFBF, buffer.size()), 0);
    std::string text(100000, 'x');
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    EXPECT_FALSE(std::ferror(f));
    errno = 0;
    // fclose makes the first real write here, so its result is the only place the caller learns of
    // the loss. The stream is gone afterwards even though the call failed, and must not be used
    // again.
    EXPECT_EQ(std::fclose(f), EOF);
    EXPECT_EQ(errno, ENOSPC);
}

} // namespace
