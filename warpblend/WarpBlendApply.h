// Putting a warp map or a blend map made for a whole Mosaic grid onto the grid's displays:
// the map is checked against the grid, turned when only the desktop rotation differs, cut into
// one part per display, and each part goes to the driver as that display's scanout warping
// (a triangle mesh in desktop pixels) or scanout intensity (RGB floats).
#pragma once

#include "engine/RecordArray.h"
#include "engine/Requests.h"

#include <cstdint>

class CNvDisplayManager;
struct Texture;

// Request of ApplyWarpMap and ApplyBlendMap. ApplyBlendMap reads nothing after gridRotation.
struct WarpBlendRequest : NvRequest
{
    int32_t key;                // index of the Mosaic grid in the configuration's grid section
    uint32_t displayRotation;   // display rotation the map was made for: 0 to 3, 4 any
    uint32_t gridRotation;      // desktop rotation the map was made for: 0 to 3, 4 keep the map as it is
    int32_t overlapCorrectionH; // pixels (warp only)
    int32_t overlapCorrectionV; // pixels (warp only)
    uint32_t tesselation;       // point spacing of the warp mesh in pixels (warp only)
};

// Both return true once the checks passed and the walk gave a display its map (or found no display
// to set): the request's errorCount tells how many failed beside. False on a refusal, with the
// status -4 (no driver session) or -5, and when every display the walk tried failed, with the
// status -1 (NVAPI_ERROR) and errorCount above 0. The texture is read only. log may be null.
bool ApplyWarpMap(CNvDisplayManager& manager, const Texture& warp, WarpBlendRequest* request, CTextBuffer* log);
bool ApplyBlendMap(CNvDisplayManager& manager, const Texture& blend, WarpBlendRequest* request, CTextBuffer* log);
