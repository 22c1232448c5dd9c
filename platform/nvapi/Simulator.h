// The simulated driver behind nvapi.h: a rig of GPUs, displays, Mosaic grids,
// operating-system paths and scanout state, read from a rig file (JSON).
//
// Which rig (checked at every NvAPI_Initialize while no session is up):
// - MARLIX_RIG names a rig file: it is loaded and every change is written back
//   to it atomically (temporary file, then rename), so the next process sees
//   it. A missing, unreadable or broken file is refused: NvAPI_Initialize fails
//   with NVAPI_RIG_NOT_FOUND, NVAPI_RIG_UNREADABLE (no permission, a folder, a
//   FIFO, an I/O error, more than kMaxRigFileBytes; never waited on) or
//   NVAPI_RIG_INVALID, and LastRigError() (also printed to stderr) names the file
//   and why. The rig read when the process starts (for its platform keys) is
//   the one the first session takes, unless the file changed meanwhile.
// - Without MARLIX_RIG the state file $XDG_STATE_HOME/marlix/rig.json (else
//   ~/.local/state/marlix/rig.json) is used; on first use (no such file) it is
//   created from the built-in default rig (one GPU, four 1920 x 1080 displays
//   in a 2 x 2 grid with overlaps). If it cannot be created, stderr says so and
//   the built-in rig runs in memory only. A state file that is there but cannot
//   be read is refused as above, not replaced. The state folders must be the
//   user's own: when a folder or link on the way belongs to another user (every
//   folder on the way to this user or root, the state folders themselves to this
//   user), nothing there is followed, read, made or written; stderr says so once
//   and the built-in rig runs in memory only.
// - Every change is a locked read-modify-write: the rig file's lock is taken, the
//   state is brought up to what the file holds when another process changed it
//   since we last read or wrote it, the change is made and written back. A
//   write-back that fails fails the call with NVAPI_RIG_NOT_WRITTEN and the
//   state goes back to what the file holds. The lock is a write lock of the byte
//   at kRigLockByte of the rig file itself (fcntl F_OFD_SETLK, on the file opened
//   for writing), so every name of the file and every user who may write it meet
//   one lock; a change waits for it at most kRigLockWaitMs (stderr names the rig
//   after half a second), then fails with NVAPI_RIG_BUSY and the rig stays as it
//   was. After such a failure later changes wait only briefly, until one gets the
//   lock again.
// - While a process keeps the same rig file and the file still holds what this
//   process wrote, a new session keeps the in-memory state (warp vertices and
//   intensity floats included, when kept: see KeepScanoutData); otherwise the file
//   is read again.
//
// Rig format: see platform/nvapi/rigs/README.md. Numbers may be JSON numbers or
// strings "0x..." / "-..."; unknown keys are errors.
//
// Not thread-safe: the engine calls the driver from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/nvapi/nvapi.h"

// Rig refusals at NvAPI_Initialize (ours).
constexpr NvAPI_Status NVAPI_RIG_INVALID = -913;
constexpr NvAPI_Status NVAPI_RIG_NOT_FOUND = -914;
// The rig file is there but cannot be read (no permission, a folder or FIFO, an I/O error).
constexpr NvAPI_Status NVAPI_RIG_UNREADABLE = -915;
// A change could not be written back to the rig file; the call that made it fails and the
// change is not kept.
constexpr NvAPI_Status NVAPI_RIG_NOT_WRITTEN = -916;
// Another program held the rig file's lock for longer than kRigLockWaitMs; the change is not made.
constexpr NvAPI_Status NVAPI_RIG_BUSY = -917;

