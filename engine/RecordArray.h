// Growable array of plain records that are copied byte-wise, and the text buffer built on it.
// No constructor or destructor: owners set the array up (zero, elementSize) and release it.
#pragma once

#include <cstddef>
#include <cstdint>

struct CRecordArray
{
    uint64_t elementSize; // bytes per record; kept by every operation, Release included
    void* data;           // record block, null when there is none
    uint64_t capacity;    // record slots in the block
    uint64_t byteCapacity;
    uint64_t count; // records in use; for a CTextBuffer the bytes in use
};

// A CRecordArray of bytes holding one zero-terminated ANSI text or raw bytes.
struct CTextBuffer : CRecordArray
{
};

// Per-slot constructor run by Reserve on every new slot; null for types without one.
typedef void (*RecordCtor)(void* slot);

// Sets all fields to zero and the element size.
void InitRecordArray(CRecordArray& a, uint64_t elementSize);
void InitTextBuffer(CTextBuffer& b);

// Re-allocates the block to exactly n slots, running ctor on every new slot.
bool ReserveRecords(CRecordArray& a, uint64_t n, bool keep, RecordCtor ctor);
void Release(CRecordArray& a);
bool Assign(CRecordArray& target, const CRecordArray& source);
bool PushPointer(CRecordArray& a, void* p);
bool AppendRecordRaw(CRecordArray& a, const void* record, RecordCtor ctor);
bool Append(CTextBuffer& b, const char* text);

// Text stored in a buffer ("" when count is 0); the scan stays within count.
const char* TextOf(const CTextBuffer& b);
size_t TextLength(const CTextBuffer& b);

// A record type gets its constructor hook by declaring, next to the type,
//     void InitRecord(T* slot);
// (found by argument-dependent lookup). Types without one get none.
template <typename T> inline RecordCtor RecordCtorOf()
{
    if constexpr (requires(T* p) { InitRecord(p); })
        return [](void* slot) { InitRecord(static_cast<T*>(slot)); };
    else
        return nullptr;
}

template <typename T> inline void InitRecordArray(CRecordArray& a)
{
    InitRecordArray(a, sizeof(T));
}

template <typename T> inline bool Reserve(CRecordArray& a, uint64_t n, bool keep = true)
{
    return ReserveRecords(a, n, keep, RecordCtorOf<T>());
}

inline bool Reserve(CTextBuffer& b, uint64_t n, bool keep = true)
{
    return ReserveRecords(b, n, keep, nullptr);
}

template <typename T> inline bool AppendRecord(CRecordArray& a, const T& record)
{
    return AppendRecordRaw(a, &record, RecordCtorOf<T>());
}

template <typename T> inline T* RecordAt(const CRecordArray& a, uint64_t i)
{
    return static_cast<T*>(a.data) + i;
}

// Test seam: when set, called before every allocation; returning false makes it fail.
typedef bool (*RecordAllocHook)(uint64_t bytes);
void SetRecordAllocHook(RecordAllocHook hook);
