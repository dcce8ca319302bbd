// Faults of the plain design that the driver mends: each case stages the
// fault and asserts what the host would otherwise have seen go wrong.
#include "support/LoopFixture.h"

#include <string>
#include <vector>

#include <climits>

using namespace ostrevan;

namespace {

class LoopFaults : public Loop {};

// A reply without data (a PLC's error answer) must not land its DLE ETX and
// check characters in the image as device values.
TEST_F(LoopFaults, AShortReplyStoresNothingOfItsTail)
{
    driver.image.WriteLocalRegister([] {
        PlcVar v;
        v.type = 11;
        v.start = 100;
        v.count = 5;
        v.data = le16({1, 2, 3, 4, 5});
        return v;
    }());
    poll({{11, "100", 5}});
    EXPECT_EQ(settle(FakePlc::reply({})), Named{kSuccess}) << "judged only by frame and check code";
    EXPECT_EQ(words("100", 5), (std::vector<int>{1, 2, 3, 4, 5}));
}

// A one-shot request must always hear its end, also when the purge removes
// it or it failed on an entry other than its last.
TEST_F(LoopFaults, EveryPurgedOneShotRequestGetsOneFailureCallback)
{
    info.retryLimit = 0;
    info.blockWords = 2;
    once(11, "0", 6, 1, 1);    // three entries of request (1, 1): the first fails
    once(11, "100", 1, 2, 2);  // request (2, 2), queued behind
    once(11, "200", 3, 3, 3);  // two entries of request (3, 3)
    PlcVar stranger;
    stranger.type = 11;
    stranger.addrText = "300";
    stranger.count = 1;
    stranger.callerId = 4;
    stranger.requestId = 4;
    stranger.ownerTag = 8;      // another owner's: not ours to report
    ::AddListOnceReadVar(&stranger, 0);
    ASSERT_EQ(driver.lists.onceList().size(), 7);

    EXPECT_EQ(silence(), Named{kNoReply + 1}) << "caller 1's request failed";
    EXPECT_TRUE(driver.lists.onceList().isEmpty());
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 1, 1, kOutcomeFailed},
                                                          {99, 2, 2, kOutcomeFailed},
                                                          {99, 3, 3, kOutcomeFailed}}));
}

TEST_F(LoopFaults, PurgeInMultiStationModeReportsOnlyRequestsItEnded)
{
    info.retryLimit = 0;
    info.multiStation = 1;
    once(11, "0", 1, 1, 1, 3);
    once(11, "10", 1, 2, 2, 3);
    once(11, "20", 1, 5, 5, 4);
    EXPECT_EQ(silence(), Named{kNoReply + 1});
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 1, 1, kOutcomeFailed},
                                                          {99, 2, 2, kOutcomeFailed}}));
    ASSERT_EQ(driver.lists.onceList().size(), 1);
}

struct Unframeable {
    const char* name;
    int type;
    int start;
    int count;
    int dataBytes;
};

// An entry no frame can carry leaves the head of its queue instead of
// stalling it; the entry behind it is served next.
TEST_F(LoopFaults, UnframeableWritesLeaveTheQueue)
{
    const Unframeable cases[] = {
        {"X is never written", 0, 5, 1, 1},
        {"unknown type", 17, 5, 1, 1},
        {"negative type", -1, 5, 1, 1},
        {"data shorter than the words", 11, 5, 3, 5},
        {"more words than one frame", 11, 5, 115, 230},
        {"negative word count", 11, 5, -1, 0},
        {"negative device number", 11, -1, 1, 2},
        {"word write past 16 bits", 11, 65535, 2, 4},
        {"bit write past 16 bits", 2, 65536, 1, 1},
    };
    for (const Unframeable& c : cases) {
        SCOPED_TRACE(c.name);
        PlcVar bad;
        bad.isWrite = 1;
        bad.ownerTag = 1;
        bad.type = c.type;
        bad.start = c.start;
        bad.count = c.count;
        bad.data = QByteArray(c.dataBytes, '\1');
        ::AddListWriteVar(&bad, 1);
        write(11, "40", le16({0x4242}), 1);
        const int burst = driver.writeBurst;

        EXPECT_EQ(::ComCommunication(), nullptr);
        EXPECT_EQ(driver.writeBurst, burst + 1);
        ASSERT_EQ(driver.lists.writeList().size(), 1);
        EXPECT_EQ(exchange(), Named{kSuccess}) << "the write behind it goes out";
        EXPECT_TRUE(driver.lists.writeList().isEmpty());
        driver.writeBurst = 0;
    }
    ASSERT_EQ(plc.writes.size(), std::size(cases));
    for (const auto& w : plc.writes)
        EXPECT_EQ(w.start, 40);
}

