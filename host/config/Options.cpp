/*
 * Turns tables of option rows into the command-line parser, the help text, the defaults table and
 * the values stored in the settings. Each row carries its limits and a Field, which reaches one
 * member through an untyped settings pointer, so a row may be used only with the settings object
 * of its own section. parseOptions registers the rows, loads the variable file and then applies
 * the options given, in table order. optionInfo and defaultsTableMarkdown describe the same rows
 * without parsing anything.
 */
#include "config/Options.h"

#include "config/Settings.h"
#include "config/VariableFile.h"

#include <QCommandLineParser>

#include <cmath>
#include <cstring>

namespace host {

// Completes the words "must be" in parseOptions' error message, so each form has to read well
// after them.
QString rangeText(const Limits& l)
{
    // Bounds of a real number may be open, which "x to y" cannot say, so the row brings its own
    // wording.
    if (l.kind == Limits::Real)
        return QLatin1String(l.mustBe);
    // With min and max both 8 and the text "both frame forms are binary", this gives "8: both
    // frame forms are binary".
    if (l.min == l.max)
        return QStringLiteral("%1: %2").arg(l.min).arg(QLatin1String(l.mustBe));
    // Limits that span the whole int range would add two long numbers and no help, so they are
    // left out.
    if (l.min == kIntMin && l.max == kIntMax)
        return QStringLiteral("a whole number");
    return QStringLiteral("a whole number %1 to %2").arg(l.min).arg(l.max);
}

// Tests a number that is already a double. NaN fails for both Whole and Real, because every
// comparison with it is false.
bool inLimits(const Limits& l, double v)
{
    // The floor test refuses fractions: 2.5 becomes 2 and differs, while 2.0 passes and goes on to
    // the bounds, both of which are included.
    if (l.kind == Limits::Whole)
        return std::floor(v) == v && v >= double(l.min) && v <= double(l.max);
    // An open end excludes the bound itself: with low 0 and lowOpen set, 0 is refused and 0.1
    // passes.
    if (l.kind == Limits::Real)
        return (l.lowOpen ? v > l.low : v >= l.low) && (l.highOpen ? v < l.high : v <= l.high);
    // Limits of another kind restrict nothing.
    return true;
}

// Takes the number in both forms and uses the one that fits the field's kind; the other is
// ignored.
void Field::setNumber(void* s, long long whole, double real) const
{
    switch (kind_) {
    // The casts here narrow without a check, so the caller must have tested the row's limits
    // first, and those limits must fit the member's type.
    case Int: int_(s) = int(whole); break;
    case Long: long_(s) = whole; break;
    case Unsigned: unsigned_(s) = unsigned(whole); break;
    case Real: real_(s) = real; break;
    // Flags, texts, words with their own functions and actions hold no plain number, so nothing is
    // stored for them.
    default: break;
    }
}

// Gives the member's present value as text. optionInfo calls it on fresh settings to learn the
// built-in defaults.
QString Field::show(void* s) const
{
    switch (kind_) {
    case Flag: return flag_(s) ? QStringLiteral("on") : QStringLiteral("off");
    case Int: return QString::number(int_(s));
    case Long: return QString::number(long_(s));
    case Unsigned: return QString::number(unsigned_(s));
    case Real: return QString::number(real_(s));
    case Text: return text_(s);
    // A show function is optional: a word field made with a parse function alone, such as the one
    // for --var, yields an empty text.
    case Custom: return show_ ? show_(s) : QString();
    case Action: break;
    }
    return QString();
}

// Copies the table but binds each section to a new settings object, so values written through the
// copy's rows do not reach the settings of this table.
OptionTable OptionTable::scratch() const
{
    OptionTable copy;
    for (const Section& s : sections_) {
        Section fresh = s;
        fresh.owned = s.fresh();
        // The plain pointer aims into the object that owned keeps alive. Both must be replaced
        // together, or the rows would still write to the old settings.
        fresh.settings = fresh.owned.get();
        copy.sections_.push_back(fresh);
    }
    return copy;
}

// Flattens the sections into one list, in the order they were added and then in row order. The
// help and the applying of options both follow this order. The entries point to the table's own
// rows and live settings, not to copies.
std::vector<OptionTable::Bound> OptionTable::rows() const
{
    std::vector<Bound> out;
    for (const Section& s : sections_)
        for (std::size_t i = 0; i < s.count; ++i)
            out.push_back(Bound{&s.rows[i], s.settings});
    return out;
}

// Like rows(), but each section is bound to newly made settings instead of the live ones. The
// result holds plain pointers, so keep has to live at least as long as the list returned.
std::vector<OptionTable::Bound> OptionTable::defaultRows(std::vector<std::shared_ptr<void>>* keep) const
{
    std::vector<Bound> out;
    for (const Section& s : sections_) {
        // Made once per section, so all its rows share one object. When keep grows, its shared
        // pointers may move, but the objects they own stay where they are and earlier entries
        // remain valid.
        keep->push_back(s.fresh());
        for (std::size_t i = 0; i < s.count; ++i)
            out.push_back(Bound{&s.rows[i], keep->back().get()});
    }
    return out;
}

namespace {

// Takes the full word or its first letter, in either case and with blanks around it. On an unknown
// word *out is left as it was.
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

// Accepts "rtscts" and "xonxoff" as other names for hardware and software. Unlike parity, it takes
// no single letters; *out changes only on a match.
bool parseFlow(const QString& text, FlowControl* out)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none")) *out = FlowControl::None;
    else if (t == QLatin1String("hardware") || t == QLatin1String("rtscts")) *out = FlowControl::Hardware;
    else if (t == QLatin1String("software") || t == QLatin1String("xonxoff")) *out = FlowControl::Software;
    else return false;
    return true;
}

// Only ranges a person would type are shown in the help.
QString shownRange(const Limits& l)
{
    // Empty for limits that are not whole numbers, for an upper end at or beyond kIntMax, and for
    // a single allowed value. So --baud shows "1 to 4000000", while --cycles, with its upper end
    // of 1 << 40, shows no range.
    if (l.kind != Limits::Whole || l.max >= kIntMax || l.min == l.max)
        return QString();
    return QStringLiteral("%1 to %2").arg(l.min).arg(l.max);
}

// Converts and checks in one step. The kind of limits, not the field, decides which of the two
// results is set, so a row with a whole-number field needs Whole limits; otherwise *whole keeps
// the caller's value.
bool parseNumberText(const QString& text, const Limits& l, long long* whole, double* real)
{
    bool ok = false;
    const QString t = text.trimmed();
    if (l.kind == Limits::Whole) {
        // Base 10 is fixed, so "010" is ten and "0x10" is refused. Empty text, "1.5" and numbers
        // too large for a long long clear ok as well.
        const long long v = t.toLongLong(&ok, 10);
        if (!ok || v < l.min || v > l.max)
            return false;
        *whole = v;
        return true;
    }
    // Exponents are accepted here, so "1e-3" is a valid number; the limits are tested on the
    // converted value.
    const double v = t.toDouble(&ok);
    if (!ok || !inLimits(l, v))
        return false;
    *real = v;
    return true;
}

// Lets a row name the Config member it fills, nested ones such as serial.baud included.
#define HOST_FIELD(member) OSTREVAN_FIELD(Config, member)

// --- Settings that take words ------------------------------------------------------------

bool parityFrom(const QString& text, Config& c, QString* why)
{
    // parseParity writes only on a match, so a bad word leaves the earlier parity in place. The
    // message starts with the quoted word because parseOptions puts the option's name before it.
    if (parseParity(text, &c.serial.parity))
        return true;
    *why = QStringLiteral("\"%1\": use none, even, odd, space or mark").arg(text);
    return false;
}
QString parityShown(const Config& c)
{
    // Indexed by the enumerator's number, so the words must stand in the order of Parity, and a
    // new enumerator needs its word here.
    static const char* const names[] = {"none", "even", "odd", "space", "mark"};
    return QLatin1String(names[int(c.serial.parity)]);
}

bool flowFrom(const QString& text, Config& c, QString* why)
{
    // Same pattern as for parity: the setting changes on success, and *why is filled on failure.
    if (parseFlow(text, &c.serial.flow))
        return true;
    *why = QStringLiteral("\"%1\": use none, hardware or software").arg(text);
    return false;
}
QString flowShown(const Config& c)
{
    // The order must match FlowControl's numbers, as parityShown's list must match Parity's.
    static const char* const names[] = {"none", "hardware", "software"};
    return QLatin1String(names[int(c.serial.flow)]);
}

// Shared by the options that collect variables. The new entry is appended only after it parsed, so
// a bad text leaves the list unchanged; the reason comes from parseVarRef.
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
    // last() is the entry addVar has just appended, so this must follow the success check: after a
    // failure it would mark an earlier variable, or reach into an empty list.
    c.vars.last().writable = true;
    return true;
}
// A write has its own syntax with values, hence parseWriteRef rather than addVar. Each use of
// --write appends one entry, so the writes keep their order on the command line.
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
    // Checked between parsing and appending, since the device type is known only after the parse
    // and a refused device must not enter the targets.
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
    // Tested before the number, as toLongLong would refuse the word. The number held in blockWords
    // stays as it was; the flag tells which of the two counts.
    if (t.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        c.driver.blockWordsAuto = true;
        return true;
    }
    bool ok = false;
    const long long v = t.toLongLong(&ok, 10);
    // parseOptions does not apply a row's limits to a field with its own parse function, so the
    // range is tested here. The limits in the row feed the help text, and the two must agree.
    if (!ok || v < 1 || v > kMaxBlockWords) {
        *why = QStringLiteral("\"%1\": must be a whole number 1 to %2 or auto").arg(text).arg(kMaxBlockWords);
        return false;
    }
    c.driver.blockWords = int(v);
    // Cleared so that a number given as an option overrides an "auto" set earlier, for example by
    // the variable file.
    c.driver.blockWordsAuto = false;
    return true;
}
QString blockWordsShown(const Config& c)
{
    // The flag is looked at first, because blockWords may still hold an earlier number while auto
    // is on.
    return c.driver.blockWordsAuto ? QStringLiteral("auto") : QString::number(c.driver.blockWords);
}

