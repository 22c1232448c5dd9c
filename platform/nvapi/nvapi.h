// Our own declarations of the display-driver API that the engine calls.
//
// Everything here is written from what the callers pass and rely on. Where a
// caller fixes a name, value, size or offset it is used as given; every other
// name and layout in this file is our own choice and is marked "ours".
//
// Ground rules (all ours unless noted):
// - Every function returns a signed 32-bit status: 0 success, negative error.
// - Every versioned structure carries a version word of the form
//   sizeof(struct) | (version << 16); the static_asserts below pin each word to
//   the value the callers use, so a changed layout breaks the build.
// - x86-64, natural alignment, no #pragma pack. 32-bit fields are uint32_t or
//   int32_t, never long. Pointers and handles are 8 bytes.
// - Structures embedded in the snapshot image at 4-byte aligned offsets
//   (NV_TIMING, NV_SCANOUT_INFORMATION, the path details record) hold no member
//   wider than 4 bytes.
// - Flag words are declared as uint32_t bit-fields (allocated from bit 0 up, as
//   gcc and clang do on x86-64) so that callers use the bit names directly.
// - Text outputs go into 64-byte buffers (NvAPI_ShortString): at most 63
//   characters and a terminating zero.
// - The snapshot image stores several of these records byte for byte, so their
//   sizes and field order must never change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/WinTypes.h"

// ---------------------------------------------------------------------------
// Basic types (names ours)

typedef uint8_t NvU8;
typedef uint16_t NvU16;
typedef uint32_t NvU32;
typedef int32_t NvS32;
typedef uint64_t NvU64;

typedef int32_t NvAPI_Status;

constexpr NvU32 NVAPI_SHORT_STRING_MAX = 64;
typedef char NvAPI_ShortString[NVAPI_SHORT_STRING_MAX];

// Opaque, pointer-sized handles. The simulated driver hands out small numbers.
typedef struct NvPhysicalGpuHandle__* NvPhysicalGpuHandle;
typedef struct NvLogicalGpuHandle__* NvLogicalGpuHandle;
typedef struct NvDisplayHandle__* NvDisplayHandle;

constexpr NvU32 NVAPI_MAX_PHYSICAL_GPUS = 64;
constexpr NvU32 NVAPI_MAX_LOGICAL_GPUS = 64;
constexpr NvU32 NV_MOSAIC_MAX_DISPLAYS = 64;  // display entries per grid record
constexpr NvU32 NV_EDID_DATA_SIZE = 256;

// Builds a version word from the structure's size and its version number.
#define MAKE_NVAPI_VERSION(type, ver) ((NvU32)(sizeof(type) | ((ver) << 16)))

// ---------------------------------------------------------------------------
// Status codes. 0, -1, -4 and -5 are the shared convention; -121, -130 and
// -132 are the engine's own failures in the same code space; -160 is the
// answer of NvAPI_GPU_QueryWorkstationFeatureSupport that makes callers fall
// back to NvAPI_GPU_GetQuadroStatus. All names are ours; the codes of -900 and
// below are the simulated driver's own and never collide with the engine's.

constexpr NvAPI_Status NVAPI_OK = 0;
constexpr NvAPI_Status NVAPI_ERROR = -1;
constexpr NvAPI_Status NVAPI_API_NOT_INITIALIZED = -4;
constexpr NvAPI_Status NVAPI_INVALID_ARGUMENT = -5;
constexpr NvAPI_Status NVAPI_DATA_NOT_FOUND = -121;
constexpr NvAPI_Status NVAPI_OUT_OF_MEMORY = -130;
constexpr NvAPI_Status NVAPI_FEATURE_FILE_NOT_LOADABLE = -132;
constexpr NvAPI_Status NVAPI_QUERY_NOT_SUPPORTED = -160;
constexpr NvAPI_Status NVAPI_END_ENUMERATION = -901;
constexpr NvAPI_Status NVAPI_INCOMPATIBLE_STRUCT_VERSION = -902;
constexpr NvAPI_Status NVAPI_INVALID_HANDLE = -903;
constexpr NvAPI_Status NVAPI_DISPLAY_NOT_FOUND = -904;
constexpr NvAPI_Status NVAPI_INVALID_MOSAIC_TOPOLOGY = -905;
constexpr NvAPI_Status NVAPI_DISPLAY_NOT_ACTIVE = -906;
constexpr NvAPI_Status NVAPI_NOT_AVAILABLE = -907;
constexpr NvAPI_Status NVAPI_INSUFFICIENT_BUFFER = -908;
constexpr NvAPI_Status NVAPI_INVALID_DISPLAY_CONFIG = -909;
constexpr NvAPI_Status NVAPI_LIBRARY_NOT_FOUND = -910;
constexpr NvAPI_Status NVAPI_TOO_MANY_VERTICES = -911;
constexpr NvAPI_Status NVAPI_DRIVER_RELOAD_NOT_ALLOWED = -912;

