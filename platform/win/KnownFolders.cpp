/*
 * Keeps a table of known folders, each a GUID with a wide path, behind one mutex, and answers
 * SHGetKnownFolderPath from it. The first look-up or change puts the Program Files entry in, and
 * ResetKnownFolders clears the flag so the table starts over with only that entry. A look-up
 * copies the path under the lock and then hands back a zero-terminated buffer from CoTaskMemAlloc,
 * which is malloc, so CoTaskMemFree (free) releases it.
 */
#include "platform/win/KnownFolders.h"

#include "platform/win/CodePage.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

const KNOWNFOLDERID FOLDERID_ProgramFiles = {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};

namespace
{

struct Folder
{
    GUID id;
    std::u16string path;
};

struct Folders
{
    std::mutex mutex;
    std::vector<Folder> list;
    // Set before the table is filled, so the filling runs once until ResetKnownFolders clears it;
    // callers hold the mutex.
    bool initialised = false;

    void EnsureInitialised()
    {
        if (initialised)
            return;
        initialised = true;
        // Clearing first makes a reset drop every folder set since, leaving only Program Files.
        list.clear();
        list.push_back({FOLDERID_ProgramFiles, Utf8ToWide(kDefaultProgramFilesPath)});
    }

    Folder* Find(const GUID& id)
    {
        // GUIDs match byte by byte; SetKnownFolderPath never adds a second entry for one id, so
        // the first match is the only one.
        for (Folder& f : list)
            if (std::memcmp(&f.id, &id, sizeof(GUID)) == 0)
                return &f;
        return nullptr;
    }
};

Folders& TheFolders()
{
    static Folders folders;
    return folders;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path)
{
    if (!path)
        return E_INVALIDARG;
    *path = nullptr;
    std::u16string found;
    {
        Folders& f = TheFolders();
        std::lock_guard<std::mutex> lock(f.mutex);
        f.EnsureInitialised();
        Folder* folder = f.Find(id);
        if (!folder)
            return KNOWN_FOLDER_E_NOT_FOUND;
        // The path is copied out so the allocation below runs without the lock, and a later set
        // cannot change what this call returns.
        found = folder->path;
    }
    // One more unit for the zero: a path of 4 units takes 5 * sizeof(WCHAR) bytes.
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((found.size() + 1) * sizeof(WCHAR)));
    if (!out)
        return E_OUTOFMEMORY;
    std::memcpy(out, found.c_str(), (found.size() + 1) * sizeof(WCHAR));
    *path = out;
    return S_OK;
}

LPVOID CoTaskMemAlloc(SIZE_T size)
{
    // A zero size is raised to 1, so malloc is never asked for zero bytes.
    return std::malloc(size ? size : 1);
}

void CoTaskMemFree(LPVOID p)
{
    std::free(p);
}

void SetKnownFolderPath(REFKNOWNFOLDERID id, const WCHAR* path)
{
    Folders& f = TheFolders();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.EnsureInitialised();
    Folder* folder = f.Find(id);
    if (!path)
    {
        if (folder)
            f.list.erase(f.list.begin() + (folder - f.list.data()));
        return;
    }
    std::u16string value(path, WideLength(path));
    if (folder)
        folder->path = std::move(value);
    else
        f.list.push_back({id, std::move(value)});
}

void SetKnownFolderPathUtf8(REFKNOWNFOLDERID id, const char* utf8)
{
    if (!utf8)
    {
        SetKnownFolderPath(id, nullptr);
        return;
    }
    std::u16string wide = Utf8ToWide(utf8);
    SetKnownFolderPath(id, wide.c_str());
}

void ResetKnownFolders()
{
    Folders& f = TheFolders();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.initialised = false;
    f.EnsureInitialised();
}
