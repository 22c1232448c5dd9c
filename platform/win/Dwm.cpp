/*
 * Simulates the two composition exports of the desktop window manager library. One lazily built
 * DwmSim behind its mutex holds the composition state, the results to inject and a log of
 * switches; the exports read and change it, and the test helpers set or read it. Presence of the
 * module and its exports goes through the shared module registry.
 */
#include "platform/win/Dwm.h"

#include "platform/win/Modules.h"

#include <mutex>
#include <string_view>

namespace
{

struct DwmSim
{
    std::mutex mutex;
    bool enabled = true;
    HRESULT isEnabledResult = S_OK;
    HRESULT enableResult = S_OK;
    int isEnabledCalls = 0;
    std::vector<DwmSwitch> switches;
};

DwmSim& Sim()
{
    static DwmSim sim;
    return sim;
}

FARPROC BuiltinExport(const char* exportName)
{
    // A null name becomes empty and so matches no export.
    std::string_view name(exportName ? exportName : "");
    if (name == kDwmIsCompositionEnabledName)
        return ToFarProc(&DwmIsCompositionEnabled);
    if (name == kDwmEnableCompositionName)
        return ToFarProc(&DwmEnableComposition);
    return nullptr;
}

}  // namespace

extern "C" HRESULT DwmIsCompositionEnabled(BOOL* enabled)
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before the argument check, so calls with a null pointer count too.
    ++s.isEnabledCalls;
    if (!enabled)
        return E_INVALIDARG;
    // An injected failure returns before *enabled is written; an injected success code is written
    // through and returned as is.
    if (FAILED(s.isEnabledResult))
        return s.isEnabledResult;
    *enabled = s.enabled ? TRUE : FALSE;
    return s.isEnabledResult;
}

extern "C" HRESULT DwmEnableComposition(UINT action)
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    HRESULT result = s.enableResult;
    // An unknown action gives E_INVALIDARG whatever result is injected; the state changes only for
    // a known action with a succeeding result, and every call, rejected or not, is logged.
    if (action != DWM_EC_DISABLECOMPOSITION && action != DWM_EC_ENABLECOMPOSITION)
        result = E_INVALIDARG;
    else if (SUCCEEDED(result))
        s.enabled = action == DWM_EC_ENABLECOMPOSITION;
    s.switches.push_back({action, result});
    return result;
}

void ResetDwm()
{
    {
        DwmSim& s = Sim();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.enabled = true;
        s.isEnabledResult = S_OK;
        s.enableResult = S_OK;
        s.isEnabledCalls = 0;
        s.switches.clear();
    }
    // Called after the lock is released, so the module registry is never entered while this mutex
    // is held.
    RestoreBuiltinModule(kDwmModuleName);
}

bool DwmGetCompositionState()
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.enabled;
}

void DwmSetCompositionState(bool enabled)
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.enabled = enabled;
}

void DwmSetIsEnabledResult(HRESULT result)
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.isEnabledResult = result;
}

void DwmSetEnableResult(HRESULT result)
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.enableResult = result;
}

void DwmSetModulePresent(bool present)
{
    SetModulePresent(kDwmModuleName, present);
}

void DwmSetExportPresent(const char* exportName, bool present)
{
    // Names other than the two built-in exports are ignored; present registers the built-in
    // function, absent registers null.
    if (FARPROC builtin = BuiltinExport(exportName))
        RegisterModuleExport(kDwmModuleName, exportName, present ? builtin : nullptr);
}

std::vector<DwmSwitch> DwmSwitches()
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.switches;
}

int DwmIsEnabledCallCount()
{
    DwmSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.isEnabledCalls;
}
