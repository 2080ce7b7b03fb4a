/* Version records: GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW.
 *
 * A library carries its record as an ELF note (posix_version_record.h). The name given to
 * the calls is either
 * - a bare name "X.dll" (or "X"): the module libX.so, or libX.so.<digits and dots>, loaded in
 *   this process, the first in load order. The loader has already done the search that
 *   Windows would do, so a library file of another name is not found, and neither is a
 *   library that is not loaded (ERROR_FILE_NOT_FOUND). The record is read from the module's
 *   memory.
 * - a path (it has a separator or a drive): that file, read from disk without loading it.
 * A module or file without a record gives ERROR_RESOURCE_TYPE_NOT_FOUND.
 *
 * The information block handed to the caller is self-contained and holds no pointer, so a
 * copy of it answers queries as well as the original:
 *
 *   DWORD size; DWORD magic; VS_FIXEDFILEINFO fixed; WORD translation[2]; DWORD count;
 *   count entries of: DWORD keyChars; DWORD valueChars; WCHAR key[keyChars + 1];
 *                     WCHAR value[valueChars + 1]; padding to 4 bytes
 *
 * Queries: "\" (the fixed information), "\VarFileInfo\Translation" (language 0x0409, code page
 * 0x04B0) and "\StringFileInfo\040904b0\<name>" for OriginalFilename, FileVersion and
 * ProductVersion. Names compare without regard to ASCII case.
 */
#include "internal.h"
#include "posix_version_record.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// VerQueryValueW refuses a block that does not carry this value, so changing it makes blocks that
// callers already hold unreadable.
constexpr DWORD kBlockMagic = 0x49565643; // "CVVI"
constexpr WORD kLanguage = 0x0409;
constexpr WORD kCodePage = 0x04B0;
constexpr const wchar_t* kStringTable = L"040904b0";

/* Sizes of a note's parts and of a program header table read from a file: far above what a
   record needs, low enough that a damaged file cannot make us allocate much. */
constexpr std::uint64_t kMaxNoteSegment = 1u << 20;
// The limit is in bytes, not in headers. Both factors of the table size are 16-bit fields, so a
// damaged file could otherwise ask for almost 4 GiB; with 56-byte entries, 1 MiB still admits
// 18724 headers.
constexpr std::uint64_t kMaxProgramHeaders = 1u << 20;

// The parsed form of a note. It owns copies of everything, so it outlives the file buffer or the
// module memory that it was read from.
struct Record {
    WORD fileVersion[4];
    WORD productVersion[4];
    std::string fileName;
};

// Start of the information block, moved in and out of it with memcpy. The size field counts the
// whole block, this header included, and is the only bound that findString has.
struct BlockHeader {
    DWORD size;
    DWORD magic;
    VS_FIXEDFILEINFO fixed;
    WORD translation[2];
    DWORD count;
};

// Both counts leave out the terminating null that is stored after each text, so the code that
// steps over an entry has to add 1 to each.
struct EntryHeader {
    DWORD keyChars;
    DWORD valueChars;
};

