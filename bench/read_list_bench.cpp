// ReCreatReadVarList over host variable sets of 100 to 100,000 variables, with
// Google Benchmark's complexity fit. The variables are a screen designer's
// mix: mostly D words and M bits, some inputs, outputs, link devices, timers
// and counters, at random addresses and in no particular order (the host
// lists them by screen, not by address).
#include "AllocCount.h"
#include "ScreenVariables.h"
#include "driver/Driver.h"

#include <benchmark/benchmark.h>

#include <QList>
#include <QString>

namespace {

void rebuildReadList(benchmark::State& state)
{
    static ComInfo info{};
    info.blockWords = 64;
    info.ownerTag = 1;
    ::SetComInfo(&info);

    const int n = int(state.range(0));
    QList<HostVar> vars = bench::screenVariables(n);
    int blocks = 0;
    const bench::HeapCounts before = bench::heapCounts();
    for (auto _ : state)
        blocks = ::ReCreatReadVarList(&vars);
    const bench::HeapCounts heap = bench::heapCounts() - before;
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["blocks"] = blocks;
    state.counters["allocs_per_rebuild"] = double(heap.allocations) / double(state.iterations());

    QList<HostVar> none;
    ::ReCreatReadVarList(&none);
}

BENCHMARK(rebuildReadList)
    ->RangeMultiplier(4)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
