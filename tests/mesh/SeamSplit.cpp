#include "warpblend/SeamSplit.h"

#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
    Lists(std::initializer_list<V> corners)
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
