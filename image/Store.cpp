// Storing the data of an accepted read reply into the image.
#include "../driver/Ostrevan"

#include <algorithm>

using namespace ostrevan;

namespace {

// Floor division: a negative start must land below the area, where the
// bounds checks drop it, never at byte 0.
std::int64_t floorDiv8(std::int64_t n) { return n >= 0 ? n / 8 : -((-n + 7) / 8); }

// Reads the data of a DLE-framed reply from `offset` on, taking a byte of
// 0x10 once and skipping its stuffed repetition. Stops at `end`: the closing
// DLE ETX and the check characters are never data.
class UnstuffedReader {
public:
    UnstuffedReader(const std::uint8_t* bytes, std::int64_t offset, std::int64_t end)
        : bytes_(bytes), pos_(offset), end_(end) {}

    bool next(std::uint8_t& out)
    {
        if (pos_ < 0 || pos_ >= end_)
            return false;
        out = bytes_[pos_++];
        if (out == 0x10)
            ++pos_;
        return true;
    }

private:
    const std::uint8_t* bytes_;
    std::int64_t pos_;
    std::int64_t end_;
};

}  // namespace

void Ostrevan::StoreReplyData(const QByteArray& reply)
{
    if (sendList.isEmpty())
        return;
    const ComPacket& request = sendList.first();
    const PlcVar& var = request.var;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());
    std::int64_t received = reply.size();
    if (request.replyLen >= 0)
        received = std::min<std::int64_t>(received, request.replyLen);

    if (pendingForm == RequestForm::CompactRead) {
        // Each 8-point group travels in two bytes and each word in four, low
        // byte first; exactly the request's groups or words land in the image.
        const std::int64_t unitBytes = isBitType(var.type) ? 2 : 4;
        const std::int64_t units = std::min<std::int64_t>(
            var.count, std::min<std::int64_t>(request.dataBytes, received - 1) / unitBytes);
        for (std::int64_t k = 0; k < units; ++k) {
            const std::uint8_t* unit = bytes + request.dataOffset + k * unitBytes;
            if (isBitType(var.type))
                localRegister.setGroupByte(var.type, floorDiv8(var.start) + k, unit[0]);
            else if (isWordType(var.type))
                localRegister.setWord(var.type, std::int64_t(var.start) + k,
                                      std::uint16_t(unit[0] | unit[1] << 8));
        }
        return;
    }

    // Data end where the closing DLE ETX begins.
    UnstuffedReader in(bytes, request.dataOffset, received - 4);
    if (isBitType(var.type)) {
        const std::int64_t first = floorDiv8(var.start);
        std::uint8_t value = 0;
        for (std::int64_t i = 0; i < request.dataBytes && in.next(value); ++i)
            localRegister.setGroupByte(var.type, first + i, value);
    } else if (isWordType(var.type)) {
        const std::int64_t words = request.dataBytes / 2;
        std::uint8_t low = 0;
        std::uint8_t high = 0;
        for (std::int64_t k = 0; k < words && in.next(low) && in.next(high); ++k)
            localRegister.setWord(var.type, std::int64_t(var.start) + k,
                                  std::uint16_t(low | high << 8));
    }
}