// ---------------------------------------------------------------------------
// Value sets (all 4 bytes wide)

// Rotation of a grid entry, a path target or a scanout (type name given;
// enumerator names ours). 4 is "ignored"; any other value is "unknown".
enum NV_ROTATE : NvU32
{
    NV_ROTATE_0 = 0,
    NV_ROTATE_90 = 1,
    NV_ROTATE_180 = 2,
    NV_ROTATE_270 = 3,
    NV_ROTATE_IGNORED = 4,
};

// Connector of a display (values by the report's names; names ours).
enum NV_MONITOR_CONN_TYPE : NvU32
{
    NV_MONITOR_CONN_TYPE_UNINITIALIZED = 0,
    NV_MONITOR_CONN_TYPE_VGA = 1,
    NV_MONITOR_CONN_TYPE_COMPONENT = 2,
    NV_MONITOR_CONN_TYPE_SVIDEO = 3,
    NV_MONITOR_CONN_TYPE_HDMI = 4,
    NV_MONITOR_CONN_TYPE_DVI = 5,
    NV_MONITOR_CONN_TYPE_LVDS = 6,
    NV_MONITOR_CONN_TYPE_DP = 7,
    NV_MONITOR_CONN_TYPE_COMPOSITE = 8,
};

// Bus of a GPU (values by the report's names; 0 undefined; names ours).
enum NV_GPU_BUS_TYPE : NvU32
{
    NV_GPU_BUS_TYPE_UNDEFINED = 0,
    NV_GPU_BUS_TYPE_PCI = 1,
    NV_GPU_BUS_TYPE_AGP = 2,
    NV_GPU_BUS_TYPE_PCI_EXPRESS = 3,
    NV_GPU_BUS_TYPE_FPCI = 4,
    NV_GPU_BUS_TYPE_AXI = 5,
};

// Scaling of a path target (2 given; the rest ours).
enum NV_SCALING : NvU32
{
    NV_SCALING_DEFAULT = 0,
    NV_SCALING_GPU_SCALING_TO_NATIVE = 2,
};

// Timing override of a path target (10 given; 0 ours: keep the current timing).
enum NV_TIMING_OVERRIDE : NvU32
{
    NV_TIMING_OVERRIDE_CURRENT = 0,
    NV_TIMING_OVERRIDE_CUST = 10,
};

// Vertex format of a warp mesh (1 given): six floats per vertex, x y u v r q.
enum NV_GPU_WARPING_VERTICE_FORMAT : NvU32
{
    NV_GPU_WARPING_VERTICE_FORMAT_NONE = 0,
    NV_GPU_WARPING_VERTICE_FORMAT_TRIANGLES_XYUVRQ = 1,
};

// Workstation feature queried to tell a professional GPU (value 2 given, name ours).
enum NV_GPU_WORKSTATION_FEATURE_TYPE : NvU32
{
    NV_GPU_WORKSTATION_FEATURE_TYPE_WORKSTATION = 2,
};

// Scanout composition parameter (value 0 given, name ours). The simulated
// driver knows only this one and refuses any other with -5.
enum NV_GPU_SCANOUT_COMPOSITION_PARAMETER : NvU32
{
    NV_GPU_SCANOUT_COMPOSITION_PARAMETER_DEFAULT = 0,
};

// Flags of NvAPI_GPU_GetConnectedDisplayIds. Callers always pass 8 (given);
// name and meaning ours: list every display the GPU knows, connected or not.
constexpr NvU32 NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL = 0x8;

// Flags of NvAPI_DISP_SetDisplayConfig (given).
constexpr NvU32 NV_DISPLAYCONFIG_VALIDATE_ONLY = 0x1;
constexpr NvU32 NV_DISPLAYCONFIG_SAVE_TO_PERSISTENCE = 0x2;
constexpr NvU32 NV_DISPLAYCONFIG_DRIVER_RELOAD_ALLOWED = 0x4;
constexpr NvU32 NV_DISPLAYCONFIG_FORCE_MODE_ENUMERATION = 0x8;

