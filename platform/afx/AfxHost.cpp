#include "platform/afx/AfxPrivate.h"
#include "platform/afx/afxhost.h"
#include "platform/win/Folders.h"
#include "platform/win/Shell.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

using namespace afx_detail;

namespace afx
{
namespace
{
Host* g_host = nullptr;

QWidget* OwnerWidget(const CWnd* w)
{
    if (w && w->Widget())
        return w->Widget()->window();
    if (CWnd* main = AfxGetMainWnd(); main && main->Widget())
        return main->Widget()->window();
    return QApplication::activeWindow();
}

std::string Utf8(const std::u16string& s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())).toStdString();
}

// One line on stderr for each wait that nobody could answer: without a display, or on one that
// nobody watches (MARLIX_UNWATCHED on a virtual X server or a headless compositor).
void TellUnanswered(const std::string& what)
{
    const QString platform = QGuiApplication::platformName();
    const bool none = platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
    std::fprintf(stderr, "marlix: %s, nobody can answer: %s\n",
                 none ? "no display" : "nobody watches the display", what.c_str());
    std::fflush(stderr);
}

QtMessageHandler g_qtHandler = nullptr;

void FilterQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Qt's thread pools hand the work to a thread whether or not it started; a painting or image
    // conversion then waits for it for ever. Out of threads (memory, limits), the run cannot go on.
    if (text.startsWith(QLatin1String("QThread::start: Thread creation error")))
        EndRun("the window system cannot start a thread (out of memory or of threads)");
    static const bool all = [] {
        const char* v = std::getenv("MARLIX_QT_MESSAGES");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    const bool ours = context.category && std::strncmp(context.category, "marlix", 6) == 0;
    // The runtime folder's complaints (no XDG_RUNTIME_DIR, a temporary folder where none can be
    // made) come as errors, yet are platform warnings like the others: nothing of ours uses it.
    const bool platformNote = text.startsWith(QLatin1String("QStandardPaths: "));
    if (!all && !ours && (platformNote || (type != QtCriticalMsg && type != QtFatalMsg)))
        return;
    if (g_qtHandler)
        g_qtHandler(type, context, text);
    else
    {
        const QByteArray line = qFormatLogMessage(type, context, text).toLocal8Bit();
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
    }
}

void Append(char* out, size_t size, size_t& used, const char* text)
{
    // Control characters (OpenCV's messages end in a line break) become blanks: one line.
    for (; text && *text && used + 1 < size; ++text)
        out[used++] = static_cast<unsigned char>(*text) < 0x20 ? ' ' : *text;
    out[used] = 0;
}

void EndOnTerminate()
{
    EndRunOnException(std::current_exception());
}
} // namespace

void EndRun(const char* reason) noexcept
{
    // One line however many threads get here; the others wait for the end.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            pause();
    // No allocation: the reason may be that memory ran out.
    char line[640];
    size_t used = 0;
    Append(line, sizeof(line) - 32, used, "marlix: the run ends: ");
    Append(line, sizeof(line) - 32, used, reason);
    while (used > 0 && line[used - 1] == ' ')
        --used;
    line[used] = 0;
    Append(line, sizeof(line) - 1, used, "; nothing more is saved");
    line[used++] = '\n';
    // stdout is left alone: the log echo flushes every item, and its lock may be held by the
    // thread that was cut short.
    const ssize_t written = write(STDERR_FILENO, line, used);
    (void)written;
    _exit(1);
}

void EndRunOnException(std::exception_ptr e) noexcept
{
    if (!e)
        EndRun("an error that ended the program");
    try
    {
        std::rethrow_exception(e);
    }
    catch (const std::bad_alloc&)
    {
        EndRun("out of memory");
    }
    catch (const std::exception& x)
    {
        EndRun(x.what());
    }
    catch (...)
    {
        EndRun("an exception of unknown kind");
    }
}

void InstallTerminateHandler()
{
    std::set_terminate(&EndOnTerminate);
}

