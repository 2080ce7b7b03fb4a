/* The checks of an update's packages before anything moves, and the manifests kept of what
   updates installed. */
#include "Host.h"
#include "Manifest.h"
#include "LibraryEvents.h"
#include "Signature.h"

#include "Corvane.h"
#include "AtomicFile.h"
#include "Identity.h"
#include "Lock.h"

#include <cerrno>
#include <openssl/evp.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace corvane_host {

namespace {

// The kept manifest's readers: enough to keep a disk or two busy, and none for a few small
// files; a few files this large together are read beside the copy, which they would
// otherwise follow for as long as it took.
constexpr std::size_t kHashThreads = 4;
constexpr std::size_t kFilesPerHashThread = 512;
constexpr unsigned long long kBytesForHashThread = 64ULL << 20;

// A steady clock cannot jump when the system time is set, so the seconds reported for a package
// stay true.
typedef std::chrono::steady_clock Clock;

// Folds only the ASCII letters a to z, whatever the locale, so "true" and "True" both equal
// "TRUE". The expected text must already be in upper case, since it is compared as it stands.
bool upperEquals(const std::string& value, const char* expected) {
    std::string upper = value;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper == expected;
}

/* The fault of a refused signature, as the package's result. */
std::string signatureFault(const std::string& signature) {
    // Several signature results share one package result, so the finer cause stays in the
    // signature field alone. A result not named here, "error" among them, ends as "signature
    // error". The caller asks only for results other than "good".
    if (signature == "missing")
        return "unsigned";
    if (signature == "bad" || signature == "not a signature")
        return "bad signature";
    if (signature == "untrusted key" || signature == "expired key" || signature == "revoked key")
        return "untrusted key";
    return "signature error";
}

// Setting the reason is what makes a refusal: verifyUpdatePackages looks at whether it is empty,
// not at the result. "no manifest" is therefore set without this function, as it is no fault by
// itself.
void refuse(PackageCheck& check, const std::string& result, const std::string& file,
            const std::string& reason) {
    check.result = result;
    check.file = file;
    check.reason = "verify: " + reason;
}

/* The manifests kept of an installed tree: JOURNAL/manifests/<key>/, the key made from a hash
   of the tree's path and its identity (core/Identity.h: a tree deleted and made again at that
   path is another tree, which must not inherit the records of the one before), with the path
   itself in a file "installed" for whoever looks. */
std::string keptDirectory(const std::string& installed) {
    const std::string journal = journalDirectory();
    if (journal.empty())
        return std::string();
    return journal + "/manifests/" + treeKey(installed);
}

// A manifest that does not exist yet counts as an empty one and succeeds, which lets the first
// update of a tree merge into nothing. The link itself is examined, not its target, so a dangling
// link counts as present and goes on to readRegularFile.
bool readKept(const std::string& path, Checksums& sums, std::string& problem) {
    sums.clear();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error)))
        return true;
    std::string bytes;
    return readRegularFile(path, bytes, problem) && parseManifest(bytes, sums, problem);
}

bool readKeptLinks(const std::string& path, LinkTargets& links, std::string& problem) {
    links.clear();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error)))
        return true;
    std::string bytes;
    return readRegularFile(path, bytes, problem) && parseLinks(bytes, links, problem);
}

/* SYMLINKS is there only while the kept records hold a link. */
bool writeKeptLinks(const std::string& path, const LinkTargets& links, std::string& problem) {
    if (!links.empty())
        return writeFileAtomically(path, linksText(links), problem);
    std::error_code error;
    fs::remove(path, error);
    if (error)
        problem = "cannot remove " + path + ": " + error.message();
    return !error;
}

/* Two hosts that finish updates of one tree at once must not lose each other's checksums: the
   kept manifest is read, merged and written under a lock of its directory (its file stays). */
class KeptLock {
  public:
    explicit KeptLock(const std::string& directory) { m_lock.takeWaiting(directory + "/lock"); }

  private:
    core::Lock m_lock;
};

/* Temporary files of a write that a killed process left in the kept directory. */
void removeLeftTemporaries(const std::string& directory) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (core::AtomicFile::isTemporaryName(name)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

/* The removals of an update not ended yet, beside the pending checksums. */
const char* const pendingRemovalsName = "REMOVED.pending";

bool present(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool readPendingRemovals(const std::string& path, std::vector<std::string>& removed,
                         std::string& problem) {
    removed.clear();
    if (!present(path))
        return true;
    std::string bytes;
    return readRegularFile(path, bytes, problem) && parsePaths(bytes, removed, problem);
}

// Turns a reference file's entry into the form of a manifest's path, so that the two can be looked
// up in each other: "\bin\tool" becomes "bin/tool". Callers drop the entries that end in a
// backslash before they call this.
std::string stripRoot(const std::string& entry) {
    std::string relative = entry;
    for (char& c : relative)
        if (c == '\\')
            c = '/';
    while (!relative.empty() && relative[0] == '/')
        relative.erase(0, 1);
    return relative;
}

} // namespace

std::string treeKey(const std::string& installed) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(installed.data(), installed.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        key += digits[digest[i] >> 4];
        key += digits[digest[i] & 15];
    }
    const std::string identity = core::treeIdentity(toLibraryRoot(installed));
    return key + (identity.empty() ? "" : "-" + identity);
}

