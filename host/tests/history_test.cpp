// The history store through both backends: the same cases against an SQLite
// file and against a PostgreSQL server the test starts itself; then what is
// the SQLite file's alone (its size bound, a writer held up by a lock), the
// kill -9 of a writing process, and the settings.
#include "CommandLine.h"
#include "CommandLineSupport.h"
#include "PgServer.h"
#include "history/HistorySettings.h"
#include "history/HistoryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <set>

using namespace host;
using namespace host::history;

namespace {

// Read times are set as offsets from this fixed instant, not from the clock, so the time bounds
// and the packing into rows come out the same on each run.
constexpr std::int64_t kT0 = 1'767'225'600'000'000;  // 2026-01-01, µs
constexpr std::int64_t kSecond = 1'000'000;

// Set by postgres() and deleted by StopServer; null means not started yet, or not to be had, with
// the reason then in serverProblem.
PgServer* server = nullptr;
std::string serverProblem;

// The one server of the whole run, started by the first test that needs it.
PgServer* postgres()
{
    // Set before the attempt, so a start that failed is not tried again by each later test; they
    // get null and the same reason at once.
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (PgServer::binDir().empty()) {
            // SetUp looks for the word "skipped" at the start of this text to tell a machine
            // without PostgreSQL, where tests are skipped, from a server that would not start,
            // where they fail. Changing the first word changes that outcome.
            serverProblem = "skipped: no PostgreSQL programs in /usr/lib/postgresql/*/bin "
                            "(scripts/install-deps base installs them)";
        } else {
            server = new PgServer;
            std::string why;
            if (!server->start(&why)) {
                serverProblem = "PostgreSQL did not start: " + why;
                delete server;
                // Back to null, so later callers and the final TearDown do not touch the deleted
                // object.
                server = nullptr;
            }
        }
    }
    return server;
}

// Stops the server after the last test, whichever tests used it. If none started it, the pointer
// is null and the delete does nothing.
class StopServer : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete server;
        server = nullptr;
    }
};
// The initialiser runs before main, so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it.
const auto* const kStopServer = ::testing::AddGlobalTestEnvironment(new StopServer);

// The default raw value needs its length of 2 spelled out, as it holds a zero byte that would
// otherwise end the string.
ChangeRecord change(const char* name, std::int64_t readUs, QByteArray raw = QByteArray("\x10\x00", 2),
                    ChangeQuality q = ChangeQuality::Good)
{
    ChangeRecord c;
    c.name = QString::fromUtf8(name);
    c.readUs = readUs;
    c.quality = q;
    c.raw = raw;
    // The value is the read time in whole seconds, last five digits: kT0 is 1767225600 s and gives
    // 25600. Changes read within the same second therefore carry the same value text.
    c.valuesJson = QByteArray::number(qlonglong(readUs / kSecond % 100000));
    return c;
}

// Every change of name, page after page.
std::vector<ChangeRow> all(HistoryStore& store, const QString& name, int pageSize = 100000)
{
    // Follows nextSeq from page to page until it is 0, the mark of the last page. The check inside
    // is EXPECT because ASSERT can only be used in a function that returns void.
    std::vector<ChangeRow> out;
    ChangeQuery q;
    q.name = name;
    q.max = pageSize;
    for (;;) {
        ChangePage page;
        QString error;
        EXPECT_TRUE(store.queryChanges(q, &page, &error)) << qPrintable(error);
        out.insert(out.end(), page.rows.begin(), page.rows.end());
        if (page.nextSeq == 0)
            return out;
        q.fromSeq = page.nextSeq;
    }
}

// Each test runs once for each backend. GoogleTest builds a new fixture for every run, so the
// SQLite case starts in an empty directory of its own, while the PostgreSQL case is kept apart
// only by its gateway name.
class HistoryBackends : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (isPostgres()) {
            PgServer* pg = postgres();
            if (!pg) {
                // A skip or a fatal failure here returns from SetUp, and GoogleTest then leaves
                // out the test body, so no test runs without a target.
                if (serverProblem.rfind("skipped", 0) == 0)
                    GTEST_SKIP() << serverProblem;
                FAIL() << serverProblem;
            }
            settings_.target = QString::fromStdString(pg->url());
            settings_.passwordFile = QString::fromStdString(pg->passwordFile());
        } else {
            settings_.target = dir_.filePath(QStringLiteral("history.sqlite"));
        }
        // Each test its own gateway: the PostgreSQL tables are shared.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        gateway_ = QString::fromUtf8(info->name()) + QStringLiteral("-") + QString::number(getpid());
    }
    // The parameter is a C string; comparing it directly with the literal would compare addresses,
    // not text.
    bool isPostgres() const { return QByteArray(GetParam()) == "postgresql"; }
    // Another store of the same kind, empty: a file, or a gateway, of its own.
    void fresh(const QString& tag)
    {
        // Only the part before the first slash is kept, so tags replace each other instead of
        // piling up when a test calls this in a loop: .../1000000 is followed by .../1000.
        if (isPostgres())
            gateway_ = gateway_.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/') + tag;
        else
            settings_.target = dir_.filePath(QStringLiteral("history-%1.sqlite").arg(tag));
    }
    // May return null after recording a failure, so callers check with ASSERT_TRUE before use. A
    // second call with the same settings opens the same history again, which the reopen test
    // depends on.
    std::unique_ptr<HistoryStore> open(StoreTuning tuning = StoreTuning())
    {
        QString error;
        auto store = openHistory(settings_, gateway_, &error, tuning);
        EXPECT_TRUE(store) << qPrintable(error);
        return store;
    }

    QTemporaryDir dir_;
    HistorySettings settings_;
    QString gateway_;
};

