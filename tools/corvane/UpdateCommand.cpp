/* corvane update: prepare every package, apply the staging tree, then commit or roll back. */
#include "Host.h"
#include "Manifest.h"
#include "Transaction.h"

#include "Corvane.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <set>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

typedef std::chrono::steady_clock Clock;

// Compares whole path components by matching outer plus a slash: "/srv/a" holds "/srv/a/b" but not
// "/srv/ab". Equal paths count as inside, which lets the caller detect a tree given twice. Both
// paths must already be canonical and without a trailing slash, since nothing is resolved here.
bool isInside(const std::string& outer, const std::string& inner) {
    // The root needs its own answer, as appending a slash would look for "//" at the start of
    // inner.
    if (outer == "/")
        return true;
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

// The canonical form is returned so that two spellings of one directory, for instance through a
// symbolic link, compare equal in checkUpdateRequest. The error message keeps the path as the user
// typed it.
std::string existingDirectory(const std::string& option, const std::string& given) {
    const std::string path = absolutePosixPath(given);
    std::error_code error;
    if (!fs::is_directory(path, error))
        throw UsageError("update: " + option + " " + given + ": not an existing directory");
    return fs::canonical(path, error).string();
}

} // namespace

// The name is made by appending to the path, so the file lies beside the staging directory and not
// in it: "/srv/stage" gives "/srv/stage.ref". A trailing slash in the argument would put it inside
// instead.
std::string stagingReferenceFile(const std::string& staging) {
    return staging + ".ref";
}

// Throws UsageError at the first problem and creates nothing on disk. The returned request has
// only its paths and the commit flag set; runUpdate copies the remaining options into it.
UpdateRequest checkUpdateRequest(const std::string& installed, const std::string& staging,
                                 const std::vector<std::string>& packages, bool commit) {
    UpdateRequest request;
    request.commit = commit;
    if (installed.empty())
        throw UsageError("update: --installed DIR is required");
    if (staging.empty())
        throw UsageError("update: --staging DIR is required");
    if (packages.empty())
        throw UsageError("update: at least one PACKAGE directory is required");
    request.installed = existingDirectory("--installed", installed);

    std::error_code error;
    // The staging directory may not exist yet, so the weak form is used: it resolves the part of
    // the path that exists and keeps the rest, normalized.
    request.staging = fs::weakly_canonical(absolutePosixPath(staging), error).string();
    if (error || request.staging.empty())
        throw UsageError("update: --staging " + staging + ": " + error.message());
    // symlink_status does not follow links, so a dangling link at this path counts as present and
    // is refused as not a directory. A path with nothing there passes.
    if (fs::exists(fs::symlink_status(request.staging, error))) {
        if (!fs::is_directory(fs::symlink_status(request.staging, error)))
            throw UsageError("update: --staging " + staging + ": not a directory");
        if (!fs::is_empty(request.staging, error))
            throw UsageError("update: --staging " + staging + ": not empty");
    }
    if (request.staging == "/")
        throw UsageError("update: --staging /: not a staging directory");
    const std::string stagingRef = stagingReferenceFile(request.staging);
    if (fs::exists(fs::symlink_status(stagingRef, error)))
        throw UsageError("update: " + stagingRef +
                         " exists (the staging reference file of an earlier update?)");

    for (const std::string& package : packages)
        request.packages.push_back(existingDirectory("package", package));

    // No two trees may be equal or nested. isInside looks in one direction only, so every ordered
    // pair is tried: one package with the installed and staging trees makes three trees and six
    // tests.
    std::vector<std::string> trees = request.packages;
    trees.push_back(request.installed);
    trees.push_back(request.staging);
    for (std::size_t i = 0; i < trees.size(); ++i)
        for (std::size_t j = 0; j < trees.size(); ++j)
            if (i != j && isInside(trees[i], trees[j]))
                throw UsageError(
                    "update: " + trees[j] +
                    (trees[i] == trees[j] ? " is given twice" : " lies inside " + trees[i]));
    return request;
}

