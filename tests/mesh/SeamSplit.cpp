#include "warpblend/SeamSplit.h"

#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
// Build layout {warpX, warpY, warpZ, gridX, gridY, 1}.
struct V
{
    float f[6];
};

struct Lists
{
    CRecordArray indices;
    CRecordArray vertices;
    Lists(std::initializer_list<V> corners) : Lists(std::vector<V>(corners)) {}
    explicit Lists(const std::vector<V>& corners)
    {
        InitRecordArray<uint32_t>(indices);
        InitRecordArray<MeshVertex>(vertices);
        for (const V& v : corners)
        {
            MeshVertex m;
            std::memcpy(&m, v.f, sizeof(m));
            EXPECT_TRUE(AppendRecord(vertices, m));
        }
    }
    ~Lists()
    {
        Release(indices);
        Release(vertices);
    }
    std::vector<uint32_t> Indices() const
    {
        const uint32_t* p = static_cast<const uint32_t*>(indices.data);
        return std::vector<uint32_t>(p, p + indices.count);
    }
    const float* Vertex(uint32_t i) const { return &RecordAt<MeshVertex>(vertices, i)->gridX; }
};

// Sum of the absolute areas of the written pieces: a hole makes it smaller, a piece written
// twice larger. Translation-invariant, so each piece's own shift into 0..1 does not matter.
double PieceArea(const Lists& l)
{
    const std::vector<uint32_t> idx = l.Indices();
    double sum = 0;
    for (size_t t = 0; t + 2 < idx.size(); t += 3)
    {
        const float* a = l.Vertex(idx[t]);
        const float* b = l.Vertex(idx[t + 1]);
        const float* c = l.Vertex(idx[t + 2]);
        sum += std::fabs((double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(c[0]) - a[0]) * (double(b[1]) - a[1])) / 2;
    }
    return sum;
}

// Area of the triangle after unwrapping corners 1 and 2 to within 0.5 of corner 0.
double UnwrappedArea(const float (&c)[3][2])
{
    double p[3][2];
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 2; ++a)
        {
            p[k][a] = c[k][a];
            if (k > 0 && p[k][a] - c[0][a] > 0.5)
                p[k][a] -= 1;
            else if (k > 0 && p[k][a] - c[0][a] < -0.5)
                p[k][a] += 1;
        }
    return std::fabs((p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1])) / 2;
}

Lists FromCorners(const float (&c)[3][2])
{
    return Lists(std::vector<V>{{{c[0][0], c[0][1], 1, 0, 0, 1}}, {{c[1][0], c[1][1], 1, 1, 0, 1}},
                                {{c[2][0], c[2][1], 1, 0, 1, 1}}});
}

bool FailAll(uint64_t)
{
    return false;
}
} // namespace

TEST(SeamSplit, NarrowTriangleIsLeftAlone)
{
    Lists l({{{0.9f, 0.1f, 1, 0, 0, 1}}, {{0.95f, 0.1f, 1, 1, 0, 1}}, {{0.92f, 0.2f, 1, 0, 1, 1}}});
    EXPECT_EQ(SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0), 0);
    EXPECT_EQ(l.indices.count, 0u);
    EXPECT_EQ(l.vertices.count, 3u);
}

TEST(SeamSplit, TriangleAcrossTheXSeam)
{
    Lists l({{{0.95f, 0.1f, 1, 0, 0, 1}}, {{0.05f, 0.1f, 1, 1, 0, 1}}, {{0.9f, 0.2f, 1, 0, 1, 1}}});
    ASSERT_EQ(SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0), 1);
    // Left piece: corner 0, both cut points at x 1.0, corner 2; right piece shifted by -1 with
    // corner 1's own vertex.
    EXPECT_EQ(l.Indices(), (std::vector<uint32_t>{0, 3, 4, 0, 4, 2, 5, 1, 6}));
    ASSERT_EQ(l.vertices.count, 7u);
    struct Expect
    {
        uint32_t index;
        float x, y, gx, gy;
    };
    const Expect expected[] = {
        {3, 1.0f, 0.1f, 0.5f, 0.0f},
        {4, 1.0f, 0.1f + 0.1f / 3, 2.0f / 3, 1.0f / 3},
        {5, 0.0f, 0.1f, 0.5f, 0.0f},
        {6, 0.0f, 0.1f + 0.1f / 3, 2.0f / 3, 1.0f / 3},
    };
    for (const Expect& e : expected)
    {
        const float* v = l.Vertex(e.index);
        EXPECT_NEAR(v[0], e.x, 1e-5) << e.index;
        EXPECT_NEAR(v[1], e.y, 1e-5) << e.index;
        EXPECT_EQ(v[2], 0.0f) << e.index; // z of new vertices
        EXPECT_NEAR(v[3], e.gx, 1e-5) << e.index;
        EXPECT_NEAR(v[4], e.gy, 1e-5) << e.index;
        EXPECT_EQ(v[5], 1.0f) << e.index;
    }
}

