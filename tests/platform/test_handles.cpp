/* File handles: opening an existing file and making it durable. */
#include "fs_helpers.h"

using cvtest::TempDir;
using cvtest::writeFile;

TEST(HandlesTest, AnExistingFileOpensFlushesAndCloses) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(writeFile(dir / "file", "data"));
    // The flush has to succeed on the read-only handle too, where Windows itself asks for
    // GENERIC_WRITE.
    for (DWORD access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE}) {
        HANDLE h =
            CreateFileW(cvtest::winWide(dir / "file").c_str(), access,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A fatal assertion, so that the flush and the close never run on an invalid handle; the
        // access mask tells which round failed.
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << access;
        EXPECT_TRUE(FlushFileBuffers(h));
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(HandlesTest, FailuresSetTheLastError) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The first two rows differ in what is absent: with just the last name missing the code is
    // file not found, with its directory missing it is path not found. Nothing creates "file"
    // here, so the last row fails for its disposition and not for a name already taken.
    struct Case {
        std::wstring path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {cvtest::winWide(dir / "missing"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {cvtest::winWide(dir / "missing/file"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {L"C:\\file", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {cvtest::winWide(dir / "file"), 1 /* CREATE_NEW */, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared for each row, or a code left by the row before could pass for this one.
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.path.c_str(), GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_FALSE(FlushFileBuffers(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(HandlesTest, ADirectoryOpensOnlyWithBackupSemantics) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::wstring path = cvtest::winWide(dir.path());
    SetLastError(0);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The same open as above but for the flag, so the flag alone decides between refusal and
    // success.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A directory handle opened for reading must accept a flush.
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(HandlesTest, ReadingOrWritingWithoutThatAccessIsRefused) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(writeFile(dir / "file", "data"));
    const std::wstring path = cvtest::winWide(dir / "file");
    char buffer[8];
    // A value that no one-byte or eight-byte transfer gives, so the zero expected below must have
    // been stored by the refused call.
    DWORD count = 99;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseHandle(h));
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Set again, because the refused read has left zero here and would hide a write that stores
    // nothing.
    count = 99;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseHandle(h));
    // The refused write must leave the four bytes of the file as they were.
    EXPECT_EQ(cvtest::readFile(dir / "file"), "data");
}

namespace {

/* What a handle opened on the entry itself, with no access, says of it. */
bool throughHandle(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return known;
}

bool sameInformation(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwFileAttributes == b.dwFileAttributes &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow &&
           a.nFileSizeLow == b.nFileSizeLow && a.nFileSizeHigh == b.nFileSizeHigh &&
           a.nNumberOfLinks == b.nNumberOfLinks &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime &&
           a.ftCreationTime.dwLowDateTime == b.ftCreationTime.dwLowDateTime &&
           a.ftCreationTime.dwHighDateTime == b.ftCreationTime.dwHighDateTime;
}

} // namespace

/* GetEntryInformationW gives what a handle on the entry itself gives, a link not followed,
   and fails where that open fails, with the same code; below a confined root a level that is
   a link refuses it. */
TEST(HandlesTest, EntryInformationIsThatOfAHandleOnTheEntry) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(writeFile(dir / "file", "data"));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (dir / "to-sub").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir / "to-file").c_str()), 0);
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "second").c_str()), 0);
    for (const char* name : {"file", "sub", "to-sub", "to-file", "second"}) {
        SCOPED_TRACE(name);
        BY_HANDLE_FILE_INFORMATION entry, handle;
        ASSERT_TRUE(GetEntryInformationW(cvtest::winWide(dir / name).c_str(), &entry));
        ASSERT_TRUE(throughHandle(cvtest::winWide(dir / name), handle));
        EXPECT_TRUE(sameInformation(entry, handle));
    }
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetEntryInformationW(cvtest::winWide(dir / "to-sub").c_str(), &info));
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    ASSERT_TRUE(GetEntryInformationW(cvtest::winWide(dir / "second").c_str(), &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    EXPECT_EQ(info.nFileSizeLow, 4u);

    struct Case {
        std::string path;
        bool confined;
        DWORD error;
    } cases[] = {
        {dir / "missing", false, ERROR_FILE_NOT_FOUND},
        {dir / "missing/file", false, ERROR_PATH_NOT_FOUND},
        {dir / "to-sub/x", true, ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.confined) {
            ASSERT_TRUE(BeginConfinementW(cvtest::winWide(dir.path()).c_str(), 0));
        }
        SetLastError(0);
        EXPECT_FALSE(GetEntryInformationW(cvtest::winWide(c.path).c_str(), &info));
        EXPECT_EQ(GetLastError(), c.error);
        if (c.confined)
            EndConfinement();
    }
    SetLastError(0);
    EXPECT_FALSE(GetEntryInformationW(nullptr, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
