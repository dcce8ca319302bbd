// The verdicts on DLE-framed replies: the check code, the length a reply to a
// request must have, the request's own echo, the header the driver reads and
// the data it stores. Pure functions over bytes, with no Qt: the reference
// host compiles this file too, so that its trace, its sequence check and the
// driver judge every reply by the very same rules.
#include "Protocol.h"

#include <algorithm>
#include <cstring>

namespace ostrevan {

const char* verdictName(ReplyVerdict verdict)
{
    switch (verdict) {
    case ReplyVerdict::Invalid: return "Invalid(0)";
    case ReplyVerdict::ReadData: return "ReadData(1)";
    case ReplyVerdict::WriteAck: return "WriteAck(2)";
    }
    return "unknown verdict";
}

int ByteSum(const std::uint8_t* bytes, std::uint16_t n)
{
    int sum = 0;
    for (std::uint16_t i = 0; i < n; ++i)
        sum += bytes[i];
    return sum;
}

char HexDigit(int nibble)
{
    return "0123456789ABCDEF"[nibble & 0xF];
}

namespace {

// Pairs dropped by un-doubling bytes [0, n): in every run of 0x10 bytes each
// pair loses its second byte (a lone last 0x10 opens a pair and keeps it).
int droppedPairs(const std::uint8_t* bytes, int n)
{
    int dropped = 0;
    const std::uint8_t* p = bytes;
    const std::uint8_t* const end = bytes + n;
    while (p < end) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, kDle, std::size_t(end - p)));
        if (p == nullptr)
            break;
        const std::uint8_t* const run = p;
        while (p < end && *p == kDle)
            ++p;
        dropped += int((p - run) / 2);
    }
    return dropped;
}

// The sum of the bytes with doubling undone: in every run of 0x10 bytes each
// pair counts once (a lone last 0x10 opens a pair). Malformed doubling is no
// error here; the check code decides. The plain sum runs over every byte at
// once, which the compiler vectorises; only the runs of 0x10 are visited.
std::uint8_t unstuffedSum(const std::uint8_t* bytes, int n)
{
    if (n <= 0)
        return 0;
    unsigned sum = 0;
    for (int i = 0; i < n; ++i)
        sum += bytes[i];
    sum -= kDle * unsigned(droppedPairs(bytes, n));
    return std::uint8_t(sum & 0xFF);
}

}  // namespace

ReplyVerdict judgeDleReply(const std::uint8_t* reply, int len, int isWrite)
{
    if (reply == nullptr || len < 2)
        return ReplyVerdict::Invalid;
    // Bytes 0, 1 (DLE STX) and the closing DLE ETX are outside the sum.
    const std::uint8_t check = unstuffedSum(reply + 2, len - 6);
    if (reply[len - 2] != std::uint8_t(HexDigit(check >> 4)) ||
        reply[len - 1] != std::uint8_t(HexDigit(check & 0xF)))
        return ReplyVerdict::Invalid;
    switch (isWrite) {
    case 0: return ReplyVerdict::ReadData;
    case 1: return ReplyVerdict::WriteAck;
    default: return ReplyVerdict::Invalid;
    }
}

bool isCompleteDleReply(const std::uint8_t* reply, int size, int isWrite)
{
    constexpr int kShortestReply = 40;
    if (reply == nullptr || size < kShortestReply)
        return false;
    const int dleAt = size - 4;
    if (reply[dleAt] != kDle || reply[dleAt + 1] != kEtx)
        return false;
    // A data byte 0x10 arrives as 10 10, so data holding 10 03 followed by two
    // bytes that happen to be the right check characters look like an end. The
    // closing DLE opens a pair: the run of 0x10 bytes it ends is odd.
    int run = 0;
    for (int i = dleAt; i >= 2 && reply[i] == kDle; --i)
        ++run;
    if (run % 2 == 0)
        return false;
    return judgeDleReply(reply, size, isWrite) != ReplyVerdict::Invalid;
}

