/*
 * Converts text among Windows-1252 bytes, UTF-16 and UTF-8 with no OS calls. Single bytes map to
 * themselves except 0x80-0x9F, which go through the 32-entry kRow80 table; the reverse direction
 * searches that table. Whole-string converters walk UTF-16 by code point through ForEachCodePoint
 * and, when given a lossy pointer, report whether any character was replaced. Conversions between
 * ANSI and UTF-8 pass through UTF-16. The buffer variants write a NUL-terminated result and return
 * its length, or -1 when it does not fit.
 */
#include "platform/win/CodePage.h"

namespace
{
// 0x80-0x9F of Windows-1252; the undefined bytes keep their own value as Windows maps them.
constexpr char16_t kRow80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Walks wide text by characters: a surrogate pair gives its code point, a lone surrogate itself.
template <typename Put> void ForEachCodePoint(std::u16string_view wide, Put put)
{
    for (size_t i = 0; i < wide.size(); ++i)
    {
        const char16_t c = wide[i];
        if (IsHighSurrogate(c) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1]))
        {
            // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            put(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00));
            // Skips the low surrogate just consumed, so the pair is reported once.
            ++i;
        }
        else
            put(char32_t(c));
    }
}

void PutUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
        // Example: U+00E9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 | 0x29).
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        // ForEachCodePoint never yields more than 0x10FFFF, so this lead byte stays at or below
        // 0xF4.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void PutUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000)
        out += static_cast<char16_t>(cp);
    else
    {
        // Example: 0x1F600 becomes 0xF600, which splits into 0xD83D and 0xDE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}
} // namespace

WCHAR AnsiCharToWide(unsigned char c)
{
    // Only this row differs from a plain byte-to-code-unit mapping.
    if (c >= 0x80 && c <= 0x9F)
        return kRow80[c - 0x80];
    return c;
}

bool WideCharToAnsi(WCHAR c, unsigned char* out)
{
    // Code units below 0x80 and in 0xA0-0xFF convert back unchanged.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
    {
        *out = static_cast<unsigned char>(c);
        return true;
    }
    // A linear search of the table; code units that the table maps to themselves (such as 0x81)
    // are found here.
    for (unsigned i = 0; i < 32; ++i)
    {
        if (kRow80[i] == c)
        {
            *out = static_cast<unsigned char>(0x80 + i);
            return true;
        }
    }
    *out = static_cast<unsigned char>(kAnsiDefaultChar);
    return false;
}

std::u16string AnsiToWide(std::string_view ansi)
{
    std::u16string out;
    out.reserve(ansi.size());
    for (char c : ansi)
        out += AnsiCharToWide(static_cast<unsigned char>(c));
    return out;
}

std::string WideToAnsi(std::u16string_view wide, bool* lossy)
{
    std::string out;
    out.reserve(wide.size());
    bool lost = false;
    ForEachCodePoint(wide, [&](char32_t cp) {
        // A surrogate pair becomes a single default byte, so the output can be shorter than the
        // input.
        unsigned char b = static_cast<unsigned char>(kAnsiDefaultChar); // one character beyond 16 bits, one '?'
        if (cp > 0xFFFF || !WideCharToAnsi(static_cast<char16_t>(cp), &b))
            lost = true;
        out += static_cast<char>(b);
    });
    if (lossy)
        *lossy = lost;
    return out;
}

int AnsiToWideBuf(const char* src, WCHAR* dst, size_t dstCount)
{
    // Nothing is written when there is no buffer; a null src yields an empty string and returns 0.
    if (!dst || dstCount == 0)
        return -1;
    size_t n = 0;
    if (src)
    {
        for (; src[n]; ++n)
        {
            // Keeps one slot for the terminator. With dstCount 4, "abc" fits, but "abcd" fails at
            // n = 3 and leaves an empty string.
            if (n + 1 >= dstCount)
            {
                dst[0] = 0;
                return -1;
            }
            dst[n] = AnsiCharToWide(static_cast<unsigned char>(src[n]));
        }
    }
    dst[n] = 0;
    return static_cast<int>(n);
}

int WideToAnsiBuf(const WCHAR* src, char* dst, size_t dstCount, bool* lossy)
{
    // Cleared first so that an early -1 for a bad buffer never leaves the flag unset.
    if (lossy)
        *lossy = false;
    if (!dst || dstCount == 0)
        return -1;
    const std::string s = WideToAnsi(src ? std::u16string_view(src) : std::u16string_view(), lossy);
    // The whole string is converted before the size check, so on overflow the lossy flag still
    // reflects that conversion.
    if (s.size() + 1 > dstCount)
    {
        dst[0] = 0;
        return -1;
    }
    s.copy(dst, s.size());
    dst[s.size()] = 0;
    return static_cast<int>(s.size());
}

std::u16string Utf8ToWide(std::string_view utf8, bool* lossy)
{
    std::u16string out;
    out.reserve(utf8.size());
    bool lost = false;
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n)
    {
        const unsigned char b0 = static_cast<unsigned char>(utf8[i]);
        if (b0 < 0x80)
        {
            out += static_cast<char16_t>(b0);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // 0xC0, 0xC1, 0xF5-0xFF and stray continuation bytes leave len at 0 and become one
        // replacement each.
        if (b0 >= 0xC2 && b0 <= 0xDF)
            len = 2, cp = b0 & 0x1F, min = 0x80;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
            len = 3, cp = b0 & 0x0F, min = 0x800;
        else if (b0 >= 0xF0 && b0 <= 0xF4)
            len = 4, cp = b0 & 0x07, min = 0x10000;
        int got = 1;
        if (len)
        {
            // Stops at the first byte that is not a continuation byte, so that byte starts the
            // next sequence.
            while (got < len && i + got < n)
            {
                const unsigned char b = static_cast<unsigned char>(utf8[i + got]);
                if ((b & 0xC0) != 0x80)
                    break;
                cp = (cp << 6) | (b & 0x3F);
                ++got;
            }
        }
        // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800), and the upper bound
        // rejects F4 90 80 80, which decodes to 0x110000.
        if (!len || got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        {
            // Malformed: one replacement for the lead byte and the continuation bytes read.
            out += u'\xFFFD';
            lost = true;
            // Advances past the lead byte and only the continuation bytes actually read.
            i += got;
            continue;
        }
        PutUtf16(out, cp);
        i += len;
    }
    if (lossy)
        *lossy = lost;
    return out;
}

std::string WideToUtf8(std::u16string_view wide, bool* lossy)
{
    std::string out;
    out.reserve(wide.size());
    bool lost = false;
    ForEachCodePoint(wide, [&](char32_t cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) // a lone surrogate
        {
            PutUtf8(out, 0xFFFD);
            lost = true;
        }
        else
            PutUtf8(out, cp);
    });
    if (lossy)
        *lossy = lost;
    return out;
}

std::string AnsiToUtf8(std::string_view ansi)
{
    // Every ANSI byte maps to a character, so this path never reports loss.
    return WideToUtf8(AnsiToWide(ansi));
}

std::string Utf8ToAnsi(std::string_view utf8, bool* lossy)
{
    bool bad = false;
    const std::u16string w = Utf8ToWide(utf8, &bad);
    bool lost = false;
    std::string out = WideToAnsi(w, &lost);
    // U+FFFD has no ANSI form, so malformed UTF-8 also counts as lost in the second stage.
    if (lossy)
        *lossy = bad || lost;
    return out;
}

size_t WideLength(const WCHAR* s)
{
    size_t n = 0;
    // A null pointer counts as an empty string.
    if (s)
        while (s[n])
            ++n;
    return n;
}
