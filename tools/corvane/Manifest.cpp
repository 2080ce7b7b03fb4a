/* SHA256SUMS: hashing through OpenSSL's EVP, the sha256sum line format, the files of a tree. */
#include "Manifest.h"

#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace corvane_host {

const char* const manifestName = "SHA256SUMS";
const char* const manifestSignatureName = "SHA256SUMS.sig";
const char* const manifestArmoredName = "SHA256SUMS.asc";
const char* const keptLinksName = "SYMLINKS";

namespace {

/* Large enough that a file of a few kilobytes is read in one call (and one more that finds its
   end), small enough to stay in the cache. */
const std::size_t readSize = 256 * 1024;

std::string errnoText(int err) {
    return std::string(std::strerror(err)) + " (" + std::to_string(err) + ")";
}

/* A file of a tree opened for reading: a last level that is a link is not followed, and
   neither a FIFO nor a device can block the open or become the terminal. */
int openForReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives each checksum one spelling, so that parseManifest can compare two of them as plain text.
std::string lowerHex(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

/* A manifest path as the tree's relative POSIX path: "./" levels in front dropped; empty,
   absolute, "." or ".." levels refused, so that no line can name a file outside the tree, and
   a NUL, which no file name holds (the path would name the file before it). */
bool normalisedPath(std::string path, std::string& result) {
    // One erase: one at each "./" would take time of the square of the line's length.
    std::size_t dots = 0;
    while (path.compare(dots, 2, "./") == 0)
        dots += 2;
    path.erase(0, dots);
    if (path.empty() || path[0] == '/' || path.back() == '/' ||
        path.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string level = path.substr(start, end - start);
        if (level.empty() || level == "." || level == "..")
            return false;
        start = end + 1;
    }
    result = path;
    return true;
}

/* The name of an escaped line (one that starts with a backslash), as sha256sum -c reads it. */
bool unescapeName(const std::string& text, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        // A backslash needs a backslash, n or r after it; at the end of the name, or before
        // another character, it makes the line invalid.
        if (++i == text.size())
            return false;
        if (text[i] == '\\')
            name += '\\';
        else if (text[i] == 'n')
            name += '\n';
        else if (text[i] == 'r')
            name += '\r';
        else
            return false;
    }
    return true;
}

/* One line without its line feed: false when it is no checksum line. */
bool parseLine(std::string line, std::string& path, std::string& hex) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    bool escaped = false;
    if (!line.empty() && line[0] == '\\') {
        escaped = true;
        line.erase(0, 1);
    }
    std::string name;
    static const std::string tag = "SHA256 (";
    if (line.compare(0, tag.size(), tag) == 0) {
        // The tagged form: SHA256 (NAME) = HEX
        const std::size_t close = line.rfind(") = ");
        // The last ") = " is the divider, so a name may hold one itself: "SHA256 (a) = b) = HEX"
        // names "a) = b".
        if (close == std::string::npos || close < tag.size())
            return false;
        hex = line.substr(close + 4);
        name = line.substr(tag.size(), close - tag.size());
    } else {
        // 64 digits, a space, then a space or "*", and at least one character of name make 67; the
        // name starts at index 66.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            return false;
        hex = line.substr(0, 64);
        name = line.substr(66);
    }
    // The tagged form has not been measured yet, so the length is tested here for both forms.
    if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), isHex))
        return false;
    hex = lowerHex(hex);
    std::string plain;
    if (escaped && !unescapeName(name, plain))
        return false;
    if (escaped)
        name = plain;
    return normalisedPath(name, path);
}

/* Where the entries of a listing go: without links (a package's listing) a link or a special
   file is refused. */
struct Listing {
    std::vector<std::string>& files;
    std::vector<std::string>* links;
    std::vector<std::string>* others;
};

/* A path for a message: escaped as in a manifest line (\\, \\n, \\r), and each other byte that
   is not printable UTF-8 as \\xNN, so that a name can neither write on the terminal nor break
   the JSON document of a check. */
