// The dialog layer on a small test template: message routing, dialog keys, notifications,
// check states, lists and the scripted host.
#include "tests/afx/AfxTestSupport.h"

#include <QScreen>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace afxtest;
using afx::test::Click;

namespace
{
// A private id in the WM_USER range that CTestDlg takes in PreTranslateMessage. It lets the tests
// tell the modal loop apart from AfxPumpMessages.
constexpr UINT WM_TEST_PRIVATE = WM_USER + 22;

// A list box that counts the OnSize calls and wheels reaching it, so the tests can see what
// arrives.
class CCountingList : public CListBox
{
public:
    int sizes = 0;
    int lastCx = 0;
    bool selectOnSize = false; // as the program's list does: select again, item 0 when none
    bool eatWheel = false;
    int wheels = 0;
    BOOL PreTranslateMessage(MSG* msg) override
    {
        if (msg->message == WM_MOUSEWHEEL && eatWheel)
        {
            ++wheels;
            // Returning TRUE marks the wheel as handled, and ListTopIndexWheelAndSize checks that
            // the dialog then counts none.
            return TRUE;
        }
        return CListBox::PreTranslateMessage(msg);
    }
    afx_msg void OnSize(UINT type, int cx, int cy)
    {
        CListBox::OnSize(type, cx, cy);
        ++sizes;
        lastCx = cx;
        if (selectOnSize)
            SetCurSel(GetCurSel() < 0 ? 0 : GetCurSel());
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CCountingList, CListBox)
ON_WM_SIZE()
END_MESSAGE_MAP()

class CTestDlg : public CDialog
{
public:
    // The template id defaults to 900. DialogKeys passes 901, the variant whose OK starts
    // disabled.
    explicit CTestDlg(UINT id = IDD_TEST) : CDialog(id) {}
    std::vector<std::string> log;
    int privateSeen = 0;
    // When set, OnInitDialog posts one private message, which arrives through the modal loop
    // before the host's script runs.
    bool postAtInit = true;
    bool endOnNextPrivate = false;
    // When set, Enter in the edit is swallowed here, before dialog-key handling could press OK.
    bool eatEnterInEdit = true;
    int rowsAtInit = 0;
    int extentAtInit = 0;
    int dialogWheels = 0;
    CButton m_push, m_check;
    CEdit m_edit;
    CCountingList m_list;
    CListBox m_oneRow;
    CComboBox m_combo;

