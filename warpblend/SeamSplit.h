// Cuts mesh triangles that straddle the wrap-around seam of the warp coordinates (a jump from
// near 1 to near 0 between neighbouring pixels) into pieces that each lie within 0..1.
#pragma once

#include "engine/RecordArray.h"

#include <cstdint>

// One corner of the polygon being cut.
struct SeamPoint
{
    double x; // warp x, unwrapped
    double y; // warp y, unwrapped
    float gridX;
    float gridY;
    float gridW;
    uint32_t seams;      // bit 1 on the x seam, bit 2 on the y seam
    int32_t vertexIndex; // mesh vertex of a corner; -1 when the point needs a new vertex
};

// vertices: MeshVertex records in the build layout {warpX, warpY, warpZ, gridX, gridY, 1}.
// Returns 0 when the triangle spans at most 0.5 in warp x and y (nothing written), 1 when its
// pieces were appended to seamIndices (and new vertices to vertices), -1 when the lists could
// not grow (nothing written; the caller writes the triangle uncut).
int32_t SplitSeamTriangle(CRecordArray& seamIndices, CRecordArray& vertices, int32_t i0, int32_t i1, int32_t i2,
                          float newZ);
