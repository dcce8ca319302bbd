// --block-words auto on small tables of variables whose best value is worked
// out by hand from the frame sizes, and what --plan prints for one of them.
#include "CommandLineSupport.h"
#include "plan/PassPlan.h"
#include "CommandLine.h"
#include "config/Settings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace host;

namespace {

Config parsed(std::initializer_list<const char*> args)
{
    Config cfg;
    QString message;
    EXPECT_EQ(parseCommandLine(argv(args), &cfg, &message), ParseOutcome::Run) << qPrintable(message);
    return cfg;
}

struct Choice {
    const char* name;
    std::vector<const char*> args;
    int chosen;
};

// ComInfo.blockWords with auto cuts writes and one-shot reads, not the read
// list: the most one frame holds, in whole values of the widest 32- or 64-bit
// value, never below the longest write.
const Choice kChoices[] = {
    {"no typed value: the most a frame holds", {"--var", "D0:10", "--var", "D100:10"}, 114},
    {"u32 values: 114 is whole pairs", {"--var", "D0:3:u32"}, 114},
    {"f64 values: whole fours", {"--var", "D0:1:f64", "--var", "D10:2:f32"}, 112},
    {"an f64 write", {"--var", "D0:10", "--write", "D100:f64=1.5"}, 112},
    {"an f64 one-shot read", {"--var", "D0:10", "--once", "D100:2:f64"}, 112},
    {"a short text does not count", {"--var", "D0:3:ascii", "--var", "D10:1:u32"}, 114},
    // A text is one value: 113 words of it go out in one piece, f64 or not.
    {"a long text wins over whole f64 values", {"--var", "D0:226:ascii", "--var", "D200:1:f64"}, 113},
    {"bit writes set no floor", {"--var", "D0:10", "--write", "M0=1,0,1"}, 114},
    {"a number fixes it", {"--var", "D0:1:f64", "--block-words", "64"}, 64},
};

class AutoBlockWords : public ::testing::TestWithParam<Choice> {};

TEST_P(AutoBlockWords, WholeValuesInAsFewPiecesAsCanBe)
{
    const Choice& c = GetParam();
    Config cfg;
    QString message;
    QStringList args = argv({"--plan"});
    for (const char* a : c.args)
        args << QString::fromUtf8(a);
    ASSERT_EQ(parseCommandLine(args, &cfg, &message), ParseOutcome::Run) << qPrintable(message);
    EXPECT_EQ(cfg.driver.blockWords, c.chosen);
}

INSTANTIATE_TEST_SUITE_P(Tables, AutoBlockWords, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<Choice>& i) { return "case" + std::to_string(i.index); });

// A screen write goes out in one frame, so the longest one wins over whole
// f64 values when no multiple of four holds it.
TEST(AutoBlockWords, TheLongestScreenWriteWins)
{
    const Config fits = parsed({"--simulate", "--var", "D0:1:f64", "--screen-write", "D300:111",
                                "--screen-stop-after", "10"});
    EXPECT_EQ(longestWriteWords(fits), 111);
    EXPECT_EQ(fits.driver.blockWords, 112);
    const Config over = parsed({"--simulate", "--var", "D0:1:f64", "--screen-write", "D300:113",
                                "--screen-stop-after", "10"});
    EXPECT_EQ(over.driver.blockWords, 113);
}

TEST(AutoBlockWords, FromTheVariableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vars.json"));
    auto withSetting = [&](const char* value) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(R"({"settings": {"blockWords": )") + value +
                R"(}, "variables": ["D0:10", "D100:1:f64"]})");
        f.close();
        Config cfg;
        QString message;
        const ParseOutcome o = parseCommandLine(argv({"--plan", "--vars", path.toUtf8().constData()}), &cfg, &message);
        return std::make_pair(o == ParseOutcome::Run ? cfg.driver.blockWords : -1, message);
    };
    EXPECT_EQ(withSetting("\"auto\"").first, 112);
    EXPECT_EQ(withSetting("32").first, 32);
    EXPECT_EQ(withSetting("\"32\"").first, -1);
    EXPECT_TRUE(withSetting("\"fast\"").second.contains(QLatin1String("settings.blockWords")));

    // The command line wins over the file both ways.
    withSetting("32");
    Config cfg;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--plan", "--vars", path.toUtf8().constData(), "--block-words", "auto"}), &cfg,
                               &message),
              ParseOutcome::Run);
    EXPECT_EQ(cfg.driver.blockWords, 112);
    EXPECT_TRUE(cfg.driver.blockWordsAuto);
    EXPECT_EQ(readBlockCap(cfg.driver), kMaxBlockWords);
}

// The driver's uniform merge, kept as the figure --plan compares with.
TEST(BestUniformBlockWords, HandCountedBytes)
{
    const Config cfg = parsed({"--plan", "--var", "D0:10", "--var", "D100:10"});
    const UniformChoice c = bestUniformBlockWords(cfg.vars, FrameForm::Dle);
    // Apart: 2 x (50 + 64) = 228 bytes; one block D0:110 (blockWords >= 110)
    // is 50 + 264 = 314. Every value 10..109 gives 228: ties go up.
    EXPECT_EQ(c.best, 109);
    EXPECT_EQ(c.bytes[109], 228);
    EXPECT_EQ(c.bytes[110], 314);
    EXPECT_EQ(c.bytes[114], 314);
    // Below 10 words the first variable is cut: D0:9 + D9:1 and D100:9 + D109:1
    // at 9, four exchanges: 4 x 50 + 2 x (44 + 18) + 2 x (44 + 2).
    EXPECT_EQ(c.bytes[9], 200 + 124 + 92);
    // The optimum at the largest cap keeps them apart too.
    EXPECT_EQ(passCost(cfg.vars, kMaxBlockWords, FrameForm::Dle).bytes(), 228);
}

