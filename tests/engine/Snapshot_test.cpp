/*
 * Checks the binary snapshot of a CDisplaySetup. The helpers fill a setup section by section;
 * Image writes it with WriteSnapshot into a buffer sized by GetSnapshotSize, and Read parses it
 * back with ReadSnapshot so records can be compared byte for byte. The image the tests rely on is
 * a 352-byte header, then a 48-byte table of per-section count and element size, then the records
 * of each section. Damaged, truncated and out-of-memory reads must fail, keep the sections read
 * before the failure, and never allocate by a stored count. The last suite runs the live
 * configuration of sample rigs through CNvDisplayManager the same way.
 */
#include "engine/Snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
typedef NV_DISPLAYCONFIG_PATH_INFO_V2 Path;

// Appends one grid record and sets its validMask bit. Every display after the first overlaps by
// 120, and all displays share 1920x1080, 32, 60 settings. Records have a fixed size (1832 bytes in
// the image) whatever rows * cols is.
void AddGrid(CDisplaySetup& s, uint32_t firstId, uint32_t rows, uint32_t cols)
{
    NV_MOSAIC_GRID_TOPO_V2 g;
    std::memset(&g, 0, sizeof(g));
    g.version = NV_MOSAIC_GRID_TOPO_VER;
    g.rows = rows;
    g.columns = cols;
    g.displayCount = rows * cols;
    g.driverReloadAllowed = 1;
    for (uint32_t i = 0; i < g.displayCount; ++i)
    {
        g.displays[i].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
        g.displays[i].displayId = firstId + i;
        g.displays[i].overlapX = i ? 120 : 0;
    }
    g.displaySettings = {NV_MOSAIC_DISPLAY_SETTING_VER, 1920, 1080, 32, 60};
    ASSERT_TRUE(AppendRecord(s.grids, g));
    s.header.validMask |= kSectionGrids;
}

// A path with the given targets (details on those flagged), and optionally a source mode and adapter id.
void AddPath(CDisplaySetup& s, std::vector<std::pair<uint32_t, bool>> targets, bool mode, bool adapter)
{
    // A zeroed path is appended first and its parts are then allocated in place, so the record
    // inside s.paths owns them.
    Path blank;
    std::memset(&blank, 0, sizeof(blank));
    ASSERT_TRUE(AppendRecord(s.paths, blank));
    Path* p = RecordAt<Path>(s.paths, s.paths.count - 1);
    ASSERT_TRUE(AllocPathInfo(p, true, uint32_t(targets.size()), mode, adapter, true));
    p->sourceId = 3;
    p->IsNonNVIDIAAdapter = 1;
    for (size_t t = 0; t < targets.size(); ++t)
    {
        p->targetInfo[t].displayId = targets[t].first;
        p->targetInfo[t].targetId = 7 + uint32_t(t);
        if (targets[t].second)
        {
            p->targetInfo[t].details->rotation = NV_ROTATE_90;
            p->targetInfo[t].details->timing.HVisible = 1920;
        }
        else
        {
            // Targets without the flag lose their details, so one path can mix targets with and
            // without details and the reader has to handle both.
            std::free(p->targetInfo[t].details);
            p->targetInfo[t].details = nullptr;
        }
    }
    if (mode)
    {
        p->sourceModeInfo->resolution = {3640, 1080, 32};
        p->sourceModeInfo->position = {-3640, 0};
        p->sourceModeInfo->bGDIPrimary = 1;
    }
    if (adapter)
        *p->pOSAdapterId = {0x1234, 5};
    s.header.validMask |= kSectionPaths;
}

