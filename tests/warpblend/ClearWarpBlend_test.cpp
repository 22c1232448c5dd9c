// Clearing warping and blending against the simulated driver: per-display state queries, which
// displays are cleared, the waits and re-reads after every clearing call, and the texts.
#include "warpblend/ClearWarpBlend.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "tests/support/ManagerFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Displays 0x1001 and 0x1002 form a 1 x 2 grid, 0x1003 is a single display on its own path.
// Each display's warp / intensity state comes from the arguments.
std::string Rig(bool warp1, bool blend1, bool warp2, bool blend2, bool warp3, bool blend3)
{
    // Builds one display's JSON; only the warp and intensity enabled flags vary, and all three
    // displays share the same 64 x 48 timing.
    auto display = [](const char* id, const char* out, bool warp, bool blend) {
        return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
               "\", \"edidName\": \"P\", \"timing\": { \"w\": 64, \"h\": 48, \"rrx1k\": 60000 }, \"warp\": { "
               "\"enabled\": " +
               (warp ? "true" : "false") + " }, \"intensity\": { \"enabled\": " + (blend ? "true" : "false") + " } }";
    };
    // Grid 0 holds 0x1001 and 0x1002, and its path's source mode is 128 wide, two 64-wide displays
    // side by side; grid 1 holds 0x1003 alone, on a second path at x = 128.
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           display("0x1001", "0x1", warp1, blend1) + ", " + display("0x1002", "0x2", warp2, blend2) + ", " +
           display("0x1003", "0x4", warp3, blend3) +
           "], \"grids\": [ { \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 64, \"height\": 48, "
           "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\" }, { \"display\": \"0x1002\" } ] },"
           " { \"rows\": 1, \"columns\": 1, \"displaySettings\": { \"width\": 64, \"height\": 48, \"bpp\": 32, "
           "\"freq\": 60 }, \"entries\": [ { \"display\": \"0x1003\" } ] } ],"
           " \"paths\": [ { \"gdiName\": \"\\\\\\\\.\\\\DISPLAY1\", \"sourceMode\": { \"width\": 128, \"height\": 48, "
           "\"x\": 0, \"y\": 0, \"primary\": true }, \"targets\": [ { \"display\": \"0x1001\" } ] },"
           " { \"gdiName\": \"\\\\\\\\.\\\\DISPLAY2\", \"sourceMode\": { \"width\": 64, \"height\": 48, \"x\": 128, "
           "\"y\": 0 }, \"targets\": [ { \"display\": \"0x1003\" } ] } ] }";
}

// Closing log lines of a successful run. The log prints display ids in decimal, so 0x1001, 0x1002
// and 0x1003 appear as 4097, 4098 and 4099.
const char* const kDone = "Information: ClearWarpBlend() finished with NV status: \"Success\"\r\n"
                          "             ClearWarpBlend() was successful.\r\n";
// Closing lines when some clearing calls failed but the run still counts as a success with status
// 0.
const char* const kSomeErrors = "Information: ClearWarpBlend() finished with NV status: \"Success\"\r\n"
                                "             ClearWarpBlend() was successful with some errors.\r\n";
// Closing lines the refusal cases expect.
const char* const kFailed = "Information: ClearWarpBlend() finished with NV status: \"Invalid argument\"\r\n"
                            "             ClearWarpBlend() failed.\r\n";

class ClearWarpBlendTest : public marlix::test::SessionPerRigTest
{
protected:
    // The request carries both input and output: tests set key, the clear flags and config, then
    // read status, changed and errorCount back.
    ClearWarpBlendRequest request;

    // Every test starts from a zeroed request with a 10 ms wait after each clearing call, both
    // features asked for, and a negative key. The tests below show that any negative key means
    // every active display.
    void SetUp() override
    {
        SessionPerRigTest::SetUp();
        std::memset(&request, 0, sizeof(request));
        request.sleepMs = 10;
        request.key = -1;
        request.clearWarp = 1;
        request.clearBlend = 1;
    }

