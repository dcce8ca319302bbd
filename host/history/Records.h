// What the history keeps: the changes of the variables, the writes asked for
// and the outages of the line and of the broker, and how one variable's
// changes are read back a page at a time.
#ifndef OSTREVAN_HOST_HISTORY_RECORDS_H
#define OSTREVAN_HOST_HISTORY_RECORDS_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace host {
namespace history {

enum class ChangeQuality : std::uint8_t { Good, Uncertain, Stale, Failed };
// "good", "uncertain", "stale", "failed": as stored and as the gateway says it.
const char* qualityName(ChangeQuality q);
// false for any other word.
bool qualityFrom(const QByteArray& word, ChangeQuality* q);

// One reading that changed a variable. seq is the store's (HistoryStore::append
// gives it): one sequence a gateway, increasing, carried on across restarts.
struct ChangeRecord {
    std::uint64_t seq = 0;
    QString name;              // the variable's NAME, as in value/<NAME>
    std::int64_t readUs = 0;   // when it was read, µs since 1970 (UTC)
    ChangeQuality quality = ChangeQuality::Good;
    QByteArray raw;            // the words as read, little-endian pairs of bytes
    QByteArray valuesJson;     // its engineering values: config/Values.h appendJsonValues
};

struct WriteRecord {
    std::int64_t atUs = 0;
    QString request;   // the request as it was asked ("D100=1234", the set/ payload)
    QString clientId;  // who asked (the MQTT client, empty from the command line)
    QString outcome;   // "done", "refused", "failed", ...
    QString detail;
};

struct OutageRecord {
    enum What : std::uint8_t { Line, Broker } what = Line;
    std::int64_t fromUs = 0, toUs = 0;
};
const char* outageName(OutageRecord::What w);  // "line", "broker"

// Sequence numbers that hold no record: dropped by the size bound (oldest
// first), or refused because the writer's queue was full.
struct Gap {
    enum Reason : std::uint8_t { Bound, QueueFull } reason = Bound;
    std::uint64_t fromSeq = 0, toSeq = 0;  // both inclusive
};
const char* gapName(Gap::Reason r);  // "bound", "queue-full"

constexpr std::int64_t kAnyTime = std::numeric_limits<std::int64_t>::max();

// One variable's changes with fromSeq <= seq <= toSeq and fromUs <= readUs
// <= toUs, ascending by sequence, at most max of them.
struct ChangeQuery {
    QString name;
    std::uint64_t fromSeq = 0;
    std::uint64_t toSeq = std::numeric_limits<std::int64_t>::max();
    std::int64_t fromUs = -kAnyTime;
    std::int64_t toUs = kAnyTime;
    int max = 10000;
};

// As read back. The bytes are std::string for its short-string buffer: a
// query of an hour of changes (360,000 rows) makes no allocation for each
// row's few words and short JSON.
struct ChangeRow {
    std::uint64_t seq = 0;
    std::int64_t readUs = 0;
    ChangeQuality quality = ChangeQuality::Good;
    std::string raw;
    std::string valuesJson;
};

struct ChangePage {
    std::vector<ChangeRow> rows;
    // The fromSeq of the next page (the same query otherwise); 0: this was the last.
    std::uint64_t nextSeq = 0;
};

}  // namespace history
}  // namespace host

#endif
