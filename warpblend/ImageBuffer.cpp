/*
 * Keeps an image as a descriptor (size, pixel format, stride, image size) plus an array of
 * pointers to separately allocated plane records, each holding one pixel block and an optional
 * table of row pointers. InitImageDescriptor derives channels, bits, stride and size from the
 * format table and refuses layouts that do not fit 32-bit fields; AllocImagePlanes then gives each
 * plane imageSize bytes and one row pointer per image row. The expected order is InitImageBuffer,
 * a descriptor, AllocImagePlanes, and FreeImageBuffer at the end. ToIplImage only describes a
 * valid buffer in an OpenCV header and hands over no pixel data.
 */
#include "warpblend/ImageBuffer.h"

#include "platform/win/LargeBlock.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include <opencv2/core/types_c.h>

static_assert(sizeof(IplImage) == 144, "IplImage header size differs from the 64-bit layout");

namespace
{
// bytesPerPixel sets the unpadded row length; padded rows are rounded up to a multiple of 4 bytes.
struct FormatParams
{
    int8_t kind; // 0 unknown (handled as code 0), 1 described, -1 refused
    uint8_t channels;
    uint16_t bitsPerPixel;
    uint8_t sampleType;
    uint8_t bytesPerPixel;
    bool padded;
};

constexpr FormatParams kRefused{-1, 0, 0, 0, 0, false};
constexpr FormatParams kAsZero{0, 0, 0, 0, 0, false};

// Indexed by pixel format code: ParamsOf sends kind-0 entries to entry 0, and kind -1 entries make
// InitImageDescriptor fail.
constexpr FormatParams kFormats[51] = {
    /* 0 */ {1, 3, 24, 0, 3, true},
    /* 1 */ {1, 4, 32, 0, 4, false},
    /* 2 */ {1, 1, 8, 0, 1, true},
    /* 3 */ {1, 3, 48, 4, 6, true},
    /* 4 */ {1, 4, 64, 4, 8, false},
    /* 5 */ {1, 1, 16, 4, 2, true},
    /* 6 */ {1, 3, 96, 3, 12, false},
    /* 7 */ {1, 4, 128, 3, 16, false},
    /* 8 */ {1, 1, 32, 3, 4, false},
    /* 9 */ kRefused,
    /* 10 */ {1, 3, 16, 1, 2, true},
    /* 11 */ {1, 3, 16, 2, 2, true},
    /* 12 */ kAsZero,
    /* 13 */ {1, 3, 16, 6, 2, true},
    /* 14 */ kAsZero,
    /* 15 */ kAsZero,
    /* 16 */ kAsZero,
    /* 17 */ {1, 3, 16, 5, 2, true},
    /* 18 */ kAsZero,
    /* 19 */ kAsZero,
    /* 20 */ kAsZero,
    /* 21 */ kAsZero,
    /* 22 */ kAsZero,
    /* 23 */ kAsZero,
    /* 24 */ kAsZero,
    /* 25 */ kAsZero,
    /* 26 */ kAsZero,
    /* 27 */ kAsZero,
    /* 28 */ kAsZero,
    /* 29 */ kAsZero,
    /* 30 */ kAsZero,
    /* 31 */ kAsZero,
    /* 32 */ kRefused,
    /* 33 */ kRefused,
    /* 34 */ {1, 1, 416, 7, 52, false},
    /* 35 */ kRefused,
    /* 36 */ kRefused,
    /* 37 */ kAsZero,
    /* 38 */ kRefused,
    /* 39 */ {1, 2, 32, 9, 4, false},
    /* 40 */ {1, 3, 48, 9, 6, true},
    /* 41 */ {1, 4, 64, 9, 8, false},
    /* 42 */ {1, 1, 16, 9, 2, true},
    /* 43 */ {1, 2, 64, 10, 8, false},
    /* 44 */ {1, 3, 96, 10, 12, false},
    /* 45 */ {1, 4, 128, 10, 16, false},
    /* 46 */ {1, 1, 32, 10, 4, false},
    /* 47 */ {1, 3, 192, 11, 24, false},
    /* 48 */ {1, 4, 256, 11, 32, false},
    /* 49 */ {1, 1, 64, 11, 8, false},
    /* 50 */ {1, 2, 64, 3, 8, false},
};

// Table entry of a format after mapping the undescribed codes onto code 0.
const FormatParams& ParamsOf(uint32_t& format)
{
    // format is rewritten through the reference, so the caller sees the code actually described;
    // the caller range-checks the code first.
    if (kFormats[format].kind == 0)
        format = 0;
    return kFormats[format];
}

void FreePlaneRecord(ImagePlane* plane)
{
    if (!plane)
        return;
    // The plane's blocks are freed before the record that holds their pointers.
    FreeImagePlane(*plane);
    std::free(plane);
}

void ClearDescriptor(ImageBuffer& b)
{
    // Only the descriptor base is assigned; the planes array and selectedPlane are left as they
    // are.
    static_cast<ImageDescriptor&>(b) = ImageDescriptor{};
}
} // namespace

