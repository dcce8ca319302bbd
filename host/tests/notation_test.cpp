// The variable notation: what people type must land on the device type and
// address text the driver expects, and every mistake must be refused by name.
#include "config/VarNotation.h"

#include <gtest/gtest.h>

using namespace host;

namespace {

// One accepted text and the VarRef fields it must produce. The parser keeps the address twice, as
// text and as a number, so both are checked: "X1F:8" must give "1F" and 31.
struct GoodVar {
    const char* text;
    // The device's index in the driver's numbering. The rows use each number from 0 (X) to 16 (CN)
    // at least once, so renumbering a device breaks a row here.
    int type;
    // The digits in the device's own base, upper case and without leading zeros: "x1f" becomes
    // "1F", "D0100" becomes "100".
    const char* addrText;
    // The same address as a number. X, Y, B, SB, W and SW are read as hexadecimal, so W1A0 is 256
    // + 160 = 416, while D100 is plain 100.
    int start;
    // Points for a bit device, words for a word device; a text without a count means 1.
    int count;
    ValueFormat format;
};

// Besides one row per device, these rows hold edges: D11135 is the last D device, and M0:8192 asks
// for M's whole area in one variable.
const GoodVar kGoodVars[] = {
    {"D100:5", 11, "100", 100, 5, ValueFormat::Default},
    {"D100", 11, "100", 100, 1, ValueFormat::Default},
    {"X1F:8", 0, "1F", 31, 8, ValueFormat::Default},
    {"x1f:8", 0, "1F", 31, 8, ValueFormat::Default},
    {"M0:16", 2, "0", 0, 16, ValueFormat::Default},
    {"W1A0:2", 12, "1A0", 416, 2, ValueFormat::Default},
    {"W1A0:2:hex", 12, "1A0", 416, 2, ValueFormat::Hex},
    {"D7:1:signed", 11, "7", 7, 1, ValueFormat::Signed},
    {"Y7FF:1", 1, "7FF", 2047, 1, ValueFormat::Default},
    {"L10:3", 3, "10", 10, 3, ValueFormat::Default},
    {"F1:1", 4, "1", 1, 1, ValueFormat::Default},
    {"V2:1", 5, "2", 2, 1, ValueFormat::Default},
    {"S3:1", 6, "3", 3, 1, ValueFormat::Default},
    {"B1A:4", 7, "1A", 26, 4, ValueFormat::Default},
    // Two-letter names win: SB1A is SB 0x1A, not S followed by "B1A".
    {"SB1A:2", 8, "1A", 26, 2, ValueFormat::Default},
    {"TS5:1", 9, "5", 5, 1, ValueFormat::Default},
    {"CS9:1", 10, "9", 9, 1, ValueFormat::Default},
    {"SW3FF:1", 13, "3FF", 1023, 1, ValueFormat::Default},
    {"Z9:1", 14, "9", 9, 1, ValueFormat::Default},
    {"TN0:4", 15, "0", 0, 4, ValueFormat::Default},
    {"CN511:1", 16, "511", 511, 1, ValueFormat::Default},
    {"D11135:1", 11, "11135", 11135, 1, ValueFormat::Default},
    {"M0:8192:bits", 2, "0", 0, 8192, ValueFormat::Bits},
    // Leading zeros are the same device; the driver gets the plain number.
    {"D0100:2", 11, "100", 100, 2, ValueFormat::Default},
};

TEST(VarNotation, ParsesDeviceAddressAndCount)
{
    for (const GoodVar& c : kGoodVars) {
        // Fresh for each row, so fields or a message left by an earlier row can't make this one
        // pass.
        VarRef ref;
        QString error;
        // ASSERT ends the whole test here, because the fields mean nothing after a failed parse;
        // the EXPECTs below let the remaining rows run.
        ASSERT_TRUE(parseVarRef(QString::fromLatin1(c.text), &ref, &error)) << c.text << ": " << qPrintable(error);
        EXPECT_EQ(ref.type, c.type) << c.text;
        EXPECT_EQ(ref.addrText, QLatin1String(c.addrText)) << c.text;
        EXPECT_EQ(ref.start, c.start) << c.text;
        EXPECT_EQ(ref.count, c.count) << c.text;
        EXPECT_EQ(ref.format, c.format) << c.text;
    }
}

// For typed variables the number typed and the number of words read differ: "D100:2:u32" asks for
// 2 values and must read 4 words.
struct TypedVar {
    const char* text;
    // U16 when the text names no type, also for a single bit of a word.
    ValueType type;
    int devices;  // words read
    // A text is one value whatever its length, so "D100:228:ascii" has 114 devices and 1 value.
    int values;
    // The bit picked out of the word, 0 to 15, or -1 when the variable is not a single bit.
    int bit;
    ValueFormat format;
};

// The part after the count may be a type or a format; when both are given the type comes first.
// Type names ignore case, as the I32 row shows.
TEST(VarNotation, CountsValuesOfTheirType)
{
    const TypedVar cases[] = {
        {"D100:3", ValueType::U16, 3, 3, -1, ValueFormat::Default},
        {"D100:3:u16", ValueType::U16, 3, 3, -1, ValueFormat::Default},
        {"D100:2:i16:hex", ValueType::I16, 2, 2, -1, ValueFormat::Hex},
        {"D100:2:u32", ValueType::U32, 4, 2, -1, ValueFormat::Default},
        {"D100:1:I32:signed", ValueType::I32, 2, 1, -1, ValueFormat::Signed},
        {"D100:3:f32", ValueType::F32, 6, 3, -1, ValueFormat::Default},
        {"D100:2:f64:dec", ValueType::F64, 8, 2, -1, ValueFormat::Decimal},
        // Two characters a word: an odd length takes the last word's low byte.
        {"D100:5:ascii", ValueType::Ascii, 3, 1, -1, ValueFormat::Default},
        {"D100:228:ascii", ValueType::Ascii, 114, 1, -1, ValueFormat::Default},
        {"D100.3", ValueType::U16, 1, 1, 3, ValueFormat::Default},
        {"D100.15:1", ValueType::U16, 1, 1, 15, ValueFormat::Default},
        // Hex-numbered word devices take a decimal bit number.
        {"W1A.12", ValueType::U16, 1, 1, 12, ValueFormat::Default},
    };
    for (const TypedVar& c : cases) {
        VarRef ref;
        QString error;
        ASSERT_TRUE(parseVarRef(QString::fromLatin1(c.text), &ref, &error)) << c.text << ": " << qPrintable(error);
        EXPECT_EQ(ref.valueType, c.type) << c.text;
        // count is already scaled to words, 5 characters giving (5 + 1) / 2 = 3; valueCount() has
        // to lead back to values.
        EXPECT_EQ(ref.count, c.devices) << c.text;
        EXPECT_EQ(ref.valueCount(), c.values) << c.text;
        EXPECT_EQ(ref.bit, c.bit) << c.text;
        EXPECT_EQ(ref.format, c.format) << c.text;
    }
}

struct BadInput {
    const char* text;
    // Matched as a case-sensitive substring, so the rest of the message may be reworded without
    // touching the table.
    const char* messagePart;  // the culprit must be named
};

// Many rows sit one step past a limit: D11136, bit 16, or 229 characters, which need 115 words
// where 228 fit in 114. D11134:2:u32 fails only because its 2 values take 4 words, up to D11137.
// D99999999999 doesn't fit a 32-bit int and must be refused as out of range, not wrapped into a
// valid number.
const BadInput kBadVars[] = {
    {"", "empty device address"},
    {"Q100:5", "\"Q100\": unknown device"},
    {"100:5", "unknown device"},
    {"D:5", "device number missing"},
    {"D1A:2", "D device numbers are decimal"},
    {"X1G:8", "X device numbers are hexadecimal"},
    {"D-1:2", "decimal"},
    {"D11136:1", "outside the device's range D0 to D11135"},
    {"X800:1", "outside the device's range X0 to X7FF"},
    {"Z9:2", "runs past the end"},
    {"D11135:2", "runs past the end"},
    {"D100:0", "count must be at least 1"},
    {"D100:-3", "count \"-3\" is not a whole number"},
    {"D100:five", "count \"five\""},
    {"D100:5:octal", "unknown type or format \"octal\""},
    {"D100:5:hex:x", "unknown format \"x\""},
    {"D100:5:f32:hex", "shown in decimal only"},
    {"D100:5:hex:f32", "unknown format \"f32\""},
    {"D100:1:u32:hex:dec", "expected DEVICE[:COUNT[:TYPE][:FORMAT]]"},
    {"M0:2:u32", "M is a bit device"},
    {"M0.3", "M is a bit device"},
    {"D100.16", "the bit of a word is 0 to 15"},
    {"D100.x", "the bit of a word is 0 to 15"},
    {"D100.3:2", "a bit of a word is one point"},
    {"D100.3:1:f32", "a bit of a word is one point"},
    {"D11134:2:u32", "runs past the end"},
    {"D100:229:ascii", "longer than one frame holds"},
    {"D99999999999:1", "outside the device's range"},
};

TEST(VarNotation, RefusesMistakesNamingTheCulprit)
{
    for (const BadInput& c : kBadVars) {
        VarRef ref;
        QString error;
        EXPECT_FALSE(parseVarRef(QString::fromLatin1(c.text), &ref, &error)) << c.text;
        EXPECT_TRUE(error.contains(QLatin1String(c.messagePart))) << c.text << " gave: " << qPrintable(error);
    }
}

// An accepted write and what it must send: 16-bit words for a word device, one 0 or 1 per point
// for a bit device. Shared by the untyped and the typed write test.
struct GoodWrite {
    const char* text;
    int type;
    const char* addrText;
    std::vector<std::uint16_t> values;
};

// Without a type a word takes -32768 to 65535, so -1 and 65535 both give 0xFFFF. Blanks around the
// commas are dropped, and the 0x prefix may be in either case.
TEST(WriteNotation, ParsesWordsAndBits)
{
    const GoodWrite cases[] = {
        {"D100=1234", 11, "100", {1234}},
        {"D100=0x4D2", 11, "100", {0x4D2}},
        {"D100=0X4d2", 11, "100", {0x4D2}},
        {"D100=-1", 11, "100", {0xFFFF}},
        {"D100=-32768", 11, "100", {0x8000}},
        {"D100=65535", 11, "100", {0xFFFF}},
        {"D100=1, 2 ,0x10", 11, "100", {1, 2, 16}},
        {"W1A=0xFFFF", 12, "1A", {0xFFFF}},
        {"M5=1", 2, "5", {1}},
        {"M5=1,0,1", 2, "5", {1, 0, 1}},
        {"Y1F=0", 1, "1F", {0}},
    };
    for (const GoodWrite& c : cases) {
        WriteRef w;
        QString error;
        ASSERT_TRUE(parseWriteRef(QString::fromLatin1(c.text), &w, &error)) << c.text << ": " << qPrintable(error);
        EXPECT_EQ(w.target.type, c.type) << c.text;
        EXPECT_EQ(w.target.addrText, QLatin1String(c.addrText)) << c.text;
        // A write text has no count of its own; it follows from the list of values.
        EXPECT_EQ(w.target.count, int(c.values.size())) << c.text;
        EXPECT_EQ(std::vector<std::uint16_t>(w.values.begin(), w.values.end()), c.values) << c.text;
    }
}

// A type narrows or moves the range: 32768 fits a plain word but not an i16, and -1 fits a plain
// word but not a u32. An empty item, as in "1,,2", is an error rather than a zero. Z9=1,2 fails
// because the second value would need Z10.
TEST(WriteNotation, RefusesMistakesNamingTheCulprit)
{
    const BadInput cases[] = {
        {"D100", "expected DEVICE[:TYPE]=VALUE"},
        {"D100:f16=1", "the type one of u16"},
        {"D100.3=1", "a bit of a word is written from the word's last good read"},
        {"D100:i16=32768", "does not fit (-32768 to 32767)"},
        {"D100:u32=-1", "does not fit (0 to 4294967295)"},
        {"D100:f32=1e39", "a float holds at most"},
        {"D100:f32=NaN", "cannot be written"},
        {"D100:f64=inf", "cannot be written"},
        {"D100:i32=0x100000000", "0x0 to 0xFFFFFFFF"},
        {"D100:ascii=h\xe9", "not printable ASCII"},
        {"D100=", "word value \"\""},
        {"D100=65536", "word value \"65536\""},
        {"D100=-32769", "word value \"-32769\""},
        {"D100=0x10000", "word value \"0x10000\""},
        {"D100=0x", "word value \"0x\""},
        {"D100=12a", "word value \"12a\""},
        {"D100=1,,2", "word value \"\""},
        {"M5=2", "bit value \"2\" must be 0 or 1"},
        {"M5=true", "bit value \"true\""},
        // The driver never writes inputs; saying so beats a silent refusal.
        {"X5=1", "X devices are inputs"},
        {"Z9=1,2", "runs past the end"},
        {"Q1=1", "unknown device"},
    };
    for (const BadInput& c : cases) {
        WriteRef w;
        QString error;
        // Latin-1 turns the byte 0xE9 into one character, so the ASCII row tests exactly one
        // unprintable letter.
        EXPECT_FALSE(parseWriteRef(QString::fromLatin1(c.text), &w, &error)) << c.text;
        EXPECT_TRUE(error.contains(QLatin1String(c.messagePart))) << c.text << " gave: " << qPrintable(error);
    }
}

// notation() must give values, not words: D100:2:f32 holds 4 words but must say 2. D100:3:ascii is
// the harder case, since its 2 words could as well hold 4 characters.
TEST(VarNotation, NotationRoundTrips)
{
    for (const char* text : {"D100:5", "X1F:8", "SB1A:2", "W1A0:2", "D100:2:f32", "D100:3:ascii", "W1A.15",
                             "D0:1:f64", "D7:4:i16"}) {
        VarRef ref;
        QString error;
        ASSERT_TRUE(parseVarRef(QString::fromLatin1(text), &ref, &error));
        EXPECT_EQ(ref.notation(), QLatin1String(text));
    }
}

// Wide values go low word first: 1.5 as a float is 0x3FC00000, sent as 0x0000, 0x3FC0. Text puts
// its first character in the low byte, so "AB" is 0x4241, and an odd last character leaves the
// high byte zero.
TEST(WriteNotation, TypedValuesBecomeTheirWords)
{
    const GoodWrite cases[] = {
        {"D100:f32=1.5", 11, "100", {0x0000, 0x3FC0}},
        {"D100:i32=-2", 11, "100", {0xFFFE, 0xFFFF}},
        {"D100:u32=0x12345678", 11, "100", {0x5678, 0x1234}},
        {"D100:u32=65536,1", 11, "100", {0, 1, 1, 0}},
        {"D100:i16=-1", 11, "100", {0xFFFF}},
        {"D100:f64=1", 11, "100", {0, 0, 0, 0x3FF0}},
        {"D100:ascii=ABC", 11, "100", {0x4241, 0x0043}},
        {"D100:ascii=AB", 11, "100", {0x4241}},
    };
    for (const GoodWrite& c : cases) {
        WriteRef w;
        QString error;
        ASSERT_TRUE(parseWriteRef(QString::fromLatin1(c.text), &w, &error)) << c.text << ": " << qPrintable(error);
        EXPECT_EQ(std::vector<std::uint16_t>(w.values.begin(), w.values.end()), c.values) << c.text;
        // The target counts words here too: "65536,1" as u32 is 2 values but 4 words.
        EXPECT_EQ(w.target.count, int(c.values.size())) << c.text;
        // The request is told as it was asked for: its values, not its words.
        if (!QByteArray(c.text).contains("0x")) {
            // "D100:u32=65536,1" must come back as typed, not as 0,1,1,0. The row written in
            // hexadecimal is left out, so its spelling is not pinned here.
            EXPECT_EQ(w.notation(), QLatin1String(c.text)) << c.text;
        }
    }
}

}  // namespace
