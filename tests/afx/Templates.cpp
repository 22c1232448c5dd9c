// The program's templates as the framework builds them: ids, captions, starting states,
// the About box's icon, string 101. The resource tables are compiled in here directly.
#include "tests/afx/AfxTestSupport.h"

#include "res/Dialogs.cpp"
#include "res/Icon.cpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <set>
#include <string>
#include <vector>

using namespace afxtest;

namespace
{
class TemplatesTest : public HostFixture
{
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        RegisterResources();
    }
};

// The caption as the control shows it: '&' marks the mnemonic and "&&" stands for '&'.
QString Shown(const QString& s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (s[i] != u'&' || (i + 1 < s.size() && s[++i] == u'&'))
            out += s[i];
    return out;
}

// Every static, button and check box whose caption is wider than the room its control leaves
// for it (for a check box, the width past its box and gap), as "caption: needs N, has M".
std::vector<std::string> CaptionsThatDoNotFit(CDialog& d, const AfxDlgTemplate& t)
{
    std::vector<QWidget*> widgets;
    for (QObject* o : d.Widget()->children())
        if (o->isWidgetType())
            widgets.push_back(static_cast<QWidget*>(o));
    EXPECT_EQ(widgets.size(), static_cast<size_t>(t.count)) << "one window per template item, in order";
    std::vector<std::string> cut;
    for (size_t i = 0; i < widgets.size() && i < static_cast<size_t>(t.count); ++i)
    {
        const AfxDlgItemTemplate& it = t.items[i];
        QWidget* w = widgets[i];
        const QFontMetrics fm(w->font());
        // A blank at the end shows as nothing.
        QString text = QString::fromUtf16(it.text);
        while (text.endsWith(u' '))
            text.chop(1);
        int need = 0, room = 0;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
        {
            text = Shown(text);
            QStyleOptionButton opt;
            opt.initFrom(b);
            opt.text = b->text();
            const bool check = qobject_cast<QCheckBox*>(w) != nullptr;
            room = w->style()
                       ->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents,
                                        &opt, w)
                       .width();
            need = fm.horizontalAdvance(text);
        }
        else if (auto* l = qobject_cast<QLabel*>(w); l && l->pixmap().isNull())
        {
            if (!(it.style & SS_NOPREFIX))
                text = Shown(text);
            // Every line (a label taller than one line wraps) within the label.
            const QRect r =
                fm.boundingRect(QRect(0, 0, w->width(), 100000), l->wordWrap() ? Qt::TextWordWrap : 0, text);
            need = r.width() > w->width() ? r.width() : r.height();
            room = r.width() > w->width() ? w->width() : w->height();
        }
        else
            continue;
        if (need > room)
            cut.push_back(text.toStdString() + ": needs " + std::to_string(need) + ", has " +
                          std::to_string(room));
    }
    return cut;
}

TEST_F(TemplatesTest, EveryCaptionFitsItsControl)
{
    for (UINT id : {IDD_MARLIX_DIALOG, IDD_ABOUTBOX, IDD_ASSIGN_WARPBLEND})
    {
        SCOPED_TRACE(id);
        const AfxDlgTemplate* t = AfxFindDialogTemplate(id);
        ASSERT_NE(t, nullptr);
        CDialog dlg(id);
        host->ExpectDialog(id,
                           [&](CDialog& d)
                           {
                               for (const std::string& c : CaptionsThatDoNotFit(d, *t))
                                   ADD_FAILURE() << "template " << id << ": " << c;
                               d.EndDialog(IDOK);
                           });
        EXPECT_EQ(dlg.DoModal(), IDOK);
    }
}

