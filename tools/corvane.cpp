/* corvane: a command-line host of libCorvane. */
#include "Host.h"
#include "Manifest.h"
#include "Transaction.h"

#include "Corvane.h"

#include <cstring>
#include <iostream>
#include <vector>

namespace corvane_host {

// Starts the command-line program: main passes the arguments to run, which picks a command by the
// first word and hands the remaining words to that command's function. Commands return their exit
// status directly and report bad usage or failure by exception, which main prints and maps to a
// status. The help texts live here as constants, some of them printed by command code elsewhere,
// and describe the exit statuses that scripts may depend on. A change in a command's behaviour or
// status needs the matching text changed too.
const char* const mainHelp =
    "Usage: corvane COMMAND [ARG...]\n"
    "       corvane --help | --version\n"
    "\n"
    "A host of the Corvane library, which updates the files of an installed tree with\n"
    "backups, rollback and a log of every call.\n"
    "\n"
    "Commands:\n"
    "  update --installed DIR --staging DIR PACKAGE...\n"
    "                  prepare the update packages, copy them into the installed tree, then\n"
    "                  commit, or roll back when the copy fails\n"
    "  manifest [--sign KEYID] DIR\n"
    "                  write DIR/SHA256SUMS, the checksums of a package's files, and sign it\n"
    "  verify --installed DIR | verify PACKAGE...\n"
    "                  check an installed tree against the manifests of the updates that\n"
    "                  made it, or packages against their SHA256SUMS and its signature\n"
    "  status --installed DIR\n"
    "                  whether an update of DIR is unfinished, and at which step\n"
    "  recover --installed DIR\n"
    "                  finish an unfinished update of DIR the safe way: complete a commit\n"
    "                  that had begun, roll back anything else\n"
    "  commit --installed DIR, rollback --installed DIR\n"
    "                  end an update that 'update --no-commit' kept\n"
    "  demo [DIR]      make a small installed tree and two packages, run one update that\n"
    "                  succeeds and one that is rolled back, and show what changed\n"
    "  call EXPORT [ARG...]\n"
    "                  call one export of the library and print what it hands back\n"
    "  help [COMMAND]  this text, or the help of a command\n"
    "\n"
    "Options:\n"
    "  -h, --help      show help ('corvane COMMAND --help' for a command)\n"
    "  -V, --version   show the library's version\n"
    "\n"
    "Paths are given in POSIX form; corvane hands them to the library as Z:\\... paths.\n"
    "The library reads Corvane.ini and LogCorvane_CORVANE.xml from its own directory.\n"
    "Exit status, the same for every command: 0 done; 1 failed, and the installed tree is as\n"
    "it was; 2 wrong arguments, or refused before anything was touched; 3 the installed tree\n"
    "is not whole (an unfinished update needs 'corvane recover'); 4 the update is installed\n"
    "but its clean-up did not complete; 130 interrupted, and the update rolled back.\n";

// Ends with the "Exports:" heading because runCall prints the list built from its export table
// right after it. Text added below that heading would come between it and the list.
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

// Printed by runUpdate, in another source file. A const at namespace scope has internal linkage
// unless an earlier declaration says extern, so the declaration that this definition relies on
// must stay visible here. The numbered steps follow runUpdateRoad: verification, preparation,
// copy, then rollback or commit.
const char* const updateHelp =
    "Usage: corvane update --installed DIR --staging DIR [--no-commit] [--trust-writers]\n"
    "                      [--require-signature] PACKAGE...\n"
    "\n"
    "Updates the installed tree DIR with the update packages, in order:\n"
    "  0. each PACKAGE that holds SHA256SUMS (see 'corvane manifest') is checked against it:\n"
    "     every file of the package but SHA256SUMS and its signature must be listed there\n"
    "     with its checksum; with --require-signature (or REQUIRE_SIGNATURE=TRUE in\n"
    "     Corvane.ini) SHA256SUMS must be there and carry a good detached signature,\n"
    "     SHA256SUMS.sig or SHA256SUMS.asc, by a key of the keyrings (*.gpg) in\n"
    "     trusted.gpg.d/ of the configuration directory, checked with gpgv; a package that\n"
    "     fails is refused (exit status 2) with one line naming the file or the key, and\n"
    "     nothing is touched;\n"
    "  1. each PACKAGE is prepared: its reference file PACKAGE/<reference file name> is\n"
    "     created from a listing when it is missing, the package is checked against it,\n"
    "     and its files are moved into the staging directory (a later package wins for a\n"
    "     file that two packages share); the staging reference file is STAGING.ref, beside\n"
    "     the staging directory;\n"
    "  2. the staging tree is copied into the installed tree; every file it replaces is\n"
    "     kept as a backup (FILE + the backup extension, ROLLBACK=TRUE in Corvane.ini);\n"
    "  3. if the copy fails, it is rolled back: new files and directories are removed and\n"
    "     the backups renamed back; the exit status is 1;\n"
    "  4. otherwise it is committed: the backups, the staging directory and its reference\n"
    "     file are deleted; the exit status is 0.\n"
    "A package that fails its check stops the update before the installed tree is touched\n"
    "(exit status 1). The packages' files are moved, not copied: after a failure they are\n"
    "in the staging directory, which is kept.\n"
    "\n"
    "Options:\n"
    "  --installed DIR  the installed tree (an existing directory)\n"
    "  --staging DIR    the staging directory (missing or empty; created)\n"
    "  --no-commit      stop after the copy; keep the backups and the staging directory\n"
    "                   and print where they are\n"
    "  --trust-writers  run as root although a user other than root can write a package,\n"
    "                   the staging directory, the installed tree or a directory above\n"
    "                   one of them (without the sticky bit); refused otherwise (status 2)\n"
    "  --require-signature\n"
    "                   every package must hold a signed SHA256SUMS\n"
    "  -h, --help       this text\n"
    "\n"
    "One progress line per step goes to standard error. After a commit, with JOURNAL set in\n"
    "Corvane.ini, the checksums of what the update installed are kept (JOURNAL/manifests/)\n"
    "for 'corvane verify --installed DIR'.\n";

// The promise about status 0 covers both updates ending as described, so the rolled-back one
// counts as a success of the demo.
const char* const demoHelp =
    "Usage: corvane demo [DIR]\n"
    "\n"
    "Makes a small installed tree and two update packages under DIR (missing or empty;\n"
    "default: a new temporary directory), then runs two updates: the first succeeds and is\n"
    "committed, the second fails part-way through the copy and is rolled back. Prints the\n"
    "installed tree before and after each update and where the library's log is.\n"
    "Exit status 0 when both updates end as described.\n";

namespace {

// Asks the library for its version instead of keeping a number in the host, so the two can't
// disagree. The buffer starts zeroed and is printed only when the call reports success.
int printVersion() {
    char version[CORVANE_VERSION_CAPACITY] = {0};
    if (getVersionDll(version) != 0) {
        std::cerr << "corvane: the library did not report its version\n";
        return ExitFailed;
    }
    std::cout << "corvane " << version << '\n';
    return ExitOk;
}

// Serves 'corvane help' as well as --help, which arrives as an empty list. It takes one command
// name at most, and a name it doesn't know is a usage error, not a silent fall back to the general
// text.
int printHelp(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cout << mainHelp;
        return ExitOk;
    }
    if (args.size() > 1)
        throw UsageError("help: one command at most");
    // These commands are run with "--help" as their only argument, so the text comes from the same
    // code as 'corvane COMMAND --help'. For runCall this matters most, since it appends the export
    // list to its constant text.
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
    // These four have their texts at hand as constants, so a table of name and text is enough.
    // make_pair turns each literal into a const char*, and comparing it with args[0], a
    // std::string, compares characters, not addresses. A command added to run needs an entry here
    // or a test above, or 'corvane help' will call it unknown.
    for (const auto& command :
         {std::make_pair("status", statusHelp), std::make_pair("recover", recoverHelp),
          std::make_pair("commit", commitHelp), std::make_pair("rollback", rollbackHelp)}) {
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

// Dispatches on the first argument only and returns the command's own status. Names are matched
// exactly, with no abbreviations, and an option for a command must come after its name: 'corvane
// --installed DIR update' ends as an unknown option.
int run(int argc, char** argv) {
    if (argc < 2)
        throw UsageError("missing a command (see 'corvane --help')");
    const std::string command = argv[1];
    // With argc equal to 2 both ends of the range are the same, which gives an empty list. The
    // test above is what keeps argv + 2 from passing the end when no command is given.
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Words after a global --help or --version are dropped without an error, because args isn't
    // passed on.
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
    if (command == "manifest")
        return runManifest(args);
    if (command == "verify")
        return runVerify(args);
    if (command == "status")
        return runStatus(args);
    if (command == "recover")
        return runRecover(args);
    if (command == "commit")
        return runCommit(args);
    if (command == "rollback")
        return runRollback(args);
    // Reached only when no known word matched, so a leading dash just selects the better message.
    // The empty test guards command[0]: 'corvane ""' goes on to the unknown command error.
    if (!command.empty() && command[0] == '-')
        throw UsageError("unknown option '" + command + "' (see 'corvane --help')");
    throw UsageError("unknown command '" + command + "' (see 'corvane --help')");
}

} // namespace

} // namespace corvane_host

// The last stop for exceptions derived from std::exception; commands can throw from any depth and
// still give the user one line and a defined status. The specific handlers stand before the
// std::exception one because C++ takes the first that matches, and a base class listed first would
// turn a usage error into an ordinary failure.
int main(int argc, char** argv) {
    try {
        return corvane_host::run(argc, argv);
    } catch (const corvane_host::UsageError& error) {
        // Standard output is buffered and standard error normally isn't. Flushing first keeps the
        // command's earlier output ahead of the error message when both go to one terminal or
        // file.
        std::cout.flush();
        std::cerr << "corvane: " << error.what() << '\n';
        return corvane_host::ExitUsage;
    } catch (const corvane_host::RefusedError& error) {
        // A refusal shares the status of a usage error, for the tree was left untouched in both
        // cases. A locked tree, for example, makes runUpdate throw this.
        std::cout.flush();
        std::cerr << "corvane: " << error.what() << '\n';
        return corvane_host::ExitUsage;
    } catch (const std::exception& error) {
        // Failures that aren't about usage end here with the general status, such as the
        // runtime_error thrown when an update's record can't be written.
        std::cout.flush();
        std::cerr << "corvane: " << error.what() << '\n';
        return corvane_host::ExitFailed;
    }
}
