// Pixel buffer of the warp and blend side and its transforms (turns, crop, rescale, conversions).
// A texture has no constructor: an all-zero record is the empty texture; FreeTexture releases it.
#pragma once

#include <cstdint>

#include "engine/RecordArray.h"

struct ImageBuffer;

enum TextureFormat : uint32_t
{
    kTexNone = 0,
    kTexRgb8 = 1,      // three 8-bit channels, rows padded to 4 bytes (blend bitmaps)
    kTexRgba8 = 2,     // four 8-bit channels
    kTexRgbFloat = 3,  // three floats
    kTexRgbaFloat = 4, // four floats
    kTexWarp = 5,      // warp sample: x, y, valid, unused
    kTexRgb16 = 6,     // three 16-bit channels, rows padded to 4 bytes
    kTexRgba16 = 7,    // four 16-bit channels
    kTexValue32 = 8,   // one 32-bit value
};

enum TextureFormatClass : uint32_t
{
    kClassInvalid = 0,
    kClass8Bit = 1,
    kClass16Bit = 2,
    kClassFloat = 3,
    kClassWarp = 4,
    kClassValue = 5,
};

// Reasons kept in Texture::lastError.
enum TextureError : uint32_t
{
    kTexErrNone = 0,
    kTexErrNoMemory = 12,
    kTexErrSeek = 13,
    kTexErrInvalid = 22,
};

struct Texture
{
    uint32_t format;
    uint32_t kind; // bitmap sub-kind (0, 1 or 2), 0 for other textures
    int32_t width;
    uint32_t height; // rows; row 0 is the top row
    uint32_t stride;
    int32_t bgrOrder; // 1 when pixels are stored blue, green, red
    uint8_t* data;    // owned
    uint32_t size;    // bytes in data
    // Reason of the last failure; lookups on a read-only source still record it.
    mutable uint32_t lastError;
};

// A rectangle of texture pixels.
struct TextureRect
{
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Row stride of a format for a width, 0 for an invalid format or width.
uint64_t TextureStrideFor(uint32_t format, int64_t width);

void FreeTexture(Texture& t);
bool CreateTexture(Texture& t, uint32_t format, int32_t width, int32_t height, int32_t bgrOrder);
bool CopyTexture(Texture& target, const Texture& source);
bool AssignTexture(Texture& target, const Texture* source);
uint32_t GetBytesPerPixel(const Texture& t);
uint32_t GetFormatClass(const Texture& t);
uint32_t GetChannelCount(const Texture& t);

bool FlipTextureRows(Texture& t);
bool RotateTextureCW(Texture& target, const Texture& source, int32_t quarterTurns);
bool RotateTextureCCW(Texture& target, const Texture& source, int32_t quarterTurns);

// RGB grids: CRecordArray of floats, three per pixel, rows top to bottom without padding; size {width, height}.
bool RotateRgbGridCW(CRecordArray& target, uint32_t* targetSize, const CRecordArray& source,
                     const uint32_t* sourceSize, int32_t quarterTurns);
bool RotateRgbGridCCW(CRecordArray& target, uint32_t* targetSize, const CRecordArray& source,
                      const uint32_t* sourceSize, int32_t quarterTurns);

bool GetWarpBounds(float* min, float* max, const Texture& t);
bool RescaleWarp(Texture& target, const Texture& source, float x0, float y0, float width, float height,
                 const float* min, const float* max);
bool CropTexture(Texture& target, const Texture& source, const TextureRect& rect);
bool WarpTextureToImage(ImageBuffer& image, const Texture& t);
bool TextureToRgbFloats(CRecordArray& floats, const Texture& t);

// The map RescaleWarp applies to a valid sample: x <- (x - minX) * scaleX + x0, y likewise.
struct WarpRescale
{
    float minX, minY;
    float scaleX, scaleY;
    float x0, y0;
};
// The map of RescaleWarp from the box min..max onto x0, y0, width, height; false where
// RescaleWarp refuses for its box or bounds (a box or bounds of no extent).
bool MakeWarpRescale(WarpRescale& r, float x0, float y0, float width, float height, const float* min,
                     const float* max);
// The rescale a grid-wide warp map's parts are cut with: `use` points at `r`, which maps the
// map's valid samples onto the unit square, or is null when `scale` is off ("No Scaling" cuts
// the samples as they are). False where GetWarpBounds or MakeWarpRescale refuse.
bool PrepareUnitRescale(const Texture& map, bool scale, WarpRescale& r, const WarpRescale*& use);

// A display's part straight from a grid-wide map, without the part texture in between.
// CropWarpToImage: the image WarpTextureToImage makes of CropTexture's part, its valid samples
// first mapped by the rescale when one is given (RescaleWarp); false where the crop is refused
// or the format holds no warp samples.
bool CropWarpToImage(ImageBuffer& image, const Texture& source, const TextureRect& rect, const WarpRescale* rescale);
// CropToRgbFloats: the floats TextureToRgbFloats makes of CropTexture's part; false where the
// crop is refused, the format has fewer than three channels or the array cannot grow.
bool CropToRgbFloats(CRecordArray& floats, const Texture& source, const TextureRect& rect);
