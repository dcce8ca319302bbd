#include "mqtt/Publisher.h"

#include "mqtt/Clocks.h"
#include "mqtt/Threads.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace host {
namespace mqtt {

Publisher::Publisher(const GatewayConfig& cfg, const Topics& topics, Handoff& handoff, ReadImage reader,
                     SayLine logger, BrokerSession& session, RequestDesk& desk, history::HistoryStore* store)
    : topics_(topics), handoff_(handoff), reader_(std::move(reader)), logger_(std::move(logger)), session_(session),
      desk_(desk), qos_(cfg.settings.qos), metricsS_(cfg.settings.metricsS), metricsTopic_(topics.metrics.toUtf8()),
      heartbeatTopic_(topics.heartbeat.toUtf8()), store_(store), feed_(session, handoff, store),
      description_(cfg.prefix, cfg.line, cfg.settings.haDiscovery, cfg.settings.qos, topics)
{
}

void Publisher::begin(std::shared_ptr<const ReadList> list)
{
    scratch_.reserve(4096);
    payload_.reserve(4096);
    follow(std::move(list));
}

void Publisher::start()
{
    feed_.start();
    thread_ = std::thread([this] { publishingMain(); });
}

void Publisher::stop()
{
    stopping_ = true;
    handoff_.wake();
    if (thread_.joinable())
        thread_.join();
    feed_.stop();
    if (store_ && brokerDownUs_)  // an outage the run ended in
        store_->append(history::OutageRecord{history::OutageRecord::Broker, brokerDownUs_, wallUs()});
}

void Publisher::addTo(GatewayCounters* c) const
{
    std::lock_guard<std::mutex> lock(m_);
    c->values = valuesSent_;
    c->unpublishable = valuesRefused_;
    c->cpuNs += cpuNs_.load();
    feed_.addTo(c);
    if (store_) {
        const history::HistoryCounters h = store_->counters();
        c->history = true;
        c->historyRefused = h.refused;
        c->historyDropped = h.droppedByBound;
        c->historyPending = h.pending;
        c->historyFailedWrites = h.failedWrites;
        c->historySeq = h.lastCommittedSeq;
    }
}

// Variables that lie next to each other or overlap are read from the image
// as one run: a block of 64 one-word variables costs one GetRegisterData a
// round instead of 64 (and as many turns of the image's lock beside the loop).
void Publisher::buildRuns()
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

// The publishing thread takes a new read list: what it knew of a variable is
// kept when its NAME and devices stay; the topic of one that is gone, or
// now names other devices, is cleared (an empty retained message), and the
// variable is published anew when it is next read.
void Publisher::follow(std::shared_ptr<const ReadList> next)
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
    // A new list starts the record afresh: each variable's next read is recorded.
    changeTopics_.assign(std::size_t(n), QByteArray());
    recDirty_.assign(std::size_t(n), 0);
    recEver_.assign(std::size_t(n), 0);
    recDirtyList_.clear();
    recRaw_.assign(std::size_t(n), QByteArray());
    recState_.assign(std::size_t(n), VarState());
    for (int v = 0; v < n; ++v) {
        changeTopics_[std::size_t(v)] = topics_.changes(names.name(v)).toUtf8();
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
            // Its format, type, scaling, label, writability or blocks changed
            // (or its word order, which the payload does not name): said again.
            force[v] = shapes[v].head != shapes_[o].head || shapes[v].mid != shapes_[o].mid ||
                       shapes[v].tail != shapes_[o].tail ||
                       pub_->vars[old].wordOrder != next->vars[now].wordOrder;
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
    description_.follow(*pub_, pubNames_);
}

// Clears first, before any value: a moved variable's new value must come
// after the empty message that clears its old one.
bool Publisher::publishClears()
{
    std::size_t done = 0;
    for (; done < clears_.size(); ++done) {
        if (session_.windowFull() || !session_.connected())
            break;
        if (session_.publishRetained(clears_[done], nullptr, 0, qos_) == Delivery::Later)
            break;
    }
    clears_.erase(clears_.begin(), clears_.begin() + long(done));
    return clears_.empty();
}

void Publisher::markBlock(int block)
{
    // A steady good read hands over no variable's state: the block's time is
    // when their values were read.
    const std::int64_t at = blockStates_[std::size_t(block)].atUs;
    for (int v : blockVars_[std::size_t(block)]) {
        readUs_[std::size_t(v)] = std::max(readUs_[std::size_t(v)], at);
        markVar(v);
    }
}

void Publisher::markVar(int v)
{
    if (!recDirty_[std::size_t(v)]) {
        recDirty_[std::size_t(v)] = 1;
        recDirtyList_.push_back(v);
    }
    if (!dirty_[std::size_t(v)]) {
        dirty_[std::size_t(v)] = 1;
        dirtyList_.push_back(v);
    }
}

QStringList Publisher::blockKeysOf(int var) const
{
    QStringList keys;
    for (int b : blocksOfVar_[std::size_t(var)])
        keys << blockKeys_[b];
    return keys;
}

// A block the plan did not foresee (the driver cut the list otherwise): the
// variables it holds learn of it, once.
void Publisher::learnBlock(const BlockDef& d)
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

void Publisher::publishHeartbeat()
{
    blockTimes_.resize(blockStates_.size());
    for (std::size_t b = 0; b < blockStates_.size(); ++b)
        blockTimes_[b] = blockStates_[b].lastGoodUs;
    const QByteArray hb = heartbeatPayload(wallUs(), std::max(1, metricsS_), topics_.status, blockKeys_, blockTimes_);
    session_.publishRetained(heartbeatTopic_, hb.constData(), hb.size(), qos_);
}

void Publisher::readVar(int var, QByteArray* raw)
{
    const std::size_t v = std::size_t(var);
    const VarRef& ref = pub_->vars[var];
    const std::size_t r = std::size_t(runOf_[v]);
    if (runRound_[r] != round_) {
        runRaw_[r].resize(0);
        reader_(runs_[r], &runRaw_[r]);
        runRound_[r] = round_;
    }
    const int width = isBitDevice(ref.type) ? 1 : 2;
    const int from = std::min(offsetOf_[v], runRaw_[r].size());
    raw->append(runRaw_[r].constData() + from, std::min(ref.count * width, runRaw_[r].size() - from));
}

namespace {

// Whether what is said of a variable moved: its quality, whether it was ever
// read, the PLC's refusal, or its values past their deadband.
bool stateMoved(const VarRef& ref, const VarState& last, const QByteArray& lastRaw, const VarState& now,
                const QByteArray& raw)
{
    return last.quality != now.quality || last.everGood != now.everGood || last.endCode != now.endCode ||
           valuesMoved(ref, lastRaw, raw);
}

// Copied into a buffer of its own: sharing would cost an allocation a value.
void keepBytes(QByteArray* keep, const QByteArray& from)
{
    keep->resize(from.size());
    if (from.size())
        std::memcpy(keep->data(), from.constData(), std::size_t(from.size()));
}

}  // namespace

void Publisher::recordChanges()
{
    for (int var : recDirtyList_) {
        const std::size_t v = std::size_t(var);
        recDirty_[v] = 0;
        const VarState& s = varStates_[v];
        if (!s.settled || unpublishable_[v])
            continue;
        const VarRef& ref = pub_->vars[var];
        scratch_.resize(0);
        if (s.everGood)
            readVar(var, &scratch_);
        if (recEver_[v] && !stateMoved(ref, recState_[v], recRaw_[v], s, scratch_))
            continue;
        recValues_.resize(0);
        if (s.everGood)
            appendPayloadValues(&recValues_, ref, scratch_);
        else
            recValues_.append("null");
        feed_.change(pubNames_.name(var), changeTopics_[v], readUs_[v] ? readUs_[v] : wallUs(), s.quality, scratch_,
                     recValues_);
        keepBytes(&recRaw_[v], scratch_);
        recState_[v] = s;
        recEver_[v] = 1;
    }
    recDirtyList_.clear();
}

void Publisher::recordOutages()
{
    if (!store_)
        return;
    auto follow = [&](bool down, std::int64_t* since, history::OutageRecord::What what) {
        if (down && !*since) {
            *since = wallUs();
        } else if (!down && *since) {
            store_->append(history::OutageRecord{what, *since, wallUs()});
            *since = 0;
        }
    };
    follow(handoff_.lineLost(), &lineDownUs_, history::OutageRecord::Line);
    follow(!session_.connected(), &brokerDownUs_, history::OutageRecord::Broker);
}

bool Publisher::publishValue(int var, bool force)
{
    const std::size_t v = std::size_t(var);
    const VarRef& ref = pub_->vars[var];
    // The host's quality of it, as the screen shows it.
    const VarState& s = varStates_[v];
    if (!s.settled || unpublishable_[v])
        return true;  // not read yet: nothing true to say
    scratch_.resize(0);
    if (s.everGood)
        readVar(var, &scratch_);
    const bool changed = !everPublished_[v] || stateMoved(ref, lastState_[v], lastRaw_[v], s, scratch_);
    if (!force && !changed)
        return true;
    // ts: when it changed, kept as it was when it is only said again.
    const std::int64_t ts = changed ? (readUs_[v] ? readUs_[v] : wallUs()) : changedUs_[v];
    payload_.resize(0);
    appendValuePayload(&payload_, shapes_[v], ref, scratch_, s.everGood, s.quality, ts, s.endCode);
    const QByteArray& topic = valueTopics_[v];
    QString why;
    const Delivery d = session_.publishRetained(topic, payload_.constData(), payload_.size(), qos_, &why);
    if (d == Delivery::Later)
        return false;  // tried again when the connection is back
    if (d == Delivery::Never) {
        // This message can never go out (its topic, its size): said once, and
        // the others go on.
        unpublishable_[v] = 1;
        logger_(QStringLiteral("mqtt: %1 cannot be published (%2); the other variables go on")
                    .arg(QString::fromUtf8(topic.left(200)), why));
        std::lock_guard<std::mutex> lock(m_);
        ++valuesRefused_;
        return true;
    }
    keepBytes(&lastRaw_[v], scratch_);
    lastState_[v] = s;
    everPublished_[v] = 1;
    changedUs_[v] = ts;
    ++published_;
    return true;
}

void Publisher::publishValues(bool everything)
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
    std::size_t done = 0;
    for (; done < dirtyList_.size(); ++done) {
        if (session_.windowFull() || !session_.connected())
            break;
        const int v = dirtyList_[done];
        if (!publishValue(v, force_[std::size_t(v)]))
            break;
        dirty_[std::size_t(v)] = 0;
        // One whose state has not come since a new list (its block was read
        // first) keeps what it must say again for when it comes.
        if (varStates_[std::size_t(v)].settled)
            force_[std::size_t(v)] = 0;
    }
    dirtyList_.erase(dirtyList_.begin(), dirtyList_.begin() + long(done));
    if (published_) {
        std::lock_guard<std::mutex> lock(m_);
        valuesSent_ += published_;
        published_ = 0;
    }
}

