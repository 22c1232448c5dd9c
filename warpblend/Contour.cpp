#include "warpblend/Contour.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr double kTiny = 1e-7;

ContourPoint* Points(const ContourPolyline& poly)
{
    return static_cast<ContourPoint*>(poly.points.data);
}

bool IsKept(const ContourPoint& p)
{
    return p.kept != 0 && p.usable != 0;
}

void ClearHeader(ContourPolyline& poly)
{
    poly.tolerance = 0;
    poly.chordDirX = 0;
    poly.chordDirY = 0;
    poly.chordLength = 0;
    poly.maxDistance = 0;
    poly.spanStart = nullptr;
    poly.spanEnd = nullptr;
    poly.keptCount = 0;
}

// Distance of p from the line through a along the unit direction (dirX, dirY).
double LineDistance(const ContourPoint& p, const ContourPoint& a, double dirX, double dirY)
{
    const double px = p.x - a.x;
    const double py = p.y - a.y;
    const double dot = px * dirX + py * dirY;
    const double rx = px - dirX * dot;
    const double ry = py - dirY * dot;
    return std::sqrt(rx * rx + ry * ry);
}

// Bounding boxes of blocks of kBlock consecutive points of a span, and of pairs of those, pairs of
// pairs and so on up to one box of the whole span, for the chord search below.
struct SpanBlocks
{
    static constexpr uint32_t kBlock = 32;
    static constexpr uint32_t kMinSpan = 256; // shorter spans are scanned whole
    static constexpr uint32_t kMaxLevels = 32;
    uint32_t first = 0; // block b holds points first + b * kBlock ..
    uint32_t last = 0;
    uint32_t count = 0;
    uint32_t levels = 0;
    uint64_t levelAt[kMaxLevels] = {}; // first box of each level; level 0 are the blocks
    uint32_t levelCount[kMaxLevels] = {};
    double* boxes = nullptr; // minX, maxX, minY, maxY per box
    // Set when all points are usable and on the pixel grid (not past 2^30).
    bool grid = false;

    bool Init(const ContourPoint* pts, uint32_t a, uint32_t e)
    {
        first = a;
        last = e;
        grid = true;
        for (uint64_t i = a; grid && i <= e; ++i)
        {
            constexpr double kGridLimit = 1 << 30;
            const ContourPoint& p = pts[i];
            grid = p.usable && std::fabs(p.x) <= kGridLimit && std::fabs(p.y) <= kGridLimit &&
                   p.x == std::floor(p.x) && p.y == std::floor(p.y);
        }
        count = (e - a) / kBlock + 1;
        uint64_t total = 0;
        levels = 0;
        for (uint32_t n = count;; n = (n + 1) / 2)
        {
            levelAt[levels] = total;
            levelCount[levels++] = n;
            total += n;
            if (n == 1)
                break;
        }
        boxes = static_cast<double*>(std::malloc(sizeof(double) * 4 * total));
        if (!boxes)
            return false;
        for (uint32_t b = 0; b < count; ++b)
        {
            const uint64_t lo = uint64_t(a) + uint64_t(b) * kBlock;
            const uint64_t hi = std::min<uint64_t>(lo + kBlock, uint64_t(e) + 1);
            double* box = boxes + 4 * b;
            box[0] = box[1] = pts[lo].x;
            box[2] = box[3] = pts[lo].y;
            // Plain comparisons on grid points (fmin and fmax are calls here): no NaN among them.
            for (uint64_t j = lo + 1; grid && j < hi; ++j)
            {
                const double x = pts[j].x, y = pts[j].y;
                box[0] = x < box[0] ? x : box[0];
                box[1] = x > box[1] ? x : box[1];
                box[2] = y < box[2] ? y : box[2];
                box[3] = y > box[3] ? y : box[3];
            }
            for (uint64_t j = lo + 1; !grid && j < hi; ++j)
            {
                box[0] = std::fmin(box[0], pts[j].x);
                box[1] = std::fmax(box[1], pts[j].x);
                box[2] = std::fmin(box[2], pts[j].y);
                box[3] = std::fmax(box[3], pts[j].y);
            }
        }
        for (uint32_t l = 1; l < levels; ++l)
            for (uint32_t b = 0; b < levelCount[l]; ++b)
            {
                const double* c = Box(l - 1, 2 * b);
                double* box = boxes + 4 * (levelAt[l] + b);
                std::memcpy(box, c, sizeof(double) * 4);
                if (2 * b + 1 < levelCount[l - 1])
                {
                    const double* d = Box(l - 1, 2 * b + 1);
                    box[0] = std::fmin(box[0], d[0]);
                    box[1] = std::fmax(box[1], d[1]);
                    box[2] = std::fmin(box[2], d[2]);
                    box[3] = std::fmax(box[3], d[3]);
                }
            }
        return true;
    }

