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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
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
#include <tuple>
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

struct Options {
    std::string library;
    std::string corvane; // the corvane command, for the rows of the whole update
    std::string work;    // empty: a new directory in /tmp, removed at the end
    std::vector<int> sizes = {1000, 10000, 100000};
    std::vector<std::string> levels = {"off", "info", "debug"};
    std::vector<std::string> operations;
    int repetitions = 5;
    std::string label;     // the file system column; empty: the work directory's type
    std::string note;      // how the file system was made, for the report
    std::string tsv;       // rows appended here (machine-readable), printed by --report
    std::string logSample; // the sample log configuration the runs' own is made from
    bool trim = false;     // fstrim the work directory after each row (a loop image's file)
    bool counts = true;    // the untimed runs that count system calls and memory
    bool countsOnly = false;
    // The levels whose rows count system calls: strace slows a process down fifty times
    // here (a 100,000-file update takes minutes), and the levels differ by the log's writes.
    std::vector<std::string> straceLevels = {"off"};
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

// Every tree the driver copies is copied block by block: a copy that shares its blocks with
// its source (a reflink, which cp makes by default where the file system can) would make the
// set-up's trees, and the tools' side, cheaper than files unpacked from a package are.
std::string copyTree(const std::string& from, const std::string& to) {
    return "cp -a --reflink=never " + quote(from) + " " + quote(to);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void replaceOnce(std::string& text, const std::string& what, const std::string& with,
                 const std::string& where) {
    const std::string::size_type at = text.find(what);
    if (at == std::string::npos || text.find(what, at + 1) != std::string::npos)
        die(where + " does not hold \"" + what + "\" once");
    text.replace(at, what.size(), with);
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

std::string logPath(const Options& options, const std::string& level) {
    return options.work + "/bench-" + level + ".log";
}

// The sample configuration appends to its log: each run starts without one, so that the
// checks after it read this run's records only.
void clearLog(const Options& options, const std::string& level) {
    const std::string log = logPath(options, level);
    ::unlink(log.c_str());
    for (int i = 1; i <= 12; ++i)
        ::unlink((log + "." + std::to_string(i)).c_str());
}

// The configuration directory of one run: a copy of the library, its Corvane.ini and log
// configuration. With the log off the host is not in the application table. The settings
// are the sample's (RETRY off, the backups' extension and the reference file's name at
// their defaults, which are the sample's), ROLLBACK as the row needs it, and the journal
// where the row asks for one.
std::string prepareLibrary(const Options& options, const std::string& level, bool rollback,
                           const std::string& journal = std::string()) {
    const std::string dir = options.work + "/lib-" + level + (rollback ? "-rb" : "") +
                            (journal.empty() ? "" : "-journal");
    runOrDie("mkdir -p " + quote(dir));
    runOrDie("cp " + quote(options.library) + " " + quote(dir + "/libCorvane.so"));
    // The corvane command finds the copy by its SONAME (LD_LIBRARY_PATH names this directory).
    runOrDie("ln -sf libCorvane.so " + quote(dir + "/libCorvane.so.1"));
    std::ostringstream ini;
    ini << "[CONFIG]\nRETRY=FALSE\nROLLBACK=" << (rollback ? "TRUE" : "FALSE") << "\n";
    if (!journal.empty()) {
        runOrDie("mkdir -p " + quote(journal));
        ini << "JOURNAL=" << journal << "\n";
    }
    if (level != "off")
        ini << "[PRIMARY_APPLICATION]\nValue=corvane-bench|Bench\n"
            << "[OTHER_APPLICATIONS]\nValues=corvane|Bench\n";
    writeFile(dir + "/Corvane.ini", ini.str());
    // The log configuration is the sample's, as installed beside the library, with its file
    // in the work directory and the level of the run. Its file is rotated at a size far
    // beyond what a run writes, so that the checks after each run find every record (at the
    // sample's 10 MB a 100,000-file update at Info rotates its first records away); a
    // rotation costs a rename, not what the log costs.
    std::string xml = readText(options.logSample);
    replaceOnce(xml, "${HOME}/corvane.log", logPath(options, level), options.logSample);
    replaceOnce(xml, "<param name=\"MaxFileSize\" value=\"10MB\"/>",
                "<param name=\"MaxFileSize\" value=\"100GB\"/>", options.logSample);
    if (level == "debug")
        replaceOnce(xml, "<level value=\"INFO\"/>", "<level value=\"DEBUG\"/>", options.logSample);
    writeFile(dir + "/LogCorvane_BENCH.xml", xml);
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
// A traceFd is given to the tool as its descriptor 3 (strace's output, read by the driver).
pid_t spawnTool(const std::vector<std::string>& argv, const std::string& outputFile,
                const std::string& errorFile = std::string(), char* const* envp = environ,
                int traceFd = -1) {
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
    if (traceFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, traceFd, 3);
    pid_t pid = -1;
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

// The environment of a corvane run: the driver's, with LD_LIBRARY_PATH naming the directory
// of the run's library copy.
class CorvaneEnvironment {
  public:
    explicit CorvaneEnvironment(const std::string& libraryCopy) {
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
                m_texts.push_back(*e);
        m_texts.push_back("LD_LIBRARY_PATH=" + libraryCopy.substr(0, libraryCopy.rfind('/')));
        for (std::string& text : m_texts)
            m_pointers.push_back(&text[0]);
        m_pointers.push_back(nullptr);
    }
    char* const* get() { return m_pointers.data(); }

  private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_pointers;
};

std::vector<std::string> updateCommand(const std::string& corvane, const std::string& installed,
                                       const std::string& staging, const std::string& package) {
    return {corvane, "update", "--installed", installed, "--staging", staging, package};
}

// The steps' times that corvane printed: prepare, apply, commit.
std::vector<double> printedSteps(const std::string& text) {
    std::vector<double> steps;
    for (const char* key : {" prepared in ", " copied into ", " deleted in "}) {
        double found = -1;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (line.find(key) != std::string::npos)
                found = progressSeconds(line);
        if (found < 0)
            die(std::string("corvane update printed no step with \"") + key + "\": " + text);
        steps.push_back(found);
    }
    return steps;
}

struct UpdateRun {
    double seconds = 0;
    std::vector<double> steps;
    long maxRssKiB = 0; // the process's peak resident set, from wait4
};

// The driver's resident set now, in KiB.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One whole `corvane update` of one package, timed from its start to its exit. Its peak
// resident set comes from wait4, which gives the largest the process ever had, its memory
// before its exec included: a child of posix_spawn shares the driver's memory until then and
// so would report the driver's own peak. A fork copies only what the driver has resident at
// that moment, which the driver makes small first and compares with the figure.
UpdateRun runCorvaneUpdate(const std::string& corvane, const std::string& libraryCopy,
                           const std::string& installed, const std::string& staging,
                           const std::string& package, const std::string& output) {
    CorvaneEnvironment environment(libraryCopy);
    const std::vector<std::string> command = updateCommand(corvane, installed, staging, package);
    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    malloc_trim(0);
    const long driverKiB = residentKiB();
    UpdateRun result;
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(argv[0], argv.data(), environment.get());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    const bool done = wait4(pid, &status, 0, &usage) == pid;
    result.seconds = now() - start;
    const std::string text = readText(output);
    if (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("corvane update failed: " + text);
    result.steps = printedSteps(text);
    result.maxRssKiB = usage.ru_maxrss;
    // Up to the driver's own (and a page table's worth), the figure may be the driver's.
    if (result.maxRssKiB <= driverKiB + 1024)
        die("corvane's peak resident set (" + std::to_string(result.maxRssKiB) +
            " KiB) is not above the driver's own (" + std::to_string(driverKiB) + " KiB)");
    return result;
}

// ---- System calls -----------------------------------------------------------------------
// Counted with strace in runs of their own, never timed. A road's calls are split by step:
// corvane's by the progress lines it writes to standard error after each step (the
// preparation includes the process's start), the tools' by tool.
struct CallCounts {
    long long total = -1; // strace -c's total over all steps; -1: not counted
    std::vector<std::string> steps;
    std::vector<std::map<std::string, long long>> byName; // for each step

    bool counted() const { return total >= 0; }
    long long stepTotal(std::size_t step) const {
        long long sum = 0;
        for (const auto& [name, calls] : byName[step])
            sum += calls;
        return sum;
    }
};

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// A row of strace -c's table ("% time seconds usecs/call calls [errors] syscall"), or its
// total line (name "total"); false for the heading and the rules.
bool summaryRow(const std::string& line, std::string& name, long long& calls) {
    const std::vector<std::string> w = words(line);
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos ||
        w[3].find_first_not_of("0123456789") != std::string::npos)
        return false;
    name = w.back();
    calls = std::atoll(w[3].c_str());
    return true;
}

// The name of the call a line of strace -f's trace starts ("PID name(args) = result"), and
// what follows the name; empty for a line that starts no call (a call resumed, a signal, an
// exit).
std::string callName(const std::string& line, std::string& rest) {
    std::string::size_type at = line.find_first_not_of("0123456789");
    if (at == std::string::npos)
        return std::string();
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos)
        return std::string();
    const std::string::size_type paren = line.find('(', at);
    if (paren == std::string::npos || paren == at)
        return std::string();
    const std::string name = line.substr(at, paren - at);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        return std::string();
    rest = line.substr(paren);
    return name;
}

bool haveStrace() {
    static const int found = run("strace -V >/dev/null 2>&1") == 0 ? 1 : 0;
    return found == 1;
}

// corvane update under strace -f -C: its trace comes through a pipe (a 100,000-file update
// writes millions of lines), split at the progress lines, and the summary at its end gives
// the total.
CallCounts countCorvaneUpdate(const std::string& corvane, const std::string& libraryCopy,
                              const std::string& installed, const std::string& staging,
                              const std::string& package, const std::string& output) {
    CorvaneEnvironment environment(libraryCopy);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        die("pipe");
    std::vector<std::string> argv = {"strace", "-f", "-C", "-s", "256", "-o", "/dev/fd/3", "--"};
    for (const std::string& arg : updateCommand(corvane, installed, staging, package))
        argv.push_back(arg);
    const pid_t pid = spawnTool(argv, "/dev/null", output, environment.get(), fds[1]);
    close(fds[1]);
    CallCounts counts;
    counts.steps = {"prepare", "apply", "commit", "exit"};
    counts.byName.resize(counts.steps.size());
    std::size_t step = 0;
    bool summary = false;
    long long summed = 0;
    FILE* in = fdopen(fds[0], "r");
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    const char* const marks[] = {" prepared in ", " copied into ", " deleted in "};
    while ((length = getline(&buffer, &capacity, in)) > 0) {
        const std::string line(buffer, static_cast<std::size_t>(length));
        if (summary) {
            std::string name;
            long long calls = 0;
            if (summaryRow(line, name, calls) && name == "total")
                counts.total = calls;
            else if (summaryRow(line, name, calls))
                summed += calls;
            continue;
        }
        if (line.rfind("% time", 0) == 0) {
            summary = true;
            continue;
        }
        std::string rest;
        const std::string name = callName(line, rest);
        if (name.empty())
            continue;
        ++counts.byName[step][name];
        // The line of the step just ended, written to standard error: the next step begins.
        if (step < 3 && (name == "write" || name == "writev") && rest.rfind("(2, ", 0) == 0 &&
            rest.find(marks[step]) != std::string::npos)
            ++step;
    }
    std::free(buffer);
    std::fclose(in);
    int status = 0;
    const bool done = waitpid(pid, &status, 0) == pid;
    const std::string text = readText(output);
    if (!done || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("corvane update under strace failed: " + text);
    printedSteps(text);
    if (step != 3)
        die("the trace of corvane update holds " + std::to_string(step) +
            " of its 3 progress lines");
    if (counts.total < 0 || summed != counts.total)
        die("strace's summary of corvane update is missing or does not add up");
    long long traced = 0;
    for (std::size_t i = 0; i < counts.steps.size(); ++i)
        traced += counts.stepTotal(i);
    // strace -c counts the calls the trace shows but the first execve (strace started it
    // before it counted); a larger difference would mean the split is off.
    if (traced != counts.total && traced != counts.total + 1)
        std::cerr << "bench: the trace of corvane update shows " << traced
                  << " calls, strace -c counted " << counts.total << "\n";
    return counts;
}

// Each tool under strace -f -c, one after the other; a step per tool.
CallCounts countTools(const std::vector<std::vector<std::string>>& commands,
                      const std::string& summaryFile) {
    CallCounts counts;
    counts.total = 0;
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> argv = {"strace", "-f", "-c", "-o", summaryFile, "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        waitTool(spawnTool(argv, "/dev/null"), "strace of " + command[0]);
        counts.steps.push_back(command[0]);
        counts.byName.emplace_back();
        std::istringstream lines(readText(summaryFile));
        std::string line;
        std::string name;
        long long calls = 0;
        while (std::getline(lines, line))
            if (summaryRow(line, name, calls)) {
                if (name == "total")
                    counts.total += calls;
                else
                    counts.byName.back()[name] += calls;
            }
    }
    return counts;
}

// The installed tree of a run: a copy of the older tree, on the disk as an installed tree
// is, so that the measured step does not also pay for writing back its set-up.
void installTree(const std::string& older, const std::string& installed) {
    runOrDie(copyTree(older, installed) + " && sync -f " + quote(installed));
}

struct Row {
    std::string fs; // the label of the file system the row ran on
    std::string operation;
    int size = 0;
    std::string level;
    std::vector<double> corvane;
    std::vector<double> anchor;
    long long peakHeapBytes = -1; // -1: not counted (the measured side is a process of its own)
    long long pathTextBytes = 0;
    std::vector<std::vector<double>> corvaneSteps;
    std::vector<std::vector<double>> anchorSteps;
    std::vector<double> rssKiB;     // peak resident set of each whole update
    std::vector<double> tinyRssKiB; // the same of a one-file update, the process's own
    CallCounts corvaneCalls;
    CallCounts corvaneTinyCalls;
    CallCounts anchorCalls;
    CallCounts anchorTinyCalls;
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

// The ratio of the two sides of each repetition (which ran back to back), their median: it
// holds when the machine's speed drifts between repetitions.
double pairedRatio(const Row& row) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < row.corvane.size() && i < row.anchor.size(); ++i)
        if (row.anchor[i] > 0)
            ratios.push_back(row.corvane[i] / row.anchor[i]);
    return median(ratios);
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

// ---- Rows as tab-separated text ---------------------------------------------------------
// One line a row, the samples themselves rather than their medians, so that a later run can
// be compared with this one's every repetition; lines starting with "#" describe the runs.
const char* const kTsvHeading =
    "fs\toperation\tfiles\tlog\tcorvane_s\tanchor_s\tpeak_heap_bytes\tpath_text_bytes\t"
    "corvane_steps_s\tanchor_steps_s\tcorvane_peak_rss_kib\ttiny_update_peak_rss_kib\t"
    "corvane_calls\tcorvane_tiny_calls\tanchor_calls\tanchor_tiny_calls";

std::string joinValues(const std::vector<double>& values, const char* format = "%.6f") {
    if (values.empty())
        return "-";
    std::string out;
    char text[48];
    for (double v : values) {
        std::snprintf(text, sizeof text, format, v);
        out += (out.empty() ? "" : ",") + std::string(text);
    }
    return out;
}

std::vector<double> splitValues(const std::string& text) {
    std::vector<double> out;
    if (text == "-")
        return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::strtod(item.c_str(), nullptr));
    return out;
}

std::string joinRuns(const std::vector<std::vector<double>>& runs) {
    if (runs.empty())
        return "-";
    std::string out;
    for (const std::vector<double>& run : runs)
        out += (out.empty() ? "" : ";") + joinValues(run);
    return out;
}

std::vector<std::vector<double>> splitRuns(const std::string& text) {
    std::vector<std::vector<double>> out;
    if (text == "-")
        return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ';'))
        out.push_back(splitValues(item));
    return out;
}

// "TOTAL;step=name:calls,name:calls;step=..."
std::string joinCalls(const CallCounts& counts) {
    if (!counts.counted())
        return "-";
    std::string out = std::to_string(counts.total);
    for (std::size_t i = 0; i < counts.steps.size(); ++i) {
        out += ";" + counts.steps[i] + "=";
        bool first = true;
        for (const auto& [name, calls] : counts.byName[i]) {
            out += (first ? "" : ",") + name + ":" + std::to_string(calls);
            first = false;
        }
    }
    return out;
}

CallCounts splitCalls(const std::string& text) {
    CallCounts counts;
    if (text == "-")
        return counts;
    std::stringstream in(text);
    std::string item;
    std::getline(in, item, ';');
    counts.total = std::atoll(item.c_str());
    while (std::getline(in, item, ';')) {
        const std::string::size_type equals = item.find('=');
        counts.steps.push_back(item.substr(0, equals));
        counts.byName.emplace_back();
        std::stringstream pairs(item.substr(equals + 1));
        std::string pair;
        while (std::getline(pairs, pair, ','))
            if (const std::string::size_type colon = pair.find(':'); colon != std::string::npos)
                counts.byName.back()[pair.substr(0, colon)] = std::atoll(pair.c_str() + colon + 1);
    }
    return counts;
}

std::string rowLine(const Row& row) {
    std::ostringstream out;
    out << row.fs << '\t' << row.operation << '\t' << row.size << '\t' << row.level << '\t'
        << joinValues(row.corvane) << '\t' << joinValues(row.anchor) << '\t'
        << (row.peakHeapBytes >= 0 ? std::to_string(row.peakHeapBytes) : "-") << '\t'
        << row.pathTextBytes << '\t' << joinRuns(row.corvaneSteps) << '\t'
        << joinRuns(row.anchorSteps) << '\t' << joinValues(row.rssKiB, "%.0f") << '\t'
        << joinValues(row.tinyRssKiB, "%.0f") << '\t' << joinCalls(row.corvaneCalls) << '\t'
        << joinCalls(row.corvaneTinyCalls) << '\t' << joinCalls(row.anchorCalls) << '\t'
        << joinCalls(row.anchorTinyCalls);
    return out.str();
}

Row parseRow(const std::string& line, const std::string& where) {
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        f.push_back(field);
    if (f.size() != 16)
        die(where + ": a row of " + std::to_string(f.size()) + " fields, not 16");
    Row row;
    row.fs = f[0];
    row.operation = f[1];
    row.size = std::atoi(f[2].c_str());
    row.level = f[3];
    row.corvane = splitValues(f[4]);
    row.anchor = splitValues(f[5]);
    row.peakHeapBytes = f[6] == "-" ? -1 : std::atoll(f[6].c_str());
    row.pathTextBytes = std::atoll(f[7].c_str());
    row.corvaneSteps = splitRuns(f[8]);
    row.anchorSteps = splitRuns(f[9]);
    row.rssKiB = splitValues(f[10]);
    row.tinyRssKiB = splitValues(f[11]);
    row.corvaneCalls = splitCalls(f[12]);
    row.corvaneTinyCalls = splitCalls(f[13]);
    row.anchorCalls = splitCalls(f[14]);
    row.anchorTinyCalls = splitCalls(f[15]);
    if (row.size < 1 || row.corvane.empty())
        die(where + ": a row without files or times");
    return row;
}

// ---- The tables -------------------------------------------------------------------------
const std::vector<std::string>& allOperations() {
    static const std::vector<std::string> list = {
        "createRefFile",        "createRefFile-sorted", "applyCopyMaj-empty",
        "applyCopyMaj-replace", "prepareMaj",           "majApplied",
        "rollBackCopyMaj",      "update-empty",         "update-replace"};
    return list;
}

bool isUpdate(const std::string& op) {
    return op.rfind("update-", 0) == 0;
}

std::size_t rankOf(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

// The calls a file adds: the road's, less a one-file road's (the process's start, the
// configuration, the log), over the files beyond that one.
double perFile(long long calls, long long tinyCalls, int files) {
    return files > 1 ? static_cast<double>(calls - tinyCalls) / (files - 1) : 0;
}

long long callsOf(const CallCounts& counts, std::size_t step, const std::string& name) {
    if (step >= counts.byName.size())
        return 0;
    const auto it = counts.byName[step].find(name);
    return it == counts.byName[step].end() ? 0 : it->second;
}

class Report {
  public:
    Report(std::vector<std::string> notes, std::vector<Row> rows)
        : m_notes(std::move(notes)), m_rows(std::move(rows)) {
        // Each operation's rows side by side, file system after file system, as the runs
        // gave them.
        for (const Row& row : m_rows)
            if (rankOf(m_fs, row.fs) == m_fs.size())
                m_fs.push_back(row.fs);
        const std::vector<std::string> levels = {"off", "info", "debug"};
        std::stable_sort(m_rows.begin(), m_rows.end(), [&](const Row& a, const Row& b) {
            return std::make_tuple(a.size, rankOf(levels, a.level),
                                   rankOf(allOperations(), a.operation), rankOf(m_fs, a.fs)) <
                   std::make_tuple(b.size, rankOf(levels, b.level),
                                   rankOf(allOperations(), b.operation), rankOf(m_fs, b.fs));
        });
    }

    void print() const {
        for (const std::string& note : m_notes)
            std::printf("%s\n", note.c_str());
        std::printf("\nmedian of the runs; spread = (max - min) / median; ratio = Corvane's "
                    "median / the anchor's; paired = the median of each run's ratio (the two "
                    "sides of a run back to back, alternating which goes first)\n\n");
        std::printf("| operation | fs | files | log | runs | Corvane median s (spread) | anchor "
                    "median s (spread) | ratio | paired | us per file | peak heap KiB | bytes "
                    "per entry beyond path texts |\n");
        std::printf("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const Row& row : m_rows) {
            const double c = median(row.corvane);
            const double a = median(row.anchor);
            char anchorText[64] = "-";
            char ratioText[32] = "-";
            char pairedText[32] = "-";
            if (!row.anchor.empty()) {
                std::snprintf(anchorText, sizeof anchorText, "%.4f (%.0f%%)", a,
                              spread(row.anchor));
                std::snprintf(ratioText, sizeof ratioText, "%.2f", a > 0 ? c / a : 0);
                std::snprintf(pairedText, sizeof pairedText, "%.2f", pairedRatio(row));
            }
            char heapText[32] = "-";
            char beyondText[32] = "-";
            if (row.peakHeapBytes >= 0) {
                std::snprintf(heapText, sizeof heapText, "%.0f", row.peakHeapBytes / 1024.0);
                std::snprintf(beyondText, sizeof beyondText, "%.0f",
                              static_cast<double>(row.peakHeapBytes - row.pathTextBytes) /
                                  row.size);
            }
            std::printf("| %s | %s | %d | %s | %zu | %.4f (%.0f%%) | %s | %s | %s | %.1f | %s | "
                        "%s |\n",
                        row.operation.c_str(), row.fs.c_str(), row.size, row.level.c_str(),
                        row.corvane.size(), c, spread(row.corvane), anchorText, ratioText,
                        pairedText, c / row.size * 1e6, heapText, beyondText);
        }
        printScaling();
        printSteps();
        printCounts();
        printFrequentCalls();
    }

  private:
    // Time per file of the largest tree against the smallest, per file system, operation
    // and level.
    void printScaling() const {
        for (const std::string& fs : m_fs) {
            int smallest = 0;
            int largest = 0;
            for (const Row& row : m_rows)
                if (row.fs == fs) {
                    smallest = smallest == 0 ? row.size : std::min(smallest, row.size);
                    largest = std::max(largest, row.size);
                }
            if (smallest == largest)
                continue;
            std::map<std::string, double> small;
            for (const Row& row : m_rows)
                if (row.fs == fs && row.size == smallest)
                    small[row.operation + " " + row.level] = median(row.corvane) / row.size;
            std::printf("\ntime per file at %d files against %d files on %s:", largest, smallest,
                        fs.c_str());
            const char* separator = " ";
            for (const Row& row : m_rows) {
                const auto it = small.find(row.operation + " " + row.level);
                if (row.fs != fs || row.size != largest || it == small.end() || it->second <= 0)
                    continue;
                std::printf("%s%s %s %.2f", separator, row.operation.c_str(), row.level.c_str(),
                            median(row.corvane) / row.size / it->second);
                separator = ", ";
            }
            std::printf("\n");
        }
    }

    static std::string joinSteps(const std::vector<double>& steps, const char* format) {
        std::string text;
        char value[32];
        for (double step : steps) {
            std::snprintf(value, sizeof value, format, step);
            text += (text.empty() ? "" : " / ") + std::string(value);
        }
        return text;
    }

    // The steps of the whole update and of the tools beside it, medians over the runs.
    void printSteps() const {
        bool any = false;
        for (const Row& row : m_rows)
            any = any || !row.corvaneSteps.empty();
        if (!any)
            return;
        std::printf("\nsteps of the whole update (median s): Corvane prepare / apply / commit; "
                    "anchor cp / sync, or rsync / delete .BAK / sync\n\n");
        std::printf("| operation | fs | files | log | Corvane steps | anchor steps |\n");
        std::printf("|---|---|---:|---|---|---|\n");
        for (const Row& row : m_rows) {
            if (row.corvaneSteps.empty())
                continue;
            const std::string anchor = row.anchorSteps.empty()
                                           ? std::string("-")
                                           : joinSteps(stepMedians(row.anchorSteps), "%.3f");
            std::printf("| %s | %s | %d | %s | %s | %s |\n", row.operation.c_str(), row.fs.c_str(),
                        row.size, row.level.c_str(),
                        joinSteps(stepMedians(row.corvaneSteps), "%.3f").c_str(), anchor.c_str());
        }
    }

    static std::string callsPerFile(const CallCounts& road, const CallCounts& tiny, int files) {
        if (!road.counted() || !tiny.counted() || road.steps != tiny.steps)
            return "-";
        std::vector<double> steps;
        for (std::size_t i = 0; i < road.steps.size(); ++i)
            steps.push_back(perFile(road.stepTotal(i), tiny.stepTotal(i), files));
        char all[32];
        std::snprintf(all, sizeof all, " (%.1f)", perFile(road.total, tiny.total, files));
        return joinSteps(steps, "%.1f") + all;
    }

    // System calls and memory of the whole update, from runs of their own.
    void printCounts() const {
        bool any = false;
        for (const Row& row : m_rows)
            any = any || row.corvaneCalls.counted() || !row.tinyRssKiB.empty();
        if (!any)
            return;
        std::printf("\nsystem calls per file of the whole road (strace -f, beyond a one-file "
                    "road's; all = strace -c's total), by step: Corvane prepare (with the "
                    "process's start) / apply / commit / exit; anchor cp / sync, or rsync / "
                    "find -delete / sync. Peak resident set of the corvane process (wait4), "
                    "median of the runs, beside a one-file update's; per file = the "
                    "difference over the files beyond one\n\n");
        std::printf("| operation | fs | files | log | Corvane calls per file (all) | anchor "
                    "calls per file (all) | Corvane peak RSS MiB | one-file update MiB | "
                    "RSS bytes per file |\n");
        std::printf("|---|---|---:|---|---|---|---:|---:|---:|\n");
        for (const Row& row : m_rows) {
            if (!row.corvaneCalls.counted() && row.tinyRssKiB.empty())
                continue;
            const double rss = median(row.rssKiB);
            const double tiny = median(row.tinyRssKiB);
            char rssText[32] = "-";
            char tinyText[32] = "-";
            char perFileText[32] = "-";
            if (!row.rssKiB.empty())
                std::snprintf(rssText, sizeof rssText, "%.1f", rss / 1024);
            if (!row.tinyRssKiB.empty())
                std::snprintf(tinyText, sizeof tinyText, "%.1f", tiny / 1024);
            if (!row.rssKiB.empty() && !row.tinyRssKiB.empty() && row.size > 1)
                std::snprintf(perFileText, sizeof perFileText, "%.0f",
                              (rss - tiny) * 1024 / (row.size - 1));
            std::printf("| %s | %s | %d | %s | %s | %s | %s | %s | %s |\n", row.operation.c_str(),
                        row.fs.c_str(), row.size, row.level.c_str(),
                        callsPerFile(row.corvaneCalls, row.corvaneTinyCalls, row.size).c_str(),
                        callsPerFile(row.anchorCalls, row.anchorTinyCalls, row.size).c_str(),
                        rssText, tinyText, perFileText);
        }
    }

    // The calls of each step that a file adds, most frequent first.
    static std::string frequent(const CallCounts& road, const CallCounts& tiny, std::size_t step,
                                int files) {
        std::vector<std::pair<double, std::string>> calls;
        for (const auto& [name, count] : road.byName[step]) {
            const double each = perFile(count, callsOf(tiny, step, name), files);
            if (each >= 0.05)
                calls.push_back({-each, name});
        }
        std::sort(calls.begin(), calls.end());
        std::string text;
        char value[80];
        for (std::size_t i = 0; i < calls.size() && i < 8; ++i) {
            std::snprintf(value, sizeof value, "%s %.1f", calls[i].second.c_str(), -calls[i].first);
            text += (text.empty() ? "" : ", ") + std::string(value);
        }
        return text.empty() ? "-" : text;
    }

    void printFrequentCalls() const {
        bool any = false;
        for (const Row& row : m_rows)
            any = any || row.corvaneCalls.counted();
        if (!any)
            return;
        std::printf("\nthe most frequent system calls per file of each step (beyond a one-file "
                    "road's)\n\n");
        std::printf("| operation | fs | files | log | side | step | calls per file |\n");
        std::printf("|---|---|---:|---|---|---|---|\n");
        for (const Row& row : m_rows) {
            const std::pair<const CallCounts*, const CallCounts*> sides[] = {
                {&row.corvaneCalls, &row.corvaneTinyCalls},
                {&row.anchorCalls, &row.anchorTinyCalls}};
            for (const auto& [road, tiny] : sides) {
                if (!road->counted() || !tiny->counted() || road->steps != tiny->steps)
                    continue;
                for (std::size_t step = 0; step < road->steps.size(); ++step) {
                    if (road->steps[step] == "exit")
                        continue;
                    std::printf("| %s | %s | %d | %s | %s | %s | %s |\n", row.operation.c_str(),
                                row.fs.c_str(), row.size, row.level.c_str(),
                                road == &row.corvaneCalls ? "Corvane" : "anchor",
                                road->steps[step].c_str(),
                                frequent(*road, *tiny, step, row.size).c_str());
                }
            }
        }
    }

    std::vector<std::string> m_notes;
    std::vector<Row> m_rows;
    std::vector<std::string> m_fs; // in the order the runs gave them
};

// ---- The file system of the work directory ----------------------------------------------
// "ext4, 20.0 GiB, 1310720 inodes, /dev/loop0 (over /tmp/x/ext4.img) at /mnt with rw,..."
std::string describeFileSystem(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    const std::string where = real != nullptr ? real : path;
    std::free(real);
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::string source = "?";
    std::string point;
    std::string options = "?";
    auto unescape = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\\' && i + 3 < text.size()) {
                out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                out += text[i];
            }
        return out;
    };
    while (std::getline(mounts, line)) {
        const std::vector<std::string> w = words(line);
        if (w.size() < 4)
            continue;
        const std::string mountPoint = unescape(w[1]);
        const bool contains = where == mountPoint || mountPoint == "/" ||
                              (where.rfind(mountPoint, 0) == 0 &&
                               where.size() > mountPoint.size() && where[mountPoint.size()] == '/');
        if (contains && mountPoint.size() >= point.size()) {
            point = mountPoint;
            source = unescape(w[0]);
            options = w[3];
        }
    }
    if (source.rfind("/dev/loop", 0) == 0) {
        std::ifstream backing("/sys/block/" + source.substr(5) + "/loop/backing_file");
        std::string file;
        if (std::getline(backing, file))
            source += " (over " + file + ")";
    }
    struct statvfs fs;
    std::ostringstream out;
    out << fileSystemOf(path);
    if (statvfs(path.c_str(), &fs) == 0) {
        char size[32];
        std::snprintf(size, sizeof size, "%.1f GiB",
                      static_cast<double>(fs.f_blocks) * fs.f_frsize / (1024.0 * 1024 * 1024));
        out << ", " << size << ", " << fs.f_files << " inodes";
    }
    out << ", " << source << " at " << point << " with " << options;
    return out.str();
}

class Bench {
  public:
    explicit Bench(const Options& options) : m_options(options) {}

