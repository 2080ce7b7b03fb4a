/* corvane manifest DIR: writes a tree's SHA256SUMS (and signs it);
   corvane verify: checks packages before an update, or an installed tree against the manifests
   kept of the updates that made it. */
#include "Host.h"
#include "Manifest.h"
#include "Signature.h"
#include "Transaction.h"

#include "Corvane.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane_host {

// Provides the manifest and verify commands through two entry points, runManifest and runVerify,
// which parse arguments, reject combinations that make no sense, and hand over to one of four
// flows. Two flows record state: a checksum file written into a tree, or a baseline of an
// installed tree stored among the update records. The other two compare: an installed tree with
// its records, or packages with their own checksum files. Wrong arguments and refusals leave as
// exceptions, while failed reads, writes or comparisons come back as exit statuses. Taking a
// baseline depends on order: lock, look for records, read the tree, write.
const char* const manifestHelp =
    "Usage: corvane manifest [--sign KEYID] DIR\n"
    "       corvane manifest --installed DIR [--force]\n"
    "\n"
    "Writes DIR/SHA256SUMS: the SHA-256 checksum of every file of the tree DIR (its reference\n"
    "file included), one line per file in the format of sha256sum ('HEX  PATH', PATH relative\n"
    "to DIR with / separators), so that 'cd DIR && sha256sum -c SHA256SUMS' checks it too.\n"
    "A package that holds SHA256SUMS is checked against it by 'corvane update' before\n"
    "anything moves. A tree that holds a symbolic link or a special file is refused (a\n"
    "manifest cannot vouch for it). A signature of a former SHA256SUMS is removed.\n"
    "\n"
    "With --installed, keeps a baseline of the installed tree DIR as it is now, for 'corvane\n"
    "verify --installed DIR', in the records that updates keep (JOURNAL/manifests/ of\n"
    "Corvane.ini): the checksum of every file in SHA256SUMS there, and every symbolic link\n"
    "by its target in SYMLINKS ('PATH<TAB>TARGET'; links are never followed). Directories\n"
    "are not recorded; a special file is left out with a warning. Refused without JOURNAL,\n"
    "for a tree with an unfinished update (run 'corvane recover' first), and, unless\n"
    "--force, for a tree whose records are kept already.\n"
    "\n"
    "Options:\n"
    "  --sign KEYID     sign SHA256SUMS with gpg and the secret key KEYID of the caller's\n"
    "                   keyring (GNUPGHOME): a detached signature DIR/SHA256SUMS.sig\n"
    "  --installed DIR  keep the baseline of the installed tree DIR\n"
    "  --force          replace the records kept of DIR (by its updates or an earlier\n"
    "                   baseline) with the baseline\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit status: 0 written, 1 failed (writing or signing), 2 wrong arguments, a tree that\n"
    "cannot have a manifest, no JOURNAL, or records kept already (without --force), 3 DIR\n"
    "has an unfinished update.\n";

// The output samples in this text are the lines that Findings and linkFault produce, so a change
// of wording or spacing there has to be made here as well.
const char* const verifyHelp =
    "Usage: corvane verify --installed DIR [--json]\n"
    "       corvane verify [--require-signature] [--json] PACKAGE...\n"
    "\n"
    "With --installed, checks the installed tree DIR against the manifests kept of the\n"
    "updates that made it (what each committed update installed and no later one replaced,\n"
    "or the baseline of 'corvane manifest --installed DIR'; kept under the JOURNAL directory\n"
    "of Corvane.ini). Prints one line for each file or link that changed or is missing, as\n"
    "dpkg --verify does:\n"
    "  ??5??????   DIR/FILE     the content differs\n"
    "  ??5??????   DIR/LINK (a symbolic link to NEW, not to OLD)\n"
    "  missing     DIR/FILE (No such file or directory)\n"
    "\n"
    "With packages, checks each PACKAGE as 'corvane update' does before anything moves: its\n"
    "SHA256SUMS against its files and, when required, the signature of SHA256SUMS.\n"
    "\n"
    "Options:\n"
    "  --installed DIR      the installed tree\n"
    "  --require-signature  a package's SHA256SUMS must carry a good signature\n"
    "                       (SHA256SUMS.sig or .asc) by a key of trusted.gpg.d/ in the\n"
    "                       configuration directory (also REQUIRE_SIGNATURE=TRUE in\n"
    "                       [CONFIG] of Corvane.ini)\n"
    "  --json               print one JSON document with the outcome on standard output\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 every file matches, 1 a file differs or is missing, or a package fails\n"
    "its check, 2 wrong arguments or no manifest kept for DIR.\n";