std::string trustedKeysDirectory() {
    return configurationDirectory() + "/trusted.gpg.d";
}

bool signatureRequiredByConfiguration() {
    return upperEquals(configText("CONFIG", "REQUIRE_SIGNATURE", ""), "TRUE");
}

namespace {

/* The check of one package, step by step in the order it happens. Each step is false once
   the check has its result: the first fault, or no manifest. */
class PackageChecker {
  public:
    PackageChecker(const std::string& package, const std::string& trustedDirectory,
                   const std::string& referenceName, FileHasher& hasher)
        : m_trusted(trustedDirectory), m_reference(referenceName), m_hasher(hasher) {
        m_check.package = package;
    }

    PackageCheck run(bool requireSignature) {
        if (findManifest(requireSignature) && readManifest() &&
            (requireSignature ? checkSignature() : noteSignatureFile()) && parseSums() &&
            listFiles() && matchFiles()) {
            m_check.files = m_files.size();
            m_check.sums = std::move(m_sums);
            m_check.result = "match";
        }
        return std::move(m_check);
    }

  private:
    const std::string& package() const { return m_check.package; }

    bool findManifest(bool requireSignature) {
        m_manifest = package() + "/" + manifestName;
        struct stat status;
        if (lstat(m_manifest.c_str(), &status) == 0) {
            m_check.manifest = m_manifest;
            return true;
        }
        if (!requireSignature) {
            m_check.result = "no manifest";
            return false;
        }
        m_check.signature = "missing";
        refuse(m_check, "unsigned", m_manifest,
               package() + ": no " + manifestName +
                   ", and a signed one is required (REQUIRE_SIGNATURE or --require-signature)");
        return false;
    }

    bool readManifest() {
        std::string problem;
        if (readRegularFile(m_manifest, m_bytes, problem))
            return true;
        refuse(m_check, "bad manifest", m_manifest, problem);
        return false;
    }

    bool checkSignature() {
        const SignatureCheck signature = checkManifestSignature(m_manifest, m_bytes, m_trusted);
        m_check.signature = signature.result;
        m_check.signatureFile = signature.signatureFile;
        m_check.key = signature.key;
        m_check.user = signature.user;
        if (signature.result == "good")
            return true;
        const std::string& named =
            signature.signatureFile.empty() ? m_manifest : signature.signatureFile;
        refuse(m_check, signatureFault(signature.result), named, named + ": " + signature.problem);
        return false;
    }

    /* Not required: the signature is named, not checked. */
    bool noteSignatureFile() {
        m_check.signature = "not checked";
        for (const char* name : {manifestSignatureName, manifestArmoredName}) {
            struct stat status;
            if (lstat((package() + "/" + name).c_str(), &status) == 0) {
                m_check.signatureFile = package() + "/" + name;
                break;
            }
        }
        return true;
    }

    bool parseSums() {
        std::string problem;
        if (parseManifest(m_bytes, m_sums, problem))
            return true;
        refuse(m_check, "bad manifest", m_manifest, m_manifest + ": " + problem);
        return false;
    }

    bool listFiles() {
        std::string problem;
        if (!listTreeFiles(package(), {manifestName, manifestSignatureName, manifestArmoredName},
                           m_files, problem)) {
            refuse(m_check, "not a regular file", std::string(), problem);
            return false;
        }
        // A reference file that the manifest does not list may be one that an earlier run made
        // (see makeReferenceFiles); it can only choose among the files checked here.
        if (!m_reference.empty() && m_sums.find(m_reference) == m_sums.size())
            m_files.erase(std::remove(m_files.begin(), m_files.end(), m_reference), m_files.end());
        return true;
    }

    /* One walk over both sorted lists, so that the first fault in the order of the paths is
       the one named, whatever its kind. */
    bool matchFiles() {
        auto file = m_files.begin();
        std::size_t sum = 0;
        while (file != m_files.end() || sum != m_sums.size()) {
            if (sum == m_sums.size() || (file != m_files.end() && *file < m_sums.path(sum))) {
                const std::string path = package() + "/" + *file;
                refuse(m_check, "not in manifest", path, path + ": not in " + m_manifest);
                return false;
            }
            if (file == m_files.end() || m_sums.path(sum) < *file) {
                const std::string path = package() + "/" + std::string(m_sums.path(sum));
                refuse(m_check, "missing", path,
                       path + ": listed in " + m_manifest + " but missing");
                return false;
            }
            if (!matchFile(*file, m_sums.digest(sum)))
                return false;
            ++file;
            ++sum;
        }
        return true;
    }

