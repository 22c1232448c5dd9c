// Making a saved configuration live again: Mosaic grids first, then the operating system's paths.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/LogTexts.h"
#include "engine/Requests.h"
#include "platform/nvapi/nvapi.h"
#include "platform/win/SysTime.h"

#include <cstring>

namespace
{
// Status values this file writes itself, next to the codes returned by the driver calls; 0 means
// success everywhere in this file.
constexpr int32_t kStatusError = -1;
constexpr int32_t kStatusInvalidArgument = -5;
constexpr int32_t kStatusNotInitialized = -4;
constexpr int32_t kStatusOutOfMemory = -130;

// Caps the stored count at the array size, so loops over displays stay inside the displays array
// even when displayCount is larger.
uint32_t EntryCount(const NV_MOSAIC_GRID_TOPO_V2& grid)
{
    return grid.displayCount < NV_MOSAIC_MAX_DISPLAYS ? grid.displayCount : NV_MOSAIC_MAX_DISPLAYS;
}

// Reads the 32-bit word stored immediately before displays, so that two grids can compare it as
// one value; memcpy avoids any alignment or aliasing concern.
uint32_t FlagWord(const NV_MOSAIC_GRID_TOPO_V2& grid)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(&grid) + offsetof(NV_MOSAIC_GRID_TOPO_V2, displays) - 4, 4);
    return w;
}

bool HasTargets(const NV_DISPLAYCONFIG_PATH_INFO_V2& p)
{
    return p.targetInfoCount != 0 && p.targetInfo != nullptr;
}

// Any target of the path counts, not only the first.
bool PathHasTarget(const NV_DISPLAYCONFIG_PATH_INFO_V2& p, uint32_t displayId)
{
    if (!HasTargets(p))
        return false;
    for (uint32_t t = 0; t < p.targetInfoCount; ++t)
        if (p.targetInfo[t].displayId == displayId)
            return true;
    return false;
}

// Two grids fit when their headers, that word and displaySettings match byte for byte and their
// display entries match as a multiset; taken is caller scratch with room for
// NV_MOSAIC_MAX_DISPLAYS flags.
bool GridsFit(const NV_MOSAIC_GRID_TOPO_V2& a, const NV_MOSAIC_GRID_TOPO_V2& b, bool* taken)
{
    if (a.version != b.version || a.rows != b.rows || a.columns != b.columns || a.displayCount != b.displayCount ||
        FlagWord(a) != FlagWord(b) || std::memcmp(&a.displaySettings, &b.displaySettings, sizeof(a.displaySettings)))
        return false;
    // displayCount already matched, so n is the same for both grids.
    const uint32_t n = EntryCount(a);
    for (uint32_t k = 0; k < n; ++k)
        taken[k] = false;
    // Entry order inside a grid does not matter; every field of an entry does.
    for (uint32_t i = 0; i < n; ++i)
    {
        bool paired = false;
        // Each entry of b pairs at most once: a = {X, X} against b = {X, Y} fails because the
        // second X finds only Y untaken, while a = {X, Y} against b = {Y, X} fits.
        for (uint32_t k = 0; k < n && !paired; ++k)
            if (!taken[k] && !std::memcmp(&a.displays[i], &b.displays[k], sizeof(a.displays[i])))
                taken[k] = paired = true;
        if (!paired)
            return false;
    }
    return true;
}

// The log and status of one Apply run.
struct ApplyRun
{
    // May be null; then nothing is logged, but status is still kept.
    CTextBuffer* log;
    // The latest status of the run; Apply starts it at kStatusError and copies it out at the end.
    int32_t status;

    void Text(const char* text)
    {
        if (log)
            Append(*log, text); // a line that cannot be appended is dropped
    }
    void Topo(const CRecordArray& statuses)
    {
        if (log)
            AppendTopoStatus(*log, statuses);
    }
};

// Leaves statuses holding exactly count zeroed records, each with its NVAPI version set, and
// reuses existing capacity; false only when growing fails.
bool PrepareStatuses(CRecordArray& statuses, uint64_t count)
{
    if (statuses.capacity < count && !Reserve<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, count, false))
        return false;
    std::memset(statuses.data, 0, size_t(count * sizeof(NV_MOSAIC_DISPLAY_TOPO_STATUS_V1)));
    for (uint64_t i = 0; i < count; ++i)
        RecordAt<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, i)->version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
    statuses.count = count;
    return true;
}

