// The assignment dialog, driven by the scripted host: list texts, enabled states, pairing.
#include "app/AssignDlg.h"
#include "tests/afx/AfxTestSupport.h"

#include "res/resource.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using afx::test::Click;
using afx::test::EnabledIds;
using afx::test::Lines;
using afx::test::UserSelect;

namespace
{
// Fields AddSet copies into a new WarpBlendInfo; a null name or description leaves that field as
// NewWarpBlendInfo made it.
struct SetFields
{
    uint32_t flags;
    int32_t width, height;
    const char16_t* name;
    const char16_t* description;
};

class AssignTest : public afxtest::HostFixture
{
protected:
    // The host is set up before the resources are registered, so IDD_ASSIGN_WARPBLEND exists when
    // a test runs; sets and pairs start empty.
    void SetUp() override
    {
        HostFixture::SetUp();
        RegisterResources();
        InitWarpBlendSet(sets);
        InitRecordArray<WarpBlendGridAssignment>(pairs);
    }
    void TearDown() override
    {
        // The allocation hook is cleared first, so a test that stopped on an ASSERT while the
        // failing hook was set cannot pass it on to the next test.
        SetRecordAllocHook(nullptr);
        FreeWarpBlendSet(sets);
        Release(pairs);
        HostFixture::TearDown();
    }
    void AddSet(const SetFields& s)
    {
        WarpBlendInfo* info = NewWarpBlendInfo();
        ASSERT_NE(info, nullptr);
        info->flags = s.flags;
        info->width = s.width;
        info->height = s.height;
        if (s.name)
            std::memcpy(info->name, s.name, (std::u16string(s.name).size() + 1) * sizeof(WCHAR));
        if (s.description)
            std::memcpy(info->description, s.description, (std::u16string(s.description).size() + 1) * sizeof(WCHAR));
        // Sets take indexes in push order: the first AddSet is set 0, listed as "No: 1".
        ASSERT_TRUE(PushPointer(sets, info));
    }
    // A null pointer takes a set index like any other but is never listed.
    void AddEmptySlot() { ASSERT_TRUE(PushPointer(sets, nullptr)); }
    // A grid whose first display has the id; a display record with the name when name is set.
    void AddGrid(uint32_t displayId, const char* name, bool nameValid = true)
    {
        // A 1 x 1 grid with one display; setting kSectionGrids in validMask makes the dialog read
        // the grids.
        NV_MOSAIC_GRID_TOPO_V2 grid{};
        grid.rows = 1;
        grid.columns = 1;
        grid.displayCount = 1;
        grid.displays[0].displayId = displayId;
        ASSERT_TRUE(AppendRecord(config.grids, grid));
        config.header.validMask |= kSectionGrids;
        // Without a name there is no display record, and the grid shows as "Unknown".
        if (!name)
            return;
        DisplayInfo d;
        InitDisplayInfo(&d);
        d.ids.displayId = displayId;
        // At most sizeof(d.name) - 1 bytes are copied, leaving the last byte as InitDisplayInfo
        // set it.
        std::strncpy(d.name, name, sizeof(d.name) - 1);
        // With nameValid false no valid bit is set, and the dialog treats the name as absent.
        d.validBits = nameValid ? static_cast<uint32_t>(kDisplayValidName) : 0u;
        ASSERT_TRUE(AppendRecord(config.displays, d));
        config.header.validMask |= kSectionDisplays;
    }
    // fresh: the lists as OnInitDialog left them. Otherwise a selection that the window
    // system's first layout of a shown list made (see ListsStartWithoutSelection) is undone.
    INT_PTR Run(const std::function<void(CKRTDLG_AssignWarpBlend&)>& script, bool fresh = false)
    {
        // The dialog works on the fixture's own sets, config and pairs, so the pairs it makes can
        // be checked after DoModal returns.
        CKRTDLG_AssignWarpBlend dlg;
        dlg.m_pSets = &sets;
        dlg.m_pConfig = &config;
        dlg.m_pAssignments = &pairs;
        host->ExpectDialog(IDD_ASSIGN_WARPBLEND, [&](CDialog&) {
            // Clears any selection and refreshes the grid list and the buttons, so scripts start
            // with nothing chosen. With fresh set, the script sees the lists as they were shown.
            if (!fresh && (dlg.m_lstAvailable.GetCurSel() >= 0 || dlg.m_lstDisplays.GetCurSel() >= 0))
            {
                dlg.m_lstAvailable.SetCurSel(-1);
                dlg.m_lstDisplays.SetCurSel(-1);
                dlg.FillMatchingDisplays();
                dlg.UpdateButtons();
            }
            script(dlg);
        });
        return dlg.DoModal();
    }
    // Copies out the i-th stored pair.
    WarpBlendGridAssignment Pair(uint64_t i) const { return *RecordAt<WarpBlendGridAssignment>(pairs, i); }

