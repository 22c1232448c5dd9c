/*
 * Builds modal dialogs from dialog templates out of Qt widgets and runs them the way the Windows
 * dialog manager does. DoModal finds the template and creates a DialogState, whose Build turns
 * each item into a widget. Item sizes come from base units taken from the dialog font. The dialog
 * is pushed on ModalStack and OnInitDialog runs; then the window is shown and centred and a loop
 * runs until EndDialog sets ending. Each pass delivers this dialog's posted messages and processes
 * Qt events. While PreTranslateOn is set, the application-wide InputFilter turns key presses and
 * wheel events for the topmost modal dialog into MSG records for PreTranslateChain, and
 * CDialog::PreTranslateMessage maps Return and Escape to button commands. Destroy detaches the
 * controls' objects, deletes the window and drops posted messages whose window is gone.
 */
#include "platform/afx/AfxPrivate.h"
#include "platform/afx/afxhost.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cstdio>

using namespace afx_detail;

namespace afx_detail
{
// ---------------------------------------------------------------------------------------------
// Dialog window

DialogWidget::DialogWidget(CDialog* o, QWidget* parent) : QWidget(parent, Qt::Dialog), owner(o)
{
}

// Ignoring the event means Qt never closes the window itself; it goes only through DoModal's
// teardown. The destroying check keeps a close during Destroy from sending a command to a dialog
// that is being taken apart.
void DialogWidget::closeEvent(QCloseEvent* e)
{
    // The close box is the system menu's Close: the dialog decides (normally IDCANCEL).
    e->ignore();
    if (owner && owner->State() && !owner->State()->destroying)
        owner->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

// Shown only for a dialog built with WS_SYSMENU, and only when the click hits no child widget.
// Each action carries its command id in its data: Close first with SC_CLOSE, then each sysMenu
// item in order. The chosen id goes out as WM_SYSCOMMAND.
void DialogWidget::contextMenuEvent(QContextMenuEvent* e)
{
    // The stand-in for the window's system menu, on the dialog's free area.
    if (!owner || !owner->State() || !owner->State()->hasSysMenu || childAt(e->pos()))
        return;
    QMenu menu(this);
    QAction* close = menu.addAction(QStringLiteral("Close"));
    close->setData(QVariant::fromValue<qulonglong>(SC_CLOSE));
    for (const auto& item : owner->State()->sysMenu.Items())
    {
        if (item.flags & MF_SEPARATOR)
            menu.addSeparator();
        else
            menu.addAction(ToQ(item.text.Str()))->setData(QVariant::fromValue<qulonglong>(item.id));
    }
    // The menu runs its own event loop. With pre-translation off, keys typed there reach the menu
    // and are not turned into dialog messages; the saved value is restored afterwards.
    const bool saved = PreTranslateOn();
    PreTranslateOn() = false;
    QAction* chosen = menu.exec(e->globalPos());
    PreTranslateOn() = saved;
    // State() is checked again because code run inside the menu's loop may already have ended and
    // released the dialog.
    if (chosen && owner->State())
        owner->SendMessage(WM_SYSCOMMAND, static_cast<WPARAM>(chosen->data().toULongLong()), 0);
}

// An id of IDC_STATIC never matches. With duplicate ids the first control in template order wins.
// The pointer points into controls and is valid only until that vector changes.
const ControlRec* DialogState::Find(int id) const
{
    for (const auto& c : controls)
        if (c.id == id && id != IDC_STATIC)
            return &c;
    return nullptr;
}

// Matches the widget pointer itself, not its parents, so callers pass the control widget (as from
// ControlOf), not an inner child.
const ControlRec* DialogState::RecOf(const QWidget* w) const
{
    for (const auto& c : controls)
        if (c.widget == w)
            return &c;
    return nullptr;
}

namespace
{
// The face that names the desktop's dialog font on Windows: "MS Shell Dlg" is Microsoft Sans
// Serif there ("MS Shell Dlg 2" Tahoma), whose base units at 8 points are 6 x 13. Their stand-in
// is Liberation Sans, which has Arial's widths and so the same base units; in the default
// sans-serif face (DejaVu Sans) the base width is 7, and every dialog a sixth wider than on Windows.
bool IsWindowsDialogFace(const QString& face)
{
    return face.compare(QLatin1String("MS Shell Dlg"), Qt::CaseInsensitive) == 0 ||
           face.compare(QLatin1String("MS Shell Dlg 2"), Qt::CaseInsensitive) == 0;
}

// The family for those faces; empty when it is not installed (then the default face stays, and
// one line on stderr says why the dialogs are wider).
const QString& DesktopDialogFamily()
{
    // The static initialiser runs once per process, so the stderr line prints at most once and the
    // font database is asked only once.
    static const QString family = []
    {
        const QString wanted = QStringLiteral("Liberation Sans");
        if (QFontDatabase::hasFamily(wanted))
            return wanted;
        std::fprintf(stderr,
                     "marlix: the font \"%s\" is not installed (scripts/setup.sh installs it); the dialogs "
                     "use \"%s\" and come out wider\n",
                     qPrintable(wanted), qPrintable(QFontInfo(QApplication::font()).family()));
        std::fflush(stderr);
        return QString();
    }();
    return family;
}
} // namespace

// Starts from the application font and swaps the family only for the two Windows face names, and
// only when the family is installed. A null template or a pointSize of 0 gives 8 points, and a
// weight of 600 or more gives bold. Example: face "MS Shell Dlg", size 0, weight 400 gives
// Liberation Sans 8 pt regular.
QFont DialogFont(const AfxDlgTemplate* tmpl)
{
    QFont f = QApplication::font();
    if (tmpl && IsWindowsDialogFace(ToQ(tmpl->fontFace)))
    {
        if (const QString& family = DesktopDialogFamily(); !family.isEmpty())
            f = QFont(family);
    }
    const int pt = tmpl && tmpl->pointSize ? tmpl->pointSize : 8;
    f.setPointSize(pt);
    if (tmpl && tmpl->weight >= 600)
        f.setBold(true);
    return f;
}

namespace
{
// A check box as Windows draws it: the caption a few pixels past the box. The style's own wider
// gap cuts the last letter of captions that fit their check box on Windows.
class CheckBoxStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric m, const QStyleOption* option, const QWidget* widget) const override
    {
        if (m == PM_CheckBoxLabelSpacing)
            return 3;
        return QProxyStyle::pixelMetric(m, option, widget);
    }
};

// One proxy style is shared by every check box, built over a new instance of the current
// application style found by name. The QPointer turns null if the style is deleted, and the next
// call then builds another. Parenting it to the application ties its lifetime to the
// application's.
QStyle* CheckBoxStyleOf()
{
    static QPointer<QStyle> style;
    if (!style)
    {
        style = new CheckBoxStyle(QStyleFactory::create(QApplication::style()->name()));
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

// Example: "&Save && Exit" becomes "Save & Exit". A lone '&' at the end is dropped.
QString StripPrefix(const QString& s)
{
    // A label shows "&x" as an underlined x and "&&" as '&'.
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i)
    {
        if (s[i] == u'&')
        {
            if (i + 1 < s.size() && s[i + 1] == u'&')
                out += u'&', ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Focus lost by an edit: EN_KILLFOCUS, except while a popup (menu, combo list) has the
// keyboard, which a Windows edit never notices.
class EditFocusFilter : public QObject
{
public:
    using QObject::QObject;
    // Returns false so the edit still handles its own focus-out. The cast to QWidget holds because
    // Build installs this filter only on QLineEdits.
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(e)->reason() != Qt::PopupFocusReason)
            Notify(static_cast<QWidget*>(o), EN_KILLFOCUS);
        return false;
    }
};
} // namespace

// Controls are recorded in template order; DoModal's first-focus search and PreTranslateMessage's
// default-button search rely on that order. The font is set on the window before the metrics are
// taken, so children inherit the same font the sizes were measured in.
void DialogState::Build(QWidget* owner)
{
    window = new DialogWidget(dlg, owner);
    const DWORD style = tmpl->style;
    // CustomizeWindowHint drops Qt's default decorations, so a title bar and close button appear
    // only when the template's WS_CAPTION and WS_SYSMENU ask for them.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint;
    if (style & WS_CAPTION)
        flags |= Qt::WindowTitleHint;
    if (style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    window->setWindowFlags(flags);
    window->setWindowModality(Qt::ApplicationModal);
    window->setWindowTitle(ToQ(tmpl->caption));
    hasSysMenu = (style & WS_SYSMENU) != 0;
    const QFont font = DialogFont(tmpl);
    window->setFont(font);
    const QFontMetrics fm(font);
    // The dialog manager's base units: the mean width of the 52 letters, rounded, and the height
    // of a line of text, which here is the height Qt lays one line in (ascent and descent rounded
    // up together), so that a label of 8 dialog units holds its line.
    const int letters =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Adding 26 before dividing by 52 rounds to nearest. Example: letters totalling 338 px give
    // (338 + 26) / 52 = 7, while 330 px give 6. The max with 1 keeps later scaling from producing
    // zero sizes.
    baseX = std::max(1, (letters + 26) / 52);
    baseY = std::max(1, qCeil(QFontMetricsF(font).height()));
    // Horizontal dialog units are quarters of baseX and vertical ones eighths of baseY. Example:
    // with base units 6 x 13, a 200 x 120 unit dialog is 300 x 195 pixels.
    auto px = [&](int dluX) { return MulDiv(dluX, baseX, 4); };
    auto py = [&](int dluY) { return MulDiv(dluY, baseY, 8); };
    window->setFixedSize(px(tmpl->cx), py(tmpl->cy));

    // A single filter serves every edit; parented to the window, it is deleted along with the
    // window.
    auto* editFilter = new EditFocusFilter(window);
    for (int i = 0; i < tmpl->count; ++i)
    {
        const AfxDlgItemTemplate& it = tmpl->items[i];
        const QRect r(px(it.x), py(it.y), px(it.cx), py(it.cy));
        const QString text = ToQ(it.text);
        const bool tabStop = (it.style & WS_TABSTOP) != 0;
        QWidget* w = nullptr;
        // An item kind not handled here leaves w null. It is then skipped and never recorded in
        // controls.
        switch (it.kind)
        {
        case AFX_CTL_BUTTON:
        {
            // Both check box types become CheckBoxWidget; any other button type becomes a push
            // button.
            const DWORD type = it.style & BS_TYPEMASK;
            if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX)
            {
                auto* b = new CheckBoxWidget(text, window);
                b->setStyle(CheckBoxStyleOf());
                QObject::connect(b, &QAbstractButton::clicked, b, [b] { Notify(b, BN_CLICKED); });
                w = b;
            }
            else
            {
                auto* b = new QPushButton(text, window);
                // With autoDefault off, Qt does not act on Return at a focused button. Return is
                // handled by PreTranslateMessage, which finds the default button through the
                // recorded style.
                b->setAutoDefault(false);
                b->setDefault(type == BS_DEFPUSHBUTTON);
                QObject::connect(b, &QAbstractButton::clicked, b, [b] { Notify(b, BN_CLICKED); });
                w = b;
            }
            // Without WS_TABSTOP a control still takes focus on a click but is skipped by Tab.
            w->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
            w->setGeometry(r);
            break;
        }
        case AFX_CTL_EDIT:
        {
            auto* e = new QLineEdit(window);
            e->setText(text);
            // ES_RIGHT is tested first, so it wins when both ES_RIGHT and ES_CENTER are set.
            e->setAlignment((it.style & ES_RIGHT) ? Qt::AlignRight | Qt::AlignVCenter
                            : (it.style & ES_CENTER) ? Qt::AlignHCenter | Qt::AlignVCenter
                                                     : Qt::AlignLeft | Qt::AlignVCenter);
            e->setFrame((it.style & WS_BORDER) != 0);
            e->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
            e->installEventFilter(editFilter);
            e->setGeometry(r);
            w = e;
            break;
        }
        case AFX_CTL_STATIC:
        {
            auto* l = new QLabel(window);
            const DWORD type = it.style & SS_TYPEMASK;
            if (type == SS_ICON)
            {
                // The item's text is read as the icon's resource number. The label is sized to the
                // square system icon size, not to the template rectangle. If no icon is found, the
                // label stays empty at that place.
                const int size = GetSystemMetrics(SM_CXICON);
                if (const QIcon* icon = IconOf(LoadIconHandle(static_cast<UINT>(text.toUInt()))))
                    l->setPixmap(icon->pixmap(size, size));
                l->setGeometry(r.x(), r.y(), size, size);
            }
            else
            {
                l->setTextFormat(Qt::PlainText);
                // PlainText keeps a caption from being read as rich text. SS_NOPREFIX shows '&' as
                // written.
                l->setText((it.style & SS_NOPREFIX) ? text : StripPrefix(text));
                Qt::Alignment a = type == SS_RIGHT ? Qt::AlignRight : type == SS_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
                l->setAlignment(a | Qt::AlignTop);
                // A label taller than one line wraps its words, as a static does.
                l->setWordWrap(r.height() > 2 * baseY - baseY / 2);
                l->setGeometry(r);
            }
            l->setFocusPolicy(Qt::NoFocus);
            w = l;
            break;
        }
        case AFX_CTL_LISTBOX:
        {
            auto* l = new ListBoxWidget(window, it.style);
            l->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
            // Rows are the font height plus 2, and never less than 18 px.
            l->rowHeight = std::max(fm.height() + 2, 18);
            l->setGeometry(r);
            l->UpdateBars();
            w = l;
            break;
        }
        case AFX_CTL_COMBOBOX:
        {
            auto* c = new QComboBox(window);
            c->setEditable(false);
            c->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
            // The visible field is the style's preferred height, capped by the template height but
            // never below 14 units. Example: baseY 13, hint 24, template height 100 gives h =
            // min(24, max(22, 100)) = 24.
            const int h = std::min(c->sizeHint().height(), std::max(py(14), r.height()));
            c->setGeometry(r.x(), r.y(), r.width(), h);
            // The template's height is that of the dropped-down list.
            const int row = std::max(1, QFontMetrics(font).height() + 4);
            // Continuing that example with 19 px rows, (100 - 24) / 19 gives 4 visible items. A
            // template no taller than the field gives a negative or zero quotient, which the max
            // raises to 1.
            c->setMaxVisibleItems(std::max(1, (r.height() - h) / row));
            // activated fires only for a choice made by the user, so changing the selection from
            // code sends no CBN_SELCHANGE.
            QObject::connect(c, qOverload<int>(&QComboBox::activated), c, [c](int) { Notify(c, CBN_SELCHANGE); });
            w = c;
            break;
        }
        }
        if (!w)
            continue;
        // For example, id 1001 gives the name "ctl_1001".
        w->setObjectName(QStringLiteral("ctl_%1").arg(it.id));
        if (it.style & WS_DISABLED)
            w->setEnabled(false);
        controls.push_back({it.id, static_cast<WORD>(it.kind), it.style, w});
    }
}

// destroying is set first so that the close event from hiding or deleting the window sends no
// command. Each control's permanent object is detached while its widget still exists. Deleting the
// window deletes every control widget with it.
void DialogState::Destroy()
{
    destroying = true;
    for (auto& c : controls)
    {
        if (CWnd* obj = PermanentOf(c.widget))
            obj->Detach();
    }
    temps.clear();
    controls.clear();
    if (window)
    {
        UnbindPermanent(window);
        window->hide();
        delete window;
        window = nullptr;
    }
    // Messages for a window that is gone are dropped with it.
    auto& q = PostedQueue();
    // A message is kept only while some live widget's handle equals its hwnd. Every widget is
    // checked for every message, so the cost grows with both counts.
    for (auto it = q.begin(); it != q.end();)
    {
        bool dead = true;
        for (QWidget* w : QApplication::allWidgets())
            if (H(w) == it->hwnd)
            {
                dead = false;
                break;
            }
        // erase returns the element after the removed one, so the loop goes on without skipping.
        it = dead ? q.erase(it) : it + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Input pre-translation

namespace
{
// Letters and digits map to their ASCII codes, so Qt::Key_C gives 'C'; F1 to F12 count up from
// VK_F1. Any key not listed gives 0, and the filter then leaves that event alone.
int VirtualKey(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return 'A' + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return '0' + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return VK_F1 + (key - Qt::Key_F1);
    switch (key)
    {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_End: return VK_END;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    default: return 0;
    }
}

// Only Shift and Control are carried. Alt shows in the message type instead, as WM_SYSKEYDOWN.
DWORD Modifiers(Qt::KeyboardModifiers m)
{
    DWORD r = 0;
    if (m & Qt::ShiftModifier)
        r |= MK_SHIFT;
    if (m & Qt::ControlModifier)
        r |= MK_CONTROL;
    return r;
}

class InputFilter : public QObject
{
public:
    // Installed on the application object, so it sees every event of every object. It acts only on
    // key presses and wheel events, only while PreTranslateOn is set and a modal dialog is
    // running.
    bool eventFilter(QObject* o, QEvent* e) override
    {
        const auto type = e->type();
        if (type != QEvent::KeyPress && type != QEvent::Wheel)
            return false;
        if (!PreTranslateOn() || ModalStack().empty() || !o->isWidgetType())
            return false;
        // One event travels up the parents; translate it once, at its first receiver.
        auto* w = static_cast<QWidget*>(o);
        // Qt passes an unhandled key press on to the parents. Translating it only at the focus
        // widget, or at a top-level window when nothing has focus, gives one message per key
        // press.
        if (type == QEvent::KeyPress)
        {
            QWidget* focus = QApplication::focusWidget();
            if (focus ? w != focus : !w->isWindow())
                return false;
        }
        else
        {
            // Wheel events have no focus rule. The first receiver is remembered, and the same
            // event reaching an ancestor of that receiver is skipped. The QPointer clears itself
            // if that receiver is deleted.
            if (e == m_last && m_lastReceiver && m_lastReceiver != w && w->isAncestorOf(m_lastReceiver))
                return false;
            m_last = e;
            m_lastReceiver = w;
        }
        // Only the topmost modal dialog is served; events in any other window, the owner's
        // included, pass through untouched.
        CDialog* dlg = ModalStack().back();
        if (DialogOf(w) != dlg)
            return false;
        // The message goes to the control holding the widget, or to the dialog itself when the
        // widget belongs to no control or that control is disabled.
        QWidget* target = ControlOf(w);
        if (!target || !target->isEnabled())
            target = dlg->Widget();
        MSG msg{};
        msg.hwnd = H(target);
        if (type == QEvent::KeyPress)
        {
            auto* k = static_cast<QKeyEvent*>(e);
            const int vk = VirtualKey(k->key());
            if (!vk)
                return false;
            msg.message = (k->modifiers() & Qt::AltModifier) ? WM_SYSKEYDOWN : WM_KEYDOWN;
            msg.wParam = static_cast<WPARAM>(vk);
            // The low bits hold a repeat count of 1; bit 30 marks an auto-repeated key.
            msg.lParam = k->isAutoRepeat() ? (1L << 30) | 1 : 1;
            msg.lPrivate = Modifiers(k->modifiers());
        }
        else
        {
            auto* wh = static_cast<QWheelEvent*>(e);
            const int delta = wh->angleDelta().y();
            if (delta == 0)
                return false; // a sideways scroll is no WM_MOUSEWHEEL
            msg.message = WM_MOUSEWHEEL;
            msg.lPrivate = Modifiers(wh->modifiers());
            // The low word carries the MK_ flags and the high word the signed delta. Example: one
            // notch down is -120, which is 0xFF88 in 16 bits. lParam packs the screen x and y into
            // 16 bits each.
            msg.wParam = MAKEWPARAM(static_cast<WORD>(msg.lPrivate), static_cast<WORD>(static_cast<short>(delta)));
            const QPoint g = wh->globalPosition().toPoint();
            msg.lParam = MAKELPARAM(static_cast<WORD>(g.x()), static_cast<WORD>(g.y()));
        }
        // A true result from PreTranslateChain consumes the Qt event, so the widget never sees it.
        return PreTranslateChain(&msg, dlg);
    }

private:
    QEvent* m_last = nullptr;
    QPointer<QWidget> m_lastReceiver;
};
} // namespace

// Runs once per process. Before a QCoreApplication exists it does nothing, and a later call
// installs the filter then.
void InstallInputFilter()
{
    static InputFilter* filter = nullptr;
    if (filter || !QCoreApplication::instance())
        return;
    filter = new InputFilter;
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}
} // namespace afx_detail

namespace
{
// Centres the window on centre, but never left of or above the available area of the screen:
// a window larger than the screen keeps its title bar and left side in view and is cut on the
// right and at the bottom only.
void PlaceCentred(QWidget* win, const QPoint& centre, const QScreen* screen)
{
    // Example: a 400 x 300 window centred on (150, 100) would start at (-50, -50); that point is
    // raised to the available area's top-left corner.
    QPoint at = centre - QPoint(win->width() / 2, win->height() / 2);
    if (screen)
    {
        const QRect area = screen->availableGeometry();
        at.setX(std::max(at.x(), area.left()));
        at.setY(std::max(at.y(), area.top()));
    }
    win->move(at);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// CDialog

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_pParentWnd(pParentWnd), m_nIDHelp(nIDTemplate)
{
}

// Releases the widgets when the CDialog is destroyed while its state still exists.
CDialog::~CDialog()
{
    if (m_state)
        m_state->Destroy();
}

// Turns false as soon as EndDialog is called, before the loop has returned.
BOOL CDialog::IsModalRunning() const
{
    return m_state && m_state->running && !m_state->ending;
}

// TRUE asks DoModal to focus the first enabled tab-stop control.
BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// Closes nothing itself. It records the result and sets ending, which the modal loop checks after
// each step, and wakes the event dispatcher so a blocking wait returns. Without a built window
// (before DoModal or after it) nothing happens.
void CDialog::EndDialog(int nResult)
{
    if (!m_state || !m_state->window)
        return;
    m_state->result = nResult;
    m_state->ending = true;
    // As Windows does: the focus leaves a child at once, so an edit commits inside this call.
    QWidget* focus = QApplication::focusWidget();
    if (focus && focus != m_state->window && DialogOf(focus) == this)
        m_state->window->setFocus(Qt::OtherFocusReason);
    if (auto* d = QAbstractEventDispatcher::instance())
        d->wakeUp();
}

// Either way WM_CLOSE returns 0. A disabled cancel button makes closing a no-op.
LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE)
    {
        // Closing a dialog is its cancel command, unless a cancel button is there and disabled.
        const afx_detail::ControlRec* cancel = m_state ? m_state->Find(IDCANCEL) : nullptr;
        if (!cancel || cancel->widget->isEnabled())
            SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// Handles only WM_KEYDOWN, so Alt combinations (WM_SYSKEYDOWN) pass through. Return at a focused
// push button clicks that button. Otherwise it clicks the first BS_DEFPUSHBUTTON in template
// order, else the control with IDOK, else sends IDOK with no control. A disabled default button
// swallows Return without a command. Escape is always consumed.
BOOL CDialog::PreTranslateMessage(MSG* pMsg)
{
    if (!pMsg || pMsg->message != WM_KEYDOWN || !m_state)
        return FALSE;
    if (pMsg->wParam == VK_RETURN)
    {
        QWidget* focus = QApplication::focusWidget();
        QWidget* ctl = focus ? ControlOf(focus) : nullptr;
        const afx_detail::ControlRec* rec = ctl ? m_state->RecOf(ctl) : nullptr;
        if (rec && rec->kind == AFX_CTL_BUTTON && ((rec->style & BS_TYPEMASK) == BS_PUSHBUTTON || (rec->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON))
        {
            SendMessage(WM_COMMAND, MAKEWPARAM(rec->id, BN_CLICKED), reinterpret_cast<LPARAM>(ctl));
            return TRUE;
        }
        const afx_detail::ControlRec* def = nullptr;
        for (const auto& c : m_state->controls)
            if (c.kind == AFX_CTL_BUTTON && (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            {
                def = &c;
                break;
            }
        if (!def)
            def = m_state->Find(IDOK);
        if (!def)
            SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        else if (def->widget->isEnabled())
            SendMessage(WM_COMMAND, MAKEWPARAM(def->id, BN_CLICKED), reinterpret_cast<LPARAM>(def->widget));
        return TRUE;
    }
    if (pMsg->wParam == VK_ESCAPE)
    {
        const afx_detail::ControlRec* cancel = m_state->Find(IDCANCEL);
        if (!cancel || cancel->widget->isEnabled())
            SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), cancel ? reinterpret_cast<LPARAM>(cancel->widget) : 0);
        return TRUE;
    }
    return FALSE;
}

// Returns -1 when the template is missing or the dialog is already running; a live m_state blocks
// re-entry. The dialog joins ModalStack before OnInitDialog, so input during initialisation is
// already pre-translated.
INT_PTR CDialog::DoModal()
{
    const AfxDlgTemplate* tmpl = AfxFindDialogTemplate(m_nIDHelp);
    if (!tmpl || m_state)
        return -1;
    AfxEnsureWindowSystem();
    m_state = std::make_unique<afx_detail::DialogState>(this);
    m_state->tmpl = tmpl;

    // The owner: the given parent, else the main window when that is another live window.
    QWidget* owner = nullptr;
    if (m_pParentWnd && m_pParentWnd->Widget())
        owner = m_pParentWnd->Widget()->window();
    else if (CWnd* main = AfxGetMainWnd(); main && main != this && main->Widget())
        owner = main->Widget()->window();
    m_state->Build(owner);
    m_hWnd = H(m_state->window);
    BindPermanent(m_state->window, this);

    ModalStack().push_back(this);
    const BOOL focusDefault = OnInitDialog();

    QWidget* win = m_state->window;
    // If OnInitDialog ended the dialog, the window is never shown and the loop below does not run.
    if (!m_state->ending)
    {
        if (owner)
            PlaceCentred(win, owner->frameGeometry().center(), owner->screen());
        else if (QScreen* s = QGuiApplication::primaryScreen())
            PlaceCentred(win, s->availableGeometry().center(), s);
        win->show();
        win->raise();
        win->activateWindow();
        // Letting the window map and activate first keeps that activation from undoing the focus
        // set next.
        QCoreApplication::processEvents();
        if (focusDefault && !m_state->ending)
        {
            for (const auto& c : m_state->controls)
                if ((c.style & WS_TABSTOP) && c.widget->isEnabled())
                {
                    c.widget->setFocus(Qt::TabFocusReason);
                    break;
                }
        }
    }

    // The modal loop: the window system's events with pre-translation, then the posted
    // messages of this dialog, in order.
    m_state->running = true;
    afx::Host& host = afx::GetHost();
    std::unique_ptr<QTimer> ticks;
    // The timer has no connection. Running every 20 ms, it only wakes the blocking processEvents
    // call so the loop comes round at least that often.
    if (host.WantsTicks())
    {
        ticks = std::make_unique<QTimer>();
        ticks->setInterval(20);
        ticks->start();
    }
    const bool savedPre = PreTranslateOn();
    while (!m_state->ending)
    {
        bool delivered = false;
        auto& q = PostedQueue();
        // A message belongs to this dialog when its window, or a parent within the same top-level
        // window, is this dialog. The message is copied before it is erased. Scanning restarts at
        // the front after each delivery, because dispatching may add or remove queued messages.
        for (auto it = q.begin(); it != q.end() && !m_state->ending;)
        {
            bool mine = false;
            for (QWidget* w = W(it->hwnd); w; w = w->parentWidget())
            {
                if (w == win)
                {
                    mine = true;
                    break;
                }
                if (w->isWindow())
                    break;
            }
            if (!mine)
            {
                ++it;
                continue;
            }
            MSG msg = *it;
            q.erase(it);
            delivered = true;
            PreTranslateOn() = true;
            if (!PreTranslateChain(&msg, this))
                DispatchMessageW(&msg);
            PreTranslateOn() = savedPre;
            it = q.begin();
        }
        if (m_state->ending)
            break;
        PreTranslateOn() = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        PreTranslateOn() = savedPre;
        if (m_state->ending)
            break;
        // The host's idle hook runs only in rounds that delivered no posted message.
        if (!delivered)
        {
            // A script drives the dialog as input from the loop would: pre-translated.
            PreTranslateOn() = true;
            host.OnModalIdle(*this);
            PreTranslateOn() = savedPre;
            if (m_state->ending)
                break;
        }
        // While messages for this dialog are still queued, the loop goes round again without
        // blocking. Otherwise it waits for the next event, EndDialog's wakeUp included.
        bool pending = false;
        for (const auto& m : PostedQueue())
            for (QWidget* w = W(m.hwnd); w && !pending; w = w->isWindow() ? nullptr : w->parentWidget())
                pending = w == win;
        if (pending)
            continue;
        PreTranslateOn() = true;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        PreTranslateOn() = savedPre;
    }
    // Teardown order: stop the timer, leave ModalStack, let the host and any focused edit finish,
    // and send WM_DESTROY while the controls still exist. The result is read before Destroy
    // releases the state.
    ticks.reset();
    m_state->running = false;
    ModalStack().erase(std::find(ModalStack().begin(), ModalStack().end(), this));

    host.OnModalEnding(*this);
    // Safety net: a focused edit commits before the window goes.
    if (QWidget* f = QApplication::focusWidget(); f && f != win && DialogOf(f) == this)
        win->setFocus(Qt::OtherFocusReason);
    SendMessage(WM_DESTROY, 0, 0);
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this)
        app->m_pMainWnd = nullptr;
    const int result = m_state->result;
    m_state->Destroy();
    m_state.reset();
    m_hWnd = nullptr;
    // Give the owner its activation back.
    if (owner)
        owner->activateWindow();
    // The value given to EndDialog, such as IDOK or IDCANCEL.
    return result;
}
