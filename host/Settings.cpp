/*
 * Builds the host's Config from the command line and an optional JSON variable file, then checks
 * that the combined result makes sense. parseCommandLine drives it: it recognises the options,
 * loads the --vars file through parseVarsJson, applies the option values over the file's, and
 * finishes with validateConfig. The file's entries pass through JsonReader, which puts the file
 * name and key path into each message, while the limits and the text parsers are shared with the
 * options. Single settings are replaced by a later source, whereas variables, writes and one-shot
 * reads accumulate. Values are stored as they are accepted, so after a failure the Config may be
 * partly filled and should not be used.
 */
#include "Settings.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <limits>
#include <type_traits>

namespace host {

namespace {

// These two bounds double as the mark of an unrestricted setting: a limit spanning exactly this
// pair is described by rangeText without numbers. They are held as long long so that they can be
// compared with a parsed value before it is narrowed to int.
constexpr long long kIntMin = std::numeric_limits<int>::min();
constexpr long long kIntMax = std::numeric_limits<int>::max();

// Accepts a full name or its first letter, ignoring case and surrounding blanks, so " Even " and
// "E" both give Parity::Even. On unknown text it returns false and leaves *out alone, so the
// earlier setting survives; the caller words the message.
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

// Follows the same contract as parseParity, but has no one-letter forms: "hardware" and "rtscts"
// are synonyms, as are "software" and "xonxoff".
bool parseFlow(const QString& text, FlowControl* out)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none")) *out = FlowControl::None;
    else if (t == QLatin1String("hardware") || t == QLatin1String("rtscts")) *out = FlowControl::Hardware;
    else if (t == QLatin1String("software") || t == QLatin1String("xonxoff")) *out = FlowControl::Software;
    else return false;
    return true;
}

// Integer limits of every numeric setting, shared by options and the file.
struct IntLimit { const char* key; const char* option; long long min, max; };
// Both bounds are inclusive. JSON settings look a value up by key, and the command line uses only
// option, which must start with two dashes because intOpt cuts them off to get the parser's option
// name. Values from either source end up in int fields, so a new limit used by readSettings must
// stay within the int range.
constexpr IntLimit kBaud{"baud", "--baud", 1, 4000000};
constexpr IntLimit kDataBits{"dataBits", "--data-bits", 5, 8};
constexpr IntLimit kStopBits{"stopBits", "--stop-bits", 1, 2};
// Zero is excluded here because effectiveTimeoutMs takes a value that is not positive to mean that
// no time-out was chosen.
constexpr IntLimit kTimeout{"timeoutMs", "--timeout-ms", 1, 600000};
constexpr IntLimit kBlockWords{"blockWords", "--block-words", 1, kMaxBlockWords};
constexpr IntLimit kRetryLimit{"retryLimit", "--retry-limit", 0, 1000};
constexpr IntLimit kStation{"defaultStation", "--station", 0, 255};
constexpr IntLimit kCommMode{"commMode", "--comm-mode", kIntMin, kIntMax};
constexpr IntLimit kOwnerTag{"ownerTag", "--owner-tag", kIntMin, kIntMax};
constexpr IntLimit kCallbackArg{"callbackArg", "--callback-arg", kIntMin, kIntMax};
// Used only for the "station" key inside a JSON entry, through JsonReader::integer, which reads
// just the bounds. That is why its option text carries no dashes; it would not work with intOpt.
constexpr IntLimit kEntryStation{"station", "station", 0, 255};

// Completes a "must be ..." message. For kStopBits it gives "a whole number 1 to 2"; for
// kCommMode, which spans all of int, the bounds would tell the user nothing and are left out.
QString rangeText(const IntLimit& l)
{
    if (l.min == kIntMin && l.max == kIntMax)
        return QStringLiteral("a whole number");
    return QStringLiteral("a whole number %1 to %2").arg(l.min).arg(l.max);
}

// The command line's counterpart of JsonReader::integer. *out is written only on success, so a
// rejected option does not disturb the value already there.
bool parseIntText(const QString& text, const IntLimit& l, long long* out)
{
    bool ok = false;
    const QString t = text.trimmed();
    // Base 10 is fixed, so "0x10" is refused and "010" means ten, not eight. Text too large for
    // long long also clears ok, so an overflowing number is reported like any other bad one.
    const long long v = t.toLongLong(&ok, 10);
    if (!ok || v < l.min || v > l.max)
        return false;
    *out = v;
    return true;
}

// Reads one JSON object, naming each culprit as "file: path.key: reason".
class JsonReader {
public:
    // The error string is borrowed, not owned: it must outlive the reader. It is written only by
    // fail, so it keeps its old content while everything succeeds.
    JsonReader(QString where, QString* error) : where_(std::move(where)), error_(error) {}

