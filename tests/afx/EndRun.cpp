// An exception that nobody handles (a library's: memory, threads) ends the process with one line
// and exit code 1, wherever it comes out: a handler of a message, an event of the window system,
// a thread of a library's pool.
#include "tests/afx/AfxTestSupport.h"

#include <QTimer>

#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

using namespace afxtest;

namespace
{
class CThrowingDlg : public CDialog
{
public:
    CThrowingDlg() : CDialog(IDD_TEST) {}
    afx_msg void OnPush() { throw std::bad_alloc(); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CThrowingDlg, CDialog)
ON_BN_CLICKED(IDC_PUSH, &CThrowingDlg::OnPush)
END_MESSAGE_MAP()

class EndRunTest : public HostFixture
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        HostFixture::SetUp();
        RegisterTestTemplates();
    }
};

TEST_F(EndRunTest, AnExceptionNobodyHandlesEndsWithOneLineAndExitCode1)
{
    struct Case
    {
        const char* name;
        std::function<void()> run;
        const char* line;
    };
    const Case cases[] = {
        {"messageHandler",
         [this]
         {
             CThrowingDlg dlg;
             host->ExpectDialog(IDD_TEST, [](CDialog& d) { afx::test::Click(d, IDC_PUSH); });
             dlg.DoModal();
         },
         "marlix: the run ends: out of memory; nothing more is saved\n"},
        // OpenCV's messages hold line breaks: still one line.
        {"eventOfTheWindowSystem",
         []
         {
             QTimer::singleShot(0, []
                                { throw std::runtime_error("OpenCV: error:\n(-4) Failed to allocate\n"); });
             for (int i = 0; i < 100; ++i)
                 afx::test::ProcessEvents();
         },
         "marlix: the run ends: OpenCV: error: \\(-4\\) Failed to allocate; nothing more is saved\n"},
        {"threadOfALibrary",
         []
         {
             afx::InstallTerminateHandler();
             std::thread([] { throw std::runtime_error("pthread_create has failed"); }).join();
         },
         "marlix: the run ends: pthread_create has failed; nothing more is saved\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.line);
    }
}
} // namespace
