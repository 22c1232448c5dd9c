// The report of hand-built configurations: edge cases and configurations from damaged snapshots.
#include "engine/DisplaySetup.h"
#include "engine/Report.h"
#include "tests/support/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
using marlix::test::Log;

// Each full report opens and closes with this rule and its blank line, as the expected text in
// HeaderAndSectionsWithoutData and the tail check in DamagedRecordsAreReadWithinTheirFields show.
const std::string kRule = std::string(64, '_') + "\r\n\r\n";

// Each test fills the one CDisplaySetup s through AddGrid and AddDisplay, which also set the
// matching section bits in validMask.
class ReportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Only six of these values appear in the printed header time: year, month, 17, 8, 9 and 10
        // come out, while the third value (3) and the last (500) do not.
        s.header.time = {2024, 5, 3, 17, 8, 9, 10, 500};
        // Major and minor print joined by a dot, followed by two spaces and the branch in
        // parentheses.
        s.header.driverMajor = 551;
        s.header.driverMinor = 23;
        std::strcpy(s.header.branch, "r550_00");
    }

    // Appends a Mosaic topology of rows x cols holding count entries with ids running up from
    // firstId, plus its GridInfo keyed by firstId, so that grid i and GridInfo i always pair by
    // index.
    NV_MOSAIC_GRID_TOPO_V2* AddGrid(uint32_t rows, uint32_t cols, uint32_t count, uint32_t firstId)
    {
        NV_MOSAIC_GRID_TOPO_V2 g{};
        g.version = NV_MOSAIC_GRID_TOPO_VER;
        g.rows = rows;
        g.columns = cols;
        g.displayCount = count;
        g.displaySettings.width = 1920;
        g.displaySettings.height = 1080;
        // count may exceed the 64-entry displays array (the damaged test passes 0xFFFFFFFF), so
        // filling stops at 64 while displayCount keeps the claimed value.
        for (uint32_t i = 0; i < count && i < 64; ++i)
            g.displays[i].displayId = firstId + i;
        // EXPECT rather than ASSERT, because ASSERT_* only compiles in functions returning void.
        EXPECT_TRUE(AppendRecord(s.grids, g));
        GridInfo info;
        InitGridInfo(&info);
        info.displayId = firstId;
        std::strcpy(info.gdiName, "\\\\.\\DISPLAY1");
        EXPECT_TRUE(AppendRecord(s.gridInfos, info));
        // Marks both sections as holding records so the report reads them.
        s.header.validMask |= kSectionGrids | kSectionGridInfos;
        return RecordAt<NV_MOSAIC_GRID_TOPO_V2>(s.grids, s.grids.count - 1);
    }
    // The i-th GridInfo, which belongs to the i-th grid because AddGrid appends one of each.
    GridInfo* Info(uint64_t i) { return RecordAt<GridInfo>(s.gridInfos, i); }

    // Only the id is set after InitDisplayInfo; tests set validBits themselves to make the timing,
    // feature or name lines appear.
    DisplayInfo* AddDisplay(uint32_t id)
    {
        DisplayInfo d;
        InitDisplayInfo(&d);
        d.ids.displayId = id;
        EXPECT_TRUE(AppendRecord(s.displays, d));
        s.header.validMask |= kSectionDisplays;
        return RecordAt<DisplayInfo>(s.displays, s.displays.count - 1);
    }

    // A false result from ReportConfiguration fails the test, but the text is still returned so
    // the caller's checks can print it.
    std::string Report()
    {
        Log log;
        EXPECT_TRUE(ReportConfiguration(s, log.b));
        return log.Text();
    }

    CDisplaySetup s;
};

// Tests look for pieces of the report instead of comparing the whole text, so unrelated sections
// can change without breaking them.
bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
} // namespace

// With no section marked, the report returns false and also empties the log: text written before
// the call is gone and count drops to 0.
TEST_F(ReportTest, EmptySetupGivesNothing)
{
    Log log;
    ASSERT_TRUE(Append(log.b, "old text"));
    s.header.validMask = 0;
    EXPECT_FALSE(ReportConfiguration(s, log.b));
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(log.b.count, 0u);
}

