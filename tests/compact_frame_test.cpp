// Compact frames: the request record's fields and a one-byte sum, the write's
// copy into the image, and the verdicts on the compact peer's replies.
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using ostrevan::ReplyVerdict;
using ostrevan::verdictName;

// fromHex skips characters that are not hex digits, so the spaces between the bytes in the tables
// do no harm.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Selects the builder to call, separately from the isWrite field, which is just another byte in
// the frame.
enum class Built { Read, Write };

struct Fields {
    int callerId, isWrite, ownerTag, station, type, start, count, aux1, aux2;
};

// The request number and the label have no place in a compact frame. They get fixed values here so
// the test can check that the packet's own record still carries them.
PlcVar entry(const Fields& f, const QByteArray& data = {})
{
    PlcVar var;
    var.callerId = f.callerId;
    var.isWrite = f.isWrite;
    var.ownerTag = f.ownerTag;
    var.station = f.station;
    var.type = f.type;
    var.start = f.start;
    var.count = f.count;
    var.aux1 = f.aux1;
    var.aux2 = f.aux2;
    var.data = data;
    var.requestId = 44;
    var.label = QStringLiteral("line 2");
    return var;
}

// A driver whose counters hold values no builder sets.
struct Driver {
    // The builders change the counters through the attached pointer. 7 and 3 differ from the 1 and
    // 0 a compact read sets, so both a reset and an untouched pair can be recognised.
    Driver()
    {
        d->SetComInfo(&info);
        info.successNeeded = 7;
        info.successCount = 3;
    }
    std::unique_ptr<Ostrevan> d = std::make_unique<Ostrevan>();
    // Binds to *d in its initializer, so it must stay declared after d: members are initialized in
    // declaration order.
    DriverProbe probe{*d};
    ComInfo info{};
};

struct CompactCase {
    const char* name;
    Built built;
    Fields fields;
    QByteArray data;
    QByteArray frame;
    int replyLen;
    int dataBytes;
};

// Expected layout: length byte, callerId, isWrite, ownerTag, station, type in 2 bytes, start in 4,
// count in 2, aux1 and aux2 in 4 each, then any write data and the sum. The numbers go high byte
// first. Without data that makes 22 bytes, hence 16. The sum covers all bytes before it, modulo
// 256: for D100 x2 it is 22 + 5 + 11 + 100 + 2 = 140, or 8C.
std::vector<CompactCase> compactCases()
{
    const Built R = Built::Read;
    const Built W = Built::Write;
    // A read reply takes 4 bytes per word or 2 per group of points, plus 4 for length, status and
    // sum: two words give 12, two groups give 8. Fields wider than their place lose the high bytes
    // in the frame, yet the reply length uses the full count, as with 0x10002. A write's length
    // byte also wraps: 322 - 256 = 66, or 42.
    return {
        {"read D100 x2", R, {0, 0, 5, 0, 11, 100, 2, 0, 0}, {},
         hex("16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C"), 12, 8},
        {"read M100, 2 groups", R, {0, 0, 5, 0, 2, 100, 2, 0, 0}, {},
         hex("16 00 00 05 00 00 02 00 00 00 64 00 02 00 00 00 00 00 00 00 00 83"), 8, 4},
        {"read of 0 words", R, {0, 0, 0, 0, 11, 0, 0, 0, 0}, {},
         hex("16 00 00 00 00 00 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 21"), 4, 0},
        {"read at a negative start: two's complement, high byte first", R, {0, 0, 0, 0, 11, -2, 1, 0, 0}, {},
         hex("16 00 00 00 00 00 0B FF FF FF FE 00 01 00 00 00 00 00 00 00 00 1D"), 8, 4},
        {"read with every field wider than its bytes", R,
         {0x1FF, 0, 0x105, 0x203, 0x10011, 0x12345678, 0x10002, 0x01020304, -1}, {},
         hex("16 FF 00 05 03 00 11 12 34 56 78 00 02 01 02 03 04 FF FF FF FF 4A"), 4 * 0x10002 + 4,
         4 * 0x10002},
        {"write D100 = 0x1234", W, {3, 1, 5, 1, 11, 100, 1, 0, 0}, hex("34 12"),
         hex("18 03 01 05 01 00 0B 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D8"), 1, 0},
        {"write X5, X6 (type 0 is framed too)", W, {3, 1, 5, 1, 0, 5, 2, 0, 0}, hex("01 00"),
         hex("18 03 01 05 01 00 00 00 00 00 05 00 02 00 00 00 00 00 00 00 00 01 00 2A"), 1, 0},
        {"write of type 40", W, {3, 1, 5, 1, 40, 5, 2, 0, 0}, hex("01 00"),
         hex("18 03 01 05 01 00 28 00 00 00 05 00 02 00 00 00 00 00 00 00 00 01 00 52"), 1, 0},
        {"write without data", W, {0, 1, 0, 0, 11, 0, 0, 0, 0}, {},
         hex("16 00 01 00 00 00 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 22"), 1, 0},
        {"write of 322 bytes: length byte 0x42", W, {0, 1, 0, 0, 11, 0, 150, 0, 0}, QByteArray(300, '\x01'),
         hex("42 00 01 00 00 00 0B 00 00 00 00 00 96 00 00 00 00 00 00 00 00") + QByteArray(300, '\x01')
             + hex("10"),
         1, 0},
    };
}