    /* A file listed and present: its content against its checksum, its identity kept. */
    bool matchFile(const std::string& relative, const Digest& expected) {
        const std::string path = package() + "/" + relative;
        FileIdentity identity;
        std::string hex, problem;
        if (!m_hasher.hash(path, hex, problem, nullptr, &identity)) {
            refuse(m_check, "unreadable", path, path + ": cannot be read: " + problem);
            return false;
        }
        Digest digest;
        if (!digestFromHex(hex, digest) || digest != expected) {
            refuse(m_check, "differs", path, path + ": differs from its checksum in " + m_manifest);
            return false;
        }
        m_check.identities[relative] = identity;
        return true;
    }

    const std::string& m_trusted;
    const std::string& m_reference;
    FileHasher& m_hasher;
    PackageCheck m_check;
    std::string m_manifest; // the package's SHA256SUMS
    std::string m_bytes;    // its content
    ChecksumList m_sums;
    std::vector<std::string> m_files;
};

} // namespace

PackageCheck checkPackage(const std::string& package, bool requireSignature,
                          const std::string& trustedDirectory, const std::string& referenceName,
                          FileHasher& hasher) {
    return PackageChecker(package, trustedDirectory, referenceName, hasher).run(requireSignature);
}

/* A package with a manifest but no reference file: the library would make one from a listing
   of the whole package, and install SHA256SUMS and its signatures with the rest. The same
   reference file is made here through the same export, without them. A package that also has
   a removal list gets its reference file from the road, once the update's journal can record
   it (UpdateRoad.cpp, makeReferences). */
void makeReferenceFiles(const UpdateVerification& verification, const std::string& referenceName) {
    bool used = false;
    for (const PackageCheck& check : verification.packages) {
        const std::string reference = check.package + "/" + referenceName;
        struct stat status;
        if (check.manifest.empty() || lstat(reference.c_str(), &status) == 0 ||
            lstat((check.package + "/" + removalListName()).c_str(), &status) == 0)
            continue;
        used = true;
        createRefFile(toLibraryPath(reference).c_str(), toLibraryRoot(check.package).c_str());
        for (const char* name : {manifestName, manifestSignatureName, manifestArmoredName})
            if (lstat((check.package + "/" + name).c_str(), &status) == 0)
                removeFileRefList(toLibraryPath(reference).c_str(),
                                  toLibraryEntry(std::string("/") + name).c_str());
    }
    if (used)
        closeCorvane();
}

UpdateVerification verifyUpdatePackages(const UpdateRequest& request,
                                        const std::string& referenceName, bool checkOnly) {
    UpdateVerification verification;
    verification.requireSignature = request.requireSignature || signatureRequiredByConfiguration();
    const std::string trusted = trustedKeysDirectory();
    FileHasher hasher;
    const std::size_t count = request.packages.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        PackageCheck check = checkPackage(request.packages[i], verification.requireSignature,
                                          trusted, referenceName, hasher);
        check.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!check.reason.empty()) {
            if (!verification.refused)
                verification.reason = check.reason;
            verification.refused = true;
            verification.messages.push_back({true, check.reason});
            verification.packages.push_back(std::move(check));
            if (!checkOnly)
                break;
            continue;
        }
        if (check.result == "match") {
            std::string line =
                "verify: package " + std::to_string(i + 1) + " of " + std::to_string(count) + ": " +
                check.package + ": " + std::to_string(check.files) +
                (check.files == 1 ? " file matches " : " files match ") + manifestName;
            if (check.signature == "good")
                line += ", signed by key " + check.key +
                        (check.user.empty() ? "" : " (" + check.user + ")");
            verification.messages.push_back({false, line + " in " + elapsedText(start)});
        }
        verification.packages.push_back(std::move(check));
    }
    // With --keep-packages the package stays as it is: the road makes the reference file in
    // its copy.
    if (!verification.refused && !checkOnly && !request.keepPackages)
        makeReferenceFiles(verification, referenceName);
    return verification;
}

void printVerification(const UpdateVerification& verification, std::ostream& progress) {
    for (const auto& [reason, text] : verification.messages)
        progress << "corvane: " << text << '\n';
}

