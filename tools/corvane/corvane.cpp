/* corvane: a command-line host of libCorvane. */
#include "Host.h"
#include "Manifest.h"
#include "Transaction.h"

#include "AtomicFile.h"
#include "Corvane.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

/* The environment the library must find when it loads its configuration, which happens
   while the program is loaded, before main: CORVANE_PID (the sample log configuration writes
   it in every line), HOME when it is unset (the sample log is ${HOME}/corvane.log) and
   CORVANE_CONFIG_DIR for --config. When the environment lacks one of them, the program
   executes itself again with it, from a function of the .preinit_array, which runs before
   the initialisers of the shared libraries: the library never attaches with the wrong
   configuration. Code here runs before the C++ runtime is initialised: C calls only. */

/* A directory this process may write into. */
bool writableDirectory(const char* path) {
    struct stat st;
    // The null test lets callers pass the result of environmentValue() unchecked, and a relative
    // path is refused because its meaning would change with the working directory. stat() follows
    // links, so a home directory reached through a link counts. Creating a file in a directory
    // takes both write and search permission, hence W_OK | X_OK.
    return path != nullptr && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           access(path, W_OK | X_OK) == 0;
}

// Searches the array it is given and returns a pointer into the matching entry, not a copy. The
// first match wins, which matters to prepareEnvironment() when it builds the next environment.
const char* environmentValue(char** env, const char* name) {
    // For the name HOME, length is 4: in "HOME=/root" the character at 4 is '=' and the result
    // starts at 5, "/root". "HOMEDIR=/x" also agrees on the first four characters but has 'D'
    // there and is passed over. The index stays inside the entry because strncmp() has already
    // matched that many characters.
    const std::size_t length = std::strlen(name);
    for (char** entry = env; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    // A variable that is unset gives null, one that is set but empty gives "". Callers that treat
    // the two alike have to test for both.
    return nullptr;
}

/* The user's home directory from the password database when it can be written, else
   TMPDIR (or /tmp)/corvane-UID made private to the user: a directory of another owner, one
   that others may enter, or a link there is never used. Empty when there is none. */
void fallbackHome(char** env, char* out, std::size_t size) {
    // Set first, so that each early return below leaves the empty string that the caller reads as
    // "no home found".
    out[0] = '\0';
    // The strings of the password entry live in this buffer, so pw_dir must be copied out before
    // the function returns. An entry too big for it makes getpwuid_r() fail, and the search goes
    // on with the temporary directory.
    char buffer[16384];
    struct passwd entry;
    struct passwd* found = nullptr;
    // getpwuid_r() returns 0 with a null result for a user without an entry, so both are tested
    // before found is used. The strict "<" leaves room for the terminating null that strcpy()
    // writes.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        writableDirectory(found->pw_dir) && std::strlen(found->pw_dir) < size) {
        std::strcpy(out, found->pw_dir);
        return;
    }
    const char* tmp = environmentValue(env, "TMPDIR");
    char dir[4096];
    // snprintf() returns the length the whole text needs, so a result of at least the buffer's
    // size means the path was cut short, and a cut path would name some other directory. For user
    // 1000 without a usable TMPDIR the path is /tmp/corvane-1000.
    if (std::snprintf(dir, sizeof dir, "%s/corvane-%u", writableDirectory(tmp) ? tmp : "/tmp",
                      static_cast<unsigned>(getuid())) >= static_cast<int>(sizeof dir))
        return;
    // The result is not tested: the directory may exist from an earlier run, and whatever now
    // stands at the path is judged by the lstat() below, whether this call made it or not.
    mkdir(dir, 0700);
    struct stat st;
    // lstat() reports a link as a link, so S_ISDIR fails for it even when it leads to a directory.
    // The mask 077 covers the group's and the others' bits: mode 0700 leaves 0 and passes, mode
    // 0750 leaves 050 and is refused.
    if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0 && std::strlen(dir) < size)
        std::strcpy(out, dir);
}

/* Whether --config may follow the command's name: the commands that work on a tree. */
bool takesConfigAfter(const char* command) {
    // For a command outside this list, --config is recognised before its name and not among its
    // arguments, which may be meant for something else, as those of "call" are. A new command that
    // takes --config after its name has to be added here, or the library loads without that
    // directory.
    for (const char* name :
         {"update", "status", "recover", "commit", "rollback", "forget", "history"})
        if (std::strcmp(command, name) == 0)
            return true;
    return false;
}

