// Applying a grid's warp map or blend map display by display. The two operations share their
// checks, the turning of the map, the choice of displays and the cutting into parts; they
// differ in what they hand to the driver for a part.
#include "warpblend/WarpBlendApply.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/GridLayout.h"
#include "engine/LogTexts.h"
#include "platform/nvapi/nvapi.h"
#include "platform/win/SysTime.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/Texture.h"
#include "warpblend/WarpMesh.h"

#include <climits>
#include <cstring>

namespace
{
constexpr int32_t kStatusNotInitialized = -4;
constexpr int32_t kStatusInvalidArgument = -5;
constexpr size_t kLineSize = 1024;
constexpr uint32_t kRotationAny = 4;

const char* const kMissingParameter = "ERROR: Missing Parameter\r\n";
const char* const kWarpWrongFormat = "ERROR: Warping texture has wrong format or is empty\r\n";

enum class MapKind
{
    Warp,
    Blend,
};

// The texts in which the twins differ.
struct MapTexts
{
    const char* operation;
    const char* rotationDiffers;
    const char* turnFailed;
    const char* wrongSize;
    const char* extractionFailed;
};

const MapTexts kWarpTexts = {
    kOpApplyWarpMap,
    "ERROR: Display Rotation must be the same. Current: \"%s\", Warp file: \"%s\" \r\n",
    "ERROR: Failed to rotate warping texture.\r\n",
    "ERROR: Warping texture has wrong size: ( %.1i x %.1i ), must be ( %.1u x %.1u ) \r\n",
    "ERROR: Extraction of display warping part for ID: \"%.1lu\" failed\r\n",
};

const MapTexts kBlendTexts = {
    kOpApplyBlendMap,
    "ERROR: Display Rotation must be the same. Current: \"%s\", Blend texture: \"%s\" \r\n",
    "ERROR: Failed to rotate blending texture.\r\n",
    "ERROR: Blending texture has wrong size: ( %.1i x %.1i ), must be ( %.1u x %.1u ) \r\n",
    "ERROR: Extraction of display blending part for ID: \"%.1lu\" failed\r\n",
};

// Text of a driver status; empty when the driver has none.
void ErrorText(NvAPI_Status status, NvAPI_ShortString text)
{
    std::memset(text, 0, sizeof(NvAPI_ShortString));
    if (NvAPI_GetErrorMessage(status, text) != NVAPI_OK)
        text[0] = 0;
    text[sizeof(NvAPI_ShortString) - 1] = 0;
}

// Everything one call owns; released on every way out.
struct ApplyWork
{
    CDisplaySetup local;
    CDisplaySetup* config = nullptr;
    const NV_MOSAIC_GRID_TOPO_V2* grid = nullptr;
    const GridInfo* info = nullptr;
    const NV_DISPLAYCONFIG_PATH_INFO_V2* path = nullptr;
    uint32_t referenceDisplay = 0;
    NvPhysicalGpuHandle referenceGpu = nullptr;
    int32_t desktopX = 0;
    int32_t desktopY = 0;
    uint32_t cellsPerGroup = 0;
    GridLayout layout; // the grid without overlaps: the map's own geometry
    Texture turned;
    Texture prepared;
    Texture part;
    ImageBuffer image;
    CRecordArray floats;