std::string confirmStagedFiles(const UpdateRequest& request, const UpdateVerification& verification,
                               const std::string& referenceName) {
    // Without a package whose files were checked there is nothing to confirm, and no need to
    // hold every entry of the update to learn so.
    bool anyChecked = false;
    for (std::size_t i = 0; i < request.packages.size() && i < verification.packages.size(); ++i)
        anyChecked = anyChecked || verification.packages[i].result == "match";
    if (!anyChecked)
        return std::string();
    // The package each staged file came from: the last whose reference file lists it.
    std::map<std::string, const PackageCheck*> origin;
    for (std::size_t i = 0; i < request.packages.size(); ++i) {
        const PackageCheck* check =
            i < verification.packages.size() && verification.packages[i].result == "match"
                ? &verification.packages[i]
                : nullptr;
        for (const std::string& entry :
             readReferenceEntries(request.packages[i] + "/" + referenceName))
            if (!entry.empty() && entry.back() != '\\')
                origin[stripRoot(entry)] = check;
    }
    for (const auto& [relative, check] : origin) {
        if (check == nullptr)
            continue;
        const auto known = check->identities.find(relative);
        if (known == check->identities.end())
            continue;
        const std::string staged = request.staging + "/" + relative;
        FileIdentity now;
        regularFileIdentity(staged, now);
        if (!(now == known->second))
            return "verify: " + staged + ": not the file checked as " + check->package + "/" +
                   relative +
                   " (replaced or written since); the installed tree is untouched; the "
                   "packages' files are in " +
                   request.staging;
    }
    return std::string();
}