/* The value of --config DIR (or --config=DIR), made absolute; empty without. It is an option
   of the command (first) or of a command on a tree (before "--"). */
void configOption(int argc, char** argv, char* out, std::size_t size) {
    out[0] = '\0';
    // Points into argv, so nothing needs freeing. With several --config options the last one read
    // replaces those before it.
    const char* value = nullptr;
    // True for each command that takesConfigAfter() accepts, not for "update" alone. The test of
    // argc comes first because argv[1] is null when the program is started without arguments.
    const bool update = argc > 1 && takesConfigAfter(argv[1]);
    const int last = update ? argc : std::min(argc, 3);
    for (int i = 1; i < last && std::strcmp(argv[i], "--") != 0; ++i) {
        // Without a command on a tree, argv[1] is the one place examined. In "corvane call X
        // --config d" or "corvane call --config d" the loop ends here at i = 2, so an argument of
        // the call is not taken for the program's option.
        if (!update && i > 1)
            break;
        // The ++i steps over the value, so a directory that looks like an option is not examined
        // as one. A trailing --config without a value matches neither branch and is ignored here;
        // nothing can be reported this early, and run() refuses it when it is the first argument.
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc)
            value = argv[++i];
        else if (std::strncmp(argv[i], "--config=", 9) == 0)
            value = argv[i] + 9;
    }
    if (value == nullptr || value[0] == '\0')
        return;
    // Stays empty for an absolute path, so the format below yields the value unchanged. A relative
    // "conf" given in /srv becomes /srv/conf. The parts are joined as text: "../conf" becomes
    // /srv/../conf.
    char cwd[4096] = "";
    if (value[0] != '/' && getcwd(cwd, sizeof cwd) == nullptr)
        return;
    // A path that does not fit is dropped whole, since its beginning could name a different
    // directory.
    if (std::snprintf(out, size, "%s%s%s", cwd, value[0] == '/' ? "" : "/", value) >=
        static_cast<int>(size))
        out[0] = '\0';
}

// Returns a new "NAME=value" string, or null when memory runs out; the caller must test for null
// before the string goes into an environment. The entries are not freed, as a successful execve()
// replaces the whole process image.
char* makeEntry(const char* name, const char* value) {
    // The 2 is for the '=' and the terminating null: HOME with /tmp needs 4 + 4 + 2 = 10 bytes.
    const std::size_t length = std::strlen(name) + std::strlen(value) + 2;
    char* entry = static_cast<char*>(std::malloc(length));
    if (entry != nullptr)
        std::snprintf(entry, length, "%s=%s", name, value);
    return entry;
}

// Works out which variables are missing or different, and returns at once when none are. Otherwise
// it builds a new environment and executes the program again, so a start normally passes here
// twice. The second pass finds nothing to change: execve() keeps the process ID and the working
// directory, so the same values are computed and now match. Any change here must keep that
// property, or the program would execute itself without end.
void prepareEnvironment(int argc, char** argv, char** env) {
    char pid[32];
    std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    char home[4096] = "";
    const char* currentHome = environmentValue(env, "HOME");
    // An empty HOME is treated like a missing one, and the environment loop below then drops the
    // empty entry.
    if (currentHome == nullptr || currentHome[0] == '\0')
        fallbackHome(env, home, sizeof home);
    char config[4096];
    configOption(argc, argv, config, sizeof config);
    const char* currentPid = environmentValue(env, "CORVANE_PID");
    const char* currentConfig = environmentValue(env, "CORVANE_CONFIG_DIR");
    // Comparing the value, not just its presence, matters when one corvane starts another: the
    // child inherits its parent's CORVANE_PID and has to replace it with its own.
    const bool setPid = currentPid == nullptr || std::strcmp(currentPid, pid) != 0;
    // An empty home means either that HOME was already set or that no fallback was found. In both
    // cases HOME is left as it is and is no reason to execute again.
    const bool setHome = home[0] != '\0';
    // --config takes precedence over an inherited CORVANE_CONFIG_DIR; without the option, the
    // inherited value is kept.
    const bool setConfig =
        config[0] != '\0' && (currentConfig == nullptr || std::strcmp(currentConfig, config) != 0);
    if (!setPid && !setHome && !setConfig)
        return;

    std::size_t count = 0;
    while (env != nullptr && env[count] != nullptr)
        ++count;
    // Room for the old entries, up to three new ones and the closing null: 20 entries give 24
    // slots, enough even when none of the old ones is replaced.
    char** next = static_cast<char**>(std::malloc((count + 4) * sizeof(char*)));
    if (next == nullptr)
        return;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The old entry must go, not merely be followed by a new one: environmentValue() returns
        // the first match, so the next pass would see the old value again and execute once more.
        // CORVANE_PID is dropped without a condition because it is added again below in each case.
        // The lengths 12, 5 and 19 include the '=', so longer names with the same beginning are
        // kept.
        const bool replaced = std::strncmp(env[i], "CORVANE_PID=", 12) == 0 ||
                              (setHome && std::strncmp(env[i], "HOME=", 5) == 0) ||
                              (setConfig && std::strncmp(env[i], "CORVANE_CONFIG_DIR=", 19) == 0);
        if (!replaced)
            next[n++] = env[i];
    }
    next[n++] = makeEntry("CORVANE_PID", pid);
    if (setHome)
        next[n++] = makeEntry("HOME", home);
    if (setConfig)
        next[n++] = makeEntry("CORVANE_CONFIG_DIR", config);
    next[n] = nullptr;
    // A null from makeEntry() would end the environment at that point and hide the entries after
    // it. The program then goes on with the environment it was started with.
    for (std::size_t i = 0; i < n; ++i)
        if (next[i] == nullptr)
            return;
    // The file itself, not /proc/self/exe: a tool that runs the program (valgrind) follows an
    // execve of a file it knows.
    char self[4096];
    // readlink() does not write a terminating null, so one byte is held back for the one added
    // below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return; // without /proc the program goes on as it was started
    self[length] = '\0';
    // Returns only on failure, and start-up then continues with the old environment. argv is
    // passed on unchanged, so the second pass and run() see the same arguments, --config included.
    execve(self, argv, next);
}

