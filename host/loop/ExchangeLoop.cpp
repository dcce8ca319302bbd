#include "loop/ExchangeLoop.h"

#include "view/FrameDescribe.h"
#include "config/Settings.h"
#include "protocol/Protocol.h"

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
        const Clock::time_point until = std::min(std::max(lastByteAt_, quietFrom_) + window, limit);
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

    // A compact reply names no request: whatever waits now would be taken
    // for the answer to this one.
    knownLength_ = packet->replyLen >= 0;
    if (knownLength_) {
        const int stray = line_.discardInput();
        if (stray) {
            counters_.strayBytes += stray;
            if (trace_.enabled())
                trace_.note(clock_.now(), QStringLiteral("discarded %1 stray bytes before sending").arg(stray));
        }
    }
    const Clock::time_point sentAt = clock_.now();
    sentAt_ = sentAt;
    if (trace_.enabled()) {
        if (packet->frameLen != frame.size())
            trace_.note(sentAt, QStringLiteral("frameLen %1 differs from the frame's %2 bytes")
                                    .arg(packet->frameLen).arg(frame.size()));
        trace_.sent(sentAt, frame);
    }
    reply_.resize(0);
    other_.resize(0);
    otherReplies_ = 0;
    echoed_ = false;
    extraBytes_ = 0;
    gained_ = 0;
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
    const bool known = knownLength_;
    const Collect c = known ? collectKnownLength(packet, deadline, end) : collectFramed(packet, bound_, deadline, end);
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
        if (known) {
            // A short reply of known length is handed over as it is: the
            // driver names it bad-length. One held back as a possible echo
            // is the reply after all.
            if (reply_.size() > packet->replyLen)
                keepFirst(packet->replyLen);
            done = api_.DataCom(reply_.isEmpty() ? &empty_ : &reply_, reply_.size());
        } else if (otherReplies_ > 0) {
            // Replies came, but to other requests: the driver is handed the
            // last of them, which it judges a bad reply, not a silent PLC.
            reply_ = other_;
            done = api_.DataCom(&reply_, reply_.size());
            done = done && done->result == 1 ? api_.DataCom(&reply_, packet->replyLen) : api_.DataCom(&empty_, 0);
        } else {
            // Of unknown length, it was never complete.
            done = api_.DataCom(&empty_, 0);
        }
        break;
    case Complete:
        // Of unknown length, DataCom has just put the length into replyLen. A
        // compact read reply longer than its request allows is handed over
        // whole: the driver names it a wrong length, and it is tried again.
        done = api_.DataCom(reply_.isEmpty() ? &empty_ : &reply_,
                            packet->replyLen >= 0 && !gained_ ? packet->replyLen : reply_.size());
        if (gained_ && trace_.enabled())
            trace_.note(clock_.now(), QStringLiteral("the reply came with %1 more bytes than its request allows "
                                                     "(a byte gained on the line?): not taken")
                                          .arg(gained_));
        break;
    }
    settle(p, frame, done, c == Flood, false, out);
    return Settled;
}

int ExchangeLoop::dropEcho(const QByteArray& frame, int frameLen)
{
    if (echoed_ || reply_.isEmpty() || frameLen <= 0)
        return 0;
    const int n = std::min(int(reply_.size()), frameLen);
    if (std::memcmp(reply_.constData(), frame.constData(), std::size_t(n)) != 0)
        return 0;
    if (n < frameLen)
        return frameLen - n;  // may still become the echo
    reply_.remove(0, frameLen);
    echoed_ = true;
    ++counters_.echoes;
    if (trace_.enabled() && !echoNoted_)
        trace_.note(clock_.now(), QStringLiteral("the request came back as it was sent (%1 bytes): the line echoes "
                                                 "what is sent (a 2-wire adapter without echo suppression?); "
                                                 "echoes are thrown away, counted, and noted again only after "
                                                 "an exchange without one")
                                      .arg(frameLen));
    echoNoted_ = true;
    return 0;
}

void ExchangeLoop::keepFirst(int n)
{
    extraBytes_ += reply_.size() - n;
    reply_.truncate(n);
}

