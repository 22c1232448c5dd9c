/*
 * Keeps growable arrays of fixed-size records that are copied byte by byte, plus a text buffer
 * built on a byte array. ReserveRecords is the one place that replaces a block; it gets memory
 * from AllocBlock, which asks the optional test hook and refuses sizes above 2^40 bytes.
 * AppendRecordRaw and PushPointer grow a full array by five slots. Append grows text by at least
 * 1024 bytes. Both append paths first check whether their input lies inside the array's own block,
 * and find it again after a growth.
 */
#include "engine/RecordArray.h"

#include "platform/win/LargeBlock.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace
{
// Set by SetRecordAllocHook; while null, AllocBlock asks no one before allocating.
RecordAllocHook g_allocHook = nullptr;
constexpr uint64_t kMaxBlockBytes = uint64_t(1) << 40;

void* AllocBlock(uint64_t bytes)
{
    if (g_allocHook && !g_allocHook(bytes))
        return nullptr;
    // Far beyond any block this tool needs: such sizes come from overflow or damaged input and
    // fail here as they would in the allocator (which some run-times abort on instead).
    if (bytes > kMaxBlockBytes)
        return nullptr;
    // A request for zero bytes still asks for one byte, so a successful call always returns a
    // block.
    return AllocLargeBlock(bytes ? static_cast<size_t>(bytes) : 1);
}

uint64_t BlockBytes(uint64_t n, uint64_t elementSize)
{
    // Saturates instead of wrapping: n = 2^62 with 8-byte records would wrap, so the maximum is
    // returned, and AllocBlock then refuses it under its 2^40 cap.
    if (elementSize != 0 && n > std::numeric_limits<uint64_t>::max() / elementSize)
        return std::numeric_limits<uint64_t>::max();
    return n * elementSize;
}
} // namespace

void SetRecordAllocHook(RecordAllocHook hook)
{
    g_allocHook = hook;
}

void InitRecordArray(CRecordArray& a, uint64_t elementSize)
{
    a.elementSize = elementSize;
    a.data = nullptr;
    a.capacity = 0;
    a.byteCapacity = 0;
    a.count = 0;
}

void InitTextBuffer(CTextBuffer& b)
{
    InitRecordArray(b, 1);
}

bool ReserveRecords(CRecordArray& a, uint64_t n, bool keep, RecordCtor ctor)
{
    // Zero slots means no block at all, and this counts as success.
    if (n == 0)
    {
        Release(a);
        return true;
    }
    const uint64_t bytes = BlockBytes(n, a.elementSize);
    void* block = AllocBlock(bytes);
    // The constructor runs on all n slots, kept ones included; the copy below then overwrites the
    // kept slots with their old bytes.
    if (block && ctor)
    {
        char* p = static_cast<char*>(block);
        for (uint64_t i = 0; i < n; ++i)
            ctor(p + i * a.elementSize);
    }
    if (a.data)
    {
        // On failure an existing array is left exactly as it was; its data, count and capacity are
        // not touched.
        if (!block)
            return false;
        if (keep)
        {
            // Keeps min(count, n) records: shrinking 10 records to 4 slots keeps the first 4.
            const uint64_t kept = a.count < n ? a.count : n;
            if (kept)
                std::memcpy(block, a.data, static_cast<size_t>(kept * a.elementSize));
            a.count = kept;
        }
        else
        {
            a.count = 0;
        }
        std::free(a.data);
    }
    else
    {
        a.count = 0;
        if (!block)
        {
            a.data = nullptr;
            a.capacity = 0;
            a.byteCapacity = 0;
            return false;
        }
    }
    a.data = block;
    a.capacity = n;
    a.byteCapacity = bytes;
    return true;
}

void Release(CRecordArray& a)
{
    std::free(a.data);
    a.data = nullptr;
    a.capacity = 0;
    a.byteCapacity = 0;
    a.count = 0;
}

bool Assign(CRecordArray& target, const CRecordArray& source)
{
    if (target.elementSize != source.elementSize)
        return false;
    // Grows only when the records do not fit, and then to exactly source.count slots; otherwise
    // the existing block is reused as it is.
    if (target.capacity < source.count)
    {
        const uint64_t bytes = BlockBytes(source.count, source.elementSize);
        void* block = AllocBlock(bytes);
        if (!block)
        {
            if (!target.data)
            {
                target.capacity = 0;
                target.byteCapacity = 0;
                target.count = 0;
            }
            return false;
        }
        std::free(target.data);
        target.data = block;
        target.capacity = source.count;
        target.byteCapacity = bytes;
        target.count = 0;
    }
    // Copying from the same block would be a self-assignment, so the bytes are left in place and
    // only the count is set.
    if (source.count && target.data != source.data)
        std::memcpy(target.data, source.data, static_cast<size_t>(source.count * source.elementSize));
    target.count = source.count;
    return true;
}

