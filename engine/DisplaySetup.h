// One complete display configuration (live, or parsed from a snapshot): a header and six sections
// of plain records. The field order and widths are the snapshot's stored layout.
#pragma once

#include "engine/GridLayout.h"
#include "engine/RecordArray.h"
#include "platform/nvapi/nvapi.h"
#include "platform/win/DisplaySettings.h"
#include "platform/win/WinTypes.h"

#include <cstddef>
#include <cstdint>

// Section mask bits (the header's validMask and every mask argument).
enum : uint32_t
{
    kSectionGrids = 1,
    kSectionGridInfos = 2,
    kSectionPaths = 4,
    kSectionDisplays = 8,
    kSectionGpus = 16,
    kSectionLogicalGpus = 32,
    kSectionAll = 63,
};

struct DisplaySetupHeader
{
    char source[260]; // snapshot path the configuration came from or was saved to; "" when live
    SYSTEMTIME time;  // local time of the read from the driver
    uint32_t validMask;
    uint32_t driverMajor; // driver version / 100
    uint32_t driverMinor; // driver version % 100
    char branch[64];
};

// GridInfo feature bits and flag bits.
enum : uint32_t
{
    kGridFeatureOverlap = 1,
    kGridFeatureClone = 2,
    kGridFeaturePassiveStereo = 4,
    kGridInfoDevModeValid = 1,
    kGridInfoLayoutValid = 2,
};

struct GridInfo
{
    uint32_t displayId; // the grid's display whose GDI name was found
    char gdiName[64];
    uint32_t features;
    uint32_t flags;
    DEVMODEA devMode;
    GridLayout layout;
};

// DisplayInfo validBits.
enum : uint32_t
{
    kDisplayValidName = 1,
    kDisplayValidTiming = 2,
    kDisplayValidScanout = 4,
    kDisplayValidFeatures = 8, // featureBits and compositionValue
    kDisplayFeatureWarp = 1,
    kDisplayFeatureBlend = 2,
};

struct DisplayInfo
{
    NV_GPU_DISPLAYIDS ids;
    uint32_t gpuIndex; // index among the physical GPUs, enumeration order
    uint32_t outputId;
    uint32_t validBits;
    char name[72]; // monitor name from the EDID
    NV_TIMING timing;
    NV_SCANOUT_INFORMATION scanout;
    uint32_t featureBits; // bit 0 warping enabled, bit 1 intensity enabled
    uint32_t compositionValue;
};

// GpuInfo validBits, one per group of queries.
enum : uint32_t
{
    kGpuValidName = 1 << 0,
    kGpuValidPci = 1 << 1,
    kGpuValidBus = 1 << 2,
    kGpuValidQuadro = 1 << 3,
    kGpuValidFrameBuffer = 1 << 4,
    kGpuValidVbios = 1 << 5,
    kGpuValidWorkstation = 1 << 6,
    kGpuValidPerfDecrease = 1 << 7,
    kGpuValidAdapterId = 1 << 8,
};

struct GpuInfo
{
    NV_BOARD_INFO boardInfo;
    uint32_t reserved0;
    NvPhysicalGpuHandle gpuHandle;
    uint32_t validBits;
    char name[72];
    uint32_t deviceId;
    uint32_t subSystemId;
    uint32_t revisionId;
    uint32_t extDeviceId;
    uint32_t busId;
    uint32_t busSlotId;
    uint32_t busType;
    uint32_t isQuadro;
    uint32_t frameBufferSize; // KB
    char vbiosVersion[72];
    uint32_t vbiosRevision;
    uint32_t vbiosOemRevision;
    uint32_t consistentFeatureMask;
    uint32_t configuredFeatureMask;
    uint32_t perfDecreaseInfo;
    LUID adapterLuid;
    uint32_t reserved1;
};

// data.pOSAdapterId aims at adapterLuid only while the record is filled; records are copied
// byte-wise, so readers take the adapter id from adapterLuid.
struct LogicalGpuInfo
{
    NV_LOGICAL_GPU_DATA data;
    LUID adapterLuid;
    NvLogicalGpuHandle logicalGpuHandle;
};

static_assert(sizeof(DisplaySetupHeader) == 352);
static_assert(offsetof(DisplaySetupHeader, time) == 260);
static_assert(offsetof(DisplaySetupHeader, validMask) == 276);
static_assert(offsetof(DisplaySetupHeader, driverMajor) == 280);
static_assert(offsetof(DisplaySetupHeader, driverMinor) == 284);
static_assert(offsetof(DisplaySetupHeader, branch) == 288);

static_assert(sizeof(NV_MOSAIC_GRID_TOPO_V2) == 1832);
static_assert(sizeof(NV_DISPLAYCONFIG_PATH_INFO_V2) == 48);

static_assert(sizeof(GridInfo) == 6960);
static_assert(offsetof(GridInfo, gdiName) == 4);
static_assert(offsetof(GridInfo, features) == 68);
static_assert(offsetof(GridInfo, flags) == 72);
static_assert(offsetof(GridInfo, devMode) == 76);
static_assert(offsetof(GridInfo, layout) == 232);

