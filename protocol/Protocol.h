// The serial frame protocol, free of locks and lists: the check code of the
// DLE-framed frames and the verdicts on replies. Bytes in, a verdict out.
// The request builders are in Requests.h.
#ifndef OSTREVAN_PROTOCOL_H
#define OSTREVAN_PROTOCOL_H

#include <cstdint>

namespace ostrevan {

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;

// The one byte by which the compact peer accepts a write.
constexpr std::uint8_t kCompactAck = 0x06;

// What a reply says about the request it answers: the verdict of CheckReply.
enum class ReplyVerdict : int {
    Invalid = 0,   // wrong check code, wrong length or status, or not ours to judge: a failed exchange
    ReadData = 1,  // a good reply to a read: its data are to be stored
    WriteAck = 2,  // a good acknowledgement of a write: nothing to store
};

// "Invalid(0)", "ReadData(1)", "WriteAck(2)": for traces and test messages.
const char* verdictName(ReplyVerdict verdict);

// --- check code of DLE-framed frames ---

// Sum of n bytes, each 0..255. The count is 16 bits wide, as every DLE-framed
// frame is far shorter.
int ByteSum(const std::uint8_t* bytes, std::uint16_t n);

// The check character of a four-bit value: "0".."9", "A".."F" (upper case).
char HexDigit(int nibble);

// --- verdicts on DLE-framed replies ---

// The reply is the len bytes at `reply`. Its check characters (the last two)
// must be those of the un-doubled sum of bytes 2 .. len - 5; then isWrite of
// the pending request decides: 0 ReadData, 1 WriteAck, anything else Invalid.
// Below 2 bytes there are no check characters: Invalid.
ReplyVerdict judgeDleReply(const std::uint8_t* reply, int len, int isWrite);

// Whether the size bytes received so far are a whole reply: at least 40 bytes,
// a DLE ETX before the check characters whose DLE opens a pair (not the second
// half of a doubled data byte), and a verdict other than Invalid.
bool isCompleteDleReply(const std::uint8_t* reply, int size, int isWrite);

// The header of a DLE-framed reply as the driver reads it, positions counted
// in the un-doubled payload (bytes 2 .. len - 5, doubling undone by the flag
// rule: a 0x10 that opens a pair is taken, the 0x10 after it dropped; a 0x10
// before any other byte is taken and so is that byte).
constexpr int kReplyEchoAt = 32;       // the PLC's echo of the request's sequence byte
constexpr int kReplyEndCodeAt = 33;    // the PLC's end code: 0 when it did what was asked
constexpr int kReplyHeaderBytes = 38;  // the data follow them

struct DleReplyHeader {
    int echo = -1;          // payload byte kReplyEchoAt; -1 when the payload is shorter
    int endCode = -1;       // payload byte kReplyEndCodeAt; -1 when the payload is shorter
    int dataStart = -1;     // raw index of the first data byte; -1 when the header is cut short
};

DleReplyHeader readDleReplyHeader(const std::uint8_t* reply, int len);

// Un-doubles the n raw bytes at `bytes` by the same rule into `out`, at most
// `most` bytes of it; answers how many it wrote. The check code, the store and
// the host's trace all read a reply through this rule.
int undoubleDle(const std::uint8_t* bytes, int n, std::uint8_t* out, int most);

// What a reply that passed its check code is, by its length: a PLC answers a
// read of dataBytes with exactly the header and those data, and refuses a
// read, and answers a write, with the header alone. Any other length is a
// reply that lost or gained bytes on the line: its sum may still be right.
enum class DleAnswer : std::uint8_t {
    WrongLength,
    Data,    // header and exactly dataBytes data bytes
    NoData,  // the header alone: a write's acknowledgement, or a read refused
};
// The reply judged by that rule for a request of dataBytes (0 for a write);
// with Data, its data with doubling undone are in `out`, which has room for
// dataBytes + 1 bytes (null: judge only).
DleAnswer takeDleData(const std::uint8_t* reply, int len, const DleReplyHeader& header, int dataBytes,
                      std::uint8_t* out);

// Whether the first frameLen bytes received are the request itself: a 2-wire
// line without echo suppression, or a loopback plug, hands the request back.
// In both frame forms some requests are exactly as long as their answer.
bool isEchoOfRequest(const std::uint8_t* reply, int len, const std::uint8_t* frame, int frameLen);

// A settled DLE-framed reply judged whole: the check code and the request's
// kind, its own echo, and the length rule for a request of dataBytes (a
// write's dataBytes count as 0). It answers the request when verdict is not
// Invalid, echoOfRequest is false and answer is not WrongLength.
struct DleReplyJudgement {
    ReplyVerdict verdict = ReplyVerdict::Invalid;
    bool echoOfRequest = false;
    DleAnswer answer = DleAnswer::WrongLength;
    DleReplyHeader header;
    bool answers() const
    {
        return verdict != ReplyVerdict::Invalid && !echoOfRequest && answer != DleAnswer::WrongLength;
    }
};
DleReplyJudgement judgeSettledDleReply(const std::uint8_t* reply, int len, int isWrite,
                                       const std::uint8_t* frame, int frameLen, int dataBytes);

// --- verdicts on compact replies ---

// A compact write is answered by the single byte kCompactAck.
ReplyVerdict judgeCompactWriteReply(const std::uint8_t* reply, int len);

// A compact read of dataBytes data bytes is answered by dataBytes + 4 bytes:
// the total length (low 8 bits), the data, status 00 00, and the low 8 bits of
// the sum of every byte before it. An 8-point group travels as its byte and
// 0x00, a word as its low and high bytes and 0x00 0x00: with a device type
// of either kind those zeros must be there too, as the one-byte sum alone
// passes a reply that lost, gained or doubled a byte one time in 256.
ReplyVerdict judgeCompactReadReply(const std::uint8_t* reply, int len, int dataBytes, int type);

}  // namespace ostrevan

#endif
