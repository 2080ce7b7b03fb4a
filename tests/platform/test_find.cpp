/* Directory search: listing order, exact look-ups, attributes, links, names that are not
 * UTF-8, and the search holding no descriptor. */
#include "fs_helpers.h"

using cvtest::TempDir;
using cvtest::writeFile;

namespace {

// One search result in plain, comparable form. The split 32-bit halves of WIN32_FIND_DATAW are
// joined, so tests can compare whole listings with one EXPECT_EQ.
struct Found {
    std::string name; /* narrow, through the layer's conversion */
    DWORD attributes;
    std::uint64_t size;
    std::uint64_t lastWrite;

    bool operator==(const Found& o) const {
        return name == o.name && attributes == o.attributes && size == o.size &&
               lastWrite == o.lastWrite;
    }
};

// The test framework uses this to print a mismatch. std::hex stays in force on a stream, so
// std::dec must follow the attributes or size and time would come out in hexadecimal too.
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << f.name << ", 0x" << std::hex << f.attributes << std::dec << ", " << f.size
              << ", " << f.lastWrite << "}";
}

// Each high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// A high half of 1 and a low half of 5 give 4294967301.
Found toFound(const WIN32_FIND_DATAW& d) {
    return {cvplat::wideToNarrow(d.cFileName, std::wcslen(d.cFileName)), d.dwFileAttributes,
            (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow,
            (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                d.ftLastWriteTime.dwLowDateTime};
}

/* Everything a search returns, or the error that started it. */
std::vector<Found> findAll(const std::wstring& pattern, DWORD* error = nullptr,
                           FINDEX_INFO_LEVELS level = FindExInfoStandard) {
    std::vector<Found> out;
    WIN32_FIND_DATAW data;
    SetLastError(0);
    // The standard level goes through the plain call and other levels through the extended one, so
    // both entry points are exercised by the same helper.
    HANDLE h = level == FindExInfoStandard ? FindFirstFileW(pattern.c_str(), &data)
                                           : FindFirstFileExW(pattern.c_str(), level, &data,
                                                              FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = GetLastError();
        return out;
    }
    // The first call has already delivered an entry in data, so it is stored before the next one
    // is asked for.
    do
        out.push_back(toFound(data));
    while (FindNextFileW(h, &data));
    // The code that ended the listing is read before FindClose can change it. After a complete
    // listing it is ERROR_NO_MORE_FILES.
    if (error)
        *error = GetLastError();
    FindClose(h);
    return out;
}

std::vector<std::string> names(const std::vector<Found>& found) {
    std::vector<std::string> out;
    for (const Found& f : found)
        out.push_back(f.name);
    return out;
}

/* FILETIME of a POSIX time: 100 ns ticks since 1601. */
std::uint64_t fileTime(std::int64_t sec, long nsec) {
    // 11644473600 is the number of seconds from 1601 to 1970. For 1000000000 s and 123456789 ns
    // the sum is 12644473600 s, or 126444736000000000 ticks, plus 1234567 ticks; the last 89 ns
    // are cut off.
    return static_cast<std::uint64_t>(sec + 11644473600LL) * 10000000ULL +
           static_cast<std::uint64_t>(nsec / 100);
}

// Sets access and modification time alike. For a symbolic link it changes the link itself,
// matching mtimeOf, which also does not follow links.
bool setMtime(const std::string& path, std::int64_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Returns 0 when the entry cannot be examined, so a missing file shows up as a mismatch in the
// comparison.
std::uint64_t mtimeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return fileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The same arrangement as for the file tests: a new directory per test, with p for the host side
// and w for the Windows side of one name.
class FindTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string p(const std::string& name) const { return dir / name; }
    std::wstring w(const std::string& name) const { return cvtest::winWide(dir / name); }

    TempDir dir;
};

TEST_F(FindTest, ListsDotEntriesFirstThenByUpperCasedBytesThenBytes) {
    // The names separate similar orderings. "B" and "b" tie when upper-cased and fall back to
    // their bytes, 0x42 before 0x62. "_" is 0x5F, after "Z" but before "a", so folding to lower
    // case would put it elsewhere. The byte 0xC3 comes last only if bytes compare as unsigned.
    for (const char* n : {"b", "B", "a", "_x", "A1", "\xC3\xA9", "Zz", "zZ", "~"})
        ASSERT_TRUE(writeFile(p(n), "12345"));
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    DWORD error = 0;
    std::vector<Found> found = findAll(w("*"), &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(names(found), (std::vector<std::string>{".", "..", "a", "A1", "B", "b", "sub", "Zz",
                                                      "zZ", "_x", "~", "\xC3\xA9"}));
}

TEST_F(FindTest, ReportsAttributesSizeAndLastWriteTime) {
    ASSERT_EQ(mkdir(p("top").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("top/file"), "12345"));
    ASSERT_EQ(mkdir(p("top/sub").c_str(), 0755), 0);
    // Times are set after every entry exists, because creating an entry updates the modification
    // time of its parent directory. Setting a time on a child does not.
    ASSERT_TRUE(setMtime(p("top/file"), 1000000000, 123456789));
    ASSERT_TRUE(setMtime(p("top/sub"), 1500000000, 0));
    ASSERT_TRUE(setMtime(p("top"), 1600000000, 500));
    ASSERT_TRUE(setMtime(dir.path(), 1700000000, 0));
    const std::uint64_t fileWrite = fileTime(1000000000, 123456789);
    EXPECT_EQ(fileWrite, 126444736001234567ULL);
    // The "." row carries the time of "top" and the ".." row that of the fixture directory. 500 ns
    // become 5 ticks. Directories report size 0 whatever the host says.
    std::vector<Found> expected = {
        {".", FILE_ATTRIBUTE_DIRECTORY, 0, fileTime(1600000000, 500)},
        {"..", FILE_ATTRIBUTE_DIRECTORY, 0, fileTime(1700000000, 0)},
        {"file", FILE_ATTRIBUTE_ARCHIVE, 5, fileWrite},
        {"sub", FILE_ATTRIBUTE_DIRECTORY, 0, fileTime(1500000000, 0)},
    };
    EXPECT_EQ(findAll(w("top\\*")), expected);
    // An exact look-up must return the same record as the listing, without dot entries.
    EXPECT_EQ(findAll(w("top/file")), std::vector<Found>{expected[2]});
    EXPECT_EQ(findAll(w("top\\sub")), std::vector<Found>{expected[3]});
}

TEST_F(FindTest, AnEmptyDirectoryHoldsOnlyTheDotEntries) {
    DWORD error = 0;
    EXPECT_EQ(names(findAll(w("*"), &error)), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
}

TEST_F(FindTest, AnyOtherLastComponentIsOneExactLookUp) {
    // Several names hold "*" or "?" themselves, so a literal look-up and a wildcard match give
    // different answers.
    for (const char* n : {"a?b", "axb", "x*", "xy", "*x"})
        ASSERT_TRUE(writeFile(p(n), ""));
    // As a wildcard, "a*" would match "a?b" and "axb", but as a literal name it finds nothing.
    // Likewise "x*" returns only the file of that name and not "xy". "AXB" misses because the
    // look-up respects case.
    struct Case {
        std::string pattern;
        std::vector<std::string> found;
        DWORD error;
    } cases[] = {
        {"axb", {"axb"}, ERROR_NO_MORE_FILES}, {"a?b", {"a?b"}, ERROR_NO_MORE_FILES},
        {"x*", {"x*"}, ERROR_NO_MORE_FILES},   {"*x", {"*x"}, ERROR_NO_MORE_FILES},
        {"a*", {}, ERROR_FILE_NOT_FOUND},      {"?xb", {}, ERROR_FILE_NOT_FOUND},
        {"AXB", {}, ERROR_FILE_NOT_FOUND},     {"missing", {}, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(names(findAll(w(c.pattern), &error)), c.found) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
}

TEST_F(FindTest, MissingDirectoriesAndTrailingSeparators) {
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(p("file"), ""));
    // A trailing separator leaves an empty last component, which names no entry: "sub\\" is not
    // found although sub exists, and the bare root behaves alike. A file used as a directory, as
    // in "file\\*", counts as a missing path.
    struct Case {
        std::wstring pattern;
        DWORD error;
    } cases[] = {
        {w("nodir\\*"), ERROR_PATH_NOT_FOUND}, {w("nodir\\name"), ERROR_PATH_NOT_FOUND},
        {w("nodir"), ERROR_FILE_NOT_FOUND},    {w("file\\*"), ERROR_PATH_NOT_FOUND},
        {w("sub\\"), ERROR_FILE_NOT_FOUND},    {cvtest::wide(p("sub/")), ERROR_FILE_NOT_FOUND},
        {L"Z:\\", ERROR_FILE_NOT_FOUND},       {L"", ERROR_FILE_NOT_FOUND},
        {L"C:\\*", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(findAll(c.pattern, &error), std::vector<Found>{})
            << cvplat::wideToNarrow(c.pattern.data(), c.pattern.size());
        EXPECT_EQ(error, c.error) << cvplat::wideToNarrow(c.pattern.data(), c.pattern.size());
    }
}

TEST_F(FindTest, SymbolicLinksAreReparsePoints) {
    ASSERT_TRUE(writeFile(p("file"), "12345"));
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", p("to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", p("to_sub").c_str()), 0);
    ASSERT_EQ(symlink("nothing", p("dangling").c_str()), 0);
    const DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    // The directory bit comes from what the link points to, so the dangling link, having no target
    // to ask, carries the reparse bit alone.
    const DWORD reparseDir = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    std::vector<Found> found = findAll(w("*"));
    ASSERT_EQ(names(found), (std::vector<std::string>{".", "..", "dangling", "file", "sub",
                                                      "to_file", "to_sub"}));
    EXPECT_EQ(found[2].attributes, reparse);
    EXPECT_EQ(found[5].attributes, reparse);
    EXPECT_EQ(found[6].attributes, reparseDir);
    // A link reports size 0, neither the 5 bytes of its target nor the 4 bytes of the link text
    // "file".
    EXPECT_EQ(found[5].size, 0u);
    struct Case {
        const char* name;
        DWORD attributes;
    } cases[] = {{"to_file", reparse}, {"to_sub", reparseDir}, {"dangling", reparse}};
    for (const Case& c : cases) {
        std::vector<Found> one = findAll(w(c.name));
        ASSERT_EQ(names(one), std::vector<std::string>{c.name});
        EXPECT_EQ(one[0].attributes, c.attributes) << c.name;
        // mtimeOf does not follow links, so this expects the link's own time and not the target's.
        EXPECT_EQ(one[0].lastWrite, mtimeOf(p(c.name))) << c.name;
    }
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(w("to_sub").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Found has no field for the reparse tag, so this look-up reads the raw structure.
    EXPECT_EQ(data.dwReserved0, 0xA000000Cu); /* IO_REPARSE_TAG_SYMLINK */
    FindClose(h);
}

TEST_F(FindTest, ANameThatIsNotUtf8IsFoundConvertedBackAndDeleted) {
    // 0xE9 followed by "-" and the bytes 0xFF and 0xFE are not valid UTF-8, so a strict conversion
    // would fail or lose them.
    const std::string raw = "caf\xE9-\xFF\xFE.txt";
    ASSERT_TRUE(writeFile(p(raw), "bytes"));
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(w("*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::wstring name;
    // The entry from the first call is skipped here, which is harmless because a listing starts
    // with ".". The one name that is not a dot entry remains.
    while (FindNextFileW(h, &data)) {
        if (std::wcscmp(data.cFileName, L".") != 0 && std::wcscmp(data.cFileName, L"..") != 0)
            name = data.cFileName;
    }
    FindClose(h);
    // An undecodable byte becomes the lone surrogate 0xDC00 plus its value, so 0xE9 turns into
    // 0xDCE9. Such a code unit does not occur alone in valid text, which makes the way back
    // unambiguous.
    EXPECT_EQ(name, L"caf\xDCE9-\xDCFF\xDCFE.txt");

    /* Back to bytes the Win32 way, and the joined path the library builds. */
    char narrow[64];
    int n =
        WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
    // With length -1 the terminator is converted and counted too: 11 bytes of name give 12.
    ASSERT_EQ(n, static_cast<int>(raw.size()) + 1);
    EXPECT_EQ(std::string(narrow), raw);
    std::string parent = cvtest::winPath(dir.path());
    const std::wstring joined = cvtest::wide(parent) + L"\\" + name;

    EXPECT_EQ(names(findAll(joined)), std::vector<std::string>{raw});
    // The special name is used as the source here and as the target two lines on, so both
    // arguments must convert back to the exact bytes.
    ASSERT_TRUE(MoveFileExW(joined.c_str(), w("moved\xE9").c_str(), 0));
    EXPECT_EQ(cvtest::readFile(p("moved\xE9")), "bytes");
    ASSERT_TRUE(MoveFileExW(w("moved\xE9").c_str(), joined.c_str(), 0));
    EXPECT_TRUE(DeleteFileW(joined.c_str()));
    EXPECT_EQ(cvtest::listNames(dir.path()), std::vector<std::string>{});
}

TEST_F(FindTest, TheListingIsReadWholeWhenTheSearchStarts) {
    for (const char* n : {"a", "b", "c"})
        ASSERT_TRUE(writeFile(p(n), ""));
    // Listing this directory opens a descriptor of its own, but it does so in both counts, so the
    // comparison still holds.
    std::size_t fdsBefore = cvtest::listNames("/proc/self/fd").size();
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(w("*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(cvtest::listNames("/proc/self/fd").size(), fdsBefore);
    // One name is added and one removed while the search is open. The result must still show "b"
    // and not "added".
    ASSERT_TRUE(writeFile(p("added"), ""));
    ASSERT_EQ(unlink(p("b").c_str()), 0);
    // The first entry is ".", so one character is enough here.
    std::vector<std::string> seen = {cvplat::wideToNarrow(data.cFileName, 1)};
    while (FindNextFileW(h, &data))
        seen.push_back(cvplat::wideToNarrow(data.cFileName, std::wcslen(data.cFileName)));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "a", "b", "c"}));
}

TEST_F(FindTest, TheBasicLevelListsNamesAndAttributesWithoutSizesOrTimes) {
    ASSERT_TRUE(writeFile(p("file"), "12345"));
    ASSERT_TRUE(setMtime(p("file"), 1000000000, 0));
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", p("to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", p("to_sub").c_str()), 0);
    ASSERT_EQ(symlink("nothing", p("dangling").c_str()), 0);
    std::vector<Found> expected = findAll(w("*"));
    ASSERT_EQ(expected.size(), 7u);
    // The expectation comes from the standard listing with size and time cleared, so names, order
    // and attributes must agree, including the directory bit of a link to a directory.
    for (Found& f : expected)
        f.size = f.lastWrite = 0;
    DWORD error = 0;
    EXPECT_EQ(findAll(w("*"), &error, FindExInfoBasic), expected);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    /* An exact look-up has the status already, and keeps it. */
    EXPECT_EQ(findAll(w("file"), nullptr, FindExInfoBasic),
              (std::vector<Found>{{"file", FILE_ATTRIBUTE_ARCHIVE, 5, fileTime(1000000000, 0)}}));
    EXPECT_EQ(findAll(w("missing\\*"), &error, FindExInfoBasic), std::vector<Found>{});
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FindTest, TheExtendedSearchRefusesWhatItDoesNotDo) {
    // Only its address is used, to supply a filter pointer that is not null.
    int filter = 0;
    // Each row departs from an accepted call in one respect: level, search operation, filter or
    // flags. Refusing them keeps a caller from taking an unsupported request for a fulfilled one.
    struct Case {
        FINDEX_INFO_LEVELS level;
        FINDEX_SEARCH_OPS op;
        void* filter;
        DWORD flags;
    } cases[] = {
        {FindExInfoMaxInfoLevel, FindExSearchNameMatch, nullptr, 0},
        {FindExInfoBasic, FindExSearchLimitToDevices, nullptr, 0},
        {FindExInfoBasic, FindExSearchNameMatch, &filter, 0},
        {FindExInfoStandard, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_CASE_SENSITIVE},
    };
    WIN32_FIND_DATAW data;
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindFirstFileExW(w("*").c_str(), c.level, &data, c.op, c.filter, c.flags),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    /* The advisory directory limit and the large fetch change nothing. */
    HANDLE h = FindFirstFileExW(w("*").c_str(), FindExInfoBasic, &data,
                                FindExSearchLimitToDirectories, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(cvplat::wideToNarrow(data.cFileName, std::wcslen(data.cFileName)), ".");
    EXPECT_TRUE(FindClose(h));
}

// These calls need no directory, hence no fixture. An invalid handle must be reported by both
// functions, and a null result pointer must be refused before anything is written through it.
TEST(FindHandles, AnInvalidHandleIsRefused) {
    WIN32_FIND_DATAW data;
    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(L"Z:\\tmp", nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FindHandles, TheRootListsItsDotEntriesFirst) {
    std::vector<Found> found = findAll(L"Z:\\*");
    // This has to be fatal: with fewer than two entries, found[1] and begin() + 2 below would
    // reach past the end.
    ASSERT_GE(found.size(), 3u);
    EXPECT_EQ(found[0].name, ".");
    EXPECT_EQ(found[1].name, "..");
    EXPECT_EQ(found[0].attributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    std::vector<std::string> all = names(found);
    // The search starts behind the two dot entries. Finding "tmp" shows that drive Z: stands for
    // the root of the host file system.
    EXPECT_NE(std::find(all.begin() + 2, all.end(), "tmp"), all.end());
}

} // namespace
