#include "platform/win/Profile.h"

#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/RegularFile.h"
#include "platform/win/ReplaceFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{
// A settings file that is no regular file (a FIFO, a folder) or too large is refused like an
// unreadable one; a missing one reads as empty.
bool ReadAll(const std::string& path, std::string* data, uint64_t* fileBytes)
{
    return ReadRegularFile(path, data, nullptr, kMaxProfileFileBytes, fileBytes) || errno == ENOENT;
}

std::string_view Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

char FoldChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i]))
            return false;
    return true;
}

// Names compare ASCII-case-insensitively: they are looked up folded.
std::string Fold(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = FoldChar(c);
    return out;
}

// FNV-1a of the folded name.
uint64_t FoldedHash(std::string_view s)
{
    uint64_t h = 14695981039346656037ull;
    for (char c : s)
        h = (h ^ static_cast<unsigned char>(FoldChar(c))) * 1099511628211ull;
    return h;
}

// The section name of a "[name]" line.
std::optional<std::string_view> SectionOf(std::string_view line)
{
    const std::string_view t = Trim(line);
    if (t.size() < 2 || t[0] != '[')
        return std::nullopt;
    const size_t close = t.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// Key and value of a "key=value" line; false for comments and other lines.
bool KeyValueOf(std::string_view line, std::string_view* key, std::string_view* value)
{
    const std::string_view t = Trim(line);
    if (t.empty() || t[0] == ';')
        return false;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return !key->empty();
}

constexpr uint64_t kOwnedLine = uint64_t(1) << 63;
} // namespace

// The file's lines are kept as offsets into its text (a line that was written holds its own
// text), so that a large file costs little more than its bytes; sections are found through an
// index and their keys are indexed when first asked for.
struct ProfileDocument::Impl
{
    struct KeyEntry
    {
        uint64_t hash;   // of the folded key
        size_t relative; // key line - header line
    };
    struct Section
    {
        size_t header = 0; // the "[section]" line; only the first section of a name counts
        bool keysIndexed = false;
        // Every key line, by hash and then in line order; kept relative to the header, so that
        // lines inserted before the section move only its header.
        std::vector<KeyEntry> keys;
        size_t end = 0; // first line after the last key line, relative (a new key goes there)
    };

    std::string path;
    uint64_t fileBytes = 0;
    bool loaded = false;
    bool bom = false;
    bool crlf = false;
    bool dirty = false;
    std::string text;
    std::vector<uint64_t> lines; // offset into text, or kOwnedLine | index into owned
    std::deque<std::string> owned;
    std::unordered_map<std::string, Section> sections;
    // Begun by LoadForSave: the file was read under the lock Save writes under.
    std::unique_ptr<FileReplacement> replacement;

    void Parse();

    std::string_view Line(size_t i) const
    {
        const uint64_t at = lines[i];
        if (at & kOwnedLine)
            return owned[static_cast<size_t>(at & ~kOwnedLine)];
        const char* begin = text.data() + at;
        const size_t rest = text.size() - static_cast<size_t>(at);
        const void* lf = std::memchr(begin, '\n', rest);
        size_t length = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : rest;
        // Every CR before the line end goes, so that a rewrite of a rewritten file changes nothing.
        while (length > 0 && begin[length - 1] == '\r')
            --length;
        return std::string_view(begin, length);
    }

    uint64_t Own(std::string line)
    {
        owned.push_back(std::move(line));
        return kOwnedLine | (owned.size() - 1);
    }

    void IndexSections()
    {
        sections.clear();
        for (size_t i = 0; i < lines.size(); ++i)
            if (auto name = SectionOf(Line(i)))
            {
                const auto added = sections.try_emplace(Fold(*name));
                if (added.second)
                    added.first->second.header = i;
            }
    }

    // After lines went: a file left empty has no style of its own any more (a new file's LF).
    void Removed()
    {
        if (lines.empty())
            crlf = false;
        IndexSections();
    }

    Section* FindSection(std::string_view name)
    {
        auto it = sections.find(Fold(name));
        if (it == sections.end())
            return nullptr;
        Section& s = it->second;
        if (!s.keysIndexed)
        {
            s.end = 1;
            for (size_t j = s.header + 1; j < lines.size(); ++j)
            {
                const std::string_view line = Line(j);
                if (SectionOf(line))
                    break;
                std::string_view k, v;
                if (KeyValueOf(line, &k, &v))
                {
                    s.keys.push_back({FoldedHash(k), j - s.header});
                    s.end = j - s.header + 1;
                }
            }
            std::sort(s.keys.begin(), s.keys.end(), [](const KeyEntry& a, const KeyEntry& b)
                      { return a.hash != b.hash ? a.hash < b.hash : a.relative < b.relative; });
            s.keysIndexed = true;
        }
        return &s;
    }