// Flags of NvAPI_Mosaic_ValidateDisplayGrids / NvAPI_Mosaic_SetDisplayGrids (given).
constexpr NvU32 NV_MOSAIC_SETDISPLAYTOPO_FLAG_CURRENT_GPU_TOPOLOGY = 0x1;
constexpr NvU32 NV_MOSAIC_SETDISPLAYTOPO_FLAG_NO_DRIVER_RELOAD = 0x2;
constexpr NvU32 NV_MOSAIC_SETDISPLAYTOPO_FLAG_MAXIMIZE_PERFORMANCE = 0x4;
constexpr NvU32 NV_MOSAIC_SETDISPLAYTOPO_FLAG_ALLOW_INVALID = 0x8;

// Problem bits of a grid validation (bit numbers given by the log texts; names ours).
constexpr NvU32 NV_MOSAIC_PROBLEM_DISPLAY_ON_INVALID_GPU = 1u << 0;
constexpr NvU32 NV_MOSAIC_PROBLEM_DISPLAY_ON_WRONG_CONNECTOR = 1u << 1;
constexpr NvU32 NV_MOSAIC_PROBLEM_NO_COMMON_TIMINGS = 1u << 2;
constexpr NvU32 NV_MOSAIC_PROBLEM_NO_EDID_AVAILABLE = 1u << 3;
constexpr NvU32 NV_MOSAIC_PROBLEM_MISMATCHED_OUTPUT_TYPE = 1u << 4;
constexpr NvU32 NV_MOSAIC_PROBLEM_NO_DISPLAY_CONNECTED = 1u << 5;
constexpr NvU32 NV_MOSAIC_PROBLEM_NO_GPU_TOPOLOGY = 1u << 6;
constexpr NvU32 NV_MOSAIC_PROBLEM_TIMING_NOT_SUPPORTED = 1u << 7;
constexpr NvU32 NV_MOSAIC_PROBLEM_NO_SLI_BRIDGE = 1u << 8;
constexpr NvU32 NV_MOSAIC_PROBLEM_ECC_ENABLED = 1u << 9;
constexpr NvU32 NV_MOSAIC_PROBLEM_GPU_TOPOLOGY_NOT_SUPPORTED = 1u << 10;
constexpr NvU32 NV_MOSAIC_PROBLEM_KNOWN_MASK = 0x7FF;

// Warning bits of a grid validation (given by the log texts; names ours).
constexpr NvU32 NV_MOSAIC_WARNING_POSITION_SUBOPTIMAL = 1u << 0;
constexpr NvU32 NV_MOSAIC_WARNING_DRIVER_RELOAD_NEEDED = 1u << 1;
constexpr NvU32 NV_MOSAIC_WARNING_KNOWN_MASK = 0x3;

// Performance-decrease reasons (bit numbers given by the log texts; names ours).
constexpr NvU32 NV_GPU_PERF_DECREASE_REASON_THERMAL_PROTECTION = 1u << 0;
constexpr NvU32 NV_GPU_PERF_DECREASE_REASON_POWER_CAPPING = 1u << 1;
constexpr NvU32 NV_GPU_PERF_DECREASE_REASON_AC_BATT = 1u << 2;
constexpr NvU32 NV_GPU_PERF_DECREASE_REASON_API_TRIGGERED = 1u << 3;
constexpr NvU32 NV_GPU_PERF_DECREASE_REASON_INSUFFICIENT_POWER = 1u << 4;
constexpr NvU32 NV_GPU_PERF_DECREASE_REASON_KNOWN_MASK = 0x1F;

// ---------------------------------------------------------------------------
// GPUs

// Board facts; the serial is BoardNum (16 bytes).
struct NV_BOARD_INFO
{
    NvU32 version;
    NvU8 BoardNum[16];
};

// Physical GPUs of a logical GPU. pOSAdapterId (name ours) points at an
// 8-byte LUID the driver fills; the rest of the layout after version is ours.
struct NV_LOGICAL_GPU_DATA
{
    NvU32 version;
    NvU32 reserved0;
    void* pOSAdapterId;
    NvU32 physicalGpuCount;
    NvU32 reserved1;
    NvPhysicalGpuHandle physicalGpuHandles[NVAPI_MAX_PHYSICAL_GPUS];
    NvU32 reserved[8];
};

// ---------------------------------------------------------------------------
// Displays, EDID and timing

