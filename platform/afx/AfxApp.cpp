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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
    bool waylandProbed = false, xProbed = false;
    DisplayProbe waylandSocket, wayland, x;
};
Displays g_displays;

// Each server gets this long to answer; a live one answers within milliseconds, an idle Xvfb
// that has just lost a client within half a second.
constexpr int kProbeMs = 3000;

const Displays& ProbeWayland()
{
    if (!g_displays.waylandProbed)
    {
        g_displays.waylandSocket = ProbeWaylandSocket(kProbeMs);
        // The client library takes WAYLAND_DISPLAY only without WAYLAND_SOCKET.
        if (g_displays.waylandSocket.state != DisplayState::Live)
            g_displays.wayland = ProbeWaylandDisplay(kProbeMs);
        g_displays.waylandProbed = true;
    }
    return g_displays;
}

const Displays& ProbeXDisplay()
{
    if (!g_displays.xProbed)
    {
        g_displays.x = ProbeX(kProbeMs);
        g_displays.xProbed = true;
    }
    return g_displays;
}

bool WaylandLive()
{
    const Displays& d = ProbeWayland();
    return d.waylandSocket.state == DisplayState::Live || d.wayland.state == DisplayState::Live;
}

bool XLive()
{
    return ProbeXDisplay().x.state == DisplayState::Live;
}

void AddUnreachable(const std::string& name)
{
    if (g_unreachable.find("\"" + name + "\"") == std::string::npos)
        g_unreachable += (g_unreachable.empty() ? "\"" : " and \"") + name + "\"";
}

// The named displays of one kind, told when the run ends up offscreen.
void AddNamed(std::initializer_list<const DisplayProbe*> probes)
{
    for (const DisplayProbe* p : probes)
        if (p->state != DisplayState::Unnamed)
            AddUnreachable(p->name);
}

std::string BaseName(const std::string& platform)
{
    return platform.substr(0, platform.find(':'));
}

bool IsWayland(const std::string& base)
{
    return base.rfind("wayland", 0) == 0;
}

bool NeedsNoDisplay(const std::string& base)
{
    return base == "offscreen" || base == "minimal";
}

bool g_inProgram = false; // the program's entry ran: its own executable answers the child's question

// A platform that cannot be asked before Qt starts (eglfs, linuxfb, ...) is tried in a child of
// ours: Qt ends a process whose platform does not start (an abort), and one platform starts and
// yet has no screen (linuxfb without a frame buffer), which ends the run at its first window.
bool PlatformStartsInChild(const std::string& platform)
{
    if (!g_inProgram)
        return true; // another program (a test) on the window system layer: as it was asked
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 &&
            std::strncmp(*e, "MARLIX_DISPLAY_CHECK=", 21) != 0 &&
            std::strncmp(*e, "MARLIX_PLATFORM_PROBE=", 22) != 0 &&
            std::strncmp(*e, "MARLIX_RIG=", 11) != 0)
            env.push_back(*e); // the built-in rig: the child reads no rig file of the run's
    env.push_back("QT_QPA_PLATFORM=" + platform);
    env.push_back("MARLIX_PLATFORM_PROBE=1");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "marlix";
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // A SIGCHLD ignored by whoever started us would take the child's exit code away.
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old);
    struct Restore
    {
        struct sigaction& old;
        ~Restore()
        {
            sigaction(SIGCHLD, &old, nullptr);
        }
    } restore{old};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMs);
    int status = 0;
    for (;;)
    {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child: whether the platform of QT_QPA_PLATFORM starts and has a screen.
[[noreturn]] void ProbePlatformHere(int argc, char** argv)
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none); // Qt's abort is an answer, not a crash to keep
    static int qtArgc = argc > 0 ? 1 : 0;
    // Left to the end: the answer is the exit code, and nothing of the run is to be cleaned up.
    new QGuiApplication(qtArgc, argv);
    _exit(QGuiApplication::primaryScreen() ? 0 : 1);
}

