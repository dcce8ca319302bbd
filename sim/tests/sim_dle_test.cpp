// The simulator's DLE-framed side: decoding the driver's request frames,
// finding where they end in a stream, and the exact bytes of its answers.
// Requests are the worked frames of the wire format; expected replies and
// their check characters were worked out by hand.
#include "PlcSimulator.h"
#include "SimFrames.h"
#include "SimTestSupport.h"

#include <QList>

#include <gtest/gtest.h>

using namespace plcsim;
using simtest::hex;
using simtest::spaced;

namespace {

// Positions 0..31 of every reply, then the four bytes 32..35 given, then 36..39.
QByteArray replyHead(const char* commandSeqEnd)
{
    // The 40 header bytes differ between replies only in 32..35: the request's command byte with
    // its top bit set (04 becomes 84, 14 becomes 94), the next command byte, the sequence byte and
    // the end code.
    return hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 00 00 1C 08 0A 08"
               " 00 00 00 00 00 00 00 00") +
           hex(commandSeqEnd) + hex("00 00 00 00");
}


struct RequestCase {
    const char* name;
    const char* frame;
    wire::DleKind kind;
    int type;
    int start;
    int count;
    const char* data;  // word writes
    bool value;        // bit writes
};

// Other tests pick rows by index: 1 and 2 for bit reads, 5 to 8 for writes. Add new rows at the
// end or adjust those indexes. In the frames a 0x10 after the opening 10 02 is doubled, and the
// length at bytes 18 and 19 counts such a pair once: the X10 read still says 1A, although its
// start takes one byte more on the line.
const RequestCase kRequests[] = {
    {"WordReadD100x5", simtest::kReadD100x5Text, wire::DleKind::Read, 11, 100, 5, "", false},
    {"BitReadM64x32",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 04 01 22 00 00 00 90 00 40 00 00 00 20 00 10 03 38 36",
     wire::DleKind::Read, 2, 64, 32, "", false},
    {"BitReadX10DoubledStart",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 04 01 22 00 00 00 9C 00 10 10 00 00 00 80 00 10 03 43 32",
     wire::DleKind::Read, 0, 0x10, 128, "", false},
    {"WordReadW110DoubledStartAndCount",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 04 01 30 00 00 00 B4 00 10 10 01 00 00 10 10 00 10 03 37 39",
     wire::DleKind::Read, 12, 0x110, 16, "", false},
    {"WordReadD4112ThreeDoubled",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 04 01 21 00 00 00 A8 00 10 10 10 10 00 00 10 10 00 10 03 36 44",
     wire::DleKind::Read, 11, 0x1010, 16, "", false},
    {"WordWriteD200x3",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 20 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 14 01 23 00 00 00 A8 00 C8 00 00 00 03 00 34 12 10 10 00 FF 10 10 10 03 38 35",
     wire::DleKind::WordWrite, 11, 200, 3, "34 12 10 00 FF 10", false},
    {"BitWriteM272On",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 01 00 10 03 35 34",
     wire::DleKind::BitWrite, 2, 0x110, 1, "", true},
    {"BitWriteTS5Off",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 14 02 25 00 00 00 00 01 00 00 C1 00 05 00 00 00 00 00 00 00 00 00 10 03 37 39",
     wire::DleKind::BitWrite, 9, 5, 1, "", false},
    {"WordWriteW100AllDoubled",
     "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1C 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
     " 14 01 27 00 00 00 B4 00 00 01 00 00 01 00 10 10 10 10 10 03 38 33",
     wire::DleKind::WordWrite, 12, 0x100, 1, "10 10", false},
};

// Both tests below run over each row of kRequests, so a new row is checked for decoding and for
// scanning.
class DleRequestDecode : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DleRequestDecode, DecodesTheWorkedFrame)
{
    const RequestCase& c = GetParam();
    const QByteArray frame = hex(c.frame);
    const auto* bytes = reinterpret_cast<const quint8*>(frame.constData());
    const wire::DleRequest req = wire::decodeDle(bytes, frame.size());
    EXPECT_EQ(req.endCode, wire::kOk) << wire::endCodeName(req.endCode);
    EXPECT_EQ(req.kind, c.kind);
    EXPECT_EQ(req.type, c.type);
    EXPECT_EQ(req.start, c.start);
    EXPECT_EQ(req.count, c.count);
    // Compared with the pairs already reduced: 34 12 10 10 00 FF 10 10 on the line must come out
    // as the six bytes 34 12 10 00 FF 10.
    if (c.kind == wire::DleKind::WordWrite) {
        EXPECT_EQ(spaced(req.data), spaced(hex(c.data)));
    }
    if (c.kind == wire::DleKind::BitWrite) {
        EXPECT_EQ(req.value, c.value);
    }
}

