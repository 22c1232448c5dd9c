#include "warpblend/MeshSampling.h"

#include "platform/win/LargeBlock.h"
#include "warpblend/ImageBuffer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MARLIX_MESH_AVX2 1
#endif

namespace
{
bool g_wideVectors = true;

// 8-lane kernels where the processor has them.
bool UseAvx2()
{
#ifdef MARLIX_MESH_AVX2
    static const bool has = __builtin_cpu_supports("avx2");
    return g_wideVectors && has;
#else
    return false;
#endif
}

// Every map value is the exact squared distance rounded once to f32. Exact integers below 2^53
// in double give that at any size a map can have; while the squares fit 32 bits, the 32-bit
// integer converted to f32 is the same value.
inline float DistanceValue(double exactSquare)
{
    return static_cast<float>(exactSquare);
}

// Candidate (x - c)^2 + dy2 as a map value.
inline float Candidate(int32_t dx, double dy2)
{
    const double d = double(dx);
    return DistanceValue(d * d + dy2);
}

// Squared distances of the map are computed in 32-bit integers (and converted to f32 once, as
// the literal integer candidate is) while they cannot overflow; past that in double.
bool IntDistances(int32_t w, int32_t h)
{
    return (double(w) + 32) * (double(w) + 32) + double(h) * double(h) < 2147483648.0;
}

uint64_t WantedPlanes(const ImageBuffer& b)
{
    return b.planeCount == 0 ? 1 : (b.planeCount < 0 ? 0 : uint64_t(b.planeCount));
}

// A plane that really holds height rows of stride bytes.
bool PlaneFits(const ImagePlane* p, const ImageBuffer& b)
{
    return p && p->data && b.stride > 0 && b.height > 0 && p->byteSize >= uint64_t(b.stride) * uint64_t(b.height);
}

uint8_t* MaskRow(const ImagePlane* p, const ImageBuffer& b, int32_t row)
{
    return p->data + uint64_t(row) * uint64_t(b.stride);
}

struct MapView
{
    float* data;
    uint64_t rowStride; // floats
    int32_t width;
    int32_t height;
};

bool GetMapView(const ImageBuffer& map, MapView& v)
{
    const ImagePlane* p = ImagePlaneAt(map, 0);
    if (!p || map.width < 2 || map.height < 2 || map.pixelFormat != kPixelGrayFloat || !PlaneFits(p, map) ||
        map.stride < map.width * 4 || map.stride % 4 != 0)
        return false;
    v.data = reinterpret_cast<float*>(p->data);
    v.rowStride = uint64_t(map.stride) / 4;
    v.width = map.width;
    v.height = map.height;
    return true;
}

struct ChangeBox
{
    int32_t minCol, maxCol, minRow, maxRow;
};

// Lowers one stretch of a row: candidates (x - c)^2 + dr2. T is float when every candidate is
// below 2^24 (then float arithmetic is exact), else double; both round once to the stored f32,
// as the integer candidate converted to f32 does. Branch-free so that it vectorises.
template <typename T> uint32_t LowerRowSpan(float* line, int32_t c0, int32_t c1, int32_t c, int64_t dr2)
{
    uint32_t changed = 0;
    const T base = T(dr2);
    for (int32_t x = c0; x <= c1; ++x)
    {
        const T dx = T(x - c);
        const float cand = static_cast<float>(dx * dx + base);
        const float v = line[x];
        const bool lower = v > cand;
        line[x] = lower ? cand : v;
        changed += lower ? 1u : 0u;
    }
    return changed;
}

// The ring update; box receives the pixels it may have changed.
uint64_t LowerAround(const MapView& m, int32_t c, int32_t r, ChangeBox& box)
{
    m.data[uint64_t(r) * m.rowStride + uint64_t(c)] = 0;
    uint64_t total = 1;
    box = ChangeBox{c, c, r, r};
    const bool floatExact = double(m.width) * m.width + double(m.height) * m.height < 16777216.0;
    for (int64_t k = 1;; ++k)
    {
        uint64_t changed = 0;
        const int64_t c0 = c - k < 0 ? 0 : c - k;
        const int64_t c1 = c + k >= m.width ? m.width - 1 : c + k;
        const int64_t k2 = k * k;
        auto lowerRow = [&](int64_t row) {
            float* line = m.data + uint64_t(row) * m.rowStride;
            changed += floatExact ? LowerRowSpan<float>(line, int32_t(c0), int32_t(c1), c, k2)
                                  : LowerRowSpan<double>(line, int32_t(c0), int32_t(c1), c, k2);
        };
        if (r - k >= 0)
            lowerRow(r - k);
        if (r + k < m.height)
            lowerRow(r + k);
        const int64_t r0 = r - k + 1 < 0 ? 0 : r - k + 1;
        const int64_t r1 = r + k - 1 >= m.height ? m.height - 1 : r + k - 1;
        // Both columns in one branch-free pass down the rows.
        const bool left = c - k >= 0, right = c + k < m.width;
        float* colL = m.data + uint64_t(left ? c - k : c);
        float* colR = m.data + uint64_t(right ? c + k : c);
        uint32_t colChanged = 0;
        for (int64_t y = r0; y <= r1; ++y)
        {
            const uint64_t at = uint64_t(y) * m.rowStride;
            const float cand = DistanceValue(double(k2 + (y - r) * (y - r)));
            if (left)
            {
                const float v = colL[at];
                const bool lower = v > cand;
                colL[at] = lower ? cand : v;
                colChanged += lower ? 1u : 0u;
            }
            if (right)
            {
                const float v = colR[at];
                const bool lower = v > cand;
                colR[at] = lower ? cand : v;
                colChanged += lower ? 1u : 0u;
            }
        }
        changed += colChanged;
        total += changed;
        if (changed == 0)
            return total;
        box.minCol = static_cast<int32_t>(c0);
        box.maxCol = static_cast<int32_t>(c1);
        box.minRow = static_cast<int32_t>(r - k < 0 ? 0 : r - k);
        box.maxRow = static_cast<int32_t>(r + k >= m.height ? m.height - 1 : r + k);
    }
}

// Seed pixels of a seed map, first in scan order, then grouped by column (rows ascending).
struct SeedList
{
    int32_t* cols = nullptr; // scan order
    int32_t* rows = nullptr; // scan order, then column order
    uint64_t count = 0;
    uint64_t capacity = 0;
    int32_t* columns = nullptr;     // distinct seed columns, ascending
    uint64_t* columnStart = nullptr; // columnCount + 1 offsets into rows
    uint32_t columnCount = 0;

    bool Add(int32_t x, int32_t y)
    {
        if (count == capacity)
        {
            const uint64_t n = capacity ? capacity * 2 : 1024;
            int32_t* c = static_cast<int32_t*>(std::realloc(cols, sizeof(int32_t) * n));
            if (!c)
                return false;
            cols = c;
            int32_t* r = static_cast<int32_t*>(std::realloc(rows, sizeof(int32_t) * n));
            if (!r)
                return false;
            rows = r;
            capacity = n;
        }
        cols[count] = x;
        rows[count] = y;
        ++count;
        return true;
    }

