/*
 * Translates between the loop's raw bytes and the JSON texts exchanged over MQTT. Outward, a
 * ValueShape holds the parts of a value message that stay the same, and appendValuePayload fills
 * in values, quality and time; results, heartbeats and metrics have builders of their own. Inward,
 * parseSetPayload and parseReadPayload check size, JSON, keys and id, then turn the values or the
 * address into a Request that fits a polled variable. Both write their outputs only when
 * everything was accepted, and the client's id travels as raw JSON text from request to result.
 */
#include "mqtt/Payloads.h"

#include "config/JsonText.h"
#include "config/Values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <cstdio>
#include <vector>

namespace host {
namespace mqtt {

// Has no default case, so a compiler can point out a Quality that was added without a name; "?" is
// only for a value outside the enum.
const char* qualityName(Quality q)
{
    switch (q) {
    case Quality::Good: return "good";
    case Quality::Uncertain: return "uncertain";
    case Quality::Stale: return "stale";
    case Quality::Failed: return "failed";
    }
    return "?";
}

// Folds the outcomes into four words for clients. A refusal that comes with a positive end code
// reads "failed", one without reads "refused", as does a full queue.
const char* resultStatus(Outcome o, int endCode)
{
    switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Superseded: return "superseded";
    case Outcome::Refused: return endCode > 0 ? "failed" : "refused";
    case Outcome::QueueFull: return "refused";
    // These share the answer "failed" below; they are listed by name so that a new Outcome does
    // not slip in unnoticed.
    case Outcome::Open:
    case Outcome::GivenUp:
    case Outcome::Purged:
    case Outcome::NoResult: break;
    }
    return "failed";
}

namespace {

// Zero-padded to a fixed width, filled from the right: 7 with width 2 gives "07". n must not be
// negative and width not above 24; digits beyond the width are dropped.
void appendDigits(QByteArray* out, long long n, int width)
{
    char buf[24];
    for (int i = width - 1; i >= 0; --i, n /= 10)
        buf[i] = char('0' + n % 10);
    out->append(buf, width);
}

}  // namespace

void appendIsoTime(QByteArray* out, std::int64_t unixUs)
{
    // Zero or less stands for a moment that never came, as heartbeatPayload passes it for a block
    // without a good read.
    if (unixUs <= 0) {
        out->append("null");
        return;
    }
    // The proleptic Gregorian calendar from days since 1970 (H. Hinnant's
    // civil_from_days): no time zone data, no allocation, a few hundred
    // thousand times a second at full speed.
    const std::int64_t secs = unixUs / 1000000, micros = unixUs % 1000000;
    // unixUs is positive here, so plain division rounds down everywhere and no correction for days
    // before 1970 is needed.
    const std::int64_t days = secs / 86400, daySecs = secs % 86400;
    // Days are counted from 1 March of year 0, so that a leap day falls at the end of its year; an
    // era is 400 years or 146097 days. Day 11016 gives z = 730484, era = 4 and doe = 146096.
    const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    // The year within the era, 0 to 399, with the leap days taken out before dividing by 365. For
    // doe = 146096: (146096 - 100 + 4 - 1) / 365 = 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // doy counts from 1 March and mp is the month with March as 0. The example goes on with doy =
    // 146096 - 145731 = 365 and mp = 1827 / 153 = 11, which is February.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    // Day 365 - 337 + 1 = 29 and month 11 - 9 = 2 in the example.
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, so they get one more:
    // 399 + 1600 + 1 = 2000, and day 11016 is 2000-02-29.
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    out->append('"');
    appendDigits(out, year, 4);
    out->append('-');
    appendDigits(out, month, 2);
    out->append('-');
    appendDigits(out, day, 2);
    out->append('T');
    appendDigits(out, daySecs / 3600, 2);
    out->append(':');
    appendDigits(out, daySecs / 60 % 60, 2);
    out->append(':');
    appendDigits(out, daySecs % 60, 2);
    out->append('.');
    // Always six digits, so that times of equal length also sort as text.
    appendDigits(out, micros, 6);
    out->append("Z\"");
}

QByteArray isoTime(std::int64_t unixUs)
{
    QByteArray out;
    appendIsoTime(&out, unixUs);
    return out;
}

void appendJsonString(QByteArray* out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    out->append('"');
    const QByteArray utf8 = text.toUtf8();
    for (char c : utf8) {
        // Unsigned, or bytes from 0x80 up could compare as negative and be taken for control
        // characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->append('\\');
            out->append(c);
        } else if (u < 0x20) {
            out->append("\\u00");
            out->append(hex[u >> 4]);
            out->append(hex[u & 15]);
        } else {
            out->append(c);
        }
    }
    out->append('"');
}

