#include "mqtt/GatewayLink.h"

#include "plan/PollClasses.h"
#include "loop/Quality.h"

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

}  // namespace

GatewayLink::GatewayLink(const LinkSettings& settings, const DriverApi& api)
    : settings_(settings), api_(api), vars_(settings.vars)
{
}

GatewayLink::~GatewayLink() { stop(); }

bool GatewayLink::start(RequestInbox& inbox, const RunTally& tally, QString* error)
{
    inbox_ = &inbox;
    tally_ = &tally;
    GatewayConfig gc;
    const MqttSettings& mqtt = settings_.mqtt;
    gc.settings = mqtt;
    gc.prefix = mqtt.prefix.isEmpty() ? defaultPrefix(settings_.portPath, settings_.simulate) : mqtt.prefix;
    gc.clientId = mqtt.clientId.isEmpty() ? defaultClientId(gc.prefix) : mqtt.clientId;
    gc.vars = vars_;
    for (const VarRef& v : vars_)
        gc.writable.append(v.writable);
    gc.commMode = settings_.commMode;
    gc.line = settings_.line;
    plan(&gc);
    if (settings_.history.enabled() && !(store_ = history::openHistory(settings_.history, gc.prefix, error)))
        return false;
    RequestInbox* target = inbox_;
    handoff_.reset(new Handoff(int(blocks_.size()), [target](Request&& q) { target->submit(std::move(q)); }));
    const DriverApi* api = &api_;
    const int station = settings_.defaultStation;
    gateway_.reset(new Gateway(
        gc, *handoff_,
        [api, station](const VarRef& v, QByteArray* raw) {
            QString label = v.label, addr = v.addrText;
            api->GetRegisterData(&label, v.type, &addr, station, raw, v.count);
        },
        say, store_.get()));
    return gateway_->start(error);
}

void GatewayLink::stop()
{
    if (gateway_)
        gateway_->stop();
}

bool GatewayLink::figures(GatewayFigures* out) const
{
    if (!gateway_)
        return false;
    out->counters = gateway_->counters();
    out->connected = gateway_->connected();
    out->echo = gateway_->health().echo;
    return true;
}

namespace {

// What became of the changes/ stream and of the history, when one is kept.
QString historyPart(const GatewayCounters& c)
{
    if (!c.history)
        return QString();  // the line as it always was
    return QStringLiteral(" changes=%1 replayed=%2").arg(c.changes).arg(c.replayed) + QStringLiteral(" gaps_told=%1 history_refused=%2 history_dropped=%3 history_failed_writes=%4 "
                              "history_seq=%5")
                   .arg(c.gapsTold).arg(c.historyRefused).arg(c.historyDropped).arg(c.historyFailedWrites)
                   .arg(c.historySeq);
}

}  // namespace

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
        .arg(cpu, 0, 'f', 0) + historyPart(c);
}

// The blocks the driver will read the variables in, known before the first
// pass: the heartbeat names every one of them from the start, and each
// exchange finds its block by a look-up instead of a search. With poll
// classes the read list changes from pass to pass: these are every block of
// every pass's list, each once, so that a block not read on a pass keeps its
// index and its last good read.
void GatewayLink::plan(GatewayConfig* gc)
{
    const QVector<PlannedBlock> blocks =
        scheduleBlocks(vars_, settings_.blockWords, settings_.useCompactFrame ? FrameForm::Compact : FrameForm::Dle);
    blocks_.clear();
    blockIndex_.clear();
    lastBlock_ = 0;
    gc->blocks.clear();
    gc->blockVars.clear();
    gc->multiStation = settings_.multiStation;
    for (const PlannedBlock& pb : blocks) {
        gc->blocks.push_back(remember(BlockDef{pb.type, pb.start, pb.count, settings_.defaultStation}).def);
        gc->blockVars.emplace_back(pb.vars.begin(), pb.vars.end());
    }
}

GatewayLink::Block& GatewayLink::remember(const BlockDef& d)
{
    blockIndex_.insert(blockKey(d.type, d.start, d.count), int(blocks_.size()));
    blocks_.push_back(Block{d, VarState()});
    return blocks_.back();
}

GatewayLink::Block& GatewayLink::blockFor(const PendingRequest& p)
{
    if (lastBlock_ < blocks_.size()) {
        // Blocks come round in rotation: the next one is the likeliest.
        const std::size_t next = (lastBlock_ + 1) % blocks_.size();
        const BlockDef& b = blocks_[next].def;
        if (b.type == p.type && b.start == p.start && b.count == p.count)
            return blocks_[lastBlock_ = next];
    }
    const auto it = blockIndex_.constFind(blockKey(p.type, p.start, p.count));
    if (it != blockIndex_.constEnd())
        return blocks_[lastBlock_ = std::size_t(*it)];
    // One the plan did not foresee: the gateway learns which variables it holds.
    Block& b = remember(BlockDef{p.type, p.start, p.count, p.station});
    handoff_->addBlock(b.def);
    lastBlock_ = blocks_.size() - 1;
    return b;
}

