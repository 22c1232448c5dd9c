/*
 * Tests CRecordArray, a block of fixed-size records that tracks element size, record capacity,
 * byte capacity and count, and CTextBuffer, a byte array holding zero-terminated text. Every
 * allocation passes through the hook installed by SetRecordAllocHook, which the tests use to
 * record requested sizes or to refuse them. A record type with a free InitRecord function has it
 * run on each new slot, and RecordCtorOf finds it. Failure tests take a Snapshot of the header and
 * records first and check afterwards that nothing changed.
 */
#include "engine/RecordArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// A record type with an initialisation routine, found by the array through InitRecord.
struct Probe
{
    int32_t order; // which construction filled the slot
    // Set to 0x5A5A by InitRecord, showing that a slot was constructed.
    int32_t marker;
};
// Counts InitRecord calls; it is reset in SetUp and again inside tests before each counted step.
static int32_t g_constructed = 0;
// Numbers slots in construction order, so a slot's order tells which construction filled it.
void InitRecord(Probe* p)
{
    p->order = g_constructed++;
    p->marker = 0x5A5A;
}

// Plain has no InitRecord, so the array constructs nothing for it.
struct Plain
{
    int32_t v;
};

namespace
{
// Fails every allocation while set.
int g_failedAllocs = 0;
// Counts each refused request, so tests can check how many allocations were attempted.
bool FailAlloc(uint64_t)
{
    ++g_failedAllocs;
    return false;
}

class RecordArrayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_constructed = 0;
        g_failedAllocs = 0;
        InitRecordArray<Probe>(probes_);
        InitRecordArray<uint32_t>(values_);
    }
    void TearDown() override
    {
        // The hook is removed so the refusals and recorders installed by one test do not reach the
        // next.
        SetRecordAllocHook(nullptr);
        Release(probes_);
        Release(values_);
    }
    // Appends the values 100, 101, and so on, so position i holds 100 + i.
    void Fill(CRecordArray& a, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_TRUE(AppendRecord(a, 100 + i));
    }
    CRecordArray probes_;
    CRecordArray values_;
};

// The header fields plus a copy of the first count records.
struct Snapshot
{
    uint64_t elementSize, capacity, byteCapacity, count;
    void* data;
    std::vector<unsigned char> bytes;
};

Snapshot Take(const CRecordArray& a)
{
    Snapshot s{a.elementSize, a.capacity, a.byteCapacity, a.count, a.data, {}};
    if (a.data)
        s.bytes.assign(static_cast<unsigned char*>(a.data),
                       static_cast<unsigned char*>(a.data) + a.count * a.elementSize);
    return s;
}

// Also compares the block address, so a failure that swapped in a new block with equal contents
// still shows up.
void ExpectSame(const CRecordArray& a, const Snapshot& s)
{
    EXPECT_EQ(a.elementSize, s.elementSize);
    EXPECT_EQ(a.data, s.data);
    EXPECT_EQ(a.capacity, s.capacity);
    EXPECT_EQ(a.byteCapacity, s.byteCapacity);
    EXPECT_EQ(a.count, s.count);
    if (a.data)
    {
        EXPECT_EQ(0, std::memcmp(a.data, s.bytes.data(), s.bytes.size()));
    }
}
} // namespace

// Reserve 0 frees the block and empties the array but keeps elementSize, so AppendRecord can grow
// it again from nothing to five slots.
TEST_F(RecordArrayTest, ReserveZeroReleasesAndArrayIsUsableAgain)
{
    Fill(values_, 7);
    ASSERT_TRUE(Reserve<uint32_t>(values_, 0));
    EXPECT_EQ(values_.data, nullptr);
    EXPECT_EQ(values_.count, 0u);
    EXPECT_EQ(values_.capacity, 0u);
    EXPECT_EQ(values_.byteCapacity, 0u);
    EXPECT_EQ(values_.elementSize, 4u);
    ASSERT_TRUE(AppendRecord<uint32_t>(values_, 9));
    EXPECT_EQ(values_.count, 1u);
    EXPECT_EQ(values_.capacity, 5u);
    EXPECT_EQ(*RecordAt<uint32_t>(values_, 0), 9u);

    Release(values_);
    EXPECT_EQ(values_.elementSize, 4u);
    EXPECT_EQ(values_.data, nullptr);
    Release(values_); // twice is harmless
}

