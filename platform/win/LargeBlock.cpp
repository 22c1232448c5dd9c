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
    // From the allocator as any block: an aligned one (2 MB, or even 64 bytes) is cut from a larger
    // free piece, so the piece it leaves when freed is too small for the next such block, and a
    // heap that keeps freed memory grew by about a block at every mesh build. The whole huge pages
    // inside it are advised, none of a neighbour's.
    void* p = std::malloc(bytes);
    if (p)
    {
        const uintptr_t a = (uintptr_t(p) + kHugePage - 1) / kHugePage * kHugePage;
        const uintptr_t e = (uintptr_t(p) + bytes) / kHugePage * kHugePage;
        if (e > a)
            (void)madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
    }
    return p;
}
