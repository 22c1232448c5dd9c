// The mesh builder's index of outline edges against the plain walk over every edge: for outlines
// made from the input (closed pixel chains as the builder traces them, free edges, level and
// degenerate ones, edges off the pixel grid, NaN and far values) every ray cast must give the walk's
// answer. The rays start on the rows, just off them, between them, and at the edges' ends.
//
// Input: a mode byte, the edges' bytes, a 0xFF byte, then two bytes per ray (fewer rays take a
// sweep over the outline's rows and columns).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/RecordArray.h"
#include "warpblend/Contour.h"
#include "warpblend/OutlineIndex.h"
#include "warpblend/WarpMesh.h"

namespace
{
// Offsets of a ray from a row: on it, within the index's margin of it, beyond the margin, between.
const double kRowOffsets[] = {0,     1e-9,  -1e-9, 1e-7,   -1e-7,     9.9e-7,  -9.9e-7, 1.1e-6,   -1.1e-6,
                              0.5,   0.25,  0.75,  1e-3,   1 - 1e-6,  1 - 2e-6, 1.0 / 3, -0.5,    NAN,
                              INFINITY, -INFINITY, 2e-7, -2e-7};
const double kColumnOffsets[] = {0, 0.5, -0.5, 1e-7, -1e-7, 1e-9, 0.999, -8.5, 8.5, 9, NAN, INFINITY, -INFINITY};
// Values off the grid or far out for the off-grid edges.
const double kOddValues[] = {0.5, -0.5, 1e-7, 3e-8, 1e-9, 1048576, 1048577, -1048576, 1048575.5, 2097152,
                             NAN, INFINITY, -INFINITY, 1e300, 0.1, 7.25};

struct Reader
{
    const uint8_t* p;
    const uint8_t* end;
    bool More() const { return p < end; }
    uint8_t Byte() { return p < end ? *p++ : 0; }
    // -16 .. 47: outlines around the small queries' window, with room for negative positions.
    double Coord() { return double(int32_t(Byte() % 64) - 16); }
};

template <size_t N> double Pick(const double (&table)[N], uint8_t b)
{
    return table[b % N];
}

bool Add(CRecordArray& edges, double x, double y, double dx, double dy)
{
    return AppendRecord(edges, ContourEdge{x, y, dx, dy});
}

// A closed chain of pixel steps (eight directions, runs of a few steps) with its corners kept, as
// the simplified outline of a traced area is.
void Chain(Reader& r, CRecordArray& edges)
{
    static const int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static const int kStepY[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const double x0 = r.Coord(), y0 = r.Coord();
    double x = x0, y = y0;
    while (r.More() && *r.p != 0xFF)
    {
        const uint8_t b = r.Byte();
        const int run = 1 + (b >> 3) % 16;
        const double nx = x + run * kStepX[b & 7], ny = y + run * kStepY[b & 7];
        if (!Add(edges, x, y, nx - x, ny - y))
            std::abort();
        x = nx;
        y = ny;
    }
    if (!Add(edges, x, y, x0 - x, y0 - y))
        std::abort();
}

// Edges from four bytes each: start, and a rise and run that may be zero or long.
void FreeEdges(Reader& r, CRecordArray& edges, bool odd)
{
    while (r.More() && *r.p != 0xFF)
    {
        double v[4] = {r.Coord(), r.Coord(), double(int32_t(r.Byte() % 64) - 32), double(int32_t(r.Byte() % 64) - 32)};
        if (odd)
        {
            const uint8_t b = r.Byte();
            if (b & 0x80)
                v[b & 3] = (b & 0x40) ? Pick(kOddValues, b >> 2) : v[b & 3] + Pick(kOddValues, b >> 2);
        }
        if (!Add(edges, v[0], v[1], v[2], v[3]))
            std::abort();
    }
}

// Entries the index would make: an edge is listed at every row it covers, unless an edge off the
// grid makes the index walk all of them. Far rows make it large, so such inputs are skipped.
double RowsIndexed(const CRecordArray& edges)
{
    const ContourEdge* e = static_cast<const ContourEdge*>(edges.data);
    auto onGrid = [](double v) { return std::fabs(v) <= 1048576 && v == std::floor(v); };
    double rows = 0, top = 0, bottom = 0;
    for (uint64_t i = 0; i < edges.count; ++i)
    {
        const ContourEdge& g = e[i];
        if (!onGrid(g.x) || !onGrid(g.y) || !onGrid(g.dx) || !onGrid(g.dy) || !onGrid(g.x + g.dx) ||
            !onGrid(g.y + g.dy))
            return 0;
        rows += std::fabs(g.dy) + 1;
        top = std::fmin(top, std::fmin(g.y, g.y + g.dy));
        bottom = std::fmax(bottom, std::fmax(g.y, g.y + g.dy));
    }
    return rows + (bottom - top);
}

// The ray's answer both ways; a difference ends the run.
void Compare(const CRecordArray& edges, const OutlineIndex& index, double x, double y)
{
    if (IsInsideOutline(edges, x, y) != IsInsideIndexedOutline(index, x, y))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Reader r{data + 1, data + size};
    CRecordArray edges;
    InitRecordArray<ContourEdge>(edges);
    switch (data[0] % 4)
    {
    case 0: // several chains, as the outlines of areas and their holes
        while (r.More() && *r.p != 0xFF)
        {
            const uint8_t n = r.Byte();
            const uint8_t* stop = r.p + (n % 24 + 1);
            Reader chain{r.p, stop < r.end ? stop : r.end};
            Chain(chain, edges);
            r.p = chain.p;
        }
        break;
    case 1:
        Chain(r, edges);
        break;
    case 2:
        FreeEdges(r, edges, false);
        break;
    default:
        FreeEdges(r, edges, true);
        break;
    }
    r.Byte(); // the 0xFF
    if (edges.count > 1024 || RowsIndexed(edges) > (1 << 21))
    {
        Release(edges);
        return 0;
    }

    OutlineIndex index;
    InitOutlineIndex(index);
    if (!BuildOutlineIndex(index, edges))
        std::abort();
    const ContourEdge* e = static_cast<const ContourEdge*>(edges.data);
    uint32_t rays = 0;
    while (r.More() && rays < 4096)
    {
        const uint8_t a = r.Byte(), b = r.Byte();
        double x, y;
        if ((a & 1) && edges.count)
        {
            // At an end of an edge, moved by the offsets.
            const ContourEdge& at = e[(a >> 1) % edges.count];
            x = at.x + ((a & 0x80) ? at.dx : 0) + Pick(kColumnOffsets, b);
            y = at.y + ((a & 0x80) ? at.dy : 0) + Pick(kRowOffsets, b >> 4);
        }
        else
        {
            x = double(int32_t(a >> 1) - 24) + Pick(kColumnOffsets, b);
            y = double(int32_t(b % 80) - 20) + Pick(kRowOffsets, a >> 3);
        }
        Compare(edges, index, x, y);
        ++rays;
    }
    if (rays < 16)
    {
        // A sweep over the rows near the outline, each at a few of the offsets (every offset over
        // eleven rows), and its columns.
        constexpr size_t kOffsets = sizeof(kRowOffsets) / sizeof(kRowOffsets[0]);
        for (int32_t row = -18; row <= 50; ++row)
            for (size_t k = 0; k < 2; ++k)
                for (int32_t col = -18; col <= 50; col += 6)
                    Compare(edges, index, col + 0.5 * (row & 1), row + kRowOffsets[(2 * size_t(row + 18) + k) % kOffsets]);
    }
    FreeOutlineIndex(index);
    Release(edges);
    return 0;
}
