#include "mqtt/BrokerSession.h"

#include "mqtt/Clocks.h"

#include "mqtt/Threads.h"
#include "mqtt/Tls.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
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
// How long the echo of a connection may take to come back before its
// absence is said.
constexpr auto kEchoWait = std::chrono::seconds(5);
// How long after a refusal a subscription is asked for again.
constexpr auto kSubscribeAgain = std::chrono::seconds(2);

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

// No connection (or no memory) now: a later try may send it.
bool retryable(int rc)
{
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM;
}

}  // namespace

BrokerSession::BrokerSession(const GatewayConfig& cfg, const Topics& topics, Handoff& handoff, SayLine logger)
    : settings_(cfg.settings), prefix_(cfg.prefix), clientId_(cfg.clientId), topics_(topics), handoff_(handoff),
      logger_(std::move(logger)), statusTopic_(topics.status.toUtf8()), echoTopic_(topics.echo.toUtf8())
{
}

BrokerSession::~BrokerSession()
{
    stop();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

bool BrokerSession::readAddress(QString* error)
{
    return parseBrokerList(settings_.url, &brokers_, error);
}

bool BrokerSession::readPassword(QString* error)
{
    if (settings_.passwordFile.isEmpty())
        return true;
    if (!readPasswordFile(settings_.passwordFile, &password_, error))
        return false;
    const QFileInfo fi(settings_.passwordFile);
    if (fi.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        logger_(QStringLiteral("mqtt: %1 can be read by others than its owner; chmod 600 it")
                    .arg(settings_.passwordFile));
    return true;
}

bool BrokerSession::open(std::vector<Route> routes, QString* error)
{
    routes_ = {{echoTopic_, echoTopic_, MQTT_SUB_OPT_SEND_RETAIN_NEVER, false,
                [this](const Incoming& in) { handleEcho(in); }}};
    for (Route& r : routes)
        routes_.push_back(std::move(r));
    std::call_once(g_libInit, [] { mosquitto_lib_init(); });
    // A clean session: writes sent while the gateway was away are not
    // replayed minutes later; a client without a result sends again with the
    // same id, and the id keeps it from being written twice.
    mosq_ = mosquitto_new(clientId_.toUtf8().constData(), true, this);
    if (!mosq_) {
        *error = QStringLiteral("mqtt: cannot create the client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, settings_.v5() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, &BrokerSession::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &BrokerSession::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &BrokerSession::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &BrokerSession::onMessage);
    mosquitto_subscribe_v5_callback_set(mosq_, &BrokerSession::onSubscribe);
    if (!settings_.user.isEmpty() &&
        mosquitto_username_pw_set(mosq_, settings_.user.toUtf8().constData(),
                                  password_.isEmpty() ? nullptr : password_.constData()) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("mqtt: the user name is not valid UTF-8");
        return false;
    }
    if (brokers_.front().tls) {
        const QByteArray ca = settings_.caFile.toLocal8Bit(), cert = settings_.certFile.toLocal8Bit(),
                         key = settings_.keyFile.toLocal8Bit();
        const int rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(),
                                         ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                         cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("mqtt: TLS set-up failed: %1").arg(QLatin1String(mosquitto_strerror(rc)));
            return false;
        }
        if (!checkClientCertificate(settings_.certFile, settings_.keyFile, error))
            return false;
    }
    static const char offline[] = "offline";
    if (mosquitto_will_set_v5(mosq_, statusTopic_.constData(), int(sizeof offline - 1), offline, 1, true, nullptr) !=
        MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("mqtt: the status topic %1 is not valid").arg(topics_.status);
        return false;
    }
    return true;
}

void BrokerSession::start()
{
    startedBy_ = pthread_self();
    network_ = std::thread([this] { networkMain(); });
}

QString BrokerSession::startLine() const
{
    QStringList where;
    for (const BrokerAddress& b : brokers_)
        where << QStringLiteral("%1:%2").arg(b.host).arg(b.port);
    return QStringLiteral("mqtt: gateway for %1%2 as \"%3\", MQTT %4, topics under %5/")
        .arg(where.join(QStringLiteral(", ")),
             brokers_.front().tls ? QStringLiteral(" (TLS)") : QString(), clientId_,
             QLatin1String(mqttProtocolName(settings_.protocol)), prefix_);
}

int BrokerSession::subscribeOptions(int options) const
{
    return settings_.v5() ? options : 0;
}

void BrokerSession::stop()
{
    if (!network_.joinable())
        return;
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

bool BrokerSession::windowFull() const
{
    return inFlight_ >= kValueWindow;
}

Delivery BrokerSession::publishRetained(const QByteArray& topic, const char* data, int size, int qos, QString* why)
{
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.constData(), size, data, qos, true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++inFlight_;
        return Delivery::Sent;
    }
    if (retryable(rc))
        return Delivery::Later;
    if (why)
        *why = errorText(rc);
    return Delivery::Never;
}

Delivery BrokerSession::publishChange(const QByteArray& topic, const char* data, int size, bool replayed, int* mid)
{
    int rc = MOSQ_ERR_NO_CONN;
    if (connected_) {
        std::lock_guard<std::mutex> lock(midM_);
        rc = mosquitto_publish_v5(mosq_, mid, topic.constData(), size, data, 1, false, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            changeMids_.insert(*mid, replayed);
            if (replayed)
                ++replaysInFlight_;
            ++inFlight_;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS)
        return Delivery::Sent;
    return retryable(rc) ? Delivery::Later : Delivery::Never;
}

void BrokerSession::forgetChanges(const std::vector<int>& mids)
{
    std::lock_guard<std::mutex> lock(midM_);
    for (int mid : mids) {
        auto it = changeMids_.find(mid);
        if (it == changeMids_.end())
            continue;
        if (*it && replaysInFlight_.fetch_sub(1) <= 0)
            replaysInFlight_ = 0;
        changeMids_.erase(it);
    }
}

bool BrokerSession::publishResult(const QString& topic, const QByteArray& payload, const QByteArray& correlation)
{
    return publishResult(Outgoing{topic, payload, correlation});
}

bool BrokerSession::publishResult(const Outgoing& o)
{
    mosquitto_property* props = nullptr;
    // MQTT 3.1.1 has no properties (and so no correlation data to echo).
    if (!o.correlation.isEmpty() && settings_.v5())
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
        ++results_;
        return true;
    }
    // Kept for the reconnect; bounded, as every open request has one result.
    if (waitingResults_.size() < 4096)
        waitingResults_.push_back(o);
    return false;
}

void BrokerSession::publishWaitingResults()
{
    std::vector<Outgoing> waiting;
    {
        std::lock_guard<std::mutex> lock(m_);
        waiting.swap(waitingResults_);
    }
    for (const Outgoing& o : waiting)
        publishResult(o);
}

long long BrokerSession::reconnects() const
{
    std::lock_guard<std::mutex> lock(m_);
    return std::max(0LL, connects_ - 1);
}

void BrokerSession::addTo(GatewayCounters* c) const
{
    std::lock_guard<std::mutex> lock(m_);
    c->connects = connects_;
    c->results = results_;
    c->brokerRefused = brokerRefused_;
    c->cpuNs += cpuNs_.load();
}

void BrokerSession::sleepFor(int ms)
{
    std::unique_lock<std::mutex> lock(sleepM_);
    sleepCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return networkStop_.load(); });
}

// --- the network thread ------------------------------------------------------------

void BrokerSession::networkMain()
{
    yieldToTheLoop();
    int backoffMs = kFirstBackoffMs;
    // Each broker's last failure, said once per kind of failure, not once per try.
    std::vector<QString> lastFailure(brokers_.size()), lastTlsError(brokers_.size()), lastTlsWhy(brokers_.size());
    auto indexOf = [&](const BrokerAddress& b) { return std::size_t(&b - brokers_.data()); };
    // A TLS failure says which: the broker is asked once more by hand, once
    // for each kind of failure libmosquitto reports.
    auto tlsWhy = [&](const BrokerAddress& b, const QString& raw) {
        const std::size_t i = indexOf(b);
        if (raw != lastTlsError[i]) {
            lastTlsError[i] = raw;
            lastTlsWhy[i] = diagnoseTls(b.host, b.port, settings_.caFile, raw);
        }
        return lastTlsWhy[i];
    };
    auto sayFailure = [&](const BrokerAddress& b, const QString& why) {
        const std::size_t i = indexOf(b);
        if (why != lastFailure[i])
            logger_(QStringLiteral("mqtt: cannot reach %1:%2: %3; trying %4with backoff")
                        .arg(b.host)
                        .arg(b.port)
                        .arg(why, brokers_.size() > 1 ? QStringLiteral("the next broker ") : QStringLiteral("again ")));
        lastFailure[i] = why;
    };
    if (settings_.v5()) {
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
    // The broker of this try. One that fails hands over to the next; after
    // the loss of one that worked the list starts again from its first, the
    // one the operator put first.
    std::size_t at = 0;
    while (!networkStop_ && !disconnecting_) {
        const BrokerAddress& broker = brokers_[at];
        const QByteArray host = broker.host.toUtf8();
        bool lost = false;
        // Asynchronous: an unreachable broker cannot hold up a stop.
        const int rc = mosquitto_connect_bind_async(mosq_, host.constData(), broker.port, kKeepAliveS, nullptr);
        on_ = int(at);
        if (rc == MOSQ_ERR_SUCCESS) {
            networkLooping_ = true;
            int lrc = MOSQ_ERR_SUCCESS;
            while (!networkStop_ && (lrc = mosquitto_loop(mosq_, 100, 1)) == MOSQ_ERR_SUCCESS) {
                if (connected_)
                    backoffMs = kFirstBackoffMs;
                checkEcho();
                checkSubscriptions();
            }
            networkLooping_ = false;
            connected_ = false;
            on_ = -1;
            lost = sessionUp_.exchange(false);
            if (networkStop_ || disconnecting_)
                break;
            QString why = errorText(lrc);
            if (lrc == MOSQ_ERR_TLS && broker.tls)
                why = tlsWhy(broker, why);
            if (lost)
                logger_(QStringLiteral("mqtt: connection to the broker lost (%1) at %2; trying again")
                            .arg(why, broker.url()));
            else
                sayFailure(broker, why);
        } else {
            on_ = -1;
            QString why = errorText(rc);
            if (rc == MOSQ_ERR_TLS && broker.tls)
                why = tlsWhy(broker, why);
            sayFailure(broker, why);
        }
        at = lost ? 0 : (at + 1) % brokers_.size();
        // The next of the list at once; the backoff between rounds, and
        // before the first again after a loss (one broker: every try).
        if (at != 0)
            continue;
        sleepFor(backoffMs);
        backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
    }
    cpuNs_ += threadCpuNs();
}

void BrokerSession::onConnect(struct mosquitto* m, void* obj, int rc, int, const mqtt5__property* props)
{
    BrokerSession* s = static_cast<BrokerSession*>(obj);
    if (rc != 0) {
        s->logger_(QStringLiteral("mqtt: the broker refused the connection: %1")
                       .arg(QLatin1String(mosquitto_reason_string(rc))));
        return;
    }
    s->subscriptions_.assign(s->routes_.size(), Subscription{});
    s->subscribeAll(m);
    long long connects;
    {
        std::lock_guard<std::mutex> lock(s->m_);
        connects = ++s->connects_;
    }
    {
        std::lock_guard<std::mutex> lock(s->midM_);
        s->resultMids_.clear();
        // changeMids_ stay: libmosquitto sends those changes again now.
    }
    std::uint32_t maxPacket = 0;
    s->maxPacket_ = mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false) && maxPacket
                        ? (long long)maxPacket
                        : 268435455LL;
    // A broker grants a subscription its ACL then starves and takes a QoS 0
    // publish it drops: the status goes at QoS 1 and its PUBACK is read, and
    // an echo must come back through the gateway's own subscription.
    s->statusCheck_ = Waiting;
    s->echoCheck_ = Waiting;
    s->statusMid_ = -1;
    s->echoMid_ = -1;
    // With a list, the status names the broker it is on: which node of a
    // cluster a gateway went to is then seen by every subscriber.
    const int on = s->on_.load();
    const QString url = on >= 0 ? s->brokers_[std::size_t(on)].url() : QString();
    s->onlinePayload_ = s->brokers_.size() > 1 ? "online " + url.toUtf8() : QByteArray("online");
    mosquitto_publish_v5(m, &s->statusMid_, s->statusTopic_.constData(), s->onlinePayload_.size(),
                         s->onlinePayload_.constData(), 1, true, nullptr);
    s->sendEcho(m);
    s->inFlight_ = 0;
    s->connected_ = true;
    s->sessionUp_ = true;
    s->republish_ = true;
    s->handoff_.wake();
    s->logger_(connects == 1 ? QStringLiteral("mqtt: connected to %1; publishing the status").arg(url)
                             : QStringLiteral("mqtt: connected again to %1 (reconnect %2); publishing every value")
                                   .arg(url)
                                   .arg(connects - 1));
}

void BrokerSession::onDisconnect(struct mosquitto*, void* obj, int rc, const mqtt5__property*)
{
    BrokerSession* s = static_cast<BrokerSession*>(obj);
    s->connected_ = false;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER && !s->takenOverSaid_) {
        s->takenOverSaid_ = true;
        s->logger_(QStringLiteral("mqtt: *** another client connected with this gateway's client id \"%1\" and "
                                  "took its session over (reason 0x8E); the two will knock each other off: give "
                                  "each its own --mqtt-client-id ***")
                       .arg(s->clientId_));
    }
}

