// The host feeds DataCom whatever has arrived so far: every proper prefix of
// a good reply must read as "not yet", and settling the reply must give the
// same result and image as feeding it whole.
#include "support/FakePlc.h"
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "include/ostrevan/ostrevan.h"

#include <gtest/gtest.h>

namespace {

using namespace ostrevan;

struct FeedCase {
    const char* name;
    int type;
    int start;
    int count;
    bool isWrite;
};

const FeedCase kFeedCases[] = {
    {"word read", 11, 100, 5, false},
    {"word read with DLE data", 11, 200, 3, false},
    {"bit read", 2, 64, 3, false},
    {"word write acknowledgement", 11, 300, 2, true},
    {"bit write acknowledgement", 2, 7, 1, true},
};

class Feed : public ::testing::TestWithParam<FeedCase> {
protected:
    ComInfo info{};
    FakePlc plc;

    void SetUp() override
    {
        info.blockWords = 64;
        info.retryLimit = 2;
        info.ownerTag = 1;
        plc.words[0xA8][100] = 0x1234;
        plc.words[0xA8][104] = 0x00FF;
        plc.words[0xA8][200] = 0x1010;  // every data byte needs doubling
        plc.words[0xA8][201] = 0x0310;  // data holding DLE ETX
        plc.words[0xA8][202] = 0x3031;
        plc.points[0x90][64] = plc.points[0x90][70] = plc.points[0x90][95] = true;
    }

    void queue(Ostrevan& d, const FeedCase& c)
    {
        d.SetComInfo(&info);
        PlcVar v;
        v.type = c.type;
        v.start = c.start;
        v.count = c.count;
        v.ownerTag = 1;
        v.isWrite = c.isWrite ? 1 : 0;
        if (c.isWrite) {
            v.data = QByteArray(2 * c.count, '\1');
            d.AddListWriteVar(&v, 1);
        } else {
            d.AddListOnceReadVar(&v, 1);
        }
    }

    static QByteArray image(Ostrevan& d, const FeedCase& c)
    {
        QByteArray out;
        const QString addr = QString::number(c.start, addressBase(c.type));
        d.GetRegisterData(c.type, &addr, &out, isBitType(c.type) ? 8 * c.count + 16 : c.count + 2);
        return out;
    }
};

TEST_P(Feed, EveryPrefixIsNotYetAndTheWholeSettlesAsWhenFedAtOnce)
{
    const FeedCase& c = GetParam();

    Ostrevan whole;
    queue(whole, c);
    ComPacket* wholeRequest = whole.ComCommunication();
    ASSERT_NE(wholeRequest, nullptr);
    const QByteArray reply = plc.answer(wholeRequest->frame);
    ASSERT_EQ(whole.DataCom(&reply, reply.size())->result, kSuccess);
    const int wholeStatus = whole.DataCom(&reply, wholeRequest->replyLen)->result;
    ASSERT_EQ(wholeStatus, kSuccess);

    Ostrevan split;
    queue(split, c);
    ComPacket* request = split.ComCommunication();
    for (int n = 1; n < reply.size(); ++n) {
        const QByteArray prefix = reply.left(n);
        ASSERT_EQ(split.DataCom(&prefix, n)->result, kNothingYet) << "prefix of " << n << " bytes";
        ASSERT_EQ(split.ComCommunication(), request) << "still pending after " << n << " bytes";
        ASSERT_EQ(request->replyLen, -1);
    }
    ASSERT_EQ(split.DataCom(&reply, reply.size())->result, kSuccess);
    EXPECT_EQ(request->replyLen, reply.size());
    EXPECT_EQ(DriverProbe(split).frameSeq, 0);
    EXPECT_EQ(split.DataCom(&reply, request->replyLen)->result, wholeStatus);
    EXPECT_EQ(image(split, c), image(whole, c));
    EXPECT_TRUE(DriverProbe(split).sendList.isEmpty());
    EXPECT_EQ(DriverProbe(split).frameSeq, DriverProbe(whole).frameSeq);
}

INSTANTIATE_TEST_SUITE_P(GoodReplies, Feed, ::testing::ValuesIn(kFeedCases),
                         [](const auto& row) {
                             std::string name = row.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A reply whose second half arrives late: the host times out on the prefix,
// and the stale rest arriving with the retry is not taken for its answer.
TEST(FeedLate, ATimedOutPrefixSettlesAsNoReplyAndIsTriedAgain)
{
    ComInfo info{};
    info.blockWords = 64;
    info.retryLimit = 1;
    info.ownerTag = 1;
    FakePlc plc;
    plc.words[0xA8][5] = 77;
    Ostrevan d;
    d.SetComInfo(&info);
    PlcVar v;
    v.type = 11;
    v.start = 5;
    v.count = 1;
    v.ownerTag = 1;
    d.AddListReadVar(&v);

    ComPacket* request = d.ComCommunication();
    const QByteArray reply = plc.answer(request->frame);
    const QByteArray head = reply.left(20);
    EXPECT_EQ(d.DataCom(&head, head.size())->result, kNothingYet);
    const QByteArray nothing;
    EXPECT_EQ(d.DataCom(&nothing, 0)->result, kNothingYet) << "the time-out is a retried failure";

    request = d.ComCommunication();
    const QByteArray tail = reply.mid(20);
    EXPECT_EQ(d.DataCom(&tail, tail.size())->result, kNothingYet) << "a stray tail is never complete";
    const QByteArray fresh = plc.answer(request->frame);
    EXPECT_EQ(d.DataCom(&fresh, fresh.size())->result, kSuccess);
    EXPECT_EQ(d.DataCom(&fresh, request->replyLen)->result, kSuccess);
    QByteArray out;
    const QString addr("5");
    d.GetRegisterData(11, &addr, &out, 1);
    EXPECT_EQ(std::uint8_t(out[0]), 77);
}

}  // namespace
