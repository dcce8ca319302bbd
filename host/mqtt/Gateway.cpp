#include "mqtt/Gateway.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {
namespace mqtt {

namespace {

constexpr int kKeepAliveS = 30;
constexpr int kFirstBackoffMs = 500;
constexpr int kMaxBackoffMs = 10000;
// Values handed to libmosquitto and not yet written out: past this the
// publisher waits for the socket and the changes wait in the hand-off.
constexpr long long kValueWindow = 2000;
// Packets the broker may send us; larger ones it drops. Between this and
// kMaxRequestBytes a request is answered with a refusal.
constexpr int kMaxIncomingPacket = 256 * 1024;

std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

std::once_flag g_libInit;

// libmosquitto's messages end with a full stop; ours go on after them.
QString errorText(int rc)
{
    QString t = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                     : QString::fromLatin1(mosquitto_strerror(rc));
    if (t.endsWith(QLatin1Char('.')))
        t.chop(1);
    return t;
}

QString requestText(const QByteArray& payload, std::size_t size)
{
    if (size > std::size_t(kMaxRequestBytes))
        return QStringLiteral("(%1 bytes)").arg(qulonglong(size));
    QString t = QString::fromUtf8(payload.left(200)).simplified();
    return payload.size() > 200 ? t + QStringLiteral("...") : t;
}

// A word variable with a deadband is published again only when one of its
// words moved further than that from what was last published.
bool withinDeadband(const VarRef& v, const QByteArray& before, const QByteArray& now)
{
    if (v.deadband <= 0 || isBitDevice(v.type) || before.size() != now.size())
        return false;
    const bool asSigned = v.format == ValueFormat::Signed;
    for (int k = 0; 2 * k + 1 < now.size(); ++k) {
        const int a = int(std::uint8_t(before[2 * k]) | std::uint8_t(before[2 * k + 1]) << 8);
        const int b = int(std::uint8_t(now[2 * k]) | std::uint8_t(now[2 * k + 1]) << 8);
        const int d = asSigned ? int(std::int16_t(a)) - int(std::int16_t(b)) : a - b;
        if (d > v.deadband || -d > v.deadband)
            return false;
    }
    return true;
}

}  // namespace

Gateway::Gateway(GatewayConfig cfg, Handoff& handoff, ImageReader reader, Logger logger)
    : cfg_(std::move(cfg)), handoff_(handoff), reader_(std::move(reader)), logger_(std::move(logger)),
      topics_(cfg_.prefix)
{
}

Gateway::~Gateway()
{
    stop();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool Gateway::start(QString* error)
{
    if (!parseBrokerUrl(cfg_.settings.url, &broker_, error))
        return false;
    if (!names_.build(cfg_.vars, error))
        return false;
    if (!cfg_.settings.passwordFile.isEmpty()) {
        if (!readPasswordFile(cfg_.settings.passwordFile, &password_, error))
            return false;
        const QFileInfo fi(cfg_.settings.passwordFile);
        if (fi.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            logger_(QStringLiteral("mqtt: %1 can be read by others than its owner; chmod 600 it")
                        .arg(cfg_.settings.passwordFile));
    }
    const int n = cfg_.vars.size();
    for (int v = 0; v < n; ++v)
        valueTopics_.push_back(topics_.value(names_.name(v)).toUtf8());
    statusTopic_ = topics_.status.toUtf8();
    metricsTopic_ = topics_.metrics.toUtf8();
    current_.assign(std::size_t(n), VarState());
    dirty_.assign(std::size_t(n), 0);
    force_.assign(std::size_t(n), 0);
    dirtyList_.reserve(std::size_t(n));
    lastRaw_.assign(std::size_t(n), QByteArray());
    lastState_.assign(std::size_t(n), VarState());
    everPublished_.assign(std::size_t(n), 0);

    buildRuns();
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    // A clean session: writes sent while the gateway was away are not
    // replayed minutes later; a client without a result sends again with the
    // same id, and the id keeps it from being written twice.
    mosq_ = mosquitto_new(cfg_.clientId.toUtf8().constData(), true, this);
    if (!mosq_) {
        *error = QStringLiteral("mqtt: cannot create the client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, &Gateway::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &Gateway::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &Gateway::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &Gateway::onMessage);
    if (!cfg_.settings.user.isEmpty() &&
        mosquitto_username_pw_set(mosq_, cfg_.settings.user.toUtf8().constData(),
                                  password_.isEmpty() ? nullptr : password_.constData()) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("mqtt: the user name is not valid UTF-8");
        return false;
    }
    if (broker_.tls) {
        const QByteArray ca = cfg_.settings.caFile.toLocal8Bit(), cert = cfg_.settings.certFile.toLocal8Bit(),
                         key = cfg_.settings.keyFile.toLocal8Bit();
        const int rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(),
                                         ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                         cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("mqtt: TLS set-up failed: %1").arg(QLatin1String(mosquitto_strerror(rc)));
            return false;
        }
    }
    static const char offline[] = "offline";
    if (mosquitto_will_set_v5(mosq_, statusTopic_.constData(), int(sizeof offline - 1), offline, 1, true, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("mqtt: the status topic %1 is not valid").arg(topics_.status);
        return false;
    }
    network_ = std::thread([this] { networkMain(); });
    publishing_ = std::thread([this] { publishingMain(); });
    logger_(QStringLiteral("mqtt: gateway for %1:%2%3 as \"%4\", topics under %5/")
                .arg(broker_.host)
                .arg(broker_.port)
                .arg(broker_.tls ? QStringLiteral(" (TLS)") : QString(), cfg_.clientId, cfg_.prefix));
    return true;
}

// Variables that lie next to each other or overlap are read from the image
// as one run: a block of 64 one-word variables costs one GetRegisterData a
// round instead of 64 (and as many turns of the image's lock beside the loop).
void Gateway::buildRuns()
{
    constexpr long long kMaxRun = 1024;
    const int n = cfg_.vars.size();
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v)
        order[std::size_t(v)] = v;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const VarRef &x = cfg_.vars[a], &y = cfg_.vars[b];
        return x.type != y.type ? x.type < y.type : x.start < y.start;
    });
    runOf_.assign(std::size_t(n), 0);
    offsetOf_.assign(std::size_t(n), 0);
    runs_.clear();
    long long runEnd = 0;
    for (int v : order) {
        const VarRef& ref = cfg_.vars[v];
        const long long end = ref.start + (long long)ref.count;
        const bool joins = !runs_.empty() && runs_.back().type == ref.type && ref.start <= runEnd &&
                           std::max(end, runEnd) - runs_.back().start <= kMaxRun;
        if (!joins) {
            VarRef run;
            run.type = ref.type;
            run.start = ref.start;
            run.addrText = addressText(ref.type, ref.start);
            run.count = ref.count;
            runs_.push_back(run);
            runEnd = end;
        } else if (end > runEnd) {
            runEnd = end;
            runs_.back().count = int(runEnd - runs_.back().start);
        }
        runOf_[std::size_t(v)] = int(runs_.size()) - 1;
        offsetOf_[std::size_t(v)] = int(ref.start - runs_.back().start) * (isBitDevice(ref.type) ? 1 : 2);
    }
    runRaw_.assign(runs_.size(), QByteArray());
    runRound_.assign(runs_.size(), 0);
}

void Gateway::stop()
{
    if (!network_.joinable())
        return;
    stopping_ = true;
    handoff_.wake();
    if (publishing_.joinable())
        publishing_.join();
    if (connected_) {
        // Said plainly on a clean stop; the will says it for us otherwise.
        int mid = 0;
        offlineAcked_ = false;
        if (mosquitto_publish_v5(mosq_, &mid, statusTopic_.constData(), 7, "offline", 1, true, nullptr) ==
            MOSQ_ERR_SUCCESS) {
            offlineMid_ = mid;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!offlineAcked_ && connected_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        disconnecting_ = true;
        mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The network thread sends the DISCONNECT and leaves its loop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (networkLooping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    networkStop_ = true;
    sleepCv_.notify_all();
    network_.join();
}

long long Gateway::reconnects() const
{
    std::lock_guard<std::mutex> lock(m_);
    return std::max(0LL, counters_.connects - 1);
}

GatewayCounters Gateway::counters() const
{
    std::lock_guard<std::mutex> lock(m_);
    return counters_;
}

void Gateway::sleepFor(int ms)
{
    std::unique_lock<std::mutex> lock(sleepM_);
    sleepCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return networkStop_.load(); });
}

// --- the network thread ------------------------------------------------------------

void Gateway::networkMain()
{
    int backoffMs = kFirstBackoffMs;
    QString lastFailure;
    const QByteArray host = broker_.host.toUtf8();
    while (!networkStop_ && !disconnecting_) {
        // Asynchronous: an unreachable broker cannot hold up a stop.
        const int rc = mosquitto_connect_bind_async(mosq_, host.constData(), broker_.port, kKeepAliveS, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            networkLooping_ = true;
            int lrc = MOSQ_ERR_SUCCESS;
            while (!networkStop_ && (lrc = mosquitto_loop(mosq_, 100, 1)) == MOSQ_ERR_SUCCESS)
                if (connected_)
                    backoffMs = kFirstBackoffMs;
            networkLooping_ = false;
            connected_ = false;
            const bool was = sessionUp_.exchange(false);
            if (networkStop_ || disconnecting_)
                break;
            const QString why = errorText(lrc);
            if (was)
                logger_(QStringLiteral("mqtt: connection to the broker lost (%1); trying again").arg(why));
            else if (why != lastFailure)
                logger_(QStringLiteral("mqtt: cannot reach %1:%2: %3; trying again with backoff")
                            .arg(broker_.host).arg(broker_.port).arg(why));
            lastFailure = why;
        } else {
            const QString why = errorText(rc);
            // Once per kind of failure, not once per try.
            if (why != lastFailure)
                logger_(QStringLiteral("mqtt: cannot reach %1:%2: %3; trying again with backoff")
                            .arg(broker_.host).arg(broker_.port).arg(why));
            lastFailure = why;
        }
        sleepFor(backoffMs);
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
    }
}

void Gateway::onConnect(struct mosquitto* m, void* obj, int rc, int, const mqtt5__property*)
{
    Gateway* g = static_cast<Gateway*>(obj);
    if (rc != 0) {
        g->logger_(QStringLiteral("mqtt: the broker refused the connection: %1")
                       .arg(QLatin1String(mosquitto_reason_string(rc))));
        return;
    }
    const QByteArray setFilter = g->topics_.setFilter.toUtf8(), read = g->topics_.read.toUtf8();
    mosquitto_subscribe_v5(m, nullptr, setFilter.constData(), 1, 0, nullptr);
    mosquitto_subscribe_v5(m, nullptr, read.constData(), 1, 0, nullptr);
    mosquitto_publish_v5(m, nullptr, g->statusTopic_.constData(), 6, "online", 1, true, nullptr);
    long long connects;
    {
        std::lock_guard<std::mutex> lock(g->m_);
        connects = ++g->counters_.connects;
    }
    g->inFlight_ = 0;
    g->connected_ = true;
    g->sessionUp_ = true;
    g->republish_ = true;
    g->handoff_.wake();
    g->logger_(connects == 1 ? QStringLiteral("mqtt: connected; status online")
                             : QStringLiteral("mqtt: connected again (reconnect %1); publishing every value")
                                   .arg(connects - 1));
}

void Gateway::onDisconnect(struct mosquitto*, void* obj, int, const mqtt5__property*)
{
    static_cast<Gateway*>(obj)->connected_ = false;
}

void Gateway::onPublish(struct mosquitto*, void* obj, int mid, int, const mqtt5__property*)
{
    Gateway* g = static_cast<Gateway*>(obj);
    if (mid == g->offlineMid_)
        g->offlineAcked_ = true;
    // After a reconnect libmosquitto may report messages of the old
    // connection: never below zero.
    if (g->inFlight_.fetch_sub(1) <= 0)
        g->inFlight_ = 0;
}

void Gateway::onMessage(struct mosquitto*, void* obj, const mosquitto_message* msg, const mqtt5__property* props)
{
    Gateway* g = static_cast<Gateway*>(obj);
    QByteArray correlation;
    void* data = nullptr;
    std::uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        correlation = QByteArray(static_cast<const char*>(data), len);
        std::free(data);
    }
    const std::size_t size = msg->payloadlen > 0 ? std::size_t(msg->payloadlen) : 0;
    // An oversized payload is refused unread: not even copied.
    const QByteArray payload = size <= std::size_t(kMaxRequestBytes)
                                   ? QByteArray(static_cast<const char*>(msg->payload), int(size))
                                   : QByteArray();
    const QString topic = QString::fromUtf8(msg->topic);
    {
        std::lock_guard<std::mutex> lock(g->m_);
        ++g->counters_.requests;
    }
    if (topic == g->topics_.read)
        g->handleRead(payload, size, correlation);
    else if (topic.startsWith(g->topics_.setPrefix))
        g->handleSet(topic.mid(g->topics_.setPrefix.size()), payload, size, correlation);
}

void Gateway::answerNow(const QString& topic, const QString& key, const QByteArray& payload,
                        const QByteArray& correlation)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        ++counters_.refused;
        if (!key.isEmpty())
            recent_.finish(key, payload);
    }
    publishResult(Outgoing{topic, payload, correlation});
}

