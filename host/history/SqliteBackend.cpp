#include "history/SqliteBackend.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace host {
namespace history {

namespace {

constexpr int kSchemaVersion = 1;

// The changes are kept in (name, seq) order, clustered: a query of one
// variable reads its rows one after the other, not one page each.
const char* const kSchema = R"SQL(
CREATE TABLE changes(name TEXT NOT NULL, seq INTEGER NOT NULL, read_us INTEGER NOT NULL,
                     quality TEXT NOT NULL, raw BLOB NOT NULL, value TEXT NOT NULL,
                     PRIMARY KEY (name, seq)) WITHOUT ROWID;
CREATE UNIQUE INDEX changes_seq ON changes(seq);
CREATE INDEX changes_name_time ON changes(name, read_us);
CREATE INDEX changes_time ON changes(read_us);
CREATE TABLE writes(at_us INTEGER NOT NULL, request TEXT NOT NULL, client TEXT NOT NULL,
                    outcome TEXT NOT NULL, detail TEXT NOT NULL);
CREATE INDEX writes_time ON writes(at_us);
CREATE TABLE outages(what TEXT NOT NULL, from_us INTEGER NOT NULL, to_us INTEGER NOT NULL);
CREATE INDEX outages_time ON outages(from_us);
CREATE TABLE gaps(from_seq INTEGER NOT NULL, to_seq INTEGER NOT NULL, reason TEXT NOT NULL);
)SQL";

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
void bindBlob(sqlite3_stmt* s, int i, const QByteArray& b) { sqlite3_bind_blob(s, i, b.constData(), b.size(), SQLITE_STATIC); }
void bindInt(sqlite3_stmt* s, int i, long long v) { sqlite3_bind_int64(s, i, v); }

std::string columnString(sqlite3_stmt* s, int i)
{
    const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(s, i))) : std::string();
}
QString columnText(sqlite3_stmt* s, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
}

