#include "loop/Screens.h"

namespace host {

Screens::Screens(const ScreenSettings& settings, Trace& trace) : settings_(settings), trace_(trace) {}

Screens::~Screens() { stop(); }

void Screens::start(Clock::time_point now, const DriverApi& api, const QVector<VarRef>& polled, int station)
{
    nextWrite_ = now;
    nextPoint_.assign(std::size_t(settings_.targets.size()), 0);
    if (settings_.readMs > 0) {
        reader_.reset(new ScreenReader(api, polled, station, settings_.readMs));
        reader_->start();
    }
}

void Screens::stop()
{
    if (reader_)
        reader_->stop();
}

// Screens write as an operator's panel does, at a steady rate whatever the
// line does: after a stall several writes fall due at once and pile up in the
// driver's queue, where a newer value may replace one still waiting.
void Screens::tick(Clock::time_point now, long long exchanges, RequestLedger& ledger, RunTally& tally)
{
    const ScreenSettings& sc = settings_;
    if (!sc.targets.isEmpty() && !stopped_) {
        if (sc.stopAfter >= 0 && exchanges >= sc.stopAfter) {
            stopped_ = true;
            if (trace_.enabled())
                trace_.note(now, QStringLiteral("screens stop writing after %1 exchanges").arg(exchanges));
        } else {
            const auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / sc.writesPerS));
            for (int due = 0; now >= nextWrite_ && due < 64; ++due) {
                nextWrite_ += period;
                const std::size_t t = std::size_t(rng_() % std::uint32_t(sc.targets.size()));
                const VarRef& target = sc.targets[int(t)];
                Request w;
                w.target = target;
                if (isBitDevice(target.type)) {
                    // One point a write, the points of the target in turn.
                    int& next = nextPoint_[t];
                    w.target.start = target.start + next;
                    w.target.addrText = addressText(target.type, w.target.start);
                    w.target.count = 1;
                    w.values.append(std::uint16_t(++value_ & 1));
                    next = (next + 1) % target.count;
                } else {
                    for (int i = 0; i < target.count; ++i)
                        w.values.append(++value_);
                }
                w.target.label.clear();
                ledger.submit(w, Origin::Screen);
            }
            if (now >= nextWrite_)
                nextWrite_ = now;  // far behind: no flood of writes
        }
    }
    // The run ends on a settled line: once the screens have stopped and
    // every write has its result, the passes that follow begin and end with
    // nothing but polling, and settleCycles of them answered in a row end it.
    if (settling_ || sc.settleCycles <= 0 || writing() || ledger.outstanding() > 0)
        return;
    settling_ = true;
    tally.setSettling();
    if (trace_.enabled())
        trace_.note(now, QStringLiteral("settling: every write has its result; %1 answered passes to go")
                             .arg(sc.settleCycles));
}

}  // namespace host