TEST_P(HistoryBackends, KeepsWhatItIsGivenByteForByte)
{
    auto store = open();
    ASSERT_TRUE(store);
    // What comes from outside (names, the broker's client ids and requests)
    // is data, never SQL.
    const char* evil = "x'); DROP TABLE changes; DROP TABLE history_changes; --";
    // The length is given because the value starts with a zero byte; a store that treated raw as
    // text would cut it there.
    ChangeRecord a = change(evil, kT0, QByteArray("\x00\xff\x00\x7f", 4), ChangeQuality::Uncertain);
    a.valuesJson = R"([1.5,"a \"quoted\" text","ünï"])";
    ChangeRecord b = change("tank", kT0 + 1, QByteArray(), ChangeQuality::Failed);
    // The same variable again within the write-out: kept beside the first
    // (in SQLite, in the same row), each with its own fields.
    ChangeRecord a2 = change(evil, kT0 - 3, QByteArray(300, '\x80'), ChangeQuality::Stale);
    a2.valuesJson = QByteArray();
    const HistoryStore::Appended first = store->append(a);
    const HistoryStore::Appended second = store->append(b);
    const HistoryStore::Appended third = store->append(a2);
    EXPECT_TRUE(first.queued && second.queued && third.queued);
    // Sequences are numbered across the whole store, not for each variable, so "tank" takes the
    // number right after the first change.
    EXPECT_EQ(second.seq, first.seq + 1);
    WriteRecord w{kT0 + 5, QString::fromUtf8(evil), QStringLiteral("panel-7"), QStringLiteral("refused"),
                  QStringLiteral("no such variable")};
    ASSERT_TRUE(store->append(w));
    ASSERT_TRUE(store->append(OutageRecord{OutageRecord::Broker, kT0 + 10, kT0 + 20}));
    // Appending only queues the records; the queries below need them written out first.
    ASSERT_TRUE(store->flush(std::chrono::seconds(10)));

    const std::vector<ChangeRow> rows = all(*store, QString::fromUtf8(evil));
    // The rows come in sequence order, not time order: the second was read 3 µs before the first
    // yet follows it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].seq, first.seq);
    EXPECT_EQ(rows[0].readUs, kT0);
    EXPECT_EQ(rows[0].quality, ChangeQuality::Uncertain);
    EXPECT_EQ(rows[0].raw, a.raw.toStdString());
    EXPECT_EQ(rows[0].valuesJson, a.valuesJson.toStdString());
    EXPECT_EQ(rows[1].seq, third.seq);
    EXPECT_EQ(rows[1].readUs, kT0 - 3) << "a clock set back is kept as it was read";
    EXPECT_EQ(rows[1].quality, ChangeQuality::Stale);
    EXPECT_EQ(rows[1].raw, a2.raw.toStdString());
    EXPECT_TRUE(rows[1].valuesJson.empty());
    const std::vector<ChangeRow> tank = all(*store, QStringLiteral("tank"));
    ASSERT_EQ(tank.size(), 1u);
    EXPECT_EQ(tank[0].quality, ChangeQuality::Failed);
    EXPECT_TRUE(tank[0].raw.empty());

    std::vector<WriteRecord> writes;
    std::vector<OutageRecord> outages;
    QString error;
    ASSERT_TRUE(store->queryWrites(kT0, kT0 + kSecond, 10, &writes, &error)) << qPrintable(error);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].request, w.request);
    EXPECT_EQ(writes[0].clientId, w.clientId);
    EXPECT_EQ(writes[0].outcome, w.outcome);
    EXPECT_EQ(writes[0].detail, w.detail);
    ASSERT_TRUE(store->queryOutages(kT0, kT0 + kSecond, 10, &outages, &error)) << qPrintable(error);
    ASSERT_EQ(outages.size(), 1u);
    EXPECT_EQ(outages[0].what, OutageRecord::Broker);
    EXPECT_EQ(outages[0].fromUs, kT0 + 10);
    EXPECT_EQ(outages[0].toUs, kT0 + 20);
    const HistoryCounters c = store->counters();
    // Three changes, one write request and one outage make five. The last committed sequence is
    // still that of the third change, although the write and the outage were appended after it.
    EXPECT_EQ(c.committed, 5);
    EXPECT_EQ(c.lastCommittedSeq, third.seq);
    EXPECT_EQ(c.refused, 0);
}

