// The records the gateway's parts share with the host: what it is set up
// with, what it counts, and a request withdrawn by a new read list.
#ifndef OSTREVAN_HOST_MQTT_GATEWAYCONFIG_H
#define OSTREVAN_HOST_MQTT_GATEWAYCONFIG_H

#include "config/VarNotation.h"
#include "mqtt/Handoff.h"
#include "mqtt/Meta.h"
#include "mqtt/MqttSettings.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <vector>

namespace host {
namespace mqtt {

struct GatewayConfig {
    MqttSettings settings;
    QString prefix;          // resolved: never empty
    QString clientId;        // resolved: never empty
    QVector<VarRef> vars;    // the polled variables, in the loop's order
    QVector<bool> writable;  // index for index
    std::vector<BlockDef> blocks;             // the planned read blocks
    std::vector<std::vector<int>> blockVars;  // block -> the variables it holds
    bool multiStation = false;
    int commMode = 2;
    LineInfo line;           // for meta
};

// A request withdrawn when the read list changed, and why.
struct Withdrawn {
    std::uint64_t token = 0;
    QString reason;
};

struct GatewayCounters {
    long long requests = 0;      // set/ and read messages received
    long long submitted = 0;     // handed to the loop
    long long refused = 0;       // answered at once, never handed over
    long long duplicates = 0;    // seen before: answered with the first one's result
    long long results = 0;       // result messages published
    long long brokerRefused = 0; // QoS 1 publishes the broker answered with a refusal (PUBACK reason)
    long long values = 0;        // value messages published
    long long connects = 0;      // successful connections, the first included
    long long unpublishable = 0; // value messages libmosquitto refused (their topic or size)
    long long cpuNs = 0;         // CPU of the gateway's two threads, once they have ended
    long long changes = 0;       // changes/ messages sent live
    long long replayed = 0;      // changes/ messages sent from the history after an outage
    long long gapsTold = 0;      // lost ranges told on changes/
    long long changesLost = 0;   // without a history: changes made while the broker was away
    bool history = false;        // a history is kept; the store's figures below
    long long historyRefused = 0, historyDropped = 0, historyPending = 0, historyFailedWrites = 0;
    unsigned long long historySeq = 0;  // the last committed sequence number
};

// Reads a variable's values from the driver's image (from the gateway's
// publishing thread; GetRegisterData may be called from any thread).
using ReadImage = std::function<void(const VarRef&, QByteArray*)>;
// One line about the connection, for the operator (never a password).
using SayLine = std::function<void(const QString&)>;

}  // namespace mqtt
}  // namespace host

#endif
