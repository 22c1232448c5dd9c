// Display settings and monitor information: EnumDisplaySettingsA, GetMonitorInfoA and the
// monitor look-ups, with the Windows layouts of DEVMODEA (156 bytes) and MONITORINFOEXA (72 bytes).
//
// There is no display subsystem to ask, so every answer comes from a provider that the
// driver layer (or a test) registers with SetDisplaySettingsProvider. Without a provider the
// calls fail as Windows does for a device it does not know: EnumDisplaySettingsA and
// GetMonitorInfoA return FALSE and leave the caller's record untouched, the monitor look-ups
// return null.
//
// Provider contract
// -----------------
// - Device names are GDI display device names as the driver reports them, e.g. "\\.\DISPLAY1"
//   (in C source "\\\\.\\DISPLAY1"), at most 31 characters. Windows compares device names
//   without regard to ASCII case; a provider should do the same (DisplayDeviceNameEquals).
// - Monitor handles are the provider's own non-zero numbers cast to HMONITOR, e.g.
//   (HMONITOR)(uintptr_t)0x10001. Warp files store them as 32-bit values, so keep them below
//   2^32. The layer never calls the provider with a null handle.
// - enumDisplaySettings(context, deviceName, modeNum, mode):
//     deviceName is never null (a null name from the caller is resolved to the primary
//     monitor's device first, through enumMonitor/getMonitorInfo; without them the call fails).
//     modeNum is ENUM_CURRENT_SETTINGS, ENUM_REGISTRY_SETTINGS or a mode index 0, 1, 2 ...
//     mode points to a scratch DEVMODEA that the layer has zeroed, with dmSize 156 and
//     dmSpecVersion DM_SPECVERSION already set. On success the provider fills
//       dmFields (DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT |
//                 DM_DISPLAYFREQUENCY, plus DM_DISPLAYORIENTATION when it reports one),
//       dmPosition, dmDisplayOrientation (DMDO_DEFAULT .. DMDO_270), dmBitsPerPel,
//       dmPelsWidth, dmPelsHeight, dmDisplayFrequency (whole Hz),
//     and may fill dmDeviceName (zero-terminated), dmDisplayFlags, dmDisplayFixedOutput.
//     It returns TRUE, or FALSE for an unknown device or mode index (or an injected failure).
//     The layer then copies the record to the caller, keeping the caller's dmSize and
//     forcing dmDriverExtra to 0 and dmDeviceName to be terminated.
// - getMonitorInfo(context, monitor, info):
//     info points to a zeroed scratch MONITORINFOEXA with cbSize 72. On success the provider
//     fills rcMonitor, rcWork, dwFlags (MONITORINFOF_PRIMARY for the primary monitor) and
//     szDevice (the device name, zero-terminated) and returns TRUE; FALSE for an unknown handle.
//     The layer copies as much as the caller's cbSize asks for (40 or 72).
// - enumMonitor(context, index, monitor) (optional, may be null):
//     for index 0, 1, 2 ... stores the handle of that monitor and returns TRUE, and FALSE past
//     the last one. Serves EnumDisplayMonitors, MonitorFromPoint, MonitorFromRect and the null
//     device name of EnumDisplaySettingsA.
// - The provider is called on the caller's thread, one call at a time as the engine makes
//   them; it is where the driver logs the call and injects faults. The layer keeps the
//   pointer, not a copy: the provider must stay alive until it is replaced or removed.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstddef>

#ifndef MARLIX_WIN_DISPLAY_TYPES_DEFINED
#define MARLIX_WIN_DISPLAY_TYPES_DEFINED

#ifndef CCHDEVICENAME
#define CCHDEVICENAME 32
#endif
#ifndef CCHFORMNAME
#define CCHFORMNAME 32
#endif

#define ENUM_CURRENT_SETTINGS ((DWORD)-1)
#define ENUM_REGISTRY_SETTINGS ((DWORD)-2)

#define DM_SPECVERSION 0x0401

// dmFields bits (display ones).
#define DM_POSITION 0x00000020u
#define DM_DISPLAYORIENTATION 0x00000080u
#define DM_BITSPERPEL 0x00040000u
#define DM_PELSWIDTH 0x00080000u
#define DM_PELSHEIGHT 0x00100000u
#define DM_DISPLAYFLAGS 0x00200000u
#define DM_DISPLAYFREQUENCY 0x00400000u
#define DM_DISPLAYFIXEDOUTPUT 0x20000000u

// dmDisplayOrientation values.
#define DMDO_DEFAULT 0
#define DMDO_90 1
#define DMDO_180 2
#define DMDO_270 3

#define MONITORINFOF_PRIMARY 0x00000001u

