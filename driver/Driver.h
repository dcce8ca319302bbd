// Ostrevan: the serial-line PLC driver of an operator-panel runtime.
//
// The host runtime loads this library, hands over its settings record and its
// variables, and then drives the line: it asks ComCommunication for the next
// request, transmits ComPacket::frame, and hands what it received to DataCom.
// Screens read and write device values through GetRegisterData and
// SetRegisterData at any time, from any thread.
//
// The driver object composes three parts and owns what joins them: the work
// lists with their lock (lists/), the register image with its lock (image/),
// and the pure request builders and reply verdicts (protocol/). Only the
// driver touches the pending request.
//
// Locks: the lists' listMutex and the image's regMutex. When both are held,
// listMutex is taken first (a write built inside ComCommunication mirrors its
// values into the image); nothing takes listMutex while holding regMutex.
// Neither is recursive. The status callback runs on the communication thread
// once listMutex is released, so it may call the list, image and
// registration exports; ComCommunication and DataCom stay the loop's own.
#ifndef OSTREVAN_DRIVER_H
#define OSTREVAN_DRIVER_H

#include "../protocol/EchoCheck.h"
#include "SendList.h"

#include "../include/ostrevan/ostrevan.h"
#include "../image/Image.h"
#include "../lists/WorkLists.h"
#include "../protocol/Protocol.h"
#include "../protocol/Requests.h"

#include <atomic>
#if defined(_MSC_VER)
#include <intrin.h>
#endif
#include <cstdint>
#include <vector>

using ostrevan::RequestForm;

// The status callback's outcome.
enum CallbackOutcome : int { kOutcomeDone = 1, kOutcomeFailed = 2 };

// curListKind values: where the pending request came from.
enum ListKind : int { kCyclicList = 0, kWriteList = 1, kOnceList = 2, kNoList = 100 };

// Not part of the installed header: a host reaches the driver through the
// exports alone. Only the constructor is exported, for hosts that construct
// the driver object themselves.
class Ostrevan {
public:
    OSTREVAN_EXPORT Ostrevan();
    ~Ostrevan();
    Ostrevan(const Ostrevan&) = delete;
    Ostrevan& operator=(const Ostrevan&) = delete;

    // --- what the exports do ---
    void SetComInfo(ComInfo* info);
    void RegistCallBackFuncIntf(StatusCallback fn, int param);
    int PLCAddressChangeIntef(int type, const QString& addrText) const;
    ComPacket* ComCommunication();
    PlcVar* DataCom(const QByteArray* reply, int len);
    int ReCreatReadVarList(const QList<HostVar>* hostVars);
    int AddListReadVar(const PlcVar* var);
    int AddListOnceReadVar(PlcVar* var, int mode);
    int AddListWriteVar(const PlcVar* var, int mode);
    int GetRegisterData(int type, const QString* addrText, QByteArray* data, int count);
    int SetRegisterData(const QString* label, int type, const QString* addrText, int station,
                        const QByteArray* data, int count, int callerId, int requestId);

    // Whether a settings record is attached: the exports that read settings
    // answer their nothing-result while none is.
    bool isAttached() const { return comInfo != nullptr; }

private:
    // The library's tests, fuzzers and benchmarks look inside through this
    // one type (tests/support/DriverProbe.h); nothing else does.
    friend struct DriverProbe;

    // --- the pending request ---
    // The request for a list entry, compact or DLE-framed, made the pending
    // one when it can be framed. The write also mirrors its values into the
    // image (the DLE-framed one only while commError is 0). The scheduler
    // calls these with listMutex held, in the form the settings ask.
    void makePendingRead(const PlcVar& entry, bool compact);
    void makePendingWrite(const PlcVar& entry, bool compact);
    // The verdict on a reply to the pending request, by the form it went out in.
    ostrevan::ReplyVerdict CheckReply(const QByteArray& reply, int len) const;
    // Whether the bytes received so far are a whole valid reply to the pending
    // DLE-framed request.
    bool IsCompleteReply(const QByteArray& reply) const;