// Reserving fewer records than count drops the tail: 7 records become 3, with capacity 3 and 3 * 4
// = 12 bytes.
TEST_F(RecordArrayTest, ReserveKeepsLeadingRecordsAndSizesExactly)
{
    Fill(values_, 7);
    ASSERT_TRUE(Reserve<uint32_t>(values_, 3));
    EXPECT_EQ(values_.count, 3u);
    EXPECT_EQ(values_.capacity, 3u);
    EXPECT_EQ(values_.byteCapacity, 12u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(*RecordAt<uint32_t>(values_, i), 100 + i);

    // Same capacity: a fresh block all the same, records kept.
    ASSERT_TRUE(Reserve<uint32_t>(values_, 3));
    EXPECT_EQ(values_.capacity, 3u);
    EXPECT_EQ(values_.count, 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(*RecordAt<uint32_t>(values_, i), 100 + i);

    // Growing: no rounding.
    ASSERT_TRUE(Reserve<uint32_t>(values_, 11));
    EXPECT_EQ(values_.capacity, 11u);
    // 11 records of 4 bytes make 44 bytes, unlike AppendRecord's steps of five records.
    EXPECT_EQ(values_.byteCapacity, 44u);
    EXPECT_EQ(values_.count, 3u);
}

// Fill(4) allocates once for five records, 20 bytes. Reserve 5 then asks for 20 bytes again,
// although capacity is already 5.
TEST_F(RecordArrayTest, SameCapacityStillReplacesTheBlock)
{
    // Observed through the allocator: a block of exactly n records is asked for every time.
    static std::vector<uint64_t> asked;
    asked.clear();
    SetRecordAllocHook([](uint64_t bytes) {
        asked.push_back(bytes);
        return true;
    });
    Fill(values_, 4);
    ASSERT_TRUE(Reserve<uint32_t>(values_, 5));
    EXPECT_EQ(asked, (std::vector<uint64_t>{20, 20}));
    EXPECT_EQ(values_.count, 4u);
}

TEST_F(RecordArrayTest, ConstructorHookRunsOnEveryNewSlotInOrder)
{
    // Reserve constructs every slot up to capacity yet leaves count at 0.
    ASSERT_TRUE(Reserve<Probe>(probes_, 4));
    EXPECT_EQ(g_constructed, 4);
    EXPECT_EQ(probes_.count, 0u);
    for (int32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(RecordAt<Probe>(probes_, i)->order, i);
        EXPECT_EQ(RecordAt<Probe>(probes_, i)->marker, 0x5A5A);
    }

    // Kept records overwrite their constructed slots; the rest stay constructed.
    const Probe mine{-7, 1};
    ASSERT_TRUE(AppendRecord(probes_, mine));
    ASSERT_TRUE(AppendRecord(probes_, mine));
    g_constructed = 0;
    // All six slots are constructed afresh, then the two kept records are copied over slots 0 and
    // 1; slot 2 shows order 2 from the new construction.
    ASSERT_TRUE(Reserve<Probe>(probes_, 6));
    EXPECT_EQ(g_constructed, 6);
    EXPECT_EQ(RecordAt<Probe>(probes_, 1)->order, -7);
    EXPECT_EQ(RecordAt<Probe>(probes_, 2)->order, 2);
    EXPECT_EQ(RecordAt<Probe>(probes_, 5)->marker, 0x5A5A);

    // keep = false: nothing kept, every slot freshly constructed.
    g_constructed = 0;
    // Without keeping, count drops to 0 even though two records existed, and the block is sized to
    // exactly 3 records.
    ASSERT_TRUE(Reserve<Probe>(probes_, 3, false));
    EXPECT_EQ(probes_.count, 0u);
    EXPECT_EQ(probes_.capacity, 3u);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(RecordAt<Probe>(probes_, i)->order, i);

    // Growth through AppendRecord constructs too; a type without InitRecord gets no hook.
    EXPECT_NE(RecordCtorOf<Probe>(), nullptr);
    EXPECT_EQ(RecordCtorOf<Plain>(), nullptr);
    EXPECT_EQ(RecordCtorOf<uint32_t>(), nullptr);
}

// The first append constructs all five new slots, then copies the record into slot 0. The sixth
// append grows the array to ten, and slot 6 stays merely constructed.
TEST_F(RecordArrayTest, AppendRecordGrowsByFive)
{
    const Probe p{42, 42};
    ASSERT_TRUE(AppendRecord(probes_, p));
    EXPECT_EQ(probes_.capacity, 5u);
    EXPECT_EQ(probes_.count, 1u);
    EXPECT_EQ(g_constructed, 5);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(AppendRecord(probes_, p));
    EXPECT_EQ(probes_.capacity, 5u);
    ASSERT_TRUE(AppendRecord(probes_, p));
    EXPECT_EQ(probes_.capacity, 10u);
    EXPECT_EQ(probes_.byteCapacity, 10 * sizeof(Probe));
    EXPECT_EQ(probes_.count, 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(RecordAt<Probe>(probes_, i)->order, 42);
    EXPECT_EQ(RecordAt<Probe>(probes_, 6)->marker, 0x5A5A);
}

// The appended value lives in the very block being replaced, yet it still arrives as 102 after the
// re-allocation.
TEST_F(RecordArrayTest, AppendingARecordOfTheArrayItselfSurvivesGrowth)
{
    Fill(values_, 5); // full: the next append re-allocates
    ASSERT_TRUE(AppendRecord(values_, *RecordAt<uint32_t>(values_, 2)));
    EXPECT_EQ(values_.count, 6u);
    EXPECT_EQ(*RecordAt<uint32_t>(values_, 5), 102u);
}

// Three operations that each need a new block are refused: an append to a full array, a grow, and
// a shrink without keeping. Each leaves header, block and records untouched, and the hook sees one
// request per operation.
TEST_F(RecordArrayTest, FailedReallocationLeavesTheArrayAsItWas)
{
    Fill(values_, 5);
    const Snapshot before = Take(values_);
    SetRecordAllocHook(FailAlloc);
    EXPECT_FALSE(AppendRecord<uint32_t>(values_, 1));
    ExpectSame(values_, before);
    EXPECT_FALSE(Reserve<uint32_t>(values_, 50));
    ExpectSame(values_, before);
    EXPECT_FALSE(Reserve<uint32_t>(values_, 2, false));
    ExpectSame(values_, before);
    EXPECT_EQ(g_failedAllocs, 3);
    SetRecordAllocHook(nullptr);
    // Once the hook is removed, the same append succeeds.
    EXPECT_TRUE(AppendRecord<uint32_t>(values_, 1));
    EXPECT_EQ(values_.count, 6u);
}

// A refused first allocation leaves no block, keeps elementSize, and runs no InitRecord.
TEST_F(RecordArrayTest, FailedFirstAllocationLeavesNoBlock)
{
    SetRecordAllocHook(FailAlloc);
    EXPECT_FALSE(Reserve<Probe>(probes_, 4));
    EXPECT_EQ(probes_.data, nullptr);
    EXPECT_EQ(probes_.capacity, 0u);
    EXPECT_EQ(probes_.byteCapacity, 0u);
    EXPECT_EQ(probes_.count, 0u);
    EXPECT_EQ(probes_.elementSize, sizeof(Probe));
    EXPECT_EQ(g_constructed, 0);
    EXPECT_FALSE(AppendRecord(probes_, Probe{}));
    EXPECT_EQ(probes_.count, 0u);
}

// UINT64_MAX / 2 times 4 bytes passes 64 bits, and UINT64_MAX / 4 + 1 times 4 is exactly 2^64.
// UINT64_MAX / 8 times 4 fits but cannot be allocated. All three fail with the array left as it
// was.
TEST_F(RecordArrayTest, OverflowingSizeFails)
{
    Fill(values_, 3);
    const Snapshot before = Take(values_);
    EXPECT_FALSE(Reserve<uint32_t>(values_, UINT64_MAX / 2)); // n * 4 overflows 64 bits
    ExpectSame(values_, before);
    EXPECT_FALSE(Reserve<uint32_t>(values_, UINT64_MAX / 4 + 1));
    ExpectSame(values_, before);
    // Not an overflow, just too much: fails the same way.
    EXPECT_FALSE(Reserve<uint32_t>(values_, UINT64_MAX / 8));
    ExpectSame(values_, before);

    CRecordArray empty;
    InitRecordArray<Probe>(empty);
    // On an empty Probe array the failure leaves no block and no constructed slot.
    EXPECT_FALSE(Reserve<Probe>(empty, UINT64_MAX / 3));
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.capacity, 0u);
    EXPECT_EQ(g_constructed, 0);
}

// PushPointer appends to an array of void*, growing it by five slots at a time and setting each
// new slot to null.
TEST_F(RecordArrayTest, PushPointerNullsTheNewSlots)
{
    CRecordArray ptrs;
    InitRecordArray<void*>(ptrs);
    ASSERT_TRUE(Reserve<void*>(ptrs, 0));
    int x = 0;
    ASSERT_TRUE(PushPointer(ptrs, &x));
    EXPECT_EQ(ptrs.capacity, 5u);
    EXPECT_EQ(ptrs.count, 1u);
    void** slots = static_cast<void**>(ptrs.data);
    EXPECT_EQ(slots[0], &x);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(slots[i], nullptr) << i;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(PushPointer(ptrs, &x));
    slots = static_cast<void**>(ptrs.data);
    EXPECT_EQ(ptrs.capacity, 10u);
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(slots[i], nullptr) << i;

    SetRecordAllocHook(FailAlloc);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(PushPointer(ptrs, nullptr)); // fits: no allocation
    // Ten pointers fill all ten slots. The next push needs a new block, is refused, and count
    // stays at 10.
    EXPECT_FALSE(PushPointer(ptrs, &x));
    EXPECT_EQ(ptrs.count, 10u);
    SetRecordAllocHook(nullptr);
    Release(ptrs);

    // An array of some other record size is no pointer array.
    EXPECT_FALSE(PushPointer(values_, &x));
}

// Assign into an empty target allocates exactly the source's count and copies the 7 * 4 = 28
// bytes.
TEST_F(RecordArrayTest, AssignCopiesRecords)
{
    Fill(values_, 7);
    CRecordArray target;
    InitRecordArray<uint32_t>(target);
    ASSERT_TRUE(Assign(target, values_));
    EXPECT_EQ(target.count, 7u);
    EXPECT_EQ(target.capacity, 7u);
    EXPECT_NE(target.data, values_.data);
    EXPECT_EQ(0, std::memcmp(target.data, values_.data, 28));

    // Enough capacity: the block stays.
    void* block = target.data;
    // Shrinking the source to 2 records lets the copy fit the target's 7 slots, so the target
    // keeps its block.
    ASSERT_TRUE(Reserve<uint32_t>(values_, 2));
    ASSERT_TRUE(Assign(target, values_));
    EXPECT_EQ(target.data, block);
    EXPECT_EQ(target.count, 2u);
    EXPECT_EQ(target.capacity, 7u);

    // Empty source: count 0, block kept.
    CRecordArray empty;
    InitRecordArray<uint32_t>(empty);
    ASSERT_TRUE(Assign(target, empty));
    EXPECT_EQ(target.count, 0u);
    EXPECT_EQ(target.data, block);

    // Onto itself: nothing changes.
    ASSERT_TRUE(Reserve<uint32_t>(values_, 5));
    // Self-assignment leaves count at 2, even though capacity grew to 5.
    ASSERT_TRUE(Assign(values_, values_));
    EXPECT_EQ(values_.count, 2u);
    Release(target);
}

// A source with a different element size is refused, and the target is left untouched.
TEST_F(RecordArrayTest, AssignRefusesMismatchAndFailedAllocation)
{
    Fill(values_, 3);
    const Snapshot before = Take(probes_);
    EXPECT_FALSE(Assign(probes_, values_));
    ExpectSame(probes_, before);

    // A target with a block keeps it on failure...
    CRecordArray target;
    InitRecordArray<uint32_t>(target);
    ASSERT_TRUE(AppendRecord<uint32_t>(target, 1));
    // The target holds one record in a block of two. The source now holds six, so Assign needs a
    // new block, and the hook refuses it.
    ASSERT_TRUE(Reserve<uint32_t>(target, 2));
    Fill(values_, 3);
    const Snapshot t = Take(target);
    SetRecordAllocHook(FailAlloc);
    EXPECT_FALSE(Assign(target, values_));
    ExpectSame(target, t);
    SetRecordAllocHook(nullptr);
    Release(target);

    // ...one without a block stays empty.
    SetRecordAllocHook(FailAlloc);
    // After Release the target has no block; a refused Assign leaves it empty with its element
    // size kept.
    EXPECT_FALSE(Assign(target, values_));
    EXPECT_EQ(target.data, nullptr);
    EXPECT_EQ(target.count, 0u);
    EXPECT_EQ(target.capacity, 0u);
    EXPECT_EQ(target.elementSize, 4u);
}

namespace
{
// Each test starts with a fresh text buffer and releases it afterwards.
class TextBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InitTextBuffer(b_);
    }
    void TearDown() override
    {
        SetRecordAllocHook(nullptr);
        Release(b_);
    }
    CTextBuffer b_;
};
} // namespace

