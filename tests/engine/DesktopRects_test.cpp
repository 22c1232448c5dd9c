/*
 * Tests the desktop rectangle engine: building rectangles from display-configuration paths, the
 * neighbour queries that fill a NeighbourInfo record array, and ArrangeDesktopRects, which
 * reorders the list and sets dx/dy shifts after rectangle sizes change. RectListFixture gives each
 * test an initialised list and hit array and releases both afterwards. Fill marks the list valid,
 * which arranging needs. Arranged results are always checked as shifted positions x + dx and y +
 * dy, never as raw x and y.
 */
#include "engine/DesktopRects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// One input rectangle as id, origin and size; an id of -1 marks a rectangle without a display.
struct R
{
    int32_t id;
    int32_t x, y, w, h;
};

struct Pos
{
    int32_t id;
    int32_t x, y; // expected shifted position
};

// One arrangement scenario: the input rectangles, the expected shifted positions, and the id that
// must end up first in the list.
struct ArrangeCase
{
    const char* name;
    std::vector<R> in;
    std::vector<Pos> out;
    int32_t first; // id expected at position 0 (the start rectangle)
};

// Owns the rectangle list under test and the hit array that the neighbour queries fill. Both are
// initialised per test and released in TearDown.
class RectListFixture : public ::testing::Test
{
protected:
    DesktopRectList list;
    CRecordArray hits;
    void SetUp() override
    {
        InitDesktopRectList(list);
        InitRecordArray<NeighbourInfo>(hits);
    }
    void TearDown() override
    {
        ReleaseDesktopRects(list);
        Release(hits);
    }
    // InitDesktopRect runs before the fields are set, so the unset fields, such as dx and dy,
    // start from their initial values. The valid flag is raised only after every append has
    // succeeded.
    void Fill(const std::vector<R>& rects)
    {
        for (const R& s : rects)
        {
            DesktopRect r;
            InitDesktopRect(&r);
            r.displayId = s.id;
            r.x = s.x, r.y = s.y, r.width = s.w, r.height = s.h;
            ASSERT_TRUE(AppendRecord(list.rects, r));
        }
        list.valid = 1;
    }
    // Arranging reorders the list, so expectations look rectangles up by id; the first match is
    // returned, or nullptr if none.
    const DesktopRect* ById(int32_t id) const
    {
        for (uint64_t i = 0; i < list.rects.count; ++i)
            if (DesktopRectAt(list, i)->displayId == id)
                return DesktopRectAt(list, i);
        return nullptr;
    }
};

class ArrangeTable : public RectListFixture, public ::testing::WithParamInterface<ArrangeCase>
{
};

// Worked case MiddleGrewNeighbourPushedRight: rectangle 2 grows to width 150 from x 100, so it
// ends at 250 and overlaps rectangle 3 at 200; 3 is shifted by 50 to 250. In
// MiddleShrankNeighbourMovesLeft, 2 ends at 160, so 3 moves from 200 to 160 (dx -40). In
// CornerContactAlignsBottomEdge, 2 touches 1 only at the corner (100,100) and is moved up to y 70,
// so its bottom meets 1's bottom at 100.
TEST_P(ArrangeTable, PlacesEveryRectangle)
{
    const ArrangeCase& c = GetParam();
    Fill(c.in);
    // A return of 1 means the list was arranged. The count check proves that no rectangle was
    // dropped or added.
    ASSERT_EQ(1, ArrangeDesktopRects(list));
    ASSERT_EQ(c.in.size(), list.rects.count);
    EXPECT_EQ(c.first, DesktopRectAt(list, 0)->displayId);
    for (const Pos& p : c.out)
    {
        const DesktopRect* r = ById(p.id);
        ASSERT_NE(nullptr, r) << p.id;
        EXPECT_EQ(p.x, r->x + r->dx) << "display " << p.id;
        EXPECT_EQ(p.y, r->y + r->dy) << "display " << p.id;
    }
}

