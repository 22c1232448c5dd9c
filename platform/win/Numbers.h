// Number reading as the Windows C run-time does it, with its 32-bit long.
//
//  - Leading blanks (space, tab, CR, LF, VT, FF) are skipped, then one optional '+' or '-'.
//  - Base 0: "0x"/"0X" means 16, a leading '0' means 8, else 10. Base 16 accepts "0x" too.
//  - No digits: result 0 and *end = the start of the text.
//  - Unsigned readers: a '-' negates the value modulo 2^32 ("-1" gives 4294967295);
//    overflow gives ULONG_MAX (4294967295) and errno ERANGE.
//  - Signed readers: overflow gives LONG_MAX or LONG_MIN (32-bit) and errno ERANGE.
//  - errno is left alone when nothing overflows.
#pragma once

#include "platform/win/WinTypes.h"

constexpr ULONG kUlongMax = 0xFFFFFFFFu;
constexpr LONG kLongMax = 0x7FFFFFFF;
constexpr LONG kLongMin = -kLongMax - 1;

// wcstoul / wcstol; end (when given) receives the first unread unit.
ULONG WcsToUL(const WCHAR* s, WCHAR** end, int base);
LONG WcsToL(const WCHAR* s, WCHAR** end, int base);
// _wtol / _wtoi (base 10, clamped as wcstol).
LONG WToL(const WCHAR* s);
inline INT WToI(const WCHAR* s)
{
    return WToL(s);
}

// Narrow forms: strtoul / strtol / atol / atoi.
ULONG StrToUL(const char* s, char** end, int base);
LONG StrToL(const char* s, char** end, int base);
LONG AToL(const char* s);
inline INT AToI(const char* s)
{
    return AToL(s);
}
