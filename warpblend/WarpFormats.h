// Stream readers of warp entries, warp containers and 24-bit bitmaps.
//
// The readers share one look-ahead buffer with the loader. Its count V says how many leading bytes of the
// current item it holds; the file position is always V bytes past the item's first byte. A reader whose
// header test fails keeps its bytes for whatever item comes next.
#pragma once

#include <cstdint>
#include <cstdio>

#include "warpblend/Texture.h"

constexpr uint32_t kLookAheadSize = 204800;

// Warp entry layout (little-endian).
constexpr uint32_t kWarpMinHeader = 380;
constexpr uint32_t kWarpOffMagic = 0;
constexpr uint32_t kWarpOffHeaderSize = 4;
constexpr uint32_t kWarpOffFlags = 8;
constexpr uint32_t kWarpOffMonitor = 12;
constexpr uint32_t kWarpOffPayloadSize = 16;
constexpr uint32_t kWarpOffWidth = 20;
constexpr uint32_t kWarpOffHeight = 24;
constexpr uint32_t kWarpOffParams = 60; // 12 floats, the first four a rectangle
constexpr uint32_t kWarpOffDescription = 124;
constexpr uint32_t kWarpDescriptionSize = 256;
constexpr uint32_t kWarpOffIdent = 380;
constexpr uint32_t kWarpIdentSize = 4096;
constexpr uint32_t kWarpOffName = 4548;
constexpr uint32_t kWarpNameSize = 256;
constexpr uint32_t kWarpOffKeyLength = 5636;
constexpr uint32_t kWarpOffKeyBlock = 5640;
constexpr uint32_t kWarpKeyBlockSize = 128;
constexpr uint32_t kWarpOffCipherName = 5768;
constexpr uint32_t kWarpCipherNameSize = 16;

// Default header sizes of the magics.
constexpr uint32_t kWarpHeaderV0 = 380;
constexpr uint32_t kWarpHeaderV2 = 4484;
constexpr uint32_t kWarpHeaderV3 = 5380;
constexpr uint32_t kWarpHeaderV4 = 6040;

constexpr uint32_t kWarpFlagRefused = 0x1;
constexpr uint32_t kWarpFlagRect = 0x2;
constexpr uint32_t kWarpFlagEnciphered = 0x400;

// Container head.
constexpr uint32_t kContainerOffCount = 4;
constexpr uint32_t kContainerOffHeadSize = 8;
constexpr uint32_t kContainerMinHead = 16;

// Bitmap layout.
constexpr uint32_t kBmpFileHeaderSize = 14;
constexpr uint32_t kBmpMinPixelOffset = 54;

inline uint32_t LoadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t LoadI32(const uint8_t* p)
{
    return int32_t(LoadU32(p));
}
inline uint16_t LoadU16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
float LoadF32(const uint8_t* p);

// The entry's default header size for a warp magic ("wpx0", "wpx2", "wpx3", "wpx4"); 0 for anything else.
uint32_t WarpMagicDefaultHeader(const uint8_t* magic);
bool IsContainerMagic(const uint8_t* magic);

// Whether a header of this size holds the field that ends at fieldEnd.
inline bool WarpHeaderHas(uint32_t headerSize, uint32_t fieldEnd)
{
    return headerSize >= fieldEnd;
}

// The header's rectangle (left, top, right, bottom) when flags bit 1 is set; false when absent or refused.
bool WarpHeaderRect(const uint8_t* header, float rect[4]);
bool IsAcceptedWarpRect(const float rect[4]);

// Reads missing bytes so that the buffer holds the item's first n bytes (n at most kLookAheadSize).
// Returns true when it then holds at least n.
bool FillLookAhead(uint64_t& valid, uint32_t n, uint8_t* buffer, FILE* file);

bool ReadWarpHeader(uint64_t& valid, uint32_t& headerSize, uint8_t* buffer, FILE* file);
bool ReadWarpTexture(Texture& t, uint64_t& valid, uint32_t& headerSize, uint8_t* buffer, FILE* file);
bool ReadBitmapFileHeader(uint64_t& valid, uint8_t* buffer, FILE* file);
bool ReadBitmap(Texture& t, uint64_t& valid, uint8_t* buffer, FILE* file);
