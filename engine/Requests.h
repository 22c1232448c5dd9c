// The request head shared by the engine's operations and the option bits that steer them.
#pragma once

#include <cstdint>

class CDisplaySetup;

// ApplyOptions bits; bits 11 to 31 mean nothing and are never printed.
typedef uint32_t ApplyOptions;
enum : uint32_t
{
    kOptForceOsModeEnum = 0x1,
    kOptAllowDriverReload = 0x2,
    kOptSaveToPersistence = 0x4,
    kOptMaxPerformance = 0x8,
    kOptAllowInvalidConfig = 0x10,
    kOptCurrentGpuTopology = 0x20,
    kOptForceNoDriverReload = 0x40,
    kOptCompleteNewConfig = 0x80,
    kOptSimpleTriangulation = 0x100,
    kOptNoScaling = 0x200,
    kOptImmediateDataRefresh = 0x400,
};
constexpr uint32_t kApplyOptionCount = 11;     // named bits 0 to 10
constexpr uint32_t kApplyOptionNameCount = 12; // entry 11 is "undefined" and never printed

// Entry i names option bit i.
extern const char* const kApplyOptionNames[kApplyOptionNameCount];

// Head of every request record. The caller fills the inputs; the operation sets the outputs
// to -1, 0, 0 on entry (BeginRequest) before any check.
struct NvRequest
{
    CDisplaySetup* config; // not owned; null: the operation reads the live configuration itself
    uint32_t sleepMs;      // wait after every driver call that changes the driver's state
    ApplyOptions options;
    int32_t status;      // out: NVAPI status or the engine's own code
    uint32_t changed;    // out: 1 once the driver's state was changed
    uint32_t errorCount; // out: displays or grids that failed while the operation went on
};

// Request of ClearOverlap, SetOverlap and SetUniformOverlap: key is the grid's display id
// (not read by ClearOverlap).
struct OverlapRequest : NvRequest
{
    int32_t key;
};

inline void BeginRequest(NvRequest* request)
{
    request->status = -1;
    request->changed = 0;
    request->errorCount = 0;
}

// Sections an operation reads itself when its request carries no configuration.
constexpr uint32_t kRequestMaskOverlap = 7;         // ClearOverlap, SetOverlap
constexpr uint32_t kRequestMaskCreateFeatureFile = 7;
constexpr uint32_t kRequestMaskWarpBlend = 15;      // ApplyBlendMap, ApplyWarpMap, ApplyGridFeatureDataFile
constexpr uint32_t kRequestMaskClearWarpBlend = 9;
constexpr uint32_t kRequestMaskApply = 63;

// Driver flag values derived from the options.
constexpr uint32_t kPathFlagValidateOnly = 0x1;          // NV_DISPLAYCONFIG_VALIDATE_ONLY
constexpr uint32_t kPathFlagSaveToPersistence = 0x2;     // NV_DISPLAYCONFIG_SAVE_TO_PERSISTENCE
constexpr uint32_t kPathFlagDriverReloadAllowed = 0x4;   // NV_DISPLAYCONFIG_DRIVER_RELOAD_ALLOWED
constexpr uint32_t kPathFlagForceModeEnumeration = 0x8;  // NV_DISPLAYCONFIG_FORCE_MODE_ENUMERATION
constexpr uint32_t kGridFlagCurrentGpuTopology = 0x1;    // NV_MOSAIC_SETDISPLAYTOPO_FLAG_CURRENT_GPU_TOPOLOGY
constexpr uint32_t kGridFlagNoDriverReload = 0x2;        // NV_MOSAIC_SETDISPLAYTOPO_FLAG_NO_DRIVER_RELOAD
constexpr uint32_t kGridFlagMaximizePerformance = 0x4;   // NV_MOSAIC_SETDISPLAYTOPO_FLAG_MAXIMIZE_PERFORMANCE
constexpr uint32_t kGridFlagAllowInvalid = 0x8;          // NV_MOSAIC_SETDISPLAYTOPO_FLAG_ALLOW_INVALID

// Base flags of every display-configuration call (validation, display activation, setting).
uint32_t PathFlagsFromOptions(ApplyOptions options);
// Added to the base flags for the final setting of the display paths only.
uint32_t FinalPathFlagsFromOptions(ApplyOptions options);
// Flags of the Mosaic validation and setting of the grids to be set.
uint32_t GridFlagsFromOptions(ApplyOptions options);
// Whether the grids set get their driverReloadAllowed bit.
inline bool DriverReloadFromOptions(ApplyOptions options) { return (options & kOptAllowDriverReload) != 0; }
