#include "Session.h"

#include "FrameDescribe.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace host {

namespace {

Session* g_active = nullptr;  // the callback has no context pointer of ours

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

QByteArray valueBytes(const WriteRef& w)
{
    QByteArray data;
    for (std::uint16_t v : w.values) {
        if (isBitDevice(w.target.type)) {
            data.append(char(v ? 1 : 0));
        } else {
            data.append(char(v & 0xFF));
            data.append(char(v >> 8));
        }
    }
    return data;
}

}  // namespace

Session::Session(const Config& cfg, const DriverApi& api, SerialLine& line, LiveView& view, Trace& trace,
                 QString lineName)
    : cfg_(cfg), api_(api), line_(line), view_(view), trace_(trace), lineName_(std::move(lineName))
{
    g_active = this;
}

Session::~Session()
{
    if (api_.RegistCallBackFuncIntf)
        api_.RegistCallBackFuncIntf(nullptr, 0);
    g_active = nullptr;
}

// Runs inside DataCom with the driver's list lock held: it may not call back
// into the driver, and it may not allocate (it must not throw either), so it
// only notes the event in space reserved for it.
void OSTREVAN_CALL Session::onStatus(int, int callerId, int requestId, int outcome)
{
    Session* s = g_active;
    if (!s)
        return;
    if (s->callbacks_.size() < s->callbacks_.capacity())
        s->callbacks_.push_back({callerId, requestId, outcome});
    else
        s->callbackOverflow_ = true;
}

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
    api_.RegistCallBackFuncIntf(&Session::onStatus, 0);
    timeoutMs_ = effectiveTimeoutMs(cfg_);
    reply_.reserve(4096);

    QList<HostVar> hostVars;
    for (const VarRef& v : cfg_.vars) {
        HostVar hv;
        hv.type = std::uint8_t(v.type);
        hv.addrText = v.addrText;
        hv.label = v.label;
        hv.count = v.count;
        hostVars.append(hv);
    }
    if (!hostVars.isEmpty()) {
        blockCount_ = api_.ReCreatReadVarList(&hostVars);
        if (blockCount_ <= 0) {
            *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(hostVars.size());
            return false;
        }
    }

    requests_.reserve(std::size_t(cfg_.writes.size() + cfg_.once.size()));
    // One callback per one-shot entry at most, purged entries included.
    std::size_t onceEntries = 64;
    for (const VarRef& v : cfg_.once)
        onceEntries += std::size_t(v.count / d.blockWords) + 2;
    callbacks_.reserve(onceEntries);
    auto stationOf = [&](const VarRef& v) {
        return d.multiStation && v.station >= 0 ? v.station : d.defaultStation;
    };

    // All writes of the command line are queued here, before anything is
    // sent; screen writes follow between exchanges.
    for (const WriteRef& w : cfg_.writes)
        submitWrite(w, false);

    for (const VarRef& v : cfg_.once) {
        Request r;
        r.kind = Request::Once;
        r.requestId = int(requests_.size()) + 1;
        r.station = stationOf(v);
        r.notation = v.notation();
        r.once = &v;
        requests_.push_back(r);
        ++pendingCount_;
        PlcVar pv;
        pv.callerId = kOnceCaller;
        pv.requestId = r.requestId;
        pv.isWrite = 0;
        pv.compactFlag = comInfo_.useCompactFrame;
        pv.ownerTag = comInfo_.ownerTag;  // only a reply carrying the current tag is stored and reported
        pv.label = v.label.isEmpty() ? r.notation : v.label;
        pv.addrText = v.addrText;
        pv.type = v.type;
        pv.count = v.count;
        pv.station = r.station;
        if (api_.AddListOnceReadVar(&pv, 0) == 0)
            finish(requests_.back(), Request::Refused, QStringLiteral("refused by the driver"));
    }
    return true;
}

