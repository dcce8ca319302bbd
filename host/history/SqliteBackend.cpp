#include "history/SqliteBackend.h"

#include <sqlite3.h>

#include <QHash>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace host {
namespace history {

namespace {

constexpr int kSchemaVersion = 2;

// A variable's changes of one write-out are packed into one row, up to
// kPackUs of reads and about kPackBytes: a query of one variable's hour
// steps through a fifth of the rows it would one a change (SQLite's own
// work a row, not the decoding, is what a query costs). The rows are kept
// in (name, first_seq) order, clustered: a variable's rows one after the
// other. wo: the write-out's first sequence, so that the size bound drops
// whole write-outs, a contiguous run of sequences, and knows its count (n).
constexpr std::int64_t kPackUs = 50'000;
constexpr std::size_t kPackBytes = 4096;

const char* const kSchema = R"SQL(
CREATE TABLE changes(name TEXT NOT NULL, first_seq INTEGER NOT NULL, last_seq INTEGER NOT NULL,
                     first_us INTEGER NOT NULL, last_us INTEGER NOT NULL, n INTEGER NOT NULL,
                     wo INTEGER NOT NULL, packed BLOB NOT NULL,
                     PRIMARY KEY (name, first_seq)) WITHOUT ROWID;
CREATE INDEX changes_name_time ON changes(name, last_us);
CREATE INDEX changes_wo ON changes(wo, n);
CREATE TABLE writes(at_us INTEGER NOT NULL, request TEXT NOT NULL, client TEXT NOT NULL,
                    outcome TEXT NOT NULL, detail TEXT NOT NULL);
CREATE INDEX writes_time ON writes(at_us);
CREATE TABLE outages(what TEXT NOT NULL, from_us INTEGER NOT NULL, to_us INTEGER NOT NULL);
CREATE INDEX outages_time ON outages(from_us);
CREATE TABLE gaps(from_seq INTEGER NOT NULL, to_seq INTEGER NOT NULL, reason TEXT NOT NULL);
PRAGMA user_version=2;
)SQL";

// A packed row's blob, change after change: the sequence as a step from
// the one before (from first_seq for the first), the read time likewise
// (zigzag: a clock set back gives a negative step), the quality, then the
// raw words and the JSON, each after its length. Varints of 7 bits a byte.
void putVarint(std::string* out, std::uint64_t v)
{
    while (v >= 0x80) {
        out->push_back(char(v | 0x80));
        v >>= 7;
    }
    out->push_back(char(v));
}

bool getVarint(const char** p, const char* end, std::uint64_t* v)
{
    std::uint64_t r = 0;
    for (int shift = 0; *p < end && shift < 64; shift += 7) {
        const auto byte = std::uint8_t(*(*p)++);
        r |= std::uint64_t(byte & 0x7f) << shift;
        if (byte < 0x80) {
            *v = r;
            return true;
        }
    }
    return false;
}

std::uint64_t zigzag(std::int64_t v) { return (std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63); }
std::int64_t unzigzag(std::uint64_t v) { return std::int64_t(v >> 1) ^ -std::int64_t(v & 1); }

// One variable's changes of a write-out on their way into one row.
struct PackedRow {
    std::uint64_t firstSeq = 0, lastSeq = 0;
    std::int64_t firstUs = 0, lastUs = 0, minUs = 0, maxUs = 0;
    int n = 0;
    std::string packed;

