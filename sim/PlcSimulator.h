// A simulated PLC for the driver's serial protocol: it answers DLE-framed and
// compact requests from its own device memory, over a pty or a serial port,
// with reproducible fault injection. Embeddable: the reference host runs it
// in-process on a thread of its own.
//
// Device types are the host's: 0 X, 1 Y, 2 M, 3 L, 4 F, 5 V, 6 S, 7 B, 8 SB,
// 9 TS, 10 CS, 11 D, 12 W, 13 SW, 14 Z, 15 TN, 16 CN.
#ifndef OSTREVAN_PLCSIMULATOR_H
#define OSTREVAN_PLCSIMULATOR_H

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace plcsim {

// What a DLE reply carries at the sequence byte: the request's (a PLC that
// echoes it), always 0, always one value, or the request's for the first
// `after` DLE replies and 0 from then on (a PLC that stops echoing).
struct SeqEcho {
    enum Mode { Echo, Zeros, Constant, StopAfter };
    Mode mode = Echo;
    quint8 constant = 0;
    long long after = 0;
};

// Each rate is a probability per request, 0..1. silentAfter and
// faultsOffAfter count the requests since the options were last set (-1: never).
struct FaultOptions {
    double dropRate = 0, corruptRate = 0, lateRate = 0, truncateRate = 0;
    // One byte of the reply lost, one inserted (often a 0x00 or a 0x10), one
    // sent twice (often a 0x10): the faults a sum check can miss.
    double loseRate = 0, insertRate = 0, duplicateRate = 0;
    double echoRate = 0;         // the request comes back, instead of the reply or before it
    double refuseWriteRate = 0;  // a write is refused with an end code and not applied
    double refuseReadRate = 0;   // a read is answered with an end code and no data
    double doubleAckRate = 0;    // a compact write's acknowledgement is sent twice
    double extraRate = 0;        // one to three stray bytes follow the reply
    int lateMs = 0;
    long long silentAfter = -1;     // requests after the Nth get no answer and change nothing
    long long faultsOffAfter = -1;  // requests after the Nth are answered cleanly
    unsigned seed = 1;
    SeqEcho seqEcho;  // a property of the PLC: not a fault, so faultsOffAfter leaves it
};

// Devices that change on every read: each read of a word of the range sees
// it one higher than the read before, each read of a point sees it toggled.
struct AnimatedRange {
    int type = 11;
    int start = 0;
    int count = 1;  // points or words
};

struct Options {
    FaultOptions faults;
    int baud = 0;          // > 0: replies leave at this line speed; 0: as fast as the fd takes them
    int bitsPerChar = 10;  // 10 for 8N1, 11 with parity
    bool animate = false;  // D0 counts up every 100 ms, M0 toggles every 500 ms
    QVector<AnimatedRange> animated;  // must fit in memory (DeviceMemory::fits)
    long long exitAfter = -1;  // serve() returns after this many requests (-1: never)
};

struct Stats {
    quint64 requests = 0, replies = 0, dropped = 0, corrupted = 0, late = 0, truncated = 0,
            badRequests = 0, writesApplied = 0;
    quint64 lost = 0, inserted = 0, duplicated = 0, echoed = 0, refused = 0, doubleAcks = 0, extras = 0;
    quint64 silenced = 0;        // requests ignored after silentAfter
    quint64 discardedBytes = 0;  // bytes that started no request (noise, cut-off frames)
};

// One write as applied to memory: points as 0/1, words as they are.
// `request` is the number of the request that made it, counted from 1.
struct AppliedWrite {
    int type = 0;
    int start = 0;
    QVector<quint16> values;
    quint64 request = 0;
};

// A change of memory, for its history: from request `request` on (counted
// from 1; a change between requests counts for the next one) the devices from
// `start` hold `values`. Writes applied and animation steps both report here.
struct MemoryChange {
    quint64 request = 0;
    int type = 0;
    int start = 0;
    QVector<quint16> values;
};

// A reply the fault injection changed, for a soak's books: which faults hit
// it, the reply as it would have been and as it left (empty when dropped).
struct InjectedFault {
    quint64 request = 0;  // the request's number, counted from 1
    bool drop = false, truncate = false, corrupt = false, late = false;
    bool lose = false, insert = false, duplicate = false, echo = false, echoBefore = false;
    bool refuse = false, doubleAck = false, extra = false;
    int truncateTo = 0;   // bytes kept
    int corruptIndex = 0; // the byte changed, counted in the reply after truncation
    quint8 corruptFrom = 0, corruptTo = 0;
    int loseAt = 0, insertAt = 0, duplicateAt = 0;  // counted in the reply as it was then
    quint8 lostByte = 0, insertedByte = 0, duplicatedByte = 0;
    int extraBytes = 0;
    int lateMs = 0;
    QByteArray clean, sent;  // clean: the answer without faults (a refusal when refused)
};

class PlcSimulator {
public:
    explicit PlcSimulator(const Options&);
    ~PlcSimulator();
    PlcSimulator(const PlcSimulator&) = delete;
    PlcSimulator& operator=(const PlcSimulator&) = delete;

    // Memory file: {"D100": [1,2,3], "M0": [1,0,1], "W1A0": 5}, keys in the
    // device's base; a dump written by dumpJson() loads as well. All or nothing.
    bool loadMemoryJson(const QString& path, QString* error);
    bool loadMemoryJsonData(const QByteArray& json, QString* error);

    // Blocking: serves requests on fd until stop(); run it on its own thread.
    // Puts fd in non-blocking mode. A pty master without a client is waited on.
    // True when it returned because the line went away (a terminal hung up:
    // a USB adapter pulled, the other end of a pty closed).
    bool serve(int fd);
    void stop();  // thread-safe and async-signal-safe; serve() returns soon after
    bool isStopping() const;

    void setFaults(const FaultOptions&);  // thread-safe; restarts the fault sequence from its seed

    quint16 word(int type, int n) const;  // thread-safe; 0 outside memory
    bool point(int type, int n) const;
    void setWord(int type, int n, quint16 v);
    void setPoint(int type, int n, bool v);

    Stats stats() const;

    // Called, under the simulator's lock and in order, for every write applied.
    void setWriteObserver(std::function<void(const AppliedWrite&)> observer);
    // Called, under the simulator's lock and in order, for every reply a fault
    // changed or suppressed, before it is sent.
    void setFaultObserver(std::function<void(const InjectedFault&)> observer);
    // Called, under the simulator's lock and in order, for every change of
    // memory after the start (writes and animation): with the memory at the
    // start it gives what each device held at each request.
    void setHistoryObserver(std::function<void(const MemoryChange&)> observer);

    // {"counters": {...}, "memory": {"X0": [...], ..., "CN0": [...]}}
    QByteArray dumpJson() const;

    // Pure request -> reply (no faults, no pacing) for one complete request.
    // Writes are applied. An empty reply means nothing to answer.
    QByteArray answer(const QByteArray& request);

private:
    struct State;
    std::unique_ptr<State> d;
};

// Creates a pseudo-terminal pair in raw mode. Returns the master fd (for
// serve()) and the path a client opens, or -1 with a reason.
int openPtyPair(QString* slavePath, QString* error);

// "D0:10000", "M0:64", "W1A0" (one device): the device's number in its base,
// then the count. False, with a reason, for anything else or past the area.
bool parseAnimatedRange(const QString& text, AnimatedRange* out, QString* error);

// "echo", "zeros", "constant:N" (0..255), "stop-after:N" replies. False, with a reason, for anything else.
bool parseSeqEcho(const QString& text, SeqEcho* out, QString* error);

// Before closing a pty master: waits, at most timeoutMs, until the client has
// read what was sent to it (closing the master discards it).
void waitForPtyDrained(const QString& slavePath, int timeoutMs = 1000);

}  // namespace plcsim

#endif
