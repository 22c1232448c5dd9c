// The simulated driver driven through the call sequences the engine uses.
#include "platform/nvapi/nvapi.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/ReplaceFile.h"
#include "platform/win/SysTime.h"
#include "tests/nvapi/DriverReads.h"
#include "tests/support/FileConditions.h"
#include "tests/support/ReplaceCases.h"
#include "tests/support/RigFixture.h"

namespace {

using marlix::test::ExampleRig;
using nvtest::Grids;

// Fixture whose Paths() storage lives in members, so pointers in the returned records stay valid
// until the next Paths() call reassigns them.
class DriverTest : public marlix::test::RigTest
{
protected:
    // Three-pass read; the caller frees nothing (storage kept in the fixture).
    std::vector<NV_DISPLAYCONFIG_PATH_INFO_V2> Paths()
    {
        // First pass with no records gives only the path count.
        NvU32 n = 0;
        EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), 0);
        std::vector<NV_DISPLAYCONFIG_PATH_INFO_V2> p(n);
        for (auto& x : p)
        {
            memset(&x, 0, sizeof x);
            x.version = NV_DISPLAYCONFIG_PATH_INFO_VER;
        }
        // With no paths there is nothing to point at and the second and third passes are skipped.
        if (!n)
            return p;
        // The second pass fills targetInfoCount for each path, which sizes the target and details
        // arrays below.
        EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), 0);
        m_targets.assign(n, {});
        m_details.assign(n, {});
        m_modes.assign(n, {});
        m_luids.assign(n, {});
        for (NvU32 i = 0; i < n; ++i)
        {
            m_targets[i].assign(p[i].targetInfoCount, {});
            m_details[i].assign(p[i].targetInfoCount, {});
            for (NvU32 t = 0; t < p[i].targetInfoCount; ++t)
            {
                // Each details record must carry its version before the driver fills it.
                m_details[i][t].version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
                m_targets[i][t].details = &m_details[i][t];
            }
            p[i].targetInfo = m_targets[i].data();
            p[i].sourceModeInfo = &m_modes[i];
            p[i].pOSAdapterId = &m_luids[i];
        }
        // Third pass, now with target, details, mode and adapter storage attached.
        EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), 0);
        return p;
    }

    // Replaced on every Paths() call; a test that keeps paths across calls must copy these and
    // repoint the records.
    std::vector<std::vector<NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2>> m_targets;
    std::vector<std::vector<NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO>> m_details;
    std::vector<NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1> m_modes;
    std::vector<LUID> m_luids;
};