    // Counting sort by column; scan order keeps the rows of one column ascending.
    bool SortByColumn(int32_t width)
    {
        uint64_t* perColumn = static_cast<uint64_t*>(std::calloc(uint64_t(width) + 1, sizeof(uint64_t)));
        int32_t* sorted = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * count));
        if (!perColumn || !sorted)
        {
            std::free(perColumn);
            std::free(sorted);
            return false;
        }
        for (uint64_t i = 0; i < count; ++i)
            ++perColumn[cols[i] + 1];
        columnCount = 0;
        for (int32_t x = 0; x < width; ++x)
            columnCount += perColumn[x + 1] ? 1 : 0;
        columns = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * columnCount));
        columnStart = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * (uint64_t(columnCount) + 1)));
        if (!columns || !columnStart)
        {
            std::free(perColumn);
            std::free(sorted);
            return false;
        }
        uint32_t j = 0;
        columnStart[0] = 0;
        for (int32_t x = 0; x < width; ++x)
        {
            if (perColumn[x + 1])
            {
                columns[j] = x;
                columnStart[j + 1] = columnStart[j] + perColumn[x + 1];
                ++j;
            }
            perColumn[x + 1] += perColumn[x]; // becomes the column's first slot for x + 1
        }
        for (uint64_t i = 0; i < count; ++i)
            sorted[perColumn[cols[i]]++] = rows[i];
        std::free(perColumn);
        std::free(rows);
        rows = sorted;
        return true;
    }

    void Free()
    {
        std::free(cols);
        std::free(rows);
        std::free(columns);
        std::free(columnStart);
        *this = SeedList{};
    }
};

// Seed map row: chosen 0, else valid 255, else 128.
void SeedRow(const uint8_t* v, const uint8_t* c, uint8_t* s, int32_t w)
{
    int32_t x = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128(), high = _mm_set1_epi8(char(0x80)), low = _mm_set1_epi8(0x7F);
    for (; x + 16 <= w; x += 16)
    {
        const __m128i notChosen = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x)), zero);
        const __m128i invalid = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), zero);
        const __m128i value = _mm_or_si128(high, _mm_andnot_si128(invalid, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + x), _mm_and_si128(notChosen, value));
    }
#endif
    for (; x < w; ++x)
        s[x] = c[x] != 0 ? 0 : (v[x] != 0 ? 255 : 128);
}

// Seeds are chosen pixels (0) with a free pixel (255) in their 3x3 neighbourhood.
bool CollectSeeds(const ImagePlane* plane, const ImageBuffer& masks, SeedList& seeds, bool& anyFree)
{
    const int32_t w = masks.width, h = masks.height;
    for (int32_t y = 0; y < h; ++y)
    {
        const uint8_t* above = y > 0 ? MaskRow(plane, masks, y - 1) : nullptr;
        const uint8_t* line = MaskRow(plane, masks, y);
        const uint8_t* below = y + 1 < h ? MaskRow(plane, masks, y + 1) : nullptr;
        for (int32_t x = 0; x < w; ++x)
        {
#ifdef __SSE2__
            // Chosen pixels are sparse: sixteen at a time past stretches that hold none.
            while (x + 16 <= w)
            {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xFF)))))
                    anyFree = true;
                const int zeros = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
                if (zeros)
                {
                    x += __builtin_ctz(unsigned(zeros));
                    break;
                }
                x += 16;
            }
            if (x >= w)
                break;
#endif
            if (line[x] == 255)
            {
                anyFree = true;
                continue;
            }
            if (line[x] != 0)
                continue;
            const int32_t xa = x > 0 ? x - 1 : 0;
            const int32_t xb = x + 1 < w ? x + 1 : x;
            bool seed = false;
            for (int32_t xx = xa; xx <= xb && !seed; ++xx)
                seed = line[xx] == 255 || (above && above[xx] == 255) || (below && below[xx] == 255);
            if (seed && !seeds.Add(x, y))
            {
                seeds.Free();
                return false;
            }
        }
    }
    return true;
}

// The masks a distance map of w x h pixels can be computed from.
bool SeedMasksFit(const ImageBuffer& masks, int32_t w, int32_t h)
{
    return IsValidImageDescriptor(masks) && ImagePlaneCount(masks) == WantedPlanes(masks) &&
           ImagePlaneCount(masks) >= 4 && masks.pixelFormat == kPixelGray8 && masks.width == w && masks.height == h;
}

// Exact Euclidean distance transform over the seeds, linear in the pixel count: per row, the
// lower envelope of the parabolas (x - col)^2 + g(col)^2 of the columns that hold seeds, with
// g the row distance to the column's nearest seed. It finds the same minimum over the seeds
// as a pass of every free pixel against every seed. All values are integers far below 2^53,
// so the doubles are exact, and the floor of a rounded quotient of such integers is the floor
// of the true quotient.
// segment(y, seedRow, x0, x1, c, g2): pixels x0 .. x1 - 1 of row y have the nearest seed column
// c at squared row distance g2 (segments of a row come right to left); rowDone(y) follows them.
// 1 done, 0 no seed or no free pixel (every value is 0, nothing emitted), -1 no memory.
template <typename Segment, typename RowDone>
int32_t DistanceRows(const ImagePlane* seedPlane, const ImageBuffer& masks, Segment segment, RowDone rowDone)
{
    const int32_t w = masks.width;
    const int32_t h = masks.height;
    SeedList seeds;
    bool anyFree = false;
    if (!CollectSeeds(seedPlane, masks, seeds, anyFree))
        return -1;
    if (seeds.count == 0 || !anyFree)
    {
        seeds.Free();
        return 0;
    }
    if (!seeds.SortByColumn(w))
    {
        seeds.Free();
        return -1;
    }
    const uint32_t m = seeds.columnCount;
    double* gg = static_cast<double*>(std::malloc(sizeof(double) * m));
    int32_t* next = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * m));
    int32_t* s = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * m));
    int32_t* t = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * m));
    if (!gg || !next || !s || !t)
    {
        std::free(gg);
        std::free(next);
        std::free(s);
        std::free(t);
        seeds.Free();
        return -1;
    }
    for (uint32_t j = 0; j < m; ++j)
        next[j] = int32_t(seeds.columnStart[j]);
    const int32_t* cols = seeds.columns;
    for (int32_t y = 0; y < h; ++y)
    {
        for (uint32_t j = 0; j < m; ++j)
        {
            const int32_t lo = int32_t(seeds.columnStart[j]), hi = int32_t(seeds.columnStart[j + 1]);
            int32_t k = next[j];
            while (k < hi && seeds.rows[k] < y)
                ++k;
            next[j] = k;
            int32_t g = INT32_MAX;
            if (k < hi)
                g = seeds.rows[k] - y;
            if (k > lo && y - seeds.rows[k - 1] < g)
                g = y - seeds.rows[k - 1];
            gg[j] = double(g) * double(g);
        }
        // s: envelope parabolas (indices into cols), t: first pixel of each one's segment.
        auto f = [&](int32_t x, int32_t j) { return double(x - cols[j]) * double(x - cols[j]) + gg[j]; };
        int32_t q = 0;
        s[0] = 0;
        t[0] = 0;
        for (int32_t u = 1; u < int32_t(m); ++u)
        {
            while (q >= 0 && f(t[q], s[q]) > f(t[q], u))
                --q;
            if (q < 0)
            {
                q = 0;
                s[0] = u;
                continue;
            }
            const double a = cols[s[q]], b = cols[u];
            const double sep = std::floor((b * b - a * a + gg[u] - gg[s[q]]) / (2.0 * (b - a)));
            if (sep + 1 < w)
            {
                ++q;
                s[q] = u;
                t[q] = int32_t(sep) + 1;
            }
        }
        const uint8_t* seedRow = MaskRow(seedPlane, masks, y);
        int32_t segEnd = w; // the current segment runs from t[q] to segEnd - 1
        for (; q >= 0; --q)
        {
            segment(y, seedRow, t[q], segEnd, cols[s[q]], gg[s[q]]);
            segEnd = t[q];
        }
        rowDone(y);
    }
    std::free(gg);
    std::free(next);
    std::free(s);
    std::free(t);
    seeds.Free();
    return 1;
}