// The name a reader sees is never "default": with no format chosen, points say "bits" and words
// say "dec".
const char* effectiveFormat(const VarRef& v)
{
    if (v.format != ValueFormat::Default)
        return formatName(v.format);
    return isBitDevice(v.type) ? "bits" : "dec";
}

namespace {

// Digits are collected from the right into buf and then written out backwards.
void appendNumber(QByteArray* out, int n)
{
    char buf[16];
    int len = 0;
    // Negated as long long, because the smallest int has no positive counterpart in int.
    unsigned u = n < 0 ? unsigned(-(long long)n) : unsigned(n);
    // The body runs at least once, so that 0 is written as "0" and not as nothing.
    do {
        buf[len++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0)
        out->append('-');
    while (len)
        out->append(buf[--len]);
}

}  // namespace

// Goes through the codec's appendJson as a Real, so that a scale or offset is written just as a
// real value would be.
void appendJsonNumber(QByteArray* out, double d)
{
    Value n;
    n.kind = Value::Real;
    n.real = d;
    appendJson(out, n);
}

// Writes the JSON list of the values. Typed, scaled and bit-of-a-word variables go to the codec;
// the two common cases are formatted here. raw holds one byte a point, or two bytes a word with
// the low one first.
void appendPayloadValues(QByteArray* out, const VarRef& v, const QByteArray& raw)
{
    const bool points = isBitDevice(v.type);
    if (!points && (v.valueType != ValueType::U16 || v.isScaled() || v.isWordBit())) {
        appendJsonValues(out, v, raw);
        return;
    }
    // Points and plain words, most of what a plant publishes, without the
    // codec's per-value dispatch: the same text, a test holds the two equal.
    out->append('[');
    if (points) {
        // Bounded by raw as well as by count: fewer bytes give a shorter list instead of a read
        // past the end.
        for (int i = 0; i < v.count && i < raw.size(); ++i) {
            if (i)
                out->append(',');
            out->append(raw[i] & 1 ? '1' : '0');
        }
    } else {
        const bool asSigned = v.format == ValueFormat::Signed;
        // 2 * k + 1 is the index of the word's high byte, so a lone last byte is left out.
        for (int k = 0; k < v.count && 2 * k + 1 < raw.size(); ++k) {
            if (k)
                out->append(',');
            // The bytes 0x34 0x12 make 0x1234 = 4660. The casts to uint8_t stop a byte from 0x80
            // up from spreading its sign over the other half.
            const int w = int(std::uint8_t(raw[2 * k]) | std::uint8_t(raw[2 * k + 1]) << 8);
            // With the signed format 0xFFFF is written as -1, otherwise as 65535.
            appendNumber(out, asSigned ? int(std::int16_t(w)) : w);
        }
    }
    out->append(']');
}

// Cuts the message where its changing parts go: head, then the values, mid, then quality, end code
// and time, then tail. The pieces depend only on the variable, its writability, its blocks and the
// status topic, so they can be kept until one of those changes.
ValueShape valueShape(const VarRef& v, bool writable, const QStringList& blocks, const QString& statusTopic)
{
    ValueShape shape;
    shape.head.append("{\"address\":");
    appendJsonString(&shape.head, v.notation());
    shape.head.append(",\"label\":");
    // A missing label is sent as null, while a missing unit is left out altogether.
    if (v.label.isEmpty())
        shape.head.append("null");
    else
        appendJsonString(&shape.head, v.label);
    shape.head.append(",\"values\":");
    shape.mid.append(",\"type\":\"");
    shape.mid.append(valueTypeName(v));
    shape.mid.append('"');
    if (!v.unit.isEmpty()) {
        shape.mid.append(",\"unit\":");
        appendJsonString(&shape.mid, v.unit);
    }
    if (v.isScaled()) {
        // A client that writes must know the raw type's range in engineering units.
        shape.mid.append(",\"scale\":");
        appendJsonNumber(&shape.mid, v.scale);
        shape.mid.append(",\"offset\":");
        appendJsonNumber(&shape.mid, v.offset);
    }
    shape.mid.append(",\"format\":\"");
    shape.mid.append(effectiveFormat(v));
    shape.mid.append(writable ? "\",\"writable\":true" : "\",\"writable\":false");
    // Ends inside an open string: appendValuePayload writes the quality's name and the closing
    // quote.
    shape.mid.append(",\"quality\":\"");
    shape.tail.append(",\"blocks\":[");
    for (int i = 0; i < blocks.size(); ++i) {
        if (i)
            shape.tail.append(',');
        appendJsonString(&shape.tail, blocks[i]);
    }
    shape.tail.append("],\"status_topic\":");
    appendJsonString(&shape.tail, statusTopic);
    shape.tail.append('}');
    return shape;
}

// Appends to out without clearing it, so the caller decides whether a buffer is reused. shape must
// have been made by valueShape for the same v.
void appendValuePayload(QByteArray* out, const ValueShape& shape, const VarRef& v, const QByteArray& raw,
                        bool everGood, Quality q, std::int64_t changedUs, int endCode)
{
    out->append(shape.head);
    // Until there has been a good read raw is not looked at, and the values are null. Afterwards
    // they are sent whatever the quality, which tells the reader how far to rely on them.
    if (everGood)
        appendPayloadValues(out, v, raw);
    else
        out->append("null");
    out->append(shape.mid);
    out->append(qualityName(q));
    // The end code appears only with a failed quality and a positive code; both branches first
    // close the quote left open by shape.mid.
    if (q == Quality::Failed && endCode > 0) {
        out->append("\",\"end_code\":");
        appendNumber(out, endCode);
        out->append(",\"ts\":");
    } else {
        out->append("\",\"ts\":");
    }
    appendIsoTime(out, changedUs);
    out->append(shape.tail);
}

// Makes the shape anew for one message; a caller that publishes the same variable repeatedly
// spares that by keeping the shape and calling appendValuePayload.
QByteArray valuePayload(const VarRef& v, bool writable, const QByteArray& raw, bool everGood, Quality q,
                        std::int64_t changedUs, const QStringList& blocks, const QString& statusTopic, int endCode)
{
    QByteArray out;
    appendValuePayload(&out, valueShape(v, writable, blocks, statusTopic), v, raw, everGood, q, changedUs, endCode);
    return out;
}

// Decides whether a reading differs enough from the one before to count as a change.
bool valuesMoved(const VarRef& v, const QByteArray& before, const QByteArray& now)
{
    // The cheap comparison comes first; what follows only sees readings whose bytes differ.
    if (before == now)
        return false;
    // Points have no deadband: a differing byte is a change.
    if (isBitDevice(v.type))
        return true;
    // The whole word is read, so its bytes may differ through other bits; largestChange tells
    // whether this variable's own value did.
    if (v.isWordBit())
        return largestChange(v, before, now) > 0;
    // Without a deadband a differing byte is enough. With one, the change must exceed it: for a
    // deadband of 5, a change of 5 is held back and one of 6 is reported.
    return v.deadband <= 0 || largestChange(v, before, now) > v.deadband;
}

QByteArray heartbeatPayload(std::int64_t nowUs, int periodS, const QString& statusTopic, const QStringList& blocks,
                            const std::vector<std::int64_t>& lastGoodUs)
{
    QByteArray out;
    // An estimate that saves reallocations; a longer text still grows the buffer.
    out.reserve(96 + 48 * blocks.size());
    out.append("{\"ts\":");
    appendIsoTime(&out, nowUs);
    out.append(",\"period_s\":");
    appendNumber(&out, periodS);
    out.append(",\"status_topic\":");
    appendJsonString(&out, statusTopic);
    out.append(",\"blocks\":{");
    for (int i = 0; i < blocks.size(); ++i) {
        if (i)
            out.append(',');
        appendJsonString(&out, blocks[i]);
        out.append(':');
        // lastGoodUs may be shorter than blocks; a block without an entry gets 0, which
        // appendIsoTime writes as null.
        appendIsoTime(&out, std::size_t(i) < lastGoodUs.size() ? lastGoodUs[std::size_t(i)] : 0);
    }
    out.append("}}");
    return out;
}

namespace {

// One value of a set/ payload as the codec takes it: a JSON number (an
// engineering value), a string ("0x.." raw bits, the text of an ascii
// variable, "NaN" or an infinity, refused by the codec with its reason),
// true or false for a point.
bool writeInput(const QJsonValue& item, const VarRef& v, WriteInput* out, QString* error)
{
    // A single bit of a word is treated like a point, although its device holds words.
    const bool point = isBitDevice(v.type) || v.isWordBit();
    if (item.isBool()) {
        if (!point) {
            *error = QStringLiteral("true and false are for points; %1 takes numbers").arg(v.notation());
            return false;
        }
        *out = WriteInput::of(item.toBool() ? 1.0 : 0.0);
        return true;
    }
    // Passed on unchecked, also for points: range and fit are judged later by encodeValues.
    if (item.isDouble()) {
        *out = WriteInput::of(item.toDouble());
        return true;
    }
    if (item.isString()) {
        const QString t = item.toString();
        // JSON has no literal for these three, so they arrive as strings. For an ascii variable
        // they are ordinary text and must not be turned into numbers.
        if (v.valueType != ValueType::Ascii || point) {
            // Trimmed for the comparison only; any other string goes to the codec as it was sent.
            const QString word = t.trimmed();
            if (word == QLatin1String("NaN") || word == QLatin1String("Infinity") || word == QLatin1String("-Infinity")) {
                *out = WriteInput::of(word == QLatin1String("NaN")        ? std::nan("")
                                      : word == QLatin1String("Infinity") ? HUGE_VAL
                                                                          : -HUGE_VAL);
                return true;
            }
        }
        *out = WriteInput::of(t);
        return true;
    }
    *error = point ? QStringLiteral("point values must be 0, 1, true or false")
                   : v.valueType == ValueType::Ascii ? QStringLiteral("an ascii variable takes a JSON string")
                                                     : QStringLiteral("values must be JSON numbers");
    return false;
}

// Engineering values back into the words (or points) the loop writes: the
// codec's encoding and its refusals, said with the variable's notation.
bool buildWrite(const QVector<WriteInput>& inputs, const VarRef& v, Request* out, QString* error)
{
    if (inputs.isEmpty()) {
        *error = QStringLiteral("no values");
        return false;
    }
    // Ascii values are whole texts, so a list of several has no place to go.
    if (v.valueType == ValueType::Ascii && !isBitDevice(v.type) && !v.isWordBit() && inputs.size() > 1) {
        *error = QStringLiteral("%1 holds one text, %2 values given").arg(v.notation()).arg(inputs.size());
        return false;
    }
    // Filled aside and copied out last, so *out stays as it was when the encoding is refused.
    Request w;
    if (!encodeValues(v, inputs, &w.values, error))
        return false;
    w.kind = Request::Write;
    // The variable itself: the loop writes a bit of a word from the word's
    // last good value, and the result shows the values in its type.
    w.target = v;
    // Counts the encoded words or points, not the values the client sent, so the target spans just
    // what is written.
    w.target.count = w.values.size();
    *out = w;
    return true;
}

// The members of a JSON object's top level, each with its value as the text
// it was sent in. The text was parsed as JSON already: this only splits it.
// A key that appears twice is refused: JSON parsers disagree on which one
// counts, and a client must not get a write it did not mean.
struct Member {
    QString key;
    // A copy of the bytes, quotes included, so it does not depend on the payload living on.
    QByteArray raw;
};

// Returns the index of the next byte that is no JSON white space, or the text's size.
int skipSpace(const QByteArray& t, int i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
    return i;
}

// Returns the index just past the value that starts at i. Strings are jumped over whole, so
// brackets and commas inside them do not count; objects and arrays end when depth returns to 0.
int skipValue(const QByteArray& t, int i)
{
    if (i < t.size() && t[i] == '"')
        return jsonStringEnd(t, i);
    int depth = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            // jsonStringEnd gives the index after the closing quote; one less, as the loop adds it
            // back.
            i = jsonStringEnd(t, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing object: for the 7 in {"id":7}
            // the scan stops at the brace and leaves it out.
            if (depth == 0)
                return i;
            if (--depth == 0)
                return i + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return i;
        }
    }
    return i;
}

// Relies on text being valid JSON, which callers make sure of by running parseJson first. Anything
// but an object leaves the list empty.
void objectMembers(const QByteArray& text, std::vector<Member>* out)
{
    out->clear();
    int i = skipSpace(text, 0);
    if (i >= text.size() || text[i] != '{')
        return;
    for (i = skipSpace(text, i + 1); i < text.size() && text[i] == '"';) {
        const int keyEnd = jsonStringEnd(text, i);
        const QJsonDocument key = QJsonDocument::fromJson("[" + text.mid(i, keyEnd - i) + "]");
        Member m;
        m.key = key.array().at(0).toString();
        // In {"id": 7} keyEnd is 5, where the colon is; one further and past the space, i becomes
        // 7. skipValue then gives 8, and raw is "7".
        i = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past the ':'
        const int valueEnd = skipValue(text, i);
        m.raw = text.mid(i, valueEnd - i);
        out->push_back(m);
        i = skipSpace(text, valueEnd);
        if (i < text.size() && text[i] == ',')
            i = skipSpace(text, i + 1);
    }
}

// The pointer leads into members and holds only while that list is unchanged.
const Member* memberNamed(const std::vector<Member>& members, const char* key)
{
    for (const Member& m : members)
        if (m.key == QLatin1String(key))
            return &m;
    return nullptr;
}

// The id as it was sent, a JSON string or number, kept as its JSON text so
// that it comes back the same: 7 as 7, "7" as "7".
bool readId(const QJsonObject& o, const std::vector<Member>& members, ClientId* id, QString* error)
{
    const QJsonValue v = o.value(QLatin1String("id"));
    const Member* m = memberNamed(members, "id");
    // No id is no error: id->given stays false, and the result will carry null.
    if (v.isUndefined() || !m)
        return true;
    if (!v.isString() && !v.isDouble()) {
        *error = QStringLiteral("\"id\" must be a string or a number");
        return false;
    }
    // Measured on the raw text, quotes and escapes included, since that is what the result
    // repeats.
    if (m->raw.size() > 256) {
        *error = QStringLiteral("\"id\" longer than 256 bytes");
        return false;
    }
    // Taken from the raw text and not from v, because a number of many digits would lose some of
    // them as a double.
    id->text = QString::fromUtf8(m->raw);
    id->given = true;
    return true;
}

// A misspelt key is refused by name instead of being ignored, so that a client learns that part of
// its request was not understood.
bool onlyKeys(const QJsonObject& o, const QStringList& known, QString* error)
{
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!known.contains(it.key())) {
            *error = QStringLiteral("unknown key \"%1\" (known: %2)").arg(it.key(), known.join(QStringLiteral(", ")));
            return false;
        }
    return true;
}

