// Poll classes run whole on the fake clock: which blocks each pass reads,
// what a pass is for --cycles and the probe, each value's own age, a reload
// that changes the classes, and a read list that never cuts a value.
#include "SessionRig.h"
#include "CommandLineSupport.h"
#include "plan/PassPlan.h"
#include "plan/PollClasses.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

using namespace looptest;

class PollClasses : public ::testing::Test, protected VarsFileDir {
protected:
    // The cyclic blocks' starts read on each pass, the pass a block is read
    // on being the tally's count of passes before it.
    void follow(Rig& rig)
    {
        rig.rec.onExchange = [this, &rig](const host::SettledExchange& x) {
            if (x.request.isCyclic() && x.retired)
                passes[passBefore].insert(x.request.start);
            if (onPassExchange)
                onPassExchange(x, passBefore);
            passBefore = rig.session->tally().cycles();
        };
    }
    std::map<long long, std::set<int>> passes;
    long long passBefore = 0;
    std::function<void(const host::SettledExchange&, long long)> onPassExchange;
};

constexpr const char* kThreeClasses = R"({"variables": [
    {"address": "D0", "count": 2},
    {"address": "D100", "count": 2, "every": 2},
    {"address": "D200", "count": 2, "every": 3}]})";

TEST_F(PollClasses, EachClassIsReadOnItsPassesAndAgesOnItsOwn)
{
    Rig rig({"--vars", write(kThreeClasses), "--cycles", "12", "--block-words", "8", "--quiet"});
    follow(rig);
    std::map<long long, std::vector<double>> agesAtEnd;  // pass -> age of each variable as the pass ends
    onPassExchange = [&](const host::SettledExchange& x, long long pass) {
        if (!x.request.isCyclic() || rig.session->tally().cycles() == pass)
            return;  // the pass goes on
        for (int v = 0; v < 3; ++v) {
            const host::VarQuality q = rig.session->stateOf(v);
            // A block not due is no failed block: once read, every value stays good.
            EXPECT_EQ(q.status.toStdString(), "ok") << "variable " << v << " after pass " << pass;
            agesAtEnd[pass].push_back(q.ageS);
        }
        rig.clock.advanceTo(rig.clock.now() + 100ms);  // the passes 100 ms apart, for the ages
    };
    EXPECT_EQ(rig.run(), 0);

    EXPECT_EQ(rig.session->tally().cycles(), 12);
    ASSERT_EQ(passes.size(), 12u);
    for (const auto& [pass, starts] : passes) {
        std::set<int> due{0};
        if (pass % 2 == 0)
            due.insert(100);
        if (pass % 3 == 0)
            due.insert(200);
        EXPECT_EQ(starts, due) << "pass " << pass;
    }
    // After pass 5: D0 just read, D100 last on pass 4, D200 on pass 3, each
    // pass 100 ms and a few exchanges of 1 ms apart.
    const std::vector<double>& ages = agesAtEnd[5];
    ASSERT_EQ(ages.size(), 3u);
    EXPECT_LT(ages[0], 0.002);
    EXPECT_NEAR(ages[1], 0.100, 0.005);
    EXPECT_NEAR(ages[2], 0.200, 0.010);
}

// A slow value beside fast ones costs less in their block on its passes than
// in an exchange of its own: the host polls one list for each set of due
// classes. Each value's age is still its own: D4's grows between its passes,
// D0's does not, though D0 is read by another block on D4's passes.
TEST_F(PollClasses, ASlowValueBesideFastOnesJoinsTheirBlockOnItsPasses)
{
    const QString path = write(R"({"variables": [
        {"address": "D0", "count": 4}, {"address": "D4", "count": 2, "every": 3}]})");
    Rig rig({"--vars", path, "--cycles", "9", "--block-words", "8", "--quiet"});
    ASSERT_EQ(host::chooseSchedule(rig.cfg.vars, 8, host::FrameForm::Dle), host::Schedule::UnionLists);
    follow(rig);
    std::map<long long, int> counts;  // pass -> the count of the block read
    std::map<long long, std::pair<double, double>> ages;  // pass -> ages of D0 and D4 as it ends
    onPassExchange = [&](const host::SettledExchange& x, long long pass) {
        counts[pass] = x.request.count;
        for (int v = 0; v < 2; ++v)
            EXPECT_EQ(rig.session->stateOf(v).status.toStdString(), "ok") << "variable " << v << " pass " << pass;
        ages[pass] = {rig.session->stateOf(0).ageS, rig.session->stateOf(1).ageS};
        rig.clock.advanceTo(rig.clock.now() + 100ms);
    };
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(rig.session->tally().cycles(), 9);
    for (long long pass = 0; pass < 9; ++pass) {
        EXPECT_EQ(passes[pass], std::set<int>{0}) << "pass " << pass;
        EXPECT_EQ(counts[pass], pass % 3 == 0 ? 6 : 4) << "pass " << pass;
        EXPECT_LT(ages[pass].first, 0.002) << "pass " << pass;
        // D4 was read on the pass before the last multiple of 3, ~101 ms a pass.
        EXPECT_NEAR(ages[pass].second, 0.101 * double(pass % 3), 0.005) << "pass " << pass;
    }
}

