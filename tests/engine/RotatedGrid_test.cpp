// Grids whose displays are turned by the Mosaic rotation, read from the simulated driver: the
// layout's overlaps and cells, the driver's own geometry, and overlaps set and read back.
//
// For a turned grid (entry rotation 1 or 3) the driver keeps a column gap in the entries'
// overlapY and a row gap in their overlapX.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/GridLayout.h"
#include "engine/Overlap.h"
#include "engine/RecordArray.h"

#include "tests/support/ManagerFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::string Display(const char* id, const char* out)
{
    return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
           "\", \"edidName\": \"P\", \"timing\": { \"w\": 1920, \"h\": 1080, \"rrx1k\": 60000 } }";
}

// Entry k of the 2 x 2 grid: display 0x1001 + k, the given rotation and overlaps.
std::string Entry(int k, int rotation, int overlapX, int overlapY)
{
    return "{ \"display\": \"0x100" + std::to_string(k + 1) + "\", \"rotation\": " + std::to_string(rotation) +
           ", \"overlapX\": " + std::to_string(overlapX) + ", \"overlapY\": " + std::to_string(overlapY) + " }";
}

// One GPU, four 1920 x 1080 displays in a 2 x 2 grid; its path takes the desktop rotation and, with
// no source mode given, the grid's Mosaic size.
std::string Rig2x2(const std::string& entries, int desktopRotation)
{
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           Display("0x1001", "0x1") + "," + Display("0x1002", "0x2") + "," + Display("0x1003", "0x4") + "," +
           Display("0x1004", "0x8") +
           "], \"grids\": [ { \"rows\": 2, \"columns\": 2, \"entries\": [ " + entries +
           " ] } ], \"paths\": [ { \"targets\": [ { \"display\": \"0x1001\", \"details\": { \"rotation\": " +
           std::to_string(desktopRotation) + ", \"refreshRate1K\": 60000 } } ] } ] }";
}

// Column gap 200 and row gap 100, stored as the driver keeps them for a turned grid.
std::string TurnedEntries(int rotation)
{
    return Entry(0, rotation, 0, 0) + ", " + Entry(1, rotation, 0, 200) + ", " + Entry(2, rotation, 100, 0) +
           ", " + Entry(3, rotation, 100, 200);
}

struct Cell
{
    int32_t index, x, y;
};

class RotatedGridTest : public marlix::test::ManagerTest
{
protected:
    // Every rig here holds the one grid.
    void Reread() override
    {
        ASSERT_NO_FATAL_FAILURE(ManagerTest::Reread());
        ASSERT_EQ(1u, live.gridInfos.count);
        ASSERT_TRUE(Layout().valid);
    }
    const GridLayout& Layout() const { return RecordAt<GridInfo>(live.gridInfos, 0)->layout; }
    const NV_MOSAIC_GRID_TOPO_V2& Grid() const { return *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(live.grids, 0); }

    // The driver's path, scanout and display mode must show the layout's sizes and desktop cells.
    void ExpectDriverAgrees() const
    {
        const GridLayout& L = Layout();
        ASSERT_EQ(1u, State().paths.size());
        const nvsim::Path& path = State().paths[0];
        EXPECT_EQ(uint32_t(L.mosaicWidth), path.sourceMode.resolution.width);
        EXPECT_EQ(uint32_t(L.mosaicHeight), path.sourceMode.resolution.height);
        const GridInfo& info = *RecordAt<GridInfo>(live.gridInfos, 0);
        ASSERT_TRUE(info.flags & kGridInfoDevModeValid);
        EXPECT_EQ(DWORD(L.desktopWidth), info.devMode.dmPelsWidth);
        EXPECT_EQ(DWORD(L.desktopHeight), info.devMode.dmPelsHeight);

        ASSERT_EQ(4u, live.displays.count);
        for (uint64_t i = 0; i < live.displays.count; ++i)
        {
            const DisplayInfo& d = *RecordAt<DisplayInfo>(live.displays, i);
            const uint32_t position = d.ids.displayId - 0x1001;
            ASSERT_TRUE(d.validBits & kDisplayValidScanout) << d.ids.displayId;
            EXPECT_EQ(uint32_t(L.desktopRotation), uint32_t(d.scanout.sourceToTargetRotation));
            const GridCell* cell = nullptr;
            for (uint32_t s = 0; s < L.desktopRows * L.desktopCols; ++s)
                if (L.desktopCells[s].index == int32_t(position))
                    cell = &L.desktopCells[s];
            ASSERT_NE(nullptr, cell) << position;
            const NvSBox& v = d.scanout.sourceViewportRect;
            EXPECT_EQ(cell->x, v.sX) << "position " << position;
            EXPECT_EQ(cell->y, v.sY) << "position " << position;
            EXPECT_EQ(cell->width, v.sWidth) << "position " << position;
            EXPECT_EQ(cell->height, v.sHeight) << "position " << position;
        }
    }
};

