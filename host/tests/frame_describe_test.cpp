// The frame describer behind the trace: each frame on the line summed up as a
// field engineer reads it. The frames are the worked examples of the wire
// format, copied by hand, and replies in the simulator's header layout.
#include "view/FrameDescribe.h"

#include <gtest/gtest.h>

using namespace host;

namespace {

// The spaces in the tables only set bytes apart and are dropped before decoding. Empty text gives
// an empty frame, which stands for a reply that never came or a request that is not known.
QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// A macro because the compiler joins only adjacent string literals: each frame below is this
// opening and its own bytes in one literal.
#define ENVELOPE "10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 "

struct Described {
    const char* name;
    const char* frame;
    const char* summary;
};

// Numbers are low byte first, and a 10 in the body is sent twice, to be taken once before
// decoding: 10 10 01 00 00 is 0x110, shown as W110 or M272 by the device's own base, and FF 10 10
// is 0x10FF = 4351. The check code after 10 03 is two hex digits of the sum of the body with
// doubled bytes counted once. The D100 read sums to 1190, 0xA6 in its low byte, sent as 41 36; the
// BAD-CHECK case sends 41 37 and still has its content described.
const Described kRequests[] = {
    {"word read",
     ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 36",
     "read D100 x5 seq 21"},
    {"bit read counts points",
     ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 22 00 00 00 90 00 40 00 00 00 20 00 10 03 38 36",
     "read M64 x32 points seq 22"},
    {"bit read, doubled device number, hex device",
     ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 22 00 00 00 9C 00 10 10 00 00 00 80 00 10 03 43 32",
     "read X10 x128 points seq 22"},
    {"word read, doubled number and count",
     ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 30 00 00 00 B4 00 10 10 01 00 00 10 10 00 10 03 37 39",
     "read W110 x16 seq 30"},
    {"word read, three doubled bytes",
     ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 21 00 00 00 A8 00 10 10 10 10 00 00 10 10 00 10 03 36 44",
     "read D4112 x16 seq 21"},
    {"word write with doubled data",
     ENVELOPE "20 00 1C 08 0A 08 00 00 00 00 00 00 00 00 14 01 23 00 00 00 A8 00 C8 00 00 00 03 00 34 12 10 10 00 FF 10 10 10 03 38 35",
     "write D200 x3 = 4660 16 4351 seq 23"},
    {"bit write, doubled device number",
     ENVELOPE "22 00 1C 08 0A 08 00 00 00 00 00 00 00 00 14 02 24 00 00 00 00 01 00 00 90 00 10 10 01 00 00 00 00 00 00 01 00 10 03 35 34",
     "write M272 = 1 seq 24"},
    {"bit write of a timer contact",
     ENVELOPE "22 00 1C 08 0A 08 00 00 00 00 00 00 00 00 14 02 25 00 00 00 00 01 00 00 C1 00 05 00 00 00 00 00 00 00 00 00 10 03 37 39",
     "write TS5 = 0 seq 25"},
    {"word write, data all DLE",
     ENVELOPE "1C 00 1C 08 0A 08 00 00 00 00 00 00 00 00 14 01 27 00 00 00 B4 00 00 01 00 00 01 00 10 10 10 10 10 03 38 33",
     "write W100 x1 = 4112 seq 27"},
    {"check code wrong",
     ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 37",
     "read D100 x5 seq 21 BAD-CHECK"},
    {"compact read",
     "16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C",
     "compact read D100 x2 caller 0 owner 5 station 0"},
    {"compact write",
     "18 03 01 05 01 00 0B 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D8",
     "compact write D100 x1 = 4660 caller 3 owner 5 station 1"},
    {"noise", "01 02 03", "unrecognised frame, 3 bytes"},
};

TEST(FrameDescribe, Requests)
{
    // The name goes into the failure message, since a mismatch shows only the two summaries.
    for (const Described& c : kRequests)
        EXPECT_EQ(describeRequest(hex(c.frame)), QLatin1String(c.summary)) << c.name;
}

// A reply carries neither device nor count, so the describer has to take both from the request
// that it answers. These requests go with the replies below.
const char* const kReadD100x5 =
    ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 21 00 00 00 A8 00 64 00 00 00 05 00 10 03 41 36";
const char* const kReadD100x1 =
    ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 21 00 00 00 A8 00 64 00 00 00 01 00 10 03 41 32";
// 32 points from M64 come back as four data bytes, which the summary spreads over M64..M95.
const char* const kReadM64 =
    ENVELOPE "1A 00 1C 08 0A 08 00 00 00 00 00 00 00 00 04 01 22 00 00 00 90 00 40 00 00 00 20 00 10 03 38 36";

struct DescribedReply {
    const char* name;
    const char* reply;
    const char* request;
    // The value is -1 where no end code can be read: a frame cut short, nothing at all, or a
    // compact reply.
    int endCode;
    const char* summary;
};

// Both spellings of D100 = 10000 must read alike: 10 10 27 and 10 27 each give the bytes 10 27,
// that is 0x2710, and the same check code 37. In the doubled sequence case, a reader that did not
// join 10 10 would take the second 10 for the end code in place of 53. In the bit case the byte 01
// prints as 10000000, because the lowest point comes first.
const DescribedReply kReplies[] = {
    {"data named by the request's device",
     ENVELOPE "00 00 1C 08 0A 08 00 00 00 00 00 00 00 00 84 01 05 00 00 00 00 00 0A 00 14 00 1E 00 28 00 32 00 10 03 37 35",
     kReadD100x5, 0, "reply seq 05 end 00 ok: D100..D104 = 10 20 30 40 50"},
    {"doubled data byte taken once",
     "10 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 10 27 10 03 33 37",
     kReadD100x1, 0, "reply seq 00 end 00 ok: D100..D100 = 10000"},
    {"a lone 0x10 before another byte is two bytes, as the check code and the store take it",
     "10 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 27 10 03 33 37",
     kReadD100x1, 0, "reply seq 00 end 00 ok: D100..D100 = 10000"},
    {"bit data, lowest point first",
     ENVELOPE "00 00 1C 08 0A 08 00 00 00 00 00 00 00 00 84 01 22 00 00 00 00 00 01 80 00 00 10 03 37 44",
     kReadM64, 0, "reply seq 22 end 00 ok: M64..M95 = 10000000 00000001 00000000 00000000"},
    {"PLC refuses the address",
     ENVELOPE "00 00 1C 08 0A 08 00 00 00 00 00 00 00 00 84 01 21 53 00 00 00 00 10 03 34 45",
     kReadD100x5, 0x53, "reply seq 21 end 53 address outside memory"},
    {"doubled sequence byte before the end code",
     ENVELOPE "00 00 1C 08 0A 08 00 00 00 00 00 00 00 00 84 01 10 10 53 00 00 00 00 10 03 33 44",
     kReadD100x5, 0x53, "reply seq 10 end 53 address outside memory"},
    {"write acknowledgement, bad check",
     ENVELOPE "00 00 1C 08 0A 08 00 00 00 00 00 00 00 00 94 01 00 00 00 00 00 00 10 03 45 42", "", 0,
     "reply seq 00 end 00 ok BAD-CHECK"},
    {"cut short", "10 02 00 00 FC 00 00", kReadD100x5, -1, "7 bytes, not a complete DLE-framed reply"},
    {"nothing", "", kReadD100x5, -1, "nothing received"},
    {"compact reply: only its size is known", "0C 05 00 00 00 06 00 00 00 00 00 17",
     "16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C", -1, "compact reply, 12 bytes"},
};

TEST(FrameDescribe, Replies)
{
    for (const DescribedReply& c : kReplies) {
        EXPECT_EQ(describeReply(hex(c.reply), hex(c.request)), QLatin1String(c.summary)) << c.name;
        // The end code is found from the reply alone, so it must agree with the summary without
        // help from the request.
        EXPECT_EQ(replyEndCode(hex(c.reply)), c.endCode) << c.name;
    }
}

TEST(FrameDescribe, StatusNamesFromOneTable)
{
    // Adding 100 gives the Foreign form of a name: 11 is BadReply and 111 ForeignBadReply. The
    // number stays in brackets, so codes that share a name, such as 11, 16 and 22, can still be
    // told apart, and an unknown one such as 23 is not lost.
    const struct { int status; const char* text; } cases[] = {
        {0, "NothingYet(0)"},          {1, "Success(1)"},
        {100, "ForeignSuccess(100)"},  {11, "BadReply(11)"},
        {16, "BadReply(16)"},          {22, "BadReply(22)"},
        {23, "Unknown(23)"},           {41, "NoReply(41)"},
        {43, "NoReply(43)"},           {71, "WrongLength(71)"},
        {111, "ForeignBadReply(111)"}, {141, "ForeignNoReply(141)"},
        {182, "ForeignWrongLength(182)"}, {-1, "Unknown(-1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusText(c.status), QLatin1String(c.text)) << c.status;
}

TEST(FrameDescribe, HexShowsEveryByteAsSent)
{
    // The doubled 10 stays doubled here, unlike in the summaries, and lower-case input comes out
    // in capitals.
    EXPECT_EQ(hexBytes(hex("10 10 0a ff")), QLatin1String("10 10 0A FF"));
    EXPECT_EQ(hexBytes(QByteArray()), QString());
}

}  // namespace