    ApplyWork()
    {
        InitGridLayout(&layout);
        std::memset(&turned, 0, sizeof(turned));
        std::memset(&prepared, 0, sizeof(prepared));
        std::memset(&part, 0, sizeof(part));
        InitImageBuffer(image);
        InitRecordArray<float>(floats);
    }
    ~ApplyWork()
    {
        FreeTexture(turned);
        FreeTexture(prepared);
        FreeTexture(part);
        FreeImageBuffer(image);
        Release(floats);
    }
    ApplyWork(const ApplyWork&) = delete;
    ApplyWork& operator=(const ApplyWork&) = delete;
};

uint32_t CellCount(uint32_t rows, uint32_t cols)
{
    const uint64_t n = uint64_t(rows) * cols;
    return n < kGridMaxCells ? uint32_t(n) : kGridMaxCells;
}

const GridCell* FindCell(const GridCell* cells, uint32_t count, uint32_t position)
{
    for (uint32_t i = 0; i < count; ++i)
        if (cells[i].index == int32_t(position))
            return &cells[i];
    return nullptr;
}

const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* FindTarget(const NV_DISPLAYCONFIG_PATH_INFO_V2& path, uint32_t displayId)
{
    if (!path.targetInfo)
        return nullptr;
    for (uint32_t t = 0; t < path.targetInfoCount; ++t)
        if (path.targetInfo[t].displayId == displayId)
            return &path.targetInfo[t];
    return nullptr;
}

// The first path (section order) with a target (target order) on one of the grid's displays.
const NV_DISPLAYCONFIG_PATH_INFO_V2* FindGridPath(const CDisplaySetup& config, const NV_MOSAIC_GRID_TOPO_V2& grid,
                                                  uint32_t* referenceDisplay)
{
    const uint64_t pathCount = SectionCount(config.paths);
    for (uint64_t p = 0; p < pathCount; ++p)
    {
        const auto* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(config.paths, p);
        if (!path->targetInfo)
            continue;
        for (uint32_t t = 0; t < path->targetInfoCount; ++t)
            for (uint32_t e = 0; e < grid.displayCount; ++e)
                if (path->targetInfo[t].displayId == grid.displays[e].displayId)
                {
                    *referenceDisplay = path->targetInfo[t].displayId;
                    return path;
                }
    }
    return nullptr;
}

const DisplayInfo* FindDisplayInfo(const CDisplaySetup& config, uint32_t displayId)
{
    const uint64_t count = SectionCount(config.displays);
    for (uint64_t d = 0; d < count; ++d)
    {
        const auto* info = RecordAt<DisplayInfo>(config.displays, d);
        if (info->ids.displayId == displayId)
            return info;
    }
    return nullptr;
}

// Which grid entries get a part: on an operating-system clone path only the primary targets, on a
// Mosaic clone grid only the entries without overlap.
bool EntryCounts(const ApplyWork& w, const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry)
{
    if (w.path->targetInfoCount > 1)
    {
        if (entry.displayId == 0)
            return false;
        const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* target = FindTarget(*w.path, entry.displayId);
        return target && target->details && target->details->primary;
    }
    if (w.info->features & kGridFeatureClone)
        return entry.overlapX == 0 && entry.overlapY == 0;
    return true;
}

class MapApplier
{
public:
    MapApplier(MapKind kind, CNvDisplayManager& manager, const Texture& texture, WarpBlendRequest* request,
               CTextBuffer* log)
        : m_kind(kind), m_texts(kind == MapKind::Warp ? kWarpTexts : kBlendTexts), m_manager(manager),
          m_texture(texture), m_request(request), m_log(log)
    {
    }

    bool Run()
    {
        BeginRequest(m_request);
        if (!m_manager.initialized)
        {
            m_request->status = kStatusNotInitialized;
            return false;
        }
        const Texture* source = nullptr;
        if (!Check(&source))
        {
            m_request->status = kStatusInvalidArgument;
            Finish(false);
            return false;
        }
        WalkDisplays(*source);
        m_request->status = 0;
        Finish(true);
        return true;
    }

private:
    bool IsWarp() const { return m_kind == MapKind::Warp; }

    void Text(const char* text)
    {
        if (m_log && text)
            Append(*m_log, text); // a line that cannot be appended is dropped
    }

    template <typename... Args> void Line(const char* format, Args... args)
    {
        if (m_log)
            AppendFormattedN(*m_log, kLineSize, format, args...);
    }

    void Finish(bool result)
    {
        if (m_log)
            AppendResult(*m_log, m_texts.operation, result, m_request->errorCount, &m_request->status);
    }

    void DisplayFailed() { ++m_request->errorCount; }

