// Options and the variable file: defaults, precedence, and every kind of
// mistake refused with a message that names it (before anything is sent).
#include "CommandLineSupport.h"
#include "CommandLine.h"
#include "config/Settings.h"
#include "config/Validation.h"
#include "config/VariableFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace host;

namespace {

// The body is empty: write(), which the TEST_F bodies call to put a text into a file and get its
// path back, comes in through VarsFileDir. Protected inheritance is enough, because GoogleTest
// derives a class from the fixture for each TEST_F body. It also builds a new fixture object for
// each test.
class VarsFile : public ::testing::Test, protected VarsFileDir {};

// The list is taken by value, so the caller's stays as it was. The extra arguments go after the
// base ones in the order given, which matters where an option takes the argument that follows it.
QStringList withArgs(QStringList args, const std::vector<const char*>& more)
{
    for (const char* a : more)
        args << QString::fromUtf8(a);
    return args;
}

// The command line is the smallest that parses to Run: a line to talk on and one thing to read.
// Everything else checked here therefore comes from the defaults.
TEST(Settings, DefaultsAreTheDocumentedOnes)
{
    Config cfg;
    QString message;
    // ASSERT rather than EXPECT: after a refused parse the field checks below would say nothing
    // about the defaults, so the test stops here and prints the parser's message.
    ASSERT_EQ(parseCommandLine(argv({"--port", "/dev/ttyS0", "--var", "D100:5"}), &cfg, &message),
              ParseOutcome::Run) << qPrintable(message);
    EXPECT_EQ(cfg.serial.baud, 115200);
    EXPECT_EQ(cfg.serial.dataBits, 8);
    EXPECT_EQ(cfg.serial.parity, Parity::None);
    EXPECT_EQ(cfg.serial.stopBits, 1);
    EXPECT_EQ(cfg.serial.flow, FlowControl::None);
    // The timeout is asked of a function, not read from a field, because its default depends on
    // the rest of the configuration: 1000 ms on a serial port, 300 ms with --simulate (below), and
    // the value of --timeout-ms when that is given.
    EXPECT_EQ(effectiveTimeoutMs(cfg), 1000);
    // auto: for one short variable every value ties, and ties go to the largest.
    EXPECT_TRUE(cfg.driver.blockWordsAuto);
    EXPECT_EQ(cfg.driver.blockWords, 114);
    EXPECT_EQ(cfg.driver.retryLimit, 2);
    EXPECT_EQ(cfg.driver.defaultStation, 0);
    EXPECT_FALSE(cfg.driver.multiStation);
    EXPECT_EQ(cfg.driver.commMode, 2);
    EXPECT_FALSE(cfg.driver.useCompactFrame);
    EXPECT_EQ(cfg.driver.ownerTag, 1);
    EXPECT_EQ(cfg.driver.callbackArg, 0);

    // The simulated case needs a command line and a Config of its own, since --port and --simulate
    // refuse each other.
    Config sim;
    ASSERT_EQ(parseCommandLine(argv({"--simulate", "--var", "D100:5"}), &sim, &message), ParseOutcome::Run);
    EXPECT_EQ(effectiveTimeoutMs(sim), 300);
}

TEST(Settings, OptionsReachEveryField)
{
    // The line and driver options get values that differ from the defaults, so an option that
    // parsed but was not stored would show up. --data-bits is the exception: 8 is both its default
    // and the one value it accepts.
    Config cfg;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--port", "/dev/ttyUSB1", "--baud", "9600", "--data-bits", "8",
                                     "--parity", "even", "--stop-bits", "2", "--flow", "hardware",
                                     "--timeout-ms", "250", "--block-words", "16", "--retry-limit", "0",
                                     "--station", "3", "--multi-station", "--comm-mode", "1", "--compact",
                                     "--owner-tag", "9", "--callback-arg", "-4", "--var", "D1:2",
                                     "--var", "M0:8", "--write", "D5=7", "--once", "W0:1", "--cycles", "5",
                                     "--duration", "2.5", "--json", "--trace-file", "/tmp/t"}),
                               &cfg, &message),
              ParseOutcome::Run) << qPrintable(message);
    EXPECT_EQ(cfg.serial.port, QLatin1String("/dev/ttyUSB1"));
    EXPECT_EQ(cfg.serial.baud, 9600);
    EXPECT_EQ(cfg.serial.dataBits, 8);
    EXPECT_EQ(cfg.serial.parity, Parity::Even);
    EXPECT_EQ(cfg.serial.stopBits, 2);
    EXPECT_EQ(cfg.serial.flow, FlowControl::Hardware);
    // A timeout given by hand replaces the derived 1000 ms.
    EXPECT_EQ(effectiveTimeoutMs(cfg), 250);
    EXPECT_EQ(cfg.driver.blockWords, 16);
    // Zero is a valid retry limit, unlike zero for --block-words or --cycles; the lowest refused
    // value is -1.
    EXPECT_EQ(cfg.driver.retryLimit, 0);
    EXPECT_EQ(cfg.driver.defaultStation, 3);
    EXPECT_TRUE(cfg.driver.multiStation);
    EXPECT_EQ(cfg.driver.commMode, 1);
    EXPECT_TRUE(cfg.driver.useCompactFrame);
    EXPECT_EQ(cfg.driver.ownerTag, 9);
    // The value after the option starts with a dash and must still be taken as a number, not as
    // the next option.
    EXPECT_EQ(cfg.driver.callbackArg, -4);
    // --var may be repeated and each use adds to the list, so D1:2 and M0:8 make two entries.
    EXPECT_EQ(cfg.vars.size(), 2);
    EXPECT_EQ(cfg.writes.size(), 1);
    EXPECT_EQ(cfg.once.size(), 1);
    EXPECT_EQ(cfg.run.cycles, 5);
    EXPECT_DOUBLE_EQ(cfg.run.durationS, 2.5);
    EXPECT_EQ(cfg.run.output, OutputMode::Json);
    // Nothing else on the command line asks for a trace: --trace-file alone both switches it on
    // and names the file.
    EXPECT_TRUE(cfg.run.trace);
    EXPECT_EQ(cfg.run.traceFile, QLatin1String("/tmp/t"));
}