// Read every second and every millisecond: in SQLite a row each, and one
// row for all 25 of a variable's changes, which the pages cut in the middle.
TEST_P(HistoryBackends, PagesFollowEachOtherInSequenceOrder)
{
    for (const std::int64_t step : {kSecond, std::int64_t(1000)}) {
        SCOPED_TRACE(step);
        fresh(QString::number(step));
        auto store = open();
        ASSERT_TRUE(store);
        // Two variables interleaved: a page holds only the one asked for.
        std::vector<std::uint64_t> levelSeqs;
        for (int i = 0; i < 25; ++i) {
            // Level and flow take turns, so level's sequences are two apart and a page has to step
            // over flow's.
            levelSeqs.push_back(store->append(change("level", kT0 + i * step)).seq);
            store->append(change("flow", kT0 + i * step));
        }
        ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
        ChangeQuery q;
        q.name = QStringLiteral("level");
        q.max = 10;
        std::vector<std::size_t> pageSizes;
        std::vector<std::uint64_t> seen;
        // The count limits the loop, so a nextSeq that did not move on would fail the page check
        // below instead of hanging the test.
        for (int guard = 0; guard < 10; ++guard) {
            ChangePage page;
            QString error;
            ASSERT_TRUE(store->queryChanges(q, &page, &error)) << qPrintable(error);
            pageSizes.push_back(page.rows.size());
            for (const ChangeRow& r : page.rows)
                seen.push_back(r.seq);
            if (page.nextSeq == 0)
                break;
            // The next page must start past the last row given, or that row would be read twice.
            EXPECT_GT(page.nextSeq, page.rows.back().seq);
            q.fromSeq = page.nextSeq;
        }
        // 25 changes at 10 a page give 10, 10 and 5. Comparing the sequences as well shows that
        // nothing is lost or repeated where a page ends inside a packed row.
        EXPECT_EQ(pageSizes, (std::vector<std::size_t>{10, 10, 5}));
        EXPECT_EQ(seen, levelSeqs);
    }
}

