/* Shared pieces of the update tests: the records that the exports and the primitives
   beneath them write, reference files as bytes, snapshots of trees on disk and immutable
   files as a real fault. */
#ifndef CORVANE_TEST_UPDATE_SUPPORT_H
#define CORVANE_TEST_UPDATE_SUPPORT_H

#include "CorvaneFixture.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

inline Records operator+(Records first, const Records& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

/* A message with a value: text, blank, colon, blank, value. */
inline std::string tv(const std::string& text, const std::string& value) {
    return text + " : " + value;
}

typedef std::vector<std::pair<std::string, std::string>> Entries;

/* An [in] or [out] entry list: sorted by name, each name followed by " = " and the quoted
   value (names carry their own trailing blank). */
inline std::string entryList(Entries entries) {
    std::sort(entries.begin(), entries.end());
    std::string list;
    for (const auto& entry : entries) {
        if (!list.empty())
            list += " /// ";
        list += entry.first + " = \"" + entry.second + "\"";
    }
    return list;
}

/* The opening records of a top-level scope with input parameters. */
inline Records enter(const std::string& name, const Entries& in) {
    return {Info("Entering " + name), Info("    [in] " + entryList(in))};
}
/* The closing records of a top-level scope whose only output is its result. */
inline Records leave(const std::string& name, int result) {
    return {Info("    [out] Result  = \"" + std::to_string(result) + "\""),
            Info("Leaving " + name)};
}

/* makeListFileRef reading these lines, in file order. */
inline Records readList(const std::vector<std::string>& lines) {
    Records records{Info("Entering C_CorvaneData::makeListFileRef")};
    for (const std::string& line : lines) {
        if (line.empty() || line.back() == '\\')
            records.push_back(Debug(tv("\tadd diretory in reference list ",
                                       line.substr(0, line.empty() ? 0 : line.size() - 1))));
        else
            records.push_back(Debug(tv("\tadd file in reference list ", line)));
    }
    records.push_back(Info("    [out] "));
    records.push_back(Info("Leaving C_CorvaneData::makeListFileRef"));
    return records;
}
/* makeListFileRef on a file that does not open. */
inline Records readListFailed() {
    return {Info("Entering C_CorvaneData::makeListFileRef"),
            Info("Leaving C_CorvaneData::makeListFileRef")};
}

/* The nested scopes of a copy and a rename that succeed at their first attempt. */
inline Records copyDone(const std::string& source, const std::string& destination) {
    return {Debug("\tEntering NU_CopyFile"), Debug(tv("\t\tCopyFile done from ", source)),
            Debug(tv("\t\t\tto ", destination)), Debug("\t    [out] Result  = \"1\""),
            Debug("\tLeaving NU_CopyFile")};
}
inline Records renameDone(const std::string& oldName, const std::string& newName) {
    return {Debug("\tEntering NU_RenameFile"), Debug(tv("\t\tRenameFile done from ", oldName)),
            Debug(tv("\t\t\tto ", newName)), Debug("\t    [out] Result  = \"1\""),
            Debug("\tLeaving NU_RenameFile")};
}

inline LogRecord fileNotExist(const std::string& path) {
    return Warn("\t\tfile not exist : " + path);
}
inline LogRecord dirNotPresent(const std::string& path) {
    return Warn("\t\tDirectory not present : " + path);
}
inline LogRecord fileRecorded(const std::string& path) {
    return Info("\tadd file in supervision list : " + path);
}
inline LogRecord dirRecorded(const std::string& path) {
    return Info("\tadd directory in supervision list : " + path);
}

/* A reference file as written: every line followed by CR LF. */
inline std::string refBytes(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

/* The fixture of the update tests. */
class UpdateTest : public CorvaneTest {
  protected:
    /* Loads the library with ROLLBACK as given and creates the store, then marks the log, so
       that newRecords() holds the records of the calls under test only. */
    void start(bool rollback, const std::string& level = "DEBUG") {
        CorvaneSetup setup;
        setup.rollback = rollback ? "TRUE" : "FALSE";
        setup.level = level;
        load(setup);
        ASSERT_EQ(api.initCorvane(), 0);
        mark();
    }

    void writeRef(const std::string& relative, const std::vector<std::string>& lines) {
        writeFile(path(relative), refBytes(lines));
    }
    void writeAt(const std::string& relative, const std::string& bytes) {
        const std::string full = path(relative);
        makeDirs(full.substr(0, full.rfind('/')));
        writeFile(full, bytes);
    }

    /* Every entry below root with its bytes (directories as "<dir>", links as their target),
       to prove that a call left a tree alone. The log and the library copy are left out. */
    std::map<std::string, std::string> snapshot(const std::string& root) const {
        std::map<std::string, std::string> content;
        for (const std::string& entry : tree(root)) {
            if (entry == "corvane.log" || entry == "libCorvane.so")
                continue;
            content[entry] = entry.back() == '/' ? "<dir>" : readFile(root + "/" + entry);
        }
        return content;
    }
};

/* chattr +i / -i: a file that even root cannot delete or rename. */
inline bool setImmutable(const std::string& posixPath, bool on) {
    const std::string command =
        std::string("chattr ") + (on ? "+i" : "-i") + " '" + posixPath + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}
/* Lifts the flag again when the test ends, so that the test directory can be removed. */
struct ImmutableGuard {
    std::string path;
    ~ImmutableGuard() {
        if (!path.empty())
            setImmutable(path, false);
    }
};

#endif
