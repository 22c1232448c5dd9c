// Peak heap of a stretch of a benchmark: malloc and friends forward to the C library and count
// while g_tracking is on. Included by one source file of a benchmark program.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);
}

namespace
{
bool g_tracking = false;
int64_t g_live = 0;
int64_t g_peak = 0;

void Count(void* p, int64_t sign)
{
    if (!g_tracking || !p)
        return;
    g_live += sign * int64_t(malloc_usable_size(p));
    if (g_live > g_peak)
        g_peak = g_live;
}
} // namespace

extern "C"
{
    void* malloc(size_t n)
    {
        void* p = __libc_malloc(n);
        Count(p, 1);
        return p;
    }
    void* calloc(size_t n, size_t size)
    {
        void* p = __libc_calloc(n, size);
        Count(p, 1);
        return p;
    }
    void* realloc(void* old, size_t n)
    {
        Count(old, -1);
        void* p = __libc_realloc(old, n);
        Count(p ? p : old, 1);
        return p;
    }
    void free(void* p)
    {
        Count(p, -1);
        __libc_free(p);
    }
    void* memalign(size_t align, size_t n)
    {
        void* p = __libc_memalign(align, n);
        Count(p, 1);
        return p;
    }
    void* aligned_alloc(size_t align, size_t n)
    {
        return memalign(align, n);
    }
    int posix_memalign(void** out, size_t align, size_t n)
    {
        void* p = memalign(align, n);
        if (!p)
            return 12;
        *out = p;
        return 0;
    }
}
