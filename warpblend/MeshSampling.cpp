#include "warpblend/MeshSampling.h"

#include "warpblend/ImageBuffer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace
{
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
            const float cand = static_cast<float>(static_cast<int32_t>(k2 + (y - r) * (y - r)));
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

// Largest map value, first pixel in row order on ties: per-tile maxima under a tournament tree,
// so that a local update only rescans the tiles it touched.
class MaxTracker
{
public:
    static constexpr int32_t kTileW = 32;
    static constexpr int32_t kTileH = 8;

    bool Init(const MapView& m)
    {
        m_map = m;
        m_tilesX = (m.width + kTileW - 1) / kTileW;
        m_tilesY = (m.height + kTileH - 1) / kTileH;
        const uint64_t tiles = uint64_t(m_tilesX) * uint64_t(m_tilesY);
        m_leaves = 1;
        while (m_leaves < tiles)
            m_leaves *= 2;
        m_nodes = static_cast<Entry*>(std::malloc(sizeof(Entry) * 2 * m_leaves));
        if (!m_nodes)
            return false;
        for (uint64_t i = 0; i < 2 * m_leaves; ++i)
            m_nodes[i] = Entry{-1.0f, UINT64_MAX};
        for (int32_t ty = 0; ty < m_tilesY; ++ty)
            for (int32_t tx = 0; tx < m_tilesX; ++tx)
                m_nodes[m_leaves + uint64_t(ty) * uint64_t(m_tilesX) + uint64_t(tx)] = ScanTile(tx, ty);
        for (uint64_t i = m_leaves; i-- > 1;)
            m_nodes[i] = Better(m_nodes[2 * i], m_nodes[2 * i + 1]);
        return true;
    }

    void Free()
    {
        std::free(m_nodes);
        m_nodes = nullptr;
    }

    float MaxValue() const { return m_nodes[1].value; }
    // At least the largest value of the tile (values only go down between rescans).
    float TileBound(int32_t tx, int32_t ty) const
    {
        return m_nodes[m_leaves + uint64_t(ty) * uint64_t(m_tilesX) + uint64_t(tx)].value;
    }
    int32_t MaxCol() const { return static_cast<int32_t>(m_nodes[1].index % uint64_t(m_map.width)); }
    int32_t MaxRow() const { return static_cast<int32_t>(m_nodes[1].index / uint64_t(m_map.width)); }

    void Update(const ChangeBox& box)
    {
        // Values only go down: a tile whose maximum pixel kept its value keeps that maximum.
        const int32_t tx0 = box.minCol / kTileW, tx1 = box.maxCol / kTileW;
        const int32_t ty0 = box.minRow / kTileH, ty1 = box.maxRow / kTileH;
        for (int32_t ty = ty0; ty <= ty1; ++ty)
            for (int32_t tx = tx0; tx <= tx1; ++tx)
            {
                uint64_t node = m_leaves + uint64_t(ty) * uint64_t(m_tilesX) + uint64_t(tx);
                const Entry& e = m_nodes[node];
                if (e.index != UINT64_MAX && ValueAt(e.index) == e.value)
                    continue;
                m_nodes[node] = ScanTile(tx, ty);
                for (node /= 2; node >= 1; node /= 2)
                {
                    const Entry best = Better(m_nodes[2 * node], m_nodes[2 * node + 1]);
                    if (best.value == m_nodes[node].value && best.index == m_nodes[node].index)
                        break;
                    m_nodes[node] = best;
                }
            }
    }

private:
    struct Entry
    {
        float value;
        uint64_t index; // row * width + col
    };

    float ValueAt(uint64_t index) const
    {
        const uint64_t w = uint64_t(m_map.width);
        return m_map.data[(index / w) * m_map.rowStride + index % w];
    }

    static Entry Better(const Entry& a, const Entry& b)
    {
        if (a.value > b.value || (a.value == b.value && a.index < b.index))
            return a;
        return b;
    }

    Entry ScanTile(int32_t tx, int32_t ty) const
    {
        const int32_t x0 = tx * kTileW, y0 = ty * kTileH;
        const int32_t x1 = x0 + kTileW < m_map.width ? x0 + kTileW : m_map.width;
        const int32_t y1 = y0 + kTileH < m_map.height ? y0 + kTileH : m_map.height;
        // The largest value first (eight independent lanes, so that the loop vectorises), then
        // the first pixel in row order that holds it.
        float lanes[8];
        for (int j = 0; j < 8; ++j)
            lanes[j] = -1.0f;
        float best = -1.0f;
        for (int32_t y = y0; y < y1; ++y)
        {
            const float* line = m_map.data + uint64_t(y) * m_map.rowStride;
            int32_t x = x0;
            for (; x + 8 <= x1; x += 8)
                for (int j = 0; j < 8; ++j)
                    lanes[j] = line[x + j] > lanes[j] ? line[x + j] : lanes[j];
            for (; x < x1; ++x)
                best = line[x] > best ? line[x] : best;
        }
        for (int j = 0; j < 8; ++j)
            best = lanes[j] > best ? lanes[j] : best;
        for (int32_t y = y0; y < y1; ++y)
        {
            const float* line = m_map.data + uint64_t(y) * m_map.rowStride;
            for (int32_t x = x0; x < x1; ++x)
                if (line[x] == best)
                    return Entry{best, uint64_t(y) * uint64_t(m_map.width) + uint64_t(x)};
        }
        return Entry{-1.0f, UINT64_MAX};
    }

    MapView m_map{};
    int32_t m_tilesX = 0;
    int32_t m_tilesY = 0;
    uint64_t m_leaves = 0;
    Entry* m_nodes = nullptr;
};


// The ring update of AddMeshPoint with the same result, skipping stretches of a ring that
// cannot change: a pixel is lowered only when its value exceeds its candidate, and no value
// of a tile exceeds the tile's bound, so a stretch whose smallest candidate is at least the
// bound of its tile keeps its values. maxValue bounds the whole map: from the first ring whose
// candidates all reach it, nothing changes.
void LowerAroundTiled(const MapView& m, const MaxTracker& tiles, float maxValue, int32_t c, int32_t r, ChangeBox& box)
{
    constexpr int32_t TW = MaxTracker::kTileW, TH = MaxTracker::kTileH;
    m.data[uint64_t(r) * m.rowStride + uint64_t(c)] = 0;
    box = ChangeBox{c, c, r, r};
    const bool floatExact = double(m.width) * m.width + double(m.height) * m.height < 16777216.0;
    for (int64_t k = 1;; ++k)
    {
        const int64_t k2 = k * k;
        if (!(maxValue > static_cast<float>(k2)))
            return;
        uint64_t changed = 0;
        const int32_t c0 = int32_t(c - k < 0 ? 0 : c - k);
        const int32_t c1 = int32_t(c + k >= m.width ? m.width - 1 : c + k);
        auto lowerRow = [&](int32_t row) {
            float* line = m.data + uint64_t(row) * m.rowStride;
            const int32_t ty = row / TH;
            for (int32_t x0 = c0; x0 <= c1;)
            {
                const int32_t tx = x0 / TW;
                const int32_t x1 = (tx + 1) * TW - 1 < c1 ? (tx + 1) * TW - 1 : c1;
                const int64_t dx = c < x0 ? x0 - c : (c > x1 ? c - x1 : 0);
                if (tiles.TileBound(tx, ty) > static_cast<float>(dx * dx + k2))
                    changed += floatExact ? LowerRowSpan<float>(line, x0, x1, c, k2) : LowerRowSpan<double>(line, x0, x1, c, k2);
                x0 = x1 + 1;
            }
        };
        if (r - k >= 0)
            lowerRow(int32_t(r - k));
        if (r + k < m.height)
            lowerRow(int32_t(r + k));
        const int32_t r0 = int32_t(r - k + 1 < 0 ? 0 : r - k + 1);
        const int32_t r1 = int32_t(r + k - 1 >= m.height ? m.height - 1 : r + k - 1);
        auto lowerCol = [&](int64_t col) {
            float* base = m.data + uint64_t(col);
            const int32_t tx = int32_t(col / TW);
            for (int32_t y0 = r0; y0 <= r1;)
            {
                const int32_t ty = y0 / TH;
                const int32_t y1 = (ty + 1) * TH - 1 < r1 ? (ty + 1) * TH - 1 : r1;
                const int64_t dy = r < y0 ? y0 - r : (r > y1 ? r - y1 : 0);
                if (tiles.TileBound(tx, ty) > static_cast<float>(k2 + dy * dy))
                {
                    for (int64_t y = y0; y <= y1; ++y)
                    {
                        float& value = base[uint64_t(y) * m.rowStride];
                        const float cand = static_cast<float>(static_cast<int32_t>(k2 + (y - r) * (y - r)));
                        const bool lower = value > cand;
                        value = lower ? cand : value;
                        changed += lower ? 1u : 0u;
                    }
                }
                y0 = y1 + 1;
            }
        };
        if (c - k >= 0)
            lowerCol(c - k);
        if (c + k < m.width)
            lowerCol(c + k);
        if (changed == 0)
            return;
        box.minCol = c0;
        box.maxCol = c1;
        box.minRow = int32_t(r - k < 0 ? 0 : r - k);
        box.maxRow = int32_t(r + k >= m.height ? m.height - 1 : r + k);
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
// The sampling touches the map in small squares all over it: large pages save most of the page
// faults and translation misses. Only a hint; untouched memory only.
void AdviseLargePages(const ImagePlane* p)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLarge = uintptr_t(2) << 20;
    if (!p || !p->data || p->byteSize < 2 * kLarge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p->data) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p->data) + p->byteSize) & ~(kLarge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
#endif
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

    if (!IsValidImageDescriptor(masks) || ImagePlaneCount(masks) != WantedPlanes(masks) ||
        ImagePlaneCount(masks) < 4 || masks.pixelFormat != kPixelGray8 || masks.width != map.width ||
        masks.height != map.height)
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

    const int32_t w = map.width;
    const int32_t h = map.height;
    // Exact Euclidean distance transform over the seeds, linear in the pixel count: per row, the
    // lower envelope of the parabolas (x - col)^2 + g(col)^2 of the columns that hold seeds, with
    // g the row distance to the column's nearest seed. It finds the same minimum over the seeds
    // as a pass of every free pixel against every seed. All values are integers far below 2^53,
    // so the doubles are exact, and the floor of a rounded quotient of such integers is the floor
    // of the true quotient.
    SeedList seeds;
    bool anyFree = false;
    if (!CollectSeeds(seedPlane, masks, seeds, anyFree))
    {
        clear();
        return -1;
    }
    if (seeds.count == 0 || !anyFree)
    {
        clear();
        seeds.Free();
        return 1;
    }
    if (!seeds.SortByColumn(w))
    {
        clear();
        seeds.Free();
        return -1;
    }
    const uint32_t m = seeds.columnCount;
    const bool floatExact = double(w) * w + double(h) * h < 16777216.0;
    double* gg = static_cast<double*>(std::malloc(sizeof(double) * m));
    int32_t* next = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * m));
    int32_t* s = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * m));
    int32_t* t = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * m));
    if (!gg || !next || !s || !t)
    {
        clear();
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
        uint8_t* outRow = out->data + uint64_t(y) * uint64_t(map.stride);
        int32_t segEnd = w; // the current segment runs from t[q] to segEnd - 1
        for (; q >= 0; --q)
        {
            const int32_t c = cols[s[q]];
            const double g2 = gg[s[q]];
            if (fullRows)
            {
                // Every pixel of the segment is written, 0 where it is not free.
                float* o = reinterpret_cast<float*>(outRow);
                if (floatExact)
                {
                    // Every value is below 2^24, so float arithmetic is exact here.
                    const float fg2 = static_cast<float>(g2);
                    for (int32_t x = t[q]; x < segEnd; ++x)
                    {
                        const float dx = static_cast<float>(x - c);
                        o[x] = seedRow[x] == 255 ? dx * dx + fg2 : 0.0f;
                    }
                }
                else
                {
                    for (int32_t x = t[q]; x < segEnd; ++x)
                    {
                        const float d = static_cast<float>(static_cast<int32_t>(double(x - c) * double(x - c) + g2));
                        o[x] = seedRow[x] == 255 ? d : 0.0f;
                    }
                }
            }
            else
            {
                for (int32_t x = t[q]; x < segEnd; ++x)
                {
                    if (seedRow[x] != 255)
                        continue;
                    const float d = static_cast<float>(static_cast<int32_t>(double(x - c) * double(x - c) + g2));
                    std::memcpy(outRow + int64_t(x) * bpp, &d, sizeof(d));
                }
            }
            segEnd = t[q];
        }
    }
    std::free(gg);
    std::free(next);
    std::free(s);
    std::free(t);
    seeds.Free();
    return 1;
}

