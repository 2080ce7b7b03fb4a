/* The narrow/wide conversions of the platform layer and of the library (toWide, toNarrow):
 * every byte string survives narrow to wide to narrow, through the internal functions, through
 * MultiByteToWideChar and WideCharToMultiByte with exactly sized buffers and through the
 * library's C-string conversions; a buffer one short is refused; every wide string of Unicode
 * scalar values survives wide to narrow to wide; a second round trip changes nothing; and the
 * default-character flag says exactly when a wide value had no narrow form. */
#include "Conversions.h"
#include "fuzz_support.h"
#include "internal.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string shownWide(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        char item[16];
        std::snprintf(item, sizeof item, "%X ", static_cast<unsigned>(c));
        out += item;
    }
    return out;
}

void narrowRoundTrip(const std::string& bytes) {
    const std::wstring wide = cvplat::narrowToWide(bytes.data(), bytes.size());
    const std::string back = cvplat::wideToNarrow(wide.data(), wide.size());
    FUZZ_CHECK(back == bytes, "narrow \"%s\" came back as \"%s\"", fuzz::shown(bytes).c_str(),
               fuzz::shown(back).c_str());
    if (bytes.empty() || bytes.size() > INT_MAX / 2)
        return;

    const int length = static_cast<int>(bytes.size());
    const int wideCount = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
    FUZZ_CHECK(wideCount == static_cast<int>(wide.size()), "size %d, expected %zu", wideCount,
               wide.size());
    std::vector<wchar_t> wideBuffer(static_cast<std::size_t>(wideCount));
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, wideBuffer.data(),
                                   wideCount) == wideCount,
               "conversion into an exact buffer failed");
    FUZZ_CHECK(std::wstring(wideBuffer.begin(), wideBuffer.end()) == wide,
               "API and internal conversion differ");
    if (wideCount > 1) {
        SetLastError(ERROR_SUCCESS);
        FUZZ_CHECK(MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, wideBuffer.data(),
                                       wideCount - 1) == 0 &&
                       GetLastError() == ERROR_INSUFFICIENT_BUFFER,
                   "a short buffer was accepted");
    }

    BOOL usedDefault = TRUE;
    const int narrowCount = WideCharToMultiByte(CP_ACP, 0, wideBuffer.data(), wideCount, nullptr, 0,
                                                nullptr, &usedDefault);
    FUZZ_CHECK(narrowCount == length, "narrow size %d, expected %d", narrowCount, length);
    FUZZ_CHECK(usedDefault == FALSE, "a round trip needed the default character");
    std::vector<char> narrowBuffer(static_cast<std::size_t>(narrowCount));
    FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, 0, wideBuffer.data(), wideCount, narrowBuffer.data(),
                                   narrowCount, nullptr, nullptr) == narrowCount,
               "conversion into an exact buffer failed");
    FUZZ_CHECK(std::string(narrowBuffer.begin(), narrowBuffer.end()) == bytes,
               "API round trip lost bytes");

    if (narrowCount > 1) {
        SetLastError(ERROR_SUCCESS);
        FUZZ_CHECK(WideCharToMultiByte(CP_UTF8, 0, wideBuffer.data(), wideCount,
                                       narrowBuffer.data(), narrowCount - 1, nullptr,
                                       nullptr) == 0 &&
                       GetLastError() == ERROR_INSUFFICIENT_BUFFER,
                   "a short narrow buffer was accepted");
    }

    // With -1 the terminating NUL is converted too (up to the first NUL of the text).
    const std::string upToNul = bytes.c_str();
    const std::wstring wideUpToNul = cvplat::narrowToWide(upToNul.data(), upToNul.size());
    FUZZ_CHECK(MultiByteToWideChar(CP_UTF8, 0, upToNul.c_str(), -1, nullptr, 0) ==
                   static_cast<int>(wideUpToNul.size()) + 1,
               "size with -1 is not the size with the NUL");

    // The library's conversions take C strings.
    const std::wstring libraryWide = toWide(upToNul);
    FUZZ_CHECK(libraryWide == wideUpToNul, "toWide differs from the layer for \"%s\"",
               fuzz::shown(upToNul).c_str());
    FUZZ_CHECK(toNarrow(libraryWide) == upToNul, "toNarrow(toWide(\"%s\")) lost bytes",
               fuzz::shown(upToNul).c_str());
}

bool isScalarValue(std::uint32_t cp) {
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

/* U+DC80 to U+DCFF: the wide form of a byte that is no part of valid UTF-8. */
bool isEscape(std::uint32_t cp) {
    return cp >= 0xDC80 && cp <= 0xDCFF;
}

void wideRoundTrip(const std::uint8_t* data, std::size_t size) {
    std::wstring wide;
    // Scalar values and escapes come back as they were, unless an escaped lead byte (C2 to F4)
    // is followed by an escaped continuation byte (80 to BF): together those bytes may be
    // valid UTF-8, which a narrow text cannot tell from the character itself.
    bool lossless = true, needsDefault = false;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t cp = static_cast<std::uint32_t>(data[i]) |
                           static_cast<std::uint32_t>(data[i + 1]) << 8 |
                           static_cast<std::uint32_t>(data[i + 2]) << 16 |
                           static_cast<std::uint32_t>(data[i + 3]) << 24;
        // Mostly plausible characters, with every kind of invalid value still reachable.
        if ((cp >> 28) != 0xF)
            cp &= 0x1FFFFF;
        wide.push_back(static_cast<wchar_t>(cp));
        const bool escape = isEscape(cp);
        if (!isScalarValue(cp) && !escape) {
            lossless = false;
            needsDefault = true;
        }
        if (escape && isEscape(previous) && previous >= 0xDCC2 && previous <= 0xDCF4 &&
            cp <= 0xDCBF)
            lossless = false;
        previous = cp;
    }
    const std::string narrow = cvplat::wideToNarrow(wide.data(), wide.size());
    const std::wstring back = cvplat::narrowToWide(narrow.data(), narrow.size());
    if (lossless) {
        FUZZ_CHECK(back == wide, "wide %s came back as %s", shownWide(wide).c_str(),
                   shownWide(back).c_str());
        const std::wstring upToNul = wide.c_str();
        FUZZ_CHECK(toWide(toNarrow(upToNul)) == upToNul, "the library lost wide %s",
                   shownWide(upToNul).c_str());
    }
    const std::string again = cvplat::wideToNarrow(back.data(), back.size());
    FUZZ_CHECK(again == narrow, "a second round trip changed \"%s\" into \"%s\"",
               fuzz::shown(narrow).c_str(), fuzz::shown(again).c_str());
    if (wide.empty())
        return;
    BOOL usedDefault = FALSE;
    const int count = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, &usedDefault);
    FUZZ_CHECK(count == static_cast<int>(narrow.size()), "size %d, expected %zu", count,
               narrow.size());
    FUZZ_CHECK((usedDefault != FALSE) == needsDefault, "default character flag %d for %s",
               usedDefault, shownWide(wide).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    narrowRoundTrip(std::string(reinterpret_cast<const char*>(data), size));
    wideRoundTrip(data, size);
    return 0;
}
