/* Windows paths onto the POSIX tree, the errno table and the thread-local last error. */
#include "fs_helpers.h"

#include <thread>

using cvtest::TempDir;

namespace {

struct PathCase {
    const char* win;
    const char* posix;
};

// Read by the narrow and the wide test, so a new row covers both overloads. Drive Z is the root in
// either case and with either slash. A missing slash after the colon is supplied, so "Z:name" is
// "/name" and not relative to a current directory. Characters that are wildcards on Windows pass
// through as plain ones.
const PathCase kPathCases[] = {
    {"Z:\\opt\\tool\\a.txt", "/opt/tool/a.txt"},
    {"z:\\opt\\tool\\a.txt", "/opt/tool/a.txt"},
    {"Z:/opt/tool", "/opt/tool"},
    {"z:/opt\\mixed/seps", "/opt/mixed/seps"},
    {"Z:\\", "/"},
    {"Z:", "/"},
    {"Z:name", "/name"},
    {"\\opt\\tool", "/opt/tool"},
    {"/opt/tool", "/opt/tool"},
    {"rel\\dir\\f", "rel/dir/f"},
    {".\\Corvane.ini", "./Corvane.ini"},
    {"..\\up", "../up"},
    {"plain", "plain"},
    {"", ""},
    {"Z:\\caf\xE9\\\xC3\xA9t\xC3\xA9", "/caf\xE9/\xC3\xA9t\xC3\xA9"},
    {"Z:\\a?b\\*", "/a?b/*"},
};

TEST(PathMapping, MapsWindowsFormsOntoThePosixTree) {
    for (const PathCase& c : kPathCases) {
        // Starts with text so that the row with the empty path shows the output being replaced.
        std::string out = "untouched";
        EXPECT_TRUE(cvplat::toPosixPath(std::string(c.win), out)) << c.win;
        EXPECT_EQ(out, c.posix) << c.win;
    }
}

TEST(PathMapping, WidePathsMapTheSameWay) {
    for (const PathCase& c : kPathCases) {
        std::wstring w = cvtest::wide(c.win);
        std::string out;
        EXPECT_TRUE(cvplat::toPosixPath(w.c_str(), out)) << c.win;
        EXPECT_EQ(out, c.posix) << c.win;
    }
}

TEST(PathMapping, OtherDrivesAreNotFound) {
    // Covers upper and lower case, both slashes, a bare drive and a path relative to the drive.
    for (const char* win : {"C:\\Windows", "c:/x", "D:", "y:\\a", "A:rel"}) {
        SetLastError(0);
        std::string out = "untouched";
        EXPECT_FALSE(cvplat::toPosixPath(std::string(win), out)) << win;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << win;
        // A refused path must leave the output string alone.
        EXPECT_EQ(out, "untouched") << win;
        // Cleared again, or the code set by the narrow call would satisfy the check of the wide
        // one.
        SetLastError(0);
        EXPECT_FALSE(cvplat::toPosixPath(cvtest::wide(win).c_str(), out)) << win;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << win;
    }
}

TEST(PathMapping, NullWidePathIsAnInvalidParameter) {
    std::string out;
    SetLastError(0);
    // The cast picks the overload for wide strings.
    EXPECT_FALSE(cvplat::toPosixPath(static_cast<const wchar_t*>(nullptr), out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(PathMapping, EscapedBytesComeBackAsTheBytes) {
    std::string out;
    // A byte that is not valid UTF-8 is carried as DC00 plus its value, so DCE9 has to come back
    // as the single byte E9.
    ASSERT_TRUE(cvplat::toPosixPath(L"Z:\\d\\caf\xDCE9", out));
    EXPECT_EQ(out, "/d/caf\xE9");
}

struct ErrnoCase {
    int err;
    DWORD code;
};

// Several errno values share one code: EACCES, EPERM and EISDIR are all access denied, ENOSPC and
// EDQUOT both disk full. The way back from a code to an errno is therefore not unique.
const ErrnoCase kErrnoCases[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EROFS, ERROR_WRITE_PROTECT},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EIO, ERROR_WRITE_FAULT},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EPROTO, 31}, /* ERROR_GEN_FAILURE for what has no counterpart */
};

TEST(ErrnoTable, MapsEachErrnoToItsWin32Code) {
    // With a null path there is no directory to look at, so ENOENT stays file not found here.
    for (const ErrnoCase& c : kErrnoCases)
        EXPECT_EQ(cvplat::errnoToWin32(c.err, nullptr), c.code) << std::strerror(c.err);
}

TEST(ErrnoTable, MissingEntryIsPathNotFoundWhenItsDirectoryIsMissing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(cvtest::writeFile(dir / "file", "x"));
    // The code depends on the part before the last name. A trailing slash does not count, so
    // "missing/" is judged by the directory above it. In "file/missing" that part exists but is no
    // directory. A bare name is judged by the current directory, while an empty path has none and
    // is path not found.
    struct Case {
        std::string path;
        DWORD code;
    } cases[] = {
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir / "missing/", ERROR_FILE_NOT_FOUND},
        {dir / "nodir/missing", ERROR_PATH_NOT_FOUND},
        {dir / "file/missing", ERROR_PATH_NOT_FOUND},
        {"cvplat-surely-missing", ERROR_FILE_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cvplat::errnoToWin32(ENOENT, c.path.c_str()), c.code) << c.path;
}

TEST(LastError, SetFromErrnoAndKeptPerThread) {
    cvplat::setLastErrorFromErrno(ENOTEMPTY);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // A start value that differs from both codes, so the check below fails unless the thread
    // stored what it read.
    DWORD seenByOther = 12345;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    });
    // The join comes before the checks, so seenByOther is not read while the thread writes it. A
    // new thread starts with ERROR_SUCCESS, and the disk-full code it sets must not reach this
    // thread.
    other.join();
    EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
}

TEST(Process, CurrentProcessIdIsThePid) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

} // namespace