bool parseJson(const QByteArray& payload, QJsonDocument* doc, QString* error)
{
    QString key;
    // Has to look at the text itself, as a parsed QJsonObject no longer shows that a key came
    // twice.
    if (duplicateKey(payload, &key)) {
        *error = QStringLiteral("the key \"%1\" appears twice").arg(key);
        return false;
    }
    QJsonParseError pe;
    *doc = QJsonDocument::fromJson(payload, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not valid JSON at byte %1: %2").arg(pe.offset).arg(pe.errorString());
        return false;
    }
    return true;
}

}  // namespace

// Takes three forms: a list or a quoted string, an object with "values" and perhaps "id", or one
// bare value. All of them become WriteInputs, and buildWrite does the encoding. *out and *id are
// set only on success.
bool parseSetPayload(const QByteArray& payload, const VarRef& v, Request* out, ClientId* id, QString* error)
{
    // The size is tested before any parsing, so an oversized payload costs no more than this
    // comparison.
    if (payload.size() > kMaxRequestBytes) {
        *error = QStringLiteral("payload of %1 bytes, more than %2").arg(payload.size()).arg(kMaxRequestBytes);
        return false;
    }
    const QByteArray text = payload.trimmed();
    ClientId given;
    QVector<WriteInput> inputs;
    if (text.isEmpty()) {
        *error = QStringLiteral("empty payload");
        return false;
    }
    if (text.startsWith('{') || text.startsWith('[') || text.startsWith('"')) {
        QJsonDocument doc;
        // A bare JSON string is a one-item list: Qt parses only objects and arrays.
        const bool bare = text.startsWith('"');
        // The brackets turn "abc" in quotes into a list of one, which Qt can parse.
        if (!parseJson(bare ? "[" + text + "]" : text, &doc, error))
            return false;
        QJsonArray list;
        if (doc.isArray()) {
            list = doc.array();
            // Two quoted strings with a comma between them become valid JSON once wrapped; the
            // count exposes them.
            if (bare && list.size() != 1) {
                *error = QStringLiteral("several values go in a JSON list: [1,2,3]");
                return false;
            }
        } else {
            const QJsonObject o = doc.object();
            std::vector<Member> members;
            objectMembers(text, &members);
            if (!onlyKeys(o, {QStringLiteral("values"), QStringLiteral("id")}, error) ||
                !readId(o, members, &given, error))
                return false;
            const QJsonValue values = o.value(QLatin1String("values"));
            if (values.isUndefined()) {
                *error = QStringLiteral("\"values\" missing");
                return false;
            }
            // A single value need not be in a list: {"values":5} is taken as {"values":[5]}.
            list = values.isArray() ? values.toArray() : QJsonArray{values};
        }
        for (const QJsonValue& item : list) {
            WriteInput in;
            if (!writeInput(item, v, &in, error))
                return false;
            inputs.append(in);
        }
    } else {
        // A bare value, as simple clients send it: a number, 0x.., true or false.
        const QString t = QString::fromUtf8(text);
        // Catches 1,2,3 and also a decimal comma such as 1,5, which would otherwise fail with a
        // less helpful reason.
        if (t.contains(QLatin1Char(','))) {
            *error = QStringLiteral("several values go in a JSON list: [1,2,3]");
            return false;
        }
        QJsonValue item;
        bool isNumber = false;
        const double d = t.toDouble(&isNumber);
        if (t == QLatin1String("true") || t == QLatin1String("false"))
            item = QJsonValue(t == QLatin1String("true"));
        else if (isNumber && !t.contains(QLatin1String("nan"), Qt::CaseInsensitive) &&
                 !t.contains(QLatin1String("inf"), Qt::CaseInsensitive))
            item = QJsonValue(d);
        else
            item = QJsonValue(t);
        // Text must come quoted, so that digits, spaces and words like true have one meaning for
        // an ascii variable.
        if (v.valueType == ValueType::Ascii) {
            *error = QStringLiteral("an ascii variable takes a JSON string: \"%1\"").arg(t.left(64));
            return false;
        }
        WriteInput in;
        if (!writeInput(item, v, &in, error))
            return false;
        inputs.append(in);
    }
    if (!buildWrite(inputs, v, out, error))
        return false;
    *id = given;
    return true;
}

