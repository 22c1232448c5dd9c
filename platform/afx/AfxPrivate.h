// The layer's own machinery behind afxwin.h: widgets, dialog state, the message queue.
#pragma once

#include "platform/afx/afxwin.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace afx_detail
{
inline QString ToQ(const std::u16string& s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
inline QString ToQ(const WCHAR* s)
{
    return s ? QString::fromUtf16(s) : QString();
}
inline std::u16string FromQ(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
}
inline QWidget* W(HWND h)
{
    return reinterpret_cast<QWidget*>(h);
}
inline HWND H(QWidget* w)
{
    return reinterpret_cast<HWND>(w);
}
QColor ToQColor(COLORREF c);

// The framework's object bound to a widget.
void BindPermanent(QWidget* w, CWnd* obj);
void UnbindPermanent(QWidget* w);
CWnd* PermanentOf(QWidget* w);

struct ControlRec
{
    int id;
    WORD kind;
    DWORD style;
    QWidget* widget;
};

class DialogWidget;

struct DialogState
{
    explicit DialogState(CDialog* d) : dlg(d) {}
    CDialog* dlg;
    const AfxDlgTemplate* tmpl = nullptr;
    DialogWidget* window = nullptr;
    std::vector<ControlRec> controls;
    std::vector<std::unique_ptr<CWnd>> temps;
    CMenu sysMenu;
    bool hasSysMenu = false;
    int result = 0;
    bool ending = false;
    bool running = false;
    bool destroying = false;
    int baseX = 6, baseY = 13;

    const ControlRec* Find(int id) const;
    const ControlRec* RecOf(const QWidget* w) const;
    // Builds the window and its controls from the template.
    void Build(QWidget* owner);
    void Destroy();
};

// The dialog window: a top-level widget with the dialog's frame.
class DialogWidget : public QWidget
{
public:
    DialogWidget(CDialog* owner, QWidget* parent);
    CDialog* owner;

protected:
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
};

// The dialog (if any) whose window holds this widget, and the control record for it.
CDialog* DialogOf(const QWidget* w);
// The control widget of the dialog that holds w (w itself, or an ancestor below the window).
QWidget* ControlOf(const QWidget* w);
// Sends WM_COMMAND with the notification to the control's dialog.
void Notify(QWidget* control, WORD code);

class CheckBoxWidget : public QCheckBox
{
public:
    using QCheckBox::QCheckBox;

protected:
    // An automatic check box goes to checked from the indeterminate state.
    void nextCheckState() override;
};

// The list box: items with text and data, one selection, a top index, a horizontal extent,
// fixed rows, owner drawing through CListBox::DrawItem.
class ListBoxWidget : public QAbstractScrollArea
{
public:
    struct Item
    {
        std::u16string text;
        DWORD_PTR data = 0;
    };
    explicit ListBoxWidget(QWidget* parent, DWORD style);
    DWORD style;
    std::vector<Item> items;
    int cur = -1;
    int top = 0;
    int extent = 0;
    int rowHeight = 16;
    // Set once the list is on screen and its first layout is done; only then does a change
    // of its client area (a scroll bar came or went) reach its object as WM_SIZE.
    bool settled = false;

    int Add(const std::u16string& text, int at = -1);
    void Reset();
    int SetCur(int index);
    int SetTop(int index);
    void SetExtent(int px);
    int FullRows() const;
    void UpdateBars();
    // A selection made by the user: notifies the dialog when it changed.
    void UserSelect(int index);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
};

// The modal loops running, innermost last.
std::vector<CDialog*>& ModalStack();

// Messages posted with PostMessage, in order.
std::deque<MSG>& PostedQueue();
// Whether input is pre-translated now (only inside a modal loop, never in a message pump).
bool& PreTranslateOn();
// The message being translated (GetKeyState reads its modifiers).
const MSG*& CurrentTranslated();
// Installs the application-wide input filter once.
void InstallInputFilter();
// Walks PreTranslateMessage from the message's window up to the dialog; true when eaten.
bool PreTranslateChain(MSG* msg, CDialog* dlg);

// Default handling of control messages (LB_, CB_, EM_, WM_GETFONT, ...).
LRESULT ControlDefProc(QWidget* w, UINT message, WPARAM wParam, LPARAM lParam);

// The layer's start-up: the window system, the input filter, the blocking-applications asker.
void InitLayer();

// The icon of a resource id (null when there is none).
HICON LoadIconHandle(UINT id);
const class QIcon* IconOf(HICON icon);

// The font the dialog's template asks for (the desktop's dialog font at that size).
QFont DialogFont(const AfxDlgTemplate* tmpl);
} // namespace afx_detail