    void runAll() {
        const double start = now();
        const std::string label =
            m_options.label.empty() ? fileSystemOf(m_options.work) : m_options.label;
        m_notes.push_back("machine: " + readProcLine("/proc/cpuinfo", "model name") + ", " +
                          std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + kernel());
        m_notes.push_back("file system " + label + ": " + describeFileSystem(m_options.work) +
                          (m_options.note.empty() ? "" : "; " + m_options.note) +
                          " (work directory " + m_options.work + ")");
        if (m_options.counts && !haveStrace())
            std::cerr << "bench: strace not installed: system calls not counted\n";
        bool needOlder = false;
        for (const char* op :
             {"applyCopyMaj-replace", "majApplied", "rollBackCopyMaj", "update-replace"})
            needOlder = needOlder || wanted(op);
        for (int size : m_options.sizes) {
            const std::string pristine = m_options.work + "/pristine-" + std::to_string(size);
            const std::string older = m_options.work + "/older-" + std::to_string(size);
            std::cerr << "bench: " << label << ": generating the trees of " << size << " files\n";
            m_pristine = generateTree(pristine, size, 1, 0);
            if (needOlder)
                m_older = generateTree(older, size, 2, 86400);
            for (const std::string& level : m_options.levels)
                for (const std::string& op : allOperations())
                    if (wanted(op))
                        measure(op, size, level, pristine, older, label);
            runOrDie("rm -rf " + quote(pristine) + " " + quote(older));
            trim();
        }
        std::string sizes;
        for (int size : m_options.sizes)
            sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
        std::string levels;
        for (const std::string& level : m_options.levels)
            levels += (levels.empty() ? "" : ",") + level;
        char minutes[32];
        std::snprintf(minutes, sizeof minutes, "%.1f", (now() - start) / 60);
        m_notes.push_back("run on " + label + ": " + m_started + ", " + minutes + " min; files " +
                          sizes + ", log " + levels + ", " +
                          (m_options.countsOnly
                               ? std::string("counts only (one run)")
                               : std::to_string(m_options.repetitions) + " repetitions"));
        if (m_options.tsv.empty()) {
            Report(m_notes, m_rows).print();
            return;
        }
        std::ofstream out(m_options.tsv, std::ios::app);
        for (const std::string& note : m_notes)
            out << "# " << note << "\n";
        for (const Row& row : m_rows)
            out << rowLine(row) << "\n";
        if (!out.flush())
            die("cannot write " + m_options.tsv);
    }

