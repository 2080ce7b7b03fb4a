// Benchmark driver: times Corvane's exports beside the standard tools that a user would run
// instead, on the same generated trees, alternating and repeated, and prints one table.
//
// Every measured Corvane call runs in a child process that loads a private copy of the
// library with the configuration of the run (log off, Info or Debug), so that each run starts
// from a fresh settings store, as a host would. Every run of either side is checked on disk
// afterwards (not timed): a run that did not do its work would otherwise look fast.
#include "Corvane.h"
#include "CorvanePath.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Takes the options, builds two trees per size from different seeds, and for each log level and
// operation lets Corvane and the anchor tools start from equal fresh copies. Bench::measure drives
// this: it rebuilds the run directory, runs one side, then compares the disk with the TreeStats
// that generateTree recorded while writing. Direct export calls go through inChild, which forks
// and sends a Sample back over a pipe; whole updates and tools are spawned processes. The heap
// counters are globals that the malloc replacements feed and the child reads around its measured
// call. Rows collect in m_rows and are printed after the last size.
extern char** environ;

// ---- Heap accounting --------------------------------------------------------------------
// The driver replaces malloc and its family (the C library supports that) to count the bytes
// in use, so that the peak of a measured call is what it allocated, not the resident pages
// of whatever the set-up step or the first use of a library's code left behind. A sanitizer
// brings its own malloc: that build counts nothing and prints no memory figures.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_BENCH_COUNTS_HEAP 0
#else
#define CORVANE_BENCH_COUNTS_HEAP 1
#endif

namespace {
// Counts usable block sizes, not requested sizes. A forked child inherits the parent's value, so
// only differences within one process mean anything, which is why inChild subtracts the count at
// the start of the call.
std::atomic<long long> g_heapInUse{0};
// Only ever raised by account(); inChild sets it back to the current use just before the measured
// call.
std::atomic<long long> g_heapPeak{0};
} // namespace

#if CORVANE_BENCH_COUNTS_HEAP
extern "C" {
// The C library's own entry points. The replacements below must call these, because calling malloc
// from inside malloc would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
// fetch_add returns the old total, so adding delta again gives the new one. With 100 in use and a
// peak of 120, a delta of 30 makes both 130, and a later delta of -30 lowers only the use. Relaxed
// order is enough, as the counters guard no other data.
void account(long long delta) {
    const long long now = g_heapInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = g_heapPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends either when this thread has stored its
    // value or when another thread has stored one at least as high.
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Adds the usable size because free() gets only the pointer and must later subtract exactly the
// same number; a request for 20 bytes may count as 24. A null pointer, from a failed allocation,
// counts nothing and is passed on.
void* counted(void* pointer) {
    if (pointer != nullptr)
        account(static_cast<long long>(malloc_usable_size(pointer)));
    return pointer;
}
} // namespace

extern "C" {
// Being defined in the executable, this is also the malloc that a library loaded with dlopen binds
// to, so the library's own allocations are counted.
void* malloc(std::size_t size) {
    return counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) {
    return counted(__libc_calloc(count, size));
}
void free(void* pointer) {
    if (pointer == nullptr)
        return;
    // The size has to be read before the block is given back; afterwards the pointer may no longer
    // be looked at.
    account(-static_cast<long long>(malloc_usable_size(pointer)));
    __libc_free(pointer);
}
void* realloc(void* pointer, std::size_t size) {
    // Read before the call, since __libc_realloc may free the old block. Growing a block from 1000
    // to 3000 usable bytes then adds 2000 in one step.
    const long long before =
        pointer != nullptr ? static_cast<long long>(malloc_usable_size(pointer)) : 0;
    void* moved = __libc_realloc(pointer, size);
    // Three outcomes: a block came back, so the difference counts; size 0 freed the old block, so
    // its whole size goes; or the call failed and the old block still stands, so the count stays
    // as it is.
    if (moved != nullptr)
        account(static_cast<long long>(malloc_usable_size(moved)) - before);
    else if (size == 0 && pointer != nullptr)
        account(-before); // realloc(p, 0) freed p
    return moved;
}
void* memalign(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // The alignment must be a power of two and at least the size of a pointer. 24 & 23 is 16, so
    // 24 is refused, while 64 & 63 is 0 and passes. Errors are returned as the result, and out is
    // left untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* pointer = counted(__libc_memalign(alignment, size));
    if (pointer == nullptr)
        return ENOMEM;
    *out = pointer;
    return 0;
}
void* valloc(std::size_t size) {
    return counted(__libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size));
}
}
#endif

namespace {

// What the command line sets; main checks the values before anything is generated, so Bench relies
// on positive sizes, known names and at least one repetition.
struct Options {
    std::string library;
    std::string corvane; // the corvane command, for the rows of the whole update
    std::string work;    // empty: a new directory in /tmp, removed at the end
    std::vector<int> sizes = {1000, 10000, 100000};
    std::vector<std::string> levels = {"off", "info", "debug"};
    // Empty means all operations, though the update rows then run only if corvane is set; see
    // Bench::wanted.
    std::vector<std::string> operations;
    int repetitions = 5;
};

// Seconds on a clock that does not jump when the system time is set. The starting point is
// arbitrary, so only the difference of two calls is useful.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The work directory that the driver made itself and removes when it ends, whatever way.
std::string g_ownWork;
// A forked child inherits the exit handler and g_ownWork. If die() ends such a child, the handler
// runs there too, and only this process number keeps it from deleting the tree that the parent
// still uses.
pid_t g_mainProcess = 0;

void removeOwnWork() {
    if (!g_ownWork.empty() && getpid() == g_mainProcess)
        std::system(("rm -rf '" + g_ownWork + "'").c_str());
}

// Leaves through std::exit so that the exit handler removes the driver's own work directory. In a
// measured child, status 2 is what tells the parent that the run failed.
void die(const std::string& message) {
    std::cerr << "bench: " << message << "\n";
    std::exit(2);
}

// The command goes through a shell, so paths in it must have been through quote(). 128 stands for
// a shell that could not be run or was ended by a signal; callers need only know that it is not 0.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void runOrDie(const std::string& command) {
    if (run(command) != 0)
        die("command failed: " + command);
}

// Between single quotes the shell treats no character as special except the quote itself, which is
// written as end quote, escaped quote, new quote: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Returns a temporary string. Callers use win(x).c_str() directly inside the call that needs it,
// where the temporary lives until that call has returned; storing the pointer would leave it
// dangling.
std::string win(const std::string& posixPath) {
    return corvanePathFromPosix(posixPath);
}

