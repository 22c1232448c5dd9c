// Overlap operations against the simulated driver: grids, source resolutions and moved neighbours.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/Overlap.h"
#include "engine/RecordArray.h"

#include "tests/support/ManagerFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// JSON text for one simulated display: the given id and output id on GPU 0, with a 1920 x 1080
// timing at rrx1k 60000.
std::string Display(const char* id, const char* out)
{
    return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
           "\", \"edidName\": \"P\", \"timing\": { \"w\": 1920, \"h\": 1080, \"rrx1k\": 60000 } }";
}

// Builds a whole simulator rig with one GPU and the three displays 0x1001, 0x1002 and 0x1003. The
// grids and paths arguments are pasted in as the bodies of JSON arrays. extra is inserted before
// the closing brace exactly as given, so it must begin with a comma.
std::string Rig(const std::string& grids, const std::string& paths, const std::string& extra = "")
{
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           Display("0x1001", "0x1") + "," + Display("0x1002", "0x2") + "," + Display("0x1003", "0x4") +
           "], \"grids\": [" + grids + "], \"paths\": [" + paths + "]" + extra + " }";
}

// A 1 x 2 grid whose entries carry the given rotation and overlaps.
std::string Grid1x2(int rotation, int overlapX, int overlapY)
{
    // Both entries get the rotation, but only the second entry carries the overlaps.
    const std::string r = ", \"rotation\": " + std::to_string(rotation);
    return "{ \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 1920, \"height\": 1080, \"bpp\": 32, "
           "\"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\"" +
           r + " }, { \"display\": \"0x1002\"" + r + ", \"overlapX\": " + std::to_string(overlapX) +
           ", \"overlapY\": " + std::to_string(overlapY) + " } ] }";
}

// A 1 x 1 grid holding display 0x1003, used as the single display beside the wall.
const std::string kSingle = "{ \"rows\": 1, \"columns\": 1, \"displaySettings\": { \"width\": 1920, \"height\": 1080, "
                            "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"0x1003\" } ] }";

// One desktop path: a w x h source mode at x, y, the primary field only when primary is true, and
// one target on the display id with its rotation and refresh.
std::string Path(const char* gdi, const char* id, int x, int y, int w, int h, int rotation, bool primary)
{
    return std::string("{ \"gdiName\": \"\\\\\\\\.\\\\") + gdi + "\", \"sourceMode\": { \"width\": " +
           std::to_string(w) + ", \"height\": " + std::to_string(h) + ", \"x\": " + std::to_string(x) +
           ", \"y\": " + std::to_string(y) + (primary ? ", \"primary\": true" : "") +
           " }, \"targets\": [ { \"display\": \"" + id + "\", \"details\": { \"rotation\": " +
           std::to_string(rotation) + ", \"refreshRate1K\": 60000 } } ] }";
}

// The grid (overlap 200, 3640 wide) with a single display beside it on the right.
const std::string kWallRig = Rig(Grid1x2(0, 200, 0) + "," + kSingle,
                                 Path("DISPLAY1", "0x1001", 0, 0, 3640, 1080, 0, true) + "," +
                                     Path("DISPLAY2", "0x1003", 3640, 0, 1920, 1080, 0, false));