// Rounds up to a multiple of a non-zero step: with a step of 4, 13 becomes 16 and 12 stays 12.
std::size_t alignUp(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

/* Looks for the record among the notes of one PT_NOTE segment. */
bool findRecordInNotes(const unsigned char* data, std::uint64_t size, std::uint64_t align,
                       Record& record) {
    const std::uint64_t pad = align == 8 ? 8 : 4;
    std::uint64_t offset = 0;
    // The 12 bytes are the three 32-bit words that open a note: name size, description size and
    // type. A shorter tail ends the search.
    while (offset + 12 <= size) {
        std::uint32_t header[3];
        std::memcpy(header, data + offset, sizeof header);
        const std::uint64_t nameOffset = offset + 12;
        // The 64-bit pad makes the whole sum 64-bit, so a name size close to 2^32 does not wrap.
        // With a pad of 4, a 7-byte name takes 8 bytes.
        const std::uint64_t descOffset = nameOffset + (header[0] + pad - 1) / pad * pad;
        const std::uint64_t next = descOffset + (header[1] + pad - 1) / pad * pad;
        // This must come before anything behind the note header is read. The name lies in front of
        // the description, so one test covers both. A note that runs past the segment ends the
        // search, because the place of the next one depends on its sizes.
        if (descOffset + header[1] > size) {
            return false;
        }
        // The sizeof takes in the terminating null, since the name size stored in an ELF note
        // counts it too.
        const std::string_view owner(CORVANE_VERSION_NOTE_OWNER,
                                     sizeof(CORVANE_VERSION_NOTE_OWNER));
        // The description must be strictly larger than the fixed part, which leaves at least one
        // byte for the file name that follows it.
        if (header[2] == CORVANE_VERSION_NOTE_TYPE && header[0] == owner.size() &&
            std::memcmp(data + nameOffset, owner.data(), owner.size()) == 0 &&
            header[1] > sizeof(corvane_posix::VersionNoteFixed)) {
            corvane_posix::VersionNoteFixed fixed;
            std::memcpy(&fixed, data + descOffset, sizeof fixed);
            const char* name = reinterpret_cast<const char*>(data + descOffset + sizeof fixed);
            const std::size_t nameRoom = header[1] - sizeof fixed;
            // The search for the terminator stays within the description. A name without one, or a
            // format other than the expected one, does not end the loop: the next note is tried.
            const void* end = std::memchr(name, '\0', nameRoom);
            if (fixed.format == CORVANE_VERSION_NOTE_FORMAT && end != nullptr) {
                std::memcpy(record.fileVersion, fixed.fileVersion, sizeof record.fileVersion);
                std::memcpy(record.productVersion, fixed.productVersion,
                            sizeof record.productVersion);
                record.fileName.assign(name, static_cast<const char*>(end));
                return true;
            }
        }
        offset = next;
    }
    return false;
}

/* libX.so or libX.so.<digits and dots>, as the loader names versioned libraries. */
bool isLibraryFileOf(std::string_view fileName, std::string_view stem) {
    // The length is tested first because substr throws when its start lies beyond the end. The
    // comparison is case-sensitive: the stem "Foo" matches libFoo.so but not libfoo.so.
    const std::string_view prefix = "lib";
    const std::string_view suffix = ".so";
    if (fileName.size() < prefix.size() + stem.size() + suffix.size() ||
        fileName.substr(0, prefix.size()) != prefix ||
        fileName.substr(prefix.size(), stem.size()) != stem ||
        fileName.substr(prefix.size() + stem.size(), suffix.size()) != suffix) {
        return false;
    }
    const std::string_view rest = fileName.substr(prefix.size() + stem.size() + suffix.size());
    if (rest.empty()) {
        return true;
    }
    // For the stem "foo", libfoo.so.1.2 leaves ".1.2" and is accepted, while libfoo.so. leaves a
    // lone dot and libfoo.so1 leaves no leading dot, so both are refused.
    if (rest.size() < 2 || rest.front() != '.') {
        return false;
    }
    return rest.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Carries the question and the answer through the void pointer of dl_iterate_phdr. Two flags are
// kept so that the caller can tell a module that is not loaded from one without a record. The stem
// is a view, so the caller's string must outlive the walk.
struct ModuleSearch {
    std::string_view stem;
    bool found = false;
    bool hasRecord = false;
    Record record;
};

// Returning 0 lets the walk go on and any other value stops it. The first module with a matching
// name therefore decides the result, even when it holds no record. An empty name fails the match
// because it is too short.
int visitLoadedObject(dl_phdr_info* info, std::size_t, void* data) {
    ModuleSearch& search = *static_cast<ModuleSearch*>(data);
    const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const std::size_t slash = name.rfind('/');
    const std::string_view fileName =
        slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!isLibraryFileOf(fileName, search.stem)) {
        return 0;
    }
    search.found = true;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !search.hasRecord; ++i) {
        const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
        if (phdr.p_type == PT_NOTE) {
            // The address in a program header is relative to where the module was loaded, so the
            // load base has to be added.
            const auto* notes =
                reinterpret_cast<const unsigned char*>(info->dlpi_addr + phdr.p_vaddr);
            search.hasRecord = findRecordInNotes(notes, phdr.p_memsz, phdr.p_align, search.record);
        }
    }
    return 1;
}

