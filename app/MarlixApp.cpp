#include "app/MarlixApp.h"

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/ModulePath.h"
#include "res/resource.h"

#include "app/MarlixDlg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

CMarlixApp theApp;

BEGIN_MESSAGE_MAP(CMarlixApp, CWinAppEx)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

namespace
{
constexpr WCHAR kSep = u'/';

bool Exists(const std::u16string& path)
{
    return _waccess_s(path.c_str(), 0) == 0;
}

// The /D folder (an absolute path: it starts with the separator) made to exist level by level;
// false (with the reason) when a level is empty or cannot be made.
bool CreateLevels(const std::u16string& folder, std::string& why)
{
    size_t pos = 0;
    while (pos < folder.size())
    {
        size_t next = folder.find(kSep, pos + 1);
        if (next == std::u16string::npos)
            next = folder.size();
        if (next == pos + 1)
        {
            why = "it holds two separators in a row";
            return false;
        }
        const std::u16string level = folder.substr(0, next);
        if (!Exists(level))
        {
            if (const char* broken = BrokenLinkReason(level.c_str()))
            {
                why = (next == folder.size() ? std::string("it is ") : "\"" + WideToUtf8(level) + "\" is ") +
                      broken;
                return false;
            }
            if (!CreateDirectoryW(level.c_str(), nullptr))
            {
                why = "\"" + WideToUtf8(level) + "\" cannot be created (" + std::strerror(errno) + ")";
                return false;
            }
        }
        pos = next;
    }
    return true;
}

// The /D folder without its trailing separator, or empty (with a notice) when it is refused:
// the program's folder is then the base folder.
std::u16string FolderOfOptionD(const WCHAR* folder, const WCHAR* exePath)
{
    const std::u16string given(folder);
    std::string why;
    std::u16string base = given;
    if (!IsAbsolutePath(folder))
        why = "it is not an absolute path";
    else if (given.size() < 2)
        why = "it names the root folder";
    else
    {
        if (base.back() == kSep)
            base.pop_back();
        // Refused before anything is created: the settings file must fit its field in it.
        const std::u16string settingsName = SettingsFileNameOf(exePath);
        if (base.size() + 1 + settingsName.size() >= static_cast<size_t>(kAppPathSize))
            why = settingsName.empty() ? "it is longer than " + std::to_string(kAppPathSize - 2) + " characters"
                                       : "the settings file in it would need more than " +
                                             std::to_string(kAppPathSize - 1) + " characters";
        else if (!FolderExists(base.c_str()))
        {
            if (Exists(base))
                why = "it names something that is not a folder";
            else if (const WCHAR* notUtf8 = NotUtf8Reason(base))
                why = WideToUtf8(notUtf8); // made, it would be another folder
            else
                CreateLevels(base, why);
        }
    }
    if (why.empty())
        return base;
    std::fprintf(stderr, "marlix: the /D folder \"%s\" is not used: %s; the program's folder is the base folder\n",
                 WideToUtf8(given).c_str(), why.c_str());
    return std::u16string();
}

// What Prepare tells about a command-line value that was not taken as it stands.
void TellNote(const CmdLineNote& note, const CAppSettings& settings, const CCommandLineOptions& cmdLine)
{
    const std::string text = WideToUtf8(note.text);
    const char option = static_cast<char>(note.option);
    switch (note.kind)
    {
    case kNoteNotANumber:
        if (note.option == u'W')
            std::fprintf(stderr, "marlix: /W:%s is not a number; a wait of %d ms is used\n", text.c_str(),
                         cmdLine.waitMs);
        else if (cmdLine.tesselation == 0)
            std::fprintf(stderr,
                         "marlix: /T:%s is not a number; the point spacing of the settings, %d pixels, is used\n",
                         text.c_str(), settings.qTesselate);
        else
            std::fprintf(stderr, "marlix: /T:%s is not a number; %d pixels is used\n", text.c_str(),
                         cmdLine.tesselation);
        break;
    case kNoteNoSuchOption:
        // The argument looks like an option: its second character is an ASCII letter.
        std::fprintf(stderr, "marlix: \"%s\" is ignored: /%c is no option (/D, /F, /O, /T, /V or /W)\n", text.c_str(),
                     text.size() > 1 ? text[1] : '?');
        break;
    case kNoteNoColon:
    {
        // A path that exists is never taken for one; a missing one may have been meant as a path.
        const bool pathLike = note.text.size() > 2 && note.text[2] != u' ' && note.text[2] != u'=' &&
                              note.text.find(u'/', 1) != std::u16string::npos;
        std::fprintf(stderr, "marlix: \"%s\" is ignored: a colon must follow /%c%s\n", text.c_str(), option,
                     pathLike ? ", and it names no file or folder" : "");
        break;
    }
    case kNoteNoValue:
        std::fprintf(stderr, "marlix: \"%s\" is ignored: it has no value after the colon\n", text.c_str());
        break;
    case kNoteDash:
        std::fprintf(stderr, "marlix: \"%s\" is ignored: options begin with '/', not '-'\n", text.c_str());
        break;
    case kNoteNegative:
        if (note.option == u'W')
            std::fprintf(stderr, "marlix: /W:%s is negative; the wait of the settings, %d ms, is used\n", text.c_str(),
                         settings.tmWait);
        else
            std::fprintf(stderr, "marlix: /T:%s is negative; the point spacing of the settings, %d pixels, is used\n",
                         text.c_str(), settings.qTesselate);
        break;
    case kNoteBounded:
        if (note.option == u'W')
            std::fprintf(stderr, "marlix: /W:%s is more than %u ms; %u ms is used\n", text.c_str(),
                         kMaxCommandLineWaitMs, kMaxCommandLineWaitMs);
        else
            std::fprintf(stderr, "marlix: /T:%s is more than %u pixels; %u pixels is used\n", text.c_str(),
                         kMaxCommandLineTesselation, kMaxCommandLineTesselation);
        break;
    case kNoteUnknownWord:
        std::fprintf(stderr, "marlix: /%c: \"%s\" is no keyword; it is ignored\n", option, text.c_str());
        break;
    case kNoteTooLong:
        std::fprintf(stderr, "marlix: a /%c value of %zu characters does not fit %d; the argument is ignored\n", option,
                     note.text.size(), kAppPathSize - 1);
        break;
    }
}

void CopyPath(WCHAR (&field)[kAppPathSize], const std::u16string& text)
{
    // Callers check the length; a text that does not fit leaves the field empty.
    if (text.size() >= static_cast<size_t>(kAppPathSize))
    {
        field[0] = 0;
        return;
    }
    std::memcpy(field, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}
} // namespace

const WCHAR* NotUtf8Reason(std::u16string_view name)
{
    return name.find(u'\uFFFD') != name.npos ? u"its name was not UTF-8 text on the command line" : nullptr;
}

int32_t ExitCodeFor(uint32_t operations, INT_PTR dialogResult)
{
    if (!(operations & kOpClose))
        return 0;
    return dialogResult == IDOK ? 0 : 1;
}

CMarlixApp::CMarlixApp() : CWinAppEx(TRUE)
{
    // Built before main: nothing of the window system is touched here.
    Reset();
}

CMarlixApp::~CMarlixApp()
{
    m_cmdLine.Reset();
}

void CMarlixApp::Reset()
{
    m_nExitCode = 0;
    std::memset(&m_settings, 0, sizeof(m_settings));
    m_cmdLine.Reset();
    std::memset(m_szExePath, 0, sizeof(m_szExePath));
    std::memset(m_szBaseFolder, 0, sizeof(m_szBaseFolder));
}

void CMarlixApp::ResolveBaseFolder()
{
    m_szBaseFolder[0] = 0;
    std::u16string base;
    if (m_cmdLine.given & kGivenFolder)
        base = FolderOfOptionD(m_cmdLine.folder, m_szExePath);
    if (!base.empty())
        base += kSep;
    else
    {
        const std::u16string exe(m_szExePath);
        const size_t slash = exe.rfind(kSep);
        if (slash != std::u16string::npos)
            base = exe.substr(0, slash + 1);
    }
    CopyPath(m_szBaseFolder, base);
}

void CMarlixApp::Prepare()
{
    m_cmdLine.Parse();

    const DWORD n = GetModuleFileNameW(nullptr, m_szExePath, kAppPathSize);
    if (n >= static_cast<DWORD>(kAppPathSize))
    {
        // A cut path would name some other folder.
        std::fprintf(stderr, "marlix: the program's path does not fit %d characters; its folder is not used\n",
                     kAppPathSize - 1);
        m_szExePath[0] = 0;
    }

    ResolveBaseFolder();
    m_cmdLine.ResolveWarpFilePaths(m_szBaseFolder);

    WCHAR settingsFile[kAppPathSize];
    if (MakeSettingsFileName(m_szBaseFolder, m_szExePath, settingsFile))
        LoadSettings(m_settings, settingsFile);
    ApplyDefaultSettings(m_settings);
    for (const CmdLineNote& note : m_cmdLine.notes)
        TellNote(note, m_settings, m_cmdLine);

    // The deciphering keys live in a file of the installation, never in the settings.
    const std::u16string exe(m_szExePath);
    const size_t slash = exe.rfind(kSep);
    const std::u16string programFolder = slash == std::u16string::npos ? std::u16string() : exe.substr(0, slash + 1);
    LoadDecipherKeys(programFolder.c_str());
}

void CMarlixApp::Finish(INT_PTR dialogResult)
{
    // A settings file the run may not replace (read-only, another user's file in a shared folder)
    // keeps its old values; the user learns why the changes did not last.
    errno = 0;
    if (!SaveSettings(m_settings) && m_settings.fileName[0])
    {
        const int error = errno;
        std::fprintf(stderr, "marlix: the settings could not be written to \"%s\"%s%s\n",
                     WideToUtf8(m_settings.fileName).c_str(), error ? ": " : "", error ? std::strerror(error) : "");
    }
    if (m_cmdLine.operations & kOpClose)
        m_nExitCode = ExitCodeFor(m_cmdLine.operations, dialogResult);
}

BOOL CMarlixApp::InitInstance()
{
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&icc);

    CWinAppEx::InitInstance();
    Prepare();
    SetRegistryKey(u"Local AppWizard-Generated Applications");

    {
        CMarlixDlg dlg;
        m_pMainWnd = &dlg;
        const INT_PTR result = dlg.DoModal();
        Finish(result);
        m_pMainWnd = nullptr;
    }
    return FALSE;
}

int CMarlixApp::ExitInstance()
{
    CWinAppEx::ExitInstance();
    return m_nExitCode;
}