// The end is found from the bytes alone, in one piece or fed a byte at a time.
TEST_P(DleRequestDecode, EndIsFoundAtTheLastCheckCharacterOnly)
{
    const QByteArray frame = hex(GetParam().frame);
    const auto* bytes = reinterpret_cast<const quint8*>(frame.constData());
    const wire::ScanResult whole = wire::scanRequest(bytes, frame.size());
    EXPECT_EQ(whole.kind, wire::ScanKind::Dle);
    EXPECT_EQ(whole.length, frame.size());

    // Each call gets the resume value of the one before, as a reader would pass it while bytes
    // trickle in. A frame that has its 10 03 but lacks one or both check characters must still be
    // reported as NeedMore.
    int resume = 0;
    for (int n = 1; n < frame.size(); ++n) {
        const wire::ScanResult part = wire::scanRequest(bytes, n, resume);
        ASSERT_EQ(part.kind, wire::ScanKind::NeedMore) << "complete after " << n << " bytes";
        resume = part.resume;
    }
    const wire::ScanResult last = wire::scanRequest(bytes, frame.size(), resume);
    EXPECT_EQ(last.kind, wire::ScanKind::Dle);
    EXPECT_EQ(last.length, frame.size());
}

INSTANTIATE_TEST_SUITE_P(WorkedFrames, DleRequestDecode, ::testing::ValuesIn(kRequests),
                         [](const auto& row) { return std::string(row.param.name); });

// A count of 0x0310 is sent 10 10 03: that 10 03 closes a doubled pair and
// must not be taken for the end of the frame.
TEST(DleRequestScan, DoubledDleBeforeThreeIsNotTheEnd)
{
    // Taking the inner 10 03 for the end would give a length of 49, with the real 10 03 read as
    // check characters. The right length is 32 + 15 + 4 = 51.
    const QByteArray frame = hex(
        "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
        " 04 01 21 00 00 00 A8 00 64 00 00 00 10 10 03 10 03 42 34");
    const auto* bytes = reinterpret_cast<const quint8*>(frame.constData());
    const wire::ScanResult scan = wire::scanRequest(bytes, frame.size());
    ASSERT_EQ(scan.kind, wire::ScanKind::Dle);
    EXPECT_EQ(scan.length, 51);
    const wire::DleRequest req = wire::decodeDle(bytes, scan.length);
    EXPECT_EQ(req.endCode, wire::kOk);
    EXPECT_EQ(req.count, 0x310);

    PlcSimulator sim{Options()};
    // The words are still zero, so no data byte needs doubling and the reply has its plain size of
    // 40 + 1568 + 4 = 1612 bytes.
    EXPECT_EQ(sim.answer(frame).size(), 40 + 2 * 0x310 + 4);
}

TEST(DleRequestScan, NoiseAndCutOffFramesAreSkipped)
{
    // In the first stream the bytes run 10 10 02: the first 10 alone must go, not the pair, or the
    // frame would lose its start. In the last one a new 10 02 inside an unfinished frame ends the
    // old frame, and its 30 bytes count as noise.
    const QByteArray good = simtest::kReadD100x5;
    struct Case {
        const char* name;
        QByteArray stream;
        int noise;
    } cases[] = {
        {"stray DLE before a frame", hex("10") + good, 1},
        {"noise before a frame", hex("10 FF 00") + good, 3},
        {"frame cut short by a new one", good.left(30) + good, 30},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const quint8*>(c.stream.constData());
        int dropped = 0;
        wire::ScanResult scan = wire::scanRequest(bytes, c.stream.size());
        // Noise may be reported in several pieces, so the test drops each piece and scans again
        // from the next byte; only the total is fixed.
        while (scan.kind == wire::ScanKind::Noise) {
            dropped += scan.length;
            scan = wire::scanRequest(bytes + dropped, c.stream.size() - dropped);
        }
        EXPECT_EQ(dropped, c.noise) << c.name;
        EXPECT_EQ(scan.kind, wire::ScanKind::Dle) << c.name;
        EXPECT_EQ(scan.length, good.size()) << c.name;
    }
}

// --- Answers to reads ------------------------------------------------------------

class DleReads : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so words and points set in one do not
    // reach the next.
    PlcSimulator sim{Options()};
};

