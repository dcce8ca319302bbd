/*
 * Turns typed notations such as D200:2:f32 or D100=1234 into checked references and word lists,
 * and turns references and requests back into text. A read notation is split at its colons, then
 * the bit number, the device address, the count and the type or format are taken in turn.
 * settleValueShape next converts the count from values to devices, and checkRange comes last
 * because it measures devices. A write follows the same path but takes its count from the values
 * given, with typed ones encoded through encodeValues. Parsers return false and fill the error
 * text, where they have one, on the first thing they refuse.
 */
#include "config/VarNotation.h"

#include "config/Values.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace host {

namespace {

bool isDigitIn(QChar c, int base)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return true;
    // Letters count as digits in base 16 only; any other base accepts 0 to 9.
    if (base != 16)
        return false;
    const QChar u = c.toUpper();
    return u >= QLatin1Char('A') && u <= QLatin1Char('F');
}

// Both ends are printed in the device's own number base, and the last one is capacity - 1: a
// hexadecimal device of 256 points ends at FF. The type must be a valid index into the table.
QString deviceRange(int type)
{
    const ostrevan::DeviceInfo& d = kDeviceTable[type];
    return QStringLiteral("%1%2 to %1%3")
        .arg(QLatin1String(d.name), addressText(type, 0), addressText(type, d.capacity - 1));
}

// A count or an index: plain decimal digits only, no sign, no "0x".
bool parseCount(const QString& text, int* out)
{
    // Nine digits at most, so the largest value, 999999999, fits an int and toInt cannot overflow.
    // An empty text is refused, and out is left as it was on failure.
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    *out = text.toInt();
    return true;
}

// Accepts the signed and the unsigned reading of a 16-bit word and stores the same bits for both:
// "-1" and "65535" each give 0xFFFF. A minus sign goes with decimal only, so "-0x1" is refused.
bool parseWordValue(const QString& text, std::uint16_t* out)
{
    bool ok = false;
    long long v = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString digits = text.mid(2);
        // Digits are checked by hand because toLongLong would also take a sign or a second "0x". A
        // bare "0x" passes this loop with nothing to check and is refused by the failed conversion
        // after it.
        for (QChar c : digits)
            if (!isDigitIn(c, 16))
                return false;
        v = digits.toLongLong(&ok, 16);
        if (!ok || v > 0xFFFF)
            return false;
    } else {
        const QString digits = text.startsWith(QLatin1Char('-')) ? text.mid(1) : text;
        if (digits.isEmpty())
            return false;
        for (QChar c : digits)
            if (!isDigitIn(c, 10))
                return false;
        v = text.toLongLong(&ok, 10);
        if (!ok || v < -32768 || v > 65535)
            return false;
    }
    *out = std::uint16_t(v & 0xFFFF);
    return true;
}

}  // namespace

QString addressText(int type, int n)
{
    // An unknown type falls back to decimal instead of indexing outside the table.
    if (type < 0 || type >= kDeviceTypes)
        return QString::number(n);
    return QString::number(n, kDeviceTable[type].base).toUpper();
}

int wordsOf(ValueType t)
{
    switch (t) {
    case ValueType::U32:
    case ValueType::I32:
    case ValueType::F32: return 2;
    case ValueType::F64: return 4;
    // U16, I16 and Ascii. For a text this is one word of two characters, not the length of the
    // whole text, which valueDevices() gives.
    default: return 1;
    }
}

const char* typeName(ValueType t)
{
    switch (t) {
    case ValueType::U16: return "u16";
    case ValueType::I16: return "i16";
    case ValueType::U32: return "u32";
    case ValueType::I32: return "i32";
    case ValueType::F32: return "f32";
    case ValueType::F64: return "f64";
    case ValueType::Ascii: return "ascii";
    }
    return "?";
}

bool parseValueType(const QString& text, ValueType* out)
{
    const QString t = text.trimmed().toLower();
    // Spellings come from typeName, so what is printed can be read back. A new type has to be
    // added to this list as well, or it can be named but not parsed.
    for (ValueType v : {ValueType::U16, ValueType::I16, ValueType::U32, ValueType::I32, ValueType::F32,
                        ValueType::F64, ValueType::Ascii}) {
        if (t == QLatin1String(typeName(v))) {
            *out = v;
            return true;
        }
    }
    return false;
}

const char* valueTypeName(const VarRef& v)
{
    // Asked before the value type, which stays U16 for points and word bits and would otherwise be
    // reported as "u16".
    return isBitDevice(v.type) || v.isWordBit() ? "bit" : typeName(v.valueType);
}