// --sim-animate alone is a flag; with ranges (after it or after "=") it names
// the devices that change on every read instead.
TEST(Settings, SimAnimateTakesRangesOrNothing)
{
    // clock is the expected plain flag, cfg.sim.animate; ranges is the expected list,
    // cfg.sim.animated, written as notations joined by spaces.
    struct Case { std::vector<const char*> args; bool clock; const char* ranges; };
    // The second row shows that a following option is not swallowed as ranges: --cycles stays an
    // option. The last row gives the option twice, once with "=" and once with a separate
    // argument: the ranges add up in order, and X0 without a count becomes X0:1.
    const Case cases[] = {
        {{"--sim-animate"}, true, ""},
        {{"--sim-animate", "--cycles", "2"}, true, ""},
        {{"--sim-animate", "D0:100,M0:8"}, false, "D0:100 M0:8"},
        {{"--sim-animate=W1A0:4", "--sim-animate", "X0"}, false, "W1A0:4 X0:1"},
    };
    for (const Case& c : cases) {
        const QStringList args = withArgs(argv({"--simulate", "--var", "D0"}), c.args);
        Config cfg;
        QString message;
        ASSERT_EQ(parseCommandLine(args, &cfg, &message), ParseOutcome::Run) << qPrintable(args.join(' ')) << ": "
                                                                            << qPrintable(message);
        // Ranges switch the plain flag off, so the two ways of animating do not run together.
        EXPECT_EQ(cfg.sim.animate, c.clock) << qPrintable(args.join(' '));
        // Comparing notations checks device, start and count in one string. With no ranges the
        // joined list is empty and matches the empty text of the first two rows.
        QStringList ranges;
        for (const VarRef& v : cfg.sim.animated)
            ranges << v.notation();
        EXPECT_EQ(ranges.join(' ').toStdString(), c.ranges) << qPrintable(args.join(' '));
    }
}

// The targets need not lie among the polled variables: D10:4 falls inside D0:40, but M8:8 is not
// polled at all and is accepted too.
TEST(Settings, ScreenOptionsReachTheirFields)
{
    Config cfg;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--simulate", "--var", "D0:40", "--screen-write", "D10:4",
                                     "--screen-write", "M8:8", "--screen-rate", "150", "--screen-stop-after", "2000",
                                     "--screen-read-ms", "3", "--settle-cycles", "2", "--report", "/tmp/r.json"}),
                               &cfg, &message),
              ParseOutcome::Run) << qPrintable(message);
    const ScreenSettings& s = cfg.screens;
    // The size is asserted first because the next two lines index the list. Targets keep the order
    // of their options.
    ASSERT_EQ(s.targets.size(), 2);
    EXPECT_EQ(s.targets[0].notation(), QLatin1String("D10:4"));
    EXPECT_EQ(s.targets[1].notation(), QLatin1String("M8:8"));
    EXPECT_DOUBLE_EQ(s.writesPerS, 150);
    EXPECT_EQ(s.stopAfter, 2000);
    EXPECT_EQ(s.readMs, 3);
    // This is accepted because --screen-stop-after is on the same command line; together with
    // --screen-write and without that option, --settle-cycles is refused.
    EXPECT_EQ(s.settleCycles, 2);
    EXPECT_EQ(s.reportFile, QLatin1String("/tmp/r.json"));
}

// messagePart is matched as a substring, so a case fixes the option, the offending value and the
// rule it names while the rest of the message may be reworded.
struct BadArgs {
    std::vector<const char*> args;
    const char* messagePart;
};

