/*
 * Turns the JSON text of a variable file into a Config's lists of polled variables, writes and
 * one-shot reads, and stores its settings where the option table's rows are bound. The bytes are
 * checked as a whole first (empty, repeated key, syntax), then settings, variables, writes and
 * once are walked in that order. One JsonReader goes down through the entry readers, and the first
 * failure fills the caller's error and ends the walk with false. Each list entry is built in a
 * local record and appended only when it has passed, but earlier entries and settings stay stored,
 * so after a false result the targets may be partly filled.
 */
#include "config/VariableFile.h"

#include "config/JsonText.h"
#include "config/Options.h"
#include "config/Settings.h"
#include "config/Values.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace host {

namespace {

// An entry's numbers are checked against these before they are narrowed to int, so the casts
// further down cannot lose a digit. The count limit (1048576) is only a first bound: whether the
// devices exist is settled by checkRange once the type is known.
constexpr Limits kEntryStation = whole(0, 255);
constexpr Limits kEntryCount = whole(1, 1 << 20);
constexpr Limits kEntryEvery = whole(1, 100000);

// Reads one JSON object, naming each culprit as "file: path.key: reason".
class JsonReader {
public:
    // The reader keeps the caller's error pointer without owning it, so the string must outlive
    // the reader.
    JsonReader(QString where, QString* error) : where_(std::move(where)), error_(error) {}

    // Returns false so that a caller can refuse in one statement, "return r.fail(...)". With the
    // file "a.json", path "once[2].count" and a reason, the message reads "a.json: once[2].count:
    // reason".
    bool fail(const QString& path, const QString& reason)
    {
        *error_ = QStringLiteral("%1: %2: %3").arg(where_, path, reason);
        return false;
    }

    // A misspelt key would otherwise be passed over and its default used without a word. An empty
    // path stands for the top level, where the key is named without a leading dot.
    bool onlyKeys(const QJsonObject& o, const QString& path, const QStringList& known)
    {
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!known.contains(it.key()))
                return fail(path.isEmpty() ? it.key() : path + QLatin1Char('.') + it.key(),
                            QStringLiteral("unknown key (known: %1)").arg(known.join(QStringLiteral(", "))));
        return true;
    }