std::string shownPath(const std::string& path) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t at = 0; at < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[at]);
        const std::size_t length = printableLength(path, at);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (length == 0) {
            shown += "\\x";
            shown += digits[c >> 4];
            shown += digits[c & 15];
        } else {
            shown.append(path, at, length);
            at += length;
            continue;
        }
        ++at;
    }
    return shown;
}

/* The type of an entry whose file system gives none in its directory entry. */
unsigned char typeOf(int directoryFd, const char* name) {
    struct stat status;
    if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    if (S_ISREG(status.st_mode))
        return DT_REG;
    if (S_ISDIR(status.st_mode))
        return DT_DIR;
    if (S_ISLNK(status.st_mode))
        return DT_LNK;
    return DT_FIFO;
}

typedef std::vector<std::pair<std::string, unsigned char>> LevelEntries;

/* The entries of one directory, sorted, with their types. The directory is closed when it
   returns, so that a deep tree does not hold a descriptor open per level. */
bool readLevel(const std::string& directory, bool atRoot, const std::vector<std::string>& skip,
               LevelEntries& entries, std::string& problem) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (dir == nullptr) {
        problem = directory + ": cannot read the directory: " + errnoText(errno);
        return false;
    }
    errno = 0;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (atRoot && std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        entries.emplace_back(name, entry->d_type == DT_UNKNOWN
                                       ? typeOf(dirfd(dir.get()), entry->d_name)
                                       : entry->d_type);
    }
    const int readError = errno;
    if (readError != 0) {
        problem = directory + ": cannot read the directory: " + errnoText(readError);
        return false;
    }
    std::sort(entries.begin(), entries.end());
    return true;
}

bool listLevel(const std::string& root, const std::string& relative,
               const std::vector<std::string>& skip, Listing& listing, std::string& problem) {
    LevelEntries entries;
    if (!readLevel(relative.empty() ? root : root + "/" + relative, relative.empty(), skip, entries,
                   problem))
        return false;
    for (const auto& [name, type] : entries) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (type == DT_REG) {
            listing.files.push_back(path);
        } else if (type == DT_DIR) {
            if (!listLevel(root, path, skip, listing, problem))
                return false;
        } else if (listing.links != nullptr) {
            (type == DT_LNK ? listing.links : listing.others)->push_back(path);
        } else {
            problem = root + "/" + path + ": " +
                      (type == DT_LNK ? "a symbolic link, which a manifest cannot vouch for"
                                      : "not a regular file or directory");
            return false;
        }
    }
    return true;
}

} // namespace

std::size_t printableLength(const std::string& text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80)
        return c >= 0x20 && c != 0x7F ? 1 : 0;
    std::size_t length;
    unsigned value, least;
    if (c >= 0xC2 && c <= 0xDF)
        length = 2, least = 0xA0, value = c & 0x1F; // from U+00A0: no C1 control
    else if (c >= 0xE0 && c <= 0xEF)
        length = 3, least = 0x800, value = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        length = 4, least = 0x10000, value = c & 0x07;
    else
        return 0;
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

struct FileHasher::State {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* context = nullptr;
    // Not filled at its making: only the pages a read reaches become resident, so the readers
    // of many small files each hold a page or two of it, not the whole.
    std::unique_ptr<unsigned char[]> buffer;

    ~State() {
        EVP_MD_CTX_free(context);
        EVP_MD_free(md);
    }

    /* Digests what fd holds. False with errno set when a read fails; a digest that failed is
       told by digested, so that a fault of the read is the one named. */
    /* Reads fd, a regular file, to its end. A regular file's read is short only at its end,
       so a file smaller than the buffer is read in one call, not two. */
    bool digest(int fd, bool& digested) {
        digested = EVP_DigestInit_ex2(context, md, nullptr) == 1;
        for (;;) {
            const ssize_t got = read(fd, buffer.get(), readSize);
            if (got == 0)
                return true;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            digested = digested &&
                       EVP_DigestUpdate(context, buffer.get(), static_cast<std::size_t>(got)) == 1;
            if (static_cast<std::size_t>(got) < readSize)
                return true;
        }
    }

