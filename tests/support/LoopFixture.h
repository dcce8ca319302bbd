// Runs the driver's communication loop through the exports against FakePlc,
// as a host does: ComCommunication, transmit, feed DataCom until the reply is
// complete, settle it. Every test process owns a fresh driver object.
#ifndef OSTREVAN_TESTS_LOOP_FIXTURE_H
#define OSTREVAN_TESTS_LOOP_FIXTURE_H

#include "DriverProbe.h"
#include "FakePlc.h"
#include "driver/Driver.h"
#include "include/ostrevan/ostrevan.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

struct CallbackCall {
    int arg, callerId, requestId, outcome;
    bool operator==(const CallbackCall& o) const
    {
        return std::tie(arg, callerId, requestId, outcome)
            == std::tie(o.arg, o.callerId, o.requestId, o.outcome);
    }
};

inline std::ostream& operator<<(std::ostream& os, const CallbackCall& c)
{
    return os << "{" << c.arg << "," << c.callerId << "," << c.requestId << "," << c.outcome << "}";
}

inline std::vector<CallbackCall>& callbackCalls()
{
    static std::vector<CallbackCall> calls;
    return calls;
}

inline void OSTREVAN_CALL recordCallback(int arg, int callerId, int requestId, int outcome)
{
    callbackCalls().push_back({arg, callerId, requestId, outcome});
}

// "Success(1)" rather than "1": a failing status comparison reads by itself.
struct Named {
    int status;
    bool operator==(const Named& o) const { return status == o.status; }
};

inline std::ostream& operator<<(std::ostream& os, const Named& n)
{
    return os << ostrevan::statusName(n.status) << "(" << n.status << ")";
}

class Loop : public ::testing::Test {
protected:
    ComInfo info{};
    FakePlc plc;
    DriverProbe driver{ostrevanDriver()};

    void SetUp() override
    {
        info.blockWords = 64;
        info.retryLimit = 2;
        info.ownerTag = 1;
        info.commMode = 2;
        info.callbackArg = 99;
        ::SetComInfo(&info);
        ::RegistCallBackFuncIntf(recordCallback, 0);
        callbackCalls().clear();
    }

    struct Var {
        int type;
        const char* addr;
        int count;
    };

    int poll(std::initializer_list<Var> vars) { return pollList(vars); }

    // The read list from any sequence of items with a type, an address and a count.
    template <class Vars>
    int pollList(const Vars& vars)
    {
        QList<HostVar> list;
        for (const auto& v : vars) {
            HostVar h;
            h.type = std::uint8_t(v.type);
            h.addrText = QString::fromLatin1(v.addr);
            h.count = v.count;
            list.append(h);
        }
        return ::ReCreatReadVarList(&list);
    }

    int write(int type, const char* addr, const QByteArray& data, int count, int station = 0,
              int callerId = 0, int requestId = 0)
    {
        QString label("screen"), text = QString::fromLatin1(addr);
        QByteArray bytes = data;
        return ::SetRegisterData(&label, type, &text, station, &bytes, count, callerId, requestId);
    }

    int once(int type, const char* addr, int count, int callerId, int requestId, int station = 0)
    {
        PlcVar v;
        v.type = type;
        v.addrText = QString::fromLatin1(addr);
        v.count = count;
        v.callerId = callerId;
        v.requestId = requestId;
        v.station = station;
        v.ownerTag = info.ownerTag;
        return ::AddListOnceReadVar(&v, 0);
    }

    QByteArray read(int type, const char* addr, int count)
    {
        QString label, text = QString::fromLatin1(addr);
        QByteArray out;
        ::GetRegisterData(&label, type, &text, 0, &out, count);
        return out;
    }

    std::vector<int> words(const char* addr, int count)
    {
        const QByteArray raw = read(11, addr, count);
        std::vector<int> out;
        for (int k = 0; k < count; ++k)
            out.push_back(std::uint8_t(raw[2 * k]) | std::uint8_t(raw[2 * k + 1]) << 8);
        return out;
    }

    // Length completion, then settling: the status of the settling call.
    Named settle(QByteArray reply)
    {
        ComPacket* pending = ::ComCommunication();
        if (pending->replyLen == -1) {
            PlcVar* r = ::DataCom(&reply, reply.size());
            if (r->result != ostrevan::kSuccess)
                return {-1};
        }
        return {::DataCom(&reply, pending->replyLen)->result};
    }

    // One whole exchange with the PLC; -2 when there was nothing to send.
    Named exchange()
    {
        ComPacket* request = ::ComCommunication();
        if (!request)
            return {-2};
        return settle(plc.answer(request->frame));
    }

    Named silence()
    {
        if (!::ComCommunication())
            return {-2};
        QByteArray nothing;
        return {::DataCom(&nothing, 0)->result};
    }

    // The kind of list each of the next `n` requests comes from, exchanged in turn.
    std::vector<int> kinds(int n)
    {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) {
            if (!::ComCommunication()) {
                out.push_back(-1);
                continue;
            }
            out.push_back(driver.curListKind);
            exchange();
        }
        return out;
    }
};

inline QByteArray le16(std::initializer_list<int> words)
{
    QByteArray out;
    for (int w : words) {
        out.append(char(w & 0xFF));
        out.append(char((w >> 8) & 0xFF));
    }
    return out;
}

#endif
