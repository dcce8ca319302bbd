#include "config/Settings.h"

#include "plan/PassPlan.h"
#include "mqtt/Topics.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace host {

namespace {

constexpr long long kIntMin = std::numeric_limits<int>::min();
constexpr long long kIntMax = std::numeric_limits<int>::max();

bool parseParity(const QString& text, Parity* out)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none") || t == QLatin1String("n")) *out = Parity::None;
    else if (t == QLatin1String("even") || t == QLatin1String("e")) *out = Parity::Even;
    else if (t == QLatin1String("odd") || t == QLatin1String("o")) *out = Parity::Odd;
    else if (t == QLatin1String("space") || t == QLatin1String("s")) *out = Parity::Space;
    else if (t == QLatin1String("mark") || t == QLatin1String("m")) *out = Parity::Mark;
    else return false;
    return true;
}

bool parseFlow(const QString& text, FlowControl* out)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none")) *out = FlowControl::None;
    else if (t == QLatin1String("hardware") || t == QLatin1String("rtscts")) *out = FlowControl::Hardware;
    else if (t == QLatin1String("software") || t == QLatin1String("xonxoff")) *out = FlowControl::Software;
    else return false;
    return true;
}

// What a number must be, shared by an option and its file key.
struct Limits {
    enum Kind { None, Whole, Real } kind = None;
    long long min = 0, max = 0;        // Whole, both inclusive
    double low = 0, high = 0;          // Real
    bool lowOpen = false, highOpen = false;
    const char* mustBe = nullptr;      // Real: "a probability 0 to 1"; one-value Whole: the reason
};

constexpr Limits whole(long long min, long long max)
{
    Limits l;
    l.kind = Limits::Whole;
    l.min = min;
    l.max = max;
    return l;
}
constexpr Limits anyInt() { return whole(kIntMin, kIntMax); }
// One value only, and why: the message says it.
constexpr Limits only(long long value, const char* because)
{
    Limits l = whole(value, value);
    l.mustBe = because;
    return l;
}
constexpr Limits real(double low, bool lowOpen, double high, bool highOpen, const char* mustBe)
{
    Limits l;
    l.kind = Limits::Real;
    l.low = low;
    l.high = high;
    l.lowOpen = lowOpen;
    l.highOpen = highOpen;
    l.mustBe = mustBe;
    return l;
}
constexpr Limits probability() { return real(0, false, 1, false, "a probability 0 to 1"); }
constexpr Limits noLimits() { return Limits{}; }

constexpr Limits kEntryStation = whole(0, 255);
constexpr Limits kEntryCount = whole(1, 1 << 20);

QString rangeText(const Limits& l)
{
    if (l.kind == Limits::Real)
        return QLatin1String(l.mustBe);
    if (l.min == l.max)
        return QStringLiteral("%1: %2").arg(l.min).arg(QLatin1String(l.mustBe));
    if (l.min == kIntMin && l.max == kIntMax)
        return QStringLiteral("a whole number");
    return QStringLiteral("a whole number %1 to %2").arg(l.min).arg(l.max);
}

// Only ranges a person would type are shown in the help.
QString shownRange(const Limits& l)
{
    if (l.kind != Limits::Whole || l.max >= kIntMax || l.min == l.max)
        return QString();
    return QStringLiteral("%1 to %2").arg(l.min).arg(l.max);
}

bool inLimits(const Limits& l, double v)
{
    if (l.kind == Limits::Whole)
        return std::floor(v) == v && v >= double(l.min) && v <= double(l.max);
    if (l.kind == Limits::Real)
        return (l.lowOpen ? v > l.low : v >= l.low) && (l.highOpen ? v < l.high : v <= l.high);
    return true;
}

bool parseNumberText(const QString& text, const Limits& l, long long* whole, double* real)
{
    bool ok = false;
    const QString t = text.trimmed();
    if (l.kind == Limits::Whole) {
        const long long v = t.toLongLong(&ok, 10);
        if (!ok || v < l.min || v > l.max)
            return false;
        *whole = v;
        return true;
    }
    const double v = t.toDouble(&ok);
    if (!ok || !inLimits(l, v))
        return false;
    *real = v;
    return true;
}

// A setting that takes a word: parses text into the config, or says why not.
using ParseFn = bool (*)(const QString& text, Config& cfg, QString* why);
// The value a setting has in cfg, written as its default is written.
using ShowFn = QString (*)(const Config& cfg);

// Where a row's value goes. Built from an accessor, OSTREVAN_FIELD(serial.baud),
// whose type chooses how the text is read.
class Field {
public:
    enum Kind { Action, Flag, Int, Long, Unsigned, Real, Text, Custom };

    Field() = default;
    Field(bool& (*f)(Config&)) : kind_(Flag), flag_(f) {}
    Field(int& (*f)(Config&)) : kind_(Int), int_(f) {}
    Field(long long& (*f)(Config&)) : kind_(Long), long_(f) {}
    Field(unsigned& (*f)(Config&)) : kind_(Unsigned), unsigned_(f) {}
    Field(double& (*f)(Config&)) : kind_(Real), real_(f) {}
    Field(QString& (*f)(Config&)) : kind_(Text), text_(f) {}
    Field(ParseFn parseFn, ShowFn showFn = nullptr) : kind_(Custom), parse_(parseFn), show_(showFn) {}

    Kind kind() const { return kind_; }
    bool isNumber() const { return kind_ == Int || kind_ == Long || kind_ == Unsigned || kind_ == Real; }

    void setFlag(Config& c) const { flag_(c) = true; }
    void setBool(Config& c, bool v) const { flag_(c) = v; }
    void setNumber(Config& c, long long whole, double real) const
    {
        switch (kind_) {
        case Int: int_(c) = int(whole); break;
        case Long: long_(c) = whole; break;
        case Unsigned: unsigned_(c) = unsigned(whole); break;
        case Real: real_(c) = real; break;
        default: break;
        }
    }
    void setText(Config& c, const QString& t) const { text_(c) = t; }
    bool parse(const QString& text, Config& c, QString* why) const { return parse_(text, c, why); }