    // Everything before the walk. On success *source is the map the parts are cut from.
    bool Check(const Texture** source)
    {
        ApplyWork& w = m_work;
        w.config = m_request->config;
        if (!w.config)
        {
            w.config = &w.local;
            m_manager.GetDesktopConfiguration(w.config, kRequestMaskWarpBlend); // a failed read fails the checks
        }
        const CDisplaySetup& config = *w.config;
        const uint64_t gridCount = SectionCount(config.grids);
        if ((config.header.validMask & kRequestMaskWarpBlend) != kRequestMaskWarpBlend || m_request->key < 0 ||
            uint64_t(m_request->key) >= gridCount || gridCount != SectionCount(config.gridInfos))
        {
            Text(kMissingParameter);
            return false;
        }
        if (m_log)
        {
            Append(*m_log, "Options: ");
            AppendOptionNames(*m_log, m_request->options);
        }

        w.grid = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config.grids, uint64_t(m_request->key));
        w.info = RecordAt<GridInfo>(config.gridInfos, uint64_t(m_request->key));
        const NV_MOSAIC_GRID_TOPO_V2& grid = *w.grid;
        const GridLayout& gridLayout = w.info->layout;
        const uint64_t n = uint64_t(grid.rows) * grid.columns;
        // A grid record claiming more entries than it holds (a damaged snapshot) is refused too.
        if (n == 0 || n > kGridMaxCells || grid.displayCount == 0 || grid.displayCount > NV_MOSAIC_MAX_DISPLAYS ||
            grid.displayCount % n != 0 || !gridLayout.valid)
        {
            Text(kMissingParameter);
            return false;
        }
        w.cellsPerGroup = uint32_t(n);
        w.path = FindGridPath(config, grid, &w.referenceDisplay);
        if (!w.path)
        {
            Text(kMissingParameter);
            return false;
        }
        if (IsWarp())
        {
            if (!w.path->sourceModeInfo ||
                NvAPI_SYS_GetPhysicalGpuFromDisplayId(w.referenceDisplay, &w.referenceGpu) != NVAPI_OK)
            {
                Text(kMissingParameter);
                return false;
            }
            w.desktopX = w.path->sourceModeInfo->position.x;
            w.desktopY = w.path->sourceModeInfo->position.y;
        }

        if (m_request->displayRotation != kRotationAny && int64_t(m_request->displayRotation) != gridLayout.mosaicRotation)
        {
            Line(m_texts.rotationDiffers, NvRotationName(gridLayout.mosaicRotation),
                 NvRotationName(int64_t(m_request->displayRotation)));
            return false;
        }

        *source = &m_texture;
        if (m_request->gridRotation != kRotationAny && int64_t(m_request->gridRotation) != gridLayout.desktopRotation)
        {
            // The rotations compare as signed values; a difference outside 1..3 makes a plain copy.
            const int64_t wanted = int64_t(int32_t(m_request->gridRotation));
            const int64_t current = gridLayout.desktopRotation;
            const int64_t turns = wanted > current ? wanted - current : current - wanted;
            const int32_t quarterTurns = turns <= 3 ? int32_t(turns) : 0;
            const bool turned = wanted > current ? RotateTextureCCW(w.turned, m_texture, quarterTurns)
                                                 : RotateTextureCW(w.turned, m_texture, quarterTurns);
            if (!turned)
            {
                Text(m_texts.turnFailed);
                return false;
            }
            *source = &w.turned;
        }

        if (!BuildGridLayout(&w.layout, int32_t(grid.displaySettings.width), int32_t(grid.displaySettings.height),
                             gridLayout.mosaicRotation, gridLayout.desktopRotation, grid.rows, grid.columns, nullptr,
                             nullptr, w.referenceDisplay))
        {
            Text(kMissingParameter);
            return false;
        }
        const Texture& map = **source;
        if (map.width != w.layout.desktopWidth || int64_t(map.height) != int64_t(w.layout.desktopHeight))
        {
            Line(m_texts.wrongSize, map.width, int32_t(map.height), uint32_t(w.layout.desktopWidth),
                 uint32_t(w.layout.desktopHeight));
            return false;
        }

        if (IsWarp())
        {
            float min[2] = {0, 0};
            float max[2] = {0, 0};
            if (!GetWarpBounds(min, max, map))
            {
                Text(kWarpWrongFormat);
                return false;
            }
            if (m_request->options & kOptNoScaling)
            {
                if (!AssignTexture(w.prepared, &map))
                {
                    Text("ERROR: Could not copy atlas texture\r\n");
                    return false;
                }
            }
            else if (!RescaleWarp(w.prepared, map, 0.0f, 0.0f, 1.0f, 1.0f, min, max))
            {
                Text(kWarpWrongFormat);
                return false;
            }
            *source = &w.prepared;
        }
        return true;
    }

