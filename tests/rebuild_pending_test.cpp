// A rebuild of the read list while a cyclic request is pending: settling it
// moves a block to the end only when it is the block answered, and the result
// names that block as it was asked, whatever the list holds now.
#include "support/LoopFixture.h"

#include <string>

using namespace ostrevan;

namespace {

struct Variable {
    int type;
    const char* addr;
    int count;
};

struct RebuildCase {
    const char* name;
    std::vector<Variable> before;
    std::vector<Variable> after;  // rebuilt while the first block of `before` is pending
    bool answered;                 // the reply arrives (else the request is given up)
    std::vector<int> nextStarts;   // the blocks asked next, in order
};

const RebuildCase kRebuildCases[] = {
    {"another list", {{11, "0", 1}, {11, "100", 1}}, {{11, "500", 1}, {11, "600", 1}}, true,
     {500, 600, 500}},
    {"the same head", {{11, "0", 1}, {11, "100", 1}}, {{11, "0", 1}, {11, "700", 1}}, true, {700, 0, 700}},
    {"the same start, another count", {{11, "0", 1}, {11, "100", 1}}, {{11, "0", 2}, {11, "700", 1}}, true,
     {0, 700, 0}},
    {"another head, given up", {{11, "0", 1}, {11, "100", 1}}, {{11, "500", 1}, {11, "600", 1}}, false,
     {500, 600, 500}},
    {"the same head, given up", {{11, "0", 1}, {11, "100", 1}}, {{11, "0", 1}, {11, "700", 1}}, false,
     {700, 0, 700}},
    // The request record of this block asks from M8176: the comparison is
    // with the block, not with the record.
    {"the same last group of M", {{2, "8184", 8}, {11, "100", 1}}, {{2, "8184", 8}, {11, "700", 1}}, true,
     {700, 8184, 700}},
    {"emptied", {{11, "0", 1}, {11, "100", 1}}, {}, true, {-1}},
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class RebuildWhilePending : public Loop, public ::testing::WithParamInterface<RebuildCase> {
protected:
    int rebuild(const std::vector<Variable>& vars) { return pollList(vars); }
};

TEST_P(RebuildWhilePending, TheAnsweredBlockIsNamedAndTheNewListKeepsItsOrder)
{
    const RebuildCase& c = GetParam();
    info.retryLimit = 0;
    plc.words[0xA8][0] = 42;
    ASSERT_EQ(rebuild(c.before), 2);
    ComPacket* request = ::ComCommunication();
    ASSERT_NE(request, nullptr);
    const PlcVar asked = driver.lists.readList().first();
    const QByteArray reply = plc.answer(request->frame);

    rebuild(c.after);
    if (c.answered)
        EXPECT_EQ(settle(reply), Named{kSuccess});
    else
        EXPECT_EQ(silence(), Named{kNoReply});

    EXPECT_EQ(driver.doneVar.type, asked.type);
    EXPECT_EQ(driver.doneVar.start, asked.start);
    EXPECT_EQ(driver.doneVar.count, asked.count);
    EXPECT_EQ(driver.doneVar.requestId, -1);
    EXPECT_TRUE(driver.doneVar.data.isEmpty());
    std::vector<int> starts;
    for (std::size_t i = 0; i < c.nextStarts.size(); ++i) {
        ComPacket* next = ::ComCommunication();
        if (next == nullptr) {
            starts.push_back(-1);
            continue;
        }
        starts.push_back(driver.lists.readList().first().start);
        EXPECT_EQ(exchange(), Named{kSuccess});
    }
    EXPECT_EQ(starts, c.nextStarts);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildWhilePending, ::testing::ValuesIn(kRebuildCases));

// Without a rebuild the answered block goes to the end as always, and an
// append between build and settling does not count as a rebuild.
TEST_F(Loop, AnAppendWhilePendingIsNoRebuild)
{
    ASSERT_EQ(poll({{11, "0", 1}, {11, "100", 1}}), 2);
    ASSERT_NE(::ComCommunication(), nullptr);
    PlcVar block;
    block.type = 11;
    block.start = 300;
    block.count = 1;
    ASSERT_EQ(::AddListReadVar(&block), 3);
    EXPECT_EQ(exchange(), Named{kSuccess});
    std::vector<int> order;
    for (const PlcVar& b : driver.lists.readList())
        order.push_back(b.start);
    EXPECT_EQ(order, (std::vector<int>{100, 300, 0}));
}

}  // namespace