// Read every second, and every millisecond (in SQLite all in one row: the
// bounds fall inside it).
TEST_P(HistoryBackends, BoundsByTimeAndBySequence)
{
    for (const std::int64_t step : {kSecond, std::int64_t(1000)}) {
        SCOPED_TRACE(step);
        fresh(QString::number(step));
        auto store = open();
        ASSERT_TRUE(store);
        std::uint64_t seq0 = 0;
        for (int i = 0; i < 10; ++i) {
            const std::uint64_t s = store->append(change("level", kT0 + i * step)).seq;
            if (i == 0)
                seq0 = s;
            store->append(change("other", kT0 + i * step));
        }
        ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
        // The level's i-th change has sequence seq0 + 2i and time kT0 + i steps.
        struct Case {
            const char* what;
            std::int64_t fromUs, toUs;
            int fromI, toI;  // sequence bounds as the i of level's changes; -1: none
            int max;
            std::vector<int> want;  // the i of the rows
            // The expected nextSeq as the i of the first row left out; -1 stands for a nextSeq of
            // 0.
            int nextI;              // -1: the last page
        } cases[] = {
            {"everything", -kAnyTime, kAnyTime, -1, -1, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
            {"both time bounds inclusive", kT0 + 2 * step, kT0 + 4 * step, -1, -1, 100, {2, 3, 4}, -1},
            {"between two reads", kT0 + 2 * step + 1, kT0 + 3 * step - 1, -1, -1, 100, {}, -1},
            {"after the last read", kT0 + 20 * step, kAnyTime, -1, -1, 100, {}, -1},
            {"before the first read", -kAnyTime, kT0 - 1, -1, -1, 100, {}, -1},
            {"sequences inclusive", -kAnyTime, kAnyTime, 3, 5, 100, {3, 4, 5}, -1},
            {"time and sequence", kT0 + 4 * step, kAnyTime, 2, 6, 100, {4, 5, 6}, -1},
            {"a full page says where the next begins", kT0 + 1 * step, kT0 + 8 * step, -1, -1, 3, {1, 2, 3}, 4},
            {"a page exactly full is the last", -kAnyTime, kAnyTime, 7, -1, 3, {7, 8, 9}, -1},
        };
        // With a page of 3 over i = 1 to 8, the rows are 1, 2, 3 and nextSeq is seq0 + 8, the
        // sequence of i = 4; seq0 + 7 belongs to "other" and is passed over. The last case has
        // exactly three rows left, so a full page alone must not announce another.
        for (const Case& c : cases) {
            ChangeQuery q;
            q.name = QStringLiteral("level");
            q.fromUs = c.fromUs;
            q.toUs = c.toUs;
            // A bound of -1 is not set at all, which leaves the query's own default in force.
            if (c.fromI >= 0)
                q.fromSeq = seq0 + 2 * std::uint64_t(c.fromI);
            if (c.toI >= 0)
                q.toSeq = seq0 + 2 * std::uint64_t(c.toI);
            q.max = c.max;
            ChangePage page;
            QString error;
            ASSERT_TRUE(store->queryChanges(q, &page, &error)) << c.what << ": " << qPrintable(error);
            std::vector<int> got;
            // Turns a sequence back into level's i: seq0 + 6 gives 3.
            for (const ChangeRow& r : page.rows)
                got.push_back(int((r.seq - seq0) / 2));
            EXPECT_EQ(got, c.want) << c.what;
            EXPECT_EQ(page.nextSeq, c.nextI < 0 ? 0 : seq0 + 2 * std::uint64_t(c.nextI)) << c.what;
        }
    }
}

TEST_P(HistoryBackends, SequenceGoesOnAfterAReopen)
{
    std::uint64_t last = 0;
    {
        // The inner scope destroys the first store before the second is opened on the same target.
        auto store = open();
        ASSERT_TRUE(store);
        for (int i = 0; i < 5; ++i)
            last = store->append(change("level", kT0 + i)).seq;
        // Nothing flushed: closing the store writes out what it holds.
    }
    auto store = open();
    ASSERT_TRUE(store);
    // Checked before anything is appended, so the number can only come from what the first store
    // left behind.
    EXPECT_EQ(store->counters().lastCommittedSeq, last);
    EXPECT_EQ(store->append(change("level", kT0 + 9)).seq, last + 1);
    ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
    // Five from the first store and one from the second; the reopen must neither drop nor
    // overwrite the earlier ones.
    EXPECT_EQ(all(*store, QStringLiteral("level")).size(), 6u);
}

TEST_P(HistoryBackends, OneHourOfChangesAmongOthers)
{
    auto store = open();
    ASSERT_TRUE(store);
    // Three hours of a change a second of two variables: the second hour of
    // one of them, a page of 1000 at a time.
    for (int i = 0; i < 3 * 3600; ++i) {
        store->append(change("level", kT0 + i * kSecond));
        // Half a millisecond after level's read, so flow's changes lie inside the hour asked for
        // and must be kept out by name, not by time.
        store->append(change("flow", kT0 + i * kSecond + 500));
    }
    ASSERT_TRUE(store->flush(std::chrono::seconds(30)));
    ChangeQuery q;
    q.name = QStringLiteral("level");
    q.fromUs = kT0 + 3600 * kSecond;
    // The upper bound is inclusive, so one µs is taken off; otherwise the read at exactly 7200 s
    // would make 3601 rows.
    q.toUs = kT0 + 7200 * kSecond - 1;
    q.max = 1000;
    std::vector<ChangeRow> rows;
    int pages = 0;
    for (;; ++pages) {
        ChangePage page;
        QString error;
        ASSERT_TRUE(store->queryChanges(q, &page, &error)) << qPrintable(error);
        rows.insert(rows.end(), page.rows.begin(), page.rows.end());
        if (page.nextSeq == 0)
            break;
        q.fromSeq = page.nextSeq;
    }
    // The counter goes up only when another page follows, hence the + 1: 3600 rows at 1000 a page
    // are three full pages and one of 600.
    EXPECT_EQ(pages + 1, 4);
    ASSERT_EQ(rows.size(), 3600u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row i must be the read of second 3600 + i, which shows a missing, repeated or misplaced
        // change at the place where it happens.
        ASSERT_EQ(rows[i].readUs, kT0 + (3600 + std::int64_t(i)) * kSecond) << i;
        if (i) {
            ASSERT_GT(rows[i].seq, rows[i - 1].seq);
        }
    }
}

// A writer killed with -9 at any moment: every sequence it was told was
// committed is in the store, with none missing before it.
TEST_P(HistoryBackends, KillNineLosesNoCommittedChange)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Prepared before the fork, so that the child only redirects, closes and execs. Allocating
    // memory between fork and exec can hang if another thread held the allocator's lock at the
    // fork.
    const QByteArray target = settings_.target.toUtf8(), gateway = gateway_.toUtf8(),
                     password = settings_.passwordFile.toUtf8();
    const pid_t child = fork();
    if (child == 0) {
        // The writer's standard output becomes the pipe, on which it reports each "committed N"
        // that the parent counts.
        dup2(out[1], 1);
        close(out[0]);
        // For SQLite there is no password file, so the first null already ends the argument list
        // and the writer gets only target and gateway.
        execl(OSTREVAN_HISTORY_WRITER, OSTREVAN_HISTORY_WRITER, target.constData(), gateway.constData(),
              password.isEmpty() ? nullptr : password.constData(), nullptr);
        // Reached only if the exec failed. _exit leaves without running the exit handlers and
        // destructors copied from the test process; the parent then sees a normal exit and fails
        // the WIFSIGNALED check.
        _exit(127);
    }
    // The parent must give up its own write end, or fgets would never see end of file if the
    // writer died early, and the loop would hang.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    unsigned long long committed = 0;
    int reports = 0;
    char line[128];
    while (std::fgets(line, sizeof line, lines)) {
        // A line that does not match leaves committed at the last number reported.
        std::sscanf(line, "committed %llu", &committed);
        // Killed while it writes: a good many transactions behind it.
        if (++reports >= 10 && committed >= 20000)
            break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure the writer is gone, and its file locks with it, before the store is
    // opened below.
    waitpid(child, &status, 0);
    std::fclose(lines);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself (" << status << ") after committed " << committed;
    ASSERT_GE(committed, 20000u);

    auto store = open();
    ASSERT_TRUE(store);
    const std::vector<ChangeRow> rows = all(*store, QStringLiteral("level"));
    // At least as many, not exactly: the writer may have committed more between the last report
    // read here and the kill.
    ASSERT_GE(rows.size(), std::size_t(committed));
    // The store began empty, so its sequences start at 1 and row i must hold i + 1. Rows past the
    // last report are not checked, as nobody was told of them.
    for (std::size_t i = 0; i < std::size_t(committed); ++i)
        ASSERT_EQ(rows[i].seq, i + 1) << "a committed change is missing";
    EXPECT_GE(store->counters().lastCommittedSeq, committed);
}

// The parameter doubles as the end of the test's name, which GoogleTest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Both, HistoryBackends, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// --- the SQLite file's own ------------------------------------------------------------

class SqliteHistory : public ::testing::Test {
protected:
    std::unique_ptr<HistoryStore> open(int maxMb, StoreTuning tuning = StoreTuning())
    {
        HistorySettings s;
        s.target = path_;
        s.maxMb = maxMb;
        QString error;
        auto store = openHistory(s, QString(), &error, tuning);
        EXPECT_TRUE(store) << qPrintable(error);
        return store;
    }
    // Reads the file over a connection of its own, past the store, and returns the first column of
    // the first row as a number.
    long long count(const char* sql)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        sqlite3_step(s);
        const long long v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return v;
    }
    // Counts the pages in use, not the file's length, since SQLite keeps freed pages in the file
    // for later. With 300 pages of 4096 bytes and 60 of them free, 240 * 4096 = 983,040 bytes are
    // in use.
    long long usedBytes()
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
        const auto one = [&](const char* sql) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
            sqlite3_step(s);
            const long long v = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
            return v;
        };
        const long long used = (one("PRAGMA page_count") - one("PRAGMA freelist_count")) * one("PRAGMA page_size");
        sqlite3_close(db);
        return used;
    }
    QTemporaryDir dir_;
    // Must stay below dir_: members are initialised in the order they are declared, and this one
    // asks dir_ for its path.
    const QString path_ = dir_.filePath(QStringLiteral("history.sqlite"));
};