// The driver keeps only the newest value of a write still waiting behind the
// head of its queue. Writes are queued only on this thread, between two
// exchanges, so the host can follow the queue exactly and report a write the
// driver will never send instead of waiting for it.
void Session::submitWrite(const WriteRef& w, bool screen)
{
    const DriverSettings& d = cfg_.driver;
    Request r;
    r.kind = Request::Write;
    r.requestId = int(requests_.size()) + 1;
    r.station = d.multiStation && w.target.station >= 0 ? w.target.station : d.defaultStation;
    r.notation = w.notation();
    r.screen = screen;
    r.write = w;
    QString label = w.target.label.isEmpty() ? r.notation : w.target.label;
    QString addr = w.target.addrText;
    QByteArray data = valueBytes(w);
    requests_.push_back(r);
    ++pendingCount_;
    const std::size_t index = requests_.size() - 1;
    const int result = api_.SetRegisterData(&label, w.target.type, &addr,
                                            w.target.station < 0 ? d.defaultStation : w.target.station, &data,
                                            w.target.count, kWriteCaller, r.requestId);
    if (result == 0) {
        finish(requests_[index], Request::Refused, QStringLiteral("refused by the driver"));
        return;
    }
    if (d.commMode != 2) {
        finish(requests_[index], Request::Succeeded,
               QStringLiteral("image only (commMode %1 sends no writes)").arg(d.commMode));
        return;
    }
    const bool bits = isBitDevice(w.target.type);
    const int pieces = bits ? w.target.count : (w.target.count + d.blockWords - 1) / d.blockWords;
    for (int k = 0; k < pieces; ++k) {
        const int start = w.target.start + (bits ? k : k * d.blockWords);
        const int count = bits ? 1 : std::min(d.blockWords, w.target.count - k * d.blockWords);
        const QueuedPiece piece{r.station, w.target.type, start, count, index};
        auto same = std::find_if(queue_.size() < 2 ? queue_.end() : queue_.begin() + 1, queue_.end(),
                                 [&](const QueuedPiece& q) {
                                     return q.station == piece.station && q.type == piece.type &&
                                            q.start == piece.start && q.count == piece.count;
                                 });
        Request& req = requests_[index];
        ++req.piecesLeft;
        if (same != queue_.end()) {
            // Part of the older write will never be sent: it is not done.
            Request& older = requests_[same->request];
            --older.piecesLeft;
            finish(older, Request::Superseded, QStringLiteral("superseded by write %1").arg(req.notation));
            *same = piece;
        } else if (queue_.size() < 1024) {
            queue_.push_back(piece);
        } else {
            --req.piecesLeft;
            finish(req, Request::QueueFull, QStringLiteral("dropped: the driver's write queue is full"));
        }
    }
    // The driver answers with the length of its queue: ours must be the same.
    if (result != int(queue_.size()))
        anomaly(QStringLiteral("after write %1 the driver's write queue holds %2 entries, the host counted %3")
                    .arg(r.notation).arg(result).arg(queue_.size()));
}

// Screens write as an operator's panel does, at a steady rate whatever the
// line does: after a stall several writes fall due at once and pile up in the
// driver's queue, where a newer value may replace one still waiting.
void Session::screenWrites(Clock::time_point now)
{
    const ScreenSettings& sc = cfg_.screens;
    if (sc.targets.isEmpty() || screensStopped_)
        return;
    if (sc.stopAfter >= 0 && exchanges_ >= sc.stopAfter) {
        screensStopped_ = true;
        if (trace_.enabled())
            trace_.note(now, QStringLiteral("screens stop writing after %1 exchanges").arg(exchanges_));
        return;
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / sc.writesPerS));
    for (int due = 0; now >= nextScreenWrite_ && due < 64; ++due) {
        nextScreenWrite_ += period;
        const std::size_t t = std::size_t(screenRng_() % std::uint32_t(sc.targets.size()));
        const VarRef& target = sc.targets[int(t)];
        WriteRef w;
        w.target = target;
        if (isBitDevice(target.type)) {
            // One point a write, the points of the target in turn.
            int& next = screenNextPoint_[t];
            w.target.start = target.start + next;
            w.target.addrText = addressText(target.type, w.target.start);
            w.target.count = 1;
            w.values.append(std::uint16_t(++screenValue_ & 1));
            next = (next + 1) % target.count;
        } else {
            for (int i = 0; i < target.count; ++i)
                w.values.append(++screenValue_);
        }
        w.target.label.clear();
        submitWrite(w, true);
    }
    if (now >= nextScreenWrite_)
        nextScreenWrite_ = now;  // far behind: no flood of writes
}

