/* Version records: GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW on
 * libVerTest.so (record 2.3.5.7, "VerTest.dll") and on libCorvane.so. Cases that depend on
 * which libraries are loaded run in a child process that loads exactly what the case says. */
#include "../fs_helpers.h"
#include "../../common/test_tree.h"

#include "CorvaneVersion.h"
#include "posix_version_record.h"

#include <cstddef>
#include <dlfcn.h>
#include <elf.h>
#include <sys/wait.h>

namespace {

// Checks the three version calls by reducing each answer to one line of text and comparing it with
// an expected line. describeVersion asks for the size, reads the block and queries it, with
// queryString fetching the name and inside confirming that returned pointers stay within the
// caller's block. Tests that depend on loaded modules go through describeAfterLoading, which forks
// so that a dlopen never reaches the parent; path tests call describeVersion directly. CutFiles
// and DamagedFiles locate the note with recordNoteOffset and alter copies of the library. The
// VersionBlock tests work on a block that SetUp reads afresh for each of them.
constexpr DWORD kUntouched = 0xC0DE;
const std::string kVerTest = "file 2.3.5.7 product 2.3.5.7 name VerTest.dll";

// Both ends are checked, and a range may end exactly at the block's end: in a 100-byte block, 10
// bytes at offset 90 pass and 11 do not.
bool inside(const std::vector<unsigned char>& block, const void* p, std::size_t len) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= block.data() && b + len <= block.data() + block.size();
}

std::string queryString(const std::vector<unsigned char>& block, const wchar_t* subBlock) {
    LPVOID value = reinterpret_cast<LPVOID>(1);
    UINT len = 99;
    if (!VerQueryValueW(block.data(), subBlock, &value, &len))
        return "<none " + std::to_string(len) + (value == nullptr ? " null>" : " set>");
    const auto* text = static_cast<const WCHAR*>(value);
    // The length counts characters with the closing NUL, so "VerTest.dll" gives 12 and text[11]
    // must be NUL. Zero is ruled out first because len - 1 would wrap, and the bounds come before
    // the read of the last character.
    if (len == 0 || !inside(block, text, len * sizeof(WCHAR)) || text[len - 1] != L'\0')
        return "<bad string>";
    return cvplat::wideToNarrow(text, len - 1);
}

/* Everything the calls say about a name, in one line. */
std::string describeVersion(const std::wstring& name) {
    // Starts nonzero so that the zeroing can be seen; it is checked before the size, and so holds
    // for names that fail too.
    DWORD handle = 77;
    // A failure that sets no error code then reads "none 49374" and matches no expected line.
    SetLastError(kUntouched);
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
    if (handle != 0)
        return "handle not zeroed";
    if (size == 0)
        return "none " + std::to_string(GetLastError());
    // The filler is not zero, so bytes that the read leaves unwritten do not pass for zeroed
    // fields.
    std::vector<unsigned char> block(size, 0xAA);
    if (!GetFileVersionInfoW(name.c_str(), 0, size, block.data()))
        return "read failed " + std::to_string(GetLastError());
    // The caller owns the block: a copy of it must answer as well.
    std::vector<unsigned char> copy(block);
    // With the original wiped, an answer that still led back into it would find zeros or fail the
    // inside check on the copy.
    std::fill(block.begin(), block.end(), 0);

    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(copy.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &len))
        return "no fixed information";
    if (len != sizeof(VS_FIXEDFILEINFO) || !inside(copy, info, len))
        return "fixed information outside the block";
    if (info->dwSignature != 0xFEEF04BD)
        return "bad signature";
    auto text = [](DWORD ms, DWORD ls) {
        return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
               std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
    };
    return "file " + text(info->dwFileVersionMS, info->dwFileVersionLS) + " product " +
           text(info->dwProductVersionMS, info->dwProductVersionLS) + " name " +
           queryString(copy, L"\\StringFileInfo\\040904b0\\OriginalFilename");
}