// Distances of pixels x0 .. x1 - 1 of a row, 0 where a pixel is not free: o and seed point at
// pixel x0's value and seed byte.
#ifdef MARLIX_MESH_AVX2
__attribute__((target("avx2"))) void WriteSegmentAvx2(float* o, const uint8_t* seed, int32_t x0, int32_t x1, int32_t c,
                                                       int32_t g2)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i g = _mm256_set1_epi32(g2), free = _mm256_set1_epi32(255);
    const int32_t n = x1 - x0;
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256i dx = _mm256_add_epi32(_mm256_set1_epi32(x0 + i - c), lanes);
        const __m256 d = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_mullo_epi32(dx, dx), g));
        const __m256i s = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(seed + i)));
        _mm256_storeu_ps(o + i, _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_cmpeq_epi32(s, free))));
    }
    if (i < n)
    {
        // The rest in one masked step; the seed bytes are copied so that nothing past the row is read.
        uint64_t rest = 0;
        std::memcpy(&rest, seed + i, uint64_t(n - i));
        const __m256i dx = _mm256_add_epi32(_mm256_set1_epi32(x0 + i - c), lanes);
        const __m256 d = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_mullo_epi32(dx, dx), g));
        const __m256i s = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(rest)));
        const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), lanes);
        _mm256_maskstore_ps(o + i, inside, _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_cmpeq_epi32(s, free))));
    }
}

// WriteSegmentAvx2 into a whole row (row and seedRow at column 0), in steps that end at x1: the
// last step may begin up to 7 pixels left of x0 and write them too. Those belong to the row's
// segments further left, which come later and write them again; the row has room for them left of
// column 0. seedRow is read from column 0 on only.
__attribute__((target("avx2"))) void WriteRowSpanAvx2(float* row, const uint8_t* seedRow, int32_t x0, int32_t x1,
                                                       int32_t c, int32_t g2)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i g = _mm256_set1_epi32(g2), free = _mm256_set1_epi32(255);
    int32_t x = x1 - 8;
    for (; x >= x0; x -= 8)
    {
        const __m256i dx = _mm256_add_epi32(_mm256_set1_epi32(x - c), lanes);
        const __m256 d = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_mullo_epi32(dx, dx), g));
        const __m256i sd = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(seedRow + x)));
        _mm256_storeu_ps(row + x, _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_cmpeq_epi32(sd, free))));
    }
    // The last step apart: a second test in the loop cost a quarter of the kernel's instructions
    // (most segments are a step or two long).
    if (x + 8 > x0)
    {
        if (x >= 0)
        {
            const __m256i dx = _mm256_add_epi32(_mm256_set1_epi32(x - c), lanes);
            const __m256 d = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_mullo_epi32(dx, dx), g));
            const __m256i sd = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(seedRow + x)));
            _mm256_storeu_ps(row + x, _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_cmpeq_epi32(sd, free))));
        }
        else
            for (int32_t i = x0; i < x + 8; ++i)
                row[i] = seedRow[i] == 255 ? float(int64_t(i - c) * (i - c) + g2) : 0.0f;
    }
}
#endif

// intSums: every sum fits 32 bits (IntDistances).
void WriteSegment(float* o, const uint8_t* seed, int32_t x0, int32_t x1, int32_t c, double g2, bool floatExact,
                  bool intSums)
{
#ifdef MARLIX_MESH_AVX2
    if (intSums && UseAvx2())
    {
        // The exact integer sum converts to f32 with the one rounding the exact double sum gets.
        WriteSegmentAvx2(o, seed, x0, x1, c, static_cast<int32_t>(g2));
        return;
    }
#endif
    if (floatExact)
    {
        // Every value is below 2^24, so float arithmetic is exact here.
        const float fg2 = static_cast<float>(g2);
        for (int32_t x = x0; x < x1; ++x)
        {
            const float dx = static_cast<float>(x - c);
            o[x - x0] = seed[x - x0] == 255 ? dx * dx + fg2 : 0.0f;
        }
    }
    else
    {
        for (int32_t x = x0; x < x1; ++x)
        {
            const float d = Candidate(x - c, g2);
            o[x - x0] = seed[x - x0] == 255 ? d : 0.0f;
        }
    }
}

// The sampler's own distance map: 32 x 8 pixel tiles of 1 KB each, stored one after another,
// so that the square around a new point is a few contiguous blocks. Pixels past the image's
// edge in the last tiles hold -1: never lowered, never a maximum.
struct TiledMap
{
    static constexpr int32_t kTileW = 32;
    static constexpr int32_t kTileH = 8;
    static constexpr int32_t kTileSize = kTileW * kTileH;

    static constexpr uint64_t kLine = 64;

    // Rows of the distance transform are written here first, in row layout, and go to their tiles
    // when a row of tiles is complete: written straight into the tiles, each row is a scatter of
    // short pieces a kilobyte apart. kStageLeft pixels of room left of each row (see
    // WriteRowSpanAvx2).
    static constexpr int32_t kStageLeft = 16;

    void* raw = nullptr; // the block; data is its first cache line
    float* data = nullptr;
    float* stage = nullptr; // kTileH rows of stageStride floats, pixel 0 of a row at kStageLeft
    int32_t stageStride = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t tilesX = 0;
    int32_t tilesY = 0;

