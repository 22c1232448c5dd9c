/*
 * Stores textures as a block of rows whose pixel size depends on the format, and creates, copies,
 * flips, turns and crops them or converts them to RGB floats. Each format number is looked up in
 * kFormatInfo for bytes per pixel, class, channel count and row padding; the class chooses how
 * samples are read, and lookups record kTexErrNone or kTexErrInvalid in the texture's lastError.
 * Warp maps hold x, y and a valid flag per sample: GetWarpBounds finds the valid samples' extent,
 * MakeWarpRescale turns it into a linear map, and RescaleWarp or CropWarpToImage applies it. Under
 * SSE2, 16-byte warp samples take vector paths that give the plain loops' results.
 */
#include "warpblend/Texture.h"

#include "platform/win/LargeBlock.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "warpblend/ImageBuffer.h"

namespace
{
// Facts of one format; padded formats round their stride up to a multiple of four bytes (see
// TextureStrideFor).
struct FormatInfo
{
    uint32_t bytesPerPixel;
    uint32_t formatClass;
    uint32_t channels;
    bool padded;
};

// Indexed by format number; entry 0 is a placeholder, and InfoOf refuses 0 and anything above 8.
constexpr FormatInfo kFormatInfo[9] = {
    {0, 0, 0, false},  {3, 1, 3, true},  {4, 1, 4, false}, {12, 3, 3, false}, {16, 3, 4, false},
    {16, 4, 1, false}, {6, 2, 3, true}, {8, 2, 4, false}, {4, 5, 1, false},
};

const FormatInfo* InfoOf(uint32_t format)
{
    if (format < 1 || format > 8)
        return nullptr;
    return &kFormatInfo[format];
}

// Looks the format up and records the outcome in the texture.
const FormatInfo* LookUp(const Texture& t)
{
    // lastError is set on every lookup, so GetBytesPerPixel and the other getters also set or
    // clear the texture's error.
    const FormatInfo* info = InfoOf(t.format);
    t.lastError = info ? kTexErrNone : kTexErrInvalid;
    return info;
}

// Frees the block and resets every field to its value-initialized state before setting the error;
// used both to free and after a failed allocation.
void ZeroTexture(Texture& t, uint32_t lastError)
{
    std::free(t.data);
    t = Texture{};
    t.lastError = lastError;
}

// True when the block holds every pixel its width, height and stride address.
bool CoversPixels(const Texture& t, uint32_t bpp)
{
    // Example: width 5 at 3 bytes per pixel, stride 16, height 2: the last row needs only 15
    // bytes, so 16 + 15 = 31 bytes suffice, and no padding is needed after the last row.
    if (!t.data || t.size == 0 || t.width <= 0 || t.height == 0)
        return false;
    const uint64_t row = uint64_t(t.width) * bpp;
    if (row > t.stride)
        return false;
    return uint64_t(t.height - 1) * t.stride + row <= t.size;
}

// Clockwise quarter turns for a direction and count; 0 means a plain copy.
int ClockwiseTurns(int32_t quarterTurns, bool clockwise)
{
    // Counts outside 1 .. 3 (0, 4, negative) give a plain copy; n counter-clockwise turns become 4
    // - n clockwise, so one counter-clockwise turn is three clockwise.
    if (quarterTurns < 1 || quarterTurns > 3)
        return 0;
    return clockwise ? quarterTurns : 4 - quarterTurns;
}

// Target position of source pixel (x, y) of a W x H image after t clockwise quarter turns.
inline void TurnedPosition(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int t, uint32_t& tx, uint32_t& ty)
{
    // Example for one turn of a 3 x 2 image: (0, 0) goes to (1, 0) and (2, 1) to (0, 2) of the 2 x
    // 3 target.
    switch (t)
    {
    case 1: tx = h - 1 - y; ty = x; break;
    case 2: tx = w - 1 - x; ty = h - 1 - y; break;
    case 3: tx = y; ty = w - 1 - x; break;
    default: tx = x; ty = y; break;
    }
}

bool RotateTexture(Texture& target, const Texture& source, int32_t quarterTurns, bool clockwise)
{
    // Turning into the source itself is refused, since pixels would be overwritten before they are
    // read.
    if (&target == &source)
        return false;
    if (source.width < 1 || source.height < 1 || !source.data || source.size == 0)
        return false;
    const uint32_t bpp = GetBytesPerPixel(source);
    if (bpp == 0)
        return false;
    const int turns = ClockwiseTurns(quarterTurns, clockwise);
    if (turns == 0)
        return CopyTexture(target, source);
    // Only the turning path reads by row and column, so only it checks that the block covers every
    // pixel.
    if (!CoversPixels(source, bpp))
    {
        source.lastError = kTexErrInvalid;
        return false;
    }
    const uint32_t w = uint32_t(source.width);
    const uint32_t h = source.height;
    // One or three turns swap width and height.
    const bool swap = turns != 2;
    // The target gets the stride of its own size and format, so reads use the source's stride and
    // writes the target's.
    if (!CreateTexture(target, source.format, int32_t(swap ? h : w), int32_t(swap ? w : h), source.bgrOrder))
        return false;
    for (uint32_t y = 0; y < h; ++y)
    {
        const uint8_t* src = source.data + uint64_t(y) * source.stride;
        for (uint32_t x = 0; x < w; ++x, src += bpp)
        {
            uint32_t tx, ty;
            TurnedPosition(x, y, w, h, turns, tx, ty);
            std::memcpy(target.data + uint64_t(ty) * target.stride + uint64_t(tx) * bpp, src, bpp);
        }
    }
    return true;
}

bool RotateRgbGrid(CRecordArray& target, uint32_t* targetSize, const CRecordArray& source, const uint32_t* sourceSize,
                   int32_t quarterTurns, bool clockwise)
{
    if (&target == &source)
        return false;
    // The target is emptied first, so every refusal after this point leaves it empty.
    target.count = 0;
    if (!targetSize || !sourceSize || source.elementSize != sizeof(float) || target.elementSize != sizeof(float))
        return false;
    const uint64_t n = source.count / 3;
    const uint64_t w = sourceSize[0];
    const uint64_t h = sourceSize[1];
    // The source holds three floats per cell, row by row; its count must give exactly width x
    // height cells.
    if (n == 0 || n != w * h || !source.data)
        return false;
    // Grows only when too small, with five floats of slack.
    if (target.capacity < source.count && !Reserve<float>(target, source.count + 5))
        return false;
    target.count = source.count;
    const float* src = static_cast<const float*>(source.data);
    float* dst = static_cast<float*>(target.data);
    const int turns = ClockwiseTurns(quarterTurns, clockwise);
    if (turns == 0)
    {
        std::memcpy(dst, src, size_t(n) * 3 * sizeof(float));
        targetSize[0] = uint32_t(w);
        targetSize[1] = uint32_t(h);
        return true;
    }
    // Example: a 4 x 2 grid turned once becomes 2 x 4, so cell (3, 1) lands at (0, 3), float
    // offset (3 * 2 + 0) * 3.
    const uint64_t targetWidth = turns == 2 ? w : h;
    for (uint32_t y = 0; y < h; ++y)
    {
        for (uint32_t x = 0; x < w; ++x)
        {
            uint32_t tx, ty;
            TurnedPosition(x, y, uint32_t(w), uint32_t(h), turns, tx, ty);
            std::memcpy(dst + (ty * targetWidth + tx) * 3, src + (uint64_t(y) * w + x) * 3, 3 * sizeof(float));
        }
    }
    targetSize[0] = uint32_t(turns == 2 ? w : h);
    targetSize[1] = uint32_t(turns == 2 ? h : w);
    return true;
}

// Bytes of one warp or float sample when the texture holds x, y, valid triples; 0 otherwise.
uint32_t WarpSampleBytes(const FormatInfo* info)
{
    // Warp-class samples lie 16 bytes apart and float formats with at least three channels step by
    // their own pixel size; any other format gives 0, which every caller treats as a refusal.
    if (!info)
        return 0;
    if (info->formatClass == kClassWarp)
        return 16;
    if (info->formatClass == kClassFloat && info->channels >= 3)
        return info->bytesPerPixel;
    return 0;
}

inline void LoadSample(const uint8_t* p, float& x, float& y, float& valid)
{
    // memcpy reads the three floats with no alignment asked of p.
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + 4, 4);
    std::memcpy(&valid, p + 8, 4);
}

