#include "ExchangeLoop.h"

#include "FrameDescribe.h"
#include "Settings.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

constexpr std::uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03;
constexpr int kSeqAt = 34;  // the sequence byte, in requests and replies alike

bool isDleFrame(const QByteArray& bytes)
{
    return bytes.size() > kSeqAt && std::uint8_t(bytes[0]) == kDle && std::uint8_t(bytes[1]) == kStx;
}

std::uint8_t byteAt(const QByteArray& bytes, int i) { return std::uint8_t(bytes[i]); }

// The PLC's end code in an accepted reply: position 35 of a DLE-framed one
// whose header before it holds no DLE (every reply's), read in place; any
// other reply is decoded in full.
int endCodeOf(const QByteArray& reply)
{
    if (reply.size() >= 44 && isDleFrame(reply) && !std::memchr(reply.constData() + 2, kDle, kSeqAt - 1))
        return byteAt(reply, kSeqAt + 1);
    return replyEndCode(reply);
}

// The longest reply a request can have: every data byte doubled, the header
// (its sequence byte doubled too), DLE ETX and the two check characters.
int longestReply(const ComPacket* packet)
{
    if (packet->replyLen >= 0)
        return packet->replyLen;
    return 2 + 38 + 1 + 2 * std::max(packet->dataBytes, 0) + 4;
}

QString edges(const QByteArray& bytes)
{
    constexpr int kEdge = 24;
    if (bytes.size() <= 2 * kEdge)
        return hexBytes(bytes);
    return hexBytes(bytes.left(kEdge)) + QStringLiteral(" .. ") + hexBytes(bytes.right(kEdge));
}

// The longest reply any request can have: a read of the most words a block
// holds, every data byte doubled. A late reply being dropped may be that long.
constexpr int kLongestAnyReply = 2 + 38 + 1 + 2 * 2 * kMaxBlockWords + 4;

int milliseconds(Clock::duration d) { return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

}  // namespace

ExchangeLoop::ExchangeLoop(const DriverApi& api, const ComInfo& comInfo, Line& line, LoopClock& clock,
                           Trace& trace, const Settings& settings)
    : api_(api), comInfo_(comInfo), line_(line), clock_(clock), trace_(trace), settings_(settings)
{
    reply_.reserve(4096);
    scratch_.reserve(4096);
}

void ExchangeLoop::startFresh()
{
    const int stale = line_.discardInput();
    if (stale) {
        counters_.discardedBytes += stale;
        if (trace_.enabled())
            trace_.note(clock_.now(), QStringLiteral("discarded %1 stale bytes before sending").arg(stale));
    }
    quietWanted_ = false;
}

void ExchangeLoop::noteBytes(int n)
{
    if (n > 0)
        lastByteAt_ = clock_.now();
}

ExchangeLoop::Result ExchangeLoop::prepare(Clock::time_point end)
{
    if (!quietWanted_ || settings_.guardMs <= 0)
        return Settled;
    const auto window = std::chrono::milliseconds(settings_.guardMs);
    const Clock::time_point limit = std::min(failedAt_ + 2 * window, end);
    const Clock::time_point began = clock_.now();
    int dropped = 0;
    for (;;) {
        const Clock::time_point until = std::min(lastByteAt_ + window, limit);
        if (clock_.now() >= until)
            break;
        scratch_.resize(0);
        const Line::ReadResult r = line_.readSome(&scratch_, 4096, until);
        if (r == Line::Data) {
            dropped += scratch_.size();
            noteBytes(scratch_.size());
        } else if (r == Line::Interrupted) {
            return Interrupted;
        } else if (r == Line::Lost) {
            return LineLost;
        }
    }
    quietWanted_ = false;
    ++counters_.guardWaits;
    counters_.discardedBytes += dropped;
    if (trace_.enabled() && (dropped || clock_.now() > began))
        trace_.note(clock_.now(), QStringLiteral("waited %1 ms for a quiet line; discarded %2 bytes")
                                      .arg(milliseconds(clock_.now() - began)).arg(dropped));
    return clock_.now() >= end ? EndReached : Settled;
}

PendingRequest ExchangeLoop::pendingOf(const ComPacket* packet)
{
    PendingRequest p;
    p.isWrite = packet->var.isWrite;
    p.callerId = packet->var.callerId;
    p.requestId = packet->var.requestId;
    p.type = packet->var.type;
    p.start = packet->var.start;
    p.count = packet->var.count;
    p.station = packet->var.station;
    return p;
}

