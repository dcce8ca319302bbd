// What a variable's devices mean: the one place that turns the words the
// image holds into the values people read (typed, in the variable's word
// order, scaled, in its unit) and the values people write back into words.
// The view, the JSON lines, the gateway and --once all read values here, so
// that a float or a scaled word is the same number on every screen.
//
// The image's bytes are those GetRegisterData gives: two a word, low byte
// first, for word devices; one a point (0 or 1) for bit devices.
#ifndef OSTREVAN_HOST_VALUES_H
#define OSTREVAN_HOST_VALUES_H

#include "config/VarNotation.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QVector>

#include <cstdint>

namespace host {

// One value as read: a number (whole when the raw type is an integer and
// the variable is not scaled), a text (Ascii), or a float the PLC holds that
// is not a number.
struct Value {
    enum Kind { Whole, Real, Text, NaN, PlusInfinity, MinusInfinity } kind = Whole;
    long long whole = 0;
    double real = 0;
    bool single = false;  // a float's value: shown to a float's precision
    QString text;

    bool isNumber() const { return kind == Whole || kind == Real; }
    double number() const { return kind == Whole ? double(whole) : real; }
};

// The values of v in raw (as many as raw holds whole). The variable's
// format decides whether a 16- or 32-bit word is read signed: `signed` on
// u16 reads what i16 reads.
QVector<Value> decodeValues(const VarRef& v, const QByteArray& raw);
// Value k alone (k below valueCount()); false when raw does not hold it.
bool decodeValue(const VarRef& v, const QByteArray& raw, int k, Value* out);

// A value as JSON text: a number, "NaN", "Infinity", "-Infinity", or the
// text as a JSON string.
void appendJson(QByteArray* out, const Value& value);
// [v1,v2,...] of every value of v in raw.
void appendJsonValues(QByteArray* out, const VarRef& v, const QByteArray& raw);
QJsonArray jsonValues(const VarRef& v, const QByteArray& raw);
// As the live view shows it, in the variable's format ("0x3FC0", "1.5",
// bits in groups): at most maxItems values, then "... (N values)".
QString displayValues(const VarRef& v, const QByteArray& raw, int maxItems);

// How far apart two readings are in engineering units, value by value: the
// largest difference, or infinity when a value differs and is not a number
// (a text, NaN) or when the two hold different values.
double largestChange(const VarRef& v, const QByteArray& before, const QByteArray& now);

// A value someone asks to write: a number, a text ("0x4D2" for the raw bits
// of an unscaled integer type; the text of an Ascii variable), or a point.
struct WriteInput {
    enum Kind { Number, Text } kind = Number;
    double number = 0;
    QString text;
    static WriteInput of(double n) { return {Number, n, QString()}; }
    static WriteInput of(const QString& t) { return {Text, 0, t}; }
};

// The words (or 0/1 points) that write `in` to v from its first device:
// engineering values taken back through the scale and offset, rounded half
// away from zero to an integer type; refused, with a message naming the
// value, when one does not fit the raw type, is not finite, or is not
// ASCII text that fits. A bit of a word takes one point (0 or 1) here; the
// word it belongs to is written by whoever holds its last good value.
bool encodeValues(const VarRef& v, const QVector<WriteInput>& in, QVector<std::uint16_t>* words,
                  QString* error);

// The word a bit of a word is written as: word with the bit set to point.
inline std::uint16_t withBit(std::uint16_t word, int bit, bool point)
{
    return point ? std::uint16_t(word | (1u << bit)) : std::uint16_t(word & ~(1u << bit));
}

}  // namespace host

#endif
