/*
 * Tests the low-level readers ReadWarpTexture, ReadWarpHeader and ReadBitmap. Each reads from a
 * FILE* through a look-ahead buffer of kLookAheadSize bytes, with `valid` counting bytes already
 * held in it from an earlier call. The Reader fixture opens a temporary file of built bytes and
 * resets `valid` for each one, then frees the texture and closes the file at the end. Checks cover
 * header-size defaults, row order, the file position after success or refusal, and that bytes of a
 * failed header stay in the buffer for the next reader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/warpblend/WarpTestFiles.h"
#include "warpblend/WarpFormats.h"

using namespace warpgen;

namespace
{
struct Reader : ::testing::Test
{
    // One buffer is shared by all readers; valid carries its leftover byte count from one call to
    // the next.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kLookAheadSize);
    uint64_t valid = 0;
    Texture t{};
    FILE* file = nullptr;

    void Open(const Bytes& bytes)
    {
        if (file)
            std::fclose(file);
        file = MemoryFile(bytes);
        ASSERT_NE(file, nullptr);
        // A new file has nothing read yet, so leftovers of the last one must not count.
        valid = 0;
    }
    long Pos() const { return std::ftell(file); }
    void TearDown() override
    {
        FreeTexture(t);
        if (file)
            std::fclose(file);
    }
    // Copies t.data without a null check, so it is only called after a successful read.
    std::vector<float> Floats() const
    {
        std::vector<float> f(t.size / 4);
        std::memcpy(f.data(), t.data, t.size);
        return f;
    }
};

// A field of 0 takes the magic's default, and 379 is too small for any header so the default
// stays. Any other value is taken as given, even below or above the default (wpx4 with 380, wpx2
// with 6040).
TEST_F(Reader, HeaderSizeDefaultsPerMagic)
{
    struct Case
    {
        const char* magic;
        uint32_t field;
        uint32_t expected;
    } cases[] = {
        {"wpx0", 0, 380},     {"wpx2", 0, 4484},    {"wpx3", 0, 5380},    {"wpx4", 0, 6040},
        {"wpx3", 379, 5380},  {"wpx0", 5784, 5784}, {"wpx4", 380, 380},   {"wpx2", 6040, 6040},
    };
    for (const Case& c : cases)
    {
        WarpEntrySpec e;
        e.magic = c.magic;
        e.headerSizeField = c.field;
        const Bytes bytes = BuildWarpEntry(e);
        Open(bytes);
        uint32_t headerSize = 0;
        ASSERT_TRUE(ReadWarpTexture(t, valid, headerSize, buffer.data(), file)) << c.magic << " " << c.field;
        EXPECT_EQ(headerSize, c.expected);
        EXPECT_EQ(LoadU32(buffer.data() + kWarpOffHeaderSize), c.expected); // default written back
        EXPECT_EQ(valid, 0u);
        // After success the whole entry is consumed and nothing is left in the buffer.
        EXPECT_EQ(Pos(), long(bytes.size()));
        EXPECT_EQ(t.format, uint32_t(kTexWarp));
        EXPECT_EQ(Floats(), EntrySamples(e));
    }
}

// A positive height gives bottom-up rows and a negative one top-down; both give height 3 and the
// same top-down samples.
TEST_F(Reader, BothRowOrdersComeOutTopDown)
{
    for (int32_t height : {3, -3})
    {
        WarpEntrySpec e;
        e.magic = "wpx0";
        e.width = 2;
        e.height = height;
        Open(BuildWarpEntry(e));
        uint32_t hs;
        ASSERT_TRUE(ReadWarpTexture(t, valid, hs, buffer.data(), file));
        EXPECT_EQ(t.height, 3u);
        // 2 pixels of 4 floats of 4 bytes give 32 bytes per row.
        EXPECT_EQ(t.stride, 32u);
        EXPECT_EQ(Floats(), EntrySamples(e)) << height;
    }
}

// A 2x3 payload is 2*3*4*4 = 96 bytes. Fields of 95 and 112 do not match it, flag 1 is refused at
// 96, and width -2 is refused. Each of these is skipped by exactly its payload field. A field of 0
// fails the header itself.
TEST_F(Reader, RefusedEntriesAreSkippedToTheirEnd)
{
    struct Case
    {
        int64_t payloadField;
        uint32_t flags;
        int32_t width;
    } cases[] = {{95, 0, 2}, {112, 0, 2}, {96, 1, 2}, {0, 0, 2}, {96, 0, -2}};
    for (const Case& c : cases)
    {
        WarpEntrySpec e;
        e.magic = "wpx0";
        e.width = 2;
        e.height = -3;
        e.payloadSizeField = c.payloadField;
        e.flags = c.flags;
        Bytes bytes = BuildWarpEntry(e);
        if (c.width < 0)
            std::memcpy(bytes.data() + kWarpOffWidth, &c.width, 4);
        // Trailing bytes let the position show whether the reader skipped exactly its field or ran
        // on.
        bytes.resize(bytes.size() + 64, 0xEE); // whatever follows
        Open(bytes);
        uint32_t hs = 1;
        EXPECT_FALSE(ReadWarpTexture(t, valid, hs, buffer.data(), file));
        EXPECT_EQ(t.data, nullptr);
        if (c.payloadField == 0)
        {
            EXPECT_EQ(valid, 380u); // a failed header keeps its bytes
            EXPECT_EQ(hs, 0u);
            continue;
        }
        EXPECT_EQ(valid, 0u);
        EXPECT_EQ(Pos(), long(380 + c.payloadField)) << c.payloadField << " " << c.flags;
    }
}

// Below 400 bytes and in the last 40, every length is tried, with steps of 97 between. No prefix
// may leave data or a size behind.
TEST_F(Reader, TruncatedEntryFailsAtEveryLength)
{
    WarpEntrySpec e;
    e.magic = "wpx2";
    e.width = 3;
    e.height = -2;
    e.description = "cut";
    const Bytes whole = BuildWarpEntry(e);
    for (size_t n = 0; n < whole.size(); n += (n < 400 || n > whole.size() - 40) ? 1 : 97)
    {
        Open(Bytes(whole.begin(), whole.begin() + long(n)));
        uint32_t hs;
        EXPECT_FALSE(ReadWarpTexture(t, valid, hs, buffer.data(), file)) << n;
        EXPECT_EQ(t.data, nullptr) << n;
        EXPECT_EQ(t.size, 0u) << n;
    }
}

// A bitmap followed by a warp entry: the warp-header read on the bitmap fails but keeps its 380
// bytes, which ReadBitmap then uses.
TEST_F(Reader, FailedWarpHeaderBytesStartTheNextItem)
{
    BitmapSpec b;
    b.width = 2;
    b.height = 2;
    Bytes bytes = BuildBitmap(b);
    const size_t bitmapSize = bytes.size();
    WarpEntrySpec e;
    e.magic = "wpx0";
    const Bytes entry = BuildWarpEntry(e);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    Open(bytes);
    uint32_t hs;
    EXPECT_FALSE(ReadWarpHeader(valid, hs, buffer.data(), file));
    EXPECT_EQ(valid, 380u);
    ASSERT_TRUE(ReadBitmap(t, valid, buffer.data(), file));
    EXPECT_EQ(Pos(), long(bitmapSize)); // the surplus went back to the file
    EXPECT_EQ(valid, 0u);
    ASSERT_TRUE(ReadWarpTexture(t, valid, hs, buffer.data(), file));
    EXPECT_EQ(Floats(), EntrySamples(e));
}

// Rows pad to a multiple of 4 bytes: width 3 is 9 bytes padded to 12, 4 is 12, and 5 is 15 padded
// to 16. Kind 7 comes out as 0. The five trailing bytes are passed too.
TEST_F(Reader, BitmapRowOrdersAndKinds)
{
    struct Case
    {
        int32_t width;
        int32_t height;
        uint16_t kind;
        uint32_t stride;
        uint32_t expectedKind;
    } cases[] = {{3, 2, 0, 12, 0}, {3, -2, 1, 12, 1}, {4, 1, 2, 12, 2}, {5, -1, 7, 16, 0}};
    for (const Case& c : cases)
    {
        BitmapSpec b;
        b.width = c.width;
        b.height = c.height;
        b.kind = c.kind;
        b.trailing = 5;
        const Bytes bytes = BuildBitmap(b);
        Open(bytes);
        ASSERT_TRUE(ReadBitmap(t, valid, buffer.data(), file)) << c.height;
        EXPECT_EQ(Pos(), long(bytes.size()));
        EXPECT_EQ(t.stride, c.stride);
        EXPECT_EQ(t.kind, c.expectedKind);
        EXPECT_EQ(t.bgrOrder, 1);
        EXPECT_EQ(t.format, uint32_t(kTexRgb8));
        const Bytes pixels = BitmapPixels(b);
        const uint32_t rows = uint32_t(c.height < 0 ? -c.height : c.height);
        for (uint32_t y = 0; y < rows; ++y)
            EXPECT_EQ(std::memcmp(t.data + y * t.stride, pixels.data() + y * c.width * 3, size_t(c.width) * 3), 0)
                << c.height << " row " << y;
    }
}

// Refusals whose header parses skip to the file size read at byte 2 and keep nothing. A bad pixel
// offset fails in the header and leaves its bytes in the buffer.
TEST_F(Reader, DamagedBitmapsAreRefused)
{
    BitmapSpec good;
    good.width = 3;
    good.height = 2;
    const size_t realSize = BuildBitmap(good).size();
    struct Case
    {
        const char* what;
        BitmapSpec spec;
        bool headerFails; // bytes kept in the buffer
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change, bool headerFails) {
        BitmapSpec s = good;
        change(s);
        cases.push_back({what, s, headerFails});
    };
    add("32 bits", [](BitmapSpec& s) { s.bitCount = 32; }, false);
    add("compressed", [](BitmapSpec& s) { s.compression = 1; }, false);
    add("v4 header", [](BitmapSpec& s) { s.infoSize = 108; s.offBits = 122; }, false);
    add("v5 header", [](BitmapSpec& s) { s.infoSize = 124; s.offBits = 138; }, false);
    add("rows one byte short", [&](BitmapSpec& s) { s.fileSizeField = int64_t(realSize) - 1; }, false);
    add("pixel offset 53", [](BitmapSpec& s) { s.offBits = 53; }, true);
    add("offset beyond the buffer", [](BitmapSpec& s) { s.offBits = kLookAheadSize + 1; s.fileSizeField = kLookAheadSize + 100; }, true);
    for (const Case& c : cases)
    {
        Bytes bytes = BuildBitmap(c.spec);
        // The builder is bypassed here; the pixel-offset field at byte 10 is written directly.
        if (std::string(c.what) == "pixel offset 53")
            bytes[10] = 53;
        // Padding keeps a skip to bfSize inside the file.
        bytes.resize(bytes.size() + 300, 0);
        Open(bytes);
        EXPECT_FALSE(ReadBitmap(t, valid, buffer.data(), file)) << c.what;
        EXPECT_EQ(t.lastError, uint32_t(kTexErrInvalid)) << c.what;
        EXPECT_EQ(t.data, nullptr);
        if (c.headerFails)
        {
            EXPECT_GT(valid, 0u) << c.what;
        }
        else
        {
            EXPECT_EQ(valid, 0u) << c.what;
            EXPECT_EQ(Pos(), long(LoadU32(bytes.data() + 2))) << c.what; // skipped to bfSize
        }
    }
}
} // namespace