// Growth is at least 1024 bytes: even an empty text grows count to 1024, with capacity ending at
// 1029 here. Later short appends fit with no further growth.
TEST_F(TextBufferTest, EmptyTextGrowsBy1024)
{
    ASSERT_TRUE(Append(b_, ""));
    EXPECT_EQ(b_.count, 1024u);
    EXPECT_EQ(b_.capacity, 1029u);
    EXPECT_STREQ(TextOf(b_), "");
    EXPECT_EQ(TextLength(b_), 0u);
    ASSERT_TRUE(Append(b_, "INFORMATION: "));
    ASSERT_TRUE(Append(b_, "done\r\n"));
    EXPECT_STREQ(TextOf(b_), "INFORMATION: done\r\n");
    EXPECT_EQ(b_.count, 1024u);
}

// A text longer than 1024 grows count by its length plus one for the zero, so 2000 characters give
// 2001. One more byte then grows count by 1024, to 3025.
TEST_F(TextBufferTest, LongTextGrowsByItsLengthPlusOne)
{
    const std::string t(2000, 'a');
    ASSERT_TRUE(Append(b_, t.c_str()));
    EXPECT_EQ(b_.count, 2001u);
    EXPECT_EQ(TextOf(b_), t);
    ASSERT_TRUE(Append(b_, "b"));
    EXPECT_EQ(b_.count, 3025u);
    EXPECT_EQ(TextLength(b_), 2001u);
}