// Runs manager operations against the simulated driver, then reads back which driver functions
// were called and with what arguments.
class OverlapTest : public marlix::test::ManagerTest
{
protected:
    void Start(const std::string& rig)
    {
        // Clearing the call record after start-up leaves only the operation's own driver calls for
        // Sequence and the argument helpers.
        ASSERT_NO_FATAL_FAILURE(ManagerTest::Start(rig));
        nvsim::ClearCalls();
    }
    // Status 77 and the counts of 5 are leftovers on purpose: each test can then show that the
    // operation overwrote them.
    OverlapRequest Request(int32_t key, CDisplaySetup* config)
    {
        OverlapRequest r = {};
        r.config = config;
        r.sleepMs = 9;
        r.options = 0;
        r.status = 77;
        r.changed = 5;
        r.errorCount = 5;
        r.key = key;
        return r;
    }
    // Reduces the recorded calls to letters: S for Sleep, V and G for grid validation and grid
    // setting, Pv for a display-config call whose arguments contain "flags=0x1", and P for any
    // other display-config call. All other functions are skipped. A call with flags 0x5 therefore
    // shows as P.
    std::string Sequence() const
    {
        std::string s;
        for (const nvsim::CallRecord& c : Calls())
        {
            std::string k;
            if (c.function == "Sleep")
                k = "S";
            else if (c.function == "NvAPI_Mosaic_ValidateDisplayGrids")
                k = "V";
            else if (c.function == "NvAPI_Mosaic_SetDisplayGrids")
                k = "G";
            else if (c.function == "NvAPI_DISP_SetDisplayConfig")
                k = c.args.find("flags=0x1") != std::string::npos ? "Pv" : "P";
            else
                continue;
            s += (s.empty() ? "" : " ") + k;
        }
        return s;
    }
    // Returns the arguments of the last call to function, or empty text if there was none;
    // FirstArgs below returns the first such call instead.
    std::string LastArgs(const std::string& function) const
    {
        std::string a;
        for (const nvsim::CallRecord& c : Calls())
            if (c.function == function)
                a = c.args;
        return a;
    }
    std::string FirstArgs(const std::string& function) const
    {
        for (const nvsim::CallRecord& c : Calls())
            if (c.function == function)
                return c.args;
        return "";
    }
    // Returns the simulator's path whose first target is the display, or nullptr; DriverGrid does
    // the same using a grid's first display.
    const nvsim::Path* DriverPath(uint32_t displayId) const
    {
        for (const nvsim::Path& p : State().paths)
            if (!p.targets.empty() && p.targets[0].displayId == displayId)
                return &p;
        return nullptr;
    }
    const nvsim::Grid* DriverGrid(uint32_t displayId) const
    {
        for (const nvsim::Grid& g : State().grids)
            if (g.topo.displays[0].displayId == displayId)
                return &g;
        return nullptr;
    }
};

// Only UseRig runs here, so ClearOverlap meets a manager that was never initialised and fails with
// -4, yet still resets changed and errorCount.
TEST_F(OverlapTest, RefusalsBeforeAnyWork)
{
    UseRig(kWallRig);
    OverlapRequest r = Request(0x1001, nullptr);
    EXPECT_FALSE(manager.ClearOverlap(&r, &log));
    EXPECT_EQ(-4, r.status);
    EXPECT_EQ(0u, r.changed);
    EXPECT_EQ(0u, r.errorCount);
    ASSERT_TRUE(manager.Initialize());
    // After Initialize, SetOverlap with key 0 and a null configuration fails with -5, and so does
    // SetUniformOverlap with a null configuration. None of these refusals writes to the log.
    r = Request(0, nullptr);
    EXPECT_FALSE(manager.SetOverlap(&r, nullptr, nullptr, &log));
    EXPECT_EQ(-5, r.status);
    r = Request(0x1001, nullptr);
    EXPECT_FALSE(manager.SetUniformOverlap(&r, 10, 10, &log));
    EXPECT_EQ(-5, r.status);
    EXPECT_EQ("", Log());
}

