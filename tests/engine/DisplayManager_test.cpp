// Session and live configuration against the simulated driver.
#include "engine/DisplayManager.h"
#include "engine/LogTexts.h"

#include "platform/win/Modules.h"
#include "platform/win/SysTime.h"
#include "tests/engine/DriverRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
// Read once when the test program starts. The counts the tests check against it come from this
// report: two GPUs, five displays, two grids, two paths and one logical GPU.
const std::string kTwoGpuRig = ReadTextFile(std::string(MARLIX_TEST_DATA) + "/reports/rig-2gpu.json");

// Each test loads its own rig. TearDown clears the rig, the simulated driver and the DWM state, so
// faults and composition switches from one test never reach the next.
class DriverTest : public testing::Test
{
protected:
    void TearDown() override { m_rig.Clear(); }
    void Load(const std::string& rig) { m_rig.Load(rig); }
    // Registers a simulated failure of the named driver call with the given status. A zero pass
    // leaves FaultSpec's own default in place; otherwise pass selects the invocation that fails,
    // as the path and grid cases below use it.
    void Fault(const char* call, NvAPI_Status status, int pass = 0)
    {
        nvsim::FaultSpec f;
        f.call = call;
        f.status = status;
        if (pass)
            f.pass = pass;
        f.times = 0;
        nvsim::AddFault(f);
    }
    DriverRig m_rig;
};

// A rig whose pieces the tests replace.
std::string Rig(const std::string& gpus, const std::string& displays, const std::string& grids,
                const std::string& paths)
{
    // Each argument is the comma-separated body of its JSON array, so an empty string gives an
    // empty array, as the zero-path test passes for paths.
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [" + gpus + "], \"displays\": [" + displays + "], \"grids\": [" + grids +
           "], \"paths\": [" + paths + "] }";
}

// These four pieces make one consistent minimal rig: a GPU, display 0x3001 on GPU 0, a 1 x 1 grid
// holding it, and a primary path targeting it.
const char* kOneGpu = "{ \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" }";
const char* kOneDisplay = "{ \"id\": \"0x3001\", \"gpu\": 0, \"edidName\": \"ONE\", "
                          "\"timing\": { \"w\": 1920, \"h\": 1080, \"rrx1k\": 60000 } }";
const char* kOneGrid = "{ \"rows\": 1, \"columns\": 1, \"entries\": [ { \"display\": \"0x3001\" } ] }";
// After C++ and then JSON unescaping, gdiName reads \\.\DISPLAY1, the same name GridInfoFeatures
// puts in its GDI name list.
const char* kOnePath = "{ \"gdiName\": \"\\\\\\\\.\\\\DISPLAY1\", \"sourceMode\": { \"width\": 1920, \"height\": 1080, "
                       "\"x\": 0, \"y\": 0, \"primary\": true }, \"targets\": [ { \"display\": \"0x3001\" } ] }";

// Narrows SectionCount's result so it compares directly with the unsigned literals in the
// expectations.
uint32_t Count(const CRecordArray& a) { return static_cast<uint32_t>(SectionCount(a)); }
} // namespace