void Gateway::handleSet(const QString& name, const QByteArray& payload, std::size_t size,
                        const QByteArray& correlation)
{
    const QString resultTopic = topics_.result(name);
    const int var = names_.find(name);
    SetRequest req;
    QString why;
    bool parsed = false;
    if (size > std::size_t(kMaxRequestBytes)) {
        why = QStringLiteral("payload of %1 bytes, more than %2").arg(qulonglong(size)).arg(kMaxRequestBytes);
    } else if (var < 0) {
        why = QStringLiteral("no variable is named \"%1\"").arg(name);
        req.hasId = salvageId(payload, &req.id);
    } else {
        parsed = parseSetPayload(payload, cfg_.vars[var], &req, &why);
        if (!parsed)
            req.hasId = salvageId(payload, &req.id);
    }
    const QString key = RecentIds::keyOf(name, req.hasId, req.id, correlation);
    const QString request = parsed ? req.write.notation() : requestText(payload, size);

    std::uint64_t token = 0;
    QByteArray again;  // the result a request with this key got before
    {
        std::lock_guard<std::mutex> lock(m_);
        token = nextToken_++;
        std::uint64_t first = 0;
        const RecentIds::Seen seen = key.isEmpty() ? RecentIds::New
                                                   : recent_.check(key, std::chrono::steady_clock::now(), token,
                                                                   &first, &again);
        if (seen != RecentIds::New)
            ++counters_.duplicates;
        if (seen == RecentIds::Pending) {
            auto it = open_.find(first);
            if (it != open_.end() && it->waiters.size() < 16) {
                it->waiters.push_back(correlation);  // answered with the first one's result
                return;
            }
            // No room to wait: say so rather than write it again.
            again = resultPayload(Outcome::Refused, QStringLiteral("a request with this id is under way"), request,
                                  req.hasId, req.id);
        }
    }
    if (!again.isEmpty()) {
        publishResult(Outgoing{resultTopic, again, correlation});
        return;
    }
    auto refuse = [&](const QString& reason) {
        answerNow(resultTopic, key, resultPayload(Outcome::Refused, reason, request, req.hasId, req.id), correlation);
    };
    if (!parsed)
        return refuse(why);
    if (!cfg_.writable[var])
        return refuse(QStringLiteral("%1 is not writable").arg(name));
    if (cfg_.commMode != 2)
        return refuse(QStringLiteral("commMode %1 sends no writes to the PLC").arg(cfg_.commMode));
    if (handoff_.lineLost())
        return refuse(QStringLiteral("the line is lost"));
    Open o;
    o.kind = Command::Write;
    o.var = var;
    o.key = key;
    o.request = request;
    o.id = req.id;
    o.hasId = req.hasId;
    o.correlation = correlation;
    Command c;
    c.kind = Command::Write;
    c.token = token;
    c.write = req.write;
    if (!submit(std::move(c), o))
        return refuse(QStringLiteral("too many requests under way; try again"));
}