void writeFile(const std::string& path, const char* bytes, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure, and so does a failed close, because some file systems
    // report a write error only then.
    if (fd < 0 || ::write(fd, bytes, size) != static_cast<ssize_t>(size) || ::close(fd) != 0)
        die("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& bytes) {
    writeFile(path, bytes.data(), bytes.size());
}

void makeDirectory(const std::string& path) {
    // A directory that exists already is accepted. Only the last part of the path is created, so
    // the parent must be there.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        die("cannot create " + path);
}

// What a tree holds, for the checks after each run.
struct TreeStats {
    long files = 0; // regular files, backups left out
    long long bytes = 0;
    long backups = 0; // files ending in .BAK
    long long backupBytes = 0;
    // The root itself is not counted, only what lies below it.
    long directories = 0;
    // Tells a missing tree from an empty directory, whose counts are all zero as well. A default
    // TreeStats therefore serves as the expectation that a path must be gone.
    bool exists = false;

    bool operator==(const TreeStats& other) const {
        return files == other.files && bytes == other.bytes && backups == other.backups &&
               backupBytes == other.backupBytes && directories == other.directories &&
               exists == other.exists;
    }
};

// Adds to stats rather than setting it, so that all levels of the recursion share one total. An
// entry that cannot be read ends the benchmark, since a partial count could match by chance.
void scanInto(const std::string& directory, TreeStats& stats) {
    DIR* d = opendir(directory.c_str());
    if (d == nullptr)
        die("cannot list " + directory);
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = directory + "/" + name;
        struct stat st;
        // lstat does not follow links, so a link counts as an entry of its own and cannot lead the
        // scan out of the tree or into a loop.
        if (lstat(path.c_str(), &st) != 0)
            die("cannot stat " + path);
        // Tested before the name, so a directory counts as a directory even if its name ends in
        // .BAK.
        if (S_ISDIR(st.st_mode)) {
            ++stats.directories;
            scanInto(path, stats);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".BAK") == 0) {
            // The name must be longer than the suffix: f001.dat.BAK is a backup, but a file called
            // just .BAK counts as a regular file.
            ++stats.backups;
            stats.backupBytes += st.st_size;
        } else {
            ++stats.files;
            stats.bytes += st.st_size;
        }
    }
    closedir(d);
}

// A missing root is a valid answer here, with exists false and zeros, because some operations must
// leave no tree behind.
TreeStats scan(const std::string& root) {
    TreeStats stats;
    struct stat st;
    if (lstat(root.c_str(), &st) != 0)
        return stats;
    stats.exists = true;
    scanInto(root, stats);
    return stats;
}

std::string describe(const TreeStats& s) {
    if (!s.exists)
        return "no tree";
    std::ostringstream out;
    out << s.files << " files (" << s.bytes << " bytes), " << s.backups << " backups ("
        << s.backupBytes << " bytes), " << s.directories << " directories";
    return out.str();
}

// The first file of a tree (in readdir order) that has no backup beside it, with its size and
// modification time: what a tool that skipped a file would leave.
std::string firstWithoutBackup(const std::string& directory) {
    // Unlike scanInto, this passes over what it cannot open or stat: it only adds detail to a
    // message that is about to end the program.
    DIR* d = opendir(directory.c_str());
    if (d == nullptr)
        return std::string();
    std::string found;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            (name.size() > 4 && name.compare(name.size() - 4, 4, ".BAK") == 0))
            continue;
        const std::string path = directory + "/" + name;
        struct stat st;
        struct stat backup;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            found = firstWithoutBackup(path);
        else if (lstat((path + ".BAK").c_str(), &backup) != 0)
            found = path + " (" + std::to_string(st.st_size) + " bytes, modified at " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                    ")";
        // Also stops the outer levels: a find in a subdirectory comes back as a non-empty string,
        // and each caller breaks on it in turn.
        if (!found.empty())
            break;
    }
    closedir(d);
    return found;
}

// Compares counts and byte totals, not contents. Trees of different seeds have the same names but
// differently drawn sizes, so files left at the wrong version normally show in the bytes.
void expectTree(const std::string& what, const std::string& root, const TreeStats& expected) {
    const TreeStats found = scan(root);
    if (found == expected)
        return;
    std::string detail;
    // The search for a file without a backup makes sense only where each file should have one,
    // which holds when the expected backups equal the expected files.
    if (expected.backups > found.backups && expected.backups == expected.files)
        detail = "; no backup beside " + firstWithoutBackup(root);
    die(what + ": " + root + " holds " + describe(found) + ", expected " + describe(expected) +
        detail);
}

// Counts line ends, so a last line without one is not counted. A file that cannot be opened gives
// -1, which no expected count equals, so the checks need no separate test for it.
long countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    return static_cast<long>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// About 100 files a directory, two levels deep, 2 to 6 KB each. The contents are slices of a
// pool of random letters, so that every file differs from its neighbours and from the file
// of the same name in a tree of another seed. An age dates every file that long ago.
struct Tree {
    // Filled in while the files are written, not by a scan, so it states what should be on disk
    // independently of scanInto.
    TreeStats stats;
    // Each file adds the lengths of its three name parts: /d000/e000/f000.dat gives 5 + 5 + 9 =
    // 19, so 1000 files give 19000.
    long long entryBytes = 0; // summed lengths of the entries' relative paths ("\d\e\f")
};

// The same seed and file count give the same names, sizes and contents again, and two seeds give
// trees with the same names and directories. An old tree at root is removed first.
Tree generateTree(const std::string& root, int files, unsigned seed, int ageSeconds) {
    runOrDie("rm -rf " + quote(root));
    makeDirectory(root);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(2048, 6144);
    std::string pool(1 << 20, '\0');
    for (char& c : pool)
        c = static_cast<char>('a' + random() % 26);
    // The highest offset leaves room for the largest file, so a slice of up to 6144 bytes never
    // runs past the end of the pool.
    std::uniform_int_distribution<std::size_t> offset(0, pool.size() - 6144);
    // Rounds up to whole directories of 100: 250 files need (250 + 99) / 100 = 3, the last holding
    // 50.
    const int leaves = std::max(1, (files + 99) / 100);
    int top = 1;
    // Finds the smallest top whose square reaches leaves, to keep both levels about equally wide.
    // 100000 files make 1000 leaves and top becomes 32, as 31 * 31 is only 961.
    while (top * top < leaves)
        ++top;
    Tree tree;
    tree.stats.exists = true;
    int made = 0;
    for (int leaf = 0; leaf < leaves && made < files; ++leaf) {
        char outer[16];
        char inner[16];
        std::snprintf(outer, sizeof outer, "/d%03d", leaf / top);
        std::snprintf(inner, sizeof inner, "/e%03d", leaf % top);
        // The first leaf of each group creates the outer directory. With 1000 files there are 10
        // leaves and top is 4, so leaves 0, 4 and 8 do so, and the tree has 3 + 10 = 13
        // directories.
        if (leaf % top == 0) {
            makeDirectory(root + outer);
            ++tree.stats.directories;
        }
        const std::string directory = root + outer + inner;
        makeDirectory(directory);
        ++tree.stats.directories;
        // i numbers the files within the directory and made counts across the tree, so the loop
        // also stops in a last directory that is only partly filled.
        for (int i = 0; i < 100 && made < files; ++i, ++made) {
            char name[16];
            std::snprintf(name, sizeof name, "/f%03d.dat", i);
            // The size is drawn before the offset, in statements of their own. Changing the order
            // of the draws would change the trees that a seed gives.
            const std::size_t bytes = static_cast<std::size_t>(size(random));
            writeFile(directory + name, pool.data() + offset(random), bytes);
            if (ageSeconds > 0) {
                // An older version looks older: rsync's quick check would otherwise skip a
                // file of the same size written in the same second as its new version.
                const timespec times[2] = {{std::time(nullptr) - ageSeconds, 0},
                                           {std::time(nullptr) - ageSeconds, 0}};
                if (utimensat(AT_FDCWD, (directory + name).c_str(), times, 0) != 0)
                    die("cannot date " + directory + name);
            }
            ++tree.stats.files;
            tree.stats.bytes += static_cast<long long>(bytes);
            tree.entryBytes +=
                static_cast<long long>(std::strlen(outer) + std::strlen(inner) + std::strlen(name));
        }
    }
    return tree;
}