TEST_F(ReportTest, HeaderAndSectionsWithoutData)
{
    AddDisplay(0); // a record with id 0 is skipped: the list's head line stands alone
    const std::string text = Report();
    // Each section without records prints its own "not available" line, while Known displays keeps
    // its head line alone. Every line ends in CRLF, and the body sits between two rules.
    EXPECT_EQ(text, kRule +
                        "Desktop Configuration from: 2024-05-17 08:09:10\r\n"
                        "  Source:              \"Current Configuration\"\r\n"
                        "  Used Driver version: 551.23  (r550_00)\r\n"
                        "\r\nGraphic cards informations not available.\r\n"
                        "\r\nLogical GPU informations not available.\r\n"
                        "\r\nDesktop (grid) informations not available.\r\n"
                        "\r\nKnown displays:\r\n" +
                        kRule);
    // Without a source the header shows "Current Configuration"; a set source replaces it inside
    // the same quotes.
    std::strcpy(s.header.source, "/snapshots/wall.bin");
    EXPECT_TRUE(Has(Report(), "  Source:              \"/snapshots/wall.bin\"\r\n"));
}

// Two entries in a 1 x 1 grid share cell [0 x 0]. Each still gets its own line, ids print in
// decimal (0x100 as 256, 0x101 as 257), and the original-configuration table lists both.
TEST_F(ReportTest, CloneGridListsEveryEntry)
{
    AddGrid(1, 1, 2, 0x100);
    ASSERT_TRUE(BuildGridLayout(&Info(0)->layout, 1920, 1080, 0, 0, 1, 1, nullptr, nullptr, 0x100));
    const std::string text = Report();
    EXPECT_TRUE(Has(text, "     Pos: \"unknown\" Size: ( 1920 x 1080 )\r\n"
                          "     [  0 x  0 ] ID: \"256\" iPos: \" 0\" iConf: \" 0\" Part: (    0 x    0 ) "
                          "( 1920 x 1080 ) 0\xB0 Overlap: (    0,     0 )  \r\n"
                          "     [  0 x  0 ] ID: \"257\" iPos: \" 0\" iConf: \" 0\" Part: (    0 x    0 ) "
                          "( 1920 x 1080 ) 0\xB0 Overlap: (    0,     0 )  \r\n"
                          "     Original Grid Configuration\r\n"
                          "     [  0 x  0 ] ID: \"256\"\r\n"
                          "     [  0 x  0 ] ID: \"257\"\r\n"))
        << text;
}

// Three entries do not divide into the 2 x 1 cells, so the report falls back to one Part line
// built from the first entry, whose 90 rotation shows, and leaves out the original table.
TEST_F(ReportTest, EntryCountNotAMultipleOfTheCellsGivesOnePartLine)
{
    NV_MOSAIC_GRID_TOPO_V2* g = AddGrid(2, 1, 3, 0x10);
    g->displays[0].rotation = NV_ROTATE_90;
    ASSERT_TRUE(BuildGridLayout(&Info(0)->layout, 1920, 1080, 0, 0, 2, 1, nullptr, nullptr, 0x10));
    const std::string text = Report();
    EXPECT_TRUE(Has(text, "     Part: (    0 x    0 ) ( 1920 x 1080 ) rotated: 90\xB0  \r\n")) << text;
    EXPECT_FALSE(Has(text, "Original Grid Configuration"));
}

// A zero display id in a cell prints as a single blank, while the grid's own line below still
// prints its GridInfo id 0 as "0".
TEST_F(ReportTest, DisplayIdZeroInACellPrintsOneBlank)
{
    NV_MOSAIC_GRID_TOPO_V2* g = AddGrid(1, 1, 1, 0);
    g->displays[0].displayId = 0;
    ASSERT_TRUE(BuildGridLayout(&Info(0)->layout, 1920, 1080, 0, 0, 1, 1, nullptr, nullptr, 0));
    const std::string text = Report();
    EXPECT_TRUE(Has(text, "     [  0 x  0 ] ID: \" \" iPos:")) << text;
    EXPECT_TRUE(Has(text, "\r\n  1. ID: \"0\" Ident: \"\\\\.\\DISPLAY1\" Bezel: [NO]\r\n")) << text;
}

// The id-0 record is skipped, yet the next display keeps number 2. Id 0x80061086 prints in decimal
// as 2147881094, rrx1k 59940 prints as 59.94, and outputId prints in hex.
TEST_F(ReportTest, DisplaysKeepTheirNumbersAndShowTimingAndFeatures)
{
    AddDisplay(0);
    DisplayInfo* d = AddDisplay(0x80061086);
    // The timing and feature lines appear only when their bits are set.
    d->validBits = kDisplayValidTiming | kDisplayValidFeatures;
    d->timing.HVisible = 1920;
    d->timing.VVisible = 1080;
    d->timing.rrx1k = 59940;
    d->featureBits = kDisplayFeatureWarp | kDisplayFeatureBlend;
    d->ids.connectorType = NV_MONITOR_CONN_TYPE_HDMI;
    d->ids.isConnected = 1;
    d->outputId = 0x400;
    const std::string text = Report();
    EXPECT_TRUE(Has(text, "\r\nKnown displays:\r\n"
                          "\r\n  2. ID: \"2147881094\" Name: \"unknown\" connected: [yes/NO] active: [NO] "
                          "visible: [NO] Connector: \"HDMI\" \r\n"
                          "     iGPU: \" 1\" OutputID: \"0x400\"\r\n"
                          "     timing: [ 1920 x 1080 @ 59.94] \r\n"
                          "     additional feature: Warp Blend\r\n"))
        << text;
}

