/* The corvane command-line host: what its subcommands share. */
#ifndef CORVANE_TOOLS_HOST_H
#define CORVANE_TOOLS_HOST_H

#include <chrono>
#include <cstddef>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {
class Update;
}

namespace corvane_host {

/* Wrong arguments: main prints the message on one line and exits with status 2. */
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
/* Refused before anything was touched (a tree that another process updates, nothing to
   commit): one line, status 2. */
struct RefusedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* The same for every command: 0 done; 1 failed, and the installed tree is as it was; 2 wrong
   arguments, or refused before anything was touched; 3 the installed tree is not whole (an
   unfinished update needs 'corvane recover'); 4 the update is installed but its clean-up did
   not complete; 130 interrupted, and the update rolled back completely. */
enum ExitStatus {
    ExitOk = 0,
    ExitFailed = 1,
    ExitUsage = 2,
    ExitNotWhole = 3,
    ExitCleanUp = 4,
    ExitInterrupted = 130
};

/* Paths as the library takes them: "Z:" + the absolute POSIX path with backslashes.
   A relative path is made absolute against the current directory first. */
std::string toLibraryPath(const std::string& posixPath);
/* The same for the root of a tree: never a trailing backslash, because the library joins
   "\entry" to it by plain concatenation ("/" becomes "Z:"). */
std::string toLibraryRoot(const std::string& posixPath);
/* A reference-file entry: "/" becomes "\", nothing else changes. */
std::string toLibraryEntry(const std::string& entry);
/* An absolute POSIX path without "." levels or doubled or trailing separators; ".." levels
   are resolved by the kernel (realpath of the part up to the last ".."), so that a symbolic
   link among the last levels is never replaced by its target. */
std::string absolutePosixPath(const std::string& path);

/* Entries of a reference file (CR LF or LF lines), as written; empty when it does not open. */
std::vector<std::string> readReferenceEntries(const std::string& posixPath);
/* How many entries readReferenceEntries would give (0 where it fails), without keeping them. */
std::size_t countReferenceEntries(const std::string& posixPath);

/* Where the journals are: the JOURNAL setting of the library's Corvane.ini, as written
   (configured; empty when there is none), or, for a user who is not root and cannot write
   it, their own directory (own, with why the configured one would not do). */
struct JournalPlace {
    std::string configured;
    std::string used;
    std::string why;
    bool own = false;
};
const JournalPlace& journalPlace();
/* The directory of the journals this process keeps and reads; empty: no journal. */
std::string journalDirectory();
/* Tells the library, before it makes a store, of a directory of the user's own. */
void settleJournalPlace();
/* The line that says so (with -v); empty when the configured directory is used. */
std::string journalPlaceNote();
/* Why the journals cannot be kept, in words ("" when they can): the directory is made when it
   is missing, and must then be a directory this process can write. */
std::string journalTrouble();

/* A value of the Corvane.ini the library reads, through the layer's own reader, in upper
   case as the library uses it. */
std::string configurationValue(const char* section, const char* key, const char* fallback);
/* The backup extension the library uses (default ".bak", upper case). */
std::string backupExtension();
/* The reference file name the library uses (default "FileRef.txt", upper case). */
std::string referenceFileName();
/* The name of a package's removal list, REMOVEDNAME (default "Removed.txt", upper case as
   the reference file's name is). */
std::string removalListName();
/* A value of the Corvane.ini the library reads, as written (not upper-cased), through the
   layer\'s reader. */
std::string configText(const std::string& section, const std::string& key,
                       const std::string& fallback);
/* The directory of the loaded libCorvane.so. */
std::string libraryDirectory();
/* Where the library reads its configuration: CORVANE_CONFIG_DIR, else its own directory
   (trusted.gpg.d/ is read there too). */
std::string configurationDirectory();

/* A text handed back by an export through a buffer of CORVANE_TEXT_CAPACITY bytes. */
std::string logFileName();
/* The log file when it can be opened for writing; empty when there is none. why says which. */
std::string openableLog(std::string& why);

/* Milliseconds since start, as "12.3 ms" or "4.56 s". */
std::string elapsedText(std::chrono::steady_clock::time_point start);

/* The directories of a walk over paths in their order, each opened once (O_PATH) for the
   entries of it that follow one another, so that each entry is looked up by its name in its
   directory. */
class DirectoryWalk {
  public:
    DirectoryWalk() = default;
    ~DirectoryWalk();
    DirectoryWalk(const DirectoryWalk&) = delete;
    DirectoryWalk& operator=(const DirectoryWalk&) = delete;

