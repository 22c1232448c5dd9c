// The warp, blend and grid-feature buttons of the main dialog: automatic and manual pairing,
// blend before warp, clearing, grid feature data files written and applied.
#include "tests/app/MarlixDlgTestSupport.h"
#include "tests/app/MarlixDlgWarpFiles.h"
#include "app/AssignDlg.h"
#include "warpblend/Decipher.h"

using namespace dlgtest;

// Fixture for the warp button tests. Each helper queues an answer before Run. The buttons clicked
// inside Run use these answers in the order they were queued, as the cancel test below relies on.
class DlgWarp : public DlgWallTest
{
protected:
    // wall.wpx and wall.bmp written and picked in the next file dialog.
    void PickWallFiles()
    {
        // WriteWall asserts inside, so callers wrap this helper in ASSERT_NO_FATAL_FAILURE. A
        // fatal failure in a helper only returns from the helper, not from the test.
        WriteWall();
        // Both names form one answer: the warp file and its bitmap are picked together in one
        // multi-selection, which the first test confirms with the request's multi flag.
        AnswerFiles({Path("wall.wpx"), Path("wall.bmp")});
    }

    // The assignment dialog pairs the first set with the first grid and ends with OK.
    void ExpectManualPairing()
    {
        // The handler runs when the dialog with this resource id opens and drives its controls the
        // way a user would.
        host->ExpectDialog(IDD_ASSIGN_WARPBLEND,
                           [](CDialog& d)
                           {
                               // The list may come up with its only item selected already; the user's choice
                               // of it must still be a change of selection.
                               static_cast<CKRTDLG_AssignWarpBlend&>(d).m_lstAvailable.SetCurSel(-1);
                               // Index 0 of each list is the first warp set and the first grid.
                               // Assign makes the pair, and OK ends the dialog with it.
                               EXPECT_TRUE(afx::test::UserSelect(d, IDC_LIST_AVAILABLE, 0));
                               EXPECT_TRUE(afx::test::UserSelect(d, IDC_LIST_DISPLAYS, 0));
                               EXPECT_TRUE(afx::test::Click(d, IDC_BTN_ASSIGN));
                               EXPECT_TRUE(afx::test::Click(d, IDOK));
                           });
    }
};

// With no assignment dialog queued, the apply must pair the file with the grid by its
// identification alone; any assignment dialog would find no handler.
TEST_F(DlgWarp, IdentifiedFilesApplyBlendThenWarpWithoutTheAssignmentDialog)
{
    ASSERT_NO_FATAL_FAILURE(PickWallFiles());
    Run(
        [&](CMarlixDlg& dlg)
        {
            // Searches start at the count before the click, so lines the start-up already logged
            // cannot satisfy them.
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND));
            const Lines lines = LogOf(dlg);
            // Find and FindPart return an index, or -1 when the text is absent, so the comparisons
            // below check both presence and order.
            const int refreshed = Find(lines, u"Get desktop configuration was successful", before);
            const int blend = FindPart(lines, u"ApplyBlendMap() was successful.", before);
            const int warp = FindPart(lines, u"ApplyWarpMap() was successful.", before);
            EXPECT_GT(refreshed, before);
            EXPECT_GT(blend, refreshed); // the refreshed report stands above the operation's log
            // The blend is applied before the warp.
            EXPECT_GT(warp, blend);
            // The second-to-last line must be the rule line that closes the operation's report.
            EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
            // One file spans the grid's whole 128 x 48 picture, so both displays of the 1 x 2 grid
            // end up warped.
            EXPECT_TRUE(Warped(0x1001) && Warped(0x1002));
            EXPECT_TRUE(Blended(0x1001) && Blended(0x1002));

            // Clear Feature with blending only clears the intensity and leaves the warping.
            dlg.m_chkFeatureWarp.SetCheck(BST_UNCHECKED);
            // With only blending checked, Clear Feature must drop the intensity of both displays
            // and keep their warp.
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_CLEAR_FEATURE));
            EXPECT_FALSE(Blended(0x1001) || Blended(0x1002));
            EXPECT_TRUE(Warped(0x1001) && Warped(0x1002));
            EXPECT_GE(FindPart(LogOf(dlg), u"ClearWarpBlend()"), 0);
        });
    // A single request is expected: the multi-selection open. Its flags are compared as the exact
    // value given.
    ASSERT_EQ(host->fileRequests.size(), 1u);
    EXPECT_EQ(host->fileRequests[0].flags, 0x281A00u);
    EXPECT_TRUE(host->fileRequests[0].multi);
}

