/*
 * Exercises the Windows-style display calls (EnumDisplaySettingsA, GetMonitorInfoA,
 * MonitorFromPoint, MonitorFromRect, EnumDisplayMonitors) against fake callbacks that serve the
 * two monitors of kMonitors. The fixture installs a DisplaySettingsProvider built from the Fake
 * context and three callbacks before each test and removes it after, so calls reach the fakes
 * unless a test swaps the provider. The fakes count their calls and record the device name they
 * were asked for. Records are prefilled with a byte pattern, so a test can tell which bytes the
 * library wrote, zeroed or left alone. The scribble flag makes the fakes write outside their
 * fields, to check that the library repairs them.
 */
#include "platform/win/DisplaySettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Two sources side by side with a gap: a 3640 x 2060 primary and a portrait 1080 x 1920.
struct FakeMonitor
{
    // Integer form of the HMONITOR that FakeEnumMonitor hands out and FakeMonitorInfo matches
    // against.
    uintptr_t handle;
    const char* device;
    // Serves as the mode's position and size and as both the monitor and work rectangles; right
    // and bottom lie one past the last pixel, so DISPLAY2 is 6540 - 5460 = 1080 wide.
    RECT rect;
    DWORD orientation;
    bool primary;
};

// DISPLAY2 starts at x 5460, leaving x 3640 to 5460 covered by no monitor, which the hit tests use
// as "the gap".
const FakeMonitor kMonitors[] = {
    {0x10001, "\\\\.\\DISPLAY1", {0, 0, 3640, 2060}, DMDO_DEFAULT, true},
    {0x10003, "\\\\.\\DISPLAY2", {5460, 0, 6540, 1920}, DMDO_90, false},
};

// Shared by all three callbacks through the provider's context pointer, so tests can read the
// counters and steer scribble.
struct Fake
{
    int enumCalls = 0;
    int infoCalls = 0;
    std::string lastDevice;
    bool scribble = false;  // writes outside the fields it should fill
};

// Answers only ENUM_CURRENT_SETTINGS for a device in kMonitors; any other mode number or name
// returns FALSE, the path the failure test uses to reach the provider and still fail.
BOOL FakeEnumSettings(void* context, const char* device, DWORD modeNum, DEVMODEA* mode)
{
    Fake* f = static_cast<Fake*>(context);
    ++f->enumCalls;
    // Stored before any check, so a test can see the exact name the library passed, such as the
    // primary's name chosen for a null device.
    f->lastDevice = device;
    if (modeNum != ENUM_CURRENT_SETTINGS)
        return FALSE;
    for (const FakeMonitor& m : kMonitors)
    {
        // Matches through the library's own comparison, which ignores case, so "\\.\display2"
        // finds DISPLAY2.
        if (!DisplayDeviceNameEquals(device, m.device))
            continue;
        mode->dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY |
                         DM_DISPLAYORIENTATION;
        mode->dmPosition = {m.rect.left, m.rect.top};
        mode->dmDisplayOrientation = m.orientation;
        mode->dmBitsPerPel = 32;
        mode->dmPelsWidth = (DWORD)(m.rect.right - m.rect.left);
        mode->dmPelsHeight = (DWORD)(m.rect.bottom - m.rect.top);
        mode->dmDisplayFrequency = 60;
        // Breaks the size, driver-extra and device-name fields, leaving the name with no
        // terminator; the tests expect the library to restore 156, 0 and a zero at index 31.
        if (f->scribble)
        {
            mode->dmSize = 12;
            mode->dmDriverExtra = 99;
            std::memset(mode->dmDeviceName, 'N', sizeof(mode->dmDeviceName));
        }
        return TRUE;
    }
    return FALSE;
}

BOOL FakeMonitorInfo(void* context, HMONITOR monitor, MONITORINFOEXA* info)
{
    Fake* f = static_cast<Fake*>(context);
    ++f->infoCalls;
    for (const FakeMonitor& m : kMonitors)
    {
        if (reinterpret_cast<uintptr_t>(monitor) != m.handle)
            continue;
        info->rcMonitor = m.rect;
        info->rcWork = m.rect;
        info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
        // Fills all of szDevice with no terminator, so the library must cut it itself; with this
        // on, the primary's name cannot be read.
        if (f->scribble)
            std::memset(info->szDevice, 'D', sizeof(info->szDevice));
        else
            std::strcpy(info->szDevice, m.device);
        return TRUE;
    }
    return FALSE;
}

