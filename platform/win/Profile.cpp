#include "platform/win/Profile.h"

#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
struct IniFile
{
    std::vector<std::string> lines; // without line ends
    bool crlf = false;
    bool bom = false;
    bool exists = false;
};

// A settings file that is no regular file (a FIFO, a folder) is refused like an unreadable one.
bool ReadAll(const std::string& path, std::string* data, bool* exists)
{
    *exists = false;
    if (!ReadRegularFile(path, data))
        return errno == ENOENT;
    *exists = true;
    return true;
}

bool Load(const WCHAR* fileName, IniFile* ini, std::string* utf8Path)
{
    if (!fileName || !WidePathToUtf8(fileName, utf8Path) || utf8Path->empty())
        return false;
    std::string data;
    if (!ReadAll(*utf8Path, &data, &ini->exists))
        return false;
    if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0)
    {
        ini->bom = true;
        data.erase(0, 3);
    }
    size_t start = 0;
    bool firstEnd = true;
    while (start < data.size())
    {
        size_t lf = data.find('\n', start);
        std::string line = data.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
            if (firstEnd)
                ini->crlf = true;
        }
        if (lf != std::string::npos)
            firstEnd = false;
        ini->lines.push_back(line);
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    return true;
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The section name of a "[name]" line.
std::optional<std::string> SectionOf(const std::string& line)
{
    const std::string t = Trim(line);
    if (t.size() < 2 || t[0] != '[')
        return std::nullopt;
    const size_t close = t.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// Key and value of a "key=value" line; nothing for comments and other lines.
bool KeyValueOf(const std::string& line, std::string* key, std::string* value)
{
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';')
        return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return !key->empty();
}

struct Where
{
    long sectionLine = -1; // the "[section]" line
    long sectionEnd = -1;  // first line after the section's last key line
    long keyLine = -1;     // the key's first line
};

Where Find(const IniFile& ini, const std::string& section, const std::string* key)
{
    Where w;
    bool inSection = false;
    for (size_t i = 0; i < ini.lines.size(); ++i)
    {
        if (auto s = SectionOf(ini.lines[i]))
        {
            inSection = w.sectionLine < 0 && SameName(*s, section);
            if (inSection)
            {
                w.sectionLine = static_cast<long>(i);
                w.sectionEnd = static_cast<long>(i) + 1;
            }
            continue;
        }
        if (!inSection)
            continue;
        std::string k, v;
        if (KeyValueOf(ini.lines[i], &k, &v))
        {
            w.sectionEnd = static_cast<long>(i) + 1;
            if (key && w.keyLine < 0 && SameName(k, *key))
                w.keyLine = static_cast<long>(i);
        }
    }
    return w;
}

std::optional<std::string> ReadValue(LPCWSTR section, LPCWSTR key, LPCWSTR fileName)
{
    if (!section || !key)
        return std::nullopt;
    IniFile ini;
    std::string path;
    if (!Load(fileName, &ini, &path) || !ini.exists)
        return std::nullopt;
    const std::string s = WideToUtf8(section), k = WideToUtf8(key);
    const Where w = Find(ini, s, &k);
    if (w.keyLine < 0)
        return std::nullopt;
    std::string key2, value;
    KeyValueOf(ini.lines[static_cast<size_t>(w.keyLine)], &key2, &value);
    return value;
}

bool WriteAtomically(const std::string& path, const std::string& data)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string tmpl = (slash == std::string::npos ? std::string() : folder) + ".ini.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // Keep the old file's permissions; a new file gets the usual 0666 under the umask.
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    else
    {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    size_t done = 0;
    bool ok = true;
    while (done < data.size())
    {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(name.data(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(name.data());
    return ok;
}
} // namespace

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName)
{
    const auto value = ReadValue(section, key, fileName);
    if (!value || value->empty())
        return static_cast<UINT>(defaultValue);
    size_t i = 0;
    bool negative = false;
    if ((*value)[i] == '+' || (*value)[i] == '-')
        negative = (*value)[i++] == '-';
    uint32_t n = 0;
    while (i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9')
        n = n * 10u + static_cast<uint32_t>((*value)[i++] - '0');
    return negative ? 0u - n : n;
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buf, DWORD size,
                               LPCWSTR fileName)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    std::u16string text;
    if (auto value = ReadValue(section, key, fileName))
    {
        std::string v = *value;
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        text = Utf8ToWide(v);
    }
    else if (!section || !key)
        return 0;
    else if (defaultValue)
        text = defaultValue;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buf, text.data(), n * sizeof(WCHAR));
    buf[n] = 0;
    return static_cast<DWORD>(n);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName)
{
    if (!section || !*section)
        return FALSE;
    IniFile ini;
    std::string path;
    if (!Load(fileName, &ini, &path))
        return FALSE;
    const std::string s = WideToUtf8(section);
    const std::string k = key ? WideToUtf8(key) : std::string();
    if (key && (k.empty() || k.find_first_of("=\r\n") != std::string::npos || Trim(k) != k))
        return FALSE;
    const std::string v = value ? WideToUtf8(value) : std::string();
    if (v.find_first_of("\r\n") != std::string::npos)
        return FALSE;
    const Where w = Find(ini, s, key ? &k : nullptr);
    auto& lines = ini.lines;
    if (!key)
    {
        if (w.sectionLine < 0)
            return TRUE;
        // The section line and everything up to the next section go.
        size_t end = static_cast<size_t>(w.sectionLine) + 1;
        while (end < lines.size() && !SectionOf(lines[end]))
            ++end;
        lines.erase(lines.begin() + w.sectionLine, lines.begin() + static_cast<long>(end));
    }
    else if (!value)
    {
        if (w.keyLine < 0)
            return TRUE;
        lines.erase(lines.begin() + w.keyLine);
    }
    else if (w.keyLine >= 0)
        lines[static_cast<size_t>(w.keyLine)] = k + "=" + v;
    else if (w.sectionLine >= 0)
        lines.insert(lines.begin() + w.sectionEnd, k + "=" + v);
    else
    {
        lines.push_back("[" + s + "]");
        lines.push_back(k + "=" + v);
    }
    const char* eol = ini.crlf ? "\r\n" : "\n";
    std::string data = ini.bom ? "\xEF\xBB\xBF" : "";
    for (const auto& line : lines)
        data += line + eol;
    return WriteAtomically(path, data) ? TRUE : FALSE;
}
