// Driver calls the simulated-driver tests share: the grids read as the engine reads them, a change
// of them, a warp mesh record and an intensity map record.
#pragma once

#include "platform/nvapi/nvapi.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace nvtest
{
// The display grids: the count first, then the records, each of the current version.
inline std::vector<NV_MOSAIC_GRID_TOPO_V2> Grids()
{
    NvU32 n = 0;
    EXPECT_EQ(NvAPI_Mosaic_EnumDisplayGrids(nullptr, &n), 0);
    std::vector<NV_MOSAIC_GRID_TOPO_V2> g(n);
    for (auto& x : g)
    {
        memset(&x, 0, sizeof x);
        x.version = NV_MOSAIC_GRID_TOPO_VER;
    }
    if (n)
    {
        EXPECT_EQ(NvAPI_Mosaic_EnumDisplayGrids(g.data(), &n), 0);
    }
    return g;
}

// The first grid with every overlap 0 (the example rigs have overlaps).
inline NvAPI_Status ClearOverlaps()
{
    auto g = Grids();
    for (NvU32 k = 0; k < g[0].displayCount; ++k)
        g[0].displays[k].overlapX = g[0].displays[k].overlapY = 0;
    return NvAPI_Mosaic_SetDisplayGrids(g.data(), 1, 0);
}
inline int32_t SecondOverlapX()
{
    return Grids()[0].displays[1].overlapX;
}

// A warp mesh of count XYUVRQ triangle vertices; the record points at vertices and rect.
inline NV_SCANOUT_WARPING_DATA TriangleWarp(float* vertices, NvU32 count, NvSBox* rect)
{
    NV_SCANOUT_WARPING_DATA w = {};
    w.version = NV_SCANOUT_WARPING_DATA_VER;
    w.vertices = vertices;
    w.vertexFormat = NV_GPU_WARPING_VERTICE_FORMAT_TRIANGLES_XYUVRQ;
    w.numVertices = count;
    w.textureRect = rect;
    return w;
}

// An intensity map of width x height pixels, three floats each; the record points at floats.
inline NV_SCANOUT_INTENSITY_DATA IntensityMap(float* floats, NvU32 width, NvU32 height)
{
    NV_SCANOUT_INTENSITY_DATA in = {};
    in.version = NV_SCANOUT_INTENSITY_DATA_VER;
    in.width = width;
    in.height = height;
    in.blendingTexture = floats;
    return in;
}
} // namespace nvtest
