/* Narrow and wide text of the layer. The "ANSI code page" is UTF-8; a byte that does not
 * belong to a valid UTF-8 sequence is carried as the lone surrogate U+DC00 + byte (U+DC80 to
 * U+DCFF) and turned back into that byte, so every byte string survives a round trip. The C
 * locale is never consulted. */
#include "internal.h"

#include <algorithm>
#include <cstdarg>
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

/* wsprintf: %[-][0][width][.precision][h|l]type with the types c C d i u x X s S and %%.
 * In the wide variant %s and %c take wide arguments and %S and %C narrow ones; the narrow
 * variant the other way round; h forces narrow and l forces wide. A null string prints as
 * "(null)". There is no 1024-character limit: the caller's buffer must be large enough. */
namespace {

template <typename Char> struct Other;
template <> struct Other<wchar_t> { using type = char; };
template <> struct Other<char> { using type = wchar_t; };

inline std::wstring convertArg(const char* s, std::size_t n, wchar_t*) {
    return cvplat::narrowToWide(s, n);
}
inline std::string convertArg(const wchar_t* s, std::size_t n, char*) {
    return cvplat::wideToNarrow(s, n);
}

template <typename Char> std::basic_string<Char> ascii(const char* s) {
    std::basic_string<Char> out;
    for (; *s != 0; ++s)
        out.push_back(Char(*s));
    return out;
}

template <typename Char> std::size_t length(const Char* s, std::size_t max) {
    std::size_t n = 0;
    while (n < max && s[n] != 0)
        ++n;
    return n;
}

template <typename Char>
void pad(std::basic_string<Char>& out, const std::basic_string<Char>& field, std::size_t width,
         bool left, bool zero) {
    std::size_t fill = field.size() < width ? width - field.size() : 0;
    if (left) {
        out += field;
        out.append(fill, Char(' '));
    } else if (zero && !field.empty() && field[0] == Char('-')) {
        out.push_back(Char('-'));
        out.append(fill, Char('0'));
        out.append(field, 1, std::basic_string<Char>::npos);
    } else {
        out.append(fill, zero ? Char('0') : Char(' '));
        out += field;
    }
}

template <typename Char>
std::basic_string<Char> formatNumber(unsigned long long v, bool negative, unsigned base, bool upper,
                                     std::size_t precision, bool hasPrecision) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::basic_string<Char> rev;
    while (v != 0) {
        rev.push_back(Char(digits[v % base]));
        v /= base;
    }
    std::size_t minDigits = hasPrecision ? precision : 1;
    while (rev.size() < minDigits)
        rev.push_back(Char('0'));
    if (negative)
        rev.push_back(Char('-'));
    return std::basic_string<Char>(rev.rbegin(), rev.rend());
}

template <typename Char> std::basic_string<Char> vformat(const Char* fmt, va_list ap) {
    using OtherChar = typename Other<Char>::type;
    std::basic_string<Char> out;
    for (const Char* p = fmt; *p != 0; ++p) {
        if (*p != Char('%')) {
            out.push_back(*p);
            continue;
        }
        const Char* start = p++;
        bool left = false, zero = false;
        for (;; ++p) {
            if (*p == Char('-'))
                left = true;
            else if (*p == Char('0'))
                zero = true;
            else if (*p != Char('#'))
                break;
        }
        std::size_t width = 0;
        while (*p >= Char('0') && *p <= Char('9'))
            width = width * 10 + static_cast<std::size_t>(*p++ - Char('0'));
        std::size_t precision = 0;
        bool hasPrecision = false;
        if (*p == Char('.')) {
            hasPrecision = true;
            ++p;
            while (*p >= Char('0') && *p <= Char('9'))
                precision = precision * 10 + static_cast<std::size_t>(*p++ - Char('0'));
        }
        /* 0 = the natural width of the variant, 1 = narrow, 2 = wide. */
        int size = 0;
        if (*p == Char('h')) {
            size = 1;
            ++p;
        } else if (*p == Char('l')) {
            size = 2;
            ++p;
        }
        constexpr bool wideVariant = sizeof(Char) == sizeof(wchar_t);
        std::basic_string<Char> field;
        switch (*p) {
        case Char('%'):
            out.push_back(Char('%'));
            continue;
        case Char('s'):
        case Char('S'): {
            bool otherWidth = (*p == Char('S'));
            if (size != 0)
                otherWidth = (size == 2) != wideVariant;
            std::size_t max = hasPrecision ? precision : static_cast<std::size_t>(-1);
            if (otherWidth) {
                const OtherChar* s = va_arg(ap, const OtherChar*);
                if (s == nullptr)
                    field = ascii<Char>("(null)");
                else
                    field = convertArg(s, length(s, max), static_cast<Char*>(nullptr));
            } else {
                const Char* s = va_arg(ap, const Char*);
                if (s == nullptr)
                    field = ascii<Char>("(null)");
                else
                    field.assign(s, length(s, max));
            }
            break;
        }
        case Char('c'):
        case Char('C'): {
            bool otherWidth = (*p == Char('C'));
            if (size != 0)
                otherWidth = (size == 2) != wideVariant;
            int c = va_arg(ap, int);
            if (otherWidth) {
                OtherChar oc = static_cast<OtherChar>(c);
                field = convertArg(&oc, 1, static_cast<Char*>(nullptr));
            } else {
                field.push_back(static_cast<Char>(c));
            }
            break;
        }
        case Char('d'):
        case Char('i'): {
            long long v = size == 2 ? va_arg(ap, long) : va_arg(ap, int);
            if (size == 1)
                v = static_cast<short>(v);
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                           : static_cast<unsigned long long>(v);
            field = formatNumber<Char>(mag, v < 0, 10, false, precision, hasPrecision);
            break;
        }
        case Char('u'):
        case Char('x'):
        case Char('X'): {
            unsigned long long v = size == 2 ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            if (size == 1)
                v = static_cast<unsigned short>(v);
            unsigned base = *p == Char('u') ? 10 : 16;
            field = formatNumber<Char>(v, false, base, *p == Char('X'), precision, hasPrecision);
            break;
        }
        default:
            /* Not a conversion wsprintf knows: copy the text as it stands. */
            out.append(start, p + (*p != 0 ? 1 : 0));
            if (*p == 0)
                return out;
            continue;
        }
        pad(out, field, width, left, zero && !left);
    }
    return out;
}

template <typename Char> int emit(Char* out, const std::basic_string<Char>& text) {
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return static_cast<int>(text.size());
}

} // namespace

int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
    va_list ap;
    va_start(ap, lpFmt);
    std::wstring text = vformat<wchar_t>(lpFmt, ap);
    va_end(ap);
    return emit(lpOut, text);
}

int wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...) {
    va_list ap;
    va_start(ap, lpFmt);
    std::string text = vformat<char>(lpFmt, ap);
    va_end(ap);
    return emit(lpOut, text);
}
