#include "platform/win/FileAttributes.h"

#include "platform/win/Files.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::vector<std::string>& StandIns()
{
    static std::vector<std::string> files;
    return files;
}

// Lower-cases ASCII letters only and turns '\' into '/', so "C:\Lib\X.DLL" and "c:/lib/x.dll" fold
// alike; every other byte stays as it is.
std::string Fold(const char* p)
{
    std::string s(p);
    for (char& c : s)
    {
        if (c == '\\')
            c = '/';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

DWORD FromFileSystem(const std::string& utf8)
{
    struct stat st;
    if (utf8.empty() || stat(utf8.c_str(), &st) != 0)
        return INVALID_FILE_ATTRIBUTES;
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    // A path this process cannot write counts as read-only, folders included.
    if (access(utf8.c_str(), W_OK) != 0)
        a |= FILE_ATTRIBUTE_READONLY;
    // When no bit is set the path is a plain writable file, reported as FILE_ATTRIBUTE_NORMAL.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}
} // namespace

DWORD GetFileAttributesA(LPCSTR path)
{
    if (!path || !path[0] || std::strchr(path, '?'))
        return INVALID_FILE_ATTRIBUTES;
    const std::string folded = Fold(path);
    for (const std::string& f : StandIns())
        if (Fold(f.c_str()) == folded)
            return FILE_ATTRIBUTE_NORMAL;
    return FromFileSystem(AnsiPathToUtf8(path));
}

DWORD GetFileAttributesW(LPCWSTR path)
{
    if (!path)
        return INVALID_FILE_ATTRIBUTES;
    bool lossy = false;
    const std::string ansi = WidePathToAnsi(path, &lossy);
    if (lossy)
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesA(ansi.c_str());
}

void SetStandInFiles(const std::vector<std::string>& ansiPaths)
{
    StandIns() = ansiPaths;
}

void AddStandInFile(const char* ansiPath)
{
    if (ansiPath && ansiPath[0])
        StandIns().emplace_back(ansiPath);
}

void ClearStandInFiles()
{
    StandIns().clear();
}
