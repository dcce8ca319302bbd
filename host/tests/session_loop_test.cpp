// The host's loop, run whole (Session: loop, ledger, quality, tally)
// against the driver's code and the simulator's codec on an in-memory line
// with a fake clock: late, lost, doubled and flooding replies, a line that
// disappears, --poll-ms, --duration and a reloaded variable file, in no time.
#include "SessionRig.h"
#include "CommandLineSupport.h"
#include "view/FrameDescribe.h"
#include "loop/Session.h"
#include "config/VarNotation.h"
#include "protocol/Protocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

using namespace looptest;
using host::Clock;


double msBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Values that tell every block apart: D0.. hold 1000+i, D100.. 2000+i, D200.. 3000+i.
void fillBlocks(plcsim::PlcSimulator& plc)
{
    for (int i = 0; i < 4; ++i) {
        plc.setWord(kD, i, std::uint16_t(1000 + i));
        plc.setWord(kD, 100 + i, std::uint16_t(2000 + i));
        plc.setWord(kD, 200 + i, std::uint16_t(3000 + i));
    }
}

// A value in the image is its own device's, or the empty image's 0.
void expectOwnValues(Rig& rig, const char* when)
{
    for (int base : {0, 100, 200}) {
        const auto got = rig.words(base, 4);
        for (int i = 0; i < 4; ++i) {
            const int own = (base == 0 ? 1000 : base == 100 ? 2000 : 3000) + i;
            ASSERT_TRUE(got[std::size_t(i)] == 0 || got[std::size_t(i)] == own)
                << "D" << base + i << " shows " << got[std::size_t(i)] << " " << when;
        }
    }
}

TEST(SessionLoop, CleanPollingStoresValuesAndNeverDrainsAnEmptyInput)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--cycles", "50", "--quiet"});
    fillBlocks(rig.line.plc());
    EXPECT_EQ(rig.run(), 0);
    EXPECT_EQ(rig.words(0, 4), (std::vector<std::uint16_t>{1000, 1001, 1002, 1003}));
    EXPECT_EQ(rig.words(100, 4), (std::vector<std::uint16_t>{2000, 2001, 2002, 2003}));
    EXPECT_GE(rig.session->tally().cycles(), 50);
    // Once at the start; a clean exchange leaves nothing to drain.
    EXPECT_EQ(rig.line.drains(), 1);
}

// The simulator's late fault: the PLC answers one request after the host
// has given up waiting, and, busy with it, answers the requests behind it
// later. Each late answer reaches the host during a later exchange.
TEST(SessionLoop, LateRepliesAreNeverStoredAtAnotherBlock)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--var", "D200:4", "--timeout-ms", "100", "--duration", "60",
             "--quiet"});
    fillBlocks(rig.line.plc());
    rig.line.setPlan([](int n, const QByteArray&) {
        Answer a;
        if (n % 7 == 3)
            a.delay = 180ms;  // past the time-out
        if (n % 14 == 3)
            a.splitAt = 40;   // and, every other time, in two pieces
        return a;
    });
    rig.rec.onExchange = [&](const host::SettledExchange&) { expectOwnValues(rig, "after an exchange"); };
    rig.run();
    ASSERT_GT(rig.rec.exchanges.size(), 1000u);
    EXPECT_GT(rig.session->loopCounters().staleReplies, 100);
    EXPECT_EQ(rig.session->loopCounters().floods, 0) << "a late reply in pieces is no flood";
    // Back in step after each: most exchanges succeed.
    long long failures = 0;
    for (const auto& x : rig.rec.exchanges)
        failures += !x.ok;
    EXPECT_LT(failures, (long long)rig.rec.exchanges.size() / 5);
}

// A write frame that never reaches the PLC while a late reply is on the way:
// the late reply must not pass for the write's acknowledgement. (A late read
// reply is longer than any write's acknowledgement; a late acknowledgement
// of another write is not.)
TEST(SessionLoop, ALateReplyIsNeverTakenAsAWritesAcknowledgement)
{
    Rig rig({"--var", "D0:4", "--timeout-ms", "100", "--retry-limit", "0", "--duration", "30", "--quiet", "--screen-write", "D300:1",
             "--screen-write", "D301:1", "--screen-rate", "50"});
    fillBlocks(rig.line.plc());
    int lastLate = -100, lostWrites = 0;
    rig.line.setPlan([&](int n, const QByteArray& request) {
        Answer a;
        if (std::uint8_t(request[32]) != 0x14) {
            // Some read replies come late too, in two pieces: longer than any
            // write's acknowledgement, they are dropped, not taken for a flood.
            if (n % 11 == 0) {
                a.delay = 150ms;
                a.splitAt = 40;
            }
            return a;
        }
        if (n - lastLate <= 3) {
            a.received = false;  // the write frame is lost on the way
            ++lostWrites;
        } else if (n % 3 == 0) {
            a.delay = 150ms;
            lastLate = n;
        }
        return a;
    });
    int done = 0;
    rig.rec.onResult = [&](const host::RequestResult& r) {
        if (!r.isWrite() || !r.ok())
            return;
        ++done;
        // Done means the PLC holds the value.
        const QStringList parts = r.notation.split(QLatin1Char('='));
        EXPECT_EQ(rig.line.plc().word(kD, parts.value(0).mid(1).toInt()), parts.value(1).toUInt())
            << r.notation.toStdString();
    };
    rig.run();
    EXPECT_GT(lostWrites, 20);
    EXPECT_GT(done, 30);
    EXPECT_EQ(rig.session->loopCounters().floods, 0);
}

TEST(SessionLoop, AGiveUpForNoReplyTurnsEveryBlockOfTheStationFailedAtOnce)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--var", "D200:4", "--retry-limit", "1", "--timeout-ms", "100",
             "--cycles", "20", "--duration", "10", "--quiet"});
    fillBlocks(rig.line.plc());
    // Answers 6 requests, then nothing until request 12.
    rig.line.setPlan([](int n, const QByteArray&) {
        Answer a;
        a.drop = n > 6 && n < 12;
        return a;
    });
    bool sawGiveUp = false;
    std::vector<int> okCounts;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        int ok = 0;
        for (int v = 0; v < 3; ++v)
            ok += rig.session->stateOf(v).status == QLatin1String("ok");
        if (x.gaveUp && !sawGiveUp) {
            sawGiveUp = true;
            for (int v = 0; v < 3; ++v)
                EXPECT_EQ(rig.session->stateOf(v).status, host::statusText(41)) << "variable " << v;
        }
        if (sawGiveUp)
            okCounts.push_back(ok);
    };
    rig.run();
    ASSERT_TRUE(sawGiveUp);
    // "ok" comes back block by block as each is answered.
    auto first = std::find(okCounts.begin(), okCounts.end(), 1);
    ASSERT_NE(first, okCounts.end());
    EXPECT_EQ(*(first + 1), 2);
    EXPECT_EQ(*(first + 2), 3);
    // Age goes on counting from the last good reply.
    EXPECT_GE(rig.session->stateOf(0).ageS, 0.0);
}

