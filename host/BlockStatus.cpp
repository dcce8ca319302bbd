#include "BlockStatus.h"

#include "FrameDescribe.h"

#include <algorithm>

namespace host {

BlockStatus::Block& BlockStatus::blockFor(const PendingRequest& p)
{
    auto same = [&](const Block& b) {
        return b.type == p.type && b.start == p.start && b.count == p.count && b.station == p.station;
    };
    if (lastBlock_ < blocks_.size()) {
        // Blocks come round in rotation: the next one is the likeliest.
        const std::size_t next = (lastBlock_ + 1) % blocks_.size();
        if (same(blocks_[next]))
            return blocks_[lastBlock_ = next];
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (same(blocks_[i]))
            return blocks_[lastBlock_ = i];
    Block b;
    b.type = p.type;
    b.start = p.start;
    b.count = p.count;
    b.station = p.station;
    blocks_.push_back(b);
    lastBlock_ = blocks_.size() - 1;
    return blocks_.back();
}

void BlockStatus::settled(const SettledExchange& x, bool multiStation)
{
    if (x.request.isCyclic()) {
        Block& b = blockFor(x.request);
        b.failed = !x.ok;
        b.endCode = x.plcRefused() ? x.endCode : 0;
        // Status 0 says only that another try follows; the reply says why.
        if (!x.ok)
            b.failure = x.otherReplies > 0 ? (x.status != 0 ? statusText(x.status) + QStringLiteral(": ")
                                                            : QStringLiteral("retrying: "))
                                                 + QStringLiteral("replies to other requests")
                        : x.status != 0 ? statusText(x.status)
                        : x.noReply     ? QStringLiteral("retrying: no reply")
                                        : QStringLiteral("retrying: bad reply");
        if (x.ok && !x.plcRefused()) {
            b.everOk = true;
            b.lastOk = x.at;
        }
    }
    if (x.gaveUp && x.noReply) {
        const QString why = statusText(x.status);
        for (Block& b : blocks_) {
            if (multiStation && b.station != x.station)
                continue;
            b.failed = true;
            b.failure = why;
        }
    }
}

void BlockStatus::lineLost(Clock::time_point)
{
    for (Block& b : blocks_) {
        b.failed = true;
        b.failure = QStringLiteral("line lost");
    }
}

BlockStatus::VarState BlockStatus::of(const VarRef& v, Clock::time_point now) const
{
    VarState s;
    const long long first = v.start, end = v.start + (long long)v.count;
    bool seen = false, allGood = true;
    Clock::time_point oldestOk = now;
    for (const Block& b : blocks_) {
        if (b.type != v.type || b.endUnit() <= first || b.firstUnit() >= end)
            continue;
        seen = true;
        if (!b.everOk)
            allGood = false;
        else
            oldestOk = std::min(oldestOk, b.lastOk);
        if (b.failed && s.status.isEmpty())
            s.status = b.failure;
        else if (b.endCode && s.status.isEmpty())
            s.status = QStringLiteral("plc-error %1 (%2)")
                           .arg(b.endCode, 2, 16, QLatin1Char('0'))
                           .arg(QLatin1String(endCodeName(b.endCode)));
    }
    if (!seen)
        s.status = QStringLiteral("waiting");
    else if (s.status.isEmpty())
        s.status = QStringLiteral("ok");
    if (seen && allGood)
        s.ageS = std::chrono::duration<double>(now - oldestOk).count();
    return s;
}

}  // namespace host