    const double* Box(uint32_t level, uint64_t b) const { return boxes + 4 * (levelAt[level] + b); }

    // Points of box b of a level: lo .. hi - 1.
    uint64_t Lo(uint32_t level, uint64_t b) const { return uint64_t(first) + (b * kBlock << level); }
    uint64_t Hi(uint32_t level, uint64_t b) const
    {
        return std::min<uint64_t>(uint64_t(first) + ((b + 1) * kBlock << level), uint64_t(last) + 1);
    }

    void Free()
    {
        std::free(boxes);
    }
};

// The first usable point strictly between a and e farthest from the chord line and its distance
// (a and 0 when none is off it). With blocks, a box that lies nearer the line than the best so far
// cannot hold a farther point and is skipped: the box's farthest corner bounds the points'
// distance, and the margin covers the rounding of the distance formula. The boxes are searched from
// the span's down, the one with the farther corner first; the earliest point of the largest
// distance wins as in the plain pass, whatever the order.
double FarthestFromChord(const ContourPolyline& poly, const SpanBlocks* blocks, uint32_t a, uint32_t e,
                         uint32_t& f)
{
    const ContourPoint* pts = Points(poly);
    const double dirX = poly.chordDirX, dirY = poly.chordDirY;
    double best = 0;
    f = a;
    auto scan = [&](uint64_t lo, uint64_t hi)
    {
        for (uint64_t i = lo; i < hi; ++i)
        {
            if (!pts[i].usable)
                continue;
            const double d = LineDistance(pts[i], pts[a], dirX, dirY);
            if (d > best || (d == best && d > 0 && i < f))
            {
                best = d;
                f = static_cast<uint32_t>(i);
            }
        }
    };
    if (!blocks || e - a < SpanBlocks::kMinSpan)
    {
        scan(uint64_t(a) + 1, e);
        return best;
    }
    const double ax = pts[a].x, ay = pts[a].y;
    // LineDistance on the same values, every point usable.
    auto scanGrid = [&](uint64_t lo, uint64_t hi)
    {
        for (uint64_t i = lo; i < hi; ++i)
        {
            const double px = pts[i].x - ax;
            const double py = pts[i].y - ay;
            const double dot = px * dirX + py * dirY;
            const double rx = px - dirX * dot;
            const double ry = py - dirY * dot;
            const double d = std::sqrt(rx * rx + ry * ry);
            if (d > best || (d == best && d > 0 && i < f))
            {
                best = d;
                f = static_cast<uint32_t>(i);
            }
        }
    };
    auto marginBound = [&](const double* box)
    {
        double m = 0, reach = 0;
        for (int c = 0; c < 4; ++c)
        {
            // Plain comparisons (fmax is a call here); a NaN bound skips nothing.
            const double px = box[c & 1] - ax, py = box[2 + (c >> 1)] - ay;
            const double cross = std::fabs(px * dirY - py * dirX), r = std::fabs(px) + std::fabs(py);
            m = cross > m || cross != cross ? cross : m;
            reach = r > reach || r != r ? r : reach;
        }
        return m + 1e-9 * (1 + reach);
    };
    // Along a level or upright chord (a unit step exactly) the formula gives sqrt(px * px) of the
    // grid points (py for a level one), exactly and growing with |px|: a box's exact bound is that of
    // its farther side. Points of an equal distance after the best point lose to it, so a box no
    // farther than the best and wholly after it holds no winner. Outlines of one-pixel rows or
    // columns put long runs of points at one distance from such chords, which the bound with a
    // margin would scan each time.
    const bool upright = dirX == 0 && (dirY == 1 || dirY == -1);
    const bool axis = blocks->grid && (upright || (dirY == 0 && (dirX == 1 || dirX == -1)));
    auto bound = [&](const double* box)
    {
        if (!axis)
            return marginBound(box);
        const double near = upright ? box[0] - ax : box[2] - ay, far = upright ? box[1] - ax : box[3] - ay;
        const double m = std::max(std::fabs(near), std::fabs(far));
        return std::sqrt(m * m);
    };
    const uint64_t lo = uint64_t(a) + 1, hi = e;
    struct Pending
    {
        uint32_t level;
        uint32_t box;
        double bound;
    };
    // Depth first; a box's two halves go on the stack at once, so it holds two per level at most.
    Pending stack[2 * SpanBlocks::kMaxLevels + 2];
    uint32_t top = 0;
    const uint32_t root = blocks->levels - 1;
    stack[top++] = Pending{root, 0, bound(blocks->Box(root, 0))};
    while (top > 0)
    {
        const Pending p = stack[--top];
        const uint64_t boxLo = blocks->Lo(p.level, p.box), boxHi = blocks->Hi(p.level, p.box);
        if (boxHi <= lo || boxLo >= hi || p.bound < best || (axis && p.bound == best && boxLo >= f))
            continue;
        if (p.level == 0)
        {
            if (blocks->grid)
                scanGrid(std::max(boxLo, lo), std::min(boxHi, hi));
            else
                scan(std::max(boxLo, lo), std::min(boxHi, hi));
            continue;
        }
        const uint32_t l = p.level - 1, c0 = 2 * p.box, c1 = c0 + 1;
        const double b0 = bound(blocks->Box(l, c0));
        if (c1 >= blocks->levelCount[l])
        {
            stack[top++] = Pending{l, c0, b0};
            continue;
        }
        const double b1 = bound(blocks->Box(l, c1));
        // The farther half is taken first.
        if (b0 < b1)
        {
            stack[top++] = Pending{l, c0, b0};
            stack[top++] = Pending{l, c1, b1};
        }
        else
        {
            stack[top++] = Pending{l, c1, b1};
            stack[top++] = Pending{l, c0, b0};
        }
    }
    return best;
}

