// Settling the pending request: judge the reply, store read data, count
// successes and failures, retire or retry the entry, purge after a give-up,
// and tell the host about finished one-shot reads.
#include "Ostrevan"
#include "Status.h"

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

// Where the data of a reply to `pending` lie and where they go.
ReplyData replyData(const ComPacket& pending, RequestForm form)
{
    ReplyData where;
    where.compact = form == RequestForm::CompactRead;
    where.type = pending.var.type;
    where.start = pending.var.start;
    where.count = pending.var.count;
    where.dataOffset = pending.dataOffset;
    where.dataBytes = pending.dataBytes;
    where.replyLen = pending.replyLen;
    return where;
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
        const ReplyVerdict verdict = CheckReply(received, len);
        if (verdict == ReplyVerdict::ReadData || verdict == ReplyVerdict::WriteAck) {
            if (own && verdict == ReplyVerdict::ReadData)
                image.StoreReplyData(replyData(pending, pendingForm), received);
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

    WorkLists::Held held(lists);
    // Counted under the list lock, so that a rebuild on a host thread is
    // either wholly before this count or wholly after it.
    if (isSuccess(status) && own && loadCycleDone(comInfo) == 0) {
        const int counted = cycleCount.load() + 1;
        if (counted > held.readList().size()) {
            cycleCount = 0;
            storeCycleDone(comInfo, 1);
        } else {
            cycleCount = counted;
        }
    }
    retireEntry(held, own);
    // A request given up empties the write and one-shot queues (in
    // multi-station use only the failed station's entries); every one-shot
    // request hears its end, also one the purge cut short.
    if (commError.load())
        reportEndedOnceRequests(held, held.purge(comInfo->multiStation != 0, station));
    doneVar.result = status;
    return &doneVar;
}

void Ostrevan::retireEntry(WorkLists::Held& held, bool own)
{
    QList<PlcVar>& onceList = held.onceList();
    switch (curListKind) {
    case kWriteList:
        if (!held.writeList().isEmpty())
            copyResultRecord(doneVar, held.writeList().takeFirst());
        break;
    case kOnceList:
        if (onceList.isEmpty())
            break;
        if (const StatusCallback callback = callBackFunc.load();
            own && callback && !held.moreOfTheHeadRequest()) {
            const PlcVar& head = onceList.first();
            callback(comInfo->callbackArg, head.callerId, head.requestId,
                     commError.load() ? kOutcomeFailed : kOutcomeDone);
        }
        copyResultRecord(doneVar, onceList.takeFirst());
        break;
    case kCyclicList:
        if (!held.readList().isEmpty()) {
            copyResultRecord(doneVar, held.readList().head());
            held.readList().rotate();
        }
        break;
    default:
        break;
    }
}