void FillAll(CDisplaySetup& s)
{
    std::strcpy(s.header.source, "/walls/left.bin");
    s.header.time = {2024, 5, 3, 17, 11, 22, 33, 444};
    s.header.driverMajor = 551;
    s.header.driverMinor = 23;
    std::strcpy(s.header.branch, "r551_00");
    // A 1x2 grid and a 1x1 grid: two records of the same size but with different display counts.
    AddGrid(s, 0x1000, 1, 2);
    AddGrid(s, 0x2000, 1, 1);
    for (int i = 0; i < 2; ++i)
    {
        GridInfo gi;
        InitGridInfo(&gi);
        gi.displayId = 0x1000 + 0x1000 * i;
        std::strcpy(gi.gdiName, i ? "\\\\.\\DISPLAY2" : "\\\\.\\DISPLAY1");
        gi.layout.valid = 1;
        // Gives 3720 for the first grid info and 1920 for the second.
        gi.layout.mosaicWidth = 3720 - 1800 * i;
        ASSERT_TRUE(AppendRecord(s.gridInfos, gi));
    }
    s.header.validMask |= kSectionGridInfos;
    // Three paths: two targets with a source mode and adapter id, one target with a mode only, and
    // one with no targets and no parts at all.
    AddPath(s, {{0x1000, true}, {0x1001, false}}, true, true);
    AddPath(s, {{0x2000, true}}, true, false);
    AddPath(s, {}, false, false);
    for (uint32_t i = 0; i < 3; ++i)
    {
        DisplayInfo d;
        InitDisplayInfo(&d);
        d.ids.displayId = 0x1000 + i;
        d.ids.isActive = 1;
        d.validBits = kDisplayValidTiming;
        d.timing.HVisible = 1920;
        std::strcpy(d.name, "PANEL");
        ASSERT_TRUE(AppendRecord(s.displays, d));
    }
    s.header.validMask |= kSectionDisplays;
    GpuInfo g;
    InitGpuInfo(&g);
    std::strcpy(g.name, "Quadro Sim 6000");
    g.gpuHandle = reinterpret_cast<NvPhysicalGpuHandle>(uintptr_t(0x100));
    ASSERT_TRUE(AppendRecord(s.gpus, g));
    s.header.validMask |= kSectionGpus;
    LogicalGpuInfo l;
    InitLogicalGpuInfo(&l);
    l.data.physicalGpuCount = 1;
    l.logicalGpuHandle = reinterpret_cast<NvLogicalGpuHandle>(uintptr_t(0x200));
    ASSERT_TRUE(AppendRecord(s.logicalGpus, l));
    s.header.validMask |= kSectionLogicalGpus;
}

// The writer must use exactly the size GetSnapshotSize reports, neither more nor less, so the size
// calculation and the writer cannot drift apart.
std::vector<uint8_t> Image(const CDisplaySetup& s)
{
    std::vector<uint8_t> bytes(GetSnapshotSize(s));
    uint8_t* cursor = bytes.data();
    EXPECT_TRUE(WriteSnapshot(s, &cursor, bytes.data() + bytes.size()));
    EXPECT_EQ(bytes.data() + bytes.size(), cursor);
    return bytes;
}

// Reads from an exactly sized heap copy, so that any read past the end is caught by the sanitizer.
bool Read(CDisplaySetup& s, const std::vector<uint8_t>& bytes, size_t* consumed = nullptr)
{
    std::vector<uint8_t> copy(bytes);
    const uint8_t* begin = copy.data();
    const uint8_t* cursor = begin;
    const bool ok = ReadSnapshot(s, &cursor, begin + copy.size());
    if (consumed)
        *consumed = size_t(cursor - begin);
    return ok;
}

// memcpy reads at any offset, however aligned, in the machine's byte order; the tests only touch
// table and header fields this way.
uint32_t U32At(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void PutU32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    std::memcpy(b.data() + off, &v, 4);
}