// One chord of the span simplification. Returns the split point, or -1 when the span is done.
int64_t SplitSpan(ContourPolyline& poly, const SpanBlocks* blocks, uint32_t a, uint32_t e)
{
    ContourPoint* pts = Points(poly);
    poly.spanStart = &pts[a];
    poly.spanEnd = &pts[e];
    const double dx = pts[e].x - pts[a].x;
    const double dy = pts[e].y - pts[a].y;
    const double sq = dx * dx + dy * dy;
    if (sq <= kTiny)
        return -1;
    poly.chordLength = std::sqrt(sq);
    poly.chordDirX = dx / poly.chordLength;
    poly.chordDirY = dy / poly.chordLength;
    uint32_t f = a;
    poly.maxDistance = FarthestFromChord(poly, blocks, a, e, f);
    // A negative tolerance counts as 0: the span's own end point would otherwise become its
    // split point and the span would repeat forever. NaN stays: no distance exceeds it.
    const double tolerance = poly.tolerance < 0 ? 0 : poly.tolerance;
    if (!(poly.maxDistance > tolerance))
        return -1;
    pts[f].kept = 1;
    return f;
}

struct Span
{
    uint32_t first;
    uint32_t last;
};
} // namespace

void InitContourPoint(ContourPoint* p)
{
    std::memset(p, 0, sizeof(*p));
}

void InitContourPolyline(ContourPolyline& poly)
{
    ClearHeader(poly);
    InitRecordArray<ContourPoint>(poly.points);
    InitRecordArray<ContourEdge>(poly.edges);
}

double FindFarthestPoint(const ContourPolyline& poly, uint32_t index, uint32_t* farthest)
{
    const ContourPoint* pts = Points(poly);
    const uint64_t n = poly.points.count;
    uint32_t best = index;
    double bestSq = 0;
    if (index < n)
    {
        const double ax = pts[index].x;
        const double ay = pts[index].y;
        for (uint64_t j = uint64_t(index) + 1; j < n; ++j)
        {
            const double dx = pts[j].x - ax;
            const double dy = pts[j].y - ay;
            const double sq = dx * dx + dy * dy;
            if (sq > bestSq)
            {
                bestSq = sq;
                best = static_cast<uint32_t>(j);
            }
        }
    }
    if (farthest)
        *farthest = best;
    return std::sqrt(bestSq);
}