inline void RescaleSample(const WarpRescale& r, float& x, float& y)
{
    // Maps [min, max] linearly onto [origin, origin + extent]; see MakeWarpRescale for an example.
    x = (x - r.minX) * r.scaleX + r.x0;
    y = (y - r.minY) * r.scaleY + r.y0;
}

// The bounds walk over the samples after sample `first`, the first valid one, whose x and y min
// and max hold on entry: a value below the minimum becomes the minimum, else one above the
// maximum the maximum.
void WalkWarpBounds(const uint8_t* data, uint32_t step, uint64_t first, uint64_t count, float* min, float* max)
{
    // As min <= max on entry, no value is both below the minimum and above the maximum, so the
    // else changes nothing; a NaN coordinate passes neither test, and a NaN flag fails the valid
    // test.
    for (uint64_t i = first + 1; i < count; ++i)
    {
        float x, y, valid;
        LoadSample(data + i * step, x, y, valid);
        if (!(valid > 0.5f))
            continue;
        if (x < min[0])
            min[0] = x;
        else if (x > max[0])
            max[0] = x;
        if (y < min[1])
            min[1] = y;
        else if (y > max[1])
            max[1] = y;
    }
}

// Refusals of a crop that leave the target alone; bpp gets the source's bytes per pixel.
bool CheckCrop(const Texture& source, const TextureRect& rect, uint32_t& bpp)
{
    if (!source.data || source.size == 0)
        return false;
    bpp = GetBytesPerPixel(source);
    if (bpp == 0)
        return false;
    // A crop must be at least 2 x 2 and lie wholly inside the source; the sums are taken in 64
    // bits so a large x or y cannot wrap round.
    if (rect.width < 2 || rect.height < 2 || rect.x < 0 || rect.y < 0 ||
        int64_t(rect.x) + rect.width > source.width || int64_t(rect.y) + rect.height > int64_t(source.height))
        return false;
    // The source is marked invalid only when the rectangle fits but the block is too short for its
    // pixels.
    if (!CoversPixels(source, bpp))
    {
        source.lastError = kTexErrInvalid;
        return false;
    }
    return true;
}

