/*
 * Collects a snapshot of the NVIDIA display setup into a CDisplaySetup through NVAPI and GDI
 * calls. GetDesktopConfiguration first gathers the GDI names of the driver's displays and the
 * driver version, then fills each section selected by mask in a fixed order: paths, grids, grid
 * summaries, displays, physical GPUs and logical GPUs. The grid summaries read the grid and path
 * sections, so those must run before them. Each section is cleared, rebuilt and flagged in
 * header.validMask only when it ends up holding data. Driver arrays follow a count-then-fill
 * protocol: one call with no buffer for the count, then a call into a zeroed buffer with versions
 * stamped.
 */
#include "engine/DisplayManager.h"

#include "platform/win/DisplaySettings.h"
#include "platform/win/SysTime.h"

#include <cstring>

namespace
{
// Passed to both connected-id calls in ReadGpuDisplayIds, so the counting call and the filling
// call see the same set of displays.
constexpr uint64_t kConnectedIdsFlags = NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL;

// Copies a driver text (at most 63 characters) into a field, always terminated.
template <size_t N> void CopyShortString(char (&field)[N], const NvAPI_ShortString text)
{
    // The copy stops one byte short of NVAPI_SHORT_STRING_MAX, so with N at least that size the
    // last copied-to position's successor stays zero from the memset, and the field is terminated
    // even when the driver text fills its whole buffer.
    static_assert(N >= NVAPI_SHORT_STRING_MAX);
    std::memset(field, 0, N);
    std::memcpy(field, text, NVAPI_SHORT_STRING_MAX - 1);
}

// True when any of the grid's displays carries this driver display id.
bool AnyDisplayHasId(const NV_MOSAIC_GRID_TOPO_V2& grid, NvU32 id)
{
    // Clamps the driver's displayCount to the array size so a larger count cannot read past
    // displays.
    const NvU32 n = grid.displayCount < NV_MOSAIC_MAX_DISPLAYS ? grid.displayCount : NV_MOSAIC_MAX_DISPLAYS;
    for (NvU32 i = 0; i < n; ++i)
        if (grid.displays[i].displayId == id)
            return true;
    return false;
}

// Fills a DisplayInfo from one entry of a GPU's display list; true when it is worth keeping.
bool BuildDisplayInfo(DisplayInfo* info, const NV_GPU_DISPLAYIDS& entry, uint32_t gpuIndex)
{
    // Resets the record first; each query below sets its valid bit only on NVAPI_OK, so a failed
    // query leaves its field as the reset left it.
    InitDisplayInfo(info);
    info->ids = entry;
    // An entry whose version was never set gets the current structure version.
    if (info->ids.version == 0)
        info->ids.version = NV_GPU_DISPLAYIDS_VER;
    info->gpuIndex = gpuIndex;
    const NvU32 d = info->ids.displayId;

    NvPhysicalGpuHandle gpu = nullptr;
    NvU32 outputId = 0;
    // The name comes from the EDID of the GPU output that drives the display; outputId is stored
    // only when this lookup succeeds.
    if (NvAPI_SYS_GetGpuAndOutputIdFromDisplayId(d, &gpu, &outputId) == NVAPI_OK)
    {
        info->outputId = outputId;
        NV_EDID edid;
        std::memset(&edid, 0, sizeof(edid));
        edid.version = NV_EDID_VER;
        if (NvAPI_GPU_GetEDID(gpu, outputId, &edid) == NVAPI_OK &&
            GetEdidMonitorName(edid.edidData, sizeof(edid.edidData), info->name, sizeof(info->name)))
            info->validBits |= kDisplayValidName;
    }

    NV_TIMING_INPUT timingInput;
    std::memset(&timingInput, 0, sizeof(timingInput));
    timingInput.version = NV_TIMING_INPUT_VER;
    if (NvAPI_DISP_GetTiming(d, &timingInput, &info->timing) == NVAPI_OK)
        info->validBits |= kDisplayValidTiming;

    if (NvAPI_GPU_GetScanoutConfigurationEx(d, &info->scanout) == NVAPI_OK)
        info->validBits |= kDisplayValidScanout;

    // The three feature queries run independently: any one answering marks the features valid, and
    // a flag is set only when its own query answered and reports the feature enabled, e.g. warping
    // answered enabled while intensity failed gives only kDisplayFeatureWarp.
    NV_SCANOUT_WARPING_STATE_DATA warp{};
    warp.version = NV_SCANOUT_WARPING_STATE_DATA_VER;
    NV_SCANOUT_INTENSITY_STATE_DATA intensity{};
    intensity.version = NV_SCANOUT_INTENSITY_STATE_DATA_VER;
    const bool warpOk = NvAPI_GPU_GetScanoutWarpingState(d, &warp) == NVAPI_OK;
    const bool intensityOk = NvAPI_GPU_GetScanoutIntensityState(d, &intensity) == NVAPI_OK;
    NvU32 composition = 0;
    const bool compositionOk = NvAPI_GPU_GetScanoutCompositionParameter(
                                   d, NV_GPU_SCANOUT_COMPOSITION_PARAMETER_DEFAULT, &composition) == NVAPI_OK;
    if (compositionOk)
        info->compositionValue = composition;
    if (warpOk || intensityOk || compositionOk)
    {
        info->featureBits = (warpOk && warp.bEnabled ? kDisplayFeatureWarp : 0u) |
                            (intensityOk && intensity.bEnabled ? kDisplayFeatureBlend : 0u);
        info->validBits |= kDisplayValidFeatures;
    }
    // Keeps the record only for a nonzero display id with a name, timing or scanout answer;
    // feature answers alone do not qualify.
    return info->ids.displayId != 0 &&
           (info->validBits & (kDisplayValidName | kDisplayValidTiming | kDisplayValidScanout)) != 0;
}

// Fills a GpuInfo; false (no record) without a board serial or without any answered query.
bool BuildGpuInfo(GpuInfo* info, NvPhysicalGpuHandle h)
{
    NV_BOARD_INFO board;
    std::memset(&board, 0, sizeof(board));
    board.version = NV_BOARD_INFO_VER;
    // Both early returns come before InitGpuInfo, so a false result leaves info untouched and
    // callers must drop it.
    if (!h || NvAPI_GPU_GetBoardInfo(h, &board) != NVAPI_OK)
        return false;
    bool serial = false;
    // The board counts as having a serial when any byte of BoardNum is nonzero; an all-zero board
    // number rejects the GPU.
    for (NvU8 b : board.BoardNum)
        serial = serial || b != 0;
    if (!serial)
        return false;

    // From here the record is initialised and the handle kept; each query below sets its valid bit
    // only on NVAPI_OK.
    InitGpuInfo(info);
    info->boardInfo = board;
    info->gpuHandle = h;
    NvAPI_ShortString text;
    std::memset(text, 0, sizeof(text));
    if (NvAPI_GPU_GetFullName(h, text) == NVAPI_OK)
    {
        CopyShortString(info->name, text);
        info->validBits |= kGpuValidName;
    }
    if (NvAPI_GPU_GetPCIIdentifiers(h, &info->deviceId, &info->subSystemId, &info->revisionId,
                                    &info->extDeviceId) == NVAPI_OK)
        info->validBits |= kGpuValidPci;
    NV_GPU_BUS_TYPE busType = NV_GPU_BUS_TYPE_UNDEFINED;
    const bool busTypeOk = NvAPI_GPU_GetBusType(h, &busType) == NVAPI_OK;
    if (busTypeOk)
        info->busType = busType;
    const bool busIdOk = NvAPI_GPU_GetBusId(h, &info->busId) == NVAPI_OK;
    const bool busSlotOk = NvAPI_GPU_GetBusSlotId(h, &info->busSlotId) == NVAPI_OK;
    if (busTypeOk || busIdOk || busSlotOk)
        info->validBits |= kGpuValidBus;
    if (NvAPI_GPU_GetAdapterIdFromPhysicalGpu(h, &info->adapterLuid) == NVAPI_OK)
        info->validBits |= kGpuValidAdapterId;
    // When the driver supports this query it decides isQuadro: NVAPI_OK gives 1 and any other
    // answer 0. Only NVAPI_QUERY_NOT_SUPPORTED falls back to the Quadro status call.
    const NvAPI_Status ws = NvAPI_GPU_QueryWorkstationFeatureSupport(h, NV_GPU_WORKSTATION_FEATURE_TYPE_WORKSTATION);
    if (ws != NVAPI_QUERY_NOT_SUPPORTED)
    {
        info->isQuadro = ws == NVAPI_OK ? 1 : 0;
        info->validBits |= kGpuValidQuadro;
    }
    else
    {
        // A failure of this fallback leaves the Quadro bit unset.
        NvU32 quadro = 0;
        if (NvAPI_GPU_GetQuadroStatus(h, &quadro) == NVAPI_OK)
        {
            info->isQuadro = quadro != 0 ? 1 : 0;
            info->validBits |= kGpuValidQuadro;
        }
    }
    if (NvAPI_GPU_GetPhysicalFrameBufferSize(h, &info->frameBufferSize) == NVAPI_OK)
        info->validBits |= kGpuValidFrameBuffer;
    std::memset(text, 0, sizeof(text));
    const bool vbiosTextOk = NvAPI_GPU_GetVbiosVersionString(h, text) == NVAPI_OK;
    if (vbiosTextOk)
        CopyShortString(info->vbiosVersion, text);
    const bool vbiosRevOk = NvAPI_GPU_GetVbiosRevision(h, &info->vbiosRevision) == NVAPI_OK;
    const bool vbiosOemOk = NvAPI_GPU_GetVbiosOEMRevision(h, &info->vbiosOemRevision) == NVAPI_OK;
    if (vbiosTextOk || vbiosRevOk || vbiosOemOk)
        info->validBits |= kGpuValidVbios;
    if (NvAPI_GPU_WorkstationFeatureQuery(h, &info->configuredFeatureMask, &info->consistentFeatureMask) == NVAPI_OK)
        info->validBits |= kGpuValidWorkstation;
    if (NvAPI_GPU_GetPerfDecreaseInfo(h, &info->perfDecreaseInfo) == NVAPI_OK)
        info->validBits |= kGpuValidPerfDecrease;
    // Only valid bits inside the low byte 0xFF decide whether the record is kept.
    return (info->validBits & 0xFFu) != 0;
}

// Scratch list of a GPU's displays: count entries, versions set. False on any failure or none.
bool ReadGpuDisplayIds(NvPhysicalGpuHandle gpu, CRecordArray& list, NvU32* count)
{
    NvU32 n = 0;
    // The call with a null buffer asks only for the count; zero displays counts as failure.
    if (NvAPI_GPU_GetConnectedDisplayIds(gpu, nullptr, &n, kConnectedIdsFlags) != NVAPI_OK || n == 0)
        return false;
    // Grows the scratch list, with five spare slots, only when it is too small, so a list reused
    // across GPUs keeps its larger buffer.
    if (list.capacity < n && !Reserve<NV_GPU_DISPLAYIDS>(list, uint64_t(n) + 5, false))
        return false;
    // Zeroes the whole capacity, not just n entries, so nothing from a previous GPU survives, then
    // stamps versions on the n entries the driver will fill.
    std::memset(list.data, 0, static_cast<size_t>(list.capacity * sizeof(NV_GPU_DISPLAYIDS)));
    for (NvU32 i = 0; i < n; ++i)
        RecordAt<NV_GPU_DISPLAYIDS>(list, i)->version = NV_GPU_DISPLAYIDS_VER;
    NvU32 filled = n;
    // The second call fills the buffer; filled may come back below n, and the count handed back is
    // also clamped to the list's capacity.
    if (NvAPI_GPU_GetConnectedDisplayIds(gpu, RecordAt<NV_GPU_DISPLAYIDS>(list, 0), &filled, kConnectedIdsFlags) !=
            NVAPI_OK ||
        filled == 0)
        return false;
    *count = filled < list.capacity ? filled : static_cast<NvU32>(list.capacity);
    return true;
}

// Releases the referenced array when the guard leaves scope, so the scratch lists below are freed
// on every early return as well.
struct ArrayGuard
{
    CRecordArray& a;
    ~ArrayGuard() { Release(a); }
};
} // namespace

