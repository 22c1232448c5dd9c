/*
 * Test helpers that drive a CDialog's widgets the way a user would. Each helper finds a control's
 * record by id in the dialog's state, then clicks, selects, types, presses keys or scrolls. Others
 * read back enabled ids, captions and list lines, or save a picture. A helper returns false when
 * the control is missing or not in a state to take the input, so it never forces input on it.
 * ProcessEvents pumps the queue with pre-translation off and restores the flag afterwards.
 */
#include "platform/afx/AfxPrivate.h"
#include "platform/afx/afxhost.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QThread>
#include <QWheelEvent>
#include <QWindow>

using namespace afx_detail;

namespace afx::test
{
namespace
{
// Null when the dialog has no state yet, for example before it is built.
const ControlRec* Rec(CDialog& dlg, int id)
{
    return dlg.State() ? dlg.State()->Find(id) : nullptr;
}

void Activate(CDialog& dlg)
{
    QWidget* win = dlg.Widget();
    if (!win)
        return;
    if (QApplication::activeWindow() != win)
    {
        win->activateWindow();
        // Pumping here lets the activation arrive before focus is set or keys are sent.
        QCoreApplication::processEvents();
    }
}

int QtKey(int vk)
{
    // Letters and digits map by offset, so 'C' gives Qt::Key_A + 2, which is Qt::Key_C. Any other
    // unmapped code gives 0, which PressKey treats as failure.
    if (vk >= 'A' && vk <= 'Z')
        return Qt::Key_A + (vk - 'A');
    if (vk >= '0' && vk <= '9')
        return Qt::Key_0 + (vk - '0');
    switch (vk)
    {
    case VK_RETURN: return Qt::Key_Return;
    case VK_ESCAPE: return Qt::Key_Escape;
    case VK_TAB: return Qt::Key_Tab;
    case VK_SPACE: return Qt::Key_Space;
    case VK_UP: return Qt::Key_Up;
    case VK_DOWN: return Qt::Key_Down;
    case VK_LEFT: return Qt::Key_Left;
    case VK_RIGHT: return Qt::Key_Right;
    case VK_HOME: return Qt::Key_Home;
    case VK_END: return Qt::Key_End;
    case VK_BACK: return Qt::Key_Backspace;
    case VK_DELETE: return Qt::Key_Delete;
    default: return 0;
    }
}
} // namespace

void ProcessEvents()
{
    const bool saved = PreTranslateOn();
    PreTranslateOn() = false;
    QCoreApplication::processEvents();
    PreTranslateOn() = saved;
}

bool WaitUntilExposed(CDialog& dlg)
{
    QWidget* w = dlg.Widget();
    auto exposed = [w] { return w->windowHandle() && w->windowHandle()->isExposed(); };
    // At most 100 rounds of 20 ms, so about two seconds.
    for (int i = 0; i < 100 && !exposed(); ++i)
    {
        ProcessEvents();
        QThread::msleep(20);
    }
    return exposed();
}

bool Click(CDialog& dlg, int id)
{
    const ControlRec* r = Rec(dlg, id);
    auto* b = r ? dynamic_cast<QAbstractButton*>(r->widget) : nullptr;
    // A disabled or hidden button cannot be clicked by a user, so it is refused here.
    if (!b || !b->isEnabled() || !b->isVisible())
        return false;
    b->click();
    return true;
}

bool UserSelect(CDialog& dlg, int id, int index)
{
    const ControlRec* r = Rec(dlg, id);
    if (!r || !r->widget->isEnabled())
        return false;
    if (auto* c = dynamic_cast<QComboBox*>(r->widget))
    {
        if (index < 0 || index >= c->count())
            return false;
        c->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which is the signal for a user's choice, so it
        // is emitted by hand.
        emit c->activated(index);
        return true;
    }
    if (auto* l = dynamic_cast<ListBoxWidget*>(r->widget))
    {
        if (index < 0 || index >= static_cast<int>(l->items.size()))
            return false;
        // Focus comes first, as a mouse click would give it, before the selection notifies the
        // dialog.
        l->setFocus(Qt::MouseFocusReason);
        l->UserSelect(index);
        return true;
    }
    return false;
}

bool MoveFocus(CDialog& dlg, int id)
{
    const ControlRec* r = Rec(dlg, id);
    if (!r || !r->widget->isEnabled())
        return false;
    Activate(dlg);
    r->widget->setFocus(Qt::TabFocusReason);
    // Reports whether focus really landed, because activation or the widget itself may refuse it.
    return QApplication::focusWidget() == r->widget;
}

bool TypeText(CDialog& dlg, int id, const std::u16string& text)
{
    const ControlRec* r = Rec(dlg, id);
    auto* e = r ? dynamic_cast<QLineEdit*>(r->widget) : nullptr;
    if (!e || !MoveFocus(dlg, id))
        return false;
    // The whole text is replaced at once, not typed key by key.
    e->setText(ToQ(text));
    return true;
}

bool PressKey(CDialog& dlg, int vk, bool shift, bool ctrl, bool alt)
{
    const int key = QtKey(vk);
    if (!key || !dlg.Widget())
        return false;
    Activate(dlg);
    QWidget* target = QApplication::focusWidget();
    // Keys go to the focused widget when it is inside this dialog, and otherwise to the dialog
    // window.
    if (!target || target->window() != dlg.Widget())
        target = dlg.Widget();
    Qt::KeyboardModifiers mods;
    if (shift)
        mods |= Qt::ShiftModifier;
    if (ctrl)
        mods |= Qt::ControlModifier;
    if (alt)
        mods |= Qt::AltModifier;
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QKeyEvent release(QEvent::KeyRelease, key, mods);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
    return true;
}

bool Wheel(CDialog& dlg, int id, int delta, bool shift, bool ctrl)
{
    const ControlRec* r = Rec(dlg, id);
    if (!r)
        return false;
    QWidget* target = r->widget;
    // Scroll areas take wheel input on their viewport, so the event is sent there.
    if (auto* s = dynamic_cast<QAbstractScrollArea*>(target))
        target = s->viewport();
    Qt::KeyboardModifiers mods;
    if (shift)
        mods |= Qt::ShiftModifier;
    if (ctrl)
        mods |= Qt::ControlModifier;
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    // The wheel is placed at the widget's centre, with the delta as a vertical angle delta.
    QWheelEvent e(local, target->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, mods, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &e);
    return true;
}

void CloseBox(CDialog& dlg)
{
    if (QWidget* w = dlg.Widget())
        w->close();
}

bool ChooseSystemMenuItem(CDialog& dlg, UINT id)
{
    CMenu* menu = dlg.GetSystemMenu(FALSE);
    if (!menu)
        return false;
    // SC_CLOSE is accepted even when the menu lacks it. Any other id must be a non-separator item.
    if (id != SC_CLOSE)
    {
        bool found = false;
        for (const auto& item : menu->Items())
            found = found || (!(item.flags & MF_SEPARATOR) && item.id == id);
        if (!found)
            return false;
    }
    dlg.SendMessage(WM_SYSCOMMAND, id, 0);
    return true;
}

std::vector<std::u16string> Lines(const CListBox& list)
{
    std::vector<std::u16string> out;
    for (int i = 0; i < list.GetCount(); ++i)
    {
        CString t;
        list.GetText(i, t);
        out.push_back(t.Str());
    }
    return out;
}

std::set<int> EnabledIds(CDialog& dlg)
{
    std::set<int> ids;
    if (dlg.State())
        for (const auto& c : dlg.State()->controls)
            if (c.id != IDC_STATIC && !c.widget->testAttribute(Qt::WA_ForceDisabled))
                ids.insert(c.id);
    return ids;
}

std::set<int> ControlIds(CDialog& dlg)
{
    std::set<int> ids;
    if (dlg.State())
        for (const auto& c : dlg.State()->controls)
            if (c.id != IDC_STATIC)
                ids.insert(c.id);
    return ids;
}

std::u16string Caption(CDialog& dlg, int id)
{
    const ControlRec* r = Rec(dlg, id);
    if (!r)
        return {};
    if (auto* b = dynamic_cast<QAbstractButton*>(r->widget))
        return FromQ(b->text());
    if (auto* l = dynamic_cast<QLabel*>(r->widget))
        return FromQ(l->text());
    if (auto* e = dynamic_cast<QLineEdit*>(r->widget))
        return FromQ(e->text());
    return {};
}

bool SavePicture(CDialog& dlg, const std::string& pngPath)
{
    QWidget* w = dlg.Widget();
    if (!w)
        return false;
    // Pending paints are handled first so the grab shows the current state.
    ProcessEvents();
    return w->grab().save(QString::fromStdString(pngPath), "PNG");
}

std::string PlatformName()
{
    // Empty when no application object exists.
    return QCoreApplication::instance() ? QGuiApplication::platformName().toStdString() : std::string();
}
} // namespace afx::test