namespace {

/* What an update not ended yet installs, kept beside the records until it ends. */
struct PendingRecords {
    ChecksumList
        files; // each with the checksum its manifest vouched for, or that of the staged file
    LinkTargets links; // the staged links, by their targets
};

/* What this update installs: the file entries of each package's reference file, a later
   package winning, with the checksum its manifest vouched for (known), or none. */
ChecksumList vouchedInstalls(const UpdateRequest& request, const UpdateVerification& verification,
                             const std::string& referenceName) {
    ChecksumList installs;
    for (std::size_t i = 0; i < request.packages.size(); ++i) {
        const ChecksumList* sums =
            i < verification.packages.size() && verification.packages[i].result == "match"
                ? &verification.packages[i].sums
                : nullptr;
        const std::vector<std::string> entries =
            readReferenceEntries(request.packages[i] + "/" + referenceName);
        installs.reserve(installs.size() + entries.size());
        for (const std::string& entry : entries) {
            if (entry.empty() || entry.back() == '\\')
                continue;
            const std::string relative = stripRoot(entry);
            const std::size_t known = sums != nullptr ? sums->find(relative) : 0;
            if (sums != nullptr && known != sums->size())
                installs.add(relative, sums->digest(known));
            else
                installs.add(relative, Digest(), false);
        }
    }
    installs.sort();
    return installs;
}

/* A staged file whose hash failed, by its index in the list. */
struct HashFailure {
    std::size_t index;
    int err;
    std::string problem;
};

/* Hashes the staged files of the entries first to last of installs that no manifest vouched
   for, setting their checksums, and adds those that cannot be read to failures; one
   descriptor for each directory in turn: the entries are in the order of their paths, so a
   directory's files follow one another, and each is opened by its name in its directory. */
void hashStagedRange(const std::string& staging, ChecksumList& installs, std::size_t first,
                     std::size_t last, std::vector<HashFailure>& failures) {
    FileHasher hasher;
    DirectoryWalk walk;
    std::string name, problem;
    Digest digest;
    for (std::size_t i = first; i < last; ++i) {
        if (installs.known(i))
            continue;
        const std::string staged = staging + "/" + std::string(installs.path(i));
        const int dir = walk.entry(staged, name);
        int err = 0;
        // A directory that cannot be opened: the file's own path names the cause.
        const bool done = dir >= 0 ? hasher.hashAt(dir, name.c_str(), digest, problem, &err)
                                   : hasher.hashAt(AT_FDCWD, staged.c_str(), digest, problem, &err);
        if (done)
            installs.setDigest(i, digest);
        else
            failures.push_back({i, err, problem});
    }
}

/* The runs' failures in the order of the list, each taken as one thread makes it: a link that
   refused its open is kept by its target, anything else is left out with a warning. */
PendingRecords pendingRecords(const std::string& staging, ChecksumList installs,
                              const std::vector<std::vector<HashFailure>>& failures,
                              std::ostream& progress) {
    PendingRecords records;
    std::vector<const HashFailure*> failed;
    for (const std::vector<HashFailure>& run : failures)
        for (const HashFailure& failure : run)
            failed.push_back(&failure);
    std::size_t at = 0;
    std::size_t next = 0;
    installs.filter([&](std::string_view name, Digest&, bool& known) {
        const std::size_t index = at++;
        if (known)
            return true;
        if (next == failed.size() || failed[next]->index != index)
            return false; // not reached: every entry is hashed or failed
        const HashFailure& failure = *failed[next++];
        // The file was opened without following a link: a link refused it (ELOOP), and only
        // then is it read as one.
        const std::string relative(name);
        const std::string staged = staging + "/" + relative;
        // A staged link is installed as the link: it has no content to keep a checksum of, it
        // is kept by its target.
        std::error_code linkError;
        if (failure.err == ELOOP && fs::is_symlink(fs::symlink_status(staged, linkError))) {
            const fs::path target = fs::read_symlink(staged, linkError);
            if (!linkError)
                records.links[relative] = target.string();
            else
                progress << "corvane: warning: " << staged
                         << ": cannot be read for the kept manifest: " << linkError.message()
                         << '\n';
            return false;
        }
        progress << "corvane: warning: " << staged
                 << ": cannot be read for the kept manifest: " << failure.problem << '\n';
        return false;
    });
    records.files = std::move(installs);
    return records;
}

/* Whether the staged files of installs that no manifest vouched for hold at least bytes
   together (their sizes asked until they do). */
bool unknownFilesHold(const std::string& staging, const ChecksumList& installs,
                      unsigned long long bytes) {
    DirectoryWalk walk;
    std::string name;
    unsigned long long total = 0;
    for (std::size_t i = 0; i < installs.size() && total < bytes; ++i) {
        if (installs.known(i))
            continue;
        const int dir = walk.entry(staging + "/" + std::string(installs.path(i)), name);
        struct stat st;
        if (dir >= 0 && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            total += static_cast<unsigned long long>(st.st_size);
    }
    return total >= bytes;
}

/* A reader of a run of the list on a thread of its own: signals are left to the main thread,
   whose handlers stop the update. */
void hashStagedRun(const std::string& staging, ChecksumList& installs, std::size_t first,
                   std::size_t last, std::vector<HashFailure>& failures) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    hashStagedRange(staging, installs, first, last, failures);
}

/* A manifest written line by line (never its whole text at once). */
bool writeManifest(const std::string& path, const ChecksumList& sums, std::string& problem) {
    ManifestWriter writer;
    if (!writer.open(path, problem))
        return false;
    for (std::size_t i = 0; i < sums.size(); ++i)
        writer.add(std::string(sums.path(i)), hexOf(sums.digest(i)));
    return writer.commit(problem);
}

bool writeManifest(const std::string& path, const Checksums& sums, std::string& problem) {
    ManifestWriter writer;
    if (!writer.open(path, problem))
        return false;
    for (const auto& [file, hex] : sums)
        writer.add(file, hex);
    return writer.commit(problem);
}

/* The pending records written under the kept directory's lock; false, with a warning, when
   they cannot be. */
bool writePendingRecords(const std::string& directory, const std::string& installed,
                         const PendingRecords& records, const std::vector<std::string>& removed,
                         std::ostream& progress) {
    std::error_code error;
    fs::create_directories(directory, error);
    const KeptLock lock(directory);
    removeLeftTemporaries(directory);
    const std::string kept = directory + "/" + manifestName;
    std::string problem;
    if (!error && writeFileAtomically(directory + "/installed", installed + "\n", problem) &&
        writeKeptLinks(directory + "/" + keptLinksName + ".pending", records.links, problem) &&
        writeManifest(kept + ".pending", records.files, problem) &&
        (removed.empty() ||
         writeFileAtomically(directory + "/" + pendingRemovalsName, pathsText(removed), problem)))
        return true;
    progress << "corvane: warning: the manifest of " << installed << " cannot be kept in "
             << directory << ": " << (error ? error.message() : problem) << '\n';
    return false;
}

} // namespace

struct PendingManifest::Readers {
    std::string directory;
    std::string installed;
    std::string staging;
    ChecksumList installs;
    std::vector<std::vector<HashFailure>> failures;
    std::vector<std::thread> threads;
    bool atKeep = false; // the list is read by keep(), on its caller's thread

    void join() {
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
    }
};

