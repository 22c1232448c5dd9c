#include "platform/win/LargeBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace
{
constexpr size_t kMB = size_t(1) << 20;

// The VmFlags line of the mapping that holds p, from /proc/self/smaps; empty when none holds it.
std::string VmFlagsAt(const void* p)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line))
    {
        uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' '))
        {
            inside = lo <= a && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

bool HasFlag(const std::string& vmFlags, const char* flag)
{
    std::istringstream words(vmFlags);
    std::string w;
    while (words >> w)
        if (w == flag)
            return true;
    return false;
}

// Small blocks are the allocator's own; from 4 MB on a block starts on a 2 MB boundary. Every
// block is usable to its last byte and goes back through std::free.
TEST(LargeBlock, AlignedFromFourMegabytesAndFreedWithFree)
{
    const struct
    {
        size_t bytes;
        bool aligned;
    } cases[] = {{0, false},      {1, false},          {4 * kMB - 1, false},
                 {4 * kMB, true}, {4 * kMB + 1, true}, {36864000, true}}; // a 1920 x 1200 warp part
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        auto* p = static_cast<unsigned char*>(AllocLargeBlock(c.bytes));
        if (c.bytes == 0)
        {
            std::free(p); // whatever malloc(0) gives
            continue;
        }
        ASSERT_NE(p, nullptr);
        if (c.aligned)
        {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMB), 0u);
        }
        std::memset(p, 0xA5, c.bytes);
        EXPECT_EQ(p[c.bytes - 1], 0xA5);
        std::free(p);
    }
}

// The block is advised for huge pages where the kernel has them: its mapping carries the flag.
TEST(LargeBlock, LargeBlocksAreAdvisedForHugePages)
{
    struct stat st;
    if (stat("/sys/kernel/mm/transparent_hugepage", &st) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    void* big = AllocLargeBlock(9 * kMB);
    void* small = AllocLargeBlock(64 * 1024);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    const std::string bigFlags = VmFlagsAt(static_cast<char*>(big) + 9 * kMB - 1);
    ASSERT_FALSE(bigFlags.empty());
    EXPECT_TRUE(HasFlag(bigFlags, "hg")) << bigFlags;
    EXPECT_FALSE(HasFlag(VmFlagsAt(small), "hg"));
    std::free(big);
    std::free(small);
}
} // namespace
