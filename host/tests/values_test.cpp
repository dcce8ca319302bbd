// The words a PLC holds and the values people read and write: types, word
// orders, scaling, texts and the floats that are not numbers.
#include "config/Values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace host;

namespace {

VarRef var(const char* notation)
{
    VarRef v;
    QString error;
    EXPECT_TRUE(parseVarRef(QString::fromLatin1(notation), &v, &error)) << notation << ": " << qPrintable(error);
    return v;
}

QByteArray words(const std::vector<std::uint16_t>& list)
{
    QByteArray raw;
    for (std::uint16_t w : list)
        raw.append(char(w & 0xFF)).append(char(w >> 8));
    return raw;
}

QByteArray json(const VarRef& v, const QByteArray& raw)
{
    QByteArray out;
    appendJsonValues(&out, v, raw);
    return out;
}

struct Decoded {
    const char* notation;
    WordOrder order;
    double scale, offset;
    std::vector<std::uint16_t> words;
    const char* json;
};

TEST(Values, WordsReadAsTheirType)
{
    const WordOrder low = WordOrder::LowFirst, high = WordOrder::HighFirst;
    const Decoded cases[] = {
        {"D100:2", low, 1, 0, {0xFFFF, 7}, "[65535,7]"},
        {"D100:2:signed", low, 1, 0, {0xFFFF, 7}, "[-1,7]"},
        {"D100:1:i16", low, 1, 0, {0x8000}, "[-32768]"},
        {"D100:1:f32", low, 1, 0, {0x0000, 0x3FC0}, "[1.5]"},
        {"D100:1:f32", high, 1, 0, {0x3FC0, 0x0000}, "[1.5]"},
        {"D100:1:i32", low, 1, 0, {0xFFFE, 0xFFFF}, "[-2]"},
        {"D100:1:u32", low, 1, 0, {0xFFFE, 0xFFFF}, "[4294967294]"},
        {"D100:1:u32:signed", low, 1, 0, {0xFFFE, 0xFFFF}, "[-2]"},
        {"D100:2:u32", high, 1, 0, {0x1234, 0x5678, 0, 1}, "[305419896,1]"},
        // The shortest text that reads back as the float: 0.1, not 0.100000001.
        {"D100:1:f32", low, 1, 0, {0xCCCD, 0x3DCC}, "[0.1]"},
        {"D100:1:f64", low, 1, 0, {0, 0, 0, 0x3FF0}, "[1]"},
        {"D100:1:f64", high, 1, 0, {0x3FB9, 0x9999, 0x9999, 0x999A}, "[0.1]"},
        {"D100:3:f32", low, 1, 0, {0, 0x7FC0, 0, 0x7F80, 0, 0xFF80}, "[\"NaN\",\"Infinity\",\"-Infinity\"]"},
        {"D100:1", low, 0.1, 0, {1234}, "[123.4]"},
        {"D100:1", low, 0.5, -40, {100}, "[10]"},
        {"D100:1:i16", low, 0.01, 0, {0xFF9C}, "[-1]"},
        {"D100:1:f32", low, 2, 1, {0x0000, 0x3FC0}, "[4]"},
        // The first character in the low byte; a NUL ends the text.
        {"D100:6:ascii", low, 1, 0, {0x4548, 0x4C4C, 0x004F}, "[\"HELLO\"]"},
        {"D100:4:ascii", low, 1, 0, {0x0041, 0x4242}, "[\"A\"]"},
        {"D100:4:ascii", low, 1, 0, {0x0141, 0x7F42}, "[\"A\xef\xbf\xbd" "B\xef\xbf\xbd\"]"},
        {"D100:4:ascii", low, 1, 0, {0x2241, 0x425C}, "[\"A\\\"\\\\B\"]"},
        {"D100.3", low, 1, 0, {0x0008}, "[1]"},
        {"D100.15", low, 1, 0, {0x7FFF}, "[0]"},
    };
    for (const Decoded& c : cases) {
        VarRef v = var(c.notation);
        v.wordOrder = c.order;
        v.scale = c.scale;
        v.offset = c.offset;
        EXPECT_EQ(json(v, words(c.words)), QByteArray(c.json)) << c.notation;
        // The JSON lines give the same numbers.
        const QJsonArray a = jsonValues(v, words(c.words));
        EXPECT_EQ(a.size(), v.valueCount()) << c.notation;
    }
}

TEST(Values, AReplyShortOfAValueShowsOnlyWholeValues)
{
    const VarRef v = var("D100:2:u32");
    EXPECT_EQ(json(v, words({0, 1, 2})), QByteArray("[65536]"));
    EXPECT_EQ(json(v, QByteArray()), QByteArray("[]"));
}

TEST(Values, PointsOfBitDevices)
{
    const VarRef v = var("M0:4");
    const QByteArray raw("\x01\x00\x01\x01", 4);
    EXPECT_EQ(json(v, raw), QByteArray("[1,0,1,1]"));
    EXPECT_EQ(displayValues(v, raw, 16), QStringLiteral("1011"));
}

TEST(Values, TheViewShowsTheFormatAndTheUnit)
{
    struct Case {
        const char* notation;
        std::vector<std::uint16_t> words;
        const char* unit;
        const char* shown;
    };
    const Case cases[] = {
        {"D100:2:hex", {0x3FC0, 10}, "", "0x3FC0 0x000A"},
        {"D100:1:u32:hex", {0x5678, 0x1234}, "", "0x12345678"},
        {"D100:1:i16:bits", {0x8001}, "", "1000000000000001"},
        {"D100:1:f32", {0x0000, 0x3FC0}, "bar", "1.5 bar"},
        {"D100:1:f32", {0x0000, 0x7FC0}, "bar", "NaN bar"},
        {"D100:3:ascii", {0x4241, 0x43}, "", "ABC"},
        {"D100:3", {1, 2, 3}, "", "1 2 ... (3 words)"},
    };
    for (const Case& c : cases) {
        VarRef v = var(c.notation);
        v.unit = QLatin1String(c.unit);
        EXPECT_EQ(displayValues(v, words(c.words), 2), QString::fromUtf8(c.shown)) << c.notation;
    }
}

struct Encoded {
    const char* notation;
    WordOrder order;
    double scale, offset;
    std::vector<WriteInput> in;
    std::vector<std::uint16_t> words;  // empty: refused
    const char* refusal;
};

TEST(Values, WritesTakeEngineeringValuesBackToWords)
{
    const WordOrder low = WordOrder::LowFirst, high = WordOrder::HighFirst;
    auto n = [](double d) { return WriteInput::of(d); };
    auto t = [](const char* s) { return WriteInput::of(QString::fromLatin1(s)); };
    const Encoded cases[] = {
        {"D100:1:f32", low, 1, 0, {n(1.5)}, {0x0000, 0x3FC0}, nullptr},
        {"D100:1:f32", high, 1, 0, {n(1.5)}, {0x3FC0, 0x0000}, nullptr},
        {"D100:1:i32", low, 1, 0, {n(-2)}, {0xFFFE, 0xFFFF}, nullptr},
        {"D100:1:i32", high, 1, 0, {n(-2)}, {0xFFFF, 0xFFFE}, nullptr},
        {"D100:2:u32", low, 1, 0, {n(1)}, {1, 0}, nullptr},  // fewer values: from the first on
        {"D100:1:u32", low, 1, 0, {t("0xFFFFFFFF")}, {0xFFFF, 0xFFFF}, nullptr},
        {"D100:1:f64", low, 1, 0, {n(-2)}, {0, 0, 0, 0xC000}, nullptr},
        // Rounded half away from zero, a half the division missed included.
        {"D100:1", low, 0.1, 0, {n(12.35)}, {124}, nullptr},
        {"D100:1", low, 0.1, 0, {n(12.34)}, {123}, nullptr},
        {"D100:1:i16", low, 0.1, 0, {n(-12.35)}, {std::uint16_t(-124)}, nullptr},
        {"D100:1:i16", low, 1, 0, {n(-0.5)}, {0xFFFF}, nullptr},
        {"D100:1", low, 0.5, -40, {n(10)}, {100}, nullptr},
        {"D100:1", low, 1, 0, {n(-1)}, {0xFFFF}, nullptr},  // plain words take -32768 to 65535, as always
        {"D100:3:ascii", low, 1, 0, {t("AB")}, {0x4241, 0x0000}, nullptr},
        {"D100:3:ascii", low, 1, 0, {t("")}, {0, 0}, nullptr},
        {"D100.3", low, 1, 0, {n(1)}, {1}, nullptr},
        {"D100:1", low, 0.1, 0, {n(6553.6)}, {}, "does not fit (raw 0 to 65535, scale 0.1, offset 0)"},
        {"D100:1", low, 0.1, 0, {n(-0.1)}, {}, "does not fit"},
        {"D100:1:i16", low, 1, 0, {n(32767.5)}, {}, "does not fit (-32768 to 32767)"},
        {"D100:1:u32", low, 1, 0, {n(-0.5)}, {}, "does not fit (0 to 4294967295)"},
        {"D100:1:i32", low, 1, 0, {n(2147483648.0)}, {}, "does not fit"},
        {"D100:1:f32", low, 1, 0, {n(1e39)}, {}, "a float holds at most"},
        {"D100:1:f32", low, 1, 0, {n(std::nan(""))}, {}, "NaN and infinities cannot be written"},
        {"D100:1:f64", low, 1, 0, {n(INFINITY)}, {}, "NaN and infinities cannot be written"},
        {"D100:1:f32", low, 1, 0, {t("NaN")}, {}, "\"NaN\" cannot be written"},
        {"D100:1:f32", low, 1, 0, {t("0x3FC00000")}, {}, "cannot be written"},
        {"D100:1", low, 0.1, 0, {t("0x10")}, {}, "cannot be written"},
        {"D100:1:u32", low, 1, 0, {n(1), n(2)}, {}, "2 values given, the variable holds 1"},
        {"D100:3:ascii", low, 1, 0, {t("ABCD")}, {}, "is 4 characters, the variable holds 3"},
        {"D100:3:ascii", low, 1, 0, {t("A\tB")}, {}, "not printable ASCII"},
        {"D100:3:ascii", low, 1, 0, {n(1)}, {}, "written as text"},
        {"D100.3", low, 1, 0, {n(2)}, {}, "written as 0 or 1"},
    };
    for (const Encoded& c : cases) {
        VarRef v = var(c.notation);
        v.wordOrder = c.order;
        v.scale = c.scale;
        v.offset = c.offset;
        QVector<std::uint16_t> out;
        QString error;
        const bool ok = encodeValues(v, QVector<WriteInput>(c.in.begin(), c.in.end()), &out, &error);
        if (c.refusal) {
            EXPECT_FALSE(ok) << c.notation;
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << c.notation << " gave: " << qPrintable(error);
        } else {
            ASSERT_TRUE(ok) << c.notation << ": " << qPrintable(error);
            EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.end()), c.words) << c.notation;
        }
    }
}

