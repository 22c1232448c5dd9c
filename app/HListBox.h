// The program's owner-drawn list: fixed-pitch items with full-width selection, a horizontal
// scroll range that grows to the widest line added, three items per wheel notch.
#pragma once

#include "platform/afx/afxwin.h"

#include <cstdint>

class CHListBox : public CListBox
{
    DECLARE_DYNAMIC(CHListBox)
public:
    CHListBox();
    ~CHListBox() override;

    BOOL PreTranslateMessage(MSG* pMsg) override;
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
    void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) override;

    // The font items are drawn and measured with: m_font while it exists, else the window's.
    CFont* ItemFont();
    // Empties the list and its horizontal extent (m_nMaxExtent included).
    void ResetContentAndExtent();

    COLORREF m_clrBackground;
    COLORREF m_clrSelection;
    COLORREF m_clrText;
    COLORREF m_clrSelectionText;
    CBrush m_brBackground;
    CBrush m_brSelection;
    CBrush m_brSelectionFrame;
    CFont m_font;
    int32_t m_nMaxExtent;

    afx_msg void OnSize(UINT nType, int cx, int cy);

protected:
    DECLARE_MESSAGE_MAP()
};