// One display of a GPU. Field order given; the flag bits at the given bit
// numbers (2 active, 4 visible to the OS, 6 connected, 17 physically
// connected); the other bits are reserved and 0 (ours).
struct NV_GPU_DISPLAYIDS
{
    NvU32 version;
    NV_MONITOR_CONN_TYPE connectorType;
    NvU32 displayId;
    NvU32 reservedBits0 : 2;
    NvU32 isActive : 1;
    NvU32 reservedBits3 : 1;
    NvU32 isOSVisible : 1;
    NvU32 reservedBits5 : 1;
    NvU32 isConnected : 1;
    NvU32 reservedBits7 : 10;
    NvU32 isPhysicallyConnected : 1;
    NvU32 reservedBits18 : 14;
};

// Raw EDID (layout ours): the base block and one extension block.
struct NV_EDID
{
    NvU32 version;
    NvU8 edidData[NV_EDID_DATA_SIZE];
    NvU32 sizeofEDID;  // bytes of edidData that hold data (128 or 256)
    NvU32 edidId;
    NvU32 offset;
};

// Which timing NvAPI_DISP_GetTiming returns (layout ours). All zero after the
// version means "the display's current timing", the only form callers use.
struct NV_TIMING_INPUT
{
    NvU32 version;
    NvU32 width;
    NvU32 height;
    NvU32 rr;
    NvU32 flags;
    NvU32 type;
    NvU32 reserved[2];
};

// A display timing: 96 bytes, no version word, no member wider than 4 bytes
// (it lies at a 4-aligned offset in stored records). HVisible, VVisible and
// rrx1k (refresh rate in millihertz) are given; the rest is ours.
struct NV_TIMING
{
    NvU32 HVisible;
    NvU32 HBorder;
    NvU32 HFrontPorch;
    NvU32 HSyncWidth;
    NvU32 HTotal;
    NvU32 HSyncPol;
    NvU32 VVisible;
    NvU32 VBorder;
    NvU32 VFrontPorch;
    NvU32 VSyncWidth;
    NvU32 VTotal;
    NvU32 VSyncPol;
    NvU32 interlaced;
    NvU32 pclk;  // pixel clock in 10 kHz units
    NvU32 rr;    // refresh rate in Hz, rounded
    NvU32 rrx1k;
    NvU32 reserved[8];
};

// ---------------------------------------------------------------------------
// Operating-system display paths

// Advanced target info (layout after version ours; 128 bytes, no member wider
// than 4 bytes).
struct NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO
{
    NvU32 version;
    NV_ROTATE rotation;
    NV_SCALING scaling;
    NvU32 refreshRate1K;
    NvU32 primary : 1;  // primary target of an OS clone path
    NvU32 reservedBits : 31;
    NvU32 reserved0;
    NvU32 reserved1;
    NV_TIMING_OVERRIDE timingOverride;
    NV_TIMING timing;
};

// One target of a path (layout given; no version word).
struct NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2
{
    NvU32 displayId;
    NvU32 reserved0;
    NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO* details;  // or null
    NvU32 targetId;
    NvU32 reserved1;
};

// Source resolution and position (names ours).
struct NV_RESOLUTION
{
    NvU32 width;
    NvU32 height;
    NvU32 colorDepth;
};

struct NV_POSITION
{
    NvS32 x;
    NvS32 y;
};

// Source mode of a path (no version word; layout ours).
struct NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1
{
    NV_RESOLUTION resolution;
    NvU32 colorFormat;
    NV_POSITION position;
    NvU32 reserved0;
    NvU32 bGDIPrimary : 1;
    NvU32 reservedBits : 31;
};

// One operating-system path (source) with its owned parts (layout given).
struct NV_DISPLAYCONFIG_PATH_INFO_V2
{
    NvU32 version;
    NvU32 sourceId;
    NvU32 targetInfoCount;
    NvU32 reserved0;
    NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* targetInfo;
    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1* sourceModeInfo;
    NvU32 IsNonNVIDIAAdapter : 1;
    NvU32 reservedBits : 31;
    NvU32 reserved1;
    LUID* pOSAdapterId;  // name ours; an 8-byte LUID or null
};

// ---------------------------------------------------------------------------
// Mosaic grids

// One display entry of a grid (name ours; field order as the callers list it).
// overlapX/overlapY are signed: a negative value is a gap.
struct NV_MOSAIC_GRID_TOPO_DISPLAY_V2
{
    NvU32 version;
    NvU32 displayId;
    NvS32 overlapX;
    NvS32 overlapY;
    NV_ROTATE rotation;
    NvU32 cloneGroup;
    NvU32 pixelShiftType;  // 0 none (values ours)
};

// Display settings of a grid (name ours; order version, width, height, bits
// per pixel, frequency as the callers list it; bpp and freq names ours).
struct NV_MOSAIC_DISPLAY_SETTING_V1
{
    NvU32 version;
    NvU32 width;
    NvU32 height;
    NvU32 bpp;
    NvU32 freq;
};