// The warning must be the first new line, before the operation's own lines, and the warp must
// still apply because the samples are stored in plain.
TEST_F(DlgWarp, EncipheredDataWithoutAKeyAreNamedBeforeTheOperation)
{
    // This clears any key an earlier test left installed, so the file meets no usable key.
    ClearDecipherSettings();
    // The last argument writes the "wpx4" header that marks the data enciphered.
    ASSERT_TRUE(WriteWarpFile(Path("wall.wpx"), WallIdent(), kMapW, kMapH, true));
    AnswerFiles({Path("wall.wpx")});
    // With blending off, the warp file alone is the whole selection, and no bitmap is asked for.
    theApp.m_settings.bFeatureBlend = 0;
    Run(
        [&](CMarlixDlg& dlg)
        {
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND));
            const Lines lines = LogOf(dlg);
            EXPECT_EQ(lines[size_t(before)],
                      u"WARNING: The warp data of \"" + Wide(Path("wall.wpx")) +
                          u"\" are enciphered and used as stored, because no usable key "
                          u"is installed.\r\n");
            // The warning is followed by a " \r" line. The line at before + 2 is not checked, and
            // "please wait" comes at before + 3.
            EXPECT_EQ(lines[size_t(before) + 1], u" \r");
            EXPECT_EQ(lines[size_t(before) + 3], u"    please wait ...\r");
            EXPECT_TRUE(Warped(0x1001) && Warped(0x1002));
        });
}

// The key that ForeignKey installs fits no test file, so both the apply handler and the
// create-feature-file handler must name the file once.
TEST_F(DlgWarp, EncipheredDataThatTheInstalledKeyDoesNotFitAreNamedInBothWarpHandlers)
{
    // The key stays installed until this object is destroyed at the end of the test.
    const ForeignKey key;
    const std::string gfd = Path("wall.gfd");
    ASSERT_TRUE(WriteWarpFile(Path("wall.wpx"), WallIdent(), kMapW, kMapH, true));
    // These answers are used in this order: the apply's selection, the create handler's selection,
    // its assignment dialog, and finally its save name.
    AnswerFiles({Path("wall.wpx")});
    AnswerFiles({Path("wall.wpx")});
    ExpectManualPairing();
    AnswerFile(gfd);
    theApp.m_settings.bFeatureBlend = 0;
    const std::u16string warning = OtherKeyWarning(Wide(Path("wall.wpx")));
    Run(
        [&](CMarlixDlg& dlg)
        {
            int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND));
            Lines lines = LogOf(dlg);
            EXPECT_EQ(lines[size_t(before)], warning);
            // The count starts at before, so the apply logs the warning once and not again from a
            // later step.
            EXPECT_EQ(std::count(lines.begin() + before, lines.end(), warning), 1);
            EXPECT_TRUE(Warped(0x1001) && Warped(0x1002));

            before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_CREATE_GFD));
            lines = LogOf(dlg);
            EXPECT_EQ(lines[size_t(before)], warning);
            // The create line is strictly after index before, because the warning occupies that
            // line.
            EXPECT_GT(Find(lines, u"Create feature data file for: 1x2 Mosaic \"P\".\r\n", before), before);
        });
}

// Blend and warp fail separately: the blend still succeeds, and the result must say "failed"
// rather than the partial "some errors".
TEST_F(DlgWarp, AnApplyInWhichEveryDisplayFailsSaysFailed)
{
    ASSERT_NO_FATAL_FAILURE(PickWallFiles());
    // The fault makes the scan-out warping call fail, so no display becomes warped.
    nvsim::FaultSpec fault;
    fault.call = "NvAPI_GPU_SetScanoutWarping";
    fault.times = 0;
    nvsim::AddFault(fault);
    Run(
        [&](CMarlixDlg& dlg)
        {
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND));
            const Lines lines = LogOf(dlg);
            EXPECT_GT(FindPart(lines, u"ApplyBlendMap() was successful.", before), before);
            EXPECT_GT(FindPart(lines, u"ApplyWarpMap() failed.", before), before);
            EXPECT_EQ(FindPart(lines, u"some errors", before), -1);
            EXPECT_FALSE(Warped(0x1001) || Warped(0x1002));
            // The blend was applied before the warp calls failed, so both displays stay blended.
            EXPECT_TRUE(Blended(0x1001) && Blended(0x1002));
        });
}

