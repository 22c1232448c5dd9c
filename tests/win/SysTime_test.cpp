/*
 * Checks the test hooks on the Sleep and GetLocalTime calls. A sleep hook receives each requested
 * duration in place of a real wait, and a local-time override makes GetLocalTime return a fixed
 * value. Passing nullptr to either setter restores the real behaviour.
 */
#include "platform/win/SysTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <vector>

namespace
{
// Durations seen by the hook, in call order.
std::vector<DWORD> g_slept;
void RecordSleep(DWORD ms)
{
    g_slept.push_back(ms);
}
} // namespace

TEST(SysTime, SleepHookRecordsInsteadOfSleeping)
{
    g_slept.clear();
    SetSleepHook(RecordSleep);
    const auto t0 = std::chrono::steady_clock::now();
    Sleep(60000);
    Sleep(0);
    Sleep(250);
    const auto spent = std::chrono::steady_clock::now() - t0;
    SetSleepHook(nullptr);
    EXPECT_EQ(g_slept, (std::vector<DWORD>{60000, 0, 250}));
    // A real 60000 ms sleep would exceed this bound, so it fails if the hook did not replace the
    // wait.
    EXPECT_LT(spent, std::chrono::seconds(30));
    // Without the hook it really sleeps and records nothing.
    const ULONGLONG before = GetTickCount64();
    Sleep(20);
    EXPECT_GE(GetTickCount64() - before, 20u);
    // Still three entries, so the Sleep(20) after removing the hook did not reach the recorder.
    EXPECT_EQ(g_slept.size(), 3u);
}

TEST(SysTime, ClockOverrideAndRealClock)
{
    const SYSTEMTIME fixed = {2023, 11, 4, 30, 23, 59, 58, 999};
    SetLocalTimeOverride(&fixed);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(st.wYear, 2023);
    EXPECT_EQ(st.wMonth, 11);
    EXPECT_EQ(st.wDayOfWeek, 4);
    EXPECT_EQ(st.wDay, 30);
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMinute, 59);
    EXPECT_EQ(st.wSecond, 58);
    EXPECT_EQ(st.wMilliseconds, 999);

    SetLocalTimeOverride(nullptr);
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    GetLocalTime(&st);
    EXPECT_EQ(st.wYear, tm.tm_year + 1900);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    EXPECT_EQ(st.wDayOfWeek, tm.tm_wday); // holds unless the test runs across midnight
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wSecond, 59);
    EXPECT_LE(st.wMilliseconds, 999);
}