namespace
{
// FindFarthestPoint over a chain cut into blocks of consecutive points with their bounding
// boxes: a block whose farthest box corner is no farther than the best so far cannot hold a
// strictly farther point and is skipped. Rounding is monotonic, so the bound holds for the
// computed distances too, and the result is FindFarthestPoint's.
struct BlockedChain
{
    static constexpr uint64_t kBlock = 64;
    const ContourPoint* pts = nullptr;
    uint64_t n = 0;
    double* boxes = nullptr; // minX, maxX, minY, maxY per block

    bool Init(const ContourPoint* p, uint64_t count)
    {
        pts = p;
        n = count;
        const uint64_t blocks = (n + kBlock - 1) / kBlock;
        boxes = static_cast<double*>(std::malloc(sizeof(double) * 4 * (blocks ? blocks : 1)));
        if (!boxes)
            return false;
        for (uint64_t b = 0; b < blocks; ++b)
        {
            const uint64_t lo = b * kBlock, hi = lo + kBlock < n ? lo + kBlock : n;
            double minX = pts[lo].x, maxX = minX, minY = pts[lo].y, maxY = minY;
            for (uint64_t j = lo + 1; j < hi; ++j)
            {
                minX = std::fmin(minX, pts[j].x);
                maxX = std::fmax(maxX, pts[j].x);
                minY = std::fmin(minY, pts[j].y);
                maxY = std::fmax(maxY, pts[j].y);
            }
            boxes[4 * b + 0] = minX;
            boxes[4 * b + 1] = maxX;
            boxes[4 * b + 2] = minY;
            boxes[4 * b + 3] = maxY;
        }
        return true;
    }

    void Free() { std::free(boxes); }

