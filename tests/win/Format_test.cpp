/*
 * Tests the library's printf-style formatter in its narrow forms (FormatA, VFormatA, StrFormatA)
 * and wide forms (FormatW, VFormatW, StrFormatW). Table rows pair a format and arguments, wrapped
 * by NROW or WROW in a capture-less lambda, with the expected text and the source line. The runner
 * calls each lambda and names the line on failure. Further tests pin down truncation into short
 * buffers, the -1 result, refused conversions, and how wide and narrow text arguments pass through
 * the ANSI code page.
 */
#include "platform/win/Format.h"

#include "platform/win/CodePage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// expected keeps the literal's full length from sizeof, so NROW's first argument must be a string
// literal.
struct NarrowRow
{
    const char* format;
    std::string expected;
    std::string (*run)();
    int line;
};

// Besides returning the text, it checks that the count returned matches the written length; texts
// must stay under 600 characters.
std::string Buffered(const char* fmt, ...)
{
    char buf[600];
    va_list args;
    va_start(args, fmt);
    const int n = VFormatA(buf, sizeof buf, fmt, args);
    va_end(args);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf))) << fmt;
    return std::string(buf);
}

// The lambda captures nothing, so fmt and the arguments must be constants usable inside it;
// __LINE__ records where the row sits.
#define NROW(expected, fmt, ...) NarrowRow{fmt, std::string(expected, sizeof(expected) - 1), [] { return Buffered(fmt, __VA_ARGS__); }, __LINE__}

// The format strings the system's log and report texts use, with values as they come up there.
const std::vector<NarrowRow>& SystemRows()
{
    // Notable rows: a bare "." means precision 0, so "%1.lu" prints 0 as one space; hh keeps the
    // low byte, so 0x1FF gives "FF"; 59.999 rounds to "60.00"; %S converts wide text to ANSI,
    // giving '?' for U+0100.
    static const std::vector<NarrowRow> rows = {
        NROW("0", "%.1i", 0),
        NROW("-5", "%.1i", -5),
        NROW("Display 3\r\n", "Display %.1i\r\n", 3),
        NROW("[-1 MB]", "[%.1i MB]", -1),
        NROW("  -12", "%5.1i", -12),
        NROW("    0", "%5.1i", 0),
        NROW("123456", "%5.1i", 123456),
        NROW("( 1920 x    0 )", "( %4.1i x %4.1i )", 1920, 0),
        NROW("Overlap: (  -10,     0 )", "Overlap: ( %4.1i,  %4.1i )", -10, 0),
        NROW("   7", "%4.1u", 7u),
        NROW(" 3", "%2.1u", 3u),
        NROW("12", "%2.1u", 12u),
        NROW(" 7. ID", "%2.1llu. ID", 7ull),
        NROW("12. ID", "%2.1llu. ID", 12ull),
        NROW("18446744073709551615", "%.1llu", 18446744073709551615ull),
        NROW("4294967295", "%.1lu", 4294967295u),
        NROW("0", "%.1lu", 0u),
        NROW(" ", "%1.lu", 0u),
        NROW("5", "%1.lu", 5u),
        NROW("2024-03-07 09:05:00", "%.4u-%.2u-%.2u %.2u:%.2u:%.2u", 2024u, 3u, 7u, 9u, 5u, 0u),
        NROW("0007", "%.4u", 7u),
        NROW("Used Driver version: 535.98", "Used Driver version: %.3u.%.2u", 535u, 98u),
        NROW("Used Driver version: 470.05", "Used Driver version: %.3u.%.2u", 470u, 5u),
        NROW("3x2 Mosaic", "%.1ux%.1u Mosaic", 3u, 2u),
        NROW("0A", "%02hhX", 0x0A),
        NROW("FF", "%02hhX", 0x1FF),
        NROW("00", "%02hhX", 0),
        NROW("0x1000", "0x%.1x", 0x1000u),
        NROW("0x0", "0x%.1x", 0u),
        NROW("0x1D2E3F4A5B", "0x%llX", 0x1D2E3F4A5Bull),
        NROW("-1", "%.1lli", -1ll),
        NROW("4294967296", "%.1lli", 4294967296ll),
        NROW("timing: [ 1920 x 1080 @ 59.94] ", "timing: [ %.1u x %.1u @ %.2f] ", 1920u, 1080u, 59940 / 1000.0),
        NROW("60.00", "%.2f", 59.999),
        NROW("-2147483648", "%d", -2147483647 - 1),
        NROW("4294967295", "%u", 0xFFFFFFFFu),
        NROW("             Apply() failed.\r\n", "             %s %s.\r\n", "Apply()", "failed"),
        NROW("Information: Apply() finished with NV status: \"OK\"\r\n",
             "Information: %s finished with NV status: \"%s\"\r\n", "Apply()", "OK"),
        NROW("ERROR: Blending texture has wrong size: ( -1 x 20 ), must be ( 1920 x 1080 ) \r\n",
             "ERROR: Blending texture has wrong size: ( %.1i x %.1i ), must be ( %.1u x %.1u ) \r\n", -1, 20, 1920u,
             1080u),
        NROW("Create feature data file for: grid \xB0?.\r\n", "Create feature data file for: %S.\r\n",
             u"grid \u00B0\u0100"),
    };
    return rows;
}

