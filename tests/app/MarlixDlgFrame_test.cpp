// The main dialog's frame on the simulated rig: start-up, refresh, the enabling rules, the grid
// list, the numeric edits, settings in and out of the controls, the About box.
#include "tests/app/MarlixDlgTestSupport.h"

using namespace dlgtest;

namespace
{
// Inserts a "session" entry just before the "driver" key of the example rig; the tests use this to
// simulate driver start-up failures.
std::string RigWithSession(const std::string& session)
{
    std::string rig = marlix::test::ExampleRig("example-2x2.json");
    rig.insert(rig.find("\"driver\""), "\"session\": " + session + ",\n  ");
    return rig;
}

// Four single displays, no Mosaic grid of more than one display.
std::string SingleDisplayRig()
{
    return R"({ "format": "nvapi-sim-rig 1", "driver": { "version": 41131, "branch": "r411_24" },
      "gpus": [ { "name": "G", "boardSerial": "000000000000000000000000000000B1" } ],
      "displays": [ { "id": "0x1001", "gpu": 0, "outputId": "0x1", "edidName": "ONE" } ],
      "grids": [ { "rows": 1, "columns": 1, "entries": [ { "display": "0x1001" } ] } ],
      "paths": [ { "gdiName": "\\\\.\\DISPLAY1", "sourceMode": { "width": 1920, "height": 1080, "x": 0, "y": 0,
                   "primary": true }, "targets": [ { "display": "0x1001" } ] } ] })";
}
} // namespace

// Fixture for the main dialog; it adds nothing to DlgTest.
class DlgFrame : public DlgTest
{
};

TEST_F(DlgFrame, StartUpLogsTheDriverAndReportsTheLiveConfiguration)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    Run(
        [&](CMarlixDlg& dlg)
        {
            const Lines lines = LogOf(dlg);
            ASSERT_GE(lines.size(), 3u);
            // The first two lines are the start-up notices; the configuration report starts at
            // index 2 or later.
            EXPECT_EQ(lines[0], u"NV API was initialized");
            EXPECT_EQ(lines[1], u"Get desktop configuration was successful");
            EXPECT_GE(FindPart(lines, u"Source:"), 2);
            // The log list selects its last line, as AddLines does after each addition.
            EXPECT_EQ(dlg.m_listLog.GetCurSel(), dlg.m_listLog.GetCount() - 1);

            ASSERT_EQ(dlg.m_comboGrid.GetCount(), 1);
            CString item;
            dlg.m_comboGrid.GetLBText(0, item);
            EXPECT_EQ(item.Str(), u"2x2 Mosaic Pos: (0 x 0) Size: (3640 x 2060)");
            // The grid item carries the id of its first display as item data.
            EXPECT_EQ(dlg.m_comboGrid.GetItemData(0), 0x1001u);
            EXPECT_EQ(dlg.m_comboGrid.GetCurSel(), 0);
            // The overlap edits show the grid's horizontal and vertical overlap, and the member
            // values match them.
            EXPECT_EQ(afx::test::Caption(dlg, 1023), u"200");
            EXPECT_EQ(afx::test::Caption(dlg, 1024), u"100");
            EXPECT_EQ(dlg.m_nOverlapH, 200);
            EXPECT_EQ(dlg.m_nOverlapV, 100);

            // Everything but "&Apply Snapshot", which waits for a snapshot.
            std::set<int> expected = afx::test::ControlIds(dlg);
            // 1004 is the "&Apply Snapshot" control, which stays off until a snapshot exists.
            expected.erase(1004);
            EXPECT_EQ(Enabled(dlg), expected);

            // The rotation boxes: "current" and the four angles, with the driver's codes.
            ASSERT_EQ(dlg.m_comboRotateDisplay.GetCount(), 5);
            const char16_t* texts[] = {u"current", u"0\u00B0", u"90\u00B0", u"180\u00B0", u"270\u00B0"};
            // Item data of the rotation items: "current" is 4 and the four angles are 0 to 3 in
            // order.
            const DWORD_PTR codes[] = {4, 0, 1, 2, 3};
            for (int i = 0; i < 5; ++i)
            {
                dlg.m_comboRotateGrid.GetLBText(i, item);
                EXPECT_EQ(item.Str(), texts[i]);
                EXPECT_EQ(dlg.m_comboRotateGrid.GetItemData(i), codes[i]);
            }
        });
}

TEST_F(DlgFrame, RefreshAddsTheNoticeAndTheReportAgain)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    Run(
        [&](CMarlixDlg& dlg)
        {
            const size_t before = LogOf(dlg).size();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_REFRESH));
            const Lines lines = LogOf(dlg);
            // Refresh repeats everything but the first start-up line: a log of 5 lines becomes 9.
            EXPECT_EQ(lines.size(), 2 * before - 1); // the first start-up notice is not repeated
            EXPECT_EQ(lines[before], u"Get desktop configuration was successful");
        });
}