    // Squared distance and index of the point after i farthest from it (first of equal maxima:
    // the smallest index, so blocks may be scanned in any order). The block with the farthest
    // corner goes first, which makes the bound skip most others.
    double Farthest(uint64_t i, uint32_t& best) const
    {
        const double ax = pts[i].x, ay = pts[i].y;
        double bestSq = 0;
        uint64_t bestAt = i;
        auto scan = [&](uint64_t lo, uint64_t hi) {
            for (uint64_t j = lo; j < hi; ++j)
            {
                const double dx = pts[j].x - ax, dy = pts[j].y - ay;
                const double sq = dx * dx + dy * dy;
                if (sq > bestSq || (sq == bestSq && sq > 0 && j < bestAt))
                {
                    bestSq = sq;
                    bestAt = j;
                }
            }
        };
        auto bound = [&](uint64_t b) {
            const double* box = boxes + 4 * b;
            const double dx = std::fmax(std::fabs(box[0] - ax), std::fabs(box[1] - ax));
            const double dy = std::fmax(std::fabs(box[2] - ay), std::fabs(box[3] - ay));
            return dx * dx + dy * dy;
        };
        const uint64_t firstBlock = (i + 1) / kBlock;
        const uint64_t blocks = (n + kBlock - 1) / kBlock;
        auto blockLo = [&](uint64_t b) { return b == firstBlock ? i + 1 : b * kBlock; };
        auto blockHi = [&](uint64_t b) { return (b + 1) * kBlock < n ? (b + 1) * kBlock : n; };
        uint64_t top = blocks;
        double topBound = -1;
        for (uint64_t b = firstBlock; b < blocks; ++b)
        {
            const double ub = bound(b);
            if (ub > topBound)
            {
                topBound = ub;
                top = b;
            }
        }
        if (top < blocks)
            scan(blockLo(top), blockHi(top));
        for (uint64_t b = firstBlock; b < blocks; ++b)
        {
            if (b == top)
                continue;
            const double ub = bound(b);
            if (ub < bestSq || (ub == bestSq && blockLo(b) > bestAt))
                continue;
            scan(blockLo(b), blockHi(b));
        }
        best = static_cast<uint32_t>(bestAt);
        return bestSq;
    }
};

// The most distant pair of a chain of whole pixel positions through the convex hull: a pair at
// the largest distance joins two hull corners, and a pixel hull has few corners. The pair is the
// one the passes of FindMostDistantPair pick: the earliest point that has a point at that distance
// after it, and the earliest such point after it. Squared distances are exact integers, and their
// roots differ where they do. False when the chain does not suit (off the grid, no memory, a hull
// of many corners); the caller searches then.
struct GridPoint
{
    int64_t x;
    int64_t y;
};

bool GridLess(const GridPoint& a, const GridPoint& b)
{
    return a.x != b.x ? a.x < b.x : a.y < b.y;
}

int64_t Cross(const GridPoint& o, const GridPoint& a, const GridPoint& b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double SquaredDistance(const GridPoint& a, const GridPoint& b)
{
    const double dx = double(a.x - b.x), dy = double(a.y - b.y);
    return dx * dx + dy * dy;
}

bool HullMostDistantPair(const ContourPoint* pts, uint64_t n, uint32_t& v, uint32_t& u, double& distance)
{
    constexpr double kGridLimit = 1 << 24;
    constexpr uint64_t kMaxCorners = 4096;
    for (uint64_t i = 0; i < n; ++i)
        if (!(std::fabs(pts[i].x) <= kGridLimit && std::fabs(pts[i].y) <= kGridLimit) ||
            pts[i].x != std::floor(pts[i].x) || pts[i].y != std::floor(pts[i].y))
            return false;
    // The hull of the points is the hull of the ends of their rows: a pixel chain steps by a row at
    // most, so it has no more rows than points, and far fewer ends than points when it is long.
    int64_t top = int64_t(pts[0].y), bottom = top;
    for (uint64_t i = 1; i < n; ++i)
    {
        top = std::min(top, int64_t(pts[i].y));
        bottom = std::max(bottom, int64_t(pts[i].y));
    }
    const uint64_t rows = uint64_t(bottom - top) + 1;
    int64_t* ends = rows <= n ? static_cast<int64_t*>(std::malloc(sizeof(int64_t) * 2 * rows)) : nullptr;
    uint64_t c = n;
    if (ends)
    {
        for (uint64_t r = 0; r < rows; ++r)
            ends[2 * r] = INT64_MAX, ends[2 * r + 1] = INT64_MIN;
        for (uint64_t i = 0; i < n; ++i)
        {
            int64_t* e = ends + 2 * (int64_t(pts[i].y) - top);
            e[0] = std::min(e[0], int64_t(pts[i].x));
            e[1] = std::max(e[1], int64_t(pts[i].x));
        }
        c = 0;
        for (uint64_t r = 0; r < rows; ++r)
            c += ends[2 * r] > ends[2 * r + 1] ? 0 : ends[2 * r] == ends[2 * r + 1] ? 1 : 2;
    }
    // Only the end of a row can be a corner.
    auto isEnd = [&](uint64_t i)
    {
        if (!ends)
            return true;
        const int64_t* e = ends + 2 * (int64_t(pts[i].y) - top);
        return int64_t(pts[i].x) == e[0] || int64_t(pts[i].x) == e[1];
    };
    GridPoint* sorted = static_cast<GridPoint*>(std::malloc(sizeof(GridPoint) * (2 * c + 1)));
    if (!sorted)
    {
        std::free(ends);
        return false;
    }
    auto done = [&](bool result)
    {
        std::free(sorted);
        std::free(ends);
        return result;
    };
    GridPoint* hull = sorted + c;
    if (ends)
    {
        uint64_t k = 0;
        for (uint64_t r = 0; r < rows; ++r)
        {
            const int64_t y = top + int64_t(r);
            if (ends[2 * r] <= ends[2 * r + 1])
                sorted[k++] = GridPoint{ends[2 * r], y};
            if (ends[2 * r] < ends[2 * r + 1])
                sorted[k++] = GridPoint{ends[2 * r + 1], y};
        }
    }
    else
    {
        for (uint64_t i = 0; i < n; ++i)
            sorted[i] = GridPoint{int64_t(pts[i].x), int64_t(pts[i].y)};
    }
    std::sort(sorted, sorted + c, [](const GridPoint& a, const GridPoint& b) { return GridLess(a, b); });
    const uint64_t m = uint64_t(std::unique(sorted, sorted + c,
                                            [](const GridPoint& a, const GridPoint& b)
                                            { return a.x == b.x && a.y == b.y; }) -
                                sorted);
    // Monotone chain; collinear points are not corners.
    uint64_t k = 0;
    for (uint64_t i = 0; i < m; ++i)
    {
        while (k >= 2 && Cross(hull[k - 2], hull[k - 1], sorted[i]) <= 0)
            --k;
        hull[k++] = sorted[i];
    }
    for (uint64_t i = m - 1, lower = k + 1; i-- > 0;)
    {
        while (k >= lower && Cross(hull[k - 2], hull[k - 1], sorted[i]) <= 0)
            --k;
        hull[k++] = sorted[i];
    }
    const uint64_t h = m > 1 ? k - 1 : 1;
    if (h > kMaxCorners)
        return done(false);
    double best = 0;
    for (uint64_t a = 0; a < h; ++a)
        for (uint64_t b = a + 1; b < h; ++b)
            best = std::fmax(best, SquaredDistance(hull[a], hull[b]));
    v = 0;
    u = 0;
    distance = std::sqrt(best);
    if (best == 0)
        return done(true);
    // Corners sorted, with the first and last chain index of each.
    GridPoint* corners = sorted; // the sorted points are no longer needed
    std::memmove(corners, hull, sizeof(GridPoint) * h);
    std::sort(corners, corners + h, [](const GridPoint& a, const GridPoint& b) { return GridLess(a, b); });
    uint64_t* firstAt = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * h));
    if (!firstAt)
        return done(false);
    uint64_t* lastAt = firstAt + h;
    for (uint64_t c = 0; c < h; ++c)
        firstAt[c] = UINT64_MAX, lastAt[c] = 0;
    auto cornerOf = [&](uint64_t i)
    {
        const GridPoint p{int64_t(pts[i].x), int64_t(pts[i].y)};
        const GridPoint* c = std::lower_bound(corners, corners + h, p, GridLess);
        return c < corners + h && c->x == p.x && c->y == p.y ? uint64_t(c - corners) : h;
    };
    for (uint64_t i = 0; i < n; ++i)
    {
        if (!isEnd(i))
            continue;
        const uint64_t c = cornerOf(i);
        if (c < h)
        {
            firstAt[c] = std::min(firstAt[c], i);
            lastAt[c] = std::max(lastAt[c], i);
        }
    }
    uint64_t start = UINT64_MAX, from = h;
    for (uint64_t a = 0; a < h; ++a)
        for (uint64_t b = 0; b < h; ++b)
            if (a != b && SquaredDistance(corners[a], corners[b]) == best && lastAt[b] > firstAt[a] &&
                firstAt[a] < start)
                start = firstAt[a], from = a;
    bool found = false;
    for (uint64_t j = start + 1; j < n && !found; ++j)
    {
        const uint64_t c = isEnd(j) ? cornerOf(j) : h;
        if (c < h && c != from && SquaredDistance(corners[from], corners[c]) == best)
        {
            v = static_cast<uint32_t>(start);
            u = static_cast<uint32_t>(j);
            found = true;
        }
    }
    std::free(firstAt);
    return done(found);
}
} // namespace

