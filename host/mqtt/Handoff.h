// The meeting point of the serial loop and the MQTT client. The loop never
// waits here for the broker: it takes the lock only to copy a few words in
// or out, never while anything of the network is done under it.
//
// - Loop to gateway: the state of each variable (its quality, when it was
//   last read good) and a mark that it may have changed. Only the latest
//   state of a variable is kept; its values stay in the driver's image, where
//   the gateway reads them. Whatever the broker does, this holds one slot a
//   variable and never grows.
// - Gateway to loop: writes and one-shot reads asked for on the broker, at
//   most `capacity` open at once; one more is refused at once.
// - Loop to gateway: the result of each of those, and the line's figures.
#ifndef OSTREVAN_HOST_MQTT_HANDOFF_H
#define OSTREVAN_HOST_MQTT_HANDOFF_H

#include "VarNotation.h"
#include "mqtt/Payloads.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace host {
namespace mqtt {

struct VarState {
    Quality quality = Quality::Stale;
    bool everGood = false;
    bool settled = false;         // read at least once, answered or not
    std::int64_t lastGoodUs = 0;  // wall clock of the last good read
    int endCode = 0;              // failed: the PLC's end code, when it refused
    bool operator==(const VarState& o) const
    {
        return quality == o.quality && everGood == o.everGood && settled == o.settled &&
               lastGoodUs == o.lastGoodUs && endCode == o.endCode;
    }
};

struct Command {
    enum Kind { Write, Read } kind = Write;
    std::uint64_t token = 0;
    WriteRef write;   // Write
    VarRef target;    // Read
};

struct CommandResult {
    std::uint64_t token = 0;
    Outcome outcome = Outcome::Failed;
    QString detail;
    QByteArray raw;   // a read's values, as GetRegisterData gives them
};

class Handoff {
public:
    explicit Handoff(int vars, int capacity = 256);

    // --- the loop's side -----------------------------------------------------------
    // The state of var now; its values may have changed.
    void setVar(int var, const VarState& s) { setVars(&var, &s, 1); }
    void setVars(const int* vars, const VarState* states, int n);
    // Takes what the broker asked for since the last call (appended to out).
    void takeCommands(std::vector<Command>* out);
    void postResult(CommandResult r);
    void setMetrics(const MetricsSnapshot& m);
    // Writes are refused while the line is lost, before they reach the driver.
    void setLineLost(bool lost) { lineLost_.store(lost, std::memory_order_relaxed); }
    bool lineLost() const { return lineLost_.load(std::memory_order_relaxed); }

    // --- the gateway's side --------------------------------------------------------
    // Where submitted commands go, when the loop has an inbox of its own
    // (otherwise they wait for takeCommands).
    void setSink(std::function<void(Command&&)> sink) { sink_ = std::move(sink); }
    // False when capacity commands are open already.
    bool submit(Command c);
    struct Work {
        std::vector<int> vars;                // changed since the last take
        std::vector<VarState> states;         // theirs, index for index
        std::vector<CommandResult> results;
        MetricsSnapshot metrics;
    };
    // Waits until something is there, wake() is called, or the deadline.
    // A busy gateway looks again after a short nap instead (napping): the loop
    // wakes only a gateway that sleeps, so that at full speed no exchange pays
    // for a wake-up.
    void wait(std::chrono::steady_clock::time_point deadline, bool napping);
    void take(Work* w);
    // Every variable's current state (after a reconnect: everything again).
    void takeAll(Work* w);
    void wake();
    int open() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<VarState> states_;
    std::vector<char> marked_;
    std::vector<int> changed_;
    std::vector<Command> commands_;
    std::vector<CommandResult> results_;
    MetricsSnapshot metrics_;
    int capacity_;
    int open_ = 0;       // submitted, result not yet taken
    bool woken_ = false;
    std::atomic<bool> lineLost_{false};
    std::atomic<bool> sleeping_{false};
    std::function<void(Command&&)> sink_;
};

}  // namespace mqtt
}  // namespace host

#endif
