// The gateway's messages, both ways. Outgoing payloads are JSON built
// directly into bytes (tens of thousands a second at full speed); incoming
// ones are parsed completely before anything of them reaches the driver,
// and everything wrong with one is said in the refusal.
#ifndef OSTREVAN_HOST_MQTT_PAYLOADS_H
#define OSTREVAN_HOST_MQTT_PAYLOADS_H

#include "config/VarNotation.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <vector>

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

// "2026-12-30T10:20:43.123456Z" (quoted) from microseconds since 1970; 0 or less: null.
QByteArray isoTime(std::int64_t unixUs);
void appendIsoTime(QByteArray* out, std::int64_t unixUs);

void appendJsonString(QByteArray* out, const QString& text);
// A number in a payload's fixed parts, written as the codec writes values.
void appendJsonNumber(QByteArray* out, double d);
// The format a payload names: the variable's, else "bits" for points and "dec".
const char* effectiveFormat(const VarRef& v);

// {"address":"D100:5","label":...,"values":[...],"type":"u16","format":"dec","writable":false,
//  "quality":"good","ts":"...","blocks":["D100:8"],"status_topic":"<prefix>/status"};
// "end_code":NN after "failed" when the PLC refused the read (endCode > 0).
// values as the codec gives them (numbers of the type, engineering when
// scaled; "NaN", "Infinity", "-Infinity"; an ascii text as one string), type
// the value type ("bit" for points and bits of words), "unit" when set,
// "scale" and "offset" when scaled (a writer checks its values against the
// raw type's range with them). values null when no read was ever answered; ts is the time of the last
// change of the values or of their quality (how fresh they are is told by
// the heartbeat, from the blocks named here).
QByteArray valuePayload(const VarRef& v, bool writable, const QByteArray& raw, bool everGood, Quality q,
                        std::int64_t changedUs, const QStringList& blocks = QStringList(),
                        const QString& statusTopic = QString(), int endCode = 0);
// [v1,v2,...] of v's values in raw, as the codec writes them (appendJsonValues),
// points and plain words by a shorter way: tens of thousands a second.
void appendPayloadValues(QByteArray* out, const VarRef& v, const QByteArray& raw);
// The parts of a variable's payload that never change, made once: a
// published value costs its values, its quality and its time alone.
struct ValueShape {
    QByteArray head, mid, tail;
};
ValueShape valueShape(const VarRef& v, bool writable, const QStringList& blocks, const QString& statusTopic);
void appendValuePayload(QByteArray* out, const ValueShape& shape, const VarRef& v, const QByteArray& raw,
                        bool everGood, Quality q, std::int64_t changedUs, int endCode = 0);

// Whether a variable's values moved since they were last published: any
// change of its words, except that a variable with a deadband waits until
// one of its values moved further than that (in engineering units; a text or
// a NaN that changed always goes), and a bit of a word only for its own bit.
bool valuesMoved(const VarRef& v, const QByteArray& before, const QByteArray& now);

// <prefix>/heartbeat: {"ts":...,"period_s":5,"status_topic":...,"blocks":{"D100:8":"...","M0:16":null}},
// each block with the time of its last good read, null when never.
QByteArray heartbeatPayload(std::int64_t nowUs, int periodS, const QString& statusTopic, const QStringList& blocks,
                            const std::vector<std::int64_t>& lastGoodUs);

// The id a client gave its request: a string or a number, kept as the JSON
// text it was sent in ("\"w-1\"", "7"); given tells an id apart from none.
struct ClientId {
    QString text;
    bool given = false;
};