TEST(SessionLoop, ALostLineIsSettledOnceThenReopenedEverySecondUntilItIsBack)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--timeout-ms", "100", "--retry-limit", "2", "--duration", "20",
             "--quiet"});
    fillBlocks(rig.line.plc());
    Clock::time_point lostAt = Clock::time_point::max();
    rig.line.setPlan([&](int n, const QByteArray&) {
        if (n == 20) {
            rig.line.lose();  // pulled while the request is on its way
            lostAt = rig.clock.now();
        }
        return Answer();
    });
    // Plugged in again 5.5 s later.
    rig.line.setReplug([&] { return rig.clock.now() - lostAt >= 5500ms; });
    int lostExchanges = 0, requestsWhenLost = -1, requestsWhenBack = -1;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (!x.lineLost)
            return;
        ++lostExchanges;
        requestsWhenLost = rig.line.requests();
        EXPECT_FALSE(x.ok);
        EXPECT_FALSE(x.gaveUp) << "one try is used, no more";
    };
    rig.rec.onLine = [&](bool lost) {
        if (!lost)
            requestsWhenBack = rig.line.requests();
    };
    rig.run();

    EXPECT_EQ(lostExchanges, 1) << "settled once as no reply";
    ASSERT_EQ(rig.rec.lineChanges.size(), 2u);
    EXPECT_TRUE(rig.rec.lineChanges[0].first);
    EXPECT_FALSE(rig.rec.lineChanges[1].first);
    EXPECT_EQ(requestsWhenBack, requestsWhenLost) << "no request while the line was gone";
    // Opened again once a second: the sixth attempt finds it.
    EXPECT_EQ(rig.line.reopens(), 6);
    EXPECT_NEAR(msBetween(rig.rec.lineChanges[0].second, rig.rec.lineChanges[1].second), 6000, 1);
    EXPECT_EQ(rig.session->tally().outages(), 1);
    const QString summary = rig.session->summaryLine();
    EXPECT_TRUE(summary.contains(QStringLiteral("line_lost=1 outage_s=6.0"))) << summary.toStdString();
    // Polling resumed.
    EXPECT_GT(rig.line.requests(), requestsWhenBack + 100);
    EXPECT_EQ(rig.words(0, 4), (std::vector<std::uint16_t>{1000, 1001, 1002, 1003}));
    EXPECT_EQ(rig.session->stateOf(0).status.toStdString(), "ok");
}

// After a failed exchange the next request waits for a quiet line, and what
// arrives meanwhile is thrown away. Compact frames carry no sequence byte, so
// without the wait a late copy of a reply would be taken for the next
// block's answer.
struct QuietCase {
    const char* name;
    const char* guardMs;
    bool wrongValueShown;
};

class QuietLine : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietLine, TheWaitAfterAFailureDiscardsALateReply)
{
    const QuietCase& c = GetParam();
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--compact", "--timeout-ms", "300", "--guard-ms", c.guardMs,
             "--duration", "2", "--quiet"});
    fillBlocks(rig.line.plc());
    // Request 3 (D0) is answered with a bad check byte at once, and again,
    // cleanly, 200 ms later: after the host has given up on it, while a
    // later request waits for its answer (the input emptied before it was sent).
    rig.line.setPlan([](int n, const QByteArray&) {
        Answer a;
        if (n == 3) {
            a.corruptAt = 9;
            a.alsoLate = true;
            a.moreDelay = 200ms + 500us;
        }
        return a;
    });
    bool wrong = false;
    rig.rec.onExchange = [&](const host::SettledExchange&) {
        const auto d100 = rig.words(100, 4);
        wrong = wrong || (d100[0] != 0 && d100[0] != 2000);
    };
    rig.run();
    EXPECT_EQ(wrong, c.wrongValueShown);
    if (!c.wrongValueShown) {
        EXPECT_EQ(rig.session->loopCounters().guardWaits, 1);
        EXPECT_GT(rig.session->loopCounters().discardedBytes, 0);
        // One failure, the bad check; then in step.
        long long failures = 0;
        for (const auto& x : rig.rec.exchanges)
            failures += !x.ok;
        EXPECT_EQ(failures, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(GuardMs, QuietLine,
                         ::testing::Values(QuietCase{"waits_300", "300", false}, QuietCase{"no_wait", "0", true}),
                         [](const ::testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

// A line that never goes quiet is waited on for twice the window, no longer.
TEST(SessionLoop, ALineThatNeverGoesQuietIsWaitedOnForTwiceTheWindow)
{
    Rig rig({"--var", "D0:4", "--timeout-ms", "300", "--guard-ms", "200", "--cycles", "5", "--quiet"});
    fillBlocks(rig.line.plc());
    std::vector<Clock::time_point> sentAt;
    rig.line.setPlan([&](int n, const QByteArray&) {
        sentAt.push_back(rig.clock.now());
        Answer a;
        if (n == 2) {
            a.corruptAt = 20;  // a bad reply, then a byte every 10 ms for 5 s
            for (int k = 1; k <= 500; ++k)
                rig.line.deliverAt(rig.clock.now() + 1ms + k * 10ms, QByteArray(1, '\x55'));
        }
        return a;
    });
    Clock::time_point failedAt;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (!x.ok)
            failedAt = x.at;
    };
    rig.run();
    ASSERT_GE(sentAt.size(), 3u);
    EXPECT_EQ(msBetween(failedAt, sentAt[2]), 400.0) << "twice --guard-ms after the failure";
}

// --- The sequence echo, the request's own echo, stray bytes ------------------

// A block a good exchange just stored holds its own values (fillBlocks):
// checked on the exchange itself, as the image outlives a test.
void expectStoredOwn(Rig& rig, const host::SettledExchange& x)
{
    if (!x.ok || !x.request.isCyclic() || x.request.type != kD)
        return;
    const int base = x.request.start;
    const auto got = rig.words(base, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got[std::size_t(i)], (base == 0 ? 1000 : base == 100 ? 2000 : 3000) + i)
            << "D" << base + i << " after a good exchange";
}

// The PLC's echo of the sequence byte, set to `echo` in a DLE-framed reply
// (raw byte 34 when nothing before it is doubled), its check code mended.
QByteArray withSequenceEcho(QByteArray reply, std::uint8_t echo)
{
    constexpr int kAt = 34;
    if (reply.size() < 44 || reply.left(kAt + 1).mid(2).contains('\x10') || echo == 0x10)
        return reply;
    const int n = reply.size() - 6;
    std::vector<std::uint8_t> plain(std::size_t(n) + 1);
    reply[kAt] = char(echo);
    const int m = ostrevan::undoubleDle(reinterpret_cast<const std::uint8_t*>(reply.constData()) + 2, n,
                                        plain.data(), n);
    int sum = 0;
    for (int i = 0; i < m; ++i)
        sum += plain[std::size_t(i)];
    reply[reply.size() - 2] = ostrevan::HexDigit((sum >> 4) & 0xF);
    reply[reply.size() - 1] = ostrevan::HexDigit(sum & 0xF);
    return reply;
}

// How a PLC fills the byte that should echo the request's sequence byte.
struct SequenceCase {
    const char* name;
    std::function<std::uint8_t(int n, std::uint8_t sent)> echo;
    int lateEvery;  // every so many requests the reply comes after the time-out (0: never)
};

class SequenceEcho : public ::testing::TestWithParam<SequenceCase> {};

// Whatever the PLC does with the byte, a reply that arrived is the driver's
// to judge unless the PLC is known to echo the byte: values come, none is
// another block's, and no block is ever reported as not answering.
TEST_P(SequenceEcho, APlcThatDoesNotEchoItIsPolledWithItsOwnValues)
{
    const SequenceCase& c = GetParam();
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--var", "D200:4", "--timeout-ms", "100", "--duration", "30",
             "--quiet"});
    fillBlocks(rig.line.plc());
    rig.line.setPlan([&](int n, const QByteArray& request) {
        Answer a;
        const std::uint8_t sent = std::uint8_t(request[34]);
        a.rewrite = [=](const QByteArray& reply) { return withSequenceEcho(reply, c.echo(n, sent)); };
        if (c.lateEvery && n % c.lateEvery == 0)
            a.delay = 170ms;
        return a;
    });
    int noReply = 0;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        expectStoredOwn(rig, x);
        noReply += x.noReply;
    };
    rig.run();
    ASSERT_GT(rig.rec.exchanges.size(), 100u);
    long long ok = 0, gaveUp = 0;
    for (const auto& x : rig.rec.exchanges) {
        ok += x.ok;
        gaveUp += x.gaveUp;
    }
    EXPECT_GT(ok, (long long)rig.rec.exchanges.size() * 3 / 4);
    if (!c.lateEvery) {
        EXPECT_EQ(noReply, 0);
        // Taken as they come, not after a wait for a reply that never comes:
        // at most the three refusals that disarm the check are dropped.
        EXPECT_LE(rig.session->loopCounters().staleReplies, 3);
        EXPECT_GT(rig.rec.exchanges.size(), 5000u);
        EXPECT_LE(gaveUp, 1) << "one give-up at most, while the echo check of a PLC that stopped echoing runs out";
    }
    for (int v = 0; v < 3 && !c.lateEvery; ++v)
        EXPECT_EQ(rig.session->stateOf(v).status.toStdString(), "ok") << "variable " << v;
    EXPECT_EQ(rig.words(100, 4), (std::vector<std::uint16_t>{2000, 2001, 2002, 2003}));
}