ChangeQuality qualityOfColumn(sqlite3_stmt* s, int i)
{
    // A row at a time, hundreds of thousands a query: no copy of the word.
    const char* word = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    for (ChangeQuality q : {ChangeQuality::Good, ChangeQuality::Uncertain, ChangeQuality::Stale})
        if (word && std::strcmp(word, qualityName(q)) == 0)
            return q;
    return ChangeQuality::Failed;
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
        if (version < kSchemaVersion) {
            if (w_.pragma("SELECT count(*) FROM sqlite_master") != 0) {
                *error = QStringLiteral("--history %1: a database that is not an Ostrevan history").arg(path);
                return false;
            }
            if (!w_.exec("BEGIN IMMEDIATE", error) || !w_.exec(kSchema, error) ||
                !w_.exec("PRAGMA user_version=1", error) || !w_.exec("COMMIT", error))
                return false;
        }
        if (!r_.open(path, error))
            return false;
        return insertChange_.prepare(w_.db(),
                                     "INSERT INTO changes(name, seq, read_us, quality, raw, value) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)", error) &&
               insertWrite_.prepare(w_.db(),
                                    "INSERT INTO writes(at_us, request, client, outcome, detail) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5)", error) &&
               insertOutage_.prepare(w_.db(), "INSERT INTO outages(what, from_us, to_us) VALUES (?1, ?2, ?3)", error) &&
               insertGap_.prepare(w_.db(), "INSERT INTO gaps(from_seq, to_seq, reason) VALUES (?1, ?2, ?3)", error) &&
               extendGap_.prepare(w_.db(), "UPDATE gaps SET to_seq = ?1 WHERE reason = ?2 AND to_seq = ?3", error) &&
               seqRange_.prepare(w_.db(), "SELECT min(seq), max(seq) FROM changes", error) &&
               dropChanges_.prepare(w_.db(), "DELETE FROM changes WHERE seq < ?1", error) &&
               dropWrites_.prepare(w_.db(),
                                   "DELETE FROM writes WHERE at_us < ?1", error) &&
               dropOutages_.prepare(w_.db(), "DELETE FROM outages WHERE to_us < ?1", error) &&
               readOf_.prepare(w_.db(), "SELECT read_us FROM changes WHERE seq = ?1", error) &&
               queryChanges_.prepare(r_.db(),
                                     // +read_us: the time is a filter here, the rows
                                     // come in the order of the (name, seq) key.
                                     "SELECT seq, read_us, quality, raw, value FROM changes "
                                     "WHERE name = ?1 AND seq >= ?2 AND seq <= ?3 AND +read_us >= ?4 "
                                     "AND +read_us <= ?5 ORDER BY seq LIMIT ?6", error) &&
               firstAtOrAfter_.prepare(r_.db(),
                                       "SELECT seq FROM changes WHERE name = ?1 AND read_us >= ?2 "
                                       "ORDER BY read_us, seq LIMIT 1", error) &&
               lastAtOrBefore_.prepare(r_.db(),
                                       "SELECT seq FROM changes WHERE name = ?1 AND read_us <= ?2 "
                                       "ORDER BY read_us DESC, seq DESC LIMIT 1", error) &&
               queryWrites_.prepare(r_.db(),
                                    "SELECT at_us, request, client, outcome, detail FROM writes "
                                    "WHERE at_us >= ?1 AND at_us <= ?2 ORDER BY at_us LIMIT ?3", error) &&
               queryOutages_.prepare(r_.db(),
                                     "SELECT what, from_us, to_us FROM outages "
                                     "WHERE to_us >= ?1 AND from_us <= ?2 ORDER BY from_us LIMIT ?3", error);
    }

    std::uint64_t lastSeq() override
    {
        const long long changes = w_.pragma("SELECT coalesce(max(seq), 0) FROM changes");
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
        long long fromSeq = (long long)q.fromSeq, toSeq = (long long)std::min<std::uint64_t>(q.toSeq, INT64_MAX);
        // The time bounds narrow the range of sequences through the time
        // index: a variable's reads are appended in the order they were made.
        if (q.fromUs > -kAnyTime && !narrow(firstAtOrAfter_, name, q.fromUs, &fromSeq, true, error))
            return false;
        if (q.toUs < kAnyTime && !narrow(lastAtOrBefore_, name, q.toUs, &toSeq, false, error))
            return false;
        if (fromSeq > toSeq || q.max <= 0)
            return true;
        sqlite3_stmt* s = queryChanges_.fresh();
        bindText(s, 1, name);
        bindInt(s, 2, fromSeq);
        bindInt(s, 3, toSeq);
        bindInt(s, 4, q.fromUs);
        bindInt(s, 5, q.toUs);
        bindInt(s, 6, (long long)q.max + 1);
        page->rows.reserve(std::size_t(std::min(q.max, 1 << 20)));
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const std::uint64_t seq = std::uint64_t(sqlite3_column_int64(s, 0));
            if (int(page->rows.size()) == q.max) {
                page->nextSeq = seq;
                break;
            }
            ChangeRow r;
            r.seq = seq;
            r.readUs = sqlite3_column_int64(s, 1);
            r.quality = qualityOfColumn(s, 2);
            r.raw = columnString(s, 3);
            r.valuesJson = columnString(s, 4);
            page->rows.push_back(std::move(r));
        }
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
        for (const ChangeRecord& c : b.changes) {
            sqlite3_stmt* s = insertChange_.fresh();
            const QByteArray name = c.name.toUtf8();
            bindText(s, 1, name);
            bindInt(s, 2, (long long)c.seq);
            bindInt(s, 3, c.readUs);
            bindText(s, 4, qualityName(c.quality));
            bindBlob(s, 5, c.raw);
            bindText(s, 6, c.valuesJson);
            if (!w_.done(s, error))
                return false;
        }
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

    // Drops the oldest changes until the pages in use are within 90 % of the
    // bound: a few large cuts rather than one small cut a batch.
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
            const double perRow = double(used) / double(last - first + 1);
            long long cut = (long long)std::ceil(double(used - maxBytes_ * 9 / 10) / perRow);
            cut = std::min(std::max(cut, 1LL), last - first);  // the newest change stays
            if (cut <= 0)
                return true;
            sqlite3_stmt* d = dropChanges_.fresh();
            bindInt(d, 1, first + cut);
            if (!w_.done(d, error))
                return false;
            *dropped += sqlite3_changes(w_.db());
            const Gap g{Gap::Bound, std::uint64_t(first), std::uint64_t(first + cut - 1)};
            if (!keepGap(g, error))
                return false;
            if (!bound->empty() && bound->back().toSeq + 1 == g.fromSeq)
                bound->back().toSeq = g.toSeq;
            else
                bound->push_back(g);
            // Writes and outages older than the oldest change kept go with them.
            sqlite3_stmt* t = readOf_.fresh();
            bindInt(t, 1, first + cut);
            const long long oldest = sqlite3_step(t) == SQLITE_ROW ? sqlite3_column_int64(t, 0) : INT64_MIN;
            sqlite3_reset(t);
            for (const Statement* st : {&dropWrites_, &dropOutages_}) {
                sqlite3_stmt* x = st->fresh();
                bindInt(x, 1, oldest);
                if (!w_.done(x, error))
                    return false;
            }
        }
        return true;
    }

    bool narrow(const Statement& st, const QByteArray& name, std::int64_t us, long long* seq, bool from,
                QString* error)
    {
        sqlite3_stmt* s = st.fresh();
        bindText(s, 1, name);
        bindInt(s, 2, us);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const long long found = sqlite3_column_int64(s, 0);
            *seq = from ? std::max(*seq, found) : std::min(*seq, found);
        } else if (rc == SQLITE_DONE) {
            // No read of it at or after fromUs (before toUs): nothing to return.
            *seq = from ? INT64_MAX : -1;
        } else {
            sqlite3_reset(s);
            return r_.fail(QStringLiteral("history query"), error);
        }
        sqlite3_reset(s);
        return true;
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
    Statement insertChange_, insertWrite_, insertOutage_, insertGap_, extendGap_, seqRange_, dropChanges_,
        dropWrites_, dropOutages_, readOf_;
    Statement queryChanges_, firstAtOrAfter_, lastAtOrBefore_, queryWrites_, queryOutages_;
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