ExchangeLoop::Result ExchangeLoop::exchange(ComPacket* packet, Clock::time_point end, SettledExchange* out)
{
    const PendingRequest p = pendingOf(packet);
    const QByteArray frame = packet->frame;  // shared, not copied; outlives the packet

    const Clock::time_point sentAt = clock_.now();
    sentAt_ = sentAt;
    if (trace_.enabled()) {
        if (packet->frameLen != frame.size())
            trace_.note(sentAt, QStringLiteral("frameLen %1 differs from the frame's %2 bytes")
                                    .arg(packet->frameLen).arg(frame.size()));
        trace_.sent(sentAt, frame);
    }
    reply_.resize(0);
    if (!line_.writeAll(frame, std::min(packet->frameLen, int(frame.size())))) {
        settle(p, frame, api_.DataCom(&empty_, 0), false, true, out);
        return LineLost;
    }
    // The time-out runs from the moment the request has left the wire; the
    // reply's own wire time is granted on top.
    bound_ = longestReply(packet);
    const int expectedReply = packet->replyLen >= 0 ? packet->replyLen : packet->dataBytes + 48;
    const Clock::time_point deadline = sentAt + line_.wireTime(int(frame.size()) + expectedReply) +
                                       std::chrono::milliseconds(settings_.timeoutMs);
    const Collect c = packet->replyLen >= 0 ? collectKnownLength(packet->replyLen, deadline, end)
                                            : collectFramed(packet, bound_, deadline, end);
    PlcVar* done = nullptr;
    switch (c) {
    case Stop:
        return Interrupted;
    case End:
        return EndReached;
    case Lost:
        reply_.resize(0);
        settle(p, frame, api_.DataCom(&empty_, 0), false, true, out);
        return LineLost;
    case Flood:
        ++counters_.floods;
        done = api_.DataCom(&empty_, 0);
        break;
    case Timeout:
        // A short reply of known length is handed over as it is: the driver
        // names it bad-length. Of unknown length, it was never complete.
        done = packet->replyLen >= 0 && !reply_.isEmpty() ? api_.DataCom(&reply_, reply_.size())
                                                           : api_.DataCom(&empty_, 0);
        break;
    case Complete:
        // Of unknown length, DataCom has just put the length into replyLen.
        done = api_.DataCom(reply_.isEmpty() ? &empty_ : &reply_,
                            packet->replyLen >= 0 ? packet->replyLen : reply_.size());
        break;
    }
    settle(p, frame, done, c == Flood, false, out);
    return Settled;
}

ExchangeLoop::Collect ExchangeLoop::collectKnownLength(int want, Clock::time_point deadline, Clock::time_point end)
{
    const Clock::time_point until = std::min(deadline, end);
    while (reply_.size() < want) {
        Collect ended;
        if (!readMore(want - reply_.size(), deadline, until, &ended))
            return ended;
    }
    return Complete;
}

ExchangeLoop::Collect ExchangeLoop::collectFramed(ComPacket* packet, int bound, Clock::time_point deadline,
                                                  Clock::time_point end)
{
    const QByteArray& frame = packet->frame;
    const bool dle = isDleFrame(frame);
    const std::uint8_t seq = dle ? byteAt(frame, kSeqAt) : 0;
    const Clock::time_point until = std::min(deadline, end);
    for (;;) {
        bool staleArriving = false;
        while (dle && isDleFrame(reply_)) {
            const std::uint8_t got = byteAt(reply_, kSeqAt);
            if (got == seq || (seq == kDle && got == 0))
                break;
            // The header before the sequence byte holds no DLE in any reply;
            // one that does is no reply this loop can place: the driver judges it.
            bool plain = true;
            for (int i = 2; i < kSeqAt && plain; ++i)
                plain = byteAt(reply_, i) != kDle;
            if (!plain)
                break;
            // Its end: DLE ETX and two check characters, doubled DLEs skipped.
            int endAt = -1;
            bool malformed = false;
            for (int i = kSeqAt + 1; i + 1 < reply_.size(); ++i) {
                if (byteAt(reply_, i) != kDle)
                    continue;
                if (byteAt(reply_, i + 1) == kDle) {
                    ++i;
                    continue;
                }
                if (byteAt(reply_, i + 1) == kEtx)
                    endAt = i + 4;
                else
                    malformed = true;
                break;
            }
            if (malformed)
                break;
            if (endAt < 0 || endAt > reply_.size()) {
                staleArriving = true;  // the rest of it is still on its way
                break;
            }
            ++counters_.staleReplies;
            counters_.staleBytes += endAt;
            if (trace_.enabled())
                trace_.note(clock_.now(), QStringLiteral("dropped a late reply to seq %1 (%2 bytes): %3")
                                              .arg(got, 2, 16, QLatin1Char('0'))
                                              .arg(endAt)
                                              .arg(edges(reply_.left(endAt))));
            reply_.remove(0, endAt);
        }
        if (reply_.size() > bound + (staleArriving ? kLongestAnyReply : 0))
            return Flood;
        if (!reply_.isEmpty() && !staleArriving) {
            PlcVar* verdict = api_.DataCom(&reply_, reply_.size());
            if (!verdict)
                return Complete;
            if (settings_.traceChunks && trace_.enabled())
                trace_.note(clock_.now(), QStringLiteral("chunk, %1 bytes so far: %2 => %3")
                                              .arg(reply_.size())
                                              .arg(hexBytes(reply_),
                                                   verdict->result == 1 ? QStringLiteral("complete")
                                                                        : QStringLiteral("not yet")));
            if (verdict->result == 1)  // complete: replyLen now holds its length
                return Complete;
        }
        // Never more than the bound (and a late reply, while one is being
        // dropped) and one byte: a flood is told from a reply without being held.
        const int room = bound + (staleArriving ? kLongestAnyReply : 0) + 1 - reply_.size();
        Collect ended;
        if (!readMore(std::max(room, 1), deadline, until, &ended))
            return ended;
    }
}

