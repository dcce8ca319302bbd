// The gateway joined to the loop: it follows every settled exchange as an
// observer on the loop's thread and turns it into the state of its read
// block (a few words copied into the hand-off, nothing more: the gateway
// works out the variables the block holds on its own thread), hands the
// broker's requests to the loop's inbox, and passes each result back.
//
// Quality of a block, and of a variable from the blocks it is polled in
// (the worst wins):
//   good    the last read of the block was answered (end code 0)
//   stale   the block is being tried again, or the line is lost
//   failed  the read was given up, or the PLC refused it (a non-zero end
//           code); a give-up for no reply fails every block of the station
//           at once: the station is not answering
#ifndef OSTREVAN_HOST_MQTT_GATEWAYLINK_H
#define OSTREVAN_HOST_MQTT_GATEWAYLINK_H

#include "DriverApi.h"
#include "LoopObserver.h"
#include "RunTally.h"
#include "Settings.h"
#include "mqtt/Gateway.h"
#include "mqtt/Handoff.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

namespace host {
namespace mqtt {

class GatewayLink : public LoopObserver {
public:
    // portName: the line's path, for the default prefix.
    GatewayLink(const Config& cfg, const DriverApi& api, const QString& portName);
    ~GatewayLink() override;

    // Starts the gateway's threads; requests go to inbox, metrics come from tally.
    bool start(RequestInbox& inbox, const RunTally& tally, QString* error);
    void stop();
    // "mqtt: requests=N submitted=N refused=N duplicates=N results=N values=N reconnects=N
    //  loop_ns_per_exchange=N" (the time the loop's thread spent on the gateway, a settled exchange)
    QString summaryLine() const;
    // Why the gateway ended the run (see Gateway::fatalError); empty: it did not.
    QString fatalError() const { return gateway_ ? gateway_->fatalError() : QString(); }

    void exchangeSettled(const SettledExchange& x) override;
    void requestFinished(const RequestResult& r) override;
    void lineChanged(bool lost, Clock::time_point at) override;
    void readListChanged(const QVector<VarRef>& vars) override;

private:
    struct Block {
        BlockDef def;
        VarState state;
    };
    void follow(const SettledExchange& x);
    void plan(GatewayConfig* gc);
    Block& blockFor(const PendingRequest& p);
    void pushMetrics(Clock::time_point now);
    void withdraw(const std::vector<Withdrawn>& withdrawn);

    const Config& cfg_;
    const DriverApi& api_;
    QVector<VarRef> vars_;
    bool detached_ = false;  // the read list changed under the gateway
    std::unique_ptr<Handoff> handoff_;
    std::unique_ptr<Gateway> gateway_;
    const RunTally* tally_ = nullptr;
    RequestInbox* inbox_ = nullptr;
    QString portName_;

    std::vector<Block> blocks_;          // the planned ones first, index for index with the gateway's
    QHash<quint64, int> blockIndex_;     // type, start, count -> its index in blocks_
    std::size_t lastBlock_ = 0;
    std::vector<int> touched_;
    std::vector<VarState> touchedStates_;
    Clock::time_point nextMetrics_{};
    std::chrono::steady_clock::duration loopTime_{};  // spent on the loop's thread following it
    long long followed_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