// The grid starts 3840 - 200 = 3640 wide. An overlap of 100 makes it 3840 - 100 = 3740 wide, and
// the display that sat at x 3640 moves to 3740.
TEST_F(OverlapTest, UniformOverlapResizesTheGridAndPushesItsNeighbour)
{
    Start(kWallRig);
    OverlapRequest r = Request(0x1001, &live);
    ASSERT_TRUE(manager.SetUniformOverlap(&r, 100, 0, &log)) << Log();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1u, r.changed);
    EXPECT_EQ(0u, r.errorCount);
    // Grid validation and grid setting, a wait, path validation and path setting, then a second
    // wait.
    EXPECT_EQ("V G S Pv P S", Sequence());
    EXPECT_NE(std::string::npos, LastArgs("NvAPI_Mosaic_SetDisplayGrids").find("ids=0x1001(0,0),0x1002(100,0)"));
    // The grid is 3740 wide now; the display beside it moved right by the growth.
    const std::string paths = LastArgs("NvAPI_DISP_SetDisplayConfig");
    EXPECT_NE(std::string::npos, paths.find("pos=(0,0) size=3740x1080 primary")) << paths;
    EXPECT_NE(std::string::npos, paths.find("pos=(3740,0) size=1920x1080")) << paths;
    ASSERT_NE(nullptr, DriverPath(0x1003));
    EXPECT_EQ(3740, DriverPath(0x1003)->sourceMode.position.x);
    EXPECT_NE(std::string::npos, Log().find("INFORMATION: Validate new Mosaic configuration\r\n"
                                            "Mosaic/Clone Group 1\r\n"));
    EXPECT_NE(std::string::npos, Log().find("INFORMATION: Activate new Mosaic configuration\r\n"
                                            "INFORMATION: Validate formally used OS desktop configuration\r\n"
                                            "INFORMATION: Activate formally used OS desktop configuration\r\n"
                                            "Information: SetOverlap() finished with NV status: \"Success\"\r\n"
                                            "             SetOverlap() was successful.\r\n"));
    // The request's configuration is never changed.
    EXPECT_EQ(200, RecordAt<NV_MOSAIC_GRID_TOPO_V2>(live.grids, 0)->displays[1].overlapX);
}

// With key 0 the wall grid's overlap is cleared: its width goes from 3640 to 3840 and the
// neighbouring display follows to x 3840.
TEST_F(OverlapTest, ClearOverlapWidensTheGridThenHasNothingLeftToDo)
{
    Start(kWallRig);
    OverlapRequest r = Request(0, &live);
    r.options = kOptAllowDriverReload | kOptSaveToPersistence;
    ASSERT_TRUE(manager.ClearOverlap(&r, &log)) << Log();
    EXPECT_EQ("V G S P P S", Sequence()); // validation with 0x5 (reload allowed), below the setting
    // There are two display-config calls. The first validates with 0x5, the validate bit plus
    // reload bit 0x4, which is why Sequence shows it as P; the last one sets with 0x6.
    EXPECT_EQ(1, CountCalls("NvAPI_DISP_SetDisplayConfig") - 1);
    EXPECT_NE(std::string::npos, FirstArgs("NvAPI_DISP_SetDisplayConfig").find("flags=0x5"));
    // The driver-reload option reaches the grid call as reload=1.
    EXPECT_NE(std::string::npos, LastArgs("NvAPI_Mosaic_SetDisplayGrids").find("reload=1"));
    EXPECT_NE(std::string::npos, LastArgs("NvAPI_DISP_SetDisplayConfig").find("flags=0x6"));
    EXPECT_EQ(3840, DriverPath(0x1003)->sourceMode.position.x);
    EXPECT_EQ(3840u, DriverPath(0x1001)->sourceMode.resolution.width);
    EXPECT_NE(std::string::npos, Log().find("ClearOverlap() was successful.\r\n"));

    // Re-reading picks up the cleared grid, so a second ClearOverlap finds nothing to change: no
    // driver calls, changed 0, status 0 and only the two result lines in the log.
    Reread();
    nvsim::ClearCalls();
    // Setting count to zero empties the log text without freeing its block.
    log.count = 0;
    r = Request(0, &live);
    ASSERT_TRUE(manager.ClearOverlap(&r, &log));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.changed);
    EXPECT_EQ("", Sequence());
    EXPECT_EQ("Information: ClearOverlap() finished with NV status: \"Success\"\r\n"
              "             ClearOverlap() was successful.\r\n",
              Log());
}

