// Storing the data of an accepted read reply into the image.
#include "Image.h"

#include <algorithm>
#include <cstring>

namespace ostrevan {
namespace {

// Floor division: a negative start must land below the area, where the
// bounds checks drop it, never at byte 0.
std::int64_t floorDiv8(std::int64_t n) { return n >= 0 ? n / 8 : -((-n + 7) / 8); }

}  // namespace

void Image::StoreReplyData(const ReplyData& where, const std::uint8_t* bytes, std::int64_t n)
{
    MutexLocker lock(&regMutex);
    storeLocked(where, bytes, n);
}

void Image::storeLocked(const ReplyData& request, const std::uint8_t* bytes, std::int64_t received)
{
    if (request.compact) {
        if (request.replyLen >= 0)
            received = std::min<std::int64_t>(received, request.replyLen);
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

    // DLE-framed data come with doubling undone: a byte per 8 points, or two
    // per word (a last odd byte is half a word and is dropped).
    const std::int64_t n = std::min<std::int64_t>(received, request.dataBytes);
    if (n <= 0)
        return;
    if (isBitType(request.type))
        localRegister.setGroupBytes(request.type, floorDiv8(request.start), bytes, n);
    else if (isWordType(request.type))
        localRegister.setWords(request.type, request.start, bytes, n / 2);
}

}  // namespace ostrevan
