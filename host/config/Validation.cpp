/*
 * Refuses a configuration whose settings may each be valid but do not work together.
 * validateConfig runs the checks in turn and stops at the first failure, whose sentence goes into
 * the caller's error string: first what must be present, then the values that frames would cut,
 * the metrics address and the stations. The checks it calls also stand alone, and take what they
 * need as arguments. Nothing here keeps state or changes the configuration, and configWarnings
 * only returns advice.
 */
#include "config/Validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

namespace host {

void readDevices(const VarRef& v, long long* first, long long* end)
{
    *first = v.start;
    *end = (long long)v.start + v.count;
    // Widens to whole groups of 8: points 13 and 14 are [13, 15) and become [8, 16). The outer % 8
    // leaves an end that is already a multiple of 8 where it is.
    if (isBitDevice(v.type)) {
        *first -= *first % 8;
        *end += (8 - *end % 8) % 8;
    }
}

// The variable's own station counts only with multiStation, and a negative one means that none was
// given; both other cases go to the default station.
int stationOf(const VarRef& v, const DriverSettings& driver)
{
    return driver.multiStation && v.station >= 0 ? v.station : driver.defaultStation;
}

bool checkStations(const QVector<VarRef>& vars, const QVector<WriteRef>& writes, const QVector<VarRef>& once,
                   const DriverSettings& driver, QString* error)
{
    const int station = driver.defaultStation;
    // True means refused, with the error filled in. A variable without a station, or naming the
    // default one, passes in either mode.
    auto needsMulti = [&](const VarRef& v, const char* what) {
        if (v.station < 0 || v.station == station || driver.multiStation)
            return false;
        *error = QStringLiteral("%1 %2: station %3 needs multiStation (the default station is %4)")
                     .arg(QLatin1String(what), v.notation()).arg(v.station).arg(station);
        return true;
    };
    // Points into the caller's lists and copies nothing, so an entry is good only for the length
    // of this call.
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
    // Past the check above, every entry goes to the one default station, so no two can clash.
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
    // Ordered by type, then by first device, so that a single pass finds the overlaps: each span
    // is compared only with earlier ones that are still open.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.entry->ref->type != b.entry->ref->type ? a.entry->ref->type < b.entry->ref->type : a.first < b.first;
    });
    std::vector<const Span*> open;  // spans of this type that reach past the current one's start
    for (const Span& b : spans) {
        // Later spans of this type start no earlier than b, so a span that ends at or before
        // b.first can meet none of them and is dropped for good.
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&](const Span* a) {
                                      return a->entry->ref->type != b.entry->ref->type || a->end <= b.first;
                                  }),
                   open.end());
        for (const Span* sa : open) {
            const Entry &a = *sa->entry, &e = *b.entry;
            if (sa->station == b.station || (!a.read && !e.read))
                continue;
            // Two reads are compared by their widened ranges: points 0 to 3 of one station and 4
            // to 7 of another both store 0 to 7, so they are refused.
            long long first = std::max(sa->first, b.first), end = std::min(sa->end, b.end);
            if (!a.read || !e.read) {
                first = std::max<long long>(a.ref->start, e.ref->start);
                end = std::min((long long)a.ref->start + a.ref->count, (long long)e.ref->start + e.ref->count);
            }
            if (first >= end)
                continue;
            const int type = e.ref->type;
            const QString name = QLatin1String(kDeviceTable[type].name);
            // end is exclusive, so the last device named is end - 1, and a single shared device is
            // named alone.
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
    if (cfg.sim.enabled && !cfg.serial.port.isEmpty()) {
        *error = QStringLiteral("--port %1 and --simulate exclude each other").arg(cfg.serial.port);
        return false;
    }
    // A plan needs neither a port nor the simulator, but it does need polled variables: writes or
    // one-shot reads alone are refused.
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
    if (!checkValueCuts(cfg, error))
        return false;
    // Only whether the address parses matters here; the two results are dropped.
    QString address;
    int port = 0;
    if (!cfg.run.metricsListen.isEmpty() && !parseListenAddress(cfg.run.metricsListen, &address, &port, error))
        return false;
    return checkStations(cfg.vars, cfg.writes, cfg.once, cfg.driver, error);
}

bool parseListenAddress(const QString& text, QString* address, int* port, QString* error)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    const QString host = colon < 0 ? QStringLiteral("127.0.0.1") : text.left(colon);
    bool ok = false;
    const int p = text.mid(colon + 1).toInt(&ok);
    // Only a place for inet_pton to write: the address is handed on as text, and on a refusal both
    // outputs stay untouched.
    in_addr probe{};
    if (!ok || p < 1 || p > 65535 || ::inet_pton(AF_INET, host.toLatin1().constData(), &probe) != 1) {
        *error = QStringLiteral("--metrics-listen %1: expected PORT or ADDRESS:PORT, the address as IPv4 digits "
                                "(127.0.0.1:9464)").arg(text);
        return false;
    }
    *address = host;
    *port = p;
    return true;
}

bool cutsValue(const VarRef& v, int blockWords)
{
    // A variable that fits in one piece is not cut, whatever the size of its values.
    if (isBitDevice(v.type) || v.count <= blockWords)
        return false;
    // Text is one value over all its words, so any cut splits it. For the others, boundaries fall
    // between values only if blockWords is a multiple of the value's words: with 2-word values 64
    // is fine, 63 is not.
    return v.valueType == ValueType::Ascii || blockWords % v.valueDevices() != 0;
}

bool checkValueCuts(const Config& cfg, QString* error)
{
    // The driver cuts writes and one-shot reads into pieces of blockWords
    // words: a piece boundary inside a value would write or read it half in
    // one frame and half in the next.
    const int bw = cfg.driver.blockWords;
    auto refuse = [&](const char* what, const VarRef& v) {
        *error = QStringLiteral("%1 %2: blockWords %3 would cut its values between two frames (%4 words a value; "
                                "use a multiple of it, or auto)")
                     .arg(QLatin1String(what), v.notation()).arg(bw).arg(v.valueDevices());
        return false;
    };
    // A polled variable counts only when it is writable: the cuts concern writes and one-shot
    // reads, not polling.
    for (const VarRef& v : cfg.vars)
        if (v.writable && cutsValue(v, bw))
            return refuse("writable variable", v);
    for (const WriteRef& w : cfg.writes)
        if (cutsValue(w.target, bw))
            return refuse("write", w.target);
    for (const VarRef& v : cfg.once)
        if (cutsValue(v, bw))
            return refuse("one-shot read", v);
    return true;
}

QStringList configWarnings(const Config& cfg)
{
    // Both warnings can come together: defaultStation 3 with multiStation gives two sentences.
    // With compact frames the list is empty.
    QStringList out;
    if (cfg.driver.useCompactFrame)
        return out;
    // A DLE-framed request has a fixed header and no station field: only a
    // compact frame names the station it is for.
    if (cfg.driver.defaultStation != 0)
        out << QStringLiteral("station %1 (--station, defaultStation) is not sent: DLE-framed requests carry no "
                              "station number; compact frames (--compact) do")
                   .arg(cfg.driver.defaultStation);
    if (cfg.driver.multiStation)
        out << QStringLiteral("multiStation: the variables' stations are not sent: DLE-framed requests carry no "
                              "station number; compact frames (--compact) do");
    return out;
}

}  // namespace host