// Plain points and words use the request's own notation. Typed and scaled ones are decoded from
// the encoded words again, so the text shows what was really sent and not what the client typed.
QString writeNotation(const Request& w)
{
    const VarRef& t = w.target;
    const bool plain = isBitDevice(t.type) || (t.valueType == ValueType::U16 && !t.isScaled() && !t.isWordBit());
    if (!w.isWrite() || plain)
        return w.notation();
    // The values as the variable reads them once written: a scaled value
    // after its rounding, a float to its precision.
    QByteArray raw;
    // Low byte first, the layout in which readings arrive and which decodeValues is given
    // elsewhere.
    raw.reserve(2 * w.values.size());
    for (std::uint16_t word : w.values) {
        raw.append(char(word & 0xFF));
        raw.append(char(word >> 8));
    }
    QString left = QLatin1String(kDeviceTable[t.type].name) + t.addrText;
    // A bit of a word is shown as device, dot, bit and value, for example D100.3=1; value(0) gives
    // 0 should the list be empty.
    if (t.isWordBit())
        return left + QLatin1Char('.') + QString::number(t.bit) + QLatin1Char('=') + QString::number(w.values.value(0));
    left += QLatin1Char(':') + QLatin1String(typeName(t.valueType)) + QLatin1Char('=');
    QStringList items;
    for (const Value& one : decodeValues(t, raw)) {
        // Text goes in without JSON quotes, as this is a notation for people; numbers use the JSON
        // form.
        if (one.kind == Value::Text) {
            items << one.text;
            continue;
        }
        QByteArray n;
        appendJson(&n, one);
        items << QString::fromLatin1(n);
    }
    return left + items.join(QLatin1Char(','));
}