void BrokerSession::onPublish(struct mosquitto*, void* obj, int mid, int reason, const mqtt5__property*)
{
    BrokerSession* s = static_cast<BrokerSession*>(obj);
    if (mid == s->offlineMid_)
        s->offlineAcked_ = true;
    // After a reconnect libmosquitto may report messages of the old
    // connection: never below zero.
    if (s->inFlight_.fetch_sub(1) <= 0)
        s->inFlight_ = 0;
    // Whatever the protocol: the message is answered.
    QByteArray resultTopic;
    bool change = false;
    {
        std::lock_guard<std::mutex> lock(s->midM_);
        resultTopic = s->resultMids_.take(mid);
        auto it = s->changeMids_.find(mid);
        if (it != s->changeMids_.end()) {
            change = true;
            if (*it && s->replaysInFlight_.fetch_sub(1) <= 0)
                s->replaysInFlight_ = 0;
            s->changeMids_.erase(it);
        }
    }
    if (change && s->changeAcked_)
        s->changeAcked_(mid);
    if (!s->settings_.v5()) {
        // MQTT 3.1.1 has no PUBACK reasons: a broker that drops what its ACL
        // refuses acknowledges it all the same. The echo alone tells.
        if (mid == s->statusMid_ && !s->statusEverAccepted_) {
            s->statusEverAccepted_ = true;
            s->logger_(QStringLiteral("mqtt: status online (MQTT 3.1.1 cannot say whether the broker took it; "
                                      "the echo tells whether its ACL lets the gateway through)"));
        }
        return;
    }
    if (mid == s->statusMid_ && reason < 0x80) {
        if (!s->statusEverAccepted_)
            s->logger_(QStringLiteral("mqtt: status online (taken by the broker)"));
        s->statusEverAccepted_ = true;
        s->statusCheck_ = Accepted;
    }
    if (reason < 0x80)
        return;
    {
        std::lock_guard<std::mutex> lock(s->m_);
        ++s->brokerRefused_;
    }
    const QString why = QStringLiteral("%1, reason %2").arg(QLatin1String(mosquitto_reason_string(reason))).arg(reason);
    const QString user = s->settings_.user.isEmpty() ? QStringLiteral("(anonymous)") : s->settings_.user;
    if (mid == s->statusMid_) {
        s->statusCheck_ = Refused;
        const QString text = QStringLiteral("mqtt: the broker refused the status on %1 (%2): its ACL does not let "
                                            "user %3 publish under %4/, so no subscriber sees anything of this "
                                            "gateway")
                                 .arg(s->topics_.status, why, user, s->prefix_);
        if (!s->statusEverAccepted_) {
            // At start it is the configuration: nothing would ever be seen.
            {
                std::lock_guard<std::mutex> lock(s->m_);
                s->fatal_ = text;
            }
            s->logger_(text + QStringLiteral("; stopping"));
            // As SIGTERM would: the loop's thread ends the run, and its
            // waits are cut short.
            pthread_kill(s->startedBy_, SIGTERM);
        } else {
            s->logger_(text);
        }
    } else if (mid == s->echoMid_) {
        s->echoCheck_ = Refused;
        s->logger_(QStringLiteral("mqtt: the broker refused the echo on %1 (%2): its ACL must let user %3 publish "
                                  "and subscribe to it")
                       .arg(s->topics_.echo, why, user));
    } else if (!resultTopic.isEmpty()) {
        s->logger_(QStringLiteral("mqtt: the broker refused a result on %1 (%2)")
                       .arg(QString::fromUtf8(resultTopic), why));
    }
}

