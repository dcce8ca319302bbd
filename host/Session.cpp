/*
 * Drives one session of exchanges with a device over a serial line. setUp gives the driver its
 * settings and read list, creates the exchange loop and queues the configured requests, so it must
 * succeed before run is called. Each turn of run checks the reasons to stop, takes in new
 * requests, asks the driver for one packet and exchanges it; record then passes the outcome to the
 * tally, the block status, the ledger and the observers. A lost line or a reload is dealt with
 * between two exchanges, on the same loop. When the loop ends, run closes the open requests, draws
 * the last view, writes the report if one was asked for and returns the exit status.
 */
#include "Session.h"

#include "FrameDescribe.h"
#include "PassPlan.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace host {

// A signal handler may set this at any moment, hence the type. run looks at it once per turn, so
// the read list is not changed while a packet is being exchanged.
volatile std::sig_atomic_t g_reloadRequested = 0;

namespace {

// Counted from the loss or from the start of the last failed try. The message in lineLost says
// "every second" in words and must follow a change here.
constexpr auto kReopenPeriod = std::chrono::seconds(1);

// The second field of statm counts resident pages, so it is multiplied by the page size in KB: 500
// pages of 4096 bytes give 500 * 4 = 2000. Returns -1 when the file cannot be opened or parsed,
// and that -1 is stored like a sample.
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

// The configuration, driver table, line, view and trace are held by reference and must outlive the
// session. vars_ is a copy, because reload replaces it while cfg_ stays as it was.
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
      screens_(cfg.screens, trace)
{
    // The ledger reports results by calling back into this object. The lambda holds the bare this
    // pointer, so the session must stay at its address while the ledger can report.
    ledger_.setSink([this](const RequestResult& r) { resultOf(r); });
}

// run stops the screens itself on its way out; this covers a session destroyed without a run, for
// example after a failed setUp. stop must therefore bear being called twice, or without a start.
Session::~Session() { screens_.stop(); }

// Returns false with *error filled when the journal cannot be opened or the driver makes no read
// blocks. run uses loop_ without a check, so it must not follow a failed setUp.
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
    // The record is filled completely before the driver is given its address, and the driver has
    // it before the read list is built below.
    api_.SetComInfo(&comInfo_);
    ledger_.attach();

    ExchangeLoop::Settings ls;
    ls.timeoutMs = effectiveTimeoutMs(cfg_);
    // A negative guard time means none was configured, and the time-out is used: guardMs -1 with a
    // time-out of 300 gives 300. An explicit 0 is kept as 0.
    ls.guardMs = cfg_.run.guardMs >= 0 ? cfg_.run.guardMs : ls.timeoutMs;
    ls.traceChunks = cfg_.run.traceChunks;
    loop_.reset(new ExchangeLoop(api_, comInfo_, line_, clock_, trace_, ls));

    // journal_ exists only when a report file is named, and run and record later test it to decide
    // on memory samples and the report. The ledger gets it before the first write is submitted, so
    // the writes queued below are covered too.
    if (!cfg_.screens.reportFile.isEmpty()) {
        journal_.reset(new WriteJournal);
        if (!journal_->open(cfg_.screens.reportFile, error))
            return false;
        ledger_.setJournal(journal_.get());
    }

    // With no variables no block count is set here; run polls only when that count is above 0, so
    // such a session serves just writes and one-shot reads.
    if (!vars_.isEmpty()) {
        int blocks = 0;
        if (!buildReadList(vars_, &blocks, error))
            return false;
        tally_.setBlockCount(blocks);
        predictPass(vars_, blocks);
    }
    // All writes of the command line are queued here, before anything is
    // sent; screen writes follow between exchanges.
    for (const WriteRef& w : cfg_.writes)
        ledger_.submitWrite(w, Origin::CommandLine);
    for (const VarRef& v : cfg_.once)
        ledger_.submitOnce(v, Origin::CommandLine);
    return true;
}

