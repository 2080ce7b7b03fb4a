/* FlushFileBuffers skips the syncfs of a file that has not changed since the last syncfs of
   its file system began, and only then, at the stamps' own resolution: a commit of many files
   just written makes one syncfs, in the process that wrote them or in a new one; a commit-mode
   stream commits at crt_fflush and at its close, not each time its buffer fills. The fault library
   counts the calls. */
#include "corvane_fault.h"
#include "posix_win32.h"
#include "../../include/CorvanePath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {
std::wstring wide(const std::string& posix) {
    std::wstring w;
    for (char c : corvanePathFromPosix(posix))
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool flushByHandle(const std::string& path) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

bool flushEntry(const std::string& path) {
    return FlushEntryW(wide(path).c_str()) != 0;
}

/* The flush of the case: FlushFileBuffers of a handle, or FlushEntryW of the path, which
   keep the same marks. */
bool (*flush)(const std::string&) = flushByHandle;

class FlushMarks : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { flush = GetParam() ? flushEntry : flushByHandle; }
};

INSTANTIATE_TEST_SUITE_P(Flush, FlushMarks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ByPath") : std::string("ByHandle");
                         });

TEST_P(FlushMarks, OnlyFilesChangedSinceTheLastSyncAreSyncedAgain) {
    char pattern[] = "/tmp/corvane-flush-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    write(dir + "/a", "a");
    write(dir + "/b", "b");
    write(dir + "/c", "c");
    // Older than the margin of the marks, so that the first syncfs covers them.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));

    setenv("CORVANE_FAULT_AT", "0", 1);
    setenv("CORVANE_FAULT_CALLS", "sync", 1);
    setenv("CORVANE_FAULT_SCOPE", dir.c_str(), 1);
    corvane_fault_reload();

    EXPECT_TRUE(flush(dir + "/a"));
    EXPECT_EQ(corvane_fault_count(), 1u) << "the first flush syncs";
    EXPECT_TRUE(flush(dir + "/b"));
    EXPECT_EQ(corvane_fault_count(), 1u) << "b was on disk before that syncfs";

    // c changes after the syncfs: its flush must reach the device again, as must a rename.
    write(dir + "/c", "c changed");
    EXPECT_TRUE(flush(dir + "/c"));
    EXPECT_EQ(corvane_fault_count(), 2u);
    ASSERT_EQ(rename((dir + "/b").c_str(), (dir + "/b2").c_str()), 0);
    EXPECT_TRUE(flush(dir + "/b2"));
    EXPECT_EQ(corvane_fault_count(), 3u);

    // A failed syncfs marks nothing: the next flush tries again.
    write(dir + "/a", "a changed");
    setenv("CORVANE_FAULT_AT", "1", 1);
    corvane_fault_reload();
    EXPECT_FALSE(flush(dir + "/a"));
    EXPECT_EQ(GetLastError(), 29u); // EIO
    EXPECT_TRUE(flush(dir + "/a"));
    EXPECT_EQ(corvane_fault_count(), 2u);

    unsetenv("CORVANE_FAULT_AT");
    corvane_fault_reload();
    std::system(("rm -rf '" + dir + "'").c_str());
}
void countSyncsIn(const std::string& dir) {
    setenv("CORVANE_FAULT_AT", "0", 1);
    setenv("CORVANE_FAULT_CALLS", "sync", 1);
    setenv("CORVANE_FAULT_SCOPE", dir.c_str(), 1);
    corvane_fault_reload();
}

std::string fileName(const std::string& dir, int i) {
    return dir + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100);
}

/* Writes (or rewrites) 10,000 small files, 100 a directory, as a copy of an update does. */
void writeFiles(const std::string& dir, const std::string& text) {
    for (int i = 0; i < 10000; i += 100)
        mkdir((dir + "/d" + std::to_string(i / 100)).c_str(), 0755);
    for (int i = 0; i < 10000; ++i)
        write(fileName(dir, i), text + std::to_string(i));
}

/* Flushes every file in order, as a commit does; the number of files that failed. */
int flushFiles(const std::string& dir) {
    int failed = 0;
    for (int i = 0; i < 10000; ++i)
        if (!flush(fileName(dir, i)))
            ++failed;
    return failed;
}

