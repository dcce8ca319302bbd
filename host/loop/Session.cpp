#include "loop/Session.h"

#include "config/Values.h"
#include "view/FrameDescribe.h"
#include "plan/PassPlan.h"
#include "config/Validation.h"
#include "config/VariableFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace host {

volatile std::sig_atomic_t g_reloadRequested = 0;

namespace {

constexpr auto kReopenPeriod = std::chrono::seconds(1);

long long residentKb()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

}  // namespace

Session::Session(const Config& cfg, const DriverApi& api, Line& line, LoopClock& clock, LiveView& view,
                 Trace& trace, QString lineName)
    : cfg_(cfg),
      api_(api),
      line_(line),
      clock_(clock),
      view_(view),
      trace_(trace),
      lineName_(std::move(lineName)),
      vars_(cfg.vars),
      ledger_(api, comInfo_, cfg.driver, trace),
      probe_(api, comInfo_, cfg.driver),
      screens_(cfg.screens, trace)
{
    ledger_.setSink([this](const RequestResult& r) { resultOf(r); });
    ledger_.setWriteSinks(
        [this](int id, const Request& w) {
            quality_.writeBegun(id, w.target);
            // The image may take the values now rather than when a frame
            // carries them (no queued writes, or queued after a failure):
            // then they show as being written from now on.
            if (cfg_.driver.commMode != 2 || imageHolds(w))
                quality_.writeSent(id, w.target.type, w.target.start, w.target.start + (long long)w.target.count);
            writing_.push_back({id, w});
        },
        [this](const RequestResult& r) { writeGone(r); });
}

Session::~Session() { screens_.stop(); }

bool Session::setUp(QString* error)
{
    const DriverSettings& d = cfg_.driver;
    comInfo_.blockWords = d.blockWords;
    comInfo_.defaultStation = d.defaultStation;
    comInfo_.retryLimit = d.retryLimit;
    comInfo_.multiStation = d.multiStation ? 1 : 0;
    comInfo_.useCompactFrame = d.useCompactFrame ? 1 : 0;
    comInfo_.ownerTag = d.ownerTag;
    comInfo_.commMode = d.commMode;
    comInfo_.callbackArg = d.callbackArg;
    api_.SetComInfo(&comInfo_);
    ledger_.attach();
    quality_.setVars(vars_, d.defaultStation, d.multiStation);

    ExchangeLoop::Settings ls;
    ls.timeoutMs = effectiveTimeoutMs(cfg_);
    ls.guardMs = cfg_.run.guardMs >= 0 ? cfg_.run.guardMs : ls.timeoutMs;
    ls.traceChunks = cfg_.run.traceChunks;
    loop_.reset(new ExchangeLoop(api_, comInfo_, line_, clock_, trace_, ls));

    if (!cfg_.screens.reportFile.isEmpty()) {
        journal_.reset(new WriteJournal);
        if (!journal_->open(cfg_.screens.reportFile, error))
            return false;
        ledger_.setJournal(journal_.get());
    }

    if (!vars_.isEmpty()) {
        int blocks = 0;
        if (!buildReadList(vars_, &blocks, error))
            return false;
        tally_.setBlockCount(blocks);
        predictPass(blocks);
    }
    // All writes of the command line are queued here, before anything is
    // sent; screen writes follow between exchanges.
    for (const Request& w : cfg_.writes)
        ledger_.submit(w, Origin::CommandLine);
    for (const VarRef& v : cfg_.once)
        ledger_.submit(Request::read(v), Origin::CommandLine);
    return true;
}

bool Session::buildReadList(const QVector<VarRef>& vars, int* blocks, QString* error)
{
    if (!probe_.setVariables(vars, error))
        return false;
    *blocks = probe_.blocks();
    return true;
}