TEST_F(DlgFrame, WithoutTheDriverOnlyTheLogControlsWorkAndThePostedRunDoesNothing)
{
    // A rig whose driver start-up fails with status -3, while the command line asks for a full
    // apply and close.
    UseRig(RigWithSession("{ \"initStatus\": -3 }"));
    theApp.m_cmdLine.operations = kOpApplyAll | kOpClose;
    const std::u16string expected = u"Could not initialize NV API \"\": the driver gives no text for status -3";
    Run(
        [&](CMarlixDlg& dlg)
        {
            // The posted run has been taken by now and left the dialog open.
            EXPECT_EQ(LogOf(dlg), Lines{expected});
            // Only the controls that never depend on the driver stay enabled.
            EXPECT_EQ(Enabled(dlg), kUntouched);
            // Without the driver the run reports 0 and does nothing.
            EXPECT_EQ(dlg.RunCommandLineOperations(), 0);
            // Refresh is disabled, so the click fails; calling the handler directly still adds
            // nothing to the log.
            ASSERT_FALSE(afx::test::Click(dlg, IDC_BTN_REFRESH));
            dlg.OnBnClickedRefresh();
            EXPECT_EQ(LogOf(dlg), Lines{expected});
        });
}

TEST_F(DlgFrame, TheStartUpLineGivesTheDriversTextOrWhyThereIsNone)
{
    // Each case is a failed start-up and the single log line it produces: without the library the
    // line gives the -910 status, otherwise the driver's own text.
    const struct
    {
        const char* session;
        std::u16string line;
    } cases[] = {
        {"{ \"libraryPresent\": false }",
         u"Could not initialize NV API \"\": the driver's library was not found (status -910)"},
        {"{ \"initStatus\": -5 }", u"Could not initialize NV API \"Invalid argument\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.session);
        UseRig(RigWithSession(c.session));
        Run([&](CMarlixDlg& dlg) { EXPECT_EQ(LogOf(dlg), Lines{c.line}); });
    }
}

TEST_F(DlgFrame, EnableControlsFollowsTheValidSections)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    Run(
        [&](CMarlixDlg& dlg)
        {
            // The ids of the grid row, the controls that depend on a selected grid.
            const std::set<int> gridRow = {1022, 1023, 1024, 1021, 1025};
            const struct
            {
                uint32_t live;
                uint32_t snapshot;
                BOOL on;
                std::set<int> extra;
            } rows[] = {
                {0, 0, TRUE, {}},
                {kSectionDisplays, 0, TRUE, Union({{1003, 1032, 1016, 1033, 1034}, gridRow})},
                {0x7, 0, TRUE, Union({{1003, 1032, 1035, 1036}, gridRow})},
                {0xF, 0, TRUE,
                 Union({{1003, 1032, 1035, 1036, 1016, 1033, 1034, 1015, 1017, 1028, 1029, 1030, 1031},
                        gridRow})},
                {0, kSectionGrids, TRUE, {1004}},
                {kSectionAll, kSectionAll, FALSE, {}},
            };
            // Kept so the live mask can be restored before the check with no grid selected.
            const uint32_t liveMask = dlg.m_liveSetup.header.validMask;
            for (const auto& r : rows)
            {
                dlg.m_liveSetup.header.validMask = r.live;
                dlg.m_snapshotSetup.header.validMask = r.snapshot;
                // When called with FALSE, only the untouched controls stay enabled, whatever the
                // masks say.
                dlg.EnableControls(r.on);
                const std::set<int> expected =
                    r.on ? Union({kUntouched, kAlwaysWithDriver, r.extra}) : kUntouched;
                EXPECT_EQ(Enabled(dlg), expected) << "live " << r.live << " snapshot " << r.snapshot;
            }
            // No grid selected: the grid row stays off.
            dlg.m_comboGrid.SetCurSel(-1);
            dlg.m_liveSetup.header.validMask = liveMask;
            dlg.EnableControls(TRUE);
            for (int id : gridRow)
                EXPECT_EQ(Enabled(dlg).count(id), 0u) << id;
            // Reset so the dialog does not keep the snapshot mask the rows above left in place.
            dlg.m_snapshotSetup.header.validMask = 0;
        });
}

TEST_F(DlgFrame, OnlySingleDisplayGridsLeaveTheGridListEmptyAndOff)
{
    // A rig whose only grid has a single display, so there is nothing for the grid list to show.
    UseRig(SingleDisplayRig());
    Run(
        [&](CMarlixDlg& dlg)
        {
            EXPECT_EQ(dlg.m_comboGrid.GetCount(), 0);
            const std::set<int> on = Enabled(dlg);
            for (int id : {1022, 1021, 1023, 1024, 1025})
                EXPECT_EQ(on.count(id), 0u) << id;
            // 1032 stays enabled, so the empty grid list is not caused by the live sections being
            // turned off.
            EXPECT_EQ(on.count(1032), 1u);
        });
}