// A file with no identification cannot be paired by itself, so the assignment dialog must open.
TEST_F(DlgWarp, FilesWithoutIdentificationArePairedByHand)
{
    ASSERT_TRUE(WriteWarpFile(Path("plain.wpx"), ""));
    AnswerFiles({Path("plain.wpx")});
    ExpectManualPairing();
    theApp.m_settings.bFeatureBlend = 0;
    Run(
        [&](CMarlixDlg& dlg)
        {
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND));
            EXPECT_GE(FindPart(LogOf(dlg), u"ApplyWarpMap() was successful."), 0);
            // With blending off, the blend call is never made and never logged.
            EXPECT_EQ(FindPart(LogOf(dlg), u"ApplyBlendMap()"), -1);
            EXPECT_TRUE(Warped(0x1001));
        });
}

// The four clicks use the queued answers in order: a cancelled file dialog, a cancelled
// assignment, an assignment ended by OK without a pair, and an unloadable file.
TEST_F(DlgWarp, CancelledDialogsAndUnloadableFilesEndQuietlyOrWithTheirNotice)
{
    ASSERT_TRUE(WriteWarpFile(Path("plain.wpx"), ""));
    // This file holds the magic and a few bytes of text, far shorter than a warp header.
    std::ofstream(Path("broken.wpx"), std::ios::binary) << "wpx2 but nothing more";
    CancelFile();
    AnswerFiles({Path("plain.wpx")});
    host->ExpectDialog(IDD_ASSIGN_WARPBLEND, [](CDialog& d) { d.EndDialog(IDCANCEL); });
    AnswerFiles({Path("plain.wpx")});
    host->ExpectDialog(IDD_ASSIGN_WARPBLEND, [](CDialog& d) { d.EndDialog(IDOK); });
    AnswerFiles({Path("broken.wpx")});
    Run(
        [&](CMarlixDlg& dlg)
        {
            const Lines before = LogOf(dlg);
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND)); // file dialog cancelled
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND)); // assignment cancelled
            // The two cancellations add no log line at all.
            EXPECT_EQ(LogOf(dlg), before);
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND)); // assignment ended without a pair
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND)); // nothing loadable
            const Lines lines = LogOf(dlg);
            // The later two clicks add exactly these three lines: an information line for the OK
            // without a pair, then an error and an information line for the file that could not
            // load.
            EXPECT_EQ(Lines(lines.begin() + before.size(), lines.end()),
                      (Lines{u"INFORMATION: No warp/blend to display assignment information available.\r\n",
                             u"ERROR: Could not load 1 warp/blend informations.\r\n",
                             u"INFORMATION: No warp/blend informations load.\r\n"}));
            EXPECT_FALSE(Warped(0x1001));
        });
}