// Returns the text after the first colon of the first line that starts with key, without leading
// blanks, so "model name : X" gives "X". No such line, or no such file, gives "unknown".
std::string readProcLine(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0) {
            const std::string::size_type colon = line.find(':');
            std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return "unknown";
}

std::string fileSystemOf(const std::string& path) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0)
        return "unknown";
    // Where f_type is a signed 32-bit type, a number such as 0x9123683E would be negative; the
    // cast keeps the comparison working with either width.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
        return "ext4";
    case 0x58465342:
        return "xfs";
    case 0x9123683E:
        return "btrfs";
    case 0x01021994:
        return "tmpfs";
    case 0x794C7630:
        return "overlayfs";
    // A number not in the list is printed in hex, so that the report still identifies the file
    // system.
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
        return hex;
    }
    }
}

// The configuration directory of one run: a copy of the library, its Corvane.ini and log
// configuration. With the log off the host is not in the application table.
std::string prepareLibrary(const Options& options, const std::string& level, bool rollback,
                           const std::string& journal = std::string()) {
    // Each combination has a directory of its own, such as lib-info-rb-journal, so that a
    // Corvane.ini written for one never serves another. Operations with the same combination share
    // one and write it anew.
    const std::string dir = options.work + "/lib-" + level + (rollback ? "-rb" : "") +
                            (journal.empty() ? "" : "-journal");
    runOrDie("mkdir -p " + quote(dir));
    runOrDie("cp " + quote(options.library) + " " + quote(dir + "/libCorvane.so"));
    // The corvane command finds the copy by its SONAME (LD_LIBRARY_PATH names this directory).
    runOrDie("ln -sf libCorvane.so " + quote(dir + "/libCorvane.so.1"));
    std::ostringstream ini;
    // The flag decides what the checks expect: applyCopyMaj-replace runs with ROLLBACK=TRUE and
    // must leave .BAK files, applyCopyMaj-empty runs with FALSE.
    ini << "[CONFIG]\nRETRY=FALSE\nROLLBACK=" << (rollback ? "TRUE" : "FALSE") << "\n";
    if (!journal.empty()) {
        runOrDie("mkdir -p " + quote(journal));
        ini << "JOURNAL=" << journal << "\n";
    }
    if (level != "off")
        ini << "[PRIMARY_APPLICATION]\nValue=corvane-bench|Bench\n"
            << "[OTHER_APPLICATIONS]\nValues=corvane|Bench\n";
    writeFile(dir + "/Corvane.ini", ini.str());
    // Three settings here are tied to checkLog: the file name bench-LEVEL.log, Append set to false
    // so that old records cannot satisfy a new check, and the pattern, where %-5p pads INFO to
    // five characters and so puts two blanks before the message.
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
        << "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
        << "    <param name=\"File\" value=\"" << options.work << "/bench-" << level << ".log\"/>\n"
        << "    <param name=\"Append\" value=\"false\"/>\n"
        << "    <param name=\"Encoding\" value=\"ISO-8859-1\"/>\n"
        << "    <param name=\"BufferedIO\" value=\"true\"/>\n"
        << "    <param name=\"BufferSize\" value=\"65536\"/>\n"
        << "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
        << "      <param name=\"ConversionPattern\" value=\"%d %-5p %m%n\"/>\n"
        << "    </layout>\n"
        << "  </appender>\n"
        << "  <logger name=\"Corvane\">\n"
        << "    <level value=\"" << (level == "debug" ? "DEBUG" : "INFO") << "\"/>\n"
        << "    <appender-ref ref=\"file\"/>\n"
        << "  </logger>\n"
        << "</log4j:configuration>\n";
    writeFile(dir + "/LogCorvane_BENCH.xml", xml.str());
    return dir + "/libCorvane.so";
}

// The types come from the declarations in Corvane.h, so the pointers follow a change of signature.
// decltype does not evaluate its operand, so this adds no link-time reference to the functions;
// inChild fills the pointers from the copy it loads.
struct Api {
    decltype(&::createRefFile) createRefFile = nullptr;
    decltype(&::applyCopyMaj) applyCopyMaj = nullptr;
    decltype(&::prepareMaj) prepareMaj = nullptr;
    decltype(&::majApplied) majApplied = nullptr;
    decltype(&::rollBackCopyMaj) rollBackCopyMaj = nullptr;
};

// Travels through the pipe as raw bytes, so it may hold only plain values; a string or vector
// member would carry a pointer that means nothing in the parent.
struct Sample {
    double seconds = 0;
    long long peakHeapBytes = 0; // the highest heap use during the call, above its start
    int result = 0;
};

// Runs setup and the measured step in a child that has loaded the library copy.
Sample inChild(const std::string& libraryCopy, const std::function<void(Api&)>& setup,
               const std::function<int(Api&)>& measured) {
    // Carries one Sample from child to parent. The times and counters live in the child's memory,
    // which the parent cannot see after the fork.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        die("pipe");
    const pid_t child = fork();
    if (child < 0)
        die("fork");
    // The child leaves this branch only through _exit, or through die() on a failure. _exit skips
    // the exit handlers and does not flush output buffers copied from the parent, which would
    // print their text twice.
    if (child == 0) {
        close(pipeFds[0]);
        // RTLD_NOW resolves the library's functions while loading, so that this work does not fall
        // into the measured call.
        void* handle = dlopen(libraryCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "bench: %s\n", dlerror());
            _exit(3);
        }
        Api api;
        api.createRefFile =
            reinterpret_cast<decltype(api.createRefFile)>(dlsym(handle, "createRefFile"));
        api.applyCopyMaj =
            reinterpret_cast<decltype(api.applyCopyMaj)>(dlsym(handle, "applyCopyMaj"));
        api.prepareMaj = reinterpret_cast<decltype(api.prepareMaj)>(dlsym(handle, "prepareMaj"));
        api.majApplied = reinterpret_cast<decltype(api.majApplied)>(dlsym(handle, "majApplied"));
        api.rollBackCopyMaj =
            reinterpret_cast<decltype(api.rollBackCopyMaj)>(dlsym(handle, "rollBackCopyMaj"));
        // Runs in the same process as the measured step but before the clock and the heap mark are
        // taken, so neither its time nor its allocations are charged to the call.
        setup(api);
        Sample sample;
        const long long before = g_heapInUse.load();
        // The peak must restart from the current use, or a higher peak from the set-up would hide
        // that of the call. With 5 MB in use before and a peak of 8 MB, the call is given 3 MB.
        g_heapPeak.store(before);
        const double start = now();
        sample.result = measured(api);
        // The clock is read again as soon as the call returns, before the result is sent.
        sample.seconds = now() - start;
        sample.peakHeapBytes = std::max(0LL, g_heapPeak.load() - before);
        if (write(pipeFds[1], &sample, sizeof sample) != static_cast<ssize_t>(sizeof sample))
            _exit(4);
        _exit(0);
    }
    // The parent must drop its own copy of the write end. Otherwise a child that died before
    // writing would leave the read below waiting for ever instead of seeing the end of the pipe.
    close(pipeFds[1]);
    Sample sample;
    // Blocks until the child has written or has gone; a child that failed in its set-up gives 0
    // bytes.
    const ssize_t got = read(pipeFds[0], &sample, sizeof sample);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A sample counts only if it arrived whole and the child also ended with 0, so a failed call
    // never enters the medians.
    if (got != static_cast<ssize_t>(sizeof sample) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        die("a measured child failed");
    return sample;
}

