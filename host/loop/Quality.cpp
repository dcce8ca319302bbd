#include "loop/Quality.h"

#include "view/FrameDescribe.h"

#include <algorithm>
#include <chrono>

namespace host {

namespace {

constexpr int kReplyHeaderBytes = 38;  // un-doubled header of a DLE-framed reply

std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// Worst first: what a variable shows when its blocks disagree.
int rank(Quality q)
{
    switch (q) {
    case Quality::Failed:
    case Quality::Refused: return 4;
    case Quality::Stale: return 3;
    case Quality::Waiting: return 2;
    case Quality::Writing: return 1;
    case Quality::Good: return 0;
    }
    return 0;
}

long long unitsOf(int type, int count) { return isBitDevice(type) ? 8LL * count : count; }

}  // namespace

QString plcErrorText(int endCode)
{
    return QStringLiteral("plc-error %1 (%2)")
        .arg(endCode, 2, 16, QLatin1Char('0'))
        .arg(QLatin1String(endCodeName(endCode)));
}

bool answeredWithoutData(const SettledExchange& x)
{
    if (!x.ok || x.request.isWrite != 0 || !x.reply)
        return false;
    const QByteArray& r = *x.reply;
    const int n = r.size();
    if (n < 6 || std::uint8_t(r[0]) != 0x10 || std::uint8_t(r[1]) != 0x02)
        return false;  // compact replies have a fixed length: never without data
    // A reply with data has more than the header, however it is doubled.
    if (n - 6 > 2 * kReplyHeaderBytes)
        return false;
    int payload = 0;
    bool pairOpen = false;
    for (int i = 2; i < n - 4; ++i) {
        const bool dle = std::uint8_t(r[i]) == 0x10;
        if (dle && pairOpen) {
            pairOpen = false;
            continue;
        }
        pairOpen = dle;
        ++payload;
    }
    return payload <= kReplyHeaderBytes;
}

void QualityModel::setVars(const QVector<VarRef>& vars, int station, bool multiStation)
{
    vars_ = vars;
    station_ = station;
    multiStation_ = multiStation;
    // Writes under way stay under way: they still end, and their variables
    // in the new list are found by their devices.
    std::map<int, OpenWrite> open;
    open.swap(openWrites_);
    state_.assign(std::size_t(vars.size()), Var());
    marked_.assign(std::size_t(vars.size()), 0);
    changed_.clear();
    doubtful_ = 0;
    stationDown_.clear();
    blocks_.clear();
    blockVars_.clear();
    lastBlock_ = 0;
    for (auto& [id, w] : open) {
        OpenWrite& kept = openWrites_[id];
        kept.target = w.target;
        for (const Range& piece : w.sent)
            showSent(&kept, piece);
    }
    for (int v = 0; v < vars.size(); ++v)
        touch(v);
}

template <typename F> void QualityModel::forOverlapping(int type, long long first, long long end, F f)
{
    for (int v = 0; v < vars_.size(); ++v) {
        const VarRef& ref = vars_[v];
        if (ref.type == type && ref.start < end && ref.start + (long long)ref.count > first)
            f(v);
    }
}

void QualityModel::touch(int var)
{
    if (marked_[std::size_t(var)])
        return;
    marked_[std::size_t(var)] = 1;
    changed_.push_back(var);
}

void QualityModel::clearChanged()
{
    for (int v : changed_)
        marked_[std::size_t(v)] = 0;
    changed_.clear();
}

int QualityModel::blockFor(const PendingRequest& p)
{
    auto same = [&](const BlockState& b) {
        return b.type == p.type && b.start == p.start && b.count == p.count && b.station == p.station;
    };
    if (lastBlock_ < blocks_.size()) {
        // Blocks come round in rotation: the next one is the likeliest.
        const std::size_t next = (lastBlock_ + 1) % blocks_.size();
        if (same(blocks_[next]))
            return int(lastBlock_ = next);
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (same(blocks_[i]))
            return int(lastBlock_ = i);
    // A block seen for the first time: the only walk over all variables.
    BlockState b;
    b.type = p.type;
    b.start = p.start;
    b.count = p.count;
    b.station = p.station;
    std::vector<int> covers;
    const long long first = b.firstUnit(), end = b.endUnit();
    const int index = int(blocks_.size());
    forOverlapping(p.type, first, end, [&](int v) {
        const VarRef& ref = vars_[v];
        covers.push_back(v);
        Var& s = state_[std::size_t(v)];
        s.blocks.push_back(index);
        s.covered += std::min<long long>(ref.start + ref.count, end) - std::max<long long>(ref.start, first);
    });
    blocks_.push_back(b);
    blockVars_.push_back(std::move(covers));
    lastBlock_ = blocks_.size() - 1;
    return index;
}

// The block just read is each of its variables' latest read of its devices:
// it replaces the blocks that held no device of the variable beyond it. Once
// for each list the block is read in: a list polled over and over reads each
// variable by the same blocks.
void QualityModel::takeAsLatest(int block)
{
    const BlockState& b = blocks_[std::size_t(block)];
    for (int v : blockVars_[std::size_t(block)]) {
        const VarRef& ref = vars_[v];
        Var& s = state_[std::size_t(v)];
        auto part = [&](const BlockState& o) {
            return std::make_pair(std::max<long long>(ref.start, o.firstUnit()),
                                  std::min<long long>(ref.start + ref.count, o.endUnit()));
        };
        const auto [first, end] = part(b);
        const std::size_t before = s.blocks.size();
        s.blocks.erase(std::remove_if(s.blocks.begin(), s.blocks.end(),
                                      [&](int o) {
                                          const auto [oFirst, oEnd] = part(blocks_[std::size_t(o)]);
                                          return o != block && oFirst >= first && oEnd <= end;
                                      }),
                       s.blocks.end());
        bool changed = s.blocks.size() != before;
        if (std::find(s.blocks.begin(), s.blocks.end(), block) == s.blocks.end()) {
            s.blocks.push_back(block);
            changed = true;
        }
        if (!changed)
            continue;
        s.covered = 0;
        for (int o : s.blocks) {
            const auto [oFirst, oEnd] = part(blocks_[std::size_t(o)]);
            s.covered += oEnd - oFirst;
        }
        touch(v);
    }
}

void QualityModel::touchAll(const std::vector<int>& vars)
{
    for (int v : vars)
        touch(v);
}

void QualityModel::settled(const SettledExchange& x)
{
    const PendingRequest& p = x.request;
    const bool pollsOurStation = !multiStation_ || x.station == station_;
    const bool goodData = x.ok && !x.plcRefused() && !answeredWithoutData(x);
    int settledBlock = -1;
    if (p.isCyclic() && x.retired) {
        const int bi = settledBlock = blockFor(p);
        BlockState& b = blocks_[std::size_t(bi)];
        const BlockState before = b;
        b.stationWide = false;
        if (!x.ok) {
            b.state = Quality::Failed;
            // Replies came, but answered other requests: not a silent PLC.
            b.failure = x.otherReplies > 0 ? statusText(x.status) + QStringLiteral(": replies to other requests")
                                           : statusText(x.status);
        } else if (x.plcRefused()) {
            b.state = Quality::Refused;
            b.endCode = x.endCode;
        } else if (!goodData) {
            b.state = Quality::Failed;
            b.failure = QStringLiteral("no data");
        } else {
            b.state = Quality::Good;
            b.everOk = true;
            b.lastOk = x.at;
            b.lastOkUs = wallUs();
            for (int v : blockVars_[std::size_t(bi)])
                if (!state_[std::size_t(v)].unconfirmed.empty())
                    confirm(v, b.type, b.firstUnit(), b.endUnit(), x.sentAt);
        }
        if (b.listGeneration != listGeneration_) {
            b.listGeneration = listGeneration_;
            takeAsLatest(bi);
        }
        // Only what its variables show: a good read after a good read
        // changes nothing of them but their age.
        if (b.state != before.state || b.everOk != before.everOk || b.stationWide != before.stationWide ||
            b.endCode != before.endCode || b.failure != before.failure)
            touchAll(blockVars_[std::size_t(bi)]);
    } else if (doubtful_ > 0 && !p.isCyclic() && p.isWrite == 0 && goodData && pollsOurStation) {
        // A one-shot read stores what it read: its devices are confirmed too.
        const long long first = p.start, end = p.start + unitsOf(p.type, p.count);
        forOverlapping(p.type, first, end, [&](int v) {
            if (!state_[std::size_t(v)].unconfirmed.empty())
                confirm(v, p.type, first, end, x.sentAt);
        });
    }
    if (goodData && pollsOurStation && !stationDown_.isEmpty()) {
        // It answers again: what was never read is waiting once more.
        stationDown_.clear();
        for (int v = 0; v < vars_.size(); ++v)
            touch(v);
    }
    if (x.gaveUp && x.noReply) {
        const QString why = statusText(x.status);
        if (pollsOurStation) {
            // Also the variables of blocks not read yet: the station is down.
            stationDown_ = why;
            for (int v = 0; v < vars_.size(); ++v)
                touch(v);
        }
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            BlockState& b = blocks_[i];
            if (multiStation_ && b.station != x.station)
                continue;
            if (int(i) != settledBlock && !(b.state == Quality::Failed && !b.stationWide))
                b.stationWide = true;
            b.state = Quality::Failed;
            b.failure = why;
            touchAll(blockVars_[i]);
        }
    }
}

void QualityModel::lineLost()
{
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        BlockState& b = blocks_[i];
        b.state = Quality::Stale;
        b.failure = QStringLiteral("line lost");
        touchAll(blockVars_[i]);
    }
}