// Without a source mode on the grid's path, the operation counts one error but still sets the grid
// and the paths, and the result reads "with some errors".
TEST_F(OverlapTest, PathWithoutSourceModeCountsAnErrorAndStillSets)
{
    Start(kWallRig);
    // A live read always brings source modes; a configuration from elsewhere may lack one.
    for (uint64_t i = 0; i < live.paths.count; ++i)
    {
        auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(live.paths, i);
        if (p->targetInfo[0].displayId == 0x1001)
        {
            std::free(p->sourceModeInfo);
            // Set to null so the path reads as having no source mode and nothing still points at
            // the freed block.
            p->sourceModeInfo = nullptr;
        }
    }
    OverlapRequest r = Request(0, &live);
    const bool ok = manager.ClearOverlap(&r, &log);
    EXPECT_TRUE(ok) << Log();
    EXPECT_EQ(1u, r.errorCount);
    EXPECT_EQ(1u, r.changed);
    EXPECT_EQ("V G S Pv P S", Sequence());
    // No resolution changed, so no layouts went to the arranger: the neighbour stays.
    EXPECT_NE(std::string::npos, LastArgs("NvAPI_DISP_SetDisplayConfig").find("pos=(3640,0)"));
    EXPECT_NE(std::string::npos, Log().find("             ClearOverlap() was successful with some errors.\r\n"));
}

// SetOverlap with a key that matches no grid succeeds without calling the driver.
// SetUniformOverlap with the same key fails with -121.
TEST_F(OverlapTest, UnknownKeyChangesNothing)
{
    Start(kWallRig);
    // Overlap for the second column only; the rest of the array is zero.
    int32_t cols[kOverlapArraySize] = {0, 50};
    OverlapRequest r = Request(0x4242, &live);
    ASSERT_TRUE(manager.SetOverlap(&r, cols, nullptr, &log));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", Sequence());
    EXPECT_NE(std::string::npos, Log().find("SetOverlap() was successful.\r\n"));

    log.count = 0;
    r = Request(0x4242, &live);
    EXPECT_FALSE(manager.SetUniformOverlap(&r, 10, 0, &log));
    EXPECT_EQ(-121, r.status);
    // The uniform call reports its result under the SetOverlap name.
    EXPECT_NE(std::string::npos, Log().find("             SetOverlap() failed.\r\n"));
    r = Request(-1, &live);
    // A null log is accepted, and key -1 is refused in the same way.
    EXPECT_FALSE(manager.SetUniformOverlap(&r, 10, 0, nullptr));
    EXPECT_EQ(-121, r.status);
}

// A grid with no overlap, called with no arrays, leaves nothing to change, so no driver call is
// made.
TEST_F(OverlapTest, SetOverlapWithoutArraysOnZeroOverlapsDoesNothing)
{
    Start(Rig(Grid1x2(0, 0, 0) + "," + kSingle, Path("DISPLAY1", "0x1001", 0, 0, 3840, 1080, 0, true) + "," +
                                                     Path("DISPLAY2", "0x1003", 3840, 0, 1920, 1080, 0, false)));
    OverlapRequest r = Request(0x1001, nullptr); // reads the live configuration itself
    ASSERT_TRUE(manager.SetOverlap(&r, nullptr, nullptr, &log));
    EXPECT_EQ(0u, r.changed);
    EXPECT_EQ("", Sequence());
}

// One turned-grid case. The value used is x when the Mosaic and desktop rotations agree, and y
// when exactly one of them is set. It goes into overlapX for unturned entries and overlapY for
// turned ones, and shortens the source along that axis. For example, DesktopTurnedSwaps uses y =
// 50, giving entry (50, 0) and width 3840 - 50 = 3790.
struct RotationCase
{
    const char* name;
    int mosaicRotation;  // of the grid's entries
    int desktopRotation; // of the grid's path target
    int pathW, pathH;    // the grid's source mode as the driver has it
    int x, y;            // SetUniformOverlap arguments
    const char* entries; // the grid as set
    int newW, newH;      // its new source resolution
};

