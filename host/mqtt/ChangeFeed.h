// changes/<NAME>: every change of a variable with its sequence number, at
// QoS 1 and not retained, for a consumer that must see each one (value/
// carries only the latest).
//
// With a history, a change that finds no connection is not kept in memory:
// it is in the store already, and the variable has a backlog from its
// sequence number on. After the reconnect a worker of its own reads each
// variable's backlog from the store a page at a time (never the publishing
// thread: a slow query must not hold up value/), and the publishing thread
// sends those pages, "replayed": true, while few of them are unacknowledged,
// after its live values. What a lost connection left unanswered libmosquitto
// sends again on the next one; until it is answered, nothing newer of its
// variable goes out (libmosquitto may send new messages before its old ones). The variable's new changes go into the store behind
// its backlog until the backlog is sent; then they go out live again. A range
// of sequence numbers the store lost (its size bound, a full queue) within a
// backlog is told as {"dropped":N,"from":A,"to":B}.
//
// Without a history, changes/ carries the live changes alone: those made
// while the broker is away are gone (value/ says the latest after it).
#ifndef OSTREVAN_HOST_MQTT_CHANGEFEED_H
#define OSTREVAN_HOST_MQTT_CHANGEFEED_H

#include "history/HistoryStore.h"
#include "mqtt/BrokerSession.h"
#include "mqtt/GatewayConfig.h"
#include "mqtt/Payloads.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace host {
namespace mqtt {

// {"seq":N,"ts":"...","quality":"good","values":[...]} (",\"replayed\":true" before the brace when replayed).
void appendChangePayload(QByteArray* out, std::uint64_t seq, std::int64_t readUs, const char* quality,
                         const char* values, int valuesSize, bool replayed);

class ChangeFeed {
public:
    // store may be null: live changes only. Takes the session's acknowledgements.
    ChangeFeed(BrokerSession& session, Handoff& handoff, history::HistoryStore* store);
    ~ChangeFeed();
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

    void start();
    void stop();

    // --- the publishing thread ---------------------------------------------------------
    // A change of the variable NAME (topic: its changes/ topic): into the
    // store, and out live unless it has a backlog.
    void change(const QString& name, const QByteArray& topic, std::int64_t readUs, Quality q, const QByteArray& raw,
                const QByteArray& valuesJson);
    // Replayed changes, while fewer than a window of them are unacknowledged.
    void pump();
    // Replayed changes are waiting to be sent.
    bool sending() const;

    void addTo(GatewayCounters* c) const;

private:
    struct Backlog {
        QByteArray topic;
        std::uint64_t next = 0;  // the first sequence number not read from the store yet
        std::uint64_t last = 0;  // its latest change
        int queued = 0;          // messages of it read and not yet sent
        bool reading = false;
        std::uint64_t resetTo = 0;  // a connection lost what was sent from here: the page being read is dropped
    };
    struct Ready {
        QString name;
        QByteArray topic, payload;
        std::uint64_t seq;
        bool replayed = true;  // false: a new change, behind the backlog read before it
    };
    struct Sent {  // a change handed to the broker, not yet acknowledged
        QString name;
        QByteArray topic;
        std::uint64_t seq;
    };
    // Under m_: after a reconnect, the changes the lost connection left
    // unanswered are held: libmosquitto sends them again first, and their
    // variables' newer changes wait in the store behind them.
    void holdUnanswered();
    // Under m_: a held change answered, or all of them given up on.
    void answered(int mid);
    void giveUpHeld();
    void endBacklogIfDone(QHash<QString, Backlog>::iterator it);
    // Under m_: the backlog's pages read and not sent are dropped, to be
    // read again from the first of them (or from, when older).
    void readAgainFrom(QHash<QString, Backlog>::iterator it, std::uint64_t from);
    void workerMain();
    // Reads one page of name's backlog into ready_ (m_ not held).
    void readPage(const QString& name, const QByteArray& topic, std::uint64_t from, std::uint64_t to);

    BrokerSession& session_;
    Handoff& handoff_;  // woken when a page is read
    history::HistoryStore* const store_;
    std::thread worker_;
    QByteArray payload_;  // the publishing thread's

    mutable std::mutex m_;  // everything below
    std::condition_variable wake_;
    bool stopping_ = false;
    QHash<QString, Backlog> backlog_;
    std::deque<QString> waiting_;  // names with a backlog, in the order they got it
    std::deque<Ready> ready_;
    QHash<int, Sent> unacked_;  // sent on this connection, not answered yet
    QHash<int, Sent> held_;     // sent on an earlier one, not answered yet
    QHash<QString, int> heldOf_;
    std::chrono::steady_clock::time_point heldProgress_;
    QHash<QString, std::uint64_t> lastSeq_;  // name -> its latest change
    long long epoch_ = 0;                    // the connection the unacknowledged ones went on
    long long live_ = 0, replayed_ = 0, gapsTold_ = 0, lost_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
