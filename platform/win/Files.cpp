#include "platform/win/Files.h"

#include "platform/win/CodePage.h"
#include "platform/win/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
// A Windows fopen mode as the C library here takes it; false for a mode Windows would refuse
// or one we cannot honour.
bool TranslateMode(std::string_view mode, std::string* out)
{
    if (mode.empty() || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a'))
        return false;
    bool plus = false, excl = false;
    for (size_t i = 1; i < mode.size(); ++i)
    {
        switch (mode[i])
        {
        case '+': plus = true; break;
        case 'x': excl = true; break;
        case 'b':
        case 't': // text mode: the same bytes here
        case 'c':
        case 'n':
        case 'S':
        case 'R':
        case 'T':
        case 'N':
        case ' ':
            break;
        default: // 'D' (delete on close), ",ccs=" and anything unknown
            return false;
        }
    }
    *out = mode[0];
    if (plus)
        *out += '+';
    if (excl)
        *out += 'x';
    *out += "be"; // close on exec: no child inherits our files
    return true;
}

FILE* OpenUtf8(const std::string& path, const std::string& mode)
{
    if (path.empty())
    {
        errno = ENOENT;
        return nullptr;
    }
    if (mode[0] == 'r')
    {
        // Reading never blocks in the open and takes regular files only; Windows refuses a
        // folder with access denied, and so is anything else that is not a file.
        bool notRegular = false;
        const bool plus = mode.find('+') != std::string::npos;
        // A file only read is read as a whole text: never half of a save in place (RegularFile.h).
        const int fd = plus ? OpenRegularFile(path.c_str(), O_RDWR, nullptr, &notRegular)
                            : OpenRegularFileToRead(path.c_str(), nullptr, &notRegular);
        if (fd < 0)
        {
            if (notRegular)
                errno = EACCES;
            return nullptr;
        }
        FILE* f = fdopen(fd, plus ? "r+b" : "rb");
        if (!f)
            CloseKeepingErrno(fd);
        return f;
    }
    FILE* f = std::fopen(path.c_str(), mode.c_str());
    if (!f)
        return nullptr;
    // Windows cannot open a folder as a file; neither do we.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
    {
        std::fclose(f);
        errno = EACCES;
        return nullptr;
    }
    return f;
}
} // namespace

bool UsableAnsiPath(const char* path)
{
    return path && !std::strchr(path, '?');
}

FILE* OpenFileA(const char* path, const char* mode)
{
    std::string m;
    if (!UsableAnsiPath(path) || !mode || !TranslateMode(mode, &m))
    {
        errno = EINVAL;
        return nullptr;
    }
    return OpenUtf8(AnsiToUtf8(path), m);
}

FILE* OpenFileW(const WCHAR* path, const WCHAR* mode)
{
    if (!path || !mode)
    {
        errno = EINVAL;
        return nullptr;
    }
    bool lossy = false;
    const std::string narrowMode = WideToAnsi(mode, &lossy);
    std::string m;
    std::string p;
    // A wide name lost nothing in a conversion: a '?' in it is the file's own character.
    if (lossy || !TranslateMode(narrowMode, &m) || !WidePathToUtf8(path, &p))
    {
        errno = EINVAL;
        return nullptr;
    }
    return OpenUtf8(p, m);
}

std::string AnsiPathToUtf8(const char* path)
{
    return path ? AnsiToUtf8(path) : std::string();
}

bool WidePathToUtf8(const WCHAR* path, std::string* out)
{
    bool lossy = false;
    *out = path ? WideToUtf8(path, &lossy) : std::string();
    return !lossy;
}

std::string WidePathToAnsi(const WCHAR* path, bool* lossy)
{
    if (!path)
    {
        if (lossy)
            *lossy = false;
        return std::string();
    }
    return WideToAnsi(path, lossy);
}

bool WidePathToAnsi(const WCHAR* path, char* field, size_t fieldSize, bool* lossy)
{
    return WideToAnsiBuf(path, field, fieldSize, lossy) >= 0;
}

std::u16string AnsiPathToWide(const char* path)
{
    return path ? AnsiToWide(path) : std::u16string();
}
