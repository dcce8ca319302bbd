/*
 * Each message goes through take() to handleSet() or handleRead(), which either publishes a
 * refusal at once or stores an Open entry in open_ under a token and hands the request on with
 * that token as its tag. finishResult() later finds the entry by the tag and publishes to the
 * asker and to the duplicates waiting on it. listM_ keeps the variable list still for a whole
 * request, m_ guards the open requests, remembered ids and counters; listM_ is always taken first,
 * and m_ is never held while publishing. buildNames() must run before checkTopics(error) or a
 * request, since names_ starts empty.
 */
#include "mqtt/RequestDesk.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace host {
namespace mqtt {

namespace {

const QString kRetainedRefusal =
    QStringLiteral("retained requests are not carried out; clear it with an empty retained message");

// What a result quotes when the payload gave no request. Beyond kMaxRequestBytes only the byte
// count is given. Otherwise 200 bytes are quoted whole, and of 201 the first 200 followed by
// "...". simplified() puts a payload of several lines on one.
QString requestText(const QByteArray& payload, std::size_t size)
{
    if (size > std::size_t(kMaxRequestBytes))
        return QStringLiteral("(%1 bytes)").arg(qulonglong(size));
    QString t = QString::fromUtf8(payload.left(200)).simplified();
    return payload.size() > 200 ? t + QStringLiteral("...") : t;
}

// Whether the same words mean the same values to both.
bool sameMeaning(const VarRef& a, const VarRef& b)
{
    // Address and count are not compared here: reload() has already found them equal when it asks.
    return a.valueType == b.valueType && a.wordOrder == b.wordOrder && a.scale == b.scale && a.offset == b.offset &&
           a.bit == b.bit && a.chars == b.chars;
}

}  // namespace

// The topics, the handoff and the session are kept by reference and must outlive the desk. The
// variables and writable flags are the desk's own, replaced by reload(); commMode_ stays as it was
// at the start.
RequestDesk::RequestDesk(const GatewayConfig& cfg, const Topics& topics, Handoff& handoff, BrokerSession& session)
    : topics_(topics), handoff_(handoff), session_(session), vars_(cfg.vars), writable_(cfg.writable),
      commMode_(cfg.commMode)
{
}

bool RequestDesk::buildNames(QString* error)
{
    return names_.build(vars_, error);
}

// Every topic a variable gives must be one libmosquitto sends: a topic it
// refuses would be refused at every try, and the operator would never know.
bool RequestDesk::checkTopics(const QVector<VarRef>& vars, const NameTable& names, QString* error) const
{
    for (int v = 0; v < vars.size(); ++v) {
        // result/ is the longest of a variable's topics.
        const QByteArray topic = topics_.result(names.name(v)).toUtf8();
        // The limit counts UTF-8 bytes, not characters: a label of 30,000 three-byte characters
        // makes 90,000 bytes and fails, though its character count is far below 65,535.
        const bool ok = topic.size() <= 65535 &&
                        mosquitto_validate_utf8(topic.constData(), topic.size()) == MOSQ_ERR_SUCCESS &&
                        mosquitto_pub_topic_check2(topic.constData(), std::size_t(topic.size())) == MOSQ_ERR_SUCCESS;
        if (ok)
            continue;
        const QString label = vars[v].label.left(40);
        *error = topic.size() > 65535
                     ? QStringLiteral("mqtt: variable %1 (label \"%2...\"): its topics would be %3 bytes long, more "
                                      "than the 65,535 an MQTT topic holds; give it a shorter label")
                           .arg(vars[v].notation(), label).arg(topic.size())
                     : QStringLiteral("mqtt: variable %1 (label \"%2\"): the broker would refuse its topic %3")
                           .arg(vars[v].notation(), label, QString::fromUtf8(topic.left(200)));
        return false;
    }
    return true;
}

std::vector<Route> RequestDesk::routes()
{
    // Requests only as they are sent from now on: none of the retained ones
    // at subscribe (retain handling 2), and a live retained one keeps its
    // flag (retain as published) so that it can be refused.
    const int requestOptions = MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
    // The handler captures this, so the desk must live as long as the routes are in use. The set
    // row alone is a wildcard: handleSet() takes the variable's NAME from in.rest.
    auto row = [&](const QString& filter, const QString& subscription, bool wildcard,
                   void (RequestDesk::*handle)(const Incoming&)) {
        return Route{filter.toUtf8(), subscription.toUtf8(), requestOptions, wildcard,
                     [this, handle](const Incoming& in) { take(in, handle); }};
    };
    return {
        row(topics_.read, topics_.read, false, &RequestDesk::handleRead),
        row(topics_.setPrefix, topics_.setFilter, true, &RequestDesk::handleSet),
    };
}

void RequestDesk::take(const Incoming& in, void (RequestDesk::*handle)(const Incoming&))
{
    // An empty retained message clears a retained request: nothing to answer.
    if (in.retained && in.size == 0)
        return;
    {
        // m_ is released again before listM_ is taken. reload() takes m_ inside listM_, so holding
        // them the other way round here could deadlock.
        std::lock_guard<std::mutex> lock(m_);
        ++requests_;
    }
    std::lock_guard<std::mutex> list(listM_);
    (this->*handle)(in);
}

bool RequestDesk::reload(const GatewayConfig& next, std::shared_ptr<const ReadList> list,
                         const std::function<void(const std::vector<Withdrawn>&)>& withdraw, QString* why)
{
    // The new names are built and checked in a local table before anything is changed, so a false
    // return leaves the old list fully in service.
    NameTable names;
    if (!names.build(next.vars, why) || !checkTopics(next.vars, names, why))
        return false;
    std::lock_guard<std::mutex> lock(listM_);
    const QString again = QStringLiteral("the variable file was read again");
    std::vector<Withdrawn> withdrawn;
    {
        // Held for the whole scan, because finishResult() erases entries on another thread without
        // taking listM_.
        std::lock_guard<std::mutex> open(m_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            Open& o = *it;
            if (o.kind == Request::Write) {
                // o.var is an index into the old list, so vars_ may only be replaced after this
                // loop.
                const VarRef& was = vars_[o.var];
                // A write follows its NAME, not its position: if the variable moved from index 3
                // to 5 and is otherwise unchanged, the request stays open with o.var = 5.
                const int now = names.find(o.name);
                if (now < 0)
                    withdrawn.push_back({it.key(), QStringLiteral("%1: there is no %2 any more").arg(again, o.name)});
                else if (next.vars[now].type != was.type || next.vars[now].start != was.start ||
                         next.vars[now].count != was.count)
                    withdrawn.push_back({it.key(), QStringLiteral("%1: %2 is %3 now, no longer %4")
                                                       .arg(again, o.name, next.vars[now].notation(), was.notation())});
                else if (!sameMeaning(next.vars[now], was))
                    // Its words were made for the type, order and scaling it had.
                    withdrawn.push_back({it.key(), QStringLiteral("%1: %2 has another type, word order or scaling now")
                                                       .arg(again, o.name)});
                else
                    o.var = now;  // the same variable, at its place in the new list
            } else {
                // A read is tied to addresses rather than to a variable, so it stays open if one
                // variable of the new list covers it entirely. A read of 4 from 102 ends before
                // 106: it fits a variable of 6 from 100, but not one of 5.
                const VarRef& t = o.target;
                const bool inside = std::any_of(next.vars.begin(), next.vars.end(), [&](const VarRef& v) {
                    return v.type == t.type && t.start >= v.start && t.start + t.count <= v.start + v.count;
                });
                if (!inside)
                    withdrawn.push_back(
                        {it.key(), QStringLiteral("%1: %2 is not inside a polled variable any more").arg(again, o.request)});
            }
        }
    }
    vars_ = next.vars;
    writable_ = next.writable;
    names_ = names;
    // The withdrawn entries are still in open_ here; the scan only listed them. m_ is free, so the
    // callback may reach code that locks it, but listM_ is held and the callback must not enter
    // take() or reload().
    withdraw(withdrawn);
    handoff_.reload(std::move(list));
    return true;
}

bool RequestDesk::parseRequest(const Incoming& in, const std::function<bool(QString*)>& parse, ClientId* id,
                               QString* why) const
{
    // The retained and size tests come first, so parse never sees such a payload. Callers
    // therefore cannot rely on anything parse would have filled in when this returns false.
    bool parsed = false;
    if (in.retained) {
        // A dashboard's "retain" would have the broker hand it over again on
        // every start and reconnect, over whatever was written since.
        *why = kRetainedRefusal;
    } else if (in.size > std::size_t(kMaxRequestBytes)) {
        *why = QStringLiteral("payload of %1 bytes, more than %2").arg(qulonglong(in.size)).arg(kMaxRequestBytes);
    } else {
        parsed = parse(why);
    }
    // The refusal should still carry the sender's id, so it is looked for in the payload even
    // though the request as a whole was not accepted.
    if (!parsed)
        id->given = salvageId(in.payload, &id->text);
    return parsed;
}

// On false, refuse has been called exactly once and no entry is left in open_, so the caller only
// has to undo what it set up itself.
bool RequestDesk::handOver(Request q, const Open& o, const std::function<void(const QString&)>& refuse)
{
    if (handoff_.lineLost()) {
        refuse(QStringLiteral("the line is lost"));
        return false;
    }
    if (!submit(std::move(q), o)) {
        refuse(QStringLiteral("too many requests under way; try again"));
        return false;
    }
    return true;
}

void RequestDesk::answerNow(const QString& topic, const QByteArray& payload, const QByteArray& correlation)
{
    {
        // Locked for the counter alone; the recorder and the session are called without m_.
        std::lock_guard<std::mutex> lock(m_);
        ++refused_;
    }
    if (record_)
        record_(payload);
    session_.publishResult(topic, payload, correlation);
}

void RequestDesk::handleSet(const Incoming& in)
{
    const QString& name = in.rest;
    const QString resultTopic = topics_.result(name);
    // The index stays valid to the end of the method because take() holds listM_ around it.
    const int var = names_.find(name);
    Request req;
    ClientId id;
    QString why;
    const bool parsed = parseRequest(in, [&](QString* error) {
        // The name is tested first because the later branches index vars_ and writable_ with var,
        // which is -1 for an unknown name.
        if (var < 0)
            *error = QStringLiteral("no variable is named \"%1\"").arg(name);
        else if (std::strcmp(kDeviceTable[vars_[var].type].name, "X") == 0)
            *error = QStringLiteral("%1 is an input (X): inputs cannot be written").arg(name);
        else if (!writable_[var])
            *error = QStringLiteral("%1 is not writable").arg(name);
        else
            return parseSetPayload(in.payload, vars_[var], &req, &id, error);
        return false;
    }, &id, &why);
    const QString request = parsed ? writeNotation(req) : requestText(in.payload, in.size);
    auto refuse = [&](const QString& reason) {
        answerNow(resultTopic, resultPayload(Outcome::Refused, 0, reason, request, id), in.correlation);
    };
    // Only requests for a writable variable are ever remembered.
    const QString tag = in.retained || var < 0 || !writable_[var]
                            ? QString()
                            : RecentIds::tagOf(id.given, id.text, in.correlation);
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t token = 0;
    QByteArray again;  // the result a request with this id got before
    {
        std::lock_guard<std::mutex> lock(m_);
        // Each message on set takes a token, also one that turns out to be refused or a duplicate,
        // so the numbers of open requests can have gaps.
        token = nextToken_++;
        std::uint64_t first = 0;
        // This lookup comes before the refusals below, so a repeated id gets its first result even
        // if the request would now be turned down. Without a tag a request always counts as new.
        const RecentIds::Seen seen = tag.isEmpty() ? RecentIds::New : recent_.find(name, tag, now, &first, &again);
        if (seen != RecentIds::New)
            ++duplicates_;
        if (seen == RecentIds::Pending) {
            auto it = open_.find(first);
            // Sixteen duplicates can wait; the seventeenth is turned away. The entry can also be
            // gone while the id is still pending, because finishResult() erases it before it marks
            // the id as finished.
            if (it != open_.end() && it->waiters.size() < 16) {
                it->waiters.push_back(in.correlation);  // answered with the first one's result
                return;
            }
            // No room to wait: say so rather than write it again.
            again = resultPayload(Outcome::Refused, 0, QStringLiteral("a request with this id is under way"), request,
                                  id);
        }
    }
    // Published directly rather than through answerNow(): a repeat counts in duplicates_, not in
    // refused_, and is not given to the recorder.
    if (!again.isEmpty()) {
        session_.publishResult(resultTopic, again, in.correlation);
        return;
    }
    if (!parsed)
        return refuse(why);
    // Tested before the id is remembered, so this refusal leaves nothing in recent_ to undo.
    if (commMode_ != 2)
        return refuse(QStringLiteral("commMode %1 sends no writes to the PLC").arg(commMode_));
    if (!tag.isEmpty()) {
        // Carried out of the locked block because refuse() ends in answerNow(), which locks m_
        // itself. The test and begin() share one lock.
        bool room;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Forgetting an id early could write it twice: no new one instead.
            room = recent_.hasRoom(name, now);
            if (room)
                recent_.begin(name, tag, token);
        }
        if (!room)
            return refuse(QStringLiteral("too many recent requests for this variable"));
    }
    Open o;
    o.kind = Request::Write;
    o.var = var;
    o.tag = tag;
    o.name = name;
    o.request = request;
    o.id = id;
    o.correlation = in.correlation;
    // The same token went to recent_.begin(), which is how a later duplicate finds this request in
    // open_.
    req.tag = token;
    // Nothing will ever finish this id now. Left in recent_ it would stay pending, and a repeat
    // would be told that a request is under way.
    if (!handOver(std::move(req), o, refuse) && !tag.isEmpty()) {
        std::lock_guard<std::mutex> lock(m_);
        recent_.withdraw(name, tag);
    }
}