    void WalkDisplays(const Texture& map)
    {
        const ApplyWork& w = m_work;
        const uint32_t n = w.cellsPerGroup;
        for (uint32_t group = 0; group + n <= w.grid->displayCount; group += n)
            for (uint32_t p = 0; p < n; ++p)
            {
                const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry = w.grid->displays[group + p];
                if (!EntryCounts(w, entry))
                    continue;
                if (IsWarp())
                    WarpDisplay(map, entry.displayId, p);
                else
                    BlendDisplay(map, entry.displayId, p);
            }
    }

    // The display's part of the map, cut at its cell of the overlap-free layout.
    bool CutPart(const Texture& map, uint32_t position)
    {
        const GridLayout& layout = m_work.layout;
        if (!layout.valid)
            return false;
        const GridCell* cell =
            FindCell(layout.desktopCells, CellCount(layout.desktopRows, layout.desktopCols), position);
        if (!cell)
            return false;
        const TextureRect rect = {cell->x, cell->y, cell->width, cell->height};
        return CropTexture(m_work.part, map, rect);
    }

    // Tells whether the display scans out where the grid's layout puts it; counts nothing.
    void CheckScanout(const DisplayInfo& display, uint32_t id, uint32_t position)
    {
        const GridLayout& layout = m_work.info->layout;
        const GridCell* cell =
            layout.valid ? FindCell(layout.mosaicCells, CellCount(layout.mosaicRows, layout.mosaicCols), position)
                         : nullptr;
        if (!cell)
        {
            Line("ERROR: Could not get display information for ID: \"%.1lu\" (Pos: %.1u)\r\n", id, position);
            return;
        }
        GridCell turned;
        InitGridCell(&turned);
        TransformGridCell(&layout, &turned, cell, int32_t(display.scanout.sourceToTargetRotation));
        const NvSBox& rect = display.scanout.sourceViewportRect;
        if (turned.x == rect.sX && turned.y == rect.sY && turned.width == rect.sWidth && turned.height == rect.sHeight)
            Line("Information: Scanout Rectangle matchs for ID: \"%.1lu\" (Pos: %.1u)\r\n", id, position);
        else
            Line("WARNING: Scanout Rectangle does not match for ID: \"%.1lu\" (Pos: %.1u)\r\n", id, position);
    }

    // After every set call: the wait, then the display's record read again when asked for.
    void AfterSet(uint32_t id)
    {
        Sleep(m_request->sleepMs);
        if (m_request->options & kOptImmediateDataRefresh)
            m_manager.RefreshDisplayInfo(m_work.config, id);
    }

