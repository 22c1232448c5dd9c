// The simulated driver on the sample rigs and on rigs edited from them: what each rig reports,
// the validation rules, the set rules that need a rig key, the scanout checks, the rig refusals,
// the platform keys and hot-plug persistence.
#include "platform/nvapi/nvapi.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/win/ControlPanel.h"
#include "platform/win/DisplaySettings.h"
#include "platform/win/Dwm.h"
#include "platform/win/FileAttributes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Modules.h"
#include "platform/win/Registry.h"
#include "tests/nvapi/DriverReads.h"
#include "tests/support/RigFixture.h"

namespace {

using json = nlohmann::json;
using marlix::test::ExampleRig;
using nvtest::Grids;

// Parses the sample rig's text. json::parse throws when the text is not JSON, so a missing or
// broken sample stops the test with an exception instead of starting from an empty rig.
json Rig(const char* name)
{
    return json::parse(ExampleRig(name));
}

class RigsTest : public marlix::test::RigTest
{
protected:
    // Writes the rig where the driver reads it, then starts a session. A failed ASSERT here
    // returns only from Start, so the calling test goes on against whatever the driver kept. The
    // failure message carries the driver's last rig error.
    void Start(const json& rig)
    {
        UseRig(rig.dump());
        ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
    }

    // Creates one status record per grid, zeroed and with its version set, so any field the driver
    // leaves alone reads as 0. Returns the call's overall status, not the per-grid flags. The
    // records are copied out only when out is given.
    NvAPI_Status Validate(std::vector<NV_MOSAIC_GRID_TOPO_V2>& g, NvU32 flags,
                          std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>* out = nullptr)
    {
        std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> s(g.size());
        for (auto& x : s)
        {
            memset(&x, 0, sizeof x);
            x.version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
        }
        NvAPI_Status st = NvAPI_Mosaic_ValidateDisplayGrids(flags, g.data(), s.data(), (NvU32)g.size());
        if (out)
            *out = s;
        return st;
    }

    // Expects the given status (0 unless told otherwise) and returns the record either way. After
    // a refused call the record is all zero except its version. The display id is printed in hex
    // when the expectation fails.
    NV_SCANOUT_INFORMATION Scanout(NvU32 id, NvAPI_Status want = 0)
    {
        NV_SCANOUT_INFORMATION i = {};
        i.version = NV_SCANOUT_INFORMATION_VER;
        EXPECT_EQ(NvAPI_GPU_GetScanoutConfigurationEx(id, &i), want) << std::hex << id;
        return i;
    }

