/*
 * Keeps a table of module names, each with a load count, a present flag and named entry points,
 * behind one mutex, and answers LoadLibrary, GetProcAddress and FreeLibrary from it. Names are
 * normalised (backslashes to '/', ASCII capitals folded) and completed with ".dll" as requests
 * are, so a request matches a registered key whole or by its file name. A handle is the address of
 * its Module, which stays in the vector for good; unregistering only clears a flag, so FromHandle
 * refuses a stale handle. The first call under the lock fills in the built-in modules;
 * ResetModules and RestoreBuiltinModule put them back.
 */
#include "platform/win/Modules.h"

#include "platform/win/CodePage.h"
#include "platform/win/ControlPanel.h"
#include "platform/win/Dwm.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

struct Module
{
    std::string key;  // normalised name: folded, '/' separators
    // Cleared by UnregisterModule and ResetModules instead of erasing the entry; Find and
    // FromHandle pass over such entries.
    bool registered = true;
    // False makes Load refuse the module while it stays registered with its exports.
    bool present = true;
    // Raised by each successful Load, lowered by FreeLibrary; FromHandle accepts only handles of
    // modules with a count above zero, so it never goes below zero.
    int loads = 0;
    std::map<std::string, FARPROC> exports;
};

struct BuiltinExport
{
    const char* name;
    FARPROC proc;
};

struct Builtin
{
    const char* name;
    std::vector<BuiltinExport> exports;
};

const std::vector<Builtin>& Builtins()
{
    static const std::vector<Builtin> builtins = {
        {kDwmModuleName,
         {{kDwmEnableCompositionName, ToFarProc(&DwmEnableComposition)},
          {kDwmIsCompositionEnabledName, ToFarProc(&DwmIsCompositionEnabled)}}},
        {kControlPanelModuleName, {{kShowSliBlockingAppsDlgName, ToFarProc(&ShowSLIBlockingAppsDlg)}}},
    };
    return builtins;
}

std::string Normalise(const std::string& name)
{
    std::string s;
    // Four spare bytes leave room for the ".dll" that CompleteRequest may add.
    s.reserve(name.size() + 4);
    for (char c : name)
    {
        if (c == '\\')
            c = '/';
        else if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        s.push_back(c);
    }
    return s;
}

std::string FileNamePart(const std::string& normalised)
{
    size_t slash = normalised.rfind('/');
    return slash == std::string::npos ? normalised : normalised.substr(slash + 1);
}

// A request's name as Windows completes it: ".dll" unless the file name has an extension;
// a trailing '.' stands for "no extension" and is dropped.
std::string CompleteRequest(const std::string& normalised)
{
    std::string file = FileNamePart(normalised);
    // A name ending in '/' has no file name and gives the empty key, which callers treat as no
    // module.
    if (file.empty())
        return std::string();
    // Examples: "c:/x/foo." becomes "c:/x/foo", "foo" becomes "foo.dll", and "foo.ocx" stays as it
    // is.
    if (file.back() == '.')
        return normalised.substr(0, normalised.size() - 1);
    if (file.find('.') == std::string::npos)
        return normalised + ".dll";
    return normalised;
}

class Table
{
public:
    std::mutex mutex;
    // Entries are never deleted, so that a stale handle never points at freed memory.
    std::vector<std::unique_ptr<Module>> modules;
    bool initialised = false;

    void EnsureInitialised()
    {
        if (initialised)
            return;
        initialised = true;
        // Set first; each built-in is then added or revived with its fixed exports.
        for (const Builtin& b : Builtins())
            Restore(b);
    }

    Module* Find(const std::string& key)
    {
        for (auto& m : modules)
            if (m->registered && m->key == key)
                return m.get();
        return nullptr;
    }

    Module* FindAny(const std::string& key)
    {
        for (auto& m : modules)
            if (m->key == key)
                return m.get();
        return nullptr;
    }

    Module* Add(const std::string& key)
    {
        // A name seen before reuses its entry, so its handle is the same after unregistering and
        // registering again; a revived entry starts present, with no exports and the zero count
        // that unregistering left.
        if (Module* m = FindAny(key))
        {
            if (!m->registered)
            {
                m->registered = true;
                m->present = true;
                m->exports.clear();
            }
            return m;
        }
        modules.push_back(std::make_unique<Module>());
        modules.back()->key = key;
        return modules.back().get();
    }

    void Restore(const Builtin& b)
    {
        Module* m = Add(Normalise(b.name));
        m->registered = true;
        m->present = true;
        m->exports.clear();
        for (const BuiltinExport& e : b.exports)
            m->exports[e.name] = e.proc;
    }

