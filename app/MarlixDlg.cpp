// The main dialog's frame: start-up, shut-down, message routing, the enabling rules, the
// services every operation uses, the refresh and the commit handlers of the numeric edits.
#include "app/MarlixDlg.h"

#include "app/AboutDlg.h"
#include "app/DialogHelpers.h"
#include "app/MarlixApp.h"
#include "engine/Report.h"
#include "platform/afx/afxhost.h"
#include "platform/win/CodePage.h"
#include "platform/win/Format.h"
#include "platform/win/SysTime.h"
#include "warpblend/WarpMesh.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace
{

// Passed to AddText by BeginOperation, so it goes through AddLines like any other multi-line text;
// the blank lines pad the notice above and below its line.
const WCHAR kWaitingNotice[] = u" \r\n \r\n    please wait ...\r\n \r\n \r\n";
const WCHAR kRule[] = u"________________________________________________________________\r\n \r\n";

// Writes the value and sets the bit only when they differ, so the change masks record real changes
// only: storing 1 over a stored 1 leaves `changed` untouched, while storing 0 over it sets `bit`.
void StoreIfChanged(int32_t& stored, int32_t value, uint32_t& changed, uint32_t bit)
{
    if (stored != value)
    {
        stored = value;
        changed |= bit;
    }
}
} // namespace

