// The pending request: made from a list entry by the pure builders, in the
// form the settings ask.
#include "Driver.h"

#include <utility>

using namespace ostrevan;

void Ostrevan::makePending(BuiltRequest&& request, const PlcVar& entry)
{
    if (!request.isBuilt())
        return;
    ComPacket& packet = sendList.make();
    packet.frameLen = request.frame.size();
    packet.frame = std::move(request.frame);
    packet.replyLen = request.replyLen;
    packet.dataOffset = request.dataOffset;
    packet.dataBytes = request.dataBytes;
    packet.var = entry;
    packet.spare1 = packet.spare2 = packet.spare3 = 0;
    // A bit read asked from 8 points earlier carries the entry moved back, so
    // that the PLC's data land at the points they belong to.
    pendingGroupsBefore = request.groupsBefore;
    packet.var.start -= 8 * request.groupsBefore;
    packet.var.count += request.groupsBefore;
    pendingForm = request.form;
    // Replies echo the sequence byte; one of 0, or one that went out
    // doubled, tells nothing about which request a reply answers.
    const bool dle = request.form == RequestForm::DleRead || request.form == RequestForm::DleWrite;
    const int sequence = frameSeq & 0xFF;
    pendingSequence = dle && sequence != 0 && sequence != kDle ? sequence : -1;
    // A freshly built request is settled by its first good reply. The compact
    // write leaves the counts as they are.
    if (request.form != RequestForm::CompactWrite) {
        comInfo->successNeeded = 1;
        comInfo->successCount = 0;
    }
}

PlcVar Ostrevan::pendingEntry() const
{
    PlcVar entry = sendList.first().var;
    entry.start += 8 * pendingGroupsBefore;
    entry.count -= pendingGroupsBefore;
    entry.data = QByteArray();
    return entry;
}

void Ostrevan::makePendingRead(const PlcVar& entry, bool compact)
{
    if (compact)
        makePending(BuildCompactRead(entry), entry);
    else
        makePending(BuildReadRequest(entry, frameSeq, sendList.takeFrameBuffer()), entry);
}

void Ostrevan::makePendingWrite(const PlcVar& entry, bool compact)
{
    // The image shows written values from the moment their request is built,
    // framed or not. After a failed exchange a DLE-framed write leaves it
    // alone: SetRegisterData mirrors the values itself when it queues them
    // while commError is set. The compact write mirrors them whatever
    // commError holds.
    if (compact) {
        makePending(BuildCompactWrite(entry), entry);
        image.WriteLocalRegister(entry);
    } else {
        makePending(BuildWriteRequest(entry, frameSeq, sendList.takeFrameBuffer()), entry);
        if (commError == 0)
            image.WriteLocalRegister(entry);
    }
}