// Reads the name from the four 18-byte descriptors of a 128-byte EDID base block. name is emptied
// first, so it is empty on any false return and when no descriptor matches.
bool GetEdidMonitorName(const NvU8* edid, size_t edidSize, char* name, size_t nameSize)
{
    if (nameSize > 0)
        name[0] = 0;
    // nameSize below 14 is rejected because up to 13 text bytes plus the terminator written at
    // name[n] must fit.
    if (!edid || edidSize < 128 || nameSize < 14 || edid[18] != 1)
        return false;
    static const size_t blocks[4] = {54, 72, 90, 108};
    for (size_t off : blocks)
    {
        const NvU8* b = edid + off;
        // A descriptor qualifies when its first two bytes are zero and byte 3 is 0xFC; its text
        // starts at byte 5.
        if (b[0] != 0 || b[1] != 0 || b[3] != 0xFC)
            continue;
        size_t n = 0;
        // Copies at most 13 bytes, stopping at a newline or zero, e.g. the bytes 'A', 'B', 'C',
        // '\n' give "ABC".
        for (; n < 13 && b[5 + n] != '\n' && b[5 + n] != 0; ++n)
        {
            char c = static_cast<char>(b[5 + n]);
            // Characters from the quoted set become '_', e.g. "A/B" is stored as "A_B".
            if (std::strchr("\"&*/:<>?\\|", c))
                c = '_';
            name[n] = c;
        }
        name[n] = 0;
        break;
    }
    // Only the first matching descriptor is used; true is returned once the size and byte-18
    // checks pass, whether or not a name was found.
    return true;
}

