// Everything that would wait for a person goes through the host: file dialogs, message
// boxes, the question about applications that block a configuration change, and the shell's
// "open". The real program's host shows real dialogs; tests install a ScriptedHost with
// answers queued in advance, and an unexpected dialog fails the test instead of hanging.
#pragma once

#include "platform/afx/afxwin.h"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

class QFileDialog;

namespace afx
{
struct FileDialogRequest
{
    bool open = true;
    bool multi = false;
    std::u16string title;
    std::u16string filter; // "desc|pattern|...||", as the program gave it
    std::u16string defExt;
    std::u16string initialFile;
    DWORD flags = 0;
    DWORD filterIndex = 0;
    const CWnd* parent = nullptr;
};

struct FileDialogAnswer
{
    bool ok = false;
    std::vector<std::u16string> paths; // full paths, in the order the dialog gives them
};

struct MessageBoxRequest
{
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    const CWnd* owner = nullptr;
};

class Host
{
public:
    virtual ~Host() = default;
    virtual FileDialogAnswer RunFileDialog(const FileDialogRequest& request) = 0;
    virtual int MessageBox(const MessageBoxRequest& request) = 0;
    // The dialog of applications that block a configuration change: 1 go on, 2 stopped.
    virtual int BlockingAppsDialog() = 0;
    // A modal dialog of the program has been shown and its loop has nothing left to do.
    virtual void OnModalIdle(CDialog& dlg) {}
    // The dialog's loop has ended; its controls still exist (OnDestroy has not run yet).
    virtual void OnModalEnding(CDialog& dlg) {}
    // True when modal loops should wake up regularly (for a watchdog).
    virtual bool WantsTicks() const { return false; }
};

// The host in force: the one set last, else the real one.
Host& GetHost();
// Null restores the real host.
void SetHost(Host* host);

// True when the window system has no display (the offscreen platform): nobody can answer.
bool NobodyCanAnswer();

// The real program's host: Qt's own file dialog (not the desktop's), message boxes. Without a
// display nobody can answer them, so each wait for a person ends at once as if the person had
// cancelled or closed it, with a line on stderr: file dialogs are cancelled, message boxes get
// their escape answer, the blocking-applications question is refused, and an idle modal
// dialog is closed as with its close box.
class QtHost : public Host
{
public:
    FileDialogAnswer RunFileDialog(const FileDialogRequest& request) override;
    int MessageBox(const MessageBoxRequest& request) override;
    int BlockingAppsDialog() override;
    void OnModalIdle(CDialog& dlg) override;
    bool WantsTicks() const override;
};

// Keeps Qt's own diagnostics (the platform plugins' warnings and notes) out of the user's
// stderr; critical and fatal messages and those of our own "marlix" categories pass.
// MARLIX_QT_MESSAGES=1 passes everything. Installed by the program's entry before the window
// system starts.
void InstallMessageFilter();

// Ends the process at once with one line on stderr ("marlix: the run ends: REASON; nothing more
// is saved") and exit code 1, without unwinding through the window system: for exceptions that
// nobody handles (the entry, the dispatch of messages and events, threads of the libraries'
// pools) and for work the window system loses without a word (a thread it cannot start). Files
// already saved stay whole: every save replaces its file in one step. Safe from any thread.
[[noreturn]] void EndRun(const char* reason) noexcept;
[[noreturn]] void EndRunOnException(std::exception_ptr e) noexcept;
// Makes std::terminate end the run as EndRunOnException of the exception in flight.
void InstallTerminateHandler();

// The real host's file dialog, also where nobody can answer: onShown (when given) runs each time
// the dialog is open and waits, as a person would act on it (tests). A multiple selection
// answers with every name typed into the file name box when each names an existing file; a
// typed name that names none keeps the dialog open with a warning.
FileDialogAnswer RunQtFileDialog(const FileDialogRequest& request,
                                 const std::function<void(QFileDialog&)>& onShown = nullptr);

// "Snapshot|*.bin|all files|*.*||" as Qt name filters: "Snapshot (*.bin)", "all files (*)".
std::vector<std::u16string> QtNameFilters(const std::u16string& filter);

// The tests' host. Installs itself on construction and restores the previous host (and the
// shell's opener) on destruction.
class ScriptedHost : public Host
{
public:
    ScriptedHost();
    ~ScriptedHost() override;
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    void PushFileAnswer(FileDialogAnswer answer) { m_fileAnswers.push_back(std::move(answer)); }
    void PushMessageBoxAnswer(int answer) { m_boxAnswers.push_back(answer); }
    void PushBlockingAppsAnswer(int answer) { m_blockingAnswers.push_back(answer); }
    // The script runs inside the modal loop of the next dialog on that template, once the
    // dialog is shown and idle. It normally ends the dialog; when it does not, the loop goes
    // on until the watchdog ends it with IDCANCEL and a failure.
    void ExpectDialog(UINT templateId, std::function<void(CDialog&)> script);
    // Called for every dialog of the program when its loop ends (OnDestroy not yet run).
    std::function<void(CDialog&)> onModalEnding;

