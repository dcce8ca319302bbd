#include "plan/LineModel.h"

#include <cstdint>

namespace host {

namespace {

constexpr std::uint8_t kDle = 0x10;

// Envelope and fixed body of each DLE request, nothing doubled: DLE STX, the
// 33 header bytes, the body, DLE ETX and two check characters.
constexpr int kDleReadRequest = 50;
constexpr int kDleWordWriteRequest = 50;  // plus two bytes a word
constexpr int kDleBitWriteRequest = 58;
// Every DLE reply: DLE STX, a 38-byte header, the data, DLE ETX, two check characters.
constexpr int kDleReplyEnvelope = 44;

constexpr int kCompactRequest = 22;      // header and sum byte; a write adds its data
constexpr int kCompactWriteReply = 1;
constexpr int kCompactReadReplyExtra = 4;

int doubled(std::uint8_t b) { return b == kDle ? 1 : 0; }

// A field sent as its low 16 bits, low byte first, each byte doubled when 0x10.
int doubled16(long long v)
{
    const auto u = std::uint16_t(v & 0xFFFF);
    return doubled(std::uint8_t(u & 0xFF)) + doubled(std::uint8_t(u >> 8));
}

int doubledIn(const QByteArray& data, int bytes)
{
    int n = 0;
    for (int i = 0; i < bytes && i < data.size(); ++i)
        n += doubled(std::uint8_t(data[i]));
    return n;
}

// 16-point words that cover a bit block of `groups` 8-point groups: the PLC
// reads bits a word at a time.
long long bitReadWords(int groups) { return groups / 2 + groups % 2; }

}  // namespace

ExchangeBytes readExchangeBytes(FrameForm form, int type, int start, int count)
{
    const bool bits = isBitDevice(type);
    if (form == FrameForm::Compact) {
        const long long data = bits ? 2LL * count : 4LL * count;
        return {kCompactRequest, int(data + kCompactReadReplyExtra)};
    }
    const long long words = bits ? bitReadWords(count) : count;
    const long long countField = bits ? 16 * words : count;
    // An odd number of groups at the very end of a bit area is asked from 8
    // points earlier, so that the whole 16-point words stay inside it.
    long long asked = start;
    if (bits && type < kDeviceTypes) {
        const long long area = kDeviceTable[type].capacity;
        if (start >= 8 && start + 8LL * count <= area && start + 16 * words > area)
            asked -= 8;
    }
    return {kDleReadRequest + doubled16(asked) + doubled16(countField),
            int(kDleReplyEnvelope + 2 * words)};
}

ExchangeBytes writeExchangeBytes(FrameForm form, int type, int start, int count, const QByteArray* data)
{
    const bool bits = isBitDevice(type);
    if (form == FrameForm::Compact) {
        // A bit piece carries its one point's byte; a word piece two bytes a word.
        return {kCompactRequest + (bits ? 1 : 2 * count), kCompactWriteReply};
    }
    if (bits)
        return {kDleBitWriteRequest + doubled16(start), kDleReplyEnvelope};
    int request = kDleWordWriteRequest + 2 * count + doubled16(start) + doubled(std::uint8_t(count & 0xFF));
    if (data)
        request += doubledIn(*data, 2 * count);
    return {request, kDleReplyEnvelope};
}

int bitsPerCharacter(const SerialSettings& s)
{
    return 1 + s.dataBits + (s.parity == Parity::None ? 0 : 1) + s.stopBits;
}

}  // namespace host