ExchangeLoop::Collect ExchangeLoop::collectKnownLength(const ComPacket* packet, Clock::time_point deadline,
                                                       Clock::time_point end)
{
    const int want = packet->replyLen;
    const int frameLen = std::min(packet->frameLen, int(packet->frame.size()));
    const Clock::time_point until = std::min(deadline, end);
    for (;;) {
        const int undecided = dropEcho(packet->frame, frameLen);
        if (!undecided && reply_.size() >= want) {
            // A compact read reply that gained a byte on the line keeps the
            // length collected and passes its one-byte sum 1 time in 256, with
            // every byte after the gain shifted: what arrived with it tells,
            // looked at without a wait. A write's one-byte answer followed by
            // more is its answer (the rest goes in the quiet wait).
            if (want > 1 && reply_.size() == want) {
                Collect ignored;
                readMore(kLongestAnyReply, deadline, clock_.now(), &ignored);
            }
            if (want > 1 && reply_.size() > want) {
                gained_ = int(reply_.size()) - want;
                return Complete;
            }
            keepFirst(want);
            return Complete;
        }
        Collect ended;
        if (!readMore(std::max(undecided, want - int(reply_.size())), deadline, until, &ended))
            return ended;
    }
}

int ExchangeLoop::replyStart(int from) const
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply_.constData());
    const int size = reply_.size();
    for (int at = from; at + 1 < size; ++at) {
        const auto* dle = static_cast<const std::uint8_t*>(std::memchr(bytes + at, kDle, std::size_t(size - 1 - at)));
        if (!dle)
            return -1;
        at = int(dle - bytes);
        if (bytes[at + 1] == kStx)
            return at;
    }
    return -1;
}

int ExchangeLoop::firstWholeReply(int from, int isWrite) const
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply_.constData()) + from;
    const int size = reply_.size() - from;
    // DLE ETX and the two check characters close it; isCompleteDleReply
    // tells a closing DLE from a doubled data byte and checks the sum.
    for (int at = 2; at + 4 <= size; ++at) {
        const auto* dle = static_cast<const std::uint8_t*>(std::memchr(bytes + at, kDle, std::size_t(size - 4 - at + 1)));
        if (!dle)
            return 0;
        at = int(dle - bytes);
        if (bytes[at + 1] == kEtx && ostrevan::isCompleteDleReply(bytes, at + 4, isWrite))
            return at + 4;
    }
    return 0;
}

bool ExchangeLoop::answersAnother(const ComPacket* packet, int sequence, int n)
{
    if (sequence < 0)
        return false;
    const auto j = ostrevan::judgeSettledDleReply(reinterpret_cast<const std::uint8_t*>(reply_.constData()), n,
                                                  packet->var.isWrite,
                                                  reinterpret_cast<const std::uint8_t*>(packet->frame.constData()),
                                                  std::min(packet->frameLen, int(packet->frame.size())),
                                                  packet->dataBytes);
    if (!j.answers() || j.header.echo < 0)
        return false;  // the driver does not watch it either
    const bool armed = echoCheck_.armed();
    if (echoCheck_.accept(j.header.echo, sequence))
        return false;
    ++otherReplies_;
    ++counters_.staleReplies;
    counters_.staleBytes += n;
    other_ = reply_.left(n);
    if (trace_.enabled())
        trace_.note(clock_.now(), QStringLiteral("dropped a reply to another request (seq %1, this one's %2; %3 bytes)%4: %5")
                                      .arg(j.header.echo, 2, 16, QLatin1Char('0'))
                                      .arg(sequence, 2, 16, QLatin1Char('0'))
                                      .arg(n)
                                      .arg(armed && !echoCheck_.armed()
                                               ? QStringLiteral("; the third in a row: the PLC is no longer "
                                                                "taken to echo the sequence byte")
                                               : QString(),
                                           edges(other_)));
    return true;
}