double FindMostDistantPair(const ContourPolyline& poly, uint32_t* first, uint32_t* second)
{
    const ContourPoint* pts = Points(poly);
    const uint64_t n = poly.points.count;
    uint32_t v = 0;
    uint32_t u = 0;
    double hullDistance = 0;
    // Short chains, most of a noisy part's, are quicker with the plain passes than with a hull.
    constexpr uint64_t kShortChain = 32;
    if (n > kShortChain && HullMostDistantPair(pts, n, v, u, hullDistance))
    {
        if (first)
            *first = v;
        if (second)
            *second = u;
        return hullDistance;
    }
    BlockedChain chain;
    if (n <= kShortChain || !chain.Init(pts, n))
    {
        // Short chains, or no memory for the blocks: the plain passes.
        double t = FindFarthestPoint(poly, 0, &u);
        for (uint64_t i = 1; i + 1 < n; ++i)
        {
            uint32_t j = 0;
            const double d = FindFarthestPoint(poly, static_cast<uint32_t>(i), &j);
            if (d > t)
            {
                v = static_cast<uint32_t>(i);
                u = j;
                t = d;
            }
        }
        if (first)
            *first = v;
        if (second)
            *second = u;
        return t;
    }
    double t = std::sqrt(chain.Farthest(0, u));
    // A pass whose bound (the farthest corner of the box of all later points) is no farther
    // than the best so far cannot find a strictly larger distance.
    double* suffix = static_cast<double*>(std::malloc(sizeof(double) * 4 * n));
    if (suffix)
    {
        double minX = pts[n - 1].x, maxX = minX, minY = pts[n - 1].y, maxY = minY;
        for (uint64_t i = n - 1; i-- > 0;)
        {
            suffix[4 * i + 0] = minX;
            suffix[4 * i + 1] = maxX;
            suffix[4 * i + 2] = minY;
            suffix[4 * i + 3] = maxY;
            minX = std::fmin(minX, pts[i].x);
            maxX = std::fmax(maxX, pts[i].x);
            minY = std::fmin(minY, pts[i].y);
            maxY = std::fmax(maxY, pts[i].y);
        }
    }
    for (uint64_t i = 1; i + 1 < n; ++i)
    {
        if (suffix)
        {
            const double* b = suffix + 4 * i;
            const double dx = std::fmax(std::fabs(pts[i].x - b[0]), std::fabs(b[1] - pts[i].x));
            const double dy = std::fmax(std::fabs(pts[i].y - b[2]), std::fabs(b[3] - pts[i].y));
            if (std::sqrt(dx * dx + dy * dy) <= t)
                continue;
        }
        uint32_t j = 0;
        const double d = std::sqrt(chain.Farthest(i, j));
        if (d > t)
        {
            v = static_cast<uint32_t>(i);
            u = j;
            t = d;
        }
    }
    chain.Free();
    std::free(suffix);
    if (first)
        *first = v;
    if (second)
        *second = u;
    return t;
}

