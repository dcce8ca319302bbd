// Verdicts on the reply to the pending request, by the form it was built in.
#include "../driver/Ostrevan"
#include "Protocol.h"

#include <cstdint>

using namespace ostrevan;

int Ostrevan::CheckReply(const QByteArray& reply, int len) const
{
    // Never read past what was received, whatever len claims. The DLE rules
    // also want len >= 2 (two check characters); a compact write is answered
    // by a single byte.
    if (sendList.isEmpty() || len < 0 || len > reply.size())
        return 0;
    const ComPacket& pending = sendList.first();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());

    ReplyVerdict verdict = ReplyVerdict::Invalid;
    switch (pendingForm) {
    case RequestForm::DleRead:
    case RequestForm::DleWrite:
        verdict = judgeDleReply(bytes, len, pending.var.isWrite);
        break;
    case RequestForm::CompactRead:
        verdict = judgeCompactReadReply(bytes, len, pending.dataBytes);
        break;
    case RequestForm::CompactWrite:
        verdict = judgeCompactWriteReply(bytes, len);
        break;
    case RequestForm::None:
        break;  // no builder made it: nothing to judge it by
    }
    return static_cast<int>(verdict);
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
