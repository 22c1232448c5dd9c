/*
 * Parse does the shared reading: it skips blanks, reads a sign and a base prefix, then collects
 * digits into a 64-bit magnitude held at no more than 2^32. ToUL and ToL turn that magnitude into
 * an unsigned or a signed 32-bit result, clamping and setting ERANGE on overflow. The six exported
 * readers are these two templates taken for WCHAR or char; the atol/atoi forms read base 10 and
 * report no end.
 */
#include "platform/win/Numbers.h"

#include <cerrno>

namespace
{
template <typename Ch> bool IsBlank(Ch c)
{
    return c == Ch(' ') || (c >= Ch('\t') && c <= Ch('\r'));
}

template <typename Ch> int DigitValue(Ch c)
{
    if (c >= Ch('0') && c <= Ch('9'))
        return static_cast<int>(c - Ch('0'));
    if (c >= Ch('a') && c <= Ch('z'))
        return static_cast<int>(c - Ch('a')) + 10;
    if (c >= Ch('A') && c <= Ch('Z'))
        return static_cast<int>(c - Ch('A')) + 10;
    // 99 is at least any allowed base, so the digit loop stops at any character that is not a
    // digit of the base.
    return 99;
}

// Reads the magnitude into a 64-bit value clamped just above 32 bits.
// Returns false when no digit was read (then *end = s).
template <typename Ch>
bool Parse(const Ch* s, Ch** end, int base, bool* negative, uint64_t* magnitude, bool* overflow)
{
    *negative = false;
    *magnitude = 0;
    *overflow = false;
    const Ch* p = s;
    // A null text or a bad base reads no digit: 0 is returned, end gets s, and errno is not set.
    if (!s || base < 0 || base == 1 || base > 36)
    {
        if (end)
            *end = const_cast<Ch*>(s);
        return false;
    }
    while (IsBlank(*p))
        ++p;
    if (*p == Ch('-') || *p == Ch('+'))
        *negative = *p++ == Ch('-');
    // The prefix counts only when a hex digit follows it: with base 0, "0xg" reads as octal "0"
    // and end points at the 'x'.
    if ((base == 0 || base == 16) && p[0] == Ch('0') && (p[1] == Ch('x') || p[1] == Ch('X')) &&
        DigitValue(p[2]) < 16)
    {
        p += 2;
        base = 16;
    }
    else if (base == 0)
        base = p[0] == Ch('0') ? 8 : 10;
    const Ch* digits = p;
    uint64_t v = 0;
    for (int d; (d = DigitValue(*p)) < base; ++p)
    {
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull)
        {
            *overflow = true;
            // Holding v at 2^32 means that v * 36 + 35 still fits in 64 bits, however many digits
            // follow.
            v = 0x100000000ull; // keep reading digits, the value stays out of range
        }
    }
    // A sign with no digit after it, as in "-" or "+z", leaves end at s and not after the sign.
    if (p == digits)
    {
        if (end)
            *end = const_cast<Ch*>(s);
        *negative = false;
        return false;
    }
    if (end)
        *end = const_cast<Ch*>(p);
    *magnitude = v;
    return true;
}

template <typename Ch> ULONG ToUL(const Ch* s, Ch** end, int base)
{
    bool neg, over;
    uint64_t mag;
    if (!Parse(s, end, base, &neg, &mag, &over))
        return 0;
    if (over)
    {
        errno = ERANGE;
        return kUlongMax;
    }
    const ULONG v = static_cast<ULONG>(mag);
    // The negation wraps modulo 2^32: "-1" gives 4294967295.
    return neg ? static_cast<ULONG>(0u - v) : v;
}

template <typename Ch> LONG ToL(const Ch* s, Ch** end, int base)
{
    bool neg, over;
    uint64_t mag;
    if (!Parse(s, end, base, &neg, &mag, &over))
        return 0;
    if (neg)
    {
        if (over || mag > 0x80000000ull)
        {
            errno = ERANGE;
            return kLongMin;
        }
        // The magnitude is negated as a 64-bit value, so "-2147483648" (a magnitude of 0x80000000)
        // gives kLongMin without a 32-bit overflow.
        return static_cast<LONG>(-static_cast<int64_t>(mag));
    }
    if (over || mag > 0x7FFFFFFFull)
    {
        errno = ERANGE;
        return kLongMax;
    }
    return static_cast<LONG>(mag);
}
} // namespace

ULONG WcsToUL(const WCHAR* s, WCHAR** end, int base)
{
    return ToUL(s, end, base);
}

LONG WcsToL(const WCHAR* s, WCHAR** end, int base)
{
    return ToL(s, end, base);
}

LONG WToL(const WCHAR* s)
{
    return ToL<WCHAR>(s, nullptr, 10);
}

ULONG StrToUL(const char* s, char** end, int base)
{
    return ToUL(s, end, base);
}

LONG StrToL(const char* s, char** end, int base)
{
    return ToL(s, end, base);
}

LONG AToL(const char* s)
{
    return ToL<char>(s, nullptr, 10);
}
