#include "mqtt/Payloads.h"

#include "config/JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <cstdio>
#include <vector>

namespace host {
namespace mqtt {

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

const char* resultStatus(Outcome o, int endCode)
{
    switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Superseded: return "superseded";
    case Outcome::Refused: return endCode > 0 ? "failed" : "refused";
    case Outcome::QueueFull: return "refused";
    case Outcome::Open:
    case Outcome::GivenUp:
    case Outcome::Purged:
    case Outcome::NoResult: break;
    }
    return "failed";
}

namespace {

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
    if (unixUs <= 0) {
        out->append("null");
        return;
    }
    // The proleptic Gregorian calendar from days since 1970 (H. Hinnant's
    // civil_from_days): no time zone data, no allocation, a few hundred
    // thousand times a second at full speed.
    const std::int64_t secs = unixUs / 1000000, micros = unixUs % 1000000;
    const std::int64_t days = secs / 86400, daySecs = secs % 86400;
    const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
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

namespace {

const char* effectiveFormat(const VarRef& v)
{
    if (v.format != ValueFormat::Default)
        return formatName(v.format);
    return isBitDevice(v.type) ? "bits" : "dec";
}

void appendNumber(QByteArray* out, int n)
{
    char buf[16];
    int len = 0;
    unsigned u = n < 0 ? unsigned(-(long long)n) : unsigned(n);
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

void appendValues(QByteArray* out, const VarRef& v, const QByteArray& raw)
{
    out->append('[');
    if (isBitDevice(v.type)) {
        for (int i = 0; i < v.count && i < raw.size(); ++i) {
            if (i)
                out->append(',');
            out->append(raw[i] ? '1' : '0');
        }
    } else {
        const bool asSigned = v.format == ValueFormat::Signed;
        for (int k = 0; k < v.count && 2 * k + 1 < raw.size(); ++k) {
            if (k)
                out->append(',');
            const int w = int(std::uint8_t(raw[2 * k]) | std::uint8_t(raw[2 * k + 1]) << 8);
            appendNumber(out, asSigned ? int(std::int16_t(w)) : w);
        }
    }
    out->append(']');
}

ValueShape valueShape(const VarRef& v, bool writable, const QStringList& blocks, const QString& statusTopic)
{
    ValueShape shape;
    shape.head.append("{\"address\":");
    appendJsonString(&shape.head, v.notation());
    shape.head.append(",\"label\":");
    if (v.label.isEmpty())
        shape.head.append("null");
    else
        appendJsonString(&shape.head, v.label);
    shape.head.append(",\"values\":");
    shape.mid.append(",\"format\":\"");
    shape.mid.append(effectiveFormat(v));
    shape.mid.append(writable ? "\",\"writable\":true" : "\",\"writable\":false");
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

void appendValuePayload(QByteArray* out, const ValueShape& shape, const VarRef& v, const QByteArray& raw,
                        bool everGood, Quality q, std::int64_t changedUs, int endCode)
{
    out->append(shape.head);
    if (everGood)
        appendValues(out, v, raw);
    else
        out->append("null");
    out->append(shape.mid);
    out->append(qualityName(q));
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

QByteArray valuePayload(const VarRef& v, bool writable, const QByteArray& raw, bool everGood, Quality q,
                        std::int64_t changedUs, const QStringList& blocks, const QString& statusTopic, int endCode)
{
    QByteArray out;
    appendValuePayload(&out, valueShape(v, writable, blocks, statusTopic), v, raw, everGood, q, changedUs, endCode);
    return out;
}

QByteArray heartbeatPayload(std::int64_t nowUs, int periodS, const QString& statusTopic, const QStringList& blocks,
                            const std::vector<std::int64_t>& lastGoodUs)
{
    QByteArray out;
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
        appendIsoTime(&out, std::size_t(i) < lastGoodUs.size() ? lastGoodUs[std::size_t(i)] : 0);
    }
    out.append("}}");
    return out;
}

namespace {

// A value as the command line's notation writes it, so that both accept the
// same numbers: whole JSON numbers, "0x.." strings, true/false for points.
bool valueText(const QJsonValue& item, bool bit, QString* out)
{
    if (item.isBool() && bit) {
        *out = item.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return true;
    }
    if (item.isString()) {
        *out = item.toString().trimmed();
        return !out->isEmpty() && !out->contains(QLatin1Char(','));
    }
    if (item.isDouble()) {
        const double d = item.toDouble();
        if (std::floor(d) != d || std::fabs(d) > 1e9)
            return false;
        *out = QString::number((long long)d);
        return true;
    }
    return false;
}

bool buildWrite(const QStringList& items, const VarRef& v, Request* out, QString* error)
{
    if (items.isEmpty()) {
        *error = QStringLiteral("no values");
        return false;
    }
    if (items.size() > v.count) {
        *error = QStringLiteral("%1 values for %2, which has %3").arg(items.size()).arg(v.notation()).arg(v.count);
        return false;
    }
    const QString text = QLatin1String(kDeviceTable[v.type].name) + v.addrText + QLatin1Char('=') +
                         items.join(QLatin1Char(','));
    QString why;
    Request w;
    if (!parseWriteRef(text, &w, &why)) {
        // The notation's message quotes the whole text; the value is what matters.
        *error = isBitDevice(v.type) ? QStringLiteral("point values must be 0, 1, true or false")
                                     : QStringLiteral("word values must be -32768 to 65535 or \"0x0\" to \"0xFFFF\"");
        return false;
    }
    w.target.label = v.label;
    w.target.format = v.format;
    *out = w;
    return true;
}

// The members of a JSON object's top level, each with its value as the text
// it was sent in. The text was parsed as JSON already: this only splits it.
// A key that appears twice is refused: JSON parsers disagree on which one
// counts, and a client must not get a write it did not mean.
struct Member {
    QString key;
    QByteArray raw;
};

int skipSpace(const QByteArray& t, int i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
    return i;
}

int skipValue(const QByteArray& t, int i)
{
    if (i < t.size() && t[i] == '"')
        return jsonStringEnd(t, i);
    int depth = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            i = jsonStringEnd(t, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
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
        i = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past the ':'
        const int valueEnd = skipValue(text, i);
        m.raw = text.mid(i, valueEnd - i);
        out->push_back(m);
        i = skipSpace(text, valueEnd);
        if (i < text.size() && text[i] == ',')
            i = skipSpace(text, i + 1);
    }
}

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
    if (v.isUndefined() || !m)
        return true;
    if (!v.isString() && !v.isDouble()) {
        *error = QStringLiteral("\"id\" must be a string or a number");
        return false;
    }
    if (m->raw.size() > 256) {
        *error = QStringLiteral("\"id\" longer than 256 bytes");
        return false;
    }
    id->text = QString::fromUtf8(m->raw);
    id->given = true;
    return true;
}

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

bool parseSetPayload(const QByteArray& payload, const VarRef& v, Request* out, ClientId* id, QString* error)
{
    if (payload.size() > kMaxRequestBytes) {
        *error = QStringLiteral("payload of %1 bytes, more than %2").arg(payload.size()).arg(kMaxRequestBytes);
        return false;
    }
    const QByteArray text = payload.trimmed();
    const bool bit = isBitDevice(v.type);
    ClientId given;
    QStringList items;
    if (text.isEmpty()) {
        *error = QStringLiteral("empty payload");
        return false;
    }
    if (text.startsWith('{') || text.startsWith('[')) {
        QJsonDocument doc;
        if (!parseJson(text, &doc, error))
            return false;
        QJsonArray list;
        if (doc.isArray()) {
            list = doc.array();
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
            list = values.isArray() ? values.toArray() : QJsonArray{values};
        }
        for (const QJsonValue& item : list) {
            QString t;
            if (!valueText(item, bit, &t)) {
                *error = bit ? QStringLiteral("point values must be 0, 1, true or false")
                             : QStringLiteral("word values must be whole numbers -32768 to 65535 or \"0x0\" to \"0xFFFF\"");
                return false;
            }
            items << t;
        }
    } else {
        // A bare number, as simple clients send it.
        QString t = QString::fromUtf8(text);
        if (bit && (t == QLatin1String("true") || t == QLatin1String("false")))
            t = t == QLatin1String("true") ? QStringLiteral("1") : QStringLiteral("0");
        if (t.contains(QLatin1Char(','))) {
            *error = QStringLiteral("several values go in a JSON list: [1,2,3]");
            return false;
        }
        items << t;
    }
    if (!buildWrite(items, v, out, error))
        return false;
    *id = given;
    return true;
}

bool parseReadPayload(const QByteArray& payload, const QVector<VarRef>& vars, Request* out, ClientId* id,
                      QString* error)
{
    if (payload.size() > kMaxRequestBytes) {
        *error = QStringLiteral("payload of %1 bytes, more than %2").arg(payload.size()).arg(kMaxRequestBytes);
        return false;
    }
    QJsonDocument doc;
    if (!parseJson(payload.trimmed(), &doc, error))
        return false;
    if (!doc.isObject()) {
        *error = QStringLiteral("expected {\"address\":\"D300:4\",\"id\":\"...\"}");
        return false;
    }
    const QJsonObject o = doc.object();
    Request r;
    r.kind = Request::Read;
    ClientId given;
    std::vector<Member> members;
    objectMembers(payload, &members);
    if (!onlyKeys(o, {QStringLiteral("address"), QStringLiteral("id")}, error) ||
        !readId(o, members, &given, error))
        return false;
    const QJsonValue a = o.value(QLatin1String("address"));
    if (!a.isString()) {
        *error = QStringLiteral("\"address\" missing or not a string");
        return false;
    }
    if (!parseVarRef(a.toString(), &r.target, error))
        return false;
    const VarRef& t = r.target;
    bool inside = false;
    for (const VarRef& v : vars)
        if (v.type == t.type && t.start >= v.start && t.start + t.count <= v.start + v.count) {
            inside = true;
            if (t.format == ValueFormat::Default)
                r.target.format = v.format;
            break;
        }
    if (!inside) {
        *error = QStringLiteral("%1 is not inside a polled variable").arg(t.notation());
        return false;
    }
    *out = r;
    *id = given;
    return true;
}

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
    out->append("{\"status\":\"");
    out->append(resultStatus(o, endCode));
    out->append("\",\"detail\":");
    appendJsonString(out, detail);
}

void closeResult(QByteArray* out, const ClientId& id)
{
    out->append(",\"id\":");
    if (id.given)
        out->append(id.text.toUtf8());
    else
        out->append("null");
    out->append('}');
}

}  // namespace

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
    if (target && raw && o == Outcome::Done)
        appendValues(&out, *target, *raw);
    else
        out.append("null");
    closeResult(&out, id);
    return out;
}

QByteArray metricsPayload(const MetricsSnapshot& m, long long brokerReconnects, std::int64_t nowUs,
                          const BrokerHealth& broker)
{
    const QJsonObject o{{QStringLiteral("exchanges"), double(m.exchanges)},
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
                        {QStringLiteral("broker_refused"), double(broker.refusedPublishes)}};
    QByteArray out = QJsonDocument(o).toJson(QJsonDocument::Compact);
    out.chop(1);
    out.append(",\"ts\":");
    appendIsoTime(&out, nowUs);
    out.append('}');
    return out;
}

}  // namespace mqtt
}  // namespace host
