/*
 * Tests that the indexed inside check answers every query the same as IsInsideOutline, which walks
 * the whole edge list. Outline owns one edge array and one index. Each test appends edges with
 * Add, calls BuildOutlineIndex, then queries both checks. ExpectSameAnswers sweeps rays on and
 * just off every row and column, plus random points, and also requires that some answers are
 * inside, so an index that always says outside cannot pass.
 */
#include "warpblend/OutlineIndex.h"

#include "warpblend/Contour.h"
#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
// Owns one edge array and one index per test case, and frees both in the destructor.
struct Outline
{
    CRecordArray edges;
    OutlineIndex index;
    Outline()
    {
        InitRecordArray<ContourEdge>(edges);
        InitOutlineIndex(index);
    }
    ~Outline()
    {
        FreeOutlineIndex(index);
        Release(edges);
    }
    void Add(double x, double y, double dx, double dy)
    {
        // ASSERT_TRUE here returns only from Add, so a failed append marks the test failed but the
        // caller goes on adding.
        ASSERT_TRUE(AppendRecord(edges, ContourEdge{x, y, dx, dy}));
    }
};

// Rays on, next to and between rows, where rounding and the level-edge rule decide.
std::vector<double> Offsets()
{
    // Tiny offsets either side of a row, values near one millionth, fractions of a row, and one
    // just below the next row.
    return {0.0, 1e-12, -1e-12, 1e-9, -1e-9, 1e-7, -1e-7, 0.9e-6, -0.9e-6, 1.1e-6, 0.25, 0.5, 0.75, 1 - 1e-9};
}

// Every answer of the index against the check of every edge, over rays at and between the
// grid's rows and columns and at random places.
void ExpectSameAnswers(Outline& o, int32_t w, int32_t h, uint32_t seed)
{
    // Built once after all edges are added; an ASSERT failure here returns only from this helper.
    ASSERT_TRUE(BuildOutlineIndex(o.index, o.edges));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(-3, w + 3), uy(-3, h + 3);
    uint64_t checked = 0, inside = 0;
    auto check = [&](double x, double y)
    {
        const bool want = IsInsideOutline(o.edges, x, y);
        ASSERT_EQ(IsInsideIndexedOutline(o.index, x, y), want) << x << "," << y;
        ++checked;
        inside += want ? 1 : 0;
    };
    // Rows run from two before the grid to two after it, each shifted by every offset, with
    // columns on, a billionth either side of, and halfway between integers. A 47x30 grid gives
    // 35*14*52*4 = 101920 rays.
    for (int32_t y = -2; y <= h + 2; ++y)
        for (double dy : Offsets())
            for (int32_t x = -2; x <= w + 2; ++x)
                for (double dx : {0.0, 1e-9, -1e-9, 0.5})
                    check(x + dx, y + dy);
    // Random points reach three units past each side of the grid.
    for (int i = 0; i < 20000; ++i)
        check(ux(rng), uy(rng));
    // More than one answer in fifty must be inside.
    EXPECT_GT(inside, checked / 50); // the outlines enclose something
}

TEST(OutlineIndex, AgreesWithTheFullCheckOnPixelOutlines)
{
    // Closed outlines of random lattice points (many touching and crossing), level runs and
    // loose edges, as simplified pixel outlines give.
    for (uint32_t seed = 1; seed <= 6; ++seed)
    {
        Outline o;
        std::mt19937 rng(seed);
        // Width grows by 7 per seed, from 47 to 82, so each seed's grid differs; the height stays
        // 30.
        const int32_t w = 40 + int32_t(seed) * 7, h = 30;
        // Odd seeds take steps of 1 to 4, even seeds 1 to 40, which the clamp often flattens onto
        // the border.
        std::uniform_int_distribution<int32_t> px(0, w), py(0, h), len(1, seed % 2 ? 4 : 40);
        for (int poly = 0; poly < 30; ++poly)
        {
            const int32_t n = 3 + int32_t(rng() % 6);
            int32_t x0 = px(rng), y0 = py(rng), x = x0, y = y0;
            for (int32_t k = 0; k < n; ++k)
            {
                // Each axis stays put one time in three, and otherwise moves len either way, so
                // edges come out level, upright, diagonal or of no length.
                int32_t nx = std::clamp(x + len(rng) * (rng() % 3 == 0 ? 0 : (rng() % 2 ? 1 : -1)), 0, w);
                int32_t ny = std::clamp(y + len(rng) * (rng() % 3 == 0 ? 0 : (rng() % 2 ? 1 : -1)), 0, h);
                // The last edge returns to the start, closing every polygon.
                if (k == n - 1)
                    nx = x0, ny = y0;
                o.Add(x, y, nx - x, ny - y);
                x = nx, y = ny;
            }
        }
        o.Add(3, 5, 0, 0); // no length
        o.Add(0, 7, w, 0); // level, the whole width
        ExpectSameAnswers(o, w, h, seed);
    }
}

TEST(OutlineIndex, EdgesOffTheGridAreCheckedAll)
{
    Outline o;
    // Every corner has a fractional coordinate.
    const double poly[][2] = {{0.5, 0}, {10.25, 0.5}, {10, 10}, {0, 10.75}};
    for (int i = 0; i < 4; ++i)
        o.Add(poly[i][0], poly[i][1], poly[(i + 1) % 4][0] - poly[i][0], poly[(i + 1) % 4][1] - poly[i][1]);
    ExpectSameAnswers(o, 11, 11, 9);
    // The index's field linear is expected to be 1 for this outline.
    EXPECT_EQ(o.index.linear, 1u);
}

TEST(OutlineIndex, NoEdgesNoInside)
{
    Outline o;
    // An empty edge list still builds and answers outside.
    ASSERT_TRUE(BuildOutlineIndex(o.index, o.edges));
    EXPECT_FALSE(IsInsideIndexedOutline(o.index, 1, 1));
    o.Add(0, 0, 4, 0);
    o.Add(4, 0, -4, 4);
    o.Add(0, 4, 0, -4);
    // Rebuilding the same index after adding the triangle (0,0), (4,0), (0,4) must pick up the new
    // edges.
    ASSERT_TRUE(BuildOutlineIndex(o.index, o.edges));
    EXPECT_TRUE(IsInsideIndexedOutline(o.index, 1, 1));
    // NaN in either coordinate is never inside.
    EXPECT_FALSE(IsInsideIndexedOutline(o.index, NAN, 1));
    EXPECT_FALSE(IsInsideIndexedOutline(o.index, 1, NAN));
    // For an infinite x, only agreement with the full check is required, not a fixed answer.
    EXPECT_EQ(IsInsideIndexedOutline(o.index, -INFINITY, 1), IsInsideOutline(o.edges, -INFINITY, 1));
}
} // namespace
