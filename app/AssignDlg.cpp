/*
 * Lets the user pair loaded warp/blend set entries with Mosaic grids, appending each pair to the
 * caller's record array. The caller sets m_pSets, m_pConfig and m_pAssignments before the dialog
 * runs. OnInitDialog fills the available list, and that refill also rebuilds the display list.
 * Each list item's data holds its index into the set or grid section, and already paired indices
 * are left out. So every assignment refills both lists and re-evaluates the controls, and OK
 * becomes usable only once the assigned list has an item.
 */
#include "app/AssignDlg.h"

#include "app/DialogHelpers.h"
#include "platform/win/Format.h"

#include <cstring>

void InitWarpBlendGridAssignment(WarpBlendGridAssignment* a)
{
    if (!a)
        return;
    // Both indices start at -1, the "none" value named in the header's field comments.
    a->infoIndex = -1;
    a->gridIndex = -1;
}

bool AppendAssignment(CRecordArray& pairs, const WarpBlendGridAssignment& pair)
{
    // The array itself is untyped; refusing any other element size keeps a 16-byte pair from being
    // written into an array set up for records of another type.
    if (pairs.elementSize != sizeof(WarpBlendGridAssignment))
        return false;
    return AppendRecord(pairs, pair);
}

namespace
{
// A fixed text field as a terminated text, never read past its end.
template <typename C, size_t N> std::basic_string<C> FieldText(const C (&field)[N])
{
    size_t n = 0;
    while (n < N && field[n])
        ++n;
    return std::basic_string<C>(field, n);
}

bool IsInfoPaired(const CRecordArray* pairs, uint64_t index)
{
    if (!pairs || !pairs->data)
        return false;
    // Scans every pair; a null array or one without data means nothing is paired. The signed cast
    // lets a -1 field match no index in range.
    for (uint64_t i = 0; i < pairs->count; ++i)
        if (RecordAt<WarpBlendGridAssignment>(*pairs, i)->infoIndex == static_cast<int64_t>(index))
            return true;
    return false;
}

bool IsGridPaired(const CRecordArray* pairs, uint64_t index)
{
    if (!pairs || !pairs->data)
        return false;
    // Same scan as IsInfoPaired, over the grid indices.
    for (uint64_t i = 0; i < pairs->count; ++i)
        if (RecordAt<WarpBlendGridAssignment>(*pairs, i)->gridIndex == static_cast<int64_t>(index))
            return true;
    return false;
}

// The EDID name of the grid's first display; "" when unknown.
std::string FirstDisplayName(const CDisplaySetup& config, const NV_MOSAIC_GRID_TOPO_V2& grid)
{
    const uint32_t id = grid.displays[0].displayId;
    // Only the grid's first display is looked up. An id of 0, or a configuration without its
    // display section, gives "" and the caller then shows "Unknown".
    if (id == 0 || !(config.header.validMask & kSectionDisplays))
        return std::string();
    const uint64_t n = SectionCount(config.displays);
    for (uint64_t i = 0; i < n; ++i)
    {
        const DisplayInfo* d = RecordAt<DisplayInfo>(config.displays, i);
        if (d->ids.displayId != id)
            continue;
        // The first record with a matching id decides: without a valid name the search ends here
        // and later records are not tried.
        if (!(d->validBits & kDisplayValidName))
            return std::string();
        return FieldText(d->name);
    }
    return std::string();
}
} // namespace

IMPLEMENT_DYNAMIC(CKRTDLG_AssignWarpBlend, CDialog)

BEGIN_MESSAGE_MAP(CKRTDLG_AssignWarpBlend, CDialog)
ON_LBN_SELCHANGE(IDC_LIST_AVAILABLE, &CKRTDLG_AssignWarpBlend::OnLbnSelchangeAvailable)
ON_LBN_SELCHANGE(IDC_LIST_DISPLAYS, &CKRTDLG_AssignWarpBlend::OnLbnSelchangeDisplays)
ON_BN_CLICKED(IDC_BTN_ASSIGN, &CKRTDLG_AssignWarpBlend::OnBnClickedAssign)
END_MESSAGE_MAP()

