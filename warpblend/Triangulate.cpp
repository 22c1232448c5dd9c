// The one source file that sees Triangle's header: its macros clash with other code.
#include <cstdlib>
#include <cstring>

#include <triangle.h>

#include "warpblend/WarpMesh.h"

void FreeTriangulateIO(triangulateio* io)
{
    if (!io)
        return;
    std::free(io->pointlist);
    std::free(io->pointattributelist);
    std::free(io->pointmarkerlist);
    std::free(io->trianglelist);
    std::free(io->triangleattributelist);
    std::free(io->trianglearealist);
    std::free(io->neighborlist);
    std::free(io->segmentlist);
    std::free(io->segmentmarkerlist);
    std::free(io->holelist);
    std::free(io->regionlist);
    std::free(io->edgelist);
    std::free(io->edgemarkerlist);
    std::free(io->normlist);
    std::memset(io, 0, sizeof(*io));
}

bool TriangulatePoints(double* pointlist, int32_t pointCount, int32_t** triangles, int32_t* triangleCount)
{
    *triangles = nullptr;
    *triangleCount = 0;
    triangulateio in;
    triangulateio out;
    std::memset(&in, 0, sizeof(in));
    std::memset(&out, 0, sizeof(out));
    in.pointlist = pointlist;
    in.numberofpoints = pointCount;
    // "czenQ" less the edge and neighbour lists ("e", "n"): only the triangles are read, and
    // Triangle makes them alike either way.
    char switches[] = "czQ";
    triangulate(switches, &in, &out, nullptr);
    in.pointlist = nullptr; // the caller's
    const bool ok = out.trianglelist && out.numberoftriangles >= 1;
    if (ok)
    {
        *triangles = out.trianglelist;
        *triangleCount = out.numberoftriangles;
        out.trianglelist = nullptr;
    }
    FreeTriangulateIO(&in);
    FreeTriangulateIO(&out);
    return ok;
}
