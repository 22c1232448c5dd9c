/*
 * Table tests for wide and narrow number readers that behave like the Windows C runtime, where
 * `LONG` and `ULONG` are 32 bits. An overflow clamps to the limit and sets `errno` to `ERANGE`,
 * and the end pointer shows how many units were read. A sign, `0x` or leading `0` counts only when
 * digits follow. `errno` is cleared before each read because the readers set it only on overflow.
 */
#include "platform/win/Numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace
{
struct UlRow
{
    std::u16string text;
    int base;
    ULONG value;
    // `used` is `end - text` in UTF-16 units; 0 means nothing was taken, leading blanks and sign
    // included.
    size_t used; // units read
    bool range;  // errno ERANGE
};
} // namespace

TEST(Numbers, WcsToULAsOnWindows)
{
    // Worked rows: "-1" reads 1 and negates it in 32-bit unsigned, giving 4294967295 with no range
    // error, and "-4294967295" gives 1. "019" in base 0 is octal, so 9 stops the read at value 1
    // after 2 units. In "0x" with base 16 no hex digit follows the x, so only the '0' is read.
    const UlRow rows[] = {
        {u"123", 10, 123, 3, false},
        {u"  \t\r\n\v\f42x", 10, 42, 9, false},
        {u"+7", 10, 7, 2, false},
        {u"-1", 10, 4294967295u, 2, false},
        {u"-4294967295", 10, 1, 11, false},
        {u"4294967295", 10, 4294967295u, 10, false},
        {u"4294967296", 10, 4294967295u, 10, true},
        {u"99999999999999999999999", 10, 4294967295u, 23, true},
        {u"-4294967296", 10, 4294967295u, 11, true},
        {u"0x1F", 0, 31, 4, false},
        {u"0X1f", 16, 31, 4, false},
        {u"1f", 16, 31, 2, false},
        {u"017", 0, 15, 3, false},
        {u"019", 0, 1, 2, false},
        {u"0x", 16, 0, 1, false},   // the '0' is the number, "x" is left
        {u"0xg", 0, 0, 1, false},
        {u"FFFFFFFF", 16, 4294967295u, 8, false},
        {u"100000000", 16, 4294967295u, 9, true},
        {u"z", 36, 35, 1, false},
        // No digits: 0 and the end at the very start, blanks and sign included.
        {u"", 10, 0, 0, false},
        {u"   ", 10, 0, 0, false},
        {u"  -", 10, 0, 0, false},
        {u"+x", 10, 0, 0, false},
        {u"\u0661", 10, 0, 0, false}, // only ASCII digits count
        {u"12", 1, 0, 0, false},      // bad base
    };
    for (const UlRow& r : rows)
    {
        errno = 0;
        WCHAR* end = nullptr;
        const ULONG v = WcsToUL(r.text.c_str(), &end, r.base);
        // Each UTF-16 unit is narrowed to a `char` only to label failure messages.
        const std::string shown(r.text.begin(), r.text.end());
        EXPECT_EQ(v, r.value) << shown;
        EXPECT_EQ(static_cast<size_t>(end - r.text.c_str()), r.used) << shown;
        EXPECT_EQ(errno == ERANGE, r.range) << shown;
    }
}

TEST(Numbers, WToLClampsAt32Bits)
{
    struct
    {
        std::u16string text;
        LONG value;
        bool range;
    } rows[] = {
        {u"  -17abc", -17, false},
        {u"+2147483647", 2147483647, false},
        {u"2147483648", 2147483647, true},
        {u"-2147483648", -2147483647 - 1, false},
        {u"-2147483649", -2147483647 - 1, true},
        {u"99999999999999999999", 2147483647, true},
        {u"0x10", 0, false}, // base 10 only
        {u"", 0, false},
        {u" - 5", 0, false},
    };
    for (const auto& r : rows)
    {
        errno = 0;
        EXPECT_EQ(WToL(r.text.c_str()), r.value) << std::string(r.text.begin(), r.text.end());
        EXPECT_EQ(errno == ERANGE, r.range) << std::string(r.text.begin(), r.text.end());
    }
    EXPECT_EQ(WToI(u"12"), 12);
    EXPECT_EQ(WToL(nullptr), 0);
}

TEST(Numbers, SignedWideAndNarrowReaders)
{
    WCHAR* wend = nullptr;
    const WCHAR* w = u" -0x7fffffff!";
    // The read stops at '!', just after the last hex digit.
    EXPECT_EQ(WcsToL(w, &wend, 16), -2147483647);
    EXPECT_EQ(*wend, u'!');

    char* end = nullptr;
    const char* s = "  4294967296 ";
    errno = 0;
    EXPECT_EQ(StrToUL(s, &end, 10), 4294967295u);
    EXPECT_EQ(errno, ERANGE);
    // 12 = two blanks plus ten digits; the overflowing digits are still read.
    EXPECT_EQ(end, s + 12);
    errno = 0;
    // Base 0 with "-1" wraps to the maximum without `ERANGE`, as in the wide reader.
    EXPECT_EQ(StrToUL("-1", nullptr, 0), 4294967295u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(StrToL("-2147483649", &end, 10), -2147483647 - 1);
    s = "abc";
    EXPECT_EQ(StrToL(s, &end, 10), 0);
    EXPECT_EQ(end, s);
    EXPECT_EQ(AToL("\t 42 "), 42);
    EXPECT_EQ(AToL("3000000000"), 2147483647);
    EXPECT_EQ(AToI("-3000000000"), -2147483647 - 1);
    EXPECT_EQ(AToL(""), 0);
}
