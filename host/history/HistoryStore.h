// The history: one store, two backends (an SQLite file, a PostgreSQL
// database shared by many gateways), behind one class.
//
// The caller's side costs a push: append() takes the lock only to move a
// record into a bounded queue, never waits for the database and never
// blocks. A thread of the store's own writes the queue out in one
// transaction at a time, every commitMs (50 ms by default, so a record is
// committed within about 200 ms of its append while the database keeps up).
// When the queue is full (the database is slower than the changes, or is
// away) the record is refused: counted, and its sequence number kept as a
// queue-full gap, so that a reader sees the hole rather than a quiet loss.
// A batch the database refused is kept and tried again every second; new
// records wait behind it in the queue, whose bound is the store's memory.
//
// Sequence numbers are the store's: append() gives each change the next one,
// starting after the highest the database holds, so they increase across
// restarts of the gateway and the caller can put them in what it publishes.
#ifndef OSTREVAN_HOST_HISTORY_HISTORYSTORE_H
#define OSTREVAN_HOST_HISTORY_HISTORYSTORE_H

#include "history/Records.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {
namespace history {

struct HistorySettings;

// What one write-out hands a backend: one transaction.
struct Batch {
    std::vector<ChangeRecord> changes;
    std::vector<WriteRecord> writes;
    std::vector<OutageRecord> outages;
    std::vector<Gap> gaps;  // queue-full gaps to keep with the records
    std::size_t size() const { return changes.size() + writes.size() + outages.size() + gaps.size(); }
    void clear();
};

// A database the store writes to. write() runs on the store's thread only;
// the queries may run on any thread, on a connection of their own.
class Backend {
public:
    virtual ~Backend() = default;
    // The highest sequence stored (0: none) and the gaps kept so far.
    virtual std::uint64_t lastSeq() = 0;
    virtual std::vector<Gap> gaps() = 0;
    // One transaction: all of b or nothing. *bound: the gaps the size bound
    // made to keep within it (oldest changes first), *dropped their rows.
    virtual bool write(const Batch& b, std::vector<Gap>* bound, long long* dropped, QString* error) = 0;
    virtual bool queryChanges(const ChangeQuery& q, ChangePage* page, QString* error) = 0;
    virtual bool queryWrites(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<WriteRecord>* out,
                             QString* error) = 0;
    virtual bool queryOutages(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<OutageRecord>* out,
                              QString* error) = 0;
};

struct HistoryCounters {
    long long appended = 0;        // records taken into the queue
    long long refused = 0;         // records refused: the queue was full
    long long committed = 0;       // records in a committed transaction
    long long droppedByBound = 0;  // changes dropped to keep within --history-max-mb
    long long failedWrites = 0;    // transactions the database refused (each tried again)
    long long pending = 0;         // in the queue or in the batch being written
    std::uint64_t lastCommittedSeq = 0;
    QString lastError;             // of the last refused transaction; empty once one succeeds
};

struct StoreTuning {
    int capacity = 1 << 18;   // records queued at most (about 3 s at 80,000 a second)
    int commitMs = 50;        // a write-out at least this often while records wait
    int retryMs = 1000;       // after the database refused a batch
};

class HistoryStore {
public:
    HistoryStore(std::unique_ptr<Backend> backend, StoreTuning tuning = StoreTuning());
    // Writes out what is queued (one last try), then stops the thread.
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // --- any thread, never blocking --------------------------------------------------
    struct Appended {
        std::uint64_t seq;  // the change's sequence number, given even when refused
        bool queued;        // false: the queue was full (counted, kept as a gap)
    };
    Appended append(ChangeRecord c);
    bool append(WriteRecord w);
    bool append(OutageRecord o);

    HistoryCounters counters() const;
    // Every gap so far, those of earlier runs too, oldest first.
    std::vector<Gap> gaps() const;

    // --- any thread, may wait --------------------------------------------------------
    // Waits until everything appended before the call is committed; false
    // when timeout passed first.
    bool flush(std::chrono::milliseconds timeout);
    bool queryChanges(const ChangeQuery& q, ChangePage* page, QString* error);
    bool queryWrites(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<WriteRecord>* out, QString* error);
    bool queryOutages(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<OutageRecord>* out,
                      QString* error);

private:
    bool admit();  // under m_: room for one more record, or count the refusal
    void addGap(std::vector<Gap>* to, const Gap& g);
    void writerMain();

    std::unique_ptr<Backend> backend_;
    const StoreTuning tuning_;

    mutable std::mutex m_;  // the queue and the counters; never held while the database works
    std::condition_variable wake_, committed_;
    Batch queue_;
    bool stopping_ = false;
    bool writeNow_ = false;
    std::uint64_t nextSeq_ = 1;
    long long inFlight_ = 0;  // records of the batch being written
    HistoryCounters counters_;
    std::vector<Gap> gaps_;
    std::thread writer_;
};

// Opens the store settings.target names: an SQLite file, or a PostgreSQL
// database (postgresql://...) for gatewayId, which names this gateway's rows
// among those of others. nullptr and *error when it cannot be opened.
std::unique_ptr<HistoryStore> openHistory(const HistorySettings& settings, const QString& gatewayId, QString* error,
                                          StoreTuning tuning = StoreTuning());

}  // namespace history
}  // namespace host

#endif