struct TurnedCase
{
    const char* name;
    int mosaicRotation, desktopRotation;
    int32_t mosaicWidth, mosaicHeight, desktopWidth, desktopHeight;
    Cell mosaic[4]; // the Mosaic table, row-major
};

// 2 x 2 of 1920 x 1080, column gap 200, row gap 100.
const TurnedCase kTurned[] = {
    {"Mosaic90", 1, 0, 3740, 1960, 3740, 1960, {{1, 0, 0}, {3, 1820, 0}, {0, 0, 880}, {2, 1820, 880}}},
    {"Mosaic270", 3, 0, 3740, 1960, 3740, 1960, {{2, 0, 0}, {0, 1820, 0}, {3, 0, 880}, {1, 1820, 880}}},
    {"Mosaic90Desktop90", 1, 1, 3740, 1960, 1960, 3740, {{1, 0, 0}, {3, 1820, 0}, {0, 0, 880}, {2, 1820, 880}}},
};

class RotatedGridRead : public RotatedGridTest, public ::testing::WithParamInterface<TurnedCase>
{
};

TEST_P(RotatedGridRead, LayoutTakesTheGapsFromTheTurnedKeys)
{
    const TurnedCase& c = GetParam();
    Start(Rig2x2(TurnedEntries(c.mosaicRotation), c.desktopRotation));
    const GridLayout& L = Layout();
    EXPECT_EQ(c.mosaicRotation, L.mosaicRotation);
    EXPECT_EQ(c.desktopRotation, L.desktopRotation);
    EXPECT_EQ(0, L.colOverlap[0]);
    EXPECT_EQ(200, L.colOverlap[1]);
    EXPECT_EQ(0, L.rowOverlap[0]);
    EXPECT_EQ(100, L.rowOverlap[1]);
    EXPECT_TRUE(RecordAt<GridInfo>(live.gridInfos, 0)->features & kGridFeatureOverlap);

    // The unrotated grid: cells step by the gaps.
    const Cell unrotated[4] = {{0, 0, 0}, {1, 1720, 0}, {2, 0, 980}, {3, 1720, 980}};
    for (int s = 0; s < 4; ++s)
    {
        EXPECT_EQ(unrotated[s].index, L.cells[s].index) << s;
        EXPECT_EQ(unrotated[s].x, L.cells[s].x) << s;
        EXPECT_EQ(unrotated[s].y, L.cells[s].y) << s;
    }
    EXPECT_EQ(3640, L.width);
    EXPECT_EQ(2060, L.height);

    // After the Mosaic rotation the column gap lies between table rows and the row gap between columns.
    EXPECT_EQ(2u, L.mosaicRows);
    EXPECT_EQ(2u, L.mosaicCols);
    EXPECT_EQ(c.mosaicWidth, L.mosaicWidth);
    EXPECT_EQ(c.mosaicHeight, L.mosaicHeight);
    for (int s = 0; s < 4; ++s)
    {
        EXPECT_EQ(c.mosaic[s].index, L.mosaicCells[s].index) << s;
        EXPECT_EQ(c.mosaic[s].x, L.mosaicCells[s].x) << s;
        EXPECT_EQ(c.mosaic[s].y, L.mosaicCells[s].y) << s;
        EXPECT_EQ(1920, L.mosaicCells[s].width);
        EXPECT_EQ(1080, L.mosaicCells[s].height);
    }
    EXPECT_EQ(c.desktopWidth, L.desktopWidth);
    EXPECT_EQ(c.desktopHeight, L.desktopHeight);

    ExpectDriverAgrees();
}

