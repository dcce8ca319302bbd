// glibc keeps its allocator reachable under __libc_* names; the definitions
// here take precedence over libc's for the executable and every library it
// loads, Qt included.
#include "AllocCount.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<long long> g_allocations{0};
std::atomic<long long> g_frees{0};
std::atomic<long long> g_bytes{0};
// Constant-initialised, in the executable's static TLS: no allocation of its own.
thread_local long long t_allocations = 0;
thread_local long long t_frees = 0;
thread_local long long t_bytes = 0;

void counted(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    ++t_allocations;
    t_bytes += static_cast<long long>(size);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept
{
    counted(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    counted(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) noexcept
{
    counted(size);
    return __libc_realloc(old, size);
}

void free(void* block) noexcept
{
    if (block) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
        ++t_frees;
    }
    __libc_free(block);
}

}  // extern "C"

namespace bench {

HeapCounts heapCounts()
{
    return {g_allocations.load(std::memory_order_relaxed), g_frees.load(std::memory_order_relaxed),
            g_bytes.load(std::memory_order_relaxed)};
}

HeapCounts threadHeapCounts()
{
    return {t_allocations, t_frees, t_bytes};
}

}  // namespace bench