// Takes the list as a parameter rather than using vars_, so that reload can offer a new list to
// the driver and adopt it only once the driver has accepted it.
bool Session::buildReadList(const QVector<VarRef>& vars, int* blocks, QString* error)
{
    QList<HostVar> hostVars;
    for (const VarRef& v : vars) {
        HostVar hv;
        hv.type = std::uint8_t(v.type);
        hv.addrText = v.addrText;
        hv.label = v.label;
        hv.count = v.count;
        hostVars.append(hv);
    }
    *blocks = api_.ReCreatReadVarList(&hostVars);
    // Zero is a failure as well as a negative result: without a block there would be nothing to
    // poll for the variables listed.
    if (*blocks <= 0) {
        *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(hostVars.size());
        return false;
    }
    return true;
}

// The line model's pass for the read list the driver has just made; the
// planner is the driver's own source, so both must count the same blocks.
void Session::predictPass(const QVector<VarRef>& vars, int blocks)
{
    const PassCost pass = passCost(vars, comInfo_.blockWords, frameForm(cfg_.driver));
    const LineTiming line = LineTiming::of(cfg_.serial);
    tally_.setPredictedPass(pass.wireSeconds(line), requestsUnpaced_ ? line.seconds(pass.requestBytes) : 0);
    // A difference is only noted in the trace. The tally keeps the driver's count, since that is
    // what the passes are made of.
    if (pass.exchanges != blocks && trace_.enabled())
        trace_.note(clock_.now(), QStringLiteral("the plan counts %1 read blocks, the driver made %2")
                                      .arg(pass.exchanges).arg(blocks));
}

// var is an index into vars_ and is not checked here. After a successful reload the same index can
// mean another variable.
BlockStatus::VarState Session::stateOf(int var) const { return blocks_.of(vars_[var], clock_.now()); }

// The ledger's sink. Observers hear of a result whatever its origin, before the screen writes are
// sorted out; command-line and injected requests go on to the view and the trace.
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
    const bool once = r.kind == RequestResult::Once;
    QString text = QStringLiteral("%1 %2: %3").arg(once ? QStringLiteral("once") : QStringLiteral("write"),
                                                   r.notation, ok ? QStringLiteral("done") : QStringLiteral("FAILED"));
    if (!r.reason.isEmpty())
        text += QStringLiteral(" (") + r.reason + QLatin1Char(')');
    QJsonObject json{{QStringLiteral("kind"), once ? QStringLiteral("once") : QStringLiteral("write")},
                     {QStringLiteral("request"), r.notation},
                     {QStringLiteral("outcome"), ok ? QStringLiteral("done") : QStringLiteral("failed")},
                     {QStringLiteral("reason"), r.reason}};
    // Values are fetched only for a one-shot read that succeeded, under the station of the request
    // and not the default one. Label and address are copied because the driver call takes pointers
    // to strings it could change.
    if (once && ok) {
        QString label = r.once.label, addr = r.once.addrText;
        QByteArray raw;
        api_.GetRegisterData(&label, r.once.type, &addr, r.station, &raw, r.once.count);
        text += QStringLiteral(": ") + formatValues(r.once, raw, 64);
        json.insert(QStringLiteral("values"), jsonValues(r.once, raw));
    }
    view_.event(text, json);
    if (trace_.enabled())
        trace_.note(clock_.now(), text);
}

// The tally comes first because the tests below ask it about the pass and the exchange count, and
// both must include this exchange.
void Session::record(const SettledExchange& x)
{
    tally_.settled(x);
    blocks_.settled(x, comInfo_.multiStation != 0);
    ledger_.settled(x);
    for (LoopObserver* o : observers_)
        o->exchangeSettled(x);
    // An exchange that did not retire its block leaves the pass open. Once the pass is closed,
    // waitForPoll may hold back the next one, and the next cyclic packet opens it.
    if (x.request.isCyclic() && x.retired && tally_.passComplete())
        passOpen_ = false;
    if (journal_ && tally_.exchanges() >= nextRssSample_)
        sampleMemory();
}

