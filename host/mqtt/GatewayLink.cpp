#include "mqtt/GatewayLink.h"

#include "PassPlan.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace host {
namespace mqtt {

namespace {

std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

long long unitsOf(int type, int count) { return isBitDevice(type) ? 8LL * count : count; }

quint64 blockKey(int type, int start, int count)
{
    return quint64(quint16(type)) << 48 | quint64(quint32(start)) << 16 | quint16(count);
}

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
    plan(&gc);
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
    // The CPU of the gateway's own threads a published value: what it costs
    // beside the loop (known once they have ended).
    const double cpu = c.values ? double(c.cpuNs) / double(c.values) : 0;
    return QStringLiteral("ostrevan-host: mqtt: requests=%1 submitted=%2 refused=%3 duplicates=%4 results=%5 "
                          "values=%6 reconnects=%7 loop_ns_per_exchange=%8 unpublishable=%9 cpu_ns_per_value=%10")
        .arg(c.requests).arg(c.submitted).arg(c.refused).arg(c.duplicates).arg(c.results).arg(c.values)
        .arg(std::max(0LL, c.connects - 1))
        .arg(ns, 0, 'f', 0)
        .arg(c.unpublishable)
        .arg(cpu, 0, 'f', 0);
}

// The blocks the driver will read the variables in, known before the first
// pass: the heartbeat names every one of them from the start, and each
// exchange finds its block by a look-up instead of a search.
void GatewayLink::plan(GatewayConfig* gc)
{
    const PassPlan p = planPass(vars_, cfg_.driver.blockWords, frameForm(cfg_.driver));
    blocks_.clear();
    blockIndex_.clear();
    lastBlock_ = 0;
    blocksOf_.assign(std::size_t(vars_.size()), {});
    covered_.assign(std::size_t(vars_.size()), 0);
    states_.assign(std::size_t(vars_.size()), VarState());
    gc->blockKeys.clear();
    for (const PlannedBlock& pb : p.blocks) {
        PendingRequest r;
        r.type = pb.type;
        r.start = pb.start;
        r.count = pb.count;
        r.station = cfg_.driver.defaultStation;
        addBlock(r);
        VarRef range;
        range.type = pb.type;
        range.start = pb.start;
        range.addrText = addressText(pb.type, pb.start);
        range.count = int(unitsOf(pb.type, pb.count));
        gc->blockKeys << (cfg_.driver.multiStation ? QStringLiteral("S%1/").arg(r.station) : QString()) +
                             range.notation();
    }
    plannedBlocks_ = blocks_.size();
    gc->blocksOf = blocksOf_;
}

GatewayLink::Block& GatewayLink::addBlock(const PendingRequest& p)
{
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
    blockIndex_.insert(blockKey(p.type, p.start, p.count), int(blocks_.size()));
    blocks_.push_back(std::move(b));
    lastBlock_ = blocks_.size() - 1;
    return blocks_.back();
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
    const auto it = blockIndex_.constFind(blockKey(p.type, p.start, p.count));
    if (it != blockIndex_.constEnd())
        return blocks_[lastBlock_ = std::size_t(*it)];
    // One the plan did not foresee: learnt once.
    return addBlock(p);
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
        s.atUs = std::max(s.atUs, b.atUs);
        // The oldest of its blocks' last good reads.
        if (s.lastGoodUs == 0 || (b.lastGoodUs && b.lastGoodUs < s.lastGoodUs))
            s.lastGoodUs = b.lastGoodUs;
    }
    return s;
}

