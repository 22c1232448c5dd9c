// Changing the overlaps of Mosaic grids, with the neighbouring desktops moved beside resized grids.
#include "engine/Overlap.h"

#include "engine/DesktopRects.h"
#include "engine/DisplayManager.h"
#include "engine/GridLayout.h"
#include "engine/LogTexts.h"
#include "platform/nvapi/nvapi.h"
#include "platform/win/DisplaySettings.h"
#include "platform/win/SysTime.h"

#include <cstring>

namespace
{
// Values stored in request->status by these operations; a failed driver call stores the NvAPI
// status instead.
constexpr int32_t kStatusNotInitialized = -4;
constexpr int32_t kStatusInvalidArgument = -5;
constexpr int32_t kStatusNotFound = -121;
constexpr int32_t kStatusOutOfMemory = -130;

// Logging is optional everywhere in this file: a null log writes nothing, and a failed append does
// not change the operation's result.
void Text(CTextBuffer* log, const char* text)
{
    if (log)
        Append(*log, text); // a line that cannot be appended is dropped
}

// Clamps the record's displayCount to the size of its displays array so later loops never index
// past it.
uint32_t EntryCount(const NV_MOSAIC_GRID_TOPO_V2& grid)
{
    return grid.displayCount < NV_MOSAIC_MAX_DISPLAYS ? grid.displayCount : NV_MOSAIC_MAX_DISPLAYS;
}

bool IsQuarterTurn(int32_t rotation)
{
    return rotation == kRotate90 || rotation == kRotate270;
}

bool PathHasTarget(const NV_DISPLAYCONFIG_PATH_INFO_V2& p, uint32_t displayId)
{
    if (p.targetInfoCount == 0 || !p.targetInfo)
        return false;
    for (uint32_t t = 0; t < p.targetInfoCount; ++t)
        if (p.targetInfo[t].displayId == displayId)
            return true;
    return false;
}

// Working copies of one ClearOverlap or SetOverlap call, freed on every way out.
struct OverlapWork
{
    // Holds the fetched configuration when the request brings none; config then points here, and
    // both live and die together in one OverlapWork.
    CDisplaySetup local;
    const CDisplaySetup* config = nullptr;
    CRecordArray grids;
    CRecordArray paths;
    CRecordArray layouts;
    // Set by UpdateSourceResolution when any source mode's size changes; Finish then hands the
    // layouts on so neighbouring desktops are moved.
    bool resolutionChanged = false;

    OverlapWork()
    {
        InitRecordArray<NV_MOSAIC_GRID_TOPO_V2>(grids);
        InitRecordArray<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths);
        InitRecordArray<GridLayout>(layouts);
    }
    ~OverlapWork()
    {
        // Paths are released with the routine that pairs with CopyPathInfos, grids and layouts
        // with the plain Release.
        ReleasePathInfos(paths);
        Release(grids);
        Release(layouts);
    }
    // Copying is disabled, so each working set is released by exactly one destructor.
    OverlapWork(const OverlapWork&) = delete;
    OverlapWork& operator=(const OverlapWork&) = delete;

    NV_MOSAIC_GRID_TOPO_V2& Grid(uint64_t i) { return *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(grids, i); }
    GridLayout& Layout(uint64_t i) { return *RecordAt<GridLayout>(layouts, i); }
    // Valid only after PrepareWork has set config; index i pairs with Grid(i) because PrepareWork
    // requires equal section counts.
    const GridInfo& Info(uint64_t i) const { return *RecordAt<GridInfo>(config->gridInfos, i); }
};

// Gives the path of a resized grid the grid's new Mosaic size. Counts an error when the grid has
// no valid layout, no display entry, no path or a path without a source mode.
void UpdateSourceResolution(OverlapWork& w, uint64_t g, uint32_t* errorCount)
{
    const NV_MOSAIC_GRID_TOPO_V2& grid = w.Grid(g);
    const GridLayout& layout = w.Layout(g);
    const uint32_t entries = EntryCount(grid);
    if (!layout.valid || entries == 0 || w.paths.count == 0)
    {
        ++*errorCount;
        return;
    }
    NV_DISPLAYCONFIG_PATH_INFO_V2* path = nullptr;
    // Takes the first path, in path order, whose targets include any display entry of the grid.
    for (uint64_t p = 0; p < w.paths.count && !path; ++p)
    {
        auto* candidate = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(w.paths, p);
        for (uint32_t e = 0; e < entries && !path; ++e)
            if (PathHasTarget(*candidate, grid.displays[e].displayId))
                path = candidate;
    }
    if (!path || !path->sourceModeInfo)
    {
        ++*errorCount;
        return;
    }
    // The Mosaic size (after the grid's rotation, before the desktop's) is what the source mode holds.
    NV_RESOLUTION& res = path->sourceModeInfo->resolution;
    const uint32_t width = uint32_t(layout.mosaicWidth);
    const uint32_t height = uint32_t(layout.mosaicHeight);
    // The flag is raised only on a real size change, so a grid whose Mosaic size stays put does
    // not trigger a desktop rearrangement.
    if (res.width != width || res.height != height)
    {
        res.width = width;
        res.height = height;
        w.resolutionChanged = true;
    }
}