VarState GatewayLink::stateOf(const VarBrief& q)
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

// The variables' quality is the host's: what the screen shows, the broker says.
void GatewayLink::qualityChanged(const QualityModel& model, const std::vector<int>& vars)
{
    if (!handoff_ || detached_ || vars.empty())
        return;
    const auto began = std::chrono::steady_clock::now();
    const std::int64_t at = wallUs();
    states_.resize(std::max(states_.size(), vars.size()));
    for (std::size_t i = 0; i < vars.size(); ++i) {
        states_[i] = stateOf(model.brief(vars[i]));
        states_[i].atUs = at;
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
    // What the gateway costs the loop, hand-off lock included.
    const auto began = std::chrono::steady_clock::now();
    follow(x);
    loopTime_ += std::chrono::steady_clock::now() - began;
    ++followed_;
}

// A few words for the block, whatever the variables it holds: the time of
// its last good read (for the heartbeat) and a mark that its values may have
// changed. The variables' quality comes from the host's model.
void GatewayLink::follow(const SettledExchange& x)
{
    const Clock::time_point now = x.at;
    if (now >= nextMetrics_) {
        nextMetrics_ = now + std::chrono::milliseconds(200);
        pushMetrics(now);
    }
    if (!x.request.isCyclic() || detached_ || !x.retired)
        return;
    Block& b = blockFor(x.request);
    const int index = int(&b - blocks_.data());
    const std::int64_t at = wallUs();
    b.state.settled = true;
    b.state.atUs = at;
    if (x.ok && !x.plcRefused() && !answeredWithoutData(x)) {
        b.state.quality = Quality::Good;
        b.state.everGood = true;
        b.state.lastGoodUs = at;
    } else {
        b.state.quality = Quality::Failed;
    }
    handoff_->setBlock(index, b.state);
}

// The result goes to the gateway as the ledger gave it: its outcome, a
// PLC's end code and a read's values.
void GatewayLink::requestFinished(const RequestResult& r)
{
    if (handoff_ && r.origin == Origin::Injected)
        handoff_->postResult(r);
}

void GatewayLink::lineChanged(bool lost, Clock::time_point at)
{
    if (!handoff_)
        return;
    // The variables' quality follows from the host's model. Requests stay
    // refused after the line is back until it answers (lineAnswers).
    if (lost)
        handoff_->setLineLost(true);
    pushMetrics(at);
}

void GatewayLink::lineAnswers(Clock::time_point at)
{
    if (!handoff_)
        return;
    handoff_->setLineLost(false);
    pushMetrics(at);
}

// The variable file was read again: the gateway follows the new list (new
// topics, old ones cleared), and the requests still waiting for the loop
// that were asked for variables now gone or moved are refused, never sent.
void GatewayLink::readListChanged(const QVector<VarRef>& vars)
{
    if (!gateway_)
        return;
    vars_ = vars;
    GatewayConfig gc;
    gc.vars = vars_;
    for (const VarRef& v : vars_)
        gc.writable.append(v.writable);
    plan(&gc);
    QString why;
    if (gateway_->reload(gc, [this](const std::vector<Withdrawn>& w) { withdraw(w); }, &why)) {
        detached_ = false;  // a list it could not follow is behind it now
        say(QStringLiteral("mqtt: the variable file changed; publishing its %1 variables").arg(vars_.size()));
        return;
    }
    // Its names and topics were made for the old list: say that its values
    // are no longer followed rather than publish them under wrong names.
    if (!detached_)
        handoff_->staleAll();
    detached_ = true;
    say(QStringLiteral("mqtt: the variable file changed, but %1; the gateway keeps its old topics, now stale, until "
                       "a variable file it can follow is read")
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
    std::vector<Request> items;
    for (int tries = 0; tries < 1000 && inbox_->pending() && !inbox_->take(&items); ++tries)
        std::this_thread::yield();
    for (Request& item : items) {
        const auto it = why.constFind(item.tag);
        if (it != why.constEnd()) {
            RequestResult r;
            r.request = std::move(item);
            r.outcome = Outcome::Refused;
            r.reason = *it;
            handoff_->postResult(std::move(r));
        } else {
            inbox_->submit(std::move(item));
        }
    }
}

}  // namespace mqtt
}  // namespace host