// In "MS Shell Dlg" 8 pt the base units are 6 x 13 on Windows, and so they are with Liberation Sans
// (Arial's widths: the 52 letters are 333 pixels at 11 pixels; a line 9.95 + 2.33 pixels high),
// so a dialog has its Windows size: x * 6 / 4 by y * 13 / 8 pixels, rounded.
TEST_F(TemplatesTest, DialogsHaveTheirWindowsSize)
{
    ASSERT_TRUE(QFontDatabase::hasFamily(QStringLiteral("Liberation Sans")))
        << "scripts/setup.sh installs it";
    const struct
    {
        UINT id;
        int width, height; // from 841 x 381, 223 x 82 and 502 x 285 dialog units
    } cases[] = {{IDD_MARLIX_DIALOG, 1262, 619}, {IDD_ABOUTBOX, 335, 133}, {IDD_ASSIGN_WARPBLEND, 753, 463}};
    for (const auto& c : cases)
    {
        CDialog dlg(c.id);
        host->ExpectDialog(c.id,
                           [&](CDialog& d)
                           {
                               EXPECT_EQ(d.Widget()->size(), QSize(c.width, c.height)) << c.id;
                               d.EndDialog(IDOK);
                           });
        EXPECT_EQ(dlg.DoModal(), IDOK);
    }
}

TEST_F(TemplatesTest, MainDialogControlsAndStartingStates)
{
    CDialog dlg(IDD_MARLIX_DIALOG);
    host->ExpectDialog(IDD_MARLIX_DIALOG, [&](CDialog& d) {
        EXPECT_EQ(afx::test::ControlIds(d).size(), 38u);
        // Only these start enabled.
        EXPECT_EQ(afx::test::EnabledIds(d), (std::set<int>{IDOK, IDC_LIST_LOG, IDC_BTN_SAVE_LOG, IDC_BTN_CLEAR_LOG}));
        EXPECT_EQ(afx::test::Caption(d, IDOK), u"&Close");
        EXPECT_EQ(afx::test::Caption(d, IDC_BTN_SAVE_LOG), u"Save L&og");
        EXPECT_EQ(afx::test::Caption(d, IDC_CHK_DRIVER_RELOAD), u"allow driver reload (DispConf)");
        EXPECT_EQ(afx::test::Caption(d, IDC_BTN_CREATE_GFD), u"Create GFD file");
        CString title;
        d.GetWindowText(title);
        EXPECT_EQ(title.Str(), u"Marlix");
        ASSERT_NE(d.GetSystemMenu(FALSE), nullptr);
        // Focus starts on the first enabled tab stop, so Enter at start ends with 1.
        afx::test::PressKey(d, VK_RETURN);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST_F(TemplatesTest, AssignmentDialogStartsWithOnlyCancelAndTheAssignedList)
{
    CDialog dlg(IDD_ASSIGN_WARPBLEND);
    host->ExpectDialog(IDD_ASSIGN_WARPBLEND, [&](CDialog& d) {
        EXPECT_EQ(afx::test::EnabledIds(d), (std::set<int>{IDCANCEL, IDC_LIST_ASSIGNED}));
        EXPECT_EQ(afx::test::Caption(d, IDCANCEL), u"Abbrechen");
        // The focus starts on "Abbrechen", the first enabled tab stop. Away from it, Enter
        // would press the default button OK, which is disabled: nothing happens.
        ASSERT_TRUE(afx::test::MoveFocus(d, IDC_LIST_ASSIGNED));
        afx::test::PressKey(d, VK_RETURN);
        afx::test::ProcessEvents();
        EXPECT_TRUE(d.IsModalRunning());
        afx::test::PressKey(d, VK_ESCAPE);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(TemplatesTest, AboutBoxStringAndIcon)
{
    CString s;
    EXPECT_TRUE(s.LoadString(IDS_ABOUTBOX));
    EXPECT_EQ(s.Str(), u"&About this Tool");
    EXPECT_FALSE(s.LoadString(4711));
    EXPECT_NE(AfxLoadIcon(IDR_MAINFRAME), nullptr);
    CDialog dlg(IDD_ABOUTBOX);
    host->ExpectDialog(IDD_ABOUTBOX, [&](CDialog& d) {
        EXPECT_EQ(afx::test::Caption(d, IDOK), u"OK");
        EXPECT_TRUE(afx::test::Click(d, IDOK));
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}
} // namespace
