/*
 * Takes change, write and outage records from callers and has one background thread commit them to
 * a backend in batches. The append() overloads put a record in queue_ under m_; writerMain() swaps
 * the whole queue into a batch of its own, writes it without the lock and then updates the
 * counters under it. A change that finds the queue full still uses up a sequence number, which is
 * kept as a gap. Queries bypass the queue and go straight to the backend. openHistory() checks the
 * settings and picks the backend.
 */
#include "history/HistoryStore.h"

#include "history/HistorySettings.h"
#include "history/PostgresBackend.h"
#include "history/SqliteBackend.h"

namespace host {
namespace history {

// These words are what the PostgreSQL backend stores and qualityFrom() reads back, so changing one
// orphans the rows already written.
const char* qualityName(ChangeQuality q)
{
    switch (q) {
    case ChangeQuality::Good: return "good";
    case ChangeQuality::Uncertain: return "uncertain";
    case ChangeQuality::Stale: return "stale";
    case ChangeQuality::Failed: return "failed";
    }
    return "failed";
}

// Tries each quality's own name, so the two directions cannot drift apart. An unknown word returns
// false and leaves *q as it was.
bool qualityFrom(const QByteArray& word, ChangeQuality* q)
{
    for (ChangeQuality c : {ChangeQuality::Good, ChangeQuality::Uncertain, ChangeQuality::Stale, ChangeQuality::Failed})
        if (word == qualityName(c)) {
            *q = c;
            return true;
        }
    return false;
}

const char* outageName(OutageRecord::What w) { return w == OutageRecord::Broker ? "broker" : "line"; }
const char* gapName(Gap::Reason r) { return r == Gap::QueueFull ? "queue-full" : "bound"; }

// The vectors keep their capacity, which the next swap with the queue hands back for reuse.
void Batch::clear()
{
    changes.clear();
    writes.clear();
    outages.clear();
    gaps.clear();
}

HistoryStore::HistoryStore(std::unique_ptr<Backend> backend, StoreTuning tuning)
    : backend_(std::move(backend)), tuning_(tuning)
{
    // Numbering resumes from the database: with 41 as the highest stored, the next change gets 42
    // and lastCommittedSeq starts at 41.
    nextSeq_ = backend_->lastSeq() + 1;
    counters_.lastCommittedSeq = nextSeq_ - 1;
    gaps_ = backend_->gaps();
    queue_.changes.reserve(std::size_t(std::min(tuning_.capacity, 1 << 16)));
    // Started last, because the thread uses the backend, queue and counters set up above.
    writer_ = std::thread([this] { writerMain(); });
}

HistoryStore::~HistoryStore()
{
    {
        // Set under the lock so that the writer cannot check the flag, miss the change and then
        // sleep through the notify.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

// Queued gaps count towards the capacity; the batch being written does not.
bool HistoryStore::admit()
{
    if (queue_.size() < std::size_t(tuning_.capacity))
        return true;
    ++counters_.refused;
    return false;
}

// Joins a gap to the last one when the reason is the same and the numbers touch: 5 to 7 followed
// by 8 becomes 5 to 8. A long run of refusals thus stays one entry.
void HistoryStore::addGap(std::vector<Gap>* to, const Gap& g)
{
    if (!to->empty() && to->back().reason == g.reason && to->back().toSeq + 1 == g.fromSeq)
        to->back().toSeq = g.toSeq;
    else
        to->push_back(g);
}

HistoryStore::Appended HistoryStore::append(ChangeRecord c)
{
    std::lock_guard<std::mutex> lock(m_);
    // Numbered and queued under one lock, so the queue is in sequence order and the last change of
    // a batch has its highest number.
    c.seq = nextSeq_++;
    if (!admit()) {
        // Kept in memory at once, and in the database with the next batch
        // (the gap's record waits past the bound: it is what tells the loss).
        const Gap g{Gap::QueueFull, c.seq, c.seq};
        addGap(&gaps_, g);
        addGap(&queue_.gaps, g);
        return Appended{c.seq, false};
    }
    queue_.changes.push_back(std::move(c));
    ++counters_.appended;
    // Read back from the queue because c has been moved from.
    return Appended{queue_.changes.back().seq, true};
}

bool HistoryStore::append(WriteRecord w)
{
    std::lock_guard<std::mutex> lock(m_);
    if (!admit())
        return false;
    queue_.writes.push_back(std::move(w));
    ++counters_.appended;
    return true;
}

bool HistoryStore::append(OutageRecord o)
{
    std::lock_guard<std::mutex> lock(m_);
    if (!admit())
        return false;
    queue_.outages.push_back(o);
    ++counters_.appended;
    return true;
}

HistoryCounters HistoryStore::counters() const
{
    std::lock_guard<std::mutex> lock(m_);
    HistoryCounters c = counters_;
    c.pending = (long long)(queue_.changes.size() + queue_.writes.size() + queue_.outages.size()) + inFlight_;
    return c;
}

std::vector<Gap> HistoryStore::gaps() const
{
    std::lock_guard<std::mutex> lock(m_);
    return gaps_;
}

bool HistoryStore::flush(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_);
    // Batches are written in queue order, so once committed reaches this count everything accepted
    // before the call is in. Refused records are in neither count.
    const long long want = counters_.appended;
    writeNow_ = true;
    wake_.notify_one();
    return committed_.wait_for(lock, timeout, [&] { return counters_.committed >= want; });
}

void HistoryStore::writerMain()
{
    Batch batch;
    bool retrying = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_);
            const auto wait = std::chrono::milliseconds(retrying ? tuning_.retryMs : tuning_.commitMs);
            // An append does not wake the thread: it sleeps out commitMs and takes whatever has
            // gathered. Only flush() and the destructor cut the wait short, a retry's wait
            // included.
            wake_.wait_for(lock, wait, [&] { return stopping_ || writeNow_; });
            writeNow_ = false;
            // A batch the database refused goes first and alone: the queue
            // behind it is the bound of what waits.
            if (batch.size() == 0) {
                std::swap(batch, queue_);
                // Gaps are left out, as appended does not count them either; a batch of gaps alone
                // is still written.
                inFlight_ = (long long)(batch.changes.size() + batch.writes.size() + batch.outages.size());
            }
            if (batch.size() == 0) {
                if (stopping_)
                    return;
                continue;
            }
        }
        std::vector<Gap> bound;
        long long dropped = 0;
        QString error;
        // The lock is released here, so appends go on while the database works.
        const bool ok = backend_->write(batch, &bound, &dropped, &error);
        std::lock_guard<std::mutex> lock(m_);
        if (ok) {
            counters_.committed += inFlight_;
            if (!batch.changes.empty())
                counters_.lastCommittedSeq = batch.changes.back().seq;
            counters_.droppedByBound += dropped;
            for (const Gap& g : bound)
                addGap(&gaps_, g);
            counters_.lastError.clear();
            inFlight_ = 0;
            batch.clear();
            retrying = false;
            committed_.notify_all();
        } else {
            ++counters_.failedWrites;
            counters_.lastError = error;
            retrying = true;
            // Stopping: one last try was made, what is left is lost.
            if (stopping_)
                return;
        }
    }
}

std::unique_ptr<HistoryStore> openHistory(const HistorySettings& settings, const QString& gatewayId, QString* error,
                                          StoreTuning tuning)
{
    if (!validateHistory(settings, error))
        return nullptr;
    std::unique_ptr<Backend> backend;
    // The cast comes before the shift, so megabytes become bytes in 64 bits: 1024 gives
    // 1,073,741,824.
    if (settings.isPostgres())
        backend = openPostgresBackend(settings, gatewayId, error);
    else
        backend = openSqliteBackend(settings.target, (long long)settings.maxMb << 20, error);
    if (!backend)
        return nullptr;
    return std::make_unique<HistoryStore>(std::move(backend), tuning);
}

bool HistoryStore::queryChanges(const ChangeQuery& q, ChangePage* page, QString* error)
{
    return backend_->queryChanges(q, page, error);
}

bool HistoryStore::queryWrites(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<WriteRecord>* out,
                               QString* error)
{
    return backend_->queryWrites(fromUs, toUs, max, out, error);
}

bool HistoryStore::queryOutages(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<OutageRecord>* out,
                                QString* error)
{
    return backend_->queryOutages(fromUs, toUs, max, out, error);
}

}  // namespace history
}  // namespace host