TEST_F(SqliteHistory, TheBoundDropsTheOldestFirstAndSaysWhich)
{
    // The raw bytes alone come to about 3 MB against a bound of 1 MB, so well over half must go.
    const int kChanges = 30000;
    std::uint64_t last = 0;
    {
        auto store = open(1);
        ASSERT_TRUE(store);
        for (int i = 0; i < kChanges; ++i) {
            last = store->append(change(i % 2 ? "level" : "flow", kT0 + i * 10000, QByteArray(100, char(i)))).seq;
            // Writing out every 2,000 changes keeps the queue short. A refused change would leave
            // a gap with another reason and upset the check for a single gap.
            if (i % 2000 == 1999) {
                ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
            }
        }
        ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
        const HistoryCounters c = store->counters();
        const std::vector<Gap> gaps = store->gaps();
        ASSERT_EQ(gaps.size(), 1u) << "one run of dropped changes, from the first";
        EXPECT_EQ(gaps[0].reason, Gap::Bound);
        EXPECT_EQ(gaps[0].fromSeq, 1u);
        // The gap starts at 1 and nothing was refused, so its last sequence is also the number of
        // changes dropped.
        EXPECT_EQ(c.droppedByBound, (long long)gaps[0].toSeq) << "every dropped change counted";
        EXPECT_GT(c.droppedByBound, kChanges / 2) << "30,000 changes of 100 bytes do not fit in 1 MB";
        // What is left is everything after the gap, the newest included.
        const std::vector<ChangeRow> level = all(*store, QStringLiteral("level"));
        const std::vector<ChangeRow> flow = all(*store, QStringLiteral("flow"));
        ASSERT_FALSE(level.empty());
        ASSERT_FALSE(flow.empty());
        // The oldest change left may belong to either variable, so the smaller of the two first
        // sequences is the one that must follow the gap directly.
        EXPECT_EQ(std::min(level.front().seq, flow.front().seq), gaps[0].toSeq + 1);
        EXPECT_EQ(level.back().seq, last);
        // If the gap ended at 22,000 of 30,000, exactly 8,000 changes would have to remain; fewer
        // would mean a loss that no gap tells of.
        EXPECT_EQ(level.size() + flow.size(), std::size_t(last - gaps[0].toSeq));
    }
    // Measured once the store is closed, when its writer can no longer change the file. 1 << 20 is
    // 1,048,576 bytes.
    EXPECT_LE(usedBytes(), 1 << 20);
    // Gaps outlive the run, and the sequence does not start again in them.
    auto store = open(1);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->gaps().size(), 1u);
    EXPECT_EQ(store->gaps()[0].fromSeq, 1u);
    EXPECT_EQ(store->append(change("level", kT0)).seq, last + 1);
}

