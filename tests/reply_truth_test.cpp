// A reply is taken as the answer only when it is one: a byte lost, gained or
// doubled on the line keeps a DLE-framed reply's sum right but shifts every
// byte after it, a 2-wire line hands the request itself back, and a late
// read reply can arrive while a write is pending. None of them may put a
// value in the image that the PLC does not hold, or acknowledge a write.
#include "support/CompactPeer.h"
#include "support/LoopFixture.h"

#include <functional>
#include <string>
#include <vector>

using namespace ostrevan;

namespace {

// One fault of the line, applied to the reply's bytes at one position.
struct Mutation {
    const char* name;
    std::function<QByteArray(QByteArray, int)> apply;
};

const std::vector<Mutation>& mutations()
{
    static const std::vector<Mutation> all = {
        {"lose", [](QByteArray r, int i) { return r.remove(i, 1); }},
        {"duplicate", [](QByteArray r, int i) { return r.insert(i, r[i]); }},
        {"insert 00", [](QByteArray r, int i) { return r.insert(i, '\0'); }},
        {"insert 10", [](QByteArray r, int i) { return r.insert(i, '\x10'); }},
        {"insert 55", [](QByteArray r, int i) { return r.insert(i, '\x55'); }},
    };
    return all;
}

struct Memory {
    const char* name;
    int type;
    const char* addr;
    int count;  // words, or 8-point groups (the host's variables count points)
    std::vector<int> values;  // words, or one byte of 8 points a group
};

// Words and points as a PLC holds them: plain values, and values full of
// 0x10 bytes that travel doubled.
const std::vector<Memory>& memories()
{
    static const std::vector<Memory> all = {
        {"D100 plain", 11, "100", 8, {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107}},
        {"D100 with 0x10 bytes", 11, "100", 5, {0x1010, 0x0010, 0x1000, 0x2710, 0x1003}},
        {"M0 points", 2, "0", 4, {0x10, 0xA5, 0x03, 0x10}},
    };
    return all;
}

class ReplyTruth : public Loop {
protected:
    CompactPeer peer{&plc};

    void load(const Memory& m)
    {
        const int code = m.type == 11 ? 0xA8 : 0x90;
        for (int k = 0; k < m.count; ++k) {
            if (m.type == 11)
                plc.words[code][100 + k] = std::uint16_t(m.values[std::size_t(k)]);
            else
                for (int b = 0; b < 8; ++b)
                    plc.points[code][8 * k + b] = (m.values[std::size_t(k)] >> b) & 1;
        }
    }

    // What the image holds for the memory's devices, in the memory's units.
    std::vector<int> imageOf(const Memory& m)
    {
        if (m.type == 11)
            return words(m.addr, m.count);
        const QByteArray points = read(m.type, m.addr, 8 * m.count);
        std::vector<int> out(std::size_t(m.count), 0);
        for (int p = 0; p < points.size(); ++p)
            out[std::size_t(p / 8)] |= (points[p] & 1) << (p % 8);
        return out;
    }

    void clearImage(const Memory& m)
    {
        PlcVar v;
        v.type = m.type;
        v.start = 0;
        v.count = m.type == 11 ? 200 : 8 * m.count;
        v.data = QByteArray(m.type == 11 ? 400 : v.count, '\0');
        driver.image.WriteLocalRegister(v);
    }

    // The pending request answered with `reply` as a host would settle it:
    // fed whole to length completion, and timed out when it never completes;
    // a request of known length settles with that many bytes, or times out.
    int settleAsHost(const ComPacket& request, QByteArray reply)
    {
        if (request.replyLen == -1) {
            if (::DataCom(&reply, reply.size())->result != kSuccess) {
                QByteArray nothing;
                return ::DataCom(&nothing, 0)->result;
            }
            return ::DataCom(&reply, reply.size())->result;
        }
        if (reply.size() < request.replyLen) {
            QByteArray nothing;
            return ::DataCom(&nothing, 0)->result;
        }
        reply.truncate(request.replyLen);
        return ::DataCom(&reply, request.replyLen)->result;
    }

    QByteArray answer(const ComPacket& request)
    {
        return info.useCompactFrame ? peer.readReply(request.frame) : plc.answer(request.frame);
    }

