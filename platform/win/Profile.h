// Private-profile (ini) files: "[section]" lines with "key=value" lines below them.
//
// Names of sections and keys compare ASCII-case-insensitively, blanks and tabs around keys
// and values are ignored, the first of two equal keys wins, lines starting with ';' and any
// other lines are kept as they are. The file is read as bytes (a UTF-8 byte-order mark is
// skipped); text is UTF-8 on disk. Every write replaces the file as a whole (ReplaceFile.h), so
// a crash leaves the old or the new file, never half of one.
// Line ends: LF and CR LF are read (CRs before a line end are no part of the line); a rewrite
// keeps the style of the first line, a new file uses LF.
#pragma once

#include "platform/win/WinTypes.h"

#include <cstdint>
#include <memory>

// The largest settings file that is read: 64 MiB, far beyond any real one (a program's file
// holds a few hundred bytes; other tools' sections of tens of MB still load). A larger file
// (or a sparse one that claims to be) is refused as unreadable rather than read into memory.
constexpr uint64_t kMaxProfileFileBytes = uint64_t(64) << 20;

// The key's value as GetPrivateProfileStringW reads it (enclosing quotes removed), taken as a
// decimal integer: blanks, an optional sign, digits up to the first other character (no digits:
// 0); the low 32 bits of a longer number. A missing file, section or key, and an empty value,
// give the default.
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

// A profile file read once and written back once, for many keys: the keys are read and written
// in memory with the rules of the functions above (which are this for a single key), and Save
// writes the file as those functions, called key by key, would have left it.
class ProfileDocument
{
public:
    ProfileDocument();
    ~ProfileDocument();
    ProfileDocument(const ProfileDocument&) = delete;
    ProfileDocument& operator=(const ProfileDocument&) = delete;

    // Reads the file; a missing file is an empty document. FALSE when it cannot be read (also
    // when it holds more than kMaxProfileFileBytes: errno EFBIG): the document is then empty and
    // cannot be saved.
    BOOL Load(LPCWSTR fileName);
    // The same for a document that is to be saved: the file is read under the writers' lock
    // (ReplaceFile.h, in place or renamed over), held until Save is done or the document goes, so
    // that no other writer's save falls between the read and the write. FALSE also when the file
    // may not be replaced at all.
    BOOL LoadForSave(LPCWSTR fileName);
    // The size of the file the last Load opened (also of one refused for its size), else 0.
    uint64_t FileBytes() const;
    UINT GetInt(LPCWSTR section, LPCWSTR key, INT defaultValue) const;
    DWORD GetString(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buf, DWORD size) const;
    // As WritePrivateProfileStringW, in memory.
    BOOL WriteString(LPCWSTR section, LPCWSTR key, LPCWSTR value);
    // Writes the file once when anything was written; FALSE (the file unchanged) when that fails.
    BOOL Save();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};
