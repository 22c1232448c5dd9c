// The shell's "open" verb: the desktop's opener starts the program that shows a file.
#pragma once

#include "platform/win/WinTypes.h"

#include <string>

#define SW_HIDE 0
#define SW_SHOWNORMAL 1

// ShellExecuteW with the verb "open" (or null): hands the file to xdg-open, detached, without
// waiting. Other verbs are not known. The result follows Windows: above 32 when the opener
// was started, else an error code (2 file not found, 31 no association).
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT showCmd);

// Replaces the opener (tests record the request instead of starting a viewer). The handler
// gets the verb and the file; null restores the desktop's opener.
typedef void (*ShellOpenHook)(void* context, const std::u16string& verb, const std::u16string& file);
void SetShellOpenHook(ShellOpenHook hook, void* context);
