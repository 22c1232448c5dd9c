// The registry: key opening and value queries over an in-memory tree, filled by the driver layer
// (from its rig) or by tests. It starts empty.
//
// Keys are paths below a predefined root, their parts separated by '\' (registry syntax, not a
// file path); key and value names compare without regard to ASCII case, as Windows compares them.
// String values are kept as UTF-16, as Windows keeps them: the ANSI calls convert them to
// Windows-1252, the wide calls return them as stored. A key exists when it was created, holds a
// value, or has a sub-key that exists.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstddef>
#include <string>

typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0L
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif

#ifndef HKEY_CLASSES_ROOT
// Sign-extended as on 64-bit Windows.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#endif

#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#endif

#ifndef REG_NONE
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#endif

// The key must exist. Handles are this layer's own; a predefined root passes for an open key.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Null or empty value name: the key's default value. With data null the size alone is given;
// a buffer too small gives ERROR_MORE_DATA and the size needed.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegCloseKey(HKEY key);

// Filling the tree. rootAndPath names the key with its root, the root written "HKLM",
// "HKEY_LOCAL_MACHINE", "HKCU" ... e.g. "HKLM\\SOFTWARE\\Vendor\\Product". False for an
// unknown root. Names are UTF-8.
bool RegistryCreateKey(const char* rootAndPath);
// A string value (REG_SZ unless type says otherwise), stored with its terminating zero.
bool RegistrySetString(const char* rootAndPath, const char* valueName, const char* utf8, DWORD type = REG_SZ);
bool RegistrySetDword(const char* rootAndPath, const char* valueName, DWORD value);
// Raw bytes as the wide calls return them, any size including 0 (e.g. a string value without
// its zero, or an empty one).
bool RegistrySetRaw(const char* rootAndPath, const char* valueName, DWORD type, const void* data, size_t size);
bool RegistryDeleteValue(const char* rootAndPath, const char* valueName);
// The key, its values and its sub-keys.
bool RegistryDeleteKey(const char* rootAndPath);
// Empties the tree. Open handles become invalid.
void ResetRegistry();
// Keys opened and not yet closed (predefined roots not counted).
int RegistryOpenHandleCount();
