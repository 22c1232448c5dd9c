#include "warpblend/MeshSampling.h"

#include "tests/mesh/Holders.h"
#include "tests/mesh/ReferenceSampling.h"
#include "warpblend/ImageBuffer.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace
{
using meshtest::Image;

using Pixels = std::set<std::pair<int32_t, int32_t>>; // (col, row)

// Flag masks with every pixel valid unless listed, and the given chosen pixels.
void MakeMasks(ImageBuffer& m, int32_t w, int32_t h, const Pixels& chosen, const Pixels& invalid = {})
{
    ASSERT_TRUE(InitImageDescriptor(m, w, h, kPixelGray8, 4, 0));
    ASSERT_TRUE(AllocImagePlanes(m, true));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            refmesh::Row(m, kValidPixelMask, y)[x] = invalid.count({x, y}) ? 0 : 255;
            refmesh::Row(m, kChosenMask, y)[x] = chosen.count({x, y}) ? 255 : 0;
        }
}

Pixels Chosen(const ImageBuffer& m)
{
    Pixels p;
    for (int32_t y = 0; y < m.height; ++y)
        for (int32_t x = 0; x < m.width; ++x)
            if (refmesh::Row(m, kChosenMask, y)[x])
                p.insert({x, y});
    return p;
}

void MakeMap(ImageBuffer& map, int32_t w, int32_t h, float value)
{
    ASSERT_TRUE(InitImageDescriptor(map, w, h, kPixelGrayFloat, 1, 0));
    ASSERT_TRUE(AllocImagePlanes(map, false));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            refmesh::MapRow(map, y)[x] = value;
}
} // namespace

TEST(MeshSampling, LargeSpacingAddsNothing)
{
    Image m;
    MakeMasks(m.b, 100, 100, {{0, 0}, {99, 99}});
    ASSERT_TRUE(SampleInteriorPoints(m.b, 1000));
    EXPECT_EQ(Chosen(m.b), (Pixels{{0, 0}, {99, 99}}));
}

TEST(MeshSampling, SpacingOneLeavesNoPixelFartherThanOne)
{
    Image m;
    MakeMasks(m.b, 23, 17, {{5, 5}}, {{10, 3}, {10, 4}, {10, 5}, {11, 5}});
    ASSERT_TRUE(SampleInteriorPoints(m.b, 1));
    const Pixels chosen = Chosen(m.b);
    for (int32_t y = 0; y < 17; ++y)
        for (int32_t x = 0; x < 23; ++x)
        {
            if (!refmesh::Row(m.b, kValidPixelMask, y)[x])
                continue;
            bool near = false;
            for (auto [cx, cy] : chosen)
                near = near || (cx - x) * (cx - x) + (cy - y) * (cy - y) <= 1;
            EXPECT_TRUE(near) << x << "," << y;
        }
    // Invalid pixels are never chosen.
    EXPECT_FALSE(chosen.count({10, 4}));
}

TEST(MeshSampling, EqualDistancesChooseTheFirstPixelInRowOrder)
{
    // Four corners at squared distance 17 from the centre: (0,0) goes first, then (8,0);
    // after them nothing is farther than 16.
    Image m;
    MakeMasks(m.b, 9, 3, {{4, 1}});
    ASSERT_TRUE(SampleInteriorPoints(m.b, 4));
    EXPECT_EQ(Chosen(m.b), (Pixels{{4, 1}, {0, 0}, {8, 0}}));
}

TEST(MeshSampling, NoFreePixelLeavesTheMapEmpty)
{
    Image m, map;
    Pixels all;
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x)
            all.insert({x, y});
    MakeMasks(m.b, 3, 3, all);
    ASSERT_TRUE(SampleInteriorPoints(m.b, 1));
    EXPECT_EQ(Chosen(m.b), all);
    // Seed map: chosen 0, free 255, invalid 128.
    MakeMasks(m.b, 3, 3, {{0, 0}}, {{2, 2}});
    ASSERT_TRUE(SampleInteriorPoints(m.b, 5));
    EXPECT_EQ(refmesh::Row(m.b, kSeedMap, 0)[0], 0);
    EXPECT_EQ(refmesh::Row(m.b, kSeedMap, 1)[1], 255);
    EXPECT_EQ(refmesh::Row(m.b, kSeedMap, 2)[2], 128);

    MakeMap(map.b, 3, 3, 7.0f);
    MakeMasks(m.b, 3, 3, all);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x)
            refmesh::Row(m.b, kSeedMap, y)[x] = 0;
    EXPECT_EQ(ComputeDistanceMap(map.b, m.b), 1);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x)
            EXPECT_EQ(refmesh::MapRow(map.b, y)[x], 0.0f);
}