// Validates and then sets the grids of list; false with the failing status in run.
bool ValidateAndSetGrids(ApplyRun& run, CRecordArray& list, CRecordArray& statuses, uint32_t flags,
                         const char* setText, uint32_t sleepMs)
{
    // statuses must already hold list.count records; both callers run PrepareStatuses first.
    const NvU32 count = NvU32(list.count);
    run.status = NvAPI_Mosaic_ValidateDisplayGrids(flags, RecordAt<NV_MOSAIC_GRID_TOPO_V2>(list, 0),
                                                   RecordAt<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, 0), count);
    // The per-grid statuses are logged before the result is checked, so they reach the log for a
    // failed validation too.
    run.Topo(statuses);
    if (run.status != 0)
        return false;
    run.Text(setText);
    run.status = NvAPI_Mosaic_SetDisplayGrids(RecordAt<NV_MOSAIC_GRID_TOPO_V2>(list, 0), count, flags);
    Sleep(sleepMs); // also after a failing set: the driver may have begun the change
    return run.status == 0;
}

// One grid per display of every current group, with the single-display grids as they are.
// Returns false when out of memory; groups counts the grids of more than one display.
bool BuildReleaseGrids(const CDisplaySetup& current, bool reload, CRecordArray& list, uint32_t* groups)
{
    *groups = 0;
    // Appends to list without clearing it. Example: a current 2x1 group of A and B plus a 1x1 grid
    // of C gives three 1x1 grids A, B and C, with groups = 1.
    const uint64_t n = SectionCount(current.grids);
    for (uint64_t g = 0; g < n; ++g)
    {
        const NV_MOSAIC_GRID_TOPO_V2& grid = *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(current.grids, g);
        const uint32_t entries = EntryCount(grid);
        if (entries == 0)
            continue;
        if (entries == 1)
        {
            // A single-display grid keeps all of its fields; only the reload flag is set.
            NV_MOSAIC_GRID_TOPO_V2 copy = grid;
            copy.driverReloadAllowed = reload;
            if (!AppendRecord(list, copy))
                return false;
            continue;
        }
        ++*groups;
        for (uint32_t e = 0; e < entries; ++e)
        {
            NV_MOSAIC_GRID_TOPO_V2 single;
            // Zeroed first so that every field not set below is 0 in each split grid; only the
            // settings and each display's rotation carry over from the group.
            std::memset(&single, 0, sizeof(single));
            single.version = NV_MOSAIC_GRID_TOPO_VER;
            single.rows = 1;
            single.columns = 1;
            single.displayCount = 1;
            single.driverReloadAllowed = reload;
            single.displaySettings = grid.displaySettings;
            single.displays[0].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
            single.displays[0].displayId = grid.displays[e].displayId;
            single.displays[0].rotation = grid.displays[e].rotation;
            if (!AppendRecord(list, single))
                return false;
        }
    }
    return true;
}

