// Verdicts on DLE-framed replies: the check code with doubling undone, the
// pending request's isWrite, and when a reply fed in pieces is complete.
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using ostrevan::ReplyVerdict;
using ostrevan::verdictName;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// 10 02, then 38 bytes 00 standing in for the header the driver never reads,
// then the rest.
QByteArray reply(const char* afterHeader)
{
    return hex("10 02") + QByteArray(38, '\0') + hex(afterHeader);
}

// The pending request a reply answers.
enum class Pending { Read, Write, ReadWithIsWrite2, CompactWrite, Nothing };

class ReplyTo : public ::testing::Test {
protected:
    void SetUp() override { d.SetComInfo(&info); }

    void pend(Pending pending)
    {
        PlcVar var;
        var.type = 11;
        var.start = 100;
        var.count = 5;
        switch (pending) {
        case Pending::Read:
            probe.makePendingRead(var, false);
            break;
        case Pending::ReadWithIsWrite2:
            var.isWrite = 2;
            probe.makePendingRead(var, false);
            break;
        case Pending::Write:
        case Pending::CompactWrite:
            var.isWrite = 1;
            var.count = 1;
            var.data = hex("01 00");
            if (pending == Pending::Write)
                probe.makePendingWrite(var, false);
            else
                probe.makePendingWrite(var, true);
            break;
        case Pending::Nothing:
            break;
        }
    }

    ReplyVerdict check(const QByteArray& bytes, int len) const
    {
        return static_cast<ReplyVerdict>(probe.CheckReply(bytes, len));
    }

    Ostrevan d;
    DriverProbe probe{d};
    ComInfo info{};
};

// Example replies from outside the code: their check characters were summed by hand.
const QByteArray kReadOfFiveWords = reply("0A 00 14 00 1E 00 28 00 32 00 10 03 39 36");
const QByteArray kReadOf2710 = reply("10 10 27 10 03 33 37");
const QByteArray kEmptyAck = reply("10 03 30 30");
// D100 = 0x0310, D101 = 0x3031: the data hold 10 10 03 31 30, and the first
// 45 bytes end like a whole reply.
const QByteArray kDataLookingLikeAnEnd = reply("10 10 03 31 30 10 03 37 34");
const QByteArray kTripleDle = hex("10 02") + QByteArray(34, '\0') + hex("10 10 10 05 10 03 32 35");

// The len argument equal to the size of the reply, as reply handling passes it.
constexpr int kWhole = std::numeric_limits<int>::min();

struct CheckCase {
    const char* name;
    Pending pending;
    QByteArray bytes;
    int len;
    ReplyVerdict expected;
};

TEST_F(ReplyTo, CheckReplyVerdicts)
{
    QByteArray wrongLast = kReadOfFiveWords;
    wrongLast[53] = 0x37;
    QByteArray noOpening = kReadOfFiveWords;
    noOpening[0] = 0x00;
    noOpening[1] = 0x00;
    QByteArray closedBy1004 = kReadOfFiveWords;
    closedBy1004[51] = 0x04;
    const QByteArray withTrailingBytes = kReadOfFiveWords + hex("AA BB");

    const CheckCase cases[] = {
        {"five words read", Pending::Read, kReadOfFiveWords, kWhole, ReplyVerdict::ReadData},
        {"doubled 0x10 in the data counted once", Pending::Read, kReadOf2710, kWhole, ReplyVerdict::ReadData},
        {"empty reply to a read", Pending::Read, kEmptyAck, kWhole, ReplyVerdict::ReadData},
        {"write acknowledgement", Pending::Write, kEmptyAck, kWhole, ReplyVerdict::WriteAck},
        {"isWrite 2", Pending::ReadWithIsWrite2, kReadOfFiveWords, kWhole, ReplyVerdict::Invalid},
        {"last check character wrong", Pending::Read, wrongLast, kWhole, ReplyVerdict::Invalid},
        {"check value 9E", Pending::Read, reply("0A 00 14 00 1E 00 28 00 3A 00 10 03 39 45"), kWhole,
         ReplyVerdict::ReadData},
        {"check value 9E in lower case", Pending::Read, reply("0A 00 14 00 1E 00 28 00 3A 00 10 03 39 65"), kWhole,
         ReplyVerdict::Invalid},
        {"opening pair not examined", Pending::Read, noOpening, kWhole, ReplyVerdict::ReadData},
        {"closing pair not examined once the length is known", Pending::Read, closedBy1004, kWhole,
         ReplyVerdict::ReadData},
        {"single 10 before 05 is summed", Pending::Read, hex("10 02") + QByteArray(36, '\0') + hex("10 05 10 03 31 35"),
         kWhole, ReplyVerdict::ReadData},
        {"10 10 10 05 un-doubles to 10 10 05", Pending::Read, kTripleDle, kWhole, ReplyVerdict::ReadData},
        {"10 10 10 05 summed without un-doubling", Pending::Read,
         hex("10 02") + QByteArray(34, '\0') + hex("10 10 10 05 10 03 33 35"), kWhole, ReplyVerdict::Invalid},
        {"6 bytes, empty payload", Pending::Read, hex("10 02 10 03 30 30"), kWhole, ReplyVerdict::ReadData},
        {"6 bytes, wrong characters", Pending::Read, hex("10 02 10 03 30 31"), kWhole, ReplyVerdict::Invalid},
        {"2 bytes, just the characters", Pending::Read, hex("30 30"), kWhole, ReplyVerdict::ReadData},
        {"len below the size judges the first len bytes", Pending::Read, withTrailingBytes, 54,
         ReplyVerdict::ReadData},
        {"len 1", Pending::Read, hex("30 30"), 1, ReplyVerdict::Invalid},
        {"len 0", Pending::Read, kEmptyAck, 0, ReplyVerdict::Invalid},
        {"len -1", Pending::Read, kEmptyAck, -1, ReplyVerdict::Invalid},
        {"len past the received bytes", Pending::Read, kEmptyAck, 45, ReplyVerdict::Invalid},
        {"compact acknowledgement to a DLE write", Pending::Write, hex("06"), kWhole, ReplyVerdict::Invalid},
        {"good DLE reply to a compact write", Pending::CompactWrite, kEmptyAck, kWhole, ReplyVerdict::Invalid},
        {"nothing pending", Pending::Nothing, kReadOfFiveWords, kWhole, ReplyVerdict::Invalid},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        probe.sendList.clear();
        pend(c.pending);
        const int len = c.len == kWhole ? c.bytes.size() : c.len;
        EXPECT_STREQ(verdictName(check(c.bytes, len)), verdictName(c.expected));
    }
}

