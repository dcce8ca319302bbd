// The DLE-framed request builders: which frame a list entry becomes, and
// what the request tells reply handling about its reply.
#include "Requests.h"

#include "../common/Devices.h"
#include "detail/Frame.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace ostrevan {
namespace {

using detail::DleFrame;

// Read data follow a 40-byte reply header; one byte later when the sequence
// byte went out doubled.
constexpr int kReadDataOffset = 40;

std::uint8_t sequenceByte(int frameSeq)
{
    return std::uint8_t(frameSeq & 0xFF);
}

// Write frames carry device numbers in 16 bits. A device past that, sent as
// its low 16 bits, would be another device: D70000 would write D4464.
bool deviceNumbersFit(int start, int points)
{
    const std::int64_t last = std::int64_t(start) + std::max(points, 1) - 1;
    return start >= 0 && last <= 0xFFFF;
}

BuiltRequest dleRead(DleFrame&& frame, std::int64_t dataBytes)
{
    BuiltRequest request;
    request.frame = std::move(frame.bytes);
    request.replyLen = -1;
    request.dataOffset = kReadDataOffset + (frame.sequenceDoubled ? 1 : 0);
    // The frame carries the count in 16 bits; dataBytes keeps the entry's own
    // count, as the store expects, wrapped to the record's 32 bits.
    request.dataBytes = static_cast<int>(static_cast<std::uint32_t>(dataBytes));
    request.form = RequestForm::DleRead;
    return request;
}

BuiltRequest dleWrite(DleFrame&& frame)
{
    BuiltRequest request;
    request.frame = std::move(frame.bytes);
    request.replyLen = -1;
    request.form = RequestForm::DleWrite;
    return request;
}

}  // namespace

BuiltRequest BuildReadRequest(const PlcVar& var, int frameSeq, QByteArray buffer)
{
    if (isBitType(var.type))
        return BuildBitRead(var, frameSeq, std::move(buffer));
    if (isWordType(var.type))
        return BuildWordRead(var, frameSeq, std::move(buffer));
    return {};
}

BuiltRequest BuildWordRead(const PlcVar& var, int frameSeq, QByteArray buffer)
{
    if (!isWordType(var.type))
        return {};
    DleFrame frame = detail::dleReadFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                          std::uint16_t(var.start), std::uint16_t(var.count),
                                          std::move(buffer));
    return dleRead(std::move(frame), 2 * std::int64_t(var.count));
}

BuiltRequest BuildBitRead(const PlcVar& var, int frameSeq, QByteArray buffer)
{
    if (!isBitType(var.type))
        return {};
    // The PLC reads bits in whole 16-point words: ceil(groups / 2) of them.
    const std::int64_t groups = var.count;
    const std::int64_t words = groups >= 0 ? (groups + 1) / 2 : groups / 2;
    // An odd count at the very end of the area: M8184 with one group would
    // ask M8184..M8199, past M8191, and be refused every time.
    const std::int64_t start = var.start;
    const std::int64_t areaPoints = kDevices[var.type].capacity;
    const bool earlier = start >= 8 && start + 8 * groups <= areaPoints &&
                         start + 16 * words > areaPoints;
    const std::int64_t asked = earlier ? start - 8 : start;
    DleFrame frame = detail::dleReadFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                          std::uint16_t(asked), std::uint16_t(16 * words),
                                          std::move(buffer));
    BuiltRequest request = dleRead(std::move(frame), 2 * words);
    request.groupsBefore = earlier ? 1 : 0;
    return request;
}

BuiltRequest BuildWriteRequest(const PlcVar& var, int frameSeq, QByteArray buffer)
{
    // X (type 0) is an input: the PLC is never asked to write it.
    if (isBitType(var.type) && var.type != 0)
        return BuildBitWrite(var, frameSeq, std::move(buffer));
    if (isWordType(var.type))
        return BuildWordWrite(var, frameSeq, std::move(buffer));
    return {};
}

BuiltRequest BuildWordWrite(const PlcVar& var, int frameSeq, QByteArray buffer)
{
    if (!isWordType(var.type) || var.count < 0 || var.count > detail::kMaxWordWriteWords)
        return {};
    if (var.data.size() < 2 * var.count || !deviceNumbersFit(var.start, var.count))
        return {};
    const auto* data = reinterpret_cast<const std::uint8_t*>(var.data.constData());
    return dleWrite(detail::dleWordWriteFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                              std::uint16_t(var.start), data, var.count,
                                              std::move(buffer)));
}

BuiltRequest BuildBitWrite(const PlcVar& var, int frameSeq, QByteArray buffer)
{
    if (!isBitType(var.type) || var.type == 0 || !deviceNumbersFit(var.start, 1))
        return {};
    // Only a first data byte of exactly 1 sets the point, as in the image.
    const bool on = !var.data.isEmpty() && var.data.at(0) == 1;
    return dleWrite(detail::dleBitWriteFrame(sequenceByte(frameSeq), kDevices[var.type].code,
                                             std::uint16_t(var.start), on,
                                             std::move(buffer)));
}

}  // namespace ostrevan