void InitImageBuffer(ImageBuffer& buffer)
{
    ClearDescriptor(buffer);
    InitRecordArray(buffer.planes, sizeof(ImagePlane*));
    // -1 means no plane is selected.
    buffer.selectedPlane = -1;
}

bool InitImageDescriptor(ImageDescriptor& d, int32_t width, int32_t height, uint32_t pixelFormat, int32_t planeCount,
                         uint32_t origin)
{
    // A rejected input returns before anything is written, so d keeps its old contents.
    if (pixelFormat > kPixelFormatMax || width <= 0 || height <= 0)
        return false;
    uint32_t format = pixelFormat;
    const FormatParams& p = ParamsOf(format);
    if (p.kind > 0)
    {
        // A layout whose plane size does not fit the 32-bit fields is refused before anything is written.
        int64_t stride = int64_t(width) * p.bytesPerPixel;
        if (p.padded)
            stride = (stride + 3) & ~int64_t(3);
        if (stride > std::numeric_limits<int32_t>::max() ||
            stride * height > std::numeric_limits<int32_t>::max())
            return false;
    }

    d.width = width;
    d.height = height;
    d.pixelFormat = pixelFormat;
    d.planeCount = planeCount;
    // Any origin other than 0 or 1 becomes 0.
    d.origin = origin <= 1 ? origin : 0;
    d.reserved0 = 0;
    std::memset(d.reserved, 0, sizeof(d.reserved));

    // A refused format wipes the descriptor and sets planeCount -1, which AllocImagePlanes answers
    // by releasing every plane.
    if (p.kind < 0)
    {
        d = ImageDescriptor{};
        d.planeCount = -1;
        return false;
    }
    // The mapped code is stored, so an undescribed code ends up as 0.
    d.pixelFormat = format;
    d.channels = p.channels;
    d.bitsPerPixel = p.bitsPerPixel;
    d.sampleType = p.sampleType;
    // Traced: width 5 at 3 bytes padded gives plain 15, stride 16 and rowPadding 1, so height 10
    // gives imageSize 160; unpadded entries keep stride equal to plain.
    const int32_t plain = width * p.bytesPerPixel;
    d.stride = plain;
    d.rowPadding = 0;
    if (p.padded && plain % 4 != 0)
    {
        d.stride = (plain + 3) & ~3;
        d.rowPadding = d.stride - plain;
    }
    d.imageSize = height * d.stride;
    return true;
}

bool IsValidImageDescriptor(const ImageDescriptor& d)
{
    // planeCount is not checked here.
    return d.width > 0 && d.height > 0 && d.channels > 0 && d.bitsPerPixel > 0 && d.imageSize > 0 && d.stride > 0 &&
           d.rowPadding >= 0 && d.pixelFormat <= kPixelFormatMax && d.origin <= 1 && d.sampleType <= kSampleTypeMax;
}

void FreeImagePlane(ImagePlane& plane)
{
    // Every field is reset afterwards, so a second call only frees null pointers, which does
    // nothing.
    std::free(plane.rowPointers);
    std::free(plane.data);
    plane = ImagePlane{};
}