    // Gives the number in both forms, since a field may store either; whole is real cut toward
    // zero. Neither output is touched on failure.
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

// Goes by the table's rows, not by the order of the JSON: the keys are first checked against the
// rows' file keys, then each row whose key is present is read according to its field's kind. A row
// without a file key cannot be set from the file. A row is stored as soon as it is read, so a
// later failure does not undo it.
bool readSettings(JsonReader& r, const QJsonObject& o, const OptionTable& table)
{
    const std::vector<OptionTable::Bound> rows = table.rows();
    QStringList known;
    for (const OptionTable::Bound& b : rows)
        if (b.row->fileKey)
            known << QLatin1String(b.row->fileKey);
    if (!r.onlyKeys(o, QStringLiteral("settings"), known))
        return false;
    for (const OptionTable::Bound& b : rows) {
        const OptionRow& row = *b.row;
        if (!row.fileKey || !o.contains(QLatin1String(row.fileKey)))
            continue;
        const QString path = QStringLiteral("settings.") + QLatin1String(row.fileKey);
        const QJsonValue v = o.value(QLatin1String(row.fileKey));
        const Field& f = row.field;
        if (f.kind() == Field::Flag) {
            bool on = false;
            if (!r.boolean(v, path, &on))
                return false;
            f.setBool(b.settings, on);
        } else if (f.isNumber()) {
            long long whole = 0;
            double real = 0;
            if (!r.number(v, path, row.limits, &whole, &real))
                return false;
            f.setNumber(b.settings, whole, real);
        } else if (f.kind() == Field::Custom && row.limits.kind == Limits::Whole && v.isDouble()) {
            // A word or a number (blockWords: "auto" or 32): the number as its text.
            long long whole = 0;
            QString why;
            if (!r.integer(v, path, row.limits, &whole))
                return false;
            // The field's own parser takes text only, so the checked number goes to it as digits:
            // 32 becomes "32".
            if (!f.parse(QString::number(whole), b.settings, &why))
                return r.fail(path, why);
        } else if (f.kind() == Field::Text || f.kind() == Field::Custom) {
            QString t, why;
            if (!r.string(v, path, &t))
                return false;
            // For a field that takes a word or a number, digits in quotes are refused: 32 is
            // accepted above, "32" or " 32 " is not, and "auto" goes on to the field's parser.
            // Fields without whole-number limits may hold digits as text.
            bool isNumber = false;
            t.trimmed().toLongLong(&isNumber);
            if (f.kind() == Field::Custom && row.limits.kind == Limits::Whole && isNumber)
                return r.fail(path, QStringLiteral("must be %1 (a number, not a string) or \"auto\"")
                                        .arg(rangeText(row.limits)));
            if (f.kind() == Field::Text)
                f.setText(b.settings, t);
            else if (!f.parse(t, b.settings, &why))
                return r.fail(path, why);
        }
    }
    return true;
}

// The "address" key every object entry has.
bool readAddressKey(JsonReader& r, const QJsonObject& o, const QString& path, QString* address)
{
    // Tested first so that a missing key gets its own message instead of "must be a string".
    if (!o.contains(QLatin1String("address")))
        return r.fail(path, QStringLiteral("\"address\" missing"));
    return r.string(o.value(QLatin1String("address")), path + QStringLiteral(".address"), address);
}

// The optional "label" and "station" keys of an object entry.
bool readLabelAndStation(JsonReader& r, const QJsonObject& o, const QString& path, VarRef* ref)
{
    // Absent keys leave the record as it was: an empty label, and station -1 for the default
    // station. The limits start at 0, so the file cannot spell out that -1.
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

// The keys that say what a variable's words mean: its type, word order,
// scale, offset and unit.
bool readValueKeys(JsonReader& r, const QJsonObject& o, const QString& path, VarRef* ref, bool polled)
{
    // Shared by reads and writes. For a polled variable the caller must already have set the
    // device type, the bit and the format in ref, because the checks at the end combine them with
    // the keys read here.
    if (o.contains(QLatin1String("type"))) {
        QString t;
        if (!r.string(o.value(QLatin1String("type")), path + QStringLiteral(".type"), &t))
            return false;
        if (!parseValueType(t, &ref->valueType))
            return r.fail(path + QStringLiteral(".type"),
                          QStringLiteral("\"%1\": use u16, i16, u32, i32, f32, f64 or ascii").arg(t));
    }
    if (o.contains(QLatin1String("wordOrder"))) {
        QString order;
        if (!r.string(o.value(QLatin1String("wordOrder")), path + QStringLiteral(".wordOrder"), &order))
            return false;
        if (order == QLatin1String("low-first"))
            ref->wordOrder = WordOrder::LowFirst;
        else if (order == QLatin1String("high-first"))
            ref->wordOrder = WordOrder::HighFirst;
        else
            return r.fail(path + QStringLiteral(".wordOrder"),
                          QStringLiteral("\"%1\": use \"low-first\" or \"high-first\"").arg(order));
    }
    // One-shot reads and writes stop here: they take no scaling keys, and a write passes a record
    // whose device type is still unset, which the checks below could not use.
    if (!polled)
        return true;
    // An absent key keeps the record's default (scale 1, offset 0, deadband 0). Scale must not be
    // 0, since raw x 0 + offset would show the same value whatever the device holds.
    auto realKey = [&](const char* key, double* out, bool nonZero) {
        if (!o.contains(QLatin1String(key)))
            return true;
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isDouble() || !std::isfinite(v.toDouble()) || (nonZero && v.toDouble() == 0))
            return r.fail(path + QLatin1Char('.') + QLatin1String(key),
                          nonZero ? QStringLiteral("must be a number other than 0") : QStringLiteral("must be a number"));
        *out = v.toDouble();
        return true;
    };
    if (!realKey("scale", &ref->scale, true) || !realKey("offset", &ref->offset, false) ||
        !realKey("deadband", &ref->deadband, false))
        return false;
    if (ref->deadband < 0)
        return r.fail(path + QStringLiteral(".deadband"), QStringLiteral("must be 0 or more"));
    if (o.contains(QLatin1String("unit")) &&
        !r.string(o.value(QLatin1String("unit")), path + QStringLiteral(".unit"), &ref->unit))
        return false;
    // A point, a single bit of a word or a text has no engineering value, so scaling or a unit on
    // it is refused. Deadband is not part of this test.
    const bool numeric = !isBitDevice(ref->type) && !ref->isWordBit() && ref->valueType != ValueType::Ascii;
    if (!numeric && (ref->isScaled() || !ref->unit.isEmpty()))
        return r.fail(path, QStringLiteral("scale, offset and unit are for numeric values (not points, bits or text)"));
    // Hex and bits show the raw pattern, while a scaled value is a computed number: raw 1234 with
    // scale 0.1 is 123.4. Writing scale 1 and offset 0 counts as unscaled, so hex remains allowed
    // then.
    if (ref->isScaled() && (ref->format == ValueFormat::Hex || ref->format == ValueFormat::Bits))
        return r.fail(path, QStringLiteral("a scaled value is shown in decimal (format \"%1\")")
                                .arg(QLatin1String(formatName(ref->format))));
    return true;
}

// An entry of "variables" or "once": a notation string or an object.
bool readVarEntry(JsonReader& r, const QJsonValue& v, const QString& path, VarRef* out, bool polled)
{
    // A string is handed whole to the notation parser. An object is built up in a local record,
    // and its steps depend on each other: the address gives device type and bit, then format and
    // type are read, then the count is turned into devices, and only then can the range be
    // checked.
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
                     QStringLiteral("format"), QStringLiteral("station"), QStringLiteral("type"),
                     QStringLiteral("wordOrder")};
    // A one-shot read does not know these keys, so onlyKeys refuses them there as unknown. That is
    // why the reads of writable and every below need no test of polled.
    if (polled)
        keys << QStringLiteral("writable") << QStringLiteral("deadband") << QStringLiteral("every")
             << QStringLiteral("scale") << QStringLiteral("offset") << QStringLiteral("unit");
    if (!r.onlyKeys(o, path, keys))
        return false;
    QString address;
    if (!readAddressKey(r, o, path, &address))
        return false;
    VarRef ref;
    if (o.contains(QLatin1String("writable")) &&
        !r.boolean(o.value(QLatin1String("writable")), path + QStringLiteral(".writable"), &ref.writable))
        return false;
    if (o.contains(QLatin1String("every"))) {
        long long n = 0;
        if (!r.integer(o.value(QLatin1String("every")), path + QStringLiteral(".every"), kEntryEvery, &n))
            return false;
        ref.every = int(n);
    }
    QString device;
    // The bit has to come off before the address is parsed: "D100.3" becomes device "D100" and bit
    // 3. A mistake in either part is reported under the address key.
    if (!splitWordBit(address, &device, &ref.bit, &error) || !parseDeviceAddress(device, &ref, &error))
        return r.fail(path + QStringLiteral(".address"), error);
    // Counts values of the entry's type (characters for ascii), not devices. Without a count key
    // it is one value.
    long long values = 1;
    if (o.contains(QLatin1String("count")) &&
        !r.integer(o.value(QLatin1String("count")), path + QStringLiteral(".count"), kEntryCount, &values))
        return false;
    if (o.contains(QLatin1String("format"))) {
        QString f;
        if (!r.string(o.value(QLatin1String("format")), path + QStringLiteral(".format"), &f))
            return false;
        if (!parseFormat(f, &ref.format))
            return r.fail(path + QStringLiteral(".format"),
                          QStringLiteral("\"%1\": use dec, signed, hex or bits").arg(f));
    }
    if (!readValueKeys(r, o, path, &ref, polled))
        return false;
    // Caught here so that the message names the count key; a written count of 1 is accepted.
    if (ref.isWordBit() && o.contains(QLatin1String("count")) && values != 1)
        return r.fail(path + QStringLiteral(".count"), QStringLiteral("a bit of a word is one point"));
    // Turns values into devices, so it needs type, bit and format in place: 2 values of f32 become
    // 4 words.
    if (!settleValueShape(&ref, int(values), &error))
        return r.fail(path, error);
    if (!readLabelAndStation(r, o, path, &ref))
        return false;
    // Comes after the count is in devices: D100 with 2 values of f32 has to fit as D100 to D103,
    // not as D100 and D101.
    if (!checkRange(ref, &error))
        return r.fail(path, error);
    *out = ref;
    return true;
}

