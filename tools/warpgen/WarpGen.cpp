/*
 * Builds test files byte by byte: warp entries (a fixed header plus a stream of four-float
 * samples, optionally AES-128-CBC enciphered), 24-bit bitmaps, and containers that concatenate
 * items. Each format has an in-memory builder and a streaming writer. Both share the same header
 * function and take rows from a callback, so large files never need a whole payload in memory.
 * SampleRows precomputes per-column values of a grid of display parts; its Warp and Blend rows
 * feed the streaming writers in WriteSampleFiles. All multi-byte values are written little-endian.
 */
#include "tools/warpgen/WarpGen.h"

#include "platform/win/ReplaceFile.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace warpgen
{
namespace
{
// Little-endian, lowest byte first; 0x11223344 becomes 44 33 22 11.
void PutU32(uint8_t* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(v >> (8 * i));
}

// The caller must ensure off + 4 fits in b; there is no bounds check.
void PutU32(Bytes& b, size_t off, uint32_t v)
{
    PutU32(b.data() + off, v);
}

void PutU16(Bytes& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// Stores the float's IEEE bit pattern, not a converted integer.
void PutF32(uint8_t* out, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    PutU32(out, u);
}

void PutF32(Bytes& b, size_t off, float f)
{
    PutF32(b.data() + off, f);
}

// Text into a fixed field when the header has room for it; cut to the field (tests write unterminated texts).
void PutText(Bytes& b, size_t off, size_t fieldSize, const std::string& text)
{
    // Fields that start or end past the header are dropped whole. A 380-byte header gets no ident
    // text or name, and a 4484-byte one gets ident text (380 + 4096 = 4476) but no name (4548 +
    // 256 = 4804).
    if (off + fieldSize > b.size())
        return;
    // Texts of fieldSize bytes or more fill the field with no terminator; shorter ones end at the
    // zeroed remainder.
    std::memcpy(b.data() + off, text.data(), text.size() < fieldSize ? text.size() : fieldSize);
}

uint32_t DefaultHeader(const std::string& magic)
{
    if (magic == "wpx0")
        return 380;
    if (magic == "wpx2")
        return 4484;
    if (magic == "wpx3")
        return 5380;
    if (magic == "wpx4")
        return 6040;
    // Unknown magics get the smallest header.
    return 380;
}
} // namespace

uint32_t EffectiveHeaderSize(const WarpEntrySpec& spec)
{
    // Header size fields below 380 fall back to the magic's default, so field 0 with "wpx3" gives
    // 5380 bytes. The raw field is still what gets written at offset 4.
    return spec.headerSizeField < 380 ? DefaultHeader(spec.magic) : spec.headerSizeField;
}

std::vector<float> EntrySamples(const WarpEntrySpec& spec)
{
    if (!spec.samples.empty())
        return spec.samples;
    // A negative height marks bottom-up storage; the row count is its magnitude.
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    std::vector<float> s;
    if (spec.width <= 0 || rows <= 0)
        return s;
    s.reserve(size_t(spec.width * rows * 4));
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < spec.width; ++x)
        {
            // Sample (x, y) is x + 0.25, y + 0.5, 1, and its row-major index. With width 3, (1, 2)
            // gives 1.25, 2.5, 1, 7.
            s.push_back(float(x) + 0.25f);
            s.push_back(float(y) + 0.5f);
            s.push_back(1.0f);
            s.push_back(float(y * spec.width + x));
        }
    return s;
}

namespace
{
bool EnciphersKeys(const WarpEntrySpec& spec)
{
    // The key fields end at 5784 (name at 5768 + 16), so smaller headers carry no keys even with
    // the cipher enabled.
    return spec.cipher.enabled && EffectiveHeaderSize(spec) >= 5784;
}

// Everything before the payload, with the key block and cipher name enciphered as the reader expects them.
Bytes WarpEntryHeader(const WarpEntrySpec& spec, uint32_t realPayload)
{
    const uint32_t headerSize = EffectiveHeaderSize(spec);
    Bytes b(headerSize, 0);
    // Magics shorter than four bytes leave the rest zero; longer ones are cut to four.
    std::memcpy(b.data(), spec.magic.data(), spec.magic.size() < 4 ? spec.magic.size() : 4);
    PutU32(b, 4, spec.headerSizeField);
    uint32_t flags = spec.flags;
    if (spec.hasRect)
        flags |= 0x2;
    if (spec.cipher.enabled)
        flags |= 0x400;
    // Flag 0x2 marks the rectangle and 0x400 the cipher; both are ORed onto the caller's flags.
    PutU32(b, 8, flags);
    PutU32(b, 12, spec.monitor);
    // A negative size field means the real payload size is written.
    PutU32(b, 16, spec.payloadSizeField < 0 ? realPayload : uint32_t(spec.payloadSizeField));
    PutU32(b, 20, uint32_t(spec.width));
    // A negative height is stored as its two's-complement bit pattern.
    PutU32(b, 24, uint32_t(spec.height));
    if (spec.hasRect)
        for (int i = 0; i < 4; ++i)
            PutF32(b, 60 + 4 * i, spec.rect[i]);
    PutText(b, 124, 256, spec.description);
    PutText(b, 380, 4096, spec.identText);
    PutText(b, 4548, 256, spec.name);

    if (EnciphersKeys(spec))
    {
        const CipherSpec& c = spec.cipher;
        PutU32(b, 5636, uint32_t(c.keyLength));
        uint8_t keyBlock[128] = {};
        std::memcpy(keyBlock, c.contentKey, 16);
        // Filler after the 16-byte content key; i * 7 wraps within a byte.
        for (int i = 16; i < 128; ++i)
            keyBlock[i] = uint8_t(i * 7);
        // The reader deciphers the first keyLength bytes; other lengths get the content key block only.
        const size_t keyBytes = (c.keyLength >= 16 && c.keyLength <= 128 && c.keyLength % 16 == 0) ? size_t(c.keyLength) : 16;
        if (c.encipherKeyBlock)
            EncipherCbc(c.masterKey, c.iv, keyBlock, keyBytes);
        std::memcpy(b.data() + 5640, keyBlock, 128);
        uint8_t name[16] = {};
        std::memcpy(name, c.cipherName.data(), c.cipherName.size() < 16 ? c.cipherName.size() : 16);
        if (c.encipherName)
            EncipherCbc(c.contentKey, c.iv, name, 16);
        std::memcpy(b.data() + 5768, name, 16);
    }
    return b;
}

bool EnciphersPayload(const WarpEntrySpec& spec, size_t payloadBytes)
{
    // CBC without padding needs whole 16-byte blocks, so empty or ragged payloads stay plain.
    return EnciphersKeys(spec) && spec.cipher.encipherPayload && payloadBytes > 0 && payloadBytes % 16 == 0;
}

// Little-endian floats, as the file stores them.
void PutFloats(uint8_t* out, const float* in, size_t count)
{
    if constexpr (std::endian::native == std::endian::little)
    {
        // On a little-endian host a float's memory already is its stored form.
        std::memcpy(out, in, count * 4);
    }
    else
    {
        for (size_t i = 0; i < count; ++i)
            PutF32(out + i * 4, in[i]);
    }
}
} // namespace

Bytes BuildWarpEntry(const WarpEntrySpec& spec)
{
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    const std::vector<float> samples = EntrySamples(spec);
    // Each sample holds four floats of four bytes, so the payload is 16 bytes per sample.
    Bytes b = WarpEntryHeader(spec, uint32_t(samples.size() * 4));

    Bytes payload(samples.size() * 4);
    PutFloats(payload.data(), samples.data(), samples.size());
    if (EnciphersPayload(spec, payload.size()))
        EncipherCbc(spec.cipher.contentKey, spec.cipher.iv, payload.data(), payload.size());

    // Bottom-up storage: the rows of the (possibly enciphered) top-down stream, bottom row first.
    if (spec.height < 0 && spec.width > 0 && rows > 0 && payload.size() == size_t(spec.width * rows * 16))
    {
        const size_t rowBytes = size_t(spec.width) * 16;
        Bytes flipped(payload.size());
        // Stored row y takes stream row rows - 1 - y, so with three rows the order is 2, 1, 0.
        for (int64_t y = 0; y < rows; ++y)
            std::memcpy(flipped.data() + size_t(y) * rowBytes, payload.data() + size_t(rows - 1 - y) * rowBytes,
                        rowBytes);
        payload.swap(flipped);
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bool StreamWarpEntry(const std::string& path, const WarpEntrySpec& spec, const WarpRowFn& rows, uint64_t* written)
{
    // Only top-down entries with an automatic size field can be streamed; the header must know the
    // payload size before the rows are produced.
    if (spec.width <= 0 || spec.height <= 0 || spec.payloadSizeField >= 0)
        return false;
    const size_t rowFloats = size_t(spec.width) * 4;
    // width × 4 floats × 4 bytes × height, which must fit the 32-bit size field.
    const uint64_t payloadBytes = uint64_t(rowFloats) * 4 * uint64_t(spec.height);
    if (payloadBytes > 0xFFFFFFFFu)
        return false;
    FileReplacement out;
    bool ok = out.Begin(path);
    const Bytes header = WarpEntryHeader(spec, uint32_t(payloadBytes));
    ok = ok && out.Write(header.data(), header.size());
    const bool encipher = EnciphersPayload(spec, size_t(payloadBytes));
    // One CBC context spans all rows, so chaining continues across rows. The result equals
    // enciphering the whole payload at once, and each row (width × 16 bytes) is a whole number of
    // blocks.
    CbcStream cbc(spec.cipher.contentKey, spec.cipher.iv);
    std::vector<float> samples(rowFloats);
    Bytes bytes(rowFloats * 4);
    for (int64_t y = 0; ok && y < spec.height; ++y)
    {
        // The callback must fill width × 4 floats for row y.
        rows(y, samples.data());
        PutFloats(bytes.data(), samples.data(), rowFloats);
        ok = (!encipher || cbc.Encipher(bytes.data(), bytes.size())) && out.Write(bytes.data(), bytes.size());
    }
    // Commit runs only if every write succeeded.
    ok = ok && out.Commit();
    if (ok && written)
        *written = out.Size();
    return ok;
}

Bytes BitmapPixels(const BitmapSpec& spec)
{
    if (!spec.pixels.empty())
        return spec.pixels;
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    Bytes p;
    // Without an explicit pixel buffer, a non-positive width gives no pixels.
    if (spec.width <= 0)
        return p;
    p.reserve(size_t(spec.width * rows * 3));
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < spec.width; ++x)
        {
            // Pixels are stored blue, green, red; the values wrap within a byte.
            p.push_back(uint8_t(x * 17 + y));       // blue
            p.push_back(uint8_t(y * 29 + 3));       // green
            p.push_back(uint8_t(255 - x - y * 5));  // red
        }
    return p;
}

namespace
{
struct BitmapRows
{
    int64_t rows;
    size_t rowBytes; // picture bytes of a row
    size_t stride;   // stored bytes of a row, padded to four
};

BitmapRows RowsOf(const BitmapSpec& spec)
{
    BitmapRows r;
    r.rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    r.rowBytes = size_t(spec.width > 0 ? spec.width : 0) * 3;
    // Rounds up to a multiple of four; width 5 gives 15 row bytes and a stride of 16.
    r.stride = (r.rowBytes + 3) & ~size_t(3);
    return r;
}

// Picture row stored at position r: the same for top-down bitmaps, else counted from the bottom.
int64_t PictureRow(const BitmapSpec& spec, const BitmapRows& r, int64_t stored)
{
    // With three bottom-up rows, stored row 0 is picture row 2.
    return spec.height < 0 ? stored : r.rows - 1 - stored;
}

Bytes BitmapHeader(const BitmapSpec& spec, const BitmapRows& r)
{
    // The header is at least 54 bytes, the file and info headers together; any bytes between 54
    // and offBits stay zero.
    const uint32_t offBits = spec.offBits < 54 ? 54 : spec.offBits;
    Bytes b(offBits, 0);
    b[0] = 'B';
    b[1] = 'M';
    // Defaults to the real file size: header, padded rows and trailing bytes.
    const uint64_t fileSize = uint64_t(offBits) + uint64_t(r.stride) * uint64_t(r.rows) + spec.trailing;
    PutU32(b, 2, spec.fileSizeField < 0 ? uint32_t(fileSize) : uint32_t(spec.fileSizeField));
    // The kind value goes into the two bytes after the size field.
    PutU16(b, 6, spec.kind);
    PutU32(b, 10, spec.offBits);
    PutU32(b, 14, spec.infoSize);
    PutU32(b, 18, uint32_t(spec.width));
    PutU32(b, 22, uint32_t(spec.height));
    // One colour plane.
    PutU16(b, 26, 1);
    PutU16(b, 28, spec.bitCount);
    PutU32(b, 30, spec.compression);
    // Image size counts the padded stride, not the picture bytes.
    PutU32(b, 34, uint32_t(r.stride * size_t(r.rows)));
    return b;
}
} // namespace

Bytes BuildBitmap(const BitmapSpec& spec)
{
    const BitmapRows r = RowsOf(spec);
    Bytes b = BitmapHeader(spec, r);
    const Bytes pixels = BitmapPixels(spec);
    for (int64_t stored = 0; stored < r.rows; ++stored)
    {
        const int64_t y = PictureRow(spec, r, stored);
        const size_t at = b.size();
        b.resize(at + r.stride, 0);
        // Rows with no pixel data behind them stay zero, so a short pixel buffer yields zero rows
        // for the missing part.
        if (size_t(y + 1) * r.rowBytes <= pixels.size())
            std::memcpy(b.data() + at, pixels.data() + size_t(y) * r.rowBytes, r.rowBytes);
    }
    b.resize(b.size() + spec.trailing, 0);
    return b;
}

bool StreamBitmap(const std::string& path, const BitmapSpec& spec, const PixelRowFn& rows, uint64_t* written)
{
    const BitmapRows r = RowsOf(spec);
    FileReplacement out;
    bool ok = out.Begin(path);
    const Bytes header = BitmapHeader(spec, r);
    ok = ok && out.Write(header.data(), header.size());
    Bytes row(r.stride, 0); // the padding stays zero
    for (int64_t stored = 0; ok && stored < r.rows; ++stored)
    {
        // The callback gets the picture row and fills rowBytes of the buffer, which is then
        // written at its full stride.
        rows(PictureRow(spec, r, stored), row.data());
        ok = out.Write(row.data(), row.size());
    }
    const Bytes trailing(spec.trailing, 0);
    // Trailing zero bytes follow the rows; the file is committed only after every write succeeded.
    ok = ok && out.Write(trailing.data(), trailing.size()) && out.Commit();
    if (ok && written)
        *written = out.Size();
    return ok;
}

Bytes BuildContainer(uint32_t itemCount, uint32_t headSize, const std::vector<Bytes>& items)
{
    // The head has at least 12 bytes for magic, count and size. The size field keeps the caller's
    // value, and items follow the head directly, unseparated.
    Bytes b(headSize < 12 ? 12 : headSize, 0);
    std::memcpy(b.data(), "wpx1", 4);
    // The count field is written as given, independent of how many items there are.
    PutU32(b, 4, itemCount);
    PutU32(b, 8, headSize);
    for (const Bytes& item : items)
        b.insert(b.end(), item.begin(), item.end());
    return b;
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    // An empty vector may hold no buffer at all.
    return ReplaceFileContents(path, bytes.empty() ? "" : static_cast<const void*>(bytes.data()), bytes.size());
}

std::string ToHex(const uint8_t* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        // High nibble first; 0xA7 becomes "a7".
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 15]);
    }
    return s;
}