// The file held by another program's transaction: the store's writer waits,
// its queue fills, the caller's further changes are refused at once,
// counted and kept as a gap; then everything queued is written.
TEST_F(SqliteHistory, AFullQueueRefusesCountsAndKeepsTheGap)
{
    StoreTuning tuning;
    // A queue this small fills within the 400 appends below, and the short commit interval has the
    // writer run into the lock early.
    tuning.capacity = 100;
    tuning.commitMs = 5;
    auto store = open(1024, tuning);
    ASSERT_TRUE(store);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &holder), SQLITE_OK);
    // An exclusive transaction on a second connection keeps the store's writer from committing
    // until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::set<std::uint64_t> refused, queued;
    for (int i = 0; i < 400; ++i) {
        // A refused change still gets a sequence, which is what lets the store name it in a gap
        // later.
        const HistoryStore::Appended a = store->append(change("level", kT0 + i));
        (a.queued ? queued : refused).insert(a.seq);
    }
    // The writer may hold one batch of 100 taken from the queue while another 100 wait there, so
    // at least 400 - 200 = 200 are refused.
    EXPECT_GE(refused.size(), 400u - 2 * 100u) << "at most the queue and the batch held up are taken";
    const HistoryCounters held = store->counters();
    EXPECT_EQ(held.refused, (long long)refused.size());
    EXPECT_EQ(held.appended, (long long)queued.size());
    std::set<std::uint64_t> inGaps;
    // The gaps are asked for while the file is still locked, so the store must know them without
    // having written them.
    for (const Gap& g : store->gaps()) {
        EXPECT_EQ(g.reason, Gap::QueueFull);
        // Each range is spelled out into single sequences, so the comparison holds however the
        // store splits or joins its gaps.
        for (std::uint64_t s = g.fromSeq; s <= g.toSeq; ++s)
            inGaps.insert(s);
    }
    EXPECT_EQ(inGaps, refused);

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
    std::set<std::uint64_t> stored;
    for (const ChangeRow& r : all(*store, QStringLiteral("level")))
        stored.insert(r.seq);
    // Equality covers both directions: nothing accepted was lost during the wait, and nothing
    // refused was written after all.
    EXPECT_EQ(stored, queued);
    EXPECT_EQ(store->counters().committed, (long long)queued.size());
}

// Sequences refused (a full queue) among those the bound drops: what is
// counted is the changes the dropped rows held, not the run of sequences.
TEST_F(SqliteHistory, TheBoundCountsTheChangesItDropsNotTheSequences)
{
    // Collects the accepted sequences of both stores, the only ones the bound can drop as changes.
    std::set<std::uint64_t> queued;
    {
        StoreTuning tuning;
        tuning.capacity = 100;
        tuning.commitMs = 5;
        auto store = open(1, tuning);
        ASSERT_TRUE(store);
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < 400; ++i) {
            const HistoryStore::Appended a = store->append(change("level", kT0 + i * 1000));
            if (a.queued)
                queued.insert(a.seq);
        }
        ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(holder);
        ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
    }
    // Without refusals in the first part, sequences and changes would be the same number and the
    // test would show nothing.
    ASSERT_LT(queued.size(), 400u) << "some were refused";
    auto store = open(1);
    ASSERT_TRUE(store);
    for (int i = 0; i < 20000; ++i) {
        // Read times carry on 1 ms apart from where the 400 changes of the first store stopped.
        const HistoryStore::Appended a = store->append(change("flow", kT0 + (400 + i) * 1000, QByteArray(100, 'f')));
        queued.insert(a.seq);
        if (i % 2000 == 1999) {
            ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
        }
    }
    ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
    std::uint64_t boundTo = 0;
    // The refusals left gaps of their own, so only the one made by the bound is taken here.
    for (const Gap& g : store->gaps())
        if (g.reason == Gap::Bound) {
            EXPECT_EQ(g.fromSeq, 1u);
            boundTo = g.toSeq;
        }
    // The first store handed out sequences 1 to 400, so a bound gap ending beyond 400 covers all
    // its refusals.
    ASSERT_GT(boundTo, 400u) << "the first store's changes were dropped";
    // upper_bound gives the first accepted sequence past the gap, so the distance counts the
    // accepted ones inside it. With 1, 2, 5 and 6 accepted and a gap up to 5, that is 3 changes,
    // not 5.
    const long long droppedQueued = std::distance(queued.begin(), queued.upper_bound(boundTo));
    EXPECT_EQ(store->counters().droppedByBound, droppedQueued);
    EXPECT_LT(droppedQueued, (long long)boundTo);
    EXPECT_TRUE(all(*store, QStringLiteral("level")).empty());
    // The oldest row left must be the first accepted sequence after the gap.
    EXPECT_EQ(all(*store, QStringLiteral("flow")).front().seq, *queued.upper_bound(boundTo));
}

// The layout the cases above rely on: a variable's changes of one
// write-out share rows, up to 50 ms of reads and about 4 KB a row.
TEST_F(SqliteHistory, AWriteOutPacksEachVariablesChangesIntoFewRows)
{
    struct Case {
        const char* what;
        std::int64_t stepUs;
        int rawBytes;
        long long rows;  // of "level"'s 20 changes
    } cases[] = {
        {"20 ms of reads", 1000, 2, 1},
        {"reads 10 ms apart: 50 ms a row", 10000, 2, 4},
        {"1000 bytes each: 4 a row", 1000, 1000, 5},
    };
    // At 1 ms apart, 20 reads span 19 ms and fit one row. At 10 ms, a row takes the reads at 0,
    // 10, 20, 30 and 40 ms and the next starts at 50, so 20 make 4 rows. At 1000 bytes each, four
    // come to about 4 KB, so 20 make 5.
    for (const Case& c : cases) {
        // Each case needs an empty file, or the counts below would include the rows of the case
        // before.
        QFile::remove(path_);
        {
            auto store = open(1024);
            ASSERT_TRUE(store);
            for (int i = 0; i < 20; ++i) {
                store->append(change("level", kT0 + i * c.stepUs, QByteArray(c.rawBytes, char(i))));
                store->append(change("flow", kT0 + i * c.stepUs));
            }
            // One write-out (the writer wakes every 50 ms; these took microseconds).
            ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
            ASSERT_EQ(all(*store, QStringLiteral("level")).size(), 20u) << c.what;
        }
        EXPECT_EQ(count("SELECT count(*) FROM changes WHERE name = 'level'"), c.rows) << c.what;
        // n is the number of changes in a row: 20 of level and 20 of flow, however they are
        // packed.
        EXPECT_EQ(count("SELECT sum(n) FROM changes"), 40) << c.what;
    }
}

