/*
 * Answers the display and monitor calls by asking the registered DisplaySettingsProvider through
 * one atomic pointer, loaded once per call so a call sees a single provider throughout.
 * ListMonitors walks enumMonitor and getMonitorInfo into a list of handles, rectangles and primary
 * flags that the point and rectangle look-ups and EnumDisplayMonitors search, with Fallback
 * choosing when nothing matches. Provider calls fill zeroed scratch records copied to the caller
 * only on success, so a failing call leaves the caller's record unchanged.
 */
#include "platform/win/DisplaySettings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace
{

std::atomic<const DisplaySettingsProvider*> g_provider{nullptr};

// A misbehaving provider must not keep a caller walking forever.
constexpr DWORD kMaxMonitors = 1024;

struct MonitorRect
{
    HMONITOR monitor;
    RECT rect;
    bool primary;
};

bool QueryMonitor(const DisplaySettingsProvider* p, HMONITOR monitor, MONITORINFOEXA* info)
{
    // The provider always gets a zeroed record with cbSize set; afterwards cbSize is restored and
    // szDevice terminated whatever the provider wrote.
    std::memset(info, 0, sizeof(*info));
    info->cbSize = sizeof(MONITORINFOEXA);
    if (!p || !p->getMonitorInfo || !monitor)
        return false;
    if (!p->getMonitorInfo(p->context, monitor, info))
        return false;
    info->cbSize = sizeof(MONITORINFOEXA);
    info->szDevice[CCHDEVICENAME - 1] = '\0';
    return true;
}

std::vector<MonitorRect> ListMonitors(const DisplaySettingsProvider* p)
{
    std::vector<MonitorRect> list;
    if (!p || !p->enumMonitor)
        return list;
    // The walk ends at the first index the provider refuses or after kMaxMonitors; null handles
    // and handles getMonitorInfo rejects are skipped without ending it.
    for (DWORD i = 0; i < kMaxMonitors; ++i)
    {
        HMONITOR m = nullptr;
        if (!p->enumMonitor(p->context, i, &m))
            break;
        MONITORINFOEXA info;
        if (m && QueryMonitor(p, m, &info))
            list.push_back({m, info.rcMonitor, (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    }
    return list;
}

bool Contains(const RECT& r, POINT pt)
{
    // Half-open: the right and bottom edges lie outside, so a point on a shared edge belongs to
    // the monitor to its right or below.
    return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
}

long long IntersectionArea(const RECT& a, const RECT& b)
{
    // Widened to long long before subtracting, so far-apart LONG coordinates cannot overflow.
    long long w = (long long)std::min(a.right, b.right) - std::max(a.left, b.left);
    long long h = (long long)std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return (w > 0 && h > 0) ? w * h : 0;
}

// Squared distance between two rectangles (0 when they touch or overlap).
long long Distance2(const RECT& a, const RECT& b)
{
    long long dx = 0, dy = 0;
    if (b.right <= a.left)
        dx = (long long)a.left - b.right + 1;
    else if (b.left >= a.right)
        dx = (long long)b.left - a.right + 1;
    if (b.bottom <= a.top)
        dy = (long long)a.top - b.bottom + 1;
    else if (b.top >= a.bottom)
        dy = (long long)b.top - a.bottom + 1;
    return dx * dx + dy * dy;
}

HMONITOR Fallback(const std::vector<MonitorRect>& list, const RECT& target, DWORD flags)
{
    // No primary in the list means the first listed monitor; an empty list gives null.
    if (flags == MONITOR_DEFAULTTOPRIMARY)
    {
        for (const MonitorRect& m : list)
            if (m.primary)
                return m.monitor;
        return list.empty() ? nullptr : list.front().monitor;
    }
    if (flags == MONITOR_DEFAULTTONEAREST)
    {
        HMONITOR best = nullptr;
        long long bestD = 0;
        for (const MonitorRect& m : list)
        {
            long long d = Distance2(m.rect, target);
            // Strict less-than keeps the earliest monitor among equal distances.
            if (!best || d < bestD)
            {
                best = m.monitor;
                bestD = d;
            }
        }
        return best;
    }
    return nullptr;
}

BOOL GetMonitorInfoBytes(HMONITOR monitor, void* info)
{
    if (!info)
        return FALSE;
    DWORD cbSize = 0;
    // Read as bytes because info may point to either record; any size other than 40 or 72 fails.
    std::memcpy(&cbSize, info, sizeof(cbSize));
    if (cbSize != sizeof(MONITORINFO) && cbSize != sizeof(MONITORINFOEXA))
        return FALSE;
    // The caller's cbSize is never overwritten: a 40-byte record receives the 36 bytes after
    // cbSize (rectangles and flags), a 72-byte one the device name as well.
    MONITORINFOEXA scratch;
    if (!QueryMonitor(g_provider.load(), monitor, &scratch))
        return FALSE;
    // Everything after cbSize, as far as the caller's record reaches.
    std::memcpy(static_cast<BYTE*>(info) + sizeof(DWORD), reinterpret_cast<BYTE*>(&scratch) + sizeof(DWORD),
                cbSize - sizeof(DWORD));
    return TRUE;
}

}  // namespace

const DisplaySettingsProvider* SetDisplaySettingsProvider(const DisplaySettingsProvider* provider)
{
    return g_provider.exchange(provider);
}

const DisplaySettingsProvider* GetDisplaySettingsProvider()
{
    return g_provider.load();
}

bool DisplayDeviceNameEquals(const char* a, const char* b)
{
    // Null on either side is unequal, even when both are null; only a to z are folded, so every
    // other byte must match exactly.
    if (!a || !b)
        return false;
    for (;; ++a, ++b)
    {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'a' && ca <= 'z')
            ca = (unsigned char)(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z')
            cb = (unsigned char)(cb - 'a' + 'A');
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

BOOL EnumDisplaySettingsA(LPCSTR deviceName, DWORD modeNum, DEVMODEA* mode)
{
    if (!mode || mode->dmSize != sizeof(DEVMODEA))
        return FALSE;
    const DisplaySettingsProvider* p = g_provider.load();
    if (!p || !p->enumDisplaySettings)
        return FALSE;

    char primary[CCHDEVICENAME] = {};
    // A null name means the primary monitor's device; the list keeps no names, so the primary is
    // queried again for szDevice, and no primary fails the call.
    if (!deviceName)
    {
        for (const MonitorRect& m : ListMonitors(p))
        {
            MONITORINFOEXA info;
            if (m.primary && QueryMonitor(p, m.monitor, &info))
            {
                std::memcpy(primary, info.szDevice, sizeof(primary));
                break;
            }
        }
        if (!primary[0])
            return FALSE;
        deviceName = primary;
    }
    // No GDI device has a name longer than its field.
    if (std::strlen(deviceName) >= CCHDEVICENAME)
        return FALSE;

    // Filled as scratch so that a provider failure leaves the caller's record untouched.
    DEVMODEA scratch;
    std::memset(&scratch, 0, sizeof(scratch));
    scratch.dmSize = sizeof(DEVMODEA);
    scratch.dmSpecVersion = DM_SPECVERSION;
    if (!p->enumDisplaySettings(p->context, deviceName, modeNum, &scratch))
        return FALSE;
    scratch.dmSize = sizeof(DEVMODEA);
    scratch.dmDriverExtra = 0;
    scratch.dmDeviceName[CCHDEVICENAME - 1] = 0;
    scratch.dmFormName[CCHFORMNAME - 1] = 0;
    std::memcpy(mode, &scratch, sizeof(scratch));
    return TRUE;
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info)
{
    return GetMonitorInfoBytes(monitor, info);
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFOEXA* info)
{
    return GetMonitorInfoBytes(monitor, info);
}

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC proc, LPARAM data)
{
    // There are no device contexts, so any dc fails; with no provider the walk is empty and the
    // result is still TRUE.
    if (dc || !proc)
        return FALSE;
    for (const MonitorRect& m : ListMonitors(g_provider.load()))
    {
        if (clip && IntersectionArea(m.rect, *clip) == 0)
            continue;
        RECT r = m.rect;
        if (!proc(m.monitor, nullptr, &r, data))
            break;
    }
    return TRUE;
}

HMONITOR MonitorFromPoint(POINT pt, DWORD flags)
{
    std::vector<MonitorRect> list = ListMonitors(g_provider.load());
    // The first monitor in list order that holds the point wins; overlapping monitors are not
    // compared.
    for (const MonitorRect& m : list)
        if (Contains(m.rect, pt))
            return m.monitor;
    RECT target = {pt.x, pt.y, pt.x + 1, pt.y + 1};
    return Fallback(list, target, flags);
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags)
{
    if (!rect)
        return nullptr;
    // An empty rectangle still names a place: its top-left pixel.
    RECT target = *rect;
    // Example: {10, 20, 10, 20} becomes {10, 20, 11, 21}, the one pixel at its top-left.
    if (target.right <= target.left)
        target.right = target.left + 1;
    if (target.bottom <= target.top)
        target.bottom = target.top + 1;
    std::vector<MonitorRect> list = ListMonitors(g_provider.load());
    HMONITOR best = nullptr;
    long long bestArea = 0;
    for (const MonitorRect& m : list)
    {
        long long a = IntersectionArea(m.rect, target);
        // Strict greater-than: only a positive overlap picks a monitor and ties keep the earlier
        // one; no overlap at all goes to Fallback.
        if (a > bestArea)
        {
            best = m.monitor;
            bestArea = a;
        }
    }
    return best ? best : Fallback(list, target, flags);
}