// An object is rewritten as notation and parsed as such: address "D100", type "f32" and values
// [1.5, 2] become "D100:f32=1.5,2". There is no count key, since the number of values gives it.
// Word order, label and station have no place in that text and are applied to the parsed request
// afterwards.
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
                              QStringLiteral("station"), QStringLiteral("type"), QStringLiteral("wordOrder")}))
        return false;
    QString address;
    if (!readAddressKey(r, o, path, &address))
        return false;
    // Holds only the type and word order read from the entry; the device itself comes from
    // parseWriteRef.
    VarRef typed;
    if (!readValueKeys(r, o, path, &typed, false))
        return false;
    // The values go through the same parser as the command line's, so that
    // both accept exactly the same numbers.
    QStringList items;
    const QJsonValue values = o.value(QLatin1String("values"));
    // A bare value counts as a list of one, so 5 and [5] mean the same. A missing key would also
    // give a list of one element, which is why it is tested apart from the empty list.
    const QJsonArray list = values.isArray() ? values.toArray() : QJsonArray{values};
    if (values.isUndefined() || list.isEmpty())
        return r.fail(path, QStringLiteral("\"values\" missing"));
    // Decides how JSON numbers are written out below: as integers for these types, with a fraction
    // for f32 and f64, and not at all for ascii, which takes a string.
    const bool whole = typed.valueType == ValueType::U16 || typed.valueType == ValueType::I16 ||
                       typed.valueType == ValueType::U32 || typed.valueType == ValueType::I32;
    for (const QJsonValue& item : list) {
        // Strings pass unchanged, which is how "0x4D2" gets in. For whole types a number must have
        // no fraction, so 12.5 is refused, and must stay below 1e10: that is above any 32-bit
        // value and still exact in a double, so the cast is exact and the type's own range is left
        // to the parser. Floats are written with 17 significant digits, enough to read back the
        // same double.
        if (item.isString())
            items << item.toString();
        else if (item.isDouble() && whole && std::floor(item.toDouble()) == item.toDouble() &&
                 std::fabs(item.toDouble()) < 1e10)
            items << QString::number((long long)item.toDouble());
        else if (item.isDouble() && !whole && typed.valueType != ValueType::Ascii)
            items << QString::number(item.toDouble(), 'g', 17);
        else
            return r.fail(path + QStringLiteral(".values"),
                          typed.valueType == ValueType::Ascii
                              ? QStringLiteral("an ascii value is one string")
                              : QStringLiteral("each value must be a number or a \"0x\" string"));
    }
    // Several strings would be joined with commas below, and those could not be told from commas
    // belonging to the text.
    if (typed.valueType == ValueType::Ascii && items.size() != 1)
        return r.fail(path + QStringLiteral(".values"), QStringLiteral("an ascii value is one string"));
    // u16 is the notation's default type, so its address stays bare; other types are added, as in
    // "D100:f32".
    const QString left = typed.valueType == ValueType::U16
                             ? address
                             : address + QLatin1Char(':') + QLatin1String(typeName(typed.valueType));
    WriteRef w;
    if (!parseWriteRef(left + QLatin1Char('=') + items.join(QLatin1Char(',')), &w, &error))
        return r.fail(path, error);
    // The parsed text could not say high-first, so the words are made anew. 1.5 as f32 is
    // 0x3FC00000: low first gives 0x0000, 0x3FC0, and high first gives 0x3FC0, 0x0000. A u16 is
    // one word and has no order to change.
    if (typed.wordOrder != WordOrder::LowFirst && typed.valueType != ValueType::U16) {
        // Encoded again in the order the entry gives.
        w.target.wordOrder = typed.wordOrder;
        // An item that reads as a decimal number is passed as a number, any other, and every ascii
        // text, as the string itself. An ascii value of "12" must stay two characters.
        QVector<WriteInput> inputs;
        for (const QString& item : items) {
            bool isNumber = false;
            const double d = item.toDouble(&isNumber);
            inputs.append(isNumber && typed.valueType != ValueType::Ascii ? WriteInput::of(d) : WriteInput::of(item));
        }
        if (!encodeValues(w.target, inputs, &w.values, &error))
            return r.fail(path, error);
    }
    // Has to follow the parsing, since w.target is filled by parseWriteRef.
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

}  // namespace

