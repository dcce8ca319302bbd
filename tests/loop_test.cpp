// The communication loop end to end through the exports: polling, writes,
// one-shot reads, status codes, the sequence byte, retries, purges, bursts.
#include "support/LoopFixture.h"

using namespace ostrevan;

namespace {

TEST_F(Loop, CyclicWordReadLandsInTheImage)
{
    for (int k = 0; k < 5; ++k)
        plc.words[0xA8][100 + k] = std::uint16_t(10 * (k + 1));
    ASSERT_EQ(poll({{11, "100", 5}}), 1);

    ComPacket* request = ::ComCommunication();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(driver.curListKind, kCyclicList);
    EXPECT_EQ(request->frameLen, 50);
    EXPECT_EQ(request->replyLen, -1);
    EXPECT_EQ(request->dataOffset, 40);
    EXPECT_EQ(request->dataBytes, 10);
    EXPECT_EQ(::ComCommunication(), request) << "a pending request is handed out again";

    QByteArray reply = plc.answer(request->frame);
    EXPECT_EQ(::DataCom(&reply, reply.size())->result, kSuccess);
    EXPECT_EQ(request->replyLen, 54);
    EXPECT_EQ(driver.frameSeq, 0) << "length completion settles nothing";
    PlcVar* done = ::DataCom(&reply, request->replyLen);
    EXPECT_EQ(Named{done->result}, Named{kSuccess});
    EXPECT_EQ(done->type, 11);
    EXPECT_EQ(done->start, 100);
    EXPECT_EQ(driver.frameSeq, 1);
    EXPECT_TRUE(driver.sendList.isEmpty());
    EXPECT_EQ(words("100", 5), (std::vector<int>{10, 20, 30, 40, 50}));
}

TEST_F(Loop, BitVariablesArePolledByTheGroup)
{
    plc.points[0x90][5] = true;
    plc.points[0x90][17] = true;
    plc.points[0x90][22] = true;
    plc.points[0x90][31] = true;  // beyond the variable, inside the 16-point word read
    ASSERT_EQ(poll({{2, "3", 20}}), 1);  // M3..M22: block M0, 3 groups
    ASSERT_EQ(exchange(), Named{kSuccess});
    QByteArray expected(20, '\0');
    expected[5 - 3] = 1;
    expected[17 - 3] = 1;
    expected[22 - 3] = 1;
    EXPECT_EQ(read(2, "3", 20), expected);
    EXPECT_EQ(read(2, "31", 1), QByteArray(1, '\1')) << "the odd group's partner word is stored too";
}

TEST_F(Loop, WritesReachThePlc)
{
    EXPECT_EQ(write(11, "200", le16({0x1234, 0x0010, 0x10FF}), 3), 1);
    EXPECT_EQ(write(2, "5", QByteArray(1, '\1'), 1), 2);
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(plc.words[0xA8][200], 0x1234);
    EXPECT_EQ(plc.words[0xA8][201], 0x0010);
    EXPECT_EQ(plc.words[0xA8][202], 0x10FF);
    EXPECT_TRUE(plc.points[0x90][5]);
    EXPECT_TRUE(driver.lists.writeList().isEmpty());
    EXPECT_EQ(words("200", 1), std::vector<int>{0x1234}) << "mirrored into the image";
}

TEST_F(Loop, RetiredWriteIsReportedInTheResultRecord)
{
    write(11, "300", le16({7}), 1, 0, 4, 55);
    ::ComCommunication();
    PlcVar* done = nullptr;
    {
        ComPacket* request = ::ComCommunication();
        QByteArray reply = plc.answer(request->frame);
        ::DataCom(&reply, reply.size());
        done = ::DataCom(&reply, request->replyLen);
    }
    EXPECT_EQ(done->result, kSuccess);
    EXPECT_EQ(done->isWrite, 1);
    EXPECT_EQ(done->callerId, 4);
    EXPECT_EQ(done->requestId, 55);
    EXPECT_TRUE(done->data.isEmpty()) << "the result record carries no data";
}

TEST_F(Loop, OneShotReadGivesOneCallbackWhenItsLastPieceIsDone)
{
    info.blockWords = 4;
    for (int k = 0; k < 10; ++k)
        plc.words[0xA8][300 + k] = std::uint16_t(k + 1);
    ASSERT_EQ(once(11, "300", 10, 3, 77), 3);  // pieces of 4, 4, 2
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_TRUE(callbackCalls().empty());
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 3, 77, kOutcomeDone}}));
    EXPECT_EQ(words("300", 10), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The status of one settled exchange, own and foreign, with the caller offset.
TEST_F(Loop, StatusCodes)
{
    enum Fault { None, BadCheck, Nothing, ShortLength };
    struct Case {
        const char* name;
        Fault fault;
        int callerId;
        bool foreign;
        int expected;
    };
    const Case cases[] = {
        {"good reply", None, 0, false, 1},
        {"good foreign reply", None, 0, true, 100},
        {"bad check", BadCheck, 0, false, 11},
        {"bad check, caller 5", BadCheck, 5, false, 16},
        {"bad check, caller 11", BadCheck, 11, false, 22},
        {"bad check, caller 12", BadCheck, 12, false, 11},
        {"bad check, caller -1", BadCheck, -1, false, 11},
        {"bad check, foreign, caller 3", BadCheck, 3, true, 114},
        {"nothing received", Nothing, 0, false, 41},
        {"nothing received, caller 2", Nothing, 2, false, 43},
        {"nothing received, foreign", Nothing, 0, true, 141},
        {"length differs", ShortLength, 0, false, 71},
        {"length differs, caller 7", ShortLength, 7, false, 78},
        {"length differs, foreign", ShortLength, 1, true, 172},
    };
    info.retryLimit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info.ownerTag = 1;
        driver.onceBurst = 0;
        PlcVar entry;
        entry.type = 11;
        entry.addrText = "0";
        entry.count = 1;
        entry.callerId = c.callerId;
        entry.requestId = 1;
        entry.ownerTag = 1;
        ASSERT_GT(::AddListOnceReadVar(&entry, 1), 0);
        ComPacket* request = ::ComCommunication();
        ASSERT_NE(request, nullptr);
        if (c.foreign)
            info.ownerTag = 2;
        QByteArray reply = plc.answer(request->frame);
        ASSERT_EQ(::DataCom(&reply, reply.size())->result, kSuccess);
        int len = request->replyLen;
        if (c.fault == BadCheck)
            reply[len - 1] = char(reply[len - 1] ^ 1);
        if (c.fault == Nothing)
            len = 0;
        if (c.fault == ShortLength)
            len -= 1;
        EXPECT_EQ(Named{::DataCom(&reply, len)->result}, Named{c.expected});
        EXPECT_TRUE(driver.lists.onceList().isEmpty());
    }
}

