// The host's writes and one-shot reads, followed through the driver's queues
// until each has its result.
//
// The driver keeps only the newest value of a write still waiting behind the
// head of its queue, empties its queues after a give-up without saying which
// writes it dropped, and drops what a full queue cannot take without notice. Writes are queued only on the loop's thread, between two
// exchanges, so the ledger can follow the write queue exactly: new pieces go
// to the back or replace an equal one waiting behind the head, the head
// leaves when its write is retired, a give-up purges the queue. So every
// request gets a result, also one the driver will never send.
//
// Memory stays bounded however long the run: a request leaves the ledger
// with its result (into the journal, when a report wants it), and a purge
// looks only at the requests still open.
#ifndef OSTREVAN_HOST_REQUESTLEDGER_H
#define OSTREVAN_HOST_REQUESTLEDGER_H

#include "loop/DriverApi.h"
#include "loop/ExchangeLoop.h"
#include "config/Settings.h"
#include "view/Trace.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace host {

// Who asked for a request. Recheck: the host's own read of the devices of a
// write that ended without the PLC's acknowledgement.
enum class Origin { CommandLine, Screen, Injected, Recheck };

// A request as it ended, the request itself carried back unchanged.
struct RequestResult {
    Request request;               // as asked for (a write's target count: its values)
    Outcome outcome = Outcome::Open;
    int endCode = 0;               // Refused by the PLC: its end code (0: refused by the host or the driver)
    bool ok() const { return outcome == Outcome::Done; }
    bool plcRefused() const { return outcome == Outcome::Refused && endCode > 0; }
    bool isWrite() const { return request.isWrite(); }
    int requestId = 0;
    int station = 0;
    Origin origin = Origin::CommandLine;
    QString notation;              // the request as people write it
    QString reason;                // empty on success
    QByteArray values;             // a one-shot read that succeeded: what it read, as GetRegisterData gives it
};

// Every write, as it ended, and every write frame sent, in order: what a soak
// balances against the simulator's log. Kept in files, not in memory.
class WriteJournal {
public:
    ~WriteJournal();
    bool open(const QString& basePath, QString* error);
    void wrote(const QByteArray& jsonObject);
    void sent(int requestId);
    // Appends `"writes":[...],"transmitted":[...]` to out.
    bool copyInto(std::FILE* out);
    void remove();

private:
    std::FILE* writes_ = nullptr;
    std::FILE* sent_ = nullptr;
    QString writesPath_, sentPath_;
    bool anyWrite_ = false, anySent_ = false;
};

class RequestLedger {
public:
    using Sink = std::function<void(const RequestResult&)>;
    // A write handed to the driver, before any result of it; and the same
    // write gone from the driver's queue: its result is known and none of its
    // pieces is left to be sent (a refused or superseded write may still have
    // some queued when its result comes).
    using WriteSink = std::function<void(int requestId, const Request&)>;
    using ReleaseSink = std::function<void(const RequestResult&)>;

    RequestLedger(const DriverApi& api, const ComInfo& comInfo, const DriverSettings& driver, Trace& trace);
    ~RequestLedger();
    RequestLedger(const RequestLedger&) = delete;
    RequestLedger& operator=(const RequestLedger&) = delete;

    // Registers the status callback; call once the driver has its ComInfo.
    void attach();
    void setSink(Sink sink) { sink_ = std::move(sink); }
    void setWriteSinks(WriteSink begun, ReleaseSink gone)
    {
        writeSink_ = std::move(begun);
        releaseSink_ = std::move(gone);
    }
    void setJournal(WriteJournal* journal) { journal_ = journal; }

    // On the loop's thread, between exchanges. Returns the request id.
    int submit(const Request& q, Origin origin);
    // A request the host refuses before the driver sees it: its result, now.
    int refuse(const Request& q, Origin origin, const QString& why);

    // A station that does not answer: its writes and one-shot reads are
    // refused at once, until it answers again.
    void setStationDown(int station, bool down);
    void clearStationsDown() { downStations_.clear(); }
    static const char* stationDownReason() { return "the station does not answer"; }

    // A write frame leaves the host.
    void noteSent(const PendingRequest& p);
    // After every settled exchange.
    void settled(const SettledExchange& x);
    // At the end of the run: whatever is open has no result.
    void endAll(const QString& why);

    int outstanding() const { return open_; }
    // Requests of the command line and of the gateway that did not succeed
    // (screen writes may end in the losses the design allows; rechecks
    // follow a write that already failed).
    long long shortfalls() const { return shortfalls_; }
    long long screenWrites() const { return screenWrites_; }
    long long tracked() const { return (long long)requests_.size(); }
    const QStringList& anomalies() const { return anomalies_; }
    const QString& fatal() const { return fatal_; }

private:
    struct Entry {
        RequestResult result;
        int piecesLeft = 0;    // write pieces not yet retired
        int piecesQueued = 0;  // of them in the driver's queue, as the ledger follows it
        int plcEndCode = 0;    // first non-zero end code in a reply to it
        bool noData = false;   // a reply to it (a one-shot read) carried no data
        int framesSent = 0;    // write frames transmitted for it, tries included
        bool finished() const { return result.outcome != Outcome::Open; }
    };
    struct QueuedPiece { int station, type, start, count, request; };
    struct CallbackEvent { int callerId, requestId, outcome; };

    static void OSTREVAN_CALL onStatus(int callbackArg, int callerId, int requestId, int outcome);

    Entry& add(const Request& q, Origin origin, int station);
    int submitWrite(const Request& w, Origin origin);
    int submitOnce(const Request& q, Origin origin);
    void finish(Entry& r, Outcome outcome, const QString& why, int endCode = 0);
    void release(int requestId);  // leaves the ledger once finished and out of the queue
    void handleCallbacks(const SettledExchange& x);
    void forgetPurgedWrites(int station);
    int onceQueuedTotal() const;
    int onceEntriesOf(const VarRef& v) const;
    void anomaly(const QString& what);

    const DriverApi& api_;
    const ComInfo& comInfo_;
    const DriverSettings& driver_;
    Trace& trace_;
    Sink sink_;
    WriteSink writeSink_;
    ReleaseSink releaseSink_;
    WriteJournal* journal_ = nullptr;

    std::map<int, Entry> requests_;  // open ones, and finished ones with pieces still queued
    int nextId_ = 1;
    int open_ = 0;
    std::deque<QueuedPiece> queue_;
    std::map<int, int> onceQueued_;  // station -> its entries in the driver's one-shot queue, as followed
    std::set<int> downStations_;
    std::vector<CallbackEvent> callbacks_;  // filled inside DataCom, capacity reserved up front
    std::size_t onceEntries_ = 0;           // one-shot entries that may still call back
    bool callbackOverflow_ = false;
    long long shortfalls_ = 0, screenWrites_ = 0;
    QStringList anomalies_;                 // the driver did what the host cannot account for
    QString fatal_;
};

}  // namespace host

#endif
