// The records shared with the host runtime by pointer. Their byte offsets are
// the host's, not ours: on i386 every field sits where the host expects it,
// which the static_asserts below pin. On x86-64 only the Qt members widen (one
// pointer each) and the offsets after them move accordingly.
#ifndef OSTREVAN_RECORDS_H
#define OSTREVAN_RECORDS_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  define OSTREVAN_EXPORT __declspec(dllexport)
#  define OSTREVAN_CALL __cdecl
#else
#  define OSTREVAN_EXPORT __attribute__((visibility("default")))
#  define OSTREVAN_CALL
#endif

// The host's settings record. The driver touches only the named fields; the
// host* fields and everything past callbackArg belong to the host.
struct ComInfo {
    std::int32_t hostOwned0[4];   //  0..15  host's
    std::int32_t blockWords;      // 16  largest block in words (bit devices: x 8 points)
    std::int32_t hostOwned20;     // 20  host's
    std::int32_t defaultStation;  // 24
    std::int32_t retryLimit;      // 28  failed exchanges tolerated before giving up
    std::int32_t retryCount;      // 32  written by the driver
    std::int32_t multiStation;    // 36  nonzero: each variable keeps its own station
    std::int32_t hostWordA;       // 40  zeroed by SetComInfo
    std::int32_t successNeeded;   // 44  written by the builders
    std::int32_t successCount;    // 48  written by the builders and DataCom
    std::int32_t hostWordB;       // 52  zeroed by SetComInfo
    std::int32_t useCompactFrame; // 56  nonzero: compact frames
    std::int32_t ownerTag;        // 60  stamped into the records the driver builds
    std::int32_t commMode;        // 64  2: host writes go to the PLC
    std::int32_t cycleDone;       // 68  accessed atomically: a rebuild on a host thread writes it too
    std::int32_t callbackArg;     // 72  first argument of every callback call
};

// A variable or request: list entries, export arguments and the result record.
struct PlcVar {
    std::int32_t callerId = 0;    //  0
    std::int32_t requestId = 0;   //  4
    std::int32_t isWrite = 0;     //  8
    std::int32_t compactFlag = 0; // 12  carried along, never consulted
    std::int32_t ownerTag = 0;    // 16
    std::int32_t result = 0;      // 20
    QString label;                // 24
    QString addrText;             // 28
    std::int32_t type = 0;        // 32
    std::int32_t start = 0;       // 36
    std::int32_t station = 0;     // 40
    std::int32_t count = 0;       // 44
    std::int32_t aux1 = 0;        // 48
    std::int32_t aux2 = 0;        // 52
    QByteArray data;              // 56
};

// One built request, handed to the host by ComCommunication.
struct ComPacket {
    QByteArray frame;              //  0
    std::int32_t frameLen = 0;     //  4
    std::int32_t replyLen = 0;     //  8  -1: DataCom finds the length
    std::int32_t dataOffset = 0;   // 12
    std::int32_t dataBytes = 0;    // 16
    PlcVar var;                    // 20
    std::int32_t spare1 = 0;       // 80
    std::int32_t spare2 = 0;       // 84
    std::int32_t spare3 = 0;       // 88
};

// The host's variable record, one per variable it wants polled.
struct HostVar {
    std::uint8_t hostOwned0 = 0;      // 0  host's
    std::uint8_t type = 0;            // 1  device type 0..16
    std::uint8_t hostOwned2[6] = {};  // 2..7 host's
    QString addrText;                 // 8
    QString label;                    // 12
    std::int32_t count = 0;           // 16  points (bit devices) or words
};

using StatusCallback = void (OSTREVAN_CALL *)(int callbackArg, int callerId, int requestId, int outcome);

static_assert(sizeof(QString) == sizeof(void*) && sizeof(QByteArray) == sizeof(void*),
              "the records rely on Qt's one-pointer implicitly shared values");
static_assert(offsetof(ComInfo, blockWords) == 16 && offsetof(ComInfo, defaultStation) == 24 &&
              offsetof(ComInfo, retryLimit) == 28 && offsetof(ComInfo, retryCount) == 32 &&
              offsetof(ComInfo, multiStation) == 36 && offsetof(ComInfo, hostWordA) == 40 &&
              offsetof(ComInfo, successNeeded) == 44 && offsetof(ComInfo, successCount) == 48 &&
              offsetof(ComInfo, hostWordB) == 52 && offsetof(ComInfo, useCompactFrame) == 56 &&
              offsetof(ComInfo, ownerTag) == 60 && offsetof(ComInfo, commMode) == 64 &&
              offsetof(ComInfo, cycleDone) == 68 && offsetof(ComInfo, callbackArg) == 72 &&
              sizeof(ComInfo) == 76,
              "ComInfo offsets are the host's");
static_assert(offsetof(HostVar, type) == 1 && offsetof(HostVar, addrText) == 8,
              "HostVar offsets are the host's");

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(PlcVar) == 60 && offsetof(PlcVar, label) == 24 &&
              offsetof(PlcVar, addrText) == 28 && offsetof(PlcVar, type) == 32 &&
              offsetof(PlcVar, start) == 36 && offsetof(PlcVar, station) == 40 &&
              offsetof(PlcVar, count) == 44 && offsetof(PlcVar, aux1) == 48 &&
              offsetof(PlcVar, aux2) == 52 && offsetof(PlcVar, data) == 56,
              "PlcVar offsets are the host's");
static_assert(sizeof(ComPacket) == 92 && offsetof(ComPacket, frameLen) == 4 &&
              offsetof(ComPacket, replyLen) == 8 && offsetof(ComPacket, dataOffset) == 12 &&
              offsetof(ComPacket, dataBytes) == 16 && offsetof(ComPacket, var) == 20 &&
              offsetof(ComPacket, spare1) == 80 && offsetof(ComPacket, spare2) == 84 &&
              offsetof(ComPacket, spare3) == 88,
              "ComPacket offsets are the host's");
static_assert(offsetof(HostVar, label) == 12 && offsetof(HostVar, count) == 16,
              "HostVar offsets are the host's");
#endif

#endif
