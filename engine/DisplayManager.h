// The engine's session with the display driver: desktop composition off for the run, the
// control-panel client library, the driver API started once; reading the live configuration.
#pragma once

#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "engine/Requests.h"
#include "platform/nvapi/nvapi.h"
#include "platform/win/WinTypes.h"

#include <cstdint>

// One GDI display name of the name list that GetDesktopConfiguration builds for BuildGridInfo.
struct GdiDisplayName
{
    char name[64];
};

class CNvDisplayManager
{
public:
    CNvDisplayManager() = default; // all fields zero: not initialised
    ~CNvDisplayManager();          // ends the session: unload, free the libraries, composition back on
    CNvDisplayManager(const CNvDisplayManager&) = delete;
    CNvDisplayManager& operator=(const CNvDisplayManager&) = delete;

    // Starts the session once; a second call does nothing and reports 0.
    bool Initialize(int32_t* status = nullptr);

    // Reads the sections named by mask (plus driver version, branch and time) into setup.
    // Status: 0, -1 (no setup or no session), -130, or the failing driver call's status.
    bool GetDesktopConfiguration(CDisplaySetup* setup, uint32_t mask, int32_t* status = nullptr);

    // Reads one display's record again after a change; false only without setup, id or session.
    bool RefreshDisplayInfo(CDisplaySetup* setup, uint32_t displayId);

    // Fills one GridInfo from a grid record, the GDI name list (GdiDisplayName records) and the
    // path section (or null).
    static bool BuildGridInfo(GridInfo* info, const NV_MOSAIC_GRID_TOPO_V2* grid, const CRecordArray* names,
                              const CRecordArray* paths);

    // ---- Apply and the overlap operations: declared here, implemented in engine/Apply.cpp and
    // ---- engine/Overlap.cpp (their owner may adjust exactly these declarations).
    bool Apply(const CDisplaySetup* target, const CDisplaySetup* current, ApplyOptions options, uint32_t sleepMs,
               CTextBuffer* log, int32_t* status);
    bool ClearOverlap(OverlapRequest* request, CTextBuffer* log);
    bool SetOverlap(OverlapRequest* request, const int32_t* colOverlaps, const int32_t* rowOverlaps,
                    CTextBuffer* log);
    bool SetUniformOverlap(OverlapRequest* request, int32_t x, int32_t y, CTextBuffer* log);
    // grids (NV_MOSAIC_GRID_TOPO_V2) and paths are changed in place; layouts (GridLayout) or null.
    bool ActivateGridConfiguration(uint32_t* changed, CRecordArray& grids, CRecordArray& paths,
                                   const CRecordArray* layouts, ApplyOptions options, uint32_t sleepMs,
                                   CTextBuffer* log, int32_t* status);
    // ---- end of the Apply / overlap block ----

    typedef int (*PfnShowSliBlockingAppsDlg)();
    typedef HRESULT (*PfnDwmEnableComposition)(UINT action);
    typedef HRESULT (*PfnDwmIsCompositionEnabled)(BOOL* enabled);

    uint32_t initialized = 0;         // 1 once the driver API was initialised
    uint32_t compositionDisabled = 0; // 1 when this object switched composition off
    HMODULE clientDll = nullptr;      // control-panel client library
    PfnShowSliBlockingAppsDlg pfnShowSLIBlockingAppsDlg = nullptr;
    HMODULE dwmApi = nullptr;
    PfnDwmEnableComposition pfnDwmEnableComposition = nullptr;
    PfnDwmIsCompositionEnabled pfnDwmIsCompositionEnabled = nullptr;
};

// Monitor name from an EDID (version byte 18 must be 1): the first display-name descriptor,
// at most 13 bytes up to a line feed, with the characters that files cannot hold turned into '_'.
// False (name "") when there is none. name holds at least 14 bytes.
bool GetEdidMonitorName(const NvU8* edid, size_t edidSize, char* name, size_t nameSize);