// Offset of p inside the block's first `bytes` bytes, or -1: a record or text taken from the array
// itself must be found again after a growth has freed the old block.
static int64_t OffsetInBlock(const CRecordArray& a, const void* p, uint64_t bytes)
{
    const char* base = static_cast<const char*>(a.data);
    const char* q = static_cast<const char*>(p);
    // std::less gives a total order even for pointers into unrelated blocks, where a plain <
    // comparison is unspecified.
    if (!base || std::less<const char*>()(q, base) || !std::less<const char*>()(q, base + bytes))
        return -1;
    return q - base;
}

bool AppendRecordRaw(CRecordArray& a, const void* record, RecordCtor ctor)
{
    // A full array of 10 records reserves 15 slots; record is looked up only within the 10 used
    // records, since those are the bytes the growth copies.
    if (a.count >= a.capacity)
    {
        const int64_t own = OffsetInBlock(a, record, a.count * a.elementSize);
        if (!ReserveRecords(a, a.count + 5, true, ctor))
            return false;
        if (own >= 0)
            record = static_cast<const char*>(a.data) + own;
    }
    std::memcpy(static_cast<char*>(a.data) + a.count * a.elementSize, record, static_cast<size_t>(a.elementSize));
    ++a.count;
    return true;
}

bool PushPointer(CRecordArray& a, void* p)
{
    // Only arrays whose element size equals a pointer's can hold pointers.
    if (a.elementSize != sizeof(void*))
        return false;
    if (a.count >= a.capacity)
    {
        const uint64_t oldCount = a.count;
        if (!ReserveRecords(a, a.count + 5, true, nullptr))
            return false;
        void** slots = static_cast<void**>(a.data);
        // Slots added by the growth start as null pointers, from the old count up to the new
        // capacity.
        for (uint64_t i = oldCount; i < a.capacity; ++i)
            slots[i] = nullptr;
    }
    static_cast<void**>(a.data)[a.count++] = p;
    return true;
}

size_t TextLength(const CTextBuffer& b)
{
    if (b.count == 0 || !b.data)
        return 0;
    const char* s = static_cast<const char*>(b.data);
    // The text ends at the first zero within count bytes, or at count when there is none.
    const void* z = std::memchr(s, 0, static_cast<size_t>(b.count));
    return z ? static_cast<size_t>(static_cast<const char*>(z) - s) : static_cast<size_t>(b.count);
}

const char* TextOf(const CTextBuffer& b)
{
    if (b.count == 0 || !b.data)
        return "";
    return static_cast<const char*>(b.data);
}

bool Append(CTextBuffer& b, const char* text)
{
    if (!text)
        return false;
    if (OffsetInBlock(b, text, b.byteCapacity) >= 0)
    {
        // Text from the buffer itself: a growth would free it under us, so append a copy.
        const size_t n = std::strlen(text) + 1;
        char* copy = static_cast<char*>(std::malloc(n));
        if (!copy)
            return false;
        std::memcpy(copy, text, n);
        const bool ok = Append(b, copy);
        std::free(copy);
        return ok;
    }
    const uint64_t len = std::strlen(text);
    const uint64_t pos = TextLength(b);
    // The text and its terminator need pos + len + 1 bytes within count. With count 1024, 1000
    // bytes of text and 30 more to append, 1030 >= 1024, so count becomes 2048, and 2053 slots are
    // reserved if capacity is below 2048.
    if (pos + len >= b.count)
    {
        const uint64_t grow = len + 1 > 1024 ? len + 1 : 1024;
        const uint64_t newSize = b.count + grow;
        if (b.capacity < newSize && !ReserveRecords(b, newSize + 5, true, nullptr))
            return false;
        b.count = newSize;
    }
    // Writes over the old terminator and copies the new one along with the text.
    std::memcpy(static_cast<char*>(b.data) + pos, text, static_cast<size_t>(len + 1));
    return true;
}
