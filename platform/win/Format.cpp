/*
 * Implements the printf family by walking the format once in Run. Run parses each directive into a
 * Directive and hands the value to PutInteger, PutFloat, PutText or PutPadded, which emit one unit
 * at a time into a Sink. A Sink either stores into a fixed buffer while still counting past its
 * room, or appends to a string. That lets FormatInto tell a cut result from a whole one, and lets
 * FormatString grow without limit. The narrow and wide entry points are the same templates for
 * char and WCHAR.
 */
#include "platform/win/Format.h"

#include "platform/win/CodePage.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

namespace
{
// Collects output up to a capacity and counts everything that would have been written.
template <typename Ch> struct Sink
{
    Ch* buf;      // may be null (counting only)
    size_t room;  // units that may be stored, terminator excluded
    size_t total; // units produced
    // When set, all output is appended here and buf and room are ignored.
    std::basic_string<Ch>* str;

    // Stores only while total is below room, so the terminator slot is never written here; total
    // keeps counting, which is how callers learn the full length.
    void Put(Ch c)
    {
        if (str)
            *str += c;
        else if (buf && total < room)
            buf[total] = c;
        ++total;
    }
    void Fill(Ch c, long n)
    {
        for (; n > 0; --n)
            Put(c);
    }
};

struct Directive
{
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1; // -1: none
    enum Size { None, Char, Short, Long, LongLong, Pointer, LongDouble } size = None;
    bool wideSize = false;  // 'l' or 'w' before c / s
    bool narrowSize = false; // 'h' before c / s
};

template <typename Ch> void PutPadded(Sink<Ch>& out, const Directive& sp, const Ch* text, size_t len)
{
    // Example: width 5 and a 2-unit text give 3 units of padding; a text longer than the width is
    // never cut.
    const long pad = sp.width > static_cast<long>(len) ? sp.width - static_cast<long>(len) : 0;
    if (!sp.left)
        out.Fill(sp.zero ? Ch('0') : Ch(' '), pad);
    for (size_t i = 0; i < len; ++i)
        out.Put(text[i]);
    if (sp.left)
        out.Fill(Ch(' '), pad);
}

template <typename Ch>
void PutInteger(Sink<Ch>& out, const Directive& sp, char conv, unsigned long long mag, bool negative)
{
    // Digits are collected least significant first and printed in reverse below; 72 slots exceed
    // the 22 octal digits a 64-bit value can need.
    char digits[72];
    int nd = 0;
    const unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    const char* set = (conv == 'x') ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned long long v = mag; v; v /= base)
        digits[nd++] = set[v % base];
    // With the default precision 1, the value 0 gives nd 0 and one zero, so "0" is printed;
    // precision 0 prints nothing for it. Example: "%.3d" of 7 gives nd 1 and zeros 2, so "007".
    const int prec = sp.precision < 0 ? 1 : sp.precision;
    int zeros = prec > nd ? prec - nd : 0;
    // Octal with '#' needs a leading 0: 8 gives digits "10" and no zeros, so one is added to make
    // "010".
    if (conv == 'o' && sp.alt && zeros == 0 && (nd == 0 || digits[nd - 1] != '0'))
        zeros = 1;
    char prefix[3] = {};
    int np = 0;
    if (negative)
        prefix[np++] = '-';
    else if (conv == 'd' || conv == 'i')
    {
        if (sp.plus)
            prefix[np++] = '+';
        else if (sp.space)
            prefix[np++] = ' ';
    }
    // The 0x prefix is skipped for the value 0, so "%#x" of 0 prints just "0".
    if ((conv == 'x' || conv == 'X') && sp.alt && mag != 0)
    {
        prefix[np++] = '0';
        prefix[np++] = conv;
    }
    const long len = np + zeros + nd;
    long pad = sp.width > len ? sp.width - len : 0;
    // An explicit precision turns off '0' padding; zero padding goes after sign and prefix, e.g.
    // "%+06d" of 42: len 3, pad 3, giving "+00042".
    const bool zeroPad = sp.zero && !sp.left && sp.precision < 0;
    if (!sp.left && !zeroPad)
        out.Fill(Ch(' '), pad);
    for (int i = 0; i < np; ++i)
        out.Put(Ch(prefix[i]));
    if (zeroPad)
        out.Fill(Ch('0'), pad);
    out.Fill(Ch('0'), zeros);
    while (nd)
        out.Put(Ch(digits[--nd]));
    if (sp.left)
        out.Fill(Ch(' '), pad);
}

