// Reference files under real faults: a full disk, a failing read, a clashing temporary name,
// and the owner and permission bits that a whole rewrite must keep.
#include "test_ref_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Lines long enough that a few hundred of them need pages the full disk no longer has.
std::vector<std::string> manyLines(const std::string& stem, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        // Starting at 1000 keeps the numbers at four digits for the counts used here, so the lines
        // are built in byte order, as the expected records need. Counting from 0 would put "10"
        // before "2" in a sort.
        const std::string number = std::to_string(1000 + i);
        lines.push_back("\\" + stem + "\\entry-with-a-rather-long-name-" + number + ".txt");
    }
    return lines;
}

// The vector counterpart of crlf(), which takes an initializer list and so cannot be given lines
// made at run time.
std::string bytesOf(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}
} // namespace

class RefDiskTest : public RefTest {
  protected:
    // The unmount comes before the base teardown, which then no longer meets a mounted file system
    // in the test directory. MNT_DETACH lets it succeed even while a file on the disk is open.
    void TearDown() override {
        if (m_mounted)
            umount2(path("disk").c_str(), MNT_DETACH);
        RefTest::TearDown();
    }

    // Mounting needs privileges; without them the test fails. A fatal assertion leaves just this
    // function, so the caller must wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void mountSmallDisk() {
        makeDirs(path("disk"));
        ASSERT_EQ(mount("tmpfs", path("disk").c_str(), "tmpfs", 0, "size=64k"), 0)
            << "cannot mount a small tmpfs: " << std::strerror(errno);
        m_mounted = true;
    }

    // Takes every page that is left, so that no file on the disk can grow by another page.
    void fillDisk() {
        const int fd = open(path("disk/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk(4096, 'f');
        // Blocks first, single bytes after, so that space too small for a whole block is used up
        // too.
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        while (write(fd, "f", 1) > 0) {
        }
        // Saved before close, which may change errno. Any other error than ENOSPC would mean that
        // the disk is not known to be full, and the checks after it would prove nothing.
        const int error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }

    bool m_mounted = false;
};

TEST_F(RefDiskTest, RewritesOnAFullDiskFailAndKeepTheOldContent) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(mountSmallDisk());

    // The sources stay off the small disk, and the targets on it must be written before fillDisk
    // takes the space. A line has 43 bytes with its CR LF, so 200 lines make 8600 bytes, more than
    // two pages of 4096.
    const std::vector<std::string> first = manyLines("m", 200);
    writeFile(path("first.txt"), bytesOf(first));
    const std::string oldMerged = crlf({"\\old.txt"});
    writeFile(path("disk/merged.txt"), oldMerged);

    const std::vector<std::string> kept = manyLines("r", 200);
    writeFile(path("disk/removed.txt"), bytesOf(kept));

    makeDirs(path("tree"));
    for (int i = 0; i < 150; ++i)
        writeFile(path("tree/file-with-a-rather-long-name-" + std::to_string(1000 + i) + ".txt"),
                  "");
    const std::string oldCreated = crlf({"\\old.txt"});
    writeFile(path("disk/created.txt"), oldCreated);

    // Exactly one page: an appended line needs a page of its own.
    const long page = sysconf(_SC_PAGESIZE);
    // With pages of 4096 bytes, 4094 letters plus CR LF fill one page exactly. If the page had
    // room left, the append could succeed on the full disk.
    const std::string oldAppended = std::string(static_cast<std::size_t>(page) - 2, 'a') + "\r\n";
    writeFile(path("disk/appended.txt"), oldAppended);

    ASSERT_NO_FATAL_FAILURE(fillDisk());

    // mergeRefFile: every line goes to the temporary file and is logged, then the flush fails.
    mark();
    const std::string merged = winPath("disk/merged.txt");
    EXPECT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), merged.c_str()), 1);
    Records work;
    std::vector<std::string> union_ = first;
    // 'o' follows 'm', so "\old.txt" belongs after the "\m\" lines and the list is in byte order
    // without a sort.
    union_.push_back("\\old.txt");
    for (const std::string& line : union_)
        work.push_back(Debug("\tmergeRefFile : add file in merge reference file  : " + line));
    work.push_back(Error("\tmergeRefFile : error write merge reference file  : " + merged));
    EXPECT_EQ(newRecords(),
              call("mergeRefFile",
                   {{"FileRefName ", winPath("first.txt")}, {"FileRefNameFusion ", merged}}, work,
                   1));
    EXPECT_EQ(readFile(path("disk/merged.txt")), oldMerged);

    // removeFileRefList: the line was dropped from the new content, which never lands.
    mark();
    const std::string removed = winPath("disk/removed.txt");
    // The entry is found, which alone would give 0; the failed write turns the result into 1.
    EXPECT_EQ(api.removeFileRefList(removed.c_str(), kept[0].c_str()), 1);
    EXPECT_EQ(newRecords(),
              call("removeFileRefList", {{"FileRefName ", removed}, {"FileToRemove ", kept[0]}},
                   {Info("\tremoveFileRefList : delete file in reference file done  : " + kept[0]),
                    Error("\tremoveFileRefList : error write reference file : " + removed)},
                   1));
    EXPECT_EQ(readFile(path("disk/removed.txt")), bytesOf(kept));

    // createRefFile: the closing record comes before the failed close.
    ASSERT_EQ(api.addFileRefList(winPath("missing.txt").c_str(), "\\queued.txt"), 0);
    mark();
    const std::string created = winPath("disk/created.txt");
    EXPECT_EQ(api.createRefFile(created.c_str(), winPath("tree").c_str()), 1);
    work.clear();
    for (int i = 0; i < 150; ++i)
        work.push_back(Debug("\tcreateRefFile : add file in reference file  : \\file-with-a-rather-"
                             "long-name-" +
                             std::to_string(1000 + i) + ".txt"));
    // The entry queued for missing.txt goes into this creation, after the 150 listed lines.
    work.push_back(Debug("\tcreateRefFile : add file in reference file  : \\queued.txt"));
    work.push_back(Info("\tcreateRefFile : creation of reference file done "));
    // The "done" record is followed by an error and result 1, so it is no proof that the new file
    // is in place.
    work.push_back(Error("\tcreateRefFile : error write reference file  : " + created));
    EXPECT_EQ(newRecords(),
              call("createRefFile", {{"FileRefName ", created}, {"FileRefPath ", winPath("tree")}},
                   work, 1));
    EXPECT_EQ(readFile(path("disk/created.txt")), oldCreated);

    // addFileRefList appends in place: nothing of the line fits.
    mark();
    const std::string appended = winPath("disk/appended.txt");
    EXPECT_EQ(api.addFileRefList(appended.c_str(), "\\b.txt"), 1);
    // A failed write is logged here with the same text as a failed open.
    EXPECT_EQ(newRecords(),
              call("addFileRefList", {{"FileRefName ", appended}, {"FileToAdd ", "\\b.txt"}},
                   {Error("\taddFileRefList : open file error  : \\b.txt")}, 1));
    EXPECT_EQ(readFile(path("disk/appended.txt")), oldAppended);

    // No .tmp name is left: the failed rewrites removed their temporary files.
    EXPECT_EQ(tree(path("disk")), (std::vector<std::string>{"appended.txt", "created.txt", "filler",
                                                            "merged.txt", "removed.txt"}));

    // The queue was used up by the failed creation all the same.
    ASSERT_EQ(unlink(path("disk/filler").c_str()), 0);
    ASSERT_EQ(api.createRefFile(created.c_str(), winPath("tree").c_str()), 0);
    EXPECT_EQ(readFile(path("disk/created.txt")).find("queued"), std::string::npos);
}