// Starts a standard tool directly (no shell in between, whose start would be timed with it)
// and waits for it; standard output goes to outputFile and standard error to errorFile when
// they are given, and the environment is envp when given.
pid_t spawnTool(const std::vector<std::string>& argv, const std::string& outputFile,
                const std::string& errorFile = std::string(), char* const* envp = environ) {
    // The pointers refer to the strings in argv, which outlive the spawn call. The list has to end
    // with a null pointer, which is how the new process finds its end.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // Looks the program up in PATH. A non-zero result means that it could not be started; how the
    // tool itself fares is seen only by whoever waits for the returned process.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        die("cannot start " + argv[0]);
    return pid;
}

void waitTool(pid_t pid, const std::string& name) {
    int status = 0;
    // A signal or a non-zero status ends the benchmark, so the time of a failed tool is never
    // recorded.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(name + " failed");
}

// The tools run one after the other, as "a && b" would; the time is their sum.
double timeTools(const std::vector<std::vector<std::string>>& commands,
                 const std::string& outputFile = std::string()) {
    const double start = now();
    // Each command is waited for before the next starts. All of them open the same outputFile and
    // truncate it, so a caller that wants the output passes a single command.
    for (const std::vector<std::string>& argv : commands)
        waitTool(spawnTool(argv, outputFile), argv[0]);
    return now() - start;
}

// Runs the tools one after the other and times each; the steps' times, in order.
std::vector<double> timeSteps(const std::vector<std::vector<std::string>>& commands) {
    std::vector<double> steps;
    for (const std::vector<std::string>& argv : commands) {
        // The clock restarts for each command, so a step includes starting its process and waiting
        // for it, but not the gap between steps.
        const double start = now();
        waitTool(spawnTool(argv, std::string()), argv[0]);
        steps.push_back(now() - start);
    }
    return steps;
}

// Seconds from a text of corvane's progress: "243.4 ms" or "1.61 s", after the last " in ".
double progressSeconds(const std::string& line) {
    // Takes the last " in ", as the text before it may contain the same word. The number starts
    // four characters later: "243.4 ms" gives 0.2434 and "1.61 s" gives 1.61.
    const std::string::size_type in = line.rfind(" in ");
    if (in == std::string::npos)
        return -1;
    char* end = nullptr;
    const double value = std::strtod(line.c_str() + in + 4, &end);
    // strtod leaves end at its start when it finds no number; the result is then -1, which the
    // caller treats as a missing step.
    if (end == line.c_str() + in + 4)
        return -1;
    return std::string(end).rfind(" ms", 0) == 0 ? value / 1000 : value;
}

// One whole `corvane update` of one package, timed from its start to its exit; the steps'
// times are the ones it prints: prepare, apply, commit.
std::vector<double> runCorvaneUpdate(const std::string& corvane, const std::string& libraryCopy,
                                     const std::string& installed, const std::string& staging,
                                     const std::string& package, const std::string& output,
                                     double& seconds) {
    // Cuts off the file name, so that /w/lib-off-rb-journal/libCorvane.so gives the directory that
    // also holds the link libCorvane.so.1 and the configuration.
    const std::string libraryDirectory = libraryCopy.substr(0, libraryCopy.rfind('/'));
    std::vector<std::string> env;
    // An inherited LD_LIBRARY_PATH is left out, since with two entries of one name it is not
    // certain which the new process would use.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.push_back(*e);
    env.push_back("LD_LIBRARY_PATH=" + libraryDirectory);
    // Points into the strings of env, so env must not grow or change from here until the process
    // has been started.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const double start = now();
    const pid_t pid =
        spawnTool({corvane, "update", "--installed", installed, "--staging", staging, package},
                  "/dev/null", output, envp.data());
    int status = 0;
    const bool done = waitpid(pid, &status, 0) == pid;
    // Stopped right after the wait, so that reading and searching the output is not part of the
    // time.
    seconds = now() - start;
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("corvane update failed: " + text);
    std::vector<double> steps;
    std::istringstream lines(text);
    std::string line;
    // The order of the keys fixes the order of the steps, and the heading in printSteps names them
    // in that order.
    for (const char* key : {" prepared in ", " copied into ", " deleted in "}) {
        double found = -1;
        // Reading to the end leaves the stream in a failed state in which seekg does nothing, so
        // clear() has to come before it. Without both, the second and third key would find no
        // lines.
        lines.clear();
        lines.seekg(0);
        while (std::getline(lines, line))
            if (line.find(key) != std::string::npos)
                found = progressSeconds(line);
        // Still -1 if no line held the key or its time could not be read. If several lines hold
        // it, the last one counts.
        if (found < 0)
            die(std::string("corvane update printed no step with \"") + key + "\": " + text);
        steps.push_back(found);
    }
    return steps;
}

// The installed tree of a run: a copy of the older tree, on the disk as an installed tree
// is, so that the measured step does not also pay for writing back its set-up.
void installTree(const std::string& older, const std::string& installed) {
    // installed must not exist yet, or cp would put the copy inside it. -a keeps the older files'
    // dates, which rsync compares to decide what to transfer.
    runOrDie("cp -a " + quote(older) + " " + quote(installed) + " && sync");
}

// One line of the result table: an operation at one size and log level. The vectors get one value
// per repetition, and anchor stays empty for an operation without a standard tool.
struct Row {
    std::string operation;
    int size = 0;
    std::string level;
    std::vector<double> corvane;
    std::vector<double> anchor;
    // The highest value over the repetitions, not their median.
    long long peakHeapBytes = 0;
    long long pathTextBytes = 0;
    bool heapCounted = true; // false: the measured side is a process of its own
    // The outer index is the repetition, the inner one the step.
    std::vector<std::vector<double>> corvaneSteps;
    std::vector<std::vector<double>> anchorSteps;
};

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3, 10 gives 2.5. No
// values give 0.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The range as a percentage of the median: 0.9, 1.0 and 1.2 give 30. A median of 0 gives 0 instead
// of a division by zero.
double spread(const std::vector<double>& values) {
    if (values.empty())
        return 0;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double m = median(values);
    return m > 0 ? (*high - *low) / m * 100 : 0;
}

