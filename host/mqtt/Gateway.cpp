#include "mqtt/Gateway.h"

#include "mqtt/Tls.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QDateTime>
#include <QFileInfo>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
// How long the echo of a connection may take to come back before its
// absence is said.
constexpr auto kEchoWait = std::chrono::seconds(5);

const QString kRetainedRefusal =
    QStringLiteral("retained requests are not carried out; clear it with an empty retained message");

std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

std::once_flag g_libInit;

long long threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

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

std::shared_ptr<ReadList> readListOf(const GatewayConfig& c)
{
    auto list = std::make_shared<ReadList>();
    list->vars = c.vars;
    list->writable = c.writable;
    list->blocks = c.blocks;
    list->blockVars = c.blockVars;
    list->multiStation = c.multiStation;
    return list;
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
    statusTopic_ = topics_.status.toUtf8();
    metricsTopic_ = topics_.metrics.toUtf8();
    echoTopic_ = topics_.echo.toUtf8();
    heartbeatTopic_ = topics_.heartbeat.toUtf8();
    buildRoutes();
    if (!checkTopics(cfg_, names_, error))
        return false;
    auto list = readListOf(cfg_);
    scratch_.reserve(4096);
    payload_.reserve(4096);
    follow(std::move(list));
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
        if (!checkClientCertificate(cfg_.settings.certFile, cfg_.settings.keyFile, error))
            return false;
    }
    static const char offline[] = "offline";
    if (mosquitto_will_set_v5(mosq_, statusTopic_.constData(), int(sizeof offline - 1), offline, 1, true, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("mqtt: the status topic %1 is not valid").arg(topics_.status);
        return false;
    }
    startedBy_ = pthread_self();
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
    const int n = pub_->vars.size();
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v)
        order[std::size_t(v)] = v;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const VarRef &x = pub_->vars[a], &y = pub_->vars[b];
        return x.type != y.type ? x.type < y.type : x.start < y.start;
    });
    runOf_.assign(std::size_t(n), 0);
    offsetOf_.assign(std::size_t(n), 0);
    runs_.clear();
    long long runEnd = 0;
    for (int v : order) {
        const VarRef& ref = pub_->vars[v];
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
    for (std::size_t r = 0; r < runs_.size(); ++r)
        runRaw_[r].reserve(runs_[r].count * (isBitDevice(runs_[r].type) ? 1 : 2));
    runRound_.assign(runs_.size(), 0);
}

// Every topic a variable gives must be one libmosquitto sends: a topic it
// refuses would be refused at every try, and the operator would never know.
bool Gateway::checkTopics(const GatewayConfig& c, const NameTable& names, QString* error) const
{
    for (int v = 0; v < c.vars.size(); ++v) {
        // result/ is the longest of a variable's topics.
        const QByteArray topic = topics_.result(names.name(v)).toUtf8();
        const bool ok = topic.size() <= 65535 &&
                        mosquitto_validate_utf8(topic.constData(), topic.size()) == MOSQ_ERR_SUCCESS &&
                        mosquitto_pub_topic_check2(topic.constData(), std::size_t(topic.size())) == MOSQ_ERR_SUCCESS;
        if (ok)
            continue;
        const QString label = c.vars[v].label.left(40);
        *error = topic.size() > 65535
                     ? QStringLiteral("mqtt: variable %1 (label \"%2...\"): its topics would be %3 bytes long, more "
                                      "than the 65,535 an MQTT topic holds; give it a shorter label")
                           .arg(c.vars[v].notation(), label).arg(topic.size())
                     : QStringLiteral("mqtt: variable %1 (label \"%2\"): the broker would refuse its topic %3")
                           .arg(c.vars[v].notation(), label, QString::fromUtf8(topic.left(200)));
        return false;
    }
    return true;
}