// A Mosaic grid: 1,832 bytes. driverReloadAllowed is bit 3 of the flag word
// (given); applyWithBezelCorrect at bit 0 and the head order are ours.
struct NV_MOSAIC_GRID_TOPO_V2
{
    NvU32 version;
    NvU32 rows;
    NvU32 columns;
    NvU32 displayCount;
    NvU32 applyWithBezelCorrect : 1;
    NvU32 reservedBits1 : 2;
    NvU32 driverReloadAllowed : 1;
    NvU32 reservedBits4 : 28;
    NV_MOSAIC_GRID_TOPO_DISPLAY_V2 displays[NV_MOSAIC_MAX_DISPLAYS];
    NV_MOSAIC_DISPLAY_SETTING_V1 displaySettings;
};
typedef NV_MOSAIC_GRID_TOPO_V2 NV_MOSAIC_GRID_TOPO;

// Per-display result of a validation (name and layout ours; callers do not read it).
struct NV_MOSAIC_DISPLAY_TOPO_STATUS_DISPLAY
{
    NvU32 displayId;
    NvU32 errorFlags;
    NvU32 warningFlags;
    NvU32 supportsRotation : 1;
    NvU32 reservedBits : 31;
    NvU32 reserved[4];
};

// Validation result of one grid: grid-level errorFlags, warningFlags and
// displayCount (given), then the per-display results (ours).
struct NV_MOSAIC_DISPLAY_TOPO_STATUS_V1
{
    NvU32 version;
    NvU32 errorFlags;
    NvU32 warningFlags;
    NvU32 displayCount;
    NV_MOSAIC_DISPLAY_TOPO_STATUS_DISPLAY displays[NV_MOSAIC_MAX_DISPLAYS];
};

// ---------------------------------------------------------------------------
// Scanout

// A rectangle (member names given); also used for the scanout rectangles,
// whose members callers read as x, y, width, height (ours).
struct NvSBox
{
    NvS32 sX;
    NvS32 sY;
    NvS32 sWidth;
    NvS32 sHeight;
};

// Scanout information (68 bytes; layout after version ours; no member wider
// than 4 bytes). targetDisplayWidth/Height are the display's native size (ours).
struct NV_SCANOUT_INFORMATION
{
    NvU32 version;
    NvSBox sourceDesktopRect;
    NvSBox sourceViewportRect;
    NvSBox targetViewportRect;
    NvU32 targetDisplayWidth;
    NvU32 targetDisplayHeight;
    NvU32 cloneImportance;
    NV_ROTATE sourceToTargetRotation;
};

struct NV_SCANOUT_WARPING_STATE_DATA
{
    NvU32 version;
    NvU32 bEnabled;
};

struct NV_SCANOUT_INTENSITY_STATE_DATA
{
    NvU32 version;
    NvU32 bEnabled;
};

// Warp mesh for one display (layout ours). vertices holds 6 * numVertices
// floats; null vertices with numVertices 0 clears the warp.
struct NV_SCANOUT_WARPING_DATA
{
    NvU32 version;
    NvU32 reserved0;
    float* vertices;
    NV_GPU_WARPING_VERTICE_FORMAT vertexFormat;
    int numVertices;
    NvSBox* textureRect;
};

// Intensity (blend) data for one display (layout ours). blendingTexture holds
// width * height RGB float triples, rows top to bottom; null with width and
// height 0 clears the intensity.
struct NV_SCANOUT_INTENSITY_DATA
{
    NvU32 version;
    NvU32 width;
    NvU32 height;
    NvU32 reserved0;
    float* blendingTexture;
    float* offsetTexture;
    NvU32 offsetTexChannels;
    NvU32 reserved1;
};

// ---------------------------------------------------------------------------
// Version words

constexpr NvU32 NV_BOARD_INFO_VER = MAKE_NVAPI_VERSION(NV_BOARD_INFO, 1);
constexpr NvU32 NV_LOGICAL_GPU_DATA_VER = MAKE_NVAPI_VERSION(NV_LOGICAL_GPU_DATA, 1);
constexpr NvU32 NV_GPU_DISPLAYIDS_VER = MAKE_NVAPI_VERSION(NV_GPU_DISPLAYIDS, 3);
constexpr NvU32 NV_EDID_VER = MAKE_NVAPI_VERSION(NV_EDID, 3);
constexpr NvU32 NV_TIMING_INPUT_VER = MAKE_NVAPI_VERSION(NV_TIMING_INPUT, 1);
constexpr NvU32 NV_DISPLAYCONFIG_PATH_INFO_VER = MAKE_NVAPI_VERSION(NV_DISPLAYCONFIG_PATH_INFO_V2, 2);
constexpr NvU32 NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER =
    MAKE_NVAPI_VERSION(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO, 1);
