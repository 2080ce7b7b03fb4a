/* The Win32 file and directory calls on the real file system: results, last errors, and what
 * is on disk afterwards. */
#include "fs_helpers.h"

#include <memory>
#include <sys/sysmacros.h>

using cvtest::exists;
using cvtest::listNames;
using cvtest::readFile;
using cvtest::TempDir;
using cvtest::writeFile;

namespace {

// Each test gets a fresh fixture object and so its own temporary directory. An entry in it has two
// spellings: p gives the host path, used for setting up and checking through POSIX calls, and w
// gives the Windows form of the same path, used for the call under test. Preparing and checking
// outside the Win32 layer keeps a mistake in that layer from hiding itself.
class FilesTest : public ::testing::Test {
  protected:
    // A fatal assertion in SetUp makes the framework skip the test body, so the tests may use the
    // directory without checking it again.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string p(const std::string& name) const { return dir / name; }
    // The name is joined to the directory before the conversion, so it may hold backslashes and
    // dot components, as in "d\\..\\f". Names given to p use forward slashes because they go
    // straight to POSIX calls.
    std::wstring w(const std::string& name) const { return cvtest::winWide(dir / name); }

    TempDir dir;
};

// Read this directly after the call under test, since a later call may overwrite the thread's last
// error.
DWORD lastError() {
    return GetLastError();
}

/* ---- DeleteFileW ---------------------------------------------------------------------- */

TEST_F(FilesTest, DeleteFileRemovesAFileAndReportsWhatIsMissing) {
    ASSERT_TRUE(writeFile(p("file"), "x"));
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    // The rows run in order on one directory. The first removes "file", so the second, with the
    // same path, must find it missing. A missing last component gives ERROR_FILE_NOT_FOUND, a
    // missing parent gives ERROR_PATH_NOT_FOUND.
    struct Case {
        std::wstring path;
        BOOL result;
        DWORD error;
    } cases[] = {
        {w("file"), TRUE, 0},
        {w("file"), FALSE, ERROR_FILE_NOT_FOUND},
        {w("nodir\\file"), FALSE, ERROR_PATH_NOT_FOUND},
        {w("dir"), FALSE, ERROR_ACCESS_DENIED},
        {L"C:\\Windows\\x", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Clearing the code first keeps an error of the previous row from passing for this one. It
        // also gives the success row its meaning: its expected 0 holds only if a successful call
        // leaves no error behind.
        SetLastError(0);
        EXPECT_EQ(DeleteFileW(c.path.c_str()), c.result);
        EXPECT_EQ(lastError(), c.error);
    }
    EXPECT_FALSE(exists(p("file")));
    EXPECT_TRUE(exists(p("dir")));
}

TEST_F(FilesTest, DeleteFileRemovesALinkNotItsTarget) {
    ASSERT_TRUE(writeFile(p("target"), "keep"));
    // The link holds the full path of the target, so a call that resolved the link first would
    // find and delete "target".
    ASSERT_EQ(symlink(p("target").c_str(), p("link").c_str()), 0);
    EXPECT_TRUE(DeleteFileW(w("link").c_str()));
    EXPECT_FALSE(exists(p("link")));
    EXPECT_EQ(readFile(p("target")), "keep");
}

TEST_F(FilesTest, DeleteFileOfAnImmutableFileIsAccessDenied) {
    ASSERT_TRUE(writeFile(p("frozen"), "x"));
    // The immutable flag stops even root from unlinking the file, which permission bits would not
    // do. Setting it takes privilege and a file system that supports the attribute; without them
    // chattr exits with a nonzero status and the test stops here.
    ASSERT_EQ(std::system(("chattr +i " + p("frozen")).c_str()), 0);
    SetLastError(0);
    // Result and error are stored instead of checked at once, because the std::system call that
    // follows could disturb the last error.
    BOOL result = DeleteFileW(w("frozen").c_str());
    DWORD error = lastError();
    // The flag comes off before the checks, so that the file can be deleted again whatever they
    // find.
    ASSERT_EQ(std::system(("chattr -i " + p("frozen")).c_str()), 0);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(exists(p("frozen")));
}

/* ---- CreateDirectoryW / RemoveDirectoryW ----------------------------------------------- */

TEST_F(FilesTest, CreateDirectoryReportsExistingAndMissingParent) {
    ASSERT_TRUE(writeFile(p("file"), "x"));
    // Order matters here too: row one creates "new", row two meets it as existing, and
    // "new\\child" needs it as its parent. A plain file of the same name also counts as already
    // existing. Only one level is created per call, so "missing\\child" fails.
    struct Case {
        std::wstring path;
        BOOL result;
        DWORD error;
    } cases[] = {
        {w("new"), TRUE, 0},
        {w("new"), FALSE, ERROR_ALREADY_EXISTS},
        {w("file"), FALSE, ERROR_ALREADY_EXISTS},
        {w("missing\\child"), FALSE, ERROR_PATH_NOT_FOUND},
        {w("new\\child"), TRUE, 0},
        {L"D:\\x", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateDirectoryW(c.path.c_str(), nullptr), c.result);
        EXPECT_EQ(lastError(), c.error);
    }
    struct stat st;
    // The POSIX view confirms that the nested entry exists and is a directory, which the return
    // value alone does not show.
    ASSERT_EQ(stat(p("new/child").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FilesTest, RemoveDirectoryReportsNotEmptyMissingAndFile) {
    ASSERT_EQ(mkdir(p("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("full").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("full/f"), "x"));
    ASSERT_TRUE(writeFile(p("file"), "x"));
    // The first two rows share a path, so the second sees the directory that the first removed. A
    // plain file gives ERROR_DIRECTORY, not a missing-file error, since the entry exists but has
    // the wrong type.
    struct Case {
        std::wstring path;
        BOOL result;
        DWORD error;
    } cases[] = {
        {w("empty"), TRUE, 0},
        {w("empty"), FALSE, ERROR_FILE_NOT_FOUND},
        {w("gone\\empty"), FALSE, ERROR_PATH_NOT_FOUND},
        {w("full"), FALSE, ERROR_DIR_NOT_EMPTY},
        {w("file"), FALSE, ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(RemoveDirectoryW(c.path.c_str()), c.result);
        EXPECT_EQ(lastError(), c.error);
    }
    // The exact listing shows that "empty" is gone and that neither refused removal took anything
    // with it.
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"file", "full"}));
    EXPECT_EQ(readFile(p("full/f")), "x");
}

TEST_F(FilesTest, RemoveDirectoryRemovesALinkAndLeavesItsDirectory) {
    ASSERT_EQ(mkdir(p("real").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("real/f"), "x"));
    // The target is relative and resolves from the link's own directory. POSIX rmdir refuses a
    // symbolic link with ENOTDIR, so a call that only passed the path on to it would fail here.
    ASSERT_EQ(symlink("real", p("link").c_str()), 0);
    EXPECT_TRUE(RemoveDirectoryW(w("link").c_str()));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"real"});
    EXPECT_EQ(readFile(p("real/f")), "x");
}

/* ---- MoveFileExW / MoveFileW on one file system ---------------------------------------- */

TEST_F(FilesTest, MoveFileExReplacesOnlyWhenAskedAndNeverWithADirectory) {
    // The rows combine the kind of source, an occupied or free target name, and the flags. Two
    // rows guard against plain POSIX rename behaviour, which silently replaces a file or an empty
    // directory: without MOVEFILE_REPLACE_EXISTING both must be refused, and with it a directory
    // target is still refused. MOVEFILE_WRITE_THROUGH alone gives no leave to replace.
    struct Case {
        const char* what;
        bool sourceIsDir;
        bool targetExists;
        DWORD flags;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"file to a free name", false, false, 0, TRUE, 0},
        {"file onto a file", false, true, 0, FALSE, ERROR_ALREADY_EXISTS},
        {"file onto a file, write-through", false, true, MOVEFILE_WRITE_THROUGH, FALSE,
         ERROR_ALREADY_EXISTS},
        {"file onto a file, replacing", false, true,
         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, TRUE, 0},
        {"directory to a free name", true, false, MOVEFILE_REPLACE_EXISTING, TRUE, 0},
        {"directory onto an empty directory", true, true, 0, FALSE, ERROR_ALREADY_EXISTS},
        {"directory onto an empty directory, replacing", true, true, MOVEFILE_REPLACE_EXISTING,
         FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory per row keeps the rows independent, since a successful move would otherwise
        // leave "dst" in the way of the next one.
        TempDir d;
        ASSERT_TRUE(d.ok());
        if (c.sourceIsDir) {
            ASSERT_EQ(mkdir((d / "src").c_str(), 0755), 0);
            // The inner file makes a moved directory recognisable. The target directory stays
            // empty, because that is the case in which a POSIX rename would succeed.
            ASSERT_TRUE(writeFile(d / "src/inner", "source"));
        } else {
            ASSERT_TRUE(writeFile(d / "src", "source"));
        }
        if (c.targetExists) {
            if (c.sourceIsDir)
                ASSERT_EQ(mkdir((d / "dst").c_str(), 0755), 0);
            else
                ASSERT_TRUE(writeFile(d / "dst", "target"));
        }
        SetLastError(0);
        EXPECT_EQ(MoveFileExW(cvtest::winWide(d / "src").c_str(),
                              cvtest::winWide(d / "dst").c_str(), c.flags),
                  c.result);
        EXPECT_EQ(lastError(), c.error);
        // The suffix leads to the file holding "source" in either case. As / binds tighter than +,
        // d / "dst" + content is "<dir>/dst/inner" for a directory and "<dir>/dst" for a file.
        const std::string content = c.sourceIsDir ? "/inner" : "";
        if (c.result) {
            EXPECT_FALSE(exists(d / "src"));
            EXPECT_EQ(readFile(d / "dst" + content), "source");
        } else {
            // After a refusal both sides must be as they were: the source still readable under its
            // old name, the target with its own content or still empty.
            EXPECT_EQ(readFile(d / "src" + content), "source");
            if (c.sourceIsDir)
                EXPECT_EQ(listNames(d / "dst"), std::vector<std::string>{});
            else
                EXPECT_EQ(readFile(d / "dst"), "target");
        }
    }
}

TEST_F(FilesTest, MoveFileExOfAnEntryOntoItselfChangesNothing) {
    ASSERT_TRUE(writeFile(p("f"), "content"));
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("d/inner"), "inner"));
    // This second name has the same device and inode numbers as "f". Comparing those alone would
    // take the two for one entry.
    ASSERT_EQ(link(p("f").c_str(), p("hard").c_str()), 0);
    // A move onto the same entry succeeds even without the replace flag, also when the target is
    // spelled through "." or "..". The "d\\..\\f" row relies on d being an existing directory. The
    // hard link row matters because POSIX rename reports success and does nothing when both names
    // refer to the same inode, while this call has to report an existing target.
    struct Case {
        std::wstring from, to;
        DWORD flags;
        BOOL result;
        DWORD error;
    } cases[] = {
        {w("f"), w("f"), 0, TRUE, 0},
        {w("f"), w("f"), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, TRUE, 0},
        {w("f"), w(".\\f"), 0, TRUE, 0},
        {w("f"), w("d\\..\\f"), MOVEFILE_WRITE_THROUGH, TRUE, 0},
        {w("d"), w("d"), 0, TRUE, 0},
        {w("d"), w("d"), MOVEFILE_REPLACE_EXISTING, TRUE, 0},
        // Another hard link of the file is another entry.
        {w("f"), w("hard"), 0, FALSE, ERROR_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MoveFileExW(c.from.c_str(), c.to.c_str(), c.flags), c.result);
        EXPECT_EQ(lastError(), c.error);
    }
    // All three names must survive, since the successful rows are meant to move nothing and the
    // last one is refused.
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"d", "f", "hard"}));
    EXPECT_EQ(readFile(p("f")), "content");
    EXPECT_EQ(readFile(p("hard")), "content");
    EXPECT_EQ(readFile(p("d/inner")), "inner");
}

