/*
 * Holds the simulated devices' values and converts them to and from JSON. Bit devices are packed
 * eight points to a byte and word devices take one element a word, with every access checked
 * against the device's capacity: a bad read gives 0 and a bad write is ignored. loadJson resolves
 * keys through parseDeviceKey, checks ranges and values itself so that errors get reported, and
 * fills a copy that replaces the memory only at the end.
 */
#include "SimMemory.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace plcsim {

// On failure type and number are left untouched. The number is not compared with the device's
// capacity; that is for the caller, as loadJson does with fits.
bool parseDeviceKey(const QString& key, int* type, int* number)
{
    const QString upper = key.trimmed().toUpper();
    // Longest name first, so "SB10" is SB and not S followed by "B10".
    int best = -1;
    int bestLen = 0;
    for (int t = 0; t < kTypeCount; ++t) {
        const int len = int(qstrlen(kSimDevices[t].name));
        if (len > bestLen && upper.startsWith(QLatin1String(kSimDevices[t].name))) {
            best = t;
            bestLen = len;
        }
    }
    // A bare name such as "D" has no number to parse.
    if (best < 0 || upper.size() == bestLen)
        return false;
    bool ok = false;
    const int n = upper.mid(bestLen).toInt(&ok, kSimDevices[best].base);
    // toInt accepts a minus sign, so "D-5" has to be refused here.
    if (!ok || n < 0)
        return false;
    *type = best;
    *number = n;
    return true;
}

QString deviceKey(int type, int number)
{
    if (!isKnown(type))
        return QString();
    // QString::number writes hex digits in lower case, hence toUpper; parseDeviceKey reads the
    // result back to the same type and number.
    return QLatin1String(kSimDevices[type].name) +
           QString::number(number, kSimDevices[type].base).toUpper();
}

DeviceMemory::DeviceMemory()
{
    for (int t = 0; t < kTypeCount; ++t) {
        // Every bit capacity in the table is a multiple of 8, so the division loses no points.
        // Word types start at 11, which puts D at index 0 and CN at 5.
        if (isBit(t))
            bits_[t].assign(size_t(kSimDevices[t].capacity / 8), 0);
        else
            words_[t - 11].assign(size_t(kSimDevices[t].capacity), 0);
    }
}

bool DeviceMemory::fits(int type, long long start, long long n)
{
    // The sum is done in long long, so int arguments cannot overflow it. D has 11136 words: one
    // word at 11135 fits, one at 11136 does not, and zero words at 11136 still do.
    return isKnown(type) && start >= 0 && n >= 0 && start + n <= kSimDevices[type].capacity;
}

bool DeviceMemory::point(int type, int n) const
{
    if (!isBit(type) || !fits(type, n, 1))
        return false;
    // The lowest number sits in the lowest bit: point 13 is bit 5 of byte 1.
    return (bits_[type][size_t(n / 8)] >> (n % 8)) & 1;
}

void DeviceMemory::setPoint(int type, int n, bool on)
{
    if (!isBit(type) || !fits(type, n, 1))
        return;
    quint8& b = bits_[type][size_t(n / 8)];
    const quint8 mask = quint8(1u << (n % 8));
    b = on ? quint8(b | mask) : quint8(b & ~mask);
}

quint16 DeviceMemory::word(int type, int n) const
{
    if (!isWord(type) || !fits(type, n, 1))
        return 0;
    return words_[type - 11][size_t(n)];
}

void DeviceMemory::setWord(int type, int n, quint16 v)
{
    if (!isWord(type) || !fits(type, n, 1))
        return;
    words_[type - 11][size_t(n)] = v;
}

quint8 DeviceMemory::bitByte(int type, int i) const
{
    // i counts bytes, not points: byte 2 holds points 16 to 23.
    if (!isBit(type) || i < 0 || size_t(i) >= bits_[type].size())
        return 0;
    return bits_[type][size_t(i)];
}

