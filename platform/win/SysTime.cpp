/*
 * Provides Windows-style clock and sleep calls on std::chrono, each with a test override. The
 * fixed local time is guarded by a mutex, and the sleep hook is held in an atomic, so Sleep reads
 * it without locking. GetLocalTime returns the fixed time when one is set; otherwise it breaks the
 * system clock into a SYSTEMTIME. The tick counts come from the steady clock, so changes to the
 * wall clock do not move them.
 */
#include "platform/win/SysTime.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

namespace
{
std::mutex g_clockMutex;
bool g_clockFixed = false;
SYSTEMTIME g_fixedTime{};
std::atomic<SleepHook> g_sleepHook{nullptr};
} // namespace

void GetLocalTime(SYSTEMTIME* st)
{
    if (!st)
        return;
    {
        // The lock covers only the override check; the real clock is read outside it.
        std::lock_guard<std::mutex> lock(g_clockMutex);
        if (g_clockFixed)
        {
            *st = g_fixedTime;
            return;
        }
    }
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // Gives the milliseconds within the current second: 1700000000123 ms since the epoch gives
    // 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec); // no leap second in SYSTEMTIME
    st->wMilliseconds = static_cast<WORD>(ms < 0 ? 0 : ms);
}

void SetLocalTimeOverride(const SYSTEMTIME* st)
{
    std::lock_guard<std::mutex> lock(g_clockMutex);
    // Passing null clears the flag but leaves the old g_fixedTime in place, unused.
    g_clockFixed = st != nullptr;
    if (st)
        g_fixedTime = *st;
}

void Sleep(DWORD ms)
{
    if (const SleepHook hook = g_sleepHook.load())
    {
        hook(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetSleepHook(SleepHook hook)
{
    g_sleepHook.store(hook);
}

ULONGLONG GetTickCount64()
{
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

DWORD GetTickCount()
{
    // Truncates to 32 bits, so the value wraps every 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}
