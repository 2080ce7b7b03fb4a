/* FlushFileBuffers skips the syncfs of a file that has not changed since the last syncfs of
   its file system began, and only then: the fault library counts the calls. */
#include "corvane_fault.h"
#include "posix_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
std::wstring wide(const std::string& posix) {
    std::wstring w = L"Z:";
    for (char c : posix)
        w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool flush(const std::string& path) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

TEST(FlushMarks, OnlyFilesChangedSinceTheLastSyncAreSyncedAgain) {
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
} // namespace
