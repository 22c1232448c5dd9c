// Local time and sleeping, both replaceable by tests.
#pragma once

#include "platform/win/WinTypes.h"

// Fills *st with the local time (milliseconds included), or with the fixed time set by
// SetLocalTimeOverride.
void GetLocalTime(SYSTEMTIME* st);

// Fixes the clock that GetLocalTime reports (a copy is kept); null returns to the real clock.
void SetLocalTimeOverride(const SYSTEMTIME* st);

// Sleeps for ms milliseconds, or calls the hook instead when one is set.
void Sleep(DWORD ms);

// Replaces Sleep with a recorder (no real sleep then); null restores the real sleep.
typedef void (*SleepHook)(DWORD ms);
void SetSleepHook(SleepHook hook);

// Milliseconds since an arbitrary start, from a monotonic clock.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
