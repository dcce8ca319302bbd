#include "mqtt/Handoff.h"

#include <algorithm>

namespace host {
namespace mqtt {

Handoff::Handoff(int vars, int capacity)
    : states_(std::size_t(vars)), mark_(std::size_t(vars), 0), pos_(std::size_t(vars), 0), capacity_(capacity)
{
    changed_.reserve(std::size_t(vars));
    changedStates_.reserve(std::size_t(vars));
    commands_.reserve(std::size_t(capacity));
    results_.reserve(std::size_t(capacity));
}

void Handoff::setVars(const int* vars, const VarState* states, int n, int block, std::int64_t goodUs)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_);
        first = changed_.empty() && results_.empty();
        if (block >= 0) {
            if (std::size_t(block) >= blockGood_.size())
                blockGood_.resize(std::size_t(block) + 1, 0);  // the first pass only
            blockGood_[std::size_t(block)] = goodUs;
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t v = std::size_t(vars[i]);
            if (v >= states_.size())
                continue;
            states_[v] = states[i];
            if (mark_[v] == generation_) {
                changedStates_[std::size_t(pos_[v])] = states[i];
            } else {
                mark_[v] = generation_;
                pos_[v] = int(changed_.size());
                changed_.push_back(int(v));
                changedStates_.push_back(states[i]);
            }
        }
    }
    // Only the first change since the gateway last looked needs to wake it,
    // and only when it waits.
    if (first && n > 0 && sleeping_.load(std::memory_order_relaxed))
        cv_.notify_one();
}

void Handoff::reload(std::shared_ptr<const ReadList> list)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        const std::size_t n = std::size_t(list->vars.size());
        states_.assign(n, VarState());
        mark_.assign(n, 0);
        pos_.assign(n, 0);
        generation_ = 1;
        changed_.clear();
        changedStates_.clear();
        blockGood_.assign(std::size_t(list->blockKeys.size()), 0);
        list_ = std::move(list);
        woken_ = true;
    }
    cv_.notify_one();
}

void Handoff::blockTimes(std::vector<std::int64_t>* out) const
{
    std::lock_guard<std::mutex> lock(m_);
    *out = blockGood_;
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

void Handoff::wait(std::chrono::steady_clock::time_point deadline, bool napping)
{
    std::unique_lock<std::mutex> lock(m_);
    auto ready = [&] { return woken_ || !changed_.empty() || !results_.empty(); };
    if (napping) {
        const auto nap = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        cv_.wait_until(lock, std::min(nap, deadline), [&] { return woken_ || !results_.empty(); });
    } else {
        sleeping_.store(true, std::memory_order_relaxed);
        cv_.wait_until(lock, deadline, ready);
        sleeping_.store(false, std::memory_order_relaxed);
    }
    woken_ = false;
}

void Handoff::take(Work* w)
{
    w->vars.clear();
    w->states.clear();
    w->results.clear();
    std::lock_guard<std::mutex> lock(m_);
    w->vars.swap(changed_);
    w->states.swap(changedStates_);
    if (++generation_ == 0) {  // wrapped: no mark may look current
        std::fill(mark_.begin(), mark_.end(), 0u);
        generation_ = 1;
    }
    w->results.swap(results_);
    open_ -= int(w->results.size());
    w->metrics = metrics_;
    w->list = std::move(list_);
    list_.reset();
}

void Handoff::takeAll(Work* w)
{
    take(w);
    std::lock_guard<std::mutex> lock(m_);
    w->vars.clear();
    w->states = states_;
    for (int v = 0; v < int(states_.size()); ++v)
        w->vars.push_back(v);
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