TEST_F(DriverTest, ExampleOneReadsAsDescribed)
{
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);

    NvPhysicalGpuHandle gpus[NVAPI_MAX_PHYSICAL_GPUS];
    NvU32 gpuCount = 0;
    ASSERT_EQ(NvAPI_EnumPhysicalGPUs(gpus, &gpuCount), 0);
    ASSERT_EQ(gpuCount, 1u);
    // The simulator's first GPU handle value.
    EXPECT_EQ((uintptr_t)gpus[0], 0x10000u);

    NvU32 n = 0;
    ASSERT_EQ(NvAPI_GPU_GetConnectedDisplayIds(gpus[0], nullptr, &n, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
    ASSERT_EQ(n, 4u);
    // Five spare records beyond the count, left zeroed with no version set; only the first n are
    // versioned.
    std::vector<NV_GPU_DISPLAYIDS> ids(n + 5);
    memset(ids.data(), 0, ids.size() * sizeof ids[0]);
    for (NvU32 i = 0; i < n; ++i)
        ids[i].version = NV_GPU_DISPLAYIDS_VER;
    ASSERT_EQ(NvAPI_GPU_GetConnectedDisplayIds(gpus[0], ids.data(), &n, 8), 0);
    uint32_t word;
    // A raw 32-bit word at byte offset 12 of the first record, checked by position rather than by
    // field name.
    memcpy(&word, reinterpret_cast<const char*>(&ids[0]) + 12, 4);
    EXPECT_EQ(word, 0x20054u);
    EXPECT_EQ(ids[3].displayId, 0x1004u);

    auto grids = Grids();
    ASSERT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids[0].rows, 2u);
    EXPECT_EQ(grids[0].displayCount, 4u);
    EXPECT_EQ(grids[0].displays[1].overlapX, 200);

    auto paths = Paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].targetInfo[0].displayId, 0x1001u);
    // 2*1920-200 = 3640 and 2*1080-100 = 2060, matching overlapX 200 and an overlapY of 100.
    EXPECT_EQ(paths[0].sourceModeInfo->resolution.width, 3640u);
    EXPECT_EQ(paths[0].sourceModeInfo->resolution.height, 2060u);
    EXPECT_EQ(paths[0].sourceModeInfo->bGDIPrimary, 1u);
    EXPECT_EQ(paths[0].pOSAdapterId->LowPart, 0xC351u);

    NvDisplayHandle dh;
    ASSERT_EQ(NvAPI_EnumNvidiaDisplayHandle(0, &dh), 0);
    // One display handle only; index 1 ends the enumeration.
    EXPECT_EQ(NvAPI_EnumNvidiaDisplayHandle(1, &dh), NVAPI_END_ENUMERATION);
    NvAPI_ShortString name;
    ASSERT_EQ(NvAPI_GetAssociatedNvidiaDisplayName(dh, name), 0);
    EXPECT_STREQ(name, "\\\\.\\DISPLAY1");
    NvU32 id = 0;
    // The GDI name leads back to the path's first display.
    ASSERT_EQ(NvAPI_DISP_GetDisplayIdByDisplayName(name, &id), 0);
    EXPECT_EQ(id, 0x1001u);

    // 1720 = 1920-200 and 980 = 1080-100: the grid's overlaps shift the second column and the
    // second row.
    const uint32_t expectX[] = {0, 1720, 0, 1720}, expectY[] = {0, 0, 980, 980};
    for (int i = 0; i < 4; ++i)
    {
        NV_SCANOUT_INFORMATION s = {};
        s.version = NV_SCANOUT_INFORMATION_VER;
        ASSERT_EQ(NvAPI_GPU_GetScanoutConfigurationEx(0x1001 + i, &s), 0);
        EXPECT_EQ(s.sourceViewportRect.sX, (int)expectX[i]);
        EXPECT_EQ(s.sourceViewportRect.sY, (int)expectY[i]);
        EXPECT_EQ(s.sourceDesktopRect.sWidth, 3640);
    }
}

