// The meeting point of the serial loop and the MQTT client. The loop never
// waits here for the broker: it takes the lock only to copy a few words in
// or out, never while anything of the network is done under it.
//
// - Loop to gateway: the state of each read block (when it was last read
//   good, for the heartbeat) and a mark that its values may have changed,
//   and the host's quality of the variables an exchange changed. Only the
//   latest state of a block or a variable is kept; the values stay in the
//   driver's image, where the gateway reads them, and the gateway works out
//   which variables a block holds. Whatever the broker does, this holds one
//   slot a block and one a variable.
// - Gateway to loop: writes and one-shot reads asked for on the broker, at
//   most `capacity` open at once; one more is refused at once.
// - Loop to gateway: the result of each of those, and the line's figures.
#ifndef OSTREVAN_HOST_MQTT_HANDOFF_H
#define OSTREVAN_HOST_MQTT_HANDOFF_H

#include "config/VarNotation.h"
#include "loop/RequestLedger.h"
#include "mqtt/Payloads.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace host {
namespace mqtt {

struct VarState {
    Quality quality = Quality::Stale;
    bool everGood = false;
    bool settled = false;         // read at least once, answered or not
    std::int64_t lastGoodUs = 0;  // wall clock of the last good read
    std::int64_t atUs = 0;        // wall clock of the exchange that made this state
    int endCode = 0;              // failed: the PLC's end code, when it refused
    bool operator==(const VarState& o) const
    {
        return quality == o.quality && everGood == o.everGood && settled == o.settled &&
               lastGoodUs == o.lastGoodUs && endCode == o.endCode;
    }
};

// A read block as the driver polls it: count in 8-point groups (bit devices)
// or words, as in its requests.
struct BlockDef {
    int type = 0, start = 0, count = 0, station = 0;
};
// "D100:8", "M0:16" (points), "S2/D100:8" in multi-station use.
QString blockName(const BlockDef& b, bool multiStation);

// The variables the gateway publishes and the read blocks they are polled
// in, made anew when the variable file is read again.
struct ReadList {
    QVector<VarRef> vars;
    QVector<bool> writable;                   // index for index
    std::vector<BlockDef> blocks;             // the planned blocks
    std::vector<std::vector<int>> blockVars;  // block -> the variables it holds
    bool multiStation = false;
};

class Handoff {
public:
    // Where submitted requests go (tagged with the gateway's token): the
    // loop's inbox, on the submitter's thread.
    using Sink = std::function<void(Request&&)>;
    Handoff(int blocks, Sink sink, int capacity = 256);

    // --- the loop's side -----------------------------------------------------------
    // The state of a block now; its values may have changed.
    void setBlock(int block, const VarState& s) { setBlocks(&block, &s, 1); }
    void setBlocks(const int* blocks, const VarState* states, int n) { set(&blocks_, blocks, states, n); }
    // The host's quality of these variables now.
    void setVars(const int* vars, const VarState* states, int n) { set(&vars_, vars, states, n); }
    // Every variable of the list is stale (a list the gateway cannot follow).
    void staleAll();
    // A block the plan did not foresee, numbered after those known so far.
    void addBlock(const BlockDef& b);
    // The read list changed: every state and mark of the old one is dropped
    // and the gateway takes the new list with its next take.
    void reload(std::shared_ptr<const ReadList> list);
    void postResult(RequestResult r);  // r.request.tag: the gateway's token
    void setMetrics(const MetricsSnapshot& m);
    // Requests are refused while the line is lost, and after it is back
    // until it answers, before they reach the driver.
    void setLineLost(bool lost) { lineLost_.store(lost, std::memory_order_relaxed); }
    bool lineLost() const { return lineLost_.load(std::memory_order_relaxed); }

    // --- the gateway's side --------------------------------------------------------
    // Hands q to the sink; false when capacity requests are open already.
    bool submit(Request q);
    struct Work {
        std::shared_ptr<const ReadList> list;  // set: a new read list, before all below
        std::vector<BlockDef> newBlocks;       // learnt since the last take, before blocks
        std::vector<int> blocks;               // changed since the last take
        std::vector<VarState> states;          // theirs, index for index
        std::vector<int> vars;                 // variables whose quality changed
        std::vector<VarState> varStates;       // theirs, index for index
        bool staleAll = false;                 // before vars: every variable stale
        std::vector<RequestResult> results;
        MetricsSnapshot metrics;
    };
    // Waits until something is there, wake() is called, or the deadline; with
    // a backlog (the socket is full), new changes do not wake it.
    void wait(std::chrono::steady_clock::time_point deadline, bool backlog);
    void take(Work* w);
    void wake();
    int open() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    // The changed blocks, and the variables whose quality changed, with
    // their states. A take swaps the lists and moves to the next generation:
    // nothing under the lock grows with the list.
    struct Latest {
        std::vector<unsigned> mark;
        std::vector<int> pos;
        std::vector<int> changed;
        std::vector<VarState> states;
        void set(const int* items, const VarState* given, int n, unsigned generation);
    };
    void set(Latest* latest, const int* items, const VarState* states, int n);
    Latest blocks_, vars_;
    unsigned generation_ = 1;
    bool staleAll_ = false;
    std::vector<BlockDef> newBlocks_;
    std::shared_ptr<const ReadList> list_;
    std::vector<RequestResult> results_;
    MetricsSnapshot metrics_;
    int capacity_;
    int open_ = 0;       // submitted, result not yet taken
    bool woken_ = false;
    std::atomic<bool> lineLost_{false};
    std::atomic<bool> sleeping_{false};
    Sink sink_;
};

}  // namespace mqtt
}  // namespace host

#endif