// The line model's mean pass for the read lists the schedule makes; the
// blocks are the host's own plan, so both must count the same blocks.
void Session::predictPass(int blocks)
{
    const ScheduleCost& pass = probe_.cost();
    const LineTiming line = LineTiming::of(cfg_.serial);
    tally_.setPredictedPass(pass.meanWireSeconds(line),
                            requestsUnpaced_ ? pass.meanRequestBytes * line.bitsPerChar / line.baud : 0,
                            pass.meanExchanges);
    // The first pass polls every class.
    if (probe_.fullBlocks() != blocks && trace_.enabled())
        trace_.note(clock_.now(), QStringLiteral("the plan counts %1 read blocks, the driver made %2")
                                      .arg(probe_.fullBlocks()).arg(blocks));
}

VarQuality Session::stateOf(int var) const { return quality_.of(var, clock_.now()); }

// A write whose pieces have all left the driver's queue without the PLC's
// acknowledgement of each leaves its devices stale; reading them at once
// (behind any write still queued) puts the PLC's values back in the image.
void Session::writeGone(const RequestResult& r)
{
    Request w;
    const auto open = std::find_if(writing_.begin(), writing_.end(), [&](const auto& p) { return p.first == r.requestId; });
    if (open != writing_.end()) {
        w = open->second;
        writing_.erase(open);
    }
    // The PLC took it: the devices hold its values. The image may not (a
    // DLE write built after a failure is not mirrored into it): only then is
    // the value shown the PLC's.
    const bool confirmed = r.ok() && cfg_.driver.commMode == 2 && imageHolds(w);
    if (!quality_.writeEnded(r.requestId, confirmed, clock_.now()) || r.outcome == Outcome::NoResult)
        return;
    const VarRef& written = r.request.target;
    auto same = [&](const VarRef& v) {
        return v.type == written.type && v.start == written.start && v.count == written.count &&
               v.station == written.station;
    };
    if (std::any_of(rechecks_.begin(), rechecks_.end(), same) ||
        std::any_of(rechecking_.begin(), rechecking_.end(), [&](const auto& p) { return same(p.second); }))
        return;
    VarRef v = written;
    v.label.clear();
    v.format = ValueFormat::Default;
    rechecks_.push_back(v);
}

bool Session::imageHolds(const Request& w) const
{
    const VarRef& v = w.target;
    if (v.count <= 0 || w.values.size() != v.count)
        return false;
    QString label = v.label, addr = v.addrText;
    QByteArray raw;
    api_.GetRegisterData(&label, v.type, &addr, v.station, &raw, v.count);
    const bool bits = isBitDevice(v.type);
    if (raw.size() < (bits ? 1 : 2) * v.count)
        return false;
    for (int i = 0; i < v.count; ++i) {
        const int held = bits ? std::uint8_t(raw[i]) & 1
                              : std::uint8_t(raw[2 * i]) | std::uint8_t(raw[2 * i + 1]) << 8;
        if (held != (bits ? w.values[i] & 1 : w.values[i]))
            return false;
    }
    return true;
}

// Between exchanges: the ledger may not be called from inside its own results.
void Session::submitRechecks()
{
    if (rechecks_.empty())
        return;
    std::vector<VarRef> todo;
    todo.swap(rechecks_);
    for (const VarRef& v : todo) {
        recheckEnded_ = 0;
        const int id = ledger_.submit(Request::read(v), Origin::Recheck);
        if (recheckEnded_ != id)
            rechecking_.push_back({id, v});
    }
}

void Session::publishQuality()
{
    if (quality_.changed().empty())
        return;
    for (LoopObserver* o : observers_)
        o->qualityChanged(quality_, quality_.changed());
    quality_.clearChanged();
}