bool CNvDisplayManager::BuildGridInfo(GridInfo* info, const NV_MOSAIC_GRID_TOPO_V2* grid, const CRecordArray* names,
                                      const CRecordArray* paths)
{
    InitGridInfo(info);
    // InitGridInfo runs before any check, so a grid that fails leaves its record in the initial
    // state; an empty names list fails every grid.
    if (!grid || !names || SectionCount(*names) == 0)
        return false;
    const uint64_t R = grid->rows, C = grid->columns;
    const int32_t W = static_cast<int32_t>(grid->displaySettings.width);
    const int32_t H = static_cast<int32_t>(grid->displaySettings.height);
    // R*C is taken in 64 bits; a zero row or column count or a non-positive display size rejects
    // the grid.
    if (R * C == 0 || W <= 0 || H <= 0)
        return false;

    const GdiDisplayName* found = nullptr;
    NvU32 id = 0;
    // Takes the first GDI name whose driver display id belongs to this grid; that id and name
    // identify the grid in the record.
    for (uint64_t i = 0; i < SectionCount(*names) && !found; ++i)
    {
        const GdiDisplayName* n = RecordAt<GdiDisplayName>(*names, i);
        NvU32 candidate = 0;
        if (NvAPI_DISP_GetDisplayIdByDisplayName(n->name, &candidate) == NVAPI_OK && AnyDisplayHasId(*grid, candidate))
        {
            found = n;
            id = candidate;
        }
    }
    if (!found)
        return false;
    info->displayId = id;
    // Copied at the field's size with its last byte forced to zero.
    std::memcpy(info->gdiName, found->name, sizeof(info->gdiName));
    info->gdiName[sizeof(info->gdiName) - 1] = 0;
    if (EnumDisplaySettingsA(info->gdiName, ENUM_CURRENT_SETTINGS, &info->devMode))
        info->flags |= kGridInfoDevModeValid;

    // Desktop rotation: the path target's details, else the display mode's orientation.
    int32_t D = kRotateUnknown;
    bool fromPath = false;
    if (paths)
    {
        for (uint64_t p = 0; p < SectionCount(*paths) && !fromPath; ++p)
        {
            const NV_DISPLAYCONFIG_PATH_INFO_V2* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(*paths, p);
            if (!path->targetInfo)
                continue;
            bool hit = false;
            for (NvU32 t = 0; t < path->targetInfoCount && !hit; ++t)
            {
                const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& target = path->targetInfo[t];
                if (target.displayId != id)
                    continue;
                hit = true;
                // A matching target without details ends the search with no rotation, so the
                // display mode below decides instead.
                if (target.details)
                {
                    D = static_cast<int32_t>(target.details->rotation);
                    fromPath = true;
                }
            }
            if (hit)
                break; // the first path with this display decides
        }
    }
    if (!fromPath)
    {
        if ((info->flags & kGridInfoDevModeValid) && (info->devMode.dmFields & DM_DISPLAYORIENTATION))
        {
            const DWORD o = info->devMode.dmDisplayOrientation;
            // Orientation values 1, 2 and 3 pass through and any other becomes 0; without a valid
            // mode or orientation field the rotation stays kRotateUnknown.
            D = (o == 1 || o == 2 || o == 3) ? static_cast<int32_t>(o) : 0;
        }
        else
            D = kRotateUnknown;
    }
    if (BuildGridLayoutFromTopo(&info->layout, grid, D, id))
        info->flags |= kGridInfoLayoutValid;

    const uint64_t cells = R * C;
    // Passive stereo is flagged when the grid reports exactly two displays per cell, e.g. a 2x2
    // grid with 8 displays.
    if (cells * 2 == grid->displayCount)
        info->features |= kGridFeaturePassiveStereo;
    // A single-cell grid has no neighbour to overlap, so it returns before the overlap scan.
    if (cells == 1)
        return true;
    bool any = false, allClone = true;
    const uint64_t n = cells < NV_MOSAIC_MAX_DISPLAYS ? cells : NV_MOSAIC_MAX_DISPLAYS;
    // Only the first R*C entries, capped at NV_MOSAIC_MAX_DISPLAYS, are scanned; in a
    // passive-stereo grid the second half is not examined.
    for (uint64_t i = 0; i < n; ++i)
    {
        const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& e = grid->displays[i];
        // overlapX wins: an entry with a nonzero overlapX is never checked for overlapY.
        if (e.overlapX != 0)
        {
            any = true;
            allClone = allClone && e.overlapX == W;
        }
        else if (e.overlapY != 0)
        {
            any = true;
            allClone = allClone && e.overlapY == H;
        }
    }
    // Clone when every nonzero overlap equals a full display width or height, e.g. W = 1920 with
    // each overlapX 1920; a single overlapX of 100 makes it an ordinary overlap. No overlap at all
    // sets neither flag.
    if (any)
        info->features |= allClone ? kGridFeatureClone : kGridFeatureOverlap;
    return true;
}

