// Host reads from the image and the copy of written values into it.
#include "Image.h"

#include <algorithm>
#include <limits>

namespace ostrevan {

void Image::WriteLocalRegister(const PlcVar& var)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(var.data.constData());
    const std::int64_t size = var.data.size();
    MutexLocker lock(&regMutex);
    if (isBitType(var.type)) {
        // Only the points that fall inside the area are visited.
        const std::int64_t start = var.start;
        const std::int64_t areaPoints = std::int64_t(LocalRegister::bitAreaBytes(var.type)) * 8;
        const std::int64_t from = std::max<std::int64_t>(0, -start);
        const std::int64_t to = std::min({std::int64_t(var.count), size, areaPoints - start});
        for (std::int64_t i = from; i < to; ++i)
            localRegister.setPoint(var.type, start + i, bytes[i] == 1);
    } else if (isWordType(var.type)) {
        const std::int64_t words = std::min<std::int64_t>(var.count, size / 2);
        localRegister.setWords(var.type, var.start, bytes, words);
    }
}

int Image::GetRegisterData(int type, const QString& addrText, QByteArray& data, int count)
{
    const int first = parseAddress(type, addrText);
    if (first < 0)
        return 0;
    if (!isKnownType(type) || count <= 0)
        return 1;

    const std::int64_t needed = isBitType(type) ? std::int64_t(count) : 2 * std::int64_t(count);
    // Qt's byte arrays stop short of 2^31 bytes; a request past that is refused
    // before anything changes.
    if (needed > std::numeric_limits<int>::max() - 64)
        return 0;
    // Grow (and detach) before taking the lock: the allocation may fail, and
    // readers should hold regMutex only for the copy itself.
    if (data.size() < needed)
        data.resize(int(needed));
    auto* out = reinterpret_cast<std::uint8_t*>(data.data());

    MutexLocker lock(&regMutex);
    if (isBitType(type))
        localRegister.copyPoints(type, first, count, out);
    else
        localRegister.copyWords(type, first, count, out);
    return 1;
}

}  // namespace ostrevan
