// The header stands alone, and its flag bits sit where stored records expect them.
#include "platform/nvapi/nvapi.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Copies four bytes starting at a byte offset inside v, so a test can read the word that holds a
// struct's bit-fields without depending on their declared types.
template <class T>
uint32_t WordAt(const T& v, size_t offset)
{
    uint32_t w;
    // memcpy rather than a pointer cast, so an offset that is not 4-aligned is still read
    // correctly.
    memcpy(&w, reinterpret_cast<const char*>(&v) + offset, 4);
    return w;
}

TEST(NvApiHeader, FlagBitsSitAtTheirBitNumbers)
{
    NV_GPU_DISPLAYIDS ids = {};
    ids.isActive = ids.isOSVisible = ids.isConnected = ids.isPhysicallyConnected = 1;
    EXPECT_EQ(WordAt(ids, 12), (1u << 2) | (1u << 4) | (1u << 6) | (1u << 17));

    NV_MOSAIC_GRID_TOPO_V2 grid = {};
    grid.driverReloadAllowed = 1;
    EXPECT_EQ(WordAt(grid, 16), 1u << 3);
    // Cleared first so the word at offset 16 shows only applyWithBezelCorrect's bit, not
    // driverReloadAllowed's.
    grid = {};
    grid.applyWithBezelCorrect = 1;
    EXPECT_EQ(WordAt(grid, 16), 1u);

    NV_DISPLAYCONFIG_PATH_INFO_V2 path = {};
    path.IsNonNVIDIAAdapter = 1;
    EXPECT_EQ(WordAt(path, 32), 1u);

    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1 mode = {};
    mode.bGDIPrimary = 1;
    EXPECT_EQ(WordAt(mode, 28), 1u);
}

}  // namespace
