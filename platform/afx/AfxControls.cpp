/*
 * Makes Qt widgets behave like Windows controls: a check box that leaves its indeterminate state
 * on a click, a list box painted row by row on a scroll area, default answers to font,
 * edit-selection, list and combo messages in ControlDefProc, and the CButton, CEdit, CComboBox and
 * CListBox wrappers. Each wrapper finds its widget by dynamic_cast and either calls it directly or
 * sends the message whose default answer ControlDefProc holds; with no widget of the expected kind
 * it answers LB_ERR, CB_ERR or 0. ListBoxWidget's items, cur, top and extent are read and changed
 * directly by CListBox and ControlDefProc, and every change is followed by UpdateBars so that
 * scroll ranges and top stay consistent.
 */
#include "platform/afx/AfxPrivate.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>

using namespace afx_detail;

namespace afx_detail
{
// A click on an indeterminate box moves it to checked and drops tristate, so clicks cycle only
// between checked and unchecked; only SetCheck(BST_INDETERMINATE) makes the box indeterminate
// again.
void CheckBoxWidget::nextCheckState()
{
    if (checkState() == Qt::PartiallyChecked)
    {
        setCheckState(Qt::Checked);
        setTristate(false);
        return;
    }
    setTristate(false);
    QCheckBox::nextCheckState();
}

// ---------------------------------------------------------------------------------------------
// List box

ListBoxWidget::ListBoxWidget(QWidget* parent, DWORD s) : QAbstractScrollArea(parent), style(s)
{
    // Scrolling does not depend on the bars: SetCur and the keys move top even with both bars
    // switched off.
    setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setFrameShape((style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
    // paintEvent fills the Base colour itself.
    viewport()->setAutoFillBackground(false);
}

// Counts only the rows that fit completely, never fewer than one, and a zero rowHeight is treated
// as one pixel: a 100 px viewport with 16 px rows gives 6, and the partly visible seventh row is
// not counted.
int ListBoxWidget::FullRows() const
{
    return std::max(1, viewport()->height() / std::max(1, rowHeight));
}

void ListBoxWidget::UpdateBars()
{
    const int count = static_cast<int>(items.size());
    QScrollBar* v = verticalScrollBar();
    // The last page stays full: 10 items with 6 full rows give a top range of 0..4, and a top left
    // higher by a deletion or a resize is pulled back.
    const int maxTop = std::max(0, count - FullRows());
    v->setRange(0, maxTop);
    v->setPageStep(FullRows());
    v->setSingleStep(1);
    if (top > maxTop)
        top = maxTop;
    v->setValue(top);
    QScrollBar* h = horizontalScrollBar();
    // With an extent of 300 px and a 200 px viewport the bar runs 0..100; an extent no wider than
    // the viewport gives no horizontal range.
    h->setRange(0, std::max(0, extent - viewport()->width()));
    h->setPageStep(std::max(1, viewport()->width()));
    h->setSingleStep(std::max(1, rowHeight));
    viewport()->update();
}

// An index outside 0..count, -1 included, appends. The current item keeps its selection: with cur
// 2, inserting at 1 or at 2 makes cur 3, and a cur of -1 stays -1. Returns the index actually
// used.
int ListBoxWidget::Add(const std::u16string& text, int at)
{
    if (at < 0 || at > static_cast<int>(items.size()))
        at = static_cast<int>(items.size());
    items.insert(items.begin() + at, Item{text, 0});
    if (cur >= at)
        ++cur;
    UpdateBars();
    return at;
}

void ListBoxWidget::Reset()
{
    items.clear();
    cur = -1;
    top = 0;
    UpdateBars();
}

// Any out-of-range index, -1 included, clears the selection and returns LB_ERR. Otherwise top
// moves just enough to show the row: with top 0 and 6 full rows, selecting 9 gives top 4.
int ListBoxWidget::SetCur(int index)
{
    if (index < 0 || index >= static_cast<int>(items.size()))
    {
        cur = -1;
        viewport()->update();
        return LB_ERR;
    }
    cur = index;
    // Bring it into view.
    if (cur < top)
        top = cur;
    else if (cur >= top + FullRows())
        top = cur - FullRows() + 1;
    UpdateBars();
    return cur;
}

int ListBoxWidget::SetTop(int index)
{
    // Index 0 is accepted even on an empty list. The result is clamped so the last page stays
    // full: 10 items, 6 full rows and SetTop(8) give top 4 and a return of 0.
    if (index < 0 || index >= std::max(1, static_cast<int>(items.size())))
        return LB_ERR;
    // Windows keeps the last page full: the top index stops at count - visible rows.
    top = std::max(0, std::min(index, static_cast<int>(items.size()) - FullRows()));
    UpdateBars();
    return 0;
}

void ListBoxWidget::SetExtent(int px)
{
    extent = std::max(0, px);
    UpdateBars();
}

// Only the mouse and the keys come here. A row past the end or the row already current changes
// nothing and sends nothing; LBN_SELCHANGE goes out only with LBS_NOTIFY, after cur is set, so a
// handler reads the new selection.
void ListBoxWidget::UserSelect(int index)
{
    if (index < 0 || index >= static_cast<int>(items.size()) || index == cur)
        return;
    SetCur(index);
    if (style & LBS_NOTIFY)
        Notify(this, LBN_SELCHANGE);
}

// Rows are drawn from top until the bottom of the viewport, so a partly visible last row is drawn
// and clipped. Each row's rectangle is shifted left by the horizontal scroll value.
void ListBoxWidget::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    const QColor base = palette().color(QPalette::Base);
    p.fillRect(viewport()->rect(), base);
    // When the widget belongs to a CListBox, that object draws every row through DrawItem;
    // otherwise the row is drawn plainly below.
    CListBox* owner = dynamic_cast<CListBox*>(PermanentOf(this));
    const int hoff = horizontalScrollBar()->value();
    const int width = viewport()->width();
    CDC dc;
    dc.Begin(&p, font());
    for (int i = top, y = 0; i < static_cast<int>(items.size()) && y < viewport()->height(); ++i, y += rowHeight)
    {
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_LISTBOX;
        dis.itemID = static_cast<UINT>(i);
        dis.itemAction = ODA_DRAWENTIRE;
        dis.itemState = i == cur ? ODS_SELECTED : 0;
        dis.hwndItem = H(this);
        dis.hDC = reinterpret_cast<HDC>(&dc);
        dis.rcItem = RECT{-hoff, y, -hoff + width, y + rowHeight};
        dis.itemData = items[static_cast<size_t>(i)].data;
        // Each row is clipped to its own band, and the restore drops that clip and whatever pen or
        // brush the drawing code set, before the next row.
        p.save();
        p.setClipRect(QRect(0, y, width, rowHeight));
        if (owner)
            owner->DrawItem(&dis);
        else
        {
            // Without an owner the row is drawn plainly.
            if (i == cur)
                p.fillRect(QRect(0, y, width, rowHeight), palette().color(QPalette::Highlight));
            p.setPen(palette().color(i == cur ? QPalette::HighlightedText : QPalette::Text));
            QString t = ToQ(items[static_cast<size_t>(i)].text);
            t.remove(u'\r');
            // The text rectangle is as wide as the extent when that is wider than the viewport, so
            // scrolled text is not cut off at the viewport's width; it starts 2 px in.
            p.drawText(QRect(2 - hoff, y, std::max(width, extent), rowHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, t);
        }
        p.restore();
    }
}

void ListBoxWidget::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    // With top 3, 16 px rows and a click at y 40 the row is 5; a click below the last item gives a
    // row past the end, which UserSelect ignores.
    const int row = top + static_cast<int>(e->position().y()) / std::max(1, rowHeight);
    UserSelect(row);
}

void ListBoxWidget::keyPressEvent(QKeyEvent* e)
{
    const int count = static_cast<int>(items.size());
    // An empty list and any key not handled below go to the base class, so keys such as Tab still
    // reach their usual handling.
    if (count == 0)
        return QAbstractScrollArea::keyPressEvent(e);
    int next = cur;
    switch (e->key())
    {
    // With no selection, Up and Down pick row 0 and the page keys count from row 0. With cur 10
    // and 6 full rows, PageUp gives 5 and PageDown gives 15, held inside the list.
    case Qt::Key_Up: next = cur <= 0 ? 0 : cur - 1; break;
    case Qt::Key_Down: next = cur < 0 ? 0 : std::min(count - 1, cur + 1); break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = count - 1; break;
    case Qt::Key_PageUp: next = std::max(0, (cur < 0 ? 0 : cur) - FullRows() + 1); break;
    case Qt::Key_PageDown: next = std::min(count - 1, (cur < 0 ? 0 : cur) + FullRows() - 1); break;
    default: return QAbstractScrollArea::keyPressEvent(e);
    }
    UserSelect(next);
}

void ListBoxWidget::scrollContentsBy(int, int)
{
    // The vertical bar drives top and the pixel deltas are ignored, since rows are painted from
    // top; the horizontal value is read directly in paintEvent, so a repaint is enough for both.
    top = verticalScrollBar()->value();
    viewport()->update();
}

bool ListBoxWidget::viewportEvent(QEvent* e)
{
    if (e->type() == QEvent::Resize)
    {
        auto* r = static_cast<QResizeEvent*>(e);
        // FullRows depends on the height, so ranges and top are recomputed on every resize; the
        // first resize has an invalid old size and sends no WM_SIZE.
        UpdateBars();
        // The sizing and the scroll bars' first layout when the window is shown are not a
        // change of the client area: Windows sized the list before it was bound.
        if (settled && isVisible() && r->oldSize().isValid() && r->oldSize() != r->size())
            if (CWnd* obj = PermanentOf(this))
                obj->SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(r->size().width(), r->size().height()));
    }
    return QAbstractScrollArea::viewportEvent(e);
}

void ListBoxWidget::showEvent(QShowEvent* e)
{
    // The two nested queued calls let the events posted by the show, and those they post in turn,
    // run first; settled turns true only if the list is still shown by then.
    settled = false;
    QAbstractScrollArea::showEvent(e);
    // The first layout runs from events already queued by the show; settle after them.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QMetaObject::invokeMethod(this, [this] { settled = isVisible(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void ListBoxWidget::hideEvent(QHideEvent* e)
{
    // A resize while hidden sends no WM_SIZE, and showing the list again starts the settling over.
    settled = false;
    QAbstractScrollArea::hideEvent(e);
}

// ---------------------------------------------------------------------------------------------
// Control messages nobody mapped

LRESULT ControlDefProc(QWidget* w, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The widget's kind is found by dynamic_cast: a list message sent to a widget of another kind
    // gets LB_ERR or 0, a combo message CB_ERR or 0, and any message not listed gets 0.
    auto* list = dynamic_cast<ListBoxWidget*>(w);
    auto* combo = dynamic_cast<QComboBox*>(w);
    auto* edit = dynamic_cast<QLineEdit*>(w);
    switch (message)
    {
    case WM_GETFONT:
    {
        static CFont font; // the handle of the window's font, valid until the next request
        font.AttachFont(w->font());
        return reinterpret_cast<LRESULT>(font.m_hObject);
    }
    case WM_SETFONT:
        // wParam is read as a pointer to a QFont; zero leaves the font as it is.
        if (const QFont* f = reinterpret_cast<const QFont*>(wParam))
            w->setFont(*f);
        return 0;
    case EM_SETSEL:
        if (edit)
        {
            const int len = static_cast<int>(edit->text().size());
            // Both ends pass through LONG so that -1 stays negative. A negative start only
            // deselects; a negative or too large end means the end of the text. For "hello":
            // (2,-1) selects 2..5, (4,1) selects 1..4, and (3,3) puts the cursor at 3.
            int a = static_cast<int>(static_cast<LONG>(wParam)), b = static_cast<int>(static_cast<LONG>(lParam));
            if (a < 0)
            {
                edit->deselect();
                return 0;
            }
            if (b < 0 || b > len)
                b = len;
            a = std::min(a, len);
            if (a == b)
            {
                edit->deselect();
                edit->setCursorPosition(a);
            }
            else
                edit->setSelection(std::min(a, b), std::abs(b - a));
        }
        return 0;
    case LB_ADDSTRING:
        // A null text adds an empty row.
        return list ? list->Add(reinterpret_cast<const WCHAR*>(lParam) ? std::u16string(reinterpret_cast<const WCHAR*>(lParam)) : std::u16string()) : LB_ERR;
    case LB_RESETCONTENT:
        if (list)
            list->Reset();
        return 0;
    case LB_SETCURSEL:
        return list ? list->SetCur(static_cast<int>(static_cast<LONG>(wParam))) : LB_ERR;
    case LB_GETCURSEL:
        return list ? list->cur : LB_ERR;
    case LB_GETCOUNT:
        return list ? static_cast<LRESULT>(list->items.size()) : LB_ERR;
    case LB_SETHORIZONTALEXTENT:
        if (list)
            list->SetExtent(static_cast<int>(wParam));
        return 0;
    case LB_GETHORIZONTALEXTENT:
        return list ? list->extent : 0;
    case CB_ADDSTRING:
        if (combo)
        {
            // A combo box given its first item selects that item, so the empty selection is put
            // back when there was none before; the item is appended, so its index is count - 1.
            const int before = combo->currentIndex();
            combo->addItem(ToQ(reinterpret_cast<const WCHAR*>(lParam)));
            if (before < 0)
                combo->setCurrentIndex(-1); // adding never selects
            return combo->count() - 1;
        }
        return CB_ERR;
    case CB_RESETCONTENT:
        if (combo)
            combo->clear();
        return 0;
    case CB_GETCURSEL:
        return combo ? combo->currentIndex() : CB_ERR;
    case CB_SETCURSEL:
        if (combo)
        {
            const int i = static_cast<int>(static_cast<LONG>(wParam));
            // Any index out of range, -1 included, clears the selection and returns CB_ERR.
            if (i < 0 || i >= combo->count())
            {
                combo->setCurrentIndex(-1);
                return CB_ERR;
            }
            combo->setCurrentIndex(i);
            return i;
        }
        return CB_ERR;
    case CB_GETCOUNT:
        return combo ? combo->count() : CB_ERR;
    default:
        return 0;
    }
}
} // namespace afx_detail

// ---------------------------------------------------------------------------------------------
// CButton, CEdit

int CButton::GetCheck() const
{
    // A widget that is not a check box reads as unchecked.
    auto* b = dynamic_cast<QCheckBox*>(Widget());
    if (!b)
        return BST_UNCHECKED;
    switch (b->checkState())
    {
    case Qt::Checked: return BST_CHECKED;
    case Qt::PartiallyChecked: return BST_INDETERMINATE;
    default: return BST_UNCHECKED;
    }
}

void CButton::SetCheck(int nCheck)
{
    auto* b = dynamic_cast<QCheckBox*>(Widget());
    if (!b)
        return;
    // The box is tristate only while it is indeterminate, which together with nextCheckState keeps
    // a click from leading back into that state.
    if (nCheck == BST_INDETERMINATE)
    {
        b->setTristate(true);
        b->setCheckState(Qt::PartiallyChecked);
        return;
    }
    b->setCheckState(nCheck == BST_CHECKED ? Qt::Checked : Qt::Unchecked);
    b->setTristate(false);
}

void CEdit::SetSel(int nStartChar, int nEndChar, BOOL)
{
    // The start passes through LONG so that -1 arrives as a negative value and deselects.
    SendMessage(EM_SETSEL, static_cast<WPARAM>(static_cast<LONG>(nStartChar)), nEndChar);
}

void CEdit::GetSel(int& nStartChar, int& nEndChar) const
{
    // With a selection the end is its start plus its length; without one both ends are the cursor
    // position; a widget that is no line edit gives 0 and 0.
    nStartChar = nEndChar = 0;
    if (auto* e = dynamic_cast<QLineEdit*>(Widget()))
    {
        if (e->hasSelectedText())
        {
            nStartChar = e->selectionStart();
            nEndChar = nStartChar + static_cast<int>(e->selectedText().size());
        }
        else
            nStartChar = nEndChar = e->cursorPosition();
    }
}

// ---------------------------------------------------------------------------------------------
// CComboBox

namespace
{
QComboBox* Combo(const CWnd* w)
{
    return dynamic_cast<QComboBox*>(w->Widget());
}
ListBoxWidget* List(const CWnd* w)
{
    return dynamic_cast<ListBoxWidget*>(w->Widget());
}
} // namespace

int CComboBox::AddString(LPCWSTR text)
{
    return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}

int CComboBox::InsertString(int index, LPCWSTR text)
{
    QComboBox* c = Combo(this);
    if (!c)
        return CB_ERR;
    // An index of -1 or past the end appends. As with CB_ADDSTRING, a combo box with no selection
    // keeps none.
    if (index < 0 || index > c->count())
        index = c->count();
    const int before = c->currentIndex();
    c->insertItem(index, ToQ(text));
    if (before < 0)
        c->setCurrentIndex(-1);
    return index;
}

void CComboBox::ResetContent()
{
    SendMessage(CB_RESETCONTENT);
}

int CComboBox::GetCount() const
{
    QComboBox* c = Combo(this);
    return c ? c->count() : CB_ERR;
}

int CComboBox::GetCurSel() const
{
    QComboBox* c = Combo(this);
    return c ? c->currentIndex() : CB_ERR;
}

int CComboBox::SetCurSel(int index)
{
    return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(static_cast<LONG>(index))));
}