TEST(SeamSplit, CornerOnTheSeamGetsAVertexPerPiece)
{
    // Corner 1 (0.0) unwraps to exactly 1.0, the seam; corner 2 (0.05) to 1.05.
    Lists l({{{0.95f, 0.1f, 1, 0, 0, 1}}, {{0.0f, 0.2f, 1, 1, 0, 1}}, {{0.05f, 0.1f, 1, 0, 1, 1}}});
    ASSERT_EQ(SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0), 1);
    EXPECT_EQ(l.Indices(), (std::vector<uint32_t>{0, 3, 4, 5, 2, 6}));
    EXPECT_EQ(l.Vertex(3)[0], 1.0f); // corner 1 in the left piece
    EXPECT_EQ(l.Vertex(5)[0], 0.0f); // and in the right piece
    EXPECT_EQ(l.Vertex(3)[3], 1.0f);
    EXPECT_EQ(l.Vertex(5)[3], 1.0f);
}

TEST(SeamSplit, BothSeamsCrossingInside)
{
    Lists l({{{0.9f, 0.9f, 1, 0, 0, 1}}, {{0.2f, 0.9f, 1, 1, 0, 1}}, {{0.9f, 0.2f, 1, 0, 1, 1}}});
    ASSERT_EQ(SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0), 1);
    EXPECT_EQ(l.indices.count, 21u); // pieces of 4, 4, 4 and 3 points
    // One seam corner vertex per piece, at (1, 1) shifted as the piece needs.
    int corners = 0;
    for (uint32_t i = 3; i < l.vertices.count; ++i)
    {
        const float* v = l.Vertex(i);
        EXPECT_EQ(v[2], 0.0f);
        EXPECT_GE(v[0], 0.0f);
        EXPECT_LE(v[0], 1.0f);
        EXPECT_GE(v[1], 0.0f);
        EXPECT_LE(v[1], 1.0f);
        if ((v[0] == 0.0f || v[0] == 1.0f) && (v[1] == 0.0f || v[1] == 1.0f))
        {
            ++corners;
            // Halfway between the x-seam cut points, whose grid values are (1/3, 0) and (1/3, 2/3).
            EXPECT_NEAR(v[3], 1.0f / 3, 1e-5);
            EXPECT_NEAR(v[4], 1.0f / 3, 1e-5);
        }
    }
    EXPECT_EQ(corners, 4);
    // Every piece lies on one side of both seams: no triangle spans more than 0.5.
    const auto idx = l.Indices();
    for (size_t t = 0; t < idx.size(); t += 3)
        for (int axis = 0; axis < 2; ++axis)
        {
            const float a = l.Vertex(idx[t])[axis], b = l.Vertex(idx[t + 1])[axis], c = l.Vertex(idx[t + 2])[axis];
            EXPECT_LE(std::max({a, b, c}) - std::min({a, b, c}), 0.5f) << t;
        }
}

TEST(SeamSplit, NoMemoryWritesNothing)
{
    Lists l({{{0.95f, 0.1f, 1, 0, 0, 1}}, {{0.05f, 0.1f, 1, 1, 0, 1}}, {{0.9f, 0.2f, 1, 0, 1, 1}}});
    SetRecordAllocHook(FailAll);
    const int32_t r = SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0);
    SetRecordAllocHook(nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(l.indices.count, 0u);
    EXPECT_EQ(l.vertices.count, 3u);
}