// A platform list of the user's (QT_QPA_PLATFORM) is honoured in its order, less the platforms
// that cannot start here, and offscreen last, so that it never aborts the run.
std::string UsersPlatforms(const std::string& value)
{
    std::string platforms;
    bool offscreen = false;
    size_t at = 0;
    while (at <= value.size())
    {
        const size_t end = std::min(value.find(';', at), value.size());
        const std::string entry = value.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        const std::string base = BaseName(entry);
        bool starts;
        if (NeedsNoDisplay(base))
            starts = true;
        else if (base == "xcb")
        {
            starts = XLive();
            if (!starts && g_displays.x.state == DisplayState::Unnamed)
                AddUnreachable("QT_QPA_PLATFORM=" + entry);
            AddNamed({&g_displays.x});
        }
        else if (IsWayland(base))
        {
            starts = WaylandLive();
            if (!starts && g_displays.waylandSocket.state == DisplayState::Unnamed &&
                g_displays.wayland.state == DisplayState::Unnamed)
                AddUnreachable("QT_QPA_PLATFORM=" + entry);
            AddNamed({&g_displays.waylandSocket, &g_displays.wayland});
        }
        else
        {
            starts = PlatformStartsInChild(entry);
            if (!starts)
                AddUnreachable("QT_QPA_PLATFORM=" + entry);
        }
        if (starts)
        {
            platforms += entry + ";";
            offscreen = offscreen || base == "offscreen";
        }
    }
    return offscreen ? platforms.substr(0, platforms.size() - 1) : platforms + "offscreen";
}

// Without a display the dialog runs on the offscreen platform, so scripted runs work. A display
// that does not answer (left over from a closed session, common in terminal multiplexers; a
// server that hangs) is no display either. Those that answer are tried in turn, Wayland first,
// and offscreen last: a platform that cannot start after all does not abort the program. A list
// of the user's is taken in its own order, as UsersPlatforms says.
void ChoosePlatform()
{
    static bool chosen = false;
    if (chosen)
        return;
    chosen = true;
    g_unreachable.clear();
    if (const char* users = NonEmptyEnv("QT_QPA_PLATFORM"))
    {
        const std::string value = users;
        bool any = false, onlyOffscreen = true;
        for (size_t at = 0; at <= value.size();)
        {
            const size_t end = std::min(value.find(';', at), value.size());
            const std::string base = BaseName(value.substr(at, end - at));
            at = end + 1;
            if (base.empty())
                continue;
            any = true;
            onlyOffscreen = onlyOffscreen && NeedsNoDisplay(base);
        }
        // Offscreen asked for by name needs nothing asked.
        if (any && onlyOffscreen)
            return;
        if (any)
        {
            setenv("QT_QPA_PLATFORM", UsersPlatforms(value).c_str(), 1);
            return;
        }
    }
    std::string platforms;
    if (WaylandLive())
        platforms += "wayland;";
    if (XLive())
        platforms += "xcb;";
    platforms += "offscreen";
    // Named, they are told only when the run does end up offscreen.
    AddNamed({&g_displays.waylandSocket, &g_displays.wayland, &g_displays.x});
    setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

// Whether anybody can see the windows of this platform: not offscreen, not on a virtual X server
// or a compositor whose outputs are all headless.
bool Watched(const std::string& platform)
{
    if (IsWayland(platform))
    {
        const Displays& d = ProbeWayland();
        const DisplayProbe& p = d.waylandSocket.state == DisplayState::Live ? d.waylandSocket : d.wayland;
        return p.state == DisplayState::Live && !p.virtualOnly;
    }
    if (platform == "xcb")
        return XLive() && !ProbeXDisplay().x.virtualOnly;
    return !NeedsNoDisplay(platform);
}

// For scripts: the platform the dialog would start on and whether anybody watches it, as one
// line on stdout, judged as a run judges it.
int TellDisplayVerdict()
{
    ChoosePlatform();
    std::string platform = NonEmptyEnv("QT_QPA_PLATFORM");
    platform = BaseName(platform.substr(0, platform.find(';')));
    std::printf("%s %s\n", Watched(platform) ? "watched" : "unwatched", platform.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Once the window system has connected, the X server needs our hold no more.
void WindowSystemStarted()
{
    ReleaseDisplay(g_displays.x);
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
        WindowSystemStarted();
        QApplication::setQuitOnLastWindowClosed(false);
        qAddPostRoutine(DropIcons);
    }
    InitLayer();
}

int AfxWinMain(int argc, char** argv)
{
    // The command line is taken before the window system sees (and strips) its own options.
    SetProcessCommandLine(argc, argv);
    g_inProgram = true;
    if (NonEmptyEnv("MARLIX_PLATFORM_PROBE"))
        ProbePlatformHere(argc, argv);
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
        WindowSystemStarted();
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
