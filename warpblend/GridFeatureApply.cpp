// Applying a grid feature data file to the grid of the configuration that it fits.
#include "warpblend/GridFeatureApply.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/GridLayout.h"
#include "engine/LogTexts.h"
#include "platform/nvapi/nvapi.h"
#include "warpblend/GridOps.h"
#include "warpblend/Texture.h"

#include <cstring>

namespace
{
// Status written to the request for refused input: missing configuration sections, a header that
// fits no grid, an unset path, or neither warp nor blend asked for.
constexpr int32_t kStatusInvalidArgument = -5;
// Status for a file that could not be read, or that did not parse exactly to its end.
constexpr int32_t kStatusNotLoadable = -132;

// Failure texts take the display ID and an error text; ReportDisplaySet receives one of them
// together with the status of the driver call.
const char* const kWarpFailed = "ERROR: Could not apply warping texture for ID: \"%.1lu\", error: \"%s\"\r\n";
const char* const kBlendFailed = "ERROR: Could not apply blending texture for ID: \"%.1lu\", error: \"%s\"\r\n";

// Walks the list from the head. When a file holds duplicate display IDs, the first node wins and
// later ones are never applied.
const DisplayFeatureData* FindNode(const FeatureDataList& list, uint32_t displayId)
{
    for (const DisplayFeatureData* node = list.head; node; node = node->next)
        if (node->displayId == displayId)
            return node;
    return nullptr;
}

// Everything one call holds, released on every way out.
struct ApplyWork
{
    // Filled only when the request brings no configuration. config then points here, so the walk
    // reads one CDisplaySetup either way.
    CDisplaySetup local;
    CDisplaySetup* config = nullptr;
    FeatureDataList list;
    CRecordArray vertices; // the display's mesh as it goes to the driver
    CRecordArray blend;    // the display's turned blend grid