void Session::resultOf(const RequestResult& r)
{
    for (LoopObserver* o : observers_)
        o->requestFinished(r);
    const bool ok = r.ok();
    if (r.origin == Origin::Screen) {
        // Hundreds a minute: they go to the report and the trace, not the view.
        if (trace_.enabled() && !ok)
            trace_.note(clock_.now(), QStringLiteral("screen write %1 (id %2): %3").arg(r.notation).arg(r.requestId).arg(r.reason));
        return;
    }
    const bool once = !r.isWrite();
    if (r.origin == Origin::Recheck) {
        recheckEnded_ = r.requestId;
        rechecking_.erase(std::remove_if(rechecking_.begin(), rechecking_.end(),
                                         [&](const auto& p) { return p.first == r.requestId; }),
                          rechecking_.end());
    }
    const QString kind = r.origin == Origin::Recheck ? QStringLiteral("recheck")
                         : once                      ? QStringLiteral("once")
                                                     : QStringLiteral("write");
    QString text = QStringLiteral("%1 %2: %3").arg(kind, r.notation, ok ? QStringLiteral("done") : QStringLiteral("FAILED"));
    if (!r.reason.isEmpty())
        text += QStringLiteral(" (") + r.reason + QLatin1Char(')');
    QJsonObject json{{QStringLiteral("kind"), kind},
                     {QStringLiteral("request"), r.notation},
                     {QStringLiteral("outcome"), ok ? QStringLiteral("done") : QStringLiteral("failed")},
                     {QStringLiteral("reason"), r.reason}};
    if (once && ok) {
        // Every value: it is read once.
        text += QStringLiteral(": ") + displayValues(r.request.target, r.values, r.request.target.count);
        json.insert(QStringLiteral("values"), jsonValues(r.request.target, r.values));
    }
    view_.event(text, json);
    if (trace_.enabled())
        trace_.note(clock_.now(), text);
}

void Session::record(const SettledExchange& x)
{
    quality_.settled(x);
    tally_.settled(x);
    ledger_.settled(x);
    const StationProbe::Change change = probe_.settled(x);
    if (change != StationProbe::Unchanged) {
        quality_.listChanged();
        stationChanged(change, x.at);
    } else if (x.request.isCyclic() && x.retired && tally_.passComplete() && probe_.nextPass()) {
        // The next pass's classes.
        quality_.listChanged();
        tally_.listChanged(probe_.blocks(), !probe_.isProbing(), x.at);
    }
    for (LoopObserver* o : observers_)
        o->exchangeSettled(x);
    publishQuality();
    followReturnedLine(&x, x.at);
    if (x.request.isCyclic() && x.retired && tally_.passComplete())
        passOpen_ = false;
    if (journal_ && tally_.exchanges() >= nextRssSample_)
        sampleMemory();
}

// The probe has just made the read list again: the ledger refuses the
// station's requests while it is down, the tally ends the pass under way.
void Session::stationChanged(StationProbe::Change change, Clock::time_point at)
{
    const int station = probe_.lastStation();
    const bool down = change == StationProbe::StationDown;
    ledger_.setStationDown(station, down);
    tally_.listChanged(probe_.blocks(), !probe_.isProbing(), at);
    passOpen_ = false;
    const QString probe = probe_.probeNotation(station);
    const QString text = down ? QStringLiteral("station %1 does not answer: only %2 of its blocks is polled, and its "
                                               "writes and one-shot reads are refused, until it answers")
                                    .arg(station).arg(probe)
                              : QStringLiteral("station %1 answers again: all %2 read blocks are polled")
                                    .arg(station).arg(probe_.blocks());
    view_.event(text, QJsonObject{{QStringLiteral("kind"), QStringLiteral("station")},
                                  {QStringLiteral("station"), station},
                                  {QStringLiteral("state"), down ? QStringLiteral("down") : QStringLiteral("back")},
                                  {QStringLiteral("probe"), probe},
                                  {QStringLiteral("blocks"), probe_.blocks()}});
    if (trace_.enabled())
        trace_.note(at, text);
}

void Session::sampleMemory()
{
    rssKbAt_[nextRssSample_] = residentKb();
    nextRssSample_ *= 10;
}