PendingManifest::PendingManifest(const UpdateRequest& request,
                                 const UpdateVerification& verification,
                                 const std::string& referenceName)
    : m_readers(new Readers) {
    Readers& readers = *m_readers;
    readers.directory = keptDirectory(request.installed);
    if (readers.directory.empty())
        return;
    readers.installed = request.installed;
    readers.staging = request.staging;
    readers.installs = vouchedInstalls(request, verification, referenceName);
    const std::size_t count = readers.installs.size();
    std::size_t unknown = 0;
    for (std::size_t i = 0; i < count; ++i)
        unknown += readers.installs.known(i) ? 0 : 1;
    const std::size_t runs =
        std::min<std::size_t>({kHashThreads, std::max(1U, std::thread::hardware_concurrency()),
                               unknown / kFilesPerHashThread + 1});
    readers.failures.resize(runs);
    // A few small files are read at keep(), on the caller's thread, after the copy.
    if (unknown == 0 ||
        (runs < 2 && !unknownFilesHold(readers.staging, readers.installs, kBytesForHashThread))) {
        readers.atKeep = true;
        return;
    }
    for (std::size_t t = 0; t < runs; ++t) {
        const std::size_t first = count * t / runs;
        const std::size_t last = count * (t + 1) / runs;
        try {
            readers.threads.emplace_back(hashStagedRun, std::cref(readers.staging),
                                         std::ref(readers.installs), first, last,
                                         std::ref(readers.failures[t]));
        } catch (const std::system_error&) {
            // No thread to be had: this one reads the run now.
            hashStagedRange(readers.staging, readers.installs, first, last, readers.failures[t]);
        }
    }
}

std::string PendingManifest::path() const {
    return m_readers->directory.empty() ? std::string() : m_readers->directory + "/" + manifestName;
}

PendingManifest::~PendingManifest() {
    m_readers->join();
}

std::string PendingManifest::keep(std::ostream& progress, const std::vector<std::string>& removed) {
    Readers& readers = *m_readers;
    if (readers.directory.empty())
        return std::string();
    if (readers.atKeep)
        hashStagedRange(readers.staging, readers.installs, 0, readers.installs.size(),
                        readers.failures[0]);
    readers.join();
    const PendingRecords records =
        pendingRecords(readers.staging, std::move(readers.installs), readers.failures, progress);
    readers.failures.clear();
    if (!writePendingRecords(readers.directory, readers.installed, records, removed, progress))
        return std::string();
    return path();
}

namespace {

/* One of the two manifests that finishPendingManifest merges, entry by entry in the order of
   the paths. Both are written in that order (writeManifest), so each is read as it lies on
   disk, a block at a time; one that is not in order (edited by hand) is read whole into a
   sorted list instead. */
class KeptSide {
  public:
    enum State { Entry, End, Unsorted, Bad };

    /* An absent file is an empty one; false when the file cannot be read. */
    bool open(const std::string& path, bool whole) {
        m_whole = whole;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error)))
            return true;
        std::string problem;
        if (!m_reader.open(path, problem))
            return false;
        if (!whole)
            return true;
        std::string file, hex;
        Digest digest;
        while (m_reader.next(file, hex, problem))
            if (digestFromHex(hex, digest))
                m_list.add(file, digest);
        // A path listed twice with two checksums makes the file unreadable, as parseManifest.
        return problem.empty() && m_list.sort();
    }

    /* The next entry into path and hex. */
    State next() {
        if (m_whole) {
            if (m_at == m_list.size())
                return End;
            path.assign(m_list.path(m_at));
            hex = hexOf(m_list.digest(m_at++));
            return Entry;
        }
        std::string file, sum, problem;
        for (;;) {
            if (!m_reader.next(file, sum, problem))
                return problem.empty() ? End : Bad;
            if (m_started && file == path) {
                // Listed twice: once counts, unless the two checksums differ.
                if (sum != hex)
                    return Bad;
                continue;
            }
            if (m_started && file < path)
                return Unsorted;
            m_started = true;
            path.swap(file);
            hex.swap(sum);
            return Entry;
        }
    }

    std::string path, hex;

  private:
    bool m_whole = false, m_started = false;
    ManifestReader m_reader;
    ChecksumList m_list;
    std::size_t m_at = 0;
};

/* What a committed update leaves of the kept records. */
struct KeptMerge {
    const std::vector<std::string>& removed; // sorted
    const LinkTargets& pendingLinks;
    LinkTargets& links;
};

/* The pending checksums over the kept ones into out: what the update installed replaces what
   was kept at its path, file or link; what it removed is no longer expected; a path that it
   installed as a link has no checksum. Entry at the end when both sides were read through. */
KeptSide::State mergeKept(const std::string& kept, bool whole, KeptMerge& merge,
                          ManifestWriter& out) {
    KeptSide pending, all;
    if (!pending.open(kept + ".pending", whole) || !all.open(kept, whole))
        return KeptSide::Bad;
    const auto removed = [&merge](const std::string& path) {
        return std::binary_search(merge.removed.begin(), merge.removed.end(), path);
    };
    KeptSide::State fromPending = pending.next(), fromAll = all.next();
    while (fromPending == KeptSide::Entry || fromAll == KeptSide::Entry) {
        if (fromPending != KeptSide::Entry && fromPending != KeptSide::End)
            return fromPending;
        if (fromAll != KeptSide::Entry && fromAll != KeptSide::End)
            return fromAll;
        if (fromPending == KeptSide::Entry &&
            (fromAll != KeptSide::Entry || !(all.path < pending.path))) {
            if (fromAll == KeptSide::Entry && all.path == pending.path)
                fromAll = all.next();
            merge.links.erase(pending.path);
            if (merge.pendingLinks.count(pending.path) == 0)
                out.add(pending.path, pending.hex);
            fromPending = pending.next();
            continue;
        }
        if (!removed(all.path) && merge.pendingLinks.count(all.path) == 0)
            out.add(all.path, all.hex);
        fromAll = all.next();
    }
    return fromPending != KeptSide::End ? fromPending
           : fromAll != KeptSide::End   ? fromAll
                                        : KeptSide::Entry;
}

} // namespace