// The run ends on a settled line: once the screens have stopped and every
// write has its result, the passes that follow begin and end with nothing
// but polling, and settleCycles of them answered in a row end the run.
void Session::followSettling()
{
    if (settling_ || cfg_.screens.settleCycles <= 0)
        return;
    if ((!cfg_.screens.targets.isEmpty() && !screensStopped_) || outstanding() > 0)
        return;
    settling_ = true;
    passBegunSettling_ = passPosition_ == 0;
    if (trace_.enabled())
        trace_.note(Clock::now(), QStringLiteral("settling: every write has its result; %1 answered passes to go")
                                      .arg(cfg_.screens.settleCycles));
}

void Session::anomaly(const QString& what)
{
    if (anomalies_.size() < 100)
        anomalies_ << what;
    if (trace_.enabled())
        trace_.note(Clock::now(), QStringLiteral("ANOMALY: ") + what);
}

int Session::outstanding() const { return pendingCount_; }

void Session::finish(Request& r, Request::Outcome outcome, const QString& why)
{
    if (r.state != Request::Pending)
        return;
    const bool ok = outcome == Request::Succeeded;
    r.state = ok ? Request::Done : Request::Failed;
    r.outcome = outcome;
    --pendingCount_;
    if (r.screen) {
        // Hundreds a minute: they go to the report and the trace, not the view.
        if (trace_.enabled() && !ok)
            trace_.note(Clock::now(), QStringLiteral("screen write %1 (id %2): %3").arg(r.notation).arg(r.requestId).arg(why));
        return;
    }
    const bool once = r.kind == Request::Once;
    QString text = QStringLiteral("%1 %2: %3").arg(once ? QStringLiteral("once") : QStringLiteral("write"),
                                                   r.notation, ok ? QStringLiteral("done") : QStringLiteral("FAILED"));
    if (!why.isEmpty())
        text += QStringLiteral(" (") + why + QLatin1Char(')');
    QJsonObject json{{QStringLiteral("kind"), once ? QStringLiteral("once") : QStringLiteral("write")},
                     {QStringLiteral("request"), r.notation},
                     {QStringLiteral("outcome"), ok ? QStringLiteral("done") : QStringLiteral("failed")},
                     {QStringLiteral("reason"), why}};
    if (once && ok) {
        QString label = r.once->label, addr = r.once->addrText;
        QByteArray raw;
        api_.GetRegisterData(&label, r.once->type, &addr, r.station, &raw, r.once->count);
        text += QStringLiteral(": ") + formatValues(*r.once, raw, 64);
        json.insert(QStringLiteral("values"), jsonValues(*r.once, raw));
    }
    view_.event(text, json);
    if (trace_.enabled())
        trace_.note(Clock::now(), text);
}