    bool takes(const ChangeRecord& c) const
    {
        return std::max(maxUs, c.readUs) - std::min(minUs, c.readUs) < kPackUs &&
               packed.size() + std::size_t(c.raw.size() + c.valuesJson.size()) <= kPackBytes;
    }
    void add(const ChangeRecord& c)
    {
        if (n == 0) {
            firstSeq = lastSeq = c.seq;
            firstUs = lastUs = minUs = maxUs = c.readUs;
        }
        putVarint(&packed, c.seq - lastSeq);
        putVarint(&packed, zigzag(std::int64_t(std::uint64_t(c.readUs) - std::uint64_t(lastUs))));
        packed.push_back(char(c.quality));
        putVarint(&packed, std::uint64_t(c.raw.size()));
        packed.append(c.raw.constData(), std::size_t(c.raw.size()));
        putVarint(&packed, std::uint64_t(c.valuesJson.size()));
        packed.append(c.valuesJson.constData(), std::size_t(c.valuesJson.size()));
        lastSeq = c.seq;
        lastUs = c.readUs;
        minUs = std::min(minUs, c.readUs);
        maxUs = std::max(maxUs, c.readUs);
        ++n;
    }
};

// Reads a packed row's changes one at a time; false at its end or (with
// damaged() true) at bytes that are not a packed row.
class Unpacker {
public:
    Unpacker(const char* data, int size, std::uint64_t firstSeq, std::int64_t firstUs)
        : p_(data), end_(data + size), seq_(firstSeq), us_(firstUs)
    {
    }
    bool next(ChangeRow* r)
    {
        if (p_ == end_)
            return false;
        std::uint64_t seqStep, usStep, rawSize, jsonSize;
        if (!getVarint(&p_, end_, &seqStep) || !getVarint(&p_, end_, &usStep) || p_ == end_)
            return fail();
        const auto quality = std::uint8_t(*p_++);
        if (quality > std::uint8_t(ChangeQuality::Failed) || !getVarint(&p_, end_, &rawSize) ||
            rawSize > std::uint64_t(end_ - p_))
            return fail();
        const char* raw = p_;
        p_ += rawSize;
        if (!getVarint(&p_, end_, &jsonSize) || jsonSize > std::uint64_t(end_ - p_))
            return fail();
        seq_ += seqStep;
        us_ = std::int64_t(std::uint64_t(us_) + std::uint64_t(unzigzag(usStep)));  // wraps, never overflows
        r->seq = seq_;
        r->readUs = us_;
        r->quality = ChangeQuality(quality);
        r->raw.assign(raw, std::size_t(rawSize));
        r->valuesJson.assign(p_, std::size_t(jsonSize));
        p_ += jsonSize;
        return true;
    }
    bool damaged() const { return damaged_; }

private:
    bool fail()
    {
        damaged_ = true;
        return false;
    }
    const char* p_;
    const char* end_;
    std::uint64_t seq_;
    std::int64_t us_;
    bool damaged_ = false;
};

// A prepared statement, finalized with its owner.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(s_); }
    bool prepare(sqlite3* db, const char* sql, QString* error)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK)
            return true;
        *error = QStringLiteral("SQLite: %1").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        return false;
    }
    sqlite3_stmt* get() const { return s_; }
    // Ready for the next bindings.
    sqlite3_stmt* fresh() const
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return s_;
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

void bindText(sqlite3_stmt* s, int i, const QByteArray& utf8) { sqlite3_bind_text(s, i, utf8.constData(), utf8.size(), SQLITE_STATIC); }
void bindText(sqlite3_stmt* s, int i, const char* word) { sqlite3_bind_text(s, i, word, -1, SQLITE_STATIC); }
void bindBlob(sqlite3_stmt* s, int i, const std::string& b) { sqlite3_bind_blob(s, i, b.data(), int(b.size()), SQLITE_STATIC); }
void bindInt(sqlite3_stmt* s, int i, long long v) { sqlite3_bind_int64(s, i, v); }

QString columnText(sqlite3_stmt* s, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
}

