// The run's figures in the Prometheus text format, served at /metrics on an
// address of the operator's choosing (--metrics-listen). The loop's figures
// are copied on the loop's thread (a few words, at most five times a
// second); the server's thread renders them with the gateway's, so a scrape
// never waits for an exchange nor an exchange for a scrape.
//
// The endpoint has no authentication: it binds where it is told, and to the
// local host when given a port alone.
#ifndef OSTREVAN_HOST_METRICS_H
#define OSTREVAN_HOST_METRICS_H

#include "config/Validation.h"
#include "loop/LoopObserver.h"
#include "loop/RunTally.h"
#include "mqtt/GatewayLink.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace host {

// What a scrape shows of the gateway.
struct GatewayView {
    mqtt::GatewayFigures figures;
    bool present = false;
};

// The text a scrape answers with: counters as counters (_total), states as
// gauges, every name prefixed ostrevan_, the line as a label.
QByteArray renderMetrics(const StatsView& loop, const QString& line, const GatewayView& gateway);

// Copies the loop's figures on the loop's thread for the server's.
class MetricsBoard : public LoopObserver {
public:
    explicit MetricsBoard(const RunTally& tally) : tally_(tally) {}
    void exchangeSettled(const SettledExchange& x) override;
    void lineChanged(bool lost, Clock::time_point at) override;
    StatsView latest() const;

private:
    void copy(Clock::time_point now);
    const RunTally& tally_;
    mutable std::mutex m_;
    StatsView latest_;
    Clock::time_point next_{};
};

class MetricsServer {
public:
    MetricsServer(const MetricsBoard& board, QString line);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and listens now (an address in use is refused here, at start), then serves.
    bool start(const QString& address, int port, QString* error);
    void setGateway(const mqtt::GatewayLink* gateway) { gateway_ = gateway; }
    void stop();
    int port() const { return port_; }

private:
    void serve();
    void answer(int fd);

    const MetricsBoard& board_;
    const QString line_;
    const mqtt::GatewayLink* gateway_ = nullptr;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

}  // namespace host

#endif
