/* GetPrivateProfileStringA: the rules of the Windows reader, on real files. */
#include "fs_helpers.h"
#include "../common/test_tree.h"

#include <cctype>
#include <sys/wait.h>

namespace {

// Seeded before the call; a value that is found must leave it in place, even when that value is
// empty.
constexpr DWORD kUntouched = 0xC0DE;

// One file and one query on it. The name becomes part of the test's name, so two names must not
// turn equal once their other characters are replaced by underscores.
struct Case {
    const char* name;
    const char* content;
    const char* section;
    const char* key;
    const char* defaultValue;
    const char* expected;
    DWORD error; // last error after the call; kUntouched when the value was found
};

// Each pair of close rows marks the edge of a rule. In the row with doubled quotes, ""v"" loses
// one pair and gives "v" with its quotes. A repeated section is not searched even when the first
// one lacks the key, so the default is returned. An empty or blank value counts as found: the
// result is empty, the default is not used and the last error stays as seeded.
const Case kCases[] = {
    {"plain", "[CONFIG]\nRETRY=TRUE\n", "CONFIG", "RETRY", "FALSE", "TRUE", kUntouched},
    {"section any case", "[Config]\nRETRY=TRUE\n", "CONFIG", "RETRY", "FALSE", "TRUE", kUntouched},
    {"key any case", "[CONFIG]\nretry=TRUE\n", "config", "ReTrY", "FALSE", "TRUE", kUntouched},
    {"only ASCII letters fold", "[CONFIG]\nclé=1\n", "CONFIG", "CLÉ", "dflt", "dflt",
     ERROR_FILE_NOT_FOUND},
    {"blanks around key and value", "[CONFIG]\n \t EXT \t=\t .bak  \t\n", "CONFIG", "EXT", "x",
     ".bak", kUntouched},
    {"blanks inside the value stay", "[A]\nk = a  b\n", "A", "k", "", "a  b", kUntouched},
    {"blanks before the section", "  \t[A]\nk=v\n", "A", "k", "", "v", kUntouched},
    {"double quotes", "[A]\nk=\"C:\\My Logs\"\n", "A", "k", "", "C:\\My Logs", kUntouched},
    {"single quotes", "[A]\nk='v'\n", "A", "k", "", "v", kUntouched},
    {"blanks inside quotes stay", "[A]\nk = \" v \" \n", "A", "k", "", " v ", kUntouched},
    {"one pair of quotes only", "[A]\nk=\"\"v\"\"\n", "A", "k", "", "\"v\"", kUntouched},
    {"quotes that differ stay", "[A]\nk=\"v'\n", "A", "k", "", "\"v'", kUntouched},
    {"an opening quote alone stays", "[A]\nk=\"v\n", "A", "k", "", "\"v", kUntouched},
    {"a lone quote stays", "[A]\nk=\"\n", "A", "k", "", "\"", kUntouched},
    {"empty quotes give empty", "[A]\nk=\"\"\n", "A", "k", "dflt", "", kUntouched},
    {"comment line", "[A]\n;k=commented\nk=v\n", "A", "k", "", "v", kUntouched},
    {"indented comment line", "[A]\n  ;k=commented\n", "A", "k", "dflt", "dflt",
     ERROR_FILE_NOT_FOUND},
    {"comment marker inside a value stays", "[A]\nk=v ; note\n", "A", "k", "", "v ; note",
     kUntouched},
    {"hash is no comment", "[A]\n#k=v\n", "A", "#k", "", "v", kUntouched},
    {"first key wins", "[A]\nk=first\nk=second\n", "A", "k", "", "first", kUntouched},
    {"first key wins whatever its case", "[A]\nK=first\nk=second\n", "A", "k", "", "first",
     kUntouched},
    {"first section wins", "[A]\nk=first\n[A]\nk=second\n", "A", "k", "", "first", kUntouched},
    {"a repeated section is not read", "[A]\nx=1\n[B]\nk=b\n[a]\nk=second\n", "A", "k", "dflt",
     "dflt", ERROR_FILE_NOT_FOUND},
    {"key of another section", "[A]\nk=a\n[B]\nk=b\n", "B", "k", "", "b", kUntouched},
    {"key before any section", "k=v\n[A]\n", "A", "k", "dflt", "dflt", ERROR_FILE_NOT_FOUND},
    {"missing section", "[A]\nk=v\n", "B", "k", "dflt", "dflt", ERROR_FILE_NOT_FOUND},
    {"missing key", "[A]\nk=v\n", "A", "other", "dflt", "dflt", ERROR_FILE_NOT_FOUND},
    {"key prefix is another key", "[A]\nkey=v\n", "A", "ke", "dflt", "dflt", ERROR_FILE_NOT_FOUND},
    {"null default is empty", "[A]\n", "A", "k", nullptr, "", ERROR_FILE_NOT_FOUND},
    {"default loses its trailing blanks", "[A]\n", "A", "k", " d f \t ", " d f",
     ERROR_FILE_NOT_FOUND},
    {"empty value", "[A]\nk=\n", "A", "k", "dflt", "", kUntouched},
    {"blank value", "[A]\nk=  \t\n", "A", "k", "dflt", "", kUntouched},
    {"line without equals is no key", "[A]\nk\n", "A", "k", "dflt", "dflt", ERROR_FILE_NOT_FOUND},
    {"value with equals", "[A]\nk = a=b\n", "A", "k", "", "a=b", kUntouched},
    {"CR LF lines", "[CONFIG]\r\nRETRY = TRUE \r\nEXT=.old\r\n", "CONFIG", "RETRY", "", "TRUE",
     kUntouched},
    {"CR LF last key", "[CONFIG]\r\nRETRY=TRUE\r\nEXT=.old\r\n", "CONFIG", "EXT", "", ".old",
     kUntouched},
    {"CR LF section", "[CONFIG]\r\nk=v\r\n", "CONFIG", "k", "", "v", kUntouched},
    {"last line without line feed", "[A]\nk=v", "A", "k", "", "v", kUntouched},
    {"byte order mark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "", "v", kUntouched},
    {"text after the section", "[A] ; first\nk=v\n", "A", "k", "", "v", kUntouched},
    {"value with other bytes", "[A]\nk=Host.exe|Tool \xE9t\xE9\n", "A", "k", "",
     "Host.exe|Tool \xE9t\xE9", kUntouched},
    {"blanks inside the brackets", "[ Spaced Section ]\nk=v\n", "Spaced Section", "k", "", "v",
     kUntouched},
    {"tab inside the brackets", "[\tA\t]\nk=v\n", "A", "k", "", "v", kUntouched},
    {"blanks inside the name stay", "[Spaced  Section]\nk=v\n", "Spaced Section", "k", "dflt",
     "dflt", ERROR_FILE_NOT_FOUND},
    {"blanks around the names asked for", "[A]\nk=v\n", " A ", "\tk ", "", "v", kUntouched},
};

class ProfileRules : public ::testing::TestWithParam<Case> {
  protected:
    // Every row runs on a fixture of its own, so the fixed file name below never meets the file of
    // another row.
    cvtest::TempDir dir_;
};

TEST_P(ProfileRules, ReadsValue) {
    const Case& c = GetParam();
    ASSERT_TRUE(dir_.ok());
    const std::string file = dir_ / "Corvane.ini";
    ASSERT_TRUE(cvtest::writeFile(file, c.content));

    char buffer[64];
    // The fill holds no NUL, so the end of the text has to be written by the call.
    std::memset(buffer, 'X', sizeof buffer);
    SetLastError(kUntouched);
    const DWORD n = GetPrivateProfileStringA(c.section, c.key, c.defaultValue, buffer,
                                             sizeof buffer, cvtest::winPath(file).c_str());
    // The buffer is larger than any expected text in the table, so no row is cut;
    // CutsToSizeMinusOne covers that.
    EXPECT_EQ(std::string(buffer), c.expected);
    // The result counts the characters without the NUL.
    EXPECT_EQ(n, std::strlen(c.expected));
    EXPECT_EQ(GetLastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts letters, digits and underscores in such names,
                             // so "section any case" becomes "section_any_case".
                             std::string name;
                             // The cast to unsigned char is needed because isalnum is undefined
                             // for negative values, which a plain char may hold.
                             for (const char* p = info.param.name; *p; ++p)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p
                                                                                             : '_');
                             return name;
                         });

class ProfileFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // Only the path is set here. The tests write the file themselves, and some rely on its
        // absence.
        file_ = dir_ / "Corvane.ini";
    }
    cvtest::TempDir dir_;
    std::string file_;
};