INSTANTIATE_TEST_SUITE_P(
    Plcs, SequenceEcho,
    ::testing::Values(SequenceCase{"zeros", [](int, std::uint8_t) { return std::uint8_t(0); }, 0},
                      SequenceCase{"constant", [](int, std::uint8_t) { return std::uint8_t(0x42); }, 0},
                      SequenceCase{"stops_echoing", [](int n, std::uint8_t s) { return n < 40 ? s : std::uint8_t(0); }, 0},
                      SequenceCase{"echoes_again", [](int n, std::uint8_t s) {
                                       return n < 40 || n > 80 ? s : std::uint8_t(0x42); }, 0},
                      // No sequence byte to go by: only the quiet wait after a
                      // time-out keeps a late reply from the next block.
                      SequenceCase{"constant_and_late", [](int, std::uint8_t) { return std::uint8_t(0x42); }, 7}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

// A PLC known to echo the byte answers a request late: its reply lands in
// the next exchange, is dropped there, and the exchange, when no right reply
// comes, is reported as having had replies to other requests, never as no reply.
TEST(SessionLoop, AReplyToAnotherRequestIsReportedAsSuchNeverAsNoReply)
{
    QTemporaryDir dir;
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--timeout-ms", "100", "--retry-limit", "0", "--cycles", "20",
             "--quiet"});
    QString error;
    ASSERT_TRUE(rig.trace.open(dir.filePath(QStringLiteral("trace.txt")), rig.clock.now(), &error));
    fillBlocks(rig.line.plc());
    // Request 10 is answered 150 ms late; request 11, sent meanwhile, gets
    // no answer of its own.
    rig.line.setPlan([](int n, const QByteArray&) {
        Answer a;
        if (n == 10)
            a.delay = 150ms;
        a.drop = n == 11;
        return a;
    });
    rig.run();
    ASSERT_GE(rig.rec.exchanges.size(), 12u);
    const host::SettledExchange& x = rig.rec.exchanges[10];
    EXPECT_EQ(x.otherReplies, 1);
    EXPECT_FALSE(x.ok);
    EXPECT_FALSE(x.noReply);
    EXPECT_EQ(x.status, 11) << host::statusText(x.status).toStdString();
    EXPECT_EQ(rig.session->loopCounters().staleReplies, 1);
    EXPECT_TRUE(rig.session->tally().summaryLine().contains(QStringLiteral("other_replies=1")))
        << rig.session->tally().summaryLine().toStdString();
    rig.trace.close();
    QFile f(dir.filePath(QStringLiteral("trace.txt")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("dropped a reply to another request")) << text.constData();
    EXPECT_TRUE(text.contains("replies came, but to other requests")) << text.constData();
    EXPECT_EQ(rig.words(0, 4), (std::vector<std::uint16_t>{1000, 1001, 1002, 1003}));
    EXPECT_EQ(rig.words(100, 4), (std::vector<std::uint16_t>{2000, 2001, 2002, 2003}));
}

// The line hands every request back before the PLC's answer, in both frame
// forms, reads and writes; some echoes are exactly as long as the answer.
struct EchoCase {
    const char* name;
    QStringList args;
    int echoPiece;
};

class RequestEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(RequestEcho, IsThrownAwayAndTheReplyBehindItTaken)
{
    const EchoCase& c = GetParam();
    QTemporaryDir dir;
    Rig rig(c.args + QStringList{"--timeout-ms", "100", "--cycles", "30", "--quiet", "--write", "D300=77"});
    QString error;
    ASSERT_TRUE(rig.trace.open(dir.filePath(QStringLiteral("trace.txt")), rig.clock.now(), &error));
    fillBlocks(rig.line.plc());
    host::VarRef m;
    ASSERT_TRUE(host::parseVarRef(QStringLiteral("M0:72"), &m, &error));
    for (int i = 0; i < 72; i += 3)
        rig.line.plc().setPoint(m.type, i, true);
    rig.line.setPlan([&](int, const QByteArray&) {
        Answer a;
        a.echo = true;
        a.echoPiece = c.echoPiece;
        return a;
    });
    EXPECT_EQ(rig.run(), 0);
    for (const auto& x : rig.rec.exchanges) {
        EXPECT_TRUE(x.ok) << host::statusText(x.status).toStdString();
        EXPECT_TRUE(x.echoed);
    }
    EXPECT_EQ(rig.session->loopCounters().echoes, (long long)rig.rec.exchanges.size());
    EXPECT_EQ(rig.line.plc().word(kD, 300), 77);
    EXPECT_EQ(rig.words(100, 3), (std::vector<std::uint16_t>{2000, 2001, 2002}));
    QString label, addr = QStringLiteral("0");
    QByteArray points;
    rig.api.GetRegisterData(&label, m.type, &addr, 0, &points, 72);
    ASSERT_EQ(points.size(), 72);
    for (int i = 0; i < 72 && c.args.contains(QStringLiteral("M0:72")); ++i)
        EXPECT_EQ(points.at(i) != 0, i % 3 == 0) << "M" << i;
    ASSERT_FALSE(rig.rec.results.empty());
    EXPECT_TRUE(rig.rec.results.front().ok()) << rig.rec.results.front().reason.toStdString();
    EXPECT_TRUE(rig.session->tally().lineEchoes());
    EXPECT_FALSE(rig.session->tally().echoesOnly()) << "the PLC answers behind the echo: its values are shown";
    rig.trace.close();
    QFile f(dir.filePath(QStringLiteral("trace.txt")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().count("the request came back as it was sent"), 1) << "said once";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RequestEcho,
    ::testing::Values(EchoCase{"dle_three_words", {"--var", "D100:3"}, 0},
                      EchoCase{"dle_three_words_in_pieces", {"--var", "D100:3"}, 7},
                      EchoCase{"dle_40_points", {"--var", "D100:3", "--var", "M0:40"}, 0},
                      EchoCase{"compact_72_points", {"--var", "D100:3", "--var", "M0:72", "--compact"}, 0},
                      EchoCase{"compact_in_pieces", {"--var", "D100:3", "--var", "M0:72", "--compact"}, 5}),
    [](const ::testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

QStringList inForm(QStringList args, bool compact)
{
    return compact ? args << QStringLiteral("--compact") : args;
}

// A loopback plug: only the host's own frames come back. After eight such
// exchanges the view says so instead of showing values.
TEST(SessionLoop, ALineThatOnlyEchoesIsShownAsSuchNotAsValues)
{
    for (const bool compact : {false, true}) {
        Rig rig(inForm({"--var", "D100:3", "--timeout-ms", "100", "--duration", "5", "--quiet"}, compact));
        fillBlocks(rig.line.plc());
        rig.line.setPlan([](int, const QByteArray&) {
            Answer a;
            a.echo = true;
            a.received = false;
            return a;
        });
        std::vector<bool> echoing;
        rig.rec.onExchange = [&](const host::SettledExchange& x) {
            EXPECT_TRUE(x.echoed);
            EXPECT_FALSE(x.ok);
            echoing.push_back(rig.session->tally().echoesOnly());
        };
        rig.run();
        ASSERT_GT(echoing.size(), 9u);
        EXPECT_FALSE(echoing[6]);
        EXPECT_TRUE(echoing[7]) << "the eighth exchange in a row";
        EXPECT_TRUE(rig.session->tally().summaryLine().contains(QStringLiteral(" echoes=")));

        host::LiveView json(host::LiveView::Json, 1000, QString());
        host::VarRef ref;
        QString error;
        ASSERT_TRUE(host::parseVarRef(QStringLiteral("D100:3"), &ref, &error));
        host::VarView v;
        v.ref = &ref;
        v.raw = QByteArray(6, '\x07');
        v.status = QStringLiteral("ok");
        testing::internal::CaptureStdout();
        json.show(rig.session->tally().stats(rig.clock.now()), {v}, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("\"line\":\"echoes\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"line_echoes\":true"), std::string::npos) << out;
        EXPECT_NE(out.find("\"status\":\"line echoes\""), std::string::npos) << out;
        EXPECT_NE(out.find("\"values\":null"), std::string::npos) << out;
    }
}

// The first device of a compact write frame: bytes 7 to 10, high byte first.
int compactWriteStart(const QByteArray& request)
{
    if (request.size() < 11 || std::uint8_t(request[2]) != 1)
        return -1;
    int start = 0;
    for (int i = 7; i <= 10; ++i)
        start = start << 8 | std::uint8_t(request[i]);
    return start;
}

// Bytes left on the line by one request must not answer the next: a PLC
// that sends its acknowledgement twice, and one whose acknowledgement comes
// after the time-out while the retries' acknowledgements follow.
struct StrayCase {
    const char* name;
    std::function<Answer(int start, int nthFrameOfIt)> answer;
};

class CompactStray : public ::testing::TestWithParam<StrayCase> {};

TEST_P(CompactStray, NoWriteIsReportedDoneThatThePlcDidNotTake)
{
    const StrayCase& c = GetParam();
    Rig rig({"--compact", "--timeout-ms", "100", "--write", "D10=1", "--write", "D20=2", "--write", "D30=3",
             "--duration", "20", "--quiet"});
    std::map<int, int> frames;
    std::set<int> taken;  // writes the PLC took and acknowledged
    rig.line.setPlan([&](int, const QByteArray& request) {
        const int start = compactWriteStart(request);
        Answer a = c.answer(start, ++frames[start]);
        if (a.received && a.replace.isEmpty())
            taken.insert(start);
        return a;
    });
    rig.run();
    std::vector<host::RequestResult> writes;
    for (const auto& r : rig.rec.results)
        if (r.isWrite())
            writes.push_back(r);  // not the reads again of the writes not taken
    ASSERT_EQ(writes.size(), 3u);
    for (const auto& r : writes) {
        const int start = r.notation.mid(1, 2).toInt();
        EXPECT_EQ(r.ok(), taken.count(start) == 1) << r.notation.toStdString() << ": " << r.reason.toStdString();
    }
}

// D10 acknowledged with `extra` at once after it; D20 and D30 refused (15)
// as often as they are sent.
std::function<Answer(int, int)> ackedWithThenRefused(QByteArray extra)
{
    return [extra](int start, int) {
        Answer a;
        if (start == 10)
            a.append = extra;
        else
            a.replace = QByteArray("\x15", 1);
        return a;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Plcs, CompactStray,
    ::testing::Values(
        StrayCase{"doubled_acknowledgement", ackedWithThenRefused(QByteArray("\x06", 1))},
        // D10's first acknowledgement comes after the time-out; D20 and D30
        // never reach the PLC.
        StrayCase{"late_acknowledgement",
                  [](int start, int nth) {
                      Answer a;
                      if (start == 10 && nth == 1)
                          a.delay = 150ms;
                      a.received = start == 10;
                      return a;
                  }},
        // The acknowledgement is the reply, the bytes after it stray.
        StrayCase{"acknowledgement_and_more", ackedWithThenRefused(QByteArray("\x06\x06\x00\x06", 4))}),
    [](const ::testing::TestParamInfo<StrayCase>& i) { return std::string(i.param.name); });

// A reply followed at once by more bytes, in one piece, is the reply, in
// both frame forms, for reads and writes: done on the first try.
TEST(SessionLoop, AReplyFollowedAtOnceByExtraBytesIsTheReply)
{
    for (const bool compact : {false, true}) {
        Rig rig(inForm({"--var", "D100:4", "--write", "D300=9", "--timeout-ms", "100", "--cycles", "20", "--quiet"},
                       compact));
        fillBlocks(rig.line.plc());
        // A compact read reply followed by more is no reply (below): only
        // the write's acknowledgement comes with extra bytes in that form.
        rig.line.setPlan([compact](int, const QByteArray& request) {
            Answer a;
            if (!compact || compactWriteStart(request) >= 0)
                a.append = QByteArray("\x06\x10\x02\x00", 4);
            return a;
        });
        EXPECT_EQ(rig.run(), 0) << (compact ? "compact" : "DLE");
        for (const auto& x : rig.rec.exchanges)
            EXPECT_TRUE(x.ok) << (compact ? "compact " : "DLE ") << host::statusText(x.status).toStdString();
        ASSERT_FALSE(rig.rec.results.empty());
        EXPECT_TRUE(rig.rec.results.front().ok()) << rig.rec.results.front().reason.toStdString();
        EXPECT_EQ(rig.words(100, 4), (std::vector<std::uint16_t>{2000, 2001, 2002, 2003}));
        EXPECT_EQ(rig.session->loopCounters().floods, 0);
    }
}

// A compact read reply that gained a byte on the line (doubled or
// inserted, anywhere) is as long as the host collects once the gained byte
// is in, and its one-byte sum passes 1 time in 256 with every later byte
// shifted: what arrives with the reply beyond its length makes it no reply.
// Small values, whose high bytes are 0 like those of every unit, are the
// hard case: a shift leaves the units' high bytes 0. These three make the
// reply with its length byte doubled pass its sum (0x10 + 0x10 + 0x40 +
// 0x50 + 0x50 = 0x100).
TEST(SessionLoop, ACompactReadReplyThatGainedAByteIsNotTaken)
{
    Rig rig({"--compact", "--var", "D0:3", "--timeout-ms", "100", "--retry-limit", "100", "--cycles", "40",
             "--quiet"});
    const std::vector<std::uint16_t> held = {0x40, 0x50, 0x50};
    for (int i = 0; i < 3; ++i)
        rig.line.plc().setWord(kD, i, held[std::size_t(i)]);
    int n = 0, clean = 0;
    rig.line.setPlan([&](int, const QByteArray&) {
        Answer a;
        const int at = n++ % 17;  // every position of the 16-byte reply, and none
        if (at < 16)
            a.rewrite = [at](QByteArray reply) { return reply.insert(at, reply[at]); };
        else
            ++clean;
        return a;
    });
    int good = 0;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (!x.ok)
            return;
        ++good;
        EXPECT_EQ(rig.words(0, 3), held) << "after exchange " << n;
    };
    rig.run();
    EXPECT_GT(clean, 0);
    EXPECT_EQ(good, clean) << "only the replies that gained nothing are taken";
}

// Bytes that follow a reply once it is whole, in a piece of their own,
// are no part of the next reply: waiting when the next request goes out
// (both forms), or arriving after it, before its reply (DLE frames, whose
// replies open with DLE STX; a compact reply has no mark to be told by).
TEST(SessionLoop, StrayBytesBeforeAReplyAreNotPartOfIt)
{
    for (const bool compact : {false, true}) {
        Rig rig(inForm({"--var", "D0:4", "--var", "D100:4", "--write", "D300=9", "--timeout-ms", "100", "--cycles",
                        "20", "--quiet"},
                       compact));
        fillBlocks(rig.line.plc());
        rig.line.setPlan([compact](int, const QByteArray& request) {
            Answer a;
            // Compact: after the write's acknowledgement only (bytes that come
            // with a compact read reply make it no reply: above).
            if (!compact || compactWriteStart(request) >= 0)
                a.more = QByteArray("\x06\x10\x02\x00\x10\x03", 6);  // a DLE STX of its own among them
            a.moreDelay = compact ? 0us : 500us;
            return a;
        });
        rig.rec.onExchange = [&](const host::SettledExchange& x) { expectStoredOwn(rig, x); };
        EXPECT_EQ(rig.run(), 0) << (compact ? "compact" : "DLE");
        long long failures = 0;
        for (const auto& x : rig.rec.exchanges)
            failures += !x.ok;
        EXPECT_EQ(failures, 0) << (compact ? "compact" : "DLE");
        ASSERT_FALSE(rig.rec.results.empty());
        EXPECT_TRUE(rig.rec.results.front().ok()) << rig.rec.results.front().reason.toStdString();
    }
}

// A compact reply that comes after the time-out, with nothing received
// before it: the quiet wait after the time-out throws it away, so it never
// passes for the next block's answer.
TEST(SessionLoop, ALateCompactReplyIsNeverTheNextBlocksAnswer)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--var", "D200:4", "--compact", "--timeout-ms", "100",
             "--duration", "30", "--quiet"});
    fillBlocks(rig.line.plc());
    rig.line.setPlan([](int n, const QByteArray&) {
        Answer a;
        if (n % 7 == 3)
            a.delay = 170ms;
        return a;
    });
    rig.rec.onExchange = [&](const host::SettledExchange& x) { expectStoredOwn(rig, x); };
    rig.run();
    ASSERT_GT(rig.rec.exchanges.size(), 300u);
    EXPECT_EQ(rig.words(200, 4), (std::vector<std::uint16_t>{3000, 3001, 3002, 3003}));
}

// A stream that never ends a reply: the buffer stops at the longest reply the
// request can have, the exchange ends as no reply, the trace keeps the ends.
TEST(SessionLoop, AFloodEndsTheExchangeAsNoReplyAndTheTraceKeepsItsEnds)
{
    QTemporaryDir dir;
    Rig rig({"--var", "D0:4", "--timeout-ms", "100", "--cycles", "10", "--quiet"});
    QString error;
    ASSERT_TRUE(rig.trace.open(dir.filePath(QStringLiteral("trace.txt")), rig.clock.now(), &error));
    fillBlocks(rig.line.plc());
    QByteArray flood;
    for (int i = 0; i < 250000; ++i)
        flood.append("\x10\x03\x30\x30", 4);  // a megabyte of what never completes a reply
    rig.line.setPlan([&](int n, const QByteArray&) {
        Answer a;
        if (n == 2)
            a.replace = flood;
        return a;
    });
    rig.run();
    EXPECT_EQ(rig.session->loopCounters().floods, 1);
    ASSERT_GE(rig.rec.exchanges.size(), 2u);
    EXPECT_TRUE(rig.rec.exchanges[1].noReply);
    EXPECT_EQ(rig.words(0, 4), (std::vector<std::uint16_t>{1000, 1001, 1002, 1003}));
    rig.trace.close();
    QFile f(dir.filePath(QStringLiteral("trace.txt")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_LT(text.size(), 16 * 1024) << "the trace keeps only the first and last bytes of a flood";
    EXPECT_TRUE(text.contains("62 bytes, more than the 61")) << "read no further than the bound";
    EXPECT_TRUE(text.contains("more than the 61 the longest reply has: 10 03 30 30")) << text.left(4000).constData();
}

TEST(SessionLoop, DurationIsAHardLimitEvenWhileWaitingForAReply)
{
    Rig rig({"--var", "D0:4", "--timeout-ms", "1000", "--duration", "2.5", "--quiet"});
    rig.line.setPlan([](int, const QByteArray&) {
        Answer a;
        a.drop = true;  // a silent PLC: every wait runs to its time-out
        return a;
    });
    rig.run();
    EXPECT_EQ(msBetween(rig.started, rig.clock.now()), 2500.0);
}

TEST(SessionLoop, PollMsSpacesThePassesAndServesWritesDuringTheWait)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--poll-ms", "100", "--duration", "2", "--quiet"});
    fillBlocks(rig.line.plc());
    std::vector<Clock::time_point> passStarts, writeSent;
    int blocksSent = 0;
    rig.line.setPlan([&](int, const QByteArray& request) {
        if (std::uint8_t(request[32]) == 0x14)
            writeSent.push_back(rig.clock.now());
        else if (blocksSent++ % 2 == 0)
            passStarts.push_back(rig.clock.now());
        return Answer();
    });
    // Halfway through the wait after the fifth pass, a write comes in.
    Clock::time_point injected;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (x.request.isCyclic() && blocksSent == 10) {
            host::WriteRef w;
            QString error;
            ASSERT_TRUE(host::parseWriteRef(QStringLiteral("D300=42"), &w, &error));
            rig.session->inbox().submit(tagged(w, 7));
            injected = rig.clock.now();
        }
    };
    rig.run();
    ASSERT_GE(passStarts.size(), 19u);
    for (std::size_t i = 1; i < passStarts.size(); ++i)
        EXPECT_GE(msBetween(passStarts[i - 1], passStarts[i]), 100.0) << "pass " << i;
    EXPECT_LE(passStarts.size(), 20u);
    ASSERT_EQ(writeSent.size(), 1u);
    EXPECT_LT(msBetween(injected, writeSent[0]), 10.0) << "served at once, not after the wait";
    ASSERT_FALSE(rig.rec.results.empty());
    EXPECT_EQ(rig.rec.results.back().request.tag, 7u);
    EXPECT_TRUE(rig.rec.results.back().ok());
    EXPECT_EQ(rig.line.plc().word(kD, 300), 42);
}

TEST(SessionLoop, AFailedOneShotReadGivesItsCause)
{
    // An observer keeps a host with nothing polled running: --duration ends it.
    Rig rig({"--once", "D300:2", "--timeout-ms", "100", "--duration", "5", "--quiet"});
    rig.line.setPlan([](int, const QByteArray&) {
        Answer a;
        a.drop = true;
        return a;
    });
    EXPECT_EQ(rig.run(), 1);
    ASSERT_EQ(rig.rec.results.size(), 1u);
    EXPECT_EQ(rig.rec.results[0].reason, host::statusText(43));
}

// SIGHUP reads the variable file again; a file that is not valid is refused
// and the old read list goes on.
TEST(SessionLoop, SighupRebuildsTheReadListAndABadFileKeepsTheOldOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vars.json"));
    auto writeFile = [&](const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    writeFile(R"({"variables": ["D0:4"]})");
    Rig rig({"--vars", path, "--duration", "3", "--quiet", "--block-words", "64"});
    fillBlocks(rig.line.plc());
    std::vector<int> startsPolled;
    int exchanges = 0;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (x.request.isCyclic())
            startsPolled.push_back(x.request.start);
        ++exchanges;
        if (exchanges == 100) {
            writeFile(R"({"variables": ["D100:4", "D200:4"]})");
            host::g_reloadRequested = 1;
        } else if (exchanges == 200) {
            writeFile(R"({"variables": ["D100:4", "Q7"]})");  // no such device
            host::g_reloadRequested = 1;
        }
    };
    rig.run();
    ASSERT_GT(startsPolled.size(), 300u);
    EXPECT_EQ(std::set<int>(startsPolled.begin(), startsPolled.begin() + 100), std::set<int>{0});
    EXPECT_EQ(std::set<int>(startsPolled.begin() + 101, startsPolled.end()), (std::set<int>{100, 200}));
    EXPECT_EQ(rig.words(200, 4), (std::vector<std::uint16_t>{3000, 3001, 3002, 3003}));
    EXPECT_EQ(rig.session->tally().blockCount(), 2);
}

// --- a station that does not answer -----------------------------------------

host::WriteRef writeOf(const char* text)
{
    host::WriteRef w;
    QString error;
    EXPECT_TRUE(host::parseWriteRef(QString::fromLatin1(text), &w, &error)) << error.toStdString();
    return w;
}

host::VarRef varOf(const char* text)
{
    host::VarRef v;
    QString error;
    EXPECT_TRUE(host::parseVarRef(QString::fromLatin1(text), &v, &error)) << error.toStdString();
    return v;
}

// The port's path may lead to another device once the line is back: a
// write handed in then goes out only after a good read, and the gateway is
// told that the line answers only then.
TEST(SessionLoop, AfterTheLineIsBackWritesWaitForTheFirstGoodRead)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--timeout-ms", "100", "--retry-limit", "2", "--duration", "10",
             "--quiet"});
    fillBlocks(rig.line.plc());
    Clock::time_point lostAt = Clock::time_point::max();
    rig.line.setPlan([&](int n, const QByteArray&) {
        if (n == 20) {
            rig.line.lose();
            lostAt = rig.clock.now();
        }
        return Answer();
    });
    bool handedIn = false;
    rig.line.setReplug([&] {
        if (rig.clock.now() - lostAt < 2500ms)
            return false;
        if (!handedIn)
            rig.session->inbox().submit(tagged(writeOf("D300=42"), 7));  // a write waiting as the line comes back
        handedIn = true;
        return true;
    });
    std::size_t backAt = 0;
    rig.rec.onLine = [&](bool lost) {
        if (!lost)
            backAt = rig.rec.exchanges.size();
    };
    rig.run();

    ASSERT_GT(backAt, 0u);
    std::size_t firstWrite = rig.rec.exchanges.size(), firstGoodRead = rig.rec.exchanges.size();
    for (std::size_t i = backAt; i < rig.rec.exchanges.size(); ++i) {
        const host::SettledExchange& x = rig.rec.exchanges[i];
        if (x.request.isWrite == 1 && firstWrite == rig.rec.exchanges.size())
            firstWrite = i;
        if (x.request.isCyclic() && x.ok && firstGoodRead == rig.rec.exchanges.size())
            firstGoodRead = i;
    }
    ASSERT_LT(firstWrite, rig.rec.exchanges.size()) << "the write was sent in the end";
    EXPECT_LT(firstGoodRead, firstWrite) << "a read answered on the line before the write went out";
    ASSERT_FALSE(rig.rec.results.empty());
    EXPECT_TRUE(rig.rec.results.back().ok());
    EXPECT_EQ(rig.line.plc().word(kD, 300), 42);
}

