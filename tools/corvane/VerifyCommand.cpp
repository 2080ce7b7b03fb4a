/* corvane manifest DIR: writes a tree's SHA256SUMS (and signs it);
   corvane verify: checks packages before an update, or an installed tree against the manifests
   kept of the updates that made it. */
#include "Host.h"
#include "Manifest.h"
#include "Signature.h"

#include "Corvane.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane_host {

const char* const manifestHelp =
    "Usage: corvane manifest [--sign KEYID] DIR\n"
    "\n"
    "Writes DIR/SHA256SUMS: the SHA-256 checksum of every file of the tree DIR (its reference\n"
    "file included), one line per file in the format of sha256sum ('HEX  PATH', PATH relative\n"
    "to DIR with / separators), so that 'cd DIR && sha256sum -c SHA256SUMS' checks it too.\n"
    "A package that holds SHA256SUMS is checked against it by 'corvane update' before\n"
    "anything moves. A tree that holds a symbolic link or a special file is refused (a\n"
    "manifest cannot vouch for it). A signature of a former SHA256SUMS is removed.\n"
    "\n"
    "Options:\n"
    "  --sign KEYID  sign SHA256SUMS with gpg and the secret key KEYID of the caller's\n"
    "                keyring (GNUPGHOME): a detached signature DIR/SHA256SUMS.sig\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 written, 1 failed (writing or signing), 2 wrong arguments or a tree that\n"
    "cannot have a manifest.\n";

const char* const verifyHelp =
    "Usage: corvane verify --installed DIR [--json]\n"
    "       corvane verify [--require-signature] [--json] PACKAGE...\n"
    "\n"
    "With --installed, checks the installed tree DIR against the manifests kept of the\n"
    "updates that made it (what each committed update installed and no later one replaced;\n"
    "kept under the JOURNAL directory of Corvane.ini). Prints one line for each file that\n"
    "changed or is missing, as dpkg --verify does:\n"
    "  ??5??????   DIR/FILE     the content differs\n"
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

typedef std::chrono::steady_clock Clock;

/* A file name need not be UTF-8: in the document, such a byte becomes U+FFFD rather than an
   exception that would leave no document at all. */
const nlohmann::json::error_handler_t jsonReplace = nlohmann::json::error_handler_t::replace;

std::string existingTree(const std::string& command, const std::string& given) {
    const std::string path = absolutePosixPath(given);
    std::error_code error;
    if (!fs::is_directory(path, error))
        throw UsageError(command + ": " + given + ": not an existing directory");
    return fs::canonical(path, error).string();
}

std::string referenceName() {
    std::vector<char> buffer(CORVANE_TEXT_CAPACITY, '\0');
    if (getRefName(buffer.data()) != 0)
        return std::string();
    return buffer.data();
}

int verifyInstalled(const std::string& given, bool json) {
    const std::string installed = existingTree("verify", given);
    const std::string kept = keptManifestPath(installed, false);
    if (kept.empty())
        throw UsageError("verify: no manifests are kept: JOURNAL is not set in " +
                         configurationDirectory() + "/Corvane.ini");
    std::error_code error;
    const bool hasKept = fs::exists(fs::symlink_status(kept, error));
    const std::string pendingPath = keptManifestPath(installed, true);
    const bool hasPending = fs::exists(fs::symlink_status(pendingPath, error));
    if (!hasKept && !hasPending)
        throw UsageError("verify: no manifest of " + installed + " is kept in " +
                         fs::path(kept).parent_path().string() +
                         " (no update of it was committed with JOURNAL set)");
    Checksums sums, pending;
    std::string bytes, problem;
    // A problem names the file (and the line: parseManifest's problem starts with it).
    const auto readKept = [&bytes, &problem](const std::string& path, Checksums& into) {
        if (!readRegularFile(path, bytes, problem))
            return false;
        if (parseManifest(bytes, into, problem))
            return true;
        problem = path + ": " + problem;
        return false;
    };
    if ((hasKept && !readKept(kept, sums)) || (hasPending && !readKept(pendingPath, pending))) {
        std::cerr << "corvane: verify: the kept manifest cannot be read: " << problem << '\n';
        return ExitFailed;
    }
    // An update kept by --no-commit: its files are what the tree holds now.
    for (const auto& [path, hex] : pending)
        sums[path] = hex;

    const Clock::time_point start = Clock::now();
    FileHasher hasher;
    nlohmann::json changed = nlohmann::json::array(), missing = nlohmann::json::array();
    // The lines of dpkg --verify; with --json the document alone goes to standard output.
    std::ostringstream unused;
    std::ostream& out = json ? static_cast<std::ostream&>(unused) : std::cout;
    std::string hex;
    for (const auto& [relative, expected] : sums) {
        const std::string path = installed + "/" + relative;
        int err = 0;
        if (!hasher.hash(path, hex, problem, &err)) {
            if (err == ENOENT || err == ENOTDIR) {
                out << "missing     " << path << " (" << std::strerror(err) << ")\n";
                missing.push_back(path);
            } else {
                out << "??5??????   " << path << " (" << problem << ")\n";
                changed.push_back(path);
            }
            continue;
        }
        if (hex != expected) {
            out << "??5??????   " << path << '\n';
            changed.push_back(path);
        }
    }
    const int status = changed.empty() && missing.empty() ? ExitOk : ExitFailed;
    std::cerr << "corvane: verify: " << sums.size() << (sums.size() == 1 ? " file" : " files")
              << " of " << installed << " checked against " << (hasKept ? kept : pendingPath)
              << ": " << changed.size() << " changed, " << missing.size() << " missing in "
              << elapsedText(start) << '\n';
    if (json)
        std::cout << nlohmann::json{{"installed", installed},
                                    {"manifest", hasKept ? kept : pendingPath},
                                    {"files", sums.size()},
                                    {"changed", changed},
                                    {"missing", missing},
                                    {"exit_status", status}}
                         .dump(2, ' ', false, jsonReplace)
                  << '\n';
    return status;
}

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
        document["exit_status"] = status;
        std::cout << document.dump(2, ' ', false, jsonReplace) << '\n';
    }
    return status;
}

} // namespace

