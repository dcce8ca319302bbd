// The exports against a host that calls them in the wrong order or hands in
// null pointers: nothing may crash, and nothing may change that the host did
// not ask for. Everything is observed through the exports, as a host sees it;
// every test runs in a process of its own, so "not attached yet" is real.
#include "support/LoopFixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <tuple>

namespace {

using namespace ostrevan;

// Builds a one-shot record whose start holds a marker. The address text names the device, so a
// call that resolves it before refusing would overwrite -7 and show up in sameRecord.
PlcVar onceRecord(int type, const char* addr, int count)
{
    PlcVar v;
    v.type = type;
    v.addrText = QString::fromLatin1(addr);
    v.count = count;
    v.callerId = 3;
    v.requestId = 8;
    v.ownerTag = 1;
    v.start = -7;  // mode 0 would replace it
    v.aux1 = 5;
    return v;
}

// Compares field by field, so a refused call that filled in even one of these fields, such as
// start or station, is caught.
bool sameRecord(const PlcVar& a, const PlcVar& b)
{
    return a.callerId == b.callerId && a.requestId == b.requestId && a.isWrite == b.isWrite &&
           a.ownerTag == b.ownerTag && a.label == b.label && a.addrText == b.addrText &&
           a.type == b.type && a.start == b.start && a.station == b.station &&
           a.count == b.count && a.aux1 == b.aux1 && a.aux2 == b.aux2 && a.data == b.data;
}

// --- before SetComInfo, and after SetComInfo(nullptr) ---

struct UnattachedCase {
    const char* name;
    // Calls one settings-reading export; true when it gave its nothing-result.
    std::function<bool()> call;
};

// Each entry passes arguments that are valid once settings are attached, so the nothing-result can
// come from the missing settings alone. Exports returning a pointer report it as nullptr, the
// others as 0.
const UnattachedCase kUnattached[] = {
    {"ComCommunication", [] { return ::ComCommunication() == nullptr; }},
    {"DataCom", [] {
         QByteArray reply = FakePlc::reply(QByteArray(2, '\0'));
         return ::DataCom(&reply, reply.size()) == nullptr && ::DataCom(nullptr, 0) == nullptr;
     }},
    {"ReCreatReadVarList", [] {
         QList<HostVar> vars;
         HostVar v;
         v.type = 11;
         v.addrText = QStringLiteral("100");
         v.count = 4;
         vars.append(v);
         return ::ReCreatReadVarList(&vars) == 0;
     }},
    {"AddListOnceReadVar, mode 0", [] {
         // The copy is taken before the call because mode 0 works on the caller's own record: a
         // refusal must return 0 and also leave that record as it was.
         PlcVar v = onceRecord(2, "13", 10);
         const PlcVar before = v;
         return ::AddListOnceReadVar(&v, 0) == 0 && sameRecord(v, before);
     }},
    {"AddListOnceReadVar, mode 1", [] {
         PlcVar v = onceRecord(11, "0", 2);
         return ::AddListOnceReadVar(&v, 1) == 0;
     }},
    {"SetRegisterData", [] {
         // Aims at word 10 of type 11, the word expectNothingChanged reads back. A write that
         // slipped through would show there as 0x1234 instead of 0.
         QString label = QStringLiteral("screen"), addr = QStringLiteral("10");
         QByteArray data = le16({0x1234});
         return ::SetRegisterData(&label, 11, &addr, 0, &data, 1, 0, 0) == 0;
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const UnattachedCase& c, std::ostream* os) { *os << c.name; }

class Unattached : public ::testing::TestWithParam<UnattachedCase> {
protected:
    // The driver keeps using this struct through the pointer given to SetComInfo, so it has to
    // live as long as the test body. SetUp fills it without attaching; each test chooses when to
    // attach.
    ComInfo info{};

    void SetUp() override
    {
        info.blockWords = 64;
        info.retryLimit = 0;
        info.ownerTag = 1;
        info.commMode = 2;
    }

    // Attached afterwards, the driver holds nothing the call could have left:
    // no request to send, every image word tried above still 0.
    void expectNothingChanged()
    {
        ::SetComInfo(&info);
        // A leftover write, one-shot read or read list would each give a request here, so one
        // nullptr rules out all three.
        EXPECT_EQ(::ComCommunication(), nullptr) << "something was queued";
        QString label, addr = QStringLiteral("10");
        QByteArray out;
        EXPECT_EQ(::GetRegisterData(&label, 11, &addr, 0, &out, 1), 1);
        EXPECT_EQ(out, QByteArray(2, '\0')) << "the image changed";
    }
};

TEST_P(Unattached, BeforeSetComInfoNothingIsDone)
{
    EXPECT_TRUE(GetParam().call());
    expectNothingChanged();
}

// Detaching must bring back the refusals of a driver that was never attached, so the same table
// runs again after an attach and a detach.
TEST_P(Unattached, AfterDetachingNothingIsDone)
{
    ::SetComInfo(&info);
    ::SetComInfo(nullptr);
    EXPECT_TRUE(GetParam().call());
    expectNothingChanged();
}

INSTANTIATE_TEST_SUITE_P(Exports, Unattached, ::testing::ValuesIn(kUnattached),
                         [](const ::testing::TestParamInfo<UnattachedCase>& p) {
                             // GoogleTest accepts just letters, digits and underscores in these
                             // names, and they must be unique. "AddListOnceReadVar, mode 0"
                             // becomes AddListOnceReadVarmode0, which still differs from the mode
                             // 1 entry.
                             std::string name;
                             for (const char* c = p.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// The exports that need no settings work before SetComInfo.
TEST(UnattachedDriver, TheSimpleExportsAndTheImageWork)
{
    EXPECT_EQ(::QueryFinishFlag(), 1);
    // Type 12 addresses are read as hexadecimal: 1F is 1 x 16 + 15 = 31.
    EXPECT_EQ(::PLCAddressChangeIntef(12, QStringLiteral("1F")), 31);
    ::FlashLocalRegister(0, 0, 0);
    QString addr = QStringLiteral("7");
    // The array starts longer than the answer and filled with FF. Two points overwrite the first
    // two bytes in place and the third stays FF, so the call neither shrinks the array nor writes
    // past the count.
    QByteArray out("\xFF\xFF\xFF", 3);
    EXPECT_EQ(::GetRegisterData(nullptr, 2, &addr, 0, &out, 2), 1);
    EXPECT_EQ(out, QByteArray("\x00\x00\xFF", 3));
}

// ---- a detached driver keeps what it had ----

class Detach : public Loop {};

TEST_F(Detach, ARequestPendingAtDetachIsSettledAfterAttachingAgain)
{
    plc.words[0xA8][100] = 4321;
    ASSERT_EQ(poll({{11, "100", 1}}), 1);
    ComPacket* pending = ::ComCommunication();
    ASSERT_NE(pending, nullptr);
    // Copied so that the request offered after attaching again can be compared with the bytes of
    // the first one, whatever happens to the packet in between.
    const QByteArray frame = pending->frame;

    ::SetComInfo(nullptr);
    EXPECT_EQ(::ComCommunication(), nullptr);
    // A genuine answer to the pending frame, so DataCom turns it down because the driver is
    // detached and not because the reply is bad.
    QByteArray reply = plc.answer(frame);
    EXPECT_EQ(::DataCom(&reply, reply.size()), nullptr);
    EXPECT_EQ(poll({{11, "200", 1}}), 0) << "a detached rebuild is refused";
    EXPECT_EQ(words("100", 1), std::vector<int>{0}) << "nothing was stored while detached";

    ::SetComInfo(&info);
    ComPacket* again = ::ComCommunication();
    ASSERT_EQ(again, pending) << "the same request is still pending";
    EXPECT_EQ(again->frame, frame);
    EXPECT_EQ(settle(plc.answer(frame)), Named{kSuccess});
    EXPECT_EQ(words("100", 1), std::vector<int>{4321});
    // The read list is the one built before detaching.
    ComPacket* next = ::ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.start, 100);
}

// --- null pointer arguments ---

class NullArguments : public Loop {
protected:
    // One block is polled so that a correct driver still has something to send, which
    // expectOnlyTheCyclicBlock can recognise. With retryLimit 0 a failed exchange reports its
    // result at once instead of asking for another try.
    void SetUp() override
    {
        Loop::SetUp();
        info.retryLimit = 0;
        ASSERT_EQ(poll({{11, "100", 2}}), 1);
    }

    // Only the cyclic block is there to send: nothing was queued.
    void expectOnlyTheCyclicBlock()
    {
        // Writes and one-shot reads are served before the polling, so looking at the first request
        // is enough. A cyclic block carries requestId -1, while a one-shot read carries the number
        // its caller gave.
        ComPacket* next = ::ComCommunication();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->var.requestId, -1) << "a write or one-shot read was queued";
        EXPECT_EQ(next->var.start, 100);
    }
};

TEST_F(NullArguments, GetRegisterDataRefusesANullAddressOrArray)
{
    QString addr = QStringLiteral("5");
    QByteArray out;
    EXPECT_EQ(::GetRegisterData(nullptr, 11, nullptr, 0, &out, 1), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(::GetRegisterData(nullptr, 11, &addr, 0, nullptr, 1), 0);
    EXPECT_EQ(::GetRegisterData(nullptr, 11, &addr, 0, &out, 1), 1) << "the label is never read";
}

// A true flag means that this argument is handed over as nullptr; the other two stay valid, so
// each case tests one null at a time.
struct NullWrite {
    const char* name;
    bool label, addr, data;
};

void PrintTo(const NullWrite& c, std::ostream* os) { *os << "null " << c.name; }

// NullArguments already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class NullSetRegisterData : public NullArguments,
                            public ::testing::WithParamInterface<std::tuple<NullWrite, int>> {};

TEST_P(NullSetRegisterData, WritesNothing)
{
    const NullWrite& c = std::get<0>(GetParam());
    // With commMode 0 a write goes straight into the image, with 2 it is queued. Both run because
    // a null could get through on either path, hence the check of the image and of the queue
    // below.
    info.commMode = std::get<1>(GetParam());
    QString label = QStringLiteral("screen"), addr = QStringLiteral("7");
    QByteArray data = le16({0x5A5A});
    EXPECT_EQ(::SetRegisterData(c.label ? nullptr : &label, 11, c.addr ? nullptr : &addr, 0,
                                c.data ? nullptr : &data, 1, 0, 0),
              0);
    EXPECT_EQ(words("7", 1), std::vector<int>{0});
    expectOnlyTheCyclicBlock();
}

INSTANTIATE_TEST_SUITE_P(
    Exports, NullSetRegisterData,
    ::testing::Combine(::testing::Values(NullWrite{"label", true, false, false},
                                         NullWrite{"addrText", false, true, false},
                                         NullWrite{"data", false, false, true}),
                       ::testing::Values(0, 2)),
    [](const ::testing::TestParamInfo<std::tuple<NullWrite, int>>& p) {
        // Three null arguments times two modes give six tests, with names such as
        // Null_addrText_commMode2.
        return std::string("Null_") + std::get<0>(p.param).name + "_commMode" +
               std::to_string(std::get<1>(p.param));
    });

TEST_F(NullArguments, TheListExportsRefuseANullRecord)
{
    EXPECT_EQ(::AddListReadVar(nullptr), 0);
    EXPECT_EQ(::AddListOnceReadVar(nullptr, 0), 0);
    EXPECT_EQ(::AddListOnceReadVar(nullptr, 1), 0);
    EXPECT_EQ(::AddListWriteVar(nullptr, 0), 0);
    EXPECT_EQ(::AddListWriteVar(nullptr, 1), 0);
    expectOnlyTheCyclicBlock();
}

TEST_F(NullArguments, DataComTakesANullReplyForNothingReceived)
{
    // A request has to be pending first, since DataCom settles that one. The null reply then
    // counts as silence and ends in kNoReply.
    ASSERT_NE(::ComCommunication(), nullptr);
    PlcVar* done = ::DataCom(nullptr, 0);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(Named{done->result}, Named{kNoReply});
}

TEST_F(NullArguments, ANullCallbackUnregisters)
{
    ::RegistCallBackFuncIntf(nullptr, 0);
    ASSERT_GT(once(11, "0", 1, 2, 5), 0);
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_TRUE(callbackCalls().empty());
}

// --- FlashLocalRegister ---

// A host calls it with whatever it has; it must leave the image, the read
// list and both queues exactly as they were.
TEST_F(Loop, FlashLocalRegisterLeavesImageListsAndQueuesAlone)
{
    // In commMode 0 the two writes fill the image without queueing anything, which is why neither
    // 500 nor 9 appears among the expected requests. Mode 2 is set before the write that must be
    // queued.
    info.commMode = 0;
    ASSERT_EQ(write(11, "500", le16({0x1111, 0x2222}), 2), 1);
    ASSERT_EQ(write(2, "9", QByteArray("\x01\x00\x01", 3), 3), 1);
    info.commMode = 2;
    ASSERT_EQ(poll({{11, "100", 2}, {2, "0", 8}, {12, "10", 1}}), 3);
    ASSERT_GT(write(11, "300", le16({7}), 1), 0);
    ASSERT_GT(once(11, "400", 1, 4, 9), 0);
    const QByteArray imageWords = read(11, "500", 2);
    // Starts one point before the written ones: M9 to M11 were set to 1, 0, 1, so M8 to M11 read
    // 0, 1, 0, 1.
    const QByteArray imagePoints = read(2, "8", 4);

    // Besides zeros and negatives, the last two triples match the type, start and count of things
    // polled here or close to them, where a side effect would be likeliest to show.
    const int calls[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, -1, -1}, {11, 100, 1}, {2, 0, 8}};
    for (const auto& c : calls)
        ::FlashLocalRegister(c[0], c[1], c[2]);

    EXPECT_EQ(read(11, "500", 2), imageWords);
    EXPECT_EQ(read(2, "8", 4), imagePoints);
    EXPECT_EQ(imagePoints, QByteArray("\x00\x01\x00\x01", 4)) << "M8..M11 as written";

    // Served in order: the write, the one-shot read, then the three blocks in rotation.
    struct Expected {
        int isWrite, requestId, type, start;
    };
    // The blocks rotate by type 2, 11, 12, not in the order they were polled, and the hexadecimal
    // address "10" appears as 16. The last entry repeats the first block to show that the rotation
    // wraps round.
    const Expected expected[] = {{1, 0, 11, 300}, {0, 9, 11, 400}, {0, -1, 2, 0},
                                 {0, -1, 11, 100}, {0, -1, 12, 16}, {0, -1, 2, 0}};
    for (const Expected& e : expected) {
        ComPacket* next = ::ComCommunication();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->var.isWrite, e.isWrite);
        EXPECT_EQ(next->var.requestId, e.requestId);
        EXPECT_EQ(next->var.type, e.type);
        EXPECT_EQ(next->var.start, e.start);
        // Each request must be settled before the next call, because ComCommunication hands out an
        // unsettled request again.
        ASSERT_EQ(settle(plc.answer(next->frame)), Named{kSuccess});
    }
}

}  // namespace