// A write to variable v: a value ("12.5", "0x4D2", "true"), a list
// ("[1,2,3]"), a JSON string ("\"TEXT\"" for an ascii variable), or
// {"values":[...],"id":"..."}. Values are engineering values of v's type,
// encoded by the codec (scale and offset undone, rounded half away from
// zero, refused when they do not fit); "0x.." strings are the raw bits of an
// unscaled integer type; points and bits of words take 0, 1, true or false.
// At most as many values as v has, written from its first value on. A key
// given twice is refused. The request's target is v with the count of words
// written (a bit of a word: count 1, its bit, one value 0 or 1).
bool parseSetPayload(const QByteArray& payload, const VarRef& v, Request* out, ClientId* id, QString* error);
// A write as its result names it: "D100=1234" for words and points,
// "D200:f32=1.5" for a typed variable (the values as they will read back),
// "D100.3=1" for a bit of a word.
QString writeNotation(const Request& w);

// {"address":"D300:4","id":"..."}: a one-shot read of a run of devices
// inside one of vars, read as words (or points); a typed address
// ("D200:2:f32") on the values of a variable of that type reads as that
// variable does. {"name":"NAME"}: the named variable, its values in its type.
bool parseReadPayload(const QByteArray& payload, const QVector<VarRef>& vars, Request* out, ClientId* id,
                      QString* error, const NameTable* names = nullptr);
// The id of a request that could not be parsed, when one can be found in it,
// so that even a refusal can be matched to its request.
bool salvageId(const QByteArray& payload, QString* id);
// The address a read that could not be carried out asked for, when it named
// one as a string (at most 64 characters); empty otherwise.
QString salvageAddress(const QByteArray& payload);

// A result's status from the request's outcome: "done", "superseded",
// "refused" (by the gateway, the host or the driver: nothing was tried on
// the line), or "failed" (given up, purged, no result, or refused by the PLC,
// endCode > 0).
const char* resultStatus(Outcome o, int endCode);

// result/<NAME>: {"status":...,"detail":...,"request":...,"id":...}.
QByteArray resultPayload(Outcome o, int endCode, const QString& detail, const QString& request, const ClientId& id);
// read/result: {"status":...,"detail":...,"address":...,"values":[...],"type":...,"id":...};
// address null when the request named none, values null unless it is done;
// type (and unit, when set) when the request was understood.
QByteArray readResultPayload(Outcome o, int endCode, const QString& detail, const VarRef* target,
                             const QByteArray* raw, const QString& address, const ClientId& id);

struct MetricsSnapshot {
    long long exchanges = 0, failures = 0, retries = 0, givenUp = 0, cycles = 0, cyclesAnswered = 0;
    double passMs = 0, exchangesPerS = 0;
    bool lineLost = false;
    long long lineLosses = 0;
};
// What the broker made of the gateway's own messages. A broker may take a
// connection and a subscription and still refuse or starve the topics its
// ACL does not allow: the status's PUBACK and an echo through the gateway's
// own subscription tell.
struct BrokerHealth {
    const char* status = "unknown";  // "accepted", "refused"
    const char* echo = "waiting";    // "ok", "missing", "refused"
    long long refusedPublishes = 0;  // QoS 1 publishes answered with a refusal
    QString broker;                  // mqtt://HOST:PORT of the one it is on; empty while on none
};
// The history's figures, when one is kept: what it refused (its queue full)
// and dropped (its size bound), what waits to be written, the last sequence
// number committed, and what changes/ replayed from it.
struct HistoryFigures {
    long long refused = 0, dropped = 0, pending = 0, failedWrites = 0, replayed = 0, gapsTold = 0;
    unsigned long long lastSeq = 0;
};
// ..., "broker_status":..., "echo":..., "broker_refused":N, "broker":"mqtt://..."|null, "ts":...;
// "history":{"refused":N,"dropped":N,"pending":N,"failed_writes":N,"last_seq":N,"replayed":N,"gaps_told":N}
// before ts when a history is kept.
QByteArray metricsPayload(const MetricsSnapshot& m, long long brokerReconnects, std::int64_t nowUs,
                          const BrokerHealth& broker = BrokerHealth(), const HistoryFigures* history = nullptr);

}  // namespace mqtt
}  // namespace host

#endif