int runManifest(const std::vector<std::string>& args) {
    std::string directory, keyId;
    bool sign = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << manifestHelp;
            return ExitOk;
        }
        if (arg == "--sign" || arg.rfind("--sign=", 0) == 0) {
            if (sign)
                throw UsageError("manifest: --sign given twice");
            sign = true;
            if (arg != "--sign")
                keyId = arg.substr(7);
            else if (i + 1 < args.size())
                keyId = args[++i];
            if (keyId.empty())
                throw UsageError("manifest: --sign needs a KEYID");
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("manifest: unknown option '" + arg +
                             "' (see 'corvane manifest --help')");
        } else if (!directory.empty()) {
            throw UsageError("manifest: one DIR only (see 'corvane manifest --help')");
        } else {
            directory = arg;
        }
    }
    if (directory.empty())
        throw UsageError("manifest: missing the DIR (see 'corvane manifest --help')");
    const std::string root = existingTree("manifest", directory);

    const Clock::time_point start = Clock::now();
    std::vector<std::string> files;
    std::string problem;
    if (!listTreeFiles(root, {manifestName, manifestSignatureName, manifestArmoredName}, files,
                       problem))
        throw UsageError("manifest: " + problem);
    FileHasher hasher;
    Checksums sums;
    std::string hex;
    for (const std::string& file : files) {
        if (!hasher.hash(root + "/" + file, hex, problem)) {
            std::cerr << "corvane: manifest: " << root << "/" << file
                      << ": cannot be read: " << problem << '\n';
            return ExitFailed;
        }
        sums[file] = hex;
    }
    const std::string manifest = root + "/" + manifestName;
    if (!writeFileAtomically(manifest, manifestText(sums), problem)) {
        std::cerr << "corvane: manifest: " << problem << '\n';
        return ExitFailed;
    }
    std::cerr << "corvane: manifest: " << files.size() << (files.size() == 1 ? " file" : " files")
              << " hashed into " << manifest << " in " << elapsedText(start) << '\n';
    // A signature of the former content would only be refused later.
    for (const char* name : {manifestSignatureName, manifestArmoredName}) {
        const std::string old = root + "/" + name;
        struct stat status;
        if (lstat(old.c_str(), &status) == 0 && std::remove(old.c_str()) == 0)
            std::cerr << "corvane: manifest: " << old << " of the former manifest removed\n";
    }
    if (!sign)
        return ExitOk;
    if (!signManifest(manifest, keyId, problem)) {
        std::cerr << "corvane: manifest: signing with key " << keyId << " failed: " << problem
                  << '\n';
        return ExitFailed;
    }
    std::cerr << "corvane: manifest: signed with key " << keyId << " into " << manifest << ".sig\n";
    return ExitOk;
}

int runVerify(const std::vector<std::string>& args) {
    std::string installed;
    std::vector<std::string> packages;
    bool requireSignature = false, json = false, options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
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
