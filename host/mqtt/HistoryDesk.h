// <prefix>/history: a variable's kept changes on request, a page at a time,
// answered on <prefix>/history/result with the request's correlation data
// and id, as read/result is. The queries run on a worker of the desk's own,
// never on the network thread: a slow query cannot stall the connection.
//
//   {"name":"NAME","from":"2027-01-04T10:00:00Z"|SEQ,"to":...|SEQ,"max":1000,"id":...}
//   -> {"status":"done","name":...,"changes":[{"seq":..,"ts":..,"quality":..,"values":..},...],
//       "next":SEQ|null,"cut":false,"id":...}
//
// Ascending by sequence; next is the "from" of the next page (null: none).
// A page is cut shorter than max when it would not fit the broker's largest
// packet: "cut":true says so, and next goes on from there.
#ifndef OSTREVAN_HOST_MQTT_HISTORYDESK_H
#define OSTREVAN_HOST_MQTT_HISTORYDESK_H

#include "history/HistoryStore.h"
#include "mqtt/BrokerSession.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace host {
namespace mqtt {

constexpr int kHistoryDefaultMax = 1000;
constexpr int kHistoryMaxRows = 10000;

// A history request as asked; false with why when it cannot be carried out
// as it stands (names are checked by the desk).
struct HistoryAsk {
    QString name;
    history::ChangeQuery query;
    QString idJson;  // the id as sent (JSON text), empty: none
};
bool parseHistoryRequest(const QByteArray& payload, HistoryAsk* out, QString* why);

class HistoryDesk {
public:
    // store may be null: every request is refused, saying so.
    HistoryDesk(const Topics& topics, BrokerSession& session, history::HistoryStore* store,
                const QVector<VarRef>& vars);
    ~HistoryDesk();
    HistoryDesk(const HistoryDesk&) = delete;
    HistoryDesk& operator=(const HistoryDesk&) = delete;

    Route route();
    void start();
    void stop();
    // The names of a new read list.
    void follow(const QVector<VarRef>& vars);

private:
    struct Job {
        HistoryAsk ask;
        QByteArray correlation;
    };
    void take(const Incoming& in);
    void workerMain();
    void answer(const Job& job);
    void refuse(const QString& why, const QString& name, const QString& idJson, const QByteArray& correlation);

    const Topics& topics_;
    BrokerSession& session_;
    history::HistoryStore* const store_;
    std::thread worker_;

    std::mutex m_;  // everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    NameTable names_;
    std::deque<Job> jobs_;
};

}  // namespace mqtt
}  // namespace host

#endif
