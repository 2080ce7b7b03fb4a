/* The reader of SHA256SUMS (parseManifest) and its writer (manifestLine, manifestText), on the
 * instrumented sources of the host. The input is a manifest's text:
 *  - parseManifest gives exactly what a model of sha256sum's line format gives: the entries, or
 *    the exact problem of the first line it cannot take ("line N: ..."), a problem that is one
 *    line of printable UTF-8;
 *  - what it read, written again, reads back to the same entries, and a text in the canonical
 *    form (the writer's) is written again byte for byte, while any other text is not;
 *  - the input split at NUL bytes gives names of files (any other byte allowed), written as one
 *    manifest: each entry is one line, and the text reads back to the same entries. */
#include "Manifest.h"
#include "fuzz_support.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using corvane_host::Checksums;

const char* const kNotALine = ": not a SHA-256 checksum line of a file inside the tree";

/* The lines of a text: split at LF, the piece after a last LF is no line. */
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

bool hexDigits(const std::string& text, bool lowerOnly) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
              (!lowerOnly && c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

/* A name after a leading backslash: \\ \n \r, nothing else. */
bool unescaped(const std::string& text, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            name.push_back('\\');
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == 'n') {
            name.push_back('\n');
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == 'r') {
            name.push_back('\r');
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::string> levelsOf(const std::string& path) {
    std::vector<std::string> levels(1);
    for (char c : path) {
        if (c == '/')
            levels.emplace_back();
        else
            levels.back().push_back(c);
    }
    return levels;
}

/* A file of the tree: relative, no empty, "." or ".." level, no NUL; "./" in front dropped. */
bool treePath(std::string name, std::string& path) {
    std::size_t dots = 0;
    while (name.compare(dots, 2, "./") == 0)
        dots += 2;
    name.erase(0, dots);
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    for (const std::string& level : levelsOf(name))
        if (level.empty() || level == "." || level == "..")
            return false;
    path = name;
    return true;
}

/* The entry of one line, as sha256sum -c reads it. */
bool modelLine(std::string line, std::string& path, std::string& hex) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const bool escaped = startsWith(line, "\\");
    if (escaped)
        line.erase(0, 1);
    std::string name;
    if (startsWith(line, "SHA256 (")) {
        // SHA256 (NAME) = HEX, NAME up to the last ") = ".
        if (line.size() < 8 + 4 + 64 || line.compare(line.size() - 68, 4, ") = ") != 0)
            return false;
        hex = line.substr(line.size() - 64);
        name = line.substr(8, line.size() - 68 - 8);
    } else {
        // HEX, a blank, a blank or "*" (binary), NAME.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            return false;
        hex = line.substr(0, 64);
        name = line.substr(66);
    }
    if (!hexDigits(hex, false))
        return false;
    hex = lower(hex);
    if (escaped) {
        std::string plain;
        if (!unescaped(name, plain))
            return false;
        name = plain;
    }
    return treePath(name, path);
}

/* A path in a message: \\ \n \r as in a manifest, any other byte that is not printable UTF-8
   as \xNN (lower-case hex). */
std::string shownPath(const std::string& path) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t length = fuzz::printableUtf8Length(path, at);
        const unsigned char c = static_cast<unsigned char>(path[at]);
        if (c == '\\' || c == '\n' || c == '\r') {
            shown += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\r";
            ++at;
        } else if (length == 0) {
            shown += std::string("\\x") + digits[c >> 4] + digits[c & 15];
            ++at;
        } else {
            shown += path.substr(at, length);
            at += length;
        }
    }
    return shown;
}

struct Reading {
    bool ok = true;
    Checksums sums;
    std::string problem;
};

Reading modelRead(const std::string& text) {
    Reading reading;
    std::size_t number = 0;
    for (const std::string& line : linesOf(text)) {
        ++number;
        if (line.empty() || line == "\r")
            continue;
        std::string path, hex;
        if (!modelLine(line, path, hex)) {
            reading.ok = false;
            reading.problem = "line " + std::to_string(number) + kNotALine;
            break;
        }
        const auto known = reading.sums.find(path);
        if (known != reading.sums.end() && known->second != hex) {
            reading.ok = false;
            reading.problem = "line " + std::to_string(number) + ": " + shownPath(path) +
                              " is listed twice with different checksums";
            break;
        }
        reading.sums[path] = hex;
    }
    if (!reading.ok)
        reading.sums.clear();
    return reading;
}

/* The writer's form: "HEX  PATH" lines with lower-case hex and LF (no CR anywhere), in strictly
   rising byte order of the paths, a path that holds a backslash, LF or CR escaped after a
   backslash in front of the line, no "./" in front. */
bool canonical(const std::string& text) {
    if (!text.empty() && text.back() != '\n')
        return false;
    std::string previous;
    bool first = true;
    for (std::string line : linesOf(text)) {
        // A CR of a name is written as "\\r", never as it is.
        if (line.find('\r') != std::string::npos)
            return false;
        const bool escaped = startsWith(line, "\\");
        if (escaped)
            line.erase(0, 1);
        if (line.size() < 67 || !hexDigits(line.substr(0, 64), true) ||
            line.compare(64, 2, "  ") != 0)
            return false;
        std::string name = line.substr(66), path;
        if (escaped && !unescaped(line.substr(66), name))
            return false;
        if (escaped != (name.find_first_of("\\\n\r") != std::string::npos))
            return false;
        if (!treePath(name, path) || path != name)
            return false;
        if (!first && !(previous < name))
            return false;
        previous = name;
        first = false;
    }
    return true;
}