bool AllocImagePlane(ImagePlane& plane, uint32_t byteSize, uint32_t rows, bool zeroFill)
{
    // A size of 0 releases the plane and still reports success.
    if (byteSize == 0)
    {
        FreeImagePlane(plane);
        return true;
    }
    // A block of another size is replaced; one of the same size is reused with its old contents
    // unless zeroFill is set.
    if (plane.data && plane.byteSize != byteSize)
        FreeImagePlane(plane);

    bool newBlock = false;
    if (!plane.data)
    {
        // The row table belongs to the old block; a stale one would point into freed memory.
        std::free(plane.rowPointers);
        plane.rowPointers = nullptr;
        plane.rows = 0;
        plane.data = static_cast<uint8_t*>(AllocLargeBlock(byteSize));
        if (!plane.data)
        {
            FreeImagePlane(plane);
            return false;
        }
        newBlock = true;
        plane.byteSize = byteSize;
        // Only a new block has its state and reserved bytes reset here.
        plane.state = 0;
        std::memset(plane.reserved, 0, sizeof(plane.reserved));
    }

    if (rows > 0)
    {
        // The row table is rebuilt for a new block or a changed row count; otherwise its pointers
        // still address the same block.
        bool fill = newBlock;
        if (!plane.rowPointers || plane.rows != rows)
        {
            std::free(plane.rowPointers);
            plane.rowPointers = static_cast<uint8_t**>(std::malloc(sizeof(uint8_t*) * size_t(rows)));
            if (!plane.rowPointers)
            {
                FreeImagePlane(plane);
                return false;
            }
            fill = true;
        }
        plane.rows = rows;
        if (fill)
        {
            // Traced: 160 bytes over 10 rows gives 16 bytes a row; any remainder after the last
            // row has no row pointer.
            const size_t rowBytes = byteSize / rows;
            for (uint32_t i = 0; i < rows; ++i)
                plane.rowPointers[i] = plane.data + size_t(i) * rowBytes;
        }
    }
    else
    {
        // A row count of 0 drops the table.
        std::free(plane.rowPointers);
        plane.rowPointers = nullptr;
        plane.rows = 0;
    }

    // zeroFill clears the whole block and its state, reused or new.
    if (zeroFill)
    {
        std::memset(plane.data, 0, byteSize);
        plane.state = 0;
    }
    return true;
}

uint64_t ImagePlaneCount(const ImageBuffer& buffer)
{
    // A null data pointer counts as no planes, whatever count says.
    return buffer.planes.data ? buffer.planes.count : 0;
}

ImagePlane* ImagePlaneAt(const ImageBuffer& buffer, uint64_t index)
{
    if (index >= ImagePlaneCount(buffer))
        return nullptr;
    return *RecordAt<ImagePlane*>(buffer.planes, index);
}

void ReleaseImagePlanes(ImageBuffer& buffer)
{
    if (ImagePlaneCount(buffer) == 0)
        return;
    // Each record is freed and its slot nulled before the array itself is released.
    ImagePlane** slots = static_cast<ImagePlane**>(buffer.planes.data);
    for (uint64_t i = 0; i < buffer.planes.count; ++i)
    {
        FreePlaneRecord(slots[i]);
        slots[i] = nullptr;
    }
    Release(buffer.planes);
    buffer.selectedPlane = -1;
}

bool AllocImagePlanes(ImageBuffer& buffer, bool zeroFill)
{
    // elementSize is 0 after FreeImageBuffer, so the array is set up again here.
    if (buffer.planes.elementSize == 0)
        InitRecordArray(buffer.planes, sizeof(ImagePlane*));
    // A refused descriptor (planeCount below 0) ends with no planes and counts as success.
    if (buffer.planeCount < 0)
    {
        buffer.planeCount = -1;
        ReleaseImagePlanes(buffer);
        return true;
    }
    // A missing size or height fails with every plane released.
    if (buffer.imageSize <= 0 || buffer.height <= 0)
    {
        ReleaseImagePlanes(buffer);
        return false;
    }
    const uint32_t size = uint32_t(buffer.imageSize);
    const uint32_t rows = uint32_t(buffer.height);

    // Only the first plane is compared because every plane is allocated with the same size and
    // rows.
    if (ImagePlaneCount(buffer) > 0)
    {
        const ImagePlane* first = ImagePlaneAt(buffer, 0);
        if (!first || first->byteSize != size || first->rows != rows)
            ReleaseImagePlanes(buffer);
    }
    // planeCount 0 still means one plane; planeCount 3 with one kept plane adds two.
    const uint64_t wanted = buffer.planeCount == 0 ? 1 : uint64_t(buffer.planeCount);
    // New planes were cleared by AllocImagePlane itself, so only the kept ones need the zero pass
    // below.
    const uint64_t kept = ImagePlaneCount(buffer) < wanted ? ImagePlaneCount(buffer) : wanted;

    while (ImagePlaneCount(buffer) < wanted)
    {
        ImagePlane* plane = static_cast<ImagePlane*>(std::calloc(1, sizeof(ImagePlane)));
        // Any failure frees the partial record and every plane, so a failed call leaves none.
        if (!plane || !AllocImagePlane(*plane, size, rows, zeroFill) || !PushPointer(buffer.planes, plane))
        {
            FreePlaneRecord(plane);
            ReleaseImagePlanes(buffer);
            return false;
        }
    }
    // Extra planes are freed from the end.
    while (ImagePlaneCount(buffer) > wanted)
    {
        ImagePlane** slots = static_cast<ImagePlane**>(buffer.planes.data);
        --buffer.planes.count;
        FreePlaneRecord(slots[buffer.planes.count]);
        slots[buffer.planes.count] = nullptr;
    }
    if (zeroFill)
    {
        for (uint64_t i = 0; i < kept; ++i)
        {
            ImagePlane* plane = ImagePlaneAt(buffer, i);
            std::memset(plane->data, 0, plane->byteSize);
            plane->state = 0;
            std::memset(plane->reserved, 0, sizeof(plane->reserved));
        }
    }
    return true;
}

