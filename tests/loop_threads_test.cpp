// Screens on other threads read, write, queue one-shot reads, rebuild the
// read list and re-register the callback while the communication thread runs thousands of exchanges: no
// deadlock, and no screen ever sees a half-stored reply.
//
// Built twice: against the test's own FakePlc, and (with OSTREVAN_WITH_SIM)
// against the PLC simulator's codec, for the ThreadSanitizer run.
#include "support/DriverProbe.h"
#include "support/FakePlc.h"
#include "driver/Driver.h"

#if defined(OSTREVAN_WITH_SIM)
#include "PlcSimulator.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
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

namespace {

// --- a rebuild on a screen thread and the line ---

// A screen's worth of many variables, of several types, at addresses all over
// the image: planning them takes the rebuild a while.
QList<HostVar> manyVars(int n, int salt)
{
    static const int kTypes[] = {2, 11, 11, 12, 0, 15};
    QList<HostVar> vars;
    vars.reserve(n);
    for (int i = 0; i < n; ++i) {
        HostVar h;
        h.type = std::uint8_t(kTypes[i % 6]);
        h.addrText = QString::number((i * 7919 + salt) % 500, h.type == 0 || h.type == 12 ? 16 : 10);
        h.count = 1 + i % 4;
        h.label = QStringLiteral("item");
        vars.append(h);
    }
    return vars;
}

class RebuildBesideTheLine : public ::testing::Test {
protected:
    ComInfo info{};
    FakePlc plc;

    void SetUp() override
    {
        info.blockWords = 64;
        info.retryLimit = 2;
        info.ownerTag = 1;
        info.commMode = 2;
        ::SetComInfo(&info);
        ::RegistCallBackFuncIntf(nullptr, 0);
    }

    bool exchange()
    {
        ComPacket* request = ::ComCommunication();
        if (!request)
            return false;
        QByteArray reply = plc.answer(request->frame);
        if (request->replyLen == -1)
            ::DataCom(&reply, reply.size());
        return ::DataCom(&reply, request->replyLen) != nullptr;
    }
};

// Exchanges go on while another thread rebuilds a large list. Progress is
// counted, not time: an exchange counts for a rebuild when it began and ended
// while that rebuild ran. Planning 100,000 variables leaves room for
// thousands; a rebuild that held the list lock while planning lets through
// only the few that slip in before it takes the lock (none, mostly).
TEST_F(RebuildBesideTheLine, ExchangesContinueWhileALargeListIsRebuilt)
{
    QList<HostVar> small = screenVars(0);
    ASSERT_GT(::ReCreatReadVarList(&small), 0);
    QList<HostVar> large = manyVars(100000, 0);

    // Odd while rebuild (phase + 1) / 2 runs, even between rebuilds.
    std::atomic<int> phase{0};
    std::atomic<bool> enough{false};
    constexpr int kRebuilds = 20;
    constexpr int kWanted = 200;
    std::thread screen([&] {
        for (int i = 0; i < kRebuilds && !enough; ++i) {
            ++phase;
            ::ReCreatReadVarList(&large);
            ++phase;
        }
    });

    int insideOne = 0;
    int best = 0;
    int counting = -1;
    while (!enough) {
        const int before = phase.load();
        ASSERT_TRUE(exchange()) << "nothing to send";
        const int after = phase.load();
        if (before == after && before % 2 == 1) {
            insideOne = before == counting ? insideOne + 1 : 1;
            counting = before;
            best = std::max(best, insideOne);
            if (best >= kWanted)
                enough = true;
        }
        if (phase.load() >= 2 * kRebuilds)
            break;
    }
    screen.join();
    EXPECT_GE(best, kWanted) << "the most exchanges settled during one rebuild";
}

// Of two overlapping rebuilds the list of the one that started last stays,
// even when the other, with far more to plan, finishes after it.
TEST_F(RebuildBesideTheLine, TheRebuildThatStartedLastKeepsItsList)
{
    DriverProbe driver{ostrevanDriver()};
    QList<HostVar> large = manyVars(200000, 3);
    std::thread first([&] { ::ReCreatReadVarList(&large); });
    // The first rebuild has taken its number once the count moves.
    while (driver.rebuildsStarted.load() == 0)
        std::this_thread::yield();
    QList<HostVar> last;
    HostVar only;
    only.type = 11;
    only.addrText = QStringLiteral("9000");
    only.count = 3;
    last.append(only);
    EXPECT_EQ(::ReCreatReadVarList(&last), 1);
    first.join();

    const QList<PlcVar> blocks = driver.lists.readList();
    ASSERT_EQ(blocks.size(), 1);
    EXPECT_EQ(blocks.first().type, 11);
    EXPECT_EQ(blocks.first().start, 9000);
    EXPECT_EQ(blocks.first().count, 3);
}

}  // namespace