TEST_F(DriverTest, ApplySequenceEndsWhereItStarted)
{
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    // Serialized state before the sequence, compared at the end.
    const std::string start = nvsim::SerializeRig(State());
    auto saved = Grids();
    auto savedPaths = Paths();
    // The copied path records still point into the fixture members, which the later Paths() calls
    // reassign, so the copies are repointed to their own storage.
    auto savedTargets = m_targets;
    auto savedDetails = m_details;
    auto savedModes = m_modes;
    auto savedLuids = m_luids;
    for (size_t i = 0; i < savedPaths.size(); ++i)
    {
        for (size_t t = 0; t < savedTargets[i].size(); ++t)
            savedTargets[i][t].details = &savedDetails[i][t];
        savedPaths[i].targetInfo = savedTargets[i].data();
        savedPaths[i].sourceModeInfo = &savedModes[i];
        savedPaths[i].pOSAdapterId = &savedLuids[i];
    }

    // Release to single displays.
    std::vector<NV_MOSAIC_GRID_TOPO_V2> release(4);
    std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> st(4);
    for (int i = 0; i < 4; ++i)
    {
        memset(&release[i], 0, sizeof release[i]);
        release[i].version = NV_MOSAIC_GRID_TOPO_VER;
        release[i].rows = release[i].columns = release[i].displayCount = 1;
        release[i].displaySettings = saved[0].displaySettings;
        release[i].displays[0].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
        release[i].displays[0].displayId = saved[0].displays[i].displayId;
        memset(&st[i], 0, sizeof st[i]);
        st[i].version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
    }
    ASSERT_EQ(NvAPI_Mosaic_ValidateDisplayGrids(0, release.data(), st.data(), 4), 0);
    // Breaking up the grid reports that a driver reload is needed.
    EXPECT_EQ(st[0].warningFlags & NV_MOSAIC_WARNING_DRIVER_RELOAD_NEEDED, NV_MOSAIC_WARNING_DRIVER_RELOAD_NEEDED);
    EXPECT_EQ(st[0].displayCount, 1u);
    ASSERT_EQ(NvAPI_Mosaic_SetDisplayGrids(release.data(), 4, 0), 0);
    // After the release there are four grids and four paths.
    EXPECT_EQ(Grids().size(), 4u);
    EXPECT_EQ(Paths().size(), 4u);

    // Activation: four paths at (0, 0), source id 0 everywhere.
    std::vector<NV_DISPLAYCONFIG_PATH_INFO_V2> act(4);
    std::vector<NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2> tg(4);
    std::vector<NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO> det(4);
    std::vector<NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1> sm(4);
    for (int i = 0; i < 4; ++i)
    {
        memset(&act[i], 0, sizeof act[i]);
        memset(&tg[i], 0, sizeof tg[i]);
        memset(&det[i], 0, sizeof det[i]);
        memset(&sm[i], 0, sizeof sm[i]);
        act[i].version = NV_DISPLAYCONFIG_PATH_INFO_VER;
        act[i].targetInfoCount = 1;
        act[i].targetInfo = &tg[i];
        act[i].sourceModeInfo = &sm[i];
        tg[i].displayId = 0x1001 + i;
        tg[i].details = &det[i];
        det[i].version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
        det[i].scaling = NV_SCALING_GPU_SCALING_TO_NATIVE;
        det[i].refreshRate1K = 60000;
        det[i].timingOverride = NV_TIMING_OVERRIDE_CUST;
        // Each target keeps its current timing, taken from the simulator state.
        det[i].timing = State().displays[i].currentTiming;
        sm[i].resolution = {1920, 1080, 32};
        // Only the first display becomes the GDI primary.
        sm[i].bGDIPrimary = i == 0;
    }
    // Validate first, then apply, the same order the engine uses.
    ASSERT_EQ(NvAPI_DISP_SetDisplayConfig(4, act.data(), NV_DISPLAYCONFIG_VALIDATE_ONLY), 0);
    ASSERT_EQ(NvAPI_DISP_SetDisplayConfig(4, act.data(), 0), 0);
    auto after = Paths();
    ASSERT_EQ(after.size(), 4u);
    // sourceId was left 0 in every request; the driver numbers the sources 0 to 3 in order.
    for (NvU32 i = 0; i < 4; ++i)
        EXPECT_EQ(after[i].sourceId, i);

    // The saved grid, then the saved path.
    saved[0].driverReloadAllowed = 1;
    st.resize(1);
    memset(&st[0], 0, sizeof st[0]);
    st[0].version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
    ASSERT_EQ(NvAPI_Mosaic_ValidateDisplayGrids(0, saved.data(), st.data(), 1), 0);
    ASSERT_EQ(NvAPI_Mosaic_SetDisplayGrids(saved.data(), 1, 0), 0);
    // The repointed copies from the start restore the original path.
    ASSERT_EQ(NvAPI_DISP_SetDisplayConfig(1, savedPaths.data(), NV_DISPLAYCONFIG_VALIDATE_ONLY), 0);
    ASSERT_EQ(NvAPI_DISP_SetDisplayConfig(1, savedPaths.data(), 0), 0);

    // The whole state must serialize exactly as before the sequence.
    EXPECT_EQ(nvsim::SerializeRig(State()), start);
    EXPECT_EQ(Grids()[0].driverReloadAllowed, 0u);
}

TEST_F(DriverTest, ActivationFromTheStartIsRefusedByPathResolution)
{
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    // A lone path for 0x1002 while the 2x2 grid is still set; the driver refuses it instead of
    // activating the display.
    NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2 t = {};
    t.displayId = 0x1002;
    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1 m = {};
    m.resolution = {1920, 1080, 32};
    NV_DISPLAYCONFIG_PATH_INFO_V2 p = {};
    p.version = NV_DISPLAYCONFIG_PATH_INFO_VER;
    p.targetInfoCount = 1;
    p.targetInfo = &t;
    p.sourceModeInfo = &m;
    EXPECT_EQ(NvAPI_DISP_SetDisplayConfig(1, &p, 0), NVAPI_INVALID_DISPLAY_CONFIG);
}

