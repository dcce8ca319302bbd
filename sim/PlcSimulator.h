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

// Each rate is a probability per request, 0..1. silentAfter and
// faultsOffAfter count the requests since the options were last set (-1: never).
struct FaultOptions {
    double dropRate = 0, corruptRate = 0, lateRate = 0, truncateRate = 0;
    int lateMs = 0;
    long long silentAfter = -1;     // requests after the Nth get no answer and change nothing
    long long faultsOffAfter = -1;  // requests after the Nth are answered cleanly
    unsigned seed = 1;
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
    quint64 silenced = 0;        // requests ignored after silentAfter
    quint64 discardedBytes = 0;  // bytes that started no request (noise, cut-off frames)
};

// One write as applied to memory: points as 0/1, words as they are.
struct AppliedWrite {
    int type = 0;
    int start = 0;
    QVector<quint16> values;
};

// A reply the fault injection changed, for a soak's books: which faults hit
// it, the reply as it would have been and as it left (empty when dropped).
struct InjectedFault {
    quint64 request = 0;  // the request's number, counted from 1
    bool drop = false, truncate = false, corrupt = false, late = false;
    int truncateTo = 0;   // bytes kept
    int corruptIndex = 0; // the byte changed, counted in the reply as sent
    int lateMs = 0;
    QByteArray clean, sent;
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
    void serve(int fd);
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

// Before closing a pty master: waits, at most timeoutMs, until the client has
// read what was sent to it (closing the master discards it).
void waitForPtyDrained(const QString& slavePath, int timeoutMs = 1000);

}  // namespace plcsim

#endif