// A feature file is first created from the picked files and then applied from disk. Only the apply
// changes the displays.
TEST_F(DlgWarp, CreateAndApplyAGridFeatureDataFile)
{
    const std::string gfd = Path("wall.gfd");
    ASSERT_NO_FATAL_FAILURE(PickWallFiles());
    ExpectManualPairing(); // always asked, even for identified files
    // The first answer names the file to save and the second names the file to apply.
    AnswerFile(gfd);
    AnswerFile(gfd);
    Run(
        [&](CMarlixDlg& dlg)
        {
            int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_CREATE_GFD));
            Lines lines = LogOf(dlg);
            // Unlike the warp apply, which logs a refreshed desktop report, the create handler
            // logs none.
            EXPECT_EQ(Find(lines, u"Get desktop configuration was successful", before), -1); // never re-read
            EXPECT_GE(Find(lines, u"Create feature data file for: 1x2 Mosaic \"P\".\r\n", before), 0);
            EXPECT_GE(FindPart(lines, u"CreateGridFeatureDataFile() was successful.", before), 0);
            EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
            EXPECT_FALSE(ReadFile(gfd).empty());
            // Writing the feature file does not apply it, so nothing is warped yet.
            EXPECT_FALSE(Warped(0x1001));

            before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_GFD));
            lines = LogOf(dlg);
            EXPECT_GE(Find(lines, u"Apply grid feature data file: \"" + Wide(gfd) + u"\".\r\n", before), 0);
            EXPECT_GE(FindPart(lines, u"ApplyGridFeatureDataFile() was successful.", before), 0);
            // Applying the feature file restores both the warp and the blend.
            EXPECT_TRUE(Warped(0x1001) && Blended(0x1002));
        });
    // Three requests are expected: the multi-selection open, the save, and the open of the feature
    // file. Index 1 is the save.
    ASSERT_EQ(host->fileRequests.size(), 3u);
    const afx::FileDialogRequest& save = host->fileRequests[1];
    EXPECT_FALSE(save.open);
    EXPECT_EQ(save.title, u"Select file for: 1x2 Mosaic \"P\"");
    EXPECT_EQ(save.filter, u"feature data files|*.gfd|all files|*.*||");
    EXPECT_EQ(save.defExt, u"gfd");
    // The flags of the save request are compared as the exact value given.
    EXPECT_EQ(save.flags, 0x280800u);
    EXPECT_EQ(host->fileRequests[2].title, u"Select file to use");
}

// A name of more than 300 characters comes back from the file dialog and is refused with a single
// error line.
TEST_F(DlgWarp, AGridFeatureFileNameTooLongForTheRequestIsRefused)
{
    const std::string name = Path(std::string(300, 'g') + ".gfd");
    AnswerFile(name);
    Run(
        [&](CMarlixDlg& dlg)
        {
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_GFD));
            const Lines lines = LogOf(dlg);
            EXPECT_EQ(Lines(lines.begin() + before, lines.end()),
                      Lines{u"ERROR: The file name is too long to be used: \"" + Wide(name) + u"\"\r\n"});
            // After the refusal the buttons are enabled as AllButApplySnapshot gives them.
            EXPECT_EQ(Enabled(dlg), AllButApplySnapshot(dlg));
        });
}

// When common warnings are on, the dialog asks about blocking applications. Answering that
// question with cancel does not block the warp apply.
TEST_F(DlgWarp, ARefusedWarningDoesNotStopTheWarpButtons)
{
    theApp.m_settings.bApiCommonWarnings = 1;
    host->PushBlockingAppsAnswer(kSliBlockingAppsCancelled);
    ASSERT_NO_FATAL_FAILURE(PickWallFiles());
    Run(
        [&](CMarlixDlg& dlg)
        {
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_APPLY_WARPBLEND));
            const Lines lines = LogOf(dlg);
            // No "please wait" line appears after the refused warning.
            EXPECT_EQ(Find(lines, u"    please wait ...\r", before), -1);
            EXPECT_TRUE(Warped(0x1001));
            EXPECT_EQ(Enabled(dlg), AllButApplySnapshot(dlg));
        });
    // The blocking-applications question is asked exactly once.
    EXPECT_EQ(host->blockingAppsCalls, 1);
}