int Session::run()
{
    started_ = Clock::now();
    trace_.setOrigin(started_);
    passStarted_ = started_;
    nextRefresh_ = started_;
    if (cfg_.run.durationS > 0) {
        hasEnd_ = true;
        endAt_ = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.run.durationS));
    }
    const bool polling = blockCount_ > 0;
    nextScreenWrite_ = started_;
    screenNextPoint_.assign(std::size_t(cfg_.screens.targets.size()), 0);
    if (cfg_.screens.readMs > 0) {
        screenReader_.reset(new ScreenReader(api_, cfg_.vars, cfg_.driver.defaultStation, cfg_.screens.readMs));
        screenReader_->start();
    }
    int idleCalls = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (g_stopRequested) {
            interrupted_ = true;
            break;
        }
        if (hasEnd_ && now >= endAt_)
            break;
        if (polling && cfg_.run.cycles > 0 && cycles_ >= cfg_.run.cycles && outstanding() == 0)
            break;
        if (!polling && outstanding() == 0)
            break;
        if (cfg_.screens.settleCycles > 0 && settledCycles_ >= cfg_.screens.settleCycles)
            break;
        if (now >= nextRefresh_ && view_.style() != LiveView::Quiet) {
            refresh(now, false);
            nextRefresh_ = now + std::chrono::milliseconds(view_.refreshMs());
        }
        screenWrites(now);
        followSettling();

        ComPacket* packet = api_.ComCommunication();
        if (!packet) {
            // Null also comes back once when the burst limits are used up and
            // the read list is empty; a third null in a row means nothing is left.
            if (++idleCalls < 3)
                continue;
            if (polling) {
                fatal_ = QStringLiteral("the driver offers nothing to send although %1 read blocks are listed")
                             .arg(blockCount_);
            } else {
                for (Request& r : requests_)
                    finish(r, Request::NoResult, QStringLiteral("the driver dropped it without a result"));
            }
            break;
        }
        idleCalls = 0;
        if (!exchange(packet))
            break;
    }
    finishedAt_ = Clock::now();
    if (screenReader_)
        screenReader_->stop();
    for (Request& r : requests_)
        finish(r, Request::NoResult, interrupted_ ? QStringLiteral("interrupted before a result")
                                                  : QStringLiteral("no result before the end of the run"));
    refresh(finishedAt_, true);
    if (!cfg_.screens.reportFile.isEmpty()) {
        QString error;
        if (!writeReport(&error) && fatal_.isEmpty())
            fatal_ = error;
    }
    return exitStatus();
}

// One request: transmit, collect, settle. False when the run must stop.
bool Session::exchange(ComPacket* packet)
{
    Pending p;
    p.isWrite = packet->var.isWrite;
    p.callerId = packet->var.callerId;
    p.requestId = packet->var.requestId;
    p.type = packet->var.type;
    p.start = packet->var.start;
    p.count = packet->var.count;
    p.station = packet->var.station;
    const QByteArray frame = packet->frame;  // shared, not copied; outlives the packet
    if (p.isWrite == 1 && p.callerId == kWriteCaller)
        noteWriteSent(p);

    const int stale = line_.discardInput();
    const Clock::time_point sentAt = Clock::now();
    if (trace_.enabled()) {
        if (stale)
            trace_.note(sentAt, QStringLiteral("discarded %1 stale bytes before sending").arg(stale));
        if (packet->frameLen != frame.size())
            trace_.note(sentAt, QStringLiteral("frameLen %1 differs from the frame's %2 bytes")
                                    .arg(packet->frameLen).arg(frame.size()));
        trace_.sent(sentAt, frame);
    }
    if (!line_.writeAll(frame, std::min(packet->frameLen, int(frame.size())))) {
        fatal_ = QStringLiteral("writing to %1 failed: %2").arg(lineName_, line_.errorString());
        return false;
    }
    // The time-out runs from the moment the request has left the wire; the
    // reply's own wire time is granted on top.
    const int expectedReply = packet->replyLen >= 0 ? packet->replyLen : packet->dataBytes + 48;
    const Clock::time_point deadline = sentAt + line_.wireTime(int(frame.size()) + expectedReply) +
                                       std::chrono::milliseconds(timeoutMs_);
    reply_.resize(0);
    PlcVar* done = nullptr;
    if (packet->replyLen >= 0) {
        const int want = packet->replyLen;
        while (reply_.size() < want) {
            const SerialLine::ReadResult r = line_.readSome(&reply_, want - reply_.size(), deadline);
            if (r == SerialLine::Interrupted)
                return false;
            if (r == SerialLine::Failed) {
                fatal_ = QStringLiteral("reading from %1 failed: %2").arg(lineName_, line_.errorString());
                return false;
            }
            if (r == SerialLine::TimedOut)
                break;
        }
        // A short reply is handed over as it is: the driver names it WrongLength.
        done = api_.DataCom(reply_.isEmpty() ? &empty_ : &reply_, reply_.size());
    } else {
        for (;;) {
            const SerialLine::ReadResult r = line_.readSome(&reply_, 4096, deadline);
            if (r == SerialLine::Interrupted)
                return false;
            if (r == SerialLine::Failed) {
                fatal_ = QStringLiteral("reading from %1 failed: %2").arg(lineName_, line_.errorString());
                return false;
            }
            if (r == SerialLine::TimedOut) {
                done = api_.DataCom(&empty_, 0);
                break;
            }
            PlcVar* verdict = api_.DataCom(&reply_, reply_.size());
            if (!verdict)
                break;
            if (cfg_.run.traceChunks)
                trace_.note(Clock::now(), QStringLiteral("chunk, %1 bytes so far: %2 => %3")
                                              .arg(reply_.size())
                                              .arg(hexBytes(reply_),
                                                   verdict->result == 1 ? QStringLiteral("complete")
                                                                        : QStringLiteral("not yet")));
            if (verdict->result == 1) {  // complete: replyLen now holds its length
                done = api_.DataCom(&reply_, packet->replyLen);
                break;
            }
        }
    }
    settle(p, frame, done, Clock::now());
    return true;
}

