// The gateway joined to the loop: it follows every settled exchange as an
// observer on the loop's thread and turns it into the quality of the
// variables its block covers (a few words copied into the hand-off, nothing
// more), hands the broker's requests to the loop's inbox, and passes each
// result back.
//
// Quality of a variable, from the blocks it is polled in (the worst wins):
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

    void exchangeSettled(const SettledExchange& x) override;
    void requestFinished(const RequestResult& r) override;
    void lineChanged(bool lost, Clock::time_point at) override;
    void readListChanged(const QVector<VarRef>& vars) override;

private:
    struct Block {
        int type = 0, start = 0, count = 0, station = 0;
        VarState state;
        std::vector<int> vars;  // the variables it covers
    };
    void follow(const SettledExchange& x);
    void plan(GatewayConfig* gc);
    Block& addBlock(const PendingRequest& p);
    Block& blockFor(const PendingRequest& p);
    // goodBlock: the block just read good, for the heartbeat.
    void refreshVars(const std::vector<int>& vars, int goodBlock = -1);
    void withdraw(const std::vector<Withdrawn>& withdrawn);
    void pushMetrics(Clock::time_point now);
    VarState stateOfVar(int var) const;

    const Config& cfg_;
    const DriverApi& api_;
    QVector<VarRef> vars_;
    bool detached_ = false;  // the read list changed under the gateway
    std::unique_ptr<Handoff> handoff_;
    std::unique_ptr<Gateway> gateway_;
    const RunTally* tally_ = nullptr;
    RequestInbox* inbox_ = nullptr;
    QString portName_;

    std::vector<Block> blocks_;          // the planned ones first, index for index with the heartbeat's
    std::size_t plannedBlocks_ = 0;
    QHash<quint64, int> blockIndex_;     // type, start, count -> its index in blocks_
    std::size_t lastBlock_ = 0;
    std::vector<std::vector<int>> blocksOf_;  // var -> its blocks
    std::vector<long long> covered_;          // var -> units of it that known blocks cover
    std::vector<int> touched_;
    std::vector<VarState> states_;
    Clock::time_point nextMetrics_{};
    std::chrono::steady_clock::duration loopTime_{};  // spent on the loop's thread following it
    long long followed_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
