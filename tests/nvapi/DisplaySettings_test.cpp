// The display settings and monitors that platform/win answers from the driver's state, checked
// against the grid geometry the driver reports through the scanout queries.
#include "platform/nvapi/nvapi.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/win/DisplaySettings.h"
#include "tests/nvapi/DriverReads.h"
#include "tests/support/RigFixture.h"

namespace {

using json = nlohmann::json;
using marlix::test::ExampleRig;

// Fixture for the display settings the platform layer answers from simulated driver state; each
// test hands it a rig as JSON text.
class DisplaySettingsTest : public marlix::test::RigTest
{
protected:
    // Loads the rig text and initialises the driver; on failure the message carries the
    // simulator's last rig error, so a bad rig is named in the test output.
    void Start(const std::string& rig)
    {
        UseRig(rig);
        ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
    }

    // Zeroes the record and sets dmSize before the query, since EnumDisplaySettingsA reads dmSize
    // to know the record's size; returns the call's BOOL unchanged.
    static BOOL Mode(const char* name, DEVMODEA* m)
    {
        memset(m, 0, sizeof *m);
        m->dmSize = sizeof(DEVMODEA);
        return EnumDisplaySettingsA(name, ENUM_CURRENT_SETTINGS, m);
    }
};

// One grid and its path per row; expected cells worked out by hand from the layout rules
// (unrotated table, Mosaic rotation M, then the desktop rotation D).
TEST_F(DisplaySettingsTest, GeometryAgreesEverywhere)
{
    struct Cell
    {
        int x, y, w, h;
    };
    struct Case
    {
        const char* what;
        int rows, cols;
        int overlapX;  // of every entry after the first in a row
        int overlapY;  // of every entry of the second row
        // M goes into every grid entry as its rotation; D goes only into the details of the path's
        // one target.
        int M, D;
        // Desktop size is the source size with width and height swapped when D is 1 or 3: the 2x1
        // D1 case has source 1920x2160 and desktop 2160x1920. In the first case the source is
        // 2*1920-200 = 3640 wide and 2*1080-100 = 2060 high.
        int sourceW, sourceH, desktopW, desktopH;
        // One cell per display, in display id order 0x1001, 0x1002, …; the 1x3 case puts the
        // second at 1920+20 = 1940 because a negative overlap leaves a gap.
        std::vector<Cell> cells;
    } cases[] = {
        {"2x2 overlaps, M0 D0", 2, 2, 200, 100, 0, 0, 3640, 2060, 3640, 2060,
         {{0, 0, 1920, 1080}, {1720, 0, 1920, 1080}, {0, 980, 1920, 1080}, {1720, 980, 1920, 1080}}},
        {"1x3 with gaps, M0 D0", 1, 3, -20, 0, 0, 0, 5800, 1080, 5800, 1080,
         {{0, 0, 1920, 1080}, {1940, 0, 1920, 1080}, {3880, 0, 1920, 1080}}},
        {"1x2, M1 D0", 1, 2, 0, 0, 1, 0, 1920, 2160, 1920, 2160, {{0, 1080, 1920, 1080}, {0, 0, 1920, 1080}}},
        {"2x1, M0 D1", 2, 1, 0, 0, 0, 1, 1920, 2160, 2160, 1920, {{1080, 0, 1080, 1920}, {0, 0, 1080, 1920}}},
        {"1x1, M0 D3", 1, 1, 0, 0, 0, 3, 1920, 1080, 1080, 1920, {{0, 0, 1080, 1920}}},
    };
    // Each case builds and loads a fresh rig, so no state carries over between rows.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Minimal rig with one GPU; displays and grid entries are appended below, one per cell.
        json rig = {{"format", "nvapi-sim-rig 1"},
                    {"driver", {{"version", 41131}, {"branch", "r411"}}},
                    {"gpus", {{{"name", "G"}, {"maxMosaicDisplays", 8}}}},
                    {"displays", json::array()}};
        json entries = json::array();
        // Entries are row-major: i % cols is the column and i / cols the row, so only entries
        // after a row's first get overlapX.
        for (int i = 0; i < c.rows * c.cols; ++i)
        {
            rig["displays"].push_back({{"id", 0x1001 + i}, {"gpu", 0}});
            json e = {{"display", 0x1001 + i}, {"rotation", c.M}};
            if (i % c.cols)
                e["overlapX"] = c.overlapX;
            if (i / c.cols)
                e["overlapY"] = c.overlapY;
            entries.push_back(e);
        }
        rig["grids"] = {{{"rows", c.rows}, {"columns", c.cols}, {"entries", entries}}};
        // A single path at source origin (0, 0) whose only target is the grid's first display.
        rig["paths"] = {{{"sourceMode", {{"x", 0}, {"y", 0}}},
                         {"targets", {{{"display", 0x1001}, {"details", {{"rotation", c.D}}}}}}}};
        Start(rig.dump());

        // The source size is read from the simulator's own state, which derives it from the grid
        // and its overlaps.
        const nvsim::Path& p = State().paths[0];
        EXPECT_EQ((int)p.sourceMode.resolution.width, c.sourceW);
        EXPECT_EQ((int)p.sourceMode.resolution.height, c.sourceH);
        for (size_t i = 0; i < c.cells.size(); ++i)
        {
            NV_SCANOUT_INFORMATION s = {};
            s.version = NV_SCANOUT_INFORMATION_VER;
            // Every grid member is queried by display id, not only the path's target, and each
            // must report the path's rotation D and the whole desktop size.
            ASSERT_EQ(NvAPI_GPU_GetScanoutConfigurationEx(0x1001 + (NvU32)i, &s), 0);
            const Cell& e = c.cells[i];
            EXPECT_EQ(s.sourceViewportRect.sX, e.x) << i;
            EXPECT_EQ(s.sourceViewportRect.sY, e.y) << i;
            EXPECT_EQ(s.sourceViewportRect.sWidth, e.w) << i;
            EXPECT_EQ(s.sourceViewportRect.sHeight, e.h) << i;
            EXPECT_EQ((int)s.sourceToTargetRotation, c.D);
            EXPECT_EQ(s.sourceDesktopRect.sWidth, c.desktopW);
            EXPECT_EQ(s.sourceDesktopRect.sHeight, c.desktopH);
        }
        // The same desktop size and orientation must come back through the GDI mode query and the
        // monitor info, so the three views of the geometry agree.
        DEVMODEA m;
        ASSERT_TRUE(Mode(p.gdiName.c_str(), &m));
        EXPECT_EQ((int)m.dmPelsWidth, c.desktopW);
        EXPECT_EQ((int)m.dmPelsHeight, c.desktopH);
        EXPECT_EQ((int)m.dmDisplayOrientation, c.D);
        EXPECT_TRUE(m.dmFields & DM_DISPLAYORIENTATION);
        MONITORINFOEXA mi = {};
        mi.cbSize = sizeof mi;
        // The path's monitor number is passed directly as the HMONITOR handle.
        ASSERT_TRUE(GetMonitorInfoA((HMONITOR)(uintptr_t)p.monitor, &mi));
        EXPECT_EQ(mi.rcMonitor.right - mi.rcMonitor.left, c.desktopW);
        EXPECT_EQ(mi.rcMonitor.bottom - mi.rcMonitor.top, c.desktopH);
    }
}

