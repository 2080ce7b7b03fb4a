/* The layer probes: one table of small cases for every Win32 call (and C runtime call) that
   platform/ provides, each printing one line of what it observed: results, GetLastError
   codes, what is left on disk. Built twice from this one file, against the layer natively and
   against <windows.h> with MinGW-w64 (run under Wine); windows/probes/run-probes compares the
   two outputs line by line, and platform/WINDOWS.md lists the lines allowed to differ.

   Usage: corvane-layer-probes WORK    WORK: an empty directory, in Windows form (Z:\...)
   Every probe works in a directory of its own below WORK. */
#include "Platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Set once in main from the command line, before the first case runs. Besides the per-case
// directories, readOnly() and links() build their paths from it, so those files are shared between
// cases and survive from one to the next.
std::string g_work;

/* Narrow (ASCII) Windows paths below the probe's directory, and their wide forms. */
std::wstring wide(const std::string& text) {
    // Each byte becomes one wide character, which is right for ASCII only: a two-byte UTF-8 letter
    // would come out as two characters. wideNames therefore appends its accented names as wide
    // literals.
    std::wstring out;
    // Reading through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
    // large wide value.
    for (unsigned char c : text)
        out += static_cast<wchar_t>(c);
    return out;
}

// What one case works with: its own directory and the output line it builds up. main makes a fresh
// Probe per case, so no text or path carries over. The setup helpers report a failure in square
// brackets within the line instead of stopping the case.
struct Probe {
    std::string dir;
    std::string out;

    // The narrow form goes to the crt_ calls and the profile calls, w() to the wide Win32 calls.
    // With dir "Z:\\w\\07", p("a") is "Z:\\w\\07\\a"; an empty argument leaves a trailing
    // backslash, which wideNames relies on.
    std::string p(const std::string& relative) const { return dir + "\\" + relative; }
    std::wstring w(const std::string& relative) const { return wide(p(relative)); }

    // Adds one formatted item to the case's line. An item longer than 511 characters is cut by
    // vsnprintf, and items are parted by one space, so the caller passes no separator.
    void note(const char* format, ...) {
        char buffer[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        // No space goes before the first item, so the line main prints has exactly one after the
        // colon.
        if (!out.empty())
            out += ' ';
        out += buffer;
    }
    /* A BOOL result, and the last error when it failed. */
    void result(const char* what, BOOL ok) {
        // Read before note() formats anything, since library calls in there may change the last
        // error. Callers pass the Win32 call itself as the argument where they can: temporaries
        // such as t.w("a") live until the whole statement ends, so their destructors run only
        // after this line. The code is printed for a failure only, as a successful call need not
        // set it.
        const DWORD error = GetLastError();
        if (ok)
            note("%s=ok", what);
        else
            note("%s=fail(%lu)", what, static_cast<unsigned long>(error));
    }

    // Lays down a file with exactly these bytes, replacing what was there. Binary mode matters: in
    // text mode the Windows runtime would turn each line feed into CR LF and spoil the cases that
    // count bytes.
    void write(const std::string& relative, const std::string& content) {
        std::FILE* f = crt_fopen(p(relative).c_str(), "wb");
        if (f == nullptr) {
            note("[cannot write %s]", relative.c_str());
            return;
        }
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // A failure here is noted in the output, since the results that follow in the same case would
    // then describe a different setup.
    void mkdir(const std::string& relative) {
        if (!CreateDirectoryW(w(relative).c_str(), nullptr))
            note("[cannot make %s]", relative.c_str());
    }
    /* What is at a path: absent, a directory, or a file and its bytes. */
    void state(const std::string& relative) {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(w(relative).c_str(), &data);
        // Every failure reads as absent, whatever the error code, so a missing parent and a
        // missing file look alike here. Cases that need the difference print the code through
        // result().
        if (h == INVALID_HANDLE_VALUE) {
            note("%s:absent", relative.c_str());
            return;
        }
        // The attributes are already in data, so the search handle is closed before either kind of
        // entry is handled and no return path below has to do it.
        FindClose(h);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            note("%s:dir", relative.c_str());
            return;
        }
        std::string content;
        // Opened in binary mode so that carriage returns show up in the output rather than being
        // folded into line feeds.
        std::FILE* f = crt_fopen(p(relative).c_str(), "rb");
        if (f != nullptr) {
            char buffer[256];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                content.append(buffer, n);
            std::fclose(f);
        }
        std::string shown;
        for (unsigned char c : content) {
            char hex[8];
            // Bytes outside printable ASCII are shown in hex, so the line stays one line of plain
            // text. The backslash is escaped too, which keeps a literal one apart from an escape:
            // the bytes of "A\\r\\nx" print as A\\x0d\\x0ax, a backslash as \\x5c.
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                shown += static_cast<char>(c);
            } else {
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                shown += hex;
            }
        }
        note("%s:file\"%s\"", relative.c_str(), shown.c_str());
    }
};

// Reduces the attribute bits to the two the cases compare: D for a directory, L for a reparse
// point, "DL" for a link to a directory and "-" for neither. Other bits, such as the archive bit,
// are left out of the output.
std::string attributes(DWORD a) {
    std::string s;
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        s += 'D';
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        s += 'L';
    if (s.empty())
        s = "-";
    return s;
}
// A plain function pointer, so that kCases can be a constant table; whatever a case needs reaches
// it through the Probe or g_work.
typedef void (*ProbeFn)(Probe&);
// One row of the table. The name is only the label at the start of the output line; the directory
// is named after the row's position.
struct Case {
    const char* name;
    ProbeFn run;
};

/* --- Errors ---------------------------------------------------------------------------------- */
void lastErrorRoundTrip(Probe& t) {
    SetLastError(1234);
    t.note("%lu", static_cast<unsigned long>(GetLastError()));
    SetLastError(0);
    t.note("%lu", static_cast<unsigned long>(GetLastError()));
}

/* --- DeleteFileW ----------------------------------------------------------------------------- */
void deleteFile(Probe& t) {
    t.write("a", "a");
    t.result("file", DeleteFileW(t.w("a").c_str()));
    t.state("a");
}
// Two kinds of missing: the name itself, and the directory it should be in. Win32 tells them apart
// as ERROR_FILE_NOT_FOUND (2) and ERROR_PATH_NOT_FOUND (3), so callers may depend on the code and
// not just on the failure.
void deleteMissing(Probe& t) {
    t.result("missing", DeleteFileW(t.w("a").c_str()));
    t.result("parent-missing", DeleteFileW(t.w("no\\a").c_str()));
}
// DeleteFileW is for files; Win32 refuses a directory even when it is empty, and the state line
// shows whether it is still there.
void deleteDirectory(Probe& t) {
    t.mkdir("d");
    t.result("dir", DeleteFileW(t.w("d").c_str()));
    t.state("d");
}

