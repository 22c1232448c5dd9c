/*
 * Checks BuildGridLayout, which lays out a rows x columns grid of equal displays with per-column
 * and per-row overlaps into three cell tables: the plain grid, the grid as the Mosaic rotation M
 * sees it, and the grid as the desktop rotation D sees it. Each table entry holds a position
 * index, a rectangle, a rotation code and overlaps. MapGridPosition, GetGridPartRect and
 * GetGridPartOrigin then answer lookups against a built layout. TransformGridCell and
 * BuildGridLayoutFromTopo are checked on their own, including refused input, which leaves a zeroed
 * or invalid layout.
 */
#include "engine/GridLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{
struct CellExpect
{
    int32_t index, x, y, width, height, rotationCode;
};

// Compares one cell with its expectation and labels failures with the table name and slot.
void ExpectCell(const GridCell& c, const CellExpect& e, const char* what, int slot)
{
    SCOPED_TRACE(testing::Message() << what << " slot " << slot);
    EXPECT_EQ(c.index, e.index);
    EXPECT_EQ(c.x, e.x);
    EXPECT_EQ(c.y, e.y);
    EXPECT_EQ(c.width, e.width);
    EXPECT_EQ(c.height, e.height);
    EXPECT_EQ(c.rotationCode, e.rotationCode);
}

// Checks every byte, so a refused build is shown to have wiped the layout and not just cleared the
// valid flag.
bool AllZero(const GridLayout& l)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&l);
    return std::all_of(p, p + sizeof(l), [](unsigned char b) { return b == 0; });
}
} // namespace

TEST(GridLayout, TwoColumnsWithOverlapAndHalfTurn)
{
    GridLayout l;
    const int32_t cols[2] = {0, 200};
    // Column overlap 200 moves the second cell to 1920 - 200 = 1720, and the whole width is 2 *
    // 1920 - 200 = 3640.
    ASSERT_TRUE(BuildGridLayout(&l, 1920, 1080, 0, 0, 1, 2, cols, nullptr, 7));
    EXPECT_EQ(l.valid, 1);
    EXPECT_EQ(l.displayId, 7u);
    EXPECT_EQ(l.cells[0].x, 0);
    EXPECT_EQ(l.cells[1].x, 1720);
    EXPECT_EQ(l.cells[1].overlapX, 200);
    EXPECT_EQ(l.width, 3640);
    EXPECT_EQ(l.height, 1080);

    // M 2 reverses the Mosaic table's order: position 1 sits in slot 0 at x 0, and position 0 sits
    // at 1720.
    ASSERT_TRUE(BuildGridLayout(&l, 1920, 1080, 2, 0, 1, 2, cols, nullptr, 7));
    EXPECT_EQ(l.mosaicCells[0].index, 1);
    EXPECT_EQ(l.mosaicCells[0].x, 0);
    EXPECT_EQ(l.mosaicCells[1].index, 0);
    EXPECT_EQ(l.mosaicCells[1].x, 1720);
    EXPECT_EQ(l.mosaicWidth, 3640);
}

TEST(GridLayout, SingleDisplayTurnedDesktop)
{
    GridLayout l;
    // D 1 turns the single display, so the desktop becomes 1080 x 1920 and the cell carries
    // rotation code 1.
    ASSERT_TRUE(BuildGridLayout(&l, 1920, 1080, 0, 1, 1, 1, nullptr, nullptr, 1));
    EXPECT_EQ(l.desktopWidth, 1080);
    EXPECT_EQ(l.desktopHeight, 1920);
    EXPECT_EQ(l.desktopRows, 1u);
    EXPECT_EQ(l.desktopCols, 1u);
    ExpectCell(l.desktopCells[0], {0, 0, 0, 1080, 1920, 1}, "desktop", 0);
}

