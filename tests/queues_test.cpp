// The write and one-shot queues: appending, replacing a waiting write, cutting
// and de-duplicating one-shot reads, the limit of merging appends, and the
// lock that host threads share with the communication thread.
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "lists/Lists.h"

#include <gtest/gtest.h>

#include <QMutexLocker>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

enum Device : int { X = 0, Y, M, L, F, V, S, B, SB, TS, CS, D, W, SW, Z, TN, CN };

class Queues : public ::testing::Test {
protected:
    void SetUp() override
    {
        info.blockWords = 64;
        info.defaultStation = 2;
        d.SetComInfo(&info);
    }

    static PlcVar write(int type, int start, int count, int station = 0,
                        QByteArray data = QByteArray("\x01\x00", 2))
    {
        PlcVar var;
        var.isWrite = 1;
        var.type = type;
        var.start = start;
        var.count = count;
        var.station = station;
        var.data = std::move(data);
        return var;
    }

    static PlcVar onceRead(int type, const char* addr, int count, int callerId = 1,
                           int requestId = 1)
    {
        PlcVar var;
        var.callerId = callerId;
        var.requestId = requestId;
        var.type = type;
        var.addrText = QString::fromLatin1(addr);
        var.count = count;
        return var;
    }

    int queueWrite(const PlcVar& var, int mode = 0) { return d.AddListWriteVar(&var, mode); }

    Ostrevan d;
    DriverProbe probe{d};
    ComInfo info{};
};

// --- write queue ---

TEST_F(Queues, WritesAppendWhileAtMostTheHeadIsQueued)
{
    EXPECT_EQ(queueWrite(write(D, 100, 1)), 1);
    EXPECT_EQ(queueWrite(write(D, 100, 1)), 2);  // equal to the head: queued behind it
    EXPECT_EQ(probe.lists.writeList().size(), 2);
}

TEST_F(Queues, AWaitingWriteIsReplacedWithAllItsFields)
{
    queueWrite(write(D, 50, 1));
    PlcVar waiting = write(D, 100, 1, 0, QByteArray("\x01\x00", 2));
    waiting.callerId = 1;
    waiting.requestId = 1;
    waiting.label = QStringLiteral("old");
    queueWrite(waiting);
    queueWrite(write(D, 200, 1));

    PlcVar newer = write(D, 100, 1, 0, QByteArray("\x05\x00", 2));
    newer.callerId = 2;
    newer.requestId = 7;
    newer.label = QStringLiteral("new");
    newer.addrText = QStringLiteral("100");
    newer.aux1 = 3;
    EXPECT_EQ(queueWrite(newer, 2), 3);  // every mode but 1 merges

    ASSERT_EQ(probe.lists.writeList().size(), 3);
    const PlcVar got = probe.lists.writeList().at(1);
    EXPECT_EQ(got.data, QByteArray("\x05\x00", 2));
    EXPECT_EQ(got.callerId, 2);
    EXPECT_EQ(got.requestId, 7);
    EXPECT_EQ(got.label, QStringLiteral("new"));
    EXPECT_EQ(got.addrText, QStringLiteral("100"));
    EXPECT_EQ(got.aux1, 3);
    EXPECT_EQ(probe.lists.writeList().at(0).start, 50);
    EXPECT_EQ(probe.lists.writeList().at(2).start, 200);
}