// First byte of row i of a checked crop rectangle.
inline const uint8_t* CropRow(const Texture& source, const TextureRect& rect, uint32_t bpp, int32_t i)
{
    // rect.y + i stays below rect.y + rect.height, which CheckCrop keeps inside the source height.
    return source.data + uint64_t(rect.y + i) * source.stride + uint64_t(rect.x) * bpp;
}

bool ReserveRgbFloats(CRecordArray& floats, uint64_t pixels)
{
    // Sets the count to three floats per pixel; when the array must grow it gets five floats of
    // slack.
    const uint64_t needed = pixels * 3;
    if (floats.capacity < needed && !Reserve<float>(floats, needed + 5))
        return false;
    floats.count = needed;
    return true;
}

// v / 255 for every byte value, as the conversion divides.
struct ByteUnits
{
    float value[256];
    // Entry i is float(i) / 255.0f, so the lookup gives exactly the quotient a direct division
    // would.
    ByteUnits()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = float(i) / 255.0f;
    }
};

template <bool Reverse> inline void PutRgb(float* out, float a, float b, float c)
{
    // Reverse swaps the first and third channels, so stored B, G, R come out as R, G, B.
    out[0] = Reverse ? c : a;
    out[1] = b;
    out[2] = Reverse ? a : c;
}

// The RGB floats of w x h pixels whose rows begin pitch bytes apart at first.
template <bool Reverse>
void ConvertRows(float* out, const FormatInfo& info, const uint8_t* first, uint64_t pitch, uint64_t w, uint64_t h)
{
    // Built on first use; a function-local static is initialized only once, even with several
    // threads.
    static const ByteUnits units;
    const uint32_t bpp = info.bytesPerPixel;
    for (uint64_t y = 0; y < h; ++y)
    {
        const uint8_t* p = first + y * pitch;
        for (uint64_t x = 0; x < w; ++x, p += bpp, out += 3)
        {
            // The class picks the sample type: bytes scaled by 1/255, 16-bit words by 1/65535,
            // floats copied as they are; only the first three channels are read, so a fourth is
            // dropped.
            if (info.formatClass == kClass8Bit)
                PutRgb<Reverse>(out, units.value[p[0]], units.value[p[1]], units.value[p[2]]);
            else if (info.formatClass == kClass16Bit)
            {
                uint16_t c[3];
                std::memcpy(c, p, sizeof(c));
                PutRgb<Reverse>(out, float(c[0]) / 65535.0f, float(c[1]) / 65535.0f, float(c[2]) / 65535.0f);
            }
            else
            {
                float v[3];
                std::memcpy(v, p, sizeof(v));
                PutRgb<Reverse>(out, v[0], v[1], v[2]);
            }
        }
    }
}

