// Applying a grid feature data file: the stored warp meshes and blend values of a grid's displays
// are set as the driver's scanout warping and intensity, turned when the grid's desktop rotation
// changed since the file was written.
#pragma once

#include "engine/RecordArray.h"
#include "engine/Requests.h"
#include "warpblend/GridFeatureData.h"

#include <cstdint>

class CNvDisplayManager;

// Request of ApplyGridFeatureDataFile: the head, then its own fields (no key). Of the options only
// "Immediate data refresh" is read.
struct ApplyGridFeatureFileRequest : NvRequest
{
    uint32_t applyWarp;
    uint32_t applyBlend;
    int32_t overlapCorrectionH; // pixels, handed to GetGridPartRect
    int32_t overlapCorrectionV;
    char path[260]; // ANSI, zero-terminated
};

// Reads the file, picks the grid it fits and sets each display's stored data. True when the
// display walk set something or met no failure (errorCount counts the displays that failed beside);
// false on a refusal and when every display that had data to set failed (status -1, NVAPI_ERROR).
bool ApplyGridFeatureDataFile(CNvDisplayManager& manager, ApplyGridFeatureFileRequest* request, CTextBuffer* log);

// The grid of the configuration that a file header fits: the header's own index when that grid
// matches, else the first matching one; -1 for none. A grid matches with equal rows, columns and
// display size, a valid layout and the same display rotation.
int32_t FindFeatureDataGrid(const CDisplaySetup& config, const GridFeatureDataHeader& header);

// Turns the positions (first two floats of every six) of a stored mesh in place from the desktop
// rotation it was written for to the current one.
void TurnFeatureMesh(float* vertices, uint64_t vertexCount, int64_t writtenFor, int64_t current);