// A write frame leaves: it must be the head of the queue as the host
// follows it, for a write that still waits for its result.
void Session::noteWriteSent(const Pending& p)
{
    transmitted_.push_back(p.requestId);
    if (p.requestId < 1 || std::size_t(p.requestId) > requests_.size()) {
        anomaly(QStringLiteral("the driver sends a write with an unknown request id %1").arg(p.requestId));
        return;
    }
    const std::size_t index = std::size_t(p.requestId) - 1;
    Request& r = requests_[index];
    ++r.framesSent;
    if (r.state != Request::Pending)
        anomaly(QStringLiteral("the driver sends write %1 (id %2) after its result: %3")
                    .arg(r.notation).arg(r.requestId).arg(outcomeName(r.outcome)));
    else if (queue_.empty() || queue_.front().request != index || queue_.front().start != p.start ||
             queue_.front().count != p.count || queue_.front().type != p.type)
        anomaly(QStringLiteral("the driver sends write %1 (id %2) while the host expects %3")
                    .arg(r.notation).arg(r.requestId)
                    .arg(queue_.empty() ? QStringLiteral("no write") : requests_[queue_.front().request].notation));
}

Session::Block& Session::blockFor(const Pending& p)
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
    blocks_.push_back(b);
    lastBlock_ = blocks_.size() - 1;
    return blocks_.back();
}