// The median of each step over the repetitions.
std::vector<double> stepMedians(const std::vector<std::vector<double>>& runs) {
    std::vector<double> medians;
    // Goes by step and gathers that step's time from each run. The first run sets the number of
    // steps.
    for (std::size_t i = 0; !runs.empty() && i < runs.front().size(); ++i) {
        std::vector<double> values;
        for (const std::vector<double>& run : runs)
            if (i < run.size())
                values.push_back(run[i]);
        medians.push_back(median(values));
    }
    return medians;
}

// Clears the backup counts and keeps the rest, directories included.
TreeStats onlyFiles(const TreeStats& tree) {
    TreeStats s = tree;
    s.backups = 0;
    s.backupBytes = 0;
    return s;
}

// A tree of the new files with the older ones beside them as backups.
TreeStats withBackups(const TreeStats& pristine, const TreeStats& older) {
    TreeStats s = onlyFiles(pristine);
    // Both trees use the same names, so each new file replaces an older one and leaves one backup
    // of the older size: 1000 files become 1000 files plus 1000 backups.
    s.backups = older.files;
    s.backupBytes = older.bytes;
    return s;
}

// What a package tree is left as once every file has been moved out: its directories.
TreeStats emptied(const TreeStats& tree) {
    // Starts from zeros but sets exists, so that a removed directory tree does not pass for an
    // emptied one.
    TreeStats s;
    s.exists = true;
    s.directories = tree.directories;
    return s;
}

// Runs the measurements and keeps their rows. m_pristine and m_older describe the trees of the
// current size only, so the checks are valid only for runs made before the next size is generated.
class Bench {
  public:
    explicit Bench(const Options& options) : m_options(options) {}

    void runAll() {
        for (int size : m_options.sizes) {
            const std::string pristine = m_options.work + "/pristine-" + std::to_string(size);
            const std::string older = m_options.work + "/older-" + std::to_string(size);
            std::cerr << "bench: generating two trees of " << size << " files\n";
            m_pristine = generateTree(pristine, size, 1, 0);
            // Seed 2 and an age of 86400 seconds, one day, make this the version to be replaced;
            // having the same size, it has the same file names as the pristine tree.
            m_older = generateTree(older, size, 2, 86400);
            for (const std::string& level : m_options.levels)
                for (const std::string& op : operations())
                    if (wanted(op))
                        measure(op, size, level, pristine, older);
            // Removed before the next size, so that the trees of all sizes never take up disk
            // space together.
            runOrDie("rm -rf " + quote(pristine) + " " + quote(older));
        }
        print();
    }

  private:
    // Also the order of the rows. The names are compared again in measure, corvaneRun, anchorRun,
    // anchorSteps, the checks and main, so a new operation has to be added there too.
    static std::vector<std::string> operations() {
        return {"createRefFile",        "createRefFile-sorted", "applyCopyMaj-empty",
                "applyCopyMaj-replace", "prepareMaj",           "majApplied",
                "rollBackCopyMaj",      "update-empty",         "update-replace"};
    }

    static bool isUpdate(const std::string& op) { return op.rfind("update-", 0) == 0; }

    // Without a list of operations, the update rows are left out when there is no corvane command.
    // One that was asked for by name cannot get here without it, as main refuses that.
    bool wanted(const std::string& op) const {
        if (m_options.operations.empty() && isUpdate(op) && m_options.corvane.empty())
            return false;
        return m_options.operations.empty() ||
               std::find(m_options.operations.begin(), m_options.operations.end(), op) !=
                   m_options.operations.end();
    }

    void measure(const std::string& op, int size, const std::string& level,
                 const std::string& pristine, const std::string& older) {
        const std::string w = m_options.work + "/run";
        // The path texts of a run: each entry's full path in the tree it works on (root,
        // entry, NUL), once.
        const std::string root = w + (op.rfind("createRefFile", 0) == 0 ? "/staging"
                                      : op == "prepareMaj"              ? "/merged"
                                                                        : "/installed");
        // For 1000 files and a converted root of 30 characters this is 19000 + 1000 * 31 = 50000
        // bytes; the extra one per file is the NUL.
        const long long pathTexts =
            m_pristine.entryBytes + static_cast<long long>(m_pristine.stats.files) *
                                        static_cast<long long>(win(root).size() + 1);
        // The values are given in the order of Row's fields, so a new field there needs its place
        // here. A whole update runs as a process of its own, whose heap the driver cannot count,
        // hence !isUpdate(op).
        Row row{op, size, level, {}, {}, 0, pathTexts, !isUpdate(op), {}, {}};
        const bool rollback = op != "applyCopyMaj-empty" && op.rfind("createRefFile", 0) != 0;
        // The whole update runs as a user would run it: with its journal, so that a crash
        // at any point can be finished or undone.
        const std::string library = prepareLibrary(
            m_options, level, rollback, isUpdate(op) ? m_options.work + "/journal" : std::string());
        for (int rep = 0; rep < m_options.repetitions; ++rep) {
            // Alternate which side goes first, so that neither always meets a warm cache.
            for (int side = 0; side < 2; ++side) {
                // In repetition 0 Corvane goes first, in repetition 1 the anchor, and so on: side
                // 0 is Corvane's exactly when rep is even.
                const bool corvaneSide = (side == 0) == (rep % 2 == 0);
                runOrDie("rm -rf " + quote(w) + " && mkdir -p " + quote(w));
                // Copied anew for each side, because several operations move or delete the files
                // of staging.
                runOrDie("cp -a " + quote(pristine) + " " + quote(w + "/staging"));
                // Writes the fresh copy to the disk now, so that this work does not run alongside
                // the timed step.
                runOrDie("sync");
                if (corvaneSide && isUpdate(op)) {
                    if (op == "update-replace")
                        installTree(older, w + "/installed");
                    else
                        makeDirectory(w + "/installed");
                    double seconds = 0;
                    // The copied tree w/staging is passed as the package, and w/merged as the
                    // command's staging directory; checkCorvane then expects w/merged to be gone.
                    row.corvaneSteps.push_back(runCorvaneUpdate(
                        m_options.corvane, library, w + "/installed", w + "/merged", w + "/staging",
                        w + "/corvane-progress.txt", seconds));
                    row.corvane.push_back(seconds);
                    checkCorvane(op, w);
                    checkLog(op, level);
                } else if (corvaneSide) {
                    const Sample s = corvaneRun(op, library, older, w);
                    row.corvane.push_back(s.seconds);
                    row.peakHeapBytes = std::max(row.peakHeapBytes, s.peakHeapBytes);
                    checkCorvane(op, w);
                    checkLog(op, level);
                } else if (isUpdate(op)) {
                    const std::vector<double> steps = anchorSteps(op, older, w);
                    row.anchorSteps.push_back(steps);
                    // The sum of the steps, so the time between the tools is left out.
                    row.anchor.push_back(std::accumulate(steps.begin(), steps.end(), 0.0));
                    checkAnchor(op, w);
                } else {
                    const double t = anchorRun(op, older, w);
                    // A negative time says that no tool matches the operation. Nothing is stored
                    // or checked then, and the table shows a dash.
                    if (t >= 0) {
                        row.anchor.push_back(t);
                        checkAnchor(op, w);
                    }
                }
            }
        }
        runOrDie("rm -rf " + quote(w));
        // The row as soon as it is measured, so that a run cut short keeps what it had.
        std::cerr << "  " << op << " " << size << " " << level << ": " << median(row.corvane)
                  << " s";
        if (!row.anchor.empty())
            std::cerr << ", anchor " << median(row.anchor) << " s";
        if (row.heapCounted)
            std::cerr << ", peak heap " << row.peakHeapBytes << " bytes";
        std::cerr << "\n";
        m_rows.push_back(row);
    }

