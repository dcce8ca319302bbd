// The variable notation people write on the command line and in variable
// files: "D100:5", "X1F:8", "W1A0:2:hex", and write requests "D100=1234",
// "M5=1,0,1". Parsing happens entirely in the host, before anything is sent:
// the driver would quietly read device 0 for an address it cannot read, so
// every mistake is refused here with a message that names it.
#ifndef OSTREVAN_HOST_VARNOTATION_H
#define OSTREVAN_HOST_VARNOTATION_H

#include "common/Devices.h"

#include <QString>
#include <QVector>

#include <cstdint>

namespace host {

// The device table is the library's (common/Devices.h, header-only data):
// names, bases of the device numbers and the image's capacities come from
// that one place, for the notation, the planner and the trace alike.
constexpr int kDeviceTypes = ostrevan::kDeviceTypeCount;
inline constexpr const ostrevan::DeviceInfo (&kDeviceTable)[kDeviceTypes] = ostrevan::kDevices;

inline bool isBitDevice(int type) { return ostrevan::isBitType(type); }

// Display of a variable's value in the live view.
enum class ValueFormat { Default, Decimal, Signed, Hex, Bits };

// What a word device's words mean. Bit devices are points (always U16 here:
// a point has no type). A 32- or 64-bit value takes consecutive words in the
// variable's word order; Ascii is one text of `length` characters, two a word.
enum class ValueType { U16, I16, U32, I32, F32, F64, Ascii };
enum class WordOrder { LowFirst, HighFirst };  // LowFirst: the lower device number holds the low word

// One run of devices: a polled variable or a one-shot read.
struct VarRef {
    int type = -1;
    QString addrText;   // device number as the driver expects it: "100", "1F"
    int start = 0;      // the same number, parsed
    int count = 1;      // devices read: points (bit devices) or words (word devices)
    ValueFormat format = ValueFormat::Default;
    QString label;
    int station = -1;   // -1: the default station
    bool writable = false;  // the MQTT gateway may write it (a polled variable)
    double deadband = 0;    // the MQTT gateway publishes a change only past it (engineering units)

    ValueType valueType = ValueType::U16;
    int chars = 0;      // Ascii: the characters of the text (count is its words)
    int bit = -1;       // 0..15: one bit of the word at start (count 1, length 1)
    WordOrder wordOrder = WordOrder::LowFirst;
    double scale = 1, offset = 0;  // engineering value = raw x scale + offset
    QString unit;
    int every = 1;      // polled every N-th pass of the fast class

    // Devices one value takes: the unit no read block may cut.
    int valueDevices() const;
    int valueCount() const { return valueType == ValueType::Ascii ? 1 : count / valueDevices(); }
    bool isWordBit() const { return bit >= 0; }
    bool isScaled() const { return scale != 1 || offset != 0; }
    // COUNT as the notation writes it: values, or characters of a text.
    int shownCount() const { return valueType == ValueType::Ascii ? chars : valueCount(); }

    // "D100:5", "D100:2:f32", "D100.3" as people write it (device name,
    // address in its base, count of values, type when not u16).
    QString notation() const;
};

// One write or one-shot read: the one record of it from whoever asks (the
// command line, a screen, the broker) through the loop's inbox and the
// ledger to its result, which carries it back. The forms the driver takes
// (its records and frames) are made from it at the last moment.
struct Request {
    enum Kind { Write, Read } kind = Write;
    VarRef target;                  // the devices; a write's count is the number of its values
    QVector<std::uint16_t> values;  // a write's: words, or 0/1 per point for bit devices
    unsigned long long tag = 0;     // the asker's own number for it, given back with its result
    bool isWrite() const { return kind == Write; }
    // A write "D100=1234,0x10"; a read as its devices, "D300:4".
    QString notation() const;
    static Request read(const VarRef& devices, unsigned long long tag = 0);
};
// The command line's and the variable file's writes are requests from the start.
using WriteRef = Request;

// How a request ended: the one vocabulary of the ledger, the view, the JSON
// lines, the report and the gateway. The PLC's refusal of a request is
// Refused with the PLC's end code beside it (RequestResult::endCode), never
// told apart by its text.
enum class Outcome { Open, Done, GivenUp, Refused, Purged, Superseded, QueueFull, NoResult };
// "open", "done", "given-up", "refused", "purged", "superseded", "queue-full", "no-result"
const char* outcomeName(Outcome o);

// The device type named at the start of text ("SB1A" -> 8), with the length
// of the name; -1 when no device name matches.
int deviceTypeOf(const QString& text, int* nameLength);

// The most words one value may take: it must come from one reply.
constexpr int kMaxValueWords = 114;

// "D100", "D100:5", "D100:5:hex", "D200:2:f32", "D300:16:ascii", "W1A.15".
// COUNT counts values of the type (characters of an ascii text). On failure
// returns false and sets error to a message naming the culprit.
bool parseVarRef(const QString& text, VarRef* out, QString* error);

// "D100.3" into "D100" and bit 3; bit -1 when the address has no bit.
bool splitWordBit(const QString& text, QString* address, int* bit, QString* error);
// Sets ref's count of devices from its values of its type, and refuses what
// cannot be: a type or bit on a bit device, a count on a bit of a word, a
// hex or bits format on a float or a text, a text longer than one frame.
bool settleValueShape(VarRef* ref, int values, QString* error);

// "D100=1234", "D100=0x4D2,7", "M5=1". Word values -32768..65535 or 0x0..0xFFFF;
// bit values 0 or 1. X inputs cannot be written to the PLC.
bool parseWriteRef(const QString& text, WriteRef* out, QString* error);

// Device address and range, shared by both parsers and the variable file:
// device name, address text in the device's base, count >= 1, inside the image.
bool parseDeviceAddress(const QString& text, VarRef* out, QString* error);
bool checkRange(const VarRef& ref, QString* error);

// "u16" ... "ascii"; words a value of the type takes (Ascii: 1, a pair of characters).
bool parseValueType(const QString& text, ValueType* out);
const char* typeName(ValueType t);
// A variable's type as JSON names it: "bit" for points and bits of words.
const char* valueTypeName(const VarRef& v);
int wordsOf(ValueType t);

bool parseFormat(const QString& text, ValueFormat* out);
const char* formatName(ValueFormat format);

// The address text for device number n of type ("1F" for X31, "100" for D100).
QString addressText(int type, int n);

}  // namespace host

#endif