namespace {

// A steady clock cannot run backwards when the system time is set, so the elapsed times in the
// summaries are never negative.
typedef std::chrono::steady_clock Clock;

/* A file name need not be UTF-8: in the document, such a byte becomes U+FFFD rather than an
   exception that would leave no document at all. */
const nlohmann::json::error_handler_t jsonReplace = nlohmann::json::error_handler_t::replace;

// Turns an argument into the one name a tree goes by: absolute, with symbolic links resolved. The
// records are looked up by this string, so DIR, DIR/. and a link to DIR all have to lead to the
// same one. The command is passed only to begin the error message.
std::string existingTree(const std::string& command, const std::string& given) {
    const std::string path = absolutePosixPath(given);
    std::error_code error;
    if (!fs::is_directory(path, error))
        throw UsageError(command + ": " + given + ": not an existing directory");
    return fs::canonical(path, error).string();
}

// Gets the name through a C-style call that fills a caller's buffer of fixed capacity. A nonzero
// result gives an empty string; otherwise the text up to the first NUL is returned.
std::string referenceName() {
    std::vector<char> buffer(CORVANE_TEXT_CAPACITY, '\0');
    if (getRefName(buffer.data()) != 0)
        return std::string();
    return buffer.data();
}

/* How a kept link differs from what its path holds now: empty when it is the same link,
   otherwise the words of the change; missing is the errno when nothing is there. */
std::string linkFault(const std::string& path, const std::string& target, int& missing) {
    // Cleared first because the caller decides by this value alone whether the link is gone or
    // merely different.
    missing = 0;
    struct stat status;
    // lstat looks at the link itself. A link whose target does not exist still passes here and is
    // judged by its target text, as it was when recorded.
    if (lstat(path.c_str(), &status) != 0) {
        // ENOTDIR means that a parent of the path is no longer a directory, so the entry is gone
        // just as with ENOENT. Another error, such as a denied search, leaves missing at 0 and is
        // reported as a change with its reason.
        if (errno == ENOENT || errno == ENOTDIR)
            missing = errno;
        return std::strerror(errno);
    }
    if (!S_ISLNK(status.st_mode))
        return std::string(S_ISREG(status.st_mode)   ? "a regular file"
                           : S_ISDIR(status.st_mode) ? "a directory"
                                                     : "a special file") +
               ", not a symbolic link";
    std::error_code error;
    const std::string now = fs::read_symlink(path, error).string();
    if (error)
        return error.message();
    // The targets are compared as text, without resolving them: a link recorded as lib.so.1 that
    // now holds ./lib.so.1 counts as changed although both lead to the same file.
    return now == target ? std::string() : "a symbolic link to " + now + ", not to " + target;
}

/* What verify --installed checks a tree against: the kept records, with those of an update
   kept by --no-commit laid over them. */
struct ExpectedTree {
    // Canonical path of the tree; the keys of sums and links are relative to it.
    std::string installed;
    std::string kept, pending; // the kept SHA256SUMS and that of the update not ended
    bool hasKept = false, hasPending = false;
    // What is expected after the merge. layPendingOver moves a path from one map to the other when
    // an update turned a file into a link or the reverse, so the path is not expected as both.
    Checksums sums;
    LinkTargets links;

