/*
 * Converts between the raw bytes of devices and typed values, in both directions. On the way in,
 * decodeValue turns the bytes of one value into a Value, undoing word order, sign and scale; the
 * list, JSON and change functions loop over it and stop at the first value the bytes do not fully
 * hold. displayValues does the same, except that bit devices and the raw hex and bits forms read
 * the bytes directly. On the way out, encodeValues checks the input and builds the words to write,
 * with the scale and word order applied in reverse. No state is kept between calls.
 */
#include "config/Values.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace host {

namespace {

// Low byte first: bytes 34 12 (hex) give 0x1234. The casts to unsigned keep a byte of 0x80 or more
// from spreading its sign over the word. The size is not checked here, so callers must do it
// first.
std::uint16_t wordAt(const QByteArray& raw, int k)
{
    return std::uint16_t(std::uint8_t(raw[2 * k]) | std::uint8_t(raw[2 * k + 1]) << 8);
}

bool isIntegerType(ValueType t) { return t != ValueType::F32 && t != ValueType::F64 && t != ValueType::Ascii; }

// The value's words as one unsigned number, the device order undone.
std::uint64_t joinWords(const VarRef& v, const QByteArray& raw, int firstWord, int words)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < words; ++i) {
        // Words 0x5678, 0x1234 give 0x12345678 when the low word comes first, and 0x56781234 in
        // the other order. Each word is widened to 64 bits before its shift, which reaches 48 for
        // a four-word value.
        const int significance = v.wordOrder == WordOrder::LowFirst ? i : words - 1 - i;
        bits |= std::uint64_t(wordAt(raw, firstWord + i)) << (16 * significance);
    }
    return bits;
}

// The inverse of joinWords, and it must use the same significance rule, or a value written would
// read back differently. It appends, so the values of one write follow each other in order.
void splitWords(const VarRef& v, std::uint64_t bits, int words, QVector<std::uint16_t>* out)
{
    for (int i = 0; i < words; ++i) {
        const int significance = v.wordOrder == WordOrder::LowFirst ? i : words - 1 - i;
        out->append(std::uint16_t(bits >> (16 * significance)));
    }
}

// The Signed format makes an unsigned type read as signed too: a U16 word of 0xFFFF then gives -1
// instead of 65535.
bool readsSigned(const VarRef& v)
{
    return v.valueType == ValueType::I16 || v.valueType == ValueType::I32 || v.format == ValueFormat::Signed;
}

// Sorts NaN and the infinities into kinds of their own, because JSON has no numbers for them.
// single makes appendJson write the value with a float's digits.
Value floating(double d, bool single)
{
    Value out;
    if (std::isnan(d))
        out.kind = Value::NaN;
    else if (std::isinf(d))
        out.kind = d > 0 ? Value::PlusInfinity : Value::MinusInfinity;
    else
        out.kind = Value::Real;
    out.real = d;
    out.single = single;
    return out;
}

QString asciiText(const QByteArray& raw, int chars)
{
    QString text;
    for (int i = 0; i < chars && i < raw.size(); ++i) {
        const std::uint8_t c = std::uint8_t(raw[i]);
        // A zero byte ends the text, which matches the zero padding encodeValues writes after a
        // short one.
        if (c == 0)
            break;
        text += c >= 0x20 && c <= 0x7E ? QChar(c) : QChar(0xFFFD);
    }
    return text;
}

// The raw bits of value k, for the hex and bits formats.
bool rawBitsOf(const VarRef& v, const QByteArray& raw, int k, std::uint64_t* bits, int* width)
{
    const int words = v.valueDevices();
    // Value k must be there in full: value 1 of a two-word type needs 2 * 2 * 2 = 8 bytes.
    if (2 * (k + 1) * words > raw.size())
        return false;
    *bits = joinWords(v, raw, k * words, words);
    *width = 16 * words;
    return true;
}

// Words for the refusal in encodeValues only; they must be kept equal to the lo and hi it tests.
// The floating types have messages of their own there.
const char* rangeOf(ValueType t, bool legacyU16)
{
    switch (t) {
    case ValueType::U16: return legacyU16 ? "-32768 to 65535" : "0 to 65535";
    case ValueType::I16: return "-32768 to 32767";
    case ValueType::U32: return "0 to 4294967295";
    case ValueType::I32: return "-2147483648 to 2147483647";
    default: return "";
    }
}