    // The scanout calls and waits, "function args" each, in order.
    static std::vector<std::string> ScanoutCalls()
    {
        // Keeps scanout calls, waits and output-id lookups, and drops everything up to the first
        // underscore. So "NvAPI_GPU_SetScanoutWarping" becomes "GPU_SetScanoutWarping". "Sleep"
        // has no underscore, so find returns npos, npos + 1 wraps to 0, and the whole name stays.
        std::vector<std::string> out;
        for (const nvsim::CallRecord& c : Calls())
            if (c.function.find("Scanout") != std::string::npos || c.function == "Sleep" ||
                c.function == "NvAPI_SYS_GetGpuAndOutputIdFromDisplayId")
                out.push_back(c.function.substr(c.function.find('_') + 1) + " " + c.args);
        return out;
    }
};

TEST_F(ClearWarpBlendTest, EveryActiveDisplayIsAskedAndClearedWhereSomethingIsOn)
{
    // Warp and blend are on for 0x1001, nothing is on for 0x1002, and only warp is on for 0x1003.
    Start(Rig(true, true, false, false, true, false));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    request.config = &live;
    nvsim::ClearCalls(); // drop the queries of the configuration read
    EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log));
    EXPECT_EQ(request.status, 0);
    // changed is expected to be 1 here and 0 when nothing was cleared, even though three clearing
    // calls succeeded.
    EXPECT_EQ(request.changed, 1u);
    EXPECT_EQ(request.errorCount, 0u);
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "Information: Blending texture for ID: \"4097\" was cleared\r\n"
                                 "Information: Warping texture for ID: \"4097\" was cleared\r\n"
                                 "Information: No blend is set for ID: \"4098\" \r\n"
                                 "Information: No warp is set for ID: \"4098\" \r\n"
                                 "Information: No blend is set for ID: \"4099\" \r\n"
                                 "Information: Warping texture for ID: \"4099\" was cleared\r\n") +
                         kDone);
    // For each display, blend state is read before warp state. Only a feature found on gets a set
    // call with null data, and each set call is followed by exactly one 10 ms wait.
    EXPECT_EQ(ScanoutCalls(), (std::vector<std::string>{
                                  "GPU_GetScanoutIntensityState display=0x1001",
                                  "GPU_GetScanoutWarpingState display=0x1001",
                                  "GPU_SetScanoutIntensity display=0x1001 size=0x0 texture=null",
                                  "Sleep ms=10",
                                  "GPU_SetScanoutWarping display=0x1001 numVertices=0 vertices=null textureRect=null",
                                  "Sleep ms=10",
                                  "GPU_GetScanoutIntensityState display=0x1002",
                                  "GPU_GetScanoutWarpingState display=0x1002",
                                  "GPU_GetScanoutIntensityState display=0x1003",
                                  "GPU_GetScanoutWarpingState display=0x1003",
                                  "GPU_SetScanoutWarping display=0x1003 numVertices=0 vertices=null textureRect=null",
                                  "Sleep ms=10",
                              }));
    // Every simulated display ends with both features off; 0x1002 never had them on.
    for (const nvsim::Display& d : State().displays)
    {
        EXPECT_FALSE(d.warp.enabled) << d.id;
        EXPECT_FALSE(d.intensity.enabled) << d.id;
    }
}

TEST_F(ClearWarpBlendTest, GridKeyClearsOnlyThatGridAndWarpOnlyAsksNoBlendState)
{
    // All six features are on. Key 0 picks grid 0, so 0x1003 in grid 1 must keep its warp.
    Start(Rig(true, true, true, true, true, true));
    request.key = 0;
    request.clearBlend = 0;
    EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log)); // reads the live configuration itself
    // The call log is not cleared in this test, so the configuration read is counted. Any
    // blend-state query during clearing would push the count above three.
    EXPECT_EQ(CountCalls("NvAPI_GPU_GetScanoutIntensityState"), 3); // the read only (one per display)
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutIntensity"), 0);
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "Information: Warping texture for ID: \"4097\" was cleared\r\n"
                                 "Information: Warping texture for ID: \"4098\" was cleared\r\n") +
                         kDone);
    // The display outside the chosen grid keeps its warp, and blend, which was not asked for,
    // stays on.
    EXPECT_TRUE(State().FindDisplay(0x1003)->warp.enabled);
    EXPECT_TRUE(State().FindDisplay(0x1001)->intensity.enabled);
}