constexpr NvU32 NV_MOSAIC_GRID_TOPO_VER = MAKE_NVAPI_VERSION(NV_MOSAIC_GRID_TOPO_V2, 2);
constexpr NvU32 NV_MOSAIC_GRID_TOPO_DISPLAY_VER = MAKE_NVAPI_VERSION(NV_MOSAIC_GRID_TOPO_DISPLAY_V2, 2);
constexpr NvU32 NV_MOSAIC_DISPLAY_SETTING_VER = MAKE_NVAPI_VERSION(NV_MOSAIC_DISPLAY_SETTING_V1, 1);
constexpr NvU32 NV_MOSAIC_DISPLAY_TOPO_STATUS_VER = MAKE_NVAPI_VERSION(NV_MOSAIC_DISPLAY_TOPO_STATUS_V1, 1);
constexpr NvU32 NV_SCANOUT_INFORMATION_VER = MAKE_NVAPI_VERSION(NV_SCANOUT_INFORMATION, 1);
constexpr NvU32 NV_SCANOUT_WARPING_STATE_DATA_VER = MAKE_NVAPI_VERSION(NV_SCANOUT_WARPING_STATE_DATA, 1);
constexpr NvU32 NV_SCANOUT_INTENSITY_STATE_DATA_VER = MAKE_NVAPI_VERSION(NV_SCANOUT_INTENSITY_STATE_DATA, 1);
constexpr NvU32 NV_SCANOUT_WARPING_DATA_VER = MAKE_NVAPI_VERSION(NV_SCANOUT_WARPING_DATA, 1);
constexpr NvU32 NV_SCANOUT_INTENSITY_DATA_VER = MAKE_NVAPI_VERSION(NV_SCANOUT_INTENSITY_DATA, 2);

// The words the callers pass.
static_assert(NV_BOARD_INFO_VER == 0x10014);
static_assert(NV_LOGICAL_GPU_DATA_VER == 0x10238);
static_assert(NV_GPU_DISPLAYIDS_VER == 0x30010);
static_assert(NV_EDID_VER == 0x30110);
static_assert(NV_TIMING_INPUT_VER == 0x10020);
static_assert(NV_DISPLAYCONFIG_PATH_INFO_VER == 0x20030);
static_assert(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER == 0x10080);
static_assert(NV_MOSAIC_GRID_TOPO_VER == 0x20728);
static_assert(NV_MOSAIC_GRID_TOPO_DISPLAY_VER == 0x2001C);
static_assert(NV_MOSAIC_DISPLAY_SETTING_VER == 0x10014);
static_assert(NV_MOSAIC_DISPLAY_TOPO_STATUS_VER == 0x10810);
static_assert(NV_SCANOUT_INFORMATION_VER == 0x10044);
static_assert(NV_SCANOUT_WARPING_STATE_DATA_VER == 0x10008);
static_assert(NV_SCANOUT_INTENSITY_STATE_DATA_VER == 0x10008);
static_assert(NV_SCANOUT_WARPING_DATA_VER == 0x10020);
static_assert(NV_SCANOUT_INTENSITY_DATA_VER == 0x20028);