// Returning FALSE past the second entry ends enumeration; the context is not used.
BOOL FakeEnumMonitor(void*, DWORD index, HMONITOR* monitor)
{
    if (index >= sizeof(kMonitors) / sizeof(kMonitors[0]))
        return FALSE;
    *monitor = reinterpret_cast<HMONITOR>(kMonitors[index].handle);
    return TRUE;
}

HMONITOR H(uintptr_t v)
{
    return reinterpret_cast<HMONITOR>(v);
}

class DisplaySettingsTest : public ::testing::Test
{
protected:
    Fake fake;
    // Uses the fake as context; the first test below checks that registration returns this same
    // object.
    DisplaySettingsProvider provider{&fake, &FakeEnumSettings, &FakeMonitorInfo, &FakeEnumMonitor};

    // Installed per test and cleared after, so no provider outlives its fixture.
    void SetUp() override { SetDisplaySettingsProvider(&provider); }
    void TearDown() override { SetDisplaySettingsProvider(nullptr); }

    // Every byte gets the pattern except dmSize, which is set to the full record size the library
    // accepts (156 in the tests).
    static DEVMODEA Filled(BYTE pattern)
    {
        DEVMODEA dm;
        std::memset(&dm, pattern, sizeof(dm));
        dm.dmSize = sizeof(DEVMODEA);
        return dm;
    }
    // Reads a value at a raw byte offset through memcpy, so the offset need not be aligned for T.
    template <typename T>
    static T At(const void* base, size_t offset)
    {
        T v;
        std::memcpy(&v, static_cast<const BYTE*>(base) + offset, sizeof(v));
        return v;
    }
};

TEST_F(DisplaySettingsTest, CurrentSettingsLandAtTheWindowsOffsets)
{
    // With 0xCD everywhere, any byte the library skipped would show as 0xCD instead of the zero
    // checked at offset 152 and in the device name.
    DEVMODEA dm = Filled(0xCD);
    ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\display2", ENUM_CURRENT_SETTINGS, &dm));
    EXPECT_EQ(fake.lastDevice, "\\\\.\\display2");  // the name goes to the provider as given
    // DM_SPECVERSION and the size at 36 are not set by the fake, so the library fills them in
    // itself.
    EXPECT_EQ(At<WORD>(&dm, 32), DM_SPECVERSION);
    EXPECT_EQ(At<WORD>(&dm, 36), 156);
    EXPECT_EQ(At<WORD>(&dm, 38), 0);  // no driver extra
    EXPECT_NE(At<DWORD>(&dm, 40) & DM_DISPLAYORIENTATION, 0u);
    EXPECT_EQ(At<LONG>(&dm, 44), 5460);
    EXPECT_EQ(At<LONG>(&dm, 48), 0);
    EXPECT_EQ(At<DWORD>(&dm, 52), (DWORD)DMDO_90);
    EXPECT_EQ(At<DWORD>(&dm, 104), 32u);
    EXPECT_EQ(At<DWORD>(&dm, 108), 1080u);
    EXPECT_EQ(At<DWORD>(&dm, 112), 1920u);
    EXPECT_EQ(At<DWORD>(&dm, 120), 60u);
    // Whatever the provider leaves is zero, not the caller's old bytes.
    EXPECT_EQ(At<DWORD>(&dm, 152), 0u);
    EXPECT_EQ(dm.dmDeviceName[0], 0);
}

// providerCalls is 1 where the request reaches the fake and the fake refuses, and 0 where the
// library rejects it first.
TEST_F(DisplaySettingsTest, FailuresLeaveTheRecordUntouched)
{
    struct Case
    {
        const char* name;
        const char* device;
        DWORD modeNum;
        WORD dmSize;
        bool withProvider;
        int providerCalls;
    };
    // 32 characters plus a terminator exceed the 32-byte dmDeviceName, so the library refuses
    // before calling the provider.
    const std::string longName(32, 'X');
    const Case cases[] = {
        {"unknown device", "\\\\.\\DISPLAY9", ENUM_CURRENT_SETTINGS, 156, true, 1},
        {"unknown mode", "\\\\.\\DISPLAY1", 3, 156, true, 1},
        {"wrong dmSize", "\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, 148, true, 0},
        {"name longer than its field", longName.c_str(), ENUM_CURRENT_SETTINGS, 156, true, 0},
        {"no provider", "\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, 156, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake.enumCalls = 0;
        SetDisplaySettingsProvider(c.withProvider ? &provider : nullptr);
        DEVMODEA dm = Filled(0xCD);
        dm.dmSize = c.dmSize;
        // The record must come back byte for byte, 0xCD fill included.
        DEVMODEA before = dm;
        EXPECT_FALSE(EnumDisplaySettingsA(c.device, c.modeNum, &dm));
        EXPECT_EQ(std::memcmp(&dm, &before, sizeof(dm)), 0);
        EXPECT_EQ(fake.enumCalls, c.providerCalls);
    }
    EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, nullptr));
}

