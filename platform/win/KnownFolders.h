// Known folders: SHGetKnownFolderPath over a table of settable paths, and the task allocator
// that frees its result.
//
// Only the Program Files folder is known at start; its path is "/opt", the place for add-on
// software here. The driver layer (from its rig) and tests set any folder's path, or remove it
// to make the look-up fail.
#pragma once

#include "platform/win/WinTypes.h"

#ifndef MARLIX_WIN_KNOWNFOLDER_TYPES_DEFINED
#define MARLIX_WIN_KNOWNFOLDER_TYPES_DEFINED
typedef WCHAR* PWSTR;
typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;
#endif

#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
// The result for a folder that is not known (HRESULT of the file-not-found error).
#define KNOWN_FOLDER_E_NOT_FOUND ((HRESULT)0x80070002L)

// {905E63B6-C1BF-494E-B29C-65B732D3D21A}
extern const KNOWNFOLDERID FOLDERID_ProgramFiles;

inline constexpr const char* kDefaultProgramFilesPath = "/opt";

// On success *path is a zero-terminated copy from CoTaskMemAlloc that the caller frees with
// CoTaskMemFree; on failure *path is null. flags and token are accepted and ignored.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID p);

// Sets a folder's path (wide or UTF-8); a null path removes the folder, so its look-up fails.
void SetKnownFolderPath(REFKNOWNFOLDERID id, const WCHAR* path);
void SetKnownFolderPathUtf8(REFKNOWNFOLDERID id, const char* utf8);
// Only the Program Files folder, at kDefaultProgramFilesPath.
void ResetKnownFolders();