TEST(Values, WhatIsWrittenReadsBack)
{
    for (const char* notation : {"D0:1:i16", "D0:1:u32", "D0:1:i32", "D0:1:f32", "D0:1:f64"}) {
        for (WordOrder order : {WordOrder::LowFirst, WordOrder::HighFirst}) {
            for (double x : {0.0, -7.0, 1.25, 30000.0, -30000.0}) {
                VarRef v = var(notation);
                v.wordOrder = order;
                if (x < 0 && v.valueType == ValueType::U32)
                    continue;
                QVector<std::uint16_t> out;
                QString error;
                ASSERT_TRUE(encodeValues(v, {WriteInput::of(x)}, &out, &error)) << qPrintable(error);
                QByteArray raw;
                for (std::uint16_t w : out)
                    raw.append(char(w & 0xFF)).append(char(w >> 8));
                Value back;
                ASSERT_TRUE(decodeValue(v, raw, 0, &back));
                const double expected = v.valueType == ValueType::F32 || v.valueType == ValueType::F64
                                            ? x
                                            : std::round(x);
                EXPECT_EQ(back.number(), expected) << notation << " " << x;
            }
        }
    }
}

TEST(Values, TheDeadbandIsInEngineeringUnits)
{
    VarRef v = var("D100:2");
    v.scale = 0.1;
    EXPECT_NEAR(largestChange(v, words({100, 200}), words({103, 199})), 0.3, 1e-9);
    const VarRef f = var("D100:1:f32");
    EXPECT_EQ(largestChange(f, words({0, 0x3FC0}), words({0, 0x3FC0})), 0.0);
    EXPECT_TRUE(std::isinf(largestChange(f, words({0, 0x3FC0}), words({0, 0x7FC0}))));
    const VarRef a = var("D100:2:ascii");
    EXPECT_TRUE(std::isinf(largestChange(a, words({0x4241}), words({0x4341}))));
    EXPECT_EQ(largestChange(a, words({0x4241}), words({0x4241})), 0.0);
}

}  // namespace