void ConvertToRgbFloats(float* out, const Texture& t, const FormatInfo& info, const uint8_t* first, uint64_t pitch,
                        uint64_t w, uint64_t h)
{
    // Only bgrOrder equal to 1 swaps channels; any other value keeps the stored order.
    if (t.bgrOrder == 1)
        ConvertRows<true>(out, info, first, pitch, w, h);
    else
        ConvertRows<false>(out, info, first, pitch, w, h);
}

// x, y and valid of n samples of `step` bytes into out, three floats each; the valid samples'
// x and y mapped by the rescale when one is given.
void WarpRowToImage(float* out, const uint8_t* src, uint32_t step, uint64_t n, const WarpRescale* rescale)
{
    uint64_t j = 0;
#if defined(__SSE2__)
    // Needs n > 0, since the last sample is always stored after the loop.
    if (step == 16 && n > 0)
    {
        // The plain loop's operations lane by lane. Each pixel is stored as 16 bytes, its last
        // four overwritten by the next pixel; the last one is stored as 12.
        const __m128 half = _mm_set1_ps(0.5f);
        // Lane mask for x and y, so only those two lanes can take the mapped value.
        const __m128 xy = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, 0, 0));
        // Without a rescale these constants go unused; sample returns the loaded lanes unchanged.
        const WarpRescale r = rescale ? *rescale : WarpRescale{};
        const __m128 low = _mm_setr_ps(r.minX, r.minY, 0.0f, 0.0f);
        const __m128 scale = _mm_setr_ps(r.scaleX, r.scaleY, 0.0f, 0.0f);
        const __m128 origin = _mm_setr_ps(r.x0, r.y0, 0.0f, 0.0f);
        auto sample = [&](const uint8_t* p)
        {
            const __m128 s = _mm_loadu_ps(reinterpret_cast<const float*>(p));
            if (!rescale)
                return s;
            // Broadcasts the valid lane, compares it with 0.5 and keeps the result only in the x
            // and y lanes, so the flag and the fourth lane always pass through unmapped.
            const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(_mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 2, 2, 2)), half), xy);
            const __m128 mapped = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(s, low), scale), origin);
            return _mm_or_ps(_mm_and_ps(valid, mapped), _mm_andnot_ps(valid, s));
        };
        for (; j + 1 < n; ++j, src += 16, out += 3)
        {
            // Prefetches 4096 bytes ahead once every four samples, that is, once per 64 bytes
            // read.
            if ((j & 3) == 0)
                _mm_prefetch(reinterpret_cast<const char*>(src) + 4096, _MM_HINT_T0);
            _mm_storeu_ps(out, sample(src));
        }
        // Storing only 12 bytes for the last sample keeps every write inside the n * 3 floats of
        // out.
        const __m128 last = sample(src);
        _mm_storel_pi(reinterpret_cast<__m64*>(out), last);
        _mm_store_ss(out + 2, _mm_shuffle_ps(last, last, _MM_SHUFFLE(2, 2, 2, 2)));
        return;
    }
#endif
    // Also serves 12-byte float samples, and all samples in builds without SSE2.
    for (; j < n; ++j, src += step, out += 3)
    {
        float x, y, valid;
        LoadSample(src, x, y, valid);
        if (rescale && valid > 0.5f)
            RescaleSample(*rescale, x, y);
        out[0] = x;
        out[1] = y;
        out[2] = valid;
    }
}