void Session::takeInbox()
{
    if (!inbox_.take(&inboxItems_))
        return;
    for (Request& q : inboxItems_) {
        QString why;
        if (q.isWrite() && q.target.isWordBit() && !wordOfBit(&q, &why))
            ledger_.refuse(q, Origin::Injected, why);
        else
            ledger_.submit(q, Origin::Injected);
    }
    inboxItems_.clear();
}

// A bit of a word is written as the whole word: its last good value with the
// bit changed. A bit the PLC changes in between is overwritten; a word
// whose value is not good (never read, stale, failed, being written) is not
// written at all.
bool Session::wordOfBit(Request* q, QString* why) const
{
    VarRef& t = q->target;
    const int station = stationOf(t, cfg_.driver);
    bool good = false;
    for (int i = 0; i < vars_.size() && !good; ++i) {
        const VarRef& v = vars_[i];
        good = v.type == t.type && stationOf(v, cfg_.driver) == station && v.start <= t.start &&
               t.start < v.start + v.count && quality_.brief(i).state == Quality::Good;
    }
    const QString word = QLatin1String(kDeviceTable[t.type].name) + t.addrText;
    if (!good || q->values.size() != 1) {
        *why = QStringLiteral("%1.%2: the word %1 has no good value to change the bit in (not polled, or its "
                              "last read is not good)").arg(word).arg(t.bit);
        return false;
    }
    QString label = t.label, addr = t.addrText;
    QByteArray raw;
    api_.GetRegisterData(&label, t.type, &addr, t.station, &raw, 1);
    if (raw.size() < 2) {
        *why = QStringLiteral("%1.%2: the word %1 is not in the image").arg(word).arg(t.bit);
        return false;
    }
    const std::uint16_t held = std::uint16_t(std::uint8_t(raw[0]) | std::uint8_t(raw[1]) << 8);
    q->values = {withBit(held, t.bit, q->values.front() != 0)};
    t.bit = -1;
    t.count = 1;
    return true;
}

void Session::lineLost(Clock::time_point at, const QString& why)
{
    line_.release();
    tally_.lineLost(at);
    quality_.lineLost();
    publishQuality();
    nextReopen_ = at + kReopenPeriod;
    for (LoopObserver* o : observers_)
        o->lineChanged(true, at);
    const QString text = QStringLiteral("line %1 lost (%2); opening it again every second").arg(lineName_, why);
    view_.event(text, QJsonObject{{QStringLiteral("kind"), QStringLiteral("line")},
                                  {QStringLiteral("state"), QStringLiteral("lost")},
                                  {QStringLiteral("port"), lineName_},
                                  {QStringLiteral("reason"), why}});
    if (trace_.enabled())
        trace_.note(at, text);
}

// When a wait must end for the view: never, for a quiet one.
Clock::time_point Session::nextRedraw(Clock::time_point now) const
{
    if (view_.style() == LiveView::Quiet)
        return Clock::time_point::max();
    return std::max(nextRefresh_, now + std::chrono::milliseconds(1));
}

// No exchange while the line is gone: the port is opened again by its path
// once a second, and polling resumes the moment it is back.
void Session::followLostLine(Clock::time_point end)
{
    const Clock::time_point now = clock_.now();
    if (now < nextReopen_) {
        clock_.sleepUntil(std::min({nextReopen_, nextRedraw(now), end}));
        return;
    }
    QString why;
    if (!line_.reopen(&why)) {
        nextReopen_ = now + kReopenPeriod;
        return;
    }
    const double outage = tally_.outageS(now);
    tally_.lineBack(now);
    loop_->startFresh();
    unconfirmed_ = true;
    confirmBy_ = now + std::chrono::milliseconds(loop_->timeoutMs());
    for (LoopObserver* o : observers_)
        o->lineChanged(false, now);
    const QString text = QStringLiteral("line %1 back after %2 s").arg(lineName_).arg(outage, 0, 'f', 1);
    view_.event(text, QJsonObject{{QStringLiteral("kind"), QStringLiteral("line")},
                                  {QStringLiteral("state"), QStringLiteral("back")},
                                  {QStringLiteral("port"), lineName_},
                                  {QStringLiteral("outage_s"), outage}});
    if (trace_.enabled())
        trace_.note(now, text);
}

