// The simulator on a pseudo-terminal, as the host meets it: a client opens
// the printed path without configuring it, writes a request and reads the
// reply. The request holds 0x11 and 0x03 (XON and ^C), which a terminal
// not in raw mode would swallow.
#include "PlcSimulator.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace plcsim;
using simtest::hex;
using simtest::kReadD100x5;
using simtest::readFor;
using simtest::spaced;
using simtest::writeAll;

namespace {


class PtySimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        master_ = openPtyPair(&path_, &error);
        ASSERT_GE(master_, 0) << error.toStdString();
        sim_.setWord(11, 100, 0x0D0A);  // CR LF as data: no translation either way
        thread_ = std::thread([this] { sim_.serve(master_); });
    }
    void TearDown() override
    {
        sim_.stop();
        if (thread_.joinable())
            thread_.join();
        if (master_ >= 0)
            ::close(master_);
    }
    int openClient() const { return ::open(path_.toLocal8Bit().constData(), O_RDWR | O_NOCTTY); }

    PlcSimulator sim_{Options()};
    QString path_;
    int master_ = -1;
    std::thread thread_;
};

TEST_F(PtySimulator, RoundTripThroughTheSlavePath)
{
    EXPECT_TRUE(path_.startsWith(QStringLiteral("/dev/")));
    const int client = openClient();
    ASSERT_GE(client, 0);
    PlcSimulator reference{Options()};
    reference.setWord(11, 100, 0x0D0A);
    const QByteArray expected = reference.answer(kReadD100x5);

    ASSERT_TRUE(writeAll(client, kReadD100x5));
    EXPECT_EQ(spaced(readFor(client, expected.size(), 3000)), spaced(expected));
    ::close(client);
}

// The host may close the port and open it again; the simulator waits for it.
TEST_F(PtySimulator, ClientCanComeBack)
{
    for (int round = 0; round < 2; ++round) {
        const int client = openClient();
        ASSERT_GE(client, 0);
        ASSERT_TRUE(writeAll(client, kReadD100x5));
        EXPECT_EQ(readFor(client, 54, 3000).size(), 54) << "round " << round;
        ::close(client);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sim_.stats().replies, 2u);
}

TEST_F(PtySimulator, StopEndsServeWithoutAClient)
{
    sim_.stop();
    thread_.join();
    SUCCEED();
}

}  // namespace
