// Memory that runs out while a rig is parsed says nothing about the rig: the failure leaves the
// driver as std::bad_alloc (the program ends on it with its line), no refusal is told or kept for
// a later session, and the same file loads once there is memory again.
#include "platform/nvapi/nvapi.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/RigFixture.h"

namespace {
// Armed, the next allocation of at least this many bytes fails, once.
std::atomic<size_t> g_failFrom{0};
} // namespace

void* operator new(std::size_t n)
{
    size_t from = g_failFrom.load();
    if (from && n >= from && g_failFrom.compare_exchange_strong(from, 0))
        throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using marlix::test::ExampleRig;

class RigMemory : public marlix::test::RigTest
{
protected:
    // The 2 x 2 sample with 100000 stand-in file names "a": 400 kB of text whose array of names
    // takes 16 bytes a name once parsed. The first allocation of 1 MiB or more is that array's
    // growth, not the read of the text.
    static std::string LargeRig()
    {
        std::string rig = ExampleRig("example-2x2.json");
        rig.erase(rig.rfind('}'));
        rig += ", \"platform\": { \"files\": [\"a\"";
        for (int i = 1; i < 100000; ++i)
            rig += ",\"a\"";
        return rig + "] } }\n";
    }
    static constexpr size_t kParseAllocation = size_t(1) << 20;

    // The driver loads the rig from its file (one read), without a refusal.
    void ExpectLoads()
    {
        const int reads = nvsim::RigFileReads();
        ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
        EXPECT_EQ(nvsim::RigFileReads(), reads + 1) << "a verdict of the start was kept";
        EXPECT_EQ(nvsim::LastRigError(), "");
        EXPECT_EQ(State().grids.size(), 1u);
    }
};

TEST_F(RigMemory, OutOfMemoryAtTheStartReadIsNoVerdict)
{
    UseRig(LargeRig());
    g_failFrom = kParseAllocation;
    EXPECT_THROW(nvsim::ApplyRigPlatformOfNextRig(true), std::bad_alloc);
    EXPECT_EQ(g_failFrom.load(), 0u) << "no allocation of the parse failed";
    g_failFrom = 0;
    ExpectLoads();
}

TEST_F(RigMemory, OutOfMemoryAtASessionsReadIsNoRefusal)
{
    UseRig(LargeRig());
    g_failFrom = kParseAllocation;
    EXPECT_THROW(NvAPI_Initialize(), std::bad_alloc);
    EXPECT_EQ(g_failFrom.load(), 0u) << "no allocation of the parse failed";
    g_failFrom = 0;
    EXPECT_FALSE(nvsim::SessionUp());
    EXPECT_EQ(nvsim::LastRigError(), "");
    ExpectLoads();
}

} // namespace