TEST(MeshSampling, DistanceMapRefusals)
{
    Image masks, map;
    MakeMasks(masks.b, 6, 5, {{1, 1}});
    MakeMap(map.b, 6, 4, 3.0f); // another height
    EXPECT_EQ(ComputeDistanceMap(map.b, masks.b), 0);
    EXPECT_EQ(refmesh::MapRow(map.b, 0)[0], 0.0f); // cleared before the masks are checked

    Image three;
    ASSERT_TRUE(InitImageDescriptor(three.b, 6, 4, kPixelGray8, 3, 0));
    ASSERT_TRUE(AllocImagePlanes(three.b, true));
    EXPECT_EQ(ComputeDistanceMap(map.b, three.b), 0); // no seed plane

    Image bytes;
    MakeMasks(bytes.b, 6, 4, {});
    EXPECT_EQ(ComputeDistanceMap(bytes.b, masks.b), 0); // the map is not float
}

TEST(MeshSampling, RingUpdate)
{
    struct Case
    {
        const char* what;
        int32_t w, h, col, row;
        uint64_t result;
    };
    const Case cases[] = {
        {"corner: only the bottom row and right column of each ring", 5, 4, 0, 0, 20},
        {"middle of a 5x5 map", 5, 5, 2, 2, 25},
        {"width 1 is refused", 1, 4, 0, 0, 0},
        {"column outside", 5, 4, 5, 0, 0},
        {"negative row", 5, 4, 0, -1, 0},
    };
    for (const Case& c : cases)
    {
        Image map;
        MakeMap(map.b, c.w, c.h, 100.0f);
        EXPECT_EQ(AddMeshPoint(map.b, c.col, c.row), c.result) << c.what;
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x)
            {
                const float want = c.result ? float((x - c.col) * (x - c.col) + (y - c.row) * (y - c.row)) : 100.0f;
                EXPECT_EQ(refmesh::MapRow(map.b, y)[x], want) << c.what << " at " << x << "," << y;
            }
    }
}

TEST(MeshSampling, RingUpdateStopsAtTheFirstRingWithoutChange)
{
    // A column of zeros (invalid pixels) ends the update: the pixels right of it keep their
    // larger values although the new point is nearer.
    Image map;
    MakeMap(map.b, 7, 2, 100.0f);
    refmesh::MapRow(map.b, 0)[3] = 0;
    refmesh::MapRow(map.b, 1)[3] = 0;
    EXPECT_EQ(AddMeshPoint(map.b, 1, 0), 6u);
    const float row0[7] = {1, 0, 1, 0, 100, 100, 100};
    const float row1[7] = {2, 1, 2, 0, 100, 100, 100};
    for (int32_t x = 0; x < 7; ++x)
    {
        EXPECT_EQ(refmesh::MapRow(map.b, 0)[x], row0[x]) << x;
        EXPECT_EQ(refmesh::MapRow(map.b, 1)[x], row1[x]) << x;
    }
}

TEST(MeshSampling, OneRowMasks)
{
    // Nothing due: done. A point due: the ring update refuses a one-row map, so the sampling fails.
    Image m;
    MakeMasks(m.b, 6, 1, {{0, 0}});
    EXPECT_TRUE(SampleInteriorPoints(m.b, 5));
    MakeMasks(m.b, 6, 1, {{0, 0}});
    EXPECT_FALSE(SampleInteriorPoints(m.b, 1));
    EXPECT_EQ(refmesh::RefSampleInteriorPoints(m.b, 1), false);
}

