/*
 * Wraps access, stat, lstat and mkdir for wide paths. Each one refuses a null path, a path with a
 * lone surrogate or an empty path before it touches the file system.
 */
#include "platform/win/Folders.h"

#include "platform/win/Files.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

errno_t _waccess_s(const WCHAR* path, int mode)
{
    std::string utf8;
    // Only bits 2 and 4 may be set: mode 1 or 8 gives EINVAL, and mode 6 asks for both R_OK and
    // W_OK.
    if (!path || !WidePathToUtf8(path, &utf8) || utf8.empty() || (mode & ~6) != 0)
        return EINVAL;
    int how = F_OK;
    if (mode & 4)
        how |= R_OK;
    if (mode & 2)
        how |= W_OK;
    if (access(utf8.c_str(), how) == 0)
        return 0;
    return errno;
}

bool FolderExists(const WCHAR* path)
{
    std::string utf8;
    if (!path || !WidePathToUtf8(path, &utf8) || utf8.empty())
        return false;
    struct stat st;
    return stat(utf8.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* BrokenLinkReason(const WCHAR* path)
{
    std::string utf8;
    if (!path || !WidePathToUtf8(path, &utf8) || utf8.empty())
        return nullptr;
    struct stat st;
    // Only a link whose target stat cannot reach gets a reason, and errno below is whatever that
    // failed stat left.
    if (lstat(utf8.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || stat(utf8.c_str(), &st) == 0)
        return nullptr;
    if (errno == ELOOP)
        return "a symbolic link loop";
    if (errno == ENOENT || errno == ENOTDIR)
        return "a dangling symbolic link";
    return nullptr;
}

BOOL CreateDirectoryW(LPCWSTR path, void*)
{
    std::string utf8;
    if (!path || !WidePathToUtf8(path, &utf8) || utf8.empty())
        return FALSE;
    return mkdir(utf8.c_str(), 0777) == 0 ? TRUE : FALSE;
}