// One path per saved display that is active and connected. False when out of memory.
bool BuildActivationPaths(const CDisplaySetup& target, CRecordArray& list)
{
    uint32_t primaryId = 0;
    // The primary comes from the first saved path whose source mode is the GDI primary, using that
    // path's first target; 0 stands for none found.
    if (target.header.validMask & kSectionPaths)
    {
        const uint64_t n = SectionCount(target.paths);
        for (uint64_t i = 0; i < n && primaryId == 0; ++i)
        {
            const NV_DISPLAYCONFIG_PATH_INFO_V2& p = *RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(target.paths, i);
            if (HasTargets(p) && p.sourceModeInfo && p.sourceModeInfo->bGDIPrimary)
            {
                primaryId = p.targetInfo[0].displayId;
                break;
            }
        }
    }

    const uint64_t displays = SectionCount(target.displays);
    for (uint64_t i = 0; i < displays; ++i)
    {
        const DisplayInfo& d = *RecordAt<DisplayInfo>(target.displays, i);
        // Displays that are inactive or disconnected get no path.
        if (!d.ids.isActive || !d.ids.isConnected)
            continue;
        const bool withTiming = (d.validBits & kDisplayValidTiming) != 0;
        NV_DISPLAYCONFIG_PATH_INFO_V2 blank;
        std::memset(&blank, 0, sizeof(blank));
        blank.version = NV_DISPLAYCONFIG_PATH_INFO_VER;
        // The blank record is appended first and the pointer is fetched from list afterwards, so
        // the buffers belong to the stored record; ReleasePathInfos in Apply frees them even when
        // this function returns false.
        if (!AppendRecord(list, blank))
            return false;
        auto* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(list, list.count - 1);
        if (!AllocPathInfo(path, true, 1, withTiming, false, withTiming))
            return false;
        NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& t = path->targetInfo[0];
        t.displayId = d.ids.displayId;
        // details and sourceModeInfo are filled only when withTiming is set, the flag also passed
        // to AllocPathInfo; without timing, the path names only the display.
        if (!withTiming)
            continue;
        const NV_MOSAIC_GRID_TOPO_V2* grid = nullptr;
        int32_t gridIndex = -1;
        const NV_DISPLAYCONFIG_PATH_INFO_V2* gridPath = nullptr;
        NV_ROTATE rotation = NV_ROTATE_0;
        // The rotation is taken from the display's entry in the saved grid that contains it, and
        // stays NV_ROTATE_0 when no grid contains it.
        if (target.FindGridAndPath(d.ids.displayId, &grid, &gridIndex, &gridPath) && grid)
        {
            const uint32_t entries = EntryCount(*grid);
            for (uint32_t e = 0; e < entries; ++e)
                if (grid->displays[e].displayId == d.ids.displayId)
                {
                    rotation = grid->displays[e].rotation;
                    break;
                }
        }
        t.details->rotation = rotation;
        t.details->scaling = NV_SCALING_GPU_SCALING_TO_NATIVE;
        t.details->refreshRate1K = d.timing.rrx1k;
        t.details->timingOverride = NV_TIMING_OVERRIDE_CUST;
        t.details->timing = d.timing;
        NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1& mode = *path->sourceModeInfo;
        mode.resolution.width = d.timing.HVisible;
        mode.resolution.height = d.timing.VVisible;
        mode.resolution.colorDepth = 32;
        mode.bGDIPrimary = d.ids.displayId == primaryId ? 1 : 0;
    }

    // If the saved primary got no path, for example because that display is now inactive, the
    // first path with a source mode is made primary, so one is named whenever any path has a
    // source mode.
    bool anyPrimary = false;
    for (uint64_t i = 0; i < list.count; ++i)
    {
        const auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(list, i);
        if (p->sourceModeInfo && p->sourceModeInfo->bGDIPrimary)
            anyPrimary = true;
    }
    for (uint64_t i = 0; i < list.count && !anyPrimary; ++i)
    {
        auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(list, i);
        if (p->sourceModeInfo)
        {
            p->sourceModeInfo->bGDIPrimary = 1;
            anyPrimary = true;
        }
    }
    return true;
}

// Steps of Apply after the topology check; false with the status in run.
bool ApplyChangedTopology(ApplyRun& run, const CDisplaySetup& target, const CDisplaySetup& current,
                          ApplyOptions options, uint32_t sleepMs, CRecordArray& gridList, CRecordArray& statuses,
                          CRecordArray& activation)
{
    const bool reload = DriverReloadFromOptions(options);
    const uint32_t pathFlags = PathFlagsFromOptions(options);
    // With kOptCompleteNewConfig, the current groups are split and the saved set of active
    // displays is applied before the saved grids; without it, only the saved grids are set.
    if (options & kOptCompleteNewConfig)
    {
        // Without a known current grid section nothing can be split, so the run goes on after a
        // warning.
        if (!(current.header.validMask & kSectionGrids))
        {
            run.Text("WARNING: No current Mosaic Group configuration available.\r\n"
                     "         This can lead to problems.\r\n");
        }
        else
        {
            uint32_t groups = 0;
            if (!BuildReleaseGrids(current, reload, gridList, &groups))
            {
                run.status = kStatusOutOfMemory;
                return false;
            }
            // The release runs only when some current grid spans more than one display; grids that
            // already have a single display need no split.
            if (gridList.count != 0 && groups != 0)
            {
                run.Text("INFORMATION: Mosaic Group(s)/Clone Display(s) detected.\r\n"
                         "             The Mosaic Group(s)/Clone Display(s) currently set will be released.\r\n"
                         "INFORMATION: Validate release of Mosaic Group(s)/Clone Display(s) currently set\r\n");
                if (!PrepareStatuses(statuses, gridList.count))
                {
                    run.status = kStatusOutOfMemory;
                    return false;
                }
                // The release uses flags 0; the option-derived grid flags are used only for the
                // final set below.
                if (!ValidateAndSetGrids(run, gridList, statuses, 0,
                                         "INFORMATION: Release Mosaic Group(s)/Clone Display(s) currently set\r\n",
                                         sleepMs))
                    return false;
            }
        }

        if (SectionCount(target.displays) == 0)
        {
            run.Text("WARNING: No Display configurations available.\r\n"
                     "         This can lead to problems.\r\n");
        }
        else
        {
            run.Text("INFORMATION: Activate/Deactivate formally used/unused displays\r\n");
            if (!BuildActivationPaths(target, activation))
            {
                run.status = kStatusOutOfMemory;
                return false;
            }
            // No saved display is both active and connected, so there is nothing to activate.
            if (activation.count == 0)
            {
                run.status = kStatusInvalidArgument;
                return false;
            }
            const NvU32 n = NvU32(activation.count);
            auto* paths = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(activation, 0);
            run.Text("INFORMATION: Validate Display activation/deactivation\r\n");
            // The change is validated first and is made only when validation returns 0.
            run.status = NvAPI_DISP_SetDisplayConfig(n, paths, pathFlags | kPathFlagValidateOnly);
            if (run.status != 0)
                return false;
            run.Text("INFORMATION: Perform Display activation/deactivation\r\n");
            run.status = NvAPI_DISP_SetDisplayConfig(n, paths, pathFlags);
            Sleep(sleepMs);
            if (run.status != 0)
                return false;
        }
    }

    // Having no saved grids counts as success, so Apply still goes on to set the paths.
    const uint64_t gridCount = SectionCount(target.grids);
    if (gridCount == 0)
    {
        run.Text("INFORMATION: No Mosaic configuration available\r\n");
        return true;
    }
    run.Text("INFORMATION: Validate formally used Mosaic configuration\r\n");
    // statuses and gridList are reused from the release step and are resized here to the saved
    // grid count.
    if (!PrepareStatuses(statuses, gridCount) || !Assign(gridList, target.grids))
    {
        run.status = kStatusOutOfMemory;
        return false;
    }
    gridList.count = gridCount;
    // Reload is forced on every saved grid when the options allow it; otherwise each grid keeps
    // its saved value.
    if (reload)
        for (uint64_t i = 0; i < gridCount; ++i)
            RecordAt<NV_MOSAIC_GRID_TOPO_V2>(gridList, i)->driverReloadAllowed = 1;
    return ValidateAndSetGrids(run, gridList, statuses, GridFlagsFromOptions(options),
                               "INFORMATION: Activate formally used Mosaic configuration\r\n", sleepMs);
}

