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
#include "warpblend/GridOps.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/Texture.h"
#include "warpblend/WarpMesh.h"

#include <climits>
#include <cstring>

namespace
{
constexpr int32_t kStatusInvalidArgument = -5;
// A requested display or grid rotation equal to this value skips that rotation's comparison, so
// the map is neither checked against the layout's rotation nor turned.
constexpr uint32_t kRotationAny = 4;

const char* const kMissingParameter = "ERROR: Missing Parameter\r\n";
// Reported when PrepareUnitRescale refuses the warp map: its bounds or the rescale built from them
// could not be made.
const char* const kWarpWrongFormat = "ERROR: Warping texture has wrong format or is empty\r\n";

// Picks both the table of error texts and the per-display step (WarpDisplay or BlendDisplay) of a
// MapApplier.
enum class MapKind
{
    Warp,
    Blend,
};

// The texts in which the twins differ.
struct MapTexts
{
    const char* operation;
    // Filled with the layout's current rotation name first, then the name of the rotation the
    // request asked for.
    const char* rotationDiffers;
    const char* turnFailed;
    // Filled with the map's width and height, then the width and height the overlap-free layout
    // expects.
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

// Everything one call owns; released on every way out.
struct ApplyWork
{
    // Holds a configuration read from the manager only when the request carries none; config then
    // points here instead of at the request's.
    CDisplaySetup local;
    CDisplaySetup* config = nullptr;
    const NV_MOSAIC_GRID_TOPO_V2* grid = nullptr;
    const GridInfo* info = nullptr;
    const NV_DISPLAYCONFIG_PATH_INFO_V2* path = nullptr;
    uint32_t referenceDisplay = 0;
    // Warp only: GPU of the reference display, compared with each display's GPU when its mesh is
    // placed on the desktop.
    NvPhysicalGpuHandle referenceGpu = nullptr;
    // Warp only: the grid's source-mode desktop position, used for the warping box and, offset by
    // half a pixel, as the mesh origin.
    int32_t desktopX = 0;
    int32_t desktopY = 0;
    // rows × columns of the grid; the display entries are walked in groups of this size, one entry
    // per cell.
    uint32_t cellsPerGroup = 0;
    GridLayout layout; // the grid without overlaps: the map's own geometry
    Texture turned;    // only when the map must be turned; otherwise parts come from the map itself
    WarpRescale unitRescale = {};
    const WarpRescale* rescale = nullptr; // warp: &unitRescale, unless "No Scaling"
    // Reused by every display of the grid.
    ImageBuffer image;
    CRecordArray floats;

    // Zeroing turned makes it the empty texture, so the destructor's FreeTexture is harmless when
    // the map never had to be turned.
    ApplyWork()
    {
        InitGridLayout(&layout);
        std::memset(&turned, 0, sizeof(turned));
        InitImageBuffer(image);
        InitRecordArray<float>(floats);
    }
    ~ApplyWork()
    {
        FreeTexture(turned);
        FreeImageBuffer(image);
        Release(floats);
    }
    // A copy would share the turned texture's owned data pointer and free it twice.
    ApplyWork(const ApplyWork&) = delete;
    ApplyWork& operator=(const ApplyWork&) = delete;
};

// One applier serves one call: Run does the checks, then walks the grid's displays, then writes
// the result line; all buffers live in m_work and go with the applier.
class MapApplier
{
public:
    // Both text tables are namespace-level constants, so the m_texts reference stays valid for the
    // applier's whole life.
    MapApplier(MapKind kind, CNvDisplayManager& manager, const Texture& texture, WarpBlendRequest* request,
               CTextBuffer* log)
        : m_kind(kind), m_texts(kind == MapKind::Warp ? kWarpTexts : kBlendTexts), m_manager(manager),
          m_texture(texture), m_request(request), m_log(log)
    {
    }

    bool Run()
    {
        // When StartGridRequest refuses, neither the status nor the result line is written here.
        if (!StartGridRequest(m_manager, m_request))
            return false;
        const Texture* source = nullptr;
        if (!Check(&source))
        {
            m_request->status = kStatusInvalidArgument;
            Finish(false);
            return false;
        }
        WalkDisplays(*source);
        // A walk in which every display failed set nothing: that is no success, however well the
        // checks went. A display that got its map makes the others' failures "some errors".
        const bool applied = m_request->changed || m_request->errorCount == 0;
        // Example: two displays set and one failed gives changed with errorCount 1, so NVAPI_OK;
        // if every display was skipped by GridEntryCounts, nothing changed and nothing failed,
        // which still counts as applied.
        m_request->status = applied ? NVAPI_OK : NVAPI_ERROR;
        Finish(applied);
        return applied;
    }

private:
    bool IsWarp() const { return m_kind == MapKind::Warp; }

    void Text(const char* text) { LogText(m_log, text); }

    template <typename... Args> void Line(const char* format, Args... args) { LogLine(m_log, format, args...); }

    // Only with a log; AppendResult gets the error count and the status just stored.
    void Finish(bool result)
    {
        if (m_log)
            AppendResult(*m_log, m_texts.operation, result, m_request->errorCount, &m_request->status);
    }

