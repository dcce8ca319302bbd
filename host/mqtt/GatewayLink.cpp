#include "mqtt/GatewayLink.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>

namespace host {
namespace mqtt {

namespace {

void say(const QString& text)
{
    // One write a line: lines from the gateway's threads never interleave.
    const QByteArray line = "ostrevan-host: " + text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
}

}  // namespace

GatewayLink::GatewayLink(const Config& cfg, const DriverApi& api, const QString& portName)
    : cfg_(cfg), api_(api), vars_(cfg.vars), portName_(portName)
{
}

GatewayLink::~GatewayLink() { stop(); }

bool GatewayLink::start(RequestInbox& inbox, const RunTally& tally, QString* error)
{
    inbox_ = &inbox;
    tally_ = &tally;
    GatewayConfig gc;
    gc.settings = cfg_.mqtt;
    gc.prefix = cfg_.mqtt.prefix.isEmpty() ? defaultPrefix(portName_, cfg_.sim.enabled) : cfg_.mqtt.prefix;
    gc.clientId = cfg_.mqtt.clientId.isEmpty() ? defaultClientId(gc.prefix) : cfg_.mqtt.clientId;
    gc.vars = vars_;
    for (const VarRef& v : vars_)
        gc.writable.append(v.writable);
    gc.commMode = cfg_.driver.commMode;
    handoff_.reset(new Handoff(vars_.size()));
    RequestInbox* target = inbox_;
    handoff_->setSink([target](Command&& c) {
        if (c.kind == Command::Write)
            target->write(c.write, c.token);
        else
            target->once(c.target, c.token);
    });
    const DriverApi* api = &api_;
    const int station = cfg_.driver.defaultStation;
    gateway_.reset(new Gateway(
        gc, *handoff_,
        [api, station](const VarRef& v, QByteArray* raw) {
            QString label = v.label, addr = v.addrText;
            api->GetRegisterData(&label, v.type, &addr, station, raw, v.count);
        },
        say));
    last_.assign(std::size_t(vars_.size()), VarState());
    return gateway_->start(error);
}

void GatewayLink::stop()
{
    if (gateway_)
        gateway_->stop();
}

QString GatewayLink::summaryLine() const
{
    if (!gateway_)
        return QString();
    const GatewayCounters c = gateway_->counters();
    const double ns = followed_ ? std::chrono::duration<double, std::nano>(loopTime_).count() / double(followed_) : 0;
    return QStringLiteral("ostrevan-host: mqtt: requests=%1 submitted=%2 refused=%3 duplicates=%4 results=%5 "
                          "values=%6 reconnects=%7 loop_ns_per_exchange=%8")
        .arg(c.requests).arg(c.submitted).arg(c.refused).arg(c.duplicates).arg(c.results).arg(c.values)
        .arg(std::max(0LL, c.connects - 1))
        .arg(ns, 0, 'f', 0);
}

VarState GatewayLink::stateOf(const VarQuality& q)
{
    VarState s;
    s.settled = q.state != host::Quality::Waiting;
    s.everGood = q.hasValue;
    s.lastGoodUs = q.lastGoodUs;
    switch (q.state) {
    case host::Quality::Good: s.quality = Quality::Good; break;
    case host::Quality::Writing: s.quality = Quality::Uncertain; break;
    case host::Quality::Waiting:
    case host::Quality::Stale: s.quality = Quality::Stale; break;
    case host::Quality::Failed: s.quality = Quality::Failed; break;
    case host::Quality::Refused:
        s.quality = Quality::Failed;
        s.endCode = q.endCode;
        break;
    }
    return s;
}

void GatewayLink::qualityChanged(const QualityModel& model, const std::vector<int>& vars)
{
    if (!handoff_ || detached_ || vars.empty())
        return;
    const auto began = std::chrono::steady_clock::now();
    const Clock::time_point now = Clock::now();
    states_.resize(std::max(states_.size(), vars.size()));
    for (std::size_t i = 0; i < vars.size(); ++i) {
        states_[i] = stateOf(model.of(vars[i], now));
        if (std::size_t(vars[i]) < last_.size())
            last_[std::size_t(vars[i])] = states_[i];
    }
    handoff_->setVars(vars.data(), states_.data(), int(vars.size()));
    loopTime_ += std::chrono::steady_clock::now() - began;
}

void GatewayLink::pushMetrics(Clock::time_point now)
{
    if (!tally_)
        return;
    const StatsView st = tally_->stats(now);
    MetricsSnapshot m;
    m.exchanges = st.exchanges;
    m.failures = st.failures;
    m.retries = st.retries;
    m.givenUp = st.givenUp;
    m.cycles = st.cycles;
    m.cyclesAnswered = st.cyclesAnswered;
    m.passMs = st.cycleMs;
    m.exchangesPerS = st.exchangesPerS;
    m.lineLost = st.lineLost;
    m.lineLosses = st.outages;
    handoff_->setMetrics(m);
}

void GatewayLink::exchangeSettled(const SettledExchange& x)
{
    if (!handoff_)
        return;
    // What the gateway costs the loop, hand-off lock included (its share of
    // the quality is counted in qualityChanged).
    const auto began = std::chrono::steady_clock::now();
    if (x.at >= nextMetrics_) {
        nextMetrics_ = x.at + std::chrono::milliseconds(200);
        pushMetrics(x.at);
    }
    loopTime_ += std::chrono::steady_clock::now() - began;
    ++followed_;
}

void GatewayLink::requestFinished(const RequestResult& r)
{
    if (!handoff_ || r.origin != Origin::Injected)
        return;
    CommandResult c;
    c.token = r.tag;
    c.detail = r.reason;
    switch (r.outcome) {
    case RequestResult::Succeeded:
        c.outcome = Outcome::Done;
        break;
    case RequestResult::Superseded:
        c.outcome = Outcome::Superseded;
        break;
    case RequestResult::Refused:
        // The driver's refusal is a refusal; the PLC's (an end code) is a failed write.
        c.outcome = r.reason.startsWith(QLatin1String("PLC")) ? Outcome::Failed : Outcome::Refused;
        break;
    case RequestResult::QueueFull:
        c.outcome = Outcome::Refused;
        break;
    default:
        c.outcome = Outcome::Failed;
        break;
    }
    if (r.kind == RequestResult::Once && r.ok()) {
        QString label = r.once.label, addr = r.once.addrText;
        api_.GetRegisterData(&label, r.once.type, &addr, r.station, &c.raw, r.once.count);
    }
    handoff_->postResult(std::move(c));
}

void GatewayLink::lineChanged(bool lost, Clock::time_point at)
{
    if (!handoff_)
        return;
    // The variables' quality follows from the host's model.
    handoff_->setLineLost(lost);
    pushMetrics(at);
}

void GatewayLink::readListChanged(const QVector<VarRef>& vars)
{
    auto same = [](const VarRef& a, const VarRef& b) {
        return a.type == b.type && a.start == b.start && a.count == b.count && a.label == b.label &&
               a.writable == b.writable && a.format == b.format;
    };
    bool unchanged = vars.size() == vars_.size();
    for (int i = 0; unchanged && i < vars.size(); ++i)
        unchanged = same(vars[i], vars_[i]);
    if (unchanged || detached_)
        return;
    // The last state each variable was given, marked stale.
    std::vector<int> all;
    std::vector<VarState> stale;
    for (int v = 0; v < vars_.size(); ++v) {
        VarState s = last_[std::size_t(v)];
        all.push_back(v);
        s.settled = true;
        s.quality = Quality::Stale;
        stale.push_back(s);
    }
    // Its names and topics were made for the old list: say that its values
    // are no longer followed rather than publish them under wrong names.
    handoff_->setVars(all.data(), stale.data(), int(all.size()));
    detached_ = true;
    say(QStringLiteral("mqtt: the variable file changed; the gateway keeps its old topics, now stale, until the "
                       "program is restarted"));
}

}  // namespace mqtt
}  // namespace host
