// The ostrevan-plcsim program as a test script drives it: the listening
// line, the memory file, --exit-after, the dump, the write log, SIGTERM.
#include "SimTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>

using simtest::hex;
using simtest::kReadD100x5;
using simtest::kWriteD200x3;
using simtest::readFor;
using simtest::writeAll;

namespace {


class Program : public ::testing::Test {
protected:
    // Only builds a path inside the temporary directory; the test or the program has to create the
    // file.
    QString file(const char* name) const { return dir_.filePath(QLatin1String(name)); }

    // Starts the program and returns the path it listens on.
    QString start(QStringList args)
    {
        proc_.setProgram(QStringLiteral(PLCSIM_PATH));
        proc_.setArguments(args);
        proc_.start();
        EXPECT_TRUE(proc_.waitForStarted(5000));
        // The program prints its path on standard output, so waiting for that line also makes sure
        // the path exists before a client opens it.
        EXPECT_TRUE(proc_.waitForReadyRead(5000));
        const QString line = QString::fromLocal8Bit(proc_.readLine()).trimmed();
        const QString prefix = QStringLiteral("ostrevan-plcsim: listening on ");
        // ASSERT macros need a void function, so a wrong line is only recorded here; the test then
        // goes on and stops at its own check of the opened client.
        EXPECT_TRUE(line.startsWith(prefix)) << line.toStdString();
        return line.mid(prefix.size());
    }