DWORD_PTR CComboBox::GetItemData(int index) const
{
    QComboBox* c = Combo(this);
    // An index out of range returns CB_ERR converted to DWORD_PTR; the data is stored as an
    // unsigned 64-bit value.
    if (!c || index < 0 || index >= c->count())
        return static_cast<DWORD_PTR>(CB_ERR);
    return static_cast<DWORD_PTR>(c->itemData(index).toULongLong());
}

int CComboBox::SetItemData(int index, DWORD_PTR data)
{
    QComboBox* c = Combo(this);
    if (!c || index < 0 || index >= c->count())
        return CB_ERR;
    c->setItemData(index, QVariant::fromValue<qulonglong>(data));
    return 0;
}

void CComboBox::GetLBText(int index, CString& text) const
{
    QComboBox* c = Combo(this);
    text = (c && index >= 0 && index < c->count()) ? CString(FromQ(c->itemText(index))) : CString();
}

int CComboBox::GetLBTextLen(int index) const
{
    QComboBox* c = Combo(this);
    return (c && index >= 0 && index < c->count()) ? static_cast<int>(c->itemText(index).size()) : CB_ERR;
}

// ---------------------------------------------------------------------------------------------
// CListBox

int CListBox::AddString(LPCWSTR text)
{
    ListBoxWidget* l = List(this);
    return l ? l->Add(text ? std::u16string(text) : std::u16string()) : LB_ERR;
}