    // Binds members to controls by id. Templates 900 and 901 both hold all six ids.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, IDC_PUSH, m_push);
        DDX_Control(pDX, IDC_CHECK, m_check);
        DDX_Control(pDX, IDC_EDIT, m_edit);
        DDX_Control(pDX, IDC_LIST, m_list);
        DDX_Control(pDX, IDC_ONE_ROW, m_oneRow);
        DDX_Control(pDX, IDC_COMBO, m_combo);
    }
    BOOL OnInitDialog() override
    {
        // The base runs first. The rows and extent are then set while the dialog is not yet shown,
        // which ListHearsOfSizeOnlyWhenAScrollBarTogglesAfterShow depends on.
        CDialog::OnInitDialog();
        if (postAtInit)
            PostMessage(WM_TEST_PRIVATE, 0, 0);
        for (int i = 0; i < rowsAtInit; ++i)
            m_list.AddString(u"row");
        if (extentAtInit)
            m_list.SetHorizontalExtent(extentAtInit);
        return TRUE;
    }
    BOOL PreTranslateMessage(MSG* msg) override
    {
        // Only a private message aimed at the dialog itself is taken, and returning TRUE keeps it
        // from being dispatched.
        if (msg->message == WM_TEST_PRIVATE && msg->hwnd == m_hWnd)
        {
            ++privateSeen;
            log.push_back("private");
            if (endOnNextPrivate)
                EndDialog(IDOK);
            return TRUE;
        }
        if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN && msg->hwnd == m_edit.m_hWnd && eatEnterInEdit)
        {
            log.push_back("enter-in-edit");
            return TRUE;
        }
        if (msg->message == WM_MOUSEWHEEL)
            ++dialogWheels;
        return CDialog::PreTranslateMessage(msg);
    }
    afx_msg void OnPush() { log.push_back("push"); }
    afx_msg void OnKill() { log.push_back("killfocus"); }
    afx_msg void OnCombo() { log.push_back("combo"); }
    afx_msg void OnList() { log.push_back("list"); }
    afx_msg void OnDestroy()
    {
        // Logging before the base call makes "destroy" the last entry, as several tests check.
        log.push_back("destroy");
        CDialog::OnDestroy();
    }
    void OnOK() override
    {
        // Logs "ok", then lets the base end the dialog with IDOK.
        log.push_back("ok");
        CDialog::OnOK();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
ON_WM_DESTROY()
ON_BN_CLICKED(IDC_PUSH, &CTestDlg::OnPush)
ON_EN_KILLFOCUS(IDC_EDIT, &CTestDlg::OnKill)
ON_CBN_SELCHANGE(IDC_COMBO, &CTestDlg::OnCombo)
ON_LBN_SELCHANGE(IDC_LIST, &CTestDlg::OnList)
END_MESSAGE_MAP()

int Count(const std::vector<std::string>& log, const std::string& what)
{
    // Counts exact matches only, so "list" does not match "list2".
    return static_cast<int>(std::count(log.begin(), log.end(), what));
}

class DialogTest : public HostFixture
{
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        // Registers the templates for each test, after the base has made the fresh host.
        RegisterTestTemplates();
    }
};

TEST_F(DialogTest, PrivateMessageWaitsForTheModalLoopNotThePump)
{
    CTestDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog&) {
        // The one posted in OnInitDialog came through the loop before the script ran.
        EXPECT_EQ(dlg.privateSeen, 1);
        // Posted from the script and then pumped: PeekMessageW finds nothing left in the WM_USER
        // range, yet the count stays 1. Only the modal loop delivers it, once the script returns.
        dlg.PostMessage(WM_TEST_PRIVATE, 0, 0);
        AfxPumpMessages(dlg.m_hWnd);
        MSG m;
        EXPECT_FALSE(PeekMessageW(&m, dlg.m_hWnd, WM_USER, WM_APP - 1, PM_REMOVE));
        EXPECT_EQ(dlg.privateSeen, 1) << "the pump must not deliver a private message";
        dlg.endOnNextPrivate = true; // the loop takes it once we return
    });
    // IDOK comes from EndDialog inside the second private message's translation.
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.privateSeen, 2);
}

