/*
 * Lookups here scan the configuration's sections or a layout's cells from the start and return the
 * first match, so duplicate ids or positions resolve by order. The rotation helpers turn a
 * difference of two rotation codes into quarter turns, and PlaceMeshOnDesktop rewrites a mesh in
 * place from the part rectangle that GetGridPartRect reports. The driver wrappers fill zeroed,
 * version-stamped NVAPI structures on the stack for one call each. StartGridRequest resets the
 * request whose changed flag and error count ReportDisplaySet later updates, and every log helper
 * does nothing when no log buffer is given.
 */
#include "warpblend/GridOps.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/GridLayout.h"
#include "platform/win/SysTime.h"
#include "warpblend/Texture.h"

#include <cstring>

void LogText(CTextBuffer* log, const char* text)
{
    // A null log and a null text are both skipped.
    if (log && text)
        Append(*log, text);
}

bool StartGridRequest(CNvDisplayManager& manager, NvRequest* request)
{
    if (!request)
        return false;
    // The outputs are reset before the session check, so a refused request still reports clean
    // outputs next to status -4.
    BeginRequest(request);
    if (!manager.initialized)
    {
        request->status = -4; // no driver session
        return false;
    }
    return true;
}

void DriverErrorText(NvAPI_Status status, NvAPI_ShortString text)
{
    // Zeroing first keeps the text terminated when the driver writes nothing, and the last byte is
    // forced to zero in case its text fills the whole buffer.
    std::memset(text, 0, sizeof(NvAPI_ShortString));
    if (NvAPI_GetErrorMessage(status, text) != NVAPI_OK)
        text[0] = 0;
    text[sizeof(NvAPI_ShortString) - 1] = 0;
}

uint32_t GridEntryCount(const NV_MOSAIC_GRID_TOPO_V2& grid)
{
    // The clamp keeps every loop over grid.displays inside its NV_MOSAIC_MAX_DISPLAYS entries,
    // whatever displayCount holds.
    return grid.displayCount < NV_MOSAIC_MAX_DISPLAYS ? grid.displayCount : NV_MOSAIC_MAX_DISPLAYS;
}

const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* FindPathTarget(const NV_DISPLAYCONFIG_PATH_INFO_V2& path,
                                                          uint32_t displayId)
{
    // A null target array counts as no target, even when targetInfoCount is not zero.
    if (!path.targetInfo)
        return nullptr;
    for (uint32_t t = 0; t < path.targetInfoCount; ++t)
        if (path.targetInfo[t].displayId == displayId)
            return &path.targetInfo[t];
    return nullptr;
}

const NV_DISPLAYCONFIG_PATH_INFO_V2* FindGridPath(const CDisplaySetup& config, const NV_MOSAIC_GRID_TOPO_V2& grid,
                                                  uint32_t* referenceDisplay)
{
    const uint64_t paths = SectionCount(config.paths);
    const uint32_t entries = GridEntryCount(grid);
    for (uint64_t i = 0; i < paths; ++i)
    {
        const auto& path = *RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(config.paths, i);
        if (!path.targetInfo)
            continue;
        for (uint32_t t = 0; t < path.targetInfoCount; ++t)
            for (uint32_t e = 0; e < entries; ++e)
                if (path.targetInfo[t].displayId == grid.displays[e].displayId)
                {
                    if (referenceDisplay)
                        *referenceDisplay = path.targetInfo[t].displayId;
                    return &path;
                }
    }
    return nullptr;
}

bool GridEntryCounts(const NV_DISPLAYCONFIG_PATH_INFO_V2& path, const GridInfo& info,
                     const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry)
{
    // More than one target marks an operating-system clone path; an entry with display id 0 never
    // counts there, and a target without details counts as not primary.
    if (path.targetInfoCount > 1 && path.targetInfo)
    {
        if (entry.displayId == 0)
            return false;
        const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* target = FindPathTarget(path, entry.displayId);
        return target && target->details && target->details->primary;
    }
    // On a single-target path, a grid without the Clone feature counts every entry.
    if (info.features & kGridFeatureClone)
        return entry.overlapX == 0 && entry.overlapY == 0;
    return true;
}

const DisplayInfo* FindDisplayInfo(const CDisplaySetup& config, uint32_t displayId)
{
    const uint64_t n = SectionCount(config.displays);
    for (uint64_t i = 0; i < n; ++i)
    {
        const auto* info = RecordAt<DisplayInfo>(config.displays, i);
        if (info->ids.displayId == displayId)
            return info;
    }
    return nullptr;
}

namespace
{
const GridCell* FindCell(const GridCell* cells, uint32_t rows, uint32_t cols, int32_t position)
{
    // The product is taken in 64 bits so two large counts cannot wrap, and the scan stops at
    // kGridMaxCells whatever rows times columns gives; rows 3 and cols 2 scan six cells.
    const uint64_t count = uint64_t(rows) * cols;
    for (uint64_t i = 0; i < count && i < kGridMaxCells; ++i)
        if (cells[i].index == position)
            return &cells[i];
    return nullptr;
}
} // namespace

const GridCell* FindDesktopCell(const GridLayout& layout, int32_t position)
{
    return FindCell(layout.desktopCells, layout.desktopRows, layout.desktopCols, position);
}

const GridCell* FindMosaicCell(const GridLayout& layout, int32_t position)
{
    return FindCell(layout.mosaicCells, layout.mosaicRows, layout.mosaicCols, position);
}

