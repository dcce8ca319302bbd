// The three exchanges the benchmarks time, run through the exports as a host
// runs them: ComCommunication, length completion and settling in DataCom, the
// store. The PLC's replies are made once, by the tests' FakePlc, before any
// timing: answering is the PLC's work, not the driver's.
#ifndef OSTREVAN_BENCH_EXCHANGES_H
#define OSTREVAN_BENCH_EXCHANGES_H

#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "support/FakePlc.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace bench {

enum class Exchange {
    WordRead64,
    BitRead64Groups,
    WordWrite32,
    WordRead64Of174,
    WordRead64Doubled,
    WordRead64Of100,
    WordRead64Of1000,
};

// D0 to D11135 in blocks of 64 words: the longest list of such blocks the
// image holds, to show what the rotation of a long read list costs.
constexpr int kLongListBlocks = 174;

// Read lists of 100 and 1,000 blocks, all D0..D63 (appended as they are, as
// AddListReadVar does): what an exchange costs must not grow with the list.
inline int copiesOfD0(Exchange e)
{
    return e == Exchange::WordRead64Of100 ? 100 : e == Exchange::WordRead64Of1000 ? 1000 : 0;
}

inline const char* exchangeName(Exchange e)
{
    switch (e) {
    case Exchange::WordRead64: return "read 64 words (D0..D63)";
    case Exchange::BitRead64Groups: return "read 64 groups of 8 points (M0..M511)";
    case Exchange::WordWrite32: return "write 32 words (D100..D131)";
    case Exchange::WordRead64Of174: return "read 64 words, one of 174 blocks (D0..D11135)";
    case Exchange::WordRead64Doubled: return "read 64 words, 8 of them 16: 8 bytes 0x10 doubled";
    case Exchange::WordRead64Of100: return "read 64 words, one of 100 blocks (D0..D63 each)";
    case Exchange::WordRead64Of1000: return "read 64 words, one of 1,000 blocks (D0..D63 each)";
    }
    return "?";
}

// Characters on the wire for `bytes` bytes, back to back, in microseconds.
inline double wireMicros(double bytes, int baud, int bitsPerChar = 10)
{
    return bytes * bitsPerChar * 1e6 / baud;
}

class ExchangeRig {
public:
    // Writes queued per refill: the queue empties as they are exchanged.
    static constexpr int kWriteBatch = 1000;

    explicit ExchangeRig(Exchange kind) : kind_(kind)
    {
        info_.blockWords = 64;
        info_.retryLimit = 2;
        info_.ownerTag = 1;
        info_.commMode = 2;
        info_.defaultStation = 0;
        ::SetComInfo(&info_);
        ::RegistCallBackFuncIntf(nullptr, 0);
        reset();

        QList<HostVar> vars;
        switch (kind) {
        case Exchange::WordRead64:
        case Exchange::WordRead64Doubled:
        case Exchange::WordRead64Of100:
        case Exchange::WordRead64Of1000:
            vars.append(hostVar(11, "0", 64));
            break;
        case Exchange::WordRead64Of174:
            for (int k = 0; k < kLongListBlocks; ++k)
                vars.append(hostVar(11, QByteArray::number(64 * k).constData(), 64));
            break;
        case Exchange::BitRead64Groups:
            vars.append(hostVar(2, "0", 512));
            break;
        case Exchange::WordWrite32:
            write_.isWrite = 1;
            write_.ownerTag = info_.ownerTag;
            write_.type = 11;
            write_.start = 100;
            write_.count = 32;
            write_.addrText = QStringLiteral("100");
            for (int k = 0; k < 2 * write_.count; ++k)
                write_.data.append(char(0x21 + k));
            break;
        }
        ::ReCreatReadVarList(&vars);
        PlcVar block;
        block.requestId = -1;
        block.ownerTag = info_.ownerTag;
        block.type = 11;
        block.count = 64;
        for (int k = 1; k < copiesOfD0(kind); ++k)
            ::AddListReadVar(&block);
        refillWrites();

        FakePlc plc;
        for (int k = 0; k < 64; ++k)
            plc.words[0xA8][k] = std::uint16_t((0x40 + k) | (0x80 + k) << 8);  // D: no byte 0x10
        if (kind == Exchange::WordRead64Doubled)
            for (int k = 0; k < 64; k += 8)
                plc.words[0xA8][k] = 16;  // 10 00 on the line as 10 10 00
        for (int n = 0; n < 512; n += 3)
            plc.points[0x90][n] = true;  // M: bytes 49 92 24, no 0x10
        // Every D block of 64 words gets the same reply: the frame's check
        // code and length are all a reply is judged by.
        ComPacket* request = ::ComCommunication();
        if (request) {
            requestBytes_ = request->frame.size();
            reply_ = plc.answer(request->frame);
        }
        ok_ = request != nullptr && run() == 1;
    }

    ~ExchangeRig() { reset(); }

    ExchangeRig(const ExchangeRig&) = delete;
    ExchangeRig& operator=(const ExchangeRig&) = delete;

    bool ok() const { return ok_; }
    int requestBytes() const { return requestBytes_; }
    int replyBytes() const { return reply_.size(); }
    bool needsRefill() const { return kind_ == Exchange::WordWrite32 && DriverProbe(ostrevanDriver()).lists.writeList().isEmpty(); }

    void refillWrites()
    {
        if (kind_ != Exchange::WordWrite32)
            return;
        for (int i = 0; i < kWriteBatch; ++i)
            ::AddListWriteVar(&write_, 1);
    }

    // One exchange; the settling status (1 for success).
    int run()
    {
        ComPacket* request = ::ComCommunication();
        // Five writes in a row, then the scheduler looks at the other lists;
        // with nothing else to poll it answers null once and starts over.
        if (request == nullptr)
            request = ::ComCommunication();
        if (request == nullptr)
            return -2;
        sent_ += request->frame.constData()[request->frameLen - 1];  // the host reads the frame
        if (request->replyLen == -1 && ::DataCom(&reply_, reply_.size())->result != 1)
            return -1;
        return ::DataCom(&reply_, request->replyLen)->result;
    }

    long long sentChecksum() const { return sent_; }

private:
    static HostVar hostVar(int type, const char* addr, int count)
    {
        HostVar h;
        h.type = std::uint8_t(type);
        h.addrText = QString::fromLatin1(addr);
        h.label = QStringLiteral("bench");
        h.count = count;
        return h;
    }

    // Leaves the driver with nothing queued or pending, for the next rig.
    static void reset()
    {
        DriverProbe d{ostrevanDriver()};
        QList<HostVar> none;
        ::ReCreatReadVarList(&none);
        {
            ostrevan::WorkLists::Held held(d.lists);
            held.writeList().clear();
            held.onceList().clear();
        }
        d.sendList.clear();
        d.pendingForm = RequestForm::None;
        d.writeBurst = 0;
        d.onceBurst = 0;
        d.commError = 0;
    }

    Exchange kind_;
    ComInfo info_{};
    PlcVar write_;
    QByteArray reply_;
    int requestBytes_ = 0;
    long long sent_ = 0;
    bool ok_ = false;
};

}  // namespace bench

#endif
