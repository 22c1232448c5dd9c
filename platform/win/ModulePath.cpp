/*
 * Answers GetModuleFileNameW for the program itself from /proc/self/exe as wide text, unless a
 * test's override is set, which wins even when empty.
 */
#include "platform/win/ModulePath.h"

#include "platform/win/CodePage.h"

#include <climits>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace
{
std::optional<std::u16string>& Override()
{
    static std::optional<std::u16string> path;
    return path;
}

std::u16string ExePath()
{
    if (Override())
        return *Override();
    // readlink writes no zero and returns the bytes it wrote, so the text is cut to n.
    std::string buf(PATH_MAX + 1, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    buf.resize(static_cast<size_t>(n));
    return Utf8ToWide(buf);
}
} // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    if (module)
        return 0;
    const std::u16string path = ExePath();
    if (path.empty())
        return 0;
    // A path that does not fit is cut: with size 5 and an 8-unit path, 4 units and a zero are
    // copied, and 5 is returned.
    if (path.size() >= size)
    {
        std::memcpy(buf, path.data(), (size - 1) * sizeof(WCHAR));
        buf[size - 1] = 0;
        return size;
    }
    std::memcpy(buf, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(path.size());
}

void SetModuleFileNameOverride(const std::u16string& path)
{
    Override() = path;
}

void ClearModuleFileNameOverride()
{
    Override().reset();
}