// On the network thread, between its turns of the loop.
void BrokerSession::checkEcho()
{
    const int state = echoCheck_.load();
    if ((state != Waiting && state != Missing) || !connected_ || std::chrono::steady_clock::now() < echoDeadline_)
        return;
    if (state == Waiting) {
        echoCheck_ = Missing;
        const QString user = settings_.user.isEmpty() ? QStringLiteral("(anonymous)") : settings_.user;
        logger_(QStringLiteral("mqtt: the gateway's echo on %1 did not come back through its subscription within "
                               "%2 s: the broker's ACL does not let user %3 read under %4/, or a node of a cluster "
                               "took the subscription before it could serve it; requests (set/, read) will not "
                               "reach the gateway either. Subscribing again every %2 s")
                    .arg(topics_.echo)
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(kEchoWait).count())
                    .arg(user, prefix_));
    }
    // A cluster's node that has just taken the gateway over from a dead one
    // grants a subscription while its streams are still electing leaders,
    // and then delivers nothing on it: subscribing again, with a new echo,
    // is harmless where the ACL is the cause and mends the other.
    subscribeAll(mosq_);
    sendEcho(mosq_);
}

void BrokerSession::subscribeAll(struct mosquitto* m)
{
    for (std::size_t i = 0; i < routes_.size(); ++i)
        subscribe(m, i);
}