// Cuts [first, end) out of the variable's unconfirmed ranges that a read
// sent at sentAt can vouch for.
void QualityModel::confirm(int var, int type, long long first, long long end, Clock::time_point sentAt)
{
    std::vector<Range>& ranges = state_[std::size_t(var)].unconfirmed;
    std::vector<Range> kept;
    for (const Range& r : ranges) {
        if (r.type != type || r.since > sentAt || r.end <= first || r.first >= end) {
            kept.push_back(r);
            continue;
        }
        if (r.first < first) {
            Range left = r;
            left.end = first;
            kept.push_back(left);
        }
        if (r.end > end) {
            Range right = r;
            right.first = end;
            kept.push_back(right);
        }
    }
    if (ranges.empty())
        return;
    if (kept.empty()) {
        --doubtful_;
        touch(var);
    }
    ranges.swap(kept);
}

void QualityModel::markUnconfirmed(const Range& r)
{
    forOverlapping(r.type, r.first, r.end, [&](int v) {
        const VarRef& ref = vars_[v];
        Range own = r;
        own.first = std::max<long long>(r.first, ref.start);
        own.end = std::min<long long>(r.end, ref.start + ref.count);
        std::vector<Range>& ranges = state_[std::size_t(v)].unconfirmed;
        doubtful_ += ranges.empty();
        ranges.push_back(own);
        touch(v);
    });
}

