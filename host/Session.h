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
#include "ScreenReader.h"
#include "SerialLine.h"
#include "Settings.h"
#include "Trace.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <random>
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
        // How it ended; a soak tells the losses the design allows from the others.
        enum Outcome { Open, Succeeded, GivenUp, Refused, Purged, Superseded, QueueFull, NoResult };
        Outcome outcome = Open;
        int requestId = 0;
        int station = 0;       // the station the driver files the request under
        int piecesLeft = 0;    // write pieces not yet retired
        int plcEndCode = 0;    // first non-zero end code in a reply to it
        int framesSent = 0;    // write frames transmitted for it, tries included
        bool screen = false;   // written by the screens, not asked for on the command line
        QString notation;
        const VarRef* once = nullptr;
        WriteRef write;
    };
    // The driver's write queue as the host can follow it: new pieces go to the
    // back or replace an equal one waiting behind the head; the head leaves
    // when its write is retired; a give-up purges the queue.
    struct QueuedPiece { int station, type, start, count; std::size_t request; };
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

    static const char* outcomeName(Request::Outcome outcome);
    static void OSTREVAN_CALL onStatus(int callbackArg, int callerId, int requestId, int outcome);

    bool exchange(ComPacket* packet);
    void settle(const Pending& p, const QByteArray& frame, PlcVar* done, Clock::time_point at);
    void handleCallbacks();
    void purgeAfterGiveUp(int station);
    void finish(Request& r, Request::Outcome outcome, const QString& why);
    void submitWrite(const WriteRef& w, bool screen);
    void noteWriteSent(const Pending& p);
    void screenWrites(Clock::time_point now);
    void followSettling();
    void anomaly(const QString& what);
    bool writeReport(QString* error) const;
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
    std::vector<QueuedPiece> queue_;
    std::vector<int> transmitted_;           // requestId of every write frame sent, in order
    QStringList anomalies_;                  // the driver did what the host cannot account for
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

    std::unique_ptr<ScreenReader> screenReader_;
    std::minstd_rand screenRng_;
    Clock::time_point nextScreenWrite_;
    std::uint16_t screenValue_ = 0;          // every word a screen writes gets the next number
    std::vector<int> screenNextPoint_;       // bit targets: the point written next
    bool screensStopped_ = false;
    bool settling_ = false;                  // screens stopped, every write has its result
    bool passBegunSettling_ = false;
    long long settledCycles_ = 0;            // answered passes in a row since settling began
    Clock::time_point finishedAt_;
};

}  // namespace host

#endif
