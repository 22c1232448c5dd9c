// The streamed writers of the sample tool must write exactly the bytes of the in-memory builders.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/win/ReplaceFile.h"
#include "tests/support/TempFolder.h"
#include "tools/warpgen/WarpGen.h"

using namespace warpgen;

namespace
{
using Folder = marlix::test::ScopedFolder;

Bytes ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Case
{
    const char* name;
    GridSpec grid;
    bool encipher;
};
} // namespace

TEST(WarpGenStream, SampleFilesEqualTheBuiltOnes)
{
    // Odd widths need bitmap row padding; the enciphered entry chains its cipher across the rows.
    const Case cases[] = {
        {"two parts, overlaps", {1, 2, 6, 3, 2, 0}, false},
        {"odd width, padding", {2, 1, 5, 3, 0, 1}, false},
        {"enciphered", {2, 2, 3, 2, 1, 1}, true},
    };
    const Folder folder;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WarpEntrySpec e;
        e.magic = "wpx4";
        e.width = int32_t(c.grid.cols) * c.grid.cellWidth;
        e.height = int32_t(c.grid.rows) * c.grid.cellHeight;
        e.description = "d";
        e.identText = "<QUOLT/>";
        if (c.encipher)
        {
            e.cipher.enabled = true;
            for (int i = 0; i < 16; ++i)
            {
                e.cipher.masterKey[i] = uint8_t(i);
                e.cipher.iv[i] = uint8_t(0xF0 - i);
                e.cipher.contentKey[i] = uint8_t(3 * i);
            }
        }
        const SampleRows rows(c.grid);
        uint64_t size = 0;
        ASSERT_TRUE(StreamWarpEntry(folder.Path("s.wpx"), e, [&](int64_t y, float* s) { rows.Warp(y, s); }, &size));
        WarpEntrySpec built = e;
        built.samples = SampleWarpMap(c.grid);
        const Bytes wpx = BuildWarpEntry(built);
        EXPECT_EQ(ReadAll(folder.Path("s.wpx")), wpx);
        EXPECT_EQ(size, wpx.size());

        BitmapSpec b;
        b.width = e.width;
        b.height = e.height;
        ASSERT_TRUE(StreamBitmap(folder.Path("s.bmp"), b, [&](int64_t y, uint8_t* p) { rows.Blend(y, p); }, &size));
        b.pixels = SampleBlendPixels(c.grid);
        const Bytes bmp = BuildBitmap(b);
        EXPECT_EQ(ReadAll(folder.Path("s.bmp")), bmp);
        EXPECT_EQ(size, bmp.size());
    }
}

TEST(WarpGenStream, FailedWriteKeepsTheOldFile)
{
    const Folder folder;
    const std::string path = folder.Path("keep.bin");
    // A file of the user's named like a temporary of the target's: never touched by a save.
    ASSERT_TRUE(WriteFile(path + ".part", Bytes{9, 9}));
    ASSERT_TRUE(WriteFile(path, Bytes{1, 2, 3}));
    {
        FileReplacement out;
        ASSERT_TRUE(out.Begin(path) && out.Write("abcd", 4));
        // Never committed: the half-written temporary goes, the old file stays.
    }
    EXPECT_EQ(ReadAll(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(ReadAll(path + ".part"), (Bytes{9, 9}));
    EXPECT_EQ(marlix::test::FolderEntries(folder.Dir()).size(), 2u); // the two files above, no temporary left
    EXPECT_FALSE(WriteFile(folder.Path("missing/x.bin"), Bytes{1}));
}