// Sizes and offsets the snapshot image relies on.
static_assert(sizeof(NvPhysicalGpuHandle) == 8 && sizeof(NvLogicalGpuHandle) == 8 && sizeof(NvDisplayHandle) == 8);
static_assert(sizeof(NV_BOARD_INFO) == 20 && offsetof(NV_BOARD_INFO, BoardNum) == 4);
static_assert(sizeof(NV_LOGICAL_GPU_DATA) == 568);
static_assert(offsetof(NV_LOGICAL_GPU_DATA, physicalGpuHandles) == 24);
static_assert(sizeof(NV_GPU_DISPLAYIDS) == 16);
static_assert(offsetof(NV_GPU_DISPLAYIDS, connectorType) == 4 && offsetof(NV_GPU_DISPLAYIDS, displayId) == 8);
static_assert(sizeof(NV_TIMING) == 96 && alignof(NV_TIMING) == 4);
static_assert(sizeof(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO) == 128);
static_assert(alignof(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO) == 4);
static_assert(sizeof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2) == 24);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2, displayId) == 0);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2, details) == 8);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2, targetId) == 16);
static_assert(sizeof(NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1) == 32);
static_assert(sizeof(NV_DISPLAYCONFIG_PATH_INFO_V2) == 48);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_INFO_V2, sourceId) == 4);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_INFO_V2, targetInfoCount) == 8);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_INFO_V2, targetInfo) == 16);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_INFO_V2, sourceModeInfo) == 24);
static_assert(offsetof(NV_DISPLAYCONFIG_PATH_INFO_V2, pOSAdapterId) == 40);
static_assert(sizeof(NV_MOSAIC_GRID_TOPO_DISPLAY_V2) == 28);
static_assert(sizeof(NV_MOSAIC_DISPLAY_SETTING_V1) == 20);
static_assert(sizeof(NV_MOSAIC_GRID_TOPO_V2) == 1832);
static_assert(offsetof(NV_MOSAIC_GRID_TOPO_V2, displays) == 20);
static_assert(offsetof(NV_MOSAIC_GRID_TOPO_V2, displaySettings) == 1812);
static_assert(sizeof(NV_MOSAIC_DISPLAY_TOPO_STATUS_V1) == 2064);
static_assert(sizeof(NvSBox) == 16);
static_assert(sizeof(NV_SCANOUT_INFORMATION) == 68 && alignof(NV_SCANOUT_INFORMATION) == 4);
static_assert(sizeof(NV_SCANOUT_WARPING_DATA) == 32 && sizeof(NV_SCANOUT_INTENSITY_DATA) == 40);
static_assert(sizeof(LUID) == 8);

// ---------------------------------------------------------------------------
// Functions. Argument orders are the callers'; where they leave an order open
// (count arguments, the two outputs of a look-up) the order here is ours.

extern "C" {

// Session and texts.
NvAPI_Status NvAPI_Initialize(void);
NvAPI_Status NvAPI_Unload(void);
// Text of a status, at most 63 characters. Unknown status: -5 and "".
NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text);

// Driver facts. driverVersion is major * 100 + minor.
NvAPI_Status NvAPI_SYS_GetDriverAndBranchVersion(NvU32* driverVersion, NvAPI_ShortString branch);

// GPUs. The handle arrays hold NVAPI_MAX_PHYSICAL_GPUS / NVAPI_MAX_LOGICAL_GPUS entries.
NvAPI_Status NvAPI_EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* count);
NvAPI_Status NvAPI_EnumLogicalGPUs(NvLogicalGpuHandle handles[NVAPI_MAX_LOGICAL_GPUS], NvU32* count);
NvAPI_Status NvAPI_GPU_GetLogicalGpuInfo(NvLogicalGpuHandle gpu, NV_LOGICAL_GPU_DATA* data);
NvAPI_Status NvAPI_GPU_GetBoardInfo(NvPhysicalGpuHandle gpu, NV_BOARD_INFO* info);
NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name);
NvAPI_Status NvAPI_GPU_GetPCIIdentifiers(NvPhysicalGpuHandle gpu, NvU32* deviceId, NvU32* subSystemId,
                                         NvU32* revisionId, NvU32* extDeviceId);
NvAPI_Status NvAPI_GPU_GetBusType(NvPhysicalGpuHandle gpu, NV_GPU_BUS_TYPE* busType);
NvAPI_Status NvAPI_GPU_GetBusId(NvPhysicalGpuHandle gpu, NvU32* busId);
NvAPI_Status NvAPI_GPU_GetBusSlotId(NvPhysicalGpuHandle gpu, NvU32* busSlotId);
// Writes the 8-byte LUID of the GPU's adapter to luid.
NvAPI_Status NvAPI_GPU_GetAdapterIdFromPhysicalGpu(NvPhysicalGpuHandle gpu, void* luid);
// 0: supported; -160: ask NvAPI_GPU_GetQuadroStatus; anything else: not supported.
NvAPI_Status NvAPI_GPU_QueryWorkstationFeatureSupport(NvPhysicalGpuHandle gpu,
                                                      NV_GPU_WORKSTATION_FEATURE_TYPE feature);
NvAPI_Status NvAPI_GPU_GetQuadroStatus(NvPhysicalGpuHandle gpu, NvU32* status);
NvAPI_Status NvAPI_GPU_GetPhysicalFrameBufferSize(NvPhysicalGpuHandle gpu, NvU32* sizeKB);
NvAPI_Status NvAPI_GPU_GetVbiosVersionString(NvPhysicalGpuHandle gpu, NvAPI_ShortString version);
NvAPI_Status NvAPI_GPU_GetVbiosRevision(NvPhysicalGpuHandle gpu, NvU32* revision);
NvAPI_Status NvAPI_GPU_GetVbiosOEMRevision(NvPhysicalGpuHandle gpu, NvU32* oemRevision);
NvAPI_Status NvAPI_GPU_WorkstationFeatureQuery(NvPhysicalGpuHandle gpu, NvU32* configuredFeatureMask,
                                               NvU32* consistentFeatureMask);
