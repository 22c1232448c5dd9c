// Scratch files of the fuzz targets that hand their input to the readers as files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzfiles
{
inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The scratch paths are ASCII, so each byte is one UTF-16 unit.
inline std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// A target's scratch folder under /tmp and the fixed file names in it.
struct Scratch
{
    std::string dir;
    std::string files[2];
};

inline Scratch g_scratch;

// The files after each input.
inline void RemoveScratchFiles()
{
    for (const std::string& f : g_scratch.files)
        if (!f.empty())
            std::remove(f.c_str());
}

// The folder at the end of the run.
inline void RemoveScratch()
{
    RemoveScratchFiles();
    rmdir(g_scratch.dir.c_str());
}

// Makes /tmp/marlix-fuzz-NAME-XXXXXX, names FIRST (and SECOND) in it and removes them all at exit;
// false when the folder cannot be made.
inline bool MakeScratch(const char* name, const char* first, const char* second = nullptr)
{
    std::string tmpl = std::string("/tmp/marlix-fuzz-") + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return false;
    g_scratch.dir = tmpl;
    g_scratch.files[0] = tmpl + "/" + first;
    if (second)
        g_scratch.files[1] = tmpl + "/" + second;
    std::atexit(RemoveScratch);
    return true;
}
} // namespace fuzzfiles
