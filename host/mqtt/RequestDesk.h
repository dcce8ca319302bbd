// The gateway's desk for requests: writes on set/<NAME> and one-shot reads
// on read, taken on the network thread and checked completely there. A
// request that is refused (retained, too large, not parsed, a variable that
// cannot be written, the line lost, too many under way) is answered at once
// and never reaches the loop; a write sent again with the same id is answered
// with the first one's result instead of being written twice. The rest are
// handed to the loop, and their results go back to their topics.
#ifndef OSTREVAN_HOST_MQTT_REQUESTDESK_H
#define OSTREVAN_HOST_MQTT_REQUESTDESK_H

#include "mqtt/BrokerSession.h"
#include "mqtt/GatewayConfig.h"
#include "mqtt/Handoff.h"
#include "mqtt/Payloads.h"
#include "mqtt/RecentIds.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace host {
namespace mqtt {

class RequestDesk {
public:
    RequestDesk(const GatewayConfig& cfg, const Topics& topics, Handoff& handoff, BrokerSession& session);
    RequestDesk(const RequestDesk&) = delete;
    RequestDesk& operator=(const RequestDesk&) = delete;

    // The NAMEs of the variables; false, with why, when two share one.
    bool buildNames(QString* error);
    // Every topic a variable gives is one libmosquitto sends.
    bool checkTopics(QString* error) const { return checkTopics(vars_, names_, error); }
    bool checkTopics(const QVector<VarRef>& vars, const NameTable& names, QString* error) const;
    // The rows of the topic table the requests come in on.
    std::vector<Route> routes();
    // See Gateway::reload; list is what the loop and the publisher follow.
    bool reload(const GatewayConfig& next, std::shared_ptr<const ReadList> list,
                const std::function<void(const std::vector<Withdrawn>&)>& withdraw, QString* why);
    // A request's result from the loop (on the publishing thread): to its topic.
    void finishResult(const RequestResult& r);
    // Called with every result the desk gives (refusals too), on the thread
    // that gives it: the history keeps them. Set before the start.
    void setRecorder(std::function<void(const QByteArray& payload)> record) { record_ = std::move(record); }
    // Its counters (requests, submitted, refused, duplicates).
    void addTo(GatewayCounters* c) const;

private:
    struct Open {  // a request handed to the loop
        Request::Kind kind = Request::Write;
        int var = -1;
        QString tag;               // in recent_ under the variable's name, empty: none
        QString request;
        ClientId id;
        QString name;              // the variable's NAME when it was asked for
        QByteArray correlation;
        std::vector<QByteArray> waiters;  // correlation data of duplicates that arrived meanwhile
        VarRef target;             // a read's devices
    };

    // Counted as a request and handled under the list lock.
    void take(const Incoming& in, void (RequestDesk::*handle)(const Incoming&));
    void handleSet(const Incoming& in);
    void handleRead(const Incoming& in);
    // The frame every request shares: the refusals a request gets before its
    // payload is read (retained, too large), else its parse.
    bool parseRequest(const Incoming& in, const std::function<bool(QString*)>& parse, ClientId* id, QString* why) const;
    // The frame's end: refused while the line is lost or too many are under
    // way, else handed to the loop.
    bool handOver(Request q, const Open& o, const std::function<void(const QString&)>& refuse);
    // Hands q to the loop, o waiting for its result under q.tag; false, o
    // withdrawn, when too many requests are under way.
    bool submit(Request q, const Open& o);
    // A refusal, given at once and never remembered: the same request sent
    // again once its reason has passed is carried out.
    void answerNow(const QString& topic, const QByteArray& payload, const QByteArray& correlation);

    const Topics& topics_;
    Handoff& handoff_;
    BrokerSession& session_;
    QVector<VarRef> vars_;
    QVector<bool> writable_;
    const int commMode_;
    NameTable names_;
    std::function<void(const QByteArray&)> record_;
    // Held by the network thread for each request and by reload(): a request
    // is checked and handed over against one read list, never half of each.
    std::mutex listM_;

    mutable std::mutex m_;  // everything below; never held by the serial loop
    RecentIds recent_;
    QHash<std::uint64_t, Open> open_;
    std::uint64_t nextToken_ = 1;
    long long requests_ = 0, submitted_ = 0, refused_ = 0, duplicates_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