#if defined(__SSE2__)
// WalkWarpBounds for 16-byte samples, with the same results.
void WalkWarpBounds16(const uint8_t* data, uint64_t first, uint64_t count, float* min, float* max)
{
    // Each accumulator holds (min x, min y, -max x, -max y): min_ps(s, acc) is "s < acc ? s : acc"
    // lane by lane, the plain walk's test (x > max is -x < -max), so a NaN coordinate never
    // enters. An invalid sample becomes +inf, which is never below. Four accumulators break the
    // dependency chain; they end with the plain walk's values, only the sign of a zero bound
    // can depend on the order in which they met their zeros (settled below).
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 inf = _mm_set1_ps(__builtin_inff());
    // Sign bits of lanes 2 and 3 only; xor with it negates the max lanes going in and again coming
    // out.
    const __m128 negateMax = _mm_castsi128_ps(_mm_setr_epi32(0, 0, int32_t(0x80000000u), int32_t(0x80000000u)));
    // Every accumulator starts at the seed bounds, with the max lanes negated.
    const __m128 start = _mm_xor_ps(_mm_setr_ps(min[0], min[1], max[0], max[1]), negateMax);
    __m128 acc0 = start, acc1 = start, acc2 = start, acc3 = start;
    auto take = [&](__m128& acc, const uint8_t* p)
    {
        const __m128 s = _mm_loadu_ps(reinterpret_cast<const float*>(p));
        const __m128 valid = _mm_cmpgt_ps(_mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 2, 2, 2)), half);
        // The shuffle gives (x, y, x, y), and the xor turns it into (x, y, -x, -y).
        const __m128 xyxy = _mm_xor_ps(_mm_shuffle_ps(s, s, _MM_SHUFFLE(1, 0, 1, 0)), negateMax);
        acc = _mm_min_ps(_mm_or_ps(_mm_and_ps(valid, xyxy), _mm_andnot_ps(valid, inf)), acc);
    };
    uint64_t i = first + 1;
    // Four samples per step, each into its own accumulator; the remaining samples all go to acc0.
    for (; i + 4 <= count; i += 4)
    {
        const uint8_t* p = data + i * 16;
        _mm_prefetch(reinterpret_cast<const char*>(p) + 4096, _MM_HINT_T0);
        take(acc0, p);
        take(acc1, p + 16);
        take(acc2, p + 32);
        take(acc3, p + 48);
    }
    for (; i < count; ++i)
        take(acc0, data + i * 16);
    // Folding the four accumulators and negating lanes 2 and 3 back gives (min x, min y, max x,
    // max y).
    const __m128 acc = _mm_xor_ps(_mm_min_ps(acc3, _mm_min_ps(acc2, _mm_min_ps(acc1, acc0))), negateMax);
    float found[4];
    _mm_storeu_ps(found, acc);
    float* bounds[4] = {&min[0], &min[1], &max[0], &max[1]};
    for (int b = 0; b < 4; ++b)
    {
        *bounds[b] = found[b];
        // 0.0f == -0.0f, so a zero of either sign triggers the scan.
        if (found[b] != 0.0f)
            continue;
        // The plain walk keeps the first valid sample that reaches a bound; for a zero that
        // decides the sign.
        for (uint64_t j = first; j < count; ++j)
        {
            float x, y, valid;
            LoadSample(data + j * 16, x, y, valid);
            const float v = (b & 1) ? y : x;
            if (valid > 0.5f && v == 0.0f)
            {
                *bounds[b] = v;
                break;
            }
        }
    }
}
#endif
} // namespace

uint64_t TextureStrideFor(uint32_t format, int64_t width)
{
    const FormatInfo* info = InfoOf(format);
    if (!info || width <= 0)
        return 0;
    // Example: width 5 at 3 bytes per pixel is 15 bytes, rounded up to 16 for a padded format; an
    // unpadded format keeps 15.
    uint64_t stride = uint64_t(width) * info->bytesPerPixel;
    if (info->padded)
        stride = (stride + 3) & ~uint64_t(3);
    return stride;
}

void FreeTexture(Texture& t)
{
    ZeroTexture(t, kTexErrNone);
}

bool CreateTexture(Texture& t, uint32_t format, int32_t width, int32_t height, int32_t bgrOrder)
{
    const FormatInfo* info = InfoOf(format);
    if (!info || width <= 0 || height <= 0)
    {
        t.lastError = kTexErrInvalid;
        return false;
    }
    const uint64_t stride = TextureStrideFor(format, width);
    const uint64_t size = stride * uint64_t(height);
    // size and stride are stored as 32-bit values below, so larger blocks are refused.
    if (size > UINT32_MAX)
    {
        t.lastError = kTexErrInvalid;
        return false;
    }
    // A block of exactly the needed size is reused with its old contents; otherwise it is
    // replaced.
    if (!t.data || t.size != size)
    {
        std::free(t.data);
        t.data = static_cast<uint8_t*>(AllocLargeBlock(size_t(size)));
        if (!t.data)
        {
            // ZeroTexture resets every field, so a failed create leaves an empty texture with
            // kTexErrNoMemory.
            ZeroTexture(t, kTexErrNoMemory);
            return false;
        }
    }
    t.format = format;
    t.kind = 0;
    t.width = width;
    t.height = uint32_t(height);
    t.stride = uint32_t(stride);
    t.bgrOrder = bgrOrder;
    t.size = uint32_t(size);
    t.lastError = kTexErrNone;
    return true;
}