/* In a child: load each library, then describe each name, one line per name. */
std::string describeAfterLoading(const std::vector<std::string>& libraries,
                                 const std::vector<std::wstring>& names) {
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe>";
    // Empties the stdio buffers so that the child does not inherit pending output and print it a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return "<fork>";
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        for (const std::string& library : libraries) {
            // The handle is dropped on purpose of the lookup alone: the module stays loaded until
            // the child ends. A failed load becomes a line of the report, so the caller's
            // comparison shows the reason.
            if (dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
                report += std::string("dlopen failed: ") + dlerror() + "\n";
        }
        for (const std::wstring& name : names)
            report += cvplat::wideToNarrow(name.data(), name.size()) + ": " +
                      describeVersion(name) + "\n";
        const bool ok =
            write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        // Leaves without running exit handlers or static destructors, and without returning into
        // the test runner that the fork duplicated.
        _exit(ok ? 0 : 1);
    }
    // The parent's copy of the write end must go first, or the read below would never see the end
    // of the pipe.
    close(fds[1]);
    std::string output = cvshared::readToEnd(fds[0]);
    close(fds[0]);
    int status = 0;
    // Waits only after the pipe is drained; the other way round, a child blocked on a full pipe
    // and a waiting parent would hang each other.
    waitpid(pid, &status, 0);
    // The marker spoils the comparison even when the text itself arrived whole.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "<child failed>";
    return output;
}

/* Where the record's note starts in a library file, or npos. */
std::size_t recordNoteOffset(const std::string& content) {
    // The explicit length keeps the NUL in the search text: seven letters and the NUL make the 8
    // bytes of the owner field.
    const std::string owner("Corvane\0", 8);
    for (std::size_t at = content.find(owner); at != std::string::npos;
         at = content.find(owner, at + 1)) {
        // Three 4-byte words (name size, descriptor size, type) stand before the owner. A hit at
        // offset 500 has its type at 496 and its note at 488. A hit with fewer than 12 bytes
        // before it has no room for them, so nothing is read there. The bare text can occur
        // elsewhere in the file, hence the test of the type.
        std::uint32_t type = 0;
        if (at >= 12)
            std::memcpy(&type, content.data() + at - 4, 4);
        if (type == CORVANE_VERSION_NOTE_TYPE)
            return at - 12;
    }
    return std::string::npos;
}

TEST(VersionRecord, OfTheCorvaneLibraryFile) {
    EXPECT_EQ(describeVersion(cvtest::winWide(CORVANE_LIBRARY_FILE)),
              "file " CORVANE_VERSION_TEXT " product " CORVANE_VERSION_TEXT
              " name " CORVANE_ORIGINAL_FILENAME);
}