// Parts wider than 46,340 pixels have squared distances past 2^31: each value is still the exact
// square rounded once to f32 (in [2^30, 2^31) floats step by 128, in [2^31, 2^32) by 256).
struct WideValue
{
    int32_t x;
    float value;
};
// Distances from column 0 along a row, by hand:
//   46340^2 = 2147395600 = 16776528.125 * 128 -> 2147395584
//   46341^2 = 2147488281 = 2^31 + 4633, 4633 = 18 * 256 + 25 -> 2^31 + 4608 = 2147488256
//   49152^2 = 9 * 2^28 = 2415919104 (exact)
//   49999^2 = 2499900001 = 2^31 + 352416353, 352416353 = 1376626 * 256 + 97 -> 2499899904
const WideValue kWide[] = {{1, 1.0f},
                           {4096, 16777216.0f},
                           {46340, 2147395584.0f},
                           {46341, 2147488256.0f},
                           {49152, 2415919104.0f},
                           {49999, 2499899904.0f}};
constexpr int32_t kWideW = 50000;

TEST(MeshSampling, WidePartDistanceMap)
{
    // One row, the first pixel chosen: the distance of pixel x is x^2.
    Image m, map;
    MakeMasks(m.b, kWideW, 1, {{0, 0}});
    for (int32_t x = 0; x < kWideW; ++x)
        refmesh::Row(m.b, kSeedMap, 0)[x] = x == 0 ? 0 : 255;
    MakeMap(map.b, kWideW, 1, 5.0f);
    ASSERT_EQ(ComputeDistanceMap(map.b, m.b), 1);
    EXPECT_EQ(refmesh::MapRow(map.b, 0)[0], 0.0f);
    for (const WideValue& v : kWide)
        EXPECT_EQ(refmesh::MapRow(map.b, 0)[v.x], v.value) << v.x;

    // A map plane with more rows than the map (written pixel by pixel): the same values.
    Image tall;
    MakeMap(tall.b, kWideW, 2, 5.0f);
    tall.b.height = 1;
    ASSERT_EQ(ComputeDistanceMap(tall.b, m.b), 1);
    for (const WideValue& v : kWide)
        EXPECT_EQ(refmesh::MapRow(tall.b, 0)[v.x], v.value) << v.x;
}

TEST(MeshSampling, WidePartRingUpdate)
{
    // A point at (0, 0) of a 50,000 x 2 map holding 3e9: every other pixel is lowered, row 0
    // to x^2 and row 1 to x^2 + 1 (which rounds to the same floats for these x but 1).
    Image map;
    MakeMap(map.b, kWideW, 2, 3e9f);
    EXPECT_EQ(AddMeshPoint(map.b, 0, 0), uint64_t(2 * kWideW));
    for (const WideValue& v : kWide)
    {
        EXPECT_EQ(refmesh::MapRow(map.b, 0)[v.x], v.value) << v.x;
        EXPECT_EQ(refmesh::MapRow(map.b, 1)[v.x], v.x == 1 ? 2.0f : v.value) << v.x;
    }
}

TEST(MeshSampling, WidePartSampling)
{
    // Column 0 chosen on a 50,000 x 3 part: the largest distance is 49999^2 -> 2499899904 at
    // (49999, 0). Spacing 49999 (limit the same float) adds nothing; spacing 49998 (49998^2 =
    // 2499800004 -> 2499800064) adds that pixel, after which nothing is farther than about
    // 25000 (squares near 6.25e8).
    const Pixels column = {{0, 0}, {0, 1}, {0, 2}};
    Image m;
    MakeMasks(m.b, kWideW, 3, column);
    ASSERT_TRUE(SampleInteriorPoints(m.b, 49999));
    EXPECT_EQ(Chosen(m.b), column);
    MakeMasks(m.b, kWideW, 3, column);
    ASSERT_TRUE(SampleInteriorPoints(m.b, 49998));
    EXPECT_EQ(Chosen(m.b), (Pixels{{0, 0}, {0, 1}, {0, 2}, {49999, 0}}));
}