namespace {

// Values start at 256, above any single character, so that an option with only a long name cannot
// collide with a letter such as 'n'. unknownOption relies on the same boundary.
enum UpdateOption {
    OptInstalled = 256,
    OptStaging,
    OptNoCommit,
    OptJson,
    OptConfig,
    OptTrustWriters,
    OptRequireSignature,
    OptCheck,
    OptCheckTimeout,
    OptKeepPackages,
};

// Options that also have a short form carry its letter as their value, so "-n" and "--dry-run"
// reach the same case in takeOption. An exact name wins over a longer one, so "--check" is not
// ambiguous with "--check-timeout". The entry of nulls ends the table for getopt_long.
const struct option updateOptions[] = {
    {"installed", required_argument, nullptr, OptInstalled},
    {"staging", required_argument, nullptr, OptStaging},
    {"no-commit", no_argument, nullptr, OptNoCommit},
    {"dry-run", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"json", no_argument, nullptr, OptJson},
    {"config", required_argument, nullptr, OptConfig},
    {"trust-writers", no_argument, nullptr, OptTrustWriters},
    {"require-signature", no_argument, nullptr, OptRequireSignature},
    {"check", required_argument, nullptr, OptCheck},
    {"check-timeout", required_argument, nullptr, OptCheckTimeout},
    {"keep-packages", no_argument, nullptr, OptKeepPackages},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const char* optionName(int value) {
    for (const struct option& o : updateOptions)
        if (o.name != nullptr && o.val == value)
            return o.name;
    return "?";
}

/* --installed DIR or --staging DIR, once and not empty. */
void takeDirectoryOption(int c, std::string& target) {
    const std::string name = std::string("--") + optionName(c);
    // "--staging=" arrives as an empty string. It must be refused before the next test, because an
    // empty target is what marks the option as not given yet.
    if (*optarg == '\0')
        throw UsageError("update: " + name + " needs a directory");
    if (!target.empty())
        throw UsageError("update: " + name + " given twice");
    target = optarg;
}

} // namespace

/* A refusal before the request is checked: one line, and with --json the document. */
int refuseEarly(const UpdateRequest& options, const std::string& installed, int status,
                const char* outcome, const std::string& reason) {
    std::cerr << "corvane: " << reason << '\n';
    if (options.json) {
        const nlohmann::json none = nlohmann::json::array();
        // A list of pairs that each start with a string becomes a JSON object. The keys for work
        // that never began are present as empty arrays or null, so a reader need not test for
        // them. The reason line goes to stderr, which leaves stdout to the document alone.
        const nlohmann::json document = {
            {"outcome", outcome},     {"exit_status", status}, {"reason", reason},
            {"installed", installed}, {"staging", nullptr},    {"packages", none},
            {"steps", none},          {"replaced", none},      {"added", none},
            {"created", none},        {"removed", none},       {"backups_kept", none},
            {"warnings", none},       {"space", none},         {"check", nullptr},
            {"log", nullptr}};
        std::cout << document.dump(2) << std::endl;
    }
    return status;
}

/* The update of the tree, with its lock for the whole road: refused (the status) when another
   process updates it or an update of it is unfinished; 0 when it may go. */
int openForUpdate(const UpdateRequest& options, const std::string& installed,
                  std::unique_ptr<core::Update>& update) {
    switch (openUpdate(installed, update)) {
    case core::Update::Busy:
        return refuseEarly(options, installed, ExitUsage, "refused",
                           "update: " + installed + " is being updated by another process");
    case core::Update::Failed:
        return refuseEarly(options, installed, ExitUsage, "refused",
                           "update: " + installed + ": cannot lock it: " + std::strerror(errno));
    default:
        break;
    }
    // Holding the lock is not taken as proof enough: when the view still reports a running update,
    // the answer is the same as for Busy.
    if (update->view().running())
        return refuseEarly(options, installed, ExitUsage, "refused",
                           "update: " + installed + " is being updated by another process");
    const core::State state = update->state();
    // Damaged journals block the update even if the state itself does not count as unfinished; the
    // step is then shown as "damaged". The status is ExitNotWhole here, unlike the ExitUsage of
    // the refusals above, as the tree needs recovery first.
    if (core::unfinished(state) || !update->view().damaged.empty())
        return refuseEarly(options, installed, ExitNotWhole, "unfinished",
                           "update: " + installed + " has an unfinished update (at the step " +
                               (core::unfinished(state) ? shownStep(state) : "damaged") +
                               "): run 'corvane recover --installed " + installed + "' first");
    return 0;
}

// The option text comes with its command in front, as in "update: --config", and is used unchanged
// at the start of the message.
void checkConfigDirectory(const std::string& option, const std::string& given) {
    std::error_code error;
    if (given.empty() || !fs::is_directory(given, error))
        throw UsageError(option + " " + given + ": not an existing directory");
}

namespace {

/* The command line of corvane update, parsed. */
struct UpdateArguments {
    // Both directories are kept as typed; checkUpdateRequest resolves them later. An empty string
    // means the option was absent.
    std::string installed;
    std::string staging;
    std::vector<std::string> packages;
    // Carries the flags only. The paths and packages stay in the fields above until they have been
    // checked.
    UpdateRequest options;
    bool trustWriters = false;
    bool helped = false;
    // Remembers that the option appeared, since the value in options cannot tell a default from a
    // given number.
    bool timeoutGiven = false;
};

/* --check-timeout SECONDS: a whole number of seconds, at least 1. */
unsigned checkTimeoutValue(const char* given) {
    const std::string text = given;
    unsigned long long value = 0;
    for (const char c : text) {
        // The limit, 86400 * 366 = 31622400, is tested before each multiplication, so value never
        // exceeds ten times that plus 9 and a long row of digits cannot overflow. Signs, spaces
        // and units such as "5s" are refused as non-digits.
        if (c < '0' || c > '9' || value > 86400ULL * 366)
            throw UsageError("update: --check-timeout " + text +
                             ": not a number of seconds (a whole number, at least 1)");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The loop tests value only before adding a digit, so the final result needs its own test:
    // "31622401" passes the loop and is refused here, while "90" goes 0, 9, 90 and is accepted.
    // Empty text and "0" are refused here too.
    if (text.empty() || value == 0 || value > 86400ULL * 366)
        throw UsageError("update: --check-timeout " + text +
                         ": not a number of seconds (a whole number, at least 1)");
    return static_cast<unsigned>(value);
}

/* An option given without its value. */
UsageError missingValue(int option) {
    return UsageError("update: --" + std::string(optionName(option)) +
                      (option == OptConfig || option == OptInstalled || option == OptStaging
                           ? " needs a directory"
                       : option == OptCheck ? " needs a command"
                                            : " needs a value"));
}

/* An option that update does not know, named as it was given (without a value after '='). */
UsageError unknownOption(int option, const char* given) {
    // For an unknown short option getopt_long leaves the letter in optopt, so "-qx" is reported as
    // "-x". For an unknown long one optopt is 0 and the word itself is used, cut at the equals
    // sign: "--foo=1" becomes "--foo".
    const std::string named =
        option != 0 && option < 256 ? std::string("-") + static_cast<char>(option) : given;
    return UsageError("update: unknown option '" + named.substr(0, named.find('=')) +
                      "' (see 'corvane update --help')");
}

/* One option that getopt_long returned. */
void takeOption(int c, const char* const* argv, UpdateArguments& parsed) {
    UpdateRequest& options = parsed.options;
    switch (c) {
    case 'h':
        // Help is printed as soon as it is met and parsing stops there, so a wrong option before
        // it is still an error and one after it is not looked at.
        std::cout << updateHelp;
        parsed.helped = true;
        break;
    case 'n':
        options.dryRun = true;
        break;
    case 'q':
        options.quiet = true;
        break;
    case 'v':
        options.verbose = true;
        break;
    case OptNoCommit:
        options.commit = false;
        break;
    case OptKeepPackages:
        options.keepPackages = true;
        break;
    case OptJson:
        options.json = true;
        break;
    case OptConfig:
        // The directory is only checked here; nothing of it is stored in parsed.
        checkConfigDirectory("update: --config", optarg);
        break;
    case OptRequireSignature:
        options.requireSignature = true;
        break;
    case OptTrustWriters:
        parsed.trustWriters = true;
        break;
    case OptCheck:
        if (*optarg == '\0')
            throw UsageError("update: --check needs a command");
        if (!options.check.empty())
            throw UsageError("update: --check given twice");
        options.check = optarg;
        break;
    case OptCheckTimeout:
        // Unlike --check, this may be repeated, and the last value counts.
        options.checkTimeout = checkTimeoutValue(optarg);
        parsed.timeoutGiven = true;
        break;
    case OptInstalled:
    case OptStaging:
        takeDirectoryOption(c, c == OptInstalled ? parsed.installed : parsed.staging);
        break;
    case ':':
        throw missingValue(optopt);
    default:
        throw unknownOption(optopt, argv[optind - 1]);
    }
}

UpdateArguments parseUpdateArguments(const std::vector<std::string>& args) {
    // getopt_long starts at the second word, so a program name must fill the first. The pointers
    // in argv lead into these strings, so words must not grow or change once they are taken.
    std::vector<std::string> words = {"corvane update"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    // The closing null is expected of an argv but is not an argument, hence the size() - 1 passed
    // as the count.
    argv.push_back(nullptr);
    UpdateArguments parsed;
    // getopt_long prints nothing itself; every complaint leaves as a UsageError with the program's
    // own wording.
    opterr = 0;
    optind = 0; // a fresh scan (glibc)
    for (;;) {
        // The leading colon in the option string makes a missing value come back as ':' and not as
        // '?', which lets takeOption tell it from an unknown option.
        const int c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), ":nqvh",
                                  updateOptions, nullptr);
        if (c == -1)
            break;
        takeOption(c, argv.data(), parsed);
        if (parsed.helped)
            return parsed;
    }
    if (parsed.options.quiet && parsed.options.verbose)
        throw UsageError("update: -q and -v exclude each other");
    if (parsed.timeoutGiven && parsed.options.check.empty())
        throw UsageError("update: --check-timeout needs --check COMMAND");
    // By default getopt_long moves the words that are not options to the end, so they may stand
    // among the options: "p1 --json p2" leaves optind at p1, followed by p2. The last element is
    // the null and is dropped.
    parsed.packages.assign(argv.begin() + optind, argv.end() - 1);
    return parsed;
}

} // namespace

// Works in a fixed order: parse, check the journals' place, lock the tree, check the paths, check
// the writers, then run. A refusal before the path check returns a status through refuseEarly,
// while wrong arguments leave as UsageError.
int runUpdate(const std::vector<std::string>& args) {
    const UpdateArguments parsed = parseUpdateArguments(args);
    if (parsed.helped)
        return ExitOk;
    const UpdateRequest& options = parsed.options;
    // The tree's own state first: a kept or unfinished update explains a staging directory
    // that is not empty better than the check of the arguments would. A dry run changes
    // nothing and takes no lock.
    if (options.verbose && !journalPlaceNote().empty())
        std::cerr << "corvane: " << journalPlaceNote() << '\n';
    if (!options.dryRun && !parsed.installed.empty()) {
        const std::string trouble = journalTrouble();
        if (!trouble.empty())
            return refuseEarly(options, parsed.installed, ExitUsage, "refused",
                               "update: " + trouble);
    }
    // Declared at function level because the tree's lock goes with this object and has to last
    // until runUpdateRoad returns.
    std::unique_ptr<core::Update> update;
    if (!parsed.installed.empty() && !options.dryRun) {
        const std::string tree = absolutePosixPath(parsed.installed);
        std::error_code error;
        // A path that is not a directory is passed over, so that checkUpdateRequest can refuse it
        // with its usual message.
        if (fs::is_directory(tree, error)) {
            const std::string canonical = fs::canonical(tree, error).string();
            // openForUpdate gives 0 when the update may go on, so any other value is the exit
            // status.
            if (const int refused = openForUpdate(options, canonical, update))
                return refused;
        }
    }
    UpdateRequest request =
        checkUpdateRequest(parsed.installed, parsed.staging, parsed.packages, options.commit);
    // Runs on the resolved paths of the request. No result is read, so a refusal can reach the
    // caller only as an exception.
    if (!parsed.trustWriters)
        checkWriters(request);
    // The request was built from the paths and the commit flag alone. A new option has to be
    // copied here as well, or it is lost without notice.
    request.dryRun = options.dryRun;
    request.quiet = options.quiet;
    request.verbose = options.verbose;
    request.json = options.json;
    request.requireSignature = options.requireSignature;
    request.check = options.check;
    request.checkTimeout = options.checkTimeout;
    request.keepPackages = options.keepPackages;
    // A dry run leaves before the handlers are installed and uses the overload that takes no
    // update, as none was opened for it.
    if (request.dryRun)
        return runUpdateRoad(request, std::cerr);
    installInterruptHandlers();
    // The dereference relies on the earlier steps: a real run on an existing directory has passed
    // through openForUpdate, and checkUpdateRequest has refused a missing one.
    return runUpdateRoad(request, *update, std::cerr);
}

} // namespace corvane_host
