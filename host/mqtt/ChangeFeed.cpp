#include "mqtt/ChangeFeed.h"

#include "mqtt/Threads.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace host {
namespace mqtt {

namespace {

// Replayed changes unacknowledged at most: the socket stays free for the
// live values, which go first each round.
constexpr long long kReplayWindow = 64;
// Read from the store ahead of the sending, at most (the feed's memory).
constexpr std::size_t kReadyCap = 4096;
constexpr int kPageRows = 512;
// Held changes unanswered this long on a connection: libmosquitto is taken
// not to send them again.
constexpr std::chrono::seconds kHeldPatience(10);

void appendNumber(QByteArray* out, unsigned long long n)
{
    char digits[24];
    int i = 0;
    do {
        digits[i++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    while (i)
        out->append(digits[--i]);
}

void appendGapPayload(QByteArray* out, std::uint64_t from, std::uint64_t to)
{
    out->append("{\"dropped\":");
    appendNumber(out, to - from + 1);
    out->append(",\"from\":");
    appendNumber(out, from);
    out->append(",\"to\":");
    appendNumber(out, to);
    out->append('}');
}

}  // namespace

void appendChangePayload(QByteArray* out, std::uint64_t seq, std::int64_t readUs, const char* quality,
                         const char* values, int valuesSize, bool replayed)
{
    out->append("{\"seq\":");
    appendNumber(out, seq);
    out->append(",\"ts\":");
    appendIsoTime(out, readUs);
    out->append(",\"quality\":\"");
    out->append(quality);
    out->append("\",\"values\":");
    out->append(values, valuesSize);
    out->append(replayed ? ",\"replayed\":true}" : "}");
}

ChangeFeed::ChangeFeed(BrokerSession& session, Handoff& handoff, history::HistoryStore* store)
    : session_(session), handoff_(handoff), store_(store)
{
    if (store_)
        session_.setChangeAcked([this](int mid) {
            std::lock_guard<std::mutex> lock(m_);
            answered(mid);
        });
}

void ChangeFeed::holdUnanswered()
{
    const long long epoch = session_.reconnects();
    if (epoch == epoch_)
        return;
    epoch_ = epoch;
    heldProgress_ = std::chrono::steady_clock::now();
    QHash<QString, QByteArray> newlyHeld;  // name -> its topic
    for (auto u = unacked_.cbegin(); u != unacked_.cend(); ++u) {
        held_.insert(u.key(), *u);
        ++heldOf_[u->name];
        newlyHeld.insert(u->name, u->topic);
    }
    unacked_.clear();
    // Each variable with a change held waits behind it: its newer ones
    // (made from now on, or kept already) go out of the store after it.
    for (auto h = newlyHeld.cbegin(); h != newlyHeld.cend(); ++h) {
        auto it = backlog_.find(h.key());
        if (it != backlog_.end()) {
            // Pages read while the broker was away wait behind it too.
            readAgainFrom(it, it->next);
            continue;
        }
        const std::uint64_t last = lastSeq_.value(h.key());
        Backlog b;
        b.topic = *h;
        b.next = last + 1;
        b.last = last;
        backlog_.insert(h.key(), b);
        waiting_.push_back(h.key());
    }
    wake_.notify_one();  // the backlogs may be read again
}

void ChangeFeed::answered(int mid)
{
    if (unacked_.remove(mid))
        return;
    auto h = held_.find(mid);
    if (h == held_.end())
        return;
    const QString name = h->name;
    held_.erase(h);
    heldProgress_ = std::chrono::steady_clock::now();
    auto c = heldOf_.find(name);
    if (c == heldOf_.end() || --*c > 0)
        return;
    heldOf_.erase(c);
    auto it = backlog_.find(name);
    if (it != backlog_.end())
        endBacklogIfDone(it);
    wake_.notify_one();
}

void ChangeFeed::endBacklogIfDone(QHash<QString, Backlog>::iterator it)
{
    if (it->queued || it->reading || it->next <= it->last || heldOf_.contains(it.key()))
        return;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), it.key()));
    backlog_.erase(it);
}