    bool Init(int32_t w, int32_t h)
    {
        width = w;
        height = h;
        tilesX = (w + kTileW - 1) / kTileW;
        tilesY = (h + kTileH - 1) / kTileH;
        // Touched in small squares all over it: large pages save most of the faults and the
        // translation misses. The tiles on cache lines (the vector loads are aligned ones), from a
        // plain block one line longer: an aligned block from the heap leaves a piece too small
        // for the next build's map when freed.
        const uint64_t bytes = uint64_t(tilesX) * uint64_t(tilesY) * kTileSize * sizeof(float) + kLine;
        raw = bytes >= kLargeBlockBytes ? AllocLargeBlock(size_t(bytes)) : std::malloc(size_t(bytes));
        if (!raw)
            return false;
        data = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + kLine - 1) / kLine * kLine);
        if (h % kTileH)
            for (int32_t tx = 0; tx < tilesX; ++tx)
            {
                float* tile = Tile(tx, tilesY - 1);
                for (int32_t i = (h % kTileH) * kTileW; i < kTileSize; ++i)
                    tile[i] = -1.0f;
            }
        if (w % kTileW)
            for (int32_t ty = 0; ty < tilesY; ++ty)
            {
                float* tile = Tile(tilesX - 1, ty);
                for (int32_t y = 0; y < kTileH; ++y)
                    for (int32_t x = w % kTileW; x < kTileW; ++x)
                        tile[y * kTileW + x] = -1.0f;
            }
        // The columns past the image's edge are never written and go to the tiles as -1.
        stageStride = kStageLeft + tilesX * kTileW;
        stage = static_cast<float*>(std::aligned_alloc(kLine, sizeof(float) * uint64_t(stageStride) * kTileH));
        if (!stage)
            return false;
        for (int32_t y = 0; y < kTileH; ++y)
            for (int32_t x = w; x < tilesX * kTileW; ++x)
                StageRow(y)[x] = -1.0f;
        return true;
    }

    void Free()
    {
        std::free(raw);
        std::free(stage);
        raw = nullptr;
        data = nullptr;
        stage = nullptr;
    }

    float* StageRow(int32_t y) const { return stage + uint64_t(y % kTileH) * uint64_t(stageStride) + kStageLeft; }

    float* Tile(int32_t tx, int32_t ty) const { return data + (uint64_t(ty) * uint64_t(tilesX) + uint64_t(tx)) * kTileSize; }

    // Distances of pixels x0 .. x1 - 1 of row y (see WriteSegment); the segments of a row come
    // right to left.
    void PutSegment(int32_t y, const uint8_t* seedRow, int32_t x0, int32_t x1, int32_t c, double g2, bool floatExact,
                    bool intSums)
    {
        float* row = StageRow(y);
#ifdef MARLIX_MESH_AVX2
        if (intSums && UseAvx2())
        {
            WriteRowSpanAvx2(row, seedRow, x0, x1, c, static_cast<int32_t>(g2));
            return;
        }
#endif
        WriteSegment(row + x0, seedRow + x0, x0, x1, c, g2, floatExact, intSums);
    }

    // Zeroes the image's pixels of row y.
    void ClearRow(int32_t y) { std::memset(StageRow(y), 0, sizeof(float) * uint64_t(width)); }

    // Whether the row of tiles ty is all image rows.
    bool FullRow(int32_t ty) const { return height - ty * kTileH >= kTileH; }

    // The staged rows of the row of tiles ty (the image's rows of it) into its tiles. A whole row
    // goes past the cache: a map larger than the cache would otherwise read every line of it before
    // writing it (the tree takes the tiles' maxima from the staged rows).
    void FlushRows(int32_t ty)
    {
        const int32_t rows = FullRow(ty) ? kTileH : height - ty * kTileH;
        for (int32_t tx = 0; tx < tilesX; ++tx)
        {
            float* tile = Tile(tx, ty);
#ifdef __SSE2__
            if (rows == kTileH)
            {
                for (int32_t y = 0; y < kTileH; ++y)
                {
                    const float* from = StageRow(y) + tx * kTileW;
                    for (int32_t x = 0; x < kTileW; x += 4)
                        _mm_stream_ps(tile + y * kTileW + x, _mm_load_ps(from + x));
                }
                continue;
            }
#endif
            for (int32_t y = 0; y < rows; ++y)
                std::memcpy(tile + y * kTileW, StageRow(y) + tx * kTileW, sizeof(float) * kTileW);
        }
    }

    // After the last FlushRows: the tiles are read as any memory from here on.
    static void Flushed()
    {
#ifdef __SSE2__
        _mm_sfence();
#endif
    }
};

// Largest map value, first pixel in row order on ties: per-tile maxima under a tournament tree.
// An entry is one 64-bit key, larger for the better pixel: the value's bits above (the values
// are never negative, so their bits order as they do), the pixel's index below, inverted so that
// the earlier pixel is the larger; 0 for none. A map has fewer than 2^32 pixels (its float
// plane's bytes fit 31 bits), and at 8 bytes a node the tree of a 4K part stays in the
// processor's second-level cache.
class TileMaxTree
{
public:
    // Set-up in three steps, so that the leaves of a row of tiles are taken while the tiles
    // are still in the cache: Allocate, ScanRow for every row of tiles, Build.
    bool Allocate(const TiledMap& m)
    {
        m_map = &m;
        const uint64_t tiles = uint64_t(m.tilesX) * uint64_t(m.tilesY);
        m_leaves = 1;
        while (m_leaves < tiles)
            m_leaves *= 2;
        m_nodes = static_cast<uint64_t*>(std::calloc(2 * m_leaves, sizeof(uint64_t)));
        return m_nodes != nullptr;
    }

    // The leaves of the row of tiles ty from its staged rows (TiledMap::FlushRows), which hold
    // the same values.
    void ScanRow(int32_t ty)
    {
        const bool staged = m_map->FullRow(ty);
        for (int32_t tx = 0; tx < m_map->tilesX; ++tx)
            m_nodes[Leaf(tx, ty)] =
                staged ? ScanPixels(m_map->StageRow(0) + tx * TiledMap::kTileW, m_map->stageStride, tx, ty)
                       : ScanTile(tx, ty);
    }

    void Build()
    {
        for (uint64_t i = m_leaves; i-- > 1;)
            m_nodes[i] = Better(m_nodes[2 * i], m_nodes[2 * i + 1]);
    }

    void Free()
    {
        std::free(m_nodes);
        m_nodes = nullptr;
    }

    float MaxValue() const { return ValueOf(m_nodes[1]); }
    int32_t MaxCol() const { return static_cast<int32_t>(IndexOf(m_nodes[1]) % uint64_t(m_map->width)); }
    int32_t MaxRow() const { return static_cast<int32_t>(IndexOf(m_nodes[1]) / uint64_t(m_map->width)); }
    // The largest value of the tile.
    float TileMax(int32_t tx, int32_t ty) const { return ValueOf(m_nodes[Leaf(tx, ty)]); }

    // After values of the tile went down: its maximum stays while its pixel kept the value
    // (an earlier pixel held less and holds no more now).
    void TileLowered(int32_t tx, int32_t ty)
    {
        uint64_t node = Leaf(tx, ty);
        const uint64_t key = m_nodes[node];
        if (key)
        {
            const uint64_t w = uint64_t(m_map->width), index = IndexOf(key);
            const int32_t col = int32_t(index % w), row = int32_t(index / w);
            const float* tile = m_map->Tile(tx, ty);
            if (tile[(row % TiledMap::kTileH) * TiledMap::kTileW + col % TiledMap::kTileW] == ValueOf(key))
                return;
        }
        m_nodes[node] = ScanTile(tx, ty);
        for (node /= 2; node >= 1; node /= 2)
        {
            const uint64_t best = Better(m_nodes[2 * node], m_nodes[2 * node + 1]);
            if (best == m_nodes[node])
                break;
            m_nodes[node] = best;
        }
    }

private:
    static uint64_t Key(float value, uint64_t index)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return uint64_t(bits) << 32 | (0xFFFFFFFFu - index);
    }
    static float ValueOf(uint64_t key)
    {
        if (!key)
            return -1.0f;
        const uint32_t bits = uint32_t(key >> 32);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    static uint64_t IndexOf(uint64_t key) { return 0xFFFFFFFFu - (key & 0xFFFFFFFFu); }

    uint64_t Leaf(int32_t tx, int32_t ty) const { return m_leaves + uint64_t(ty) * uint64_t(m_map->tilesX) + uint64_t(tx); }

    static uint64_t Better(uint64_t a, uint64_t b) { return a > b ? a : b; }

    uint64_t ScanTile(int32_t tx, int32_t ty) const { return ScanPixels(m_map->Tile(tx, ty), TiledMap::kTileW, tx, ty); }

    // The key of tile (tx, ty) from its pixels: row y of it at p + y * stride.
    uint64_t ScanPixels(const float* p, int32_t stride, int32_t tx, int32_t ty) const
    {
        // The largest value first, then the first pixel in row order that holds it.
        constexpr int32_t TW = TiledMap::kTileW;
        int32_t at = -1;
        float best = -1.0f;
#ifdef __SSE2__
        // Half a tile row a step: pixel i of the tile at p + (i / TW) * stride + i % TW.
        auto half = [&](int32_t i) { return p + (i / TW) * stride + i % TW; };
        __m128 m0 = _mm_load_ps(p), m1 = _mm_load_ps(p + 4), m2 = _mm_load_ps(p + 8), m3 = _mm_load_ps(p + 12);
        for (int32_t i = 16; i < TiledMap::kTileSize; i += 16)
        {
            const float* q = half(i);
            m0 = _mm_max_ps(m0, _mm_load_ps(q));
            m1 = _mm_max_ps(m1, _mm_load_ps(q + 4));
            m2 = _mm_max_ps(m2, _mm_load_ps(q + 8));
            m3 = _mm_max_ps(m3, _mm_load_ps(q + 12));
        }
        __m128 mx = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
        mx = _mm_max_ps(mx, _mm_shuffle_ps(mx, mx, _MM_SHUFFLE(1, 0, 3, 2)));
        mx = _mm_max_ps(mx, _mm_shuffle_ps(mx, mx, _MM_SHUFFLE(2, 3, 0, 1)));
        best = _mm_cvtss_f32(mx);
        for (int32_t i = 0; i < TiledMap::kTileSize; i += 16)
        {
            const float* q = half(i);
            const int bits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(q), mx)) |
                             (_mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(q + 4), mx)) << 4) |
                             (_mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(q + 8), mx)) << 8) |
                             (_mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(q + 12), mx)) << 12);
            if (bits)
            {
                at = i + __builtin_ctz(unsigned(bits));
                break;
            }
        }
