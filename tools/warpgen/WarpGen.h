// Writer of warp entries, warp containers and 24-bit bitmaps, for tests, fuzz seeds and samples.
// Enciphering (OpenSSL) lives here only; the product itself only deciphers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace warpgen
{
using Bytes = std::vector<uint8_t>;

// Key material of an enciphered entry.
struct CipherSpec
{
    bool enabled = false;
    uint8_t masterKey[16] = {};
    uint8_t iv[16] = {};
    uint8_t contentKey[16] = {};
    int32_t keyLength = 16;           // the key length field as written
    std::string cipherName = "aes128"; // written zero-padded to 16 bytes, then enciphered under the content key
    bool encipherKeyBlock = true;
    bool encipherName = true;
    bool encipherPayload = true;
};

struct WarpEntrySpec
{
    std::string magic = "wpx2";
    uint32_t headerSizeField = 0; // as written; below 380 the reader uses the magic's default
    uint32_t flags = 0;           // bit 1 (rectangle) and bit 10 (enciphered) are set from the fields below
    uint32_t monitor = 0;
    int32_t width = 4;
    int32_t height = 3;   // negative: rows written bottom row first
    bool hasRect = false;
    float rect[4] = {};   // left, top, right, bottom
    std::string description;
    std::string identText;
    std::string name;
    std::vector<float> samples;    // top-down, four floats per sample; empty: a generated ramp
    int64_t payloadSizeField = -1; // -1: width * abs(height) * 16
    CipherSpec cipher;
};

// Header bytes actually written for this entry (the magic's default for fields below 380).
uint32_t EffectiveHeaderSize(const WarpEntrySpec& spec);
// The entry's samples in top-down order (a generated ramp when it gives none).
std::vector<float> EntrySamples(const WarpEntrySpec& spec);
Bytes BuildWarpEntry(const WarpEntrySpec& spec);

struct BitmapSpec
{
    int32_t width = 3;
    int32_t height = 2; // positive: rows written bottom row first (the usual kind); negative: top row first
    uint16_t kind = 0;  // bfReserved1
    Bytes pixels;       // top-down rows of width * 3 bytes (blue, green, red), unpadded; empty: a pattern
    uint16_t bitCount = 24;
    uint32_t infoSize = 40;
    uint32_t compression = 0;
    uint32_t offBits = 54;    // padded with zeros up to it
    int64_t fileSizeField = -1; // -1: the real size
    uint32_t trailing = 0;    // extra zero bytes after the rows (counted in bfSize)
};

Bytes BitmapPixels(const BitmapSpec& spec); // top-down, unpadded
Bytes BuildBitmap(const BitmapSpec& spec);

// A container: head of headSize bytes announcing itemCount items, then the items back to back.
Bytes BuildContainer(uint32_t itemCount, uint32_t headSize, const std::vector<Bytes>& items);

bool WriteFile(const std::string& path, const Bytes& bytes);
std::string ToHex(const uint8_t* bytes, size_t n);

// AES-128-CBC enciphering without padding (length a multiple of 16), in place.
bool EncipherCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);

// A grid of displays as the warp and blend operations see it: cols x rows cells of cellWidth x cellHeight
// side by side (the texture holds no overlap), with the grid's real overlaps for the blend ramps.
struct GridSpec
{
    uint32_t rows = 2;
    uint32_t cols = 2;
    int32_t cellWidth = 1920;
    int32_t cellHeight = 1080;
    int32_t overlapX = 0; // pixels shared by horizontal neighbours
    int32_t overlapY = 0;
};

// Sample warp map for a whole grid: in every display part a valid area with a soft curved border and a
// mild distortion; x, y run over 0..1 of the whole picture.
std::vector<float> SampleWarpMap(const GridSpec& grid);
// Blend bitmap pixels for a grid (top-down, unpadded BGR): ramps across the overlaps, white elsewhere.
Bytes SampleBlendPixels(const GridSpec& grid);

// Identification text of a display as the product prints it.
std::string DisplayIdentXml(const std::string& osName, uint32_t displayId, int32_t rotateGrid, int32_t rotateDisplay,
                            uint32_t rows, uint32_t cols, uint32_t dispW, uint32_t dispH);
} // namespace warpgen
