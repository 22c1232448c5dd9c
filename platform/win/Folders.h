// Existence tests and folder creation for wide paths.
#pragma once

#include "platform/win/WinTypes.h"

typedef int errno_t;

// _waccess_s: 0 when the path exists (mode 0), is readable (4), writable (2) or both (6);
// otherwise an errno value (ENOENT, EACCES, EINVAL). Folders count as well as files.
errno_t _waccess_s(const WCHAR* path, int mode);

// True when the path names an existing folder.
bool FolderExists(const WCHAR* path);

// For a symbolic link that cannot be followed: "a symbolic link loop" or "a dangling symbolic
// link"; null for anything else (a creation there fails with EEXIST, which says nothing).
const char* BrokenLinkReason(const WCHAR* path);

// CreateDirectoryW: one level, the parent must exist. FALSE when it exists already or cannot
// be made. The attributes are ignored; the mode is 0777 under the umask.
BOOL CreateDirectoryW(LPCWSTR path, void* securityAttributes);