bool animatedFrom(const QString& t, Config& c, QString* why)
{
    // Empty parts are skipped, so "D0:10000,M0:64," gives two entries. Items ahead of a bad one
    // stay in the list, but parseOptions then reports an error for the whole command line.
    for (const QString& item : t.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!addVar(&c.sim.animated, item, why))
            return false;
    return true;
}

// The text argument is unused here and in the other switches without a value: parseOptions passes
// them an empty string.
bool jsonOutput(const QString&, Config& c, QString*)
{
    c.run.output = OutputMode::Json;
    return true;
}
bool quietOutput(const QString&, Config& c, QString*)
{
    // Shares run.output with jsonOutput, so the later row would silently win if both were given;
    // parseOptions refuses that pair at its end.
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
    // Tracing is switched on as well, so a file name alone is enough and the order of the trace
    // options does not matter.
    c.run.trace = true;
    return true;
}
bool traceChunks(const QString&, Config& c, QString*)
{
    // Chunk tracing adds to the frame trace, so both flags are set.
    c.run.traceChunks = true;
    c.run.trace = true;
    return true;
}

// Where DriverLibrary::defaultCandidates() looks, in its order.
#define OSTREVAN_LIBRARY_DEFAULT                                                                      \
    OSTREVAN_HOST_LIB_NAME " in the library directory beside the program's (../lib from bin/, where cmake " \
    "--install puts them), else in the program's own directory, else the one of the build tree the "  \
    "program was built in"