TEST_F(DlgFrame, AGridTurnedByItsMosaicRotationSwapsTheOverlapEdits)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    Run(
        [&](CMarlixDlg& dlg)
        {
            ASSERT_EQ(dlg.m_comboGrid.GetCount(), 1);
            // The layout of the first live grid; the rows below change its rotations in place and
            // reselect the grid to redraw the edits.
            GridLayout& layout = RecordAt<GridInfo>(dlg.m_liveSetup.gridInfos, 0)->layout;
            const struct
            {
                int32_t mosaic, desktop;
                const char16_t* h;
                const char16_t* v;
            } rows[] = {{1, 0, u"100", u"200"},
                        {3, 2, u"100", u"200"},
                        {1, 3, u"200", u"100"},
                        {0, 1, u"100", u"200"}};
            for (const auto& r : rows)
            {
                layout.mosaicRotation = r.mosaic;
                layout.desktopRotation = r.desktop;
                dlg.OnCbnSelchangeGrid();
                EXPECT_EQ(afx::test::Caption(dlg, 1023), r.h) << r.mosaic << " " << r.desktop;
                EXPECT_EQ(afx::test::Caption(dlg, 1024), r.v) << r.mosaic << " " << r.desktop;
            }
            // A layout that is not valid shows zeros.
            layout.valid = 0;
            dlg.OnCbnSelchangeGrid();
            EXPECT_EQ(afx::test::Caption(dlg, 1023), u"0");
            EXPECT_EQ(afx::test::Caption(dlg, 1024), u"0");
        });
}

TEST_F(DlgFrame, NumericEditsCommitNormalisedValuesWhenTheyLoseTheFocus)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    Run(
        [&](CMarlixDlg& dlg)
        {
            // The change mask is cleared so each commit below can be seen in it.
            CAppSettings& s = theApp.m_settings;
            s.changedCommon = 0;
            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_WAIT_TIME, u"-5"));
            // Moving the focus away commits the edit: "-5" is raised to the minimum of 0, and only
            // the wait-time bit is set.
            ASSERT_TRUE(afx::test::MoveFocus(dlg, IDC_EDIT_TESSELATION));
            EXPECT_EQ(afx::test::Caption(dlg, IDC_EDIT_WAIT_TIME), u"0");
            EXPECT_EQ(s.tmWait, 0);
            EXPECT_EQ(s.changedCommon, uint32_t(kSetTmWait));

            // Enter commits the tesselation and does not end the dialog.
            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_TESSELATION, u"0"));
            // Enter commits "0" as the minimum of 1 and leaves the dialog running.
            ASSERT_TRUE(afx::test::PressKey(dlg, VK_RETURN));
            EXPECT_TRUE(dlg.IsModalRunning());
            EXPECT_EQ(afx::test::Caption(dlg, IDC_EDIT_TESSELATION), u"1");
            EXPECT_EQ(s.qTesselate, 1);
            EXPECT_TRUE(s.changedCommon & kSetTesselate);

            // Text without a number commits as 0.
            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_OVERLAP_H, u"abc"));
            ASSERT_TRUE(afx::test::MoveFocus(dlg, IDC_EDIT_OVERLAP_V));
            EXPECT_EQ(afx::test::Caption(dlg, IDC_EDIT_OVERLAP_H), u"0");
            EXPECT_EQ(dlg.m_nOverlapH, 0);

            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_OVERLAP_CORR_H, u"-7"));
            ASSERT_TRUE(afx::test::MoveFocus(dlg, IDC_EDIT_OVERLAP_CORR_V));
            // The overlap correction has no minimum, so -7 is kept.
            EXPECT_EQ(s.corrOverlapH, -7); // no minimum here
            EXPECT_TRUE(s.changedCommon & kSetCorrOverlapH);

            // The arrow keys step by the edit's step.
            ASSERT_TRUE(afx::test::TypeText(dlg, IDC_EDIT_WAIT_TIME, u"200"));
            // Up from 200 gives 300, which is written to the setting right away.
            ASSERT_TRUE(afx::test::PressKey(dlg, VK_UP));
            EXPECT_EQ(afx::test::Caption(dlg, IDC_EDIT_WAIT_TIME), u"300");
            EXPECT_EQ(s.tmWait, 300);
        });
}