// The counts at which memory is sampled grow tenfold, so a long run adds few entries: after a
// sample at 1000 exchanges the next ones fall at 10000 and 100000.
void Session::sampleMemory()
{
    rssKbAt_[nextRssSample_] = residentKb();
    nextRssSample_ *= 10;
}

// Runs before the lost-line check in run, so requests injected during an outage already reach the
// ledger. Each keeps its tag. The item list is a member and is emptied after use, so handled items
// are not held until the next take.
void Session::takeInbox()
{
    if (!inbox_.take(&inboxItems_))
        return;
    for (const RequestInbox::Item& item : inboxItems_) {
        if (item.isWrite)
            ledger_.submitWrite(item.write, Origin::Injected, item.tag);
        else
            ledger_.submitOnce(item.once, Origin::Injected, item.tag);
    }
    inboxItems_.clear();
}

// Called when preparing or carrying out an exchange finds the line gone. The tally's lost state
// then sends run to followLostLine, and the first try to reopen comes one period after the loss,
// not at once.
void Session::lineLost(Clock::time_point at, const QString& why)
{
    tally_.lineLost(at);
    blocks_.lineLost(at);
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
    // The largest time point drops out of the std::min calls that use this result, so a quiet view
    // does not shorten a wait.
    if (view_.style() == LiveView::Quiet)
        return Clock::time_point::max();
    // At least 1 ms ahead: if the refresh were already overdue, a sleep until that past moment
    // would return at once and the loop would spin.
    return std::max(nextRefresh_, now + std::chrono::milliseconds(1));
}