    Module* FromHandle(HMODULE h)
    {
        for (auto& m : modules)
            if (reinterpret_cast<HMODULE>(m.get()) == h)
                return (m->registered && m->loads > 0) ? m.get() : nullptr;
        return nullptr;
    }

    Module* Resolve(const std::string& request)
    {
        std::string key = CompleteRequest(Normalise(request));
        if (key.empty())
            return nullptr;
        if (Module* m = Find(key))
            return m;
        // Example: "c:/windows/system32/dwmapi" completes to "c:/windows/system32/dwmapi.dll";
        // with no key of that whole path, "dwmapi.dll" is tried.
        std::string file = FileNamePart(key);
        if (file != key)
            if (Module* m = Find(file))
                return m;
        return nullptr;
    }
};

Table& TheTable()
{
    static Table table;
    return table;
}

// Registered names are completed as requests are, so "dwmapi" and "DWMAPI.DLL" name one module.
std::string RegistrationKey(const char* name)
{
    return CompleteRequest(Normalise(name ? name : ""));
}

HMODULE Load(const std::string& name)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    Module* m = t.Resolve(name);
    // An absent module fails to load though it is still registered, and its count is not raised.
    if (!m || !m->present)
        return nullptr;
    ++m->loads;
    return reinterpret_cast<HMODULE>(m);
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName)
{
    if (!fileName || !*fileName)
        return nullptr;
    return Load(AnsiToUtf8(fileName));
}

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (!fileName || !*fileName)
        return nullptr;
    return Load(WideToUtf8(std::u16string_view(fileName, WideLength(fileName))));
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    // Values below 0x10000 are ordinals, which no stand-in exports.
    if (!module || reinterpret_cast<uintptr_t>(procName) < 0x10000u)
        return nullptr;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    Module* m = t.FromHandle(module);
    if (!m)
        return nullptr;
    // The name is looked up as given, case and all, as a std::string key of the map.
    auto it = m->exports.find(procName);
    return it == m->exports.end() ? nullptr : it->second;
}

BOOL FreeLibrary(HMODULE module)
{
    if (!module)
        return FALSE;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    Module* m = t.FromHandle(module);
    if (!m)
        return FALSE;
    // The entry stays; once loads reaches zero, FromHandle refuses its handle.
    --m->loads;
    return TRUE;
}

void RegisterModule(const char* name)
{
    std::string key = RegistrationKey(name);
    if (key.empty())
        return;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    t.Add(key);
}

void RegisterModuleExport(const char* moduleName, const char* exportName, FARPROC proc)
{
    std::string key = RegistrationKey(moduleName);
    if (key.empty() || !exportName || !*exportName)
        return;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    Module* m = t.Add(key);
    // A null proc removes that export; the module is registered either way.
    if (proc)
        m->exports[exportName] = proc;
    else
        m->exports.erase(exportName);
}

void SetModulePresent(const char* moduleName, bool present)
{
    std::string key = RegistrationKey(moduleName);
    if (key.empty())
        return;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    // Add also registers an unknown or unregistered name, so marking a module absent makes it
    // known.
    t.Add(key)->present = present;
}

void UnregisterModule(const char* moduleName)
{
    std::string key = RegistrationKey(moduleName);
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    // Only a registered entry is touched; zeroing its count makes its handles fail at once.
    if (Module* m = t.Find(key))
    {
        m->registered = false;
        m->loads = 0;
        m->exports.clear();
    }
}

bool IsModuleRegistered(const char* moduleName)
{
    std::string key = RegistrationKey(moduleName);
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    return t.Find(key) != nullptr;
}

bool IsModulePresent(const char* moduleName)
{
    std::string key = RegistrationKey(moduleName);
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    Module* m = t.Find(key);
    return m && m->present;
}

int GetModuleLoadCount(const char* moduleName)
{
    std::string key = RegistrationKey(moduleName);
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    Module* m = t.Find(key);
    return m ? m->loads : 0;
}

bool RestoreBuiltinModule(const char* moduleName)
{
    std::string key = RegistrationKey(moduleName);
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.EnsureInitialised();
    for (const Builtin& b : Builtins())
    {
        // A match re-adds the built-in with its fixed exports, dropping any exports set or removed
        // since.
        if (Normalise(b.name) == key)
        {
            t.Restore(b);
            return true;
        }
    }
    return false;
}

void ResetModules()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& m : t.modules)
    {
        m->registered = false;
        m->loads = 0;
        m->exports.clear();
    }
    // Set here so the next EnsureInitialised does not restore the built-ins again; entries added
    // since stay in the vector unregistered, so their handles are refused but never dangle.
    t.initialised = true;
    for (const Builtin& b : Builtins())
        t.Restore(b);
}
