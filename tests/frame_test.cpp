// DLE-framed request frames, byte for byte, and what building one does to the
// request record, the success counters and the register image.
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray zeros(int n)
{
    return QByteArray(n, '\0');
}

const char* formName(RequestForm form)
{
    switch (form) {
    case RequestForm::None: return "None";
    case RequestForm::DleRead: return "DleRead";
    case RequestForm::DleWrite: return "DleWrite";
    case RequestForm::CompactRead: return "CompactRead";
    case RequestForm::CompactWrite: return "CompactWrite";
    }
    return "?";
}

enum class Built { Read, Write };

// A driver with its settings record, the counters holding values no builder sets.
struct Driver {
    Driver()
    {
        d->SetComInfo(&info);
        info.successNeeded = 7;
        info.successCount = 3;
    }
    std::unique_ptr<Ostrevan> d = std::make_unique<Ostrevan>();
    DriverProbe probe{*d};
    ComInfo info{};
};

PlcVar entry(Built built, int type, int start, int count, const QByteArray& data = {})
{
    PlcVar var;
    var.isWrite = built == Built::Write ? 1 : 0;
    var.type = type;
    var.start = start;
    var.count = count;
    var.data = data;
    var.label = QStringLiteral("screen 4");
    var.addrText = QStringLiteral("any");
    var.callerId = 6;
    var.requestId = 61;
    var.ownerTag = 9;
    var.station = 2;
    return var;
}

void build(DriverProbe& d, Built built, const PlcVar& var)
{
    if (built == Built::Read)
        d.makePendingRead(var, false);
    else
        d.makePendingWrite(var, false);
}

struct FrameCase {
    const char* name;
    Built built;
    int type;
    int start;
    int count;
    QByteArray data;
    int sequence;
    QByteArray frame;
    int dataOffset;
    int dataBytes;
};

std::vector<FrameCase> frameCases()
{
    const Built R = Built::Read;
    const Built W = Built::Write;
    return {
        {"word read D100 x5", R, 11, 100, 5, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 36"),
         40, 10},
        {"word read D4112 x16: device number and count doubled", R, 11, 4112, 16, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 A8 00 10 10 10 10 00 00 10 10 00 10 03 36 44"),
         40, 32},
        {"bit read M64, 3 groups: two 16-point words", R, 2, 64, 3, {}, 0x22,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 22 00 00 00 90 00 40 00 00 00 20 00 10 03 38 36"),
         40, 4},
        {"bit read M64, 4 groups: the same two words", R, 2, 64, 4, {}, 0x22,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 22 00 00 00 90 00 40 00 00 00 20 00 10 03 38 36"),
         40, 4},
        {"bit read X10 x16 groups: device number doubled", R, 0, 0x10, 16, {}, 0x22,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 22 00 00 00 9C 00 10 10 00 00 00 80 00 10 03 43 32"),
         40, 16},
        {"word read W110 x16: device number and count doubled", R, 12, 0x110, 16, {}, 0x30,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 30 00 00 00 B4 00 10 10 01 00 00 10 10 00 10 03 37 39"),
         40, 32},
        {"word read with sequence byte 0x10: doubled, data one byte later", R, 11, 100, 5, {}, 0x10,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 10 10 00 00 00 A8 00 64 00 00 00 05 00 10 03 39 35"),
         41, 10},
        {"check value 0x05 keeps its leading zero", R, 11, 195, 5, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 A8 00 C3 00 00 00 05 00 10 03 30 35"),
         40, 10},
        {"bit read M0, 1 group: count field 16 doubled", R, 2, 0, 1, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 90 00 00 00 00 00 10 10 00 10 03 33 35"),
         40, 2},
        {"bit read M0, 0 groups", R, 2, 0, 0, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 90 00 00 00 00 00 00 00 10 03 32 35"),
         40, 0},
        {"word read Z3 x2: device code CC", R, 14, 3, 2, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 CC 00 03 00 00 00 02 00 10 03 36 36"),
         40, 4},
        {"bit read TS0, 2 groups: device code C1", R, 9, 0, 2, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 04 01 21 00 00 00 C1 00 00 00 00 00 10 10 00 10 03 36 36"),
         40, 2},
        {"word write D200 x3: two data bytes 0x10 doubled", W, 11, 200, 3, hex("34 12 10 00 FF 10"), 0x23,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 20 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 01 23 00 00 00 A8 00 C8 00 00 00 03 00 34 12 10 10 00 FF 10 10 10 03 38 35"),
         0, 0},
        {"word write W100 x1: data past the count not sent", W, 12, 0x100, 1, hex("10 10 99"), 0x27,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1C 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 01 27 00 00 00 B4 00 00 01 00 00 01 00 10 10 10 10 10 03 38 33"),
         0, 0},
        {"word write of 0 words", W, 11, 0, 0, {}, 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 01 21 00 00 00 A8 00 00 00 00 00 00 00 10 03 34 44"),
         0, 0},
        {"word write of 16 words: count byte doubled, length 0x3A", W, 11, 0, 16, zeros(32), 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 3A 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 01 21 00 00 00 A8 00 00 00 00 00 10 10 00")
             + zeros(32) + hex("10 03 37 44"),
         0, 0},
        {"word write of 114 words: length 0xFE, 278 bytes", W, 11, 0, 114, zeros(228), 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 FE 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 01 21 00 00 00 A8 00 00 00 00 00 72 00")
             + zeros(228) + hex("10 03 41 33"),
         0, 0},
        {"word write W65535 x1: last device that fits", W, 12, 0xFFFF, 1, hex("01 00"), 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 1C 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 01 21 00 00 00 B4 00 FF FF 00 00 01 00 01 00 10 03 35 42"),
         0, 0},
        {"bit write M272 on: device number doubled", W, 2, 0x110, 1, hex("01"), 0x24,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 01 00 10 03 35 34"),
         0, 0},
        {"bit write M272, only the first data byte counts", W, 2, 0x110, 1, hex("01 05"), 0x24,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 01 00 10 03 35 34"),
         0, 0},
        {"bit write M272 with value byte 2: off", W, 2, 0x110, 1, hex("02"), 0x24,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 00 00 10 03 35 33"),
         0, 0},
        {"bit write M272 with value byte FF: off", W, 2, 0x110, 1, hex("FF"), 0x24,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 00 00 10 03 35 33"),
         0, 0},
        {"bit write M272 with no data: off", W, 2, 0x110, 1, {}, 0x24,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 00 00 10 03 35 33"),
         0, 0},
        {"bit write TS5 off", W, 9, 5, 1, hex("00"), 0x25,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 25 00 00 00 00 01 00 00 C1 00 05 00 00 00 00 00 00 00 00 00 10 03 37 39"),
         0, 0},
        {"bit write TS5 with count 5: still one point", W, 9, 5, 5, hex("00"), 0x25,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 25 00 00 00 00 01 00 00 C1 00 05 00 00 00 00 00 00 00 00 00 10 03 37 39"),
         0, 0},
        {"bit write TS5 with sequence byte 0x10 doubled", W, 9, 5, 1, hex("00"), 0x10,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 10 10 00 00 00 00 01 00 00 C1 00 05 00 00 00 00 00 00 00 00 00 10 03 36 34"),
         0, 0},
        {"bit write M65535 on: last device that fits", W, 2, 0xFFFF, 1, hex("01"), 0x21,
         hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 22 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
             " 14 02 21 00 00 00 00 01 00 00 90 00 FF FF 00 00 00 00 00 00 01 00 10 03 33 45"),
         0, 0},
    };
}

