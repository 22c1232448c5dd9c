#include "warpblend/OutlineIndex.h"

#include "warpblend/Contour.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Why the counts agree with a check of every edge (edges on the pixel grid, rows ymin .. ymax):
// - A ray at y at least kRowMargin from a whole row, between rows r and r + 1, is crossed by no
//   level edge and by no sloped edge outside rows r .. r + 1; a sloped edge covering both rows has
//   its t well inside 0 .. 1, and crosses when it lies wholly right of x.
// - A ray within kRowMargin of row R is crossed by no edge missing row R; an edge passing through
//   R has its t well inside 0 .. 1; an edge ending on R crosses as the others of its start row and
//   rise do (the same t), wholly right of x.
// - An edge whose columns near the row all lie left of x crosses nowhere; the few reaching x are
//   checked as IsInsideOutline does.
namespace
{
constexpr double kTiny = 1e-7;
// Entries spanning more columns are checked one by one; pixel outlines have few in any row.
constexpr int32_t kShortSpan = 8;
constexpr double kRowMargin = 1e-6;
constexpr double kGridLimit = 1 << 20;

bool OnGrid(double v)
{
    return std::fabs(v) <= kGridLimit && v == std::floor(v);
}

bool IsSloped(const ContourEdge& e)
{
    return std::fabs(e.dy) > kTiny;
}

bool IsDegenerate(const ContourEdge& e)
{
    return !IsSloped(e) && !(std::fabs(e.dx) > kTiny);
}

int32_t MinRow(const ContourEdge& e)
{
    return int32_t(std::min(e.y, e.y + e.dy));
}

int32_t MaxRow(const ContourEdge& e)
{
    return int32_t(std::max(e.y, e.y + e.dy));
}

// Columns of the edge at rows y0 .. y1, widened by a pixel on each side so that rounding cannot
// leave them.
void Columns(const ContourEdge& e, double y0, double y1, int32_t& minX, int32_t& maxX)
{
    double lo = std::min(e.x, e.x + e.dx), hi = std::max(e.x, e.x + e.dx);
    // An upright edge keeps its column at every row (the sums below give e.x again).
    if (IsSloped(e) && e.dx != 0)
    {
        y0 = std::max(y0, double(MinRow(e)));
        y1 = std::min(y1, double(MaxRow(e)));
        const double x0 = e.x + (y0 - e.y) * e.dx / e.dy, x1 = e.x + (y1 - e.y) * e.dx / e.dy;
        lo = std::max(lo, std::min(x0, x1));
        hi = std::min(hi, std::max(x0, x1));
    }
    minX = int32_t(std::floor(lo)) - 1;
    maxX = int32_t(std::ceil(hi)) + 1;
}

template <typename T> T* Data(const CRecordArray& a)
{
    return static_cast<T*>(a.data);
}

void FreeLists(OutlineRowLists& l)
{
    Release(l.starts);
    Release(l.shortStarts);
    Release(l.entries);
    Release(l.groupStarts);
    Release(l.groups);
}

void InitLists(OutlineRowLists& l)
{
    InitRecordArray<uint64_t>(l.starts);
    InitRecordArray<uint64_t>(l.shortStarts);
    InitRecordArray<OutlineIndexEntry>(l.entries);
    InitRecordArray<uint64_t>(l.groupStarts);
    InitRecordArray<OutlineIndexGroup>(l.groups);
}

bool Through(const ContourEdge& e, int32_t row)
{
    return MinRow(e) < row && row < MaxRow(e);
}

// Group of an entry of row `row`'s list: 0 passing through the row, else by start row and rise.
uint32_t GroupKey(const ContourEdge& e, int32_t row)
{
    if (Through(e, row))
        return 0;
    return 1 + (e.y == row ? 0u : 1u) + 2 * uint32_t(int64_t(e.dy) + (int64_t(1) << 21));
}

// Insertion sort that gives up after a few moves per entry (the range is then a permutation of
// what it was).
template <typename Less> bool NearlySort(OutlineIndexEntry* begin, OutlineIndexEntry* end, Less less)
{
    uint64_t budget = 4 * uint64_t(end - begin) + 16;
    for (OutlineIndexEntry* i = begin + (begin < end ? 1 : 0); i < end; ++i)
    {
        if (!less(*i, i[-1]))
            continue;
        const OutlineIndexEntry v = *i;
        OutlineIndexEntry* j = i;
        for (; j > begin && less(v, j[-1]); --j)
        {
            *j = j[-1];
            if (--budget == 0)
            {
                j[-1] = v;
                return false;
            }
        }
        *j = v;
    }
    return true;
}

// Band lists (rowLists false): sloped edges in rows ymin .. ymax - 1, columns of rows r - 0.5 ..
// r + 1.5. Row lists: every edge in rows ymin .. ymax, columns of rows r - 0.5 .. r + 0.5, in groups.
bool BuildLists(OutlineRowLists& l, const OutlineIndex& index, bool rowLists, const uint32_t* order)
{
    const ContourEdge* edges = index.edges;
    const uint32_t rows = index.rowCount;
    if (!Reserve<uint64_t>(l.starts, uint64_t(rows) + 1, false) ||
        !Reserve<uint64_t>(l.shortStarts, rows, false))
        return false;
    uint64_t* starts = Data<uint64_t>(l.starts);
    uint64_t* shorts = Data<uint64_t>(l.shortStarts);
    std::fill(starts, starts + rows + 1, 0);
    std::fill(shorts, shorts + rows, 0);
    auto forRows = [&](auto&& body)
    {
        for (uint64_t k = 0; k < index.edgeCount; ++k)
        {
            const uint64_t i = order ? order[k] : k;
            const ContourEdge& e = edges[i];
            if (IsDegenerate(e) || (!rowLists && !IsSloped(e)))
                continue;
            const int32_t last = rowLists ? MaxRow(e) : MaxRow(e) - 1;
            for (int32_t r = MinRow(e); r <= last; ++r)
            {
                int32_t minX = 0, maxX = 0;
                Columns(e, double(r) - 0.5, double(r) + (rowLists ? 0.5 : 1.5), minX, maxX);
                body(uint32_t(i), uint32_t(r - index.firstRow), minX, maxX);
            }
        }
    };
    auto isLong = [](int32_t minX, int32_t maxX) { return int64_t(maxX) - minX > kShortSpan; };
    forRows(
        [&](uint32_t, uint32_t r, int32_t minX, int32_t maxX)
        {
            ++starts[r + 1];
            shorts[r] += isLong(minX, maxX) ? 1 : 0;
        });
    for (uint32_t r = 0; r < rows; ++r)
    {
        starts[r + 1] += starts[r];
        shorts[r] += starts[r];
    }
    const uint64_t total = starts[rows];
    // Every slot is written below.
    if (!ReserveRecords(l.entries, total ? total : 1, false, nullptr))
        return false;
    l.entries.count = total;
    OutlineIndexEntry* entries = Data<OutlineIndexEntry>(l.entries);
    uint64_t* next = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * (uint64_t(rows) + 1)));
    if (!next)
        return false;
    for (uint32_t r = 0; r < rows; ++r)
    {
        next[2 * r] = starts[r];
        next[2 * r + 1] = shorts[r];
    }
    forRows(
        [&](uint32_t i, uint32_t r, int32_t minX, int32_t maxX)
        {
            const uint32_t group = rowLists ? GroupKey(edges[i], index.firstRow + int32_t(r)) : 0;
            entries[next[2 * r + (isLong(minX, maxX) ? 0 : 1)]++] = OutlineIndexEntry{minX, maxX, i, group};
        });
    std::free(next);

    if (rowLists && !Reserve<uint64_t>(l.groupStarts, uint64_t(rows) + 1, false))
        return false;
    auto byGroup = [](const OutlineIndexEntry& a, const OutlineIndexEntry& b)
    { return a.group != b.group ? a.group < b.group : a.minX < b.minX; };
    for (uint32_t r = 0; r < rows; ++r)
    {
        // The edges were taken by their columns, so a row is in order or nearly.
        if (!NearlySort(entries + shorts[r], entries + starts[r + 1], byGroup))
            std::sort(entries + shorts[r], entries + starts[r + 1], byGroup);
        if (!rowLists)
            continue;
        Data<uint64_t>(l.groupStarts)[r] = l.groups.count;
        for (uint64_t k = shorts[r]; k < starts[r + 1];)
        {
            const ContourEdge& e = edges[entries[k].edge];
            OutlineIndexGroup g{e.y, e.dy, k, k + 1, entries[k].group == 0 ? 1u : 0u};
            while (g.end < starts[r + 1] && entries[g.end].group == entries[k].group)
                ++g.end;
            if (l.groups.count == l.groups.capacity &&
                !Reserve<OutlineIndexGroup>(l.groups, l.groups.capacity * 2 + 16))
                return false;
            Data<OutlineIndexGroup>(l.groups)[l.groups.count++] = g;
            k = g.end;
        }
    }
    if (rowLists)
        Data<uint64_t>(l.groupStarts)[rows] = l.groups.count;
    return true;
}