// A file from elsewhere is refused with what it is; a first-layout history
// (one row a change) is not rewritten at start but named.
TEST_F(SqliteHistory, RefusesAFileItCannotRead)
{
    struct Case {
        const char* what;
        const char* sql;
        // Part of the message expected, so that each file is refused for its own reason and not by
        // some general error.
        const char* said;
    } cases[] = {
        {"another program's database", "CREATE TABLE accounts(id INTEGER)", "not an Ostrevan history"},
        {"the first layout",
         "CREATE TABLE changes(name TEXT NOT NULL, seq INTEGER NOT NULL, read_us INTEGER NOT NULL, "
         "quality TEXT NOT NULL, raw BLOB NOT NULL, value TEXT NOT NULL, PRIMARY KEY (name, seq)) WITHOUT ROWID;"
         "PRAGMA user_version=1",
         "schema is version 1 (one row a change)"},
        {"a newer layout", "CREATE TABLE changes(x); PRAGMA user_version=3", "newer than this program's"},
    };
    for (const Case& c : cases) {
        QFile::remove(path_);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
        // The file is made with plain SQLite and closed before openHistory sees it. The
        // user_version it carries decides between the last two cases: 1 is named as the older
        // layout, 3 as a newer one.
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
        sqlite3_close(db);
        HistorySettings s;
        s.target = path_;
        QString error;
        EXPECT_FALSE(openHistory(s, QString(), &error)) << c.what;
        EXPECT_TRUE(error.contains(QLatin1String(c.said))) << c.what << ": " << qPrintable(error);
    }
}

// A packed row whose bytes were changed behind the store's back: the query
// says so rather than reading past the blob or making up changes.
TEST_F(SqliteHistory, ADamagedRowIsAnErrorNotGarbage)
{
    // A raw length far beyond the blob; the blob cut short in a change's raw words.
    for (const char* damage : {"UPDATE changes SET packed = x'0000' || x'00' || x'ff7f'",
                               "UPDATE changes SET packed = substr(packed, 1, 12)"}) {
        // Each kind of damage starts from a new file with five good changes.
        QFile::remove(path_);
        auto store = open(1024);
        ASSERT_TRUE(store);
        for (int i = 0; i < 5; ++i)
            store->append(change("level", kT0 + i * 1000, QByteArray(8, 'w')));
        ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
        // Shows that the row reads well before it is damaged, so the failure below can only come
        // from the damage.
        ASSERT_EQ(all(*store, QStringLiteral("level")).size(), 5u);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
        // Changed over a second connection while the store stays open, so the query has to notice
        // it on reading and not only when opening.
        ASSERT_EQ(sqlite3_exec(db, damage, nullptr, nullptr, nullptr), SQLITE_OK) << damage;
        sqlite3_close(db);
        ChangeQuery q;
        q.name = QStringLiteral("level");
        ChangePage page;
        QString error;
        EXPECT_FALSE(store->queryChanges(q, &page, &error)) << damage;
        EXPECT_TRUE(error.contains(QLatin1String("damaged"))) << damage << ": " << qPrintable(error);
    }
}

// --- the settings ---------------------------------------------------------------------

TEST(HistorySettings, PostgresUrls)
{
    struct Case {
        const char* url;
        // An empty string is not a refusal: the URL is accepted and simply names no user.
        const char* user;  // nullptr: refused
        const char* host;
        const char* port;
        const char* database;
        const char* because;
    } cases[] = {
        {"postgresql://db.plant/history", "", "db.plant", "5432", "history", nullptr},
        {"postgres://hist@10.0.0.5:6543/plant", "hist", "10.0.0.5", "6543", "plant", nullptr},
        {"postgresql://hist@[::1]:5433/h", "hist", "::1", "5433", "h", nullptr},
        {"postgresql://hist:secret@db/h", nullptr, nullptr, nullptr, nullptr, "never goes in the URL"},
        {"postgresql://db", nullptr, nullptr, nullptr, nullptr, "names no database"},
        {"postgresql://db/h?sslmode=disable", nullptr, nullptr, nullptr, nullptr, "one plain name"},
        {"postgresql://db:70000/h", nullptr, nullptr, nullptr, nullptr, "1 to 65535"},
        {"postgresql://db host/h", nullptr, nullptr, nullptr, nullptr, "HOST[:PORT]"},
        {"postgresql://a b@db/h", nullptr, nullptr, nullptr, nullptr, "one plain name"},
    };
    for (const Case& c : cases) {
        PostgresAddress a;
        QString error;
        const bool ok = parsePostgresUrl(QString::fromUtf8(c.url), &a, &error);
        // Stops at the first URL judged wrongly, because the checks below would otherwise compare
        // against null expectations.
        ASSERT_EQ(ok, c.user != nullptr) << c.url << ": " << qPrintable(error);
        if (ok) {
            EXPECT_EQ(a.user, QString::fromUtf8(c.user)) << c.url;
            // The brackets around an IPv6 address belong to the URL and not to the host: [::1]
            // gives ::1. A URL without a port gives 5432.
            EXPECT_EQ(a.host, QString::fromUtf8(c.host)) << c.url;
            EXPECT_EQ(a.port, QString::fromUtf8(c.port)) << c.url;
            EXPECT_EQ(a.database, QString::fromUtf8(c.database)) << c.url;
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.because))) << c.url << ": " << qPrintable(error);
        }
    }
}