/* The copy stops at size - 1 characters, wherever the text comes from. */
TEST_F(ProfileFile, CutsToSizeMinusOne) {
    ASSERT_TRUE(cvtest::writeFile(file_, "[A]\nk=abcdef\n"));
    const std::string win = cvtest::winPath(file_);
    // "abcdef" has 6 characters: size 7 just holds it with its NUL, and size 6 gives "abcde". The
    // key "x" is not in the file, so its rows cut the default of 9 characters: size 10 holds it
    // whole and size 9 gives "dflt-lon". Size 1 leaves room for the NUL alone.
    struct Row {
        const char* key;
        DWORD size;
        const char* expected;
    } rows[] = {
        {"k", 8, "abcdef"},   {"k", 7, "abcdef"},     {"k", 6, "abcde"},
        {"k", 2, "a"},        {"k", 1, ""},           {"x", 4, "dfl"},
        {"x", 9, "dflt-lon"}, {"x", 10, "dflt-long"}, {"x", 1, ""},
    };
    for (const Row& row : rows) {
        // Larger than the largest size in the table, so that an overrun lands in bytes that are
        // checked.
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        const DWORD n =
            GetPrivateProfileStringA("A", row.key, "dflt-long", buffer, row.size, win.c_str());
        const std::size_t len = std::strlen(row.expected);
        EXPECT_EQ(n, len) << row.key << " size " << row.size;
        EXPECT_EQ(std::string(buffer), row.expected) << row.key << " size " << row.size;
        // The rest of the buffer must keep its fill. This catches padding with zeros as well as a
        // write past the given size.
        EXPECT_EQ(std::string(buffer + len + 1, sizeof buffer - len - 1),
                  std::string(sizeof buffer - len - 1, 'X'))
            << "wrote past the text, size " << row.size;
    }
}

