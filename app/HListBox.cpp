/*
 * Owner-drawn list box that paints each item in its own colors and font, full width across the
 * horizontal scroll range. UpdateHorizontalExtent raises m_nMaxExtent, and DrawItem fills rows to
 * at least that width, so selection highlighting covers text scrolled into view. MeasureItem sizes
 * each row by its line count.
 */
#include "app/HListBox.h"

#include <algorithm>

IMPLEMENT_DYNAMIC(CHListBox, CListBox)

BEGIN_MESSAGE_MAP(CHListBox, CListBox)
ON_WM_SIZE()
END_MESSAGE_MAP()

CHListBox::CHListBox()
    : m_clrBackground(GetSysColor(COLOR_WINDOW)), m_clrSelection(GetSysColor(COLOR_HIGHLIGHT)),
      m_clrText(GetSysColor(COLOR_BTNTEXT)), m_clrSelectionText(GetSysColor(COLOR_HIGHLIGHTTEXT)), m_nMaxExtent(0)
{
    m_brBackground.CreateSolidBrush(m_clrBackground);
    m_brSelection.CreateSolidBrush(m_clrSelection);
    m_brSelectionFrame.CreateSolidBrush(m_clrSelectionText);
    // A 15-pixel Courier font. An owner that deletes it makes ItemFont fall back to the window's
    // font.
    m_font.CreateFont(15, 0, 0, 0, FW_MEDIUM, 0, 0, 0, 0, 0, 0, PROOF_QUALITY, 0, u"Courier");
}

CHListBox::~CHListBox()
{
    m_brBackground.DeleteObject();
    m_brSelection.DeleteObject();
    m_brSelectionFrame.DeleteObject();
    m_font.DeleteObject();
}

CFont* CHListBox::ItemFont()
{
    if (m_font.GetSafeHandle())
        return &m_font;
    return GetFont();
}

void CHListBox::ResetContentAndExtent()
{
    ResetContent();
    m_nMaxExtent = 0;
    SetHorizontalExtent(0);
}

BOOL CHListBox::PreTranslateMessage(MSG* pMsg)
{
    // Only wheel messages aimed at this list itself are taken.
    if (pMsg && pMsg->message == WM_MOUSEWHEEL && pMsg->hwnd && pMsg->hwnd == m_hWnd)
    {
        const int count = GetCount();
        if (count >= 2)
        {
            const int top = GetTopIndex();
            const int delta = GET_WHEEL_DELTA_WPARAM(pMsg->wParam);
            // Three items per message, whatever the delta's size. Example: 10 items, top 8, wheel
            // down gives min(9, 11) = 9; upward movement stops at 0.
            if (delta <= 0)
                SetTopIndex(std::min(count - 1, top + 3));
            else
                SetTopIndex(std::max(0, top - 3));
        }
        // Eaten even with fewer than two items, so the message goes no further.
        return TRUE;
    }
    return CListBox::PreTranslateMessage(pMsg);
}

void CHListBox::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    // An itemID of -1 (no items) draws nothing.
    if (!lpDrawItemStruct || static_cast<int>(lpDrawItemStruct->itemID) < 0)
        return;
    CDC* dc = CDC::FromHandle(lpDrawItemStruct->hDC);
    if (!dc)
        return;
    CString text;
    GetText(static_cast<int>(lpDrawItemStruct->itemID), text);
    CRect client;
    GetClientRect(&client);

    // The row is painted across the whole scroll range.
    CRect rect(lpDrawItemStruct->rcItem);
    // Example: extent 600 and client width 300 make the row 600 wide.
    rect.right = rect.left + std::max<LONG>(m_nMaxExtent, client.right);
    if (lpDrawItemStruct->itemState & ODS_SELECTED)
    {
        dc->FillRect(&rect, &m_brSelection);
        dc->FrameRect(&rect, &m_brSelectionFrame);
        dc->SetTextColor(m_clrSelectionText);
    }
    else
    {
        dc->FillRect(&rect, &m_brBackground);
        dc->SetTextColor(m_clrText);
    }
    rect.left += 2;
    rect.top += 3;
    dc->SetBkMode(TRANSPARENT);
    CFont* previous = dc->SelectObject(ItemFont());
    const UINT format = text.Find(u'\n') >= 0 ? (DT_WORDBREAK | DT_VCENTER) : (DT_SINGLELINE | DT_VCENTER);
    dc->DrawText(text, &rect, format);
    if (previous)
        dc->SelectObject(previous);
}

void CHListBox::MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct)
{
    if (!lpMeasureItemStruct)
        return;
    CString text;
    if (static_cast<int>(lpMeasureItemStruct->itemID) >= 0 &&
        static_cast<int>(lpMeasureItemStruct->itemID) < GetCount())
        GetText(static_cast<int>(lpMeasureItemStruct->itemID), text);
    // Lines are line feeds plus one. Example: two feeds and tmHeight 16 give 3 × 13 + 8 = 47. The
    // metrics come from the DC's current font, not from ItemFont.
    int lines = 1;
    for (int i = 0; i < text.GetLength(); ++i)
        if (text[i] == u'\n')
            ++lines;
    CClientDC dc(this);
    TEXTMETRICW tm{};
    dc.GetTextMetrics(&tm);
    lpMeasureItemStruct->itemHeight = static_cast<UINT>(lines * (tm.tmHeight - 3) + 8);
}

void CHListBox::OnSize(UINT nType, int cx, int cy)
{
    (void)nType;
    (void)cx;
    (void)cy;
    // The list's own sizing runs first; then the selection is set again, to item 0 when there was
    // none.
    Default();
    const int sel = GetCurSel();
    SetCurSel(sel < 0 ? 0 : sel);
}