// A station down is probed through one block of its fast class, one pass a
// probe round, and comes back whole: its slow class too in that pass.
TEST_F(PollClasses, TheProbeCountsPassesAndTheStationComesBackWhole)
{
    const QString path = write(R"({"variables": [
        {"address": "D0", "count": 4}, {"address": "D100", "count": 1}, {"address": "D200", "count": 8, "every": 5}]})");
    Rig rig({"--vars", path, "--retry-limit", "1", "--timeout-ms", "100", "--block-words", "8", "--duration", "20",
             "--quiet"});
    const Clock::time_point deadFrom = rig.clock.now() + 1s, deadUntil = rig.clock.now() + 5s;
    rig.line.setPlan([&](int, const QByteArray&) {
        Answer a;
        a.drop = rig.clock.now() >= deadFrom && rig.clock.now() < deadUntil;
        return a;
    });
    follow(rig);
    enum Phase { Alive, Dead, Back } phase = Alive;
    long long cyclesAtDown = -1, cyclesAtBack = -1;
    std::vector<int> afterBack;  // cyclic starts from the probe's first answer on
    std::set<int> whileDown;
    onPassExchange = [&](const host::SettledExchange& x, long long) {
        if (!x.request.isCyclic())
            return;
        if (phase == Alive && x.gaveUp) {
            phase = Dead;
            cyclesAtDown = rig.session->tally().cycles();
        } else if (phase == Dead && !x.ok) {
            whileDown.insert(x.request.start);
        } else if (phase == Dead) {
            phase = Back;
            cyclesAtBack = rig.session->tally().cycles();
        }
        if (phase == Back && afterBack.size() < 4)
            afterBack.push_back(x.request.start);
    };
    EXPECT_EQ(rig.run(), 1);
    ASSERT_EQ(phase, Back);
    // Only the probe, D100:1, the shortest block of the fast class.
    EXPECT_EQ(whileDown, std::set<int>{100});
    // Probe rounds of two tries of 100 ms (the PLC is known to echo the
    // sequence byte: no quiet wait after a silence), one pass each, over the
    // four dead seconds.
    EXPECT_GE(cyclesAtBack - cyclesAtDown, 18);
    EXPECT_LE(cyclesAtBack - cyclesAtDown, 21);
    ASSERT_EQ(afterBack.size(), 4u);
    EXPECT_EQ(afterBack[0], 100) << "the probe's answer";
    // The rest of that pass: the others of every class, the probe last.
    EXPECT_EQ(std::vector<int>(afterBack.begin() + 1, afterBack.end()), (std::vector<int>{200, 0, 100}));
    for (int v = 0; v < 3; ++v)
        EXPECT_EQ(rig.session->stateOf(v).status.toStdString(), "ok") << "variable " << v;
}

TEST_F(PollClasses, AReloadChangesTheClasses)
{
    const QString path = write(R"({"variables": ["D0:2", "D100:2"]})");
    Rig rig({"--vars", path, "--cycles", "20", "--block-words", "8", "--quiet"});
    follow(rig);
    long long reloadedAt = -1;
    onPassExchange = [&](const host::SettledExchange&, long long pass) {
        if (pass == 4 && reloadedAt < 0 && rig.session->tally().cycles() == 5) {
            write(R"({"variables": ["D0:2", {"address": "D100", "count": 2, "every": 3}]})");
            host::g_reloadRequested = 1;
            reloadedAt = 5;
        }
    };
    EXPECT_EQ(rig.run(), 0);
    ASSERT_EQ(reloadedAt, 5);
    for (const auto& [pass, starts] : passes) {
        // The reloaded list's passes count from its first, where every class is due.
        const bool due = pass < 5 || (pass - 5) % 3 == 0;
        EXPECT_EQ(starts, due ? (std::set<int>{0, 100}) : std::set<int>{0}) << "pass " << pass;
    }
}

// With blocks of two words, a u32 at D101 is read in one block: its two
// words always come from one reply. The PLC changes both words at once
// before every request: a value made of two replies would show halves of two.
TEST(ReadList, IsTheHostsPlanAndNeverCutsAValue)
{
    Rig rig({"--var", "D100", "--var", "D101:1:u32", "--var", "D103", "--block-words", "2", "--cycles", "30",
             "--quiet"});
    int written = 0;
    rig.line.setPlan([&](int, const QByteArray&) {
        ++written;
        rig.line.plc().setWord(kD, 101, std::uint16_t(written));
        rig.line.plc().setWord(kD, 102, std::uint16_t(written));
        return Answer();
    });
    const QVector<host::PlannedBlock> planned =
        host::planPass(rig.cfg.vars, host::readBlockCap(rig.cfg.driver), host::FrameForm::Dle).blocks;
    std::set<std::pair<int, int>> plannedBlocks;
    for (const host::PlannedBlock& b : planned)
        plannedBlocks.insert({b.start, b.count});
    int valueReads = 0;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (!x.request.isCyclic())
            return;
        const int start = x.request.start, end = start + x.request.count;
        EXPECT_TRUE(plannedBlocks.count({start, x.request.count})) << "D" << start << ":" << x.request.count;
        EXPECT_EQ(start <= 101 && end > 101, start <= 102 && end > 102) << "a block cuts the value";
        const std::vector<std::uint16_t> image = rig.words(101, 2);
        EXPECT_EQ(image[0], image[1]) << "halves of two replies";
        if (start <= 101 && end > 102) {
            EXPECT_EQ(image[0], rig.line.plc().word(kD, 101)) << "the value the PLC held when it answered";
            ++valueReads;
        }
    };
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(valueReads, 30);
}

}  // namespace