TEST_F(FilesTest, MoveFileExReportsMissingSourceAndMissingTargetDirectory) {
    ASSERT_TRUE(writeFile(p("src"), "x"));
    // The code tells which part is missing: only the last component of the source gives
    // ERROR_FILE_NOT_FOUND, while a missing directory on either side gives ERROR_PATH_NOT_FOUND.
    struct Case {
        std::wstring from, to;
        DWORD error;
    } cases[] = {
        {w("missing"), w("dst"), ERROR_FILE_NOT_FOUND},
        {w("nodir\\missing"), w("dst"), ERROR_PATH_NOT_FOUND},
        {w("src"), w("nodir\\dst"), ERROR_PATH_NOT_FOUND},
        {w("src"), L"C:\\dst", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Permission to replace must not change the reported error. The cast is needed because the
        // elements of a braced list in a range-based for must have one type, and 0u is an unsigned
        // int.
        for (DWORD flags : {0u, static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING)}) {
            SetLastError(0);
            EXPECT_FALSE(MoveFileExW(c.from.c_str(), c.to.c_str(), flags));
            EXPECT_EQ(lastError(), c.error);
        }
    }
    EXPECT_EQ(readFile(p("src")), "x");
}

TEST_F(FilesTest, MoveFileNeverReplaces) {
    ASSERT_TRUE(writeFile(p("a"), "a"));
    ASSERT_TRUE(writeFile(p("b"), "b"));
    SetLastError(0);
    // The refused move must leave "a" where it is, since the next move takes it to the free name
    // "c".
    EXPECT_FALSE(MoveFileW(w("a").c_str(), w("b").c_str()));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileW(w("a").c_str(), w("c").c_str()));
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(readFile(p("c")), "a");
}