TEST_F(RefTest, AFailedReadIsNotTakenForTheWholeFile) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Reading the first bytes of a process's own memory fails with EIO: a real read error on
    // a file that opens.
    const std::string failing = "Z:\\proc\\self\\mem";
    const std::string unsorted = crlf({"\\b.txt", "\\a.txt"});
    writeFile(path("second.txt"), unsorted);

    // Taking the failed read for an empty file would give 0 and rewrite second.txt in sorted
    // order. Its unsorted bytes show that the merge stopped before writing.
    EXPECT_EQ(api.mergeRefFile(failing.c_str(), winPath("second.txt").c_str()), 1);
    EXPECT_EQ(readFile(path("second.txt")), unsorted);
    EXPECT_EQ(api.removeFileRefList(failing.c_str(), "\\a.txt"), 1);
    EXPECT_EQ(
        newRecords(),
        concat({call("mergeRefFile",
                     {{"FileRefName ", failing}, {"FileRefNameFusion ", winPath("second.txt")}},
                     {Error("\tmergeRefFile : error open merge reference file  : " + failing)}, 1),
                call("removeFileRefList", {{"FileRefName ", failing}, {"FileToRemove ", "\\a.txt"}},
                     {Error("\tremoveFileRefList : error open reference file : " + failing)}, 1)}));
}

