/* Checksum manifests (SHA256SUMS, in the format of coreutils' sha256sum), their detached
   OpenPGP signatures, and the manifests the host keeps of what it installed. */
#ifndef CORVANE_TOOLS_MANIFEST_H
#define CORVANE_TOOLS_MANIFEST_H

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace core {
class AtomicFile;
}

namespace corvane_host {

struct UpdateRequest;

/* The manifest's name beside a package's reference file, and its signatures. */
extern const char* const manifestName;          // "SHA256SUMS"
extern const char* const manifestSignatureName; // "SHA256SUMS.sig"
extern const char* const manifestArmoredName;   // "SHA256SUMS.asc"

/* Relative POSIX path -> lower-case hex SHA-256, in byte order of the paths. */
typedef std::map<std::string, std::string> Checksums;
/* Relative POSIX path of a symbolic link -> its target, as readlink gives it. */
typedef std::map<std::string, std::string> LinkTargets;

/* The kept links of an installed tree, SYMLINKS beside its kept SHA256SUMS (a checksum cannot
   vouch for a link, and sha256sum -c would follow it). */
extern const char* const keptLinksName; // "SYMLINKS"

/* What tells one file from another that took its name: a move within a file system keeps
   it, a replacement does not; a write changes the size or the modification time. */
struct FileIdentity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long mtimeSeconds = 0, mtimeNanoseconds = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
    }
};

/* The identity of the entry that lstat or fstat described; false from the path form when it
   is not a regular file (or is not there). */
FileIdentity identityOf(const struct stat& status);
bool regularFileIdentity(const std::string& path, FileIdentity& identity);

/* A descriptor closed by its owner. */
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

struct Digest;

/* SHA-256 of files through OpenSSL's EVP, one context and one buffer for every file; each file
   is read once, in large reads. */
class FileHasher {
  public:
    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    /* The hex digest of the regular file at path (a last level that is a link is not
       followed). False with problem set (e.g. "No such file or directory (2)", "not a regular
       file") and err the errno when it cannot be read. */
    bool hash(const std::string& path, std::string& hex, std::string& problem, int* err = nullptr,
              FileIdentity* identity = nullptr);
    /* The same of the entry name in the directory open at dir (AT_FDCWD: name is a path),
       into its 32 bytes. */
    bool hashAt(int dir, const char* name, Digest& digest, std::string& problem, int* err);

  private:
    /* Reads the file open at fd (-1: the open failed, errno says why) into the digest; false
       with problem and err set as hash says. */
    bool digestFile(int fd, std::string& problem, int* err, FileIdentity* identity);

    struct State;
    State* m_state;
};

/* Parses a manifest's text; false with problem ("line 3: not a checksum line") on the first
   malformed line, a path that leaves the tree, or a path listed twice with two checksums. Lines
   "HEX  PATH" or "HEX *PATH", an escaped name after a leading backslash, "SHA256 (PATH) = HEX",
   and a leading "./" all read as sha256sum -c reads them. */
bool parseManifest(const std::string& text, Checksums& sums, std::string& problem);
/* One line as sha256sum writes it, with its line feed. */
std::string manifestLine(const std::string& path, const std::string& hex);
/* The lines of sums, in order. */
std::string manifestText(const Checksums& sums);

/* A SHA-256 digest in its 32 bytes: a list of many files holds these, not hex text. */
struct Digest {
    unsigned char bytes[32] = {};
    bool operator==(const Digest& other) const;
    bool operator!=(const Digest& other) const { return !(*this == other); }
};
/* False unless hex is 64 hex digits. */
bool digestFromHex(const std::string& hex, Digest& digest);
/* Lower-case, as sha256sum writes it. */
std::string hexOf(const Digest& digest);

/* Checksums of many files in little memory: the paths in one block, each entry 48 bytes
   beside it, where a Checksums map spends a node and two strings a file. An entry added
   without a digest (known false) waits for one. */
