// templateview ID OUT.png [--show MS] [--screen]
// Builds dialog template ID as the program would, saves a picture of it and, with --show,
// keeps it on screen for MS milliseconds (under a real display or Xvfb). With --screen the
// picture is the whole screen as the display shows it, the dialog on it, with the dialog's frame
// size printed. Without a display it runs on the offscreen platform. Prints the platform and every
// control with its caption.
#include "platform/afx/afxhost.h"
#include "platform/win/CodePage.h"
#include "res/resource.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Answers everything that would wait for a person, so the viewer never hangs.
class ViewerHost : public afx::QtHost
{
public:
    std::string png;
    int showMs = 0;
    bool wholeScreen = false;
    bool saved = false;
    void OnModalIdle(CDialog& dlg) override
    {
        if (done)
            return;
        done = true;
        std::printf("platform %s\n", afx::test::PlatformName().c_str());
        saved = wholeScreen ? SaveScreen(dlg) : afx::test::SavePicture(dlg, png);
        for (int id : afx::test::ControlIds(dlg))
        {
            const std::u16string c = afx::test::Caption(dlg, id);
            std::printf("control %d%s \"%s\"\n", id, afx::test::EnabledIds(dlg).count(id) ? "" : " (disabled)",
                        WideToUtf8(c).c_str());
        }
        if (showMs > 0)
            QTimer::singleShot(showMs, [&dlg] { dlg.EndDialog(IDOK); });
        else
            dlg.EndDialog(IDOK);
    }
    bool WantsTicks() const override { return true; }

private:
    bool done = false;

    bool SaveScreen(CDialog& dlg)
    {
        QWidget* w = dlg.Widget();
        // The window is on the screen once the display has drawn it.
        afx::test::WaitUntilExposed(dlg);
        afx::test::ProcessEvents();
        const QRect frame = w->frameGeometry();
        QScreen* screen = w->screen();
        std::printf("frame %d x %d at %d, %d on a screen of %d x %d\n", frame.width(), frame.height(),
                    frame.x(), frame.y(), screen->geometry().width(), screen->geometry().height());
        return screen->grabWindow(0).save(QString::fromStdString(png), "PNG");
    }
};

int Usage()
{
    std::fprintf(stderr, "usage: templateview ID OUT.png [--show MS] [--screen]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const UINT id = static_cast<UINT>(std::strtoul(argv[1], nullptr, 10));
    ViewerHost host;
    host.png = argv[2];
    for (int i = 3; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--show") == 0 && i + 1 < argc)
            host.showMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--screen") == 0)
            host.wholeScreen = true;
        else
            return Usage();
    }
    AfxEnsureWindowSystem();
    RegisterResources();
    afx::SetHost(&host);
    CDialog dlg(id);
    const INT_PTR r = dlg.DoModal();
    afx::SetHost(nullptr);
    if (r == -1)
    {
        std::fprintf(stderr, "no template %u\n", id);
        return 1;
    }
    if (!host.saved)
    {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