bool NobodyCanAnswer()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    // A script that found nobody watching the display (a virtual X server, a headless compositor)
    // says so: there too every wait for a person would last for ever.
    static const bool unwatched = [] {
        const char* v = std::getenv("MARLIX_UNWATCHED");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    const QString platform = QGuiApplication::platformName();
    return unwatched || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void InstallMessageFilter()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_qtHandler = qInstallMessageHandler(&FilterQtMessage);
}

Host& GetHost()
{
    static QtHost real;
    return g_host ? *g_host : real;
}

void SetHost(Host* host)
{
    g_host = host;
}

std::vector<std::u16string> QtNameFilters(const std::u16string& filter)
{
    std::vector<std::u16string> out;
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (WCHAR c : filter)
    {
        if (c == u'|')
        {
            parts.push_back(cur);
            cur.clear();
        }
        else
            cur += c;
    }
    if (!cur.empty())
        parts.push_back(cur);
    for (size_t i = 0; i + 1 < parts.size(); i += 2)
    {
        if (parts[i].empty() && parts[i + 1].empty())
            break;
        std::u16string patterns;
        std::u16string p = parts[i + 1];
        size_t start = 0;
        while (start <= p.size())
        {
            size_t semi = p.find(u';', start);
            std::u16string one = p.substr(start, semi == std::u16string::npos ? std::u16string::npos : semi - start);
            if (one == u"*.*")
                one = u"*"; // every file, also those without a dot
            if (!one.empty())
                patterns += (patterns.empty() ? u"" : u" ") + one;
            if (semi == std::u16string::npos)
                break;
            start = semi + 1;
        }
        out.push_back(parts[i] + u" (" + patterns + u")");
    }
    return out;
}

namespace
{
// The names typed into the file name box: each "..." of a list in quotes, else the whole text.
QStringList TypedNames(const QString& text)
{
    QStringList names;
    if (!text.contains(u'"'))
    {
        if (!text.trimmed().isEmpty())
            names << text;
        return names;
    }
    const QStringList parts = text.split(u'"');
    for (qsizetype i = 1; i < parts.size(); i += 2)
        if (!parts[i].isEmpty())
            names << parts[i];
    return names;
}

// A typed name as the full path it names from the dialog's folder; without an extension of its
// own a missing name is tried with the default one, as Windows does.
QString TypedPath(const QString& name, const QDir& folder, const QString& defExt)
{
    QString n = name;
    if (n == QLatin1String("~") || n.startsWith(QLatin1String("~/")))
        n = QDir::homePath() + n.mid(1);
    QString path = QDir::cleanPath(folder.absoluteFilePath(n));
    if (!defExt.isEmpty() && !QFileInfo::exists(path) && !QFileInfo(path).fileName().contains(u'.'))
        path += u'.' + defExt;
    return path;
}

// Qt's dialog answers a multiple selection with the list's selected rows once there are any, so
// a name typed into the box that the list does not show (another filter) was lost. Windows
// answers with every typed name: so does this one, and a typed name that names no file keeps the
// dialog open with a warning.
class CMultiFileDialog : public QFileDialog
{
public:
    CMultiFileDialog(QWidget* parent, const QString& caption, bool typedNamesCount)
        : QFileDialog(parent, caption), m_typedNamesCount(typedNamesCount)
    {
    }
    QStringList typedPaths; // what accept() took from the box

    // Once the dialog's widgets exist: Qt disables "Open" for typed names the list does not show;
    // it stays enabled while every typed name names an existing file.
    void WatchOpenButton()
    {
        auto* box = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        m_open = box ? box->button(QDialogButtonBox::Open) : nullptr;
        if (m_typedNamesCount && m_open)
            m_open->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_open && event->type() == QEvent::EnabledChange && !m_open->isEnabled() &&
            EveryTypedNameIsAFile())
            m_open->setEnabled(true);
        return QFileDialog::eventFilter(watched, event);
    }