  private:
    static std::string kernel() {
        utsname machine;
        uname(&machine);
        return std::string(machine.sysname) + " " + machine.release;
    }

    bool wanted(const std::string& op) const {
        if (m_options.countsOnly && !isUpdate(op))
            return false;
        if (m_options.operations.empty() && isUpdate(op) && m_options.corvane.empty())
            return false;
        return m_options.operations.empty() ||
               std::find(m_options.operations.begin(), m_options.operations.end(), op) !=
                   m_options.operations.end();
    }

    bool traced(const std::string& level) const {
        if (!haveStrace())
            return false;
        return std::find(m_options.straceLevels.begin(), m_options.straceLevels.end(), level) !=
               m_options.straceLevels.end();
    }

    // A loop image's file keeps the blocks its file system freed unless they are trimmed.
    void trim() {
        if (m_options.trim && run("fstrim " + quote(m_options.work)) != 0)
            die("fstrim " + m_options.work + " failed");
    }

    void freshRun(const std::string& w) {
        runOrDie("rm -rf " + quote(w) + " && mkdir -p " + quote(w));
    }

    void freshStaging(const std::string& pristine, const std::string& w) {
        freshRun(w);
        runOrDie(copyTree(pristine, w + "/staging") + " && sync -f " + quote(w));
    }

