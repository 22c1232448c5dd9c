// The program's templates as the framework builds them: ids, captions, starting states,
// the About box's icon, string 101. The resource tables are compiled in here directly.
#include "tests/afx/AfxTestSupport.h"

#include "res/Dialogs.cpp"
#include "res/Icon.cpp"

#include <set>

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