CbcStream::CbcStream(const uint8_t key[16], const uint8_t iv[16])
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    m_ctx = ctx;
    // Padding is off, so output length always equals input length. m_ok records whether setup
    // succeeded.
    m_ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

CbcStream::~CbcStream()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(m_ctx));
}

bool CbcStream::Encipher(uint8_t* data, size_t length)
{
    // A length that is not a multiple of 16 is refused; it leaves m_ok unchanged.
    if (length % 16 != 0)
        return false;
    size_t done = 0;
    // m_ok is sticky: after one failure every later call returns false.
    while (m_ok && done < length)
    {
        // Chunks of at most 2^30 bytes keep the length within int for EVP_EncryptUpdate.
        const int chunk = int(length - done > (1u << 30) ? (1u << 30) : length - done);
        int outLen = 0;
        // Enciphers in place; the context carries the CBC chain into the next chunk and the next
        // call.
        m_ok = EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(m_ctx), data + done, &outLen, data + done, chunk) == 1 &&
               outLen == chunk;
        done += size_t(chunk);
    }
    return m_ok;
}

bool EncipherCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length)
{
    // A fresh context per call, so chaining starts again from iv.
    CbcStream cbc(key, iv);
    return cbc.Encipher(data, length);
}

namespace
{
const double kPi = 3.14159265358979323846;

// Blend weight at pos of a part of size pixels: ramps across the overlaps shared with neighbours.
double Ramp(int64_t pos, int64_t size, uint32_t index, uint32_t count, int32_t overlap)
{
    double w = 1.0;
    if (overlap <= 0)
        return w;
    // The first part has no neighbour before it, and the last none after it, so their outer edges
    // keep full weight.
    if (index > 0 && pos < overlap)
        w *= (double(pos) + 0.5) / overlap;
    if (index + 1 < count && pos >= size - overlap)
        w *= (double(size - pos) - 0.5) / overlap;
    return w;
}
} // namespace

