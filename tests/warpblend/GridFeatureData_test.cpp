/*
 * Tests the grid feature data format, its file helpers and CreateGridFeatureDataFile against a
 * simulated display driver. The first group builds lists in memory, writes them to a byte image
 * and checks every word's offset, the read-back, truncation and absurd counts. An allocation hook
 * records or refuses allocations, so the tests can bound what a bad file may allocate and can
 * force a write to fail. The file tests each run in a fresh temporary folder. The CreateGfd tests
 * start a small rig of one 1 x 2 grid of 64 x 48 displays, run the creator with sample warp and
 * blend textures, and check the request's status and error count, the log text and the parsed
 * file.
 */
#include "warpblend/GridFeatureData.h"

#include "engine/LogTexts.h"
#include "tests/support/FileConditions.h"
#include "tests/support/ReplaceCases.h"
#include "tests/warpblend/GridFeatureRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace gfdtest;

namespace
{
// Owns a list for one test: it is initialised on construction and cleared on destruction, so a
// failed ASSERT still frees every node.
struct ScopedList
{
    FeatureDataList list;
    ScopedList() { InitFeatureDataList(list); }
    ~ScopedList() { ClearFeatureDataList(list); }
};

// Reads four bytes at a byte offset in native byte order; memcpy avoids an unaligned or
// type-punned load.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

float F32At(const std::vector<uint8_t>& b, size_t at)
{
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Overwrites one 32-bit word of an image in place, used to plant bad counts in an otherwise valid
// file.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}

// A list of two nodes: one with a warp of 6 floats and a 1 x 1 blend, one with a blend only.
void FillSample(FeatureDataList& list)
{
    // gridIndex 3 differs from the cleared -1, so the memcmp in the read-back test shows that the
    // header really was read.
    list.header = GridFeatureDataHeader{3, 1, 2, 64, 48, 0, 1, 0};
    AppendFeatureDataNode(list, Node(0x2001, 64, 48, {0.f, 0.5f, 0.25f, 1.f, 0.f, 1.f}, {1.f, 0.5f, 0.f}));
    AppendFeatureDataNode(list, Node(0x2002, 2, 1, {}, {1, 2, 3, 4, 5, 6}));
}
} // namespace

TEST(GridFeatureDataFormat, ClearedStateAndLinks)
{
    ScopedList s;
    // A cleared list marks its header as unset: gridIndex -1 and both rotations 4.
    EXPECT_EQ(s.list.header.gridIndex, -1);
    EXPECT_EQ(s.list.header.mosaicRotation, 4u);
    EXPECT_EQ(s.list.header.desktopRotation, 4u);
    EXPECT_EQ(s.list.head, nullptr);
    FillSample(s.list);
    ASSERT_EQ(s.list.count, 2u);
    // With two nodes the links must form a doubly linked chain with null at both ends.
    EXPECT_EQ(s.list.head->next, s.list.tail);
    EXPECT_EQ(s.list.tail->prev, s.list.head);
    EXPECT_EQ(s.list.head->prev, nullptr);
    EXPECT_EQ(s.list.tail->next, nullptr);
    // Clearing resets the header as well as freeing the nodes, and may run again in the
    // destructor.
    ClearFeatureDataList(s.list);
    EXPECT_EQ(s.list.count, 0u);
    EXPECT_EQ(s.list.head, nullptr);
    EXPECT_EQ(s.list.tail, nullptr);
    EXPECT_EQ(s.list.header.gridIndex, -1);
}

TEST(GridFeatureDataFormat, ImageIsByteExact)
{
    ScopedList s;
    FillSample(s.list);
    const std::vector<uint8_t> b = ImageOf(s.list);
    // 36 + (24 + 4 * 6 + 4 * 3) + (24 + 4 * 6)
    ASSERT_EQ(b.size(), 36u + 60u + 48u);
    EXPECT_EQ(GetFeatureDataFileSize(s.list), b.size());
    // Nine header words: the eight header fields, then the node count of 2.
    const uint32_t head[9] = {3, 1, 2, 64, 48, 0, 1, 0, 2};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(U32At(b, i * 4), head[i]) << "header word " << i;
    // Each node opens with six words: display ID, width, height, a zero word, warp float count 6
    // and blend float count 3.
    const uint32_t node0[6] = {0x2001, 64, 48, 0, 6, 3};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(U32At(b, 36 + i * 4), node0[i]) << "node 0 word " << i;
    // The warp floats start at 60 = 36 + 24; offset 64 holds warp[1] = 0.5.
    EXPECT_EQ(F32At(b, 60 + 4), 0.5f);
    EXPECT_EQ(F32At(b, 60 + 24), 1.f);      // first blend float
    // 96 = 36 + 24 + 4 * 6 + 4 * 3, so nodes are packed with no padding.
    EXPECT_EQ(U32At(b, 96), 0x2002u);        // second node right behind the first
    EXPECT_EQ(U32At(b, 96 + 16), 0u);        // no warp
    EXPECT_EQ(U32At(b, 96 + 20), 6u);
    EXPECT_EQ(F32At(b, 96 + 24 + 20), 6.f);  // last float ends the file
}

TEST(GridFeatureDataFormat, ReadsBackWhatWasWritten)
{
    ScopedList s;
    FillSample(s.list);
    const std::vector<uint8_t> b = ImageOf(s.list);
    ScopedList r;
    const uint8_t* cursor = b.data();
    ASSERT_TRUE(ReadFeatureDataList(r.list, &cursor, b.data() + b.size()));
    // A good read leaves the cursor at the image's last byte plus one.
    EXPECT_EQ(cursor, b.data() + b.size());
    EXPECT_EQ(std::memcmp(&r.list.header, &s.list.header, sizeof r.list.header), 0);
    ASSERT_EQ(r.list.count, 2u);
    EXPECT_EQ(r.list.tail->displayId, 0x2002u);
    EXPECT_EQ(r.list.head->warp.count, 6u);
    EXPECT_GE(r.list.head->warp.capacity, 11u); // five slots of headroom
    // Writing the read list again must give the same bytes.
    EXPECT_EQ(ImageOf(r.list), b);
}

TEST(GridFeatureDataFormat, EveryTruncationFailsAndTrailingBytesStay)
{
    ScopedList s;
    FillSample(s.list);
    const std::vector<uint8_t> b = ImageOf(s.list);
    // Every prefix shorter than the full 144 bytes, including the empty one, must be refused.
    for (size_t len = 0; len < b.size(); ++len)
    {
        std::vector<uint8_t> cut(b.begin(), b.begin() + len); // exact size: the sanitizer sees any over-read
        ScopedList r;
        const uint8_t* cursor = cut.data();
        EXPECT_FALSE(ReadFeatureDataList(r.list, &cursor, cut.data() + cut.size())) << "length " << len;
    }
    // A byte past the image is left unread: the cursor stops right after the last node.
    std::vector<uint8_t> longer = b;
    longer.push_back(0xAB);
    ScopedList r;
    const uint8_t* cursor = longer.data();
    EXPECT_TRUE(ReadFeatureDataList(r.list, &cursor, longer.data() + longer.size()));
    EXPECT_EQ(cursor, longer.data() + b.size());
}

TEST(GridFeatureDataFormat, AbsurdCountsFailWithoutAllocating)
{
    ScopedList s;
    FillSample(s.list);
    const std::vector<uint8_t> good = ImageOf(s.list);
    struct Case
    {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"node count", 32, 0xFFFFFFFFu},
        {"warp count", 36 + 16, 0xFFFFFFFFu},
        {"blend count", 36 + 20, 0x40000000u},
        {"second node's blend count", 96 + 20, 7},
    };
    // Static, so the captureless lambda can reach it; the hook lets each allocation through while
    // keeping the largest size seen.
    static uint64_t largest = 0;
    SetRecordAllocHook([](uint64_t bytes) {
        if (bytes > largest)
            largest = bytes;
        return true;
    });
    for (const Case& c : cases)
    {
        std::vector<uint8_t> b = good;
        PutU32(b, c.at, c.value);
        ScopedList r;
        const uint8_t* cursor = b.data();
        largest = 0;
        EXPECT_FALSE(ReadFeatureDataList(r.list, &cursor, b.data() + b.size())) << c.what;
        // No allocation may exceed the file's size plus a small margin, so counts must be checked
        // against the bytes that remain before anything is allocated.
        EXPECT_LE(largest, b.size() + 64) << c.what;
    }
    SetRecordAllocHook(nullptr);
}

