// The fast sampler (linear distance transform, maximum kept in a tree) against the literal
// algorithm: identical distance maps, chosen pixels and whole meshes.
#include "tests/mesh/Holders.h"
#include "tests/mesh/ReferenceSampling.h"
#include "tests/mesh/WarpParts.h"
#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
using meshtest::Image;
using meshtest::Floats;

bool MakeMasks(ImageBuffer& masks, ImageBuffer& map, int32_t w, int32_t h)
{
    return InitImageDescriptor(masks, w, h, kPixelGray8, 4, 0) && AllocImagePlanes(masks, true) &&
           InitImageDescriptor(map, w, h, kPixelGrayFloat, 1, 0) && AllocImagePlanes(map, false);
}

std::vector<float> MapValues(const ImageBuffer& map)
{
    std::vector<float> v;
    for (int32_t y = 0; y < map.height; ++y)
        for (int32_t x = 0; x < map.width; ++x)
            v.push_back(refmesh::MapRow(map, y)[x]);
    return v;
}

// Both builds must agree bit for bit, status included. Counts the builds that made a mesh.
int g_built = 0;
void ExpectSameMesh(const ImageBuffer& img, bool split, uint32_t spacing, const char* what)
{
    Floats fast, ref;
    int32_t sFast = -7, sRef = -7;
    const int32_t rFast = BuildWarpTriangles(fast.a, img, split, spacing, &sFast);
    const int32_t rRef = BuildWarpTrianglesWith(ref.a, img, split, spacing, &sRef, refmesh::RefSampleInteriorPoints);
    ASSERT_EQ(rFast, rRef) << what;
    ASSERT_EQ(sFast, sRef) << what;
    ASSERT_EQ(fast.a.count, ref.a.count) << what;
    g_built += rFast == 1 ? 1 : 0;
    if (fast.a.count)
    {
        ASSERT_EQ(0, std::memcmp(fast.a.data, ref.a.data, fast.a.count * sizeof(float))) << what;
    }
}
} // namespace

TEST(MeshReference, DistanceMapMatchesBruteForceOnRandomSeedMaps)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 400; ++iter)
    {
        const int32_t w = 2 + int32_t(rng() % 40), h = 2 + int32_t(rng() % 40);
        Image masks, fast, ref;
        ASSERT_TRUE(MakeMasks(masks.b, fast.b, w, h));
        ASSERT_TRUE(InitImageDescriptor(ref.b, w, h, kPixelGrayFloat, 1, 0) && AllocImagePlanes(ref.b, false));
        // Mostly free pixels with sparse chosen ones and some invalid areas; every mix appears.
        const uint32_t chosenPct = 1 + rng() % 30, invalidPct = rng() % 40;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
            {
                const uint32_t r = rng() % 100;
                refmesh::Row(masks.b, kSeedMap, y)[x] = r < chosenPct ? 0 : (r < chosenPct + invalidPct ? 128 : 255);
            }
        ASSERT_EQ(1, ComputeDistanceMap(fast.b, masks.b));
        ASSERT_EQ(1, refmesh::RefComputeDistanceMap(ref.b, masks.b));
        ASSERT_EQ(MapValues(ref.b), MapValues(fast.b)) << "iteration " << iter << " size " << w << "x" << h;
    }
}

namespace
{
// The portable loops in place of the vector kernels while it lives.
struct PortableLoops
{
    PortableLoops() { UseWideVectors(false); }
    ~PortableLoops() { UseWideVectors(true); }
};

void CompareSamplersOnRandomMasks()
{
    std::mt19937 rng(11);
    for (int iter = 0; iter < 300; ++iter)
    {
        const int32_t w = 2 + int32_t(rng() % 70), h = 2 + int32_t(rng() % 70);
        const uint32_t spacing = 1 + rng() % 9;
        Image a, b, mapA, mapB;
        ASSERT_TRUE(MakeMasks(a.b, mapA.b, w, h));
        ASSERT_TRUE(MakeMasks(b.b, mapB.b, w, h));
        // Plateaus of equal distances (few seeds on a regular lattice) test the tie rule.
        const bool lattice = iter % 3 == 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
            {
                const bool valid = rng() % 100 < 85;
                const bool chosen = lattice ? (x % 7 == 0 && y % 5 == 0) : rng() % 100 < 2;
                for (ImageBuffer* m : {&a.b, &b.b})
                {
                    refmesh::Row(*m, kValidPixelMask, y)[x] = valid ? 255 : 0;
                    refmesh::Row(*m, kChosenMask, y)[x] = valid && chosen ? 255 : 0;
                }
            }
        ASSERT_TRUE(SampleInteriorPoints(a.b, spacing));
        ASSERT_TRUE(refmesh::RefSampleInteriorPoints(b.b, spacing));
        for (int32_t y = 0; y < h; ++y)
            ASSERT_EQ(0, std::memcmp(refmesh::Row(a.b, kChosenMask, y), refmesh::Row(b.b, kChosenMask, y), size_t(w)))
                << "iteration " << iter << " row " << y;
    }
}
} // namespace

