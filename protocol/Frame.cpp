// DLE-framed requests: the envelope, the doubling of 0x10 bytes and the
// check code on the way out. Replies are judged in Replies.cpp.
#include "Protocol.h"
#include "detail/Frame.h"

#include <cstring>
#include <utility>

namespace ostrevan {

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

}  // namespace ostrevan
