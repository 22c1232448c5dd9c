// Short text helpers for tests: UTF-8 <-> wide text, and an engine log that frees itself.
#pragma once

#include "engine/RecordArray.h"
#include "platform/win/CodePage.h"

#include <string>

namespace marlix::test
{
inline std::u16string W(const std::string& s)
{
    return Utf8ToWide(s);
}

inline std::string U(const std::u16string& s)
{
    return WideToUtf8(s);
}

struct Log
{
    CTextBuffer b;
    Log() { InitTextBuffer(b); }
    ~Log() { Release(b); }
    std::string Text() const { return std::string(TextOf(b), TextLength(b)); }
};
} // namespace marlix::test