TEST_F(DisplaySettingsTest, AnsweredFromTheDriversState)
{
    // noOrientation on the first path makes its mode omit DM_DISPLAYORIENTATION, which the
    // DISPLAY1 query below checks.
    json rig = json::parse(ExampleRig("example-2gpu.json"));
    rig["paths"][0]["noOrientation"] = true;
    // The platform section adds a monitor the driver does not own and makes the mode query for
    // DISPLAY9 fail, so both lookups by name and by handle reach entries outside the driver's
    // paths.
    rig["platform"] = {{"enumDisplaySettingsFails", {"\\\\.\\DISPLAY9"}},
                       {"extraMonitors", {{{"monitor", 0x50001}, {"device", "\\\\.\\DISPLAY9"},
                                           {"rect", {-1280, 0, 0, 1024}}, {"primary", false}}}}};
    Start(rig.dump());

    DEVMODEA m;
    // DISPLAY2 sits right of DISPLAY1, whose desktop is 5460 wide, and is rotated (orientation 1),
    // hence 1080x1920.
    ASSERT_TRUE(Mode("\\\\.\\DISPLAY2", &m));
    EXPECT_EQ(m.dmPosition.x, 5460);
    EXPECT_EQ(m.dmPelsWidth, 1080u);
    EXPECT_EQ(m.dmPelsHeight, 1920u);
    EXPECT_EQ(m.dmDisplayOrientation, 1u);
    EXPECT_EQ(m.dmBitsPerPel, 32u);
    EXPECT_EQ(m.dmDisplayFrequency, 60u);
    EXPECT_STREQ((const char*)m.dmDeviceName, "\\\\.\\DISPLAY2");
    ASSERT_TRUE(Mode("\\\\.\\display1", &m));  // names compare without case, as on Windows
    EXPECT_EQ(m.dmFields & DM_DISPLAYORIENTATION, 0u);
    EXPECT_EQ(m.dmPelsWidth, 5460u);
    EXPECT_FALSE(Mode("\\\\.\\DISPLAY9", &m));   // the rig makes it fail
    EXPECT_FALSE(Mode("\\\\.\\DISPLAY3", &m));   // unknown

    struct MCase
    {
        uint32_t monitor;
        BOOL ok;
        const char* device;
        RECT rect;
        DWORD flags;
    } mcases[] = {
        {0x10001, TRUE, "\\\\.\\DISPLAY1", {0, 0, 5460, 1080}, MONITORINFOF_PRIMARY},
        {0x10003, TRUE, "\\\\.\\DISPLAY2", {5460, 0, 6540, 1920}, 0},
        {0x50001, TRUE, "\\\\.\\DISPLAY9", {-1280, 0, 0, 1024}, 0},
        {0x10005, FALSE, "", {}, 0},
    };
    for (const MCase& c : mcases)
    {
        SCOPED_TRACE(c.monitor);
        MONITORINFOEXA mi;
        // The 0x5A fill lets a failed call be seen to leave the record untouched.
        memset(&mi, 0x5A, sizeof mi);
        mi.cbSize = sizeof mi;
        ASSERT_EQ(GetMonitorInfoA((HMONITOR)(uintptr_t)c.monitor, &mi), c.ok);
        if (!c.ok)
        {
            EXPECT_EQ((unsigned char)mi.szDevice[0], 0x5A);  // left untouched
            continue;
        }
        EXPECT_STREQ(mi.szDevice, c.device);
        EXPECT_EQ(memcmp(&mi.rcMonitor, &c.rect, sizeof c.rect), 0);
        // The work area is expected to equal the monitor rectangle in every case.
        EXPECT_EQ(memcmp(&mi.rcWork, &c.rect, sizeof c.rect), 0);
        EXPECT_EQ(mi.dwFlags, c.flags);
    }

    // A change shows at once: zero overlaps make the first desktop wider.
    std::vector<NV_MOSAIC_GRID_TOPO_V2> g = nvtest::Grids();
    ASSERT_FALSE(g.empty());
    // Zeroing the overlaps of the second and third entries must widen DISPLAY1's mode from 5460 to
    // 5760 on the very next query, without a reload.
    g[0].displays[1].overlapX = g[0].displays[2].overlapX = 0;
    ASSERT_EQ(NvAPI_Mosaic_SetDisplayGrids(g.data(), 1, 0), 0);
    ASSERT_TRUE(Mode("\\\\.\\DISPLAY1", &m));
    EXPECT_EQ(m.dmPelsWidth, 5760u);

    // Faults by name, logged like the driver's calls.
    nvsim::FaultSpec f;
    // The fault is keyed by device name, so DISPLAY1 still answers.
    f.call = "EnumDisplaySettingsA";
    f.name = "\\\\.\\DISPLAY2";
    f.times = 0;
    nvsim::AddFault(f);
    EXPECT_FALSE(Mode("\\\\.\\DISPLAY2", &m));
    // The failed platform call is recorded in the same call log as driver calls.
    EXPECT_EQ(Calls().back().function, "EnumDisplaySettingsA");
    EXPECT_TRUE(Mode("\\\\.\\DISPLAY1", &m));
    nvsim::FaultSpec gm;
    gm.call = "GetMonitorInfoA";
    // With only the call set, the fault fires on the next GetMonitorInfoA and not again, as the
    // two calls below show.
    nvsim::AddFault(gm);
    MONITORINFOEXA mi = {};
    mi.cbSize = sizeof mi;
    EXPECT_FALSE(GetMonitorInfoA((HMONITOR)(uintptr_t)0x10001, &mi));
    EXPECT_TRUE(GetMonitorInfoA((HMONITOR)(uintptr_t)0x10001, &mi));
}