// Composition is switched off for as long as the manager lives, and its destructor switches it
// back on and ends the driver session.
TEST_F(DriverTest, SessionSwitchesCompositionForItsLifetime)
{
    Load(kTwoGpuRig);
    {
        CNvDisplayManager m;
        // Preset to a nonzero value so the check below proves that Initialize writes the status.
        int32_t status = 7;
        ASSERT_TRUE(m.Initialize(&status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(m.initialized, 1u);
        EXPECT_EQ(m.compositionDisabled, 1u);
        EXPECT_FALSE(DwmGetCompositionState());
        EXPECT_NE(m.pfnShowSLIBlockingAppsDlg, nullptr);
        status = 7;
        EXPECT_TRUE(m.Initialize(&status)); // a second start does nothing
        EXPECT_EQ(status, 0);
        // The driver is initialized only once even though Initialize ran twice.
        EXPECT_EQ(nvsim::InitializeCount(), 1);
    }
    EXPECT_TRUE(DwmGetCompositionState());
    EXPECT_FALSE(nvsim::SessionUp());
}

// Composition is off before the session starts, so compositionDisabled stays 0. The manager then
// neither switches composition on at the end nor records any switch.
TEST_F(DriverTest, CompositionAlreadyOffStaysOff)
{
    Load(kTwoGpuRig);
    DwmSetCompositionState(false);
    {
        CNvDisplayManager m;
        ASSERT_TRUE(m.Initialize());
        EXPECT_EQ(m.compositionDisabled, 0u);
    }
    EXPECT_FALSE(DwmGetCompositionState());
    EXPECT_TRUE(DwmSwitches().empty());
}

// The control-panel client library: the registry's path when it names an existing file, else
// the default place below Program Files.
TEST_F(DriverTest, ClientLibraryFromTheRegistryWhenItsFileExists)
{
    const char* kRegistryPath = "/opt/vendor/cpl/client.dll";
    const char* kDefaultPath = "/pf/NVIDIA Corporation/Display/nvui.dll";
    const std::string platform =
        R"("platform": { "registry": { "HKLM\\SOFTWARE\\NVIDIA Corporation\\NvControlPanel2":
               { "InstalledClientDll": "/opt/vendor/cpl/client.dll" } },
           "knownFolders": { "ProgramFiles": "/pf" },
           "libraries": { "/opt/vendor/cpl/client.dll": { "ShowSLIBlockingAppsDlg": 1 },
                          "/pf/NVIDIA Corporation/Display/nvui.dll": { "ShowSLIBlockingAppsDlg": 1 } })";
    // The same rig runs twice, once with the registry's file present and once without it, so
    // exactly one of the two libraries is loaded in each pass.
    for (const bool exists : {true, false})
    {
        SCOPED_TRACE(exists ? "registry file exists" : "registry file missing");
        std::string rig = Rig(kOneGpu, kOneDisplay, kOneGrid, kOnePath);
        // The platform text deliberately lacks its closing brace. It is spliced in before the
        // rig's last closing brace, and either the files list plus the brace or the brace alone
        // completes it.
        rig.insert(rig.rfind('}'), ", " + platform + (exists ? R"(, "files": [ "/opt/vendor/cpl/client.dll" ] })" : "}"));
        Load(rig);
        CNvDisplayManager m;
        ASSERT_TRUE(m.Initialize());
        ASSERT_NE(m.pfnShowSLIBlockingAppsDlg, nullptr);
        EXPECT_EQ(GetModuleLoadCount(kRegistryPath), exists ? 1 : 0);
        EXPECT_EQ(GetModuleLoadCount(kDefaultPath), exists ? 0 : 1);
    }
}

TEST_F(DriverTest, FailedStartRefusesTheRead)
{
    std::string rig = kTwoGpuRig;
    // Inserted right after the rig's opening brace, so the simulated driver's start reports -3.
    rig.insert(rig.find('{') + 1, "\"session\": { \"initStatus\": -3 },");
    Load(rig);
    CNvDisplayManager m;
    int32_t status = 0;
    EXPECT_FALSE(m.Initialize(&status));
    EXPECT_EQ(status, -3);
    EXPECT_EQ(m.initialized, 0u);
    EXPECT_EQ(m.compositionDisabled, 1u); // stays off until the end
    CDisplaySetup s;
    // With no session, every read is refused with status -1, including one into a null setup, and
    // RefreshDisplayInfo fails too.
    EXPECT_FALSE(m.GetDesktopConfiguration(&s, kSectionAll, &status));
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(m.GetDesktopConfiguration(nullptr, kSectionAll, &status));
    EXPECT_FALSE(m.RefreshDisplayInfo(&s, 0x2001));
}

TEST_F(DriverTest, ReadsEverySection)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    int32_t status = 1;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionAll, &status));
    EXPECT_EQ(status, 0);
    // 63 has all six section bits set.
    EXPECT_EQ(s.header.validMask, 63u);
    EXPECT_EQ(s.header.driverMajor, 472u);
    EXPECT_EQ(s.header.driverMinor, 14u);
    EXPECT_STREQ(s.header.branch, "r470_00");
    EXPECT_EQ(s.header.time.wYear, 2025);
    // The display beside the grid is a grid of its own, 1 x 1.
    ASSERT_EQ(Count(s.grids), 2u);
    ASSERT_EQ(Count(s.gridInfos), 2u);
    const GridInfo& gi = *RecordAt<GridInfo>(s.gridInfos, 0);
    EXPECT_EQ(gi.features, uint32_t(kGridFeatureOverlap));
    EXPECT_EQ(gi.flags, uint32_t(kGridInfoDevModeValid | kGridInfoLayoutValid));
    EXPECT_EQ(gi.displayId, 0x2001u);
    EXPECT_EQ(gi.layout.desktopWidth, 5460);
    EXPECT_EQ(Count(s.paths), 2u);
    ASSERT_EQ(Count(s.displays), 5u);
    // Display record 3 is the HDMI TV on the second GPU. Record 4 has no EDID, so it carries
    // timing but no name.
    const DisplayInfo& tv = *RecordAt<DisplayInfo>(s.displays, 3);
    EXPECT_STREQ(tv.name, "SIM_HDMI_TV");
    EXPECT_EQ(tv.gpuIndex, 1u);
    const DisplayInfo& noEdid = *RecordAt<DisplayInfo>(s.displays, 4);
    EXPECT_EQ(noEdid.validBits & kDisplayValidName, 0u);
    EXPECT_NE(noEdid.validBits & kDisplayValidTiming, 0u);
    ASSERT_EQ(Count(s.gpus), 2u);
    const GpuInfo& second = *RecordAt<GpuInfo>(s.gpus, 1);
    EXPECT_EQ(second.isQuadro, 1u); // from the fallback query
    EXPECT_EQ(second.perfDecreaseInfo, 2u);
    ASSERT_EQ(Count(s.logicalGpus), 1u);
    // One logical GPU spans both physical GPUs, and its adapter LUID is filled through the pointer
    // that InitLogicalGpuInfo sets.
    EXPECT_EQ(RecordAt<LogicalGpuInfo>(s.logicalGpus, 0)->data.physicalGpuCount, 2u);
    EXPECT_EQ(RecordAt<LogicalGpuInfo>(s.logicalGpus, 0)->adapterLuid.LowPart, 0xD100u);
}

