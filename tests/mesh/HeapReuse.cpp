// The heap as the program sets it up for mesh builds: what a build frees stays for the next one,
// and ReturnFreedMemory hands it back when an operation has ended. Its own program, since the set-up
// is the whole process's.
#include "tests/mesh/Holders.h"
#include "tests/mesh/HostileParts.h"
#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace
{
uint64_t ResidentBytes()
{
    unsigned long long size = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(HeapReuse, BuildsKeepToTheRoomOfOneAndItIsHandedBackAtTheEnd)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not the C library's";
#endif
    KeepFreedMemoryForNextBuild();
    constexpr uint64_t kMB = uint64_t(1) << 20;
    meshtest::Image part;
    ASSERT_TRUE(meshtest::MakeHostilePart(part.b, meshtest::kHostileComb, 1920, 1080, 7));
    uint64_t afterFirst = 0;
    for (int build = 0; build < 4; ++build)
    {
        meshtest::Floats floats;
        int32_t status = -1;
        ASSERT_EQ(1, BuildWarpTriangles(floats.a, part.b, true, 50, &status)) << status;
        const uint64_t heap = mallinfo2().arena;
        if (build == 0)
            afterFirst = heap;
        // Aligned large blocks left pieces too small for the next build's: the heap grew by
        // 26 MB at the second build here (and at 4K by about a block at every build).
        EXPECT_LE(heap, afterFirst + 2 * kMB) << "build " << build;
    }
    // Everything the builds took is free now, most of it held by the heap.
    const uint64_t held = ResidentBytes();
    ASSERT_GT(mallinfo2().fordblks, 16 * kMB);
    ReturnFreedMemory();
    EXPECT_LT(ResidentBytes() + 16 * kMB, held);
}
} // namespace