namespace {

// The variable a read of t lies in, and t as that variable reads it: a typed
// address (D100:2:f32) takes the variable's word order, scaling and unit and
// must start on one of its values; a plain run of words stays words. -1 when
// t lies in no variable.
int enclosingVar(const QVector<VarRef>& vars, VarRef* t, QString* error)
{
    // Points never count as typed, so they need only lie within the variable.
    const bool typed = t->valueType != ValueType::U16 && !isBitDevice(t->type);
    for (int i = 0; i < vars.size(); ++i) {
        const VarRef& v = vars[i];
        // Both ends must lie inside: with D100 and a count of 10, D108:2 ends at 110 and fits,
        // while D109:2 ends at 111 and does not.
        if (v.type != t->type || t->start < v.start || t->start + t->count > v.start + v.count)
            continue;
        if (typed) {
            // A typed read has to start on a value's first device. With values of two devices from
            // D100, D102 leaves remainder 0 and fits; D101 leaves 1 and would join halves of two
            // values.
            if (v.valueType != t->valueType || v.isWordBit() || (t->start - v.start) % v.valueDevices() != 0)
                continue;
            // The address cannot say these, so they come from the variable; without them the same
            // words would decode to other numbers than those published.
            t->wordOrder = v.wordOrder;
            t->scale = v.scale;
            t->offset = v.offset;
            t->unit = v.unit;
            t->chars = v.valueType == ValueType::Ascii ? std::min(t->chars, v.chars) : t->chars;
        }
        // A format given in the address wins. Otherwise the variable's is taken over, except when
        // plain words are read out of a typed or scaled variable, whose format is meant for its
        // own values.
        if (t->format == ValueFormat::Default && (typed || (v.valueType == ValueType::U16 && !v.isScaled())))
            t->format = v.format;
        // The first variable that fits decides when several overlap.
        return i;
    }
    *error = typed ? QStringLiteral("%1 is not on the values of a polled %2 variable").arg(t->notation(), typeName(t->valueType))
                   : QStringLiteral("%1 is not inside a polled variable").arg(t->notation());
    return -1;
}

}  // namespace