bool CopyTexture(Texture& target, const Texture& source)
{
    // Copying a texture onto itself succeeds without touching it.
    if (&target == &source)
    {
        target.lastError = kTexErrNone;
        return true;
    }
    if (source.data && source.size != 0)
    {
        // The block is reused when the sizes match and reallocated otherwise; only the byte size
        // decides, not the layout.
        if (!target.data || target.size != source.size)
        {
            std::free(target.data);
            target.data = static_cast<uint8_t*>(AllocLargeBlock(source.size));
            if (!target.data)
            {
                ZeroTexture(target, kTexErrNoMemory);
                return false;
            }
            target.size = source.size;
        }
        std::memcpy(target.data, source.data, source.size);
    }
    else
    {
        // An empty source leaves the target empty, yet its format, sizes and stride are still
        // copied.
        std::free(target.data);
        target.data = nullptr;
        target.size = 0;
    }
    target.format = source.format;
    target.kind = source.kind;
    target.width = source.width;
    target.height = source.height;
    target.stride = source.stride;
    target.bgrOrder = source.bgrOrder;
    target.lastError = kTexErrNone;
    return true;
}

bool AssignTexture(Texture& target, const Texture* source)
{
    // A null source frees the target and still counts as success.
    if (!source)
    {
        FreeTexture(target);
        return true;
    }
    return CopyTexture(target, *source);
}

uint32_t GetBytesPerPixel(const Texture& t)
{
    const FormatInfo* info = LookUp(t);
    return info ? info->bytesPerPixel : 0;
}

uint32_t GetFormatClass(const Texture& t)
{
    const FormatInfo* info = LookUp(t);
    return info ? info->formatClass : 0;
}

uint32_t GetChannelCount(const Texture& t)
{
    const FormatInfo* info = LookUp(t);
    return info ? info->channels : 0;
}

bool FlipTextureRows(Texture& t)
{
    // Unlike CoversPixels, the flip moves whole strides, so every row including the last needs a
    // full stride inside the block; a height of one or zero is refused.
    if (!t.data || t.stride == 0 || t.height <= 1 || uint64_t(t.height) * t.stride > t.size)
    {
        t.lastError = kTexErrInvalid;
        return false;
    }
    uint8_t* scratch = static_cast<uint8_t*>(std::malloc(t.stride));
    if (!scratch)
    {
        t.lastError = kTexErrNoMemory;
        return false;
    }
    // Row i swaps with row h - 1 - i through a one-row scratch; with an odd height the middle row
    // stays put.
    for (uint32_t i = 0; i < t.height / 2; ++i)
    {
        uint8_t* a = t.data + uint64_t(i) * t.stride;
        uint8_t* b = t.data + uint64_t(t.height - 1 - i) * t.stride;
        std::memcpy(scratch, a, t.stride);
        std::memcpy(a, b, t.stride);
        std::memcpy(b, scratch, t.stride);
    }
    std::free(scratch);
    t.lastError = kTexErrNone;
    return true;
}

bool RotateTextureCW(Texture& target, const Texture& source, int32_t quarterTurns)
{
    return RotateTexture(target, source, quarterTurns, true);
}

bool RotateTextureCCW(Texture& target, const Texture& source, int32_t quarterTurns)
{
    return RotateTexture(target, source, quarterTurns, false);
}

bool RotateRgbGridCW(CRecordArray& target, uint32_t* targetSize, const CRecordArray& source,
                     const uint32_t* sourceSize, int32_t quarterTurns)
{
    return RotateRgbGrid(target, targetSize, source, sourceSize, quarterTurns, true);
}

bool RotateRgbGridCCW(CRecordArray& target, uint32_t* targetSize, const CRecordArray& source,
                      const uint32_t* sourceSize, int32_t quarterTurns)
{
    return RotateRgbGrid(target, targetSize, source, sourceSize, quarterTurns, false);
}