TEST_F(DialogTest, DialogKeys)
{
    struct Case
    {
        const char* name;
        UINT tmpl;
        int focus;   // control with the focus
        int key;     // VK_ code, or 0 for the close box
        int expected; // dialog result; 99 = the dialog stays open
        const char* event; // an event the log must hold, or null
    };
    // Each case opens a fresh dialog. In the second case Enter presses the focused push button
    // rather than the default, so "push" is logged and "ok" is not.
    const Case cases[] = {
        {"Enter on a check box presses the default button", IDD_TEST, IDC_CHECK, VK_RETURN, IDOK, "ok"},
        {"Enter on a push button presses it", IDD_TEST, IDC_PUSH, VK_RETURN, 99, "push"},
        {"Enter with the default button disabled does nothing", IDD_TEST_OK_OFF, IDC_CHECK, VK_RETURN, 99, nullptr},
        {"Enter eaten by the dialog's own translation", IDD_TEST, IDC_EDIT, VK_RETURN, 99, "enter-in-edit"},
        {"Escape cancels", IDD_TEST, IDC_CHECK, VK_ESCAPE, IDCANCEL, nullptr},
        {"the close box cancels", IDD_TEST, IDC_CHECK, 0, IDCANCEL, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTestDlg dlg(c.tmpl);
        dlg.postAtInit = false;
        host->ExpectDialog(c.tmpl, [&](CDialog& d) {
            // An ASSERT failing here returns from the script only, not from the test.
            ASSERT_TRUE(afx::test::MoveFocus(d, c.focus));
            if (c.key)
                afx::test::PressKey(d, c.key);
            else
                afx::test::CloseBox(d);
            afx::test::ProcessEvents();
            // A key that left the dialog open is followed by EndDialog(99), so a result of 99
            // means the key closed nothing.
            if (d.IsModalRunning())
                d.EndDialog(99);
        });
        EXPECT_EQ(dlg.DoModal(), c.expected);
        if (c.event)
        {
            EXPECT_EQ(Count(dlg.log, c.event), 1);
        }
        if (c.expected == 99)
        {
            // In the cases that stay open, OnOK must not have run.
            EXPECT_EQ(Count(dlg.log, "ok"), 0);
        }
    }
}

TEST_F(DialogTest, NotificationsOnlyForTheUsersChanges)
{
    CTestDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        // Adding never selects; selections made by code send nothing.
        dlg.m_combo.AddString(u"a");
        dlg.m_combo.AddString(u"b");
        EXPECT_EQ(dlg.m_combo.GetCurSel(), CB_ERR);
        dlg.m_combo.SetCurSel(1);
        // Setting -1 clears the selection back to CB_ERR.
        dlg.m_combo.SetCurSel(-1);
        EXPECT_EQ(dlg.m_combo.GetCurSel(), CB_ERR);
        // The trailing carriage return stays part of the string, as Lines confirms below.
        dlg.m_list.AddString(u"x\r");
        dlg.m_list.AddString(u"y");
        dlg.m_list.SetCurSel(0);
        // Clearing a list that had a selection also sends no notification.
        dlg.m_list.ResetContent();
        dlg.m_list.AddString(u"x\r");
        dlg.m_list.AddString(u"y");
        EXPECT_EQ(Count(dlg.log, "combo") + Count(dlg.log, "list"), 0);
        // The user's choices do.
        EXPECT_TRUE(afx::test::UserSelect(d, IDC_COMBO, 1));
        // UserSelect picks row 1 as a user would, so exactly one notification each follows.
        EXPECT_TRUE(afx::test::UserSelect(d, IDC_LIST, 1));
        EXPECT_EQ(Count(dlg.log, "combo"), 1);
        EXPECT_EQ(Count(dlg.log, "list"), 1);
        EXPECT_EQ(afx::test::Lines(dlg.m_list), (std::vector<std::u16string>{u"x\r", u"y"}));
        // An edit losing the focus reports it, once.
        ASSERT_TRUE(afx::test::TypeText(d, IDC_EDIT, u"12"));
        ASSERT_TRUE(afx::test::MoveFocus(d, IDC_PUSH));
        // Moving the focus from the edit to the push button gives the first kill-focus.
        EXPECT_EQ(Count(dlg.log, "killfocus"), 1);
        // Ending while the edit has the focus commits inside EndDialog, before OnDestroy.
        ASSERT_TRUE(afx::test::MoveFocus(d, IDC_EDIT));
        d.EndDialog(IDOK);
        // The second kill-focus is already logged when EndDialog returns, inside the script.
        EXPECT_EQ(Count(dlg.log, "killfocus"), 2);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_GE(dlg.log.size(), 2u);
    // OnDestroy comes after the commit inside EndDialog, so "destroy" is last.
    EXPECT_EQ(dlg.log.back(), "destroy");
    EXPECT_EQ(Count(dlg.log, "killfocus"), 2);
}

// As on Windows: the edit loses the focus when another window becomes active, and commits
// then; ending the dialog afterwards sends no second kill-focus.
TEST_F(DialogTest, EditCommitsOnceWhenAnotherWindowTakesTheFocusBeforeTheEnd)
{
    CTestDlg dlg;
    // A plain Qt window, shown and activated to take the focus from the dialog.
    QWidget other;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        ASSERT_TRUE(afx::test::TypeText(d, IDC_EDIT, u"7"));
        // A baseline, so the check does not depend on how many kill-focus events TypeText caused.
        const int before = Count(dlg.log, "killfocus");
        other.show();
        other.activateWindow();
        afx::test::ProcessEvents();
        EXPECT_EQ(Count(dlg.log, "killfocus"), before + 1);
        d.EndDialog(IDOK);
        EXPECT_EQ(Count(dlg.log, "killfocus"), before + 1);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.log.back(), "destroy");
    // Hidden before the widget goes out of scope, once the dialog has closed.
    other.hide();
}

