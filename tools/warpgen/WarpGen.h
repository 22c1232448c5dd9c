// Writer of warp entries, warp containers and 24-bit bitmaps, for tests, fuzz seeds and samples.
// Enciphering (OpenSSL) lives here only; the product itself only deciphers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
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

// Files are replaced as the program replaces its own (platform/win/ReplaceFile.h): the path gets the new
// bytes only when every write succeeded, so a failed run leaves what was there and no file of the user's
// is touched on the way.
bool WriteFile(const std::string& path, const Bytes& bytes);

// Fills picture row y (top-down) of an entry's samples (width * 4 floats) or of a bitmap's pixels (width * 3 bytes).
using WarpRowFn = std::function<void(int64_t y, float* samples)>;
using PixelRowFn = std::function<void(int64_t y, uint8_t* bgr)>;

// The bytes of BuildWarpEntry / BuildBitmap with the given rows as samples or pixels, written row by row without
// holding the whole payload. The entry must be stored top-down (height > 0) with payloadSizeField -1.
// `written` (optional) gets the file's size.
bool StreamWarpEntry(const std::string& path, const WarpEntrySpec& spec, const WarpRowFn& rows, uint64_t* written);
bool StreamBitmap(const std::string& path, const BitmapSpec& spec, const PixelRowFn& rows, uint64_t* written);
std::string ToHex(const uint8_t* bytes, size_t n);

// AES-128-CBC enciphering without padding (length a multiple of 16), in place.
bool EncipherCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);

// The same cipher over a stream given in pieces (each a multiple of 16 bytes), chained as one run.
class CbcStream
{
public:
    CbcStream(const uint8_t key[16], const uint8_t iv[16]);
    ~CbcStream();
    CbcStream(const CbcStream&) = delete;
    CbcStream& operator=(const CbcStream&) = delete;
    bool Encipher(uint8_t* data, size_t length); // in place

private:
    void* m_ctx = nullptr;
    bool m_ok = false;
};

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

// The two sample maps row by row, with what depends only on the column worked out once.
class SampleRows
{
public:
    explicit SampleRows(const GridSpec& grid);
    int64_t Width() const { return m_width; }
    int64_t Height() const { return m_height; }
    void Warp(int64_t y, float* samples) const; // row y of SampleWarpMap: Width() * 4 floats
    void Blend(int64_t y, uint8_t* bgr) const;  // row y of SampleBlendPixels: Width() * 3 bytes

private:
    GridSpec m_grid;
    int64_t m_width = 0;
    int64_t m_height = 0;
    struct Column
    {
        int64_t cell; // cx
        double u;     // position across the part, 0..1
        double bowY;  // the top and bottom border's inward bow at u
        double wave;  // sin(2 pi u)
        double blend; // horizontal blend weight
    };
    std::vector<Column> m_columns;
};

// The system name the sample's identification text gives its display unless told otherwise.
inline constexpr char kSampleOsName[] = "\\\\.\\DISPLAY1";
// The warp entry `warpgen sample` writes for a grid by default: the whole picture in one wpx4 entry
// identifying the display displayId.
WarpEntrySpec SampleEntrySpec(const GridSpec& grid, uint32_t displayId);
// base.wpx (the entry spec with the sample warp map as its samples) and base.bmp (the sample blend map
// of the same size), streamed row by row. sizes[0] and sizes[1] get the two files' sizes (0 for one
// not written). Both are tried; false when either failed.
bool WriteSampleFiles(const std::string& base, const GridSpec& grid, const WarpEntrySpec& entry, uint64_t sizes[2]);

// Identification text of a display as the product prints it.
std::string DisplayIdentXml(const std::string& osName, uint32_t displayId, int32_t rotateGrid, int32_t rotateDisplay,
                            uint32_t rows, uint32_t cols, uint32_t dispW, uint32_t dispH);
} // namespace warpgen
