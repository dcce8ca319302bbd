// What the gateway says of itself, retained, so that a panel or a historian
// that comes later learns the line and every variable without a file of its
// own: <prefix>/meta (the program, the line's settings, the variables), and
// Home Assistant's discovery configs when asked for (Discovery.h). Made
// again on every connection and every new read list; what a new list no
// longer has is cleared.
#ifndef OSTREVAN_HOST_MQTT_META_H
#define OSTREVAN_HOST_MQTT_META_H

#include "mqtt/Handoff.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace host {
namespace mqtt {

class BrokerSession;

// The line as the host has it, in the host's own words ("none", "even"...).
struct LineInfo {
    QString port;           // as given
    int baud = 115200;
    int dataBits = 8;
    QString parity = QStringLiteral("none");
    int stopBits = 1;
    QString flow = QStringLiteral("none");
    int station = 0;        // the default station
    bool multiStation = false;
    int commMode = 2;
    int blockWords = 64;    // the read blocks' cap, after auto
    bool compactFrame = false;
    int timeoutMs = 1000;   // in effect (the default of the line when not given)
    int retries = 2;        // --retry-limit
    bool simulate = false;
};

// A retained message; an empty payload clears its topic.
struct Retained {
    QByteArray topic, payload;
};

// Packets no larger than this when the broker names no smaller maximum
// (MQTT 3.1.1 cannot): the size the gateway itself takes.
constexpr int kDefaultMetaPacket = 256 * 1024;

// <prefix>/meta, and <prefix>/meta/1..N when the variables do not fit in one
// packet of maxPacket bytes (meta then has "pages":N and no "variables").
std::vector<Retained> metaMessages(const QString& prefix, const LineInfo& line, const ReadList& list,
                                   const NameTable& names, const Topics& topics, std::int64_t nowUs, int maxPacket);

// The publishing thread's part that describes the gateway: made anew for
// each list and each connection, published before any value, with the topics
// the last list had and this one has not cleared.
class SelfDescription {
public:
    SelfDescription(const QString& prefix, const LineInfo& line, const QString& haPrefix, int qos,
                    const Topics& topics);
    // A new read list (the first one too).
    void follow(const ReadList& list, const NameTable& names);
    // A new connection, whose broker takes packets of at most maxPacket bytes
    // (the protocol's bound when it named none): everything again.
    void connected(int maxPacket);
    // What waits, while the window has room; true when nothing is left.
    bool publish(BrokerSession& session, const std::function<void(const QString&)>& logger);

private:
    void build();

    const QString prefix_, haPrefix_;
    const LineInfo line_;
    const int qos_;
    const Topics& topics_;
    const ReadList* list_ = nullptr;  // the publisher's, alive while it publishes it
    const NameTable* names_ = nullptr;
    int maxPacket_ = kDefaultMetaPacket;
    bool everConnected_ = false;
    std::vector<Retained> pending_;  // the clears first
    std::size_t next_ = 0;
    QSet<QByteArray> published_;     // the topics the last build holds (pages and configs)
};

}  // namespace mqtt
}  // namespace host

#endif