// The host's options, in the order of the help (the gateway's follow, from
// mqtt/MqttOptions.cpp, then kHostGatewayRows). A new setting is one row (and
// its field in Config):
//   {"guard-ms", "MS", "guardMs", whole(0, 600000), "the time-out", "quiet-line wait",
//    "Quiet line awaited after a failure", HOST_FIELD(run.guardMs), kRuleDefault},
// The field's type chooses how the text is read (flag, number, text); a word
// with rules of its own takes its functions, e.g. wordField<Config, parityFrom, parityShown>().
// Rows with a README line appear in its defaults table, which a test compares.
const OptionRow kHostRows[] = {
    // name, value, file key, limits, default, README defaults line, help, field, flags
    {"help", nullptr, nullptr, noLimits(), nullptr, nullptr, "Show this help and exit", Field(), 0},
    {"version", nullptr, nullptr, noLimits(), nullptr, nullptr, "Show the program's version and exit", Field(), 0},
    {"list-ports", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "List the serial ports of this machine (path, description, USB vendor:product) and exit", Field(), 0},
    {"port", "DEVICE", "port", noLimits(), nullptr, nullptr, "Serial device, e.g. /dev/ttyUSB0",
     HOST_FIELD(serial.port), 0},
    {"baud", "N", "baud", whole(1, 4000000), "115200", "baud rate", "Baud rate", HOST_FIELD(serial.baud), 0},
    {"data-bits", "N", "dataBits", only(8, "both frame forms are binary"), "8", "data bits",
     "Data bits: 8 only, both frame forms are binary", HOST_FIELD(serial.dataBits), 0},
    {"parity", "P", "parity", noLimits(), "none", "parity", "none, even, odd, space or mark",
     wordField<Config, parityFrom, parityShown>(), 0},
    {"stop-bits", "N", "stopBits", whole(1, 2), "1", "stop bits", "Stop bits", HOST_FIELD(serial.stopBits), 0},
    {"flow", "F", "flowControl", noLimits(), "none", "flow control", "Flow control: none, hardware or software",
     wordField<Config, flowFrom, flowShown>(), 0},
    {"timeout-ms", "MS", "timeoutMs", whole(1, 600000), "1000 ms; 300 ms with --simulate", "reply time-out",
     "Reply time-out after the request is on the wire", HOST_FIELD(run.timeoutMs), kRuleDefault},
    {"block-words", "N|auto", "blockWords", whole(1, kMaxBlockWords), "auto",
     "largest block (`blockWords`, words or 8-point groups; auto: read blocks of up to 114, ComInfo.blockWords "
     "in whole 32/64-bit values, never below the longest write)",
     "Largest read block, words or 8-point groups, and ComInfo.blockWords (the pieces of writes and one-shot "
     "reads); auto: read blocks of up to 114, ComInfo.blockWords the largest multiple of the widest 32/64-bit "
     "value, never below the longest write",
     wordField<Config, blockWordsFrom, blockWordsShown>(), 0},
    {"retry-limit", "N", "retryLimit", whole(0, 1000), "2", "retries (`retryLimit`; 2 means 3 tries)",
     "ComInfo.retryLimit: failures tolerated before a request is given up", HOST_FIELD(driver.retryLimit), 0},
    {"station", "N", "defaultStation", whole(0, 255), "0", "station (`defaultStation`)", "ComInfo.defaultStation",
     HOST_FIELD(driver.defaultStation), 0},
    {"multi-station", nullptr, "multiStation", noLimits(), "off", "multi-station (`multiStation`)",
     "ComInfo.multiStation = 1: writes and one-shot reads keep their own station",
     HOST_FIELD(driver.multiStation), 0},
    {"comm-mode", "N", "commMode", anyInt(), "2", "mode (`commMode`; 2: writes go to the PLC)",
     "ComInfo.commMode: 2 sends writes to the PLC, other values only update the image",
     HOST_FIELD(driver.commMode), 0},
    {"compact", nullptr, "useCompactFrame", noLimits(), "off", "compact frames (`useCompactFrame`)",
     "ComInfo.useCompactFrame = 1: compact frames instead of DLE-framed ones",
     HOST_FIELD(driver.useCompactFrame), 0},
    {"owner-tag", "N", "ownerTag", anyInt(), "1", "owner tag (`ownerTag`)", "ComInfo.ownerTag",
     HOST_FIELD(driver.ownerTag), 0},
    {"callback-arg", "N", "callbackArg", anyInt(), "0", "callback argument (`callbackArg`)", "ComInfo.callbackArg",
     HOST_FIELD(driver.callbackArg), 0},
    {"var", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Poll a variable, e.g. D100:5, X1F:8, M0:16:bits, W1A0:2:hex, D200:2:f32, D300:8:ascii, D100.3 (repeatable)", wordField<Config, varFrom>(), kRepeatable},
    {"vars", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "Variable file (JSON): variables, writes, one-shot reads, settings", HOST_FIELD(varsFile), 0},
    {"write", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Write values, e.g. D100=1234, D100=0x4D2,7, M5=1, D200:f32=1.5 (repeatable)", wordField<Config, writeFrom>(), kRepeatable},
    {"once", "SPEC", nullptr, noLimits(), nullptr, nullptr, "One-shot read, e.g. D200:4, D300:1:u32 (repeatable)",
     wordField<Config, onceFrom>(), kRepeatable},
    {"cycles", "N", nullptr, whole(1, 1LL << 40), nullptr, nullptr, "Stop after N passes over the read list",
     HOST_FIELD(run.cycles), 0},
    {"duration", "S", nullptr, real(0, true, 1e7, true, "a number of seconds above 0"), nullptr, nullptr,
     "Stop after S seconds", HOST_FIELD(run.durationS), 0},
    {"plan", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Print the read blocks, the bytes and the wire time of one pass (beside the optimum, the best uniform "
     "blockWords and 64) without opening the port, then exit; with --json as one object",
     HOST_FIELD(run.plan), 0},
    {"json", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Print machine-readable JSON lines instead of the live view", wordField<Config, jsonOutput>(), 0},
    {"quiet", nullptr, nullptr, noLimits(), nullptr, nullptr, "No live view: only results and the final summary",
     wordField<Config, quietOutput>(), 0},
    {"refresh-ms", "MS", nullptr, whole(20, 60000), "250 ms on a terminal, 1000 ms otherwise", "live view refresh",
     "Live view refresh period", HOST_FIELD(run.refreshMs), kRuleDefault},
    {"poll-ms", "MS", "pollMs", whole(0, 3600000), "0", "pass period (0: flat out)",
     "Least time between the starts of two passes over the read list; writes and one-shot reads are served "
     "during the wait", HOST_FIELD(run.pollMs), 0},
    {"guard-ms", "MS", "guardMs", whole(0, 600000), "the reply time-out", "quiet line after a failure",
     "After a failed exchange, the quiet time wanted on the line before the next request; what arrives "
     "meanwhile is discarded (0: no wait)", HOST_FIELD(run.guardMs), kRuleDefault},
    {"trace", nullptr, nullptr, noLimits(), nullptr, nullptr, "Print every frame sent and received, decoded",
     wordField<Config, traceOn>(), 0},
    {"trace-file", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "Write the trace to FILE instead of standard error (implies --trace)", wordField<Config, traceToFile>(), 0},
    {"trace-chunks", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Trace also each chunk read from the port and its completeness verdict (implies --trace)",
     wordField<Config, traceChunks>(), 0},
    {"library", "PATH", nullptr, noLimits(), OSTREVAN_LIBRARY_DEFAULT, "library", "Path of libostrevan.so",
     HOST_FIELD(run.library), kRuleDefault},
    {"metrics-listen", "[ADDR:]PORT", "metricsListen", noLimits(), nullptr, nullptr,
     "Serve the run's figures at http://ADDR:PORT/metrics in the Prometheus text format (no authentication: "
     "a port alone binds 127.0.0.1)", HOST_FIELD(run.metricsListen), 0},
    {"simulate", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Talk to a PLC simulator run inside this program over a pseudo-terminal", HOST_FIELD(sim.enabled), 0},
    {"sim-memory", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "Simulator: initial memory (JSON file of the simulator)", HOST_FIELD(sim.memoryFile), kNeedsSim},
    {"sim-animate", nullptr, nullptr, noLimits(), nullptr, nullptr,
     "Simulator: D0 counts up every 100 ms, M0 toggles every 500 ms. With RANGES (--sim-animate D0:10000,M0:64; "
     "repeatable), those devices change instead, on every read: words count up, points toggle",
     HOST_FIELD(sim.animate), kNeedsSim},
    {"sim-animate-ranges", "RANGES", nullptr, noLimits(), nullptr, nullptr, "sim-animate",
     wordField<Config, animatedFrom>(), kNeedsSim | kRepeatable | kHidden},
    {"sim-drop", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a request gets no reply (it is still carried out)",
     HOST_FIELD(sim.dropRate), kNeedsSim},
    {"sim-corrupt", "R", nullptr, probability(), nullptr, nullptr, "Simulator: probability of a corrupted reply",
     HOST_FIELD(sim.corruptRate), kNeedsSim},
    {"sim-late", "R", nullptr, probability(), nullptr, nullptr, "Simulator: probability of a late reply",
     HOST_FIELD(sim.lateRate), kNeedsSim},
    {"sim-late-ms", "MS", nullptr, whole(0, 600000), nullptr, nullptr, "Simulator: delay of a late reply",
     HOST_FIELD(sim.lateMs), kNeedsSim},
    {"sim-truncate", "R", nullptr, probability(), nullptr, nullptr, "Simulator: probability of a cut-off reply",
     HOST_FIELD(sim.truncateRate), kNeedsSim},
    {"sim-lose-byte", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that one byte of a reply is lost", HOST_FIELD(sim.loseRate), kNeedsSim},
    {"sim-insert-byte", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a byte is inserted into a reply", HOST_FIELD(sim.insertRate), kNeedsSim},
    {"sim-duplicate-byte", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that one byte of a reply is sent twice", HOST_FIELD(sim.duplicateRate), kNeedsSim},
    {"sim-echo", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that the request comes back, instead of the reply or before it",
     HOST_FIELD(sim.echoRate), kNeedsSim},
    {"sim-refuse-write", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a write is refused and not applied", HOST_FIELD(sim.refuseWriteRate), kNeedsSim},
    {"sim-refuse-read", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a read is answered with an end code and no data",
     HOST_FIELD(sim.refuseReadRate), kNeedsSim},
    {"sim-double-ack", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that a compact write's acknowledgement is sent twice",
     HOST_FIELD(sim.doubleAckRate), kNeedsSim},
    {"sim-extra-bytes", "R", nullptr, probability(), nullptr, nullptr,
     "Simulator: probability that stray bytes follow a reply", HOST_FIELD(sim.extraRate), kNeedsSim},
    {"sim-seq-echo", "MODE", nullptr, noLimits(), nullptr, nullptr,
     "Simulator: sequence byte of its replies: echo, zeros, constant:N or stop-after:N",
     HOST_FIELD(sim.seqEcho), kNeedsSim},
    {"sim-silent-after", "N", nullptr, whole(0, 1LL << 40), nullptr, nullptr,
     "Simulator: stop answering after N requests", HOST_FIELD(sim.silentAfter), kNeedsSim},
    {"sim-faults-off-after", "N", nullptr, whole(0, 1LL << 40), nullptr, nullptr,
     "Simulator: all faults (silence included) end after N requests", HOST_FIELD(sim.faultsOffAfter), kNeedsSim},
    {"sim-seed", "N", nullptr, whole(0, 0xFFFFFFFFLL), "1", nullptr, "Simulator: seed of its fault choices",
     HOST_FIELD(sim.seed), kNeedsSim},
    {"sim-baud", "N", nullptr, whole(0, 4000000), "0", nullptr,
     "Simulator: pace its replies at this baud rate; 0: no pacing", HOST_FIELD(sim.baud), kNeedsSim},
    {"screen-write", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Screens write fresh values to these devices while polling, e.g. D10:4, M8:8 "
     "(repeatable; a bit device takes one point a write)", wordField<Config, screenWriteFrom>(), kRepeatable},
    {"screen-rate", "R", nullptr, real(0, true, 100000, false, "writes per second above 0"), "200", nullptr,
     "Screen writes per second", HOST_FIELD(screens.writesPerS), 0},
    {"screen-stop-after", "N", nullptr, whole(0, 1LL << 40), nullptr, nullptr, "No screen writes after N exchanges",
     HOST_FIELD(screens.stopAfter), 0},
    {"screen-read-ms", "MS", nullptr, whole(1, 60000), nullptr, nullptr,
     "A screen thread reads every polled variable from the image every MS ms", HOST_FIELD(screens.readMs), 0},
    {"settle-cycles", "N", nullptr, whole(1, 1000000), nullptr, nullptr,
     "Once the screens stopped and every write has its result, end after N answered passes in a row",
     HOST_FIELD(screens.settleCycles), 0},
    {"report", "FILE", nullptr, noLimits(), nullptr, nullptr,
     "At exit, write every write, its outcome, the final image and what the screens saw to FILE as JSON",
     HOST_FIELD(screens.reportFile), 0},
};

// The host's rows that follow the gateway's in the help.
const OptionRow kHostGatewayRows[] = {
    {"writable", "SPEC", nullptr, noLimits(), nullptr, nullptr,
     "Poll a variable like --var and let the broker write it on set/<NAME> (repeatable)", wordField<Config, writableFrom>(),
     kRepeatable},
};

// Builds the sentence shown for one option from the row's parts. For --baud it gives "Baud rate, 1
// to 4000000 (default 115200).", so the help text in a row must not end with a full stop itself.
QString helpLine(const OptionRow& r)
{
    QString text = QLatin1String(r.help);
    const QString range = shownRange(r.limits);
    if (!range.isEmpty())
        text += QStringLiteral(", ") + range;
    // The default is the row's text, not the value in the settings, so it can also state a rule
    // such as "the reply time-out".
    if (r.defaultText)
        text += QStringLiteral(" (default %1)").arg(QLatin1String(r.defaultText));
    return text + QLatin1Char('.');
}

// A flag that may also take a value: "--sim-animate" alone, or followed by a
// word that is not an option ("--sim-animate D0:100", "--sim-animate=D0:100"),
// which becomes its hidden second form. QCommandLineParser has no optional values.
QStringList optionalValues(QStringList args)
{
    const QString flag = QStringLiteral("--sim-animate");
    const QString valued = QStringLiteral("--sim-animate-ranges");
    // Starts at 1 because the first argument is the program's name.
    for (int i = 1; i < args.size(); ++i) {
        // "--sim-animate D0:100" becomes "--sim-animate-ranges D0:100". At the end of the line or
        // before another option, the flag stays as it is. The next branch looks for the flag with
        // "=" attached, so "--sim-animate-ranges" itself is not rewritten; mid() keeps the "=" and
        // the value.
        if (args[i] == flag && i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-')))
            args[i] = valued;
        else if (args[i].startsWith(flag + QLatin1Char('=')))
            args[i] = valued + args[i].mid(flag.size());
    }
    return args;
}

}  // namespace

// The rows reach this Config through the table, so it must outlive any use of them. It should also
// be the one handed to parseOptions, which writes both through the rows and through its own cfg.
void addHostOptions(OptionTable* table, Config* cfg) { table->add(kHostRows, cfg); }
// A separate function so that the gateway's own rows can be added between the two groups; the
// order of the add calls is the order in the help.
void addHostGatewayOptions(OptionTable* table, Config* cfg) { table->add(kHostGatewayRows, cfg); }

// Fills *message for Error, Help and Version and leaves it alone for ListPorts and Run. After an
// Error the settings may already be partly changed, as options are applied one at a time.
ParseOutcome parseOptions(const OptionTable& table, const QStringList& args, Config* cfg, QString* message)
{
    const std::vector<OptionTable::Bound> rows = table.rows();
    QCommandLineParser p;
    // With this mode "-port X" is read as "--port X" and not as a cluster of one-letter options.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.setApplicationDescription(QStringLiteral(
        "Reference host of the Ostrevan PLC driver: loads libostrevan.so, polls the\n"
        "variables given, shows their values live, and performs writes and one-shot reads."));
    for (const OptionTable::Bound& b : rows) {
        const OptionRow& row = *b.row;
        QStringList names{QLatin1String(row.name)};
        // Help alone also gets a short form, -h.
        if (std::strcmp(row.name, "help") == 0)
            names.prepend(QStringLiteral("h"));
        QCommandLineOption o{names, helpLine(row)};
        // Without a value name the parser treats the option as a plain switch, and a word after it
        // counts as a stray argument.
        if (row.valueName)
            o.setValueName(QLatin1String(row.valueName));
        // Hidden from the help but still parsed, which the form made by optionalValues depends on.
        if (row.flags & kHidden)
            o.setFlags(QCommandLineOption::HiddenFromHelp);
        p.addOption(o);
    }

    // parse() reports problems to this function, whereas process() would print them and end the
    // program. The optional value must be rewritten first, or its word would be left over as a
    // stray argument.
    if (!p.parse(optionalValues(args))) {
        *message = p.errorText();
        return ParseOutcome::Error;
    }
    // Comes before the checks on stray words and values, so --help works beside them. An unknown
    // option has already failed in parse().
    if (p.isSet(QStringLiteral("help"))) {
        *message = p.helpText();
        return ParseOutcome::Help;
    }
    if (p.isSet(QStringLiteral("version"))) {
        *message = QStringLiteral("ostrevan-host %1\n").arg(QLatin1String(programVersion()));
        return ParseOutcome::Version;
    }
    // Returns before the variable file is read, so listing the ports needs no valid settings.
    if (p.isSet(QStringLiteral("list-ports")))
        return ParseOutcome::ListPorts;
    // Catches, for example, "--compact 1": --compact takes no value, so the "1" is left over and
    // named in the message.
    if (!p.positionalArguments().isEmpty()) {
        *message = QStringLiteral("unexpected argument \"%1\" (options start with --)").arg(p.positionalArguments().first());
        return ParseOutcome::Error;
    }
    // Stores the reason and yields the outcome, so that each check below can end in one return.
    auto failed = [&](const QString& why) {
        *message = why;
        return ParseOutcome::Error;
    };

    // The file first, so that options given beside it win.
    if (p.isSet(QStringLiteral("vars"))) {
        // If --vars is given more than once, value() returns the last one, so a single file is
        // loaded.
        cfg->varsFile = p.value(QStringLiteral("vars"));
        QString error;
        if (!loadVarsFile(cfg->varsFile, table, cfg, &error))
            return failed(error);
    }

    // Asked of the parser rather than of the settings, so the check on simulator options below
    // does not depend on where the simulate row stands in the table.
    const bool simulate = p.isSet(QStringLiteral("simulate"));
    for (const OptionTable::Bound& b : rows) {
        const OptionRow& row = *b.row;
        const QString name = QLatin1String(row.name);
        // A hidden row keeps the visible option's name in its help text, so a bad range is
        // reported under "--sim-animate", which the user typed.
        const QString shown = QLatin1String((row.flags & kHidden) ? row.help : row.name);
        const Field& f = row.field;
        // Actions were dealt with above. Options not given are skipped, which leaves the file's
        // value or the built-in default in place.
        if (f.kind() == Field::Action || !p.isSet(name) || name == QLatin1String("vars"))
            continue;  // --vars was read first
        if ((row.flags & kNeedsSim) && !simulate)
            return failed(QStringLiteral("--%1 needs --simulate").arg(shown));
        // A switch gets one empty text so that the loop runs once for it. A repeatable option gets
        // all its values in order, and another option only its last: "--baud 9600 --baud 19200"
        // sets 19200.
        const QStringList values = !row.valueName ? QStringList{QString()}
                                   : (row.flags & kRepeatable) ? p.values(name)
                                                               : QStringList{p.value(name)};
        for (const QString& text : values) {
            QString why;
            switch (f.kind()) {
            case Field::Flag:
                f.setFlag(b.settings);
                break;
            case Field::Text:
                // Stored exactly as typed, blanks included, since paths and device names go
                // through here.
                f.setText(b.settings, text);
                break;
            case Field::Custom:
                // The field's own function both checks and stores. A bad parity word ends up as:
                // --parity "x": use none, even, odd, space or mark.
                if (!f.parse(text, b.settings, &why))
                    return failed(QStringLiteral("--%1 %2").arg(shown, why));
                break;
            // Only the four number kinds arrive here: Int, Long, Unsigned and Real.
            default: {
                long long whole = 0;
                double real = 0;
                // "--stop-bits 3" gives: --stop-bits "3": must be a whole number 1 to 2. The three
                // texts go into a single arg() call, so a "%3" typed by the user is not replaced
                // in turn.
                if (!parseNumberText(text, row.limits, &whole, &real))
                    return failed(QStringLiteral("--%1 \"%2\": must be %3").arg(shown, text, rangeText(row.limits)));
                // One of the two numbers is still 0; setNumber takes the one for the field's kind,
                // which must match the kind of the row's limits.
                f.setNumber(b.settings, whole, real);
            }
            }
        }
    }
    if (p.isSet(QStringLiteral("json")) && p.isSet(QStringLiteral("quiet")))
        return failed(QStringLiteral("--json and --quiet exclude each other"));
    // Options win over the file: --simulate over the file's port (a --port
    // given beside it is refused with the other checks).
    if (simulate && !p.isSet(QStringLiteral("port")))
        cfg->serial.port.clear();
    return ParseOutcome::Run;
}

// Describes each visible option as plain strings, with the value a fresh settings object holds, so
// the result does not depend on what has been parsed into the live settings.
QVector<OptionInfo> optionInfo(const OptionTable& table)
{
    // Owns the fresh settings that the rows below point to, so it must stay in scope until the
    // loop has finished.
    std::vector<std::shared_ptr<void>> initial;
    QVector<OptionInfo> out;
    for (const OptionTable::Bound& b : table.defaultRows(&initial)) {
        const OptionRow& r = *b.row;
        if (r.flags & kHidden)
            continue;
        OptionInfo i;
        i.name = QLatin1String(r.name);
        // A null pointer in a row, as for a switch without a value name, becomes an empty string.
        i.valueName = QLatin1String(r.valueName);
        i.fileKey = QLatin1String(r.fileKey);
        i.limits = shownRange(r.limits);
        i.defaultText = QLatin1String(r.defaultText);
        i.setting = QLatin1String(r.setting);
        i.help = helpLine(r);
        // True when the default text states the value itself, so it may be compared with
        // configValue. It holds for --baud with "115200", but not for --timeout-ms, whose text
        // describes a rule.
        i.defaultIsValue = r.defaultText && !(r.flags & kRuleDefault);
        i.configValue = r.field.show(b.settings);
        out.append(i);
    }
    return out;
}

// Produces one line for each row that has a setting text. For --baud it is: | baud rate | 115200 |
// `--baud` (1 to 4000000) | `baud` |.
QString defaultsTableMarkdown(const OptionTable& table)
{
    QString out = QStringLiteral("| Setting | Default | Option | File key |\n|---|---|---|---|\n");
    for (const OptionTable::Bound& b : table.rows()) {
        const OptionRow& r = *b.row;
        // Rows opt in through their setting text; the live settings are not looked at here.
        if (!r.setting)
            continue;
        QString option = QStringLiteral("`--%1`").arg(QLatin1String(r.name));
        const QString range = shownRange(r.limits);
        if (!range.isEmpty())
            option += QStringLiteral(" (%1)").arg(range);
        // An option without a file key keeps its cell, but empty, so the line still has four
        // columns.
        const QString key = r.fileKey ? QStringLiteral("`%1`").arg(QLatin1String(r.fileKey)) : QString();
        // The texts go in unescaped, so a setting or default text must not contain a vertical bar,
        // which would start another column.
        out += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                   .arg(QLatin1String(r.setting), QLatin1String(r.defaultText), option, key);
    }
    return out;
}

// Returns the text of the OSTREVAN_VERSION macro, which --version prints after the program's name.
const char* programVersion() { return OSTREVAN_VERSION; }

}  // namespace host