void QualityModel::writeBegun(int id, const VarRef& target)
{
    OpenWrite& w = openWrites_[id];
    w.target = Range{target.type, target.start, target.start + (long long)target.count, {}};
}

void QualityModel::showSent(OpenWrite* w, const Range& piece)
{
    for (const Range& r : w->sent)
        if (r.type == piece.type && r.first == piece.first && r.end == piece.end)
            return;  // a retry of a piece already shown
    w->sent.push_back(piece);
    forOverlapping(piece.type, piece.first, piece.end, [&](int v) {
        if (std::find(w->shown.begin(), w->shown.end(), v) != w->shown.end())
            return;
        w->shown.push_back(v);
        ++state_[std::size_t(v)].writing;
        touch(v);
    });
}

void QualityModel::writeSent(int id, int type, long long first, long long end)
{
    auto it = openWrites_.find(id);
    if (it != openWrites_.end())
        showSent(&it->second, Range{type, first, end, {}});
}

bool QualityModel::writeEnded(int id, bool confirmed, Clock::time_point at)
{
    auto it = openWrites_.find(id);
    if (it == openWrites_.end())
        return false;
    const OpenWrite ended = std::move(it->second);
    const Range r = ended.target;
    openWrites_.erase(it);
    for (int v : ended.shown) {
        --state_[std::size_t(v)].writing;
        touch(v);
    }
    if (confirmed) {
        // The PLC holds what the image holds: earlier doubts about these
        // devices are settled.
        forOverlapping(r.type, r.first, r.end, [&](int v) { confirm(v, r.type, r.first, r.end, Clock::time_point::max()); });
        return false;
    }
    // Only what its frames put in the image is in doubt (a piece never sent,
    // superseded or purged, changed nothing); of that, devices a newer write
    // has already been sent to follow that write, the rest are stale.
    std::vector<Range> left = ended.sent;
    std::vector<Range> sentByOthers;
    for (const auto& [other, o] : openWrites_)
        sentByOthers.insert(sentByOthers.end(), o.sent.begin(), o.sent.end());
    for (const Range& o : sentByOthers) {
        if (o.type != r.type)
            continue;
        std::vector<Range> next;
        for (const Range& piece : left) {
            if (o.end <= piece.first || o.first >= piece.end) {
                next.push_back(piece);
                continue;
            }
            if (piece.first < o.first)
                next.push_back(Range{piece.type, piece.first, o.first, {}});
            if (piece.end > o.end)
                next.push_back(Range{piece.type, o.end, piece.end, {}});
        }
        left.swap(next);
    }
    for (Range& piece : left) {
        piece.since = at;
        markUnconfirmed(piece);
    }
    return !left.empty();
}

