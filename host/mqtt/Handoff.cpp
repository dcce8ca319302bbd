/*
 * Carries changed states from the serial loop to the gateway and requests the other way, under one
 * mutex except for two atomic flags. The loop's calls fold changes into one slot an item; the
 * gateway sleeps in wait and then swaps the whole batch out with take. A generation number tells
 * which slots belong to the current batch, so take need not clear the marks. A request holds one
 * of the capacity places from submit until take collects its result.
 */
#include "mqtt/Handoff.h"

#include <algorithm>

namespace host {
namespace mqtt {

QString blockName(const BlockDef& b, bool multiStation)
{
    // Bit devices are counted in groups of 8 points but named by points: type M, start 0, count 2
    // gives "M0:16". A word block keeps its count.
    VarRef range;
    range.type = b.type;
    range.start = b.start;
    range.addrText = addressText(b.type, b.start);
    range.count = isBitDevice(b.type) ? 8 * b.count : b.count;
    return (multiStation ? QStringLiteral("S%1/").arg(b.station) : QString()) + range.notation();
}

Handoff::Handoff(int blocks, Sink sink, int capacity)
    : capacity_(capacity), sink_(std::move(sink))
{
    // Marks start at 0 and generation_ at 1, so no block looks changed before its first state.
    // vars_ is not sized here: it grows as variables arrive.
    blocks_.mark.assign(std::size_t(blocks), 0);
    blocks_.pos.assign(std::size_t(blocks), 0);
    blocks_.changed.reserve(std::size_t(blocks));
    blocks_.states.reserve(std::size_t(blocks));
    results_.reserve(std::size_t(capacity));
}

// Keeps the latest state of each of n items: an item is in changed once, at
// pos[item] while mark[item] == generation.
void Handoff::Latest::set(const int* items, const VarState* given, int n, unsigned generation)
{
    for (int i = 0; i < n; ++i) {
        const std::size_t item = std::size_t(items[i]);
        if (item >= mark.size()) {  // the first pass only
            mark.resize(item + 1, 0);
            pos.resize(item + 1, 0);
        }
        // In generation 5, items 7, 3, 7 give changed = {7, 3}: the second 7 finds position 0 and
        // overwrites the state there.
        if (mark[item] == generation) {
            states[std::size_t(pos[item])] = given[i];
        } else {
            mark[item] = generation;
            pos[item] = int(changed.size());
            changed.push_back(int(item));
            states.push_back(given[i]);
        }
    }
}

void Handoff::set(Latest* latest, const int* items, const VarState* states, int n)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Read before the new states go in, which would make it false.
        first = blocks_.changed.empty() && vars_.changed.empty() && results_.empty();
        latest->set(items, states, n, generation_);
    }
    // Only the first change since the gateway last looked needs to wake it,
    // and only when it waits: at full speed it is busy, and no exchange pays
    // for a wake-up; when changes are few, each goes out at once.
    if (first && n > 0 && sleeping_.load(std::memory_order_relaxed))
        cv_.notify_one();
}

void Handoff::staleAll()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        staleAll_ = true;
        vars_.changed.clear();
        vars_.states.clear();
        // The lists are empty now: a mark left at the current generation would send the next set
        // to a position that is gone.
        std::fill(vars_.mark.begin(), vars_.mark.end(), 0u);
        woken_ = true;
    }
    cv_.notify_one();
}

void Handoff::addBlock(const BlockDef& b)
{
    // Wakes nobody: the definition goes out with the next take. Add a block before setting its
    // first state, or a take in between delivers an index without its definition.
    std::lock_guard<std::mutex> lock(m_);
    newBlocks_.push_back(b);
}

void Handoff::reload(std::shared_ptr<const ReadList> list)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        const std::size_t n = list->blocks.size();
        blocks_.mark.assign(n, 0);
        blocks_.pos.assign(n, 0);
        generation_ = 1;
        blocks_.changed.clear();
        blocks_.states.clear();
        vars_ = Latest();
        staleAll_ = false;
        // These were numbered after the old list's blocks. results_ and open_ stay, since requests
        // under way still have to give back their places.
        newBlocks_.clear();
        list_ = std::move(list);
        woken_ = true;
    }
    cv_.notify_one();
}

void Handoff::postResult(RequestResult r)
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

bool Handoff::submit(Request q)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        if (open_ >= capacity_)
            return false;
        ++open_;
    }
    // Called outside the lock, so a sink that calls back into this object does not deadlock.
    sink_(std::move(q));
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
                       [&] { return woken_ || !blocks_.changed.empty() || !vars_.changed.empty() || !results_.empty(); });
        sleeping_.store(false, std::memory_order_relaxed);
    }
    // Cleared under the same lock, so a wake() that came before the wait still ends it at once.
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
    w->blocks.swap(blocks_.changed);
    w->states.swap(blocks_.states);
    w->vars.swap(vars_.changed);
    w->varStates.swap(vars_.states);
    w->staleAll = staleAll_;
    staleAll_ = false;
    if (++generation_ == 0) {  // wrapped: no mark may look current
        std::fill(blocks_.mark.begin(), blocks_.mark.end(), 0u);
        std::fill(vars_.mark.begin(), vars_.mark.end(), 0u);
        generation_ = 1;
    }
    w->newBlocks.swap(newBlocks_);
    w->results.swap(results_);
    // Places are freed here and not in postResult, so results not yet taken still count against
    // capacity.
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
