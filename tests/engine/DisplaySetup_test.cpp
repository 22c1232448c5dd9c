/*
 * Checks the CDisplaySetup record sections and the path-info helpers that allocate, free and
 * deep-copy the separately allocated parts of a display-config path. Tests build paths with
 * AddPath and can install a path-allocation hook through AllocLimit, which lets a fixed number of
 * allocations succeed and then refuses the rest. That hook lets partial-failure tests show what a
 * helper keeps and what it drops. Freeing is checked by leak detection in the sanitizer build and
 * by comparing records with a blank path that has only its version set.
 */
#include "engine/DisplaySetup.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// Counts down the allocations still allowed. For example, with AllocLimit(2) the first two
// allocations succeed and every later one fails until the limit goes out of scope.
int g_allocsLeft = -1; // -1: no limit
bool LimitedAlloc(uint64_t)
{
    if (g_allocsLeft < 0)
        return true;
    if (g_allocsLeft == 0)
        return false;
    --g_allocsLeft;
    return true;
}

// Installs the limit for one scope. The destructor removes the hook before the checks, so
// FreePathInfo and later tests allocate normally.
struct AllocLimit
{
    explicit AllocLimit(int n)
    {
        g_allocsLeft = n;
        SetPathAllocHook(LimitedAlloc);
    }
    ~AllocLimit()
    {
        SetPathAllocHook(nullptr);
        g_allocsLeft = -1;
    }
};

// Appends a blank path, then allocates its parts in place inside the array, with the requested
// target count and the optional source mode, adapter LUID and per-target details.
NV_DISPLAYCONFIG_PATH_INFO_V2* AddPath(CRecordArray& paths, uint32_t targets, bool mode, bool luid, bool details)
{
    NV_DISPLAYCONFIG_PATH_INFO_V2 blank{};
    EXPECT_TRUE(AppendRecord(paths, blank));
    auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths, paths.count - 1);
    EXPECT_TRUE(AllocPathInfo(p, true, targets, mode, luid, details));
    return p;
}

// A freed path must be all zero except for its version field.
bool IsBlankPath(const NV_DISPLAYCONFIG_PATH_INFO_V2& p)
{
    NV_DISPLAYCONFIG_PATH_INFO_V2 blank;
    std::memset(&blank, 0, sizeof(blank));
    blank.version = NV_DISPLAYCONFIG_PATH_INFO_VER;
    return std::memcmp(&p, &blank, sizeof(p)) == 0;
}
} // namespace

TEST(DisplaySetup, ConstructorsSetVersionsAndPointers)
{
    GridInfo g;
    InitGridInfo(&g);
    EXPECT_EQ(g.devMode.dmSize, 156);
    EXPECT_EQ(g.layout.valid, 0);
    DisplayInfo d;
    InitDisplayInfo(&d);
    EXPECT_EQ(d.ids.version, 0x30010u);
    EXPECT_EQ(d.scanout.version, 0x10044u);
    LogicalGpuInfo l;
    InitLogicalGpuInfo(&l);
    EXPECT_EQ(l.data.version, 0x10238u);
    EXPECT_EQ(l.data.pOSAdapterId, &l.adapterLuid);

    CDisplaySetup s;
    EXPECT_EQ(s.header.validMask, 0u);
    // Element sizes of the six sections, in the order grids, grid infos, paths, displays, GPUs,
    // logical GPUs.
    EXPECT_EQ(s.grids.elementSize, 1832u);
    EXPECT_EQ(s.gridInfos.elementSize, 6960u);
    EXPECT_EQ(s.paths.elementSize, 48u);
    EXPECT_EQ(s.displays.elementSize, 272u);
    EXPECT_EQ(s.gpus.elementSize, 248u);
    EXPECT_EQ(s.logicalGpus.elementSize, 584u);
}

TEST(DisplaySetup, ClearSectionsFreesPathPartsAndClearsOnlyItsBits)
{
    CDisplaySetup s;
    AddPath(s.paths, 2, true, true, true);
    AddPath(s.paths, 1, false, false, false);
    GpuInfo gpu;
    InitGpuInfo(&gpu);
    ASSERT_TRUE(AppendRecord(s.gpus, gpu));
    s.header.validMask = kSectionPaths | kSectionGpus;
    // The first path owns two targets with details, a source mode and a LUID; the second has a
    // single target. Clearing the path section must free all of those parts, empty the array and
    // clear only the paths bit, leaving the GPU record and bit alone.
    s.ClearSections(kSectionPaths);
    EXPECT_EQ(s.header.validMask, uint32_t(kSectionGpus));
    EXPECT_EQ(s.paths.count, 0u);
    EXPECT_EQ(s.gpus.count, 1u);
    // Leak detection under the sanitizer build shows that every part was freed.
}