    // Uses two calls: the first, with no array, only asks how many display ids the GPU has. The
    // second fills an array of that size whose records are zeroed and versioned first.
    std::vector<NV_GPU_DISPLAYIDS> DisplayIds(int gpu)
    {
        NvPhysicalGpuHandle h[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 n = 0;
        EXPECT_EQ(NvAPI_EnumPhysicalGPUs(h, &n), 0);
        NvU32 c = 0;
        EXPECT_EQ(NvAPI_GPU_GetConnectedDisplayIds(h[gpu], nullptr, &c, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
        std::vector<NV_GPU_DISPLAYIDS> ids(c);
        for (auto& x : ids)
        {
            memset(&x, 0, sizeof x);
            x.version = NV_GPU_DISPLAYIDS_VER;
        }
        // The filling call is made only for a nonzero count, so a GPU without displays gives an
        // empty vector and gets no second call with a null array.
        if (c)
        {
            EXPECT_EQ(NvAPI_GPU_GetConnectedDisplayIds(h[gpu], ids.data(), &c, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
        }
        return ids;
    }
};

// True only when all four fields of the box match, so one EXPECT_TRUE checks a whole viewport.
bool SameBox(const NvSBox& b, int x, int y, int w, int h)
{
    return b.sX == x && b.sY == y && b.sWidth == w && b.sHeight == h;
}

// Rig 2 has two physical GPUs joined into one logical GPU. The test expects fixed handle values
// and an adapter LUID from the rig. Workstation feature type 2 is reported only for the first GPU.
TEST_F(RigsTest, RigTwoReportsItsDerivedFacts)
{
    Start(Rig("example-2gpu.json"));
    NvPhysicalGpuHandle h[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 n = 0;
    ASSERT_EQ(NvAPI_EnumPhysicalGPUs(h, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ((uintptr_t)h[0], 0x10000u);
    EXPECT_EQ((uintptr_t)h[1], 0x10100u);
    EXPECT_EQ(NvAPI_GPU_QueryWorkstationFeatureSupport(h[0], (NV_GPU_WORKSTATION_FEATURE_TYPE)2), 0);
    EXPECT_EQ(NvAPI_GPU_QueryWorkstationFeatureSupport(h[1], (NV_GPU_WORKSTATION_FEATURE_TYPE)2), NVAPI_QUERY_NOT_SUPPORTED);
    NvU32 q = 0, perf = 0;
    EXPECT_EQ(NvAPI_GPU_GetQuadroStatus(h[1], &q), 0);
    EXPECT_EQ(q, 1u);
    EXPECT_EQ(NvAPI_GPU_GetPerfDecreaseInfo(h[1], &perf), 0);
    EXPECT_EQ(perf, 0x2u);

    NvLogicalGpuHandle lh[NVAPI_MAX_LOGICAL_GPUS] = {};
    ASSERT_EQ(NvAPI_EnumLogicalGPUs(lh, &n), 0);
    ASSERT_EQ(n, 1u);
    NV_LOGICAL_GPU_DATA ld = {};
    ld.version = NV_LOGICAL_GPU_DATA_VER;
    LUID luid = {};
    ld.pOSAdapterId = &luid;
    ASSERT_EQ(NvAPI_GPU_GetLogicalGpuInfo(lh[0], &ld), 0);
    ASSERT_EQ(ld.physicalGpuCount, 2u);
    EXPECT_EQ(ld.physicalGpuHandles[0], h[0]);
    EXPECT_EQ(ld.physicalGpuHandles[1], h[1]);
    EXPECT_EQ(luid.LowPart, 0xD100u);

    // The 1 x 3 grid and an automatic 1 x 1 grid for the portrait display; 0x2103 in none.
    auto g = Grids();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].columns, 3u);
    EXPECT_EQ(g[1].displayCount, 1u);
    EXPECT_EQ(g[1].displays[0].displayId, 0x2102u);
    // The grid's width follows from its viewports below. The last viewport starts at x 3540 and is
    // 1920 wide, and 3540 + 1920 = 5460. Each neighbour starts 1770 further on, which is 1920 less
    // a 150-pixel overlap. So the grid is 3 x 1920 - 2 x 150 = 5460 by 1080.
    nvsim::GridGeometry geo = nvsim::ComputeGridGeometry(g[0]);
    EXPECT_EQ(geo.MW, 5460);
    EXPECT_EQ(geo.MH, 1080);

    auto ids = DisplayIds(1);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[2].displayId, 0x2103u);
    EXPECT_EQ(ids[2].isActive, 0u);
    EXPECT_EQ(ids[2].isConnected, 1u);
    EXPECT_EQ(ids[0].isActive, 1u);
    NV_EDID e = {};
    e.version = NV_EDID_VER;
    EXPECT_NE(NvAPI_GPU_GetEDID(h[1], 0x4, &e), 0);  // no EDID
    // 0x2103 is connected but in no grid, so its scanout query is refused as not active, not as
    // unknown.
    Scanout(0x2103, NVAPI_DISPLAY_NOT_ACTIVE);

    // Viewports of the grid at x 0 / 1770 / 3540; the portrait display turned.
    EXPECT_TRUE(SameBox(Scanout(0x2001).sourceViewportRect, 0, 0, 1920, 1080));
    EXPECT_TRUE(SameBox(Scanout(0x2002).sourceViewportRect, 1770, 0, 1920, 1080));
    EXPECT_TRUE(SameBox(Scanout(0x2101).sourceViewportRect, 3540, 0, 1920, 1080));
    // The portrait display reports rotation 1, and its viewport swaps width and height: 1080 x
    // 1920, not 1920 x 1080.
    NV_SCANOUT_INFORMATION p = Scanout(0x2102);
    EXPECT_EQ(p.sourceToTargetRotation, 1u);
    EXPECT_TRUE(SameBox(p.sourceViewportRect, 0, 0, 1080, 1920));

    DEVMODEA dm = {};
    dm.dmSize = sizeof dm;
    // The platform layer's desktop view agrees with the driver. DISPLAY2 sits at x 5460, just
    // right of the grid's 5460-pixel width, and its orientation 1 matches the scanout rotation.
    ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &dm));
    EXPECT_EQ(dm.dmPelsWidth, 1080u);
    EXPECT_EQ(dm.dmPelsHeight, 1920u);
    EXPECT_EQ(dm.dmPosition.x, 5460);
    EXPECT_EQ(dm.dmDisplayOrientation, 1u);
}

TEST_F(RigsTest, WallRigIsOneBridgedGridOfSix)
{
    // A 3 x 2 wall over two GPUs shows up as one grid with one path. Columns start at 0, 1600 and
    // 3200 and are 1920 wide: 3200 + 1920 = 5120. The second row starts at y 960 and is 1200 high:
    // 960 + 1200 = 2160. That gives the 5120 x 2160 source mode.
    Start(Rig("wall-3x2-2gpu.json"));
    auto g = Grids();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].rows, 2u);
    EXPECT_EQ(g[0].columns, 3u);
    EXPECT_EQ(g[0].displayCount, 6u);
    const nvsim::State& st = State();
    ASSERT_EQ(st.paths.size(), 1u);
    EXPECT_EQ(st.paths[0].sourceMode.resolution.width, 5120u);
    EXPECT_EQ(st.paths[0].sourceMode.resolution.height, 2160u);
    EXPECT_TRUE(SameBox(Scanout(0x3102).sourceViewportRect, 1600, 960, 1920, 1200));
    EXPECT_TRUE(SameBox(Scanout(0x3103).sourceViewportRect, 3200, 960, 1920, 1200));
    std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> s;
    // With flags 0 the wall validates with neither error nor warning bits.
    EXPECT_EQ(Validate(g, 0, &s), 0);
    EXPECT_EQ(s[0].errorFlags, 0u);
    EXPECT_EQ(s[0].warningFlags, 0u);
}

// One rig edit per problem bit, on rig 2's 1 x 3 grid.
TEST_F(RigsTest, EachProblemRuleSetsItsBit)
{
    // Each case edits a fresh copy of rig 2 and names the single error bit it expects, or 0.
    struct Case
    {
        const char* what;
        void (*edit)(json&);
        uint32_t errorFlags;
    };
    const Case cases[] = {
        {"as shipped", [](json&) {}, 0},
        {"GPU not Mosaic-capable", [](json& r) { r["gpus"][1]["mosaicCapable"] = false; }, 1u << 0},
        {"wrong connector", [](json& r) { r["displays"][1]["wrongConnector"] = true; }, 1u << 1},
        {"no common timing", [](json& r) { r["displays"][2]["timing"]["rrx1k"] = 60000; }, 1u << 2},
        {"no EDID", [](json& r) { r["displays"][1].erase("edidName"); r["displays"][1]["edid"] = nullptr; }, 1u << 3},
        {"mismatched output", [](json& r) { r["displays"][2]["connector"] = 4; }, 1u << 4},
        {"not connected", [](json& r) { r["displays"][1]["connected"] = false; }, 1u << 5},
        {"no topology", [](json& r) { r.erase("gpuTopologies"); }, 1u << 6},
        {"timing not supported", [](json& r) { r["grids"][0]["displaySettings"]["width"] = 2560;
                                               r["grids"][0]["displaySettings"]["height"] = 1440;
                                               // The grid's source width of 7380 is 3 x 2560 less
                                               // the same 300 pixels of overlap as 5460 = 3 x 1920
                                               // - 300. The second path moves to x 7380 so it still
                                               // starts where the grid ends.
                                               r["paths"][0]["sourceMode"]["width"] = 7380;
                                               r["paths"][0]["sourceMode"]["height"] = 1440;
                                               r["paths"][1]["sourceMode"]["x"] = 7380; }, 1u << 7},
        {"mode listed", [](json& r) { r["grids"][0]["displaySettings"]["width"] = 2560;
                                      r["grids"][0]["displaySettings"]["height"] = 1440;
                                      r["paths"][0]["sourceMode"]["width"] = 7380;
                                      r["paths"][0]["sourceMode"]["height"] = 1440;
                                      r["paths"][1]["sourceMode"]["x"] = 7380;
                                      // This is the only difference from the case before it: every
                                      // display in the grid now lists the 2560 x 1440 mode, and
                                      // the grid validates cleanly.
                                      for (int i : {0, 1, 2})
                                          r["displays"][i]["modes"] = json::parse(R"([{"w":2560,"h":1440,"freq":60}])"); }, 0},
        {"no bridge", [](json& r) { r["gpuTopologies"][0]["bridge"] = false; }, 1u << 8},
        {"ECC", [](json& r) { r["gpus"][0]["ecc"] = true; }, 1u << 9},
        {"too many on a GPU", [](json& r) { r["gpus"][0]["maxMosaicDisplays"] = 1; }, 1u << 10},
        {"rule switched off", [](json& r) { r["gpuTopologies"][0]["bridge"] = false;
                                            // Rules are switched off by their bit number as a
                                            // string. "8" turns off 1u << 8, the bit the no-bridge
                                            // edit would otherwise set.
                                            r["validation"]["rules"]["8"] = false; }, 0},
    };
    // Each case unloads at its end, so the next Start reads its own edited rig and not the session
    // left by the previous case.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json rig = Rig("example-2gpu.json");
        c.edit(rig);
        Start(rig);
        auto g = Grids();
        // Drops the automatic 1 x 1 grid of the portrait display, so only the 1 x 3 grid is
        // validated and its record is s[0].
        g.resize(1);
        std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> s;
        // Without flags, any error bit makes the call fail as an invalid topology. The record
        // still carries the bits and the grid's 3 displays.
        EXPECT_EQ(Validate(g, 0, &s), c.errorFlags ? NVAPI_INVALID_MOSAIC_TOPOLOGY : 0);
        EXPECT_EQ(s[0].errorFlags, c.errorFlags);
        EXPECT_EQ(s[0].warningFlags, 0u);
        EXPECT_EQ(s[0].displayCount, 3u);
        // ALLOW_INVALID makes the same grid pass with 0 while it keeps reporting the same error
        // bits.
        EXPECT_EQ(Validate(g, NV_MOSAIC_SETDISPLAYTOPO_FLAG_ALLOW_INVALID, &s), 0);
        EXPECT_EQ(s[0].errorFlags, c.errorFlags);
        NvAPI_Unload();
    }
}

// Four 1 x 1 grids made from the 2 x 2 of rig 1 (the release step).
std::vector<NV_MOSAIC_GRID_TOPO_V2> Release(const NV_MOSAIC_GRID_TOPO_V2& grid, bool reloadAllowed)
{
    // Creates one 1 x 1 grid per display of the given grid. memset zeroes everything not set
    // below, so overlaps and every other field are 0. Only the display settings are copied from
    // the original grid.
    std::vector<NV_MOSAIC_GRID_TOPO_V2> out;
    for (NvU32 i = 0; i < grid.displayCount; ++i)
    {
        NV_MOSAIC_GRID_TOPO_V2 t;
        memset(&t, 0, sizeof t);
        t.version = NV_MOSAIC_GRID_TOPO_VER;
        t.rows = t.columns = t.displayCount = 1;
        // The permission bit is set per grid from the argument; the reload-permission test varies
        // it.
        t.driverReloadAllowed = reloadAllowed;
        t.displaySettings = grid.displaySettings;
        t.displays[0].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
        t.displays[0].displayId = grid.displays[i].displayId;
        out.push_back(t);
    }
    return out;
}

TEST_F(RigsTest, ReloadWarningFollowsTheRigSetting)
{
    struct Case
    {
        const char* setting;
        bool release;  // else an overlap-only change
        uint32_t warning;
    };
    // By default a release warns (flags 2) and an overlap-only change does not. "never" silences
    // the release and "always" warns even on overlaps.
    const Case cases[] = {
        {nullptr, true, 2}, {nullptr, false, 0}, {"never", true, 0}, {"always", false, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "default") + (c.release ? " release" : " overlaps"));
        json rig = Rig("example-2x2.json");
        if (c.setting)
            rig["validation"]["reloadWarning"] = c.setting;
        Start(rig);
        auto g = Grids();
        if (c.release)
            g = Release(g[0], false);
        else
            g[0].displays[1].overlapX = 0;
        std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> s;
        EXPECT_EQ(Validate(g, 0, &s), 0);
        // A release gives four records, one per 1 x 1 grid, each holding one display. Every record
        // must carry the expected warning.
        for (const auto& x : s)
        {
            EXPECT_EQ(x.warningFlags, c.warning);
            EXPECT_EQ(x.displayCount, c.release ? 1u : 4u);
        }
        NvAPI_Unload();
    }
}