// Every other conversion, flag, width and precision the formatter offers.
const std::vector<NarrowRow>& GeneralRows()
{
    // A precision turns off the 0 flag ("%05.1d" pads with spaces); a negative * width
    // left-justifies and a negative * precision counts as none; "%hd" of 70000 gives 70000 - 65536
    // = 4464; "%hhd" of 200 gives -56; %C gives '?' for a character with no ANSI form.
    static const std::vector<NarrowRow> rows = {
        NROW("42   |", "%-5d|", 42),
        NROW("+5", "%+d", 5),
        NROW(" 5", "% d", 5),
        NROW("+5", "%+ d", 5),
        NROW("-0042", "%05d", -42),
        NROW("   42", "%05.1d", 42),
        NROW("   7|", "%*d|", 4, 7),
        NROW("7   |", "%-*d|", 4, 7),
        NROW("7   |", "%*d|", -4, 7),
        NROW("  007", "%*.*d", 5, 3, 7),
        NROW("0", "%.*d", -1, 0),
        NROW("", "%.0d", 0),
        NROW("abc", "%.*s", 3, "abcdef"),
        NROW("0xff", "%#x", 255u),
        NROW("0XFF", "%#X", 255u),
        NROW("0", "%#x", 0u),
        NROW("0x00ff", "%#06x", 255u),
        NROW("10", "%o", 8u),
        NROW("010", "%#o", 8u),
        NROW("0", "%#.0o", 0u),
        NROW("4464", "%hd", 70000),
        NROW("65535", "%hu", -1),
        NROW("-56", "%hhd", 200),
        NROW("-1", "%ld", -1),
        NROW("ffffffff", "%lx", 0xFFFFFFFFu),
        NROW("-1", "%li", -1),
        NROW("1099511627776", "%I64u", 1ull << 40),
        NROW("1099511627776", "%zu", static_cast<size_t>(1) << 40),
        NROW("A", "%c", 'A'),
        NROW("  x", "%3c", 'x'),
        NROW("\x80", "%C", 0x20AC),
        NROW("?", "%C", 0x0100),
        NROW("\x80", "%lc", 0x20AC),
        NROW("   ab|", "%5s|", "ab"),
        NROW("ab   |", "%-5s|", "ab"),
        NROW("000ab", "%05s", "ab"),
        NROW("a", "%.1s", "ab"),
        NROW("(null)", "%s", static_cast<const char*>(nullptr)),
        NROW("wide", "%ls", u"wide"),
        NROW("narrow", "%hs", "narrow"),
        NROW("\x80\x81\x8D", "%S", u"\u20AC\u0081\u008D"),
        NROW("1.234568e+04", "%e", 12345.678),
        NROW("1.2E-03", "%.1E", 0.00123),
        NROW("0.0001", "%g", 0.0001),
        NROW("1e-05", "%g", 0.00001),
        NROW("100000", "%g", 100000.0),
        NROW("1e+06", "%g", 1000000.0),
        NROW("     3.142|", "%10.3f|", 3.14159),
        NROW("3.142     |", "%-10.3f|", 3.14159),
        NROW("+003.1", "%+06.1f", 3.14159),
        NROW("-0.5", "%.1f", -0.5),
        NROW("2.", "%#.0f", 2.0),
        NROW("0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
        NROW("100%", "%d%%", 100),
    };
    return rows;
}

// The format and line go into the failure message, since rows share one EXPECT.
void RunRows(const std::vector<NarrowRow>& rows)
{
    for (const NarrowRow& r : rows)
        EXPECT_EQ(r.run(), r.expected) << "format \"" << r.format << "\" (line " << r.line << ")";
}
} // namespace