bool ExchangeLoop::readMore(int most, Clock::time_point deadline, Clock::time_point until, Collect* ended)
{
    const Line::ReadResult r = line_.readSome(&reply_, most, until);
    if (r == Line::Data) {
        noteBytes(1);
        return true;
    }
    if (r == Line::Interrupted)
        *ended = Stop;
    else if (r == Line::Lost)
        *ended = Lost;
    else
        *ended = clock_.now() >= deadline ? Timeout : End;
    return false;
}

void ExchangeLoop::settle(const PendingRequest& p, const QByteArray& frame, PlcVar* done, bool flood, bool lost,
                          SettledExchange* out)
{
    ++triesOfCurrent_;
    const Clock::time_point at = clock_.now();
    SettledExchange& x = *out;
    x = SettledExchange();
    x.request = p;
    x.frame = frame;
    x.reply = flood || lost ? &empty_ : &reply_;
    x.done = done;
    x.status = done ? done->result : -1;
    x.ok = isSuccessStatus(x.status);
    // The driver judges only the frame; the PLC's verdict is in its header.
    x.endCode = x.ok ? endCodeOf(reply_) : -1;
    // A success retires the entry once the successes it needs are in; a
    // failure other than 0 means the request was given up.
    x.retired = x.ok ? comInfo_.successCount >= comInfo_.successNeeded : x.status != 0;
    x.gaveUp = !x.ok && x.retired;
    const int base = x.status >= 100 ? x.status - 100 : x.status;
    x.noReply = !x.ok && (flood || lost || reply_.isEmpty() || (base >= 41 && base <= 52));
    x.lineLost = lost;
    x.tries = triesOfCurrent_;
    x.station = done && x.retired ? done->station : p.station;
    x.sentAt = sentAt_;
    x.at = at;
    if (!x.ok) {
        quietWanted_ = true;
        failedAt_ = at;
    }

    if (trace_.enabled()) {
        if (lost)
            trace_.note(at, QStringLiteral("the line is gone (%1) => %2").arg(line_.errorString(), statusText(x.status)));
        else if (flood)
            trace_.note(at, QStringLiteral("%1 bytes, more than the %2 the longest reply has: %3 => %4")
                                .arg(reply_.size()).arg(bound_)
                                .arg(edges(reply_), statusText(x.status)));
        else if (reply_.isEmpty())
            trace_.note(at, QStringLiteral("no reply within %1 ms => %2").arg(settings_.timeoutMs).arg(statusText(x.status)));
        else
            trace_.received(at, reply_, frame, x.status);
        if (!x.ok && !x.gaveUp)
            trace_.note(at, QStringLiteral("will be tried again (try %1; driver failures %2, limit %3)")
                                .arg(triesOfCurrent_).arg(comInfo_.retryCount).arg(comInfo_.retryLimit));
        if (x.gaveUp)
            trace_.note(at, QStringLiteral("given up after %1 tries: %2; write and one-shot queues purged%3")
                                .arg(triesOfCurrent_)
                                .arg(describeRequest(frame),
                                     comInfo_.multiStation ? QStringLiteral(" for station %1").arg(x.station)
                                                           : QString()));
        if (x.plcRefused())
            trace_.note(at, QStringLiteral("the PLC refused the request: end code %1 (%2)")
                                .arg(x.endCode, 2, 16, QLatin1Char('0')).arg(QLatin1String(endCodeName(x.endCode))));
    }
    if (x.retired)
        triesOfCurrent_ = 0;
}

}  // namespace host
