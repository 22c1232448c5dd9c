/*
 * Implements a Win32/MFC-style window layer on top of Qt widgets. Run-time classes and message
 * maps are chains that are walked from the most derived class to its bases. A permanent map binds
 * each widget to at most one CWnd, and FromHandle falls back to temporary objects held by the
 * dialog's state. Messages reach a window synchronously through SendMessage, then WindowProc, then
 * a message-map entry or DefWindowProc; WindowProc keeps a stack of the messages being handled so
 * that Default() can re-run the innermost one. Posted messages wait in a queue that PeekMessageW
 * drains, running Qt's pending events in between, with pre-translation switched off while Qt or a
 * message box runs.
 */
#include "platform/afx/AfxPrivate.h"
#include "platform/afx/afxhost.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>

#include <cmath>
#include <unordered_map>

using namespace afx_detail;

// ---------------------------------------------------------------------------------------------
// Run-time classes

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    // Follows m_pfnGetBaseClass from this class upward; a class with no base function ends the
    // chain. A class therefore counts as derived from itself.
    for (const CRuntimeClass* c = this; c; c = c->m_pfnGetBaseClass ? c->m_pfnGetBaseClass() : nullptr)
        if (c == base)
            return TRUE;
    return FALSE;
}

CRuntimeClass* CObject::GetThisClass()
{
    // CObject's record has no base function, so every IsDerivedFrom walk ends here.
    static CRuntimeClass rc = {"CObject", (int)sizeof(CObject), 0xFFFF, nullptr, nullptr};
    return &rc;
}

CRuntimeClass* CObject::GetRuntimeClass() const
{
    return GetThisClass();
}

BOOL CObject::IsKindOf(const CRuntimeClass* cls) const
{
    return GetRuntimeClass()->IsDerivedFrom(cls);
}

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CListBox, CWnd)

// ---------------------------------------------------------------------------------------------
// Message maps

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // The root map holds only the end marker and has no base map, so FindEntry's walk stops after
    // CCmdTarget.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, {nullptr}}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const
{
    // The most derived map is searched first and then each base map, so a derived class's entry
    // wins over a base class's entry for the same message.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->nSig != AfxSig_end; ++e)
        {
            if (e->nMessage != message)
                continue;
            // A WM_COMMAND entry matches only when its code equals the notification code and the
            // id lies in nID..nLastID inclusive; for example, an entry for 100..105 catches id
            // 103. Any other message matches the first entry with that message number.
            if (message == WM_COMMAND)
            {
                if (e->nCode == code && id >= e->nID && id <= e->nLastID)
                    return e;
            }
            else
                return e;
        }
    }
    return nullptr;
}

LRESULT CCmdTarget::CallEntry(const AFX_MSGMAP_ENTRY* e, WPARAM wParam, LPARAM lParam)
{
    // The entry's signature picks the call. vwl passes wParam as UINT along with lParam. vwii
    // splits lParam into signed 16-bit halves, so 0xFFFF0005 gives 5 and -1. hv returns a handle
    // as the result, and lwl returns the handler's own result. Unknown signatures do nothing and
    // give 0.
    switch (e->nSig)
    {
    case AfxSig_vv:
        (this->*e->fn.pfn)();
        return 0;
    case AfxSig_vwl:
        (this->*e->fn.pfn_vwl)(static_cast<UINT>(wParam), lParam);
        return 0;
    case AfxSig_vwii:
        (this->*e->fn.pfn_vwii)(
            static_cast<UINT>(wParam), static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        return 0;
    case AfxSig_hv:
        return reinterpret_cast<LRESULT>((this->*e->fn.pfn_hv)());
    case AfxSig_lwl:
        return (this->*e->fn.pfn_lwl)(wParam, lParam);
    default:
        return 0;
    }
}

// Command handlers are called with zero arguments through CallEntry; the result is TRUE only when
// an entry was found.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode)
{
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, static_cast<UINT>(nCode), nID);
    if (!e)
        return FALSE;
    CallEntry(e, 0, 0);
    return TRUE;
}

