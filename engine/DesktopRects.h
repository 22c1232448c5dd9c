// Desktop rectangles of the operating system's display paths, and the arranger that re-places them
// after some of them changed size so that desktops neither overlap nor leave gaps.
#pragma once

#include <cstdint>

#include "engine/RecordArray.h"
#include "platform/nvapi/nvapi.h"

// Directions of the neighbour queries and of the arranger's moves.
enum DesktopDirection : int32_t
{
    kDirLeft = 0,
    kDirRight = 1,
    kDirTop = 2,
    kDirBottom = 3,
};

// Marks an empty distance slot.
constexpr int32_t kNoDistance = 2147483647;

struct DesktopRect
{
    int32_t displayId; // first target's display id; -1 for none
    int32_t isPrimary; // the source mode's GDI-primary bit, for information
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t dx; // shift chosen by the arranger
    int32_t dy;
};

void InitDesktopRect(DesktopRect* r);
inline void InitRecord(DesktopRect* r)
{
    InitDesktopRect(r);
}

struct DesktopRectList
{
    uint32_t valid;    // 1 once rectangles were built
    CRecordArray rects; // DesktopRect
};

void InitDesktopRectList(DesktopRectList& list);
void ReleaseDesktopRects(DesktopRectList& list);

inline DesktopRect* DesktopRectAt(const DesktopRectList& list, uint64_t i)
{
    return RecordAt<DesktopRect>(list.rects, i);
}

struct NeighbourInfo
{
    int32_t displayId;
    uint64_t index; // position in the list
    int32_t distance[4];
};

void InitNeighbourInfo(NeighbourInfo* n);
inline void InitRecord(NeighbourInfo* n)
{
    InitNeighbourInfo(n);
}

// 1 when at least one rectangle was built (valid becomes 1), 0 for no paths or none usable, -1 when the
// list got no room. Paths without a target or a source mode are skipped and counted in *skipped.
int32_t BuildDesktopRects(DesktopRectList& list, uint64_t* skipped, const NV_DISPLAYCONFIG_PATH_INFO_V2* paths,
                          uint64_t count);

// 1 when it ran, 0 when the list is not valid or empty, -1 when its working list got no room.
// Reorders the records (placed ones gather at the front) and sets dx and dy.
int32_t ArrangeDesktopRects(DesktopRectList& list);

// Neighbour queries: each empties hits (a CRecordArray of NeighbourInfo), adds one hit per match in list
// order and returns whether there is any. Rectangles with displayId -1 are never reported.
// Unshifted coordinates, positions first .. end-1.
bool FindTouchingRects(const DesktopRectList& list, CRecordArray& hits, const DesktopRect& r, uint64_t first,
                       uint64_t end);
// Shifted coordinates, positions 0 .. count-1.
bool FindOverlappingRects(const DesktopRectList& list, CRecordArray& hits, const DesktopRect& r, uint64_t count);
bool FindRectsInDirection(const DesktopRectList& list, CRecordArray& hits, const DesktopRect& r, int32_t direction,
                          uint64_t count);
