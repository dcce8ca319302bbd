// Counts the heap allocations of the whole process. AllocCount.cpp replaces
// malloc, calloc, realloc and free for the benchmark binaries that link it
// (operator new ends in malloc), so Qt's buffers are counted as well as ours.
#ifndef OSTREVAN_BENCH_ALLOC_COUNT_H
#define OSTREVAN_BENCH_ALLOC_COUNT_H

namespace bench {

struct HeapCounts {
    long long allocations = 0;  // malloc, calloc, and realloc (a new buffer or a moved one)
    long long frees = 0;
    long long bytes = 0;        // requested by those allocations

    HeapCounts operator-(const HeapCounts& o) const
    {
        return {allocations - o.allocations, frees - o.frees, bytes - o.bytes};
    }
    HeapCounts& operator+=(const HeapCounts& o)
    {
        allocations += o.allocations;
        frees += o.frees;
        bytes += o.bytes;
        return *this;
    }
};

// The whole process's calls so far, and the calling thread's alone.
HeapCounts heapCounts();
HeapCounts threadHeapCounts();

}  // namespace bench

#endif
