// Storing the data of an accepted read reply into the image.
#include "Image.h"

#include <algorithm>
#include <cstring>

namespace ostrevan {
namespace {

// Floor division: a negative start must land below the area, where the
// bounds checks drop it, never at byte 0.
std::int64_t floorDiv8(std::int64_t n) { return n >= 0 ? n / 8 : -((-n + 7) / 8); }

// Takes the data of a DLE-framed reply from `offset` on, a byte of 0x10 once
// and its doubled repetition not at all, stopping at `end`: the closing DLE
// ETX and the check characters are never data. The runs between two 0x10
// bytes are copied whole.
class UndoubledData {
public:
    UndoubledData(const std::uint8_t* bytes, std::int64_t offset, std::int64_t end)
        : bytes_(bytes), pos_(offset), end_(end) {}

    // Up to `most` data bytes into `out`; how many there were.
    std::int64_t take(std::uint8_t* out, std::int64_t most)
    {
        std::int64_t n = 0;
        while (n < most && pos_ >= 0 && pos_ < end_) {
            const std::int64_t room = std::min(most - n, end_ - pos_);
            const auto* from = bytes_ + pos_;
            const auto* dle = static_cast<const std::uint8_t*>(std::memchr(from, 0x10, std::size_t(room)));
            const std::int64_t run = dle ? dle - from + 1 : room;
            std::memcpy(out + n, from, std::size_t(run));
            n += run;
            pos_ += dle ? run + 1 : run;
        }
        return n;
    }

private:
    const std::uint8_t* bytes_;
    std::int64_t pos_;
    std::int64_t end_;
};

}  // namespace

void Image::StoreReplyData(const ReplyData& where, const QByteArray& reply)
{
    MutexLocker lock(&regMutex);
    storeLocked(where, reply);
}

void Image::storeLocked(const ReplyData& request, const QByteArray& reply)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());
    std::int64_t received = reply.size();
    if (request.replyLen >= 0)
        received = std::min<std::int64_t>(received, request.replyLen);

    if (request.compact) {
        // Each 8-point group travels in two bytes and each word in four, low
        // byte first; exactly the request's groups or words land in the image.
        const std::int64_t unitBytes = isBitType(request.type) ? 2 : 4;
        const std::int64_t units = std::min<std::int64_t>(
            request.count, std::min<std::int64_t>(request.dataBytes, received - 1) / unitBytes);
        for (std::int64_t k = 0; k < units; ++k) {
            const std::uint8_t* unit = bytes + request.dataOffset + k * unitBytes;
            if (isBitType(request.type))
                localRegister.setGroupByte(request.type, floorDiv8(request.start) + k, unit[0]);
            else if (isWordType(request.type))
                localRegister.setWord(request.type, std::int64_t(request.start) + k,
                                      std::uint16_t(unit[0] | unit[1] << 8));
        }
        return;
    }

    // Data end where the closing DLE ETX begins. An even chunk keeps a word's
    // two bytes together; a last odd byte is half a word and is dropped.
    if (!isBitType(request.type) && !isWordType(request.type))
        return;
    const bool bits = isBitType(request.type);
    UndoubledData in(bytes, request.dataOffset, received - 4);
    std::int64_t wanted = bits ? request.dataBytes : request.dataBytes / 2 * 2;
    std::int64_t next = bits ? floorDiv8(request.start) : std::int64_t(request.start);
    std::uint8_t chunk[256];
    while (wanted > 0) {
        const std::int64_t n = in.take(chunk, std::min<std::int64_t>(wanted, sizeof chunk));
        if (bits) {
            localRegister.setGroupBytes(request.type, next, chunk, n);
            next += n;
        } else {
            localRegister.setWords(request.type, next, chunk, n / 2);
            next += n / 2;
        }
        if (n < std::min<std::int64_t>(wanted, sizeof chunk))
            return;  // the reply ended first
        wanted -= n;
    }
}

}  // namespace ostrevan