// Apart from the rows about a missing line or missing work, each command line is complete except
// for the mistake under test. Without its --simulate or --port and something to read or write, a
// row could be refused for that reason and never reach the check it is meant for.
TEST(Settings, BadOptionsAreRefusedByName)
{
    // Limits are tried just past their edge: 115 block words against 114, station 256 against 255,
    // -1 retries against 0. The bound on a screen write follows the block size: with --block-words
    // 64 a target of 65 words is refused, and with no block size given the limit is 114, so D0:115
    // is refused.
    const BadArgs cases[] = {
        {{"--port", "/dev/ttyS0"}, "nothing to do"},
        {{"--var", "D100"}, "no line: give --port"},
        {{"--port", "/dev/ttyS0", "--simulate", "--var", "D1"}, "exclude each other"},
        {{"--simulate", "--var", "D1", "--baud", "0"}, "--baud \"0\": must be a whole number 1 to 4000000"},
        {{"--simulate", "--var", "D1", "--baud", "fast"}, "--baud \"fast\""},
        {{"--simulate", "--var", "D1", "--block-words", "115"}, "--block-words \"115\": must be a whole number 1 to 114"},
        {{"--simulate", "--var", "D1", "--block-words", "0"}, "--block-words \"0\""},
        {{"--simulate", "--var", "D1", "--retry-limit", "-1"}, "--retry-limit \"-1\""},
        {{"--simulate", "--var", "D1", "--station", "256"}, "--station \"256\""},
        {{"--simulate", "--var", "D1", "--stop-bits", "3"}, "--stop-bits \"3\""},
        // Both frame forms carry bytes of every value: 7 bits would cut them.
        {{"--simulate", "--var", "D1", "--data-bits", "7"},
         "--data-bits \"7\": must be 8: both frame forms are binary"},
        {{"--port", "/dev/ttyS0", "--var", "D1", "--data-bits", "5"}, "--data-bits \"5\": must be 8"},
        {{"--simulate", "--var", "D1", "--parity", "evenish"}, "--parity \"evenish\""},
        {{"--simulate", "--var", "D1", "--flow", "maybe"}, "--flow \"maybe\""},
        {{"--simulate", "--var", "D1", "--timeout-ms", "0"}, "--timeout-ms \"0\""},
        {{"--simulate", "--var", "D1", "--bogus"}, "bogus"},
        {{"--simulate", "--var", "D1", "stray"}, "unexpected argument \"stray\""},
        {{"--simulate", "--var", "Q1"}, "--var \"Q1\": unknown device"},
        {{"--simulate", "--once", "D1:0"}, "--once D1:0: count must be at least 1"},
        {{"--simulate", "--write", "X1=1"}, "--write \"X1=1\": X devices are inputs"},
        {{"--simulate", "--write", "D1=70000"}, "word value \"70000\""},
        {{"--simulate", "--var", "D1", "--json", "--quiet"}, "--json and --quiet exclude each other"},
        {{"--port", "/dev/ttyS0", "--var", "D1", "--sim-drop", "0.5"}, "--sim-drop needs --simulate"},
        {{"--simulate", "--var", "D1", "--sim-drop", "1.5"}, "--sim-drop \"1.5\": must be a probability"},
        {{"--simulate", "--var", "D1", "--sim-animate", "Q0:5"}, "--sim-animate \"Q0\": unknown device"},
        {{"--simulate", "--var", "D1", "--sim-animate=D0:0"}, "--sim-animate D0:0: count must be at least 1"},
        {{"--port", "/dev/ttyS0", "--var", "D1", "--sim-animate", "D0"}, "--sim-animate needs --simulate"},
        {{"--simulate", "--var", "D1", "--duration", "-1"}, "--duration \"-1\""},
        {{"--simulate", "--var", "D1", "--cycles", "0"}, "--cycles \"0\""},
        {{"--simulate", "--var", "D1", "--vars", "/nonexistent/vars.json"}, "/nonexistent/vars.json: cannot read"},
        {{"--simulate", "--write", "D5=1", "--screen-write", "D1:2"}, "need polled variables"},
        {{"--simulate", "--var", "D1", "--screen-write", "X0:1"}, "--screen-write X0:1: X devices are inputs"},
        {{"--simulate", "--var", "D1", "--block-words", "64", "--screen-write", "D0:65"},
         "--screen-write D0:65: at most 64 words"},
        {{"--simulate", "--var", "D1", "--screen-write", "D0:115"}, "--screen-write D0:115: at most 114 words"},
        {{"--simulate", "--var", "D1", "--block-words", "fast"}, "--block-words \"fast\": must be a whole number 1 to 114 or auto"},
        {{"--simulate", "--var", "D1", "--screen-write", "D0:2", "--screen-rate", "0"}, "--screen-rate \"0\""},
        {{"--simulate", "--var", "D1", "--screen-stop-after", "5"}, "--screen-stop-after needs --screen-write"},
        {{"--simulate", "--var", "D1", "--screen-write", "D0:2", "--settle-cycles", "2"},
         "--settle-cycles with --screen-write needs --screen-stop-after"},
    };
    for (const BadArgs& c : cases) {
        // Config and message are new for each row, so nothing a refused parse has already stored
        // can affect the next row or make its message match.
        Config cfg;
        QString message;
        // The list starts with the program's name, as QCoreApplication::arguments() does, and the
        // options follow it.
        QStringList args{QStringLiteral("ostrevan-host")};
        for (const char* a : c.args)
            args << QString::fromUtf8(a);
        // EXPECT lets the loop go on after a failure, so one run reports every row that is wrong;
        // the joined arguments tell which row it was.
        EXPECT_EQ(parseCommandLine(args, &cfg, &message), ParseOutcome::Error) << qPrintable(args.join(' '));
        EXPECT_TRUE(message.contains(QLatin1String(c.messagePart)))
            << qPrintable(args.join(' ')) << " gave: " << qPrintable(message);
    }
}

