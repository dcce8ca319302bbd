// A gateway's history and nothing else, for the test that kills it: appends
// changes of one variable as fast as the store takes them and says on stdout
// each sequence number the store has committed ("committed N"), until it is
// killed. Usage: host_history_writer TARGET GATEWAY [PASSWORD-FILE]
#include "history/HistorySettings.h"
#include "history/HistoryStore.h"

#include <chrono>
#include <cstdio>
#include <thread>

using namespace host::history;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: host_history_writer TARGET GATEWAY [PASSWORD-FILE]\n");
        return 2;
    }
    HistorySettings s;
    s.target = QString::fromUtf8(argv[1]);
    if (argc > 3)
        s.passwordFile = QString::fromUtf8(argv[3]);
    StoreTuning tuning;
    tuning.capacity = 20000;
    QString error;
    auto store = openHistory(s, QString::fromUtf8(argv[2]), &error, tuning);
    if (!store) {
        std::fprintf(stderr, "host_history_writer: %s\n", qPrintable(error));
        return 1;
    }
    std::uint64_t said = 0;
    for (std::int64_t readUs = 1'700'000'000'000'000;; readUs += 10'000) {
        // Never more than the queue holds: every change is taken, none refused.
        while (store->counters().pending > tuning.capacity / 2)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ChangeRecord c;
        c.name = QStringLiteral("level");
        c.readUs = readUs;
        c.raw = QByteArray("\x01\x02", 2);
        c.valuesJson = QByteArray::number(qlonglong(readUs % 1000));
        store->append(std::move(c));
        const std::uint64_t committed = store->counters().lastCommittedSeq;
        if (committed != said) {
            std::printf("committed %llu\n", (unsigned long long)committed);
            std::fflush(stdout);
            said = committed;
        }
    }
}