    /* The digest in its 32 bytes; false when it cannot be had. */
    bool finish(Digest& digest) {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context, bytes, &length) != 1 || length != sizeof digest.bytes)
            return false;
        std::memcpy(digest.bytes, bytes, sizeof digest.bytes);
        return true;
    }

    /* The digest in lower-case hex; false when it cannot be had. */
    bool finish(std::string& hex) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context, digest, &length) != 1)
            return false;
        static const char digits[] = "0123456789abcdef";
        hex.resize(2 * length);
        for (unsigned int i = 0; i < length; ++i) {
            hex[2 * i] = digits[digest[i] >> 4];
            hex[2 * i + 1] = digits[digest[i] & 15];
        }
        return true;
    }
};

FileHasher::FileHasher() : m_state(nullptr) {
    std::unique_ptr<State> state(new State);
    // Fetched once: an implicit fetch at every digest costs a look-up per file.
    state->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    state->context = EVP_MD_CTX_new();
    state->buffer.reset(new unsigned char[readSize]);
    if (state->md == nullptr || state->context == nullptr)
        throw std::runtime_error("OpenSSL has no SHA-256 digest");
    m_state = state.release();
}

FileHasher::~FileHasher() {
    delete m_state;
}

Descriptor::~Descriptor() {
    if (m_fd >= 0)
        close(m_fd);
}

bool regularFileIdentity(const std::string& path, FileIdentity& identity) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    identity = identityOf(status);
    return true;
}

// hash compares two of these to see whether a file changed while it was read. Size alone would
// miss a rewrite of equal length, which the modification time can show.
FileIdentity identityOf(const struct stat& status) {
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = static_cast<unsigned long long>(status.st_size);
    identity.mtimeSeconds = status.st_mtim.tv_sec;
    identity.mtimeNanoseconds = status.st_mtim.tv_nsec;
    return identity;
}

namespace {

/* A failed hash: problem set, and err (when asked) the errno, 0 for a fault of no call. */
bool hashFailed(std::string& problem, int* err, int code, const std::string& text) {
    if (err != nullptr)
        *err = code;
    problem = text;
    return false;
}

} // namespace

bool FileHasher::digestFile(int fd, std::string& problem, int* err, FileIdentity* identity) {
    if (fd < 0) {
        const int code = errno;
        return hashFailed(problem, err, code,
                          code == ELOOP ? "a symbolic link, not a regular file" : errnoText(code));
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return hashFailed(problem, err, 0, "not a regular file");
    if (identity != nullptr)
        *identity = identityOf(status);
    bool digested = false;
    if (!m_state->digest(fd, digested)) {
        const int code = errno;
        return hashFailed(problem, err, code, errnoText(code));
    }
    // A file written while it was read is not the file whose checksum this is.
    if (identity != nullptr && fstat(fd, &status) == 0 && !(identityOf(status) == *identity))
        return hashFailed(problem, err, 0, "changed while it was read");
    if (!digested)
        return hashFailed(problem, err, 0, "the SHA-256 digest failed");
    return true;
}

bool FileHasher::hash(const std::string& path, std::string& hex, std::string& problem, int* err,
                      FileIdentity* identity) {
    const Descriptor fd(openForReading(path));
    if (!digestFile(fd.get(), problem, err, identity))
        return false;
    return m_state->finish(hex) || hashFailed(problem, err, 0, "the SHA-256 digest failed");
}

bool FileHasher::hashAt(int dir, const char* name, Digest& digest, std::string& problem, int* err) {
    const Descriptor fd(
        openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!digestFile(fd.get(), problem, err, nullptr))
        return false;
    return m_state->finish(digest) || hashFailed(problem, err, 0, "the SHA-256 digest failed");
}

namespace {

/* Gives take each line of text without its line feed, in order; the first it refuses ends the
   reading, with problem "line N: " and what take says of it. */
template <typename Take> bool eachLine(const std::string& text, std::string& problem, Take take) {
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string what;
        if (!take(text.substr(start, end - start), what)) {
            problem = "line " + std::to_string(number) + ": " + what;
            return false;
        }
        start = end + 1;
    }
    return true;
}

const char* const notAChecksumLine = "not a SHA-256 checksum line of a file inside the tree";

bool blankLine(const std::string& line) {
    return line.empty() || line == "\r";
}

} // namespace