    // The file named in the summary and the JSON document. When both exist the kept one is named,
    // even though pending entries were laid over it; locateKeptRecords makes sure that at least
    // one exists.
    const std::string& manifest() const { return hasKept ? kept : pending; }
};

/* Where the records of the tree are kept; refused when there are none. */
ExpectedTree locateKeptRecords(const std::string& given) {
    // Only finds out which records exist; readExpected parses them later. Either of the two
    // manifests is enough, so a tree whose sole update is still uncommitted can be checked too.
    ExpectedTree tree;
    tree.installed = existingTree("verify", given);
    tree.kept = keptManifestPath(tree.installed, false);
    if (tree.kept.empty())
        throw UsageError("verify: no manifests are kept: JOURNAL is not set in " +
                         configurationDirectory() + "/Corvane.ini");
    std::error_code error;
    // symlink_status does not follow a link, so a dangling link at this path counts as a present
    // record and goes on to be read, rather than passing for a tree without records.
    tree.hasKept = fs::exists(fs::symlink_status(tree.kept, error));
    tree.pending = keptManifestPath(tree.installed, true);
    tree.hasPending = fs::exists(fs::symlink_status(tree.pending, error));
    if (!tree.hasKept && !tree.hasPending)
        throw UsageError("verify: no manifest of " + tree.installed + " is kept in " +
                         fs::path(tree.kept).parent_path().string() +
                         " (no update of it was committed with JOURNAL set; 'corvane manifest "
                         "--installed " +
                         tree.installed + "' keeps its baseline)");
    return tree;
}

// A problem names the file (and the line: the parsers' problems start with it).
bool readKeptSums(const std::string& path, Checksums& into, std::string& problem) {
    // Returns false with problem set when the file cannot be read or parsed. The path is put in
    // front of a parse problem only, because the parser sees bytes and cannot know where they came
    // from.
    std::string bytes;
    if (!readRegularFile(path, bytes, problem))
        return false;
    if (parseManifest(bytes, into, problem))
        return true;
    problem = path + ": " + problem;
    return false;
}

/* Kept links, none when the file is not there. */
bool readKeptTargets(const std::string& path, LinkTargets& into, std::string& problem) {
    std::error_code error;
    // A missing file is a success that leaves the map untouched, since a tree without links need
    // not have one. A file that is there but cannot be read or parsed is still a failure.
    if (!fs::exists(fs::symlink_status(path, error)))
        return true;
    std::string bytes;
    if (!readRegularFile(path, bytes, problem))
        return false;
    if (parseLinks(bytes, into, problem))
        return true;
    problem = path + ": " + problem;
    return false;
}

/* An update kept by --no-commit: its files and links are what the tree holds now, and what it
   removes is not expected either. */
void layPendingOver(ExpectedTree& tree, const Checksums& pending, const LinkTargets& pendingLinks) {
    // Each pending entry replaces the kept one of the same path and clears it from the other map.
    // If bin/tool was kept as a file and the pending update made it a link, it leaves sums and
    // enters links, so the old checksum is not held against the new link.
    for (const auto& [path, hex] : pending) {
        tree.sums[path] = hex;
        tree.links.erase(path);
    }
    for (const auto& [path, target] : pendingLinks) {
        tree.links[path] = target;
        tree.sums.erase(path);
    }
    // Removals are applied last and to both maps, so a removed path is not reported missing,
    // whichever kind it was and whichever record named it.
    for (const std::string& path : pendingRemovals(tree.installed)) {
        tree.sums.erase(path);
        tree.links.erase(path);
    }
}

// Loads up to four files and stops at the first that fails, with its problem kept. The pending
// records go into maps of their own and are merged only once everything has been read; parsed
// straight into the tree, they could not displace an entry of the other kind.
bool readExpected(ExpectedTree& tree, std::string& problem) {
    Checksums pending;
    LinkTargets pendingLinks;
    if ((tree.hasKept && !readKeptSums(tree.kept, tree.sums, problem)) ||
        (tree.hasPending && !readKeptSums(tree.pending, pending, problem)) ||
        !readKeptTargets(keptLinksPath(tree.installed, false), tree.links, problem) ||
        !readKeptTargets(keptLinksPath(tree.installed, true), pendingLinks, problem))
        return false;
    layPendingOver(tree, pending, pendingLinks);
    return true;
}

/* The entries that differ from their records, each printed as the line of dpkg --verify when
   it is found. */
struct Findings {
    // A reference, so the stream has to outlive this object; verifyInstalled declares the stream
    // first for that reason.
    std::ostream& out;
    // Arrays from the start, so that a tree without differences gives [] in the JSON document and
    // not null.
    nlohmann::json changed = nlohmann::json::array(), missing = nlohmann::json::array();

