#include "mqtt/Handoff.h"

#include <algorithm>

namespace host {
namespace mqtt {

QString blockName(const BlockDef& b, bool multiStation)
{
    VarRef range;
    range.type = b.type;
    range.start = b.start;
    range.addrText = addressText(b.type, b.start);
    range.count = isBitDevice(b.type) ? 8 * b.count : b.count;
    return (multiStation ? QStringLiteral("S%1/").arg(b.station) : QString()) + range.notation();
}

namespace {

int severity(Quality q) { return q == Quality::Good ? 0 : q == Quality::Stale ? 1 : 2; }

}  // namespace

VarState combinedState(const std::vector<int>& blocksOfVar, const std::vector<VarState>& blockStates, bool covered)
{
    VarState s;
    // Until every block of it has been read once there is nothing to say.
    if (!covered || blocksOfVar.empty())
        return s;
    s.settled = true;
    s.everGood = true;
    s.quality = Quality::Good;
    for (int bi : blocksOfVar) {
        const VarState& b = blockStates[std::size_t(bi)];
        if (!b.settled) {
            s.settled = false;
            return s;
        }
        if (severity(b.quality) > severity(s.quality))
            s.quality = b.quality;
        s.everGood = s.everGood && b.everGood;
        s.atUs = std::max(s.atUs, b.atUs);
        // The oldest of its blocks' last good reads.
        if (s.lastGoodUs == 0 || (b.lastGoodUs && b.lastGoodUs < s.lastGoodUs))
            s.lastGoodUs = b.lastGoodUs;
    }
    return s;
}

Handoff::Handoff(int blocks, int capacity)
    : mark_(std::size_t(blocks), 0), pos_(std::size_t(blocks), 0), capacity_(capacity)
{
    changed_.reserve(std::size_t(blocks));
    changedStates_.reserve(std::size_t(blocks));
    commands_.reserve(std::size_t(capacity));
    results_.reserve(std::size_t(capacity));
}

void Handoff::setBlocks(const int* blocks, const VarState* states, int n)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_);
        first = changed_.empty() && results_.empty();
        for (int i = 0; i < n; ++i) {
            const std::size_t b = std::size_t(blocks[i]);
            if (b >= mark_.size()) {  // the first pass only
                mark_.resize(b + 1, 0);
                pos_.resize(b + 1, 0);
            }
            if (mark_[b] == generation_) {
                changedStates_[std::size_t(pos_[b])] = states[i];
            } else {
                mark_[b] = generation_;
                pos_[b] = int(changed_.size());
                changed_.push_back(int(b));
                changedStates_.push_back(states[i]);
            }
        }
    }
    // Only the first change since the gateway last looked needs to wake it,
    // and only when it waits: at full speed it is busy, and no exchange pays
    // for a wake-up; when changes are few, each goes out at once.
    if (first && n > 0 && sleeping_.load(std::memory_order_relaxed))
        cv_.notify_one();
}

void Handoff::addBlock(const BlockDef& b)
{
    std::lock_guard<std::mutex> lock(m_);
    newBlocks_.push_back(b);
}

void Handoff::reload(std::shared_ptr<const ReadList> list)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        const std::size_t n = list->blocks.size();
        mark_.assign(n, 0);
        pos_.assign(n, 0);
        generation_ = 1;
        changed_.clear();
        changedStates_.clear();
        newBlocks_.clear();
        list_ = std::move(list);
        woken_ = true;
    }
    cv_.notify_one();
}

void Handoff::takeCommands(std::vector<Command>* out)
{
    std::lock_guard<std::mutex> lock(m_);
    if (commands_.empty())
        return;
    for (Command& c : commands_)
        out->push_back(std::move(c));
    commands_.clear();
}

void Handoff::postResult(CommandResult r)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        results_.push_back(std::move(r));
    }
    cv_.notify_one();
}

void Handoff::setMetrics(const MetricsSnapshot& m)
{
    std::lock_guard<std::mutex> lock(m_);
    metrics_ = m;
}

bool Handoff::submit(Command c)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        if (open_ >= capacity_)
            return false;
        ++open_;
        if (!sink_) {
            commands_.push_back(std::move(c));
            return true;
        }
    }
    sink_(std::move(c));
    return true;
}

void Handoff::wait(std::chrono::steady_clock::time_point deadline, bool backlog)
{
    std::unique_lock<std::mutex> lock(m_);
    if (backlog) {
        // More changes could not go out anyway: only results and wake() count.
        cv_.wait_until(lock, deadline, [&] { return woken_ || !results_.empty(); });
    } else {
        sleeping_.store(true, std::memory_order_relaxed);
        cv_.wait_until(lock, deadline, [&] { return woken_ || !changed_.empty() || !results_.empty(); });
        sleeping_.store(false, std::memory_order_relaxed);
    }
    woken_ = false;
}

void Handoff::take(Work* w)
{
    w->blocks.clear();
    w->states.clear();
    w->results.clear();
    w->newBlocks.clear();
    std::lock_guard<std::mutex> lock(m_);
    w->blocks.swap(changed_);
    w->states.swap(changedStates_);
    if (++generation_ == 0) {  // wrapped: no mark may look current
        std::fill(mark_.begin(), mark_.end(), 0u);
        generation_ = 1;
    }
    w->newBlocks.swap(newBlocks_);
    w->results.swap(results_);
    open_ -= int(w->results.size());
    w->metrics = metrics_;
    w->list = std::move(list_);
    list_.reset();
}

void Handoff::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        woken_ = true;
    }
    cv_.notify_one();
}

int Handoff::open() const
{
    std::lock_guard<std::mutex> lock(m_);
    return open_;
}

}  // namespace mqtt
}  // namespace host
