// printf-style formatting with the Windows rules, for narrow (ANSI) and wide (UTF-16) text.
//
//  - In narrow formats %s takes narrow text and %S wide text; in wide formats %s takes wide
//    text and %S narrow text. %hs is always narrow, %ls / %ws always wide (same for %c, %C).
//    Text crossing between the two goes through Windows-1252 ('?' for what it cannot hold).
//  - Size prefixes: hh 8 bits, h 16 bits, l 32 bits (never the LP64 long), ll / I64 64 bits,
//    I / z / t / j 64 bits (pointer-sized). Pass DWORD / LONG / INT for plain and 'l'
//    conversions, 64-bit values for 'll'.
//  - Flags - + space # 0, width and precision (also '*'), conversions d i u o x X c C s S
//    f F e E g G a A p %. A precision on an integer drops the '0' flag; precision 0 prints
//    nothing for the value 0. %p prints 16 upper-case hex digits. A null text prints "(null)".
//    %n is not supported (it writes nothing and stops the formatting); a width or precision
//    above 1,048,576 is a bad format.
//  - Floating-point output always uses '.', whatever the process locale says.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstdarg>
#include <cstddef>
#include <string>

// Formats into buf of size units. Never writes past buf[size - 1] and always terminates when
// size > 0. Result: units written without the zero; -1 when the text was cut to fit
// (the buffer then holds the first size - 1 units) or the format is bad.
int FormatA(char* buf, size_t size, const char* fmt, ...);
int VFormatA(char* buf, size_t size, const char* fmt, va_list args);
int FormatW(WCHAR* buf, size_t size, const WCHAR* fmt, ...);
int VFormatW(WCHAR* buf, size_t size, const WCHAR* fmt, va_list args);

// The whole formatted text, however long.
std::string StrFormatA(const char* fmt, ...);
std::string VStrFormatA(const char* fmt, va_list args);
std::u16string StrFormatW(const WCHAR* fmt, ...);
std::u16string VStrFormatW(const WCHAR* fmt, va_list args);

// Buffer forms sized by the array: FormatA(line, "%.1i", n).
template <size_t N> inline int FormatA(char (&buf)[N], const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = VFormatA(buf, N, fmt, args);
    va_end(args);
    return r;
}
template <size_t N> inline int FormatW(WCHAR (&buf)[N], const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = VFormatW(buf, N, fmt, args);
    va_end(args);
    return r;
}