void RdpSimplifySpan(ContourPolyline& poly, uint32_t first, uint32_t last)
{
    // Depth-first, first half before second half, as a recursion would mark them; the pending
    // second halves live on a heap stack so that long chains cannot overflow the call stack.
    Span local[32];
    Span* stack = local;
    uint64_t capacity = 32;
    uint64_t top = 0;
    Span cur{first, last};
    // Long spans are split many times over: their points' boxes let most of a pass be skipped.
    SpanBlocks blocks;
    const bool blocked = last > first && last - first >= SpanBlocks::kMinSpan &&
                         uint64_t(last) < poly.points.count && blocks.Init(Points(poly), first, last);
    for (;;)
    {
        const int64_t f = SplitSpan(poly, blocked ? &blocks : nullptr, cur.first, cur.last);
        if (f >= 0)
        {
            if (top == capacity)
            {
                Span* grown = static_cast<Span*>(std::malloc(sizeof(Span) * capacity * 2));
                if (!grown)
                {
                    RdpSimplifySpan(poly, cur.first, static_cast<uint32_t>(f));
                    cur.first = static_cast<uint32_t>(f);
                    continue;
                }
                std::memcpy(grown, stack, sizeof(Span) * top);
                if (stack != local)
                    std::free(stack);
                stack = grown;
                capacity *= 2;
            }
            stack[top++] = Span{static_cast<uint32_t>(f), cur.last};
            cur.last = static_cast<uint32_t>(f);
            continue;
        }
        if (top == 0)
            break;
        cur = stack[--top];
    }
    if (stack != local)
        std::free(stack);
    if (blocked)
        blocks.Free();
}

