/* Values to trace text, texts into callers' buffers, and paths between narrow and wide. */
#ifndef CORVANE_CONVERSIONS_H
#define CORVANE_CONVERSIONS_H

#include "Platform.h"
#include "Text.h"

#include <cstddef>
#include <sstream>
#include <string>

/* Default stream formatting: an int in signed decimal, a DWORD in unsigned decimal, a text
   as it stands. */
template <typename T> std::string toString(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}
/* The integers (results, error codes, counts) give the same digits without a stream, which
   each record of a result would otherwise build and destroy. */
inline std::string toString(int value) {
    return std::to_string(value);
}
inline std::string toString(unsigned int value) {
    return std::to_string(value);
}
inline std::string toString(long value) {
    return std::to_string(value);
}
inline std::string toString(unsigned long value) {
    return std::to_string(value);
}

/* Copies the text whole, with its NUL, into a caller's buffer that holds capacity bytes; a
   longer text is cut to capacity - 1 bytes and a Warn record says so. */
void fromString(const std::string& text, char* buffer, std::size_t capacity);

#endif