SampleRows::SampleRows(const GridSpec& g)
    : m_grid(g), m_width(int64_t(g.cols) * g.cellWidth), m_height(int64_t(g.rows) * g.cellHeight)
{
    // Each column's terms depend only on x, so they are computed once for all rows.
    m_columns.resize(size_t(m_width > 0 ? m_width : 0));
    for (int64_t px = 0; px < m_width; ++px)
    {
        Column& c = m_columns[size_t(px)];
        c.cell = px / g.cellWidth;
        // Pixel-centre position within its part; with cellWidth 4, px 5 is in part 1 at (1 + 0.5)
        // / 4 = 0.375.
        c.u = (double(px - c.cell * g.cellWidth) + 0.5) / g.cellWidth;
        // The top and bottom border inset for this column, from 0.02 at the part's edges to 0.05
        // in the middle.
        c.bowY = 0.02 + 0.03 * std::sin(kPi * c.u);
        c.wave = std::sin(2 * kPi * c.u);
        c.blend = Ramp(px - c.cell * g.cellWidth, g.cellWidth, uint32_t(c.cell), g.cols, g.overlapX);
    }
}

// In every display part a valid area with a soft curved border and a mild distortion; x, y run over 0..1 of
// the whole picture.
void SampleRows::Warp(int64_t py, float* out) const
{
    const GridSpec& g = m_grid;
    const int64_t cy = py / g.cellHeight;
    const double v = (double(py - cy * g.cellHeight) + 0.5) / g.cellHeight;
    // Border bowing inwards by up to 3 % of the part, rounded at the corners.
    const double bowX = 0.02 + 0.03 * std::sin(kPi * v);
    const double waveV = std::sin(2 * kPi * v);
    const double oy = v - 0.5;
    const double corner = 0.04;
    for (const Column& c : m_columns)
    {
        const double u = c.u;
        // Distances to the left/right and top/bottom borders, each inset by the bow; a point is
        // valid only if both are positive.
        const double du = std::fmin(u - bowX, 1.0 - bowX - u);
        const double dv = std::fmin(v - c.bowY, 1.0 - c.bowY - v);
        bool valid = du > 0 && dv > 0;
        // Inside a corner square of side 0.04, a point stays valid only within the circle of that
        // radius centred 0.04 in from both borders.
        if (valid && du < corner && dv < corner)
            valid = std::hypot(corner - du, corner - dv) < corner;
        // Mild barrel distortion around the part's centre.
        const double ox = u - 0.5;
        // At a part's corner (ox = oy = 0.5), k is 1.02.
        const double k = 1.0 + 0.04 * (ox * ox + oy * oy);
        const double wu = 0.5 + ox * k + 0.005 * waveV;
        const double wv = 0.5 + oy * k + 0.005 * c.wave;
        // Part-local coordinates are mapped into the whole picture, so part 1 of 2 columns covers
        // x from 0.5 to 1.
        out[0] = float((double(c.cell) + wu) / double(g.cols));
        out[1] = float((double(cy) + wv) / double(g.rows));
        out[2] = valid ? 1.0f : 0.0f;
        out[3] = 0.0f;
        // out must hold width × 4 floats.
        out += 4;
    }
}

