// Farthest-point sampling of interior mesh points on the pixel grid of a warp part.
#pragma once

#include <cstdint>

struct ImageBuffer;

// Plane order of the mesh builder's flag masks (8-bit, four planes).
enum MeshMaskPlane : uint32_t
{
    kValidPixelMask = 0,
    kChosenMask = 1,
    kBorderMask = 2,
    kSeedMap = 3,
};

// Adds chosen pixels to the masks until no valid pixel is farther than spacing from one.
bool SampleInteriorPoints(ImageBuffer& masks, uint32_t spacing);

// Squared distance of every free pixel of seedMap (255) to the nearest seed (a chosen pixel, 0,
// touching a free one); 0 elsewhere. 1 done, 0 arguments refused, -1 no memory.
int32_t ComputeDistanceMap(ImageBuffer& map, const ImageBuffer& masks);

// Zeroes the map at (col, row) and lowers the values around it ring by ring until a ring changes
// nothing. 0 arguments refused, otherwise 1 + the number of values lowered.
uint64_t AddMeshPoint(ImageBuffer& map, int32_t col, int32_t row);

// On by default: the sampler's loops use the processor's 8-lane vector units where it has them.
// Off runs the portable loops everywhere (the tests check that both give the same points).
void UseWideVectors(bool on);
