/*
 * Cuts one mesh triangle whose warp coordinates jump across the wrap-around seam into pieces that
 * each stay on one side of it. SplitSeamTriangle reads the three corners from the vertex list and
 * unwraps the second and third against the first, so the triangle is continuous, and notes where
 * the x and y seams fall (u, v). CutPass then adds a point wherever an edge crosses a seam, in a
 * small pool that the polygon refers to by index. The points are sorted into up to four quadrants
 * around (u, v); each quadrant is shifted back into 0..1 and written as a triangle fan. New
 * vertices and indices go onto the caller's lists and are taken back if any append fails.
 */
#include "warpblend/SeamSplit.h"

#include "warpblend/WarpMesh.h"

#include <cmath>
#include <cstring>

namespace
{
// Tolerance for a point lying on a seam and for an edge being level along the cut axis; an edge
// whose ends differ by no more than this gets no cut point.
constexpr double kEps = 2.220446049250313e-16;
// Capacity of the point pool shared by both cut passes; the three corners take slots 0 .. 2 and
// each cut point takes the next free slot, and CutPass makes no more once it is full.
constexpr int kPoolSize = 16;
// Most point references a cut polygon may hold; CutPass adds no cut point once out is full.
constexpr int kPolySize = 16;
// Most points one quadrant may hold; a point on a seam joins two quadrants, so quadrants share
// points.
constexpr int kQuadSize = 8;

// A polygon as indices into the Pool, so a cut pass can extend and reorder it without copying
// points.
struct ClipPolygon
{
    int refs[kPolySize];
    int count;
};

// Points of one quadrant, also as Pool indices, in the polygon's order.
struct ClipPoints
{
    int refs[kQuadSize];
    int count;
};

void ClearClipPolygon(ClipPolygon& p)
{
    p.count = 0;
}

void ClearClipPoints(ClipPoints& p)
{
    p.count = 0;
}

// Every point of one split: the corners first, then cut points in the order they were made;
// CutPass changes points in place (snapped, marked) through the references.
struct Pool
{
    SeamPoint points[kPoolSize];
    int count;
};

// Returns a reference to the coordinate the cut runs across, so CutPass can snap it onto the seam.
double& Coord(SeamPoint& p, bool alongY)
{
    return alongY ? p.y : p.x;
}

// Stretches [lo, hi] to take in o; since the ranges start at lo == hi == the other seam's value, a
// range straddles that value only after points on both sides of it have been seen.
void Widen(double& lo, double& hi, double o)
{
    if (o < lo)
        lo = o;
    if (o > hi)
        hi = o;
}

// One cut along c = s (c is x, or y when alongY); widens [lo, hi] by the other coordinate of
// every point on the seam.
void CutPass(Pool& pool, ClipPolygon& poly, bool alongY, uint32_t bit, double s, double& lo, double& hi)
{
    // out keeps the polygon's order: each point, followed by any cut point on the edge leaving it.
    ClipPolygon out;
    ClearClipPolygon(out);
    for (int i = 0; i < poly.count; ++i)
    {
        SeamPoint& e = pool.points[poly.refs[i]];
        SeamPoint& h = pool.points[poly.refs[(i + 1) % poly.count]];
        if (out.count < kPolySize)
            out.refs[out.count++] = poly.refs[i];
        double& ec = Coord(e, alongY);
        const double eo = alongY ? e.x : e.y;
        // A point within kEps of the seam is snapped onto it and loses its vertex, so each
        // quadrant writes its own shifted copy; the edge leaving it gets no cut point.
        if (std::fabs(ec - s) <= kEps)
        {
            ec = s;
            e.seams |= bit;
            e.vertexIndex = -1;
            // A point on the seam bounds the seam's stretch inside the polygon as a cut point
            // does; a corner exactly on the seam (common in real maps) makes no cut point.
            Widen(lo, hi, eo);
            continue;
        }
        const double hc = Coord(h, alongY);
        // An edge level (or nearly so) in the cut coordinate cannot cross the seam.
        if (!(std::fabs(hc - ec) > kEps))
            continue;
        // Fraction along e to h where the seam lies; only values strictly inside (0, 1) make a
        // point, since an end on the seam is handled when that end is e. Example: ec = -0.2, hc =
        // 0.3, s = 0 gives t = 0.4.
        const double t = (s - ec) / (hc - ec);
        if (!(t > 0 && t < 1) || pool.count >= kPoolSize || out.count >= kPolySize)
            continue;
        SeamPoint& p = pool.points[pool.count];
        const double ho = alongY ? h.x : h.y;
        const double o = eo + t * (ho - eo);
        if (alongY)
        {
            p.y = s;
            p.x = o;
        }
        else
        {
            p.x = s;
            p.y = o;
        }
        // Grid values follow the same t, blended in double and rounded back to float.
        p.gridX = static_cast<float>(double(e.gridX) * (1 - t) + double(h.gridX) * t);
        p.gridY = static_cast<float>(double(e.gridY) * (1 - t) + double(h.gridY) * t);
        p.gridW = static_cast<float>(double(e.gridW) * (1 - t) + double(h.gridW) * t);
        p.seams = bit;
        p.vertexIndex = -1;
        Widen(lo, hi, o);
        out.refs[out.count++] = pool.count++;
    }
    // The cut polygon replaces the input, so the y pass sees and can mark the x pass's cut points.
    poly = out;
}

// Appends one vertex whose six floats begin at gridX; index is taken before the append, so it is
// the new record's position.
bool AppendVertex(CRecordArray& vertices, double x, double y, float z, float gx, float gy, float gw, uint32_t& index)
{
    // Build layout: {warpX, warpY, warpZ, gridX, gridY, 1} in the six floats.
    MeshVertex v;
    float* f = &v.gridX;
    f[0] = static_cast<float>(x);
    f[1] = static_cast<float>(y);
    f[2] = z;
    f[3] = gx;
    f[4] = gy;
    f[5] = gw;
    index = static_cast<uint32_t>(vertices.count);
    return AppendRecord(vertices, v);
}
} // namespace