TEST_F(RigsTest, RequiredReloadPermissionRefusesReleases)
{
    struct Case
    {
        bool bitInGrids;
        NvU32 flags;
        NvAPI_Status want;
    };
    // With strict.requireReloadPermission, a release goes through only when the grids carry the
    // permission bit and the flags do not ask for no reload. A refused release leaves the single 2
    // x 2 grid in place.
    const Case cases[] = {
        {false, 0, NVAPI_DRIVER_RELOAD_NOT_ALLOWED},
        {true, NV_MOSAIC_SETDISPLAYTOPO_FLAG_NO_DRIVER_RELOAD, NVAPI_DRIVER_RELOAD_NOT_ALLOWED},
        {true, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Combines both inputs into one number: 10 when the grids carry the bit, plus the flags
        // value.
        SCOPED_TRACE(c.bitInGrids * 10 + c.flags);
        json rig = Rig("example-2x2.json");
        rig["strict"]["requireReloadPermission"] = true;
        Start(rig);
        auto g = Release(Grids()[0], c.bitInGrids);
        EXPECT_EQ(NvAPI_Mosaic_SetDisplayGrids(g.data(), (NvU32)g.size(), c.flags), c.want);
        auto now = Grids();
        EXPECT_EQ(now.size(), c.want == 0 ? 4u : 1u);
        // The permission bit reads back as 0 in every grid, even after an accepted release that
        // set it.
        for (const auto& x : now)
            EXPECT_EQ(x.driverReloadAllowed, 0u);  // a request, never reported back
        NvAPI_Unload();
    }
}

TEST_F(RigsTest, NoPathGridHasNoSourceAndNoName)
{
    json rig = Rig("example-2x2.json");
    rig["grids"][0]["noPath"] = true;
    rig["paths"] = json::array();
    Start(rig);
    EXPECT_EQ(Grids().size(), 1u);
    // n starts at 7, so a call that left it untouched would fail the check for 0 paths.
    NvU32 n = 7;
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), 0);
    EXPECT_EQ(n, 0u);
    NvDisplayHandle h = nullptr;
    // Without a path there is no display handle either: enumeration ends at index 0.
    EXPECT_EQ(NvAPI_EnumNvidiaDisplayHandle(0, &h), NVAPI_END_ENUMERATION);
    // Its displays are active all the same.
    EXPECT_EQ(DisplayIds(0)[0].isActive, 1u);
    // Expects status 0: a display of a grid without a path still has a scanout configuration.
    Scanout(0x1001);
}