void BrokerSession::subscribe(struct mosquitto* m, std::size_t route)
{
    Subscription& sub = subscriptions_[route];
    sub.refused = false;
    const Route& r = routes_[route];
    mosquitto_subscribe_v5(m, &sub.mid, r.subscription.constData(), 1, subscribeOptions(r.options), nullptr);
}

void BrokerSession::checkSubscriptions()
{
    if (!connected_)
        return;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < subscriptions_.size(); ++i)
        if (subscriptions_[i].refused && now >= subscriptions_[i].again)
            subscribe(mosq_, i);
}

void BrokerSession::onSubscribe(struct mosquitto*, void* obj, int mid, int count, const int* granted,
                                const mqtt5__property*)
{
    BrokerSession* s = static_cast<BrokerSession*>(obj);
    auto sub = std::find_if(s->subscriptions_.begin(), s->subscriptions_.end(),
                            [mid](const Subscription& x) { return x.mid == mid; });
    if (sub == s->subscriptions_.end())
        return;  // an earlier SUBSCRIBE of the route, asked for again since
    const QString filter = QString::fromUtf8(s->routes_[std::size_t(sub - s->subscriptions_.begin())].subscription);
    // 0x80 and above: refused (MQTT 3.1.1 knows only 0x80).
    const int code = count > 0 ? granted[0] : 0x80;
    if (code < 0x80) {
        if (sub->said)
            s->logger_(QStringLiteral("mqtt: the broker granted the subscription to %1 after all").arg(filter));
        sub->said = false;
        return;
    }
    // Without it the gateway would never hear of what comes on the topic,
    // and nothing else would tell: the echo has a subscription of its own.
    sub->refused = true;
    sub->again = std::chrono::steady_clock::now() + kSubscribeAgain;
    if (sub->said)
        return;
    sub->said = true;
    const QString why = s->settings_.v5() ? QStringLiteral("%1, reason %2")
                                                .arg(QLatin1String(mosquitto_reason_string(code)))
                                                .arg(code)
                                          : QStringLiteral("reason %1").arg(code);
    s->logger_(QStringLiteral("mqtt: the broker refused the subscription to %1 (%2); subscribing again every %3 s")
                   .arg(filter, why)
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(kSubscribeAgain).count()));
}

