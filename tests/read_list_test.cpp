// The cyclic read list: cutting, ordering and merging the host's variables
// into blocks, the block records, and the append the host may call directly.
#include "common/Devices.h"
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "lists/Lists.h"

#include <gtest/gtest.h>

#include <QMutexLocker>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Device : int { X = 0, Y, M, L, F, V, S, B, SB, TS, CS, D, W, SW, Z, TN, CN };

struct Var {
    int type;
    const char* addr;
    int count;
};

// A block as expected on readList; source is the index of the host variable
// whose piece opened it (its label and address text go into the block).
struct Block {
    int type;
    int start;
    int count;
    int source;
};

QString labelOf(int index) { return QStringLiteral("v%1").arg(index); }

QList<HostVar> hostList(const std::vector<Var>& vars)
{
    QList<HostVar> list;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        HostVar host;
        host.type = static_cast<std::uint8_t>(vars[i].type);
        host.addrText = QString::fromLatin1(vars[i].addr);
        host.label = labelOf(static_cast<int>(i));
        host.count = vars[i].count;
        list.append(host);
    }
    return list;
}

class ReadList : public ::testing::Test {
protected:
    void SetUp() override
    {
        info.blockWords = 64;
        d.SetComInfo(&info);
    }

    static PlcVar anyBlock(int start)
    {
        PlcVar var;
        var.type = D;
        var.start = start;
        var.count = 1;
        return var;
    }

    int appendBlock(int start)
    {
        const PlcVar var = anyBlock(start);
        return d.AddListReadVar(&var);
    }

    Ostrevan d;
    DriverProbe probe{d};
    ComInfo info{};
};

struct MergeCase {
    const char* name;
    int blockWords;
    std::vector<Var> vars;
    std::vector<Block> blocks;
};

