// File attributes: GetFileAttributesA/W over the real file system plus a list of stand-in files
// that the driver layer fills from its rig (so that a test can make "the registry names an
// existing library" true without placing a file anywhere).
//
// Stand-in paths compare as Windows compares paths: ASCII letters without regard to case, '\'
// and '/' alike. A stand-in file is a plain file (FILE_ATTRIBUTE_NORMAL).
#pragma once

#include "platform/win/WinTypes.h"

#include <string>
#include <vector>

#ifndef INVALID_FILE_ATTRIBUTES
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFFu)
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#endif

// INVALID_FILE_ATTRIBUTES when the path names nothing (or holds a '?' from a lossy conversion).
DWORD GetFileAttributesA(LPCSTR path);
DWORD GetFileAttributesW(LPCWSTR path);

// Stand-in files (ANSI paths, as the registry and the known folders give them).
void SetStandInFiles(const std::vector<std::string>& ansiPaths);
void AddStandInFile(const char* ansiPath);
void ClearStandInFiles();