#else
        for (int32_t i = 0; i < TiledMap::kTileSize; ++i)
        {
            const float v = p[(i / TW) * stride + i % TW];
            best = v > best ? v : best;
        }
        for (int32_t i = 0; i < TiledMap::kTileSize && at < 0; ++i)
            if (p[(i / TW) * stride + i % TW] == best)
                at = i;
#endif
        if (at >= 0 && best >= 0.0f)
        {
            const uint64_t row = uint64_t(ty) * TiledMap::kTileH + uint64_t(at / TiledMap::kTileW);
            const uint64_t col = uint64_t(tx) * TiledMap::kTileW + uint64_t(at % TiledMap::kTileW);
            return Key(best, row * uint64_t(m_map->width) + col);
        }
        return 0;
    }

    const TiledMap* m_map = nullptr;
    uint64_t m_leaves = 0;
    uint64_t* m_nodes = nullptr;
};

// Scratch of the tiled ring update.
struct RingScratch
{
    uint8_t* ringLowered = nullptr; // per ring: a pixel of its top or bottom stretch is lowered
    uint32_t* colLowered = nullptr; // per column: a pixel of the column's ring stretches is lowered

    int32_t* sq = nullptr;           // per column of the point's tiles: (x - c)^2
    int32_t* adx = nullptr;          // |x - c|
    uint32_t* lowering = nullptr;    // the tiles the first pass found a lowered pixel in (tile numbers)

    bool Init(int32_t w, int32_t h)
    {
        const uint64_t tiles = uint64_t((w + TiledMap::kTileW - 1) / TiledMap::kTileW) *
                               uint64_t((h + TiledMap::kTileH - 1) / TiledMap::kTileH);
        lowering = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * tiles));
        const int32_t n = (w > h ? w : h) + 2;
        // Whole tiles of columns: the tile kernels read and write all 32 columns of a tile.
        const uint64_t cols = (uint64_t(w) + TiledMap::kTileW - 1) / TiledMap::kTileW * TiledMap::kTileW;
        const uint64_t bytes = (sizeof(int32_t) * cols + 63) / 64 * 64;
        ringLowered = static_cast<uint8_t*>(std::malloc(uint64_t(n)));
        colLowered = static_cast<uint32_t*>(std::aligned_alloc(64, bytes));
        sq = static_cast<int32_t*>(std::aligned_alloc(64, bytes));
        adx = static_cast<int32_t*>(std::aligned_alloc(64, bytes));
        return ringLowered && colLowered && sq && adx && lowering;
    }

    void Free()
    {
        std::free(ringLowered);
        std::free(colLowered);
        std::free(sq);
        std::free(adx);
        std::free(lowering);
        *this = RingScratch{};
    }
};

// The last ring that may lower a value of a map whose largest value is maxValue: ring k's
// candidates are at least k^2. No ring past the image's larger side holds a pixel.
int32_t MaxRing(float maxValue, int32_t w, int32_t h)
{
    int64_t k0 = 1;
    while (maxValue > static_cast<float>(k0 * k0))
        ++k0;
    return int32_t(k0 - 1 < int64_t(w > h ? w : h) ? k0 - 1 : (w > h ? w : h));
}

// The tiles of the square of radius around (c, r) whose maximum exceeds the smallest candidate
// they meet: body(tx, ty, bx0, bx1, by0, by1) with the part of the square inside the tile.
template <typename Body>
void ForUpdateTiles(const TiledMap& m, const TileMaxTree& tree, int32_t c, int32_t r, int32_t radius, Body&& body)
{
    constexpr int32_t TW = TiledMap::kTileW, TH = TiledMap::kTileH;
    const int32_t w = m.width, h = m.height;
    const int32_t x0 = c - radius < 0 ? 0 : c - radius, x1 = c + radius >= w ? w - 1 : c + radius;
    const int32_t y0 = r - radius < 0 ? 0 : r - radius, y1 = r + radius >= h ? h - 1 : r + radius;
    for (int32_t ty = y0 / TH; ty <= y1 / TH; ++ty)
    {
        const int32_t by0 = ty * TH > y0 ? ty * TH : y0, by1 = ty * TH + TH - 1 < y1 ? ty * TH + TH - 1 : y1;
        const int64_t dy = r < by0 ? by0 - r : (r > by1 ? r - by1 : 0);
        for (int32_t tx = x0 / TW; tx <= x1 / TW; ++tx)
        {
            const int32_t bx0 = tx * TW > x0 ? tx * TW : x0, bx1 = tx * TW + TW - 1 < x1 ? tx * TW + TW - 1 : x1;
            const int64_t dx = c < bx0 ? bx0 - c : (c > bx1 ? c - bx1 : 0);
            if (tree.TileMax(tx, ty) > static_cast<float>(dx * dx + dy * dy))
                body(tx, ty, bx0, bx1, by0, by1);
        }
    }
}

// The two passes of the ring update (below) over one tile, for maps whose distances fit 32-bit
// integers. sq and adx hold the tile's 32 columns, row0 is the tile's first image row, by0 .. by1
// the rows to visit. Columns outside the update's square need no mask in the first pass: their
// ring k has k^2 >= the map's maximum, so they lower nothing.
// First pass: marks ringLowered[d] for a lowered pixel with |dx| <= d (ring d, d the row
// distance) and colLowered[x] for one with |dx| > d (ring |dx|). Reads only; whether a pixel of
// the tile is lowered (the second pass lowers none in a tile without).
uint32_t FirstPassTile(const float* tile, const int32_t* sq, const int32_t* adx, int32_t r, int32_t row0, int32_t by0,
                   int32_t by1, uint8_t* ringLowered, uint32_t* colLowered)
{
    constexpr int32_t TW = TiledMap::kTileW;
    uint32_t acc[TW] = {};
    uint32_t any = 0;
    for (int32_t y = by0; y <= by1; ++y)
    {
        const int32_t d = y > r ? y - r : r - y;
        const int32_t dy2 = d * d;
        const float* line = tile + (y - row0) * TW;
        uint32_t inner = 0;
        for (int32_t x = 0; x < TW; ++x)
        {
            const uint32_t lower = line[x] > static_cast<float>(sq[x] + dy2) ? 1u : 0u;
            const uint32_t outer = adx[x] > d ? 1u : 0u;
            acc[x] |= lower & outer;
            inner |= lower & (outer ^ 1u);
        }
        ringLowered[d] |= uint8_t(inner);
        any |= inner;
    }
    for (int32_t x = 0; x < TW; ++x)
    {
        colLowered[x] |= acc[x];
        any |= acc[x];
    }
    return any;
}

