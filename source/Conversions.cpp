#include "Conversions.h"

#include "C_FILE_API_Logger.h"

#include <cstring>
#include <cwchar>
#include <vector>

void fromString(const std::string& text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0)
        return;
    std::size_t length = text.size();
    // Equality counts as too long because the NUL needs a byte: with capacity 4, "abc" fits and
    // "abcd" becomes "abc".
    if (length >= capacity) {
        length = capacity - 1;
        traceWarn("\tfromString : text cut to the buffer capacity", toString(capacity));
    }
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}
