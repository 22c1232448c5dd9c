// Image container of the warp mesh builder: a plane layout (descriptor) and a list of planes of that layout.
// Plain records with explicit set-up and release; nothing here allocates behind the caller's back.
#pragma once

#include <cstdint>

#include "engine/RecordArray.h"

struct _IplImage;

// Sample kinds of one channel (only 0 and 3 are produced by the system).
enum ImageSampleType : uint32_t
{
    kSampleU8 = 0,
    kSampleF32 = 3,
    kSampleU16 = 4,
    kSampleF64 = 11,
    kSampleTypeMax = 11,
};

// Pixel format codes the system requests; the descriptor routine knows codes 0 to 50.
enum PixelFormat : uint32_t
{
    kPixelBgr8 = 0,
    kPixelBgra8 = 1,
    kPixelGray8 = 2,
    kPixelRgbFloat = 6,
    kPixelRgbaFloat = 7,
    kPixelGrayFloat = 8,
    kPixelBgr64f = 47,
    kPixelBgra64f = 48,
    kPixelGray64f = 49,
    kPixelFormatMax = 50,
};

// Layout of one plane; copied as a whole between buffers.
struct ImageDescriptor
{
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t bitsPerPixel;
    int32_t imageSize;  // height * stride
    int32_t stride;     // bytes per row, padding included
    int32_t rowPadding; // bytes added per row to reach a multiple of 4 (padded formats only)
    uint32_t sampleType;
    uint32_t pixelFormat;
    uint32_t origin; // 0 top-down, 1 bottom-up
    int32_t reserved0;
    int32_t planeCount; // 0 means one, negative means none
    int32_t reserved[4];
};

struct ImagePlane
{
    uint32_t byteSize;
    uint8_t* data;
    uint32_t rows;
    uint8_t** rowPointers; // row i at data + i * (byteSize / rows)
    int32_t state;         // the mesh builder fills a plane only when not negative
    int32_t reserved[3];
};

struct ImageBuffer : ImageDescriptor
{
    CRecordArray planes;   // ImagePlane* entries, owned
    int32_t selectedPlane; // 0 for one plane, -1 for several or none
};

// Zero fields, pointer-sized plane list, selectedPlane -1.
void InitImageBuffer(ImageBuffer& buffer);

bool InitImageDescriptor(ImageDescriptor& d, int32_t width, int32_t height, uint32_t pixelFormat, int32_t planeCount,
                         uint32_t origin);
bool IsValidImageDescriptor(const ImageDescriptor& d);

bool AllocImagePlane(ImagePlane& plane, uint32_t byteSize, uint32_t rows, bool zeroFill);
// Frees the block and row table of a plane and zeroes it (the record itself stays).
void FreeImagePlane(ImagePlane& plane);

bool AllocImagePlanes(ImageBuffer& buffer, bool zeroFill);
void ReleaseImagePlanes(ImageBuffer& buffer);
void FreeImageBuffer(ImageBuffer& buffer);
bool EnsureRgbFloatImage(ImageBuffer& buffer, int32_t width, int32_t height);

// Planes held by the buffer and access to one of them (null when out of range).
uint64_t ImagePlaneCount(const ImageBuffer& buffer);
ImagePlane* ImagePlaneAt(const ImageBuffer& buffer, uint64_t index);

// Describes the buffer's layout in OpenCV's IplImage header; imageData stays null for the caller to set.
bool ToIplImage(_IplImage* header, const ImageBuffer* buffer);
inline bool ToIplImage(_IplImage& header, const ImageBuffer& buffer)
{
    return ToIplImage(&header, &buffer);
}
