// The request handed to the host and awaiting its reply: at most one. The
// record stays in place between requests, so that the next one reuses it and
// the byte array of its frame: an exchange allocates nothing for them.
#ifndef OSTREVAN_SEND_LIST_H
#define OSTREVAN_SEND_LIST_H

#include "../include/ostrevan/ostrevan.h"

#include <utility>

namespace ostrevan {

class SendList {
public:
    bool isEmpty() const { return !pending_; }
    int size() const { return pending_ ? 1 : 0; }
    // The pending request; the host's pointer to it stays valid.
    ComPacket& first() { return packet_; }
    const ComPacket& first() const { return packet_; }
    // Settled: nothing pending. The record is kept for the next request.
    void clear() { pending_ = false; }

    // The byte array of the last frame, to write the next one into.
    QByteArray takeFrameBuffer() { return std::move(packet_.frame); }
    // The record to fill with a new pending request.
    ComPacket& make()
    {
        pending_ = true;
        return packet_;
    }

private:
    ComPacket packet_;
    bool pending_ = false;
};

}  // namespace ostrevan

#endif