// Crossings of the entries in [begin, end) (sorted by minX) reaching x, and the index of the first
// lying wholly right of x.
uint64_t NearCrossings(const OutlineIndex& index, const OutlineIndexEntry* entries, uint64_t begin,
                       uint64_t end, double ix, double iy, uint64_t& right)
{
    right =
        uint64_t(std::upper_bound(entries + begin, entries + end, ix,
                                  [](double x, const OutlineIndexEntry& e) { return x < double(e.minX); }) -
                 entries);
    uint64_t crossings = 0;
    for (uint64_t k = right; k > begin && double(entries[k - 1].minX) >= ix - kShortSpan; --k)
        if (double(entries[k - 1].maxX) >= ix)
            crossings += EdgeCrossesRay(index.edges[entries[k - 1].edge], ix, iy) ? 1 : 0;
    return crossings;
}
} // namespace

bool EdgeCrossesRay(const ContourEdge& e, double ix, double iy)
{
    if (std::fabs(e.dy) > kTiny)
    {
        const double t = (iy - e.y) / e.dy;
        return t >= 0 && t < 1 && e.x + t * e.dx >= ix;
    }
    return std::fabs(e.dx) > kTiny && std::fabs(e.y - iy) < kTiny && e.x >= ix && e.x + e.dx >= ix;
}