namespace nvsim {

constexpr const char* kRigEnvVar = "MARLIX_RIG";
constexpr const char* kRigFormat = "nvapi-sim-rig 1";
// The largest rig file that is read: 64 MiB, far beyond any real rig (the samples hold a few kB,
// a rig of 64 displays with long fault lists some hundred kB). A larger file, or a sparse one
// that claims to be, is refused unread, so it can neither exhaust memory nor take long to load.
constexpr uint64_t kMaxRigFileBytes = uint64_t(64) << 20;
// How long a change waits for another program's change of the same rig file.
constexpr int kRigLockWaitMs = 5000;
// The byte of the rig file whose write lock (open-file-description lock) a change holds: past any
// contents, so that locks of the contents (an in-place write takes those) are another matter.
constexpr int64_t kRigLockByte = int64_t(1) << 62;

// ---------------------------------------------------------------------------
// State (read-only views for tests; the driver owns it)

struct Gpu
{
    std::string name;
    uint64_t handle = 0;
    uint8_t boardSerial[16] = {};
    uint32_t deviceId = 0, subSystemId = 0, revisionId = 0, extDeviceId = 0;
    uint32_t busType = 3, busId = 0, busSlotId = 0;
    LUID adapterLuid = {};
    int32_t workstationFeatureSupport = 0;
    uint32_t quadroStatus = 0;
    uint32_t frameBufferKB = 8388608;
    std::string vbiosVersion = "00.00.00.00.00";
    uint32_t vbiosRevision = 0, vbiosOemRevision = 0;
    uint32_t configuredFeatures = 0, consistentFeatures = 0;
    uint32_t perfDecrease = 0;
    bool ecc = false;
    bool mosaicCapable = true;
    uint32_t maxMosaicDisplays = 4;
};

struct GpuTopology
{
    std::vector<int> gpus;
    bool bridge = true;
};

struct LogicalGpu
{
    std::vector<int> gpus;
    LUID adapterLuid = {};
    uint64_t handle = 0;
};

struct Mode
{
    uint32_t w = 0, h = 0, freq = 0;
};

struct WarpState
{
    bool enabled = false;
    std::vector<float> vertices;  // 6 floats per vertex; in memory only, see KeepScanoutData
    int numVertices = 0;
    uint32_t vertexFormat = 0;
    std::optional<NvSBox> textureRect;
    int sticky = 0;
    int lastMaxNumVertices = 0;
    uint32_t checksum = 0;  // FNV-1a of the float bytes; persisted with the count
};

struct IntensityState
{
    bool enabled = false;
    uint32_t width = 0, height = 0;
    std::vector<float> floats;  // width * height * 3; in memory only, see KeepScanoutData
    int sticky = 0;
    uint32_t checksum = 0;
};

struct ScanoutOverride
{
    std::optional<NvSBox> sourceDesktopRect, sourceViewportRect, targetViewportRect;
    std::optional<uint32_t> targetWidth, targetHeight, sourceToTargetRotation;
};

struct Display
{
    uint32_t id = 0;
    int gpu = 0;
    uint32_t outputId = 0;
    uint32_t targetId = 0;
    uint32_t connector = 7;
    bool connected = true, physicallyConnected = true, osVisible = true, listed = true;
    bool hasEdid = true;
    std::vector<uint8_t> edid;  // 128 or 256 bytes
    std::string edidName;       // as given by the rig (empty when edidHex or null)
    bool edidFromHex = false;
    uint32_t edidVersion = 1;
    NV_TIMING nativeTiming = {};
    NV_TIMING currentTiming = {};
    std::vector<Mode> modes;
    bool wrongConnector = false;
    uint32_t composition = 0;
    uint32_t maxWarpVertices = 1000000;
    ScanoutOverride scanout;
    WarpState warp;
    IntensityState intensity;
    bool lenient = false;
};

struct Grid
{
    NV_MOSAIC_GRID_TOPO_V2 topo = {};  // versions normalised, driverReloadAllowed 0
    bool lenient = false;
    bool noPath = false;
};

struct Target
{
    uint32_t displayId = 0;
    uint32_t targetId = 0;
    NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO details = {};
};

struct Path
{
    uint32_t sourceId = 0;
    std::string gdiName;
    uint32_t monitor = 0;
    uint64_t displayHandle = 0;  // 0 for a non-NVIDIA source
    bool nonNvidiaAdapter = false;
    LUID adapterLuid = {};
    bool noOrientation = false;
    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1 sourceMode = {};
    std::vector<Target> targets;
};

struct InjectedFlags
{
    uint32_t display = 0;  // a display of the grid (either key)
    bool gridOf = false;   // the rig used "gridOf" rather than "display"
    uint32_t errorFlags = 0, warningFlags = 0;
};

struct FaultSpec
{
    std::string call;
    NvAPI_Status status = NVAPI_ERROR;
    std::optional<int> pass, gpu, logicalGpu, index;
    std::optional<uint32_t> display;
    std::optional<std::string> name;
    uint32_t flagsAll = 0, flagsNone = 0;
    std::optional<NvAPI_Status> matchStatus;
    int skip = 0;
    int times = 1;  // 0: every time
    bool after = false;
    std::optional<int> countDelta;
    // Run-time counters (not persisted).
    int seen = 0, fired = 0;
};

struct ExtraMonitor
{
    uint32_t monitor = 0;
    std::string device;
    RECT rect = {};
    bool primary = false;
};

struct State
{
    // session
    NvAPI_Status initStatus = 0;
    bool libraryPresent = true;
    std::vector<std::pair<NvAPI_Status, std::string>> errorTexts;
    // driver
    uint32_t driverVersion = 0;
    std::string branch;
    std::vector<Gpu> gpus;
    bool topologiesGiven = false;
    std::vector<GpuTopology> gpuTopologies;
    bool logicalGpusGiven = false;
    std::vector<LogicalGpu> logicalGpus;
    std::vector<Display> displays;
    std::vector<Grid> grids;
    std::vector<Path> paths;
    // validation
    uint32_t disabledRules = 0;  // problem bits switched off
    NvAPI_Status failStatus = NVAPI_INVALID_MOSAIC_TOPOLOGY;
    std::string reloadWarning = "topologyChange";
    std::vector<InjectedFlags> inject;
    // strict
    bool strictVersions = true, strictSession = true, strictPathResolution = true;
    bool requireReloadPermission = false;
    std::vector<FaultSpec> faults;
    // platform
    std::optional<std::string> clock;  // "YYYY-MM-DDTHH:MM:SS.mmm" fixes GetLocalTime
    std::vector<std::string> enumDisplaySettingsFails;
    std::vector<ExtraMonitor> extraMonitors;
    std::string platformPassThrough;  // other platform keys, as JSON text