TEST_F(ClearWarpBlendTest, NothingOnChangesNothing)
{
    Start(Rig(false, false, false, false, false, false));
    // Key 1 selects grid 1, which holds only 0x1003, so the log names only 4099.
    request.key = 1;
    EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log));
    EXPECT_EQ(request.changed, 0u);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping"), 0);
    // With no clearing call there is no wait either; waits follow set calls only.
    EXPECT_EQ(CountCalls("Sleep"), 0);
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "Information: No blend is set for ID: \"4099\" \r\n"
                                 "Information: No warp is set for ID: \"4099\" \r\n") +
                         kDone);
}

TEST_F(ClearWarpBlendTest, FailedStateQueryIsReportedAndTheClearIsTriedAnyway)
{
    Start(Rig(false, false, false, false, false, false));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    request.config = &live;
    request.key = 1;
    // The warp-state query for 0x1003 returns NVAPI_ERROR. The warp is still cleared afterwards
    // and that call succeeds, so changed becomes 1.
    nvsim::FaultSpec fault;
    fault.call = "NvAPI_GPU_GetScanoutWarpingState";
    fault.display = 0x1003;
    fault.status = NVAPI_ERROR;
    nvsim::AddFault(fault);
    EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log));
    EXPECT_EQ(request.errorCount, 0u); // a failed query counts nothing
    EXPECT_EQ(request.changed, 1u);
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "ERROR: Can not determine warp feature state for ID: \"4099\" Error: \"Error\"\r\n"
                                 "Information: No blend is set for ID: \"4099\" \r\n"
                                 "Information: Warping texture for ID: \"4099\" was cleared\r\n") +
                         kDone);
}

TEST_F(ClearWarpBlendTest, FailedClearIsCountedWaitedForAndReRead)
{
    Start(Rig(true, true, false, false, false, false));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    request.config = &live;
    request.key = 0;
    // The option shows up as text on the Options line of the log.
    request.options = kOptImmediateDataRefresh;
    // Both clearing calls for 0x1001 fail with NVAPI_INVALID_ARGUMENT. That gives two errors and
    // nothing changed, yet the status is 0 and the log ends with the some-errors text.
    for (const char* call : {"NvAPI_GPU_SetScanoutIntensity", "NvAPI_GPU_SetScanoutWarping"})
    {
        nvsim::FaultSpec fault;
        fault.call = call;
        fault.display = 0x1001;
        fault.status = NVAPI_INVALID_ARGUMENT;
        nvsim::AddFault(fault);
    }
    nvsim::ClearCalls(); // drop the queries of the configuration read
    EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log));
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.errorCount, 2u);
    EXPECT_EQ(request.changed, 0u);
    EXPECT_EQ(Log(),
              std::string("Options: Immediate data refresh\r\n"
                          "ERROR: Clearing blending texture for ID: \"4097\" Error: \"Invalid argument\"\r\n"
                          "ERROR: Clearing warping texture for ID: \"4097\"  Error: \"Invalid argument\"\r\n"
                          "Information: No blend is set for ID: \"4098\" \r\n"
                          "Information: No warp is set for ID: \"4098\" \r\n") +
                  kSomeErrors);
    // Each failed clear: the wait, then the display's record read again.
    const std::vector<std::string> calls = ScanoutCalls();
    const std::vector<std::string> head(calls.begin(), calls.begin() + 8);
    // The simulator marks a call it failed on purpose with a trailing "fault".
    EXPECT_EQ(head[2], "GPU_SetScanoutIntensity display=0x1001 size=0x0 texture=null fault");
    EXPECT_EQ(head[3], "Sleep ms=10");
    // rfind(prefix, 0) == 0 is a starts-with test, so the lookup's arguments after the display id
    // are not fixed.
    EXPECT_EQ(head[4].rfind("SYS_GetGpuAndOutputIdFromDisplayId display=0x1001", 0), 0u);
    int warpSet = -1;
    // The warp set call is searched for from index 5 on rather than expected at a fixed place, so
    // the number of calls the re-read makes is not pinned.
    for (size_t i = 5; i < calls.size(); ++i)
        if (calls[i].rfind("GPU_SetScanoutWarping display=0x1001", 0) == 0)
            warpSet = int(i);
    ASSERT_GT(warpSet, 0);
    EXPECT_EQ(calls[size_t(warpSet) + 1], "Sleep ms=10");
    EXPECT_EQ(calls[size_t(warpSet) + 2].rfind("SYS_GetGpuAndOutputIdFromDisplayId display=0x1001", 0), 0u);
    // The failed warp clear leaves 0x1001's warp on in the simulator.
    EXPECT_TRUE(State().FindDisplay(0x1001)->warp.enabled);
}

