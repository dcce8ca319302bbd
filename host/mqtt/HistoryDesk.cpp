/*
 * Answers requests for a variable's kept changes with one JSON page each. The network thread runs
 * take, which checks a request and either refuses it at once or queues it; the worker pops one job
 * at a time, queries the store and publishes the page. One mutex guards the queue, the names and
 * the stop flag, and it is released around queries and publishing. Nothing queued is answered
 * until start has run; stop, which the destructor also calls, joins the worker.
 */
#include "mqtt/HistoryDesk.h"

#include "mqtt/ChangeFeed.h"
#include "mqtt/Payloads.h"
#include "mqtt/Threads.h"

#include <mqtt_protocol.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace host {
namespace mqtt {

namespace {

// Requests waiting for the worker at most; more are refused at once.
constexpr std::size_t kMaxWaiting = 64;

// A bound: an ISO 8601 time (to the millisecond) or a sequence number.
bool readBound(const QJsonObject& o, const char* key, bool upper, history::ChangeQuery* q, QString* why)
{
    // An absent or null bound leaves the query's field as it was.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Up to 2^53 a double holds every whole number exactly; above it a sequence number could
        // silently become its neighbour.
        if (d < 0 || d != std::floor(d) || d > 9007199254740992.0) {
            *why = QStringLiteral("\"%1\" must be a sequence number (a whole number, 0 or more) or an ISO 8601 time")
                       .arg(QLatin1String(key));
            return false;
        }
        (upper ? q->toSeq : q->fromSeq) = std::uint64_t(d);
        return true;
    }
    const QDateTime t = v.isString() ? QDateTime::fromString(v.toString(), Qt::ISODateWithMs) : QDateTime();
    if (!t.isValid()) {
        *why = QStringLiteral("\"%1\" is not an ISO 8601 time (2027-01-04T10:00:00Z) nor a sequence number")
                   .arg(QLatin1String(key));
        return false;
    }
    // Text without Z or an offset is read as local time. For a time ending in .250 seconds, "from"
    // ends in 250000 microseconds and "to" in 250999.
    const std::int64_t us = std::int64_t(t.toMSecsSinceEpoch()) * 1000;
    if (upper)
        q->toUs = us + 999;  // the whole millisecond it names
    else
        q->fromUs = us;
    return true;
}

}  // namespace

bool parseHistoryRequest(const QByteArray& payload, HistoryAsk* out, QString* why)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (!doc.isObject()) {
        *why = QStringLiteral("not a JSON object: {\"name\":\"NAME\",\"from\":...,\"to\":...,\"max\":...,\"id\":...}");
        return false;
    }
    const QJsonObject o = doc.object();
    // A misspelt "form" is refused rather than ignored, which would drop the bound the sender
    // meant. "id" passes here unread: take recovers it.
    for (auto it = o.begin(); it != o.end(); ++it) {
        static const QStringList known{QStringLiteral("name"), QStringLiteral("from"), QStringLiteral("to"),
                                       QStringLiteral("max"), QStringLiteral("id")};
        if (!known.contains(it.key())) {
            *why = QStringLiteral("unknown key \"%1\"").arg(it.key().left(40));
            return false;
        }
    }
    const QJsonValue name = o.value(QLatin1String("name"));
    if (!name.isString() || name.toString().isEmpty()) {
        *why = QStringLiteral("\"name\" (a variable's NAME, as in value/NAME) is missing");
        return false;
    }
    // Set before the bounds are checked, so that a refusal over a bad bound can still name the
    // variable.
    out->name = name.toString();
    out->query.name = out->name;
    if (!readBound(o, "from", false, &out->query, why) || !readBound(o, "to", true, &out->query, why))
        return false;
    const QJsonValue max = o.value(QLatin1String("max"));
    out->query.max = kHistoryDefaultMax;
    // Unlike a bound, a null max is refused: it is neither undefined nor a number.
    if (!max.isUndefined()) {
        const double m = max.toDouble(-1);
        if (!max.isDouble() || m != std::floor(m) || m < 1 || m > kHistoryMaxRows) {
            *why = QStringLiteral("\"max\" must be a whole number from 1 to %1").arg(kHistoryMaxRows);
            return false;
        }
        out->query.max = int(m);
    }
    return true;
}

HistoryDesk::HistoryDesk(const Topics& topics, BrokerSession& session, history::HistoryStore* store,
                         const QVector<VarRef>& vars)
    : topics_(topics), session_(session), store_(store)
{
    QString ignored;
    names_.build(vars, &ignored);  // checked by the request desk first
}

HistoryDesk::~HistoryDesk()
{
    stop();
}

Route HistoryDesk::route()
{
    // Retain-as-published keeps the retain flag on a message, which take needs to refuse retained
    // requests. The handler holds this desk's address, so the desk must outlive the route's use.
    const QByteArray t = topics_.history.toUtf8();
    return Route{t, t, MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, false,
                 [this](const Incoming& in) { take(in); }};
}

void HistoryDesk::start()
{
    worker_ = std::thread([this] { workerMain(); });
}