struct CompleteCase {
    const char* name;
    Pending pending;
    QByteArray bytes;
    bool complete;
};

TEST_F(ReplyTo, IsCompleteReplyVerdicts)
{
    QByteArray closedBy1004 = kReadOfFiveWords;
    closedBy1004[51] = 0x04;
    const CompleteCase cases[] = {
        {"five words read", Pending::Read, kReadOfFiveWords, true},
        {"one word 0x2710", Pending::Read, kReadOf2710, true},
        {"write acknowledgement", Pending::Write, kEmptyAck, true},
        {"closed by 10 04", Pending::Read, closedBy1004, false},
        {"39 bytes with a good tail", Pending::Read, hex("10 02") + QByteArray(33, '\0') + hex("10 03 30 30"), false},
        {"40 bytes with a good tail", Pending::Read, hex("10 02") + QByteArray(34, '\0') + hex("10 03 30 30"), true},
        {"isWrite 2", Pending::ReadWithIsWrite2, kReadOfFiveWords, false},
        {"45-byte prefix ending in doubled data 10 10 03", Pending::Read, kDataLookingLikeAnEnd.left(45), false},
        {"the whole of that reply", Pending::Read, kDataLookingLikeAnEnd, true},
        {"10 10 10 05 before the end", Pending::Read, kTripleDle, true},
        {"nothing pending", Pending::Nothing, kReadOfFiveWords, false},
    };
    for (const CompleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        probe.sendList.clear();
        pend(c.pending);
        EXPECT_EQ(probe.IsCompleteReply(c.bytes), c.complete);
    }
}

// The host feeds what has arrived so far: only the whole reply may read as complete.
TEST_F(ReplyTo, NoProperPrefixOfAGoodReplyIsComplete)
{
    pend(Pending::Read);
    for (const QByteArray& whole : {kReadOfFiveWords, kReadOf2710, kEmptyAck, kDataLookingLikeAnEnd, kTripleDle}) {
        SCOPED_TRACE(whole.toHex(' ').toStdString());
        for (int n = 0; n < whole.size(); ++n)
            EXPECT_FALSE(probe.IsCompleteReply(whole.left(n))) << "prefix of " << n << " bytes";
        EXPECT_TRUE(probe.IsCompleteReply(whole));
        EXPECT_EQ(check(whole, whole.size()), ReplyVerdict::ReadData);
    }
}

// The header as reply handling reads it: the echo at payload byte 32 and the
// data after payload byte 37, doubling undone by the flag rule. The check
// characters are not looked at here.
TEST(ReplyHeader, EchoAndDataStartInThePayload)
{
    const QByteArray plain = hex("10 02") + QByteArray(32, '\0') + hex("21") + QByteArray(5, '\0');
    struct Case {
        const char* name;
        QByteArray bytes;
        int echo;
        int dataStart;
    } const cases[] = {
        {"nothing doubled", plain + hex("0A 00 10 03 30 30"), 0x21, 40},
        {"a doubled 0x10 at header byte 0", hex("10 02 10 10") + plain.mid(3) + hex("0A 00 10 03 30 30"), 0x21,
         41},
        {"header byte 32 is a doubled 0x10", hex("10 02") + QByteArray(32, '\0') + hex("10 10")
             + QByteArray(5, '\0') + hex("0A 00 10 03 30 30"), 0x10, 41},
        {"the last header byte doubled, data 10 10 after it", plain.left(39) + hex("10 10 10 10 10 03 30 30"),
         0x21, 41},
        {"a lone 0x10 in the header counts as one byte", hex("10 02 10 05") + plain.mid(4)
             + hex("0A 00 10 03 30 30"), 0x21, 40},
        {"three 0x10 in a row: a pair and an opener", hex("10 02 10 10 10") + plain.mid(4)
             + hex("0A 00 10 03 30 30"), 0x21, 41},
        {"cut short before the data", plain.left(38) + hex("10 03 30 30"), 0x21, -1},
        {"cut short before the echo", plain.left(30) + hex("10 03 30 30"), -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.constData());
        const ostrevan::DleReplyHeader header = ostrevan::readDleReplyHeader(bytes, c.bytes.size());
        EXPECT_EQ(header.echo, c.echo);
        EXPECT_EQ(header.dataStart, c.dataStart);
    }
}

}  // namespace
