// Private-profile (ini) files: "[section]" lines with "key=value" lines below them.
//
// Names of sections and keys compare ASCII-case-insensitively, blanks and tabs around keys
// and values are ignored, the first of two equal keys wins, lines starting with ';' and any
// other lines are kept as they are. The file is read as bytes (a UTF-8 byte-order mark is
// skipped); text is UTF-8 on disk. Every write replaces the file as a whole through a
// temporary file and a rename, so a crash leaves the old or the new file, never half of one.
// Line ends: LF and CR LF are read; a rewrite keeps the file's style, a new file uses LF.
#pragma once

#include "platform/win/WinTypes.h"

// The key's value read as a decimal integer: blanks, an optional sign, digits up to the first
// other character (no digits: 0); the low 32 bits of a longer number. A missing file, section
// or key, and an empty value, give the default.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);

// The key's value (one pair of enclosing quotes removed), or the default when missing, into
// buf (cut to size - 1 units). Result: units copied. A null section or key is not supported
// here (0, empty text).
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buf, DWORD size,
                               LPCWSTR fileName);

// Sets key=value in the section: an existing key is replaced in place, a new key goes to the
// end of its section, a new section to the end of the file. A null value removes the key, a
// null key the whole section. A missing file is created; a missing folder fails. FALSE on
// any failure, and the file is unchanged then.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
