// The status callback runs on the communication thread after the lists are
// released: it may queue reads and writes, rebuild the read list, read the
// image and register another callback without deadlocking the line, and an
// exception it throws changes nothing of what was settled.
#include "support/LoopFixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

using namespace ostrevan;

namespace {

std::function<void(const CallbackCall&)>& onCallback()
{
    static std::function<void(const CallbackCall&)> hook;
    return hook;
}

void OSTREVAN_CALL hookedCallback(int arg, int callerId, int requestId, int outcome)
{
    recordCallback(arg, callerId, requestId, outcome);
    if (onCallback())
        onCallback()({arg, callerId, requestId, outcome});
}

void OSTREVAN_CALL secondCallback(int, int callerId, int requestId, int outcome)
{
    callbackCalls().push_back({-2, callerId, requestId, outcome});
}

// Runs `body` on a thread of its own, as the host's communication thread: a
// deadlock ends the test program instead of hanging it.
template <typename Body>
void onTheLine(Body&& body)
{
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread line([&] {
        body();
        finished.set_value();
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the communication thread is deadlocked\n");
        std::_Exit(1);
    }
    line.join();
}

class Callbacks : public Loop {
protected:
    void SetUp() override
    {
        Loop::SetUp();
        ::RegistCallBackFuncIntf(hookedCallback, 0);
        onCallback() = nullptr;
        plc.words[0xA8][900] = 0x0900;
    }

    void TearDown() override { onCallback() = nullptr; }

    // What a screen does when told its read has ended: read the image, queue
    // a read and a write, add a block and rebuild the polling, register the
    // callback anew.
    static void busyScreen(const CallbackCall& call)
    {
        QString label, addr("900");
        QByteArray values;
        EXPECT_EQ(::GetRegisterData(&label, 11, &addr, 0, &values, 1), 1);
        PlcVar more;
        more.type = 11;
        more.addrText = QStringLiteral("900");
        more.count = 1;
        more.callerId = 50 + call.callerId;
        more.requestId = call.requestId;
        more.ownerTag = 1;
        EXPECT_GE(::AddListOnceReadVar(&more, 0), 1);
        QString text("910");
        QByteArray data = le16({0x0910});
        EXPECT_GE(::SetRegisterData(&label, 11, &text, 0, &data, 1, 0, 0), 1);
        QList<HostVar> vars;
        HostVar h;
        h.type = 11;
        h.addrText = QStringLiteral("920");
        h.count = 1;
        vars.append(h);
        EXPECT_EQ(::ReCreatReadVarList(&vars), 1);
        PlcVar block;
        block.type = 11;
        block.start = 930;
        block.count = 1;
        EXPECT_EQ(::AddListReadVar(&block), 2);
        ::RegistCallBackFuncIntf(hookedCallback, 7);
    }

    // The next requests' device numbers, each exchanged.
    std::vector<int> nextStarts(int n)
    {
        std::vector<int> starts;
        for (int i = 0; i < n; ++i) {
            ComPacket* request = ::ComCommunication();
            starts.push_back(request ? request->var.start : -1);
            if (request)
                exchange();
        }
        return starts;
    }
};

TEST_F(Callbacks, ACallbackMayCallTheLockingExportsOnANormalFinish)
{
    onCallback() = busyScreen;
    ASSERT_EQ(poll({{11, "0", 1}}), 1);
    ASSERT_EQ(once(11, "100", 1, 3, 7), 1);
    onTheLine([&] { EXPECT_EQ(exchange(), Named{kSuccess}); });
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 3, 7, kOutcomeDone}}));
    EXPECT_EQ(driver.doneVar.start, 100);
    onCallback() = nullptr;
    // The write first, then the queued one-shot read, then the rebuilt polling.
    EXPECT_EQ(nextStarts(4), (std::vector<int>{910, 900, 920, 930}));
    EXPECT_EQ(plc.words[0xA8][910], 0x0910);
}