// Second pass: lowers the pixels with |dx| <= radius; whether any was lowered.
uint32_t SecondPassTile(float* tile, const int32_t* sq, const int32_t* adx, int32_t radius, int32_t r, int32_t row0,
                        int32_t by0, int32_t by1)
{
    constexpr int32_t TW = TiledMap::kTileW;
    uint32_t any = 0;
    for (int32_t y = by0; y <= by1; ++y)
    {
        const int32_t dy2 = (y - r) * (y - r);
        float* line = tile + (y - row0) * TW;
        for (int32_t x = 0; x < TW; ++x)
        {
            const float cand = static_cast<float>(sq[x] + dy2);
            const float v = line[x];
            const bool lower = v > cand && adx[x] <= radius;
            line[x] = lower ? cand : v;
            any |= lower ? 1u : 0u;
        }
    }
    return any;
}

#ifdef MARLIX_MESH_AVX2
__attribute__((target("avx2"))) uint32_t FirstPassTileAvx2(const float* tile, const int32_t* sq, const int32_t* adx,
                                                        int32_t r, int32_t row0, int32_t by0, int32_t by1,
                                                        uint8_t* ringLowered, uint32_t* colLowered)
{
    constexpr int32_t TW = TiledMap::kTileW;
    uint32_t any = 0;
    __m256i s[4], a[4], acc[4];
    for (int j = 0; j < 4; ++j)
    {
        s[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sq + 8 * j));
        a[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(adx + 8 * j));
        acc[j] = _mm256_setzero_si256();
    }
    for (int32_t y = by0; y <= by1; ++y)
    {
        const int32_t d = y > r ? y - r : r - y;
        const __m256i dv = _mm256_set1_epi32(d), dy2 = _mm256_set1_epi32(d * d);
        const float* line = tile + (y - row0) * TW;
        __m256i inner = _mm256_setzero_si256();
        for (int j = 0; j < 4; ++j)
        {
            const __m256 cand = _mm256_cvtepi32_ps(_mm256_add_epi32(s[j], dy2));
            const __m256i lower = _mm256_castps_si256(_mm256_cmp_ps(_mm256_load_ps(line + 8 * j), cand, _CMP_GT_OQ));
            const __m256i outer = _mm256_cmpgt_epi32(a[j], dv);
            acc[j] = _mm256_or_si256(acc[j], _mm256_and_si256(lower, outer));
            inner = _mm256_or_si256(inner, _mm256_andnot_si256(outer, lower));
        }
        if (!_mm256_testz_si256(inner, inner))
            ringLowered[d] = any = 1;
    }
    for (int j = 0; j < 4; ++j)
    {
        __m256i* col = reinterpret_cast<__m256i*>(colLowered + 8 * j);
        _mm256_storeu_si256(col, _mm256_or_si256(_mm256_loadu_si256(col), acc[j]));
        any |= _mm256_testz_si256(acc[j], acc[j]) ? 0u : 1u;
    }
    return any;
}

__attribute__((target("avx2"))) uint32_t SecondPassTileAvx2(float* tile, const int32_t* sq, const int32_t* adx,
                                                             int32_t radius, int32_t r, int32_t row0, int32_t by0,
                                                             int32_t by1)
{
    constexpr int32_t TW = TiledMap::kTileW;
    const __m256i rad = _mm256_set1_epi32(radius);
    __m256i s[4], outside[4];
    for (int j = 0; j < 4; ++j)
    {
        s[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sq + 8 * j));
        outside[j] = _mm256_cmpgt_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(adx + 8 * j)), rad);
    }
    __m256i any = _mm256_setzero_si256();
    for (int32_t y = by0; y <= by1; ++y)
    {
        const __m256i dy2 = _mm256_set1_epi32((y - r) * (y - r));
        float* line = tile + (y - row0) * TW;
        for (int j = 0; j < 4; ++j)
        {
            const __m256 cand = _mm256_cvtepi32_ps(_mm256_add_epi32(s[j], dy2));
            const __m256 v = _mm256_load_ps(line + 8 * j);
            const __m256 lower =
                _mm256_andnot_ps(_mm256_castsi256_ps(outside[j]), _mm256_cmp_ps(v, cand, _CMP_GT_OQ));
            _mm256_store_ps(line + 8 * j, _mm256_blendv_ps(v, cand, lower));
            any = _mm256_or_si256(any, _mm256_castps_si256(lower));
        }
    }
    return _mm256_testz_si256(any, any) ? 0u : 1u;
}
#endif