/* The library's reader: a zeroed buffer of 1024 bytes and a size of 1023. */
TEST_F(ProfileFile, LongValueAsTheLibraryReadsIt) {
    // Longer than the buffer, so the limit comes from the size and not from the value.
    const std::string value(2000, 'v');
    ASSERT_TRUE(cvtest::writeFile(file_, "[CONFIG]\nFILEREFNAME=" + value + "\n"));
    char buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    const DWORD n = GetPrivateProfileStringA("CONFIG", "FILEREFNAME", "FileRef.txt", buffer, 1023,
                                             cvtest::winPath(file_).c_str());
    // 1023 less one for the NUL is 1022 characters.
    EXPECT_EQ(n, 1022u);
    EXPECT_EQ(std::string(buffer), value.substr(0, 1022));
    // The terminator goes to index 1022. The last byte lies outside the size that was passed and
    // keeps the zero from the memset.
    EXPECT_EQ(buffer[1023], '\0');
}

TEST_F(ProfileFile, PathForms) {
    ASSERT_TRUE(cvtest::writeFile(file_, "[A]\nk=v\n"));
    std::string backslashed = cvtest::winPath(file_).substr(2); // \tmp\...: no drive
    std::string forward = "z:" + file_;                         // slashes and a lower-case drive
    // The reader has to take the same path forms as the path mapping: a full Windows path, one
    // without a drive, and one with slashes.
    for (const std::string& path : {cvtest::winPath(file_), backslashed, forward}) {
        char buffer[8] = {};
        EXPECT_EQ(GetPrivateProfileStringA("A", "k", "d", buffer, sizeof buffer, path.c_str()), 1u)
            << path;
        EXPECT_STREQ(buffer, "v") << path;
    }
}

