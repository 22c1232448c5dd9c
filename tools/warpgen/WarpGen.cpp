#include "tools/warpgen/WarpGen.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace warpgen
{
namespace
{
void PutU32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}

void PutU16(Bytes& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

void PutF32(Bytes& b, size_t off, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    PutU32(b, off, u);
}

// Text into a fixed field when the header has room for it; cut to the field (tests write unterminated texts).
void PutText(Bytes& b, size_t off, size_t fieldSize, const std::string& text)
{
    if (off + fieldSize > b.size())
        return;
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
    return 380;
}
} // namespace

uint32_t EffectiveHeaderSize(const WarpEntrySpec& spec)
{
    return spec.headerSizeField < 380 ? DefaultHeader(spec.magic) : spec.headerSizeField;
}

std::vector<float> EntrySamples(const WarpEntrySpec& spec)
{
    if (!spec.samples.empty())
        return spec.samples;
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    std::vector<float> s;
    if (spec.width <= 0 || rows <= 0)
        return s;
    s.reserve(size_t(spec.width * rows * 4));
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < spec.width; ++x)
        {
            s.push_back(float(x) + 0.25f);
            s.push_back(float(y) + 0.5f);
            s.push_back(1.0f);
            s.push_back(float(y * spec.width + x));
        }
    return s;
}

Bytes BuildWarpEntry(const WarpEntrySpec& spec)
{
    const uint32_t headerSize = EffectiveHeaderSize(spec);
    Bytes b(headerSize, 0);
    std::memcpy(b.data(), spec.magic.data(), spec.magic.size() < 4 ? spec.magic.size() : 4);
    PutU32(b, 4, spec.headerSizeField);
    uint32_t flags = spec.flags;
    if (spec.hasRect)
        flags |= 0x2;
    if (spec.cipher.enabled)
        flags |= 0x400;
    PutU32(b, 8, flags);
    PutU32(b, 12, spec.monitor);
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    std::vector<float> samples = EntrySamples(spec);
    const uint32_t realPayload = uint32_t(samples.size() * 4);
    PutU32(b, 16, spec.payloadSizeField < 0 ? realPayload : uint32_t(spec.payloadSizeField));
    PutU32(b, 20, uint32_t(spec.width));
    PutU32(b, 24, uint32_t(spec.height));
    if (spec.hasRect)
        for (int i = 0; i < 4; ++i)
            PutF32(b, 60 + 4 * i, spec.rect[i]);
    PutText(b, 124, 256, spec.description);
    PutText(b, 380, 4096, spec.identText);
    PutText(b, 4548, 256, spec.name);

    Bytes payload(samples.size() * 4);
    for (size_t i = 0; i < samples.size(); ++i)
        PutF32(payload, i * 4, samples[i]);

    if (spec.cipher.enabled && headerSize >= 5784)
    {
        const CipherSpec& c = spec.cipher;
        PutU32(b, 5636, uint32_t(c.keyLength));
        uint8_t keyBlock[128] = {};
        std::memcpy(keyBlock, c.contentKey, 16);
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
        if (c.encipherPayload && !payload.empty() && payload.size() % 16 == 0)
            EncipherCbc(c.contentKey, c.iv, payload.data(), payload.size());
    }

    // Bottom-up storage: the rows of the (possibly enciphered) top-down stream, bottom row first.
    if (spec.height < 0 && spec.width > 0 && rows > 0 && payload.size() == size_t(spec.width * rows * 16))
    {
        const size_t rowBytes = size_t(spec.width) * 16;
        Bytes flipped(payload.size());
        for (int64_t y = 0; y < rows; ++y)
            std::memcpy(flipped.data() + size_t(y) * rowBytes, payload.data() + size_t(rows - 1 - y) * rowBytes,
                        rowBytes);
        payload.swap(flipped);
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes BitmapPixels(const BitmapSpec& spec)
{
    if (!spec.pixels.empty())
        return spec.pixels;
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    Bytes p;
    if (spec.width <= 0)
        return p;
    p.reserve(size_t(spec.width * rows * 3));
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < spec.width; ++x)
        {
            p.push_back(uint8_t(x * 17 + y));       // blue
            p.push_back(uint8_t(y * 29 + 3));       // green
            p.push_back(uint8_t(255 - x - y * 5));  // red
        }
    return p;
}

Bytes BuildBitmap(const BitmapSpec& spec)
{
    const int64_t rows = spec.height < 0 ? -int64_t(spec.height) : spec.height;
    const size_t rowBytes = size_t(spec.width > 0 ? spec.width : 0) * 3;
    const size_t stride = (rowBytes + 3) & ~size_t(3);
    const uint32_t offBits = spec.offBits < 54 ? 54 : spec.offBits;
    Bytes b(offBits, 0);
    b[0] = 'B';
    b[1] = 'M';
    PutU16(b, 6, spec.kind);
    PutU32(b, 10, spec.offBits);
    PutU32(b, 14, spec.infoSize);
    PutU32(b, 18, uint32_t(spec.width));
    PutU32(b, 22, uint32_t(spec.height));
    PutU16(b, 26, 1);
    PutU16(b, 28, spec.bitCount);
    PutU32(b, 30, spec.compression);
    PutU32(b, 34, uint32_t(stride * size_t(rows)));
    const Bytes pixels = BitmapPixels(spec);
    for (int64_t r = 0; r < rows; ++r)
    {
        // Stored row r is picture row r for top-down bitmaps, else the picture counted from the bottom.
        const int64_t y = spec.height < 0 ? r : rows - 1 - r;
        const size_t at = b.size();
        b.resize(at + stride, 0);
        if (size_t(y + 1) * rowBytes <= pixels.size())
            std::memcpy(b.data() + at, pixels.data() + size_t(y) * rowBytes, rowBytes);
    }
    b.resize(b.size() + spec.trailing, 0);
    PutU32(b, 2, spec.fileSizeField < 0 ? uint32_t(b.size()) : uint32_t(spec.fileSizeField));
    return b;
}

Bytes BuildContainer(uint32_t itemCount, uint32_t headSize, const std::vector<Bytes>& items)
{
    Bytes b(headSize < 12 ? 12 : headSize, 0);
    std::memcpy(b.data(), "wpx1", 4);
    PutU32(b, 4, itemCount);
    PutU32(b, 8, headSize);
    for (const Bytes& item : items)
        b.insert(b.end(), item.begin(), item.end());
    return b;
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string ToHex(const uint8_t* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 15]);
    }
    return s;
}

