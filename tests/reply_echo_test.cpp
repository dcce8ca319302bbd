// Which request a reply answers. A reply that arrives after its request timed
// out passes its check code and would land at the next block's devices; a PLC
// that echoes the sequence byte shows it is not the pending request's answer.
// And where the data of a reply begin when its header holds doubled 0x10.
#include "support/LoopFixture.h"

#include <cctype>
#include <string>

using namespace ostrevan;

namespace {

// A table row's name as a test name: its letters and digits.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param)
{
    std::string name;
    for (const char* p = param.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

// D0 = 1111 and D500 = 5555, polled in turn. The first exchange goes out with
// sequence byte 0, which says nothing; every later one is watched.
class Echo : public Loop {
protected:
    void SetUp() override
    {
        Loop::SetUp();
        info.retryLimit = 10;  // a refused reply is retried, status 0
        plc.words[0xA8][0] = 1111;
        plc.words[0xA8][500] = 5555;
        plc.echo = FakePlc::Echo::Sequence;
        ASSERT_EQ(poll({{11, "0", 1}, {11, "500", 1}}), 2);
    }

    // n exchanges answered by the PLC; the reply of the last.
    QByteArray answered(int n)
    {
        QByteArray last;
        for (int i = 0; i < n; ++i) {
            ComPacket* request = ::ComCommunication();
            last = plc.answer(request->frame);
            EXPECT_EQ(settle(last), Named{kSuccess}) << "exchange " << i;
        }
        return last;
    }

    // The pending block's start, as the next request asks it.
    int nextStart()
    {
        ComPacket* request = ::ComCommunication();
        return request ? request->var.start : -1;
    }

    // The reply to the previous request handed to the pending one: the
    // status, and what the two blocks show afterwards.
    Named stale(const QByteArray& previous) { return settle(previous); }
};

struct StaleCase {
    const char* name;
    FakePlc::Echo echo;
    int echoConstant;
    int before;      // good exchanges before the stale reply
    bool refused;
};

const StaleCase kStaleCases[] = {
    {"three echoes: not yet armed", FakePlc::Echo::Sequence, 0, 4, false},
    {"four echoes: armed", FakePlc::Echo::Sequence, 0, 5, true},
    {"many echoes", FakePlc::Echo::Sequence, 0, 30, true},
    {"header of zeros", FakePlc::Echo::None, 0, 30, false},
    {"a constant byte, met once by the sequence", FakePlc::Echo::Constant, 0x21, 40, false},
    {"a constant byte that is the first sequence", FakePlc::Echo::Constant, 0x01, 30, false},
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleReply : public Echo, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleReply, IsRefusedOnlyFromAPlcThatEchoes)
{
    const StaleCase& c = GetParam();
    plc.echo = c.echo;
    plc.echoConstant = c.echoConstant;
    const QByteArray previous = answered(c.before);
    const int pendingStart = nextStart();
    const int otherStart = pendingStart == 0 ? 500 : 0;
    const int pendingValue = pendingStart == 0 ? 1111 : 5555;
    const int otherValue = pendingStart == 0 ? 5555 : 1111;
    const std::string pendingAddr = std::to_string(pendingStart);

    if (c.refused) {
        EXPECT_EQ(stale(previous), Named{kNothingYet}) << "a bad reply, tried again";
        EXPECT_EQ(words(pendingAddr.c_str(), 1), std::vector<int>{pendingValue}) << "nothing stored";
        EXPECT_EQ(nextStart(), pendingStart) << "the same block is asked again";
        EXPECT_EQ(exchange(), Named{kSuccess});
        EXPECT_EQ(words(pendingAddr.c_str(), 1), std::vector<int>{pendingValue});
    } else {
        // Nothing tells this reply from the answer: judged by its check code.
        EXPECT_EQ(stale(previous), Named{kSuccess});
        EXPECT_EQ(words(pendingAddr.c_str(), 1), std::vector<int>{otherValue});
    }
    EXPECT_EQ(nextStart(), otherStart);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleReply, ::testing::ValuesIn(kStaleCases), caseName<StaleCase>);

// Time-outs, replies never complete and wrong lengths neither count toward
// the four echoes nor break their row; write acknowledgements count as reads do.
TEST_F(Echo, OnlyRepliesThatPassTheirCheckCodeCount)
{
    answered(4);  // the first unwatched, three echoes
    EXPECT_EQ(silence(), Named{kNothingYet});
    ComPacket* request = ::ComCommunication();
    QByteArray whole = plc.answer(request->frame);
    ASSERT_EQ(::DataCom(&whole, whole.size())->result, kSuccess);
    EXPECT_EQ(::DataCom(&whole, request->replyLen - 1)->result, kNothingYet) << "wrong length";
    QByteArray spoilt = plc.answer(::ComCommunication()->frame);
    spoilt[spoilt.size() - 1] = char(spoilt.at(spoilt.size() - 1) ^ 1);
    EXPECT_EQ(settle(spoilt), Named{-1}) << "never complete";
    EXPECT_EQ(silence(), Named{kNothingYet});
    EXPECT_FALSE(driver.echoCheck.armed());
    ASSERT_EQ(write(11, "10", le16({7}), 1), 1);
    EXPECT_EQ(exchange(), Named{kSuccess}) << "the write's acknowledgement: the fourth echo";
    EXPECT_TRUE(driver.echoCheck.armed());
}

// Foreign replies count as own ones do; a request sent with sequence byte 0
// and a compact exchange are not watched: they neither count nor break a row.
TEST_F(Echo, ForeignRepliesCountSequenceZeroAndCompactFramesDoNot)
{
    answered(3);  // the first unwatched, two echoes
    plc.echo = FakePlc::Echo::Constant;
    plc.echoConstant = 0xEE;
    driver.frameSeq = 0;
    EXPECT_EQ(exchange(), Named{kSuccess}) << "sequence byte 0: not watched";

    info.useCompactFrame = 1;
    ComPacket* compact = ::ComCommunication();
    ASSERT_NE(compact, nullptr);
    QByteArray reply = QByteArray::fromHex("08 34 12 00 00 00 00");
    unsigned sum = 0;
    for (char b : reply)
        sum += std::uint8_t(b);
    reply.append(char(sum & 0xFF));
    EXPECT_EQ(Named{::DataCom(&reply, compact->replyLen)->result}, Named{kSuccess});
    info.useCompactFrame = 0;

    plc.echo = FakePlc::Echo::Sequence;
    answered(1);  // the third echo
    EXPECT_FALSE(driver.echoCheck.armed());
    PlcVar foreign;
    foreign.type = 11;
    foreign.addrText = QStringLiteral("700");
    foreign.count = 1;
    foreign.ownerTag = info.ownerTag + 1;
    ASSERT_EQ(::AddListOnceReadVar(&foreign, 0), 1);
    EXPECT_EQ(exchange(), Named{kForeignSuccess});
    EXPECT_TRUE(driver.echoCheck.armed()) << "the foreign reply was the fourth echo";
}

TEST_F(Echo, AMismatchBreaksARowOfEchoes)
{
    answered(4);  // three echoes
    plc.echo = FakePlc::Echo::Constant;
    plc.echoConstant = 0xEE;
    answered(1);
    plc.echo = FakePlc::Echo::Sequence;
    const QByteArray previous = answered(3);
    EXPECT_FALSE(driver.echoCheck.armed());
    EXPECT_EQ(stale(previous), Named{kSuccess});
}

// The third mismatch in a row is refused too and disarms the check: another
// PLC may have been put on the line. A match between mismatches breaks their
// row. Once disarmed, learning starts again.
TEST_F(Echo, ThreeMismatchesInARowDisarm)
{
    answered(5);
    ASSERT_TRUE(driver.echoCheck.armed());
    plc.echo = FakePlc::Echo::Constant;
    plc.echoConstant = 0xEE;
    const Named expected[] = {Named{kNothingYet}, Named{kNothingYet}};
    for (const Named& status : expected)
        EXPECT_EQ(exchange(), status);
    plc.echo = FakePlc::Echo::Sequence;
    EXPECT_EQ(exchange(), Named{kSuccess}) << "a match ends the row of mismatches";
    plc.echo = FakePlc::Echo::Constant;
    EXPECT_EQ(exchange(), Named{kNothingYet});
    EXPECT_EQ(exchange(), Named{kNothingYet});
    EXPECT_TRUE(driver.echoCheck.armed());
    EXPECT_EQ(exchange(), Named{kNothingYet}) << "the third in a row is refused too";
    EXPECT_FALSE(driver.echoCheck.armed());
    EXPECT_EQ(exchange(), Named{kSuccess}) << "judged by the check code alone";

    plc.echo = FakePlc::Echo::Sequence;
    const QByteArray previous = answered(4);
    EXPECT_TRUE(driver.echoCheck.armed()) << "four echoes arm it again";
    EXPECT_EQ(stale(previous), Named{kNothingYet});
}

// A reply of the wrong length, or the request's own echo, is no answer at
// all: it neither counts as an echo nor breaks a row, nor is it refused.
TEST_F(Echo, RepliesThatAreNoAnswerAreNotWatched)
{
    answered(4);  // the first unwatched, three echoes
    for (int i = 0; i < 3; ++i) {
        ComPacket* request = ::ComCommunication();
        QByteArray longer = plc.answer(request->frame);
        longer.insert(10, '\x00');  // a byte gained in the header: the sum holds
        EXPECT_EQ(settle(longer), Named{kNothingYet}) << "a bad reply, tried again";
        EXPECT_EQ(settle(::ComCommunication()->frame), Named{kNothingYet}) << "its echo";
    }
    EXPECT_FALSE(driver.echoCheck.armed());
    answered(1);
    EXPECT_TRUE(driver.echoCheck.armed()) << "the row of three echoes was not broken";
    plc.echo = FakePlc::Echo::Constant;
    plc.echoConstant = 0xEE;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(exchange(), Named{kNothingYet}) << "refused";
    plc.echo = FakePlc::Echo::Sequence;
    ComPacket* request = ::ComCommunication();
    QByteArray shorter = plc.answer(request->frame);
    shorter.remove(10, 1);  // a header byte of 0x00 lost
    EXPECT_EQ(settle(shorter), Named{kNothingYet});
    EXPECT_TRUE(driver.echoCheck.armed()) << "a bad length is no third refusal";
}

// On the last try a refused reply gives the request up as any bad reply does.
TEST_F(Echo, ARefusalOnTheLastTryGivesUp)
{
    const QByteArray previous = answered(5);
    info.retryLimit = 0;
    ASSERT_EQ(once(11, "700", 1, 3, 9), 1);
    ASSERT_EQ(::ComCommunication()->var.start, 700);
    EXPECT_EQ(stale(previous), Named{kBadReply + 3});
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 3, 9, kOutcomeFailed}}));
}

// --- doubled 0x10 in the reply header ---

struct HeaderCase {
    const char* name;
    std::vector<int> dleAt;  // header bytes that hold 0x10
};

const HeaderCase kHeaderCases[] = {
    {"none", {}},
    {"first header byte", {0}},
    {"two in a row", {5, 6}},
    {"just before the echo", {31}},
    {"last header byte", {37}},
    {"three apart", {3, 20, 36}},
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderWithDle : public Echo, public ::testing::WithParamInterface<HeaderCase> {};

// The data follow the 38th header byte wherever doubling moved them, and the
// echo is found where the PLC put it.
TEST_P(HeaderWithDle, DataAndEchoStayInPlace)
{
    for (int at : GetParam().dleAt)
        plc.headerBytes[at] = 0x10;
    plc.words[0xA8][0] = 0x1010;  // data bytes 10 10 after the header
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange(), Named{kSuccess}) << "exchange " << i;
    EXPECT_EQ(words("0", 1), std::vector<int>{0x1010});
    EXPECT_EQ(words("500", 1), std::vector<int>{5555});
    EXPECT_TRUE(driver.echoCheck.armed());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderWithDle, ::testing::ValuesIn(kHeaderCases), caseName<HeaderCase>);

}  // namespace