// Common start of ClearOverlap and SetOverlap: the configuration and the working copies.
// False with the request's status set.
bool PrepareWork(CNvDisplayManager& manager, OverlapRequest* request, OverlapWork& w)
{
    w.config = request->config;
    // With no configuration in the request, the current one is fetched with the overlap request
    // mask and used instead.
    if (!w.config)
    {
        manager.GetDesktopConfiguration(&w.local, kRequestMaskOverlap, nullptr);
        w.config = &w.local;
    }
    const CDisplaySetup& c = *w.config;
    const uint64_t n = SectionCount(c.grids);
    // Requires at least one grid, one grid info per grid and all three lowest section bits set;
    // otherwise nothing is copied.
    if (n == 0 || SectionCount(c.gridInfos) != n || (c.header.validMask & 7) != 7)
    {
        request->status = kStatusInvalidArgument;
        return false;
    }
    if (!Assign(w.grids, c.grids) || !CopyPathInfos(w.paths, c.paths) || !Reserve<GridLayout>(w.layouts, n, false))
    {
        request->status = kStatusOutOfMemory;
        return false;
    }
    // Counts are set by hand after the copies and the reservation so all three arrays index the
    // same n grids.
    w.grids.count = n;
    w.layouts.count = n; // zero-initialised by the layout's constructor
    return true;
}

// Steps after the per-grid work: nothing changed, or activate the copies.
bool Finish(CNvDisplayManager& manager, OverlapRequest* request, OverlapWork& w, bool anyChanged, CTextBuffer* log)
{
    // No grid changed: success with status 0 and no driver call at all.
    if (!anyChanged)
    {
        request->status = 0;
        return true;
    }
    // Layouts are passed only when a source mode's size changed, which is the only case where
    // desktops are rearranged.
    const bool ok = manager.ActivateGridConfiguration(&request->changed, w.grids, w.paths,
                                                      w.resolutionChanged ? &w.layouts : nullptr, request->options,
                                                      request->sleepMs, log, &request->status);
    if (ok)
        request->status = 0;
    return ok;
}

// Writes the status and result lines, then returns the result unchanged so callers can return it
// directly.
bool Result(CTextBuffer* log, const char* name, bool result, const OverlapRequest* request)
{
    if (log)
        AppendResult(*log, name, result, request->errorCount, &request->status);
    return result;
}

bool ZeroOverlaps(NV_MOSAIC_GRID_TOPO_V2& grid)
{
    bool changed = false;
    const uint32_t entries = EntryCount(grid);
    for (uint32_t e = 0; e < entries; ++e)
    {
        NV_MOSAIC_GRID_TOPO_DISPLAY_V2& d = grid.displays[e];
        // The comparison runs before the writes; grids already at zero report false and so cause
        // no activation.
        changed = changed || d.overlapX != 0 || d.overlapY != 0;
        d.overlapX = 0;
        d.overlapY = 0;
    }
    return changed;
}

const GridLayout* FindLayout(const CRecordArray& layouts, uint32_t displayId)
{
    for (uint64_t i = 0; i < layouts.count; ++i)
    {
        const GridLayout* l = RecordAt<GridLayout>(layouts, i);
        if (l->displayId == displayId)
            return l;
    }
    return nullptr;
}

const DesktopRect* FindRect(const DesktopRectList& list, int32_t displayId)
{
    for (uint64_t i = 0; i < list.rects.count; ++i)
        if (DesktopRectAt(list, i)->displayId == displayId)
            return DesktopRectAt(list, i);
    return nullptr;
}

