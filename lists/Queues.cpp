// The write and one-shot queues, served ahead of the cyclic reads. The head of
// either queue may already be on the line: the write queue never rewrites it,
// the one-shot queue counts it as queued.
#include "Lists.h"
#include "WorkLists.h"

#include "../common/Devices.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ostrevan {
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

int WorkLists::AddListWriteVar(const PlcVar& var, int mode)
{
    MutexLocker lock(&listMutex);
    QList<PlcVar>& writeList = writeList_;
    if (mode == 1 || writeList.size() < 2) {
        writeList.append(var);
        return writeList.size();
    }
    // A newer value replaces one still waiting, so only the newest is written.
    // Entry 0 may be on the line already and is never rewritten.
    for (int i = 1; i < writeList.size(); ++i) {
        if (sameDeviceRange(writeList.at(i), var)) {
            writeList[i] = var;
            return writeList.size();
        }
    }
    if (writeList.size() < kQueueLimit)
        writeList.append(var);
    return writeList.size();
}

int WorkLists::AddListOnceReadVar(PlcVar& record, int mode, const ComInfo& info)
{
    PlcVar* const var = &record;
    QList<PlcVar>& onceList = onceList_;
    if (mode == 1) {
        MutexLocker lock(&listMutex);
        onceList.append(*var);
        return onceList.size();
    }

    const int address = parseAddress(var->type, var->addrText);
    if (address < 0)
        return 0;
    var->aux1 = 0;
    var->aux2 = 0;
    if (info.multiStation == 0)
        var->station = info.defaultStation;

    // Bit reads go out as whole 8-point groups from an aligned start; a piece
    // is at most blockWords groups or words.
    const std::int64_t words = usableBlockWords(info.blockWords);
    const int count = var->count;
    std::int64_t start = var->start;  // types outside 0..16 keep the caller's start
    std::int64_t length = count;
    std::int64_t step = words;
    if (isBitType(var->type)) {
        const int misalign = address % 8;
        start = address - misalign;
        step = words * 8;
        var->start = static_cast<int>(start);
        if (count >= 0) {
            length = (std::int64_t(count) + misalign + 7) / 8;
            var->count = static_cast<int>(length);
        }
    } else if (isWordType(var->type)) {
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

    MutexLocker lock(&listMutex);
    for (std::int64_t k = 0; k < pieces; ++k) {
        // Once the queue is full no later piece can be queued: stop, so that a
        // huge count does not hold the lock for every piece it would make.
        if (onceList.size() >= kQueueLimit)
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

bool WorkLists::Held::isOnceQueued(int callerId, int requestId) const
{
    for (const PlcVar& queued : lists_.onceList_) {
        if (queued.callerId == callerId && queued.requestId == requestId)
            return true;
    }
    return false;
}

bool WorkLists::Held::moreOfTheHeadRequest() const
{
    const QList<PlcVar>& onceList = lists_.onceList_;
    if (onceList.isEmpty())
        return false;
    const PlcVar& head = onceList.first();
    for (int i = 1; i < onceList.size(); ++i) {
        if (onceList.at(i).callerId == head.callerId && onceList.at(i).requestId == head.requestId)
            return true;
    }
    return false;
}

// What was queued behind a dead line is stale. The cyclic list keeps every block.
QList<PlcVar> WorkLists::Held::purge(bool multiStation, int station)
{
    QList<PlcVar>& onceList = lists_.onceList_;
    QList<PlcVar>& writeList = lists_.writeList_;
    QList<PlcVar> removedOnce;
    if (multiStation) {
        for (int i = 0; i < onceList.size();) {
            if (onceList.at(i).station == station)
                removedOnce.append(onceList.takeAt(i));
            else
                ++i;
        }
        for (int i = 0; i < writeList.size();) {
            if (writeList.at(i).station == station)
                writeList.removeAt(i);
            else
                ++i;
        }
    } else {
        removedOnce.swap(onceList);
        writeList.clear();
    }
    return removedOnce;
}

QList<PlcVar> WorkLists::writeList() const
{
    MutexLocker lock(&listMutex);
    return writeList_;
}

QList<PlcVar> WorkLists::onceList() const
{
    MutexLocker lock(&listMutex);
    return onceList_;
}

}  // namespace ostrevan
