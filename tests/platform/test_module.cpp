/* GetModuleFileNameA, and the attach that calls DllMain, on libVerTest.so (built beside the
 * version tests with the same attach unit as libCorvane.so). Cases that load a library run in
 * a child process, so that each starts with the library not loaded. The file a mapping
 * comes from is read from /proc/self/maps, independently of the call under test. */
#include "fs_helpers.h"
#include "../common/test_tree.h"

#include <climits>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>

#ifndef VERTEST_LIBRARY_FILE
#error "VERTEST_LIBRARY_FILE names the test library"
#endif

namespace {

// Seeded as the last error before a call. Finding it afterwards shows that the call left the last
// error alone, which a seed of zero could not tell from a call that clears it.
constexpr DWORD kUntouched = 0xC0DE;

/* The file of the mapping that holds the address, as the kernel reports it. */
std::string mappedFileOf(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        // A line reads like "1000-3000 r-xp 00000000 08:01 42 /tmp/a b.so". The five fields before
        // the path hold no blanks, so they can be read word by word.
        fields >> range >> perms >> offset >> dev >> inode;
        // The rest of the line is taken whole, because a path may hold blanks, as one test below
        // needs. An anonymous mapping has no path and gives an empty string.
        std::getline(fields >> std::ws, path);
        const std::size_t dash = range.find('-');
        const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The end is the first address past the mapping: for 1000-3000 the address 2fff matches
        // and 3000 belongs to whatever follows.
        if (a >= start && a < end)
            return path;
    }
    return "<unmapped>";
}

std::string realPathOf(const std::string& path) {
    // realpath writes up to PATH_MAX bytes into a buffer that the caller supplies. It fails on a
    // path that does not exist, and the marker text then stands in the comparison.
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : "<no real path>";
}

// Failures come back as text in angle brackets, so a caller can compare the result with a path
// directly and the failed comparison shows the cause.
std::string moduleFileName(const void* module) {
    char buffer[1024];
    // With no NUL in the fill, the terminator that strlen finds has to come from the call.
    std::memset(buffer, 'X', sizeof buffer);
    const DWORD n = GetModuleFileNameA(const_cast<void*>(module), buffer, sizeof buffer);
    // A result equal to the buffer size means that the name was cut, as CutsLikeWindows checks in
    // detail.
    if (n == 0 || n >= sizeof buffer)
        return "<failed " + std::to_string(GetLastError()) + ">";
    // The result must count the characters without the NUL.
    if (n != std::strlen(buffer))
        return "<length " + std::to_string(n) + " for " + buffer + ">";
    return buffer;
}

struct ChildResult {
    std::string output;
    // Stays -1 when pipe or fork fails. WIFEXITED is false for that value, so it cannot pass for
    // an exit with code 0.
    int status = -1;
};

/* Runs body(fd) in a child process; the result is what the child wrote to fd. The body
   returns the exit code, or ends the process itself. */
template <typename Body> ChildResult inChild(Body body) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        close(fds[0]);
        _exit(body(fds[1]));
    }
    close(fds[1]);
    result.output = cvshared::readToEnd(fds[0]);
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

