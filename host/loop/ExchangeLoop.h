// One exchange as the driver expects it, on the loop's thread:
//
//   ComCommunication -> transmit frame -> collect the reply -> DataCom
//
// with replies of unknown length (replyLen -1) fed to DataCom chunk by chunk
// until it reports them complete, and DataCom(.., 0) after a time-out. The
// loop keeps the line in step with the requests:
//
// - Bytes that begin with the frame just sent are its echo (a 2-wire line
//   without echo suppression): they are thrown away and the wait goes on.
//   Bytes that may still become the echo are held until that is decided.
// - Whether the PLC echoes the sequence byte is learnt as the driver learns
//   it (ostrevan::EchoCheck, fed with the replies the loop judges by the
//   driver's own rules). While the PLC is known to echo it, a reply that
//   answers another request (a late answer to an earlier try) is dropped
//   before the driver sees it and the wait for the right one goes on; when
//   no right one comes, the driver is handed the dropped one and judges it
//   a bad reply. Otherwise every reply goes to the driver as it came.
// - The first whole reply is the reply: bytes that follow it at once are
//   thrown away in a wait for the quiet line before the next request.
// - Compact frames name no request: the input is emptied before every one.
// - After a failed exchange the next transmission waits until the line has
//   been quiet for the guard window and what arrived meanwhile is thrown
//   away; a line that never goes quiet is waited on for at most twice the
//   window. The window counts from the failure when nothing else can tell a
//   late reply from the next one (compact frames, and DLE frames while the
//   PLC is not known to echo the sequence byte), else from the last byte
//   received. After a clean DLE exchange nothing is drained.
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

#include "loop/DriverApi.h"
#include "loop/LoopIo.h"
#include "view/Trace.h"
#include "protocol/EchoCheck.h"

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
    bool echoed = false;               // the request came back as sent, and was thrown away
    int otherReplies = 0;              // replies that answered another request, dropped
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
        long long staleReplies = 0;  // replies that answered another request, dropped
        long long staleBytes = 0;    // bytes of them
        long long echoes = 0;        // requests that came back as sent
        long long strayBytes = 0;    // thrown away before a compact request, or after a reply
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
    Collect collectKnownLength(const ComPacket* packet, Clock::time_point deadline, Clock::time_point end);
    Collect collectFramed(ComPacket* packet, int bound, Clock::time_point deadline, Clock::time_point end);
    // Up to `most` more bytes of the reply, waiting until `until`; false when
    // none came, with what ended the wait (a time-out once past `deadline`).
    bool readMore(int most, Clock::time_point deadline, Clock::time_point until, Collect* ended);
    void settle(const PendingRequest& p, const QByteArray& frame, PlcVar* done, bool flood, bool lost,
                SettledExchange* out);
    void noteBytes(int n);
    // Throws away the request's echo at the front of the reply; answers how
    // many more bytes it takes to decide whether they are one (0: decided).
    int dropEcho(const QByteArray& frame, int frameLen);
    // Where the first DLE STX received at or after `from` begins (-1: none yet).
    int replyStart(int from) const;
    // The length of the first whole DLE-framed reply received from `from` on (0: none yet).
    int firstWholeReply(int from, int isWrite) const;
    // Whether the whole reply of n bytes answers another request, judged by
    // the driver's rules and the sequence echo learnt so far.
    bool answersAnother(const ComPacket* packet, int sequence, int n);
    void keepFirst(int n);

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
    Clock::time_point quietFrom_{};   // the quiet wait counts from here at the earliest
    ostrevan::EchoCheck echoCheck_;
    QByteArray other_;                // the last reply dropped as another request's
    int otherReplies_ = 0;            // in the exchange being collected
    bool echoed_ = false;             // the exchange being collected had its echo
    bool echoNoted_ = false;          // the trace has said that the line echoes
    int extraBytes_ = 0;              // arrived at once after the reply
    int gained_ = 0;                  // a compact read reply longer than asked: bytes beyond
    bool knownLength_ = false;        // the exchange being settled: a compact one
    int triesOfCurrent_ = 0;
    Clock::time_point sentAt_{};  // of the exchange being settled
    int bound_ = 0;  // the longest reply the pending request can have
    Counters counters_;
};

}  // namespace host

#endif