namespace
{
// Two 1 x 2 grids of 64 x 48 displays side by side on the desktop.
std::string TwoGridRig()
{
    // Each display is 64 x 48 at a 60 Hz timing, the same as in WallRig.
    auto display = [](const char* id, const char* out)
    {
        return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
               "\", \"edidName\": \"P\", \"timing\": { \"w\": 64, \"h\": 48, \"rrx1k\": 60000 } }";
    };
    // The second entry overlaps the first by 8 pixels, giving a 120-pixel-wide grid.
    auto grid = [](const char* a, const char* b)
    {
        return std::string(
                   "{ \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 64, \"height\": 48, "
                   "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"") +
               a + "\" }, { \"display\": \"" + b + "\", \"overlapX\": 8 } ] }";
    };
    // This builds a desktop path for one grid. The GDI name has its backslashes escaped twice,
    // once for C++ and once for the JSON text, and only the primary path carries the primary flag.
    auto path = [](const char* gdi, const char* id, int x, bool primary)
    {
        return std::string("{ \"gdiName\": \"\\\\\\\\.\\\\") + gdi +
               "\", \"sourceMode\": { \"width\": 120, "
               "\"height\": 48, \"x\": " +
               std::to_string(x) + ", \"y\": 0" + (primary ? ", \"primary\": true" : "") +
               " }, \"targets\": [ { \"display\": \"" + id +
               "\", \"details\": { \"rotation\": 0, \"refreshRate1K\": "
               "60000 } } ] }";
    };
    // The second grid's source starts at x = 120, the width of the first grid (64 + 64 - 8), so
    // the two grids lie side by side.
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           display("0x1001", "0x1") + ", " + display("0x1002", "0x2") + ", " + display("0x1003", "0x4") +
           ", " + display("0x1004", "0x8") + "], \"grids\": [ " + grid("0x1001", "0x1002") + ", " +
           grid("0x1003", "0x1004") + " ], \"paths\": [ " + path("DISPLAY1", "0x1001", 0, true) + ", " +
           path("DISPLAY2", "0x1003", 120, false) + " ] }";
}
} // namespace

// With two grids, the create handler asks for one save name per pair. Cancelling the second save
// must leave one file, one create line, one result and one rule line.
TEST_F(DlgWarp, CreateGfdWithTheSecondSaveCancelledWritesOneFileAndOneRule)
{
    UseRig(TwoGridRig());
    ASSERT_TRUE(WriteWarpFile(Path("a.wpx"), ""));
    ASSERT_TRUE(WriteWarpFile(Path("b.wpx"), ""));
    AnswerFiles({Path("a.wpx"), Path("b.wpx")});
    host->ExpectDialog(IDD_ASSIGN_WARPBLEND,
                       [](CDialog& d)
                       {
                           auto& a = static_cast<CKRTDLG_AssignWarpBlend&>(d);
                           // Two passes make two pairs, and each pass picks the first entry of
                           // both lists again.
                           for (int pair = 0; pair < 2; ++pair)
                           {
                               // As in ExpectManualPairing, the selection is cleared first so that
                               // picking item 0 counts as a change.
                               a.m_lstAvailable.SetCurSel(-1);
                               EXPECT_TRUE(afx::test::UserSelect(d, IDC_LIST_AVAILABLE, 0));
                               EXPECT_TRUE(afx::test::UserSelect(d, IDC_LIST_DISPLAYS, 0));
                               EXPECT_TRUE(afx::test::Click(d, IDC_BTN_ASSIGN));
                           }
                           EXPECT_TRUE(afx::test::Click(d, IDOK));
                       });
    // The first pair's save gets a name and the second pair's save is cancelled.
    AnswerFile(Path("first.gfd"));
    CancelFile();
    theApp.m_settings.bFeatureBlend = 0;
    Run(
        [&](CMarlixDlg& dlg)
        {
            // Both grids must be listed before the count is checked.
            ASSERT_EQ(dlg.m_comboGrid.GetCount(), 2);
            const int before = dlg.m_listLog.GetCount();
            ASSERT_TRUE(afx::test::Click(dlg, IDC_BTN_CREATE_GFD));
            const Lines lines = LogOf(dlg);
            int creates = 0, results = 0, rules = 0;
            for (size_t i = size_t(before); i < lines.size(); ++i)
            {
                // rfind at position 0 is a starts-with test, and each match adds 1 to the count.
                creates += lines[i].rfind(u"Create feature data file for: ", 0) == 0;
                // Result lines begin with this indent followed by the call name.
                results += lines[i].rfind(u"             CreateGridFeatureDataFile() ", 0) == 0;
                rules += lines[i] == kRuleLine;
            }
            EXPECT_EQ(creates, 1);
            EXPECT_EQ(results, 1);
            EXPECT_EQ(rules, 1);
            // The report still ends with its rule line just above the last line.
            EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
        });
    EXPECT_FALSE(ReadFile(Path("first.gfd")).empty());
    ASSERT_EQ(host->fileRequests.size(), 3u);
    EXPECT_EQ(host->fileRequests[2].initialFile, Wide(Path("first.gfd"))); // the previous pair's file
}
