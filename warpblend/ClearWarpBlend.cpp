// Clearing scanout warping and intensity per display.
#include "warpblend/ClearWarpBlend.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/LogTexts.h"
#include "platform/nvapi/nvapi.h"
#include "warpblend/GridOps.h"

#include <cstring>

namespace
{
// Written to request->status when a request is refused or the id list cannot be reserved.
constexpr int32_t kStatusInvalidArgument = -5;
constexpr int32_t kStatusOutOfMemory = -130;

// Asks whether a feature is on. A failed query is reported and the feature counts as on, so that
// the clear is tried anyway.
template <typename StateData, typename Query>
bool FeatureOn(uint32_t id, NvU32 version, Query query, const char* failFormat, CTextBuffer* log)
{
    // The state is zeroed with only its version set, and only bEnabled is read on success. On
    // failure the driver's error text is logged with the id when a log is given.
    StateData state;
    std::memset(&state, 0, sizeof(state));
    state.version = version;
    const NvAPI_Status s = query(id, &state);
    if (s == NVAPI_OK)
        return state.bEnabled != 0;
    if (log)
    {
        NvAPI_ShortString text;
        DriverErrorText(s, text);
        LogLine(log, failFormat, id, text);
    }
    return true;
}

// Only logs the outcome. Every caller sets request->status before calling it.
void Finish(ClearWarpBlendRequest* request, bool result, CTextBuffer* log)
{
    if (log)
        AppendResult(*log, kOpClearWarpBlend, result, request->errorCount, &request->status);
}

// Both clears return whether the feature is off now: it was not on, or the clear took.
bool ClearBlend(CNvDisplayManager& manager, CDisplaySetup* config, ClearWarpBlendRequest* request, uint32_t id,
                bool on, CTextBuffer* log)
{
    // A feature that is already off is logged and counted as off without any driver call.
    if (!on)
    {
        LogLine(log, "Information: No blend is set for ID: \"%.1lu\" \r\n", id);
        return true;
    }
    const NvAPI_Status s = SetDisplayIntensity(id, 0, 0, nullptr); // no values: intensity off
    // Runs after the set whether it succeeded or not, and before the result is reported.
    AfterDisplaySet(manager, config, *request, id);
    ReportDisplaySet(*request, s, id, "Information: Blending texture for ID: \"%.1lu\" was cleared\r\n",
                     "ERROR: Clearing blending texture for ID: \"%.1lu\" Error: \"%s\"\r\n", log);
    return s == NVAPI_OK;
}

bool ClearWarp(CNvDisplayManager& manager, CDisplaySetup* config, ClearWarpBlendRequest* request, uint32_t id,
               bool on, CTextBuffer* log)
{
    if (!on)
    {
        LogLine(log, "Information: No warp is set for ID: \"%.1lu\" \r\n", id);
        return true;
    }
    // A zeroed warping structure with only its version set, passed with maxVertices 0.
    NV_SCANOUT_WARPING_DATA data;
    std::memset(&data, 0, sizeof(data));
    data.version = NV_SCANOUT_WARPING_DATA_VER;
    int maxVertices = 0;
    int sticky = 1;
    const NvAPI_Status s = NvAPI_GPU_SetScanoutWarping(id, &data, &maxVertices, &sticky);
    AfterDisplaySet(manager, config, *request, id);
    ReportDisplaySet(*request, s, id, "Information: Warping texture for ID: \"%.1lu\" was cleared\r\n",
                     "ERROR: Clearing warping texture for ID: \"%.1lu\"  Error: \"%s\"\r\n", log);
    return s == NVAPI_OK;
}
} // namespace

