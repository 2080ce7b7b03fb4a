// Pieces shared by the reference-file tests: reference file bytes, the records of one export
// call, and a fixture whose store already exists so that each call shows only its own records.
#ifndef CORVANE_TEST_REF_SUPPORT_H
#define CORVANE_TEST_REF_SUPPORT_H

#include "CorvaneFixture.h"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// The bytes of a reference file: every line ends with CR LF.
inline std::string crlf(std::initializer_list<std::string> lines) {
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

typedef std::map<std::string, std::string> Params;

// "    [in] " or "    [out] " followed by the entries in the order of their names.
inline std::string paramRecord(const std::string& prefix, const Params& params) {
    std::string text = prefix;
    bool first = true;
    for (const auto& param : params) {
        if (!first)
            text += " /// ";
        first = false;
        text += param.first + " = \"" + param.second + "\"";
    }
    return text;
}

// Every record of one call of an export with input parameters, the work's records between
// the [in] and the [out] record.
inline Records call(const std::string& name, const Params& in, const Records& work, int result) {
    Records all{Info("Entering " + name), Info(paramRecord("    [in] ", in))};
    all.insert(all.end(), work.begin(), work.end());
    all.push_back(Info(paramRecord("    [out] ", {{"Result ", std::to_string(result)}})));
    all.push_back(Info("Leaving " + name));
    return all;
}

inline Records concat(std::initializer_list<Records> parts) {
    Records all;
    for (const Records& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The records createRefFile writes once its output is open, for the lines it writes.
inline Records createdLines(std::initializer_list<std::string> lines) {
    Records work;
    for (const std::string& line : lines)
        work.push_back(Debug("\tcreateRefFile : add file in reference file  : " + line));
    work.push_back(Info("\tcreateRefFile : creation of reference file done "));
    return work;
}

class RefTest : public CorvaneTest {
  protected:
    // Loads the library and creates the store, so that the store's own records are behind us.
    void start(const CorvaneSetup& setup = CorvaneSetup()) {
        ASSERT_NO_FATAL_FAILURE(load(setup));
        ASSERT_EQ(api.initCorvane(), 0);
        mark();
    }

    // Temporary files of a rewrite left anywhere below root.
    static std::vector<std::string> temporaries(const std::string& root) {
        std::vector<std::string> found;
        for (const std::string& entry : tree(root))
            if (entry.size() >= 4 && entry.compare(entry.size() - 4, 4, ".tmp") == 0)
                found.push_back(entry);
        return found;
    }
};

#endif