    // Returning false in every case lets a caller report and leave in one statement, "return
    // fail(...)". A baud rate of 0 gives, for a file vars.json, "vars.json: settings.baud: must be
    // a whole number 1 to 4000000". The three parts go into a single arg call, so a percent sign
    // in a file name or key is not taken for a placeholder.
    bool fail(const QString& path, const QString& reason)
    {
        *error_ = QStringLiteral("%1: %2: %3").arg(where_, path, reason);
        return false;
    }

    // Turns a misspelt key into an error instead of a setting that is quietly ignored. The
    // comparison is exact, so "Baud" is unknown where "baud" is known. An empty path stands for
    // the top level, where the key is named without a leading dot. Any key that a reader starts to
    // use has to be added to the list it passes here.
    bool onlyKeys(const QJsonObject& o, const QString& path, const QStringList& known)
    {
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!known.contains(it.key()))
                return fail(path.isEmpty() ? it.key() : path + QLatin1Char('.') + it.key(),
                            QStringLiteral("unknown key (known: %1)").arg(known.join(QStringLiteral(", "))));
        return true;
    }

    bool integer(const QJsonValue& v, const QString& path, const IntLimit& l, long long* out)
    {
        const double d = v.toDouble();
        // The range is checked while the value is still a double, before the cast, because
        // converting a double that does not fit into long long is undefined.
        if (!v.isDouble() || std::floor(d) != d || d < double(l.min) || d > double(l.max))
            return fail(path, QStringLiteral("must be %1").arg(rangeText(l)));
        *out = (long long)d;
        return true;
    }

    // Strict about type: 0, 1 and "true" are refused, not converted.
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
    // The name placed first in each message. parseVarsJson passes the name it was given, which is
    // the path when the text was read from disk.
    QString where_;
    QString* error_;
};

// Copies the keys that are present into the driver, serial and run parts of cfg; an absent key
// keeps whatever cfg already holds. Fields are stored one by one, so an error in a later key
// leaves the earlier ones changed.
bool readSettings(JsonReader& r, const QJsonObject& o, Config* cfg)
{
    // Checked before anything is stored, so an unknown key leaves cfg as it was.
    if (!r.onlyKeys(o, QStringLiteral("settings"),
                    {QStringLiteral("port"), QStringLiteral("baud"), QStringLiteral("dataBits"),
                     QStringLiteral("parity"), QStringLiteral("stopBits"), QStringLiteral("flowControl"),
                     QStringLiteral("timeoutMs"), QStringLiteral("blockWords"), QStringLiteral("retryLimit"),
                     QStringLiteral("defaultStation"), QStringLiteral("multiStation"),
                     QStringLiteral("commMode"), QStringLiteral("useCompactFrame"),
                     QStringLiteral("ownerTag"), QStringLiteral("callbackArg")}))
        return false;
    auto path = [](const char* key) { return QStringLiteral("settings.") + QLatin1String(key); };
    // Returns true for an absent key, so that the calls can be chained with || below and stop at
    // the first real error. A key present with null is not absent: it reaches integer and is
    // refused there.
    auto readInt = [&](const IntLimit& l, int* out) {
        if (!o.contains(QLatin1String(l.key)))
            return true;
        // The value passes through a long long because integer serves all limits alike. Narrowing
        // it to int loses nothing, as each limit used with readInt lies within the int range.
        long long v = 0;
        if (!r.integer(o.value(QLatin1String(l.key)), path(l.key), l, &v))
            return false;
        *out = int(v);
        return true;
    };
    DriverSettings& d = cfg->driver;
    SerialSettings& s = cfg->serial;
    if (o.contains(QLatin1String("port")) && !r.string(o.value(QLatin1String("port")), path("port"), &s.port))
        return false;
    if (!readInt(kBaud, &s.baud) || !readInt(kDataBits, &s.dataBits) || !readInt(kStopBits, &s.stopBits) ||
        !readInt(kTimeout, &cfg->run.timeoutMs) || !readInt(kBlockWords, &d.blockWords) ||
        !readInt(kRetryLimit, &d.retryLimit) || !readInt(kStation, &d.defaultStation) ||
        !readInt(kCommMode, &d.commMode) || !readInt(kOwnerTag, &d.ownerTag) ||
        !readInt(kCallbackArg, &d.callbackArg))
        return false;
    if (o.contains(QLatin1String("parity"))) {
        QString t;
        if (!r.string(o.value(QLatin1String("parity")), path("parity"), &t))
            return false;
        // The message lists the full names only, but the short forms accepted by parseParity work
        // here too, just as they do for --parity.
        if (!parseParity(t, &s.parity))
            return r.fail(path("parity"), QStringLiteral("\"%1\": use none, even, odd, space or mark").arg(t));
    }
    if (o.contains(QLatin1String("flowControl"))) {
        QString t;
        if (!r.string(o.value(QLatin1String("flowControl")), path("flowControl"), &t))
            return false;
        if (!parseFlow(t, &s.flow))
            return r.fail(path("flowControl"), QStringLiteral("\"%1\": use none, hardware or software").arg(t));
    }
    if (o.contains(QLatin1String("multiStation")) &&
        !r.boolean(o.value(QLatin1String("multiStation")), path("multiStation"), &d.multiStation))
        return false;
    if (o.contains(QLatin1String("useCompactFrame")) &&
        !r.boolean(o.value(QLatin1String("useCompactFrame")), path("useCompactFrame"), &d.useCompactFrame))
        return false;
    return true;
}

