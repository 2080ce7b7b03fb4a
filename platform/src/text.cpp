/* Narrow and wide text of the layer. The "ANSI code page" is UTF-8; a byte that does not
 * belong to a valid UTF-8 sequence is carried as the lone surrogate U+DC00 + byte (U+DC80 to
 * U+DCFF) and turned back into that byte, so every byte string survives a round trip. The C
 * locale is never consulted. */
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace cvplat {

namespace {

constexpr wchar_t kEscapeBase = 0xDC00;
constexpr std::uint32_t kReplacement = 0xFFFD;

/* Length of the valid UTF-8 sequence at s (at most n bytes), 0 when there is none; the
 * decoded code point goes to cp. Overlong forms, surrogates and values above U+10FFFF are
 * not valid, so their bytes are escaped one by one. */
std::size_t decodeUtf8(const unsigned char* s, std::size_t n, std::uint32_t& cp) {
    unsigned char b = s[0];
    std::size_t len;
    std::uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

/* Appends the UTF-8 form of one wide character; returns false when it had to write U+FFFD
 * instead (a surrogate that is no escape, or a value beyond Unicode). */
bool encodeUtf8(wchar_t wc, std::string& out) {
    std::uint32_t cp = static_cast<std::uint32_t>(wc);
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
        out.push_back(static_cast<char>(cp - kEscapeBase));
        return true;
    }
    bool ok = true;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = kReplacement;
        ok = false;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return ok;
}

std::string toNarrow(const wchar_t* s, std::size_t n, bool* replaced) {
    /* Paths are mostly ASCII: that part is copied unit by unit, without the encoder. */
    std::size_t ascii = 0;
    while (ascii < n && static_cast<std::uint32_t>(s[ascii]) < 0x80)
        ++ascii;
    std::string out(s, s + ascii);
    bool all = true;
    if (ascii < n) {
        out.reserve(n + (n - ascii) * 3);
        for (std::size_t i = ascii; i < n; ++i)
            all = encodeUtf8(s[i], out) && all;
    }
    if (replaced)
        *replaced = !all;
    return out;
}

bool isOurCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

} // namespace

std::wstring narrowToWide(const char* s, std::size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    /* An ASCII byte is its own code point: the ASCII start of the text needs no decoding. */
    std::size_t i = 0;
    while (i < n && p[i] < 0x80)
        ++i;
    std::wstring out(p, p + i);
    if (i < n)
        out.reserve(n);
    while (i < n) {
        std::uint32_t cp;
        std::size_t len = decodeUtf8(p + i, n - i, cp);
        if (len == 0) {
            out.push_back(static_cast<wchar_t>(kEscapeBase + p[i]));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(cp));
            i += len;
        }
    }
    return out;
}

std::string wideToNarrow(const wchar_t* s, std::size_t n) {
    return toNarrow(s, n, nullptr);
}

} // namespace cvplat

using cvplat::isOurCodePage;

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD /*dwFlags*/, LPCCH lpMultiByteStr,
                               int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    /* The flags only choose how invalid input is reported; this conversion has none. */
    if (!isOurCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
        cbMultiByte < -1 || cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t n =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    std::wstring wide = cvplat::narrowToWide(lpMultiByteStr, n);
    if (cchWideChar == 0)
        return static_cast<int>(wide.size());
    if (wide.size() > static_cast<std::size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpWideCharStr, wide.data(), wide.size());
    return static_cast<int>(wide.size());
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWCH lpWideCharStr,
                               int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                               LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    /* As on Windows, UTF-8 takes no default character. */
    bool defaultsGiven = lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr;
    if (!isOurCodePage(CodePage) || (CodePage == CP_UTF8 && defaultsGiven) ||
        lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t n =
        cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    bool replaced = false;
    std::string narrow = cvplat::toNarrow(lpWideCharStr, n, &replaced);
    if (cbMultiByte == 0) {
        if (lpUsedDefaultChar)
            *lpUsedDefaultChar = replaced ? TRUE : FALSE;
        return static_cast<int>(narrow.size());
    }
    if (narrow.size() > static_cast<std::size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = replaced ? TRUE : FALSE;
    return static_cast<int>(narrow.size());
}