// 100 x 100 unless stated; ids 1.. in list order.
const ArrangeCase kArrangeCases[] = {
    {"MiddleGrewNeighbourPushedRight",
     {{1, 0, 0, 100, 100}, {2, 100, 0, 150, 100}, {3, 200, 0, 100, 100}},
     {{1, 0, 0}, {2, 100, 0}, {3, 250, 0}},
     1},
    {"ChainStillTouchingNoShift",
     {{1, 0, 0, 100, 100}, {2, 100, 0, 100, 80}, {3, 0, 100, 100, 100}, {4, 100, 100, 100, 100}},
     {{1, 0, 0}, {2, 100, 0}, {3, 0, 100}, {4, 100, 100}},
     1},
    {"CornerContactAlignsBottomEdge",
     {{1, 0, 0, 100, 100}, {2, 100, 100, 50, 30}},
     {{1, 0, 0}, {2, 100, 70}},
     1},
    {"CornerContactTieAlignsTopEdge",
     {{1, 0, 0, 100, 100}, {2, 100, 100, 100, 100}},
     {{1, 0, 0}, {2, 100, 0}},
     1},
    {"MiddleShrankNeighbourMovesLeft",
     {{1, 0, 0, 100, 100}, {2, 100, 0, 60, 100}, {3, 200, 0, 100, 100}},
     {{1, 0, 0}, {2, 100, 0}, {3, 160, 0}},
     1},
    {"EqualDistanceEarlierStarts",
     {{1, 100, 0, 50, 50}, {2, 0, 100, 50, 50}},
     {{1, 100, 0}, {2, 50, 0}},
     1},
    {"EqualDistanceEarlierStartsReversed",
     {{2, 0, 100, 50, 50}, {1, 100, 0, 50, 50}},
     {{2, 0, 100}, {1, 50, 100}},
     2},
    {"StartIsNearestOriginNotFirst",
     {{1, 300, 0, 100, 100}, {2, 0, 0, 100, 100}, {3, 100, 0, 100, 100}},
     {{2, 0, 0}, {3, 100, 0}, {1, 200, 0}},
     2},
    {"NoIdNeitherBlocksNorAttracts",
     {{1, 0, 0, 100, 100}, {-1, 100, 0, 100, 100}, {3, 300, 0, 100, 100}},
     {{1, 0, 0}, {3, 100, 0}},
     1},
    {"GrownGridPushesBelowNeighbourDown",
     {{1, 0, 0, 200, 150}, {2, 0, 100, 200, 100}},
     {{1, 0, 0}, {2, 0, 150}},
     1},
};

// Each generated test is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(Arranger, ArrangeTable, ::testing::ValuesIn(kArrangeCases),
                         [](const ::testing::TestParamInfo<ArrangeCase>& i) { return std::string(i.param.name); });

// A freshly initialised list is not valid and returns 0. A filled list with valid cleared also
// returns 0.
TEST_F(RectListFixture, InvalidOrEmptyListIsNotArranged)
{
    EXPECT_EQ(0, ArrangeDesktopRects(list));
    Fill({{1, 0, 0, 10, 10}});
    list.valid = 0;
    EXPECT_EQ(0, ArrangeDesktopRects(list));
}

// Rectangle 2 lies nearer the origin, yet on allocation failure the order stays unchanged and the
// preset dx of 7 is reset to 0. The hook is removed straight away, so TearDown and later tests
// allocate normally.
TEST_F(RectListFixture, OutOfMemoryResetsShiftsAndKeepsOrder)
{
    Fill({{1, 50, 50, 10, 10}, {2, 0, 0, 10, 10}});
    DesktopRectAt(list, 0)->dx = 7;
    SetRecordAllocHook([](uint64_t) { return false; });
    const int32_t r = ArrangeDesktopRects(list);
    SetRecordAllocHook(nullptr);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(1, DesktopRectAt(list, 0)->displayId);
    EXPECT_EQ(0, DesktopRectAt(list, 0)->dx);
}