INSTANTIATE_TEST_SUITE_P(RotatedGrid, RotatedGridRead, ::testing::ValuesIn(kTurned),
                         [](const ::testing::TestParamInfo<TurnedCase>& i) { return std::string(i.param.name); });

// Gaps written on the keys of an unturned grid are not the turned grid's gaps: the driver and the
// layout both see a grid without overlaps (the picture is the full 2 x 2 size).
TEST_F(RotatedGridTest, GapsOnTheUnturnedKeysAreNotRead)
{
    Start(Rig2x2(Entry(0, 1, 0, 0) + ", " + Entry(1, 1, 200, 0) + ", " + Entry(2, 1, 0, 100) + ", " +
                     Entry(3, 1, 200, 100),
                 0));
    const GridLayout& L = Layout();
    EXPECT_EQ(0, L.colOverlap[1]);
    EXPECT_EQ(0, L.rowOverlap[1]);
    // Still an Overlap grid: the feature only looks at whether entries hold values.
    EXPECT_TRUE(RecordAt<GridInfo>(live.gridInfos, 0)->features & kGridFeatureOverlap);
    EXPECT_EQ(3840, L.mosaicWidth);
    EXPECT_EQ(2160, L.mosaicHeight);
    ExpectDriverAgrees();
}

TEST_F(RotatedGridTest, SetOverlapRoundTripKeepsTheGaps)
{
    Start(Rig2x2(TurnedEntries(1), 0));
    int32_t cols[kOverlapArraySize] = {0, 150};
    int32_t rows[kOverlapArraySize] = {0, 60};
    OverlapRequest r = {};
    r.config = &live;
    r.key = int32_t(RecordAt<GridInfo>(live.gridInfos, 0)->displayId);
    ASSERT_TRUE(manager.SetOverlap(&r, cols, rows, &log)) << TextOf(log);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1u, r.changed);
    EXPECT_EQ(0u, r.errorCount);

    // Stored turned: the row gap in overlapX, the column gap in overlapY.
    const NV_MOSAIC_GRID_TOPO_V2& driver = State().grids[0].topo;
    const int32_t stored[4][2] = {{0, 0}, {0, 150}, {60, 0}, {60, 150}};
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(stored[k][0], driver.displays[k].overlapX) << k;
        EXPECT_EQ(stored[k][1], driver.displays[k].overlapY) << k;
        EXPECT_EQ(NV_ROTATE(1), driver.displays[k].rotation) << k;
    }

    Reread();
    const GridLayout& L = Layout();
    EXPECT_EQ(150, L.colOverlap[1]);
    EXPECT_EQ(60, L.rowOverlap[1]);
    EXPECT_EQ(3780, L.mosaicWidth);
    EXPECT_EQ(2010, L.mosaicHeight);
    ExpectDriverAgrees();

    // The uniform form on the re-read grid: X and Y swap for the turned grid.
    log.count = 0;
    r = {};
    r.config = &live;
    r.key = int32_t(L.displayId);
    ASSERT_TRUE(manager.SetUniformOverlap(&r, 40, 30, &log)) << TextOf(log);
    Reread();
    EXPECT_EQ(30, Layout().colOverlap[1]);
    EXPECT_EQ(40, Layout().rowOverlap[1]);
    ExpectDriverAgrees();
}
} // namespace