    // The first line of the key in the section, or SIZE_MAX.
    size_t KeyLine(const Section* s, std::string_view key) const
    {
        if (!s)
            return SIZE_MAX;
        const uint64_t hash = FoldedHash(key);
        auto it = std::lower_bound(s->keys.begin(), s->keys.end(), hash,
                                   [](const KeyEntry& e, uint64_t h) { return e.hash < h; });
        for (; it != s->keys.end() && it->hash == hash; ++it)
        {
            std::string_view k, v;
            KeyValueOf(Line(s->header + it->relative), &k, &v);
            if (SameName(k, key))
                return s->header + it->relative;
        }
        return SIZE_MAX;
    }

    // A new key line at the end of the section's keys.
    void AddKey(Section& s, std::string_view key, std::string line)
    {
        const size_t at = s.header + s.end;
        lines.insert(lines.begin() + static_cast<long>(at), Own(std::move(line)));
        for (auto& entry : sections)
            if (entry.second.header >= at)
                ++entry.second.header;
        const uint64_t hash = FoldedHash(key);
        auto it = std::upper_bound(s.keys.begin(), s.keys.end(), hash,
                                   [](uint64_t h, const KeyEntry& e) { return h < e.hash; });
        s.keys.insert(it, KeyEntry{hash, s.end});
        ++s.end;
    }

    // The value as the string read gives it: one pair of enclosing quotes removed.
    std::optional<std::string_view> Value(LPCWSTR section, LPCWSTR key)
    {
        if (!section || !key || !loaded)
            return std::nullopt;
        const Section* s = FindSection(WideToUtf8(section));
        const size_t at = KeyLine(s, WideToUtf8(key));
        if (at == SIZE_MAX)
            return std::nullopt;
        std::string_view k, v;
        KeyValueOf(Line(at), &k, &v);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
};

ProfileDocument::ProfileDocument() : m(std::make_unique<Impl>()) {}

ProfileDocument::~ProfileDocument() = default;

BOOL ProfileDocument::Load(LPCWSTR fileName)
{
    m = std::make_unique<Impl>();
    if (!fileName || !WidePathToUtf8(fileName, &m->path) || m->path.empty())
        return FALSE;
    if (!ReadAll(m->path, &m->text, &m->fileBytes))
        return FALSE;
    m->Parse();
    return TRUE;
}

BOOL ProfileDocument::LoadForSave(LPCWSTR fileName)
{
    m = std::make_unique<Impl>();
    if (!fileName || !WidePathToUtf8(fileName, &m->path) || m->path.empty())
        return FALSE;
    auto file = std::make_unique<FileReplacement>();
    if (!file->Begin(m->path) || !file->ReadCurrent(&m->text, kMaxProfileFileBytes, &m->fileBytes))
    {
        m->text.clear();
        return FALSE;
    }
    m->replacement = std::move(file);
    m->Parse();
    return TRUE;
}

void ProfileDocument::Impl::Parse()
{
    Impl* m = this;
    std::string& data = m->text;
    if (data.size() >= 3 && std::memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0)
    {
        m->bom = true;
        data.erase(0, 3);
    }
    size_t lineCount = 1;
    for (const char* p = data.data(); (p = static_cast<const char*>(std::memchr(p, '\n', data.data() + data.size() - p)));
         ++p)
        ++lineCount;
    m->lines.reserve(lineCount);
    for (size_t start = 0; start < data.size();)
    {
        m->lines.push_back(start);
        const void* lf = std::memchr(data.data() + start, '\n', data.size() - start);
        if (!lf)
            break;
        start = static_cast<size_t>(static_cast<const char*>(lf) - data.data()) + 1;
    }
    // The first line's end sets the style of the whole file.
    if (!m->lines.empty())
    {
        const size_t lf = data.find('\n');
        const size_t end = lf == std::string::npos ? data.size() : lf;
        m->crlf = end > 0 && data[end - 1] == '\r';
    }
    m->IndexSections();
    m->loaded = true;
}

uint64_t ProfileDocument::FileBytes() const
{
    return m->fileBytes;
}

UINT ProfileDocument::GetInt(LPCWSTR section, LPCWSTR key, INT defaultValue) const
{
    std::string_view value = m->Value(section, key).value_or(std::string_view());
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    if (i == value.size())
        return static_cast<UINT>(defaultValue);
    bool negative = false;
    if (value[i] == '+' || value[i] == '-')
        negative = value[i++] == '-';
    uint32_t n = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9')
        n = n * 10u + static_cast<uint32_t>(value[i++] - '0');
    return negative ? 0u - n : n;
}

DWORD ProfileDocument::GetString(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buf, DWORD size) const
{
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    std::u16string text;
    if (auto value = m->Value(section, key))
        text = Utf8ToWide(std::string(*value));
    else if (!section || !key)
        return 0;
    else if (defaultValue)
        text = defaultValue;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buf, text.data(), n * sizeof(WCHAR));
    buf[n] = 0;
    return static_cast<DWORD>(n);
}