// Owned parts are compared by content, never by pointer, because the read copy allocates its own.
// Only their null-ness and leading bytes (128, 32 and 8) must match.
void ExpectSamePaths(const CRecordArray& a, const CRecordArray& b)
{
    ASSERT_EQ(a.count, b.count);
    for (uint64_t i = 0; i < a.count; ++i)
    {
        const Path& p = *RecordAt<Path>(a, i);
        const Path& q = *RecordAt<Path>(b, i);
        EXPECT_EQ(p.version, q.version);
        EXPECT_EQ(p.sourceId, q.sourceId);
        EXPECT_EQ(p.IsNonNVIDIAAdapter, q.IsNonNVIDIAAdapter);
        ASSERT_EQ(p.targetInfoCount, q.targetInfoCount);
        ASSERT_EQ(p.targetInfo == nullptr, q.targetInfo == nullptr);
        for (uint32_t t = 0; t < p.targetInfoCount; ++t)
        {
            EXPECT_EQ(p.targetInfo[t].displayId, q.targetInfo[t].displayId);
            EXPECT_EQ(p.targetInfo[t].targetId, q.targetInfo[t].targetId);
            ASSERT_EQ(p.targetInfo[t].details == nullptr, q.targetInfo[t].details == nullptr);
            if (p.targetInfo[t].details)
            {
                EXPECT_EQ(0, std::memcmp(p.targetInfo[t].details, q.targetInfo[t].details, 128));
            }
        }
        ASSERT_EQ(p.sourceModeInfo == nullptr, q.sourceModeInfo == nullptr);
        if (p.sourceModeInfo)
        {
            EXPECT_EQ(0, std::memcmp(p.sourceModeInfo, q.sourceModeInfo, 32));
        }
        ASSERT_EQ(p.pOSAdapterId == nullptr, q.pOSAdapterId == nullptr);
        if (p.pOSAdapterId)
        {
            EXPECT_EQ(0, std::memcmp(p.pOSAdapterId, q.pOSAdapterId, 8));
        }
    }
}

void ExpectSameRecords(const CRecordArray& a, const CRecordArray& b)
{
    ASSERT_EQ(a.count, b.count);
    // A plain byte compare of the record data is enough here, because these sections hold no
    // pointers to owned parts.
    EXPECT_EQ(0, std::memcmp(a.data, b.data, size_t(a.count * a.elementSize)));
}

// The header and every section alike.
void ExpectSameSetup(const CDisplaySetup& a, const CDisplaySetup& b)
{
    // The header is compared as raw bytes, so bytes behind a text's terminator must also come
    // back.
    EXPECT_EQ(0, std::memcmp(&a.header, &b.header, sizeof(a.header)));
    ExpectSameRecords(a.grids, b.grids);
    ExpectSameRecords(a.gridInfos, b.gridInfos);
    ExpectSamePaths(a.paths, b.paths);
    ExpectSameRecords(a.displays, b.displays);
    ExpectSameRecords(a.gpus, b.gpus);
    ExpectSameRecords(a.logicalGpus, b.logicalGpus);
}

TEST(SnapshotTest, EmptyConfigurationIsHeaderAndZeroTable)
{
    CDisplaySetup s;
    std::strcpy(s.header.source, "/tmp/a.bin");
    s.header.time.wYear = 2023;
    s.header.driverMajor = 536;
    std::strcpy(s.header.branch, "r535");
    // With no sections the image is the 352-byte header plus the 48-byte table of six 8-byte
    // entries, all of them zero.
    ASSERT_EQ(400u, GetSnapshotSize(s));
    const std::vector<uint8_t> img = Image(s);
    for (size_t i = 352; i < 400; ++i)
        ASSERT_EQ(0, img[i]) << i;

    CDisplaySetup back;
    size_t used = 0;
    ASSERT_TRUE(Read(back, img, &used));
    EXPECT_EQ(400u, used);
    EXPECT_EQ(0, std::memcmp(&s.header, &back.header, sizeof(s.header)));
    EXPECT_EQ(0u, back.header.validMask);
}

TEST(SnapshotTest, OneGridTakes2232Bytes)
{
    CDisplaySetup s;
    AddGrid(s, 0x1000, 2, 2);
    ASSERT_EQ(2232u, GetSnapshotSize(s));
    const std::vector<uint8_t> img = Image(s);
    // The grid entry of the table holds count 1 and element size 1832; 400 + 1832 gives 2232.
    EXPECT_EQ(1u, U32At(img, 352));
    EXPECT_EQ(1832u, U32At(img, 356));
    CDisplaySetup back;
    ASSERT_TRUE(Read(back, img));
    EXPECT_EQ(uint32_t(kSectionGrids), back.header.validMask);
    ExpectSameRecords(s.grids, back.grids);
}