    void gone(const std::string& path, const std::string& why) {
        out << "missing     " << path << " (" << why << ")\n";
        missing.push_back(path);
    }
    // For a file that was read and whose digest differs: there is no reason to add. The overload
    // with a reason serves links and files that could not be read.
    void differs(const std::string& path) {
        out << "??5??????   " << path << '\n';
        changed.push_back(path);
    }
    void differs(const std::string& path, const std::string& why) {
        out << "??5??????   " << path << " (" << why << ")\n";
        changed.push_back(path);
    }
};

// A nonzero errno from linkFault means that nothing is at the path; otherwise a nonempty text
// means that something else is there. The order matters, because the text is set in both cases.
void checkLink(const std::string& path, const std::string& target, Findings& found) {
    int gone = 0;
    const std::string fault = linkFault(path, target, gone);
    if (gone != 0)
        found.gone(path, fault);
    else if (!fault.empty())
        found.differs(path, fault);
}

// Compares the digest of the file now with the recorded one and prints nothing when they match. A
// failed hash is split by errno: ENOENT and ENOTDIR make the file missing, while any other failure
// counts as changed, with the reason shown, because the content could not be confirmed.
void checkFile(FileHasher& hasher, const std::string& path, const std::string& expected,
               Findings& found) {
    std::string hex, problem;
    int err = 0;
    if (hasher.hash(path, hex, problem, &err)) {
        if (hex != expected)
            found.differs(path);
    } else if (err == ENOENT || err == ENOTDIR) {
        found.gone(path, std::strerror(err));
    } else {
        found.differs(path, problem);
    }
}

/* Files and links in one walk, in byte order of the paths. */
void checkEntries(const ExpectedTree& tree, Findings& found) {
    // One sorted map over both kinds: a null value marks a file, any other points at the link's
    // target inside tree.links. The pointers stay valid because the tree is not modified during
    // the walk. With a file a/b and a link a/c, the result is {a/b: null, a/c: &target}.
    std::map<std::string, const std::string*> linkOf;
    for (const auto& [path, target] : tree.sums)
        linkOf[path] = nullptr;
    // Filled after the files, so a path found in both maps is checked once, as a link.
    for (const auto& [path, target] : tree.links)
        linkOf[path] = &target;
    FileHasher hasher;
    for (const auto& [relative, target] : linkOf) {
        const std::string path = tree.installed + "/" + relative;
        if (target != nullptr)
            checkLink(path, *target, found);
        else
            checkFile(hasher, path, tree.sums.at(relative), found);
    }
}

// Ends the check: the summary goes to standard error and the document, when asked for, to standard
// output, so the two do not mix in a pipe. One entry in either list makes the status a failure,
// and the same value goes into the document and the return.
int reportInstalled(const ExpectedTree& tree, const Findings& found, Clock::time_point start,
                    bool json) {
    const int status = found.changed.empty() && found.missing.empty() ? ExitOk : ExitFailed;
    // Counts of the merged expectation, not of what is on disk: files that the tree holds but no
    // record names are neither looked at nor counted.
    const std::size_t files = tree.sums.size(), links = tree.links.size();
    std::cerr << "corvane: verify: " << files << (files == 1 ? " file" : " files");
    if (links != 0)
        std::cerr << " and " << links << (links == 1 ? " link" : " links");
    std::cerr << " of " << tree.installed << " checked against " << tree.manifest() << ": "
              << found.changed.size() << " changed, " << found.missing.size() << " missing in "
              << elapsedText(start) << '\n';
    if (json)
        std::cout << nlohmann::json{{"installed", tree.installed},
                                    {"manifest", tree.manifest()},
                                    {"files", files},
                                    {"links", links},
                                    {"changed", found.changed},
                                    {"missing", found.missing},
                                    {"exit_status", status}}
                         .dump(2, ' ', false, jsonReplace)
                  << '\n';
    return status;
}

// Finds the records, loads them, walks the tree and reports. Records that cannot be read end the
// command with a failure before the tree is touched.
int verifyInstalled(const std::string& given, bool json) {
    ExpectedTree tree = locateKeptRecords(given);
    std::string problem;
    if (!readExpected(tree, problem)) {
        std::cerr << "corvane: verify: the kept manifest cannot be read: " << problem << '\n';
        return ExitFailed;
    }
    // Started after the records are loaded, so the time shown is that of checking the tree.
    const Clock::time_point start = Clock::now();
    // With --json the document alone goes to standard output.
    std::ostringstream unused;
    Findings found{json ? static_cast<std::ostream&>(unused) : std::cout};
    checkEntries(tree, found);
    return reportInstalled(tree, found, start, json);
}

// Picks the singular for exactly 1, so zero reads as "0 files".
std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/* "3 files and 1 link of DIR", the links left out when there are none. */
std::string keptText(const KeptCounts& kept, const std::string& installed) {
    return count(kept.files, "file", "files") +
           (kept.links == 0 ? std::string() : " and " + count(kept.links, "link", "links")) +
           " of " + installed;
}

/* The hex digest of each of files under root; false, the file named, when one cannot be
   read. */
bool hashTreeFiles(const std::string& root, const std::vector<std::string>& files,
                   Checksums& sums) {
    // One hasher serves the whole list. The first unreadable file ends the loop and leaves sums
    // partly filled, so a caller has to give up on false; both do, and no incomplete manifest is
    // written.
    FileHasher hasher;
    std::string hex, problem;
    for (const std::string& file : files) {
        if (!hasher.hash(root + "/" + file, hex, problem)) {
            std::cerr << "corvane: manifest: " << root << "/" << file
                      << ": cannot be read: " << problem << '\n';
            return false;
        }
        sums[file] = hex;
    }
    return true;
}

/* A baseline of an installed tree being taken, from the lock of the tree to the records. */
struct Baseline {
    std::string installed;
    std::string kept, directory; // the kept SHA256SUMS and the directory that holds it
    bool force = false;
    // Held to the end: no update may start while the tree is read.
    std::unique_ptr<core::Update> update;
    Checksums sums;
    LinkTargets links;
};

// Settles the paths and refuses when there is nowhere to keep records. Nothing is locked or read
// yet, so a failure here leaves nothing to undo.
Baseline locateBaseline(const std::string& given, bool force) {
    Baseline baseline;
    baseline.installed = existingTree("manifest", given);
    baseline.kept = keptManifestPath(baseline.installed, false);
    if (baseline.kept.empty())
        throw UsageError("manifest: no manifests are kept: JOURNAL is not set in " +
                         configurationDirectory() + "/Corvane.ini");
    baseline.directory = fs::path(baseline.kept).parent_path().string();
    baseline.force = force;
    return baseline;
}

/* The tree locked against updates; false when one did not end, which would make the baseline
   a mix of two versions. */
bool lockWholeTree(Baseline& baseline) {
    const std::string& installed = baseline.installed;
    // Busy and Failed leave by exception. The code after the switch dereferences baseline.update,
    // so it relies on openUpdate having set it for every other result.
    switch (openUpdate(installed, baseline.update)) {
    case core::Update::Busy:
        throw RefusedError("manifest: " + installed + " is being updated by another process");
    case core::Update::Failed:
        throw RefusedError("manifest: " + installed +
                           ": cannot lock it: " + std::string(std::strerror(errno)));
    default:
        break;
    }
    if (!core::unfinished(baseline.update->state()))
        return true;
    // Explained here rather than thrown, because the caller turns false into an exit status of its
    // own, distinct from a plain failure.
    std::cerr << "corvane: manifest: " << installed << " has an unfinished update (at the step "
              << shownStep(baseline.update->state()) << "): run 'corvane recover --installed "
              << installed << "' first\n";
    return false;
}

// Builds the exception without throwing it. Both the early look and the final one under the
// records' lock use it, so the refusal reads the same whichever finds the records.
RefusedError keptAlready(const Baseline& baseline, const KeptCounts& counts) {
    return RefusedError("manifest: the records of " + keptText(counts, baseline.installed) +
                        " are kept already in " + baseline.directory +
                        " (by its updates or an earlier baseline): --force replaces them");
}

bool readBaselineLinks(Baseline& baseline, const std::vector<std::string>& linkPaths) {
    for (const std::string& link : linkPaths) {
        std::error_code error;
        // Reads the link's own text and does not visit the target, so a dangling link is recorded
        // like any other and later compared as the same text by linkFault.
        const fs::path target = fs::read_symlink(baseline.installed + "/" + link, error);
        if (error) {
            std::cerr << "corvane: manifest: " << baseline.installed << "/" << link
                      << ": cannot be read: " << error.message() << '\n';
            return false;
        }
        baseline.links[link] = target.string();
    }
    return true;
}

/* Every file hashed and every link read; a special file is left out with a warning. */
bool readBaselineTree(Baseline& baseline) {
    std::vector<std::string> files, linkPaths, others;
    std::string problem;
    // A tree that cannot be listed is treated as a wrong argument, whereas a file or link that
    // cannot be read afterwards is a failure reported through false.
    if (!listTreeEntries(baseline.installed, files, linkPaths, others, problem))
        throw UsageError("manifest: " + problem);
    for (const std::string& other : others)
        std::cerr << "corvane: manifest: warning: " << baseline.installed << "/" << other
                  << ": not a regular file, a directory or a symbolic link: left out\n";
    // Files come first; when one fails, the links are not read at all.
    return hashTreeFiles(baseline.installed, files, baseline.sums) &&
           readBaselineLinks(baseline, linkPaths);
}

/* The records written; they are looked at again under their lock, and refused unless --force
   when there are some. */
int writeBaseline(const Baseline& baseline, Clock::time_point start) {
    bool refused = false;
    KeptCounts before;
    const std::string problem = keepBaseline(baseline.installed, baseline.sums, baseline.links,
                                             baseline.force, refused, before);
    // Tested before problem, so that a refusal is told as records kept already and not as a failed
    // write.
    if (refused)
        throw keptAlready(baseline, before);
    if (!problem.empty()) {
        std::cerr << "corvane: manifest: the baseline of " << baseline.installed
                  << " cannot be kept in " << baseline.directory << ": " << problem << '\n';
        return ExitFailed;
    }
    // Past the two checks above, before.any means that earlier records existed and --force let
    // them be replaced. The message tells the user how many were given up.
    if (before.any)
        std::cerr << "corvane: manifest: the records of " << keptText(before, baseline.installed)
                  << " kept in " << baseline.directory << " are replaced\n";
    std::cerr << "corvane: manifest: the baseline of " << baseline.installed << ": "
              << count(baseline.sums.size(), "file", "files") << " hashed into " << baseline.kept;
    if (!baseline.links.empty())
        std::cerr << ", " << count(baseline.links.size(), "link", "links") << " into "
                  << baseline.directory << "/" << keptLinksName;
    std::cerr << " in " << elapsedText(start) << '\n';
    return ExitOk;
}

/* corvane manifest --installed DIR: the tree as it is now becomes what verify --installed
   checks it against. */
int keepInstalledBaseline(const std::string& given, bool force) {
    // The lock is taken before the records are looked at and the tree is read, so an update cannot
    // change files between the first hash and the last.
    Baseline baseline = locateBaseline(given, force);
    if (!lockWholeTree(baseline))
        return ExitNotWhole;
    // Before the tree is read; the records are looked at again when the baseline is written.
    if (!force) {
        // This early look spares the hashing of a whole tree that would be refused anyway. It does
        // not replace the check made while writing.
        const KeptCounts recorded = keptRecords(baseline.installed);
        if (recorded.any)
            throw keptAlready(baseline, recorded);
    }
    const Clock::time_point start = Clock::now();
    if (!readBaselineTree(baseline))
        return ExitFailed;
    return writeBaseline(baseline, start);
}

// Resolves all packages first, so one bad directory stops the command before any package is
// checked. After that, one failing package sets the status and no later good one clears it.
int verifyPackages(const std::vector<std::string>& given, bool requireSignature, bool json) {
    UpdateRequest request;
    request.requireSignature = requireSignature;
    for (const std::string& package : given)
        request.packages.push_back(existingTree("verify", package));
    // Unlike the update, every package is checked: each that fails is named.
    const UpdateVerification verification = verifyUpdatePackages(request, referenceName(), true);
    if (!json)
        printVerification(verification, std::cerr);
    int status = ExitOk;
    for (const PackageCheck& check : verification.packages) {
        // Having no manifest is a result of its own here and counts as a failure, since a check
        // with nothing to compare cannot succeed. The message is left out with --json, but the
        // status is set either way.
        if (check.result == "no manifest") {
            if (!json)
                std::cerr << "corvane: verify: " << check.package << ": no " << manifestName
                          << ": nothing to check against\n";
            status = ExitFailed;
        } else if (!check.reason.empty()) {
            status = ExitFailed;
        }
    }
    if (json) {
        nlohmann::json document = verificationJson(verification);
        // Added here because the status also depends on the rule for packages without a manifest,
        // which this loop applies.
        document["exit_status"] = status;
        std::cout << document.dump(2, ' ', false, jsonReplace) << '\n';
    }
    return status;
}

} // namespace