// A one-shot read the driver's full queue drops has no callback to come: it
// is refused at once, and the reads queued before it are served.
TEST(SessionLoop, AOneShotReadTheFullQueueDropsIsRefusedNotLeftOpen)
{
    Rig rig({"--var", "D0:4", "--timeout-ms", "100", "--duration", "60", "--quiet"});
    fillBlocks(rig.line.plc());
    constexpr int kReads = 1025;  // one more than the driver's one-shot queue takes
    bool handedIn = false;
    rig.rec.onExchange = [&](const host::SettledExchange&) {
        if (handedIn)
            return;
        handedIn = true;
        for (int i = 1; i <= kReads; ++i)
            rig.session->inbox().submit(host::Request::read(varOf("D1:1"), std::uint64_t(i)));
    };
    rig.run();

    std::map<unsigned long long, host::RequestResult> byTag;
    for (const host::RequestResult& r : rig.rec.results)
        byTag[r.request.tag] = r;
    ASSERT_EQ(byTag.size(), std::size_t(kReads));
    int done = 0;
    for (const auto& [tag, r] : byTag) {
        if (tag == kReads) {
            EXPECT_EQ(r.outcome, host::Outcome::QueueFull) << r.reason.toStdString();
        } else {
            done += r.ok();
        }
    }
    EXPECT_EQ(done, kReads - 1);
}