CKRTDLG_AssignWarpBlend::CKRTDLG_AssignWarpBlend(CWnd* pParent) : CDialog(IDD, pParent) {}

CKRTDLG_AssignWarpBlend::~CKRTDLG_AssignWarpBlend() = default;

void CKRTDLG_AssignWarpBlend::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LIST_AVAILABLE, m_lstAvailable);
    DDX_Control(pDX, IDC_LIST_DISPLAYS, m_lstDisplays);
    DDX_Control(pDX, IDC_LIST_ASSIGNED, m_lstAssigned);
    DDX_Control(pDX, IDC_BTN_ASSIGN, m_btnAssign);
    DDX_Control(pDX, IDOK, m_btnOk);
}

BOOL CKRTDLG_AssignWarpBlend::PreTranslateMessage(MSG* pMsg)
{
    return CDialog::PreTranslateMessage(pMsg);
}

BOOL CKRTDLG_AssignWarpBlend::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The items are drawn in the dialog's own font.
    for (CHListBox* list : {&m_lstAvailable, &m_lstDisplays, &m_lstAssigned})
        if (list->m_font.GetSafeHandle())
            list->m_font.DeleteObject();
    // FillAvailableList also refills the display list. UpdateButtons must come after both, since
    // it reads their counts and selections.
    FillAvailableList();
    UpdateButtons();
    return TRUE;
}

void CKRTDLG_AssignWarpBlend::FillAvailableList()
{
    m_lstAvailable.ResetContentAndExtent();
    // With no sets the list stays empty, which UpdateButtons turns into a disabled list.
    const uint64_t n = m_pSets ? WarpBlendInfoCount(*m_pSets) : 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const WarpBlendInfo* info = WarpBlendInfoAt(*m_pSets, i);
        if (!info || IsInfoPaired(m_pAssignments, i))
            continue;
        // Only entries with warp or blend data and a known size are offered.
        if (!(info->flags & (kInfoWarp | kInfoBlend)) || !(info->flags & kInfoSize))
            continue;
        // Example: entry i = 2 named "Left", 1920 x 1080, reads No: 3 "Left" [ Warp Blend ] Size:
        // [1920 x 1080]. The text shows i + 1, while the item data keeps i.
        CString text(StrFormatW(u"No: %.1u ", static_cast<DWORD>(i + 1)));
        if (info->flags & kInfoName)
            text += CString(StrFormatW(u"\"%s\" ", FieldText(info->name).c_str()));
        else if (info->flags & kInfoDescription)
            text += CString(StrFormatW(u"\"%s\" ", FieldText(info->description).c_str()));
        text += u"[";
        text += u" Warp";
        text += u" Blend";
        text += u" ]";
        text += CString(StrFormatW(u" Size: [%.1i x %.1i]", static_cast<INT>(info->width), static_cast<INT>(info->height)));
        const int item = m_lstAvailable.AddString(text);
        if (item >= 0)
        {
            UpdateHorizontalExtent(m_lstAvailable, text);
            // Skipped entries make list positions differ from set indices, so the set index
            // travels in the item data.
            m_lstAvailable.SetItemData(item, static_cast<DWORD_PTR>(i));
        }
    }
    // The reset above cleared the selection, so the display list is rebuilt to match.
    FillMatchingDisplays();
}

