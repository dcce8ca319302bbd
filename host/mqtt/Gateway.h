// The MQTT gateway: publishes the polled variables under a prefix, takes
// writes and one-shot reads from the broker, and answers every one of them.
//
// Two threads of its own, none of them the serial loop's:
// - the network thread runs libmosquitto: connects, reconnects with backoff
//   after a loss (0.5 s doubling to 10 s), receives requests and checks them
//   completely (a request that is refused is answered there and never reaches
//   the loop);
// - the publishing thread waits on the hand-off, reads changed variables
//   from the driver's image and publishes what changed, the results of
//   requests, and the metrics.
// While the broker is away nothing accumulates: the hand-off holds one state
// a variable, results wait in a list bounded by the open requests, and after
// the reconnect every variable is published again.
#ifndef OSTREVAN_HOST_MQTT_GATEWAY_H
#define OSTREVAN_HOST_MQTT_GATEWAY_H

#include "config/VarNotation.h"
#include "mqtt/Handoff.h"
#include "mqtt/MqttSettings.h"
#include "mqtt/Payloads.h"
#include "mqtt/RecentIds.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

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
};

class Gateway {
public:
    // Reads a variable's values from the driver's image (from the gateway's
    // publishing thread; GetRegisterData may be called from any thread).
    using ImageReader = std::function<void(const VarRef&, QByteArray*)>;
    // One line about the connection, for the operator (never a password).
    using Logger = std::function<void(const QString&)>;

    Gateway(GatewayConfig cfg, Handoff& handoff, ImageReader reader, Logger logger);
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
    bool connected() const { return connected_.load(); }
    // Why the gateway asked the program to end (the broker refused its
    // status at start: SIGTERM to the thread that started it); empty while
    // it did not.
    QString fatalError() const;
    long long reconnects() const;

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
    struct Outgoing {  // a result waiting for the broker
        QString topic;
        QByteArray payload;
        QByteArray correlation;
    };

    static void onConnect(struct mosquitto*, void*, int, int, const mqtt5__property*);
    static void onDisconnect(struct mosquitto*, void*, int, const mqtt5__property*);
    static void onPublish(struct mosquitto*, void*, int, int, const mqtt5__property*);
    static void onMessage(struct mosquitto*, void*, const mosquitto_message*, const mqtt5__property*);
    static void onLog(struct mosquitto*, void*, int, const char*);

    // What became of the status and of the echo on this connection.
    enum BrokerCheck { Waiting, Accepted, Refused, Missing };

