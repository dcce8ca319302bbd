// The quality model on its own, fed exchanges made up for it: which reads
// make an unconfirmed write's devices good again, and how a variable's
// blocks add up to its state.
#include "loop/Quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::Clock;
using host::Quality;
using namespace std::chrono_literals;

constexpr int kD = 11;
const Clock::time_point t0 = Clock::time_point() + 1000h;

host::VarRef words(int start, int count)
{
    host::VarRef v;
    v.type = kD;
    v.start = start;
    v.count = count;
    v.addrText = QString::number(start);
    return v;
}

// A cyclic read (or a one-shot one) of D start..start+count-1, sent at sentAt.
host::SettledExchange read(int start, int count, Clock::time_point sentAt, bool cyclic = true)
{
    host::SettledExchange x;
    x.request.type = kD;
    x.request.start = start;
    x.request.count = count;
    x.request.requestId = cyclic ? -1 : 7;
    x.request.callerId = cyclic ? 0 : 2;
    x.ok = true;
    x.retired = true;
    x.status = 1;
    x.endCode = 0;
    x.sentAt = sentAt;
    x.at = sentAt + 1ms;
    return x;
}

// D0:8 polled as two blocks D0:4 and D4:4; a write to D2..D5 refused at t0.
// Which reads after it make the variable good again?
struct Confirming {
    const char* name;
    std::vector<host::SettledExchange> reads;
    Quality state;
};

TEST(QualityModel, AnUnconfirmedWriteIsStaleUntilReadsSentAfterItCoverEveryDevice)
{
    const Confirming cases[] = {
        {"no read yet", {}, Quality::Stale},
        {"one block", {read(0, 4, t0 + 1ms)}, Quality::Stale},
        {"both blocks", {read(0, 4, t0 + 1ms), read(4, 4, t0 + 2ms)}, Quality::Good},
        {"a block sent before the write ended",
         {read(0, 4, t0 - 1ms), read(4, 4, t0 + 2ms)},
         Quality::Stale},
        {"the one-shot read of the written devices", {read(2, 4, t0 + 1ms, false)}, Quality::Good},
        {"a one-shot read of part of them", {read(2, 2, t0 + 1ms, false)}, Quality::Stale},
        {"two one-shot reads of the parts", {read(4, 2, t0 + 1ms, false), read(2, 2, t0 + 2ms, false)},
         Quality::Good},
    };
    for (const Confirming& c : cases) {
        host::QualityModel m;
        m.setVars({words(0, 8)}, 0, false);
        m.settled(read(0, 4, t0 - 10ms));
        m.settled(read(4, 4, t0 - 9ms));
        ASSERT_EQ(m.of(0, t0).state, Quality::Good);
        host::VarRef target = words(2, 4);
        m.writeBegun(1, target);
        EXPECT_EQ(m.of(0, t0).state, Quality::Good) << c.name << ": queued, the write has changed nothing yet";
        m.writeSent(1, kD, 2, 6);
        EXPECT_EQ(m.of(0, t0).state, Quality::Writing) << c.name;
        EXPECT_TRUE(m.writeEnded(1, false, t0)) << c.name;
        for (const host::SettledExchange& x : c.reads)
            m.settled(x);
        const host::VarQuality q = m.of(0, t0 + 10ms);
        EXPECT_EQ(q.state, c.state) << c.name;
        EXPECT_TRUE(q.hasValue) << c.name;
        EXPECT_EQ(q.status.toStdString(), c.state == Quality::Good ? "ok" : "stale") << c.name;
    }
}

