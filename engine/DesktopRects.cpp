/*
 * Turns display paths into desktop rectangles and rearranges them into a joined, non-overlapping
 * layout as far as it can, recording each move in dx and dy while x and y keep the values read.
 * BuildDesktopRects fills the list; ArrangeDesktopRects starts from the rectangle nearest the
 * origin, takes in rectangles that touch in the original layout, then pushes each remaining one
 * out of overlaps or moves it beside its nearest neighbour and lines up an edge. Placed rectangles
 * are swapped into a leading prefix of the list, and the queries fill a hit list of per-side
 * distances.
 */
#include "engine/DesktopRects.h"

#include <cstring>
#include <limits>

namespace
{
// Edges in 64 bits so that no sum of stored 32-bit values can overflow.
struct Edges
{
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;
};

// The layout as read, without offsets; only the touching query used by the chaining step reads it.
Edges Unshifted(const DesktopRect& r)
{
    return {r.x, r.y, int64_t(r.x) + r.width, int64_t(r.y) + r.height};
}

// The layout with the offsets applied so far; every other query in this file uses it.
Edges Shifted(const DesktopRect& r)
{
    const int64_t x = int64_t(r.x) + r.dx;
    const int64_t y = int64_t(r.y) + r.dy;
    return {x, y, x + r.width, y + r.height};
}

// Strict: touching edges do not overlap.
bool RangesOverlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1)
{
    // Example: [0, 1920) and [1920, 3840) give 1920 < 1920, which is false.
    return a0 < b1 && b0 < a1;
}