namespace {

// One value of a memory file: a number, true/false, or a string such as "0x1A2B".
bool valueOf(const QJsonValue& v, bool bit, quint16* out)
{
    long long n = 0;
    if (v.isBool()) {
        n = v.toBool() ? 1 : 0;
    } else if (v.isDouble()) {
        const double d = v.toDouble();
        // Fractions are refused, and the bounds come before the cast because converting a double
        // too large for long long is undefined. The exact range is checked further down.
        if (d != std::floor(d) || d < -65536.0 || d > 65536.0)
            return false;
        n = static_cast<long long>(d);
    } else if (v.isString()) {
        bool ok = false;
        // Base 0 follows the C prefixes: "0x1A" is 26, and "010" is octal 8.
        n = v.toString().trimmed().toLongLong(&ok, 0);
        if (!ok)
            return false;
    } else {
        return false;
    }
    // Words may be written signed or unsigned: -1 and 65535 both store 0xFFFF.
    if (bit ? (n != 0 && n != 1) : (n < -32768 || n > 65535))
        return false;
    *out = quint16(n & 0xFFFF);
    return true;
}

}  // namespace

// All or nothing: any bad entry returns false with the memory as it was. error may be null.
bool DeviceMemory::loadJson(const QByteArray& json, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (doc.isNull())
        return fail(QStringLiteral("not JSON: %1 at offset %2")
                        .arg(parseError.errorString()).arg(parseError.offset));
    if (!doc.isObject())
        return fail(QStringLiteral("the top level must be an object"));
    QJsonObject entries = doc.object();
    // Accepts the values either at the top level or inside a "memory" object; in the second case
    // everything beside that object is ignored.
    if (entries.contains(QStringLiteral("memory")) && entries.value(QStringLiteral("memory")).isObject())
        entries = entries.value(QStringLiteral("memory")).toObject();

    // Starting from the current contents means devices the file does not name keep their values.
    DeviceMemory next = *this;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.key() == QLatin1String("counters"))
            continue;  // a dump carries its counters beside the memory
        int type = 0;
        int start = 0;
        if (!parseDeviceKey(it.key(), &type, &start))
            return fail(QStringLiteral("%1: not a device address").arg(it.key()));
        // A single value counts as a list of one, so "D100": 5 equals "D100": [5].
        const QJsonArray values = it.value().isArray() ? it.value().toArray()
                                                       : QJsonArray{it.value()};
        // setPoint and setWord would silently drop values past the end, so the range is checked
        // first: three values at D11134 are refused.
        if (!fits(type, start, values.size()))
            return fail(QStringLiteral("%1: %2 values run past the end of %3 (%4)")
                            .arg(it.key()).arg(values.size())
                            .arg(QLatin1String(kSimDevices[type].name))
                            .arg(kSimDevices[type].capacity));
        for (int i = 0; i < values.size(); ++i) {
            quint16 v = 0;
            if (!valueOf(values.at(i), isBit(type), &v))
                return fail(QStringLiteral("%1: value %2 is not %3")
                                .arg(it.key()).arg(i)
                                .arg(isBit(type) ? QStringLiteral("0 or 1")
                                                 : QStringLiteral("a 16-bit word")));
            // Where entries overlap, such as "D0": [1, 2] and "D1": 7, the one visited later wins.
            if (isBit(type))
                next.setPoint(type, start + i, v != 0);
            else
                next.setWord(type, start + i, v);
        }
    }
    *this = std::move(next);
    return true;
}

QJsonObject DeviceMemory::toJson() const
{
    QJsonObject out;
    for (int t = 0; t < kTypeCount; ++t) {
        QJsonArray values;
        // Each device is written in full from number 0, zeros included, so loading the result
        // overwrites every point and word.
        for (int n = 0; n < kSimDevices[t].capacity; ++n)
            values.append(isBit(t) ? int(point(t, n)) : int(word(t, n)));
        out.insert(deviceKey(t, 0), values);
    }
    return out;
}

}  // namespace plcsim