    WarpBlendSet sets;
    CDisplaySetup config;
    CRecordArray pairs;
};

// A set is listed only with kInfoSize and at least one of kInfoWarp or kInfoBlend, as the unlisted
// sets in the next test show.
constexpr uint32_t kWarpSized = kInfoWarp | kInfoSize;

TEST_F(AssignTest, ListsEverySizedSetWithBothMapNames)
{
    // With a name, the name is quoted and the description is not; set 1 has no name and shows its
    // description instead, and set 2 has neither and shows no quoted text. "[ Warp Blend ]"
    // appears whatever the map flags are.
    AddSet({kWarpSized | kInfoName | kInfoDescription, 3840, 2160, u"left wall", u"ignored"});
    AddSet({kInfoBlend | kInfoSize | kInfoDescription, 1280, 800, nullptr, u"blend only"});
    AddSet({kWarpSized, 1920, 1080, nullptr, nullptr});
    AddSet({kInfoWarp | kInfoBlend, 1920, 1080, u"no size", nullptr}); // never listed
    AddSet({kInfoSize | kInfoName, 640, 480, u"no maps", nullptr});     // never listed
    // The null slot (set 5) is skipped like the unlisted sets.
    AddEmptySlot();
    AddGrid(0x100, "DELL U2412M");
    Run([&](CKRTDLG_AssignWarpBlend& d) {
        const std::vector<std::u16string> expected = {
            u"No: 1 \"left wall\" [ Warp Blend ] Size: [3840 x 2160]",
            u"No: 2 \"blend only\" [ Warp Blend ] Size: [1280 x 800]",
            u"No: 3 [ Warp Blend ] Size: [1920 x 1080]",
        };
        EXPECT_EQ(Lines(d.m_lstAvailable), expected);
        // Item data is the set's index in sets: the third line is set 2.
        EXPECT_EQ(d.m_lstAvailable.GetItemData(2), 2u);
        EXPECT_GT(d.m_lstAvailable.m_nMaxExtent, 0);
        // The lists draw in the dialog's font.
        EXPECT_EQ(d.m_lstAvailable.m_font.GetSafeHandle(), nullptr);
        EXPECT_EQ(d.m_lstAssigned.m_font.GetSafeHandle(), nullptr);
        d.EndDialog(IDCANCEL);
    });
}

TEST_F(AssignTest, ListsStartWithoutSelection)
{
    AddSet({kWarpSized, 1920, 1080, nullptr, nullptr});
    AddGrid(0x100, "Left");
    Run(
        [&](CKRTDLG_AssignWarpBlend& d) {
            // With fresh, nothing is selected and the grid list stays disabled until a set is
            // chosen.
            EXPECT_EQ(d.m_lstAvailable.GetCurSel(), -1);
            EXPECT_EQ(d.m_lstDisplays.GetCurSel(), -1);
            EXPECT_FALSE(d.m_lstDisplays.IsWindowEnabled());
            d.EndDialog(IDCANCEL);
        },
        true);
}

TEST_F(AssignTest, GridsAreNamedByTheirFirstDisplay)
{
    AddSet({kWarpSized, 100, 100, nullptr, nullptr});
    AddGrid(0x100, "DELL U2412M");
    AddGrid(0x200, "");              // empty name
    AddGrid(0x300, "HIDDEN", false); // name bit clear
    AddGrid(0x400, nullptr);         // no display record
    AddGrid(0, nullptr);             // no id
    AddGrid(0x500, "DELL U2412M");   // same text twice
    Run([&](CKRTDLG_AssignWarpBlend& d) {
        // Each grid gets a line, even when texts repeat. A name needs a display record with the
        // grid's first display id, the name bit and a nonempty text; otherwise it shows as
        // "Unknown".
        const std::vector<std::u16string> expected = {
            u"Display: \"DELL U2412M\"", u"Display: \"Unknown\"", u"Display: \"Unknown\"",
            u"Display: \"Unknown\"",     u"Display: \"Unknown\"", u"Display: \"DELL U2412M\"",
        };
        EXPECT_EQ(Lines(d.m_lstDisplays), expected);
        // Item data is the grid's index in config.grids: the sixth line is grid 5.
        EXPECT_EQ(d.m_lstDisplays.GetItemData(0), 0u);
        EXPECT_EQ(d.m_lstDisplays.GetItemData(5), 5u);
        d.EndDialog(IDCANCEL);
    });
}

TEST_F(AssignTest, DisplayNamesNeedAValidDisplaySection)
{
    AddSet({kWarpSized, 100, 100, nullptr, nullptr});
    AddGrid(0x100, "DELL U2412M");
    // Without the displays section bit the display records are ignored, so even a valid name shows
    // as "Unknown".
    config.header.validMask &= ~static_cast<uint32_t>(kSectionDisplays);
    Run([&](CKRTDLG_AssignWarpBlend& d) {
        EXPECT_EQ(Lines(d.m_lstDisplays), std::vector<std::u16string>{u"Display: \"Unknown\""});
        d.EndDialog(IDCANCEL);
    });
}

TEST_F(AssignTest, PairingStepByStep)
{
    AddSet({kWarpSized | kInfoName, 1920, 1080, u"A", nullptr});
    AddSet({kWarpSized | kInfoName, 1920, 1080, u"B", nullptr});
    AddGrid(0x100, "Left");
    AddGrid(0x200, "Right");
    const INT_PTR result = Run([&](CKRTDLG_AssignWarpBlend& d) {
        // At start: only the set list (and cancel, and the list of pairs) can be used.
        EXPECT_EQ(EnabledIds(d), (std::set<int>{IDCANCEL, IDC_LIST_AVAILABLE, IDC_LIST_ASSIGNED}));
        EXPECT_EQ(d.m_lstDisplays.GetCount(), 2); // shown for set 0, still disabled
        // Click returns false here because Assign is disabled.
        EXPECT_FALSE(Click(d, IDC_BTN_ASSIGN));

        // Choosing set 1 ("B") enables the grid list; Assign also needs a grid.
        ASSERT_TRUE(UserSelect(d, IDC_LIST_AVAILABLE, 1));
        EXPECT_TRUE(d.m_lstDisplays.IsWindowEnabled());
        EXPECT_FALSE(d.m_btnAssign.IsWindowEnabled());
        ASSERT_TRUE(UserSelect(d, IDC_LIST_DISPLAYS, 0));
        EXPECT_TRUE(d.m_btnAssign.IsWindowEnabled());
        EXPECT_FALSE(d.m_btnOk.IsWindowEnabled());
        // Makes the pair set 1 on grid 0.
        ASSERT_TRUE(Click(d, IDC_BTN_ASSIGN));

        // A pair's line is the set's text and the grid's text, each in quotes, joined by "  on  ".
        EXPECT_EQ(Lines(d.m_lstAssigned),
                  std::vector<std::u16string>{u"\"No: 2 \"B\" [ Warp Blend ] Size: [1920 x 1080]\"  on  "
                                              u"\"Display: \"Left\"\""});
        // Item data is the pair's index in pairs.
        EXPECT_EQ(d.m_lstAssigned.GetItemData(0), 0u);
        // A paired set and its grid leave their lists.
        EXPECT_EQ(Lines(d.m_lstAvailable),
                  std::vector<std::u16string>{u"No: 1 \"A\" [ Warp Blend ] Size: [1920 x 1080]"});
        EXPECT_EQ(Lines(d.m_lstDisplays), std::vector<std::u16string>{u"Display: \"Right\""});
        // No set is chosen after a pair: the grids and Assign wait for a new choice.
        EXPECT_EQ(d.m_lstAvailable.GetCurSel(), -1);
        // OK becomes enabled once one pair exists.
        EXPECT_EQ(EnabledIds(d), (std::set<int>{IDOK, IDCANCEL, IDC_LIST_AVAILABLE, IDC_LIST_ASSIGNED}));

        // Index 0 is now set "A" and grid "Right", the only lines left, so this makes set 0 on
        // grid 1.
        ASSERT_TRUE(UserSelect(d, IDC_LIST_AVAILABLE, 0));
        ASSERT_TRUE(UserSelect(d, IDC_LIST_DISPLAYS, 0));
        ASSERT_TRUE(Click(d, IDC_BTN_ASSIGN));
        // Everything is paired: both lists are empty and disabled.
        EXPECT_EQ(d.m_lstAvailable.GetCount(), 0);
        EXPECT_EQ(d.m_lstDisplays.GetCount(), 0);
        EXPECT_EQ(EnabledIds(d), (std::set<int>{IDOK, IDCANCEL, IDC_LIST_ASSIGNED}));
        EXPECT_EQ(d.m_lstAssigned.GetItemData(1), 1u);
        ASSERT_TRUE(Click(d, IDOK));
    });
    EXPECT_EQ(result, IDOK);
    // Pairs are stored in the order they were made.
    ASSERT_EQ(pairs.count, 2u);
    EXPECT_EQ(Pair(0).infoIndex, 1);
    EXPECT_EQ(Pair(0).gridIndex, 0);
    EXPECT_EQ(Pair(1).infoIndex, 0);
    EXPECT_EQ(Pair(1).gridIndex, 1);
}

TEST_F(AssignTest, CancelLeavesThePairsMade)
{
    AddSet({kWarpSized, 10, 10, nullptr, nullptr});
    AddSet({kWarpSized, 20, 20, nullptr, nullptr});
    AddGrid(0x100, "Only");
    const INT_PTR result = Run([&](CKRTDLG_AssignWarpBlend& d) {
        EXPECT_TRUE(UserSelect(d, IDC_LIST_AVAILABLE, 0));
        EXPECT_TRUE(UserSelect(d, IDC_LIST_DISPLAYS, 0));
        // The click result is not checked; the counts below show the pair was made.
        Click(d, IDC_BTN_ASSIGN);
        // The one grid is used: a set is left, but no grid for it.
        EXPECT_EQ(d.m_lstAvailable.GetCount(), 1);
        UserSelect(d, IDC_LIST_AVAILABLE, 0);
        // The remaining set gets no grid lines, because the only grid is already paired.
        EXPECT_EQ(d.m_lstDisplays.GetCount(), 0);
        EXPECT_FALSE(d.m_lstDisplays.IsWindowEnabled());
        EXPECT_FALSE(d.m_btnAssign.IsWindowEnabled());
        ASSERT_TRUE(Click(d, IDCANCEL));
    });
    EXPECT_EQ(result, IDCANCEL);
    // Cancel keeps the pair already appended to pairs.
    EXPECT_EQ(pairs.count, 1u);
}

TEST_F(AssignTest, APairThatCannotBeStoredIsDropped)
{
    AddSet({kWarpSized, 10, 10, nullptr, nullptr});
    AddGrid(0x100, "Only");
    Run([&](CKRTDLG_AssignWarpBlend& d) {
        UserSelect(d, IDC_LIST_AVAILABLE, 0);
        UserSelect(d, IDC_LIST_DISPLAYS, 0);
        // The hook refuses every allocation, so storing the pair fails.
        SetRecordAllocHook([](uint64_t) { return false; });
        Click(d, IDC_BTN_ASSIGN);
        // The hook is cleared before the checks, so a failed check cannot leave it set.
        SetRecordAllocHook(nullptr);
        EXPECT_EQ(pairs.count, 0u);
        EXPECT_EQ(d.m_lstAssigned.GetCount(), 0);
        EXPECT_EQ(d.m_lstAvailable.GetCurSel(), 0); // the lists stay as they were
        EXPECT_TRUE(d.m_btnAssign.IsWindowEnabled());
        EXPECT_FALSE(d.m_btnOk.IsWindowEnabled());
        d.EndDialog(IDCANCEL);
    });
}

TEST_F(AssignTest, AnEmptyFirstSlotListsNoGrids)
{
    // Set 0 is a null slot; the listed set is set 1.
    AddEmptySlot();
    AddSet({kWarpSized, 10, 10, nullptr, nullptr});
    AddGrid(0x100, "Only");
    Run([&](CKRTDLG_AssignWarpBlend& d) {
        EXPECT_EQ(d.m_lstAvailable.GetCount(), 1);
        EXPECT_EQ(d.m_lstDisplays.GetCount(), 0); // set 0 is empty until one is chosen
        // FillMatchingDisplays returns false when nothing is chosen and set 0 is the null slot.
        EXPECT_FALSE(d.FillMatchingDisplays());
        // Choosing the one listed line (set 1) lists its grid.
        UserSelect(d, IDC_LIST_AVAILABLE, 0);
        EXPECT_EQ(d.m_lstDisplays.GetCount(), 1);
        d.EndDialog(IDCANCEL);
    });
}

TEST(Assignment, RecordsStartWithoutSetAndGrid)
{
    CRecordArray a;
    InitRecordArray<WarpBlendGridAssignment>(a);
    // Each reserved record starts as -1 / -1, meaning no set and no grid.
    ASSERT_TRUE(Reserve<WarpBlendGridAssignment>(a, 5));
    for (uint64_t i = 0; i < a.capacity; ++i)
    {
        EXPECT_EQ(RecordAt<WarpBlendGridAssignment>(a, i)->infoIndex, -1);
        EXPECT_EQ(RecordAt<WarpBlendGridAssignment>(a, i)->gridIndex, -1);
    }
    // Twelve appends go past the 5 reserved records; record 11 holds {11, 22}.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(AppendAssignment(a, WarpBlendGridAssignment{i, 2 * i}));
    EXPECT_EQ(a.count, 12u);
    EXPECT_EQ(RecordAt<WarpBlendGridAssignment>(a, 11)->gridIndex, 22);
    Release(a);
    CRecordArray wrong;
    // An array set up with the other InitRecordArray overload and 4 refuses an assignment.
    InitRecordArray(wrong, 4);
    EXPECT_FALSE(AppendAssignment(wrong, WarpBlendGridAssignment{0, 0}));
}
} // namespace
