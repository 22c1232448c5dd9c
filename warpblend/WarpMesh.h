// Warp mesh builder: turns one display part of a per-pixel warp map (float RGB image of warp x,
// warp y and validity) into a triangle mesh, and writes it as the flat triangle list the driver
// takes (six floats per vertex: x, y, u, v, r = 0, q = 1).
#pragma once

#include "engine/RecordArray.h"

#include <cstdint>

struct ImageBuffer;
struct triangulateio;

// Builder status codes; each indexes the common status table (see MeshStatusText).
enum MeshStatus : int32_t
{
    kMeshOk = 0,
    kMeshBadParameter = 13,
    kMeshObjectNotFound = 21,
    kMeshNoResource = 37,
    kMeshNoImage = 40,
    kMeshNoList = 43,
    kMeshEmptyList = 81,
};

// Text of a builder status; codes above 134 give the text of 134.
const char* MeshStatusText(int32_t status);

// Final layout {gridX, gridY, 0, warpX, warpY, warpZ}. While building, a vertex holds
// {warpX, warpY, warpZ, gridX, gridY, 1} in the same six floats.
struct MeshVertex
{
    float gridX;
    float gridY;
    float gridZ;
    float warpX;
    float warpY;
    float warpZ; // 1 sampled vertex, 0 vertex made by the seam splitter
};

struct MeshBounds
{
    uint32_t valid;
    float minX, maxX;
    float minY, maxY;
    float minZ, maxZ;
};

struct MeshPart
{
    uint32_t reserved0; // 1
    uint32_t reserved1; // 0
    uint32_t reserved2; // 1 after a build
    uint32_t reserved3[5];
    uint32_t vertexCount;
    uint32_t vertexLayout; // 0x10102
    uint32_t vertexStride; // bytes per MeshVertex
    uint32_t vertexBytes;
    uint32_t indexSize; // 4
    uint32_t triangleCount;
    float transform[16]; // identity
    uint32_t reserved4[4];
    uint64_t vertexCount64;
    uint64_t reserved5;
    uint64_t indexCount;
    MeshBounds bounds;
};

void InitMeshPart(MeshPart* part);
inline void InitRecord(MeshPart* part)
{
    InitMeshPart(part);
}

struct WarpMesh
{
    uint32_t state; // 7 set up or failed, 1 built
    MeshBounds bounds;
    CRecordArray parts;    // of MeshPart
    CRecordArray indices;  // of uint32_t, three per triangle
    CRecordArray vertices; // of MeshVertex
};

void InitWarpMesh(WarpMesh& mesh);
void FreeWarpMesh(WarpMesh& mesh);

// Bounds of the first three floats of every vertex; false (all zero) without vertices.
bool GetMeshBounds(MeshBounds& bounds, const CRecordArray& vertices);

// Adds interior mesh points to the builder's flag masks; the default is SampleInteriorPoints.
typedef bool (*InteriorSampler)(ImageBuffer& masks, uint32_t spacing);

// Runs the image library's parallel loops on the calling thread. Its worker pool does not survive
// a thread it cannot start (memory or thread limits): the loop then waits for ever, or the pool's
// thread ends the process. The program calls this once at start; the mesh builds stay within their
// time goal on one thread.
void RunImageLibraryOnCallingThread();

// Keeps the large blocks a build frees in the heap for the next build (the next display of an
// apply) instead of handing each back to the system at once: fresh memory costs a page fault and
// zeroing every 4 KB, which grew to a fifth of a 4K part's build. Not for a process under an
// address-space limit, where freed room must go back at once: the caller leaves it out there.
// The program calls this once at start and ReturnFreedMemory when an operation has ended and
// freed its work.
void KeepFreedMemoryForNextBuild();
void ReturnFreedMemory();

// Frees what the scope made before it (declare it first), then hands the heap's free memory back.
struct CReturnFreedMemoryAtEnd
{
    CReturnFreedMemoryAtEnd() = default;
    CReturnFreedMemoryAtEnd(const CReturnFreedMemoryAtEnd&) = delete;
    CReturnFreedMemoryAtEnd& operator=(const CReturnFreedMemoryAtEnd&) = delete;
    ~CReturnFreedMemoryAtEnd() { ReturnFreedMemory(); }
};

bool BuildWarpMesh(WarpMesh& mesh, const ImageBuffer& image, bool splitSeams, uint32_t spacing, int32_t* status);
bool BuildWarpMeshWith(WarpMesh& mesh, const ImageBuffer& image, bool splitSeams, uint32_t spacing, int32_t* status,
                       InteriorSampler sampler);

// 1 success, 0 failed build, -1 the float list could not grow. floats holds f32 records.
int32_t BuildWarpTriangles(CRecordArray& floats, const ImageBuffer& image, bool splitSeams, uint32_t spacing,
                           int32_t* status);
int32_t BuildWarpTrianglesWith(CRecordArray& floats, const ImageBuffer& image, bool splitSeams, uint32_t spacing,
                               int32_t* status, InteriorSampler sampler);

// Frees every list of a Triangle io structure that is set and zeroes it.
void FreeTriangulateIO(triangulateio* io);

// Triangle on pointCount (x, y) pairs, the triangles of the switches "czenQ". The pointlist stays
// the caller's; on success *triangles is a malloc'd list of three indices per triangle (caller
// frees). The points must not all lie on one line and be at least three.
bool TriangulatePoints(double* pointlist, int32_t pointCount, int32_t** triangles, int32_t* triangleCount);

// Even-odd ray cast towards +x over outline edges (ContourEdge records): the builder's test of
// whether a triangle of outline points lies inside the valid area. The builder asks it through an
// index of the edges by row (warpblend/OutlineIndex.h) with the same answers.
bool IsInsideOutline(const CRecordArray& edges, double x, double y);