    // Every mutation at every position of the memory's reply: accepted only
    // with the PLC's own values, and the image untouched otherwise.
    void everyPositionOf(const Memory& m)
    {
        info.retryLimit = 1000000;
        load(m);
        ASSERT_EQ(poll({{m.type, m.addr, m.type == 11 ? m.count : 8 * m.count}}), 1);
        int accepted = 0, cases = 0;
        for (const Mutation& mutation : mutations()) {
            ComPacket* request = ::ComCommunication();
            ASSERT_NE(request, nullptr);
            const int positions = answer(*request).size();
            for (int i = 0; i < positions; ++i) {
                clearImage(m);
                request = ::ComCommunication();
                const QByteArray reply = mutation.apply(answer(*request), i);
                const int status = settleAsHost(*request, reply);
                ++cases;
                const std::vector<int> shown = imageOf(m);
                if (status == kSuccess) {
                    ++accepted;
                    EXPECT_EQ(shown, m.values) << m.name << ": " << mutation.name << " at " << i
                                               << " was accepted with other values";
                } else {
                    EXPECT_EQ(shown, std::vector<int>(std::size_t(m.count), 0))
                        << m.name << ": " << mutation.name << " at " << i << " failed but changed the image";
                }
            }
        }
        RecordProperty("accepted", accepted);
        RecordProperty("cases", cases);
        // A good reply still gets through afterwards.
        clearImage(m);
        EXPECT_EQ(exchangeAny(), Named{kSuccess});
        EXPECT_EQ(imageOf(m), m.values);
    }