// Moves the desktops beside resized grids: rectangles from the paths, the new sizes from the
// layouts, the arranger's shifts back into the source modes.
void RearrangeDesktops(CRecordArray& paths, const CRecordArray& layouts)
{
    DesktopRectList list;
    InitDesktopRectList(list);
    uint64_t skipped = 0;
    const auto* records = static_cast<const NV_DISPLAYCONFIG_PATH_INFO_V2*>(paths.data);
    // Proceeds only when every path became a rectangle (result 1, none skipped); otherwise the
    // source-mode positions stay as they were.
    if (BuildDesktopRects(list, &skipped, records, paths.count) == 1 && skipped == 0)
    {
        for (uint64_t i = 0; i < list.rects.count; ++i)
        {
            DesktopRect* r = DesktopRectAt(list, i);
            // Rectangles with displayId -1 are kept at their current size.
            if (r->displayId == -1)
                continue;
            if (const GridLayout* l = FindLayout(layouts, uint32_t(r->displayId)))
            {
                // The desktop size, after both the grid and the desktop rotation, is what the grid
                // occupies on the desktop.
                r->width = l->desktopWidth;
                r->height = l->desktopHeight;
            }
        }
        // Shifts are written back only when arranging succeeds, and only to paths whose first
        // target belongs to a grid layout; the new origin is the old one plus the shift, e.g. x
        // 1920 with dx -80 gives 1840.
        if (ArrangeDesktopRects(list) == 1)
            for (uint64_t p = 0; p < paths.count; ++p)
            {
                auto* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths, p);
                if (path->targetInfoCount == 0 || !path->targetInfo || !path->sourceModeInfo)
                    continue;
                const uint32_t id = path->targetInfo[0].displayId;
                const DesktopRect* r = FindRect(list, int32_t(id));
                if (!r || !FindLayout(layouts, id))
                    continue;
                path->sourceModeInfo->position.x = r->x + r->dx;
                path->sourceModeInfo->position.y = r->y + r->dy;
            }
    }
    ReleaseDesktopRects(list);
}
} // namespace

// A valid layout wins; otherwise a Windows display orientation of 1 to 3 is taken as the same
// driver code (2 gives 180 degrees) and other orientations as 0; with no orientation at all the
// result is kRotateUnknown.
int32_t GridDesktopRotation(const GridInfo& info)
{
    if (info.layout.valid)
        return info.layout.desktopRotation;
    if ((info.flags & kGridInfoDevModeValid) && (info.devMode.dmFields & DM_DISPLAYORIENTATION))
    {
        const uint32_t o = info.devMode.dmDisplayOrientation;
        return (o == 1 || o == 2 || o == 3) ? int32_t(o) : 0;
    }
    return kRotateUnknown;
}

bool CNvDisplayManager::ClearOverlap(OverlapRequest* request, CTextBuffer* log)
{
    BeginRequest(request);
    // An uninitialised manager returns before any result line is logged.
    if (!initialized)
    {
        request->status = kStatusNotInitialized;
        return false;
    }
    OverlapWork w;
    if (!PrepareWork(*this, request, w))
        return Result(log, kOpClearOverlap, false, request);

    bool anyChanged = false;
    for (uint64_t g = 0; g < w.grids.count; ++g)
    {
        const GridInfo& info = w.Info(g);
        NV_MOSAIC_GRID_TOPO_V2& grid = w.Grid(g);
        const int32_t rotation = GridDesktopRotation(info);
        // Only overlap grids are cleared; other grids just get a layout for the desktop
        // rearrangement, and a layout that cannot be built there counts as an error.
        if (info.features & kGridFeatureOverlap)
        {
            const bool changed = ZeroOverlaps(grid);
            // Built after zeroing so the layout's Mosaic size is the one without overlaps; a
            // failed build here is counted later by UpdateSourceResolution through the invalid
            // layout.
            BuildGridLayoutFromTopo(&w.Layout(g), &grid, rotation, info.displayId);
            if (changed)
            {
                anyChanged = true;
                UpdateSourceResolution(w, g, &request->errorCount);
            }
        }
        else if (!BuildGridLayoutFromTopo(&w.Layout(g), &grid, rotation, info.displayId))
        {
            ++request->errorCount;
        }
    }
    const bool ok = Finish(*this, request, w, anyChanged, log);
    return Result(log, kOpClearOverlap, ok, request);
}

