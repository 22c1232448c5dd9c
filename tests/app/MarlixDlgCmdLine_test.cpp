// The command-line run inside the main dialog: the steps /O names, in their order, with the /W
// wait, and the dialog's result with "close" (from which the exit code follows).
#include "tests/app/MarlixDlgTestSupport.h"
#include "tests/app/MarlixDlgWarpFiles.h"
#include "warpblend/Decipher.h"

using namespace dlgtest;

namespace
{
// The five lines that a command-line run logs first, as AddLines produces them from the waiting
// notice text: each keeps its "\r".
const Lines kWaiting = {u" \r", u" \r", u"    please wait ...\r", u" \r", u" \r"};

// The wall rig with a second grid of its kind (0x2001, 0x2002 on DISPLAY2) beside the first.
std::string TwoWallRig()
{
    // Builds one display entry of the simulated rig with the id and output id given; all four
    // share the same timing.
    auto display = [](const char* id, const char* out)
    {
        return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
               "\", \"edidName\": \"P\", \"timing\": { \"w\": 64, \"h\": 48, \"rrx1k\": 60000 } }";
    };
    // Builds a 1x2 grid of the two displays, the second overlapping the first by 8.
    auto grid = [](const char* first, const char* second)
    {
        return std::string(
                   "{ \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 64, \"height\": 48, "
                   "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"") +
               first + "\" }, { \"display\": \"" + second + "\", \"overlapX\": 8 } ] }";
    };
    // Builds a desktop path for the named display; the path at x 0 is the primary one, and its
    // width of 120 is why the second path starts at x 120.
    auto path = [](const char* name, int x, const char* target)
    {
        return std::string("{ \"gdiName\": \"\\\\\\\\.\\\\") + name +
               "\", \"sourceMode\": { \"width\": 120, \"height\": 48, \"x\": " + std::to_string(x) +
               ", \"y\": 0, \"primary\": " + (x == 0 ? "true" : "false") +
               " }, \"targets\": [ { \"display\": \"" + target +
               "\", \"details\": { \"rotation\": 0, \"refreshRate1K\": 60000 } } ] }";
    };
    // Two grids on one GPU: 0x1001 and 0x1002 shown through DISPLAY1, 0x2001 and 0x2002 through
    // DISPLAY2.
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           display("0x1001", "0x1") + ", " + display("0x1002", "0x2") + ", " + display("0x2001", "0x4") +
           ", " + display("0x2002", "0x8") + "], \"grids\": [ " + grid("0x1001", "0x1002") + ", " +
           grid("0x2001", "0x2002") + " ], \"paths\": [ " + path("DISPLAY1", 0, "0x1001") + ", " +
           path("DISPLAY2", 120, "0x2001") + " ] }";
}

// The second grid's identification (8193 = 0x2001).
std::string SecondWallIdent()
{
    std::string ident = WallIdent();
    // Replaces the 20 characters of gridDisplayID="4097" with the second grid's id; the pair 4097
    // and 8193 is 0x1001 and 0x2001 in decimal.
    ident.replace(ident.find("gridDisplayID=\"4097\""), 20, "gridDisplayID=\"8193\"");
    // Eight characters, the length of "DISPLAY1", so the identification names the second path.
    ident.replace(ident.find("DISPLAY1"), 8, "DISPLAY2");
    return ident;
}
} // namespace

// Runs the main dialog with command-line operations and checks its log, the result of DoModal and
// the simulated driver's state.
class DlgCmdLine : public DlgWallTest
{
protected:
    // Runs the dialog with the operations and warp files; with "close" the run ends it, otherwise
    // the script sees the dialog after the run. The log as it was when the dialog ended.
    INT_PTR RunCommandLine(uint32_t operations, const std::vector<std::string>& files = {},
                           const std::function<void(CMarlixDlg&)>& script = {})
    {
        // The dialog reads the operations and warp files from theApp.m_cmdLine, so they must be
        // set before the dialog is created.
        theApp.m_cmdLine.operations = operations;
        for (const auto& f : files)
            theApp.m_cmdLine.warpFiles.push_back(CString(Wide(f)));
        // The log is captured while the dialog is still ending, because the controls holding it
        // are gone once DoModal returns.
        host->onModalEnding = [&](CDialog& d)
        {
            if (d.GetTemplateId() == IDD_MARLIX_DIALOG)
                log = LogOf(static_cast<CMarlixDlg&>(d));
        };
        // With the close operation the run ends the dialog itself, so DoModal is called directly
        // with no script; otherwise the fixture's Run keeps the dialog open long enough for the
        // script to inspect it.
        if (operations & kOpClose)
        {
            CMarlixDlg dlg;
            return dlg.DoModal();
        }
        return Run(
            [&](CMarlixDlg& dlg)
            {
                if (script)
                    script(dlg);
            });
    }
    // The lines after the start-up report (from the waiting notice on).
    Lines RunLines() const
    {
        // Two blank lines come before the notice, so the slice starts two lines earlier and begins
        // with the whole of kWaiting; a notice at index 7 gives lines from 5 on.
        const int at = Find(log, u"    please wait ...\r");
        // A missing notice (-1), or one with no room for the two lines before it, gives an empty
        // result.
        return at < 2 ? Lines{} : Lines(log.begin() + at - 2, log.end());
    }
    Lines log;
};

// Close with no other operation logs only the waiting notice and ends with IDOK, which maps to
// exit code 0.
TEST_F(DlgCmdLine, CloseAloneShowsTheWaitingNoticeAndEndsWithOk)
{
    EXPECT_EQ(RunCommandLine(kOpClose), IDOK);
    EXPECT_EQ(RunLines(), kWaiting);
    EXPECT_EQ(ExitCodeFor(kOpClose, IDOK), 0);
}

TEST_F(DlgCmdLine, ApplyAllSetsBlendThenWarpWithTheGivenWait)
{
    WriteWall();
    // Marking the wait as given makes the run use waitMs; the sleep check below shows 77 is used.
    theApp.m_cmdLine.given |= kGivenWait;
    theApp.m_cmdLine.waitMs = 77;
    // The missing third file is skipped with a warning while the other two are applied.
    EXPECT_EQ(
        RunCommandLine(kOpApplyAll | kOpClose, {Path("wall.wpx"), Path("wall.bmp"), Path("missing.wpx")}),
        IDOK);
    EXPECT_TRUE(Warped(0x1001) && Warped(0x1002));
    EXPECT_TRUE(Blended(0x1001) && Blended(0x1002));
    const Lines lines = RunLines();
    const int blend = Find(lines, u"INFORMATION: Apply individual blends.\r\n");
    const int warp = Find(lines, u"INFORMATION: Apply individual warps.\r\n");
    // The blend step comes after the five waiting lines, so its notice lies past index 4, and its
    // success line follows it.
    ASSERT_GT(blend, 4);
    EXPECT_GT(FindPart(lines, u"ApplyBlendMap() was successful.", blend), blend);
    EXPECT_GT(warp, blend);
    EXPECT_GT(FindPart(lines, u"ApplyWarpMap() was successful.", warp), warp);
    // The run ends with the rule line and one line after it.
    EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
    EXPECT_EQ(Find(lines, u"Get desktop configuration was successful"), -1); // never re-read
    // A skipped file is named, and the others applied: the run stays a success.
    EXPECT_GE(Find(lines, u"WARNING: The warp/blend file \"" + Wide(Path("missing.wpx")) +
                              u"\" is skipped: it does not exist.\r\n"),
              0);
    // Sleeps of 1 ms are left out; every other sleep in the run must use the given 77 ms, and
    // there are at least four.
    int sleeps = 0;
    for (const auto& c : Calls())
        if (c.function == "Sleep" && c.args != "ms=1")
        {
            EXPECT_EQ(c.args, "ms=77");
            ++sleeps;
        }
    EXPECT_GE(sleeps, 4);
}

TEST_F(DlgCmdLine, AFailedBlendStopsTheRunAndCloseEndsWithThree)
{
    // Without a blend bitmap the blend step fails, the warp step is never reached, and the dialog
    // ends with 3, which maps to exit code 1.
    WriteWall(false); // warp data without a blend bitmap
    EXPECT_EQ(RunCommandLine(kOpApplyAll | kOpClose, {Path("wall.wpx")}), 3);
    EXPECT_FALSE(Warped(0x1001));
    const Lines lines = RunLines();
    EXPECT_EQ(Find(lines, u"INFORMATION: Apply individual warps.\r\n"), -1);
    EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
    EXPECT_EQ(ExitCodeFor(kOpApplyAll | kOpClose, 3), 1);
}

TEST_F(DlgCmdLine, EncipheredDataWithoutAKeyAndOddRotationsAreNamedOnceAndUsedAsStored)
{
    // With the decipher settings cleared, no key is available for the enciphered file written
    // below.
    ClearDecipherSettings();
    std::string ident = WallIdent();
    // Sixteen characters, the length of rotateGrid="360", are replaced by an angle that is not one
    // of the five accepted ones.
    ident.replace(ident.find("rotateGrid=\"360\""), 16, "rotateGrid=\"450\"");
    ASSERT_TRUE(WriteWarpFile(Path("wall.wpx"), ident, kMapW, kMapH, true));
    // Listed twice: still one file, one line.
    EXPECT_EQ(RunCommandLine(kOpApplyWarp | kOpClose, {Path("wall.wpx"), Path("wall.wpx")}), IDOK);
    EXPECT_TRUE(Warped(0x1001) && Warped(0x1002)); // applied as stored, the turn as it was
    const Lines lines = RunLines();
    const std::u16string cipher =
        u"WARNING: The warp data of \"" + Wide(Path("wall.wpx")) +
        u"\" are enciphered and used as stored, because no usable key is installed.\r\n";
    const std::u16string rotation = u"WARNING: The display identification in \"" + Wide(Path("wall.wpx")) +
                                    u"\" gives rotateGrid=\"450\", which is none of 0, 90, 180, 270 and 360 "
                                    u"degrees.\r\n";
    // Each warning appears exactly once, cipher first, then rotation, and both before the warp
    // step begins.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), cipher), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), rotation), 1);
    const int at = Find(lines, cipher);
    EXPECT_GE(at, 0);
    EXPECT_GT(Find(lines, rotation), at);
    EXPECT_GT(Find(lines, u"INFORMATION: Apply individual warps.\r\n"), Find(lines, rotation));
}

TEST_F(DlgCmdLine, EncipheredDataThatTheInstalledKeyDoesNotFitAreNamedOnce)
{
    // The key object stays in scope for the whole run.
    const ForeignKey key;
    ASSERT_TRUE(WriteWarpFile(Path("wall.wpx"), WallIdent(), kMapW, kMapH, true));
    EXPECT_EQ(RunCommandLine(kOpApplyWarp | kOpClose, {Path("wall.wpx"), Path("wall.wpx")}), IDOK);
    // The file is written enciphered, yet the warp is still applied to both displays.
    EXPECT_TRUE(Warped(0x1001) && Warped(0x1002)); // the samples are stored in plain: as stored, they still warp
    const Lines lines = RunLines();
    const std::u16string warning = OtherKeyWarning(Wide(Path("wall.wpx")));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
    // The warning for a key that does not fit replaces the "no usable key" warning instead of
    // coming with it.
    EXPECT_EQ(FindPart(lines, u"because no usable key"), -1);
    EXPECT_GT(Find(lines, u"INFORMATION: Apply individual warps.\r\n"), Find(lines, warning));
}

TEST_F(DlgCmdLine, AnApplyInWhichEveryDisplayFailsFailsWithItsReason)
{
    WriteWall(false);
    // The test expects this fault to make the warp call fail on every display.
    nvsim::FaultSpec fault;
    fault.call = "NvAPI_GPU_SetScanoutWarping";
    fault.times = 0;
    nvsim::AddFault(fault);
    EXPECT_EQ(RunCommandLine(kOpApplyWarp | kOpClose, {Path("wall.wpx")}), 3);
    const Lines lines = RunLines();
    const int result = Find(lines, u"             ApplyWarpMap() failed.\r");
    ASSERT_GE(result, 0);
    // The "no display" error follows the failed result line directly, and no "some errors" summary
    // is written.
    EXPECT_EQ(Find(lines, u"ERROR: No display got its warp map.\r\n"), result + 1);
    EXPECT_EQ(FindPart(lines, u"some errors"), -1);
    EXPECT_EQ(ExitCodeFor(kOpApplyWarp | kOpClose, 3), 1);
}

TEST_F(DlgCmdLine, AGridWhoseEveryDisplayFailsEndsTheStepWhichSaysNoDisplayOnlyWhenNoneOfItGotItsMap)
{
    // The rig is set here only so the files can be written against it; each case below sets it
    // again.
    UseRig(TwoWallRig());
    ASSERT_TRUE(WriteWarpFile(Path("wall.wpx"), WallIdent()));
    ASSERT_TRUE(WriteBitmap(Path("wall.bmp")));
    ASSERT_TRUE(WriteWarpFile(Path("wall2.wpx"), SecondWallIdent()));
    ASSERT_TRUE(WriteBitmap(Path("wall2.bmp")));
    const std::vector<std::string> files = {Path("wall.wpx"), Path("wall.bmp"), Path("wall2.wpx"),
                                            Path("wall2.bmp")};
    const struct
    {
        uint32_t operation;
        const char* call;
        // The grid is taken to be this display and the next id, both of which get the fault.
        uint32_t failing; // the first display of the grid whose every display fails
        const char16_t* result;
        const char16_t* noDisplay;
    } cases[] = {
        {kOpApplyWarp, "NvAPI_GPU_SetScanoutWarping", 0x2001, u"ApplyWarpMap()",
         u"ERROR: No display got its warp map.\r\n"},
        {kOpApplyWarp, "NvAPI_GPU_SetScanoutWarping", 0x1001, u"ApplyWarpMap()",
         u"ERROR: No display got its warp map.\r\n"},
        {kOpApplyBlend, "NvAPI_GPU_SetScanoutIntensity", 0x2001, u"ApplyBlendMap()",
         u"ERROR: No display got its blend map.\r\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.call) +
                     (c.failing == 0x1001 ? " on the first grid" : " on the second grid"));
        // Each case starts from a fresh rig, app state and default settings so no maps or faults
        // carry over from the previous case.
        UseRig(TwoWallRig());
        theApp.Reset();
        ApplyDefaultSettings(theApp.m_settings);
        // The fault is added for both displays of the failing grid, so all of that grid fails
        // while the other grid is left untouched.
        for (uint32_t display : {c.failing, c.failing + 1})
        {
            nvsim::FaultSpec fault;
            fault.call = c.call;
            fault.display = display;
            fault.times = 0;
            nvsim::AddFault(fault);
        }
        EXPECT_EQ(RunCommandLine(c.operation | kOpClose, files), 3);
        auto done = [&](uint32_t id) { return c.operation == kOpApplyWarp ? Warped(id) : Blended(id); };
        const Lines lines = RunLines();
        // The result lines are indented by thirteen spaces and end in "\r".
        const int failed = Find(lines, u"             " + std::u16string(c.result) + u" failed.\r");
        ASSERT_GE(failed, 0);
        // When the second grid fails, the first has already got its maps, so the step fails
        // without the "no display" line, which is reserved for the case where none of the displays
        // got a map.
        if (c.failing == 0x2001)
        {
            // The first grid got its maps: the step fails on the second without the line.
            EXPECT_TRUE(done(0x1001) && done(0x1002));
            EXPECT_GE(Find(lines, u"             " + std::u16string(c.result) + u" was successful.\r"), 0);
            EXPECT_EQ(Find(lines, c.noDisplay), -1);
        }
        else
        {
            // The step ends at the first grid: the second is not done.
            EXPECT_EQ(Find(lines, c.noDisplay), failed + 1);
            EXPECT_FALSE(done(0x2001) || done(0x2002));
            // 8193 is the second grid's id in decimal; its absence shows the second grid was never
            // reached.
            EXPECT_EQ(FindPart(lines, u"8193"), -1);
        }
        EXPECT_EQ(lines[lines.size() - 2], kRuleLine);
    }
}

TEST_F(DlgCmdLine, ApplyWarpAloneAppliesTheWarp)
{
    WriteWall(false);
    EXPECT_EQ(RunCommandLine(kOpApplyWarp | kOpClose, {Path("wall.wpx")}), IDOK);
    EXPECT_TRUE(Warped(0x1001) && Warped(0x1002));
    EXPECT_FALSE(Blended(0x1001));
}

// The first run applies warp and blend; the second asks both for a clear of everything and a
// per-grid warp clear, and only the clear of everything runs.
TEST_F(DlgCmdLine, ClearAllWithClearWarpClearsOnceWithOneNotice)
{
    WriteWall();
    EXPECT_EQ(RunCommandLine(kOpApplyAll | kOpClose, {Path("wall.wpx"), Path("wall.bmp")}), IDOK);
    ASSERT_TRUE(Warped(0x1001));
    theApp.Reset();
    ApplyDefaultSettings(theApp.m_settings);
    // Clearing the recorded calls separates the second run from the first one.
    nvsim::ClearCalls();
    EXPECT_EQ(RunCommandLine(kOpClearWarpAll | kOpClearWarp | kOpClose, {Path("wall.wpx")}), IDOK);
    // The clear of everything removes the blends as well as the warps.
    EXPECT_FALSE(Warped(0x1001) || Warped(0x1002) || Blended(0x1001) || Blended(0x1002));
    const Lines lines = RunLines();
    EXPECT_GE(Find(lines, u"INFORMATION: Clear all warps.\r\n"), 0);
    EXPECT_EQ(Find(lines, u"INFORMATION: Clear individual warps.\r\n"), -1);
    int clears = 0;
    for (const auto& l : lines)
        clears += l.find(u"ClearWarpBlend() was successful.") != std::u16string::npos;
    // Exactly one successful clear is logged, so the per-grid clear did not run a second time.
    EXPECT_EQ(clears, 1);
}

// Without close the dialog stays open after the run, and the script checks it while the modal loop
// is still running.
TEST_F(DlgCmdLine, PerGridClearAndApplyBlackWithoutCloseLeaveTheDialogOpen)
{
    WriteWall();
    RunCommandLine(kOpClearBlack | kOpApplyBlack, {Path("wall.wpx"), Path("wall.bmp")},
                   [&](CMarlixDlg& dlg)
                   {
                       EXPECT_TRUE(dlg.IsModalRunning());
                       // After the run every control is enabled except the one for applying a
                       // snapshot.
                       EXPECT_EQ(Enabled(dlg), AllButApplySnapshot(dlg));
                       EXPECT_EQ(dlg.m_comboGrid.GetCount(), 1);
                   });
    const Lines lines = RunLines();
    EXPECT_EQ(Find(lines, u"INFORMATION: Clear individual warps.\r\n"), -1);
    EXPECT_EQ(Find(lines, u"INFORMATION: Apply individual blends.\r\n"), -1);
    EXPECT_GE(FindPart(lines, u"ClearWarpBlend() was successful."), 0);
}

TEST_F(DlgCmdLine, UnloadableFilesAreReportedAndTheApplyStepThenHasNothing)
{
    // A file whose contents cannot be read as warp data.
    std::ofstream(Path("broken.wpx"), std::ios::binary) << "not a warp file";
    EXPECT_EQ(RunCommandLine(kOpApplyAll | kOpClose, {Path("broken.wpx")}), 3);
    const Lines lines = RunLines();
    EXPECT_GE(Find(lines, u"ERROR: Could not load 1 warp/blend informations.\r\n"), 0);
    EXPECT_GE(Find(lines, u"INFORMATION: No warp/blend informations load.\r\n"), 0);
    const int blend = Find(lines, u"INFORMATION: Apply individual blends.\r\n");
    ASSERT_GE(blend, 0);
    // The blend step reports nothing loaded on the very next line, and the rule line follows right
    // after, so the run stops there without a warp step.
    EXPECT_EQ(Find(lines, u"ERROR: No usable warp/blend information was loaded for the blends.\r\n"), blend + 1);
    EXPECT_EQ(lines[size_t(blend) + 2], kRuleLine);
    EXPECT_EQ(Find(lines, u"INFORMATION: Apply individual warps.\r\n"), -1);
}

TEST_F(DlgCmdLine, AnUnmatchedIdentificationIsReportedAndItsBlendFailsTheRun)
{
    // The identification is changed to a grid id and display that the rig does not have, so
    // nothing can be matched to it.
    std::string ident = WallIdent();
    const std::string id = "gridDisplayID=\"4097\"";
    ident.replace(ident.find(id), id.size(), "gridDisplayID=\"999\"");
    ident.replace(ident.find("DISPLAY1"), 8, "DISPLAY9");
    ASSERT_TRUE(WriteWarpFile(Path("other.wpx"), ident));
    ASSERT_TRUE(WriteBitmap(Path("other.bmp")));
    EXPECT_EQ(RunCommandLine(kOpApplyAll | kOpClose, {Path("other.wpx"), Path("other.bmp")}), 3);
    const Lines lines = RunLines();
    EXPECT_GE(Find(lines, u"ERROR: Could not get/ assign warp/blend identifications.\r\n"), 0);
    const int blend = Find(lines, u"INFORMATION: Apply individual blends.\r\n");
    ASSERT_GE(blend, 0);
    // The blend step fails with a missing parameter, and nothing is warped or blended.
    EXPECT_GT(Find(lines, u"ERROR: Missing Parameter\r", blend), blend);
    EXPECT_EQ(Find(lines, u"INFORMATION: Apply individual warps.\r\n"), -1);
    EXPECT_FALSE(Blended(0x1001) || Warped(0x1001));
}

// The clear of all blends runs even though the only file is missing, while the later apply fails
// for want of data.
TEST_F(DlgCmdLine, WithNothingLoadedTheClearAllStepStillRunsAndTheApplyStepFails)
{
    EXPECT_EQ(
        RunCommandLine(kOpClearBlendAll | kOpClearBlend | kOpApplyAll | kOpClose, {Path("missing.wpx")}),
        3);
    const Lines lines = RunLines();
    EXPECT_GE(Find(lines, u"INFORMATION: Clear all blends.\r\n"), 0);
    EXPECT_EQ(Find(lines, u"INFORMATION: Clear individual blends.\r\n"), -1);
    EXPECT_GE(FindPart(lines, u"ClearWarpBlend() was successful."), 0);
    EXPECT_GE(Find(lines, u"ERROR: No usable warp/blend information was loaded for the blends.\r\n"), 0);
    EXPECT_EQ(Find(lines, u"INFORMATION: Apply individual warps.\r\n"), -1);
}

// A per-grid clear needs a loaded file to name its grid; with none, the error follows the notice
// directly.
TEST_F(DlgCmdLine, APerGridClearWithoutAnyGridFails)
{
    EXPECT_EQ(RunCommandLine(kOpClearWarp | kOpClose, {Path("missing.wpx")}), 3);
    const Lines lines = RunLines();
    const int clear = Find(lines, u"INFORMATION: Clear individual warps.\r\n");
    ASSERT_GE(clear, 0);
    EXPECT_EQ(Find(lines, u"ERROR: No warp/blend information names a grid to clear.\r\n"), clear + 1);
}

TEST_F(DlgCmdLine, AClearInWhichEveryDisplayFailsFailsTheRun)
{
    WriteWall();
    // The first run applies maps so there is something to clear.
    ASSERT_EQ(RunCommandLine(kOpApplyAll | kOpClose, {Path("wall.wpx"), Path("wall.bmp")}), IDOK);
    theApp.Reset();
    ApplyDefaultSettings(theApp.m_settings);
    // Both the warp and the intensity call fail on every display, so the clear step fails as a
    // whole.
    for (const char* call : {"NvAPI_GPU_SetScanoutWarping", "NvAPI_GPU_SetScanoutIntensity"})
    {
        nvsim::FaultSpec fault;
        fault.call = call;
        fault.times = 0;
        nvsim::AddFault(fault);
    }
    EXPECT_EQ(RunCommandLine(kOpClearAll | kOpApplyAll | kOpClose, {Path("wall.wpx"), Path("wall.bmp")}), 3);
    const Lines lines = RunLines();
    const int result = Find(lines, u"             ClearWarpBlend() failed.\r");
    ASSERT_GE(result, 0);
    // The clear step's error follows its failed result line directly, and the run stops before the
    // apply steps.
    EXPECT_EQ(Find(lines, u"ERROR: No display could be cleared.\r\n"), result + 1);
    EXPECT_EQ(Find(lines, u"INFORMATION: Apply individual blends.\r\n"), -1);
    // The earlier maps are still in place because the clear never succeeded.
    EXPECT_TRUE(Warped(0x1001) && Blended(0x1001));
}