TEST(DleFrames, EachRequestGoesOutByteForByte)
{
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.name);
        Driver driver;
        DriverProbe& d = driver.probe;
        d.frameSeq = c.sequence;
        const PlcVar var = entry(c.built, c.type, c.start, c.count, c.data);

        build(d, c.built, var);

        ASSERT_EQ(d.sendList.size(), 1);
        const ComPacket& p = d.sendList.first();
        EXPECT_EQ(p.frame.toHex(' '), c.frame.toHex(' '));
        EXPECT_EQ(p.frameLen, c.frame.size());
        EXPECT_EQ(p.replyLen, -1);
        EXPECT_EQ(p.dataOffset, c.dataOffset);
        EXPECT_EQ(p.dataBytes, c.dataBytes);
        EXPECT_EQ(p.spare1, 0);
        EXPECT_EQ(p.spare2, 0);
        EXPECT_EQ(p.spare3, 0);
        EXPECT_EQ(p.var.type, c.type);
        EXPECT_EQ(p.var.start, c.start);
        EXPECT_EQ(p.var.count, c.count);
        EXPECT_EQ(p.var.data, c.data);
        EXPECT_EQ(p.var.label, var.label);
        EXPECT_EQ(p.var.callerId, 6);
        EXPECT_EQ(p.var.requestId, 61);
        EXPECT_EQ(p.var.station, 2);
        EXPECT_EQ(driver.info.successNeeded, 1);
        EXPECT_EQ(driver.info.successCount, 0);
        const RequestForm form = c.built == Built::Read ? RequestForm::DleRead : RequestForm::DleWrite;
        EXPECT_STREQ(formName(d.pendingForm), formName(form));
        EXPECT_EQ(d.frameSeq, c.sequence) << "building never advances the sequence";
    }
}

TEST(DleFrames, CompactFlagOfTheEntryIsNotConsulted)
{
    Driver driver;
    driver.probe.frameSeq = 0x21;
    PlcVar var = entry(Built::Read, 11, 100, 5);
    var.compactFlag = 1;
    driver.probe.makePendingRead(var, false);
    ASSERT_EQ(driver.probe.sendList.size(), 1);
    EXPECT_EQ(driver.probe.sendList.first().frame, frameCases().front().frame);
}

TEST(DleFrames, CheckCharactersAreUpperCaseHexHighNibbleFirst)
{
    const char expected[] = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(ostrevan::HexDigit(v), expected[v]) << v;

    const std::uint8_t bytes[] = {0xFF, 0xFF, 0x01, 0x10};
    EXPECT_EQ(ostrevan::ByteSum(bytes, 4), 0x20F);
    EXPECT_EQ(ostrevan::ByteSum(bytes, 0), 0);
}