// Both passes of the ring update as LowerAroundTiles below, with 32-bit integer distances and
// whole-tile kernels.
void LowerAroundTilesInt(TiledMap& m, TileMaxTree& tree, RingScratch& scratch, float maxValue, int32_t c, int32_t r)
{
    constexpr int32_t TW = TiledMap::kTileW, TH = TiledMap::kTileH;
    const int32_t w = m.width, h = m.height;
    const bool wide = UseAvx2();
    const int32_t maxRing = MaxRing(maxValue, w, h);

    // Column offsets over the tiles that the square of maxRing touches (the point's tile at least).
    {
        const int32_t x0 = c - maxRing < 0 ? 0 : c - maxRing, x1 = c + maxRing >= w ? w - 1 : c + maxRing;
        for (int32_t x = x0 / TW * TW; x < (x1 / TW + 1) * TW; ++x)
        {
            const int32_t dx = x - c;
            scratch.sq[x] = dx * dx;
            scratch.adx[x] = dx < 0 ? -dx : dx;
        }
    }

    auto forTiles = [&](int32_t radius, auto&& body) {
        ForUpdateTiles(m, tree, c, r, radius,
                       [&](int32_t tx, int32_t ty, int32_t, int32_t, int32_t by0, int32_t by1) { body(tx, ty, by0, by1); });
    };

    int32_t stop = maxRing + 1;
    uint64_t lowering = 0; // tiles in scratch.lowering
    if (maxRing >= 1)
    {
        const int32_t x0 = c - maxRing < 0 ? 0 : c - maxRing, x1 = c + maxRing >= w ? w - 1 : c + maxRing;
        std::memset(scratch.ringLowered, 0, uint64_t(maxRing) + 1);
        std::memset(scratch.colLowered + x0 / TW * TW, 0, sizeof(uint32_t) * uint64_t((x1 / TW - x0 / TW + 1) * TW));
        forTiles(maxRing, [&](int32_t tx, int32_t ty, int32_t by0, int32_t by1) {
            const int32_t col = tx * TW;
            // The tile below comes next in this column; fetching it early hides most of its misses.
            if (ty + 1 < m.tilesY)
            {
                const char* next = reinterpret_cast<const char*>(m.Tile(tx, ty + 1));
                for (uint32_t i = 0; i < sizeof(float) * TiledMap::kTileSize; i += 64)
                    __builtin_prefetch(next + i);
            }
            uint32_t any;
#ifdef MARLIX_MESH_AVX2
            if (wide)
                any = FirstPassTileAvx2(m.Tile(tx, ty), scratch.sq + col, scratch.adx + col, r, ty * TH, by0, by1,
                                        scratch.ringLowered, scratch.colLowered + col);
            else
#endif
                any = FirstPassTile(m.Tile(tx, ty), scratch.sq + col, scratch.adx + col, r, ty * TH, by0, by1,
                                    scratch.ringLowered, scratch.colLowered + col);
            if (any)
                scratch.lowering[lowering++] = uint32_t(ty) * uint32_t(m.tilesX) + uint32_t(tx);
        });
        for (int32_t k = 1; k <= maxRing; ++k)
        {
            const bool lowered = scratch.ringLowered[k] || (c - k >= 0 && scratch.colLowered[c - k]) ||
                                 (c + k < w && scratch.colLowered[c + k]);
            if (!lowered)
            {
                stop = k;
                break;
            }
        }
    }

    const int32_t radius = stop - 1;
    auto secondPass = [&](int32_t tx, int32_t ty, int32_t by0, int32_t by1) {
        const int32_t col = tx * TW;
        float* tile = m.Tile(tx, ty);
        uint32_t any;
#ifdef MARLIX_MESH_AVX2
        if (wide)
            any = SecondPassTileAvx2(tile, scratch.sq + col, scratch.adx + col, radius, r, ty * TH, by0, by1);
        else
#endif
            any = SecondPassTile(tile, scratch.sq + col, scratch.adx + col, radius, r, ty * TH, by0, by1);
        if (ty == r / TH && tx == c / TW)
        {
            tile[(r - ty * TH) * TW + (c - col)] = 0;
            any = 1;
        }
        if (any)
            tree.TileLowered(tx, ty);
    };
    if (maxRing < 1)
    {
        forTiles(radius, secondPass);
        return;
    }
    // Only the tiles the first pass found a lowered pixel in (it read the map before any change,
    // in the same order), and of them the part inside the square of radius: a tile the first pass
    // found nothing in keeps its values. The point's own tile is among them (its value is the
    // map's maximum, above 0).
    const int32_t y0 = r - radius < 0 ? 0 : r - radius, y1 = r + radius >= h ? h - 1 : r + radius;
    const int32_t x0 = c - radius < 0 ? 0 : c - radius, x1 = c + radius >= w ? w - 1 : c + radius;
    for (uint64_t i = 0; i < lowering; ++i)
    {
        const int32_t tx = int32_t(scratch.lowering[i] % uint32_t(m.tilesX));
        const int32_t ty = int32_t(scratch.lowering[i] / uint32_t(m.tilesX));
        if (tx < x0 / TW || tx > x1 / TW || ty < y0 / TH || ty > y1 / TH)
            continue;
        const int32_t by0 = ty * TH > y0 ? ty * TH : y0, by1 = ty * TH + TH - 1 < y1 ? ty * TH + TH - 1 : y1;
        secondPass(tx, ty, by0, by1);
    }
}

// The ring update of AddMeshPoint with the same result, done tile by tile. Ring k holds the
// pixels at Chebyshev distance k; the literal update stops at the first ring that lowers
// nothing, and a ring's pixels are touched by no other ring, so whether ring k lowers anything
// depends on the map before the update only. First pass: which rings lower something (reading
// only); second pass: lower the rings before the first that lowers nothing. maxValue bounds the
// whole map: no ring k with k^2 >= maxValue lowers anything. A tile whose maximum does not
// exceed the smallest candidate it meets keeps its values and is skipped in both passes.
// (The loops for maps too wide for the 32-bit integer ones above.)
void LowerAroundTiles(TiledMap& m, TileMaxTree& tree, RingScratch& scratch, float maxValue, int32_t c, int32_t r)
{
    constexpr int32_t TW = TiledMap::kTileW, TH = TiledMap::kTileH;
    const int32_t w = m.width, h = m.height;
    const int32_t maxRing = MaxRing(maxValue, w, h);

    auto forTiles = [&](int32_t radius, auto&& body) { ForUpdateTiles(m, tree, c, r, radius, body); };

    // First pass over rings 1 .. maxRing.
    int32_t stop = maxRing + 1; // first ring that lowers nothing
    if (maxRing >= 1)
    {
        const int32_t x0 = c - maxRing < 0 ? 0 : c - maxRing, x1 = c + maxRing >= w ? w - 1 : c + maxRing;
        std::memset(scratch.ringLowered, 0, uint64_t(maxRing) + 1);
        std::memset(scratch.colLowered + x0, 0, sizeof(uint32_t) * uint64_t(x1 - x0 + 1));
        uint32_t* colLowered = scratch.colLowered;
        forTiles(maxRing, [&](int32_t tx, int32_t ty, int32_t bx0, int32_t bx1, int32_t by0, int32_t by1) {
            const float* tile = m.Tile(tx, ty) - tx * TW; // indexed by the image column
            for (int32_t y = by0; y <= by1; ++y)
            {
                const int32_t d = y > r ? y - r : r - y;
                const double dy2 = double(int64_t(d) * d);
                const float* line = tile + (y - ty * TH) * TW;
                uint32_t inner = 0;
                for (int32_t x = bx0; x <= bx1; ++x)
                {
                    const int32_t dx = x - c;
                    const uint32_t lower = line[x] > Candidate(dx, dy2) ? 1u : 0u;
                    const uint32_t outer = (dx > d || -dx > d) ? 1u : 0u;
                    colLowered[x] |= lower & outer;
                    inner |= lower & (outer ^ 1u);
                }
                scratch.ringLowered[d] |= uint8_t(inner);
            }
        });
        for (int32_t k = 1; k <= maxRing; ++k)
        {
            const bool lowered = scratch.ringLowered[k] || (c - k >= 0 && colLowered[c - k]) ||
                                 (c + k < w && colLowered[c + k]);
            if (!lowered)
            {
                stop = k;
                break;
            }
        }
    }

    // Second pass over rings 0 .. stop - 1; the point itself becomes 0.
    const int32_t radius = stop - 1;
    forTiles(radius, [&](int32_t tx, int32_t ty, int32_t bx0, int32_t bx1, int32_t by0, int32_t by1) {
        float* tile = m.Tile(tx, ty) - tx * TW;
        uint32_t any = 0;
        for (int32_t y = by0; y <= by1; ++y)
        {
            const int64_t d = y - r;
            const double dy2 = double(d * d);
            float* line = tile + (y - ty * TH) * TW;
            for (int32_t x = bx0; x <= bx1; ++x)
            {
                const float cand = Candidate(x - c, dy2);
                const float v = line[x];
                const bool lower = v > cand;
                line[x] = lower ? cand : v;
                any |= lower ? 1u : 0u;
            }
        }
        if (ty == r / TH && tx == c / TW)
        {
            tile[(r - ty * TH) * TW + c] = 0;
            any = 1;
        }
        if (any)
            tree.TileLowered(tx, ty);
    });
}
} // namespace

