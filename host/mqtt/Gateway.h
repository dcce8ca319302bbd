// The MQTT gateway: publishes the polled variables under a prefix, takes
// writes and one-shot reads from the broker, and answers every one of them.
//
// Three parts, with two threads of their own, none of them the serial loop's:
// - BrokerSession: the connection, on the network thread (libmosquitto),
//   which connects, reconnects with backoff after a loss and hands each
//   message to the handler of its topic;
// - RequestDesk: requests, checked completely on the network thread (a
//   request that is refused is answered there and never reaches the loop);
// - Publisher: the publishing thread, which waits on the hand-off, reads
//   changed variables from the driver's image and publishes what changed,
//   the results of requests, and the metrics.
// While the broker is away nothing accumulates: the hand-off holds one state
// a variable, results wait in a list bounded by the open requests, and after
// the reconnect every variable is published again.
#ifndef OSTREVAN_HOST_MQTT_GATEWAY_H
#define OSTREVAN_HOST_MQTT_GATEWAY_H

#include "mqtt/BrokerSession.h"
#include "history/HistoryStore.h"
#include "mqtt/GatewayConfig.h"
#include "mqtt/HistoryDesk.h"
#include "mqtt/Handoff.h"
#include "mqtt/Publisher.h"
#include "mqtt/RequestDesk.h"
#include "mqtt/Topics.h"

#include <QString>

#include <functional>
#include <vector>

namespace host {
namespace mqtt {

class Gateway {
public:
    // Reads a variable's values from the driver's image (from the gateway's
    // publishing thread; GetRegisterData may be called from any thread).
    using ImageReader = ReadImage;
    // One line about the connection, for the operator (never a password).
    using Logger = SayLine;

    // store: the history the changes and requests go to (null: none); it
    // outlives the gateway.
    Gateway(GatewayConfig cfg, Handoff& handoff, ImageReader reader, Logger logger,
            history::HistoryStore* store = nullptr);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Checks the names, reads the password, starts both threads. The first
    // connection is made in the background: a broker that is not there yet
    // delays nothing.
    bool start(QString* error);
    // "offline" on status (retained), then disconnects. Bounded in time.
    void stop();

    GatewayCounters counters() const;
    // The read list changed (on the loop's thread). The new names are
    // checked first; false, with why, leaves everything as it was. Otherwise
    // requests are taken for the new list from now on; withdraw() is given
    // the open requests made for variables now gone or moved, with the lock
    // that orders requests held (none for the old list can follow them);
    // and the publishing thread follows:
    // new topics published, topics of removed or moved variables cleared.
    bool reload(const GatewayConfig& next, const std::function<void(const std::vector<Withdrawn>&)>& withdraw,
                QString* why);
    bool connected() const { return session_.connected(); }
    // Why the gateway asked the program to end (the broker refused its
    // status at start: SIGTERM to the thread that started it); empty while
    // it did not.
    QString fatalError() const { return session_.fatalError(); }
    long long reconnects() const { return session_.reconnects(); }
    BrokerHealth health() const { return session_.health(); }

private:
    const GatewayConfig cfg_;
    Logger logger_;
    const Topics topics_;
    BrokerSession session_;
    RequestDesk desk_;
    HistoryDesk history_;
    Publisher publisher_;
};

}  // namespace mqtt
}  // namespace host

#endif