class ChecksumList {
  public:
    void add(std::string_view path, const Digest& digest, bool known = true);
    /* Room for entries in all, growing as push_back would (an update adds a package's entries
       at a time). */
    void reserve(std::size_t entries) {
        if (entries > m_entries.capacity())
            m_entries.reserve(std::max(entries, 2 * m_entries.capacity()));
    }
    void clear() {
        m_paths.clear();
        m_entries.clear();
    }
    /* Byte order of the paths; of a path added more than once, the entry added last stays.
       False when two of its digests differed (the list is sorted all the same). */
    bool sort();
    std::size_t size() const { return m_entries.size(); }
    std::string_view path(std::size_t i) const {
        return std::string_view(m_paths).substr(m_entries[i].at, m_entries[i].length);
    }
    const Digest& digest(std::size_t i) const { return m_entries[i].digest; }
    bool known(std::size_t i) const { return m_entries[i].known; }
    /* Entry i's checksum, now known; threads may each set entries of their own. */
    void setDigest(std::size_t i, const Digest& digest) {
        m_entries[i].digest = digest;
        m_entries[i].known = true;
    }
    /* Once sorted: the entry of path, or size(). */
    std::size_t find(std::string_view path) const;
    /* Gives each entry in order to keep(path, digest, known), which may set the digest and
       known; the entries it returns false for leave the list. */
    template <typename Keep> void filter(Keep keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            Entry& entry = m_entries[i];
            if (keep(path(i), entry.digest, entry.known))
                m_entries[kept++] = entry;
        }
        m_entries.resize(kept);
    }

  private:
    struct Entry {
        std::size_t at;
        std::uint32_t length;
        bool known;
        Digest digest;
    };
    std::string m_paths;
    std::vector<Entry> m_entries;
};

/* parseManifest into a ChecksumList, sorted, with the same result and problem. */
bool parseManifest(const std::string& text, ChecksumList& sums, std::string& problem);

/* A manifest file read a block at a time, each line as parseManifest reads it, so that neither
   its text nor a map of it is ever whole in memory. Entries come in the file's order; a path
   listed twice comes twice (the reader keeps no record of what it gave). */
class ManifestReader {
  public:
    ManifestReader() = default;
    ~ManifestReader();
    ManifestReader(const ManifestReader&) = delete;
    ManifestReader& operator=(const ManifestReader&) = delete;

    /* False with problem when path is not a regular file of at most 1 GiB (readRegularFile's
       messages). */
    bool open(const std::string& path, std::string& problem);
    /* The next checksum line's entry, blank lines passed over. False at the end (problem
       empty) or at a fault: "line N: ..." as parseManifest says it, or a failed read. */
    bool next(std::string& path, std::string& hex, std::string& problem);

  private:
    bool fill(std::string& problem);

    std::string m_path;
    int m_fd = -1;
    std::string m_text;   // what was read and not yet taken
    std::size_t m_at = 0; // where the next line starts in m_text
    std::size_t m_line = 0;
    std::size_t m_read = 0; // bytes read in all
    bool m_end = false;
};

/* A manifest written line by line, in sha256sum's format, into its temporary file beside path
   (core/AtomicFile), renamed over path by commit: the whole text is never in memory. The
   messages are writeFileAtomically's. */
class ManifestWriter {
  public:
    ManifestWriter();
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;

    bool open(const std::string& path, std::string& problem);
    bool isOpen() const;
    /* The line of path; nothing when the writer is not open. */
    void add(const std::string& path, const std::string& hex);
    bool commit(std::string& problem);

  private:
    std::unique_ptr<core::AtomicFile> m_file;
    std::string m_path;
    std::string m_line;
    int m_writeError = 0; // the errno of the first write that failed
};
/* SYMLINKS: one line per link, "PATH<TAB>TARGET", in byte order of the paths; a backslash,
   a tab, a line feed or a carriage return in either is written \\, \t, \n, \r. */
std::string linksText(const LinkTargets& links);
/* False with problem ("line 2: ...") on a malformed line or a path that leaves the tree. */
bool parseLinks(const std::string& text, LinkTargets& links, std::string& problem);

