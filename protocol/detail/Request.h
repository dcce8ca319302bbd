// Handing a built request to the host, shared by every builder.
#ifndef OSTREVAN_PROTOCOL_DETAIL_REQUEST_H
#define OSTREVAN_PROTOCOL_DETAIL_REQUEST_H

#include "../../driver/Ostrevan"

#include <utility>

namespace ostrevan::detail {

// The request becomes the one entry of sendList. Its form is kept beside it
// so that the reply is judged by the form the request went out in.
inline void appendRequest(Ostrevan& driver, RequestForm form, QByteArray&& frame, int replyLen,
                          int dataOffset, int dataBytes, const PlcVar& var)
{
    driver.sendList.append(ComPacket());
    ComPacket& packet = driver.sendList.last();
    packet.frameLen = frame.size();
    packet.frame = std::move(frame);
    packet.replyLen = replyLen;
    packet.dataOffset = dataOffset;
    packet.dataBytes = dataBytes;
    packet.var = var;
    driver.pendingForm = form;
}

// A freshly built request is settled by its first good reply.
inline void expectOneSuccess(ComInfo* info)
{
    if (info == nullptr)
        return;
    info->successNeeded = 1;
    info->successCount = 0;
}

}  // namespace ostrevan::detail

#endif
