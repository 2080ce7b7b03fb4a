/* The fixture every library test uses: a temporary directory holding a private copy of
   libCorvane.so with its Corvane.ini and LogCorvane_<APP>.xml, the copy loaded with dlopen,
   the exports called through their C signatures, and the log read back as records. */
#ifndef CORVANE_TEST_FIXTURE_H
#define CORVANE_TEST_FIXTURE_H

#include "CorvaneExports.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct LogRecord {
    std::string level; // DEBUG, INFO, WARN, ERROR
    std::string text;
    bool operator==(const LogRecord& other) const {
        return level == other.level && text == other.text;
    }
};
std::ostream& operator<<(std::ostream& out, const LogRecord& record);
typedef std::vector<LogRecord> Records;

/* The exports of one loaded copy; a name the copy does not export stays null. */
struct CorvaneApi {
#define CORVANE_EXPORT_POINTER(name, kinds, traced, synopsis) decltype(&::name) name = nullptr;
    CORVANE_EXPORT_LIST(CORVANE_EXPORT_POINTER)
#undef CORVANE_EXPORT_POINTER
};

/* What the fixture writes before it loads the library. */
struct CorvaneSetup {
    std::string retry = "FALSE";    // [CONFIG] RETRY; empty: key left out
    std::string rollback = "FALSE"; // [CONFIG] ROLLBACK; empty: key left out
    std::string fileRefName;        // [CONFIG] FILEREFNAME; empty: key left out
    std::string ext;                // [CONFIG] EXT; empty: key left out
    std::string level = "DEBUG";    // level of the logger "Corvane"
    bool hostInTable = true;        // PRIMARY_APPLICATION names the test executable
    bool writeIni = true;           // false: no Corvane.ini at all
    std::string configLines;        // appended to the [CONFIG] section ("KEY=value\n" lines)
    std::string extraIni;           // appended to Corvane.ini as it stands
    std::string libraryName = "libCorvane.so";
    std::string logName = "corvane.log"; // relative to dir(); parents are created
    std::string appenderParams;          // more <param .../> lines for the file appender
};

class CorvaneTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* Writes the configuration of setup and loads the library copy. */
    void load(const CorvaneSetup& setup = CorvaneSetup());

    /* All records written so far, in order. */
    Records records() const;
    /* Records written since the last call of mark() (or since load). */
    Records newRecords() const;
    void mark();
    /* Only the records of that level. */
    static Records only(const Records& all, const std::string& level);

    /* Paths: dir() is the POSIX path of the temporary directory; win() gives the Windows form
       that the library is handed (Z:\...). */
    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& relative) const { return m_dir + "/" + relative; }
    static std::string win(const std::string& posixPath);
    std::string winPath(const std::string& relative) const { return win(path(relative)); }

    static void writeFile(const std::string& posixPath, const std::string& bytes);
    static std::string readFile(const std::string& posixPath);
    static bool exists(const std::string& posixPath);
    static void makeDirs(const std::string& posixPath);
    /* Every entry below root, as sorted relative paths; directories end with "/". */
    static std::vector<std::string> tree(const std::string& root);

    /* The host executable's file name in lower case, as the library sees it. */
    static std::string hostName();
    std::string logFile() const { return m_dir + "/" + m_logName; }

    CorvaneApi api;
    void* m_handle = nullptr;

  private:
    std::string m_dir;
    std::string m_logName = "corvane.log";
    std::size_t m_mark = 0;
};

/* Builds records from (level, text) pairs, for readable expectations. */
inline LogRecord Info(const std::string& text) {
    return {"INFO", text};
}
inline LogRecord Debug(const std::string& text) {
    return {"DEBUG", text};
}
inline LogRecord Warn(const std::string& text) {
    return {"WARN", text};
}
inline LogRecord Error(const std::string& text) {
    return {"ERROR", text};
}

#endif