TEST_F(RigsTest, ScanoutSetsAreChecked)
{
    json rig = Rig("example-2gpu.json");
    // The rig caps the first display's warp mesh at 6 vertices. The cases below test that cap on
    // 0x2001 and other rules on 0x2002.
    rig["displays"][0]["maxWarpVertices"] = 6;
    Start(rig);
    std::vector<float> mesh(6 * 9, 0.5f);
    NvSBox rect = {0, 0, 0, 0};
    struct Case
    {
        const char* what;
        NvU32 display;
        int vertices;
        NvU32 format;
        bool nullVertices;
        NvAPI_Status want;
        int maxBack;
    };
    // The 54-float mesh is shared by every case. nullVertices also drops the texture rectangle.
    // The last case clears the mesh with zero vertices, format 0 and no data, and expects 0.
    const Case cases[] = {
        {"valid mesh", 0x2002, 6, 1, false, 0, 6},
        {"not whole triangles", 0x2002, 4, 1, false, NVAPI_INVALID_ARGUMENT, -1},
        {"format 0", 0x2002, 6, 0, false, NVAPI_INVALID_ARGUMENT, -1},
        {"vertices missing", 0x2002, 6, 1, true, NVAPI_INVALID_ARGUMENT, -1},
        {"above the maximum", 0x2001, 9, 1, false, NVAPI_TOO_MANY_VERTICES, 6},
        {"inactive display", 0x2103, 6, 1, false, NVAPI_DISPLAY_NOT_ACTIVE, -1},
        {"clear", 0x2002, 0, 0, true, 0, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        NV_SCANOUT_WARPING_DATA w = {};
        w.version = NV_SCANOUT_WARPING_DATA_VER;
        w.vertices = c.nullVertices ? nullptr : mesh.data();
        w.vertexFormat = (NV_GPU_WARPING_VERTICE_FORMAT)c.format;
        w.numVertices = c.vertices;
        w.textureRect = c.nullVertices ? nullptr : &rect;
        // max goes in as the case's vertex count. It is checked only where maxBack >= 0: 6 after
        // the valid mesh, and the rig's cap of 6 after 9 vertices are refused.
        int max = c.vertices, sticky = 1;
        EXPECT_EQ(NvAPI_GPU_SetScanoutWarping(c.display, &w, &max, &sticky), c.want);
        if (c.maxBack >= 0)
        {
            EXPECT_EQ(max, c.maxBack);
        }
    }
    // The failures left the valid mesh's state alone until the clear.
    EXPECT_FALSE(State().FindDisplay(0x2002)->warp.enabled);
    EXPECT_TRUE(State().FindDisplay(0x2002)->warp.vertices.empty());

    // 12 floats, enough for the 2 x 2 map with 3 floats per texel that the set case passes.
    std::vector<float> tex(2 * 2 * 3, 1.0f);
    struct ICase
    {
        const char* what;
        NvU32 w, h;
        bool texture, offsetWithoutChannels;
        NvAPI_Status want;
        bool on;
    };
    // The cases run in order on 0x2001. After the set, the two refused calls must leave the map
    // enabled, and only the zero record turns it off.
    const ICase icases[] = {
        {"set", 2, 2, true, false, 0, true},
        {"zero size with a texture", 0, 2, true, false, NVAPI_INVALID_ARGUMENT, true},
        {"offset texture without channels", 2, 2, true, true, NVAPI_INVALID_ARGUMENT, true},
        {"zero record clears", 0, 0, false, false, 0, false},
    };
    for (const ICase& c : icases)
    {
        SCOPED_TRACE(c.what);
        NV_SCANOUT_INTENSITY_DATA in = nvtest::IntensityMap(c.texture ? tex.data() : nullptr, c.w, c.h);
        in.offsetTexture = c.offsetWithoutChannels ? tex.data() : nullptr;
        int sticky = 1;
        EXPECT_EQ(NvAPI_GPU_SetScanoutIntensity(0x2001, &in, &sticky), c.want);
        // The state is read after every call, refused ones too, to see whether the display's
        // intensity map is on.
        NV_SCANOUT_INTENSITY_STATE_DATA s = {NV_SCANOUT_INTENSITY_STATE_DATA_VER, 0};
        ASSERT_EQ(NvAPI_GPU_GetScanoutIntensityState(0x2001, &s), 0);
        EXPECT_EQ(s.bEnabled, c.on ? 1u : 0u);
    }
}

TEST_F(RigsTest, BrokenRigsAreRefusedWithTheirPlace)
{
    struct Case
    {
        const char* what;
        void (*edit)(json&);
        const char* place;  // nullptr: accepted
    };
    // A place is written as keys and indices joined the way the rig nests them. A display listed
    // in two grids is reported where it appears a second time, grids[1]. Platform keys that
    // contain dots or slashes, such as a library path, appear as they are.
    const Case cases[] = {
        {"unknown key", [](json& r) { r["displays"][2]["colour"] = 1; }, "displays[2].colour"},
        {"entry of an unknown display", [](json& r) { r["grids"][0]["entries"][3]["display"] = "0x9999"; },
         "grids[0].entries[3].display"},
        {"display in two grids", [](json& r) { r["grids"][1] = json::parse(R"({"rows":1,"columns":1,"entries":[{"display":"0x1002"}]})"); },
         "grids[1].entries[0].display"},
        {"GDI name of 32 characters", [](json& r) { r["paths"][0]["gdiName"] = std::string(32, 'D'); },
         "paths[0].gdiName"},
        {"entries not a multiple of the shape", [](json& r) { r["grids"][0]["entries"].erase(3); }, "grids[0]"},
        {"the same, lenient", [](json& r) { r["grids"][0]["entries"].erase(3); r["grids"][0]["lenient"] = true; },
         nullptr},
        {"unknown composition export", [](json& r) { r["platform"]["dwmapi"]["exports"] = {"DwmFlush"}; },
         "platform.dwmapi.exports[0]"},
        {"registry root", [](json& r) { r["platform"]["registry"]["HKXX\\Soft"] = json::object(); },
         "platform.registry.HKXX"},
        {"library key", [](json& r) { r["platform"]["libraries"]["/x/nvui.dll"] = {{"Show", 1}}; },
         "platform.libraries./x/nvui.dll.Show"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json rig = Rig("example-2x2.json");
        c.edit(rig);
        UseRig(rig.dump());
        NvAPI_Status st = NvAPI_Initialize();
        // Only the lenient case loads, and it is unloaded so the next case starts a new session.
        if (!c.place)
        {
            EXPECT_EQ(st, 0) << nvsim::LastRigError();
            NvAPI_Unload();
            continue;
        }
        EXPECT_EQ(st, NVAPI_RIG_INVALID);
        // The place only has to appear somewhere in the error text, so extra wording around it
        // does not matter.
        EXPECT_NE(nvsim::LastRigError().find(c.place), std::string::npos) << nvsim::LastRigError();
    }
    // Text that is no JSON: the place of the first character that cannot be read, told once.
    UseRig("{\n  \"format\": 1,\n  oops\n}");
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_RIG_INVALID);
    const std::string error = nvsim::LastRigError();
    EXPECT_NE(error.find("line 3, column 3"), std::string::npos) << error;
    // "line " must appear exactly once: the first and last places it is found must be the same.
    EXPECT_EQ(error.find("line "), error.rfind("line ")) << error;
}

// A hot-unplugged display that a path targets: the rig file written then loads again.
TEST_F(RigsTest, UnpluggedPathTargetSurvivesTheNextProcess)
{
    Start(Rig("example-2x2.json"));
    // Marks 0x1001 unplugged. Reset then drops the process state, so the next Initialize sees the
    // flag only if it was written to the rig file.
    ASSERT_TRUE(nvsim::SetConnected(0x1001, false));
    EXPECT_EQ(DisplayIds(0)[0].isConnected, 0u);
    nvsim::Reset();  // the next process
    ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
    auto ids = DisplayIds(0);
    EXPECT_EQ(ids[0].isConnected, 0u);
    // After the reload the display is neither connected nor physically connected, and its
    // neighbour 0x1002 is unaffected.
    EXPECT_EQ(ids[0].isPhysicallyConnected, 0u);
    EXPECT_EQ(ids[1].isConnected, 1u);
    // Plugging it back in is also written to the file, so a third session sees it connected again.
    ASSERT_TRUE(nvsim::SetConnected(0x1001, true));
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
    EXPECT_EQ(DisplayIds(0)[0].isConnected, 1u);
}

// What the session's start looks up before NvAPI_Initialize, as the rig sets it.
struct Lookup
{
    std::string registryValue;  // "" when the key or value cannot be read
    bool registryFileExists = false;
    std::string programFiles;   // "" when the known folder fails
    bool libraryLoads = false;  // at the registry's path when it exists, else below Program Files
    int answer = -1;            // ShowSLIBlockingAppsDlg, -1 without the export
};

// Repeats the lookups a session's start makes, through the platform layer that the rig's platform
// keys drive. The registry's path wins only when its file exists; otherwise the library path is
// built from Program Files.
Lookup LookUp()
{
    Lookup l;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NVIDIA Corporation\\NvControlPanel2", 0, KEY_READ, &key) == 0)
    {
        char buf[MAX_PATH] = {};
        DWORD size = sizeof buf, type = 0;
        // The value is kept only when the query succeeds and returns at least one byte. buf starts
        // zeroed, so the string ends at the first NUL.
        if (RegQueryValueExA(key, "InstalledClientDll", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) == 0 &&
            size >= 1)
            l.registryValue = buf;
        RegCloseKey(key);
    }
    l.registryFileExists = !l.registryValue.empty() && GetFileAttributesA(l.registryValue.c_str()) != INVALID_FILE_ATTRIBUTES;
    PWSTR folder = nullptr;
    // Each WCHAR of the folder is cast to char to build a narrow path. CoTaskMemFree accepts null,
    // so it runs whether or not the lookup gave a folder.
    if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder) == S_OK && folder)
        for (const WCHAR* p = folder; *p; ++p)
            l.programFiles += (char)*p;
    CoTaskMemFree(folder);
    std::string path = l.registryFileExists ? l.registryValue
                                            : (l.programFiles.empty() ? "" : l.programFiles + kControlPanelSubPath);
    // No library is loaded when no path could be built. answer stays -1 when the library lacks the
    // export.
    if (HMODULE m = path.empty() ? nullptr : LoadLibraryA(path.c_str()))
    {
        l.libraryLoads = true;
        if (auto* fn = FromFarProc<int()>(GetProcAddress(m, kShowSliBlockingAppsDlgName)))
            l.answer = fn();
        FreeLibrary(m);
    }
    return l;
}