// Saturates distances and offsets at the 32-bit limits instead of wrapping.
int32_t Clamp32(int64_t v)
{
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

void AddTo(int32_t& field, int64_t delta)
{
    field = Clamp32(int64_t(field) + delta);
}

// Widens before negating, so INT32_MIN gives 2147483648 instead of overflowing.
int64_t Magnitude(int32_t v)
{
    return v < 0 ? -int64_t(v) : int64_t(v);
}

// Touching means sharing a stretch of edge: the other axis must overlap strictly, so rectangles
// meeting only at a corner do not touch, for example [0,1920)x[0,1080) and a rectangle whose
// corner is at (1920, 1080).
bool Touch(const Edges& r, const Edges& c)
{
    if (RangesOverlap(r.top, r.bottom, c.top, c.bottom))
        return r.right == c.left || r.left == c.right;
    if (RangesOverlap(r.left, r.right, c.left, c.right))
        return r.bottom == c.top || r.top == c.bottom;
    return false;
}

// The distances are copied as given; index is c's position in the list at the time of the query.
void AddHit(CRecordArray& hits, const DesktopRect& c, uint64_t index, const int32_t (&distance)[4])
{
    NeighbourInfo n;
    InitNeighbourInfo(&n);
    n.displayId = c.displayId;
    n.index = index;
    std::memcpy(n.distance, distance, sizeof(n.distance));
    AppendRecord(hits, n); // a hit that cannot be added is simply missing
}

void SwapRects(DesktopRectList& list, uint64_t a, uint64_t b)
{
    if (a == b)
        return;
    DesktopRect* pa = DesktopRectAt(list, a);
    DesktopRect* pb = DesktopRectAt(list, b);
    const DesktopRect t = *pa;
    *pa = *pb;
    *pb = t;
}

// Moves r out of every placed rectangle it overlaps; true when it ends free.
bool PushOut(const DesktopRectList& list, CRecordArray& hits, DesktopRect& r, uint64_t placed)
{
    // Using a side bans its opposite, so r is never pushed back the way it came.
    bool banned[4] = {false, false, false, false};
    // Each round moves r monotonically away along an axis it was not pushed back on, so the loop ends;
    // the bound only guards against coordinates at the edge of the 32-bit range.
    const uint64_t rounds = 4 * placed + 8;
    for (uint64_t round = 0; round < rounds; ++round)
    {
        if (!FindOverlappingRects(list, hits, r, placed))
            return true;
        int64_t move[4] = {0, 0, 0, 0};
        // Per side, the move must clear every overlapped rectangle at once, so the largest
        // distance over all hits is kept; the cheapest side then wins. For example, r spanning x
        // 1800..3720 over p spanning 0..1920 needs 120 one way and 3720 the other, so it moves
        // 120.
        for (uint64_t h = 0; h < hits.count; ++h)
        {
            const NeighbourInfo* n = RecordAt<NeighbourInfo>(hits, h);
            for (int d = 0; d < 4; ++d)
                if (n->distance[d] > move[d])
                    move[d] = n->distance[d];
        }
        int best = -1;
        for (int d = 0; d < 4; ++d)
            if (!banned[d] && (best < 0 || move[d] < move[best]))
                best = d;
        if (best < 0)
            return false;
        // Indices 0/1 and 2/3 are opposite sides, matching the order of the distance slots.
        static const int kOpposite[4] = {1, 0, 3, 2};
        switch (best)
        {
        case kDirLeft: AddTo(r.dx, move[best]); break;
        case kDirRight: AddTo(r.dx, -move[best]); break;
        case kDirTop: AddTo(r.dy, move[best]); break;
        default: AddTo(r.dy, -move[best]); break;
        }
        banned[kOpposite[best]] = true;
    }
    // The result is checked once more after the last round, since the last move may have freed r.
    return !FindOverlappingRects(list, hits, r, placed);
}

// As the overlap query, without a hit list, so that no allocation can hide an overlap.
bool OverlapsPlaced(const DesktopRectList& list, const DesktopRect& r, uint64_t placed)
{
    const Edges e = Shifted(r);
    for (uint64_t i = 0; i < placed; ++i)
    {
        const DesktopRect* c = DesktopRectAt(list, i);
        if (c->displayId == -1)
            continue;
        const Edges p = Shifted(*c);
        if (RangesOverlap(e.left, e.right, p.left, p.right) && RangesOverlap(e.top, e.bottom, p.top, p.bottom))
            return true;
    }
    return false;
}

// Checked on the shifted layout, unlike FindTouchingRects.
bool TouchesPlaced(const DesktopRectList& list, const DesktopRect& r, uint64_t placed)
{
    const Edges e = Shifted(r);
    for (uint64_t i = 0; i < placed; ++i)
    {
        const DesktopRect* c = DesktopRectAt(list, i);
        if (c->displayId != -1 && Touch(e, Shifted(*c)))
            return true;
    }
    return false;
}

// Moves r towards the nearest placed rectangle; returns the direction, or -1 when none lies in any.
int CloseGap(const DesktopRectList& list, DesktopRect& r, uint64_t placed)
{
    // g holds, per side, the gap to a placed rectangle lying wholly on that side of r, measured on
    // one axis only; a negative value means it is not on that side. For example, r.left 4000 and
    // p.right 3840 give g[0] = 160, and r then moves 160 towards p.
    const Edges e = Shifted(r);
    int64_t kept[4] = {0, 0, 0, 0};
    bool have[4] = {false, false, false, false};
    for (uint64_t i = 0; i < placed; ++i)
    {
        const DesktopRect* c = DesktopRectAt(list, i);
        if (c->displayId == -1)
            continue;
        const Edges p = Shifted(*c);
        const int64_t g[4] = {e.left - p.right, p.left - e.right, e.top - p.bottom, p.top - e.bottom};
        // A gap of 0 is kept, so an edge already on the line of a neighbour's edge still counts;
        // the other axis need not overlap, which Align then corrects.
        for (int d = 0; d < 4; ++d)
            if (g[d] >= 0 && (!have[d] || g[d] < kept[d]))
            {
                kept[d] = g[d];
                have[d] = true;
            }
    }
    int best = -1;
    for (int d = 0; d < 4; ++d)
        if (have[d] && (best < 0 || kept[d] < kept[best]))
            best = d;
    if (best < 0)
        return -1;
    switch (best)
    {
    case kDirLeft: AddTo(r.dx, -kept[best]); break;
    case kDirRight: AddTo(r.dx, kept[best]); break;
    case kDirTop: AddTo(r.dy, -kept[best]); break;
    default: AddTo(r.dy, kept[best]); break;
    }
    return best;
}

// Lines an edge of r up with a placed rectangle found in the direction; false when there is none.
bool Align(const DesktopRectList& list, CRecordArray& hits, DesktopRect& r, int direction, uint64_t placed)
{
    // The hits include the neighbour CloseGap moved r against, since that neighbour's facing edge
    // now lies on r's edge.
    if (!FindRectsInDirection(list, hits, r, direction, placed))
        return false;
    int32_t best[4];
    // For each slot, the smallest adjustment over all hits is kept, and the smallest of the four
    // is applied along its own axis. For example, r at y 1300..2380 beside p at y 0..1200 gives
    // -1300 to align the tops and -1180 to align the bottoms; -1180 is the smaller.
    for (int s = 0; s < 4; ++s)
    {
        best[s] = RecordAt<NeighbourInfo>(hits, 0)->distance[s];
        for (uint64_t h = 1; h < hits.count; ++h)
        {
            const int32_t v = RecordAt<NeighbourInfo>(hits, h)->distance[s];
            if (Magnitude(v) < Magnitude(best[s]))
                best[s] = v;
        }
    }
    int slot = 0;
    for (int s = 1; s < 4; ++s)
        if (Magnitude(best[s]) < Magnitude(best[slot]))
            slot = s;
    const int32_t v = best[slot];
    // kNoDistance marks a slot with no candidate and is never applied as a move.
    if (v != 0 && v != kNoDistance)
    {
        if (slot >= kDirTop)
            AddTo(r.dy, v);
        else
            AddTo(r.dx, v);
    }
    return true;
}
} // namespace