    Sample corvaneRun(const std::string& op, const std::string& library, const std::string& older,
                      const std::string& w) {
        const std::string staging = w + "/staging";
        const std::string installed = w + "/installed";
        const std::string ref = w + "/staging.ref";
        const std::string merged = w + "/merged";
        const std::string mergedRef = w + "/merged.ref";
        // Needed by each operation that works from a reference file, and run in the set-up so that
        // building it is not timed. The lambdas capture local names by reference, which holds
        // because inChild has finished with them before corvaneRun returns.
        auto needRef = [&](Api& api) {
            if (api.createRefFile(win(ref).c_str(), win(staging).c_str()) != 0)
                die("createRefFile failed in set-up");
        };
        auto installOlder = [&] { installTree(older, installed); };
        // Ends the child on a non-zero result, in the set-up as well as in the measured call; the
        // parent sees the exit status and stops too.
        auto check = [](int result, const char* what) {
            if (result != 0)
                die(std::string(what) + " returned 1");
            return result;
        };
        // Both names measure the same call; they differ only in the tool that anchorRun sets
        // beside it.
        if (op == "createRefFile" || op == "createRefFile-sorted")
            return inChild(
                library, [](Api&) {},
                [&](Api& api) {
                    return check(api.createRefFile(win(ref).c_str(), win(staging).c_str()),
                                 "createRefFile");
                });
        if (op == "applyCopyMaj-empty")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    runOrDie("mkdir -p " + quote(installed));
                },
                [&](Api& api) {
                    return check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                                  win(ref).c_str()),
                                 "applyCopyMaj");
                });
        if (op == "applyCopyMaj-replace")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    // Puts the older tree in place so that each file copied by the measured call
                    // replaces one.
                    installOlder();
                },
                [&](Api& api) {
                    return check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                                  win(ref).c_str()),
                                 "applyCopyMaj");
                });
        if (op == "prepareMaj")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    // Created in the set-up so that making the directory is not part of the time.
                    runOrDie("mkdir -p " + quote(merged));
                },
                [&](Api& api) {
                    return check(api.prepareMaj(win(ref).c_str(), win(staging).c_str(),
                                                win(mergedRef).c_str(), win(merged).c_str()),
                                 "prepareMaj");
                });
        if (op == "majApplied")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    installOlder();
                    // Leaves the replaced files as backups, which the measured majApplied then has
                    // to remove together with staging.
                    check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                           win(ref).c_str()),
                          "applyCopyMaj");
                },
                [&](Api& api) {
                    // The reference file comes before the staging tree here, the other way round
                    // from applyCopyMaj. All arguments are the same kind of text, so the compiler
                    // would not notice a swap.
                    return check(api.majApplied(win(installed).c_str(), win(ref).c_str(),
                                                win(staging).c_str()),
                                 "majApplied");
                });
        if (op == "rollBackCopyMaj")
            return inChild(
                library,
                [&](Api& api) {
                    needRef(api);
                    installOlder();
                    // rollBackCopyMaj is given no paths, so the update it undoes is made here,
                    // just before it and in the same process.
                    check(api.applyCopyMaj(win(installed).c_str(), win(staging).c_str(),
                                           win(ref).c_str()),
                          "applyCopyMaj");
                },
                [&](Api& api) { return check(api.rollBackCopyMaj(), "rollBackCopyMaj"); });
        die("unknown operation " + op);
        // Not reached, since die() exits; it is there because die() is not declared as never
        // returning.
        return Sample();
    }

    // Prepares the installed or merged tree untimed and returns the time of the tools alone. The
    // end state must be the one Corvane is checked for, or the two times could not be compared.
    double anchorRun(const std::string& op, const std::string& older, const std::string& w) {
        const std::string staging = w + "/staging";
        const std::string installed = w + "/installed";
        const std::string merged = w + "/merged";
        // No shell is involved: find itself receives the two characters \n and turns them into a
        // line end. %P prints each path relative to staging.
        if (op == "createRefFile")
            return timeTools({{"find", staging, "-printf", "%P\\n"}}, w + "/find.txt");
        if (op == "createRefFile-sorted")
            // The same lines in the same order as the reference file (which also has "\\"
            // and CR LF): find | LC_ALL=C sort, as one pipeline.
            return timeTools({{"sh", "-c", "find \"$1\" -printf '%P\\n' | LC_ALL=C sort > \"$2\"",
                               "sh", staging, w + "/find.txt"}});
        if (op == "applyCopyMaj-empty") {
            makeDirectory(installed);
            // The "/." copies what is in staging rather than the directory itself, which would
            // otherwise land as installed/staging.
            return timeTools({{"cp", "-a", staging + "/.", installed}});
        }
        if (op == "applyCopyMaj-replace") {
            installTree(older, installed);
            // Each replaced file is kept beside the new one, f000.dat as f000.dat.BAK, which is
            // what checkAnchor counts. The slash after staging means its contents.
            return timeTools(
                {{"rsync", "-a", "--backup", "--suffix=.BAK", staging + "/", installed + "/"}});
        }
        if (op == "prepareMaj") {
            makeDirectory(merged);
            // --remove-source-files deletes the files that were transferred but leaves the
            // directories, hence emptied() in the check.
            return timeTools(
                {{"rsync", "-a", "--remove-source-files", staging + "/", merged + "/"}});
        }
        if (op == "majApplied") {
            installTree(older, installed);
            // Makes the backups outside the timed part; only deleting staging and the backups is
            // measured.
            runOrDie("rsync -a --backup --suffix=.BAK " + quote(staging) + "/ " + quote(installed) +
                     "/");
            return timeTools(
                {{"rm", "-rf", staging}, {"find", installed, "-name", "*.BAK", "-delete"}});
        }
        return -1; // rollBackCopyMaj has no standard-tool counterpart
    }

    // The standard tools' road to the same end state as a whole update: the files in place,
    // no backup left, all of it on the device.
    std::vector<double> anchorSteps(const std::string& op, const std::string& older,
                                    const std::string& w) {
        const std::string staging = w + "/staging";
        const std::string installed = w + "/installed";
        if (op == "update-empty") {
            // An empty target has nothing to back up, so there are two steps here and three below;
            // the heading in printSteps names both forms.
            makeDirectory(installed);
            return timeSteps({{"cp", "-a", staging + "/.", installed}, {"sync", "-f", installed}});
        }
        installTree(older, installed);
        return timeSteps(
            {{"rsync", "-a", "--backup", "--suffix=.BAK", staging + "/", installed + "/"},
             {"find", installed, "-name", "*.BAK", "-delete"},
             {"sync", "-f", installed}});
    }

    // The log of the run: none with the log off, else the measured export's frame in it (the
    // file is rewritten by each run's first record).
    void checkLog(const std::string& op, const std::string& level) const {
        const std::string log = m_options.work + "/bench-" + level + ".log";
        std::ifstream in(log, std::ios::binary);
        if (level == "off") {
            // No run with the log off may create this file, so finding it means that the setting
            // had no effect.
            if (in)
                die("Corvane " + op + ": the log is off but " + log + " was written");
            return;
        }
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // Cuts the variant off the name: applyCopyMaj-replace gives applyCopyMaj, and a name
        // without a dash stays whole. A whole update must have gone through all three exports.
        const std::vector<std::string> exports =
            isUpdate(op) ? std::vector<std::string>{"prepareMaj", "applyCopyMaj", "majApplied"}
                         : std::vector<std::string>{op.substr(0, op.find('-'))};
        for (const std::string& name : exports) {
            // The two blanks come from the padded level in prepareLibrary's pattern. The line end
            // makes the name match as a whole, not as the start of a longer one.
            const std::string frame = "INFO  Leaving " + name + "\n";
            if (text.find(frame) == std::string::npos)
                die("Corvane " + op + ": no \"" + frame.substr(0, frame.size() - 1) + "\" in " +
                    log);
        }
        // These two tests prove that the configured level was in force, as a debug run without
        // Debug records would be timed as an info run.
        if (level == "debug" && text.find("DEBUG ") == std::string::npos)
            die("Corvane " + op + ": the log at Debug holds no Debug record");
        if (level == "info" && text.find("DEBUG ") != std::string::npos)
            die("Corvane " + op + ": the log at Info holds Debug records");
    }

    // What each side must have left on disk.
    void checkCorvane(const std::string& op, const std::string& w) {
        const std::string what = "Corvane " + op;
        if (op == "update-empty" || op == "update-replace") {
            // The files in place, no backup left, no staging tree nor its reference file.
            expectTree(what, w + "/installed", onlyFiles(m_pristine.stats));
            // A default TreeStats has exists false, so the tree must be gone, not just empty.
            expectTree(what, w + "/merged", TreeStats());
            struct stat st;
            if (lstat((w + "/merged.ref").c_str(), &st) == 0)
                die(what + ": the staging reference file is left");
            // A finished update leaves no journal behind; corvane keeps the checksums of what
            // it installed in manifests/ there, which is no journal.
            TreeStats journal = scan(m_options.work + "/journal");
            // The manifests were counted in the scan of the whole journal directory and are
            // subtracted here. If there are none yet, all of these counts are zero. Directories
            // are not compared, so empty ones may stay.
            const TreeStats kept = scan(m_options.work + "/journal/manifests");
            journal.files -= kept.files;
            journal.bytes -= kept.bytes;
            if (journal.files != 0 || journal.backups != 0)
                die(what + ": the journal directory holds " + describe(journal));
        } else if (op.rfind("createRefFile", 0) == 0) {
            // One line per file: the generated trees hold no empty directory.
            const long lines = countLines(w + "/staging.ref");
            if (lines != m_pristine.stats.files)
                die(what + ": the reference file has " + std::to_string(lines) + " lines");
        } else if (op == "applyCopyMaj-empty") {
            expectTree(what, w + "/installed", m_pristine.stats);
        } else if (op == "applyCopyMaj-replace") {
            expectTree(what, w + "/installed", withBackups(m_pristine.stats, m_older.stats));
        } else if (op == "prepareMaj") {
            expectTree(what, w + "/merged", m_pristine.stats);
            expectTree(what, w + "/staging", emptied(m_pristine.stats));
        } else if (op == "majApplied") {
            expectTree(what, w + "/installed", m_pristine.stats);
            expectTree(what, w + "/staging", TreeStats());
        } else if (op == "rollBackCopyMaj") {
            // The older tree's counts include no backups, so the rollback must have brought the
            // files back and left no .BAK beside them.
            expectTree(what, w + "/installed", m_older.stats);
        }
    }

    void checkAnchor(const std::string& op, const std::string& w) {
        const std::string what = "anchor of " + op;
        if (op == "update-empty" || op == "update-replace") {
            expectTree(what, w + "/installed", onlyFiles(m_pristine.stats));
        } else if (op.rfind("createRefFile", 0) == 0) {
            // find names the root too (an empty line) and every directory.
            const long lines = countLines(w + "/find.txt");
            // For 1000 files this is 1000 + 13 directories + 1 for the root = 1014 lines, where
            // the reference file has 1000.
            if (lines != m_pristine.stats.files + m_pristine.stats.directories + 1)
                die(what + ": find listed " + std::to_string(lines) + " lines");
        } else if (op == "applyCopyMaj-empty") {
            expectTree(what, w + "/installed", m_pristine.stats);
        } else if (op == "applyCopyMaj-replace") {
            expectTree(what, w + "/installed", withBackups(m_pristine.stats, m_older.stats));
        } else if (op == "prepareMaj") {
            expectTree(what, w + "/merged", m_pristine.stats);
            expectTree(what, w + "/staging", emptied(m_pristine.stats));
        } else if (op == "majApplied") {
            expectTree(what, w + "/installed", m_pristine.stats);
            expectTree(what, w + "/staging", TreeStats());
        }
    }

    void print() const {
        utsname machine;
        uname(&machine);
        std::time_t t = std::time(nullptr);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&t));
        std::printf("machine: %s, %ld cores, %s %s, file system %s (%s)\n",
                    readProcLine("/proc/cpuinfo", "model name").c_str(),
                    sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release,
                    fileSystemOf(m_options.work).c_str(), m_options.work.c_str());
        std::printf("date: %s; repetitions: %d, sides alternating (median; spread = (max - min) "
                    "/ median)\n\n",
                    date, m_options.repetitions);
        std::printf("| operation | files | log | Corvane median s (spread) | anchor median s "
                    "(spread) | ratio | us per file | peak heap KiB | bytes per entry beyond "
                    "path texts |\n");
        std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
        for (const Row& row : m_rows) {
            const double c = median(row.corvane);
            const double a = median(row.anchor);
            // The dash stays where nothing was measured, so that it cannot be taken for a time or
            // a ratio of zero.
            char anchorText[64] = "-";
            char ratioText[32] = "-";
            if (!row.anchor.empty()) {
                std::snprintf(anchorText, sizeof anchorText, "%.4f (%.0f%%)", a,
                              spread(row.anchor));
                // Above 1, Corvane took longer: 0.30 s against 0.20 s gives 1.50.
                std::snprintf(ratioText, sizeof ratioText, "%.2f", a > 0 ? c / a : 0);
            }
            char heapText[32] = "-";
            char beyondText[32] = "-";
            if (CORVANE_BENCH_COUNTS_HEAP && row.heapCounted) {
                std::snprintf(heapText, sizeof heapText, "%.0f", row.peakHeapBytes / 1024.0);
                // With a peak of 250000 bytes, path texts of 50000 and 1000 files this prints 200.
                // It is negative if the peak was smaller than the path texts.
                std::snprintf(beyondText, sizeof beyondText, "%.0f",
                              static_cast<double>(row.peakHeapBytes - row.pathTextBytes) /
                                  row.size);
            }
            // The columns must keep the order of the heading above. A median of 0.25 s for 1000
            // files prints as 250.0 us per file.
            std::printf("| %s | %d | %s | %.4f (%.0f%%) | %s | %s | %.1f | %s | %s |\n",
                        row.operation.c_str(), row.size, row.level.c_str(), c, spread(row.corvane),
                        anchorText, ratioText, c / row.size * 1e6, heapText, beyondText);
        }
        printScaling();
        printSteps();
    }

    // The steps of the whole update and of the tools beside it, medians over the repetitions.
    void printSteps() const {
        // Without an update row the whole second table is left out, heading included.
        bool any = false;
        for (const Row& row : m_rows)
            any = any || !row.corvaneSteps.empty();
        if (!any)
            return;
        std::printf("\nsteps of the whole update (median s): Corvane prepare / apply / commit; "
                    "anchor cp / sync, or rsync / delete .BAK / sync\n\n");
        std::printf("| operation | files | log | Corvane steps | anchor steps |\n");
        std::printf("|---|---:|---|---|---|\n");
        for (const Row& row : m_rows) {
            if (row.corvaneSteps.empty())
                continue;
            auto join = [](const std::vector<double>& steps) {
                std::string text;
                char value[32];
                for (double step : steps) {
                    std::snprintf(value, sizeof value, "%.3f", step);
                    // Puts the separator before each value except the first: three steps give
                    // 0.100 / 0.200 / 0.050.
                    text += (text.empty() ? "" : " / ") + std::string(value);
                }
                return text;
            };
            std::printf("| %s | %d | %s | %s | %s |\n", row.operation.c_str(), row.size,
                        row.level.c_str(), join(stepMedians(row.corvaneSteps)).c_str(),
                        join(stepMedians(row.anchorSteps)).c_str());
        }
    }

    // Time per file of the largest tree against the smallest, per operation and level.
    void printScaling() const {
        // A single size has nothing to be compared with.
        if (m_options.sizes.size() < 2)
            return;
        const int smallest = *std::min_element(m_options.sizes.begin(), m_options.sizes.end());
        const int largest = *std::max_element(m_options.sizes.begin(), m_options.sizes.end());
        std::map<std::string, double> small;
        // Keyed by operation and level, such as "prepareMaj off", so that a row is only compared
        // with its own kind.
        for (const Row& row : m_rows)
            if (row.size == smallest)
                small[row.operation + " " + row.level] = median(row.corvane) / row.size;
        std::printf("\ntime per file at %d files against %d files:", largest, smallest);
        const char* separator = " ";
        for (const Row& row : m_rows) {
            const auto it = small.find(row.operation + " " + row.level);
            if (row.size != largest || it == small.end() || it->second <= 0)
                continue;
            // A value near 1 means that the time grows in step with the number of files. 0.25 s
            // for 1000 files and 30 s for 100000 are 250 and 300 us per file, so 1.20 is printed.
            std::printf("%s%s %s %.2f", separator, row.operation.c_str(), row.level.c_str(),
                        median(row.corvane) / row.size / it->second);
            separator = ", ";
        }
        std::printf("\n");
    }

    Options m_options;
    Tree m_pristine;
    Tree m_older;
    std::vector<Row> m_rows;
};