TEST_F(Loop, FrameSequenceSkips16AndWrapsTo1)
{
    const std::pair<int, int> steps[] = {{0, 1}, {14, 15}, {15, 17}, {16, 17}, {254, 255}, {255, 1}};
    ASSERT_EQ(poll({{11, "0", 1}}), 1);
    for (const auto& step : steps) {
        driver.frameSeq = step.first;
        ComPacket* request = ::ComCommunication();
        const int seqAt = 34;
        EXPECT_EQ(std::uint8_t(request->frame[seqAt]), step.first & 0xFF);
        silence();  // failures advance it too
        EXPECT_EQ(driver.frameSeq, step.second) << "after " << step.first;
    }
}

// A request is tried retryLimit + 1 times in a row, then given up: retired,
// with both queues purged and the read list kept.
TEST_F(Loop, RetriesThenGiveUpAndPurge)
{
    for (int limit = 0; limit <= 2; ++limit) {
        SCOPED_TRACE(limit);
        info.retryLimit = limit;
        ASSERT_EQ(poll({{11, "0", 1}, {11, "500", 1}}), 2);
        write(11, "10", le16({1}), 1);
        write(11, "12", le16({2}), 1);
        once(11, "20", 1, 1, 1);
        std::vector<int> statuses;
        std::vector<int> starts;
        for (int i = 0; i <= limit; ++i) {
            starts.push_back(::ComCommunication()->var.start);
            statuses.push_back(silence().status);
        }
        std::vector<int> expected(limit, kNothingYet);
        expected.push_back(kNoReply);
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(starts, std::vector<int>(limit + 1, 10)) << "the same write every time";
        EXPECT_EQ(info.retryCount, 0);
        EXPECT_EQ(driver.commError.load(), 1);
        EXPECT_EQ(driver.doneVar.start, 10);
        EXPECT_TRUE(driver.lists.writeList().isEmpty());
        EXPECT_TRUE(driver.lists.onceList().isEmpty());
        EXPECT_EQ(driver.lists.readList().size(), 2);
        driver.writeBurst = driver.onceBurst = 0;
    }
}

TEST_F(Loop, AGivenUpCyclicBlockMovesToTheEnd)
{
    info.retryLimit = 0;
    ASSERT_EQ(poll({{11, "0", 1}, {11, "500", 1}}), 2);
    EXPECT_EQ(silence(), Named{kNoReply});
    ASSERT_EQ(driver.lists.readList().size(), 2);
    EXPECT_EQ(driver.lists.readList().first().start, 500);
    EXPECT_EQ(driver.lists.readList().last().start, 0);
}

TEST_F(Loop, ASuccessEndsTheRunOfFailures)
{
    info.retryLimit = 1;
    ASSERT_EQ(poll({{11, "0", 1}, {11, "500", 1}}), 2);
    EXPECT_EQ(silence(), Named{kNothingYet});
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_EQ(silence(), Named{kNothingYet}) << "the next request is tried again, not given up";
    EXPECT_EQ(silence(), Named{kNoReply});
}