BOOL ProfileDocument::WriteString(LPCWSTR section, LPCWSTR key, LPCWSTR value)
{
    if (!m->loaded || !section || !*section)
        return FALSE;
    const std::string s = WideToUtf8(section);
    const std::string k = key ? WideToUtf8(key) : std::string();
    if (key && (k.empty() || k.find_first_of("=\r\n") != std::string::npos || Trim(k) != k))
        return FALSE;
    const std::string v = value ? WideToUtf8(value) : std::string();
    if (v.find_first_of("\r\n") != std::string::npos)
        return FALSE;
    Impl::Section* sec = m->FindSection(s);
    auto& lines = m->lines;
    if (!key)
    {
        if (!sec)
            return TRUE;
        // The section line and everything up to the next section go.
        size_t end = sec->header + 1;
        while (end < lines.size() && !SectionOf(m->Line(end)))
            ++end;
        lines.erase(lines.begin() + static_cast<long>(sec->header), lines.begin() + static_cast<long>(end));
        m->Removed();
        m->dirty = true;
        return TRUE;
    }
    const size_t at = m->KeyLine(sec, k);
    if (!value)
    {
        if (at == SIZE_MAX)
            return TRUE;
        lines.erase(lines.begin() + static_cast<long>(at));
        m->Removed();
        m->dirty = true;
        return TRUE;
    }
    std::string line = k + "=" + v;
    if (at != SIZE_MAX)
        lines[at] = m->Own(std::move(line));
    else if (sec)
        m->AddKey(*sec, k, std::move(line));
    else
    {
        // The new section is known by the name its line reads as (blanks cut), and only when no
        // section of that name comes before it.
        const std::string header = "[" + s + "]";
        const auto added = m->sections.try_emplace(Fold(*SectionOf(header)));
        lines.push_back(m->Own(header));
        if (added.second)
        {
            Impl::Section& section = added.first->second;
            section.header = lines.size() - 1;
            section.keysIndexed = true;
            section.end = 1;
            m->AddKey(section, k, std::move(line));
        }
        else
            lines.push_back(m->Own(std::move(line)));
    }
    m->dirty = true;
    return TRUE;
}

BOOL ProfileDocument::Save()
{
    if (!m->loaded)
        return FALSE;
    if (!m->dirty)
    {
        m->replacement.reset();
        return TRUE;
    }
    // The replacement begun when the file was read, or a new one.
    std::unique_ptr<FileReplacement> begun = std::move(m->replacement);
    if (!begun)
    {
        begun = std::make_unique<FileReplacement>();
        if (!begun->Begin(m->path))
            return FALSE;
    }
    FileReplacement& file = *begun;
    const std::string_view eol = m->crlf ? "\r\n" : "\n";
    bool ok = !m->bom || file.Write("\xEF\xBB\xBF", 3);
    for (size_t i = 0; ok && i < m->lines.size(); ++i)
    {
        const std::string_view line = m->Line(i);
        ok = file.Write(line.data(), line.size()) && file.Write(eol.data(), eol.size());
    }
    if (!ok || !file.Commit())
        return FALSE;
    m->dirty = false;
    return TRUE;
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName)
{
    ProfileDocument file;
    file.Load(fileName);
    return file.GetInt(section, key, defaultValue);
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buf, DWORD size,
                               LPCWSTR fileName)
{
    ProfileDocument file;
    file.Load(fileName);
    return file.GetString(section, key, defaultValue, buf, size);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName)
{
    ProfileDocument file;
    return file.LoadForSave(fileName) && file.WriteString(section, key, value) && file.Save();
}
