#include "Text.h"

#include <cstring>
#include <cwchar>
#include <vector>

/* One conversion into a buffer that is large enough whatever the text: a byte never makes
   more than one UTF-16 unit, and a unit never more than four bytes. Short texts (every path
   the library builds) use the stack. */
std::wstring toWide(const char* text) {
    if (text == nullptr || *text == '\0')
        return std::wstring();
    const std::size_t capacity = std::strlen(text) + 1;
    wchar_t stack[512];
    std::vector<wchar_t> heap;
    wchar_t* buffer = stack;
    if (capacity > sizeof stack / sizeof stack[0]) {
        heap.resize(capacity);
        buffer = heap.data();
    }
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, static_cast<int>(capacity));
    if (units <= 0)
        return std::wstring();
    return std::wstring(buffer, static_cast<std::size_t>(units) - 1);
}

std::wstring toWide(const std::string& text) {
    return toWide(text.c_str());
}

std::string toNarrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0')
        return std::string();
    const std::size_t capacity = std::wcslen(text) * 4 + 1;
    char stack[2048];
    std::vector<char> heap;
    char* buffer = stack;
    if (capacity > sizeof stack) {
        heap.resize(capacity);
        buffer = heap.data();
    }
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, static_cast<int>(capacity),
                                          nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(bytes) - 1);
}

std::string toNarrow(const std::wstring& text) {
    return toNarrow(text.c_str());
}

void appendNarrow(std::string& out, const wchar_t* text) {
    if (text == nullptr || *text == L'\0')
        return;
    const std::size_t capacity = std::wcslen(text) * 4 + 1;
    if (capacity > 2048) {
        out += toNarrow(text);
        return;
    }
    char buffer[2048];
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, static_cast<int>(capacity),
                                          nullptr, nullptr);
    if (bytes <= 0)
        return;
    out.reserve(out.size() + static_cast<std::size_t>(bytes) - 1);
    out.append(buffer, static_cast<std::size_t>(bytes) - 1);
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
