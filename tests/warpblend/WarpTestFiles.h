// Temporary folder and file helpers for the warp/blend reader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tools/warpgen/WarpGen.h"

struct TempFolder
{
    marlix::test::ScopedFolder folder{"marlix-wb"};
    std::filesystem::path dir{folder.Dir()};
    std::string Write(const std::string& name, const warpgen::Bytes& bytes) const
    {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(warpgen::WriteFile(path, bytes)) << path;
        return path;
    }
};

inline std::u16string Wide(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// An open file of the given bytes (tmpfile), positioned at its start.
inline FILE* MemoryFile(const warpgen::Bytes& bytes)
{
    FILE* f = std::tmpfile();
    if (f)
    {
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
    }
    return f;
}