void finishPendingManifest(const std::string& installed, bool committed) {
    const std::string directory = keptDirectory(installed);
    if (directory.empty())
        return;
    std::error_code error;
    if (!fs::is_directory(directory, error))
        return;
    const KeptLock lock(directory);
    removeLeftTemporaries(directory);
    const std::string kept = directory + "/" + manifestName;
    const std::string keptLinks = directory + "/" + keptLinksName;
    const std::string removals = directory + "/" + pendingRemovalsName;
    LinkTargets pendingLinks, links;
    std::vector<std::string> removed;
    std::string problem;
    if (committed && readKeptLinks(keptLinks + ".pending", pendingLinks, problem) &&
        readKeptLinks(keptLinks, links, problem) &&
        readPendingRemovals(removals, removed, problem)) {
        for (const std::string& path : removed)
            links.erase(path);
        std::sort(removed.begin(), removed.end());
        KeptMerge merge{removed, pendingLinks, links};
        // Written straight into the temporary file; a kept file found out of order, or
        // damaged, discards it. Even when it cannot be made the merge runs: a damaged file
        // drops the pending part, as it always has.
        auto out = std::make_unique<ManifestWriter>();
        std::string opening;
        out->open(kept, opening);
        KeptSide::State merged = mergeKept(kept, false, merge, *out);
        if (merged == KeptSide::Unsorted) {
            out = std::make_unique<ManifestWriter>();
            out->open(kept, opening);
            merged = mergeKept(kept, true, merge, *out);
        }
        if (merged == KeptSide::Entry) {
            for (const auto& [path, target] : pendingLinks)
                links[path] = target;
            if (!writeKeptLinks(keptLinks, links, problem) || !out->isOpen() ||
                !out->commit(problem))
                return;
        }
    }
    fs::remove(keptLinks + ".pending", error);
    fs::remove(kept + ".pending", error);
    if (present(removals))
        fs::remove(removals, error);
}

std::vector<std::string> pendingRemovals(const std::string& installed) {
    const std::string directory = keptDirectory(installed);
    std::vector<std::string> removed;
    std::string problem;
    if (!directory.empty())
        readPendingRemovals(directory + "/" + pendingRemovalsName, removed, problem);
    return removed;
}

void forgetEarlierManifests(const std::string& installed, std::ostream& out) {
    const std::string mine = keptDirectory(installed);
    if (mine.empty())
        return;
    const fs::path manifests = fs::path(mine).parent_path();
    std::error_code error;
    for (fs::directory_iterator it(manifests, error), end; !error && it != end;
         it.increment(error)) {
        std::string named, problem;
        if (it->path().string() == mine ||
            !readRegularFile((it->path() / "installed").string(), named, problem) ||
            named != installed + "\n")
            continue;
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        out << "corvane: " << (removed ? "cannot remove " : "removed ") << it->path().string()
            << ", the checksums kept of an earlier tree at " << installed << '\n';
    }
}

bool keptContentMatches(const std::string& installed, const std::string& libraryPath) {
    const std::string path = posixFromLibrary(libraryPath);
    if (path.compare(0, installed.size() + 1, installed + "/") != 0)
        return false;
    const std::string relative = path.substr(installed.size() + 1);
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        // A link is kept by its target.
        const std::string target = fs::read_symlink(path, error).string();
        for (const bool pending : {true, false}) {
            std::map<std::string, std::string> links;
            std::string problem;
            if (readKeptLinks(keptLinksPath(installed, pending), links, problem) &&
                links.count(relative) != 0)
                return !error && links[relative] == target;
        }
        return false;
    }
    for (const bool pending : {true, false}) {
        Checksums sums;
        std::string problem;
        if (!readKept(keptManifestPath(installed, pending), sums, problem))
            continue;
        const auto known = sums.find(relative);
        if (known == sums.end())
            continue;
        FileHasher hasher;
        std::string hex;
        return hasher.hash(path, hex, problem) && hex == known->second;
    }
    return false;
}

