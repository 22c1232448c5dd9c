// Start and end of the driver session: desktop composition, the control-panel client library
// and the driver API.
#include "engine/DisplayManager.h"

#include "platform/win/CodePage.h"
#include "platform/win/FileAttributes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Modules.h"
#include "platform/win/Registry.h"

#include <cstring>
#include <string>

namespace
{
// The registry key and value where the client library's install path may be stored; the sub-path
// is appended to the Program Files folder when that entry is missing.
constexpr const char* kClientDllKey = "SOFTWARE\\NVIDIA Corporation\\NvControlPanel2";
constexpr const char* kClientDllValue = "InstalledClientDll";
constexpr const char* kClientDllSubPath = "/NVIDIA Corporation/Display/nvui.dll";

// void (*)() is the generic function type that converts without a cast warning.
template <typename F> F ProcAs(FARPROC proc)
{
    // Going through void (*)() converts the pointer from GetProcAddress to the typed function
    // without a cast warning.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// Through the file attributes, so that the stand-in files of a simulated rig count as well.
bool FileExists(const char* ansiPath)
{
    // A failed query or a directory both count as no file.
    const DWORD attributes = GetFileAttributesA(ansiPath);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The client library's path: the registry's entry when it names an existing file, else the
// default place below Program Files (not tested for existence). "" when neither can be had.
void FindClientDll(char (&path)[MAX_PATH])
{
    path[0] = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientDllKey, 0, KEY_READ, &key) == ERROR_SUCCESS)
    {
        DWORD type = 0, size = 0;
        // The first query only asks for the size, which includes the terminator. Values of 1 to
        // 259 bytes fit the buffer with room left for a terminator.
        if (RegQueryValueExA(key, kClientDllValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size >= 1 &&
            size <= MAX_PATH - 1)
        {
            DWORD got = size;
            if (RegQueryValueExA(key, kClientDllValue, nullptr, &type, reinterpret_cast<LPBYTE>(path), &got) !=
                ERROR_SUCCESS)
                path[0] = 0;
            else
                path[got < MAX_PATH ? got : MAX_PATH - 1] = 0;
        }
        RegCloseKey(key);
    }
    if (path[0] != 0 && FileExists(path))
        return;

    path[0] = 0;
    PWSTR folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder) == S_OK && folder)
    {
        char ansi[MAX_PATH];
        const int n = WideToAnsiBuf(folder, ansi, MAX_PATH); // at most 259 characters
        // Both parts must fit together with the terminator. With the 36-character sub-path, a
        // folder of up to 223 characters fits; a longer one leaves the path empty.
        if (n >= 0 && static_cast<size_t>(n) + std::strlen(kClientDllSubPath) < MAX_PATH)
        {
            std::memcpy(path, ansi, static_cast<size_t>(n));
            std::strcpy(path + n, kClientDllSubPath);
        }
    }
    CoTaskMemFree(folder);
}
} // namespace

bool CNvDisplayManager::Initialize(int32_t* status)
{
    // A second call returns at once and does not load the libraries or start the driver API again.
    if (initialized)
    {
        if (status)
            *status = NVAPI_OK;
        return true;
    }

    if (!dwmApi)
    {
        dwmApi = LoadLibraryA("dwmapi.dll");
        if (dwmApi)
        {
            pfnDwmEnableComposition =
                ProcAs<PfnDwmEnableComposition>(GetProcAddress(dwmApi, "DwmEnableComposition"));
            pfnDwmIsCompositionEnabled =
                ProcAs<PfnDwmIsCompositionEnabled>(GetProcAddress(dwmApi, "DwmIsCompositionEnabled"));
            BOOL enabled = FALSE;
            // Composition is switched off only when it was on, and the flag is set only when
            // switching it off succeeded. The destructor therefore turns it back on only when this
            // object turned it off.
            if (pfnDwmEnableComposition && pfnDwmIsCompositionEnabled && pfnDwmIsCompositionEnabled(&enabled) >= 0 &&
                enabled && pfnDwmEnableComposition(0) >= 0)
                compositionDisabled = 1;
        }
    }

    if (!clientDll)
    {
        char path[MAX_PATH];
        FindClientDll(path);
        // A missing client library is not an error; the session starts without it and its function
        // pointer stays null.
        if (path[0] != 0)
            clientDll = LoadLibraryA(path);
        if (clientDll)
            pfnShowSLIBlockingAppsDlg =
                ProcAs<PfnShowSliBlockingAppsDlg>(GetProcAddress(clientDll, "ShowSLIBlockingAppsDlg"));
    }

    const NvAPI_Status st = NvAPI_Initialize();
    // On failure, the libraries stay loaded and composition stays off until the destructor. A
    // later call skips loading them again and retries only the driver API.
    if (st != NVAPI_OK)
    {
        if (status)
            *status = st;
        return false;
    }
    // The flag is set only on success, so the destructor unloads the driver API only after it was
    // started.
    initialized = 1;
    if (status)
        *status = NVAPI_OK;
    return true;
}

CNvDisplayManager::~CNvDisplayManager()
{
    // The driver API is unloaded before the client library is freed.
    if (initialized)
        NvAPI_Unload();
    if (clientDll)
        FreeLibrary(clientDll);
    // Composition is turned back on while dwmapi is still loaded, because the function pointer
    // lives in that library.
    if (compositionDisabled && pfnDwmEnableComposition)
        pfnDwmEnableComposition(1);
    if (dwmApi)
        FreeLibrary(dwmApi);
    initialized = 0;
    compositionDisabled = 0;
    clientDll = nullptr;
    pfnShowSLIBlockingAppsDlg = nullptr;
    dwmApi = nullptr;
    pfnDwmEnableComposition = nullptr;
    pfnDwmIsCompositionEnabled = nullptr;
}