bool loadVarsFile(const QString& path, const OptionTable& settings, Config* cfg, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(path, f.errorString());
        return false;
    }
    // Asked before reading, so that a large file named by mistake is not pulled into memory.
    // Exactly 16 MiB still passes.
    if (f.size() > 16 * 1024 * 1024) {
        *error = QStringLiteral("%1: larger than 16 MiB, not a variable file").arg(path);
        return false;
    }
    // The path serves as the name in messages.
    return parseVarsJson(f.readAll(), path, settings, cfg, error);
}

bool parseVarsJson(const QByteArray& json, const QString& name, const OptionTable& settings, Config* cfg,
                   QString* error)
{
    // Text of nothing but white space gets a message saying what belongs in the file, instead of
    // the JSON parser's error.
    if (json.trimmed().isEmpty()) {
        *error = QStringLiteral("%1: the file is empty (a variable file is a JSON object with \"variables\", "
                                "\"writes\", \"once\" or \"settings\")").arg(name);
        return false;
    }
    // Refused like an unknown key: which of the two would count is anyone's guess.
    QString twice, where;
    // Has to work on the raw text: a QJsonObject holds one value per key, so after parsing the
    // repetition could no longer be seen. It runs before the syntax check and therefore also meets
    // malformed JSON.
    if (duplicateKey(json, &twice, &where)) {
        *error = QStringLiteral("%1: %2: the key appears twice").arg(name, where);
        return false;
    }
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
    // Settings are stored before any list is read, so a mistake in a list leaves them in place.
    if (top.contains(QLatin1String("settings"))) {
        if (!top.value(QLatin1String("settings")).isObject())
            return r.fail(QStringLiteral("settings"), QStringLiteral("must be an object"));
        if (!readSettings(r, top.value(QLatin1String("settings")).toObject(), settings))
            return false;
    }
    // A missing key counts as an empty list and succeeds, but null is a value and is refused as
    // not a list. Entries are named from 0, so the first variable is "variables[0]".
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
    // The && chain stops at the first list that fails, and later lists are not read. Entries are
    // appended in file order behind whatever cfg already holds. The last argument of readVarEntry
    // tells polled variables (true) from one-shot reads (false), which accept fewer keys.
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

}  // namespace host