const MergeCase kMergeCases[] = {
    {"bit pieces align and merge up to B groups", 8,
     {{M, "3", 5}, {M, "10", 4}, {M, "60", 10}, {M, "200", 2}},
     {{M, 0, 2, 0}, {M, 56, 2, 2}, {M, 200, 1, 3}}},
    {"word variables out of order merge by start", 64,
     {{D, "0", 2}, {D, "10", 4}, {D, "5", 1}, {D, "100", 2}},
     {{D, 0, 14, 0}, {D, 100, 2, 3}}},
    {"a long word variable stays three blocks", 64, {{D, "0", 150}},
     {{D, 0, 64, 0}, {D, 64, 64, 0}, {D, 128, 22, 0}}},
    {"an unaligned opener holds B + 1 groups", 8, {{X, "3", 64}}, {{X, 0, 9, 0}}},
    {"a bit variable is cut before it is aligned", 8, {{M, "3", 100}},
     {{M, 0, 9, 0}, {M, 64, 5, 0}}},
    {"the gap between variables is read along", 8, {{M, "0", 1}, {M, "60", 1}}, {{M, 0, 8, 0}}},
    {"a block of exactly B groups", 8, {{M, "0", 1}, {M, "63", 1}}, {{M, 0, 8, 0}}},
    {"a block of exactly B words", 64, {{D, "0", 1}, {D, "63", 1}}, {{D, 0, 64, 0}}},
    {"a piece ending where a B + 1 block ends lies inside", 8, {{X, "3", 64}, {X, "46", 2}},
     {{X, 0, 9, 0}}},
    {"one group past the limit opens a new block", 8, {{M, "0", 1}, {M, "64", 1}},
     {{M, 0, 1, 0}, {M, 64, 1, 1}}},
    {"a piece inside a block makes none", 64, {{D, "0", 10}, {D, "2", 3}}, {{D, 0, 10, 0}}},
    {"equal starts, shorter first: the first opens, the second extends", 64,
     {{D, "5", 2}, {D, "5", 4}}, {{D, 5, 4, 0}}},
    {"equal starts, longer first: the second lies inside", 64, {{D, "5", 4}, {D, "5", 2}},
     {{D, 5, 4, 0}}},
    {"equal starts keep their input order", 64, {{D, "200", 3}, {D, "1", 1}, {D, "200", 5}},
     {{D, 1, 1, 1}, {D, 200, 5, 0}}},
    {"TN is polled before Z", 64, {{Z, "0", 1}, {TN, "0", 1}}, {{TN, 0, 1, 1}, {Z, 0, 1, 0}}},
    {"types never merge with each other", 64, {{W, "0", 1}, {D, "0", 1}, {SW, "0", 1}},
     {{D, 0, 1, 1}, {W, 0, 1, 0}, {SW, 0, 1, 2}}},
    {"hexadecimal and decimal address texts", 64,
     {{X, "1F", 1}, {B, "1F", 1}, {M, "1F", 1}, {D, "10", 1}, {W, "10", 3}},
     {{X, 24, 1, 0}, {M, 0, 1, 2}, {B, 24, 1, 1}, {D, 10, 1, 3}, {W, 16, 3, 4}}},
    {"a negative address skips, a non-number reads as 0", 64, {{D, "-1", 5}, {D, "abc", 2}},
     {{D, 0, 2, 1}}},
    {"counts of 0 and below make no block", 64,
     {{D, "0", 0}, {D, "10", -5}, {M, "8", -1}, {D, "20", 1}}, {{D, 20, 1, 3}}},
    {"types above 16 are skipped", 64, {{17, "0", 1}, {255, "0", 1}, {D, "0", 1}},
     {{D, 0, 1, 2}}},
    {"blockWords 0 counts as 1", 0, {{D, "0", 3}, {M, "0", 16}},
     {{M, 0, 1, 1}, {M, 8, 1, 1}, {D, 0, 1, 0}, {D, 1, 1, 0}, {D, 2, 1, 0}}},
    {"a negative blockWords counts as 1", -7, {{D, "0", 2}, {D, "1", 1}},
     {{D, 0, 1, 0}, {D, 1, 1, 0}}},
    {"B = 1: an unaligned piece needs two groups", 1, {{M, "5", 8}}, {{M, 0, 2, 0}}},
    {"the largest count, cut in two", 1 << 30, {{D, "0", INT_MAX}},
     {{D, 0, 1 << 30, 0}, {D, 1 << 30, (1 << 30) - 1, 0}}},
    {"the largest count and B in one bit piece", INT_MAX, {{M, "5", INT_MAX}},
     {{M, 0, 268435457, 0}}},
    {"a piece past the largest int makes no block", 64, {{D, "2147483600", 100}},
     {{D, 2147483600, 64, 0}}},
    {"a piece past the largest int can still extend a block", 64,
     {{D, "2147483584", 100}, {D, "2147483647", 2}},
     {{D, 2147483584, 64, 0}, {D, 2147483647, 37, 1}}},
    {"a bit piece past the largest int lies inside its block", 1, {{M, "2147483645", 10}},
     {{M, 2147483640, 2, 0}}},
};

TEST_F(ReadList, MergesAsTheTableSays)
{
    for (const MergeCase& c : kMergeCases) {
        SCOPED_TRACE(c.name);
        info.blockWords = c.blockWords;
        const QList<HostVar> hosts = hostList(c.vars);
        const int made = d.ReCreatReadVarList(&hosts);
        EXPECT_EQ(made, static_cast<int>(c.blocks.size()));
        ASSERT_EQ(probe.lists.readList().size(), static_cast<int>(c.blocks.size()));
        for (int i = 0; i < probe.lists.readList().size(); ++i) {
            const PlcVar got = probe.lists.readList().at(i);
            const Block& want = c.blocks[static_cast<std::size_t>(i)];
            EXPECT_EQ(got.type, want.type) << "block " << i;
            EXPECT_EQ(got.start, want.start) << "block " << i;
            EXPECT_EQ(got.count, want.count) << "block " << i;
            EXPECT_EQ(got.label, labelOf(want.source)) << "block " << i;
            const Var& opener = c.vars[static_cast<std::size_t>(want.source)];
            EXPECT_EQ(got.addrText, QString::fromLatin1(opener.addr)) << "block " << i;
        }
    }
}

