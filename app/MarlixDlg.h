// The program's main window: a modal dialog with the log pane, a button per engine operation
// and the controls for their options. It owns the display manager and the two configurations.
#pragma once

#include "app/HListBox.h"
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "platform/afx/afxwin.h"
#include "res/resource.h"

#include <cstdint>

struct WarpBlendSet;

// Posted once by OnInitDialog when the command line names operations.
#define WM_RUN_COMMAND_LINE (WM_USER + 22)

class CMarlixDlg : public CDialog
{
public:
    explicit CMarlixDlg(CWnd* pParent = nullptr);
    ~CMarlixDlg() override;
    CMarlixDlg(const CMarlixDlg&) = delete;
    CMarlixDlg& operator=(const CMarlixDlg&) = delete;

    enum
    {
        IDD = IDD_MARLIX_DIALOG
    };

    // Dialog services shared by every operation handler.
    BOOL UpdateControlsFromSettings();
    BOOL UpdateSettingsFromControls();
    BOOL FillGridCombo();
    BOOL EnableControls(BOOL bOn);
    // Warning dialog (when asked for), controls off, waiting notice; false when the user refused.
    bool BeginOperation();
    void GetApplyOptions(uint32_t* options);
    // One formatted item in the log pane ("%s" wide text, "%S" ANSI text).
    void LogPrintf(const WCHAR* format, ...);

    // LoadWarpBlendFiles and BuildDisplayAssignments with what the log says of them, which the
    // engine keeps silent: the files that failed; one line per file whose enciphered warp data are
    // used as stored for want of a key or because the installed key is not theirs, and one per
    // identification whose rotation is none the requests know.
    uint32_t LoadWarpBlendFilesWithWarnings(WarpBlendSet& set, const CRecordArray& entries);
    bool BuildAssignmentsWithWarnings(const CRecordArray& entries, const WarpBlendSet& set,
                                      CRecordArray& assignments);

    // The command-line run: 1 when every step succeeded, 0 otherwise.
    int32_t RunCommandLineOperations();

    // Message handlers.
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnDestroy();
    afx_msg void OnBnClickedRefresh();
    afx_msg void OnBnClickedSaveSnapshot();
    afx_msg void OnBnClickedLoadSnapshot();
    afx_msg void OnBnClickedSaveLog();
    afx_msg void OnBnClickedClearLog();
    afx_msg void OnBnClickedApplySnapshot();
    afx_msg void OnBnClickedResetAll();
    afx_msg void OnBnClickedResetOverlap();
    afx_msg void OnBnClickedSetOverlap();
    afx_msg void OnBnClickedCreateGfd();
    afx_msg void OnBnClickedApplyGfd();
    afx_msg void OnBnClickedApplyWarpBlend();
    afx_msg void OnBnClickedClearFeature();
    afx_msg void OnEnKillfocusWaitTime();
    afx_msg void OnEnKillfocusTesselation();
    afx_msg void OnEnKillfocusOverlapCorrH();
    afx_msg void OnEnKillfocusOverlapCorrV();
    afx_msg void OnEnKillfocusOverlapH();
    afx_msg void OnEnKillfocusOverlapV();
    afx_msg void OnCbnSelchangeGrid();

    // State, public so that the application and tests can look at it.
    HICON m_hIcon;
    CNvDisplayManager m_manager;
    CDisplaySetup m_liveSetup;
    CDisplaySetup m_snapshotSetup;
    CString m_strLogPath;
    CString m_strSnapshotPath;
    CTextBuffer m_report;
    int32_t m_nOverlapH;
    int32_t m_nOverlapV;

    CButton m_btnSaveLog;              // 1012
    CButton m_btnClearLog;             // 1027
    CButton m_btnRefresh;              // 1006
    CButton m_btnSaveSnapshot;         // 1003
    CButton m_btnLoadSnapshot;         // 1005
    CButton m_btnApplySnapshot;        // 1004
    CButton m_btnResetOverlap;         // 1021
    CButton m_btnSetOverlap;           // 1025
    CButton m_btnResetAll;             // 1032
    CEdit m_editOverlapH;              // 1023
    CEdit m_editOverlapV;              // 1024
    CButton m_chkCommonWarnings;       // 1014
    CButton m_chkDriverReload;         // 1007
    CButton m_chkForceOsModeEnum;      // 1008
    CButton m_chkBestPerformanceTopo;  // 1009
    CButton m_chkAllowInvalidConfig;   // 1010
    CButton m_chkSaveToPersistence;    // 1011
    CButton m_chkCurrentTopo;          // 1018
    CButton m_chkNoDriverReload;       // 1019
    CButton m_chkCompleteNewConfig;    // 1020
    CButton m_chkSimpleTriangulation;  // 1026
    CButton m_chkNoWarpScaling;        // 1037
    CButton m_chkImmediateDataRefresh; // 1038
    CComboBox m_comboGrid;             // 1022
    CEdit m_editWaitTime;              // 1013
    CEdit m_editTesselation;           // 1017
    CComboBox m_comboRotateDisplay;    // 1028
    CComboBox m_comboRotateGrid;       // 1029
    CEdit m_editOverlapCorrH;          // 1030
    CEdit m_editOverlapCorrV;          // 1031
    CButton m_chkFeatureWarp;          // 1033
    CButton m_chkFeatureBlend;         // 1034
    CButton m_btnApplyWarpBlend;       // 1015
    CButton m_btnClearFeature;         // 1016
    CButton m_btnCreateGfd;            // 1035
    CButton m_btnApplyGfd;             // 1036
    CHListBox m_listLog;               // 1000

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    BOOL OnInitDialog() override;
    DECLARE_MESSAGE_MAP()

private:
    // Log pane conventions: a fixed text as one item; an engine log one item per line; the rule.
    void AddNotice(const WCHAR* text);
    void AddText(const WCHAR* text);
    void AddEngineLog(const CTextBuffer& log, bool withRule);
    void AddRule();
    // Releases what the dialog holds (shut-down; a second call finds everything empty).
    void ReleaseAll();
    // After an operation: refresh when it changed something, else the controls back on.
    void FinishOperation(bool changed);
    // One overlap operation on the grid of key (0: all grids): run(request, log) between the
    // operation's start and finish, then its log.
    template <typename Run> void RunOverlapOperation(int32_t key, Run run);
    // Item data of the selected rotation item, 4 when nothing is selected.
    static int32_t RotationOf(const CComboBox& combo);
    static bool IsChecked(const CButton& button) { return button.GetCheck() > 0; }
    static void SelectRotation(CComboBox& combo, int32_t value);
    // NVAPI's text of a status as wide text (empty when it has none).
    static CString StatusText(int32_t status);
    // A chosen path in the 260-byte request field; false (with a notice) when it does not fit.
    bool PathToField(const CString& path, char* field, size_t fieldSize);
};