TEST(MeshReference, SamplerChoosesTheSamePixelsOnRandomMasks)
{
    CompareSamplersOnRandomMasks();
}

TEST(MeshReference, IdenticalMeshesOnRandomParts)
{
    std::mt19937 rng(3);
    g_built = 0;
    const uint32_t spacings[] = {0, 1, 2, 3, 5, 8, 13};
    for (uint32_t seed = 1; seed <= 120; ++seed)
    {
        Image img;
        const int32_t w = 8 + int32_t(rng() % 110), h = 8 + int32_t(rng() % 90);
        ASSERT_TRUE(meshtest::MakeRandomPart(img.b, w, h, seed));
        const uint32_t spacing = spacings[seed % 7];
        ExpectSameMesh(img.b, seed % 2 == 0, spacing, ("random part " + std::to_string(seed)).c_str());
    }
    EXPECT_GT(g_built, 100); // the comparison is about real meshes, not failed builds
}

namespace
{
void CompareMeshesOnRealShapedParts()
{
    struct Case
    {
        int32_t w, h;
        bool seamX, seamY, hole;
        uint32_t spacing;
    };
    const Case cases[] = {
        {320, 180, false, false, false, 10}, {320, 180, true, false, false, 10}, {320, 180, false, true, true, 7},
        {480, 270, true, true, false, 50},   {480, 270, false, false, true, 25}, {240, 320, true, false, false, 4},
        {160, 90, true, true, true, 1},
    };
    uint32_t seed = 100;
    g_built = 0;
    for (const Case& c : cases)
    {
        for (bool split : {true, false})
        {
            Image img;
            meshtest::WarpPartSpec spec;
            spec.width = c.w;
            spec.height = c.h;
            spec.seed = ++seed;
            spec.seamX = c.seamX;
            spec.seamY = c.seamY;
            spec.hole = c.hole;
            ASSERT_TRUE(meshtest::MakeWarpPart(img.b, spec));
            ExpectSameMesh(img.b, split, c.spacing, ("real part " + std::to_string(seed)).c_str());
        }
    }
    EXPECT_EQ(g_built, 14);
}
} // namespace

TEST(MeshReference, IdenticalMeshesOnRealShapedParts)
{
    CompareMeshesOnRealShapedParts();
}

TEST(MeshReference, PortableLoopsGiveTheSamePoints)
{
    PortableLoops portable;
    CompareSamplersOnRandomMasks();
    CompareMeshesOnRealShapedParts();
}