NvAPI_Status NvAPI_GPU_GetPerfDecreaseInfo(NvPhysicalGpuHandle gpu, NvU32* perfDecreaseInfo);

// Displays. Two passes: ids null gives the count in *count; then *count
// entries of version NV_GPU_DISPLAYIDS_VER are filled (a count below the
// number of displays: that many filled and -908).
NvAPI_Status NvAPI_GPU_GetConnectedDisplayIds(NvPhysicalGpuHandle gpu, NV_GPU_DISPLAYIDS* ids, NvU32* count,
                                              NvU32 flags);
NvAPI_Status NvAPI_GPU_GetEDID(NvPhysicalGpuHandle gpu, NvU32 outputId, NV_EDID* edid);
NvAPI_Status NvAPI_DISP_GetTiming(NvU32 displayId, NV_TIMING_INPUT* input, NV_TIMING* timing);

// Display handles and names. EnumNvidiaDisplayHandle ends with -901.
NvAPI_Status NvAPI_EnumNvidiaDisplayHandle(NvU32 index, NvDisplayHandle* display);
NvAPI_Status NvAPI_GetAssociatedNvidiaDisplayName(NvDisplayHandle display, NvAPI_ShortString name);
NvAPI_Status NvAPI_DISP_GetDisplayIdByDisplayName(const char* name, NvU32* displayId);
NvAPI_Status NvAPI_SYS_GetGpuAndOutputIdFromDisplayId(NvU32 displayId, NvPhysicalGpuHandle* gpu, NvU32* outputId);
NvAPI_Status NvAPI_SYS_GetPhysicalGpuFromDisplayId(NvU32 displayId, NvPhysicalGpuHandle* gpu);

// Paths. Three passes: paths null gives the count; records without parts get
// their targetInfoCount; records with parts are filled completely. The driver
// never allocates or frees caller memory.
NvAPI_Status NvAPI_DISP_GetDisplayConfig(NvU32* pathCount, NV_DISPLAYCONFIG_PATH_INFO_V2* paths);
NvAPI_Status NvAPI_DISP_SetDisplayConfig(NvU32 pathCount, NV_DISPLAYCONFIG_PATH_INFO_V2* paths, NvU32 flags);

// Mosaic grids. EnumDisplayGrids: grids null gives the count, then fills.
NvAPI_Status NvAPI_Mosaic_EnumDisplayGrids(NV_MOSAIC_GRID_TOPO_V2* grids, NvU32* count);
NvAPI_Status NvAPI_Mosaic_ValidateDisplayGrids(NvU32 flags, NV_MOSAIC_GRID_TOPO_V2* grids,
                                               NV_MOSAIC_DISPLAY_TOPO_STATUS_V1* statuses, NvU32 count);
NvAPI_Status NvAPI_Mosaic_SetDisplayGrids(NV_MOSAIC_GRID_TOPO_V2* grids, NvU32 count, NvU32 flags);

// Scanout.
NvAPI_Status NvAPI_GPU_GetScanoutConfigurationEx(NvU32 displayId, NV_SCANOUT_INFORMATION* info);
NvAPI_Status NvAPI_GPU_GetScanoutCompositionParameter(NvU32 displayId,
                                                      NV_GPU_SCANOUT_COMPOSITION_PARAMETER parameter,
                                                      NvU32* value);
NvAPI_Status NvAPI_GPU_GetScanoutWarpingState(NvU32 displayId, NV_SCANOUT_WARPING_STATE_DATA* state);
NvAPI_Status NvAPI_GPU_GetScanoutIntensityState(NvU32 displayId, NV_SCANOUT_INTENSITY_STATE_DATA* state);
// maxNumVertices: in the caller's vertex count, out the count taken (or the
// display's maximum with -911). sticky: in/out, 1 keeps the state.
NvAPI_Status NvAPI_GPU_SetScanoutWarping(NvU32 displayId, NV_SCANOUT_WARPING_DATA* data, int* maxNumVertices,
                                         int* sticky);
NvAPI_Status NvAPI_GPU_SetScanoutIntensity(NvU32 displayId, NV_SCANOUT_INTENSITY_DATA* data, int* sticky);

}  // extern "C"