TEST_F(DriverTest, RigErrorsNameTheirPlace)
{
    struct Case
    {
        const char* from;
        const char* to;
        const char* place;
    } cases[] = {
        {"\"edidName\": \"SIM-DP24\" },\n    { \"id\": \"0x1002\"", "\"edidName\": \"SIM-DP24\", \"colour\": 1 },\n    { \"id\": \"0x1002\"",
         "displays[0].colour"},
        {"{ \"display\": \"0x1004\", \"overlapX\"", "{ \"display\": \"0x1009\", \"overlapX\"", "grids[0].entries[3].display"},
        {"\"\\\\\\\\.\\\\DISPLAY1\"", "\"\\\\\\\\.\\\\DISPLAY1234567890123456789012345\"", "paths[0].gdiName"},
    };
    const std::string base = ExampleRig("example-2x2.json");
    for (const Case& c : cases)
    {
        std::string text = base;
        size_t at = text.find(c.from);
        // Checks the anchor text exists, so a case can never pass without changing the rig.
        ASSERT_NE(at, std::string::npos) << c.from;
        // Each error must name its JSON location: an unknown field, an entry naming a display that
        // does not exist, an overlong name.
        text.replace(at, strlen(c.from), c.to);
        UseRig(text);
        EXPECT_NE(NvAPI_Initialize(), 0);
        EXPECT_NE(nvsim::LastRigError().find(c.place), std::string::npos) << nvsim::LastRigError();
    }
}

TEST_F(DriverTest, MissingNamedRigIsAnError)
{
    // The environment variable names a file that does not exist; Reset drops any loaded state
    // first.
    setenv(nvsim::kRigEnvVar, (Folder() + "/nope.json").c_str(), 1);
    nvsim::Reset();
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_RIG_NOT_FOUND);
    EXPECT_NE(nvsim::LastRigError().find("nope.json"), std::string::npos);
    // A failed load leaves no state behind.
    EXPECT_EQ(nvsim::CurrentState(), nullptr);
}

TEST_F(DriverTest, ASecondProcessSeesTheChange)
{
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    auto g = Grids();
    for (NvU32 k = 0; k < g[0].displayCount; ++k)
        g[0].displays[k].overlapX = g[0].displays[k].overlapY = 0;
    ASSERT_EQ(NvAPI_Mosaic_SetDisplayGrids(g.data(), 1, 0), 0);
    // Unload writes the change back to the rig file; Reset then forces it to be read again.
    NvAPI_Unload();
    nvsim::Reset();  // as a new process would start
    ASSERT_EQ(NvAPI_Initialize(), 0);
    auto again = Grids();
    EXPECT_EQ(again[0].displays[1].overlapX, 0);
    auto p = Paths();
    // With no overlaps the width is 2*1920 = 3840.
    EXPECT_EQ(p[0].sourceModeInfo->resolution.width, 3840u);
}

TEST_F(DriverTest, TwoProcessesInARowShareTheRigFile)
{
    UseRig(ExampleRig("example-2x2.json"));
    // The child process initialises and disconnects 0x1004; its exit code is 0 only if both
    // succeed.
    ASSERT_EQ(marlix::test::RunInChild(
                  []
                  {
                      int ok = NvAPI_Initialize() == 0 && nvsim::SetConnected(0x1004, false);
                      return ok ? 0 : 1;
                  }),
              0);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    // The parent loads the file the child wrote and sees the disconnection.
    EXPECT_FALSE(State().FindDisplay(0x1004)->connected);
}