TEST_F(LoopFaults, AnUnframeableXWriteStillShowsInTheImage)
{
    PlcVar x;
    x.isWrite = 1;
    x.type = 0;
    x.start = 3;
    x.count = 1;
    x.data = QByteArray(1, '\1');
    ::AddListWriteVar(&x, 1);
    EXPECT_EQ(::ComCommunication(), nullptr);
    EXPECT_EQ(read(0, "3", 1), QByteArray(1, '\1'));
}

TEST_F(LoopFaults, AnUnframeableOneShotReadEndsWithAFailureCallback)
{
    PlcVar bad;
    bad.type = 40;
    bad.count = 1;
    bad.callerId = 6;
    bad.requestId = 9;
    bad.ownerTag = 1;
    ::AddListOnceReadVar(&bad, 1);
    EXPECT_EQ(::ComCommunication(), nullptr);
    EXPECT_TRUE(driver.lists.onceList().isEmpty());
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 6, 9, kOutcomeFailed}}));
}

TEST_F(LoopFaults, AnUnframeableCyclicBlockDoesNotHaltTheRotation)
{
    PlcVar bad;
    bad.type = 20;
    bad.count = 1;
    ::AddListReadVar(&bad);
    PlcVar good;
    good.type = 11;
    good.start = 7;
    good.count = 1;
    ::AddListReadVar(&good);
    EXPECT_EQ(::ComCommunication(), nullptr);
    EXPECT_EQ(driver.lists.readList().last().type, 20);
    ComPacket* next = ::ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.start, 7);
}

// A typo in an address must not write device 0 of a running machine.
TEST_F(LoopFaults, AWriteToATextThatIsNotANumberIsRefused)
{
    const char* const texts[] = {"12x", "", "0x10", "1F"};
    for (int mode : {2, 1}) {
        info.commMode = mode;
        for (const char* text : texts) {
            SCOPED_TRACE(text);
            EXPECT_EQ(write(11, text, le16({0x5555}), 1), 0);
            EXPECT_TRUE(driver.lists.writeList().isEmpty());
            EXPECT_EQ(words("0", 1), std::vector<int>{0});
        }
    }
    EXPECT_EQ(::PLCAddressChangeIntef(11, "12x"), 0) << "reads keep the old rule";
}

TEST_F(LoopFaults, WordWritesAreCutSoEveryPieceFitsAFrame)
{
    struct Case {
        int blockWords;
        int count;
        std::vector<int> pieces;
    };
    const Case cases[] = {
        {200, 230, {114, 114, 2}},
        {64, 130, {64, 64, 2}},
        {0, 3, {1, 1, 1}},
        {-5, 2, {1, 1}},
        {8, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockWords);
        ostrevan::WorkLists::Held(driver.lists).writeList().clear();
        info.blockWords = c.blockWords;
        const int queued = write(11, "1000", QByteArray(), c.count);
        std::vector<int> pieces;
        for (const PlcVar& piece : driver.lists.writeList())
            pieces.push_back(piece.count);
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(queued, int(c.pieces.size()));
    }
}

// D70000 sent as its low 16 bits would write D4464.
TEST_F(LoopFaults, AWriteBeyondSixteenBitDeviceNumbersNeverReachesAnotherDevice)
{
    EXPECT_EQ(write(11, "70000", le16({0x0BAD}), 1), 1);
    EXPECT_EQ(::ComCommunication(), nullptr);
    EXPECT_TRUE(driver.lists.writeList().isEmpty());
    EXPECT_TRUE(plc.writes.empty());
}