void Session::followReturnedLine(const SettledExchange* x, Clock::time_point now)
{
    if (!unconfirmed_)
        return;
    const bool good = x && x->request.isCyclic() && x->ok && !x->plcRefused() && !answeredWithoutData(*x);
    if (!good && now < confirmBy_ && tally_.blockCount() > 0)
        return;
    unconfirmed_ = false;
    for (LoopObserver* o : observers_)
        o->lineAnswers(now);
}

// --poll-ms: the next pass does not begin before its time; writes and
// one-shot reads are served meanwhile. True while waiting.
bool Session::waitForPoll(Clock::time_point end)
{
    if (cfg_.run.pollMs <= 0 || tally_.blockCount() <= 0 || passOpen_ || !passBegun_)
        return false;
    // A probe alone is polled back to back: the sooner it is answered, the
    // sooner the station's values are read again.
    if (probe_.onlyProbes())
        return false;
    const Clock::time_point due = passBeganAt_ + std::chrono::milliseconds(cfg_.run.pollMs);
    const Clock::time_point now = clock_.now();
    if (now >= due || ledger_.outstanding() > 0 || inbox_.pending())
        return false;
    // Short slices: a screen write or an injected request is served at once.
    clock_.sleepUntil(std::min({due, nextRedraw(now), end, now + std::chrono::milliseconds(5)}));
    return true;
}

void Session::reload()
{
    g_reloadRequested = 0;
    auto refused = [&](const QString& why) {
        const QString text = QStringLiteral("SIGHUP: %1; the read list stays as it was").arg(why);
        view_.event(text, QJsonObject{{QStringLiteral("kind"), QStringLiteral("reload")},
                                      {QStringLiteral("outcome"), QStringLiteral("refused")},
                                      {QStringLiteral("reason"), why}});
        if (trace_.enabled())
            trace_.note(clock_.now(), text);
    };
    if (cfg_.varsFile.isEmpty())
        return refused(QStringLiteral("no variable file (--vars) to read again"));
    QFile file(cfg_.varsFile);
    if (!file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("cannot read %1: %2").arg(cfg_.varsFile, file.errorString()));
    Config fresh;
    QString error;
    if (!parseVarsJson(file.readAll(), cfg_.varsFile, cfg_.fileSettings, &fresh, &error))
        return refused(error);
    // Only the variables are taken again: the line and the driver's settings
    // are those of the running session, and writes are not repeated.
    const QVector<VarRef> vars = fresh.vars;
    if (vars.isEmpty())
        return refused(QStringLiteral("%1 lists no variables").arg(cfg_.varsFile));
    if (!checkStations(vars, {}, {}, cfg_.driver, &error))
        return refused(QStringLiteral("%1: %2").arg(cfg_.varsFile, error));
    int blocks = 0;
    if (!buildReadList(vars, &blocks, &error))
        return refused(error);
    vars_ = vars;
    ledger_.clearStationsDown();  // the new list is polled whole
    tally_.setBlockCount(blocks);
    predictPass(blocks);
    quality_.setVars(vars_, cfg_.driver.defaultStation, cfg_.driver.multiStation);
    passOpen_ = false;
    for (LoopObserver* o : observers_)
        o->readListChanged(vars_);
    publishQuality();
    const QString text = QStringLiteral("SIGHUP: %1 read again: %2 variables in %3 read blocks")
                             .arg(cfg_.varsFile).arg(vars_.size()).arg(blocks);
    view_.event(text, QJsonObject{{QStringLiteral("kind"), QStringLiteral("reload")},
                                  {QStringLiteral("outcome"), QStringLiteral("done")},
                                  {QStringLiteral("variables"), vars_.size()},
                                  {QStringLiteral("blocks"), blocks}});
    if (trace_.enabled())
        trace_.note(clock_.now(), text);
}