TEST_F(Loop, PurgeInSingleStationModeEmptiesBothQueues)
{
    info.retryLimit = 0;
    info.defaultStation = 3;
    for (int i = 0; i < 3; ++i)
        write(11, "10", le16({i}), 1, 0);
    write(2, "1", QByteArray(1, '\1'), 1);
    once(11, "20", 1, 2, 1);
    poll({{11, "0", 1}});
    EXPECT_EQ(silence(), Named{kNoReply});
    EXPECT_TRUE(driver.lists.writeList().isEmpty());
    EXPECT_TRUE(driver.lists.onceList().isEmpty());
    EXPECT_EQ(driver.lists.readList().size(), 1);
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 2, 1, kOutcomeFailed}}));
}

TEST_F(Loop, PurgeInMultiStationModeRemovesOnlyTheFailedStation)
{
    info.retryLimit = 0;
    info.multiStation = 1;
    write(11, "10", le16({1}), 1, 3);   // the head, to fail
    write(11, "11", le16({2}), 1, 1);
    write(11, "12", le16({3}), 1, 3);
    write(11, "13", le16({4}), 1, 2);
    once(11, "20", 1, 5, 1, 3);
    once(11, "21", 1, 6, 1, 2);
    EXPECT_EQ(silence(), Named{kNoReply});
    ASSERT_EQ(driver.lists.writeList().size(), 2);
    EXPECT_EQ(driver.lists.writeList().at(0).start, 11);
    EXPECT_EQ(driver.lists.writeList().at(1).start, 13);
    ASSERT_EQ(driver.lists.onceList().size(), 1);
    EXPECT_EQ(driver.lists.onceList().at(0).station, 2);
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 5, 1, kOutcomeFailed}}));
}

TEST_F(Loop, BurstsOfFiveWritesFiveOneShotsOneCyclicBlock)
{
    poll({{11, "0", 1}, {11, "500", 1}});
    for (int i = 0; i < 7; ++i)
        write(11, QByteArray::number(100 + 2 * i).constData(), le16({i}), 1);
    for (int i = 0; i < 7; ++i)
        once(11, QByteArray::number(200 + 2 * i).constData(), 1, 1, i);
    const std::vector<int> expected = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 1, 1, 2, 2, 0, 0};
    EXPECT_EQ(kinds(int(expected.size())), expected);
}

TEST_F(Loop, SevenWritesAndTheReadList)
{
    poll({{11, "0", 1}});
    for (int i = 0; i < 7; ++i)
        write(11, QByteArray::number(100 + 2 * i).constData(), le16({i}), 1);
    EXPECT_EQ(kinds(8), (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 1}));
    EXPECT_EQ(plc.writes.size(), 7u);
}

TEST_F(Loop, NothingToSendClosesTheCycle)
{
    driver.writeBurst = 3;
    driver.onceBurst = 2;
    EXPECT_EQ(::ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(driver.writeBurst, 0);
    EXPECT_EQ(driver.onceBurst, 0);
    EXPECT_TRUE(driver.sendList.isEmpty());
}

TEST_F(Loop, CycleDoneAfterOneMoreSuccessThanBlocks)
{
    poll({{11, "0", 1}, {11, "500", 1}});
    EXPECT_EQ(info.cycleDone, 0);
    exchange();
    exchange();
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(driver.cycleCount.load(), 2);
    exchange();
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(driver.cycleCount.load(), 0);
}

TEST_F(Loop, ForeignReplyToAOneShotIsJudgedNotStored)
{
    plc.words[0xA8][40] = 1234;
    poll({{11, "0", 1}});
    once(11, "40", 1, 1, 1);
    ::ComCommunication();
    info.ownerTag = 7;
    EXPECT_EQ(exchange(), Named{kForeignSuccess});
    EXPECT_TRUE(driver.lists.onceList().isEmpty());
    EXPECT_TRUE(callbackCalls().empty());
    EXPECT_EQ(words("40", 1), std::vector<int>{0});
    EXPECT_EQ(driver.cycleCount.load(), 0);
}

TEST_F(Loop, NoCallbackRegisteredRetiresSilently)
{
    ::RegistCallBackFuncIntf(nullptr, 0);
    once(11, "40", 1, 1, 1);
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_TRUE(driver.lists.onceList().isEmpty());
    EXPECT_TRUE(callbackCalls().empty());
}

TEST_F(Loop, NoPendingRequestChangesNothing)
{
    QByteArray reply("junk");
    EXPECT_EQ(::DataCom(&reply, 4), nullptr);
    EXPECT_EQ(driver.frameSeq, 0);
    EXPECT_EQ(driver.doneVar.result, 0);
}

TEST_F(Loop, SwitchingToCompactAffectsOnlyTheNextRequest)
{
    poll({{11, "0", 1}});
    ComPacket* pending = ::ComCommunication();
    ASSERT_EQ(pending->replyLen, -1);
    info.useCompactFrame = 1;
    EXPECT_EQ(::ComCommunication(), pending);
    EXPECT_EQ(pending->replyLen, -1) << "a pending request is not rebuilt";
}

}  // namespace