// Half away from zero, with a half that the division missed by a rounding
// error taken as a half: 12.35 at scale 0.1 is 123.49999999999999 in binary.
double roundHalfAway(double x)
{
    // floor goes toward minus infinity, so the neighbour away from zero is below for a negative x
    // and below + 1 otherwise: -2.5 has below -3 and gives -3, 2.5 has below 2 and gives 3.
    const double below = std::floor(x);
    const double fraction = x - below;
    if (std::fabs(fraction - 0.5) <= 1e-9 * std::max(1.0, std::fabs(x)))
        return x < 0 ? below : below + 1;
    return std::round(x);
}

}  // namespace

// False means that raw does not hold value k, and *out is then a default or part-filled Value not
// to be used. The order of the cases matters: bit devices and single bits of a word are settled
// before the value type is looked at. k must not be negative.
bool decodeValue(const VarRef& v, const QByteArray& raw, int k, Value* out)
{
    *out = Value();
    if (isBitDevice(v.type)) {
        // Bit devices come as one byte a point, and only its lowest bit is taken.
        if (k >= raw.size())
            return false;
        out->whole = std::uint8_t(raw[k]) & 1;
        return true;
    }
    // One bit of one word is a single value, so only k = 0 exists: word 0x0008 with bit 3 gives 1.
    if (v.isWordBit()) {
        if (k != 0 || raw.size() < 2)
            return false;
        out->whole = (wordAt(raw, 0) >> v.bit) & 1;
        return true;
    }
    if (v.valueType == ValueType::Ascii) {
        if (k != 0 || raw.isEmpty())
            return false;
        out->kind = Value::Text;
        out->text = asciiText(raw, v.chars);
        return true;
    }
    const int words = v.valueDevices();
    if (2 * (k + 1) * words > raw.size())
        return false;
    const std::uint64_t bits = joinWords(v, raw, k * words, words);
    double number = 0;
    bool single = false;
    switch (v.valueType) {
    case ValueType::F32: {
        const std::uint32_t b = std::uint32_t(bits);
        float f;
        // Copies the bit pattern, not the number: 0x3F800000 becomes 1.0.
        std::memcpy(&f, &b, sizeof f);
        number = f;
        single = true;
        break;
    }
    case ValueType::F64: {
        std::memcpy(&number, &bits, sizeof number);
        break;
    }
    default: {
        long long whole = (long long)bits;
        if (readsSigned(v))
            whole = words == 1 ? (long long)std::int16_t(bits) : (long long)std::int32_t(bits);
        // Unscaled integers leave here as whole numbers; only scaled ones go on as floating point.
        if (!v.isScaled()) {
            out->whole = whole;
            return true;
        }
        number = double(whole);
        break;
    }
    }
    // raw 250 at scale 0.1 and offset -5 gives 20. Infinities and NaN are left alone, so a
    // negative scale does not turn an infinity's sign. A product that overflows is sorted as an
    // infinity by floating().
    if (v.isScaled() && std::isfinite(number))
        number = number * v.scale + v.offset;
    *out = floating(number, single);
    return true;
}

QVector<Value> decodeValues(const VarRef& v, const QByteArray& raw)
{
    QVector<Value> values;
    const int n = v.valueCount();
    values.reserve(n);
    Value one;
    // Short input is no error: the list just ends early, so it can hold fewer than valueCount()
    // values.
    for (int k = 0; k < n && decodeValue(v, raw, k, &one); ++k)
        values.append(one);
    return values;
}