void Gateway::handleRead(const QByteArray& payload, std::size_t size, const QByteArray& correlation)
{
    ReadRequest req;
    QString why;
    bool parsed = false;
    if (size > std::size_t(kMaxRequestBytes)) {
        why = QStringLiteral("payload of %1 bytes, more than %2").arg(qulonglong(size)).arg(kMaxRequestBytes);
    } else {
        parsed = parseReadPayload(payload, cfg_.vars, &req, &why);
        if (!parsed)
            req.hasId = salvageId(payload, &req.id);
    }
    auto refuse = [&](const QString& reason) {
        answerNow(topics_.readResult, QString(),
                  readResultPayload(Outcome::Refused, reason, nullptr, nullptr, requestText(payload, size), req.hasId,
                                    req.id),
                  correlation);
    };
    if (!parsed)
        return refuse(why);
    if (handoff_.lineLost())
        return refuse(QStringLiteral("the line is lost"));
    Open o;
    o.kind = Command::Read;
    o.request = req.target.notation();
    o.id = req.id;
    o.hasId = req.hasId;
    o.correlation = correlation;
    o.target = req.target;
    Command c;
    c.kind = Command::Read;
    c.target = req.target;
    {
        std::lock_guard<std::mutex> lock(m_);
        c.token = nextToken_++;
    }
    if (!submit(std::move(c), o))
        return refuse(QStringLiteral("too many requests under way; try again"));
}

