// The buttons that make a loaded snapshot live and change the overlaps of Mosaic grids.
#include "app/MarlixApp.h"
#include "app/MarlixDlg.h"
#include "engine/Overlap.h"

// The live configuration is read again with every section first, so Apply compares the loaded
// snapshot against what the desktop holds right now. When that read fails, the status text is
// logged and nothing is applied. Whatever Apply reports, the dialog refreshes and the engine log
// follows the refresh.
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
// A request on the live configuration with the dialog's options.
void FillOverlapRequest(OverlapRequest& request, CMarlixDlg& dialog, int32_t key)
{
    // The request carries the apply options of the dialog and the wait of the settings. Status -1
    // and zeroed changed and error counts ensure that what the request holds afterwards comes only
    // from the next engine call.
    uint32_t options = 0;
    dialog.GetApplyOptions(&options);
    request.config = &dialog.m_liveSetup;
    request.options = options;
    request.sleepMs = static_cast<uint32_t>(theApp.m_settings.tmWait);
    request.status = -1;
    request.changed = 0;
    request.errorCount = 0;
    request.key = key;
}

// The key of the selected grid item; false when no grid is selected.
bool SelectedGridKey(CComboBox& combo, int32_t* key)
{
    const int sel = combo.GetCurSel();
    // A combo with no selection gives -1, which this check rejects.
    if (sel < 0 || sel >= combo.GetCount())
        return false;
    const DWORD_PTR data = combo.GetItemData(sel);
    *key = static_cast<int32_t>(data);
    // An item whose data is 0 counts as no selection. The key is still written, but callers return
    // on false, so key 0 never comes from the selection.
    return data != 0;
}
} // namespace

template <typename Run> void CMarlixDlg::RunOverlapOperation(int32_t key, Run run)
{
    // Nothing is built when BeginOperation refuses. Otherwise the dialog refreshes only when the
    // call reports a change, and the engine log is shown after that.
    if (!BeginOperation())
        return;
    OverlapRequest request = {};
    FillOverlapRequest(request, *this, key);
    CTextBuffer log;
    InitTextBuffer(log);
    run(request, log);
    FinishOperation(request.changed != 0);
    AddEngineLog(log, true);
    Release(log);
}

void CMarlixDlg::OnBnClickedResetAll()
{
    // Key 0 is passed as is, with no grid selection involved.
    RunOverlapOperation(0, [&](OverlapRequest& request, CTextBuffer& log) { m_manager.ClearOverlap(&request, &log); });
}

void CMarlixDlg::OnBnClickedResetOverlap()
{
    int32_t key = 0;
    if (!SelectedGridKey(m_comboGrid, &key))
        return;
    RunOverlapOperation(key, [&](OverlapRequest& request, CTextBuffer& log) {
        // Both overlap arguments are null here, while the set button passes the two values from
        // the dialog.
        m_manager.SetOverlap(&request, nullptr, nullptr, &log);
    });
}

void CMarlixDlg::OnBnClickedSetOverlap()
{
    int32_t key = 0;
    if (!SelectedGridKey(m_comboGrid, &key))
        return;
    RunOverlapOperation(key, [&](OverlapRequest& request, CTextBuffer& log) {
        m_manager.SetUniformOverlap(&request, m_nOverlapH, m_nOverlapV, &log);
    });
}