// A clear fails when every clear it tried failed and no feature was off already; one that took, or
// one feature found off, keeps it a success with some errors.
TEST_F(ClearWarpBlendTest, ClearThatLeftEveryFeatureOnFails)
{
    struct Case
    {
        const char* name;
        bool blend2; // the second display's intensity is on
        std::vector<uint32_t> failing;
        bool result;
        uint32_t errors;
    };
    // errorCount counts failed set calls. Both displays failing on both features gives 4. Only
    // 0x1001 failing gives 2. With 0x1002's blend off, three set calls fail, giving 3, and the
    // feature found off keeps the result true.
    const Case cases[] = {
        {"every clear fails", true, {0x1001, 0x1002}, false, 4},
        {"one display cleared", true, {0x1001}, true, 2},
        {"one feature was off", false, {0x1001, 0x1002}, true, 3},
    };
    const std::string failedWalk = "Information: ClearWarpBlend() finished with NV status: \"Error\"\r\n"
                                   "             ClearWarpBlend() failed.\r\n";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // 0x1003 has nothing on, and key 0 limits the run to grid 0 in any case.
        Start(Rig(true, true, true, c.blend2, false, false));
        request.key = 0;
        for (uint32_t id : c.failing)
            for (const char* call : {"NvAPI_GPU_SetScanoutIntensity", "NvAPI_GPU_SetScanoutWarping"})
            {
                nvsim::FaultSpec fault;
                fault.call = call;
                fault.display = id;
                fault.status = NVAPI_ERROR;
                nvsim::AddFault(fault);
            }
        // Setting count to 0 starts the log over, so the tail check sees only this run.
        log.count = 0;
        EXPECT_EQ(ClearWarpBlend(*manager, &request, &log), c.result);
        // A failed run reports NVAPI_ERROR as its status; a partly failed run reports 0.
        EXPECT_EQ(request.status, c.result ? 0 : NVAPI_ERROR);
        EXPECT_EQ(request.errorCount, c.errors);
        const std::string text = Log();
        // Only the closing lines are compared, because the per-display lines differ between cases.
        const std::string tail = c.result ? kSomeErrors : failedWalk;
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        EXPECT_TRUE(State().FindDisplay(0x1001)->warp.enabled);
    }
}

TEST_F(ClearWarpBlendTest, EveryDisplayModeWithoutActiveDisplaysOnlyLogsOptionsAndResult)
{
    Start(Rig(true, true, true, true, true, true));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    // With every display marked inactive there is nothing to clear, whatever the key.
    for (uint64_t i = 0; i < live.displays.count; ++i)
        RecordAt<DisplayInfo>(live.displays, i)->ids.isActive = 0;
    request.config = &live;
    // Any negative key selects the every-display mode, down to INT32_MIN.
    for (int32_t key : {-1, -5, INT32_MIN})
    {
        SCOPED_TRACE(key);
        request.key = key;
        log.count = 0;
        nvsim::ClearCalls(); // drop the queries of the configuration read
        EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log));
        EXPECT_EQ(request.status, 0);
        EXPECT_EQ(Log(), std::string("Options: \r\n") + kDone);
        EXPECT_TRUE(ScanoutCalls().empty());
    }
}

TEST_F(ClearWarpBlendTest, GridEntriesWithDisplayIdZeroAreSkipped)
{
    Start(Rig(true, true, true, true, false, false));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    // Zeroing grid 0's first entry leaves only 0x1002 (4098) to clear.
    RecordAt<NV_MOSAIC_GRID_TOPO_V2>(live.grids, 0)->displays[0].displayId = 0;
    request.config = &live;
    request.key = 0;
    nvsim::ClearCalls(); // drop the queries of the configuration read
    EXPECT_TRUE(ClearWarpBlend(*manager, &request, &log));
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "Information: Blending texture for ID: \"4098\" was cleared\r\n"
                                 "Information: Warping texture for ID: \"4098\" was cleared\r\n") +
                         kDone);
    // No call of the run may name display 0.
    for (const nvsim::CallRecord& c : Calls())
        EXPECT_EQ(c.args.find("display=0x0"), std::string::npos) << c.function;
}