    void measure(const std::string& op, int size, const std::string& level,
                 const std::string& pristine, const std::string& older, const std::string& label) {
        const std::string w = m_options.work + "/run";
        // The path texts of a run: each entry's full path in the tree it works on (root,
        // entry, NUL), once.
        const std::string root = w + (op.rfind("createRefFile", 0) == 0 ? "/staging"
                                      : op == "prepareMaj"              ? "/merged"
                                                                        : "/installed");
        Row row;
        row.fs = label;
        row.operation = op;
        row.size = size;
        row.level = level;
        row.pathTextBytes =
            m_pristine.entryBytes + static_cast<long long>(m_pristine.stats.files) *
                                        static_cast<long long>(win(root).size() + 1);
        if (!isUpdate(op) && CORVANE_BENCH_COUNTS_HEAP)
            row.peakHeapBytes = 0;
        const bool rollback = op != "applyCopyMaj-empty" && op.rfind("createRefFile", 0) != 0;
        // The whole update runs as a user would run it: with its journal, so that a crash
        // at any point can be finished or undone.
        const std::string library = prepareLibrary(
            m_options, level, rollback, isUpdate(op) ? m_options.work + "/journal" : std::string());
        const int repetitions = m_options.countsOnly ? 0 : m_options.repetitions;
        for (int rep = 0; rep < repetitions; ++rep) {
            // Alternate which side goes first, so that neither always meets a warm cache.
            for (int side = 0; side < 2; ++side) {
                const bool corvaneSide = (side == 0) == (rep % 2 == 0);
                freshStaging(pristine, w);
                if (corvaneSide && isUpdate(op)) {
                    timedUpdate(op, level, library, older, w, row);
                } else if (corvaneSide) {
                    clearLog(m_options, level);
                    const Sample s = corvaneRun(op, library, older, w);
                    row.corvane.push_back(s.seconds);
                    row.peakHeapBytes = std::max(row.peakHeapBytes, s.peakHeapBytes);
                    checkCorvane(op, w);
                    checkLog(op, level);
                } else if (isUpdate(op)) {
                    const std::vector<double> steps = timeSteps(anchorRoad(op, older, w));
                    row.anchorSteps.push_back(steps);
                    row.anchor.push_back(std::accumulate(steps.begin(), steps.end(), 0.0));
                    checkAnchor(op, w);
                } else {
                    const double t = anchorRun(op, older, w);
                    if (t >= 0) {
                        row.anchor.push_back(t);
                        checkAnchor(op, w);
                    }
                }
            }
        }
        if (isUpdate(op) && m_options.countsOnly) {
            freshStaging(pristine, w);
            timedUpdate(op, level, library, older, w, row);
        }
        if (isUpdate(op) && m_options.counts)
            countRoads(op, level, library, pristine, older, w, row, traced(level));
        runOrDie("rm -rf " + quote(w));
        trim();
        // The row as soon as it is measured, so that a run cut short keeps what it had.
        std::cerr << "  " << label << " " << op << " " << size << " " << level << ": "
                  << median(row.corvane) << " s";
        if (!row.anchor.empty())
            std::cerr << ", anchor " << median(row.anchor) << " s";
        if (row.peakHeapBytes >= 0)
            std::cerr << ", peak heap " << row.peakHeapBytes << " bytes";
        if (!row.rssKiB.empty())
            std::cerr << ", peak RSS " << median(row.rssKiB) << " KiB";
        if (row.corvaneCalls.counted())
            std::cerr << ", " << row.corvaneCalls.total << " system calls";
        std::cerr << "\n";
        m_rows.push_back(row);
    }