TEST_F(ProfileFile, UnreadableFilesGiveTheDefault) {
    // A directory under an ini name: it exists but cannot be read as a file, which gives access
    // denied and not file not found.
    ASSERT_EQ(mkdir((dir_ / "sub.ini").c_str(), 0755), 0);
    // The text is the default in all four rows, so just the last error tells a caller why the file
    // gave nothing.
    struct Row {
        std::string path;
        DWORD error;
    } rows[] = {
        {cvtest::winPath(dir_ / "missing.ini"), ERROR_FILE_NOT_FOUND},
        {cvtest::winPath(dir_ / "nodir\\Corvane.ini"), ERROR_PATH_NOT_FOUND},
        {"C:\\Tools\\Corvane.ini", ERROR_PATH_NOT_FOUND},
        {cvtest::winPath(dir_ / "sub.ini"), ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        SetLastError(kUntouched);
        EXPECT_EQ(
            GetPrivateProfileStringA("A", "k", "dflt", buffer, sizeof buffer, row.path.c_str()), 4u)
            << row.path;
        EXPECT_STREQ(buffer, "dflt") << row.path;
        EXPECT_EQ(GetLastError(), row.error) << row.path;
    }
}

/* Permission bits hold only for an unprivileged user: read as one, in a child. */
TEST_F(ProfileFile, FileWithoutReadPermissionGivesTheDefault) {
    ASSERT_TRUE(cvtest::writeFile(file_, "[A]\nk=v\n", 0600));
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string win = cvtest::winPath(file_);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        char buffer[16] = {};
        SetLastError(kUntouched);
        const DWORD n =
            GetPrivateProfileStringA("A", "k", "dflt", buffer, sizeof buffer, win.c_str());
        const std::string report =
            std::to_string(n) + " " + buffer + " " + std::to_string(GetLastError());
        const ssize_t w = write(fds[1], report.data(), report.size());
        _exit(w == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    close(fds[1]);
    const std::string report = cvshared::readToEnd(fds[0]);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop to nobody";
    EXPECT_EQ(report, "4 dflt " + std::to_string(ERROR_ACCESS_DENIED));
}

TEST_F(ProfileFile, NoFileNameOrNoBuffer) {
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    // A null file name counts as a file that is not there: the default is still copied, and its
    // length returned.
    EXPECT_EQ(GetPrivateProfileStringA("A", "k", "dflt", buffer, sizeof buffer, nullptr), 4u);
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    std::memset(buffer, 'X', sizeof buffer);
    // With size 0 not even the NUL fits, so the result is 0 and the buffer is left alone.
    EXPECT_EQ(GetPrivateProfileStringA("A", "k", "dflt", buffer, 0, cvtest::winPath(file_).c_str()),
              0u);
    EXPECT_EQ(buffer[0], 'X');
    EXPECT_EQ(
        GetPrivateProfileStringA("A", "k", "dflt", nullptr, 8, cvtest::winPath(file_).c_str()), 0u);
    // The file was never written in this test, yet the code is invalid parameter and not file not
    // found: a missing buffer outweighs a missing file.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

/* The enumeration forms: names each terminated, one more NUL at the end. */
TEST_F(ProfileFile, ListsSectionAndKeyNames) {
    // The commented EXT and the line without an equals sign must not be listed. The second config
    // section appears in the list of sections, but its key LATE must not join the keys of the
    // first.
    ASSERT_TRUE(cvtest::writeFile(file_, "[CONFIG]\nRETRY=TRUE\n;EXT=.x\nEXT = .bak\nnokey\n"
                                         "[Other]\n[config]\nLATE=1\n"));
    const std::string win = cvtest::winPath(file_);
    // The result counts the NUL after each name but not the final one: "CONFIG", "Other" and
    // "config" take 7 + 6 + 7 = 20. A list that does not fit stops at size - 2 and ends in two
    // NULs: size 8 holds "RETRY" with its NUL and returns 6, and size 6 cuts the name to "RETR"
    // and returns 4.
    struct Row {
        const char* section;
        DWORD size;
        // Built with an explicit length, because a plain literal would end at its first NUL.
        std::string expected; // the buffer up to the result + 2
        DWORD result;
    } rows[] = {
        {nullptr, 64, std::string("CONFIG\0Other\0config\0\0", 21), 20},
        {"config", 64, std::string("RETRY\0EXT\0\0", 11), 10},
        {"OTHER", 64, std::string("\0\0", 2), 0},
        {"missing", 64, std::string("\0\0", 2), 0},
        {"CONFIG", 8, std::string("RETRY\0\0\0", 8), 6},
        {"CONFIG", 6, std::string("RETR\0\0", 6), 4},
    };
    for (const Row& row : rows) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        const DWORD n =
            GetPrivateProfileStringA(row.section, nullptr, "dflt", buffer, row.size, win.c_str());
        // A null section is shown as a word, since a null char pointer must not be streamed.
        EXPECT_EQ(n, row.result) << (row.section ? row.section : "[null]") << " " << row.size;
        // Compared by length and not as a C string, so that the names after the first NUL and the
        // closing NULs count.
        EXPECT_EQ(std::string(buffer, row.expected.size()), row.expected)
            << (row.section ? row.section : "[null]") << " " << row.size;
    }
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    // The list forms do not fall back on the default: a missing file gives an empty list, as a
    // missing section does above, although "dflt" was passed.
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "dflt", buffer, sizeof buffer,
                                       cvtest::winPath(dir_ / "missing.ini").c_str()),
              0u);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0\0", 2));
}

} // namespace