// displayId -1 marks an unused record; every query in this file skips such records.
void InitDesktopRect(DesktopRect* r)
{
    std::memset(r, 0, sizeof(*r));
    r->displayId = -1;
}

void InitNeighbourInfo(NeighbourInfo* n)
{
    std::memset(n, 0, sizeof(*n));
    n->displayId = -1;
    // An index of all ones stands for no list position.
    n->index = ~uint64_t(0);
}

void InitDesktopRectList(DesktopRectList& list)
{
    list.valid = 0;
    InitRecordArray<DesktopRect>(list.rects);
}

void ReleaseDesktopRects(DesktopRectList& list)
{
    Release(list.rects);
    list.valid = 0;
}

// Returns 1 and sets list.valid when at least one rectangle was made, 0 when none was, and -1 when
// room cannot be reserved; with null paths or a zero count, the list is left as it was.
int32_t BuildDesktopRects(DesktopRectList& list, uint64_t* skipped, const NV_DISPLAYCONFIG_PATH_INFO_V2* paths,
                          uint64_t count)
{
    if (skipped)
        *skipped = 0;
    if (!paths || count == 0)
        return 0;
    list.rects.count = 0;
    list.valid = 0;
    // A capacity that already covers count is reused as it is.
    if (list.rects.capacity < count && !Reserve<DesktopRect>(list.rects, count + 5, false))
        return -1;
    for (uint64_t i = 0; i < count; ++i)
    {
        const NV_DISPLAYCONFIG_PATH_INFO_V2& p = paths[i];
        // Paths without a target or a source mode cannot give a rectangle and are counted in
        // skipped.
        if (p.targetInfoCount == 0 || !p.targetInfo || !p.sourceModeInfo)
        {
            if (skipped)
                ++*skipped;
            continue;
        }
        DesktopRect r;
        InitDesktopRect(&r);
        r.displayId = int32_t(p.targetInfo[0].displayId);
        r.isPrimary = p.sourceModeInfo->bGDIPrimary;
        r.x = p.sourceModeInfo->position.x;
        r.y = p.sourceModeInfo->position.y;
        r.width = int32_t(p.sourceModeInfo->resolution.width);
        r.height = int32_t(p.sourceModeInfo->resolution.height);
        *DesktopRectAt(list, list.rects.count++) = r; // room for count records was made above
    }
    if (list.rects.count == 0)
        return 0;
    list.valid = 1;
    return 1;
}