void Session::settle(const Pending& p, const QByteArray& frame, PlcVar* done, Clock::time_point at)
{
    ++exchanges_;
    ++triesOfCurrent_;
    const int status = done ? done->result : -1;
    const bool ok = isSuccessStatus(status);
    // The driver judges only the frame; the PLC's verdict is in its header.
    const int endCode = ok ? replyEndCode(reply_) : -1;
    const bool plcRefused = endCode > 0;
    if (plcRefused)
        ++plcErrors_;
    // A success retires the entry once the successes it needs are in; a
    // failure other than 0 means the request was given up.
    const bool retired = ok ? comInfo_.successCount >= comInfo_.successNeeded : status != 0;
    const bool gaveUp = !ok && retired;
    if (!ok) {
        ++failures_;
        if (gaveUp)
            ++givenUp_;
        else
            ++retries_;
    }

    if (trace_.enabled()) {
        if (reply_.isEmpty())
            trace_.note(at, QStringLiteral("no reply within %1 ms => %2").arg(timeoutMs_).arg(statusText(status)));
        else
            trace_.received(at, reply_, frame, status);
        if (!ok && !gaveUp)
            trace_.note(at, QStringLiteral("will be tried again (try %1; driver failures %2, limit %3)")
                                .arg(triesOfCurrent_).arg(comInfo_.retryCount).arg(comInfo_.retryLimit));
        if (gaveUp)
            trace_.note(at, QStringLiteral("given up after %1 tries: %2; write and one-shot queues purged%3")
                                .arg(triesOfCurrent_)
                                .arg(describeRequest(frame),
                                     comInfo_.multiStation ? QStringLiteral(" for station %1").arg(done ? done->station : p.station)
                                                           : QString()));
        // The driver does not look at the sequence byte; a mismatch means a
        // late answer to an earlier request was taken for this one.
        const int sentSeq = decodeRequest(frame).seq, replySeq = decodeReply(reply_).seq;
        if (sentSeq >= 0 && replySeq >= 0 && replySeq != sentSeq && !(sentSeq == 0x10 && replySeq == 0))
            trace_.note(at, QStringLiteral("the reply carries seq %1, the request seq %2: an answer to an earlier request?")
                                .arg(replySeq, 2, 16, QLatin1Char('0')).arg(sentSeq, 2, 16, QLatin1Char('0')));
        if (plcRefused)
            trace_.note(at, QStringLiteral("the PLC refused the request: end code %1 (%2)")
                                .arg(endCode, 2, 16, QLatin1Char('0')).arg(QLatin1String(endCodeName(endCode))));
    }
    if (retired)
        triesOfCurrent_ = 0;
    if (p.isWrite == 1 && retired && !queue_.empty())
        queue_.erase(queue_.begin());  // the driver's head has left its queue

    if (p.isCyclic()) {
        Block& b = blockFor(p);
        b.lastStatus = status;
        b.endCode = plcRefused ? endCode : 0;
        // Status 0 says only that another try follows; the reply says why.
        if (!ok)
            b.failure = status != 0 ? statusText(status)
                                    : reply_.isEmpty() ? QStringLiteral("retrying: no reply")
                                                       : QStringLiteral("retrying: bad reply");
        if (ok && !plcRefused) {
            b.everOk = true;
            b.lastOk = at;
        }
        if (retired && blockCount_ > 0) {
            passAnswered_ = passAnswered_ && ok && !plcRefused;
            if (++passPosition_ >= blockCount_) {
                ++cycles_;
                cyclesAnswered_ += passAnswered_;
                if (passBegunSettling_)
                    settledCycles_ = passAnswered_ ? settledCycles_ + 1 : 0;
                passBegunSettling_ = settling_;
                lastCycleMs_ = seconds(at - passStarted_) * 1000.0;
                passStarted_ = at;
                passPosition_ = 0;
                passAnswered_ = true;
            }
        }
    } else if (p.requestId >= 1 && std::size_t(p.requestId) <= requests_.size()) {
        Request& r = requests_[std::size_t(p.requestId) - 1];
        if (plcRefused && r.plcEndCode == 0)
            r.plcEndCode = endCode;

        if (p.isWrite == 1 && retired && done && done->isWrite == 1 &&
            done->requestId == p.requestId) {
            if (!ok)
                finish(r, Request::GivenUp, statusText(status));
            else if (plcRefused)
                finish(r, Request::Refused, QStringLiteral("PLC end code %1, %2")
                                     .arg(endCode, 2, 16, QLatin1Char('0')).arg(QLatin1String(endCodeName(endCode))));
            else if (--r.piecesLeft <= 0)
                finish(r, Request::Succeeded, QString());
        }
    }
    handleCallbacks();
    if (gaveUp)
        purgeAfterGiveUp(done ? done->station : p.station);
}

void Session::handleCallbacks()
{
    for (const CallbackEvent& e : callbacks_) {
        if (e.callerId != kOnceCaller || e.requestId < 1 || std::size_t(e.requestId) > requests_.size())
            continue;
        Request& r = requests_[std::size_t(e.requestId) - 1];
        if (r.kind != Request::Once)
            continue;
        if (e.outcome != 1)
            finish(r, Request::GivenUp, QStringLiteral("callback outcome %1").arg(e.outcome));
        else if (r.plcEndCode)
            finish(r, Request::Refused, QStringLiteral("PLC end code %1, %2")
                                 .arg(r.plcEndCode, 2, 16, QLatin1Char('0')).arg(QLatin1String(endCodeName(r.plcEndCode))));
        else
            finish(r, Request::Succeeded, QString());
    }
    callbacks_.clear();
    if (callbackOverflow_) {
        callbackOverflow_ = false;
        fatal_ = QStringLiteral("more status callbacks than requests");
    }
}

// After a give-up the driver empties its write and one-shot queues (with
// multiStation, the failed station's entries only) without reporting the
// writes. Whatever of ours is still open there is lost.
void Session::purgeAfterGiveUp(int station)
{
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const QueuedPiece& q) { return !comInfo_.multiStation || q.station == station; }),
                 queue_.end());
    for (Request& r : requests_) {
        if (r.state != Request::Pending)
            continue;
        if (comInfo_.multiStation && r.station != station)
            continue;
        finish(r, Request::Purged, QStringLiteral("purged after a request was given up"));
    }
}

