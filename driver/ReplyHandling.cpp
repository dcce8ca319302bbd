// Judging a reply by the form its request went out in, and settling the
// pending request: store read data, count successes and failures, retire or
// retry the entry, purge after a give-up, and tell the host about finished
// one-shot reads.
#include "Driver.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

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

bool sameBlock(const PlcVar& a, const PlcVar& b)
{
    return a.type == b.type && a.start == b.start && a.count == b.count;
}

}  // namespace

ReplyVerdict Ostrevan::CheckReply(const QByteArray& reply, int len) const
{
    // Never read past what was received, whatever len claims. The DLE rules
    // also want len >= 2 (two check characters); a compact write is answered
    // by a single byte.
    if (sendList.isEmpty() || len < 0 || len > reply.size())
        return ReplyVerdict::Invalid;
    const ComPacket& pending = sendList.first();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());

    switch (pendingForm) {
    case RequestForm::DleRead:
    case RequestForm::DleWrite:
        return judgeDleReply(bytes, len, pending.var.isWrite);
    case RequestForm::CompactRead:
        return judgeCompactReadReply(bytes, len, pending.dataBytes, isBitType(pending.var.type) ? 2 : 4);
    case RequestForm::CompactWrite:
        return judgeCompactWriteReply(bytes, len);
    case RequestForm::None:
        break;  // no builder made it: nothing to judge it by
    }
    return ReplyVerdict::Invalid;
}

bool Ostrevan::IsCompleteReply(const QByteArray& reply) const
{
    // Only DLE-framed requests wait for their length; compact replies have a
    // known one and never come here.
    if (sendList.isEmpty())
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());
    return isCompleteDleReply(bytes, reply.size(), sendList.first().var.isWrite);
}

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
            completedReply = received;
            completedVerdict = pending.var.isWrite == 0 ? ReplyVerdict::ReadData : ReplyVerdict::WriteAck;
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
        const ReplyVerdict verdict = sameAsCompleted(received, len) ? completedVerdict
                                                                    : CheckReply(received, len);
        status = foreign + kBadReply + v;
        if (verdict != ReplyVerdict::Invalid)
            status = settleJudged(pending, received, len, verdict, own, foreign + kBadReply + v);
    } else {
        status = foreign + kWrongLength + v;
    }

    // A give-up purges the failed request's station: its own, not that of
    // whatever entry was retired last.
    const int station = pending.var.station;
    frameSeq = nextFrameSeq(frameSeq);

    if (isSuccess(status)) {
        commError = 0;
        // retryLimit bounds the failures of one exchange in a row, not the
        // failures of a whole session.
        comInfo->retryCount = 0;
        // Compact writes never reset the count: it must not wrap in a long run.
        if (comInfo->successCount < INT_MAX)
            ++comInfo->successCount;
        if (comInfo->successCount < comInfo->successNeeded) {
            dropPending();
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
            dropPending();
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
    dropPending();
    // A request given up empties the write and one-shot queues (in
    // multi-station use only the failed station's entries); every one-shot
    // request hears its end, also one the purge cut short.
    if (commError.load())
        reportEndedOnceRequests(held, held.purge(comInfo->multiStation != 0, station));
    doneVar.result = status;
    held.release();
    runDueCallbacks();
    return &doneVar;
}

void Ostrevan::dropPending()
{
    sendList.clear();
    pendingForm = RequestForm::None;
    completedReply = QByteArray();
}

// The bytes length completion judged, unchanged: the host hands over the same
// byte array, which it cannot have changed since without a copy of its own,
// as the driver holds a reference to it. A byte array over the host's own
// memory (QByteArray::fromRawData, capacity 0) may have changed beneath it:
// judged again.
bool Ostrevan::sameAsCompleted(const QByteArray& reply, int len) const
{
    return len == completedReply.size() && len > 0 && reply.isSharedWith(completedReply) &&
           reply.capacity() > 0;
}

// A reply whose check code passed: whether it answers the pending request,
// and its data stored when it does. An own reply must not be the request's
// own echo, and a DLE-framed one must carry exactly the header and the data
// asked for, or the header alone (a write's acknowledgement, a read refused):
// a byte lost or gained on the line keeps the sum right but shifts every
// later byte. Such replies are bad replies and are not watched for the
// sequence echo. Foreign replies are judged by the check code alone.
int Ostrevan::settleJudged(const ComPacket& pending, const QByteArray& received, int len,
                           ReplyVerdict verdict, bool own, int badStatus)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(received.constData());
    if (own && isEchoOfRequest(bytes, len, reinterpret_cast<const std::uint8_t*>(pending.frame.constData()),
                               pending.frameLen))
        return badStatus;
    const bool dle = pendingForm == RequestForm::DleRead || pendingForm == RequestForm::DleWrite;
    if (!dle) {
        if (own && verdict == ReplyVerdict::ReadData)
            storeCompactReply(pending, received, len);
        return own ? kSuccess : kForeignSuccess;
    }
    const DleReplyHeader header = readDleReplyHeader(bytes, len);
    const int dataBytes = verdict == ReplyVerdict::ReadData ? std::max(pending.dataBytes, 0) : 0;
    // A reply shorter than the data asked holds no data: judged without room.
    std::uint8_t* data = nullptr;
    if (dataBytes <= len) {
        if (dataScratch.size() <= dataBytes)
            dataScratch.resize(dataBytes + 1);
        data = reinterpret_cast<std::uint8_t*>(dataScratch.data());
    }
    const DleAnswer answer = takeDleData(bytes, len, header, dataBytes, data);
    if (own && answer == DleAnswer::WrongLength)
        return badStatus;
    // A reply that does not echo the pending request's sequence byte, from a
    // PLC known to echo it, answers an earlier request.
    if (pendingSequence >= 0 && header.echo >= 0 && !echoCheck.accept(header.echo, pendingSequence))
        return badStatus;
    if (own && answer == DleAnswer::Data && data)
        storeDleData(pending, data, dataBytes);
    return own ? kSuccess : kForeignSuccess;
}