void HistoryDesk::stop()
{
    {
        // A query under way is finished before join returns, and jobs still queued are dropped.
        // stopping_ stays set, so a worker started after this would end at once.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void HistoryDesk::follow(const QVector<VarRef>& vars)
{
    // Built before the lock is taken, so that take waits for no more than the copy.
    NameTable names;
    QString ignored;
    names.build(vars, &ignored);
    std::lock_guard<std::mutex> lock(m_);
    names_ = names;
}

void HistoryDesk::refuse(const QString& why, const QString& name, const QString& idJson, const QByteArray& correlation)
{
    // Runs on the network thread from take and on the worker from answer. The id is JSON text
    // already and goes in as it is: "a7" brings its own quotes.
    QByteArray out("{\"status\":\"refused\",\"detail\":");
    appendJsonString(&out, why);
    out.append(",\"name\":");
    if (name.isEmpty())
        out.append("null");
    else
        appendJsonString(&out, name);
    if (!idJson.isEmpty())
        out.append(",\"id\":").append(idJson.toUtf8());
    out.append('}');
    session_.publishResult(topics_.historyResult, out, correlation);
}

// On the network thread: checked here, queried on the worker.
void HistoryDesk::take(const Incoming& in)
{
    // An empty retained message is how a retained one is cleared, so it gets no reply.
    if (in.retained && in.size == 0)
        return;
    Job job;
    job.correlation = in.correlation;
    QString why, id;
    // Recovered before the checks, so that even a refusal can carry the id.
    if (salvageId(in.payload, &id))
        job.ask.idJson = id;
    // The first failing check gives the reason; the parser writes its own, hence the empty branch.
    // The store is checked after the parse so that its refusal can name the variable.
    if (in.retained)
        why = QStringLiteral("retained requests are not carried out; clear it with an empty retained message");
    else if (in.size > std::size_t(kMaxRequestBytes))
        why = QStringLiteral("payload of %1 bytes, more than %2").arg(qulonglong(in.size)).arg(kMaxRequestBytes);
    else if (!parseHistoryRequest(in.payload, &job.ask, &why))
        ;
    else if (!store_)
        why = QStringLiteral("no history is kept: the gateway was started without --history");
    if (!why.isEmpty())
        return refuse(why, job.ask.name, job.ask.idJson, job.correlation);
    {
        // The job the worker has in hand has already left jobs_, so 64 can wait besides it. A
        // refusal is published after the lock is released.
        std::lock_guard<std::mutex> lock(m_);
        if (names_.find(job.ask.name) < 0)
            why = QStringLiteral("no variable is named \"%1\"").arg(job.ask.name.left(200));
        else if (jobs_.size() >= kMaxWaiting)
            why = QStringLiteral("too many history requests under way; try again");
        else
            jobs_.push_back(job);
    }
    if (!why.isEmpty())
        return refuse(why, job.ask.name, job.ask.idJson, job.correlation);
    wake_.notify_one();
}

void HistoryDesk::workerMain()
{
    yieldToTheLoop();
    std::unique_lock<std::mutex> lock(m_);
    while (!stopping_) {
        if (jobs_.empty()) {
            // May wake with nothing queued, so the loop looks at stopping_ and jobs_ again.
            wake_.wait(lock);
            continue;
        }
        const Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        answer(job);
        lock.lock();
    }
}

void HistoryDesk::answer(const Job& job)
{
    history::ChangePage page;
    QString error;
    // store_ is not null here: take queues nothing without a store.
    if (!store_->queryChanges(job.ask.query, &page, &error))
        return refuse(QStringLiteral("the history could not be read: %1").arg(error), job.ask.name, job.ask.idJson,
                      job.correlation);
    QByteArray head("{\"status\":\"done\",\"name\":");
    appendJsonString(&head, job.ask.name);
    head.append(",\"changes\":[");
    QByteArray tail(",\"cut\":false");
    if (!job.ask.idJson.isEmpty())
        tail.append(",\"id\":").append(job.ask.idJson.toUtf8());
    tail.append('}');
    // What else the PUBLISH packet carries: its fixed header, the topic, the
    // properties (correlation data) and room for "next" and "cut":true.
    const long long room = session_.maxPacket() - 64 - topics_.historyResult.toUtf8().size() -
                           job.correlation.size() - head.size() - tail.size();
    QByteArray rows, one;
    std::uint64_t next = page.nextSeq;
    bool cut = false;
    for (const history::ChangeRow& r : page.rows) {
        one.resize(0);
        appendChangePayload(&one, r.seq, r.readUs, history::qualityName(r.quality), r.valuesJson.data(),
                            int(r.valuesJson.size()), false);
        // The 1 is for the comma. With room for 100 bytes and 60 used, a row of 39 fits and one of
        // 40 cuts the page.
        if (rows.size() + one.size() + 1 > room) {
            cut = true;
            // Replaces the store's own next: if 43 is the first row left out, the next page starts
            // at 43 and none is skipped.
            next = r.seq;
            break;
        }
        if (!rows.isEmpty())
            rows.append(',');
        rows.append(one);
    }
    QByteArray out = head + rows + "],\"next\":";
    if (next)
        out.append(QByteArray::number(qulonglong(next)));
    else
        out.append("null");
    // 12 is the length of ,"cut":false at the start of tail. The true form is a byte shorter, so
    // the room reckoned above still holds.
    if (cut)
        tail.replace(0, 12, ",\"cut\":true");
    out.append(tail);
    session_.publishResult(topics_.historyResult, out, job.correlation);
}

}  // namespace mqtt
}  // namespace host