TEST_F(DleReads, WordReadD100x5)
{
    for (int i = 0; i < 5; ++i)
        sim.setWord(11, 100 + i, quint16(10 * (i + 1)));
    const QByteArray reply = sim.answer(simtest::kReadD100x5);

    // Data and tail as in the worked reply; our own header gives the check value 0x91.
    const QByteArray worked = hex("0A 00 14 00 1E 00 28 00 32 00 10 03");
    const QByteArray expected = replyHead("84 01 21 00") + worked + hex("39 31");
    EXPECT_EQ(spaced(reply), spaced(expected));
    EXPECT_EQ(reply.size(), 54);
    EXPECT_EQ(spaced(reply.mid(40, 10)), spaced(worked.left(10)));
}

TEST_F(DleReads, DataByteOf0x10IsDoubledInTheReply)
{
    // The low byte 0x10 goes out twice but enters the check value once. The header adds up to
    // 0xFB, and 0xFB + 0x10 + 0x27 ends in 0x32, sent as the characters 33 32. Counting both
    // copies would give 0x42.
    sim.setWord(11, 100, 0x2710);
    const QByteArray reply = sim.answer(hex(
        "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
        " 04 01 21 00 00 00 A8 00 64 00 00 00 01 00 10 03 41 32"));
    EXPECT_EQ(spaced(reply), spaced(replyHead("84 01 21 00") + hex("10 10 27 10 03 33 32")));
}

TEST_F(DleReads, SequenceByte0x10IsAnsweredAsZeroAndDataStayAt40)
{
    // A 0x10 in the header would have to be doubled and would push the data to byte 41. With 00 in
    // its place the check value is lower by the 0x21 of the plain D100 read: 0x91 becomes 0x70.
    for (int i = 0; i < 5; ++i)
        sim.setWord(11, 100 + i, quint16(10 * (i + 1)));
    const QByteArray reply = sim.answer(hex(
        "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
        " 04 01 10 10 00 00 00 A8 00 64 00 00 00 05 00 10 03 39 35"));
    EXPECT_EQ(spaced(reply),
              spaced(replyHead("84 01 00 00") + hex("0A 00 14 00 1E 00 28 00 32 00 10 03 37 30")));
}

TEST_F(DleReads, BitReadPacksEightPointsAByteLowestFirst)
{
    // M64, M66 and M71 are bits 0, 2 and 7 of the first byte, giving 85. M72 is bit 0 of the
    // second, and M95 is bit 7 of the fourth, the last point wanted.
    for (int m : {64, 66, 71, 72, 95})
        sim.setPoint(2, m, true);
    sim.setPoint(2, 96, true);  // past the 32 points asked for
    const QByteArray reply = sim.answer(hex(kRequests[1].frame));
    EXPECT_EQ(spaced(reply), spaced(replyHead("84 01 22 00") + hex("85 01 00 80 10 03 30 32")));
}

TEST_F(DleReads, BitReadWithDoubledStartAnswersFromThatPoint)
{
    // The read covers X10 to X8F, 128 points in 16 bytes. X10 is bit 0 of the first byte, X1F bit
    // 7 of the second, X8F bit 7 of the last. X0F and X90 are the neighbours on either side and
    // must stay out.
    for (int x : {0x0F, 0x10, 0x1F, 0x8F, 0x90})
        sim.setPoint(0, x, true);
    const QByteArray reply = sim.answer(hex(kRequests[2].frame));
    EXPECT_EQ(spaced(reply),
              spaced(replyHead("84 01 22 00") +
                     hex("01 80 00 00 00 00 00 00 00 00 00 00 00 00 00 80 10 03 46 44")));
}

TEST_F(DleReads, BitReadFromAnUnalignedStartPacksFromTheStartPoint)
{
    // Unlike the compact form, this one does not round the start down to a multiple of 8. From M3,
    // M10 is point 7 and joins M3 in the first byte as 81; M34 is point 31 and gives the final 80.
    // M2 and M35 fall outside.
    for (int m : {2, 3, 10, 34, 35})
        sim.setPoint(2, m, true);
    const QByteArray reply = sim.answer(hex(
        "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
        " 04 01 22 00 00 00 90 00 03 00 00 00 20 00 10 03 34 39"));
    EXPECT_EQ(spaced(reply), spaced(replyHead("84 01 22 00") + hex("81 00 00 80 10 03 46 44")));
}

// --- Answers to writes -----------------------------------------------------------

struct WriteCase {
    int request;       // index in kRequests
    const char* head;  // reply bytes 32..35
    const char* check;
};

class DleWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DleWrites, AcknowledgementIs44BytesWithoutData)
{
    PlcSimulator sim{Options()};
    const WriteCase& c = GetParam();
    const QByteArray reply = sim.answer(hex(kRequests[c.request].frame));
    // The header is followed directly by 10 03 and the check characters. For the D200 write the
    // fixed bytes add up to 0x55 in the low byte, and 0x55 + 0x94 + 0x01 + 0x23 ends in 0x0D, sent
    // as 30 44.
    EXPECT_EQ(spaced(reply), spaced(replyHead(c.head) + hex("10 03") + hex(c.check)));
    EXPECT_EQ(sim.stats().writesApplied, 1u);
}

// The numbers 5 to 8 are the write rows of kRequests. Each head repeats the sequence byte of its
// request, so it has to change along with that row.
INSTANTIATE_TEST_SUITE_P(WorkedFrames, DleWrites,
                         ::testing::Values(WriteCase{5, "94 01 23 00", "30 44"},
                                           WriteCase{6, "94 02 24 00", "30 46"},
                                           WriteCase{7, "94 02 25 00", "31 30"},
                                           WriteCase{8, "94 01 27 00", "31 31"}));

TEST(DleWriteEffects, ValuesLandInMemoryAndInTheObserver)
{
    PlcSimulator sim{Options()};
    // TS5 starts on; without this the off write of row 7 would leave no visible trace.
    sim.setPoint(9, 5, true);
    QList<AppliedWrite> seen;
    // The observer keeps a reference to the list, so the list has to live as long as requests are
    // answered.
    sim.setWriteObserver([&seen](const AppliedWrite& w) { seen.append(w); });
    for (int i = 5; i <= 8; ++i)
        sim.answer(hex(kRequests[i].frame));

    EXPECT_EQ(sim.word(11, 200), 0x1234);
    EXPECT_EQ(sim.word(11, 201), 0x0010);
    EXPECT_EQ(sim.word(11, 202), 0x10FF);
    // The three words take eight bytes on the line because of two doubled 0x10. If the pairs were
    // stored as sent, a fourth word would land here.
    EXPECT_EQ(sim.word(11, 203), 0);
    EXPECT_TRUE(sim.point(2, 0x110));
    // The start 0x110 contains a 0x10 and is sent doubled; the point next to it must stay
    // untouched.
    EXPECT_FALSE(sim.point(2, 0x10F));
    EXPECT_FALSE(sim.point(9, 5));
    EXPECT_EQ(sim.word(12, 0x100), 0x1010);

    // Stops here if a write was not reported, as the list is indexed below.
    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[0].type, 11);
    EXPECT_EQ(seen[0].start, 200);
    EXPECT_EQ(seen[0].values, (QVector<quint16>{0x1234, 0x0010, 0x10FF}));
    // A bit write is reported as a single word, 1 for on and 0 for off.
    EXPECT_EQ(seen[1].values, QVector<quint16>{1});
    EXPECT_EQ(seen[2].type, 9);
    EXPECT_EQ(seen[2].values, QVector<quint16>{0});
}

// --- Error answers ---------------------------------------------------------------

struct ErrorCase {
    const char* name;
    const char* frame;
    quint8 endCode;
    const char* commandSeq;  // reply bytes 32..34
};

// HEAD holds bytes 0 to 17 and MID bytes 20 to 31, so a row writes the two length bytes between
// them. The spaces at their ends keep the hex pairs apart when the literals are joined.
#define HEAD "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 "
#define MID " 1C 08 0A 08 00 00 00 00 00 00 00 00 "