// The publishing thread takes a new read list: what it knew of a variable is
// kept when its NAME and devices stay; the topic of one that is gone, or
// now names other devices, is cleared (an empty retained message), and the
// variable is published anew when it is next read.
void Gateway::follow(std::shared_ptr<const ReadList> next)
{
    NameTable names;
    QString ignored;
    names.build(next->vars, &ignored);  // checked by start() or reload()
    const int n = next->vars.size();
    std::vector<QByteArray> lastRaw(static_cast<std::size_t>(n)), topics(static_cast<std::size_t>(n));
    std::vector<VarState> lastState(static_cast<std::size_t>(n));
    std::vector<char> ever(static_cast<std::size_t>(n), 0), force(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> changed(static_cast<std::size_t>(n), 0);
    std::vector<ValueShape> shapes(static_cast<std::size_t>(n));
    // The blocks, and which of them each variable is read in.
    blockDefs_ = next->blocks;
    blockVars_ = next->blockVars;
    blockVars_.resize(blockDefs_.size());
    blockStates_.assign(blockDefs_.size(), VarState());
    varStates_.assign(std::size_t(n), VarState());
    readUs_.assign(std::size_t(n), 0);
    blocksOfVar_.assign(std::size_t(n), {});
    covered_.assign(std::size_t(n), 0);
    blockKeys_.clear();
    for (std::size_t b = 0; b < blockDefs_.size(); ++b) {
        blockKeys_ << blockName(blockDefs_[b], next->multiStation);
        const BlockDef& d = blockDefs_[b];
        const long long first = d.start, end = d.start + (isBitDevice(d.type) ? 8LL * d.count : d.count);
        for (int v : blockVars_[b]) {
            const VarRef& ref = next->vars[v];
            blocksOfVar_[std::size_t(v)].push_back(int(b));
            covered_[std::size_t(v)] += std::max(0LL, std::min<long long>(ref.start + ref.count, end) -
                                                          std::max<long long>(ref.start, first));
        }
    }
    for (int v = 0; v < n; ++v) {
        shapes[std::size_t(v)] = valueShape(next->vars[v], next->writable[v], blockKeysOf(v), topics_.status);
        topics[std::size_t(v)] = topics_.value(names.name(v)).toUtf8();
    }
    if (pub_) {
        auto sameDevices = [](const VarRef& a, const VarRef& b) {
            return a.type == b.type && a.start == b.start && a.count == b.count;
        };
        for (int old = 0; old < pub_->vars.size(); ++old) {
            const std::size_t o = std::size_t(old);
            const int now = names.find(pubNames_.name(old));
            if (now < 0 || !sameDevices(pub_->vars[old], next->vars[now])) {
                if (everPublished_[o])
                    clears_.push_back(valueTopics_[o]);
                continue;
            }
            const std::size_t v = std::size_t(now);
            lastRaw[v] = lastRaw_[o];
            lastState[v] = lastState_[o];
            ever[v] = everPublished_[o];
            changed[v] = changedUs_[o];
            // Its format, label, writability or blocks changed: said again.
            force[v] = shapes[v].head != shapes_[o].head || shapes[v].mid != shapes_[o].mid ||
                       shapes[v].tail != shapes_[o].tail;
        }
    }
    pub_ = std::move(next);
    pubNames_ = names;
    shapes_ = std::move(shapes);
    valueTopics_ = std::move(topics);
    lastRaw_ = std::move(lastRaw);
    lastState_ = std::move(lastState);
    everPublished_ = std::move(ever);
    changedUs_ = std::move(changed);
    force_ = std::move(force);
    dirty_.assign(std::size_t(n), 0);
    dirtyList_.clear();
    dirtyList_.reserve(std::size_t(n));
    unpublishable_.assign(std::size_t(n), 0);
    buildRuns();
}

bool Gateway::reload(const GatewayConfig& next, const std::function<void(const std::vector<Withdrawn>&)>& withdraw,
                     QString* why)
{
    NameTable names;
    if (!names.build(next.vars, why) || !checkTopics(next, names, why))
        return false;
    auto list = readListOf(next);
    std::lock_guard<std::mutex> lock(listM_);
    const QString again = QStringLiteral("the variable file was read again");
    std::vector<Withdrawn> withdrawn;
    {
        std::lock_guard<std::mutex> open(m_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            Open& o = *it;
            if (o.kind == Request::Write) {
                const VarRef& was = cfg_.vars[o.var];
                const int now = names.find(o.name);
                if (now < 0)
                    withdrawn.push_back({it.key(), QStringLiteral("%1: there is no %2 any more").arg(again, o.name)});
                else if (next.vars[now].type != was.type || next.vars[now].start != was.start ||
                         next.vars[now].count != was.count)
                    withdrawn.push_back({it.key(), QStringLiteral("%1: %2 is %3 now, no longer %4")
                                                       .arg(again, o.name, next.vars[now].notation(), was.notation())});
                else
                    o.var = now;  // the same variable, at its place in the new list
            } else {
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
    cfg_.vars = next.vars;
    cfg_.writable = next.writable;
    names_ = names;
    withdraw(withdrawn);
    handoff_.reload(std::move(list));
    return true;
}

// Clears first, before any value: a moved variable's new value must come
// after the empty message that clears its old one.
bool Gateway::publishClears()
{
    std::size_t done = 0;
    for (; done < clears_.size(); ++done) {
        if (inFlight_ >= kValueWindow || !connected_)
            break;
        const int rc = mosquitto_publish_v5(mosq_, nullptr, clears_[done].constData(), 0, nullptr, cfg_.settings.qos,
                                            true, nullptr);
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_CONN_LOST)
            break;
        if (rc == MOSQ_ERR_SUCCESS)
            ++inFlight_;
    }
    clears_.erase(clears_.begin(), clears_.begin() + long(done));
    return clears_.empty();
}

void Gateway::markBlock(int block)
{
    // A steady good read hands over no variable's state: the block's time is
    // when their values were read.
    const std::int64_t at = blockStates_[std::size_t(block)].atUs;
    for (int v : blockVars_[std::size_t(block)]) {
        readUs_[std::size_t(v)] = std::max(readUs_[std::size_t(v)], at);
        markVar(v);
    }
}

void Gateway::markVar(int v)
{
    if (!dirty_[std::size_t(v)]) {
        dirty_[std::size_t(v)] = 1;
        dirtyList_.push_back(v);
    }
}

QStringList Gateway::blockKeysOf(int var) const
{
    QStringList keys;
    for (int b : blocksOfVar_[std::size_t(var)])
        keys << blockKeys_[b];
    return keys;
}

// A block the plan did not foresee (the driver cut the list otherwise): the
// variables it holds learn of it, once.
void Gateway::learnBlock(const BlockDef& d)
{
    const int index = int(blockDefs_.size());
    blockDefs_.push_back(d);
    blockStates_.push_back(VarState());
    blockVars_.emplace_back();
    blockKeys_ << blockName(d, pub_->multiStation);
    const long long first = d.start, end = d.start + (isBitDevice(d.type) ? 8LL * d.count : d.count);
    for (int v = 0; v < pub_->vars.size(); ++v) {
        const VarRef& ref = pub_->vars[v];
        const long long vf = ref.start, ve = ref.start + (long long)ref.count;
        if (ref.type != d.type || ve <= first || vf >= end)
            continue;
        blockVars_.back().push_back(v);
        blocksOfVar_[std::size_t(v)].push_back(index);
        covered_[std::size_t(v)] += std::min(ve, end) - std::max(vf, first);
        shapes_[std::size_t(v)] = valueShape(ref, pub_->writable[v], blockKeysOf(v), topics_.status);
    }
}

void Gateway::publishHeartbeat()
{
    blockTimes_.resize(blockStates_.size());
    for (std::size_t b = 0; b < blockStates_.size(); ++b)
        blockTimes_[b] = blockStates_[b].lastGoodUs;
    const QByteArray hb = heartbeatPayload(wallUs(), std::max(1, cfg_.settings.metricsS), topics_.status,
                                           blockKeys_, blockTimes_);
    if (mosquitto_publish_v5(mosq_, nullptr, heartbeatTopic_.constData(), hb.size(), hb.constData(),
                             cfg_.settings.qos, true, nullptr) == MOSQ_ERR_SUCCESS)
        ++inFlight_;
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
    GatewayCounters c = counters_;
    c.cpuNs = cpuNs_.load();
    return c;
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
    QString lastFailure, lastTlsError, lastTlsWhy;
    // A TLS failure says which: the broker is asked once more by hand, once
    // for each kind of failure libmosquitto reports.
    auto tlsWhy = [&](const QString& raw) {
        if (raw != lastTlsError) {
            lastTlsError = raw;
            lastTlsWhy = diagnoseTls(broker_.host, broker_.port, cfg_.settings.caFile, raw);
        }
        return lastTlsWhy;
    };
    const QByteArray host = broker_.host.toUtf8();
    {
        // The largest packet the broker may send us (MQTT 5): it drops
        // larger ones instead of making us read them. libmosquitto takes
        // CONNECT properties only from a blocking connect, and keeps them
        // for the asynchronous ones after it: port 0 is refused at once,
        // without a packet sent.
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxIncomingPacket);
        mosquitto_connect_bind_v5(mosq_, "127.0.0.1", 0, kKeepAliveS, nullptr, props);
        mosquitto_property_free_all(&props);
    }
    while (!networkStop_ && !disconnecting_) {
        // Asynchronous: an unreachable broker cannot hold up a stop.
        const int rc = mosquitto_connect_bind_async(mosq_, host.constData(), broker_.port, kKeepAliveS, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            networkLooping_ = true;
            int lrc = MOSQ_ERR_SUCCESS;
            while (!networkStop_ && (lrc = mosquitto_loop(mosq_, 100, 1)) == MOSQ_ERR_SUCCESS) {
                if (connected_)
                    backoffMs = kFirstBackoffMs;
                checkEcho();
            }
            networkLooping_ = false;
            connected_ = false;
            const bool was = sessionUp_.exchange(false);
            if (networkStop_ || disconnecting_)
                break;
            QString why = errorText(lrc);
            if (lrc == MOSQ_ERR_TLS && broker_.tls)
                why = tlsWhy(why);
            if (was)
                logger_(QStringLiteral("mqtt: connection to the broker lost (%1); trying again").arg(why));
            else if (why != lastFailure)
                logger_(QStringLiteral("mqtt: cannot reach %1:%2: %3; trying again with backoff")
                            .arg(broker_.host).arg(broker_.port).arg(why));
            lastFailure = why;
        } else {
            QString why = errorText(rc);
            if (rc == MOSQ_ERR_TLS && broker_.tls)
                why = tlsWhy(why);
            // Once per kind of failure, not once per try.
            if (why != lastFailure)
                logger_(QStringLiteral("mqtt: cannot reach %1:%2: %3; trying again with backoff")
                            .arg(broker_.host).arg(broker_.port).arg(why));
            lastFailure = why;
        }
        sleepFor(backoffMs);
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
    }
    cpuNs_ += threadCpuNs();
}

void Gateway::onConnect(struct mosquitto* m, void* obj, int rc, int, const mqtt5__property*)
{
    Gateway* g = static_cast<Gateway*>(obj);
    if (rc != 0) {
        g->logger_(QStringLiteral("mqtt: the broker refused the connection: %1")
                       .arg(QLatin1String(mosquitto_reason_string(rc))));
        return;
    }
    for (const Route& r : g->routes_)
        mosquitto_subscribe_v5(m, nullptr, r.subscription.constData(), 1, r.options, nullptr);
    long long connects;
    {
        std::lock_guard<std::mutex> lock(g->m_);
        connects = ++g->counters_.connects;
    }
    {
        std::lock_guard<std::mutex> lock(g->midM_);
        g->resultMids_.clear();
    }
    // A broker grants a subscription its ACL then starves and takes a QoS 0
    // publish it drops: the status goes at QoS 1 and its PUBACK is read, and
    // an echo must come back through the gateway's own subscription.
    g->statusCheck_ = Waiting;
    g->echoCheck_ = Waiting;
    g->statusMid_ = -1;
    g->echoMid_ = -1;
    mosquitto_publish_v5(m, &g->statusMid_, g->statusTopic_.constData(), 6, "online", 1, true, nullptr);
    g->echoPayload_ = QByteArray::number(connects) + ' ' + QByteArray::number(qlonglong(wallUs()));
    g->echoDeadline_ = std::chrono::steady_clock::now() + kEchoWait;
    mosquitto_publish_v5(m, &g->echoMid_, g->echoTopic_.constData(), g->echoPayload_.size(),
                         g->echoPayload_.constData(), 1, false, nullptr);
    g->inFlight_ = 0;
    g->connected_ = true;
    g->sessionUp_ = true;
    g->republish_ = true;
    g->handoff_.wake();
    g->logger_(connects == 1 ? QStringLiteral("mqtt: connected; publishing the status")
                             : QStringLiteral("mqtt: connected again (reconnect %1); publishing every value")
                                   .arg(connects - 1));
}

void Gateway::onDisconnect(struct mosquitto*, void* obj, int rc, const mqtt5__property*)
{
    Gateway* g = static_cast<Gateway*>(obj);
    g->connected_ = false;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER && !g->takenOverSaid_) {
        g->takenOverSaid_ = true;
        g->logger_(QStringLiteral("mqtt: *** another client connected with this gateway's client id \"%1\" and "
                                  "took its session over (reason 0x8E); the two will knock each other off: give "
                                  "each its own --mqtt-client-id ***")
                       .arg(g->cfg_.clientId));
    }
}

void Gateway::onPublish(struct mosquitto*, void* obj, int mid, int reason, const mqtt5__property*)
{
    Gateway* g = static_cast<Gateway*>(obj);
    if (mid == g->offlineMid_)
        g->offlineAcked_ = true;
    // After a reconnect libmosquitto may report messages of the old
    // connection: never below zero.
    if (g->inFlight_.fetch_sub(1) <= 0)
        g->inFlight_ = 0;
    if (mid == g->statusMid_ && reason < 0x80) {
        if (!g->statusEverAccepted_)
            g->logger_(QStringLiteral("mqtt: status online (taken by the broker)"));
        g->statusEverAccepted_ = true;
        g->statusCheck_ = Accepted;
    }
    QByteArray resultTopic;
    {
        std::lock_guard<std::mutex> lock(g->midM_);
        resultTopic = g->resultMids_.take(mid);
    }
    if (reason < 0x80)
        return;
    {
        std::lock_guard<std::mutex> lock(g->m_);
        ++g->counters_.brokerRefused;
    }
    const QString why = QStringLiteral("%1, reason %2").arg(QLatin1String(mosquitto_reason_string(reason))).arg(reason);
    const QString user = g->cfg_.settings.user.isEmpty() ? QStringLiteral("(anonymous)") : g->cfg_.settings.user;
    if (mid == g->statusMid_) {
        g->statusCheck_ = Refused;
        const QString text = QStringLiteral("mqtt: the broker refused the status on %1 (%2): its ACL does not let "
                                            "user %3 publish under %4/, so no subscriber sees anything of this "
                                            "gateway")
                                 .arg(g->topics_.status, why, user, g->cfg_.prefix);
        if (!g->statusEverAccepted_) {
            // At start it is the configuration: nothing would ever be seen.
            {
                std::lock_guard<std::mutex> lock(g->m_);
                g->fatal_ = text;
            }
            g->logger_(text + QStringLiteral("; stopping"));
            // As SIGTERM would: the loop's thread ends the run, and its
            // waits are cut short.
            pthread_kill(g->startedBy_, SIGTERM);
        } else {
            g->logger_(text);
        }
    } else if (mid == g->echoMid_) {
        g->echoCheck_ = Refused;
        g->logger_(QStringLiteral("mqtt: the broker refused the echo on %1 (%2): its ACL must let user %3 publish "
                                  "and subscribe to it")
                       .arg(g->topics_.echo, why, user));
    } else if (!resultTopic.isEmpty()) {
        g->logger_(QStringLiteral("mqtt: the broker refused a result on %1 (%2)")
                       .arg(QString::fromUtf8(resultTopic), why));
    }
}

// On the network thread, between its turns of the loop.
void Gateway::checkEcho()
{
    if (echoCheck_ != Waiting || !connected_ || std::chrono::steady_clock::now() < echoDeadline_)
        return;
    echoCheck_ = Missing;
    const QString user = cfg_.settings.user.isEmpty() ? QStringLiteral("(anonymous)") : cfg_.settings.user;
    logger_(QStringLiteral("mqtt: the gateway's echo on %1 did not come back through its subscription within %2 s: "
                           "the broker's ACL does not let user %3 read under %4/; requests (set/, read) will not "
                           "reach it either")
                .arg(topics_.echo)
                .arg(std::chrono::duration_cast<std::chrono::seconds>(kEchoWait).count())
                .arg(user, cfg_.prefix));
}

BrokerHealth Gateway::brokerHealth() const
{
    static const char* const status[] = {"unknown", "accepted", "refused", "unknown"};
    static const char* const echo[] = {"waiting", "ok", "refused", "missing"};
    BrokerHealth h;
    h.status = status[statusCheck_.load()];
    h.echo = echo[echoCheck_.load()];
    std::lock_guard<std::mutex> lock(m_);
    h.refusedPublishes = counters_.brokerRefused;
    return h;
}

QString Gateway::fatalError() const
{
    std::lock_guard<std::mutex> lock(m_);
    return fatal_;
}

void Gateway::buildRoutes()
{
    // Requests only as they are sent from now on: none of the retained ones
    // at subscribe (retain handling 2), and a live retained one keeps its
    // flag (retain as published) so that it can be refused.
    const int requestOptions = MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
    routes_ = {
        {echoTopic_, echoTopic_, MQTT_SUB_OPT_SEND_RETAIN_NEVER, false, false, &Gateway::handleEcho},
        {topics_.read.toUtf8(), topics_.read.toUtf8(), requestOptions, false, true, &Gateway::handleRead},
        {topics_.setPrefix.toUtf8(), topics_.setFilter.toUtf8(), requestOptions, true, true, &Gateway::handleSet},
    };
}

void Gateway::handleEcho(const Incoming& in)
{
    if (in.payload == echoPayload_) {
        const int was = echoCheck_.exchange(Accepted);
        if (was == Missing)
            logger_(QStringLiteral("mqtt: the echo on %1 came back after all").arg(topics_.echo));
    }
}

void Gateway::onMessage(struct mosquitto*, void* obj, const mosquitto_message* msg, const mqtt5__property* props)
{
    Gateway* g = static_cast<Gateway*>(obj);
    const std::size_t topicLength = std::strlen(msg->topic);
    const Route* route = nullptr;
    for (const Route& r : g->routes_) {
        const std::size_t n = std::size_t(r.filter.size());
        if ((r.wildcard ? topicLength >= n : topicLength == n) && std::memcmp(msg->topic, r.filter.constData(), n) == 0) {
            route = &r;
            break;
        }
    }
    if (!route)
        return;
    // An empty retained message clears a retained request: nothing to answer.
    if (route->request && msg->retain && msg->payloadlen <= 0)
        return;
    Incoming in;
    void* data = nullptr;
    std::uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        in.correlation = QByteArray(static_cast<const char*>(data), len);
        std::free(data);
    }
    in.size = msg->payloadlen > 0 ? std::size_t(msg->payloadlen) : 0;
    // An oversized payload is refused unread: not even copied.
    if (in.size <= std::size_t(kMaxRequestBytes))
        in.payload = QByteArray(static_cast<const char*>(msg->payload), int(in.size));
    in.retained = msg->retain;
    in.rest = QString::fromUtf8(msg->topic + route->filter.size());
    if (!route->request)
        return (g->*route->handle)(in);
    {
        std::lock_guard<std::mutex> lock(g->m_);
        ++g->counters_.requests;
    }
    std::lock_guard<std::mutex> list(g->listM_);
    (g->*route->handle)(in);
}