class Connection {
public:
    ~Connection() { sqlite3_close(db_); }
    bool open(const QString& path, QString* error)
    {
        // NOMUTEX: each connection is one thread's at a time (the writer's,
        // or the queries' under their lock), and SQLite's own lock around
        // every call was a seventh of a query's time.
        const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK)
            return fail(QStringLiteral("--history %1").arg(path), error);
        // Another connection's transaction (the other one of the store, a
        // reader's tool) is waited for, not taken as a failure.
        sqlite3_busy_timeout(db_, 5000);
        // The indexes' upper levels and the last hour's pages stay in memory
        // (the default is 2 MB); reads map the file rather than copy it.
        return exec("PRAGMA cache_size=-65536", error) && exec("PRAGMA mmap_size=1073741824", error);
    }
    bool exec(const char* sql, QString* error)
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        *error = QStringLiteral("SQLite: %1").arg(QString::fromUtf8(message ? message : sqlite3_errmsg(db_)));
        sqlite3_free(message);
        return false;
    }
    long long pragma(const char* sql)
    {
        Statement s;
        QString ignored;
        if (!s.prepare(db_, sql, &ignored) || sqlite3_step(s.get()) != SQLITE_ROW)
            return -1;
        return sqlite3_column_int64(s.get(), 0);
    }
    bool fail(const QString& what, QString* error) const
    {
        *error = QStringLiteral("%1: %2").arg(what, QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "out of memory"));
        return false;
    }
    // A statement that returns no row.
    bool done(sqlite3_stmt* s, QString* error) const
    {
        return sqlite3_step(s) == SQLITE_DONE || fail(QStringLiteral("SQLite"), error);
    }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class SqliteBackend final : public Backend {
public:
    bool open(const QString& path, long long maxBytes, QString* error)
    {
        maxBytes_ = maxBytes;
        if (!w_.open(path, error))
            return false;
        Statement mode;
        // WAL: a reader never waits for the writer. NORMAL: a commit reaches
        // the WAL file, the OS's cache, before it returns; it reaches the disk
        // at the checkpoint. A killed process loses no committed transaction,
        // a power loss may lose the last ones (never the file's integrity).
        if (!mode.prepare(w_.db(), "PRAGMA journal_mode=WAL", error))
            return false;
        const bool wal = sqlite3_step(mode.get()) == SQLITE_ROW &&
                         qstricmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") == 0;
        sqlite3_reset(mode.get());
        if (!wal) {
            *error = QStringLiteral("--history %1: the file cannot be put in WAL mode").arg(path);
            return false;
        }
        if (!w_.exec("PRAGMA synchronous=NORMAL", error))
            return false;
        const long long version = w_.pragma("PRAGMA user_version");
        if (version > kSchemaVersion) {
            *error = QStringLiteral("--history %1: its schema is version %2, newer than this program's (%3)")
                         .arg(path).arg(version).arg(kSchemaVersion);
            return false;
        }
        if (version == 1) {
            // The first layout, one row a change: refused rather than rewritten
            // at start (an hour of it is minutes of work before the gateway
            // could run). No gateway wrote one in service.
            *error = QStringLiteral("--history %1: its schema is version 1 (one row a change), which this "
                                    "program no longer reads (version %2): move the file aside, or remove it, "
                                    "and a new one is made").arg(path).arg(kSchemaVersion);
            return false;
        }
        if (version < kSchemaVersion) {
            if (w_.pragma("SELECT count(*) FROM sqlite_master") != 0) {
                *error = QStringLiteral("--history %1: a database that is not an Ostrevan history").arg(path);
                return false;
            }
            if (!w_.exec("BEGIN IMMEDIATE", error) || !w_.exec(kSchema, error) || !w_.exec("COMMIT", error))
                return false;
        }
        if (!r_.open(path, error))
            return false;
        return insertChange_.prepare(w_.db(),
                                     "INSERT INTO changes(name, first_seq, last_seq, first_us, last_us, n, wo, "
                                     "packed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", error) &&
               insertWrite_.prepare(w_.db(),
                                    "INSERT INTO writes(at_us, request, client, outcome, detail) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5)", error) &&
               insertOutage_.prepare(w_.db(), "INSERT INTO outages(what, from_us, to_us) VALUES (?1, ?2, ?3)", error) &&
               insertGap_.prepare(w_.db(), "INSERT INTO gaps(from_seq, to_seq, reason) VALUES (?1, ?2, ?3)", error) &&
               extendGap_.prepare(w_.db(), "UPDATE gaps SET to_seq = ?1 WHERE reason = ?2 AND to_seq = ?3", error) &&
               // Two lookups of the index's ends, not a scan of it.
               seqRange_.prepare(w_.db(), "SELECT (SELECT min(wo) FROM changes), (SELECT max(wo) FROM changes)",
                                 error) &&
               woAtOrAfter_.prepare(w_.db(), "SELECT min(wo) FROM changes WHERE wo >= ?1", error) &&
               countBefore_.prepare(w_.db(), "SELECT coalesce(sum(n), 0) FROM changes WHERE wo < ?1", error) &&
               dropChanges_.prepare(w_.db(), "DELETE FROM changes WHERE wo < ?1", error) &&
               dropWrites_.prepare(w_.db(),
                                   "DELETE FROM writes WHERE at_us < ?1", error) &&
               dropOutages_.prepare(w_.db(), "DELETE FROM outages WHERE to_us < ?1", error) &&
               readOf_.prepare(w_.db(), "SELECT min(first_us) FROM changes WHERE wo = ?1", error) &&
               queryChanges_.prepare(r_.db(),
                                     "SELECT first_seq, first_us, packed FROM changes "
                                     "WHERE name = ?1 AND first_seq >= ?2 AND first_seq <= ?3 ORDER BY first_seq",
                                     error) &&
               // The row that holds a sequence starts at it or before it.
               rowOfSeq_.prepare(r_.db(),
                                 "SELECT max(first_seq) FROM changes WHERE name = ?1 AND first_seq <= ?2", error) &&
               // The first row that holds a read at or after a time.
               rowOfTime_.prepare(r_.db(),
                                  "SELECT first_seq FROM changes WHERE name = ?1 AND last_us >= ?2 "
                                  "ORDER BY last_us, first_seq LIMIT 1", error) &&
               queryWrites_.prepare(r_.db(),
                                    "SELECT at_us, request, client, outcome, detail FROM writes "
                                    "WHERE at_us >= ?1 AND at_us <= ?2 ORDER BY at_us LIMIT ?3", error) &&
               queryOutages_.prepare(r_.db(),
                                     "SELECT what, from_us, to_us FROM outages "
                                     "WHERE to_us >= ?1 AND from_us <= ?2 ORDER BY from_us LIMIT ?3", error);
    }

    std::uint64_t lastSeq() override
    {
        const long long changes =
            w_.pragma("SELECT coalesce(max(last_seq), 0) FROM changes WHERE wo = (SELECT max(wo) FROM changes)");
        const long long gaps = w_.pragma("SELECT coalesce(max(to_seq), 0) FROM gaps");
        return std::uint64_t(std::max(changes, gaps));
    }

    std::vector<Gap> gaps() override
    {
        std::vector<Gap> out;
        Statement s;
        QString ignored;
        if (!s.prepare(w_.db(), "SELECT from_seq, to_seq, reason FROM gaps ORDER BY from_seq", &ignored))
            return out;
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            Gap g;
            g.fromSeq = std::uint64_t(sqlite3_column_int64(s.get(), 0));
            g.toSeq = std::uint64_t(sqlite3_column_int64(s.get(), 1));
            g.reason = columnText(s.get(), 2) == QLatin1String(gapName(Gap::QueueFull)) ? Gap::QueueFull : Gap::Bound;
            out.push_back(g);
        }
        return out;
    }

    bool write(const Batch& b, std::vector<Gap>* bound, long long* dropped, QString* error) override
    {
        if (!w_.exec("BEGIN IMMEDIATE", error))
            return false;
        if (!insert(b, error) || !keepWithinBound(bound, dropped, error) || !w_.exec("COMMIT", error)) {
            QString ignored;
            w_.exec("ROLLBACK", &ignored);
            bound->clear();
            *dropped = 0;
            return false;
        }
        return true;
    }

    bool queryChanges(const ChangeQuery& q, ChangePage* page, QString* error) override
    {
        std::lock_guard<std::mutex> lock(readM_);
        page->rows.clear();
        page->nextSeq = 0;
        const QByteArray name = q.name.toUtf8();
        const long long fromSeq = (long long)std::min<std::uint64_t>(q.fromSeq, INT64_MAX),
                        toSeq = (long long)std::min<std::uint64_t>(q.toSeq, INT64_MAX);
        if (fromSeq > toSeq || q.max <= 0 || q.fromUs > q.toUs)
            return true;
        // The first row to read: the one that holds fromSeq, or the first
        // with a read at or after fromUs, whichever is later (a variable's
        // reads are appended in the order they were made).
        long long startRow = 0;
        if (!rowStart(rowOfSeq_, name, fromSeq, &startRow, error))
            return false;
        if (q.fromUs > -kAnyTime) {
            long long byTime = INT64_MAX;
            if (!rowStart(rowOfTime_, name, q.fromUs, &byTime, error))
                return false;
            startRow = std::max(startRow, byTime);
        }
        sqlite3_stmt* s = queryChanges_.fresh();
        bindText(s, 1, name);
        bindInt(s, 2, startRow);
        bindInt(s, 3, toSeq);
        page->rows.reserve(std::size_t(std::min(q.max, 1 << 20)));
        ChangeRow r;
        int rc;
        bool done = false;
        while (!done && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            const std::int64_t firstUs = sqlite3_column_int64(s, 1);
            if (firstUs > q.toUs)
                break;  // this row's reads and all after it are later
            const long long firstSeq = sqlite3_column_int64(s, 0);
            Unpacker u(static_cast<const char*>(sqlite3_column_blob(s, 2)), sqlite3_column_bytes(s, 2),
                       std::uint64_t(firstSeq), firstUs);
            while (u.next(&r)) {
                if (r.seq > std::uint64_t(toSeq) || r.readUs > q.toUs) {
                    done = true;
                    break;
                }
                if (r.seq < std::uint64_t(fromSeq) || r.readUs < q.fromUs)
                    continue;
                if (int(page->rows.size()) == q.max) {
                    page->nextSeq = r.seq;
                    done = true;
                    break;
                }
                page->rows.push_back(std::move(r));
            }
            if (u.damaged()) {
                sqlite3_reset(s);
                *error = QStringLiteral("history query: a packed row of %1 at sequence %2 is damaged")
                             .arg(q.name).arg(firstSeq);
                return false;
            }
        }
        if (done)
            rc = SQLITE_ROW;
        sqlite3_reset(s);
        return rc == SQLITE_ROW || rc == SQLITE_DONE || r_.fail(QStringLiteral("history query"), error);
    }

    bool queryWrites(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<WriteRecord>* out,
                     QString* error) override
    {
        return readByTime(queryWrites_, fromUs, toUs, max, out, error, [](sqlite3_stmt* s) {
            return WriteRecord{sqlite3_column_int64(s, 0), columnText(s, 1), columnText(s, 2), columnText(s, 3),
                               columnText(s, 4)};
        });
    }

    bool queryOutages(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<OutageRecord>* out,
                      QString* error) override
    {
        return readByTime(queryOutages_, fromUs, toUs, max, out, error, [](sqlite3_stmt* s) {
            OutageRecord o;
            o.what = columnText(s, 0) == QLatin1String(outageName(OutageRecord::Broker)) ? OutageRecord::Broker
                                                                                          : OutageRecord::Line;
            o.fromUs = sqlite3_column_int64(s, 1);
            o.toUs = sqlite3_column_int64(s, 2);
            return o;
        });
    }