void BrokerSession::sendEcho(struct mosquitto* m)
{
    long long connects;
    {
        std::lock_guard<std::mutex> lock(m_);
        connects = connects_;
    }
    echoPayload_ = QByteArray::number(connects) + ' ' + QByteArray::number(qlonglong(wallUs()));
    echoDeadline_ = std::chrono::steady_clock::now() + kEchoWait;
    mosquitto_publish_v5(m, &echoMid_, echoTopic_.constData(), echoPayload_.size(), echoPayload_.constData(), 1,
                         false, nullptr);
}

BrokerHealth BrokerSession::health() const
{
    static const char* const status[] = {"unknown", "accepted", "refused", "unknown"};
    static const char* const echo[] = {"waiting", "ok", "refused", "missing"};
    BrokerHealth h;
    h.status = status[statusCheck_.load()];
    h.echo = echo[echoCheck_.load()];
    const int on = on_.load();
    if (on >= 0 && connected_)
        h.broker = brokers_[std::size_t(on)].url();
    std::lock_guard<std::mutex> lock(m_);
    h.refusedPublishes = brokerRefused_;
    return h;
}

QString BrokerSession::fatalError() const
{
    std::lock_guard<std::mutex> lock(m_);
    return fatal_;
}

void BrokerSession::handleEcho(const Incoming& in)
{
    if (in.payload == echoPayload_) {
        const int was = echoCheck_.exchange(Accepted);
        if (was == Missing)
            logger_(QStringLiteral("mqtt: the echo on %1 came back after all").arg(topics_.echo));
    }
}

void BrokerSession::onMessage(struct mosquitto*, void* obj, const mosquitto_message* msg, const mqtt5__property* props)
{
    BrokerSession* s = static_cast<BrokerSession*>(obj);
    const std::size_t topicLength = std::strlen(msg->topic);
    const Route* route = nullptr;
    for (const Route& r : s->routes_) {
        const std::size_t n = std::size_t(r.filter.size());
        if ((r.wildcard ? topicLength >= n : topicLength == n) && std::memcmp(msg->topic, r.filter.constData(), n) == 0) {
            route = &r;
            break;
        }
    }
    if (!route)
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
    route->handle(in);
}

}  // namespace mqtt
}  // namespace host
