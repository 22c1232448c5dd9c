// "&Apply Snapshot" and the three overlap buttons of the main dialog on the simulated rig.
#include "tests/app/MarlixDlgTestSupport.h"

using namespace dlgtest;

namespace
{
// The five lines Apply Snapshot logs between its two reads, each ending in a carriage return; the
// first test compares them as one slice of the log.
const Lines kWaiting = {u" \r", u" \r", u"    please wait ...\r", u" \r", u" \r"};

// Overlaps of the rig's grid entries as the driver holds them.
std::vector<std::pair<int, int>> Overlaps(const nvsim::State& state)
{
    // Only the first grid of the simulated state is read. at(0) throws when the state holds no
    // grid, so such a rig fails the test. Pairs follow the driver's display order, and the
    // expected vectors below are written in that order.
    std::vector<std::pair<int, int>> out;
    const NV_MOSAIC_GRID_TOPO_V2& topo = state.grids.at(0).topo;
    for (uint32_t i = 0; i < topo.displayCount; ++i)
        out.emplace_back(topo.displays[i].overlapX, topo.displays[i].overlapY);
    return out;
}
} // namespace

// Each test starts from the 2x2 example rig, set up after the base fixture's own setup so that it
// is in place before Run opens the dialog.
class DlgOverlap : public DlgTest
{
protected:
    void SetUp() override
    {
        DlgTest::SetUp();
        UseRig(marlix::test::ExampleRig("example-2x2.json"));
    }
    // Saves the live configuration and loads it back as the snapshot.
    void LoadOwnSnapshot(CMarlixDlg& dlg)
    {
        // Answers are consumed in order: the first by the save dialog, the second by the load
        // dialog, so the snapshot loaded is the configuration just saved.
        AnswerFile(Path("own.bin"));
        AnswerFile(Path("own.bin"));
        ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SAVE_SNAPSHOT));
        ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_LOAD_SNAPSHOT));
        // A nonzero validMask shows the load filled the snapshot; the Apply Snapshot clicks that
        // follow depend on it.
        ASSERT_NE(dlg.m_snapshotSetup.header.validMask, 0u);
    }
};

TEST_F(DlgOverlap, ApplySnapshotRereadsAppliesAndReportsAgain)
{
    Run(
        [&](CMarlixDlg& dlg)
        {
            LoadOwnSnapshot(dlg);
            // Indexes below are relative to this count, so they cover only the lines this click
            // adds; with before = 40 the first read is at 40, the waiting block at 41..45 and the
            // second read at 46.
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_SNAPSHOT));
            const Lines lines = LogOf(dlg);
            EXPECT_EQ(lines[before], u"Get current desktop configuration was successful");
            EXPECT_EQ(Lines(lines.begin() + before + 1, lines.begin() + before + 6), kWaiting);
            EXPECT_EQ(lines[before + 6], u"Get desktop configuration was successful");
            // The search starts after the second read, and ASSERT_GT requires at least one line
            // between that read and the result.
            const int result = FindPart(lines, u"Apply() was successful.", before + 7);
            ASSERT_GT(result, before + 7);
            // The result line must be third from last, followed only by the rule line and a blank
            // line.
            ASSERT_EQ(static_cast<int>(lines.size()), result + 3);
            EXPECT_EQ(lines[result + 1], kRuleLine);
            EXPECT_EQ(lines[result + 2], u" \r");
            EXPECT_EQ(Enabled(dlg).count(IDC_BTN_APPLY_SNAPSHOT), 1u);
        });
}

TEST_F(DlgOverlap, ARefusedWarningStopsApplySnapshotAfterTheRead)
{
    // Warnings are on, the question is answered yes and the blocking-apps check answers cancelled,
    // so the apply must stop at that check.
    theApp.m_settings.bApiCommonWarnings = 1;
    host->PushMessageBoxAnswer(IDYES);
    host->PushBlockingAppsAnswer(kSliBlockingAppsCancelled);
    Run(
        [&](CMarlixDlg& dlg)
        {
            LoadOwnSnapshot(dlg);
            const std::set<int> enabled = Enabled(dlg);
            // Drops the calls made while loading, so the counts below cover only the apply click.
            nvsim::ClearCalls();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_SNAPSHOT));
            // The first read is the last log line: nothing after the refused check is logged, and
            // no grid or display configuration is set.
            EXPECT_EQ(LogOf(dlg).back(), u"Get current desktop configuration was successful");
            EXPECT_EQ(Enabled(dlg), enabled);
            EXPECT_EQ(CountCalls("NvAPI_Mosaic_SetDisplayGrids"), 0);
            EXPECT_EQ(CountCalls("NvAPI_DISP_SetDisplayConfig"), 0);
        });
    EXPECT_EQ(host->blockingAppsCalls, 1);
}

