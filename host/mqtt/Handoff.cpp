#include "mqtt/Handoff.h"

namespace host {
namespace mqtt {

Handoff::Handoff(int vars, int capacity)
    : states_(std::size_t(vars)), marked_(std::size_t(vars), 0), capacity_(capacity)
{
    changed_.reserve(std::size_t(vars));
    commands_.reserve(std::size_t(capacity));
    results_.reserve(std::size_t(capacity));
}

void Handoff::setVars(const int* vars, const VarState* states, int n)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_);
        first = changed_.empty() && results_.empty();
        for (int i = 0; i < n; ++i) {
            const std::size_t v = std::size_t(vars[i]);
            if (v >= states_.size())
                continue;
            states_[v] = states[i];
            if (!marked_[v]) {
                marked_[v] = 1;
                changed_.push_back(int(v));
            }
        }
    }
    // Only the first change since the gateway last looked needs to wake it,
    // and only when it sleeps: a napping gateway comes by itself.
    if (first && n > 0 && sleeping_.load(std::memory_order_relaxed))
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
    changed_.reserve(states_.size());
    w->states.reserve(w->vars.size());
    for (int v : w->vars) {
        marked_[std::size_t(v)] = 0;
        w->states.push_back(states_[std::size_t(v)]);
    }
    w->results.swap(results_);
    open_ -= int(w->results.size());
    w->metrics = metrics_;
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
