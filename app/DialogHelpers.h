// Services the dialogs share: multi-line texts into a list, the list's horizontal extent,
// dispatching pending messages during an operation, the numeric edits and the file dialogs.
#pragma once

#include "app/HListBox.h"
#include "platform/afx/afxwin.h"

#include <vector>

// Adds the text one item per line feed (a CR before it stays in the item) and selects the
// last item. The text is consumed: afterwards it is empty.
void AddLines(CHListBox& list, CString& text);
// Grows the list's horizontal extent to the widest line of the text (it never shrinks here).
void UpdateHorizontalExtent(CHListBox& list, const WCHAR* text);
// Dispatches the window's pending messages outside WM_USER..WM_APP-1; returns how many.
UINT PumpMessages(HWND hwnd);

// A commit handler of a numeric edit: a member of the dialog, e.g.
//   static_cast<NumericEditCommit>(&CMarlixDlg::OnEnKillfocusWaitTime)
typedef void (CDialog::*NumericEditCommit)();

// Up / Down / mouse wheel step the edit's number (Shift: x10; Ctrl with a step of 10 or more:
// /10) and commit; Enter commits. True when the message was handled (and is to be eaten).
bool StepNumericEdit(const MSG* pMsg, CEdit* edit, CDialog* dlg, NumericEditCommit handler, int step);
// Reads the edit's number into value (raised to the minimum when asked), writes it back with
// the caret at the end. True when the value changed.
bool NormalizeNumericEdit(int& value, CEdit& edit, bool useMinimum, int minimum);

// One-file open or save dialog; path is the initial file and, on OK, the chosen full path.
bool SelectFile(CString& path, bool open, CWnd* parent, const WCHAR* filter, const WCHAR* defaultExtension,
                const WCHAR* title);
// Multi-select open dialog for warp and blend files; on OK files holds the chosen full paths.
bool SelectWarpFiles(std::vector<CString>& files, CWnd* parent);