bool EncipherCbc(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length)
{
    if (length % 16 != 0)
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int outLen = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    size_t done = 0;
    while (ok && done < length)
    {
        const int chunk = int(length - done > (1u << 30) ? (1u << 30) : length - done);
        ok = EVP_EncryptUpdate(ctx, data + done, &outLen, data + done, chunk) == 1 && outLen == chunk;
        done += size_t(chunk);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::vector<float> SampleWarpMap(const GridSpec& g)
{
    const int64_t totalW = int64_t(g.cols) * g.cellWidth;
    const int64_t totalH = int64_t(g.rows) * g.cellHeight;
    std::vector<float> s(size_t(totalW * totalH * 4), 0.0f);
    const double pi = 3.14159265358979323846;
    for (int64_t py = 0; py < totalH; ++py)
    {
        const int64_t cy = py / g.cellHeight;
        const double v = (double(py - cy * g.cellHeight) + 0.5) / g.cellHeight;
        for (int64_t px = 0; px < totalW; ++px)
        {
            const int64_t cx = px / g.cellWidth;
            const double u = (double(px - cx * g.cellWidth) + 0.5) / g.cellWidth;
            // Border bowing inwards by up to 3 % of the part, rounded at the corners.
            const double bowX = 0.02 + 0.03 * std::sin(pi * v);
            const double bowY = 0.02 + 0.03 * std::sin(pi * u);
            const double du = std::fmin(u - bowX, 1.0 - bowX - u);
            const double dv = std::fmin(v - bowY, 1.0 - bowY - v);
            const double corner = 0.04;
            bool valid = du > 0 && dv > 0;
            if (valid && du < corner && dv < corner)
                valid = std::hypot(corner - du, corner - dv) < corner;
            // Mild barrel distortion around the part's centre.
            const double ox = u - 0.5, oy = v - 0.5;
            const double k = 1.0 + 0.04 * (ox * ox + oy * oy);
            const double wu = 0.5 + ox * k + 0.005 * std::sin(2 * pi * v);
            const double wv = 0.5 + oy * k + 0.005 * std::sin(2 * pi * u);
            float* p = &s[size_t((py * totalW + px) * 4)];
            p[0] = float((double(cx) + wu) / double(g.cols));
            p[1] = float((double(cy) + wv) / double(g.rows));
            p[2] = valid ? 1.0f : 0.0f;
            p[3] = 0.0f;
        }
    }
    return s;
}

Bytes SampleBlendPixels(const GridSpec& g)
{
    const int64_t totalW = int64_t(g.cols) * g.cellWidth;
    const int64_t totalH = int64_t(g.rows) * g.cellHeight;
    Bytes p(size_t(totalW * totalH * 3));
    auto ramp = [](int64_t pos, int64_t size, uint32_t index, uint32_t count, int32_t overlap) {
        double w = 1.0;
        if (overlap <= 0)
            return w;
        if (index > 0 && pos < overlap)
            w *= (double(pos) + 0.5) / overlap;
        if (index + 1 < count && pos >= size - overlap)
            w *= (double(size - pos) - 0.5) / overlap;
        return w;
    };
    for (int64_t py = 0; py < totalH; ++py)
    {
        const int64_t cy = py / g.cellHeight;
        const double wy = ramp(py - cy * g.cellHeight, g.cellHeight, uint32_t(cy), g.rows, g.overlapY);
        for (int64_t px = 0; px < totalW; ++px)
        {
            const int64_t cx = px / g.cellWidth;
            const double wx = ramp(px - cx * g.cellWidth, g.cellWidth, uint32_t(cx), g.cols, g.overlapX);
            const uint8_t v = uint8_t(std::lround(255.0 * wx * wy));
            uint8_t* q = &p[size_t((py * totalW + px) * 3)];
            q[0] = q[1] = q[2] = v;
        }
    }
    return p;
}

std::string DisplayIdentXml(const std::string& osName, uint32_t displayId, int32_t rotateGrid, int32_t rotateDisplay,
                            uint32_t rows, uint32_t cols, uint32_t dispW, uint32_t dispH)
{
    std::string escaped;
    for (char c : osName)
    {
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
    return "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<QUOLT>\n    <DisplayIdent tAPI=\"nv\" strOSDispID=\"" + escaped + tail +
           "</QUOLT>\n";
}
} // namespace warpgen