// Without a valid memory bit the size prints as -1 MB, and an unset name prints as "unknown".
TEST_F(ReportTest, GpuWithoutFrameBufferSizeShowsMinusOne)
{
    GpuInfo g;
    InitGpuInfo(&g);
    // The 16 board bytes print as 32 hex digits, byte 0 first, giving AB, then zeros, then 01.
    g.boardInfo.BoardNum[0] = 0xAB;
    g.boardInfo.BoardNum[15] = 0x01;
    g.gpuHandle = reinterpret_cast<NvPhysicalGpuHandle>(uintptr_t(0x1A00));
    g.validBits = kGpuValidAdapterId | kGpuValidBus;
    // Bus type 7 prints as "Unknown".
    g.busType = 7;
    // The two parts print as one signed 64-bit value: high part -1 times 2^32 plus low part 5
    // gives -4294967291.
    g.adapterLuid = {5, -1};
    ASSERT_TRUE(AppendRecord(s.gpus, g));
    s.header.validMask |= kSectionGpus;
    const std::string text = Report();
    EXPECT_TRUE(Has(text, "\r\n No: 1 \"unknown\" [-1 MB] hGPU: \"0x1A00\" OS-AdapterID: \"-4294967291\" "
                          "BIOS: \"unknown\"  Bus: \"Unknown\"\r\n"
                          "       Serial: \"AB000000000000000000000000000001\"\r\n"))
        << text;
}

// Only the target whose details mark it primary gets Clone-Primary; the GDI-primary source prints
// "(primary)" on the source line.
TEST_F(ReportTest, ClonePrimaryOnlyOnItsTarget)
{
    NV_DISPLAYCONFIG_PATH_INFO_V2 blank{};
    ASSERT_TRUE(AppendRecord(s.paths, blank));
    auto* p = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(s.paths, 0);
    // Gives the path the source mode and two targets with details that the lines below write into.
    ASSERT_TRUE(AllocPathInfo(p, true, 2, true, false, true));
    p->sourceId = 3;
    p->sourceModeInfo->bGDIPrimary = 1;
    p->sourceModeInfo->resolution = {3840, 1080, 32};
    p->targetInfo[0].displayId = 1;
    // 60000 prints as 60.00; the second target's rate is left unset and prints as 0.00.
    p->targetInfo[0].details->refreshRate1K = 60000;
    p->targetInfo[1].displayId = 2;
    p->targetInfo[1].targetId = 9;
    p->targetInfo[1].details->primary = 1;
    p->targetInfo[1].details->rotation = NV_ROTATE_180;
    s.header.validMask |= kSectionPaths;
    const std::string text = Report();
    EXPECT_TRUE(Has(text, "\r\nDisplay Config Path:\r\n"
                          "\r\n  1. SourceID: \"3\" NvAdapter: [yes] (primary) \r\n"
                          "     Pos: [ 0 x 0 ] Size: [ 3840 x 1080 ] bpp: 32 \r\n"
                          "     ID: \"1\" TargetID: \"0\" rotated: 0\xB0 Refresh-Rate: 60.00 \r\n"
                          "     ID: \"2\" TargetID: \"9\" rotated: 180\xB0 Refresh-Rate: 0.00 Clone-Primary \r\n"))
        << text;
}