TEST(GridLayout, FirstOverlapEntryIsStoredAsZero)
{
    GridLayout l;
    const int32_t cols[3] = {55, 10, 20};
    const int32_t rows[2] = {-9, 30};
    // The first column and row entries (55 and -9) are stored as 0. With 100 x 50 displays, column
    // 2 starts at 100 + 90 - 20 = 170 and the width is 300 - 30. Row 1 starts at 50 - 30 = 20 and
    // the height is 100 - 30.
    ASSERT_TRUE(BuildGridLayout(&l, 100, 50, 0, 0, 2, 3, cols, rows, 1));
    EXPECT_EQ(l.colOverlap[0], 0);
    EXPECT_EQ(l.rowOverlap[0], 0);
    EXPECT_EQ(l.colOverlap[2], 20);
    EXPECT_EQ(l.rowOverlap[1], 30);
    EXPECT_EQ(l.cells[0].x, 0);
    EXPECT_EQ(l.cells[2].x, 200 - 30);
    EXPECT_EQ(l.cells[3].y, 20);
    EXPECT_EQ(l.width, 300 - 30);
    EXPECT_EQ(l.height, 100 - 30);
}

TEST(GridLayout, RefusesEmptyAndOversizedGrids)
{
    GridLayout l;
    // Filled with a non-zero byte so AllZero proves that a refused build clears the layout.
    std::fill_n(reinterpret_cast<unsigned char*>(&l), sizeof(l), 0xAB);
    EXPECT_FALSE(BuildGridLayout(&l, 1920, 1080, 0, 0, 0, 2, nullptr, nullptr, 1));
    EXPECT_TRUE(AllZero(l));
    EXPECT_FALSE(BuildGridLayout(&l, 0, 1080, 0, 0, 1, 1, nullptr, nullptr, 1));
    // 8 x 9 = 72 cells is refused, while 8 x 8 = 64 is accepted.
    EXPECT_FALSE(BuildGridLayout(&l, 1920, 1080, 0, 0, 8, 9, nullptr, nullptr, 1));
    EXPECT_TRUE(AllZero(l));
    EXPECT_TRUE(BuildGridLayout(&l, 1920, 1080, 0, 0, 8, 8, nullptr, nullptr, 1));
}

