// The write and one-shot queues, served ahead of the cyclic reads. The head of
// either queue may already be on the line: the write queue never rewrites it,
// the one-shot queue counts it as queued.
#include "Lists.h"

#include "../driver/Devices.h"
#include "../driver/Ostrevan"

#include "../driver/Locking.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

bool sameDeviceRange(const PlcVar& a, const PlcVar& b)
{
    return a.station == b.station && a.type == b.type && a.start == b.start && a.count == b.count;
}

bool sameOnceRead(const PlcVar& a, const PlcVar& b)
{
    return a.callerId == b.callerId && a.requestId == b.requestId && sameDeviceRange(a, b);
}

}  // namespace

int Ostrevan::AddListWriteVar(const PlcVar* var, int mode)
{
    if (var == nullptr)
        return 0;
    ostrevan::MutexLocker lock(&listMutex);
    if (mode == 1 || writeList.size() < 2) {
        writeList.append(*var);
        return writeList.size();
    }
    // A newer value replaces one still waiting, so only the newest is written.
    // Entry 0 may be on the line already and is never rewritten.
    for (int i = 1; i < writeList.size(); ++i) {
        if (sameDeviceRange(writeList.at(i), *var)) {
            writeList[i] = *var;
            return writeList.size();
        }
    }
    if (writeList.size() < ostrevan::kQueueLimit)
        writeList.append(*var);
    return writeList.size();
}

int Ostrevan::AddListOnceReadVar(PlcVar* var, int mode)
{
    if (var == nullptr)
        return 0;
    if (mode == 1) {
        ostrevan::MutexLocker lock(&listMutex);
        onceList.append(*var);
        return onceList.size();
    }

    const int address = ostrevan::parseAddress(var->type, var->addrText);
    if (address < 0)
        return 0;
    var->aux1 = 0;
    var->aux2 = 0;
    if (comInfo->multiStation == 0)
        var->station = comInfo->defaultStation;

    // Bit reads go out as whole 8-point groups from an aligned start; a piece
    // is at most blockWords groups or words.
    const std::int64_t words = ostrevan::usableBlockWords(comInfo->blockWords);
    const int count = var->count;
    std::int64_t start = var->start;  // types outside 0..16 keep the caller's start
    std::int64_t length = count;
    std::int64_t step = words;
    if (ostrevan::isBitType(var->type)) {
        const int misalign = address % 8;
        start = address - misalign;
        step = words * 8;
        var->start = static_cast<int>(start);
        if (count >= 0) {
            length = (std::int64_t(count) + misalign + 7) / 8;
            var->count = static_cast<int>(length);
        }
    } else if (ostrevan::isWordType(var->type)) {
        start = address;
        var->start = address;
    }

    // A negative count reads nothing. Pieces that would start past the
    // largest int name no device and are not made.
    std::int64_t pieces = length > 0 ? (length + words - 1) / words : 0;
    if (pieces > 0)
        pieces = std::min(pieces, (INT_MAX - start) / step + 1);
    const auto placePiece = [&](std::int64_t k) {
        var->start = static_cast<int>(start + k * step);
        var->count = static_cast<int>(std::min(words, length - k * words));
    };

    ostrevan::MutexLocker lock(&listMutex);
    for (std::int64_t k = 0; k < pieces; ++k) {
        // Once the queue is full no later piece can be queued: stop, so that a
        // huge count does not hold the lock for every piece it would make.
        if (onceList.size() >= ostrevan::kQueueLimit)
            break;
        placePiece(k);
        const bool isQueued = std::any_of(onceList.cbegin(), onceList.cend(),
                                          [var](const PlcVar& e) { return sameOnceRead(e, *var); });
        if (!isQueued)
            onceList.append(*var);
    }
    // The caller's record ends holding the last piece, queued or not.
    if (pieces > 0)
        placePiece(pieces - 1);
    return onceList.size();
}
