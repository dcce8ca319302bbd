// The gateway's publishing thread: waits on the hand-off, reads changed
// variables from the driver's image and publishes what changed (retained,
// in a window of what is not yet written out), the results of requests, the
// metrics and the heartbeat. It follows a new read list: new topics are
// published, those of removed or moved variables cleared. While the broker
// is away nothing accumulates: the hand-off holds one state a variable, and
// after the reconnect every variable is published again.
#ifndef OSTREVAN_HOST_MQTT_PUBLISHER_H
#define OSTREVAN_HOST_MQTT_PUBLISHER_H

#include "history/HistoryStore.h"
#include "mqtt/BrokerSession.h"
#include "mqtt/ChangeFeed.h"
#include "mqtt/GatewayConfig.h"
#include "mqtt/Handoff.h"
#include "mqtt/Meta.h"
#include "mqtt/Payloads.h"
#include "mqtt/RequestDesk.h"
#include "mqtt/Topics.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {
namespace mqtt {

class Publisher {
public:
    Publisher(const GatewayConfig& cfg, const Topics& topics, Handoff& handoff, ReadImage reader, SayLine logger,
              BrokerSession& session, RequestDesk& desk, history::HistoryStore* store);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // The first read list, taken before the thread starts.
    void begin(std::shared_ptr<const ReadList> list);
    void start();
    // One more round (the results of the run's last requests), then it ends.
    void stop();
    // Its counters (values, unpublishable) and its thread's CPU.
    void addTo(GatewayCounters* c) const;

private:
    void publishingMain();
    void follow(std::shared_ptr<const ReadList> next);  // a new list
    void learnBlock(const BlockDef& b);
    QStringList blockKeysOf(int var) const;
    void markBlock(int block);
    void markVar(int var);
    void buildRuns();
    bool publishClears();
    void publishValues(bool everything);
    bool publishValue(int var, bool force);
    void publishHeartbeat();
    // The run's raw words of var (read once a round for all the variables of its run).
    void readVar(int var, QByteArray* raw);
    // Every change after its deadband, to the history and changes/, whether
    // the broker is there or not; and the outages of the line and the broker.
    void recordChanges();
    void recordOutages();

    const Topics& topics_;
    Handoff& handoff_;
    ReadImage reader_;
    SayLine logger_;
    BrokerSession& session_;
    RequestDesk& desk_;
    const int qos_, metricsS_;
    const QByteArray metricsTopic_, heartbeatTopic_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> cpuNs_{0};

    mutable std::mutex m_;  // its counters; never held by the serial loop
    long long valuesSent_ = 0, valuesRefused_ = 0;  // counters' values, unpublishable

    // The thread's own.
    std::shared_ptr<const ReadList> pub_;  // the list it publishes
    NameTable pubNames_;
    std::vector<QByteArray> valueTopics_;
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
    QByteArray payload_;
    long long published_ = 0;              // values this round, counted once
    Handoff::Work work_;
    history::HistoryStore* const store_;
    ChangeFeed feed_;
    std::vector<QByteArray> changeTopics_;
    std::vector<char> recDirty_, recEver_;  // var -> marked this round; recorded once
    std::vector<int> recDirtyList_;
    std::vector<QByteArray> recRaw_;        // var -> its words at its last recorded change
    std::vector<VarState> recState_;
    QByteArray recValues_;
    std::int64_t lineDownUs_ = 0, brokerDownUs_ = 0;  // 0: up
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
    SelfDescription description_;  // meta and discovery, before any value
    bool everything_ = false;      // a new connection: every value again, once the description is out
};

}  // namespace mqtt
}  // namespace host

#endif