TEST_F(DlgFrame, SettingsGoIntoTheControlsAndComeBackAtShutDown)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    CAppSettings& s = theApp.m_settings;
    // Code 2 is 180 degrees, the fourth item, hence selection 3 below.
    s.tRotateDisplay = 2;
    s.tRotateGrid = 7; // matches no item: "current"
    s.bApiCommonWarnings = 1;
    s.bApiDriverReload = 0;
    s.bFeatureBlend = 0;
    s.changedCommon = 0;
    s.changedApi = 0;
    Run(
        [&](CMarlixDlg& dlg)
        {
            EXPECT_EQ(dlg.m_comboRotateDisplay.GetCurSel(), 3);
            EXPECT_EQ(dlg.m_comboRotateGrid.GetCurSel(), 0);
            EXPECT_EQ(dlg.m_chkCommonWarnings.GetCheck(), BST_CHECKED);
            EXPECT_EQ(dlg.m_chkDriverReload.GetCheck(), BST_UNCHECKED);
            EXPECT_EQ(dlg.m_chkFeatureBlend.GetCheck(), BST_UNCHECKED);
            EXPECT_EQ(afx::test::Caption(dlg, IDC_EDIT_WAIT_TIME), u"200");
            EXPECT_EQ(afx::test::Caption(dlg, IDC_EDIT_TESSELATION), u"50");

            // Starting from all bits set shows that GetApplyOptions writes the whole value rather
            // than adding bits to it.
            uint32_t options = 0xFFFFFFFF;
            dlg.GetApplyOptions(&options);
            EXPECT_EQ(options, uint32_t(kOptForceOsModeEnum | kOptSaveToPersistence));

            // An indeterminate state counts as checked; no selection stores 4.
            dlg.m_chkFeatureBlend.SetCheck(BST_INDETERMINATE);
            dlg.m_chkCompleteNewConfig.SetCheck(BST_INDETERMINATE);
            dlg.m_comboRotateDisplay.SetCurSel(-1);
            dlg.GetApplyOptions(&options);
            EXPECT_EQ(options, uint32_t(kOptForceOsModeEnum | kOptSaveToPersistence | kOptCompleteNewConfig));
        });
    // The changes made in the script were written to the settings when the dialog shut down, and
    // only the changed ones are flagged.
    EXPECT_EQ(s.bFeatureBlend, 1);
    EXPECT_EQ(s.tRotateDisplay, 4);
    EXPECT_EQ(s.tRotateGrid, 4);
    EXPECT_EQ(s.bApiCompleteNewConfig, 1);
    EXPECT_EQ(s.changedCommon, uint32_t(kSetFeatureBlend | kSetRotateDisplay | kSetRotateGrid));
    EXPECT_EQ(s.changedApi, uint32_t(kSetApiCompleteNewConfig));
}

TEST_F(DlgFrame, TheSystemMenuOpensTheAboutBox)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    int opened = 0;
    std::u16string caption;
    auto about = [&](CDialog& d)
    {
        ++opened;
        caption = afx::test::Caption(d, IDOK);
        d.EndDialog(IDOK);
    };
    // Two About boxes are expected: one from the system menu and one from the direct call below.
    host->ExpectDialog(IDD_ABOUTBOX, about);
    host->ExpectDialog(IDD_ABOUTBOX, about);
    Run(
        [&](CMarlixDlg& dlg)
        {
            ASSERT_TRUE(afx::test::ChooseSystemMenuItem(dlg, IDM_ABOUTBOX));
            // The dialog stays open after both About boxes close.
            dlg.OnSysCommand(0x1F, 0);
            EXPECT_TRUE(dlg.IsModalRunning());
        });
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(caption, u"OK");
}

TEST_F(DlgFrame, EnterOnACheckBoxEndsTheDialogWithOk)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    const INT_PTR result = Run(
        [&](CMarlixDlg& dlg)
        {
            // Enter on a check box is not taken by any edit, so it reaches OnOK and ends the
            // dialog.
            ASSERT_TRUE(afx::test::MoveFocus(dlg, IDC_CHK_FEATURE_WARP));
            ASSERT_TRUE(afx::test::PressKey(dlg, VK_RETURN));
            EXPECT_FALSE(dlg.IsModalRunning());
        });
    EXPECT_EQ(result, IDOK);
}

TEST_F(DlgFrame, TheDialogAfterStartUpCanBeSavedAsAPicture)
{
    UseRig(marlix::test::ExampleRig("example-2x2.json"));
    // MARLIX_PICTURE_DIR keeps the picture for review.
    const char* keep = std::getenv("MARLIX_PICTURE_DIR");
    const std::string png = keep ? std::string(keep) + "/marlix-main.png" : Path("main.png");
    Run([&](CMarlixDlg& dlg) { EXPECT_TRUE(afx::test::SavePicture(dlg, png)); });
    // A file over 1000 bytes is taken to show a real picture was written.
    EXPECT_GT(ReadFile(png).size(), 1000u);
}