// Each edit's kill-focus handler commits its number. PreTranslateMessage also passes the same
// handlers to StepNumericEdit, so a commit can come from either route.
BEGIN_MESSAGE_MAP(CMarlixDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_DESTROY()
ON_BN_CLICKED(IDC_BTN_SAVE_SNAPSHOT, &CMarlixDlg::OnBnClickedSaveSnapshot)
ON_BN_CLICKED(IDC_BTN_LOAD_SNAPSHOT, &CMarlixDlg::OnBnClickedLoadSnapshot)
ON_BN_CLICKED(IDC_BTN_REFRESH, &CMarlixDlg::OnBnClickedRefresh)
ON_BN_CLICKED(IDC_BTN_APPLY_SNAPSHOT, &CMarlixDlg::OnBnClickedApplySnapshot)
ON_BN_CLICKED(IDC_BTN_SAVE_LOG, &CMarlixDlg::OnBnClickedSaveLog)
ON_EN_KILLFOCUS(IDC_EDIT_WAIT_TIME, &CMarlixDlg::OnEnKillfocusWaitTime)
ON_BN_CLICKED(IDC_BTN_APPLY_WARPBLEND, &CMarlixDlg::OnBnClickedApplyWarpBlend)
ON_BN_CLICKED(IDC_BTN_CLEAR_FEATURE, &CMarlixDlg::OnBnClickedClearFeature)
ON_EN_KILLFOCUS(IDC_EDIT_TESSELATION, &CMarlixDlg::OnEnKillfocusTesselation)
ON_BN_CLICKED(IDC_BTN_RESET_OVERLAP, &CMarlixDlg::OnBnClickedResetOverlap)
ON_EN_KILLFOCUS(IDC_EDIT_OVERLAP_H, &CMarlixDlg::OnEnKillfocusOverlapH)
ON_EN_KILLFOCUS(IDC_EDIT_OVERLAP_V, &CMarlixDlg::OnEnKillfocusOverlapV)
ON_BN_CLICKED(IDC_BTN_SET_OVERLAP, &CMarlixDlg::OnBnClickedSetOverlap)
ON_CBN_SELCHANGE(IDC_COMBO_GRID, &CMarlixDlg::OnCbnSelchangeGrid)
ON_BN_CLICKED(IDC_BTN_CLEAR_LOG, &CMarlixDlg::OnBnClickedClearLog)
ON_EN_KILLFOCUS(IDC_EDIT_OVERLAP_CORR_H, &CMarlixDlg::OnEnKillfocusOverlapCorrH)
ON_EN_KILLFOCUS(IDC_EDIT_OVERLAP_CORR_V, &CMarlixDlg::OnEnKillfocusOverlapCorrV)
ON_BN_CLICKED(IDC_BTN_RESET_ALL, &CMarlixDlg::OnBnClickedResetAll)
ON_BN_CLICKED(IDC_BTN_CREATE_GFD, &CMarlixDlg::OnBnClickedCreateGfd)
ON_BN_CLICKED(IDC_BTN_APPLY_GFD, &CMarlixDlg::OnBnClickedApplyGfd)
END_MESSAGE_MAP()

CMarlixDlg::CMarlixDlg(CWnd* pParent) : CDialog(IDD_MARLIX_DIALOG, pParent)
{
    // The report buffer is set up before anything can log into it. The overlap values stay 0 until
    // OnCbnSelchangeGrid reads a grid's layout.
    m_hIcon = AfxLoadIcon(IDR_MAINFRAME);
    InitTextBuffer(m_report);
    m_nOverlapH = 0;
    m_nOverlapV = 0;
}

CMarlixDlg::~CMarlixDlg()
{
    // OnDestroy has normally run ReleaseAll already. This second call meets two empty setups and a
    // freshly built manager, so it has nothing left to do.
    ReleaseAll();
}

void CMarlixDlg::DoDataExchange(CDataExchange* pDX)
{
    // Binds every member control to its dialog item. CDialog::OnInitDialog runs this exchange, so
    // no member control may be used before that base call.
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_BTN_SAVE_LOG, m_btnSaveLog);
    DDX_Control(pDX, IDC_BTN_CLEAR_LOG, m_btnClearLog);
    DDX_Control(pDX, IDC_BTN_REFRESH, m_btnRefresh);
    DDX_Control(pDX, IDC_BTN_SAVE_SNAPSHOT, m_btnSaveSnapshot);
    DDX_Control(pDX, IDC_BTN_LOAD_SNAPSHOT, m_btnLoadSnapshot);
    DDX_Control(pDX, IDC_BTN_APPLY_SNAPSHOT, m_btnApplySnapshot);
    DDX_Control(pDX, IDC_BTN_RESET_OVERLAP, m_btnResetOverlap);
    DDX_Control(pDX, IDC_BTN_SET_OVERLAP, m_btnSetOverlap);
    DDX_Control(pDX, IDC_BTN_RESET_ALL, m_btnResetAll);
    DDX_Control(pDX, IDC_EDIT_OVERLAP_H, m_editOverlapH);
    DDX_Control(pDX, IDC_EDIT_OVERLAP_V, m_editOverlapV);
    DDX_Control(pDX, IDC_CHK_COMMON_WARNINGS, m_chkCommonWarnings);
    DDX_Control(pDX, IDC_CHK_DRIVER_RELOAD, m_chkDriverReload);
    DDX_Control(pDX, IDC_CHK_FORCE_OS_MODE_ENUM, m_chkForceOsModeEnum);
    DDX_Control(pDX, IDC_CHK_BEST_PERFORMANCE_TOPO, m_chkBestPerformanceTopo);
    DDX_Control(pDX, IDC_CHK_ALLOW_INVALID_CONFIG, m_chkAllowInvalidConfig);
    DDX_Control(pDX, IDC_CHK_SAVE_TO_PERSISTENCE, m_chkSaveToPersistence);
    DDX_Control(pDX, IDC_CHK_CURRENT_TOPO, m_chkCurrentTopo);
    DDX_Control(pDX, IDC_CHK_NO_DRIVER_RELOAD, m_chkNoDriverReload);
    DDX_Control(pDX, IDC_CHK_COMPLETE_NEW_CONFIG, m_chkCompleteNewConfig);
    DDX_Control(pDX, IDC_CHK_SIMPLE_TRIANGULATION, m_chkSimpleTriangulation);
    DDX_Control(pDX, IDC_CHK_NO_WARP_SCALING, m_chkNoWarpScaling);
    DDX_Control(pDX, IDC_CHK_IMMEDIATE_DATA_REFRESH, m_chkImmediateDataRefresh);
    DDX_Control(pDX, IDC_COMBO_GRID, m_comboGrid);
    DDX_Control(pDX, IDC_EDIT_WAIT_TIME, m_editWaitTime);
    DDX_Control(pDX, IDC_EDIT_TESSELATION, m_editTesselation);
    DDX_Control(pDX, IDC_COMBO_ROTATE_DISPLAY, m_comboRotateDisplay);
    DDX_Control(pDX, IDC_COMBO_ROTATE_GRID, m_comboRotateGrid);
    DDX_Control(pDX, IDC_EDIT_OVERLAP_CORR_H, m_editOverlapCorrH);
    DDX_Control(pDX, IDC_EDIT_OVERLAP_CORR_V, m_editOverlapCorrV);
    DDX_Control(pDX, IDC_CHK_FEATURE_WARP, m_chkFeatureWarp);
    DDX_Control(pDX, IDC_CHK_FEATURE_BLEND, m_chkFeatureBlend);
    DDX_Control(pDX, IDC_BTN_APPLY_WARPBLEND, m_btnApplyWarpBlend);
    DDX_Control(pDX, IDC_BTN_CLEAR_FEATURE, m_btnClearFeature);
    DDX_Control(pDX, IDC_BTN_CREATE_GFD, m_btnCreateGfd);
    DDX_Control(pDX, IDC_BTN_APPLY_GFD, m_btnApplyGfd);
    DDX_Control(pDX, IDC_LIST_LOG, m_listLog);
}