TEST_F(DriverTest, MaskZeroRefreshesOnlyTheHeader)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionDisplays));
    // SYSTEMTIME fields in order: year, month, day of week, day, hour, minute, second,
    // milliseconds.
    const SYSTEMTIME later{2030, 1, 2, 3, 4, 5, 6, 7};
    SetLocalTimeOverride(&later);
    // Mask 0 reads no section. It only stamps the header time, while validMask and the display
    // records from the earlier read stay as they were.
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, 0));
    // The override is removed before the checks, so a failing expectation cannot leave the fake
    // clock in place for later tests.
    SetLocalTimeOverride(nullptr);
    EXPECT_EQ(s.header.time.wYear, 2030);
    EXPECT_EQ(s.header.validMask, uint32_t(kSectionDisplays));
    EXPECT_EQ(Count(s.displays), 5u);
}

TEST_F(DriverTest, FailingFirstPathCountEndsTheRead)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionAll));
    const SYSTEMTIME before = s.header.time;
    // Only the first GetDisplayConfig call of the second read fails, so the paths bit is cleared
    // and its records are dropped. The other sections keep what the first read stored.
    Fault("NvAPI_DISP_GetDisplayConfig", -104, 1);
    int32_t status = 0;
    EXPECT_FALSE(m.GetDesktopConfiguration(&s, kSectionAll, &status));
    EXPECT_EQ(status, -104);
    EXPECT_EQ(s.header.validMask, 63u & ~uint32_t(kSectionPaths));
    EXPECT_EQ(Count(s.paths), 0u);
    EXPECT_EQ(Count(s.grids), 2u);
    EXPECT_EQ(Count(s.displays), 5u);
    EXPECT_EQ(Count(s.gpus), 2u);
    // A failed read leaves the header time unchanged, unlike the mask-0 read above.
    EXPECT_EQ(std::memcmp(&s.header.time, &before, sizeof(before)), 0);
}

// The second and third GetDisplayConfig calls and the first grid enumeration each fail in turn.
// Each failure is reported as the read's status and clears only its own section's bit.
TEST_F(DriverTest, FailingPathFillAndGridCountEndTheRead)
{
    struct Case
    {
        const char* call;
        int pass;
        uint32_t mask;
    } cases[] = {
        {"NvAPI_DISP_GetDisplayConfig", 2, 63u & ~uint32_t(kSectionPaths)},
        {"NvAPI_DISP_GetDisplayConfig", 3, 63u & ~uint32_t(kSectionPaths)},
        {"NvAPI_Mosaic_EnumDisplayGrids", 1, 63u & ~uint32_t(kSectionGrids)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.call << " pass " << c.pass);
        Load(kTwoGpuRig);
        CNvDisplayManager m;
        ASSERT_TRUE(m.Initialize());
        CDisplaySetup s;
        ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionAll));
        Fault(c.call, -7, c.pass);
        int32_t status = 0;
        EXPECT_FALSE(m.GetDesktopConfiguration(&s, kSectionAll, &status));
        EXPECT_EQ(status, -7);
        EXPECT_EQ(s.header.validMask, c.mask);
        // Faults are removed after each case, so the next case starts from a rig with no pending
        // failures.
        nvsim::ClearFaults();
    }
}