// The "address" key every object entry has.
bool readAddressKey(JsonReader& r, const QJsonObject& o, const QString& path, QString* address)
{
    // Tested apart from the type check, so that a missing address is reported against the entry
    // itself, such as "variables[2]", and one of the wrong type against "variables[2].address".
    if (!o.contains(QLatin1String("address")))
        return r.fail(path, QStringLiteral("\"address\" missing"));
    return r.string(o.value(QLatin1String("address")), path + QStringLiteral(".address"), address);
}

// The optional "label" and "station" keys of an object entry.
bool readLabelAndStation(JsonReader& r, const QJsonObject& o, const QString& path, VarRef* ref)
{
    // Both keys overwrite the fields in ref, so the callers run this after parsing the address.
    // Called earlier, the parse could replace what was set here.
    if (o.contains(QLatin1String("label")) &&
        !r.string(o.value(QLatin1String("label")), path + QStringLiteral(".label"), &ref->label))
        return false;
    if (o.contains(QLatin1String("station"))) {
        long long st = 0;
        if (!r.integer(o.value(QLatin1String("station")), path + QStringLiteral(".station"), kEntryStation, &st))
            return false;
        // When the key is absent, ref->station is not touched. validateConfig reads a negative
        // station as "none named", and the limits of kEntryStation keep a file from entering a
        // negative one by hand.
        ref->station = int(st);
    }
    return true;
}

// An entry of "variables" or "once": a notation string or an object.
bool readVarEntry(JsonReader& r, const QJsonValue& v, const QString& path, VarRef* out)
{
    QString error;
    // The string form takes the same path as --var and --once, so the notation is identical in
    // both places. Its parser's message carries no position, so the entry's path is added here.
    if (v.isString()) {
        if (!parseVarRef(v.toString(), out, &error))
            return r.fail(path, error);
        return true;
    }
    if (!v.isObject())
        return r.fail(path, QStringLiteral("must be a string like \"D100:5\" or an object"));
    const QJsonObject o = v.toObject();
    if (!r.onlyKeys(o, path, {QStringLiteral("address"), QStringLiteral("count"), QStringLiteral("label"),
                              QStringLiteral("format"), QStringLiteral("station")}))
        return false;
    QString address;
    if (!readAddressKey(r, o, path, &address))
        return false;
    // The object form is assembled in a local and copied to *out only when all of it has been
    // accepted.
    VarRef ref;
    if (!parseDeviceAddress(address, &ref, &error))
        return r.fail(path + QStringLiteral(".address"), error);
    // Without "count" the value left by VarRef and parseDeviceAddress stands. The upper bound of
    // 1048576 fits an int easily; whether the count suits the address is left to checkRange.
    if (o.contains(QLatin1String("count"))) {
        long long c = 0;
        if (!r.integer(o.value(QLatin1String("count")), path + QStringLiteral(".count"),
                       IntLimit{"count", "count", 1, 1 << 20}, &c))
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
    // Comes after the optional keys because it has to see the final count next to the address; the
    // same call before "count" was read would judge a different span.
    if (!checkRange(ref, &error))
        return r.fail(path, error);
    *out = ref;
    return true;
}

// Takes a notation string or an object, as readVarEntry does, but rebuilds the object as notation
// text and hands that to parseWriteRef. For example, address "D100" with values [1234, "0x7"]
// becomes "D100=1234,0x7".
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
    // A single value is treated as a list of one, so "values": 5 and "values": [5] mean the same.
    const QJsonArray list = values.isArray() ? values.toArray() : QJsonArray{values};
    // Two cases count as missing. An absent key would have been wrapped into a list of one and so
    // not look empty, which is why isUndefined is tested as well; an explicit [] is caught by
    // isEmpty.
    if (values.isUndefined() || list.isEmpty())
        return r.fail(path, QStringLiteral("\"values\" missing"));
    for (const QJsonValue& item : list) {
        // Strings are passed on unchecked because parseWriteRef judges them. Numbers must be whole
        // and below 1e9 in size, and are cast to long long before printing: QString::number on a
        // double keeps six digits by default, so 1234567 would turn into "1.23457e+06".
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
    // Stores into the target that parseWriteRef has just filled, so the entry's own "label" and
    // "station" keys have the last word.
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
    // Asked before readAll, so that a file picked by mistake is not first loaded into memory
    // whole. Exactly 16 MiB still passes.
    if (f.size() > 16 * 1024 * 1024) {
        *error = QStringLiteral("%1: larger than 16 MiB, not a variable file").arg(path);
        return false;
    }
    return parseVarsJson(f.readAll(), path, cfg, error);
}

}  // namespace