TEST_F(DialogTest, IndeterminateCheckState)
{
    CTestDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        // An auto check box accepts the indeterminate state set by code.
        dlg.m_check.SetCheck(BST_INDETERMINATE);
        EXPECT_EQ(dlg.m_check.GetCheck(), BST_INDETERMINATE);
        ASSERT_TRUE(Click(d, IDC_CHECK));
        // After the first click, clicks only toggle between checked and unchecked.
        EXPECT_EQ(dlg.m_check.GetCheck(), BST_CHECKED); // a click from indeterminate checks
        ASSERT_TRUE(Click(d, IDC_CHECK));
        EXPECT_EQ(dlg.m_check.GetCheck(), BST_UNCHECKED);
        ASSERT_TRUE(Click(d, IDC_CHECK));
        EXPECT_EQ(dlg.m_check.GetCheck(), BST_CHECKED);
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST_F(DialogTest, DisabledButtonIgnoresClicksButNotCommands)
{
    CTestDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        dlg.m_push.EnableWindow(FALSE);
        EXPECT_FALSE(dlg.m_push.IsWindowEnabled());
        // Click reports false on a disabled button and triggers nothing.
        EXPECT_FALSE(Click(d, IDC_PUSH));
        EXPECT_EQ(Count(dlg.log, "push"), 0);
        // A WM_COMMAND sent directly still reaches the handler; the disabled state blocks only
        // user input.
        d.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PUSH, BN_CLICKED), 0);
        EXPECT_EQ(Count(dlg.log, "push"), 1);
        // EnabledIds leaves out disabled controls, so the push button is missing.
        EXPECT_EQ(afx::test::EnabledIds(d).count(IDC_PUSH), 0u);
        d.EndDialog(IDOK);
    });
    dlg.DoModal();
}

TEST_F(DialogTest, ListTopIndexWheelAndSize)
{
    CTestDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        // Shown with its lists bound: no OnSize from the first sizing.
        EXPECT_EQ(dlg.m_list.sizes, 0);
        for (int i = 0; i < 100; ++i)
            dlg.m_oneRow.AddString(u"row");
        // On a list one row high, the top index can reach the last row, 99.
        dlg.m_oneRow.SetTopIndex(98);
        EXPECT_EQ(dlg.m_oneRow.GetTopIndex(), 98);
        dlg.m_oneRow.SetTopIndex(99);
        EXPECT_EQ(dlg.m_oneRow.GetTopIndex(), 99);
        for (int i = 0; i < 100; ++i)
            dlg.m_list.AddString(u"row");
        afx::test::ProcessEvents();
        EXPECT_GT(dlg.m_list.sizes, 0) << "the scroll bar that came changed the client area";
        dlg.m_list.SetTopIndex(99); // several rows show: the last page stays full
        // With several rows visible, the top index is held back so the last page stays full. The
        // bounds allow for however many rows fit.
        EXPECT_LT(dlg.m_list.GetTopIndex(), 99);
        EXPECT_GT(dlg.m_list.GetTopIndex(), 90);
        // A wheel the list eats never reaches the dialog.
        dlg.m_list.eatWheel = true;
        // -120 is one wheel notch turned toward the user, in Windows wheel units.
        afx::test::Wheel(d, IDC_LIST, -120);
        EXPECT_EQ(dlg.m_list.wheels, 1);
        EXPECT_EQ(dlg.dialogWheels, 0);
        d.EndDialog(IDOK);
    });
    dlg.DoModal();
}