int Session::run()
{
    started_ = clock_.now();
    trace_.setOrigin(started_);
    tally_.start(started_);
    nextRefresh_ = started_;
    const Clock::time_point end =
        cfg_.run.durationS > 0
            ? started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.run.durationS))
            : Clock::time_point::max();
    // A write under way at the end may still be acknowledged: an answer on
    // its way comes within one reply time-out.
    const Clock::time_point graceEnd =
        end == Clock::time_point::max() ? end : end + std::chrono::milliseconds(loop_->timeoutMs());
    auto endNow = [&] { return quality_.writing() && !interrupted_ ? graceEnd : end; };
    screens_.start(started_, api_, vars_, cfg_.driver.defaultStation);
    loop_->startFresh();
    int idleCalls = 0;
    SettledExchange x;
    for (;;) {
        const Clock::time_point now = clock_.now();
        if (g_stopRequested) {
            interrupted_ = true;
            break;
        }
        const bool polling = tally_.blockCount() > 0;
        if (now >= end) {
            if (!quality_.writing() || now >= graceEnd || tally_.lineIsLost())
                break;
            if (!finishing_ && trace_.enabled())
                trace_.note(now, QStringLiteral("the end of the run: waiting up to %1 ms for the writes under way")
                                     .arg(loop_->timeoutMs()));
            finishing_ = true;
        }
        if (polling && cfg_.run.cycles > 0 && tally_.cycles() >= cfg_.run.cycles && ledger_.outstanding() == 0)
            break;
        if (!polling && ledger_.outstanding() == 0 && !inbox_.pending() && observers_.empty())
            break;
        if (cfg_.screens.settleCycles > 0 && tally_.settledCycles() >= cfg_.screens.settleCycles)
            break;
        if (g_reloadRequested)
            reload();
        if (now >= nextRefresh_ && view_.style() != LiveView::Quiet) {
            refresh(now, false);
            nextRefresh_ = now + std::chrono::milliseconds(view_.refreshMs());
        }
        followReturnedLine(nullptr, now);
        if (!finishing_ && !unconfirmed_) {
            takeInbox();
            screens_.tick(now, tally_.exchanges(), ledger_, tally_);
            submitRechecks();
            publishQuality();
        }
        if (!ledger_.fatal().isEmpty())
            break;
        if (tally_.lineIsLost()) {
            followLostLine(end);
            continue;
        }
        if (waitForPoll(end))
            continue;
        const ExchangeLoop::Result ready = loop_->prepare(endNow());
        if (ready == ExchangeLoop::Interrupted) {
            interrupted_ = true;
            break;
        }
        if (ready == ExchangeLoop::EndReached)
            continue;  // the top of the loop says whether to wait for writes
        if (ready == ExchangeLoop::LineLost) {
            lineLost(clock_.now(), line_.errorString());
            continue;
        }

        ComPacket* packet = api_.ComCommunication();
        if (!packet) {
            // Null also comes back once when the burst limits are used up and
            // the read list is empty; a third null in a row means nothing is left.
            if (++idleCalls < 3)
                continue;
            if (polling) {
                fatal_ = QStringLiteral("the driver offers nothing to send although %1 read blocks are listed")
                             .arg(tally_.blockCount());
                break;
            }
            ledger_.endAll(QStringLiteral("the driver dropped it without a result"));
            if (observers_.empty())
                break;
            clock_.sleepUntil(std::min(clock_.now() + std::chrono::milliseconds(5), end));
            continue;
        }
        idleCalls = 0;
        const PendingRequest p = ExchangeLoop::pendingOf(packet);
        if (p.isCyclic() && !passOpen_) {
            passOpen_ = passBegun_ = true;
            passBeganAt_ = clock_.now();
        }
        if (p.isWrite == 1 && p.callerId == kWriteCaller) {
            ledger_.noteSent(p);
            // Built: the image holds what it writes (the driver's rule aside,
            // which writeGone checks), and the screen and the broker say so.
            quality_.writeSent(p.requestId, p.type, p.start, p.start + (long long)p.count);
            publishQuality();  // under way while it is on the line
        }
        const ExchangeLoop::Result r = loop_->exchange(packet, endNow(), &x);
        if (r == ExchangeLoop::Interrupted) {
            interrupted_ = true;
            break;
        }
        if (r == ExchangeLoop::EndReached)
            continue;
        record(x);
        submitRechecks();
        if (r == ExchangeLoop::LineLost)
            lineLost(x.at, line_.errorString());
    }
    const Clock::time_point finishedAt = clock_.now();
    tally_.finish(finishedAt);
    if (journal_ && tally_.exchanges() > 0)
        rssKbAt_[tally_.exchanges()] = residentKb();  // and at the end
    screens_.stop();
    ledger_.endAll(interrupted_ ? QStringLiteral("interrupted before a result")
                                : QStringLiteral("no result before the end of the run"));
    refresh(finishedAt, true);
    if (journal_) {
        QString error;
        if (!writeReport(&error) && fatal_.isEmpty())
            fatal_ = error;
    }
    return exitStatus();
}