// Searches only the indices from first up to end, on the original layout, so the chaining step
// compares rectangles where the paths put them; every hit carries zero distances.
bool FindTouchingRects(const DesktopRectList& list, CRecordArray& hits, const DesktopRect& r, uint64_t first,
                       uint64_t end)
{
    hits.count = 0;
    if (end > list.rects.count)
        end = list.rects.count;
    const Edges e = Unshifted(r);
    static const int32_t kZero[4] = {0, 0, 0, 0};
    for (uint64_t i = first; i < end; ++i)
    {
        const DesktopRect* c = DesktopRectAt(list, i);
        if (c->displayId != -1 && Touch(e, Unshifted(*c)))
            AddHit(hits, *c, i, kZero);
    }
    return hits.count != 0;
}

// Only the first count records, the placed prefix, are searched.
bool FindOverlappingRects(const DesktopRectList& list, CRecordArray& hits, const DesktopRect& r, uint64_t count)
{
    hits.count = 0;
    if (count > list.rects.count)
        count = list.rects.count;
    const Edges e = Shifted(r);
    for (uint64_t i = 0; i < count; ++i)
    {
        const DesktopRect* c = DesktopRectAt(list, i);
        if (c->displayId == -1)
            continue;
        const Edges p = Shifted(*c);
        if (!RangesOverlap(e.left, e.right, p.left, p.right) || !RangesOverlap(e.top, e.bottom, p.top, p.bottom))
            continue;
        // Per side, how far r must move to clear c: d[0] to larger x until its left edge reaches
        // c's right, d[1] to smaller x, d[2] to larger y, d[3] to smaller y; all are positive
        // because the ranges overlap strictly.
        const int32_t d[4] = {Clamp32(p.right - e.left), Clamp32(e.right - p.left), Clamp32(p.bottom - e.top),
                              Clamp32(e.bottom - p.top)};
        AddHit(hits, *c, i, d);
    }
    return hits.count != 0;
}

// When r's edge already lies on c's facing edge, the distances line up r's edges on the other axis
// with c's; when c overlaps r across the direction's axis, the distances bring r to abut c on the
// other axis. Unused slots hold kNoDistance, a c that fits neither case is skipped, and an unknown
// direction returns false.
bool FindRectsInDirection(const DesktopRectList& list, CRecordArray& hits, const DesktopRect& r, int32_t direction,
                          uint64_t count)
{
    hits.count = 0;
    if (count > list.rects.count)
        count = list.rects.count;
    const Edges e = Shifted(r);
    const bool horizontal = direction == kDirLeft || direction == kDirRight;
    for (uint64_t i = 0; i < count; ++i)
    {
        const DesktopRect* c = DesktopRectAt(list, i);
        if (c->displayId == -1)
            continue;
        const Edges p = Shifted(*c);
        int64_t mine;
        int64_t theirs;
        switch (direction)
        {
        case kDirLeft: mine = e.left, theirs = p.right; break;
        case kDirRight: mine = e.right, theirs = p.left; break;
        case kDirTop: mine = e.top, theirs = p.bottom; break;
        case kDirBottom: mine = e.bottom, theirs = p.top; break;
        default: return false;
        }
        int32_t d[4] = {kNoDistance, kNoDistance, kNoDistance, kNoDistance};
        if (mine == theirs)
        {
            if (horizontal)
                d[2] = Clamp32(p.top - e.top), d[3] = Clamp32(p.bottom - e.bottom);
            else
                d[0] = Clamp32(p.left - e.left), d[1] = Clamp32(p.right - e.right);
        }
        else if (horizontal && RangesOverlap(e.left, e.right, p.left, p.right))
        {
            d[2] = Clamp32(p.top - e.bottom), d[3] = Clamp32(p.bottom - e.top);
        }
        else if (!horizontal && RangesOverlap(e.top, e.bottom, p.top, p.bottom))
        {
            d[0] = Clamp32(p.left - e.right), d[1] = Clamp32(p.right - e.left);
        }
        else
        {
            continue;
        }
        AddHit(hits, *c, i, d);
    }
    return hits.count != 0;
}