BOOL CMarlixDlg::OnInitDialog()
{
    // Must come first: it attaches the member controls that the rest of this method fills and
    // enables.
    CDialog::OnInitDialog();

    // The About entry is added only when its string resource loads and is not empty, so a missing
    // resource just leaves the system menu as it was.
    if (CMenu* menu = GetSystemMenu(FALSE))
    {
        CString about;
        if (about.LoadString(IDS_ABOUTBOX) && !about.IsEmpty())
        {
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    int32_t status = 0;
    // On success the live configuration is read at once through the Refresh handler. On failure
    // the manager stays uninitialised, and EnableControls keeps every operation control off.
    if (m_manager.Initialize(&status))
    {
        AddNotice(u"NV API was initialized");
        OnBnClickedRefresh();
    }
    else
    {
        // Zero-filled so that the text stays terminated. A non-zero result from
        // NvAPI_GetErrorMessage means it gave no text, and the first character is cleared.
        NvAPI_ShortString text = {};
        if (NvAPI_GetErrorMessage(status, text) != 0)
            text[0] = 0;
        // The driver's texts are in its library: without it there is none, and the reason is ours.
        if (text[0])
            LogPrintf(u"Could not initialize NV API \"%S\"", text);
        else if (status == NVAPI_LIBRARY_NOT_FOUND)
            LogPrintf(u"Could not initialize NV API \"\": the driver's library was not found (status %d)", status);
        else
            LogPrintf(u"Could not initialize NV API \"\": the driver gives no text for status %d", status);
    }

    // The item data carries the rotation code, and "current" (4) is added first. RotationOf
    // returns 4 when nothing is selected, and SelectRotation falls back to index 0, so both
    // defaults mean "current".
    static const struct
    {
        const WCHAR* text;
        int32_t code;
    } kRotations[] = {
        {u"current", 4}, {u"0\u00B0", 0}, {u"90\u00B0", 1}, {u"180\u00B0", 2}, {u"270\u00B0", 3}};
    // Both rotation combos get the same five items in the same order. A negative AddString result
    // means no item was added, so no item data is set.
    for (CComboBox* combo : {&m_comboRotateDisplay, &m_comboRotateGrid})
        for (const auto& r : kRotations)
        {
            const int index = combo->AddString(r.text);
            if (index >= 0)
                combo->SetItemData(index, static_cast<DWORD_PTR>(r.code));
        }

    // Runs after the combos are filled, so that SelectRotation finds the stored codes among their
    // items.
    UpdateControlsFromSettings();
    EnableControls(TRUE);

    // Posted rather than run here, so the operations run from the dialog's message loop after
    // OnInitDialog has returned. PreTranslateMessage catches the message.
    if (theApp.m_cmdLine.operations != 0)
        PostMessage(WM_RUN_COMMAND_LINE, 0, 0);
    return TRUE;
}

BOOL CMarlixDlg::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg)
    {
        // Each entry pairs an edit with its commit handler and its step, for example 100 for the
        // wait time and 10 for the overlaps. StepNumericEdit receives all three.
        struct NumericEdit
        {
            CEdit* edit;
            void (CMarlixDlg::*commit)();
            int32_t step;
        };
        const NumericEdit edits[] = {
            {&m_editWaitTime, &CMarlixDlg::OnEnKillfocusWaitTime, 100},
            {&m_editTesselation, &CMarlixDlg::OnEnKillfocusTesselation, 1},
            {&m_editOverlapCorrH, &CMarlixDlg::OnEnKillfocusOverlapCorrH, 1},
            {&m_editOverlapCorrV, &CMarlixDlg::OnEnKillfocusOverlapCorrV, 1},
            {&m_editOverlapH, &CMarlixDlg::OnEnKillfocusOverlapH, 10},
            {&m_editOverlapV, &CMarlixDlg::OnEnKillfocusOverlapV, 10},
        };
        for (const NumericEdit& e : edits)
            if (e.edit->m_hWnd && pMsg->hwnd == e.edit->m_hWnd)
            {
                // A true result means StepNumericEdit handled the message, so it is eaten and
                // never reaches the edit.
                if (StepNumericEdit(pMsg, e.edit, this, static_cast<NumericEditCommit>(e.commit), e.step))
                    return TRUE;
                break;
            }
        // Handled here instead of in the message map, and only when the message is aimed at the
        // dialog itself. Returning TRUE keeps it from being dispatched.
        if (pMsg->message == WM_RUN_COMMAND_LINE && pMsg->hwnd == m_hWnd)
        {
            // The guard object lives for the whole command-line run and ends when this block
            // returns.
            const CReturnFreedMemoryAtEnd returnFreed;
            RunCommandLineOperations();
            return TRUE;
        }
    }
    return CDialog::PreTranslateMessage(pMsg);
}

void CMarlixDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // Windows uses the low four bits of system command IDs itself, so they are masked off before
    // the comparison.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX)
    {
        CAboutDlg about;
        about.DoModal();
    }
    else
        CDialog::OnSysCommand(nID, lParam);
}

void CMarlixDlg::OnPaint()
{
    if (IsIconic())
    {
        // When minimised, the icon is drawn centred in the client area. For a 36-pixel width and a
        // 32-pixel icon, x = (36 - 32 + 1) / 2 = 2.
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        CRect rect;
        GetClientRect(&rect);
        const int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    }
    else
        CDialog::OnPaint();
}