TEST_F(DriverTest, ZeroPathsGoOnToTheGrids)
{
    std::string grid = kOneGrid;
    // The grid is marked with noPath, and the rig has no paths. An empty path list is not an
    // error: the read succeeds, the paths bit stays clear and the grids are still read.
    grid.insert(1, " \"noPath\": true,");
    Load(Rig(kOneGpu, kOneDisplay, grid, ""));
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    int32_t status = 1;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionAll, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.header.validMask & kSectionPaths, 0u);
    EXPECT_EQ(Count(s.paths), 0u);
    EXPECT_NE(s.header.validMask & kSectionGrids, 0u);
}

TEST_F(DriverTest, GpuWithZeroSerialIsDropped)
{
    // The second GPU's board serial is 32 zero digits. That GPU is left out of the GPU section, so
    // only G remains.
    const std::string gpus = std::string(kOneGpu) + ", { \"name\": \"Z\", \"boardSerial\": \"" + std::string(32, '0') + "\" }";
    Load(Rig(gpus, kOneDisplay, kOneGrid, kOnePath));
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionGpus));
    ASSERT_EQ(Count(s.gpus), 1u);
    EXPECT_STREQ(RecordAt<GpuInfo>(s.gpus, 0)->name, "G");
}

TEST_F(DriverTest, DisplayWithoutGpuLookupKeepsTimingAndScanout)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    // The GPU and output lookup fails only for display 0x2002 (record 1). That record keeps its
    // id, gets output 0 and no name, but its timing and scanout stay valid.
    nvsim::FaultSpec f;
    f.call = "NvAPI_SYS_GetGpuAndOutputIdFromDisplayId";
    f.status = -6;
    f.display = 0x2002;
    f.times = 0;
    nvsim::AddFault(f);
    CDisplaySetup s;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionDisplays));
    const DisplayInfo& d = *RecordAt<DisplayInfo>(s.displays, 1);
    EXPECT_EQ(d.ids.displayId, 0x2002u);
    EXPECT_EQ(d.outputId, 0u);
    EXPECT_EQ(d.validBits & kDisplayValidName, 0u);
    EXPECT_EQ(d.validBits & (kDisplayValidTiming | kDisplayValidScanout),
              uint32_t(kDisplayValidTiming | kDisplayValidScanout));
}

TEST_F(DriverTest, RefreshKeepsTheGpuIndex)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    ASSERT_TRUE(m.GetDesktopConfiguration(&s, kSectionDisplays));
    // Record 3 is display 0x2102. It is altered locally so the refresh below can show which fields
    // come back from the driver.
    DisplayInfo* d = RecordAt<DisplayInfo>(s.displays, 3);
    d->gpuIndex = 9;
    d->name[0] = 'X';
    // The name is read again from the driver, while gpuIndex keeps the caller's value.
    EXPECT_TRUE(m.RefreshDisplayInfo(&s, 0x2102));
    EXPECT_EQ(d->gpuIndex, 9u);
    EXPECT_STREQ(d->name, "SIM_HDMI_TV");
    EXPECT_TRUE(m.RefreshDisplayInfo(&s, 0x7777)); // not listed: nothing to do
    // Display id 0 is refused outright, whereas an id not in the list succeeds without changing
    // anything.
    EXPECT_FALSE(m.RefreshDisplayInfo(&s, 0));
}

TEST(EdidName, Rules)
{
    struct Case
    {
        const char* text; // 13 bytes of the name descriptor
        const char* name;
    } cases[] = {
        {"ABC:DEF\n     ", "ABC_DEF"},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {"a\"&*/:<>?\\|b\n", "a__________b"},
    };
    for (const Case& c : cases)
    {
        // A 256-byte EDID with version byte 18 set to 1. Its first descriptor at offset 54 is
        // tagged 0xFF, and its second at 72 is the 0xFC name descriptor whose 13 text bytes start
        // at offset 5. The name is therefore found past a descriptor of another kind.
        NvU8 edid[256] = {};
        edid[18] = 1;
        edid[54 + 3] = 0xFF; // a serial-number descriptor comes first
        NvU8* d = edid + 72;
        d[3] = 0xFC;
        std::memcpy(d + 5, c.text, 13);
        char name[72];
        ASSERT_TRUE(GetEdidMonitorName(edid, sizeof(edid), name, sizeof(name)));
        EXPECT_STREQ(name, c.name);
        // A version other than 1 is refused, and the name is left empty.
        edid[18] = 2;
        EXPECT_FALSE(GetEdidMonitorName(edid, sizeof(edid), name, sizeof(name)));
        EXPECT_STREQ(name, "");
    }
    // A 128-byte version-1 EDID with no name descriptor still succeeds and overwrites the old
    // "junk" with an empty name.
    NvU8 plain[128] = {};
    plain[18] = 1;
    char name[72] = "junk";
    EXPECT_TRUE(GetEdidMonitorName(plain, sizeof(plain), name, sizeof(name))); // version 1, no name block
    EXPECT_STREQ(name, "");
}

