// The gateway joined to the loop: an observer on the loop's thread that
// copies the host's own quality of the variables an exchange changed (a few
// words into the hand-off, nothing more), hands the broker's requests to the
// loop's inbox, and passes each result back.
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

#include "DriverApi.h"
#include "LoopObserver.h"
#include "RunTally.h"
#include "Settings.h"
#include "mqtt/Gateway.h"
#include "mqtt/Handoff.h"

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
    void qualityChanged(const QualityModel& model, const std::vector<int>& vars) override;

    // The gateway's state of a variable of the host's quality.
    static VarState stateOf(const VarQuality& q);

private:
    void pushMetrics(Clock::time_point now);

    const Config& cfg_;
    const DriverApi& api_;
    QVector<VarRef> vars_;
    bool detached_ = false;  // the read list changed under the gateway
    std::unique_ptr<Handoff> handoff_;
    std::unique_ptr<Gateway> gateway_;
    const RunTally* tally_ = nullptr;
    RequestInbox* inbox_ = nullptr;
    QString portName_;

    std::vector<VarState> states_;  // scratch, one per changed variable
    std::vector<VarState> last_;    // var -> the state last handed over
    Clock::time_point nextMetrics_{};
    std::chrono::steady_clock::duration loopTime_{};  // spent on the loop's thread following it
    long long followed_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