// An empty path section counts as success with status 0; otherwise the saved paths are validated,
// applied, and followed by a pause of sleepMs even when the apply fails.
bool ApplyPaths(ApplyRun& run, const CDisplaySetup& target, ApplyOptions options, uint32_t sleepMs)
{
    const uint64_t n = SectionCount(target.paths);
    if (n == 0)
    {
        run.Text("INFORMATION: No OS desktop configuration available\r\n");
        run.status = 0;
        return true;
    }
    // The driver only reads the records.
    auto* paths = const_cast<NV_DISPLAYCONFIG_PATH_INFO_V2*>(RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(target.paths, 0));
    const uint32_t pathFlags = PathFlagsFromOptions(options);
    run.Text("INFORMATION: Validate formally used OS desktop configuration\r\n");
    run.status = NvAPI_DISP_SetDisplayConfig(NvU32(n), paths, pathFlags | kPathFlagValidateOnly);
    if (run.status != 0)
        return false;
    run.Text("INFORMATION: Activate formally used OS desktop configuration\r\n");
    // Only the real call gets FinalPathFlagsFromOptions; the validation above runs without them.
    run.status = NvAPI_DISP_SetDisplayConfig(NvU32(n), paths, pathFlags | FinalPathFlagsFromOptions(options));
    Sleep(sleepMs);
    return run.status == 0;
}
} // namespace

// True when this setup and list hold the same grids in any order, with each grid pairing with
// exactly one other through GridsFit; a failed allocation returns false, so Apply then takes the
// changed-topology path.
bool CDisplaySetup::IsSameGridTopology(const CRecordArray& list) const
{
    if (!(header.validMask & kSectionGrids))
        return false;
    const uint64_t n = SectionCount(grids);
    if (n != SectionCount(list))
        return false;
    if (n == 0)
        return true;
    CRecordArray paired;
    InitRecordArray<uint32_t>(paired);
    if (!Reserve<uint32_t>(paired, n, false))
        return false;
    std::memset(paired.data, 0, size_t(n * sizeof(uint32_t)));
    // Scratch for GridsFit, sized for the most entries EntryCount can return.
    bool taken[NV_MOSAIC_MAX_DISPLAYS];
    bool same = true;
    for (uint64_t i = 0; i < n && same; ++i)
    {
        const NV_MOSAIC_GRID_TOPO_V2& mine = *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(grids, i);
        bool found = false;
        for (uint64_t k = 0; k < n && !found; ++k)
        {
            // A grid of list that is already paired is skipped, so two equal saved grids need two
            // equal grids in list.
            uint32_t* mark = RecordAt<uint32_t>(paired, k);
            if (!*mark && GridsFit(mine, *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(list, k), taken))
                *mark = found = true;
        }
        same = found;
    }
    Release(paired);
    return same;
}