int32_t SplitSeamTriangle(CRecordArray& seamIndices, CRecordArray& vertices, int32_t i0, int32_t i1, int32_t i2,
                          float newZ)
{
    // Any corner index outside the vertex list makes the call fail with -1 before anything is
    // written.
    const int32_t corners[3] = {i0, i1, i2};
    for (int32_t c : corners)
        if (c < 0 || uint64_t(c) >= vertices.count)
            return -1;

    Pool pool;
    // Zeroed so slots and fields not set below hold defined values.
    std::memset(&pool, 0, sizeof(pool));
    // Pool corners take warp x and y from floats 0 and 1 and the grid values from floats 3 .. 5 of
    // the build layout; vertexIndex keeps the mesh vertex, so unmoved corners are reused.
    for (int k = 0; k < 3; ++k)
    {
        const float* f = &RecordAt<MeshVertex>(vertices, uint64_t(corners[k]))->gridX;
        SeamPoint& p = pool.points[k];
        p.x = f[0];
        p.y = f[1];
        p.gridX = f[3];
        p.gridY = f[4];
        p.gridW = f[5];
        p.seams = 0;
        p.vertexIndex = corners[k];
    }
    pool.count = 3;

    double minX = pool.points[0].x, maxX = minX, minY = pool.points[0].y, maxY = minY;
    for (int k = 1; k < 3; ++k)
    {
        minX = std::fmin(minX, pool.points[k].x);
        maxX = std::fmax(maxX, pool.points[k].x);
        minY = std::fmin(minY, pool.points[k].y);
        maxY = std::fmax(maxY, pool.points[k].y);
    }
    // A triangle spanning at most half a unit in both axes is taken not to wrap; the caller keeps
    // it as it is.
    if (maxX - minX <= 0.5 && maxY - minY <= 0.5)
        return 0;

    // Room for at least one more cut triangle; growth by half the list at least keeps many cuts linear.
    auto grown = [](uint64_t count) { return count + (count / 2 > 1029 ? count / 2 : 1029); };
    // Example: with 3000 indices and fewer than 24 free the room grows to 4500; with 100 it grows
    // to 1129.
    if (seamIndices.capacity - seamIndices.count < 24 &&
        !Reserve<uint32_t>(seamIndices, grown(seamIndices.count)))
        return -1;
    if (vertices.capacity - vertices.count < 16 && !Reserve<MeshVertex>(vertices, grown(vertices.count)))
        return -1;
    // Counts at entry, restored if an append fails.
    const uint64_t indexStart = seamIndices.count;
    const uint64_t vertexStart = vertices.count;

    // Unwrap against corner 0; u and v become the seam lines in the unwrapped coordinates.
    double u = -1;
    double v = -1;
    const double x0 = pool.points[0].x;
    const double y0 = pool.points[0].y;
    for (int k = 1; k < 3; ++k)
    {
        SeamPoint& p = pool.points[k];
        // A corner more than half a unit from corner 0 is taken to have wrapped and is moved by
        // one unit next to it; the seam is at 0 when it moved down and at 1 when it moved up.
        // Example: x0 = 0.95, p.x = 0.05 gives p.x = 1.05 and u = 1. Corner 0 never moves, and u
        // or v stays -1 when nothing wrapped on that axis.
        if (p.x - x0 > 0.5)
        {
            p.x -= 1;
            u = 0;
        }
        else if (p.x - x0 < -0.5)
        {
            p.x += 1;
            u = 1;
        }
        if (p.y - y0 > 0.5)
        {
            p.y -= 1;
            v = 0;
        }
        else if (p.y - y0 < -0.5)
        {
            p.y += 1;
            v = 1;
        }
    }

    ClipPolygon poly;
    ClearClipPolygon(poly);
    poly.refs[0] = 0;
    poly.refs[1] = 1;
    poly.refs[2] = 2;
    poly.count = 3;
    double xSeamLo = v, xSeamHi = v; // y range of the x seam's cut points
    double ySeamLo = u, ySeamHi = u; // x range of the y seam's cut points
    // A seam value of -1 means no wrap on that axis, so there is no cut along it.
    if (u >= 0)
        CutPass(pool, poly, false, 1, u, xSeamLo, xSeamHi);
    if (v >= 0)
        CutPass(pool, poly, true, 2, v, ySeamLo, ySeamHi);

    // Values where both seams cross.
    bool hasCorner = false;
    float corner[3] = {0, 0, 0};
    for (int i = 0; i < poly.count && !hasCorner; ++i)
    {
        const SeamPoint& p = pool.points[poly.refs[i]];
        // A point on both seams (seams == 3) already carries the grid values where they cross.
        if (p.seams == 3)
        {
            corner[0] = p.gridX;
            corner[1] = p.gridY;
            corner[2] = p.gridW;
            hasCorner = true;
        }
    }
    // The seams cross inside the polygon only when each one's cut points lie on both sides of the
    // other seam; then the crossing's grid values are blended along the x seam.
    if (!hasCorner && u >= 0 && v >= 0 && ySeamLo < u && u < ySeamHi && xSeamLo < v && v < xSeamHi)
    {
        // Two x-seam points at different heights: a corner next to the seam may leave a cut
        // point at its own place.
        int s1 = -1;
        int s2 = -1;
        for (int i = 0; i < poly.count; ++i)
        {
            const SeamPoint& p = pool.points[poly.refs[i]];
            if (!(p.seams & 1))
                continue;
            if (s1 < 0)
                s1 = i;
            else if (p.y != pool.points[poly.refs[s1]].y)
            {
                s2 = i;
                break;
            }
        }
        if (s1 >= 0 && s2 >= 0)
        {
            const SeamPoint& a = pool.points[poly.refs[s1]];
            const SeamPoint& b = pool.points[poly.refs[s2]];
            if (b.y != a.y)
            {
                // Fraction of the way from a to b at which the x seam reaches v. Example: a.y =
                // -0.2, b.y = 0.3, v = 0 gives h = 0.4, weighting a by 0.6 and b by 0.4.
                const double h = (v - a.y) / (b.y - a.y);
                corner[0] = static_cast<float>(double(a.gridX) * (1 - h) + double(b.gridX) * h);
                corner[1] = static_cast<float>(double(a.gridY) * (1 - h) + double(b.gridY) * h);
                corner[2] = static_cast<float>(double(a.gridW) * (1 - h) + double(b.gridW) * h);
                hasCorner = true;
            }
        }
    }

    ClipPoints quads[4];
    for (ClipPoints& q : quads)
        ClearClipPoints(q);
    for (int i = 0; i < poly.count; ++i)
    {
        const SeamPoint& k = pool.points[poly.refs[i]];
        // Quadrants by side of u and v: 0 low y and low x, 1 low y and high x, 2 high y and low x,
        // 3 high y and high x. A point on a seam passes both tests and joins both quadrants, so
        // neighbouring pieces share their seam points.
        const bool joins[4] = {k.y <= v && k.x <= u, k.y <= v && k.x >= u, k.y >= v && k.x <= u,
                               k.y >= v && k.x >= u};
        for (int q = 0; q < 4; ++q)
            if (joins[q] && quads[q].count < kQuadSize)
                quads[q].refs[quads[q].count++] = poly.refs[i];
    }

    bool ok = true;
    for (int q = 0; q < 4 && ok; ++q)
    {
        const ClipPoints& quad = quads[q];
        // A quadrant with fewer than two points, or one with no width or no height, makes no
        // triangles.
        if (quad.count < 2)
            continue;
        double qMinX = pool.points[quad.refs[0]].x, qMaxX = qMinX;
        double qMinY = pool.points[quad.refs[0]].y, qMaxY = qMinY;
        for (int i = 1; i < quad.count; ++i)
        {
            const SeamPoint& p = pool.points[quad.refs[i]];
            qMinX = std::fmin(qMinX, p.x);
            qMaxX = std::fmax(qMaxX, p.x);
            qMinY = std::fmin(qMinY, p.y);
            qMaxY = std::fmax(qMaxY, p.y);
        }
        if (qMaxX - qMinX <= kEps || qMaxY - qMinY <= kEps)
            continue;
        // Shift bringing the piece back into 0..1: +1 when it reaches below 0, -1 when it reaches
        // above 1; it is applied to each new vertex of the piece.
        const double sx = qMinX < 0 ? 1 : (qMaxX > 1 ? -1 : 0);
        const double sy = qMinY < 0 ? 1 : (qMaxY > 1 ? -1 : 0);

        uint32_t fan[2 * kQuadSize];
        int fanCount = 0;
        // A quadrant that holds the seam corner itself needs no added one (it would only make
        // pieces of no area).
        bool cornerAdded = false;
        for (int i = 0; i < quad.count; ++i)
            cornerAdded = cornerAdded || pool.points[quad.refs[i]].seams == 3;
        for (int i = 0; i < quad.count && ok; ++i)
        {
            const SeamPoint& k = pool.points[quad.refs[i]];
            // Corners not snapped onto a seam reuse their mesh vertex; seam points get a new
            // vertex at the shifted place with newZ.
            if (k.vertexIndex >= 0)
                fan[fanCount++] = static_cast<uint32_t>(k.vertexIndex);
            else
                ok = AppendVertex(vertices, k.x + sx, k.y + sy, newZ, k.gridX, k.gridY, k.gridW, fan[fanCount++]);
            if (!ok || k.seams == 0)
                continue;
            const SeamPoint& n = pool.points[quad.refs[(i + 1) % quad.count]];
            // Going from a point on one seam to a point on the other, the piece turns round the
            // seams' crossing, so the crossing vertex at (u, v) is added there, once per quadrant.
            if (n.seams != 0 && (k.seams & n.seams) == 0 && hasCorner && !cornerAdded)
            {
                ok = AppendVertex(vertices, u + sx, v + sy, newZ, corner[0], corner[1], corner[2], fan[fanCount++]);
                cornerAdded = true;
            }
        }
        // Fan from the first point: points p0 .. pn give the triangles (p0, p(i-1), p(i)) for i =
        // 2 .. n.
        for (int i = 2; i < fanCount && ok; ++i)
            ok = AppendRecord<uint32_t>(seamIndices, fan[0]) && AppendRecord<uint32_t>(seamIndices, fan[i - 1]) &&
                 AppendRecord<uint32_t>(seamIndices, fan[i]);
    }
    if (!ok)
    {
        // Out of memory part-way: take back what this call wrote so the triangle is written once, uncut.
        seamIndices.count = indexStart;
        vertices.count = vertexStart;
        return -1;
    }
    return 1;
}
