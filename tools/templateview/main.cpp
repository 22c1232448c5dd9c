// templateview ID OUT.png [--show MS]
// Builds dialog template ID as the program would, saves a picture of it and, with --show,
// keeps it on screen for MS milliseconds (under a real display or Xvfb). Without a display
// it runs on the offscreen platform. Prints the platform and every control with its caption.
#include "platform/afx/afxhost.h"
#include "platform/win/CodePage.h"
#include "res/resource.h"

#include <QTimer>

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
    bool saved = false;
    void OnModalIdle(CDialog& dlg) override
    {
        if (done)
            return;
        done = true;
        saved = afx::test::SavePicture(dlg, png);
        std::printf("platform %s\n", afx::test::PlatformName().c_str());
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
};
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: templateview ID OUT.png [--show MS]\n");
        return 2;
    }
    const UINT id = static_cast<UINT>(std::strtoul(argv[1], nullptr, 10));
    ViewerHost host;
    host.png = argv[2];
    if (argc >= 5 && std::strcmp(argv[3], "--show") == 0)
        host.showMs = std::atoi(argv[4]);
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
