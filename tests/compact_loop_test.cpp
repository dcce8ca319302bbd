// Compact frames end to end through DataCom: the peer's replies as we define
// them (a read: length byte, data, two status bytes, sum; a write: 0x06), the
// store of exactly the request's points or words, and the form a reply is
// judged by.
#include "support/CompactPeer.h"
#include "support/LoopFixture.h"

using namespace ostrevan;

namespace {

// Runs the loop with compact framing switched on. The peer answers from the same fake PLC memory
// the tests fill, so a value put into plc.words or plc.points is what a read brings back.
class CompactLoop : public Loop {
protected:
    CompactPeer peer{&plc};

    void SetUp() override
    {
        Loop::SetUp();
        info.useCompactFrame = 1;
    }

    // Performs one exchange, with an optional change to the reply before DataCom sees it. A test
    // may fetch the request beforehand to inspect it: while it is unsettled, ComCommunication
    // returns the same one. With nothing to send the result is -2.
    Named compactExchange(const std::function<void(QByteArray&)>& damage = {})
    {
        ComPacket* request = ::ComCommunication();
        if (!request)
            return {-2};
        // A reply length of 1 identifies a write, since even a read of 0 words expects 4 bytes.
        QByteArray reply = request->replyLen == 1 ? QByteArray(1, '\x06') : peer.readReply(request->frame);
        if (damage)
            damage(reply);
        return {::DataCom(&reply, request->replyLen)->result};
    }
};

TEST_F(CompactLoop, AcceptedReadStoresExactlyTheRequestsWords)
{
    plc.words[0xA8][100] = 0x1234;
    plc.words[0xA8][101] = 0xBEEF;
    plc.words[0xA8][102] = 0x7777;  // beyond the block
    poll({{11, "100", 2}});
    ComPacket* request = ::ComCommunication();
    // A read without data is 22 bytes long; its reply takes 2 x 4 bytes for the words plus 4, so
    // 12.
    ASSERT_EQ(request->frameLen, 22);
    ASSERT_EQ(request->replyLen, 12);
    EXPECT_EQ(compactExchange(), Named{kSuccess});
    EXPECT_EQ(words("100", 3), (std::vector<int>{0x1234, 0xBEEF, 0}));
}

TEST_F(CompactLoop, AcceptedReadStoresExactlyTheRequestsGroups)
{
    // The count is in groups of 8 points, so 2 covers M0 to M15. Points 8 and 15 mark both ends of
    // the second group, and M16 must stay 0 in the image.
    plc.points[0x90][8] = plc.points[0x90][15] = true;
    plc.points[0x90][16] = true;  // in the group after the request
    PlcVar block;
    block.type = 2;
    block.start = 0;
    block.count = 2;
    block.ownerTag = 1;
    ::AddListReadVar(&block);
    EXPECT_EQ(compactExchange(), Named{kSuccess});
    QByteArray expected(24, '\0');
    expected[8] = expected[15] = 1;
    EXPECT_EQ(read(2, "0", 24), expected);
}

TEST_F(CompactLoop, DamagedReadRepliesAreRejectedAndTriedAgain)
{
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> damage;
    };
    // The length and status cases raise the sum by the same 1, so the sum check alone would let
    // them through. The status byte sits third from the end, before the second one and the sum.
    const Case cases[] = {
        {"wrong sum", [](QByteArray& r) { r[r.size() - 1] = char(r[r.size() - 1] + 1); }},
        {"wrong length byte", [](QByteArray& r) { r[0] = char(r[0] + 1); r[r.size() - 1] = char(r[r.size() - 1] + 1); }},
        {"status byte set", [](QByteArray& r) { r[r.size() - 3] = 1; r[r.size() - 1] = char(r[r.size() - 1] + 1); }},
        {"data changed", [](QByteArray& r) { r[1] = char(r[1] ^ 0x40); }},
    };
    plc.words[0xA8][7] = 0x0707;
    poll({{11, "7", 1}});
    // With no retries each bad reply is reported at once and the block simply comes round again
    // for the next case.
    info.retryLimit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compactExchange(c.damage), Named{kBadReply});
        EXPECT_EQ(words("7", 1), std::vector<int>{0});
    }
    // With one retry the first bad reply yields kNothingYet and the request is tried again; the
    // good reply then stores the word.
    info.retryLimit = 1;
    EXPECT_EQ(compactExchange(cases[0].damage), Named{kNothingYet});
    EXPECT_EQ(compactExchange(), Named{kSuccess});
    EXPECT_EQ(words("7", 1), std::vector<int>{0x0707});
}

