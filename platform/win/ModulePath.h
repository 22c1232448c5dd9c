// The path of the program's own file.
#pragma once

#include "platform/win/WinTypes.h"

#include <string>

// GetModuleFileNameW for the program itself (module null): the resolved /proc/self/exe.
// Copies at most size - 1 units and a zero; a path that does not fit is cut and the result is
// size (as Windows does, with the last error ERROR_INSUFFICIENT_BUFFER). 0 on failure (the
// buffer then holds the empty text). Other modules are not known: 0.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size);

// Makes GetModuleFileNameW report this path instead (tests: a program "in" a temporary
// folder). An empty text pretends the path is unknown; ClearModuleFileNameOverride undoes it.
void SetModuleFileNameOverride(const std::u16string& path);
void ClearModuleFileNameOverride();