StatsView Session::stats(Clock::time_point now) const
{
    StatsView s;
    s.exchanges = exchanges_;
    s.failures = failures_;
    s.retries = retries_;
    s.givenUp = givenUp_;
    s.cycles = cycles_;
    s.cyclesAnswered = cyclesAnswered_;
    s.plcErrors = plcErrors_;
    s.elapsedS = seconds(now - started_);
    s.exchangesPerS = s.elapsedS > 0 ? double(exchanges_) / s.elapsedS : 0;
    s.cycleMs = lastCycleMs_;
    return s;
}

void Session::refresh(Clock::time_point now, bool final)
{
    if (view_.style() == LiveView::Quiet)
        return;
    QVector<VarView> views;
    views.reserve(cfg_.vars.size());
    for (const VarRef& v : cfg_.vars) {
        VarView view;
        view.ref = &v;
        QString label = v.label, addr = v.addrText;
        api_.GetRegisterData(&label, v.type, &addr, cfg_.driver.defaultStation, &view.raw, v.count);
        const long long first = v.start, end = v.start + (long long)v.count;
        bool seen = false, allGood = true;
        Clock::time_point oldestOk = now;
        for (const Block& b : blocks_) {
            if (b.type != v.type || b.endUnit() <= first || b.firstUnit() >= end)
                continue;
            seen = true;
            if (!b.everOk)
                allGood = false;
            else
                oldestOk = std::min(oldestOk, b.lastOk);
            if (b.lastStatus >= 0 && !isSuccessStatus(b.lastStatus) && view.status.isEmpty())
                view.status = b.failure;
            else if (b.endCode && view.status.isEmpty())
                view.status = QStringLiteral("plc-error %1 (%2)")
                                  .arg(b.endCode, 2, 16, QLatin1Char('0'))
                                  .arg(QLatin1String(endCodeName(b.endCode)));
        }
        if (!seen)
            view.status = QStringLiteral("waiting");
        else if (view.status.isEmpty())
            view.status = QStringLiteral("ok");
        if (seen && allGood)
            view.ageS = seconds(now - oldestOk);
        views.append(view);
    }
    view_.show(stats(now), views, final);
}

int Session::exitStatus() const
{
    if (!fatal_.isEmpty() || !anomalies_.isEmpty())
        return 1;
    // Screen writes on a faulty line end in the losses the design allows;
    // the report counts them.
    for (const Request& r : requests_)
        if (!r.screen && r.state != Request::Done)
            return 1;
    // Passes before the line settled may fail: the settled ones decide.
    if (cfg_.screens.settleCycles > 0)
        return settledCycles_ >= cfg_.screens.settleCycles ? 0 : 1;
    if (blockCount_ > 0) {
        if (cycles_ == 0 || cyclesAnswered_ < cycles_)
            return 1;
        if (cfg_.run.cycles > 0 && cycles_ < cfg_.run.cycles)
            return 1;
    }
    return 0;
}

QString Session::summaryLine() const
{
    const double elapsed = seconds(finishedAt_ - started_);
    return QStringLiteral("ostrevan-host: exchanges=%1 failures=%2 retries=%3 given_up=%4 cycles=%5 "
                          "elapsed_s=%6 exchanges/s=%7 cycles_answered=%8 plc_errors=%9")
        .arg(exchanges_)
        .arg(failures_)
        .arg(retries_)
        .arg(givenUp_)
        .arg(cycles_)
        .arg(elapsed, 0, 'f', 3)
        .arg(elapsed > 0 ? double(exchanges_) / elapsed : 0.0, 0, 'f', 1)
        .arg(cyclesAnswered_)
        .arg(plcErrors_)
        + (cfg_.screens.targets.isEmpty() && cfg_.screens.settleCycles == 0
               ? QString()
               : QStringLiteral(" screen_writes=%1 settled_cycles=%2 anomalies=%3")
                     .arg(std::count_if(requests_.begin(), requests_.end(), [](const Request& r) { return r.screen; }))
                     .arg(settledCycles_)
                     .arg(anomalies_.size()))
        + (fatal_.isEmpty() ? QString() : QStringLiteral("\nostrevan-host: ") + fatal_)
        + (anomalies_.isEmpty() ? QString() : QStringLiteral("\nostrevan-host: ") + anomalies_.first());
}