TEST(MeshReference, DistancesBeyondSinglePrecisionRoundAlike)
{
    // Squared distances above 2^24 are not all representable in single precision: the fast paths
    // must round them as the integer converted to f32 does. The second width is past the 32-bit
    // integer loops (its whole tiles' offsets would overflow) and runs the double ones.
    struct Case
    {
        int32_t w, h;
        bool wide;
    };
    const Case cases[] = {{4400, 6, true}, {4400, 6, false}, {46320, 4, true}};
    for (const Case& c : cases)
    {
        UseWideVectors(c.wide);
        const int32_t w = c.w, h = c.h;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (c.wide ? " wide" : " portable"));
        Image a, b, mapA, mapB;
        ASSERT_TRUE(MakeMasks(a.b, mapA.b, w, h));
        ASSERT_TRUE(MakeMasks(b.b, mapB.b, w, h));
        for (ImageBuffer* m : {&a.b, &b.b})
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                {
                    refmesh::Row(*m, kValidPixelMask, y)[x] = 255;
                    refmesh::Row(*m, kChosenMask, y)[x] = (x == 0 && y == 2) || (x == 3 && y == h - 1) ? 255 : 0;
                }
        ASSERT_TRUE(SampleInteriorPoints(a.b, 700));
        ASSERT_TRUE(refmesh::RefSampleInteriorPoints(b.b, 700));
        for (int32_t y = 0; y < h; ++y)
            ASSERT_EQ(0, std::memcmp(refmesh::Row(a.b, kChosenMask, y), refmesh::Row(b.b, kChosenMask, y), size_t(w)));

        Image fast, ref;
        ASSERT_TRUE(InitImageDescriptor(fast.b, w, h, kPixelGrayFloat, 1, 0) && AllocImagePlanes(fast.b, false));
        ASSERT_TRUE(InitImageDescriptor(ref.b, w, h, kPixelGrayFloat, 1, 0) && AllocImagePlanes(ref.b, false));
        ASSERT_EQ(1, ComputeDistanceMap(fast.b, b.b)); // b's seed map is filled by the reference
        ASSERT_EQ(1, refmesh::RefComputeDistanceMap(ref.b, b.b));
        ASSERT_EQ(MapValues(ref.b), MapValues(fast.b));
        // The ring update on the same map.
        ASSERT_EQ(AddMeshPoint(fast.b, w - 1, 0), refmesh::RefAddMeshPoint(ref.b, w - 1, 0));
        ASSERT_EQ(MapValues(ref.b), MapValues(fast.b));
    }
    UseWideVectors(true);
}

TEST(MeshReference, IdenticalMeshesAcrossSizesAndTesselations)
{
    // Every output float of the whole build, against the literal sampler, on parts of many shapes:
    // tiny sizes, widths and heights of every remainder, realistic and random valid areas, with and
    // without seam splitting. The part's area is bounded per tesselation so that the literal
    // sampler (a full scan per added point) stays quick.
    const uint32_t spacings[] = {0, 1, 2, 3, 5, 8, 13, 50};
    std::mt19937 rng(2024);
    int built = 0, cases = 0;
    for (int i = 0; i < 208; ++i)
    {
        const uint32_t spacing = spacings[i % 8];
        const double maxArea = spacing == 0 ? 200000.0 : std::min(150000.0, 8000.0 * spacing);
        int32_t w, h;
        if (i % 10 == 7)
        {
            w = 2 + int32_t(rng() % 6);
            h = 2 + int32_t(rng() % 6);
        }
        else
        {
            const double area = maxArea * (0.2 + 0.8 * double(rng() % 1000) / 1000.0);
            const double aspect = 0.4 + 2.0 * double(rng() % 1000) / 1000.0;
            w = std::max(2, int32_t(std::sqrt(area * aspect)));
            h = std::max(2, int32_t(area / w));
        }
        Image img;
        if (i % 3 == 0)
        {
            meshtest::WarpPartSpec spec;
            spec.width = w;
            spec.height = h;
            spec.seed = 500 + uint32_t(i);
            spec.seamX = rng() % 2 == 0;
            spec.seamY = rng() % 3 == 0;
            spec.hole = rng() % 2 == 0;
            spec.margin = 0.01 + 0.06 * double(rng() % 100) / 100.0;
            spec.wobble = 0.03 * double(rng() % 100) / 100.0;
            ASSERT_TRUE(meshtest::MakeWarpPart(img.b, spec));
        }
        else
        {
            ASSERT_TRUE(meshtest::MakeRandomPart(img.b, w, h, 900 + uint32_t(i)));
        }
        const int before = g_built;
        ExpectSameMesh(img.b, (i / 8) % 2 == 0, spacing,
                       ("case " + std::to_string(i) + " " + std::to_string(w) + "x" + std::to_string(h) +
                        " tesselation " + std::to_string(spacing))
                           .c_str());
        built += g_built - before;
        ++cases;
    }
    EXPECT_EQ(cases, 208);
    EXPECT_GT(built, 150);
}
