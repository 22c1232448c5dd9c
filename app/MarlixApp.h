// The application object: start-up (command line, base folder, settings), the main dialog's
// modal run, the settings written back and the exit code.
#pragma once

#include "app/Settings.h"
#include "platform/afx/afxwin.h"

#include <cstdint>
#include <string_view>

class CMarlixApp : public CWinAppEx
{
public:
    CMarlixApp();
    ~CMarlixApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    // Back to the constructed state (every member zero, the command line's wait 3000).
    void Reset();
    // The base folder from /D (created level by level when missing) or the program's folder;
    // it ends with '/', or is empty when neither is known.
    void ResolveBaseFolder();
    // Steps 3 to 8 of the start: command line, module path, base folder, warp paths, settings.
    void Prepare();
    // Settings written back and the exit code set after the main dialog returned result.
    void Finish(INT_PTR dialogResult);

    int32_t m_nExitCode;
    CAppSettings m_settings;
    CCommandLineOptions m_cmdLine;
    WCHAR m_szExePath[kAppPathSize];
    WCHAR m_szBaseFolder[kAppPathSize];

protected:
    DECLARE_MESSAGE_MAP()
};

// 0, or with "close" in the operations: 0 when the dialog ended with IDOK, else 1.
int32_t ExitCodeFor(uint32_t operations, INT_PTR dialogResult);

// Why a file or folder the command line names is not looked for further: U+FFFD replaced bytes
// that were not UTF-8, so the name is another. Null when the name came through whole.
const WCHAR* NotUtf8Reason(std::u16string_view name);

extern CMarlixApp theApp;
