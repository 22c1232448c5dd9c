/*
 * Tests the display identification text: printing a DisplayIdent as a QUOLT XML element and
 * parsing it back, the rotation check and the parser's rules for accepting text. Grouping tests
 * fill a WarpBlendSet with records carrying identification texts and positions, then let
 * BuildDisplayAssignments gather them per display into an assignment list. LiveSetup adds mosaic
 * grids to a CDisplaySetup, so AssignToGrids can run on that list afterwards. The last test swaps
 * in a display settings provider to fill an identification from a monitor handle, then restores
 * the old provider.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/DisplaySetup.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/DisplayIdent.h"
#include "warpblend/WarpBlendFiles.h"

namespace
{
// Builds an identification text for a 2 x 2 grid of 1920 x 1080 with the given name, id and API;
// the name is inserted unescaped, so callers pass plain names.
std::string IdentXml(const char* name, uint32_t id, const char* api = "nv")
{
    return std::string("<QUOLT><DisplayIdent tAPI=\"") + api + "\" strOSDispID=\"" + name + "\" gridDisplayID=\"" +
           std::to_string(id) + "\" qRowConf=\"2\" qColConf=\"2\" dispW=\"1920\" dispH=\"1080\"/></QUOLT>";
}

TEST(DisplayIdentText, PrintedByteForByte)
{
    DisplayIdent d;
    InitDisplayIdent(d);
    // Backslashes, angle brackets, an ampersand and both quote kinds must be escaped when printed
    // and restored when parsed for the comparison below to hold.
    std::strcpy(d.strOSDispID, "\\\\.\\DISPLAY<1>&\"'");
    // An id above INT32_MAX checks that the unsigned value survives printing and parsing.
    d.gridDisplayID = 0x80061087;
    d.rotateGrid = 90;
    d.rotateDisplay = 360;
    d.qRowConf = 2;
    d.qColConf = 3;
    d.dispW = 1920;
    d.dispH = 1200;
    char out[kIdentTextSize];
    ASSERT_TRUE(PrintDisplayIdentXml(d, out, sizeof(out)));
    // The printed text must match the warpgen generator byte for byte, not just parse back equal.
    EXPECT_EQ(std::string(out), warpgen::DisplayIdentXml(d.strOSDispID, d.gridDisplayID, 90, 360, 2, 3, 1920, 1200));

    DisplayIdent back;
    ASSERT_TRUE(ParseDisplayIdent(&back, out));
    EXPECT_STREQ(back.strOSDispID, d.strOSDispID);
    EXPECT_EQ(back.tAPI, uint32_t(kApiNv));
    EXPECT_EQ(back.gridDisplayID, d.gridDisplayID);
    EXPECT_EQ(back.rotateGrid, 90);
    EXPECT_EQ(back.rotateDisplay, 360);
    EXPECT_EQ(back.qColConf, 3u);
    EXPECT_EQ(back.dispH, 1200u);
    // A 40-byte buffer cannot hold the text, so printing is refused.
    EXPECT_FALSE(PrintDisplayIdentXml(d, out, 40));
}

TEST(DisplayIdentText, KnownRotations)
{
    for (int32_t degrees : {0, 90, 180, 270, 360})
        EXPECT_TRUE(IsIdentRotation(degrees)) << degrees;
    // 450 and 720 still divide into a code (5, 8), 45 into 0, -90 into -1: none is a rotation.
    for (int32_t degrees : {450, 720, 45, 91, -90, INT32_MIN, INT32_MAX})
        EXPECT_FALSE(IsIdentRotation(degrees)) << degrees;
}

TEST(DisplayIdentText, ParserCases)
{
    // Expected API names match in any letter case, and an unknown name maps to unspecific; names
    // of up to 71 characters pass and 72 fail; an empty name needs an id; the root must be an
    // upper-case QUOLT; only the first QUOLT root is searched, though other roots may come first;
    // a leading byte order mark and blanks are skipped.
    struct Case
    {
        const char* what;
        std::string text;
        bool ok;
        uint32_t api;
    } cases[] = {
        {"NV", IdentXml("D1", 5, "NV"), true, kApiNv},
        {"Dwm", IdentXml("D1", 5, "Dwm"), true, kApiDwm},
        {"ati", IdentXml("D1", 5, "ati"), true, kApiAti},
        {"unspecific", IdentXml("D1", 5, "unspecific"), true, kApiUnspecific},
        {"unknown", IdentXml("D1", 5, "unknown"), true, kApiUnspecific},
        {"no name", "<QUOLT><DisplayIdent tAPI=\"nv\" gridDisplayID=\"5\"/></QUOLT>", false, 0},
        {"71 characters", IdentXml(std::string(71, 'x').c_str(), 5), true, kApiNv},
        {"72 characters", IdentXml(std::string(72, 'x').c_str(), 5), false, 0},
        {"empty name, id", "<QUOLT><DisplayIdent strOSDispID=\"\" gridDisplayID=\"7\"/></QUOLT>", true, 0},
        {"empty name, no id", "<QUOLT><DisplayIdent strOSDispID=\"\"/></QUOLT>", false, 0},
        {"nested", "<QUOLT><x>" + IdentXml("D1", 5).substr(7), false, 0},
        {"lower-case root", "<quolt><DisplayIdent strOSDispID=\"D1\"/></quolt>", false, 0},
        {"later root not searched", "<QUOLT/><QUOLT><DisplayIdent strOSDispID=\"D1\"/></QUOLT>", false, 0},
        {"other root first", "<A/><QUOLT><DisplayIdent strOSDispID=\"D1\"/></QUOLT>", true, 0},
        {"BOM and blanks", "\xEF\xBB\xBF \n\t" + IdentXml("D1", 5), true, kApiNv},
        {"broken", "<QUOLT><DisplayIdent strOSDispID=\"D1\"></QUOLT>", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases)
    {
        DisplayIdent d;
        // The API is only compared for accepted texts, because refused ones leave d unspecified
        // here.
        EXPECT_EQ(ParseDisplayIdent(&d, c.text.c_str()), c.ok) << c.what;
        if (c.ok)
        {
            EXPECT_EQ(d.tAPI, c.api) << c.what;
        }
    }
    DisplayIdent d;
    EXPECT_FALSE(ParseDisplayIdent(&d, nullptr));
    // Bad attribute values do not refuse the text: a non-numeric width reads as 0, a negative
    // rotation is kept, and a missing id becomes kNoDisplayId.
    ASSERT_TRUE(ParseDisplayIdent(&d, "<QUOLT><DisplayIdent strOSDispID=\"D\" dispW=\"wide\" rotateGrid=\"-90\"/></QUOLT>"));
    EXPECT_EQ(d.dispW, 0u);
    EXPECT_EQ(d.rotateGrid, -90);
    EXPECT_EQ(d.gridDisplayID, kNoDisplayId);
}

// Owns the WarpBlendInfo records of a grouping test.
struct Grouping : ::testing::Test
{
    WarpBlendSet set;
    CRecordArray list;
    void SetUp() override
    {
        InitWarpBlendSet(set);
        InitAssignmentList(list);
    }
    void TearDown() override
    {
        FreeWarpBlendSet(set);
        Release(list);
    }
    // Pushes a new record with the given text into set, which TearDown frees; kInfoIdent is set
    // only for a non-empty text, and a position x >= 0 also sets kInfoRect with rect[0] and
    // rect[1].
    void Add(const std::string& ident, int x = -1, int y = -1)
    {
        WarpBlendInfo* info = NewWarpBlendInfo();
        ASSERT_NE(info, nullptr);
        // A text longer than the field is cut to its size minus one.
        std::strncpy(info->identText, ident.c_str(), sizeof(info->identText) - 1);
        info->flags = ident.empty() ? 0u : uint32_t(kInfoIdent);
        if (x >= 0)
        {
            info->flags |= kInfoRect;
            info->rect[0] = x;
            info->rect[1] = y;
        }
        ASSERT_TRUE(PushPointer(set, info));
    }
    // Views record i of the assignment list as a DisplayAssignment.
    DisplayAssignment& At(uint64_t i) { return *RecordAt<DisplayAssignment>(list, i); }
};

TEST_F(Grouping, SameDisplayByIdOrName)
{
    Add(IdentXml("D1", 5));
    Add(IdentXml("D1", 6));  // other id, same name: same display
    Add("");                 // no identification
    ASSERT_TRUE(PushPointer(set, nullptr));
    Add(IdentXml("D2", 5));  // same id, other name
    Add("<QUOLT>");          // does not parse
    Add(IdentXml("D3", 9, "dwm"));
    // Records 0, 1 and 4 share a name or an id and form one display, record 6 another; the empty,
    // null and unparsable records 2, 3 and 5 form none but still advance the index. All three
    // grouped records sit at (0, 0), so one entry remains, from record 4.
    ASSERT_TRUE(BuildDisplayAssignments(set, list));
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(At(0).entryCount, 1u);
    EXPECT_EQ(At(0).entries[0].infoIndex, 4); // the later set at (0, 0) wins; null and skipped ones count
    EXPECT_EQ(At(1).ident.tAPI, uint32_t(kApiDwm));
}

TEST_F(Grouping, PositionsAndTheirLimit)
{
    // Records 0 to 64 sit at x = 0, 10, ..., 640, and record 65 repeats (0, 0); record 65 takes
    // entry 0, so entry 63 is record 63 at 630, and record 64 at 640 falls beyond the 64-entry
    // limit.
    for (int i = 0; i < 65; ++i)
        Add(IdentXml("D1", 5), i * 10, 0);
    Add(IdentXml("D1", 5), 0, 0);
    ASSERT_TRUE(BuildDisplayAssignments(set, list));
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(At(0).entryCount, 64u);
    EXPECT_EQ(At(0).entries[0].infoIndex, 65);
    EXPECT_EQ(At(0).entries[63].x, 630);

    FreeWarpBlendSet(set);
    // After the set is freed, building fails and empties the list instead of keeping the old
    // assignments.
    EXPECT_FALSE(BuildDisplayAssignments(set, list));
    EXPECT_EQ(list.count, 0u);
}

struct LiveSetup : Grouping
{
    CDisplaySetup setup;
    // Adds a 1 x 2 mosaic grid with display ids firstId and firstId + 1, plus a GridInfo naming
    // it; layoutValid adds a 1920 x 1080 layout, and both section bits are set so AssignToGrids
    // reads the records.
    void AddGrid(uint32_t firstId, const char* gdi, bool layoutValid)
    {
        NV_MOSAIC_GRID_TOPO_V2 grid;
        std::memset(&grid, 0, sizeof(grid));
        grid.version = NV_MOSAIC_GRID_TOPO_VER;
        grid.rows = 1;
        grid.columns = 2;
        grid.displayCount = 2;
        grid.displays[0].displayId = firstId;
        grid.displays[1].displayId = firstId + 1;
        ASSERT_TRUE(AppendRecord(setup.grids, grid));
        GridInfo info;
        InitGridInfo(&info);
        info.displayId = firstId;
        std::strncpy(info.gdiName, gdi, sizeof(info.gdiName) - 1);
        if (layoutValid)
        {
            ASSERT_TRUE(BuildGridLayout(&info.layout, 1920, 1080, 1, 2, 1, 2, nullptr, nullptr, firstId));
        }
        ASSERT_TRUE(AppendRecord(setup.gridInfos, info));
        setup.header.validMask |= kSectionGrids | kSectionGridInfos;
    }
};

TEST_F(LiveSetup, AssignByIdThenByName)
{
    AddGrid(100, "G0", true);
    AddGrid(200, "G1", true);
    Add(IdentXml("G0", 201));  // id wins
    Add(IdentXml("G1", 999));  // unknown id: by name
    Add(IdentXml("G0", 0, "nv") + " "); // id 0: by name only (another set-up value keeps it apart)
    Add(IdentXml("G1", 100, "ati"));    // grouped, never assigned
    Add(IdentXml("nobody", 998));
    WarpBlendInfo* third = WarpBlendInfoAt(set, 2);
    // Record 2's text loses the row, column and size attributes, and records 1 and 3 differ in
    // API, so all five records stay separate although names repeat.
    std::strcpy(third->identText, "<QUOLT><DisplayIdent tAPI=\"nv\" strOSDispID=\"G0\" gridDisplayID=\"0\"/></QUOLT>");
    ASSERT_TRUE(BuildDisplayAssignments(set, list));
    ASSERT_EQ(list.count, 5u);
    ASSERT_TRUE(AssignToGrids(&setup, list));
    // Record 0 names G0 but its id 201 belongs to grid 1, and the id takes precedence; record 1's
    // id 999 is unknown, so its name G1 decides.
    EXPECT_EQ(At(0).gridIndex, 1);
    EXPECT_EQ(At(1).gridIndex, 1);
    EXPECT_EQ(At(2).gridIndex, 0);
    EXPECT_EQ(At(3).gridIndex, -1);
    EXPECT_EQ(At(4).gridIndex, -1);

    setup.header.validMask &= ~uint32_t(kSectionGridInfos);
    // Without the grid-info section, assignment fails and resets each gridIndex to -1.
    EXPECT_FALSE(AssignToGrids(&setup, list));
    EXPECT_EQ(At(0).gridIndex, -1);
}

BOOL MonitorInfo(void*, HMONITOR monitor, MONITORINFOEXA* info)
{
    const uintptr_t m = reinterpret_cast<uintptr_t>(monitor);
    if (m != 0x10001 && m != 0x10002)
        return FALSE;
    std::strcpy(info->szDevice, m == 0x10001 ? "\\\\.\\DISPLAY1" : "\\\\.\\DISPLAY2");
    return TRUE;
}

TEST_F(LiveSetup, IdentificationFromAMonitor)
{
    DisplaySettingsProvider provider{nullptr, nullptr, MonitorInfo, nullptr};
    // The old provider is kept so it can be restored at the end, since the provider is shared
    // state.
    const DisplaySettingsProvider* old = SetDisplaySettingsProvider(&provider);
    AddGrid(100, "\\\\.\\DISPLAY1", true);
    AddGrid(200, "\\\\.\\DISPLAY2", false);
    const HMONITOR m1 = reinterpret_cast<HMONITOR>(uintptr_t(0x10001));
    const HMONITOR m2 = reinterpret_cast<HMONITOR>(uintptr_t(0x10002));

    DisplayIdent d;
    // The monitor's device name finds grid 0 (id 100), whose layout supplies the rotations and the
    // 1 x 2 size.
    ASSERT_TRUE(FillDisplayIdent(&setup, &d, m1));
    EXPECT_EQ(d.gridDisplayID, 100u);
    EXPECT_EQ(d.tAPI, uint32_t(kApiNv));
    EXPECT_EQ(d.rotateGrid, 180);
    EXPECT_EQ(d.rotateDisplay, 90);
    EXPECT_EQ(d.qColConf, 2u);
    EXPECT_EQ(d.dispW, 1920u);

    // Grid 1 has no layout, so rotation comes out as 360 and the row count and height as 0.
    ASSERT_TRUE(FillDisplayIdent(&setup, &d, m2));
    EXPECT_EQ(d.rotateGrid, 360);
    EXPECT_EQ(d.qRowConf, 0u);
    EXPECT_EQ(d.dispH, 0u);

    EXPECT_FALSE(FillDisplayIdent(&setup, &d, reinterpret_cast<HMONITOR>(uintptr_t(0x999))));
    EXPECT_FALSE(FillDisplayIdent(&setup, &d, nullptr));

    char text[kIdentTextSize];
    ASSERT_TRUE(CreateDisplayIdentXml(&setup, text, m1));
    // The created text equals the generator's output for the same values as m1's identification
    // above.
    EXPECT_EQ(std::string(text), warpgen::DisplayIdentXml("\\\\.\\DISPLAY1", 100, 180, 90, 1, 2, 1920, 1080));
    EXPECT_FALSE(CreateDisplayIdentXml(&setup, text, reinterpret_cast<HMONITOR>(uintptr_t(0x999))));
    // A failed creation leaves an empty text rather than stale contents.
    EXPECT_STREQ(text, "");
    SetDisplaySettingsProvider(old);
}
} // namespace