// Writes the caller's record only on success; otherwise it sets the last error according to which
// of the two flags is missing.
bool recordOfLoadedModule(std::string_view stem, Record& record) {
    ModuleSearch search;
    search.stem = stem;
    dl_iterate_phdr(visitLoadedObject, &search);
    if (!search.found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!search.hasRecord) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    record = search.record;
    return true;
}

// Succeeds only when every requested byte was read. One pread may return fewer, so the loop goes
// on from where it stopped and retries after a signal. A result of 0 means that the file ended
// early, for instance because it shrank after fstat, and counts as failure.
bool readAt(int fd, void* buffer, std::uint64_t size, std::uint64_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// One body serves both ELF classes, whose headers differ in field widths and order. The caller
// picks the types from the class byte, so a process can also read a library of the other word
// size.
template <typename Ehdr, typename Phdr>
bool recordInElfFile(int fd, std::uint64_t fileSize, Record& record) {
    Ehdr ehdr;
    if (fileSize < sizeof ehdr || !readAt(fd, &ehdr, sizeof ehdr, 0)) {
        return false;
    }
    const std::uint64_t tableSize = std::uint64_t(ehdr.e_phnum) * ehdr.e_phentsize;
    // The offset is compared with the file size before it is subtracted, so the subtraction cannot
    // go below zero; adding offset and size instead could wrap. An entry may be larger than the
    // known structure but not smaller.
    if (ehdr.e_phentsize < sizeof(Phdr) || tableSize > kMaxProgramHeaders ||
        ehdr.e_phoff > fileSize || tableSize > fileSize - ehdr.e_phoff) {
        return false;
    }
    std::vector<unsigned char> table(tableSize);
    if (!readAt(fd, table.data(), tableSize, ehdr.e_phoff)) {
        return false;
    }
    for (std::uint64_t i = 0; i < ehdr.e_phnum; ++i) {
        Phdr phdr;
        // The step is the entry size that the file states, not the size of the structure. The copy
        // avoids relying on the alignment of the bytes in the table.
        std::memcpy(&phdr, table.data() + i * ehdr.e_phentsize, sizeof phdr);
        // A segment that is too large or out of range is skipped, and the later ones are still
        // searched.
        if (phdr.p_type != PT_NOTE || phdr.p_filesz > kMaxNoteSegment || phdr.p_offset > fileSize ||
            phdr.p_filesz > fileSize - phdr.p_offset) {
            continue;
        }
        std::vector<unsigned char> notes(phdr.p_filesz);
        if (readAt(fd, notes.data(), notes.size(), phdr.p_offset) &&
            findRecordInNotes(notes.data(), notes.size(), phdr.p_align, record)) {
            return true;
        }
    }
    return false;
}

bool recordInFile(const std::string& path, Record& record) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
    // can be tested.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        cvplat::setLastErrorFromErrno(errno, path.c_str());
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // The error is saved first because close may change errno.
        const int err = errno;
        close(fd);
        cvplat::setLastErrorFromErrno(err, path.c_str());
        return false;
    }
    // The type is taken from the open descriptor, so it describes the very file that is read
    // below, even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const unsigned char nativeData = ELFDATA2LSB;
#else
    const unsigned char nativeData = ELFDATA2MSB;
#endif
    bool found = false;
    // Headers and notes are copied into native structures without swapping bytes, so a file of the
    // other byte order is treated as one without a record. Files that are not ELF, or are too
    // short, end the same way.
    if (fileSize >= sizeof ident && readAt(fd, ident, sizeof ident, 0) &&
        std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == nativeData) {
        if (ident[EI_CLASS] == ELFCLASS64) {
            found = recordInElfFile<Elf64_Ehdr, Elf64_Phdr>(fd, fileSize, record);
        } else if (ident[EI_CLASS] == ELFCLASS32) {
            found = recordInElfFile<Elf32_Ehdr, Elf32_Phdr>(fd, fileSize, record);
        }
    }
    close(fd);
    if (!found) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    return found;
}

bool endsWithDll(std::string_view name) {
    // The length test also keeps the subtraction below from wrapping for short names.
    if (name.size() < 4) {
        return false;
    }
    const std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] == 'd' || ext[1] == 'D') && (ext[2] == 'l' || ext[2] == 'L') &&
           (ext[3] == 'l' || ext[3] == 'L');
}