TEST(FormatNarrow, SystemFormatStrings)
{
    RunRows(SystemRows());
}

TEST(FormatNarrow, ConversionsFlagsWidthsPrecisions)
{
    RunRows(GeneralRows());
}

// A 5000-character argument goes past any fixed buffer used above, so the string form must size
// its result itself; a null format yields an empty string.
TEST(FormatNarrow, StringFormMatchesBufferForm)
{
    EXPECT_EQ(StrFormatA("%5.1i|%2.1llu|%02hhX|%S", -3, 4ull, 0xAB, u"\u00B0"), "   -3| 4|AB|\xB0");
    const std::string big(5000, 'x');
    EXPECT_EQ(StrFormatA("<%s>", big.c_str()), "<" + big + ">");
    EXPECT_EQ(StrFormatA(nullptr), "");
}

TEST(FormatNarrow, NeverWritesPastTheBuffer)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Cut: the first size - 1 characters, terminated, result -1.
    EXPECT_EQ(FormatA(buf, 5, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(buf, "abcd");
    // Only the first five bytes may be written; byte 5 keeps its '#'.
    EXPECT_EQ(buf[5], '#');
    // Exactly fitting text with its zero.
    EXPECT_EQ(FormatA(buf, 5, "%.1i", 1234), 4);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(FormatA(buf, 5, "%.1i", 12345), -1);
    // Five digits need six bytes, so the result is -1 with the first four digits kept.
    EXPECT_STREQ(buf, "1234");
    // Cut inside padding and inside a float.
    EXPECT_EQ(FormatA(buf, 4, "%10d", 1), -1);
    EXPECT_STREQ(buf, "   ");
    EXPECT_EQ(FormatA(buf, 4, "%.3f", 3.14159), -1);
    EXPECT_STREQ(buf, "3.1");
    // Size 1 holds only the zero, size 0 touches nothing.
    EXPECT_EQ(FormatA(buf, 1, "x"), -1);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = '#';
    EXPECT_EQ(FormatA(buf, 0, "x"), -1);
    EXPECT_EQ(buf[0], '#');
    // The array form takes its size from the array.
    char line[4];
    EXPECT_EQ(FormatA(line, "%s", "abcdef"), -1);
    EXPECT_STREQ(line, "abc");
}

// Each refused conversion returns -1; for %n the text before it is kept and n stays 0, and widths
// or precisions of 2000000 are refused.
TEST(FormatNarrow, BadConversionsStop)
{
    char buf[32];
    int n = 0;
    EXPECT_EQ(FormatA(buf, sizeof buf, "ab%n", &n), -1);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(FormatA(buf, sizeof buf, "ab%"), -1);
    EXPECT_EQ(FormatA(buf, sizeof buf, "ab%q", 1), -1);
    EXPECT_EQ(FormatA(buf, sizeof buf, "%2000000d", 1), -1);
    EXPECT_EQ(FormatA(buf, sizeof buf, "%*d", 2000000, 1), -1);
    EXPECT_EQ(FormatA(buf, sizeof buf, "%.*f", 2000000, 1.0), -1);
    // A precision of 300 is still allowed: "1." plus 300 zeros is 302 characters.
    EXPECT_EQ(StrFormatA("%.300f", 1.0).size(), 302u);
}

namespace
{
// Holds no format, so a failing wide row is named by its line alone.
struct WideRow
{
    std::u16string expected;
    std::u16string (*run)();
    int line;
};

std::u16string WBuffered(const WCHAR* fmt, ...)
{
    WCHAR buf[300];
    va_list args;
    va_start(args, fmt);
    // The size is passed in WCHAR elements, not bytes.
    const int n = VFormatW(buf, sizeof buf / sizeof buf[0], fmt, args);
    va_end(args);
    std::u16string s(buf);
    EXPECT_EQ(n, static_cast<int>(s.size()));
    return s;
}

#define WROW(expected, fmt, ...) WideRow{expected, [] { return WBuffered(fmt, __VA_ARGS__); }, __LINE__}
} // namespace

TEST(FormatWide, TextArgumentsFollowTheWindowsRules)
{
    // In the wide forms %s and %c take wide text while %S and %C take narrow text converted from
    // ANSI; %hs always takes narrow and %ls and %ws wide; "%4.2s" cuts "abc" to two characters,
    // then pads to four.
    const std::vector<WideRow> rows = {
        WROW(u"Could not initialize NV API \"NVAPI_LIBRARY_NOT_FOUND\"", u"Could not initialize NV API \"%S\"",
             "NVAPI_LIBRARY_NOT_FOUND"),
        WROW(u"Select file for: 3x2 \u00B0\u20AC", u"Select file for: %S", "3x2 \xB0\x80"),
        WROW(u"Display: \"Unknown\"", u"Display: \"%S\"", "Unknown"),
        WROW(u"wide \u0100", u"%s", u"wide \u0100"),
        WROW(u"narrow", u"%hs", "narrow"),
        WROW(u"wide", u"%ls", u"wide"),
        WROW(u"wide", u"%ws", u"wide"),
        WROW(u"  ab|", u"%4.2s|", u"abc"),
        WROW(u"(null)", u"%s", static_cast<const WCHAR*>(nullptr)),
        WROW(u"\u20AC", u"%c", u'\u20AC'),
        WROW(u"\u20AC", u"%C", '\x80'),
        WROW(u"  -12|12|0A|0x1f", u"%5.1i|%2.1llu|%02hhX|0x%.1x", -12, 12ull, 10, 0x1Fu),
        WROW(u"59.94", u"%.2f", 59.94),
        WROW(u"4294967295", u"%lu", 0xFFFFFFFFu),
    };
    for (const WideRow& r : rows)
        EXPECT_EQ(WideToUtf8(r.run()), WideToUtf8(r.expected)) << "line " << r.line;
}

TEST(FormatWide, BufferAndStringForms)
{
    WCHAR buf[6];
    for (WCHAR& c : buf)
        c = u'#';
    // Size 4 keeps "abc" plus the terminator and leaves buf[4] untouched.
    EXPECT_EQ(FormatW(buf, 4, u"%s", u"abcdef"), -1);
    EXPECT_TRUE(std::u16string(buf) == u"abc");
    EXPECT_EQ(buf[4], u'#');
    // The array form reads the size 6 from buf, so five digits and the terminator fit exactly.
    EXPECT_EQ(FormatW(buf, u"%.1u", 12345u), 5);
    EXPECT_TRUE(std::u16string(buf) == u"12345");
    EXPECT_TRUE(StrFormatW(u"%s=%S %.1i", u"k", "v", 7) == u"k=v 7");
}