HCURSOR CMarlixDlg::OnQueryDragIcon()
{
    // HICON and HCURSOR are handle types that Windows treats alike, so the dialog's icon doubles
    // as the drag image.
    return static_cast<HCURSOR>(m_hIcon);
}

void CMarlixDlg::OnDestroy()
{
    // The checkboxes and rotation combos are read back while the controls still exist, before
    // ReleaseAll and the base class destroy the window.
    UpdateSettingsFromControls();
    ReleaseAll();
    CDialog::OnDestroy();
}

void CMarlixDlg::ReleaseAll()
{
    // Each setup ends with a zeroed header, so its validMask is 0. EnableControls and
    // FillGridCombo then treat both setups as empty.
    for (CDisplaySetup* setup : {&m_liveSetup, &m_snapshotSetup})
    {
        setup->header.validMask = kSectionAll;
        setup->ClearSections(kSectionAll);
        std::memset(&setup->header, 0, sizeof(setup->header));
    }
    // The manager's end: unload, free the libraries, composition back on; then a fresh
    // uninitialised manager, so that a second end finds nothing to do.
    m_manager.~CNvDisplayManager();
    // m_manager is a member, so the compiler runs its destructor again when the dialog is
    // destroyed. Rebuilding it here means that later run, and any later ReleaseAll, meets a valid
    // object.
    new (&m_manager) CNvDisplayManager();
    // The report buffer and both remembered paths are emptied, so a second call finds nothing to
    // free.
    Release(m_report);
    m_strLogPath.Empty();
    m_strSnapshotPath.Empty();
}

// ---------------------------------------------------------------------------------------------
// Settings and controls

int32_t CMarlixDlg::RotationOf(const CComboBox& combo)
{
    const int sel = combo.GetCurSel();
    // An out-of-range selection, including -1 for none, gives 4, which is the "current" code.
    if (sel < 0 || sel >= combo.GetCount())
        return 4;
    return static_cast<int32_t>(combo.GetItemData(sel));
}

void CMarlixDlg::SelectRotation(CComboBox& combo, int32_t value)
{
    const int count = combo.GetCount();
    // Selects the first item whose data equals the code. An unknown value, such as 7, matches
    // nothing and selects item 0, which is "current" as OnInitDialog fills the combos.
    for (int i = 0; i < count; ++i)
        if (static_cast<int32_t>(combo.GetItemData(i)) == value)
        {
            combo.SetCurSel(i);
            return;
        }
    combo.SetCurSel(0);
}

BOOL CMarlixDlg::UpdateControlsFromSettings()
{
    const CAppSettings& s = theApp.m_settings;
    CString text;
    // Precision 1 prints at least one digit, so 0 shows as "0" and -5 as "-5".
    text.Format(u"%.1i", s.tmWait);
    m_editWaitTime.SetWindowText(text);
    text.Format(u"%.1i", s.qTesselate);
    m_editTesselation.SetWindowText(text);
    text.Format(u"%.1i", s.corrOverlapH);
    m_editOverlapCorrH.SetWindowText(text);
    text.Format(u"%.1i", s.corrOverlapV);
    m_editOverlapCorrV.SetWindowText(text);

    // The stored int32 flags go straight to SetCheck. UpdateSettingsFromControls maps the check
    // states back to 0 or 1.
    m_chkSimpleTriangulation.SetCheck(s.bUseSimpleTriangulation);
    m_chkNoWarpScaling.SetCheck(s.bNoWarpScaling);
    m_chkImmediateDataRefresh.SetCheck(s.bImmediateDataRefresh);
    m_chkFeatureWarp.SetCheck(s.bFeatureWarp);
    m_chkFeatureBlend.SetCheck(s.bFeatureBlend);

    SelectRotation(m_comboRotateDisplay, s.tRotateDisplay);
    SelectRotation(m_comboRotateGrid, s.tRotateGrid);

    m_chkDriverReload.SetCheck(s.bApiDriverReload);
    m_chkForceOsModeEnum.SetCheck(s.bApiForceOSModeEnum);
    m_chkSaveToPersistence.SetCheck(s.bApiSaveToPersistence);
    m_chkCompleteNewConfig.SetCheck(s.bApiCompleteNewConfig);
    m_chkCommonWarnings.SetCheck(s.bApiCommonWarnings);
    m_chkBestPerformanceTopo.SetCheck(s.bApiBestPerformanceTopo);
    m_chkAllowInvalidConfig.SetCheck(s.bApiAllowInvalidConfig);
    m_chkCurrentTopo.SetCheck(s.bApiCurrentTopo);
    m_chkNoDriverReload.SetCheck(s.bApiNoDriverReload);
    return TRUE;
}