int32_t QuarterTurns(int64_t difference)
{
    // For example 2 gives two turns, while 4, 0 or -1 give none.
    return difference >= 1 && difference <= 3 ? int32_t(difference) : 0;
}

bool TurnTexture(Texture& target, const Texture& source, int64_t madeFor, int64_t current)
{
    // Traced: madeFor 3 and current 1 turn counter-clockwise twice; madeFor 0 and current 3 turn
    // clockwise three times; equal codes go clockwise by zero turns.
    if (madeFor > current)
        return RotateTextureCCW(target, source, QuarterTurns(madeFor - current));
    return RotateTextureCW(target, source, QuarterTurns(current - madeFor));
}

void LogScanoutMatch(CTextBuffer* log, const GridLayout& layout, const NV_SCANOUT_INFORMATION& scanout, uint32_t id,
                     uint32_t position)
{
    if (!log)
        return;
    // An invalid layout is reported like a missing cell.
    const GridCell* cell = layout.valid ? FindMosaicCell(layout, int32_t(position)) : nullptr;
    if (!cell)
    {
        LogLine(log, "ERROR: Could not get display information for ID: \"%.1lu\" (Pos: %.1u)\r\n", id, position);
        return;
    }
    GridCell turned;
    InitGridCell(&turned);
    // The Mosaic cell is turned by the scanout's own rotation before the comparison, and all four
    // rectangle values must match exactly.
    TransformGridCell(&layout, &turned, cell, int32_t(scanout.sourceToTargetRotation));
    const NvSBox& rect = scanout.sourceViewportRect;
    if (turned.x == rect.sX && turned.y == rect.sY && turned.width == rect.sWidth && turned.height == rect.sHeight)
        LogLine(log, "Information: Scanout Rectangle matchs for ID: \"%.1lu\" (Pos: %.1u)\r\n", id, position);
    else
        LogLine(log, "WARNING: Scanout Rectangle does not match for ID: \"%.1lu\" (Pos: %.1u)\r\n", id, position);
}

void PlaceMeshOnDesktop(float* vertices, uint64_t vertexCount, const GridLayout& layout, uint32_t position,
                        bool referenceGpu, int32_t scanoutRotation, const int32_t corrections[2], float originX,
                        float originY)
{
    float dx = 0, dy = 0, totalW = 0, totalH = 0, partW = 0, partH = 0;
    GetGridPartRect(&layout, position, referenceGpu ? 1 : 0, scanoutRotation, corrections, &dx, &dy, &totalW, &totalH,
                    &partW, &partH);
    const float offsetU = dx + originX;
    const float offsetV = dy + originY;
    // Warp coordinates 0 and 1 land on the first and last pixel: with totalW 3840, dx 0 and
    // originX 0.5, u runs from 0.5 to 3839.5.
    const float scaleU = totalW - 1.0f;
    const float scaleV = totalH - 1.0f;
    float* v = vertices;
    // Only the first four floats of each six are rewritten; the last two pass through unchanged.
    for (uint64_t i = 0; i < vertexCount; ++i, v += 6)
    {
        v[0] = v[0] * partW;
        v[1] = v[1] * partH;
        v[2] = scaleU * v[2] + offsetU;
        v[3] = scaleV * v[3] + offsetV;
    }
}

NvAPI_Status SetDisplayWarping(uint32_t id, float* vertices, int vertexCount, NvSBox textureRect)
{
    NV_SCANOUT_WARPING_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.version = NV_SCANOUT_WARPING_DATA_VER;
    data.vertices = vertices;
    data.vertexFormat = NV_GPU_WARPING_VERTICE_FORMAT_TRIANGLES_XYUVRQ;
    data.numVertices = vertexCount;
    // textureRect is the by-value parameter, so its address is valid only for this call.
    data.textureRect = &textureRect;
    int maxVertices = vertexCount;
    int sticky = 1;
    return NvAPI_GPU_SetScanoutWarping(id, &data, &maxVertices, &sticky);
}

NvAPI_Status SetDisplayIntensity(uint32_t id, uint32_t width, uint32_t height, float* values)
{
    NV_SCANOUT_INTENSITY_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.version = NV_SCANOUT_INTENSITY_DATA_VER;
    data.width = width;
    data.height = height;
    data.blendingTexture = values;
    // Only a blending texture is passed; no offset texture is set.
    data.offsetTexture = nullptr;
    data.offsetTexChannels = 0;
    int sticky = 1;
    return NvAPI_GPU_SetScanoutIntensity(id, &data, &sticky);
}

void AfterDisplaySet(CNvDisplayManager& manager, CDisplaySetup* config, const NvRequest& request, uint32_t id)
{
    Sleep(request.sleepMs);
    // The wait runs whatever the outcome; the refresh only when the request's options carry
    // kOptImmediateDataRefresh.
    if (request.options & kOptImmediateDataRefresh)
        manager.RefreshDisplayInfo(config, id);
}

void ReportDisplaySet(NvRequest& request, NvAPI_Status status, uint32_t id, const char* doneFormat,
                      const char* failFormat, CTextBuffer* log)
{
    if (status == NVAPI_OK)
    {
        LogLine(log, doneFormat, id);
        request.changed = 1;
        return;
    }
    if (log)
    {
        // The driver's text is fetched only when there is a log, but the error is counted either
        // way.
        NvAPI_ShortString text;
        DriverErrorText(status, text);
        LogLine(log, failFormat, id, text);
    }
    ++request.errorCount;
}
