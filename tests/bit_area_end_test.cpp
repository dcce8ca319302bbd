// The last points of a bit area. A DLE-framed bit read asks whole 16-point
// words, so an odd number of groups ending at the area's end would ask 8
// points past it, which the PLC refuses every time: such a read is asked
// from 8 points earlier, and its data still land at their own points.
#include "support/LoopFixture.h"

#include "common/Devices.h"

#include <string>

using namespace ostrevan;

namespace {

// A 16-bit field of a request at its position in the un-doubled frame.
int field16(const QByteArray& frame, int at)
{
    const QByteArray p = FakePlc::payloadOf(frame);
    return std::uint8_t(p[at - 2]) | std::uint8_t(p[at - 1]) << 8;
}

// Device numbers as the host writes them for the type.
std::string addressText(int type, int number)
{
    return QString::number(number, addressBase(type)).toStdString();
}

// Every bit area: the last group, polled, stored at the last 8 points.
TEST_F(Loop, TheLastGroupOfEveryBitAreaIsRead)
{
    for (int type = 0; type < kFirstWordType; ++type) {
        const int points = kDevices[type].capacity;
        const int code = kDevices[type].code;
        SCOPED_TRACE(kDevices[type].name);
        plc.points.clear();
        for (int n = points - 16; n < points; ++n)
            plc.points[code][n] = (n * 7 + type) % 3 == 0;
        const std::string addr = addressText(type, points - 8);
        ASSERT_EQ(poll({{type, addr.c_str(), 8}}), 1);

        ComPacket* request = ::ComCommunication();
        ASSERT_NE(request, nullptr);
        const QByteArray& frame = request->frame;
        EXPECT_EQ(field16(frame, 40), points - 16) << "asked from 8 points earlier";
        EXPECT_EQ(field16(frame, 44), 16) << "one 16-point word, as before";
        EXPECT_EQ(request->var.start, points - 16);
        EXPECT_EQ(request->var.count, 2);
        EXPECT_EQ(request->dataBytes, 2);
        ASSERT_EQ(settle(plc.answer(frame)), Named{kSuccess});

        EXPECT_EQ(driver.doneVar.start, points - 8) << "the result names the block polled";
        EXPECT_EQ(driver.doneVar.count, 1);
        EXPECT_EQ(driver.lists.readList().first().start, points - 8) << "the block itself stays";
        const std::string first = addressText(type, points - 16);
        const QByteArray image = read(type, first.c_str(), 16);
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(image.at(k) == 1, plc.points[code][points - 16 + k]) << "point " << points - 16 + k;
    }
}

struct AskCase {
    const char* name;
    int type;
    int start;
    int groups;
    int askedStart;   // the frame's start field
    int askedPoints;  // the frame's count field
    int recordStart;
    int recordCount;
};

// M has 8192 points, TS 512, X 0x800.
const AskCase kAskCases[] = {
    {"M8184, one group", 2, 8184, 1, 8176, 16, 8176, 2},
    {"M8168, three groups", 2, 8168, 3, 8160, 32, 8160, 4},
    {"M8176, two groups: fits", 2, 8176, 2, 8176, 16, 8176, 2},
    {"M8176, one group: fits", 2, 8176, 1, 8176, 16, 8176, 1},
    {"M8185, one group, unaligned", 2, 8185, 1, 8185, 16, 8185, 1},
    {"M8183, one group, unaligned", 2, 8183, 1, 8175, 16, 8175, 2},
    {"TS504, one group", 9, 504, 1, 496, 16, 496, 2},
    {"X7F8, one group", 0, 0x7F8, 1, 0x7F0, 16, 0x7F0, 2},
    {"M8192, past the area: as asked", 2, 8192, 1, 8192, 16, 8192, 1},
    {"M0, one group", 2, 0, 1, 0, 16, 0, 1},
};

TEST_F(Loop, AReadRunningPastTheAreaIsAskedEarlier)
{
    for (const AskCase& c : kAskCases) {
        SCOPED_TRACE(c.name);
        PlcVar block;
        block.type = c.type;
        block.start = c.start;
        block.count = c.groups;
        block.ownerTag = info.ownerTag;
        poll({});
        ASSERT_EQ(::AddListReadVar(&block), 1);
        ComPacket* request = ::ComCommunication();
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(field16(request->frame, 40), c.askedStart);
        EXPECT_EQ(field16(request->frame, 44), c.askedPoints);
        EXPECT_EQ(request->var.start, c.recordStart);
        EXPECT_EQ(request->var.count, c.recordCount);
        EXPECT_EQ(settle(plc.answer(request->frame)), Named{kSuccess});
        EXPECT_EQ(driver.doneVar.start, c.start);
        EXPECT_EQ(driver.doneVar.count, c.groups);
    }
}

// One-shot reads are built by the same builder.
TEST_F(Loop, AOneShotReadOfTheLastPointsIsAskedEarlier)
{
    plc.points[0x90][8191] = true;
    ASSERT_EQ(once(2, "8190", 2, 4, 1), 1);
    ComPacket* request = ::ComCommunication();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(field16(request->frame, 40), 8176);
    ASSERT_EQ(settle(plc.answer(request->frame)), Named{kSuccess});
    EXPECT_EQ(read(2, "8190", 2), QByteArray("\x00\x01", 2));
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 4, 1, kOutcomeDone}}));
}

TEST_F(Loop, CompactFramesAskTheBlockAsItIs)
{
    info.useCompactFrame = 1;
    PlcVar block;
    block.type = 2;
    block.start = 8184;
    block.count = 1;
    ASSERT_EQ(::AddListReadVar(&block), 1);
    ComPacket* request = ::ComCommunication();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->var.start, 8184);
    EXPECT_EQ(request->var.count, 1);
}

}  // namespace
