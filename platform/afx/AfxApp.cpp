#include "platform/afx/AfxDisplay.h"
#include "platform/afx/AfxPrivate.h"
#include "platform/afx/afxhost.h"
#include "platform/win/CommandLine.h"
#include "platform/win/ControlPanel.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace afx_detail;

// ---------------------------------------------------------------------------------------------
// Resources

namespace
{
std::map<UINT, const AfxDlgTemplate*>& Templates()
{
    static std::map<UINT, const AfxDlgTemplate*> m;
    return m;
}
std::map<UINT, std::u16string>& Strings()
{
    static std::map<UINT, std::u16string> m;
    return m;
}
std::map<UINT, AfxIconPainter>& IconPainters()
{
    static std::map<UINT, AfxIconPainter> m;
    return m;
}
// Icons made from the painters; they must go before the window system does.
std::map<UINT, std::unique_ptr<QIcon>>& Icons()
{
    // Kept to the end of the process: pixmaps must not be freed after the window system.
    static auto* m = new std::map<UINT, std::unique_ptr<QIcon>>;
    return *m;
}
void DropIcons()
{
    Icons().clear();
}

QApplication* g_windowSystem = nullptr;

// The live application objects, newest last: a short-lived one (a test's) gives the one it
// covered back when it goes, so the program's single object stays reachable.
std::vector<CWinApp*>& LiveApps()
{
    static std::vector<CWinApp*> apps;
    return apps;
}

int AskBlockingApps(void*)
{
    const bool saved = PreTranslateOn();
    PreTranslateOn() = false;
    const int r = afx::GetHost().BlockingAppsDialog();
    PreTranslateOn() = saved;
    return r;
}

const char* NonEmptyEnv(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The displays named by the environment; told once the window system has started offscreen.
std::string g_unreachable;

struct Displays
{
    bool probed = false;
    DisplayProbe waylandSocket, wayland, x;
};
Displays g_displays;

// Each server gets this long to answer; a live one answers within milliseconds, an idle Xvfb
// that has just lost a client within half a second.
constexpr int kProbeMs = 3000;

const Displays& ProbeDisplays()
{
    if (!g_displays.probed)
    {
        g_displays.waylandSocket = ProbeWaylandSocket(kProbeMs);
        // The client library takes WAYLAND_DISPLAY only without WAYLAND_SOCKET.
        if (g_displays.waylandSocket.state != DisplayState::Live)
            g_displays.wayland = ProbeWaylandDisplay(kProbeMs);
        g_displays.x = ProbeX(kProbeMs);
        g_displays.probed = true;
    }
    return g_displays;
}

void AddUnreachable(const std::string& name)
{
    g_unreachable += (g_unreachable.empty() ? "\"" : " and \"") + name + "\"";
}

// Without a display the dialog runs on the offscreen platform, so scripted runs work. A display
// that does not answer (left over from a closed session, common in terminal multiplexers; a
// server that hangs) is no display either. Those that answer are tried in turn, Wayland first,
// and offscreen last: a platform that cannot start after all does not abort the program.
void ChoosePlatform()
{
    if (NonEmptyEnv("QT_QPA_PLATFORM"))
        return;
    g_unreachable.clear();
    const Displays& d = ProbeDisplays();
    std::string platforms;
    if (d.waylandSocket.state == DisplayState::Live || d.wayland.state == DisplayState::Live)
        platforms += "wayland;";
    if (d.x.state == DisplayState::Live)
        platforms += "xcb;";
    platforms += "offscreen";
    // Named, they are told only when the run does end up offscreen.
    for (const DisplayProbe* p : {&d.waylandSocket, &d.wayland, &d.x})
        if (p->state != DisplayState::Unnamed)
            AddUnreachable(p->name);
    setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

// Whether anybody can see the windows of this platform: not offscreen, not on a virtual X server
// or a compositor whose outputs are all headless.
bool Watched(const std::string& platform)
{
    if (platform.rfind("wayland", 0) == 0)
    {
        const Displays& d = ProbeDisplays();
        const DisplayProbe& p = d.waylandSocket.state == DisplayState::Live ? d.waylandSocket : d.wayland;
        return p.state == DisplayState::Live && !p.virtualOnly;
    }
    if (platform == "xcb")
        return ProbeDisplays().x.state == DisplayState::Live && !ProbeDisplays().x.virtualOnly;
    return platform != "offscreen" && platform != "minimal";
}

// For scripts: the platform the dialog would start on and whether anybody watches it, as one
// line on stdout, judged as a run judges it.
int TellDisplayVerdict()
{
    ChoosePlatform();
    std::string platform = NonEmptyEnv("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find(';'));
    platform = platform.substr(0, platform.find(':'));
    std::printf("%s %s\n", Watched(platform) ? "watched" : "unwatched", platform.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void TellOffscreenFallback()
{
    if (!g_unreachable.empty() && QGuiApplication::platformName() == QLatin1String("offscreen"))
        std::fprintf(stderr, "marlix: the display%s %s cannot be reached; the dialog runs offscreen\n",
                     g_unreachable.find(" and ") == std::string::npos ? "" : "s", g_unreachable.c_str());
}

// Qt's event dispatch cannot carry an exception: one that comes out of a handler ends the run
// here, with its line, instead of unwinding through the window system.
class GuardedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try
        {
            return QApplication::notify(receiver, event);
        }
        catch (...)
        {
            afx::EndRunOnException(std::current_exception());
        }
    }
};
} // namespace

void AfxRegisterDialogTemplate(const AfxDlgTemplate* tmpl)
{
    if (tmpl)
        Templates()[tmpl->id] = tmpl;
}

const AfxDlgTemplate* AfxFindDialogTemplate(UINT id)
{
    auto it = Templates().find(id);
    return it == Templates().end() ? nullptr : it->second;
}

void AfxRegisterString(UINT id, const WCHAR* text)
{
    if (text)
        Strings()[id] = text;
    else
        Strings().erase(id);
}

const WCHAR* AfxFindString(UINT id)
{
    auto it = Strings().find(id);
    return it == Strings().end() ? nullptr : it->second.c_str();
}

void AfxRegisterIcon(UINT id, AfxIconPainter painter)
{
    IconPainters()[id] = painter;
    Icons().erase(id);
}

bool AfxHasIcon(UINT id)
{
    return IconPainters().count(id) != 0;
}

namespace afx_detail
{
HICON LoadIconHandle(UINT id)
{
    auto it = Icons().find(id);
    if (it != Icons().end())
        return reinterpret_cast<HICON>(it->second.get());
    auto p = IconPainters().find(id);
    if (p == IconPainters().end() || !QCoreApplication::instance())
        return nullptr;
    auto icon = std::make_unique<QIcon>();
    for (int size : {16, 32, 48})
    {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter painter(&pm);
        painter.setRenderHint(QPainter::Antialiasing);
        p->second(painter, size);
        painter.end();
        icon->addPixmap(pm);
    }
    HICON h = reinterpret_cast<HICON>(icon.get());
    Icons()[id] = std::move(icon);
    return h;
}

const QIcon* IconOf(HICON icon)
{
    for (const auto& [id, i] : Icons())
        if (reinterpret_cast<HICON>(i.get()) == icon)
            return i.get();
    return nullptr;
}

void InitLayer()
{
    InstallInputFilter();
    SetSliBlockingAppsAsker(&AskBlockingApps, nullptr);
}
} // namespace afx_detail

HICON AfxLoadIcon(UINT id)
{
    AfxEnsureWindowSystem();
    return LoadIconHandle(id);
}

HINSTANCE AfxGetResourceHandle()
{
    static int resources;
    return reinterpret_cast<HINSTANCE>(&resources);
}

// ---------------------------------------------------------------------------------------------
// Application object and entry

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    // Built before main: nothing of the window system may be touched here.
    LiveApps().push_back(this);
}

CWinApp::~CWinApp()
{
    auto& apps = LiveApps();
    apps.erase(std::remove(apps.begin(), apps.end(), this), apps.end());
}

int CWinApp::Run()
{
    const int r = QCoreApplication::instance() ? QApplication::exec() : 0;
    (void)r;
    return ExitInstance();
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return AfxLoadIcon(nIDResource);
}

CWinApp* AfxGetApp()
{
    const auto& apps = LiveApps();
    return apps.empty() ? nullptr : apps.back();
}

CWnd* AfxGetMainWnd()
{
    CWinApp* app = AfxGetApp();
    return app ? app->m_pMainWnd : nullptr;
}

void AfxEnsureWindowSystem()
{
    if (!QCoreApplication::instance())
    {
        ChoosePlatform();
        static int argc = 1;
        static char name[] = "marlix";
        static char* argv[] = {name, nullptr};
        // Lives to the end of the process: Qt's own globals go before static destructors run.
        g_windowSystem = new GuardedApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        qAddPostRoutine(DropIcons);
    }
    InitLayer();
}

int AfxWinMain(int argc, char** argv)
{
    // The command line is taken before the window system sees (and strips) its own options.
    SetProcessCommandLine(argc, argv);
    if (const char* check = NonEmptyEnv("MARLIX_DISPLAY_CHECK"); check && std::strcmp(check, "0") != 0)
        return TellDisplayVerdict();
    static int qtArgc;
    qtArgc = argc;
    // An exception that leaves a thread of a library ends the run with its line too.
    afx::InstallTerminateHandler();
    std::unique_ptr<QApplication> qapp;
    if (!QCoreApplication::instance())
    {
        // Before the window system starts: its platform plugin talks from the first moment.
        afx::InstallMessageFilter();
        ChoosePlatform();
        qapp = std::make_unique<GuardedApplication>(qtArgc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        qAddPostRoutine(DropIcons);
        TellOffscreenFallback();
    }
    InitLayer();
    CWinApp* app = AfxGetApp();
    if (!app)
        return 1;
    if (app->InitInstance())
        return app->Run();
    return app->ExitInstance();
}