TEST(GridFeatureDataFormat, NodeWriterStopsAtTheEnd)
{
    DisplayFeatureData* n = Node(1, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6});
    // Exactly one node: 24 header bytes and 12 floats of 4 bytes (6 warp, 6 blend).
    std::vector<uint8_t> out(24 + 48);
    // Any end short of the full 72 bytes must make the write fail, from room 0 up to 71.
    for (size_t room = 0; room < out.size(); ++room)
    {
        uint8_t* cursor = out.data();
        EXPECT_FALSE(WriteFeatureDataNode(*n, &cursor, out.data() + room)) << room;
    }
    uint8_t* cursor = out.data();
    EXPECT_TRUE(WriteFeatureDataNode(*n, &cursor, out.data() + out.size()));
    EXPECT_EQ(cursor, out.data() + out.size());
    // A null cursor pointer is refused.
    EXPECT_FALSE(WriteFeatureDataNode(*n, nullptr, out.data() + out.size()));
    FreeFeatureDataNode(n);
}

// ---- Whole-file loader and the file write ----

class GridFeatureFiles : public ::testing::Test
{
protected:
    std::filesystem::path dir;
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so each test gets
        // its own empty directory.
        std::string tmpl = (std::filesystem::temp_directory_path() / "marlix-gfd-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // The error_code overload keeps TearDown from throwing if the folder is already gone.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string P(const char* name) const { return (dir / name).string(); }
    // Counts only regular files, so folders made by a test do not add to the count.
    size_t FilesInFolder() const
    {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }
};

TEST_F(GridFeatureFiles, LoadFileToBufferRefusals)
{
    PutFile(P("empty.bin"), {});
    std::filesystem::create_directory(dir / "folder");
    const std::string empty = P("empty.bin"), missing = P("missing.bin"), folder = P("folder"), fifo = P("fifo.gfd");
    ASSERT_TRUE(marlix::test::MakeFifo(fifo));
    // Nothing that is not a regular file is waited on or read: a FIFO with no writer, a device.
    const char* cases[] = {nullptr, "", empty.c_str(), missing.c_str(), folder.c_str(), fifo.c_str(), "/dev/zero"};
    for (const char* path : cases)
    {
        // The watch is bound to the FIFO; Fired() being true is reported as the path having waited
        // in its open.
        marlix::test::FifoWatch watch(fifo);
        CTextBuffer b;
        InitTextBuffer(b);
        Append(b, "left over");
        EXPECT_FALSE(LoadFileToBuffer(b, path)) << (path ? path : "(null)");
        // A refusal also empties the buffer, so the "left over" text must be gone.
        EXPECT_EQ(b.count, 0u);
        EXPECT_FALSE(watch.Fired()) << (path ? path : "(null)") << " waited in its open";
        Release(b);
    }
}

TEST_F(GridFeatureFiles, LoadFileToBufferReadsEveryByte)
{
    // 1024 and 1025 put the length on and just past a power-of-two boundary; 1 and 3000 are short
    // and long cases.
    for (size_t size : {size_t(1), size_t(1024), size_t(1025), size_t(3000)})
    {
        std::vector<uint8_t> bytes(size);
        // i * 7 + 1 wraps mod 256, so a byte that is missed or shifted changes the comparison.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = uint8_t(i * 7 + 1);
        PutFile(P("data.bin"), bytes);
        CTextBuffer b;
        InitTextBuffer(b);
        ASSERT_TRUE(LoadFileToBuffer(b, P("data.bin").c_str())) << size;
        ASSERT_EQ(b.count, size);
        EXPECT_EQ(std::memcmp(b.data, bytes.data(), size), 0);
        Release(b);
    }
}

TEST_F(GridFeatureFiles, WriteReplacesWholeAndLeavesNoTemporaryFile)
{
    ScopedList s;
    FillSample(s.list);
    const std::string path = P("grid.gfd");
    // The old 500 bytes are longer than the 144-byte image, so a write that does not truncate
    // would leave a tail.
    PutFile(path, std::vector<uint8_t>(500, 0x55));
    ASSERT_TRUE(WriteFeatureDataFile(s.list, path.c_str()));
    EXPECT_EQ(FileBytes(path), ImageOf(s.list));
    // One regular file means no temporary file of the save was left beside it.
    EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(GridFeatureFiles, FailedWriteKeepsTheOldFile)
{
    ScopedList s;
    FillSample(s.list);
    const std::string path = P("grid.gfd");
    const std::vector<uint8_t> old(500, 0x55);
    PutFile(path, old);
    // The file image cannot be had: nothing is touched.
    SetRecordAllocHook([](uint64_t) { return false; });
    EXPECT_FALSE(WriteFeatureDataFile(s.list, path.c_str()));
    SetRecordAllocHook(nullptr);
    EXPECT_EQ(FileBytes(path), old);
    // The target cannot be replaced (it is a folder): the new file is removed again.
    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_directory(dir / "taken" / "x");
    EXPECT_FALSE(WriteFeatureDataFile(s.list, P("taken").c_str()));
    EXPECT_EQ(FilesInFolder(), 1u);
    // Missing folder, lossy name.
    EXPECT_FALSE(WriteFeatureDataFile(s.list, P("no/such/grid.gfd").c_str()));
    EXPECT_FALSE(WriteFeatureDataFile(s.list, P("what?.gfd").c_str()));
    EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(GridFeatureFiles, SharedReplaceCases)
{
    ScopedList s;
    FillSample(s.list);
    const std::vector<uint8_t> image = ImageOf(s.list);
    marlix::test::ReplaceWriter w;
    // The shared cases call save with their own paths and expect the same image on every path,
    // whatever the old content was.
    w.save = [&](const std::string& path) { return WriteFeatureDataFile(s.list, path.c_str()); };
    w.old = std::string(500, 'U');
    w.expected = [&](const std::string&) { return std::string(image.begin(), image.end()); };
    marlix::test::CheckReplaceCases(dir.string(), w);
}

// ---- CreateGridFeatureDataFile on the simulated driver ----

class CreateGfd : public GfdRigTest
{
protected:
    // Sample textures cut for a 1 x 2 grid; Create falls back to them when no texture is passed.
    ScopedTexture warp{SampleWarp(1, 2)};
    ScopedTexture blend{SampleBlend(1, 2)};

    bool Create(GridFeatureFileRequest& r, const Texture* w = nullptr, const Texture* b = nullptr)
    {
        return CreateGridFeatureDataFile(manager, w ? *w : warp.t, b ? *b : blend.t, &r, &log);
    }
    std::vector<uint8_t> Bytes(const std::string& path) { return FileBytes(path); }
    // Fails the test unless the whole file parses and the reader ends exactly at its last byte.
    void Parse(const std::string& path, FeatureDataList& list)
    {
        const std::vector<uint8_t> b = FileBytes(path);
        const uint8_t* cursor = b.data();
        ASSERT_TRUE(ReadFeatureDataList(list, &cursor, b.data() + b.size()));
        ASSERT_EQ(cursor, b.data() + b.size());
    }
};

TEST_F(CreateGfd, WritesOneNodePerDisplay)
{
    Start(SmallRig());
    GridFeatureFileRequest r = CreateRequest(Path("a.gfd"));
    ASSERT_TRUE(Create(r)) << LogText(log);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.errorCount, 0u);
    const std::string text = LogText(log);
    // With no options the log starts with "Options: " and the line break right after it.
    EXPECT_EQ(text.rfind("Options: \r\nInformation: CreateGridFeatureDataFile() finished with NV status: \"", 0), 0u)
        << text;
    EXPECT_NE(text.find("\"\r\n             CreateGridFeatureDataFile() was successful.\r\n"), std::string::npos) << text;
    ScopedList s;
    Parse(r.path, s.list);
    const GridFeatureDataHeader& h = s.list.header;
    EXPECT_EQ(h.gridIndex, 0);
    EXPECT_EQ(h.rows, 1u);
    EXPECT_EQ(h.columns, 2u);
    EXPECT_EQ(h.displayWidth, 64u);
    EXPECT_EQ(h.displayHeight, 48u);
    EXPECT_EQ(h.mosaicRotation, 0u);
    EXPECT_EQ(h.desktopRotation, 0u);
    ASSERT_EQ(s.list.count, 2u);
    EXPECT_EQ(s.list.head->displayId, 0x2001u);
    EXPECT_EQ(s.list.tail->displayId, 0x2002u);
    for (DisplayFeatureData* n = s.list.head; n; n = n->next)
    {
        EXPECT_EQ(n->width, 64u);
        EXPECT_EQ(n->height, 48u);
        EXPECT_GT(n->warp.count, 0u);
        // Three vertices of six floats each make one triangle.
        EXPECT_EQ(n->warp.count % 18, 0u); // whole triangles
        // One float for each of red, green and blue at every pixel of the display.
        EXPECT_EQ(n->blend.count, 64u * 48u * 3u);
        const float* v = static_cast<const float*>(n->warp.data);
        for (uint64_t i = 0; i < n->warp.count; i += 6)
        {
            // Every vertex carries 0 and 1 in its last two floats.
            EXPECT_EQ(v[i + 4], 0.f);
            EXPECT_EQ(v[i + 5], 1.f);
        }
    }
    // It changes nothing and never waits.
    EXPECT_EQ(CountCalls("Sleep"), 0);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping"), 0);
}

TEST_F(CreateGfd, OneByOneGridAndBlendOnly)
{
    Start(SmallRig());
    Texture none{};
    ScopedTexture single{SampleBlend(1, 1)};
    // The request built with 1 targets the rig's 1 x 1 grid, whose single display is 0x2003.
    GridFeatureFileRequest r = CreateRequest(Path("b.gfd"), 1);
    // With the warp off, an empty texture is accepted and each node has a warp count of 0.
    r.useWarp = 0;
    ASSERT_TRUE(Create(r, &none, &single.t)) << LogText(log);
    ScopedList s;
    Parse(r.path, s.list);
    ASSERT_EQ(s.list.count, 1u);
    EXPECT_EQ(s.list.head->displayId, 0x2003u);
    EXPECT_EQ(s.list.head->warp.count, 0u);
    EXPECT_EQ(s.list.head->blend.count, uint64_t(kCellW) * kCellH * 3);
    // Header, one node header and the blend floats, with no warp bytes.
    EXPECT_EQ(Bytes(r.path).size(), 36u + 24u + 4u * kCellW * kCellH * 3);
    // The first pixel of the bitmap (blue, green, red) as red, green, blue floats.
    const float* f = static_cast<const float*>(s.list.head->blend.data);
    EXPECT_FLOAT_EQ(f[0], single.t.data[2] / 255.0f);
    EXPECT_FLOAT_EQ(f[2], single.t.data[0] / 255.0f);
}

TEST_F(CreateGfd, EveryDisplayFailingWritesNoFileAndKeepsTheOldOne)
{
    Start(SmallRig());
    // One valid sample per display part: bounds span the picture, no part can be triangulated.
    std::vector<float> samples(size_t(2 * kCellW) * kCellH * 4, 0.f);
    auto valid = [&](int x, int y, float u, float v) {
        float* s = &samples[(size_t(y) * 2 * kCellW + x) * 4];
        s[0] = u, s[1] = v, s[2] = 1.f;
    };
    valid(10, 10, 0.1f, 0.1f);
    valid(kCellW + 10, 30, 0.9f, 0.8f);
    ScopedTexture sparse{WarpTexture(2 * kCellW, kCellH, samples)};

    // A good file of the target name, and none at all.
    GridFeatureFileRequest good = CreateRequest(Path("c.gfd"));
    ASSERT_TRUE(Create(good)) << LogText(log);
    const std::vector<uint8_t> before = Bytes(good.path);
    ASSERT_GT(before.size(), 36u);
    for (const char* name : {"c.gfd", "new.gfd"})
    {
        log.count = 0;
        GridFeatureFileRequest r = CreateRequest(Path(name));
        // The refusal must be the same whether the target name exists or not.
        EXPECT_FALSE(Create(r, &sparse.t)) << name;
        EXPECT_EQ(r.status, -1) << name;
        // One error for each display: 8193 and 8194 are 0x2001 and 0x2002 in decimal.
        EXPECT_EQ(r.errorCount, 2u) << name;
        const std::string text = LogText(log);
        EXPECT_NE(text.find("ERROR: Triangulation for ID: \"8193\" failed, error: \""), std::string::npos) << text;
        EXPECT_NE(text.find("ERROR: Triangulation for ID: \"8194\" failed, error: \""), std::string::npos) << text;
        const size_t why = text.find("ERROR: No display got its feature data, the file is not written.\r\n");
        const size_t result = text.find("\r\n             CreateGridFeatureDataFile() failed.\r\n");
        EXPECT_NE(why, std::string::npos) << text;
        EXPECT_NE(result, std::string::npos) << text;
        // The reason must be logged before the final failed line.
        EXPECT_LT(why, result) << text;
        EXPECT_EQ(text.find("successful"), std::string::npos) << text;
        EXPECT_EQ(text.find("Failed to save"), std::string::npos) << text;
    }
    // The good file is untouched, and the new name was never created.
    EXPECT_EQ(Bytes(good.path), before);
    EXPECT_FALSE(std::filesystem::exists(Path("new.gfd")));
    // Nothing of a save was left beside them.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(Folder()))
        entries += e.path().extension() == ".gfd" || e.path().filename().string().rfind(".marlix-save-", 0) == 0;
    EXPECT_EQ(entries, 1u);
}

TEST_F(CreateGfd, ADisplayThatFailsBesideOnesThatSucceedIsSomeErrors)
{
    Start(SmallRig());
    // The second display's part keeps a single valid sample: it cannot be triangulated.
    ScopedTexture partly{SampleWarp(1, 2)};
    float* f = reinterpret_cast<float*>(partly.t.data);
    // Clears every texel of the right half, which belongs to the second display, then marks one
    // texel there valid.
    for (int32_t y = 0; y < kCellH; ++y)
        for (int32_t x = kCellW; x < 2 * kCellW; ++x)
            std::memset(&f[(size_t(y) * 2 * kCellW + x) * 4], 0, 4 * sizeof(float));
    float* one = &f[(size_t(30) * 2 * kCellW + kCellW + 10) * 4];
    one[0] = 0.9f, one[1] = 0.8f, one[2] = 1.f;
    GridFeatureFileRequest r = CreateRequest(Path("part.gfd"));
    ASSERT_TRUE(Create(r, &partly.t)) << LogText(log);
    // A display that fails beside one that succeeds still gives status 0 and a file, with the
    // failure counted in errorCount.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errorCount, 1u);
    const std::string text = LogText(log);
    EXPECT_NE(text.find("ERROR: Triangulation for ID: \"8194\" failed, error: \""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"8193\""), std::string::npos) << text;
    EXPECT_NE(text.find("CreateGridFeatureDataFile() was successful with some errors.\r\n"), std::string::npos)
        << text;
    ScopedList s;
    Parse(r.path, s.list);
    // Only the display that succeeded gets a node.
    ASSERT_EQ(s.list.count, 1u);
    EXPECT_EQ(s.list.head->displayId, 0x2001u);
}

TEST_F(CreateGfd, DesktopRotationTurnsTheTexturesCounterClockwise)
{
    Start(SmallRig());
    // Made for desktop rotation 1 on a grid at 0: turned counter-clockwise once before cutting.
    ScopedTexture warpTurned{Texture{}}, blendTurned{Texture{}};
    // The inputs are turned clockwise once; the creator turns them back, so the file must match
    // the one made from the unturned textures.
    ASSERT_TRUE(RotateTextureCW(warpTurned.t, warp.t, 1));
    ASSERT_TRUE(RotateTextureCW(blendTurned.t, blend.t, 1));
    GridFeatureFileRequest turned = CreateRequest(Path("turned.gfd"));
    turned.gridRotation = 1;
    ASSERT_TRUE(Create(turned, &warpTurned.t, &blendTurned.t)) << LogText(log);
    GridFeatureFileRequest plain = CreateRequest(Path("plain.gfd"));
    ASSERT_TRUE(Create(plain)) << LogText(log);
    EXPECT_EQ(Bytes(turned.path), Bytes(plain.path));
    // gridRotation equal to the layout's turns nothing.
    GridFeatureFileRequest same = CreateRequest(Path("same.gfd"));
    same.gridRotation = 0;
    ASSERT_TRUE(Create(same));
    EXPECT_EQ(Bytes(same.path), Bytes(plain.path));
}

TEST_F(CreateGfd, SimpleTriangulationAndNoScalingChangeTheMeshes)
{
    Start(SmallRig());
    GridFeatureFileRequest plain = CreateRequest(Path("plain.gfd"));
    ASSERT_TRUE(Create(plain));
    GridFeatureFileRequest simple = CreateRequest(Path("simple.gfd"));
    simple.options = kOptSimpleTriangulation | kOptNoScaling;
    ASSERT_TRUE(Create(simple));
    EXPECT_NE(LogText(log).find("Options: Simple Triangulation, No Scaling\r\n"), std::string::npos);
    ScopedList a, b;
    Parse(plain.path, a.list);
    Parse(simple.path, b.list);
    // Both files must parse with two nodes; a is parsed only to show that the plain file is valid
    // too.
    ASSERT_EQ(b.list.count, 2u);
    EXPECT_NE(Bytes(plain.path), Bytes(simple.path));
}

TEST_F(CreateGfd, Refusals)
{
    Start(SmallRig());
    ScopedTexture small{SampleWarp(1, 1)};
    // A texture of the right size in which no texel is marked valid.
    std::vector<float> invalid(size_t(2 * kCellW) * kCellH * 4, 0.f);
    ScopedTexture noValid{WarpTexture(2 * kCellW, kCellH, invalid)};
    struct Case
    {
        const char* what;
        void (*change)(GridFeatureFileRequest&);
        const Texture* warp;
        int32_t status;
        const char* text; // "" for no log at all
    };
    // The log writes the degree sign as this single byte after each angle.
    const std::string degree = "\xB0";
    // displayRotation 1 is logged as 90 degrees against the current 0.
    const std::string rotationText = "ERROR: Display Rotation must be the same. Current: \"0" + degree +
                                     "\", Warp file: \"90" + degree + "\" \r\n";
    const Case cases[] = {
        {"empty path", [](GridFeatureFileRequest& r) { r.path[0] = 0; }, nullptr, -5, ""},
        {"nothing asked", [](GridFeatureFileRequest& r) { r.useWarp = r.useBlend = 0; }, nullptr, -5, ""},
        {"key -1", [](GridFeatureFileRequest& r) { r.key = -1; }, nullptr, -5, "ERROR: Missing Parameter\r\n"},
        {"key = grid count", [](GridFeatureFileRequest& r) { r.key = 2; }, nullptr, -5, "ERROR: Missing Parameter\r\n"},
        {"display rotation", [](GridFeatureFileRequest& r) { r.displayRotation = 1; }, nullptr, -5,
         rotationText.c_str()},
        {"wrong size", [](GridFeatureFileRequest&) {}, &small.t, -5,
         "ERROR: Textures have wrong size: ( 64 x 48 ), must be ( 128 x 48 ) \r\n"},
        {"no valid sample", [](GridFeatureFileRequest&) {}, &noValid.t, -5,
         "ERROR: Warping texture has wrong format or is empty\r\n"},
        {"blend texture is no warp", [](GridFeatureFileRequest&) {}, &blend.t, -5,
         "ERROR: Warping texture has wrong format or is empty\r\n"},
    };
    for (const Case& c : cases)
    {
        log.count = 0;
        GridFeatureFileRequest r = CreateRequest(Path("refused.gfd"));
        c.change(r);
        EXPECT_FALSE(Create(r, c.warp)) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        const std::string text = LogText(log);
        // An empty expected text means the refusal is silent: the log must stay empty.
        if (!*c.text)
            EXPECT_EQ(text, "") << c.what;
        else
        {
            EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
            EXPECT_NE(text.find("             CreateGridFeatureDataFile() failed.\r\n"), std::string::npos) << c.what;
            // The key is checked before the options are printed.
            EXPECT_EQ(text.rfind("Options: ", 0) == 0, std::string(c.what).rfind("key", 0) != 0) << c.what;
        }
        // No refusal may create the target file.
        EXPECT_FALSE(std::filesystem::exists(r.path)) << c.what;
    }
    // Without a session: -4 and nothing logged.
    CNvDisplayManager idle;
    log.count = 0;
    GridFeatureFileRequest r = CreateRequest(Path("x.gfd"));
    EXPECT_FALSE(CreateGridFeatureDataFile(idle, warp.t, blend.t, &r, &log));
    EXPECT_EQ(r.status, -4);
    EXPECT_EQ(log.count, 0u);
}

TEST_F(CreateGfd, NoScalingKeepsAnAllInvalidTextureAndAFailedWriteIsReported)
{
    Start(SmallRig());
    // Without scaling, an all-invalid texture passes the format check, and each display then fails
    // its triangulation.
    std::vector<float> invalid(size_t(2 * kCellW) * kCellH * 4, 0.f);
    ScopedTexture noValid{WarpTexture(2 * kCellW, kCellH, invalid)};
    GridFeatureFileRequest r = CreateRequest(Path("d.gfd"));
    r.options = kOptNoScaling;
    EXPECT_FALSE(Create(r, &noValid.t)) << LogText(log); // every display fails its triangulation
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.errorCount, 2u);
    EXPECT_FALSE(std::filesystem::exists(r.path));

    log.count = 0;
    // The folder does not exist, so the save fails after the meshes are built; that gives status
    // -1 and the save error.
    GridFeatureFileRequest bad = CreateRequest(Path("missing/folder/e.gfd"));
    EXPECT_FALSE(Create(bad));
    EXPECT_EQ(bad.status, -1);
    EXPECT_NE(LogText(log).find("ERROR: Failed to save result to file\r\n"), std::string::npos);
}

TEST_F(CreateGfd, ReadsTheLiveConfigurationWhenGivenNone)
{
    Start(SmallRig());
    // Clears the call record so the counts below cover this Create only.
    nvsim::ClearCalls();
    GridFeatureFileRequest r = CreateRequest(Path("f.gfd"));
    // With no configuration given, the creator enumerates the grids from the driver itself.
    r.config = nullptr;
    ASSERT_TRUE(Create(r)) << LogText(log);
    EXPECT_GT(CountCalls("NvAPI_Mosaic_EnumDisplayGrids"), 0);
    EXPECT_EQ(CountCalls("NvAPI_GPU_GetConnectedDisplayIds"), 0); // mask 7: no display section
}

TEST_F(CreateGfd, OnlyThePrimaryTargetsOfACloneChildPathCount)
{
    std::string rig = SmallRig();
    const std::string one = R"("targets": [ { "display": "0x2001", "details": { "rotation": 0 } } ])";
    const std::string both = R"("targets": [ { "display": "0x2001", "details": { "rotation": 0, "primary": false } },
                                              { "display": "0x2002", "details": { "rotation": 0, "primary": true } } ])";
    ASSERT_NE(rig.find(one), std::string::npos);
    // The single target of display 0x2001 becomes a clone pair in which only 0x2002 is primary.
    rig.replace(rig.find(one), one.size(), both);
    Start(rig);
    GridFeatureFileRequest r = CreateRequest(Path("clone.gfd"));
    ASSERT_TRUE(Create(r)) << LogText(log);
    EXPECT_EQ(r.errorCount, 0u);
    ScopedList s;
    Parse(r.path, s.list);
    ASSERT_EQ(s.list.count, 1u);
    // The non-primary target is skipped, not counted as a failure, so no ERROR appears.
    EXPECT_EQ(s.list.head->displayId, 0x2002u);
    EXPECT_EQ(LogText(log).find("ERROR"), std::string::npos);
}

