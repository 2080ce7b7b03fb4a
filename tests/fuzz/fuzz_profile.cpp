/* GetPrivateProfileStringA on a file of fuzzed bytes (or on no file), for a fuzzed section, key,
 * default and buffer size, against a model of the reader's rules written line by line: the
 * result, the last error and every byte of the buffer. The buffer is exactly nSize bytes, so
 * AddressSanitizer sees any access past it, and the bytes behind the text must stay as they
 * were. */
#include "fuzz_support.h"
#include "posix_win32.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct ModelLine {
    enum Kind { Other, Section, Key } kind = Other;
    std::string name;
    std::string value;
};

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.substr(begin, end - begin);
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

std::vector<ModelLine> modelLines(std::string content) {
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        content.erase(0, 3);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t lf = content.find('\n', start);
        if (lf == std::string::npos)
            lf = content.size();
        pieces.push_back(content.substr(start, lf - start));
        start = lf + 1;
    }
    std::vector<ModelLine> lines;
    for (std::string piece : pieces) {
        if (!piece.empty() && piece.back() == '\r')
            piece.pop_back();
        std::size_t first = piece.find_first_not_of(" \t");
        piece = first == std::string::npos ? std::string() : piece.substr(first);
        ModelLine line;
        if (piece.empty() || piece[0] == ';') {
            // a comment or an empty line
        } else if (piece[0] == '[') {
            line.kind = ModelLine::Section;
            line.name = piece.substr(1);
            const std::size_t close = line.name.rfind(']');
            if (close != std::string::npos)
                line.name.resize(close);
            line.name = trimmed(line.name);
        } else if (piece.find('=') != std::string::npos) {
            const std::size_t equals = piece.find('=');
            line.kind = ModelLine::Key;
            line.name = trimmed(piece.substr(0, equals));
            line.value = trimmed(piece.substr(equals + 1));
            const std::string& v = line.value;
            if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
                line.value = v.substr(1, v.size() - 2);
        }
        lines.push_back(line);
    }
    return lines;
}

/* The bytes the reader must leave in the buffer, terminators included, and its result. */
struct Expected {
    std::string bytes;
    DWORD result = 0;
    bool notFound = false;
};

Expected expectValue(const std::vector<ModelLine>& lines, const std::string& section,
                     const std::string& key, const char* defaultText, DWORD size) {
    bool inSection = false, seen = false, found = false;
    std::string value;
    for (const ModelLine& line : lines) {
        if (line.kind == ModelLine::Section) {
            if (seen)
                break;
            inSection = sameName(line.name, trimmed(section));
            seen = inSection;
        } else if (line.kind == ModelLine::Key && inSection && !line.name.empty() &&
                   sameName(line.name, trimmed(key))) {
            value = line.value;
            found = true;
            break;
        }
    }
    Expected e;
    if (!found) {
        e.notFound = true;
        value = defaultText ? defaultText : "";
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
    }
    if (value.size() > size - 1)
        value.resize(size - 1);
    e.bytes = value + '\0';
    e.result = static_cast<DWORD>(value.size());
    return e;
}

Expected expectList(const std::vector<ModelLine>& lines, const char* section, DWORD size) {
    std::string list;
    bool inSection = false, seen = false;
    for (const ModelLine& line : lines) {
        if (line.kind == ModelLine::Section) {
            if (section == nullptr) {
                list += line.name + '\0';
                continue;
            }
            if (seen)
                break;
            inSection = sameName(line.name, section);
            seen = inSection;
        } else if (section != nullptr && inSection && line.kind == ModelLine::Key &&
                   !line.name.empty()) {
            list += line.name + '\0';
        }
    }
    Expected e;
    if (size < 2) {
        e.bytes = std::string(1, '\0');
    } else if (list.size() + 1 <= size) {
        e.bytes = list + '\0';
        if (list.empty())
            e.bytes += '\0';
        e.result = static_cast<DWORD>(list.size());
    } else {
        e.bytes = list.substr(0, size - 2) + std::string(2, '\0');
        e.result = size - 2;
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 the call's form, bytes 1 and 2 the buffer size, then section, key and default
    // (FuzzedDataProvider strings: "\\" ends one), then the file's bytes.
    if (size < 3)
        return 0;
    const std::uint8_t mode = data[0];
    const DWORD bufferSize = 1 + static_cast<DWORD>(data[1] | data[2] << 8) % 600;
    FuzzedDataProvider in(data + 3, size - 3);
    // The API takes C strings: whatever follows a NUL is not part of them.
    const std::string section = in.ConsumeRandomLengthString(48).c_str();
    const std::string key = in.ConsumeRandomLengthString(48).c_str();
    const std::string defaultText = in.ConsumeRandomLengthString(48).c_str();
    const std::string content = in.ConsumeRemainingBytesAsString();

    const std::string file = fuzz::scratch() + "/profile.ini";
    fuzz::writeWhole(file, content);
    // Mostly the file; now and then no file at all, or no name.
    const int where = (mode >> 3) & 7;
    const std::string windowsFile =
        fuzz::windowsPath(where == 6 ? fuzz::scratch() + "/missing.ini" : file);
    const char* fileArg = where == 7 ? nullptr : windowsFile.c_str();

    const bool listSections = (mode & 3) == 1;
    const bool listKeys = (mode & 3) == 2;
    const char* sectionArg = listSections ? nullptr : section.c_str();
    const char* keyArg = listKeys || listSections ? nullptr : key.c_str();
    const char* defaultArg = (mode & 4) ? nullptr : defaultText.c_str();

    // A filler the reader must leave alone behind what it writes.
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    std::memset(buffer.get(), '\xA5', bufferSize);
    SetLastError(ERROR_SUCCESS);
    const DWORD result =
        GetPrivateProfileStringA(sectionArg, keyArg, defaultArg, buffer.get(), bufferSize, fileArg);
    const DWORD lastError = GetLastError();

    const std::vector<ModelLine> lines =
        where >= 6 ? std::vector<ModelLine>() : modelLines(content);
    Expected expected = (listSections || listKeys)
                            ? expectList(lines, sectionArg, bufferSize)
                            : expectValue(lines, section, key, defaultArg, bufferSize);
    FUZZ_CHECK(result == expected.result, "result %u, expected %u", result, expected.result);
    expected.bytes.resize(bufferSize, '\xA5');
    const std::string got(buffer.get(), bufferSize);
    FUZZ_CHECK(got == expected.bytes, "buffer \"%s\", expected \"%s\"", fuzz::shown(got).c_str(),
               fuzz::shown(expected.bytes).c_str());
    if (expected.notFound)
        FUZZ_CHECK(lastError == ERROR_FILE_NOT_FOUND, "last error %u", lastError);
    return 0;
}