// Reads only what is polled already: by name the variable as it stands, by address a part of one.
// names may be null, and then no name is found. *out and *id are set only on success.
bool parseReadPayload(const QByteArray& payload, const QVector<VarRef>& vars, Request* out, ClientId* id,
                      QString* error, const NameTable* names)
{
    if (payload.size() > kMaxRequestBytes) {
        *error = QStringLiteral("payload of %1 bytes, more than %2").arg(payload.size()).arg(kMaxRequestBytes);
        return false;
    }
    QJsonDocument doc;
    if (!parseJson(payload.trimmed(), &doc, error))
        return false;
    if (!doc.isObject()) {
        *error = QStringLiteral("expected {\"address\":\"D300:4\",\"id\":\"...\"} or {\"name\":\"NAME\"}");
        return false;
    }
    const QJsonObject o = doc.object();
    Request r;
    r.kind = Request::Read;
    ClientId given;
    std::vector<Member> members;
    objectMembers(payload, &members);
    if (!onlyKeys(o, {QStringLiteral("address"), QStringLiteral("name"), QStringLiteral("id")}, error) ||
        !readId(o, members, &given, error))
        return false;
    const QJsonValue a = o.value(QLatin1String("address")), n = o.value(QLatin1String("name"));
    // Both together are refused rather than ranked, as they could point to different variables.
    if (!a.isUndefined() && !n.isUndefined()) {
        *error = QStringLiteral("give \"address\" or \"name\", not both");
        return false;
    }
    if (!n.isUndefined()) {
        // A named variable reads as it is published: its values in its type.
        const int var = n.isString() && names ? names->find(n.toString()) : -1;
        // The upper bound matters because names and vars are passed separately; an index from a
        // table of another list must not reach past vars.
        if (var < 0 || var >= vars.size()) {
            *error = n.isString() ? QStringLiteral("no variable is named \"%1\"").arg(n.toString().left(64))
                                  : QStringLiteral("\"name\" must be a string");
            return false;
        }
        r.target = vars[var];
    } else {
        if (!a.isString()) {
            *error = QStringLiteral("\"address\" missing or not a string");
            return false;
        }
        // The index itself is not needed, but enclosingVar also completes the target with the
        // variable's scaling, unit and word order.
        if (!parseVarRef(a.toString(), &r.target, error) || enclosingVar(vars, &r.target, error) < 0)
            return false;
    }
    *out = r;
    *id = given;
    return true;
}

