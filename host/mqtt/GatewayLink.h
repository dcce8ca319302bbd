// The gateway joined to the loop: an observer on the loop's thread that
// copies the host's own quality of the variables an exchange changed, and the
// time of each read block's last good read for the heartbeat (a few words
// into the hand-off, nothing more: the gateway works out what to publish on
// its own thread), hands the broker's requests to the loop's inbox, and
// passes each result back.
//
// MQTT quality, from the host's model (Quality.h), so that the broker says
// what the screen says:
//   good       ok
//   uncertain  a write to it is under way: the value is the one being written
//   stale      a write ended unconfirmed, or the line is lost
//   failed     given up, answered without data, or refused by the PLC (with
//              its end code)
// A variable never read is not published.
#ifndef OSTREVAN_HOST_MQTT_GATEWAYLINK_H
#define OSTREVAN_HOST_MQTT_GATEWAYLINK_H

#include "history/HistorySettings.h"
#include "history/HistoryStore.h"
#include "loop/DriverApi.h"
#include "loop/LoopObserver.h"
#include "loop/RunTally.h"
#include "mqtt/Gateway.h"
#include "mqtt/Handoff.h"
#include "mqtt/MqttSettings.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

namespace host {
namespace mqtt {

// What the link takes of the program's settings.
struct LinkSettings {
    MqttSettings mqtt;
    QString portPath;       // the line's path as given, for the default prefix
    bool simulate = false;  // the embedded simulator: the prefix's default is ostrevan/sim
    QVector<VarRef> vars;   // polled
    // The driver's settings the gateway plans its read blocks and its
    // requests by.
    int blockWords = 64;    // the cap of the host's read blocks (readBlockCap)
    bool useCompactFrame = false;
    int defaultStation = 0;
    bool multiStation = false;
    int commMode = 2;
    // The history the gateway keeps (--history): opened at its start, its
    // rows named by the gateway's prefix.
    history::HistorySettings history;
    LineInfo line;          // the line's settings, as meta says them
};

// What the metrics endpoint shows of the gateway.
struct GatewayFigures {
    GatewayCounters counters;
    bool connected = false;
    const char* echo = "waiting";  // "ok", "missing", "refused": the gateway's own echo through the broker
};

class GatewayLink : public LoopObserver {
public:
    GatewayLink(const LinkSettings& settings, const DriverApi& api);
    ~GatewayLink() override;

    // Starts the gateway's threads; requests go to inbox, metrics come from tally.
    bool start(RequestInbox& inbox, const RunTally& tally, QString* error);
    void stop();
    // "mqtt: requests=N submitted=N refused=N duplicates=N results=N values=N reconnects=N
    //  loop_ns_per_exchange=N" (the time the loop's thread spent on the gateway, a settled exchange)
    QString summaryLine() const;
    // The gateway's figures now, from any thread (the metrics endpoint);
    // false before it started.
    bool figures(GatewayFigures* out) const;
    // Why the gateway ended the run (see Gateway::fatalError); empty: it did not.
    QString fatalError() const { return gateway_ ? gateway_->fatalError() : QString(); }

    void exchangeSettled(const SettledExchange& x) override;
    void requestFinished(const RequestResult& r) override;
    void lineChanged(bool lost, Clock::time_point at) override;
    void lineAnswers(Clock::time_point at) override;
    void readListChanged(const QVector<VarRef>& vars) override;
    void qualityChanged(const QualityModel& model, const std::vector<int>& vars) override;

    // The gateway's state of a variable of the host's quality.
    static VarState stateOf(const VarBrief& q);

private:
    struct Block {
        BlockDef def;
        VarState state;
    };
    void follow(const SettledExchange& x);
    void plan(GatewayConfig* gc);
    Block& blockFor(const PendingRequest& p);
    Block& remember(const BlockDef& d);  // indexed; valid until the next one
    void pushMetrics(Clock::time_point now);
    void withdraw(const std::vector<Withdrawn>& withdrawn);

    const LinkSettings settings_;
    const DriverApi& api_;
    QVector<VarRef> vars_;
    bool detached_ = false;  // the read list changed under the gateway
    std::unique_ptr<Handoff> handoff_;
    std::unique_ptr<history::HistoryStore> store_;  // outlives the gateway that feeds it
    std::unique_ptr<Gateway> gateway_;
    const RunTally* tally_ = nullptr;
    RequestInbox* inbox_ = nullptr;

    std::vector<Block> blocks_;          // the planned ones first, index for index with the gateway's
    QHash<quint64, int> blockIndex_;     // type, start, count -> its index in blocks_
    std::size_t lastBlock_ = 0;
    std::vector<VarState> states_;  // scratch, one per changed variable
    Clock::time_point nextMetrics_{};
    std::chrono::steady_clock::duration loopTime_{};  // spent on the loop's thread following it
    long long followed_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