bool CNvDisplayManager::SetOverlap(OverlapRequest* request, const int32_t* colOverlaps, const int32_t* rowOverlaps,
                                   CTextBuffer* log)
{
    BeginRequest(request);
    if (!initialized)
    {
        request->status = kStatusNotInitialized;
        return false;
    }
    // The key selects the grid by its displayId; 0 is rejected before anything is fetched.
    if (request->key == 0)
    {
        request->status = kStatusInvalidArgument;
        return false;
    }
    OverlapWork w;
    if (!PrepareWork(*this, request, w))
        return Result(log, kOpSetOverlap, false, request);

    bool anyChanged = false;
    for (uint64_t g = 0; g < w.grids.count; ++g)
    {
        const GridInfo& info = w.Info(g);
        NV_MOSAIC_GRID_TOPO_V2& grid = w.Grid(g);
        GridLayout& layout = w.Layout(g);
        const int32_t rotation = GridDesktopRotation(info);
        // Grids with another displayId, and clone grids, keep their overlaps and only get a
        // layout.
        if (info.displayId != uint32_t(request->key) || (info.features & kGridFeatureClone))
        {
            if (!BuildGridLayoutFromTopo(&layout, &grid, rotation, info.displayId))
                ++request->errorCount;
            continue;
        }

        const uint32_t rows = grid.rows;
        const uint32_t cols = grid.columns;
        const uint64_t cells = uint64_t(rows) * cols;
        const uint32_t entries = EntryCount(grid);
        const int32_t mosaicRotation = grid.displays[0].rotation;
        // A grid that fails these checks or cannot be laid out ends the whole request at once,
        // with no driver call for any grid.
        if (cells == 0 || entries == 0 || grid.displayCount % cells != 0 ||
            !BuildGridLayout(&layout, int32_t(grid.displaySettings.width), int32_t(grid.displaySettings.height),
                             mosaicRotation, rotation, rows, cols, colOverlaps, rowOverlaps, uint32_t(request->key)))
        {
            request->status = kStatusNotInitialized;
            return Result(log, kOpSetOverlap, false, request);
        }
        bool changed = false;
        for (uint32_t e = 0; e < entries; ++e)
        {
            // Entries past rows * cols wrap around, so entry e and entry e + cells get the same
            // overlaps. Example: a 2 x 3 grid with 12 entries sends entry 8 to position 2, row 0,
            // column 2.
            const uint32_t pos = uint32_t(e % cells);
            const uint32_t r = pos / cols;
            const uint32_t c = pos % cols;
            int32_t x = layout.colOverlap[c];
            int32_t y = layout.rowOverlap[r];
            // Under a 90 or 270 degree grid rotation the axes swap: a column overlap of 40 at
            // column 1 becomes that entry's overlapY.
            if (IsQuarterTurn(mosaicRotation))
            {
                x = layout.rowOverlap[r];
                y = layout.colOverlap[c];
            }
            NV_MOSAIC_GRID_TOPO_DISPLAY_V2& d = grid.displays[e];
            changed = changed || d.overlapX != x || d.overlapY != y;
            d.overlapX = x;
            d.overlapY = y;
        }
        if (changed)
        {
            anyChanged = true;
            UpdateSourceResolution(w, g, &request->errorCount);
        }
    }
    const bool ok = Finish(*this, request, w, anyChanged, log);
    return Result(log, kOpSetOverlap, ok, request);
}

bool CNvDisplayManager::SetUniformOverlap(OverlapRequest* request, int32_t x, int32_t y, CTextBuffer* log)
{
    BeginRequest(request);
    if (!initialized)
    {
        request->status = kStatusNotInitialized;
        return false;
    }
    // Unlike SetOverlap, a configuration is required here, since the grid's stored layout supplies
    // the row and column counts.
    if (request->key == 0 || !request->config)
    {
        request->status = kStatusInvalidArgument;
        return false;
    }
    const CDisplaySetup& c = *request->config;
    const GridInfo* info = nullptr;
    // A key of -1 matches no grid and ends in kStatusNotFound.
    if (request->key != -1 && (c.header.validMask & kSectionGridInfos))
    {
        const uint64_t n = SectionCount(c.gridInfos);
        for (uint64_t i = 0; i < n && !info; ++i)
            if (RecordAt<GridInfo>(c.gridInfos, i)->displayId == uint32_t(request->key))
                info = RecordAt<GridInfo>(c.gridInfos, i);
    }
    if (!info || !info->layout.valid)
    {
        request->status = kStatusNotFound;
        return Result(log, kOpSetOverlap, false, request);
    }
    const GridLayout& layout = info->layout;
    // Swaps x and y when exactly one of the two rotations is a quarter turn: grid 90 with desktop
    // 0 swaps, grid 90 with desktop 270 does not.
    if (IsQuarterTurn(layout.mosaicRotation) != IsQuarterTurn(layout.desktopRotation))
    {
        const int32_t t = x;
        x = y;
        y = t;
    }
    // Entry 0 stays 0 as the overlap arrays require; with 3 columns and x = 50 the column array
    // becomes {0, 50, 50, 0, ...}.
    int32_t cols[kOverlapArraySize] = {};
    int32_t rows[kOverlapArraySize] = {};
    const uint32_t colCount = layout.cols < kOverlapArraySize ? layout.cols : kOverlapArraySize;
    const uint32_t rowCount = layout.rows < kOverlapArraySize ? layout.rows : kOverlapArraySize;
    if (x != 0)
        for (uint32_t k = 1; k < colCount; ++k)
            cols[k] = x;
    if (y != 0)
        for (uint32_t k = 1; k < rowCount; ++k)
            rows[k] = y;
    // SetOverlap begins the request again and writes the final status and result lines itself.
    return SetOverlap(request, cols, rows, log);
}