int32_t ComputeDistanceMap(ImageBuffer& map, const ImageBuffer& masks)
{
    if (!IsValidImageDescriptor(map) || ImagePlaneCount(map) != WantedPlanes(map) || map.sampleType != kSampleF32)
        return 0;
    ImagePlane* out = ImagePlaneAt(map, 0);
    if (!out)
        return 0;
    // The map is cleared first; a full pass below writes every pixel itself and skips that.
    bool cleared = false;
    auto clear = [&]() {
        if (!cleared && out->data && out->byteSize)
            std::memset(out->data, 0, out->byteSize);
        cleared = true;
    };
    out->state = 0;
    const int32_t bpp = map.bitsPerPixel / 8;
    const bool fullRows = bpp == 4 && map.stride == 4 * map.width && PlaneFits(out, map) &&
                          uint64_t(out->byteSize) == uint64_t(map.stride) * uint64_t(map.height);
    if (!fullRows)
        clear();

    if (!SeedMasksFit(masks, map.width, map.height))
    {
        clear();
        return 0;
    }
    const ImagePlane* seedPlane = ImagePlaneAt(masks, kSeedMap);
    if (!PlaneFits(seedPlane, masks) || !PlaneFits(out, map) || bpp < 4 || int64_t(map.width) * bpp > map.stride)
    {
        clear();
        return 0;
    }

    const bool floatExact = double(map.width) * map.width + double(map.height) * map.height < 16777216.0;
    const bool intSums = IntDistances(map.width, map.height);
    const int32_t result = DistanceRows(
        seedPlane, masks,
        [&](int32_t y, const uint8_t* seedRow, int32_t x0, int32_t x1, int32_t c, double g2) {
            uint8_t* outRow = out->data + uint64_t(y) * uint64_t(map.stride);
            if (fullRows)
            {
                // Every pixel of the segment is written, 0 where it is not free.
                WriteSegment(reinterpret_cast<float*>(outRow) + x0, seedRow + x0, x0, x1, c, g2, floatExact, intSums);
                return;
            }
            for (int32_t x = x0; x < x1; ++x)
            {
                if (seedRow[x] != 255)
                    continue;
                const float d = Candidate(x - c, g2);
                std::memcpy(outRow + int64_t(x) * bpp, &d, sizeof(d));
            }
        },
        [](int32_t) {});
    if (result != 1)
        clear();
    return result < 0 ? -1 : 1;
}

void UseWideVectors(bool on)
{
    g_wideVectors = on;
}

uint64_t AddMeshPoint(ImageBuffer& map, int32_t col, int32_t row)
{
    MapView m;
    if (!GetMapView(map, m) || col < 0 || col >= m.width || row < 0 || row >= m.height)
        return 0;
    ChangeBox box;
    return LowerAround(m, col, row, box);
}


namespace
{
// The map of a part too small for AddMeshPoint: done only when no point is due.
bool SampleTinyPart(ImageBuffer& masks, float limit)
{
    ImageBuffer map;
    InitImageBuffer(map);
    bool ok = InitImageDescriptor(map, masks.width, masks.height, kPixelGrayFloat, 1, 0) &&
              IsValidImageDescriptor(map) && AllocImagePlanes(map, false);
    if (ok)
        map.selectedPlane = 0;
    ok = ok && ComputeDistanceMap(map, masks) == 1;
    if (ok)
    {
        float best = 0;
        const ImagePlane* p = ImagePlaneAt(map, 0);
        const float* f = reinterpret_cast<const float*>(p->data);
        for (uint64_t i = 0; i < uint64_t(masks.width) * uint64_t(masks.height); ++i)
            best = f[i] > best ? f[i] : best;
        ok = limit >= best;
    }
    ReleaseImagePlanes(map);
    FreeImageBuffer(map);
    return ok;
}

// The distance map of the seed plane into the tiled map, and the tree's leaves of each row of
// tiles once it is complete. false: the masks do not fit or no memory.
bool TiledDistanceMap(TiledMap& tiled, TileMaxTree& tree, const ImageBuffer& masks)
{
    const int32_t w = masks.width, h = masks.height;
    const ImagePlane* seedPlane = ImagePlaneAt(masks, kSeedMap);
    if (!SeedMasksFit(masks, w, h) || !PlaneFits(seedPlane, masks))
        return false;
    const bool floatExact = double(w) * w + double(h) * h < 16777216.0;
    const bool intSums = IntDistances(w, h);
    auto rowDone = [&](int32_t y) {
        if (y % TiledMap::kTileH == TiledMap::kTileH - 1 || y == h - 1)
        {
            tiled.FlushRows(y / TiledMap::kTileH);
            tree.ScanRow(y / TiledMap::kTileH);
        }
    };
    const int32_t result = DistanceRows(
        seedPlane, masks,
        [&](int32_t y, const uint8_t* seedRow, int32_t x0, int32_t x1, int32_t c, double g2) {
            tiled.PutSegment(y, seedRow, x0, x1, c, g2, floatExact, intSums);
        },
        rowDone);
    if (result == 0)
        for (int32_t y = 0; y < h; ++y)
        {
            tiled.ClearRow(y);
            rowDone(y);
        }
    TiledMap::Flushed();
    return result >= 0;
}
} // namespace

bool SampleInteriorPoints(ImageBuffer& masks, uint32_t spacing)
{
    if (ImagePlaneCount(masks) < 4 || masks.pixelFormat != kPixelGray8)
        return false;
    const ImagePlane* valid = ImagePlaneAt(masks, kValidPixelMask);
    ImagePlane* chosen = ImagePlaneAt(masks, kChosenMask);
    ImagePlane* seed = ImagePlaneAt(masks, kSeedMap);
    if (!PlaneFits(valid, masks) || !PlaneFits(chosen, masks))
        return false;

    // The map's own descriptor is checked as a row-layout float image would be.
    ImageBuffer mapDesc;
    InitImageBuffer(mapDesc);
    const bool mapFits = InitImageDescriptor(mapDesc, masks.width, masks.height, kPixelGrayFloat, 1, 0) &&
                         IsValidImageDescriptor(mapDesc);
    FreeImageBuffer(mapDesc);
    if (!mapFits)
        return false;

    if (seed && seed->data && seed->rowPointers && seed->byteSize && seed->rows && seed->state >= 0 &&
        PlaneFits(seed, masks))
    {
        // The rows below write every byte of a plane without padding.
        if (uint64_t(masks.stride) != uint64_t(masks.width) || seed->byteSize != uint64_t(masks.stride) * uint64_t(masks.height))
            std::memset(seed->data, 128, seed->byteSize);
        for (int32_t y = 0; y < masks.height; ++y)
            SeedRow(MaskRow(valid, masks, y), MaskRow(chosen, masks, y), MaskRow(seed, masks, y), masks.width);
    }

    const float limit = static_cast<float>(spacing * spacing);
    if (masks.width < 2 || masks.height < 2)
        return SampleTinyPart(masks, limit);

    TiledMap tiled;
    TileMaxTree tree;
    RingScratch scratch;
    const bool treeOk = tiled.Init(masks.width, masks.height) && tree.Allocate(tiled);
    bool ok = treeOk && TiledDistanceMap(tiled, tree, masks) && scratch.Init(masks.width, masks.height);
    if (ok)
        tree.Build();
    if (ok)
    {
        const bool intDistances = IntDistances(masks.width, masks.height);
        while (!(limit >= tree.MaxValue()))
        {
            const int32_t c = tree.MaxCol();
            const int32_t r = tree.MaxRow();
            if (intDistances)
                LowerAroundTilesInt(tiled, tree, scratch, tree.MaxValue(), c, r);
            else
                LowerAroundTiles(tiled, tree, scratch, tree.MaxValue(), c, r);
            MaskRow(chosen, masks, r)[c] = 255;
        }
    }
    if (treeOk)
        tree.Free();
    scratch.Free();
    tiled.Free();
    return ok;
}
