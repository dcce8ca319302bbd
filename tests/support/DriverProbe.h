// White-box access to a driver object, for the library's tests, fuzzers and
// benchmarks: they stage a state (a sequence number, a burst, a failed line)
// and check what the exports cannot show (the pending request's form, the
// queues, the image). The driver keeps its state private and names this one
// type its friend, so no accessor exists for tests alone; a host has none of
// this and reaches the driver through the exports.
//
//   DriverProbe probe(ostrevanDriver());
//   probe.frameSeq = 15;
//   probe.makePendingRead(entry, false);
//
// A probe refers to the object's members and stays valid as long as the
// object does (also across a destruction and construction in place).
#ifndef OSTREVAN_TESTS_DRIVER_PROBE_H
#define OSTREVAN_TESTS_DRIVER_PROBE_H

#include "driver/Driver.h"

struct DriverProbe {
    explicit DriverProbe(Ostrevan& driver)
        : comInfo(driver.comInfo), lists(driver.lists), sendList(driver.sendList),
          callBackFunc(driver.callBackFunc), callBackParam(driver.callBackParam),
          image(driver.image), doneVar(driver.doneVar), curListKind(driver.curListKind),
          writeBurst(driver.writeBurst), onceBurst(driver.onceBurst),
          cycleCount(driver.cycleCount), frameSeq(driver.frameSeq), commError(driver.commError),
          pendingForm(driver.pendingForm), echoCheck(driver.echoCheck),
          rebuildsStarted(driver.rebuildsStarted), driver_(driver)
    {
    }

    // The pending request made from a list entry, and the verdicts on replies
    // to it, without a round through ComCommunication and DataCom.
    void makePendingRead(const PlcVar& entry, bool compact) { driver_.makePendingRead(entry, compact); }
    void makePendingWrite(const PlcVar& entry, bool compact) { driver_.makePendingWrite(entry, compact); }
    ostrevan::ReplyVerdict CheckReply(const QByteArray& reply, int len) const
    {
        return driver_.CheckReply(reply, len);
    }
    bool IsCompleteReply(const QByteArray& reply) const { return driver_.IsCompleteReply(reply); }

    // The state, by the driver's own names.
    ComInfo*& comInfo;
    ostrevan::WorkLists& lists;
    ostrevan::SendList& sendList;
    std::atomic<StatusCallback>& callBackFunc;
    std::atomic<int>& callBackParam;
    ostrevan::Image& image;
    PlcVar& doneVar;
    int& curListKind;
    int& writeBurst;
    int& onceBurst;
    std::atomic<int>& cycleCount;
    int& frameSeq;
    std::atomic<std::uint8_t>& commError;
    RequestForm& pendingForm;
    ostrevan::EchoCheck& echoCheck;
    std::atomic<std::uint64_t>& rebuildsStarted;

private:
    Ostrevan& driver_;
};

#endif
