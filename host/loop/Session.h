// One run of the host: the driver set up from the configuration, then the
// loop on this thread until the configured end. The parts it joins:
//
//   ExchangeLoop   one exchange at a time, in step with the line
//   RequestLedger  every write and one-shot read until it has its result
//   QualityModel   how sure the host is of each value: the view, JSON, the
//                  exit status and the gateway all read it
//   RunTally       the figures, the summary line and the exit status
//   StationProbe   the driver's read list, and a dead station's probe
//   Screens        the soak's operator screens
//
// Between two exchanges it redraws the view, takes in the screens' writes
// and the inbox's requests, waits out --poll-ms, follows a lost line until
// it is back, and rebuilds the read list on SIGHUP.
#ifndef OSTREVAN_HOST_SESSION_H
#define OSTREVAN_HOST_SESSION_H

#include "loop/DriverApi.h"
#include "loop/ExchangeLoop.h"
#include "view/LiveView.h"
#include "loop/LoopIo.h"
#include "loop/LoopObserver.h"
#include "loop/Quality.h"
#include "loop/RequestLedger.h"
#include "loop/RunTally.h"
#include "loop/Screens.h"
#include "config/Settings.h"
#include "loop/StationProbe.h"
#include "view/Trace.h"

#include <QString>
#include <QVector>

#include <map>
#include <memory>
#include <vector>

namespace host {

// Set by SIGHUP: read the variable file again.
extern volatile std::sig_atomic_t g_reloadRequested;

class Session {
public:
    Session(const Config& cfg, const DriverApi& api, Line& line, LoopClock& clock, LiveView& view, Trace& trace,
            QString lineName);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Settings record, callback, read list, then the writes and one-shot reads.
    // The line hands requests over at once (a pseudo-terminal): the measured
    // pass lacks their wire time, and the summary says how much.
    void setRequestsUnpaced(bool unpaced) { requestsUnpaced_ = unpaced; }
    bool setUp(QString* error);
    // The loop, until the configured end. Returns the exit status.
    int run();
    // "ostrevan-host: exchanges=N failures=N ..."
    QString summaryLine() const;

    // Before run(): parts that follow the loop from outside.
    void addObserver(LoopObserver* observer) { observers_.push_back(observer); }
    RequestInbox& inbox() { return inbox_; }

    const RunTally& tally() const { return tally_; }
    const ExchangeLoop::Counters& loopCounters() const { return loop_->counters(); }
    const ComInfo& comInfo() const { return comInfo_; }
    VarQuality stateOf(int var) const;
    const QualityModel& quality() const { return quality_; }

private:
    void record(const SettledExchange& x);
    void resultOf(const RequestResult& r);
    void writeGone(const RequestResult& r);
    // Whether the image holds the values of w at its devices.
    bool imageHolds(const Request& w) const;
    void submitRechecks();
    void publishQuality();
    void takeInbox();
    bool wordOfBit(Request* q, QString* why) const;
    void lineLost(Clock::time_point at, const QString& why);
    void followLostLine(Clock::time_point end);
    // After the line came back: the first good read, or one reply time-out
    // without one, lets writes go again.
    void followReturnedLine(const SettledExchange* x, Clock::time_point now);
    bool waitForPoll(Clock::time_point end);
    Clock::time_point nextRedraw(Clock::time_point now) const;
    void reload();
    void predictPass(int blocks);
    void stationChanged(StationProbe::Change change, Clock::time_point at);
    bool requestsUnpaced_ = false;
    bool buildReadList(const QVector<VarRef>& vars, int* blocks, QString* error);
    void refresh(Clock::time_point now, bool final);
    void sampleMemory();
    bool writeReport(QString* error);
    int exitStatus() const;

    const Config& cfg_;
    const DriverApi& api_;
    Line& line_;
    LoopClock& clock_;
    LiveView& view_;
    Trace& trace_;
    QString lineName_;

    ComInfo comInfo_{};
    QVector<VarRef> vars_;  // polled now; a reload replaces them
    RunTally tally_;
    QualityModel quality_;
    std::vector<VarRef> rechecks_;         // to be read again at the next turn
    std::vector<std::pair<int, Request>> writing_;  // request id -> the write handed to the driver
    std::vector<std::pair<int, VarRef>> rechecking_;  // request id -> devices, read but not yet answered
    bool finishing_ = false;               // past the end, waiting for writes under way
    // The line is back but nothing has answered on it yet: its path may now
    // lead to another device, so no new write is handed to the driver (the
    // gateway still refuses them) until a good read, or until this time.
    bool unconfirmed_ = false;
    Clock::time_point confirmBy_{};
    int recheckEnded_ = 0;                 // the recheck whose result came last
    RequestLedger ledger_;
    StationProbe probe_;
    Screens screens_;
    std::unique_ptr<ExchangeLoop> loop_;
    std::unique_ptr<WriteJournal> journal_;
    std::vector<LoopObserver*> observers_;
    RequestInbox inbox_;
    std::vector<Request> inboxItems_;

    Clock::time_point started_, nextRefresh_, nextReopen_, passBeganAt_;
    bool passOpen_ = false, passBegun_ = false;
    bool interrupted_ = false;
    QString fatal_;
    std::map<long long, long long> rssKbAt_;  // exchanges -> resident memory, for the report
    long long nextRssSample_ = 1000;
};

}  // namespace host

#endif
