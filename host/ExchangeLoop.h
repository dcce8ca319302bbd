// One exchange as the driver expects it, on the loop's thread:
//
//   ComCommunication -> transmit frame -> collect the reply -> DataCom
//
// with replies of unknown length (replyLen -1) fed to DataCom chunk by chunk
// until it reports them complete, and DataCom(.., 0) after a time-out. The
// loop keeps the line in step with the requests:
//
// - A reply whose sequence byte is another request's (a late answer to an
//   earlier try) is dropped before the driver sees it, and the wait for the
//   right one goes on.
// - After a failed exchange the next transmission waits until the line has
//   been quiet for the guard window, counted from the last byte received,
//   and what arrived meanwhile is thrown away; a line that never goes quiet
//   is waited on for at most twice the window. After a clean exchange the
//   input is empty and nothing is drained.
// - The reply buffer holds at most the longest reply the pending request can
//   have (every byte doubled, plus the envelope): a longer stream ends the
//   exchange as no reply.
// - A line that disappears (a pulled USB adapter) settles the pending request
//   once as no reply; the caller then waits for the port to come back.
//
// Time comes from a LoopClock and bytes from a Line, so the loop runs as well
// against a fake clock and an in-memory line as against a port.
#ifndef OSTREVAN_HOST_EXCHANGELOOP_H
#define OSTREVAN_HOST_EXCHANGELOOP_H

#include "DriverApi.h"
#include "LoopIo.h"
#include "Trace.h"

#include <QByteArray>

namespace host {

// callerId of the host's requests: cyclic blocks carry 0.
constexpr int kWriteCaller = 1;
constexpr int kOnceCaller = 2;

// What the host keeps of the pending ComPacket: the driver frees the packet
// when the exchange is settled.
struct PendingRequest {
    int isWrite = 0, callerId = 0, requestId = 0, type = 0, start = 0, count = 0, station = 0;
    bool isCyclic() const { return isWrite == 0 && callerId == 0 && requestId == -1; }
};

// One exchange settled by DataCom. reply and done point into the loop and
// the driver: valid until the next exchange, so an observer copies what it keeps.
struct SettledExchange {
    PendingRequest request;
    QByteArray frame;                  // as sent
    const QByteArray* reply = nullptr; // the bytes judged; empty: nothing arrived
    PlcVar* done = nullptr;            // DataCom's result record
    int status = -1;                   // DataCom's status
    bool ok = false;                   // status 1 or 100
    bool retired = false;              // the entry left its list (or rotated)
    bool gaveUp = false;
    bool noReply = false;              // a failure with nothing usable received
    bool lineLost = false;             // settled so because the device disappeared
    int endCode = -1;                  // the PLC's end code of an accepted reply
    bool plcRefused() const { return endCode > 0; }
    int tries = 0;                     // of this request, this one included
    int station = 0;                   // the station the driver files it under
    Clock::time_point sentAt;          // the request was handed to the line
    Clock::time_point at;
};

class ExchangeLoop {
public:
    struct Settings {
        int timeoutMs = 1000;
        int guardMs = 1000;       // quiet wanted after a failure (0: none)
        bool traceChunks = false;
    };
    enum Result {
        Settled,      // out holds the exchange
        LineLost,     // settled once as no reply (out holds it); the line is gone
        Interrupted,  // a stop was requested; nothing settled
        EndReached,   // the run's end came first; nothing settled
    };
    struct Counters {
        long long staleReplies = 0;  // late answers to earlier requests dropped
        long long staleBytes = 0;    // bytes of them
        long long guardWaits = 0;    // waits for a quiet line after a failure
        long long discardedBytes = 0;// bytes thrown away in those waits
        long long floods = 0;        // replies longer than the request allows
    };

    ExchangeLoop(const DriverApi& api, const ComInfo& comInfo, Line& line, LoopClock& clock, Trace& trace,
                 const Settings& settings);

    // Before the first exchange, and when the line is back: what waits in
    // the input now is not an answer to anything this loop sends.
    void startFresh();
    // Before asking the driver for a request: after a failure, waits for the
    // quiet line. Settled when the line may carry the next request.
    Result prepare(Clock::time_point end);
    Result exchange(ComPacket* packet, Clock::time_point end, SettledExchange* out);
    static PendingRequest pendingOf(const ComPacket* packet);

    const Counters& counters() const { return counters_; }
    int timeoutMs() const { return settings_.timeoutMs; }

private:
    enum Collect { Complete, Timeout, Flood, Lost, Stop, End };
    Collect collectKnownLength(int want, Clock::time_point deadline, Clock::time_point end);
    Collect collectFramed(ComPacket* packet, int bound, Clock::time_point deadline, Clock::time_point end);
    // Up to `most` more bytes of the reply, waiting until `until`; false when
    // none came, with what ended the wait (a time-out once past `deadline`).
    bool readMore(int most, Clock::time_point deadline, Clock::time_point until, Collect* ended);
    void settle(const PendingRequest& p, const QByteArray& frame, PlcVar* done, bool flood, bool lost,
                SettledExchange* out);
    void noteBytes(int n);

    const DriverApi& api_;
    const ComInfo& comInfo_;
    Line& line_;
    LoopClock& clock_;
    Trace& trace_;
    Settings settings_;

    QByteArray reply_;
    QByteArray empty_;
    QByteArray scratch_;
    Clock::time_point lastByteAt_{};  // of anything received
    Clock::time_point failedAt_{};
    bool quietWanted_ = false;
    int triesOfCurrent_ = 0;
    Clock::time_point sentAt_{};  // of the exchange being settled
    int bound_ = 0;  // the longest reply the pending request can have
    Counters counters_;
};

}  // namespace host

#endif