TEST_F(DriverTest, RigFileSharedReplaceCases)
{
    // The save: a session that disconnects one display, which writes the rig file back.
    const auto save = [](const std::string& path)
    {
        setenv(nvsim::kRigEnvVar, path.c_str(), 1);
        nvsim::Reset();
        const ReplaceFileCounters before = GetReplaceFileCounters();
        const bool changed = NvAPI_Initialize() == 0 && nvsim::SetConnected(0x1004, false);
        NvAPI_Unload();
        const ReplaceFileCounters after = GetReplaceFileCounters();
        // True only if the change happened and the unload wrote the file, either by replacement or
        // in place.
        return changed && after.replaced + after.inPlace > before.replaced + before.inPlace;
    };
    const std::string rig = ExampleRig("example-2x2.json");
    // UseRig returns the path of the rig file it wrote.
    const std::string fresh = UseRig(rig);
    ASSERT_TRUE(save(fresh));
    const std::string saved = RigFileText();
    // The saved text must differ from the example, otherwise the cases could not tell an old file
    // from a new one.
    ASSERT_NE(saved, rig);

    // The shared replace cases run the save against prepared file conditions and compare the
    // result with the old and the saved text.
    marlix::test::ReplaceWriter w;
    w.save = save;
    w.old = rig;
    w.expected = [&](const std::string&) { return saved; };
    w.createsFiles = false; // a named rig file must exist
    const std::string cases = Folder() + "/cases";
    ASSERT_EQ(mkdir(cases.c_str(), 0755), 0);
    marlix::test::CheckReplaceCases(cases, w);
}

TEST_F(DriverTest, WarpAndIntensitySetQueriedCleared)
{
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    // 18 floats are three XYUVRQ vertices of six floats each, one triangle.
    std::vector<float> v(18, 0.5f);
    NvSBox rect = {0, 0, 0, 0};
    NV_SCANOUT_WARPING_DATA w = nvtest::TriangleWarp(v.data(), 3, &rect);
    int maxV = 3, sticky = 1;
    ASSERT_EQ(NvAPI_GPU_SetScanoutWarping(0x1002, &w, &maxV, &sticky), 0);
    NV_SCANOUT_WARPING_STATE_DATA ws = {NV_SCANOUT_WARPING_STATE_DATA_VER, 0};
    ASSERT_EQ(NvAPI_GPU_GetScanoutWarpingState(0x1002, &ws), 0);
    EXPECT_EQ(ws.bEnabled, 1u);
    // With data kept, the state holds an exact copy of the vertices.
    EXPECT_EQ(State().FindDisplay(0x1002)->warp.vertices, v);
    w.numVertices = 4;
    // Four vertices are refused with an invalid argument.
    EXPECT_EQ(NvAPI_GPU_SetScanoutWarping(0x1002, &w, &maxV, &sticky), NVAPI_INVALID_ARGUMENT);
    // A record with no vertices and maxV 0 clears the warp.
    NV_SCANOUT_WARPING_DATA clear = {};
    clear.version = NV_SCANOUT_WARPING_DATA_VER;
    maxV = 0;
    ASSERT_EQ(NvAPI_GPU_SetScanoutWarping(0x1002, &clear, &maxV, &sticky), 0);
    ASSERT_EQ(NvAPI_GPU_GetScanoutWarpingState(0x1002, &ws), 0);
    EXPECT_EQ(ws.bEnabled, 0u);

    // A 2x2 map with three floats per pixel is 12 floats.
    std::vector<float> f(2 * 2 * 3, 1.0f);
    NV_SCANOUT_INTENSITY_DATA in = nvtest::IntensityMap(f.data(), 2, 2);
    ASSERT_EQ(NvAPI_GPU_SetScanoutIntensity(0x1003, &in, &sticky), 0);
    NV_SCANOUT_INTENSITY_STATE_DATA is = {NV_SCANOUT_INTENSITY_STATE_DATA_VER, 0};
    ASSERT_EQ(NvAPI_GPU_GetScanoutIntensityState(0x1003, &is), 0);
    EXPECT_EQ(is.bEnabled, 1u);
    EXPECT_EQ(State().FindDisplay(0x1003)->intensity.floats, f);
}