int VarRef::valueDevices() const
{
    if (isBitDevice(type))
        return 1;
    // A text is one value spread over all its words, so its size is the count itself, held to at
    // least 1. The other types have a fixed size: an f64 is 4 words whatever the count.
    if (valueType == ValueType::Ascii)
        return std::max(1, count);
    return wordsOf(valueType);
}

// Written so that parseVarRef can read it back: a word bit carries no count, and u16 is left out
// because it is the default type. The format is not part of the text.
QString VarRef::notation() const
{
    if (type < 0 || type >= kDeviceTypes)
        return QStringLiteral("?");
    const QString device = QLatin1String(kDeviceTable[type].name) + addrText;
    if (isWordBit())
        return device + QLatin1Char('.') + QString::number(bit);
    QString n = device + QLatin1Char(':') + QString::number(shownCount());
    if (valueType != ValueType::U16)
        n += QLatin1Char(':') + QLatin1String(typeName(valueType));
    return n;
}

Request Request::read(const VarRef& devices, unsigned long long tag)
{
    Request r;
    r.kind = Read;
    r.target = devices;
    r.tag = tag;
    return r;
}

const char* outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Open: return "open";
    case Outcome::Done: return "done";
    case Outcome::GivenUp: return "given-up";
    case Outcome::Refused: return "refused";
    case Outcome::Purged: return "purged";
    case Outcome::Superseded: return "superseded";
    case Outcome::QueueFull: return "queue-full";
    case Outcome::NoResult: return "no-result";
    }
    return "?";
}

QString Request::notation() const
{
    if (kind == Read)
        return target.notation();
    // Unlike the read path, which copes with an unknown type, a write needs a target type that
    // lies inside the device table.
    const QString device = QLatin1String(kDeviceTable[target.type].name) + target.addrText;
    if (target.isWordBit() && values.size() == 1)
        return QStringLiteral("%1.%2=%3").arg(device).arg(target.bit).arg(values.front());
    if (!isBitDevice(target.type) && target.valueType != ValueType::U16) {
        // A typed write as it was asked for: its values, not its words.
        QByteArray raw;
        // Rebuilds the byte layout displayValues reads, low byte first: the word 0x3FC0 becomes C0
        // 3F.
        for (std::uint16_t w : values)
            raw.append(char(w & 0xFF)).append(char(w >> 8));
        // Works on a copy, so the request keeps its own settings. The count is set to the words
        // actually held, the default format is used whatever the target's is, and the unit is
        // cleared so that it cannot enter the text. The large item limit keeps the list from being
        // cut short.
        VarRef shape = target;
        shape.count = values.size();
        shape.format = ValueFormat::Default;
        shape.unit.clear();
        QString shown = displayValues(shape, raw, 1 << 20);
        // Values are separated by commas, as in a typed write. A text is left alone because its
        // spaces belong to it.
        if (target.valueType != ValueType::Ascii)
            shown.replace(QLatin1Char(' '), QLatin1Char(','));
        return device + QLatin1Char(':') + QLatin1String(typeName(target.valueType)) + QLatin1Char('=') + shown;
    }
    QStringList parts;
    for (std::uint16_t v : values)
        parts << QString::number(v);
    return device + QLatin1Char('=') + parts.join(QLatin1Char(','));
}

int deviceTypeOf(const QString& text, int* nameLength)
{
    // Two-letter names first: "SB1" is SB, not S followed by "B1". The other
    // reading is never valid (S, T and C devices are decimal or absent).
    for (int len = 2; len >= 1; --len) {
        // Without this a one-letter text would be compared twice, since left(2) returns the whole
        // of a shorter string.
        if (text.size() < len)
            continue;
        const QString head = text.left(len).toUpper();
        for (int t = 0; t < kDeviceTypes; ++t) {
            if (head == QLatin1String(kDeviceTable[t].name)) {
                *nameLength = len;
                return t;
            }
        }
    }
    *nameLength = 0;
    return -1;
}

