// Text conversions: the ANSI code page is always Windows-1252, wide text is UTF-16,
// and the file system speaks UTF-8.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstddef>
#include <string>
#include <string_view>

// Byte the ANSI code page uses for '?' when a character has none of its own.
constexpr char kAnsiDefaultChar = '?';

// The UTF-16 unit of one Windows-1252 byte. Every byte maps; the five bytes Windows-1252
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to U+0081 etc., as Windows does.
WCHAR AnsiCharToWide(unsigned char c);

// The Windows-1252 byte of one UTF-16 unit; false (and *out = '?') when there is none.
bool WideCharToAnsi(WCHAR c, unsigned char* out);

// Whole texts. A surrogate pair or a lone surrogate becomes one '?'.
// *lossy (when given) tells whether any character had no byte.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide, bool* lossy = nullptr);

// Zero-terminated forms into fixed buffers. They never write past dstCount units and always
// terminate when dstCount > 0. Result: units written without the zero, or -1 when the text
// did not fit (nothing is cut silently: the buffer then holds the empty text).
// WideToAnsiBuf sets *lossy (when given) as above.
int AnsiToWideBuf(const char* src, WCHAR* dst, size_t dstCount);
int WideToAnsiBuf(const WCHAR* src, char* dst, size_t dstCount, bool* lossy = nullptr);

// UTF-8 <-> UTF-16 for file names and outside text. Malformed input becomes U+FFFD;
// *lossy (when given) tells whether that happened.
std::u16string Utf8ToWide(std::string_view utf8, bool* lossy = nullptr);
std::string WideToUtf8(std::u16string_view wide, bool* lossy = nullptr);

// ANSI <-> UTF-8 (never lossy from ANSI; to ANSI as WideToAnsi).
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8, bool* lossy = nullptr);

// Length of a zero-terminated wide text (wcslen); 0 for null.
size_t WideLength(const WCHAR* s);