TEST_F(Queues, OnlyAnEqualStationTypeStartAndCountReplaces)
{
    struct Case {
        const char* name;
        PlcVar var;
        int mode;
        bool replaces;
    };
    const Case cases[] = {
        {"same key", write(D, 100, 1, 0), 0, true},
        {"other count", write(D, 100, 2, 0), 0, false},
        {"other station", write(D, 100, 1, 4), 0, false},
        {"other type", write(W, 100, 1, 0), 0, false},
        {"other start", write(D, 101, 1, 0), 0, false},
        {"equal to the head only", write(D, 50, 1, 0), 0, false},
        {"same key, mode 1", write(D, 100, 1, 0), 1, false},
        {"same key, mode -1", write(D, 100, 1, 0), -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrevan::WorkLists::Held(probe.lists).writeList().clear();
        queueWrite(write(D, 50, 1, 0, QByteArray("H\x00", 2)));
        queueWrite(write(D, 100, 1, 0, QByteArray("W\x00", 2)));
        PlcVar var = c.var;
        var.data = QByteArray("N\x00", 2);
        EXPECT_EQ(queueWrite(var, c.mode), c.replaces ? 2 : 3);
        EXPECT_EQ(probe.lists.writeList().at(0).data, QByteArray("H\x00", 2));
        EXPECT_EQ(probe.lists.writeList().at(1).data, c.replaces ? var.data : QByteArray("W\x00", 2));
    }
}

TEST_F(Queues, TheFirstMatchingWaitingWriteIsReplaced)
{
    queueWrite(write(D, 50, 1));
    queueWrite(write(D, 100, 1, 0, QByteArray("A\x00", 2)));
    queueWrite(write(D, 100, 1, 0, QByteArray("B\x00", 2)), 1);
    EXPECT_EQ(queueWrite(write(D, 100, 1, 0, QByteArray("C\x00", 2))), 3);
    EXPECT_EQ(probe.lists.writeList().at(1).data, QByteArray("C\x00", 2));
    EXPECT_EQ(probe.lists.writeList().at(2).data, QByteArray("B\x00", 2));
}

TEST_F(Queues, AFullWriteQueueStillReplacesButDropsNewWrites)
{
    for (int start = 0; start < ostrevan::kQueueLimit; ++start)
        ASSERT_EQ(queueWrite(write(D, start, 1)), start + 1);

    EXPECT_EQ(queueWrite(write(D, 5000, 1)), 1024);  // matches nothing: dropped
    EXPECT_EQ(queueWrite(write(D, 1023, 1, 0, QByteArray("\x09\x00", 2))), 1024);
    EXPECT_EQ(probe.lists.writeList().at(1023).data, QByteArray("\x09\x00", 2));
    EXPECT_EQ(queueWrite(write(D, 0, 1, 0, QByteArray("\x07\x00", 2))), 1024);  // the head's key
    EXPECT_EQ(probe.lists.writeList().at(0).data, QByteArray("\x01\x00", 2));
    EXPECT_EQ(probe.lists.writeList().last().start, 1023);

    EXPECT_EQ(queueWrite(write(D, 5000, 1), 1), 1025);  // plain appends have no limit
    EXPECT_EQ(queueWrite(write(D, 6000, 1), 1), 1026);
    EXPECT_EQ(queueWrite(write(D, 7000, 1)), 1026);
}

// --- one-shot queue ---

struct Piece {
    int start;
    int count;
};

struct CutCase {
    const char* name;
    int blockWords;
    int type;
    const char* addr;
    int count;
    std::vector<Piece> queued;
    Piece record;  // start and count the caller's record ends with
};

const CutCase kCutCases[] = {
    {"M13 count 10: one aligned block", 64, M, "13", 10, {{8, 2}}, {8, 2}},
    {"M0 count 600: 75 groups in two blocks", 64, M, "0", 600, {{0, 64}, {512, 11}}, {512, 11}},
    {"D0 count 150: three blocks", 64, D, "0", 150, {{0, 64}, {64, 64}, {128, 22}}, {128, 22}},
    {"hexadecimal X", 64, X, "1F", 1, {{24, 1}}, {24, 1}},
    {"hexadecimal W", 64, W, "10", 3, {{16, 3}}, {16, 3}},
    {"a non-number reads as 0", 64, D, "abc", 2, {{0, 2}}, {0, 2}},
    {"B = 1: an unaligned bit read needs two groups", 1, M, "5", 8, {{0, 1}, {8, 1}}, {8, 1}},
    {"blockWords 0 counts as 1", 0, D, "0", 3, {{0, 1}, {1, 1}, {2, 1}}, {2, 1}},
    {"a negative blockWords counts as 1", -4, M, "0", 16, {{0, 1}, {8, 1}}, {8, 1}},
    {"a type above 16 keeps the record's start", 64, 20, "0", 130,
     {{7, 64}, {71, 64}, {135, 2}}, {135, 2}},
    {"D0 count 0 queues nothing", 64, D, "0", 0, {}, {0, 0}},
    {"a bit read of no points still covers its group", 64, M, "13", 0, {{8, 1}}, {8, 1}},
    {"a negative word count queues nothing", 64, D, "4", -3, {}, {4, -3}},
    {"a negative bit count queues nothing", 64, M, "13", -3, {}, {8, -3}},
    {"a piece past the largest int is not made", 64, D, "2147483600", 100,
     {{2147483600, 64}}, {2147483600, 64}},
    {"the top bit address", 64, M, "2147483647", 1, {{2147483640, 1}}, {2147483640, 1}},
    {"the largest count at the top word address", 64, D, "2147483647", INT_MAX,
     {{2147483647, 64}}, {2147483647, 64}},
};

TEST_F(Queues, OneShotReadsAreCutAsTheTableSays)
{
    for (const CutCase& c : kCutCases) {
        SCOPED_TRACE(c.name);
        ostrevan::WorkLists::Held(probe.lists).onceList().clear();
        info.blockWords = c.blockWords;
        PlcVar var = onceRead(c.type, c.addr, c.count);
        var.start = 7;  // used only by types outside 0..16
        EXPECT_EQ(d.AddListOnceReadVar(&var, 0), static_cast<int>(c.queued.size()));
        ASSERT_EQ(probe.lists.onceList().size(), static_cast<int>(c.queued.size()));
        for (int i = 0; i < probe.lists.onceList().size(); ++i) {
            EXPECT_EQ(probe.lists.onceList().at(i).type, c.type) << "entry " << i;
            EXPECT_EQ(probe.lists.onceList().at(i).start, c.queued[static_cast<std::size_t>(i)].start)
                << "entry " << i;
            EXPECT_EQ(probe.lists.onceList().at(i).count, c.queued[static_cast<std::size_t>(i)].count)
                << "entry " << i;
        }
        EXPECT_EQ(var.start, c.record.start);
        EXPECT_EQ(var.count, c.record.count);
    }
}

TEST_F(Queues, OneShotReadsKeepTheCallersFieldsAndTakeTheStation)
{
    PlcVar var = onceRead(D, "100", 5, 4, 9);
    var.ownerTag = 55;
    var.compactFlag = 1;
    var.label = QStringLiteral("Tank");
    var.station = 9;
    var.aux1 = 3;
    var.aux2 = 4;
    ASSERT_EQ(d.AddListOnceReadVar(&var, 0), 1);
    EXPECT_EQ(var.station, 2);  // single-station: the default station
    EXPECT_EQ(var.aux1, 0);
    EXPECT_EQ(var.aux2, 0);
    const PlcVar got = probe.lists.onceList().first();
    EXPECT_EQ(got.callerId, 4);
    EXPECT_EQ(got.requestId, 9);
    EXPECT_EQ(got.isWrite, 0);
    EXPECT_EQ(got.ownerTag, 55);
    EXPECT_EQ(got.compactFlag, 1);
    EXPECT_EQ(got.label, QStringLiteral("Tank"));
    EXPECT_EQ(got.addrText, QStringLiteral("100"));
    EXPECT_EQ(got.station, 2);
    EXPECT_EQ(got.aux1, 0);
    EXPECT_EQ(got.aux2, 0);

    info.multiStation = 1;
    PlcVar other = onceRead(D, "100", 5, 4, 9);
    other.station = 9;
    ASSERT_EQ(d.AddListOnceReadVar(&other, 0), 2);  // another station: not a duplicate
    EXPECT_EQ(other.station, 9);
    EXPECT_EQ(probe.lists.onceList().last().station, 9);
}

TEST_F(Queues, ANegativeAddressQueuesNothingAndLeavesTheRecord)
{
    PlcVar queued = onceRead(D, "0", 1);
    d.AddListOnceReadVar(&queued, 0);
    PlcVar var = onceRead(D, "-5", 10);
    var.start = 11;
    var.station = 9;
    var.aux1 = 3;
    var.aux2 = 4;
    EXPECT_EQ(d.AddListOnceReadVar(&var, 0), 0);
    EXPECT_EQ(probe.lists.onceList().size(), 1);
    EXPECT_EQ(var.start, 11);
    EXPECT_EQ(var.count, 10);
    EXPECT_EQ(var.station, 9);
    EXPECT_EQ(var.aux1, 3);
    EXPECT_EQ(var.aux2, 4);
}

TEST_F(Queues, ARequestAlreadyQueuedIsNotQueuedAgain)
{
    PlcVar first = onceRead(D, "0", 150, 1, 1);
    ASSERT_EQ(d.AddListOnceReadVar(&first, 0), 3);
    PlcVar again = onceRead(D, "0", 150, 1, 1);
    EXPECT_EQ(d.AddListOnceReadVar(&again, 0), 3);

    // The head counts as queued although it may be on the line already.
    {
        ostrevan::WorkLists::Held held(probe.lists);
        held.onceList().erase(held.onceList().begin() + 1, held.onceList().end());
    }
    PlcVar whileAtHead = onceRead(D, "0", 150, 1, 1);
    EXPECT_EQ(d.AddListOnceReadVar(&whileAtHead, 0), 3);
    EXPECT_EQ(probe.lists.onceList().at(0).start, 0);
    EXPECT_EQ(probe.lists.onceList().at(1).start, 64);
    EXPECT_EQ(probe.lists.onceList().at(2).start, 128);

    PlcVar otherRequest = onceRead(D, "0", 150, 1, 2);
    EXPECT_EQ(d.AddListOnceReadVar(&otherRequest, 0), 6);
    PlcVar otherCaller = onceRead(D, "0", 150, 2, 2);
    EXPECT_EQ(d.AddListOnceReadVar(&otherCaller, 0), 9);
}

TEST_F(Queues, AFullOneShotQueueDropsTheRemainingPieces)
{
    for (int i = 0; i < ostrevan::kQueueLimit - 1; ++i) {
        PlcVar filler = onceRead(D, "0", 1, 9, i);
        ostrevan::WorkLists::Held(probe.lists).onceList().append(filler);
    }
    PlcVar var = onceRead(D, "0", 150);
    EXPECT_EQ(d.AddListOnceReadVar(&var, 0), 1024);
    EXPECT_EQ(probe.lists.onceList().last().start, 0);
    EXPECT_EQ(probe.lists.onceList().last().count, 64);
    EXPECT_EQ(var.start, 128);  // the record still ends on the last piece
    EXPECT_EQ(var.count, 22);

    PlcVar plain = onceRead(D, "5", 1);
    plain.start = 99;
    plain.aux1 = 7;
    EXPECT_EQ(d.AddListOnceReadVar(&plain, 1), 1025);  // mode 1: no limit, no conversion
    EXPECT_EQ(probe.lists.onceList().last().start, 99);
    EXPECT_EQ(probe.lists.onceList().last().aux1, 7);
    EXPECT_EQ(plain.start, 99);
    EXPECT_EQ(plain.aux1, 7);
    EXPECT_EQ(d.AddListOnceReadVar(&plain, 1), 1026);  // nor de-duplication
}

// A count of 2^31 - 1 words with blockWords 1 cuts into 2^31 - 1 pieces, of
// which at most 1024 can ever be queued; the call ends once the queue is full.
TEST_F(Queues, AHugeOneShotReadStopsAtTheLimit)
{
    info.blockWords = 1;
    PlcVar var = onceRead(D, "0", INT_MAX);
    EXPECT_EQ(d.AddListOnceReadVar(&var, 0), 1024);
    EXPECT_EQ(probe.lists.onceList().first().start, 0);
    EXPECT_EQ(probe.lists.onceList().last().start, 1023);
    EXPECT_EQ(probe.lists.onceList().last().count, 1);
    EXPECT_EQ(var.start, INT_MAX - 1);
    EXPECT_EQ(var.count, 1);
}

// The groups of a bit read that long are counted without wrapping an int.
TEST_F(Queues, AHugeBitOneShotReadCountsItsGroupsWithoutOverflow)
{
    info.blockWords = 64;
    PlcVar var = onceRead(2, "3", INT_MAX);
    EXPECT_EQ(d.AddListOnceReadVar(&var, 0), 1024);
    EXPECT_EQ(probe.lists.onceList().first().start, 0);
    EXPECT_EQ(probe.lists.onceList().first().count, 64);
    EXPECT_GT(var.count, 0);
}

// --- locking and the exports ---

// Host threads call these while the communication thread works on the lists:
// each call must wait for listMutex.
TEST_F(Queues, EveryQueueAppendWaitsForTheListLock)
{
    struct Case {
        const char* name;
        std::function<void(Ostrevan&)> call;
    };
    const Case cases[] = {
        {"write, mode 0",
         [](Ostrevan& o) {
             const PlcVar v = write(D, 0, 1);
             o.AddListWriteVar(&v, 0);
         }},
        {"write, mode 1",
         [](Ostrevan& o) {
             const PlcVar v = write(D, 0, 1);
             o.AddListWriteVar(&v, 1);
         }},
        {"one-shot, mode 0",
         [](Ostrevan& o) {
             PlcVar v = onceRead(D, "0", 1);
             o.AddListOnceReadVar(&v, 0);
         }},
        {"one-shot, mode 1",
         [](Ostrevan& o) {
             PlcVar v = onceRead(D, "0", 1);
             o.AddListOnceReadVar(&v, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        bool doneWhileHeld = false;
        std::thread host;
        {
            ostrevan::WorkLists::Held held(probe.lists);
            host = std::thread([&] {
                c.call(d);
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            doneWhileHeld = done;
        }
        host.join();
        EXPECT_FALSE(doneWhileHeld);
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(probe.lists.writeList().size(), 2);
    EXPECT_EQ(probe.lists.onceList().size(), 2);
}

TEST_F(Queues, TheExportsWorkOnTheLibrarysDriver)
{
    ::SetComInfo(&info);
    PlcVar w = write(D, 100, 1);
    EXPECT_EQ(::AddListWriteVar(&w, 0), 1);
    PlcVar r = onceRead(D, "0", 150);
    EXPECT_EQ(::AddListOnceReadVar(&r, 0), 3);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).lists.writeList().size(), 1);
    EXPECT_EQ(DriverProbe(ostrevanDriver()).lists.onceList().size(), 3);
    EXPECT_EQ(::AddListWriteVar(nullptr, 0), 0);
    EXPECT_EQ(::AddListOnceReadVar(nullptr, 0), 0);
}

}  // namespace