bool SimplifyContour(ContourPolyline& poly, double closeDistance, double tolerance, uint32_t maxRun)
{
    const uint64_t n = poly.points.count;
    poly.edges.count = 0;
    ClearHeader(poly);
    if (n == 0)
        return false;
    ContourPoint* pts = Points(poly);
    if (n == 1)
    {
        pts[0].kept = 1;
        pts[0].usable = 1;
        poly.keptCount = 1;
        return true;
    }
    if (n == 2)
    {
        pts[0].kept = pts[1].kept = 1;
        pts[0].usable = pts[1].usable = 1;
        poly.keptCount = 2;
        const ContourEdge e{pts[0].x, pts[0].y, pts[1].x - pts[0].x, pts[1].y - pts[0].y};
        return AppendRecord(poly.edges, e);
    }
    if (n > UINT32_MAX)
        return false;

    poly.tolerance = tolerance > kTiny ? tolerance : kTiny;
    const double closeLimit = closeDistance > kTiny ? closeDistance : kTiny;
    for (uint64_t i = 0; i < n; ++i)
    {
        pts[i].kept = 0;
        pts[i].usable = 1;
    }
    const uint32_t last = static_cast<uint32_t>(n - 1);
    const double ex = pts[last].x - pts[0].x;
    const double ey = pts[last].y - pts[0].y;
    const double endDistance = std::sqrt(ex * ex + ey * ey);
    const bool closed = endDistance <= closeLimit;

    if (closed)
    {
        uint32_t v = 0;
        uint32_t u = 0;
        FindMostDistantPair(poly, &v, &u);
        if (v > 0)
        {
            // In place: a copy would double the memory of a long chain.
            std::rotate(pts, pts + v, pts + n);
            u -= v;
        }
        pts[0].kept = 1;
        pts[u].kept = 1;
        pts[last].kept = 1;
        RdpSimplifySpan(poly, 0, u);
        RdpSimplifySpan(poly, u, last);
    }
    else
    {
        pts[0].kept = 1;
        pts[last].kept = 1;
        uint32_t f = 0;
        const double d = FindFarthestPoint(poly, 0, &f);
        if (d > endDistance)
        {
            pts[f].kept = 1;
            RdpSimplifySpan(poly, 0, f);
            RdpSimplifySpan(poly, f, last);
        }
        else
        {
            RdpSimplifySpan(poly, 0, last);
        }
    }

    // Evenly spaced extra points on runs longer than maxRun chain steps.
    if (maxRun != 0)
    {
        uint32_t p = 0;
        for (;;)
        {
            uint32_t q = p + 1;
            while (q <= last && !pts[q].kept)
                ++q;
            if (q > last)
                break;
            const uint32_t m = q - p;
            if (m > maxRun)
            {
                const uint32_t k = (m + maxRun - 1) / maxRun;
                const uint32_t b = m / k;
                const uint32_t x = m % k;
                for (uint32_t j = 1; j < k; ++j)
                    pts[p + j * b + (j < x ? j : x)].kept = 1;
            }
            p = q;
            if (q >= last)
                break;
        }
    }

    uint32_t keptCount = 0;
    for (uint64_t i = 0; i < n; ++i)
        keptCount += IsKept(pts[i]) ? 1 : 0;
    poly.keptCount = keptCount;

    bool closingWanted = closed && poly.keptCount > 2;
    bool lastDropped = false;
    if (closingWanted)
    {
        uint32_t q = last - 1;
        while (q > 0 && !IsKept(pts[q]))
            --q;
        if (q > 0)
        {
            double distance = 0;
            const double qx = pts[0].x - pts[q].x;
            const double qy = pts[0].y - pts[q].y;
            const double sq = qx * qx + qy * qy;
            if (sq > kTiny)
            {
                const double len = std::sqrt(sq);
                distance = LineDistance(pts[last], pts[q], qx / len, qy / len);
            }
            if (distance <= poly.tolerance)
            {
                lastDropped = true;
                --poly.keptCount;
                closingWanted = poly.keptCount > 2;
            }
        }
    }

    // An edge ends at every kept point, and one more closes the chain.
    const uint64_t edgeSlots = uint64_t(keptCount) + 1;
    if (poly.edges.capacity < edgeSlots && !Reserve<ContourEdge>(poly.edges, edgeSlots, false))
        return false;
    poly.edges.count = 0;
    ContourEdge* edges = static_cast<ContourEdge*>(poly.edges.data);
    for (uint32_t p = 0; p < last;)
    {
        uint32_t q = p + 1;
        while (q <= last && !IsKept(pts[q]))
            ++q;
        if (q > last)
            break;
        edges[poly.edges.count++] = ContourEdge{pts[p].x, pts[p].y, pts[q].x - pts[p].x, pts[q].y - pts[p].y};
        p = q;
    }

    if (closingWanted && !lastDropped)
    {
        const ContourEdge e{pts[last].x, pts[last].y, pts[0].x - pts[last].x, pts[0].y - pts[last].y};
        if (!AppendRecord(poly.edges, e))
            return false;
    }
    else if (closingWanted && lastDropped)
    {
        if (poly.edges.count > 0)
        {
            ContourEdge& e = edges[poly.edges.count - 1];
            e.dx = pts[0].x - e.x;
            e.dy = pts[0].y - e.y;
        }
        pts[last].kept = 0;
    }
    else if (lastDropped)
    {
        pts[last].kept = 0;
    }
    return true;
}

void FreeContourPolyline(ContourPolyline& poly)
{
    Release(poly.edges);
    Release(poly.points);
    ClearHeader(poly);
}