    // Declared before proc_ and so destroyed after it: QProcess kills a program still running
    // before the directory it writes to is removed.
    QTemporaryDir dir_;
    QProcess proc_;
};

TEST_F(Program, ServesThenExitsWithDumpAndWriteLog)
{
    QFile memory(file("memory.json"));
    ASSERT_TRUE(memory.open(QIODevice::WriteOnly));
    memory.write(R"({"D100": [10, 20, 30, 40, 50]})");
    // Closing flushes the text to disk; the program started next must find the whole file.
    memory.close();

    // Two requests follow, one write and one read, so --exit-after 2 ends the program by itself
    // and lets it write its dump.
    const QString path = start({"--memory", file("memory.json"), "--exit-after", "2", "--seed", "42",
                                "--dump", file("dump.json"), "--write-log", file("writes.jsonl")});
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    const int client = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(writeAll(client, kWriteD200x3));
    EXPECT_EQ(readFor(client, 44, 3000).size(), 44);
    ASSERT_TRUE(writeAll(client, kReadD100x5));
    const QByteArray reply = readFor(client, 54, 3000);
    // The data start at byte 40, low byte first: 10 is 0A 00 and 50 is 32 00. Ten data bytes and
    // four closing bytes make up the 54.
    EXPECT_EQ(reply.mid(40, 10), hex("0A 00 14 00 1E 00 28 00 32 00"));
    ::close(client);

    // The output files are read only after the program has ended, when they are complete.
    ASSERT_TRUE(proc_.waitForFinished(5000));
    EXPECT_EQ(proc_.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(proc_.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("seed 42"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("requests 2 replies 2"))) << err.toStdString();

    QFile dump(file("dump.json"));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(dump.readAll()).object();
    EXPECT_EQ(root.value("counters").toObject().value("requests").toInt(), 2);
    EXPECT_EQ(root.value("counters").toObject().value("writesApplied").toInt(), 1);
    // The array starts at D0, so an index is also the device number.
    const QJsonArray d = root.value("memory").toObject().value("D0").toArray();
    EXPECT_EQ(d.at(100).toInt(), 10);
    EXPECT_EQ(d.at(200).toInt(), 0x1234);
    EXPECT_EQ(d.at(202).toInt(), 0x10FF);

    QFile log(file("writes.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Trimming first removes the final newline, which would otherwise give an empty last entry and
    // a count of 2.
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    // The read leaves no line: the log holds writes only.
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject w = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(w.value("type").toInt(), 11);
    EXPECT_EQ(w.value("device").toString(), QStringLiteral("D"));
    EXPECT_EQ(w.value("start").toInt(), 200);
    // 0x0010 and 0x10FF contain the byte 0x10, which is DLE in the framing; the log must hold the
    // plain values.
    EXPECT_EQ(w.value("values").toArray(), (QJsonArray{0x1234, 0x0010, 0x10FF}));
}

// The fault log tells a soak exactly what left the line and what should have.
TEST_F(Program, FaultLogHoldsTheReplyAsSentAndAsItWouldHaveBeen)
{
    // A rate of 1 corrupts every reply, so the single request is sure to leave a line in the log.
    const QString path = start({"--corrupt", "1", "--exit-after", "1", "--seed", "5", "--fault-log", file("faults.jsonl")});
    const int client = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(writeAll(client, kReadD100x5));
    const QByteArray got = readFor(client, 54, 3000);
    ::close(client);
    ASSERT_TRUE(proc_.waitForFinished(5000));
    EXPECT_EQ(proc_.exitCode(), 0);

    QFile log(file("faults.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject f = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(f.value("request").toInt(), 1);
    EXPECT_EQ(f.value("faults").toArray(), QJsonArray{"corrupt"});
    const QByteArray sent = QByteArray::fromHex(f.value("sent").toString().toLatin1());
    const QByteArray clean = QByteArray::fromHex(f.value("clean").toString().toLatin1());
    // The log must agree with what the client really received, not just with itself.
    EXPECT_EQ(sent, got);
    // Nothing stored at D100: the reply a fresh memory gives, by hand.
    EXPECT_EQ(clean, hex("10 02 00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00 00 00 1C 08 0A 08 00 00 00 00 00 00 00 00"
                         " 84 01 21 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 03 46 42"));
    const QJsonObject c = f.value("corrupt").toObject();
    const int at = c.value("at").toInt();
    // Checked with ASSERT because the value indexes both byte arrays below.
    ASSERT_TRUE(at >= 0 && at < 54);
    // char may be signed: without the quint8 cast a byte such as 0xFC would compare as -4 instead
    // of 252.
    EXPECT_EQ(c.value("from").toInt(), int(quint8(clean[at])));
    EXPECT_EQ(c.value("to").toInt(), int(quint8(sent[at])));
    QByteArray repaired = sent;
    // Putting back the one logged byte must give the clean reply, which proves that no other byte
    // was changed.
    repaired[at] = clean[at];
    EXPECT_EQ(repaired, clean);
}

// --animate with a range: every read of it sees new values (a poller's every
// pass); a range past the memory is refused before anything is served.
TEST_F(Program, AnimatedRangeChangesOnEveryRead)
{
    // The range is a first device and a count, so D0:10000 covers the D100 to D104 that are read.
    const QString path = start({"--animate", "D0:10000", "--exit-after", "2", "--seed", "1"});
    const int client = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(writeAll(client, kReadD100x5));
    const QByteArray first = readFor(client, 54, 3000);
    ASSERT_TRUE(writeAll(client, kReadD100x5));
    const QByteArray second = readFor(client, 54, 3000);
    ::close(client);
    // The words start at 0 and already read 1 here: the step comes before the reply is built, and
    // each read moves them by one.
    EXPECT_EQ(first.mid(40, 10), hex("01 00 01 00 01 00 01 00 01 00"));
    EXPECT_EQ(second.mid(40, 10), hex("02 00 02 00 02 00 02 00 02 00"));
    ASSERT_TRUE(proc_.waitForFinished(5000));
    EXPECT_EQ(proc_.exitCode(), 0);

    QProcess refused;
    // Run without start(), since no listening line is expected. D has 11136 words, so a count of
    // 20000 from D0 cannot fit.
    refused.start(QStringLiteral(PLCSIM_PATH), {"--animate=D0:20000"});
    ASSERT_TRUE(refused.waitForFinished(5000));
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_TRUE(refused.readAllStandardError().contains("--animate \"D0:20000\": runs past the end of D"));
}

TEST_F(Program, SigtermEndsItWithADump)
{
    // start() returns once the listening line is out, so the signal cannot reach a program that is
    // still starting up.
    start({"--dump", file("dump.json")});
    proc_.terminate();
    ASSERT_TRUE(proc_.waitForFinished(5000));
    // terminate() sends SIGTERM on Unix. A process killed by the signal itself would report
    // CrashExit, so NormalExit shows that the program handled it.
    EXPECT_EQ(proc_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc_.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(file("dump.json")));
}

TEST_F(Program, BadMemoryFileIsRefused)
{
    QFile memory(file("memory.json"));
    ASSERT_TRUE(memory.open(QIODevice::WriteOnly));
    memory.write(R"({"Q1": 1})");
    memory.close();
    // Bypasses start(), whose checks would fail: a refused file means no listening line.
    proc_.start(QStringLiteral(PLCSIM_PATH), {"--memory", file("memory.json")});
    ASSERT_TRUE(proc_.waitForFinished(5000));
    EXPECT_NE(proc_.exitCode(), 0);
}

}  // namespace
