// Screens reading the image (GetRegisterData, 64 words of D) from 1, 2 and 4
// threads while the communication thread works:
//   idle  no communication thread: the baseline
//   line  a 64-word read every wire time at 115,200 baud, the thread sleeping
//         while the bytes would be on the line, as a host blocked in its
//         serial read does
//   busy  exchanges back to back with no line at all: a store into the
//         image every few hundred nanoseconds, the most contention the
//         image lock can see
// A reader that waited for the line would show a worst call near the wire
// time (19 ms); one that waits only for the image lock shows microseconds.
// Each call is timed (two clock reads, some 40 ns, are part of every figure).
#include "AllocCount.h"
#include "Exchanges.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

enum class Comm { Idle, Line, Busy };

struct CommThread {
    std::unique_ptr<bench::ExchangeRig> rig;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<long long> exchanges{0};
    std::atomic<long long> failures{0};
};

CommThread g_comm;

template <Comm mode>
void startComm(const benchmark::State&)
{
    g_comm.rig = std::make_unique<bench::ExchangeRig>(bench::Exchange::WordRead64);
    g_comm.stop = false;
    g_comm.exchanges = 0;
    g_comm.failures = 0;
    if (mode == Comm::Idle)
        return;
    const auto wire = std::chrono::microseconds(static_cast<long long>(bench::wireMicros(
        g_comm.rig->requestBytes() + g_comm.rig->replyBytes(), 115200)));
    g_comm.thread = std::thread([wire] {
        while (!g_comm.stop.load(std::memory_order_relaxed)) {
            if (mode == Comm::Line)
                std::this_thread::sleep_for(wire);
            if (g_comm.rig->run() == 1)
                ++g_comm.exchanges;
            else
                ++g_comm.failures;
        }
    });
}

void stopComm(const benchmark::State&)
{
    g_comm.stop = true;
    if (g_comm.thread.joinable())
        g_comm.thread.join();
    g_comm.rig.reset();
}

// Call times in steps of 100 ns up to 100 us, and the slowest call.
class Latencies {
public:
    void add(double us)
    {
        worst_ = std::max(worst_, us);
        ++calls_;
        const auto bin = static_cast<std::size_t>(us * 10);
        ++bins_[std::min(bin, bins_.size() - 1)];
    }
    double worst() const { return worst_; }
    // The upper edge of the bin holding the call at fraction p.
    double percentile(double p) const
    {
        long long seen = 0;
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            seen += bins_[i];
            if (double(seen) >= p * double(calls_))
                return i + 1 == bins_.size() ? worst_ : double(i + 1) / 10;
        }
        return worst_;
    }

private:
    std::array<long long, 1001> bins_{};
    long long calls_ = 0;
    double worst_ = 0;
};

void readImage(benchmark::State& state)
{
    QString label;
    QString address = QStringLiteral("0");
    QByteArray data(128, '\0');
    auto latencies = std::make_unique<Latencies>();
    const bench::HeapCounts before = bench::threadHeapCounts();
    const long long exchangesBefore = g_comm.exchanges.load();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int ok = ::GetRegisterData(&label, 11, &address, 0, &data, 64);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ok);
        latencies->add(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const bench::HeapCounts heap = bench::threadHeapCounts() - before;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * data.size());
    // Each thread's own figures, averaged over the threads.
    state.counters["worst_call_us"] = benchmark::Counter(latencies->worst(), benchmark::Counter::kAvgThreads);
    state.counters["p999_call_us"] =
        benchmark::Counter(latencies->percentile(0.999), benchmark::Counter::kAvgThreads);
    state.counters["allocs_per_read"] = benchmark::Counter(
        double(heap.allocations) / double(state.iterations()), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        state.counters["comm_exchanges"] = double(g_comm.exchanges.load() - exchangesBefore);
        state.counters["comm_failures"] = double(g_comm.failures.load());
    }
}

BENCHMARK(readImage)
    ->Name("read_image/idle")
    ->Setup(startComm<Comm::Idle>)
    ->Teardown(stopComm)
    ->Threads(1)->Threads(2)->Threads(4)
    ->UseRealTime();
BENCHMARK(readImage)
    ->Name("read_image/line_115200")
    ->Setup(startComm<Comm::Line>)
    ->Teardown(stopComm)
    ->Threads(1)->Threads(2)->Threads(4)
    ->UseRealTime();
BENCHMARK(readImage)
    ->Name("read_image/busy")
    ->Setup(startComm<Comm::Busy>)
    ->Teardown(stopComm)
    ->Threads(1)->Threads(2)->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
