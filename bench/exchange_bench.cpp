// One whole exchange through the exports, for the three exchanges a polling
// host spends most of its line on. The figures to set beside these: the wire
// time of the same bytes (counters wire_us_115200 and wire_us_9600, 8N1), and
// the heap calls an exchange makes.
#include "AllocCount.h"
#include "Exchanges.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void exchange(benchmark::State& state, bench::Exchange kind)
{
    bench::ExchangeRig rig(kind);
    if (!rig.ok()) {
        state.SkipWithError("the exchange does not succeed against the fake PLC");
        return;
    }
    long long failures = 0;
    bench::HeapCounts refills;
    const bench::HeapCounts before = bench::heapCounts();
    for (auto _ : state) {
        if (rig.needsRefill()) {
            // Queuing writes is the host's screen thread's work, not the exchange's.
            state.PauseTiming();
            const bench::HeapCounts start = bench::heapCounts();
            rig.refillWrites();
            refills += bench::heapCounts() - start;
            state.ResumeTiming();
        }
        if (rig.run() != 1)
            ++failures;
    }
    const bench::HeapCounts heap = bench::heapCounts() - before - refills;
    benchmark::DoNotOptimize(rig.sentChecksum());

    const auto n = static_cast<double>(state.iterations());
    const int lineBytes = rig.requestBytes() + rig.replyBytes();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * lineBytes);
    state.counters["allocs_per_exchange"] = double(heap.allocations) / n;
    state.counters["frees_per_exchange"] = double(heap.frees) / n;
    state.counters["heap_bytes_per_exchange"] = double(heap.bytes) / n;
    state.counters["request_bytes"] = rig.requestBytes();
    state.counters["reply_bytes"] = rig.replyBytes();
    state.counters["wire_us_115200"] = bench::wireMicros(lineBytes, 115200);
    state.counters["wire_us_9600"] = bench::wireMicros(lineBytes, 9600);
    state.counters["failures"] = double(failures);
    state.SetLabel(bench::exchangeName(kind));
}

BENCHMARK_CAPTURE(exchange, read_64_words, bench::Exchange::WordRead64);
BENCHMARK_CAPTURE(exchange, read_64_bit_groups, bench::Exchange::BitRead64Groups);
BENCHMARK_CAPTURE(exchange, write_32_words, bench::Exchange::WordWrite32);
BENCHMARK_CAPTURE(exchange, read_64_words_of_174_blocks, bench::Exchange::WordRead64Of174);
BENCHMARK_CAPTURE(exchange, read_64_words_doubled_bytes, bench::Exchange::WordRead64Doubled);
BENCHMARK_CAPTURE(exchange, read_64_words_of_100_blocks, bench::Exchange::WordRead64Of100);
BENCHMARK_CAPTURE(exchange, read_64_words_of_1000_blocks, bench::Exchange::WordRead64Of1000);

}  // namespace

BENCHMARK_MAIN();