    // A failed display only counts; the walk goes on with the next one.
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
        // grids and gridInfos are paired by index, so both must hold the same count for one key to
        // pick matching records.
        const uint64_t gridCount = SectionCount(config.grids);
        // Example: with two grids, key 2 or key -1 is refused, as is a setup whose validMask lacks
        // any warp-blend bit.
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

        // Both records are taken at the same key; the counts compared above keep them in range.
        w.grid = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config.grids, uint64_t(m_request->key));
        w.info = RecordAt<GridInfo>(config.gridInfos, uint64_t(m_request->key));
        const NV_MOSAIC_GRID_TOPO_V2& grid = *w.grid;
        const GridLayout& gridLayout = w.info->layout;
        // Multiplied in 64 bits so rows × columns cannot wrap before the comparison with
        // kGridMaxCells.
        const uint64_t n = uint64_t(grid.rows) * grid.columns;
        // A grid record claiming more entries than it holds (a damaged snapshot) is refused too.
        if (n == 0 || n > kGridMaxCells || grid.displayCount == 0 || grid.displayCount > NV_MOSAIC_MAX_DISPLAYS ||
            grid.displayCount % n != 0 || !gridLayout.valid)
        {
            Text(kMissingParameter);
            return false;
        }
        // Safe to narrow: n is at most kGridMaxCells here; displayCount is a whole multiple of n,
        // e.g. a 2 × 2 grid with 8 entries walks as two groups of 4.
        w.cellsPerGroup = uint32_t(n);
        // Also sets referenceDisplay, which the warp GPU lookup and BuildGridLayout below use.
        w.path = FindGridPath(config, grid, &w.referenceDisplay);
        if (!w.path)
        {
            Text(kMissingParameter);
            return false;
        }
        // Only warp needs the reference GPU and desktop position; blend skips both.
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

        // The display rotation is never corrected by turning the map: a mismatch simply refuses
        // the request.
        if (m_request->displayRotation != kRotationAny && int64_t(m_request->displayRotation) != gridLayout.mosaicRotation)
        {
            Line(m_texts.rotationDiffers, NvRotationName(gridLayout.mosaicRotation),
                 NvRotationName(int64_t(m_request->displayRotation)));
            return false;
        }

        *source = &m_texture;
        // A differing grid rotation turns the map from the requested rotation to the desktop's
        // into w.turned, and parts are then cut from that copy.
        if (m_request->gridRotation != kRotationAny && int64_t(m_request->gridRotation) != gridLayout.desktopRotation)
        {
            // The rotations compare as signed values.
            if (!TurnTexture(w.turned, m_texture, int64_t(int32_t(m_request->gridRotation)), gridLayout.desktopRotation))
            {
                Text(m_texts.turnFailed);
                return false;
            }
            *source = &w.turned;
        }

        // Built from the grid's display size with no overlap data, so its desktop size is the size
        // the map itself must have.
        if (!BuildGridLayout(&w.layout, int32_t(grid.displaySettings.width), int32_t(grid.displaySettings.height),
                             gridLayout.mosaicRotation, gridLayout.desktopRotation, grid.rows, grid.columns, nullptr,
                             nullptr, w.referenceDisplay))
        {
            Text(kMissingParameter);
            return false;
        }
        const Texture& map = **source;
        // Height is widened to 64 bits because the texture's height is unsigned and the layout's
        // is compared as signed.
        if (map.width != w.layout.desktopWidth || int64_t(map.height) != int64_t(w.layout.desktopHeight))
        {
            Line(m_texts.wrongSize, map.width, int32_t(map.height), uint32_t(w.layout.desktopWidth),
                 uint32_t(w.layout.desktopHeight));
            return false;
        }

        // The rescale is applied as each part is cut.
        if (IsWarp() &&
            !PrepareUnitRescale(map, !(m_request->options & kOptNoScaling), w.unitRescale, w.rescale))
        {
            // Blend requests never reach this; for warp, a map whose samples give no usable bounds
            // is reported as having the wrong format.
            Text(kWarpWrongFormat);
            return false;
        }
        return true;
    }

    // Position p inside a group is the cell index, so every group uses the same cells of the map;
    // entries GridEntryCounts rejects are skipped without counting an error.
    void WalkDisplays(const Texture& map)
    {
        const ApplyWork& w = m_work;
        const uint32_t n = w.cellsPerGroup;
        // The bound keeps group + p below displayCount even if displayCount were not a multiple of
        // n.
        for (uint32_t group = 0; group + n <= w.grid->displayCount; group += n)
            for (uint32_t p = 0; p < n; ++p)
            {
                const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry = w.grid->displays[group + p];
                if (!GridEntryCounts(*w.path, *w.info, entry))
                    continue;
                if (IsWarp())
                    WarpDisplay(map, entry.displayId, p);
                else
                    BlendDisplay(map, entry.displayId, p);
            }
    }