// The dynamic linker calls the pointers in this section with argc, argv and the environment, so
// the signature must stay as it is. An executable can have such a section, a shared library
// cannot. Nothing refers to the constant by name; "used" keeps the compiler from dropping it.
__attribute__((section(".preinit_array"),
               used)) void (*const g_prepareEnvironment)(int, char**, char**) = prepareEnvironment;

} // namespace

namespace corvane_host {

// A new command needs a paragraph here, a branch in run() and a case in printHelp(). The exit
// statuses are repeated in updateHelp, and status 2 for wrong arguments and refusals comes from
// the handlers in main(), so these have to change together.
const char* const mainHelp =
    "Usage: corvane [--config DIR] COMMAND [ARG...]\n"
    "       corvane --help | --version\n"
    "\n"
    "A host of the Corvane library, which updates the files of an installed tree with\n"
    "backups, rollback and a log of every call.\n"
    "\n"
    "Commands:\n"
    "  update [OPTION...] --installed DIR --staging DIR PACKAGE...\n"
    "                  prepare the update packages, copy them into the installed tree,\n"
    "                  remove what their removal lists name, run the --check command, then\n"
    "                  commit, or roll back when a step fails\n"
    "  status --installed DIR\n"
    "                  whether an update of DIR is unfinished, and at which step\n"
    "  recover --installed DIR\n"
    "                  finish an unfinished update of DIR the safe way: complete a commit\n"
    "                  that had begun, roll back anything else\n"
    "  commit --installed DIR, rollback --installed DIR\n"
    "                  end an update that 'update --no-commit' kept\n"
    "  history --installed DIR\n"
    "                  the updates of DIR, one line each: when, how they ended, what changed\n"
    "  forget --installed DIR\n"
    "                  remove the journals an earlier tree at the path DIR left (deleted or\n"
    "                  made again since), which are never applied to the tree there now\n"
    "  manifest [--sign KEYID] DIR\n"
    "                  write DIR/SHA256SUMS, the checksums of a package's files, and sign it\n"
    "  manifest --installed DIR [--force]\n"
    "                  keep the baseline of an installed tree for 'verify --installed'\n"
    "  verify --installed DIR | verify PACKAGE...\n"
    "                  check an installed tree against the manifests of the updates that\n"
    "                  made it, or packages against their SHA256SUMS and its signature\n"
    "  demo [DIR]      make a small installed tree and two packages, run one update that\n"
    "                  succeeds and one that is rolled back, and show what changed\n"
    "  call EXPORT [ARG...]\n"
    "                  call one export of the library and print what it hands back\n"
    "  help [COMMAND]  this text, or the help of a command\n"
    "\n"
    "Options:\n"
    "  --config DIR    read Corvane.ini and the log configuration from DIR instead of the\n"
    "                  library's directory (the same as CORVANE_CONFIG_DIR=DIR)\n"
    "  -h, --help      show help ('corvane COMMAND --help' for a command)\n"
    "  -V, --version   show the library's version\n"
    "\n"
    "Paths are given in POSIX form; corvane hands them to the library as Z:\\... paths.\n"
    "The library reads Corvane.ini and LogCorvane_CORVANE.xml from its own directory.\n"
    "Exit status, the same for every command: 0 done; 1 failed, and the installed tree is as\n"
    "it was; 2 wrong arguments, or refused before anything was touched; 3 the installed tree\n"
    "is not whole (an unfinished update needs 'corvane recover'); 4 the update is installed\n"
    "but its clean-up did not complete; 130 interrupted, and the update rolled back.\n";

// The text ends with the heading "Exports:", so whatever prints it has to follow it with the list.
const char* const callHelp =
    "Usage: corvane call EXPORT [ARG...]\n"
    "\n"
    "Calls one export of the library with its arguments and prints what it hands back\n"
    "through its buffer or flag. The exit status is the export's result: 0 success,\n"
    "1 failure (2 for an unknown export or a wrong number of arguments).\n"
    "\n"
    "Paths may be POSIX paths (made absolute, then given as Z:\\...) or already in the\n"
    "library's form (Z:\\... or \\...). A reference-file ENTRY such as /bin/tool.sh is given\n"
    "as \\bin\\tool.sh. Each call runs in a process of its own, so the records of an update\n"
    "(applyCopyMaj, rollBackCopyMaj, majApplied) do not carry over from one call to the\n"
    "next: use 'corvane update' for a whole update.\n"
    "\n"
    "Exports:\n";

// Values quoted here, such as the 300 seconds of --check-timeout and the file names, are plain
// text and do not follow the code: a changed default has to be changed here too. --config may
// stand among these options because takesConfigAfter() accepts "update".
const char* const updateHelp =
    "Usage: corvane update [OPTION...] --installed DIR --staging DIR PACKAGE...\n"
    "\n"
    "Updates the installed tree DIR with the update packages, in order:\n"
    "  0. the update is checked before anything moves: it is refused (exit status 2, one\n"
    "     line each) for a package on another file system than the staging directory, a\n"
    "     name with a backslash or a line feed, an entry through a link, a file where the\n"
    "     installed tree has a directory or the reverse, a package that does not match\n"
    "     its reference file, a removal list that cannot be done whole, or file systems\n"
    "     without the space or the inodes the copy needs (the figures are given); and each\n"
    "     PACKAGE that holds SHA256SUMS (see 'corvane manifest') is checked against it:\n"
    "     every file of the package but SHA256SUMS and its signature must be listed there\n"
    "     with its checksum; with --require-signature (or REQUIRE_SIGNATURE=TRUE in\n"
    "     Corvane.ini) SHA256SUMS must be there and carry a good detached signature,\n"
    "     SHA256SUMS.sig or SHA256SUMS.asc, by a key of the keyrings (*.gpg) in\n"
    "     trusted.gpg.d/ of the configuration directory, checked with gpgv; a package\n"
    "     that fails is refused with one line naming the file or the key;\n"
    "  1. each PACKAGE is prepared: its reference file PACKAGE/<reference file name> is\n"
    "     created from a listing when it is missing, the package is checked against it,\n"
    "     and its files are moved into the staging directory (a later package wins for a\n"
    "     file that two packages share); the staging reference file is STAGING.ref, beside\n"
    "     the staging directory;\n"
    "  2. the staging tree is copied into the installed tree; every file it replaces is\n"
    "     kept as a backup (FILE + the backup extension, ROLLBACK=TRUE in Corvane.ini);\n"
    "     then the installed entries that the packages' removal lists name are removed\n"
    "     (PACKAGE/REMOVED.TXT, the REMOVEDNAME setting, in the reference file's format;\n"
    "     never installed): a file is kept as its backup too, a directory goes at the\n"
    "     commit; with --check, COMMAND then decides whether the update is committed;\n"
    "  3. if the copy, a removal or the check fails, it is rolled back: new files and\n"
    "     directories are removed and the backups renamed back; the exit status is 1;\n"
    "  4. otherwise it is committed: the backups, the staging directory and its reference\n"
    "     file are deleted; the exit status is 0.\n"
    "The packages' files are moved, not copied: after a failure they are in the staging\n"
    "directory, which is kept. A failure is explained in one line on standard error: the\n"
    "step, the entry and the cause in words, with its code.\n"
    "\n"
    "Options:\n"
    "  --installed DIR  the installed tree (an existing directory)\n"
    "  --staging DIR    the staging directory (missing or empty; created)\n"
    "  --no-commit      stop after the copy; keep the backups and the staging directory\n"
    "                   and print where they are ('corvane commit' or 'corvane rollback'\n"
    "                   ends the update)\n"
    "  --keep-packages  copy each package beside the staging directory and prepare from the\n"
    "                   copy: the packages stay as they are (also on another file system)\n"
    "  -n, --dry-run    print what would be replaced, added, created and removed, and touch\n"
    "                   nothing; then the space needed and free on each file system\n"
    "  -q, --quiet      print errors only\n"
    "  -v, --verbose    print each entry replaced, added and created, and where the log is\n"
    "  --json           print one JSON document on standard output at the end (the outcome,\n"
    "                   the exit status, each step, the entries, the backups kept, the log,\n"
    "                   the verification of the packages)\n"
    "  --config DIR     read Corvane.ini, the log configuration and trusted.gpg.d/ from DIR\n"
    "  --trust-writers  run as root although a user other than root can write a package,\n"
    "                   the staging directory, the installed tree or a directory above\n"
    "                   one of them (without the sticky bit); refused otherwise (status 2)\n"
    "  --require-signature\n"
    "                   every package must hold a SHA256SUMS signed by a trusted key\n"
    "  --check COMMAND  after the copy and the removals, run COMMAND as given through\n"
    "                   /bin/sh -c in the installed tree, with CORVANE_INSTALLED,\n"
    "                   CORVANE_STAGING and CORVANE_OUTCOME (a file holding the JSON\n"
    "                   document so far) in its environment; exit status 0 commits,\n"
    "                   anything else (or a signal) rolls the update back (status 1)\n"
    "  --check-timeout SECONDS\n"
    "                   kill the check's process group after SECONDS (default 300); the\n"
    "                   update is then rolled back\n"
    "  -h, --help       this text\n"
    "\n"
    "One progress line per step goes to standard error; on a terminal, a step that lasts\n"
    "longer than half a second also shows one status line with its progress.\n"
    "SIGINT, SIGTERM or SIGHUP: the library call in progress finishes, then the update is\n"
    "rolled back (exit status 130). With JOURNAL set in Corvane.ini, the checksums of what\n"
    "an update installs are kept (in JOURNAL/manifests/) for 'corvane verify --installed',\n"
    "and with HISTORY=TRUE each update gets a line in the history ('corvane history').\n"
    "Exit status: 0 done; 1 failed, and the installed tree is as it was; 2 wrong arguments,\n"
    "or refused before anything was touched; 3 the installed tree is not whole (run\n"
    "'corvane recover'); 4 the update is installed but its clean-up did not complete; 130\n"
    "interrupted, and the update rolled back.\n";

// The second update is meant to fail, so its rollback counts towards status 0, not against it.
const char* const demoHelp =
    "Usage: corvane demo [DIR]\n"
    "\n"
    "Makes a small installed tree and two update packages under DIR (missing or empty;\n"
    "default: a new temporary directory), then runs two updates: the first succeeds and is\n"
    "committed, the second fails part-way through the copy and is rolled back. Prints the\n"
    "installed tree before and after each update and where the library's log is.\n"
    "Exit status 0 when both updates end as described.\n";

namespace {

int printVersion() {
    // CORVANE_VERSION_CAPACITY comes from the library's interface and sizes the buffer the library
    // fills. A result other than 0 is a failure, and the buffer is then not printed.
    char version[CORVANE_VERSION_CAPACITY] = {0};
    if (getVersionDll(version) != 0) {
        std::cerr << "corvane: the library did not report its version\n";
        return ExitFailed;
    }
    std::cout << "corvane " << version << '\n';
    return ExitOk;
}

// Commands with a run function that answers --help are asked through it, so "corvane help update"
// and "corvane update --help" share one path. The commands in the table below have their text
// printed directly. An unknown name throws, which main() turns into the status for wrong
// arguments.
int printHelp(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cout << mainHelp;
        return ExitOk;
    }
    if (args.size() > 1)
        throw UsageError("help: one command at most");
    if (args[0] == "call")
        return runCall({"--help"});
    if (args[0] == "update")
        return runUpdate({"--help"});
    if (args[0] == "demo")
        return runDemo({"--help"});
    if (args[0] == "manifest")
        return runManifest({"--help"});
    if (args[0] == "verify")
        return runVerify({"--help"});
    // make_pair() turns the literals, which are arrays of different lengths, into const char*, so
    // that all the pairs have one type and can form a list. The comparison below is between a
    // std::string and a const char*, so it compares the text and not the pointers.
    for (const auto& command :
         {std::make_pair("status", statusHelp), std::make_pair("recover", recoverHelp),
          std::make_pair("commit", commitHelp), std::make_pair("rollback", rollbackHelp),
          std::make_pair("forget", forgetHelp), std::make_pair("history", historyHelp)}) {
        if (args[0] == command.first) {
            std::cout << command.second;
            return ExitOk;
        }
    }
    if (args[0] == "help") {
        std::cout << mainHelp;
        return ExitOk;
    }
    throw UsageError("help: unknown command '" + args[0] + "'");
}

int run(int argc, char** argv) {
    if (argc < 2)
        throw UsageError("missing a command (see 'corvane --help')");
    // Index of the command in argv. "corvane --config /etc/c status" moves it from 1 to 3,
    // "corvane --config=/etc/c status" from 1 to 2.
    int first = 1;
    // --config DIR before the command: the environment was set from it before the library
    // loaded; here it is only checked.
    const std::string option = argv[1];
    // rfind() with position 0 can match at the start only, so this tests for a prefix. An option
    // such as --configs matches neither form and ends as an unknown option below.
    if (option == "--config" || option.rfind("--config=", 0) == 0) {
        std::string value = option == "--config" ? std::string() : option.substr(9);
        if (option == "--config") {
            if (argc < 3)
                throw UsageError("--config needs a directory");
            value = argv[2];
            ++first;
        }
        checkConfigDirectory("--config", value);
        ++first;
        if (argc <= first)
            throw UsageError("missing a command (see 'corvane --help')");
    }
    const std::string command = argv[first];
    // first is below argc here, by the test at the top or the one after --config, so the range is
    // valid; it is empty when nothing follows the command.
    const std::vector<std::string> args(argv + first + 1, argv + argc);
    // Comes before the dispatch, so it precedes each command, --help and --version included, and
    // is skipped when the checks above throw.
    settleJournalPlace();
    if (command == "--help" || command == "-h")
        return printHelp({});
    if (command == "--version" || command == "-V")
        return printVersion();
    if (command == "help")
        return printHelp(args);
    if (command == "call")
        return runCall(args);
    if (command == "update")
        return runUpdate(args);
    if (command == "demo")
        return runDemo(args);
    if (command == "status")
        return runStatus(args);
    if (command == "recover")
        return runRecover(args);
    if (command == "commit")
        return runCommit(args);
    if (command == "rollback")
        return runRollback(args);
    if (command == "forget")
        return runForget(args);
    if (command == "history")
        return runHistory(args);
    if (command == "manifest")
        return runManifest(args);
    if (command == "verify")
        return runVerify(args);
    // Tested last, after -h, -V and their long forms have been handled. The test for an empty
    // string guards command[0]; an empty argument is reported as an unknown command.
    if (!command.empty() && command[0] == '-')
        throw UsageError("unknown option '" + command + "' (see 'corvane --help')");
    throw UsageError("unknown command '" + command + "' (see 'corvane --help')");
}

} // namespace

} // namespace corvane_host

// Turns what run() throws into one line on standard error and an exit status. Handlers are tried
// in order, so the two specific ones stand ahead of std::exception, which would give the status of
// a failed run instead of a refused one. Standard output is flushed first, so that text already
// printed appears before the error when both go to the same place. The atexit function runs when
// main() returns, after a caught error too, but not when the process is killed by a signal.
int main(int argc, char** argv) {
    // A temporary file that an error left open goes with the process.
    std::atexit(core::AtomicFile::removeLeftovers);
    try {
        return corvane_host::run(argc, argv);
    } catch (const corvane_host::UsageError& error) {
        std::cout.flush();
        std::cerr << "corvane: " << error.what() << '\n';
        return corvane_host::ExitUsage;
    } catch (const corvane_host::RefusedError& error) {
        std::cout.flush();
        std::cerr << "corvane: " << error.what() << '\n';
        return corvane_host::ExitUsage;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "corvane: " << error.what() << '\n';
        return corvane_host::ExitFailed;
    }
}
