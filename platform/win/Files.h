// Files named by ANSI (Windows-1252) or wide (UTF-16) paths, opened through the UTF-8 file system.
//
// A wide path becomes ANSI as Windows converts it: a character the code page cannot hold
// becomes '?'. OpenFileA therefore refuses a path holding '?' (null, errno EINVAL), so that a
// lossy name fails to open instead of opening some other file.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// fopen with a Windows mode ("r", "wb", "a+t", ...): 't' and the run-time's extra letters are
// dropped, "ccs=..." is not supported (EINVAL). Null on failure with errno set. A wide path is
// taken as it is (a '?' in it is a character of the name); a lone surrogate gives EINVAL.
FILE* OpenFileA(const char* path, const char* mode);
FILE* OpenFileW(const WCHAR* path, const WCHAR* mode);

// Whether an ANSI path may be opened at all: not null and without '?', which may stand for a
// character lost in the conversion. Callers refuse it with EINVAL.
bool UsableAnsiPath(const char* path);

// The UTF-8 file-system name of an ANSI path.
std::string AnsiPathToUtf8(const char* path);
// The UTF-8 file-system name of a wide path; false when it holds a lone surrogate.
bool WidePathToUtf8(const WCHAR* path, std::string* out);

// A wide path as ANSI, as Windows converts it; *lossy (when given) tells whether a '?' replaced
// a character.
std::string WidePathToAnsi(const WCHAR* path, bool* lossy = nullptr);
// The same into a fixed field of fieldSize bytes; false (field holds the empty text) when the
// path and its zero do not fit. Never cuts a path.
bool WidePathToAnsi(const WCHAR* path, char* field, size_t fieldSize, bool* lossy = nullptr);
// An ANSI path as wide text.
std::u16string AnsiPathToWide(const char* path);
