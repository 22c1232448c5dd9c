// The dialog as a real window of a Wayland compositor: a headless weston (drawing into memory,
// with its screenshot interface) in a runtime folder of its own. The platform is the program's
// own choice; what the compositor shows is compared before and after the dialog appears.
#include "tests/afx/AfxTestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QThread>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace afxtest;

namespace
{
// What the compositor shows, taken by its screenshot client into FOLDER/NAME.png.
QImage Screenshot(const std::string& folder, const std::string& name)
{
    const std::string cmd = "cd '" + folder + "' && rm -f wayland-screenshot-*.png && timeout 20 weston-screenshooter" +
                            " >/dev/null 2>&1 && mv wayland-screenshot-*.png '" + name + ".png'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    return QImage(QString::fromStdString(folder + "/" + name + ".png"));
}

TEST(Wayland, ChildShowsTemplate)
{
    const char* folder = std::getenv("AFX_WAYLAND_CHILD");
    if (!folder)
        GTEST_SKIP() << "runs only on the compositor the parent starts";
    afx::ScriptedHost host;
    AfxEnsureWindowSystem();
    ASSERT_EQ(afx::test::PlatformName(), "wayland");
    const QImage before = Screenshot(folder, "before");
    ASSERT_FALSE(before.isNull()) << "no screenshot of the empty desktop";
    RegisterTestTemplates();
    CDialog dlg(IDD_TEST);
    bool shown = false;
    QImage after;
    QSize size;
    host.ExpectDialog(IDD_TEST, [&](CDialog& d) {
        shown = afx::test::WaitUntilExposed(d);
        // The first frames reach the compositor after the window is exposed.
        for (int i = 0; i < 10; ++i)
        {
            afx::test::ProcessEvents();
            QThread::msleep(50);
        }
        size = d.Widget()->size();
        after = Screenshot(folder, "after");
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(shown);
    ASSERT_FALSE(after.isNull()) << "no screenshot with the dialog";
    ASSERT_EQ(after.size(), before.size());
    long changed = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (after.pixel(x, y) != before.pixel(x, y))
                ++changed;
    // The dialog covers at least half of its own area of the desktop (its frame adds more).
    EXPECT_GE(changed, static_cast<long>(size.width()) * size.height() / 2)
        << "the dialog of " << size.width() << " x " << size.height() << " should show on the compositor";
    EXPECT_TRUE(host.failures.empty());
}

TEST(Wayland, TemplateAsRealWindow)
{
    if (std::getenv("AFX_WAYLAND_CHILD"))
        GTEST_SKIP() << "the child runs the other test";
    if (std::system("command -v weston >/dev/null 2>&1 && command -v weston-screenshooter >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "weston is not installed";
    char runtime[] = "/tmp/afx_wayland_XXXXXX"; // mode 0700, as the client library wants it
    ASSERT_NE(mkdtemp(runtime), nullptr);
    const std::string dir = runtime;
    // weston ends with its kill timer at the latest; the child is bounded within it.
    const std::string cmd =
        "cd '" + dir + "' && export XDG_RUNTIME_DIR='" + dir + "' && " +
        "{ timeout 90 weston --backend=headless-backend.so --use-pixman --debug --width=1366 --height=768 " +
        "--socket=wl-test --idle-time=0 > weston.log 2>&1 & w=$!; }; " +
        "for i in $(seq 100); do [ -S wl-test ] && break; sleep 0.1; done; " +
        "if [ -S wl-test ]; then env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_SOCKET WAYLAND_DISPLAY=wl-test " +
        "AFX_WAYLAND_CHILD='" + dir + "' timeout 60 '" + SelfPath() +
        "' --gtest_filter=Wayland.Child* > child.log 2>&1; r=$?; " +
        "grep -q '\\[  PASSED  \\] 1 test' child.log || [ $r -ne 0 ] || r=1; cat child.log; " +
        "else r=77; cat weston.log; fi; kill $w 2>/dev/null; wait $w 2>/dev/null; exit $r";
    const int status = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "weston could not be started";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
} // namespace
