// The history store's figures: how many changes a second its writer keeps
// up with (flat out, and paced at 80,000 a second for a while), and how long
// a query of one variable over one hour of changes every pass takes, among
// the other variables' changes. SQLite in a temporary file; PostgreSQL
// started for the run in a temporary directory (PgServer.h), when installed.
//
//   bench_history [--smoke] [--passes N] [--others K] [--paced-s S] [--only sqlite|postgresql]
//
// --passes: passes of 10 ms (360,000: one hour); each pass changes the
// queried variable and K others (of 200). Prints one line a figure.
#include "PgServer.h"
#include "history/HistorySettings.h"
#include "history/HistoryStore.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace host::history;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kT0 = 1'767'225'600'000'000;
constexpr std::int64_t kPassUs = 10'000;
constexpr int kOtherNames = 200;

double secondsSince(SteadyClock::time_point t)
{
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

struct Source {
    std::vector<QString> names;
    explicit Source()
    {
        names.push_back(QStringLiteral("level"));
        for (int i = 0; i < kOtherNames; ++i)
            names.push_back(QStringLiteral("var%1").arg(i));
    }
    ChangeRecord make(int name, std::int64_t readUs, long long n) const
    {
        ChangeRecord c;
        c.name = names[std::size_t(name)];
        c.readUs = readUs;
        const quint16 words[2] = {quint16(n), quint16(n >> 16)};
        c.raw = QByteArray(reinterpret_cast<const char*>(words), 4);
        c.valuesJson = QByteArray::number(double(n % 100000) / 10.0, 'f', 1);
        return c;
    }
};

// Passes of the queried variable and `others` more, flat out: the producer
// holds back only while the queue is half full, so nothing is refused.
void sustained(const char* backend, HistoryStore& store, const Source& src, long long passes, int others,
               const StoreTuning& tuning)
{
    const auto start = SteadyClock::now();
    long long n = 0;
    int next = 0;
    for (long long p = 0; p < passes; ++p) {
        while (store.counters().pending > tuning.capacity / 2)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const std::int64_t at = kT0 + p * kPassUs;
        store.append(src.make(0, at, n++));
        for (int k = 0; k < others; ++k) {
            store.append(src.make(1 + next, at + 1 + k, n++));
            next = (next + 1) % kOtherNames;
        }
    }
    store.flush(std::chrono::minutes(10));
    const double s = secondsSince(start);
    const HistoryCounters c = store.counters();
    std::printf("%s sustained write: %lld changes in %.2f s = %.0f changes/s (refused %lld, failed transactions %lld)\n",
                backend, c.committed, s, double(c.committed) / s, c.refused, c.failedWrites);
    std::fflush(stdout);
}

// `rate` changes a second for `seconds`, handed over every millisecond as
// a gateway would, never waiting: what is refused says it did not keep up.
void paced(const char* backend, HistoryStore& store, const Source& src, int rate, double seconds, long long seq0)
{
    const HistoryCounters before = store.counters();
    const auto start = SteadyClock::now();
    long long n = seq0, offered = 0, maxPending = 0;
    const long long total = (long long)(rate * seconds);
    int next = 0;
    while (offered < total) {
        const long long due = std::min(total, (long long)(secondsSince(start) * rate));
        for (; offered < due; ++offered) {
            store.append(src.make(1 + next, kT0 + n * 13, n));
            ++n;
            next = (next + 1) % kOtherNames;
        }
        maxPending = std::max(maxPending, store.counters().pending);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double offeredS = secondsSince(start);
    store.flush(std::chrono::minutes(5));
    const double drainS = secondsSince(start) - offeredS;
    const HistoryCounters c = store.counters();
    std::printf("%s paced write: %lld changes offered at %d/s for %.1f s: refused %lld, most queued %lld, "
                "all committed %.0f ms after the last\n",
                backend, offered, rate, offeredS, c.refused - before.refused, maxPending, drainS * 1000);
    std::fflush(stdout);
}

// The hour of the queried variable, one query and in pages of 10,000.
void queries(const char* backend, HistoryStore& store, long long passes, int others, int repeats)
{
    ChangeQuery q;
    q.name = QStringLiteral("level");
    q.fromUs = kT0;
    q.toUs = kT0 + passes * kPassUs - 1;
    q.max = int(passes) + 1;
    std::vector<double> whole, paged;
    std::size_t rows = 0;
    for (int r = 0; r < repeats; ++r) {
        ChangePage page;
        QString error;
        auto t = SteadyClock::now();
        if (!store.queryChanges(q, &page, &error)) {
            std::printf("%s query failed: %s\n", backend, qPrintable(error));
            return;
        }
        whole.push_back(secondsSince(t) * 1000);
        rows = page.rows.size();
        ChangeQuery pq = q;
        pq.max = 10000;
        t = SteadyClock::now();
        std::size_t pagedRows = 0;
        for (;;) {
            if (!store.queryChanges(pq, &page, &error))
                return;
            pagedRows += page.rows.size();
            if (page.nextSeq == 0)
                break;
            pq.fromSeq = page.nextSeq;
        }
        paged.push_back(secondsSince(t) * 1000);
        if (pagedRows != rows)
            std::printf("%s query: paged %zu rows, whole %zu\n", backend, pagedRows, rows);
    }
    std::sort(whole.begin(), whole.end());
    std::sort(paged.begin(), paged.end());
    std::printf("%s query of one hour: %zu rows of one variable among %lld: median %.1f ms in one query, "
                "%.1f ms in pages of 10,000 (%d runs)\n",
                backend, rows, passes * (1 + others), whole[whole.size() / 2], paged[paged.size() / 2], repeats);
    std::fflush(stdout);
}

void run(const char* backend, const HistorySettings& settings, long long passes, int others, double pacedS,
         int repeats)
{
    StoreTuning tuning;
    QString error;
    auto store = openHistory(settings, QStringLiteral("bench"), &error, tuning);
    if (!store) {
        std::printf("%s: %s\n", backend, qPrintable(error));
        std::exit(1);
    }
    const Source src;
    sustained(backend, *store, src, passes, others, tuning);
    queries(backend, *store, passes, others, repeats);
    paced(backend, *store, src, 80000, pacedS, passes * (1 + others));
}

}  // namespace

int main(int argc, char** argv)
{
    long long passes = 360000;
    int others = 3;
    double pacedS = 10;
    int repeats = 5;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            passes = 3600;
            others = 1;
            pacedS = 0.5;
            repeats = 1;
        } else if (a == "--passes" && i + 1 < argc) {
            passes = std::atoll(argv[++i]);
        } else if (a == "--others" && i + 1 < argc) {
            others = std::atoi(argv[++i]);
        } else if (a == "--paced-s" && i + 1 < argc) {
            pacedS = std::atof(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_history [--smoke] [--passes N] [--others K] [--paced-s S] "
                                 "[--only sqlite|postgresql]\n");
            return 2;
        }
    }
    if (only.empty() || only == "sqlite") {
        QTemporaryDir dir;
        HistorySettings s;
        s.target = dir.filePath(QStringLiteral("bench.sqlite"));
        s.maxMb = 1 << 16;
        run("sqlite", s, passes, others, pacedS, repeats);
    }
    if (only.empty() || only == "postgresql") {
        PgServer pg;
        std::string why;
        if (PgServer::binDir().empty()) {
            std::printf("postgresql: not measured: no PostgreSQL programs (scripts/install-deps base)\n");
            return 0;
        }
        if (!pg.start(&why)) {
            std::printf("postgresql: did not start: %s\n", why.c_str());
            return 1;
        }
        HistorySettings s;
        s.target = QString::fromStdString(pg.url());
        s.passwordFile = QString::fromStdString(pg.passwordFile());
        run("postgresql", s, passes, others, pacedS, repeats);
    }
    return 0;
}