bool parseManifest(const std::string& text, Checksums& sums, std::string& problem) {
    sums.clear();
    return eachLine(text, problem, [&sums](const std::string& line, std::string& what) {
        if (blankLine(line))
            return true;
        std::string path, hex;
        if (!parseLine(line, path, hex)) {
            what = notAChecksumLine;
            return false;
        }
        const auto [it, added] = sums.emplace(path, hex);
        if (!added && it->second != hex) {
            what = shownPath(path) + " is listed twice with different checksums";
            return false;
        }
        return true;
    });
}

namespace {

/* One line as sha256sum writes it, appended to text: a name with a backslash, a line feed or
   a carriage return is escaped, and the line then starts with a backslash. */
void appendManifestLine(std::string& text, const std::string& path, const std::string& hex) {
    if (path.find_first_of("\\\n\r") == std::string::npos) {
        text.append(hex).append("  ").append(path) += '\n';
        return;
    }
    text.append("\\").append(hex).append("  ");
    for (char c : path) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else
            text += c;
    }
    text += '\n';
}

} // namespace

std::string manifestLine(const std::string& path, const std::string& hex) {
    std::string line;
    appendManifestLine(line, path, hex);
    return line;
}

std::string manifestText(const Checksums& sums) {
    std::string text;
    for (const auto& [path, hex] : sums)
        appendManifestLine(text, path, hex);
    return text;
}

bool Digest::operator==(const Digest& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

bool digestFromHex(const std::string& hex, Digest& digest) {
    if (hex.size() != 2 * sizeof digest.bytes || !std::all_of(hex.begin(), hex.end(), isHex))
        return false;
    const auto value = [](char c) {
        return c <= '9' ? c - '0' : c <= 'F' ? c - 'A' + 10 : c - 'a' + 10;
    };
    for (std::size_t i = 0; i < sizeof digest.bytes; ++i)
        digest.bytes[i] =
            static_cast<unsigned char>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
    return true;
}

std::string hexOf(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string hex(2 * sizeof digest.bytes, '0');
    for (std::size_t i = 0; i < sizeof digest.bytes; ++i) {
        hex[2 * i] = digits[digest.bytes[i] >> 4];
        hex[2 * i + 1] = digits[digest.bytes[i] & 15];
    }
    return hex;
}

void ChecksumList::add(std::string_view path, const Digest& digest, bool known) {
    if (path.size() > UINT32_MAX)
        throw std::length_error("a path of more than 4 GiB");
    m_entries.push_back(
        Entry{m_paths.size(), static_cast<std::uint32_t>(path.size()), known, digest});
    m_paths.append(path);
}

bool ChecksumList::sort() {
    // An entry's place in the block tells the order it was added in: no second key to keep.
    std::sort(m_entries.begin(), m_entries.end(), [this](const Entry& a, const Entry& b) {
        const std::string_view left = std::string_view(m_paths).substr(a.at, a.length);
        const std::string_view right = std::string_view(m_paths).substr(b.at, b.length);
        return left != right ? left < right : a.at < b.at;
    });
    bool agreed = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (kept > 0 && path(kept - 1) == path(i)) {
            const Entry& before = m_entries[kept - 1];
            agreed = agreed && before.known == m_entries[i].known &&
                     before.digest == m_entries[i].digest;
            m_entries[kept - 1] = m_entries[i];
            continue;
        }
        m_entries[kept++] = m_entries[i];
    }
    m_entries.resize(kept);
    return agreed;
}

