/*
 * Gives each test its own temporary directory, loads a private copy of the library there and turns
 * the library's log into records to compare. The ini and the logging XML are written before
 * dlopen, because a shared object's constructors run inside that call. The log layout written by
 * load and the parser in records form one format and must change together. A mark taken between
 * steps lets a test look only at what was logged after it.
 */
#include "CorvaneFixture.h"
#include "CorvanePath.h"
#include "../common/test_tree.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
// Ends a record in place of a plain newline, so a message may itself span lines. It must equal the
// tail of the ConversionPattern in load, where %n supplies the newline.
const char* const END_OF_RECORD = "~~EOR~~\n";

// Walks depth first and appends paths relative to root, directories with a trailing slash. A
// directory that cannot be opened adds nothing below it.
void listTree(const std::string& root, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = opendir((prefix.empty() ? root : root + "/" + prefix).c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string rel = prefix.empty() ? e->d_name : prefix + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link to a directory is listed as a plain entry and
        // cannot cause endless recursion.
        if (lstat((root + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.push_back(rel + "/");
            listTree(root, rel, out);
        } else {
            out.push_back(rel);
        }
    }
    closedir(d);
}
} // namespace

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << record.level << " \"" << record.text << "\"";
}

void CorvaneTest::SetUp() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/corvane-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    m_dir = pattern;
}

void CorvaneTest::TearDown() {
    // The library stays loaded until the process ends: each test runs in a process of its
    // own, and unloading log4cxx's users mid-process gains nothing.
    if (!m_dir.empty() && std::getenv("CORVANE_KEEP_TEST_DIR") == nullptr)
        cvshared::removeTree(m_dir);
}

std::string CorvaneTest::hostName() {
    return cvshared::executableName();
}

void CorvaneTest::load(const CorvaneSetup& setup) {
    ASSERT_EQ(m_handle, nullptr) << "the library is loaded once per test";
    m_logName = setup.logName;
    if (m_logName.find('/') != std::string::npos)
        makeDirs(logFile().substr(0, logFile().rfind('/')));
    if (setup.writeIni) {
        std::ostringstream ini;
        ini << "[CONFIG]\n";
        if (!setup.retry.empty())
            ini << "RETRY=" << setup.retry << "\n";
        if (!setup.rollback.empty())
            ini << "ROLLBACK=" << setup.rollback << "\n";
        if (!setup.fileRefName.empty())
            ini << "FILEREFNAME=" << setup.fileRefName << "\n";
        if (!setup.ext.empty())
            ini << "EXT=" << setup.ext << "\n";
        // These lines belong to [CONFIG], so they must come before the next section header.
        ini << setup.configLines;
        if (setup.hostInTable)
            ini << "[PRIMARY_APPLICATION]\nValue=" << hostName() << "|Test\n";
        ini << setup.extraIni;
        writeFile(path("Corvane.ini"), ini.str());
    }

    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
        << "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
        << "    <param name=\"File\" value=\"" << logFile() << "\"/>\n"
        << "    <param name=\"Append\" value=\"true\"/>\n"
        << "    <param name=\"Encoding\" value=\"ISO-8859-1\"/>\n"
        << setup.appenderParams << "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
        << "      <param name=\"ConversionPattern\" value=\"%p|%m~~EOR~~%n\"/>\n"
        << "    </layout>\n"
        << "  </appender>\n"
        << "  <logger name=\"Corvane\">\n"
        << "    <level value=\"" << setup.level << "\"/>\n"
        << "    <appender-ref ref=\"file\"/>\n"
        << "  </logger>\n"
        << "</log4j:configuration>\n";
    writeFile(path("LogCorvane_TEST.xml"), xml.str());

    const std::string copy = path(setup.libraryName);
    writeFile(copy, readFile(CORVANE_LIBRARY_FILE));
    // RTLD_NOW makes an unresolved symbol fail here, with a message from dlerror, and not at the
    // first call.
    m_handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();

// Expands once per exported function; dlsym leaves the pointer null for a name the library lacks.
#define CORVANE_RESOLVE(name, kinds, traced, synopsis)                                             \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(m_handle, #name));
    CORVANE_EXPORT_LIST(CORVANE_RESOLVE)
#undef CORVANE_RESOLVE
    m_mark = 0;
}

// Reads the whole log again on each call; a missing log gives no records. "INFO|a|b~~EOR~~" and a
// newline become level INFO and text "a|b", since only the first bar separates. Text after the
// last end marker is kept as a final record.
Records CorvaneTest::records() const {
    Records result;
    const std::string log = exists(logFile()) ? readFile(logFile()) : std::string();
    std::size_t position = 0;
    const std::size_t endLength = std::strlen(END_OF_RECORD);
    while (position < log.size()) {
        const std::size_t end = log.find(END_OF_RECORD, position);
        const std::string raw =
            log.substr(position, end == std::string::npos ? std::string::npos : end - position);
        const std::size_t bar = raw.find('|');
        // Without a bar the whole piece becomes the level and the text stays empty.
        result.push_back({raw.substr(0, bar), bar == std::string::npos ? "" : raw.substr(bar + 1)});
        if (end == std::string::npos)
            break;
        position = end + endLength;
    }
    return result;
}

Records CorvaneTest::newRecords() const {
    Records all = records();
    // The clamp keeps the start iterator within range if the log now holds fewer records than at
    // the mark.
    return Records(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_mark, all.size())),
                   all.end());
}

void CorvaneTest::mark() {
    m_mark = records().size();
}

Records CorvaneTest::only(const Records& all, const std::string& level) {
    Records result;
    for (const LogRecord& r : all)
        if (r.level == level)
            result.push_back(r);
    return result;
}

std::string CorvaneTest::win(const std::string& posixPath) {
    return corvanePathFromPosix(posixPath);
}

// Replaces existing content. A failed ASSERT returns from this function only, so the caller
// carries on.
void CorvaneTest::writeFile(const std::string& posixPath, const std::string& bytes) {
    std::ofstream out(posixPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << posixPath;
}

std::string CorvaneTest::readFile(const std::string& posixPath) {
    std::ifstream in(posixPath, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A dangling link counts as existing, because lstat looks at the link itself.
bool CorvaneTest::exists(const std::string& posixPath) {
    struct stat st;
    return lstat(posixPath.c_str(), &st) == 0;
}

// For "/a/b" the parts are "", "a" and "b", so it creates "/a" and then "/a/b". The result of
// mkdir is ignored, which lets existing directories pass.
void CorvaneTest::makeDirs(const std::string& posixPath) {
    std::string partial;
    std::stringstream parts(posixPath);
    std::string part;
    while (std::getline(parts, part, '/')) {
        partial += part;
        if (!partial.empty())
            mkdir(partial.c_str(), 0755);
        partial += "/";
    }
}

std::vector<std::string> CorvaneTest::tree(const std::string& root) {
    std::vector<std::string> out;
    listTree(root, "", out);
    // readdir gives no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
}
