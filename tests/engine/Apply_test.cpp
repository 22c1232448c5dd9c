// Apply against the simulated driver, checked through its call log.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "engine/Snapshot.h"

#include "tests/support/ManagerFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
const char* kDisplays =
    "{ \"id\": \"0x1001\", \"gpu\": 0, \"outputId\": \"0x1\", \"edidName\": \"P1\", \"timing\": { \"w\": 1920, \"h\": 1080, \"rrx1k\": 60000 } },"
    "{ \"id\": \"0x1002\", \"gpu\": 0, \"outputId\": \"0x2\", \"edidName\": \"P2\", \"timing\": { \"w\": 1920, \"h\": 1080, \"rrx1k\": 60000 } },"
    "{ \"id\": \"0x1003\", \"gpu\": 0, \"outputId\": \"0x4\", \"edidName\": \"P3\", \"timing\": { \"w\": 1920, \"h\": 1080, \"rrx1k\": 59940 } }";

std::string Rig(const std::string& grids, const std::string& paths)
{
    return std::string("{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
                       " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
                       " \"logicalGpus\": [ { \"gpus\": [0] } ],"
                       " \"displays\": [") +
           kDisplays + "], \"grids\": [" + grids + "], \"paths\": [" + paths + "] }";
}

std::string Grid1x1(const char* id)
{
    return std::string("{ \"rows\": 1, \"columns\": 1, \"displaySettings\": { \"width\": 1920, \"height\": 1080, "
                       "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"") +
           id + "\" } ] }";
}

std::string Path(const char* gdi, const char* id, int x, int w, bool primary)
{
    return std::string("{ \"gdiName\": \"\\\\\\\\.\\\\") + gdi + "\", \"sourceMode\": { \"width\": " + std::to_string(w) +
           ", \"height\": 1080, \"x\": " + std::to_string(x) + ", \"y\": 0" + (primary ? ", \"primary\": true" : "") +
           " }, \"targets\": [ { \"display\": \"" + id + "\", \"details\": { \"refreshRate1K\": 60000 } } ] }";
}

// A 1 x 2 Mosaic grid with an overlap of 200 and a single display beside it.
const std::string kGroupRig =
    Rig("{ \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 1920, \"height\": 1080, \"bpp\": 32, "
        "\"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\" }, { \"display\": \"0x1002\", \"overlapX\": 200 } ] },"
        + Grid1x1("0x1003"),
        Path("DISPLAY1", "0x1001", 0, 3640, true) + "," + Path("DISPLAY2", "0x1003", 3640, 1920, false));

// Three single displays side by side.
const std::string kSinglesRig = Rig(Grid1x1("0x1001") + "," + Grid1x1("0x1002") + "," + Grid1x1("0x1003"),
                                    Path("DISPLAY1", "0x1001", 0, 1920, true) + "," +
                                        Path("DISPLAY2", "0x1002", 1920, 1920, false) + "," +
                                        Path("DISPLAY3", "0x1003", 3840, 1920, false));

// A clone group of two displays (the second one lies fully on the first) and a single display.
const std::string kCloneRig =
    Rig("{ \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 1920, \"height\": 1080, \"bpp\": 32, "
        "\"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\" }, { \"display\": \"0x1002\", \"overlapX\": 1920 } ] },"
        + Grid1x1("0x1003"),
        Path("DISPLAY1", "0x1001", 0, 1920, true) + "," + Path("DISPLAY2", "0x1003", 1920, 1920, false));

struct Call
{
    std::string function;
    std::string args;
    int32_t status;
};

class ApplyTest : public marlix::test::ManagerTest
{
protected:
    void Start(const std::string& rig)
    {
        ASSERT_NO_FATAL_FAILURE(ManagerTest::Start(rig));
        ASSERT_EQ(uint32_t(kSectionAll), live.header.validMask);
        nvsim::ClearCalls();
    }
    // Calls that change or validate the driver, with the recorded waits.
    std::vector<Call> Changes() const
    {
        std::vector<Call> out;
        for (const nvsim::CallRecord& c : Calls())
            if (c.function == "Sleep" || c.function == "NvAPI_DISP_SetDisplayConfig" ||
                c.function == "NvAPI_Mosaic_ValidateDisplayGrids" || c.function == "NvAPI_Mosaic_SetDisplayGrids")
                out.push_back({c.function, c.args, c.status});
        return out;
    }
    static std::string Flags(const Call& c)
    {
        const size_t at = c.args.find("flags=");
        return at == std::string::npos ? "" : c.args.substr(at + 6, c.args.find(' ', at) - at - 6);
    }
    // "V" validate grids, "G" set grids, "P" path call with flags, "S" sleep.
    std::string Sequence() const
    {
        std::string s;
        for (const Call& c : Changes())
        {
            if (!s.empty())
                s += " ";
            if (c.function == "Sleep")
                s += "S";
            else if (c.function == "NvAPI_Mosaic_ValidateDisplayGrids")
                s += "V" + Flags(c);
            else if (c.function == "NvAPI_Mosaic_SetDisplayGrids")
                s += "G" + Flags(c);
            else
                s += "P" + Flags(c);
        }
        return s;
    }
    // A copy of the live configuration through a snapshot image, so that it owns its own parts.
    void Copy(const CDisplaySetup& from, CDisplaySetup& to)
    {
        std::vector<uint8_t> img(GetSnapshotSize(from));
        uint8_t* w = img.data();
        ASSERT_TRUE(WriteSnapshot(from, &w, img.data() + img.size()));
        const uint8_t* r = img.data();
        ASSERT_TRUE(ReadSnapshot(to, &r, img.data() + img.size()));
    }
    NV_MOSAIC_GRID_TOPO_V2& GridOf(CDisplaySetup& s, uint64_t i) { return *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(s.grids, i); }
};

TEST_F(ApplyTest, RefusesWithoutSession)
{
    UseRig(kGroupRig);
    CDisplaySetup target;
    int32_t status = 0;
    EXPECT_FALSE(manager.Apply(&target, nullptr, 0, 10, &log, &status));
    EXPECT_EQ(-4, status);
    EXPECT_EQ("", Log());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ApplyTest, MissingSectionIsRefusedAfterTheLiveRead)
{
    Start(kGroupRig);
    CDisplaySetup target;
    Copy(live, target);
    target.header.validMask &= ~uint32_t(kSectionLogicalGpus);
    int32_t status = 0;
    EXPECT_FALSE(manager.Apply(&target, nullptr, 0, 10, &log, &status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ(0u, log.count ? Log().find("ERROR: Missing Parameter\r\n") : 1);
    EXPECT_NE(std::string::npos, Log().find("             Apply() failed.\r\n"));
    EXPECT_GT(CountCalls("NvAPI_Mosaic_EnumDisplayGrids"), 0); // the live configuration was read first
    EXPECT_EQ("", Sequence());
}

TEST_F(ApplyTest, UnchangedTopologySetsOnlyThePaths)
{
    Start(kGroupRig);
    CDisplaySetup target;
    Copy(live, target);
    // Entry order inside a grid and the order of the grids do not matter.
    std::swap(GridOf(target, 0).displays[0], GridOf(target, 0).displays[1]);
    std::swap(GridOf(target, 0), GridOf(target, 1));
    int32_t status = -1;
    ASSERT_TRUE(manager.Apply(&target, &live, kOptCompleteNewConfig, 25, &log, &status)) << Log();
    EXPECT_EQ(0, status);
    EXPECT_EQ("P0x1 P0x0 S", Sequence());
    EXPECT_EQ("ms=25", Changes().back().args);
    EXPECT_EQ("INFORMATION: Unchanged mosaic grid topology detected\r\n"
              "INFORMATION: Validate formally used OS desktop configuration\r\n"
              "INFORMATION: Activate formally used OS desktop configuration\r\n"
              "Information: Apply() finished with NV status: \"Success\"\r\n"
              "             Apply() was successful.\r\n",
              Log());
}

struct FlagCase
{
    ApplyOptions options;
    const char* sequence;
    const char* reload; // driverReloadAllowed of the grids set
};

TEST_F(ApplyTest, FlagWordsFollowTheOptions)
{
    const FlagCase cases[] = {
        {0, "V0x0 G0x0 S P0x1 P0x0 S", "reload=0"},
        {kOptAllowDriverReload, "V0x0 G0x0 S P0x5 P0x4 S", "reload=1"},
        {kOptForceOsModeEnum | kOptSaveToPersistence, "V0x0 G0x0 S P0x1 P0xA S", "reload=0"},
        {kOptMaxPerformance | kOptAllowInvalidConfig | kOptCurrentGpuTopology | kOptForceNoDriverReload,
         "V0xF G0xF S P0x1 P0x0 S", "reload=0"},
        {kOptSimpleTriangulation | kOptNoScaling | kOptImmediateDataRefresh | 0x800, "V0x0 G0x0 S P0x1 P0x0 S",
         "reload=0"},
    };
    Start(kGroupRig);
    for (const FlagCase& c : cases)
    {
        CDisplaySetup target;
        Copy(live, target);
        GridOf(target, 1).applyWithBezelCorrect = 1; // the flag word differs: a changed topology
        nvsim::ClearCalls();
        log.count = 0;
        int32_t status = -1;
        ASSERT_TRUE(manager.Apply(&target, &live, c.options, 7, &log, &status)) << Log();
        EXPECT_EQ(c.sequence, Sequence()) << c.options;
        const std::vector<Call> calls = Changes();
        EXPECT_NE(std::string::npos, calls[1].args.find(c.reload)) << calls[1].args;
        EXPECT_EQ(0u, Log().find("INFORMATION: changed mosaic grid topology detected\r\n"
                                 "INFORMATION: Validate formally used Mosaic configuration\r\n"
                                 "Mosaic/Clone Group 1\r\nProblems:\r\n - No problems\r\n"));
        // Set it back for the next case.
        ASSERT_TRUE(manager.GetDesktopConfiguration(&live, kSectionAll, nullptr));
        CDisplaySetup original;
        Copy(live, original);
        GridOf(original, 1).applyWithBezelCorrect = 0;
        ASSERT_TRUE(manager.Apply(&original, &live, 0, 0, nullptr, nullptr));
        ASSERT_TRUE(manager.GetDesktopConfiguration(&live, kSectionAll, nullptr));
    }
}

TEST_F(ApplyTest, SavedReloadBitStaysWithoutTheOption)
{
    Start(kGroupRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 1).applyWithBezelCorrect = 1;
    GridOf(target, 0).driverReloadAllowed = 1;
    ASSERT_TRUE(manager.Apply(&target, &live, 0, 0, &log, nullptr)) << Log();
    EXPECT_NE(std::string::npos, Changes()[1].args.find("[1x2 reload=1")) << Changes()[1].args;
    EXPECT_NE(std::string::npos, Changes()[1].args.find("[1x1 reload=0"));
}

TEST_F(ApplyTest, FailingGridSetStillWaits)
{
    Start(kGroupRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 1).applyWithBezelCorrect = 1;
    nvsim::FaultSpec f;
    f.call = "NvAPI_Mosaic_SetDisplayGrids";
    f.status = -1;
    nvsim::AddFault(f);
    int32_t status = 0;
    EXPECT_FALSE(manager.Apply(&target, &live, 0, 40, &log, &status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ("V0x0 G0x0 S", Sequence());
    EXPECT_EQ("ms=40", Changes().back().args);
    EXPECT_NE(std::string::npos, Log().find("INFORMATION: Activate formally used Mosaic configuration\r\n"
                                            "Information: Apply() finished with NV status: "));
    EXPECT_NE(std::string::npos, Log().find("             Apply() failed.\r\n"));
}

TEST_F(ApplyTest, FailingValidationDoesNotWaitAndReportsItsProblems)
{
    Start(kGroupRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 0).displays[1].displayId = 0x1003; // one display twice
    int32_t status = 0;
    EXPECT_FALSE(manager.Apply(&target, &live, 0, 40, &log, &status));
    EXPECT_NE(0, status);
    EXPECT_EQ("V0x0", Sequence());
    EXPECT_NE(std::string::npos, Log().find("Problems:\r\n"));
}

TEST_F(ApplyTest, CompleteNewConfigReleasesACloneGroup)
{
    Start(kCloneRig);
    CDisplaySetup target;
    Copy(live, target);
    // The saved configuration: the three displays side by side, all single.
    NV_MOSAIC_GRID_TOPO_V2 single = GridOf(target, 1);
    GridOf(target, 0) = single;
    GridOf(target, 0).displays[0].displayId = 0x1001;
    single.displays[0].displayId = 0x1002;
    ASSERT_TRUE(AppendRecord(target.grids, single));
    int32_t status = -1;
    ASSERT_TRUE(manager.Apply(&target, &live, kOptCompleteNewConfig | kOptAllowDriverReload, 5, &log, &status))
        << Log();
    EXPECT_EQ(0, status);
    EXPECT_EQ("V0x0 G0x0 S P0x5 P0x4 S V0x0 G0x0 S P0x5 P0x4 S", Sequence());
    const std::vector<Call> calls = Changes();
    // Release: the clone group's displays as 1 x 1 grids, then the single display, all with the reload bit.
    EXPECT_NE(std::string::npos,
              calls[1].args.find("[1x1 reload=1 ids=0x1001(0,0)] [1x1 reload=1 ids=0x1002(0,0)] [1x1 reload=1 ids=0x1003"))
        << calls[1].args;
    const std::string log = Log();
    EXPECT_NE(std::string::npos,
              log.find("INFORMATION: changed mosaic grid topology detected\r\n"
                       "INFORMATION: Mosaic Group(s)/Clone Display(s) detected.\r\n"
                       "             The Mosaic Group(s)/Clone Display(s) currently set will be released.\r\n"
                       "INFORMATION: Validate release of Mosaic Group(s)/Clone Display(s) currently set\r\n"
                       "Display 1\r\n"));
    EXPECT_NE(std::string::npos, log.find("Display 3\r\n"));
    EXPECT_NE(std::string::npos, log.find("INFORMATION: Release Mosaic Group(s)/Clone Display(s) currently set\r\n"
                                          "INFORMATION: Activate/Deactivate formally used/unused displays\r\n"
                                          "INFORMATION: Validate Display activation/deactivation\r\n"
                                          "INFORMATION: Perform Display activation/deactivation\r\n"
                                          "INFORMATION: Validate formally used Mosaic configuration\r\n"));
    // The released group keeps its display settings.
    for (const nvsim::Grid& g : State().grids)
        EXPECT_EQ(1920u, g.topo.displaySettings.width);
}

TEST_F(ApplyTest, CompleteNewConfigWithSingleDisplaysActivatesWithoutRelease)
{
    Start(kSinglesRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 2).applyWithBezelCorrect = 1; // changed topology
    ASSERT_TRUE(manager.Apply(&target, &live, kOptCompleteNewConfig, 5, &log, nullptr)) << Log();
    EXPECT_EQ("P0x1 P0x0 S V0x0 G0x0 S P0x1 P0x0 S", Sequence());
    EXPECT_EQ(std::string::npos, Log().find("Release"));
    // One activation path per active and connected saved display, with its timing and the saved primary.
    const std::string activation = Changes()[0].args;
    EXPECT_NE(std::string::npos, activation.find("count=3")) << activation;
    EXPECT_NE(std::string::npos, activation.find("pos=(0,0) size=1920x1080 primary"));
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = activation.find("primary"); at != std::string::npos; at = activation.find("primary", at + 1))
            ++n;
        return n;
    }());
}

TEST_F(ApplyTest, PrimaryFallsBackToTheFirstActivatedPath)
{
    Start(kSinglesRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 2).applyWithBezelCorrect = 1;
    // The saved primary (0x1001) is not active any more.
    for (uint64_t i = 0; i < target.displays.count; ++i)
    {
        DisplayInfo* d = RecordAt<DisplayInfo>(target.displays, i);
        if (d->ids.displayId == 0x1001)
            d->ids.isActive = 0;
    }
    manager.Apply(&target, &live, kOptCompleteNewConfig, 0, &log, nullptr);
    const std::string activation = Changes()[0].args;
    EXPECT_NE(std::string::npos, activation.find("count=2"));
    EXPECT_NE(std::string::npos, activation.find("primary targets=0x1002")) << activation;
}

TEST_F(ApplyTest, NoActiveSavedDisplayIsInvalid)
{
    Start(kSinglesRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 2).applyWithBezelCorrect = 1;
    for (uint64_t i = 0; i < target.displays.count; ++i)
        RecordAt<DisplayInfo>(target.displays, i)->ids.isConnected = 0;
    int32_t status = 0;
    EXPECT_FALSE(manager.Apply(&target, &live, kOptCompleteNewConfig, 0, &log, &status));
    EXPECT_EQ(-5, status);
    EXPECT_EQ("", Sequence());
    EXPECT_NE(std::string::npos, Log().find("INFORMATION: Activate/Deactivate formally used/unused displays\r\n"
                                            "Information: Apply() finished with NV status"));
}

TEST_F(ApplyTest, NoLogRunsTheSameCalls)
{
    Start(kCloneRig);
    CDisplaySetup target;
    Copy(live, target);
    GridOf(target, 1).applyWithBezelCorrect = 1;
    ASSERT_TRUE(manager.Apply(&target, &live, kOptCompleteNewConfig, 3, &log, nullptr));
    const std::string withLog = Sequence();
    ASSERT_TRUE(manager.GetDesktopConfiguration(&live, kSectionAll, nullptr));
    CDisplaySetup back;
    Copy(live, back);
    nvsim::ClearCalls();
    GridOf(target, 1).applyWithBezelCorrect = 0;
    ASSERT_TRUE(manager.Apply(&target, nullptr, kOptCompleteNewConfig, 3, nullptr, nullptr));
    EXPECT_EQ(withLog, Sequence());
}

TEST_F(ApplyTest, SnapshotThenChangeThenApplyRestores)
{
    Start(kGroupRig);
    // Save the live configuration as a snapshot image, then read it back as the saved one.
    std::vector<uint8_t> image(GetSnapshotSize(live));
    uint8_t* w = image.data();
    ASSERT_TRUE(WriteSnapshot(live, &w, image.data() + image.size()));
    CDisplaySetup saved;
    const uint8_t* r = image.data();
    ASSERT_TRUE(ReadSnapshot(saved, &r, image.data() + image.size()));

    // Change the driver: break the grid into single displays laid out anew.
    NV_MOSAIC_GRID_TOPO_V2 grids[3];
    for (int i = 0; i < 3; ++i)
    {
        grids[i] = GridOf(live, 1);
        grids[i].displays[0].displayId = 0x1001 + i;
    }
    ASSERT_EQ(0, NvAPI_Mosaic_SetDisplayGrids(grids, 3, 0));
    CDisplaySetup changed;
    ASSERT_TRUE(manager.GetDesktopConfiguration(&changed, kSectionAll, nullptr));
    ASSERT_FALSE(saved.IsSameGridTopology(changed.grids));

    int32_t status = -1;
    ASSERT_TRUE(manager.Apply(&saved, nullptr, kOptCompleteNewConfig, 0, &log, &status)) << Log();
    EXPECT_EQ(0, status);
    CDisplaySetup after;
    ASSERT_TRUE(manager.GetDesktopConfiguration(&after, kSectionAll, nullptr));
    EXPECT_TRUE(saved.IsSameGridTopology(after.grids));
    ASSERT_EQ(saved.paths.count, after.paths.count);
    for (uint64_t i = 0; i < saved.paths.count; ++i)
    {
        const NV_DISPLAYCONFIG_PATH_INFO_V2* a = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(saved.paths, i);
        const NV_DISPLAYCONFIG_PATH_INFO_V2* b = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(after.paths, i);
        EXPECT_EQ(a->targetInfo[0].displayId, b->targetInfo[0].displayId);
        EXPECT_EQ(0, std::memcmp(a->sourceModeInfo, b->sourceModeInfo, sizeof(*a->sourceModeInfo))) << i;
    }
}

TEST_F(ApplyTest, SameGridTopologyNeedsEqualEntriesAndSettings)
{
    Start(kGroupRig);
    CDisplaySetup other;
    Copy(live, other);
    EXPECT_TRUE(live.IsSameGridTopology(other.grids));
    GridOf(other, 0).displays[1].overlapY = 1;
    EXPECT_FALSE(live.IsSameGridTopology(other.grids));
    GridOf(other, 0).displays[1].overlapY = 0;
    GridOf(other, 0).displays[0].rotation = NV_ROTATE_180;
    EXPECT_FALSE(live.IsSameGridTopology(other.grids));
    GridOf(other, 0).displays[0].rotation = NV_ROTATE_0;
    GridOf(other, 0).applyWithBezelCorrect = 1;
    EXPECT_FALSE(live.IsSameGridTopology(other.grids));
    GridOf(other, 0).applyWithBezelCorrect = 0;
    other.grids.count = 1;
    EXPECT_FALSE(live.IsSameGridTopology(other.grids));
    live.header.validMask &= ~uint32_t(kSectionGrids);
    other.grids.count = 2;
    EXPECT_FALSE(live.IsSameGridTopology(other.grids));
}

TEST_F(ApplyTest, FindGridAndPathFollowsTheGridsDisplays)
{
    Start(kGroupRig);
    const NV_MOSAIC_GRID_TOPO_V2* grid = nullptr;
    int32_t index = 7;
    const NV_DISPLAYCONFIG_PATH_INFO_V2* path = nullptr;
    // 0x1002 has no path of its own: the grid's path (through 0x1001) is found.
    ASSERT_TRUE(live.FindGridAndPath(0x1002, &grid, &index, &path));
    EXPECT_EQ(RecordAt<NV_MOSAIC_GRID_TOPO_V2>(live.grids, 0), grid);
    EXPECT_EQ(0, index);
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(0x1001u, path->targetInfo[0].displayId);
    EXPECT_FALSE(live.FindGridAndPath(0x9999, &grid, &index, &path));
    EXPECT_EQ(nullptr, grid);
    EXPECT_EQ(-1, index);
    EXPECT_EQ(nullptr, path);
    EXPECT_FALSE(live.FindGridAndPath(0, &grid, &index, &path));
}
} // namespace
