// How long the line waits while a screen thread rebuilds a large read list:
// one thread calls ReCreatReadVarList with a screen designer's mix of
// variables (1,000,000 by default) over and over, while the communication
// thread exchanges with the tests' FakePlc through the exports, as a host
// does. Each exchange is timed over the driver's calls alone
// (ComCommunication, length completion and settling in DataCom; the PLC's
// answer is made between them, untimed); the longest is what a rebuild costs
// the line. The same exchanges without a rebuild running are the baseline.
// The screen thread pauses 20 ms between rebuilds, as a screen would: back to
// back, a rebuild that holds the list lock would take it again before the
// waiting communication thread, and the figure would be several rebuilds long.
//
//   bench_rebuild_stall [variables] [rebuilds]
#include "ScreenVariables.h"
#include "driver/Driver.h"
#include "support/FakePlc.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Exchanges {
    std::vector<double> ms;

    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    double quantile(double q)
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
    }
};

// One exchange, timed over the driver's calls; false when nothing was sent.
bool exchange(FakePlc& plc, Exchanges& out)
{
    const Clock::time_point t0 = Clock::now();
    ComPacket* request = ::ComCommunication();
    Clock::duration spent = Clock::now() - t0;
    if (request == nullptr)
        return false;
    QByteArray reply = plc.answer(request->frame);
    const Clock::time_point t1 = Clock::now();
    if (request->replyLen == -1)
        ::DataCom(&reply, reply.size());
    ::DataCom(&reply, request->replyLen);
    spent += Clock::now() - t1;
    out.ms.push_back(millis(spent));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int variables = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rebuilds = argc > 2 ? std::atoi(argv[2]) : 5;

    bench::attachDriverForScreens();

    FakePlc plc;
    QList<HostVar> screen = bench::screenVariables(variables);
    const int blocks = ::ReCreatReadVarList(&screen);

    // Baseline: the same list polled with no rebuild running.
    Exchanges quiet;
    for (int i = 0; i < 20000; ++i)
        exchange(plc, quiet);

    Exchanges busy;
    std::vector<double> rebuildMs;
    std::atomic<bool> done{false};
    std::thread screenThread([&] {
        for (int i = 0; i < rebuilds; ++i) {
            const Clock::time_point t0 = Clock::now();
            ::ReCreatReadVarList(&screen);
            rebuildMs.push_back(millis(Clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        done = true;
    });
    while (!done.load())
        exchange(plc, busy);
    screenThread.join();

    std::sort(rebuildMs.begin(), rebuildMs.end());
    std::printf("rebuild of %d variables into %d blocks: %d times, median %.1f ms\n", variables, blocks,
                rebuilds, rebuildMs.empty() ? 0.0 : rebuildMs[rebuildMs.size() / 2]);
    std::printf("exchanges, no rebuild running: %zu, median %.4f ms, longest %.3f ms\n", quiet.ms.size(),
                quiet.quantile(0.5), quiet.longest());
    std::printf("exchanges while rebuilding:    %zu, median %.4f ms, 99.9th percentile %.3f ms, longest %.3f ms\n",
                busy.ms.size(), busy.quantile(0.5), busy.quantile(0.999), busy.longest());
    return 0;
}