    void WarpDisplay(const Texture& map, uint32_t id, uint32_t position)
    {
        ApplyWork& w = m_work;
        const DisplayInfo* display = id ? FindDisplayInfo(*w.config, id) : nullptr;
        if (!display || !(display->validBits & kDisplayValidScanout))
        {
            Line("ERROR: Could not find extended display information for ID: \"%.1lu\"\r\n", id);
            DisplayFailed();
            return;
        }
        // Copied: a refresh after the set may rewrite the record.
        const int32_t scanoutRotation = int32_t(display->scanout.sourceToTargetRotation);
        if (m_log)
            CheckScanout(*display, id, position);

        if (!CutPart(map, position) || !WarpTextureToImage(w.image, w.part))
        {
            Line(m_texts.extractionFailed, id);
            DisplayFailed();
            return;
        }

        int32_t meshStatus = 0;
        const bool splitSeams = (m_request->options & kOptSimpleTriangulation) == 0;
        if (BuildWarpTriangles(w.floats, w.image, splitSeams, m_request->tesselation, &meshStatus) != 1)
        {
            Line("ERROR: Triangulation for ID: \"%.1lu\" failed, error: \"%s\"\r\n", id, MeshStatusText(meshStatus));
            DisplayFailed();
            return;
        }

        NvPhysicalGpuHandle gpu = nullptr;
        if (NvAPI_SYS_GetPhysicalGpuFromDisplayId(id, &gpu) != NVAPI_OK)
        {
            Line("ERROR: Could not determine GPU for ID: \"%.1lu\" failed\r\n", id);
            DisplayFailed();
            return;
        }

        const int32_t corrections[2] = {m_request->overlapCorrectionH, m_request->overlapCorrectionV};
        float dx = 0, dy = 0, totalW = 0, totalH = 0, partW = 0, partH = 0;
        GetGridPartRect(&w.info->layout, position, gpu == w.referenceGpu ? 1 : 0, scanoutRotation, corrections, &dx,
                        &dy, &totalW, &totalH, &partW, &partH);

        // Part coordinates become display pixels, warp coordinates desktop pixels (pixel centres).
        const float halfX = float(w.desktopX) + 0.5f;
        const float halfY = float(w.desktopY) + 0.5f;
        const float offsetU = dx + halfX;
        const float offsetV = dy + halfY;
        const float scaleU = totalW - 1.0f;
        const float scaleV = totalH - 1.0f;
        const uint64_t vertexCount = w.floats.count / 6;
        if (vertexCount > uint64_t(INT_MAX)) // more than the driver's count can say
        {
            Line("ERROR: Triangulation for ID: \"%.1lu\" failed, error: \"%s\"\r\n", id, MeshStatusText(kMeshNoList));
            DisplayFailed();
            return;
        }
        float* v = static_cast<float*>(w.floats.data);
        for (uint64_t i = 0; i < vertexCount; ++i, v += 6)
        {
            v[0] = v[0] * partW;
            v[1] = v[1] * partH;
            v[2] = scaleU * v[2] + offsetU;
            v[3] = scaleV * v[3] + offsetV;
        }

        NvSBox textureRect = {w.desktopX, w.desktopY, 0, 0};
        NV_SCANOUT_WARPING_DATA data;
        std::memset(&data, 0, sizeof(data));
        data.version = NV_SCANOUT_WARPING_DATA_VER;
        data.vertices = static_cast<float*>(w.floats.data);
        data.vertexFormat = NV_GPU_WARPING_VERTICE_FORMAT_TRIANGLES_XYUVRQ;
        data.numVertices = int(vertexCount);
        data.textureRect = &textureRect;
        int maxVertices = data.numVertices;
        int sticky = 1;
        const NvAPI_Status s = NvAPI_GPU_SetScanoutWarping(id, &data, &maxVertices, &sticky);
        AfterSet(id);
        if (s == NVAPI_OK)
        {
            Line("Information: Warping texture set for ID: \"%.1lu\"\r\n", id);
            m_request->changed = 1;
            return;
        }
        NvAPI_ShortString text;
        ErrorText(s, text);
        Line("ERROR: Could not apply warping texture for ID: \"%.1lu\", error: \"%s\"\r\n", id, text);
        DisplayFailed();
    }

    void BlendDisplay(const Texture& map, uint32_t id, uint32_t position)
    {
        ApplyWork& w = m_work;
        if (!CutPart(map, position) || !TextureToRgbFloats(w.floats, w.part))
        {
            Line(m_texts.extractionFailed, id);
            DisplayFailed();
            return;
        }
        NV_SCANOUT_INTENSITY_DATA data;
        std::memset(&data, 0, sizeof(data));
        data.version = NV_SCANOUT_INTENSITY_DATA_VER;
        data.width = uint32_t(w.part.width);
        data.height = w.part.height;
        data.blendingTexture = static_cast<float*>(w.floats.data);
        data.offsetTexture = nullptr;
        data.offsetTexChannels = 0;
        int sticky = 1;
        const NvAPI_Status s = NvAPI_GPU_SetScanoutIntensity(id, &data, &sticky);
        AfterSet(id);
        if (s == NVAPI_OK)
        {
            Line("Information: Blending texture set for ID: \"%.1lu\"\r\n", id);
            m_request->changed = 1;
            return;
        }
        NvAPI_ShortString text;
        ErrorText(s, text);
        Line("ERROR: Could not apply blending texture for ID: \"%.1lu\", error: \"%s\"\r\n", id, text);
        DisplayFailed();
    }

    MapKind m_kind;
    const MapTexts& m_texts;
    CNvDisplayManager& m_manager;
    const Texture& m_texture;
    WarpBlendRequest* m_request;
    CTextBuffer* m_log;
    ApplyWork m_work;
};
} // namespace

bool ApplyWarpMap(CNvDisplayManager& manager, const Texture& warp, WarpBlendRequest* request, CTextBuffer* log)
{
    if (!request)
        return false;
    MapApplier applier(MapKind::Warp, manager, warp, request, log);
    return applier.Run();
}

bool ApplyBlendMap(CNvDisplayManager& manager, const Texture& blend, WarpBlendRequest* request, CTextBuffer* log)
{
    if (!request)
        return false;
    MapApplier applier(MapKind::Blend, manager, blend, request, log);
    return applier.Run();
}
