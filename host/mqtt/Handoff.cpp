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

void Handoff::setVars(const int* vars, const VarState* states, int n)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_);
        first = changed_.empty() && varChanged_.empty() && results_.empty();
        for (int i = 0; i < n; ++i) {
            const std::size_t v = std::size_t(vars[i]);
            if (v >= varMark_.size()) {  // the first pass only
                varMark_.resize(v + 1, 0);
                varPos_.resize(v + 1, 0);
            }
            if (varMark_[v] == generation_) {
                varChangedStates_[std::size_t(varPos_[v])] = states[i];
            } else {
                varMark_[v] = generation_;
                varPos_[v] = int(varChanged_.size());
                varChanged_.push_back(int(v));
                varChangedStates_.push_back(states[i]);
            }
        }
    }
    if (first && n > 0 && sleeping_.load(std::memory_order_relaxed))
        cv_.notify_one();
}

void Handoff::staleAll()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        staleAll_ = true;
        varChanged_.clear();
        varChangedStates_.clear();
        std::fill(varMark_.begin(), varMark_.end(), 0u);
        woken_ = true;
    }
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
        varMark_.clear();
        varPos_.clear();
        varChanged_.clear();
        varChangedStates_.clear();
        staleAll_ = false;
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
        cv_.wait_until(lock, deadline,
                       [&] { return woken_ || !changed_.empty() || !varChanged_.empty() || !results_.empty(); });
        sleeping_.store(false, std::memory_order_relaxed);
    }
    woken_ = false;
}

void Handoff::take(Work* w)
{
    w->blocks.clear();
    w->states.clear();
    w->vars.clear();
    w->varStates.clear();
    w->results.clear();
    w->newBlocks.clear();
    std::lock_guard<std::mutex> lock(m_);
    w->blocks.swap(changed_);
    w->states.swap(changedStates_);
    w->vars.swap(varChanged_);
    w->varStates.swap(varChangedStates_);
    w->staleAll = staleAll_;
    staleAll_ = false;
    if (++generation_ == 0) {  // wrapped: no mark may look current
        std::fill(mark_.begin(), mark_.end(), 0u);
        std::fill(varMark_.begin(), varMark_.end(), 0u);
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
