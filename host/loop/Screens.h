// Operator screens played by the host for a soak: while polling, they write
// fresh values to a few devices at a steady rate, and a screen reader reads
// the image from a thread of its own. When they stop and every write has its
// result, the run settles: the passes that follow decide its end.
#ifndef OSTREVAN_HOST_SCREENS_H
#define OSTREVAN_HOST_SCREENS_H

#include "loop/RequestLedger.h"
#include "loop/RunTally.h"
#include "loop/ScreenReader.h"
#include "config/Settings.h"
#include "view/Trace.h"

#include <memory>
#include <random>
#include <vector>

namespace host {

class Screens {
public:
    Screens(const ScreenSettings& settings, Trace& trace);
    ~Screens();

    // The reader, when one is asked for, reads these variables.
    void start(Clock::time_point now, const DriverApi& api, const QVector<VarRef>& polled, int station);
    void stop();

    // Between two exchanges: the writes that have fallen due, then whether
    // the run has begun to settle.
    void tick(Clock::time_point now, long long exchanges, RequestLedger& ledger, RunTally& tally);

    bool writing() const { return !settings_.targets.isEmpty() && !stopped_; }
    const ScreenReader* reader() const { return reader_.get(); }

private:
    const ScreenSettings& settings_;
    Trace& trace_;
    std::unique_ptr<ScreenReader> reader_;
    std::minstd_rand rng_;
    Clock::time_point nextWrite_;
    std::uint16_t value_ = 0;       // every word a screen writes gets the next number
    std::vector<int> nextPoint_;    // bit targets: the point written next
    bool stopped_ = false;
    bool settling_ = false;
};

}  // namespace host

#endif