TEST_F(Callbacks, ACallbackMayCallTheLockingExportsAfterAPurge)
{
    onCallback() = busyScreen;
    info.retryLimit = 0;
    ASSERT_EQ(poll({{11, "0", 1}}), 1);
    ASSERT_EQ(once(11, "100", 1, 1, 1), 1);
    ASSERT_EQ(once(11, "200", 1, 2, 2), 2);
    onTheLine([&] { EXPECT_EQ(silence(), Named{kNoReply + 1}); });
    // The failed request, then the one the purge cut short; the callback
    // queued after both, so nothing it queued was purged.
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 1, 1, kOutcomeFailed},
                                                          {99, 2, 2, kOutcomeFailed}}));
    EXPECT_EQ(driver.lists.onceList().size(), 2);
    EXPECT_EQ(driver.lists.writeList().size(), 2);
}

TEST_F(Callbacks, ACallbackMayCallTheLockingExportsWhenAnUnframeableReadIsDropped)
{
    onCallback() = busyScreen;
    PlcVar var;
    var.type = 17;  // no frame carries it
    var.count = 1;
    var.callerId = 4;
    var.requestId = 8;
    var.ownerTag = 1;
    ASSERT_EQ(::AddListOnceReadVar(&var, 1), 1);
    onTheLine([&] { EXPECT_EQ(::ComCommunication(), nullptr); });
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 4, 8, kOutcomeFailed}}));
    EXPECT_EQ(driver.lists.onceList().size(), 1) << "only what the callback queued";
}

// A C++ host's callback that throws: the settling stands, DataCom reports it,
// the other callbacks of the call still run, and nothing is sent again.
TEST_F(Callbacks, AThrowingCallbackNeitherUndoesNorRepeatsTheSettling)
{
    onCallback() = [](const CallbackCall& call) {
        if (call.callerId == 1)
            throw std::runtime_error("screen gone");
    };
    ASSERT_EQ(once(11, "100", 1, 1, 1), 1);
    EXPECT_EQ(exchange(), Named{kSuccess});
    EXPECT_EQ(::ComCommunication(), nullptr) << "the read is not sent again";
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 1, 1, kOutcomeDone}}));

    callbackCalls().clear();
    info.retryLimit = 0;
    ASSERT_EQ(once(11, "100", 1, 1, 1), 1);
    ASSERT_EQ(once(11, "200", 1, 2, 2), 2);
    ASSERT_NE(::ComCommunication(), nullptr);
    QByteArray nothing;
    PlcVar* result = ::DataCom(&nothing, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Named{result->result}, Named{kNoReply + 1});
    EXPECT_EQ(callbackCalls(), (std::vector<CallbackCall>{{99, 1, 1, kOutcomeFailed},
                                                          {99, 2, 2, kOutcomeFailed}}));
    EXPECT_TRUE(driver.lists.onceList().isEmpty());
    EXPECT_EQ(::ComCommunication(), nullptr);
}

// Each call reads the registered callback at its moment: one that replaces
// or removes itself decides who hears the rest.
TEST_F(Callbacks, EachCallTakesTheCallbackRegisteredAtItsMoment)
{
    struct Case {
        const char* name;
        StatusCallback replacement;
        std::vector<CallbackCall> expected;
    } const cases[] = {
        {"replaced", secondCallback, {{99, 1, 1, kOutcomeFailed}, {-2, 2, 2, kOutcomeFailed}}},
        {"removed", nullptr, {{99, 1, 1, kOutcomeFailed}}},
    };
    info.retryLimit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        callbackCalls().clear();
        ::RegistCallBackFuncIntf(hookedCallback, 0);
        const StatusCallback replacement = c.replacement;
        onCallback() = [replacement](const CallbackCall&) { ::RegistCallBackFuncIntf(replacement, 0); };
        ASSERT_EQ(once(11, "100", 1, 1, 1), 1);
        ASSERT_EQ(once(11, "200", 1, 2, 2), 2);
        EXPECT_EQ(silence(), Named{kNoReply + 1});
        EXPECT_EQ(callbackCalls(), c.expected);
        driver.onceBurst = 0;
    }
}

}  // namespace