std::size_t ChecksumList::find(std::string_view wanted) const {
    std::size_t low = 0, high = m_entries.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (path(middle) < wanted)
            low = middle + 1;
        else
            high = middle;
    }
    return low < m_entries.size() && path(low) == wanted ? low : m_entries.size();
}

bool parseManifest(const std::string& text, ChecksumList& sums, std::string& problem) {
    sums.clear();
    Digest digest;
    const bool read = eachLine(text, problem, [&](const std::string& line, std::string& what) {
        if (blankLine(line))
            return true;
        std::string path, hex;
        if (!parseLine(line, path, hex) || !digestFromHex(hex, digest)) {
            what = notAChecksumLine;
            return false;
        }
        sums.add(path, digest);
        return true;
    });
    if (read && sums.sort())
        return true;
    // Rare: the reader of the map names the first fault in the order of the lines.
    Checksums named;
    parseManifest(text, named, problem);
    sums.clear();
    return false;
}

ManifestReader::~ManifestReader() {
    if (m_fd >= 0)
        close(m_fd);
}

bool ManifestReader::open(const std::string& path, std::string& problem) {
    m_path = path;
    m_fd = openForReading(path);
    if (m_fd < 0) {
        problem = path + ": " + errnoText(errno);
        return false;
    }
    struct stat status;
    if (fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > (1 << 30)) {
        problem = path + ": not a regular file of at most 1 GiB";
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

/* The next block, after what was taken is dropped. */
bool ManifestReader::fill(std::string& problem) {
    m_text.erase(0, m_at);
    m_at = 0;
    const std::size_t had = m_text.size();
    m_text.resize(had + readSize);
    ssize_t got;
    do
        got = read(m_fd, &m_text[had], readSize);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        problem = m_path + ": " + errnoText(errno);
        return false;
    }
    m_text.resize(had + static_cast<std::size_t>(got));
    m_end = got == 0;
    m_read += static_cast<std::size_t>(got);
    if (m_read > (std::size_t(1) << 30)) {
        problem = m_path + ": larger than 1 GiB";
        return false;
    }
    return true;
}

bool ManifestReader::next(std::string& path, std::string& hex, std::string& problem) {
    problem.clear();
    if (m_fd < 0)
        return false;
    for (;;) {
        // A block read looks on from where the search before it ended, however long the line.
        std::size_t from = m_at, end;
        while ((end = m_text.find('\n', from)) == std::string::npos && !m_end) {
            from = m_text.size() - m_at;
            if (!fill(problem))
                return false;
        }
        if (end == std::string::npos) {
            if (m_at >= m_text.size())
                return false;
            end = m_text.size();
        }
        const std::string line = m_text.substr(m_at, end - m_at);
        m_at = end + 1;
        ++m_line;
        if (blankLine(line))
            continue;
        if (!parseLine(line, path, hex)) {
            problem = "line " + std::to_string(m_line) + ": " + notAChecksumLine;
            return false;
        }
        return true;
    }
}

ManifestWriter::ManifestWriter() = default;
ManifestWriter::~ManifestWriter() = default;

bool ManifestWriter::open(const std::string& path, std::string& problem) {
    m_path = path;
    m_file = std::make_unique<core::AtomicFile>();
    if (m_file->open(path))
        return true;
    problem = "cannot create a temporary file beside " + path + ": " + errnoText(errno);
    m_file.reset();
    return false;
}

bool ManifestWriter::isOpen() const {
    return m_file != nullptr;
}

void ManifestWriter::add(const std::string& path, const std::string& hex) {
    if (m_file == nullptr || m_writeError != 0)
        return;
    m_line.clear();
    appendManifestLine(m_line, path, hex);
    if (!m_file->write(m_line.data(), m_line.size()))
        m_writeError = errno;
}

bool ManifestWriter::commit(std::string& problem) {
    if (m_file != nullptr && m_writeError == 0 && m_file->commit())
        return true;
    problem = "cannot write " + m_path + ": " + errnoText(m_writeError != 0 ? m_writeError : errno);
    m_file.reset();
    return false;
}

namespace {

std::string escapeLinkField(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return escaped;
}

bool unescapeLinkField(const std::string& text, std::string& plain) {
    plain.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            plain += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        const char c = text[i];
        if (c == '\\')
            plain += '\\';
        else if (c == 't')
            plain += '\t';
        else if (c == 'n')
            plain += '\n';
        else if (c == 'r')
            plain += '\r';
        else
            return false;
    }
    return true;
}

} // namespace