// A DLE-framed request has no station field: a station other than 0, or
// multiStation, is worth a word unless the frames are compact.
TEST(Settings, StationsWithDleFramesAreWarnedOf)
{
    // A null warning means that the configuration must give none at all, not just none of a
    // certain wording.
    struct Case { std::vector<const char*> args; const char* warning; };
    // Station 0 given by hand counts the same as the default and is not worth a warning. The last
    // row repeats both causes with --compact, and both warnings must go.
    const Case cases[] = {
        {{}, nullptr},
        {{"--station", "0"}, nullptr},
        {{"--station", "3"}, "station 3 (--station, defaultStation) is not sent: DLE-framed requests carry no station"},
        {{"--multi-station"}, "multiStation: the variables' stations are not sent: DLE-framed requests carry no station"},
        {{"--compact", "--station", "3", "--multi-station"}, nullptr},
    };
    for (const Case& c : cases) {
        const QStringList args = withArgs(argv({"--simulate", "--var", "D1"}), c.args);
        Config cfg;
        QString message;
        // Each of these configurations still parses to Run: a station that is not sent is reported
        // by configWarnings() from the finished Config, not refused by the parser.
        ASSERT_EQ(parseCommandLine(args, &cfg, &message), ParseOutcome::Run) << qPrintable(message);
        const QStringList warnings = configWarnings(cfg);
        if (!c.warning) {
            EXPECT_TRUE(warnings.isEmpty()) << qPrintable(args.join(' ')) << ": " << qPrintable(warnings.join('\n'));
            // The warning list is empty here, so the code below, which reads its first element,
            // must not be reached.
            continue;
        }
        // Exactly one warning is expected, and the assertion also guards the index on the next
        // line.
        ASSERT_EQ(warnings.size(), 1) << qPrintable(args.join(' ')) << ": " << qPrintable(warnings.join('\n'));
        EXPECT_TRUE(warnings[0].contains(QLatin1String(c.warning))) << qPrintable(warnings[0]);
    }
}

// The size of a character paces the embedded simulator and sizes the wait
// for a reply: parity and a second stop bit each add one.
TEST(Settings, CharacterSizeCountsParityAndStopBits)
{
    // A character is one start bit, the data bits, the parity bit if there is one, and the stop
    // bits. With the default 8 data bits, no parity and one stop bit make 1 + 8 + 0 + 1 = 10; odd
    // parity and two stop bits make 1 + 8 + 1 + 2 = 12.
    struct Case { Parity parity; int stopBits; int bits; };
    const Case cases[] = {{Parity::None, 1, 10}, {Parity::Even, 1, 11}, {Parity::Odd, 2, 12}, {Parity::None, 2, 11}};
    for (const Case& c : cases) {
        SerialSettings s;
        s.parity = c.parity;
        s.stopBits = c.stopBits;
        EXPECT_EQ(bitsPerChar(s), c.bits) << qPrintable(lineSummary(s));
    }
}

TEST(Settings, HelpIsNotAnError)
{
    // The help text names the program, which only an application object knows.
    int argc = 1;
    // QCoreApplication takes argc by reference and argv as writable strings, and both must stay
    // valid as long as the object exists. They are declared before it in the same scope, so they
    // are destroyed after it.
    char name[] = "ostrevan-host";
    char* args[] = {name, nullptr};
    QCoreApplication app(argc, args);
    Config cfg;
    QString message;
    EXPECT_EQ(parseCommandLine(argv({"--help"}), &cfg, &message), ParseOutcome::Help);
    // For Help and Version the message parameter carries the text to print, not an error.
    EXPECT_TRUE(message.contains(QLatin1String("--simulate")));
    // Information options win over everything else on the line, even mistakes.
    EXPECT_EQ(parseCommandLine(argv({"-h", "--baud", "0"}), &cfg, &message), ParseOutcome::Help);
    EXPECT_EQ(parseCommandLine(argv({"--version"}), &cfg, &message), ParseOutcome::Version);
    // OSTREVAN_VERSION is a string literal that the compiler joins with its neighbours. The
    // newline belongs to the message.
    EXPECT_EQ(message, QStringLiteral("ostrevan-host " OSTREVAN_VERSION "\n"));
    // Q1 is an unknown device and no line is given, yet the request to list the ports still wins.
    EXPECT_EQ(parseCommandLine(argv({"--list-ports", "--var", "Q1"}), &cfg, &message), ParseOutcome::ListPorts);
}

