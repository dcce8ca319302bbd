// Choosing the next request: up to five writes in a row, then up to five
// one-shot reads, then one cyclic block, so queued work goes ahead of the
// polling without starving it.
#include "Driver.h"


#include <QSet>

using namespace ostrevan;

namespace {

// The burst counters are tested before they grow: 0..4 pass, five in a row.
constexpr int kBurstLimit = 4;

}  // namespace

ComPacket* Ostrevan::ComCommunication()
{
    // One request in flight: until DataCom settles it, the host gets it again.
    if (!sendList.isEmpty())
        return &sendList.first();

    WorkLists::Held held(lists);
    // The form is the host's choice at build time; a pending request keeps its own.
    const bool compact = comInfo->useCompactFrame != 0;
    QList<PlcVar>& writeList = held.writeList();
    QList<PlcVar>& onceList = held.onceList();
    ReadList& readList = held.readList();
    if (!writeList.isEmpty() && writeBurst <= kBurstLimit) {
        curListKind = kWriteList;
        makePendingWrite(writeList.first(), compact);
        ++writeBurst;
    } else if (!onceList.isEmpty() && onceBurst <= kBurstLimit) {
        curListKind = kOnceList;
        makePendingRead(onceList.first(), compact);
        ++onceBurst;
    } else if (!readList.isEmpty()) {
        curListKind = kCyclicList;
        makePendingRead(readList.head(), compact);
        pendingReadListGeneration = readList.generation();
        writeBurst = 0;
        onceBurst = 0;
    } else {
        writeBurst = 0;
        onceBurst = 0;
        storeCycleDone(comInfo, 1);
        return nullptr;
    }

    if (!sendList.isEmpty())
        return &sendList.first();
    dropUnframeableHead(held);
    held.release();
    runDueCallbacks();
    return nullptr;
}

// An entry no frame can carry would otherwise stay at the head for ever and
// stall its list: it gives way, as a finished one would.
void Ostrevan::dropUnframeableHead(WorkLists::Held& held)
{
    switch (curListKind) {
    case kWriteList:
        held.writeList().removeFirst();
        break;
    case kOnceList: {
        const PlcVar dropped = held.onceList().takeFirst();
        reportEndedOnceRequests(held, QList<PlcVar>{dropped});
        break;
    }
    case kCyclicList:
        held.readList().rotate();
        break;
    default:
        break;
    }
}

void Ostrevan::reportEndedOnceRequests(WorkLists::Held& held, const QList<PlcVar>& removed)
{
    const int tag = comInfo->ownerTag;
    QSet<QPair<int, int>> reported;
    for (const PlcVar& entry : removed) {
        if (entry.ownerTag != tag)
            continue;
        const QPair<int, int> id(entry.callerId, entry.requestId);
        if (reported.contains(id) || held.isOnceQueued(id.first, id.second))
            continue;
        reported.insert(id);
        callbacksDue.push_back({id.first, id.second, kOutcomeFailed});
    }
}

// After listMutex is released, so that a callback may call the exports that
// take it. A callback that throws (a C++ host) stops neither the settling,
// which is done, nor the callbacks after it.
void Ostrevan::runDueCallbacks() noexcept
{
    for (std::size_t i = 0; i < callbacksDue.size(); ++i) {
        const DueCallback call = callbacksDue[i];
        const StatusCallback callback = callBackFunc.load();
        if (callback == nullptr)
            continue;
        try {
            callback(comInfo->callbackArg, call.callerId, call.requestId, call.outcome);
        } catch (...) {
        }
    }
    callbacksDue.clear();
}
