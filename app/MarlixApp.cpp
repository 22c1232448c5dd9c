#include "app/MarlixApp.h"

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/ModulePath.h"
#include "res/resource.h"

#include "app/MarlixDlg.h"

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

// The /D folder made to exist level by level; empty when that fails or a level is empty.
std::u16string CreateLevels(std::u16string folder)
{
    const size_t first = folder.find(kSep);
    if (first == std::u16string::npos)
        return std::u16string();
    // The part before the first separator stays as it is (there are no drives here).
    size_t pos = first;
    while (pos < folder.size())
    {
        size_t next = folder.find(kSep, pos + 1);
        if (next == std::u16string::npos)
            next = folder.size();
        if (next == pos + 1)
            return std::u16string(); // two separators in a row
        const std::u16string level = folder.substr(0, next);
        if (!Exists(level) && !CreateDirectoryW(level.c_str(), nullptr))
            return std::u16string();
        pos = next;
    }
    return folder;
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
    const WCHAR* folder = m_cmdLine.folder;
    if ((m_cmdLine.given & kGivenFolder) && IsAbsolutePath(folder) && WideLength(folder) >= 2)
    {
        base = folder;
        if (base.back() == kSep)
            base.pop_back();
        if (!Exists(base))
            base = CreateLevels(base);
    }
    if (!base.empty())
    {
        if (base.back() != kSep)
            base += kSep;
        if (base.size() >= static_cast<size_t>(kAppPathSize))
        {
            std::fprintf(stderr, "marlix: the /D folder does not fit %d characters; using the program's folder\n",
                         kAppPathSize - 2);
            base.clear();
        }
    }
    if (base.empty())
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

    // The deciphering keys live in a file of the installation, never in the settings.
    const std::u16string exe(m_szExePath);
    const size_t slash = exe.rfind(kSep);
    const std::u16string programFolder = slash == std::u16string::npos ? std::u16string() : exe.substr(0, slash + 1);
    LoadDecipherKeys(programFolder.c_str());
}

void CMarlixApp::Finish(INT_PTR dialogResult)
{
    SaveSettings(m_settings);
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