// A failed StartGridRequest, or a request asking for neither clear, returns false without calling
// Finish, so nothing of it is logged.
bool ClearWarpBlend(CNvDisplayManager& manager, ClearWarpBlendRequest* request, CTextBuffer* log)
{
    if (!StartGridRequest(manager, request))
        return false;
    if (!request->clearWarp && !request->clearBlend)
    {
        request->status = kStatusInvalidArgument;
        return false;
    }

    CDisplaySetup local;
    CDisplaySetup* config = request->config;
    if (!config)
    {
        config = &local;
        manager.GetDesktopConfiguration(config, kRequestMaskClearWarpBlend); // a failed read fails the check below
    }
    const uint32_t needed = kSectionGrids | kSectionDisplays;
    // Both the grid and display sections must be present; otherwise the request is refused as an
    // invalid argument.
    if ((config->header.validMask & needed) != needed)
    {
        request->status = kStatusInvalidArgument;
        Finish(request, false, log);
        return false;
    }
    if (log)
    {
        Append(*log, "Options: ");
        AppendOptionNames(*log, request->options);
    }

    CRecordArray ids;
    InitRecordArray<uint32_t>(ids);
    uint64_t wanted = 0;
    const NV_MOSAIC_GRID_TOPO_V2* grid = nullptr;
    const uint64_t displayCount = SectionCount(config->displays);
    // A key of 0 or more selects a grid by index and clears the displays that grid lists. A
    // negative key clears every active display. With two grids, key 1 takes the second grid and
    // key 2 is refused.
    if (request->key >= 0)
    {
        const uint64_t gridCount = SectionCount(config->grids);
        if (uint64_t(request->key) < gridCount)
            grid = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config->grids, uint64_t(request->key));
        // A grid record claiming more entries than it holds (a damaged snapshot) is refused as well.
        if (!grid || grid->displayCount == 0 || grid->displayCount > NV_MOSAIC_MAX_DISPLAYS)
        {
            request->status = kStatusInvalidArgument;
            Finish(request, false, log);
            return false;
        }
        wanted = grid->displayCount;
    }
    else
    {
        if (displayCount == 0)
        {
            request->status = kStatusInvalidArgument;
            Finish(request, false, log);
            return false;
        }
        wanted = displayCount;
    }
    // Room for wanted + 5 ids is reserved up front. A failed reservation ends the request with the
    // out-of-memory status.
    if (!Reserve<uint32_t>(ids, wanted + 5, false))
    {
        request->status = kStatusOutOfMemory;
        Finish(request, false, log);
        return false;
    }
    if (grid)
    {
        for (uint32_t e = 0; e < grid->displayCount; ++e)
            AppendRecord<uint32_t>(ids, grid->displays[e].displayId);
    }
    else
    {
        for (uint64_t d = 0; d < displayCount; ++d)
        {
            // In the all-displays case only active displays are listed, whereas a grid's displays
            // are taken whether they are active or not.
            const DisplayInfo* info = RecordAt<DisplayInfo>(config->displays, d);
            if (info->ids.isActive)
                AppendRecord<uint32_t>(ids, info->ids.displayId);
        }
    }

    // The id list is a copy: refreshing a display's record may not move what the walk reads.
    bool anyOff = false; // some feature of some display is off now
    for (uint64_t i = 0; i < ids.count; ++i)
    {
        const uint32_t id = *RecordAt<uint32_t>(ids, i);
        // Id 0 is skipped, whether it comes from a grid entry or a display record.
        if (id == 0)
            continue;
        bool blendOn = false;
        bool warpOn = false;
        // Both states are queried before either clear runs, so neither query follows a clear of
        // the same id.
        if (request->clearBlend)
            blendOn = FeatureOn<NV_SCANOUT_INTENSITY_STATE_DATA>(
                id, NV_SCANOUT_INTENSITY_STATE_DATA_VER, NvAPI_GPU_GetScanoutIntensityState,
                "ERROR: Can not determine blend feature state for ID: \"%.1lu\" Error: \"%s\"\r\n", log);
        if (request->clearWarp)
            warpOn = FeatureOn<NV_SCANOUT_WARPING_STATE_DATA>(
                id, NV_SCANOUT_WARPING_STATE_DATA_VER, NvAPI_GPU_GetScanoutWarpingState,
                "ERROR: Can not determine warp feature state for ID: \"%.1lu\" Error: \"%s\"\r\n", log);
        // Each clear runs only if it was asked for. A single true result, from any display, sets
        // anyOff.
        if (request->clearBlend && ClearBlend(manager, config, request, id, blendOn, log))
            anyOff = true;
        if (request->clearWarp && ClearWarp(manager, config, request, id, warpOn, log))
            anyOff = true;
    }
    Release(ids);

    // Every clear the walk tried failed and nothing was off already: the walk cleared nothing.
    const bool cleared = anyOff || request->errorCount == 0;
    // cleared is false only when no feature of any id ended off and errorCount is not zero. An id
    // whose blend was already off makes it true even if its warp clear failed, and a list holding
    // only zero ids gives true when errorCount is 0.
    request->status = cleared ? NVAPI_OK : NVAPI_ERROR;
    Finish(request, cleared, log);
    return cleared;
}