// Chooses between the two sources of a record. A single backslash, slash or colon makes the name a
// path, so "C:foo.dll" is read from disk while "foo.dll" is looked for among the loaded modules.
bool lookUpRecord(LPCWSTR fileName, Record& record) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string name = cvplat::wideToNarrow(fileName, std::wcslen(fileName));
    if (name.find_first_of("\\/:") != std::string::npos) {
        std::string path;
        return cvplat::toPosixPath(name, path) && recordInFile(path, record);
    }
    std::string_view stem = name;
    // Only the ending is matched without regard to case. "foo.DLL" and "foo" both give "foo", and
    // "foo.bar.dll" gives "foo.bar" because the test for a dot is not reached. "foo.exe" and a
    // bare ".dll" give an empty stem, which is refused below.
    if (endsWithDll(stem)) {
        stem.remove_suffix(4);
    } else if (stem.find('.') != std::string_view::npos) {
        stem = std::string_view(); // another kind of file is never a loaded library
    }
    if (stem.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return recordOfLoadedModule(stem, record);
}

std::wstring versionText(const WORD (&parts)[4]) {
    std::wstring text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            text.push_back(L'.');
        }
        text += std::to_wstring(parts[i]);
    }
    return text;
}

void appendEntry(std::vector<unsigned char>& block, const std::wstring& key,
                 const std::wstring& value) {
    const EntryHeader header = {static_cast<DWORD>(key.size()), static_cast<DWORD>(value.size())};
    const std::size_t start = block.size();
    const std::size_t size = sizeof header + (key.size() + 1 + value.size() + 1) * sizeof(WCHAR);
    block.resize(alignUp(start + size, 4), 0);
    // Taken after the resize, which may move the storage; that is why the start is kept as an
    // offset until here.
    unsigned char* out = block.data() + start;
    std::memcpy(out, &header, sizeof header);
    out += sizeof header;
    std::memcpy(out, key.c_str(), (key.size() + 1) * sizeof(WCHAR));
    out += (key.size() + 1) * sizeof(WCHAR);
    std::memcpy(out, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
}

std::vector<unsigned char> buildBlock(const Record& record) {
    BlockHeader header{};
    header.magic = kBlockMagic;
    header.fixed.dwSignature = 0xFEEF04BD;
    header.fixed.dwStrucVersion = 0x00010000;
    header.fixed.dwFileVersionMS = (DWORD(record.fileVersion[0]) << 16) | record.fileVersion[1];
    header.fixed.dwFileVersionLS = (DWORD(record.fileVersion[2]) << 16) | record.fileVersion[3];
    header.fixed.dwProductVersionMS =
        (DWORD(record.productVersion[0]) << 16) | record.productVersion[1];
    header.fixed.dwProductVersionLS =
        (DWORD(record.productVersion[2]) << 16) | record.productVersion[3];
    header.fixed.dwFileFlagsMask = 0x3F;
    header.fixed.dwFileType = 2; // VFT_DLL
    header.translation[0] = kLanguage;
    header.translation[1] = kCodePage;
    // Must equal the number of appendEntry calls below: findString stops after this many entries,
    // so a smaller count would hide the last ones.
    header.count = 3;

    std::vector<unsigned char> block(sizeof header);
    appendEntry(block, L"OriginalFilename",
                cvplat::narrowToWide(record.fileName.data(), record.fileName.size()));
    appendEntry(block, L"FileVersion", versionText(record.fileVersion));
    appendEntry(block, L"ProductVersion", versionText(record.productVersion));
    // The total is known only now, so the header is written last, over the room kept for it at the
    // front.
    header.size = static_cast<DWORD>(block.size());
    std::memcpy(block.data(), &header, sizeof header);
    return block;
}

// Does not depend on the locale. Characters outside a to z pass unchanged and so have to match
// exactly.
wchar_t asciiUpper(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c;
}

bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i])) {
            return false;
        }
    }
    return true;
}

// Empty parts are dropped, so a leading, doubled or trailing backslash makes no difference, and
// both "\" and an empty string give no parts. The views point into the caller's text and are valid
// only as long as it is.
std::vector<std::wstring_view> splitSubBlock(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    while (!path.empty()) {
        const std::size_t sep = path.find(L'\\');
        const std::wstring_view part = path.substr(0, sep);
        if (!part.empty()) {
            parts.push_back(part);
        }
        path.remove_prefix(sep == std::wstring_view::npos ? path.size() : sep + 1);
    }
    return parts;
}