// A list filled and given an extent before it is shown: Qt's first layout at show moves its
// scroll bars and viewport, which is no change of the client area and must leave the selection
// alone. Later a scroll bar coming or going does change it.
TEST_F(DialogTest, ListHearsOfSizeOnlyWhenAScrollBarTogglesAfterShow)
{
    CTestDlg dlg;
    dlg.rowsAtInit = 2;
    dlg.extentAtInit = 120; // wider than the list before its first layout, narrower after
    dlg.m_list.selectOnSize = true;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        afx::test::ProcessEvents();
        EXPECT_EQ(dlg.m_list.sizes, 0);
        EXPECT_EQ(dlg.m_list.GetCurSel(), -1);
        EXPECT_EQ(Count(dlg.log, "list"), 0);

        RECT before{};
        dlg.m_list.GetClientRect(&before);
        int rows = dlg.m_list.GetCount();
        // Adds rows one at a time until the vertical scroll bar appears and sends the first
        // OnSize. The limit of 200 rows keeps the loop finite.
        while (dlg.m_list.sizes == 0 && rows < 200)
        {
            dlg.m_list.AddString(u"row");
            ++rows;
            afx::test::ProcessEvents();
        }
        EXPECT_EQ(dlg.m_list.sizes, 1) << "the vertical scroll bar came";
        // The client area narrows by the width of the scroll bar.
        EXPECT_LT(dlg.m_list.lastCx, before.right - before.left);
        // selectOnSize chose row 0 because nothing was selected.
        EXPECT_EQ(dlg.m_list.GetCurSel(), 0);
        EXPECT_EQ(Count(dlg.log, "list"), 0) << "a selection made by code sends no notification";

        dlg.m_list.ResetContent();
        afx::test::ProcessEvents();
        EXPECT_EQ(dlg.m_list.sizes, 2) << "the vertical scroll bar went";
        // The width returns to its value before the scroll bar came.
        EXPECT_EQ(dlg.m_list.lastCx, before.right - before.left);
        d.EndDialog(IDOK);
    });
    dlg.DoModal();
}

TEST_F(DialogTest, UnexpectedDialogFailsWithoutHanging)
{
    // A separate host: its failure is the expected outcome here.
    afx::ScriptedHost strict;
    CTestDlg dlg;
    const auto start = std::chrono::steady_clock::now();
    // With no script for template 900, DoModal returns IDCANCEL well within the five-second bound
    // and records one failure.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(strict.failures.size(), 1u);
    EXPECT_NE(strict.failures[0].find("unexpected dialog 900"), std::string::npos);
    // An unexpected question or file dialog fails the same way and answers "no".
    EXPECT_EQ(dlg.MessageBox(u"go on?", u"Q", MB_YESNO), IDNO);
    CFileDialog fd(TRUE);
    EXPECT_EQ(fd.DoModal(), IDCANCEL);
    // One failure each for the dialog, the message box and the file dialog.
    EXPECT_EQ(strict.failures.size(), 3u);
}

TEST_F(DialogTest, ScriptThatNeverEndsItsDialogIsStoppedByTheWatchdog)
{
    afx::ScriptedHost strict;
    strict.watchdog = std::chrono::milliseconds(200);
    CTestDlg dlg;
    // The script returns without ending the dialog. After 200 ms the watchdog ends it with
    // IDCANCEL and records one failure.
    strict.ExpectDialog(IDD_TEST, [](CDialog&) {});
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    ASSERT_EQ(strict.failures.size(), 1u);
}