// Resolves the time-out late, when it is known whether the simulator is in use. A choice made by
// option or file is positive and wins; zero or less means none was made, and the default then
// depends on the kind of line.
int effectiveTimeoutMs(const Config& cfg)
{
    if (cfg.run.timeoutMs > 0)
        return cfg.run.timeoutMs;
    return cfg.sim.enabled ? kDefaultSimTimeoutMs : kDefaultTimeoutMs;
}

// Gives the letter used in the usual short form of a line setting. The switch has no default,
// which lets compilers warn when an enumerator is added without a case; the "?" is for a value
// that matches none.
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

// 115200 baud, 8 data bits, no parity and 1 stop bit come out as "115200 8N1".
QString lineSummary(const SerialSettings& s)
{
    return QStringLiteral("%1 %2%3%4").arg(s.baud).arg(s.dataBits).arg(QLatin1String(parityName(s.parity))).arg(s.stopBits);
}

// Can be called with text from any source; name serves only as the prefix of messages. It appends
// to the lists in cfg without clearing them, so entries already there stay in front. It does not
// call validateConfig, so a caller other than parseCommandLine has to do that once cfg is
// complete.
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
    // The sections are handled in a fixed order, settings, variables, writes, once, whatever their
    // order in the file, so the first error reported follows this order too.
    if (top.contains(QLatin1String("settings"))) {
        if (!top.value(QLatin1String("settings")).isObject())
            return r.fail(QStringLiteral("settings"), QStringLiteral("must be an object"));
        if (!readSettings(r, top.value(QLatin1String("settings")).toObject(), cfg))
            return false;
    }
    // Walks one optional list and calls each with the element and its path, counted from 0: the
    // third variable is "variables[2]". An absent key is an empty list, but null or a single bare
    // entry is an error. The walk stops at the first entry that fails.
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
    // The && chain skips the remaining lists after a failure. Entries appended before it stay in
    // cfg.
    return readList("variables", [&](const QJsonValue& v, const QString& path) {
               VarRef ref;
               if (!readVarEntry(r, v, path, &ref))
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
               if (!readVarEntry(r, v, path, &ref))
                   return false;
               cfg->once.append(ref);
               return true;
           });
}