    ApplyWork()
    {
        InitFeatureDataList(list);
        InitRecordArray<float>(vertices);
        InitRecordArray<float>(blend);
    }
    // Frees the list and both arrays, so every early return in ApplyFile and in the step functions
    // leaves nothing held.
    ~ApplyWork()
    {
        ClearFeatureDataList(list);
        Release(vertices);
        Release(blend);
    }
    ApplyWork(const ApplyWork&) = delete;
    ApplyWork& operator=(const ApplyWork&) = delete;
};

// The grid being applied and what the walk needs of it.
struct ChosenGrid
{
    // grid and info are taken by RecordAt from the configuration's arrays at the one matched
    // index.
    const NV_MOSAIC_GRID_TOPO_V2* grid;
    const GridInfo* info;
    const NV_DISPLAYCONFIG_PATH_INFO_V2* path;
    // GPU of the grid's reference display; WarpSteps compares each display's GPU with it.
    NvPhysicalGpuHandle gpu;
    float originX; // desktop origin + 0.5, formed once per call
    float originY;
    // Has the desktop origin and zero width and height, and is passed unchanged to every
    // SetDisplayWarping call.
    NvSBox textureRect;
};

void WarpSteps(CNvDisplayManager& manager, ApplyWork& w, const ChosenGrid& g, const DisplayFeatureData& node,
               uint32_t position, ApplyGridFeatureFileRequest* request, CTextBuffer* log)
{
    const uint32_t id = node.displayId;
    // There are six floats per vertex, so a section of 13 floats gives 2 vertices and its last
    // float is never copied.
    const uint64_t vertexCount = SectionCount(node.warp) / 6;
    if (vertexCount == 0)
    {
        LogLine(log, "WARNING: No warping informations available for ID: \"%.1lu\"\r\n", id);
        return;
    }
    // The driver takes an int vertex count; a mesh beyond it cannot be handed over.
    if (vertexCount > uint64_t(INT32_MAX) / 6 ||
        (w.vertices.capacity < vertexCount * 6 && !Reserve<float>(w.vertices, vertexCount * 6 + 5, false)))
    {
        // An oversized mesh and a failed reserve are both reported as out of memory for this
        // display only. The blend for the same display is still tried.
        ReportDisplaySet(*request, NVAPI_OUT_OF_MEMORY, id, nullptr, kWarpFailed, log);
        return;
    }
    // Turned and mapped in a copy: the node stays as read, so no display's mesh is ever mapped twice.
    w.vertices.count = vertexCount * 6;
    // The array is reused across displays and only grows; its count is reset to this mesh's size
    // each time.
    float* v = static_cast<float*>(w.vertices.data);
    std::memcpy(v, node.warp.data, size_t(vertexCount * 6 * sizeof(float)));

    const GridLayout& layout = g.info->layout;
    // Positions turn from the rotation the file was written for to the grid's current desktop
    // rotation. The other four floats of each vertex stay as read.
    TurnFeatureMesh(v, vertexCount, w.list.header.desktopRotation, layout.desktopRotation);

    // A failure here or in the GPU lookup counts the display as failed without any driver call.
    const DisplayInfo* display = FindDisplayInfo(*w.config, id);
    if (!display || !(display->validBits & kDisplayValidScanout))
    {
        LogLine(log, "ERROR: Could not find extended display information for ID: \"%.1lu\"\r\n", id);
        ++request->errorCount;
        return;
    }
    // Copied: a refresh after the set may rewrite the record.
    const int32_t scanoutRotation = int32_t(display->scanout.sourceToTargetRotation);
    LogScanoutMatch(log, layout, display->scanout, id, position);

    NvPhysicalGpuHandle gpu = nullptr;
    if (NvAPI_SYS_GetPhysicalGpuFromDisplayId(id, &gpu) != 0)
    {
        LogLine(log, "ERROR: Could not determine GPU for ID: \"%.1lu\" failed\r\n", id);
        ++request->errorCount;
        return;
    }
    const int32_t corrections[2] = {request->overlapCorrectionH, request->overlapCorrectionV};
    // The GPU comparison tells PlaceMeshOnDesktop whether this display is on the reference
    // display's GPU. position is the display's index within its group of rows * columns entries.
    PlaceMeshOnDesktop(v, vertexCount, layout, position, gpu == g.gpu, scanoutRotation, corrections, g.originX,
                       g.originY);

    // int(vertexCount) fits an int because of the bound checked before the reserve.
    const NvAPI_Status status = SetDisplayWarping(id, v, int(vertexCount), g.textureRect);
    // Runs after the driver call whether it failed or not, before the outcome is reported.
    AfterDisplaySet(manager, w.config, *request, id);
    ReportDisplaySet(*request, status, id, "Information: Warping texture set for ID: \"%.1lu\"\r\n", kWarpFailed, log);
}

void BlendSteps(CNvDisplayManager& manager, ApplyWork& w, const ChosenGrid& g, const DisplayFeatureData& node,
                ApplyGridFeatureFileRequest* request, CTextBuffer* log)
{
    const uint32_t id = node.displayId;
    if (SectionCount(node.blend) == 0)
    {
        LogLine(log, "WARNING: No blending informations available for ID: \"%.1lu\"\r\n", id);
        return;
    }
    // s is the desktop rotation in the file's header and c the grid's current one. Both are signed
    // 64-bit values, so their difference cannot wrap.
    const int64_t s = w.list.header.desktopRotation;
    const int64_t c = g.info->layout.desktopRotation;
    const float* values = static_cast<const float*>(node.blend.data);
    uint32_t size[2] = {node.width, node.height};
    if (s != c)
    {
        const uint32_t source[2] = {node.width, node.height};
        // A file rotation above the current one turns the grid counter-clockwise by the
        // difference, and a lower one turns it clockwise. size receives the turned width and
        // height, which the driver call then uses.
        const bool turned = s > c ? RotateRgbGridCCW(w.blend, size, node.blend, source, QuarterTurns(s - c))
                                  : RotateRgbGridCW(w.blend, size, node.blend, source, QuarterTurns(c - s));
        if (!turned)
        {
            LogLine(log, "ERROR: Could not rotate blending texture for ID: \"%.1lu\"\r\n", id);
            ++request->errorCount;
            return;
        }
        // From here the values come from the reused w.blend rather than from the node.
        values = static_cast<const float*>(w.blend.data);
    }
    else if (SectionCount(node.blend) != uint64_t(node.width) * node.height * 3)
    {
        // The driver reads width * height triples: values that do not fill the grid never reach it.
        ReportDisplaySet(*request, NVAPI_INVALID_ARGUMENT, id, nullptr, kBlendFailed, log);
        return;
    }

    // values points either at the node's own blend section or at the turned copy in w.blend.
    const NvAPI_Status status = SetDisplayIntensity(id, size[0], size[1], const_cast<float*>(values));
    AfterDisplaySet(manager, w.config, *request, id);
    ReportDisplaySet(*request, status, id, "Information: Blending texture set for ID: \"%.1lu\"\r\n", kBlendFailed, log);
}

// The checks and the walk; the caller appends the result lines.
bool ApplyFile(CNvDisplayManager& manager, ApplyGridFeatureFileRequest* request, CTextBuffer* log, ApplyWork& w)
{
    // The configuration chosen by ApplyGridFeatureDataFile: the request's own, or the one fetched
    // into w.local.
    const CDisplaySetup& config = *w.config;
    const uint32_t needed = kSectionGrids | kSectionGridInfos | kSectionPaths | kSectionDisplays;
    // Grids and grid infos are indexed in parallel, so their counts must agree before RecordAt is
    // used with a shared index.
    if ((config.header.validMask & needed) != needed || SectionCount(config.grids) != SectionCount(config.gridInfos))
    {
        LogText(log, "ERROR: Missing Parameter\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }

    {
        // The raw file lives only in this block; after parsing, only the list is kept.
        CTextBuffer file;
        InitTextBuffer(file);
        bool loaded = LoadFileToBuffer(file, request->path);
        if (loaded)
        {
            const uint8_t* cursor = static_cast<const uint8_t*>(file.data);
            const uint8_t* end = cursor + file.count;
            // Bytes left over after the parsed list make the file unloadable, just as a short file
            // does.
            loaded = ReadFeatureDataList(w.list, &cursor, end) && cursor == end;
        }
        Release(file);
        if (!loaded)
        {
            ClearFeatureDataList(w.list);
            LogText(log, "ERROR: Could not load grid feature data file\r\n");
            request->status = kStatusNotLoadable;
            return false;
        }
    }
    const GridFeatureDataHeader& header = w.list.header;
    // A header with zero rows, columns or display size, or a file with no nodes, is refused before
    // any grid search.
    if (header.rows == 0 || header.columns == 0 || header.displayWidth == 0 || header.displayHeight == 0 ||
        w.list.count == 0)
    {
        LogText(log, "ERROR: Grid feature data are not suitable\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }
    if (log && Append(*log, "Options: "))
        AppendOptionNames(*log, request->options);

    const int32_t index = FindFeatureDataGrid(config, header);
    if (index < 0)
    {
        LogText(log, "ERROR: No matching grid topology found\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }
    ChosenGrid g{};
    g.grid = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config.grids, uint64_t(index));
    g.info = RecordAt<GridInfo>(config.gridInfos, uint64_t(index));
    const uint64_t n = uint64_t(g.grid->rows) * g.grid->columns;
    const uint32_t entries = GridEntryCount(*g.grid);
    uint32_t referenceDisplay = 0;
    // The grid's display entries must split into whole groups of rows * columns; otherwise no path
    // is looked up and the check below fails. For a 2 x 2 grid with 8 entries, the walk runs two
    // groups, starting at entries 0 and 4.
    if (n != 0 && entries != 0 && entries % n == 0)
        g.path = FindGridPath(config, *g.grid, &referenceDisplay);
    // The reference display found along with the path names the GPU that each display is later
    // compared with.
    if (!g.path || !g.path->sourceModeInfo || NvAPI_SYS_GetPhysicalGpuFromDisplayId(referenceDisplay, &g.gpu) != 0)
    {
        LogText(log, "ERROR: Missing Parameter\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }
    const NV_POSITION origin = g.path->sourceModeInfo->position;
    g.originX = float(origin.x) + 0.5f;
    g.originY = float(origin.y) + 0.5f;
    g.textureRect = NvSBox{origin.x, origin.y, 0, 0};

    // Each group holds one display per grid position p, so positions 0 to n - 1 are visited per
    // group. Entries past the last whole group are never visited.
    for (uint32_t group = 0; group + n <= entries; group += uint32_t(n))
    {
        for (uint32_t p = 0; p < n; ++p)
        {
            const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry = g.grid->displays[group + p];
            // Entries rejected by GridEntryCounts are skipped without counting as errors.
            if (!GridEntryCounts(*g.path, *g.info, entry))
                continue;
            const uint32_t id = entry.displayId;
            // Display ID 0 is never looked up and is reported as missing data.
            const DisplayFeatureData* node = id ? FindNode(w.list, id) : nullptr;
            if (!node || node->width == 0 || node->height == 0)
            {
                LogLine(log, "ERROR: Could not find display feature data for ID: \"%.1lu\"\r\n", id);
                ++request->errorCount;
                continue;
            }
            // Warp and blend are independent: a failed warp still lets the blend be set for the
            // same display.
            if (request->applyWarp)
                WarpSteps(manager, w, g, *node, p, request, log);
            if (request->applyBlend)
                BlendSteps(manager, w, g, *node, request, log);
        }
    }
    // Every display failed: nothing was set, so the file was not applied.
    const bool applied = request->changed || request->errorCount == 0;
    request->status = applied ? NVAPI_OK : NVAPI_ERROR;
    return applied;
}
} // namespace

int32_t FindFeatureDataGrid(const CDisplaySetup& config, const GridFeatureDataHeader& header)
{
    const uint64_t grids = SectionCount(config.grids);
    const uint64_t infos = SectionCount(config.gridInfos);
    // Bounds are checked against both arrays, so a header index past either one is rejected
    // instead of being read.
    auto matches = [&](uint64_t i) {
        if (i >= grids || i >= infos)
            return false;
        const auto& grid = *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config.grids, i);
        const auto& info = *RecordAt<GridInfo>(config.gridInfos, i);
        return grid.rows == header.rows && grid.columns == header.columns &&
               grid.displaySettings.width == header.displayWidth &&
               grid.displaySettings.height == header.displayHeight && info.layout.valid &&
               int64_t(info.layout.mosaicRotation) == int64_t(header.mosaicRotation);
    };
    // The header's stored index is tried first, so among several equal grids the one the file was
    // made for wins.
    if (header.gridIndex >= 0 && matches(uint64_t(header.gridIndex)))
        return header.gridIndex;
    // The scan stops at INT32_MAX, so any index found fits the int32_t return.
    for (uint64_t i = 0; i < grids && i <= uint64_t(INT32_MAX); ++i)
        if (matches(i))
            return int32_t(i);
    return -1;
}

void TurnFeatureMesh(float* vertices, uint64_t vertexCount, int64_t writtenFor, int64_t current)
{
    if (!vertices || vertexCount == 0 || writtenFor == current)
        return;
    // As a number of counter-clockwise quarter turns: 1, 2 or 3, else nothing.
    int ccw = 0;
    // Example: written for 1 and now 2, cw = QuarterTurns(1), and if that returns 1, ccw becomes
    // 3, the same turn expressed counter-clockwise.
    if (writtenFor > current)
        ccw = QuarterTurns(writtenFor - current);
    else if (const int cw = QuarterTurns(current - writtenFor))
        ccw = 4 - cw;
    if (ccw == 0)
        return;
    // The bounding box of all positions is measured first; each turn mirrors about it, so the mesh
    // keeps its place.
    float minX = vertices[0], maxX = vertices[0], minY = vertices[1], maxY = vertices[1];
    for (uint64_t i = 1; i < vertexCount; ++i)
    {
        const float x = vertices[i * 6], y = vertices[i * 6 + 1];
        if (x < minX)
            minX = x;
        if (x > maxX)
            maxX = x;
        if (y < minY)
            minY = y;
        if (y > maxY)
            maxY = y;
    }
    // X - x mirrors x within [minX, maxX]. For x in [0, 10] and y in [0, 4], X = 10, and case 1
    // moves (2, 1) to (1, 8).
    const float X = minX + maxX;
    const float Y = minY + maxY;
    for (uint64_t i = 0; i < vertexCount; ++i)
    {
        float* v = vertices + i * 6;
        const float x = v[0], y = v[1];
        switch (ccw)
        {
        case 1: v[0] = y; v[1] = X - x; break;
        case 2: v[0] = X - x; v[1] = Y - y; break;
        case 3: v[0] = Y - y; v[1] = x; break;
        }
    }
}

bool ApplyGridFeatureDataFile(CNvDisplayManager& manager, ApplyGridFeatureFileRequest* request, CTextBuffer* log)
{
    // A refusal by StartGridRequest returns at once, with no result line appended.
    if (!StartGridRequest(manager, request))
        return false;
    // The path must be non-empty and terminated inside its 260-byte field, and at least one of
    // warp and blend must be asked for.
    if (request->path[0] == '\0' || std::memchr(request->path, 0, sizeof request->path) == nullptr ||
        (!request->applyWarp && !request->applyBlend))
    {
        request->status = kStatusInvalidArgument;
        return false;
    }
    ApplyWork w;
    w.config = request->config;
    if (!w.config)
    {
        int32_t status = 0;
        // If the configuration fetched here lacks the needed sections, ApplyFile's section check
        // refuses it.
        manager.GetDesktopConfiguration(&w.local, kRequestMaskWarpBlend, &status);
        w.config = &w.local;
    }
    const bool result = ApplyFile(manager, request, log, w);
    // Result lines are appended after every outcome of ApplyFile, refusals included.
    if (log)
        AppendResult(*log, kOpApplyGridFeatureDataFile, result, request->errorCount, &request->status);
    return result;
}
