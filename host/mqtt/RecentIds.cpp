/*
 * Keeps one table of tags per scope, so that a repeated request can be answered from memory. A tag
 * enters as pending through begin(), and then either withdraw() drops it or finish() stores its
 * result and queues it for expiry. No timer runs: find() and hasRoom() first drop what is too old
 * in the scope they are asked about. The caller passes in the time and keeps the order find(),
 * hasRoom(), begin().
 */
#include "mqtt/RecentIds.h"

namespace host {
namespace mqtt {

constexpr std::chrono::minutes RecentIds::kWindow;

QString RecentIds::tagOf(bool hasId, const QString& id, const QByteArray& correlation)
{
    if (hasId)
        return QStringLiteral("id:") + id;
    // Hex because correlation data may be any bytes; the prefixes keep id ab ("id:ab") apart from
    // the byte 0xAB ("cd:ab").
    if (!correlation.isEmpty())
        return QStringLiteral("cd:") + QString::fromLatin1(correlation.toHex());
    return QString();
}

void RecentIds::expire(Scope& s, Clock::time_point now)
{
    // Pending entries are not in this queue, so they stay however old they get.
    while (!s.finishedOrder.empty() && now - s.finishedOrder.front().first >= window_) {
        auto it = s.entries.find(s.finishedOrder.front().second);
        // A tag remembered again after it expired has a younger entry of its own.
        if (it != s.entries.end() && it->finished && it->finishedAt == s.finishedOrder.front().first)
            s.entries.erase(it);
        s.finishedOrder.pop_front();
    }
}

RecentIds::Seen RecentIds::find(const QString& scope, const QString& tag, Clock::time_point now,
                                std::uint64_t* firstToken, QByteArray* result)
{
    auto s = scopes_.find(scope);
    if (s == scopes_.end())
        return New;
    expire(*s, now);
    auto it = s->entries.constFind(tag);
    if (it == s->entries.constEnd())
        return New;
    *firstToken = it->token;
    if (!it->finished)
        return Pending;
    *result = it->result;
    return Finished;
}

bool RecentIds::hasRoom(const QString& scope, Clock::time_point now)
{
    auto s = scopes_.find(scope);
    if (s == scopes_.end())
        return perScope_ > 0;
    expire(*s, now);
    // Pending entries count too, and only finish() or withdraw() can lead to their places being
    // freed.
    return s->entries.size() < perScope_;
}

void RecentIds::begin(const QString& scope, const QString& tag, std::uint64_t token)
{
    Entry e;
    e.token = token;
    scopes_[scope].entries.insert(tag, e);
}

void RecentIds::withdraw(const QString& scope, const QString& tag)
{
    auto s = scopes_.find(scope);
    if (s == scopes_.end())
        return;
    auto it = s->entries.find(tag);
    if (it != s->entries.end() && !it->finished)
        s->entries.erase(it);
}

void RecentIds::finish(const QString& scope, const QString& tag, const QByteArray& result, Clock::time_point now)
{
    auto s = scopes_.find(scope);
    if (s == scopes_.end())
        return;
    auto it = s->entries.find(tag);
    if (it == s->entries.end() || it->finished)
        return;
    it->finished = true;
    it->result = result;
    // Never before the last one: the order stays the order of expiry.
    if (!s->finishedOrder.empty() && now < s->finishedOrder.back().first)
        now = s->finishedOrder.back().first;
    // The same time goes into the entry and the queue, since expire() erases only when the two are
    // equal.
    it->finishedAt = now;
    s->finishedOrder.emplace_back(now, tag);
}

int RecentIds::size() const
{
    // Includes finished entries past their window that no call has expired yet.
    int n = 0;
    for (const Scope& s : scopes_)
        n += s.entries.size();
    return n;
}

int RecentIds::sizeOf(const QString& scope) const
{
    auto s = scopes_.constFind(scope);
    return s == scopes_.constEnd() ? 0 : s->entries.size();
}

}  // namespace mqtt
}  // namespace host