TEST(HistorySettings, OnTheCommandLineAndInTheVariableFile)
{
    QTemporaryDir dir;
    const QString password = dir.filePath(QStringLiteral("pw"));
    {
        // The scope closes the file, and so writes it out, before it is read back.
        QFile f(password);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("s3cret\nignored\n");
    }
    QByteArray read;
    QString error;
    ASSERT_TRUE(readHistoryPassword(password, &read, &error)) << qPrintable(error);
    // Only the first line counts, and its line end is not part of the password.
    EXPECT_EQ(read, QByteArray("s3cret"));

    // Must outlive the table below, which holds bare pointers into it.
    const QByteArray pw = password.toUtf8();
    struct Case {
        std::vector<const char*> args;
        const char* target;  // nullptr: refused
        const char* because;
    } cases[] = {
        {{"--history", "/var/lib/ostrevan/h.sqlite", "--history-max-mb", "64"}, "/var/lib/ostrevan/h.sqlite", nullptr},
        {{"--history", "postgresql://h@db/plant", "--history-password-file", pw.constData()},
         "postgresql://h@db/plant", nullptr},
        {{"--history", "postgresql://h:pw@db/plant"}, nullptr, "never goes in the URL"},
        {{"--history", "h.sqlite", "--history-password-file", pw.constData()}, nullptr, "not a file"},
        {{"--history", "postgresql://h@db/plant", "--history-password-file", "/nonexistent/pw"}, nullptr,
         "not a readable file"},
        {{"--history-password-file", pw.constData()}, nullptr, "needs --history"},
        {{"--history", "mysql://db/plant"}, nullptr, "a file, or postgresql://"},
        {{"--history", "h.sqlite", "--history-max-mb", "0"}, nullptr, "history-max-mb"},
        {{}, "", nullptr},
    };
    for (const Case& c : cases) {
        // A command line that is valid by itself, so a refusal can only come from the history
        // options added to it. The last case adds none and must run with an empty target.
        QStringList args = argv({"--simulate", "--var", "D1", "--mqtt", "mqtt://127.0.0.1:1883"});
        for (const char* a : c.args)
            args << QString::fromUtf8(a);
        // New settings for each case, so nothing is carried over from the one before.
        Config cfg;
        mqtt::MqttSettings mqtt;
        HistorySettings history;
        QString message;
        const ParseOutcome outcome = parseCommandLine(args, &cfg, &mqtt, &history, &message);
        if (c.target) {
            EXPECT_EQ(outcome, ParseOutcome::Run) << qPrintable(args.join(' ')) << ": " << qPrintable(message);
            EXPECT_EQ(history.target, QString::fromUtf8(c.target));
        } else {
            EXPECT_EQ(outcome, ParseOutcome::Error) << qPrintable(args.join(' '));
            EXPECT_TRUE(message.contains(QLatin1String(c.because))) << qPrintable(message);
        }
    }

    // The same settings by way of the variable file, where they are called history and
    // historyMaxMb.
    VarsFileDir vars;
    const QString file = vars.write(R"({"settings": {"history": "plant.sqlite", "historyMaxMb": 10},
                                       "variables": ["D1"]})");
    Config cfg;
    mqtt::MqttSettings mqtt;
    HistorySettings history;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--simulate", "--vars", file.toUtf8().constData(), "--mqtt", "mqtt://127.0.0.1:1883"}),
                               &cfg, &mqtt, &history, &message),
              ParseOutcome::Run)
        << qPrintable(message);
    EXPECT_EQ(history.target, QLatin1String("plant.sqlite"));
    EXPECT_EQ(history.maxMb, 10);
    // The history is read through the gateway: without one it is refused.
    Config alone;
    mqtt::MqttSettings noMqtt;
    HistorySettings refused;
    // Same file, only --mqtt left out, so the history setting is what turns a valid command line
    // into an error.
    EXPECT_EQ(parseCommandLine(argv({"--simulate", "--vars", file.toUtf8().constData()}), &alone, &noMqtt, &refused,
                               &message),
              ParseOutcome::Error);
    EXPECT_TRUE(message.contains(QLatin1String("give --mqtt as well"))) << qPrintable(message);
}

}  // namespace