TEST(SnapshotTest, PathWithTwoTargetsTakes280Bytes)
{
    CDisplaySetup s;
    AddPath(s, {{0x1000, true}, {0x1001, false}}, true, true);
    ASSERT_EQ(400u + 280u, GetSnapshotSize(s)); // the path entry takes 280
    const std::vector<uint8_t> img = Image(s);
    // The path begins at 400. Its targets tag sits 48 bytes in, and the first target entry takes
    // 24 bytes after that 4-byte tag, which puts the details tag at 476.
    EXPECT_EQ(kSnapshotTagTargets, U32At(img, 448));
    EXPECT_EQ(kSnapshotTagDetails, U32At(img, 476));
    CDisplaySetup back;
    ASSERT_TRUE(Read(back, img));
    EXPECT_EQ(uint32_t(kSectionPaths), back.header.validMask);
    ExpectSamePaths(s.paths, back.paths);
    // The copy owns new parts.
    EXPECT_NE(RecordAt<Path>(s.paths, 0)->targetInfo, RecordAt<Path>(back.paths, 0)->targetInfo);
}

TEST(SnapshotTest, EverySectionRoundTrips)
{
    CDisplaySetup s;
    FillAll(s);
    const std::vector<uint8_t> img = Image(s);
    CDisplaySetup back;
    size_t used = 0;
    ASSERT_TRUE(Read(back, img, &used));
    EXPECT_EQ(img.size(), used);
    ExpectSameSetup(s, back);
    // A second read into the same configuration replaces everything it held.
    ASSERT_TRUE(Read(back, img));
    EXPECT_EQ(3u, back.paths.count);
}

TEST(SnapshotTest, WritingNeedsTheWholeRange)
{
    CDisplaySetup s;
    FillAll(s);
    std::vector<uint8_t> bytes(GetSnapshotSize(s));
    uint8_t* cursor = bytes.data();
    // One byte short is enough to fail, and the cursor must not reach the end.
    EXPECT_FALSE(WriteSnapshot(s, &cursor, bytes.data() + bytes.size() - 1));
    EXPECT_LT(cursor, bytes.data() + bytes.size());
    // A range that ends inside the second grid keeps the first one whole and stops there.
    cursor = bytes.data();
    // The writer commits whole records only, so the cursor stops right after the first grid even
    // though 100 more bytes were available.
    EXPECT_FALSE(WriteSnapshot(s, &cursor, bytes.data() + 400 + 1832 + 100));
    EXPECT_EQ(bytes.data() + 400 + 1832, cursor);
    cursor = bytes.data();
    // An empty range and a null cursor both fail.
    EXPECT_FALSE(WriteSnapshot(s, &cursor, bytes.data()));
    EXPECT_FALSE(WriteSnapshot(s, nullptr, bytes.data() + bytes.size()));
}

// Offsets in the image of FillAll: 400 + 2 grids + 2 grid infos, then the first path.
constexpr size_t kFirstPath = 400 + 2 * 1832 + 2 * 6960;

// One way to corrupt a FillAll image, and the validMask expected after the read fails. Sections
// are read in table order, so the mask keeps exactly those read before the damaged one.
struct DamageCase
{
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    uint32_t maskAfter; // sections still valid after the failed read
};

// Table entries sit at 352 + 8 * n as count then element size: grids at 352, paths at 368,
// displays at 376. Path offsets count from kFirstPath (17984), with the target count at +8 and the
// targets tag at +48. ShortHeader cuts into the header and NoTable leaves the table one byte
// short.
const DamageCase kDamage[] = {
    {"GridElementSize1830", [](std::vector<uint8_t>& b) { PutU32(b, 356, 1830); }, 0},
    {"PathTag25", [](std::vector<uint8_t>& b) { PutU32(b, kFirstPath + 48, 25); }, kSectionGrids | kSectionGridInfos},
    {"DetailsTagWrong", [](std::vector<uint8_t>& b) { PutU32(b, kFirstPath + 48 + 4 + 24, 24); },
     kSectionGrids | kSectionGridInfos},
    {"AbsurdGridCount", [](std::vector<uint8_t>& b) { PutU32(b, 352, 0xFFFFFFFF); }, 0},
    {"AbsurdDisplayCount", [](std::vector<uint8_t>& b) { PutU32(b, 352 + 24, 0x7FFFFFFF); },
     kSectionGrids | kSectionGridInfos | kSectionPaths},
    {"AbsurdPathCount", [](std::vector<uint8_t>& b) { PutU32(b, 352 + 16, 0x10000000); },
     kSectionGrids | kSectionGridInfos},
    {"AbsurdTargetCount", [](std::vector<uint8_t>& b) { PutU32(b, kFirstPath + 8, 0xFFFFFFFF); },
     kSectionGrids | kSectionGridInfos},
    {"ShortHeader", [](std::vector<uint8_t>& b) { b.resize(351); }, 0},
    {"NoTable", [](std::vector<uint8_t>& b) { b.resize(352 + 47); }, 0},
};