/* The length of the printable UTF-8 sequence at text[at] (one scalar value in its shortest
   form, no control character), 0 when there is none there. */
std::size_t printableLength(const std::string& text, std::size_t at);

/* Relative paths, one a line, in the escapes of SYMLINKS; false with problem on a line that
   is not the path of an entry inside the tree. */
std::string pathsText(const std::vector<std::string>& paths);
bool parsePaths(const std::string& text, std::vector<std::string>& paths, std::string& problem);

/* The bytes of a regular file (a link or a special file is refused; at most 1 GiB). */
bool readRegularFile(const std::string& path, std::string& bytes, std::string& problem);
/* Writes bytes to path through a temporary file beside it, flushed, then renamed over it. */
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& problem);

/* The files of a tree as relative POSIX paths, in byte order, links not followed. False with
   problem naming the entry when the tree holds a symbolic link or a special file, whose
   content a manifest cannot vouch for, or a directory cannot be read. Names in skip (at the
   root only) are left out. */
bool listTreeFiles(const std::string& root, const std::vector<std::string>& skip,
                   std::vector<std::string>& files, std::string& problem);
/* The same for an installed tree: its symbolic links (never followed) go to links and its
   special files to others, all in byte order. False only when a directory cannot be read. */
bool listTreeEntries(const std::string& root, std::vector<std::string>& files,
                     std::vector<std::string>& links, std::vector<std::string>& others,
                     std::string& problem);

/* What the check of one package found. */
struct PackageCheck {
    std::string package;  // absolute POSIX path
    std::string manifest; // its SHA256SUMS, empty when it has none
    std::size_t files = 0;
    ChecksumList sums;                              // what the manifest vouches for, once checked
    std::map<std::string, FileIdentity> identities; // of the files checked, once checked
    /* "match", "no manifest", or the first fault: "differs", "not in manifest", "missing",
       "unreadable", "bad manifest", "not a regular file", "unsigned", "bad signature",
       "untrusted key", "signature error". */
    std::string result;
    std::string file; // the file or signature named by a fault, empty otherwise
    std::string signatureFile;
    /* "good", "not checked" (not required), or the fault ("missing", "bad", "untrusted key",
       "expired key", "revoked key", "not a signature", "error"); empty when no manifest. */
    std::string signature;
    std::string key;    // the signing key's fingerprint (or long key id) when known
    std::string user;   // the key's user id when known
    std::string reason; // the one line that names a fault, without "corvane: "
    double seconds = 0;
};

/* The checks of an update's packages, made before anything moves. */
struct UpdateVerification {
    bool requireSignature = false;
    std::vector<PackageCheck> packages;
    bool refused = false;
    std::string reason; // the line of the first refused package
    /* What to tell, in order, without "corvane: ": a line per package that matches its
       manifest, and the reason of each refused one (first: true). */
    std::vector<std::pair<bool, std::string>> messages;
    std::string installedManifest; // where the manifest of the installed tree is kept, if it is
};

/* Checks one package: its signature when one is required, then its manifest against its
   files (every file but SHA256SUMS and its signatures must be listed, with its checksum; the
   reference file referenceName is checked when it is listed). A package without SHA256SUMS
   gives "no manifest", unless a signature is required. */
PackageCheck checkPackage(const std::string& package, bool requireSignature,
                          const std::string& trustedDirectory, const std::string& referenceName,
                          FileHasher& hasher);

/* The directory of trusted keyrings: trusted.gpg.d/ in the configuration directory. */
std::string trustedKeysDirectory();
/* REQUIRE_SIGNATURE=TRUE in [CONFIG] of Corvane.ini. */
bool signatureRequiredByConfiguration();

/* The checks of every package of an update, in order; stops at the first refused package
   unless checkOnly. When none is refused (and not checkOnly, which only looks), a package with
   a manifest and no reference file is given one that leaves out SHA256SUMS and its
   signatures, so that they are never installed. */
UpdateVerification verifyUpdatePackages(const UpdateRequest& request,
                                        const std::string& referenceName, bool checkOnly = false);
