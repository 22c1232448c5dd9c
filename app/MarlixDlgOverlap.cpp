// The buttons that make a loaded snapshot live and change the overlaps of Mosaic grids.
#include "app/MarlixApp.h"
#include "app/MarlixDlg.h"
#include "engine/Overlap.h"

void CMarlixDlg::OnBnClickedApplySnapshot()
{
    if (!m_manager.initialized)
        return;
    int32_t status = 0;
    if (!m_manager.GetDesktopConfiguration(&m_liveSetup, kSectionAll, &status))
    {
        LogPrintf(u"Could not get current desktop configuration \"%s\"",
                  static_cast<const WCHAR*>(StatusText(status)));
        return;
    }
    AddNotice(u"Get current desktop configuration was successful");
    if (!BeginOperation())
        return;

    uint32_t options = 0;
    GetApplyOptions(&options);
    CTextBuffer log;
    InitTextBuffer(log);
    int32_t applyStatus = 0;
    m_manager.Apply(&m_snapshotSetup, &m_liveSetup, options, static_cast<uint32_t>(theApp.m_settings.tmWait),
                    &log, &applyStatus);
    OnBnClickedRefresh();
    AddEngineLog(log, true);
    Release(log);
}

namespace
{
void FillOverlapRequest(OverlapRequest& request, CDisplaySetup* config, uint32_t options, int32_t key)
{
    request.config = config;
    request.options = options;
    request.sleepMs = static_cast<uint32_t>(theApp.m_settings.tmWait);
    request.status = -1;
    request.changed = 0;
    request.errorCount = 0;
    request.key = key;
}
} // namespace

void CMarlixDlg::OnBnClickedResetAll()
{
    if (!BeginOperation())
        return;
    uint32_t options = 0;
    GetApplyOptions(&options);
    OverlapRequest request = {};
    FillOverlapRequest(request, &m_liveSetup, options, 0);
    CTextBuffer log;
    InitTextBuffer(log);
    m_manager.ClearOverlap(&request, &log);
    if (request.changed)
        OnBnClickedRefresh();
    else
        EnableControls(TRUE);
    AddEngineLog(log, true);
    Release(log);
}

void CMarlixDlg::OnBnClickedResetOverlap()
{
    const int sel = m_comboGrid.GetCurSel();
    if (sel < 0 || sel >= m_comboGrid.GetCount() || m_comboGrid.GetItemData(sel) == 0)
        return;
    if (!BeginOperation())
        return;
    uint32_t options = 0;
    GetApplyOptions(&options);
    OverlapRequest request = {};
    FillOverlapRequest(request, &m_liveSetup, options, static_cast<int32_t>(m_comboGrid.GetItemData(sel)));
    CTextBuffer log;
    InitTextBuffer(log);
    m_manager.SetOverlap(&request, nullptr, nullptr, &log);
    if (request.changed)
        OnBnClickedRefresh();
    else
        EnableControls(TRUE);
    AddEngineLog(log, true);
    Release(log);
}

void CMarlixDlg::OnBnClickedSetOverlap()
{
    const int sel = m_comboGrid.GetCurSel();
    if (sel < 0 || sel >= m_comboGrid.GetCount() || m_comboGrid.GetItemData(sel) == 0)
        return;
    if (!BeginOperation())
        return;
    uint32_t options = 0;
    GetApplyOptions(&options);
    OverlapRequest request = {};
    FillOverlapRequest(request, &m_liveSetup, options, static_cast<int32_t>(m_comboGrid.GetItemData(sel)));
    CTextBuffer log;
    InitTextBuffer(log);
    m_manager.SetUniformOverlap(&request, m_nOverlapH, m_nOverlapV, &log);
    if (request.changed)
        OnBnClickedRefresh();
    else
        EnableControls(TRUE);
    AddEngineLog(log, true);
    Release(log);
}
