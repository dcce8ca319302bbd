// The frame codecs on their own: every request form built from arbitrary
// fields, and DLE-framed replies made from arbitrary data, decoded again by
// code written here from the wire format.
//
// Invariants:
// - undoing the doubling of a built DLE-framed request gives back exactly
//   the fields it was built from, the fixed bytes of the envelope, and the
//   check characters of the un-doubled sum; only 0x10 bytes of the doubled
//   fields were doubled;
// - a good DLE-framed frame passes the reply checks, and no proper prefix of
//   it reads as complete (the host feeds partial replies: every prefix of a
//   good reply must read as "not yet");
// - a compact frame carries the record's fields high byte first, its data
//   unchanged, its length (low 8 bits) and the sum of all bytes before the last;
// - an address text written from a device number reads back as that number.
#include "FuzzDriver.h"
#include "FuzzFormats.h"
#include "protocol/Protocol.h"
#include "protocol/detail/Frame.h"

#include <vector>

using namespace fuzz;
using namespace ostrevan;

namespace {

enum FrameKind : int { kWordRead, kWordWrite, kBitWrite, kReply, kCompactRead, kCompactWrite, kAddress, kKinds };

// Positions 0 to 33 of every DLE-framed request, as the wire format fixes
// them; the length byte (18) and the command (32, 33) are the form's.
const std::uint8_t kEnvelope[34] = {0x10, 0x02, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x11,
                                    0x11, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x1C, 0x08, 0x0A, 0x08, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

char hexDigit(int v) { return char(v < 10 ? '0' + v : 'A' + v - 10); }

// The frame with doubling undone, as the PLC reads it: positions 2 up to the
// closing DLE ETX, every 10 10 taken as one 10. `doubled` counts the pairs.
struct Undoubled {
    std::vector<std::uint8_t> logical;  // logical positions 0..; 0 and 1 are DLE STX
    int doubled = 0;
};

Undoubled undouble(const QByteArray& frame)
{
    Undoubled out;
    const auto* b = reinterpret_cast<const std::uint8_t*>(frame.constData());
    out.logical = {b[0], b[1]};
    for (int i = 2; i < frame.size() - 4; ++i) {
        out.logical.push_back(b[i]);
        if (b[i] == 0x10) {
            FUZZ_CHECK(i + 1 < frame.size() - 4 && b[i + 1] == 0x10,
                       "a 0x10 at %d of the frame is not doubled", i);
            ++i;
            ++out.doubled;
        }
    }
    return out;
}

// The envelope, the closing pair and the check code of a built DLE frame.
Undoubled checkDleFrame(const QByteArray& frame, int lengthByte, int command, int sub, int seq)
{
    FUZZ_CHECK(frame.size() >= 50, "a frame of %d bytes", int(frame.size()));
    const Undoubled u = undouble(frame);
    const std::vector<std::uint8_t>& p = u.logical;
    FUZZ_CHECK(p.size() >= 35, "the frame ends inside its header");
    for (int i = 0; i < 34; ++i) {
        int expected = kEnvelope[i];
        if (i == 18) expected = lengthByte;
        if (i == 32) expected = command;
        if (i == 33) expected = sub;
        FUZZ_CHECK(p[i] == expected, "header byte %d is 0x%02X, not 0x%02X", i, p[i], expected);
    }
    FUZZ_CHECK(p[34] == seq, "sequence byte 0x%02X, not 0x%02X", p[34], seq);
    // The length byte counts the bytes from position 20 to the last body byte.
    FUZZ_CHECK(lengthByte == ((int(p.size()) - 20) & 0xFF),
               "length byte 0x%02X for %d bytes after position 19", lengthByte, int(p.size()) - 20);
    const auto* b = reinterpret_cast<const std::uint8_t*>(frame.constData());
    const int n = frame.size();
    FUZZ_CHECK(b[n - 4] == 0x10 && b[n - 3] == 0x03, "no DLE ETX before the check code");
    unsigned sum = 0;
    for (std::size_t i = 2; i < p.size(); ++i)
        sum += p[i];
    FUZZ_CHECK(b[n - 2] == hexDigit((sum >> 4) & 0xF) && b[n - 1] == hexDigit(sum & 0xF),
               "check code %c%c, the sum is 0x%02X", b[n - 2], b[n - 1], sum & 0xFF);

    // The reply checks accept a good frame, and only at its full length.
    FUZZ_CHECK(judgeDleReply(b, n, 0) == ReplyVerdict::ReadData &&
                   judgeDleReply(b, n, 1) == ReplyVerdict::WriteAck &&
                   judgeDleReply(b, n, 2) == ReplyVerdict::Invalid,
               "a good frame fails the reply check");
    FUZZ_CHECK(isCompleteDleReply(b, n, 0), "a good frame does not read as complete");
    for (int k = 0; k < n; ++k)
        FUZZ_CHECK(!isCompleteDleReply(b, k, 0), "the first %d of %d bytes read as complete", k, n);
    return u;
}

int le16(const std::vector<std::uint8_t>& p, int at) { return p[at] | p[at + 1] << 8; }

std::uint8_t deviceCode(std::uint8_t pick) { return kDevices[pick % kDeviceTypeCount].code; }

void wordRead(Reader& in)
{
    const int seq = in.u8();
    const std::uint8_t code = deviceCode(in.u8());
    const std::uint16_t start = in.u16();
    const std::uint16_t count = in.u16();
    const detail::DleFrame f = detail::dleReadFrame(std::uint8_t(seq), code, start, count);
    FUZZ_CHECK(f.sequenceDoubled == (seq == 0x10), "sequenceDoubled for 0x%02X", seq);
    const Undoubled u = checkDleFrame(f.bytes, 0x1A, 0x04, 0x01, seq);
    const std::vector<std::uint8_t>& p = u.logical;
    FUZZ_CHECK(p.size() == 46, "a read body of %d bytes", int(p.size()) - 35);
    FUZZ_CHECK(p[35] == 0 && p[36] == 0 && p[37] == 0 && p[38] == code && p[39] == 0 &&
                   le16(p, 40) == start && p[42] == 0 && p[43] == 0 && le16(p, 44) == count,
               "the read body does not carry its fields");
}

void wordWrite(Reader& in)
{
    const int seq = in.u8();
    const std::uint8_t code = deviceCode(in.u8());
    const std::uint16_t start = in.u16();
    const int words = in.u8() % (detail::kMaxWordWriteWords + 1);
    QByteArray data = in.bytes(std::size_t(2 * words));
    data.append(QByteArray(2 * words - data.size(), '\0'));
    const auto* d = reinterpret_cast<const std::uint8_t*>(data.constData());
    const detail::DleFrame f = detail::dleWordWriteFrame(std::uint8_t(seq), code, start, d, words);
    const Undoubled u = checkDleFrame(f.bytes, (2 * words + 26) & 0xFF, 0x14, 0x01, seq);
    const std::vector<std::uint8_t>& p = u.logical;
    FUZZ_CHECK(int(p.size()) == 46 + 2 * words, "a word write of %d words has %d body bytes", words,
               int(p.size()) - 35);
    FUZZ_CHECK(p[35] == 0 && p[36] == 0 && p[37] == 0 && p[38] == code && p[39] == 0 &&
                   le16(p, 40) == start && p[42] == 0 && p[43] == 0 && p[44] == words && p[45] == 0,
               "the word write body does not carry its fields");
    for (int i = 0; i < 2 * words; ++i)
        FUZZ_CHECK(p[46 + i] == d[i], "data byte %d went out as 0x%02X, not 0x%02X", i, p[46 + i], d[i]);
}

void bitWrite(Reader& in)
{
    const int seq = in.u8();
    const std::uint8_t code = deviceCode(in.u8());
    const std::uint16_t start = in.u16();
    const bool on = in.u8() & 1;
    const detail::DleFrame f = detail::dleBitWriteFrame(std::uint8_t(seq), code, start, on);
    const Undoubled u = checkDleFrame(f.bytes, 0x22, 0x14, 0x02, seq);
    const std::vector<std::uint8_t>& p = u.logical;
    FUZZ_CHECK(p.size() == 54, "a bit write body of %d bytes", int(p.size()) - 35);
    const std::uint8_t expected[19] = {0, 0, 0, 0, 1, 0, 0, code, 0, std::uint8_t(start & 0xFF),
                                       std::uint8_t(start >> 8), 0, 0, 0, 0, 0, 0,
                                       std::uint8_t(on ? 1 : 0), 0};
    for (int i = 0; i < 19; ++i)
        FUZZ_CHECK(p[35 + i] == expected[i], "bit write body byte %d is 0x%02X", 35 + i, p[35 + i]);
}

// A reply as the PLC sends it: any header and data bytes, doubled, closed
// and checked. It passes, and no prefix of it is complete.
void reply(Reader& in)
{
    const QByteArray content = in.bytes(in.u16() % 300);
    QByteArray r("\x10\x02", 2);
    unsigned sum = 0;
    for (int i = 0; i < 38; ++i)
        r.append('\0');
    for (char ch : content) {
        r.append(ch);
        if (std::uint8_t(ch) == 0x10)
            r.append(ch);
        sum += std::uint8_t(ch);
    }
    r.append("\x10\x03", 2);
    r.append(hexDigit((sum >> 4) & 0xF));
    r.append(hexDigit(sum & 0xF));
    const auto* b = reinterpret_cast<const std::uint8_t*>(r.constData());
    const int n = r.size();
    FUZZ_CHECK(judgeDleReply(b, n, 0) == ReplyVerdict::ReadData, "a good reply is rejected");
    FUZZ_CHECK(isCompleteDleReply(b, n, 1), "a good reply is not complete");
    for (int k = 0; k < n; ++k)
        FUZZ_CHECK(!isCompleteDleReply(b, k, 0), "the first %d of %d reply bytes read as complete", k, n);
}

PlcVar compactRecord(Reader& in, bool withData)
{
    PlcVar v;
    v.callerId = in.i32();
    v.isWrite = in.i32();
    v.ownerTag = in.i32();
    v.station = in.i32();
    v.type = in.i32();
    v.start = in.i32();
    v.count = in.i32();
    v.aux1 = in.i32();
    v.aux2 = in.i32();
    if (withData)
        v.data = in.sizedBytes();
    return v;
}

std::uint32_t be(const std::uint8_t* b, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | b[i];
    return v;
}

void checkCompact(const QByteArray& frame, const PlcVar& v)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(frame.constData());
    const int n = frame.size();
    FUZZ_CHECK(n == 22 + v.data.size(), "a compact frame of %d bytes for %d data bytes", n,
               int(v.data.size()));
    FUZZ_CHECK(b[0] == (n & 0xFF), "length byte 0x%02X for %d bytes", b[0], n);
    FUZZ_CHECK(b[1] == (std::uint32_t(v.callerId) & 0xFF) && b[2] == (std::uint32_t(v.isWrite) & 0xFF) &&
                   b[3] == (std::uint32_t(v.ownerTag) & 0xFF) && b[4] == (std::uint32_t(v.station) & 0xFF) &&
                   be(b + 5, 2) == (std::uint32_t(v.type) & 0xFFFF) && be(b + 7, 4) == std::uint32_t(v.start) &&
                   be(b + 11, 2) == (std::uint32_t(v.count) & 0xFFFF) && be(b + 13, 4) == std::uint32_t(v.aux1) &&
                   be(b + 17, 4) == std::uint32_t(v.aux2),
               "the compact header does not carry the record's fields");
    FUZZ_CHECK(frame.mid(21, v.data.size()) == v.data, "the compact data changed on the way");
    unsigned sum = 0;
    for (int i = 0; i < n - 1; ++i)
        sum += b[i];
    FUZZ_CHECK(b[n - 1] == (sum & 0xFF), "sum byte 0x%02X, the bytes add up to 0x%02X", b[n - 1],
               sum & 0xFF);
}

void address(Reader& in)
{
    const int type = readType(in);
    const AddressText a = readAddress(in, type);
    const int n = parseAddress(type, a.text);
    if (a.number != -1)
        FUZZ_CHECK(n == a.number, "\"%s\" read as %d for type %d", qPrintable(a.text), n, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    switch (in.u8() % kKinds) {
    case kWordRead: wordRead(in); break;
    case kWordWrite: wordWrite(in); break;
    case kBitWrite: bitWrite(in); break;
    case kReply: reply(in); break;
    case kCompactRead: {
        const PlcVar v = compactRecord(in, false);
        checkCompact(detail::compactReadFrame(v), v);
        break;
    }
    case kCompactWrite: {
        const PlcVar v = compactRecord(in, true);
        checkCompact(detail::compactWriteFrame(v), v);
        break;
    }
    default: address(in); break;
    }
    return 0;
}