TEST_F(RectListFixture, TouchingNeedsSharedEdgeNotCorner)
{
    Fill({{1, 100, 0, 50, 50}, {2, 100, 100, 50, 50}, {3, 0, 100, 100, 10}, {-1, 50, 100, 50, 50}});
    // Query rectangle 9 covering (0,0) to (100,100).
    const DesktopRect r = {9, 0, 0, 0, 100, 100, 0, 0};
    ASSERT_TRUE(FindTouchingRects(list, hits, r, 0, 99));
    // Rectangle 1 shares r's right edge x = 100 over y 0..50, and rectangle 3 shares its bottom
    // edge y = 100. Rectangle 2 meets r only at the point (100,100).
    ASSERT_EQ(2u, hits.count); // 1 beside it, 3 below it; 2 only at the corner, -1 never reported
    EXPECT_EQ(1, RecordAt<NeighbourInfo>(hits, 0)->displayId);
    // index is the neighbour's position in the list, here the first record.
    EXPECT_EQ(0u, RecordAt<NeighbourInfo>(hits, 0)->index);
    EXPECT_EQ(3, RecordAt<NeighbourInfo>(hits, 1)->displayId);
    // A query that finds nothing returns false and empties hits, rather than keeping the previous
    // results.
    EXPECT_FALSE(FindTouchingRects(list, hits, r, 1, 2));
    EXPECT_EQ(0u, hits.count);
}

TEST_F(RectListFixture, OverlapDistancesUseShiftedCoordinates)
{
    Fill({{1, 0, 0, 100, 100}});
    // Shifted position is 500 - 450 = 50 and 500 - 470 = 30, so r covers (50,30) to (150,130) and
    // overlaps rectangle 1 at (0,0) to (100,100).
    DesktopRect r = {2, 0, 500, 500, 100, 100, -450, -470}; // shifted to (50, 30)
    ASSERT_TRUE(FindOverlappingRects(list, hits, r, 1));
    const NeighbourInfo* n = RecordAt<NeighbourInfo>(hits, 0);
    // Left slot: 100 - 50 = 50 to the right clears p. Right slot: moving left to x -100 is 150.
    // Top slot: 100 - 30 = 70 down. Bottom slot: moving up to y -100 is 130.
    EXPECT_EQ(50, n->distance[kDirLeft]);   // move right to clear
    EXPECT_EQ(150, n->distance[kDirRight]); // move left
    EXPECT_EQ(70, n->distance[kDirTop]);    // move down
    EXPECT_EQ(130, n->distance[kDirBottom]);
    r.dx = 0;
    // Without dx, r sits at x 500 and overlaps nothing.
    EXPECT_FALSE(FindOverlappingRects(list, hits, r, 1));
}

// One direction query: the direction, the single list rectangle p, whether it must be reported,
// and the four expected distance slots.
struct DirCase
{
    int32_t direction;
    R p;
    bool hit;
    int32_t d[4];
};

