// Seams for a part of the host that follows the loop from outside (a gateway
// that publishes values and takes commands): it observes every settled
// exchange, every request's result and the state of the line, and it hands
// in writes and one-shot reads from threads of its own. The loop never waits
// for it: observers run on the loop's thread and must return at once (copy
// what is needed and let a thread of their own do the rest), and the inbox
// is emptied only when its lock is free.
#ifndef OSTREVAN_HOST_LOOPOBSERVER_H
#define OSTREVAN_HOST_LOOPOBSERVER_H

#include "loop/ExchangeLoop.h"
#include "loop/Quality.h"
#include "loop/RequestLedger.h"
#include "config/VarNotation.h"

#include <QVector>

#include <atomic>
#include <mutex>
#include <vector>

namespace host {

class LoopObserver {
public:
    virtual ~LoopObserver() = default;
    // After every settled exchange. For a cyclic block the new values are in
    // the driver's image (GetRegisterData may be called from any thread);
    // their quality comes after it, in qualityChanged.
    virtual void exchangeSettled(const SettledExchange& x) { (void)x; }
    // A write or one-shot read has its result (r.request.tag: the one given to the inbox).
    virtual void requestFinished(const RequestResult& r) { (void)r; }
    // The line was lost, or is back.
    virtual void lineChanged(bool lost, Clock::time_point at) { (void)lost; (void)at; }
    // The line that came back answers: its first good read, or one reply
    // time-out after it was opened again without one. Until then the path
    // may lead to another device, and no new write is handed to the driver.
    virtual void lineAnswers(Clock::time_point at) { (void)at; }
    // The read list was rebuilt (a reloaded variable file).
    virtual void readListChanged(const QVector<VarRef>& vars) { (void)vars; }
    // The state of these variables (indexes into the polled list) may have
    // changed: after an exchange only those of its block, so that following
    // it costs the same however many variables are polled. model.of(v, at)
    // and model.blocks() say what they are now.
    virtual void qualityChanged(const QualityModel& model, const std::vector<int>& vars)
    {
        (void)model;
        (void)vars;
    }
};

// Writes and one-shot reads handed in from other threads. Each is sent at the
// loop's next turn, ahead of the polling, and its result goes to the
// observers with the tag given here.
class RequestInbox {
public:
    void submit(Request q)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(q));
        pending_.store(true, std::memory_order_release);
    }

    // The loop's side: takes what is there, unless a submitter holds the lock.
    bool take(std::vector<Request>* out)
    {
        if (!pending_.load(std::memory_order_acquire))
            return false;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        out->swap(items_);
        items_.clear();
        pending_.store(false, std::memory_order_release);
        return !out->empty();
    }
    bool pending() const { return pending_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::vector<Request> items_;
    std::atomic<bool> pending_{false};
};

}  // namespace host

#endif
