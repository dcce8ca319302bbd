// The gateway's session with the broker (libmosquitto) and its network
// thread: connects, reconnects with backoff after a loss (0.5 s doubling to
// 10 s; a list of brokers is tried in turn, from the first again after a
// loss), in MQTT 5 or 3.1.1, checks on every connection that the broker takes the status and
// hands the echo back, asks again for a subscription the broker refused, and
// hands each message on one of the topics in its table to that topic's
// handler, on the network thread.
//
// The publishing primitives are here as well: retained messages counted in a
// window of what is not yet written out, and results at QoS 1 whose PUBACK
// reason is read; a result that finds no connection waits for the next.
#ifndef OSTREVAN_HOST_MQTT_BROKERSESSION_H
#define OSTREVAN_HOST_MQTT_BROKERSESSION_H

#include "mqtt/GatewayConfig.h"
#include "mqtt/MqttSettings.h"
#include "mqtt/Payloads.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace host {
namespace mqtt {

// A message received on one of the gateway's topics.
struct Incoming {
    QString rest;             // the topic past its route's filter (set/<NAME>: the NAME)
    QByteArray payload;       // empty when larger than kMaxRequestBytes: refused unread
    std::size_t size = 0;     // as received
    QByteArray correlation;
    bool retained = false;
};

// One row a topic the gateway takes: subscribed to with its options on
// every connection, and the messages on it handed to its handler. A new
// topic is one row and its handler.
struct Route {
    QByteArray filter;        // exact, or a prefix when wildcard
    QByteArray subscription;  // what is subscribed to ("<prefix>/set/+")
    int options = 0;
    bool wildcard = false;
    std::function<void(const Incoming&)> handle;
};

// What became of a message handed to libmosquitto.
enum class Delivery {
    Sent,   // on its way
    Later,  // no connection (or no memory) now: to be tried again
    Never,  // its topic or its size: no try will ever send it
};

class BrokerSession {
public:
    BrokerSession(const GatewayConfig& cfg, const Topics& topics, Handoff& handoff, SayLine logger);
    ~BrokerSession();
    BrokerSession(const BrokerSession&) = delete;
    BrokerSession& operator=(const BrokerSession&) = delete;

    // The steps of the start, each false with why.
    bool readAddress(QString* error);   // the brokers' URLs
    bool readPassword(QString* error);  // the password file, when there is one
    // The client, with its options, credentials, TLS and will; the messages
    // on the topics of routes go to their handlers, the echo's row is its own.
    bool open(std::vector<Route> routes, QString* error);
    // The network thread; the first connection is made in the background.
    void start();
    // The start's log line: where it connects to, as whom, and the prefix.
    QString startLine() const;
    bool running() const { return network_.joinable(); }
    // "offline" on status (retained), then disconnects. Bounded in time.
    void stop();

    bool connected() const { return connected_.load(); }
    // True once after every connection: every value is to be published again.
    bool takeReconnected() { return republish_.exchange(false); }
    // Too many values handed over and not yet written: the rest wait.
    bool windowFull() const;
    // A retained message; on Never, why (when asked).
    Delivery publishRetained(const QByteArray& topic, const char* data, int size, int qos, QString* why = nullptr);
    // A change on changes/<NAME>: QoS 1 whatever --mqtt-qos, not retained.
    // A replayed one counts in replaysInFlight() alone: the live changes do
    // not hold up a replay's window.
    // *mid: its message id, handed to the acknowledged callback at its PUBACK.
    Delivery publishChange(const QByteArray& topic, const char* data, int size, bool replayed, int* mid);
    // Called on the network thread with the id of every change the broker
    // answered (no lock of the session's held), a refusal too: sending it
    // again would not change the answer. Set before the start.
    //
    // A change not answered when its connection is lost stays with
    // libmosquitto, which sends it again (same id) on the next connection:
    // its answer then comes here like any other.
    void setChangeAcked(std::function<void(int mid)> acked) { changeAcked_ = std::move(acked); }
    // Changes whose answer is no longer waited for (they are sent again from
    // elsewhere): a late answer to one of them reaches no one.
    void forgetChanges(const std::vector<int>& mids);
    long long replaysInFlight() const { return replaysInFlight_.load(); }
    // The largest packet the broker takes (its CONNACK's maximum packet
    // size; the protocol's bound when it names none).
    long long maxPacket() const { return maxPacket_.load(); }
    // A result at QoS 1: false when there is no connection, and it waits for
    // publishWaitingResults() on the next.
    bool publishResult(const QString& topic, const QByteArray& payload, const QByteArray& correlation);
    void publishWaitingResults();