/* The value of a string entry, checked against the block's own size. */
const WCHAR* findString(const unsigned char* block, std::wstring_view name, UINT& length) {
    BlockHeader header;
    std::memcpy(&header, block, sizeof header);
    std::size_t offset = sizeof header;
    for (DWORD i = 0; i < header.count; ++i) {
        EntryHeader entry;
        // Each entry is checked in two steps: its header must fit before the counts are read, and
        // its texts must fit before the key is compared.
        if (offset + sizeof entry > header.size) {
            return nullptr;
        }
        std::memcpy(&entry, block + offset, sizeof entry);
        const std::size_t keyOffset = offset + sizeof entry;
        const std::size_t valueOffset =
            keyOffset + (std::size_t(entry.keyChars) + 1) * sizeof(WCHAR);
        const std::size_t end = valueOffset + (std::size_t(entry.valueChars) + 1) * sizeof(WCHAR);
        if (end > header.size) {
            return nullptr;
        }
        const auto* key = reinterpret_cast<const WCHAR*>(block + keyOffset);
        if (equalsIgnoringAsciiCase(std::wstring_view(key, entry.keyChars), name)) {
            // The length is in characters and includes the terminating null.
            length = entry.valueChars + 1;
            return reinterpret_cast<const WCHAR*>(block + valueOffset);
        }
        offset = alignUp(end, 4);
    }
    return nullptr;
}

} // namespace

// Builds the whole block just to measure it, so the result is exactly what GetFileVersionInfoW
// needs for the same record. A return of 0 means failure, with the reason in the last error.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) {
        *lpdwHandle = 0;
    }
    try {
        Record record;
        if (!lookUpRecord(lptstrFilename, record)) {
            return 0;
        }
        return static_cast<DWORD>(buildBlock(record).size());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// Looks the record up again instead of keeping anything from the size call. The caller's buffer is
// written only once the complete block is known to fit.
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen,
                                LPVOID lpData) {
    (void)dwHandle; // ignored, as on Windows
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        Record record;
        if (!lookUpRecord(lptstrFilename, record)) {
            return FALSE;
        }
        const std::vector<unsigned char> block = buildBlock(record);
        // A cut block would claim more than the caller holds; refuse it instead.
        if (dwLen < block.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(lpData, block.data(), block.size());
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Both outputs are cleared before the arguments are checked, so a failed call leaves a null
// pointer and a length of 0. A result points into the caller's own block: it must not be freed and
// lasts only as long as that block.
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (lplpBuffer != nullptr) {
        *lplpBuffer = nullptr;
    }
    if (puLen != nullptr) {
        *puLen = 0;
    }
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* block = static_cast<const unsigned char*>(pBlock);
    BlockHeader header;
    std::memcpy(&header, block, sizeof header);
    // The call is given no length, so the block must hold at least a full header; from there on
    // its own size field is the bound.
    if (header.magic != kBlockMagic || header.size < sizeof header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        const std::vector<std::wstring_view> parts = splitSubBlock(lpSubBlock);
        if (parts.empty()) {
            *lplpBuffer = const_cast<unsigned char*>(block + offsetof(BlockHeader, fixed));
            *puLen = sizeof(VS_FIXEDFILEINFO);
            return TRUE;
        }
        if (parts.size() == 2 && equalsIgnoringAsciiCase(parts[0], L"VarFileInfo") &&
            equalsIgnoringAsciiCase(parts[1], L"Translation")) {
            *lplpBuffer = const_cast<unsigned char*>(block + offsetof(BlockHeader, translation));
            *puLen = sizeof header.translation;
            return TRUE;
        }
        // A different table name or an unknown string name falls through to the error at the end.
        // The length is in characters here, but in bytes for the two binary results above.
        if (parts.size() == 3 && equalsIgnoringAsciiCase(parts[0], L"StringFileInfo") &&
            equalsIgnoringAsciiCase(parts[1], kStringTable)) {
            UINT length = 0;
            if (const WCHAR* value = findString(block, parts[2], length)) {
                *lplpBuffer = const_cast<WCHAR*>(value);
                *puLen = length;
                return TRUE;
            }
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
}
