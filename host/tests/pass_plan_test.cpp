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
    int best;
};

// DLE sizes: a read request is 50 bytes (51 with a count or start byte 0x10),
// its reply 44 + 2 bytes a word (or a 16-point word of bits). Compact: 22 and
// 4 + 4 bytes a word.
const Choice kChoices[] = {
    // Apart: 2 x (50 + 64) = 228 bytes; one block D0:110 (blockWords >= 110)
    // is 50 + 264 = 314. Every value 10..109 gives 228: ties go up.
    {"far apart words stay apart", {"--var", "D0:10", "--var", "D100:10"}, 109, 109},
    // Close: one block D0:30 is 50 + 104 = 154 against 228: merged from 30 up.
    {"close words merge", {"--var", "D0:10", "--var", "D20:10"}, 114, 114},
    // The longest write, 112 words, keeps the choice from 109: of 112..114
    // (all 314 bytes) the largest.
    {"never below the longest write", {"--var", "D0:10", "--var", "D100:10", "--write", "D500=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,90,91,92,93,94,95,96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112"}, 114, 109},
    // A bit write is one point a frame: no floor.
    {"bit writes set no floor", {"--var", "D0:10", "--var", "D100:10", "--write", "M0=1,0,1"}, 109, 109},
    // Bits: M0:8 and M800:8 apart are 2 x (51 + 46) = 194 (one group is one
    // 16-point word: count field 0x10, doubled); together (808 points, 101
    // groups, 51 words) 50 + 44 + 102 = 196.
    {"bits: apart by two bytes", {"--var", "M0:8", "--var", "M800:8"}, 100, 100},
    // D0:10 and D40:10 in DLE frames: 228 apart, 50 + 144 = 194 merged.
    {"DLE frames merge the gap", {"--var", "D0:10", "--var", "D40:10"}, 114, 114},
    // The same in compact frames: 2 x (22 + 44) = 132 apart, 22 + 204 = 226 merged.
    {"compact frames keep it apart", {"--compact", "--var", "D0:10", "--var", "D40:10"}, 49, 49},
    // 200 words: 3 blocks below 100 words a block, 2 from 100 up (588 bytes).
    {"a long variable takes the fewest pieces", {"--var", "D0:200"}, 114, 114},
    // A number fixes it, whatever the best.
    {"a number fixes it", {"--var", "D0:10", "--var", "D100:10", "--block-words", "64"}, 64, 109},
};

class AutoChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(AutoChoice, TakesTheShortestPassOnTheWire)
{
    const Choice& c = GetParam();
    Config cfg;
    QString message;
    QStringList args = argv({"--plan"});
    for (const char* a : c.args)
        args << QString::fromUtf8(a);
    ASSERT_EQ(parseCommandLine(args, &cfg, &message), ParseOutcome::Run) << qPrintable(message);
    EXPECT_EQ(cfg.driver.blockWords, c.chosen);
    const BlockWordsChoice choice = chooseBlockWords(cfg.vars, frameForm(cfg.driver), longestWriteWords(cfg));
    EXPECT_EQ(choice.best, c.best);
}

INSTANTIATE_TEST_SUITE_P(Tables, AutoChoice, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<Choice>& i) { return "case" + std::to_string(i.index); });

TEST(AutoChoice, HandCountedBytes)
{
    const Config cfg = parsed({"--plan", "--var", "D0:10", "--var", "D100:10"});
    const BlockWordsChoice c = chooseBlockWords(cfg.vars, FrameForm::Dle, 1);
    EXPECT_EQ(c.bytes[109], 228);
    EXPECT_EQ(c.bytes[110], 314);
    EXPECT_EQ(c.bytes[114], 314);
    // Below 10 words the first variable is cut: D0:9 + D9:1 and D100:9 + D109:1
    // at 9, four exchanges: 4 x 50 + 2 x (44 + 18) + 2 x (44 + 2).
    EXPECT_EQ(c.bytes[9], 200 + 124 + 92);
}

// Screen writes go out in one frame each, so they set the floor too.
TEST(AutoChoice, ScreenWritesSetTheFloor)
{
    const Config cfg = parsed({"--simulate", "--var", "D0:10", "--var", "D100:10", "--screen-write", "D300:111",
                               "--screen-stop-after", "10"});
    EXPECT_EQ(longestWriteWords(cfg), 111);
    EXPECT_EQ(cfg.driver.blockWords, 114);
}

TEST(AutoChoice, FromTheVariableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vars.json"));
    auto withSetting = [&](const char* value) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(R"({"settings": {"blockWords": )") + value +
                R"(}, "variables": ["D0:10", "D100:10"]})");
        f.close();
        Config cfg;
        QString message;
        const ParseOutcome o = parseCommandLine(argv({"--plan", "--vars", path.toUtf8().constData()}), &cfg, &message);
        return std::make_pair(o == ParseOutcome::Run ? cfg.driver.blockWords : -1, message);
    };
    EXPECT_EQ(withSetting("\"auto\"").first, 109);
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
    EXPECT_EQ(cfg.driver.blockWords, 109);
    EXPECT_TRUE(cfg.driver.blockWordsAuto);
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

TEST(Plan, PrintsTheBlocksAndThePassForThreeValues)
{
    const Config cfg = parsed({"--plan", "--var", "D0:10", "--var", "D100:10", "--var", "D5:2", "--var", "M3:6"});
    EXPECT_EQ(planText(cfg).toStdString(),
              "Read blocks for blockWords 109 (auto: the shortest pass on the wire), DLE frames, 115200 8N1:\n"
              "  # block count                request B reply B variables\n"
              "  1 M0    2 groups (16 points)        51      46 M3:6\n"
              "  2 D0    10 words                    50      64 D0:10 D5:2\n"
              "  3 D100  10 words                    50      64 D100:10\n"
              "One pass: 3 exchanges, 151 + 174 = 325 bytes, 28.2 ms on the wire (the turnaround of each "
              "exchange comes on top; a run measures it).\n"
              "\n"
              "  blockWords                exchanges request B reply B pass B wire ms\n"
              "         109 auto, best             3       151     174    325    28.2\n"
              "          64 former default         3       151     174    325    28.2\n");

    const QJsonObject json = planJson(cfg);
    EXPECT_EQ(json.value(QLatin1String("blockWords")).toInt(), 109);
    EXPECT_TRUE(json.value(QLatin1String("auto")).toBool());
    const QJsonArray blocks = json.value(QLatin1String("blocks")).toArray();
    ASSERT_EQ(blocks.size(), 3);
    const QJsonObject d0 = blocks[1].toObject();
    EXPECT_EQ(d0.value(QLatin1String("address")).toString(), QStringLiteral("D0"));
    EXPECT_EQ(d0.value(QLatin1String("count")).toInt(), 10);
    EXPECT_EQ(d0.value(QLatin1String("variables")).toArray(), (QJsonArray{QStringLiteral("D0:10"), QStringLiteral("D5:2")}));
    EXPECT_EQ(d0.value(QLatin1String("replyBytes")).toInt(), 64);
    const QJsonObject pass = json.value(QLatin1String("pass")).toObject();
    EXPECT_EQ(pass.value(QLatin1String("bytes")).toInt(), 325);
    EXPECT_NEAR(pass.value(QLatin1String("wireMs")).toDouble(), 325 * 10 / 115.2, 1e-9);
    EXPECT_EQ(json.value(QLatin1String("compare")).toArray().size(), 2);
}

}  // namespace
