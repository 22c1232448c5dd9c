// State helpers of the simulated driver: timings, EDID, geometry, load-time completion.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/nvapi/SimInternal.h"
#include "platform/nvapi/Simulator.h"

namespace nvsim {

// Linear search in list order that returns the first display with a matching id, or null. The rig
// reader refuses repeated nonzero ids, so in a loaded rig only id-0 displays can repeat.
const Display* State::FindDisplay(uint32_t id) const
{
    for (const Display& d : displays)
        if (d.id == id)
            return &d;
    return nullptr;
}

// Mutable twin of the lookup above, with the same first-match rule.
Display* State::FindDisplay(uint32_t id)
{
    for (Display& d : displays)
        if (d.id == id)
            return &d;
    return nullptr;
}

// Returns the index of the first grid whose entries list the display, or -1. Id 0 is refused up
// front because lenient grids may hold id-0 entries, which would otherwise match a query for 0.
int State::GridOf(uint32_t displayId) const
{
    if (displayId == 0)
        return -1;
    for (size_t g = 0; g < grids.size(); ++g)
    {
        const NV_MOSAIC_GRID_TOPO_V2& t = grids[g].topo;
        // Bounded by both the stated count and the array capacity, so a displayCount above
        // NV_MOSAIC_MAX_DISPLAYS cannot read past the entries.
        for (NvU32 k = 0; k < t.displayCount && k < NV_MOSAIC_MAX_DISPLAYS; ++k)
            if (t.displays[k].displayId == displayId)
                return (int)g;
    }
    return -1;
}

// Builds a timing from size and rate alone, with fixed porches and fixed blanking of 160 extra
// pixels per line and 31 extra lines. For 1920x1080 at 60000, HTotal is 2080, VTotal is 1111 and
// rr is 60. pclk is 2080*1111*60000/10^7 = 13865 after truncation, which is the pixel rate in
// units of 10 kHz.
NV_TIMING MakeTiming(uint32_t w, uint32_t h, uint32_t rrx1k)
{
    NV_TIMING t = {};
    t.HVisible = w;
    t.VVisible = h;
    t.HFrontPorch = 48;
    t.HSyncWidth = 32;
    t.HTotal = w + 160;
    t.HSyncPol = 1;
    t.VFrontPorch = 3;
    t.VSyncWidth = 5;
    t.VTotal = h + 31;
    t.rrx1k = rrx1k;
    // Rounds to the nearest whole hertz: 59940 gives (59940+500)/1000 = 60.
    t.rr = (rrx1k + 500) / 1000;
    // Computed in 64 bits because HTotal*VTotal*rrx1k exceeds 32 bits even for common modes; the
    // 1920x1080 product is about 1.4*10^11.
    t.pclk = (uint32_t)((uint64_t)t.HTotal * t.VTotal * rrx1k / 10000000ull);
    return t;
}

// Produces one 128-byte block holding the header, the packed manufacturer, the serial, version and
// basic fields, a detailed timing taken from t, a monitor-name descriptor, a range-limits
// descriptor and a dummy. The checksum byte comes last.
std::vector<uint8_t> BuildEdid(const std::string& name, uint32_t version, const NV_TIMING& t, uint32_t serial)
{
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(e.data(), header, 8);
    // Manufacturer "SIM" in the packed 5-bit form.
    uint16_t mfg = (uint16_t)((('S' - '@') << 10) | (('I' - '@') << 5) | ('M' - '@'));
    // Each letter is stored as its offset from '@' in 5 bits. S=19, I=9 and M=13 give 19<<10 |
    // 9<<5 | 13 = 0x4D2D, stored high byte first.
    e[8] = (uint8_t)(mfg >> 8);
    e[9] = (uint8_t)mfg;
    e[10] = 0x01;
    // Only the low 16 bits of serial are kept, low byte first; ParseDisplay passes the display id
    // here.
    e[12] = (uint8_t)serial;
    e[13] = (uint8_t)(serial >> 8);
    e[16] = 1;
    e[17] = 30;
    // version is truncated to a byte; the rig reader limits edidVersion to 0..255.
    e[18] = (uint8_t)version;
    e[19] = 4;
    e[20] = 0xA5;  // digital input
    e[21] = 60;
    e[22] = 34;
    e[23] = 120;
    e[24] = 0x06;
    for (int i = 38; i < 54; ++i)
        e[i] = 0x01;  // no standard timings
    // Descriptor 1 (54): the native timing.
    uint8_t* d = &e[54];
    // A zero pixel clock is written as 1. Blanking falls back to the MakeTiming amounts when a
    // total does not exceed its visible size, so the unsigned subtraction cannot wrap.
    uint32_t pclk = t.pclk ? t.pclk : 1;
    uint32_t hb = t.HTotal > t.HVisible ? t.HTotal - t.HVisible : 160;
    uint32_t vb = t.VTotal > t.VVisible ? t.VTotal - t.VVisible : 31;
    d[0] = (uint8_t)pclk;
    d[1] = (uint8_t)(pclk >> 8);
    d[2] = (uint8_t)t.HVisible;
    d[3] = (uint8_t)hb;
    // Each 12-bit size is split into a low byte in its own field and a high nibble packed here.
    // HVisible 1920 (0x780) with blanking 160 (0xA0) gives d[2]=0x80, d[3]=0xA0 and d[4]=0x70.
    d[4] = (uint8_t)(((t.HVisible >> 8) & 0xF) << 4 | ((hb >> 8) & 0xF));
    d[5] = (uint8_t)t.VVisible;
    d[6] = (uint8_t)vb;
    d[7] = (uint8_t)(((t.VVisible >> 8) & 0xF) << 4 | ((vb >> 8) & 0xF));
    d[8] = (uint8_t)t.HFrontPorch;
    d[9] = (uint8_t)t.HSyncWidth;
    // Vertical front porch and sync width share one byte at four bits each, so values above 15
    // lose their high bits.
    d[10] = (uint8_t)((t.VFrontPorch & 0xF) << 4 | (t.VSyncWidth & 0xF));
    d[17] = 0x1E;
    // Descriptor 2 (72): the monitor name, LF-terminated and blank-padded.
    d = &e[72];
    d[3] = 0xFC;
    // Writes up to 13 name bytes; a shorter name is followed by one line feed and then spaces.
    // "SIM-0" fills five bytes, then one 0x0A, then seven 0x20.
    size_t n = std::min<size_t>(name.size(), 13);
    for (size_t i = 0; i < 13; ++i)
        d[5 + i] = i < n ? (uint8_t)name[i] : (i == n ? 0x0A : 0x20);
    // Descriptor 3 (90): range limits. Descriptor 4 (108): dummy.
    d = &e[90];
    d[3] = 0xFD;
    d[5] = 50;
    d[6] = 75;
    d[7] = 30;
    d[8] = 90;
    d[9] = 30;
    d[10] = 0x0A;
    for (int i = 11; i < 18; ++i)
        d[i] = 0x20;
    e[108 + 3] = 0x10;
    // The last byte makes the sum of all 128 bytes a multiple of 256: a sum of 0x37 gives 0xC9. A
    // sum of 0 gives 0x100, which truncates to 0.
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i)
        sum = (uint8_t)(sum + e[i]);
    e[127] = (uint8_t)(0x100 - sum);
    return e;
}