void InitOutlineIndex(OutlineIndex& index)
{
    index.edges = nullptr;
    index.edgeCount = 0;
    index.linear = 0;
    index.firstRow = 0;
    index.rowCount = 0;
    InitLists(index.bands);
    InitLists(index.rows);
}

void FreeOutlineIndex(OutlineIndex& index)
{
    FreeLists(index.bands);
    FreeLists(index.rows);
    index.edges = nullptr;
    index.edgeCount = 0;
    index.rowCount = 0;
}

bool BuildOutlineIndex(OutlineIndex& index, const CRecordArray& outline)
{
    FreeOutlineIndex(index);
    index.edges = static_cast<const ContourEdge*>(outline.data);
    index.edgeCount = outline.count;
    index.linear = 0;
    int32_t top = 0, bottom = -1;
    for (uint64_t i = 0; i < outline.count; ++i)
    {
        const ContourEdge& e = index.edges[i];
        if (!OnGrid(e.x) || !OnGrid(e.y) || !OnGrid(e.dx) || !OnGrid(e.dy) || !OnGrid(e.x + e.dx) ||
            !OnGrid(e.y + e.dy))
        {
            index.linear = 1;
            return true;
        }
        if (IsDegenerate(e))
            continue;
        if (bottom < top)
            top = MinRow(e), bottom = MaxRow(e);
        top = std::min(top, MinRow(e));
        bottom = std::max(bottom, MaxRow(e));
    }
    if (bottom < top)
        return true; // no edge can cross
    index.firstRow = top;
    index.rowCount = uint32_t(bottom - top + 1);
    // The edges by their first column (then by place), so that the rows' lists fill nearly in order.
    uint64_t* keys = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * (outline.count ? outline.count : 1)));
    uint32_t* order = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (outline.count ? outline.count : 1)));
    if (keys && order && outline.count <= UINT32_MAX)
    {
        for (uint64_t i = 0; i < outline.count; ++i)
        {
            const ContourEdge& e = index.edges[i];
            keys[i] = (uint64_t(int64_t(std::min(e.x, e.x + e.dx)) + (int64_t(1) << 21)) << 32) | i;
        }
        std::sort(keys, keys + outline.count);
        for (uint64_t i = 0; i < outline.count; ++i)
            order[i] = uint32_t(keys[i]);
    }
    else
    {
        std::free(order);
        order = nullptr;
    }
    std::free(keys);
    const bool built = BuildLists(index.bands, index, false, order) && BuildLists(index.rows, index, true, order);
    std::free(order);
    return built;
}