TEST_F(LoopFaults, ReplyDataPastTheAreaAreDropped)
{
    for (int k = 0; k < 10; ++k)
        plc.words[0xA8][11130 + k] = std::uint16_t(k + 1);
    once(11, "11130", 10, 1, 1);
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(words("11130", 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 0, 0}));
    QString label, zero("0");
    QByteArray w;
    ::GetRegisterData(&label, 12, &zero, 0, &w, 4);
    EXPECT_EQ(w, QByteArray(8, '\0')) << "the next area is untouched";
}

}  // namespace

namespace {

using LoopFaultsMore = LoopFaults;

// The purge after a give-up takes the failed request's station, not that of
// whatever entry was retired last (here a cyclic block whose list a rebuild
// emptied while it was pending, so nothing is retired).
TEST_F(LoopFaultsMore, PurgeUsesTheFailedRequestsStation)
{
    info.retryLimit = 0;
    info.multiStation = 1;
    info.defaultStation = 3;
    write(11, "10", le16({1}), 1, 5);
    EXPECT_EQ(exchange(), Named{kSuccess});
    ASSERT_EQ(driver.doneVar.station, 5);

    poll({{11, "0", 1}});
    ASSERT_NE(::ComCommunication(), nullptr);
    poll({});
    write(11, "20", le16({2}), 1, 3);
    write(11, "30", le16({3}), 1, 5);
    EXPECT_EQ(silence(), Named{kNoReply});
    ASSERT_EQ(driver.lists.writeList().size(), 1);
    EXPECT_EQ(driver.lists.writeList().first().station, 5);
}

// A long run of compact writes never resets the success count; it must not
// wrap into a negative count that no entry would ever be retired at.
TEST_F(LoopFaultsMore, TheSuccessCountDoesNotWrap)
{
    info.useCompactFrame = 1;
    info.successNeeded = 1;
    info.successCount = INT_MAX;
    write(11, "50", le16({1}), 1);
    write(11, "52", le16({2}), 1);
    ::ComCommunication();
    QByteArray ack(1, '\x06');
    EXPECT_EQ(Named{::DataCom(&ack, 1)->result}, Named{kSuccess});
    EXPECT_EQ(info.successCount, INT_MAX);
    EXPECT_EQ(driver.lists.writeList().size(), 1) << "the acknowledged write is retired";
}

// Settling judges the reply it is handed. The check code length completion
// summed is taken again only for the very bytes it judged; other bytes of the
// same length, or the host's own memory changed beneath a raw byte array,
// are judged afresh.
TEST_F(LoopFaults, SettlingJudgesTheBytesItIsHanded)
{
    info.retryLimit = 0;
    plc.words[0xA8][0] = 0x1234;
    ASSERT_EQ(poll({{11, "0", 1}}), 1);
    const int dataAt = 40;
    for (const char* how : {"another byte array", "raw memory changed"}) {
        SCOPED_TRACE(how);
        const QByteArray good = plc.answer(::ComCommunication()->frame);
        QByteArray spoilt = good;
        spoilt[dataAt] = char(spoilt.at(dataAt) ^ 0x01);
        std::vector<char> memory(good.constData(), good.constData() + good.size());
        if (std::string(how) == "another byte array") {
            QByteArray fed = good;
            ASSERT_EQ(::DataCom(&fed, fed.size())->result, kSuccess);
            EXPECT_EQ(Named{::DataCom(&spoilt, spoilt.size())->result}, Named{kBadReply});
        } else {
            QByteArray raw = QByteArray::fromRawData(memory.data(), int(memory.size()));
            ASSERT_EQ(::DataCom(&raw, raw.size())->result, kSuccess);
            memory[dataAt] = spoilt.at(dataAt);
            EXPECT_EQ(Named{::DataCom(&raw, raw.size())->result}, Named{kBadReply});
        }
        EXPECT_EQ(words("0", 1), std::vector<int>{0}) << "nothing stored";
    }
}

}  // namespace