TEST_F(DisplaySettingsTest, NullDeviceIsThePrimaryAndProviderSlipsAreMended)
{
    DEVMODEA dm = Filled(0);
    // A null device makes the library find the primary through the monitor callbacks and pass its
    // name on, as lastDevice shows.
    ASSERT_TRUE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &dm));
    EXPECT_EQ(fake.lastDevice, "\\\\.\\DISPLAY1");
    EXPECT_EQ(dm.dmPelsWidth, 3640u);

    fake.scribble = true;
    ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &dm));
    EXPECT_EQ(dm.dmSize, 156);
    EXPECT_EQ(dm.dmDriverExtra, 0);
    EXPECT_EQ(dm.dmDeviceName[31], 0);
    // Without a primary whose name is known, a null device fails.
    EXPECT_FALSE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &dm));
    SetDisplaySettingsProvider(nullptr);
    // Without a monitor-enumeration callback the library cannot find the primary at all.
    DisplaySettingsProvider noMonitors{&fake, &FakeEnumSettings, &FakeMonitorInfo, nullptr};
    fake.scribble = false;
    SetDisplaySettingsProvider(&noMonitors);
    EXPECT_FALSE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &dm));
    SetDisplaySettingsProvider(&provider);
}

TEST_F(DisplaySettingsTest, MonitorInfoInBothSizes)
{
    // cbSize 72 selects the extended record; the call must keep cbSize and fill every field.
    MONITORINFOEXA ex;
    std::memset(&ex, 0xCD, sizeof(ex));
    ex.cbSize = sizeof(ex);
    ASSERT_TRUE(GetMonitorInfoA(H(0x10001), &ex));
    EXPECT_STREQ(ex.szDevice, "\\\\.\\DISPLAY1");
    EXPECT_EQ(ex.rcMonitor.right, 3640);
    EXPECT_EQ(ex.rcWork.bottom, 2060);
    EXPECT_EQ(ex.dwFlags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(ex.cbSize, 72u);

    // The short record gets 40 bytes and nothing beyond them.
    BYTE raw[72];
    std::memset(raw, 0xCD, sizeof(raw));
    // cbSize 40 marks the short record; bytes 40 to 71 stay 0xCD and must not change.
    DWORD small = sizeof(MONITORINFO);
    std::memcpy(raw, &small, sizeof(small));
    MONITORINFO* mi = reinterpret_cast<MONITORINFO*>(raw);
    ASSERT_TRUE(GetMonitorInfoA(H(0x10003), mi));
    // Offset 4 is rcMonitor.left and offset 36 is dwFlags, which is 0 because DISPLAY2 is not
    // primary.
    EXPECT_EQ(At<LONG>(raw, 4), 5460);
    EXPECT_EQ(At<DWORD>(raw, 36), 0u);
    for (size_t i = 40; i < sizeof(raw); ++i)
        ASSERT_EQ(raw[i], 0xCD) << i;
}

TEST_F(DisplaySettingsTest, MonitorInfoFailures)
{
    MONITORINFOEXA ex{};
    ex.cbSize = sizeof(ex);
    // An unknown handle reaches the provider once and fails there.
    EXPECT_FALSE(GetMonitorInfoA(H(0x10005), &ex));
    EXPECT_EQ(fake.infoCalls, 1);
    EXPECT_FALSE(GetMonitorInfoA(nullptr, &ex));
    EXPECT_EQ(fake.infoCalls, 1);  // a null handle never reaches the provider
    // 56 is neither the short nor the extended size, so the call is refused.
    ex.cbSize = 56;
    EXPECT_FALSE(GetMonitorInfoA(H(0x10001), &ex));
    EXPECT_FALSE(GetMonitorInfoA(H(0x10001), static_cast<MONITORINFOEXA*>(nullptr)));
    ex.cbSize = sizeof(ex);
    SetDisplaySettingsProvider(nullptr);
    EXPECT_FALSE(GetMonitorInfoA(H(0x10001), &ex));

    fake.scribble = true;
    SetDisplaySettingsProvider(&provider);
    // The fake fills szDevice with 31-plus bytes of 'D'; the library cuts it to 31 characters and
    // a terminator.
    ASSERT_TRUE(GetMonitorInfoA(H(0x10001), &ex));
    EXPECT_EQ(std::strlen(ex.szDevice), 31u);
}

TEST_F(DisplaySettingsTest, MonitorsFromPointsAndRectangles)
{
    struct Case
    {
        POINT pt;
        DWORD flags;
        uintptr_t expected;
    };
    // (4000, 10) is 360 past the primary's right edge 3640 and 1460 before 5460, so nearest gives
    // the primary; (5000, 10) is 1360 and 460 away, so DISPLAY2; (6000, 1950) lies below
    // DISPLAY2's bottom of 1920 and falls back to the primary.
    const Case cases[] = {
        {{0, 0}, MONITOR_DEFAULTTONULL, 0x10001},
        {{3639, 2059}, MONITOR_DEFAULTTONULL, 0x10001},
        {{5460, 1900}, MONITOR_DEFAULTTONULL, 0x10003},
        {{4000, 10}, MONITOR_DEFAULTTONULL, 0},         // the gap
        {{4000, 10}, MONITOR_DEFAULTTONEAREST, 0x10001},
        {{5000, 10}, MONITOR_DEFAULTTONEAREST, 0x10003},
        {{6000, 1950}, MONITOR_DEFAULTTOPRIMARY, 0x10001},
        {{-5, -5}, MONITOR_DEFAULTTONEAREST, 0x10001},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.pt.x << "," << c.pt.y << " flags " << c.flags);
        EXPECT_EQ(MonitorFromPoint(c.pt, c.flags), H(c.expected));
    }
    RECT spanning = {3000, 0, 6000, 100};  // 640 on the first, 540 on the second
    // Both overlaps are 100 tall, so the wider overlap, 640 against 540, picks the primary.
    EXPECT_EQ(MonitorFromRect(&spanning, MONITOR_DEFAULTTONULL), H(0x10001));
    RECT empty = {5500, 50, 5500, 50};
    // An empty rectangle still maps to the monitor holding its point.
    EXPECT_EQ(MonitorFromRect(&empty, MONITOR_DEFAULTTONULL), H(0x10003));
    // A null rectangle gives no monitor even when the flag asks for the primary.
    EXPECT_EQ(MonitorFromRect(nullptr, MONITOR_DEFAULTTOPRIMARY), nullptr);

    SetDisplaySettingsProvider(nullptr);
    // Without a provider no monitor is known, so the primary fallback has nothing to return.
    EXPECT_EQ(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), nullptr);
}