bool IsInsideIndexedOutline(const OutlineIndex& index, double ix, double iy)
{
    uint64_t crossings = 0;
    if (index.linear)
    {
        for (uint64_t i = 0; i < index.edgeCount; ++i)
            crossings += EdgeCrossesRay(index.edges[i], ix, iy) ? 1 : 0;
        return crossings % 2 == 1;
    }
    // No edge crosses a ray off its rows by a pixel (NaN included).
    const double first = double(index.firstRow) - 1, last = double(index.firstRow) + index.rowCount;
    if (index.rowCount == 0 || !(iy > first && iy < last) || std::isnan(ix))
        return false;
    const double below = std::floor(iy);
    const double frac = iy - below;
    const bool onRow = !(frac > kRowMargin && frac < 1 - kRowMargin);
    const int64_t row = int64_t(below) + (onRow && frac > 0.5 ? 1 : 0);
    if (row < index.firstRow || row >= int64_t(index.firstRow) + index.rowCount)
        return false;
    const uint32_t r = uint32_t(row - index.firstRow);
    const OutlineRowLists& l = onRow ? index.rows : index.bands;
    const OutlineIndexEntry* entries = Data<OutlineIndexEntry>(l.entries);
    const uint64_t begin = Data<uint64_t>(l.starts)[r], shortBegin = Data<uint64_t>(l.shortStarts)[r],
                   end = Data<uint64_t>(l.starts)[r + 1];
    for (uint64_t k = begin; k < shortBegin; ++k)
        crossings += EdgeCrossesRay(index.edges[entries[k].edge], ix, iy) ? 1 : 0;
    uint64_t right = 0;
    if (!onRow)
    {
        crossings += NearCrossings(index, entries, shortBegin, end, ix, iy, right);
        crossings += end - right;
        return crossings % 2 == 1;
    }
    const OutlineIndexGroup* groups = Data<OutlineIndexGroup>(l.groups);
    for (uint64_t g = Data<uint64_t>(l.groupStarts)[r]; g < Data<uint64_t>(l.groupStarts)[r + 1]; ++g)
    {
        const OutlineIndexGroup& group = groups[g];
        crossings += NearCrossings(index, entries, group.begin, group.end, ix, iy, right);
        if (right == group.end)
            continue;
        bool crosses = group.through != 0;
        if (!crosses && std::fabs(group.dy) > kTiny)
        {
            const double t = (iy - group.y) / group.dy;
            crosses = t >= 0 && t < 1;
        }
        else if (!crosses)
        {
            crosses = std::fabs(group.y - iy) < kTiny;
        }
        crossings += crosses ? group.end - right : 0;
    }
    return crossings % 2 == 1;
}