BOOL CMarlixDlg::UpdateSettingsFromControls()
{
    CAppSettings& s = theApp.m_settings;
    // Any positive check state, including the indeterminate state 2, counts as 1. This keeps the
    // compared values in the same 0/1 range as the stored flags.
    auto check = [](const CButton& b) { return b.GetCheck() > 0 ? 1 : 0; };
    // Only checkboxes and rotation combos are read here. The numeric edits reach the settings
    // through their kill-focus handlers instead.
    StoreIfChanged(s.bUseSimpleTriangulation, check(m_chkSimpleTriangulation), s.changedCommon,
                   kSetSimpleTriangulation);
    StoreIfChanged(s.bNoWarpScaling, check(m_chkNoWarpScaling), s.changedCommon, kSetNoWarpScaling);
    StoreIfChanged(s.bImmediateDataRefresh, check(m_chkImmediateDataRefresh), s.changedCommon,
                   kSetImmediateDataRefresh);
    StoreIfChanged(s.bFeatureWarp, check(m_chkFeatureWarp), s.changedCommon, kSetFeatureWarp);
    StoreIfChanged(s.bFeatureBlend, check(m_chkFeatureBlend), s.changedCommon, kSetFeatureBlend);
    StoreIfChanged(s.tRotateDisplay, RotationOf(m_comboRotateDisplay), s.changedCommon, kSetRotateDisplay);
    StoreIfChanged(s.tRotateGrid, RotationOf(m_comboRotateGrid), s.changedCommon, kSetRotateGrid);

    // The driver-call options keep a change mask of their own, changedApi, apart from
    // changedCommon.
    StoreIfChanged(s.bApiDriverReload, check(m_chkDriverReload), s.changedApi, kSetApiDriverReload);
    StoreIfChanged(s.bApiForceOSModeEnum, check(m_chkForceOsModeEnum), s.changedApi, kSetApiForceOSModeEnum);
    StoreIfChanged(s.bApiSaveToPersistence, check(m_chkSaveToPersistence), s.changedApi,
                   kSetApiSaveToPersistence);
    StoreIfChanged(s.bApiCompleteNewConfig, check(m_chkCompleteNewConfig), s.changedApi,
                   kSetApiCompleteNewConfig);
    StoreIfChanged(s.bApiCommonWarnings, check(m_chkCommonWarnings), s.changedApi, kSetApiCommonWarnings);
    StoreIfChanged(s.bApiBestPerformanceTopo, check(m_chkBestPerformanceTopo), s.changedApi,
                   kSetApiBestPerformanceTopo);
    StoreIfChanged(s.bApiAllowInvalidConfig, check(m_chkAllowInvalidConfig), s.changedApi,
                   kSetApiAllowInvalidConfig);
    StoreIfChanged(s.bApiCurrentTopo, check(m_chkCurrentTopo), s.changedApi, kSetApiCurrentTopo);
    StoreIfChanged(s.bApiNoDriverReload, check(m_chkNoDriverReload), s.changedApi, kSetApiNoDriverReload);
    return TRUE;
}

BOOL CMarlixDlg::EnableControls(BOOL bOn)
{
    // bOn FALSE turns off every listed control, as BeginOperation does, whatever the masks say. An
    // uninitialised manager does the same.
    const bool a = bOn && m_manager.initialized;
    const uint32_t m = m_liveSetup.header.validMask;
    const uint32_t s = m_snapshotSetup.header.validMask;
    const bool gridSelected =
        m_comboGrid.GetCurSel() >= 0 && m_comboGrid.GetCurSel() < m_comboGrid.GetCount();

    // Each control appears in exactly one row, so no later row overrides an earlier one. The log
    // buttons and the log list are in no row and stay usable during an operation.
    const struct
    {
        bool on;
        std::initializer_list<CWnd*> controls;
    } rows[] = {
        {a,
         {&m_btnRefresh, &m_btnLoadSnapshot, &m_editWaitTime, &m_chkCommonWarnings, &m_chkDriverReload,
          &m_chkForceOsModeEnum, &m_chkBestPerformanceTopo, &m_chkAllowInvalidConfig, &m_chkSaveToPersistence,
          &m_chkCurrentTopo, &m_chkNoDriverReload, &m_chkCompleteNewConfig, &m_chkSimpleTriangulation,
          &m_chkNoWarpScaling, &m_chkImmediateDataRefresh}},
        {a && m != 0, {&m_btnSaveSnapshot, &m_btnResetAll}},
        {a && s != 0, {&m_btnApplySnapshot}},
        {a && (m & 0xF) == 0xF,
         {&m_btnApplyWarpBlend, &m_editTesselation, &m_comboRotateDisplay, &m_comboRotateGrid,
          &m_editOverlapCorrH, &m_editOverlapCorrV}},
        {a && (m & 0x8) != 0, {&m_btnClearFeature, &m_chkFeatureWarp, &m_chkFeatureBlend}},
        {a && (m & 0x7) == 0x7, {&m_btnCreateGfd, &m_btnApplyGfd}},
        {a && m != 0 && gridSelected,
         {&m_comboGrid, &m_editOverlapH, &m_editOverlapV, &m_btnResetOverlap, &m_btnSetOverlap}},
    };
    for (const auto& row : rows)
        for (CWnd* w : row.controls)
            w->EnableWindow(row.on ? TRUE : FALSE);
    return TRUE;
}