bool Gateway::parseRequest(const Incoming& in, const std::function<bool(QString*)>& parse, ClientId* id,
                           QString* why) const
{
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
    if (!parsed)
        id->given = salvageId(in.payload, &id->text);
    return parsed;
}

bool Gateway::handOver(Request q, const Open& o, const std::function<void(const QString&)>& refuse)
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

void Gateway::answerNow(const QString& topic, const QByteArray& payload, const QByteArray& correlation)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        ++counters_.refused;
    }
    publishResult(Outgoing{topic, payload, correlation});
}

void Gateway::handleSet(const Incoming& in)
{
    const QString& name = in.rest;
    const QString resultTopic = topics_.result(name);
    const int var = names_.find(name);
    Request req;
    ClientId id;
    QString why;
    const bool parsed = parseRequest(in, [&](QString* error) {
        if (var < 0)
            *error = QStringLiteral("no variable is named \"%1\"").arg(name);
        else if (std::strcmp(kDeviceTable[cfg_.vars[var].type].name, "X") == 0)
            *error = QStringLiteral("%1 is an input (X): inputs cannot be written").arg(name);
        else if (!cfg_.writable[var])
            *error = QStringLiteral("%1 is not writable").arg(name);
        else
            return parseSetPayload(in.payload, cfg_.vars[var], &req, &id, error);
        return false;
    }, &id, &why);
    const QString request = parsed ? req.notation() : requestText(in.payload, in.size);
    auto refuse = [&](const QString& reason) {
        answerNow(resultTopic, resultPayload(Outcome::Refused, 0, reason, request, id), in.correlation);
    };
    // Only requests for a writable variable are ever remembered.
    const QString tag = in.retained || var < 0 || !cfg_.writable[var]
                            ? QString()
                            : RecentIds::tagOf(id.given, id.text, in.correlation);
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t token = 0;
    QByteArray again;  // the result a request with this id got before
    {
        std::lock_guard<std::mutex> lock(m_);
        token = nextToken_++;
        std::uint64_t first = 0;
        const RecentIds::Seen seen = tag.isEmpty() ? RecentIds::New : recent_.find(name, tag, now, &first, &again);
        if (seen != RecentIds::New)
            ++counters_.duplicates;
        if (seen == RecentIds::Pending) {
            auto it = open_.find(first);
            if (it != open_.end() && it->waiters.size() < 16) {
                it->waiters.push_back(in.correlation);  // answered with the first one's result
                return;
            }
            // No room to wait: say so rather than write it again.
            again = resultPayload(Outcome::Refused, 0, QStringLiteral("a request with this id is under way"), request,
                                  id);
        }
    }
    if (!again.isEmpty()) {
        publishResult(Outgoing{resultTopic, again, in.correlation});
        return;
    }
    if (!parsed)
        return refuse(why);
    if (cfg_.commMode != 2)
        return refuse(QStringLiteral("commMode %1 sends no writes to the PLC").arg(cfg_.commMode));
    if (!tag.isEmpty()) {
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
    req.tag = token;
    if (!handOver(std::move(req), o, refuse) && !tag.isEmpty()) {
        std::lock_guard<std::mutex> lock(m_);
        recent_.withdraw(name, tag);
    }
}

void Gateway::handleRead(const Incoming& in)
{
    Request req;
    ClientId id;
    QString why;
    const bool parsed = parseRequest(
        in, [&](QString* error) { return parseReadPayload(in.payload, cfg_.vars, &req, &id, error); }, &id, &why);
    auto refuse = [&](const QString& reason) {
        answerNow(topics_.readResult,
                  readResultPayload(Outcome::Refused, 0, reason, nullptr, nullptr, salvageAddress(in.payload), id),
                  in.correlation);
    };
    if (!parsed)
        return refuse(why);
    Open o;
    o.kind = Request::Read;
    o.request = req.notation();
    o.id = id;
    o.correlation = in.correlation;
    o.target = req.target;
    {
        std::lock_guard<std::mutex> lock(m_);
        req.tag = nextToken_++;
    }
    handOver(std::move(req), o, refuse);
}

bool Gateway::submit(Request q, const Open& o)
{
    const std::uint64_t token = q.tag;
    {
        std::lock_guard<std::mutex> lock(m_);
        open_.insert(token, o);
    }
    if (!handoff_.submit(std::move(q))) {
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
    int rc = MOSQ_ERR_NO_CONN;
    if (connected_) {
        // Its PUBACK says whether the broker took it: held until the mid is known.
        std::lock_guard<std::mutex> lock(midM_);
        int mid = 0;
        rc = mosquitto_publish_v5(mosq_, &mid, topic.constData(), o.payload.size(), o.payload.constData(), 1, false,
                                  props);
        if (rc == MOSQ_ERR_SUCCESS && resultMids_.size() < 4096)
            resultMids_.insert(mid, topic);
    }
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

void Gateway::finishResult(const RequestResult& r)
{
    Open o;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = open_.find(r.request.tag);
        if (it == open_.end())
            return;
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
    if (!o.tag.isEmpty()) {
        std::lock_guard<std::mutex> lock(m_);
        recent_.finish(names_.name(o.var), o.tag, payload, std::chrono::steady_clock::now());
    }
    publishResult(Outgoing{topic, payload, o.correlation});
    for (const QByteArray& c : o.waiters)
        publishResult(Outgoing{topic, payload, c});
}

bool Gateway::publishValue(int var, bool force)
{
    const std::size_t v = std::size_t(var);
    const VarRef& ref = pub_->vars[var];
    // The host's quality of it, as the screen shows it.
    const VarState& s = varStates_[v];
    if (!s.settled || unpublishable_[v])
        return true;  // not read yet: nothing true to say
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
        const int from = std::min(offsetOf_[v], runRaw_[r].size());
        scratch_.append(runRaw_[r].constData() + from, std::min(ref.count * width, runRaw_[r].size() - from));
    }
    const VarState& last = lastState_[v];
    const bool changed = !everPublished_[v] || last.quality != s.quality || last.everGood != s.everGood ||
                         last.endCode != s.endCode ||
                         (lastRaw_[v] != scratch_ && !withinDeadband(ref, lastRaw_[v], scratch_));
    if (!force && !changed)
        return true;
    // ts: when it changed, kept as it was when it is only said again.
    const std::int64_t ts = changed ? (readUs_[v] ? readUs_[v] : wallUs()) : changedUs_[v];
    payload_.resize(0);
    appendValuePayload(&payload_, shapes_[v], ref, scratch_, s.everGood, s.quality, ts, s.endCode);
    const QByteArray& topic = valueTopics_[v];
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.constData(), payload_.size(), payload_.constData(),
                                        cfg_.settings.qos, true, nullptr);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM)
        return false;  // tried again when the connection is back
    if (rc != MOSQ_ERR_SUCCESS) {
        // This message can never go out (its topic, its size): said once, and
        // the others go on.
        unpublishable_[v] = 1;
        logger_(QStringLiteral("mqtt: %1 cannot be published (%2); the other variables go on")
                    .arg(QString::fromUtf8(topic.left(200)), errorText(rc)));
        std::lock_guard<std::mutex> lock(m_);
        ++counters_.unpublishable;
        return true;
    }
    ++inFlight_;
    // Copied into its own buffer: sharing scratch_ would cost an allocation a value.
    QByteArray& keep = lastRaw_[v];
    keep.resize(scratch_.size());
    if (scratch_.size())
        std::memcpy(keep.data(), scratch_.constData(), std::size_t(scratch_.size()));
    lastState_[v] = s;
    everPublished_[v] = 1;
    changedUs_[v] = ts;
    ++published_;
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
    if (published_) {
        std::lock_guard<std::mutex> lock(m_);
        counters_.values += published_;
        published_ = 0;
    }
}