    Named exchangeAny()
    {
        ComPacket* request = ::ComCommunication();
        if (!request)
            return {-2};
        return {settleAsHost(*request, answer(*request))};
    }
};

TEST_F(ReplyTruth, NoDamagedDleReplyShowsAValueThePlcDoesNotHold)
{
    for (const Memory& m : memories()) {
        SCOPED_TRACE(m.name);
        everyPositionOf(m);
    }
}

TEST_F(ReplyTruth, NoDamagedCompactReplyShowsAValueThePlcDoesNotHold)
{
    info.useCompactFrame = 1;
    for (const Memory& m : memories()) {
        SCOPED_TRACE(m.name);
        everyPositionOf(m);
    }
}

// A compact reply has one byte of sum: of all the replies that gained one
// byte (any value, anywhere) and are cut at the length the host collects,
// 1 in 256 still has a matching sum, status and length byte. None of them
// may be taken with values the PLC does not hold.
TEST_F(ReplyTruth, ACompactReplyThatGainedAByteIsNeverTakenForOtherValues)
{
    info.useCompactFrame = 1;
    info.retryLimit = 1000000;
    const Memory m = {"D100", 11, "100", 3, {0x4C21, 0x0453, 0x1010}};
    load(m);
    poll({{11, "100", 3}});
    int passingTheSum = 0;
    for (int i = 1; i < 16; ++i) {
        for (int value = 0; value < 256; ++value) {
            clearImage(m);
            ComPacket* request = ::ComCommunication();
            QByteArray reply = answer(*request);
            reply.insert(i, char(value));
            reply.truncate(request->replyLen);
            unsigned sum = 0;
            for (int k = 0; k < reply.size() - 1; ++k)
                sum += std::uint8_t(reply[k]);
            const int n = reply.size();
            passingTheSum += std::uint8_t(reply[n - 1]) == (sum & 0xFF) && reply.at(n - 2) == '\0' &&
                             reply.at(n - 3) == '\0' && std::uint8_t(reply[0]) == n;
            const int status = ::DataCom(&reply, request->replyLen)->result;
            if (status == kSuccess) {
                EXPECT_EQ(imageOf(m), m.values) << "byte " << value << " gained at " << i;
            }
        }
    }
    EXPECT_GT(passingTheSum, 0) << "the case must hold replies whose sum, status and length still match";
}

// Data for half the words, or more words than asked, with a good sum.
TEST_F(ReplyTruth, ADleReplyWithOtherThanTheDataAskedForIsABadReply)
{
    info.retryLimit = 0;
    const Memory& m = memories()[0];
    load(m);
    poll({{11, "100", 8}});
    const std::vector<int> before = {7, 7, 7, 7, 7, 7, 7, 7};
    struct Case {
        const char* name;
        int dataBytes;
    } cases[] = {{"half the data", 8}, {"one byte short", 15}, {"one byte more", 17}, {"twice the data", 32}};
    for (const Case& c : cases) {
        PlcVar v;
        v.type = 11;
        v.start = 100;
        v.count = 8;
        v.data = le16({7, 7, 7, 7, 7, 7, 7, 7});
        driver.image.WriteLocalRegister(v);
        QByteArray data;
        for (int i = 0; i < c.dataBytes; ++i)
            data.append(char(0x40 + i));
        EXPECT_EQ(settle(FakePlc::reply(data)), Named{kBadReply}) << c.name;
        EXPECT_EQ(words("100", 8), before) << c.name;
    }
}

// How a PLC refuses a read: the header alone, with its end code.
TEST_F(ReplyTruth, AReadAnsweredWithoutDataStoresNothing)
{
    poll({{11, "100", 2}});
    PlcVar v;
    v.type = 11;
    v.start = 100;
    v.count = 2;
    v.data = le16({5, 6});
    driver.image.WriteLocalRegister(v);
    QByteArray header(38, '\0');
    header[33] = char(0x53);
    EXPECT_EQ(settle(FakePlc::reply(header, {})), Named{kSuccess});
    EXPECT_EQ(words("100", 2), (std::vector<int>{5, 6}));
}

// A 2-wire line without echo suppression hands the request back first. The
// 3-word DLE read and the 9-group compact bit read are as long as their answers.
TEST_F(ReplyTruth, TheRequestsOwnEchoIsABadReplyInBothForms)
{
    struct Case {
        const char* name;
        bool compact;
        int type;
        const char* addr;
        int count;  // words or points
        bool asLongAsTheAnswer;
    } cases[] = {
        {"DLE D100:3", false, 11, "100", 3, true},
        {"DLE M0:40", false, 2, "0", 40, true},
        {"DLE D100:8", false, 11, "100", 8, false},
        {"compact M0:72", true, 2, "0", 72, true},
        {"compact D100:3", true, 11, "100", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info.useCompactFrame = c.compact;
        info.retryLimit = 0;
        poll({{c.type, c.addr, c.count}});
        ComPacket* request = ::ComCommunication();
        ASSERT_NE(request, nullptr);
        const QByteArray echo = request->frame;
        const QByteArray answered = answer(*request);
        const QByteArray before = read(c.type, c.addr, c.count);
        EXPECT_EQ(Named{settleAsHost(*request, echo)}, Named{kBadReply});
        EXPECT_EQ(read(c.type, c.addr, c.count), before);
        if (c.asLongAsTheAnswer) {
            EXPECT_EQ(echo.size(), answered.size()) << "the case must be the hard one";
        }
    }
}

// The answer to the last read, arriving late while a write is pending, must
// not acknowledge the write.
TEST_F(ReplyTruth, AStaleReadReplyDoesNotAcknowledgeAPendingWrite)
{
    info.retryLimit = 0;
    plc.words[0xA8][100] = 1234;
    poll({{11, "100", 1}});
    ComPacket* readRequest = ::ComCommunication();
    const QByteArray lateReadReply = plc.answer(readRequest->frame);
    QByteArray nothing;
    ::DataCom(&nothing, 0);  // the read timed out; its reply is on its way

    write(11, "200", le16({42}), 1, 0, 7, 8);
    ComPacket* writeRequest = ::ComCommunication();
    ASSERT_EQ(writeRequest->var.isWrite, 1);
    EXPECT_EQ(Named{settleAsHost(*writeRequest, lateReadReply)}, Named{kBadReply + 7});
    EXPECT_TRUE(plc.writes.empty());
}

// A lone 0x10 before another byte (malformed doubling) is two bytes to the
// check code; the store must read it the same way, or every later byte shifts.
TEST_F(ReplyTruth, TheStoreReadsDataAsTheCheckCodeSumsThem)
{
    struct Case {
        const char* name;
        QByteArray rawData;     // as sent, after the 38 header bytes
        std::vector<int> words;
    } cases[] = {
        {"lone 10 before 27", QByteArray("\x10\x27\x34\x12", 4), {0x2710, 0x1234}},
        {"doubled 10 10", QByteArray("\x10\x10\x27\x34\x12", 5), {0x2710, 0x1234}},
        {"10 10 10 27: a pair and a lone one", QByteArray("\x10\x10\x10\x27\x05", 5), {0x1010, 0x0527}},
        {"lone 10 as a high byte", QByteArray("\x05\x10\x34\x12", 4), {0x1005, 0x1234}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poll({{11, "100", 2}});
        ::ComCommunication();
        QByteArray reply("\x10\x02", 2);
        reply.append(QByteArray(38, '\0')).append(c.rawData).append("\x10\x03", 2);
        unsigned sum = 0;
        bool pairOpen = false;
        int payload = 0;
        for (int i = 2; i < reply.size() - 2; ++i) {  // the flag rule, written out here
            const auto b = std::uint8_t(reply[i]);
            if (b == 0x10 && pairOpen) {
                pairOpen = false;
                continue;
            }
            pairOpen = b == 0x10;
            sum += b;
            ++payload;
        }
        ASSERT_EQ(payload, 38 + 4) << "the case must carry exactly the two words asked";
        reply.append(FakePlc::hex(int(sum >> 4 & 0xF))).append(FakePlc::hex(int(sum & 0xF)));
        EXPECT_EQ(settle(reply), Named{kSuccess});
        EXPECT_EQ(words("100", 2), c.words);
    }
}

}  // namespace