    // Empty when the value cannot be shown. The accessors give references to
    // write through, so this takes the config it reads as non-const.
    QString show(Config& c) const
    {
        switch (kind_) {
        case Flag: return flag_(c) ? QStringLiteral("on") : QStringLiteral("off");
        case Int: return QString::number(int_(c));
        case Long: return QString::number(long_(c));
        case Unsigned: return QString::number(unsigned_(c));
        case Real: return QString::number(real_(c));
        case Text: return text_(c);
        case Custom: return show_ ? show_(c) : QString();
        case Action: break;
        }
        return QString();
    }

private:
    Kind kind_ = Action;
    bool& (*flag_)(Config&) = nullptr;
    int& (*int_)(Config&) = nullptr;
    long long& (*long_)(Config&) = nullptr;
    unsigned& (*unsigned_)(Config&) = nullptr;
    double& (*real_)(Config&) = nullptr;
    QString& (*text_)(Config&) = nullptr;
    ParseFn parse_ = nullptr;
    ShowFn show_ = nullptr;
};

#define OSTREVAN_FIELD(member) (+[](Config& c) -> decltype(auto) { return (c.member); })

// Row properties.
enum RowFlags : unsigned {
    kNeedsSim = 1,      // only with --simulate
    kRepeatable = 2,    // every occurrence counts (a Custom row sees each)
    kRuleDefault = 4,   // the field's initial value means "decided at run time"; defaultText gives the rule
    kHidden = 8,        // another row's second form (see optionalValues): not in the help;
                        // its help field holds the name messages use
};

struct OptionRow {
    const char* name;         // "block-words": --block-words
    const char* valueName;    // nullptr: a flag
    const char* fileKey;      // key in the variable file's "settings"; nullptr: none
    Limits limits;
    const char* defaultText;  // shown in the help and the README; nullptr: none
    const char* setting;      // its line in the README's defaults table; nullptr: not there
    const char* help;         // one sentence, no final full stop
    Field field;
    unsigned flags;
};

// --- Settings that take words ------------------------------------------------------------

bool parityFrom(const QString& text, Config& c, QString* why)
{
    if (parseParity(text, &c.serial.parity))
        return true;
    *why = QStringLiteral("\"%1\": use none, even, odd, space or mark").arg(text);
    return false;
}
QString parityShown(const Config& c)
{
    static const char* const names[] = {"none", "even", "odd", "space", "mark"};
    return QLatin1String(names[int(c.serial.parity)]);
}

bool flowFrom(const QString& text, Config& c, QString* why)
{
    if (parseFlow(text, &c.serial.flow))
        return true;
    *why = QStringLiteral("\"%1\": use none, hardware or software").arg(text);
    return false;
}
QString flowShown(const Config& c)
{
    static const char* const names[] = {"none", "hardware", "software"};
    return QLatin1String(names[int(c.serial.flow)]);
}

bool addVar(QVector<VarRef>* list, const QString& text, QString* why)
{
    VarRef ref;
    if (!parseVarRef(text, &ref, why))
        return false;
    list->append(ref);
    return true;
}
bool varFrom(const QString& t, Config& c, QString* why) { return addVar(&c.vars, t, why); }
bool onceFrom(const QString& t, Config& c, QString* why) { return addVar(&c.once, t, why); }
bool writableFrom(const QString& t, Config& c, QString* why)
{
    if (!addVar(&c.vars, t, why))
        return false;
    c.vars.last().writable = true;
    return true;
}
bool writeFrom(const QString& t, Config& c, QString* why)
{
    WriteRef w;
    if (!parseWriteRef(t, &w, why))
        return false;
    c.writes.append(w);
    return true;
}
bool screenWriteFrom(const QString& t, Config& c, QString* why)
{
    VarRef ref;
    if (!parseVarRef(t, &ref, why))
        return false;
    if (ref.type == 0) {
        *why = QStringLiteral("%1: X devices are inputs and cannot be written").arg(t);
        return false;
    }
    c.screens.targets.append(ref);
    return true;
}

// "auto" or a number 1..kMaxBlockWords; a number fixes the value.
bool blockWordsFrom(const QString& text, Config& c, QString* why)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        c.driver.blockWordsAuto = true;
        return true;
    }
    bool ok = false;
    const long long v = t.toLongLong(&ok, 10);
    if (!ok || v < 1 || v > kMaxBlockWords) {
        *why = QStringLiteral("\"%1\": must be a whole number 1 to %2 or auto").arg(text).arg(kMaxBlockWords);
        return false;
    }
    c.driver.blockWords = int(v);
    c.driver.blockWordsAuto = false;
    return true;
}
QString blockWordsShown(const Config& c)
{
    return c.driver.blockWordsAuto ? QStringLiteral("auto") : QString::number(c.driver.blockWords);
}

bool animatedFrom(const QString& t, Config& c, QString* why)
{
    for (const QString& item : t.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!addVar(&c.sim.animated, item, why))
            return false;
    return true;
}

bool jsonOutput(const QString&, Config& c, QString*)
{
    c.run.output = OutputMode::Json;
    return true;
}
bool quietOutput(const QString&, Config& c, QString*)
{
    c.run.output = OutputMode::Quiet;
    return true;
}
bool traceOn(const QString&, Config& c, QString*)
{
    c.run.trace = true;
    return true;
}
bool traceToFile(const QString& t, Config& c, QString*)
{
    c.run.traceFile = t;
    c.run.trace = true;
    return true;
}
bool traceChunks(const QString&, Config& c, QString*)
{
    c.run.traceChunks = true;
    c.run.trace = true;
    return true;
}

// Where DriverLibrary::defaultCandidates() looks, in its order.
#define OSTREVAN_LIBRARY_DEFAULT                                                                      \
    OSTREVAN_HOST_LIB_NAME " in the library directory beside the program's (../lib from bin/, where cmake " \
    "--install puts them), else in the program's own directory, else the one of the build tree the "  \
    "program was built in"

