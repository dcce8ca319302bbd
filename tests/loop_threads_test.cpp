// Screens on other threads read, write, queue one-shot reads, rebuild the
// read list and re-register the callback while the communication thread runs thousands of exchanges: no
// deadlock, and no screen ever sees a half-stored reply.
//
// Built twice: against the test's own FakePlc, and (with OSTREVAN_WITH_SIM)
// against the PLC simulator's codec, for the ThreadSanitizer run.
#include "support/FakePlc.h"
#include "driver/Ostrevan"

#if defined(OSTREVAN_WITH_SIM)
#include "PlcSimulator.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> callbacks{0};

void OSTREVAN_CALL countCallback(int, int, int, int) { ++callbacks; }

QList<HostVar> screenVars(int extra)
{
    QList<HostVar> vars;
    auto add = [&](int type, const char* addr, int count) {
        HostVar h;
        h.type = std::uint8_t(type);
        h.addrText = QString::fromLatin1(addr);
        h.count = count;
        vars.append(h);
    };
    add(11, "100", 4);
    add(2, "0", 16);
    if (extra % 2)
        add(11, "1000", 8);
    return vars;
}

TEST(Threads, ScreensRunBesideTheCommunicationThread)
{
    ComInfo info{};
    info.blockWords = 64;
    info.retryLimit = 2;
    info.ownerTag = 1;
    info.commMode = 2;
    ::SetComInfo(&info);
    ::RegistCallBackFuncIntf(countCallback, 0);
    QList<HostVar> initial = screenVars(0);
    ::ReCreatReadVarList(&initial);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    constexpr int kExchanges = 5000;

    std::thread line([&] {
#if defined(OSTREVAN_WITH_SIM)
        plcsim::PlcSimulator plc{plcsim::Options{}};
        auto setD = [&](int n, int value) { plc.setWord(11, n, quint16(value)); };
#else
        FakePlc plc;
        auto setD = [&](int n, int value) { plc.words[0xA8][n] = std::uint16_t(value); };
#endif
        for (int i = 0; i < kExchanges; ++i) {
            // D100..D103 always hold one value together.
            for (int k = 0; k < 4; ++k)
                setD(100 + k, i);
            ComPacket* request = ::ComCommunication();
            if (!request)
                continue;
            QByteArray reply = plc.answer(request->frame);
            if (i % 97 == 0)
                reply[reply.size() - 1] = 'x';  // a corrupted reply now and then
            if (request->replyLen == -1)
                ::DataCom(&reply, reply.size());
            ::DataCom(&reply, request->replyLen);
        }
        done = true;
    });

    std::vector<std::thread> screens;
    screens.emplace_back([&] {
        QString label, addr("100");
        QByteArray out;
        while (!done) {
            ::GetRegisterData(&label, 11, &addr, 0, &out, 4);
            const char* b = out.constData();
            for (int k = 1; k < 4; ++k)
                if (b[2 * k] != b[0] || b[2 * k + 1] != b[1])
                    ++torn;
            ++reads;
        }
    });
    screens.emplace_back([&] {
        QString label("w");
        for (int i = 0; !done; ++i) {
            QString addr = QString::number(500 + i % 50);
            QByteArray value(2, char(i));
            ::SetRegisterData(&label, 11, &addr, 0, &value, 1, 1, i);
            std::this_thread::yield();
        }
    });
    screens.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            PlcVar v;
            v.type = 11;
            v.addrText = QString::number(600 + i % 20);
            v.count = 2;
            v.callerId = 2;
            v.requestId = i;
            v.ownerTag = 1;
            ::AddListOnceReadVar(&v, 0);
            std::this_thread::yield();
        }
    });
    screens.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            QList<HostVar> vars = screenVars(i);
            ::ReCreatReadVarList(&vars);
            std::this_thread::yield();
        }
    });

    screens.emplace_back([&] {
        // A host may register or drop its callback at any time.
        for (int i = 0; !done; ++i) {
            ::RegistCallBackFuncIntf(i % 8 == 7 ? nullptr : countCallback, 0);
            std::this_thread::yield();
        }
        ::RegistCallBackFuncIntf(countCallback, 0);
    });

    line.join();
    for (auto& t : screens)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