// The README's defaults table is the option table's, word for word, and every
// option the README's option table names exists (and the reverse).
TEST(OptionTable, ReadmeAgreesWithIt)
{
    // The path is built from the source directory fixed at compile time, so the test finds the
    // file whatever directory it is run from.
    QFile f(QStringLiteral(OSTREVAN_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString readme = QString::fromUtf8(f.readAll());
    // The begin marker includes its newline and the end marker has none before it. The text
    // between them thus starts at the first row and ends with the last row's newline, which
    // defaultsTableMarkdown() must produce as well.
    const QString begin = QStringLiteral("<!-- defaults table: begin -->\n");
    const QString end = QStringLiteral("<!-- defaults table: end -->");
    const int from = readme.indexOf(begin);
    const int to = readme.indexOf(end);
    // indexOf() gives -1 for a missing marker, and the end must come after the begin; otherwise
    // the position and length below would make no sense.
    ASSERT_TRUE(from >= 0 && to > from) << "README.md: the defaults table's markers are missing";
    // The length leaves out the begin marker, which is 31 characters long: with from at 100 and to
    // at 500, the text taken is 369 characters from 131, ending right before the end marker. Both
    // sides become std::string so that GoogleTest prints a readable difference.
    EXPECT_EQ(readme.mid(from + begin.size(), to - from - begin.size()).toStdString(),
              defaultsTableMarkdown().toStdString())
        << "README.md's defaults table differs from the option table (host/config/Options.cpp, host/mqtt/MqttOptions.cpp); it should read:\n"
        << defaultsTableMarkdown().toStdString();

    // The option table of the README: the rows between its header and the next blank line.
    const int header = readme.indexOf(QStringLiteral("| Option | Meaning |"));
    ASSERT_GE(header, 0);
    const int stop = readme.indexOf(QStringLiteral("\n\n"), header);
    const QString options = readme.mid(header, stop - header);
    QSet<QString> documented;
    // This finds an option that opens a code span. The capture leaves out the backquote and mid(2)
    // drops the two dashes, so "`--port" is stored as "port", the form OptionInfo::name uses.
    QRegularExpression word(QStringLiteral("`(--[a-z0-9-]+)"));
    for (auto it = word.globalMatch(options); it.hasNext();)
        documented.insert(it.next().captured(1).mid(2));
    // This adds names that stand second in a list, such as "--help" in "-h, --help", which the
    // first pattern misses because no backquote precedes them. The set absorbs a name found by
    // both.
    QRegularExpression more(QStringLiteral(", (--[a-z0-9-]+)"));
    for (auto it = more.globalMatch(options); it.hasNext();)
        documented.insert(it.next().captured(1).mid(2));
    QSet<QString> known;
    for (const OptionInfo& o : optionTable())
        known.insert(o.name);
    // The comparison runs both ways: this loop catches options the README still names after they
    // are gone or renamed, the next one catches options nobody documented. Only --help may be left
    // out of the README.
    for (const QString& name : documented)
        EXPECT_TRUE(known.contains(name)) << "README.md names --" << qPrintable(name) << ", which the host does not know";
    for (const QString& name : known)
        EXPECT_TRUE(documented.contains(name) || name == QLatin1String("help"))
            << "--" << qPrintable(name) << " is missing from README.md's option table";
}

// Each default the table shows is the value a fresh Config holds, so the help
// cannot promise what the program does not do.
TEST(OptionTable, DefaultsShownAreTheConfigsOwn)
{
    for (const OptionInfo& o : optionTable()) {
        // Only options flagged this way show the bare value as their default; for the others the
        // text and the Config's value are not compared. The check on the full stop below applies
        // to every option.
        if (o.defaultIsValue) {
            EXPECT_EQ(o.defaultText.toStdString(), o.configValue.toStdString()) << "--" << qPrintable(o.name);
        }
        EXPECT_TRUE(o.help.endsWith(QLatin1Char('.'))) << "--" << qPrintable(o.name);
    }
}

// Variables and writes each mix the short string form with the object form in one list, so both
// must be read side by side and keep their order.
TEST_F(VarsFile, ReadsVariablesWritesOnceAndSettings)
{
    const QString path = write(R"({
      "settings": {"port": "/dev/ttyUSB0", "baud": 9600, "parity": "odd", "blockWords": 8,
                   "retryLimit": 4, "defaultStation": 1, "multiStation": true, "commMode": 2,
                   "useCompactFrame": false, "ownerTag": 5, "callbackArg": 77, "timeoutMs": 400},
      "variables": ["D100:5", {"address": "W1A0", "count": 2, "label": "status", "format": "hex"},
                    {"address": "M0", "count": 16, "station": 1}],
      "writes": ["M5=1", {"address": "D200", "values": [1234, "0x10", -1], "station": 2}],
      "once": [{"address": "D300", "count": 4, "label": "recipe", "station": 3}]
    })");
    Config cfg;
    QString message;
    // The file's port is enough to satisfy the need for a line. The byte array made by toUtf8()
    // lives until the end of this full statement; its pointer must not be kept in a variable and
    // used in a later one.
    ASSERT_EQ(parseCommandLine(argv({"--vars", path.toUtf8().constData()}), &cfg, &message), ParseOutcome::Run)
        << qPrintable(message);
    EXPECT_EQ(cfg.serial.port, QLatin1String("/dev/ttyUSB0"));
    EXPECT_EQ(cfg.serial.baud, 9600);
    EXPECT_EQ(cfg.serial.parity, Parity::Odd);
    EXPECT_EQ(cfg.driver.blockWords, 8);
    EXPECT_EQ(cfg.driver.retryLimit, 4);
    EXPECT_EQ(cfg.driver.defaultStation, 1);
    // The stations 2 and 3 further down depend on this setting: an entry for a station other than
    // the default one is refused without it.
    EXPECT_TRUE(cfg.driver.multiStation);
    EXPECT_EQ(cfg.driver.ownerTag, 5);
    EXPECT_EQ(cfg.driver.callbackArg, 77);
    EXPECT_EQ(effectiveTimeoutMs(cfg), 400);
    ASSERT_EQ(cfg.vars.size(), 3);
    EXPECT_EQ(cfg.vars[1].label, QLatin1String("status"));
    EXPECT_EQ(cfg.vars[1].format, ValueFormat::Hex);
    // W addresses are hexadecimal: "W1A0" starts at 0x1A0, which is 416.
    EXPECT_EQ(cfg.vars[1].start, 0x1A0);
    ASSERT_EQ(cfg.writes.size(), 2);
    EXPECT_EQ(cfg.writes[1].target.station, 2);
    // Values may be numbers or strings, and the string "0x10" is read as hexadecimal 16. A
    // negative number is stored as its 16-bit two's complement, so -1 becomes 0xFFFF. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(std::vector<std::uint16_t>(cfg.writes[1].values.begin(), cfg.writes[1].values.end()),
              (std::vector<std::uint16_t>{1234, 16, 0xFFFF}));
    ASSERT_EQ(cfg.once.size(), 1);
    EXPECT_EQ(cfg.once[0].station, 3);
    EXPECT_EQ(cfg.once[0].label, QLatin1String("recipe"));
}

