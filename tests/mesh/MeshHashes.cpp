// The builder's output on a fixed set of parts, as hashes of its vertex and index arrays taken
// from a build known to be right: a change of the builder's inner workings must leave every
// triangle and vertex of these parts as it was, bit for bit.
#include "tests/mesh/Holders.h"
#include "tests/mesh/HostileParts.h"
#include "tests/mesh/WarpParts.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
// One step of 64-bit FNV-1a: each byte is XORed into h, then h is multiplied by the FNV prime.
// Because h is passed in and returned, successive calls chain into one hash. With n = 0 the loop
// reads nothing, so a null pointer with zero length is never dereferenced.
uint64_t Fnv(uint64_t h, const void* data, uint64_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Status, vertices and indices of one build.
uint64_t MeshHash(const ImageBuffer& img, bool split, uint32_t spacing)
{
    // The mesh is initialised before the build so that FreeWarpMesh below has a defined object to
    // release, even when the build fails.
    WarpMesh mesh;
    InitWarpMesh(mesh);
    // If the builder leaves status unwritten, the hash still covers a fixed -1.
    int32_t status = -1;
    const bool ok = BuildWarpMesh(mesh, img, split, spacing, &status);
    // Standard FNV-1a 64-bit offset basis; the hash covers status, result, counts and raw bytes,
    // in that order.
    uint64_t h = 0xcbf29ce484222325ull;
    h = Fnv(h, &status, sizeof(status));
    h = Fnv(h, &ok, sizeof(ok));
    // Each count is hashed before its array. Vertex and index bytes that happen to concatenate the
    // same still give different hashes when the split between the arrays differs.
    h = Fnv(h, &mesh.vertices.count, sizeof(uint64_t));
    h = Fnv(h, mesh.vertices.data, mesh.vertices.count * sizeof(MeshVertex));
    h = Fnv(h, &mesh.indices.count, sizeof(uint64_t));
    h = Fnv(h, mesh.indices.data, mesh.indices.count * sizeof(uint32_t));
    // Freed only after the arrays have been read into h.
    FreeWarpMesh(mesh);
    return h;
}

// Part (cx, cy) of the 2 x 2 sample warp map that warpgen writes.
bool SamplePart(ImageBuffer& img, int32_t cx, int32_t cy)
{
    warpgen::GridSpec grid;
    // The expected hashes of the sample cases depend on these overlaps; changing them changes
    // every sample hash.
    grid.overlapX = 200;
    grid.overlapY = 100;
    const warpgen::SampleRows rows(grid);
    // The image is one cell of the grid, not the whole sample map.
    if (!EnsureRgbFloatImage(img, grid.cellWidth, grid.cellHeight))
        return false;
    // Rows from Warp carry 4 floats per pixel across the full map width.
    std::vector<float> row(size_t(rows.Width()) * 4);
    for (int32_t y = 0; y < grid.cellHeight; ++y)
    {
        // The absolute map row is cy * cellHeight + y. It is widened to 64 bits before the
        // multiply.
        rows.Warp(int64_t(cy) * grid.cellHeight + y, row.data());
        // Only the first 3 of each pixel's 4 floats are copied. They are taken from column cx *
        // cellWidth + x, so cell cx = 1 starts at map column cellWidth.
        for (int32_t x = 0; x < grid.cellWidth; ++x)
            std::memcpy(meshtest::Pixel(img, x, y),
                        &row[(size_t(cx) * size_t(grid.cellWidth) + size_t(x)) * 4], 3 * sizeof(float));
    }
    return true;
}

// A named build: make fills the image, and split and spacing are passed unchanged to
// BuildWarpMesh.
struct Case
{
    std::string name;
    std::function<bool(ImageBuffer&)> make;
    bool split;
    uint32_t spacing;
};

std::vector<Case> Cases()
{
    std::vector<Case> c;
    // Returns a generator that captures its spec by value, so each case rebuilds the same part
    // whenever it runs.
    auto warpPart = [](int32_t w, int32_t h, uint32_t seed, bool seam, bool hole)
    {
        return [=](ImageBuffer& img)
        {
            meshtest::WarpPartSpec s;
            s.width = w;
            s.height = h;
            s.seed = seed;
            s.seamX = s.seamY = seam;
            s.hole = hole;
            return meshtest::MakeWarpPart(img, s);
        };
    };
    c.push_back({"part1080", warpPart(1920, 1080, 42, false, false), true, 50});
    c.push_back({"part1080/10", warpPart(1920, 1080, 42, false, false), true, 10});
    c.push_back({"part1080seam", warpPart(1920, 1080, 42, true, false), true, 50});
    c.push_back({"part1080seam/simple", warpPart(1920, 1080, 42, true, false), false, 50});
    c.push_back({"part480hole", warpPart(480, 270, 3, false, true), true, 20});
    // Unlike part480hole, this case sets both seams and uses spacing 0.
    c.push_back({"part480hole/0", warpPart(480, 270, 3, true, true), true, 0});
    // Split is off when the seed is a multiple of 3, and spacing is 10 for odd seeds, e.g. seed 6
    // gives unsplit with spacing 50.
    for (uint32_t seed = 1; seed <= 12; ++seed)
        c.push_back({"random" + std::to_string(seed),
                     [seed](ImageBuffer& img) { return meshtest::MakeRandomPart(img, 160, 120, seed); },
                     seed % 3 != 0, seed % 2 ? 10u : 50u});
    // Each hostile kind is built at 150 x 100 with seed 5, once at spacing 50 and once at 4, named
    // like "Checker/4".
    for (uint32_t kind = 0; kind < meshtest::kHostileKinds; ++kind)
        for (uint32_t spacing : {50u, 4u})
            c.push_back({std::string(meshtest::HostileKindName(kind)) + "/" + std::to_string(spacing),
                         [kind](ImageBuffer& img)
                         { return meshtest::MakeHostilePart(img, kind, 150, 100, 5); },
                         true, spacing});
    // Single outline chains of many points, and a realistic part with many small ones.
    for (uint32_t kind : {meshtest::kHostileComb, meshtest::kHostileCombRows, meshtest::kHostileSnake})
        c.push_back({std::string(meshtest::HostileKindName(kind)) + "/600",
                     [kind](ImageBuffer& img) { return meshtest::MakeHostilePart(img, kind, 600, 400, 5); }, true,
                     50});
    c.push_back({"part640dust", [](ImageBuffer& img)
                 {
                     meshtest::WarpPartSpec s;
                     s.width = 640;
                     s.height = 360;
                     s.seed = 9;
                     s.dust = 0.04;
                     return meshtest::MakeWarpPart(img, s);
                 },
                 true, 50});
    // Cell c maps to (c % 2, c / 2). Cell 2 is built without split, and cell 3 uses spacing 10.
    for (int32_t cell = 0; cell < 4; ++cell)
        c.push_back({"sample" + std::to_string(cell),
                     [cell](ImageBuffer& img) { return SamplePart(img, cell % 2, cell / 2); }, cell != 2,
                     cell == 3 ? 10u : 50u});
    return c;
}

// Taken from the builder as it was before its search structures went in (the combs, snakes and the
// dusty part: before the builder's work on single long chains).
const char* const kExpected[][2] = {
    {"part1080", "0xfe272c1618f1f53d"},         {"part1080/10", "0x637dbbd25cc740b0"},
    {"part1080seam", "0xc384741022e7c80e"},     {"part1080seam/simple", "0x39df418884b45df3"},
    {"part480hole", "0xaa045e7f90af160e"},      {"part480hole/0", "0x5d0e2a9191ebf92b"},
    {"random1", "0xfd959b3da4152da1"},          {"random2", "0x77afa1fe4a7e0e7c"},
    {"random3", "0x689653dc5531fe7f"},          {"random4", "0xe734286888df0497"},
    {"random5", "0x3cfad132ae08bb2c"},          {"random6", "0x12f1b725759e6a37"},
    {"random7", "0xed148fba1a827575"},          {"random8", "0x23da5357030dc130"},
    {"random9", "0xdf56bb7d97e918ae"},          {"random10", "0x64c4c79895a7f00c"},
    {"random11", "0xf5321dfdf052eab0"},         {"random12", "0xa4289c4bcfb7be16"},
    {"Random10/50", "0xe220783e00d65c8d"},      {"Random10/4", "0x5c289d367a1fc29f"},
    {"Random50/50", "0x2a73954d4486940b"},      {"Random50/4", "0xe106652329736318"},
    {"Random90/50", "0x6eb90a2a9233ac17"},      {"Random90/4", "0xdfb83e1d2f8cefb4"},
    {"RandomSamples/50", "0x923445fa2c7d9d4e"}, {"RandomSamples/4", "0xeaf499e80cd14eef"},
    {"Checker/50", "0x097e1243edc5bf36"},       {"Checker/4", "0xcfeb18c0c979165d"},
    {"StripesX/50", "0x05fc56322cf5d4dc"},      {"StripesX/4", "0x05fc56322cf5d4dc"},
    {"StripesY/50", "0x05fc56322cf5d4dc"},      {"StripesY/4", "0x05fc56322cf5d4dc"},
    {"SaltPepper/50", "0x4c4821a8b7647249"},    {"SaltPepper/4", "0x7f7c2fcc76d5bca2"},
    {"NoiseBits/50", "0xfb251a209752e4f4"},     {"NoiseBits/4", "0x7c918eb18ddd6688"},
    {"Comb/50", "0x7ec54ab80e597de5"},          {"Comb/4", "0x26db81f19ecc0d08"},
    {"CombRows/50", "0x50c0eb5810af4c41"},      {"CombRows/4", "0x182886f1067ce5be"},
    {"Snake/50", "0x63462fc26e0ee766"},         {"Snake/4", "0x09c977581068a4f1"},
    {"Comb/600", "0xaaf05b1afade9fc8"},         {"CombRows/600", "0xbbb098c0463f8b19"},
    {"Snake/600", "0x291fdaec18ee95f5"},        {"part640dust", "0x8062257c4da91a6f"},
    {"sample0", "0xdc3e2311dec274af"},          {"sample1", "0x351e089194473fcc"},
    {"sample2", "0x0ab6d5d042fe825e"},          {"sample3", "0x9398566a191e564d"},
};

// Linear search by name. A case missing from the table gets 0, so it fails and the failure message
// shows its hash.
uint64_t Expected(const std::string& name)
{
    for (const auto& e : kExpected)
        if (name == e[0])
            return std::stoull(e[1], nullptr, 16);
    return 0;
}

TEST(MeshHashes, OutputOfFixedPartsIsUnchanged)
{
    for (const Case& c : Cases())
    {
        // A fresh Image per case; its planes are released at the end of each iteration.
        meshtest::Image img;
        // An image that cannot be made stops the whole test, not only this case.
        ASSERT_TRUE(c.make(img.b)) << c.name;
        const uint64_t h = MeshHash(img.b, c.split, c.spacing);
        // The actual hash is printed in the table's hex form, ready to compare with or copy into
        // kExpected.
        EXPECT_EQ(h, Expected(c.name)) << c.name << std::hex << " 0x" << h;
    }
}
} // namespace
