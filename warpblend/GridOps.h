// Small steps that the warp, blend, clear and grid feature data operations share: the start of a
// request, finding a grid's path, entries, cells and displays, turning a map, placing a display's
// mesh on the desktop, and the driver calls that set a display's warping or intensity with the
// wait, refresh and log lines that follow every one of them.
#pragma once

#include "engine/LogTexts.h"
#include "engine/RecordArray.h"
#include "engine/Requests.h"
#include "platform/nvapi/nvapi.h"

#include <cstddef>
#include <cstdint>

class CDisplaySetup;
class CNvDisplayManager;
struct DisplayInfo;
struct GridCell;
struct GridInfo;
struct GridLayout;
struct Texture;

// The line buffer of every per-display log line.
constexpr size_t kGridLogLineSize = 1024;

// Appends a fixed text to the log when there is one; a line that cannot be appended is dropped.
void LogText(CTextBuffer* log, const char* text);

template <typename... Args> void LogLine(CTextBuffer* log, const char* format, Args... args)
{
    if (log)
        AppendFormattedN(*log, kGridLogLineSize, format, args...);
}

// False for a null request. Otherwise the request's outputs are reset, and without a driver
// session the status becomes -4 and the result false.
bool StartGridRequest(CNvDisplayManager& manager, NvRequest* request);

// Text of a driver status; empty when the driver has none.
void DriverErrorText(NvAPI_Status status, NvAPI_ShortString text);

// Display entries of a grid record that may be read (never more than the record holds).
uint32_t GridEntryCount(const NV_MOSAIC_GRID_TOPO_V2& grid);
// The path's target on the display; null when there is none.
const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* FindPathTarget(const NV_DISPLAYCONFIG_PATH_INFO_V2& path,
                                                          uint32_t displayId);
// The grid's path: the first path of the section (section order, then target order) with a target
// whose display id is one of the grid's display entries; *referenceDisplay (when given) gets that
// target's display id. Null when the section holds none.
const NV_DISPLAYCONFIG_PATH_INFO_V2* FindGridPath(const CDisplaySetup& config, const NV_MOSAIC_GRID_TOPO_V2& grid,
                                                  uint32_t* referenceDisplay);
// Whether a display entry of the grid takes part: on an operating-system clone path only the
// path's primary targets, on a Clone grid only entries without overlap.
bool GridEntryCounts(const NV_DISPLAYCONFIG_PATH_INFO_V2& path, const GridInfo& info,
                     const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry);
// The configuration's record of the display; null when there is none.
const DisplayInfo* FindDisplayInfo(const CDisplaySetup& config, uint32_t displayId);
// The cell of a grid position in the layout's desktop or Mosaic cells; null when there is none.
const GridCell* FindDesktopCell(const GridLayout& layout, int32_t position);
const GridCell* FindMosaicCell(const GridLayout& layout, int32_t position);

// Quarter turns for a difference of rotation codes; anything but 1 to 3 turns nothing.
int32_t QuarterTurns(int64_t difference);
// Turns source into target by the difference of the rotation it was made for and the current one:
// counter-clockwise when madeFor is the greater; a difference outside 1 to 3 makes a plain copy.
bool TurnTexture(Texture& target, const Texture& source, int64_t madeFor, int64_t current);

// Logs whether the display scans out where the grid's layout puts the position; counts nothing.
void LogScanoutMatch(CTextBuffer* log, const GridLayout& layout, const NV_SCANOUT_INFORMATION& scanout, uint32_t id,
                     uint32_t position);
// Maps a display's mesh (six floats a vertex) in place: part coordinates (0..1) become display
// pixels, warp coordinates (0..1) desktop pixels from the origin (desktop origin + 0.5, the pixel
// centres) by the display's part of the grid picture.
void PlaceMeshOnDesktop(float* vertices, uint64_t vertexCount, const GridLayout& layout, uint32_t position,
                        bool referenceGpu, int32_t scanoutRotation, const int32_t corrections[2], float originX,
                        float originY);

// The driver calls that set a display's scanout warping (a triangle list, sticky) or intensity.
NvAPI_Status SetDisplayWarping(uint32_t id, float* vertices, int vertexCount, NvSBox textureRect);
NvAPI_Status SetDisplayIntensity(uint32_t id, uint32_t width, uint32_t height, float* values);
// After every call that sets or clears a display's state: the request's wait, then the display's
// record read again when the options ask for it.
void AfterDisplaySet(CNvDisplayManager& manager, CDisplaySetup* config, const NvRequest& request, uint32_t id);
// The result of such a call: doneFormat (the id) and changed on success; else failFormat (the id
// and the driver's text, asked for only when there is a log) and one more error.
void ReportDisplaySet(NvRequest& request, NvAPI_Status status, uint32_t id, const char* doneFormat,
                      const char* failFormat, CTextBuffer* log);
