/*
 * Tests the Texture helpers: creation and reuse, copying, flipping and quarter turns, cropping,
 * warp bounds and rescaling, and conversion of pixels to float records. Textures are built by hand
 * with known contents, either labelled pixels carrying their own (x, y) or warp samples of four
 * floats. The output of each operation can then be checked at a few traced positions. Failing
 * calls are checked to set lastError or leave the output emptied.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "warpblend/ImageBuffer.h"
#include "warpblend/Texture.h"

namespace
{
// Owns textures made in a test and frees them at the end.
struct Tex
{
    Texture t{};
    // Freeing in the destructor releases the texture even when an ASSERT leaves the test early.
    ~Tex() { FreeTexture(t); }
};

// A format-2 texture whose pixel (x, y) holds the bytes {x, y, 0, 0}.
void MakeLabelled(Texture& t, int w, int h)
{
    // Each pixel takes 4 bytes at y * stride + x * 4. The labels are truncated to 8 bits, so they
    // stay unique only below 256 in each direction.
    ASSERT_TRUE(CreateTexture(t, kTexRgba8, w, h, 0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint8_t* p = t.data + y * t.stride + x * 4;
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = p[3] = 0;
        }
}

std::pair<int, int> LabelAt(const Texture& t, int x, int y)
{
    const uint8_t* p = t.data + y * t.stride + x * 4;
    return {p[0], p[1]};
}

// The size check makes sure the samples exactly fill the texture: 4 bytes per float, with no row
// padding.
void MakeWarp(Texture& t, int w, int h, const std::vector<float>& samples)
{
    ASSERT_TRUE(CreateTexture(t, kTexWarp, w, h, 0));
    ASSERT_EQ(samples.size() * 4, t.size);
    std::memcpy(t.data, samples.data(), t.size);
}

// Where it can be traced, the stride is the row's bytes rounded up to a multiple of 4. Format 1
// uses 3 bytes per pixel, so width 4 gives 12 and width 5 gives 15, rounded to 16. Format 5 uses
// 16 bytes per sample, so width 3 gives 48.
TEST(Texture, CreateStridesAndReuse)
{
    struct Case { uint32_t format; int w; uint32_t stride; } cases[] = {
        {1, 5, 16}, {1, 4, 12}, {6, 3, 20}, {5, 3, 48}, {8, 3, 12}, {3, 2, 24},
    };
    for (auto c : cases)
    {
        Tex t;
        ASSERT_TRUE(CreateTexture(t.t, c.format, c.w, 2, 0));
        EXPECT_EQ(t.t.stride, c.stride) << c.format;
        EXPECT_EQ(t.t.size, 2 * c.stride);
    }
    Tex t;
    ASSERT_TRUE(CreateTexture(t.t, kTexRgba8, 4, 2, 1));
    t.t.data[31] = 9;
    uint8_t* block = t.t.data;
    // A 4 x 2 texture of 4 bytes per pixel and a 2 x 1 warp of 16 bytes per sample are both 32
    // bytes.
    ASSERT_TRUE(CreateTexture(t.t, kTexWarp, 2, 1, 0)); // same 32 bytes: block and bytes kept
    EXPECT_EQ(t.t.data, block);
    EXPECT_EQ(t.t.data[31], 9);
    EXPECT_EQ(t.t.format, uint32_t(kTexWarp));

    // Both refusals, the unknown format 9 and 70000 * 70000 * 16 bytes, set kTexErrInvalid and
    // leave the earlier block in place.
    EXPECT_FALSE(CreateTexture(t.t, 9, 2, 2, 0));
    EXPECT_EQ(t.t.lastError, uint32_t(kTexErrInvalid));
    EXPECT_FALSE(CreateTexture(t.t, kTexWarp, 70000, 70000, 0)); // byte size beyond 32 bits
    EXPECT_EQ(t.t.lastError, uint32_t(kTexErrInvalid));
    EXPECT_EQ(t.t.data, block);
}

TEST(Texture, CopyAssignAndLookups)
{
    Tex a, b;
    MakeLabelled(a.t, 3, 2);
    a.t.kind = 2;
    // The copy is deep (a distinct block with equal bytes) and carries kind. Assigning null then
    // empties the target down to format 0.
    ASSERT_TRUE(CopyTexture(b.t, a.t));
    EXPECT_EQ(b.t.kind, 2u);
    EXPECT_EQ(std::memcmp(a.t.data, b.t.data, a.t.size), 0);
    EXPECT_NE(a.t.data, b.t.data);
    ASSERT_TRUE(AssignTexture(b.t, nullptr));
    EXPECT_EQ(b.t.data, nullptr);
    EXPECT_EQ(b.t.format, 0u);

    Texture bad{};
    bad.format = 11;
    // A lookup on an unknown format returns 0 and records kTexErrInvalid. A successful lookup
    // leaves lastError at 0.
    EXPECT_EQ(GetBytesPerPixel(bad), 0u);
    EXPECT_EQ(bad.lastError, uint32_t(kTexErrInvalid));
    EXPECT_EQ(GetFormatClass(a.t), uint32_t(kClass8Bit));
    EXPECT_EQ(a.t.lastError, 0u);
}

TEST(Texture, FlipRows)
{
    Tex t;
    MakeLabelled(t.t, 2, 1);
    // A single row is refused. With three rows, the first and last swap and the middle row stays
    // put.
    EXPECT_FALSE(FlipTextureRows(t.t));
    EXPECT_EQ(t.t.lastError, uint32_t(kTexErrInvalid));
    MakeLabelled(t.t, 2, 3);
    ASSERT_TRUE(FlipTextureRows(t.t));
    EXPECT_EQ(LabelAt(t.t, 1, 0).second, 2);
    EXPECT_EQ(LabelAt(t.t, 1, 1).second, 1);
    EXPECT_EQ(LabelAt(t.t, 1, 2).second, 0);
}

TEST(Texture, TurnsMatchTheTable)
{
    Tex src, cw1, cw3, ccw1, cw2, copy;
    MakeLabelled(src.t, 3, 2);
    // Turning 3 x 2 one quarter clockwise gives 2 x 3. The new top row is the source's left column
    // read bottom-up: (0, 1), then (0, 0).
    ASSERT_TRUE(RotateTextureCW(cw1.t, src.t, 1));
    ASSERT_EQ(cw1.t.width, 2);
    ASSERT_EQ(cw1.t.height, 3u);
    // Top row: bottom-left then top-left source pixel.
    EXPECT_EQ(LabelAt(cw1.t, 0, 0), std::make_pair(0, 1));
    EXPECT_EQ(LabelAt(cw1.t, 1, 0), std::make_pair(0, 0));
    EXPECT_EQ(LabelAt(cw1.t, 1, 2), std::make_pair(2, 0));

    // Three clockwise quarters must equal one counter-clockwise quarter, byte for byte.
    ASSERT_TRUE(RotateTextureCW(cw3.t, src.t, 3));
    ASSERT_TRUE(RotateTextureCCW(ccw1.t, src.t, 1));
    ASSERT_EQ(cw3.t.size, ccw1.t.size);
    EXPECT_EQ(std::memcmp(cw3.t.data, ccw1.t.data, cw3.t.size), 0);

    ASSERT_TRUE(RotateTextureCW(cw2.t, src.t, 2));
    // A half turn puts the source's bottom-right pixel (2, 1) at the top-left.
    EXPECT_EQ(LabelAt(cw2.t, 0, 0), std::make_pair(2, 1));

    // Quarter counts of 0, 4 and -1 all give a plain copy of the source.
    for (int q : {0, 4, -1})
    {
        ASSERT_TRUE(RotateTextureCCW(copy.t, src.t, q));
        EXPECT_EQ(copy.t.width, 3);
        EXPECT_EQ(std::memcmp(copy.t.data, src.t.data, src.t.size), 0);
    }
    Texture empty{};
    EXPECT_FALSE(RotateTextureCW(copy.t, empty, 1));
}

// The grid holds three floats per pixel, with size = {width, height}. A clockwise quarter writes
// the turned size {2, 3} to out.
TEST(Texture, RgbGridTurns)
{
    CRecordArray src, dst;
    InitRecordArray<float>(src);
    InitRecordArray<float>(dst);
    // 3 x 2 grid, each pixel's red = x, green = y.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (float v : {float(x), float(y), 9.0f})
                ASSERT_TRUE(AppendRecord(src, v));
    const uint32_t size[2] = {3, 2};
    uint32_t out[2] = {};
    ASSERT_TRUE(RotateRgbGridCW(dst, out, src, size, 1));
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 3u);
    const float* d = static_cast<const float*>(dst.data);
    EXPECT_EQ(d[0], 0.0f); // top-left of the turned grid is the source's bottom-left
    EXPECT_EQ(d[1], 1.0f);
    // A half turn counter-clockwise puts the source's bottom-right pixel, red 2, first.
    ASSERT_TRUE(RotateRgbGridCCW(dst, out, src, size, 2));
    EXPECT_EQ(d[0], 2.0f);

    // A size of 2 x 2 claims 4 pixels, but the source holds 6. The call is refused and dst is left
    // empty. A null out is refused as well.
    const uint32_t wrong[2] = {2, 2};
    EXPECT_FALSE(RotateRgbGridCW(dst, out, src, wrong, 1));
    EXPECT_EQ(dst.count, 0u);
    EXPECT_FALSE(RotateRgbGridCW(dst, nullptr, src, size, 1));
    Release(src);
    Release(dst);
}

TEST(Texture, WarpBoundsAndRescale)
{
    Tex w, r;
    // The third sample's valid is exactly 0.5, which is not above 0.5, so (100, 100) stays out of
    // the bounds. The other two samples give x 2..6 and y 4..8.
    MakeWarp(w.t, 3, 1, {2, 8, 1, 0, /**/ 6, 4, 0.75f, 0, /**/ 100, 100, 0.5f, 0});
    float mn[2], mx[2];
    ASSERT_TRUE(GetWarpBounds(mn, mx, w.t));
    EXPECT_EQ(mn[0], 2.0f);
    EXPECT_EQ(mn[1], 4.0f);
    EXPECT_EQ(mx[0], 6.0f);
    EXPECT_EQ(mx[1], 8.0f);

    // Onto the unit square, x' = (x - 2) / 4 and y' = (y - 4) / 4. Sample 0 at (2, 8) becomes (0,
    // 1), and sample 1's x of 6 becomes 1.
    ASSERT_TRUE(RescaleWarp(r.t, w.t, 0, 0, 1, 1, mn, mx));
    const float* s = reinterpret_cast<const float*>(r.t.data);
    EXPECT_FLOAT_EQ(s[0], 0.0f);
    EXPECT_FLOAT_EQ(s[1], 1.0f);
    EXPECT_FLOAT_EQ(s[4], 1.0f);
    EXPECT_EQ(s[8], 100.0f); // valid exactly 0.5: not valid, kept

    // Bounds of no extent are refused, since there is nothing to divide by.
    const float same[2] = {2, 4};
    EXPECT_FALSE(RescaleWarp(r.t, w.t, 0, 0, 1, 1, same, same));

    Tex none;
    MakeWarp(none.t, 1, 1, {5, 5, 0.5f, 0});
    // A map without any valid sample reports success with bounds of 0.
    ASSERT_TRUE(GetWarpBounds(mn, mx, none.t));
    EXPECT_EQ(mn[0], 0.0f);
    EXPECT_EQ(mx[1], 0.0f);
}