void FreeImageBuffer(ImageBuffer& buffer)
{
    ReleaseImagePlanes(buffer);
    ClearDescriptor(buffer);
    buffer.selectedPlane = -1;
    // The array storage is freed here and its fields zeroed; elementSize 0 makes the next
    // AllocImagePlanes set it up again.
    std::free(buffer.planes.data);
    buffer.planes.data = nullptr;
    buffer.planes.capacity = 0;
    buffer.planes.byteCapacity = 0;
    buffer.planes.count = 0;
    buffer.planes.elementSize = 0;
}

bool EnsureRgbFloatImage(ImageBuffer& buffer, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return false;
    // The fast path keeps the existing planes and their contents; any other size or format builds
    // a new descriptor.
    if (buffer.width == width && buffer.height == height && buffer.pixelFormat == kPixelRgbFloat &&
        ImagePlaneCount(buffer) > 0)
        return true;
    // d starts zeroed, so a refused InitImageDescriptor leaves it invalid and
    // IsValidImageDescriptor catches it without the return value.
    ImageDescriptor d{};
    InitImageDescriptor(d, width, height, kPixelRgbFloat, 1, 0);
    if (!IsValidImageDescriptor(d))
        return false;
    static_cast<ImageDescriptor&>(buffer) = d;
    if (AllocImagePlanes(buffer, false))
    {
        // With a single plane, plane 0 is selected.
        buffer.selectedPlane = buffer.planeCount > 1 ? -1 : 0;
        return true;
    }
    // AllocImagePlanes has already released the planes on failure; the descriptor is cleared to
    // match.
    ClearDescriptor(buffer);
    buffer.selectedPlane = -1;
    return false;
}

bool ToIplImage(_IplImage* header, const ImageBuffer* buffer)
{
    if (!header || !buffer || !IsValidImageDescriptor(*buffer))
        return false;
    // The whole header is zeroed first, so every field not set below, the data pointers among
    // them, stays zero.
    std::memset(header, 0, sizeof(IplImage));
    int depth = 0;
    const char* model = nullptr;
    const char* seq = nullptr;
    // Only these nine format codes map to an OpenCV depth; any other valid buffer is refused.
    switch (buffer->pixelFormat)
    {
    case 0: depth = IPL_DEPTH_8U; model = "RGB"; seq = "BGR"; break;
    case 6: depth = IPL_DEPTH_32F; model = "RGB"; seq = "BGR"; break;
    case 47: depth = IPL_DEPTH_64F; model = "RGB"; seq = "BGR"; break;
    case 1: depth = IPL_DEPTH_8U; model = "RGBA"; seq = "BGRA"; break;
    case 7: depth = IPL_DEPTH_32F; model = "RGBA"; seq = "BGRA"; break;
    case 48: depth = IPL_DEPTH_64F; model = "RGBA"; seq = "BGRA"; break;
    case 2: depth = IPL_DEPTH_8U; model = "GRAY"; seq = "GRAY"; break;
    case 8: depth = IPL_DEPTH_32F; model = "GRAY"; seq = "GRAY"; break;
    case 49: depth = IPL_DEPTH_64F; model = "GRAY"; seq = "GRAY"; break;
    default: return false;
    }
    header->nSize = sizeof(IplImage);
    header->depth = depth;
    // At most four characters are copied, so a four-letter name fills the array without a
    // terminating zero.
    std::memcpy(header->colorModel, model, std::strlen(model) < 4 ? std::strlen(model) : 4);
    std::memcpy(header->channelSeq, seq, std::strlen(seq) < 4 ? std::strlen(seq) : 4);
    // An alignment of 4 matches the 4-byte row rounding of the padded formats.
    header->align = 4;
    header->nChannels = buffer->channels;
    header->width = buffer->width;
    header->height = buffer->height;
    header->imageSize = buffer->imageSize;
    header->widthStep = buffer->stride;
    // Origin 1 is kept; any other value becomes 0.
    header->origin = buffer->origin == 1 ? 1 : 0;
    return true;
}