void appendJson(QByteArray* out, const Value& value)
{
    // Large enough for every number written here: a 64-bit integer takes at most 20 characters, a
    // real of 15 digits fewer than 30. to_chars writes no final zero, hence the explicit lengths.
    char buf[64];
    switch (value.kind) {
    case Value::Whole: {
        const auto r = std::to_chars(buf, buf + sizeof buf, value.whole);
        out->append(buf, int(r.ptr - buf));
        return;
    }
    case Value::Real: {
        // The shortest text that reads back as the float or double held; a
        // scaled value to 15 digits, so that 1234 x 0.1 shows as 123.4.
        std::to_chars_result r;
        // A float 0.1 is held as the double 0.10000000149011612; turned back into a float it
        // prints as 0.1.
        if (value.single)
            r = std::to_chars(buf, buf + sizeof buf, float(value.real));
        else
            r = std::to_chars(buf, buf + sizeof buf, value.real, std::chars_format::general, 15);
        out->append(buf, int(r.ptr - buf));
        return;
    }
    case Value::NaN: out->append("\"NaN\""); return;
    case Value::PlusInfinity: out->append("\"Infinity\""); return;
    case Value::MinusInfinity: out->append("\"-Infinity\""); return;
    case Value::Text: break;
    }
    out->append('"');
    for (QChar c : value.text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\') {
            out->append('\\');
            out->append(char(u));
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out->append(esc);
        } else {
            out->append(QString(c).toUtf8());
        }
    }
    out->append('"');
}

void appendJsonValues(QByteArray* out, const VarRef& v, const QByteArray& raw)
{
    out->append('[');
    const int n = v.valueCount();
    Value one;
    for (int k = 0; k < n && decodeValue(v, raw, k, &one); ++k) {
        if (k)
            out->append(',');
        appendJson(out, one);
    }
    out->append(']');
}

QJsonArray jsonValues(const VarRef& v, const QByteArray& raw)
{
    QJsonArray a;
    for (const Value& one : decodeValues(v, raw)) {
        switch (one.kind) {
        // A double holds whole numbers exactly up to 2^53, far above what the 32-bit types reach.
        case Value::Whole: a.append(double(one.whole)); break;
        case Value::Real: {
            // Through the same text as the payloads, so both show the same digits.
            QByteArray text;
            appendJson(&text, one);
            a.append(text.toDouble());
            break;
        }
        case Value::Text: a.append(one.text); break;
        case Value::NaN: a.append(QStringLiteral("NaN")); break;
        case Value::PlusInfinity: a.append(QStringLiteral("Infinity")); break;
        case Value::MinusInfinity: a.append(QStringLiteral("-Infinity")); break;
        }
    }
    return a;
}

QString displayValues(const VarRef& v, const QByteArray& raw, int maxItems)
{
    QString s;
    if (isBitDevice(v.type)) {
        const bool grouped = v.format == ValueFormat::Default || v.format == ValueFormat::Bits;
        const int n = std::min(v.count, int(raw.size()));
        for (int i = 0; i < n && i < maxItems; ++i) {
            // Default and Bits run the points together in groups of 8, so ten points that are on
            // show as "11111111 11"; other formats put a space between every two points.
            if (grouped ? i && i % 8 == 0 : i > 0)
                s += QLatin1Char(' ');
            s += raw[i] ? QLatin1Char('1') : QLatin1Char('0');
        }
        if (n > maxItems)
            s += QStringLiteral(" ... (%1 points)").arg(n);
        return s;
    }
    // Hex and bits show the stored pattern, which makes sense for an unscaled integer only;
    // anything else falls back to the decoded value.
    const bool rawForm = (v.format == ValueFormat::Hex || v.format == ValueFormat::Bits) && !v.isWordBit() &&
                         isIntegerType(v.valueType) && !v.isScaled();
    const int n = v.valueCount();
    int shown = 0;
    for (int k = 0; k < n && shown < maxItems; ++k) {
        QString item;
        if (rawForm) {
            std::uint64_t bits = 0;
            int width = 0;
            if (!rawBitsOf(v, raw, k, &bits, &width))
                break;
            // Padded to the full width, so that 255 in one word shows as 0x00FF in hex and as 16
            // digits in bits.
            item = v.format == ValueFormat::Hex
                       ? QStringLiteral("0x") + QString::number(bits, 16).toUpper().rightJustified(width / 4, QLatin1Char('0'))
                       : QString::number(bits, 2).rightJustified(width, QLatin1Char('0'));
        } else {
            Value one;
            if (!decodeValue(v, raw, k, &one))
                break;
            QByteArray text;
            // Text, NaN and infinities are written here without the quotes appendJson would put
            // round them.
            if (one.kind == Value::Text)
                text = one.text.toUtf8();
            else if (one.kind == Value::NaN || one.kind == Value::PlusInfinity || one.kind == Value::MinusInfinity)
                text = one.kind == Value::NaN ? "NaN" : one.kind == Value::PlusInfinity ? "Infinity" : "-Infinity";
            else
                appendJson(&text, one);
            item = QString::fromUtf8(text);
        }
        if (shown++)
            s += QLatin1Char(' ');
        s += item;
    }
    // Only when the limit ended the loop, not when raw ran short. The count is that of the whole
    // variable.
    if (n > maxItems && shown == maxItems)
        s += QStringLiteral(" ... (%1 %2)").arg(n).arg(v.valueType == ValueType::U16 ? "words" : "values");
    if (!v.unit.isEmpty() && shown)
        s += QLatin1Char(' ') + v.unit;
    return s;
}

