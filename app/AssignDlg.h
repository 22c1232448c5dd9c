// The dialog in which the user pairs loaded warp/blend sets with Mosaic grids by hand.
#pragma once

#include "app/HListBox.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "platform/afx/afxwin.h"
#include "res/resource.h"
#include "warpblend/WarpBlendFiles.h"

#include <cstdint>

// One pairing of a loaded set with a Mosaic grid.
struct WarpBlendGridAssignment
{
    int64_t infoIndex; // index into the WarpBlendSet; -1 none
    int64_t gridIndex; // index into the configuration's grid section; -1 none
};

void InitWarpBlendGridAssignment(WarpBlendGridAssignment* a);
inline void InitRecord(WarpBlendGridAssignment* a)
{
    InitWarpBlendGridAssignment(a);
}
// Appends a pair, growing the array to count + 5 when full; false when that fails.
bool AppendAssignment(CRecordArray& pairs, const WarpBlendGridAssignment& pair);

class CKRTDLG_AssignWarpBlend : public CDialog
{
    DECLARE_DYNAMIC(CKRTDLG_AssignWarpBlend)
public:
    enum
    {
        IDD = IDD_ASSIGN_WARPBLEND
    };
    explicit CKRTDLG_AssignWarpBlend(CWnd* pParent = nullptr);
    ~CKRTDLG_AssignWarpBlend() override;

    WarpBlendSet* m_pSets = nullptr;
    CDisplaySetup* m_pConfig = nullptr;
    CRecordArray* m_pAssignments = nullptr; // WarpBlendGridAssignment; set up by the caller
    CButton m_btnAssign;
    CButton m_btnOk;
    CHListBox m_lstAvailable;
    CHListBox m_lstDisplays;
    CHListBox m_lstAssigned;

    BOOL PreTranslateMessage(MSG* pMsg) override;
    BOOL OnInitDialog() override;

    void FillAvailableList();
    bool FillMatchingDisplays();
    void UpdateButtons();

    afx_msg void OnLbnSelchangeAvailable();
    afx_msg void OnLbnSelchangeDisplays();
    afx_msg void OnBnClickedAssign();

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    DECLARE_MESSAGE_MAP()
};