    // What the program asked for.
    std::vector<FileDialogRequest> fileRequests;
    std::vector<MessageBoxRequest> messageBoxes;
    std::vector<std::u16string> shellOpens;
    int blockingAppsCalls = 0;
    // Unexpected dialogs, missing answers, watchdog expiries. A test fails when this is not
    // empty at its end.
    std::vector<std::string> failures;
    std::chrono::milliseconds watchdog{10000};
    size_t PendingScripts() const { return m_scripts.size(); }

    FileDialogAnswer RunFileDialog(const FileDialogRequest& request) override;
    int MessageBox(const MessageBoxRequest& request) override;
    int BlockingAppsDialog() override;
    void OnModalIdle(CDialog& dlg) override;
    void OnModalEnding(CDialog& dlg) override;
    bool WantsTicks() const override { return true; }

private:
    struct Script
    {
        UINT templateId;
        std::function<void(CDialog&)> run;
    };
    struct Running
    {
        CDialog* dlg;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<FileDialogAnswer> m_fileAnswers;
    std::deque<int> m_boxAnswers;
    std::deque<int> m_blockingAnswers;
    std::deque<Script> m_scripts;
    std::vector<Running> m_started;
    Host* m_previous;
};

// ---------------------------------------------------------------------------------------------
// Driving a dialog as a user would (tests, the template viewer).
namespace test
{
// Processes the window system's pending events (no pre-translation, as a message pump).
void ProcessEvents();
// Processes events until the display has drawn the dialog's window (a bounded wait of about
// 2 s); whether it has.
bool WaitUntilExposed(CDialog& dlg);
// Clicks an enabled button (check boxes toggle); false when it is missing or disabled.
bool Click(CDialog& dlg, int id);
// Chooses an item as the user does: the selection changes and the notification comes.
bool UserSelect(CDialog& dlg, int id, int index);
// Puts the focus on the control (the dialog window is activated first).
bool MoveFocus(CDialog& dlg, int id);
// Focuses the edit and replaces its text, as typing would.
bool TypeText(CDialog& dlg, int id, const std::u16string& text);
// A key press and release for the control that has the focus (vk: VK_ codes, 'A'..'Z').
bool PressKey(CDialog& dlg, int vk, bool shift = false, bool ctrl = false, bool alt = false);
// A wheel notch (+120 away from the user) over the control.
bool Wheel(CDialog& dlg, int id, int delta, bool shift = false, bool ctrl = false);
// The close box of the dialog's frame.
void CloseBox(CDialog& dlg);
// Shows the stand-in system menu and chooses the item with that command id.
bool ChooseSystemMenuItem(CDialog& dlg, UINT id);
std::vector<std::u16string> Lines(const CListBox& list);
// Ids of the controls that are enabled by their own flag.
std::set<int> EnabledIds(CDialog& dlg);
// Ids of every control of the dialog, labels excluded.
std::set<int> ControlIds(CDialog& dlg);
// The caption a control shows (button, label, edit text).
std::u16string Caption(CDialog& dlg, int id);
// The dialog's window as a PNG file (false when it cannot be written).
bool SavePicture(CDialog& dlg, const std::string& pngPath);
// The platform name of the window system ("offscreen", "xcb", ...).
std::string PlatformName();
} // namespace test
} // namespace afx