bool Gateway::submit(Command c, const Open& o)
{
    const std::uint64_t token = c.token;
    {
        std::lock_guard<std::mutex> lock(m_);
        open_.insert(token, o);
    }
    if (!handoff_.submit(std::move(c))) {
        std::lock_guard<std::mutex> lock(m_);
        open_.remove(token);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_);
    ++counters_.submitted;
    return true;
}

bool Gateway::publishResult(const Outgoing& o)
{
    mosquitto_property* props = nullptr;
    if (!o.correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, o.correlation.constData(),
                                      std::uint16_t(o.correlation.size()));
    const QByteArray topic = o.topic.toUtf8();
    const int rc = connected_ ? mosquitto_publish_v5(mosq_, nullptr, topic.constData(), o.payload.size(),
                                                     o.payload.constData(), 1, false, props)
                              : MOSQ_ERR_NO_CONN;
    if (rc == MOSQ_ERR_SUCCESS)
        ++inFlight_;
    mosquitto_property_free_all(&props);
    std::lock_guard<std::mutex> lock(m_);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++counters_.results;
        return true;
    }
    // Kept for the reconnect; bounded, as every open request has one result.
    if (waitingResults_.size() < 4096)
        waitingResults_.push_back(o);
    return false;
}

// --- the publishing thread ---------------------------------------------------------