bool writeAll(int fd, const std::string& text) {
    // One write without a retry: a short count is reported as failure.
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Never called; its address serves as a point inside the test executable.
void anchorInExecutable() {}

TEST(ModuleFileName, HostExecutable) {
    const std::string expected =
        cvtest::winPath(mappedFileOf(reinterpret_cast<const void*>(&anchorInExecutable)));
    // Makes sure that the expected text is a path on drive Z before two results are compared with
    // it.
    ASSERT_EQ(expected.substr(0, 3), "Z:\\");
    EXPECT_EQ(moduleFileName(nullptr), expected);
    // A module may be named by an address within it, not just by null or by a handle.
    EXPECT_EQ(moduleFileName(reinterpret_cast<const void*>(&anchorInExecutable)), expected);
}

TEST(ModuleFileName, SystemLibrary) {
    // Asked of libc itself: a sanitizer's runtime may stand in front of it.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle just for a library that is loaded already, so null here means
    // that libc goes by another name in this process.
    ASSERT_NE(libc, nullptr);
    const void* address = dlsym(libc, "write");
    ASSERT_NE(address, nullptr);
    const std::string mapped = mappedFileOf(address);
    // Confirms that the symbol came from libc and not from a library placed in front of it.
    ASSERT_NE(mapped.find("libc"), std::string::npos) << mapped;
    EXPECT_EQ(moduleFileName(address), cvtest::winPath(mapped));
    // RTLD_NOLOAD took a reference all the same, and this gives it back.
    dlclose(libc);
}

TEST(ModuleFileName, AddressOutsideAnyModule) {
    // A readable page that no file backs: the address is valid, yet no module holds it.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    char buffer[16];
    std::memset(buffer, 'X', sizeof buffer);
    SetLastError(kUntouched);
    EXPECT_EQ(GetModuleFileNameA(page, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), 126u); // ERROR_MOD_NOT_FOUND
    // On this failure not one byte is written, not even a terminator, so all 16 are compared.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
    munmap(page, 4096);
}

TEST(ModuleFileName, NullBuffer) {
    SetLastError(kUntouched);
    // A null module is valid and names the executable, so the error can only be about the buffer.
    EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

/* As Windows: nSize - 1 characters and a NUL, the result nSize, ERROR_INSUFFICIENT_BUFFER. */
TEST(ModuleFileName, CutsLikeWindows) {
    const std::string full = moduleFileName(nullptr);
    ASSERT_EQ(full.substr(0, 3), "Z:\\");
    const DWORD len = static_cast<DWORD>(full.size());
    // For a name of 20 characters, size 21 takes it whole and returns 20. Size 20 keeps 19
    // characters and also returns 20, so the result alone does not tell the two apart and the last
    // error must. Size 19 keeps 18 and returns 19, and size 1 leaves just the NUL and returns 1.
    struct Row {
        DWORD size;
        std::string text;
        DWORD result;
        DWORD error;
    } rows[] = {
        {len + 1, full, len, kUntouched},
        {len, full.substr(0, len - 1), len, ERROR_INSUFFICIENT_BUFFER},
        {len - 1, full.substr(0, len - 2), len - 1, ERROR_INSUFFICIENT_BUFFER},
        {1, "", 1, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Row& row : rows) {
        // The largest size is len + 1, so the eight spare bytes keep the check of buffer[row.size]
        // inside the vector.
        std::vector<char> buffer(len + 8, 'X');
        SetLastError(kUntouched);
        EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), row.size), row.result) << row.size;
        EXPECT_EQ(GetLastError(), row.error) << row.size;
        EXPECT_EQ(std::string(buffer.data()), row.text) << row.size;
        EXPECT_EQ(buffer[row.size], 'X') << "wrote past the buffer, size " << row.size;
    }
    char untouched = 'X';
    SetLastError(kUntouched);
    // Size 0 leaves no room even for the NUL: the result is 0 instead of the size, and the byte
    // stays as it was.
    EXPECT_EQ(GetModuleFileNameA(nullptr, &untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(untouched, 'X');
}

/* Loading the library runs DllMain with a handle inside the library; that handle, and any
   address in the library, name the library's real file. */
class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    /* What the child sees after loading `path`. */
    static std::string loadAndDescribe(const std::string& path) {
        const ChildResult child = inChild([&path](int fd) {
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            // Exit code 1 means that a failure was reported through the pipe, 2 that the pipe
            // itself took no full write.
            if (handle == nullptr)
                return writeAll(fd, std::string("dlopen failed: ") + dlerror()) ? 1 : 2;
            auto attachCount = reinterpret_cast<int (*)()>(dlsym(handle, "verTestAttachCount"));
            auto attachHandle =
                reinterpret_cast<HINSTANCE (*)()>(dlsym(handle, "verTestAttachHandle"));
            auto attachPath =
                reinterpret_cast<const char* (*)(DWORD*)>(dlsym(handle, "verTestAttachPath"));
            if (!attachCount || !attachHandle || !attachPath)
                return writeAll(fd, "exports missing") ? 1 : 2;
            DWORD length = 0;
            // Called before the report is put together, because it also fills length, which the
            // report prints.
            const std::string atAttach = attachPath(&length);
            // The address of an exported function, to stand for any address in the library besides
            // the handle that attach received.
            const void* code = reinterpret_cast<const void*>(attachPath);
            std::ostringstream report;
            report << "count " << attachCount() << "\n"
                   << "attach " << atAttach << " length " << length << "\n"
                   << "handle " << moduleFileName(attachHandle()) << "\n"
                   << "address " << moduleFileName(code) << "\n"
                   << "maps " << cvtest::winPath(mappedFileOf(code)) << "\n"
                   << "DllMain " << (dlsym(handle, "DllMain") == nullptr ? "hidden" : "exported")
                   << "\n";
            return writeAll(fd, report.str()) ? 0 : 2;
        });
        // The exit status is dropped. A child that died early shows through text that is missing
        // from the report.
        return child.output;
    }

    // Has to match the report of loadAndDescribe character for character, so a change to one needs
    // the same change in the other. A count of 1 means that loading ran the attach once.
    static std::string expectedReport(const std::string& realFile) {
        const std::string w = cvtest::winPath(realFile);
        return "count 1\nattach " + w + " length " + std::to_string(w.size()) + "\nhandle " + w +
               "\naddress " + w + "\nmaps " + w + "\nDllMain hidden\n";
    }

    cvtest::TempDir dir_;
};

TEST_F(LoadedLibrary, FromTheBuildTree) {
    EXPECT_EQ(loadAndDescribe(VERTEST_LIBRARY_FILE),
              expectedReport(realPathOf(VERTEST_LIBRARY_FILE)));
}

TEST_F(LoadedLibrary, FromADirectoryWithBlanksAndOtherBytes) {
    // The name mixes a valid UTF-8 pair, C3 A9, with a lone E9, which is not valid UTF-8. Both
    // have to come through byte for byte, so the path must not pass through a strict decoder.
    const std::string sub = dir_ / "Program Files \xC3\xA9t\xE9";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string copy = sub + "/libVerTest.so";
    ASSERT_TRUE(cvtest::writeFile(copy, cvtest::readFile(VERTEST_LIBRARY_FILE), 0755));
    EXPECT_EQ(loadAndDescribe(copy), expectedReport(realPathOf(copy)));
}

TEST_F(LoadedLibrary, ThroughALinkNamesTheRealFile) {
    const std::string link = dir_ / "libLinked.so";
    // The target is absolute, because a relative one would be looked up from the directory of the
    // link.
    ASSERT_EQ(symlink(realPathOf(VERTEST_LIBRARY_FILE).c_str(), link.c_str()), 0);
    EXPECT_EQ(loadAndDescribe(link), expectedReport(realPathOf(VERTEST_LIBRARY_FILE)));
}

/* Detach comes before the static objects that attach created are destroyed (the library's
   logger is one), on unload and at exit alike, as on Windows. */
TEST(ModuleAttach, DetachBeforeStaticObjects) {
    // The first row has a fourth line, written by the test itself once the library is gone. In the
    // second row std::exit ends the child before that point.
    struct Row {
        const char* how;
        bool atExit;
        const char* events;
    } rows[] = {
        {"dlclose", false, "attach\ndetach\nstatic\nunloaded\n"},
        {"exit", true, "attach\ndetach\nstatic\n"},
    };
    for (const Row& row : rows) {
        const ChildResult child = inChild([&row](int fd) {
            // Set before the library is loaded, since attach is the first event expected. The
            // library gets the number of the pipe's write end, so its events and the test's own
            // line arrive in one stream and in order.
            setenv("VERTEST_EVENT_FD", std::to_string(fd).c_str(), 1);
            void* handle = dlopen(VERTEST_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
                return 1;
            // std::exit and not a return: inChild would end the child with _exit, and neither the
            // detach nor the static destructors would run.
            if (row.atExit)
                std::exit(0);
            dlclose(handle);
            // RTLD_NOLOAD asks without loading the library again, so null proves that dlclose
            // removed it.
            const bool unloaded = dlopen(VERTEST_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD) == nullptr;
            return writeAll(fd, unloaded ? "unloaded\n" : "still loaded\n") ? 0 : 2;
        });
        // The events can be right and the child still crash afterwards, so the exit is checked as
        // well.
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << row.how;
        EXPECT_EQ(child.output, row.events) << row.how;
    }
}

} // namespace