TEST_F(FilesTest, MoveFileExMovesALinkAsALink) {
    ASSERT_TRUE(writeFile(p("target"), "t"));
    // A relative target text makes a link that was moved easy to tell from a copy of the file it
    // points to.
    ASSERT_EQ(symlink("target", p("link").c_str()), 0);
    ASSERT_TRUE(MoveFileExW(w("link").c_str(), w("moved").c_str(), 0));
    char buf[64] = {};
    // readlink writes no terminator. Reading at most 63 bytes into a zeroed buffer of 64 leaves
    // one for EXPECT_STREQ, and 6 is the length of "target".
    ASSERT_EQ(readlink(p("moved").c_str(), buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "target");
    EXPECT_EQ(readFile(p("target")), "t");
}

/* ---- Moves across file systems ---------------------------------------------------------- */

/* A directory on another file system than the fixture's: /dev/shm when it is one, otherwise
   a small tmpfs mounted for the test. */
class CrossDeviceTest : public FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        // Device numbers decide whether a rename can cross between the two places, so they are
        // compared instead of assuming anything about where the temporary directory lives.
        if (cvtest::deviceOf("/dev/shm") != cvtest::deviceOf(dir.path())) {
            shm.reset(new TempDir("/dev/shm"));
            ASSERT_TRUE(shm->ok());
            other = shm->path();
        } else {
            tmpfs.reset(new cvtest::SmallTmpfs("16m"));
            ASSERT_TRUE(tmpfs->ok()) << "cannot mount a tmpfs: " << tmpfs->error();
            other = tmpfs->path();
        }
        // Whichever branch ran, the tests below mean nothing unless the devices differ, so this is
        // checked once more on the directory chosen.
        ASSERT_NE(cvtest::deviceOf(other), cvtest::deviceOf(dir.path()));
    }
    std::wstring o(const std::string& name) const { return cvtest::winWide(other + "/" + name); }
    // This is the POSIX spelling of the entry that o names in Windows form, the same pairing as p
    // and w.
    std::string op(const std::string& name) const { return other + "/" + name; }

    // Exactly one of these two owners is filled after a successful SetUp. As members they live
    // until the test ends, which keeps the directory named by other in place while the test uses
    // it.
    std::unique_ptr<TempDir> shm;
    std::unique_ptr<cvtest::SmallTmpfs> tmpfs;
    std::string other;
};