namespace {

struct ManifestArguments {
    std::string directory, keyId, installed;
    // sign is kept apart from keyId so that a repeated --sign is recognised by the flag and not by
    // its value.
    bool sign = false, force = false;
    bool helped = false; // --help: nothing after it is read
};

/* The value of --NAME VALUE or --NAME=VALUE at args[i], empty when there is none. */
std::string optionValue(const std::vector<std::string>& args, std::size_t& i, const char* name) {
    // Expects args[i] to be the bare name or the name followed by '='. For --sign=KEY the length
    // is 6 and the value starts at 7; --sign= gives an empty string, which the callers refuse. In
    // the other form i moves onto the value, so the caller's loop does not read it again as an
    // argument.
    const std::string& arg = args[i];
    const std::size_t length = std::strlen(name);
    if (arg.size() > length)
        return arg.substr(length + 1);
    return i + 1 < args.size() ? args[++i] : std::string();
}

ManifestArguments parseManifestArguments(const std::vector<std::string>& args) {
    ManifestArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Ends parsing at once, so mistakes after --help are not reported; one before it has
        // already thrown.
        if (arg == "--help" || arg == "-h") {
            parsed.helped = true;
            break;
        }
        if (arg == "--force") {
            parsed.force = true;
        } else if (arg == "--installed" || arg.rfind("--installed=", 0) == 0) {
            // Nonempty is a sure sign of an earlier --installed, because an empty value is refused
            // as soon as it is read.
            if (!parsed.installed.empty())
                throw UsageError("manifest: --installed given twice");
            parsed.installed = optionValue(args, i, "--installed");
            if (parsed.installed.empty())
                throw UsageError("manifest: --installed needs a directory");
        } else if (arg == "--sign" || arg.rfind("--sign=", 0) == 0) {
            if (parsed.sign)
                throw UsageError("manifest: --sign given twice");
            parsed.sign = true;
            parsed.keyId = optionValue(args, i, "--sign");
            if (parsed.keyId.empty())
                throw UsageError("manifest: --sign needs a KEYID");
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("manifest: unknown option '" + arg +
                             "' (see 'corvane manifest --help')");
        } else if (!parsed.directory.empty()) {
            throw UsageError("manifest: one DIR only (see 'corvane manifest --help')");
        } else {
            parsed.directory = arg;
        }
    }
    return parsed;
}