void RequestDesk::handleRead(const Incoming& in)
{
    Request req;
    ClientId id;
    QString why;
    const bool parsed = parseRequest(
        in, [&](QString* error) { return parseReadPayload(in.payload, vars_, &req, &id, error, &names_); }, &id, &why);
    auto refuse = [&](const QString& reason) {
        answerNow(topics_.readResult,
                  readResultPayload(Outcome::Refused, 0, reason, nullptr, nullptr, salvageAddress(in.payload), id),
                  in.correlation);
    };
    if (!parsed)
        return refuse(why);
    // No tag is set, so finishResult() leaves recent_ alone and a read sent twice is carried out
    // twice.
    Open o;
    o.kind = Request::Read;
    o.request = req.notation();
    o.id = id;
    o.correlation = in.correlation;
    // Kept for two uses: reload() tests it against the new list, and finishResult() needs it to
    // describe the values.
    o.target = req.target;
    {
        std::lock_guard<std::mutex> lock(m_);
        req.tag = nextToken_++;
    }
    handOver(std::move(req), o, refuse);
}

bool RequestDesk::submit(Request q, const Open& o)
{
    // Copied now, because q is moved away before the token is needed again.
    const std::uint64_t token = q.tag;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Entered before the handoff, since the result may arrive on the publishing thread before
        // submit() returns; finishResult() would find no entry and drop it.
        open_.insert(token, o);
    }
    if (!handoff_.submit(std::move(q))) {
        std::lock_guard<std::mutex> lock(m_);
        open_.remove(token);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_);
    ++submitted_;
    return true;
}