// Only builds the path; whether a manifest exists there is for the caller to find out.
std::string keptManifestPath(const std::string& installed, bool pending) {
    const std::string directory = keptDirectory(installed);
    if (directory.empty())
        return std::string();
    return directory + "/" + manifestName + (pending ? ".pending" : "");
}

std::string keptLinksPath(const std::string& installed, bool pending) {
    const std::string directory = keptDirectory(installed);
    if (directory.empty())
        return std::string();
    return directory + "/" + keptLinksName + (pending ? ".pending" : "");
}

namespace {

/* What verify would check now (under the kept directory's lock). */
KeptCounts countKept(const std::string& directory) {
    KeptCounts counts;
    const std::string kept = directory + "/" + manifestName;
    const std::string keptLinks = directory + "/" + keptLinksName;
    std::set<std::string> files, links;
    std::error_code error;
    for (const std::string& path : {kept, keptLinks, kept + ".pending", keptLinks + ".pending"}) {
        if (!fs::exists(fs::symlink_status(path, error)))
            continue;
        counts.any = true;
        Checksums sums;
        LinkTargets targets;
        std::string ignored;
        const bool isLinks = path.compare(0, keptLinks.size(), keptLinks) == 0;
        if (isLinks ? readKeptLinks(path, targets, ignored) : readKept(path, sums, ignored)) {
            for (const auto& entry : sums) {
                files.insert(entry.first);
                links.erase(entry.first);
            }
            for (const auto& entry : targets) {
                links.insert(entry.first);
                files.erase(entry.first);
            }
        }
    }
    counts.files = files.size();
    counts.links = links.size();
    return counts;
}

} // namespace

KeptCounts keptRecords(const std::string& installed) {
    const std::string directory = keptDirectory(installed);
    std::error_code error;
    if (directory.empty() || !fs::is_directory(directory, error))
        return KeptCounts();
    const KeptLock lock(directory);
    return countKept(directory);
}

std::string keepBaseline(const std::string& installed, const Checksums& files,
                         const LinkTargets& links, bool force, bool& refused, KeptCounts& before) {
    refused = false;
    before = KeptCounts();
    const std::string directory = keptDirectory(installed);
    if (directory.empty())
        return "JOURNAL is not set";
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
        return "cannot make " + directory + ": " + error.message();
    const KeptLock lock(directory);
    removeLeftTemporaries(directory);
    before = countKept(directory);
    if (before.any && !force) {
        refused = true;
        return std::string();
    }
    const std::string kept = directory + "/" + manifestName;
    const std::string keptLinks = directory + "/" + keptLinksName;
    std::string problem;
    if (!writeFileAtomically(directory + "/installed", installed + "\n", problem) ||
        !writeKeptLinks(keptLinks, links, problem) || !writeManifest(kept, files, problem))
        return problem;
    for (const std::string& path :
         {kept + ".pending", keptLinks + ".pending", directory + "/" + pendingRemovalsName}) {
        fs::remove(path, error);
        if (error)
            return "cannot remove " + path + ": " + error.message();
    }
    return std::string();
}

nlohmann::json verificationJson(const UpdateVerification& verification) {
    nlohmann::json packages = nlohmann::json::array();
    bool checked = false;
    for (const PackageCheck& check : verification.packages) {
        const auto text = [](const std::string& value) {
            return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
        };
        // Stays null when the check ended before it came to the signature, or when there was no
        // manifest and none was required.
        nlohmann::json signature = nullptr;
        // The JSON library makes an object of a braced list when each element is a pair that
        // starts with a string, so every member here must keep that shape.
        if (!check.signature.empty())
            signature = {{"file", text(check.signatureFile)},
                         {"result", check.signature},
                         {"key", text(check.key)},
                         {"user", text(check.user)}};
        checked = checked || check.result != "no manifest";
        packages.push_back({{"package", check.package},
                            {"manifest", text(check.manifest)},
                            {"files", check.files},
                            {"result", check.result},
                            {"file", text(check.file)},
                            {"signature", signature},
                            {"seconds", check.seconds}});
    }
    // A refusal outweighs everything else. One package with a manifest is enough for "verified":
    // results "match" and "no manifest" together give it, while "no manifest" alone, or no
    // packages at all, gives "not checked".
    return {{"result", verification.refused ? "refused"
                       : checked            ? "verified"
                                            : "not checked"},
            {"require_signature", verification.requireSignature},
            {"reason", verification.reason.empty() ? nlohmann::json(nullptr)
                                                   : nlohmann::json(verification.reason)},
            {"packages", packages},
            {"installed_manifest", verification.installedManifest.empty()
                                       ? nlohmann::json(nullptr)
                                       : nlohmann::json(verification.installedManifest)}};
}

} // namespace corvane_host