/* --- MoveFileExW ----------------------------------------------------------------------------- */
void moveFileNew(Probe& t) {
    t.write("a", "A");
    t.result("move", MoveFileExW(t.w("a").c_str(), t.w("b").c_str(), 0));
    t.state("a");
    t.state("b");
}
// The attempt without flags comes first because Win32 refuses it and leaves both files in place,
// so the second call can use the same source. The state between them shows whether "b" still holds
// "B".
void moveFileOntoFile(Probe& t) {
    t.write("a", "A");
    t.write("b", "B");
    t.result("flags0", MoveFileExW(t.w("a").c_str(), t.w("b").c_str(), 0));
    t.state("b");
    t.result("replace", MoveFileExW(t.w("a").c_str(), t.w("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    t.state("a");
    t.state("b");
}
// CreateHardLinkW takes the new name first and the existing one second, the reverse of
// MoveFileExW. The calls build on each other: "a2" made by the first is the source of the rename
// at the end, and "b" must still be a separate file until then.
void createHardLink(Probe& t) {
    t.write("a", "A");
    t.write("b", "B");
    t.mkdir("d");
    t.result("new", CreateHardLinkW(t.w("a2").c_str(), t.w("a").c_str(), nullptr));
    t.state("a2");
    t.result("onto-existing", CreateHardLinkW(t.w("b").c_str(), t.w("a").c_str(), nullptr));
    t.state("b");
    t.result("missing", CreateHardLinkW(t.w("c").c_str(), t.w("none").c_str(), nullptr));
    t.result("directory", CreateHardLinkW(t.w("d2").c_str(), t.w("d").c_str(), nullptr));
    t.state("d2");
    // The new name replaces the old one's last name: the content stays.
    t.result("rename-over",
             MoveFileExW(t.w("a2").c_str(), t.w("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    // "b" should now read "A", as "a2" named the same content as "a"; "a" must read "A" as well,
    // since moving one name leaves the other alone.
    t.state("b");
    t.state("a");
}
// The labels give the flag value: MOVEFILE_REPLACE_EXISTING is 1 and MOVEFILE_WRITE_THROUGH is 8,
// so both make 9. The file moved onto "b" is then the source of the second move, so "c" should end
// up holding "A".
void moveFileWriteThrough(Probe& t) {
    t.write("a", "A");
    t.write("b", "B");
    t.result("flags9", MoveFileExW(t.w("a").c_str(), t.w("b").c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    t.state("a");
    t.state("b");
    t.result("flags8", MoveFileExW(t.w("b").c_str(), t.w("c").c_str(), MOVEFILE_WRITE_THROUGH));
    t.state("c");
}
// Renaming a name to itself must not lose the file, even when replacing is allowed, where a
// delete-then-rename would. The closing state of "a" and "d" checks that.
void moveFileOntoItself(Probe& t) {
    t.write("a", "A");
    t.result("flags0", MoveFileExW(t.w("a").c_str(), t.w("a").c_str(), 0));
    t.result("replace", MoveFileExW(t.w("a").c_str(), t.w("a").c_str(), MOVEFILE_REPLACE_EXISTING));
    // The same file spelled differently: the target becomes dir\\.\\a, so a comparison of the two
    // path strings would not see that they match.
    t.result("dotted", MoveFileExW(t.w("a").c_str(), t.w(".\\a").c_str(), 0));
    t.state("a");
    t.mkdir("d");
    t.result("dir", MoveFileExW(t.w("d").c_str(), t.w("d").c_str(), 0));
    t.state("d");
}
// The first move runs before "a" exists, so the source is what is missing. Once it is written,
// only the target's parent directory is missing in the second.
void moveFileMissing(Probe& t) {
    t.result("missing", MoveFileExW(t.w("a").c_str(), t.w("b").c_str(), 0));
    t.write("a", "A");
    t.result("target-parent-missing", MoveFileExW(t.w("a").c_str(), t.w("no\\b").c_str(), 0));
    t.state("a");
}
// The file inside shows that the directory moved with its contents. The replace flag has nothing
// to replace here; it checks that passing it does not get in the way of a directory move.
void moveDirectoryNew(Probe& t) {
    t.mkdir("d");
    t.write("d\\f", "F");
    t.result("move", MoveFileExW(t.w("d").c_str(), t.w("e").c_str(), MOVEFILE_REPLACE_EXISTING));
    t.state("d");
    t.state("e\\f");
}
// Probes an existing directory as the target, without and with the replace flag. The last three
// states tell the possible outcomes apart: refused (d\\f still there, e empty) or replaced or
// merged (e\\f present).
void moveDirectoryOntoDirectory(Probe& t) {
    t.mkdir("d");
    t.write("d\\f", "F");
    t.mkdir("e");
    t.result("flags0", MoveFileExW(t.w("d").c_str(), t.w("e").c_str(), 0));
    t.result("replace", MoveFileExW(t.w("d").c_str(), t.w("e").c_str(), MOVEFILE_REPLACE_EXISTING));
    t.state("d\\f");
    t.state("e");
    t.state("e\\f");
}
// A directory moved onto a file, tried with both flag values. If a call replaced the file, "f"
// would be shown as a directory and "d" as absent.
void moveDirectoryOntoFile(Probe& t) {
    t.mkdir("d");
    t.write("f", "F");
    t.result("flags0", MoveFileExW(t.w("d").c_str(), t.w("f").c_str(), 0));
    t.result("replace", MoveFileExW(t.w("d").c_str(), t.w("f").c_str(), MOVEFILE_REPLACE_EXISTING));
    t.state("d");
    t.state("f");
}
// The reverse of moveDirectoryOntoFile. Both states are needed: a file placed inside "d" would
// leave "d" a directory while "f" disappeared.
void moveFileOntoDirectory(Probe& t) {
    t.write("f", "F");
    t.mkdir("d");
    t.result("flags0", MoveFileExW(t.w("f").c_str(), t.w("d").c_str(), 0));
    t.result("replace", MoveFileExW(t.w("f").c_str(), t.w("d").c_str(), MOVEFILE_REPLACE_EXISTING));
    t.state("f");
    t.state("d");
}
// MOVEFILE_COPY_ALLOWED is not passed, so Win32 may not fall back on copying and deleting to reach
// another drive. The state checks that the source is still there after the attempt.
void moveFileOtherDrive(Probe& t) {
    t.write("a", "A");
    t.result("drive-q", MoveFileExW(t.w("a").c_str(), L"Q:\\corvane-probe-b", 0));
    t.state("a");
}

/* --- MoveFileW ------------------------------------------------------------------------------- */
void moveFileW(Probe& t) {
    t.write("a", "A");
    t.write("b", "B");
    t.result("onto-existing", MoveFileW(t.w("a").c_str(), t.w("b").c_str()));
    t.result("new", MoveFileW(t.w("a").c_str(), t.w("c").c_str()));
    t.state("a");
    t.state("b");
    t.state("c");
}

/* --- CopyFileExW / CopyFileW ----------------------------------------------------------------- */
void copyFileEx(Probe& t) {
    t.write("a", "A\r\nx");
    t.result("new", CopyFileExW(t.w("a").c_str(), t.w("b").c_str(), nullptr, nullptr, nullptr,
                                COPY_FILE_FAIL_IF_EXISTS));
    t.state("b");
    t.write("c", "C");
    t.result("existing", CopyFileExW(t.w("a").c_str(), t.w("c").c_str(), nullptr, nullptr, nullptr,
                                     COPY_FILE_FAIL_IF_EXISTS));
    t.state("c");
    t.result("overwrite",
             CopyFileExW(t.w("a").c_str(), t.w("c").c_str(), nullptr, nullptr, nullptr, 0));
    t.state("c");
}
// The last argument is FALSE throughout, so an existing target is not a reason to refuse; what
// fails here fails for the missing path or the directory. "a" is written after the first call so
// that the second has a source and lacks only the target's parent.
void copyFileMissing(Probe& t) {
    t.result("missing", CopyFileW(t.w("a").c_str(), t.w("b").c_str(), FALSE));
    t.write("a", "A");
    t.result("target-parent-missing", CopyFileW(t.w("a").c_str(), t.w("no\\b").c_str(), FALSE));
    t.mkdir("d");
    t.result("source-dir", CopyFileW(t.w("d").c_str(), t.w("e").c_str(), FALSE));
    t.state("e");
    t.result("onto-dir", CopyFileW(t.w("a").c_str(), t.w("d").c_str(), FALSE));
    t.state("d");
}
// The third argument is bFailIfExists: TRUE should leave "B" in place, and FALSE should replace it
// with "A" while the source stays.
void copyFileW(Probe& t) {
    t.write("a", "A");
    t.write("b", "B");
    t.result("fail-if-exists", CopyFileW(t.w("a").c_str(), t.w("b").c_str(), TRUE));
    t.state("b");
    t.result("overwrite", CopyFileW(t.w("a").c_str(), t.w("b").c_str(), FALSE));
    t.state("a");
    t.state("b");
}

/* A file without write permission (read-only), which run-probes lays in WORK as "ro-N" for
   N = 1..5 before the probes run, mode 0444. */
std::string readOnly(int n) {
    // Each number belongs to one case, because these files are overwritten, moved or deleted by
    // the case that uses them: 1 is copied onto, 2 moved onto, 3 deleted, 4 renamed and 5 removed
    // through the C runtime. A new case needs a number of its own.
    return g_work + "\\ro-" + std::to_string(n);
}
// Does the work of Probe::state for a file outside the case's directory, which p() and w() cannot
// reach. It reads at most 16 bytes, enough for short contents only.
void readOnlyState(Probe& t, int n) {
    std::FILE* f = crt_fopen(readOnly(n).c_str(), "rb");
    char buffer[16];
    const std::size_t got = f != nullptr ? std::fread(buffer, 1, sizeof buffer, f) : 0;
    if (f != nullptr)
        std::fclose(f);
    // The buffer has no terminator, so the precision limits the output to the bytes read. For an
    // absent file that count is 0 and the unset buffer is not looked at.
    t.note("ro-%d:%s\"%.*s\"", n, f != nullptr ? "file" : "absent", static_cast<int>(got), buffer);
}
// Copying onto a file writes into it, so the target's read-only mark stands in the way; the
// contents afterwards show whether it held.
void readOnlyCopyOnto(Probe& t) {
    t.write("a", "NEW");
    t.result("copy-onto", CopyFileW(t.w("a").c_str(), wide(readOnly(1)).c_str(), FALSE));
    readOnlyState(t, 1);
}
// Unlike a copy, a replacing move need not write to the old file, only take over its name, so a
// platform may answer differently from readOnlyCopyOnto. The state of "a" shows whether the source
// was used up.
void readOnlyMoveOnto(Probe& t) {
    t.write("a", "NEW");
    t.result("move-onto",
             MoveFileExW(t.w("a").c_str(), wide(readOnly(2)).c_str(), MOVEFILE_REPLACE_EXISTING));
    readOnlyState(t, 2);
    t.state("a");
}
// Win32 refuses to delete a read-only file, whereas a POSIX system looks at the directory's
// permissions and not at the file's.
void readOnlyDelete(Probe& t) {
    t.result("delete", DeleteFileW(wide(readOnly(3)).c_str()));
    readOnlyState(t, 3);
}
// The same question as readOnlyDelete, put through the C runtime. The return value is printed as
// it is, with no Win32 error code beside it.
void readOnlyCrtRemove(Probe& t) {
    t.note("crt-remove=%d", crt_remove(readOnly(5).c_str()));
    readOnlyState(t, 5);
}
// Renaming a read-only file is allowed in Win32. Opening the result for appending then shows
// whether the mark went along to the new name; the handle is closed without writing, so the
// contents stay as they were.
void readOnlyMove(Probe& t) {
    t.result("rename", MoveFileExW(wide(readOnly(4)).c_str(), t.w("moved").c_str(), 0));
    t.state("moved");
    std::FILE* f = crt_fopen(t.p("moved").c_str(), "ab");
    t.note("open-for-append=%s", f != nullptr ? "ok" : "fail");
    if (f != nullptr)
        std::fclose(f);
}

/* --- ReplaceFileW ---------------------------------------------------------------------------- */
void replaceFile(Probe& t) {
    t.write("old", "OLD");
    t.write("new", "NEW");
    t.result("replace",
             ReplaceFileW(t.w("old").c_str(), t.w("new").c_str(), nullptr, 0, nullptr, nullptr));
    t.state("old");
    t.state("new");
}
// ReplaceFileW needs an existing file to replace, where MoveFileExW would simply rename. The
// states show whether the replacement file survives the refusal.
void replaceFileMissing(Probe& t) {
    t.write("new", "NEW");
    t.result("replaced-missing",
             ReplaceFileW(t.w("old").c_str(), t.w("new").c_str(), nullptr, 0, nullptr, nullptr));
    t.state("old");
    t.state("new");
}

/* --- CreateFileW, FlushFileBuffers, CloseHandle ---------------------------------------------- */
void createFileOpenExisting(Probe& t) {
    t.write("a", "A");
    HANDLE h = CreateFileW(t.w("a").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    t.result("open", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        t.result("flush", FlushFileBuffers(h));
        t.result("close", CloseHandle(h));
    }
    t.state("a");
}
// OPEN_EXISTING never creates, so both calls report why there was nothing to open: first the name
// is missing, then its directory. Comparing the handle does not touch the last error, so result()
// still sees the code of the call above it.
void createFileMissing(Probe& t) {
    HANDLE h = CreateFileW(t.w("a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    t.result("missing", h != INVALID_HANDLE_VALUE);
    h = CreateFileW(t.w("no\\a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    t.result("parent-missing", h != INVALID_HANDLE_VALUE);
}
// Win32 opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The same path is tried without the
// flag and with it, so the flag is the only difference between the two results.
void createFileDirectory(Probe& t) {
    t.mkdir("d");
    HANDLE h = CreateFileW(t.w("d").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    t.result("plain", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = CreateFileW(t.w("d").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    t.result("backup-semantics", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        t.result("close", CloseHandle(h));
}
/* FlushFileBuffers of a handle opened for reading only. */
void flushReadOnlyHandle(Probe& t) {
    t.mkdir("d");
    t.write("f", "F");
    HANDLE h = CreateFileW(t.w("d").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The && skips the flush when the open failed, so the error printed is then that of
    // CreateFileW. Otherwise it is the flush's own: Win32 wants write access for it and answers
    // ERROR_ACCESS_DENIED (5) without.
    t.result("directory", h != INVALID_HANDLE_VALUE && FlushFileBuffers(h));
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = CreateFileW(t.w("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    t.result("file", h != INVALID_HANDLE_VALUE && FlushFileBuffers(h));
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

/* --- CreateFileW dispositions, WriteFile, ReadFile, LockFileEx, GetFileInformationByHandle -- */
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Opens a path in the case's directory with full sharing and ordinary attributes, leaving access
// and disposition to the caller. The caller checks for INVALID_HANDLE_VALUE and closes the handle.
// Directories need another flag and do not go through here.
HANDLE openWith(Probe& t, const char* relative, DWORD access, DWORD disposition) {
    return CreateFileW(t.w(relative).c_str(), access, kShareAll, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
void writeText(Probe& t, HANDLE h, const char* text) {
    // Starts at a value no text used here would produce, so the output tells a call that sets the
    // count to 0 from one that leaves it alone.
    DWORD written = 99;
    t.result("write", WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr));
    t.note("written=%lu", static_cast<unsigned long>(written));
}
// Goes through the dispositions on one file, and the order matters: the first CREATE_NEW makes
// "n", the second must find it there, and CREATE_ALWAYS needs its three bytes to truncate.
void createFileDispositions(Probe& t) {
    HANDLE h = openWith(t, "n", GENERIC_WRITE, CREATE_NEW);
    t.result("create-new", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        writeText(t, h, "new");
        CloseHandle(h);
    }
    h = openWith(t, "n", GENERIC_WRITE, CREATE_NEW);
    t.result("create-new-existing", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    t.state("n");
    // Two bytes are written where three were: after proper truncation the file reads "ab", without
    // it "abw". The result prints just "ok", so the ERROR_ALREADY_EXISTS that Win32 sets on this
    // success does not appear.
    h = openWith(t, "n", GENERIC_WRITE, CREATE_ALWAYS);
    t.result("create-always-existing", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        writeText(t, h, "ab");
        CloseHandle(h);
    }
    t.state("n");
    // OPEN_ALWAYS creates a missing file, so "o" should exist and be empty although nothing was
    // written to it.
    h = openWith(t, "o", GENERIC_WRITE, OPEN_ALWAYS);
    t.result("open-always-missing", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    t.state("o");
    h = openWith(t, "no\\x", GENERIC_WRITE, CREATE_NEW);
    t.result("create-new-parent-missing", h != INVALID_HANDLE_VALUE);
}
// Checks access rights in both directions: a read through a handle opened for writing, and later a
// write through one opened for reading. The closing state should still read "hello".
void writeAndReadFile(Probe& t) {
    HANDLE h = openWith(t, "f", GENERIC_WRITE, CREATE_ALWAYS);
    t.result("create", h != INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE)
        return;
    writeText(t, h, "hello");
    char buffer[16];
    DWORD read = 99;
    t.result("read-on-write-handle", ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    t.result("flush", FlushFileBuffers(h));
    CloseHandle(h);
    // A new handle starts at offset 0; the first one stood after the five bytes it had written and
    // had no read access anyway.
    h = openWith(t, "f", GENERIC_READ, OPEN_EXISTING);
    t.result("open", h != INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE)
        return;
    read = 99;
    t.result("read", ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    // The text is limited to the bytes read, as the buffer has no terminator. A count of 16 or
    // more prints no text, so the 99 of a counter left untouched cannot run past the buffer.
    t.note("read=%lu\"%.*s\"", static_cast<unsigned long>(read),
           static_cast<int>(read < 16 ? read : 0), buffer);
    read = 99;
    // All five bytes have been read, so this read starts at the end. Win32 reports that as success
    // with a count of 0 and not as an error; resetting the counter to 99 first makes the 0
    // visible.
    t.result("read-at-end", ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    t.note("read=%lu", static_cast<unsigned long>(read));
    writeText(t, h, "x");
    CloseHandle(h);
    t.state("f");
}
// FILE_APPEND_DATA without FILE_WRITE_DATA sends writes to the end of the file, though each round
// opens a new handle at offset 0. Without that the second text would overwrite the first; the file
// should read one, two, three, each followed by \\x0a.
void appendData(Probe& t) {
    t.write("a", "one\n");
    for (const char* text : {"two\n", "three\n"}) {
        HANDLE h = openWith(t, "a", FILE_APPEND_DATA, OPEN_ALWAYS);
        t.result("open", h != INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) {
            writeText(t, h, text);
            CloseHandle(h);
        }
    }
    t.state("a");
}
// Two handles in one process compete for the same byte. Win32 locks belong to the handle, so "b"
// must be refused while "a" holds the lock; a lock owned by the whole process would let it
// through.
void lockFile(Probe& t) {
    t.write("l", "lock");
    HANDLE a = openWith(t, "l", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    HANDLE b = openWith(t, "l", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    t.result("open", a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE)
        return;
    // LOCKFILE_FAIL_IMMEDIATELY is essential: without it the refused request would wait for a lock
    // that this same thread holds, and the run would hang.
    const DWORD exclusive = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    OVERLAPPED o;
    // The structure carries the offset of the range, so zeros mean byte 0; the arguments 1, 0 are
    // the low and high halves of the length, one byte. It is cleared again before each call, as a
    // call may write to it.
    std::memset(&o, 0, sizeof o);
    t.result("lock-a", LockFileEx(a, exclusive, 0, 1, 0, &o));
    std::memset(&o, 0, sizeof o);
    t.result("lock-b", LockFileEx(b, exclusive, 0, 1, 0, &o));
    std::memset(&o, 0, sizeof o);
    t.result("unlock-a", UnlockFileEx(a, 0, 1, 0, &o));
    std::memset(&o, 0, sizeof o);
    t.result("lock-b-again", LockFileEx(b, exclusive, 0, 1, 0, &o));
    // Closed without unlocking on purpose for the next step: "a" can get the lock only if closing
    // "b" gave it up.
    CloseHandle(b);
    std::memset(&o, 0, sizeof o);
    t.result("lock-a-after-close", LockFileEx(a, exclusive, 0, 1, 0, &o));
    CloseHandle(a);
}
// Two handles to one file and one to a directory, to check that the identity fields agree for the
// first two and differ for the third.
void fileInformation(Probe& t) {
    t.write("f", "12345");
    t.mkdir("d");
    HANDLE a = openWith(t, "f", GENERIC_READ, OPEN_EXISTING);
    HANDLE b = openWith(t, "f", GENERIC_READ, OPEN_EXISTING);
    // Opened directly and not through openWith, because a directory needs
    // FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE d = CreateFileW(t.w("d").c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    t.result("open",
             a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE && d != INVALID_HANDLE_VALUE);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE || d == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION x, y, z;
    t.result("info", GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
                         GetFileInformationByHandle(d, &z));
    // The file should show size=5 and links=1. Index and volume numbers depend on the disk, so
    // only the outcome of comparing them is printed; a file is the same when both halves of the
    // index and the volume serial number match.
    t.note("size=%lu links=%lu attr=%s same=%s dir=%s other=%s",
           static_cast<unsigned long>(x.nFileSizeLow), static_cast<unsigned long>(x.nNumberOfLinks),
           attributes(x.dwFileAttributes).c_str(),
           x.nFileIndexLow == y.nFileIndexLow && x.nFileIndexHigh == y.nFileIndexHigh &&
                   x.dwVolumeSerialNumber == y.dwVolumeSerialNumber
               ? "yes"
               : "no",
           attributes(z.dwFileAttributes).c_str(),
           x.nFileIndexLow == z.nFileIndexLow && x.nFileIndexHigh == z.nFileIndexHigh ? "same"
                                                                                      : "differs");
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(d);
}

/* --- CreateDirectoryW / RemoveDirectoryW ----------------------------------------------------- */
void createDirectory(Probe& t) {
    t.result("new", CreateDirectoryW(t.w("d").c_str(), nullptr));
    t.result("existing", CreateDirectoryW(t.w("d").c_str(), nullptr));
    t.result("parent-missing", CreateDirectoryW(t.w("no\\d").c_str(), nullptr));
    t.write("f", "F");
    t.result("over-file", CreateDirectoryW(t.w("f").c_str(), nullptr));
    t.state("d");
    t.state("f");
}
// "d" keeps its file through the first four calls, so it is both the non-empty directory and the
// home of the file passed as "a-file".
void removeDirectory(Probe& t) {
    t.mkdir("d");
    t.write("d\\f", "F");
    t.result("not-empty", RemoveDirectoryW(t.w("d").c_str()));
    t.result("missing", RemoveDirectoryW(t.w("e").c_str()));
    t.result("parent-missing", RemoveDirectoryW(t.w("no\\e").c_str()));
    t.result("a-file", RemoveDirectoryW(t.w("d\\f").c_str()));
    // Removing the file leaves emptiness as the only difference between the first call and the
    // last.
    DeleteFileW(t.w("d\\f").c_str());
    t.result("empty", RemoveDirectoryW(t.w("d").c_str()));
    t.state("d");
}

// CreateDirectoryExW takes the template first and the new directory second. Apart from the
// template the steps match createDirectory, so the results can be set side by side.
void createDirectoryEx(Probe& t) {
    t.mkdir("template");
    t.result("new", CreateDirectoryExW(t.w("template").c_str(), t.w("d").c_str(), nullptr));
    t.result("existing", CreateDirectoryExW(t.w("template").c_str(), t.w("d").c_str(), nullptr));
    t.result("parent-missing",
             CreateDirectoryExW(t.w("template").c_str(), t.w("no\\f").c_str(), nullptr));
    t.state("d");
}
// The state of "e" shows whether the directory is made in spite of the missing template.
void createDirectoryExNoTemplate(Probe& t) {
    t.result("template-missing",
             CreateDirectoryExW(t.w("none").c_str(), t.w("e").c_str(), nullptr));
    t.state("e");
}

/* --- FindFirstFileW / FindFirstFileExW / FindNextFileW / FindClose -------------------------- */
std::string narrow(const WCHAR* name) {
    std::string s;
    for (; *name; ++name)
        s += *name < 0x80 ? static_cast<char>(*name) : '?';
    return s;
}
/* The listing's names in the order found, with their attribute letters. */
void list(Probe& t, const char* label, HANDLE h, WIN32_FIND_DATAW& data) {
    if (h == INVALID_HANDLE_VALUE) {
        // The search failed in the caller, and passing FALSE prints the error code it left behind.
        t.result(label, FALSE);
        return;
    }
    std::string names;
    int count = 0;
    BOOL more = TRUE;
    while (more) {
        // data already holds an entry on the first pass, so it is recorded before FindNextFileW
        // overwrites it; fetching first would lose the first name.
        names +=
            (count++ ? "," : "") + narrow(data.cFileName) + "/" + attributes(data.dwFileAttributes);
        more = FindNextFileW(h, &data);
    }
    t.note("%s=[%s]", label, names.c_str());
    // FindNextFileW returns FALSE at the end and on an error alike, and this prints the code that
    // tells which: ERROR_NO_MORE_FILES (18) for a complete listing.
    t.result("end", FALSE);
    t.result("close", FindClose(h));
}
void findListing(Probe& t) {
    t.mkdir("d");
    t.write("d\\f", "F");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("d\\*").c_str(), &data);
    list(t, "list", h, data);
}
// The names are chosen so that the order gives away how it came about. As created: b, C, a, _x,
// B2. By byte value: B2, C, _x, a, b. Compared in upper case: a, b, B2, C, _x. Compared in lower
// case, _x would come first.
void findListingOrder(Probe& t) {
    t.mkdir("d");
    for (const char* name : {"b", "C", "a", "_x", "B2"})
        t.write(std::string("d\\") + name, name);
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("d\\*").c_str(), &data);
    list(t, "list", h, data);
}
// FindExInfoBasic asks for entries without the short 8.3 name; names and attributes should be the
// same as from the standard level.
void findListingBasic(Probe& t) {
    t.mkdir("d");
    t.mkdir("d\\sub");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(t.w("d\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
    list(t, "list", h, data);
}
// A path without a wildcard matches a single entry, so FindNextFileW should fail at once. For a
// directory it describes the directory itself and not what is inside.
void findExact(Probe& t) {
    t.mkdir("d");
    t.write("d\\f", "12345");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("d\\f").c_str(), &data);
    t.result("exact", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        t.note("name=%s attr=%s size=%lu", narrow(data.cFileName).c_str(),
               attributes(data.dwFileAttributes).c_str(),
               static_cast<unsigned long>(data.nFileSizeLow));
        t.result("next", FindNextFileW(h, &data));
        t.result("close", FindClose(h));
    }
    h = FindFirstFileW(t.w("d").c_str(), &data);
    t.result("dir", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        t.note("name=%s attr=%s", narrow(data.cFileName).c_str(),
               attributes(data.dwFileAttributes).c_str());
        FindClose(h);
    }
}
// Separates the ways to find nothing: a missing name in an existing directory, a missing directory
// with a plain name, and one with a wildcard. The last path names an existing directory but ends
// in a backslash, which FindFirstFileW does not accept.
void findMissing(Probe& t) {
    t.mkdir("d");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("d\\none").c_str(), &data);
    t.result("missing", h != INVALID_HANDLE_VALUE);
    h = FindFirstFileW(t.w("no\\none").c_str(), &data);
    t.result("parent-missing", h != INVALID_HANDLE_VALUE);
    h = FindFirstFileW(t.w("no\\*").c_str(), &data);
    t.result("list-missing", h != INVALID_HANDLE_VALUE);
    h = FindFirstFileW(t.w("d\\").c_str(), &data);
    t.result("trailing-separator", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
}
// The file is asked for in capitals. If it is found, the printed name tells whether the call
// returns the spelling on disk, "Mixed", or echoes the one asked for.
void findCase(Probe& t) {
    t.write("Mixed", "M");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("MIXED").c_str(), &data);
    t.result("other-case", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        t.note("name=%s", narrow(data.cFileName).c_str());
        FindClose(h);
    }
}
// A pattern that is more than a bare star; only whether it matches is printed.
void findWildcard(Probe& t) {
    t.write("a.txt", "A");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("*.txt").c_str(), &data);
    t.result("star-dot-txt", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
}

/* Path forms: separators, a trailing separator, a file taken for a directory. */
void pathForms(Probe& t) {
    t.result("mkdir-trailing-separator", CreateDirectoryW(t.w("d\\").c_str(), nullptr));
    t.write("d\\f", "F");
    // The result mixes both separators: backslashes from the directory and w(), a forward slash
    // before the last name.
    std::wstring slashed = t.w("d/f");
    // The lambda runs while the argument is evaluated, so the search is over before result() reads
    // the last error. On failure it returns without another Win32 call, which leaves the code of
    // FindFirstFileW in place.
    t.result("find-forward-slash", [&] {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(slashed.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE)
            return FALSE;
        FindClose(h);
        return TRUE;
    }());
    t.result("move-into-itself", MoveFileExW(t.w("d").c_str(), t.w("d\\sub").c_str(), 0));
    t.state("d");
    // "d" still holds "f", so this must fail for being non-empty; after the file is deleted, the
    // same path with its trailing separator has no such reason to fail.
    t.result("rmdir-trailing-separator", RemoveDirectoryW(t.w("d\\").c_str()));
    DeleteFileW(t.w("d\\f").c_str());
    t.result("rmdir-trailing-separator-empty", RemoveDirectoryW(t.w("d\\").c_str()));
    t.state("d");
}
/* A file taken for a directory. */
void fileAsDirectory(Probe& t) {
    t.write("f", "F");
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(t.w("f\\*").c_str(), &data);
    t.result("list-a-file", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    t.result("delete-trailing-separator", DeleteFileW(t.w("f\\").c_str()));
    t.state("f");
}
/* A copy keeps the modification time and the size. */
void copyKeepsTime(Probe& t) {
    t.write("a", "0123456789");
    // Longer than a second, so a copy stamped with the current time would differ from the source
    // even where times are kept in whole seconds. A shorter pause could make a wrong result look
    // right.
    Sleep(1100);
    t.result("copy", CopyFileW(t.w("a").c_str(), t.w("b").c_str(), TRUE));
    WIN32_FIND_DATAW x, y;
    HANDLE h = FindFirstFileW(t.w("a").c_str(), &x);
    HANDLE k = FindFirstFileW(t.w("b").c_str(), &y);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    if (k != INVALID_HANDLE_VALUE)
        FindClose(k);
    // Both halves of the 64-bit time are compared, and a missing entry counts as "no". Each
    // structure is read only after its own handle proved valid; the size should be 10.
    t.note("same-time=%s size=%lu",
           h != INVALID_HANDLE_VALUE && k != INVALID_HANDLE_VALUE &&
                   x.ftLastWriteTime.dwLowDateTime == y.ftLastWriteTime.dwLowDateTime &&
                   x.ftLastWriteTime.dwHighDateTime == y.ftLastWriteTime.dwHighDateTime
               ? "yes"
               : "no",
           k != INVALID_HANDLE_VALUE ? static_cast<unsigned long>(y.nFileSizeLow) : 0ul);
}

/* Symbolic links, which run-probes lays in WORK\\links: target-file ("T"), link-file to it,
   target-dir and link-dir to it. */
std::string links(const char* name) {
    return g_work + "\\links\\" + name;
}
// The name serves as both path and label. FindFirstFileW describes a link itself and not its
// target, so a link to a directory should print DL and its target D.
void attributesOf(Probe& t, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(wide(links(name)).c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) {
            t.result(name, FALSE);
            continue;
        }
        t.note("%s=%s", name, attributes(data.dwFileAttributes).c_str());
        FindClose(h);
    }
}
void linkAttributes(Probe& t) {
    attributesOf(t, {"link-dir", "target-dir", "target-file"});
}
// One case gives one output line, so a difference in how file links are reported stays out of the
// line of linkAttributes.
void linkFileAttributes(Probe& t) {
    attributesOf(t, {"link-file"});
}
// COPY_FILE_COPY_SYMLINK asks for a copy of the link itself, while the plain CopyFileW follows the
// link and should leave a regular file holding "T".
void linkCopy(Probe& t) {
    t.result("copy-link", CopyFileExW(wide(links("link-file")).c_str(), t.w("as-link").c_str(),
                                      nullptr, nullptr, nullptr, COPY_FILE_COPY_SYMLINK));
    t.result("copy-followed",
             CopyFileW(wide(links("link-file")).c_str(), t.w("followed").c_str(), TRUE));
    t.state("followed");
}
// Must come after the other link cases in kCases, because it deletes the links they look at. Win32
// removes a file link with DeleteFileW and a directory link with RemoveDirectoryW; the loop checks
// that only the links go and both targets stay.
void linkRemove(Probe& t) {
    t.result("delete-file-link", DeleteFileW(wide(links("link-file")).c_str()));
    t.result("rmdir-dir-link", RemoveDirectoryW(wide(links("link-dir")).c_str()));
    for (const char* name : {"link-file", "link-dir", "target-file", "target-dir"}) {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(wide(links(name)).c_str(), &data);
        t.note("%s:%s", name, h == INVALID_HANDLE_VALUE ? "absent" : "present");
        if (h != INVALID_HANDLE_VALUE)
            FindClose(h);
    }
}

/* --- Process --------------------------------------------------------------------------------- */
void sleepAndProcess(Probe& t) {
    Sleep(20);
    t.note("slept");
    t.note("pid=%s", GetCurrentProcessId() != 0 ? "nonzero" : "zero");
}
void moduleFileName(Probe& t) {
    char path[1024];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA returns the buffer size when the path does not fit, so the text is used
    // only when the length is smaller. The first three characters are the drive, such as "Z:\\".
    std::string name(path, length < sizeof path ? length : 0);
    t.note("length-matches=%s drive=%s", length == std::strlen(path) ? "yes" : "no",
           name.substr(0, 3).c_str());
}
// The file name after the last backslash, or the whole text if there is none. As a case of its own
// it has its own output line, apart from the length and drive checks.
void moduleFileNameBase(Probe& t) {
    char path[1024];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string name(path, length < sizeof path ? length : 0);
    const std::string::size_type slash = name.rfind('\\');
    t.note("base=%s", (slash == std::string::npos ? name : name.substr(slash + 1)).c_str());
}
void moduleFileNameCut(Probe& t) {
    char small[4];
    // Filled with a letter so that a zero in the last place can only have come from the call. Four
    // bytes hold at most three characters and the terminator, far less than a full path.
    std::memset(small, 'x', sizeof small);
    const DWORD cut = GetModuleFileNameA(nullptr, small, sizeof small);
    t.note("cut=%lu nul=%s", static_cast<unsigned long>(cut), small[3] == '\0' ? "yes" : "no");
}

/* --- GetPrivateProfileStringA ---------------------------------------------------------------- */
const char* const kIni = "; a comment\r\n"
                         "[Main]\r\n"
                         "Key=Value\r\n"
                         "  Spaced  =   blanks around   \r\n"
                         "Quoted=\"in quotes\"\r\n"
                         "Single='single'\r\n"
                         "Empty=\r\n"
                         "Twice=first\r\n"
                         "Twice=second\r\n"
                         ";Hidden=commented\r\n"
                         "NoEquals\r\n"
                         "Long=0123456789\r\n"
                         "Lower=Mixed Case\r\n"
                         "[ Spaced Section ]\r\n"
                         "Inner=found\r\n"
                         "[main]\r\n"
                         "Later=second section\r\n"
                         "Key=from second\r\n";
// Looks up one key in the case's t.ini, which must have been written before. The full path
// matters, as Win32 looks for a bare file name in the Windows directory. "dflt" in the output
// means the key was not found; size may be lowered to force a cut but must not exceed the 64 bytes
// of value. A hit prints as Main/Key=5:"Value".
void profileCase(Probe& t, const char* section, const char* key, DWORD size = 64) {
    char value[64];
    std::memset(value, '#', sizeof value);
    const DWORD n =
        GetPrivateProfileStringA(section, key, "dflt", value, size, t.p("t.ini").c_str());
    t.note("%s/%s=%lu:\"%s\"", section, key, static_cast<unsigned long>(n), value);
}
// The first two lookups differ only in case and should agree. "Spaced" shows whether the blanks
// around key and value are dropped, "Lower" whether the value keeps its case and inner blank.
void profileKeys(Probe& t) {
    t.write("t.ini", kIni);
    profileCase(t, "Main", "Key");
    profileCase(t, "MAIN", "key");
    profileCase(t, "Main", "Spaced");
    profileCase(t, "Main", "Lower");
}
// Shows whether a surrounding pair of quotes is removed, whether a key with nothing after "="
// gives an empty value and not the default, and which of two equal keys counts.
void profileValues(Probe& t) {
    t.write("t.ini", kIni);
    profileCase(t, "Main", "Quoted");
    profileCase(t, "Main", "Single");
    profileCase(t, "Main", "Empty");
    profileCase(t, "Main", "Twice");
}
// The ways a lookup can miss: a commented-out line, an unknown key, an unknown section, a line
// without "=", and finally a file that does not exist.
void profileMissing(Probe& t) {
    t.write("t.ini", kIni);
    profileCase(t, "Main", "Hidden");
    profileCase(t, "Main", "None");
    profileCase(t, "None", "Key");
    profileCase(t, "Main", "NoEquals");
    char value[16];
    const DWORD n = GetPrivateProfileStringA("Main", "Key", "dflt", value, sizeof value,
                                             t.p("absent.ini").c_str());
    t.note("no-file=%lu:\"%s\"", static_cast<unsigned long>(n), value);
}
// The value has 10 characters. A size of 5 leaves room for 4 and the terminator, 11 fits exactly
// and 12 has one to spare. Win32 returns size - 1 for a cut value, so a return of 10 with size 11
// looks like a cut although nothing is lost; the third call shows the difference.
void profileCut(Probe& t) {
    t.write("t.ini", kIni);
    profileCase(t, "Main", "Long", 5);
    profileCase(t, "Main", "Long", 11);
    profileCase(t, "Main", "Long", 12);
}
// Blanks on either side of the comparison: the header in the file has them and is asked for
// without and with them, then a plain header and key are asked for with blanks added.
void profileSpacedSection(Probe& t) {
    t.write("t.ini", kIni);
    profileCase(t, "Spaced Section", "Inner");
    profileCase(t, " Spaced Section ", "Inner");
    profileCase(t, " Main ", " Key ");
}
/* The enumeration forms: the section names, and the keys of a section. */
void listing(Probe& t, const char* section) {
    char value[256];
    std::memset(value, '#', sizeof value);
    const DWORD n = GetPrivateProfileStringA(section, nullptr, "dflt", value, sizeof value,
                                             t.p("t.ini").c_str());
    std::string shown;
    // Goes one place past the returned count to show the closing terminator, without leaving the
    // buffer. Zeros print as "|", and a "#" marks a byte the call did not write. For keys k1 and
    // k2 with a count of 6 this gives k1|k2||.
    for (DWORD i = 0; i < n + 1 && i < sizeof value; ++i)
        shown += value[i] == '\0' ? '|' : value[i];
    t.note("%s=%lu:%s", section != nullptr ? section : "(sections)", static_cast<unsigned long>(n),
           shown.c_str());
}
// A null section asks for the section names, a named one for its keys. The second header is
// written with blanks inside the brackets, so the output shows whether they are kept in the names
// and matter when asking for "B".
void profileListing(Probe& t) {
    t.write("t.ini", "[A]\r\nk1=1\r\nk2=2\r\n[ B ]\r\nx=1\r\n");
    listing(t, nullptr);
    listing(t, "A");
    listing(t, "B");
}
/* A section that is not there: none of that name, and one asked for with blanks (the names of
   a list of keys are taken as given). */
void profileListingMissing(Probe& t) {
    t.write("t.ini", "[A]\r\nk1=1\r\n[ B ]\r\nx=1\r\n");
    listing(t, "None");
    listing(t, " B ");
}
// "Later" occurs only in the second [main], so it is found only if the lookup goes on past the
// first section of that name. "Key" is in both: "Value" means the first one counts, "from second"
// the other.
void profileRepeatedSection(Probe& t) {
    t.write("t.ini", kIni);
    profileCase(t, "Main", "Later");
    profileCase(t, "main", "Key");
}
// The same lookups on lines ending in a bare line feed, with blanks around the second value to see
// that trimming works there too.
void profileLineFeeds(Probe& t) {
    t.write("t.ini", "[A]\nx=1\ny = 2 \n");
    profileCase(t, "A", "x");
    profileCase(t, "A", "y");
}

/* --- GetFileVersionInfo* / VerQueryValueW ---------------------------------------------------- */
void versionMissing(Probe& t) {
    // Starts at 7 to show whether the call writes to it even when it fails.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(t.w("none.dll").c_str(), &handle);
    const DWORD error = GetLastError();
    t.note("size=%lu handle=%lu error=%lu", static_cast<unsigned long>(size),
           static_cast<unsigned long>(handle), static_cast<unsigned long>(error));
    char buffer[64];
    t.result("info", GetFileVersionInfoW(t.w("none.dll").c_str(), 0, sizeof buffer, buffer));
}

/* --- MultiByteToWideChar / WideCharToMultiByte ----------------------------------------------- */
std::string codes(const WCHAR* text, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        char hex[12];
        std::snprintf(hex, sizeof hex, "%s%04x", i ? "," : "", static_cast<unsigned>(text[i]));
        s += hex;
    }
    return s;
}
std::string bytes(const char* text, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        char hex[8];
        // The cast to unsigned char matters: a negative char would be extended to an int and print
        // as ffffffe9 instead of e9.
        std::snprintf(hex, sizeof hex, "%s%02x", i ? "," : "", static_cast<unsigned char>(text[i]));
        s += hex;
    }
    return s;
}
// Converts twice, first with no buffer to get the size needed and then for real, and prints both
// counts; they should agree. A length of -1 means the text ends at its zero, which is converted
// and counted too: "abc" gives 4/4, ending in 0000. The text must fit 32 units.
void toWide(Probe& t, const char* label, UINT page, const char* text, int length) {
    WCHAR out[32];
    const int needed = MultiByteToWideChar(page, 0, text, length, nullptr, 0);
    const int n = MultiByteToWideChar(page, 0, text, length, out, 32);
    t.note("%s=%d/%d[%s]", label, needed, n, codes(out, n > 0 ? n : 0).c_str());
}
// The counterpart of toWide, with the same meaning of -1. The last two arguments have to be null
// for CP_UTF8, which Win32 otherwise rejects.
void toNarrow(Probe& t, const char* label, UINT page, const WCHAR* text, int length) {
    char out[32];
    const int needed = WideCharToMultiByte(page, 0, text, length, nullptr, 0, nullptr, nullptr);
    const int n = WideCharToMultiByte(page, 0, text, length, out, 32, nullptr, nullptr);
    t.note("%s=%d/%d[%s]", label, needed, n, bytes(out, n > 0 ? n : 0).c_str());
}
// "latin" passes its byte count, so no terminator is counted: five bytes become four units. The
// empty text with -1 still yields one unit, its terminator.
void utf8ToWide(Probe& t) {
    toWide(t, "ascii", CP_UTF8, "abc", -1);
    toWide(t, "latin", CP_UTF8, "caf\xc3\xa9", 5);
    toWide(t, "empty", CP_UTF8, "", -1);
}
// The four bytes are a single character, which takes two units in UTF-16, the reverse of
// utf16SurrogatePair.
void utf8BeyondBmp(Probe& t) {
    toWide(t, "beyond-bmp", CP_UTF8, "\xf0\x9f\x98\x80", 4);
}
void wideToUtf8(Probe& t) {
    toNarrow(t, "ascii", CP_UTF8, L"abc", -1);
    // Spelled as numbers so that the source file's encoding plays no part. The length of 4 leaves
    // out the closing zero, and the last letter takes two bytes in UTF-8, so five bytes should
    // come out.
    const WCHAR latin[] = {0x63, 0x61, 0x66, 0xe9, 0};
    toNarrow(t, "latin", CP_UTF8, latin, 4);
}
void utf16SurrogatePair(Probe& t) {
    const WCHAR pair[] = {0xd83d, 0xde00, 0};
    toNarrow(t, "surrogate-pair", CP_UTF8, pair, 2);
}
// 0xe9 opens a three-byte sequence that the text ends in the middle of. With flags of 0 Win32 does
// not fail but puts a replacement character in its place; it would fail with MB_ERR_INVALID_CHARS.
void utf8Invalid(Probe& t) {
    toWide(t, "lone-e9", CP_UTF8, "caf\xe9", 4);
}
// The same byte as in utf8Invalid, but read through the system's ANSI code page, so the result
// depends on which page is active. The second half goes the other way.
void ansiCodePage(Probe& t) {
    toWide(t, "acp-e9", CP_ACP, "caf\xe9", 4);
    const WCHAR latin[] = {0x63, 0x61, 0x66, 0xe9, 0};
    toNarrow(t, "acp-latin", CP_ACP, latin, 4);
}
// Three characters for room of two. A conversion that does not fit returns 0, not a partial count,
// and the error code should be ERROR_INSUFFICIENT_BUFFER (122).
void conversionSmallBuffer(Probe& t) {
    WCHAR out[2];
    const int n = MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2);
    t.result("wide-cut", n != 0);
    char narrowOut[2];
    const int m = WideCharToMultiByte(CP_UTF8, 0, L"abc", 3, narrowOut, 2, nullptr, nullptr);
    t.result("narrow-cut", m != 0);
}

/* Names outside ASCII, made and listed through the wide calls. */
void wideNames(Probe& t) {
    const std::wstring dir = t.w("") + L"caf\u00e9";
    t.result("mkdir", CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring file = dir + L"\\\u00dcbersicht-\u00df.txt";
    // Opened with no sharing, so the handle has to be closed before the listing and the copy below
    // use the file.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    t.result("create", h != INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    t.result("list", find != INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE) {
        // The first entry is already in data when the loop starts, hence the test at the end.
        do {
            // Skips "." and ".."; the name made above starts with another character. Names print
            // as code values, which shows exactly what came back.
            if (data.cFileName[0] != L'.')
                t.note(
                    "[%s]",
                    codes(data.cFileName, static_cast<int>(std::wcslen(data.cFileName))).c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    t.result("copy", CopyFileW(file.c_str(), (dir + L"\\copie-\u00f1").c_str(), TRUE));
    // Both files have to go before the directory, as RemoveDirectoryW accepts only an empty one.
    t.result("delete", DeleteFileW(file.c_str()));
    t.result("delete-copy", DeleteFileW((dir + L"\\copie-\u00f1").c_str()));
    t.result("rmdir", RemoveDirectoryW(dir.c_str()));
}

/* --- The C runtime --------------------------------------------------------------------------- */
void crtRename(Probe& t) {
    t.write("a", "A");
    t.write("b", "B");
    t.note("onto-existing=%d", crt_rename(t.p("a").c_str(), t.p("b").c_str()));
    t.note("new=%d", crt_rename(t.p("a").c_str(), t.p("c").c_str()));
    t.note("missing=%d", crt_rename(t.p("a").c_str(), t.p("d").c_str()));
    t.state("b");
    t.state("c");
}
// The second removal repeats the first to get the result for a missing file. The Windows runtime's
// remove does not take directories, whereas POSIX remove deletes an empty one; the state of "d"
// shows which happened.
void crtRemove(Probe& t) {
    t.write("a", "A");
    t.mkdir("d");
    t.note("file=%d", crt_remove(t.p("a").c_str()));
    t.note("missing=%d", crt_remove(t.p("a").c_str()));
    t.note("dir=%d", crt_remove(t.p("d").c_str()));
    t.state("d");
}
// In text mode each line feed is written as CR LF, even after a carriage return already there. The
// bytes should be one\\x0d\\x0atwo\\x0d\\x0d\\x0athree, so a layer that leaves existing CR LF
// pairs alone would show.
void crtTextWrite(Probe& t) {
    std::FILE* f = crt_fopen(t.p("t").c_str(), "w");
    t.note("open=%s", f ? "ok" : "fail");
    if (f != nullptr) {
        std::fputs("one\ntwo\r\nthree", f);
        std::fclose(f);
    }
    t.state("t");
}
// The way back: in text mode CR LF is read as one line feed, and a bare line feed stays as it is.
// Line ends are spelled out in the output, so a carriage return that got through would be seen as
// \\r. The file is written in binary mode to fix its bytes.
void crtTextRead(Probe& t) {
    t.write("t", "one\r\ntwo\nthree\r\n");
    std::FILE* f = crt_fopen(t.p("t").c_str(), "r");
    std::string read;
    if (f != nullptr) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            read += c == '\n'   ? std::string("\\n")
                    : c == '\r' ? std::string("\\r")
                                : std::string(1, static_cast<char>(c));
        std::fclose(f);
    }
    t.note("read=%s", read.c_str());
}
// The Windows runtime refuses to open a directory, while POSIX fopen accepts one for reading. The
// missing file beside it is the ordinary failure.
void crtOpenDirectory(Probe& t) {
    t.mkdir("d");
    std::FILE* f = crt_fopen(t.p("d").c_str(), "r");
    t.note("dir=%s", f ? "opened" : "fail");
    if (f != nullptr)
        std::fclose(f);
    f = crt_fopen(t.p("none").c_str(), "r");
    t.note("missing=%s", f ? "opened" : "fail");
    if (f != nullptr)
        std::fclose(f);
}
// "x" makes the open fail if the file exists, and "c" makes a flush commit the data to disk. The
// second state shows that the refused open did not truncate the file, which should still read
// line\\x0d\\x0a.
void crtExclusive(Probe& t) {
    std::FILE* f = crt_fopen(t.p("x").c_str(), "wxc");
    t.note("new=%s", f ? "ok" : "fail");
    if (f != nullptr) {
        std::fputs("line\n", f);
        t.note("flush=%d", crt_fflush(f));
        std::fclose(f);
    }
    t.state("x");
    f = crt_fopen(t.p("x").c_str(), "wxc");
    t.note("existing=%s", f ? "opened" : "fail");
    if (f != nullptr)
        std::fclose(f);
    t.state("x");
}
// Appending in text mode: the line feed should gain its carriage return, and the line already
// there should stay first.
void crtAppend(Probe& t) {
    t.write("a", "one\r\n");
    std::FILE* f = crt_fopen(t.p("a").c_str(), "a");
    if (f != nullptr) {
        std::fputs("two\n", f);
        std::fclose(f);
    }
    t.state("a");
}

// Rows run in this order and a row's position names its directory, so inserting one renumbers
// those after it. Order also matters for shared files: link-remove has to stay behind the other
// link cases. A function not listed here does not run.
const Case kCases[] = {
    {"last-error-round-trip", lastErrorRoundTrip},
    {"delete-file", deleteFile},
    {"delete-missing", deleteMissing},
    {"delete-directory", deleteDirectory},
    {"move-file-new", moveFileNew},
    {"move-file-onto-file", moveFileOntoFile},
    {"move-file-write-through", moveFileWriteThrough},
    {"create-hard-link", createHardLink},
    {"move-file-onto-itself", moveFileOntoItself},
    {"move-file-missing", moveFileMissing},
    {"move-directory-new", moveDirectoryNew},
    {"move-directory-onto-directory", moveDirectoryOntoDirectory},
    {"move-directory-onto-file", moveDirectoryOntoFile},
    {"move-file-onto-directory", moveFileOntoDirectory},
    {"move-file-other-drive", moveFileOtherDrive},
    {"movefilew", moveFileW},
    {"copy-file-ex", copyFileEx},
    {"copy-file-missing", copyFileMissing},
    {"copy-file-w", copyFileW},
    {"read-only-copy-onto", readOnlyCopyOnto},
    {"read-only-move-onto", readOnlyMoveOnto},
    {"read-only-delete", readOnlyDelete},
    {"read-only-crt-remove", readOnlyCrtRemove},
    {"read-only-move", readOnlyMove},
    {"replace-file", replaceFile},
    {"replace-file-missing", replaceFileMissing},
    {"create-file-open-existing", createFileOpenExisting},
    {"create-file-missing", createFileMissing},
    {"create-file-directory", createFileDirectory},
    {"flush-read-only-handle", flushReadOnlyHandle},
    {"create-file-dispositions", createFileDispositions},
    {"write-and-read-file", writeAndReadFile},
    {"append-data", appendData},
    {"lock-file", lockFile},
    {"file-information", fileInformation},
    {"create-directory", createDirectory},
    {"create-directory-ex", createDirectoryEx},
    {"create-directory-ex-no-template", createDirectoryExNoTemplate},
    {"remove-directory", removeDirectory},
    {"find-listing", findListing},
    {"find-listing-order", findListingOrder},
    {"find-listing-basic", findListingBasic},
    {"find-exact", findExact},
    {"find-missing", findMissing},
    {"find-case", findCase},
    {"find-wildcard", findWildcard},
    {"wide-names", wideNames},
    {"path-forms", pathForms},
    {"file-as-directory", fileAsDirectory},
    {"copy-keeps-time", copyKeepsTime},
    {"link-attributes", linkAttributes},
    {"link-file-attributes", linkFileAttributes},
    {"link-copy", linkCopy},
    {"link-remove", linkRemove},
    {"sleep-and-process", sleepAndProcess},
    {"module-file-name", moduleFileName},
    {"module-file-name-base", moduleFileNameBase},
    {"module-file-name-cut", moduleFileNameCut},
    {"profile-keys", profileKeys},
    {"profile-values", profileValues},
    {"profile-missing", profileMissing},
    {"profile-cut", profileCut},
    {"profile-spaced-section", profileSpacedSection},
    {"profile-repeated-section", profileRepeatedSection},
    {"profile-listing", profileListing},
    {"profile-listing-missing", profileListingMissing},
    {"profile-line-feeds", profileLineFeeds},
    {"version-missing", versionMissing},
    {"utf8-to-wide", utf8ToWide},
    {"wide-to-utf8", wideToUtf8},
    {"utf8-beyond-bmp", utf8BeyondBmp},
    {"utf16-surrogate-pair", utf16SurrogatePair},
    {"utf8-invalid", utf8Invalid},
    {"ansi-code-page", ansiCodePage},
    {"conversion-small-buffer", conversionSmallBuffer},
    {"crt-rename", crtRename},
    {"crt-remove", crtRemove},
    {"crt-text-write", crtTextWrite},
    {"crt-text-read", crtTextRead},
    {"crt-open-directory", crtOpenDirectory},
    {"crt-exclusive", crtExclusive},
    {"crt-append", crtAppend},
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-layer-probes WORK\n");
        return 2;
    }
    // Has to come before the loop, as the directories below and the paths from readOnly() and
    // links() are built from it.
    g_work = argv[1];
    int failures = 0;
    int index = 0;
    for (const Case& c : kCases) {
        Probe t;
        char number[8];
        // The first case gets "00", the next "01". The index goes up even if the directory cannot
        // be made, so one failure does not shift the directories of later cases.
        std::snprintf(number, sizeof number, "%02d", index++);
        t.dir = g_work + "\\" + number;
        // Fails if the directory already exists, so a case does not start among the files of an
        // earlier run; WORK has to be empty of these numbers.
        if (!CreateDirectoryW(wide(t.dir).c_str(), nullptr)) {
            std::fprintf(stderr, "corvane-layer-probes: cannot make %s (%lu)\n", t.dir.c_str(),
                         static_cast<unsigned long>(GetLastError()));
            // The case is skipped and has no line on standard output; the message goes to standard
            // error and the run continues with the next case.
            ++failures;
            continue;
        }
        c.run(t);
        std::printf("%s: %s\n", c.name, t.out.c_str());
    }
    // Counts the cases gone through, including skipped ones. As the last line it also shows that
    // the run reached its end and did not stop in some case.
    std::printf("probes: %d\n", index);
    // The status speaks only of directories that could not be made. A Win32 call failing inside a
    // case is an observation in the output, not a failure of the run.
    return failures == 0 ? 0 : 1;
}
