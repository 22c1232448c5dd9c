/*
 * Tests a simulated module loader. `LoadLibraryA` and `LoadLibraryW` match a request to a
 * registered module whatever the case, folder or separators, with or without ".dll", and count
 * loads per module. `GetProcAddress` answers only while the module still has loads. The fixture
 * resets modules, DWM state, control-panel state and the asker before and after each test, so
 * every test starts from the built-in modules alone. `CompositionSession` loads the DWM module,
 * queries it and switches composition off, then switches it back on, and the tests read the DWM
 * switch log it leaves. The control-panel tests script the answers of the blocking-apps export and
 * check the order in which those answers are used.
 */
#include "platform/win/ControlPanel.h"
#include "platform/win/Dwm.h"
#include "platform/win/Modules.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class ModulesTest : public ::testing::Test
{
protected:
    // `TearDown` runs even after an `ASSERT` fails midway, so a failed test cannot leave
    // registrations, scripted answers or loads behind for the next one.
    void SetUp() override { ResetAll(); }
    void TearDown() override { ResetAll(); }
    static void ResetAll()
    {
        ResetModules();
        ResetDwm();
        ResetControlPanel();
        // With no asker, an unscripted call of the blocking-apps export returns
        // `kSliBlockingAppsNone`, which `BlockingAppsDialogAnswersInItsOrder` relies on.
        SetSliBlockingAppsAsker(nullptr, nullptr);
    }
};

// `Answer42` and `Answer7` return distinct values, so calling a found export shows which
// registration `GetProcAddress` resolved to.
int Answer42()
{
    return 42;
}

int Answer7()
{
    return 7;
}

