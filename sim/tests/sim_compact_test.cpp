// The compact form: requests told from DLE frames by their first bytes,
// measured by type and count, checked by length and sum; answers in our own
// reply form (one byte for writes, length + data + status + sum for reads).
#include "PlcSimulator.h"
#include "SimFrames.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

using namespace plcsim;
using simtest::hex;
using simtest::spaced;

namespace {

// The driver's compact request, built here from its fields.
QByteArray compactFrame(int callerId, int isWrite, int tag, int station, int type, qint32 start,
                        int count, const QByteArray& data = QByteArray())
{
    // Around the data stand 22 fixed bytes: length, caller, write flag, tag and station (one
    // each), type (2), start (4), count (2), eight zeros and the closing sum. Type, start and
    // count go high byte first, while the caller of this helper passes word data low byte first.
    QByteArray f;
    f.append(char((22 + data.size()) & 0xFF));
    f.append(char(callerId)).append(char(isWrite)).append(char(tag)).append(char(station));
    f.append(char(type >> 8)).append(char(type));
    // Made unsigned before shifting, so a start of -1 goes out as FF FF FF FF; the NegativeStart
    // case relies on that.
    const auto u = quint32(start);
    f.append(char(u >> 24)).append(char(u >> 16)).append(char(u >> 8)).append(char(u));
    f.append(char(count >> 8)).append(char(count));
    f.append(QByteArray(8, '\0'));
    f.append(data);
    // The sum runs over the whole frame so far, length byte included. For the D100 read it is 22 +
    // 5 + 11 + 100 + 2 = 140, sent as 8C.
    unsigned sum = 0;
    for (char c : f)
        sum += quint8(c);
    f.append(char(sum & 0xFF));
    return f;
}

TEST(CompactFrameHelper, MatchesTheWorkedRequests)
{
    // Pins the helper to literal frames, so that the tests which build requests with it do not
    // rest on an unchecked layout.
    EXPECT_EQ(spaced(compactFrame(0, 0, 5, 0, 11, 100, 2)),
              spaced(hex("16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C")));
    EXPECT_EQ(spaced(compactFrame(3, 1, 5, 1, 11, 100, 1, hex("34 12"))),
              spaced(hex("18 03 01 05 01 00 0B 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D8")));
}

class CompactAnswers : public ::testing::Test {
protected:
    PlcSimulator sim{Options()};
};

TEST_F(CompactAnswers, WordReadGivesFourBytesAWord)
{
    // Each word comes back low byte first with two zero bytes after it. Two words make 8 data
    // bytes; status, a zero byte, the sum and the length byte itself add 4, hence the leading 0C.
    sim.setWord(11, 100, 0x1234);
    sim.setWord(11, 101, 0xABCD);
    const QByteArray reply =
        sim.answer(hex("16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C"));
    EXPECT_EQ(spaced(reply), spaced(hex("0C 34 12 00 00 CD AB 00 00 00 00 CA")));
}

TEST_F(CompactAnswers, BitReadGivesTwoBytesAGroupFromStartDiv8)
{
    // 100 / 8 = 12, so the answer begins at M96, before the start asked for. M97 and M103 give 82,
    // M104 gives 01, and each group byte is followed by a zero. M95 and M112 lie just outside and
    // must not show up.
    for (int m : {95, 97, 103, 104, 112})
        sim.setPoint(2, m, true);
    // M100, two groups: bytes 12 and 13 of the area (M96..M111).
    const QByteArray reply =
        sim.answer(hex("16 00 00 05 00 00 02 00 00 00 64 00 02 00 00 00 00 00 00 00 00 83"));
    EXPECT_EQ(spaced(reply), spaced(hex("08 82 00 01 00 00 00 8B")));
}

TEST_F(CompactAnswers, WordWriteIsAcceptedWithOneByte)
{
    const QByteArray reply =
        sim.answer(hex("18 03 01 05 01 00 0B 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D8"));
    EXPECT_EQ(spaced(reply), QStringLiteral("06"));
    EXPECT_EQ(sim.word(11, 100), 0x1234);
}

TEST_F(CompactAnswers, BitWriteTakesOneByteAPointAndOnlyOneSets)
{
    // M6 and M7 start on, so that a write which merely skipped them would be noticed. Data 00 and
    // 02 both switch a point off; only 01 switches it on.
    sim.setPoint(2, 6, true);
    sim.setPoint(2, 7, true);
    const QByteArray reply = sim.answer(compactFrame(0, 1, 0, 0, 2, 5, 3, hex("01 00 02")));
    EXPECT_EQ(spaced(reply), QStringLiteral("06"));
    EXPECT_TRUE(sim.point(2, 5));
    EXPECT_FALSE(sim.point(2, 6));
    EXPECT_FALSE(sim.point(2, 7));
}

TEST_F(CompactAnswers, InputsCanBeWrittenInTheCompactForm)
{
    EXPECT_EQ(spaced(sim.answer(compactFrame(0, 1, 0, 0, 0, 0x1F, 1, hex("01")))), QStringLiteral("06"));
    EXPECT_TRUE(sim.point(0, 0x1F));
}

struct RejectCase {
    const char* name;
    QByteArray frame;
};

class CompactRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(CompactRejects, WriteIsRejectedAndChangesNothing)
{
    // A new simulator for each case, so the counters below count this one request.
    PlcSimulator sim{Options()};
    const QByteArray reply = sim.answer(GetParam().frame);
    EXPECT_EQ(spaced(reply), QStringLiteral("15"));
    EXPECT_EQ(sim.word(11, 100), 0);
    // D11135 is the first target of the PastTheEndOfD case. Its data would leave 1 here if the
    // write were applied up to the limit instead of being refused as a whole.
    EXPECT_EQ(sim.word(11, 11135), 0);
    EXPECT_EQ(sim.stats().writesApplied, 0u);
    EXPECT_EQ(sim.stats().badRequests, 1u);
}

QByteArray withByte(QByteArray f, int i, quint8 v)
{
    // The array was passed by value, so the shared kWriteD100 keeps its bytes.
    f[i] = char(v);
    return f;
}

// 24 bytes long, with the sum at index 23; the cases below that alter a byte depend on that
// position.
const QByteArray kWriteD100 =
    hex("18 03 01 05 01 00 0B 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D8");

// Cases built by compactFrame carry a matching sum, so the sum is not what gets them refused. In
// DataShorterThanCount two words need 22 + 4 = 26 bytes and only 24 arrive. PastTheEndOfD begins
// on a valid word and runs one beyond it.
INSTANTIATE_TEST_SUITE_P(
    Refused, CompactRejects,
    ::testing::Values(
        RejectCase{"SumWrong", withByte(kWriteD100, 23, 0xD9)},
        // Byte 0 one too small, sum mended: the length check alone catches it.
        RejectCase{"LengthByteDisagreesWithTypeAndCount", withByte(withByte(kWriteD100, 0, 0x17), 23, 0xD7)},
        RejectCase{"DataShorterThanCount", compactFrame(3, 1, 5, 1, 11, 100, 2, hex("34 12")).left(24)},
        RejectCase{"PastTheEndOfD", compactFrame(0, 1, 0, 0, 11, 11135, 2, hex("01 00 02 00"))},
        RejectCase{"NegativeStart", compactFrame(0, 1, 0, 0, 11, -1, 1, hex("01 00"))},
        RejectCase{"UnknownType", compactFrame(0, 1, 0, 0, 40, 100, 1, hex("01 00"))},
        RejectCase{"NeitherReadNorWrite", compactFrame(0, 2, 0, 0, 11, 100, 1)}),
    [](const auto& row) { return std::string(row.param.name); });

struct ReadErrorCase {
    const char* name;
    QByteArray frame;
    quint8 status;
    // Four bytes a word or two a group of eight points, times the count. An unknown type is
    // answered at the word size, so a count of 1 gives 4.
    int dataBytes;
};

class CompactReadErrors : public ::testing::TestWithParam<ReadErrorCase> {};

// A failed read keeps the length the host waits for, so it fails at once
// instead of by a time-out.
TEST_P(CompactReadErrors, AnsweredAtFullLengthWithStatus)
{
    PlcSimulator sim{Options()};
    const ReadErrorCase& c = GetParam();
    const QByteArray reply = sim.answer(c.frame);
    // Stops the test on a wrong size, since the checks below index up to the last byte.
    ASSERT_EQ(reply.size(), c.dataBytes + 4);
    EXPECT_EQ(quint8(reply[0]), quint8(c.dataBytes + 4));
    EXPECT_EQ(reply.mid(1, c.dataBytes), QByteArray(c.dataBytes, '\0'));
    EXPECT_EQ(quint8(reply[c.dataBytes + 1]), c.status);
    EXPECT_EQ(quint8(reply[c.dataBytes + 2]), 0);
    // The data are zeros, so only the length byte and the status add to the sum.
    EXPECT_EQ(quint8(reply[c.dataBytes + 3]), quint8(c.dataBytes + 4 + c.status));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, CompactReadErrors,
    ::testing::Values(
        ReadErrorCase{"PastTheEndOfD", compactFrame(0, 0, 5, 0, 11, 11135, 2), wire::kOutOfRange, 8},
        ReadErrorCase{"PastTheEndOfTS", compactFrame(0, 0, 5, 0, 9, 504, 2), wire::kOutOfRange, 4},
        ReadErrorCase{"UnknownType", compactFrame(0, 0, 5, 0, 40, 0, 1), wire::kUnknownDevice, 4},
        ReadErrorCase{"SumWrong",
                      hex("16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8D"),
                      wire::kBadCheckCode, 8}),
    [](const auto& row) { return std::string(row.param.name); });

// Byte 0 carries only the low 8 bits of a write's length; the real length
// comes from type and count, and the scan must not stop at byte 0's value.
TEST(CompactScan, LongWriteIsMeasuredByTypeAndCount)
{
    // 130 words are 260 bytes, so the frame has 282 and byte 0 holds 282 - 256 = 26. The last word
    // has low byte 129 (0x81) and high byte 0x40, which is the 0x4081 read back at the end.
    QByteArray data;
    for (int i = 0; i < 130; ++i)
        data.append(char(i)).append(char(0x40));
    const QByteArray frame = compactFrame(0, 1, 0, 0, 12, 0, 130, data);
    ASSERT_EQ(frame.size(), 282);
    ASSERT_EQ(quint8(frame[0]), 26);

    const auto* bytes = reinterpret_cast<const quint8*>(frame.constData());
    // Tries every shorter prefix, including the 26 bytes that byte 0 alone would call complete.
    for (int n = 1; n < frame.size(); ++n)
        ASSERT_EQ(wire::scanRequest(bytes, n).kind, wire::ScanKind::NeedMore) << n;
    const wire::ScanResult scan = wire::scanRequest(bytes, frame.size());
    EXPECT_EQ(scan.kind, wire::ScanKind::Compact);
    EXPECT_EQ(scan.length, 282);

    PlcSimulator sim{Options()};
    EXPECT_EQ(spaced(sim.answer(frame)), QStringLiteral("06"));
    EXPECT_EQ(sim.word(12, 129), 0x4081);
}

// 22 + 250 data bytes = 272: byte 0 is 0x10, and with caller 2 the frame
// opens 10 02 like a DLE frame. Byte 2 (0x01, a write) tells them apart.
TEST(CompactScan, WriteWhoseLengthByteIsDleIsStillCompact)
{
    QByteArray data;
    for (int i = 0; i < 125; ++i)
        data.append(char(i)).append(char(1));
    const QByteArray frame = compactFrame(2, 1, 0, 0, 11, 1000, 125, data);
    // Checks that the frame really opens like a DLE frame; otherwise the scan below would prove
    // nothing.
    ASSERT_EQ(spaced(frame.left(3)), QStringLiteral("10 02 01"));

    const auto* bytes = reinterpret_cast<const quint8*>(frame.constData());
    const wire::ScanResult scan = wire::scanRequest(bytes, frame.size());
    EXPECT_EQ(scan.kind, wire::ScanKind::Compact);
    EXPECT_EQ(scan.length, 272);

    PlcSimulator sim{Options()};
    EXPECT_EQ(spaced(sim.answer(frame)), QStringLiteral("06"));
    EXPECT_EQ(sim.word(11, 1124), 0x017C);
}

}  // namespace
