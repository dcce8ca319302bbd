// Memory files: keys in each device's own base, values as numbers, booleans
// or strings, loaded all or nothing; dumps load back as they were written.
#include "PlcSimulator.h"
#include "SimTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace plcsim;

namespace {

TEST(MemoryFile, KeysAreReadInEachDevicesBase)
{
    PlcSimulator sim{Options()};
    QString error;
    // An array fills consecutive devices from the key's number, so D100 with three values reaches
    // D102. "W1A0" is taken as hexadecimal 0x1A0, and keys match in lower case too. A string such
    // as "0x1234" is parsed as a number.
    ASSERT_TRUE(sim.loadMemoryJsonData(R"({"D100": [1, 2, 3], "M0": [1, 0, 1], "W1A0": 5,
                                          "SB3FF": true, "X1f": 1, "sw10": "0x1234",
                                          "TN511": -1, "Z9": 65535})",
                                       &error))
        << error.toStdString();
    EXPECT_EQ(sim.word(11, 100), 1);
    EXPECT_EQ(sim.word(11, 102), 3);
    EXPECT_TRUE(sim.point(2, 0));
    EXPECT_FALSE(sim.point(2, 1));
    EXPECT_TRUE(sim.point(2, 2));
    EXPECT_EQ(sim.word(12, 0x1A0), 5);
    EXPECT_TRUE(sim.point(8, 0x3FF));
    EXPECT_TRUE(sim.point(0, 0x1F));
    EXPECT_EQ(sim.word(13, 0x10), 0x1234);
    // A negative number is stored as its 16-bit two's complement, so -1 here and 65535 in Z9 give
    // the same word.
    EXPECT_EQ(sim.word(15, 511), 0xFFFF);
    EXPECT_EQ(sim.word(14, 9), 0xFFFF);
}

TEST(MemoryFile, AnyErrorLeavesMemoryUnchanged)
{
    // Most cases pair a valid D100 with one bad part, so a loader that stored values while still
    // checking could leave 7 behind. D11135 is the last word of D, so its second value has no
    // place to go.
    const char* bad[] = {
        R"({"D100": 7, "Q5": 1})",           // no such device
        R"({"D100": 7, "D11135": [1, 2]})",  // runs past the end of D
        R"({"D100": 7, "M0": [2]})",         // a point is 0 or 1
        R"({"D100": 7, "D0": 70000})",       // not a 16-bit word
        R"({"D100": 7, "D0": 1.5})",
        R"({"D100": 7, "X1G": 1})",          // X numbers are hexadecimal
        R"({"D100": 7, "D1A": 1})",          // D numbers are decimal
        R"([1, 2])",
        R"({"D100": 7,)",
    };
    for (const char* json : bad) {
        // A new simulator for each case keeps D100 at 0 unless this very load stored something.
        PlcSimulator sim{Options()};
        QString error;
        EXPECT_FALSE(sim.loadMemoryJsonData(json, &error)) << json;
        EXPECT_FALSE(error.isEmpty()) << json;
        EXPECT_EQ(sim.word(11, 100), 0) << json;
    }
}

TEST(MemoryFile, DumpLoadsBackAndCarriesCounters)
{
    PlcSimulator first{Options()};
    // Last devices of their areas: an array cut one short in the dump or the load would lose them.
    first.setWord(11, 11135, 0xBEEF);
    first.setWord(12, 0x7FF, 7);
    first.setPoint(10, 511, true);
    first.setPoint(1, 0x7FF, true);
    first.answer(simtest::hex("00"));  // a bad request, to be counted

    const QByteArray dump = first.dumpJson();
    const QJsonObject root = QJsonDocument::fromJson(dump).object();
    EXPECT_EQ(root.value("counters").toObject().value("badRequests").toInt(), 1);
    // Each area is dumped whole as one array under its first device, so the array size is the
    // area's capacity.
    EXPECT_EQ(root.value("memory").toObject().value("D0").toArray().size(), 11136);
    EXPECT_EQ(root.value("memory").toObject().value("SB0").toArray().size(), 1024);

    PlcSimulator second{Options()};
    QString error;
    // The dump goes back in unedited, so the loader must accept the map nested under "memory"
    // beside the counters, as well as the bare map used above.
    ASSERT_TRUE(second.loadMemoryJsonData(dump, &error)) << error.toStdString();
    EXPECT_EQ(second.word(11, 11135), 0xBEEF);
    EXPECT_EQ(second.word(12, 0x7FF), 7);
    EXPECT_TRUE(second.point(10, 511));
    EXPECT_TRUE(second.point(1, 0x7FF));
    EXPECT_FALSE(second.point(1, 0x7FE));
}

TEST(MemoryAccess, OutsideTheAreaReadsZeroAndIgnoresWrites)
{
    PlcSimulator sim{Options()};
    // Z9 is the last Z word, so 10 is the first number outside.
    sim.setWord(14, 10, 5);
    sim.setPoint(9, 512, true);
    sim.setWord(17, 0, 5);
    EXPECT_EQ(sim.word(14, 10), 0);
    EXPECT_FALSE(sim.point(9, 512));
    EXPECT_EQ(sim.word(17, 0), 0);
    EXPECT_EQ(sim.word(11, -1), 0);
}

}  // namespace