int undoubleDle(const std::uint8_t* bytes, int n, std::uint8_t* out, int most)
{
    // Runs between two 0x10 bytes are copied whole; a 0x10 is taken and the
    // byte after it dropped only when that byte is 0x10 too (10 X keeps X).
    int taken = 0;
    int pos = 0;
    while (taken < most && pos < n) {
        const int room = std::min(most - taken, n - pos);
        const std::uint8_t* from = bytes + pos;
        const auto* dle = static_cast<const std::uint8_t*>(std::memchr(from, kDle, std::size_t(room)));
        const int run = dle ? int(dle - from) + 1 : room;
        std::memcpy(out + taken, from, std::size_t(run));
        taken += run;
        pos += run;
        if (dle && pos < n && bytes[pos] == kDle)
            ++pos;
    }
    return taken;
}

DleReplyHeader readDleReplyHeader(const std::uint8_t* reply, int len)
{
    DleReplyHeader header;
    const int end = len - 4;  // the closing DLE ETX and the check characters are not payload
    if (reply == nullptr || end <= 2)
        return header;
    // Nearly every header holds no 0x10: the payload is then the raw bytes.
    const int plainEnd = 2 + kReplyHeaderBytes;
    if (end >= plainEnd && std::memchr(reply + 2, kDle, kReplyHeaderBytes) == nullptr) {
        header.echo = reply[2 + kReplyEchoAt];
        header.endCode = reply[2 + kReplyEndCodeAt];
        header.dataStart = plainEnd;
        return header;
    }
    int taken = 0;
    bool pairOpen = false;
    int pos = 2;
    for (; pos < end && taken < kReplyHeaderBytes; ++pos) {
        const std::uint8_t byte = reply[pos];
        if (byte == kDle && pairOpen) {
            pairOpen = false;  // the second half of a doubled byte
            continue;
        }
        pairOpen = byte == kDle;
        if (taken == kReplyEchoAt)
            header.echo = byte;
        if (taken == kReplyEndCodeAt)
            header.endCode = byte;
        ++taken;
    }
    if (taken < kReplyHeaderBytes)
        return header;
    // The last header byte may have opened a pair whose second half follows.
    if (pairOpen && pos < end && reply[pos] == kDle)
        ++pos;
    header.dataStart = pos;
    return header;
}

DleAnswer takeDleData(const std::uint8_t* reply, int len, const DleReplyHeader& header, int dataBytes,
                      std::uint8_t* out)
{
    if (reply == nullptr || header.dataStart < 0 || dataBytes < 0)
        return DleAnswer::WrongLength;
    const std::uint8_t* raw = reply + header.dataStart;
    const int rawBytes = len - 4 - header.dataStart;
    if (rawBytes == 0)
        return DleAnswer::NoData;
    // dataBytes un-doubled take dataBytes to 2 x dataBytes raw bytes.
    if (rawBytes < dataBytes || rawBytes > 2 * dataBytes)
        return DleAnswer::WrongLength;
    // The header ends with the flag clear: the data are un-doubled afresh.
    const int taken = out ? undoubleDle(raw, rawBytes, out, dataBytes + 1) : rawBytes - droppedPairs(raw, rawBytes);
    return taken == dataBytes ? DleAnswer::Data : DleAnswer::WrongLength;
}

bool isEchoOfRequest(const std::uint8_t* reply, int len, const std::uint8_t* frame, int frameLen)
{
    return reply != nullptr && frame != nullptr && frameLen > 0 && len >= frameLen &&
           std::memcmp(reply, frame, std::size_t(frameLen)) == 0;
}

DleReplyJudgement judgeSettledDleReply(const std::uint8_t* reply, int len, int isWrite,
                                       const std::uint8_t* frame, int frameLen, int dataBytes)
{
    DleReplyJudgement j;
    j.verdict = judgeDleReply(reply, len, isWrite);
    if (j.verdict == ReplyVerdict::Invalid)
        return j;
    if (isEchoOfRequest(reply, len, frame, frameLen)) {
        j.echoOfRequest = true;
        return j;
    }
    j.header = readDleReplyHeader(reply, len);
    j.answer = takeDleData(reply, len, j.header, isWrite == 0 ? dataBytes : 0, nullptr);
    return j;
}

}  // namespace ostrevan