// Details for a target shown at the display's current timing, unrotated and with default scaling;
// the caller decides whether it is marked primary.
NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO DefaultDetails(const Display& d, bool firstTarget)
{
    NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO a = {};
    a.version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
    a.rotation = NV_ROTATE_0;
    a.scaling = NV_SCALING_DEFAULT;
    a.refreshRate1K = d.currentTiming.rrx1k;
    a.primary = firstTarget ? 1 : 0;
    a.timingOverride = NV_TIMING_OVERRIDE_CURRENT;
    a.timing = d.currentTiming;
    return a;
}

// Accepts YYYY-MM-DDTHH:MM:SS with an optional .mmm. A character after the milliseconds makes
// sscanf return 8, which is refused. The year range is the one SYSTEMTIME allows, and the day is
// accepted up to 31 in any month.
bool ParseClock(const std::string& text, SYSTEMTIME* out)
{
    unsigned y, mo, d, h, mi, s, ms = 0;
    char tail = 0;
    int n = sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3u%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail);
    if (n != 6 && n != 7)
        return false;
    if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || ms > 999)
        return false;
    // Day of week by Zeller's rule (0 = Sunday).
    int yy = (int)y, mm = (int)mo;
    // January and February count as months 13 and 14 of the previous year, as Zeller's rule needs.
    if (mm < 3)
    {
        mm += 12;
        --yy;
    }
    int k = yy % 100, j = yy / 100;
    int hday = ((int)d + 13 * (mm + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;  // 0 = Saturday
    out->wYear = (WORD)y;
    out->wMonth = (WORD)mo;
    out->wDay = (WORD)d;
    // Zeller gives 0 for Saturday. Adding 6 mod 7 moves this to SYSTEMTIME's numbering with 0 for
    // Sunday, so Saturday becomes 6 and Sunday 0.
    out->wDayOfWeek = (WORD)((hday + 6) % 7);
    out->wHour = (WORD)h;
    out->wMinute = (WORD)mi;
    out->wSecond = (WORD)s;
    out->wMilliseconds = (WORD)ms;
    return true;
}

// Computes the Mosaic desktop size: the per-display size times the column or row count, minus the
// overlaps. Overlaps come from the first row (columns 1..C-1) and the first column (rows 1..R-1),
// and the first entry's rotation decides the axes. For one row of two unrotated 1920x1080 entries,
// where the second has overlapX 100, MW = 2*1920-100 = 3740 and MH = 1080.
GridGeometry ComputeGridGeometry(const NV_MOSAIC_GRID_TOPO_V2& t)
{
    GridGeometry g;
    g.W = (int32_t)t.displaySettings.width;
    g.H = (int32_t)t.displaySettings.height;
    g.M = t.displayCount ? (uint32_t)t.displays[0].rotation : 0;
    int32_t R = (int32_t)t.rows, C = (int32_t)t.columns;
    // Rotations 1 and 3 are the quarter turns in NV_ROTATE. Under them, column overlaps are read
    // from overlapY, row overlaps from overlapX, and rows and columns trade axes.
    bool turned = g.M == 1 || g.M == 3;
    int32_t sumX = 0, sumY = 0;
    for (int32_t k = 1; k < C && k < (int32_t)NV_MOSAIC_MAX_DISPLAYS; ++k)
        sumX += turned ? t.displays[k].overlapY : t.displays[k].overlapX;
    // The 64-bit product keeps j*C from overflowing, and the loop stops before indexing past the
    // entry array.
    for (int32_t j = 1; j < R && (int64_t)j * C < (int64_t)NV_MOSAIC_MAX_DISPLAYS; ++j)
        sumY += turned ? t.displays[j * C].overlapX : t.displays[j * C].overlapY;
    if (turned)
    {
        g.MW = R * g.W - sumY;
        g.MH = C * g.H - sumX;
    }
    else
    {
        g.MW = C * g.W - sumX;
        g.MH = R * g.H - sumY;
    }
    return g;
}

// Lists the call names a fault entry may target; ParseFault refuses any other name.
bool IsKnownCallName(const std::string& name)
{
    static const char* const names[] = {
        "NvAPI_Initialize", "NvAPI_Unload", "NvAPI_GetErrorMessage", "NvAPI_SYS_GetDriverAndBranchVersion",
        "NvAPI_EnumPhysicalGPUs", "NvAPI_EnumLogicalGPUs", "NvAPI_GPU_GetLogicalGpuInfo", "NvAPI_GPU_GetBoardInfo",
        "NvAPI_GPU_GetFullName", "NvAPI_GPU_GetPCIIdentifiers", "NvAPI_GPU_GetBusType", "NvAPI_GPU_GetBusId",
        "NvAPI_GPU_GetBusSlotId", "NvAPI_GPU_GetAdapterIdFromPhysicalGpu", "NvAPI_GPU_QueryWorkstationFeatureSupport",
        "NvAPI_GPU_GetQuadroStatus", "NvAPI_GPU_GetPhysicalFrameBufferSize", "NvAPI_GPU_GetVbiosVersionString",
        "NvAPI_GPU_GetVbiosRevision", "NvAPI_GPU_GetVbiosOEMRevision", "NvAPI_GPU_WorkstationFeatureQuery",
        "NvAPI_GPU_GetPerfDecreaseInfo", "NvAPI_GPU_GetConnectedDisplayIds", "NvAPI_GPU_GetEDID",
        "NvAPI_DISP_GetTiming", "NvAPI_EnumNvidiaDisplayHandle", "NvAPI_GetAssociatedNvidiaDisplayName",
        "NvAPI_DISP_GetDisplayIdByDisplayName", "NvAPI_SYS_GetGpuAndOutputIdFromDisplayId",
        "NvAPI_SYS_GetPhysicalGpuFromDisplayId", "NvAPI_DISP_GetDisplayConfig", "NvAPI_DISP_SetDisplayConfig",
        "NvAPI_Mosaic_EnumDisplayGrids", "NvAPI_Mosaic_ValidateDisplayGrids", "NvAPI_Mosaic_SetDisplayGrids",
        "NvAPI_GPU_GetScanoutConfigurationEx", "NvAPI_GPU_GetScanoutCompositionParameter",
        "NvAPI_GPU_GetScanoutWarpingState", "NvAPI_GPU_GetScanoutIntensityState", "NvAPI_GPU_SetScanoutWarping",
        "NvAPI_GPU_SetScanoutIntensity", "EnumDisplaySettingsA", "GetMonitorInfoA"};
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

namespace {

// Finds the smallest n for which \\.\DISPLAYn is not used by any path, comparing case-sensitively;
// the loop ends because the path list is finite.
std::string LowestFreeGdiName(const std::vector<Path>& paths)
{
    for (int n = 1;; ++n)
    {
        std::string name = "\\\\.\\DISPLAY" + std::to_string(n);
        bool used = false;
        for (const Path& p : paths)
            used = used || p.gdiName == name;
        if (!used)
            return name;
    }
}

}  // namespace

// Shared with the driver: makes a path for a grid that has none.
Path MakeGridPath(State& st, size_t gridIndex, const std::vector<Path>& others, uint32_t monitor, uint64_t handle)
{
    const Grid& g = st.grids[gridIndex];
    Path p;
    std::set<uint32_t> used;
    for (const Path& o : others)
        used.insert(o.sourceId);
    // Picks the lowest source id, counting up from the Path default, that no other path uses.
    while (used.count(p.sourceId))
        ++p.sourceId;
    p.gdiName = LowestFreeGdiName(others);
    p.monitor = monitor;
    p.displayHandle = handle;
    Target t;
    // The new path targets only the grid's first entry. Its target id, details and adapter LUID
    // come from that display when it is found; otherwise the target keeps its defaults.
    t.displayId = g.topo.displays[0].displayId;
    const Display* d = st.FindDisplay(t.displayId);
    if (d)
    {
        t.targetId = d->targetId;
        t.details = DefaultDetails(*d, true);
        p.adapterLuid = st.gpus[d->gpu].adapterLuid;
    }
    p.targets.push_back(t);
    GridGeometry geo = ComputeGridGeometry(g.topo);
    // Negative Mosaic sizes, from overlaps larger than the displays, are clamped to 0.
    p.sourceMode.resolution = {(uint32_t)std::max(geo.MW, 0), (uint32_t)std::max(geo.MH, 0), 32};
    int32_t right = 0;
    for (const Path& o : others)
    {
        // Places the new source right of every existing one. An existing source's width is its
        // height when its first target is turned a quarter. Sources at x=0 with width 1920 and at
        // x=1920 with a turned size whose height is 1920 put the new one at x=3840.
        bool turned = !o.targets.empty() && (o.targets[0].details.rotation == 1 || o.targets[0].details.rotation == 3);
        int32_t w = (int32_t)(turned ? o.sourceMode.resolution.height : o.sourceMode.resolution.width);
        right = std::max(right, o.sourceMode.position.x + w);
    }
    p.sourceMode.position = {right, 0};
    return p;
}

// Builds a single-entry grid for d, sized at its current timing with the frequency rounded to
// whole hertz; it is used for a targeted display that no rig grid names.
Grid OneByOne(const Display& d)
{
    Grid g;
    NV_MOSAIC_GRID_TOPO_V2& t = g.topo;
    t.version = NV_MOSAIC_GRID_TOPO_VER;
    t.rows = t.columns = t.displayCount = 1;
    t.displays[0].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
    t.displays[0].displayId = d.id;
    t.displaySettings = {NV_MOSAIC_DISPLAY_SETTING_VER, d.currentTiming.HVisible, d.currentTiming.VVisible, 32,
                         (d.currentTiming.rrx1k + 500) / 1000};
    return g;
}

// Completes a parsed rig in an order each step relies on. The 1x1 grids come first so the grid
// check below sees them, then display handles, then paths for grids with no targeted display.
// Source sizes from grids and a GDI primary follow. ParseRig runs this once after ParseTop.
void FinishLoadedState(State& st)
{
    // A targeted display that no grid names is active in a 1x1 grid of its own.
    for (const Display& d : st.displays)
    {
        bool targeted = false;
        for (const Path& p : st.paths)
            for (const Target& t : p.targets)
                targeted = targeted || t.displayId == d.id;
        if (!targeted || st.GridOf(d.id) >= 0)
            continue;
        st.grids.push_back(OneByOne(d));
    }
    // Display handles of the NVIDIA sources, in path order.
    uint64_t handle = 0x30000;
    // Handles start at 0x30000 and step by 0x100 in path order, skipping paths on a non-NVIDIA
    // adapter. Three such paths get 0x30000, 0x30100 and 0x30200, and the counter carries on into
    // the paths made below.
    for (Path& p : st.paths)
        if (!p.nonNvidiaAdapter)
        {
            p.displayHandle = handle;
            handle += 0x100;
        }
    // A grid that no path targets gets one, unless the rig says otherwise.
    uint32_t monitor = 0x10001;
    // New monitor handles start above every existing one. With paths at 0x10001 and 0x10003, the
    // first new path gets 0x10005 and the next 0x10007.
    for (const Path& p : st.paths)
        monitor = std::max(monitor, p.monitor + 2);
    for (size_t g = 0; g < st.grids.size(); ++g)
    {
        const Grid& grid = st.grids[g];
        // Grids marked noPath, and empty grids, never get a generated path.
        if (grid.noPath || grid.topo.displayCount == 0)
            continue;
        bool has = false;
        for (const Path& p : st.paths)
            for (const Target& t : p.targets)
                has = has || (t.displayId != 0 && st.GridOf(t.displayId) == (int)g);
        if (has)
            continue;
        // st.paths is passed as the other paths, so the new path avoids their source ids and GDI
        // names and sits right of them. Each new path is appended before the next grid is
        // examined, so later ones avoid it too.
        Path p = MakeGridPath(st, g, st.paths, monitor, handle);
        monitor += 2;
        handle += 0x100;
        st.paths.push_back(p);
    }
    // Source sizes default to the target grid's Mosaic size.
    for (Path& p : st.paths)
        if (p.sourceMode.resolution.width == 0 && p.sourceMode.resolution.height == 0)
        {
            int g = st.GridOf(p.targets[0].displayId);
            if (g >= 0)
            {
                GridGeometry geo = ComputeGridGeometry(st.grids[g].topo);
                p.sourceMode.resolution.width = (uint32_t)std::max(geo.MW, 0);
                p.sourceMode.resolution.height = (uint32_t)std::max(geo.MH, 0);
            }
        }
    // If no path is GDI primary, the first one becomes primary; the rig reader already refuses
    // more than one.
    bool primary = false;
    for (const Path& p : st.paths)
        primary = primary || p.sourceMode.bGDIPrimary;
    if (!primary && !st.paths.empty())
        st.paths[0].sourceMode.bGDIPrimary = 1;
}

}  // namespace nvsim