void ChangeFeed::giveUpHeld()
{
    // libmosquitto did not send them again after all: they go again from the
    // store, each variable from its oldest one (a consumer drops by seq what
    // comes twice).
    std::vector<int> mids;
    QHash<QString, std::uint64_t> oldest;
    for (auto h = held_.cbegin(); h != held_.cend(); ++h) {
        mids.push_back(h.key());
        auto o = oldest.find(h->name);
        if (o == oldest.end() || h->seq < *o)
            oldest.insert(h->name, h->seq);
    }
    held_.clear();
    heldOf_.clear();
    session_.forgetChanges(mids);
    for (auto o = oldest.cbegin(); o != oldest.cend(); ++o) {
        auto it = backlog_.find(o.key());
        if (it != backlog_.end())  // made by holdUnanswered(): it is there
            readAgainFrom(it, *o);
    }
    wake_.notify_one();
}

void ChangeFeed::readAgainFrom(QHash<QString, Backlog>::iterator it, std::uint64_t from)
{
    std::uint64_t next = std::min(it->next, from);
    const auto end = std::remove_if(ready_.begin(), ready_.end(), [&](const Ready& r) {
        if (r.name != it.key())
            return false;
        next = std::min(next, r.seq);
        return true;
    });
    ready_.erase(end, ready_.end());
    it->queued = 0;
    it->next = next;
    if (it->reading)
        it->resetTo = next;
}

ChangeFeed::~ChangeFeed()
{
    stop();
}

void ChangeFeed::start()
{
    payload_.reserve(512);
    if (store_)
        worker_ = std::thread([this] { workerMain(); });
}

void ChangeFeed::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void ChangeFeed::change(const QString& name, const QByteArray& topic, std::int64_t readUs, Quality q,
                        const QByteArray& raw, const QByteArray& valuesJson)
{
    std::uint64_t seq;
    if (store_) {
        history::ChangeRecord c;
        c.name = name;
        c.readUs = readUs;
        c.quality = history::ChangeQuality(int(q));  // the same four, in the same order
        // Copies of their own: the caller's buffers are reused for the next
        // change, and a buffer shared with the store's thread would be let
        // go inside Qt, where ThreadSanitizer cannot see the order.
        c.raw = QByteArray(raw.constData(), raw.size());
        c.valuesJson = QByteArray(valuesJson.constData(), valuesJson.size());
        seq = store_->append(std::move(c)).seq;
    } else {
        std::lock_guard<std::mutex> lock(m_);
        seq = std::uint64_t(live_ + lost_ + 1);  // this run's own count
    }
    std::lock_guard<std::mutex> lock(m_);
    if (store_) {
        holdUnanswered();
        lastSeq_.insert(name, seq);
    }
    auto it = backlog_.find(name);
    if (it != backlog_.end()) {
        const bool allRead = !it->reading && it->next > it->last;
        it->last = seq;
        if (allRead && session_.connected() && !heldOf_.contains(name)) {
            // The backlog is read to its end: this one goes behind it from
            // here. From the store it would come only once committed, and a
            // variable that changes faster than that would never catch up.
            Ready r{name, topic, QByteArray(), seq, false};
            appendChangePayload(&r.payload, seq, readUs, qualityName(q), valuesJson.constData(), valuesJson.size(),
                                false);
            ready_.push_back(std::move(r));
            ++it->queued;
            it->next = seq + 1;
            return;
        }
        wake_.notify_one();  // behind its backlog, which the store holds
        return;
    }
    payload_.resize(0);
    appendChangePayload(&payload_, seq, readUs, qualityName(q), valuesJson.constData(), valuesJson.size(), false);
    int mid = 0;
    if (session_.connected() &&
        session_.publishChange(topic, payload_.constData(), payload_.size(), false, &mid) != Delivery::Later) {
        ++live_;
        if (store_)
            unacked_.insert(mid, Sent{name, topic, seq});
        return;
    }
    if (!store_) {
        ++lost_;
        return;
    }
    // Not sent: the variable's backlog starts here, in the store already.
    Backlog b;
    b.topic = topic;
    b.next = seq;
    b.last = seq;
    backlog_.insert(name, b);
    waiting_.push_back(name);
    wake_.notify_one();
}

void ChangeFeed::pump()
{
    std::lock_guard<std::mutex> lock(m_);
    if (!store_)
        return;
    holdUnanswered();
    if (!held_.empty() && session_.connected() &&
        std::chrono::steady_clock::now() - heldProgress_ > kHeldPatience)
        giveUpHeld();
    bool sent = false;
    while (!ready_.empty() && session_.connected() && !session_.windowFull() &&
           session_.replaysInFlight() < kReplayWindow) {
        Ready& r = ready_.front();
        int mid = 0;
        if (session_.publishChange(r.topic, r.payload.constData(), r.payload.size(), r.replayed, &mid) ==
            Delivery::Later)
            break;
        unacked_.insert(mid, Sent{r.name, r.topic, r.seq});
        ++(r.replayed ? replayed_ : live_);
        sent = true;
        auto it = backlog_.find(r.name);
        ready_.pop_front();
        if (it != backlog_.end() && --it->queued == 0)
            endBacklogIfDone(it);  // all of it is out: its next change goes out live
    }
    if (sent)
        wake_.notify_one();
}