ExchangeLoop::Collect ExchangeLoop::collectFramed(ComPacket* packet, int bound, Clock::time_point deadline,
                                                  Clock::time_point end)
{
    const QByteArray& frame = packet->frame;
    const int frameLen = std::min(packet->frameLen, int(frame.size()));
    const bool dle = isDleFrame(frame);
    // The request's sequence byte, when the driver watches it: never 0, never doubled.
    const int seq = dle && byteAt(frame, kSeqAt) != 0 && byteAt(frame, kSeqAt) != kDle ? byteAt(frame, kSeqAt) : -1;
    const int isWrite = packet->var.isWrite;
    const Clock::time_point until = std::min(deadline, end);
    for (;;) {
        const int undecided = dropEcho(frame, frameLen);
        bool otherArriving = false;
        if (!undecided) {
            // A reply opens with DLE STX: bytes before it are stray (the
            // tail of something earlier), thrown away once a whole reply follows.
            int from = replyStart(0);
            while (from > 0 && firstWholeReply(from, isWrite) == 0)
                from = replyStart(from + 1);  // stray bytes may hold a DLE STX of their own
            if (from > 0) {
                counters_.strayBytes += from;
                if (trace_.enabled())
                    trace_.note(clock_.now(), QStringLiteral("discarded %1 stray bytes before the reply: %2")
                                                  .arg(from).arg(edges(reply_.left(from))));
                reply_.remove(0, from);
                continue;  // the request's echo may follow them
            }
            for (int n = from == 0 ? firstWholeReply(0, isWrite) : 0; n > 0;
                 n = replyStart(0) == 0 ? firstWholeReply(0, isWrite) : 0) {
                if (answersAnother(packet, seq, n)) {
                    reply_.remove(0, n);
                    continue;
                }
                keepFirst(n);
                // Complete by the driver's own rule: replyLen now holds its length.
                const PlcVar* verdict = api_.DataCom(&reply_, reply_.size());
                if (settings_.traceChunks && trace_.enabled())
                    trace_.note(clock_.now(), QStringLiteral("chunk, %1 bytes so far: %2 => complete")
                                                  .arg(reply_.size()).arg(hexBytes(reply_)));
                if (verdict && verdict->result != 1) {
                    // A driver that does not take it as whole is never
                    // handed it again: the exchange ends as no reply.
                    reply_.resize(0);
                    otherReplies_ = 0;
                    return Timeout;
                }
                return Complete;
            }
            // A reply on its way to another request may be longer than any
            // this one can have: it is told by its header, before it is whole.
            otherArriving = seq >= 0 && isDleFrame(reply_) &&
                            byteAt(reply_, kSeqAt) != seq &&
                            !std::memchr(reply_.constData() + 2, kDle, kSeqAt - 1);
            if (settings_.traceChunks && trace_.enabled() && !reply_.isEmpty())
                trace_.note(clock_.now(), QStringLiteral("chunk, %1 bytes so far: %2 => not yet")
                                              .arg(reply_.size()).arg(hexBytes(reply_)));
        }
        const int allowed = std::max(bound, undecided ? frameLen : 0) + (otherArriving ? kLongestAnyReply : 0);
        if (reply_.size() > allowed)
            return Flood;
        // Never more than the bound (and a reply to another request, while
        // one is arriving) and one byte: a flood is told from a reply without being held.
        const int room = allowed + 1 - reply_.size();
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
    x.noReply = !x.ok && otherReplies_ == 0 && (flood || lost || reply_.isEmpty() || (base >= 41 && base <= 52));
    x.lineLost = lost;
    x.tries = triesOfCurrent_;
    x.station = done && x.retired ? done->station : p.station;
    x.sentAt = sentAt_;
    x.at = at;
    x.echoed = echoed_;
    x.otherReplies = otherReplies_;
    if (!echoed_)
        echoNoted_ = false;
    if (extraBytes_ > 0)
        counters_.strayBytes += extraBytes_;
    if (!x.ok || extraBytes_ > 0) {
        quietWanted_ = true;
        failedAt_ = at;
        // A late compact reply, or a late DLE one from a PLC not known to
        // echo the sequence byte, could pass for the next request's answer:
        // the line must stay quiet for the whole window after the failure,
        // also when nothing came at all.
        const bool untold = knownLength_ || !echoCheck_.armed();
        quietFrom_ = untold || extraBytes_ > 0 ? at : Clock::time_point{};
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
        if (!x.ok && otherReplies_ > 0)
            trace_.note(at, QStringLiteral("replies came, but to other requests (%1 of them): the last was "
                                           "handed to the driver").arg(otherReplies_));
        if (extraBytes_ > 0)
            trace_.note(at, QStringLiteral("%1 more bytes came at once after the reply: thrown away, and the "
                                           "next request waits for a quiet line").arg(extraBytes_));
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