TEST_F(CompactLoop, WriteAcknowledgedBy06IsRetired)
{
    write(11, "50", le16({0x4321}), 1);
    ComPacket* request = ::ComCommunication();
    ASSERT_EQ(request->replyLen, 1);
    EXPECT_EQ(words("50", 1), std::vector<int>{0x4321}) << "mirrored when built";
    QByteArray ack(1, '\x06');
    EXPECT_EQ(Named{::DataCom(&ack, 1)->result}, Named{kSuccess});
    EXPECT_TRUE(driver.lists.writeList().isEmpty());
}

TEST_F(CompactLoop, AnyOtherAnswerToAWriteIsAFailure)
{
    info.retryLimit = 0;
    write(11, "50", le16({1}), 1);
    ::ComCommunication();
    QByteArray nak(1, '\x15');
    EXPECT_EQ(Named{::DataCom(&nak, 1)->result}, Named{kBadReply});
}

// Judged by the builder that made it, not by the entry's isWrite.
TEST_F(CompactLoop, AWriteEntryIsJudgedAsAWriteWhateverItsIsWrite)
{
    // Handed over as a write but marked isWrite 0. Judged as a read of one word it would need 8
    // bytes, and the single 06 would be refused.
    PlcVar odd;
    odd.isWrite = 0;
    odd.ownerTag = 1;
    odd.type = 11;
    odd.start = 3;
    odd.count = 1;
    odd.data = le16({9});
    ::AddListWriteVar(&odd, 1);
    ::ComCommunication();
    QByteArray ack(1, '\x06');
    EXPECT_EQ(Named{::DataCom(&ack, 1)->result}, Named{kSuccess});
}

TEST_F(CompactLoop, SwitchingFormsWhileARequestIsPending)
{
    plc.words[0xA8][9] = 99;
    poll({{11, "9", 1}});
    // Built compact, switched to DLE before the reply: judged as compact.
    ComPacket* compact = ::ComCommunication();
    // Changing the setting affects the next request to be built; the pending one keeps the form it
    // was built in.
    info.useCompactFrame = 0;
    QByteArray reply = peer.readReply(compact->frame);
    EXPECT_EQ(Named{::DataCom(&reply, compact->replyLen)->result}, Named{kSuccess});
    EXPECT_EQ(words("9", 1), std::vector<int>{99});

    // Built DLE, switched to compact before the reply: judged as DLE.
    plc.words[0xA8][9] = 100;
    ComPacket* dle = ::ComCommunication();
    // A DLE request carries -1 instead of a fixed reply length, which shows that the new form is
    // in use. The word was changed to 100 so that this second store can be told from the first.
    ASSERT_EQ(dle->replyLen, -1);
    info.useCompactFrame = 1;
    EXPECT_EQ(settle(plc.answer(dle->frame)), Named{kSuccess});
    EXPECT_EQ(words("9", 1), std::vector<int>{100});
}

TEST_F(CompactLoop, ANegativeCountCannotBeFramed)
{
    PlcVar bad;
    bad.type = 11;
    bad.count = -3;
    bad.ownerTag = 1;
    ::AddListReadVar(&bad);
    // Rebuilding from nothing empties the read list, so one bad block followed by one good block
    // remains.
    poll({});
    ::AddListReadVar(&bad);
    PlcVar good = bad;
    good.count = 1;
    good.start = 4;
    ::AddListReadVar(&good);
    // The bad block yields no request, but the turn still passes on, so the second call reaches
    // the good block and the polling does not get stuck.
    EXPECT_EQ(::ComCommunication(), nullptr);
    ComPacket* next = ::ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.start, 4);
}

TEST_F(CompactLoop, ReadDataStayInsideTheArea)
{
    for (int k = 0; k < 4; ++k)
        plc.words[0xCC][8 + k] = std::uint16_t(0x100 + k);  // Z8, Z9, then past Z
    // Asks for four words from Z8 although the area ends at Z9. The read succeeds, and the two
    // words beyond the end are dropped.
    once(14, "8", 4, 1, 1);
    EXPECT_EQ(compactExchange(), Named{kSuccess});
    QString label, zero("0");
    QByteArray z;
    ::GetRegisterData(&label, 14, &zero, 0, &z, 12);
    // Twelve words are 24 bytes: 16 zeros for Z0 to Z7, the two stored words, then 4 zeros for the
    // two positions past the area.
    EXPECT_EQ(z, QByteArray(16, '\0') + le16({0x100, 0x101}) + QByteArray(4, '\0'));
    QByteArray tn;
    ::GetRegisterData(&label, 15, &zero, 0, &tn, 2);
    // Type 15 is read as well, to show that the surplus words did not spill into the start of
    // another area.
    EXPECT_EQ(tn, QByteArray(4, '\0'));
}

}  // namespace
