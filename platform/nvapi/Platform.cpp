// The rig's platform keys applied to platform/win's stand-ins: desktop composition, the
// registry, known folders, stand-in files and the control-panel client library.
//
// They are applied when the driver is reset and once when a program starts (its main calls
// ApplyRigPlatformOfNextRig(true) inside its guard, not a static initialiser: memory that runs
// out there ends the run with its line), from the rig that the next NvAPI_Initialize will load:
// the engine looks these things up before it starts a session.
// Only the stand-ins a rig names are touched; before a new rig is applied, those touched for
// the previous one go back to their shipped state.
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nvapi/SimInternal.h"
#include "platform/nvapi/Simulator.h"
#include "platform/win/ControlPanel.h"
#include "platform/win/Dwm.h"
#include "platform/win/FileAttributes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Modules.h"
#include "platform/win/Registry.h"
#include "platform/win/RegularFile.h"

namespace nvsim {
namespace {

using json = nlohmann::json;

struct Applied
{
    bool dwm = false, registry = false, folders = false, files = false, libraries = false;
    std::vector<std::string> libraryPaths;
};

Applied& Touched()
{
    static Applied a;
    return a;
}

void Undo()
{
    Applied& a = Touched();
    if (a.dwm)
        ResetDwm();
    if (a.registry)
        ResetRegistry();
    if (a.folders)
        ResetKnownFolders();
    if (a.files)
        ClearStandInFiles();
    if (a.libraries)
    {
        for (const std::string& p : a.libraryPaths)
            UnregisterModule(p.c_str());
        RestoreBuiltinModule(kControlPanelModuleName);
        ResetControlPanel();
    }
    a = Applied();
}

int32_t Word(const json& v)
{
    if (v.is_string())
        return (int32_t)(uint32_t)std::stoll(v.get<std::string>(), nullptr, 0);
    return v.get<int32_t>();
}

uint32_t UWord(const json& v)
{
    if (v.is_string())
        return (uint32_t)std::stoull(v.get<std::string>(), nullptr, 0);
    return v.get<uint32_t>();
}

void ApplyDwm(const json& d)
{
    ResetDwm();
    if (d.contains("exports"))
    {
        bool isEnabled = false, enable = false;
        for (const json& e : d["exports"])
        {
            isEnabled = isEnabled || e == kDwmIsCompositionEnabledName;
            enable = enable || e == kDwmEnableCompositionName;
        }
        DwmSetExportPresent(kDwmIsCompositionEnabledName, isEnabled);
        DwmSetExportPresent(kDwmEnableCompositionName, enable);
    }
    if (d.contains("present"))
        DwmSetModulePresent(d["present"].get<bool>());
    if (d.contains("compositionEnabled"))
        DwmSetCompositionState(d["compositionEnabled"].get<bool>());
    if (d.contains("isEnabledResult"))
        DwmSetIsEnabledResult(Word(d["isEnabledResult"]));
    if (d.contains("enableResult"))
        DwmSetEnableResult(Word(d["enableResult"]));
}

void ApplyRegistry(const json& r)
{
    ResetRegistry();
    for (auto k = r.begin(); k != r.end(); ++k)
    {
        RegistryCreateKey(k.key().c_str());
        for (auto v = k.value().begin(); v != k.value().end(); ++v)
        {
            if (v.value().is_string())
                RegistrySetString(k.key().c_str(), v.key().c_str(), v.value().get<std::string>().c_str());
            else if (v.value().is_null())
                RegistrySetRaw(k.key().c_str(), v.key().c_str(), REG_SZ, nullptr, 0);  // size 0
            else
                RegistrySetDword(k.key().c_str(), v.key().c_str(), UWord(v.value()));
        }
    }
}

void ApplyLibraries(const json& l, std::vector<std::string>& paths)
{
    ResetControlPanel();
    // Only the listed paths load: the built-in library found by file name anywhere goes away.
    SetModulePresent(kControlPanelModuleName, false);
    for (auto it = l.begin(); it != l.end(); ++it)
    {
        const std::string& path = it.key();
        paths.push_back(path);
        if (it.value().contains(kShowSliBlockingAppsDlgName))
        {
            RegisterModuleExport(path.c_str(), kShowSliBlockingAppsDlgName, ToFarProc(&ShowSLIBlockingAppsDlg));
            ControlPanelSetFixedAnswer(Word(it.value()[kShowSliBlockingAppsDlgName]));
        }
        else
            RegisterModule(path.c_str());
        SetModulePresent(path.c_str(), true);
    }
}

// The next rig's text; *path and *id are set when it was read from a file (id taken before the
// read, so that a change during it shows as a change).
bool ReadRigText(std::string* text, std::string* path, struct stat* id)
{
    const char* env = getenv(kRigEnvVar);
    const bool named = env && env[0];
    const std::string file = named ? std::string(env) : StateFilePath();
    const bool known = stat(file.c_str(), id) == 0;
    const bool missing = !known && errno == ENOENT;
    RigRead how;
    if (known && ReadRigFile(file, text, &how))
    {
        *path = file;
        return true;
    }
    *text = DefaultRigText();  // what the first session will use when there is no state file yet
    return !named && missing;
}

}  // namespace

void ApplyRigPlatform(const State& st)
{
    Undo();
    if (st.platformPassThrough.empty())
        return;
    json p;
    try
    {
        p = json::parse(st.platformPassThrough);
        Applied& a = Touched();
        if (p.contains("dwmapi"))
        {
            a.dwm = true;
            ApplyDwm(p["dwmapi"]);
        }
        if (p.contains("registry"))
        {
            a.registry = true;
            ApplyRegistry(p["registry"]);
        }
        if (p.contains("knownFolders"))
        {
            a.folders = true;
            ResetKnownFolders();
            const json& pf = p["knownFolders"].contains("ProgramFiles") ? p["knownFolders"]["ProgramFiles"] : json();
            if (p["knownFolders"].contains("ProgramFiles"))
                SetKnownFolderPathUtf8(FOLDERID_ProgramFiles, pf.is_null() ? nullptr : pf.get<std::string>().c_str());
        }
        if (p.contains("files"))
        {
            a.files = true;
            SetStandInFiles(p["files"].get<std::vector<std::string>>());
        }
        if (p.contains("libraries"))
        {
            a.libraries = true;
            ApplyLibraries(p["libraries"], a.libraryPaths);
        }
    }
    catch (const std::bad_alloc&)
    {
        throw; // no fault of the keys
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "nvapi-sim: platform keys not applied: %s\n", e.what());
    }
}

void ApplyRigPlatformOfNextRig(bool keep)
{
    std::string text, path, error;
    struct stat id = {};
    State st;
    const bool read = ReadRigText(&text, &path, &id);
    const bool parsed = read && ParseRig(text, &st, &error);
    if (parsed)
        ApplyRigPlatform(st);
    else
        Undo();  // a refused rig fails at NvAPI_Initialize; the stand-ins stay as shipped
    if (keep && read && !path.empty())
        KeepStartRead(path, id, std::move(text), std::move(st), std::move(error));
}

}  // namespace nvsim