class SnapshotDamage : public ::testing::TestWithParam<DamageCase>
{
};

uint64_t g_largestAlloc = 0;
// Allocation hook that remembers the largest request and returns true so the allocation goes
// ahead. OutOfMemoryFailsTheSection shows that returning false refuses it.
bool RecordLargest(uint64_t bytes)
{
    if (bytes > g_largestAlloc)
        g_largestAlloc = bytes;
    return true;
}

TEST_P(SnapshotDamage, FailsCleanly)
{
    CDisplaySetup s;
    FillAll(s);
    std::vector<uint8_t> img = Image(s);
    GetParam().damage(img);
    CDisplaySetup back;
    g_largestAlloc = 0;
    // Both hooks are installed only around the read and removed right after, so later tests
    // allocate normally.
    SetRecordAllocHook(RecordLargest);
    SetPathAllocHook(RecordLargest);
    const bool ok = Read(back, img);
    SetRecordAllocHook(nullptr);
    SetPathAllocHook(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetParam().maskAfter, back.header.validMask);
    // The bound ties every allocation to the image size. An absurd count such as 0xFFFFFFFF must
    // be rejected before memory is requested for it.
    EXPECT_LE(g_largestAlloc, 2 * img.size() + 5 * sizeof(GridInfo)) << "allocation sized by a stored count";
    // If the header itself is short, nothing is copied and the header stays default. Otherwise the
    // header fields read before the failure remain.
    if (img.size() < 352)
    {
        CDisplaySetup empty;
        EXPECT_EQ(0, std::memcmp(&empty.header, &back.header, sizeof(empty.header)));
    }
    else
    {
        EXPECT_STREQ("/walls/left.bin", back.header.source); // header fields read stay
    }
}

