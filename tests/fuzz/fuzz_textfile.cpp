/* The line reader of reference files (readLine) on streams of the platform layer
 * (crt_fopen), in text and binary mode and with stdio buffers of odd sizes, against a model:
 * text mode turns CR LF into LF and keeps a lone CR, lines end at LF, a last line without LF
 * is still a line, and every byte (NUL included) is kept; readReferenceFile, the reader of
 * the host and the plan, gives the text-mode lines. */
#include "TextFile.h"
#include "fuzz_support.h"
#include "posix_win32.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> modelLines(const std::string& content, bool text) {
    std::string translated;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (text && content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
            translated.push_back('\n');
            ++i;
        } else {
            translated.push_back(content[i]);
        }
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < translated.size()) {
        std::size_t lf = translated.find('\n', start);
        if (lf == std::string::npos)
            lf = translated.size();
        lines.push_back(translated.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += "[" + fuzz::shown(line) + "] ";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Byte 0 picks the stdio buffer, the rest is the file.
    if (size == 0)
        return 0;
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string file = fuzz::scratch() + "/lines.txt";
    fuzz::writeWhole(file, content);

    // 0: the stream's own buffer. The small ones make the text-mode translation meet the end
    // of what stdio asked for at every byte; 4095 and 4097 straddle readLine's chunk.
    static const std::size_t kBufferSizes[] = {0, 1, 2, 3, 7, 64, 4095, 4097};
    for (const bool text : {true, false}) {
        std::size_t bufferSize = kBufferSizes[data[0] & 7];
        // A binary stream hands stdio's requests straight to read(): tiny buffers on a long
        // file would cost a system call per byte and show nothing the text mode does not.
        if (!text && bufferSize != 0 && bufferSize < 64 && content.size() > 512)
            bufferSize = 64;
        std::FILE* stream = crt_fopen(fuzz::windowsPath(file).c_str(), text ? "r" : "rb");
        FUZZ_CHECK(stream != nullptr, "cannot open %s", file.c_str());
        std::vector<char> buffer(bufferSize == 0 ? 1 : bufferSize);
        if (bufferSize != 0)
            FUZZ_CHECK(std::setvbuf(stream, buffer.data(), _IOFBF, bufferSize) == 0,
                       "setvbuf refused");
        std::vector<std::string> lines;
        std::string line;
        while (readLine(stream, line))
            lines.push_back(line);
        FUZZ_CHECK(std::ferror(stream) == 0, "read error");
        std::fclose(stream);
        const std::vector<std::string> expected = modelLines(content, text);
        FUZZ_CHECK(lines == expected, "%s mode, buffer %zu: read %s expected %s",
                   text ? "text" : "binary", bufferSize, listed(lines).c_str(),
                   listed(expected).c_str());
    }

    // The reference reader that the host and the plan use: the text-mode lines, whole.
    std::vector<std::string> entries;
    FUZZ_CHECK(readReferenceFile(fuzz::windowsPath(file), entries), "readReferenceFile failed");
    const std::vector<std::string> expected = modelLines(content, true);
    FUZZ_CHECK(entries == expected, "readReferenceFile read %s expected %s",
               listed(entries).c_str(), listed(expected).c_str());
    return 0;
}