bool CKRTDLG_AssignWarpBlend::FillMatchingDisplays()
{
    m_lstDisplays.ResetContentAndExtent();
    const int sel = m_lstAvailable.GetCurSel();
    // With no selection, set 0 is checked and the list is still filled. UpdateButtons keeps it
    // disabled until a set is chosen.
    const uint64_t setIndex = sel >= 0 ? static_cast<uint64_t>(m_lstAvailable.GetItemData(sel)) : 0;
    // Returns false with the list left empty when the chosen set or the configuration is missing.
    if (!m_pSets || !WarpBlendInfoAt(*m_pSets, setIndex) || !m_pConfig)
        return false;
    const uint64_t grids = SectionCount(m_pConfig->grids);
    for (uint64_t g = 0; g < grids; ++g)
    {
        // Paired grids are skipped, so through this dialog each grid takes at most one set.
        if (IsGridPaired(m_pAssignments, g))
            continue;
        std::string name = FirstDisplayName(*m_pConfig, *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(m_pConfig->grids, g));
        if (name.empty())
            name = "Unknown";
        // %S takes the narrow name, e.g. Display: "Unknown". The item data keeps the grid index g,
        // not the list position.
        const CString text(StrFormatW(u"Display: \"%S\"", name.c_str()));
        const int item = m_lstDisplays.AddString(text);
        if (item >= 0)
        {
            UpdateHorizontalExtent(m_lstDisplays, text);
            m_lstDisplays.SetItemData(item, static_cast<DWORD_PTR>(g));
        }
    }
    return true;
}

// Enables the controls step by step: the set list when it has items, the display list once a set
// is selected and displays are listed, Assign once a display is selected as well, and OK once any
// pair exists.
void CKRTDLG_AssignWarpBlend::UpdateButtons()
{
    const bool sets = m_lstAvailable.GetCount() > 0;
    const bool setChosen = sets && m_lstDisplays.GetCount() > 0 && m_lstAvailable.GetCurSel() >= 0;
    m_lstAvailable.EnableWindow(sets);
    m_lstDisplays.EnableWindow(setChosen);
    m_btnAssign.EnableWindow(setChosen && m_lstDisplays.GetCurSel() >= 0);
    m_btnOk.EnableWindow(m_lstAssigned.GetCount() > 0);
}

void CKRTDLG_AssignWarpBlend::OnLbnSelchangeAvailable()
{
    FillMatchingDisplays();
    UpdateButtons();
}

void CKRTDLG_AssignWarpBlend::OnLbnSelchangeDisplays()
{
    UpdateButtons();
}

void CKRTDLG_AssignWarpBlend::OnBnClickedAssign()
{
    WarpBlendGridAssignment pair;
    InitWarpBlendGridAssignment(&pair);
    const int setItem = m_lstAvailable.GetCurSel();
    const int gridItem = m_lstDisplays.GetCurSel();
    // Nothing is added unless both lists have a selection and an array exists.
    if (setItem < 0 || gridItem < 0 || !m_pAssignments)
        return;
    pair.infoIndex = static_cast<int64_t>(m_lstAvailable.GetItemData(setItem));
    pair.gridIndex = static_cast<int64_t>(m_lstDisplays.GetItemData(gridItem));
    CString setText, gridText;
    m_lstAvailable.GetText(setItem, setText);
    m_lstDisplays.GetText(gridItem, gridText);
    // The label quotes both item texts, e.g. "No: 1 ..."  on  "Display: "X"".
    const CString text(StrFormatW(u"\"%s\"  on  \"%s\"", setText.GetString(), gridText.GetString()));
    // The append comes first, so a failed append leaves the assigned list unchanged.
    if (!AppendAssignment(*m_pAssignments, pair))
        return;
    const int item = m_lstAssigned.AddString(text);
    if (item >= 0)
    {
        UpdateHorizontalExtent(m_lstAssigned, text);
        // Item data is the new pair's position in the array, which is count − 1 after the append.
        m_lstAssigned.SetItemData(item, static_cast<DWORD_PTR>(m_pAssignments->count - 1));
    }
    // Refilling drops the paired set and, through FillMatchingDisplays, its grid. Both selections
    // are lost, so Assign stays disabled until the user picks again.
    FillAvailableList();
    UpdateButtons();
}
