#include "Conversions.h"

#include "C_FILE_API_Logger.h"

#include <cstring>
#include <vector>

void fromString(const std::string& text, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0)
        return;
    std::size_t length = text.size();
    if (length >= capacity) {
        length = capacity - 1;
        traceWarn("\tfromString : text cut to the buffer capacity", toString(capacity));
    }
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

std::wstring toWide(const char* text) {
    if (text == nullptr || *text == '\0')
        return std::wstring();
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 0)
        return std::wstring();
    std::vector<wchar_t> buffer(static_cast<std::size_t>(units));
    MultiByteToWideChar(CP_ACP, 0, text, -1, buffer.data(), units);
    return std::wstring(buffer.data());
}

std::wstring toWide(const std::string& text) {
    return toWide(text.c_str());
}

std::string toNarrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0')
        return std::string();
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.data(), bytes, nullptr, nullptr);
    return std::string(buffer.data());
}

std::string toNarrow(const std::wstring& text) {
    return toNarrow(text.c_str());
}

std::string toUpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string toLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}