    // A whole update of the staging tree in w, timed, checked, and its peak resident set kept.
    void timedUpdate(const std::string& op, const std::string& level, const std::string& library,
                     const std::string& older, const std::string& w, Row& row) {
        setUpInstalled(op, older, w);
        clearLog(m_options, level);
        const UpdateRun r =
            runCorvaneUpdate(m_options.corvane, library, w + "/installed", w + "/merged",
                             w + "/staging", w + "/corvane-progress.txt");
        row.corvane.push_back(r.seconds);
        row.corvaneSteps.push_back(r.steps);
        row.rssKiB.push_back(static_cast<double>(r.maxRssKiB));
        checkUpdate("Corvane " + op, w, m_pristine.stats);
        checkLog(op, level);
    }

    // Before each whole update. corvane keeps a manifest of what it installed in the
    // journal directory and merges each update into it: left from the run before, it would
    // be read and rewritten by the next (8.5 MB at 100,000 files), though the tree it names
    // is gone, and the first run of a row would differ from the others. Every run starts
    // as after an install by other means: no kept manifest.
    void setUpInstalled(const std::string& op, const std::string& older, const std::string& w) {
        runOrDie("rm -rf " + quote(m_options.work + "/journal/manifests"));
        if (op == "update-replace")
            installTree(older, w + "/installed");
        else
            makeDirectory(w + "/installed");
    }

