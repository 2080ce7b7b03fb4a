#include "TextFile.h"

#include <cstring>

bool readLine(std::FILE* file, std::string& line) {
    line.clear();
    char chunk[4096];
    bool any = false;
    while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
        any = true;
        // fgets stops after a LF or when the chunk is full; a NUL byte inside a line would
        // hide the rest of the chunk from strlen, so scan for the LF instead.
        const void* lf = std::memchr(chunk, '\n', sizeof chunk - 1);
        if (lf != nullptr) {
            line.append(chunk, static_cast<const char*>(lf) - chunk);
            return true;
        }
        line.append(chunk, std::strlen(chunk));
    }
    return any;
}