TEST(CompactFrames, EachRequestGoesOutByteForByte)
{
    for (const CompactCase& c : compactCases()) {
        SCOPED_TRACE(c.name);
        // A fresh driver for each case keeps the send list, the pending form and the counters of
        // one case out of the next.
        Driver driver;
        DriverProbe& d = driver.probe;
        d.frameSeq = 0x10;  // compact frames carry no sequence byte
        const PlcVar var = entry(c.fields, c.data);
        if (c.built == Built::Read)
            d.makePendingRead(var, true);
        else
            d.makePendingWrite(var, true);

        ASSERT_EQ(d.sendList.size(), 1);
        const ComPacket& p = d.sendList.first();
        EXPECT_EQ(p.frame.toHex(' '), c.frame.toHex(' '));
        EXPECT_EQ(p.frameLen, c.frame.size());
        EXPECT_EQ(p.replyLen, c.replyLen);
        // Read data begin after the reply's length byte, hence offset 1. A write's answer is a
        // single byte without data, so both offset and size are 0.
        EXPECT_EQ(p.dataOffset, c.built == Built::Read ? 1 : 0);
        EXPECT_EQ(p.dataBytes, c.dataBytes);
        EXPECT_EQ(p.spare1, 0);
        EXPECT_EQ(p.spare2, 0);
        EXPECT_EQ(p.spare3, 0);
        // The packet keeps the record at full width even where the frame cut it, for example count
        // 0x10002 or start -2, because the reply is later stored by this record.
        EXPECT_EQ(p.var.start, c.fields.start);
        EXPECT_EQ(p.var.data, c.data);
        EXPECT_EQ(p.var.requestId, 44);
        EXPECT_EQ(p.var.label, var.label);
        // The builder, not the record's isWrite, sets the pending form, and the form decides how
        // the reply is judged. Only the read also resets the counters.
        if (c.built == Built::Read) {
            EXPECT_EQ(d.pendingForm, RequestForm::CompactRead);
            EXPECT_EQ(driver.info.successNeeded, 1);
            EXPECT_EQ(driver.info.successCount, 0);
        } else {
            EXPECT_EQ(d.pendingForm, RequestForm::CompactWrite);
            EXPECT_EQ(driver.info.successNeeded, 7) << "the compact write leaves the counters alone";
            EXPECT_EQ(driver.info.successCount, 3);
        }
    }
}

TEST(CompactFrames, ReadsThatCannotBeAskedForBuildNothing)
{
    // The maximum divided by 4 is 536870911; times 4 plus 4 gives 2147483648, one more than an int
    // can hold. One less would still fit.
    const int tooMany = std::numeric_limits<int>::max() / 4;  // 4 x count + 4 would not fit an int
    const Fields cases[] = {
        {0, 0, 0, 0, 11, 0, -1, 0, 0},
        {0, 0, 0, 0, 2, 0, std::numeric_limits<int>::min(), 0, 0},
        {0, 0, 0, 0, 11, 0, tooMany, 0, 0},
    };
    for (const Fields& f : cases) {
        SCOPED_TRACE(f.count);
        Driver driver;
        driver.probe.makePendingRead(entry(f), true);
        // A refused read must leave no trace: no packet, the counters at 7 and 3, and no pending
        // form that a later reply could be judged by.
        EXPECT_TRUE(driver.probe.sendList.isEmpty());
        EXPECT_EQ(driver.info.successNeeded, 7);
        EXPECT_EQ(driver.info.successCount, 3);
        EXPECT_EQ(driver.probe.pendingForm, RequestForm::None);
    }
}

// The compact write copies its values into the image whatever the last
// exchange did; the read never touches the image.
class CompactImage : public ::testing::Test {
protected:
    void SetUp() override { d.SetComInfo(&info); }

    // Compares the bytes of the whole image, so a stray write into an area the test never names is
    // found too. sizeof on the reference gives the size of the object it refers to.
    bool imageUnchangedSince(const ostrevan::LocalRegister& before) const
    {
        const ostrevan::LocalRegister now = probe.image.copy();
        return std::memcmp(&before, &now, sizeof before) == 0;
    }

