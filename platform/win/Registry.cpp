/*
 * An in-memory registry: one process-wide Store, guarded by a single mutex, holds the key paths
 * that were created, the values of each key path, and the open handles mapped to their paths.
 * Every stored path is folded to upper-case ASCII and starts with its root's short name, e.g.
 * "HKLM\\SOFTWARE\\X". The Registry* functions parse "root\\path" text and fill or empty the
 * store. RegOpenKeyEx joins a sub-key onto the path of a root or open handle and hands out a fresh
 * handle number. RegQueryValueEx finds the value under that handle's path and copies it out.
 */
#include "platform/win/Registry.h"

#include "platform/win/CodePage.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace
{

// A value's type and its bytes exactly as the wide query returns them.
struct Value
{
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A predefined root with the two spellings ParseRootAndPath accepts; shortName also starts every
// stored path below it.
struct Root
{
    HKEY key;
    const char* shortName;
    const char* longName;
};

const Root kRoots[] = {
    {HKEY_CLASSES_ROOT, "HKCR", "HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_USER, "HKCU", "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKLM", "HKEY_LOCAL_MACHINE"},
    {HKEY_USERS, "HKU", "HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, "HKCC", "HKEY_CURRENT_CONFIG"},
};

// Only a to z change, so the bytes of a UTF-8 name outside ASCII compare exactly as given.
std::string Fold(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return out;
}

// Appends the '\'-separated parts of sub (empty parts dropped) to a folded key path.
// A leading separator is refused, as Windows refuses it.
std::optional<std::string> Join(const std::string& base, std::string_view sub)
{
    if (!sub.empty() && sub.front() == '\\')
        return std::nullopt;
    std::string path = base;
    size_t start = 0;
    // The loop runs through start == size so the part after the last separator is taken: base
    // "HKLM" with sub "a\\\\b" gives "HKLM\\A\\B"; an empty sub appends nothing.
    while (start <= sub.size())
    {
        size_t end = sub.find('\\', start);
        if (end == std::string_view::npos)
            end = sub.size();
        if (end > start)
        {
            path += '\\';
            path += Fold(sub.substr(start, end - start));
        }
        start = end + 1;
    }
    return path;
}

bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// created holds keys made explicitly, or kept after their values or sub-keys went; values maps a
// key path to folded value names; handles maps handle numbers to key paths.
class Store
{
public:
    std::mutex mutex;
    std::set<std::string> created;
    std::map<std::string, std::map<std::string, Value>> values;
    std::map<uintptr_t, std::string> handles;
    // Numbers only grow, and ResetRegistry leaves this counter alone, so a closed or reset handle
    // is never handed out again.
    uintptr_t nextHandle = 0x1000;

    bool Exists(const std::string& path) const
    {
        if (created.count(path) || values.count(path))
            return true;
        // The appended separator keeps "HKLM\\AB" from counting as below "HKLM\\A"; paths sharing
        // the prefix sort together, so the first one at or after it settles the question.
        std::string prefix = path + "\\";
        auto c = created.lower_bound(prefix);
        if (c != created.end() && c->compare(0, prefix.size(), prefix) == 0)
            return true;
        auto v = values.lower_bound(prefix);
        return v != values.end() && v->first.compare(0, prefix.size(), prefix) == 0;
    }

    std::optional<std::string> PathOf(HKEY key) const
    {
        // Roots are checked first, so they resolve without ever being entered in handles.
        for (const Root& r : kRoots)
            if (r.key == key)
                return std::string(r.shortName);
        auto it = handles.find(reinterpret_cast<uintptr_t>(key));
        if (it == handles.end())
            return std::nullopt;
        return it->second;
    }

    HKEY Open(const std::string& path)
    {
        uintptr_t id = nextHandle;
        nextHandle += 0x10;
        handles[id] = path;
        return reinterpret_cast<HKEY>(id);
    }
};

Store& TheStore()
{
    static Store store;
    return store;
}

// "HKLM\\a\\b" as a folded key path; nullopt for an unknown root.
std::optional<std::string> ParseRootAndPath(const char* rootAndPath)
{
    if (!rootAndPath)
        return std::nullopt;
    std::string_view s(rootAndPath);
    size_t sep = s.find('\\');
    // The root name is folded, so "hklm" and "HKEY_LOCAL_MACHINE" both match; a path with no
    // separator is the root alone.
    std::string rootName = Fold(s.substr(0, sep));
    for (const Root& r : kRoots)
    {
        if (rootName == r.shortName || rootName == r.longName)
        {
            std::string_view rest = sep == std::string_view::npos ? std::string_view() : s.substr(sep + 1);
            return Join(r.shortName, rest);
        }
    }
    return std::nullopt;
}

LONG OpenKey(HKEY key, const std::optional<std::string>& subKeyUtf8, PHKEY result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::optional<std::string> base = s.PathOf(key);
    if (!base)
        return ERROR_INVALID_HANDLE;
    // A wide name that did not convert reaches here as nullopt.
    if (!subKeyUtf8)
        return ERROR_FILE_NOT_FOUND;
    std::optional<std::string> path = Join(*base, *subKeyUtf8);
    if (!path)
        return ERROR_FILE_NOT_FOUND;
    // A path without a separator is a bare root, which always opens; anything deeper must exist.
    if (path->find('\\') != std::string::npos && !s.Exists(*path))
        return ERROR_FILE_NOT_FOUND;
    *result = s.Open(*path);
    return ERROR_SUCCESS;
}

LONG QueryValue(HKEY key, const std::string& nameUtf8, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size,
                bool ansi)
{
    if (reserved || (data && !size))
        return ERROR_INVALID_PARAMETER;
    Store& s = TheStore();
    std::vector<BYTE> bytes;
    DWORD valueType = REG_NONE;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        std::optional<std::string> path = s.PathOf(key);
        if (!path)
            return ERROR_INVALID_HANDLE;
        auto k = s.values.find(*path);
        if (k == s.values.end())
            return ERROR_FILE_NOT_FOUND;
        auto v = k->second.find(Fold(nameUtf8));
        if (v == k->second.end())
            return ERROR_FILE_NOT_FOUND;
        valueType = v->second.type;
        bytes = v->second.data;
    }
    if (ansi && IsStringType(valueType))
    {
        // The stored bytes are taken as UTF-16 units, a trailing odd byte dropped; the size
        // reported afterwards is that of the converted text, not of what is stored.
        std::u16string wide(bytes.size() / 2, u'\0');
        if (!wide.empty())
            std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(char16_t));
        std::string narrow = WideToAnsi(wide);
        bytes.assign(narrow.begin(), narrow.end());
    }
    if (type)
        *type = valueType;
    // With no size pointer only the type is reported, even if data is given.
    if (!size)
        return ERROR_SUCCESS;
    DWORD needed = (DWORD)bytes.size();
    // With data null but size given, only the needed size is reported; a buffer too small is left
    // untouched.
    if (data)
    {
        if (*size < needed)
        {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed)
            std::memcpy(data, bytes.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

std::string WideToUtf8Z(LPCWSTR s)
{
    // A null name becomes the empty name, which is the key's default value.
    return s ? WideToUtf8(std::u16string_view(s, WideLength(s))) : std::string();
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    // options and desired are not used; a null sub-key behaves as an empty one.
    return OpenKey(key, AnsiToUtf8(subKey ? subKey : ""), result);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    bool lossy = false;
    std::string name = subKey ? WideToUtf8(std::u16string_view(subKey, WideLength(subKey)), &lossy) : std::string();
    // A name that does not convert cannot name a key of ours.
    return OpenKey(key, lossy ? std::nullopt : std::optional<std::string>(name), result);
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    return QueryValue(key, AnsiToUtf8(valueName ? valueName : ""), reserved, type, data, size, true);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    return QueryValue(key, WideToUtf8Z(valueName), reserved, type, data, size, false);
}

LONG RegCloseKey(HKEY key)
{
    for (const Root& r : kRoots)
        if (r.key == key)
            return ERROR_SUCCESS;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A handle already closed, or dropped by ResetRegistry, gives ERROR_INVALID_HANDLE.
    return s.handles.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

bool RegistryCreateKey(const char* rootAndPath)
{
    std::optional<std::string> path = ParseRootAndPath(rootAndPath);
    if (!path)
        return false;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only this path is stored; its parents exist through it by way of Exists.
    s.created.insert(*path);
    return true;
}

bool RegistrySetRaw(const char* rootAndPath, const char* valueName, DWORD type, const void* data, size_t size)
{
    std::optional<std::string> path = ParseRootAndPath(rootAndPath);
    // The size must fit the DWORD that QueryValue reports.
    if (!path || (size && !data) || size > 0xFFFFFFFFu)
        return false;
    Value v;
    v.type = type;
    if (size)
        v.data.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A value of the same folded name is replaced; a null name sets the default value.
    s.values[*path][Fold(valueName ? valueName : "")] = std::move(v);
    return true;
}

bool RegistrySetString(const char* rootAndPath, const char* valueName, const char* utf8, DWORD type)
{
    std::u16string wide = Utf8ToWide(utf8 ? utf8 : "");
    // The zero unit is stored with the text, so "ab" becomes 6 bytes.
    wide.push_back(u'\0');
    return RegistrySetRaw(rootAndPath, valueName, type, wide.data(), wide.size() * sizeof(char16_t));
}

bool RegistrySetDword(const char* rootAndPath, const char* valueName, DWORD value)
{
    return RegistrySetRaw(rootAndPath, valueName, REG_DWORD, &value, sizeof(value));
}

bool RegistryDeleteValue(const char* rootAndPath, const char* valueName)
{
    std::optional<std::string> path = ParseRootAndPath(rootAndPath);
    if (!path)
        return false;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto k = s.values.find(*path);
    // False when the key holds no values at all, or none of this name.
    if (k == s.values.end() || !k->second.erase(Fold(valueName ? valueName : "")))
        return false;
    // The key itself stays.
    if (k->second.empty())
    {
        s.values.erase(k);
        s.created.insert(*path);
    }
    return true;
}

bool RegistryDeleteKey(const char* rootAndPath)
{
    std::optional<std::string> path = ParseRootAndPath(rootAndPath);
    // A bare root cannot be deleted.
    if (!path || path->find('\\') == std::string::npos)
        return false;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.Exists(*path))
        return false;
    std::string prefix = *path + "\\";
    // The key itself, or any path below it.
    auto under = [&](const std::string& p) { return p == *path || p.compare(0, prefix.size(), prefix) == 0; };
    for (auto it = s.created.begin(); it != s.created.end();)
        it = under(*it) ? s.created.erase(it) : std::next(it);
    for (auto it = s.values.begin(); it != s.values.end();)
        it = under(it->first) ? s.values.erase(it) : std::next(it);
    // The parent stays, even when it existed only through this key.
    std::string parent = path->substr(0, path->rfind('\\'));
    // A parent that is a bare root is not stored: deleting "HKCU\\A\\B" stores "HKCU\\A", deleting
    // "HKCU\\A" stores nothing.
    if (parent.find('\\') != std::string::npos)
        s.created.insert(parent);
    return true;
}

void ResetRegistry()
{
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.created.clear();
    s.values.clear();
    // nextHandle is kept, so handles from before the reset cannot name new keys.
    s.handles.clear();
}

int RegistryOpenHandleCount()
{
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return (int)s.handles.size();
}