/* A path names that file, loaded or not, whatever its name. */
TEST(VersionRecord, ByPath) {
    cvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string other = dir / "libOther.so";
    ASSERT_TRUE(cvtest::writeFile(other, cvtest::readFile(VERTEST_LIBRARY_FILE), 0755));
    // RTLD_NOLOAD returns a handle only for a module already loaded, so null proves that the
    // answers below come from the file on disk.
    ASSERT_EQ(dlopen(VERTEST_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    const std::string file = VERTEST_LIBRARY_FILE;
    // The same file is named by its Windows path, by that path without its first two characters
    // and by its POSIX path. The renamed copy still answers "VerTest.dll", because the name comes
    // from the record.
    for (const std::string& path :
         {cvtest::winPath(file), cvtest::winPath(file).substr(2), file, cvtest::winPath(other)}) {
        EXPECT_EQ(describeVersion(cvtest::wide(path)), kVerTest) << path;
    }
}

// Tells the failures apart: a missing last component, a missing directory on the way, a directory
// in place of a file, and a readable file that holds no record.
TEST(VersionRecord, PathsWithoutARecord) {
    cvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(cvtest::writeFile(dir / "notes.txt", "[CONFIG]\nRETRY=TRUE\n"));
    ASSERT_TRUE(cvtest::writeFile(dir / "empty.so", ""));
    ASSERT_EQ(mkdir((dir / "sub.so").c_str(), 0755), 0);
    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    struct Row {
        std::string path;
        DWORD error;
    } rows[] = {
        {cvtest::winPath(dir / "missing.dll"), ERROR_FILE_NOT_FOUND},
        {cvtest::winPath(dir / "nodir/libVerTest.so"), ERROR_PATH_NOT_FOUND},
        {"C:\\Tools\\Corvane.dll", ERROR_PATH_NOT_FOUND},
        {cvtest::winPath(dir / "sub.so"), ERROR_ACCESS_DENIED},
        {cvtest::winPath(dir / "notes.txt"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {cvtest::winPath(dir / "empty.so"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {cvtest::winPath(self), ERROR_RESOURCE_TYPE_NOT_FOUND}, // an ELF file without a record
    };
    for (const Row& row : rows)
        EXPECT_EQ(describeVersion(cvtest::wide(row.path)), "none " + std::to_string(row.error))
            << row.path;
}

/* A bare name X.dll is the loaded module libX.so or libX.so.<digits and dots>. */
TEST(VersionRecord, BareNameIsTheLoadedLibraryOfThatName) {
    const std::string none = "none " + std::to_string(ERROR_FILE_NOT_FOUND);
    struct Row {
        const char* fileName; // the copy of libVerTest.so that the child loads
        std::vector<std::pair<std::wstring, std::string>> queries;
    } rows[] = {
        {"libVerTest.so",
         {{L"VerTest.dll", kVerTest},
          {L"VerTest.DLL", kVerTest},
          {L"VerTest", kVerTest},
          {L"VERTEST.DLL", none}, // file names are case-sensitive
          {L"VerTest.exe", none},
          {L"Ver.dll", none},
          {L"NotLoaded.dll", none},
          {L".dll", none},
          {L"", none}}},
        {"libOther.so", {{L"VerTest.dll", none}, {L"Other.dll", kVerTest}}},
        {"libVerTest.so.2", {{L"VerTest.dll", kVerTest}}},
        {"libVerTest.so.2.3.5", {{L"VerTest.dll", kVerTest}}},
        {"libVerTest.so.bak", {{L"VerTest.dll", none}}},
        {"libVerTest.so.", {{L"VerTest.dll", none}}},
        {"libVerTestX.so", {{L"VerTest.dll", none}, {L"VerTestX.dll", kVerTest}}},
        {"VerTest.so", {{L"VerTest.dll", none}}},
        {"libvertest.so", {{L"VerTest.dll", none}, {L"vertest.dll", kVerTest}}},
    };
    // Each row has its own child, so a module loaded for one row cannot answer for another. The
    // expected text follows the order of the queries: for libOther.so it is "VerTest.dll: none 2",
    // then "Other.dll: " with the full record.
    for (const Row& row : rows) {
        cvtest::TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string copy = dir / row.fileName;
        ASSERT_TRUE(cvtest::writeFile(copy, cvtest::readFile(VERTEST_LIBRARY_FILE), 0755));
        std::vector<std::wstring> names;
        std::string expected;
        for (const auto& query : row.queries) {
            names.push_back(query.first);
            expected += cvplat::wideToNarrow(query.first.data(), query.first.size()) + ": " +
                        query.second + "\n";
        }
        EXPECT_EQ(describeAfterLoading({copy}, names), expected) << row.fileName;
    }
}

/* A loaded library without a record is found, and has no version information. */
TEST(VersionRecord, LoadedLibraryWithoutARecord) {
    // Nothing needs loading: c.dll maps to the C library, which the process already has. The error
    // therefore differs from that of a name with no module.
    EXPECT_EQ(describeAfterLoading({}, {L"c.dll"}),
              "c.dll: none " + std::to_string(ERROR_RESOURCE_TYPE_NOT_FOUND) + "\n");
}

/* Two loaded copies under the two names: each name finds its own. */
TEST(VersionRecord, RenamedCopyBesideTheOriginal) {
    cvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string other = dir / "libOther.so";
    ASSERT_TRUE(cvtest::writeFile(other, cvtest::readFile(VERTEST_LIBRARY_FILE), 0755));
    EXPECT_EQ(describeAfterLoading({other, VERTEST_LIBRARY_FILE}, {L"VerTest.dll", L"Other.dll"}),
              "VerTest.dll: " + kVerTest + "\nOther.dll: " + kVerTest + "\n");
}

/* A file cut anywhere gives either no record or the whole record, never a part of it. */
TEST(VersionRecord, CutFiles) {
    cvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string content = cvtest::readFile(VERTEST_LIBRARY_FILE);
    const std::string copy = dir / "libCut.so";
    const std::wstring name = cvtest::winWide(copy);
    const std::string none = "none " + std::to_string(ERROR_RESOURCE_TYPE_NOT_FOUND);
    const std::size_t note = recordNoteOffset(content);
    ASSERT_NE(note, std::string::npos) << "the record's note is not in the file";
    // The note: 12 bytes of sizes and type, the owner, the descriptor (fixed part and name).
    const std::size_t noteEnd =
        note + 12 + 8 + sizeof(corvane_posix::VersionNoteFixed) + sizeof("VerTest.dll");
    std::size_t firstFound = 0;
    // Tries every length from an empty file up to 256 bytes past the note, or to the end of the
    // file if that is nearer.
    for (std::size_t length = 0; length <= noteEnd + 256 && length <= content.size(); ++length) {
        ASSERT_TRUE(cvtest::writeFile(copy, content.substr(0, length)));
        const std::string seen = describeVersion(name);
        // Zero means "not found yet". Until the first hit only the missing-record answer is
        // accepted; from then on only the full record is, so a longer file may not lose it again.
        if (firstFound == 0) {
            if (seen == kVerTest)
                firstFound = length;
            else
                ASSERT_EQ(seen, none) << "cut at " << length;
        } else {
            ASSERT_EQ(seen, kVerTest) << "cut at " << length;
        }
    }
    // A smaller value would mean an answer given from an incomplete note. This also fails when no
    // length gave the record, since firstFound is then still 0.
    EXPECT_GE(firstFound, noteEnd);
}

/* Damaged headers and notes: no record, and no read outside the file. */
TEST(VersionRecord, DamagedFiles) {
    cvtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string content = cvtest::readFile(VERTEST_LIBRARY_FILE);
    // The size is checked before the header bytes are read, and the class because the patches
    // below use Elf64 field offsets.
    ASSERT_GT(content.size(), sizeof(Elf64_Ehdr));
    ASSERT_EQ(content[EI_CLASS], ELFCLASS64);
    const std::size_t note = recordNoteOffset(content);
    ASSERT_NE(note, std::string::npos) << "the record's note is not in the file";

    // Replaces n bytes by n bytes in a fresh copy, so the length and all other offsets stay valid
    // and each row has a single kind of damage.
    auto patched = [&content](std::size_t offset, const void* bytes, std::size_t n) {
        std::string damaged = content;
        damaged.replace(offset, n, static_cast<const char*>(bytes), n);
        return damaged;
    };
    // This is 2^64 - 256, so an end computed by plain addition wraps: five 56-byte entries, 280
    // bytes, would seem to end at 24.
    const std::uint64_t farOffset = ~std::uint64_t(0) - 0xFF;
    // A 64-bit program header takes 56 bytes, so entries of 8 cannot hold one.
    const std::uint16_t shortEntry = 8;
    // Close enough to the 32-bit limit that adding 16 gives 0; sizes summed in 32 bits would look
    // small.
    const std::uint32_t huge = 0xFFFFFFF0u;
    const std::uint32_t otherFormat = 2;
    // ELF defines 1 for 32-bit and 2 for 64-bit files, so 3 is neither.
    const unsigned char otherClass = 3;
    // Taken from the file's own order, so the row works on hosts of either order.
    const unsigned char otherOrder = content[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
    // The file name fills the rest of the descriptor: overwrite it with its NUL.
    const std::size_t nameAt = note + 12 + 8 + sizeof(corvane_posix::VersionNoteFixed);
    std::string unterminated = content;
    // Covers 12 bytes, the 11 letters and the NUL. The descriptor size is unchanged, so the name
    // now runs to its end without a terminator.
    for (std::size_t i = 0; i < sizeof("VerTest.dll"); ++i)
        unterminated[nameAt + i] = 'x';
    // Within the note, the name size is at 0, the descriptor size at 4, and the format at 20,
    // after the 12 header bytes and the 8 of the owner.
    struct Row {
        const char* what;
        std::string file;
    } rows[] = {
        {"program headers beyond the file",
         patched(offsetof(Elf64_Ehdr, e_phoff), &farOffset, sizeof farOffset)},
        {"program header entries too short",
         patched(offsetof(Elf64_Ehdr, e_phentsize), &shortEntry, sizeof shortEntry)},
        {"unknown class", patched(EI_CLASS, &otherClass, 1)},
        {"other byte order", patched(EI_DATA, &otherOrder, 1)},
        {"note name size too large", patched(note, &huge, sizeof huge)},
        {"note descriptor size too large", patched(note + 4, &huge, sizeof huge)},
        {"record of another format", patched(note + 12 + 8, &otherFormat, sizeof otherFormat)},
        {"file name without its NUL", unterminated},
    };
    const std::string none = "none " + std::to_string(ERROR_RESOURCE_TYPE_NOT_FOUND);
    for (const Row& row : rows) {
        const std::string copy = dir / "libDamaged.so";
        ASSERT_TRUE(cvtest::writeFile(copy, row.file));
        EXPECT_EQ(describeVersion(cvtest::winWide(copy)), none) << row.what;
    }
}

// Gives each test a freshly read block. A fatal failure in SetUp keeps the test body from running,
// so the tests use block_ without checking it again.
class VersionBlock : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = cvtest::winWide(VERTEST_LIBRARY_FILE);
        const DWORD size = GetFileVersionInfoSizeW(name_.c_str(), nullptr);
        ASSERT_GT(size, 0u);
        block_.assign(size, 0);
        ASSERT_TRUE(GetFileVersionInfoW(name_.c_str(), 0, size, block_.data()));
    }
    std::wstring name_;
    std::vector<unsigned char> block_;
};

TEST_F(VersionBlock, ShortBufferIsRefused) {
    // The buffer has the full size although the call is told one byte less, so a write made
    // despite the refusal stays within memory and shows as a changed 0x5A.
    std::vector<unsigned char> buffer(block_.size(), 0x5A);
    SetLastError(kUntouched);
    EXPECT_FALSE(GetFileVersionInfoW(name_.c_str(), 0, static_cast<DWORD>(block_.size() - 1),
                                     buffer.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer, std::vector<unsigned char>(block_.size(), 0x5A));
    // A null buffer with a sufficient size has its own error code, distinct from that of a short
    // buffer.
    EXPECT_FALSE(GetFileVersionInfoW(name_.c_str(), 0, static_cast<DWORD>(block_.size()), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(VersionBlock, FixedInformation) {
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &len));
    ASSERT_TRUE(inside(block_, info, sizeof *info));
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwStrucVersion, 0x00010000u);
    EXPECT_EQ(info->dwFileVersionMS, (2u << 16) | 3u);
    EXPECT_EQ(info->dwFileVersionLS, (5u << 16) | 7u);
    EXPECT_EQ(info->dwProductVersionMS, (2u << 16) | 3u);
    EXPECT_EQ(info->dwProductVersionLS, (5u << 16) | 7u);
    EXPECT_EQ(info->dwFileType, 2u); // VFT_DLL
}

TEST_F(VersionBlock, Queries) {
    // The first two paths differ only in letter case and must both answer. The failing ones name
    // an absent string, another language block, a node that is no value, and an unknown branch.
    struct Row {
        const wchar_t* subBlock;
        std::string expected;
    } rows[] = {
        {L"\\StringFileInfo\\040904b0\\OriginalFilename", "VerTest.dll"},
        {L"\\stringfileinfo\\040904B0\\ORIGINALFILENAME", "VerTest.dll"},
        {L"\\StringFileInfo\\040904b0\\FileVersion", "2.3.5.7"},
        {L"\\StringFileInfo\\040904b0\\ProductVersion", "2.3.5.7"},
        {L"\\StringFileInfo\\040904b0\\CompanyName", "<none 0 null>"},
        {L"\\StringFileInfo\\040c04b0\\OriginalFilename", "<none 0 null>"},
        {L"\\StringFileInfo\\040904b0", "<none 0 null>"},
        {L"\\Other", "<none 0 null>"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(queryString(block_, row.subBlock), row.expected)
            << cvplat::wideToNarrow(row.subBlock, std::wcslen(row.subBlock));

    WORD* translation = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<LPVOID*>(&translation), &len));
    // The length is in bytes here, not characters: two WORDs, the language and the code page.
    // Together they spell the "040904b0" used in the string paths above.
    ASSERT_EQ(len, 4u);
    ASSERT_TRUE(inside(block_, translation, len));
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);
}

TEST_F(VersionBlock, ForeignBlockIsRefused) {
    // Has the right size but no record in it, so the refusal has to come from the content. The
    // outputs start at 1 and 99 to show that a failure resets both.
    std::vector<unsigned char> foreign(block_.size(), 0);
    LPVOID value = reinterpret_cast<LPVOID>(1);
    UINT len = 99;
    EXPECT_FALSE(VerQueryValueW(foreign.data(), L"\\", &value, &len));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(VerQueryValueW(nullptr, L"\\", &value, &len));
    EXPECT_FALSE(VerQueryValueW(block_.data(), nullptr, &value, &len));
}

} // namespace