// Empty items are dropped: "1000,,5" gives two entries and "," gives none.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

} // namespace

// Reads and checks all options before any tree is built, so that a mistyped name fails at once and
// not after a long run. The work directory is made only once the library has been found.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop does not read it again as an option. Captures i by
        // reference for that reason.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--library")
            options.library = value();
        else if (arg == "--corvane")
            options.corvane = value();
        else if (arg == "--work")
            options.work = value();
        else if (arg == "--sizes") {
            // The first --sizes replaces the defaults instead of adding to them. Text that is not
            // a number becomes 0 here and is refused by the check for positive sizes.
            options.sizes.clear();
            for (const std::string& s : splitList(value()))
                options.sizes.push_back(std::atoi(s.c_str()));
        } else if (arg == "--levels")
            options.levels = splitList(value());
        else if (arg == "--operations")
            options.operations = splitList(value());
        else if (arg == "--repetitions")
            options.repetitions = std::atoi(value().c_str());
        else
            die("unknown argument " + arg);
    }
    if (options.library.empty())
        die("--library PATH is required");
    if (options.repetitions < 1)
        die("--repetitions must be at least 1");
    if (options.sizes.empty())
        die("--sizes needs at least one size");
    for (int size : options.sizes)
        if (size < 1)
            die("--sizes takes positive numbers of files");
    for (const std::string& level : options.levels)
        if (level != "off" && level != "info" && level != "debug")
            die("unknown log level " + level + " (off, info or debug)");
    for (const std::string& op : options.operations)
        if (op != "createRefFile" && op != "createRefFile-sorted" && op != "applyCopyMaj-empty" &&
            op != "applyCopyMaj-replace" && op != "prepareMaj" && op != "majApplied" &&
            op != "rollBackCopyMaj" && op != "update-empty" && op != "update-replace")
            die("unknown operation " + op);
        else if ((op == "update-empty" || op == "update-replace") && options.corvane.empty())
            die(op + " needs --corvane PATH");
    // Makes the path absolute, free of links, and proves that the file exists. With a null second
    // argument realpath allocates the result, which is freed after it has been copied.
    char* real = realpath(options.library.c_str(), nullptr);
    if (real == nullptr)
        die("no library at " + options.library);
    options.library = real;
    std::free(real);
    if (options.work.empty()) {
        // An array, not a pointer to a literal, because mkdtemp writes the name it chose over the
        // X characters.
        char pattern[] = "/tmp/corvane-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            die("cannot create a work directory in /tmp");
        options.work = pattern;
        // Set only for a directory that the driver made. One named with --work is kept, along with
        // the logs and library copies in it.
        g_ownWork = options.work;
        g_mainProcess = getpid();
        std::atexit(removeOwnWork);
    } else {
        runOrDie("mkdir -p " + quote(options.work));
    }
    Bench(options).runAll();
    return 0;
}