// Sets only type, start and addrText, and only on success. The bit number that splitWordBit has
// already stored in the same reference therefore survives.
bool parseDeviceAddress(const QString& text, VarRef* out, QString* error)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        *error = QStringLiteral("empty device address");
        return false;
    }
    int nameLength = 0;
    const int type = deviceTypeOf(t, &nameLength);
    if (type < 0) {
        QStringList known;
        for (const ostrevan::DeviceInfo& d : kDeviceTable)
            known << QLatin1String(d.name);
        *error = QStringLiteral("\"%1\": unknown device (known: %2)").arg(t, known.join(QLatin1Char(' ')));
        return false;
    }
    const ostrevan::DeviceInfo& d = kDeviceTable[type];
    const QString number = t.mid(nameLength);
    if (number.isEmpty()) {
        *error = QStringLiteral("\"%1\": device number missing").arg(t);
        return false;
    }
    // Checked digit by digit before converting, because toLongLong also accepts signs and, in base
    // 16, a "0x" prefix.
    for (QChar c : number) {
        if (!isDigitIn(c, d.base)) {
            *error = QStringLiteral("\"%1\": %2 device numbers are %3 (%4)")
                         .arg(t, QLatin1String(d.name),
                              d.base == 16 ? QStringLiteral("hexadecimal") : QStringLiteral("decimal"),
                              deviceRange(type));
            return false;
        }
    }
    bool ok = false;
    const long long n = number.toLongLong(&ok, d.base);
    // Device numbers start at 0, so one equal to the capacity is already outside. This bound also
    // makes the narrowing to int below sound, as eight hexadecimal digits alone could exceed an
    // int.
    if (!ok || number.size() > 8 || n >= d.capacity) {
        *error = QStringLiteral("\"%1\": outside the device's range %2").arg(t, deviceRange(type));
        return false;
    }
    out->type = type;
    out->start = int(n);
    // The address is spelled again from the number, so leading zeros and lower case vanish: "001f"
    // on a hexadecimal device becomes "1F".
    out->addrText = addressText(type, out->start);
    return true;
}

// Expects count in devices, so it must run after settleValueShape: two f32 values at D200 are
// checked as four words.
bool checkRange(const VarRef& ref, QString* error)
{
    const ostrevan::DeviceInfo& d = kDeviceTable[ref.type];
    if (ref.count < 1) {
        *error = QStringLiteral("%1: count must be at least 1").arg(ref.notation());
        return false;
    }
    // The sum is taken in 64 bits so that a large start and count cannot wrap around and pass. A
    // run may end exactly on the last device: with capacity 100, start 98 and count 2 pass, while
    // count 3 is refused.
    if (std::int64_t(ref.start) + ref.count > d.capacity) {
        *error = QStringLiteral("%1: runs past the end of the device's range %2")
                     .arg(ref.notation(), deviceRange(ref.type));
        return false;
    }
    return true;
}

// Some formats have two spellings, of which formatName prints the short one. "default" is not
// accepted here: it is what remains when no format is given. On failure out is unchanged, which
// parseVarRef relies on when it tries a word as a type and then as a format.
bool parseFormat(const QString& text, ValueFormat* out)
{
    const QString f = text.trimmed().toLower();
    if (f == QLatin1String("dec") || f == QLatin1String("decimal"))
        *out = ValueFormat::Decimal;
    else if (f == QLatin1String("signed"))
        *out = ValueFormat::Signed;
    else if (f == QLatin1String("hex"))
        *out = ValueFormat::Hex;
    else if (f == QLatin1String("bits") || f == QLatin1String("bin"))
        *out = ValueFormat::Bits;
    else
        return false;
    return true;
}

const char* formatName(ValueFormat format)
{
    switch (format) {
    case ValueFormat::Decimal: return "dec";
    case ValueFormat::Signed: return "signed";
    case ValueFormat::Hex: return "hex";
    case ValueFormat::Bits: return "bits";
    case ValueFormat::Default: break;
    }
    return "default";
}

// Cuts "D100.3" into "D100" and bit 3. Without a dot the bit is -1 and the address is the whole
// trimmed text. The bit is decimal even on devices with hexadecimal numbers, so ".A" is refused,
// as is a dot with nothing after it.
bool splitWordBit(const QString& text, QString* address, int* bit, QString* error)
{
    *bit = -1;
    *address = text.trimmed();
    const int dot = address->indexOf(QLatin1Char('.'));
    if (dot < 0)
        return true;
    const QString number = address->mid(dot + 1);
    int b = -1;
    if (!parseCount(number, &b) || b > 15) {
        *error = QStringLiteral("\"%1\": the bit of a word is 0 to 15 (decimal), e.g. D100.3").arg(text.trimmed());
        return false;
    }
    *bit = b;
    address->truncate(dot);
    return true;
}

