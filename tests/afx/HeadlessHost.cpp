// The program's real host without a display: every wait for a person ends at once, answered as
// if the person had cancelled or closed it, with a line on stderr. A guard closes whatever does
// open, so a regression fails instead of hanging.
#include "tests/afx/AfxTestSupport.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace
{
using namespace afxtest;

// A dialog whose close box does nothing: its cancel button is disabled.
class CNoCancelDlg : public CDialog
{
public:
    CNoCancelDlg() : CDialog(IDD_TEST) {}
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
        return TRUE;
    }
};

class HeadlessHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AfxEnsureWindowSystem();
        RegisterTestTemplates();
        afx::SetHost(nullptr);
        guard.setInterval(3000);
        QObject::connect(&guard, &QTimer::timeout, [this] {
            if (QWidget* w = QApplication::activeModalWidget())
            {
                ++forced;
                w->close();
            }
            if (running && running->IsModalRunning())
            {
                ++forced;
                running->EndDialog(IDOK);
            }
        });
        guard.start();
    }
    void TearDown() override
    {
        guard.stop();
        EXPECT_EQ(forced, 0) << "a wait for a person had to be ended by the guard";
    }
    QTimer guard;
    CDialog* running = nullptr;
    int forced = 0;
};

TEST_F(HeadlessHost, EveryWaitForAPersonEndsAtOnceAsCancelledOrClosed)
{
    ASSERT_TRUE(afx::NobodyCanAnswer()) << afx::test::PlatformName();
    afx::Host& host = afx::GetHost();
    ASSERT_NE(dynamic_cast<afx::QtHost*>(&host), nullptr);

    testing::internal::CaptureStderr();
    struct
    {
        UINT type;
        int answer;
    } boxes[] = {{MB_YESNO | MB_ICONQUESTION, IDNO}, {MB_OKCANCEL, IDCANCEL}, {MB_OK | MB_ICONERROR, IDOK}};
    for (const auto& b : boxes)
    {
        afx::MessageBoxRequest r;
        r.text = u"Save the snapshot?\r\nsecond line";
        r.caption = u"Marlix";
        r.type = b.type;
        EXPECT_EQ(host.MessageBox(r), b.answer) << b.type;
    }
    afx::FileDialogRequest f;
    f.title = u"Load Snapshot";
    EXPECT_FALSE(host.RunFileDialog(f).ok);
    EXPECT_EQ(host.BlockingAppsDialog(), 2);

    CDialog plain(IDD_TEST);
    running = &plain;
    EXPECT_EQ(plain.DoModal(), IDCANCEL);
    CNoCancelDlg noCancel;
    running = &noCancel;
    EXPECT_EQ(noCancel.DoModal(), IDCANCEL);
    running = nullptr;
    const std::string err = testing::internal::GetCapturedStderr();

    for (const char* line : {"nobody can answer: the message box \"Marlix\" (\"Save the snapshot?\") is answered No",
                             "is answered Cancel", "is answered OK", "the file dialog \"Load Snapshot\" is cancelled",
                             "applications that block a configuration change is refused",
                             "the dialog \"Test\" is closed as with its close box"})
        EXPECT_NE(err.find(line), std::string::npos) << line << " not in:\n" << err;
}
} // namespace
