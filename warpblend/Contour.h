// Outline simplification for the warp mesh builder: keeps the points of a traced pixel chain
// that follow it within a tolerance, adds evenly spaced points on long runs and lists the
// edges between consecutive kept points.
#pragma once

#include "engine/RecordArray.h"

#include <cstdint>

// A long chain holds one for every pixel of its outline, so it is kept small.
struct ContourPoint
{
    double x; // pixel column
    double y; // pixel row
    int32_t kept;   // set when the simplification keeps the point
    int32_t usable; // a point counts as kept only with both kept and usable set
};

void InitContourPoint(ContourPoint* p);
inline void InitRecord(ContourPoint* p)
{
    InitContourPoint(p);
}

struct ContourEdge
{
    double x;
    double y;
    double dx; // end x - start x
    double dy;
};

inline void InitRecord(ContourEdge* e)
{
    *e = ContourEdge{};
}

struct ContourPolyline
{
    // Header: cleared by every SimplifyContour.
    double tolerance;
    double chordDirX;
    double chordDirY;
    double chordLength;
    double maxDistance;
    ContourPoint* spanStart;
    ContourPoint* spanEnd;
    uint32_t keptCount;

    CRecordArray points; // of ContourPoint, filled by the caller in chain order
    CRecordArray edges;  // of ContourEdge, the result
};

// Zero header, both arrays empty and set up for their element types.
void InitContourPolyline(ContourPolyline& poly);

// Simplifies the chain in poly.points: sets kept/usable, keptCount and fills edges (the old
// edges are discarded). maxRun 0 adds no points. False for an empty chain or when memory runs out.
// The point block may be replaced, so pointers into points do not survive the call.
bool SimplifyContour(ContourPolyline& poly, double closeDistance, double tolerance, uint32_t maxRun);

// Marks the points to keep strictly between first and last.
void RdpSimplifySpan(ContourPolyline& poly, uint32_t first, uint32_t last);

// Distance and index of the later point farthest from point index (first of equal maxima).
double FindFarthestPoint(const ContourPolyline& poly, uint32_t index, uint32_t* farthest);

// The most distant pair (v, u) of the chain as the closed-chain rule picks it: FindFarthestPoint
// from every point but the last, the first strictly larger distance winning. Returns its distance.
double FindMostDistantPair(const ContourPolyline& poly, uint32_t* first, uint32_t* second);

// Frees both arrays (elementSize stays) and clears the header.
void FreeContourPolyline(ContourPolyline& poly);