// The outcome tells what message holds: the help text for Help, the reason for Error. On Run it is
// not written. cfg should arrive with its defaults, since an option that is not given mostly
// leaves its field alone.
ParseOutcome parseCommandLine(const QStringList& args, Config* cfg, QString* message)
{
    QCommandLineParser p;
    // Makes "-baud" mean the same as "--baud"; by default Qt would read it as the separate short
    // options b, a, u and d.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.setApplicationDescription(QStringLiteral(
        "Reference host of the Ostrevan PLC driver: loads libostrevan.so, polls the\n"
        "variables given, shows their values live, and performs writes and one-shot reads."));
    // Leaving out value declares a plain switch; giving it declares an option that takes an
    // argument and shows that name in the help.
    auto opt = [&](const char* name, const char* help, const char* value = nullptr) {
        QCommandLineOption o{QString(QLatin1String(name)), QString(QLatin1String(help))};
        if (value)
            o.setValueName(QLatin1String(value));
        p.addOption(o);
    };
    // Declared as an ordinary option, so it is answered by the Help outcome below and the caller
    // decides how to print and exit.
    opt("help", "Show this help.");
    opt("port", "Serial device, e.g. /dev/ttyUSB0.", "DEVICE");
    opt("baud", "Baud rate (default 115200).", "N");
    opt("data-bits", "Data bits, 5 to 8 (default 8).", "N");
    opt("parity", "none, even, odd, space or mark (default none).", "P");
    opt("stop-bits", "1 or 2 (default 1).", "N");
    opt("flow", "Flow control: none, hardware or software (default none).", "F");
    opt("timeout-ms", "Reply time-out after the request is on the wire (default 1000; 300 with --simulate).", "MS");
    opt("block-words", "ComInfo.blockWords: largest block, words or 8-point groups, 1 to 114 (default 64).", "N");
    opt("retry-limit", "ComInfo.retryLimit: failures tolerated before a request is given up (default 2).", "N");
    opt("station", "ComInfo.defaultStation (default 0).", "N");
    opt("multi-station", "ComInfo.multiStation = 1: writes and one-shot reads keep their own station.");
    opt("comm-mode", "ComInfo.commMode: 2 sends writes to the PLC, other values only update the image (default 2).", "N");
    opt("compact", "ComInfo.useCompactFrame = 1: compact frames instead of DLE-framed ones.");
    opt("owner-tag", "ComInfo.ownerTag (default 1).", "N");
    opt("callback-arg", "ComInfo.callbackArg (default 0).", "N");
    opt("var", "Poll a variable, e.g. D100:5, X1F:8, M0:16:bits, W1A0:2:hex (repeatable).", "SPEC");
    opt("vars", "Variable file (JSON): variables, writes, one-shot reads, settings.", "FILE");
    opt("write", "Write values, e.g. D100=1234, D100=0x4D2,7, M5=1 (repeatable).", "SPEC");
    opt("once", "One-shot read, e.g. D200:4 (repeatable).", "SPEC");
    opt("cycles", "Stop after N passes over the read list.", "N");
    opt("duration", "Stop after S seconds.", "S");
    opt("json", "Print machine-readable JSON lines instead of the live view.");
    opt("quiet", "No live view: only results and the final summary.");
    opt("refresh-ms", "Live view refresh period (default 250 on a terminal, 1000 otherwise).", "MS");
    opt("poll-ms", "Least time between the starts of two passes over the read list (default 0: flat out).", "MS");
    opt("guard-ms", "After a failed exchange, the quiet time wanted on the line before the next request (default: the reply time-out).", "MS");
    opt("trace", "Print every frame sent and received, decoded.");
    opt("trace-file", "Write the trace to FILE instead of standard error (implies --trace).", "FILE");
    opt("trace-chunks", "Trace also each chunk read from the port and its completeness verdict (implies --trace).");
    opt("library", "Path of libostrevan.so (default: next to the program).", "PATH");
    opt("simulate", "Talk to a PLC simulator run inside this program over a pseudo-terminal.");
    opt("sim-memory", "Simulator: initial memory (JSON file of the simulator).", "FILE");
    opt("sim-animate", "Simulator: let some values change by themselves.");
    opt("sim-drop", "Simulator: probability of ignoring a request, 0 to 1.", "R");
    opt("sim-corrupt", "Simulator: probability of a corrupted reply, 0 to 1.", "R");
    opt("sim-late", "Simulator: probability of a late reply, 0 to 1.", "R");
    opt("sim-late-ms", "Simulator: delay of a late reply.", "MS");
    opt("sim-truncate", "Simulator: probability of a cut-off reply, 0 to 1.", "R");
    opt("sim-silent-after", "Simulator: stop answering after N requests.", "N");
    opt("sim-faults-off-after", "Simulator: all faults (silence included) end after N requests.", "N");
    opt("sim-seed", "Simulator: seed of its fault choices.", "N");
    opt("sim-baud", "Simulator: pace its replies at this baud rate (default: no pacing).", "N");
    opt("screen-write", "Screens write fresh values to these devices while polling, e.g. D10:4, M8:8 "
                        "(repeatable; a bit device takes one point a write).", "SPEC");
    opt("screen-rate", "Screen writes per second (default 200).", "R");
    opt("screen-stop-after", "No screen writes after N exchanges.", "N");
    opt("screen-read-ms", "A screen thread reads every polled variable from the image every MS ms.", "MS");
    opt("settle-cycles", "Once the screens stopped and every write has its result, end after N answered "
                         "passes in a row.", "N");
    opt("report", "At exit, write every write, its outcome, the final image and what the screens saw "
                  "to FILE as JSON.", "FILE");

    // parse only reports errors, unlike process, which would print and end the program itself. An
    // unknown option or a missing argument is caught here, ahead of --help.
    if (!p.parse(args)) {
        *message = p.errorText();
        return ParseOutcome::Error;
    }
    // Answered before any value is examined or the file is opened, so help is available even
    // beside a bad value or a stray argument.
    if (p.isSet(QStringLiteral("help"))) {
        *message = p.helpText();
        return ParseOutcome::Help;
    }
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
        // value returns the last occurrence when an option is repeated, so of several --vars only
        // the last file is loaded. The repeatable options further down use values instead.
        cfg->varsFile = p.value(QStringLiteral("vars"));
        QString error;
        if (!loadVarsFile(cfg->varsFile, cfg, &error))
            return failed(error);
    }

    QString why;
    // Takes a pointer to any integer field and casts to its type after the range check, so each
    // limit passed must fit the field it is used with. An absent option counts as success and
    // leaves the field alone. On failure the text goes into why, and the caller returns
    // failed(why).
    auto intOpt = [&](const IntLimit& l, auto* out) {
        // Drops the two dashes: "--data-bits" is known to the parser as "data-bits".
        const QString name = QLatin1String(l.option).mid(2);
        if (!p.isSet(name))
            return true;
        long long v = 0;
        if (!parseIntText(p.value(name), l, &v)) {
            why = QStringLiteral("%1 \"%2\": must be %3").arg(QLatin1String(l.option), p.value(name), rangeText(l));
            return false;
        }
        *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
        return true;
    };
    auto rateOpt = [&](const char* name, double* out) {
        if (!p.isSet(QLatin1String(name)))
            return true;
        bool ok = false;
        const double v = p.value(QLatin1String(name)).toDouble(&ok);
        // Written as a negated "inside the range" test so that NaN, for which both comparisons are
        // false, is refused as well. Rates are fractions: 0.5 is accepted, 50 is not.
        if (!ok || !(v >= 0 && v <= 1)) {
            why = QStringLiteral("--%1 \"%2\": must be a probability 0 to 1").arg(QLatin1String(name), p.value(QLatin1String(name)));
            return false;
        }
        *out = v;
        return true;
    };

    SerialSettings& s = cfg->serial;
    DriverSettings& d = cfg->driver;
    SimSettings& sim = cfg->sim;
    RunSettings& run = cfg->run;
    if (p.isSet(QStringLiteral("port")))
        s.port = p.value(QStringLiteral("port"));
    if (!intOpt(kBaud, &s.baud) || !intOpt(kDataBits, &s.dataBits) || !intOpt(kStopBits, &s.stopBits) ||
        !intOpt(kTimeout, &run.timeoutMs) || !intOpt(kBlockWords, &d.blockWords) ||
        !intOpt(kRetryLimit, &d.retryLimit) || !intOpt(kStation, &d.defaultStation) ||
        !intOpt(kCommMode, &d.commMode) || !intOpt(kOwnerTag, &d.ownerTag) ||
        !intOpt(kCallbackArg, &d.callbackArg))
        return failed(why);
    if (p.isSet(QStringLiteral("parity")) && !parseParity(p.value(QStringLiteral("parity")), &s.parity))
        return failed(QStringLiteral("--parity \"%1\": use none, even, odd, space or mark").arg(p.value(QStringLiteral("parity"))));
    if (p.isSet(QStringLiteral("flow")) && !parseFlow(p.value(QStringLiteral("flow")), &s.flow))
        return failed(QStringLiteral("--flow \"%1\": use none, hardware or software").arg(p.value(QStringLiteral("flow"))));
    // These two switches can only turn a setting on. If the file sets multiStation or
    // useCompactFrame to true, no option turns it off again.
    if (p.isSet(QStringLiteral("multi-station")))
        d.multiStation = true;
    if (p.isSet(QStringLiteral("compact")))
        d.useCompactFrame = true;

    // Entries from the options follow those of the file, in the order given; a repeated variable
    // is appended again.
    for (const QString& v : p.values(QStringLiteral("var"))) {
        VarRef ref;
        QString error;
        if (!parseVarRef(v, &ref, &error))
            return failed(QStringLiteral("--var ") + error);
        cfg->vars.append(ref);
    }
    for (const QString& v : p.values(QStringLiteral("once"))) {
        VarRef ref;
        QString error;
        if (!parseVarRef(v, &ref, &error))
            return failed(QStringLiteral("--once ") + error);
        cfg->once.append(ref);
    }
    for (const QString& v : p.values(QStringLiteral("write"))) {
        WriteRef w;
        QString error;
        if (!parseWriteRef(v, &w, &error))
            return failed(QStringLiteral("--write ") + error);
        cfg->writes.append(w);
    }

    // These limits are written in place because the settings have no key in the file; intOpt reads
    // only the option text and the bounds.
    if (!intOpt(IntLimit{"cycles", "--cycles", 1, 1LL << 40}, &run.cycles) ||
        !intOpt(IntLimit{"refreshMs", "--refresh-ms", 20, 60000}, &run.refreshMs) ||
        !intOpt(IntLimit{"pollMs", "--poll-ms", 0, 3600000}, &run.pollMs) ||
        !intOpt(IntLimit{"guardMs", "--guard-ms", 0, 600000}, &run.guardMs))
        return failed(why);
    if (p.isSet(QStringLiteral("duration"))) {
        bool ok = false;
        run.durationS = p.value(QStringLiteral("duration")).toDouble(&ok);
        // The negated form refuses NaN along with zero, negative numbers and anything from 1e7
        // seconds up. durationS has already been overwritten by then, which does not matter as
        // Error ends the set-up.
        if (!ok || !(run.durationS > 0 && run.durationS < 1e7))
            return failed(QStringLiteral("--duration \"%1\": must be a number of seconds above 0").arg(p.value(QStringLiteral("duration"))));
    }
    if (p.isSet(QStringLiteral("json")) && p.isSet(QStringLiteral("quiet")))
        return failed(QStringLiteral("--json and --quiet exclude each other"));
    if (p.isSet(QStringLiteral("json")))
        run.output = OutputMode::Json;
    if (p.isSet(QStringLiteral("quiet")))
        run.output = OutputMode::Quiet;
    // traceChunks is set first because the next line reads it. Any one of the three trace options
    // is enough to turn tracing on.
    run.traceChunks = p.isSet(QStringLiteral("trace-chunks"));
    run.trace = p.isSet(QStringLiteral("trace")) || p.isSet(QStringLiteral("trace-file")) || run.traceChunks;
    if (p.isSet(QStringLiteral("trace-file")))
        run.traceFile = p.value(QStringLiteral("trace-file"));
    if (p.isSet(QStringLiteral("library")))
        run.library = p.value(QStringLiteral("library"));

    // Has to be settled before the loop below, which refuses simulator options when it is off. A
    // new simulator option must be added to the list as well, or it would be accepted without
    // --simulate and have no effect.
    sim.enabled = p.isSet(QStringLiteral("simulate"));
    const QStringList simOptions = {QStringLiteral("sim-memory"), QStringLiteral("sim-animate"),
                                    QStringLiteral("sim-drop"), QStringLiteral("sim-corrupt"),
                                    QStringLiteral("sim-late"), QStringLiteral("sim-late-ms"),
                                    QStringLiteral("sim-truncate"), QStringLiteral("sim-silent-after"),
                                    QStringLiteral("sim-faults-off-after"), QStringLiteral("sim-seed"),
                                    QStringLiteral("sim-baud")};
    for (const QString& o : simOptions)
        if (p.isSet(o) && !sim.enabled)
            return failed(QStringLiteral("--%1 needs --simulate").arg(o));
    if (p.isSet(QStringLiteral("sim-memory")))
        sim.memoryFile = p.value(QStringLiteral("sim-memory"));
    sim.animate = p.isSet(QStringLiteral("sim-animate"));
    // Starts from the present seed, so leaving out --sim-seed keeps it. The option's upper bound
    // is the largest 32-bit unsigned value, so the cast back to unsigned keeps the number intact.
    long long seed = sim.seed;
    if (!rateOpt("sim-drop", &sim.dropRate) || !rateOpt("sim-corrupt", &sim.corruptRate) ||
        !rateOpt("sim-late", &sim.lateRate) || !rateOpt("sim-truncate", &sim.truncateRate) ||
        !intOpt(IntLimit{"", "--sim-late-ms", 0, 600000}, &sim.lateMs) ||
        !intOpt(IntLimit{"", "--sim-silent-after", 0, 1LL << 40}, &sim.silentAfter) ||
        !intOpt(IntLimit{"", "--sim-faults-off-after", 0, 1LL << 40}, &sim.faultsOffAfter) ||
        !intOpt(IntLimit{"", "--sim-seed", 0, 0xFFFFFFFFLL}, &seed) ||
        !intOpt(IntLimit{"", "--sim-baud", 0, 4000000}, &sim.baud))
        return failed(why);
    sim.seed = unsigned(seed);

    ScreenSettings& screens = cfg->screens;
    for (const QString& v : p.values(QStringLiteral("screen-write"))) {
        VarRef ref;
        QString error;
        if (!parseVarRef(v, &ref, &error))
            return failed(QStringLiteral("--screen-write ") + error);
        // Refused here, where the user's own text can still be quoted, since the check in
        // validateConfig sees only the parsed form.
        if (ref.type == 0)
            return failed(QStringLiteral("--screen-write %1: X devices are inputs and cannot be written").arg(v));
        screens.targets.append(ref);
    }
    if (p.isSet(QStringLiteral("screen-rate"))) {
        bool ok = false;
        screens.writesPerS = p.value(QStringLiteral("screen-rate")).toDouble(&ok);
        if (!ok || !(screens.writesPerS > 0 && screens.writesPerS <= 100000))
            return failed(QStringLiteral("--screen-rate \"%1\": must be writes per second above 0")
                              .arg(p.value(QStringLiteral("screen-rate"))));
    }
    // For --screen-stop-after 0 is a real choice and differs from not giving it, which
    // validateConfig recognises by a negative value. The other two start at 1, since 0 there means
    // switched off.
    if (!intOpt(IntLimit{"", "--screen-stop-after", 0, 1LL << 40}, &screens.stopAfter) ||
        !intOpt(IntLimit{"", "--screen-read-ms", 1, 60000}, &screens.readMs) ||
        !intOpt(IntLimit{"", "--settle-cycles", 1, 1000000}, &screens.settleCycles))
        return failed(why);
    if (p.isSet(QStringLiteral("report")))
        screens.reportFile = p.value(QStringLiteral("report"));

    // Conflicts can only be judged on the merged result: a "port" in the file beside --simulate on
    // the command line is refused, although each source is fine alone.
    if (!validateConfig(*cfg, message))
        return ParseOutcome::Error;
    return ParseOutcome::Run;
}