TEST_F(RefTest, RewritesKeepOwnerAndPermissionBits) {
    ASSERT_NO_FATAL_FAILURE(start());
    makeDirs(path("tree"));
    writeFile(path("tree/a.txt"), "a");
    writeFile(path("first.txt"), crlf({"\\z.txt"}));
    const std::vector<std::string> files = {"removed.txt", "merged.txt", "created.txt"};
    for (const std::string& file : files) {
        writeFile(path(file), crlf({"\\b.txt", "\\a.txt"}));
        // User and group differ, so a swap would show. A rewrite that puts a new file in place
        // starts from the process's own owner and mode, and must carry these over.
        ASSERT_EQ(chown(path(file).c_str(), 1234, 5678), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(path(file).c_str(), 0640), 0) << std::strerror(errno);
    }

    EXPECT_EQ(api.removeFileRefList(winPath("removed.txt").c_str(), "\\a.txt"), 0);
    EXPECT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), winPath("merged.txt").c_str()), 0);
    EXPECT_EQ(api.createRefFile(winPath("created.txt").c_str(), winPath("tree").c_str()), 0);
    EXPECT_EQ(readFile(path("removed.txt")), crlf({"\\b.txt"}));
    EXPECT_EQ(readFile(path("merged.txt")), crlf({"\\a.txt", "\\b.txt", "\\z.txt"}));
    EXPECT_EQ(readFile(path("created.txt")), crlf({"\\a.txt"}));
    for (const std::string& file : files) {
        struct stat st;
        ASSERT_EQ(stat(path(file).c_str(), &st), 0) << file;
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
        EXPECT_EQ(st.st_uid, 1234u) << file;
        EXPECT_EQ(st.st_gid, 5678u) << file;
    }
}

TEST_F(RefTest, ARewriteNeverWritesIntoAFileThatHoldsItsTemporaryName) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The library runs in this process, so its first temporary name is predictable.
    const std::string squatter = "merged.txt." + std::to_string(getpid()) + ".tmp";
    writeFile(path(squatter), "keep");
    writeFile(path("first.txt"), crlf({"\\b.txt"}));
    writeFile(path("merged.txt"), crlf({"\\a.txt"}));

    // With its first temporary name taken, the rewrite must find another one and still succeed.
    // Opening the existing file with truncation would lose "keep".
    EXPECT_EQ(api.mergeRefFile(winPath("first.txt").c_str(), winPath("merged.txt").c_str()), 0);
    EXPECT_EQ(readFile(path("merged.txt")), crlf({"\\a.txt", "\\b.txt"}));
    EXPECT_EQ(readFile(path(squatter)), "keep");
    // The squatter alone is left, so the temporary file that the merge did use is gone.
    EXPECT_EQ(temporaries(dir()), std::vector<std::string>{squatter});
}