void Session::refresh(Clock::time_point now, bool final)
{
    if (view_.style() == LiveView::Quiet)
        return;
    QVector<VarView> views;
    views.reserve(vars_.size());
    for (const VarRef& v : vars_) {
        VarView view;
        view.ref = &v;
        QString label = v.label, addr = v.addrText;
        api_.GetRegisterData(&label, v.type, &addr, cfg_.driver.defaultStation, &view.raw, v.count);
        const VarQuality q = quality_.of(int(views.size()), now);
        view.status = q.status;
        view.ageS = q.ageS;
        view.hasValue = q.hasValue;
        views.append(view);
    }
    view_.show(tally_.stats(now), views, final);
}

int Session::exitStatus() const
{
    if (!fatal_.isEmpty() || !ledger_.fatal().isEmpty() || !ledger_.anomalies().isEmpty())
        return 1;
    if (ledger_.shortfalls() > 0)
        return 1;
    // With --settle-cycles the passes before the line settled may fail: the
    // settled ones decide; otherwise one request given up fails the run.
    if (cfg_.screens.settleCycles == 0 && tally_.stats(clock_.now()).givenUp > 0)
        return 1;
    if (tally_.passesStatus(cfg_.run.cycles, cfg_.screens.settleCycles) != 0)
        return 1;
    // Every value the run ends with must be one the PLC vouched for.
    const Clock::time_point now = clock_.now();
    for (int v = 0; v < vars_.size(); ++v)
        if (!quality_.of(v, now).fine())
            return 1;
    return 0;
}

QString Session::summaryLine() const
{
    const QString fatal = !fatal_.isEmpty() ? fatal_ : ledger_.fatal();
    return tally_.summaryLine()
        + (cfg_.screens.targets.isEmpty() && cfg_.screens.settleCycles == 0
               ? QString()
               : QStringLiteral(" screen_writes=%1 settled_cycles=%2 anomalies=%3")
                     .arg(ledger_.screenWrites())
                     .arg(tally_.settledCycles())
                     .arg(ledger_.anomalies().size()))
        + (fatal.isEmpty() ? QString() : QStringLiteral("\nostrevan-host: ") + fatal)
        + (ledger_.anomalies().isEmpty() ? QString() : QStringLiteral("\nostrevan-host: ") + ledger_.anomalies().first());
}

