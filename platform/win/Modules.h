// Run-time libraries: LoadLibraryA/W, GetProcAddress and FreeLibrary over a table of built-in
// stand-in modules. Nothing is ever loaded from disk; a name that the table does not hold fails
// to load, as a missing library does on Windows.
//
// Built in: the desktop-composition library (Dwm.h) and the control-panel client library
// (ControlPanel.h). Other layers and tests add modules, add or replace exports, or make a module
// absent through the registration functions below.
//
// Names are matched as Windows matches them:
// - ASCII letters without regard to case; '/' and '\' both separate folders;
// - a request without an extension gets ".dll" (a trailing '.' means "no extension");
// - a module registered under a bare file name ("dwmapi.dll") answers a request for that file
//   name in any folder; one registered under a path answers that path only, and wins over a
//   bare name.
// Export names are case-sensitive, as GetProcAddress's are; look-up by ordinal is not supported.
#pragma once

#include "platform/win/WinTypes.h"

HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
// Null for an unknown or freed handle, an unknown export, or an ordinal.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Drops one reference; FALSE for an unknown or already freed handle.
BOOL FreeLibrary(HMODULE module);

// Function pointers to and from FARPROC, through void (*)() so that -Wcast-function-type
// accepts the cast: e.g. auto* fn = FromFarProc<HRESULT(BOOL*)>(GetProcAddress(h, "..."));
template <typename F>
inline FARPROC ToFarProc(F* f)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}
template <typename F>
inline F* FromFarProc(FARPROC p)
{
    return reinterpret_cast<F*>(reinterpret_cast<void (*)()>(p));
}

// Adds a present module without exports, unless one of that name is in the table already.
void RegisterModule(const char* name);
// Adds or replaces an export (the module is added when missing); a null proc removes the export.
// Pointers handed out earlier stay what they were.
void RegisterModuleExport(const char* moduleName, const char* exportName, FARPROC proc);
// An absent module stays in the table but fails to load; handles already loaded keep working.
void SetModulePresent(const char* moduleName, bool present);
// Takes a module out of the table altogether (a built-in one until RestoreBuiltinModule).
void UnregisterModule(const char* moduleName);

bool IsModuleRegistered(const char* moduleName);
bool IsModulePresent(const char* moduleName);
// Outstanding LoadLibrary references to the module (0 when unknown or freed).
int GetModuleLoadCount(const char* moduleName);

// A built-in module back to its shipped state (present, its own exports); false for other names.
bool RestoreBuiltinModule(const char* moduleName);
// The whole table back to the built-in modules; every load count is 0 and old handles are invalid.
void ResetModules();