TEST(Texture, Crop)
{
    Tex src, part;
    MakeLabelled(src.t, 5, 4);
    // The rectangle is {x, y, w, h}. One that is one pixel wide is refused, and so is one that
    // runs past the right edge (4 + 2 > 5).
    EXPECT_FALSE(CropTexture(part.t, src.t, {0, 0, 1, 3}));
    EXPECT_FALSE(CropTexture(part.t, src.t, {4, 0, 2, 2}));
    ASSERT_TRUE(CropTexture(part.t, src.t, {3, 2, 2, 2})); // touches right and bottom edges
    EXPECT_EQ(LabelAt(part.t, 0, 0), std::make_pair(3, 2));
    EXPECT_EQ(LabelAt(part.t, 1, 1), std::make_pair(4, 3));
}

// The bitmap's bytes are stored blue, green, red and come out as red, green, blue divided by 255.
// So {0, 128, 255} gives 1, 128 / 255 ≈ 0.50196 and 0.
TEST(Texture, ConversionsToFloats)
{
    Tex bmp;
    ASSERT_TRUE(CreateTexture(bmp.t, kTexRgb8, 2, 1, 1));
    const uint8_t px[6] = {0, 128, 255, 10, 20, 30};
    std::memcpy(bmp.t.data, px, 6);
    CRecordArray f;
    InitRecordArray<float>(f);
    ASSERT_TRUE(TextureToRgbFloats(f, bmp.t));
    ASSERT_EQ(f.count, 6u);
    const float* v = static_cast<const float*>(f.data);
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_NEAR(v[1], 0.50196f, 1e-5);
    EXPECT_FLOAT_EQ(v[2], 0.0f);

    Tex w;
    MakeWarp(w.t, 1, 1, {1, 2, 1, 0});
    // A warp texture has no RGB pixels. The call is refused and f is emptied.
    EXPECT_FALSE(TextureToRgbFloats(f, w.t));
    EXPECT_EQ(f.count, 0u);
    Release(f);

    ImageBuffer img;
    InitImageBuffer(img);
    Tex w2;
    MakeWarp(w2.t, 2, 1, {1, 2, 1, 7, 3, 4, 0, 7});
    // Each sample keeps its first three floats and drops the fourth: p[3] is sample 1's x of 3,
    // and p[5] is its valid of 0.
    ASSERT_TRUE(WarpTextureToImage(img, w2.t));
    const float* p = reinterpret_cast<const float*>(ImagePlaneAt(img, 0)->data);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[3], 3.0f);
    EXPECT_EQ(p[5], 0.0f);
    EXPECT_FALSE(WarpTextureToImage(img, bmp.t));
    FreeImageBuffer(img);
}
} // namespace