// CWnd and CWinApp have empty maps chained to CCmdTarget's root map.
BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

// ---------------------------------------------------------------------------------------------
// Handles and the permanent map

namespace afx_detail
{
namespace
{
// Filled by Attach and SubclassDlgItem; an unbound widget gives null.
std::unordered_map<QWidget*, CWnd*>& Permanent()
{
    static std::unordered_map<QWidget*, CWnd*> map;
    return map;
}

// The message being handled, for Default().
struct CurrentMsg
{
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// WindowProc pushes and pops this stack, so nested sends stack up and Default() sees only the
// innermost message.
std::vector<CurrentMsg>& MsgStack()
{
    static std::vector<CurrentMsg> stack;
    return stack;
}
} // namespace

void BindPermanent(QWidget* w, CWnd* obj)
{
    Permanent()[w] = obj;
}

void UnbindPermanent(QWidget* w)
{
    Permanent().erase(w);
}

CWnd* PermanentOf(QWidget* w)
{
    auto it = Permanent().find(w);
    return it == Permanent().end() ? nullptr : it->second;
}

// The alpha channel stays opaque; only red, green and blue are taken.
QColor ToQColor(COLORREF c)
{
    return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

std::deque<MSG>& PostedQueue()
{
    static std::deque<MSG> queue;
    return queue;
}

bool& PreTranslateOn()
{
    static bool on = false;
    return on;
}

const MSG*& CurrentTranslated()
{
    static const MSG* msg = nullptr;
    return msg;
}

std::vector<CDialog*>& ModalStack()
{
    static std::vector<CDialog*> stack;
    return stack;
}

// Climbs the parents until a DialogWidget is found or a top-level window is reached, so a widget
// in another top-level window is never attributed to the dialog.
CDialog* DialogOf(const QWidget* w)
{
    for (const QWidget* p = w; p; p = p->parentWidget())
    {
        if (auto* d = dynamic_cast<const DialogWidget*>(p))
            return d->owner;
        if (p->isWindow())
            break;
    }
    return nullptr;
}

// Returns w itself or its nearest ancestor that the dialog records as a control, so an inner child
// of a compound widget maps to its control. Outside a dialog's controls it returns null.
QWidget* ControlOf(const QWidget* w)
{
    CDialog* dlg = DialogOf(w);
    if (!dlg || !dlg->State())
        return nullptr;
    for (const QWidget* p = w; p; p = p->parentWidget())
    {
        if (dlg->State()->RecOf(p))
            return const_cast<QWidget*>(p);
        if (p->isWindow())
            break;
    }
    return nullptr;
}

// Sends WM_COMMAND synchronously to the dialog, with the control's id in the low word and the code
// in the high word. Nothing is sent while the dialog's state is destroying or for widgets it does
// not record.
void Notify(QWidget* control, WORD code)
{
    CDialog* dlg = DialogOf(control);
    if (!dlg || !dlg->State() || dlg->State()->destroying)
        return;
    const ControlRec* rec = dlg->State()->RecOf(control);
    if (!rec)
        return;
    dlg->SendMessage(WM_COMMAND, MAKEWPARAM(rec->id, code), reinterpret_cast<LPARAM>(control));
}

// Offers msg to the PreTranslateMessage of each bound object, from the target widget up to the
// dialog's widget or the first top-level window, and stops at the first nonzero answer.
// CurrentTranslated points at msg meanwhile so GetKeyState can read its modifiers; the saved value
// is restored so nested calls keep the outer message.
bool PreTranslateChain(MSG* msg, CDialog* dlg)
{
    const MSG* saved = CurrentTranslated();
    CurrentTranslated() = msg;
    bool eaten = false;
    QWidget* stop = dlg->Widget();
    for (QWidget* w = W(msg->hwnd); w && !eaten; w = w->parentWidget())
    {
        if (CWnd* obj = PermanentOf(w))
            eaten = obj->PreTranslateMessage(msg) != FALSE;
        if (w == stop || w->isWindow())
            break;
    }
    CurrentTranslated() = saved;
    return eaten;
}
} // namespace afx_detail

// ---------------------------------------------------------------------------------------------
// CWnd

CWnd::CWnd() = default;

// Unbinds only while the map still points at this object, so destroying a stale object leaves
// another object's binding intact.
CWnd::~CWnd()
{
    if (m_hWnd && PermanentOf(W(m_hWnd)) == this)
        UnbindPermanent(W(m_hWnd));
}

QWidget* CWnd::Widget() const
{
    return W(m_hWnd);
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd)
{
    return hwnd ? PermanentOf(W(hwnd)) : nullptr;
}

// A bound object is returned as it is. Otherwise, inside a dialog, a new CWnd is pushed onto the
// dialog state's temps list and a raw pointer to it is returned. An unbound handle outside any
// dialog gives null.
CWnd* CWnd::FromHandle(HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    if (CWnd* p = FromHandlePermanent(hwnd))
        return p;
    CDialog* dlg = DialogOf(W(hwnd));
    if (!dlg || !dlg->State())
        return nullptr;
    auto temp = std::make_unique<CWnd>();
    temp->m_hWnd = hwnd;
    CWnd* raw = temp.get();
    dlg->State()->temps.push_back(std::move(temp));
    return raw;
}

// A focused inner widget is replaced by its control, so the result matches what GetDlgItem gives
// for that control.
CWnd* CWnd::GetFocus()
{
    QWidget* f = QApplication::focusWidget();
    if (!f)
        return nullptr;
    if (QWidget* c = ControlOf(f))
        f = c;
    return FromHandle(H(f));
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    QWidget* w = Widget();
    if (!w)
        return FALSE;
    // WA_ForceDisabled is set only by disabling this widget itself, not its parent. The result is
    // TRUE when the window was explicitly disabled before the call.
    const BOOL wasDisabled = w->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
    w->setEnabled(bEnable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    QWidget* w = Widget();
    // Reads only the widget's own disabled flag, so a control inside a disabled parent still
    // reports enabled.
    return w && !w->testAttribute(Qt::WA_ForceDisabled);
}

BOOL CWnd::IsWindowVisible() const
{
    QWidget* w = Widget();
    return w && w->isVisible();
}

BOOL CWnd::ShowWindow(int nCmdShow)
{
    QWidget* w = Widget();
    if (!w)
        return FALSE;
    const BOOL was = w->isVisible();
    // Any nonzero nCmdShow shows the window; the result tells whether it was visible before.
    w->setVisible(nCmdShow != 0);
    return was;
}

void CWnd::SetWindowText(LPCWSTR text)
{
    QWidget* w = Widget();
    if (!w)
        return;
    const QString t = ToQ(text);
    // Line edits, buttons and labels take the text, and top-level windows take it as their title.
    // Any other widget, a combo box for example, is left unchanged.
    if (auto* e = dynamic_cast<QLineEdit*>(w))
        e->setText(t);
    else if (auto* b = dynamic_cast<QAbstractButton*>(w))
        b->setText(t);
    else if (auto* l = dynamic_cast<QLabel*>(w))
        l->setText(t);
    else if (w->isWindow())
        w->setWindowTitle(t);
}

void CWnd::GetWindowText(CString& text) const
{
    QWidget* w = Widget();
    QString t;
    // A missing widget, a combo box with no current item, or a non-window widget of another kind
    // all give empty text.
    if (!w)
        t.clear();
    else if (auto* e = dynamic_cast<QLineEdit*>(w))
        t = e->text();
    else if (auto* b = dynamic_cast<QAbstractButton*>(w))
        t = b->text();
    else if (auto* l = dynamic_cast<QLabel*>(w))
        t = l->text();
    else if (auto* c = dynamic_cast<QComboBox*>(w))
        t = c->currentIndex() >= 0 ? c->currentText() : QString();
    else if (w->isWindow())
        t = w->windowTitle();
    text = CString(FromQ(t));
}

int CWnd::GetWindowText(LPWSTR buf, int maxCount) const
{
    if (!buf || maxCount <= 0)
        return 0;
    CString t;
    GetWindowText(t);
    // Copies at most maxCount - 1 characters and always writes the terminator; "Hello" with
    // maxCount 4 copies "Hel" and returns 3.
    const int n = std::min(t.GetLength(), maxCount - 1);
    std::copy(t.GetString(), t.GetString() + n, buf);
    buf[n] = 0;
    return n;
}

int CWnd::GetWindowTextLength() const
{
    CString t;
    GetWindowText(t);
    return t.GetLength();
}

CWnd* CWnd::SetFocus()
{
    // The previous focus is read before the move, so the result may be a temporary object.
    CWnd* old = GetFocus();
    if (QWidget* w = Widget())
        w->setFocus(Qt::OtherFocusReason);
    return old;
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    // Only a CDialog with state can look up its controls; any other window gets null.
    auto* self = dynamic_cast<const CDialog*>(this);
    if (!self || !self->State())
        return nullptr;
    const ControlRec* rec = self->State()->Find(nID);
    return rec ? FromHandle(H(rec->widget)) : nullptr;
}

int CWnd::GetDlgCtrlID() const
{
    QWidget* w = Widget();
    CDialog* dlg = w ? DialogOf(w) : nullptr;
    if (!dlg || !dlg->State())
        return 0;
    const ControlRec* rec = dlg->State()->RecOf(w);
    return rec ? rec->id : 0;
}

CWnd* CWnd::GetParent() const
{
    QWidget* w = Widget();
    if (!w)
        return nullptr;
    // A top-level window's parent is m_pParentWnd, and only for a CDialog. A control's parent is
    // its dialog, not its direct parent widget.
    if (w->isWindow())
    {
        auto* dlg = dynamic_cast<const CDialog*>(this);
        return dlg ? dlg->m_pParentWnd : nullptr;
    }
    CDialog* dlg = DialogOf(w);
    return dlg;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    auto* dlg = dynamic_cast<CDialog*>(pParent);
    // Fails when this object already has a handle or the control is already bound, which keeps one
    // permanent object per widget.
    if (!dlg || !dlg->State() || m_hWnd)
        return FALSE;
    const ControlRec* rec = dlg->State()->Find(static_cast<int>(nID));
    if (!rec || PermanentOf(rec->widget))
        return FALSE;
    m_hWnd = H(rec->widget);
    BindPermanent(rec->widget, this);
    // Runs after binding, so the hook can already find this object through FromHandlePermanent.
    PreSubclassWindow();
    return TRUE;
}

BOOL CWnd::Attach(HWND hwnd)
{
    // Refuses a null handle, a second handle for this object and a widget that is already bound.
    if (!hwnd || m_hWnd || PermanentOf(W(hwnd)))
        return FALSE;
    m_hWnd = hwnd;
    BindPermanent(W(hwnd), this);
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND h = m_hWnd;
    if (h && PermanentOf(W(h)) == this)
        UnbindPermanent(W(h));
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!m_hWnd)
        return 0;
    // When another object is bound to the same handle, such as a temporary from FromHandle, the
    // message is handed to the bound object so its message map handles it.
    if (CWnd* p = FromHandlePermanent(m_hWnd); p && p != this)
        return p->SendMessage(message, wParam, lParam);
    return WindowProc(message, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Pushed before dispatch so that Default() inside a handler can re-run this message through
    // DefWindowProc.
    MsgStack().push_back({message, wParam, lParam});
    LRESULT result = 0;
    // A handler's exception (a library's: memory, threads) ends the run with its line; the
    // message loops above cannot carry it.
    try
    {
        // WM_COMMAND goes through OnCommand, falling back to DefWindowProc when no command entry
        // takes it. Any other message goes to the first map entry found, or else to DefWindowProc.
        if (message == WM_COMMAND)
        {
            if (!OnCommand(wParam, lParam))
                result = DefWindowProc(message, wParam, lParam);
        }
        else if (const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0))
            result = CallEntry(e, wParam, lParam);
        else
            result = DefWindowProc(message, wParam, lParam);
    }
    catch (...)
    {
        afx::EndRunOnException(std::current_exception());
    }
    MsgStack().pop_back();
    return result;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM)
{
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

LRESULT CWnd::Default()
{
    // Outside any WindowProc the stack is empty and the result is 0.
    if (MsgStack().empty())
        return 0;
    const CurrentMsg m = MsgStack().back();
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    QWidget* w = Widget();
    if (!w)
        return 0;
    switch (message)
    {
    case WM_SYSCOMMAND:
        // The low four bits of the command are masked off before the comparison, and a close
        // request becomes WM_CLOSE sent to this window.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            return SendMessage(WM_CLOSE, 0, 0);
        return 0;
    case WM_SETICON:
        // The icon is set on the widget whichever size wParam names.
        if (const QIcon* icon = IconOf(reinterpret_cast<HICON>(lParam)))
            w->setWindowIcon(*icon);
        return 0;
    default:
        return ControlDefProc(w, message, wParam, lParam);
    }
}

void CWnd::OnSysCommand(UINT, LPARAM)
{
    Default();
}

void CWnd::OnPaint()
{
    Default();
}

HCURSOR CWnd::OnQueryDragIcon()
{
    return reinterpret_cast<HCURSOR>(Default());
}

void CWnd::OnDestroy()
{
    Default();
}

void CWnd::OnClose()
{
    Default();
}

void CWnd::OnSize(UINT, int, int)
{
    Default();
}

BOOL CWnd::PreTranslateMessage(MSG*)
{
    return FALSE;
}

CFont* CWnd::GetFont() const
{
    QWidget* w = Widget();
    if (!w)
        return nullptr;
    // One CFont per window is reused, and each call reattaches the widget's current font. A
    // pointer returned earlier therefore shows the latest font.
    if (!m_fontOfWindow)
        m_fontOfWindow = std::make_unique<CFont>();
    m_fontOfWindow->AttachFont(w->font());
    return m_fontOfWindow.get();
}

void CWnd::SetFont(CFont* font, BOOL)
{
    if (QWidget* w = Widget(); w && font && font->Font())
        w->setFont(*font->Font());
}

HICON CWnd::SetIcon(HICON icon, BOOL bBigIcon)
{
    SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    // The result is always null, never the previous icon.
    return nullptr;
}

CMenu* CWnd::GetSystemMenu(BOOL) const
{
    auto* dlg = dynamic_cast<const CDialog*>(this);
    if (!dlg || !dlg->State() || !dlg->State()->hasSysMenu)
        return nullptr;
    return &dlg->State()->sysMenu;
}

BOOL CWnd::IsIconic() const
{
    QWidget* w = Widget();
    return w && w->isMinimized();
}

void CWnd::GetClientRect(LPRECT rect) const
{
    if (!rect)
        return;
    *rect = RECT{0, 0, 0, 0};
    QWidget* w = Widget();
    if (!w)
        return;
    QWidget* area = w;
    // For scroll areas the client size is the viewport's size, not the frame's.
    if (auto* s = dynamic_cast<QAbstractScrollArea*>(w))
        area = s->viewport();
    rect->right = area->width();
    rect->bottom = area->height();
}

void CWnd::Invalidate(BOOL)
{
    if (QWidget* w = Widget())
    {
        // Scroll areas paint in their viewport, so the viewport is updated along with the frame.
        if (auto* s = dynamic_cast<QAbstractScrollArea*>(w))
            s->viewport()->update();
        w->update();
    }
}

void CWnd::UpdateWindow()
{
    if (QWidget* w = Widget())
        w->repaint();
}

CDC* CWnd::GetDC()
{
    // The caller owns the returned object and gives it back to ReleaseDC, which deletes it.
    return new CClientDC(this);
}

int CWnd::ReleaseDC(CDC* dc)
{
    delete dc;
    return 1;
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type)
{
    afx::MessageBoxRequest req;
    req.text = text ? text : u"";
    // A null caption becomes "Error" and a null text becomes empty.
    req.caption = caption ? caption : u"Error";
    req.type = type;
    req.owner = this;
    // Pre-translation is switched off while the host's box runs, and the saved value is restored
    // afterwards so nesting keeps the outer setting.
    const bool saved = PreTranslateOn();
    PreTranslateOn() = false;
    const int r = afx::GetHost().MessageBox(req);
    PreTranslateOn() = saved;
    return r;
}

int AfxMessageBox(LPCWSTR text, UINT type)
{
    afx::MessageBoxRequest req;
    req.text = text ? text : u"";
    // The caption is the application's name when both an application and a name exist, and empty
    // otherwise; the owner is the main window.
    req.caption = AfxGetApp() && AfxGetApp()->m_pszAppName ? AfxGetApp()->m_pszAppName : u"";
    req.type = type;
    req.owner = AfxGetMainWnd();
    const bool saved = PreTranslateOn();
    PreTranslateOn() = false;
    const int r = afx::GetHost().MessageBox(req);
    PreTranslateOn() = saved;
    return r;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    // A control is bound only once, and later exchanges skip controls that already have a handle.
    if (!pDX || rControl.m_hWnd)
        return;
    rControl.SubclassDlgItem(static_cast<UINT>(nIDC), pDX->m_pDlgWnd);
}

// ---------------------------------------------------------------------------------------------
// The message queue

namespace
{
bool InTree(HWND root, HWND hwnd)
{
    // A null root matches every handle. Otherwise hwnd must be root itself or lie under it within
    // the same top-level window.
    if (!root)
        return true;
    for (QWidget* w = W(hwnd); w; w = w->parentWidget())
    {
        if (w == W(root))
            return true;
        if (w->isWindow())
            break;
    }
    return false;
}

bool InRange(UINT message, UINT minMsg, UINT maxMsg)
{
    // The pair 0,0 means no filter, so every message passes.
    if (minMsg == 0 && maxMsg == 0)
        return true;
    return message >= minMsg && message <= maxMsg;
}

bool IsPrivate(UINT message)
{
    // The range runs from WM_USER up to, but not including, WM_APP.
    return message >= WM_USER && message < WM_APP;
}

// Consecutive window-system batches handed out by PeekMessageW: a pump loop stops after a
// bounded number even when painting keeps producing events.
int g_systemBatches = 0;
} // namespace

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A null handle is refused. Otherwise the message is appended, and the dispatcher is woken so
    // a waiting Qt loop returns and the queue gets read.
    if (!hwnd)
        return FALSE;
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    PostedQueue().push_back(m);
    if (auto* d = QAbstractEventDispatcher::instance())
        d->wakeUp();
    return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Goes through FromHandle, so an unbound handle outside any dialog gives 0 without dispatch.
    if (CWnd* w = CWnd::FromHandle(hwnd))
        return w->SendMessage(message, wParam, lParam);
    return 0;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT minMsg, UINT maxMsg, UINT removeMsg)
{
    if (!msg)
        return FALSE;
    auto& q = PostedQueue();
    // Posted messages are scanned in order, and the first one in range and in the window's tree is
    // returned; PM_REMOVE erases it from the queue.
    for (auto it = q.begin(); it != q.end(); ++it)
    {
        if (!InRange(it->message, minMsg, maxMsg) || !InTree(hwnd, it->hwnd))
            continue;
        // Private messages are the modal loop's alone.
        if (IsPrivate(it->message))
            continue;
        *msg = *it;
        if (removeMsg & PM_REMOVE)
            q.erase(it);
        return TRUE;
    }
    // The window system's input and painting stand for messages below WM_USER.
    const bool systemRange = (minMsg == 0 && maxMsg == 0) || minMsg < WM_USER;
    // Qt's pending work runs only when no posted message matched. When it did anything, a WM_NULL
    // message comes back, which DispatchMessageW ignores. Once eight batches in a row have been
    // handed out, the next call skips Qt and returns FALSE.
    if (systemRange && (removeMsg & PM_REMOVE) && QCoreApplication::instance() && g_systemBatches < 8)
    {
        const bool saved = PreTranslateOn();
        PreTranslateOn() = false;
        QCoreApplication::sendPostedEvents();
        bool any = false;
        if (auto* d = QAbstractEventDispatcher::instance())
            any = d->processEvents(QEventLoop::AllEvents);
        PreTranslateOn() = saved;
        if (any)
        {
            ++g_systemBatches;
            *msg = MSG{};
            msg->hwnd = hwnd;
            msg->message = WM_NULL;
            return TRUE;
        }
    }
    // Any FALSE result resets the count, so the next pump loop gets eight fresh batches.
    g_systemBatches = 0;
    return FALSE;
}

BOOL TranslateMessage(const MSG*)
{
    // Does nothing and always reports TRUE.
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg)
{
    // WM_NULL messages and those with no handle are dropped; the rest are sent synchronously.
    if (!msg || msg->message == WM_NULL || !msg->hwnd)
        return 0;
    return SendMessageW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// System-range messages, interleaved with Qt events, are drained first, then messages from WM_APP
// upward. Messages from WM_USER to WM_APP-1 stay queued through both loops. The count includes the
// WM_NULL batches.
UINT AfxPumpMessages(HWND hwnd)
{
    UINT count = 0;
    MSG msg;
    while (PeekMessageW(&msg, hwnd, 0, WM_USER - 1, PM_REMOVE))
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++count;
    }
    while (PeekMessageW(&msg, hwnd, WM_APP, 0xFFFFFFFF, PM_REMOVE))
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++count;
    }
    return count;
}

SHORT GetKeyState(int vk)
{
    DWORD mods = 0;
    // During pre-translation the modifiers come from the message's lPrivate field; otherwise they
    // come from Qt's current keyboard state.
    if (const MSG* m = CurrentTranslated())
        mods = m->lPrivate;
    else if (QCoreApplication::instance())
    {
        const auto q = QGuiApplication::keyboardModifiers();
        if (q & Qt::ShiftModifier)
            mods |= MK_SHIFT;
        if (q & Qt::ControlModifier)
            mods |= MK_CONTROL;
    }
    // Only Shift and Control are reported, and any other key reads as up. A key that is down gives
    // 0x8000, the high bit.
    bool down = false;
    if (vk == VK_SHIFT)
        down = mods & MK_SHIFT;
    else if (vk == VK_CONTROL)
        down = mods & MK_CONTROL;
    return down ? static_cast<SHORT>(0x8000) : 0;
}

COLORREF GetSysColor(int index)
{
    AfxEnsureWindowSystem();
    const QPalette pal = QApplication::palette();
    QColor c;
    switch (index)
    {
    case COLOR_WINDOW: c = pal.color(QPalette::Base); break;
    case COLOR_WINDOWTEXT: c = pal.color(QPalette::Text); break;
    case COLOR_HIGHLIGHT: c = pal.color(QPalette::Highlight); break;
    case COLOR_HIGHLIGHTTEXT: c = pal.color(QPalette::HighlightedText); break;
    case COLOR_BTNFACE: c = pal.color(QPalette::Button); break;
    case COLOR_BTNTEXT: c = pal.color(QPalette::ButtonText); break;
    // An unlisted index falls back to the palette's Window colour.
    default: c = pal.color(QPalette::Window); break;
    }
    return RGB(c.red(), c.green(), c.blue());
}

int GetSystemMetrics(int index)
{
    // Only border and icon sizes are known; every other index gives 0.
    switch (index)
    {
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXICON:
    case SM_CYICON: return 32;
    default: return 0;
    }
}

int MulDiv(int number, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    // The product is formed in double, so it cannot overflow int, and llround rounds half away
    // from zero: MulDiv(10, 3, 4) gives 7.5, which becomes 8. A zero denominator gives -1.
    return static_cast<int>(std::llround(static_cast<double>(number) * numerator / denominator));
}