    Ostrevan d;
    DriverProbe probe{d};
    ComInfo info{};
};

TEST_F(CompactImage, WriteShowsAtOnce)
{
    // The data are low byte first, so 34 12 is stored as 0x1234. No reply is fed in: building the
    // request is enough for the value to show.
    probe.makePendingWrite(entry({3, 1, 5, 1, 11, 100, 1, 0, 0}, hex("34 12")), true);
    EXPECT_EQ(probe.image.copy().word(11, 100), 0x1234);
}

TEST_F(CompactImage, WriteShowsEvenAfterAFailedExchange)
{
    // Marks the last exchange as failed before the write is built, to show that the copy into the
    // image does not depend on that flag.
    probe.commError = 1;
    probe.makePendingWrite(entry({3, 1, 5, 1, 11, 100, 1, 0, 0}, hex("34 12")), true);
    EXPECT_EQ(probe.image.copy().word(11, 100), 0x1234);
}

TEST_F(CompactImage, AnXWriteShowsInTheXArea)
{
    // Points take one byte each: 01 switches on X5 and 00 leaves X6 off.
    probe.makePendingWrite(entry({3, 1, 5, 1, 0, 5, 2, 0, 0}, hex("01 00")), true);
    EXPECT_TRUE(probe.image.copy().point(0, 5));
    EXPECT_FALSE(probe.image.copy().point(0, 6));
}

TEST_F(CompactImage, UnknownTypeWriteAndAnyReadChangeNothing)
{
    const ostrevan::LocalRegister before = probe.image.copy();
    // Type 40 can be framed but has no area in the image, so there is nowhere to copy its values.
    // The list is cleared afterwards so that the read is built with no earlier packet waiting.
    probe.makePendingWrite(entry({3, 1, 5, 1, 40, 5, 2, 0, 0}, hex("01 00")), true);
    probe.sendList.clear();
    probe.makePendingRead(entry({0, 0, 5, 0, 11, 100, 2, 0, 0}), true);
    EXPECT_TRUE(imageUnchangedSince(before));
}

// Replies of the compact peer, judged by the builder of the pending request.
enum class Pending { ReadD100x2, ReadM0x2Groups, ReadD100x2MarkedWrite, ReadOf0Words, ReadOf64Words, Write, WriteMarkedRead, DleRead };

// The length is kept apart from the bytes because CheckReply receives both, and the two may
// disagree.
struct ReplyCase {
    const char* name;
    Pending pending;
    QByteArray bytes;
    int len;
    ReplyVerdict expected;
};

// Stands for "use the real size of the bytes". It cannot be 0 or -1, since those are lengths under
// test.
constexpr int kWhole = std::numeric_limits<int>::min();

// Goes through the real builders so that the pending form and the expected length are the ones a
// reply would meet. The two Marked cases give the record an isWrite that contradicts its builder;
// DleRead passes false to get the other framing.
void pend(DriverProbe& d, Pending pending)
{
    const Fields d100x2{0, 0, 5, 0, 11, 100, 2, 0, 0};
    switch (pending) {
    case Pending::ReadD100x2:
        d.makePendingRead(entry(d100x2), true);
        break;
    case Pending::ReadM0x2Groups:
        d.makePendingRead(entry({0, 0, 5, 0, 2, 0, 2, 0, 0}), true);
        break;
    case Pending::ReadD100x2MarkedWrite: {
        Fields f = d100x2;
        f.isWrite = 1;
        d.makePendingRead(entry(f), true);
        break;
    }
    case Pending::ReadOf0Words:
        d.makePendingRead(entry({0, 0, 5, 0, 11, 100, 0, 0, 0}), true);
        break;
    case Pending::ReadOf64Words:
        d.makePendingRead(entry({0, 0, 5, 0, 11, 100, 64, 0, 0}), true);
        break;
    case Pending::Write:
        d.makePendingWrite(entry({3, 1, 5, 1, 11, 100, 1, 0, 0}, hex("34 12")), true);
        break;
    case Pending::WriteMarkedRead:
        d.makePendingWrite(entry({3, 0, 5, 1, 11, 100, 1, 0, 0}, hex("34 12")), true);
        break;
    case Pending::DleRead:
        d.makePendingRead(entry(d100x2), false);
        break;
    }
}