// For left and right hits, slot 2 is p.top - r.top and slot 3 is p.bottom - r.bottom. For example,
// p at y 130 with height 100 gives 130 - 100 = 30 and 230 - 150 = 80. For top and bottom hits,
// slots 0 and 1 are p.left - r.left and p.right - r.right, and the unused slots hold kNoDistance.
TEST_F(RectListFixture, DirectionQueryTable)
{
    const int32_t N = kNoDistance;
    const DesktopRect r = {9, 0, 100, 100, 100, 50, 0, 0}; // left 100, top 100, right 200, bottom 150
    const DirCase cases[] = {
        {kDirLeft, {1, 0, 130, 100, 100}, true, {N, N, 30, 80}},     // contact: r.left == p.right
        {kDirRight, {1, 200, 400, 10, 10}, true, {N, N, 300, 260}},  // contact, other axis not tested
        {kDirTop, {1, 150, 0, 100, 100}, true, {50, 50, N, N}},      // contact: r.top == p.bottom
        {kDirBottom, {1, 120, 150, 30, 10}, true, {20, -50, N, N}},  // contact: r.bottom == p.top
        {kDirLeft, {1, 150, 300, 20, 20}, true, {N, N, 150, 220}},   // same column
        {kDirTop, {1, 300, 120, 10, 10}, true, {100, 210, N, N}},    // same row
        {kDirLeft, {1, 300, 300, 10, 10}, false, {0, 0, 0, 0}},      // neither
        {kDirBottom, {1, 300, 300, 10, 10}, false, {0, 0, 0, 0}},
    };
    for (const DirCase& c : cases)
    {
        // The list is emptied and refilled per case, so hit 0 is always p. Release clears valid,
        // and Fill sets it again.
        ReleaseDesktopRects(list);
        Fill({c.p});
        ASSERT_EQ(c.hit, FindRectsInDirection(list, hits, r, c.direction, 1)) << c.direction << " " << c.p.x;
        if (!c.hit)
            continue;
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(c.d[s], RecordAt<NeighbourInfo>(hits, 0)->distance[s])
                << "direction " << c.direction << " slot " << s << " p.x " << c.p.x;
    }
}
} // namespace

namespace
{
// Path 0 has two targets and the first target's id names its rectangle. Path 1 has no source mode
// and is counted as skipped. Path 2 gives the second rectangle.
TEST(BuildDesktopRectsTest, TakesSourceModesAndCountsSkippedPaths)
{
    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1 modes[2] = {};
    modes[0].resolution = {1920, 1080, 32};
    modes[0].position = {-1920, 0};
    modes[0].bGDIPrimary = 1;
    modes[1].resolution = {1280, 1024, 32};
    modes[1].position = {0, 0};
    NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2 targets[3] = {};
    targets[0].displayId = 0x1001;
    targets[1].displayId = 0x1002;
    targets[2].displayId = 0x1003;
    NV_DISPLAYCONFIG_PATH_INFO_V2 paths[3] = {};
    paths[0].targetInfoCount = 2, paths[0].targetInfo = &targets[0], paths[0].sourceModeInfo = &modes[0];
    paths[1].targetInfoCount = 1, paths[1].targetInfo = &targets[2]; // no source mode
    paths[2].targetInfoCount = 1, paths[2].targetInfo = &targets[2], paths[2].sourceModeInfo = &modes[1];

    DesktopRectList list;
    InitDesktopRectList(list);
    // skipped starts at 99 to prove it is written even when nothing can be built.
    uint64_t skipped = 99;
    // A null path array yields 0 and reports no skipped paths.
    EXPECT_EQ(0, BuildDesktopRects(list, &skipped, nullptr, 3));
    EXPECT_EQ(0u, skipped);
    // A single path without a source mode builds nothing: the result is 0, one path is skipped,
    // and the list stays invalid.
    EXPECT_EQ(0, BuildDesktopRects(list, &skipped, paths + 1, 1));
    EXPECT_EQ(1u, skipped);
    EXPECT_EQ(0u, list.valid);
    ASSERT_EQ(1, BuildDesktopRects(list, &skipped, paths, 3));
    EXPECT_EQ(1u, skipped);
    EXPECT_EQ(1u, list.valid);
    ASSERT_EQ(2u, list.rects.count);
    const DesktopRect* r = DesktopRectAt(list, 0);
    EXPECT_EQ(0x1001, r->displayId);
    // The primary flag comes from the source mode's bGDIPrimary, and the position and size from
    // its position and resolution.
    EXPECT_EQ(1, r->isPrimary);
    EXPECT_EQ(-1920, r->x);
    EXPECT_EQ(1920, r->width);
    EXPECT_EQ(1080, r->height);
    EXPECT_EQ(0x1003, DesktopRectAt(list, 1)->displayId);
    EXPECT_EQ(0, DesktopRectAt(list, 1)->isPrimary);
    ReleaseDesktopRects(list);
    // Releasing the rectangles also clears the valid flag.
    EXPECT_EQ(0u, list.valid);
}
} // namespace