// Turns a count of values into the count of devices kept in the reference. Type, addrText, bit,
// value type and format must be set first, since they choose the rule and name the device in
// messages. D200 with 2 values of f32 gets count 4.
bool settleValueShape(VarRef* ref, int values, QString* error)
{
    const QString name = QLatin1String(kDeviceTable[ref->type].name) + ref->addrText;
    if (isBitDevice(ref->type)) {
        if (ref->valueType != ValueType::U16 || ref->isWordBit()) {
            *error = QStringLiteral("%1: %2 is a bit device: its points have no type and no bit number")
                         .arg(name, QLatin1String(kDeviceTable[ref->type].name));
            return false;
        }
        // A count of 0 is not refused here for points; checkRange does that.
        ref->count = values;
        return true;
    }
    if (ref->isWordBit()) {
        if (values != 1 || ref->valueType != ValueType::U16) {
            *error = QStringLiteral("%1.%2: a bit of a word is one point, with no count or type").arg(name).arg(ref->bit);
            return false;
        }
        ref->count = 1;
        return true;
    }
    if (values < 1) {
        *error = QStringLiteral("%1:%2: count must be at least 1").arg(name).arg(values);
        return false;
    }
    const bool integer = ref->valueType != ValueType::F32 && ref->valueType != ValueType::F64 &&
                         ref->valueType != ValueType::Ascii;
    // Floats and texts have no signed, hex or bits display, so only an explicit "dec" or no format
    // at all passes.
    if (!integer && ref->format != ValueFormat::Default && ref->format != ValueFormat::Decimal) {
        *error = QStringLiteral("%1: %2 values are shown in decimal only (format \"%3\")")
                     .arg(name, QLatin1String(typeName(ref->valueType)), QLatin1String(formatName(ref->format)));
        return false;
    }
    if (ref->valueType == ValueType::Ascii) {
        // Two characters share a word, rounded up: 5 characters take 3 words. The exact length is
        // kept in chars, because the word count alone cannot tell 5 from 6.
        ref->chars = values;
        ref->count = (values + 1) / 2;
    } else {
        // Multiplied as long long because parseCount lets through 999999999, and four words for
        // each of those would overflow an int. Past this check the product fits.
        if ((long long)values * wordsOf(ref->valueType) > (1 << 20)) {
            *error = QStringLiteral("%1: too many values").arg(name);
            return false;
        }
        ref->count = values * wordsOf(ref->valueType);
    }
    // In effect a limit on texts, whose single value spans the whole count. An array of numbers
    // may be longer, as only the size of one value is compared.
    if (ref->valueDevices() > kMaxValueWords) {
        *error = QStringLiteral("%1: a text of %2 characters is longer than one frame holds (%3 words)")
                     .arg(name).arg(ref->chars).arg(kMaxValueWords);
        return false;
    }
    return true;
}

bool parseVarRef(const QString& text, VarRef* out, QString* error)
{
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    const QString usage = QStringLiteral("expected DEVICE[:COUNT[:TYPE][:FORMAT]] or DEVICE.BIT, "
                                         "e.g. D100:5, D200:2:f32, M0:16:bits or D100.3");
    if (parts.size() > 4) {
        *error = QStringLiteral("\"%1\": %2").arg(text, usage);
        return false;
    }
    // Everything is built in a local reference and copied out at the end, so a refused text leaves
    // the caller's one untouched.
    VarRef ref;
    QString address;
    if (!splitWordBit(parts[0], &address, &ref.bit, error) || !parseDeviceAddress(address, &ref, error))
        return false;
    int values = 1;
    if (parts.size() >= 2 && !parseCount(parts[1].trimmed(), &values)) {
        *error = QStringLiteral("\"%1\": count \"%2\" is not a whole number").arg(text, parts[1]);
        return false;
    }
    // After the count: a type, a format, or a type then a format.
    bool typed = false, formatted = false;
    // A type is accepted only before a format: "D0:1:i16:hex" passes, "D0:1:hex:i16" is refused at
    // "i16". Each may appear once. With a single part after the device, that part must be the
    // count, so "D0:i16" has already been refused above.
    for (int i = 2; i < parts.size(); ++i) {
        if (!typed && !formatted && parseValueType(parts[i], &ref.valueType)) {
            typed = true;
        } else if (!formatted && parseFormat(parts[i], &ref.format)) {
            formatted = true;
        } else {
            *error = QStringLiteral("\"%1\": unknown %2 \"%3\" (types u16, i16, u32, i32, f32, f64, ascii; "
                                    "formats dec, signed, hex, bits)")
                         .arg(text, formatted || typed ? QStringLiteral("format") : QStringLiteral("type or format"),
                              parts[i]);
            return false;
        }
    }
    // "D100.3:1" is tolerated, since a count of 1 says nothing new; any other count, or a third
    // part, is refused.
    if (ref.isWordBit() && parts.size() > 1 && (values != 1 || parts.size() > 2)) {
        *error = QStringLiteral("\"%1\": a bit of a word is one point, with no count or type").arg(text);
        return false;
    }
    if (!settleValueShape(&ref, values, error) || !checkRange(ref, error))
        return false;
    *out = ref;
    return true;
}