TEST_P(FlushMarks, TenThousandNewFilesTakeAtMostThreeSyncs) {
    char pattern[] = "/tmp/corvane-flush-many-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    countSyncsIn(dir);

    // Written and flushed at once by the same process: no file is older than a second.
    writeFiles(dir, "first ");
    EXPECT_EQ(flushFiles(dir), 0);
    const unsigned long first = corvane_fault_count();
    EXPECT_GE(first, 1u) << "new files must reach the device";
    EXPECT_LE(first, 3u);

    // Flushed again without a change: nothing left to write.
    corvane_fault_reload();
    EXPECT_EQ(flushFiles(dir), 0);
    EXPECT_EQ(corvane_fault_count(), 0u);

    // Every file changed again, then flushed by a new process that knows of no earlier syncfs
    // (a commit finished after a restart): it syncs once or a few times, never once a file.
    writeFiles(dir, "second ");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        corvane_fault_reload();
        const int failed = flushFiles(dir);
        const unsigned long syncs = corvane_fault_count();
        _exit(failed != 0 ? 100 : static_cast<int>(syncs < 99 ? syncs : 99));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_GE(WEXITSTATUS(status), 1) << "the changed files must reach the device";
    EXPECT_LE(WEXITSTATUS(status), 3) << "100: a flush failed";

    // A file changed after those syncs is synced again, also among unchanged ones.
    corvane_fault_reload();
    write(fileName(dir, 5000), "third");
    EXPECT_EQ(flushFiles(dir), 0);
    EXPECT_EQ(corvane_fault_count(), 1u);

    unsetenv("CORVANE_FAULT_AT");
    corvane_fault_reload();
    std::system(("rm -rf '" + dir + "'").c_str());
}

/* FlushEntryW fails on a missing entry as the open of a handle would, and flushes a link as
   the link itself: its file system is synced, what it points at is not looked at. */
TEST(FlushEntry, AMissingEntryFailsAndALinkIsFlushedAsItself) {
    char pattern[] = "/tmp/corvane-flush-entry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    countSyncsIn(dir);
    SetLastError(0);
    EXPECT_FALSE(flushEntry(dir + "/missing"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(flushEntry(dir + "/missing/deeper"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(corvane_fault_count(), 0u);
    ASSERT_EQ(symlink("/nowhere/at/all", (dir + "/dangling").c_str()), 0);
    EXPECT_TRUE(flushEntry(dir + "/dangling"));
    EXPECT_EQ(corvane_fault_count(), 1u) << "the new link reaches the device";
    EXPECT_TRUE(flushEntry(dir + "/dangling"));
    EXPECT_EQ(corvane_fault_count(), 1u) << "covered by that syncfs";
    unsetenv("CORVANE_FAULT_AT");
    corvane_fault_reload();
    std::system(("rm -rf '" + dir + "'").c_str());
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CommitStreams, CommitAtTheFlushAndTheCloseOnly) {
    char pattern[] = "/tmp/corvane-commit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string winDir = corvanePathFromPosix(dir);
    setenv("CORVANE_FAULT_AT", "0", 1);
    setenv("CORVANE_FAULT_CALLS", "sync", 1);
    setenv("CORVANE_FAULT_SCOPE", dir.c_str(), 1);
    corvane_fault_reload();

    // Many buffers' worth: none of the writes that reach the file is a commit by itself.
    const std::string line(99, 'x');
    std::FILE* f = crt_fopen((winDir + "/r").c_str(), "wxc");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 2000; ++i)
        std::fprintf(f, "%s\n", line.c_str());
    EXPECT_EQ(corvane_fault_count(), 0u);
    EXPECT_EQ(crt_fflush(f), 0);
    EXPECT_EQ(corvane_fault_count(), 1u);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(corvane_fault_count(), 1u) << "nothing written since the commit";
    EXPECT_EQ(readAll(dir + "/r").size(), 2000u * 101u);

    // What is written after the last commit is committed by the close.
    f = crt_fopen((winDir + "/s").c_str(), "wc");
    ASSERT_NE(f, nullptr);
    std::fputs("tail\n", f);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(corvane_fault_count(), 2u);
    EXPECT_EQ(readAll(dir + "/s"), "tail\r\n");

    // A stream without "c" is flushed, not committed.
    f = crt_fopen((winDir + "/t").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("plain\n", f);
    EXPECT_EQ(crt_fflush(f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(corvane_fault_count(), 2u);

    // A failed commit is reported by crt_fflush, and the close commits again.
    setenv("CORVANE_FAULT_AT", "1", 1);
    corvane_fault_reload();
    f = crt_fopen((winDir + "/u").c_str(), "wc");
    ASSERT_NE(f, nullptr);
    std::fputs("retry\n", f);
    errno = 0;
    EXPECT_EQ(crt_fflush(f), EOF);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(corvane_fault_count(), 2u);
    EXPECT_EQ(readAll(dir + "/u"), "retry\r\n");

    // A commit that fails at the close makes the close fail.
    setenv("CORVANE_FAULT_AT", "1", 1);
    corvane_fault_reload();
    f = crt_fopen((winDir + "/v").c_str(), "wc");
    ASSERT_NE(f, nullptr);
    std::fputs("lost\n", f);
    errno = 0;
    EXPECT_EQ(std::fclose(f), EOF);
    EXPECT_EQ(errno, EIO);

    unsetenv("CORVANE_FAULT_AT");
    corvane_fault_reload();
    std::system(("rm -rf '" + dir + "'").c_str());
}
} // namespace