int CListBox::InsertString(int index, LPCWSTR text)
{
    ListBoxWidget* l = List(this);
    // An index past the end is refused, but a negative one reaches Add, which appends.
    if (!l || index > static_cast<int>(l->items.size()))
        return LB_ERR;
    return l->Add(text ? std::u16string(text) : std::u16string(), index);
}

int CListBox::DeleteString(UINT index)
{
    ListBoxWidget* l = List(this);
    if (!l || index >= l->items.size())
        return LB_ERR;
    // The selection follows its item: deleting the current row clears it, and with cur 5, deleting
    // row 2 gives cur 4. UpdateBars then clamps top, and the remaining count is returned.
    l->items.erase(l->items.begin() + index);
    if (l->cur == static_cast<int>(index))
        l->cur = -1;
    else if (l->cur > static_cast<int>(index))
        --l->cur;
    l->UpdateBars();
    return static_cast<int>(l->items.size());
}

void CListBox::ResetContent()
{
    if (ListBoxWidget* l = List(this))
        l->Reset();
}

int CListBox::GetCount() const
{
    ListBoxWidget* l = List(this);
    return l ? static_cast<int>(l->items.size()) : LB_ERR;
}

int CListBox::GetText(int index, LPWSTR buf) const
{
    ListBoxWidget* l = List(this);
    // buf must hold the text and its terminator, that is GetTextLen + 1 characters; no length is
    // checked here.
    if (!l || !buf || index < 0 || index >= static_cast<int>(l->items.size()))
        return LB_ERR;
    const auto& t = l->items[static_cast<size_t>(index)].text;
    std::copy(t.begin(), t.end(), buf);
    buf[t.size()] = 0;
    return static_cast<int>(t.size());
}

