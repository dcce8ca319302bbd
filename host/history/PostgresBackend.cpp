/*
 * Stores history batches in a PostgreSQL database that several gateways can share, and answers
 * queries from it. Two connections keep the sides apart: w_ sets up the schema and carries the
 * writer's transactions, r_ serves the queries one at a time under readM_. open() connects both,
 * creates the tables, checks the schema version and then prepares the insert statements, which
 * live only as long as the session and are prepared again after a reconnect. Params collects
 * pointers to a statement's values, so whatever they point to must outlive the call that runs it.
 */
#include "history/PostgresBackend.h"

#include "history/HistorySettings.h"

#include <QtEndian>

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace host {
namespace history {

namespace {

// The last statement of kSchema writes this number as a literal 1 into a new database, so the two
// must be changed together.
constexpr int kSchemaVersion = 1;
// Rows of one INSERT: 1 + 6 x 500 parameters, well within the protocol's 65,535.
constexpr int kRowsAnInsert = 500;

// Every gateway's rows in one set of tables, told apart by gateway; the
// sequence is unique within a gateway. Made under an advisory lock so that
// two gateways starting together do not both create them.
const char* const kSchema = R"SQL(
SET LOCAL client_min_messages TO warning;
SELECT pg_advisory_xact_lock(7306652031474108001);
CREATE TABLE IF NOT EXISTS history_schema(version integer NOT NULL);
CREATE TABLE IF NOT EXISTS history_changes(
  gateway text NOT NULL, seq bigint NOT NULL, name text NOT NULL, read_us bigint NOT NULL,
  quality text NOT NULL, raw bytea NOT NULL, value text NOT NULL, PRIMARY KEY (gateway, seq));
CREATE INDEX IF NOT EXISTS history_changes_name_seq ON history_changes(gateway, name, seq);
CREATE INDEX IF NOT EXISTS history_changes_name_time ON history_changes(gateway, name, read_us);
CREATE INDEX IF NOT EXISTS history_changes_time ON history_changes(read_us);
CREATE TABLE IF NOT EXISTS history_writes(
  gateway text NOT NULL, at_us bigint NOT NULL, request text NOT NULL, client text NOT NULL,
  outcome text NOT NULL, detail text NOT NULL);
CREATE INDEX IF NOT EXISTS history_writes_time ON history_writes(gateway, at_us);
CREATE TABLE IF NOT EXISTS history_outages(
  gateway text NOT NULL, what text NOT NULL, from_us bigint NOT NULL, to_us bigint NOT NULL);
CREATE INDEX IF NOT EXISTS history_outages_time ON history_outages(gateway, from_us);
CREATE TABLE IF NOT EXISTS history_gaps(
  gateway text NOT NULL, from_seq bigint NOT NULL, to_seq bigint NOT NULL, reason text NOT NULL);
INSERT INTO history_schema(version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM history_schema);
)SQL";

// A result, cleared with its owner.
class Result {
public:
    // Takes ownership. A null result, which libpq returns when it cannot even make one, is
    // accepted: its status reads as a fatal error, so ok() is false, and PQclear ignores it.
    explicit Result(PGresult* r) : r_(r) {}
    // A copy would clear the same result twice.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { PQclear(r_); }
    PGresult* get() const { return r_; }
    bool ok() const
    {
        // A SELECT reports PGRES_TUPLES_OK even when it finds no rows, so ok() says nothing about
        // how many there are.
        const ExecStatusType s = PQresultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }

private:
    PGresult* r_;
};

// libpq keeps only the message of the connection's latest command, so this has to be called before
// the next one, a ROLLBACK included.
QString pgError(PGconn* c) { return QStringLiteral("PostgreSQL: %1").arg(QString::fromUtf8(PQerrorMessage(c)).trimmed()); }

// The parameters of one statement: text ones (null-terminated) and binary
// 64-bit integers and byte strings.
class Params {
public:
    // Keeps the capacity, so one object can serve many statements without allocating each time.
    void clear()
    {
        values_.clear();
        lengths_.clear();
        formats_.clear();
        numbers_.clear();
    }
    void reserve(std::size_t n)
    {
        values_.reserve(n);
        lengths_.reserve(n);
        formats_.reserve(n);
        // Kept in place while the statement runs: no growth after reserve.
        numbers_.reserve(n);
    }
    // Format 0 is text: libpq reads up to the terminating zero and ignores the length.
    void text(const char* z) { add(z, 0, 0); }
    // Only the pointer is kept. The caller's array must stay alive and unchanged until the
    // statement has run, so a temporary must not be passed.
    void text(const QByteArray& utf8) { add(utf8.constData(), 0, 0); }
    // Format 1 is binary and uses the length, so zero bytes inside the value are kept.
    void bytes(const QByteArray& b) { add(b.constData(), b.size(), 1); }
    // A binary bigint is eight bytes, most significant first: 1 is sent as seven zero bytes and
    // then 01. The parameter points into numbers_, so reserve() must have made room beforehand; a
    // reallocation would leave the earlier pointers dangling.
    void number(long long v)
    {
        numbers_.push_back(qToBigEndian(v));
        add(reinterpret_cast<const char*>(&numbers_.back()), 8, 1);
    }
    int count() const { return int(values_.size()); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    void add(const char* v, int length, int format)
    {
        values_.push_back(v);
        lengths_.push_back(length);
        formats_.push_back(format);
    }
    std::vector<const char*> values_;
    std::vector<int> lengths_, formats_;
    std::vector<long long> numbers_;
};

// Fits only a bigint column of a binary result, as exec() asks for. PQexec() returns text, which
// must not be read this way. The copy avoids relying on the alignment of libpq's buffer.
long long numberAt(PGresult* r, int row, int col)
{
    long long v;
    memcpy(&v, PQgetvalue(r, row, col), 8);
    return qFromBigEndian(v);
}
// Copies the bytes, so the value outlives the result it came from.
QByteArray bytesAt(PGresult* r, int row, int col) { return QByteArray(PQgetvalue(r, row, col), PQgetlength(r, row, col)); }
QString textAt(PGresult* r, int row, int col) { return QString::fromUtf8(PQgetvalue(r, row, col), PQgetlength(r, row, col)); }

// Builds one INSERT with a placeholder group for each row. All rows share $1, the gateway, and
// each takes six more: row 0 uses $2 to $7, row 1 uses $8 to $13. insert() must add its parameters
// in exactly this order.
QString insertChangesSql(int rows)
{
    QString sql = QStringLiteral("INSERT INTO history_changes(gateway, seq, name, read_us, quality, raw, value) VALUES ");
    for (int i = 0; i < rows; ++i) {
        const int p = 2 + 6 * i;
        sql += QStringLiteral("%1($1, $%2, $%3, $%4, $%5, $%6, $%7)")
                   .arg(i ? QStringLiteral(", ") : QString()).arg(p).arg(p + 1).arg(p + 2).arg(p + 3).arg(p + 4)
                   .arg(p + 5);
    }
    return sql;
}

class PostgresBackend final : public Backend {
public:
    // Also cleans up after an open() that failed halfway: a connection that failed still has to be
    // finished, and PQfinish ignores a null one.
    ~PostgresBackend() override
    {
        PQfinish(w_);
        PQfinish(r_);
    }

    bool open(const HistorySettings& settings, const QString& gatewayId, QString* error)
    {
        // The primary key is gateway and seq together, so gateways that share a database need
        // different ids; one without an id uses this default.
        gateway_ = (gatewayId.isEmpty() ? QStringLiteral("ostrevan") : gatewayId).toUtf8();
        PostgresAddress a;
        if (!parsePostgresUrl(settings.target, &a, error))
            return false;
        QByteArray password;
        if (!settings.passwordFile.isEmpty() && !readHistoryPassword(settings.passwordFile, &password, error))
            return false;
        host_ = a.host.toUtf8();
        port_ = a.port.toUtf8();
        database_ = a.database.toUtf8();
        user_ = a.user.toUtf8();
        password_ = password;
        if (!connect(&w_, error) || !connect(&r_, error))
            return false;
        // One call sends the whole script, and libpq returns the result of the last statement run.
        // A failure skips the rest and leaves the transaction open, hence the ROLLBACK below. The
        // advisory lock and the SET LOCAL end with the transaction.
        Result schema(PQexec(w_, (QByteArray("BEGIN;") + kSchema + "COMMIT;").constData()));
        if (!schema.ok()) {
            *error = pgError(w_);
            Result(PQexec(w_, "ROLLBACK"));
            return false;
        }
        Result version(PQexec(w_, "SELECT max(version) FROM history_schema"));
        if (!version.ok() || PQntuples(version.get()) != 1) {
            *error = pgError(w_);
            return false;
        }
        // PQexec() returns text, so the number is parsed rather than read with numberAt().
        const int v = atoi(PQgetvalue(version.get(), 0, 0));
        if (v > kSchemaVersion) {
            *error = QStringLiteral("--history %1: its schema is version %2, newer than this program's (%3)")
                         .arg(settings.target).arg(v).arg(kSchemaVersion);
            return false;
        }
        // Comes after the schema, since the server checks a statement against its tables when it
        // is prepared.
        return prepare(error);
    }

    // Refused changes used up numbers too, so the gaps count: with changes stored up to 90 and a
    // gap from 91 to 95 this gives 95, and the store goes on at 96 instead of giving a lost number
    // to a new change.
    std::uint64_t lastSeq() override
    {
        Params p;
        p.text(gateway_);
        Result r(exec(w_, "SELECT greatest((SELECT coalesce(max(seq), 0) FROM history_changes WHERE gateway = $1), "
                          "(SELECT coalesce(max(to_seq), 0) FROM history_gaps WHERE gateway = $1))", p));
        return r.ok() && PQntuples(r.get()) == 1 ? std::uint64_t(numberAt(r.get(), 0, 0)) : 0;
    }

    std::vector<Gap> gaps() override
    {
        std::vector<Gap> out;
        Params p;
        p.text(gateway_);
        Result r(exec(w_, "SELECT from_seq, to_seq, reason FROM history_gaps WHERE gateway = $1 ORDER BY from_seq", p));
        for (int i = 0; r.ok() && i < PQntuples(r.get()); ++i) {
            Gap g;
            g.fromSeq = std::uint64_t(numberAt(r.get(), i, 0));
            g.toSeq = std::uint64_t(numberAt(r.get(), i, 1));
            g.reason = bytesAt(r.get(), i, 2) == gapName(Gap::QueueFull) ? Gap::QueueFull : Gap::Bound;
            out.push_back(g);
        }
        return out;
    }

    // A historian's size is its administrator's: nothing is dropped here.
    bool write(const Batch& b, std::vector<Gap>*, long long*, QString* error) override
    {
        // libpq marks a connection bad only once a command has failed on it. The write that meets
        // the break therefore fails, and the store's next try with the same batch arrives here and
        // reconnects.
        if (PQstatus(w_) != CONNECTION_OK) {
            PQreset(w_);
            // A reset starts a new session, which knows none of the old one's prepared statements.
            if (PQstatus(w_) != CONNECTION_OK || !prepare(error)) {
                *error = pgError(w_);
                return false;
            }
        }
        // Stops at the first step that fails, with *error already set by that step.
        if (!command("BEGIN", error) || !insert(b, error) || !command("COMMIT", error)) {
            // Ends the failed transaction, so that the next try can begin a new one on this
            // connection.
            Result(PQexec(w_, "ROLLBACK"));
            return false;
        }
        return true;
    }

    bool queryChanges(const ChangeQuery& q, ChangePage* page, QString* error) override
    {
        std::lock_guard<std::mutex> lock(readM_);
        page->rows.clear();
        page->nextSeq = 0;
        if (q.max <= 0)
            return true;
        // A named variable, because p keeps only a pointer to its bytes.
        const QByteArray name = q.name.toUtf8();
        Params p;
        p.reserve(7);
        p.text(gateway_);
        p.text(name);
        p.number((long long)q.fromSeq);
        // A bigint is signed: an open upper end such as the largest unsigned value would turn into
        // -1 and match nothing, so it is cut to the largest signed one.
        p.number((long long)std::min<std::uint64_t>(q.toSeq, INT64_MAX));
        p.number(q.fromUs);
        p.number(q.toUs);
        // Asks for one row more than the page holds, to learn whether another page follows. With
        // max 100 the limit is 101.
        p.number((long long)q.max + 1);
        Result r(exec(r_, "SELECT seq, read_us, quality, raw, value FROM history_changes WHERE gateway = $1 AND "
                          "name = $2 AND seq >= $3 AND seq <= $4 AND read_us >= $5 AND read_us <= $6 "
                          "ORDER BY seq LIMIT $7", p));
        if (!r.ok()) {
            *error = pgError(r_);
            return false;
        }
        const int n = PQntuples(r.get());
        page->rows.reserve(std::size_t(std::min(n, q.max)));
        for (int i = 0; i < n; ++i) {
            // The extra row is not returned. Its number becomes nextSeq, from which the caller can
            // continue; without such a row nextSeq stays 0.
            if (i == q.max) {
                page->nextSeq = std::uint64_t(numberAt(r.get(), i, 0));
                break;
            }
            ChangeRow row;
            row.seq = std::uint64_t(numberAt(r.get(), i, 0));
            row.readUs = numberAt(r.get(), i, 1);
            qualityFrom(bytesAt(r.get(), i, 2), &row.quality);
            // Takes pointer and length, as the raw bytes may contain zeros.
            row.raw.assign(PQgetvalue(r.get(), i, 3), std::size_t(PQgetlength(r.get(), i, 3)));
            row.valuesJson.assign(PQgetvalue(r.get(), i, 4), std::size_t(PQgetlength(r.get(), i, 4)));
            page->rows.push_back(std::move(row));
        }
        return true;
    }

    bool queryWrites(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<WriteRecord>* out,
                     QString* error) override
    {
        // The selected columns are in the order of WriteRecord's fields, which the braces below
        // fill by position.
        return readByTime("SELECT at_us, request, client, outcome, detail FROM history_writes WHERE gateway = $1 "
                          "AND at_us >= $2 AND at_us <= $3 ORDER BY at_us LIMIT $4",
                          fromUs, toUs, max, out, error, [](PGresult* r, int i) {
                              return WriteRecord{numberAt(r, i, 0), textAt(r, i, 1), textAt(r, i, 2), textAt(r, i, 3),
                                                 textAt(r, i, 4)};
                          });
    }

    bool queryOutages(std::int64_t fromUs, std::int64_t toUs, int max, std::vector<OutageRecord>* out,
                      QString* error) override
    {
        // Finds outages that overlap the range, not just those that begin in it: for 100 to 200,
        // one from 50 to 120 is returned, since it ends after 100 and began before 200.
        return readByTime("SELECT what, from_us, to_us FROM history_outages WHERE gateway = $1 "
                          "AND to_us >= $2 AND from_us <= $3 ORDER BY from_us LIMIT $4",
                          fromUs, toUs, max, out, error, [](PGresult* r, int i) {
                              OutageRecord o;
                              o.what = bytesAt(r, i, 0) == outageName(OutageRecord::Broker) ? OutageRecord::Broker
                                                                                             : OutageRecord::Line;
                              o.fromUs = numberAt(r, i, 1);
                              o.toUs = numberAt(r, i, 2);
                              return o;
                          });
    }

private:
    // Used for both connections. *c is set even on failure, so the destructor can release it.
    bool connect(PGconn** c, QString* error)
    {
        // Each value its own parameter: nothing of the URL or the password
        // file becomes part of a connection string.
        std::vector<const char*> keys{"host", "port", "dbname", "application_name", "connect_timeout"};
        // These point into the members, which keep the bytes alive during the call. The timeout is
        // in seconds.
        std::vector<const char*> values{host_.constData(), port_.constData(), database_.constData(),
                                        "ostrevan-history", "10"};
        // Without a user the keyword is left out and libpq applies its own default; the same goes
        // for the password below.
        if (!user_.isEmpty()) {
            keys.push_back("user");
            values.push_back(user_.constData());
        }
        if (!password_.isEmpty()) {
            keys.push_back("password");
            values.push_back(password_.constData());
        }
        // libpq finds the end of both arrays by the null entry. The 0 passed below keeps a
        // database name that looks like a connection string from being expanded as one.
        keys.push_back(nullptr);
        values.push_back(nullptr);
        *c = PQconnectdbParams(keys.data(), values.data(), 0);
        if (PQstatus(*c) != CONNECTION_OK) {
            *error = QStringLiteral("--history postgresql://%1:%2/%3: %4")
                         .arg(QString::fromUtf8(host_), QString::fromUtf8(port_), QString::fromUtf8(database_),
                              QString::fromUtf8(PQerrorMessage(*c)).trimmed());
            return false;
        }
        return true;
    }

    // Prepares on w_ alone; the queries send their SQL each time through exec(). It runs once in
    // open() and again after each reconnect in write().
    bool prepare(QString* error)
    {
        const auto one = [&](const char* name, const QByteArray& sql) {
            // No parameter types are given, so the server takes them from the columns. That is why
            // numbers for the bigint columns must be sent as exactly eight bytes.
            Result r(PQprepare(w_, name, sql.constData(), 0, nullptr));
            if (!r.ok())
                *error = pgError(w_);
            return r.ok();
        };
        return one("changes", insertChangesSql(kRowsAnInsert).toUtf8()) &&
               one("write", "INSERT INTO history_writes(gateway, at_us, request, client, outcome, detail) "
                            "VALUES ($1, $2, $3, $4, $5, $6)") &&
               one("outage", "INSERT INTO history_outages(gateway, what, from_us, to_us) VALUES ($1, $2, $3, $4)") &&
               one("extend_gap", "UPDATE history_gaps SET to_seq = $2 WHERE gateway = $1 AND reason = $3 "
                                 "AND to_seq = $4") &&
               one("gap", "INSERT INTO history_gaps(gateway, from_seq, to_seq, reason) VALUES ($1, $2, $3, $4)");
    }

    // The last argument asks for binary results, which numberAt() depends on.
    PGresult* exec(PGconn* c, const char* sql, const Params& p)
    {
        return PQexecParams(c, sql, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 1);
    }

    // For statements without parameters on the writer's connection, here BEGIN and COMMIT.
    bool command(const char* sql, QString* error)
    {
        Result r(PQexec(w_, sql));
        if (!r.ok())
            *error = pgError(w_);
        return r.ok();
    }

    bool run(const char* statement, const Params& p, QString* error, long long* rows = nullptr)
    {
        Result r(PQexecPrepared(w_, statement, p.count(), p.values(), p.lengths(), p.formats(), 0));
        if (!r.ok()) {
            *error = pgError(w_);
            return false;
        }
        // The affected rows arrive as text. The gap code needs them to tell whether its UPDATE
        // found a row.
        if (rows)
            *rows = atoll(PQcmdTuples(r.get()));
        return true;
    }

    // Runs between the BEGIN and COMMIT of write(), so a false return at any point leaves nothing
    // of the batch behind.
    bool insert(const Batch& b, QString* error)
    {
        Params p;
        // Holds the UTF-8 names until the statement has run, since p only points to them.
        std::vector<QByteArray> names;
        // Splits the changes into groups of at most kRowsAnInsert: 1,200 become 500, 500 and 200.
        // The two full groups use the prepared statement, and the last gets SQL built for its
        // size.
        for (std::size_t at = 0; at < b.changes.size(); at += kRowsAnInsert) {
            const int rows = int(std::min<std::size_t>(kRowsAnInsert, b.changes.size() - at));
            p.clear();
            // One gateway and six values a row, so a full group reserves 3,001.
            p.reserve(std::size_t(1 + 6 * rows));
            names.clear();
            names.reserve(std::size_t(rows));
            p.text(gateway_);
            for (int i = 0; i < rows; ++i) {
                const ChangeRecord& c = b.changes[at + std::size_t(i)];
                names.push_back(c.name.toUtf8());
                p.number((long long)c.seq);
                p.text(names.back());
                p.number(c.readUs);
                p.text(qualityName(c.quality));
                p.bytes(c.raw);
                p.text(c.valuesJson);
            }
            if (rows == kRowsAnInsert) {
                if (!run("changes", p, error))
                    return false;
            } else {
                // The last, shorter insert: the same statement for fewer rows.
                Result r(PQexecParams(w_, insertChangesSql(rows).toUtf8().constData(), p.count(), nullptr, p.values(),
                                      p.lengths(), p.formats(), 0));
                if (!r.ok()) {
                    *error = pgError(w_);
                    return false;
                }
            }
        }
        for (const WriteRecord& w : b.writes) {
            // Named variables keep the converted text alive until run() returns.
            const QByteArray request = w.request.toUtf8(), client = w.clientId.toUtf8(), outcome = w.outcome.toUtf8(),
                             detail = w.detail.toUtf8();
            p.clear();
            p.reserve(6);
            p.text(gateway_);
            p.number(w.atUs);
            p.text(request);
            p.text(client);
            p.text(outcome);
            p.text(detail);
            if (!run("write", p, error))
                return false;
        }
        for (const OutageRecord& o : b.outages) {
            p.clear();
            p.reserve(4);
            p.text(gateway_);
            p.text(outageName(o.what));
            p.number(o.fromUs);
            p.number(o.toUs);
            if (!run("outage", p, error))
                return false;
        }
        // Tries to lengthen a stored gap before adding a row. With 10 to 12 stored, a gap of 13 to
        // 15 for the same reason looks for a row ending at 12 and moves its end to 15. An outage
        // spread over many batches thus stays one row.
        for (const Gap& g : b.gaps) {
            p.clear();
            p.reserve(4);
            p.text(gateway_);
            // The order follows extend_gap's placeholders: the new end is $2, the reason $3 and
            // the old end $4.
            p.number((long long)g.toSeq);
            p.text(gapName(g.reason));
            p.number((long long)g.fromSeq - 1);
            long long extended = 0;
            if (!run("extend_gap", p, error, &extended))
                return false;
            // A row was lengthened, so inserting the gap as well would record it twice.
            if (extended > 0)
                continue;
            p.clear();
            p.reserve(4);
            p.text(gateway_);
            p.number((long long)g.fromSeq);
            p.number((long long)g.toSeq);
            p.text(gapName(g.reason));
            if (!run("gap", p, error))
                return false;
        }
        return true;
    }

    // This gateway's rows of a query bound to ($1 gateway, $2 fromUs, $3 toUs, $4 max), each made by row.
    template <class T, class Row>
    bool readByTime(const char* sql, std::int64_t fromUs, std::int64_t toUs, int max, std::vector<T>* out,
                    QString* error, Row row)
    {
        // A libpq connection handles one command at a time, so queries from several threads take
        // turns. The writer has its own connection and does not wait for them.
        std::lock_guard<std::mutex> lock(readM_);
        out->clear();
        Params p;
        p.reserve(4);
        p.text(gateway_);
        p.number(fromUs);
        p.number(toUs);
        p.number(max);
        Result r(exec(r_, sql, p));
        if (!r.ok()) {
            *error = pgError(r_);
            return false;
        }
        // Each row is copied into a record here, before r goes out of scope and frees the result.
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out->push_back(row(r.get(), i));
        return true;
    }

    QByteArray gateway_, host_, port_, database_, user_, password_;
    // open(), lastSeq() and gaps() use it as well, but the store calls them before it starts that
    // thread.
    PGconn* w_ = nullptr;  // the writer's thread only
    PGconn* r_ = nullptr;  // the queries', under readM_
    std::mutex readM_;
};

}  // namespace

std::unique_ptr<Backend> openPostgresBackend(const HistorySettings& settings, const QString& gatewayId,
                                             QString* error)
{
    // If open() fails, b is destroyed on return and closes whatever connections had been made.
    auto b = std::make_unique<PostgresBackend>();
    if (!b->open(settings, gatewayId, error))
        return nullptr;
    return b;
}

}  // namespace history
}  // namespace host
