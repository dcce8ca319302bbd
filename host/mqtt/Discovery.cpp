/*
 * Turns the read list into the retained configs from which Home Assistant makes its entities.
 * discoveryMessages builds the device and availability parts once, then goes through the variables
 * and their values, chooses a component for each value and appends its fields to a JSON object.
 * The ids in the topics come from discoveryId, the limits of a writable number from rangeOf.
 * Nothing is sent or remembered here: the caller gets the messages as a list, in the order of the
 * variables.
 */
#include "mqtt/Discovery.h"

#include "config/Options.h"
#include "mqtt/Payloads.h"

#include <QCryptographicHash>

#include <cfloat>
#include <cmath>

namespace host {
namespace mqtt {

namespace {

struct Range {
    double lo, hi, step;
};

// The engineering values a writable number can take: its raw type's range
// through the scale and offset, in steps of one raw unit (floats: Home
// Assistant's finest step).
Range rangeOf(const VarRef& v)
{
    double lo = 0, hi = 65535;
    bool whole = true;
    switch (v.valueType) {
    case ValueType::U16:
        if (v.format == ValueFormat::Signed)
            lo = -32768, hi = 32767;
        break;
    case ValueType::I16: lo = -32768; hi = 32767; break;
    case ValueType::U32: lo = 0; hi = 4294967295.0; break;
    case ValueType::I32: lo = -2147483648.0; hi = 2147483647.0; break;
    case ValueType::F32: lo = -FLT_MAX; hi = FLT_MAX; whole = false; break;
    default: lo = -DBL_MAX; hi = DBL_MAX; whole = false; break;
    }
    double a = lo * v.scale + v.offset, b = hi * v.scale + v.offset;
    // A negative scale turns the range round: an unsigned U16 with scale -0.5 and offset 100 gives
    // a = 100 and b = -32667.5, swapped so that min stays below max. The step drops the sign of
    // the scale for the same reason.
    if (a > b)
        std::swap(a, b);
    return {a, b, whole ? std::fabs(v.scale) : 0.001};
}

// Starts with a comma, so the object must already have a member. The key is written as it is and
// must need no escaping.
void appendField(QByteArray* out, const char* key, const QString& text)
{
    out->append(",\"");
    out->append(key);
    out->append("\":");
    appendJsonString(out, text);
}

void appendNumberField(QByteArray* out, const char* key, double d)
{
    out->append(",\"");
    out->append(key);
    out->append("\":");
    appendJsonNumber(out, d);
}

}  // namespace

// The hash is of the text before replacement: "a b" and "a.b" both become "a_b" but get different
// hashes, while "a_b" itself stays as it is. An empty text gets the underscore and hash too, so
// that no topic level is empty.
QString discoveryId(const QString& text)
{
    QString id = text;
    bool replaced = false;
    for (QChar& c : id) {
        // Works on UTF-16 units and keeps ASCII only: an accented letter is replaced, and a
        // character outside the basic plane gives two underscores.
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-')) {
            c = QLatin1Char('_');
            replaced = true;
        }
    }
    if (replaced || id.isEmpty())
        id += QLatin1Char('_') +
              QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    return id;
}

std::vector<Retained> discoveryMessages(const QString& haPrefix, const QString& prefix, const ReadList& list,
                                        const NameTable& names, const Topics& topics, int qos)
{
    const QString node = discoveryId(prefix);
    // The device every entity of this gateway belongs to.
    QByteArray device("\"device\":{\"identifiers\":[");
    appendJsonString(&device, QStringLiteral("ostrevan:") + prefix);
    device.append("],\"name\":");
    appendJsonString(&device, QStringLiteral("ostrevan-host ") + prefix);
    device.append(",\"sw_version\":");
    appendJsonString(&device, QString::fromLatin1(programVersion()));
    device.append(",\"model\":\"ostrevan-host\",\"manufacturer\":\"Ostrevan\"}");
    QByteArray availability(",\"availability_topic\":");
    appendJsonString(&availability, topics.status);
    // status is "online", or "online mqtt://HOST:PORT" with a broker list.
    availability.append(",\"availability_template\":\"{{ 'online' if value.startswith('online') else 'offline' }}\""
                        ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"");

    std::vector<Retained> out;
    for (int var = 0; var < list.vars.size(); ++var) {
        const VarRef& v = list.vars[var];
        const QString& name = names.name(var);
        const bool points = isBitDevice(v.type) || v.isWordBit();
        const bool text = v.valueType == ValueType::Ascii;
        // An ascii variable is one text, so it makes one entity whatever its valueCount().
        const int values = text ? 1 : v.valueCount();
        for (int i = 0; i < values; ++i) {
            const bool writes = list.writable[var] && !text && i == 0;
            // A writable numeric variable of three values gives number, sensor, sensor, with
            // objects ending in _0, _1 and _2.
            const char* component = points ? (writes ? "switch" : "binary_sensor") : (writes ? "number" : "sensor");
            QString object = discoveryId(name);
            QString unique = QStringLiteral("ostrevan:%1:%2").arg(prefix, name);
            QString shown = v.label.isEmpty() ? name : v.label;
            if (values > 1) {
                object += QStringLiteral("_%1").arg(i);
                unique += QStringLiteral(":%1").arg(i);
                shown += QStringLiteral(" [%1]").arg(i);
            }
            QByteArray c("{");
            // The device part has no comma before it, so it must stay the first member.
            c.append(device);
            appendField(&c, "unique_id", unique);
            appendField(&c, "object_id", node + QLatin1Char('_') + object);
            appendField(&c, "name", shown);
            // The entities of one variable share this topic, and the index in the template picks
            // the value. The template says ['values'] because in Jinja .values would find the
            // dictionary's own method.
            appendField(&c, "state_topic", topics.value(name));
            // Nothing but good values: anything else is "None", which Home
            // Assistant takes for unknown.
            appendField(&c, "value_template",
                        QStringLiteral("{% if value_json.quality == 'good' %}{{ value_json['values'][%1] }}"
                                       "{% else %}None{% endif %}")
                            .arg(i));
            c.append(availability);
            c.append(",\"qos\":");
            c.append(QByteArray::number(qos));
            if (!v.unit.isEmpty())
                appendField(&c, "unit_of_measurement", v.unit);
            if (points) {
                // The values are 0 and 1; set/ takes them as they are.
                c.append(writes ? ",\"state_on\":\"1\",\"state_off\":\"0\",\"payload_on\":\"1\",\"payload_off\":\"0\""
                                : ",\"payload_on\":\"1\",\"payload_off\":\"0\"");
            }
            if (writes) {
                appendField(&c, "command_topic", topics.setPrefix + name);
                if (!points) {
                    appendField(&c, "command_template", QStringLiteral("{{ value }}"));
                    const Range r = rangeOf(v);
                    appendNumberField(&c, "min", r.lo);
                    appendNumberField(&c, "max", r.hi);
                    appendNumberField(&c, "step", r.step);
                    c.append(",\"mode\":\"box\"");
                }
                // A retained command would be refused by the gateway.
                c.append(",\"retain\":false");
            }
            c.append('}');
            // The component is part of the topic: a variable that becomes writable moves from
            // sensor to number, and a config retained at the old topic is not replaced by the new
            // one.
            const QString topic = QStringLiteral("%1/%2/%3/%4/config")
                                      .arg(haPrefix, QLatin1String(component), node, object);
            out.push_back({topic.toUtf8(), c});
        }
    }
    return out;
}

}  // namespace mqtt
}  // namespace host
