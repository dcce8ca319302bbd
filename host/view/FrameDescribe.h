// What a field engineer needs to read a frame trace: the status DataCom gave,
// by the driver's own name for it, and a one-line summary of each frame on
// the line. Pure functions of bytes, shared by the trace and the live view;
// no state.
#ifndef OSTREVAN_HOST_FRAMEDESCRIBE_H
#define OSTREVAN_HOST_FRAMEDESCRIBE_H

#include "include/ostrevan/ostrevan.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace host {

// DataCom's status with its name from the driver's table (ostrevan::statusName):
// "Success(1)", "BadReply(16)", "ForeignNoReply(141)", "NothingYet(0)".
QString statusText(int status);
inline bool isSuccessStatus(int status) { return ostrevan::isSuccess(status); }

// End codes in the PLC's reply header (0 = done).
const char* endCodeName(int code);

// The fields of a DLE-framed request, decoded. kind None: not a request
// this host recognises.
struct RequestInfo {
    enum Kind { None, Read, WordWrite, BitWrite, CompactRead, CompactWrite } kind = None;
    int type = -1;     // device type 0..16, -1 unknown device code
    int deviceCode = 0;
    int start = 0;
    int count = 0;     // read: words or points; word write: words; compact: the record's count
    int seq = -1;      // DLE frames only
    int station = -1;  // compact frames only
    int callerId = -1, ownerTag = -1;
    QByteArray data;   // un-doubled write data
    bool checkOk = true;
};

// The reply header of a DLE-framed reply (positions 2..39), decoded.
struct ReplyInfo {
    bool framed = false;   // DLE STX ... DLE ETX c1 c2, at least 44 bytes
    bool checkOk = false;
    int command = -1;      // positions 32, 33 as one number: 0x8401 read reply
    int seq = -1;
    int endCode = -1;
    QByteArray data;       // un-doubled bytes from position 40 on
};

RequestInfo decodeRequest(const QByteArray& frame);
// The end code alone, without copying: -1 when reply is not DLE-framed.
int replyEndCode(const QByteArray& reply);
ReplyInfo decodeReply(const QByteArray& reply);

// "read D100 x5 seq 21", "write M272 = 1 seq 24", "compact read D100 x2 ...".
QString describeRequest(const QByteArray& frame);
// "reply seq 21 end 00 ok: D100..D104 = 10 20 30 40 50". The request, when
// known, lets the data be named by device; pass an empty array otherwise.
QString describeReply(const QByteArray& reply, const QByteArray& request);

// "10 02 00 ..": every byte as sent, doubled DLEs included.
QString hexBytes(const QByteArray& bytes);

}  // namespace host

#endif