void SampleRows::Blend(int64_t py, uint8_t* out) const
{
    const GridSpec& g = m_grid;
    const int64_t cy = py / g.cellHeight;
    const double wy = Ramp(py - cy * g.cellHeight, g.cellHeight, uint32_t(cy), g.rows, g.overlapY);
    for (const Column& c : m_columns)
    {
        // The weight is the product of the column and row ramps, scaled to 0..255; the same grey
        // goes into all three channels.
        const uint8_t v = uint8_t(std::lround(255.0 * c.blend * wy));
        out[0] = out[1] = out[2] = v;
        out += 3;
    }
}

std::vector<float> SampleWarpMap(const GridSpec& g)
{
    const SampleRows rows(g);
    // The whole map is held in memory, top row first.
    std::vector<float> s(size_t(rows.Width() * rows.Height() * 4));
    for (int64_t y = 0; y < rows.Height(); ++y)
        rows.Warp(y, s.data() + size_t(y * rows.Width() * 4));
    return s;
}

Bytes SampleBlendPixels(const GridSpec& g)
{
    const SampleRows rows(g);
    Bytes p(size_t(rows.Width() * rows.Height() * 3));
    for (int64_t y = 0; y < rows.Height(); ++y)
        rows.Blend(y, p.data() + size_t(y * rows.Width() * 3));
    return p;
}