INSTANTIATE_TEST_SUITE_P(Snapshot, SnapshotDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

TEST(SnapshotTest, EveryTruncationFails)
{
    CDisplaySetup s;
    FillAll(s);
    const std::vector<uint8_t> img = Image(s);
    CDisplaySetup back;
    // Every proper prefix, from empty up to one byte short, must fail without reading beyond its
    // end. The copy in Read is sized exactly, so an overread shows up under the sanitizer.
    for (size_t n = 0; n < img.size(); ++n)
    {
        std::vector<uint8_t> part(img.begin(), img.begin() + ptrdiff_t(n));
        size_t used = 0;
        ASSERT_FALSE(Read(back, part, &used)) << n;
        ASSERT_LE(used, n);
    }
}

TEST(SnapshotTest, SetBitWithZeroCountStaysEmpty)
{
    CDisplaySetup s;
    AddGrid(s, 0x1000, 1, 1);
    std::vector<uint8_t> img = Image(s);
    // Offset 276 holds validMask in the stored header. Setting the displays bit while its table
    // entry keeps count 0 (with element size 272 written below) yields no displays and a cleared
    // bit.
    PutU32(img, 276, kSectionGrids | kSectionDisplays); // stored mask names displays, table entry 0
    PutU32(img, 352 + 28, 272);
    CDisplaySetup back;
    ASSERT_TRUE(Read(back, img));
    EXPECT_EQ(uint32_t(kSectionGrids), back.header.validMask);
    EXPECT_EQ(0u, back.displays.count);
}

TEST(SnapshotTest, ClearBitIgnoresItsTableEntry)
{
    CDisplaySetup s;
    AddGrid(s, 0x1000, 1, 1);
    std::vector<uint8_t> img = Image(s);
    // The count 99 sits in the GPU entry at 352 + 40. Because the GPU bit is clear, the entry is
    // never looked at.
    PutU32(img, 352 + 40, 99); // GPUs: count 99, size 0, bit clear
    CDisplaySetup back;
    ASSERT_TRUE(Read(back, img));
    EXPECT_EQ(uint32_t(kSectionGrids), back.header.validMask);
}

TEST(SnapshotTest, UnterminatedHeaderTextsAreCut)
{
    CDisplaySetup s;
    std::memset(s.header.source, 'A', sizeof(s.header.source));
    std::memset(s.header.branch, 'B', sizeof(s.header.branch));
    const std::vector<uint8_t> img = Image(s);
    CDisplaySetup back;
    ASSERT_TRUE(Read(back, img));
    // The reader forces a terminator into the last byte of each text field: 'A' * 260 comes back
    // with length 259 and 'B' * 64 with length 63.
    EXPECT_EQ(259u, std::strlen(back.header.source));
    EXPECT_EQ(63u, std::strlen(back.header.branch));
    // A terminated text keeps the bytes behind its zero, so the header reads back byte for byte.
    s.header.source[3] = 0;
    s.header.branch[0] = 0;
    ASSERT_TRUE(Read(back, Image(s)));
    EXPECT_EQ(0, std::memcmp(&s.header, &back.header, sizeof(s.header)));
}

TEST(SnapshotTest, OutOfMemoryFailsTheSection)
{
    CDisplaySetup s;
    FillAll(s);
    const std::vector<uint8_t> img = Image(s);
    CDisplaySetup back;
    // Refusing every path allocation fails the paths section, while the grids and grid infos read
    // before it stay valid.
    SetPathAllocHook([](uint64_t) { return false; });
    const bool ok = Read(back, img);
    SetPathAllocHook(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(uint32_t(kSectionGrids | kSectionGridInfos), back.header.validMask);
}
} // namespace

#include "engine/DisplayManager.h"
#include "tests/support/RigFixture.h"

#include <cstdio>
#include <cstdlib>

namespace
{
class SnapshotRigTest : public marlix::test::RigTest, public ::testing::WithParamInterface<const char*>
{
};

// Live configuration of each sample rig: written, read back, every section compared. With
// MARLIX_SNAPSHOT_CORPUS set to a folder, the images are also left there (the fuzz seed corpus).
TEST_P(SnapshotRigTest, LiveConfigurationRoundTrips)
{
    UseRig(marlix::test::ExampleRig(GetParam()));
    CNvDisplayManager manager;
    ASSERT_TRUE(manager.Initialize());
    CDisplaySetup live;
    int32_t status = -1;
    // status is printed when the call fails, to show the manager's error code.
    ASSERT_TRUE(manager.GetDesktopConfiguration(&live, kSectionAll, &status)) << status;
    // Each rig must report at least one path, so the owned-part handling is exercised on real
    // data.
    ASSERT_NE(0u, live.header.validMask & kSectionPaths);
    std::strcpy(live.header.source, "/walls/saved.bin");

    const std::vector<uint8_t> img = Image(live);
    CDisplaySetup back;
    size_t used = 0;
    ASSERT_TRUE(Read(back, img, &used));
    EXPECT_EQ(img.size(), used);
    ExpectSameSetup(live, back);
    // What was read is itself a complete configuration: its image has the same size.
    EXPECT_EQ(img.size(), GetSnapshotSize(back));

    if (const char* folder = std::getenv("MARLIX_SNAPSHOT_CORPUS"))
    {
        // Removes the 5-character ".json" suffix from the rig file name.
        const std::string rig = std::string(GetParam()).substr(0, std::strlen(GetParam()) - 5);
        auto save = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
            // A folder that cannot be written is skipped silently, and the test still passes.
            if (FILE* f = std::fopen((std::string(folder) + "/" + name).c_str(), "wb"))
            {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        };
        save(rig + ".bin", img);
        // Without the large grid sections: paths, displays and GPUs only.
        live.header.validMask &= ~uint32_t(kSectionGrids | kSectionGridInfos);
        save(rig + "-paths.bin", Image(live));
    }
}

INSTANTIATE_TEST_SUITE_P(Rigs, SnapshotRigTest,
                         ::testing::Values("example-2x2.json", "example-2gpu.json", "wall-3x2-2gpu.json"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // gtest needs test names made of letters, digits and underscores, so
                             // the extension is dropped and every other character is filtered out.
                             std::string n = i.param;
                             std::string out;
                             for (char c : n.substr(0, n.size() - 5))
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     out += c;
                             return out;
                         });
} // namespace