    void accept() override
    {
        typedPaths.clear();
        const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (m_typedNamesCount && edit)
        {
            QStringList paths;
            for (const QString& name : TypedNames(edit->text()))
            {
                const QString path = TypedPath(name, directory(), defaultSuffix());
                const QFileInfo info(path);
                if (!info.exists())
                {
                    QMessageBox::warning(this, windowTitle(),
                                         QStringLiteral("\"%1\" names no file.").arg(name));
                    return;
                }
                if (info.isFile() && !paths.contains(path))
                    paths << path;
            }
            typedPaths = paths;
        }
        QFileDialog::accept();
    }

private:
    bool EveryTypedNameIsAFile() const
    {
        const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        const QStringList names = edit ? TypedNames(edit->text()) : QStringList();
        for (const QString& name : names)
            if (!QFileInfo(TypedPath(name, directory(), defaultSuffix())).isFile())
                return false;
        return !names.isEmpty();
    }

    bool m_typedNamesCount;
    QPointer<QPushButton> m_open;
};
} // namespace

FileDialogAnswer QtHost::RunFileDialog(const FileDialogRequest& r)
{
    if (NobodyCanAnswer())
    {
        TellUnanswered("the file dialog \"" + Utf8(r.title) + "\" is cancelled");
        return FileDialogAnswer();
    }
    return RunQtFileDialog(r);
}