uint64_t AddMeshPoint(ImageBuffer& map, int32_t col, int32_t row)
{
    MapView m;
    if (!GetMapView(map, m) || col < 0 || col >= m.width || row < 0 || row >= m.height)
        return 0;
    ChangeBox box;
    return LowerAround(m, col, row, box);
}

bool SampleInteriorPoints(ImageBuffer& masks, uint32_t spacing)
{
    if (ImagePlaneCount(masks) < 4 || masks.pixelFormat != kPixelGray8)
        return false;
    const ImagePlane* valid = ImagePlaneAt(masks, kValidPixelMask);
    ImagePlane* chosen = ImagePlaneAt(masks, kChosenMask);
    ImagePlane* seed = ImagePlaneAt(masks, kSeedMap);
    if (!PlaneFits(valid, masks) || !PlaneFits(chosen, masks))
        return false;

    ImageBuffer map;
    InitImageBuffer(map);
    bool ok = InitImageDescriptor(map, masks.width, masks.height, kPixelGrayFloat, 1, 0) &&
              IsValidImageDescriptor(map) && AllocImagePlanes(map, false);
    if (ok)
    {
        map.selectedPlane = 0;
        AdviseLargePages(ImagePlaneAt(map, 0));
    }

    if (ok && seed && seed->data && seed->rowPointers && seed->byteSize && seed->rows && seed->state >= 0 &&
        PlaneFits(seed, masks))
    {
        std::memset(seed->data, 128, seed->byteSize);
        for (int32_t y = 0; y < masks.height; ++y)
        {
            const uint8_t* v = MaskRow(valid, masks, y);
            const uint8_t* c = MaskRow(chosen, masks, y);
            uint8_t* s = MaskRow(seed, masks, y);
            for (int32_t x = 0; x < masks.width; ++x)
            {
                // chosen: 0; else valid: 255; else 128 (branch-free so that it vectorises)
                const uint8_t notChosen = uint8_t(-uint8_t(c[x] == 0));
                const uint8_t isValid = uint8_t(-uint8_t(v[x] != 0));
                s[x] = uint8_t(notChosen & (0x80 | (isValid & 0x7F)));
            }
        }
    }

    ok = ok && ComputeDistanceMap(map, masks) == 1;
    const float limit = static_cast<float>(spacing * spacing);
    if (ok && (masks.width < 2 || masks.height < 2))
    {
        // AddMeshPoint refuses such a map: done only when no point is due.
        float best = 0;
        const ImagePlane* p = ImagePlaneAt(map, 0);
        const float* f = reinterpret_cast<const float*>(p->data);
        for (uint64_t i = 0; i < uint64_t(masks.width) * uint64_t(masks.height); ++i)
            best = f[i] > best ? f[i] : best;
        ReleaseImagePlanes(map);
        FreeImageBuffer(map);
        return limit >= best;
    }
    MapView m{};
    MaxTracker tracker;
    ok = ok && GetMapView(map, m) && tracker.Init(m);
    if (ok)
    {
        while (!(limit >= tracker.MaxValue()))
        {
            const int32_t c = tracker.MaxCol();
            const int32_t r = tracker.MaxRow();
            ChangeBox box;
            LowerAroundTiled(m, tracker, tracker.MaxValue(), c, r, box);
            MaskRow(chosen, masks, r)[c] = 255;
            tracker.Update(box);
        }
        tracker.Free();
    }
    ReleaseImagePlanes(map);
    FreeImageBuffer(map);
    return ok;
}
