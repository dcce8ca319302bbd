// The measured pass beside the predicted one: only the exchanges of passes in
// which every exchange was answered at once count, and the waits between
// exchanges never do.
#include "loop/RunTally.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace host;
using std::chrono::milliseconds;

namespace {

class Tally : public ::testing::Test {
protected:
    void SetUp() override
    {
        tally.start(t);
        tally.setBlockCount(2);
        tally.setPredictedPass(0.040, 0);
    }
    // A cyclic exchange of `ms` on the line, after a wait of `gapMs`.
    void exchange(int ms, bool ok = true, bool retired = true, int gapMs = 0)
    {
        SettledExchange x;
        x.request.requestId = -1;
        x.ok = ok;
        x.status = ok ? 1 : 0;
        x.retired = retired;
        t += milliseconds(gapMs);
        x.sentAt = t;
        t += milliseconds(ms);
        x.at = t;
        tally.settled(x);
    }
    double field(const char* key)
    {
        tally.finish(t);
        const auto m = QRegularExpression(QStringLiteral(" %1=(-?[\\d.]+)").arg(QLatin1String(key)))
                           .match(tally.summaryLine());
        return m.hasMatch() ? m.captured(1).toDouble() : -1;
    }
    Clock::time_point t{};
    RunTally tally;
};

TEST_F(Tally, APassIsTheSumOfItsExchanges)
{
    exchange(20);
    exchange(30, true, true, 500);  // a --poll-ms wait before it does not count
    exchange(22);
    exchange(24);
    EXPECT_DOUBLE_EQ(tally.measuredPassS(), 0.048);
    EXPECT_DOUBLE_EQ(field("pass_ms"), 48.0);
    EXPECT_DOUBLE_EQ(field("predicted_pass_ms"), 40.0);
    EXPECT_DOUBLE_EQ(field("turnaround_ms"), 4.0);  // (48 - 40) / 2 blocks
}

TEST_F(Tally, PassesWithAFailureAreNotTimed)
{
    exchange(300, false, false);  // no reply: tried again
    exchange(20);
    exchange(20);                 // the pass is answered, but not at once
    EXPECT_EQ(tally.measuredPassS(), 0);
    EXPECT_DOUBLE_EQ(field("pass_ms"), -1);
    EXPECT_DOUBLE_EQ(field("predicted_pass_ms"), 40.0);
    exchange(21);
    exchange(21);
    EXPECT_DOUBLE_EQ(tally.measuredPassS(), 0.042);
}

TEST_F(Tally, APseudoTerminalNamesTheRequestsItDidNotPace)
{
    tally.setPredictedPass(0.040, 0.010);
    exchange(16);
    exchange(16);
    EXPECT_DOUBLE_EQ(field("pass_ms"), 32.0);
    EXPECT_DOUBLE_EQ(field("turnaround_ms"), 1.0);  // (32 + 10 - 40) / 2
    EXPECT_DOUBLE_EQ(field("unpaced_requests_ms"), 10.0);
}

TEST_F(Tally, APeerFasterThanTheWireHasNoTurnaround)
{
    // The simulator unpaced: replies cost no wire time either, so the pass is
    // shorter than the bytes allow and no turnaround can be told from it.
    tally.setPredictedPass(0.040, 0.010);
    exchange(1);
    exchange(1);
    EXPECT_DOUBLE_EQ(field("pass_ms"), 2.0);
    EXPECT_DOUBLE_EQ(field("predicted_pass_ms"), 40.0);
    EXPECT_DOUBLE_EQ(field("turnaround_ms"), -1);  // absent
}

// While a station is probed the list is shorter than a pass: a round of it
// counts as a pass of the full list, never answered and never timed, even the
// round in which the probe is answered; a pass cut short by the change counts
// once, not answered.
TEST_F(Tally, RoundsOfAShortenedListArePassesNotAnswered)
{
    exchange(20);
    exchange(20);  // pass 1, answered and timed
    exchange(20);  // pass 2 under way: the list is cut to the probe
    tally.listChanged(1, false, t);
    EXPECT_EQ(tally.cycles(), 2);
    exchange(300, false);  // the probe given up: pass 3
    exchange(20);          // the probe answered: pass 4
    EXPECT_EQ(tally.cycles(), 4);
    tally.listChanged(2, true, t);
    EXPECT_EQ(tally.cycles(), 4) << "no pass under way to cut";
    exchange(20);
    exchange(20);  // pass 5, whole again
    const StatsView s = tally.stats(t);
    EXPECT_EQ(s.cycles, 5);
    EXPECT_EQ(s.cyclesAnswered, 2);
    EXPECT_DOUBLE_EQ(tally.measuredPassS(), 0.040) << "only the whole passes are timed";
}

// The line echoes once 8 exchanges in a row had the request come back; only
// echoes: and none of them was answered. Either run is broken by one exchange
// that is not so.
TEST_F(Tally, EightEchoesInARowAreALineThatEchoes)
{
    struct Step {
        bool echoed, ok;
        bool lineEchoes, echoesOnly;
    };
    const auto echoed = [this](bool echo, bool ok) {
        SettledExchange x;
        x.echoed = echo;
        x.ok = ok;
        x.at = x.sentAt = t;
        tally.settled(x);
    };
    for (int i = 0; i < 7; ++i)
        echoed(true, false);
    EXPECT_FALSE(tally.lineEchoes());
    const Step steps[] = {
        {true, false, true, true},    // the eighth unanswered echo
        {true, true, true, false},    // answered behind its echo
        {true, false, true, false},   // the unanswered run starts again
        {false, false, false, false}, // no echo
    };
    for (const Step& s : steps) {
        echoed(s.echoed, s.ok);
        EXPECT_EQ(tally.lineEchoes(), s.lineEchoes) << s.echoed << s.ok;
        EXPECT_EQ(tally.echoesOnly(), s.echoesOnly) << s.echoed << s.ok;
    }
    EXPECT_DOUBLE_EQ(field("echoes"), 10.0);
}

}  // namespace