namespace
{
// Float bits, so that -0 and +0 differ in an expectation.
uint32_t Bits(float f)
{
    // Copying the bytes reads the float's bits without breaking type aliasing.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Valid samples (x, 0) of one row; the first sample sets both bounds.
std::vector<float> ValidRow(const std::vector<float>& xs)
{
    std::vector<float> s;
    for (float x : xs)
        s.insert(s.end(), {x, 0.0f, 1.0f, 0.0f});
    return s;
}
} // namespace

// The bounds are updated only on a strict less or greater, so among equal values (-0 == +0) the
// first one met stays. A NaN compares false either way, so it can only enter as the first sample.
TEST(Texture, WarpBoundsFollowTheWalkOrder)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        std::vector<float> xs;
        float min, max;
    } cases[] = {
        // +0 is not below -0 nor -0 below +0: the first zero met stays, wherever it lies.
        {"plus zero first", {5, 7, 7, 7, 0.0f, -0.0f, 7, 7, 7, 7}, 0.0f, 7},
        {"minus zero first", {5, 7, 7, 7, 7, -0.0f, 7, 0.0f, 7, 7, 7}, -0.0f, 7},
        {"zero maximum", {-5, -7, -7, -0.0f, -7, 0.0f, -7, -7, -7}, -7, -0.0f},
        // A NaN first sample stays; a later one never enters.
        {"NaN first", {nan, 1, 2, 3, 4, 5, 6}, nan, nan},
        {"NaN later", {3, 1, nan, 9, 4, 2, nan, 8, 5}, 1, 9},
    };
    for (const Case& c : cases)
    {
        Tex w;
        MakeWarp(w.t, int(c.xs.size()), 1, ValidRow(c.xs));
        float mn[2], mx[2];
        ASSERT_TRUE(GetWarpBounds(mn, mx, w.t)) << c.what;
        EXPECT_EQ(Bits(mn[0]), Bits(c.min)) << c.what;
        EXPECT_EQ(Bits(mx[0]), Bits(c.max)) << c.what;
    }

    // Invalid samples play no part, also far beyond the first; x and y bound separately.
    std::vector<float> s;
    // Only samples whose index is a multiple of 3 are valid (0.9). Sample 30 is then cleared as
    // well, so x runs 0..36 and y runs 100 - 36 = 64 up to 100.
    for (int i = 0; i < 37; ++i)
        s.insert(s.end(), {float(i), float(100 - i), i % 3 == 0 ? 0.9f : 0.5f, 0});
    s[4 * 30 + 2] = 0.0f; // sample 30 (x 30, y 70) invalid
    Tex w;
    MakeWarp(w.t, 37, 1, s);
    float mn[2], mx[2];
    ASSERT_TRUE(GetWarpBounds(mn, mx, w.t));
    EXPECT_EQ(mn[0], 0.0f);
    EXPECT_EQ(mx[0], 36.0f);
    EXPECT_EQ(mn[1], 64.0f);
    EXPECT_EQ(mx[1], 100.0f);
}