/* A signature of the former content would only be refused later. */
void removeFormerSignatures(const std::string& root) {
    for (const char* name : {manifestSignatureName, manifestArmoredName}) {
        const std::string old = root + "/" + name;
        struct stat status;
        // lstat also finds a signature name that is a dangling link. A name that does not exist is
        // passed over silently, which is the usual case for a tree never signed.
        if (lstat(old.c_str(), &status) == 0 && std::remove(old.c_str()) == 0)
            std::cerr << "corvane: manifest: " << old << " of the former manifest removed\n";
    }
}

// Runs when the manifest is already in place, so a failed signing leaves a complete but unsigned
// SHA256SUMS and a failure status.
int signTreeManifest(const std::string& manifest, const std::string& keyId) {
    std::string problem;
    if (!signManifest(manifest, keyId, problem)) {
        std::cerr << "corvane: manifest: signing with key " << keyId << " failed: " << problem
                  << '\n';
        return ExitFailed;
    }
    std::cerr << "corvane: manifest: signed with key " << keyId << " into " << manifest << ".sig\n";
    return ExitOk;
}

/* corvane manifest DIR: SHA256SUMS written in DIR, then signed when asked. */
int writeTreeManifest(const std::string& root, const ManifestArguments& parsed) {
    const Clock::time_point start = Clock::now();
    std::vector<std::string> files;
    std::string problem;
    // The manifest and its signatures are named so that they stay out of the list: a file cannot
    // hold its own checksum, and a signature is made after the manifest it covers.
    if (!listTreeFiles(root, {manifestName, manifestSignatureName, manifestArmoredName}, files,
                       problem))
        throw UsageError("manifest: " + problem);
    Checksums sums;
    if (!hashTreeFiles(root, files, sums))
        return ExitFailed;
    const std::string manifest = root + "/" + manifestName;
    if (!writeFileAtomically(manifest, manifestText(sums), problem)) {
        std::cerr << "corvane: manifest: " << problem << '\n';
        return ExitFailed;
    }
    std::cerr << "corvane: manifest: " << files.size() << (files.size() == 1 ? " file" : " files")
              << " hashed into " << manifest << " in " << elapsedText(start) << '\n';
    // The place of this call matters. Earlier, a failed write would leave the old manifest without
    // its signature; after signing, it would delete the signature just made.
    removeFormerSignatures(root);
    return parsed.sign ? signTreeManifest(manifest, parsed.keyId) : ExitOk;
}

} // namespace