/* Its messages, each on a line of its own after "corvane: ". */
void printVerification(const UpdateVerification& verification, std::ostream& progress);

/* After the preparation, before the copy: each staged file that a package's manifest vouched
   for must be the very file that was checked (moved, not replaced or written since). Empty
   when they all are, otherwise the line (without "corvane: ") that names the first that is
   not. */
std::string confirmStagedFiles(const UpdateRequest& request, const UpdateVerification& verification,
                               const std::string& referenceName);

/* What the update installs, recorded beside the manifest kept for the installed tree as its
   pending part: the checksums vouched for by the packages' manifests, the others read from the
   staging tree. Made before the copy, where many files start to be read on threads of their
   own, so that they are read while the copy runs; keep, after the copy, writes the part.
   Destroyed without keep, it waits for its readers and writes nothing. */
class PendingManifest {
  public:
    PendingManifest(const UpdateRequest& request, const UpdateVerification& verification,
                    const std::string& referenceName);
    ~PendingManifest();
    PendingManifest(const PendingManifest&) = delete;
    PendingManifest& operator=(const PendingManifest&) = delete;

    /* The files read to their end, the pending part written: the path of the kept manifest,
       empty when none is kept (no JOURNAL) or the part could not be written (a warning then
       goes to progress, as one for each file that cannot be read). Once. */
    std::string keep(std::ostream& progress, const std::vector<std::string>& removed = {});
    /* The path of the kept manifest, empty when none is kept. */
    std::string path() const;

  private:
    struct Readers;
    std::unique_ptr<Readers> m_readers;
};
/* The update ends: committed (its files are installed, even when the clean-up did not
   finish), its pending checksums join the kept manifest, replacing those of the files it
   replaced, and the files and links it removed (REMOVED.pending, one relative path a line, in
   the escapes of SYMLINKS) leave it; rolled back, the pending parts are dropped. */
void finishPendingManifest(const std::string& installed, bool committed);
/* Whether the installed file (a library path) holds the bytes whose checksum the kept
   manifests of the tree (the pending part first) give it. */
bool keptContentMatches(const std::string& installed, const std::string& libraryPath);
/* Removes the checksums kept of earlier trees at the path installed (deleted or made again
   since), naming each directory removed. */
void forgetEarlierManifests(const std::string& installed, std::ostream& out);
/* The name of an installed tree among the kept records: a hash of its path and its identity
   (core/Identity.h), so that a tree made again at the path is another tree. */
std::string treeKey(const std::string& installed);
/* Where the manifest of an installed tree is kept (or its pending part); empty without
   JOURNAL. */
std::string keptManifestPath(const std::string& installed, bool pending);
/* Where its links are kept (SYMLINKS, or its pending part); empty without JOURNAL. */
std::string keptLinksPath(const std::string& installed, bool pending);
/* The entries that an update not ended yet removes (REMOVED.pending): verify no longer
   expects them. Empty when there are none. */
std::vector<std::string> pendingRemovals(const std::string& installed);

/* What is kept of an installed tree, read under the kept directory's lock. */
struct KeptCounts {
    bool any = false; // a SHA256SUMS, SYMLINKS or a pending part
    std::size_t files = 0, links = 0;
};
KeptCounts keptRecords(const std::string& installed);
/* Makes files and links the kept records of an installed tree (corvane manifest --installed):
   they replace its SHA256SUMS and SYMLINKS, and drop a pending part. Unless force, records
   already kept are left alone and refused is set. Empty on success, else the problem; before
   tells what was replaced. */
std::string keepBaseline(const std::string& installed, const Checksums& files,
                         const LinkTargets& links, bool force, bool& refused, KeptCounts& before);

/* The verification as the "verification" member of the update's JSON document. */
nlohmann::json verificationJson(const UpdateVerification& verification);

/* corvane manifest and corvane verify. */
int runManifest(const std::vector<std::string>& args);
int runVerify(const std::vector<std::string>& args);
extern const char* const manifestHelp;
extern const char* const verifyHelp;

} // namespace corvane_host

#endif