#define MONITOR_DEFAULTTONULL 0x00000000u
#define MONITOR_DEFAULTTOPRIMARY 0x00000001u
#define MONITOR_DEFAULTTONEAREST 0x00000002u

// The Windows layout, printer and display members overlaid as Windows does.
struct DEVMODEA
{
    BYTE dmDeviceName[CCHDEVICENAME];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    union
    {
        struct
        {
            SHORT dmOrientation;
            SHORT dmPaperSize;
            SHORT dmPaperLength;
            SHORT dmPaperWidth;
            SHORT dmScale;
            SHORT dmCopies;
            SHORT dmDefaultSource;
            SHORT dmPrintQuality;
        };
        struct
        {
            POINTL dmPosition;
            DWORD dmDisplayOrientation;
            DWORD dmDisplayFixedOutput;
        };
    };
    SHORT dmColor;
    SHORT dmDuplex;
    SHORT dmYResolution;
    SHORT dmTTOption;
    SHORT dmCollate;
    BYTE dmFormName[CCHFORMNAME];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    union
    {
        DWORD dmDisplayFlags;
        DWORD dmNup;
    };
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
};
typedef DEVMODEA* LPDEVMODEA;

static_assert(sizeof(DEVMODEA) == 156);
static_assert(offsetof(DEVMODEA, dmSize) == 36);
static_assert(offsetof(DEVMODEA, dmFields) == 40);
static_assert(offsetof(DEVMODEA, dmPosition) == 44);
static_assert(offsetof(DEVMODEA, dmDisplayOrientation) == 52);
static_assert(offsetof(DEVMODEA, dmDisplayFixedOutput) == 56);
static_assert(offsetof(DEVMODEA, dmFormName) == 70);
static_assert(offsetof(DEVMODEA, dmBitsPerPel) == 104);
static_assert(offsetof(DEVMODEA, dmPelsWidth) == 108);
static_assert(offsetof(DEVMODEA, dmPelsHeight) == 112);
static_assert(offsetof(DEVMODEA, dmDisplayFlags) == 116);
static_assert(offsetof(DEVMODEA, dmDisplayFrequency) == 120);
static_assert(offsetof(DEVMODEA, dmPanningHeight) == 152);

struct MONITORINFO
{
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};
typedef MONITORINFO* LPMONITORINFO;

// Windows derives this from MONITORINFO; spelt out here so that it stays a standard layout.
struct MONITORINFOEXA
{
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
    CHAR szDevice[CCHDEVICENAME];
};
typedef MONITORINFOEXA* LPMONITORINFOEXA;

static_assert(sizeof(MONITORINFO) == 40);
static_assert(sizeof(MONITORINFOEXA) == 72);
static_assert(offsetof(MONITORINFOEXA, rcMonitor) == 4);
static_assert(offsetof(MONITORINFOEXA, rcWork) == 20);
static_assert(offsetof(MONITORINFOEXA, dwFlags) == 36);
static_assert(offsetof(MONITORINFOEXA, szDevice) == 40);

typedef BOOL (*MONITORENUMPROC)(HMONITOR monitor, HDC dc, RECT* rect, LPARAM data);

#endif  // MARLIX_WIN_DISPLAY_TYPES_DEFINED

// The answers behind the calls below; see the contract at the top of this file.
struct DisplaySettingsProvider
{
    void* context;
    BOOL (*enumDisplaySettings)(void* context, const char* deviceName, DWORD modeNum, DEVMODEA* mode);
    BOOL (*getMonitorInfo)(void* context, HMONITOR monitor, MONITORINFOEXA* info);
    BOOL (*enumMonitor)(void* context, DWORD index, HMONITOR* monitor);
};

// Registers the provider (null removes it) and returns the one it replaces.
const DisplaySettingsProvider* SetDisplaySettingsProvider(const DisplaySettingsProvider* provider);
const DisplaySettingsProvider* GetDisplaySettingsProvider();

// Device names compared as Windows compares them: ASCII letters without regard to case.
bool DisplayDeviceNameEquals(const char* a, const char* b);

// mode->dmSize must be 156 (a DEVMODEA as this layer defines it); any other size fails.
BOOL EnumDisplaySettingsA(LPCSTR deviceName, DWORD modeNum, DEVMODEA* mode);

// info->cbSize must be sizeof(MONITORINFO) (40) or sizeof(MONITORINFOEXA) (72).
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info);
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFOEXA* info);

// Calls proc for every monitor (optionally only those meeting clip) until it returns FALSE.
// dc must be null: there are no device contexts here. TRUE when the walk ran.
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);

// The monitor holding the point (rectangle: with the largest intersection), else as flags say.
HMONITOR MonitorFromPoint(POINT pt, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
