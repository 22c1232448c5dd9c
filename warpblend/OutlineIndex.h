// Index of outline edges by row for the mesh builder's inside test: a query visits only the edges
// near its row, and of those checks one by one only the few whose columns reach it; the edges wholly
// right of it are counted in groups that cross the ray alike. The answer is IsInsideOutline's, bit
// for bit.
#pragma once

#include "engine/RecordArray.h"

#include <cstdint>

struct ContourEdge;

struct OutlineIndexEntry
{
    int32_t minX; // columns the edge may take near the row, widened to whole pixels and one more
    int32_t maxX;
    uint32_t edge;
    uint32_t group; // row lists: the group the entry belongs to (see OutlineIndexGroup)
};

inline void InitRecord(OutlineIndexEntry* e)
{
    *e = OutlineIndexEntry{};
}

// Short entries of one row whose edges cross a ray of that row alike: those passing through the
// row (group 0), or those with the same start row and rise.
struct OutlineIndexGroup
{
    double y;
    double dy;
    uint64_t begin; // entries, sorted by minX
    uint64_t end;
    uint32_t through;
};

inline void InitRecord(OutlineIndexGroup* g)
{
    *g = OutlineIndexGroup{};
}

// Lists per row r: the band list holds the sloped edges covering rows r .. r + 1 (all that can cross
// a ray between the rows); the row list holds every edge touching row r (a ray on or very near it).
struct OutlineRowLists
{
    CRecordArray starts;      // of uint64_t, rows + 1
    CRecordArray shortStarts; // of uint64_t, rows: entries of the row before these span many columns
    CRecordArray entries;     // of OutlineIndexEntry
    CRecordArray groupStarts; // of uint64_t, rows + 1 (row lists only)
    CRecordArray groups;      // of OutlineIndexGroup
};

struct OutlineIndex
{
    const ContourEdge* edges; // not owned; must outlive the index
    uint64_t edgeCount;
    uint32_t linear; // 1: the edges lie off the pixel grid; queries check them all
    int32_t firstRow;
    uint32_t rowCount;
    OutlineRowLists bands;
    OutlineRowLists rows;
};

void InitOutlineIndex(OutlineIndex& index);
void FreeOutlineIndex(OutlineIndex& index);

// Indexes outline (ContourEdge records); false when memory runs out.
bool BuildOutlineIndex(OutlineIndex& index, const CRecordArray& outline);

// IsInsideOutline(outline, x, y) of the indexed outline.
bool IsInsideIndexedOutline(const OutlineIndex& index, double x, double y);

// Whether one edge counts as a crossing of the ray from (x, y) towards +x.
bool EdgeCrossesRay(const ContourEdge& e, double x, double y);