struct RefusedCase {
    const char* name;
    Built built;
    int type;
    int start;
    int count;
    QByteArray data;
};

// Entries no DLE-framed frame can carry: nothing is sent and the counters of
// the previous request stay.
TEST(DleFrames, EntriesThatCannotBeFramedBuildNothing)
{
    const Built R = Built::Read;
    const Built W = Built::Write;
    const RefusedCase cases[] = {
        {"read of type -1", R, -1, 0, 1, {}},
        {"read of type 17", R, 17, 0, 1, {}},
        {"write of type 0 (X is an input)", W, 0, 0, 1, hex("01")},
        {"write of type -1", W, -1, 0, 1, hex("01 00")},
        {"write of type 17", W, 17, 0, 1, hex("01 00")},
        {"word write whose data hold 5 of 6 bytes", W, 11, 0, 3, hex("01 00 02 00 03")},
        {"word write of 115 words: the length byte would wrap", W, 11, 0, 115, zeros(230)},
        {"word write of -1 words", W, 11, 0, -1, {}},
        {"word write at D-1", W, 11, -1, 1, hex("01 00")},
        {"word write at D70000, which would write D4464", W, 11, 70000, 1, hex("01 00")},
        {"word write W65535 x2 past the 16-bit device numbers", W, 12, 0xFFFF, 2, zeros(4)},
        {"word write at D65536 of 0 words", W, 11, 0x10000, 0, {}},
        {"bit write at M65536", W, 2, 0x10000, 1, hex("01")},
        {"bit write at M-8", W, 2, -8, 1, hex("01")},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        build(driver.probe, c.built, entry(c.built, c.type, c.start, c.count, c.data));
        EXPECT_TRUE(driver.probe.sendList.isEmpty());
        EXPECT_EQ(driver.info.successNeeded, 7);
        EXPECT_EQ(driver.info.successCount, 3);
        EXPECT_STREQ(formName(driver.probe.pendingForm), "None");
    }
}

// The write builder mirrors the written values into the image while the line
// is healthy, whether or not the entry could be framed.
class WriteMirror : public ::testing::Test {
protected:
    void SetUp() override { d.SetComInfo(&info); }

    void write(int type, int start, int count, const QByteArray& data)
    {
        probe.makePendingWrite(entry(Built::Write, type, start, count, data), false);
    }

    bool imageUnchangedSince(const ostrevan::LocalRegister& before) const
    {
        const ostrevan::LocalRegister now = probe.image.copy();
        return std::memcmp(&before, &now, sizeof before) == 0;
    }

    Ostrevan d;
    DriverProbe probe{d};
    ComInfo info{};
};

TEST_F(WriteMirror, HealthyLineShowsWordsAtOnce)
{
    write(11, 200, 3, hex("34 12 10 00 FF 10"));
    EXPECT_EQ(probe.sendList.size(), 1);
    EXPECT_EQ(probe.image.copy().word(11, 200), 0x1234);
    EXPECT_EQ(probe.image.copy().word(11, 201), 0x0010);
    EXPECT_EQ(probe.image.copy().word(11, 202), 0x10FF);
}

TEST_F(WriteMirror, HealthyLineShowsAPoint)
{
    write(2, 10, 1, hex("01"));
    EXPECT_EQ(probe.sendList.size(), 1);
    EXPECT_TRUE(probe.image.copy().point(2, 10));
}

TEST_F(WriteMirror, AfterAFailedExchangeTheImageIsLeftAlone)
{
    probe.commError = 1;
    const ostrevan::LocalRegister before = probe.image.copy();
    write(11, 200, 3, hex("34 12 10 00 FF 10"));
    EXPECT_EQ(probe.sendList.size(), 1) << "the request is built as usual";
    EXPECT_TRUE(imageUnchangedSince(before));
}

TEST_F(WriteMirror, AnXWriteIsNotSentYetShowsInTheImage)
{
    write(0, 5, 2, hex("01 01"));
    EXPECT_TRUE(probe.sendList.isEmpty());
    EXPECT_TRUE(probe.image.copy().point(0, 5));
    EXPECT_TRUE(probe.image.copy().point(0, 6));
}

TEST_F(WriteMirror, ShortDataIsNotSentYetShowsInTheImage)
{
    write(11, 0, 3, hex("01 00 02 00 03"));
    EXPECT_TRUE(probe.sendList.isEmpty());
    EXPECT_EQ(probe.image.copy().word(11, 0), 1);
    EXPECT_EQ(probe.image.copy().word(11, 1), 2);
}

TEST_F(WriteMirror, AnUnknownTypeChangesNothing)
{
    const ostrevan::LocalRegister before = probe.image.copy();
    write(17, 0, 1, hex("01 00"));
    EXPECT_TRUE(probe.sendList.isEmpty());
    EXPECT_TRUE(imageUnchangedSince(before));
}

}  // namespace