// Floating point through the C library under the "C" locale, so the point is always '.'.
locale_t CLocale()
{
    // Created once on first use and shared; uselocale in PutFloat switches only the calling
    // thread.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

template <typename Ch> void PutFloat(Sink<Ch>& out, const Directive& sp, char conv, double value)
{
    // Rebuilds the directive as a C pattern with '*' for width and precision and lets snprintf do
    // the conversion; a missing precision becomes 6.
    char pattern[32];
    int n = 0;
    pattern[n++] = '%';
    if (sp.left)
        pattern[n++] = '-';
    if (sp.plus)
        pattern[n++] = '+';
    if (sp.space)
        pattern[n++] = ' ';
    if (sp.alt)
        pattern[n++] = '#';
    if (sp.zero)
        pattern[n++] = '0';
    pattern[n++] = '*';
    pattern[n++] = '.';
    pattern[n++] = '*';
    pattern[n++] = conv;
    pattern[n] = 0;
    const int prec = sp.precision < 0 ? 6 : sp.precision;
    char small[512];
    std::string big;
    const locale_t old = uselocale(CLocale());
    int len = std::snprintf(small, sizeof small, pattern, sp.width, prec, value);
    const char* text = small;
    // snprintf returns the full length even when it cuts, so output of 512 characters or more is
    // formatted again into a buffer of exactly that size.
    if (len >= static_cast<int>(sizeof small))
    {
        big.resize(static_cast<size_t>(len) + 1);
        std::snprintf(big.data(), big.size(), pattern, sp.width, prec, value);
        text = big.data();
    }
    // The thread's previous locale is restored before any output is emitted.
    uselocale(old);
    for (int i = 0; i < len; ++i)
        out.Put(Ch(static_cast<unsigned char>(text[i])));
}

// Text of the caller's own width, or of the other width through Windows-1252.
template <typename Ch> void PutText(Sink<Ch>& out, const Directive& sp, const char* narrow, const WCHAR* wide)
{
    static const char kNull[] = "(null)";
    // Both sides are null only when the selected argument was null, since Run always passes one
    // side as nullptr.
    if (!narrow && !wide)
        narrow = kNull;
    size_t len = 0;
    std::basic_string<Ch> conv;
    const Ch* text = nullptr;
    if (narrow)
    {
        // Precision limits how many source units are read, so a precision-limited text need not be
        // terminated.
        while ((sp.precision < 0 || len < static_cast<size_t>(sp.precision)) && narrow[len])
            ++len;
        if constexpr (sizeof(Ch) == 1)
            text = narrow;
        else
        {
            conv = AnsiToWide(std::string_view(narrow, len));
            text = conv.data();
        }
    }
    else
    {
        while ((sp.precision < 0 || len < static_cast<size_t>(sp.precision)) && wide[len])
            ++len;
        if constexpr (sizeof(Ch) == 2)
            text = wide;
        else
        {
            conv = WideToAnsi(std::u16string_view(wide, len));
            text = conv.data();
            // The padding counts output units, so the length is taken from the converted text.
            len = conv.size();
        }
    }
    PutPadded(out, sp, text, len);
}

// Widths and precisions beyond this are refused as bad formats rather than padded for ages.
constexpr int kMaxField = 1 << 20;

template <typename Ch> bool IsDigit(Ch c)
{
    return c >= Ch('0') && c <= Ch('9');
}

// Returns false on a bad or unsupported conversion (formatting stops there).
template <typename Ch> bool Run(Sink<Ch>& out, const Ch* f, va_list args)
{
    constexpr bool kWide = sizeof(Ch) == 2;
    while (*f)
    {
        if (*f != Ch('%'))
        {
            out.Put(*f++);
            continue;
        }
        ++f;
        Directive sp;
        // Flags may come in any order and may repeat.
        for (;; ++f)
        {
            if (*f == Ch('-'))
                sp.left = true;
            else if (*f == Ch('+'))
                sp.plus = true;
            else if (*f == Ch(' '))
                sp.space = true;
            else if (*f == Ch('#'))
                sp.alt = true;
            else if (*f == Ch('0'))
                sp.zero = true;
            else
                break;
        }
        if (*f == Ch('*'))
        {
            ++f;
            int w = va_arg(args, int);
            if (w < 0)
            {
                sp.left = true;
                // INT_MIN has no positive counterpart, so it becomes INT_MAX, which the kMaxField
                // check below then refuses.
                w = w == -2147483647 - 1 ? 2147483647 : -w;
            }
            sp.width = w;
        }
        else
        {
            while (IsDigit(*f))
            {
                // Checked before each multiply so the width cannot overflow int; a value only just
                // over the limit is refused after the loop.
                if (sp.width > kMaxField)
                    return false;
                sp.width = sp.width * 10 + (*f++ - Ch('0'));
            }
        }
        if (sp.width > kMaxField)
            return false;
        if (*f == Ch('.'))
        {
            ++f;
            sp.precision = 0;
            if (*f == Ch('*'))
            {
                ++f;
                const int p = va_arg(args, int);
                // A negative '*' precision means none, as if no '.' had been given, while a bare
                // '.' means precision 0.
                sp.precision = p < 0 ? -1 : p;
            }
            else
            {
                while (IsDigit(*f))
                {
                    if (sp.precision > kMaxField)
                        return false;
                    sp.precision = sp.precision * 10 + (*f++ - Ch('0'));
                }
            }
        }
        if (sp.precision > kMaxField)
            return false;
        // Size prefix.
        if (*f == Ch('h'))
        {
            ++f;
            // 'h' marks the text as narrow for c and s and also sets the 16-bit integer size.
            sp.narrowSize = true;
            sp.size = Directive::Short;
            if (*f == Ch('h'))
            {
                ++f;
                sp.size = Directive::Char;
            }
        }
        else if (*f == Ch('l'))
        {
            ++f;
            sp.wideSize = true;
            sp.size = Directive::Long;
            if (*f == Ch('l'))
            {
                ++f;
                sp.size = Directive::LongLong;
            }
        }
        else if (*f == Ch('w'))
        {
            ++f;
            // 'w' only selects wide text; the integer size stays None.
            sp.wideSize = true;
        }
        else if (*f == Ch('I'))
        {
            ++f;
            // "I64" and "I32" are read whole; a lone 'I' means pointer-sized and the next
            // character is taken as the conversion.
            if (f[0] == Ch('6') && f[1] == Ch('4'))
            {
                f += 2;
                sp.size = Directive::LongLong;
            }
            else if (f[0] == Ch('3') && f[1] == Ch('2'))
            {
                f += 2;
                sp.size = Directive::Long;
            }
            else
                sp.size = Directive::Pointer;
        }
        else if (*f == Ch('z') || *f == Ch('t') || *f == Ch('j'))
        {
            ++f;
            sp.size = Directive::Pointer;
        }
        else if (*f == Ch('L'))
        {
            ++f;
            sp.size = Directive::LongDouble;
        }
        const Ch c = *f;
        // A format that ends inside a directive is bad.
        if (!c)
            return false;
        ++f;
        switch (c)
        {
        case Ch('%'):
            out.Put(Ch('%'));
            break;
        case Ch('d'):
        case Ch('i'):
        {
            long long v;
            switch (sp.size)
            {
            // Char and Short arguments arrive promoted to int and are cut back here; Long falls to
            // the default and reads an int, which keeps 'l' at 32 bits.
            case Directive::Char: v = static_cast<signed char>(va_arg(args, int)); break;
            case Directive::Short: v = static_cast<short>(va_arg(args, int)); break;
            case Directive::LongLong:
            case Directive::Pointer: v = va_arg(args, long long); break;
            default: v = va_arg(args, int); break;
            }
            // The magnitude is taken in unsigned arithmetic, so the most negative long long gives
            // 2^63 without signed overflow.
            const unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
            PutInteger(out, sp, 'd', mag, v < 0);
            break;
        }
        case Ch('u'):
        case Ch('o'):
        case Ch('x'):
        case Ch('X'):
        {
            unsigned long long v;
            switch (sp.size)
            {
            case Directive::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
            case Directive::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
            case Directive::LongLong:
            case Directive::Pointer: v = va_arg(args, unsigned long long); break;
            default: v = va_arg(args, unsigned); break;
            }
            PutInteger(out, sp, static_cast<char>(c), v, false);
            break;
        }
        case Ch('p'):
        {
            Directive ps = sp;
            // Fixed precision 16 and no '#' give 16 upper-case digits with no prefix, e.g. 0x1234
            // prints as "0000000000001234".
            ps.precision = 16;
            ps.alt = false;
            PutInteger(out, ps, 'X', reinterpret_cast<uintptr_t>(va_arg(args, void*)), false);
            break;
        }
        case Ch('c'):
        case Ch('C'):
        {
            // Own width unless the conversion or a prefix says the other one.
            const bool wide = sp.wideSize || (!sp.narrowSize && ((c == Ch('c')) == kWide));
            const int v = va_arg(args, int);
            Ch one;
            if (wide)
            {
                const WCHAR w = static_cast<WCHAR>(v);
                if constexpr (kWide)
                    one = w;
                else
                {
                    unsigned char b;
                    WideCharToAnsi(w, &b);
                    one = static_cast<Ch>(b);
                }
            }
            else
            {
                const unsigned char b = static_cast<unsigned char>(v);
                if constexpr (kWide)
                    one = AnsiCharToWide(b);
                else
                    one = static_cast<Ch>(b);
            }
            PutPadded(out, sp, &one, 1);
            break;
        }
        case Ch('s'):
        case Ch('S'):
        {
            const bool wide = sp.wideSize || (!sp.narrowSize && ((c == Ch('s')) == kWide));
            if (wide)
                PutText(out, sp, nullptr, va_arg(args, const WCHAR*));
            else
                PutText(out, sp, va_arg(args, const char*), nullptr);
            break;
        }
        case Ch('f'):
        case Ch('F'):
        case Ch('e'):
        case Ch('E'):
        case Ch('g'):
        case Ch('G'):
        case Ch('a'):
        case Ch('A'):
        {
            // A long double is narrowed to double before formatting, so digits beyond double's
            // precision are lost.
            const double v = sp.size == Directive::LongDouble ? static_cast<double>(va_arg(args, long double))
                                                         : va_arg(args, double);
            PutFloat(out, sp, static_cast<char>(c), v);
            break;
        }
        default:
            return false; // includes %n: never written through
        }
    }
    return true;
}

template <typename Ch> int FormatInto(Ch* buf, size_t size, const Ch* fmt, va_list args)
{
    // Without at least one unit there is nowhere to put the terminator, so nothing is written.
    if (!buf || size == 0)
        return -1;
    if (!fmt)
    {
        buf[0] = 0;
        return -1;
    }
    // Room is size - 1 so that the last slot stays free for the zero.
    Sink<Ch> out{buf, size - 1, 0, nullptr};
    const bool ok = Run(out, fmt, args);
    // Example: size 5 and "hello!" give total 6, so the buffer holds "hell" and the result is -1.
    const size_t end = out.total < size - 1 ? out.total : size - 1;
    buf[end] = 0;
    if (!ok || out.total > size - 1)
        return -1;
    return static_cast<int>(out.total);
}

template <typename Ch> std::basic_string<Ch> FormatString(const Ch* fmt, va_list args)
{
    std::basic_string<Ch> s;
    if (!fmt)
        return s;
    Sink<Ch> out{nullptr, 0, 0, &s};
    // Run's result is ignored, so a bad directive ends the string where formatting stopped.
    Run(out, fmt, args);
    return s;
}
} // namespace

int VFormatA(char* buf, size_t size, const char* fmt, va_list args)
{
    return FormatInto(buf, size, fmt, args);
}

int VFormatW(WCHAR* buf, size_t size, const WCHAR* fmt, va_list args)
{
    return FormatInto(buf, size, fmt, args);
}

int FormatA(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = VFormatA(buf, size, fmt, args);
    va_end(args);
    return r;
}

int FormatW(WCHAR* buf, size_t size, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = VFormatW(buf, size, fmt, args);
    va_end(args);
    return r;
}

std::string VStrFormatA(const char* fmt, va_list args)
{
    return FormatString(fmt, args);
}

std::u16string VStrFormatW(const WCHAR* fmt, va_list args)
{
    return FormatString(fmt, args);
}

std::string StrFormatA(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string s = VStrFormatA(fmt, args);
    va_end(args);
    return s;
}

std::u16string StrFormatW(const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::u16string s = VStrFormatW(fmt, args);
    va_end(args);
    return s;
}