void CListBox::GetText(int index, CString& text) const
{
    ListBoxWidget* l = List(this);
    text = (l && index >= 0 && index < static_cast<int>(l->items.size())) ? CString(l->items[static_cast<size_t>(index)].text)
                                                                           : CString();
}

int CListBox::GetTextLen(int index) const
{
    ListBoxWidget* l = List(this);
    if (!l || index < 0 || index >= static_cast<int>(l->items.size()))
        return LB_ERR;
    return static_cast<int>(l->items[static_cast<size_t>(index)].text.size());
}

int CListBox::GetCurSel() const
{
    ListBoxWidget* l = List(this);
    return l ? l->cur : LB_ERR;
}

int CListBox::SetCurSel(int index)
{
    ListBoxWidget* l = List(this);
    return l ? l->SetCur(index) : LB_ERR;
}

DWORD_PTR CListBox::GetItemData(int index) const
{
    ListBoxWidget* l = List(this);
    if (!l || index < 0 || index >= static_cast<int>(l->items.size()))
        return static_cast<DWORD_PTR>(LB_ERR);
    return l->items[static_cast<size_t>(index)].data;
}

int CListBox::SetItemData(int index, DWORD_PTR data)
{
    ListBoxWidget* l = List(this);
    if (!l || index < 0 || index >= static_cast<int>(l->items.size()))
        return LB_ERR;
    l->items[static_cast<size_t>(index)].data = data;
    return 0;
}

