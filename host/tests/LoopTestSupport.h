// The host's loop without a pty and without sleeps: a clock that moves only
// when the loop waits, and a line held in memory whose far end is the PLC
// simulator's own codec. Every reply leaves the simulator at a time the test
// chooses (late, dropped, doubled, cut short), so a time-out of a second
// passes in no time and a late reply lands exactly where the test wants it.
//
// The driver is the library's code linked into the test, reached through a
// DriverApi filled with its exports, as the program fills it from the
// loaded library.
#ifndef OSTREVAN_HOST_LOOP_TEST_SUPPORT_H
#define OSTREVAN_HOST_LOOP_TEST_SUPPORT_H

#include "loop/DriverApi.h"
#include "loop/LoopIo.h"
#include "PlcSimulator.h"
#include "driver/Driver.h"

#include <QByteArray>

#include <deque>
#include <functional>

namespace looptest {

using host::Clock;
using namespace std::chrono_literals;

inline host::DriverApi linkedDriver()
{
    host::DriverApi api;
#define OSTREVAN_EXPORTED(ret, name, params) api.name = ::name;
#include "common/Exports.def"
    return api;
}

class FakeClock : public host::LoopClock {
public:
    Clock::time_point now() override { return now_; }
    void sleepUntil(Clock::time_point until) override { advanceTo(until); }
    void advanceTo(Clock::time_point t)
    {
        if (t > now_)
            now_ = t;
    }

private:
    Clock::time_point now_ = Clock::time_point() + 1000h;
};

// What the PLC does with one request: answer after `delay` (counted from
// the moment it is free: it answers one request at a time, in order), not
// at all, or with other bytes; `more` follow the answer after `moreDelay`.
struct Answer {
    bool received = true;     // false: the request never reached the PLC (not applied)
    bool apply = true;        // false: the PLC refuses it (not applied); `replace` is its answer
    bool drop = false;        // the PLC does it but its reply is lost
    Clock::duration delay = 1ms;
    QByteArray replace;       // non-empty: sent instead of the reply
    int corruptAt = -1;       // this byte of the reply is changed
    int truncateTo = -1;      // only so many bytes of the reply leave
    bool alsoLate = false;    // the reply leaves a second time, moreDelay after the first
    int splitAt = -1;         // the reply arrives in two pieces, the second splitGap after the first
    Clock::duration splitGap = 1ms;
    QByteArray more;
    Clock::duration moreDelay = 0ms;
    // The line hands the request back at once (a 2-wire adapter without
    // echo suppression; with received false, a loopback plug), in pieces of
    // echoPiece bytes when that is above 0.
    bool echo = false;
    int echoPiece = 0;
    QByteArray append;        // bytes that follow the reply at once, in the same piece
    std::function<QByteArray(QByteArray)> rewrite;  // the PLC's own changes to its reply
};

class SimLine : public host::Line {
public:
    // n counts requests from 1.
    using Plan = std::function<Answer(int n, const QByteArray& request)>;

    explicit SimLine(FakeClock& clock) : clock_(clock), sim_(plcsim::Options{}) {}

    plcsim::PlcSimulator& plc() { return sim_; }
    void setPlan(Plan plan) { plan_ = std::move(plan); }
    int requests() const { return requests_; }
    int drains() const { return drains_; }

    // The device disappears now; reopen() fails until back() is called.
    void lose()
    {
        lost_ = true;
        present_ = false;
        incoming_.clear();
    }
    void back() { present_ = true; }
    // Asked at each reopen while the device is away: true, it is back.
    void setReplug(std::function<bool()> replug) { replug_ = std::move(replug); }
    int reopens() const { return reopens_; }

    // Bytes that arrive by themselves at t.
    void deliverAt(Clock::time_point t, const QByteArray& bytes) { schedule(t, bytes); }

    int discardInput() override
    {
        ++drains_;
        int n = 0;
        while (!incoming_.empty() && incoming_.front().at <= clock_.now()) {
            n += incoming_.front().bytes.size();
            incoming_.pop_front();
        }
        return n;
    }

    bool writeAll(const QByteArray& bytes, int length) override
    {
        if (lost_)
            return false;
        const QByteArray request = bytes.left(length);
        ++requests_;
        const Answer a = plan_ ? plan_(requests_, request) : Answer();
        if (a.echo) {
            const int piece = a.echoPiece > 0 ? a.echoPiece : int(request.size());
            for (int at = 0; at < request.size(); at += piece)
                schedule(clock_.now(), request.mid(at, piece));
        }
        if (!a.received)
            return true;
        QByteArray reply = a.apply ? sim_.answer(request) : QByteArray();  // a write is applied here
        if (a.rewrite)
            reply = a.rewrite(reply);
        if (a.corruptAt >= 0 && a.corruptAt < reply.size())
            reply[a.corruptAt] = char(reply[a.corruptAt] ^ 0x5A);
        if (a.truncateTo >= 0)
            reply.truncate(a.truncateTo);
        const Clock::time_point at = std::max(clock_.now(), plcFreeAt_) + a.delay;
        plcFreeAt_ = at;
        const QByteArray sent = (a.replace.isEmpty() ? reply : a.replace) + a.append;
        if (!a.drop && a.splitAt > 0 && a.splitAt < sent.size()) {
            schedule(at, sent.left(a.splitAt));
            schedule(at + a.splitGap, sent.mid(a.splitAt));
            plcFreeAt_ = at + a.splitGap;
        } else if (!a.drop) {
            schedule(at, sent);
        }
        if (a.alsoLate)
            schedule(at + a.moreDelay, reply);
        if (!a.more.isEmpty())
            schedule(at + a.moreDelay, a.more);
        return true;
    }

    ReadResult readSome(QByteArray* buffer, int maxBytes, Clock::time_point deadline) override
    {
        if (lost_)
            return Lost;
        if (incoming_.empty() || incoming_.front().at > deadline) {
            clock_.advanceTo(deadline);
            return TimedOut;
        }
        clock_.advanceTo(incoming_.front().at);
        Chunk& c = incoming_.front();
        const int n = std::min(maxBytes, int(c.bytes.size()));
        buffer->append(c.bytes.left(n));
        c.bytes.remove(0, n);
        if (c.bytes.isEmpty())
            incoming_.pop_front();
        return Data;
    }

    std::chrono::microseconds wireTime(int) const override { return std::chrono::microseconds(0); }

    bool reopen(QString* error) override
    {
        ++reopens_;
        if (!present_ && replug_ && replug_())
            present_ = true;
        if (!present_) {
            *error = QStringLiteral("no such device");
            return false;
        }
        lost_ = false;
        return true;
    }
    QString errorString() const override { return lost_ ? QStringLiteral("the device is gone") : QString(); }

private:
    struct Chunk {
        Clock::time_point at;
        QByteArray bytes;
    };
    void schedule(Clock::time_point at, const QByteArray& bytes)
    {
        auto it = incoming_.begin();
        while (it != incoming_.end() && it->at <= at)
            ++it;
        incoming_.insert(it, Chunk{at, bytes});
    }

    FakeClock& clock_;
    plcsim::PlcSimulator sim_;
    Plan plan_;
    std::function<bool()> replug_;
    std::deque<Chunk> incoming_;
    Clock::time_point plcFreeAt_;
    int requests_ = 0, drains_ = 0, reopens_ = 0;
    bool lost_ = false, present_ = true;
};

}  // namespace looptest

#endif