TEST_F(DriverTest, GridInfoFeatures)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    // BuildGridInfo needs a GDI name that leads to the grid's first display: 0x2001, in the rig's
    // paths.
    CRecordArray names;
    InitRecordArray<GdiDisplayName>(names);
    GdiDisplayName n{};
    std::strcpy(n.name, "\\\\.\\DISPLAY1");
    ASSERT_TRUE(AppendRecord(names, n));

    struct Case
    {
        uint32_t rows, cols, count;
        int32_t overlaps[4][2];
        uint32_t features;
    } cases[] = {
        {1, 2, 2, {{0, 0}, {1920, 0}}, kGridFeatureClone},
        {1, 3, 3, {{0, 0}, {1920, 0}, {100, 0}}, kGridFeatureOverlap},
        {2, 1, 2, {{0, 0}, {0, 1080}}, kGridFeatureClone},
        {2, 1, 2, {{0, 0}, {0, -20}}, kGridFeatureOverlap},
        {2, 1, 4, {{0, 0}, {0, 0}}, kGridFeaturePassiveStereo},
        {1, 2, 2, {{0, 0}, {0, 0}}, 0},
    };
    for (const Case& c : cases)
    {
        NV_MOSAIC_GRID_TOPO_V2 g{};
        g.rows = c.rows;
        g.columns = c.cols;
        g.displayCount = c.count;
        g.displaySettings.width = 1920;
        g.displaySettings.height = 1080;
        for (uint32_t i = 0; i < c.count; ++i)
        {
            g.displays[i].displayId = 0x2001 + i;
            // Guards the four-row overlap table; no case uses more than four displays.
            g.displays[i].overlapX = i < 4 ? c.overlaps[i][0] : 0;
            g.displays[i].overlapY = i < 4 ? c.overlaps[i][1] : 0;
        }
        GridInfo info;
        ASSERT_TRUE(CNvDisplayManager::BuildGridInfo(&info, &g, &names, nullptr));
        EXPECT_EQ(info.features, c.features) << c.rows << "x" << c.cols << " with " << c.count;
        EXPECT_EQ(info.displayId, 0x2001u);
    }
    NV_MOSAIC_GRID_TOPO_V2 other{};
    other.rows = other.columns = other.displayCount = 1;
    other.displaySettings.width = 10;
    other.displaySettings.height = 10;
    other.displays[0].displayId = 0x9999; // no GDI name leads to it
    GridInfo info;
    // A grid whose display no GDI name leads to is refused, and so is any grid once the name list
    // has been released.
    EXPECT_FALSE(CNvDisplayManager::BuildGridInfo(&info, &other, &names, nullptr));
    Release(names);
    EXPECT_FALSE(CNvDisplayManager::BuildGridInfo(&info, &other, &names, nullptr));
}

TEST_F(DriverTest, OutOfMemoryEndsTheReadAtTheSection)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CDisplaySetup s;
    // Every record allocation is refused, so the very first section fails with -130. No bit gets
    // set, and the paths array never gets storage.
    SetRecordAllocHook([](uint64_t) { return false; });
    int32_t status = 0;
    const bool ok = m.GetDesktopConfiguration(&s, kSectionAll, &status);
    SetRecordAllocHook(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, -130);
    EXPECT_EQ(s.header.validMask, 0u);
    EXPECT_EQ(s.paths.data, nullptr);
}

TEST_F(DriverTest, ResultLineCarriesTheDriverText)
{
    Load(kTwoGpuRig);
    CNvDisplayManager m;
    ASSERT_TRUE(m.Initialize());
    CTextBuffer log;
    InitTextBuffer(log);
    const int32_t status = -5;
    // A failed operation with driver status -5 yields two lines: an Information line quoting the
    // driver's text for the status, then an indented line saying SetOverlap failed, each ending in
    // CR LF.
    ASSERT_TRUE(AppendResult(log, kOpSetOverlap, false, 0, &status));
    const std::string text(TextOf(log), TextLength(log));
    Release(log);
    EXPECT_EQ(text.rfind("Information: SetOverlap() finished with NV status: \"", 0), 0u) << text;
    EXPECT_NE(text.find("\"\r\n             SetOverlap() failed.\r\n"), std::string::npos) << text;
}