// No exchange while the line is gone: the port is opened again by its path
// once a second, and polling resumes the moment it is back.
void Session::followLostLine(Clock::time_point end)
{
    const Clock::time_point now = clock_.now();
    if (now < nextReopen_) {
        // Sleeps only to the nearest of the three times and returns, so that run can check for the
        // end, a stop, a reload or new requests before the next try.
        clock_.sleepUntil(std::min({nextReopen_, nextRedraw(now), end}));
        return;
    }
    QString why;
    if (!line_.reopen(&why)) {
        // A failed try is not reported; the loss was announced once by lineLost. The period counts
        // from before the try, so a slow reopen does not stretch it.
        nextReopen_ = now + kReopenPeriod;
        return;
    }
    // Taken before lineBack, which ends the outage this figure measures.
    const double outage = tally_.outageS(now);
    tally_.lineBack(now);
    loop_->startFresh();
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

// --poll-ms: the next pass does not begin before its time; writes and
// one-shot reads are served meanwhile. True while waiting.
bool Session::waitForPoll(Clock::time_point end)
{
    // passBegun_ lets the first pass start without a wait, and an open pass is not held up between
    // its blocks.
    if (cfg_.run.pollMs <= 0 || tally_.blockCount() <= 0 || passOpen_ || !passBegun_)
        return false;
    // Measured from the start of the last pass, not its end. With a period of 500 ms, a pass that
    // took 200 ms is followed by a wait of 300 ms, and one that took 700 ms by none.
    const Clock::time_point due = passBeganAt_ + std::chrono::milliseconds(cfg_.run.pollMs);
    const Clock::time_point now = clock_.now();
    if (now >= due || ledger_.outstanding() > 0 || inbox_.pending())
        return false;
    // Short slices: a screen write or an injected request is served at once.
    clock_.sleepUntil(std::min({due, nextRedraw(now), end, now + std::chrono::milliseconds(5)}));
    return true;
}

// Every check of the file comes before the driver is given the new list, and vars_, the tally and
// the block status change only after the driver has accepted it. A refusal therefore leaves
// polling as it was.
void Session::reload()
{
    // Cleared before the file is read, so a signal that arrives during the reload sets it again
    // and leads to another reload.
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
    fresh.driver = cfg_.driver;
    QString error;
    if (!parseVarsJson(file.readAll(), cfg_.varsFile, &fresh, &error))
        return refused(error);
    // Only the variables are taken again: the line and the driver's settings
    // are those of the running session, and writes are not repeated.
    const QVector<VarRef> vars = fresh.vars;
    if (vars.isEmpty())
        return refused(QStringLiteral("%1 lists no variables").arg(cfg_.varsFile));
    // A negative station names none and passes. One variable with another station refuses the
    // whole file: with default station 1, a variable for station 2 is enough.
    for (const VarRef& v : vars)
        if (v.station >= 0 && v.station != cfg_.driver.defaultStation)
            return refused(QStringLiteral("%1: %2 names station %3; the driver polls station %4")
                               .arg(cfg_.varsFile, v.notation()).arg(v.station).arg(cfg_.driver.defaultStation));
    int blocks = 0;
    if (!buildReadList(vars, &blocks, &error)) {
        // The failed call may already have replaced the driver's list, so the old variables are
        // given to it again. The result is ignored because the reload is refused either way.
        int old = 0;
        QString ignored;
        buildReadList(vars_, &old, &ignored);
        return refused(error);
    }
    vars_ = vars;
    tally_.setBlockCount(blocks);
    predictPass(vars_, blocks);
    // Status gathered for the old blocks does not belong to the new list. The next cyclic packet
    // then opens a new pass; passBeganAt_ is kept, so the poll period still counts from the last
    // pass begun.
    blocks_.clear();
    passOpen_ = false;
    for (LoopObserver* o : observers_)
        o->readListChanged(vars_);
    const QString text = QStringLiteral("SIGHUP: %1 read again: %2 variables in %3 read blocks")
                             .arg(cfg_.varsFile).arg(vars_.size()).arg(blocks);
    view_.event(text, QJsonObject{{QStringLiteral("kind"), QStringLiteral("reload")},
                                  {QStringLiteral("outcome"), QStringLiteral("done")},
                                  {QStringLiteral("variables"), vars_.size()},
                                  {QStringLiteral("blocks"), blocks}});
    if (trace_.enabled())
        trace_.note(clock_.now(), text);
}

// Needs a successful setUp. Most branches of the loop go back to its top, so the reasons to stop
// are checked again before each packet.
int Session::run()
{
    started_ = clock_.now();
    trace_.setOrigin(started_);
    tally_.start(started_);
    nextRefresh_ = started_;
    // A duration of 0 or less means no end, expressed as the largest time point so that it can be
    // compared and passed to std::min like any other. Fractions count: 1.5 gives one and a half
    // seconds.
    const Clock::time_point end =
        cfg_.run.durationS > 0
            ? started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.run.durationS))
            : Clock::time_point::max();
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
        if (now >= end)
            break;
        // Reaching the cycle limit is not enough while requests are outstanding; the loop goes on
        // until they have their results.
        if (polling && cfg_.run.cycles > 0 && tally_.cycles() >= cfg_.run.cycles && ledger_.outstanding() == 0)
            break;
        // With nothing to poll, the run ends when no request is left. An attached observer keeps
        // it alive, so that requests can still come in through the inbox.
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
        takeInbox();
        screens_.tick(now, tally_.exchanges(), ledger_, tally_);
        if (!ledger_.fatal().isEmpty())
            break;
        if (tally_.lineIsLost()) {
            followLostLine(end);
            continue;
        }
        if (waitForPoll(end))
            continue;
        // The line is made ready before the driver is asked for a packet. A stop, the end or a
        // loss found here thus leaves no packet taken from the driver without being exchanged.
        const ExchangeLoop::Result ready = loop_->prepare(end);
        if (ready == ExchangeLoop::Interrupted) {
            interrupted_ = true;
            break;
        }
        if (ready == ExchangeLoop::EndReached)
            break;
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
            // Reached only without polling. idleCalls is not reset here, so while the driver keeps
            // returning null each turn comes straight back and sleeps up to 5 ms instead of
            // spinning.
            ledger_.endAll(QStringLiteral("the driver dropped it without a result"));
            if (observers_.empty())
                break;
            clock_.sleepUntil(std::min(clock_.now() + std::chrono::milliseconds(5), end));
            continue;
        }
        idleCalls = 0;
        const PendingRequest p = ExchangeLoop::pendingOf(packet);
        // The first cyclic packet after a closed pass marks the start of the next, which is the
        // time waitForPoll measures from.
        if (p.isCyclic() && !passOpen_) {
            passOpen_ = passBegun_ = true;
            passBeganAt_ = clock_.now();
        }
        // Only the host's own writes are noted, told by their caller id, and before the frame goes
        // out, so the ledger knows of it when the exchange settles.
        if (p.isWrite == 1 && p.callerId == kWriteCaller)
            ledger_.noteSent(p);
        const ExchangeLoop::Result r = loop_->exchange(packet, end, &x);
        // An exchange cut short by a stop or by the end leaves the loop before record, so it is
        // not counted. One that lost the line is recorded first and then reported as a loss.
        if (r == ExchangeLoop::Interrupted) {
            interrupted_ = true;
            break;
        }
        if (r == ExchangeLoop::EndReached)
            break;
        record(x);
        if (r == ExchangeLoop::LineLost)
            lineLost(x.at, line_.errorString());
    }
    const Clock::time_point finishedAt = clock_.now();
    tally_.finish(finishedAt);
    if (journal_ && tally_.exchanges() > 0)
        rssKbAt_[tally_.exchanges()] = residentKb();  // and at the end
    // Screens stop before the open requests are closed, and these are closed before the last view
    // and the report, so that both show the final outcomes.
    screens_.stop();
    ledger_.endAll(interrupted_ ? QStringLiteral("interrupted before a result")
                                : QStringLiteral("no result before the end of the run"));
    refresh(finishedAt, true);
    if (journal_) {
        QString error;
        // A report that cannot be written makes the run fail, but does not replace an earlier
        // fatal error, which tells more about the cause.
        if (!writeReport(&error) && fatal_.isEmpty())
            fatal_ = error;
    }
    return exitStatus();
}