// 1000 + 23 characters plus the zero fill 1024 exactly, so there is no growth. 1000 + 24
// characters need 1025 bytes and grow count to 2048.
TEST_F(TextBufferTest, ExactFitDoesNotGrow)
{
    const std::string thousand(1000, 'x');
    ASSERT_TRUE(Append(b_, thousand.c_str()));
    ASSERT_EQ(b_.count, 1024u);
    const std::string t23(23, 'y');
    ASSERT_TRUE(Append(b_, t23.c_str()));
    EXPECT_EQ(b_.count, 1024u);
    EXPECT_EQ(TextLength(b_), 1023u);

    Release(b_);
    ASSERT_TRUE(Append(b_, thousand.c_str()));
    const std::string t24(24, 'z');
    ASSERT_TRUE(Append(b_, t24.c_str()));
    EXPECT_EQ(b_.count, 2048u);
    EXPECT_EQ(TextOf(b_), thousand + t24);
}

TEST_F(TextBufferTest, CountZeroEmptiesTheText)
{
    ASSERT_TRUE(Append(b_, "old report text"));
    // Count 0 makes the text empty without freeing the block; the next append sets count back to
    // 1024 in the same block.
    b_.count = 0;
    EXPECT_STREQ(TextOf(b_), "");
    EXPECT_EQ(TextLength(b_), 0u);
    void* block = b_.data;
    ASSERT_TRUE(Append(b_, "new"));
    EXPECT_STREQ(TextOf(b_), "new");
    EXPECT_EQ(b_.data, block); // capacity was enough
    EXPECT_EQ(b_.count, 1024u);
}