bool ChangeFeed::sending() const
{
    std::lock_guard<std::mutex> lock(m_);
    return !ready_.empty();
}

void ChangeFeed::workerMain()
{
    yieldToTheLoop();
    std::unique_lock<std::mutex> lock(m_);
    while (!stopping_) {
        auto picked = backlog_.end();
        // While the broker is away the changes stay in the store: what its
        // bound drops meanwhile is then told as a gap, not held in memory.
        if (ready_.size() < kReadyCap && session_.connected())
            for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
                auto it = backlog_.find(*w);
                if (it != backlog_.end() && !it->reading && it->next <= it->last && !heldOf_.contains(*w)) {
                    picked = it;
                    // In turn: a variable that changes faster than its pages
                    // are read must not keep the others' backlogs waiting.
                    const QString name = *w;
                    waiting_.erase(w);
                    waiting_.push_back(name);
                    break;
                }
            }
        if (picked == backlog_.end()) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            continue;
        }
        picked->reading = true;
        const QString name = picked.key();
        const QByteArray topic = picked->topic;
        const std::uint64_t from = picked->next, to = picked->last;
        lock.unlock();
        readPage(name, topic, from, to);
        lock.lock();
    }
}

void ChangeFeed::readPage(const QString& name, const QByteArray& topic, std::uint64_t from, std::uint64_t to)
{
    history::ChangeQuery q;
    q.name = name;
    q.fromSeq = from;
    q.toSeq = to;
    q.max = kPageRows;
    history::ChangePage page;
    QString error;
    bool ok = store_->queryChanges(q, &page, &error);
    if (ok && page.rows.empty()) {
        // Appended, not committed yet.
        store_->flush(std::chrono::milliseconds(500));
        ok = store_->queryChanges(q, &page, &error);
    }
    const std::vector<history::Gap> gaps = store_->gaps();
    std::deque<Ready> out;
    std::uint64_t cursor = from;
    // The lost ranges in [cursor, upTo): told in their place.
    auto tellGaps = [&](std::uint64_t upTo) {
        for (const history::Gap& g : gaps) {
            if (g.toSeq < cursor || g.fromSeq >= upTo)
                continue;
            Ready r{name, topic, QByteArray(), std::max(g.fromSeq, cursor)};
            appendGapPayload(&r.payload, r.seq, std::min(g.toSeq, upTo - 1));
            out.push_back(std::move(r));
            std::lock_guard<std::mutex> lock(m_);
            ++gapsTold_;
        }
        cursor = std::max(cursor, upTo);
    };
    if (ok) {
        for (const history::ChangeRow& row : page.rows) {
            tellGaps(row.seq);
            Ready r{name, topic, QByteArray(), row.seq};
            appendChangePayload(&r.payload, row.seq, row.readUs, history::qualityName(row.quality),
                                row.valuesJson.data(), int(row.valuesJson.size()), true);
            out.push_back(std::move(r));
            cursor = row.seq + 1;
        }
        // The last page: its end is read once its last change is stored or lost.
        const bool lastLost = std::any_of(gaps.begin(), gaps.end(), [&](const history::Gap& g) {
            return g.fromSeq <= to && to <= g.toSeq;
        });
        if (page.nextSeq == 0 && cursor <= to && lastLost)
            tellGaps(to + 1);
    }
    bool idle;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = backlog_.find(name);
        it->reading = false;
        if (it->resetTo) {  // lost on a connection meanwhile: read again from there
            out.clear();
            cursor = it->resetTo;
            it->resetTo = 0;
        }
        it->queued += int(out.size());
        it->next = cursor;
        for (Ready& r : out)
            ready_.push_back(std::move(r));
        idle = out.empty();
        endBacklogIfDone(it);
    }
    if (!idle)
        handoff_.wake();
    if (idle)  // nothing committed yet (or the database away): not at once again
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void ChangeFeed::addTo(GatewayCounters* c) const
{
    std::lock_guard<std::mutex> lock(m_);
    c->changes = live_;
    c->replayed = replayed_;
    c->gapsTold = gapsTold_;
    c->changesLost = lost_;
}

}  // namespace mqtt
}  // namespace host