// The rebuild reads plain digit runs by itself; every text must still mean
// what the address export says it means.
TEST_F(ReadList, AddressTextsReadAsTheAddressExportReadsThem)
{
    const char* const texts[] = {"0",        "7",         "007",        "1F",        "1f",
                                 "fffffff",  "7fffffff",  "80000000",   "FFFFFFFF",  "999999999",
                                 "2147483647", "2147483648", "99999999999", "-5",     "+12",
                                 " 12",      "12 ",       "0x10",       "",          "abc",
                                 "1e3",      "12.5",      "\u0661\u0662"};
    for (int type = 0; type <= 16; ++type) {
        for (const char* text : texts) {
            const QString addr = QString::fromUtf8(text);
            SCOPED_TRACE(::testing::Message() << "type " << type << " text \"" << text << "\"");
            HostVar host;
            host.type = static_cast<std::uint8_t>(type);
            host.addrText = addr;
            host.count = 1;
            const QList<HostVar> hosts{host};
            const int address = ::PLCAddressChangeIntef(type, addr);
            ASSERT_EQ(d.ReCreatReadVarList(&hosts), address < 0 ? 0 : 1);
            if (address >= 0) {
                EXPECT_EQ(probe.lists.readList().first().start,
                          ostrevan::isBitType(type) ? address - address % 8 : address);
            }
        }
    }
}

TEST_F(ReadList, PollsTheTypesInTheirOrder)
{
    std::vector<Var> vars;
    for (int type = 16; type >= 0; --type)
        vars.push_back({type, "0", 1});
    const QList<HostVar> hosts = hostList(vars);
    ASSERT_EQ(d.ReCreatReadVarList(&hosts), 17);
    const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(probe.lists.readList().at(i).type, order[i]) << "position " << i;
}

TEST_F(ReadList, BlocksCarryTheSettingsAndTheOpenersTexts)
{
    info.useCompactFrame = 1;
    info.ownerTag = 77;
    info.defaultStation = 3;
    info.multiStation = 1;  // blocks take the default station all the same
    HostVar lamp;
    lamp.type = M;
    lamp.addrText = QStringLiteral("13");
    lamp.label = QStringLiteral("Lamp");
    lamp.count = 10;
    HostVar inside = lamp;
    inside.addrText = QStringLiteral("14");
    inside.label = QStringLiteral("Inside");
    inside.count = 1;
    const QList<HostVar> hosts{inside, lamp};

    ASSERT_EQ(d.ReCreatReadVarList(&hosts), 1);
    const PlcVar block = probe.lists.readList().first();
    EXPECT_EQ(block.callerId, 0);
    EXPECT_EQ(block.requestId, -1);
    EXPECT_EQ(block.isWrite, 0);
    EXPECT_EQ(block.compactFlag, 1);
    EXPECT_EQ(block.ownerTag, 77);
    EXPECT_EQ(block.result, 0);
    EXPECT_EQ(block.label, QStringLiteral("Lamp"));
    EXPECT_EQ(block.addrText, QStringLiteral("13"));  // as written, not the aligned start
    EXPECT_EQ(block.type, M);
    EXPECT_EQ(block.start, 8);
    EXPECT_EQ(block.count, 2);
    EXPECT_EQ(block.station, 3);
    EXPECT_EQ(block.aux1, 0);
    EXPECT_EQ(block.aux2, 0);
    EXPECT_TRUE(block.data.isEmpty());
}

TEST_F(ReadList, AnEmptyHostListEmptiesTheListAndKeepsTheCycle)
{
    appendBlock(0);
    appendBlock(1);
    probe.cycleCount = 5;
    info.cycleDone = 1;
    const QList<HostVar> none;
    EXPECT_EQ(d.ReCreatReadVarList(&none), 0);
    EXPECT_TRUE(probe.lists.readList().isEmpty());
    EXPECT_EQ(probe.lists.readList().size(), 0);
    EXPECT_EQ(probe.cycleCount.load(), 5);
    EXPECT_EQ(info.cycleDone, 1);

    appendBlock(0);
    EXPECT_EQ(d.ReCreatReadVarList(nullptr), 0);
    EXPECT_TRUE(probe.lists.readList().isEmpty());
    EXPECT_EQ(probe.lists.readList().size(), 0);
}

TEST_F(ReadList, AnyHostVariableRestartsTheCycleEvenWhenSkipped)
{
    appendBlock(0);
    probe.cycleCount = 5;
    info.cycleDone = 1;
    const QList<HostVar> skipped = hostList({{D, "-1", 1}, {D, "0", 0}});
    EXPECT_EQ(d.ReCreatReadVarList(&skipped), 0);
    EXPECT_TRUE(probe.lists.readList().isEmpty());
    EXPECT_EQ(probe.lists.readList().size(), 0);
    EXPECT_EQ(probe.cycleCount.load(), 0);
    EXPECT_EQ(info.cycleDone, 0);
}

