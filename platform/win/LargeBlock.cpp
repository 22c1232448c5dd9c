#include "platform/win/LargeBlock.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace
{
constexpr size_t kHugePage = size_t(2) << 20;
}

void* AllocLargeBlock(size_t bytes)
{
    if (bytes < kLargeBlockBytes)
        return std::malloc(bytes);
    if (bytes > SIZE_MAX - kHugePage)
        return nullptr;
    // Whole huge pages, so the advice covers the block's last page too and no neighbour's.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p)
        (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}