void Gateway::finishResult(const CommandResult& r)
{
    Open o;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = open_.find(r.token);
        if (it == open_.end())
            return;
        o = *it;
        open_.erase(it);
    }
    QByteArray payload;
    QString topic;
    if (o.kind == Command::Read) {
        topic = topics_.readResult;
        payload = readResultPayload(r.outcome, r.detail, &o.target, &r.raw, o.request, o.hasId, o.id);
    } else {
        topic = topics_.result(names_.name(o.var));
        payload = resultPayload(r.outcome, r.detail, o.request, o.hasId, o.id);
    }
    if (!o.key.isEmpty()) {
        std::lock_guard<std::mutex> lock(m_);
        recent_.finish(o.key, payload);
    }
    publishResult(Outgoing{topic, payload, o.correlation});
    for (const QByteArray& c : o.waiters)
        publishResult(Outgoing{topic, payload, c});
}

bool Gateway::publishValue(int var, bool force)
{
    const std::size_t v = std::size_t(var);
    const VarState& s = current_[v];
    if (!s.settled)
        return true;  // not read yet: nothing true to say
    const VarRef& ref = cfg_.vars[var];
    scratch_.resize(0);
    if (s.everGood) {
        // The run of devices it lies in, read once a round for all of its variables.
        const std::size_t r = std::size_t(runOf_[v]);
        if (runRound_[r] != round_) {
            runRaw_[r].resize(0);
            reader_(runs_[r], &runRaw_[r]);
            runRound_[r] = round_;
        }
        const int width = isBitDevice(ref.type) ? 1 : 2;
        scratch_ = runRaw_[r].mid(offsetOf_[v], ref.count * width);
    }
    const VarState& last = lastState_[v];
    if (!force && everPublished_[v] && last.quality == s.quality && last.everGood == s.everGood &&
        last.endCode == s.endCode &&
        (lastRaw_[v] == scratch_ || withinDeadband(ref, lastRaw_[v], scratch_)))
        return true;
    const QByteArray payload = valuePayload(ref, cfg_.writable[var], scratch_, s.everGood, s.quality, s.lastGoodUs,
                                            s.endCode);
    const QByteArray& topic = valueTopics_[v];
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.constData(), payload.size(), payload.constData(),
                                        cfg_.settings.qos, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    ++inFlight_;
    lastRaw_[v] = scratch_;
    lastState_[v] = s;
    everPublished_[v] = 1;
    std::lock_guard<std::mutex> lock(m_);
    ++counters_.values;
    return true;
}

