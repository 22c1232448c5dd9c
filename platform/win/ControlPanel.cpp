/*
 * Simulates the one dialog export of the control-panel client library with scripted answers. All
 * state sits in one lazily built ControlPanelSim behind its mutex: tests queue answers or set a
 * fixed one, the dialog layer registers an asker, and each call to the export is counted. Presence
 * of the module and its export goes through the shared module registry.
 */
#include "platform/win/ControlPanel.h"

#include "platform/win/Modules.h"

#include <deque>
#include <mutex>
#include <optional>

namespace
{

struct ControlPanelSim
{
    std::mutex mutex;
    std::deque<int> queued;
    std::optional<int> fixed;
    // Survives ResetControlPanel; askerContext is kept only while an asker is set.
    SliBlockingAppsAsker asker = nullptr;
    void* askerContext = nullptr;
    int calls = 0;
};

ControlPanelSim& Sim()
{
    static ControlPanelSim sim;
    return sim;
}

}  // namespace

extern "C" int ShowSLIBlockingAppsDlg()
{
    SliBlockingAppsAsker asker = nullptr;
    void* context = nullptr;
    {
        ControlPanelSim& s = Sim();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Counted before any answer is chosen, so calls answered by the asker or the default count
        // too.
        ++s.calls;
        // Queued answers are consumed first, one per call, in the order they were queued.
        if (!s.queued.empty())
        {
            int answer = s.queued.front();
            s.queued.pop_front();
            return answer;
        }
        if (s.fixed)
            return *s.fixed;
        asker = s.asker;
        context = s.askerContext;
    }
    // Asked outside the lock: the question runs a modal loop that may call back in here.
    return asker ? asker(context) : kSliBlockingAppsNone;
}

void SetSliBlockingAppsAsker(SliBlockingAppsAsker asker, void* context)
{
    ControlPanelSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.asker = asker;
    s.askerContext = asker ? context : nullptr;
}

void ControlPanelQueueAnswer(int answer)
{
    ControlPanelSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queued.push_back(answer);
}

void ControlPanelSetFixedAnswer(int answer)
{
    ControlPanelSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fixed = answer;
}

void ControlPanelClearFixedAnswer()
{
    ControlPanelSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fixed.reset();
}

int ControlPanelCallCount()
{
    ControlPanelSim& s = Sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void ControlPanelSetModulePresent(bool present)
{
    SetModulePresent(kControlPanelModuleName, present);
}

void ControlPanelSetExportPresent(bool present)
{
    RegisterModuleExport(kControlPanelModuleName, kShowSliBlockingAppsDlgName,
                         present ? ToFarProc(&ShowSLIBlockingAppsDlg) : nullptr);
}

void ResetControlPanel()
{
    {
        ControlPanelSim& s = Sim();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queued.clear();
        s.fixed.reset();
        s.calls = 0;
    }
    // Done after the lock is released, so the module registry is never entered while this mutex is
    // held.
    RestoreBuiltinModule(kControlPanelModuleName);
}
