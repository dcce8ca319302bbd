// Settling the pending request: judge the reply, store read data, count
// successes and failures, retire or retry the entry, purge after a give-up,
// and tell the host about finished one-shot reads.
#include "Ostrevan"
#include "Status.h"

#include "Locking.h"

#include <climits>

using namespace ostrevan;

namespace {

int callerOffset(int callerId)
{
    return callerId >= 0 && callerId <= kMaxCallerOffset ? callerId : 0;
}

// 1..15, 17..255, 1 again: the sequence byte never needs doubling.
int nextFrameSeq(int seq)
{
    ++seq;
    if (seq == 16)
        seq = 17;
    if (seq > 255)
        seq = 1;
    return seq;
}

// doneVar takes every field of a retired entry but its data.
void copyResultRecord(PlcVar& doneVar, const PlcVar& entry)
{
    doneVar = entry;
    doneVar.data = QByteArray();
}

bool sameRequest(const PlcVar& a, const PlcVar& b)
{
    return a.callerId == b.callerId && a.requestId == b.requestId;
}

}  // namespace

PlcVar* Ostrevan::DataCom(const QByteArray* reply, int len)
{
    if (sendList.isEmpty())
        return nullptr;

    static const QByteArray nothing;
    const QByteArray& received = reply ? *reply : nothing;
    ComPacket& pending = sendList.first();

    // Length completion: the host feeds what it has until the reply is whole.
    if (pending.replyLen == -1 && len != 0) {
        if (IsCompleteReply(received)) {
            pending.replyLen = received.size();
            doneVar.result = kSuccess;
        } else {
            doneVar.result = kNothingYet;
        }
        return &doneVar;
    }

    const bool own = pending.var.ownerTag == comInfo->ownerTag;
    const int foreign = own ? 0 : kForeign;
    const int v = callerOffset(pending.var.callerId);
    int status;
    if (len == 0 && pending.replyLen != 0) {
        status = foreign + kNoReply + v;
    } else if (len == pending.replyLen) {
        const int verdict = CheckReply(received, len);
        if (verdict == 1 || verdict == 2) {
            if (own && verdict == 1) {
                ostrevan::MutexLocker lock(&regMutex);
                StoreReplyData(received);
            }
            status = own ? kSuccess : kForeignSuccess;
        } else {
            status = foreign + kBadReply + v;
        }
    } else {
        status = foreign + kWrongLength + v;
    }

    // A give-up purges the failed request's station: its own, not that of
    // whatever entry was retired last.
    const int station = pending.var.station;
    frameSeq = nextFrameSeq(frameSeq);
    // Removing the one entry keeps the list's array for the next request.
    sendList.removeFirst();
    pendingForm = RequestForm::None;

    if (isSuccess(status)) {
        commError = 0;
        // retryLimit bounds the failures of one exchange in a row, not the
        // failures of a whole session.
        comInfo->retryCount = 0;
        // Compact writes never reset the count: it must not wrap in a long run.
        if (comInfo->successCount < INT_MAX)
            ++comInfo->successCount;
        if (comInfo->successCount < comInfo->successNeeded) {
            doneVar.result = status;
            return &doneVar;
        }
    } else {
        commError = 1;
        cycleCount = 0;
        storeCycleDone(comInfo, 0);
        if (comInfo->retryCount < INT_MAX)
            ++comInfo->retryCount;
        if (comInfo->retryCount <= comInfo->retryLimit) {
            doneVar.result = kNothingYet;
            return &doneVar;
        }
        comInfo->retryCount = 0;
    }

    ostrevan::MutexLocker lock(&listMutex);
    // Counted under the list lock, so that a rebuild on a host thread is
    // either wholly before this count or wholly after it.
    if (isSuccess(status) && own && loadCycleDone(comInfo) == 0) {
        const int counted = cycleCount.load() + 1;
        if (counted > readList.size()) {
            cycleCount = 0;
            storeCycleDone(comInfo, 1);
        } else {
            cycleCount = counted;
        }
    }
    retireEntry(own);
    if (commError.load())
        purgeAfterGiveUp(station);
    doneVar.result = status;
    return &doneVar;
}

void Ostrevan::retireEntry(bool own)
{
    switch (curListKind) {
    case kWriteList:
        if (!writeList.isEmpty())
            copyResultRecord(doneVar, writeList.takeFirst());
        break;
    case kOnceList:
        if (onceList.isEmpty())
            break;
        if (const StatusCallback callback = callBackFunc.load(); own && callback) {
            const PlcVar& head = onceList.first();
            bool moreOfTheSameRequest = false;
            for (int i = 1; i < onceList.size() && !moreOfTheSameRequest; ++i)
                moreOfTheSameRequest = sameRequest(onceList.at(i), head);
            if (!moreOfTheSameRequest)
                callback(comInfo->callbackArg, head.callerId, head.requestId,
                         commError.load() ? kOutcomeFailed : kOutcomeDone);
        }
        copyResultRecord(doneVar, onceList.takeFirst());
        break;
    case kCyclicList:
        if (!readList.isEmpty()) {
            copyResultRecord(doneVar, readList.first());
            // A move of the pointer: no copy of the entry, no new node.
            readList.move(0, readList.size() - 1);
        }
        break;
    default:
        break;
    }
}

// A request given up empties the write and one-shot queues (in multi-station
// use only the failed station's entries): what was queued behind a dead line
// is stale. The cyclic list keeps every block.
void Ostrevan::purgeAfterGiveUp(int station)
{
    QList<PlcVar> removedOnce;
    if (comInfo->multiStation) {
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
    // Every one-shot request hears its end, also one the purge cut short.
    reportEndedOnceRequests(removedOnce);
}