TEST_F(VarsFile, CommandLineWinsOverTheFile)
{
    // Single settings and lists follow different rules: a setting on the command line replaces the
    // file's, here 16 for 8, while variables from both places are kept. The baud rate, which only
    // the file gives, must survive.
    const QString path = write(R"({"settings": {"port": "/dev/ttyUSB0", "blockWords": 8, "baud": 9600},
                                  "variables": ["D1"]})");
    Config cfg;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--vars", path.toUtf8().constData(), "--block-words", "16", "--var", "D2"}),
                               &cfg, &message),
              ParseOutcome::Run) << qPrintable(message);
    EXPECT_EQ(cfg.driver.blockWords, 16);
    EXPECT_EQ(cfg.serial.baud, 9600);
    EXPECT_EQ(cfg.vars.size(), 2);  // the file's and the option's
}

// The file read again (SIGHUP) takes only its variables, but its settings,
// the gateway's among them, are still checked by the whole table, and never
// reach the running ones.
TEST_F(VarsFile, ReadAgainByTheWholeTable)
{
    const QString path = write(R"({"settings": {"port": "/dev/ttyS0", "mqtt": "mqtt://127.0.0.1:1883", "mqttQos": 1},
                                  "variables": ["D1"]})");
    Config cfg;
    // The gateway's settings live outside Config, in an object of their own that this
    // four-argument form of parseCommandLine() fills from the same file.
    mqtt::MqttSettings gateway;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--vars", path.toUtf8().constData()}), &cfg, &gateway, &message),
              ParseOutcome::Run) << qPrintable(message);
    EXPECT_EQ(gateway.url, QLatin1String("mqtt://127.0.0.1:1883"));
    EXPECT_EQ(gateway.qos, 1);

    // A null refusal marks the text that must be accepted. That row also changes mqttQos and baud,
    // which gives the two checks after the loop something to detect.
    struct Case { const char* json; const char* refusal; };
    const Case cases[] = {
        {R"({"settings": {"mqttQos": 0, "baud": 9600}, "variables": ["D1", "D2"]})", nullptr},
        {R"({"settings": {"mqttQos": 5}, "variables": ["D1"]})", "settings.mqttQos: must be a whole number 0 to 1"},
        {R"({"settings": {"mqttPrefixes": "x"}, "variables": ["D1"]})", "settings.mqttPrefixes: unknown key"},
    };
    for (const Case& c : cases) {
        Config fresh;
        QString error;
        // The new text is passed in directly, without rewriting the file. From the first parse
        // only the path and cfg.fileSettings are handed on; fresh starts empty, so the two
        // variables expected below come from this text alone and are not added to the D1 in cfg.
        const bool read = parseVarsJson(QByteArray(c.json), path, cfg.fileSettings, &fresh, &error);
        if (!c.refusal) {
            EXPECT_TRUE(read) << c.json << " gave: " << qPrintable(error);
            EXPECT_EQ(fresh.vars.size(), 2);
        } else {
            EXPECT_FALSE(read) << c.json;
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << c.json << " gave: " << qPrintable(error);
        }
    }
    // The accepted row asked for QoS 0 and 9600 baud. The running values must still be 1, from the
    // first parse, and 115200, the default.
    EXPECT_EQ(gateway.qos, 1);
    EXPECT_EQ(cfg.serial.baud, 115200);
}