TEST_F(ReadList, ARebuildReplacesTheList)
{
    const QList<HostVar> three = hostList({{D, "0", 150}});
    const QList<HostVar> one = hostList({{M, "0", 1}});
    ASSERT_EQ(d.ReCreatReadVarList(&three), 3);
    appendBlock(500);
    EXPECT_EQ(probe.lists.readList().size(), 4);
    ASSERT_EQ(d.ReCreatReadVarList(&one), 1);
    EXPECT_EQ(probe.lists.readList().first().type, M);
    EXPECT_EQ(probe.lists.readList().size(), 1);
}

TEST_F(ReadList, AppendKeepsTheRecordAsItIs)
{
    PlcVar var;
    var.callerId = 9;
    var.requestId = 4;
    var.isWrite = 1;
    var.label = QStringLiteral("raw");
    var.addrText = QStringLiteral("3");
    var.type = M;
    var.start = 3;
    var.count = 500;
    var.aux1 = 6;
    var.data = QByteArray("ab");
    EXPECT_EQ(d.AddListReadVar(&var), 1);
    EXPECT_EQ(d.AddListReadVar(&var), 2);
    EXPECT_EQ(probe.lists.readList().size(), 2);
    const PlcVar got = probe.lists.readList().last();
    EXPECT_EQ(got.callerId, 9);
    EXPECT_EQ(got.requestId, 4);
    EXPECT_EQ(got.isWrite, 1);
    EXPECT_EQ(got.label, QStringLiteral("raw"));
    EXPECT_EQ(got.start, 3);
    EXPECT_EQ(got.count, 500);
    EXPECT_EQ(got.aux1, 6);
    EXPECT_EQ(got.data, QByteArray("ab"));
    EXPECT_EQ(d.AddListReadVar(nullptr), 0);
    EXPECT_EQ(probe.lists.readList().size(), 2);
}

// The host calls AddListReadVar from its own threads while the communication
// thread takes blocks off the list: the call must wait for listMutex.
TEST_F(ReadList, TheHostsAppendWaitsForTheListLock)
{
    std::atomic<bool> appended{false};
    bool appendedWhileHeld = false;
    std::thread host;
    {
        ostrevan::WorkLists::Held held(probe.lists);
        host = std::thread([&] {
            const PlcVar var = anyBlock(7);
            d.AddListReadVar(&var);
            appended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        appendedWhileHeld = appended;
    }
    host.join();
    EXPECT_FALSE(appendedWhileHeld);
    EXPECT_EQ(probe.lists.readList().size(), 1);
}

TEST_F(ReadList, TheExportsWorkOnTheLibrarysDriver)
{
    ::SetComInfo(&info);
    QList<HostVar> hosts = hostList({{D, "100", 5}});
    EXPECT_EQ(::ReCreatReadVarList(&hosts), 1);
    PlcVar extra = anyBlock(3);
    EXPECT_EQ(::AddListReadVar(&extra), 2);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).lists.readList().first().start, 100);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).lists.readList().first().count, 5);
    EXPECT_EQ(::AddListReadVar(nullptr), 0);
}

// More pieces than the process can address (i386: 2^28 pieces of 16 bytes):
// the rebuild gives up with an empty list and releases the lock.
TEST_F(ReadList, PiecesBeyondMemoryLeaveAnEmptyList)
{
    if (sizeof(void*) > 4)
        GTEST_SKIP() << "only a 32-bit process runs out of address space for this";
    ::SetComInfo(&info);
    info.blockWords = 1;
    QList<HostVar> seed = hostList({{D, "0", 1}});
    QList<HostVar> huge = hostList({{M, "0", INT_MAX}});
    ASSERT_EQ(::ReCreatReadVarList(&seed), 1);
    EXPECT_EQ(::ReCreatReadVarList(&huge), 0);
    DriverProbe driver{ostrevanDriver()};
    EXPECT_TRUE(driver.lists.readList().isEmpty());
    EXPECT_EQ(driver.lists.readList().size(), 0);
    PlcVar after = anyBlock(0);
    EXPECT_EQ(::AddListReadVar(&after), 1);  // would hang if the lock were still held
}

}  // namespace