void Gateway::publishingMain()
{
    using Clock = std::chrono::steady_clock;
    const auto metricsPeriod = std::chrono::seconds(std::max(1, cfg_.settings.metricsS));
    Clock::time_point nextMetrics = Clock::now() + metricsPeriod;
    for (bool last = false; !last;) {
        // With a backlog (the socket is full), look again soon.
        const Clock::time_point deadline =
            dirtyList_.empty() ? std::min(nextMetrics, Clock::now() + std::chrono::milliseconds(500))
                               : Clock::now() + std::chrono::milliseconds(2);
        handoff_.wait(deadline, !dirtyList_.empty());
        // On a stop, one more round: the results of the run's last requests.
        last = stopping_;
        handoff_.take(&work_);
        if (work_.list)
            follow(std::move(work_.list));
        for (const BlockDef& b : work_.newBlocks)
            learnBlock(b);
        for (std::size_t i = 0; i < work_.blocks.size(); ++i) {
            const std::size_t b = std::size_t(work_.blocks[i]);
            if (b >= blockStates_.size())
                continue;
            blockStates_[b] = work_.states[i];
            markBlock(int(b));
        }
        if (work_.staleAll)
            for (std::size_t v = 0; v < varStates_.size(); ++v)
                if (varStates_[v].settled) {
                    varStates_[v].quality = Quality::Stale;
                    markVar(int(v));
                }
        for (std::size_t i = 0; i < work_.vars.size(); ++i) {
            const std::size_t v = std::size_t(work_.vars[i]);
            if (v >= varStates_.size())
                continue;
            varStates_[v] = work_.varStates[i];
            readUs_[v] = std::max(readUs_[v], varStates_[v].atUs);
            markVar(int(v));
        }
        for (const RequestResult& r : work_.results)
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
        if (publishClears())
            publishValues(republish_.exchange(false));
        const Clock::time_point now = Clock::now();
        if (now >= nextMetrics) {
            nextMetrics = now + metricsPeriod;
            const QByteArray m = metricsPayload(work_.metrics, reconnects(), wallUs(), brokerHealth());
            if (mosquitto_publish_v5(mosq_, nullptr, metricsTopic_.constData(), m.size(), m.constData(), 0, true,
                                     nullptr) == MOSQ_ERR_SUCCESS)
                ++inFlight_;
            publishHeartbeat();
        }
    }
    cpuNs_ += threadCpuNs();
}

}  // namespace mqtt
}  // namespace host
