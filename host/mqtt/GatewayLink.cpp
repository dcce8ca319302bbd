#include "mqtt/GatewayLink.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>

namespace host {
namespace mqtt {

namespace {

std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

long long unitsOf(int type, int count) { return isBitDevice(type) ? 8LL * count : count; }

void say(const QString& text)
{
    // One write a line: lines from the gateway's threads never interleave.
    const QByteArray line = "ostrevan-host: " + text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
}

int severity(Quality q) { return q == Quality::Good ? 0 : q == Quality::Stale ? 1 : 2; }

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
    blocksOf_.assign(std::size_t(vars_.size()), {});
    covered_.assign(std::size_t(vars_.size()), 0);
    states_.assign(std::size_t(vars_.size()), VarState());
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

GatewayLink::Block& GatewayLink::blockFor(const PendingRequest& p)
{
    if (lastBlock_ < blocks_.size()) {
        // Blocks come round in rotation: the next one is the likeliest.
        const std::size_t next = (lastBlock_ + 1) % blocks_.size();
        const Block& b = blocks_[next];
        if (b.type == p.type && b.start == p.start && b.count == p.count)
            return blocks_[lastBlock_ = next];
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const Block& b = blocks_[i];
        if (b.type == p.type && b.start == p.start && b.count == p.count)
            return blocks_[lastBlock_ = i];
    }
    Block b;
    b.type = p.type;
    b.start = p.start;
    b.count = p.count;
    b.station = p.station;
    const long long first = p.start, end = p.start + unitsOf(p.type, p.count);
    for (int v = 0; v < vars_.size(); ++v) {
        const VarRef& ref = vars_[v];
        const long long vf = ref.start, ve = ref.start + (long long)ref.count;
        if (ref.type != p.type || ve <= first || vf >= end)
            continue;
        b.vars.push_back(v);
        blocksOf_[std::size_t(v)].push_back(int(blocks_.size()));
        covered_[std::size_t(v)] += std::min(ve, end) - std::max(vf, first);
    }
    blocks_.push_back(std::move(b));
    lastBlock_ = blocks_.size() - 1;
    return blocks_.back();
}

VarState GatewayLink::stateOfVar(int var) const
{
    VarState s;
    const VarRef& ref = vars_[var];
    // Until every block of it has been read once there is nothing to say.
    if (covered_[std::size_t(var)] < ref.count)
        return s;
    s.settled = true;
    s.everGood = true;
    s.quality = Quality::Good;
    for (int bi : blocksOf_[std::size_t(var)]) {
        const VarState& b = blocks_[std::size_t(bi)].state;
        if (!b.settled) {
            s.settled = false;
            return s;
        }
        if (severity(b.quality) > severity(s.quality))
            s.quality = b.quality;
        s.everGood = s.everGood && b.everGood;
        // The oldest of its blocks' last good reads.
        if (s.lastGoodUs == 0 || (b.lastGoodUs && b.lastGoodUs < s.lastGoodUs))
            s.lastGoodUs = b.lastGoodUs;
    }
    return s;
}

void GatewayLink::refreshVars(const std::vector<int>& vars)
{
    if (detached_ || vars.empty())
        return;
    states_.resize(std::max(states_.size(), vars.size()));
    std::size_t n = 0;
    for (int v : vars)
        states_[n++] = stateOfVar(v);
    handoff_->setVars(vars.data(), states_.data(), int(n));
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
    // What the gateway costs the loop, hand-off lock included.
    const auto began = std::chrono::steady_clock::now();
    follow(x);
    loopTime_ += std::chrono::steady_clock::now() - began;
    ++followed_;
}

void GatewayLink::follow(const SettledExchange& x)
{
    const Clock::time_point now = x.at;
    if (now >= nextMetrics_) {
        nextMetrics_ = now + std::chrono::milliseconds(200);
        pushMetrics(now);
    }
    if (!x.request.isCyclic() || detached_)
        return;
    Block& b = blockFor(x.request);
    b.state.settled = true;
    touched_.clear();
    if (x.ok && !x.plcRefused()) {
        b.state.quality = Quality::Good;
        b.state.everGood = true;
        b.state.lastGoodUs = wallUs();
    } else if (x.ok || x.retired) {
        b.state.quality = Quality::Failed;
        if (!x.ok && (x.noReply || x.lineLost)) {
            // The station does not answer: none of its blocks is good any more.
            for (Block& other : blocks_)
                if (!cfg_.driver.multiStation || other.station == b.station) {
                    other.state.settled = true;
                    other.state.quality = Quality::Failed;
                    touched_.insert(touched_.end(), other.vars.begin(), other.vars.end());
                }
        }
    } else {
        b.state.quality = Quality::Stale;
    }
    if (touched_.empty())
        touched_ = b.vars;
    refreshVars(touched_);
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
    handoff_->setLineLost(lost);
    pushMetrics(at);
    if (!lost)
        return;
    touched_.clear();
    for (Block& b : blocks_) {
        if (b.state.settled && b.state.quality == Quality::Good)
            b.state.quality = Quality::Stale;
        touched_.insert(touched_.end(), b.vars.begin(), b.vars.end());
    }
    refreshVars(touched_);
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
    std::vector<int> all;
    std::vector<VarState> stale;
    if (!unchanged && !detached_) {
        for (int v = 0; v < vars_.size(); ++v) {
            VarState s = stateOfVar(v);
            all.push_back(v);
            s.settled = true;
            s.quality = Quality::Stale;
            stale.push_back(s);
        }
    }
    // The blocks may be cut anew either way.
    blocks_.clear();
    lastBlock_ = 0;
    for (auto& b : blocksOf_)
        b.clear();
    std::fill(covered_.begin(), covered_.end(), 0);
    if (unchanged || detached_)
        return;
    // Its names and topics were made for the old list: say that its values
    // are no longer followed rather than publish them under wrong names.
    handoff_->setVars(all.data(), stale.data(), int(all.size()));
    detached_ = true;
    say(QStringLiteral("mqtt: the variable file changed; the gateway keeps its old topics, now stale, until the "
                       "program is restarted"));
}

}  // namespace mqtt
}  // namespace host