TEST_F(ModulesTest, NamesAreFoundAsWindowsFindsThem)
{
    struct Case
    {
        const char* request;
        const char* module;  // null: must not load
    };
    // Every accepted spelling must give one load that `FreeLibrary` takes back to zero, so each
    // case starts at a count of 0. The null cases show that only an exact ".dll" or no extension
    // matches: "dwmapi." names a file without extension, and a trailing slash names a folder.
    const Case cases[] = {
        {"dwmapi.dll", kDwmModuleName},
        {"DWMAPI.DLL", kDwmModuleName},
        {"dwmapi", kDwmModuleName},
        {"C:\\Windows\\System32\\DwmApi.dll", kDwmModuleName},
        {"/usr/lib/dwmapi.dll", kDwmModuleName},
        {"/opt/NVIDIA Corporation/Display/nvui.dll", kControlPanelModuleName},
        {"C:\\Program Files\\NVIDIA Corporation\\Display\\NVUI.DLL", kControlPanelModuleName},
        {"dwmapi.", nullptr},  // a trailing dot: the file "dwmapi" without extension
        {"dwmapi.dl", nullptr},
        {"dwmapi.dll/", nullptr},
        {"unknown.dll", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        HMODULE h = LoadLibraryA(c.request);
        if (!c.module)
        {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        // A count of 1 rather than more also proves that the previous case released its load.
        EXPECT_EQ(GetModuleLoadCount(c.module), 1);
        EXPECT_TRUE(FreeLibrary(h));
        EXPECT_EQ(GetModuleLoadCount(c.module), 0);
    }
    // A null name fails instead of matching anything.
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST_F(ModulesTest, WideNamesLoadToo)
{
    // The wide path resolves to the same handle as the narrow bare name, so a handle belongs to
    // the module, not to the call. Two loads give a count of 2, and `TearDown`'s reset takes them
    // back.
    HMODULE h = LoadLibraryW(u"C:\\Windows\\System32\\DWMAPI.dll");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, LoadLibraryA("dwmapi.dll"));
    EXPECT_EQ(GetModuleLoadCount(kDwmModuleName), 2);
    EXPECT_EQ(LoadLibraryW(u"\u00e9.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
}

// Module names match whatever their case, but export names must match exactly. An export of
// another module, an ordinal (a small integer passed as the name), a null handle and an unknown
// handle all give null.
TEST_F(ModulesTest, ExportsAreCaseSensitiveAndLiveOnlyWhileLoaded)
{
    HMODULE h = LoadLibraryA("dwmapi.dll");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetProcAddress(h, "DwmEnableComposition"), ToFarProc(&DwmEnableComposition));
    EXPECT_EQ(GetProcAddress(h, "DwmIsCompositionEnabled"), ToFarProc(&DwmIsCompositionEnabled));
    EXPECT_EQ(GetProcAddress(h, "dwmenablecomposition"), nullptr);
    EXPECT_EQ(GetProcAddress(h, "ShowSLIBlockingAppsDlg"), nullptr);
    EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(uintptr_t{1})), nullptr);  // ordinal
    EXPECT_EQ(GetProcAddress(nullptr, "DwmEnableComposition"), nullptr);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(uintptr_t{0x1234}), "DwmEnableComposition"), nullptr);

    // The second load returns the same handle and adds a load, so the first `FreeLibrary` leaves
    // one and the exports stay reachable. After the second, the handle is dead and freeing it
    // again fails.
    HMODULE again = LoadLibraryA("DwmApi");
    EXPECT_EQ(again, h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_NE(GetProcAddress(h, "DwmEnableComposition"), nullptr);  // one reference left
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(GetProcAddress(h, "DwmEnableComposition"), nullptr);
    EXPECT_FALSE(FreeLibrary(h));
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST_F(ModulesTest, RegisteredModulesAndReplacedExports)
{
    // Registering an export under a bare name creates the module; it then reports as registered
    // under "extra.dll" and loads from any folder.
    RegisterModuleExport("Extra", "Answer", ToFarProc(&Answer42));
    EXPECT_TRUE(IsModuleRegistered("extra.dll"));
    HMODULE extra = LoadLibraryA("/any/folder/EXTRA.DLL");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(FromFarProc<int()>(GetProcAddress(extra, "Answer"))(), 42);

    // A module registered under a path answers that path and wins over the bare name there.
    RegisterModuleExport("/sim/extra.dll", "Answer", ToFarProc(&Answer7));
    // Backslashes and upper case still match the module registered as "/sim/extra.dll", which is a
    // separate module with its own handle and its own `Answer`.
    HMODULE byPath = LoadLibraryA("\\SIM\\Extra.dll");
    ASSERT_NE(byPath, nullptr);
    EXPECT_NE(byPath, extra);
    EXPECT_EQ(FromFarProc<int()>(GetProcAddress(byPath, "Answer"))(), 7);
    // A folder with no module registered at that path falls back to the bare-name module.
    EXPECT_EQ(LoadLibraryA("/other/extra.dll"), extra);

    // Replacing and removing an export of a built-in module, then restoring it.
    RegisterModuleExport(kDwmModuleName, "DwmEnableComposition", ToFarProc(&Answer42));
    // Registering a null function removes that export from the built-in module.
    RegisterModuleExport(kDwmModuleName, "DwmIsCompositionEnabled", nullptr);
    HMODULE dwm = LoadLibraryA("dwmapi.dll");
    EXPECT_EQ(GetProcAddress(dwm, "DwmEnableComposition"), ToFarProc(&Answer42));
    EXPECT_EQ(GetProcAddress(dwm, "DwmIsCompositionEnabled"), nullptr);
    // `RestoreBuiltinModule` accepts the name without extension and in any case. The restored
    // exports show through the handle opened before the restore.
    EXPECT_TRUE(RestoreBuiltinModule("DWMAPI"));
    EXPECT_EQ(GetProcAddress(dwm, "DwmEnableComposition"), ToFarProc(&DwmEnableComposition));
    EXPECT_EQ(GetProcAddress(dwm, "DwmIsCompositionEnabled"), ToFarProc(&DwmIsCompositionEnabled));
    EXPECT_EQ(GetModuleLoadCount(kDwmModuleName), 1);  // restoring keeps the loads
    // Only built-in modules can be restored; a registered extra one gives false.
    EXPECT_FALSE(RestoreBuiltinModule("extra.dll"));
}

TEST_F(ModulesTest, AbsentAndUnregisteredModules)
{
    HMODULE loaded = LoadLibraryA("dwmapi.dll");
    ASSERT_NE(loaded, nullptr);
    // Marking the module absent stops new loads but leaves the existing load and its exports
    // working.
    SetModulePresent("dwmapi.dll", false);
    EXPECT_FALSE(IsModulePresent("dwmapi.dll"));
    EXPECT_EQ(LoadLibraryA("dwmapi.dll"), nullptr);
    // A handle loaded before keeps working, as a loaded library does.
    EXPECT_NE(GetProcAddress(loaded, "DwmEnableComposition"), nullptr);
    EXPECT_TRUE(FreeLibrary(loaded));
    SetModulePresent("dwmapi.dll", true);
    EXPECT_NE(LoadLibraryA("dwmapi.dll"), nullptr);

    // Unregistering a built-in makes every load of it fail until `ResetModules` registers the
    // built-ins again, as checked below.
    UnregisterModule(kControlPanelModuleName);
    EXPECT_FALSE(IsModuleRegistered(kControlPanelModuleName));
    EXPECT_EQ(LoadLibraryA("nvui.dll"), nullptr);

    // A reset brings back the built-ins and invalidates every handle.
    HMODULE before = LoadLibraryA("dwmapi.dll");
    ResetModules();
    EXPECT_EQ(GetModuleLoadCount(kDwmModuleName), 0);
    EXPECT_EQ(GetProcAddress(before, "DwmEnableComposition"), nullptr);
    EXPECT_FALSE(FreeLibrary(before));
    EXPECT_NE(LoadLibraryA("nvui.dll"), nullptr);
}

// The start and end of a session: switch composition off when it is on, and back on at the end.
struct CompositionSession
{
    // `dwm` holds one load from `Start` until `End`, which is why the composition test expects a
    // count of 0 after `End`.
    HMODULE dwm = nullptr;
    PFN_DwmEnableComposition enable = nullptr;
    PFN_DwmIsCompositionEnabled isEnabled = nullptr;
    // `disabled` becomes true only when composition was on and switching it off succeeded, so
    // `End` switches back on only what `Start` switched off.
    bool disabled = false;

    // Any failed step makes `Start` stop quietly, leaving `disabled` false. Nothing is switched
    // then, which the table of cases below checks.
    void Start()
    {
        dwm = LoadLibraryA("dwmapi.dll");
        if (!dwm)
            return;
        enable = FromFarProc<HRESULT(UINT)>(GetProcAddress(dwm, "DwmEnableComposition"));
        isEnabled = FromFarProc<HRESULT(BOOL*)>(GetProcAddress(dwm, "DwmIsCompositionEnabled"));
        BOOL on = FALSE;
        // `&&` keeps the steps in order: query only when both exports were found, and disable only
        // when the query succeeded and reported composition on.
        if (enable && isEnabled && SUCCEEDED(isEnabled(&on)) && on && SUCCEEDED(enable(DWM_EC_DISABLECOMPOSITION)))
            disabled = true;
    }
    void End()
    {
        // `enable` is non-null here, because `disabled` is set only after `enable` was called
        // successfully.
        if (disabled)
            enable(DWM_EC_ENABLECOMPOSITION);
        if (dwm)
            FreeLibrary(dwm);
    }
};

TEST_F(ModulesTest, CompositionSwitchesOffAndBackOn)
{
    CompositionSession s;
    s.Start();
    EXPECT_TRUE(s.disabled);
    EXPECT_FALSE(DwmGetCompositionState());
    s.End();
    EXPECT_TRUE(DwmGetCompositionState());
    // The log holds exactly the off switch from `Start` and the on switch from `End`, in that
    // order.
    ASSERT_EQ(DwmSwitches().size(), 2u);
    EXPECT_EQ(DwmSwitches()[0].action, DWM_EC_DISABLECOMPOSITION);
    EXPECT_EQ(DwmSwitches()[1].action, DWM_EC_ENABLECOMPOSITION);
    EXPECT_EQ(GetModuleLoadCount(kDwmModuleName), 0);
}

TEST_F(ModulesTest, CompositionLeftAloneWhenItCannotBeSwitched)
{
    struct Case
    {
        const char* name;
        void (*arrange)();
        // A failed switch is still logged, so "switch fails" counts 1 call while composition stays
        // on.
        int switches;      // DwmEnableComposition calls made
        bool finalState;
    };
    const Case cases[] = {
        {"already off", [] { DwmSetCompositionState(false); }, 0, false},
        {"module absent", [] { DwmSetModulePresent(false); }, 0, true},
        {"an export missing", [] { DwmSetExportPresent("DwmIsCompositionEnabled", false); }, 0, true},
        {"query fails", [] { DwmSetIsEnabledResult(E_FAIL); }, 0, true},
        {"switch fails", [] { DwmSetEnableResult(E_FAIL); }, 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // `ResetDwm` runs in each case because each `arrange` changes DWM state that would
        // otherwise carry into the next case.
        ResetDwm();
        c.arrange();
        CompositionSession s;
        s.Start();
        s.End();
        EXPECT_FALSE(s.disabled);
        EXPECT_EQ((int)DwmSwitches().size(), c.switches);
        EXPECT_EQ(DwmGetCompositionState(), c.finalState);
    }
}

TEST_F(ModulesTest, CompositionCallsCheckTheirArguments)
{
    // 7 is neither `TRUE` nor `FALSE`, so any write to `on` would show.
    BOOL on = 7;
    DwmSetIsEnabledResult(E_FAIL);
    EXPECT_EQ(DwmIsCompositionEnabled(&on), E_FAIL);
    EXPECT_EQ(on, 7);  // untouched on failure
    DwmSetIsEnabledResult(S_OK);
    EXPECT_EQ(DwmIsCompositionEnabled(nullptr), E_INVALIDARG);
    // The call count includes the call rejected for a null pointer.
    EXPECT_EQ(DwmIsEnabledCallCount(), 2);

    // This action value is rejected with `E_INVALIDARG` and leaves composition on.
    EXPECT_EQ(DwmEnableComposition(2), E_INVALIDARG);
    EXPECT_TRUE(DwmGetCompositionState());
    DwmSetEnableResult(E_FAIL);
    EXPECT_EQ(DwmEnableComposition(DWM_EC_DISABLECOMPOSITION), E_FAIL);
    EXPECT_TRUE(DwmGetCompositionState());
    // Both the rejected call and the failed disable are logged, so the log has two entries and the
    // second carries `E_FAIL`.
    ASSERT_EQ(DwmSwitches().size(), 2u);
    EXPECT_EQ(DwmSwitches()[1].result, E_FAIL);
}

int AskerAnswer(void* context)
{
    // Counts each call through `context`, so the test can tell when the asker was used.
    ++*static_cast<int*>(context);
    return kSliBlockingAppsCancelled;
}

TEST_F(ModulesTest, BlockingAppsDialogAnswersInItsOrder)
{
    HMODULE cpl = LoadLibraryA("/opt/NVIDIA Corporation/Display/nvui.dll");
    ASSERT_NE(cpl, nullptr);
    auto* show = FromFarProc<int()>(GetProcAddress(cpl, "ShowSLIBlockingAppsDlg"));
    ASSERT_NE(show, nullptr);

    // Answers come in this order: queued answers first, oldest first, then the fixed answer, then
    // the asker, and `kSliBlockingAppsNone` when none of these is set.
    EXPECT_EQ(show(), kSliBlockingAppsNone);  // nothing scripted, no asker

    int asked = 0;
    SetSliBlockingAppsAsker(&AskerAnswer, &asked);
    EXPECT_EQ(show(), kSliBlockingAppsCancelled);
    EXPECT_EQ(asked, 1);

    ControlPanelSetFixedAnswer(kSliBlockingAppsIgnored);
    ControlPanelQueueAnswer(0);
    ControlPanelQueueAnswer(3);
    // Trace: the queue gives 0 and then 3, the fixed answer gives `kSliBlockingAppsIgnored`, and
    // after clearing it the asker answers, making `asked` 2. That is six calls in all.
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(show(), 3);
    EXPECT_EQ(show(), kSliBlockingAppsIgnored);
    ControlPanelClearFixedAnswer();
    EXPECT_EQ(show(), kSliBlockingAppsCancelled);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ControlPanelCallCount(), 6);

    // A reset drops the script but keeps the dialog layer's asker.
    ControlPanelQueueAnswer(9);
    // The reset drops the queued 9 and the call count, but the asker stays, so the next call is
    // cancelled rather than 9.
    ResetControlPanel();
    EXPECT_EQ(ControlPanelCallCount(), 0);
    EXPECT_EQ(show(), kSliBlockingAppsCancelled);
    FreeLibrary(cpl);
}

TEST_F(ModulesTest, BlockingAppsLibraryMayLackItsExportOrBeMissing)
{
    // Without its export the module still loads, but `GetProcAddress` finds nothing;
    // `ResetControlPanel` brings back both the export and the module.
    ControlPanelSetExportPresent(false);
    HMODULE cpl = LoadLibraryA("nvui.dll");
    ASSERT_NE(cpl, nullptr);
    EXPECT_EQ(GetProcAddress(cpl, "ShowSLIBlockingAppsDlg"), nullptr);
    FreeLibrary(cpl);

    ControlPanelSetModulePresent(false);
    EXPECT_EQ(LoadLibraryA("nvui.dll"), nullptr);
    ResetControlPanel();
    cpl = LoadLibraryA("nvui.dll");
    EXPECT_NE(GetProcAddress(cpl, "ShowSLIBlockingAppsDlg"), nullptr);
    FreeLibrary(cpl);
}

}  // namespace