// 1 x 2 grid of 100 x 50 displays, column overlap 10: the Mosaic table for every rotation.
TEST(GridLayout, MosaicTableForEveryRotation)
{
    const int32_t cols[2] = {0, 10};
    struct Case
    {
        int32_t m;
        uint32_t rows, cols;
        int32_t mw, mh;
        CellExpect cells[2];
        int32_t ovx[2], ovy[2];
    } cases[] = {
        {0, 1, 2, 190, 50, {{0, 0, 0, 100, 50, 0}, {1, 90, 0, 100, 50, 0}}, {0, 10}, {0, 0}},
        {1, 2, 1, 100, 90, {{1, 0, 0, 100, 50, 0}, {0, 0, 40, 100, 50, 0}}, {0, 0}, {10, 0}},
        {2, 1, 2, 190, 50, {{1, 0, 0, 100, 50, 0}, {0, 90, 0, 100, 50, 0}}, {10, 0}, {0, 0}},
        {3, 2, 1, 100, 90, {{0, 0, 0, 100, 50, 0}, {1, 0, 40, 100, 50, 0}}, {0, 0}, {0, 10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "M " << c.m);
        GridLayout l;
        ASSERT_TRUE(BuildGridLayout(&l, 100, 50, c.m, 0, 1, 2, cols, nullptr, 1));
        EXPECT_EQ(l.mosaicRows, c.rows);
        EXPECT_EQ(l.mosaicCols, c.cols);
        EXPECT_EQ(l.mosaicWidth, c.mw);
        EXPECT_EQ(l.mosaicHeight, c.mh);
        for (int i = 0; i < 2; ++i)
        {
            ExpectCell(l.mosaicCells[i], c.cells[i], "mosaic", i);
            EXPECT_EQ(l.mosaicCells[i].overlapX, c.ovx[i]);
            EXPECT_EQ(l.mosaicCells[i].overlapY, c.ovy[i]);
        }
    }
}

// Same grid, Mosaic unrotated, every desktop rotation (4: not known, as unrotated).
TEST(GridLayout, DesktopTableForEveryRotation)
{
    const int32_t cols[2] = {0, 10};
    struct Case
    {
        int32_t d;
        uint32_t rows, cols;
        int32_t dw, dh;
        CellExpect cells[2];
    } cases[] = {
        {0, 1, 2, 190, 50, {{0, 0, 0, 100, 50, 0}, {1, 90, 0, 100, 50, 0}}},
        {1, 2, 1, 50, 190, {{0, 0, 0, 50, 100, 1}, {1, 0, 90, 50, 100, 1}}},
        {2, 1, 2, 190, 50, {{1, 0, 0, 100, 50, 3}, {0, 90, 0, 100, 50, 3}}},
        {3, 2, 1, 50, 190, {{1, 0, 0, 50, 100, 2}, {0, 0, 90, 50, 100, 2}}},
        {4, 1, 2, 190, 50, {{0, 0, 0, 100, 50, 0}, {1, 90, 0, 100, 50, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "D " << c.d);
        GridLayout l;
        ASSERT_TRUE(BuildGridLayout(&l, 100, 50, 0, c.d, 1, 2, cols, nullptr, 1));
        EXPECT_EQ(l.desktopRows, c.rows);
        EXPECT_EQ(l.desktopCols, c.cols);
        EXPECT_EQ(l.desktopWidth, c.dw);
        EXPECT_EQ(l.desktopHeight, c.dh);
        for (int i = 0; i < 2; ++i)
            ExpectCell(l.desktopCells[i], c.cells[i], "desktop", i);
        for (int32_t p = 0; p < 2; ++p)
            EXPECT_EQ(l.desktopCells[MapGridPosition(&l, p)].index, p);
    }
}

// Every rotation pair on a 2 x 3 grid: each table is a permutation of the positions and every
// cell lies inside its picture.
TEST(GridLayout, EveryRotationPairKeepsCellsInsideThePicture)
{
    const int32_t cols[3] = {0, 12, 30};
    const int32_t rows[2] = {0, 8};
    // 20 pairs: four Mosaic rotations times five desktop values, including the unknown 4.
    for (int32_t m = 0; m < 4; ++m)
        for (int32_t d = 0; d < 5; ++d)
        {
            SCOPED_TRACE(testing::Message() << "M " << m << " D " << d);
            GridLayout l;
            ASSERT_TRUE(BuildGridLayout(&l, 120, 70, m, d, 2, 3, cols, rows, 1));
            ASSERT_EQ(l.desktopRows * l.desktopCols, 6u);
            std::vector<int32_t> seen;
            for (int i = 0; i < 6; ++i)
            {
                const GridCell& c = l.desktopCells[i];
                seen.push_back(c.index);
                EXPECT_GE(c.x, 0);
                EXPECT_GE(c.y, 0);
                EXPECT_LE(c.x + c.width, l.desktopWidth);
                EXPECT_LE(c.y + c.height, l.desktopHeight);
                EXPECT_EQ(MapGridPosition(&l, c.index), i);
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
        }
}

TEST(GridLayout, TransformWithoutSizeOnlySetsTheCode)
{
    GridLayout l;
    InitGridLayout(&l);
    GridCell in{5, 10, 20, 30, 40, 1, 2, 0}, out;
    // An initialized layout has no display size, so the cell is copied unchanged except its
    // rotation code, which becomes 2 for argument 3. A null input yields a zeroed cell.
    TransformGridCell(&l, &out, &in, 3);
    EXPECT_EQ(out.x, 10);
    EXPECT_EQ(out.width, 30);
    EXPECT_EQ(out.rotationCode, 2);
    EXPECT_EQ(out.index, 5);
    TransformGridCell(&l, &out, nullptr, 0);
    EXPECT_EQ(out.index, 0);
    EXPECT_EQ(out.x, 0);
}

TEST(GridLayout, PartOriginCorrectionRuleWithOddAndNegativeOverlaps)
{
    GridLayout l;
    ASSERT_TRUE(BuildGridLayout(&l, 1000, 500, 0, 1, 3, 3, nullptr, nullptr, 1));
    int32_t X[64] = {0, 101, -3};
    int32_t Y[64] = {0, 101, -3};
    GridCell p;
    int32_t tw, th;
    // Column and row overlaps on different GPUs use the half of each overlap, rounded down: 101
    // halves to 50, -3 to -2. A column step is W - o - half, so overlap 101 gives W - 151. A row
    // step is H - o + half, so overlap 101 gives H - 51. Index 4 is row 1 * 3 + column 1.
    GetGridPartOrigin(&l, &p, &tw, &th, 1, 1, 3, 3, X, Y, 0, 0, nullptr);
    EXPECT_EQ(p.x, 1000 - 151);
    EXPECT_EQ(p.y, 500 - 51);
    EXPECT_EQ(p.width, 1000);
    EXPECT_EQ(p.height, 500);
    EXPECT_EQ(p.index, 4);
    EXPECT_EQ(p.rotationCode, 0);
    // -3: half is -2, so a column step is W + 5 and a row step H + 1.
    EXPECT_EQ(tw, (1000 - 151) + 1000 + (1000 + 5));
    EXPECT_EQ(th, (500 - 51) + 500 + (500 + 1));

    const int32_t corr[2] = {7, 11}; // horizontal g, vertical h
    // x is reduced by the array's second entry (11) and y by its first (7).
    GetGridPartOrigin(&l, &p, &tw, &th, 1, 1, 3, 3, X, Y, 0, 0, corr);
    EXPECT_EQ(p.x, 1000 - 151 - 11);
    EXPECT_EQ(p.y, 500 - 51 - 7);

    // The same GPU uses the plain rule.
    GetGridPartOrigin(&l, &p, &tw, &th, 1, 1, 3, 3, X, Y, 1, 0, nullptr);
    EXPECT_EQ(p.x, 1000 - 101);
    EXPECT_EQ(tw, 3000 - 98);
}

TEST(GridLayout, PartOriginTurnedScanoutSwapsSteps)
{
    GridLayout l;
    ASSERT_TRUE(BuildGridLayout(&l, 1000, 500, 0, 0, 1, 2, nullptr, nullptr, 1));
    int32_t X[64] = {0, 40};
    int32_t Y[64] = {0};
    GridCell p;
    int32_t tw, th;
    // Scanout rotation 3 swaps the part to 500 x 1000 and moves the column overlap into overlapY.
    // The total width is 500 + 500 - 40 = 960. Rotation 2 gives code 3 and puts the part at x 960.
    GetGridPartOrigin(&l, &p, &tw, &th, 0, 1, 1, 2, X, Y, 1, 3, nullptr);
    EXPECT_EQ(p.x, 500 - 40);
    EXPECT_EQ(p.width, 500);
    EXPECT_EQ(p.height, 1000);
    EXPECT_EQ(p.rotationCode, 2);
    EXPECT_EQ(p.overlapY, 40);
    EXPECT_EQ(tw, 960);
    EXPECT_EQ(th, 1000);
    GetGridPartOrigin(&l, &p, &tw, &th, 0, 1, 1, 2, X, Y, 1, 2, nullptr);
    EXPECT_EQ(p.rotationCode, 3);
    EXPECT_EQ(p.x, 960);
}

TEST(GridLayout, PartRectAndPositionLookups)
{
    GridLayout l;
    const int32_t cols[2] = {0, 10};
    ASSERT_TRUE(BuildGridLayout(&l, 100, 50, 0, 0, 1, 2, cols, nullptr, 1));
    float x = 1, y = 1, tw = 1, th = 1, w = 1, h = 1;
    // The whole 1 x 2 picture is 190 x 50, made of 100 x 50 displays.
    ASSERT_TRUE(GetGridPartRect(&l, 1, 1, 0, nullptr, &x, &y, &tw, &th, &w, &h));
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_EQ(tw, 190.0f);
    EXPECT_EQ(th, 50.0f);
    EXPECT_EQ(w, 100.0f);
    EXPECT_EQ(h, 50.0f);

    // A refused lookup zeroes all six outputs, so their sum is 0.
    EXPECT_FALSE(GetGridPartRect(&l, 2, 1, 0, nullptr, &x, &y, &tw, &th, &w, &h));
    EXPECT_EQ(x + y + tw + th + w + h, 0.0f);
    // Positions outside the cells, and any position on an invalid layout, map to themselves.
    EXPECT_EQ(MapGridPosition(&l, 9), 9);
    EXPECT_EQ(MapGridPosition(&l, -1), -1);

    GridLayout invalid;
    InitGridLayout(&invalid);
    EXPECT_FALSE(GetGridPartRect(&invalid, 0, 1, 0, nullptr, &x, &y, &tw, &th, &w, &h));
    EXPECT_EQ(MapGridPosition(&invalid, 3), 3);

    // A layout read from a damaged file may claim more rows and columns than its cells: a found
    // cell is mapped as GetGridPartRect places it. 9 x 8 claimed, D 1, position 1 in slot 1
    // (row 0, column 1): 1 * 9 + (9 - 1 - 0) = 17.
    GridLayout claims72 = l;
    claims72.mosaicRows = 9;
    claims72.mosaicCols = 8;
    claims72.desktopRotation = 1;
    EXPECT_EQ(MapGridPosition(&claims72, 1), 17);
    EXPECT_TRUE(GetGridPartRect(&claims72, 1, 1, 0, nullptr, &x, &y, &tw, &th, &w, &h));
    // Billions of them, D 2, position 0 in slot 0: (R - 1) * C + (C - 1) = R * C - 1, kept to
    // its low 32 bits: R * C = 0x9F000001 * 0xFF000002 = ... 0x3D000002 mod 2^32, so 0x3D000001.
    GridLayout damaged = l;
    damaged.desktopRotation = 2;
    damaged.mosaicRows = 0x9F000001u;
    damaged.mosaicCols = 0xFF000002u;
    EXPECT_EQ(MapGridPosition(&damaged, 0), 0x3D000001);
}

TEST(GridLayout, FromTopoTakesOverlapsOfTheFirstRowAndColumn)
{
    // A 2 x 2 grid whose entries carry column overlap 10 on the second column and row overlap 7 on
    // the second row. Column overlaps are taken from the first row's overlapX and row overlaps
    // from the first column's overlapY.
    NV_MOSAIC_GRID_TOPO_V2 g{};
    g.rows = 2;
    g.columns = 2;
    g.displayCount = 4;
    g.displaySettings.width = 100;
    g.displaySettings.height = 50;
    const int32_t ov[4][2] = {{0, 0}, {10, 0}, {0, 7}, {10, 7}};
    for (int i = 0; i < 4; ++i)
    {
        g.displays[i].overlapX = ov[i][0];
        g.displays[i].overlapY = ov[i][1];
    }
    GridLayout l;
    ASSERT_TRUE(BuildGridLayoutFromTopo(&l, &g, 4, 33));
    EXPECT_EQ(l.colOverlap[1], 10);
    EXPECT_EQ(l.rowOverlap[1], 7);
    EXPECT_EQ(l.displayId, 33u);
    // The desktop rotation argument (4) is stored as given.
    EXPECT_EQ(l.desktopRotation, 4);

    // A turned Mosaic stores the overlaps the other way round in its entries.
    for (auto& d : g.displays)
        d.rotation = NV_ROTATE_90;
    ASSERT_TRUE(BuildGridLayoutFromTopo(&l, &g, 0, 33));
    EXPECT_EQ(l.mosaicRotation, 1);
    EXPECT_EQ(l.colOverlap[1], 0); // entry 1's overlapY
    EXPECT_EQ(l.rowOverlap[1], 0); // entry 2's overlapX

    g.displayCount = 3;
    // Three displays cannot fill a 2 x 2 grid, so the build is refused and valid is 0.
    EXPECT_FALSE(BuildGridLayoutFromTopo(&l, &g, 0, 33));
    EXPECT_EQ(l.valid, 0);
    g.displayCount = 64;
    g.rows = 0x10000;
    g.columns = 0x10000; // the product overflows 32 bits
    EXPECT_FALSE(BuildGridLayoutFromTopo(&l, &g, 0, 33));
    EXPECT_FALSE(BuildGridLayoutFromTopo(&l, nullptr, 0, 33));
}