TEST_F(TextBufferTest, FailedGrowthLeavesTheBufferUnchanged)
{
    // 1020 + 3 characters still fit in 1024 bytes. Five more need growth, which is refused without
    // writing any of them.
    ASSERT_TRUE(Append(b_, std::string(1020, 'q').c_str()));
    const Snapshot before = Take(b_);
    SetRecordAllocHook(FailAlloc);
    EXPECT_TRUE(Append(b_, "abc")); // still fits
    EXPECT_FALSE(Append(b_, "defgh"));
    EXPECT_EQ(b_.count, before.count);
    EXPECT_EQ(b_.data, before.data);
    EXPECT_EQ(TextLength(b_), 1023u);
    SetRecordAllocHook(nullptr);
    ASSERT_TRUE(Append(b_, "defgh"));
    EXPECT_EQ(TextLength(b_), 1028u);
}

// 700 + 700 characters exceed 1024, so the buffer grows while its own text is the source; the
// result is still the text twice. A null text is refused.
TEST_F(TextBufferTest, AppendingItsOwnTextSurvivesGrowth)
{
    const std::string t(700, 'r');
    ASSERT_TRUE(Append(b_, t.c_str()));
    ASSERT_TRUE(Append(b_, TextOf(b_)));
    EXPECT_EQ(TextOf(b_), t + t);
    EXPECT_FALSE(Append(b_, nullptr));
}

TEST_F(TextBufferTest, RawBytesWithoutZeroAreTreatedAsText)
{
    // A byte buffer filled to its count with no zero: the text is the whole area.
    ASSERT_TRUE(Reserve(b_, 8));
    std::memcpy(b_.data, "ABCDEFGH", 8);
    b_.count = 8;
    // With no zero inside count, the length is count itself, 8. Appending then grows count by
    // 1024, to 8 + 1024.
    EXPECT_EQ(TextLength(b_), 8u);
    ASSERT_TRUE(Append(b_, "!"));
    EXPECT_STREQ(TextOf(b_), "ABCDEFGH!");
    EXPECT_EQ(b_.count, 8u + 1024u);
}
