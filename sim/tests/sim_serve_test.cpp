// Serving a stream: requests in one piece or many, faults that replay from
// their seed, silence, clean phases, late and paced replies, resync after
// a cut-off request. The simulator serves one end of a socket pair.
#include "PlcSimulator.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace plcsim;
using simtest::hex;
using simtest::kReadD100x5;
using simtest::kWriteD200x3;
using simtest::readFor;
using simtest::ServedSimulator;
using simtest::spaced;
using simtest::writeAll;

namespace {


// Gives all four kinds of fault the same rate. The delay of 1 ms keeps batches with many late
// replies short.
Options withFaults(double rate, unsigned seed)
{
    Options o;
    o.faults.dropRate = o.faults.corruptRate = o.faults.truncateRate = o.faults.lateRate = rate;
    o.faults.lateMs = 1;
    o.faults.seed = seed;
    return o;
}

// The reply to compare with, built by answer() on an empty memory, without a line or faults in
// between.
QByteArray cleanReply()
{
    PlcSimulator sim{Options()};
    return sim.answer(kReadD100x5);
}

// Sends n reads in one write and returns every byte that came back.
QByteArray exchangeBatch(ServedSimulator& served, int n)
{
    // The counter runs on across batches and settle() waits for a total: after 30 requests, a
    // second batch of 30 has to wait for 60.
    const quint64 before = served.sim().stats().requests;
    EXPECT_TRUE(writeAll(served.client(), kReadD100x5.repeated(n)));
    EXPECT_TRUE(served.settle(before + quint64(n)));
    // Faults make the length unknown, so this asks for far more than can come and lets the 100 ms
    // timeout end the read.
    return readFor(served.client(), 1 << 20, 100);
}

TEST(Serve, RequestsFedAByteAtATimeAreAnsweredOnce)
{
    ServedSimulator served;
    for (char c : kReadD100x5) {
        ASSERT_TRUE(writeAll(served.client(), QByteArray(1, c)));
        // The pause gives the server time to take each byte by itself, so it has to assemble the
        // request from pieces.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(spaced(readFor(served.client(), 54, 2000)), spaced(cleanReply()));
    EXPECT_EQ(served.sim().stats().requests, 1u);
}

TEST(Serve, BackToBackRequestsAreAnsweredInOrder)
{
    ServedSimulator served;
    served.sim().setWord(11, 100, 0x1234);
    // A read between two writes: its reply is 54 bytes against their 44, so replies in the wrong
    // order would show.
    const QByteArray stream = kWriteD200x3 + kReadD100x5 + kWriteD200x3;
    ASSERT_TRUE(writeAll(served.client(), stream));
    const QByteArray got = readFor(served.client(), 44 + 54 + 44, 2000);
    PlcSimulator reference{Options()};
    reference.setWord(11, 100, 0x1234);
    // C++ may evaluate these calls in another order. That does no harm, since the write touches
    // D200 to D202 and the read D100 to D104.
    EXPECT_EQ(spaced(got), spaced(reference.answer(kWriteD200x3) + reference.answer(kReadD100x5) +
                                  reference.answer(kWriteD200x3)));
}

TEST(Faults, SameSeedReplaysTheSameFaults)
{
    QByteArray streams[3];
    Stats stats[3];
    const unsigned seeds[3] = {7, 7, 8};
    for (int run = 0; run < 3; ++run) {
        // Each run gets its own simulator, so the fault sequence starts from the seed and memory
        // and counters start at zero.
        ServedSimulator served(withFaults(0.3, seeds[run]));
        streams[run] = exchangeBatch(served, 40);
        stats[run] = served.sim().stats();
    }
    EXPECT_EQ(spaced(streams[0]), spaced(streams[1]));
    EXPECT_EQ(stats[0].dropped, stats[1].dropped);
    EXPECT_EQ(stats[0].corrupted, stats[1].corrupted);
    EXPECT_EQ(stats[0].truncated, stats[1].truncated);
    EXPECT_EQ(stats[0].late, stats[1].late);
    EXPECT_NE(spaced(streams[0]), spaced(streams[2]));

    // Every kind of fault happened, and the counters add up.
    EXPECT_GT(stats[0].dropped, 0u);
    EXPECT_GT(stats[0].corrupted, 0u);
    EXPECT_GT(stats[0].truncated, 0u);
    EXPECT_GT(stats[0].late, 0u);
    EXPECT_EQ(stats[0].requests, 40u);
    // A dropped reply is not counted as a reply, while corrupted, truncated and late ones are, so
    // these two counters cover all 40 requests.
    EXPECT_EQ(stats[0].replies + stats[0].dropped, 40u);
}

// The fault log of a soak: every reply a fault touched is reported as it left,
// so the stream on the line is the clean replies with those put in their place.
TEST(Faults, ObserverSeesEveryFaultedReplyAsSent)
{
    ServedSimulator served(withFaults(0.3, 7));
    QVector<InjectedFault> seen;
    // Set before the first request, so no fault can go unreported.
    served.sim().setFaultObserver([&seen](const InjectedFault& f) { seen.append(f); });
    const QByteArray stream = exchangeBatch(served, 40);

    const QByteArray clean = cleanReply();
    QByteArray expected;
    quint64 dropped = 0, corrupted = 0, truncated = 0, late = 0;
    int next = 0;
    for (quint64 request = 1; request <= 40; ++request) {
        // Walks the reports once, in step with the requests numbered from 1. With reports for 2
        // and 5, requests 1, 3 and 4 add the clean reply. A report out of order would hold next
        // back, and the check after the loop would fail.
        if (next < seen.size() && seen[next].request == request) {
            const InjectedFault& f = seen[next++];
            EXPECT_EQ(spaced(f.clean), spaced(clean));
            // An empty sent means dropped and nothing else, so a truncated reply must keep at
            // least one byte.
            EXPECT_EQ(f.drop, f.sent.isEmpty());
            if (f.truncate) {
                EXPECT_EQ(f.sent.size(), f.truncateTo);
            }
            if (f.corrupt) {
                // Indexes the bytes that left, so the corrupted position must lie within them even
                // when the reply was also cut.
                EXPECT_NE(f.sent[f.corruptIndex], f.clean[f.corruptIndex]);
            }
            dropped += f.drop;
            corrupted += f.corrupt;
            truncated += f.truncate;
            late += f.late;
            expected += f.sent;
        } else {
            expected += clean;
        }
    }
    EXPECT_EQ(next, seen.size()) << "faults reported out of order or beyond the requests";
    EXPECT_EQ(spaced(stream), spaced(expected));
    const Stats st = served.sim().stats();
    EXPECT_EQ(st.dropped, dropped);
    EXPECT_EQ(st.corrupted, corrupted);
    EXPECT_EQ(st.truncated, truncated);
    EXPECT_EQ(st.late, late);
}

TEST(Faults, SetFaultsRestartsTheSequenceFromItsSeed)
{
    ServedSimulator served(withFaults(0.3, 11));
    const QByteArray first = exchangeBatch(served, 30);
    // Without this the second batch would draw later numbers of the same sequence; the request
    // counter, already at 30, must not matter.
    served.sim().setFaults(withFaults(0.3, 11).faults);
    const QByteArray second = exchangeBatch(served, 30);
    EXPECT_EQ(spaced(first), spaced(second));
}

TEST(Faults, CorruptionChangesExactlyOneByte)
{
    Options o;
    o.faults.corruptRate = 1;
    ServedSimulator served(o);
    const QByteArray clean = cleanReply();
    for (int i = 0; i < 10; ++i) {
        // One request at a time, so that each reply can be compared with the clean one by
        // position.
        const QByteArray got = exchangeBatch(served, 1);
        ASSERT_EQ(got.size(), clean.size());
        int differing = 0;
        for (int k = 0; k < got.size(); ++k)
            differing += got[k] != clean[k];
        EXPECT_EQ(differing, 1) << spaced(got).toStdString();
    }
    EXPECT_EQ(served.sim().stats().corrupted, 10u);
}

TEST(Faults, TruncationSendsAProperPrefix)
{
    Options o;
    o.faults.truncateRate = 1;
    ServedSimulator served(o);
    const QByteArray clean = cleanReply();
    for (int i = 0; i < 10; ++i) {
        const QByteArray got = exchangeBatch(served, 1);
        // At least one byte and at most 53 of the 54: an empty reply would be a drop, a full one
        // no fault.
        EXPECT_GT(got.size(), 0);
        EXPECT_LT(got.size(), clean.size());
        EXPECT_TRUE(clean.startsWith(got)) << spaced(got).toStdString();
    }
}

TEST(Faults, CleanPhaseAfterFaultsOffAfter)
{
    Options o;
    o.faults.dropRate = 1;
    o.faults.faultsOffAfter = 10;
    ServedSimulator served(o);
    // All 20 requests go out together: the first 10 are dropped, and the other 10 are answered
    // cleanly although the drop rate is still 1.
    EXPECT_EQ(spaced(exchangeBatch(served, 20)), spaced(cleanReply().repeated(10)));
    EXPECT_EQ(served.sim().stats().dropped, 10u);
}

TEST(Faults, SilentAfterAnswersNothingAndAppliesNothing)
{
    Options o;
    o.faults.silentAfter = 5;
    ServedSimulator served(o);
    EXPECT_EQ(spaced(exchangeBatch(served, 5)), spaced(cleanReply().repeated(5)));
    ASSERT_TRUE(writeAll(served.client(), kWriteD200x3));
    // A silenced request still counts, so the total is 6. Waiting for it makes sure the write has
    // been handled before D200 is checked.
    ASSERT_TRUE(served.settle(6));
    EXPECT_TRUE(readFor(served.client(), 1, 100).isEmpty());
    EXPECT_EQ(served.sim().word(11, 200), 0);
    EXPECT_EQ(served.sim().stats().silenced, 1u);
    EXPECT_EQ(served.sim().stats().replies, 5u);
}

TEST(Faults, LateReplyWaitsLateMs)
{
    Options o;
    o.faults.lateRate = 1;
    o.faults.lateMs = 80;
    ServedSimulator served(o);
    // Taken before the request is written, so the whole delay is measured. Only a lower bound is
    // checked, because a busy machine can only make it longer.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(writeAll(served.client(), kReadD100x5));
    EXPECT_EQ(readFor(served.client(), 54, 3000).size(), 54);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
    EXPECT_EQ(served.sim().stats().late, 1u);
}

// 54 bytes of 10 bits at 9600 baud take 56 ms on a real line.
TEST(Pacing, RepliesLeaveAtTheLineSpeed)
{
    Options o;
    o.baud = 9600;
    ServedSimulator served(o);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(writeAll(served.client(), kReadD100x5));
    EXPECT_EQ(spaced(readFor(served.client(), 54, 3000)), spaced(cleanReply()));
    // 540 bits at 9600 baud are 56250 microseconds. Multiplying first keeps the fraction, and
    // 540000000 still fits in an int.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(54 * 10 * 1000000 / 9600));
}

TEST(Serve, ExitAfterStopsServing)
{
    Options o;
    o.exitAfter = 3;
    ServedSimulator served(o);
    // The replies do not matter here; the call sends the three requests and waits until they are
    // counted.
    exchangeBatch(served, 3);
    EXPECT_TRUE(served.sim().isStopping());
}

// A request cut off by the line must not swallow the next one.
TEST(Serve, CutOffCompactRequestIsDroppedWhenTheLineGoesQuiet)
{
    ServedSimulator served;
    // Twelve bytes of a request that never continues.
    ASSERT_TRUE(writeAll(served.client(), hex("16 00 00 05 00 00 0B 00 00 00 64 00")));
    // Long enough for the simulator to give up the partial request. Without the pause, the first
    // bytes of the next request would be taken as its missing rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(writeAll(served.client(), kReadD100x5));
    EXPECT_EQ(spaced(readFor(served.client(), 54, 2000)), spaced(cleanReply()));
    EXPECT_EQ(served.sim().stats().discardedBytes, 12u);
}

TEST(Serve, AnimationMovesD0AndM0)
{
    Options o;
    o.animate = true;
    ServedSimulator served(o);
    bool blinked = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stops as soon as both changes were seen; the 5 seconds are only the limit for a failing run.
    while (std::chrono::steady_clock::now() < deadline &&
           !(blinked && served.sim().word(11, 0) >= 5)) {
        // Kept once true, because M0 goes off again and may be off when D0 reaches 5.
        blinked = blinked || served.sim().point(2, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(blinked);
    EXPECT_GE(served.sim().word(11, 0), 5);
}

}  // namespace