TEST_F(CreateGfd, AWalkThatCountsNoDisplayWritesAFileWithoutNodes)
{
    // A clone path without a primary target: no entry of the grid counts, and none failed.
    std::string rig = SmallRig();
    const std::string one = R"("targets": [ { "display": "0x2001", "details": { "rotation": 0 } } ])";
    const std::string none = R"("targets": [ { "display": "0x2001", "details": { "rotation": 0, "primary": false } },
                                              { "display": "0x2002", "details": { "rotation": 0, "primary": false } } ])";
    ASSERT_NE(rig.find(one), std::string::npos);
    // Both targets are non-primary, so the walk finds no display to count.
    rig.replace(rig.find(one), one.size(), none);
    Start(rig);
    GridFeatureFileRequest r = CreateRequest(Path("none.gfd"));
    ASSERT_TRUE(Create(r)) << LogText(log);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errorCount, 0u);
    const std::string text = LogText(log);
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("             CreateGridFeatureDataFile() was successful.\r\n"), std::string::npos) << text;
    // Header of grid 0 (1 x 2 of 64 x 48, no rotation) and a node count of 0, worked by hand.
    const std::vector<uint8_t> b = Bytes(r.path);
    ASSERT_EQ(b.size(), 36u);
    // Grid 0, 1 row, 2 columns of 64 x 48, three zero words, then the node count of 0: 36 bytes in
    // all.
    const uint32_t expected[] = {0, 1, 2, 64, 48, 0, 0, 0, 0};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(U32At(b, i * 4), expected[i]) << i;
}
