#include "platform/win/LargeBlock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <malloc.h>
#include <vector>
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

// Every block is usable to its last byte, aligned as malloc's, and goes back through std::free.
TEST(LargeBlock, UsableToTheLastByteAndFreedWithFree)
{
    const size_t sizes[] = {0, 1, 4 * kMB - 1, 4 * kMB, 4 * kMB + 1, 36864000}; // a 1920 x 1200 warp part
    for (const size_t bytes : sizes)
    {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(AllocLargeBlock(bytes));
        if (bytes == 0)
        {
            std::free(p); // whatever malloc(0) gives
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        std::memset(p, 0xA5, bytes);
        EXPECT_EQ(p[bytes - 1], 0xA5);
        std::free(p);
    }
}

// With a heap that keeps what is freed (as the program sets it up for mesh builds), rounds that
// take and free the same large blocks, small ones between them, keep to the room of the first
// round: aligned blocks (2 MB or 64 bytes) left pieces that the next round could not use, and
// the heap grew by about a block every round.
TEST(LargeBlock, RoundsOfTheSameBlocksKeepToTheRoomOfOne)
{
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    const size_t sizes[] = {6 * kMB, 32 * kMB, 8 * kMB, 128 * kMB, 8 * kMB, 130 * kMB, 8 * kMB, 5 * kMB};
    size_t afterFirst = 0;
    for (int round = 0; round < 6; ++round)
    {
        std::vector<void*> blocks, small;
        for (const size_t bytes : sizes)
        {
            blocks.push_back(AllocLargeBlock(bytes));
            ASSERT_NE(blocks.back(), nullptr);
            std::memset(blocks.back(), 1, 4096);
            small.push_back(std::malloc(1000 + 10 * size_t(round)));
        }
        for (size_t i = 0; i < blocks.size(); i += 2)
            std::free(blocks[i]);
        for (size_t i = 1; i < blocks.size(); i += 2)
            std::free(blocks[i]);
        for (void* p : small)
            std::free(p);
        const size_t heap = mallinfo2().arena;
        if (round == 0)
            afterFirst = heap;
        EXPECT_LE(heap, afterFirst + 4 * kMB) << "round " << round;
    }
    mallopt(M_MMAP_MAX, 65536);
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
    // Its whole 2 MB pages, the first of them at the first 2 MB boundary inside it.
    const uintptr_t page = (reinterpret_cast<uintptr_t>(big) + 2 * kMB - 1) / (2 * kMB) * (2 * kMB);
    const std::string bigFlags = VmFlagsAt(reinterpret_cast<void*>(page + 4 * kMB - 1));
    ASSERT_FALSE(bigFlags.empty());
    EXPECT_TRUE(HasFlag(bigFlags, "hg")) << bigFlags;
    EXPECT_FALSE(HasFlag(VmFlagsAt(small), "hg"));
    std::free(big);
    std::free(small);
}
} // namespace