WarpEntrySpec SampleEntrySpec(const GridSpec& g, uint32_t displayId)
{
    WarpEntrySpec e;
    e.magic = "wpx4";
    e.width = int32_t(g.cols) * g.cellWidth;
    e.height = int32_t(g.rows) * g.cellHeight;
    e.description = "sample warp map";
    e.name = "sample";
    // The ident describes the grid without rotation, using the part size as display size.
    e.identText = DisplayIdentXml(kSampleOsName, displayId, 0, 0, g.rows, g.cols, uint32_t(g.cellWidth),
                                  uint32_t(g.cellHeight));
    return e;
}

bool WriteSampleFiles(const std::string& base, const GridSpec& g, const WarpEntrySpec& e, uint64_t sizes[2])
{
    const SampleRows rows(g);
    // Sizes start at zero and are set only for a file that was written successfully.
    sizes[0] = sizes[1] = 0;
    const bool wpx = StreamWarpEntry(base + ".wpx", e, [&](int64_t y, float* s) { rows.Warp(y, s); }, &sizes[0]);
    BitmapSpec b;
    b.width = e.width;
    b.height = e.height;
    // A positive height makes a bottom-up bitmap, which StreamBitmap fills from the last picture
    // row.
    const bool bmp = StreamBitmap(base + ".bmp", b, [&](int64_t y, uint8_t* p) { rows.Blend(y, p); }, &sizes[1]);
    // Both files are attempted even when the first one fails.
    return wpx && bmp;
}

std::string DisplayIdentXml(const std::string& osName, uint32_t displayId, int32_t rotateGrid, int32_t rotateDisplay,
                            uint32_t rows, uint32_t cols, uint32_t dispW, uint32_t dispH)
{
    std::string escaped;
    for (char c : osName)
    {
        // Escapes the five characters XML reserves, so the name cannot close the attribute.
        switch (c)
        {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c; break;
        }
    }
    char tail[256];
    std::snprintf(tail, sizeof(tail),
                  "\" gridDisplayID=\"%u\" rotateGrid=\"%d\" rotateDisplay=\"%d\" qRowConf=\"%u\" qColConf=\"%u\" "
                  "dispW=\"%u\" dispH=\"%u\"/>\n",
                  displayId, rotateGrid, rotateDisplay, rows, cols, dispW, dispH);
    // The text begins with the UTF-8 byte order mark and holds a single DisplayIdent element.
    return "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<QUOLT>\n    <DisplayIdent tAPI=\"nv\" strOSDispID=\"" + escaped + tail +
           "</QUOLT>\n";
}
} // namespace warpgen
