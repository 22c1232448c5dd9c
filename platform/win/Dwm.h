// The desktop-composition library stand-in ("dwmapi.dll" in the module table).
//
// Composition is an in-process switch that starts on. Tests (and the driver layer, from its rig)
// read and set it, make either call fail with a chosen result, remove an export or the whole
// module, and read the log of every switch request.
#pragma once

#include "platform/win/WinTypes.h"

#include <vector>

#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif

#ifndef DWM_EC_DISABLECOMPOSITION
#define DWM_EC_DISABLECOMPOSITION 0u
#define DWM_EC_ENABLECOMPOSITION 1u
#endif

inline constexpr const char* kDwmModuleName = "dwmapi.dll";
inline constexpr const char* kDwmIsCompositionEnabledName = "DwmIsCompositionEnabled";
inline constexpr const char* kDwmEnableCompositionName = "DwmEnableComposition";

// The module's exports, as the table hands them out. Reached directly they act the same, so
// that a replacement export (e.g. one that logs or injects faults) can forward to them.
typedef HRESULT (*PFN_DwmIsCompositionEnabled)(BOOL* enabled);
typedef HRESULT (*PFN_DwmEnableComposition)(UINT action);
extern "C" HRESULT DwmIsCompositionEnabled(BOOL* enabled);
extern "C" HRESULT DwmEnableComposition(UINT action);

// One DwmEnableComposition call, failed ones included.
struct DwmSwitch
{
    UINT action;
    HRESULT result;
};

// Composition on, both calls succeed, no switches logged, the module present with both exports.
void ResetDwm();

bool DwmGetCompositionState();
void DwmSetCompositionState(bool enabled);
// A failing result (negative) is returned by every later call until it is set back to S_OK;
// the state does not change then. DwmIsCompositionEnabled then leaves *enabled untouched.
void DwmSetIsEnabledResult(HRESULT result);
void DwmSetEnableResult(HRESULT result);

void DwmSetModulePresent(bool present);
void DwmSetExportPresent(const char* exportName, bool present);

std::vector<DwmSwitch> DwmSwitches();
int DwmIsEnabledCallCount();