static_assert(sizeof(DisplayInfo) == 272);
static_assert(offsetof(DisplayInfo, gpuIndex) == 16);
static_assert(offsetof(DisplayInfo, outputId) == 20);
static_assert(offsetof(DisplayInfo, validBits) == 24);
static_assert(offsetof(DisplayInfo, name) == 28);
static_assert(offsetof(DisplayInfo, timing) == 100);
static_assert(offsetof(DisplayInfo, scanout) == 196);
static_assert(offsetof(DisplayInfo, featureBits) == 264);
static_assert(offsetof(DisplayInfo, compositionValue) == 268);

static_assert(sizeof(GpuInfo) == 248);
static_assert(offsetof(GpuInfo, gpuHandle) == 24);
static_assert(offsetof(GpuInfo, validBits) == 32);
static_assert(offsetof(GpuInfo, name) == 36);
static_assert(offsetof(GpuInfo, deviceId) == 108);
static_assert(offsetof(GpuInfo, busId) == 124);
static_assert(offsetof(GpuInfo, busType) == 132);
static_assert(offsetof(GpuInfo, isQuadro) == 136);
static_assert(offsetof(GpuInfo, frameBufferSize) == 140);
static_assert(offsetof(GpuInfo, vbiosVersion) == 144);
static_assert(offsetof(GpuInfo, vbiosRevision) == 216);
static_assert(offsetof(GpuInfo, consistentFeatureMask) == 224);
static_assert(offsetof(GpuInfo, configuredFeatureMask) == 228);
static_assert(offsetof(GpuInfo, perfDecreaseInfo) == 232);
static_assert(offsetof(GpuInfo, adapterLuid) == 236);

static_assert(sizeof(LogicalGpuInfo) == 584);
static_assert(offsetof(LogicalGpuInfo, adapterLuid) == 568);
static_assert(offsetof(LogicalGpuInfo, logicalGpuHandle) == 576);

// Element constructors; they are also the constructor hooks of Reserve.
GridInfo* InitGridInfo(GridInfo* info);
DisplayInfo* InitDisplayInfo(DisplayInfo* info);
GpuInfo* InitGpuInfo(GpuInfo* info);
LogicalGpuInfo* InitLogicalGpuInfo(LogicalGpuInfo* info);
inline void InitRecord(GridInfo* p) { InitGridInfo(p); }
inline void InitRecord(DisplayInfo* p) { InitDisplayInfo(p); }
inline void InitRecord(GpuInfo* p) { InitGpuInfo(p); }
inline void InitRecord(LogicalGpuInfo* p) { InitLogicalGpuInfo(p); }

class CDisplaySetup
{
public:
    CDisplaySetup();
    ~CDisplaySetup();
    CDisplaySetup(const CDisplaySetup&) = delete; // sections own memory; copy single sections instead
    CDisplaySetup& operator=(const CDisplaySetup&) = delete;

    // For each bit: empties that section (paths: their parts first) and clears the bit.
    void ClearSections(uint32_t mask);

    // ---- Used by Apply; implemented with it (engine/Apply.cpp). ----
    // Whether this setup's Mosaic grids equal the list (NV_MOSAIC_GRID_TOPO_V2 records).
    bool IsSameGridTopology(const CRecordArray& grids) const;
    // The grid holding the display, its index (-1 for none) and the first path of that grid
    // (or of the display). True when the display is in a grid.
    bool FindGridAndPath(uint32_t displayId, const NV_MOSAIC_GRID_TOPO_V2** grid, int32_t* gridIndex,
                         const NV_DISPLAYCONFIG_PATH_INFO_V2** path) const;
    // ---- end of the Apply block ----

    DisplaySetupHeader header;
    CRecordArray grids;       // NV_MOSAIC_GRID_TOPO_V2
    CRecordArray gridInfos;   // GridInfo
    CRecordArray paths;       // NV_DISPLAYCONFIG_PATH_INFO_V2 with owned parts
    CRecordArray displays;    // DisplayInfo
    CRecordArray gpus;        // GpuInfo
    CRecordArray logicalGpus; // LogicalGpuInfo
};

// Path records own their target array, each target's details, the source mode and the adapter id.
// Frees them all, then zeroes the record with its version set; nothing for a null record.
void FreePathInfo(NV_DISPLAYCONFIG_PATH_INFO_V2* path);
// Gives the record new zeroed parts (fresh: without freeing what it held). False when an
// allocation fails; what was allocated stays with the record.
bool AllocPathInfo(NV_DISPLAYCONFIG_PATH_INFO_V2* path, bool fresh, uint32_t targetCount, bool withSourceMode,
                   bool withAdapterId, bool withDetails);
// Deep copy of a path section into an array that owns no parts. False when a record could not
// be copied (it is then left out).
bool CopyPathInfos(CRecordArray& target, const CRecordArray& source);
// Frees the parts of every record of a path array and releases it.
void ReleasePathInfos(CRecordArray& paths);

// Records of a section that may be read: count, never more than the block holds.
inline uint64_t SectionCount(const CRecordArray& a)
{
    if (!a.data)
        return 0;
    return a.count < a.capacity ? a.count : a.capacity;
}

// Test seam for the allocations of path parts: returning false makes one fail.
void SetPathAllocHook(RecordAllocHook hook);