TEST(Texture, CropWarpToImage)
{
    // A 3 x 2 map; the part is its right 2 x 2. Bounds (2, 4)..(6, 8) onto the unit square.
    Tex w;
    MakeWarp(w.t, 3, 2,
             {0, 0, 1, 0, /**/ 4, 8, 1, 0, /**/ 6, 4, 0.75f, 0, //
              0, 0, 1, 0, /**/ 2, 5, 1, 0, /**/ 9, 9, 0.5f, 0});
    ImageBuffer img;
    InitImageBuffer(img);
    WarpRescale unit;
    const float mn[2] = {2, 4}, mx[2] = {6, 8};
    // The rescale maps the bounds (2, 4)..(6, 8) onto the unit square, as in RescaleWarp.
    ASSERT_TRUE(MakeWarpRescale(unit, 0, 0, 1, 1, mn, mx));
    ASSERT_TRUE(CropWarpToImage(img, w.t, {1, 0, 2, 2}, &unit));
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(img.height, 2);
    const float* p = reinterpret_cast<const float*>(ImagePlaneAt(img, 0)->data);
    const std::vector<float> scaled(p, p + 12);
    // Traced: (4, 8) becomes ((4 - 2) / 4, (8 - 4) / 4) = (0.5, 1), and (6, 4) becomes (1, 0). In
    // row 1, (2, 5) becomes (0, 0.25). The invalid (9, 9, 0.5) passes through unchanged. Three
    // floats per pixel are kept.
    EXPECT_EQ(scaled, (std::vector<float>{0.5f, 1, 1, /**/ 1, 0, 0.75f, /**/ 0, 0.25f, 1, /**/ 9, 9, 0.5f}));

    ASSERT_TRUE(CropWarpToImage(img, w.t, {1, 0, 2, 2}, nullptr));
    p = reinterpret_cast<const float*>(ImagePlaneAt(img, 0)->data);
    const std::vector<float> plain(p, p + 12);
    EXPECT_EQ(plain, (std::vector<float>{4, 8, 1, /**/ 6, 4, 0.75f, /**/ 2, 5, 1, /**/ 9, 9, 0.5f}));

    // The crop's refusals; a map of no warp samples; bounds of no extent.
    EXPECT_FALSE(CropWarpToImage(img, w.t, {2, 0, 1, 2}, nullptr));
    // 2 + 2 runs past the map's width of 3.
    EXPECT_FALSE(CropWarpToImage(img, w.t, {2, 0, 2, 2}, nullptr));
    Tex bmp;
    ASSERT_TRUE(CreateTexture(bmp.t, kTexRgb8, 3, 2, 1));
    EXPECT_FALSE(CropWarpToImage(img, bmp.t, {0, 0, 2, 2}, nullptr));
    const float flat[2] = {2, 8};
    // The x bounds are both 2, so the x extent is 0 and the rescale is refused.
    EXPECT_FALSE(MakeWarpRescale(unit, 0, 0, 1, 1, mn, flat));
    FreeImageBuffer(img);
}

