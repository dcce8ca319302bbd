#include "loop/RequestLedger.h"

#include "view/FrameDescribe.h"
#include "loop/Quality.h"
#include "lists/Lists.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace host {

namespace {

RequestLedger* g_active = nullptr;  // the callback has no context pointer of ours

QByteArray valueBytes(const Request& w)
{
    QByteArray data;
    data.reserve(2 * w.values.size());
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

QString endCodeText(int code)
{
    return QStringLiteral("PLC end code %1, %2")
        .arg(code, 2, 16, QLatin1Char('0'))
        .arg(QLatin1String(endCodeName(code)));
}

}  // namespace

// --- WriteJournal ---------------------------------------------------------------

WriteJournal::~WriteJournal() { remove(); }

bool WriteJournal::open(const QString& basePath, QString* error)
{
    writesPath_ = basePath + QStringLiteral(".writes.part");
    sentPath_ = basePath + QStringLiteral(".sent.part");
    writes_ = std::fopen(QFile::encodeName(writesPath_).constData(), "w+");
    sent_ = std::fopen(QFile::encodeName(sentPath_).constData(), "w+");
    if (!writes_ || !sent_) {
        *error = QStringLiteral("--report %1: cannot write beside it").arg(basePath);
        remove();
        return false;
    }
    return true;
}

void WriteJournal::wrote(const QByteArray& json)
{
    if (!writes_)
        return;
    if (anyWrite_)
        std::fputc(',', writes_);
    std::fwrite(json.constData(), 1, size_t(json.size()), writes_);
    anyWrite_ = true;
}

void WriteJournal::sent(int requestId)
{
    if (!sent_)
        return;
    std::fprintf(sent_, anySent_ ? ",%d" : "%d", requestId);
    anySent_ = true;
}

bool WriteJournal::copyInto(std::FILE* out)
{
    auto copy = [&](std::FILE* from) {
        if (!from)
            return true;
        std::fflush(from);
        std::rewind(from);
        char buffer[65536];
        for (;;) {
            const size_t n = std::fread(buffer, 1, sizeof buffer, from);
            if (n == 0)
                return !std::ferror(from);
            if (std::fwrite(buffer, 1, n, out) != n)
                return false;
        }
    };
    std::fputs("\"writes\":[", out);
    const bool a = copy(writes_);
    std::fputs("],\"transmitted\":[", out);
    const bool b = copy(sent_);
    std::fputs("]", out);
    return a && b;
}

void WriteJournal::remove()
{
    if (writes_) {
        std::fclose(writes_);
        QFile::remove(writesPath_);
    }
    if (sent_) {
        std::fclose(sent_);
        QFile::remove(sentPath_);
    }
    writes_ = sent_ = nullptr;
}

// --- RequestLedger ----------------------------------------------------------------

RequestLedger::RequestLedger(const DriverApi& api, const ComInfo& comInfo, const DriverSettings& driver, Trace& trace)
    : api_(api), comInfo_(comInfo), driver_(driver), trace_(trace)
{
    callbacks_.reserve(64);
}

RequestLedger::~RequestLedger()
{
    if (g_active == this) {
        if (api_.RegistCallBackFuncIntf)
            api_.RegistCallBackFuncIntf(nullptr, 0);
        g_active = nullptr;
    }
}

void RequestLedger::attach()
{
    g_active = this;
    api_.RegistCallBackFuncIntf(&RequestLedger::onStatus, 0);
}

// Runs inside DataCom with the driver's list lock held: it may not call back
// into the driver, and it may not allocate (it must not throw either), so it
// only notes the event in space reserved for it.
void OSTREVAN_CALL RequestLedger::onStatus(int, int callerId, int requestId, int outcome)
{
    RequestLedger* s = g_active;
    if (!s)
        return;
    if (s->callbacks_.size() < s->callbacks_.capacity())
        s->callbacks_.push_back({callerId, requestId, outcome});
    else
        s->callbackOverflow_ = true;
}

RequestLedger::Entry& RequestLedger::add(const Request& q, Origin origin, int station)
{
    const int id = nextId_++;
    Entry& r = requests_[id];
    r.result.request = q;
    r.result.requestId = id;
    r.result.origin = origin;
    r.result.station = station;
    r.result.notation = q.notation();
    ++open_;
    if (origin == Origin::Screen)
        ++screenWrites_;
    return r;
}

int RequestLedger::submit(const Request& q, Origin origin)
{
    return q.isWrite() ? submitWrite(q, origin) : submitOnce(q, origin);
}

int RequestLedger::refuse(const Request& q, Origin origin, const QString& why)
{
    const VarRef& v = q.target;
    Entry& r = add(q, origin, driver_.multiStation && v.station >= 0 ? v.station : driver_.defaultStation);
    const int id = r.result.requestId;
    finish(r, Outcome::Refused, why);
    release(id);
    return id;
}

int RequestLedger::submitOnce(const Request& q, Origin origin)
{
    const VarRef& v = q.target;
    const int station = driver_.multiStation && v.station >= 0 ? v.station : driver_.defaultStation;
    Entry& r = add(q, origin, station);
    const int id = r.result.requestId;
    if (downStations_.count(station)) {
        finish(r, Outcome::Refused, QLatin1String(stationDownReason()));
        release(id);
        return id;
    }
    // One callback per one-shot entry at most, purged entries included; the
    // space is made here, never inside DataCom.
    onceEntries_ += std::size_t(v.count / std::max(driver_.blockWords, 1)) + 2;
    callbacks_.reserve(onceEntries_ + 64);
    PlcVar pv;
    pv.callerId = kOnceCaller;
    pv.requestId = id;
    pv.isWrite = 0;
    pv.compactFlag = comInfo_.useCompactFrame;
    pv.ownerTag = comInfo_.ownerTag;  // only a reply carrying the current tag is stored and reported
    pv.label = v.label.isEmpty() ? r.result.notation : v.label;
    pv.addrText = v.addrText;
    pv.type = v.type;
    pv.count = v.count;
    pv.station = station;
    const int queued = api_.AddListOnceReadVar(&pv, 0);
    if (queued == 0) {
        finish(r, Outcome::Refused, QStringLiteral("refused by the driver"));
    } else {
        // A full queue drops pieces without notice and answers its unchanged
        // length: a request none of whose pieces went in has no callback to
        // come, one cut short would be reported done with devices unread.
        const int added = queued - onceQueuedTotal();
        onceQueued_[station] += std::max(added, 0);
        if (added < onceEntriesOf(v))
            finish(r, Outcome::QueueFull, QStringLiteral("dropped: the driver's one-shot queue is full"));
    }
    release(id);
    return id;
}

int RequestLedger::submitWrite(const Request& w, Origin origin)
{
    const DriverSettings& d = driver_;
    const int station = d.multiStation && w.target.station >= 0 ? w.target.station : d.defaultStation;
    Entry& r = add(w, origin, station);
    r.result.request.target.count = w.values.size();
    const int id = r.result.requestId;
    QString label = w.target.label.isEmpty() ? r.result.notation : w.target.label;
    QString addr = w.target.addrText;
    if (d.commMode == 2 && downStations_.count(station)) {
        // Not even into the image: nothing the PLC would not confirm is shown.
        finish(r, Outcome::Refused, QLatin1String(stationDownReason()));
        release(id);
        return id;
    }
    QByteArray data = valueBytes(w);
    const int result = api_.SetRegisterData(&label, w.target.type, &addr,
                                            w.target.station < 0 ? d.defaultStation : w.target.station, &data,
                                            w.target.count, kWriteCaller, id);
    if (result == 0) {
        finish(r, Outcome::Refused, QStringLiteral("refused by the driver"));
        release(id);
        return id;
    }
    if (writeSink_)
        writeSink_(id, w);
    if (d.commMode != 2) {
        finish(r, Outcome::Done, QStringLiteral("image only (commMode %1 sends no writes)").arg(d.commMode));
        release(id);
        return id;
    }
    const bool bits = isBitDevice(w.target.type);
    const int pieces = bits ? w.target.count : (w.target.count + d.blockWords - 1) / d.blockWords;
    for (int k = 0; k < pieces; ++k) {
        const int start = w.target.start + (bits ? k : k * d.blockWords);
        const int count = bits ? 1 : std::min(d.blockWords, w.target.count - k * d.blockWords);
        const QueuedPiece piece{station, w.target.type, start, count, id};
        auto same = std::find_if(queue_.size() < 2 ? queue_.end() : queue_.begin() + 1, queue_.end(),
                                 [&](const QueuedPiece& q) {
                                     return q.station == piece.station && q.type == piece.type &&
                                            q.start == piece.start && q.count == piece.count;
                                 });
        ++r.piecesLeft;
        if (same != queue_.end()) {
            // Part of the older write will never be sent: it is not done.
            const int olderId = same->request;
            Entry& older = requests_.at(olderId);
            --older.piecesLeft;
            --older.piecesQueued;
            finish(older, Outcome::Superseded, QStringLiteral("superseded by write %1").arg(r.result.notation));
            *same = piece;
            ++r.piecesQueued;
            release(olderId);
        } else if (queue_.size() < std::size_t(ostrevan::kQueueLimit)) {
            queue_.push_back(piece);
            ++r.piecesQueued;
        } else {
            --r.piecesLeft;
            finish(r, Outcome::QueueFull, QStringLiteral("dropped: the driver's write queue is full"));
        }
    }
    // The driver answers with the length of its queue: ours must be the same.
    if (result != int(queue_.size()))
        anomaly(QStringLiteral("after write %1 the driver's write queue holds %2 entries, the host counted %3")
                    .arg(w.notation()).arg(result).arg(queue_.size()));
    release(id);
    return id;
}

void RequestLedger::setStationDown(int station, bool down)
{
    if (down)
        downStations_.insert(station);
    else
        downStations_.erase(station);
}

// A write frame leaves: it must be the head of the queue as the host follows it.
void RequestLedger::noteSent(const PendingRequest& p)
{
    if (journal_)
        journal_->sent(p.requestId);
    auto it = requests_.find(p.requestId);
    if (it == requests_.end()) {
        anomaly(QStringLiteral("the driver sends a write with request id %1, which has no write queued").arg(p.requestId));
        return;
    }
    Entry& r = it->second;
    ++r.framesSent;
    const bool atHead = !queue_.empty() && queue_.front().request == p.requestId && queue_.front().start == p.start &&
                        queue_.front().count == p.count && queue_.front().type == p.type;
    if (!atHead)
        anomaly(QStringLiteral("the driver sends write %1 (id %2) while the host expects %3")
                    .arg(r.result.notation).arg(p.requestId)
                    .arg(queue_.empty() ? QStringLiteral("no write")
                                        : requests_.at(queue_.front().request).result.notation));
}

int RequestLedger::onceQueuedTotal() const
{
    int total = 0;
    for (const auto& [station, n] : onceQueued_)
        total += n;
    return total;
}

// The driver's pieces of a one-shot read (mode 0): bit reads as whole
// 8-point groups from an aligned start, cut into blocks of at most blockWords.
int RequestLedger::onceEntriesOf(const VarRef& v) const
{
    const long long words = ostrevan::usableBlockWords(comInfo_.blockWords);
    long long length = v.count;
    if (isBitDevice(v.type))
        length = (v.count + v.start % 8 + 7) / 8;
    return length > 0 ? int((length + words - 1) / words) : 0;
}

void RequestLedger::settled(const SettledExchange& x)
{
    const PendingRequest& p = x.request;
    if (p.isWrite == 0 && p.callerId == kOnceCaller && x.retired) {
        int& n = onceQueued_[x.station];
        n = std::max(n - 1, 0);
    }
    int headRequest = 0;
    if (p.isWrite == 1 && x.retired && !queue_.empty()) {
        headRequest = queue_.front().request;  // the driver's head has left its queue
        queue_.pop_front();
        auto it = requests_.find(headRequest);
        if (it != requests_.end())
            --it->second.piecesQueued;
    }
    if (!p.isCyclic()) {
        auto it = requests_.find(p.requestId);
        if (it != requests_.end()) {
            Entry& r = it->second;
            if (x.plcRefused() && r.plcEndCode == 0)
                r.plcEndCode = x.endCode;
            else if (answeredWithoutData(x))
                r.noData = true;
            if (p.isWrite == 1 && x.retired && x.done && x.done->isWrite == 1 && x.done->requestId == p.requestId) {
                if (!x.ok)
                    finish(r, Outcome::GivenUp, statusText(x.status));
                else if (x.plcRefused())
                    finish(r, Outcome::Refused, endCodeText(x.endCode), x.endCode);
                else if (--r.piecesLeft <= 0)
                    finish(r, Outcome::Done, QString());
            }
        }
    }
    if (headRequest)
        release(headRequest);
    if (x.gaveUp) {
        // The purge's one-shot reads are told by the callbacks handled next;
        // its writes are not told at all.
        if (comInfo_.multiStation)
            onceQueued_.erase(x.station);
        else
            onceQueued_.clear();
    }
    handleCallbacks(x);
    if (x.gaveUp)
        forgetPurgedWrites(x.station);
}

void RequestLedger::handleCallbacks(const SettledExchange& x)
{
    for (const CallbackEvent& e : callbacks_) {
        if (e.callerId != kOnceCaller)
            continue;
        auto it = requests_.find(e.requestId);
        if (it == requests_.end() || it->second.result.isWrite())
            continue;
        Entry& r = it->second;
        if (e.outcome != 1)
            // The driver reports only "failed"; the exchange that ended it says why.
            finish(r, Outcome::GivenUp,
                   x.ok ? QStringLiteral("failed (callback outcome %1)").arg(e.outcome) : statusText(x.status));
        else if (r.plcEndCode)
            finish(r, Outcome::Refused, endCodeText(r.plcEndCode), r.plcEndCode);
        else if (r.noData)
            // The driver stores nothing then: what the image holds was not read.
            finish(r, Outcome::GivenUp, QStringLiteral("answered without data"));
        else
            finish(r, Outcome::Done, QString());
        release(e.requestId);
    }
    callbacks_.clear();
    if (callbackOverflow_) {
        callbackOverflow_ = false;
        fatal_ = QStringLiteral("more status callbacks than requests");
    }
}

// After a give-up the driver empties its write and one-shot queues (with
// multiStation, the failed station's entries only). Each one-shot read it
// drops is reported by the callback (outcome 2, handled before this); the
// writes are not, and no export tells which were dropped (a write has no
// callback, and the write queue's length is known only from the next
// SetRegisterData): the ledger drops the same pieces from its copy of the
// write queue, and whatever write of ours is still open there is lost.
void RequestLedger::forgetPurgedWrites(int station)
{
    auto purged = [&](const QueuedPiece& q) { return !comInfo_.multiStation || q.station == station; };
    for (const QueuedPiece& q : queue_)
        if (purged(q))
            --requests_.at(q.request).piecesQueued;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), purged), queue_.end());
    std::vector<int> gone;
    for (auto& [id, r] : requests_) {
        if (r.result.isWrite() && (!comInfo_.multiStation || r.result.station == station))
            finish(r, Outcome::Purged, QStringLiteral("purged after a request was given up"));
        if (r.finished() && r.piecesQueued <= 0)
            gone.push_back(id);
    }
    for (int id : gone)
        release(id);
}