TEST_F(DlgOverlap, ResetAllClearsTheOverlapsAndRefreshesOnlyAfterAChange)
{
    // An unusual wait time lets the test pick out its own Sleep call by the argument "ms=321".
    theApp.m_settings.tmWait = 321;
    Run(
        [&](CMarlixDlg& dlg)
        {
            int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_RESET_ALL));
            EXPECT_EQ(Overlaps(State()), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
            EXPECT_GE(CountCalls("Sleep"), 1);
            bool waited = false;
            // The whole call record is scanned because other Sleep calls may appear; waited stays
            // true once any Sleep carries the wait time.
            for (const auto& c : Calls())
                waited = waited || (c.function == "Sleep" && c.args == "ms=321");
            EXPECT_TRUE(waited);
            Lines lines = LogOf(dlg);
            EXPECT_GE(Find(lines, u"Get desktop configuration was successful", before), 0);
            // The first reset changed the overlaps, so the refresh ran and control 1023 now reads
            // "0".
            EXPECT_EQ(afx::test::Caption(dlg, 1023), u"0");

            // Nothing left to clear: no refresh, the controls are back on.
            before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_RESET_ALL));
            lines = LogOf(dlg);
            EXPECT_EQ(Find(lines, u"Get desktop configuration was successful", before), -1);
            EXPECT_GE(FindPart(lines, u"ClearOverlap() was successful.", before), 0);
            EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
            // No snapshot is loaded in this test, so everything but Apply Snapshot must be enabled
            // again.
            EXPECT_EQ(Enabled(dlg), AllButApplySnapshot(dlg));
        });
}

TEST_F(DlgOverlap, SetOverlapUsesTheCommittedEditsAndResetOverlapZeroesTheGrid)
{
    Run(
        [&](CMarlixDlg& dlg)
        {
            // Typing alone does not set the members; moving focus to another edit commits both
            // values, which Set Overlap then uses.
            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_OVERLAP_H, u"50"));
            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_OVERLAP_V, u"30"));
            ASSERT_TRUE(afx::test::MoveFocus(dlg, IDC_EDIT_WAIT_TIME));
            ASSERT_EQ(dlg.m_nOverlapH, 50);
            ASSERT_EQ(dlg.m_nOverlapV, 30);
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_SET_OVERLAP));
            // Horizontal overlap lands on the second and fourth displays and vertical on the third
            // and fourth; the first display keeps zero.
            EXPECT_EQ(Overlaps(State()),
                      (std::vector<std::pair<int, int>>{{0, 0}, {50, 0}, {0, 30}, {50, 30}}));
            EXPECT_EQ(afx::test::Caption(dlg, 1023), u"50"); // refreshed from the driver
            EXPECT_EQ(afx::test::Caption(dlg, 1024), u"30");
            EXPECT_GE(FindPart(LogOf(dlg), u"SetOverlap()"), 0);

            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_RESET_OVERLAP));
            EXPECT_EQ(Overlaps(State()), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}, {0, 0}}));
        });
}

TEST_F(DlgOverlap, OverlapButtonsWithoutAGridDoNothingNotEvenTheWarning)
{
    theApp.m_settings.bApiCommonWarnings = 1;
    Run(
        [&](CMarlixDlg& dlg)
        {
            // Emptying the grid combo leaves no grid to act on; the handlers are called directly
            // rather than through Click.
            dlg.m_comboGrid.ResetContent();
            const Lines before = LogOf(dlg);
            dlg.OnBnClickedResetOverlap();
            dlg.OnBnClickedSetOverlap();
            EXPECT_EQ(LogOf(dlg), before);
        });
    // Checked after Run: even with warnings on, neither handler reached the blocking-apps check.
    EXPECT_EQ(host->blockingAppsCalls, 0);
}