// Values come from the driver's registers, status and age from the block status. Each VarView
// points into vars_, so the view must not keep the pointers beyond this call: a reload replaces
// the list.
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
        const BlockStatus::VarState s = blocks_.of(v, now);
        view.status = s.status;
        view.ageS = s.ageS;
        views.append(view);
    }
    view_.show(tally_.stats(now), views, final);
}

// Fatal errors and anomalies come first, then command-line requests that fell short; the passes
// decide the status only when none of these applies.
int Session::exitStatus() const
{
    if (!fatal_.isEmpty() || !ledger_.fatal().isEmpty() || !ledger_.anomalies().isEmpty())
        return 1;
    if (ledger_.commandLineShortfalls() > 0)
        return 1;
    return tally_.passesStatus(cfg_.run.cycles, cfg_.screens.settleCycles);
}

// The screen figures appear only when screens or settling were configured. The session's own fatal
// error goes before the ledger's, and only the first anomaly is printed in full.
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
    // JSON object keys are strings, so the exchange counts are turned into text. The figures go in
    // as double, which holds whole numbers exactly up to 2^53.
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
    // The compact form ends in the closing brace with no newline, so chopping one byte leaves the
    // object open. A comma, the journal's lists and a new brace complete it; copyInto must
    // therefore write valid members without a trailing comma.
    QByteArray text = QJsonDocument(head).toJson(QJsonDocument::Compact);
    text.chop(1);  // the closing brace: the journal's lists follow
    std::FILE* out = std::fopen(QFile::encodeName(cfg_.screens.reportFile).constData(), "w");
    // The chain stops at the first failure, so a null file is not written to.
    bool ok = out && std::fwrite(text.constData(), 1, size_t(text.size()), out) == size_t(text.size()) &&
              std::fputc(',', out) != EOF && journal_->copyInto(out) && std::fputs("}\n", out) != EOF;
    // Buffered data may be written only at closing, so a full disk can show up here first.
    if (out && std::fclose(out) != 0)
        ok = false;
    // The journal is removed whether or not the report succeeded.
    journal_->remove();
    if (!ok) {
        *error = QStringLiteral("--report %1: cannot write").arg(cfg_.screens.reportFile);
        return false;
    }
    return true;
}

}  // namespace host