FileDialogAnswer RunQtFileDialog(const FileDialogRequest& r, const std::function<void(QFileDialog&)>& onShown)
{
    FileDialogAnswer answer;
    CMultiFileDialog dlg(OwnerWidget(r.parent), ToQ(r.title), r.open && r.multi);
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    dlg.setAcceptMode(r.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dlg.setFileMode(r.open ? (r.multi ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile) : QFileDialog::AnyFile);
    QStringList filters;
    for (const auto& f : QtNameFilters(r.filter))
        filters << ToQ(f);
    if (!filters.isEmpty())
    {
        dlg.setNameFilters(filters);
        const int index = r.filterIndex > 0 ? static_cast<int>(r.filterIndex) - 1 : 0;
        if (index < filters.size())
            dlg.selectNameFilter(filters[index]);
    }
    if (!r.defExt.empty())
        dlg.setDefaultSuffix(ToQ(r.defExt));
    if (!r.initialFile.empty())
        dlg.selectFile(ToQ(r.initialFile));
    dlg.WatchOpenButton();
    for (;;)
    {
        if (onShown)
            QTimer::singleShot(0, &dlg, [&dlg, &onShown] { onShown(dlg); });
        if (dlg.exec() != QDialog::Accepted)
            return answer;
        const QStringList chosen = dlg.typedPaths.isEmpty() ? dlg.selectedFiles() : dlg.typedPaths;
        if (chosen.isEmpty())
            return answer;
        if (!r.open && (r.flags & OFN_PATHMUSTEXIST) && !QFileInfo(QFileInfo(chosen[0]).absolutePath()).isDir())
        {
            // The folder must exist: say so and stay in the dialog.
            QMessageBox::warning(&dlg, ToQ(r.title), QStringLiteral("The folder of \"%1\" does not exist.").arg(chosen[0]));
            continue;
        }
        answer.ok = true;
        for (const QString& c : chosen)
            answer.paths.push_back(FromQ(QFileInfo(c).absoluteFilePath()));
        return answer;
    }
}

int QtHost::MessageBox(const MessageBoxRequest& r)
{
    if (NobodyCanAnswer())
    {
        // The answer of the box's escape key (an OK box has only OK).
        const UINT buttons = r.type & 0xF;
        const int answer = buttons == MB_YESNO ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
        const char* name = answer == IDNO ? "No" : answer == IDCANCEL ? "Cancel" : "OK";
        std::u16string text = r.text;
        if (const size_t end = text.find_first_of(u"\r\n"); end != std::u16string::npos)
            text.resize(end);
        TellUnanswered("the message box \"" + Utf8(r.caption) + "\" (\"" + Utf8(text) + "\") is answered " + name);
        return answer;
    }
    QString text = ToQ(r.text);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(OwnerWidget(r.owner));
    box.setWindowTitle(ToQ(r.caption));
    box.setText(text);
    switch (r.type & 0xF0)
    {
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    default: break;
    }
    switch (r.type & 0xF)
    {
    case MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    case MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return IDOK;
    }
}

int QtHost::BlockingAppsDialog()
{
    if (NobodyCanAnswer())
    {
        TellUnanswered("the question about applications that block a configuration change is refused");
        return 2;
    }
    QMessageBox box(OwnerWidget(nullptr));
    box.setWindowTitle(QStringLiteral("Blocking applications"));
    box.setIcon(QMessageBox::Information);
    box.setText(QStringLiteral("No application is known to block a display configuration change.\n\nContinue?"));
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Ok ? 1 : 2;
}

void QtHost::OnModalIdle(CDialog& dlg)
{
    if (!NobodyCanAnswer() || !dlg.IsModalRunning())
        return;
    CString title;
    dlg.GetWindowText(title);
    TellUnanswered("the dialog \"" + Utf8(std::u16string(title.Str())) + "\" is closed as with its close box");
    dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
    // A close box that does nothing (its cancel button disabled) must not keep the run waiting.
    if (dlg.IsModalRunning())
        dlg.EndDialog(IDCANCEL);
}

bool QtHost::WantsTicks() const
{
    // Offscreen the loop would wait for input that never comes: it wakes up to close the dialog.
    return NobodyCanAnswer();
}

// ---------------------------------------------------------------------------------------------
// Scripted host

namespace
{
void RecordShellOpen(void* context, const std::u16string&, const std::u16string& file)
{
    static_cast<ScriptedHost*>(context)->shellOpens.push_back(file);
}
} // namespace

ScriptedHost::ScriptedHost() : m_previous(g_host)
{
    g_host = this;
    SetShellOpenHook(&RecordShellOpen, this);
}

ScriptedHost::~ScriptedHost()
{
    g_host = m_previous;
    SetShellOpenHook(nullptr, nullptr);
}

void ScriptedHost::ExpectDialog(UINT templateId, std::function<void(CDialog&)> script)
{
    m_scripts.push_back({templateId, std::move(script)});
}

FileDialogAnswer ScriptedHost::RunFileDialog(const FileDialogRequest& request)
{
    fileRequests.push_back(request);
    if (m_fileAnswers.empty())
    {
        failures.push_back("unexpected file dialog \"" + Utf8(request.title) + "\"");
        return {};
    }
    FileDialogAnswer a = std::move(m_fileAnswers.front());
    m_fileAnswers.pop_front();
    return a;
}

int ScriptedHost::MessageBox(const MessageBoxRequest& request)
{
    messageBoxes.push_back(request);
    if (m_boxAnswers.empty())
    {
        failures.push_back("unexpected message box \"" + Utf8(request.caption) + "\"");
        return (request.type & 0xF) == MB_YESNO ? IDNO : IDCANCEL;
    }
    const int a = m_boxAnswers.front();
    m_boxAnswers.pop_front();
    return a;
}

int ScriptedHost::BlockingAppsDialog()
{
    ++blockingAppsCalls;
    if (m_blockingAnswers.empty())
    {
        failures.push_back("unexpected blocking-applications dialog");
        return 2;
    }
    const int a = m_blockingAnswers.front();
    m_blockingAnswers.pop_front();
    return a;
}

void ScriptedHost::OnModalIdle(CDialog& dlg)
{
    for (auto& r : m_started)
    {
        if (r.dlg != &dlg)
            continue;
        if (std::chrono::steady_clock::now() - r.since > watchdog)
        {
            failures.push_back("dialog " + std::to_string(dlg.GetTemplateId()) + " still open after its script");
            dlg.EndDialog(IDCANCEL);
        }
        return;
    }
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it)
    {
        if (it->templateId != dlg.GetTemplateId())
            continue;
        auto run = std::move(it->run);
        m_scripts.erase(it);
        m_started.push_back({&dlg, std::chrono::steady_clock::now()});
        if (run)
            run(dlg);
        // The watchdog counts from the script's end.
        for (auto& r : m_started)
            if (r.dlg == &dlg)
                r.since = std::chrono::steady_clock::now();
        return;
    }
    failures.push_back("unexpected dialog " + std::to_string(dlg.GetTemplateId()));
    m_started.push_back({&dlg, std::chrono::steady_clock::now()});
    dlg.EndDialog(IDCANCEL);
}