    // --- the driver object's state, in the order of construction ---
    ComInfo* comInfo = nullptr;
    ostrevan::WorkLists lists;      // readList, writeList, onceList and listMutex
    ostrevan::SendList sendList;    // at most one entry: the pending request
    std::atomic<StatusCallback> callBackFunc{nullptr};  // a host thread may replace it at any time
    std::atomic<int> callBackParam{0};                  // stored, never used
    ostrevan::Image image;          // the register image and regMutex
    PlcVar doneVar;
    int curListKind = kNoList;
    int writeBurst = 0;
    int onceBurst = 0;
    std::atomic<int> cycleCount{0};         // a rebuild on a host thread resets it
    int frameSeq = 0;
    std::atomic<std::uint8_t> commError{0}; // read unlocked by host threads

    // The form the pending request went out in; None while nothing is pending.
    RequestForm pendingForm = RequestForm::None;

    // Whether the PLC's replies echo the sequence byte, learnt from them.
    ostrevan::EchoCheck echoCheck;

    // Rebuilds of the read list, numbered in the order they started; the
    // number of the one whose list is in place (guarded by listMutex).
    std::atomic<std::uint64_t> rebuildsStarted{0};
    std::uint64_t rebuildInPlace = 0;

    // A status callback decided while listMutex was held, made once it is not.
    struct DueCallback {
        int callerId;
        int requestId;
        int outcome;
    };

    void makePending(ostrevan::BuiltRequest&& request, const PlcVar& entry);
    void dropPending();
    bool sameAsCompleted(const QByteArray& reply, int len) const;
    int settleJudged(const ComPacket& pending, const QByteArray& received, int len,
                     ostrevan::ReplyVerdict verdict, bool own, int badStatus);
    void storeCompactReply(const ComPacket& pending, const QByteArray& reply, int len);
    void storeDleData(const ComPacket& pending, const std::uint8_t* data, int n);
    // The list entry the pending request was built from, data cleared.
    PlcVar pendingEntry() const;
    void dropUnframeableHead(ostrevan::WorkLists::Held& held);
    // Every own one-shot request among `removed` that has no entry left in
    // onceList is due to hear outcome 2, once per request, in queue order.
    void reportEndedOnceRequests(ostrevan::WorkLists::Held& held, const QList<PlcVar>& removed);
    void retireEntry(ostrevan::WorkLists::Held& held, bool own);
    // Makes the due callbacks, in order, on this thread; call without listMutex.
    void runDueCallbacks() noexcept;

    // Facts about the pending request from its build, for settling it.
    int pendingGroupsBefore = 0;                    // the record's start moved back by as many groups
    std::uint64_t pendingReadListGeneration = 0;    // the read list it was taken from
    int pendingSequence = -1;                       // its sequence byte when it is watched, else -1
    // The reply length completion accepted, and its verdict: settling the
    // same bytes needs no second sum of the check code.
    QByteArray completedReply;
    ostrevan::ReplyVerdict completedVerdict = ostrevan::ReplyVerdict::Invalid;
    // The data of a DLE-framed reply with doubling undone, on their way to
    // the image: grown to the longest reply seen, never shrunk.
    QByteArray dataScratch = QByteArray(512, '\0');
    std::vector<DueCallback> callbacksDue;
};

// The exported functions are declared in the public header, include/ostrevan/ostrevan.h.

namespace ostrevan {

// ComInfo::cycleDone is the host's plain int, yet a rebuild on a host thread and
// the communication thread both write it: every driver access goes through these.
#if defined(_MSC_VER)
inline int loadCycleDone(const ComInfo* info)
{
    return _InterlockedOr(reinterpret_cast<volatile long*>(const_cast<std::int32_t*>(&info->cycleDone)), 0);
}

inline void storeCycleDone(ComInfo* info, int value)
{
    _InterlockedExchange(reinterpret_cast<volatile long*>(&info->cycleDone), value);
}
#else
inline int loadCycleDone(const ComInfo* info)
{
    return __atomic_load_n(&info->cycleDone, __ATOMIC_ACQUIRE);
}

inline void storeCycleDone(ComInfo* info, int value)
{
    __atomic_store_n(&info->cycleDone, value, __ATOMIC_RELEASE);
}
#endif

}  // namespace ostrevan

// The one driver object of the library, constructed at load, destroyed at unload.
Ostrevan& ostrevanDriver();

#endif