int CListBox::GetTopIndex() const
{
    ListBoxWidget* l = List(this);
    return l ? l->top : LB_ERR;
}

int CListBox::SetTopIndex(int index)
{
    ListBoxWidget* l = List(this);
    return l ? l->SetTop(index) : LB_ERR;
}

void CListBox::SetHorizontalExtent(int cxExtent)
{
    SendMessage(LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(cxExtent));
}

int CListBox::GetHorizontalExtent() const
{
    ListBoxWidget* l = List(this);
    return l ? l->extent : 0;
}

// All rows share one height, so the index is not used.
int CListBox::GetItemHeight(int) const
{
    ListBoxWidget* l = List(this);
    return l ? l->rowHeight : LB_ERR;
}

void CListBox::DrawItem(LPDRAWITEMSTRUCT dis)
{
    // An itemID that reads as negative, such as -1, draws nothing; otherwise the row's text is
    // drawn on one line, centred vertically in rcItem.
    if (!dis || static_cast<int>(dis->itemID) < 0)
        return;
    CDC* dc = CDC::FromHandle(dis->hDC);
    CString text;
    GetText(static_cast<int>(dis->itemID), text);
    CRect r(dis->rcItem);
    dc->DrawText(text, r, DT_SINGLELINE | DT_VCENTER);
}

void CListBox::MeasureItem(LPMEASUREITEMSTRUCT mis)
{
    // Reports the shared row height, or LB_ERR converted when there is no list widget.
    if (mis)
        mis->itemHeight = static_cast<UINT>(GetItemHeight(0));
}