// Returns true only when a saved grid contains displayId; path is then the first saved path that
// targets any display of that grid, not only displayId. With no such grid, path is the first path
// that targets displayId and the result is false. Example: for grid {A, B} with one path to B,
// asking for A gives that grid and that path.
bool CDisplaySetup::FindGridAndPath(uint32_t displayId, const NV_MOSAIC_GRID_TOPO_V2** grid, int32_t* gridIndex,
                                    const NV_DISPLAYCONFIG_PATH_INFO_V2** path) const
{
    // Outputs are cleared first so each is defined on every return, including for displayId 0,
    // which never matches.
    if (grid)
        *grid = nullptr;
    if (gridIndex)
        *gridIndex = -1;
    if (path)
        *path = nullptr;
    const uint64_t pathCount = (header.validMask & kSectionPaths) ? SectionCount(paths) : 0;
    if (displayId == 0)
        return false;

    const uint64_t gridCount = (header.validMask & kSectionGrids) ? SectionCount(grids) : 0;
    for (uint64_t g = 0; g < gridCount; ++g)
    {
        const NV_MOSAIC_GRID_TOPO_V2& candidate = *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(grids, g);
        const uint32_t entries = EntryCount(candidate);
        bool hit = false;
        for (uint32_t e = 0; e < entries && !hit; ++e)
            hit = candidate.displays[e].displayId == displayId;
        if (!hit)
            continue;
        if (grid)
            *grid = &candidate;
        if (gridIndex)
            *gridIndex = int32_t(g);
        for (uint64_t p = 0; path && p < pathCount && !*path; ++p)
        {
            const auto* rec = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths, p);
            for (uint32_t e = 0; e < entries && !*path; ++e)
                if (PathHasTarget(*rec, candidate.displays[e].displayId))
                    *path = rec;
        }
        return true;
    }
    for (uint64_t p = 0; path && p < pathCount && !*path; ++p)
    {
        const auto* rec = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths, p);
        if (PathHasTarget(*rec, displayId))
            *path = rec;
    }
    return false;
}

// Same grids as current means only the OS paths are set; otherwise the grids are changed first and
// the paths after. When current is null, the live configuration is read here.
bool CNvDisplayManager::Apply(const CDisplaySetup* target, const CDisplaySetup* current, ApplyOptions options,
                              uint32_t sleepMs, CTextBuffer* log, int32_t* status)
{
    if (!initialized)
    {
        if (status)
            *status = kStatusNotInitialized;
        return false;
    }
    CDisplaySetup local;
    if (!current)
    {
        GetDesktopConfiguration(&local, kRequestMaskApply, nullptr); // a failed read leaves sections empty
        current = &local;
    }

    // The three record arrays are initialised before any branch so that the releases at the end
    // are valid on every route.
    ApplyRun run{log, kStatusError};
    CRecordArray gridList;
    CRecordArray statuses;
    CRecordArray activation;
    InitRecordArray<NV_MOSAIC_GRID_TOPO_V2>(gridList);
    InitRecordArray<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses);
    InitRecordArray<NV_DISPLAYCONFIG_PATH_INFO_V2>(activation);

    bool result = false;
    // The target must carry every section; a partial setup is rejected before anything is changed.
    if (!target || (target->header.validMask & kSectionAll) != kSectionAll)
    {
        run.Text("ERROR: Missing Parameter\r\n");
        run.status = kStatusError;
    }
    else if ((current->header.validMask & kSectionGrids) && target->IsSameGridTopology(current->grids))
    {
        // Reached only when current has a grid section; without one, the topology counts as
        // changed.
        run.Text("INFORMATION: Unchanged mosaic grid topology detected\r\n");
        result = ApplyPaths(run, *target, options, sleepMs);
    }
    else
    {
        run.Text("INFORMATION: changed mosaic grid topology detected\r\n");
        // && stops at the first failing step, so paths are not set after a failed grid change.
        result = ApplyChangedTopology(run, *target, *current, options, sleepMs, gridList, statuses, activation) &&
                 ApplyPaths(run, *target, options, sleepMs);
    }

    if (log)
        AppendResult(*log, kOpApply, result, 0, &run.status);
    if (status)
        *status = run.status;
    ReleasePathInfos(activation);
    Release(statuses);
    Release(gridList);
    return result;
}