bool CNvDisplayManager::GetDesktopConfiguration(CDisplaySetup* setup, uint32_t mask, int32_t* status)
{
    // Stores the status when the caller asked for it and turns it into the bool result; every exit
    // passes through here.
    auto result = [&](int32_t s) {
        if (status)
            *status = s;
        return s == NVAPI_OK;
    };
    if (!setup || !initialized)
        return result(NVAPI_ERROR);
    CDisplaySetup& S = *setup;
    DisplaySetupHeader& hdr = S.header;

    // GDI names of the driver's displays; a name that cannot be read empties the list.
    CRecordArray names;
    InitRecordArray<GdiDisplayName>(names);
    ArrayGuard namesGuard{names};
    // Enumerates display handles until the driver reports no more.
    for (NvU32 i = 0;; ++i)
    {
        NvDisplayHandle h = nullptr;
        if (NvAPI_EnumNvidiaDisplayHandle(i, &h) != NVAPI_OK || !h)
            break;
        NvAPI_ShortString text;
        std::memset(text, 0, sizeof(text));
        GdiDisplayName slot;
        std::memset(&slot, 0, sizeof(slot));
        if (NvAPI_GetAssociatedNvidiaDisplayName(h, text) != NVAPI_OK)
        {
            // Here and on a failed append the whole list is emptied, which makes BuildGridInfo
            // fail for every grid later in this call.
            names.count = 0;
            break;
        }
        CopyShortString(slot.name, text);
        if (!AppendRecord(names, slot))
        {
            names.count = 0;
            break;
        }
    }

    {
        NvU32 version = 0;
        NvAPI_ShortString branch;
        std::memset(branch, 0, sizeof(branch));
        if (NvAPI_SYS_GetDriverAndBranchVersion(&version, branch) == NVAPI_OK)
        {
            // The driver number is split at its last two decimal digits, e.g. 53614 gives major
            // 536 and minor 14.
            hdr.driverMajor = version / 100;
            hdr.driverMinor = version % 100;
            CopyShortString(hdr.branch, branch);
        }
        else
        {
            hdr.driverMajor = 0;
            hdr.driverMinor = 0;
            std::memset(hdr.branch, 0, sizeof(hdr.branch));
        }
    }

    if (mask & kSectionPaths)
    {
        S.ClearSections(kSectionPaths);
        auto dropPaths = [&] {
            ReleasePathInfos(S.paths);
            hdr.validMask &= ~kSectionPaths;
        };
        NvU32 n = 0;
        // An error from the counting call returns at once, leaving later sections unread and the
        // header time unchanged.
        NvAPI_Status st = NvAPI_DISP_GetDisplayConfig(&n, nullptr);
        if (st != NVAPI_OK)
            return result(st);
        if (n > 0)
        {
            if (S.paths.capacity < n && !Reserve<NV_DISPLAYCONFIG_PATH_INFO_V2>(S.paths, uint64_t(n) + 5, false))
            {
                Release(S.paths);
                return result(NVAPI_OUT_OF_MEMORY);
            }
            S.paths.count = n;
            for (NvU32 i = 0; i < n; ++i)
            {
                auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(S.paths, i);
                std::memset(p, 0, sizeof(*p));
                p->version = NV_DISPLAYCONFIG_PATH_INFO_VER;
            }
            hdr.validMask |= kSectionPaths;
            NvU32 filled = n;
            st = NvAPI_DISP_GetDisplayConfig(&filled, RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(S.paths, 0));
            if (st != NVAPI_OK)
            {
                dropPaths();
                return result(st);
            }
            if (filled == 0)
                dropPaths();
            else
            {
                if (filled > n)
                    filled = n;
                // AllocPathInfo gets each path's target count from the previous fill, so the
                // sub-buffers match what the driver will write next.
                for (NvU32 i = 0; i < filled; ++i)
                {
                    auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(S.paths, i);
                    const NvU32 t = p->targetInfoCount;
                    p->targetInfo = nullptr; // the driver only counted; no parts are owned yet
                    p->sourceModeInfo = nullptr;
                    p->pOSAdapterId = nullptr;
                    if (!AllocPathInfo(p, false, t, true, true, true))
                    {
                        dropPaths();
                        return result(NVAPI_OUT_OF_MEMORY);
                    }
                }
                // The third call fills those sub-buffers; any failure from the second call on
                // releases the paths and clears their flag through dropPaths.
                st = NvAPI_DISP_GetDisplayConfig(&filled, RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(S.paths, 0));
                if (st != NVAPI_OK)
                {
                    dropPaths();
                    return result(st);
                }
            }
        }
    }

    if (mask & kSectionGrids)
    {
        S.ClearSections(kSectionGrids);
        NvU32 n = 0;
        NvAPI_Status st = NvAPI_Mosaic_EnumDisplayGrids(nullptr, &n);
        if (st != NVAPI_OK)
            return result(st);
        if (n > 0)
        {
            if (S.grids.capacity < n && !Reserve<NV_MOSAIC_GRID_TOPO_V2>(S.grids, uint64_t(n) + 5, false))
            {
                Release(S.grids);
                return result(NVAPI_OUT_OF_MEMORY);
            }
            S.grids.count = n;
            for (NvU32 i = 0; i < n; ++i)
            {
                auto* g = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(S.grids, i);
                std::memset(g, 0, sizeof(*g));
                g->version = NV_MOSAIC_GRID_TOPO_VER;
            }
            NvU32 filled = n;
            st = NvAPI_Mosaic_EnumDisplayGrids(RecordAt<NV_MOSAIC_GRID_TOPO_V2>(S.grids, 0), &filled);
            // A successful fill that yields no grids is handled like no grids: the buffer is
            // released and the flag stays clear, while only an error status ends the call.
            if (st == NVAPI_OK && filled != 0)
            {
                hdr.validMask |= kSectionGrids;
                // Display entries get their structure version after the fill, up to each grid's
                // clamped displayCount.
                for (NvU32 i = 0; i < n; ++i)
                {
                    auto* g = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(S.grids, i);
                    const NvU32 k = g->displayCount < NV_MOSAIC_MAX_DISPLAYS ? g->displayCount : NV_MOSAIC_MAX_DISPLAYS;
                    for (NvU32 e = 0; e < k; ++e)
                        g->displays[e].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
                }
            }
            else
            {
                Release(S.grids);
                if (st != NVAPI_OK)
                    return result(st);
            }
        }
    }

    if (mask & kSectionGridInfos)
    {
        Release(S.gridInfos);
        hdr.validMask &= ~kSectionGridInfos;
        // Builds from whatever S.grids holds, so without kSectionGrids in mask the grids of an
        // earlier call are summarised.
        const uint64_t g = SectionCount(S.grids);
        if (g > 0)
        {
            if (!Reserve<GridInfo>(S.gridInfos, g, false))
            {
                Release(S.gridInfos);
                return result(NVAPI_OUT_OF_MEMORY);
            }
            S.gridInfos.count = g;
            // Paths feed the rotation only when the path section is valid; otherwise BuildGridInfo
            // uses the display mode.
            const CRecordArray* paths = (hdr.validMask & kSectionPaths) ? &S.paths : nullptr;
            // The result is not checked: a grid that fails still occupies its slot in its initial
            // state, keeping index i aligned with S.grids.
            for (uint64_t i = 0; i < g; ++i)
                BuildGridInfo(RecordAt<GridInfo>(S.gridInfos, i), RecordAt<NV_MOSAIC_GRID_TOPO_V2>(S.grids, i),
                              &names, paths);
            hdr.validMask |= kSectionGridInfos;
        }
    }

    if (mask & kSectionDisplays)
    {
        Release(S.displays);
        hdr.validMask &= ~kSectionDisplays;
        NvPhysicalGpuHandle gpus[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 gpuCount = 0;
        if (NvAPI_EnumPhysicalGPUs(gpus, &gpuCount) == NVAPI_OK)
        {
            if (gpuCount > NVAPI_MAX_PHYSICAL_GPUS)
                gpuCount = NVAPI_MAX_PHYSICAL_GPUS;
            CRecordArray list;
            InitRecordArray<NV_GPU_DISPLAYIDS>(list);
            ArrayGuard listGuard{list};
            // One scratch list serves every GPU; g is the position in this enumeration and becomes
            // the display's gpuIndex.
            for (NvU32 g = 0; g < gpuCount; ++g)
            {
                NvU32 n = 0;
                // A GPU whose display list cannot be read is skipped while the others still
                // contribute.
                if (!ReadGpuDisplayIds(gpus[g], list, &n))
                    continue;
                for (NvU32 i = 0; i < n; ++i)
                {
                    const NV_GPU_DISPLAYIDS& entry = *RecordAt<NV_GPU_DISPLAYIDS>(list, i);
                    if (entry.displayId == 0)
                        continue;
                    DisplayInfo info;
                    if (BuildDisplayInfo(&info, entry, g))
                        AppendRecord(S.displays, info); // a failed growth drops this display
                }
            }
        }
        if (SectionCount(S.displays) > 0)
            hdr.validMask |= kSectionDisplays;
    }

    if (mask & kSectionGpus)
    {
        Release(S.gpus);
        hdr.validMask &= ~kSectionGpus;
        NvPhysicalGpuHandle gpus[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 gpuCount = 0;
        if (NvAPI_EnumPhysicalGPUs(gpus, &gpuCount) == NVAPI_OK)
        {
            if (gpuCount > NVAPI_MAX_PHYSICAL_GPUS)
                gpuCount = NVAPI_MAX_PHYSICAL_GPUS;
            for (NvU32 g = 0; g < gpuCount; ++g)
            {
                GpuInfo info;
                if (BuildGpuInfo(&info, gpus[g]))
                    AppendRecord(S.gpus, info);
            }
        }
        if (SectionCount(S.gpus) > 0)
            hdr.validMask |= kSectionGpus;
    }

    if (mask & kSectionLogicalGpus)
    {
        Release(S.logicalGpus);
        hdr.validMask &= ~kSectionLogicalGpus;
        NvLogicalGpuHandle handles[NVAPI_MAX_LOGICAL_GPUS] = {};
        NvU32 count = 0;
        if (NvAPI_EnumLogicalGPUs(handles, &count) == NVAPI_OK)
        {
            if (count > NVAPI_MAX_LOGICAL_GPUS)
                count = NVAPI_MAX_LOGICAL_GPUS;
            for (NvU32 i = 0; i < count; ++i)
            {
                // Null handles in the returned array are skipped.
                if (!handles[i])
                    continue;
                // Filled in its slot, so that the adapter-id pointer aims at the stored record.
                LogicalGpuInfo blank;
                InitLogicalGpuInfo(&blank);
                if (!AppendRecord(S.logicalGpus, blank))
                    continue;
                LogicalGpuInfo* rec = RecordAt<LogicalGpuInfo>(S.logicalGpus, S.logicalGpus.count - 1);
                InitLogicalGpuInfo(rec);
                rec->logicalGpuHandle = handles[i];
                // A failed query drops the just-added record by shrinking count, so the next
                // handle reuses that slot.
                if (NvAPI_GPU_GetLogicalGpuInfo(handles[i], &rec->data) != NVAPI_OK)
                    --S.logicalGpus.count;
            }
        }
        if (SectionCount(S.logicalGpus) > 0)
            hdr.validMask |= kSectionLogicalGpus;
    }

    // The header gets the local time only when every requested section finished without an early
    // return.
    GetLocalTime(&hdr.time);
    return result(NVAPI_OK);
}

bool CNvDisplayManager::RefreshDisplayInfo(CDisplaySetup* setup, uint32_t displayId)
{
    // Returns false only for a null setup, a zero id or an uninitialised manager; every other
    // outcome, including nothing refreshed, returns true.
    if (!setup || displayId == 0 || !initialized)
        return false;
    if (!(setup->header.validMask & kSectionDisplays))
        return true;
    DisplayInfo* found = nullptr;
    // The first record with this display id is the one that can be replaced.
    for (uint64_t i = 0; i < SectionCount(setup->displays) && !found; ++i)
    {
        DisplayInfo* d = RecordAt<DisplayInfo>(setup->displays, i);
        if (d->ids.displayId == displayId)
            found = d;
    }
    if (!found)
        return true;

    NvPhysicalGpuHandle gpu = nullptr;
    NvU32 outputId = 0;
    if (NvAPI_SYS_GetGpuAndOutputIdFromDisplayId(displayId, &gpu, &outputId) != NVAPI_OK)
        return true;
    CRecordArray list;
    InitRecordArray<NV_GPU_DISPLAYIDS>(list);
    ArrayGuard listGuard{list};
    NvU32 n = 0;
    // The display's entry is read again from its GPU's connected list, so the rebuilt record
    // reflects the driver's current answer.
    if (!ReadGpuDisplayIds(gpu, list, &n))
        return true;
    const NV_GPU_DISPLAYIDS* entry = nullptr;
    for (NvU32 i = 0; i < n && !entry; ++i)
        if (RecordAt<NV_GPU_DISPLAYIDS>(list, i)->displayId == displayId)
            entry = RecordAt<NV_GPU_DISPLAYIDS>(list, i);
    if (!entry)
        return true;
    DisplayInfo fresh;
    // The record is replaced whole, keeping the old gpuIndex, only when the fresh build is worth
    // keeping; otherwise the old record stays as it was.
    if (BuildDisplayInfo(&fresh, *entry, found->gpuIndex))
    {
        fresh.outputId = outputId; // the output the display was found on above
        *found = fresh;
    }
    return true;
}
