/* The reference-file readers through the library's exports, on a copy of an instrumented
 * libCorvane.so loaded the way a host loads it. The first input byte picks the export; for the
 * exports with two texts, the next two bytes (little endian) are the length of the first text.
 *  - checkDataMaj reads a fuzzed reference file (makeListFileRef) and looks its entries up
 *    below a small tree that holds a link to a directory outside it and a link to a file
 *    outside it. Its result must be the one a model of the rules gives (every entry stays in
 *    the root, passes no link, and is found), a success must never rest on an entry whose
 *    directory lies outside the tree, and the tree must be left as it was.
 *  - mergeRefFile rewrites the second of two fuzzed reference files with the sorted union of
 *    their lines, removeFileRefList rewrites one without the lines that match a fuzzed entry
 *    (ASCII case ignored), addFileRefList appends a fuzzed entry: result and bytes must be
 *    exactly the model's, one CR LF after each line, and no temporary file may be left.
 * The log goes to /dev/null at DEBUG, so every record is still composed. */
#include "fuzz_support.h"

#include <dlfcn.h>
#include <limits.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A leak check at exit scans the dynamic TLS of every thread; the sanitizer runtime of clang 14
// misreads the blocks of a dlopen'ed library on current glibc and crashes there.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}

namespace {

typedef int (*TwoTexts)(const char*, const char*);

TwoTexts g_checkDataMaj;
TwoTexts g_mergeRefFile;
TwoTexts g_removeFileRefList;
TwoTexts g_addFileRefList;

std::string g_dir;
std::string g_tree;        // the tree checkDataMaj looks in
std::string g_treeReal;    // its path with every link resolved
std::string g_treeListing; // what it holds, to show that a check changes nothing

const char* const kRefName = "CORVANE.REF"; // the FILEREFNAME of the configuration below

std::string hostName() {
    const std::string name = cvshared::executableName();
    FUZZ_CHECK(!name.empty(), "no /proc/self/exe");
    return name;
}

/* Names, kinds and sizes of everything below dir, links not followed. */
std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        out += name +
               (S_ISDIR(st.st_mode)   ? "/"
                : S_ISLNK(st.st_mode) ? "@"
                                      : "") +
               " " + std::to_string(st.st_size) + "\n";
        if (S_ISDIR(st.st_mode))
            out += "{" + listing(path) + "}\n";
    }
    return out;
}

