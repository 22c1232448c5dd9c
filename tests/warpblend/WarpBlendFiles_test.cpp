/*
 * Tests the loader that turns a list of file entries (warp files, bitmaps, and containers holding
 * both) into a set of warp/blend infos, plus the path parsing of a single entry. The Loader
 * fixture owns a temporary folder, an entry list and a result set. Each test writes files made by
 * the test-file builders, appends their paths with Add, calls Load, and then checks three things:
 * the count of items taken, the count of failed files written into `failed`, and the infos in the
 * set. Decipher settings are global, so tests that set them rely on TearDown to clear them. Tests
 * that loop over cases free the set and release the list at the top of each pass, so each case
 * starts empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FileConditions.h"
#include "tests/warpblend/WarpTestFiles.h"
#include "warpblend/Decipher.h"
#include "warpblend/WarpBlendFiles.h"
#include "warpblend/WarpFormats.h"

using namespace warpgen;

namespace
{
// SetUp must run before any Add, because the list and set are only usable after their Init calls.
// TearDown frees what Load built and clears the decipher settings, so a key set by one test never
// reaches the next.
struct Loader : ::testing::Test
{
    TempFolder tmp;
    CRecordArray entries;
    WarpBlendSet set;
    // This starts at 99 rather than 0, so a test that expects 0 failures only passes if Load
    // really writes the count.
    uint32_t failed = 99;

    void SetUp() override
    {
        InitFileEntryList(entries);
        InitWarpBlendSet(set);
    }
    void TearDown() override
    {
        FreeWarpBlendSet(set);
        Release(entries);
        // SetDecipherSettings is a free function, not tied to any fixture member, so the settings
        // it stores outlive the test unless cleared here.
        ClearDecipherSettings();
    }
    void Add(const std::string& path)
    {
        WarpBlendFileEntry e;
        // ASSERT_TRUE inside a void helper only leaves Add; the calling test goes on running.
        ASSERT_TRUE(SetFilePath(e, Wide(path).c_str()));
        AppendFileEntry(entries, e);
    }
    uint32_t Load()
    {
        // Returns the number of items taken from all entries and writes the number of failed files
        // into failed.
        return LoadWarpBlendFiles(set, failed, entries);
    }
    uint64_t Sets() const { return WarpBlendInfoCount(set); }
    // The index must be below Sets().
    WarpBlendInfo& Info(uint64_t i) const { return *WarpBlendInfoAt(set, i); }
};

// Each sample is a 4-byte float, so a texture of size 96 gives 24 floats. With null data the
// vector stays zero-filled at that length.
std::vector<float> Samples(const Texture& t)
{
    std::vector<float> f(t.size / 4);
    if (t.data)
        std::memcpy(f.data(), t.data, t.size);
    return f;
}

// Tests later read Samples(...)[3] to see which of two same-sized entries won a set.
WarpEntrySpec Entry(int32_t w, int32_t h, float mark = 0)
{
    WarpEntrySpec e;
    e.magic = "wpx2";
    e.width = w;
    e.height = h;
    e.samples = EntrySamples(e);
    e.samples[3] = mark; // tells entries of one size apart
    return e;
}

BitmapSpec Bitmap(int32_t w, int32_t h, uint16_t kind = 0)
{
    BitmapSpec b;
    b.width = w;
    b.height = h;
    b.kind = kind;
    return b;
}

// The only dot is in the folder name, at index 5, and the type stays other. The last slash is at
// index 9, so the name "left" starts at 10 with length 4.
TEST(FileEntry, PathsAndTypes)
{
    WarpBlendFileEntry e;
    ASSERT_TRUE(SetFilePath(e, u"/maps.old/left"));
    EXPECT_EQ(e.extensionPos, 5);
    EXPECT_EQ(e.type, uint32_t(kFileOther));
    EXPECT_EQ(e.nameStart, 10);
    EXPECT_EQ(e.nameLength, 4u);
    // Extensions are matched without regard to case: both WPX and Bmp are recognised.
    ASSERT_TRUE(SetFilePath(e, u"/x/LEFT.WPX"));
    EXPECT_EQ(e.type, uint32_t(kFileWarp));
    ASSERT_TRUE(SetFilePath(e, u"blend.Bmp"));
    EXPECT_EQ(e.type, uint32_t(kFileBitmap));
    EXPECT_EQ(e.nameStart, 0);
    ASSERT_TRUE(SetFilePath(e, u"noext"));
    // With no dot, extensionPos is the path length, 5 for "noext".
    EXPECT_EQ(e.extensionPos, 5);

    // 259 characters are accepted and 260 refused. A refused path leaves nameStart at -1, while
    // null is refused and an empty path accepted with length 0.
    std::u16string longPath(259, u'a');
    EXPECT_TRUE(SetFilePath(e, longPath.c_str()));
    longPath.push_back(u'a');
    EXPECT_FALSE(SetFilePath(e, longPath.c_str()));
    EXPECT_EQ(e.nameStart, -1);
    EXPECT_FALSE(SetFilePath(e, nullptr));
    EXPECT_TRUE(SetFilePath(e, u""));
    EXPECT_EQ(e.length, 0u);
}

// Four failures, one each: an unknown extension, a file that does not exist, an empty path, and a
// six-byte file that does not start with a known magic. Nothing is taken.
TEST_F(Loader, UnknownTypesAndMissingFilesFail)
{
    Add((tmp.dir / "a.txt").string());
    Add((tmp.dir / "missing.wpx").string());
    Add("");
    tmp.Write("junk.wpx", Bytes{'n', 'o', 'p', 'e', 0, 0});
    Add((tmp.dir / "junk.wpx").string());
    EXPECT_EQ(Load(), 0u);
    EXPECT_EQ(failed, 4u);
    EXPECT_EQ(Sets(), 0u);
}

TEST_F(Loader, WhatIsNoRegularFileFailsWithoutWaiting)
{
    // A FIFO with no writer as a warp file and as a bitmap, a folder with a warp file's name, and
    // a good warp file after them, which still loads.
    const std::string fifoWarp = (tmp.dir / "pipe.wpx").string(), fifoBitmap = (tmp.dir / "pipe.bmp").string();
    ASSERT_TRUE(marlix::test::MakeFifo(fifoWarp));
    ASSERT_TRUE(marlix::test::MakeFifo(fifoBitmap));
    std::filesystem::create_directory(tmp.dir / "folder.wpx");
    tmp.Write("good.wpx", BuildWarpEntry(Entry(4, 3)));
    for (const std::string& p : {fifoWarp, fifoBitmap, (tmp.dir / "folder.wpx").string(), (tmp.dir / "good.wpx").string()})
        Add(p);
    // The watches exist before Load, so any wait on either FIFO during Load makes Fired report it.
    marlix::test::FifoWatch watchWarp(fifoWarp), watchBitmap(fifoBitmap);
    // The two FIFOs and the folder fail, and only good.wpx is taken.
    EXPECT_EQ(Load(), 1u);
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(Sets(), 1u);
    EXPECT_FALSE(watchWarp.Fired() || watchBitmap.Fired()) << "a FIFO was waited on";
}

// Both files are 4x3. A bitmap loaded first only joins a later warp file whose header has neither
// monitor nor rectangle. A bitmap loaded after a warp file joins it either way, and a bitmap of
// another width never does.
TEST_F(Loader, PairingBitmapsWithWarpFiles)
{
    struct Case
    {
        const char* what;
        bool bitmapFirst;
        uint32_t monitor;
        bool rect;
        int32_t bitmapWidth;
        uint64_t sets;
    } cases[] = {
        {"bitmap first, plain header", true, 0, false, 4, 1},
        {"bitmap first, monitor", true, 7, false, 4, 2},
        {"bitmap first, rectangle", true, 0, true, 4, 2},
        {"warp first, monitor", false, 7, false, 4, 1},
        {"warp first, rectangle", false, 0, true, 4, 1},
        {"other size", false, 0, false, 5, 2},
    };
    for (const Case& c : cases)
    {
        FreeWarpBlendSet(set);
        Release(entries);
        WarpEntrySpec e = Entry(4, 3);
        e.monitor = c.monitor;
        e.hasRect = c.rect;
        // Right and bottom are set to the map's size; they only count when hasRect is set.
        e.rect[2] = 4;
        e.rect[3] = 3;
        const std::string warp = tmp.Write("a.wpx", BuildWarpEntry(e));
        const std::string bmp = tmp.Write("A.bmp", BuildBitmap(Bitmap(c.bitmapWidth, 3)));
        Add(c.bitmapFirst ? bmp : warp);
        Add(c.bitmapFirst ? warp : bmp);
        EXPECT_EQ(Load(), 2u) << c.what;
        EXPECT_EQ(failed, 0u) << c.what;
        EXPECT_EQ(Sets(), c.sets) << c.what;
        if (c.sets == 1)
        {
            // A joined pair is one info that carries warp, blend and size together.
            EXPECT_EQ(Info(0).flags & (kInfoWarp | kInfoBlend | kInfoSize), kInfoWarp | kInfoBlend | kInfoSize);
        }
    }
}

// Rectangle values are cut toward zero (10.7 to 10, 1930.9 to 1930). The byte 0xE9 in the
// description comes out as U+00E9. A 256-byte name with no end inside its field leaves kInfoName
// clear. The source path is the file's path without its extension.
TEST_F(Loader, HeaderFieldsAreTaken)
{
    WarpEntrySpec e = Entry(4, 3);
    e.magic = "wpx4";
    e.monitor = 0x10001;
    e.hasRect = true;
    const float rect[4] = {10.7f, 20.2f, 1930.9f, 1100.0f};
    std::memcpy(e.rect, rect, sizeof(rect));
    e.description = "Left \xE9";
    e.identText = "<QUOLT/>";
    e.name = std::string(256, 'n'); // does not end within its field
    Add(tmp.Write("h.wpx", BuildWarpEntry(e)));
    ASSERT_EQ(Load(), 1u);
    const WarpBlendInfo& i = Info(0);
    EXPECT_EQ(i.flags & kInfoMonitor, uint32_t(kInfoMonitor));
    EXPECT_EQ(i.monitor, 0x10001u);
    EXPECT_EQ(i.flags & kInfoRect, uint32_t(kInfoRect));
    EXPECT_EQ(i.rect[0], 10);
    EXPECT_EQ(i.rect[1], 20);
    EXPECT_EQ(i.rect[2], 1930);
    EXPECT_EQ(i.rect[3], 1100);
    EXPECT_TRUE(i.flags & kInfoDescription);
    EXPECT_EQ(std::u16string(i.description), u"Left \u00E9");
    EXPECT_TRUE(i.flags & kInfoIdent);
    EXPECT_STREQ(i.identText, "<QUOLT/>");
    EXPECT_FALSE(i.flags & kInfoName);
    EXPECT_EQ(std::u16string(i.source.path), Wide((tmp.dir / "h").string()));
    EXPECT_EQ(i.sourceKind, uint32_t(kSourceFile));
}

// Which optional fields are read depends on the header size, not the magic. With its default, wpx2
// reads identification but not name, while an explicit 6040 makes the same entry read both.
TEST_F(Loader, FieldPresenceFollowsTheHeaderSize)
{
    WarpEntrySpec e = Entry(2, 2);
    e.identText = "id";
    e.name = "nm";
    Add(tmp.Write("v2.wpx", BuildWarpEntry(e))); // 4484: identification, no name
    e.headerSizeField = 6040;
    Add(tmp.Write("v2full.wpx", BuildWarpEntry(e)));
    e.magic = "wpx0";
    e.headerSizeField = 0; // 380: neither
    Add(tmp.Write("v0.wpx", BuildWarpEntry(e)));
    ASSERT_EQ(Load(), 3u);
    EXPECT_EQ(Info(0).flags & (kInfoIdent | kInfoName), uint32_t(kInfoIdent));
    EXPECT_EQ(Info(1).flags & (kInfoIdent | kInfoName), uint32_t(kInfoIdent | kInfoName));
    EXPECT_EQ(Info(2).flags & (kInfoIdent | kInfoName), 0u);
}

// The same bitmap twice lands in one set, the later copy replacing the earlier. A bitmap of kind 2
// becomes a separate set holding an extra map and no blend texture.
TEST_F(Loader, LaterMapsReplaceEarlierOnes)
{
    const std::string bmp = tmp.Write("b.bmp", BuildBitmap(Bitmap(4, 3)));
    Add(bmp);
    Add(bmp);
    BitmapSpec extra = Bitmap(4, 3, 2);
    Add(tmp.Write("b2.bmp", BuildBitmap(extra)));
    EXPECT_EQ(Load(), 3u);
    EXPECT_EQ(Sets(), 2u);
    EXPECT_EQ(Info(0).flags & (kInfoBlend | kInfoExtra), uint32_t(kInfoBlend));
    EXPECT_EQ(Info(1).flags & (kInfoBlend | kInfoExtra), uint32_t(kInfoExtra));
    EXPECT_EQ(Info(1).blendTexture.data, nullptr);
}

// The head is 20 bytes and always holds two items. A count of 1 takes only the warp entry, and 2
// or 3 take both items without failure. A count of 4 takes both and counts one failure.
TEST_F(Loader, ContainerItemCounts)
{
    struct Case
    {
        uint32_t count;
        uint32_t failed;
        bool blend;
    } cases[] = {{1, 0, false}, {2, 0, true}, {3, 0, true}, {4, 1, true}};
    for (const Case& c : cases)
    {
        FreeWarpBlendSet(set);
        Release(entries);
        const Bytes file = BuildContainer(c.count, 20, {BuildWarpEntry(Entry(4, 3)), BuildBitmap(Bitmap(4, 3))});
        Add(tmp.Write("c.wpx", file));
        EXPECT_EQ(Load(), c.blend ? 2u : 1u) << c.count;
        EXPECT_EQ(failed, c.failed) << c.count;
        ASSERT_EQ(Sets(), 1u);
        EXPECT_EQ(Info(0).sourceKind, uint32_t(kSourceContainer));
        EXPECT_EQ((Info(0).flags & kInfoBlend) != 0, c.blend) << c.count;
    }
}

TEST_F(Loader, ContainerWalk)
{
    // Three bitmaps of the entry's size: all taken, the last one stays.
    BitmapSpec third = Bitmap(4, 3);
    third.pixels.assign(4 * 3 * 3, 0x77);
    Add(tmp.Write("three.wpx", BuildContainer(2, 16, {BuildWarpEntry(Entry(4, 3)), BuildBitmap(Bitmap(4, 3)),
                                                      BuildBitmap(Bitmap(4, 3)), BuildBitmap(third)})));
    // A damaged bitmap is skipped and counted; a bitmap of another size is dropped; a second entry that
    // agrees in size, monitor and rectangle replaces the first map.
    BitmapSpec damaged = Bitmap(4, 3);
    damaged.bitCount = 32;
    Add(tmp.Write("walk.wpx", BuildContainer(4, 24, {BuildWarpEntry(Entry(4, 3, 1)), BuildBitmap(damaged),
                                                     BuildWarpEntry(Entry(4, 3, 2)), BuildBitmap(Bitmap(9, 3))})));
    // Too short a head.
    Add(tmp.Write("head12.wpx", BuildContainer(1, 12, {BuildWarpEntry(Entry(4, 3))})));
    // One set comes from three.wpx and one from walk.wpx; head12.wpx, with a 12-byte head, yields
    // none.
    EXPECT_EQ(Load(), 6u);
    EXPECT_EQ(failed, 1u);
    ASSERT_EQ(Sets(), 2u);
    // 0x77 is only in the third bitmap, so the last bitmap of the size is the one kept.
    EXPECT_EQ(Info(0).blendTexture.data[0], 0x77);
    // Mark 2 shows the second entry replaced the first in its set.
    EXPECT_EQ(Samples(Info(1).warpTexture)[3], 2.0f);
    // No blend: the damaged bitmap was skipped and the 9x3 one did not fit the 4x3 map.
    EXPECT_FALSE(Info(1).flags & kInfoBlend);
}

// All three items share one set and the last one, mark 3, wins, so the saturated values must
// compare equal to a later item's saturated values.
TEST_F(Loader, ContainerItemsWithEqualHugeRectanglesShareASet)
{
    // Values beyond the i32 range saturate when taken; a later item with the same rectangle must still find them.
    auto item = [](float mark, float right) {
        WarpEntrySpec e = Entry(4, 3, mark);
        e.hasRect = true;
        e.rect[0] = 3e9f;
        e.rect[1] = 10;
        e.rect[2] = right;
        e.rect[3] = 20;
        return BuildWarpEntry(e);
    };
    Add(tmp.Write("huge.wpx", BuildContainer(3, 16, {item(1, 4e9f), item(2, 4e9f), item(3, 5e9f)})));
    EXPECT_EQ(Load(), 3u);
    EXPECT_EQ(failed, 0u);
    ASSERT_EQ(Sets(), 1u); // 4e9 and 5e9 both saturate, so all three agree
    EXPECT_EQ(Info(0).rect[0], INT32_MAX);
    EXPECT_EQ(Info(0).rect[1], 10);
    EXPECT_EQ(Samples(Info(0).warpTexture)[3], 3.0f);
}

// A 20-byte head is skipped whole before the first item, so the entry still reads.
TEST_F(Loader, ContainerHeadSizeIsHonoured)
{
    Add(tmp.Write("h20.wpx", BuildContainer(1, 20, {BuildWarpEntry(Entry(2, 2))})));
    EXPECT_EQ(Load(), 1u);
    EXPECT_EQ(failed, 0u);
}

// Every prefix of a single entry, and every container prefix that ends before its first entry is
// whole, is written as its own file, starting with an empty one. Steps are 1 byte within the first
// 420 and the last 200 bytes and 53 between. Each must fail and none may be taken.
TEST_F(Loader, TruncatedWarpFilesFailCleanly)
{
    const Bytes single = BuildWarpEntry(Entry(3, -2));
    const Bytes container = BuildContainer(2, 16, {BuildWarpEntry(Entry(3, 2)), BuildBitmap(Bitmap(3, 2))});
    int files = 0;
    for (const Bytes* whole : {&single, &container})
    {
        const size_t entryEnd = whole == &single ? whole->size() : 16 + BuildWarpEntry(Entry(3, 2)).size();
        for (size_t n = 0; n < entryEnd; n += (n < 420 || n + 200 > entryEnd) ? 1 : 53)
        {
            const std::string path = tmp.Write("t" + std::to_string(files++) + ".wpx",
                                               Bytes(whole->begin(), whole->begin() + long(n)));
            Add(path);
        }
    }
    const uint32_t taken = Load();
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(failed, uint32_t(files));
    EXPECT_EQ(Sets(), 0u);
}

// Key material of the cipher table below.
const char* kMaster = "2b7e151628aed2a6abf7158809cf4f3c";
// SetDecipherSettings takes both as text; FillCipher holds the same digits as byte arrays.
const char* kIv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// The content key runs from 0x40 in steps of 3, so byte 15 is 0x40 + 45 = 0x6D.
void FillCipher(CipherSpec& c)
{
    c.enabled = true;
    const uint8_t master[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const uint8_t iv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                            0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
    std::memcpy(c.masterKey, master, 16);
    std::memcpy(c.iv, iv, 16);
    for (int i = 0; i < 16; ++i)
        c.contentKey[i] = uint8_t(0x40 + 3 * i);
}

// Every case loads and marks the entry as enciphered; what differs is how far deciphering gets.
// The name matches without regard to case. "aes1280" or a 32-byte key still yields the content key
// but not the payload. A 0 key length, or a master text of 31 or 34 characters, yields neither.
TEST_F(Loader, DecipherConditions)
{
    struct Case
    {
        const char* what;
        int32_t keyLength;
        std::string masterText;
        const char* name;
        bool keyBlockPlain; // the content key comes out
        bool payloadPlain;
    } cases[] = {
        {"key length 16", 16, kMaster, "aes128", true, true},
        {"capital name", 16, kMaster, "AES128", true, true},
        {"name aes1280", 16, kMaster, "aes1280", true, false},
        {"key length 0", 0, kMaster, "aes128", false, false},
        {"key length 32", 32, kMaster, "aes128", true, false},
        {"master 31 characters", 16, std::string(kMaster).substr(0, 31), "aes128", false, false},
        {"master 34 characters", 16, std::string(kMaster) + "00", "aes128", false, false},
    };
    for (const Case& c : cases)
    {
        FreeWarpBlendSet(set);
        Release(entries);
        SetDecipherSettings(c.masterText.c_str(), kIv);
        WarpEntrySpec e = Entry(2, -3);
        e.magic = "wpx4";
        FillCipher(e.cipher);
        e.cipher.keyLength = c.keyLength;
        e.cipher.cipherName = c.name;
        if (c.keyLength == 0)
            e.cipher.encipherName = false; // the name in plain does not open the payload
        const Bytes bytes = BuildWarpEntry(e);
        Add(tmp.Write("enc.wpx", bytes));
        ASSERT_EQ(Load(), 1u) << c.what;
        const WarpBlendInfo& i = Info(0);
        EXPECT_TRUE(i.flags & kInfoCipher) << c.what;
        // The key block is compared with the content key FillCipher put in.
        EXPECT_EQ(std::memcmp(i.keyBlock, e.cipher.contentKey, 16) == 0, c.keyBlockPlain) << c.what;
        EXPECT_EQ(Samples(i.warpTexture) == EntrySamples(e), c.payloadPlain) << c.what;
    }
}

// The same two entries are loaded under four settings; only the set is freed between loads, so the
// entry list stays.
TEST_F(Loader, EncipheredEntriesNeedTheirSettings)
{
    WarpEntrySpec e = Entry(3, 2);
    e.magic = "wpx4";
    FillCipher(e.cipher);
    const std::string path = tmp.Write("k.wpx", BuildWarpEntry(e));
    Add(path);
    // Flag bit 10 clear: read as plain data although key block and name are there.
    WarpEntrySpec plain = e;
    plain.cipher.enabled = false;
    Add(tmp.Write("plain.wpx", BuildWarpEntry(plain)));
    // With no settings the enciphered payload comes out as stored, differing from the plain
    // samples.
    ASSERT_EQ(Load(), 2u); // no settings at all
    const std::vector<float> stored = Samples(Info(0).warpTexture);
    EXPECT_NE(stored, EntrySamples(e));
    EXPECT_FALSE(Info(1).flags & kInfoCipher);
    EXPECT_EQ(Samples(Info(1).warpTexture), EntrySamples(e));
    // Only the enciphered map is marked as used as stored, for the callers' warning.
    EXPECT_TRUE(Info(0).flags & kInfoCipherAsStored);
    EXPECT_FALSE(Info(1).flags & kInfoCipherAsStored);

    // A master key without its vector is no usable key either.
    FreeWarpBlendSet(set);
    // The return value is not checked here; the load must still treat the key as missing.
    SetDecipherSettings(kMaster, nullptr);
    ASSERT_EQ(Load(), 2u);
    EXPECT_TRUE(Info(0).flags & kInfoCipherAsStored);

    // A usable key that is not the file's (another master key, or another vector) deciphers the
    // key block and the name into something else: the payload stays as stored, marked as such.
    const char* otherMaster = "2b7e151628aed2a6abf7158809cf4f3d";
    const char* otherIv = "00e1d2c3b4a5968778695a4b3c2d1e0f";
    for (const auto& [master, iv] : {std::pair{otherMaster, kIv}, std::pair{kMaster, otherIv}})
    {
        SCOPED_TRACE(std::string(master) + " " + iv);
        FreeWarpBlendSet(set);
        ASSERT_TRUE(SetDecipherSettings(master, iv));
        ASSERT_EQ(Load(), 2u);
        const std::vector<float> taken = Samples(Info(0).warpTexture); // bit for bit: the noise holds NaNs
        ASSERT_EQ(taken.size(), stored.size());
        // Compared with memcmp, because vector equality is false for NaN even when the bits match.
        EXPECT_EQ(std::memcmp(taken.data(), stored.data(), stored.size() * sizeof(float)), 0);
        EXPECT_TRUE(Info(0).flags & kInfoCipherOtherKey);
        EXPECT_FALSE(Info(0).flags & kInfoCipherAsStored);
        EXPECT_FALSE(Info(1).flags & kInfoCipherOtherKey);
    }

    FreeWarpBlendSet(set);
    // With the file's own master key and vector the payload deciphers to the plain samples, and
    // neither mark is set.
    ASSERT_TRUE(SetDecipherSettings(kMaster, kIv));
    ASSERT_EQ(Load(), 2u);
    EXPECT_EQ(Samples(Info(0).warpTexture), EntrySamples(e));
    EXPECT_FALSE(Info(0).flags & (kInfoCipherAsStored | kInfoCipherOtherKey));
}

// No settings are present, so the enciphered item loads as stored. In c1 the later plain map
// replaces it and drops the mark; in c2 the enciphered map comes last and its mark stays.
TEST_F(Loader, ALaterPlainMapOfTheSetDropsTheStoredCipherMark)
{
    WarpEntrySpec enciphered = Entry(3, 2);
    enciphered.magic = "wpx4";
    FillCipher(enciphered.cipher);
    WarpEntrySpec plain = Entry(3, 2, 7);
    plain.magic = "wpx4";
    // One set: the items agree in size, monitor and rectangle, the later map replaces the earlier.
    Add(tmp.Write("c1.wpx", BuildContainer(2, 16, {BuildWarpEntry(enciphered), BuildWarpEntry(plain)})));
    Add(tmp.Write("c2.wpx", BuildContainer(2, 16, {BuildWarpEntry(plain), BuildWarpEntry(enciphered)})));
    ASSERT_EQ(Load(), 4u);
    ASSERT_EQ(Sets(), 2u);
    EXPECT_EQ(Samples(Info(0).warpTexture), EntrySamples(plain));
    EXPECT_FALSE(Info(0).flags & kInfoCipherAsStored);
    EXPECT_TRUE(Info(1).flags & kInfoCipherAsStored);
}
} // namespace

namespace
{
// One row of two 64x36 cells makes a 128x36 map with 8 columns of overlap between the cells.
TEST_F(Loader, SampleGridMapsLoadAsOneSet)
{
    GridSpec g;
    g.rows = 1;
    g.cols = 2;
    g.cellWidth = 64;
    g.cellHeight = 36;
    g.overlapX = 8;
    WarpEntrySpec e;
    e.magic = "wpx4";
    e.width = 128;
    e.height = 36;
    e.samples = SampleWarpMap(g);
    e.identText = DisplayIdentXml("\\\\.\\DISPLAY1", 4096, 0, 0, 1, 2, 64, 36);
    BitmapSpec b;
    b.width = 128;
    b.height = 36;
    b.pixels = SampleBlendPixels(g);
    Add(tmp.Write("grid.wpx", BuildWarpEntry(e)));
    Add(tmp.Write("grid.bmp", BuildBitmap(b)));
    ASSERT_EQ(Load(), 2u);
    ASSERT_EQ(Sets(), 1u);
    const WarpBlendInfo& i = Info(0);
    EXPECT_TRUE(i.flags & kInfoIdent);
    // Corners of each part lie outside the curved border, centres inside.
    const std::vector<float> s = Samples(i.warpTexture);
    // Four floats per pixel; channel 2 above 0.5 counts as inside. Pixel (32,18) is float index
    // (18*128+32)*4+2 = 9346.
    auto valid = [&](int x, int y) { return s[size_t((y * 128 + x) * 4 + 2)] > 0.5f; };
    EXPECT_FALSE(valid(0, 0));
    EXPECT_FALSE(valid(127, 35));
    EXPECT_TRUE(valid(32, 18));
    EXPECT_TRUE(valid(96, 18));
    // The blend ramps down towards the overlap and back up behind it.
    const uint8_t* row = i.blendTexture.data + 18 * i.blendTexture.stride;
    EXPECT_EQ(row[10 * 3], 255);
    EXPECT_LT(row[63 * 3], 40);
    EXPECT_LT(row[64 * 3], 40);
    EXPECT_EQ(row[100 * 3], 255);
}
} // namespace