// A row other than the two check character ones has a check value that fits its bytes, so the
// named error is what gets it refused. LengthByteWrong raises the length by one and the check
// value from A6 to A7. The lower case row sends the right value as "a6" and is still refused.
// ReadPastTheEndOfD starts at 0x2B7F = 11135 and asks for two words. With no header at all, the
// missing command and sequence bytes are answered as zeros, the first with its top bit set.
const ErrorCase kErrors[] = {
    {"CheckCharacterWrong", HEAD "1A 00" MID "04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 37",
     wire::kBadCheckCode, "84 01 21"},
    {"CheckCharactersLowerCase", HEAD "1A 00" MID "04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 61 36",
     wire::kBadCheckCode, "84 01 21"},
    {"UnknownCommand", HEAD "1A 00" MID "04 03 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 38",
     wire::kUnknownCommand, "84 03 21"},
    {"UnknownDeviceCode", HEAD "1A 00" MID "04 01 21 00 00 00 A7 00 64 00 00 00 05 00 10 03 41 35",
     wire::kUnknownDevice, "84 01 21"},
    {"ReadPastTheEndOfD", HEAD "1A 00" MID "04 01 21 00 00 00 A8 00 7F 2B 00 00 02 00 10 03 45 39",
     wire::kOutOfRange, "84 01 21"},
    {"BitReadPastTheEndOfM", HEAD "1A 00" MID "04 01 22 00 00 00 90 00 F0 1F 00 00 20 00 10 03 35 35",
     wire::kOutOfRange, "84 01 22"},
    {"LengthByteWrong", HEAD "1B 00" MID "04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 37",
     wire::kMalformed, "84 01 21"},
    {"FixedByteWrong",
     "10 02 00 00 FD 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00" MID
     "04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 37",
     wire::kMalformed, "84 01 21"},
    {"UndoubledDleInDeviceNumber", HEAD "1A 00" MID "04 01 21 00 00 00 A8 00 10 00 00 00 05 00 10 03 35 32",
     wire::kMalformed, "84 01 21"},
    {"WordWriteCountDisagreesWithData",
     HEAD "1E 00" MID "14 01 23 00 00 00 A8 00 C8 00 00 00 03 00 34 12 10 10 00 10 03 37 34",
     wire::kMalformed, "94 01 23"},
    {"BitWriteValueNotZeroOrOne",
     HEAD "22 00" MID "14 02 25 00 00 00 00 01 00 00 C1 00 05 00 00 00 00 00 00 00 02 00 10 03 37 42",
     wire::kMalformed, "94 02 25"},
    {"BitWriteToAWordDevice",
     HEAD "22 00" MID "14 02 25 00 00 00 00 01 00 00 A8 00 05 00 00 00 00 00 00 00 00 00 10 03 36 30",
     wire::kUnknownDevice, "94 02 25"},
    {"WordWriteToABitDevice", HEAD "1C 00" MID "14 01 27 00 00 00 90 00 00 01 00 00 01 00 10 10 10 10 10 03 35 46",
     wire::kUnknownDevice, "94 01 27"},
    // The reply header never holds 0x10: a command byte of 0x10 is answered as 0x00.
    {"CommandByteDle", HEAD "1A 00" MID "04 10 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 42 35",
     wire::kMalformed, "84 00 21"},
    {"NoHeaderAtAll", "10 02 00 00 10 03 30 30", wire::kMalformed, "80 00 00"},
};

#undef HEAD
#undef MID

class DleErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DleErrors, AnsweredWithEndCodeAndNoData)
{
    PlcSimulator sim{Options()};
    const ErrorCase& c = GetParam();
    const QByteArray reply = sim.answer(hex(c.frame));
    // 40 header bytes, 10 03 and two check characters. It stops on another size because the code
    // below reads fixed positions.
    ASSERT_EQ(reply.size(), 44) << spaced(reply).toStdString();
    // replyHead wants four bytes, so a 00 fills the end code's place; the first 35 bytes are kept
    // and the expected end code is put after them.
    EXPECT_EQ(spaced(reply.left(40)),
              spaced(replyHead(QByteArray(c.commandSeq).append(" 00").constData()).left(35) +
                     QByteArray(1, char(c.endCode)) + hex("00 00 00 00")));
    EXPECT_EQ(spaced(reply.mid(40, 2)), QStringLiteral("10 03"));
    // The check value leaves out the opening 10 02 and the closing 10 03. A plain sum will do, as
    // this reply carries no data and its header needs no doubling.
    unsigned sum = 0;
    for (int i = 2; i < 40; ++i)
        sum += quint8(reply[i]);
    // Two upper case hex digits, with a leading zero for values below 0x10.
    const QByteArray digits = QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0');
    EXPECT_EQ(reply.mid(42), digits);
    EXPECT_EQ(sim.stats().badRequests, 1u);
    EXPECT_EQ(sim.stats().writesApplied, 0u);
}

INSTANTIATE_TEST_SUITE_P(Refused, DleErrors, ::testing::ValuesIn(kErrors),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DleLimits, LastWordsOfAnAreaAreReadable)
{
    PlcSimulator sim{Options()};
    // The request starts at 0x2B7E = 11134 and takes two words, ending exactly on the last one.
    // ReadPastTheEndOfD is the same request one word further on, so the two together fix the
    // limit.
    sim.setWord(11, 11134, 0xBEEF);
    sim.setWord(11, 11135, 0x0102);
    const QByteArray reply = sim.answer(hex(
        "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
        " 04 01 21 00 00 00 A8 00 7E 2B 00 00 02 00 10 03 45 38"));
    // Byte 35 is the end code; zero means the read was accepted.
    EXPECT_EQ(spaced(reply.mid(35, 1)), QStringLiteral("00"));
    EXPECT_EQ(spaced(reply.mid(40, 4)), QStringLiteral("EF BE 02 01"));
}

}  // namespace