    // The untimed runs of a whole update's row: a one-file update (its peak resident set and
    // its calls, what every update costs whatever its size), then the row's update and the
    // tools' road under strace.
    void countRoads(const std::string& op, const std::string& level, const std::string& library,
                    const std::string& pristine, const std::string& older, const std::string& w,
                    Row& row, bool strace) {
        const std::string tinyPristine = m_options.work + "/tiny-pristine";
        const std::string tinyOlder = m_options.work + "/tiny-older";
        const Tree tiny = generateTree(tinyPristine, 1, 1, 0);
        generateTree(tinyOlder, 1, 2, 86400);
        const int tinyRuns = 3; // and one under strace
        for (int i = 0; i < tinyRuns + (strace ? 1 : 0); ++i) {
            freshStaging(tinyPristine, w);
            setUpInstalled(op, tinyOlder, w);
            clearLog(m_options, level);
            if (i < tinyRuns) {
                const UpdateRun r =
                    runCorvaneUpdate(m_options.corvane, library, w + "/installed", w + "/merged",
                                     w + "/staging", w + "/corvane-progress.txt");
                row.tinyRssKiB.push_back(static_cast<double>(r.maxRssKiB));
            } else {
                row.corvaneTinyCalls =
                    countCorvaneUpdate(m_options.corvane, library, w + "/installed", w + "/merged",
                                       w + "/staging", w + "/corvane-progress.txt");
            }
            checkUpdate("Corvane " + op + " of one file", w, tiny.stats);
            checkLog(op, level);
        }
        if (strace) {
            freshStaging(tinyPristine, w);
            row.anchorTinyCalls = countTools(anchorRoad(op, tinyOlder, w), w + "/strace.txt");
            expectTree("anchor of " + op + " of one file", w + "/installed", onlyFiles(tiny.stats));
            freshStaging(pristine, w);
            setUpInstalled(op, older, w);
            clearLog(m_options, level);
            row.corvaneCalls =
                countCorvaneUpdate(m_options.corvane, library, w + "/installed", w + "/merged",
                                   w + "/staging", w + "/corvane-progress.txt");
            checkUpdate("Corvane " + op + " under strace", w, m_pristine.stats);
            checkLog(op, level);
            freshStaging(pristine, w);
            row.anchorCalls = countTools(anchorRoad(op, older, w), w + "/strace.txt");
            checkAnchor(op, w);
        }
        runOrDie("rm -rf " + quote(tinyPristine) + " " + quote(tinyOlder));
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

    double anchorRun(const std::string& op, const std::string& older, const std::string& w) {
        const std::string staging = w + "/staging";
        const std::string installed = w + "/installed";
        const std::string merged = w + "/merged";
        if (op == "createRefFile")
            return timeTools({{"find", staging, "-printf", "%P\\n"}}, w + "/find.txt");
        if (op == "createRefFile-sorted")
            // The same lines in the same order as the reference file (which also has "\\"
            // and CR LF): find | LC_ALL=C sort, as one pipeline.
            return timeTools({{"sh", "-c", "find \"$1\" -printf '%P\\n' | LC_ALL=C sort > \"$2\"",
                               "sh", staging, w + "/find.txt"}});
        if (op == "applyCopyMaj-empty") {
            makeDirectory(installed);
            return timeTools({{"cp", "-a", "--reflink=never", staging + "/.", installed}});
        }
        if (op == "applyCopyMaj-replace") {
            installTree(older, installed);
            return timeTools(
                {{"rsync", "-a", "--backup", "--suffix=.BAK", staging + "/", installed + "/"}});
        }
        if (op == "prepareMaj") {
            makeDirectory(merged);
            return timeTools(
                {{"rsync", "-a", "--remove-source-files", staging + "/", merged + "/"}});
        }
        if (op == "majApplied") {
            installTree(older, installed);
            runOrDie("rsync -a --backup --suffix=.BAK " + quote(staging) + "/ " + quote(installed) +
                     "/");
            return timeTools(
                {{"rm", "-rf", staging}, {"find", installed, "-name", "*.BAK", "-delete"}});
        }
        return -1; // rollBackCopyMaj has no standard-tool counterpart
    }

    // The standard tools' road to the same end state as a whole update: the files in place,
    // no backup left, all of it on the device. Sets up the installed tree and returns the
    // commands.
    std::vector<std::vector<std::string>>
    anchorRoad(const std::string& op, const std::string& older, const std::string& w) {
        const std::string staging = w + "/staging";
        const std::string installed = w + "/installed";
        if (op == "update-empty") {
            makeDirectory(installed);
            return {{"cp", "-a", "--reflink=never", staging + "/.", installed},
                    {"sync", "-f", installed}};
        }
        installTree(older, installed);
        return {{"rsync", "-a", "--backup", "--suffix=.BAK", staging + "/", installed + "/"},
                {"find", installed, "-name", "*.BAK", "-delete"},
                {"sync", "-f", installed}};
    }

    // The log of the run: none with the log off, else the measured export's frame in it.
    void checkLog(const std::string& op, const std::string& level) const {
        const std::string log = logPath(m_options, level);
        std::ifstream in(log, std::ios::binary);
        if (level == "off") {
            if (in)
                die("Corvane " + op + ": the log is off but " + log + " was written");
            return;
        }
        struct stat st;
        if (lstat((log + ".1").c_str(), &st) == 0)
            die("Corvane " + op + ": the log rotated (" + log + ".1), its first records are gone");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const std::vector<std::string> exports =
            isUpdate(op) ? std::vector<std::string>{"prepareMaj", "applyCopyMaj", "majApplied"}
                         : std::vector<std::string>{op.substr(0, op.find('-'))};
        for (const std::string& name : exports) {
            const std::string frame = "INFO  Leaving " + name + "\n";
            if (text.find(frame) == std::string::npos)
                die("Corvane " + op + ": no \"" + frame.substr(0, frame.size() - 1) + "\" in " +
                    log);
        }
        if (level == "debug" && text.find("DEBUG ") == std::string::npos)
            die("Corvane " + op + ": the log at Debug holds no Debug record");
        if (level == "info" && text.find("DEBUG ") != std::string::npos)
            die("Corvane " + op + ": the log at Info holds Debug records");
    }

    // A whole update's end: the files in place, no backup left, no staging tree nor its
    // reference file, no journal.
    void checkUpdate(const std::string& what, const std::string& w, const TreeStats& pristine) {
        expectTree(what, w + "/installed", onlyFiles(pristine));
        expectTree(what, w + "/merged", TreeStats());
        struct stat st;
        if (lstat((w + "/merged.ref").c_str(), &st) == 0)
            die(what + ": the staging reference file is left");
        // A finished update leaves no journal behind; corvane keeps the checksums of what
        // it installed in manifests/ there, which is no journal.
        TreeStats journal = scan(m_options.work + "/journal");
        const TreeStats kept = scan(m_options.work + "/journal/manifests");
        journal.files -= kept.files;
        journal.bytes -= kept.bytes;
        if (journal.files != 0 || journal.backups != 0)
            die(what + ": the journal directory holds " + describe(journal));
        // The manifest of the installed tree: a line for each file.
        const std::string listing = m_options.work + "/manifest-lines.txt";
        runOrDie("cat " + quote(m_options.work) + "/journal/manifests/*/SHA256SUMS > " +
                 quote(listing));
        if (countLines(listing) != pristine.files)
            die(what + ": the kept manifests hold " + std::to_string(countLines(listing)) +
                " lines, not " + std::to_string(pristine.files));
    }

    // What each side must have left on disk.
    void checkCorvane(const std::string& op, const std::string& w) {
        const std::string what = "Corvane " + op;
        if (op.rfind("createRefFile", 0) == 0) {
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

    Options m_options;
    Tree m_pristine;
    Tree m_older;
    std::vector<Row> m_rows;
    std::vector<std::string> m_notes;
    std::string m_started = startDate();

    static std::string startDate() {
        std::time_t t = std::time(nullptr);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&t));
        return date;
    }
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

// The tables of rows that runs appended to files (--tsv), as one report.
void report(const std::vector<std::string>& files) {
    std::vector<std::string> notes;
    std::vector<Row> rows;
    for (const std::string& file : files) {
        std::istringstream lines(readText(file));
        std::string line;
        int number = 0;
        while (std::getline(lines, line)) {
            ++number;
            if (line.rfind("# ", 0) == 0) {
                if (std::find(notes.begin(), notes.end(), line.substr(2)) == notes.end())
                    notes.push_back(line.substr(2));
            } else if (!line.empty() && line != kTsvHeading) {
                rows.push_back(parseRow(line, file + ":" + std::to_string(number)));
            }
        }
    }
    if (rows.empty())
        die("no rows in the files given to --report");
    // The machine first, then the file systems, then the runs.
    std::stable_sort(notes.begin(), notes.end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& n) {
            return n.rfind("machine:", 0) == 0 ? 0 : n.rfind("file system", 0) == 0 ? 1 : 2;
        };
        return rank(a) < rank(b);
    });
    Report(notes, rows).print();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
#ifdef CORVANE_BENCH_LOG_SAMPLE
    options.logSample = CORVANE_BENCH_LOG_SAMPLE;
#endif
    std::vector<std::string> reports;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
            options.sizes.clear();
            for (const std::string& s : splitList(value()))
                options.sizes.push_back(std::atoi(s.c_str()));
        } else if (arg == "--levels")
            options.levels = splitList(value());
        else if (arg == "--operations")
            options.operations = splitList(value());
        else if (arg == "--repetitions")
            options.repetitions = std::atoi(value().c_str());
        else if (arg == "--label")
            options.label = value();
        else if (arg == "--note")
            options.note = value();
        else if (arg == "--tsv")
            options.tsv = value();
        else if (arg == "--log-sample")
            options.logSample = value();
        else if (arg == "--trim")
            options.trim = true;
        else if (arg == "--no-counts")
            options.counts = false;
        else if (arg == "--counts-only")
            options.countsOnly = true;
        else if (arg == "--strace-levels") {
            const std::string list = value();
            options.straceLevels = list == "none" ? std::vector<std::string>() : splitList(list);
        } else if (arg == "--report")
            reports.push_back(value());
        else
            die("unknown argument " + arg);
    }
    if (!reports.empty()) {
        report(reports);
        return 0;
    }
    if (options.library.empty())
        die("--library PATH is required");
    if (options.logSample.empty())
        die("--log-sample PATH is required (the sample LogCorvane_CORVANE.xml)");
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
        if (rankOf(allOperations(), op) == allOperations().size())
            die("unknown operation " + op);
        else if (isUpdate(op) && options.corvane.empty())
            die(op + " needs --corvane PATH");
    for (const std::string& level : options.straceLevels)
        if (level != "off" && level != "info" && level != "debug")
            die("unknown log level " + level + " in --strace-levels (off, info, debug or none)");
    if (options.countsOnly && options.corvane.empty())
        die("--counts-only counts the whole update: it needs --corvane PATH");
    if (options.countsOnly && !options.counts)
        die("--counts-only and --no-counts leave nothing to run");
    readText(options.logSample);
    char* real = realpath(options.library.c_str(), nullptr);
    if (real == nullptr)
        die("no library at " + options.library);
    options.library = real;
    std::free(real);
    if (options.work.empty()) {
        char pattern[] = "/tmp/corvane-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            die("cannot create a work directory in /tmp");
        options.work = pattern;
        g_ownWork = options.work;
        g_mainProcess = getpid();
        std::atexit(removeOwnWork);
    } else {
        runOrDie("mkdir -p " + quote(options.work));
    }
    Bench(options).runAll();
    return 0;
}