// Three blocks, the shortest in the middle. The PLC answers three passes, is
// dead for ten seconds, then answers again with new values.
TEST(StationProbe, ADeadStationIsPolledThroughItsShortestBlockUntilItAnswers)
{
    Rig rig({"--var", "D0:8", "--var", "D100:2", "--var", "D200:8", "--retry-limit", "2", "--timeout-ms", "300",
             "--duration", "20", "--quiet"});
    fillBlocks(rig.line.plc());
    const Clock::time_point deadUntil = rig.clock.now() + 10s;
    rig.line.setPlan([&](int n, const QByteArray&) {
        Answer a;
        a.drop = n > 9 && rig.clock.now() < deadUntil;
        return a;
    });
    enum Phase { Alive, Dead, Back } phase = Alive;
    std::vector<int> deadStarts, backStarts;  // cyclic blocks asked, while dead and after the first answer
    std::size_t resultsAtInjection = 0;
    long long exchangesAtInjection = -1, exchangesAtResults = -1;
    int okAfterBack = -1;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (phase == Alive && x.gaveUp) {
            phase = Dead;
            for (int v = 0; v < 3; ++v)
                EXPECT_EQ(rig.session->stateOf(v).status, host::statusText(41)) << "variable " << v;
            // New values while it is away: they must be read after it is back.
            for (int i = 0; i < 8; ++i) {
                rig.line.plc().setWord(kD, i, std::uint16_t(5000 + i));
                rig.line.plc().setWord(kD, 200 + i, std::uint16_t(7000 + i));
            }
            return;
        }
        if (phase == Dead && !x.ok) {
            deadStarts.push_back(x.request.start);
            if (deadStarts.size() == 5) {
                // Refused at once: neither waits for the PLC, nor shows in the image.
                resultsAtInjection = rig.rec.results.size();
                exchangesAtInjection = rig.session->tally().exchanges();
                rig.session->inbox().submit(tagged(writeOf("D310=42"), 7));
                rig.session->inbox().submit(host::Request::read(varOf("D100:2"), 8));
            }
            return;
        }
        if (phase == Dead && x.ok) {
            phase = Back;
            EXPECT_GE(x.at, deadUntil);
            EXPECT_EQ(x.request.start, 100) << "the first answer is the probe's";
            return;
        }
        if (phase == Back && x.request.isCyclic()) {
            backStarts.push_back(x.request.start);
            int ok = 0;
            for (int v = 0; v < 3; ++v)
                ok += rig.session->stateOf(v).status == QLatin1String("ok");
            if (ok == 3 && okAfterBack < 0)
                okAfterBack = int(backStarts.size());
        }
    };
    rig.rec.onResult = [&](const host::RequestResult&) {
        if (exchangesAtResults < 0 && rig.rec.results.size() == resultsAtInjection + 2)
            exchangesAtResults = rig.session->tally().exchanges();
    };
    EXPECT_EQ(rig.run(), 1);

    ASSERT_EQ(phase, Back);
    // About 10 s of 300 ms tries, every one of them the probe's.
    ASSERT_GT(deadStarts.size(), 25u);
    EXPECT_EQ(std::set<int>(deadStarts.begin(), deadStarts.end()), std::set<int>{100});
    // The whole list back at once, the probe just read polled last: every
    // value good again within one pass, the new values.
    ASSERT_GE(backStarts.size(), 3u);
    EXPECT_EQ(std::vector<int>(backStarts.begin(), backStarts.begin() + 3), (std::vector<int>{200, 0, 100}));
    EXPECT_EQ(okAfterBack, 2);
    EXPECT_EQ(rig.words(0, 2), (std::vector<std::uint16_t>{5000, 5001}));
    EXPECT_EQ(rig.words(200, 2), (std::vector<std::uint16_t>{7000, 7001}));

    ASSERT_GE(rig.rec.results.size(), resultsAtInjection + 2);
    EXPECT_EQ(exchangesAtResults, exchangesAtInjection) << "refused before the next exchange";
    for (std::size_t i = resultsAtInjection; i < resultsAtInjection + 2; ++i) {
        const host::RequestResult& r = rig.rec.results[i];
        EXPECT_EQ(r.outcome, host::Outcome::Refused) << r.notation.toStdString();
        EXPECT_EQ(r.reason.toStdString(), "the station does not answer");
    }
    EXPECT_EQ(rig.line.plc().word(kD, 310), 0);
    EXPECT_EQ(rig.words(310, 1), (std::vector<std::uint16_t>{0})) << "a refused write never reaches the image";
}