TEST_F(DialogTest, FileDialogRequestAndMultipleAnswers)
{
    // A queued answer: accepted, with three paths from two folders.
    host->PushFileAnswer({true, {u"/a/1.wpx", u"/a/2.wpx", u"/b/3.wpx"}});
    CFileDialog fd(TRUE, u"wpx", nullptr, OFN_LONGNAMES | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT,
                   u"wpx files|*.wpx|all files|*.*||");
    fd.m_ofn.lpstrTitle = u"Select file(s)";
    ASSERT_EQ(fd.DoModal(), IDOK);
    std::vector<std::u16string> got;
    // Walks the selection by POSITION; pos becomes null after the last path.
    for (POSITION pos = fd.GetStartPosition(); pos;)
        got.push_back(fd.GetNextPathName(pos).Str());
    EXPECT_EQ(got, (std::vector<std::u16string>{u"/a/1.wpx", u"/a/2.wpx", u"/b/3.wpx"}));
    ASSERT_EQ(host->fileRequests.size(), 1u);
    const auto& r = host->fileRequests[0];
    EXPECT_TRUE(r.open && r.multi);
    // This is the OR of the five flags: 0x200000 | 0x80000 | 0x1000 | 0x800 | 0x200.
    EXPECT_EQ(r.flags, 0x281A00u);
    // With no index given, the first filter, number 1, is used.
    EXPECT_EQ(r.filterIndex, 1u);
    EXPECT_EQ(r.filter, u"wpx files|*.wpx|all files|*.*||");
    EXPECT_EQ(r.title, u"Select file(s)");
    // Each name|pattern pair becomes "name (pattern)". *.* becomes *, and the closing || adds no
    // entry.
    EXPECT_EQ(afx::QtNameFilters(u"Snapshot|*.bin|all files|*.*||"),
              (std::vector<std::u16string>{u"Snapshot (*.bin)", u"all files (*)"}));
}

TEST_F(DialogTest, UnknownTemplateGivesMinusOne)
{
    // No template 4242 is registered.
    CDialog dlg(4242);
    EXPECT_EQ(dlg.DoModal(), -1);
}
} // namespace

TEST_F(DialogTest, ADialogIsCentredButNeverPlacedLeftOfOrAboveTheScreen)
{
    static const AfxDlgItemTemplate ok[] = {
        {IDOK, AFX_CTL_BUTTON, WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, u"OK", 7, 7, 50, 14}};
    // Far wider and taller than the offscreen platform's screen, as the main dialog is on a small one.
    static const AfxDlgTemplate large = {902, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0,
                                         2000, 1200, u"Large", u"MS Shell Dlg", 8, 0, 1, ok, 1};
    // Registered only in this test; 902 is not part of the test enum.
    AfxRegisterDialogTemplate(&large);
    for (const UINT id : {UINT(IDD_TEST), UINT(902)})
    {
        SCOPED_TRACE(id);
        QRect frame, inner, area;
        host->ExpectDialog(id,
                           [&](CDialog& d)
                           {
                               frame = d.Widget()->frameGeometry();
                               inner = d.Widget()->geometry();
                               area = d.Widget()->screen()->availableGeometry();
                               d.EndDialog(IDOK);
                           });
        CDialog dlg(id);
        EXPECT_EQ(dlg.DoModal(), IDOK);
        if (id == IDD_TEST)
        {
            // Centred by its own size: the frame's margins may shift it by as much.
            ASSERT_TRUE(area.contains(frame));
            // Allows one pixel for rounding besides the frame's extra width.
            EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1 + frame.width() - inner.width());
            EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1 + frame.height() - inner.height());
        }
        else
        {
            ASSERT_GT(frame.width(), area.width());
            ASSERT_GT(frame.height(), area.height());
            // A centred frame would start left of and above the area, so its top-left is clamped
            // to the area's top-left.
            EXPECT_EQ(frame.topLeft(), area.topLeft());
        }
    }
}