void ScriptedHost::OnModalEnding(CDialog& dlg)
{
    if (onModalEnding)
        onModalEnding(dlg);
    for (auto it = m_started.begin(); it != m_started.end(); ++it)
        if (it->dlg == &dlg)
        {
            m_started.erase(it);
            break;
        }
}
} // namespace afx

// ---------------------------------------------------------------------------------------------
// CFileDialog

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCWSTR lpszDefExt, LPCWSTR lpszFileName, DWORD dwFlags, LPCWSTR lpszFilter,
                         CWnd* pParentWnd, DWORD, BOOL)
    : m_ofn{}, m_bOpenFileDialog(bOpenFileDialog), m_pParentWnd(pParentWnd)
{
    m_filterText = lpszFilter ? lpszFilter : u"";
    m_filterZeros = m_filterText;
    for (auto& c : m_filterZeros)
        if (c == u'|')
            c = 0;
    m_defExt = lpszDefExt ? lpszDefExt : u"";
    m_fileBuf.assign(MAX_PATH, 0);
    if (lpszFileName)
    {
        const size_t n = std::min<size_t>(std::u16string(lpszFileName).size(), MAX_PATH - 1);
        std::copy(lpszFileName, lpszFileName + n, m_fileBuf.begin());
    }
    m_ofn.lStructSize = sizeof(m_ofn);
    m_ofn.lpstrFilter = m_filterText.empty() ? nullptr : m_filterZeros.c_str();
    m_ofn.nFilterIndex = 1;
    m_ofn.lpstrFile = m_fileBuf.data();
    m_ofn.nMaxFile = MAX_PATH;
    m_ofn.Flags = dwFlags | OFN_EXPLORER;
    m_ofn.lpstrDefExt = m_defExt.empty() ? nullptr : m_defExt.c_str();
}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal()
{
    afx::FileDialogRequest r;
    r.open = m_bOpenFileDialog != FALSE;
    r.multi = (m_ofn.Flags & OFN_ALLOWMULTISELECT) != 0;
    r.title = m_ofn.lpstrTitle ? m_ofn.lpstrTitle : u"";
    r.filter = m_filterText;
    r.defExt = m_ofn.lpstrDefExt ? m_ofn.lpstrDefExt : u"";
    if (m_ofn.lpstrFile && m_ofn.nMaxFile)
    {
        size_t n = 0;
        while (n < m_ofn.nMaxFile && m_ofn.lpstrFile[n])
            ++n;
        r.initialFile.assign(m_ofn.lpstrFile, n);
    }
    r.flags = m_ofn.Flags;
    r.filterIndex = m_ofn.nFilterIndex;
    r.parent = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    const bool saved = PreTranslateOn();
    PreTranslateOn() = false;
    afx::FileDialogAnswer a = afx::GetHost().RunFileDialog(r);
    PreTranslateOn() = saved;
    m_paths.clear();
    if (!a.ok || a.paths.empty())
        return IDCANCEL;
    m_paths = a.paths;
    // The caller's buffer gets the first path when it fits, as the dialog would fill it.
    if (m_ofn.lpstrFile && m_ofn.nMaxFile)
    {
        const std::u16string& p = m_paths[0];
        if (p.size() < m_ofn.nMaxFile)
        {
            std::copy(p.begin(), p.end(), m_ofn.lpstrFile);
            m_ofn.lpstrFile[p.size()] = 0;
            if (p.size() + 1 < m_ofn.nMaxFile)
                m_ofn.lpstrFile[p.size() + 1] = 0;
        }
    }
    return IDOK;
}

CString CFileDialog::GetPathName() const
{
    return m_paths.empty() ? CString() : CString(m_paths[0]);
}

POSITION CFileDialog::GetStartPosition() const
{
    return m_paths.empty() ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(1));
}

CString CFileDialog::GetNextPathName(POSITION& pos) const
{
    const size_t i = static_cast<size_t>(reinterpret_cast<uintptr_t>(pos));
    if (i == 0 || i > m_paths.size())
    {
        pos = nullptr;
        return CString();
    }
    CString path(m_paths[i - 1]);
    pos = i < m_paths.size() ? reinterpret_cast<POSITION>(static_cast<uintptr_t>(i + 1)) : nullptr;
    return path;
}