// --cycles counts passes of the full list: each round of the probe stands
// for a pass in which the station did not answer, so a run against a dead
// PLC ends after as many rounds, never answered, and none is timed.
TEST(StationProbe, CyclesAgainstADeadPlcCountProbeRoundsAsPassesNotAnswered)
{
    Rig rig({"--var", "D0:4", "--var", "D100:4", "--var", "D200:4", "--retry-limit", "2", "--timeout-ms", "300",
             "--cycles", "10", "--duration", "100", "--quiet"});
    rig.line.setPlan([](int, const QByteArray&) {
        Answer a;
        a.drop = true;
        return a;
    });
    EXPECT_EQ(rig.run(), 1);
    const host::StatsView st = rig.session->tally().stats(rig.clock.now());
    EXPECT_EQ(st.cycles, 10);
    EXPECT_EQ(st.cyclesAnswered, 0);
    // The first pass is cut short at its first give-up; nine rounds of the
    // probe follow: 10 x 3 tries of 300 ms, each failure but the last followed
    // by the 300 ms quiet line (a PLC not known to echo the sequence byte),
    // where 3 blocks would take 53.7 s.
    EXPECT_EQ(st.exchanges, 30);
    EXPECT_EQ(msBetween(rig.started, rig.clock.now()), 30 * 300.0 + 29 * 300.0);
    EXPECT_EQ(rig.session->tally().measuredPassS(), 0.0);
}

