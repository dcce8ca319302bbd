// The ids of recent writes and what became of them. A QoS 1 message may be
// delivered twice (a publisher that lost its connection sends it again); a
// write whose id is remembered gets the first one's result again and is not
// written a second time.
//
// Only writes handed to the driver are remembered: under way, then with
// their result (done, failed, superseded, given up) for the window after it.
// A refusal made before (the line lost, too many under way) is not: the retry
// a client makes once the reason has passed is carried out. Nothing is
// forgotten before its window is over; a variable that already holds
// perScope ids takes no new one until the oldest expire.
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
    // Some 250 bytes an id: 1,000 a writable variable.
    static constexpr int kDefaultPerScope = 1000;

    explicit RecentIds(Clock::duration window = kWindow, int perScope = kDefaultPerScope)
        : window_(window), perScope_(perScope) {}

    enum Seen { New, Pending, Finished };
    // New: not remembered (nothing is remembered by asking). Pending: under
    // way as *firstToken. Finished: *result holds the result it got.
    Seen find(const QString& scope, const QString& tag, Clock::time_point now, std::uint64_t* firstToken,
              QByteArray* result);
    // Whether scope can take one more id now.
    bool hasRoom(const QString& scope, Clock::time_point now);
    // Remembers tag as under way under token (find() said New, hasRoom() yes).
    void begin(const QString& scope, const QString& tag, std::uint64_t token);
    // A write that could not be handed over after all: forgotten.
    void withdraw(const QString& scope, const QString& tag);
    // The result of the write under way as tag; its window starts now.
    void finish(const QString& scope, const QString& tag, const QByteArray& result, Clock::time_point now);

    int size() const;
    int sizeOf(const QString& scope) const;

    // What tells a request apart on its variable: its id (as sent, a JSON
    // text: 7 and "7" are two ids) or, without one, its MQTT 5 correlation
    // data. Empty: nothing to tell it by, not remembered.
    static QString tagOf(bool hasId, const QString& id, const QByteArray& correlation);

private:
    struct Entry {
        std::uint64_t token = 0;
        bool finished = false;
        QByteArray result;
        Clock::time_point finishedAt;
    };
    struct Scope {
        QHash<QString, Entry> entries;
        std::deque<std::pair<Clock::time_point, QString>> finishedOrder;  // oldest first
    };
    void expire(Scope& s, Clock::time_point now);

    Clock::duration window_;
    int perScope_;
    QHash<QString, Scope> scopes_;
};

}  // namespace mqtt
}  // namespace host

#endif