// 1 x 2 grids of 1920 x 1080 displays without overlap, turned in the Mosaic and/or on the desktop.
const RotationCase kRotations[] = {
    {"Plain", 0, 0, 3840, 1080, 100, 50, "ids=0x1001(0,0),0x1002(100,0)", 3740, 1080},
    {"DesktopTurnedSwaps", 0, 1, 3840, 1080, 100, 50, "ids=0x1001(0,0),0x1002(50,0)", 3790, 1080},
    {"MosaicTurnedSwaps", 1, 0, 1920, 2160, 100, 50, "ids=0x1001(0,0),0x1002(0,50)", 1920, 2110},
    {"BothTurnedKeeps", 1, 1, 1920, 2160, 100, 50, "ids=0x1001(0,0),0x1002(0,100)", 1920, 2060},
};

class OverlapRotation : public OverlapTest, public ::testing::WithParamInterface<RotationCase>
{
};

TEST_P(OverlapRotation, UniformOverlapOnTurnedGrid)
{
    const RotationCase& c = GetParam();
    Start(Rig(Grid1x2(c.mosaicRotation, 0, 0),
              Path("DISPLAY1", "0x1001", 0, 0, c.pathW, c.pathH, c.desktopRotation, true),
              ", \"strict\": { \"pathResolution\": false }"));
    // Guards the case's premise: the desktop rotation read into live must match the rotation given
    // to the path target.
    ASSERT_EQ(c.desktopRotation, RecordAt<GridInfo>(live.gridInfos, 0)->layout.desktopRotation);
    OverlapRequest r = Request(0x1001, &live);
    ASSERT_TRUE(manager.SetUniformOverlap(&r, c.x, c.y, &log)) << Log();
    EXPECT_NE(std::string::npos, LastArgs("NvAPI_Mosaic_SetDisplayGrids").find(c.entries))
        << LastArgs("NvAPI_Mosaic_SetDisplayGrids");
    const std::string size = "size=" + std::to_string(c.newW) + "x" + std::to_string(c.newH);
    EXPECT_NE(std::string::npos, LastArgs("NvAPI_DISP_SetDisplayConfig").find(size))
        << LastArgs("NvAPI_DISP_SetDisplayConfig");
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Overlap, OverlapRotation, ::testing::ValuesIn(kRotations),
                         [](const ::testing::TestParamInfo<RotationCase>& i) { return std::string(i.param.name); });

// A failed grid set ends the operation with the driver's status, yet the wait still follows,
// changed is 1, and no path calls are made.
TEST_F(OverlapTest, FailingGridSetStillWaitsAndMarksChanged)
{
    Start(kWallRig);
    nvsim::FaultSpec f;
    f.call = "NvAPI_Mosaic_SetDisplayGrids";
    f.status = -1;
    nvsim::AddFault(f);
    OverlapRequest r = Request(0, &live);
    EXPECT_FALSE(manager.ClearOverlap(&r, &log));
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ(1u, r.changed);
    EXPECT_EQ("V G S", Sequence());
    EXPECT_NE(std::string::npos, Log().find("             ClearOverlap() failed.\r\n"));
}

// With nothing set, GridDesktopRotation returns 4. A display mode carrying the orientation field
// gives that value, or 0 when it is out of range, as with 9. A valid layout takes precedence over
// the display mode.
TEST_F(OverlapTest, DesktopRotationFallsBackToTheDisplayMode)
{
    GridInfo info;
    InitGridInfo(&info);
    EXPECT_EQ(4, GridDesktopRotation(info));
    info.flags = kGridInfoDevModeValid;
    info.devMode.dmFields = DM_DISPLAYORIENTATION;
    info.devMode.dmDisplayOrientation = 3;
    EXPECT_EQ(3, GridDesktopRotation(info));
    info.devMode.dmDisplayOrientation = 9;
    EXPECT_EQ(0, GridDesktopRotation(info));
    info.layout.valid = 1;
    info.layout.desktopRotation = 2;
    EXPECT_EQ(2, GridDesktopRotation(info));
}
} // namespace