TEST_F(CrossDeviceTest, MoveFileExFailsAcrossFileSystemsWithoutCopyAllowed) {
    ASSERT_TRUE(writeFile(p("file"), "data"));
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    // Replacing and write-through do not imply copying, so both flag sets must fail alike, for the
    // file and for the directory.
    for (DWORD flags :
         {0u, static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)}) {
        SetLastError(0);
        EXPECT_FALSE(MoveFileExW(w("file").c_str(), o("file").c_str(), flags));
        EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
        SetLastError(0);
        EXPECT_FALSE(MoveFileExW(w("dir").c_str(), o("dir").c_str(), flags));
        EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    }
    EXPECT_EQ(readFile(p("file")), "data");
    // An empty listing shows that no partial copy was left on the other side before the refusal.
    EXPECT_EQ(listNames(other), std::vector<std::string>{});
}

TEST_F(CrossDeviceTest, MoveFileCopiesAFileAcrossAndDeletesTheSource) {
    std::string content(300000, 'c');
    ASSERT_TRUE(writeFile(p("file"), content, 0640));
    // Element 0 is the access time and element 1 the modification time. The nanoseconds are not a
    // multiple of 100 on purpose: passed through 100 ns FILETIME ticks, 123456789 would come back
    // as 123456700.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("file").c_str(), times, 0), 0);

    // MoveFileW is given no flags, yet it may copy across file systems, unlike MoveFileExW with
    // flags 0.
    ASSERT_TRUE(MoveFileW(w("file").c_str(), o("file").c_str()));
    EXPECT_FALSE(exists(p("file")));
    EXPECT_EQ(readFile(op("file")), content);
    struct stat st;
    ASSERT_EQ(stat(op("file").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // A single name also means that no temporary file of the copy remained.
    EXPECT_EQ(listNames(other), std::vector<std::string>{"file"});
}

TEST_F(CrossDeviceTest, MoveFileAcrossKeepsAnExistingTargetAndMovesNoDirectory) {
    ASSERT_TRUE(writeFile(p("file"), "new"));
    ASSERT_TRUE(writeFile(op("file"), "old"));
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    // Leave to copy is not leave to replace, so an occupied name gives the same error as on one
    // file system. Directories are outside the copying fallback and still report the device
    // boundary.
    SetLastError(0);
    EXPECT_FALSE(MoveFileW(w("file").c_str(), o("file").c_str()));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetLastError(0);
    EXPECT_FALSE(MoveFileW(w("dir").c_str(), o("dir").c_str()));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_EQ(readFile(p("file")), "new");
    EXPECT_EQ(readFile(op("file")), "old");
    EXPECT_EQ(listNames(other), std::vector<std::string>{"file"});
}

TEST_F(CrossDeviceTest, MoveFileExWithCopyAllowedReplacesWhenAsked) {
    ASSERT_TRUE(writeFile(p("file"), "new"));
    ASSERT_TRUE(writeFile(op("file"), "old"));
    // Both flags are needed: one allows the copy across devices, the other allows it to take the
    // place of "old".
    ASSERT_TRUE(MoveFileExW(w("file").c_str(), o("file").c_str(),
                            MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(exists(p("file")));
    EXPECT_EQ(readFile(op("file")), "new");
    EXPECT_EQ(listNames(other), std::vector<std::string>{"file"});
}

/* ---- CopyFileExW / CopyFileW ----------------------------------------------------------- */

TEST_F(FilesTest, CopyKeepsContentModeAndModificationTime) {
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(writeFile(p("src"), content, 0604));
    // chmod is not filtered by the umask, so the source has exactly 0751, and that differs from
    // the mode it was created with.
    ASSERT_EQ(chmod(p("src").c_str(), 0751), 0);
    struct timespec times[2] = {{1234567890, 0}, {1234567890, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("src").c_str(), times, 0), 0);

    ASSERT_TRUE(CopyFileExW(w("src").c_str(), w("dst").c_str(), nullptr, nullptr, nullptr,
                            COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(readFile(p("dst")), content);
    EXPECT_EQ(readFile(p("src")), content);
    struct stat st;
    ASSERT_EQ(stat(p("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    // The full nanoseconds must arrive, which a time rounded to 100 ns ticks could not deliver.
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FilesTest, CopyFailIfExistsKeepsTheTargetAndOverwriteReplacesIt) {
    ASSERT_TRUE(writeFile(p("src"), "new content"));
    ASSERT_TRUE(writeFile(p("dst"), "old"));
    SetLastError(0);
    EXPECT_FALSE(CopyFileExW(w("src").c_str(), w("dst").c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    // A copy reports an occupied target as ERROR_FILE_EXISTS, whereas a move reports
    // ERROR_ALREADY_EXISTS. Callers that compare codes depend on the difference.
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    SetLastError(0);
    // TRUE as the last argument has to act like COPY_FILE_FAIL_IF_EXISTS above, down to the error
    // code.
    EXPECT_FALSE(CopyFileW(w("src").c_str(), w("dst").c_str(), TRUE));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(readFile(p("dst")), "old");

    EXPECT_TRUE(CopyFileW(w("src").c_str(), w("dst").c_str(), FALSE));
    EXPECT_EQ(readFile(p("dst")), "new content");
    EXPECT_EQ(readFile(p("src")), "new content");
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FilesTest, CopyReportsBadSourcesAndTargets) {
    ASSERT_TRUE(writeFile(p("src"), "x"));
    ASSERT_EQ(mkdir(p("dir").c_str(), 0755), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. The copy must turn it
    // away without waiting, or this test would hang.
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0644), 0);
    // A directory as target shows the order of the checks: with failIfExists it counts as an
    // existing name, without it as something that cannot be overwritten.
    struct Case {
        std::wstring from, to;
        BOOL failIfExists;
        DWORD error;
    } cases[] = {
        {w("missing"), w("dst"), FALSE, ERROR_FILE_NOT_FOUND},
        {w("nodir\\missing"), w("dst"), FALSE, ERROR_PATH_NOT_FOUND},
        {w("dir"), w("dst"), FALSE, ERROR_ACCESS_DENIED},
        {w("fifo"), w("dst"), FALSE, ERROR_ACCESS_DENIED},
        {w("src"), w("nodir\\dst"), FALSE, ERROR_PATH_NOT_FOUND},
        {w("src"), w("dir"), FALSE, ERROR_ACCESS_DENIED},
        {w("src"), w("dir"), TRUE, ERROR_FILE_EXISTS},
        {w("src"), L"C:\\dst", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(CopyFileW(c.from.c_str(), c.to.c_str(), c.failIfExists));
        EXPECT_EQ(lastError(), c.error);
    }
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"dir", "fifo", "src"}));
    // The file must not land inside the directory either, as it would with the cp command.
    EXPECT_EQ(listNames(p("dir")), std::vector<std::string>{});
}

TEST_F(FilesTest, CopyOnAFullFileSystemLeavesTheTargetAsItWas) {
    cvtest::SmallTmpfs small("64k");
    ASSERT_TRUE(small.ok()) << "cannot mount a tmpfs: " << small.error();
    // The source has 1048576 bytes, sixteen times the 65536 of the small file system, so the copy
    // must run out of space.
    ASSERT_TRUE(writeFile(p("big"), std::string(1 << 20, 'b')));
    ASSERT_TRUE(writeFile(small / "target", "old"));
    std::wstring target = cvtest::winWide(small / "target");
    std::wstring fresh = cvtest::winWide(small / "fresh");

    SetLastError(0);
    // "old" has to survive this failure, so the target cannot be truncated or overwritten before
    // the new content is known to fit.
    EXPECT_FALSE(CopyFileW(w("big").c_str(), target.c_str(), FALSE));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    SetLastError(0);
    EXPECT_FALSE(CopyFileExW(w("big").c_str(), fresh.c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(readFile(small / "target"), "old");
    // Neither a partial "fresh" nor a temporary file may stay behind and use up the space.
    EXPECT_EQ(listNames(small.path()), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, CopyIntoAnImmutableDirectoryCreatesNothing) {
    ASSERT_TRUE(writeFile(p("src"), "x"));
    ASSERT_EQ(mkdir(p("frozen").c_str(), 0755), 0);
    // In an immutable directory no entry can be created, not even by root, so the copy fails when
    // it tries to make its output.
    ASSERT_EQ(std::system(("chattr +i " + p("frozen")).c_str()), 0);
    SetLastError(0);
    BOOL result = CopyFileW(w("src").c_str(), w("frozen\\dst").c_str(), FALSE);
    DWORD error = lastError();
    // The listing is taken together with the result and error while the flag is still set; the
    // checks wait until it has been cleared.
    std::vector<std::string> names = listNames(p("frozen"));
    ASSERT_EQ(std::system(("chattr -i " + p("frozen")).c_str()), 0);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(names, std::vector<std::string>{});
}

/* ---- ReplaceFileW ---------------------------------------------------------------------- */

TEST_F(FilesTest, ReplaceFileKeepsTheReplacedFilesPermissionsAndOwner) {
    ASSERT_TRUE(writeFile(p("current"), "old", 0640));
    ASSERT_EQ(chmod(p("current").c_str(), 0640), 0);
    // Giving a file to another owner takes privilege, so this test has to run as root or with an
    // equal capability.
    ASSERT_EQ(chown(p("current").c_str(), 1234, 2345), 0);
    // Mode 0600 differs from the 0640 of the current file, so the final mode shows which of the
    // two files it was taken from.
    ASSERT_TRUE(writeFile(p("current.new"), "new", 0600));

    ASSERT_TRUE(
        ReplaceFileW(w("current").c_str(), w("current.new").c_str(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(readFile(p("current")), "new");
    struct stat st;
    ASSERT_EQ(stat(p("current").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    // The replacement is used up: its content now goes by the name "current" and its own name is
    // gone.
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"current"});
}

TEST_F(FilesTest, ReplaceFileOfAMissingFileChangesNothing) {
    ASSERT_TRUE(writeFile(p("current.new"), "new", 0600));
    SetLastError(0);
    // ReplaceFileW needs a file to replace and does not fall back to a plain rename when there is
    // none.
    EXPECT_FALSE(
        ReplaceFileW(w("current").c_str(), w("current.new").c_str(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"current.new"});
    struct stat st;
    ASSERT_EQ(stat(p("current.new").c_str(), &st), 0);
    // The mode is checked as well because a replace has to adjust the replacement's permissions; a
    // failed one must leave them alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FilesTest, ReplaceFileTakesNoBackupOrFlags) {
    ASSERT_TRUE(writeFile(p("current"), "old"));
    ASSERT_TRUE(writeFile(p("current.new"), "new"));
    SetLastError(0);
    // A backup name is refused outright, not ignored, so a caller cannot believe that the old
    // content was kept.
    EXPECT_FALSE(ReplaceFileW(w("current").c_str(), w("current.new").c_str(), w("backup").c_str(),
                              0, nullptr, nullptr));
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(readFile(p("current")), "old");
    EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"current", "current.new"}));
}

} // namespace
