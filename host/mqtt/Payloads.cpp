#include "mqtt/Payloads.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <cstdio>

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

const char* outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Failed: return "failed";
    case Outcome::Refused: return "refused";
    case Outcome::Superseded: return "superseded";
    }
    return "?";
}

QByteArray isoTime(std::int64_t unixUs)
{
    if (unixUs <= 0)
        return QByteArrayLiteral("null");
    // Microseconds: a subscriber on the same clock can tell the gateway's latency.
    const QByteArray seconds =
        QDateTime::fromSecsSinceEpoch(unixUs / 1000000, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1();
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06dZ\"", int(unixUs % 1000000));
    return '"' + seconds + QByteArray(fraction);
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

QByteArray valuePayload(const VarRef& v, bool writable, const QByteArray& raw, bool everGood, Quality q,
                        std::int64_t lastGoodUs, int endCode)
{
    QByteArray out;
    out.reserve(96 + (isBitDevice(v.type) ? 2 : 6) * v.count + v.label.size());
    out.append("{\"address\":");
    appendJsonString(&out, v.notation());
    out.append(",\"label\":");
    if (v.label.isEmpty())
        out.append("null");
    else
        appendJsonString(&out, v.label);
    out.append(",\"values\":");
    if (everGood)
        appendValues(&out, v, raw);
    else
        out.append("null");
    out.append(",\"format\":\"");
    out.append(effectiveFormat(v));
    out.append(writable ? "\",\"writable\":true" : "\",\"writable\":false");
    out.append(",\"quality\":\"");
    out.append(qualityName(q));
    if (q == Quality::Failed && endCode > 0) {
        out.append("\",\"end_code\":");
        out.append(QByteArray::number(endCode));
        out.append(",\"ts\":");
    } else {
        out.append("\",\"ts\":");
    }
    out.append(isoTime(everGood ? lastGoodUs : 0));
    out.append('}');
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

bool buildWrite(const QStringList& items, const VarRef& v, WriteRef* out, QString* error)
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
    WriteRef w;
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

bool readId(const QJsonObject& o, QString* id, bool* hasId, QString* error)
{
    const QJsonValue v = o.value(QLatin1String("id"));
    if (v.isUndefined())
        return true;
    if (v.isString()) {
        *id = v.toString();
    } else if (v.isDouble() && std::floor(v.toDouble()) == v.toDouble() && std::fabs(v.toDouble()) < 9e15) {
        *id = QString::number((long long)v.toDouble());
    } else {
        *error = QStringLiteral("\"id\" must be a string or a whole number");
        return false;
    }
    if (id->toUtf8().size() > 256) {
        *error = QStringLiteral("\"id\" longer than 256 bytes");
        return false;
    }
    *hasId = true;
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
    QJsonParseError pe;
    *doc = QJsonDocument::fromJson(payload, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not valid JSON at byte %1: %2").arg(pe.offset).arg(pe.errorString());
        return false;
    }
    return true;
}

}  // namespace

bool parseSetPayload(const QByteArray& payload, const VarRef& v, SetRequest* out, QString* error)
{
    if (payload.size() > kMaxRequestBytes) {
        *error = QStringLiteral("payload of %1 bytes, more than %2").arg(payload.size()).arg(kMaxRequestBytes);
        return false;
    }
    const QByteArray text = payload.trimmed();
    const bool bit = isBitDevice(v.type);
    SetRequest r;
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
            if (!onlyKeys(o, {QStringLiteral("values"), QStringLiteral("id")}, error) ||
                !readId(o, &r.id, &r.hasId, error))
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
    if (!buildWrite(items, v, &r.write, error))
        return false;
    *out = r;
    return true;
}

bool parseReadPayload(const QByteArray& payload, const QVector<VarRef>& vars, ReadRequest* out, QString* error)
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
    ReadRequest r;
    if (!onlyKeys(o, {QStringLiteral("address"), QStringLiteral("id")}, error) || !readId(o, &r.id, &r.hasId, error))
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
    return true;
}

bool salvageId(const QByteArray& payload, QString* id)
{
    if (payload.size() > kMaxRequestBytes)
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(payload.trimmed());
    if (!doc.isObject())
        return false;
    QString ignored;
    bool hasId = false;
    return readId(doc.object(), id, &hasId, &ignored) && hasId;
}

namespace {

// The opening and the end every result shares: its status and detail, its id.
void openResult(QByteArray* out, Outcome o, const QString& detail)
{
    out->append("{\"status\":\"");
    out->append(outcomeName(o));
    out->append("\",\"detail\":");
    appendJsonString(out, detail);
}

void closeResult(QByteArray* out, bool hasId, const QString& id)
{
    out->append(",\"id\":");
    if (hasId)
        appendJsonString(out, id);
    else
        out->append("null");
    out->append('}');
}

}  // namespace

QByteArray resultPayload(Outcome o, const QString& detail, const QString& request, bool hasId, const QString& id)
{
    QByteArray out;
    out.reserve(96 + detail.size() + request.size() + id.size());
    openResult(&out, o, detail);
    out.append(",\"request\":");
    appendJsonString(&out, request);
    closeResult(&out, hasId, id);
    return out;
}

QByteArray readResultPayload(Outcome o, const QString& detail, const VarRef* target, const QByteArray* raw,
                             const QString& address, bool hasId, const QString& id)
{
    QByteArray out;
    openResult(&out, o, detail);
    out.append(",\"address\":");
    appendJsonString(&out, target ? target->notation() : address);
    out.append(",\"values\":");
    if (target && raw && o == Outcome::Done)
        appendValues(&out, *target, *raw);
    else
        out.append("null");
    closeResult(&out, hasId, id);
    return out;
}

QByteArray metricsPayload(const MetricsSnapshot& m, long long brokerReconnects, std::int64_t nowUs)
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
                        {QStringLiteral("broker_reconnects"), double(brokerReconnects)}};
    QByteArray out = QJsonDocument(o).toJson(QJsonDocument::Compact);
    out.chop(1);
    out.append(",\"ts\":");
    out.append(isoTime(nowUs));
    out.append('}');
    return out;
}

}  // namespace mqtt
}  // namespace host