// A vars file with two stations' variables; multiStation on the command line.
class TwoStations : public ::testing::Test, protected VarsFileDir {};

constexpr int kCompactStationAt = 4;  // the station's byte in a compact request

TEST_F(TwoStations, OnlyTheDeadStationIsProbedTheOtherIsPolledOnAndServed)
{
    // Station 0: D0:2 and D50:2, station 3 between them, and D300:8 and D400:2.
    const QString path = write(R"({"variables": ["D0:2", "D50:2",
        {"address": "D10", "count": 2, "station": 3}, {"address": "D300", "count": 8, "station": 3},
        {"address": "D400", "count": 2, "station": 3}]})");
    Rig rig({"--vars", path, "--multi-station", "--compact", "--block-words", "64", "--retry-limit", "1",
             "--timeout-ms", "200", "--duration", "10", "--quiet"});
    fillBlocks(rig.line.plc());
    rig.line.setPlan([](int n, const QByteArray& request) {
        Answer a;
        a.drop = n > 5 && std::uint8_t(request[kCompactStationAt]) == 3;  // after a pass, station 3 is gone
        return a;
    });
    std::set<std::pair<int, int>> polled;  // (station, start) of every cyclic request
    std::vector<std::pair<int, int>> afterDown;
    bool down = false;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (x.request.isCyclic()) {
            polled.insert({x.request.station, x.request.start});
            if (down)
                afterDown.push_back({x.request.station, x.request.start});
        }
        if (x.gaveUp && !down) {
            down = true;
            EXPECT_EQ(x.station, 3);
            rig.session->inbox().submit(tagged(writeOf("D400=9"), 1));  // station 0 (the default)
        }
    };
    rig.run();
    // No block of station 0 reaches over station 3's D10: the image would
    // get station 0's D10 and D11.
    const std::set<std::pair<int, int>> blocks{{0, 0}, {0, 50}, {3, 10}, {3, 300}, {3, 400}};
    EXPECT_EQ(polled, blocks);
    ASSERT_GT(afterDown.size(), 30u);
    std::map<std::pair<int, int>, int> counts;
    for (const auto& p : afterDown)
        counts[p]++;
    // The probe, D10:2 (D400:2 is as short: the first of them), and station 0's blocks, in turn.
    EXPECT_EQ(counts.size(), 3u);
    for (const std::pair<int, int>& block : {std::pair<int, int>{0, 0}, {0, 50}, {3, 10}})
        EXPECT_GT(counts[block], 10) << "station " << block.first << " D" << block.second;
    EXPECT_EQ(rig.session->stateOf(0).status.toStdString(), "ok");
    EXPECT_EQ(rig.session->stateOf(1).status.toStdString(), "ok");
    // Station 3's other variables failed; its probe's, failed or being tried again.
    for (int v = 3; v < 5; ++v)
        EXPECT_EQ(rig.session->stateOf(v).status, host::statusText(41)) << "variable " << v;
    EXPECT_TRUE(rig.session->stateOf(2).status.startsWith(QLatin1String("NoReply"))
                || rig.session->stateOf(2).status.startsWith(QLatin1String("retrying")))
        << rig.session->stateOf(2).status.toStdString();
    // A request for station 0 is served; one for station 3 is refused at once.
    std::map<unsigned long long, host::RequestResult> byTag;
    for (const auto& r : rig.rec.results)
        byTag[r.request.tag] = r;
    EXPECT_TRUE(byTag[1].ok()) << byTag[1].reason.toStdString();
    EXPECT_EQ(rig.line.plc().word(kD, 400), 9);
}

