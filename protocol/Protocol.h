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
// rule: a 0x10 that opens a pair is taken, the 0x10 after it dropped).
constexpr int kReplyEchoAt = 32;       // the PLC's echo of the request's sequence byte
constexpr int kReplyHeaderBytes = 38;  // the data follow them

struct DleReplyHeader {
    int echo = -1;       // payload byte kReplyEchoAt; -1 when the payload is shorter
    int dataStart = -1;  // raw index of the first data byte; -1 when the header is cut short
};

DleReplyHeader readDleReplyHeader(const std::uint8_t* reply, int len);

// --- verdicts on compact replies ---

// A compact write is answered by the single byte kCompactAck.
ReplyVerdict judgeCompactWriteReply(const std::uint8_t* reply, int len);

// A compact read of dataBytes data bytes is answered by dataBytes + 4 bytes:
// the total length (low 8 bits), the data, status 00 00, and the low 8 bits of
// the sum of every byte before it.
ReplyVerdict judgeCompactReadReply(const std::uint8_t* reply, int len, int dataBytes);

}  // namespace ostrevan

#endif
