// Compact frames: the request record's own fields with a one-byte sum, for
// the compact peer, and the verdicts on its replies.
#include "Protocol.h"
#include "Requests.h"

#include "../common/Devices.h"
#include "detail/Frame.h"

#include <cstdint>
#include <limits>
#include <utility>

using namespace ostrevan;

namespace {

constexpr int kHeaderBytes = 21;
constexpr int kReadFrameBytes = kHeaderBytes + 1;
constexpr int kCompactDataOffset = 1;
// Length byte before the data; two status bytes and the sum byte after them.
constexpr int kReadReplyOverhead = 4;

std::uint8_t low8(std::uint32_t value)
{
    return std::uint8_t(value & 0xFF);
}

// Multi-byte fields go high byte first.
std::uint8_t* putBigEndian(std::uint8_t* out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        *out++ = low8(value >> (8 * i));
    return out;
}

// Header bytes 1 to 20; byte 0, the frame's length, is the caller's.
void putHeaderFields(std::uint8_t* header, const PlcVar& var)
{
    std::uint8_t* out = header + 1;
    *out++ = low8(std::uint32_t(var.callerId));
    *out++ = low8(std::uint32_t(var.isWrite));
    *out++ = low8(std::uint32_t(var.ownerTag));
    *out++ = low8(std::uint32_t(var.station));
    out = putBigEndian(out, std::uint32_t(var.type), 2);
    out = putBigEndian(out, std::uint32_t(var.start), 4);
    out = putBigEndian(out, std::uint32_t(var.count), 2);
    out = putBigEndian(out, std::uint32_t(var.aux1), 4);
    putBigEndian(out, std::uint32_t(var.aux2), 4);
}

// The low 8 bits of the sum of n bytes; unlike ByteSum, any length.
std::uint8_t sum8(const std::uint8_t* bytes, std::int64_t n)
{
    unsigned sum = 0;
    for (std::int64_t i = 0; i < n; ++i)
        sum += bytes[i];
    return low8(sum);
}

// The zeros after each group's byte or each word's two bytes. A byte shifted
// by a loss, an insertion or a doubling lands on them nearly always.
bool unitPaddingIsZero(const std::uint8_t* data, int dataBytes, int type)
{
    const int unitBytes = isBitType(type) ? 2 : isWordType(type) ? 4 : 0;
    const int valueBytes = unitBytes / 2;
    if (unitBytes == 0)
        return true;
    for (int unit = 0; unit + unitBytes <= dataBytes; unit += unitBytes)
        for (int k = valueBytes; k < unitBytes; ++k)
            if (data[unit + k] != 0)
                return false;
    return true;
}

}  // namespace

namespace ostrevan {

QByteArray detail::compactReadFrame(const PlcVar& var)
{
    std::uint8_t bytes[kReadFrameBytes];
    bytes[0] = kReadFrameBytes;
    putHeaderFields(bytes, var);
    bytes[kHeaderBytes] = sum8(bytes, kHeaderBytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), kReadFrameBytes);
}

QByteArray detail::compactWriteFrame(const PlcVar& var)
{
    const int dataBytes = var.data.size();
    // A byte array one header short of the largest there is cannot be framed.
    if (dataBytes > std::numeric_limits<int>::max() - kReadFrameBytes)
        return {};
    const int frameBytes = kHeaderBytes + dataBytes + 1;
    std::uint8_t header[kHeaderBytes];
    // Longer frames than 255 bytes carry the low 8 bits of their length.
    header[0] = low8(std::uint32_t(frameBytes));
    putHeaderFields(header, var);
    const auto* data = reinterpret_cast<const std::uint8_t*>(var.data.constData());
    const auto sum = std::uint8_t(sum8(header, kHeaderBytes) + sum8(data, dataBytes));

    QByteArray frame;
    frame.reserve(frameBytes);
    frame.append(reinterpret_cast<const char*>(header), kHeaderBytes);
    frame.append(var.data);
    frame.append(char(sum));
    return frame;
}

ReplyVerdict judgeCompactWriteReply(const std::uint8_t* reply, int len)
{
    if (reply == nullptr || len != 1)
        return ReplyVerdict::Invalid;
    return reply[0] == kCompactAck ? ReplyVerdict::WriteAck : ReplyVerdict::Invalid;
}

ReplyVerdict judgeCompactReadReply(const std::uint8_t* reply, int len, int dataBytes, int type)
{
    if (reply == nullptr || dataBytes < 0 ||
        std::int64_t(len) != std::int64_t(dataBytes) + kReadReplyOverhead)
        return ReplyVerdict::Invalid;
    const int statusAt = kCompactDataOffset + dataBytes;
    const int sumAt = statusAt + 2;
    const bool lengthMatches = reply[0] == low8(std::uint32_t(len));
    const bool statusIsSuccess = reply[statusAt] == 0x00 && reply[statusAt + 1] == 0x00;
    const bool sumMatches = reply[sumAt] == sum8(reply, sumAt);
    if (!(lengthMatches && statusIsSuccess && sumMatches))
        return ReplyVerdict::Invalid;
    return unitPaddingIsZero(reply + kCompactDataOffset, dataBytes, type) ? ReplyVerdict::ReadData
                                                                          : ReplyVerdict::Invalid;
}

}  // namespace ostrevan

BuiltRequest ostrevan::BuildCompactWrite(const PlcVar& var)
{
    BuiltRequest request;
    request.frame = detail::compactWriteFrame(var);
    if (request.frame.isEmpty())
        return {};
    request.replyLen = 1;
    request.form = RequestForm::CompactWrite;
    return request;
}

BuiltRequest ostrevan::BuildCompactRead(const PlcVar& var)
{
    // The compact peer answers each 8-point group in 2 bytes and each word in
    // 4. A negative count, or one whose reply length would not fit the
    // record's 32 bits, cannot be asked for.
    const std::int64_t bytesPerUnit = isBitType(var.type) ? 2 : 4;
    const std::int64_t dataBytes = bytesPerUnit * var.count;
    if (var.count < 0 || dataBytes + kReadReplyOverhead > std::numeric_limits<int>::max())
        return {};
    BuiltRequest request;
    request.frame = detail::compactReadFrame(var);
    request.replyLen = int(dataBytes + kReadReplyOverhead);
    request.dataOffset = kCompactDataOffset;
    request.dataBytes = int(dataBytes);
    request.form = RequestForm::CompactRead;
    return request;
}