void RequestLedger::endAll(const QString& why)
{
    std::vector<int> ids;
    for (auto& [id, r] : requests_) {
        finish(r, Outcome::NoResult, why);
        ids.push_back(id);
    }
    for (auto& [id, r] : requests_)
        r.piecesQueued = 0;
    queue_.clear();
    onceQueued_.clear();
    for (int id : ids)
        release(id);
}

void RequestLedger::finish(Entry& r, Outcome outcome, const QString& why, int endCode)
{
    if (r.finished())
        return;
    RequestResult& res = r.result;
    res.outcome = outcome;
    res.endCode = endCode;
    res.reason = why;
    --open_;
    if (!res.isWrite()) {
        const VarRef& v = res.request.target;
        onceEntries_ -= std::min(onceEntries_, std::size_t(v.count / std::max(driver_.blockWords, 1)) + 2);
        if (res.ok()) {
            QString label = v.label, addr = v.addrText;
            api_.GetRegisterData(&label, v.type, &addr, res.station, &res.values, v.count);
        }
    }
    if (!res.ok() && (res.origin == Origin::CommandLine || res.origin == Origin::Injected))
        ++shortfalls_;
    if (sink_)
        sink_(res);
}

void RequestLedger::release(int requestId)
{
    auto it = requests_.find(requestId);
    if (it == requests_.end() || !it->second.finished() || it->second.piecesQueued > 0)
        return;
    const Entry& r = it->second;
    const Request& w = r.result.request;
    if (releaseSink_ && w.isWrite())
        releaseSink_(r.result);
    if (journal_ && w.isWrite()) {
        QJsonArray values;
        for (std::uint16_t v : w.values)
            values.append(int(v));
        journal_->wrote(QJsonDocument(QJsonObject{{QStringLiteral("id"), r.result.requestId},
                                                  {QStringLiteral("write"), r.result.notation},
                                                  {QStringLiteral("type"), w.target.type},
                                                  {QStringLiteral("start"), w.target.start},
                                                  {QStringLiteral("values"), values},
                                                  {QStringLiteral("screen"), r.result.origin == Origin::Screen},
                                                  {QStringLiteral("outcome"),
                                                   QLatin1String(outcomeName(r.result.outcome))},
                                                  {QStringLiteral("framesSent"), r.framesSent}})
                            .toJson(QJsonDocument::Compact));
    }
    requests_.erase(it);
}

void RequestLedger::anomaly(const QString& what)
{
    if (anomalies_.size() < 100)
        anomalies_ << what;
    if (trace_.enabled())
        trace_.note(Clock::now(), QStringLiteral("ANOMALY: ") + what);
}

}  // namespace host