void GatewayLink::refreshVars(const std::vector<int>& vars, int goodBlock)
{
    if (detached_ || (vars.empty() && goodBlock < 0))
        return;
    if (states_.size() < vars.size())
        states_.resize(vars.size());
    std::size_t n = 0;
    for (int v : vars)
        states_[n++] = stateOfVar(v);
    const std::int64_t good =
        goodBlock >= 0 && std::size_t(goodBlock) < plannedBlocks_ ? blocks_[std::size_t(goodBlock)].state.lastGoodUs : 0;
    handoff_->setVars(vars.data(), states_.data(), int(n), good ? goodBlock : -1, good);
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
    const int index = int(&b - blocks_.data());
    const std::int64_t at = wallUs();
    b.state.settled = true;
    b.state.atUs = at;
    touched_.clear();
    bool good = false;
    if (x.ok && !x.plcRefused()) {
        good = true;
        b.state.quality = Quality::Good;
        b.state.everGood = true;
        b.state.lastGoodUs = at;
    } else if (x.ok || x.retired) {
        b.state.quality = Quality::Failed;
        if (!x.ok && (x.noReply || x.lineLost)) {
            // The station does not answer: none of its blocks is good any more.
            for (Block& other : blocks_)
                if (!cfg_.driver.multiStation || other.station == b.station) {
                    other.state.settled = true;
                    other.state.quality = Quality::Failed;
                    other.state.atUs = at;
                    touched_.insert(touched_.end(), other.vars.begin(), other.vars.end());
                }
        }
    } else {
        b.state.quality = Quality::Stale;
    }
    if (touched_.empty()) {
        refreshVars(b.vars, good ? index : -1);
        return;
    }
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
    const std::int64_t now = wallUs();
    for (Block& b : blocks_) {
        if (b.state.settled && b.state.quality == Quality::Good) {
            b.state.quality = Quality::Stale;
            b.state.atUs = now;
        }
        touched_.insert(touched_.end(), b.vars.begin(), b.vars.end());
    }
    refreshVars(touched_);
}

// The variable file was read again: the gateway follows the new list (new
// topics, old ones cleared), and the requests still waiting for the loop
// that were asked for variables now gone or moved are refused, never sent.
void GatewayLink::readListChanged(const QVector<VarRef>& vars)
{
    if (!gateway_ || detached_)
        return;
    // The old list's view, in case the new one cannot be followed.
    std::vector<int> all;
    std::vector<VarState> stale;
    for (int v = 0; v < vars_.size(); ++v) {
        VarState s = stateOfVar(v);
        all.push_back(v);
        s.settled = true;
        s.quality = Quality::Stale;
        s.atUs = wallUs();
        stale.push_back(s);
    }
    vars_ = vars;
    GatewayConfig gc;
    gc.vars = vars_;
    for (const VarRef& v : vars_)
        gc.writable.append(v.writable);
    plan(&gc);
    QString why;
    if (gateway_->reload(gc, [this](const std::vector<Withdrawn>& w) { withdraw(w); }, &why)) {
        say(QStringLiteral("mqtt: the variable file changed; publishing its %1 variables").arg(vars_.size()));
        return;
    }
    // Its names and topics were made for the old list: say that its values
    // are no longer followed rather than publish them under wrong names.
    handoff_->setVars(all.data(), stale.data(), int(all.size()));
    detached_ = true;
    say(QStringLiteral("mqtt: the variable file changed, but %1; the gateway keeps its old topics, now stale, until "
                       "the program is restarted")
            .arg(why.startsWith(QLatin1String("mqtt: ")) ? why.mid(6) : why));
}

void GatewayLink::withdraw(const std::vector<Withdrawn>& withdrawn)
{
    if (withdrawn.empty() || !inbox_)
        return;
    QHash<unsigned long long, QString> why;
    for (const Withdrawn& w : withdrawn)
        why.insert(w.token, w.reason);
    // The loop's own side of the inbox, on the loop's thread; no request can
    // be handed in meanwhile (the gateway holds its request lock).
    std::vector<RequestInbox::Item> items;
    for (int tries = 0; tries < 1000 && inbox_->pending() && !inbox_->take(&items); ++tries)
        std::this_thread::yield();
    for (const RequestInbox::Item& item : items) {
        const auto it = why.constFind(item.tag);
        if (it != why.constEnd()) {
            CommandResult c;
            c.token = item.tag;
            c.outcome = Outcome::Refused;
            c.detail = *it;
            handoff_->postResult(std::move(c));
        } else if (item.isWrite) {
            inbox_->write(item.write, item.tag);
        } else {
            inbox_->once(item.once, item.tag);
        }
    }
}

}  // namespace mqtt
}  // namespace host