void CMarlixDlg::GetApplyOptions(uint32_t* options)
{
    // A null pointer is ignored. Otherwise the result is rebuilt from zero, one bit per checked
    // box. The warnings, triangulation, scaling and refresh boxes add no bit here.
    if (!options)
        return;
    *options = 0;
    const struct
    {
        const CButton* box;
        uint32_t bit;
    } bits[] = {
        {&m_chkForceOsModeEnum, kOptForceOsModeEnum},       {&m_chkDriverReload, kOptAllowDriverReload},
        {&m_chkSaveToPersistence, kOptSaveToPersistence},   {&m_chkBestPerformanceTopo, kOptMaxPerformance},
        {&m_chkAllowInvalidConfig, kOptAllowInvalidConfig}, {&m_chkCurrentTopo, kOptCurrentGpuTopology},
        {&m_chkNoDriverReload, kOptForceNoDriverReload},    {&m_chkCompleteNewConfig, kOptCompleteNewConfig},
    };
    for (const auto& b : bits)
        if (IsChecked(*b.box))
            *options |= b.bit;
}

bool CMarlixDlg::BeginOperation()
{
    // The blocking-apps dialog is shown only when the warnings box is checked and the function was
    // loaded. Any result other than 1 or 5 stops before the controls are touched.
    if (IsChecked(m_chkCommonWarnings) && m_manager.pfnShowSLIBlockingAppsDlg)
    {
        const int r = m_manager.pfnShowSLIBlockingAppsDlg();
        if (r != 1 && r != 5)
            return false;
    }
    // Controls go off and the waiting notice enters the pane before PumpMessages runs, so anything
    // it processes finds the dialog in its waiting state.
    EnableControls(FALSE);
    Sleep(1);
    AddText(kWaitingNotice);
    PumpMessages(m_hWnd);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The log pane

void CMarlixDlg::LogPrintf(const WCHAR* format, ...)
{
    // A null format logs nothing. The formatted text becomes a single log item through AddNotice,
    // which also echoes it.
    if (!format)
        return;
    CString text;
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    AddNotice(text);
}

namespace
{
// A scripted run without a display has no visible log pane: MARLIX_LOG_STDOUT=1 copies every log item to
// standard output as UTF-8 lines, so the script can see what happened.
bool LogEchoEnabled()
{
    // A function-local static is initialised once, so the variable is read at the first log item
    // only. Unset, empty or "0" turns the echo off; "1" or any other text turns it on.
    static const bool enabled = [] {
        const char* v = std::getenv("MARLIX_LOG_STDOUT");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

// Set once standard output has gone (a reader that stopped early): the echo ends there and the
// run goes on to its end and its exit code.
bool g_echoBroken = false;

void EchoLog(const WCHAR* text)
{
    if (!text || g_echoBroken || !LogEchoEnabled())
        return;
    std::string out = WideToUtf8(std::u16string_view(text));
    std::string lines;
    lines.reserve(out.size() + 1);
    // Every '\r' is dropped, so CRLF becomes LF, and a trailing newline is ensured. Empty text
    // writes a single "\n".
    for (char c : out)
        if (c != '\r')
            lines += c;
    if (lines.empty() || lines.back() != '\n')
        lines += '\n';
    // A short write or a failed flush stops the echo for the rest of the run. clearerr resets the
    // stream's error flag, so the failure does not stick to stdout.
    if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() || std::fflush(stdout) != 0)
    {
        g_echoBroken = true;
        std::clearerr(stdout);
    }
}
} // namespace

void CMarlixDlg::AddNotice(const WCHAR* text)
{
    // The whole text becomes one item, even with line breaks. The width is widened only when the
    // item was added. Selecting the last index scrolls to the newest item, and an empty list gives
    // -1, which clears the selection.
    EchoLog(text);
    const int index = m_listLog.AddString(text);
    if (index >= 0)
        UpdateHorizontalExtent(m_listLog, text);
    m_listLog.SetCurSel(m_listLog.GetCount() - 1);
}

void CMarlixDlg::AddText(const WCHAR* text)
{
    EchoLog(text);
    CString lines(text);
    AddLines(m_listLog, lines);
}

void CMarlixDlg::AddRule()
{
    AddText(kRule);
}

void CMarlixDlg::AddEngineLog(const CTextBuffer& log, bool withRule)
{
    // An empty engine log adds nothing, not even the rule. Otherwise the ANSI text is widened,
    // echoed whole, and split by AddLines.
    if (TextLength(log) == 0)
        return;
    CString text(AnsiToWide(TextOf(log)));
    EchoLog(text);
    AddLines(m_listLog, text);
    if (withRule)
        AddRule();
}

CString CMarlixDlg::StatusText(int32_t status)
{
    NvAPI_ShortString text = {};
    // A failed lookup leaves the text empty. The last byte is forced to 0, so the conversion stops
    // inside the buffer even when the library filled all of it.
    if (NvAPI_GetErrorMessage(status, text) != 0)
        text[0] = 0;
    text[sizeof(text) - 1] = 0;
    return CString(AnsiToWide(text));
}

// ---------------------------------------------------------------------------------------------
// Grid list, refresh and the commit handlers

BOOL CMarlixDlg::FillGridCombo()
{
    // The list is rebuilt from the live setup only when bits 0x1 and 0x2 of its mask are both set.
    // Otherwise it stays empty.
    m_comboGrid.ResetContent();
    const uint32_t m = m_liveSetup.header.validMask;
    if (m != 0 && (m & 0x3) == 0x3)
    {
        const uint64_t gridCount = SectionCount(m_liveSetup.grids);
        const uint64_t infoCount = SectionCount(m_liveSetup.gridInfos);
        const uint64_t pathCount = (m & kSectionPaths) ? SectionCount(m_liveSetup.paths) : 0;
        // The loop runs only when grid and info counts agree, because records are paired by index.
        // Grids of one cell or fewer, and grids whose info carries the clone feature, are left
        // out.
        for (uint64_t i = 0; gridCount == infoCount && i < gridCount; ++i)
        {
            const auto* grid = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(m_liveSetup.grids, i);
            const auto* info = RecordAt<GridInfo>(m_liveSetup.gridInfos, i);
            if (grid->rows * grid->columns <= 1 || (info->features & kGridFeatureClone))
                continue;
            char text[260];
            // A 1x3 grid gives "1x3 Mosaic", and it can grow to "1x3 Mosaic Pos: (0 x 0) Size:
            // (5760 x 1080)". A negative FormatA result at any step drops the grid.
            bool ok = FormatA(text, "%.1ux%.1u Mosaic", grid->rows, grid->columns) >= 0;
            // displayCount is capped at NV_MOSAIC_MAX_DISPLAYS, so the displays array is never
            // read past its size.
            const uint32_t displayCount =
                grid->displayCount < NV_MOSAIC_MAX_DISPLAYS ? grid->displayCount : NV_MOSAIC_MAX_DISPLAYS;
            // Defaults to the grid's first display ID. The first path target that belongs to the
            // grid replaces it, but only when that path has a source mode.
            uint32_t itemData = displayCount > 0 ? grid->displays[0].displayId : 0;
            if (ok && displayCount > 0 && pathCount > 0)
            {
                bool found = false;
                for (uint64_t p = 0; p < pathCount && !found; ++p)
                {
                    const auto* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(m_liveSetup.paths, p);
                    // The !found conditions end all three loops at the first match, so " Pos" is
                    // appended at most once. A match without a source mode also stops the search.
                    for (uint32_t t = 0; path->targetInfo && t < path->targetInfoCount && !found; ++t)
                    {
                        const uint32_t id = path->targetInfo[t].displayId;
                        for (uint32_t d = 0; d < displayCount && !found; ++d)
                            if (grid->displays[d].displayId == id)
                                found = true;
                        if (found && path->sourceModeInfo)
                        {
                            const size_t len = std::strlen(text);
                            ok = FormatA(text + len, sizeof(text) - len, " Pos: (%.1i x %.1i)",
                                         path->sourceModeInfo->position.x,
                                         path->sourceModeInfo->position.y) >= 0;
                            itemData = id;
                        }
                    }
                }
            }
            if (ok && info->layout.valid)
            {
                const size_t len = std::strlen(text);
                ok = FormatA(text + len, sizeof(text) - len, " Size: (%.1u x %.1u)",
                             static_cast<uint32_t>(info->layout.desktopWidth),
                             static_cast<uint32_t>(info->layout.desktopHeight)) >= 0;
            }
            if (!ok)
                continue;
            const CString wide(AnsiToWide(text));
            const int index = m_comboGrid.AddString(wide);
            if (index >= 0)
                m_comboGrid.SetItemData(index, itemData);
        }
    }
    // Programmatic SetCurSel sends no CBN_SELCHANGE, so the handler is called directly. With an
    // empty list it returns at once, leaving the overlap values and edits as they were.
    if (m_comboGrid.GetCount() > 0)
        m_comboGrid.SetCurSel(0);
    OnCbnSelchangeGrid();
    return TRUE;
}

void CMarlixDlg::OnCbnSelchangeGrid()
{
    const int sel = m_comboGrid.GetCurSel();
    if (sel < 0 || sel >= m_comboGrid.GetCount())
        return;
    const uint32_t displayId = static_cast<uint32_t>(m_comboGrid.GetItemData(sel));
    // An item whose data is 0 changes nothing. 0xFFFFFFFF still resets both overlaps to 0 and
    // shows them, but skips the layout lookup.
    if (displayId == 0)
        return;
    m_nOverlapH = 0;
    m_nOverlapV = 0;
    if (displayId != 0xFFFFFFFFu && (m_liveSetup.header.validMask & kSectionGridInfos) &&
        SectionCount(m_liveSetup.gridInfos) > 0)
    {
        const uint64_t count = SectionCount(m_liveSetup.gridInfos);
        for (uint64_t i = 0; i < count; ++i)
        {
            const GridInfo* info = RecordAt<GridInfo>(m_liveSetup.gridInfos, i);
            if (info->displayId != displayId)
                continue;
            const GridLayout& l = info->layout;
            if (l.valid)
            {
                int32_t h = 0, v = 0;
                // Each overlap is the largest column or row value, limited to kGridMaxCells
                // entries. Starting from 0 turns negative values into 0. Column overlaps {0, 120,
                // 80} give h = 120.
                for (uint32_t c = 0; c < l.cols && c < kGridMaxCells; ++c)
                    h = l.colOverlap[c] > h ? l.colOverlap[c] : h;
                for (uint32_t r = 0; r < l.rows && r < kGridMaxCells; ++r)
                    v = l.rowOverlap[r] > v ? l.rowOverlap[r] : v;
                // The values swap only when exactly one of the two rotations is 1 or 3. Mosaic 1
                // with desktop 0 swaps them; both 1 does not.
                const bool mosaicTurned = l.mosaicRotation == 1 || l.mosaicRotation == 3;
                const bool desktopTurned = l.desktopRotation == 1 || l.desktopRotation == 3;
                if (mosaicTurned != desktopTurned)
                    std::swap(h, v);
                m_nOverlapH = h;
                m_nOverlapV = v;
            }
            // The search ends at the first info with the display ID. If its layout is not valid,
            // the overlaps stay 0.
            break;
        }
    }
    CString text;
    text.Format(u"%.1i", m_nOverlapH);
    m_editOverlapH.SetWindowText(text);
    text.Format(u"%.1i", m_nOverlapV);
    m_editOverlapV.SetWindowText(text);
}

void CMarlixDlg::OnBnClickedRefresh()
{
    // Without an initialised manager nothing happens: the grid list and the controls are left as
    // they are.
    if (!m_manager.initialized)
        return;
    int32_t status = 0;
    if (m_manager.GetDesktopConfiguration(&m_liveSetup, kSectionAll, &status))
    {
        AddNotice(u"Get desktop configuration was successful");
        // The engine's report is added only when ReportConfiguration succeeds, and without a
        // closing rule.
        if (ReportConfiguration(m_liveSetup, m_report))
            AddEngineLog(m_report, false);
    }
    else
    {
        NvAPI_ShortString text = {};
        if (NvAPI_GetErrorMessage(status, text) != 0)
            text[0] = 0;
        LogPrintf(u"Could not Get desktop configuration \"%S\"", text);
    }
    // Runs after success and after failure alike, so the list and the enabling rules follow
    // whatever the live setup now holds.
    FillGridCombo();
    EnableControls(TRUE);
}

namespace
{
// An edit of a common setting: its normalised number becomes the setting, marked as changed.
void TakeCommonSetting(CEdit& edit, int32_t& setting, uint32_t changedBit, bool useMinimum, int minimum)
{
    // Starts from the current setting. The setting and its change bit are updated together, and
    // only when NormalizeNumericEdit returns true; otherwise both stay.
    int32_t value = setting;
    if (NormalizeNumericEdit(value, edit, useMinimum, minimum))
    {
        setting = value;
        theApp.m_settings.changedCommon |= changedBit;
    }
}
} // namespace

void CMarlixDlg::OnEnKillfocusWaitTime()
{
    // The wait time is held to a minimum of 0.
    TakeCommonSetting(m_editWaitTime, theApp.m_settings.tmWait, kSetTmWait, true, 0);
}

void CMarlixDlg::OnEnKillfocusTesselation()
{
    // The tessellation is held to a minimum of 1.
    TakeCommonSetting(m_editTesselation, theApp.m_settings.qTesselate, kSetTesselate, true, 1);
}

void CMarlixDlg::OnEnKillfocusOverlapCorrH()
{
    // The overlap corrections have no minimum, so negative values are allowed.
    TakeCommonSetting(m_editOverlapCorrH, theApp.m_settings.corrOverlapH, kSetCorrOverlapH, false, 0);
}

void CMarlixDlg::OnEnKillfocusOverlapCorrV()
{
    TakeCommonSetting(m_editOverlapCorrV, theApp.m_settings.corrOverlapV, kSetCorrOverlapV, false, 0);
}

void CMarlixDlg::OnEnKillfocusOverlapH()
{
    // The overlap edits update only the dialog's own members and set no change bit. Selecting a
    // grid overwrites them from its layout.
    int32_t value = m_nOverlapH;
    if (NormalizeNumericEdit(value, m_editOverlapH, false, 0))
        m_nOverlapH = value;
}

void CMarlixDlg::OnEnKillfocusOverlapV()
{
    int32_t value = m_nOverlapV;
    if (NormalizeNumericEdit(value, m_editOverlapV, false, 0))
        m_nOverlapV = value;
}