    void networkMain();
    void publishingMain();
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
        bool request = false;     // counted as a request, handled under the list lock
        void (Gateway::*handle)(const Incoming&) = nullptr;
    };
    void buildRoutes();
    void handleEcho(const Incoming& in);
    void handleSet(const Incoming& in);
    void handleRead(const Incoming& in);
    // The frame every request shares: the refusals a request gets before its
    // payload is read (retained, too large), else its parse.
    bool parseRequest(const Incoming& in, const std::function<bool(QString*)>& parse, ClientId* id, QString* why) const;
    // The frame's end: refused while the line is lost or too many are under
    // way, else handed to the loop.
    bool handOver(Request q, const Open& o, const std::function<void(const QString&)>& refuse);
    void checkEcho();
    void brokerRefusedPublish(int mid, int reason);
    BrokerHealth brokerHealth() const;
    // Hands q to the loop, o waiting for its result under q.tag; false, o
    // withdrawn, when too many requests are under way.
    bool submit(Request q, const Open& o);
    // A refusal, given at once and never remembered: the same request sent
    // again once its reason has passed is carried out.
    void answerNow(const QString& topic, const QByteArray& payload, const QByteArray& correlation);
    bool publishResult(const Outgoing& o);
    void finishResult(const RequestResult& r);
    void publishValues(bool everything);
    bool publishValue(int var, bool force);
    void sleepFor(int ms);
    bool checkTopics(const GatewayConfig& c, const NameTable& names, QString* error) const;
    void follow(std::shared_ptr<const ReadList> next);  // the publishing thread takes a new list
    void learnBlock(const BlockDef& b);
    QStringList blockKeysOf(int var) const;
    void markBlock(int block);
    void markVar(int var);
    void buildRuns();
    bool publishClears();
    void publishHeartbeat();

    GatewayConfig cfg_;
    Handoff& handoff_;
    ImageReader reader_;
    Logger logger_;
    BrokerAddress broker_;
    QByteArray password_;
    NameTable names_;
    Topics topics_;
    QByteArray statusTopic_, metricsTopic_, echoTopic_;
    std::vector<Route> routes_;
    std::vector<QByteArray> valueTopics_;

    struct mosquitto* mosq_ = nullptr;
    std::thread network_, publishing_;
    std::atomic<bool> stopping_{false}, networkStop_{false}, disconnecting_{false}, networkLooping_{false};
    std::atomic<bool> connected_{false}, republish_{false};
    std::atomic<bool> sessionUp_{false};  // a CONNACK came since the last loss (for the log)
    std::atomic<long long> inFlight_{0};  // values handed to libmosquitto, not yet written
    std::atomic<int> offlineMid_{-1};
    std::atomic<bool> offlineAcked_{false};
    // The network thread's own (the callbacks run on it).
    int statusMid_ = -1, echoMid_ = -1;
    QByteArray echoPayload_;
    std::chrono::steady_clock::time_point echoDeadline_{};
    bool statusEverAccepted_ = false, takenOverSaid_ = false;
    pthread_t startedBy_{};  // the thread that started it: the loop's, told to end when the status is refused
    std::atomic<int> statusCheck_{Waiting}, echoCheck_{Waiting};
    std::mutex midM_;  // results published at QoS 1 and not yet acknowledged
    QHash<int, QByteArray> resultMids_;
    std::mutex sleepM_;
    std::condition_variable sleepCv_;
    // Held by the network thread for each request and by reload(): a request
    // is checked and handed over against one read list, never half of each.
    std::mutex listM_;
    std::atomic<long long> cpuNs_{0};

    mutable std::mutex m_;  // everything below; never held by the serial loop
    RecentIds recent_;
    QHash<std::uint64_t, Open> open_;
    std::uint64_t nextToken_ = 1;
    std::vector<Outgoing> waitingResults_;  // bounded by the hand-off's capacity
    GatewayCounters counters_;
    QString fatal_;

    // The publishing thread's own.
    std::shared_ptr<const ReadList> pub_;  // the list it publishes
    NameTable pubNames_;
    std::vector<ValueShape> shapes_;
    std::vector<std::int64_t> changedUs_;  // var -> the time of its last change, its payload's ts
    std::vector<std::int64_t> readUs_;     // var -> the time of the latest exchange that concerned it
    std::vector<char> unpublishable_;
    std::vector<QByteArray> clears_;       // topics to clear with an empty retained message
    std::vector<BlockDef> blockDefs_;
    std::vector<VarState> blockStates_;
    std::vector<VarState> varStates_;      // var -> the host's quality of it
    std::vector<std::vector<int>> blockVars_, blocksOfVar_;
    std::vector<long long> covered_;       // var -> units of it its blocks cover
    QStringList blockKeys_;
    std::vector<std::int64_t> blockTimes_;
    QByteArray payload_, heartbeatTopic_;
    long long published_ = 0;              // values this round, counted once
    Handoff::Work work_;
    std::vector<char> dirty_, force_;
    std::vector<int> dirtyList_;
    std::vector<QByteArray> lastRaw_;
    std::vector<VarState> lastState_;
    std::vector<char> everPublished_;
    QByteArray scratch_;
    std::vector<VarRef> runs_;           // runs of adjoining variables, read as one
    std::vector<int> runOf_, offsetOf_;  // var -> its run, its first byte in it
    std::vector<QByteArray> runRaw_;
    std::vector<unsigned long long> runRound_;  // the round a run was last read in
    unsigned long long round_ = 0;
};

}  // namespace mqtt
}  // namespace host

#endif