// Recovers the id on its own, without the checks on other keys, so that a request refused for its
// content can still be answered under its id. Gives the id's JSON text, quotes included, and false
// when there is none.
bool salvageId(const QByteArray& payload, QString* id)
{
    if (payload.size() > kMaxRequestBytes)
        return false;
    const QByteArray text = payload.trimmed();
    QJsonDocument doc;
    QString ignored;
    if (!parseJson(text, &doc, &ignored) || !doc.isObject())
        return false;
    std::vector<Member> members;
    objectMembers(text, &members);
    ClientId given;
    if (!readId(doc.object(), members, &given, &ignored) || !given.given)
        return false;
    *id = given.text;
    return true;
}

// The address as the client wrote it, cut to 64 characters and not checked as a notation. Empty
// when the payload is too large, is not valid JSON or has no such string; a list has no members
// and ends there too.
QString salvageAddress(const QByteArray& payload)
{
    if (payload.size() > kMaxRequestBytes)
        return QString();
    QJsonDocument doc;
    QString ignored;
    if (!parseJson(payload.trimmed(), &doc, &ignored))
        return QString();
    const QJsonValue a = doc.object().value(QLatin1String("address"));
    return a.isString() ? a.toString().left(64) : QString();
}

namespace {

// The opening and the end every result shares: its status and detail, its id.
void openResult(QByteArray* out, Outcome o, int endCode, const QString& detail)
{
    // Leaves the object open; closeResult adds the id and the brace, and members put in between
    // start with a comma.
    out->append("{\"status\":\"");
    out->append(resultStatus(o, endCode));
    out->append("\",\"detail\":");
    appendJsonString(out, detail);
}

void closeResult(QByteArray* out, const ClientId& id)
{
    out->append(",\"id\":");
    // Written without escaping, because id.text is JSON already: escaping it would turn the string
    // "7" into a string that contains quotes.
    if (id.given)
        out->append(id.text.toUtf8());
    else
        out->append("null");
    out->append('}');
}

}  // namespace