bool CNvDisplayManager::ActivateGridConfiguration(uint32_t* changed, CRecordArray& grids, CRecordArray& paths,
                                                  const CRecordArray* layouts, ApplyOptions options,
                                                  uint32_t sleepMs, CTextBuffer* log, int32_t* status)
{
    const uint32_t pathFlags = PathFlagsFromOptions(options);
    const uint32_t finalPathFlags = FinalPathFlagsFromOptions(options);
    const uint32_t gridFlags = GridFlagsFromOptions(options);
    const bool reload = DriverReloadFromOptions(options);
    const NvU32 gridCount = NvU32(grids.count);
    auto* gridRecords = static_cast<NV_MOSAIC_GRID_TOPO_V2*>(grids.data);
    // The driver-reload choice from the options is stamped on every grid record before validation
    // sees them.
    for (NvU32 g = 0; g < gridCount; ++g)
        gridRecords[g].driverReloadAllowed = reload;

    auto setStatus = [status](NvAPI_Status s) {
        if (status)
            *status = s;
    };

    CRecordArray statuses;
    InitRecordArray<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses);
    // Validation runs only when the status array could be reserved; if the reservation fails,
    // activation goes ahead unvalidated.
    if (gridCount != 0 && Reserve<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, gridCount, false))
    {
        // Each status record is zeroed and then given its version, as versioned NvAPI structures
        // require.
        std::memset(statuses.data, 0, size_t(statuses.byteCapacity));
        for (NvU32 g = 0; g < gridCount; ++g)
            RecordAt<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, g)->version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
        statuses.count = gridCount;
        Text(log, "INFORMATION: Validate new Mosaic configuration\r\n");
        const NvAPI_Status rc = NvAPI_Mosaic_ValidateDisplayGrids(
            gridFlags, gridRecords, static_cast<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1*>(statuses.data), gridCount);
        // The per-grid statuses are logged before the result code is checked, so a refused layout
        // still shows its problems.
        if (log)
            AppendTopoStatus(*log, statuses);
        Release(statuses);
        if (rc != 0)
        {
            setStatus(rc);
            return false;
        }
    }

    Text(log, "INFORMATION: Activate new Mosaic configuration\r\n");
    NvAPI_Status rc = NvAPI_Mosaic_SetDisplayGrids(gridRecords, gridCount, gridFlags);
    // The change is reported and the wait is taken as soon as the grids are set, even when the
    // call fails.
    if (changed)
        *changed = 1;
    Sleep(sleepMs);
    if (rc != 0)
    {
        setStatus(rc);
        return false;
    }

    if (layouts)
        RearrangeDesktops(paths, *layouts);

    const NvU32 pathCount = NvU32(paths.count);
    auto* pathRecords = static_cast<NV_DISPLAYCONFIG_PATH_INFO_V2*>(paths.data);
    Text(log, "INFORMATION: Validate formally used OS desktop configuration\r\n");
    // The desktop paths are first only validated; the real set is made only when validation
    // returns 0.
    rc = NvAPI_DISP_SetDisplayConfig(pathCount, pathRecords, pathFlags | kPathFlagValidateOnly);
    if (rc != 0)
    {
        setStatus(rc);
        return false;
    }
    Text(log, "INFORMATION: Activate formally used OS desktop configuration\r\n");
    rc = NvAPI_DISP_SetDisplayConfig(pathCount, pathRecords, pathFlags | finalPathFlags);
    if (changed)
        *changed = 1;
    Sleep(sleepMs);
    // The final status is stored even when it is 0, and changed is set whatever the call returned.
    setStatus(rc);
    return rc == 0;
}