// The state of a variable and what makes it so, without the view's text:
// what the gateway asks for every variable a change touches.
QualityModel::Verdict QualityModel::judge(int var, Clock::time_point now) const
{
    Verdict v;
    const Var& s = state_[std::size_t(var)];
    const VarRef& ref = vars_[var];
    bool allOk = s.covered >= ref.count && !s.blocks.empty();
    v.oldestOk = now;
    Quality worst = allOk ? Quality::Good : Quality::Waiting;
    for (int bi : s.blocks) {
        const BlockState& b = blocks_[std::size_t(bi)];
        if (!b.everOk) {
            allOk = false;
        } else {
            v.oldestOk = std::min(v.oldestOk, b.lastOk);
            if (v.oldestUs == 0 || b.lastOkUs < v.oldestUs)
                v.oldestUs = b.lastOkUs;
        }
        if (rank(b.state) > rank(worst)) {
            worst = b.state;
            v.culprit = &b;
        }
    }
    v.allOk = allOk;
    if (s.writing > 0) {
        // The image holds the value being written: shown, not vouched for.
        v.state = Quality::Writing;
        return v;
    }
    // A write to it that ended unconfirmed says more than the station's
    // silence (its values are the ones in doubt); its own block's failed
    // read or the PLC's refusal says more still.
    const bool ownFailure = (worst == Quality::Failed || worst == Quality::Refused) && !v.culprit->stationWide;
    if (!s.unconfirmed.empty() && !ownFailure && worst != Quality::Stale) {
        worst = Quality::Stale;
        v.culprit = nullptr;
    }
    if (worst == Quality::Waiting && !stationDown_.isEmpty()) {
        v.state = Quality::Failed;
        v.stationDown = true;
        return v;
    }
    v.state = worst;
    return v;
}

VarBrief QualityModel::brief(int var) const
{
    const Verdict v = judge(var, Clock::time_point::max());
    VarBrief b;
    b.state = v.state;
    b.hasValue = v.allOk || v.state == Quality::Writing;
    b.lastGoodUs = v.allOk ? v.oldestUs : 0;
    b.endCode = v.state == Quality::Refused ? v.culprit->endCode : 0;
    return b;
}

VarQuality QualityModel::of(int var, Clock::time_point now) const
{
    const Verdict v = judge(var, now);
    VarQuality q;
    if (v.allOk) {
        q.ageS = std::chrono::duration<double>(now - v.oldestOk).count();
        q.lastGoodUs = v.oldestUs;
    }
    q.hasValue = v.allOk || v.state == Quality::Writing;
    q.state = v.state;
    if (v.stationDown) {
        q.status = stationDown_;
        return q;
    }
    switch (v.state) {
    case Quality::Good: q.status = QStringLiteral("ok"); break;
    case Quality::Waiting: q.status = QStringLiteral("waiting"); break;
    case Quality::Writing: q.status = QStringLiteral("writing"); break;
    case Quality::Refused:
        q.endCode = v.culprit->endCode;
        q.status = plcErrorText(v.culprit->endCode);
        break;
    case Quality::Failed: q.status = v.culprit->failure; break;
    case Quality::Stale: q.status = v.culprit ? v.culprit->failure : QStringLiteral("stale"); break;
    }
    return q;
}

}  // namespace host