// The answer to a write or to a request that failed before it had a target; request is echoed as a
// JSON string.
QByteArray resultPayload(Outcome o, int endCode, const QString& detail, const QString& request, const ClientId& id)
{
    QByteArray out;
    out.reserve(96 + detail.size() + request.size() + id.text.size());
    openResult(&out, o, endCode, detail);
    out.append(",\"request\":");
    appendJsonString(&out, request);
    closeResult(&out, id);
    return out;
}

// The answer to a read. With a target its notation is shown; without one the address the client
// gave, or null if that is empty.
QByteArray readResultPayload(Outcome o, int endCode, const QString& detail, const VarRef* target,
                             const QByteArray* raw, const QString& address, const ClientId& id)
{
    QByteArray out;
    openResult(&out, o, endCode, detail);
    out.append(",\"address\":");
    if (target)
        appendJsonString(&out, target->notation());
    else if (!address.isEmpty())
        appendJsonString(&out, address);
    else
        out.append("null");
    out.append(",\"values\":");
    // Values appear only for a completed read; in all other cases the key stays with null, so the
    // message keeps its form.
    if (target && raw && o == Outcome::Done)
        appendPayloadValues(&out, *target, *raw);
    else
        out.append("null");
    if (target) {
        out.append(",\"type\":\"");
        out.append(valueTypeName(*target));
        out.append('"');
        if (!target->unit.isEmpty()) {
            out.append(",\"unit\":");
            appendJsonString(&out, target->unit);
        }
    }
    closeResult(&out, id);
    return out;
}

// Counters go in as double, the only number QJsonValue takes without loss up to 2^53. A null
// history leaves out its object altogether, so a reader can tell "no history" from one whose
// counters are zero.
QByteArray metricsPayload(const MetricsSnapshot& m, long long brokerReconnects, std::int64_t nowUs,
                          const BrokerHealth& broker, const HistoryFigures* history)
{
    QJsonObject o{{QStringLiteral("exchanges"), double(m.exchanges)},
                        {QStringLiteral("failures"), double(m.failures)},
                        {QStringLiteral("retries"), double(m.retries)},
                        {QStringLiteral("given_up"), double(m.givenUp)},
                        {QStringLiteral("cycles"), double(m.cycles)},
                        {QStringLiteral("cycles_answered"), double(m.cyclesAnswered)},
                        {QStringLiteral("pass_ms"), m.passMs},
                        {QStringLiteral("exchanges_per_s"), m.exchangesPerS},
                        {QStringLiteral("line"), m.lineLost ? QStringLiteral("lost") : QStringLiteral("ok")},
                        {QStringLiteral("line_losses"), double(m.lineLosses)},
                        {QStringLiteral("broker_reconnects"), double(brokerReconnects)},
                        {QStringLiteral("broker_status"), QLatin1String(broker.status)},
                        {QStringLiteral("echo"), QLatin1String(broker.echo)},
                        {QStringLiteral("broker_refused"), double(broker.refusedPublishes)},
                        {QStringLiteral("broker"), broker.broker.isEmpty() ? QJsonValue() : QJsonValue(broker.broker)}};
    if (history)
        o.insert(QStringLiteral("history"), QJsonObject{{QStringLiteral("refused"), double(history->refused)},
                                                        {QStringLiteral("dropped"), double(history->dropped)},
                                                        {QStringLiteral("pending"), double(history->pending)},
                                                        {QStringLiteral("failed_writes"), double(history->failedWrites)},
                                                        {QStringLiteral("last_seq"), double(history->lastSeq)},
                                                        {QStringLiteral("replayed"), double(history->replayed)},
                                                        {QStringLiteral("gaps_told"), double(history->gapsTold)}});
    // Compact form ends in the closing brace with no line end after it, which chop(1) takes off so
    // that ts can be added by appendIsoTime. The object is never empty, so the comma before ts is
    // always right.
    QByteArray out = QJsonDocument(o).toJson(QJsonDocument::Compact);
    out.chop(1);
    out.append(",\"ts\":");
    appendIsoTime(&out, nowUs);
    out.append('}');
    return out;
}

}  // namespace mqtt
}  // namespace host