double largestChange(const VarRef& v, const QByteArray& before, const QByteArray& now)
{
    // Infinity is above any finite threshold, so a change of size, of kind or of text always
    // counts as the largest change. Numbers give the greatest difference of any one value: 20, 30
    // to 20.5, 30.2 gives 0.5.
    if (before.size() != now.size())
        return std::numeric_limits<double>::infinity();
    double largest = 0;
    const int n = v.valueCount();
    Value a, b;
    for (int k = 0; k < n && decodeValue(v, before, k, &a) && decodeValue(v, now, k, &b); ++k) {
        if (a.isNumber() && b.isNumber()) {
            largest = std::max(largest, std::fabs(a.number() - b.number()));
        } else if (a.kind != b.kind || a.text != b.text) {
            return std::numeric_limits<double>::infinity();
        }
    }
    return largest;
}

// Takes fewer values than the variable holds, but not more and not none. On a refusal words may
// already hold the values before the bad one, so it is to be used only when the result is true.
bool encodeValues(const VarRef& v, const QVector<WriteInput>& in, QVector<std::uint16_t>* words, QString* error)
{
    words->clear();
    const QString name = v.notation();
    if (in.isEmpty()) {
        *error = QStringLiteral("%1: no value given").arg(name);
        return false;
    }
    if (in.size() > v.valueCount()) {
        *error = QStringLiteral("%1: %2 values given, the variable holds %3").arg(name).arg(in.size()).arg(v.valueCount());
        return false;
    }
    auto point = [&](const WriteInput& x, std::uint16_t* out) {
        if (x.kind != WriteInput::Number || (x.number != 0 && x.number != 1)) {
            *error = QStringLiteral("%1: a point is written as 0 or 1").arg(name);
            return false;
        }
        *out = std::uint16_t(x.number);
        return true;
    };
    // One element a point, not packed: ten points give ten elements of 0 or 1. For a bit of a word
    // the element is that bit's value, not the word with the bit set.
    if (isBitDevice(v.type) || v.isWordBit()) {
        for (const WriteInput& x : in) {
            std::uint16_t p = 0;
            if (!point(x, &p))
                return false;
            words->append(p);
        }
        return true;
    }
    if (v.valueType == ValueType::Ascii) {
        const WriteInput& x = in.front();
        if (x.kind != WriteInput::Text) {
            *error = QStringLiteral("%1: an ascii variable is written as text").arg(name);
            return false;
        }
        if (x.text.size() > v.chars) {
            *error = QStringLiteral("%1: \"%2\" is %3 characters, the variable holds %4")
                         .arg(name, x.text).arg(x.text.size()).arg(v.chars);
            return false;
        }
        // Must come before toLatin1: with printable ASCII only, each character becomes exactly one
        // byte.
        for (QChar c : x.text) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
                *error = QStringLiteral("%1: \"%2\" is not printable ASCII text").arg(name, x.text);
                return false;
            }
        }
        const QByteArray bytes = x.text.toLatin1();
        // Fills all the variable's words, low byte first, with zeros after the text, so nothing of
        // a longer old text remains: "ABC" in two words gives 0x4241, 0x0043.
        for (int i = 0; i < v.count; ++i) {
            const std::uint8_t lo = 2 * i < bytes.size() ? std::uint8_t(bytes[2 * i]) : 0;
            const std::uint8_t hi = 2 * i + 1 < bytes.size() ? std::uint8_t(bytes[2 * i + 1]) : 0;
            words->append(std::uint16_t(lo | hi << 8));
        }
        return true;
    }
    const int width = v.valueDevices();
    // Today's plain words take -32768 to 65535, as they always have.
    const bool legacyU16 = v.valueType == ValueType::U16 && !v.isScaled();
    for (const WriteInput& x : in) {
        std::uint64_t bits = 0;
        // Text is taken only as raw bits in hex, which skip the range test: 0xFFFF is accepted for
        // an I16 and reads back as -1. A plain number given as text is refused.
        if (x.kind == WriteInput::Text) {
            const QString t = x.text.trimmed();
            bool ok = false;
            const unsigned long long hex =
                t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toULongLong(&ok, 16) : 0;
            // The type is tested before the shift: the four words of a double would make it a
            // shift by 64, which is undefined. For one word, 0x10000 >> 16 is 1, so it is refused.
            if (!ok || !isIntegerType(v.valueType) || v.isScaled() || hex >> (16 * width) != 0) {
                *error = QStringLiteral("%1: \"%2\" cannot be written (a number%3)")
                             .arg(name, x.text,
                                  isIntegerType(v.valueType) && !v.isScaled()
                                      ? QStringLiteral(", or the raw bits as 0x0 to 0x%1").arg(QString(width * 4, QLatin1Char('F')))
                                      : QString());
                return false;
            }
            bits = hex;
        } else {
            if (!std::isfinite(x.number)) {
                *error = QStringLiteral("%1: NaN and infinities cannot be written").arg(name);
                return false;
            }
            // Undoes decodeValue's scaling: 20 at scale 0.1 and offset -5 gives 250. It runs for
            // unscaled variables too, which pass unchanged only with scale 1 and offset 0.
            const double rawValue = (x.number - v.offset) / v.scale;
            auto refuse = [&](const QString& range) {
                *error = QStringLiteral("%1: %2 does not fit (%3)")
                             .arg(name, QString::number(x.number, 'g', 17), range);
                return false;
            };
            switch (v.valueType) {
            case ValueType::F32: {
                // Tested before the conversion, because turning a double beyond a float's range
                // into a float is undefined.
                if (!std::isfinite(rawValue) || std::fabs(rawValue) > FLT_MAX)
                    return refuse(QStringLiteral("a float holds at most 3.4e38"));
                const float f = float(rawValue);
                std::uint32_t b;
                std::memcpy(&b, &f, sizeof b);
                bits = b;
                break;
            }
            case ValueType::F64: {
                // A finite input can still overflow in the division, as 1e308 does at scale 0.1.
                if (!std::isfinite(rawValue))
                    return refuse(QStringLiteral("a double holds at most 1.8e308"));
                std::memcpy(&bits, &rawValue, sizeof bits);
                break;
            }
            default: {
                const double r = roundHalfAway(rawValue);
                double lo = 0, hi = 0;
                switch (v.valueType) {
                case ValueType::U16: lo = legacyU16 ? -32768 : 0; hi = 65535; break;
                case ValueType::I16: lo = -32768; hi = 32767; break;
                case ValueType::U32: lo = 0; hi = 4294967295.0; break;
                default: lo = -2147483648.0; hi = 2147483647.0; break;
                }
                // Tested after rounding, so a U16 takes 65535.4 but not 65535.5. Written as a
                // negation so that NaN is refused as well.
                if (!(r >= lo && r <= hi)) {
                    QString range = QString::fromLatin1(rangeOf(v.valueType, legacyU16));
                    if (v.isScaled())
                        range = QStringLiteral("raw %1, scale %2, offset %3")
                                    .arg(range, QString::number(v.scale, 'g', 15), QString::number(v.offset, 'g', 15));
                    return refuse(range);
                }
                // Goes through a signed integer, because converting a negative double straight to
                // an unsigned one is undefined.
                bits = std::uint64_t((long long)r);
                break;
            }
            }
        }
        // -1 in one word becomes 0xFFFF. Four words fill all 64 bits, so no mask is built for
        // them: that shift would be undefined.
        if (width < 4)
            bits &= (std::uint64_t(1) << (16 * width)) - 1;
        splitWords(v, bits, width, words);
    }
    return true;
}

}  // namespace host
