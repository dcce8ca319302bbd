// Animated ranges: the devices a test or a benchmark wants changing on every
// read, so that every pass of a poller sees new values.
#include "PlcSimulator.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

using namespace plcsim;
using simtest::hex;
using simtest::kReadD100x5;

namespace {

// M3 x32, sequence 0x22: points from an unaligned start.
const QByteArray kReadM3x32 = hex(
    "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
    " 04 01 22 00 00 00 90 00 03 00 00 00 20 00 10 03 34 39");
// Compact word read of D100 x2.
const QByteArray kCompactReadD100x2 = hex("16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C");

TEST(AnimatedRange, ParsesDeviceAndCount)
{
    struct Good { const char* text; int type, start, count; };
    const Good good[] = {{"D0:10000", 11, 0, 10000}, {"W1A0", 12, 0x1A0, 1}, {"m0:64", 2, 0, 64},
                         {"SB3F0:16", 8, 0x3F0, 16}, {"D11135:1", 11, 11135, 1}};
    for (const Good& g : good) {
        AnimatedRange r;
        QString error;
        ASSERT_TRUE(parseAnimatedRange(QLatin1String(g.text), &r, &error)) << g.text << ": " << qPrintable(error);
        EXPECT_EQ(r.type, g.type) << g.text;
        EXPECT_EQ(r.start, g.start) << g.text;
        EXPECT_EQ(r.count, g.count) << g.text;
    }
    struct Bad { const char* text; const char* messagePart; };
    const Bad bad[] = {{"Q0:5", "want a device and a count"}, {"D0:0", "count must be"}, {"D0:x", "count must be"},
                       {"D0:5:6", "want a device"}, {"D11000:200", "runs past the end of D"}, {"", "want a device"}};
    for (const Bad& b : bad) {
        AnimatedRange r;
        QString error;
        EXPECT_FALSE(parseAnimatedRange(QLatin1String(b.text), &r, &error)) << b.text;
        EXPECT_TRUE(error.contains(QLatin1String(b.messagePart))) << b.text << " gave: " << qPrintable(error);
    }
}

// Reply data of the DLE word read D100 x5 as numbers.
std::vector<int> wordsOf(const QByteArray& reply)
{
    std::vector<int> out;
    for (int i = 0; i < 5; ++i)
        out.push_back(quint8(reply[40 + 2 * i]) | quint8(reply[41 + 2 * i]) << 8);
    return out;
}

TEST(AnimatedRange, EveryReadSeesTheWordsOfTheRangeOneHigher)
{
    Options o;
    o.animated = {{11, 102, 2}, {11, 0, 10}};  // D102, D103; and D0..D9, which this read does not touch
    PlcSimulator sim(o);
    for (int i = 0; i < 5; ++i)
        sim.setWord(11, 100 + i, quint16(10 * (i + 1)));
    EXPECT_EQ(wordsOf(sim.answer(kReadD100x5)), (std::vector<int>{10, 20, 31, 41, 50}));
    EXPECT_EQ(wordsOf(sim.answer(kReadD100x5)), (std::vector<int>{10, 20, 32, 42, 50}));
    EXPECT_EQ(sim.word(11, 0), 0);  // changes only when read
    EXPECT_EQ(sim.word(11, 104), 50);

    // The compact form animates the same way.
    const QByteArray compact = sim.answer(kCompactReadD100x2);
    EXPECT_EQ(quint8(compact[1]), 10);
    o.animated = {{11, 100, 10000}};
    PlcSimulator wide(o);
    EXPECT_EQ(quint8(wide.answer(kCompactReadD100x2)[1]), 1);
    EXPECT_EQ(quint8(wide.answer(kCompactReadD100x2)[5]), 2);
}

TEST(AnimatedRange, EveryReadSeesThePointsOfTheRangeToggled)
{
    Options o;
    o.animated = {{2, 0, 8}};  // M0..M7: the read from M3 covers M3..M7 of them
    PlcSimulator sim(o);
    const QByteArray first = sim.answer(kReadM3x32);
    EXPECT_EQ(quint8(first[40]), 0x1F);  // M3..M7 on, M8.. off
    EXPECT_EQ(quint8(first[41]), 0x00);
    EXPECT_EQ(quint8(sim.answer(kReadM3x32)[40]), 0x00);
    EXPECT_FALSE(sim.point(2, 2));
    EXPECT_FALSE(sim.point(2, 8));
}

// With nothing animated and no faults, answers are the same bytes however
// often a request comes.
TEST(AnimatedRange, NoneMeansRepliesRepeatExactly)
{
    PlcSimulator sim{Options()};
    sim.setWord(11, 100, 0x1234);
    const QByteArray once = sim.answer(kReadD100x5);
    EXPECT_EQ(sim.answer(kReadD100x5), once);
}

}  // namespace
