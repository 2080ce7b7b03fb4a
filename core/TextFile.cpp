#include "TextFile.h"

#include "Platform.h"

#include <cstring>

bool readLine(std::FILE* file, std::string& line) {
    line.clear();
    char chunk[4096];
    bool any = false;
    for (;;) {
        // fgets stops after a LF or when the chunk is full and does not say how much it read;
        // a NUL byte inside a line hides the rest from strlen. With the chunk filled with LF
        // beforehand, the first LF is either a real one (a NUL follows it) or the filler just
        // after the terminating NUL of a last line without terminator.
        std::memset(chunk, '\n', sizeof chunk);
        if (std::fgets(chunk, sizeof chunk, file) == nullptr)
            return any;
        any = true;
        const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', sizeof chunk));
        if (lf == nullptr) {
            line.append(chunk, sizeof chunk - 1); // a full chunk: the line goes on
            continue;
        }
        const std::size_t at = static_cast<std::size_t>(lf - chunk);
        if (at + 1 < sizeof chunk && chunk[at + 1] == '\0') {
            line.append(chunk, at);
            return true;
        }
        line.append(chunk, at - 1); // the end of the file, without terminator
    }
}

namespace {

/* Gives take each line of the reference file; false when it does not open as a regular file or
   a read fails (what take was given is then not the file's). */
template <typename Take> bool eachReferenceLine(const std::string& path, Take take) {
    // A FIFO, a device or a link is no reference file: it could hang the read, grow without
    // end or show another file's lines.
    std::FILE* file = crt_fopen_regular(path.c_str(), "r");
    if (file == nullptr)
        return false;
    std::string line;
    while (readLine(file, line))
        take(line);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

} // namespace

bool readReferenceFile(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    if (eachReferenceLine(path, [&lines](const std::string& line) { lines.push_back(line); }))
        return true;
    lines.clear();
    return false;
}

bool countReferenceLines(const std::string& path, std::size_t& count) {
    count = 0;
    if (eachReferenceLine(path, [&count](const std::string&) { ++count; }))
        return true;
    count = 0;
    return false;
}