    BrokerHealth health() const;
    long long reconnects() const;
    QString fatalError() const;
    // Its counters (connects, results, brokerRefused) and its thread's CPU.
    void addTo(GatewayCounters* c) const;

private:
    struct Outgoing {  // a result waiting for the broker
        QString topic;
        QByteArray payload;
        QByteArray correlation;
    };
    // What became of the status and of the echo on this connection.
    enum BrokerCheck { Waiting, Accepted, Refused, Missing };

    static void onConnect(struct mosquitto*, void*, int, int, const mqtt5__property*);
    static void onDisconnect(struct mosquitto*, void*, int, const mqtt5__property*);
    static void onPublish(struct mosquitto*, void*, int, int, const mqtt5__property*);
    static void onMessage(struct mosquitto*, void*, const mosquitto_message*, const mqtt5__property*);
    static void onSubscribe(struct mosquitto*, void*, int mid, int count, const int* granted, const mqtt5__property*);

    void networkMain();
    void subscribeAll(struct mosquitto* m);
    void subscribe(struct mosquitto* m, std::size_t route);
    // Between the network thread's turns: the refused subscriptions whose wait is over, asked for again.
    void checkSubscriptions();
    void sendEcho(struct mosquitto* m);
    // Subscription options as the protocol takes them: MQTT 3.1.1 has the QoS alone.
    int subscribeOptions(int options) const;
    void sleepFor(int ms);
    void handleEcho(const Incoming& in);
    void checkEcho();
    bool publishResult(const Outgoing& o);

    const MqttSettings settings_;
    const QString prefix_, clientId_;
    const Topics& topics_;
    Handoff& handoff_;
    SayLine logger_;
    std::vector<BrokerAddress> brokers_;  // tried in turn
    std::atomic<int> on_{-1};             // the one connected to (its index), -1 when none
    QByteArray onlinePayload_;            // the status while connected (the network thread's)
    QByteArray password_;
    QByteArray statusTopic_, echoTopic_;
    std::vector<Route> routes_;

    struct mosquitto* mosq_ = nullptr;
    std::thread network_;
    std::atomic<bool> networkStop_{false}, disconnecting_{false}, networkLooping_{false};
    std::atomic<bool> connected_{false}, republish_{false};
    std::atomic<bool> sessionUp_{false};  // a CONNACK came since the last loss (for the log)
    std::atomic<long long> inFlight_{0};  // values handed to libmosquitto, not yet written
    std::atomic<int> offlineMid_{-1};
    std::atomic<bool> offlineAcked_{false};
    // The network thread's own (the callbacks run on it).
    int statusMid_ = -1, echoMid_ = -1;
    // Each route's subscription on this connection: a granted echo says
    // nothing of the others (a cluster's node refuses one whose consumer it
    // cannot make yet, and grants the next).
    struct Subscription {
        int mid = -1;      // of its latest SUBSCRIBE
        bool refused = false;
        bool said = false;  // its refusal, once a connection
        std::chrono::steady_clock::time_point again{};
    };
    std::vector<Subscription> subscriptions_;
    QByteArray echoPayload_;
    std::chrono::steady_clock::time_point echoDeadline_{};
    bool statusEverAccepted_ = false, takenOverSaid_ = false;
    pthread_t startedBy_{};  // the thread that started it: the loop's, told to end when the status is refused
    std::atomic<int> statusCheck_{Waiting}, echoCheck_{Waiting};
    std::mutex midM_;  // results published at QoS 1 and not yet acknowledged
    QHash<int, QByteArray> resultMids_;
    QHash<int, char> changeMids_;  // changes published and not yet acknowledged -> replayed
    std::function<void(int)> changeAcked_;
    std::atomic<long long> replaysInFlight_{0};
    std::atomic<long long> maxPacket_{268435455};
    std::mutex sleepM_;
    std::condition_variable sleepCv_;
    std::atomic<long long> cpuNs_{0};

    mutable std::mutex m_;  // everything below; never held by the serial loop
    std::vector<Outgoing> waitingResults_;  // bounded by the hand-off's capacity
    long long connects_ = 0, results_ = 0, brokerRefused_ = 0;
    QString fatal_;
};

}  // namespace mqtt
}  // namespace host

#endif