TEST_F(ClearWarpBlendTest, Refusals)
{
    Start(Rig(true, true, true, true, true, true));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    struct Case
    {
        const char* name;
        int32_t key;
        uint32_t warp, blend;
        uint32_t dropMask;    // section bits taken from the configuration
        bool emptyGrid;       // grid 0 without display entries
        bool emptyDisplays;   // no display records
        const char* log;
    };
    const std::string withOptions = std::string("Options: \r\n") + kFailed;
    // Nothing asked for logs nothing at all. A missing grid or display section logs only the
    // closing lines. A key equal to the grid count (2, one past the last grid), a grid with no
    // entries, or an empty display list logs the Options line first. Every case returns false with
    // status -5.
    const Case cases[] = {
        {"nothing asked for", -1, 0, 0, 0, false, false, ""},
        {"no grid section", -1, 1, 1, kSectionGrids, false, false, kFailed},
        {"no display section", 0, 1, 1, kSectionDisplays, false, false, kFailed},
        {"key = grid count", 2, 1, 1, 0, false, false, withOptions.c_str()},
        {"grid without entries", 0, 1, 0, 0, true, false, withOptions.c_str()},
        {"no display records", -1, 0, 1, 0, false, true, withOptions.c_str()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CDisplaySetup config;
        // Each case reads a fresh configuration, so one case's damage does not reach the next.
        ASSERT_TRUE(manager->GetDesktopConfiguration(&config, kRequestMaskClearWarpBlend));
        // Clearing a bit in validMask makes that section count as absent, though its data is still
        // there.
        config.header.validMask &= ~c.dropMask;
        if (c.emptyGrid)
            RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config.grids, 0)->displayCount = 0;
        if (c.emptyDisplays)
            config.displays.count = 0; // a valid but empty section, as a damaged snapshot may give
        request.config = &config;
        request.key = c.key;
        request.clearWarp = c.warp;
        request.clearBlend = c.blend;
        log.count = 0;
        nvsim::ClearCalls(); // drop the queries of the configuration read
        EXPECT_FALSE(ClearWarpBlend(*manager, &request, &log));
        EXPECT_EQ(request.status, -5);
        EXPECT_EQ(Log(), c.log);
        // No refusal makes any clearing call.
        EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping") + CountCalls("NvAPI_GPU_SetScanoutIntensity"), 0);
    }

    // Without a session nothing is logged.
    CNvDisplayManager idle;
    request.config = &live;
    request.clearWarp = 1;
    log.count = 0;
    EXPECT_FALSE(ClearWarpBlend(idle, &request, &log));
    EXPECT_EQ(request.status, -4);
    EXPECT_EQ(log.count, 0u);
}
// Only the id list's block (three displays + 5 ids) fails to allocate.
bool FailIdList(uint64_t bytes)
{
    // With 4-byte ids, only a request of (3 + 5) * 4 = 32 bytes gets false; every other size
    // passes.
    return bytes != (3 + 5) * sizeof(uint32_t);
}

TEST_F(ClearWarpBlendTest, IdListWithoutMemoryIsOutOfMemory)
{
    Start(Rig(true, true, true, true, true, true));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskClearWarpBlend));
    request.config = &live;
    ASSERT_TRUE(Reserve(log, 4096, false)); // the log must not need the hook
    SetRecordAllocHook(FailIdList);
    const bool result = ClearWarpBlend(*manager, &request, &log);
    // The hook is removed right after the call, so later allocations, including the fixture's, are
    // not affected.
    SetRecordAllocHook(nullptr);
    EXPECT_FALSE(result);
    EXPECT_EQ(request.status, -130);
    // Even after the allocation fails, the Options line and the closing lines are written, with
    // -130 shown as "Out of memory".
    EXPECT_EQ(Log(), "Options: \r\n"
                     "Information: ClearWarpBlend() finished with NV status: \"Out of memory\"\r\n"
                     "             ClearWarpBlend() failed.\r\n");
    // Nothing was cleared, so 0x1001's warp stays on.
    EXPECT_TRUE(State().FindDisplay(0x1001)->warp.enabled);
}
} // namespace