TEST(CompactReplies, Verdicts)
{
    // Length 12, then the words 0x1234 and 0x5678, each low byte first and padded to 4 bytes, two
    // zero status bytes and the sum: 12 + 52 + 18 + 120 + 86 = 288, which leaves 20 in hex.
    const QByteArray good = hex("0C 34 12 00 00 78 56 00 00 00 00 20");
    // 1 + 256 + 2 + 1 = 260 bytes for 64 words. The length byte wraps to 4, and as the rest is
    // zero the sum is 4 too.
    const QByteArray longReply = hex("04") + QByteArray(256, '\0') + hex("00 00 04");
    // A reply a DLE-framed read would accept: it must not pass for a compact request.
    const QByteArray dleReply = hex("10 02") + QByteArray(38, '\0') + hex("10 03 30 30");
    // Where a row says the sum matches, it was recomputed for the altered byte, so another check
    // has to reject the reply. A length byte of 0B instead of 0C, for instance, lowers the sum
    // from 20 to 1F.
    const ReplyCase cases[] = {
        {"good read", Pending::ReadD100x2, good, kWhole, ReplyVerdict::ReadData},
        {"wrong sum", Pending::ReadD100x2, hex("0C 34 12 00 00 78 56 00 00 00 00 21"), kWhole, ReplyVerdict::Invalid},
        {"wrong length byte, sum to match", Pending::ReadD100x2, hex("0B 34 12 00 00 78 56 00 00 00 00 1F"), kWhole,
         ReplyVerdict::Invalid},
        {"first status byte set, sum to match", Pending::ReadD100x2, hex("0C 34 12 00 00 78 56 00 00 01 00 21"),
         kWhole, ReplyVerdict::Invalid},
        {"second status byte set, sum to match", Pending::ReadD100x2, hex("0C 34 12 00 00 78 56 00 00 00 01 21"),
         kWhole, ReplyVerdict::Invalid},
        // A doubled byte shifts the rest; the reply is cut at its length, and
        // its last status byte then stands where the sum was: these sum to 0.
        {"word byte doubled, sum still matching", Pending::ReadD100x2, hex("0C 34 34 12 00 00 7A 00 00 00 00 00"),
         kWhole, ReplyVerdict::Invalid},
        {"word padding not zero, sum to match", Pending::ReadD100x2, hex("0C 34 12 01 00 78 56 00 00 00 00 21"),
         kWhole, ReplyVerdict::Invalid},
        {"good read of two groups", Pending::ReadM0x2Groups, hex("08 81 00 F6 00 00 00 7F"), kWhole,
         ReplyVerdict::ReadData},
        {"group byte doubled, sum still matching", Pending::ReadM0x2Groups, hex("08 81 81 00 F6 00 00 00"), kWhole,
         ReplyVerdict::Invalid},
        {"one data byte short, consistent in itself", Pending::ReadD100x2,
         hex("0B 34 12 00 00 78 56 00 00 00 1F"), kWhole, ReplyVerdict::Invalid},
        {"len one short of the reply", Pending::ReadD100x2, good, 11, ReplyVerdict::Invalid},
        {"len past the received bytes", Pending::ReadD100x2, good, 13, ReplyVerdict::Invalid},
        {"len -1", Pending::ReadD100x2, good, -1, ReplyVerdict::Invalid},
        {"read judged as a read though marked isWrite 1", Pending::ReadD100x2MarkedWrite, good, kWhole,
         ReplyVerdict::ReadData},
        {"read of 0 words", Pending::ReadOf0Words, hex("04 00 00 04"), kWhole, ReplyVerdict::ReadData},
        {"read of 64 words: length byte holds 260 mod 256", Pending::ReadOf64Words, longReply, kWhole,
         ReplyVerdict::ReadData},
        {"DLE-framed reply to a compact read", Pending::ReadOf0Words, dleReply, kWhole, ReplyVerdict::Invalid},
        {"write accepted by 06", Pending::Write, hex("06"), kWhole, ReplyVerdict::WriteAck},
        {"write rejected by 15", Pending::Write, hex("15"), kWhole, ReplyVerdict::Invalid},
        {"write rejected by 00", Pending::Write, hex("00"), kWhole, ReplyVerdict::Invalid},
        {"write with nothing received", Pending::Write, hex("06"), 0, ReplyVerdict::Invalid},
        {"write judged as a write though marked isWrite 0", Pending::WriteMarkedRead, hex("06"), kWhole,
         ReplyVerdict::WriteAck},
        {"DLE-framed acknowledgement to a compact write", Pending::Write, dleReply, kWhole, ReplyVerdict::Invalid},
        {"compact reply to a DLE-framed read", Pending::DleRead, good, kWhole, ReplyVerdict::Invalid},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Driver driver;
        pend(driver.probe, c.pending);
        const int len = c.len == kWhole ? c.bytes.size() : c.len;
        // The pending request must already be built, because CheckReply judges by its form.
        // Comparing the names as strings makes a failure print readable verdicts instead of
        // numbers.
        const auto got = static_cast<ReplyVerdict>(driver.probe.CheckReply(c.bytes, len));
        EXPECT_STREQ(verdictName(got), verdictName(c.expected));
    }
}

}  // namespace