// Checks how settings fit together, not their single ranges, which the parsers have already
// enforced. It changes nothing in cfg and reports only the first conflict found.
bool validateConfig(const Config& cfg, QString* error)
{
    if (cfg.sim.enabled && !cfg.serial.port.isEmpty()) {
        *error = QStringLiteral("--port %1 and --simulate exclude each other").arg(cfg.serial.port);
        return false;
    }
    if (!cfg.sim.enabled && cfg.serial.port.isEmpty()) {
        *error = QStringLiteral("no line: give --port DEVICE (or \"port\" in the settings), or --simulate");
        return false;
    }
    // Screen writes do not count as work here: they accompany polling and need variables of their
    // own, as the next check demands.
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
    // Applies only when screens write. Without targets there is nothing to wait for, so
    // --settle-cycles can stand without --screen-stop-after.
    if (screens.settleCycles > 0 && !screens.targets.isEmpty() && screens.stopAfter < 0) {
        *error = QStringLiteral("--settle-cycles with --screen-write needs --screen-stop-after: "
                                "the screens must stop before the line can settle");
        return false;
    }
    // The block size compared here is the merged one. With blockWords at 64, D10:64 passes and
    // D10:65 is refused. Bit devices are exempt from this limit.
    for (const VarRef& t : screens.targets) {
        // One write frame a screen write, so that each has one outcome.
        if (!isBitDevice(t.type) && t.count > cfg.driver.blockWords) {
            *error = QStringLiteral("--screen-write %1: at most %2 words (--block-words)")
                         .arg(t.notation()).arg(cfg.driver.blockWords);
            return false;
        }
    }
    const int station = cfg.driver.defaultStation;
    // The driver polls every variable at the default station, whatever the
    // variable says: a value shown under another station's name would be wrong.
    for (const VarRef& v : cfg.vars) {
        // A negative station means the variable names none and takes the default. Naming the
        // default itself is allowed: with defaultStation 3, station 3 passes and station 4 is
        // refused, even when multiStation is on.
        if (v.station >= 0 && v.station != station) {
            *error = QStringLiteral("variable %1: station %2, but every polled variable is read from the "
                                    "default station %3; read other stations with \"once\" and multiStation")
                         .arg(v.notation()).arg(v.station).arg(station);
            return false;
        }
    }
    // Writes and one-shot reads are judged more mildly than polled variables: a station other than
    // the default is accepted as soon as multiStation is on. The text in what only names the kind
    // of entry in the message.
    auto checkStation = [&](const VarRef& v, const char* what) {
        if (v.station < 0 || v.station == station || cfg.driver.multiStation)
            return true;
        *error = QStringLiteral("%1 %2: station %3 needs multiStation (the default station is %4)")
                     .arg(QLatin1String(what), v.notation()).arg(v.station).arg(station);
        return false;
    };
    // Tests the target inside each write, whether it came from the file or from --write, as both
    // sit in the same list by now.
    for (const WriteRef& w : cfg.writes)
        if (!checkStation(w.target, "write"))
            return false;
    for (const VarRef& v : cfg.once)
        if (!checkStation(v, "one-shot read"))
            return false;
    return true;
}

}  // namespace host