// Help is answered before any other check, so it works with incomplete arguments. The rest splits
// on --installed: that form refuses a plain DIR and --sign, the other refuses --force and needs a
// DIR.
int runManifest(const std::vector<std::string>& args) {
    const ManifestArguments parsed = parseManifestArguments(args);
    if (parsed.helped) {
        std::cout << manifestHelp;
        return ExitOk;
    }
    if (!parsed.installed.empty()) {
        if (!parsed.directory.empty())
            throw UsageError("manifest: either --installed DIR or DIR, not both");
        if (parsed.sign)
            throw UsageError("manifest: --sign is for a package's SHA256SUMS, not --installed");
        return keepInstalledBaseline(parsed.installed, parsed.force);
    }
    if (parsed.force)
        throw UsageError("manifest: --force is for --installed");
    if (parsed.directory.empty())
        throw UsageError("manifest: missing the DIR (see 'corvane manifest --help')");
    return writeTreeManifest(existingTree("manifest", parsed.directory), parsed);
}

// Parses in one pass and then picks the flow by whether --installed was given. Combinations are
// judged after the loop, so the order of the options does not matter.
int runVerify(const std::vector<std::string>& args) {
    std::string installed;
    std::vector<std::string> packages;
    bool requireSignature = false, json = false, options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" every argument is a package, even one that starts with '-'. Before it, a lone
        // "-" counts as an option and is refused as unknown.
        if (!options || arg.empty() || arg[0] != '-') {
            packages.push_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << verifyHelp;
            return ExitOk;
        } else if (arg == "--require-signature") {
            requireSignature = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--installed" || arg.rfind("--installed=", 0) == 0) {
            if (!installed.empty())
                throw UsageError("verify: --installed given twice");
            if (arg != "--installed")
                installed = arg.substr(12);
            else if (i + 1 < args.size())
                installed = args[++i];
            if (installed.empty())
                throw UsageError("verify: --installed needs a directory");
        } else {
            throw UsageError("verify: unknown option '" + arg + "' (see 'corvane verify --help')");
        }
    }
    if (!installed.empty()) {
        if (!packages.empty())
            throw UsageError("verify: either --installed DIR or packages, not both");
        if (requireSignature)
            throw UsageError("verify: --require-signature is for packages, not --installed");
        return verifyInstalled(installed, json);
    }
    if (packages.empty())
        throw UsageError("verify: --installed DIR or at least one PACKAGE is required");
    return verifyPackages(packages, requireSignature, json);
}

} // namespace corvane_host
