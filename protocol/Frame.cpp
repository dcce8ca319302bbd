// DLE-framed requests and replies: the envelope, the doubling of 0x10 bytes,
// the check code and the verdict on a reply.
#include "Protocol.h"
#include "detail/Frame.h"

#include <cstring>
#include <utility>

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

// Positions 0 to 33, the same in every request form but for the length byte
// (18) and the command (32, 33).
constexpr std::uint8_t kSkeleton[34] = {
    kDle, kStx, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x11, 0x11, 0x00, 0xFF,
    0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x08, 0x0A, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
constexpr int kLengthAt = 18;
constexpr int kCommandAt = 32;

// A word write of 114 words with the sequence byte, the device number, the
// count and every data byte doubled: 34 + 2 + 14 + 456 + 4 = 510 bytes.
constexpr int kLongestFrame = 512;

constexpr unsigned skeletonSum()
{
    unsigned sum = 0;
    for (int i = 2; i < int(sizeof kSkeleton); ++i)
        sum += kSkeleton[i];
    return sum;
}

// Builds one request on the stack, summing the check code on the way, and
// copies it into the byte array it is sent from: one that held an earlier
// frame and is shared with nobody takes the new one without an allocation.
class DleFrameWriter {
public:
    DleFrameWriter(QByteArray&& buffer, std::uint8_t lengthByte, std::uint8_t command,
                   std::uint8_t subcommand, std::uint8_t sequence)
        : out_(std::move(buffer))
    {
        std::memcpy(bytes_, kSkeleton, sizeof kSkeleton);
        bytes_[kLengthAt] = lengthByte;
        bytes_[kCommandAt] = command;
        bytes_[kCommandAt + 1] = subcommand;
        size_ = sizeof kSkeleton;
        sum_ = skeletonSum() + lengthByte + command + subcommand;
        putDoubled(sequence);
        sequenceDoubled_ = size_ > int(sizeof kSkeleton) + 1;
    }

    void put(std::uint8_t byte)
    {
        bytes_[size_++] = byte;
        sum_ += byte;
    }

    void putZeros(int n)
    {
        std::memset(bytes_ + size_, 0, std::size_t(n));
        size_ += n;
    }

    // A byte of a field the PLC reads with doubling undone: the check code
    // counts it once.
    void putDoubled(std::uint8_t byte)
    {
        put(byte);
        if (byte == kDle)
            bytes_[size_++] = kDle;
    }

    void putDoubled16(std::uint16_t value)
    {
        putDoubled(std::uint8_t(value & 0xFF));
        putDoubled(std::uint8_t(value >> 8));
    }

    detail::DleFrame finish()
    {
        const unsigned check = sum_ & 0xFF;
        bytes_[size_++] = kDle;
        bytes_[size_++] = kEtx;
        bytes_[size_++] = std::uint8_t(HexDigit(int(check >> 4)));
        bytes_[size_++] = std::uint8_t(HexDigit(int(check & 0xF)));
        out_.resize(size_);
        std::memcpy(out_.data(), bytes_, std::size_t(size_));
        return {std::move(out_), sequenceDoubled_};
    }

private:
    QByteArray out_;
    std::uint8_t bytes_[kLongestFrame];
    int size_ = 0;
    unsigned sum_ = 0;  // of the bytes from position 2 on, doubling undone
    bool sequenceDoubled_ = false;
};

constexpr std::uint8_t kReadLength = 0x1A;
constexpr std::uint8_t kBitWriteLength = 0x22;
constexpr std::uint8_t kCommandRead = 0x04;
constexpr std::uint8_t kCommandWrite = 0x14;
constexpr std::uint8_t kSubcommandWords = 0x01;
constexpr std::uint8_t kSubcommandBits = 0x02;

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
    const std::uint8_t* p = bytes;
    const std::uint8_t* const end = bytes + n;
    while (p < end) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, kDle, std::size_t(end - p)));
        if (p == nullptr)
            break;
        const std::uint8_t* const run = p;
        while (p < end && *p == kDle)
            ++p;
        sum -= kDle * unsigned((p - run) / 2);
    }
    return std::uint8_t(sum & 0xFF);
}

}  // namespace

namespace detail {

DleFrame dleReadFrame(std::uint8_t sequence, std::uint8_t deviceCode, std::uint16_t start,
                      std::uint16_t countField, QByteArray buffer)
{
    // Both reads share the command; the PLC tells words from bits by the device code.
    DleFrameWriter frame(std::move(buffer), kReadLength, kCommandRead, kSubcommandWords, sequence);
    frame.putZeros(3);
    frame.put(deviceCode);
    frame.put(0x00);
    frame.putDoubled16(start);
    frame.putZeros(2);
    frame.putDoubled16(countField);
    return frame.finish();
}

DleFrame dleWordWriteFrame(std::uint8_t sequence, std::uint8_t deviceCode, std::uint16_t start,
                           const std::uint8_t* data, int words, QByteArray buffer)
{
    if (words < 0 || words > kMaxWordWriteWords)
        return {};
    const auto lengthByte = std::uint8_t(2 * words + 26);
    DleFrameWriter frame(std::move(buffer), lengthByte, kCommandWrite, kSubcommandWords, sequence);
    frame.putZeros(3);
    frame.put(deviceCode);
    frame.put(0x00);
    frame.putDoubled16(start);
    frame.putZeros(2);
    frame.putDoubled(std::uint8_t(words));
    frame.put(0x00);
    for (int i = 0; i < 2 * words; ++i)
        frame.putDoubled(data[i]);
    return frame.finish();
}

DleFrame dleBitWriteFrame(std::uint8_t sequence, std::uint8_t deviceCode, std::uint16_t start,
                          bool on, QByteArray buffer)
{
    DleFrameWriter frame(std::move(buffer), kBitWriteLength, kCommandWrite, kSubcommandBits, sequence);
    frame.putZeros(4);
    frame.put(0x01);  // one point
    frame.putZeros(2);
    frame.put(deviceCode);
    frame.put(0x00);
    frame.putDoubled16(start);
    frame.putZeros(6);
    frame.put(on ? 0x01 : 0x00);
    frame.put(0x00);
    return frame.finish();
}

}  // namespace detail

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

}  // namespace ostrevan