// Corners exactly on a seam (0 or 1 after unwrapping) while the other seam crosses the triangle.
TEST(SeamSplit, PiecesCoverTheTriangleWithCornersOnTheSeams)
{
    struct Case
    {
        const char* what;
        float c[3][2];
        double area; // of the unwrapped triangle, by hand
        uint64_t triangles;
    };
    const Case cases[] = {
        // Unwrapped: (0.95, 0.2), (1.375, 0), (1, -0.25); u = 1, v = 0. Corner 2 lies on the x
        // seam and makes no cut point, corner 1 on the y seam: the seams still cross inside, at
        // (1, 0). Area |0.425 * -0.45 - -0.2 * 0.05| / 2 = 0.090625; pieces of 3, 3, 4 and 3 points.
        {"corners on both seams, crossing inside", {{0.95f, 0.2f}, {0.375f, 0.0f}, {0.0f, 0.75f}}, 0.090625, 5},
        // Unwrapped: (0, 0), (0, -0.032), (-0.045, 0): corner 0 is the seam corner itself; the
        // one piece is the triangle, 0.032 * 0.045 / 2 = 0.00072, with no piece of no area.
        {"corner on the seam crossing", {{0.0f, 0.0f}, {0.0f, 0.968f}, {0.955f, 0.0f}}, 0.00072, 1},
        // Unwrapped: (0.75, 1), (1 + 2^-52, 1.09375), (1.125, 0.875); u = 1, v = 1. Corner 1 is
        // snapped to the x seam, and the edge to it is cut at its own place first, so the first
        // two x-seam points share their y. Area |0.25 * -0.125 - 0.09375 * 0.375| / 2 = 0.033203125
        // (the pieces' count includes slivers of no area at the doubled point: not pinned).
        {"corner next to the x seam", {{0.75f, 1.0f}, {1.5e-16f, 0.09375f}, {0.125f, 0.875f}}, 0.033203125, 0},
    };
    for (const Case& c : cases)
    {
        Lists l = FromCorners(c.c);
        ASSERT_EQ(SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0), 1) << c.what;
        EXPECT_NEAR(PieceArea(l), c.area, 1e-6) << c.what;
        if (c.triangles)
        {
            EXPECT_EQ(l.indices.count, 3 * c.triangles) << c.what;
        }
    }
}

TEST(SeamSplit, RandomTrianglesAcrossTheSeamsAreCoveredOnce)
{
    // Coordinates exactly 0 or 1 half of the time (so corners on a seam and on the crossing are
    // common), on a 1/64 grid or arbitrary otherwise. Every written piece counts with its
    // absolute area, so holes and pieces written twice both show.
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<float> any(0.0f, 1.0f);
    auto coordinate = [&]() -> float {
        switch (rng() % 6)
        {
        case 0:
        case 1: return 0.0f;
        case 2: return 1.0f;
        case 3: return float(rng() % 65) / 64.0f;
        default: return any(rng);
        }
    };
    int split = 0, onSeam = 0, onCrossing = 0;
    for (int iter = 0; iter < 60000; ++iter)
    {
        float c[3][2];
        bool seamCorner = false, crossingCorner = false;
        for (auto& corner : c)
        {
            corner[0] = coordinate();
            corner[1] = coordinate();
            const bool x01 = corner[0] == 0.0f || corner[0] == 1.0f, y01 = corner[1] == 0.0f || corner[1] == 1.0f;
            seamCorner = seamCorner || x01 || y01;
            crossingCorner = crossingCorner || (x01 && y01);
        }
        Lists l = FromCorners(c);
        const int32_t r = SplitSeamTriangle(l.indices, l.vertices, 0, 1, 2, 0);
        ASSERT_GE(r, 0);
        if (r == 0)
            continue;
        ++split;
        onSeam += seamCorner ? 1 : 0;
        onCrossing += crossingCorner ? 1 : 0;
        // Single-precision rounding of the pieces' corners, no more.
        ASSERT_NEAR(PieceArea(l), UnwrappedArea(c), 1e-6)
            << "(" << c[0][0] << ", " << c[0][1] << ") (" << c[1][0] << ", " << c[1][1] << ") (" << c[2][0] << ", "
            << c[2][1] << ")";
        for (uint32_t i : l.Indices())
            for (int a = 0; a < 2; ++a)
            {
                ASSERT_GE(l.Vertex(i)[a], 0.0f);
                ASSERT_LE(l.Vertex(i)[a], 1.0f);
            }
    }
    // The draw really exercised the seams.
    EXPECT_GT(split, 20000);
    EXPECT_GT(onSeam, split / 2);
    EXPECT_GT(onCrossing, split / 10);
}