    const Display* FindDisplay(uint32_t id) const;
    Display* FindDisplay(uint32_t id);
    int GridOf(uint32_t displayId) const;  // index or -1
    bool IsActive(uint32_t displayId) const { return GridOf(displayId) >= 0; }
};

// ---------------------------------------------------------------------------
// Rig text

// Parses and checks a rig. On failure returns false and sets *error to a
// message naming the JSON path (e.g. "grids[0].entries[2].display: ...").
// Running out of memory is no fault of the rig: std::bad_alloc leaves it.
bool ParseRig(const std::string& text, State* state, std::string* error);
// Writes the state as a rig that ParseRig reads back to the same state
// (in-memory warp and intensity data persist as count, size and checksum).
std::string SerializeRig(const State& state);
// The built-in default rig.
const char* DefaultRigText();

// ---------------------------------------------------------------------------
// Test-side control

struct CallRecord
{
    int seq = 0;
    std::string function;  // "NvAPI_..." or a platform call such as "Sleep"
    std::string args;      // key arguments, "key=value" separated by blanks
    NvAPI_Status status = 0;
};

// Drops the in-process driver (session, state, log, faults); the next
// NvAPI_Initialize loads the rig again.
void Reset();
// Applies a rig's platform keys (dwmapi, registry, knownFolders, files, libraries) to
// platform/win's stand-ins; the stand-ins the previous rig touched go back to their shipped
// state first. Reset() and the program's start do this for the rig the next NvAPI_Initialize
// loads (the engine looks up composition and the control-panel library before it starts a
// session); LoadRigText does it for its rig. Loading a rig at NvAPI_Initialize does not, so that
// what a test set on the stand-ins after Reset stays.
// With keepForFirstSession (as at the program's start: its main calls this first, inside its
// guard) the rig read stays for the first NvAPI_Initialize, which then reads the file only when
// it changed meanwhile. Memory that runs out throws std::bad_alloc and keeps nothing.
void ApplyRigPlatform(const State& state);
void ApplyRigPlatformOfNextRig(bool keepForFirstSession = false);
// Loads a rig from text for this process only (no file; changes are not
// persisted). Returns false with *error on a bad rig. Ends any session.
// The rig stays for every later NvAPI_Initialize until Reset: neither
// MARLIX_RIG nor the state file replaces it, and the state file is not touched.
// (AddFault before the first load of any rig: the faults join that rig's own.)
bool LoadRigText(const std::string& text, std::string* error);
// The message of the last refused rig or failed write-back ("" when none).
const std::string& LastRigError();
// The rig file in use ("" for none / in memory).
const std::string& RigFilePath();
// Reads of rig files since the process started (tests count them).
int RigFileReads();
// How long a change waits for the lock (kRigLockWaitMs; tests shorten it). Not changed by Reset.
void SetRigLockWait(int ms);

// The loaded state, or null before the first successful load.
const State* CurrentState();
bool SessionUp();
int InitializeCount();  // NvAPI_Initialize calls since Reset

void AddFault(const FaultSpec& fault);
void ClearFaults();

// Hot-plug between reads; persisted like any other change.
bool SetConnected(uint32_t displayId, bool connected);
bool SetListed(uint32_t displayId, bool listed);

// Whether the scanout set calls keep the warp vertices and intensity floats they receive in
// WarpState::vertices and IntensityState::floats, for tests that read them back (RigTest turns
// it on). Off by default: a program keeps only their checksums, as the rig file does, and not
// a copy of every display's blend values. Not changed by Reset.
void KeepScanoutData(bool keep);

const std::vector<CallRecord>& Calls();
void ClearCalls();
// Appends a platform call (e.g. a Sleep recorder) to the same log.
void LogExternalCall(const std::string& function, const std::string& args, NvAPI_Status status);
// Strict-mode breaches (calls without a session, wrong version words, ...).
const std::vector<std::string>& Violations();
void ClearViolations();

// Derived geometry, exposed for checks.
struct GridGeometry
{
    int32_t W = 0, H = 0, MW = 0, MH = 0;
    uint32_t M = 0;
};
GridGeometry ComputeGridGeometry(const NV_MOSAIC_GRID_TOPO_V2& grid);

}  // namespace nvsim
