// The line model's byte counts against real frames: each request built by the
// driver library itself (loaded as the host loads it), each reply by the
// simulator's codec, both frame forms, with the doubled bytes the model knows
// about (device numbers, counts, given write data).
#include "loop/DriverApi.h"
#include "plan/LineModel.h"
#include "loop/Session.h"

#include "PlcSimulator.h"
#include "view/FrameDescribe.h"

#include <gtest/gtest.h>

using namespace host;

namespace {

constexpr int X = 0, M = 2, TS = 9, D = 11, W = 12;

struct Case {
    const char* name;
    FrameForm form;
    bool write;
    int type;
    int start;
    int count;           // read: 8-point groups or words, as the driver polls; write: points or words
    const char* data;    // write: the values' bytes, hex
    int request, reply;  // counted by hand from the frame layouts
};

const Case kCases[] = {
    {"word read", FrameForm::Dle, false, D, 100, 5, "", 50, 54},
    {"word read, number and count doubled (D4112 x16)", FrameForm::Dle, false, D, 0x1010, 16, "", 53, 76},
    {"word read, W110 x16: two doubled", FrameForm::Dle, false, W, 0x110, 16, "", 52, 76},
    {"bit read of one group: count field 16 doubled", FrameForm::Dle, false, M, 0, 1, "", 51, 46},
    {"bit read of X10 x16 groups: start doubled", FrameForm::Dle, false, X, 0x10, 16, "", 51, 60},
    {"bit read, odd groups read a whole word more", FrameForm::Dle, false, M, 64, 3, "", 50, 48},
    {"word read of 114 words", FrameForm::Dle, false, D, 0, 114, "", 50, 272},
    // 29 groups ending at M8191: asked from M7952 (0x1F10, doubled), 8 points early.
    {"bit read at the end of the area, asked 8 points early", FrameForm::Dle, false, M, 7960, 29, "", 51, 74},
    {"word write with doubled data", FrameForm::Dle, true, D, 200, 3, "3412 1000 FF10", 58, 44},
    {"word write of 16 words: count doubled", FrameForm::Dle, true, D, 0, 16, "", 83, 44},
    {"word write, data all 0x10", FrameForm::Dle, true, W, 0x100, 1, "1010", 54, 44},
    {"bit write, M272: number doubled", FrameForm::Dle, true, M, 272, 1, "01", 59, 44},
    {"bit write of a timer contact", FrameForm::Dle, true, TS, 5, 1, "00", 58, 44},
    {"compact word read", FrameForm::Compact, false, D, 100, 2, "", 22, 12},
    {"compact bit read", FrameForm::Compact, false, M, 16, 2, "", 22, 8},
    {"compact word write: no doubling", FrameForm::Compact, true, D, 0x1010, 2, "1010 1010", 26, 1},
    {"compact bit write", FrameForm::Compact, true, M, 5, 1, "01", 23, 1},
};

class LineModelFrames : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite()
    {
        QString error;
        ASSERT_TRUE(library().load(QStringLiteral(OSTREVAN_TEST_LIBRARY), &error)) << qPrintable(error);
    }
    static DriverLibrary& library()
    {
        static DriverLibrary lib;
        return lib;
    }
};

// Zero words hold no 0x10 except where a case says so.
QByteArray valuesFor(const Case& c)
{
    QByteArray data = QByteArray::fromHex(QByteArray(c.data).replace(' ', ""));
    const int want = isBitDevice(c.type) ? c.count : 2 * c.count;
    if (data.size() < want)
        data.append(QByteArray(want - data.size(), '\0'));
    return data;
}

TEST_P(LineModelFrames, CountsTheBytesOfRealFrames)
{
    const Case& c = GetParam();
    const DriverApi& api = library().api();
    ComInfo info{};
    info.blockWords = 114;
    info.retryLimit = 0;
    info.commMode = 2;
    info.ownerTag = 1;
    info.useCompactFrame = c.form == FrameForm::Compact ? 1 : 0;
    api.SetComInfo(&info);
    QList<HostVar> none;
    api.ReCreatReadVarList(&none);

    QByteArray data = valuesFor(c);
    if (c.write) {
        QString label = QStringLiteral("w"), addr = addressText(c.type, c.start);
        ASSERT_GT(api.SetRegisterData(&label, c.type, &addr, 0, &data, c.count, kWriteCaller, 1), 0);
    } else {
        PlcVar block;
        block.callerId = 0;
        block.requestId = -1;
        block.isWrite = 0;
        block.compactFlag = info.useCompactFrame;
        block.ownerTag = 1;
        block.type = c.type;
        block.start = c.start;
        block.count = c.count;
        ASSERT_EQ(api.AddListReadVar(&block), 1);
    }
    ComPacket* packet = api.ComCommunication();
    ASSERT_NE(packet, nullptr);
    const QByteArray frame = packet->frame;

    plcsim::PlcSimulator sim{plcsim::Options{}};
    QByteArray reply = sim.answer(frame);
    ASSERT_FALSE(reply.isEmpty()) << "the simulator did not take the frame";

    const ExchangeBytes model = c.write ? writeExchangeBytes(c.form, c.type, c.start, c.count, &data)
                                        : readExchangeBytes(c.form, c.type, c.start, c.count);
    EXPECT_EQ(frame.size(), c.request);
    EXPECT_EQ(reply.size(), c.reply);
    EXPECT_EQ(model.request, frame.size()) << "request " << frame.toHex(' ').constData();
    EXPECT_EQ(model.reply, reply.size()) << "reply " << reply.toHex(' ').constData();

    // Settle the exchange so that nothing is left for the next case.
    const bool lengthKnown = packet->replyLen >= 0;
    PlcVar* done = api.DataCom(&reply, lengthKnown ? packet->replyLen : reply.size());
    if (!lengthKnown && done && done->result == 1)  // complete: now settle it
        done = api.DataCom(&reply, packet->replyLen);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(isSuccessStatus(done->result)) << "status " << done->result;
    api.ReCreatReadVarList(&none);
}

INSTANTIATE_TEST_SUITE_P(Frames, LineModelFrames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// A word write's data are counted doubled only when the model is given them.
TEST(LineModel, UnknownWriteDataCountOnce)
{
    const QByteArray data = QByteArray::fromHex("1010");
    EXPECT_EQ(writeExchangeBytes(FrameForm::Dle, D, 0, 1).request, 52);
    EXPECT_EQ(writeExchangeBytes(FrameForm::Dle, D, 0, 1, &data).request, 54);
}

TEST(LineModel, WireTimeFollowsTheCharacterFormat)
{
    SerialSettings s;
    EXPECT_EQ(bitsPerCharacter(s), 10);  // 8N1
    s.parity = Parity::Even;
    EXPECT_EQ(bitsPerCharacter(s), 11);  // 8E1
    s.stopBits = 2;
    s.dataBits = 7;
    EXPECT_EQ(bitsPerCharacter(s), 11);  // 7E2
    s = SerialSettings{};
    s.baud = 9600;
    s.parity = Parity::Even;
    const LineTiming t = LineTiming::of(s);
    EXPECT_DOUBLE_EQ(t.seconds(96), 96 * 11 / 9600.0);

    PassCost pass;
    pass.add({50, 244});
    pass.add({50, 244});
    EXPECT_EQ(pass.bytes(), 588);
    EXPECT_DOUBLE_EQ(pass.seconds(t, 0.002), 588 * 11 / 9600.0 + 2 * 0.002);
}

}  // namespace
