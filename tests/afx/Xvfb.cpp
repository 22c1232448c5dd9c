// A template shown as a real window on an X server (Xvfb), when xvfb-run is there; the main
// dialog on a laptop's screen of 1366 x 768.
#include "tests/afx/AfxTestSupport.h"

#include "res/Dialogs.cpp"
#include "res/Icon.cpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace afxtest;

namespace
{
// Runs in the child under xvfb-run: the window must be a real one on the X server.
TEST(Xvfb, ChildShowsTemplate)
{
    // Both child tests skip unless the parent test below has started this binary under xvfb-run
    // with AFX_XVFB_CHILD set, so a plain run never opens a window on the current display.
    if (!std::getenv("AFX_XVFB_CHILD"))
        GTEST_SKIP() << "runs only under xvfb-run";
    afx::ScriptedHost host;
    AfxEnsureWindowSystem();
    // "xcb" shows that Qt uses the X11 platform the parent forced with QT_QPA_PLATFORM, so the
    // grab below reads pixels from the X server.
    ASSERT_EQ(afx::test::PlatformName(), "xcb");
    RegisterTestTemplates();
    CDialog dlg(IDD_TEST);
    bool shown = false;
    int painted = 0;
    host.ExpectDialog(IDD_TEST, [&](CDialog& d) {
        QWidget* w = d.Widget();
        shown = afx::test::WaitUntilExposed(d);
        afx::test::ProcessEvents();
        // What the X server shows where the window is.
        const QPixmap shot = w->screen()->grabWindow(w->winId());
        const QImage img = shot.toImage();
        // Every fourth pixel in each direction is compared with the top-left one. A 400 x 300 grab
        // gives 100 x 75 samples, and a window of one flat colour counts 0, so more than 10 means
        // controls were drawn.
        for (int y = 0; y < img.height(); y += 4)
            for (int x = 0; x < img.width(); x += 4)
                if (img.pixel(x, y) != img.pixel(0, 0))
                    ++painted;
        // The script ends the dialog itself so that DoModal returns IDOK; the checks run after the
        // modal loop has ended.
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(shown);
    EXPECT_GT(painted, 10) << "the window's controls should show on the server";
    EXPECT_TRUE(host.failures.empty());
}

TEST(Xvfb, ChildMainDialogFitsTheScreen)
{
    if (!std::getenv("AFX_XVFB_CHILD"))
        GTEST_SKIP() << "runs only under xvfb-run";
    afx::ScriptedHost host;
    AfxEnsureWindowSystem();
    RegisterResources();
    CDialog dlg(IDD_MARLIX_DIALOG);
    QRect frame, screen;
    host.ExpectDialog(IDD_MARLIX_DIALOG,
                      [&](CDialog& d)
                      {
                          QWidget* w = d.Widget();
                          afx::test::WaitUntilExposed(d);
                          frame = w->frameGeometry();
                          screen = w->screen()->geometry();
                          d.EndDialog(IDOK);
                      });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The parent asks xvfb-run for a 1366x768x24 screen, and this confirms Qt sees that size.
    EXPECT_EQ(screen.size(), QSize(1366, 768));
    // The main dialog's client area is 1262 x 619 (see DialogsHaveTheirWindowsSize), so these
    // bounds leave 18 by 21 pixels for the frame.
    EXPECT_LE(frame.width(), 1280);
    EXPECT_LE(frame.height(), 640);
    EXPECT_TRUE(screen.contains(frame)) << "the whole frame is on the screen";
    EXPECT_TRUE(host.failures.empty());
}

TEST(Xvfb, TemplateAsRealWindow)
{
    if (std::getenv("AFX_XVFB_CHILD"))
        GTEST_SKIP() << "the child runs the other test";
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run is not installed";
    // Runs only the Xvfb.Child* tests, with -a picking a free display. An xvfb-run or display
    // error becomes 77. A zero exit without "[  PASSED  ] 2 tests" becomes 1, so children that
    // skipped do not pass. $$ gives each run its own log.
    const std::string cmd =
        "AFX_XVFB_CHILD=1 QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s '-screen 0 1366x768x24' '" +
        SelfPath() + "' --gtest_filter=Xvfb.Child* > /tmp/afx_xvfb_$$.log 2>&1; r=$?; " +
        "grep -q 'xvfb-run: error\\|could not connect to display' /tmp/afx_xvfb_$$.log && r=77; " +
        "grep -q '\\[  PASSED  \\] 2 tests' /tmp/afx_xvfb_$$.log || [ $r -ne 0 ] || r=1; " +
        "cat /tmp/afx_xvfb_$$.log; rm -f /tmp/afx_xvfb_$$.log; exit $r";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // 77 comes only from the script's display checks, so a missing server is a skip, not a
    // failure.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no X server could be started";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
} // namespace