void Publisher::publishingMain()
{
    yieldToTheLoop();
    using Clock = std::chrono::steady_clock;
    const auto metricsPeriod = std::chrono::seconds(std::max(1, metricsS_));
    Clock::time_point nextMetrics = Clock::now() + metricsPeriod;
    for (bool last = false; !last;) {
        // With a backlog (the socket is full), look again soon.
        const Clock::time_point deadline =
            dirtyList_.empty() && !feed_.sending() ? std::min(nextMetrics, Clock::now() + std::chrono::milliseconds(500))
                               : Clock::now() + std::chrono::milliseconds(2);
        handoff_.wait(deadline, !dirtyList_.empty() || feed_.sending());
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
            desk_.finishResult(r);
        ++round_;
        recordChanges();
        recordOutages();
        if (!session_.connected())
            continue;
        session_.publishWaitingResults();
        if (session_.takeReconnected()) {
            everything_ = true;
            description_.connected(int(std::min<long long>(session_.maxPacket(), INT_MAX)));
        }
        // meta before the values it describes.
        if (publishClears() && description_.publish(session_, logger_)) {
            publishValues(everything_);
            everything_ = false;
        }
        // Live values first; the replay takes what room is left.
        feed_.pump();
        const Clock::time_point now = Clock::now();
        if (now >= nextMetrics) {
            nextMetrics = now + metricsPeriod;
            GatewayCounters c;
            HistoryFigures h;
            if (store_) {
                addTo(&c);
                h = HistoryFigures{c.historyRefused, c.historyDropped, c.historyPending, c.historyFailedWrites,
                                   c.replayed, c.gapsTold, c.historySeq};
            }
            const QByteArray m = metricsPayload(work_.metrics, session_.reconnects(), wallUs(), session_.health(),
                                                store_ ? &h : nullptr);
            session_.publishRetained(metricsTopic_, m.constData(), m.size(), 0);
            publishHeartbeat();
        }
    }
    cpuNs_ += threadCpuNs();
}

}  // namespace mqtt
}  // namespace host