const char* Session::outcomeName(Request::Outcome outcome)
{
    switch (outcome) {
    case Request::Open: return "open";
    case Request::Succeeded: return "done";
    case Request::GivenUp: return "given-up";
    case Request::Refused: return "refused";
    case Request::Purged: return "purged";
    case Request::Superseded: return "superseded";
    case Request::QueueFull: return "queue-full";
    case Request::NoResult: return "no-result";
    }
    return "?";
}

// Everything a soak needs to account for each write and each value: the
// writes in the order they were asked for, with their outcomes and how many
// frames each sent; the order in which write frames left; the image at the
// end; and every value the screens saw.
bool Session::writeReport(QString* error) const
{
    auto intArray = [](const auto& list) {
        QJsonArray a;
        for (auto v : list)
            a.append(int(v));
        return a;
    };
    QJsonArray writes;
    for (const Request& r : requests_) {
        if (r.kind != Request::Write)
            continue;
        writes.append(QJsonObject{{QStringLiteral("id"), r.requestId},
                                  {QStringLiteral("write"), r.notation},
                                  {QStringLiteral("type"), r.write.target.type},
                                  {QStringLiteral("start"), r.write.target.start},
                                  {QStringLiteral("values"), intArray(r.write.values)},
                                  {QStringLiteral("screen"), r.screen},
                                  {QStringLiteral("outcome"), QLatin1String(outcomeName(r.outcome))},
                                  {QStringLiteral("framesSent"), r.framesSent}});
    }
    QJsonArray image;
    for (int v = 0; v < cfg_.vars.size(); ++v) {
        const VarRef& ref = cfg_.vars[v];
        QString label = ref.label, addr = ref.addrText;
        QByteArray raw;
        api_.GetRegisterData(&label, ref.type, &addr, cfg_.driver.defaultStation, &raw, ref.count);
        QJsonObject o{{QStringLiteral("address"), ref.notation()},
                      {QStringLiteral("type"), ref.type},
                      {QStringLiteral("start"), ref.start},
                      {QStringLiteral("count"), ref.count},
                      {QStringLiteral("values"), jsonValues(ref, raw)}};
        if (screenReader_) {
            QJsonArray seen;
            for (const auto& values : screenReader_->seen()[std::size_t(v)])
                seen.append(intArray(values));
            o.insert(QStringLiteral("seen"), seen);
        }
        image.append(o);
    }
    const StatsView st = stats(finishedAt_);
    const QJsonObject summary{{QStringLiteral("exchanges"), double(st.exchanges)},
                              {QStringLiteral("failures"), double(st.failures)},
                              {QStringLiteral("retries"), double(st.retries)},
                              {QStringLiteral("givenUp"), double(st.givenUp)},
                              {QStringLiteral("cycles"), double(st.cycles)},
                              {QStringLiteral("cyclesAnswered"), double(st.cyclesAnswered)},
                              {QStringLiteral("plcErrors"), double(st.plcErrors)},
                              {QStringLiteral("settledCycles"), double(settledCycles_)},
                              {QStringLiteral("screenReads"), double(screenReader_ ? screenReader_->reads() : 0)},
                              {QStringLiteral("elapsedS"), seconds(finishedAt_ - started_)}};
    const QJsonObject root{{QStringLiteral("summary"), summary},
                           {QStringLiteral("fatal"), fatal_},
                           {QStringLiteral("anomalies"), QJsonArray::fromStringList(anomalies_)},
                           {QStringLiteral("writes"), writes},
                           {QStringLiteral("transmitted"), intArray(transmitted_)},
                           {QStringLiteral("image"), image}};
    QFile file(cfg_.screens.reportFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QJsonDocument(root).toJson(QJsonDocument::Compact) + '\n') < 0) {
        *error = QStringLiteral("--report %1: %2").arg(cfg_.screens.reportFile, file.errorString());
        return false;
    }
    return true;
}

}  // namespace host
