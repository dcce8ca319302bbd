// The faults of a bad line and a misbehaving PLC: a byte lost, inserted or
// sent twice, the request's echo, stray bytes, 06 06, refused writes and
// reads, a sequence byte that is not the request's; and the memory's history.
// Each is checked on the bytes that leave the simulator, in both frame forms.
#include "PlcSimulator.h"
#include "SimFrames.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <vector>

using namespace plcsim;
using simtest::hex;
using simtest::kReadD100x5;
using simtest::kWriteD200x3;
using simtest::readFor;
using simtest::ServedSimulator;
using simtest::spaced;
using simtest::writeAll;

namespace {

const QByteArray kCompactReadD100x2 = hex("16 00 00 05 00 00 0B 00 00 00 64 00 02 00 00 00 00 00 00 00 00 8C");
const QByteArray kCompactWriteD100 =
    hex("18 03 01 05 01 00 0B 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D8");

struct Exchanged {
    QByteArray sent;  // what came back on the line
    std::vector<InjectedFault> faults;
    std::vector<AppliedWrite> writes;
    std::vector<MemoryChange> history;
    quint16 d100 = 0, d200 = 0;
};

// Serves `requests` one after the other, each answered before the next goes.
Exchanged serveAll(const Options& options, const std::vector<QByteArray>& requests)
{
    ServedSimulator served(options);
    Exchanged x;
    // D100 and D200 hold values whose bytes are 0x10: a reply carries pairs.
    served.sim().setWord(11, 100, 0x1010);
    served.sim().setWord(11, 101, 0x0010);
    served.sim().setFaultObserver([&x](const InjectedFault& f) { x.faults.push_back(f); });
    served.sim().setWriteObserver([&x](const AppliedWrite& w) { x.writes.push_back(w); });
    served.sim().setHistoryObserver([&x](const MemoryChange& c) { x.history.push_back(c); });
    quint64 n = 0;
    for (const QByteArray& r : requests) {
        EXPECT_TRUE(writeAll(served.client(), r));
        EXPECT_TRUE(served.settle(++n));
        x.sent += readFor(served.client(), 1 << 16, 3);
    }
    x.d100 = served.sim().word(11, 100);
    x.d200 = served.sim().word(11, 200);
    return x;
}

QByteArray cleanAnswer(const QByteArray& request, quint16 d100 = 0x1010)
{
    PlcSimulator sim{Options()};
    sim.setWord(11, 100, d100);
    sim.setWord(11, 101, 0x0010);
    return sim.answer(request);
}

Options only(double FaultOptions::*rate, unsigned seed = 1)
{
    Options o;
    o.faults.*rate = 1;
    o.faults.seed = seed;
    return o;
}

struct ByteFault {
    const char* name;
    double FaultOptions::*rate;
    // Checks what left against the clean answer and the fault's record.
    std::function<void(const QByteArray& clean, const QByteArray& sent, const QByteArray& request,
                       const InjectedFault&)> check;
};

const ByteFault kByteFaults[] = {
    {"lose", &FaultOptions::loseRate,
     [](const QByteArray& clean, const QByteArray& sent, const QByteArray&, const InjectedFault& f) {
         ASSERT_TRUE(f.lose);
         EXPECT_EQ(quint8(clean[f.loseAt]), f.lostByte);
         EXPECT_EQ(spaced(sent), spaced(QByteArray(clean).remove(f.loseAt, 1)));
     }},
    {"insert", &FaultOptions::insertRate,
     [](const QByteArray& clean, const QByteArray& sent, const QByteArray&, const InjectedFault& f) {
         ASSERT_TRUE(f.insert);
         EXPECT_EQ(spaced(sent), spaced(QByteArray(clean).insert(f.insertAt, char(f.insertedByte))));
     }},
    {"duplicate", &FaultOptions::duplicateRate,
     [](const QByteArray& clean, const QByteArray& sent, const QByteArray&, const InjectedFault& f) {
         ASSERT_TRUE(f.duplicate);
         EXPECT_EQ(quint8(clean[f.duplicateAt]), f.duplicatedByte);
         EXPECT_EQ(spaced(sent), spaced(QByteArray(clean).insert(f.duplicateAt, char(f.duplicatedByte))));
     }},
    {"extra", &FaultOptions::extraRate,
     [](const QByteArray& clean, const QByteArray& sent, const QByteArray&, const InjectedFault& f) {
         ASSERT_TRUE(f.extra);
         EXPECT_GE(f.extraBytes, 1);
         EXPECT_LE(f.extraBytes, 3);
         EXPECT_EQ(sent.size(), clean.size() + f.extraBytes);
         EXPECT_TRUE(sent.startsWith(clean));
     }},
    {"echo", &FaultOptions::echoRate,
     [](const QByteArray& clean, const QByteArray& sent, const QByteArray& request, const InjectedFault& f) {
         ASSERT_TRUE(f.echo);
         EXPECT_EQ(spaced(sent), spaced(f.echoBefore ? request + clean : request));
     }},
};

class LineFaults : public ::testing::TestWithParam<ByteFault> {};

// Over many seeds every position and both echo forms come up; each reply is
// the clean one with exactly the fault its record names, and the record's
// "sent" is what the line carried.
TEST_P(LineFaults, ChangeTheReplyAsRecordedInBothForms)
{
    const ByteFault& bf = GetParam();
    for (const QByteArray& request : {kReadD100x5, kWriteD200x3, kCompactReadD100x2, kCompactWriteD100}) {
        const QByteArray clean = cleanAnswer(request);
        std::vector<int> positions;
        bool dlePicked = false;
        for (unsigned seed = 1; seed <= 40; ++seed) {
            const Exchanged x = serveAll(only(bf.rate, seed), {request});
            ASSERT_EQ(x.faults.size(), 1u) << bf.name;
            const InjectedFault& f = x.faults[0];
            EXPECT_EQ(spaced(f.clean), spaced(clean));
            EXPECT_EQ(spaced(f.sent), spaced(x.sent));
            bf.check(clean, x.sent, request, f);
            positions.push_back(f.lose ? f.loseAt : f.insert ? f.insertAt : f.duplicateAt);
            dlePicked |= f.duplicate && f.duplicatedByte == wire::kDle;
        }
        if (bf.rate == &FaultOptions::duplicateRate && clean.contains(char(wire::kDle))) {
            EXPECT_TRUE(dlePicked) << "a 0x10 is never sent twice";
        }
        if (bf.rate == &FaultOptions::loseRate && clean.size() > 1) {
            EXPECT_GT(std::set<int>(positions.begin(), positions.end()).size(), 1u) << "always the same byte lost";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, LineFaults, ::testing::ValuesIn(kByteFaults),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PlcFaults, RefusedWritesAreNotAppliedInEitherForm)
{
    const Exchanged dle = serveAll(only(&FaultOptions::refuseWriteRate), {kWriteD200x3});
    ASSERT_EQ(dle.sent.size(), 44);
    EXPECT_EQ(quint8(dle.sent[35]), wire::kRefused);
    EXPECT_EQ(dle.d200, 0);
    EXPECT_TRUE(dle.writes.empty());
    EXPECT_TRUE(dle.history.empty());
    ASSERT_EQ(dle.faults.size(), 1u);
    EXPECT_TRUE(dle.faults[0].refuse);

    const Exchanged compact = serveAll(only(&FaultOptions::refuseWriteRate), {kCompactWriteD100});
    EXPECT_EQ(spaced(compact.sent), spaced(hex("15")));
    EXPECT_EQ(compact.d100, 0x1010);
    EXPECT_TRUE(compact.writes.empty());

    // Reads pass untouched by a write refusal.
    const Exchanged read = serveAll(only(&FaultOptions::refuseWriteRate), {kReadD100x5});
    EXPECT_EQ(spaced(read.sent), spaced(cleanAnswer(kReadD100x5)));
    EXPECT_TRUE(read.faults.empty());
}

TEST(PlcFaults, RefusedReadsCarryAnEndCodeAndNoData)
{
    const Exchanged dle = serveAll(only(&FaultOptions::refuseReadRate), {kReadD100x5});
    ASSERT_EQ(dle.sent.size(), 44);
    EXPECT_EQ(quint8(dle.sent[35]), wire::kRefused);
    EXPECT_EQ(dle.sent.mid(40, 2), hex("10 03"));
    const Exchanged compact = serveAll(only(&FaultOptions::refuseReadRate), {kCompactReadD100x2});
    EXPECT_EQ(spaced(compact.sent.mid(1, 8)), spaced(QByteArray(8, '\0')));
    EXPECT_EQ(quint8(compact.sent[9]), wire::kRefused);
    // A write is still applied.
    const Exchanged write = serveAll(only(&FaultOptions::refuseReadRate), {kWriteD200x3});
    EXPECT_EQ(write.writes.size(), 1u);
}

TEST(PlcFaults, CompactAcknowledgementTwice)
{
    const Exchanged x = serveAll(only(&FaultOptions::doubleAckRate), {kCompactWriteD100, kCompactReadD100x2});
    EXPECT_EQ(spaced(x.sent.left(2)), spaced(hex("06 06")));
    EXPECT_EQ(x.d100, 0x1234);
    EXPECT_EQ(spaced(x.sent.mid(2)), spaced(cleanAnswer(kCompactReadD100x2, 0x1234)));
}

TEST(PlcFaults, NewFaultsHonourTheCleanPhaseAndDrawNothingAtZero)
{
    Options o;
    o.faults.loseRate = o.faults.insertRate = o.faults.echoRate = o.faults.refuseWriteRate = 1;
    o.faults.faultsOffAfter = 1;
    const Exchanged x = serveAll(o, {kReadD100x5, kReadD100x5, kWriteD200x3});
    EXPECT_EQ(x.faults.size(), 1u);
    EXPECT_TRUE(x.sent.endsWith(cleanAnswer(kReadD100x5) + cleanAnswer(kWriteD200x3)));
    EXPECT_EQ(x.d200, 0x1234);

    // The faults that were there before replay their seed as they did: the
    // new ones draw nothing while they are 0. The old draws, modelled here:
    // four numbers in 0..1 (drop, corrupt, truncate, late), then three raw
    // (where to corrupt, by what, where to cut) per request.
    Options old;
    old.faults.corruptRate = old.faults.truncateRate = 0.5;
    old.faults.seed = 3;
    const Exchanged a = serveAll(old, std::vector<QByteArray>(20, kReadD100x5));
    std::mt19937_64 rng(3);
    auto unit = [&rng] { return double(rng() >> 11) * 0x1.0p-53; };
    const int size = cleanAnswer(kReadD100x5).size();
    std::vector<std::pair<int, int>> want, got;
    for (int i = 0; i < 20; ++i) {
        unit();
        const double corruptU = unit(), truncateU = unit();
        unit();
        const quint64 corruptAt = rng(), corruptBy = rng(), cutAt = rng();
        (void)corruptBy;
        const int cut = truncateU < 0.5 ? 1 + int(cutAt % quint64(size - 1)) : -1;
        const int at = corruptU < 0.5 ? int(corruptAt % quint64(cut > 0 ? cut : size)) : -1;
        if (cut > 0 || at >= 0)
            want.emplace_back(cut, at);
    }
    for (const InjectedFault& f : a.faults)
        got.emplace_back(f.truncate ? f.truncateTo : -1, f.corrupt ? f.corruptIndex : -1);
    EXPECT_EQ(got, want);
}

TEST(PlcFaults, SequenceByteModes)
{
    struct Case {
        const char* mode;
        std::vector<int> seqs;  // byte 34 of four replies to the request of sequence 0x21
    } cases[] = {
        {"echo", {0x21, 0x21, 0x21, 0x21}},
        {"zeros", {0, 0, 0, 0}},
        {"constant:0x42", {0x42, 0x42, 0x42, 0x42}},
        {"stop-after:2", {0x21, 0x21, 0, 0}},
    };
    for (const Case& c : cases) {
        Options o;
        QString error;
        ASSERT_TRUE(parseSeqEcho(QString::fromLatin1(c.mode), &o.faults.seqEcho, &error)) << c.mode;
        const Exchanged x = serveAll(o, std::vector<QByteArray>(4, kReadD100x5));
        const int size = cleanAnswer(kReadD100x5).size();
        ASSERT_EQ(x.sent.size(), 4 * size) << c.mode;
        for (int i = 0; i < 4; ++i) {
            const QByteArray reply = x.sent.mid(i * size, size);
            EXPECT_EQ(quint8(reply[34]), c.seqs[size_t(i)]) << c.mode << " reply " << i;
            // Still a reply whose check code holds.
            unsigned sum = 0;
            bool pair = false;  // the last byte taken opened a pair
            for (int k = 2; k < size - 4; ++k) {
                const bool dle = quint8(reply[k]) == wire::kDle;
                if (!(dle && pair))
                    sum += quint8(reply[k]);
                pair = dle && !pair;
            }
            EXPECT_EQ(reply.right(2), wire::checkChars(quint8(sum))) << c.mode;
        }
    }
    for (const char* bad : {"", "echo:1", "constant", "constant:256", "stop-after:-1", "zero"}) {
        SeqEcho e;
        QString error;
        EXPECT_FALSE(parseSeqEcho(QString::fromLatin1(bad), &e, &error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }
}

// The history names the request from which each value stood: with the memory
// at the start it answers "what did device d hold when request k was served".
TEST(History, WritesAndAnimatedReadsNameTheirRequest)
{
    Options o;
    o.animated.append(AnimatedRange{11, 100, 2});
    const Exchanged x = serveAll(o, {kReadD100x5, kWriteD200x3, kCompactWriteD100, kReadD100x5});
    ASSERT_EQ(x.history.size(), 4u);
    EXPECT_EQ(x.history[0].request, 1u);
    EXPECT_EQ(x.history[0].start, 100);
    EXPECT_EQ(x.history[0].values, (QVector<quint16>{0x1011, 0x0011}));
    EXPECT_EQ(x.history[1].request, 2u);
    EXPECT_EQ(x.history[1].start, 200);
    EXPECT_EQ(x.history[1].values, (QVector<quint16>{0x1234, 0x0010, 0x10FF}));
    EXPECT_EQ(x.history[2].request, 3u);
    EXPECT_EQ(x.history[2].values, (QVector<quint16>{0x1234}));
    EXPECT_EQ(x.history[3].request, 4u);
    EXPECT_EQ(x.history[3].values, (QVector<quint16>{0x1235, 0x0012}));
    ASSERT_EQ(x.writes.size(), 2u);
    EXPECT_EQ(x.writes[0].request, 2u);
    EXPECT_EQ(x.writes[1].request, 3u);
}

}  // namespace