int32_t ArrangeDesktopRects(DesktopRectList& list)
{
    const uint64_t count = list.rects.count;
    if (!list.valid || count == 0)
        return 0;

    // Starts at the rectangle whose unshifted corner has the smallest squared distance from the
    // origin, stopping early at one exactly on it; squares of 32-bit coordinates summed in
    // uint64_t cannot overflow.
    uint64_t start = 0;
    uint64_t bestDist = ~uint64_t(0);
    for (uint64_t i = 0; i < count; ++i)
    {
        const DesktopRect* r = DesktopRectAt(list, i);
        const int64_t x = r->x, y = r->y;
        const uint64_t d = uint64_t(x * x) + uint64_t(y * y);
        if (d < bestDist)
        {
            bestDist = d;
            start = i;
        }
        if (d == 0)
            break;
    }
    // Offsets are cleared before the reserve below, so they are already zero on a -1 return.
    for (uint64_t i = 0; i < count; ++i)
    {
        DesktopRectAt(list, i)->dx = 0;
        DesktopRectAt(list, i)->dy = 0;
    }

    CRecordArray hits;
    InitRecordArray<NeighbourInfo>(hits);
    if (!Reserve<NeighbourInfo>(hits, count))
        return -1;
    // Index 0 becomes the first placed rectangle; placed counts the leading prefix that is fixed.
    SwapRects(list, 0, start);

    // Chain: breadth first through rectangles that still touch, none of which may overlap a placed one.
    uint64_t placed = 1;
    // i walks the prefix while it grows, so rectangles placed in this loop are searched for
    // neighbours in turn.
    for (uint64_t i = 0; placed < count && i < placed; ++i)
    {
        const DesktopRect probe = *DesktopRectAt(list, i);
        if (!FindTouchingRects(list, hits, probe, placed, count))
            continue;
        for (uint64_t h = 0; h < hits.count; ++h)
        {
            const uint64_t k = RecordAt<NeighbourInfo>(hits, h)->index;
            const DesktopRect cand = *DesktopRectAt(list, k);
            if (OverlapsPlaced(list, cand, placed))
                continue;
            SwapRects(list, placed, k);
            ++placed;
        }
    }

    // The rest, in list order: pushed out of overlaps, or moved to the nearest placed neighbour.
    for (uint64_t t = placed; t < count; ++t)
    {
        // Offsets are written back whether or not the rectangle is placed; an unplaced one stays
        // beyond the prefix and takes no part in later queries.
        DesktopRect r = *DesktopRectAt(list, t);
        // A rectangle that already touches a placed one without overlapping any is placed unmoved.
        bool place = false;
        if (FindOverlappingRects(list, hits, r, placed))
            place = PushOut(list, hits, r, placed);
        else if (TouchesPlaced(list, r, placed))
            place = true;
        else
        {
            const int direction = CloseGap(list, r, placed);
            if (direction >= 0)
                place = Align(list, hits, r, direction, placed);
        }
        *DesktopRectAt(list, t) = r;
        if (place)
        {
            // When placed is below t, the rectangle swapped out of slot placed is one already
            // tried and left, so no untried rectangle is skipped.
            SwapRects(list, placed, t);
            ++placed;
        }
    }
    Release(hits);
    return 1;
}