void load() {
    g_dir = fuzz::scratch();
    fuzz::writeWhole(g_dir + "/Corvane.ini",
                     std::string("[CONFIG]\nRETRY=FALSE\nROLLBACK=FALSE\n"
                                 "FILEREFNAME=") +
                         kRefName + "\n[PRIMARY_APPLICATION]\nValue=" + hostName() + "|FUZZ\n");
    fuzz::writeWhole(g_dir + "/LogCorvane_FUZZ.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                     "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
                     "    <param name=\"File\" value=\"/dev/null\"/>\n"
                     "    <param name=\"Append\" value=\"true\"/>\n"
                     "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
                     "      <param name=\"ConversionPattern\" value=\"%p|%m%n\"/>\n"
                     "    </layout>\n"
                     "  </appender>\n"
                     "  <logger name=\"Corvane\">\n"
                     "    <level value=\"DEBUG\"/>\n"
                     "    <appender-ref ref=\"file\"/>\n"
                     "  </logger>\n"
                     "</log4j:configuration>\n");
    std::string library;
    FUZZ_CHECK(fuzz::readWhole(CORVANE_FUZZ_LIBRARY, library), "cannot read %s",
               CORVANE_FUZZ_LIBRARY);
    fuzz::writeWhole(g_dir + "/libCorvane.so", library);
    void* handle = dlopen((g_dir + "/libCorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    FUZZ_CHECK(handle != nullptr, "%s", dlerror());
    g_checkDataMaj = reinterpret_cast<TwoTexts>(dlsym(handle, "checkDataMaj"));
    g_mergeRefFile = reinterpret_cast<TwoTexts>(dlsym(handle, "mergeRefFile"));
    g_removeFileRefList = reinterpret_cast<TwoTexts>(dlsym(handle, "removeFileRefList"));
    g_addFileRefList = reinterpret_cast<TwoTexts>(dlsym(handle, "addFileRefList"));
    FUZZ_CHECK(g_checkDataMaj && g_mergeRefFile && g_removeFileRefList && g_addFileRefList,
               "exports missing");

    // The tree, with links out of it, and the directory of the rewritten files.
    g_tree = g_dir + "/tree";
    const std::string outside = g_dir + "/outside";
    mkdir(outside.c_str(), 0755);
    fuzz::writeWhole(outside + "/secret.txt", "s");
    mkdir(g_tree.c_str(), 0755);
    mkdir((g_tree + "/sub").c_str(), 0755);
    mkdir((g_tree + "/empty").c_str(), 0755);
    fuzz::writeWhole(g_tree + "/a.txt", "a");
    fuzz::writeWhole(g_tree + "/sub/b.txt", "b");
    FUZZ_CHECK(symlink("../outside", (g_tree + "/lnk").c_str()) == 0, "cannot create lnk");
    FUZZ_CHECK(symlink("../../outside/secret.txt", (g_tree + "/sub/flnk").c_str()) == 0,
               "cannot create flnk");
    char real[PATH_MAX];
    FUZZ_CHECK(realpath(g_tree.c_str(), real) != nullptr, "no real path of the tree");
    g_treeReal = real;
    g_treeListing = listing(g_tree);
    mkdir((g_dir + "/refs").c_str(), 0755);
}

/* Lines as the library reads a reference file: text mode (CR LF is LF), split at LF. */
std::vector<std::string> lines(const std::string& content) {
    std::string text;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
            continue;
        text.push_back(content[i]);
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos)
            lf = text.size();
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

/* The Z: path of the tree joined to an entry, as the system sees it. */
std::string joined(const std::string& entry) {
    std::string out = g_tree;
    for (char c : entry)
        out.push_back(c == '\\' ? '/' : c);
    return out;
}

/* What a directory search finds for a POSIX path: a last level "*" lists its directory,
   anything else is one look-up of that name, a link not followed. */
bool searchFinds(const std::string& path, bool* isLink) {
    *isLink = false;
    if (path.empty() || path.back() == '/')
        return false;
    const std::size_t slash = path.rfind('/');
    if (path.compare(slash + 1, std::string::npos, "*") == 0) {
        DIR* d = opendir(path.substr(0, slash + 1).c_str());
        if (d != nullptr)
            closedir(d);
        return d != nullptr; // it finds "." first
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    *isLink = S_ISLNK(st.st_mode);
    return true;
}

/* The rules an entry must pass: it starts with a separator, holds no NUL, no ".." level and
   no level that starts with a drive ("X:"); only a directory entry may be empty. */
bool entryAllowed(const std::string& entry, bool isDirectory) {
    if (entry.empty())
        return isDirectory;
    if (entry.find('\0') != std::string::npos || !isSeparator(entry[0]))
        return false;
    std::size_t start = 0;
    while (start <= entry.size()) {
        std::size_t end = start;
        while (end < entry.size() && !isSeparator(entry[end]))
            ++end;
        const std::string level = entry.substr(start, end - start);
        if (level == "..")
            return false;
        const char first = level.empty() ? '\0' : level[0];
        if (level.size() >= 2 && level[1] == ':' &&
            ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
            return false;
        start = end + 1;
    }
    return true;
}

/* No directory level of the entry (its own last level aside) is a link. */
bool passesNoLink(const std::string& entry) {
    for (std::size_t at = 1; at < entry.size(); ++at) {
        bool isLink;
        if (isSeparator(entry[at]) && !isSeparator(entry[at - 1]) &&
            searchFinds(joined(entry.substr(0, at)), &isLink) && isLink)
            return false;
    }
    return true;
}

bool entryPasses(const std::string& entry, bool isDirectory) {
    if (!entryAllowed(entry, isDirectory) || !passesNoLink(entry))
        return false;
    std::string path = joined(entry);
    if (isDirectory && !path.empty() && path.back() == '/' && entry.back() == '\\')
        path.pop_back(); // a directory look-up drops one trailing backslash
    bool isLink;
    return searchFinds(path, &isLink);
}

/* Where the entry leads, with every link resolved except one at its last level, lies in the
   tree. */
bool leadsIntoTree(const std::string& entry) {
    std::string path = joined(entry);
    while (path.size() > g_tree.size() && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    // The root itself and "." levels have no last level of their own to keep unresolved.
    if (path != g_tree && path.compare(slash + 1, std::string::npos, ".") != 0)
        path.resize(slash);
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        return false;
    const std::string where = real;
    return where == g_treeReal || (where.compare(0, g_treeReal.size(), g_treeReal) == 0 &&
                                   where[g_treeReal.size()] == '/');
}

void checkData(const std::string& content) {
    const std::string ref = g_dir + "/check.ref";
    fuzz::writeWhole(ref, content);
    const int result =
        g_checkDataMaj(fuzz::windowsPath(ref).c_str(), fuzz::windowsPath(g_tree).c_str());

    std::set<std::string> files, directories;
    for (const std::string& line : lines(content)) {
        if (line == kRefName)
            continue;
        if (line.empty() || line.back() == '\\')
            directories.insert(line.substr(0, line.empty() ? 0 : line.size() - 1));
        else
            files.insert(line);
    }
    bool all = true;
    for (const std::string& entry : files)
        all = all && entryPasses(entry, false);
    for (const std::string& entry : directories)
        all = all && entryPasses(entry, true);
    FUZZ_CHECK(result == (all ? 0 : 1), "checkDataMaj gave %d on \"%s\"", result,
               fuzz::shown(content).c_str());
    if (result == 0) {
        for (const std::set<std::string>* entries : {&files, &directories})
            for (const std::string& entry : *entries)
                FUZZ_CHECK(leadsIntoTree(entry), "accepted \"%s\" leads out of the tree",
                           fuzz::shown(entry).c_str());
    }
    FUZZ_CHECK(listing(g_tree) == g_treeListing, "checkDataMaj changed the tree");
}

std::string crlfLines(const std::set<std::string>& all) {
    std::string bytes;
    for (const std::string& line : all)
        bytes += line + "\r\n";
    return bytes;
}

/* The rewritten file holds exactly expected, and nothing was left beside the two files. */
void checkRewritten(const std::string& path, const std::string& expected) {
    std::string bytes;
    FUZZ_CHECK(fuzz::readWhole(path, bytes), "%s missing", path.c_str());
    FUZZ_CHECK(bytes == expected, "wrote \"%s\", expected \"%s\"", fuzz::shown(bytes).c_str(),
               fuzz::shown(expected).c_str());
    std::size_t count = 0;
    if (DIR* d = opendir((g_dir + "/refs").c_str())) {
        while (dirent* e = readdir(d))
            count += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    FUZZ_CHECK(count == 2, "%zu entries beside the reference files", count);
}

void merge(const std::string& first, const std::string& second) {
    const std::string one = g_dir + "/refs/one.ref", two = g_dir + "/refs/two.ref";
    fuzz::writeWhole(one, first);
    fuzz::writeWhole(two, second);
    const int result =
        g_mergeRefFile(fuzz::windowsPath(one).c_str(), fuzz::windowsPath(two).c_str());
    FUZZ_CHECK(result == 0, "mergeRefFile gave %d", result);
    std::set<std::string> all;
    for (const std::string& line : lines(first))
        all.insert(line);
    for (const std::string& line : lines(second))
        all.insert(line);
    checkRewritten(two, crlfLines(all));
}

void remove(const std::string& argument, const std::string& content) {
    const std::string entry = argument.c_str();
    const std::string ref = g_dir + "/refs/one.ref";
    fuzz::writeWhole(ref, content);
    fuzz::writeWhole(g_dir + "/refs/two.ref", "");
    const int result = g_removeFileRefList(fuzz::windowsPath(ref).c_str(), entry.c_str());
    std::set<std::string> kept;
    bool matched = false;
    for (const std::string& line : lines(content)) {
        if (lower(line) == lower(entry))
            matched = true;
        else
            kept.insert(line);
    }
    FUZZ_CHECK(result == (matched ? 0 : 1), "removeFileRefList gave %d", result);
    checkRewritten(ref, crlfLines(kept));
}

void add(const std::string& argument, const std::string& content) {
    const std::string entry = argument.c_str();
    const std::string ref = g_dir + "/refs/one.ref";
    fuzz::writeWhole(ref, content);
    fuzz::writeWhole(g_dir + "/refs/two.ref", "");
    const int result = g_addFileRefList(fuzz::windowsPath(ref).c_str(), entry.c_str());
    FUZZ_CHECK(result == 0, "addFileRefList gave %d", result);
    std::string expected = content;
    for (char c : entry + "\n") {
        if (c == '\n')
            expected.push_back('\r');
        expected.push_back(c);
    }
    checkRewritten(ref, expected);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    load();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int mode = data[0] & 3;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode == 0) {
        checkData(rest);
        return 0;
    }
    if (rest.size() < 2)
        return 0;
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(rest[0]) |
                                  static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8,
                              rest.size() - 2);
    const std::string first = rest.substr(2, length);
    const std::string second = rest.substr(2 + length);
    if (mode == 1)
        merge(first, second);
    else if (mode == 2)
        remove(first, second);
    else
        add(first, second);
    return 0;
}
