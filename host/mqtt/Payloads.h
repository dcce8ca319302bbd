// The gateway's messages, both ways. Outgoing payloads are JSON built
// directly into bytes (tens of thousands a second at full speed); incoming
// ones are parsed completely before anything of them reaches the driver,
// and everything wrong with one is said in the refusal.
#ifndef OSTREVAN_HOST_MQTT_PAYLOADS_H
#define OSTREVAN_HOST_MQTT_PAYLOADS_H

#include "VarNotation.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>

namespace host {
namespace mqtt {

// The largest set/ or read payload taken; a longer one is refused unread.
constexpr int kMaxRequestBytes = 4096;

// good: the PLC vouches for the values; uncertain: a write to it is under
// way (the values are the ones being written); stale: a write ended
// unconfirmed, the line is lost, or the gateway's view after an outage;
// failed: given up, answered without data, or refused by the PLC.
enum class Quality { Good, Uncertain, Stale, Failed };
const char* qualityName(Quality q);

// "2026-12-30T10:20:43.123456Z" from microseconds since 1970; 0 or less: null.
QByteArray isoTime(std::int64_t unixUs);

void appendJsonString(QByteArray* out, const QString& text);

// {"address":"D100:5","label":...,"values":[...],"format":"dec","writable":false,
//  "quality":"good","ts":"..."}. values null when no read was ever answered;
// "end_code":NN after "failed" when the PLC refused the read (endCode > 0).
QByteArray valuePayload(const VarRef& v, bool writable, const QByteArray& raw, bool everGood, Quality q,
                        std::int64_t lastGoodUs, int endCode = 0);

// The values as numbers: words 0..65535 (-32768..32767 with "signed"),
// points 0 or 1.
void appendValues(QByteArray* out, const VarRef& v, const QByteArray& raw);

// A write to variable v: a number ("1234", "0x4D2"), a list ("[1,2,3]"), or
// {"values":[...],"id":"..."}. At most as many values as v has, written from
// its first device on; words -32768..65535 or "0x0".."0xFFFF", points 0, 1,
// true or false. hasId tells an id apart from an empty one.
struct SetRequest {
    WriteRef write;
    QString id;
    bool hasId = false;
};
bool parseSetPayload(const QByteArray& payload, const VarRef& v, SetRequest* out, QString* error);

// {"address":"D300:4","id":"..."}: a run of devices inside one of vars.
struct ReadRequest {
    VarRef target;
    QString id;
    bool hasId = false;
};
bool parseReadPayload(const QByteArray& payload, const QVector<VarRef>& vars, ReadRequest* out,
                      QString* error);
// The id of a request that could not be parsed, when one can be found in it,
// so that even a refusal can be matched to its request.
bool salvageId(const QByteArray& payload, QString* id);

enum class Outcome { Done, Failed, Refused, Superseded };
const char* outcomeName(Outcome o);

// result/<NAME>: {"status":...,"detail":...,"request":...,"id":...}
QByteArray resultPayload(Outcome o, const QString& detail, const QString& request, bool hasId, const QString& id);
// read/result: {"status":...,"detail":...,"address":...,"values":[...],"id":...}
QByteArray readResultPayload(Outcome o, const QString& detail, const VarRef* target, const QByteArray* raw,
                             const QString& address, bool hasId, const QString& id);

struct MetricsSnapshot {
    long long exchanges = 0, failures = 0, retries = 0, givenUp = 0, cycles = 0, cyclesAnswered = 0;
    double passMs = 0, exchangesPerS = 0;
    bool lineLost = false;
    long long lineLosses = 0;
};
QByteArray metricsPayload(const MetricsSnapshot& m, long long brokerReconnects, std::int64_t nowUs);

}  // namespace mqtt
}  // namespace host

#endif