void Ostrevan::storeCompactReply(const ComPacket& pending, const QByteArray& reply, int len)
{
    ReplyData where;
    where.compact = true;
    where.type = pending.var.type;
    where.start = pending.var.start;
    where.count = pending.var.count;
    where.dataBytes = pending.dataBytes;
    where.dataOffset = pending.dataOffset;
    where.replyLen = pending.replyLen;
    image.StoreReplyData(where, reinterpret_cast<const std::uint8_t*>(reply.constData()),
                         std::min<std::int64_t>(reply.size(), len));
}

// The data of a DLE-framed reply, doubling undone by the rule the check code
// summed them by: exactly the bytes the request asked for.
void Ostrevan::storeDleData(const ComPacket& pending, const std::uint8_t* data, int n)
{
    ReplyData where;
    where.type = pending.var.type;
    where.start = pending.var.start;
    where.count = pending.var.count;
    where.dataBytes = n;
    image.StoreReplyData(where, data, n);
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
        // Reported once the lists are released, if a callback is registered then.
        if (own && !held.moreOfTheHeadRequest()) {
            const PlcVar& head = onceList.first();
            callbacksDue.push_back({head.callerId, head.requestId,
                                    commError.load() ? kOutcomeFailed : kOutcomeDone});
        }
        copyResultRecord(doneVar, onceList.takeFirst());
        break;
    case kCyclicList: {
        // A rebuild since the request was built may have put another block
        // at the head: only the block answered goes to the end, and doneVar
        // names it as it was built, whatever the list holds now.
        PlcVar entry = pendingEntry();
        ReadList& readList = held.readList();
        if (!readList.isEmpty() && (readList.generation() == pendingReadListGeneration ||
                                    sameBlock(readList.head(), entry)))
            readList.rotate();
        doneVar = std::move(entry);
        break;
    }
    default:
        break;
    }
}
