// The cyclic read list: its blocks, their rotation, and the blocks a rebuild
// makes of the host's variables.
#include "Lists.h"
#include "WorkLists.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace ostrevan {

void ReadList::append(const PlcVar& block)
{
    // The end of the polling order is just before the head: the list is
    // turned back to start at its head first, which only an append to a
    // polled list needs.
    if (head_ != 0) {
        std::rotate(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(head_),
                    blocks_.end());
        head_ = 0;
    }
    blocks_.push_back(block);
}

void ReadList::clear()
{
    blocks_.clear();
    head_ = 0;
    ++generation_;
}

void ReadList::swap(std::vector<PlcVar>& blocks)
{
    blocks_.swap(blocks);
    head_ = 0;
    ++generation_;
}

QList<PlcVar> ReadList::inPollingOrder() const
{
    QList<PlcVar> out;
    out.reserve(size());
    for (std::size_t k = 0; k < blocks_.size(); ++k)
        out.append(blocks_[(head_ + k) % blocks_.size()]);
    return out;
}

std::vector<PlcVar> WorkLists::planReadList(const QList<HostVar>& hostVars, const ComInfo& info)
{
    std::vector<ReadVarSpan> vars;
    vars.reserve(static_cast<std::size_t>(hostVars.size()));
    for (const HostVar& host : hostVars)
        vars.push_back({host.type, addressOf(host.type, host.addrText), host.count});

    const std::vector<ReadBlockSpan> spans = planReadBlocks(vars, info.blockWords);
    if (spans.size() > static_cast<std::size_t>(INT_MAX))
        throw std::bad_alloc();

    PlcVar block;
    block.callerId = 0;
    block.requestId = -1;
    block.isWrite = 0;
    block.compactFlag = info.useCompactFrame;
    block.ownerTag = info.ownerTag;
    block.result = 0;
    block.station = info.defaultStation;
    block.aux1 = 0;
    block.aux2 = 0;
    std::vector<PlcVar> blocks;
    blocks.reserve(spans.size());
    for (const ReadBlockSpan& span : spans) {
        const HostVar& opener = hostVars.at(span.source);
        block.label = opener.label;
        block.addrText = opener.addrText;
        block.type = span.type;
        block.start = span.start;
        block.count = span.count;
        blocks.push_back(block);
    }
    return blocks;
}

int WorkLists::AddListReadVar(const PlcVar& var)
{
    // The host may call this while the communication thread takes blocks.
    MutexLocker lock(&listMutex);
    readList_.append(var);
    return readList_.size();
}

QList<PlcVar> WorkLists::readList() const
{
    MutexLocker lock(&listMutex);
    return readList_.inPollingOrder();
}

}  // namespace ostrevan