std::string listed(const Checksums& sums) {
    std::string out;
    for (const auto& [path, hex] : sums)
        out += "[" + fuzz::shown(path) + " " + hex + "] ";
    return out;
}

void checkRead(const std::string& text) {
    Checksums sums;
    std::string problem = "(unset)";
    const bool ok = corvane_host::parseManifest(text, sums, problem);
    const Reading expected = modelRead(text);
    FUZZ_CHECK(ok == expected.ok, "parseManifest gave %d, the model %d (%s) on \"%s\"", ok,
               expected.ok, expected.problem.c_str(), fuzz::shown(text).c_str());
    // The compact list that an update holds reads the same, problem and all.
    corvane_host::ChecksumList list;
    std::string listProblem = "(unset)";
    FUZZ_CHECK(corvane_host::parseManifest(text, list, listProblem) == ok,
               "the list read %d, the map %d", !ok, ok);
    FUZZ_CHECK(!ok || list.size() == sums.size(), "the list holds %zu entries, the map %zu",
               list.size(), sums.size());
    FUZZ_CHECK(ok || listProblem == problem, "the list's problem \"%s\", the map's \"%s\"",
               fuzz::shown(listProblem).c_str(), fuzz::shown(problem).c_str());
    if (ok) {
        std::size_t i = 0;
        for (const auto& [path, hex] : sums) {
            FUZZ_CHECK(list.path(i) == path && corvane_host::hexOf(list.digest(i)) == hex,
                       "entry %zu of the list is [%s %s], of the map [%s %s]", i,
                       fuzz::shown(std::string(list.path(i))).c_str(),
                       corvane_host::hexOf(list.digest(i)).c_str(), fuzz::shown(path).c_str(),
                       hex.c_str());
            ++i;
        }
    }
    if (!ok) {
        FUZZ_CHECK(problem == expected.problem, "problem \"%s\", expected \"%s\"",
                   fuzz::shown(problem).c_str(), fuzz::shown(expected.problem).c_str());
        FUZZ_CHECK(fuzz::printableText(problem), "problem not printable: \"%s\"",
                   fuzz::shown(problem).c_str());
        return;
    }
    FUZZ_CHECK(sums == expected.sums, "read %s, the model %s", listed(sums).c_str(),
               listed(expected.sums).c_str());

    // Written again: the same entries, and the same bytes when the text was the writer's.
    const std::string written = corvane_host::manifestText(sums);
    Checksums again;
    FUZZ_CHECK(corvane_host::parseManifest(written, again, problem), "rewritten text refused: %s",
               problem.c_str());
    FUZZ_CHECK(again == sums, "rewritten text read %s, not %s", listed(again).c_str(),
               listed(sums).c_str());
    FUZZ_CHECK(corvane_host::manifestText(again) == written, "the canonical form is not stable");
    FUZZ_CHECK(canonical(written), "the writer wrote \"%s\", not in its own form",
               fuzz::shown(written).c_str());
    FUZZ_CHECK((written == text) == canonical(text),
               "canonical %d, yet written again it is \"%s\" for \"%s\"", canonical(text),
               fuzz::shown(written).c_str(), fuzz::shown(text).c_str());
}

/* Names of files from the pieces of the input between NUL bytes: the levels that a file name
   can be (not empty, ".", ".."), any byte in them; each with a checksum of its own. */
Checksums namesOf(const std::string& input) {
    Checksums sums;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        std::string path;
        for (const std::string& level : levelsOf(input.substr(start, end - start)))
            if (!level.empty() && level != "." && level != "..")
                path += (path.empty() ? "" : "/") + level;
        if (!path.empty()) {
            std::string hex;
            for (std::size_t i = 0; i < 64; ++i)
                hex.push_back(
                    "0123456789abcdef"[(path.size() * 7 + i * 5 +
                                        static_cast<unsigned char>(path[i % path.size()])) %
                                       16]);
            sums[path] = hex;
        }
        start = end + 1;
    }
    return sums;
}

void checkWrite(const std::string& input) {
    const Checksums sums = namesOf(input);
    std::size_t lines = 0;
    for (const auto& [path, hex] : sums) {
        const std::string line = corvane_host::manifestLine(path, hex);
        FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1,
                   "the line of \"%s\" is \"%s\"", fuzz::shown(path).c_str(),
                   fuzz::shown(line).c_str());
        ++lines;
    }
    const std::string text = corvane_host::manifestText(sums);
    FUZZ_CHECK(linesOf(text).size() == lines, "%zu entries written as %zu lines", lines,
               linesOf(text).size());
    FUZZ_CHECK(canonical(text), "the writer wrote \"%s\", not in its own form",
               fuzz::shown(text).c_str());
    Checksums read;
    std::string problem;
    FUZZ_CHECK(corvane_host::parseManifest(text, read, problem), "written text refused: %s",
               problem.c_str());
    FUZZ_CHECK(read == sums, "wrote %s, read %s", listed(sums).c_str(), listed(read).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkRead(input);
    checkWrite(input);
    return 0;
}
