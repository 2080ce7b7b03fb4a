/* Narrow and wide text: UTF-8 with the lossless escape for bytes that are not UTF-8, the
 * Win32 conversion calls' conventions. */
#include "internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The length is passed along with the pointer, so a NUL inside the string is converted like any
// other character; the "a\0b" row below depends on this.
std::wstring toWide(const std::string& s) {
    return cvplat::narrowToWide(s.data(), s.size());
}
std::string toNarrow(const std::wstring& s) {
    return cvplat::wideToNarrow(s.data(), s.size());
}

// One pair, checked in both directions. A row therefore has to be an exact round trip: wide must
// encode back to precisely the bytes in narrow, which rules out rows that produce a replacement
// character.
struct DecodeCase {
    std::string narrow;
    std::wstring wide;
};

// A wide character holds a whole code point here, so U+1F600 is one element and not a surrogate
// pair. The row with an inner NUL gives its length, because a plain literal would end at the NUL.
const DecodeCase kDecodeCases[] = {
    {"", L""},
    {"plain ASCII", L"plain ASCII"},
    {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"caf\xC3\xA9", L"caf\x00E9"},
    {"\xE2\x82\xAC", L"\x20AC"},
    {"\xF0\x9F\x98\x80", L"\x1F600"},
    {"\xF4\x8F\xBF\xBF", L"\x10FFFF"},
    /* Not UTF-8: each byte of the bad sequence travels as U+DC00 + byte. */
    {"caf\xE9", L"caf\xDCE9"},
    {"\xFF\xFE", L"\xDCFF\xDCFE"},
    {"\x80", L"\xDC80"},
    {"\xC0\xAF", L"\xDCC0\xDCAF"},                     /* overlong "/" */
    {"\xE0\x80\xAF", L"\xDCE0\xDC80\xDCAF"},           /* overlong, 3 bytes */
    {"\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},           /* an encoded surrogate */
    {"\xED\xB3\xA9", L"\xDCED\xDCB3\xDCA9"},           /* the encoded escape of 0xE9 */
    {"\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"}, /* beyond U+10FFFF */
    {"\xE2\x82", L"\xDCE2\xDC82"},                     /* cut short at the end */
    {"\xE2\x82x", L"\xDCE2\xDC82x"},                   /* cut short before a letter */
    {"\xC3\xA9\xE9\xC3\xA9", L"\x00E9\xDCE9\x00E9"},
};

TEST(TextConversion, DecodesUtf8AndEscapesEveryOtherByte) {
    for (const DecodeCase& c : kDecodeCases) {
        // For example E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC.
        EXPECT_EQ(toWide(c.narrow), c.wide) << c.narrow;
        // The way back explains the row ED B3 A9: decoded as a character it would be U+DCE9, which
        // encodes to the single byte E9, and the three original bytes would be lost.
        EXPECT_EQ(toNarrow(c.wide), c.narrow) << c.narrow;
    }
}

TEST(TextConversion, EveryStringOfOneOrTwoBytesSurvivesTheRoundTrip) {
    for (int a = 0; a < 256; ++a) {
        std::string one(1, static_cast<char>(a));
        ASSERT_EQ(toNarrow(toWide(one)), one) << a;
        for (int b = 0; b < 256; ++b) {
            std::string two = one + static_cast<char>(b);
            ASSERT_EQ(toNarrow(toWide(two)), two) << a << " " << b;
        }
    }
}

TEST(TextConversion, EveryLeadAndContinuationOfThreeAndFourBytesSurvives) {
    // The second byte runs 16 values past either end of the continuation range 80 to BF. The sweep
    // thus meets overlong forms after E0 and F0, surrogates after ED and values beyond U+10FFFF
    // after F4. After a three-byte lead the final BF is a stray byte.
    for (int lead = 0xE0; lead < 0x100; ++lead) {
        for (int c1 = 0x70; c1 < 0xD0; ++c1) {
            std::string s = {static_cast<char>(lead), static_cast<char>(c1), '\x80', '\xBF'};
            ASSERT_EQ(toNarrow(toWide(s)), s) << lead << " " << c1;
        }
    }
}

TEST(TextConversion, WideThatNoBytesCanCarryBecomesTheReplacementCharacter) {
    EXPECT_EQ(toNarrow(L"a\xD800z"), "a\xEF\xBF\xBDz");
    // Escapes stand for the bytes 80 to FF, so they span U+DC80 to U+DCFF; this value and the next
    // lie just outside. Byte 7F decodes as plain ASCII, so no input yields U+DC7F.
    EXPECT_EQ(toNarrow(L"\xDC7F"), "\xEF\xBF\xBD");
    EXPECT_EQ(toNarrow(L"\xDD00"), "\xEF\xBF\xBD");
    EXPECT_EQ(toNarrow(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

TEST(MultiByteToWideChar, FollowsTheWin32Conventions) {
    // Four bytes and the NUL become four wide characters: h, U+00E9, the escape U+DCFF and the
    // NUL.
    const char* src = "h\xC3\xA9\xFF";
    wchar_t buf[8];
    for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
        /* -1: up to and including the NUL, which is counted. */
        EXPECT_EQ(MultiByteToWideChar(cp, 0, src, -1, nullptr, 0), 4);
        // The '#' filling shows in the element after the result whether the call wrote more than
        // it counted.
        std::wmemset(buf, L'#', 8);
        ASSERT_EQ(MultiByteToWideChar(cp, 0, src, -1, buf, 8), 4);
        EXPECT_EQ(std::wstring(buf, 5), std::wstring(L"h\x00E9\xDCFF\0#", 5));
        /* An explicit length converts exactly that many bytes, with no NUL added. */
        std::wmemset(buf, L'#', 8);
        ASSERT_EQ(MultiByteToWideChar(cp, 0, src, 3, buf, 8), 2);
        EXPECT_EQ(std::wstring(buf, 3), L"h\x00E9#");
    }
    SetLastError(0);
    // Four elements are needed and three are offered, so the call fails instead of returning a
    // shortened text.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, src, -1, buf, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(MultiByteToWideChar, RejectsInvalidParameters) {
    wchar_t buf[4];
    // Each row breaks one rule. The last one differs from a size query, which also passes a null
    // destination but with a size of 0.
    struct Case {
        UINT cp;
        const char* src;
        int cb;
        wchar_t* dst;
        int cch;
    } cases[] = {
        {1252, "a", -1, buf, 4},    {CP_UTF8, nullptr, -1, buf, 4}, {CP_UTF8, "a", 0, buf, 4},
        {CP_UTF8, "a", -2, buf, 4}, {CP_UTF8, "a", -1, buf, -1},    {CP_UTF8, "a", -1, nullptr, 4},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.cp, 0, c.src, c.cb, c.dst, c.cch), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(WideCharToMultiByte, FollowsTheWin32Conventions) {
    // In UTF-8 this takes 1 + 2 + 1 bytes, and the NUL makes 5; the escape U+DCFF shrinks back to
    // the byte FF.
    const wchar_t* src = L"h\x00E9\xDCFF";
    char buf[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, src, -1, nullptr, 0, nullptr, nullptr), 5);
    std::memset(buf, '#', 8);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, src, -1, buf, 8, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(buf, 6), std::string("h\xC3\xA9\xFF\0#", 6));
    std::memset(buf, '#', 8);
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, src, 2, buf, 8, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(buf, 4), "h\xC3\xA9#");

    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, src, -1, buf, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(WideCharToMultiByte, ReportsTheDefaultCharacterOnlyForTheAnsiCodePage) {
    char buf[8];
    // Neither TRUE nor FALSE, so a call that leaves the flag alone fails the check.
    BOOL used = 7;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\xDCE9", 1, buf, 8, nullptr, &used), 1);
    EXPECT_EQ(used, FALSE);
    // A lone surrogate has no bytes of its own, so the three-byte replacement character is written
    // and reported as a default character, unlike the escape above.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\xD800", 1, buf, 8, nullptr, &used), 3);
    EXPECT_EQ(used, TRUE);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, buf, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 0, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