// A write's devices follow the newer write already on the line; a write
// that never left the queue (superseded, purged) changed nothing.
TEST(QualityModel, AWriteEndedUnconfirmedLeavesInDoubtOnlyWhatItsFramesWrote)
{
    struct Case {
        const char* name;
        bool olderSent, newerSent, newerDone;
        bool olderLeavesStale;
        Quality between, after;
    };
    const Case cases[] = {
        {"superseded while queued, the newer one done", false, true, true, false, Quality::Writing, Quality::Good},
        {"superseded while queued, the newer one refused", false, true, false, false, Quality::Writing,
         Quality::Stale},
        {"sent and refused, the newer one purged unsent", true, false, false, true, Quality::Stale, Quality::Stale},
        {"sent and refused, the newer one sent and done", true, true, true, false, Quality::Writing, Quality::Good},
        {"neither sent", false, false, false, false, Quality::Good, Quality::Good},
    };
    for (const Case& c : cases) {
        host::QualityModel m;
        m.setVars({words(0, 4)}, 0, false);
        m.settled(read(0, 4, t0 - 10ms));
        m.writeBegun(1, words(0, 2));
        if (c.olderSent)
            m.writeSent(1, kD, 0, 2);
        m.writeBegun(2, words(0, 2));
        if (c.newerSent)
            m.writeSent(2, kD, 0, 2);
        EXPECT_EQ(m.writeEnded(1, false, t0), c.olderLeavesStale) << c.name;
        EXPECT_EQ(m.of(0, t0).state, c.between) << c.name;
        EXPECT_EQ(m.writeEnded(2, c.newerDone, t0 + 1ms), c.newerSent && !c.newerDone) << c.name;
        EXPECT_EQ(m.of(0, t0 + 2ms).state, c.after) << c.name;
    }
}

// The changes a settled exchange reports are those of its block's
// variables, and only when their state changed: a gateway follows the poll
// at a cost that does not grow with the list.
TEST(QualityModel, AnExchangeChangesOnlyTheVariablesOfItsBlock)
{
    host::QualityModel m;
    QVector<host::VarRef> vars;
    for (int i = 0; i < 100; ++i)
        vars.append(words(10 * i, 2));
    m.setVars(vars, 0, false);
    for (int i = 0; i < 100; ++i)
        m.settled(read(10 * i, 2, t0));
    m.clearChanged();
    // The steady poll: a good read after a good one changes no state.
    m.settled(read(500, 2, t0 + 1ms));
    EXPECT_TRUE(m.changed().empty());
    // A read that changes its block's state changes its variables only.
    host::SettledExchange refused = read(500, 2, t0 + 1ms);
    refused.endCode = 0x56;
    m.settled(refused);
    EXPECT_EQ(m.changed(), std::vector<int>{50});
    m.clearChanged();
    m.settled(read(500, 2, t0 + 1ms));
    EXPECT_EQ(m.changed(), std::vector<int>{50}) << "good again";
    m.clearChanged();
    // A give-up for no reply: the whole station.
    host::SettledExchange lost = read(500, 2, t0 + 2ms);
    lost.ok = false;
    lost.gaveUp = lost.noReply = true;
    lost.status = 41;
    m.settled(lost);
    EXPECT_EQ(m.changed().size(), 100u);
    EXPECT_EQ(m.of(3, t0).state, Quality::Failed);
}

}  // namespace

namespace {

// The gateway's cheap form of a variable's state says what the view's does,
// in every state.
TEST(QualityModel, TheBriefStateIsTheViewsStateWithoutItsText)
{
    host::QualityModel m;
    m.setVars({words(0, 2), words(10, 2), words(20, 2), words(30, 2), words(40, 2), words(50, 2)}, 0, false);
    m.settled(read(0, 2, t0));                 // 0: good
    m.settled(read(10, 2, t0));
    m.writeBegun(1, words(10, 1));
    m.writeSent(1, kD, 10, 11);                // 1: writing
    m.settled(read(20, 2, t0));
    m.writeBegun(2, words(20, 2));
    m.writeSent(2, kD, 20, 22);
    m.writeEnded(2, false, t0);                // 2: stale
    host::SettledExchange refused = read(30, 2, t0);
    refused.endCode = 0x56;
    m.settled(refused);                        // 3: refused
    host::SettledExchange failed = read(40, 2, t0);
    failed.ok = false;
    failed.status = 41;
    m.settled(failed);                         // 4: failed; 5: waiting
    const Quality expected[] = {Quality::Good, Quality::Writing, Quality::Stale,
                                Quality::Refused, Quality::Failed, Quality::Waiting};
    for (int v = 0; v < 6; ++v) {
        const host::VarQuality q = m.of(v, t0 + 1ms);
        const host::VarBrief b = m.brief(v);
        EXPECT_EQ(q.state, expected[v]) << v;
        EXPECT_EQ(b.state, q.state) << v;
        EXPECT_EQ(b.endCode, q.endCode) << v;
        EXPECT_EQ(b.hasValue, q.hasValue) << v;
        EXPECT_EQ(b.lastGoodUs, q.lastGoodUs) << v;
    }
}

}  // namespace
