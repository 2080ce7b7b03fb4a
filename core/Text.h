/* Paths and texts between narrow (the ANSI code page) and wide, through the system's one
   pair of conversions, and the case changes of the C locale. */
#ifndef CORVANE_CORE_TEXT_H
#define CORVANE_CORE_TEXT_H

#include "Platform.h"

#include <string>

/* Narrow (ANSI code page) to UTF-16 and back, through the system's conversion. */
std::wstring toWide(const char* text);
std::wstring toWide(const std::string& text);
std::string toNarrow(const wchar_t* text);
std::string toNarrow(const std::wstring& text);
/* Appends the narrow form of text to out (nothing for a text that does not convert), with at
   most one allocation: for joining a directory and an entry name without a temporary. */
void appendNarrow(std::string& out, const wchar_t* text);

/* ASCII-only case changes, as the C locale gives them whatever the host set. */
std::string toUpperAscii(std::string text);
std::string toLowerAscii(std::string text);

#endif