TEST(DisplaySetup, FreePathInfoLeavesABlankRecord)
{
    NV_DISPLAYCONFIG_PATH_INFO_V2 p;
    std::memset(&p, 0, sizeof(p));
    // Freeing an all-zero record is allowed and leaves a blank versioned record. So is freeing a
    // fully allocated one, and a null pointer is accepted.
    FreePathInfo(&p);
    EXPECT_TRUE(IsBlankPath(p));
    ASSERT_TRUE(AllocPathInfo(&p, true, 3, true, true, true));
    EXPECT_EQ(p.targetInfoCount, 3u);
    EXPECT_EQ(p.targetInfo[2].details->version, 0x10080u);
    FreePathInfo(&p);
    EXPECT_TRUE(IsBlankPath(p));
    FreePathInfo(nullptr);
}

TEST(DisplaySetup, CopyPathInfosMakesADeepCopy)
{
    CDisplaySetup src;
    auto* a = AddPath(src.paths, 2, true, true, false);
    a->sourceId = 7;
    a->IsNonNVIDIAAdapter = 1;
    a->targetInfo[0].displayId = 11;
    a->targetInfo[1].targetId = 22;
    a->targetInfo[1].details = static_cast<NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO*>(
        std::calloc(1, sizeof(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO)));
    a->targetInfo[1].details->rotation = NV_ROTATE_270;
    a->sourceModeInfo->resolution.width = 1920;
    a->pOSAdapterId->LowPart = 99;
    AddPath(src.paths, 0, false, false, false);

    CDisplaySetup dst;
    ASSERT_TRUE(CopyPathInfos(dst.paths, src.paths));
    ASSERT_EQ(dst.paths.count, 2u);
    auto* c = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(dst.paths, 0);
    EXPECT_EQ(c->sourceId, 7u);
    EXPECT_EQ(c->IsNonNVIDIAAdapter, 1u);
    EXPECT_EQ(c->targetInfoCount, 2u);
    // The copy owns new target and details blocks rather than sharing the source's pointers. A
    // null details stays null, and a zero-target path is copied with null parts.
    EXPECT_NE(c->targetInfo, a->targetInfo);
    EXPECT_EQ(c->targetInfo[0].displayId, 11u);
    EXPECT_EQ(c->targetInfo[0].details, nullptr); // the source target had none
    ASSERT_NE(c->targetInfo[1].details, nullptr);
    EXPECT_NE(c->targetInfo[1].details, a->targetInfo[1].details);
    EXPECT_EQ(c->targetInfo[1].details->rotation, NV_ROTATE_270);
    EXPECT_EQ(c->sourceModeInfo->resolution.width, 1920u);
    EXPECT_EQ(c->pOSAdapterId->LowPart, 99u);
    auto* e = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(dst.paths, 1);
    EXPECT_EQ(e->targetInfo, nullptr);
    EXPECT_EQ(e->sourceModeInfo, nullptr);

    CDisplaySetup empty, target;
    // Copying an empty section succeeds and leaves the target empty.
    EXPECT_TRUE(CopyPathInfos(target.paths, empty.paths));
    EXPECT_EQ(target.paths.count, 0u);
}

TEST(DisplaySetup, CopyPathInfosDropsARecordThatCannotGetItsParts)
{
    CDisplaySetup src;
    AddPath(src.paths, 1, true, false, true)->sourceId = 1;
    AddPath(src.paths, 1, true, false, true)->sourceId = 2;
    CDisplaySetup dst;
    {
        AllocLimit limit(4); // the first path's three parts, then one of the second's
        // The second path runs out of allocations partway, so the copy returns false. The
        // half-built record is dropped rather than kept, and the first copied path remains.
        EXPECT_FALSE(CopyPathInfos(dst.paths, src.paths));
    }
    ASSERT_EQ(dst.paths.count, 1u);
    EXPECT_EQ(RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(dst.paths, 0)->sourceId, 1u);
}

TEST(DisplaySetup, AllocFailureKeepsWhatWasAllocated)
{
    NV_DISPLAYCONFIG_PATH_INFO_V2 p;
    {
        AllocLimit limit(2);
        // With two targets plus mode, LUID and details, the third allocation fails. The record
        // keeps its target count and the first target's details, and FreePathInfo can still
        // release exactly that partial state.
        EXPECT_FALSE(AllocPathInfo(&p, true, 2, true, true, true));
    }
    EXPECT_EQ(p.targetInfoCount, 2u);
    EXPECT_NE(p.targetInfo[0].details, nullptr);
    EXPECT_EQ(p.targetInfo[1].details, nullptr);
    FreePathInfo(&p);
    EXPECT_TRUE(IsBlankPath(p));
}

TEST(DisplaySetup, DestructorReleasesSectionsWhoseBitsAreClear)
{
    auto* s = new CDisplaySetup;
    AddPath(s->paths, 1, true, true, true);
    DisplayInfo d;
    InitDisplayInfo(&d);
    ASSERT_TRUE(AppendRecord(s->displays, d));
    // No section bit is set, yet the destructor must still free the path's parts and the display
    // record.
    EXPECT_EQ(s->header.validMask, 0u);
    delete s; // the sanitizer build reports anything left behind
}