// Options win over the file: --simulate over the file's port, while a --port
// beside --simulate stays refused.
TEST_F(VarsFile, SimulateWinsOverTheFilesPort)
{
    const QString path = write(R"({"settings": {"port": "/dev/ttyUSB0"}, "variables": ["D1"]})");
    Config cfg;
    QString message;
    ASSERT_EQ(parseCommandLine(argv({"--vars", path.toUtf8().constData(), "--simulate"}), &cfg, &message),
              ParseOutcome::Run) << qPrintable(message);
    EXPECT_TRUE(cfg.sim.enabled);
    // The file's port is cleared, not merely ignored, so code that looks at the port sees none
    // while simulating.
    EXPECT_TRUE(cfg.serial.port.isEmpty()) << qPrintable(cfg.serial.port);

    // Here both options come from the command line, so neither outranks the other. The message
    // must name the port given there, /dev/ttyS1, and not the file's.
    Config both;
    EXPECT_EQ(parseCommandLine(argv({"--vars", path.toUtf8().constData(), "--simulate", "--port", "/dev/ttyS1"}),
                               &both, &message),
              ParseOutcome::Error);
    EXPECT_TRUE(message.contains(QLatin1String("--port /dev/ttyS1 and --simulate exclude each other")))
        << qPrintable(message);
}

// json is the whole text of the file, broken or not; messagePart is looked for as a substring, as
// in BadArgs.
struct BadFile {
    const char* json;
    const char* messagePart;
};

TEST_F(VarsFile, BadFilesAreRefusedByName)
{
    const BadFile cases[] = {
        {"{\n  \"variables\": [\"D1\",\n", "vars.json: line 3"},
        {"[]", "top level: must be an object"},
        {R"({"variable": ["D1"]})", "variable: unknown key"},
        {R"({"variables": 5})", "variables: must be a list"},
        {R"({"settings": [], "variables": ["D1"]})", "settings: must be an object"},
        {R"({"settings": {"blockWord": 8}, "variables": ["D1"]})", "settings.blockWord: unknown key"},
        {R"({"settings": {"blockWords": 8.5}, "variables": ["D1"]})", "settings.blockWords: must be a whole number 1 to 114"},
        {R"({"settings": {"blockWords": "8"}, "variables": ["D1"]})", "settings.blockWords: must be a whole number"},
        {R"({"settings": {"multiStation": 1}, "variables": ["D1"]})", "settings.multiStation: must be true or false"},
        {R"({"settings": {"parity": "x"}, "variables": ["D1"]})", "settings.parity: \"x\""},
        {R"({"settings": {"dataBits": 7}, "variables": ["D1"]})", "settings.dataBits: must be 8: both frame forms are binary"},
        {R"({"settings": {"port": 7}, "variables": ["D1"]})", "settings.port: must be a string"},
        {R"({"variables": ["D100:5", "Q1"]})", "variables[1]: \"Q1\": unknown device"},
        {R"({"variables": [{"count": 5}]})", "variables[0]: \"address\" missing"},
        {R"({"variables": [{"address": "D100", "count": 0}]})", "variables[0].count: must be a whole number 1 to"},
        {R"({"variables": [{"address": "D100", "colour": "red"}]})", "variables[0].colour: unknown key"},
        {R"({"variables": [{"address": "D100", "format": "roman"}]})", "variables[0].format: \"roman\""},
        {R"({"variables": [{"address": "Z5", "count": 6}]})", "variables[0]: Z5:6: runs past the end"},
        {R"({"variables": [7]})", "variables[0]: must be a string like"},
        {R"({"writes": [{"address": "D100"}]})", "writes[0]: \"values\" missing"},
        {R"({"writes": [{"address": "D100", "values": [1.5]}]})", "writes[0].values: each value must be"},
        {R"({"writes": [{"address": "M1", "values": [2]}]})", "writes[0]: \"M1=2\": bit value \"2\""},
        {R"({"writes": [{"address": "D1", "values": [1], "station": 3}]})", "write D1:1: station 3 needs multiStation"},
        {R"({"once": [{"address": "D1", "station": 300}]})", "once[0].station: must be a whole number 0 to 255"},
        // Without multiStation every request goes to the default station:
        // another station's values would appear under the wrong name.
        {R"({"variables": [{"address": "D1", "station": 3}]})", "variable D1:1: station 3 needs multiStation"},
        // A key given twice is refused like an unknown one, wherever it is.
        {R"({"variables": ["D1"], "variables": ["D2"]})", "vars.json: variables: the key appears twice"},
        {R"({"settings": {"baud": 9600, "parity": "odd", "baud": 19200}, "variables": ["D1"]})",
         "vars.json: settings.baud: the key appears twice"},
        {R"({"variables": ["D1", {"address": "D2", "count": 2, "label": "a,b", "count": 3}]})",
         "vars.json: variables[1].count: the key appears twice"},
        {R"({"writes": [{"address": "D1", "values": [1]}, {"address": "D2", "values": [2], "values": [3]}]})",
         "vars.json: writes[1].values: the key appears twice"},
        {"", "vars.json: the file is empty"},
        {" \n\t\n", "vars.json: the file is empty"},
    };
    for (const BadFile& c : cases) {
        const QString path = write(c.json);
        Config cfg;
        QString message;
        // The port is given here so that a file without one is not refused for lacking a line,
        // which would hide the mistake under test.
        EXPECT_EQ(parseCommandLine(argv({"--vars", path.toUtf8().constData(), "--port", "/dev/ttyS0"}), &cfg, &message),
                  ParseOutcome::Error) << c.json;
        EXPECT_TRUE(message.contains(QLatin1String(c.messagePart))) << c.json << " gave: " << qPrintable(message);
    }
}