// A program's driver keeps no copy of what it receives: only the checksums, as the rig file does
// (FNV-1a of the float bytes, worked out beside the test).
TEST_F(DriverTest, WithoutKeepingTheValuesOnlyTheirChecksumsStay)
{
    // With keeping off, the state holds only the enabled flag, the vertex count and a checksum of
    // the float bytes.
    nvsim::KeepScanoutData(false); // the fixture turns it on again for the next test
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    std::vector<float> v(18, 0.5f);
    NvSBox rect = {0, 0, 0, 0};
    NV_SCANOUT_WARPING_DATA w = nvtest::TriangleWarp(v.data(), 3, &rect);
    int maxV = 3, sticky = 1;
    ASSERT_EQ(NvAPI_GPU_SetScanoutWarping(0x1002, &w, &maxV, &sticky), 0);
    std::vector<float> f = {0.25f, 0.5f, 1.0f};
    NV_SCANOUT_INTENSITY_DATA in = nvtest::IntensityMap(f.data(), 1, 1);
    ASSERT_EQ(NvAPI_GPU_SetScanoutIntensity(0x1003, &in, &sticky), 0);

    const nvsim::Display& warped = *State().FindDisplay(0x1002);
    EXPECT_TRUE(warped.warp.enabled);
    EXPECT_TRUE(warped.warp.vertices.empty());
    EXPECT_EQ(warped.warp.numVertices, 3);
    EXPECT_EQ(warped.warp.checksum, 0xC15CC515u);
    const nvsim::Display& blended = *State().FindDisplay(0x1003);
    EXPECT_TRUE(blended.intensity.enabled);
    EXPECT_TRUE(blended.intensity.floats.empty());
    EXPECT_EQ(blended.intensity.checksum, 0x6B8C333Bu);
    // The rig file stores the checksum as a hex string.
    EXPECT_NE(RigFileText().find("\"checksum\": \"0x6B8C333B\""), std::string::npos);
}

TEST_F(DriverTest, ValidationBitsAndInjectedUnknownBits)
{
    std::string text = ExampleRig("example-2gpu.json");
    // Replaces the rig's final closing brace with a validation section that injects flags for the
    // grid holding display 0x2001.
    text.replace(text.rfind('}'), 1, ", \"validation\": { \"inject\": [ { \"gridOf\": \"0x2001\", \"errorFlags\": \"0x801\", \"warningFlags\": \"0x4\" } ] } }");
    UseRig(text);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    auto g = Grids();
    ASSERT_EQ(g.size(), 2u);
    NV_MOSAIC_DISPLAY_TOPO_STATUS_V1 s = {};
    s.version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
    // The injected flags are reported as given and make validation fail; the grid has three
    // displays.
    EXPECT_EQ(NvAPI_Mosaic_ValidateDisplayGrids(0, &g[0], &s, 1), NVAPI_INVALID_MOSAIC_TOPOLOGY);
    EXPECT_EQ(s.errorFlags, 0x801u);
    EXPECT_EQ(s.warningFlags, 0x4u);
    EXPECT_EQ(s.displayCount, 3u);
    memset(&s, 0, sizeof s);
    s.version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
    // With ALLOW_INVALID the same grid passes.
    EXPECT_EQ(NvAPI_Mosaic_ValidateDisplayGrids(NV_MOSAIC_SETDISPLAYTOPO_FLAG_ALLOW_INVALID, &g[0], &s, 1), 0);
}

TEST_F(DriverTest, FaultsFireAsAsked)
{
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    nvsim::FaultSpec f;
    f.call = "NvAPI_DISP_GetDisplayConfig";
    // On the second call the reported count is lowered by one, so the single path of the 2x2 rig
    // reads as 0.
    f.pass = 2;
    f.countDelta = -1;
    nvsim::AddFault(f);
    NvU32 n = 0;
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), 0);
    NV_DISPLAYCONFIG_PATH_INFO_V2 p = {};
    p.version = NV_DISPLAYCONFIG_PATH_INFO_VER;
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, &p), 0);
    EXPECT_EQ(n, 0u);

    nvsim::FaultSpec g;
    g.call = "NvAPI_Mosaic_SetDisplayGrids";
    g.status = -77;
    g.after = true;
    nvsim::AddFault(g);
    auto grids = Grids();
    grids[0].displays[1].overlapX = 100;
    EXPECT_EQ(NvAPI_Mosaic_SetDisplayGrids(grids.data(), 1, 0), -77);
    EXPECT_EQ(Grids()[0].displays[1].overlapX, 100);
    Sleep(5);
    // Sleep is also recorded in the call log.
    EXPECT_EQ(Calls().back().function, "Sleep");
}

}  // namespace