// Everything a soak needs to account for each write and each value: the
// writes with their outcomes and how many frames each sent; the order in
// which write frames left; the image at the end; and every value the
// screens saw. The writes come from the journal, streamed, not from memory.
bool Session::writeReport(QString* error)
{
    auto intArray = [](const auto& list) {
        QJsonArray a;
        for (auto v : list)
            a.append(int(v));
        return a;
    };
    QJsonArray image;
    for (int v = 0; v < vars_.size(); ++v) {
        const VarRef& ref = vars_[v];
        QString label = ref.label, addr = ref.addrText;
        QByteArray raw;
        api_.GetRegisterData(&label, ref.type, &addr, cfg_.driver.defaultStation, &raw, ref.count);
        QJsonObject o{{QStringLiteral("address"), ref.notation()},
                      {QStringLiteral("type"), ref.type},
                      {QStringLiteral("start"), ref.start},
                      {QStringLiteral("count"), ref.count},
                      {QStringLiteral("values"), jsonValues(ref, raw)}};
        if (const ScreenReader* reader = screens_.reader()) {
            QJsonArray seen;
            for (int i = 0; i < ref.count; ++i)
                seen.append(intArray(reader->seen(v, i)));
            o.insert(QStringLiteral("seen"), seen);
        }
        image.append(o);
    }
    const StatsView st = tally_.stats(clock_.now());
    const ExchangeLoop::Counters& lc = loop_->counters();
    QJsonObject rss;
    for (const auto& [exchanges, kb] : rssKbAt_)
        rss.insert(QString::number(exchanges), double(kb));
    const QJsonObject summary{{QStringLiteral("exchanges"), double(st.exchanges)},
                              {QStringLiteral("failures"), double(st.failures)},
                              {QStringLiteral("retries"), double(st.retries)},
                              {QStringLiteral("givenUp"), double(st.givenUp)},
                              {QStringLiteral("cycles"), double(st.cycles)},
                              {QStringLiteral("cyclesAnswered"), double(st.cyclesAnswered)},
                              {QStringLiteral("plcErrors"), double(st.plcErrors)},
                              {QStringLiteral("settledCycles"), double(tally_.settledCycles())},
                              {QStringLiteral("screenReads"), double(screens_.reader() ? screens_.reader()->reads() : 0)},
                              {QStringLiteral("staleReplies"), double(lc.staleReplies)},
                              {QStringLiteral("guardWaits"), double(lc.guardWaits)},
                              {QStringLiteral("guardDiscardedBytes"), double(lc.discardedBytes)},
                              {QStringLiteral("floods"), double(lc.floods)},
                              {QStringLiteral("echoes"), double(lc.echoes)},
                              {QStringLiteral("strayBytes"), double(lc.strayBytes)},
                              {QStringLiteral("outages"), double(st.outages)},
                              {QStringLiteral("rssKbAtExchanges"), rss},
                              {QStringLiteral("elapsedS"), st.elapsedS}};
    const QString fatal = !fatal_.isEmpty() ? fatal_ : ledger_.fatal();
    const QJsonObject head{{QStringLiteral("summary"), summary},
                           {QStringLiteral("fatal"), fatal},
                           {QStringLiteral("anomalies"), QJsonArray::fromStringList(ledger_.anomalies())},
                           {QStringLiteral("image"), image}};
    QByteArray text = QJsonDocument(head).toJson(QJsonDocument::Compact);
    text.chop(1);  // the closing brace: the journal's lists follow
    std::FILE* out = std::fopen(QFile::encodeName(cfg_.screens.reportFile).constData(), "w");
    bool ok = out && std::fwrite(text.constData(), 1, size_t(text.size()), out) == size_t(text.size()) &&
              std::fputc(',', out) != EOF && journal_->copyInto(out) && std::fputs("}\n", out) != EOF;
    if (out && std::fclose(out) != 0)
        ok = false;
    journal_->remove();
    if (!ok) {
        *error = QStringLiteral("--report %1: cannot write").arg(cfg_.screens.reportFile);
        return false;
    }
    return true;
}

}  // namespace host
