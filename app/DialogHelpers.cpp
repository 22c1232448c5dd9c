/*
 * Helpers shared by the dialogs. AddLines puts multi-line text into a CHListBox and passes each
 * item through UpdateHorizontalExtent, so the scroll range follows the widest item.
 * StepNumericEdit and NormalizeNumericEdit handle numeric edits, and the rest are message pumping
 * and the common file dialogs. StepNumericEdit takes a message as PreTranslateMessage would. It
 * rewrites the edit's number before calling the dialog's commit handler, which then reads the new
 * text.
 */
#include "app/DialogHelpers.h"

#include "platform/win/Format.h"
#include "platform/win/Numbers.h"

#include <vector>

void AddLines(CHListBox& list, CString& text)
{
    while (!text.IsEmpty())
    {
        // Example "a\r\nb\n" gives the items "a\r" and "b". A trailing line feed adds no empty
        // item, and text after the last line feed is added below.
        const int lf = text.Find(u'\n');
        if (lf < 0)
            break;
        CString item = text.Left(lf);
        if (list.AddString(item) >= 0)
            UpdateHorizontalExtent(list, item);
        text.Delete(0, lf + 1);
    }
    if (!text.IsEmpty())
    {
        if (list.AddString(text) >= 0)
            UpdateHorizontalExtent(list, text);
        text.Empty();
    }
    // On an empty list the index is -1, which clears the selection.
    list.SetCurSel(list.GetCount() - 1);
}

void UpdateHorizontalExtent(CHListBox& list, const WCHAR* text)
{
    if (!text)
        return;
    // The longest line in characters; of equally long ones the first.
    const WCHAR* best = text;
    int bestLength = 0;
    const WCHAR* start = text;
    const WCHAR* p = text;
    for (;; ++p)
    {
        if (*p == u'\n' || *p == 0)
        {
            // Example "ab\ncde": the lengths are 2 then 3, so "cde" is measured. An empty text
            // measures zero.
            const int length = static_cast<int>(p - start);
            if (length > bestLength)
            {
                best = start;
                bestLength = length;
            }
            if (*p == 0)
                break;
            start = p + 1;
        }
    }
    CClientDC dc(&list);
    CFont* previous = dc.SelectObject(list.ItemFont());
    // Measured in ItemFont, the font DrawItem uses, so the extent fits what is drawn; three border
    // widths are added as a margin.
    const CSize size = dc.GetTextExtent(best, bestLength);
    const int width = size.cx + 3 * GetSystemMetrics(SM_CXBORDER);
    // The extent only grows; ResetContentAndExtent is the way back to 0.
    if (width > list.m_nMaxExtent)
    {
        list.m_nMaxExtent = width;
        list.SetHorizontalExtent(width);
    }
    if (previous)
        dc.SelectObject(previous);
}

UINT PumpMessages(HWND hwnd)
{
    return AfxPumpMessages(hwnd);
}

bool StepNumericEdit(const MSG* pMsg, CEdit* edit, CDialog* dlg, NumericEditCommit handler, int step)
{
    if (!pMsg || !edit || !dlg || !handler)
        return false;
    int delta = 0;
    if (pMsg->message == WM_KEYDOWN)
    {
        if (pMsg->wParam == VK_RETURN)
        {
            // Eaten, so that Enter in a numeric edit commits and does not end the dialog.
            (dlg->*handler)();
            return true;
        }
        if (pMsg->wParam == VK_UP)
            delta = step;
        else if (pMsg->wParam == VK_DOWN)
            delta = -step;
        else
            return false;
    }
    else if (pMsg->message == WM_MOUSEWHEEL)
        delta = GET_WHEEL_DELTA_WPARAM(pMsg->wParam) > 0 ? -step : step;
    else
        return false;

    CString text;
    edit->GetWindowText(text);
    const int value = WToL(text);
    // With step 10, Shift gives 100 and Ctrl gives 1. With step 1, Ctrl is ignored so the step
    // never becomes 0. Shift wins when both are held.
    if (GetKeyState(VK_SHIFT) < 0)
        delta *= 10;
    else if (GetKeyState(VK_CONTROL) < 0 && step >= 10)
        delta /= 10;
    // Wraps as the 32-bit sum would, without the undefined overflow.
    const int next = static_cast<int>(static_cast<uint32_t>(value) + static_cast<uint32_t>(delta));
    // The handler runs after the rewrite, so it reads the stepped number.
    edit->SetWindowText(CString(StrFormatW(u"%.1i", next)));
    (dlg->*handler)();
    return true;
}

bool NormalizeNumericEdit(int& value, CEdit& edit, bool useMinimum, int minimum)
{
    const int old = value;
    CString text;
    edit.GetWindowText(text);
    value = WToL(text);
    // Example: minimum 1 and text "-3" give value 1, written back as "1". The result is true
    // unless value was 1 before.
    if (useMinimum && value < minimum)
        value = minimum;
    const CString written(StrFormatW(u"%.1i", value));
    edit.SetWindowText(written);
    // Selecting from the end to one past it puts the caret after the last character.
    edit.SetSel(written.GetLength(), written.GetLength() + 1);
    return value != old;
}

bool SelectFile(CString& path, bool open, CWnd* parent, const WCHAR* filter, const WCHAR* defaultExtension,
                const WCHAR* title)
{
    DWORD flags = OFN_LONGNAMES | OFN_EXPLORER | OFN_PATHMUSTEXIST;
    // Open requires the file to exist; save requires only its folder.
    if (open)
        flags |= OFN_FILEMUSTEXIST;
    CFileDialog dlg(open ? TRUE : FALSE, defaultExtension, path, flags, filter, parent, 0, FALSE);
    dlg.m_ofn.lpstrTitle = title;
    dlg.m_ofn.nFilterIndex = 1;
    if (dlg.DoModal() != IDOK)
        return false;
    path = dlg.GetPathName();
    return true;
}

bool SelectWarpFiles(std::vector<CString>& files, CWnd* parent)
{
    // A multi-selection returns the folder and every file name in one buffer, so it gets room for
    // many names.
    constexpr DWORD kFileBufferSize = 100000;
    std::vector<WCHAR> buffer(kFileBufferSize, 0);
    CFileDialog dlg(TRUE, u"wpx", nullptr,
                    OFN_LONGNAMES | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT,
                    u"wpx files|*.wpx|all files|*.*||", parent, 0, FALSE);
    dlg.m_ofn.lpstrTitle = u"Select file(s)";
    dlg.m_ofn.nFilterIndex = 1;
    dlg.m_ofn.lpstrFile = buffer.data();
    dlg.m_ofn.nMaxFile = kFileBufferSize;
    if (dlg.DoModal() != IDOK)
        return false;
    files.clear();
    POSITION pos = dlg.GetStartPosition();
    // GetNextPathName yields each chosen file as a full path.
    while (pos)
        files.push_back(dlg.GetNextPathName(pos));
    return true;
}