TEST(Plan, NeedsVariablesButNoLine)
{
    Config cfg;
    QString message;
    EXPECT_EQ(parseCommandLine(argv({"--plan", "--var", "D0:10"}), &cfg, &message), ParseOutcome::Run)
        << qPrintable(message);
    Config writesOnly;
    EXPECT_EQ(parseCommandLine(argv({"--plan", "--write", "D0=1"}), &writesOnly, &message), ParseOutcome::Error);
    EXPECT_TRUE(message.contains(QLatin1String("--plan"))) << qPrintable(message);
}

// D0:10 and D60:10 cost 6 bytes more as one block (a 50-word gap is more
// than a new frame's 94 bytes), but only blockWords >= 100 keeps D200:100 in
// one frame: no uniform value reads both as cheaply as the optimum.
TEST(Plan, PrintsTheBlocksAndThePassBesideTheUniformMerge)
{
    const Config cfg = parsed({"--plan", "--var", "D0:10", "--var", "D60:10", "--var", "D200:100", "--var", "M3:6"});
    EXPECT_EQ(planText(cfg).toStdString(),
              "Read blocks of the cheapest plan, at most 114 words or 8-point groups a block (auto: the frame "
              "layout's optimum), DLE frames, 115200 8N1:\n"
              "  # block count                request B reply B variables\n"
              "  1 M0    2 groups (16 points)        51      46 M3:6\n"
              "  2 D0    10 words                    50      64 D0:10\n"
              "  3 D60   10 words                    50      64 D60:10\n"
              "  4 D200  100 words                   50     244 D200:100\n"
              "One pass: 4 exchanges, 201 + 418 = 619 bytes, 53.7 ms on the wire (the turnaround of each "
              "exchange comes on top; a run measures it).\n"
              "Writes and one-shot reads go out in pieces of at most blockWords 114 words (auto).\n"
              "\n"
              "  blockWords plan           exchanges request B reply B pass B wire ms\n"
              "         114 auto, optimum          4       201     418    619    53.7\n"
              "         114 best uniform           3       151     474    625    54.3\n"
              "          64 former default         5       251     462    713    61.9\n");

    const QJsonObject json = planJson(cfg);
    EXPECT_EQ(json.value(QLatin1String("blockWords")).toInt(), 114);
    EXPECT_EQ(json.value(QLatin1String("readCap")).toInt(), 114);
    EXPECT_TRUE(json.value(QLatin1String("auto")).toBool());
    EXPECT_EQ(json.value(QLatin1String("bestBlockWords")).toInt(), 114);
    const QJsonArray blocks = json.value(QLatin1String("blocks")).toArray();
    ASSERT_EQ(blocks.size(), 4);
    const QJsonObject d0 = blocks[1].toObject();
    EXPECT_EQ(d0.value(QLatin1String("address")).toString(), QStringLiteral("D0"));
    EXPECT_EQ(d0.value(QLatin1String("count")).toInt(), 10);
    EXPECT_EQ(d0.value(QLatin1String("variables")).toArray(), (QJsonArray{QStringLiteral("D0:10")}));
    EXPECT_EQ(d0.value(QLatin1String("replyBytes")).toInt(), 64);
    const QJsonObject pass = json.value(QLatin1String("pass")).toObject();
    EXPECT_EQ(pass.value(QLatin1String("bytes")).toInt(), 619);
    EXPECT_NEAR(pass.value(QLatin1String("wireMs")).toDouble(), 619 * 10 / 115.2, 1e-9);
    EXPECT_EQ(json.value(QLatin1String("optimum")).toObject().value(QLatin1String("bytes")).toInt(), 619);
    const QJsonArray compare = json.value(QLatin1String("compare")).toArray();
    ASSERT_EQ(compare.size(), 3);
    EXPECT_EQ(compare[1].toObject().value(QLatin1String("plan")).toString(), QStringLiteral("uniform"));
    EXPECT_EQ(compare[1].toObject().value(QLatin1String("bytes")).toInt(), 625);
}

// A given cap plans to it; the optimum is shown beside it.
TEST(Plan, AGivenCapBesideTheOptimum)
{
    const Config cfg = parsed({"--plan", "--block-words", "50", "--var", "D200:100"});
    const QJsonObject json = planJson(cfg);
    EXPECT_EQ(json.value(QLatin1String("readCap")).toInt(), 50);
    EXPECT_EQ(json.value(QLatin1String("pass")).toObject().value(QLatin1String("exchanges")).toInt(), 2);
    EXPECT_EQ(json.value(QLatin1String("optimum")).toObject().value(QLatin1String("bytes")).toInt(), 294);
    QStringList roles;
    for (const QJsonValue& r : json.value(QLatin1String("compare")).toArray())
        roles << r.toObject().value(QLatin1String("role")).toString();
    EXPECT_EQ(roles, (QStringList{QStringLiteral("given"), QStringLiteral("optimum"),
                                  QStringLiteral("best uniform"), QStringLiteral("former default")}));
}

}  // namespace
