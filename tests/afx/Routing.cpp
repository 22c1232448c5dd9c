// Routing details the program relies on: the system menu, repeated EndDialog, the modifier
// state seen while translating, owner drawing, scroll bars and the blocking-applications asker.
#include "tests/afx/AfxTestSupport.h"

#include "platform/win/CommandLine.h"
#include "platform/win/ControlPanel.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <memory>

using namespace afxtest;

namespace
{
// Counts every DrawItem call and keeps the item ID of the last row drawn with ODS_SELECTED set; -1
// means no selected row has been drawn yet. It then hands the row to the base class to draw.
class COwnerList : public CListBox
{
public:
    int drawn = 0;
    int selectedDrawn = -1;
    void DrawItem(LPDRAWITEMSTRUCT dis) override
    {
        ++drawn;
        if (dis->itemState & ODS_SELECTED)
            selectedDrawn = static_cast<int>(dis->itemID);
        CListBox::DrawItem(dis);
    }
};

// The vectors record what the handlers saw, for the tests to compare afterwards; endTwice and
// pumpAfterEnd steer what OnPush does after its first EndDialog.
class CRoutingDlg : public CDialog
{
public:
    CRoutingDlg() : CDialog(IDD_TEST) {}
    std::vector<UINT> sysCommands;
    std::vector<int> shiftSeen;
    bool endTwice = false;
    bool pumpAfterEnd = false;
    COwnerList m_list;
    CEdit m_edit;

    // Binding the controls to IDC_LIST and IDC_EDIT gives m_edit.m_hWnd for the comparison in
    // PreTranslateMessage, and gives the owner-drawing test m_list as the list whose rows it
    // counts.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, IDC_LIST, m_list);
        DDX_Control(pDX, IDC_EDIT, m_edit);
    }
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        // Adds the item with id 0x10, which the first test chooses and expects in sysCommands;
        // 0x20 is never added, so choosing it must fail.
        if (CMenu* menu = GetSystemMenu(FALSE))
        {
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, 0x10, u"&About this Tool");
        }
        return TRUE;
    }
    // Swallows the Up arrow on the edit box after recording Shift as 1 when held and 0 when not;
    // every other message goes through the base translation.
    BOOL PreTranslateMessage(MSG* msg) override
    {
        if (msg->message == WM_KEYDOWN && msg->wParam == VK_UP && msg->hwnd == m_edit.m_hWnd)
        {
            shiftSeen.push_back(GetKeyState(VK_SHIFT) < 0 ? 1 : 0);
            return TRUE;
        }
        return CDialog::PreTranslateMessage(msg);
    }
    afx_msg void OnSysCommand(UINT id, LPARAM l)
    {
        sysCommands.push_back(id);
        // The low four bits are masked off before comparing. The added item 0x10 stops here and
        // leaves the dialog running, while SC_CLOSE goes on to the base handler, after which the
        // first test expects DoModal to return IDCANCEL.
        if ((id & 0xFFF0) != 0x10)
            CDialog::OnSysCommand(id, l);
    }
    afx_msg void OnPush()
    {
        // Ended from a handler, then the messages pumped: the loop ends once we return.
        EndDialog(1);
        // A second EndDialog replaces the first result, so DoModal returns 3 rather than 1.
        if (endTwice)
            EndDialog(3);
        if (pumpAfterEnd)
            AfxPumpMessages(m_hWnd);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CRoutingDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_BN_CLICKED(IDC_PUSH, &CRoutingDlg::OnPush)
END_MESSAGE_MAP()

class RoutingTest : public HostFixture
{
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        RegisterTestTemplates();
    }
};

// Expects sysCommands to hold exactly {0x10, SC_CLOSE}: the refused 0x20 never reaches
// OnSysCommand.
TEST_F(RoutingTest, SystemMenuItemsReachOnSysCommandAndCloseCancels)
{
    CRoutingDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        ASSERT_NE(d.GetSystemMenu(FALSE), nullptr);
        EXPECT_TRUE(afx::test::ChooseSystemMenuItem(d, 0x10));
        EXPECT_TRUE(d.IsModalRunning());
        EXPECT_FALSE(afx::test::ChooseSystemMenuItem(d, 0x20)); // not in the menu
        EXPECT_TRUE(afx::test::ChooseSystemMenuItem(d, SC_CLOSE));
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.sysCommands, (std::vector<UINT>{0x10, SC_CLOSE}));
}

// Both runs pump messages after ending; a result of 1 for one call and 3 for two shows that the
// last EndDialog wins.
TEST_F(RoutingTest, EndDialogKeepsTheLastResultAndEndsAfterThePump)
{
    for (bool twice : {false, true})
    {
        CRoutingDlg dlg;
        dlg.endTwice = twice;
        dlg.pumpAfterEnd = true;
        host->ExpectDialog(IDD_TEST, [&](CDialog& d) { EXPECT_TRUE(afx::test::Click(d, IDC_PUSH)); });
        EXPECT_EQ(dlg.DoModal(), twice ? 3 : 1);
    }
}

// The first press is sent with true and the second with false. GetKeyState inside
// PreTranslateMessage must report the state of each message as it is translated, giving {1, 0}.
TEST_F(RoutingTest, KeyStateComesFromTheTranslatedMessage)
{
    CRoutingDlg dlg;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        ASSERT_TRUE(afx::test::MoveFocus(d, IDC_EDIT));
        afx::test::PressKey(d, VK_UP, true);
        afx::test::PressKey(d, VK_UP, false);
        d.EndDialog(IDOK);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.shiftSeen, (std::vector<int>{1, 0}));
}