// A damaged snapshot: texts without their zero, counts beyond the arrays. The report stays within
// every field (the sanitizer build checks the reads) and shows what the arrays hold.
TEST_F(ReportTest, DamagedRecordsAreReadWithinTheirFields)
{
    // These texts have no terminating zero. The checks below expect exactly 260 'S' and 64 'B'
    // between the quotes, so the report reads each field only up to its size.
    std::memset(s.header.source, 'S', sizeof(s.header.source));
    std::memset(s.header.branch, 'B', sizeof(s.header.branch));

    // The count of 0xFFFFFFFF is capped to 64 entries by AddGrid, and the layout below claims 64 x
    // 64 cells. The report must fall back to its single Part line.
    NV_MOSAIC_GRID_TOPO_V2* g = AddGrid(9, 9, 0xFFFFFFFFu, 1);
    GridInfo* info = Info(0);
    std::memset(info->gdiName, 'G', sizeof(info->gdiName));
    info->layout.valid = 1;
    info->layout.desktopRows = 64;
    info->layout.desktopCols = 64; // claims 4,096 cells
    (void)g;
    // The count claims 128 entries, but the array holds only 64; the report lists the 64 once.
    NV_MOSAIC_GRID_TOPO_V2* g2 = AddGrid(8, 8, 128, 1);
    (void)g2;
    ASSERT_TRUE(BuildGridLayout(&Info(1)->layout, 100, 100, 0, 0, 8, 8, nullptr, nullptr, 1));
    Info(1)->layout.desktopCells[5].index = 100000; // no Mosaic cell holds it: maps outside the entries
    // Billions of rows claimed: only the rows within the 64 entries are walked.
    AddGrid(1, 1, 64, 1)->rows = 0xFFFFFFFFu;
    ASSERT_TRUE(BuildGridLayout(&Info(2)->layout, 100, 100, 0, 0, 1, 1, nullptr, nullptr, 1));

    DisplayInfo* d = AddDisplay(1);
    std::memset(d->name, 'N', sizeof(d->name));
    d->validBits = kDisplayValidName;

    GpuInfo gpu;
    InitGpuInfo(&gpu);
    std::memset(gpu.name, 'n', sizeof(gpu.name));
    std::memset(gpu.vbiosVersion, 'v', sizeof(gpu.vbiosVersion));
    gpu.validBits = kGpuValidName | kGpuValidVbios;
    ASSERT_TRUE(AppendRecord(s.gpus, gpu));
    LogicalGpuInfo l;
    InitLogicalGpuInfo(&l);
    // The count claims 1000 GPUs while 64 handles (1 to 64) are set, so the handle list has to
    // stop at 0x40.
    l.data.physicalGpuCount = 1000;
    for (uint32_t i = 0; i < 64; ++i)
        l.data.physicalGpuHandles[i] = reinterpret_cast<NvPhysicalGpuHandle>(uintptr_t(i + 1));
    ASSERT_TRUE(AppendRecord(s.logicalGpus, l));
    s.header.validMask |= kSectionGpus | kSectionLogicalGpus;

    const std::string text = Report();
    EXPECT_TRUE(Has(text, "\"" + std::string(260, 'S') + "\""));
    EXPECT_TRUE(Has(text, "(" + std::string(64, 'B') + ")"));
    EXPECT_TRUE(Has(text, "Ident: \"" + std::string(64, 'G') + "\""));
    EXPECT_TRUE(Has(text, " \"" + std::string(68, 'N') + "\" Bezel"));         // cut to fit its 72 bytes
    EXPECT_TRUE(Has(text, "Name: \"" + std::string(72, 'N') + "\" connected")); // whole field
    EXPECT_TRUE(Has(text, "\"" + std::string(72, 'n') + "\""));
    EXPECT_TRUE(Has(text, " \"0x40\"\r\n"));   // the 64th handle ends the list
    EXPECT_FALSE(Has(text, " \"0x41\""));
    // The first grid's layout claims more cells than it has: the single part line.
    EXPECT_TRUE(Has(text, "     Part: (    0 x    0 ) ( 0 x 0 ) rotated: 0\xB0  \r\n"));
    // The second lists its 64 entries once (128 claimed), without the cell that maps outside.
    EXPECT_TRUE(Has(text, "     [  7 x  7 ] ID: \"64\""));
    // The desktop cell redirected to index 100000 must produce no entry line.
    EXPECT_FALSE(Has(text, "iConf: \"100000\""));
    // Cell [0 x 5] still lists id 6 (firstId 1 plus 5), and the third grid lists rows up to 63
    // despite its huge row count.
    EXPECT_TRUE(Has(text, "     [  0 x  5 ] ID: \"6\"\r\n")); // the original table is complete
    EXPECT_TRUE(Has(text, "     [ 63 x  0 ] ID: \"64\"\r\n"));
    // The closing rule proves the report ran to its end after all the damaged sections.
    EXPECT_TRUE(text.size() > 2 * kRule.size() && text.substr(text.size() - kRule.size()) == kRule);
}

TEST_F(ReportTest, LogThatCannotGrowStopsTheReport)
{
    AddDisplay(5);
    Log log;
    // Every record growth now fails, so the very first write to the log cannot happen; the report
    // returns false and the log stays empty.
    SetRecordAllocHook([](uint64_t) { return false; });
    EXPECT_FALSE(ReportConfiguration(s, log.b));
    // Cleared at once so the rest of this test and later tests can grow records again.
    SetRecordAllocHook(nullptr);
    EXPECT_EQ(log.Text(), "");
}
