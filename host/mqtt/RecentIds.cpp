#include "mqtt/RecentIds.h"

namespace host {
namespace mqtt {

constexpr std::chrono::minutes RecentIds::kWindow;

QString RecentIds::keyOf(const QString& scope, bool hasId, const QString& id, const QByteArray& correlation)
{
    if (hasId)
        return scope + QStringLiteral("\nid:") + id;
    if (!correlation.isEmpty())
        return scope + QStringLiteral("\ncd:") + QString::fromLatin1(correlation.toHex());
    return QString();
}

void RecentIds::expire(Clock::time_point now)
{
    while (!order_.empty() && (now - order_.front().first >= window_ || int(order_.size()) > capacity_)) {
        auto it = entries_.find(order_.front().second);
        // A key seen again after it expired has a younger entry of its own.
        if (it != entries_.end() && it->seen == order_.front().first)
            entries_.erase(it);
        order_.pop_front();
    }
}

RecentIds::Seen RecentIds::check(const QString& key, Clock::time_point now, std::uint64_t token,
                                 std::uint64_t* firstToken, QByteArray* result)
{
    expire(now);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        *firstToken = it->token;
        if (!it->finished)
            return Pending;
        *result = it->result;
        return Finished;
    }
    Entry e;
    e.token = token;
    e.seen = now;
    entries_.insert(key, e);
    order_.emplace_back(now, key);
    expire(now);
    return New;
}

void RecentIds::finish(const QString& key, const QByteArray& result)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    it->finished = true;
    it->result = result;
}

}  // namespace mqtt
}  // namespace host
