// The ids of recent requests and what became of them. A QoS 1 message may be
// delivered twice (a publisher that lost its connection sends it again); a
// write whose id was seen within the window gets the first one's result
// again and is not written a second time.
#ifndef OSTREVAN_HOST_MQTT_RECENTIDS_H
#define OSTREVAN_HOST_MQTT_RECENTIDS_H

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>

namespace host {
namespace mqtt {

class RecentIds {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kWindow{10};
    // A flood of fresh ids cannot grow the table past this (some 250 bytes
    // an id): the oldest go first.
    static constexpr int kDefaultCapacity = 20000;

    explicit RecentIds(Clock::duration window = kWindow, int capacity = kDefaultCapacity)
        : window_(window), capacity_(capacity) {}

    enum Seen { New, Pending, Finished };
    // New: first seen, now remembered as pending under token. Pending: the
    // first is still under way (*token is its token). Finished: *result holds
    // the result it got.
    Seen check(const QString& key, Clock::time_point now, std::uint64_t token, std::uint64_t* firstToken,
               QByteArray* result);
    // The result of the request first seen under key.
    void finish(const QString& key, const QByteArray& result);
    int size() const { return entries_.size(); }

    // The key of a request: its variable (or "read") and its id or, without
    // one, its MQTT 5 correlation data. Empty: nothing to tell it by.
    static QString keyOf(const QString& scope, bool hasId, const QString& id, const QByteArray& correlation);

private:
    void expire(Clock::time_point now);

    struct Entry {
        std::uint64_t token = 0;
        bool finished = false;
        QByteArray result;
        Clock::time_point seen;
    };
    Clock::duration window_;
    int capacity_;
    QHash<QString, Entry> entries_;
    std::deque<std::pair<Clock::time_point, QString>> order_;  // oldest first
};

}  // namespace mqtt
}  // namespace host

#endif