// The EDID the rig's display gets, read with the name rule the engine uses.
std::string EdidName(const NV_EDID& e)
{
    // Byte 18 is the EDID version; only version 1 is searched for a name.
    if (e.edidData[18] != 1)
        return "(no name)";
    // The four 18-byte descriptor slots of an EDID base block.
    for (int off : {54, 72, 90, 108})
    {
        const NvU8* b = &e.edidData[off];
        // A display descriptor starts with two zero bytes, which tells it apart from a timing; tag
        // 0xFC marks the monitor name.
        if (b[0] || b[1] || b[3] != 0xFC)
            continue;
        std::string s;
        // At most 13 name bytes, from byte 5 up to a newline; a 13-character name has no newline.
        for (int i = 5; i < 18 && b[i] != '\n'; ++i)
            s += strchr("\"&*/:<>?\\|", b[i]) && b[i] ? '_' : (char)b[i];
        return s;
    }
    return "(no name)";
}

TEST_F(DisplaySettingsTest, EdidBuilder)
{
    // Slot 4 holds the name; slots 1-3 hold a timing, range limits and a text block (0xFE).
    std::vector<uint8_t> raw(128, 0);
    // Fixed EDID header that built blocks must also start with.
    const uint8_t head[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    memcpy(raw.data(), head, 8);
    raw[18] = 1;
    // Non-zero first bytes make slot 1 read as a timing, so the name search skips it.
    raw[54] = 0x01;
    raw[55] = 0x1D;
    raw[72 + 3] = 0xFD;
    raw[90 + 3] = 0xFE;
    // Text descriptor (0xFE) whose contents must not be taken as the name.
    memcpy(&raw[90 + 5], "NOT-A-NAME\n  ", 13);
    raw[108 + 3] = 0xFC;
    memcpy(&raw[108 + 5], "SLOT4\n       ", 13);
    // Two uppercase hex digits per byte, 256 characters for the 128 bytes.
    std::string hex;
    for (uint8_t b : raw)
    {
        char t[3];
        snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    struct Case
    {
        const char* what;
        json display;
        NvAPI_Status status;
        const char* name;
    } cases[] = {
        {"special characters", {{"edidName", "ABC:DEF"}}, 0, "ABC_DEF"},
        {"13 characters", {{"edidName", "ABCDEFGHIJKLM"}}, 0, "ABCDEFGHIJKLM"},
        {"version 2", {{"edidName", "SIM"}, {"edidVersion", 2}}, 0, "(no name)"},
        {"no EDID", {{"edid", nullptr}}, NVAPI_NOT_AVAILABLE, ""},
        {"raw block, name in slot 4", {{"edidHex", hex}}, 0, "SLOT4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        json d = c.display;
        // The display id is given as a hex string here, not a number.
        d["id"] = "0x1001";
        d["gpu"] = 0;
        json rig = {{"format", "nvapi-sim-rig 1"},
                    {"driver", {{"version", 41131}, {"branch", "r411"}}},
                    {"gpus", {{{"name", "G"}}}},
                    {"displays", {d}}};
        Start(rig.dump());
        NvPhysicalGpuHandle h[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 n = 0;
        ASSERT_EQ(NvAPI_EnumPhysicalGPUs(h, &n), 0);
        NV_EDID e = {};
        e.version = NV_EDID_VER;
        ASSERT_EQ(NvAPI_GPU_GetEDID(h[0], 1, &e), c.status);
        // A failing case has nothing more to check.
        if (c.status)
            continue;
        EXPECT_EQ(EdidName(e), c.name);
        EXPECT_EQ(e.sizeofEDID, 128u);
        // The 128 bytes are summed modulo 256.
        uint8_t sum = 0;
        for (int i = 0; i < 128; ++i)
            sum = (uint8_t)(sum + e.edidData[i]);
        // Blocks the simulator builds must sum to 0, start with the header and keep a non-text
        // timing in slot 1; the raw block is exempt, as it was built here without a checksum byte.
        if (!d.contains("edidHex"))
        {
            EXPECT_EQ(sum, 0) << "checksum";
            EXPECT_EQ(memcmp(e.edidData, head, 8), 0);
            EXPECT_NE(e.edidData[54] | e.edidData[55], 0) << "the timing block must not read as text";
        }
    }
}

}  // namespace