TEST_F(RoutingTest, OwnerDrawnRowsAndHorizontalScrollBar)
{
    CRoutingDlg dlg;
    // Three rows are added with row 1 selected, and grabbing the viewport paints them: DrawItem
    // must run 3 times with row 1 drawn selected. An extent equal to the client width must show no
    // horizontal bar; three times that width must show one.
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        for (int i = 0; i < 3; ++i)
            dlg.m_list.AddString(u"item");
        dlg.m_list.SetCurSel(1);
        auto* area = dynamic_cast<QAbstractScrollArea*>(dlg.m_list.Widget());
        ASSERT_NE(area, nullptr);
        area->viewport()->grab();
        EXPECT_EQ(dlg.m_list.drawn, 3);
        EXPECT_EQ(dlg.m_list.selectedDrawn, 1);
        CRect client;
        dlg.m_list.GetClientRect(&client);
        dlg.m_list.SetHorizontalExtent(client.Width());
        afx::test::ProcessEvents();
        EXPECT_FALSE(area->horizontalScrollBar()->isVisible()) << "an extent that fits needs no bar";
        dlg.m_list.SetHorizontalExtent(client.Width() * 3);
        afx::test::ProcessEvents();
        EXPECT_TRUE(area->horizontalScrollBar()->isVisible());
        d.EndDialog(IDOK);
    });
    dlg.DoModal();
}

TEST_F(RoutingTest, BlockingAppsQuestionGoesToTheHost)
{
    // The control panel is reset before the answer 5 is queued. ShowSLIBlockingAppsDlg must return
    // the host's answer and ask the host exactly once.
    ResetControlPanel();
    host->PushBlockingAppsAnswer(5);
    EXPECT_EQ(ShowSLIBlockingAppsDlg(), 5);
    EXPECT_EQ(host->blockingAppsCalls, 1);
}
} // namespace

namespace
{
// InitInstance counts its calls, records the command line it saw and returns FALSE; the entry test
// still expects AfxWinMain to return ExitInstance's 7.
class CTestApp : public CWinAppEx
{
public:
    CTestApp() : CWinAppEx(TRUE) {}
    int initCalls = 0;
    std::u16string commandLine;
    BOOL InitInstance() override
    {
        CWinAppEx::InitInstance();
        ++initCalls;
        commandLine = GetCommandLineW();
        return FALSE;
    }
    int ExitInstance() override
    {
        CWinAppEx::ExitInstance();
        return 7;
    }
    DECLARE_MESSAGE_MAP()
};

// ID_HELP is mapped here, so OnCmdMsg reports ID_HELP handled and the unmapped 4321 not handled.
BEGIN_MESSAGE_MAP(CTestApp, CWinAppEx)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

class CMainDlg : public CDialog
{
public:
    CMainDlg() : CDialog(IDD_TEST) {}
    INT_PTR nestedResult = 0;
    QWidget* nestedOwner = nullptr;
    afx_msg void OnPush()
    {
        CDialog about(IDD_TEST_OK_OFF); // no parent given: owned by the main window
        nestedResult = about.DoModal();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMainDlg, CDialog)
ON_BN_CLICKED(IDC_PUSH, &CMainDlg::OnPush)
END_MESSAGE_MAP()

TEST_F(RoutingTest, EntryRunsTheApplicationObjectAndItsExitCode)
{
    // Constructing the object makes it AfxGetApp. The second argument holds a space and a comma,
    // and must come back as one argument when the recorded command line is split.
    CTestApp app;
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_TRUE(app.OnCmdMsg(ID_HELP, 0));
    EXPECT_FALSE(app.OnCmdMsg(4321, 0));
    char a0[] = "/opt/m/marlix", a1[] = "/O:apply all, close";
    char* argv[] = {a0, a1, nullptr};
    EXPECT_EQ(AfxWinMain(2, argv), 7);
    EXPECT_EQ(app.initCalls, 1);
    int n = 0;
    LPWSTR* args = CommandLineToArgvW(app.commandLine.c_str(), &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::u16string(args[1]), u"/O:apply all, close");
    LocalFree(args);
}

TEST_F(RoutingTest, ShortLivedAppObjectGivesTheProgramsOneBack)
{
    // While the inner object lives it is AfxGetApp; once it is destroyed, AfxGetApp must point at
    // the outer object again.
    CTestApp program;
    {
        auto passing = std::make_unique<CTestApp>();
        EXPECT_EQ(AfxGetApp(), passing.get());
    }
    EXPECT_EQ(AfxGetApp(), &program);
}

// Each dialog id takes its own script. The main script clicks the button, which runs
// IDD_TEST_OK_OFF modally inside OnPush; that script presses Escape, so nestedResult is IDCANCEL
// before the main script resumes. The nested dialog's parent widget must be the main dialog's
// widget.
TEST_F(RoutingTest, NestedDialogsTakeTheirOwnScripts)
{
    CTestApp app;
    CMainDlg dlg;
    app.m_pMainWnd = &dlg;
    QWidget* mainWindow = nullptr;
    host->ExpectDialog(IDD_TEST, [&](CDialog& d) {
        mainWindow = d.Widget();
        EXPECT_TRUE(afx::test::Click(d, IDC_PUSH));
        EXPECT_EQ(dlg.nestedResult, IDCANCEL);
        d.EndDialog(IDOK);
    });
    host->ExpectDialog(IDD_TEST_OK_OFF, [&](CDialog& nested) {
        dlg.nestedOwner = nested.Widget()->parentWidget();
        // Keys go to the topmost dialog only.
        afx::test::PressKey(nested, VK_ESCAPE);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_NE(mainWindow, nullptr);
    EXPECT_EQ(dlg.nestedOwner, mainWindow);
    EXPECT_EQ(app.m_pMainWnd, nullptr) << "cleared when the main window went";
}
} // namespace