std::string linksText(const LinkTargets& links) {
    std::string text;
    for (const auto& [path, target] : links)
        text += escapeLinkField(path) + "\t" + escapeLinkField(target) + "\n";
    return text;
}

bool parseLinks(const std::string& text, LinkTargets& links, std::string& problem) {
    links.clear();
    return eachLine(text, problem, [&links](const std::string& line, std::string& what) {
        if (line.empty())
            return true;
        const std::size_t tab = line.find('\t');
        std::string name, path, target;
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos ||
            !unescapeLinkField(line.substr(0, tab), name) ||
            !unescapeLinkField(line.substr(tab + 1), target) || target.empty() ||
            !normalisedPath(name, path) || path != name) {
            what = "not a line 'PATH<TAB>TARGET' of a link inside the tree";
            return false;
        }
        links[path] = target;
        return true;
    });
}

std::string pathsText(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths)
        text += escapeLinkField(path) + "\n";
    return text;
}

bool parsePaths(const std::string& text, std::vector<std::string>& paths, std::string& problem) {
    paths.clear();
    return eachLine(text, problem, [&paths](const std::string& line, std::string& what) {
        if (line.empty())
            return true;
        std::string name, path;
        if (!unescapeLinkField(line, name) || !normalisedPath(name, path) || path != name) {
            what = "not the path of an entry inside the tree";
            return false;
        }
        paths.push_back(path);
        return true;
    });
}

bool readRegularFile(const std::string& path, std::string& bytes, std::string& problem) {
    const Descriptor fd(openForReading(path));
    if (fd.get() < 0) {
        problem = path + ": " + errnoText(errno);
        return false;
    }
    struct stat status;
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > (1 << 30)) {
        problem = path + ": not a regular file of at most 1 GiB";
        return false;
    }
    bytes.clear();
    std::vector<char> buffer(readSize);
    for (;;) {
        const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = path + ": " + errnoText(errno);
            return false;
        }
        if (got == 0)
            break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
        if (bytes.size() > (std::size_t(1) << 30)) {
            problem = path + ": larger than 1 GiB";
            return false;
        }
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& problem) {
    core::AtomicFile file;
    if (!file.open(path)) {
        problem = "cannot create a temporary file beside " + path + ": " + errnoText(errno);
        return false;
    }
    if (!file.write(bytes.data(), bytes.size()) || !file.commit()) {
        problem = "cannot write " + path + ": " + errnoText(errno);
        return false;
    }
    return true;
}

bool listTreeFiles(const std::string& root, const std::vector<std::string>& skip,
                   std::vector<std::string>& files, std::string& problem) {
    files.clear();
    Listing listing{files, nullptr, nullptr};
    if (!listLevel(root, std::string(), skip, listing, problem))
        return false;
    // Byte order of the whole paths (a level's listing sorts "a.b" before "a/").
    std::sort(files.begin(), files.end());
    return true;
}

bool listTreeEntries(const std::string& root, std::vector<std::string>& files,
                     std::vector<std::string>& links, std::vector<std::string>& others,
                     std::string& problem) {
    files.clear();
    links.clear();
    others.clear();
    Listing listing{files, &links, &others};
    if (!listLevel(root, std::string(), {}, listing, problem))
        return false;
    for (std::vector<std::string>* list : {&files, &links, &others})
        std::sort(list->begin(), list->end());
    return true;
}

} // namespace corvane_host
