// What the host says of its values, checked against what the PLC holds: a
// value shown good must be the PLC's, after every exchange and every change
// of quality, whatever became of the writes to it (refused, given up,
// superseded while a failure was pending), and a read answered without data
// is never good. The exit status follows: a dead PLC, Ctrl-C, a write that
// does not end done.
#include "SessionRig.h"
#include "view/FrameDescribe.h"
#include "SimFrames.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>

namespace {

using namespace looptest;
using host::Clock;
using host::Quality;

bool isWriteFrame(const QByteArray& request) { return request.size() > 33 && std::uint8_t(request[32]) == 0x14; }
bool isReadOf(const QByteArray& request, int start)
{
    const plcsim::wire::DleRequest d =
        plcsim::wire::decodeDle(reinterpret_cast<const quint8*>(request.constData()), request.size());
    return d.kind == plcsim::wire::DleKind::Read && d.start == start;
}

// The PLC's answer to a request it refuses with `endCode` (0: an answer
// without data), carrying out nothing.
Answer refusal(const QByteArray& request, quint8 endCode)
{
    Answer a;
    a.apply = false;
    a.replace = plcsim::wire::dleReply(
        plcsim::wire::decodeDle(reinterpret_cast<const quint8*>(request.constData()), request.size()), endCode);
    return a;
}

// Follows a run and checks, whenever the host may have shown something,
// that every variable shown good holds the PLC's words.
struct Witness {
    explicit Witness(Rig& r) : rig(r)
    {
        rig.rec.onQuality = [this](const host::QualityModel&, const std::vector<int>&) { look("a change of quality"); };
    }
    void look(const char* when)
    {
        const host::Session& s = *rig.session;
        for (int v = 0; v < rig.cfg.vars.size(); ++v) {
            const host::VarRef& ref = rig.cfg.vars[v];
            const host::VarQuality q = s.stateOf(v);
            seen[v].insert(q.state);
            if (q.state != Quality::Good)
                continue;
            const auto shown = rig.words(ref.start, ref.count);
            for (int i = 0; i < ref.count; ++i) {
                const std::uint16_t held = rig.line.plc().word(kD, ref.start + i);
                if (shown[std::size_t(i)] != held && violations++ == 0)
                    first = "D" + std::to_string(ref.start + i) + " shown good as " +
                            std::to_string(shown[std::size_t(i)]) + ", the PLC holds " + std::to_string(held) +
                            " (after " + when + ")";
            }
        }
    }
    Rig& rig;
    std::map<int, std::set<Quality>> seen;
    int violations = 0;
    std::string first;
};

// Every way a write can end without the PLC's acknowledgement, in both
// frame forms, leaves its variable stale until the PLC's values are read
// again, which the host does at once; its other blocks' variables show the
// station's silence. A write refused on its first try and taken on the
// next is good only from its acknowledgement on.
struct WriteEnding {
    const char* name;
    bool compact;
    int refusedTries;    // tries the PLC refuses, carrying out nothing (DLE: end code 53, compact: 15)
    bool lose;           // the write frames never reach the PLC
    const char* reason;  // in the write's result; nullptr: it ends done
};

void PrintTo(const WriteEnding& c, std::ostream* os) { *os << c.name; }

class UnconfirmedWrite : public ::testing::TestWithParam<WriteEnding> {};

TEST_P(UnconfirmedWrite, IsNeverShownGoodAndTheDevicesAreReadAgain)
{
    const WriteEnding& c = GetParam();
    QStringList args{"--var", "D0:4", "--var", "D100:4", "--retry-limit", "1", "--timeout-ms", "100", "--cycles", "4",
                     "--quiet"};
    if (c.compact)
        args << "--compact";
    Rig rig(args);
    for (int i = 0; i < 4; ++i) {
        rig.line.plc().setWord(kD, i, std::uint16_t(1000 + i));
        rig.line.plc().setWord(kD, 100 + i, std::uint16_t(2000 + i));
    }
    int writeTries = 0;
    rig.line.setPlan([&](int, const QByteArray& request) {
        Answer a;
        const bool write = c.compact ? request.size() > 2 && request[2] == 1 : isWriteFrame(request);
        if (!write)
            return a;
        if (writeTries++ < c.refusedTries) {
            if (!c.compact)
                return refusal(request, plcsim::wire::kOutOfRange);
            a.apply = false;
            a.replace = QByteArray(1, '\x15');
        }
        a.received = !c.lose;
        return a;
    });
    Witness w(rig);
    bool ended = false, reread = false, justEnded = false;
    // Handed in once both blocks were read good: the write replaces known values.
    rig.rec.onExchange = [&](const host::SettledExchange&) {
        w.look("an exchange");
        if (justEnded) {
            // Failed: the last value read stays shown, not vouched for.
            justEnded = false;
            const host::VarQuality q = rig.session->stateOf(0);
            EXPECT_EQ(q.state, c.reason ? Quality::Stale : Quality::Good);
            EXPECT_TRUE(q.hasValue);
        }
        if (rig.rec.exchanges.size() == 2) {
            host::WriteRef wr;
            QString error;
            EXPECT_TRUE(host::parseWriteRef(QStringLiteral("D1=77,78"), &wr, &error));
            rig.session->inbox().submit(tagged(wr, 1));
        }
    };
    rig.rec.onResult = [&](const host::RequestResult& r) {
        if (r.isWrite()) {
            ended = justEnded = c.reason ? !r.ok() && r.reason.contains(QLatin1String(c.reason)) : r.ok();
            EXPECT_TRUE(ended) << r.reason.toStdString();
        } else if (r.origin == host::Origin::Recheck) {
            reread = r.ok() && r.request.target.start == 1 && r.request.target.count == 2;
        }
    };
    const int status = rig.run();

    EXPECT_EQ(w.violations, 0) << w.first;
    EXPECT_TRUE(w.seen[0].count(Quality::Writing)) << "shown writing while the write was under way";
    EXPECT_FALSE(w.seen[1].count(Quality::Writing)) << "D100 was never written";
    EXPECT_EQ(w.seen[1].count(Quality::Failed), c.lose ? 1u : 0u) << "a give-up for no reply: the station is silent";
    EXPECT_TRUE(ended);
    // A give-up for no reply takes the station down: the read again is refused
    // with the station's other requests, and the whole list, read once the
    // station answers again, vouches for the devices instead.
    EXPECT_EQ(reread, c.reason != nullptr && !c.lose) << "the written devices are read again at once";
    const std::vector<std::uint16_t> d0 = c.reason ? std::vector<std::uint16_t>{1000, 1001, 1002, 1003}
                                                   : std::vector<std::uint16_t>{1000, 77, 78, 1003};
    EXPECT_EQ(rig.words(0, 4), d0);
    EXPECT_EQ(rig.session->stateOf(0).status.toStdString(), "ok");
    EXPECT_EQ(status, c.reason ? 1 : 0) << "a write that did not end done fails the run";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, UnconfirmedWrite,
    ::testing::Values(WriteEnding{"refused", false, 99, false, "PLC end code 53"},
                      WriteEnding{"given_up", false, 0, true, "NoReply"},
                      WriteEnding{"compact_refused", true, 99, false, "Bad"},
                      WriteEnding{"compact_given_up", true, 0, true, "NoReply"},
                      WriteEnding{"compact_refused_on_the_first_try", true, 1, false, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// A DLE write built right after a failed exchange is not copied into the
// image (the driver copies written values only while no failure is
// pending), so when it ends done the image may still hold what was there
// before: the variable is good only once the image holds what the PLC took.
// Six writes at once: five go, the burst rule sends a read, it fails, and
// the sixth is built after the failure.
TEST(Quality, AWriteDoneIsGoodOnlyWhenTheImageHoldsItsValues)
{
    Rig rig({"--var", "D0:8", "--retry-limit", "2", "--timeout-ms", "100", "--cycles", "6", "--quiet"});
    for (int i = 0; i < 8; ++i)
        rig.line.plc().setWord(kD, i, std::uint16_t(1000 + i));
    int writesSent = 0;
    bool dropped = false;
    rig.line.setPlan([&](int, const QByteArray& request) {
        Answer a;
        if (isWriteFrame(request))
            ++writesSent;
        else if (writesSent == 5 && !dropped)
            a.drop = dropped = true;
        return a;
    });
    Witness w(rig);
    rig.rec.onExchange = [&](const host::SettledExchange&) {
        w.look("an exchange");
        if (rig.rec.exchanges.size() != 2)
            return;
        for (int i = 0; i < 6; ++i) {
            host::WriteRef wr;
            QString error;
            EXPECT_TRUE(host::parseWriteRef(QStringLiteral("D%1=%2").arg(i).arg(77 + i), &wr, &error));
            rig.session->inbox().submit(tagged(wr, std::uint64_t(i + 1)));
        }
    };
    rig.run();
    ASSERT_TRUE(dropped) << "the case must hold a failure between the fifth and the sixth write";
    EXPECT_EQ(writesSent, 6);
    EXPECT_EQ(w.violations, 0) << w.first;
    EXPECT_EQ(rig.words(0, 6), (std::vector<std::uint16_t>{77, 78, 79, 80, 81, 82}));
}

// A write cut into pieces ends with the first piece the PLC refuses, but
// the pieces behind it are still sent. It is under way until the last piece
// has left the queue, and its devices are read again only then: a read
// between two pieces says nothing of those still to come.
TEST(Quality, AWriteInPiecesIsInDoubtUntilItsLastPieceIsOut)
{
    Rig rig({"--var", "D0:12", "--block-words", "2", "--retry-limit", "1", "--timeout-ms", "100", "--cycles", "8",
             "--quiet"});
    for (int i = 0; i < 12; ++i)
        rig.line.plc().setWord(kD, i, std::uint16_t(1000 + i));
    int writeFrames = 0;
    rig.line.setPlan([&](int, const QByteArray& request) {
        if (!isWriteFrame(request))
            return Answer();
        ++writeFrames;
        // The second piece and the sixth, which follows a pause of the
        // writes after a burst of five.
        return writeFrames == 2 || writeFrames == 6 ? refusal(request, plcsim::wire::kOutOfRange) : Answer();
    });
    Witness w(rig);
    int readsBeforeTheLastPiece = 0;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        w.look("an exchange");
        if (writeFrames >= 2 && writeFrames < 6) {
            EXPECT_EQ(rig.session->stateOf(0).state, Quality::Writing) << "after write frame " << writeFrames;
            readsBeforeTheLastPiece += x.request.callerId == host::kOnceCaller;
        }
        if (rig.rec.exchanges.size() == 6) {
            host::WriteRef wr;
            QString error;
            EXPECT_TRUE(host::parseWriteRef(QStringLiteral("D0=1,2,3,4,5,6,7,8,9,10,11,12"), &wr, &error));
            rig.session->inbox().submit(tagged(wr, 1));
        }
    };
    EXPECT_EQ(rig.run(), 1);
    EXPECT_EQ(writeFrames, 6);
    EXPECT_EQ(readsBeforeTheLastPiece, 0);
    EXPECT_EQ(w.violations, 0) << w.first;
    EXPECT_EQ(rig.words(0, 12),
              (std::vector<std::uint16_t>{1, 2, 1002, 1003, 5, 6, 7, 8, 9, 10, 1010, 1011}));
    EXPECT_EQ(rig.session->stateOf(0).status.toStdString(), "ok");
}

// Writes handed in while a failure is pending go into the image at once, the
// one superseded in the queue included; none is good before its
// acknowledgement, and the superseded value never is.
TEST(Quality, WritesQueuedWhileAFailureIsPendingAreNotGoodBeforeTheirAcknowledgement)
{
    Rig rig({"--var", "D0:4", "--retry-limit", "2", "--timeout-ms", "100", "--cycles", "6", "--quiet"});
    for (int i = 0; i < 4; ++i)
        rig.line.plc().setWord(kD, i, std::uint16_t(1000 + i));
    rig.line.setPlan([](int n, const QByteArray&) {
        Answer a;
        a.drop = n == 3;
        return a;
    });
    Witness w(rig);
    bool handedIn = false;
    std::vector<std::uint16_t> written;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        w.look("an exchange");
        if (x.ok || handedIn)
            return;
        handedIn = true;
        for (int value : {5, 6, 7}) {
            host::WriteRef wr;
            QString error;
            EXPECT_TRUE(host::parseWriteRef(QStringLiteral("D2=%1").arg(value), &wr, &error));
            rig.session->inbox().submit(tagged(wr, (unsigned long long)value));
        }
    };
    std::vector<std::pair<int, int>> outcomes;  // tag -> outcome
    rig.rec.onResult = [&](const host::RequestResult& r) {
        if (r.isWrite())
            outcomes.push_back({int(r.request.tag), int(r.outcome)});
    };
    EXPECT_EQ(rig.run(), 1) << "a superseded write is not done";
    ASSERT_TRUE(handedIn);
    EXPECT_EQ(w.violations, 0) << w.first;
    EXPECT_TRUE(w.seen[0].count(Quality::Writing));
    EXPECT_EQ(outcomes, (std::vector<std::pair<int, int>>{{6, int(host::Outcome::Superseded)},
                                                          {5, int(host::Outcome::Done)},
                                                          {7, int(host::Outcome::Done)}}));
    EXPECT_EQ(rig.line.plc().word(kD, 2), 7);
    EXPECT_EQ(rig.words(2, 1), (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(rig.session->stateOf(0).status.toStdString(), "ok");
}

// A PLC may answer a read with its header alone: with a non-zero end code
// it refuses the read, with none it still sent nothing to show.
struct DatalessCase {
    const char* name;
    quint8 endCode;
    Quality state;
    const char* status;
    const char* onceReason;
};

void PrintTo(const DatalessCase& c, std::ostream* os) { *os << c.name; }

class DatalessAnswer : public ::testing::TestWithParam<DatalessCase> {};

TEST_P(DatalessAnswer, IsNeverGood)
{
    const DatalessCase& c = GetParam();
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--once", "D100:2", "--cycles", "3", "--quiet"});
    rig.line.plc().setWord(kD, 0, 1000);
    rig.line.setPlan([&](int, const QByteArray& request) {
        return isReadOf(request, 100) ? refusal(request, c.endCode) : Answer();
    });
    Witness w(rig);
    rig.rec.onExchange = [&](const host::SettledExchange&) { w.look("an exchange"); };
    EXPECT_EQ(rig.run(), 1);
    EXPECT_FALSE(w.seen[1].count(Quality::Good));
    const host::VarQuality q = rig.session->stateOf(1);
    EXPECT_EQ(q.state, c.state);
    EXPECT_EQ(q.status.toStdString(), c.status);
    EXPECT_FALSE(q.hasValue) << "nothing was ever read: no values to show";
    EXPECT_EQ(rig.session->stateOf(0).status.toStdString(), "ok");
    EXPECT_EQ(rig.session->tally().stats(rig.clock.now()).cyclesAnswered, 0);
    // A one-shot read answered so has no values to report either.
    ASSERT_EQ(rig.rec.results.size(), 1u);
    EXPECT_FALSE(rig.rec.results[0].ok());
    EXPECT_EQ(rig.rec.results[0].reason.toStdString(), c.onceReason);
}

INSTANTIATE_TEST_SUITE_P(
    EndCodes, DatalessAnswer,
    ::testing::Values(DatalessCase{"no_end_code", 0, Quality::Failed, "no data", "answered without data"},
                      DatalessCase{"refused", 0x53, Quality::Refused, "plc-error 53 (address outside memory)",
                                   "PLC end code 53, address outside memory"}),
    [](const auto& p) { return std::string(p.param.name); });

// The exit status says whether everything the run showed and did was vouched
// for by the PLC: every request answered, every write done, every variable
// good at the end.
struct ExitCase {
    const char* name;
    int silentAfter;     // requests answered before the PLC falls silent (-1: never)
    int interruptAfter;  // exchanges before Ctrl-C (-1: none)
    int writeDelayMs;    // an injected write near the end, answered after so long (-1: none, 0: never)
    int status;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, FollowsWhatThePlcConfirmed)
{
    const ExitCase& c = GetParam();
    QStringList args{"--retry-limit", "1", "--timeout-ms", "100", "--duration", "2", "--quiet"};
    for (int b = 0; b < 10; ++b)
        args << "--var" << QStringLiteral("D%1:4").arg(b * 500);
    Rig rig(args);
    rig.line.setPlan([&](int n, const QByteArray& request) {
        Answer a;
        a.drop = c.silentAfter >= 0 && n > c.silentAfter;
        if (isWriteFrame(request)) {
            a.drop = c.writeDelayMs == 0;
            a.delay = std::chrono::milliseconds(std::max(c.writeDelayMs, 1));
        }
        return a;
    });
    int exchanges = 0;
    bool wrote = false;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (++exchanges == c.interruptAfter)
            host::g_stopRequested = 1;
        // Handed in so that the run's end comes while the write is on the line.
        if (c.writeDelayMs >= 0 && !wrote && x.at - rig.started >= 1999ms) {
            wrote = true;
            host::WriteRef wr;
            QString error;
            EXPECT_TRUE(host::parseWriteRef(QStringLiteral("D1=9"), &wr, &error));
            rig.session->inbox().submit(tagged(wr, 1));
        }
    };
    const int status = rig.run();
    host::g_stopRequested = 0;
    EXPECT_EQ(status, c.status) << rig.session->summaryLine().toStdString();
    if (c.writeDelayMs > 0) {
        ASSERT_EQ(rig.rec.results.size(), 1u);
        EXPECT_TRUE(rig.rec.results[0].ok()) << "waited for: " << rig.rec.results[0].reason.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ExitStatus,
                         ::testing::Values(ExitCase{"answered", -1, -1, -1, 0},
                                           ExitCase{"silent_after_30", 30, -1, -1, 1},
                                           ExitCase{"silent_then_ctrl_c", 30, 45, -1, 1},
                                           ExitCase{"ctrl_c_while_answered", -1, 45, -1, 0},
                                           ExitCase{"write_acknowledged_after_the_end", -1, -1, 50, 0},
                                           ExitCase{"write_never_acknowledged", -1, -1, 0, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
