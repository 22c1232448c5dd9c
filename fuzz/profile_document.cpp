// Arbitrary bytes as a settings file, followed by a list of key writes: the writes made in
// memory and saved once must leave the file that the single-key writes, one file rewrite each,
// leave; and every key must then read the same both ways.
//
// Input: the file's bytes, a 0xFF byte, then three bytes per write (section, key, value; each
// taken modulo its table below).
#include "fuzz/FuzzFiles.h"
#include "platform/win/CodePage.h"
#include "platform/win/Profile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
const char16_t* const kSections[] = {u"common", u"COMMON", u"api", u"a", u" a ", u"", nullptr};
const char16_t* const kKeys[] = {u"tmWait", u"TMWAIT", u"k", u"x", u"bad=key", u" k", nullptr};
const char16_t* const kValues[] = {u"1", u"", u"\"12\"", u"v v", u"two\nlines", nullptr};

template <size_t N> const char16_t* Pick(const char16_t* const (&table)[N], uint8_t b)
{
    return table[b % N];
}

std::string g_folder;

std::string Read(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb"))
    {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

void Put(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!fuzzfiles::MakeScratchFolder("profile", g_folder))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0xFF, size));
    const size_t fileBytes = split ? size_t(split - data) : size;
    const uint8_t* ops = split ? split + 1 : data + size;
    size_t opCount = size_t(data + size - ops) / 3;
    if (opCount > 12)
        opCount = 12;
    if (fileBytes > 4096)
        return 0;
    const std::string single = g_folder + "/single.ini", batch = g_folder + "/batch.ini";
    Put(single, data, fileBytes);
    Put(batch, data, fileBytes);
    const std::u16string wSingle = Utf8ToWide(single), wBatch = Utf8ToWide(batch);

    ProfileDocument doc;
    if (!doc.Load(wBatch.c_str()))
        std::abort();
    for (size_t i = 0; i < opCount; ++i)
    {
        const char16_t* section = Pick(kSections, ops[3 * i]);
        const char16_t* key = Pick(kKeys, ops[3 * i + 1]);
        const char16_t* value = Pick(kValues, ops[3 * i + 2]);
        if (doc.WriteString(section, key, value) != WritePrivateProfileStringW(section, key, value, wSingle.c_str()))
            std::abort();
    }
    if (!doc.Save() || Read(batch) != Read(single))
        std::abort();
    for (const char16_t* section : kSections)
        for (const char16_t* key : kKeys)
        {
            WCHAR a[64], b[64];
            const DWORD na = doc.GetString(section, key, u"-", a, 64);
            const DWORD nb = GetPrivateProfileStringW(section, key, u"-", b, 64, wSingle.c_str());
            if (na != nb || std::memcmp(a, b, (na + 1) * sizeof(WCHAR)) != 0 ||
                doc.GetInt(section, key, -7) != GetPrivateProfileIntW(section, key, -7, wSingle.c_str()))
                std::abort();
        }
    return 0;
}