// The left side takes a type but no count or format: the number of values on the right decides the
// count. As in parseVarRef, the result is assembled locally and handed over only when everything
// has passed.
bool parseWriteRef(const QString& text, WriteRef* out, QString* error)
{
    // The first equals sign divides the text, so an ascii value may itself contain more of them.
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) {
        *error = QStringLiteral("\"%1\": expected DEVICE[:TYPE]=VALUE[,VALUE...], e.g. D100=1234, D200:f32=1.5 "
                                "or M5=1").arg(text);
        return false;
    }
    WriteRef w;
    const QStringList left = text.left(eq).split(QLatin1Char(':'));
    if (left.size() > 2 || (left.size() == 2 && !parseValueType(left[1], &w.target.valueType))) {
        *error = QStringLiteral("\"%1\": expected DEVICE[:TYPE]=VALUE, the type one of u16, i16, u32, i32, f32, "
                                "f64, ascii").arg(text);
        return false;
    }
    QString address;
    if (!splitWordBit(left[0], &address, &w.target.bit, error) || !parseDeviceAddress(address, &w.target, error))
        return false;
    if (w.target.type == 0) {
        *error = QStringLiteral("\"%1\": X devices are inputs and cannot be written to the PLC").arg(text);
        return false;
    }
    if (w.target.isWordBit()) {
        // Only the word's last good read says what its other bits are.
        *error = QStringLiteral("\"%1\": a bit of a word is written from the word's last good read: "
                                "through the gateway's set/ or the panel").arg(text);
        return false;
    }
    const QString right = text.mid(eq + 1);
    const bool bit = isBitDevice(w.target.type);
    const ValueType type = w.target.valueType;
    if (bit || type == ValueType::U16) {
        // Splitting always yields at least one item, and an empty item is refused in both
        // branches, so "D100=" and "D100=1,,2" fail rather than writing a zero.
        for (const QString& raw : right.split(QLatin1Char(','))) {
            const QString item = raw.trimmed();
            std::uint16_t v = 0;
            if (bit) {
                if (item != QLatin1String("0") && item != QLatin1String("1")) {
                    *error = QStringLiteral("\"%1\": bit value \"%2\" must be 0 or 1").arg(text, item);
                    return false;
                }
                v = item == QLatin1String("1") ? 1 : 0;
            } else if (!parseWordValue(item, &v)) {
                *error = QStringLiteral("\"%1\": word value \"%2\" must be -32768 to 65535 or 0x0 to 0xFFFF")
                             .arg(text, item);
                return false;
            }
            w.values.append(v);
        }
        // Each value here is one device, so the count needs no conversion by settleValueShape.
        w.target.count = w.values.size();
    } else {
        QVector<WriteInput> inputs;
        int values = 0;
        if (type == ValueType::Ascii) {
            // Taken whole and untrimmed: commas and spaces are characters of the text, not
            // separators.
            inputs.append(WriteInput::of(right));
            values = right.size();
        } else {
            for (const QString& raw : right.split(QLatin1Char(','))) {
                const QString item = raw.trimmed();
                bool isNumber = false;
                const double d = item.toDouble(&isNumber);
                // What is not a finite number goes on as text. That carries "0x4D2" to
                // encodeValues as raw bits, and leaves words such as "nan" for it to judge.
                inputs.append(isNumber && std::isfinite(d) ? WriteInput::of(d) : WriteInput::of(item));
            }
            values = inputs.size();
        }
        // The shape is settled before encoding, which works from the target. An empty text is
        // shaped as one character, so that the count rule does not refuse it and encodeValues
        // decides.
        if (!settleValueShape(&w.target, std::max(values, 1), error))
            return false;
        // encodeValues names only the value at fault, so its message is wrapped with the full text
        // that was typed.
        if (!encodeValues(w.target, inputs, &w.values, error)) {
            *error = QStringLiteral("\"%1\": %2").arg(text, *error);
            return false;
        }
    }
    // Last, because the count in devices is known only now: D200:f32=1.5 has become two words and
    // must fit from D200 on.
    if (!checkRange(w.target, error))
        return false;
    *out = w;
    return true;
}

}  // namespace host
