/* The version record that a shared library of the POSIX build carries in its own file, in
 * place of a Windows version resource.
 *
 * The record is an ELF note in the allocated section ".note.corvane.version", so the linker
 * puts it in a PT_NOTE segment: readable from the memory of a loaded module (through its
 * program headers) and from the file itself, without loading it. The note:
 *
 *   namesz  8, name "Corvane\0"
 *   type    CORVANE_VERSION_NOTE_TYPE
 *   desc    uint32 format (1)
 *           uint16 file version [major, minor, patch, build]
 *           uint16 product version [major, minor, patch, build]
 *           char   original file name, NUL-terminated (padded to 4 bytes after descsz)
 *
 * Native byte order. One library defines its record once, at namespace scope of one unit:
 *
 *   CORVANE_POSIX_VERSION_RECORD(1, 0, 4, 0, "Corvane.dll");
 *
 * The product version is the file version. The numbers must fit 16 bits; the name is a string
 * literal.
 */
#ifndef CORVANE_POSIX_VERSION_RECORD_H
#define CORVANE_POSIX_VERSION_RECORD_H

#include <cstddef>
#include <cstdint>

#define CORVANE_VERSION_NOTE_SECTION ".note.corvane.version"
#define CORVANE_VERSION_NOTE_OWNER "Corvane"
#define CORVANE_VERSION_NOTE_TYPE 0x56524543u
#define CORVANE_VERSION_NOTE_FORMAT 1u

namespace corvane_posix {

/* The fixed part of the note's descriptor; the original file name follows it. */
struct VersionNoteFixed {
    std::uint32_t format;
    std::uint16_t fileVersion[4];
    std::uint16_t productVersion[4];
};

template <std::size_t NameSize> struct VersionNote {
    std::uint32_t namesz;
    std::uint32_t descsz;
    std::uint32_t type;
    char owner[8];
    VersionNoteFixed fixed;
    char fileName[(NameSize + 3) & ~std::size_t(3)];
};

template <unsigned long Major, unsigned long Minor, unsigned long Patch, unsigned long Build,
          std::size_t NameSize>
constexpr VersionNote<NameSize> makeVersionNote(const char (&fileName)[NameSize]) {
    static_assert(Major <= 0xFFFF && Minor <= 0xFFFF && Patch <= 0xFFFF && Build <= 0xFFFF,
                  "each part of a version is 16 bits");
    static_assert(sizeof(CORVANE_VERSION_NOTE_OWNER) == 8, "the owner fills 8 bytes");
    VersionNote<NameSize> note{};
    note.namesz = sizeof(CORVANE_VERSION_NOTE_OWNER);
    note.descsz = static_cast<std::uint32_t>(sizeof(VersionNoteFixed) + NameSize);
    note.type = CORVANE_VERSION_NOTE_TYPE;
    for (std::size_t i = 0; i < sizeof(CORVANE_VERSION_NOTE_OWNER); ++i) {
        note.owner[i] = CORVANE_VERSION_NOTE_OWNER[i];
    }
    note.fixed.format = CORVANE_VERSION_NOTE_FORMAT;
    const std::uint16_t parts[4] = {Major, Minor, Patch, Build};
    for (std::size_t i = 0; i < 4; ++i) {
        note.fixed.fileVersion[i] = parts[i];
        note.fixed.productVersion[i] = parts[i];
    }
    for (std::size_t i = 0; i < NameSize; ++i) {
        note.fileName[i] = fileName[i];
    }
    return note;
}

} // namespace corvane_posix

/* The assembler gives a section whose name starts with ".note" the type SHT_NOTE, and the
   linker gathers allocated notes into a PT_NOTE segment. */
#define CORVANE_POSIX_VERSION_RECORD(major, minor, patch, build, fileName)                         \
    __attribute__((section(CORVANE_VERSION_NOTE_SECTION), used,                                    \
                   aligned(4))) static const auto corvanePosixVersionRecord =                      \
        ::corvane_posix::makeVersionNote<(major), (minor), (patch), (build)>(fileName)

#endif
