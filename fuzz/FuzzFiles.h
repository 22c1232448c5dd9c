// Scratch files of the fuzz targets that hand their input to the readers as files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
} // namespace fuzzfiles
