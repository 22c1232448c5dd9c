/*
 * Tests the single-byte code page conversions. Single characters follow Windows-1252 in 0x80 to
 * 0x9F and map to themselves elsewhere. String converters report loss through an optional flag.
 * Fixed-buffer variants return -1 and an empty string when the result does not fit, and UTF-8
 * input that is malformed turns into U+FFFD.
 */
#include "platform/win/CodePage.h"

#include <gtest/gtest.h>

#include <string>

TEST(CodePage, Row80To9FAsWindows1252)
{
    // Byte 0x80 + i, as Windows maps it; the five undefined bytes keep their own value.
    const char16_t expected[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    for (unsigned i = 0; i < 32; ++i)
    {
        const unsigned char b = static_cast<unsigned char>(0x80 + i);
        EXPECT_EQ(AnsiCharToWide(b), expected[i]) << "byte 0x" << std::hex << unsigned(b);
        unsigned char back = 0;
        // Each mapped character must convert back to the byte it came from.
        EXPECT_TRUE(WideCharToAnsi(expected[i], &back));
        EXPECT_EQ(back, b);
    }
}

TEST(CodePage, EveryByteRoundTrips)
{
    for (unsigned b = 0; b < 256; ++b)
    {
        unsigned char back = 0;
        ASSERT_TRUE(WideCharToAnsi(AnsiCharToWide(static_cast<unsigned char>(b)), &back)) << b;
        EXPECT_EQ(back, b);
        // Outside 0x80 to 0x9F the wide value equals the byte.
        if (b < 0x80 || b >= 0xA0)
        {
            EXPECT_EQ(AnsiCharToWide(static_cast<unsigned char>(b)), b);
        }
    }
}

TEST(CodePage, DegreeSignIsTheSingleByteB0)
{
    EXPECT_EQ(AnsiCharToWide(0xB0), u'\u00B0');
    bool lossy = true;
    EXPECT_EQ(WideToAnsi(u"90\u00B0", &lossy), "90\xB0");
    EXPECT_FALSE(lossy);
    EXPECT_EQ(AnsiToWide("270\xB0"), u"270\u00B0");
    EXPECT_EQ(AnsiToUtf8("180\xB0"), "180\xC2\xB0");
}

// Each character with no byte becomes one '?' and sets lossy; a surrogate pair counts as one
// character, a lone surrogate as one too.
TEST(CodePage, CharactersWithoutAByteBecomeQuestionMarksAndReportLoss)
{
    struct
    {
        std::u16string wide;
        std::string ansi;
    } rows[] = {
        {u"\u0100", "?"},          // Latin A with macron
        {u"\u0080", "?"},          // the C1 control that 0x80 does not stand for
        {u"\u0391\u03A9", "??"},   // Greek
        {u"\u4E2D", "?"},          // CJK
        {u"a\U0001F600b", "a?b"}, // a surrogate pair is one character
        {u"\xD800x", "?x"},        // lone high surrogate
        {u"x\xDC00", "x?"},        // lone low surrogate
    };
    for (const auto& r : rows)
    {
        bool lossy = false;
        EXPECT_EQ(WideToAnsi(r.wide, &lossy), r.ansi);
        EXPECT_TRUE(lossy);
    }
    unsigned char b = 0;
    // A failed single conversion still writes '?'.
    EXPECT_FALSE(WideCharToAnsi(u'\u0100', &b));
    EXPECT_EQ(b, '?');
    // A genuine '?' is not a loss.
    bool lossy = true;
    EXPECT_EQ(WideToAnsi(u"a?", &lossy), "a?");
    EXPECT_FALSE(lossy);
}

TEST(CodePage, FixedBuffersNeverOverflow)
{
    char a[4];
    bool lossy = false;
    // "ab?" plus its terminator fills the 4 bytes exactly. "abcd" would need 5, so -1 comes back
    // with an empty string.
    EXPECT_EQ(WideToAnsiBuf(u"ab\u0100", a, sizeof a, &lossy), 3);
    EXPECT_STREQ(a, "ab?");
    EXPECT_TRUE(lossy);
    EXPECT_EQ(WideToAnsiBuf(u"abcd", a, sizeof a), -1);
    EXPECT_STREQ(a, "");
    WCHAR w[4];
    EXPECT_EQ(AnsiToWideBuf("\x80\xB0z", w, 4), 3);
    EXPECT_EQ(std::u16string(w), u"\u20AC\u00B0z");
    EXPECT_EQ(AnsiToWideBuf("abcd", w, 4), -1);
    EXPECT_EQ(w[0], 0);
    // A zero-sized buffer always gives -1.
    EXPECT_EQ(AnsiToWideBuf("x", w, 0), -1);
}

TEST(CodePage, Utf8RoundTripsAndReplacesMalformedInput)
{
    const std::u16string w = u"Gr\u00FC\u00DFe \u20AC \U0001F600";
    const std::string u8 = WideToUtf8(w);
    EXPECT_EQ(u8, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    bool lossy = true;
    EXPECT_EQ(Utf8ToWide(u8, &lossy), w);
    EXPECT_FALSE(lossy);

    struct
    {
        std::string in;
        std::u16string out;
    } bad[] = {
        {"a\x80z", u"a\uFFFDz"},            // stray continuation byte
        {"a\xE2\x82z", u"a\uFFFDz"},        // cut sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong lead byte
        {"\xED\xA0\x80", u"\uFFFD"},        // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},    // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},            // cut at the end
    };
    for (const auto& r : bad)
    {
        lossy = false;
        EXPECT_EQ(Utf8ToWide(r.in, &lossy), r.out);
        EXPECT_TRUE(lossy);
    }
    lossy = false;
    EXPECT_EQ(WideToUtf8(u"\xD800", &lossy), "\xEF\xBF\xBD");
    EXPECT_TRUE(lossy);
    // The euro sign maps to byte 0x80 and U+0100 has no byte, so it becomes '?'.
    EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC\xC4\x80", &lossy), "\x80?");
    EXPECT_TRUE(lossy);
    EXPECT_EQ(WideLength(u"abc"), 3u);
    // A null string has length 0.
    EXPECT_EQ(WideLength(nullptr), 0u);
}
