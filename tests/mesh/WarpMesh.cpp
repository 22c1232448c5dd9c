#include "warpblend/WarpMesh.h"

#include "tests/mesh/Holders.h"
#include "tests/mesh/WarpParts.h"
#include "warpblend/Contour.h"
#include "warpblend/ImageBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>
#include <random>
#include <vector>

namespace
{
using meshtest::Image;
using meshtest::Floats;

// A part whose warp coordinates are the pixel grid scaled to 0..1, valid where valid(x, y).
void Fill(ImageBuffer& img, int32_t w, int32_t h, const std::function<bool(int32_t, int32_t)>& valid)
{
    ASSERT_TRUE(EnsureRgbFloatImage(img, w, h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            float* p = meshtest::Pixel(img, x, y);
            p[0] = float(x) / float(w);
            p[1] = float(y) / float(h);
            p[2] = valid(x, y) ? 1.0f : 0.0f;
        }
}

struct Mesh
{
    WarpMesh m;
    Mesh() { InitWarpMesh(m); }
    ~Mesh() { FreeWarpMesh(m); }
    const MeshVertex& V(uint32_t i) const { return *RecordAt<MeshVertex>(m.vertices, i); }
    uint32_t I(uint64_t i) const { return *RecordAt<uint32_t>(m.indices, i); }
};

int32_t BuildStatus(const ImageBuffer& img, uint32_t spacing)
{
    Mesh mesh;
    int32_t status = -1;
    const bool ok = BuildWarpMesh(mesh.m, img, true, spacing, &status);
    EXPECT_EQ(ok, status == 0);
    EXPECT_EQ(mesh.m.state, ok ? 1u : 7u);
    if (!ok)
    {
        EXPECT_EQ(mesh.m.indices.count, 0u);
        EXPECT_EQ(mesh.m.vertices.count, 0u);
        EXPECT_EQ(mesh.m.parts.count, 0u);
    }
    return status;
}

// The masks the builder hands its sampler, copied row by row.
std::vector<std::vector<uint8_t>> g_validRows, g_borderRows;
bool RecordMasks(ImageBuffer& masks, uint32_t)
{
    g_validRows.clear();
    g_borderRows.clear();
    for (int32_t y = 0; y < masks.height; ++y)
    {
        const uint64_t at = uint64_t(y) * uint64_t(masks.stride);
        const uint8_t* v = ImagePlaneAt(masks, 0)->data + at; // valid plane
        const uint8_t* b = ImagePlaneAt(masks, 2)->data + at; // border plane
        g_validRows.emplace_back(v, v + masks.width);
        g_borderRows.emplace_back(b, b + masks.width);
    }
    return true;
}

int g_allowedAllocs = 0;
bool FailAfter(uint64_t)
{
    return g_allowedAllocs-- > 0;
}
} // namespace

TEST(WarpMesh, OpenCvHeaderSizesAsPassed)
{
    EXPECT_EQ(sizeof(CvContour), 128u);
    EXPECT_EQ(sizeof(IplImage), 144u);
}

TEST(WarpMesh, StatusOfRefusedAndEmptyParts)
{
    struct Case
    {
        const char* what;
        int32_t w, h;
        std::function<bool(int32_t, int32_t)> valid;
        uint32_t spacing;
        int32_t status;
    };
    auto all = [](int32_t, int32_t) { return true; };
    const Case cases[] = {
        {"2x2 fully valid, spacing 0", 2, 2, all, 0, 81},
        {"2x2 fully valid, spacing 2", 2, 2, all, 2, 81},
        // Spacing 1 is the exception: a run of 1 divides the two-step outline run, which adds a
        // third outline point, and the three make one triangle.
        {"2x2 fully valid, spacing 1", 2, 2, all, 1, 0},
        {"2x2 fully valid, spacing 7", 2, 2, all, 7, 81},
        {"width 1", 1, 6, all, 5, 21},
        {"height 1", 6, 1, all, 5, 21},
        {"no valid pixel", 12, 9, [](int32_t, int32_t) { return false; }, 3, 81},
        // Points all on one line would crash the triangulator.
        {"one valid row", 12, 9, [](int32_t, int32_t y) { return y == 4; }, 2, 81},
        {"one valid column", 12, 9, [](int32_t x, int32_t) { return x == 0; }, 0, 81},
        {"two valid pixels", 12, 9, [](int32_t x, int32_t y) { return y == 3 && (x == 2 || x == 7); }, 1, 81},
        {"fully valid 12x9", 12, 9, all, 3, 0},
    };
    for (const Case& c : cases)
    {
        Image img;
        Fill(img.b, c.w, c.h, c.valid);
        EXPECT_EQ(BuildStatus(img.b, c.spacing), c.status) << c.what;
    }
}

// Isolated valid pixels at every other column and row, one outline chain each. More chains than a
// display part has (one for every 8 pixels, and 2^18 at least) end the build before triangulating
// with "a list cannot grow"; just under the bound it goes on. A solid corner block gives it
// triangles to keep.
TEST(WarpMesh, PartOfMoreOutlineChainsThanAnyDisplayFails)
{
    struct Case
    {
        const char* what;
        int32_t w, h;
        int32_t speckRows; // specks in rows 0 .. speckRows - 1
        int32_t status;
    };
    const Case cases[] = {
        // 513 x 512 = 262656 specks, 512 x 511 = 261632, each less the 63 that the block joins;
        // 2^18 = 262144 is more than an eighth of these parts' pixels.
        {"over 2^18", 1026, 1024, 1024, 43},
        {"under 2^18", 1024, 1022, 1022, 0},
        // 2048 x 2048 pixels allow 524288 chains: 1024 x 513 = 525312 specks are too many,
        // 1024 x 511 = 523264 are not (though more than 2^18).
        {"over an eighth of the pixels", 2048, 2048, 1026, 43},
        {"under an eighth of the pixels", 2048, 2048, 1022, 0},
    };
    for (const Case& c : cases)
    {
        const int32_t rows = c.speckRows;
        auto specks = [rows](int32_t x, int32_t y)
        { return (x % 2 == 0 && y % 2 == 0 && y < rows) || (x < 16 && y < 16); };
        Image img;
        Fill(img.b, c.w, c.h, specks);
        EXPECT_EQ(BuildStatus(img.b, 0), c.status) << c.what;
    }
}

TEST(WarpMesh, RefusesImagesThatAreNotFloatRgb)
{
    Image img;
    Fill(img.b, 8, 8, [](int32_t, int32_t) { return true; });
    img.b.sampleType = kSampleU8; // a float image declaring the wrong sample type
    EXPECT_EQ(BuildStatus(img.b, 2), 13);

    Image gray; // one float channel
    ASSERT_TRUE(InitImageDescriptor(gray.b, 8, 8, kPixelGrayFloat, 1, 0));
    ASSERT_TRUE(AllocImagePlanes(gray.b, true));
    EXPECT_EQ(BuildStatus(gray.b, 2), 13);

    Image none; // described, no plane
    ASSERT_TRUE(InitImageDescriptor(none.b, 8, 8, kPixelRgbFloat, 1, 0));
    EXPECT_EQ(BuildStatus(none.b, 2), 13);

    Image small; // a plane shorter than the descriptor says
    Fill(small.b, 8, 8, [](int32_t, int32_t) { return true; });
    small.b.height = 9;
    EXPECT_EQ(BuildStatus(small.b, 2), 13);

    Image wide; // width 1 goes with a status of its own, after the type checks
    Fill(wide.b, 1, 5, [](int32_t, int32_t) { return true; });
    wide.b.sampleType = kSampleU8;
    EXPECT_EQ(BuildStatus(wide.b, 2), 13);
}

TEST(WarpMesh, StatusTexts)
{
    const std::pair<int32_t, const char*> texts[] = {
        {0, "OK."},
        {13, "Parameter doesn't fit the action."},
        {21, "Could not find the requested object."},
        {37, "Could not create required ressource."},
        {40, "Could not create required image."},
        {43, "Could not create dynamic list."},
        {81, "Could not calculate due to empty list."},
        {134, "Undefined error."},
        {200, "Undefined error."},
        {-1, "Undefined error."},
    };
    for (auto [code, text] : texts)
        EXPECT_STREQ(MeshStatusText(code), text) << code;
}

TEST(WarpMesh, RayCastOverOutlineEdges)
{
    // A 10x10 square with a notch from the top edge down to (5, 4).
    CRecordArray edges;
    InitRecordArray<ContourEdge>(edges);
    const double poly[][2] = {{0, 0}, {4, 0}, {5, 4}, {6, 0}, {10, 0}, {10, 10}, {0, 10}};
    for (int i = 0; i < 7; ++i)
    {
        const double* a = poly[i];
        const double* b = poly[(i + 1) % 7];
        ASSERT_TRUE(AppendRecord(edges, ContourEdge{a[0], a[1], b[0] - a[0], b[1] - a[1]}));
    }
    struct Case
    {
        double x, y;
        bool inside;
    };
    const Case cases[] = {
        {5, 1, false}, // in the notch
        {5, 6, true},  // below its tip
        {2, 2, true},  {8, 8, true}, {11, 5, false}, {-1, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsInsideOutline(edges, c.x, c.y), c.inside) << c.x << "," << c.y;
    Release(edges);

    // A horizontal edge on the incentre's row counts once when it lies wholly right of it.
    struct Flat
    {
        ContourEdge e;
        bool counts;
    };
    const Flat flats[] = {
        {{5, 3, 4, 0}, true},   // right of x = 2
        {{9, 3, -4, 0}, true},  // the same edge drawn the other way
        {{1, 3, 4, 0}, false},  // starts left of x = 2
        {{5, 3, -4, 0}, false}, // ends left of it
        {{5, 4, 4, 0}, false},  // another row
        {{5, 3, 0, 0}, false},  // no length
    };
    for (const Flat& f : flats)
    {
        InitRecordArray<ContourEdge>(edges);
        ASSERT_TRUE(AppendRecord(edges, f.e));
        EXPECT_EQ(IsInsideOutline(edges, 2, 3), f.counts) << f.e.x << "," << f.e.dx;
        Release(edges);
    }
}

TEST(WarpMesh, NotchIsNotBridged)
{
    // A V-notch cut into the top of a valid square; with outline points only, every triangle has
    // three outline corners and the filter must drop those across the notch.
    const int32_t w = 60, h = 60;
    auto notch = [](double x, double y, double margin) { return y < 25 - 2 * std::fabs(x - 30) - margin; };
    auto valid = [&](int32_t x, int32_t y) { return !notch(x, y, 0); };
    Image img;
    Fill(img.b, w, h, valid);
    Mesh mesh;
    int32_t status = -1;
    ASSERT_TRUE(BuildWarpMesh(mesh.m, img.b, false, 0, &status));
    ASSERT_GT(mesh.m.indices.count, 0u);
    for (uint64_t t = 0; t < mesh.m.indices.count; t += 3)
    {
        double cx = 0, cy = 0;
        for (int k = 0; k < 3; ++k)
        {
            cx += mesh.V(mesh.I(t + k)).gridX * w / 3.0;
            cy += mesh.V(mesh.I(t + k)).gridY * h / 3.0;
        }
        EXPECT_FALSE(notch(cx, cy, 3)) << cx << "," << cy; // not across the notch
    }
}

TEST(WarpMesh, OutlinePointsOnlyWithoutSpacing)
{
    const int32_t w = 40, h = 30;
    auto valid = [](int32_t x, int32_t y) { return (x - 20) * (x - 20) + (y - 15) * (y - 15) * 2 < 300; };
    Image img;
    Fill(img.b, w, h, valid);
    Mesh coarse, fine;
    ASSERT_TRUE(BuildWarpMesh(coarse.m, img.b, false, 0, nullptr));
    ASSERT_TRUE(BuildWarpMesh(fine.m, img.b, false, 3, nullptr));
    auto isBorder = [&](const MeshVertex& v) {
        const int32_t x = int32_t(std::lround(v.gridX * w)), y = int32_t(std::lround(v.gridY * h));
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (!valid(x + dx, y + dy))
                    return true;
        return false;
    };
    for (uint64_t i = 0; i < coarse.m.vertices.count; ++i)
        EXPECT_TRUE(isBorder(coarse.V(uint32_t(i)))) << i;
    uint64_t interior = 0;
    for (uint64_t i = 0; i < fine.m.vertices.count; ++i)
        interior += isBorder(fine.V(uint32_t(i))) ? 0 : 1;
    EXPECT_GT(interior, 10u);
}

TEST(WarpMesh, ValidAndBorderMasksFollowTheThirdSample)
{
    // Valid: third sample above 0.5. Border: valid, and on the image's edge or next to a sample of
    // at most 0.5 (NaN counts as neither). Every width remainder of the 16-pixel row loop.
    const float values[] = {0.0f, 0.5f, std::nextafter(0.5f, 1.0f), 1.0f, -0.0f, NAN, -INFINITY, INFINITY, 0.75f};
    std::mt19937 rng(5);
    for (int32_t w : {2, 15, 16, 17, 33, 47, 64})
    {
        const int32_t h = 2 + int32_t(rng() % 9);
        Image img;
        ASSERT_TRUE(EnsureRgbFloatImage(img.b, w, h));
        std::vector<float> z(uint64_t(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
            {
                float* p = meshtest::Pixel(img.b, x, y);
                p[0] = float(x) / float(w);
                p[1] = float(y) / float(h);
                // Mostly valid so that most pixels have a chance to be inner ones.
                z[uint64_t(y) * w + x] = p[2] = rng() % 3 ? 1.0f : values[rng() % 9];
            }
        Floats out;
        BuildWarpTrianglesWith(out.a, img.b, false, 4, nullptr, RecordMasks);
        ASSERT_EQ(g_validRows.size(), size_t(h)) << w;
        auto at = [&](int32_t x, int32_t y) { return z[uint64_t(y) * w + x]; };
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
            {
                const bool valid = at(x, y) > 0.5f;
                bool nearLow = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                for (int32_t dy = -1; dy <= 1 && !nearLow; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        nearLow = nearLow || at(x + dx, y + dy) <= 0.5f;
                ASSERT_EQ(g_validRows[y][x], valid ? 255 : 0) << w << "x" << h << " at " << x << "," << y;
                ASSERT_EQ(g_borderRows[y][x] != 0, valid && nearLow) << w << "x" << h << " at " << x << "," << y;
            }
    }
}

TEST(WarpMesh, BuiltMeshRecords)
{
    Image img;
    meshtest::WarpPartSpec spec;
    spec.width = 120;
    spec.height = 80;
    ASSERT_TRUE(meshtest::MakeWarpPart(img.b, spec));
    Mesh mesh;
    int32_t status = -1;
    ASSERT_TRUE(BuildWarpMesh(mesh.m, img.b, true, 10, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mesh.m.state, 1u);
    ASSERT_EQ(mesh.m.parts.count, 1u);
    const MeshPart& part = *RecordAt<MeshPart>(mesh.m.parts, 0);
    EXPECT_EQ(part.reserved0, 1u);
    EXPECT_EQ(part.reserved2, 1u);
    EXPECT_EQ(part.vertexCount, mesh.m.vertices.count);
    EXPECT_EQ(part.vertexCount64, mesh.m.vertices.count);
    EXPECT_EQ(part.vertexLayout, 0x10102u);
    EXPECT_EQ(part.vertexStride, 24u);
    EXPECT_EQ(part.vertexBytes, 24u * mesh.m.vertices.count);
    EXPECT_EQ(part.indexSize, 4u);
    EXPECT_EQ(part.indexCount, mesh.m.indices.count);
    EXPECT_EQ(part.triangleCount * 3u, mesh.m.indices.count);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(part.transform[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(mesh.m.bounds.valid, 1u);
    EXPECT_EQ(0, std::memcmp(&part.bounds, &mesh.m.bounds, sizeof(MeshBounds)));
    EXPECT_GE(mesh.m.bounds.minX, 0.0f);
    EXPECT_LT(mesh.m.bounds.maxX, 1.0f);
    EXPECT_EQ(mesh.m.bounds.minZ, 0.0f);
    EXPECT_EQ(mesh.m.bounds.maxZ, 0.0f);
    for (uint64_t i = 0; i < mesh.m.vertices.count; ++i)
    {
        const MeshVertex& v = mesh.V(uint32_t(i));
        EXPECT_EQ(v.gridZ, 0.0f);
        EXPECT_EQ(v.warpZ, 1.0f); // no seam here: every vertex is sampled
        // The warp position is the sample of the vertex's pixel.
        const int32_t x = int32_t(std::lround(v.gridX * spec.width)), y = int32_t(std::lround(v.gridY * spec.height));
        EXPECT_EQ(v.warpX, meshtest::Pixel(img.b, x, y)[0]);
        EXPECT_EQ(v.warpY, meshtest::Pixel(img.b, x, y)[1]);
    }
}

TEST(WarpMesh, SeamTrianglesAreReplacedAndAppended)
{
    Image img;
    meshtest::WarpPartSpec spec;
    spec.width = 160;
    spec.height = 90;
    spec.seamX = true;
    spec.seamY = true;
    ASSERT_TRUE(meshtest::MakeWarpPart(img.b, spec));
    Mesh plain, split;
    ASSERT_TRUE(BuildWarpMesh(plain.m, img.b, false, 8, nullptr));
    ASSERT_TRUE(BuildWarpMesh(split.m, img.b, true, 8, nullptr));
    auto spans = [](const Mesh& m, uint64_t t) {
        for (int axis = 0; axis < 2; ++axis)
        {
            float lo = 2, hi = -2;
            for (int k = 0; k < 3; ++k)
            {
                const float v = axis ? m.V(m.I(t + k)).warpY : m.V(m.I(t + k)).warpX;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (hi - lo > 0.5f)
                return true;
        }
        return false;
    };
    // The split mesh begins with the plain mesh's triangles that do not span a seam, in order.
    std::vector<uint32_t> kept;
    uint64_t spanning = 0;
    for (uint64_t t = 0; t < plain.m.indices.count; t += 3)
    {
        if (spans(plain, t))
        {
            ++spanning;
            continue;
        }
        for (int k = 0; k < 3; ++k)
            kept.push_back(plain.I(t + k));
    }
    ASSERT_GT(spanning, 0u);
    ASSERT_GT(split.m.indices.count, kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        ASSERT_EQ(split.I(i), kept[i]) << i;
    // The pieces after them span no seam; their new vertices have warpZ 0.
    for (uint64_t t = kept.size(); t < split.m.indices.count; t += 3)
        EXPECT_FALSE(spans(split, t)) << t;
    EXPECT_GT(split.m.vertices.count, plain.m.vertices.count);
    for (uint64_t i = plain.m.vertices.count; i < split.m.vertices.count; ++i)
        EXPECT_EQ(split.V(uint32_t(i)).warpZ, 0.0f);
}

TEST(WarpMesh, TriangleListHasSixFloatsPerIndex)
{
    Image img;
    meshtest::WarpPartSpec spec;
    spec.width = 90;
    spec.height = 60;
    spec.seamX = true;
    ASSERT_TRUE(meshtest::MakeWarpPart(img.b, spec));
    Mesh mesh;
    ASSERT_TRUE(BuildWarpMesh(mesh.m, img.b, true, 6, nullptr));
    Floats f;
    int32_t status = -1;
    ASSERT_EQ(BuildWarpTriangles(f.a, img.b, true, 6, &status), 1);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(f.a.count, 6 * mesh.m.indices.count);
    for (uint64_t i = 0; i < mesh.m.indices.count; ++i)
    {
        const MeshVertex& v = mesh.V(mesh.I(i));
        EXPECT_EQ(f.F(6 * i + 0), v.gridX);
        EXPECT_EQ(f.F(6 * i + 1), v.gridY);
        EXPECT_EQ(f.F(6 * i + 2), v.warpX);
        EXPECT_EQ(f.F(6 * i + 3), v.warpY);
        EXPECT_EQ(f.F(6 * i + 4), 0.0f);
        EXPECT_EQ(f.F(6 * i + 5), 1.0f);
    }

    // A failed build empties the list.
    Image empty;
    Fill(empty.b, 2, 2, [](int32_t, int32_t) { return true; });
    EXPECT_EQ(BuildWarpTriangles(f.a, empty.b, true, 6, &status), 0);
    EXPECT_EQ(status, 81);
    EXPECT_EQ(f.a.count, 0u);
}

TEST(WarpMesh, RunningOutOfMemoryAnywhereFailsCleanly)
{
    Image img;
    meshtest::WarpPartSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.seamX = true;
    ASSERT_TRUE(meshtest::MakeWarpPart(img.b, spec));
    bool succeeded = false;
    int failures = 0;
    for (int allowed = 0; allowed < 400 && !succeeded; ++allowed)
    {
        Floats f;
        int32_t status = -1;
        g_allowedAllocs = allowed;
        SetRecordAllocHook(FailAfter);
        const int32_t r = BuildWarpTriangles(f.a, img.b, true, 5, &status);
        SetRecordAllocHook(nullptr);
        succeeded = r == 1;
        if (!succeeded)
        {
            ++failures;
            EXPECT_TRUE(status == 40 || status == 43) << allowed << ": " << status;
            EXPECT_EQ(f.a.count, 0u);
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 3); // the lists of the build do fail on the way
}
