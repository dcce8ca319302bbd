// One run of the host: the driver set up from the configuration, then the
// communication loop on this thread, as the driver expects it:
//
//   ComCommunication -> transmit frame -> collect the reply -> DataCom
//
// with replies of unknown length (replyLen -1) fed to DataCom chunk by chunk
// until it reports them complete, and DataCom(.., 0) after a time-out. The
// loop never sleeps: it waits only on the line, and the live view is redrawn
// on a time check between two exchanges.
#ifndef OSTREVAN_HOST_SESSION_H
#define OSTREVAN_HOST_SESSION_H

#include "DriverApi.h"
#include "LiveView.h"
#include "SerialLine.h"
#include "Settings.h"
#include "Trace.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <vector>

namespace host {

// callerId of the host's requests: cyclic blocks carry 0.
constexpr int kWriteCaller = 1;
constexpr int kOnceCaller = 2;

class Session {
public:
    Session(const Config& cfg, const DriverApi& api, SerialLine& line, LiveView& view, Trace& trace,
            QString lineName);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Settings record, callback, read list, then the writes and one-shot reads.
    bool setUp(QString* error);
    // The loop, until the configured end. Returns the exit status.
    int run();
    // "ostrevan-host: exchanges=N failures=N ..."
    QString summaryLine() const;

private:
    struct Request {
        enum Kind { Write, Once } kind = Write;
        enum State { Pending, Done, Failed } state = Pending;
        int requestId = 0;
        int station = 0;       // the station the driver files the request under
        int piecesLeft = 0;    // write pieces not yet retired
        int plcEndCode = 0;    // first non-zero end code in a reply to it
        QString notation;
        const VarRef* once = nullptr;
    };
    struct Block {
        int type = 0, start = 0, count = 0;  // count: 8-point groups or words, as polled
        int lastStatus = -1;                 // -1: not settled yet
        int endCode = 0;
        QString failure;                     // of the last exchange, when it failed
        bool everOk = false;
        Clock::time_point lastOk;
        long long firstUnit() const { return start; }
        long long endUnit() const { return start + (type < 11 ? 8LL * count : count); }
    };
    struct Pending {
        int isWrite = 0, callerId = 0, requestId = 0, type = 0, start = 0, count = 0, station = 0;
        bool isCyclic() const { return isWrite == 0 && callerId == 0 && requestId == -1; }
    };
    struct CallbackEvent { int callerId, requestId, outcome; };

    static void OSTREVAN_CALL onStatus(int callbackArg, int callerId, int requestId, int outcome);

    bool exchange(ComPacket* packet);
    void settle(const Pending& p, const QByteArray& frame, PlcVar* done, Clock::time_point at);
    void handleCallbacks();
    void purgeAfterGiveUp(int station);
    void finish(Request& r, bool ok, const QString& why);
    int outstanding() const;
    Block& blockFor(const Pending& p);
    void refresh(Clock::time_point now, bool final);
    StatsView stats(Clock::time_point now) const;
    int exitStatus() const;

    const Config& cfg_;
    const DriverApi& api_;
    SerialLine& line_;
    LiveView& view_;
    Trace& trace_;
    QString lineName_;

    ComInfo comInfo_{};
    int blockCount_ = 0;
    std::vector<Request> requests_;          // index = requestId - 1
    int pendingCount_ = 0;
    std::vector<CallbackEvent> callbacks_;   // filled inside DataCom, capacity fixed up front
    bool callbackOverflow_ = false;
    std::vector<Block> blocks_;
    std::size_t lastBlock_ = 0;

    QByteArray reply_;
    QByteArray empty_;
    int timeoutMs_ = 1000;

    Clock::time_point started_, nextRefresh_, endAt_, passStarted_;
    bool hasEnd_ = false;
    long long exchanges_ = 0, failures_ = 0, retries_ = 0, givenUp_ = 0;
    long long cycles_ = 0, cyclesAnswered_ = 0, plcErrors_ = 0;
    int passPosition_ = 0;
    bool passAnswered_ = true;
    double lastCycleMs_ = 0;
    int triesOfCurrent_ = 0;
    bool interrupted_ = false;
    QString fatal_;
    Clock::time_point finishedAt_;
};

}  // namespace host

#endif