    /* The descriptor of the directory that holds the entry at path ("." for a bare name),
       opened again only when it is not the last one asked (or that one could not be opened),
       and the entry's name in it; -1 with errno where the directory cannot be opened. */
    int entry(const std::string& path, std::string& name);

  private:
    std::string m_directory;
    int m_fd = -1;
};

/* What an update is asked to do; paths are absolute POSIX paths, already checked. */
struct UpdateRequest {
    std::string installed;
    std::string staging;
    std::vector<std::string> packages;
    bool commit = true;
    bool dryRun = false;           // -n: say what would be done, touch nothing
    bool quiet = false;            // -q: errors only
    bool verbose = false;          // -v: each entry
    bool json = false;             // --json: one JSON document on standard output at the end
    bool precheck = true;          // refuse, before anything moves, what the library would fail on
    bool requireSignature = false; // --require-signature
    std::string check;             // --check COMMAND, run before the commit; empty: none
    unsigned checkTimeout = 300;   // --check-timeout SECONDS
    bool keepPackages = false;     // --keep-packages: the packages are copied, not moved
};

/* The private copy of package number (from 1) that --keep-packages prepares in its place,
   beside the staging directory; the name tells recover that it is one. */
std::string packageCopyPath(const std::string& staging, std::size_t number);
bool isPackageCopy(const std::string& staging, const std::string& package);
/* A committed update's package keeps no directory its files were moved out of: the empty
   directories below it go, deepest first (links are not followed); the package's root stays. */
void removeEmptiedDirectories(const std::string& package);
struct PackageCheck;
/* Copies package into copy (made here; it must not exist). check, when the package's files
   were checked: each checked file must be the one checked, and the check then vouches for its
   copy. Returns why it could not, or "". */
std::string copyPackage(const std::string& package, const std::string& copy, PackageCheck* check);

/* The staging reference file: beside the staging directory, so that it is never copied into
   the installed tree. */
std::string stagingReferenceFile(const std::string& staging);

/* Checks the arguments of an update (directories exist, staging free, no tree inside
   another) and makes the paths absolute; throws UsageError. */
UpdateRequest checkUpdateRequest(const std::string& installed, const std::string& staging,
                                 const std::vector<std::string>& packages, bool commit);

/* Run as root: throws UsageError naming the first package, staging directory or installed
   tree (or a directory above one, without the sticky bit) that a user other than root can
   write. Does nothing for another user. */
void checkWriters(const UpdateRequest& request);

/* The road of an update: prepare every package, apply, then commit or roll back. Progress
   lines go to progress; returns the exit status (0 done, 1 failed). The first form opens the
   tree's update itself (its lock for the whole road). */
int runUpdateRoad(const UpdateRequest& request, std::ostream& progress);
int runUpdateRoad(const UpdateRequest& request, core::Update& update, std::ostream& progress);

/* Throws UsageError unless the --config DIR given names a directory. */
void checkConfigDirectory(const std::string& option, const std::string& given);

/* The subcommands; args are the arguments after the subcommand's name. */
int runCall(const std::vector<std::string>& args);
int runUpdate(const std::vector<std::string>& args);
int runDemo(const std::vector<std::string>& args);

/* Help texts. */
extern const char* const mainHelp;
extern const char* const callHelp;
extern const char* const updateHelp;
extern const char* const demoHelp;

/* A tree as relative POSIX paths (directories end with "/") mapped to the bytes of each
   file (a symbolic link maps to "-> target"); links are not followed. */
typedef std::map<std::string, std::string> TreeSnapshot;
TreeSnapshot snapshotTree(const std::string& root);

} // namespace corvane_host

#endif