TEST(Texture, CropToRgbFloats)
{
    // 3 x 2 pixels stored blue, green, red; rows padded to 12 bytes.
    Tex bmp;
    ASSERT_TRUE(CreateTexture(bmp.t, kTexRgb8, 3, 2, 1));
    ASSERT_EQ(bmp.t.stride, 12u);
    // Row 0 holds black, blue 255 and green 51, then the padding bytes 9. Row 1 holds blue 102,
    // green 204 and red 255.
    const uint8_t rows[24] = {0,   0, 0, 255, 0,   0, 0, 51, 0, 9, 9, 9, //
                              102, 0, 0, 0,   204, 0, 0, 0, 255, 9, 9, 9};
    std::memcpy(bmp.t.data, rows, sizeof(rows));
    CRecordArray f;
    InitRecordArray<float>(f);
    // The crop takes columns 1..2 of both rows. Blue 255 becomes (0, 0, 1), green 51 / 255 becomes
    // 0.2, green 204 / 255 becomes 0.8, and red 255 becomes (1, 0, 0).
    ASSERT_TRUE(CropToRgbFloats(f, bmp.t, {1, 0, 2, 2}));
    const float* v = static_cast<const float*>(f.data);
    EXPECT_EQ(std::vector<float>(v, v + f.count),
              (std::vector<float>{0, 0, 1, /**/ 0, 0.2f, 0, /**/ 0, 0.8f, 0, /**/ 1, 0, 0}));

    // The same stored order kept for a texture made by the program; 16-bit channels.
    Tex wide;
    ASSERT_TRUE(CreateTexture(wide.t, kTexRgb16, 2, 2, 0));
    const uint16_t px[12] = {0, 65535, 13107, 1, 2, 3, 4, 5, 6, 65535, 0, 0};
    for (int y = 0; y < 2; ++y)
        std::memcpy(wide.t.data + y * wide.t.stride, px + y * 6, 12);
    ASSERT_TRUE(CropToRgbFloats(f, wide.t, {0, 0, 2, 2}));
    v = static_cast<const float*>(f.data);
    EXPECT_EQ(f.count, 12u);
    // Here the floats follow the stored channel order, each divided by 65535: 0, 65535 and 13107
    // become 0, 1 and 0.2.
    EXPECT_EQ(v[1], 1.0f);
    EXPECT_EQ(v[2], 0.2f);
    EXPECT_EQ(v[9], 1.0f);

    // Refused: a crop one row high, and {2, 1, 2, 2}, which runs past both the right and bottom
    // edges.
    EXPECT_FALSE(CropToRgbFloats(f, bmp.t, {0, 0, 2, 1}));
    EXPECT_FALSE(CropToRgbFloats(f, bmp.t, {2, 1, 2, 2}));
    Tex value;
    ASSERT_TRUE(CreateTexture(value.t, kTexValue32, 2, 2, 0));
    // The refusal leaves f emptied.
    EXPECT_FALSE(CropToRgbFloats(f, value.t, {0, 0, 2, 2})); // one channel
    EXPECT_EQ(f.count, 0u);
    Release(f);
}