// The driver's image holds one value per device, whatever the station: two
// stations' variables at one device would show each other's values.
TEST_F(VarsFile, TwoStationsAtOneDeviceAreRefused)
{
    struct Case {
        const char* entries;  // the file's sections after "settings"
        const char* refusal;  // nullptr: accepted
    };
    // An entry without a station belongs to station 0. D100:4 covers D100 to D103 and D102:2
    // covers D102 to D103, so they share those two; D104:2 starts one past the end and is
    // accepted. X addresses are hexadecimal: X3, X9 and X1F fall into the groups X0 to X7, X8 to
    // XF and X18 to X1F, which do not meet. Entries of the same station may overlap freely.
    const Case cases[] = {
        {R"("variables": ["D100:4", {"address": "D102", "count": 2, "station": 3}])",
         "variable D100:4 of station 0 and variable D102:2 of station 3 share D102 to D103"},
        {R"("variables": [{"address": "D100", "count": 4, "station": 3}, "D103"])", "share D103:"},
        // Bit devices are read in whole 8-point groups.
        {R"("variables": ["M3", {"address": "M5", "station": 2}])", "share M0 to M7"},
        {R"("variables": ["X3", {"address": "X9", "station": 2}, "X1F"])", nullptr},
        {R"("variables": ["D100:4", {"address": "D104", "count": 2, "station": 3}])", nullptr},
        {R"("variables": [{"address": "D100", "count": 4, "station": 3}, {"address": "D102", "station": 3}])", nullptr},
        {R"("variables": [{"address": "D100", "station": 0}, "D100"])", nullptr},
        // Writes and one-shot reads store there too.
        {R"("variables": ["D200:2"], "writes": [{"address": "D201", "values": [1], "station": 2}])",
         "variable D200:2 of station 0 and write D201:1 of station 2 share D201"},
        {R"("variables": ["D300:2"], "once": [{"address": "D298", "count": 4, "station": 3}])",
         "one-shot read D298:4 of station 3 and variable D300:2 of station 0 share D300 to D301"},
        // A write stores only its own points, and two writes show nothing.
        {R"("variables": ["M3"], "writes": [{"address": "M5", "values": [1], "station": 2}])", nullptr},
        {R"("writes": [{"address": "D1", "values": [1], "station": 2}, {"address": "D1", "values": [2], "station": 3}])",
         nullptr},
    };
    for (const Case& c : cases) {
        // multiStation has to be on, or the entries for stations 2 and 3 would be refused for
        // needing it before any overlap mattered. The sum starts with a QByteArray because two
        // plain literals cannot be added.
        const QByteArray json = QByteArray(R"({"settings": {"multiStation": true}, )") + c.entries + "}";
        const QString path = write(json.constData());
        Config cfg;
        QString message;
        const ParseOutcome outcome =
            parseCommandLine(argv({"--vars", path.toUtf8().constData(), "--port", "/dev/ttyS0"}), &cfg, &message);
        if (!c.refusal) {
            EXPECT_EQ(outcome, ParseOutcome::Run) << c.entries << " gave: " << qPrintable(message);
            continue;
        }
        EXPECT_EQ(outcome, ParseOutcome::Error) << c.entries;
        EXPECT_TRUE(message.contains(QLatin1String(c.refusal))) << c.entries << " gave: " << qPrintable(message);
        // Besides naming the two entries and the devices they share, the refusal must state the
        // rule behind it, since each entry is valid on its own.
        EXPECT_TRUE(message.contains(QLatin1String("one value per device whatever the station"))) << qPrintable(message);
    }
}

}  // namespace