    // The display's part of the map: the image of its warp samples or its RGB floats, cut at its
    // cell of the overlap-free layout, which it returns; null when it fails.
    const GridCell* CutPart(const Texture& map, uint32_t position)
    {
        ApplyWork& w = m_work;
        // No cell is looked up when the layout was never built successfully.
        const GridCell* cell = w.layout.valid ? FindDesktopCell(w.layout, int32_t(position)) : nullptr;
        if (!cell)
            return nullptr;
        const TextureRect rect = {cell->x, cell->y, cell->width, cell->height};
        // Warp cuts straight into the image with the rescale applied to valid samples; blend cuts
        // straight into RGB floats.
        const bool cut = IsWarp() ? CropWarpToImage(w.image, map, rect, w.rescale)
                                  : CropToRgbFloats(w.floats, map, rect);
        return cut ? cell : nullptr;
    }

    // Steps run in order: display record, scanout log, cut, triangulation, GPU lookup, placement,
    // driver call, refresh and report; each failure counts once and stops this display.
    void WarpDisplay(const Texture& map, uint32_t id, uint32_t position)
    {
        ApplyWork& w = m_work;
        // Id 0 is not looked up and fails like a display without scanout information.
        const DisplayInfo* display = id ? FindDisplayInfo(*w.config, id) : nullptr;
        if (!display || !(display->validBits & kDisplayValidScanout))
        {
            Line("ERROR: Could not find extended display information for ID: \"%.1lu\"\r\n", id);
            DisplayFailed();
            return;
        }
        // Copied: a refresh after the set may rewrite the record.
        const int32_t scanoutRotation = int32_t(display->scanout.sourceToTargetRotation);
        LogScanoutMatch(m_log, w.info->layout, display->scanout, id, position);

        if (!CutPart(map, position))
        {
            Line(m_texts.extractionFailed, id);
            DisplayFailed();
            return;
        }

        int32_t meshStatus = 0;
        const bool splitSeams = (m_request->options & kOptSimpleTriangulation) == 0;
        // Seams are split unless simple triangulation was asked for; the vertices replace whatever
        // floats held, and only a return of 1 is taken as success.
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

        // Six floats per vertex: 600 floats give 100 vertices.
        const uint64_t vertexCount = w.floats.count / 6;
        if (vertexCount > uint64_t(INT_MAX)) // more than the driver's count can say
        {
            Line("ERROR: Triangulation for ID: \"%.1lu\" failed, error: \"%s\"\r\n", id, MeshStatusText(kMeshNoList));
            DisplayFailed();
            return;
        }
        const int32_t corrections[2] = {m_request->overlapCorrectionH, m_request->overlapCorrectionV};
        float* vertices = static_cast<float*>(w.floats.data);
        // Vertices are moved in place; the flag tells whether this display sits on the reference
        // GPU. Example: desktopX 1920 gives an origin x of 1920.5.
        PlaceMeshOnDesktop(vertices, vertexCount, w.info->layout, position, gpu == w.referenceGpu, scanoutRotation,
                           corrections, float(w.desktopX) + 0.5f, float(w.desktopY) + 0.5f);

        // The box carries only the desktop position; its size is zero.
        const NvAPI_Status s = SetDisplayWarping(id, vertices, int(vertexCount), NvSBox{w.desktopX, w.desktopY, 0, 0});
        // Runs whatever the driver returned, before the result is reported and counted.
        AfterDisplaySet(m_manager, w.config, *m_request, id);
        ReportDisplaySet(*m_request, s, id, "Information: Warping texture set for ID: \"%.1lu\"\r\n",
                         "ERROR: Could not apply warping texture for ID: \"%.1lu\", error: \"%s\"\r\n", m_log);
    }

    void BlendDisplay(const Texture& map, uint32_t id, uint32_t position)
    {
        ApplyWork& w = m_work;
        const GridCell* cell = CutPart(map, position);
        if (!cell)
        {
            Line(m_texts.extractionFailed, id);
            DisplayFailed();
            return;
        }
        // The cell's size is the size of the float grid cut from it: a 1920 × 1080 cell gives 1920
        // × 1080 × 3 floats.
        const NvAPI_Status s = SetDisplayIntensity(id, uint32_t(cell->width), uint32_t(cell->height),
                                                   static_cast<float*>(w.floats.data));
        AfterDisplaySet(m_manager, w.config, *m_request, id);
        ReportDisplaySet(*m_request, s, id, "Information: Blending texture set for ID: \"%.1lu\"\r\n",
                         "ERROR: Could not apply blending texture for ID: \"%.1lu\", error: \"%s\"\r\n", m_log);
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

// A null request returns false without writing to the log.
bool ApplyWarpMap(CNvDisplayManager& manager, const Texture& warp, WarpBlendRequest* request, CTextBuffer* log)
{
    if (!request)
        return false;
    MapApplier applier(MapKind::Warp, manager, warp, request, log);
    return applier.Run();
}

// A null request returns false without writing to the log.
bool ApplyBlendMap(CNvDisplayManager& manager, const Texture& blend, WarpBlendRequest* request, CTextBuffer* log)
{
    if (!request)
        return false;
    MapApplier applier(MapKind::Blend, manager, blend, request, log);
    return applier.Run();
}