bool GetWarpBounds(float* min, float* max, const Texture& t)
{
    if (!min || !max)
        return false;
    const FormatInfo* info = LookUp(t);
    // Outputs start at zero, so a refusal or a map with no valid sample leaves all four bounds at
    // 0.
    min[0] = min[1] = max[0] = max[1] = 0.0f;
    const uint32_t step = WarpSampleBytes(info);
    if (t.width <= 0 || t.height == 0 || !t.data || t.size == 0 || step == 0)
        return false;
    // The whole block is walked as packed samples, rows and any padding alike, size / step of
    // them.
    const uint64_t count = t.size / step;
    uint64_t first = 0;
    float x = 0, y = 0, valid = 0;
    // The first valid sample seeds both min and max; the walks start after it.
    for (; first < count; ++first)
    {
        LoadSample(t.data + first * step, x, y, valid);
        if (valid > 0.5f)
            break;
    }
    // A map with no valid sample still counts as success, with zero bounds.
    if (first == count)
        return true;
    min[0] = max[0] = x;
    min[1] = max[1] = y;
#if defined(__SSE2__)
    if (step == 16)
    {
        WalkWarpBounds16(t.data, first, count, min, max);
        return true;
    }
#endif
    WalkWarpBounds(t.data, step, first, count, min, max);
    return true;
}

bool MakeWarpRescale(WarpRescale& r, float x0, float y0, float width, float height, const float* min,
                     const float* max)
{
    // The negated tests also reject NaN widths and heights.
    if (!min || !max || !(width > 1e-7f) || !(height > 1e-7f))
        return false;
    const float dx = max[0] - min[0];
    const float dy = max[1] - min[1];
    if (!(dx > 1e-7f) || !(dy > 1e-7f))
        return false;
    r.minX = min[0];
    r.minY = min[1];
    // Example: min x 100, max x 300 and width 1 give scale 0.005, so x = 200 maps to x0 + 0.5.
    r.scaleX = width / dx;
    r.scaleY = height / dy;
    r.x0 = x0;
    r.y0 = y0;
    return true;
}

bool PrepareUnitRescale(const Texture& map, bool scale, WarpRescale& r, const WarpRescale*& use)
{
    // use stays null unless a rescale is built, so callers can hand it on as an optional rescale.
    use = nullptr;
    float min[2] = {0, 0};
    float max[2] = {0, 0};
    if (!GetWarpBounds(min, max, map))
        return false;
    // Bounds are read even when no scaling is wanted, so an unusable map still fails.
    if (!scale)
        return true;
    // Maps the valid samples' extent onto the unit square at origin (0, 0).
    if (!MakeWarpRescale(r, 0.0f, 0.0f, 1.0f, 1.0f, min, max))
        return false;
    use = &r;
    return true;
}

bool RescaleWarp(Texture& target, const Texture& source, float x0, float y0, float width, float height,
                 const float* min, const float* max)
{
    if (!min || !max || !(width > 1e-7f) || !(height > 1e-7f))
        return false;
    const FormatInfo* info = LookUp(source);
    if (source.width <= 0 || source.height == 0 || !source.data || source.size == 0)
        return false;
    WarpRescale r;
    if (!MakeWarpRescale(r, x0, y0, width, height, min, max))
        return false;
    // The whole source is copied first; the loop below then rewrites x and y of each valid sample
    // in place, leaving its flag and any other bytes as they were.
    if (!CopyTexture(target, source))
        return false;
    const uint32_t step = WarpSampleBytes(info);
    if (step == 0)
        return false;
    // Steps sample by sample through the whole block; a tail shorter than one sample is left
    // alone.
    for (uint64_t off = 0; off + step <= target.size; off += step)
    {
        uint8_t* p = target.data + off;
        float x, y, valid;
        LoadSample(p, x, y, valid);
        if (!(valid > 0.5f))
            continue;
        RescaleSample(r, x, y);
        std::memcpy(p, &x, 4);
        std::memcpy(p + 4, &y, 4);
    }
    return true;
}

bool CropTexture(Texture& target, const Texture& source, const TextureRect& rect)
{
    uint32_t bpp = 0;
    // A self-crop is refused, as is any rectangle CheckCrop turns down; the target is then left
    // alone.
    if (&target == &source || !CheckCrop(source, rect, bpp))
        return false;
    if (!CreateTexture(target, source.format, rect.width, rect.height, source.bgrOrder))
        return false;
    // Only the rectangle's own bytes are copied per row; the target's stride comes from
    // CreateTexture.
    const size_t rowBytes = size_t(rect.width) * bpp;
    for (int32_t i = 0; i < rect.height; ++i)
        std::memcpy(target.data + uint64_t(i) * target.stride, CropRow(source, rect, bpp, i), rowBytes);
    return true;
}