// The image holds one value per device: a reloaded file that puts two
// stations at one device is refused, and the list polled before goes on.
TEST_F(TwoStations, AReloadThatPutsTwoStationsAtOneDeviceIsRefused)
{
    const QString path = write(R"({"variables": ["D0:4", {"address": "D100", "count": 4, "station": 3}]})");
    Rig rig({"--vars", path, "--multi-station", "--compact", "--duration", "3", "--quiet"});
    fillBlocks(rig.line.plc());
    std::vector<std::pair<int, int>> polled;
    rig.rec.onExchange = [&](const host::SettledExchange& x) {
        if (x.request.isCyclic())
            polled.push_back({x.request.station, x.request.start});
        if (polled.size() == 100) {
            write(R"({"variables": ["D0:4", {"address": "D2", "count": 4, "station": 3}]})");
            host::g_reloadRequested = 1;
        }
    };
    rig.run();
    ASSERT_GT(polled.size(), 300u);
    const std::set<std::pair<int, int>> before{{0, 0}, {3, 100}};
    const std::set<std::pair<int, int>> after(polled.begin() + 100, polled.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(rig.session->tally().blockCount(), 2);
}

}  // namespace

namespace {

// A bit of a word is written as the word's last good value with the bit
// changed; while the word has no good value, nothing is written.
TEST(WordBits, AreWrittenFromTheWordsLastGoodValue)
{
    struct Case {
        const char* name;
        bool firstReadLost;  // the word's first read is given up: it has no good value
        bool point;
        bool written;
        std::uint16_t after;
    };
    const Case cases[] = {
        {"set, the word read", false, true, true, 0x8421 | 0x0008},
        {"cleared, the word read", false, false, true, 0x8421 & ~0x0001},
        {"the word's read given up", true, true, false, 0x8421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({"--var", "D100:1", "--cycles", "6", "--quiet", "--retry-limit", "0", "--timeout-ms", "50"});
        rig.line.plc().setWord(kD, 100, 0x8421);
        rig.line.setPlan([&](int n, const QByteArray&) {
            Answer a;
            a.drop = c.firstReadLost && n == 1;
            return a;
        });
        host::Request q;
        q.kind = host::Request::Write;
        QString error;
        ASSERT_TRUE(host::parseVarRef(QStringLiteral("D100.%1").arg(c.point ? 3 : 0), &q.target, &error));
        q.values = {std::uint16_t(c.point ? 1 : 0)};
        rig.rec.onExchange = [&](const host::SettledExchange&) {
            if (rig.rec.exchanges.size() == 1)
                rig.session->inbox().submit(tagged(q, 9));
        };
        rig.run();
        const auto result = std::find_if(rig.rec.results.begin(), rig.rec.results.end(),
                                         [](const host::RequestResult& r) { return r.request.tag == 9; });
        ASSERT_NE(result, rig.rec.results.end());
        EXPECT_EQ(result->ok(), c.written) << result->reason.toStdString();
        if (!c.written) {
            EXPECT_TRUE(result->reason.contains(QLatin1String("no good value"))) << result->reason.toStdString();
        }
        EXPECT_EQ(rig.line.plc().word(kD, 100), c.after);
    }
}

}  // namespace