private:
    bool insert(const Batch& b, QString* error)
    {
        if (!insertChanges(b.changes, error))
            return false;
        for (const WriteRecord& w : b.writes) {
            sqlite3_stmt* s = insertWrite_.fresh();
            const QByteArray request = w.request.toUtf8(), client = w.clientId.toUtf8(), outcome = w.outcome.toUtf8(),
                             detail = w.detail.toUtf8();
            bindInt(s, 1, w.atUs);
            bindText(s, 2, request);
            bindText(s, 3, client);
            bindText(s, 4, outcome);
            bindText(s, 5, detail);
            if (!w_.done(s, error))
                return false;
        }
        for (const OutageRecord& o : b.outages) {
            sqlite3_stmt* s = insertOutage_.fresh();
            bindText(s, 1, outageName(o.what));
            bindInt(s, 2, o.fromUs);
            bindInt(s, 3, o.toUs);
            if (!w_.done(s, error))
                return false;
        }
        for (const Gap& g : b.gaps)
            if (!keepGap(g, error))
                return false;
        return true;
    }

    // Each variable's changes of the write-out into as few rows as the
    // packing's bounds allow; wo is the write-out's first sequence.
    bool insertChanges(const std::vector<ChangeRecord>& changes, QString* error)
    {
        if (changes.empty())
            return true;
        const long long wo = (long long)changes.front().seq;
        QHash<QString, int> open;  // a variable's row still taking changes, in rows
        std::vector<std::pair<const QString*, PackedRow>> rows;
        for (const ChangeRecord& c : changes) {
            auto it = open.find(c.name);
            if (it != open.end() && !rows[std::size_t(*it)].second.takes(c)) {
                if (!insertRow(*rows[std::size_t(*it)].first, rows[std::size_t(*it)].second, wo, error))
                    return false;
                rows[std::size_t(*it)].second = PackedRow();
            } else if (it == open.end()) {
                it = open.insert(c.name, int(rows.size()));
                rows.emplace_back(&c.name, PackedRow());
            }
            rows[std::size_t(*it)].second.add(c);
        }
        for (const auto& r : rows)
            if (!insertRow(*r.first, r.second, wo, error))
                return false;
        return true;
    }

    bool insertRow(const QString& name, const PackedRow& r, long long wo, QString* error)
    {
        sqlite3_stmt* s = insertChange_.fresh();
        const QByteArray utf8 = name.toUtf8();
        bindText(s, 1, utf8);
        bindInt(s, 2, (long long)r.firstSeq);
        bindInt(s, 3, (long long)r.lastSeq);
        bindInt(s, 4, r.firstUs);  // what the blob's times step from
        bindInt(s, 5, r.maxUs);
        bindInt(s, 6, r.n);
        bindInt(s, 7, wo);
        bindBlob(s, 8, r.packed);
        return w_.done(s, error);
    }

    // One row a run of gaps: one that follows the last of its kind extends it.
    bool keepGap(const Gap& g, QString* error)
    {
        sqlite3_stmt* s = extendGap_.fresh();
        bindInt(s, 1, (long long)g.toSeq);
        bindText(s, 2, gapName(g.reason));
        bindInt(s, 3, (long long)g.fromSeq - 1);
        if (!w_.done(s, error))
            return false;
        if (sqlite3_changes(w_.db()) > 0)
            return true;
        s = insertGap_.fresh();
        bindInt(s, 1, (long long)g.fromSeq);
        bindInt(s, 2, (long long)g.toSeq);
        bindText(s, 3, gapName(g.reason));
        return w_.done(s, error);
    }

    long long usedBytes()
    {
        return (w_.pragma("PRAGMA page_count") - w_.pragma("PRAGMA freelist_count")) * w_.pragma("PRAGMA page_size");
    }

    // Drops the oldest write-outs, whole, until the pages in use are within
    // 90 % of the bound: a few large cuts rather than one small cut a batch.
    // A write-out's rows hold a run of sequences no other row has, so what
    // goes is one run (one gap), and its rows' n say how many changes.
    bool keepWithinBound(std::vector<Gap>* bound, long long* dropped, QString* error)
    {
        for (int round = 0; round < 8; ++round) {
            const long long used = usedBytes();
            if (used <= maxBytes_)
                return true;
            sqlite3_stmt* r = seqRange_.fresh();
            if (sqlite3_step(r) != SQLITE_ROW || sqlite3_column_type(r, 0) == SQLITE_NULL)
                return true;
            const long long first = sqlite3_column_int64(r, 0), last = sqlite3_column_int64(r, 1);
            sqlite3_reset(r);
            if (first == last)
                return true;  // the newest write-out stays
            const double perSeq = double(used) / double(last - first + 1);
            long long cut = (long long)std::ceil(double(used - maxBytes_ * 9 / 10) / perSeq);
            cut = std::min(std::max(cut, 1LL), last - first);
            long long keep = 0;  // the first write-out kept
            if (!one(woAtOrAfter_, first + cut, &keep, error) || !one(countBefore_, keep, dropped, error, true))
                return false;
            sqlite3_stmt* d = dropChanges_.fresh();
            bindInt(d, 1, keep);
            if (!w_.done(d, error))
                return false;
            const Gap g{Gap::Bound, std::uint64_t(first), std::uint64_t(keep - 1)};
            if (!keepGap(g, error))
                return false;
            if (!bound->empty() && bound->back().toSeq + 1 == g.fromSeq)
                bound->back().toSeq = g.toSeq;
            else
                bound->push_back(g);
            // Writes and outages older than the oldest change kept go with them.
            long long oldest = INT64_MIN;
            if (!one(readOf_, keep, &oldest, error))
                return false;
            for (const Statement* st : {&dropWrites_, &dropOutages_}) {
                sqlite3_stmt* x = st->fresh();
                bindInt(x, 1, oldest);
                if (!w_.done(x, error))
                    return false;
            }
        }
        return true;
    }

    // The one value of a statement of the writer's bound to v: into *out
    // (added to it with add), left as it is when NULL.
    bool one(const Statement& st, long long v, long long* out, QString* error, bool add = false)
    {
        sqlite3_stmt* s = st.fresh();
        bindInt(s, 1, v);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            *out = add ? *out + sqlite3_column_int64(s, 0) : sqlite3_column_int64(s, 0);
        sqlite3_reset(s);
        return rc == SQLITE_ROW || rc == SQLITE_DONE || w_.fail(QStringLiteral("SQLite"), error);
    }

    // Where a query's rows begin, by rowOfSeq_ or rowOfTime_: *row left as
    // it is when no row answers.
    bool rowStart(const Statement& st, const QByteArray& name, long long v, long long* row, QString* error)
    {
        sqlite3_stmt* s = st.fresh();
        bindText(s, 1, name);
        bindInt(s, 2, v);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            *row = sqlite3_column_int64(s, 0);
        sqlite3_reset(s);
        return rc == SQLITE_ROW || rc == SQLITE_DONE || r_.fail(QStringLiteral("history query"), error);
    }

    // The rows of a statement bound to (fromUs, toUs, max), each made by row.
    template <class T, class Row>
    bool readByTime(const Statement& st, std::int64_t fromUs, std::int64_t toUs, int max, std::vector<T>* out,
                    QString* error, Row row)
    {
        std::lock_guard<std::mutex> lock(readM_);
        out->clear();
        sqlite3_stmt* s = st.fresh();
        bindInt(s, 1, fromUs);
        bindInt(s, 2, toUs);
        bindInt(s, 3, max);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            out->push_back(row(s));
        sqlite3_reset(s);
        return rc == SQLITE_DONE || r_.fail(QStringLiteral("history query"), error);
    }

    long long maxBytes_ = 0;
    Connection w_;  // the writer's thread only
    Connection r_;  // the queries', under readM_
    std::mutex readM_;
    Statement insertChange_, insertWrite_, insertOutage_, insertGap_, extendGap_, seqRange_, woAtOrAfter_,
        countBefore_, dropChanges_, dropWrites_, dropOutages_, readOf_;
    Statement queryChanges_, rowOfSeq_, rowOfTime_, queryWrites_, queryOutages_;
};

}  // namespace

std::unique_ptr<Backend> openSqliteBackend(const QString& path, long long maxBytes, QString* error)
{
    auto b = std::make_unique<SqliteBackend>();
    if (!b->open(path, maxBytes, error))
        return nullptr;
    return b;
}

}  // namespace history
}  // namespace host
