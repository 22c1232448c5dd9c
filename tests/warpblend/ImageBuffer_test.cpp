/*
 * Tests the image descriptor and plane helpers, each step checked against hand-worked sizes.
 * InitImageDescriptor derives stride, padding, stored format and channel count from width and
 * format. AllocImagePlane and AllocImagePlanes then size the byte blocks and row tables from that
 * descriptor. EnsureRgbFloatImage and ToIplImage build on an initialised descriptor, so each test
 * calls InitImageDescriptor first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <opencv2/core/types_c.h>

#include "warpblend/ImageBuffer.h"

namespace
{
// SetUp and TearDown wrap every test, so each starts from an initialised buffer and its planes are
// freed even when an ASSERT returns early.
struct BufferFixture : ::testing::Test
{
    ImageBuffer b;
    void SetUp() override { InitImageBuffer(b); }
    void TearDown() override { FreeImageBuffer(b); }
};

// One expected layout per format: the width passed in, then the stride, row padding, stored format
// and channel count the descriptor must hold.
struct LayoutCase
{
    uint32_t format;
    int32_t width;
    int32_t stride;
    int32_t padding;
    uint32_t storedFormat;
    int32_t channels;
};

TEST(ImageDescriptor, LayoutPerFormat)
{
    // Worked rows: format 2 (one 8-bit channel, per the IplHeader test) at width 5 needs 5 bytes,
    // padded by 3 to a stride of 8. Format 6 (three 32-bit floats) needs 5 * 12 = 60 bytes, with
    // no padding. The height is always 7, so imageSize must be 7 * stride.
    const LayoutCase cases[] = {
        {2, 5, 8, 3, 2, 1},  {2, 8, 8, 0, 2, 1},   {0, 5, 16, 1, 0, 3},   {6, 5, 60, 0, 6, 3},
        {8, 3, 12, 0, 8, 1}, {20, 5, 16, 1, 0, 3}, {37, 2, 8, 2, 0, 3},   {34, 1, 52, 0, 34, 1},
        {5, 3, 8, 2, 5, 1},  {50, 2, 16, 0, 50, 2},
    };
    for (const LayoutCase& c : cases)
    {
        ImageDescriptor d{};
        ASSERT_TRUE(InitImageDescriptor(d, c.width, 7, c.format, 0, 0)) << c.format;
        EXPECT_EQ(d.stride, c.stride) << c.format;
        EXPECT_EQ(d.rowPadding, c.padding) << c.format;
        EXPECT_EQ(d.pixelFormat, c.storedFormat) << c.format;
        EXPECT_EQ(d.channels, c.channels) << c.format;
        EXPECT_EQ(d.imageSize, 7 * c.stride) << c.format;
        EXPECT_TRUE(IsValidImageDescriptor(d)) << c.format;
    }
}

// Two kinds of refusal are shown. For format 51 and for width 0, the descriptor is left as it was,
// so width stays 99. For format 36 with fourth argument 3, the descriptor is first reset (width 0,
// planeCount -1) and then found invalid.
TEST(ImageDescriptor, RefusedArguments)
{
    ImageDescriptor d{};
    d.width = 99;
    EXPECT_FALSE(InitImageDescriptor(d, 4, 4, 51, 0, 0));
    EXPECT_EQ(d.width, 99); // untouched
    EXPECT_FALSE(InitImageDescriptor(d, 0, 4, 2, 0, 0));
    EXPECT_EQ(d.width, 99);

    EXPECT_FALSE(InitImageDescriptor(d, 4, 4, 36, 3, 0));
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.planeCount, -1);
    EXPECT_FALSE(IsValidImageDescriptor(d));

    // A last argument of 2 is accepted but stored as origin 0, while 1 is kept as origin 1 in the
    // IplHeader test.
    ASSERT_TRUE(InitImageDescriptor(d, 4, 4, 2, 0, 2));
    EXPECT_EQ(d.origin, 0u);
    // A plane that would not fit the 32-bit size fields is refused.
    EXPECT_FALSE(InitImageDescriptor(d, 100000, 100000, 7, 0, 0));
}

// The row table is built from byte size / rows: 10 / 3 gives rows at 0, 3 and 6, and 10 / 2 gives
// 0 and 5. The last argument chooses clearing, which is why the 42 survives the call with false
// and is zeroed by the call with true.
TEST(ImagePlane, RowTableAndReuse)
{
    ImagePlane p{};
    ASSERT_TRUE(AllocImagePlane(p, 10, 3, true));
    EXPECT_EQ(p.rowPointers[0], p.data);
    EXPECT_EQ(p.rowPointers[1], p.data + 3);
    EXPECT_EQ(p.rowPointers[2], p.data + 6);
    p.data[9] = 42;
    uint8_t* block = p.data;
    ASSERT_TRUE(AllocImagePlane(p, 10, 2, false)); // same size: block and bytes stay, table rebuilt
    EXPECT_EQ(p.data, block);
    EXPECT_EQ(p.data[9], 42);
    EXPECT_EQ(p.rows, 2u);
    EXPECT_EQ(p.rowPointers[1], p.data + 5);
    ASSERT_TRUE(AllocImagePlane(p, 10, 0, true));
    EXPECT_EQ(p.rowPointers, nullptr);
    EXPECT_EQ(p.data[9], 0);
    ASSERT_TRUE(AllocImagePlane(p, 0, 3, true));
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.byteSize, 0u);
}

// Each plane is stride 8 * 3 rows = 24 bytes. Setting planeCount and calling AllocImagePlanes
// again resizes the set. Shrinking keeps plane 0 but clears its bytes and state. A negative count
// is normalised to -1 with no planes and no selection.
TEST_F(BufferFixture, PlaneCountsAndRelease)
{
    ASSERT_TRUE(InitImageDescriptor(b, 5, 3, 2, 0, 0));
    ASSERT_TRUE(AllocImagePlanes(b, true));
    EXPECT_EQ(ImagePlaneCount(b), 1u);
    b.selectedPlane = 0;

    b.planeCount = 4;
    ASSERT_TRUE(AllocImagePlanes(b, true));
    ASSERT_EQ(ImagePlaneCount(b), 4u);
    for (uint64_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(ImagePlaneAt(b, i)->byteSize, 24u);
        EXPECT_EQ(ImagePlaneAt(b, i)->rows, 3u);
    }
    ImagePlaneAt(b, 0)->data[0] = 7;
    ImagePlaneAt(b, 0)->state = -3;
    b.planeCount = 2;
    ASSERT_TRUE(AllocImagePlanes(b, true));
    EXPECT_EQ(ImagePlaneCount(b), 2u);
    EXPECT_EQ(ImagePlaneAt(b, 0)->data[0], 0); // kept plane cleared
    EXPECT_EQ(ImagePlaneAt(b, 0)->state, 0);

    b.planeCount = -5;
    ASSERT_TRUE(AllocImagePlanes(b, false));
    EXPECT_EQ(b.planeCount, -1);
    EXPECT_EQ(ImagePlaneCount(b), 0u);
    EXPECT_EQ(b.selectedPlane, -1);

    b.selectedPlane = 0;
    ReleaseImagePlanes(b); // nothing to release: selectedPlane stays
    EXPECT_EQ(b.selectedPlane, 0);
}

// A 4 x 3 image of three floats is 4 * 3 * 12 = 144 bytes. A second call with the same size keeps
// the data. A buffer of another format (48 bytes) is re-made as format 6 with 144 bytes, and a
// zero width is refused.
TEST_F(BufferFixture, EnsureRgbFloatImageKeepsOrReplaces)
{
    ASSERT_TRUE(EnsureRgbFloatImage(b, 4, 3));
    EXPECT_EQ(b.selectedPlane, 0);
    EXPECT_EQ(b.imageSize, 144);
    float* px = reinterpret_cast<float*>(ImagePlaneAt(b, 0)->data);
    px[5] = 2.5f;
    ASSERT_TRUE(EnsureRgbFloatImage(b, 4, 3));
    EXPECT_EQ(reinterpret_cast<float*>(ImagePlaneAt(b, 0)->data)[5], 2.5f);

    FreeImageBuffer(b);
    InitImageBuffer(b);
    ASSERT_TRUE(InitImageDescriptor(b, 4, 3, 8, 1, 0));
    ASSERT_TRUE(AllocImagePlanes(b, true));
    EXPECT_EQ(ImagePlaneAt(b, 0)->byteSize, 48u);
    ASSERT_TRUE(EnsureRgbFloatImage(b, 4, 3));
    EXPECT_EQ(b.pixelFormat, 6u);
    EXPECT_EQ(ImagePlaneAt(b, 0)->byteSize, 144u);
    EXPECT_FALSE(EnsureRgbFloatImage(b, 0, 3));
}

// The header is pre-filled with 0x5a bytes so that the test can see what a refusal resets: nSize
// and imageData come back zero. When the call succeeds, imageData stays null because no planes
// were allocated. The header's widthStep is the stride of 8 and imageSize is 8 * 3 = 24.
TEST_F(BufferFixture, IplHeader)
{
    IplImage h;
    std::memset(&h, 0x5a, sizeof(h));
    ASSERT_TRUE(InitImageDescriptor(b, 5, 3, 3, 0, 0));
    EXPECT_FALSE(ToIplImage(h, b));
    EXPECT_EQ(h.nSize, 0);
    EXPECT_EQ(h.imageData, nullptr);

    ASSERT_TRUE(InitImageDescriptor(b, 5, 3, 2, 0, 1));
    ASSERT_TRUE(ToIplImage(h, b));
    EXPECT_EQ(h.nSize, int(sizeof(IplImage)));
    EXPECT_EQ(h.depth, IPL_DEPTH_8U);
    EXPECT_EQ(h.widthStep, 8);
    EXPECT_EQ(h.imageSize, 24);
    EXPECT_EQ(h.origin, 1);
    EXPECT_EQ(h.align, 4);
    EXPECT_EQ(std::memcmp(h.colorModel, "GRAY", 4), 0);
    EXPECT_EQ(h.imageData, nullptr);

    ASSERT_TRUE(InitImageDescriptor(b, 5, 3, 6, 0, 0));
    ASSERT_TRUE(ToIplImage(h, b));
    EXPECT_EQ(h.depth, IPL_DEPTH_32F);
    EXPECT_EQ(h.nChannels, 3);
    EXPECT_EQ(std::memcmp(h.channelSeq, "BGR", 4), 0);
    EXPECT_FALSE(ToIplImage(nullptr, &b));
}
} // namespace