TEST_F(RigsTest, PlatformKeysDriveTheStartUpLookups)
{
    const char* kKey = "HKLM\\SOFTWARE\\NVIDIA Corporation\\NvControlPanel2";
    struct Case
    {
        const char* what;
        json platform;
        Lookup want;
    };
    // The "library without the export" case keys its library at /opt/NVIDIA
    // Corporation/Display/nvui.dll, the path the lookup builds from the default Program Files
    // folder. A null InstalledClientDll reads as no value, and a null known folder leaves both the
    // folder and the library empty.
    const Case cases[] = {
        {"shipped defaults", json::object(), {"", false, kDefaultProgramFilesPath, true, kSliBlockingAppsNone}},
        {"found through the registry",
         {{"registry", {{kKey, {{"InstalledClientDll", "/sim/cpl/nvui.dll"}}}}},
          {"files", {"/sim/cpl/nvui.dll"}},
          {"libraries", {{"/sim/cpl/nvui.dll", {{"ShowSLIBlockingAppsDlg", 5}}}}}},
         {"/sim/cpl/nvui.dll", true, kDefaultProgramFilesPath, true, 5}},
        {"registry names a missing file: Program Files",
         {{"registry", {{kKey, {{"InstalledClientDll", "/sim/gone/nvui.dll"}}}}},
          {"knownFolders", {{"ProgramFiles", "/sim/pf"}}},
          {"libraries", {{"/sim/pf/NVIDIA Corporation/Display/nvui.dll", {{"ShowSLIBlockingAppsDlg", 0}}}}}},
         {"/sim/gone/nvui.dll", false, "/sim/pf", true, 0}},
        {"empty registry value", {{"registry", {{kKey, {{"InstalledClientDll", nullptr}}}}}},
         {"", false, kDefaultProgramFilesPath, true, kSliBlockingAppsNone}},
        {"library without the export", {{"libraries", {{"/opt/NVIDIA Corporation/Display/nvui.dll", json::object()}}}},
         {"", false, kDefaultProgramFilesPath, true, -1}},
        {"library absent", {{"libraries", json::object()}}, {"", false, kDefaultProgramFilesPath, false, -1}},
        {"known folder fails", {{"knownFolders", {{"ProgramFiles", nullptr}}}}, {"", false, "", false, -1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json rig = Rig("example-2x2.json");
        // Replaces the sample's platform section only when the case has one, so the defaults case
        // keeps the shipped keys.
        if (!c.platform.empty())
            rig["platform"] = c.platform;
        UseRig(rig.dump());
        Lookup l = LookUp();
        EXPECT_EQ(l.registryValue, c.want.registryValue);
        EXPECT_EQ(l.registryFileExists, c.want.registryFileExists);
        EXPECT_EQ(l.programFiles, c.want.programFiles);
        EXPECT_EQ(l.libraryLoads, c.want.libraryLoads);
        EXPECT_EQ(l.answer, c.want.answer);
        // Each platform variant must also let a session start, and it is unloaded before the next
        // case.
        ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
        NvAPI_Unload();
    }
}

TEST_F(RigsTest, CompositionFollowsTheRig)
{
    struct Case
    {
        const char* what;
        json dwm;
        bool loads, bothExports;
        HRESULT isEnabled;
        bool enabled;
    };
    // isEnabledResult is given as hex text and comes back as the query's HRESULT. Presence and the
    // export list decide whether the module loads and which functions it offers.
    const Case cases[] = {
        {"on", json::object(), true, true, S_OK, true},
        {"off", {{"compositionEnabled", false}}, true, true, S_OK, false},
        {"query fails", {{"isEnabledResult", "0x80004005"}}, true, true, (HRESULT)0x80004005, true},
        {"one export", {{"exports", {"DwmIsCompositionEnabled"}}}, true, false, S_OK, true},
        {"absent", {{"present", false}}, false, false, S_OK, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json rig = Rig("example-2x2.json");
        rig["platform"]["dwmapi"] = c.dwm;
        UseRig(rig.dump());
        HMODULE m = LoadLibraryA("dwmapi.dll");
        EXPECT_EQ(m != nullptr, c.loads);
        if (!m)
            continue;
        auto* isOn = FromFarProc<HRESULT(BOOL*)>(GetProcAddress(m, kDwmIsCompositionEnabledName));
        auto* enable = FromFarProc<HRESULT(UINT)>(GetProcAddress(m, kDwmEnableCompositionName));
        ASSERT_NE(isOn, nullptr);
        EXPECT_EQ(enable != nullptr, c.bothExports);
        // Starts at 7, so the off case fails if the query never writes the flag.
        BOOL on = 7;
        EXPECT_EQ(isOn(&on), c.isEnabled);
        if (c.isEnabled == S_OK)
        {
            EXPECT_EQ(on != 0, c.enabled);
        }
        FreeLibrary(m);
    }
    // A rig without the key leaves composition as shipped.
    UseRig(ExampleRig("example-2x2.json"));
    EXPECT_TRUE(DwmGetCompositionState());
    EXPECT_TRUE(IsModulePresent(kDwmModuleName));
}

}  // namespace