// Every option of the host, in the order of the help. A new setting is one
// row (and its field in Config):
//   {"guard-ms", "MS", "guardMs", whole(0, 600000), "the time-out", "quiet-line wait",
//    "Quiet line awaited after a failure", OSTREVAN_FIELD(run.guardMs), kRuleDefault},
// The field's type chooses how the text is read (flag, number, text); a word
// with rules of its own takes a ParseFn, e.g. Field(parityFrom, parityShown).
// Rows with a README line appear in its defaults table, which a test compares.
const OptionRow kRows[] = {
    // name, value, file key, limits, default, README defaults line, help, field, flags
    {"help", nullptr, nullptr, noLimits(), nullptr, nullptr, "Show this help and exit", Field(), 0},
    {"version", nullptr, nullptr, noLimits(), nullptr, nullptr, "Show the program's version and exit", Field(), 0},
    {"list-ports", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "List the serial ports of this machine (path, description, USB vendor:product) and exit", Field(), 0},
    {"port", "DEVICE", "port", noLimits(), nullptr, nullptr, "Serial device, e.g. /dev/ttyUSB0",
     OSTREVAN_FIELD(serial.port), 0},
    {"baud", "N", "baud", whole(1, 4000000), "115200", "baud rate", "Baud rate", OSTREVAN_FIELD(serial.baud), 0},
    {"data-bits", "N", "dataBits", only(8, "both frame forms are binary"), "8", "data bits",
     "Data bits: 8 only, both frame forms are binary", OSTREVAN_FIELD(serial.dataBits), 0},
    {"parity", "P", "parity", noLimits(), "none", "parity", "none, even, odd, space or mark",
     Field(parityFrom, parityShown), 0},
    {"stop-bits", "N", "stopBits", whole(1, 2), "1", "stop bits", "Stop bits", OSTREVAN_FIELD(serial.stopBits), 0},
    {"flow", "F", "flowControl", noLimits(), "none", "flow control", "Flow control: none, hardware or software",
     Field(flowFrom, flowShown), 0},
    {"timeout-ms", "MS", "timeoutMs", whole(1, 600000), "1000 ms; 300 ms with --simulate", "reply time-out",
     "Reply time-out after the request is on the wire", OSTREVAN_FIELD(run.timeoutMs), kRuleDefault},
    {"block-words", "N|auto", "blockWords", whole(1, kMaxBlockWords), "auto",
     "block size (`blockWords`, words or 8-point groups; auto: the shortest pass on the wire, never below "
     "the longest write)",
     "ComInfo.blockWords: largest block, words or 8-point groups; auto takes the value whose pass over the "
     "read list is shortest on the wire, never below the longest write",
     Field(blockWordsFrom, blockWordsShown), 0},
    {"retry-limit", "N", "retryLimit", whole(0, 1000), "2", "retries (`retryLimit`; 2 means 3 tries)",
     "ComInfo.retryLimit: failures tolerated before a request is given up", OSTREVAN_FIELD(driver.retryLimit), 0},
    {"station", "N", "defaultStation", whole(0, 255), "0", "station (`defaultStation`)", "ComInfo.defaultStation",
     OSTREVAN_FIELD(driver.defaultStation), 0},
    {"multi-station", nullptr, "multiStation", noLimits(), "off", "multi-station (`multiStation`)",
     "ComInfo.multiStation = 1: writes and one-shot reads keep their own station",
     OSTREVAN_FIELD(driver.multiStation), 0},
    {"comm-mode", "N", "commMode", anyInt(), "2", "mode (`commMode`; 2: writes go to the PLC)",
     "ComInfo.commMode: 2 sends writes to the PLC, other values only update the image",
     OSTREVAN_FIELD(driver.commMode), 0},
    {"compact", nullptr, "useCompactFrame", noLimits(), "off", "compact frames (`useCompactFrame`)",
     "ComInfo.useCompactFrame = 1: compact frames instead of DLE-framed ones",
     OSTREVAN_FIELD(driver.useCompactFrame), 0},
    {"owner-tag", "N", "ownerTag", anyInt(), "1", "owner tag (`ownerTag`)", "ComInfo.ownerTag",
     OSTREVAN_FIELD(driver.ownerTag), 0},
    {"callback-arg", "N", "callbackArg", anyInt(), "0", "callback argument (`callbackArg`)", "ComInfo.callbackArg",
     OSTREVAN_FIELD(driver.callbackArg), 0},
    {"var", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Poll a variable, e.g. D100:5, X1F:8, M0:16:bits, W1A0:2:hex (repeatable)", Field(varFrom), kRepeatable},
    {"vars", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "Variable file (JSON): variables, writes, one-shot reads, settings", OSTREVAN_FIELD(varsFile), 0},
    {"write", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Write values, e.g. D100=1234, D100=0x4D2,7, M5=1 (repeatable)", Field(writeFrom), kRepeatable},
    {"once", "SPEC", nullptr, noLimits(), nullptr, nullptr, "One-shot read, e.g. D200:4 (repeatable)",
     Field(onceFrom), kRepeatable},
    {"cycles", "N", nullptr, whole(1, 1LL << 40), nullptr, nullptr, "Stop after N passes over the read list",
     OSTREVAN_FIELD(run.cycles), 0},
    {"duration", "S", nullptr, real(0, true, 1e7, true, "a number of seconds above 0"), nullptr, nullptr,
     "Stop after S seconds", OSTREVAN_FIELD(run.durationS), 0},
    {"plan", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Print the read blocks, the bytes and the wire time of one pass (also for blockWords 64 and the best "
     "value) without opening the port, then exit; with --json as one object",
     OSTREVAN_FIELD(run.plan), 0},
    {"json", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Print machine-readable JSON lines instead of the live view", Field(jsonOutput), 0},
    {"quiet", nullptr, nullptr, noLimits(), nullptr, nullptr, "No live view: only results and the final summary",
     Field(quietOutput), 0},
    {"refresh-ms", "MS", nullptr, whole(20, 60000), "250 ms on a terminal, 1000 ms otherwise", "live view refresh",
     "Live view refresh period", OSTREVAN_FIELD(run.refreshMs), kRuleDefault},
    {"poll-ms", "MS", "pollMs", whole(0, 3600000), "0", "pass period (0: flat out)",
     "Least time between the starts of two passes over the read list; writes and one-shot reads are served "
     "during the wait", OSTREVAN_FIELD(run.pollMs), 0},
    {"guard-ms", "MS", "guardMs", whole(0, 600000), "the reply time-out", "quiet line after a failure",
     "After a failed exchange, the quiet time wanted on the line before the next request; what arrives "
     "meanwhile is discarded (0: no wait)", OSTREVAN_FIELD(run.guardMs), kRuleDefault},
    {"trace", nullptr, nullptr, noLimits(), nullptr, nullptr, "Print every frame sent and received, decoded",
     Field(traceOn), 0},
    {"trace-file", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "Write the trace to FILE instead of standard error (implies --trace)", Field(traceToFile), 0},
    {"trace-chunks", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Trace also each chunk read from the port and its completeness verdict (implies --trace)",
     Field(traceChunks), 0},
    {"library", "PATH", nullptr, noLimits(), OSTREVAN_LIBRARY_DEFAULT, "library", "Path of libostrevan.so",
     OSTREVAN_FIELD(run.library), kRuleDefault},
    {"simulate", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Talk to a PLC simulator run inside this program over a pseudo-terminal", OSTREVAN_FIELD(sim.enabled), 0},
    {"sim-memory", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "Simulator: initial memory (JSON file of the simulator)", OSTREVAN_FIELD(sim.memoryFile), kNeedsSim},
    {"sim-animate", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Simulator: D0 counts up every 100 ms, M0 toggles every 500 ms. With RANGES (--sim-animate D0:10000,M0:64; "
     "repeatable), those devices change instead, on every read: words count up, points toggle",
     OSTREVAN_FIELD(sim.animate), kNeedsSim},
    {"sim-animate-ranges", "RANGES", nullptr, noLimits(), nullptr, nullptr, "sim-animate",
     Field(animatedFrom), kNeedsSim | kRepeatable | kHidden},
    {"sim-drop", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a request gets no reply (it is still carried out)",
     OSTREVAN_FIELD(sim.dropRate), kNeedsSim},
    {"sim-corrupt", "R", nullptr, probability(), nullptr, nullptr, "Simulator: probability of a corrupted reply",
     OSTREVAN_FIELD(sim.corruptRate), kNeedsSim},
    {"sim-late", "R", nullptr, probability(), nullptr, nullptr, "Simulator: probability of a late reply",
     OSTREVAN_FIELD(sim.lateRate), kNeedsSim},
    {"sim-late-ms", "MS", nullptr, whole(0, 600000), nullptr, nullptr, "Simulator: delay of a late reply",
     OSTREVAN_FIELD(sim.lateMs), kNeedsSim},
    {"sim-truncate", "R", nullptr, probability(), nullptr, nullptr, "Simulator: probability of a cut-off reply",
     OSTREVAN_FIELD(sim.truncateRate), kNeedsSim},
    {"sim-lose-byte", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that one byte of a reply is lost", OSTREVAN_FIELD(sim.loseRate), kNeedsSim},
    {"sim-insert-byte", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a byte is inserted into a reply", OSTREVAN_FIELD(sim.insertRate), kNeedsSim},
    {"sim-duplicate-byte", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that one byte of a reply is sent twice", OSTREVAN_FIELD(sim.duplicateRate), kNeedsSim},
    {"sim-echo", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that the request comes back, instead of the reply or before it",
     OSTREVAN_FIELD(sim.echoRate), kNeedsSim},
    {"sim-refuse-write", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a write is refused and not applied", OSTREVAN_FIELD(sim.refuseWriteRate), kNeedsSim},
    {"sim-refuse-read", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a read is answered with an end code and no data",
     OSTREVAN_FIELD(sim.refuseReadRate), kNeedsSim},
    {"sim-double-ack", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a compact write's acknowledgement is sent twice",
     OSTREVAN_FIELD(sim.doubleAckRate), kNeedsSim},
    {"sim-extra-bytes", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that stray bytes follow a reply", OSTREVAN_FIELD(sim.extraRate), kNeedsSim},
    {"sim-seq-echo", "MODE", nullptr, noLimits(), nullptr, nullptr,
     "Simulator: sequence byte of its replies: echo, zeros, constant:N or stop-after:N",
     OSTREVAN_FIELD(sim.seqEcho), kNeedsSim},
    {"sim-silent-after", "N", nullptr, whole(0, 1LL << 40), nullptr, nullptr,
     "Simulator: stop answering after N requests", OSTREVAN_FIELD(sim.silentAfter), kNeedsSim},
    {"sim-faults-off-after", "N", nullptr, whole(0, 1LL << 40), nullptr, nullptr,
     "Simulator: all faults (silence included) end after N requests", OSTREVAN_FIELD(sim.faultsOffAfter), kNeedsSim},
    {"sim-seed", "N", nullptr, whole(0, 0xFFFFFFFFLL), "1", nullptr, "Simulator: seed of its fault choices",
     OSTREVAN_FIELD(sim.seed), kNeedsSim},
    {"sim-baud", "N", nullptr, whole(0, 4000000), "0", nullptr,
     "Simulator: pace its replies at this baud rate; 0: no pacing", OSTREVAN_FIELD(sim.baud), kNeedsSim},
    {"screen-write", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Screens write fresh values to these devices while polling, e.g. D10:4, M8:8 "
     "(repeatable; a bit device takes one point a write)", Field(screenWriteFrom), kRepeatable},
    {"screen-rate", "R", nullptr, real(0, true, 100000, false, "writes per second above 0"), "200", nullptr,
     "Screen writes per second", OSTREVAN_FIELD(screens.writesPerS), 0},
    {"screen-stop-after", "N", nullptr, whole(0, 1LL << 40), nullptr, nullptr, "No screen writes after N exchanges",
     OSTREVAN_FIELD(screens.stopAfter), 0},
    {"screen-read-ms", "MS", nullptr, whole(1, 60000), nullptr, nullptr,
     "A screen thread reads every polled variable from the image every MS ms", OSTREVAN_FIELD(screens.readMs), 0},
    {"settle-cycles", "N", nullptr, whole(1, 1000000), nullptr, nullptr,
     "Once the screens stopped and every write has its result, end after N answered passes in a row",
     OSTREVAN_FIELD(screens.settleCycles), 0},
    {"report", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "At exit, write every write, its outcome, the final image and what the screens saw to FILE as JSON",
     OSTREVAN_FIELD(screens.reportFile), 0},
    {"mqtt", "URL", "mqtt", noLimits(), nullptr, nullptr,
     "Be an MQTT gateway: publish the variables to the broker at mqtt://HOST:PORT (or mqtts://) and take "
     "writes and one-shot reads from it", OSTREVAN_FIELD(mqtt.url), 0},
    {"mqtt-ca", "FILE", "mqttCa", noLimits(), nullptr, nullptr,
     "mqtts: the broker's CA certificate (PEM); without it the system's certificates",
     OSTREVAN_FIELD(mqtt.caFile), 0},
    {"mqtt-cert", "FILE", "mqttCert", noLimits(), nullptr, nullptr,
     "mqtts: the gateway's client certificate (PEM), with --mqtt-key", OSTREVAN_FIELD(mqtt.certFile), 0},
    {"mqtt-key", "FILE", "mqttKey", noLimits(), nullptr, nullptr, "mqtts: the client certificate's private key (PEM)",
     OSTREVAN_FIELD(mqtt.keyFile), 0},
    {"mqtt-user", "NAME", "mqttUser", noLimits(), nullptr, nullptr, "User name at the broker",
     OSTREVAN_FIELD(mqtt.user), 0},
    {"mqtt-password-file", "FILE", "mqttPasswordFile", noLimits(), nullptr, nullptr,
     "File whose first line is the broker password (a password is never an option)",
     OSTREVAN_FIELD(mqtt.passwordFile), 0},
    {"mqtt-client-id", "ID", "mqttClientId", noLimits(),
     "ostrevan + 15 hex digits of a hash of the machine's name and the whole prefix",
     "MQTT client id", "Client id at the broker", OSTREVAN_FIELD(mqtt.clientId), kRuleDefault},
    {"mqtt-prefix", "P", "mqttPrefix", noLimits(), "ostrevan/<the port's file name>; ostrevan/sim with --simulate",
     "MQTT topic prefix", "Topic prefix of the gateway", OSTREVAN_FIELD(mqtt.prefix), kRuleDefault},
    {"mqtt-qos", "N", "mqttQos", whole(0, 1), "0", "MQTT QoS of the values",
     "QoS of the value messages; status and results always go with QoS 1", OSTREVAN_FIELD(mqtt.qos), 0},
    {"mqtt-metrics-s", "S", "mqttMetricsS", whole(1, 86400), "10", "MQTT metrics period (seconds)",
     "Seconds between two metrics messages", OSTREVAN_FIELD(mqtt.metricsS), 0},
    {"writable", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Poll a variable like --var and let the broker write it on set/<NAME> (repeatable)", Field(writableFrom),
     kRepeatable},
};

QString helpLine(const OptionRow& r)
{
    QString text = QLatin1String(r.help);
    const QString range = shownRange(r.limits);
    if (!range.isEmpty())
        text += QStringLiteral(", ") + range;
    if (r.defaultText)
        text += QStringLiteral(" (default %1)").arg(QLatin1String(r.defaultText));
    return text + QLatin1Char('.');
}

// Reads one JSON object, naming each culprit as "file: path.key: reason".
class JsonReader {
public:
    JsonReader(QString where, QString* error) : where_(std::move(where)), error_(error) {}

    bool fail(const QString& path, const QString& reason)
    {
        *error_ = QStringLiteral("%1: %2: %3").arg(where_, path, reason);
        return false;
    }

    bool onlyKeys(const QJsonObject& o, const QString& path, const QStringList& known)
    {
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!known.contains(it.key()))
                return fail(path.isEmpty() ? it.key() : path + QLatin1Char('.') + it.key(),
                            QStringLiteral("unknown key (known: %1)").arg(known.join(QStringLiteral(", "))));
        return true;
    }

    bool number(const QJsonValue& v, const QString& path, const Limits& l, long long* whole, double* real)
    {
        const double d = v.toDouble();
        if (!v.isDouble() || !inLimits(l, d))
            return fail(path, QStringLiteral("must be %1").arg(rangeText(l)));
        *whole = (long long)d;
        *real = d;
        return true;
    }

    bool integer(const QJsonValue& v, const QString& path, const Limits& l, long long* out)
    {
        double ignored = 0;
        return number(v, path, l, out, &ignored);
    }

    bool boolean(const QJsonValue& v, const QString& path, bool* out)
    {
        if (!v.isBool())
            return fail(path, QStringLiteral("must be true or false"));
        *out = v.toBool();
        return true;
    }

    bool string(const QJsonValue& v, const QString& path, QString* out)
    {
        if (!v.isString())
            return fail(path, QStringLiteral("must be a string"));
        *out = v.toString();
        return true;
    }

private:
    QString where_;
    QString* error_;
};

bool readSettings(JsonReader& r, const QJsonObject& o, Config* cfg)
{
    QStringList known;
    for (const OptionRow& row : kRows)
        if (row.fileKey)
            known << QLatin1String(row.fileKey);
    if (!r.onlyKeys(o, QStringLiteral("settings"), known))
        return false;
    for (const OptionRow& row : kRows) {
        if (!row.fileKey || !o.contains(QLatin1String(row.fileKey)))
            continue;
        const QString path = QStringLiteral("settings.") + QLatin1String(row.fileKey);
        const QJsonValue v = o.value(QLatin1String(row.fileKey));
        const Field& f = row.field;
        if (f.kind() == Field::Flag) {
            bool b = false;
            if (!r.boolean(v, path, &b))
                return false;
            f.setBool(*cfg, b);
        } else if (f.isNumber()) {
            long long whole = 0;
            double real = 0;
            if (!r.number(v, path, row.limits, &whole, &real))
                return false;
            f.setNumber(*cfg, whole, real);
        } else if (f.kind() == Field::Custom && row.limits.kind == Limits::Whole && v.isDouble()) {
            // A word or a number (blockWords: "auto" or 32): the number as its text.
            long long whole = 0;
            QString why;
            if (!r.integer(v, path, row.limits, &whole))
                return false;
            if (!f.parse(QString::number(whole), *cfg, &why))
                return r.fail(path, why);
        } else if (f.kind() == Field::Text || f.kind() == Field::Custom) {
            QString t, why;
            if (!r.string(v, path, &t))
                return false;
            bool isNumber = false;
            t.trimmed().toLongLong(&isNumber);
            if (f.kind() == Field::Custom && row.limits.kind == Limits::Whole && isNumber)
                return r.fail(path, QStringLiteral("must be %1 (a number, not a string) or \"auto\"")
                                        .arg(rangeText(row.limits)));
            if (f.kind() == Field::Text)
                f.setText(*cfg, t);
            else if (!f.parse(t, *cfg, &why))
                return r.fail(path, why);
        }
    }
    return true;
}

// The "address" key every object entry has.
bool readAddressKey(JsonReader& r, const QJsonObject& o, const QString& path, QString* address)
{
    if (!o.contains(QLatin1String("address")))
        return r.fail(path, QStringLiteral("\"address\" missing"));
    return r.string(o.value(QLatin1String("address")), path + QStringLiteral(".address"), address);
}

// The optional "label" and "station" keys of an object entry.
bool readLabelAndStation(JsonReader& r, const QJsonObject& o, const QString& path, VarRef* ref)
{
    if (o.contains(QLatin1String("label")) &&
        !r.string(o.value(QLatin1String("label")), path + QStringLiteral(".label"), &ref->label))
        return false;
    if (o.contains(QLatin1String("station"))) {
        long long st = 0;
        if (!r.integer(o.value(QLatin1String("station")), path + QStringLiteral(".station"), kEntryStation, &st))
            return false;
        ref->station = int(st);
    }
    return true;
}

// An entry of "variables" or "once": a notation string or an object.
bool readVarEntry(JsonReader& r, const QJsonValue& v, const QString& path, VarRef* out, bool polled)
{
    QString error;
    if (v.isString()) {
        if (!parseVarRef(v.toString(), out, &error))
            return r.fail(path, error);
        return true;
    }
    if (!v.isObject())
        return r.fail(path, QStringLiteral("must be a string like \"D100:5\" or an object"));
    const QJsonObject o = v.toObject();
    QStringList keys{QStringLiteral("address"), QStringLiteral("count"), QStringLiteral("label"),
                     QStringLiteral("format"), QStringLiteral("station")};
    if (polled)
        keys << QStringLiteral("writable") << QStringLiteral("deadband");
    if (!r.onlyKeys(o, path, keys))
        return false;
    QString address;
    if (!readAddressKey(r, o, path, &address))
        return false;
    VarRef ref;
    if (o.contains(QLatin1String("writable")) &&
        !r.boolean(o.value(QLatin1String("writable")), path + QStringLiteral(".writable"), &ref.writable))
        return false;
    if (o.contains(QLatin1String("deadband"))) {
        long long d = 0;
        if (!r.integer(o.value(QLatin1String("deadband")), path + QStringLiteral(".deadband"), whole(0, 65535), &d))
            return false;
        ref.deadband = int(d);
    }
    if (!parseDeviceAddress(address, &ref, &error))
        return r.fail(path + QStringLiteral(".address"), error);
    if (o.contains(QLatin1String("count"))) {
        long long c = 0;
        if (!r.integer(o.value(QLatin1String("count")), path + QStringLiteral(".count"),
                       kEntryCount, &c))
            return false;
        ref.count = int(c);
    }
    if (o.contains(QLatin1String("format"))) {
        QString f;
        if (!r.string(o.value(QLatin1String("format")), path + QStringLiteral(".format"), &f))
            return false;
        if (!parseFormat(f, &ref.format))
            return r.fail(path + QStringLiteral(".format"),
                          QStringLiteral("\"%1\": use dec, signed, hex or bits").arg(f));
    }
    if (!readLabelAndStation(r, o, path, &ref))
        return false;
    if (!checkRange(ref, &error))
        return r.fail(path, error);
    *out = ref;
    return true;
}

bool readWriteEntry(JsonReader& r, const QJsonValue& v, const QString& path, WriteRef* out)
{
    QString error;
    if (v.isString()) {
        if (!parseWriteRef(v.toString(), out, &error))
            return r.fail(path, error);
        return true;
    }
    if (!v.isObject())
        return r.fail(path, QStringLiteral("must be a string like \"D100=1234\" or an object"));
    const QJsonObject o = v.toObject();
    if (!r.onlyKeys(o, path, {QStringLiteral("address"), QStringLiteral("values"), QStringLiteral("label"),
                              QStringLiteral("station")}))
        return false;
    QString address;
    if (!readAddressKey(r, o, path, &address))
        return false;
    // The values go through the same parser as the command line's, so that
    // both accept exactly the same numbers.
    QStringList items;
    const QJsonValue values = o.value(QLatin1String("values"));
    const QJsonArray list = values.isArray() ? values.toArray() : QJsonArray{values};
    if (values.isUndefined() || list.isEmpty())
        return r.fail(path, QStringLiteral("\"values\" missing"));
    for (const QJsonValue& item : list) {
        if (item.isString())
            items << item.toString();
        else if (item.isDouble() && std::floor(item.toDouble()) == item.toDouble() &&
                 std::fabs(item.toDouble()) < 1e9)
            items << QString::number((long long)item.toDouble());
        else
            return r.fail(path + QStringLiteral(".values"), QStringLiteral("each value must be a whole number or a \"0x\" string"));
    }
    WriteRef w;
    if (!parseWriteRef(address + QLatin1Char('=') + items.join(QLatin1Char(',')), &w, &error))
        return r.fail(path, error);
    if (!readLabelAndStation(r, o, path, &w.target))
        return false;
    *out = w;
    return true;
}

QString jsonErrorPlace(const QByteArray& text, int offset)
{
    int line = 1, column = 1;
    for (int i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

bool loadVarsFile(const QString& path, Config* cfg, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(path, f.errorString());
        return false;
    }
    if (f.size() > 16 * 1024 * 1024) {
        *error = QStringLiteral("%1: larger than 16 MiB, not a variable file").arg(path);
        return false;
    }
    return parseVarsJson(f.readAll(), path, cfg, error);
}

}  // namespace

int effectiveTimeoutMs(const Config& cfg)
{
    if (cfg.run.timeoutMs > 0)
        return cfg.run.timeoutMs;
    return cfg.sim.enabled ? kDefaultSimTimeoutMs : kDefaultTimeoutMs;
}

const char* parityName(Parity p)
{
    switch (p) {
    case Parity::None: return "N";
    case Parity::Even: return "E";
    case Parity::Odd: return "O";
    case Parity::Space: return "S";
    case Parity::Mark: return "M";
    }
    return "?";
}

QString lineSummary(const SerialSettings& s)
{
    return QStringLiteral("%1 %2%3%4").arg(s.baud).arg(s.dataBits).arg(QLatin1String(parityName(s.parity))).arg(s.stopBits);
}

int bitsPerChar(const SerialSettings& s)
{
    return 1 + s.dataBits + (s.parity == Parity::None ? 0 : 1) + s.stopBits;
}

bool parseVarsJson(const QByteArray& json, const QString& name, Config* cfg, QString* error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: %2: %3").arg(name, jsonErrorPlace(json, pe.offset), pe.errorString());
        return false;
    }
    JsonReader r(name, error);
    if (!doc.isObject())
        return r.fail(QStringLiteral("top level"), QStringLiteral("must be an object with \"variables\", \"writes\", \"once\" or \"settings\""));
    const QJsonObject top = doc.object();
    if (!r.onlyKeys(top, QString(), {QStringLiteral("settings"), QStringLiteral("variables"),
                                     QStringLiteral("writes"), QStringLiteral("once")}))
        return false;
    if (top.contains(QLatin1String("settings"))) {
        if (!top.value(QLatin1String("settings")).isObject())
            return r.fail(QStringLiteral("settings"), QStringLiteral("must be an object"));
        if (!readSettings(r, top.value(QLatin1String("settings")).toObject(), cfg))
            return false;
    }
    auto readList = [&](const char* key, auto&& each) {
        const QJsonValue v = top.value(QLatin1String(key));
        if (v.isUndefined())
            return true;
        if (!v.isArray())
            return r.fail(QLatin1String(key), QStringLiteral("must be a list"));
        const QJsonArray a = v.toArray();
        for (int i = 0; i < a.size(); ++i)
            if (!each(a[i], QStringLiteral("%1[%2]").arg(QLatin1String(key)).arg(i)))
                return false;
        return true;
    };
    return readList("variables", [&](const QJsonValue& v, const QString& path) {
               VarRef ref;
               if (!readVarEntry(r, v, path, &ref, true))
                   return false;
               cfg->vars.append(ref);
               return true;
           }) &&
           readList("writes", [&](const QJsonValue& v, const QString& path) {
               WriteRef w;
               if (!readWriteEntry(r, v, path, &w))
                   return false;
               cfg->writes.append(w);
               return true;
           }) &&
           readList("once", [&](const QJsonValue& v, const QString& path) {
               VarRef ref;
               if (!readVarEntry(r, v, path, &ref, false))
                   return false;
               cfg->once.append(ref);
               return true;
           });
}

// A flag that may also take a value: "--sim-animate" alone, or followed by a
// word that is not an option ("--sim-animate D0:100", "--sim-animate=D0:100"),
// which becomes its hidden second form. QCommandLineParser has no optional values.
QStringList optionalValues(QStringList args)
{
    const QString flag = QStringLiteral("--sim-animate");
    const QString valued = QStringLiteral("--sim-animate-ranges");
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == flag && i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-')))
            args[i] = valued;
        else if (args[i].startsWith(flag + QLatin1Char('=')))
            args[i] = valued + args[i].mid(flag.size());
    }
    return args;
}

ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, QString* message)
{
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.setApplicationDescription(QStringLiteral(
        "Reference host of the Ostrevan PLC driver: loads libostrevan.so, polls the\n"
        "variables given, shows their values live, and performs writes and one-shot reads."));
    for (const OptionRow& row : kRows) {
        QStringList names{QLatin1String(row.name)};
        if (std::strcmp(row.name, "help") == 0)
            names.prepend(QStringLiteral("h"));
        QCommandLineOption o{names, helpLine(row)};
        if (row.valueName)
            o.setValueName(QLatin1String(row.valueName));
        if (row.flags & kHidden)
            o.setFlags(QCommandLineOption::HiddenFromHelp);
        p.addOption(o);
    }

    if (!p.parse(optionalValues(args))) {
        *message = p.errorText();
        return ParseOutcome::Error;
    }
    if (p.isSet(QStringLiteral("help"))) {
        *message = p.helpText();
        return ParseOutcome::Help;
    }
    if (p.isSet(QStringLiteral("version"))) {
        *message = QStringLiteral("ostrevan-host " OSTREVAN_VERSION "\n");
        return ParseOutcome::Version;
    }
    if (p.isSet(QStringLiteral("list-ports")))
        return ParseOutcome::ListPorts;
    if (!p.positionalArguments().isEmpty()) {
        *message = QStringLiteral("unexpected argument \"%1\" (options start with --)").arg(p.positionalArguments().first());
        return ParseOutcome::Error;
    }
    auto failed = [&](const QString& why) {
        *message = why;
        return ParseOutcome::Error;
    };

    // The file first, so that options given beside it win.
    if (p.isSet(QStringLiteral("vars"))) {
        cfg->varsFile = p.value(QStringLiteral("vars"));
        QString error;
        if (!loadVarsFile(cfg->varsFile, cfg, &error))
            return failed(error);
    }

    const bool simulate = p.isSet(QStringLiteral("simulate"));
    for (const OptionRow& row : kRows) {
        const QString name = QLatin1String(row.name);
        const QString shown = QLatin1String((row.flags & kHidden) ? row.help : row.name);
        const Field& f = row.field;
        if (f.kind() == Field::Action || !p.isSet(name) || name == QLatin1String("vars"))
            continue;  // --vars was read first
        if ((row.flags & kNeedsSim) && !simulate)
            return failed(QStringLiteral("--%1 needs --simulate").arg(shown));
        const QStringList values = !row.valueName ? QStringList{QString()}
                                   : (row.flags & kRepeatable) ? p.values(name)
                                                               : QStringList{p.value(name)};
        for (const QString& text : values) {
            QString why;
            switch (f.kind()) {
            case Field::Flag:
                f.setFlag(*cfg);
                break;
            case Field::Text:
                f.setText(*cfg, text);
                break;
            case Field::Custom:
                if (!f.parse(text, *cfg, &why))
                    return failed(QStringLiteral("--%1 %2").arg(shown, why));
                break;
            default: {
                long long whole = 0;
                double real = 0;
                if (!parseNumberText(text, row.limits, &whole, &real))
                    return failed(QStringLiteral("--%1 \"%2\": must be %3").arg(shown, text, rangeText(row.limits)));
                f.setNumber(*cfg, whole, real);
            }
            }
        }
    }
    if (p.isSet(QStringLiteral("json")) && p.isSet(QStringLiteral("quiet")))
        return failed(QStringLiteral("--json and --quiet exclude each other"));

    // Every variable and write is known now: auto can choose.
    resolveBlockWords(cfg);
    if (!validateConfig(*cfg, message))
        return ParseOutcome::Error;
    return ParseOutcome::Run;
}

QVector<OptionInfo> optionTable()
{
    Config initial;
    QVector<OptionInfo> out;
    for (const OptionRow& r : kRows) {
        if (r.flags & kHidden)
            continue;
        OptionInfo i;
        i.name = QLatin1String(r.name);
        i.valueName = QLatin1String(r.valueName);
        i.fileKey = QLatin1String(r.fileKey);
        i.limits = shownRange(r.limits);
        i.defaultText = QLatin1String(r.defaultText);
        i.setting = QLatin1String(r.setting);
        i.help = helpLine(r);
        i.defaultIsValue = r.defaultText && !(r.flags & kRuleDefault);
        i.configValue = r.field.show(initial);
        out.append(i);
    }
    return out;
}

QString defaultsTableMarkdown()
{
    QString out = QStringLiteral("| Setting | Default | Option | File key |\n|---|---|---|---|\n");
    for (const OptionRow& r : kRows) {
        if (!r.setting)
            continue;
        QString option = QStringLiteral("`--%1`").arg(QLatin1String(r.name));
        const QString range = shownRange(r.limits);
        if (!range.isEmpty())
            option += QStringLiteral(" (%1)").arg(range);
        const QString key = r.fileKey ? QStringLiteral("`%1`").arg(QLatin1String(r.fileKey)) : QString();
        out += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                   .arg(QLatin1String(r.setting), QLatin1String(r.defaultText), option, key);
    }
    return out;
}

// The gateway's checks: its settings, the variables it may write, one NAME
// a variable.
bool validateGateway(const Config& cfg, QString* error)
{
    if (!mqtt::validateMqtt(cfg.mqtt, error))
        return false;
    for (const VarRef& v : cfg.vars)
        if (v.writable && v.type == 0) {
            *error = QStringLiteral("writable variable %1: X devices are inputs and cannot be written").arg(v.notation());
            return false;
        }
    if (!cfg.mqtt.enabled())
        return true;
    if (cfg.vars.isEmpty()) {
        *error = QStringLiteral("--mqtt needs polled variables (--var, --writable or a --vars file)");
        return false;
    }
    mqtt::NameTable names;
    return names.build(cfg.vars, error);
}

void readDevices(const VarRef& v, long long* first, long long* end)
{
    *first = v.start;
    *end = (long long)v.start + v.count;
    if (isBitDevice(v.type)) {
        *first -= *first % 8;
        *end += (8 - *end % 8) % 8;
    }
}

int stationOf(const VarRef& v, const DriverSettings& driver)
{
    return driver.multiStation && v.station >= 0 ? v.station : driver.defaultStation;
}

bool checkStations(const QVector<VarRef>& vars, const QVector<WriteRef>& writes, const QVector<VarRef>& once,
                   const DriverSettings& driver, QString* error)
{
    const int station = driver.defaultStation;
    auto needsMulti = [&](const VarRef& v, const char* what) {
        if (v.station < 0 || v.station == station || driver.multiStation)
            return false;
        *error = QStringLiteral("%1 %2: station %3 needs multiStation (the default station is %4)")
                     .arg(QLatin1String(what), v.notation()).arg(v.station).arg(station);
        return true;
    };
    struct Entry { const VarRef* ref; const char* what; bool read; };
    std::vector<Entry> entries;
    for (const VarRef& v : vars)
        entries.push_back({&v, "variable", true});
    for (const WriteRef& w : writes)
        entries.push_back({&w.target, "write", false});
    for (const VarRef& v : once)
        entries.push_back({&v, "one-shot read", true});
    for (const Entry& e : entries)
        if (needsMulti(*e.ref, e.what))
            return false;
    if (!driver.multiStation)
        return true;
    // The image holds one value per device, whatever the station: two
    // stations' values at one device would take turns under both names. A
    // read stores whole 8-point groups of bit devices, a write only its
    // points; two writes show nothing.
    struct Span { const Entry* entry; int station; long long first, end; };
    std::vector<Span> spans;
    for (const Entry& e : entries) {
        Span sp{&e, stationOf(*e.ref, driver), 0, 0};
        readDevices(*e.ref, &sp.first, &sp.end);
        spans.push_back(sp);
    }
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.entry->ref->type != b.entry->ref->type ? a.entry->ref->type < b.entry->ref->type : a.first < b.first;
    });
    std::vector<const Span*> open;  // spans of this type that reach past the current one's start
    for (const Span& b : spans) {
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&](const Span* a) {
                                      return a->entry->ref->type != b.entry->ref->type || a->end <= b.first;
                                  }),
                   open.end());
        for (const Span* sa : open) {
            const Entry &a = *sa->entry, &e = *b.entry;
            if (sa->station == b.station || (!a.read && !e.read))
                continue;
            long long first = std::max(sa->first, b.first), end = std::min(sa->end, b.end);
            if (!a.read || !e.read) {
                first = std::max<long long>(a.ref->start, e.ref->start);
                end = std::min((long long)a.ref->start + a.ref->count, (long long)e.ref->start + e.ref->count);
            }
            if (first >= end)
                continue;
            const int type = e.ref->type;
            const QString name = QLatin1String(kDeviceTable[type].name);
            const QString devices = end - first == 1 ? name + addressText(type, int(first))
                                                     : QStringLiteral("%1%2 to %1%3").arg(name, addressText(type, int(first)),
                                                                                          addressText(type, int(end - 1)));
            *error = QStringLiteral("%1 %2 of station %3 and %4 %5 of station %6 share %7: the driver's image "
                                    "holds one value per device whatever the station, so each would show the "
                                    "other's values")
                         .arg(QLatin1String(a.what), a.ref->notation()).arg(sa->station)
                         .arg(QLatin1String(e.what), e.ref->notation()).arg(b.station).arg(devices);
            return false;
        }
        open.push_back(&b);
    }
    return true;
}

bool validateConfig(const Config& cfg, QString* error)
{
    if (!validateGateway(cfg, error))
        return false;
    if (cfg.sim.enabled && !cfg.serial.port.isEmpty()) {
        *error = QStringLiteral("--port %1 and --simulate exclude each other").arg(cfg.serial.port);
        return false;
    }
    if (cfg.run.plan) {
        // No line is opened: only the variables matter.
        if (cfg.vars.isEmpty()) {
            *error = QStringLiteral("--plan: nothing to plan: give --var or a --vars file with variables");
            return false;
        }
    } else if (!cfg.sim.enabled && cfg.serial.port.isEmpty()) {
        *error = QStringLiteral("no line: give --port DEVICE (or \"port\" in the settings), or --simulate");
        return false;
    }
    if (cfg.vars.isEmpty() && cfg.writes.isEmpty() && cfg.once.isEmpty()) {
        *error = QStringLiteral("nothing to do: give --var, --write, --once or a --vars file");
        return false;
    }
    const ScreenSettings& screens = cfg.screens;
    if ((!screens.targets.isEmpty() || screens.readMs > 0 || screens.settleCycles > 0) && cfg.vars.isEmpty()) {
        *error = QStringLiteral("--screen-write, --screen-read-ms and --settle-cycles need polled variables (--var)");
        return false;
    }
    if (screens.stopAfter >= 0 && screens.targets.isEmpty()) {
        *error = QStringLiteral("--screen-stop-after needs --screen-write");
        return false;
    }
    if (screens.settleCycles > 0 && !screens.targets.isEmpty() && screens.stopAfter < 0) {
        *error = QStringLiteral("--settle-cycles with --screen-write needs --screen-stop-after: "
                                "the screens must stop before the line can settle");
        return false;
    }
    for (const VarRef& t : screens.targets) {
        // One write frame a screen write, so that each has one outcome.
        if (!isBitDevice(t.type) && t.count > cfg.driver.blockWords) {
            *error = QStringLiteral("--screen-write %1: at most %2 words (--block-words)")
                         .arg(t.notation()).arg(cfg.driver.blockWords);
            return false;
        }
    }
    return checkStations(cfg.vars, cfg.writes, cfg.once, cfg.driver, error);
}

}  // namespace host
