/*
 * Reads warp entries and 24-bit bitmaps from a file into textures through a shared look-ahead
 * buffer. Every reader keeps one protocol: buffer[0] is the current item's first byte, valid
 * counts the buffered bytes, and the file position is valid bytes past the item's start.
 * FillLookAhead tops the buffer up, and a reader that takes or skips an item leaves the file at
 * the item's end with valid 0. When the header itself is refused, the look-ahead is kept, so the
 * caller can test the same bytes as another kind of item. Before any block is allocated, a payload
 * is checked against the bytes the file still holds.
 */
#include "warpblend/WarpFormats.h"

#include "platform/win/LargeBlock.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

namespace
{
bool SeekBy(FILE* file, int64_t delta)
{
    if (delta == 0)
        return true;
    // Moves relative to the current position, forward or back.
    return fseeko(file, off_t(delta), SEEK_CUR) == 0;
}

// Reads up to n bytes; returns the count read.
uint64_t ReadBytes(FILE* file, uint8_t* dst, uint64_t n)
{
    if (n == 0)
        return 0;
    return std::fread(dst, 1, size_t(n), file);
}

// Bytes left behind the file position when the file's size is known; UINT64_MAX otherwise.
uint64_t RemainingBytes(FILE* file)
{
    struct stat st;
    const off_t pos = ftello(file);
    // Pipes and other non-regular files report an unknown size, so the fit checks below let them
    // through.
    if (pos < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return UINT64_MAX;
    // A position past the end gives 0.
    return st.st_size > pos ? uint64_t(st.st_size - pos) : 0;
}

// Frees the texture's block and zeroes every field.
void EmptyTexture(Texture& t)
{
    std::free(t.data);
    t = Texture{};
}

// Moves past the rest of an item whose header was accepted.
void SkipItem(Texture& t, uint64_t& valid, uint64_t itemEnd, FILE* file)
{
    // If the look-ahead already reaches itemEnd, the file stays where it is; a failed seek is
    // recorded in t.lastError, but valid is still reset.
    if (valid < itemEnd && !SeekBy(file, int64_t(itemEnd - valid)))
        t.lastError = kTexErrSeek;
    valid = 0;
}
} // namespace

float LoadF32(const uint8_t* p)
{
    const uint32_t u = LoadU32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

uint32_t WarpMagicDefaultHeader(const uint8_t* m)
{
    // Example: "wpx3" gives kWarpHeaderV3; "wpx1", the container magic, gives 0 like any unknown
    // version.
    if (m[0] != 'w' || m[1] != 'p' || m[2] != 'x')
        return 0;
    switch (m[3])
    {
    case '0': return kWarpHeaderV0;
    case '2': return kWarpHeaderV2;
    case '3': return kWarpHeaderV3;
    case '4': return kWarpHeaderV4;
    default: return 0;
    }
}

bool IsContainerMagic(const uint8_t* m)
{
    return std::memcmp(m, "wpx1", 4) == 0;
}

bool IsAcceptedWarpRect(const float r[4])
{
    // NaN fails every comparison and is refused. Example: {0, 0, 1920, 1080} is accepted, but
    // {100, 0, 100, 1080} is not, since right must exceed left.
    return r[0] >= 0.0f && r[1] >= 0.0f && r[2] > 0.0f && r[3] > 0.0f && r[2] > r[0] && r[3] > r[1];
}

bool WarpHeaderRect(const uint8_t* header, float rect[4])
{
    if (!(LoadU32(header + kWarpOffFlags) & kWarpFlagRect))
        return false;
    for (int i = 0; i < 4; ++i)
        rect[i] = LoadF32(header + kWarpOffParams + 4 * i);
    return IsAcceptedWarpRect(rect);
}

bool FillLookAhead(uint64_t& valid, uint32_t n, uint8_t* buffer, FILE* file)
{
    // A request larger than the block fails without reading.
    if (n > kLookAheadSize)
        return false;
    if (valid < n)
        valid += ReadBytes(file, buffer + valid, n - valid);
    return valid >= n;
}

bool ReadWarpHeader(uint64_t& valid, uint32_t& headerSize, uint8_t* buffer, FILE* file)
{
    headerSize = 0;
    if (!buffer || !file || !FillLookAhead(valid, kWarpMinHeader, buffer, file))
        return false;
    const uint32_t payloadSize = LoadU32(buffer + kWarpOffPayloadSize);
    uint32_t size = LoadU32(buffer + kWarpOffHeaderSize);
    const uint32_t defaultSize = WarpMagicDefaultHeader(buffer + kWarpOffMagic);
    // A zero payload size or an unknown magic refuses the entry.
    if (payloadSize == 0 || defaultSize == 0)
        return false;
    // A header size below the minimum is replaced by the version's default and written back into
    // the buffered header, so later reads of that field agree.
    if (size < kWarpMinHeader)
    {
        size = defaultSize;
        for (int i = 0; i < 4; ++i)
            buffer[kWarpOffHeaderSize + i] = uint8_t(size >> (8 * i));
    }
    if (size > kLookAheadSize || !FillLookAhead(valid, size, buffer, file))
        return false;
    const uint64_t end = uint64_t(size) + payloadSize;
    // If the look-ahead ran past the entry's end, the file moves back so only this entry is
    // buffered. Example: size 64, payload 16 and valid 96 seek back 16 and leave valid at 80.
    if (valid > end)
    {
        if (!SeekBy(file, -int64_t(valid - end)))
            return false;
        valid = end;
    }
    headerSize = size;
    return true;
}

bool ReadWarpTexture(Texture& t, uint64_t& valid, uint32_t& headerSize, uint8_t* buffer, FILE* file)
{
    if (!ReadWarpHeader(valid, headerSize, buffer, file))
    {
        t.lastError = kTexErrInvalid;
        return false;
    }
    const uint32_t payloadSize = LoadU32(buffer + kWarpOffPayloadSize);
    const uint32_t flags = LoadU32(buffer + kWarpOffFlags);
    const int32_t width = LoadI32(buffer + kWarpOffWidth);
    const int32_t height = LoadI32(buffer + kWarpOffHeight);
    const uint64_t end = uint64_t(headerSize) + payloadSize;

    // Each point takes 16 bytes. Example: width 33 and height -9 give 9 rows and need a payload of
    // 4752 bytes.
    const uint64_t rows = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
    if (width <= 0 || height == 0 || (flags & kWarpFlagRefused) || uint64_t(width) * rows * 16 != payloadSize)
    {
        t.lastError = kTexErrInvalid;
        SkipItem(t, valid, end, file);
        return false;
    }

    EmptyTexture(t);
    // A payload the file cannot hold is a short read; no block is made for it.
    const uint64_t missing = valid > end ? 0 : end - valid;
    const bool fits = missing <= RemainingBytes(file);
    t.data = fits ? static_cast<uint8_t*>(AllocLargeBlock(size_t(payloadSize))) : nullptr;
    if (!fits)
    {
        t.lastError = kTexErrInvalid;
        SkipItem(t, valid, end, file);
        return false;
    }
    if (!t.data)
    {
        t.lastError = kTexErrNoMemory;
        SkipItem(t, valid, end, file);
        return false;
    }
    t.size = payloadSize;
    // Payload bytes already in the look-ahead are copied first; ReadWarpHeader has kept valid at
    // or below end.
    uint64_t have = valid > headerSize ? valid - headerSize : 0;
    if (have)
        std::memcpy(t.data, buffer + headerSize, size_t(have));
    valid += ReadBytes(file, t.data + have, payloadSize - have);
    if (valid < end)
    {
        std::free(t.data);
        t.data = nullptr;
        t.size = 0;
        t.lastError = kTexErrInvalid;
        SkipItem(t, valid, end, file);
        return false;
    }
    t.width = width;
    t.height = uint32_t(rows);
    t.stride = uint32_t(width) * 16;
    t.format = kTexWarp;
    t.kind = 0;
    t.bgrOrder = 0;
    t.lastError = kTexErrNone;
    // Rows are flipped only for a negative height.
    if (height < 0)
        FlipTextureRows(t);
    t.lastError = kTexErrNone;
    valid = 0;
    return true;
}

bool ReadBitmapFileHeader(uint64_t& valid, uint8_t* buffer, FILE* file)
{
    if (!buffer || !file || !FillLookAhead(valid, kBmpFileHeaderSize, buffer, file))
        return false;
    const uint32_t fileSize = LoadU32(buffer + 2);
    const uint32_t offBits = LoadU32(buffer + 10);
    // offBits must fit in the look-ahead, because the file header and info block are read into it
    // whole.
    if (buffer[0] != 'B' || buffer[1] != 'M' || offBits < kBmpMinPixelOffset || fileSize <= offBits ||
        offBits > kLookAheadSize)
        return false;
    if (valid < offBits)
        return FillLookAhead(valid, offBits, buffer, file);
    // As for warp entries, a look-ahead that ran past the bitmap's end is given back to the file.
    if (valid > fileSize)
    {
        if (!SeekBy(file, -int64_t(valid - fileSize)))
            return false;
        valid = fileSize;
    }
    return true;
}

bool ReadBitmap(Texture& t, uint64_t& valid, uint8_t* buffer, FILE* file)
{
    if (!ReadBitmapFileHeader(valid, buffer, file))
    {
        t.lastError = kTexErrInvalid;
        return false;
    }
    const uint16_t kind = LoadU16(buffer + 6);
    const uint32_t offBits = LoadU32(buffer + 10);
    const uint32_t fileSize = LoadU32(buffer + 2);
    const uint32_t infoSize = LoadU32(buffer + 14);
    const int32_t width = LoadI32(buffer + 18);
    const int32_t height = LoadI32(buffer + 22);
    const uint16_t bitCount = LoadU16(buffer + 28);
    const uint32_t compression = LoadU32(buffer + 30);

    const uint64_t rows = height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height);
    // Rows are padded to 4 bytes. Example: width 5 gives 15 bytes and a stride of 16.
    const uint64_t stride = width > 0 ? (uint64_t(width) * 3 + 3) & ~uint64_t(3) : 0;
    const uint64_t pixelBytes = stride * rows;
    // Only uncompressed 24-bit bitmaps with a 40-byte info header whose pixels fit before fileSize
    // are taken; any other is skipped to fileSize.
    if (width <= 0 || height == 0 || bitCount != 24 || infoSize != 40 || compression != 0 ||
        pixelBytes > uint64_t(fileSize - offBits))
    {
        t.lastError = kTexErrInvalid;
        SkipItem(t, valid, fileSize, file);
        return false;
    }

    EmptyTexture(t);
    const uint64_t pixelEnd = uint64_t(offBits) + pixelBytes;
    const uint64_t missing = valid > pixelEnd ? 0 : pixelEnd - valid;
    const bool fits = missing <= RemainingBytes(file);
    t.data = fits ? static_cast<uint8_t*>(AllocLargeBlock(size_t(pixelBytes))) : nullptr;
    if (!fits)
    {
        t.lastError = kTexErrInvalid;
        SkipItem(t, valid, fileSize, file);
        return false;
    }
    if (!t.data)
    {
        t.lastError = kTexErrNoMemory;
        SkipItem(t, valid, fileSize, file);
        return false;
    }
    t.size = uint32_t(pixelBytes);
    uint64_t have = valid > offBits ? valid - offBits : 0;
    // The look-ahead may hold bytes past the pixels, up to fileSize, so only pixel bytes are
    // copied.
    if (have > pixelBytes)
        have = pixelBytes;
    if (have)
        std::memcpy(t.data, buffer + offBits, size_t(have));
    valid += ReadBytes(file, t.data + have, pixelBytes - have);
    if (valid < uint64_t(offBits) + pixelBytes)
    {
        std::free(t.data);
        t.data = nullptr;
        t.size = 0;
        t.lastError = kTexErrInvalid;
        SkipItem(t, valid, fileSize, file);
        return false;
    }
    t.format = kTexRgb8;
    t.width = width;
    t.height = uint32_t(rows);
    t.stride = uint32_t(stride);
    // The first reserved word of the file header becomes the kind; values above 2 read as 0.
    t.kind = kind <= 2 ? kind : 0;
    t.bgrOrder = 1;
    t.lastError = kTexErrNone;
    // A positive height stores the bottom row first, so such rows are flipped; a single row needs
    // no flip.
    if (height > 0 && rows > 1)
        FlipTextureRows(t);
    t.lastError = kTexErrNone;
    // Bytes between the pixels and fileSize are skipped, so the next item starts at the file
    // position.
    if (valid < fileSize && !SeekBy(file, int64_t(fileSize - valid)))
    {
        valid = 0;
        t.lastError = kTexErrSeek;
        return false;
    }
    valid = 0;
    return true;
}
