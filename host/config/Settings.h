// Everything the host is told to do, from its options and its variable file.
// Parsing is complete before the library is loaded or the port opened, so a
// mistake is refused with a message naming it and nothing is ever sent.
#ifndef OSTREVAN_HOST_SETTINGS_H
#define OSTREVAN_HOST_SETTINGS_H

#include "config/Options.h"
#include "config/VarNotation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

enum class Parity { None, Even, Odd, Space, Mark };
enum class FlowControl { None, Hardware, Software };

struct SerialSettings {
    QString port;
    int baud = 115200;
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;
    FlowControl flow = FlowControl::None;
};

// The fields of ComInfo the host fills in.
struct DriverSettings {
    int blockWords = 64;
    bool blockWordsAuto = true;  // blockWords chosen from the variables (see PassPlan.h)
    int retryLimit = 2;
    int defaultStation = 0;
    bool multiStation = false;
    int commMode = 2;
    bool useCompactFrame = false;
    int ownerTag = 1;
    int callbackArg = 0;
};

// The simulator the host can run in-process instead of a real line.
struct SimSettings {
    bool enabled = false;
    QString memoryFile;
    bool animate = false;
    QVector<VarRef> animated;       // ranges that change on every read
    double dropRate = 0, corruptRate = 0, lateRate = 0, truncateRate = 0;
    double loseRate = 0, insertRate = 0, duplicateRate = 0, echoRate = 0;
    double refuseWriteRate = 0, refuseReadRate = 0, doubleAckRate = 0, extraRate = 0;
    QString seqEcho;                // the simulator's --seq-echo MODE; empty: it echoes
    int lateMs = 0;
    long long silentAfter = -1;     // -1: never falls silent
    long long faultsOffAfter = -1;  // -1: faults stay on
    unsigned seed = 1;
    int baud = 0;                   // 0: no pacing
};

// Operator screens played by the host for a soak: while polling, they write
// fresh values to a few devices and read the image from a thread of their own.
struct ScreenSettings {
    QVector<VarRef> targets;   // devices the screens write (one write frame each)
    double writesPerS = 200;   // when targets are given
    long long stopAfter = -1;  // no screen writes after this many exchanges (-1: never stop)
    int readMs = 0;            // period of the screen reader (0: none)
    int settleCycles = 0;      // once the screens stopped and every write has its result:
                               // answered passes in a row before the run ends
    QString reportFile;        // JSON report at exit
};

enum class OutputMode { Auto, Json, Quiet };

struct RunSettings {
    int timeoutMs = 0;        // 0: the default of the line (see effectiveTimeoutMs)
    long long cycles = 0;     // 0: no limit
    double durationS = 0;     // 0: no limit
    OutputMode output = OutputMode::Auto;
    int refreshMs = 0;        // 0: the default of the output
    int pollMs = 0;           // least time between the starts of two passes (0: flat out)
    int guardMs = -1;         // quiet wanted after a failure (-1: the reply time-out)
    bool trace = false;
    bool traceChunks = false; // also every chunk read from the port
    QString traceFile;
    QString library;          // empty: found next to the program
    bool plan = false;        // print the read blocks and their cost on the line, then exit
    QString metricsListen;    // [ADDR:]PORT of the /metrics endpoint; empty: none
};

struct Config {
    SerialSettings serial;
    DriverSettings driver;
    SimSettings sim;
    RunSettings run;
    ScreenSettings screens;
    QVector<VarRef> vars;     // polled
    QVector<WriteRef> writes;
    QVector<VarRef> once;     // one-shot reads
    QString varsFile;
    // The program's option table writing into settings of its own: the
    // variable file read again (SIGHUP) must still hold valid settings, but
    // only its variables are taken.
    OptionTable fileSettings;
};

constexpr int kDefaultTimeoutMs = 1000;
constexpr int kDefaultSimTimeoutMs = 300;  // a pty answers in microseconds
constexpr int kMaxBlockWords = 114;        // the most words one write frame holds

int effectiveTimeoutMs(const Config& cfg);

const char* parityName(Parity p);  // "N", "E", "O", "S", "M"
QString lineSummary(const SerialSettings& s);  // "115200 8N1"
// Bits a character takes on the wire: start, data, parity, stop.
int bitsPerChar(const SerialSettings& s);

}  // namespace host

#endif