// --- on the publishing thread ------------------------------------------------------

void RequestDesk::finishResult(const RequestResult& r)
{
    Open o;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = open_.find(r.request.tag);
        // An unknown tag is ignored, so a second result for the same request publishes nothing.
        if (it == open_.end())
            return;
        // Copied and erased under one lock: no duplicate can join the waiters afterwards, so the
        // copy holds all that need an answer.
        o = *it;
        open_.erase(it);
    }
    QByteArray payload;
    QString topic;
    if (o.kind == Request::Read) {
        topic = topics_.readResult;
        payload = readResultPayload(r.outcome, r.endCode, r.reason, &o.target, &r.values, o.request, o.id);
    } else {
        topic = topics_.result(o.name);
        payload = resultPayload(r.outcome, r.endCode, r.reason, o.request, o.id);
    }
    // Stored before it is published, so a duplicate arriving from here on is answered with this
    // same payload.
    if (!o.tag.isEmpty()) {
        std::lock_guard<std::mutex> lock(m_);
        recent_.finish(o.name, o.tag, payload, std::chrono::steady_clock::now());  // the name it was remembered under
    }
    if (record_)
        record_(payload);
    session_.publishResult(topic, payload, o.correlation);
    // Waiters get the first request's payload unchanged, its id included; only the correlation
    // data is their own.
    for (const QByteArray& c : o.waiters)
        session_.publishResult(topic, payload, c);
}

void RequestDesk::addTo(GatewayCounters* c) const
{
    // One lock for all four, so they belong to the same moment. The fields are set, not added to.
    std::lock_guard<std::mutex> lock(m_);
    c->requests = requests_;
    c->submitted = submitted_;
    c->refused = refused_;
    c->duplicates = duplicates_;
}

}  // namespace mqtt
}  // namespace host