// Records each handle with its rectangle's left edge; returning FALSE would stop at the fifth
// monitor, so with two monitors it never stops early.
BOOL CollectMonitor(HMONITOR m, HDC, RECT* r, LPARAM data)
{
    auto* seen = reinterpret_cast<std::vector<std::pair<HMONITOR, LONG>>*>(data);
    seen->push_back({m, r->left});
    return seen->size() < 5;
}

TEST_F(DisplaySettingsTest, EnumeratesMonitorsWithClip)
{
    std::vector<std::pair<HMONITOR, LONG>> seen;
    // With no clip both monitors come back in table order, DISPLAY2 second at left 5460.
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, &CollectMonitor, reinterpret_cast<LPARAM>(&seen)));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::make_pair(H(0x10003), LONG{5460}));

    seen.clear();
    // The clip covers x 6000 to 7000, which meets only DISPLAY2 (5460 to 6540).
    RECT clip = {6000, 0, 7000, 10};
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, &clip, &CollectMonitor, reinterpret_cast<LPARAM>(&seen)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, H(0x10003));
    EXPECT_FALSE(EnumDisplayMonitors(nullptr, nullptr, nullptr, 0));
}

TEST_F(DisplaySettingsTest, RegistrationHandsBackThePreviousProvider)
{
    // A provider with every entry null stays registered, but any call through it fails.
    DisplaySettingsProvider other{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(SetDisplaySettingsProvider(&other), &provider);
    EXPECT_EQ(GetDisplaySettingsProvider(), &other);
    DEVMODEA dm = Filled(0);
    EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &dm));  // no entry: fails
    EXPECT_EQ(SetDisplaySettingsProvider(nullptr), &other);

    EXPECT_TRUE(DisplayDeviceNameEquals("\\\\.\\Display1", "\\\\.\\DISPLAY1"));
    // Whole names must match, so a shared prefix is not enough, and a null name matches nothing.
    EXPECT_FALSE(DisplayDeviceNameEquals("\\\\.\\DISPLAY1", "\\\\.\\DISPLAY10"));
    EXPECT_FALSE(DisplayDeviceNameEquals(nullptr, "x"));
}

}  // namespace