void Gateway::publishValues(bool everything)
{
    if (everything) {
        for (std::size_t v = 0; v < dirty_.size(); ++v) {
            force_[v] = 1;
            if (!dirty_[v]) {
                dirty_[v] = 1;
                dirtyList_.push_back(int(v));
            }
        }
    }
    ++round_;
    std::size_t done = 0;
    for (; done < dirtyList_.size(); ++done) {
        if (inFlight_ >= kValueWindow || !connected_)
            break;
        const int v = dirtyList_[done];
        if (!publishValue(v, force_[std::size_t(v)]))
            break;
        dirty_[std::size_t(v)] = 0;
        force_[std::size_t(v)] = 0;
    }
    dirtyList_.erase(dirtyList_.begin(), dirtyList_.begin() + long(done));
}

void Gateway::publishingMain()
{
    using Clock = std::chrono::steady_clock;
    const auto metricsPeriod = std::chrono::seconds(std::max(1, cfg_.settings.metricsS));
    Clock::time_point nextMetrics = Clock::now() + metricsPeriod;
    Clock::time_point lastWork{};
    for (bool last = false; !last;) {
        // With a backlog (the socket is full), look again soon.
        const Clock::time_point deadline =
            dirtyList_.empty() ? std::min(nextMetrics, Clock::now() + std::chrono::milliseconds(500))
                               : Clock::now() + std::chrono::milliseconds(2);
        // Busy in the last few milliseconds: nap and look again; quiet: sleep
        // until the loop has something.
        handoff_.wait(deadline, Clock::now() - lastWork < std::chrono::milliseconds(2));
        // On a stop, one more round: the results of the run's last requests.
        last = stopping_;
        handoff_.take(&work_);
        if (!work_.vars.empty() || !work_.results.empty())
            lastWork = Clock::now();
        for (std::size_t i = 0; i < work_.vars.size(); ++i) {
            const std::size_t v = std::size_t(work_.vars[i]);
            current_[v] = work_.states[i];
            if (!dirty_[v]) {
                dirty_[v] = 1;
                dirtyList_.push_back(int(v));
            }
        }
        for (const CommandResult& r : work_.results)
            finishResult(r);
        if (!connected_)
            continue;
        std::vector<Outgoing> waiting;
        {
            std::lock_guard<std::mutex> lock(m_);
            waiting.swap(waitingResults_);
        }
        for (const Outgoing& o : waiting)
            publishResult(o);
        publishValues(republish_.exchange(false));
        const Clock::time_point now = Clock::now();
        if (now >= nextMetrics) {
            nextMetrics = now + metricsPeriod;
            const QByteArray m = metricsPayload(work_.metrics, reconnects(), wallUs());
            if (mosquitto_publish_v5(mosq_, nullptr, metricsTopic_.constData(), m.size(), m.constData(), 0, true,
                                     nullptr) == MOSQ_ERR_SUCCESS)
                ++inFlight_;
        }
    }
}

}  // namespace mqtt
}  // namespace host
