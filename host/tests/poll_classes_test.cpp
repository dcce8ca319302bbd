// The poll classes' plans: what each class reads, which schedule costs the
// line less, and the blocks the gateway is told a value is in.
#include "plan/PollClasses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::FrameForm;
using host::VarRef;

// A text that fails to parse only records a failure here, so the caller still goes on with the
// value returned.
VarRef var(const char* text, int every)
{
    VarRef v;
    QString error;
    EXPECT_TRUE(host::parseVarRef(QString::fromLatin1(text), &v, &error)) << error.toStdString();
    v.every = every;
    return v;
}

// Writes each block as start:count[variables], the variables as indexes into the list planned, in
// the plan's own order: 0:3[0,2,1] is three words from 0 holding variables 0, 2 and 1.
std::string blocksText(const QVector<host::PlannedBlock>& blocks)
{
    std::string out;
    for (const host::PlannedBlock& b : blocks) {
        out += (out.empty() ? "" : " ") + std::to_string(b.start) + ":" + std::to_string(b.count) + "[";
        for (int i = 0; i < b.vars.size(); ++i)
            out += (i ? "," : "") + std::to_string(b.vars[i]);
        out += "]";
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> vars;
    const char* classBlocks;  // class by class, "|" between classes
    host::Schedule polled;
    const char* gatewayBlocks;
};

TEST(PollClassPlans, ClassesScheduleAndTheGatewaysBlocks)
{
    // In the last case a DLE read costs 50 bytes out and 44 plus 2 a word back. Over three passes,
    // separate blocks take 3 x 102 + 98 = 404 bytes; one list a due set takes 2 x 102 + 106 = 310.
    const Case cases[] = {
        {"apart: each class its own block, on a tie the classes' blocks",
         {{"D0:4", 1}, {"D100:2", 2}, {"D200:2", 3}}, "0:4[0]|100:2[1]|200:2[2]", host::Schedule::ClassBlocks,
         "0:4[0] 100:2[1] 200:2[2]"},
        {"a slow value read whole by a fast block is not read again",
         {{"D0", 1}, {"D1", 5}, {"D2", 1}}, "0:3[0,2,1]|", host::Schedule::ClassBlocks, "0:3[0,2,1]"},
        {"a slow value beside fast ones: one list a due set, the fast value in the fast passes' block",
         {{"D0:4", 1}, {"D4:2", 3}}, "0:4[0]|4:2[1]", host::Schedule::UnionLists, "0:4[0] 0:6[1]"},
    };
    for (const Case& c : cases) {
        QVector<VarRef> vars;
        for (const auto& [text, every] : c.vars)
            vars.append(var(text, every));
        std::string classes;
        // A bar goes before each class but the one with the first period, so a class with nothing
        // left to read still shows as a trailing bar.
        for (const host::ClassPlan& p : host::planClasses(vars, 8, FrameForm::Dle))
            classes += (p.every == host::classPeriods(vars).front() ? "" : "|") + blocksText(p.plan.blocks);
        EXPECT_EQ(classes, c.classBlocks) << c.what;
        EXPECT_EQ(host::chooseSchedule(vars, 8, FrameForm::Dle), c.polled) << c.what;
        EXPECT_EQ(blocksText(host::scheduleBlocks(vars, 8, FrameForm::Dle)), c.gatewayBlocks) << c.what;
    }
}

TEST(PollClassPlans, TheCommonPeriodIsGuarded)
{
    host::CommonPeriod cp;
    ASSERT_TRUE(host::commonPeriod({1, 2, 3}, &cp));
    EXPECT_EQ(cp.passes, 6);
    // Passes 0 (all), 1 and 5 (fast), 2 and 4 (with 2), 3 (with 3).
    ASSERT_EQ(cp.sets.size(), 4u);
    // The sets must share out the whole period, each pass in one set: 1 + 2 + 2 + 1 = 6.
    long long passes = 0;
    for (const host::DueSet& s : cp.sets)
        passes += s.passes;
    EXPECT_EQ(passes, 6);
    // The two long periods share no factor, so their lcm is their product, 9998000099.
    EXPECT_FALSE(host::commonPeriod({1, 99991, 99989}, &cp)) << "an lcm past the limit";
    // Six periods of distinct primes make 2^5 = 32 sets: at the limit; a seventh doubles them.
    EXPECT_TRUE(host::commonPeriod({1, 2, 3, 5, 7, 11}, &cp));
    // Period 1 is due on every pass and so doubles nothing.
    EXPECT_EQ(int(cp.sets.size()), 32);
    EXPECT_FALSE(host::commonPeriod({1, 2, 3, 5, 7, 11, 13}, &cp));
}

}  // namespace