bool WarpTextureToImage(ImageBuffer& image, const Texture& t)
{
    const FormatInfo* info = LookUp(t);
    // The height must fit in int32 because the image takes a signed height.
    if (t.width <= 0 || t.height == 0 || !t.data || t.size == 0 || t.height > INT32_MAX)
        return false;
    if (!EnsureRgbFloatImage(image, t.width, int32_t(t.height)))
        return false;
    const uint32_t step = WarpSampleBytes(info);
    ImagePlane* plane = ImagePlaneAt(image, 0);
    if (step == 0 || !plane || !plane->data)
        return false;
    // Never more pixels than the image holds, whatever the block's length.
    const uint64_t pixels = uint64_t(t.width) * t.height;
    const uint64_t samples = t.size / step;
    const uint64_t n = samples < pixels ? samples : pixels;
    // Samples are taken in block order, with no row stride and no rescale.
    WarpRowToImage(reinterpret_cast<float*>(plane->data), t.data, step, n, nullptr);
    return true;
}

bool CropWarpToImage(ImageBuffer& image, const Texture& source, const TextureRect& rect, const WarpRescale* rescale)
{
    uint32_t bpp = 0;
    if (!CheckCrop(source, rect, bpp))
        return false;
    // bpp from CheckCrop locates the rows; step is the distance between samples within a row.
    const uint32_t step = WarpSampleBytes(InfoOf(source.format));
    if (step == 0 || !EnsureRgbFloatImage(image, rect.width, rect.height))
        return false;
    ImagePlane* plane = ImagePlaneAt(image, 0);
    if (!plane || !plane->data)
        return false;
    float* out = reinterpret_cast<float*>(plane->data);
    // Each source row fills rect.width * 3 floats of the plane, and out moves on by that much per
    // row.
    for (int32_t i = 0; i < rect.height; ++i, out += uint64_t(rect.width) * 3)
        WarpRowToImage(out, CropRow(source, rect, bpp, i), step, uint32_t(rect.width), rescale);
    return true;
}

bool TextureToRgbFloats(CRecordArray& floats, const Texture& t)
{
    const FormatInfo* info = LookUp(t);
    floats.count = 0;
    // Formats with fewer than three channels and arrays not of float elements are refused; count
    // was cleared first, so a refusal leaves the array empty.
    if (!info || !t.data || t.size == 0 || t.width <= 0 || t.height == 0 || info->channels < 3 ||
        floats.elementSize != sizeof(float))
        return false;
    const uint64_t w = uint64_t(t.width);
    const uint64_t h = t.height;
    const bool packed = info->formatClass == kClassFloat; // float rows have no padding
    // The block must hold every pixel read below.
    if (packed ? w * h * info->bytesPerPixel > t.size : !CoversPixels(t, info->bytesPerPixel))
    {
        t.lastError = kTexErrInvalid;
        return false;
    }
    if (!ReserveRgbFloats(floats, w * h))
        return false;
    // Float rows are read at a pitch of width x bytes per pixel, other classes at the stored
    // stride.
    ConvertToRgbFloats(static_cast<float*>(floats.data), t, *info, t.data, packed ? w * info->bytesPerPixel : t.stride,
                       w, h);
    return true;
}

bool CropToRgbFloats(CRecordArray& floats, const Texture& source, const TextureRect& rect)
{
    floats.count = 0;
    uint32_t bpp = 0;
    if (floats.elementSize != sizeof(float) || !CheckCrop(source, rect, bpp))
        return false;
    // CheckCrop succeeding means the format was found, so InfoOf does not give null here.
    const FormatInfo& info = *InfoOf(source.format);
    if (info.channels < 3 || !ReserveRgbFloats(floats, uint64_t(rect.width) * uint64_t(rect.height)))
        return false;
    // One call converts the whole crop: rows start at the rectangle's first row and lie a stride
    // apart, and rect.width pixels are read from each.
    ConvertToRgbFloats(static_cast<float*>(floats.data), source, info, CropRow(source, rect, bpp, 0), source.stride,
                       uint64_t(rect.width), uint64_t(rect.height));
    return true;
}
