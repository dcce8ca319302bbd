// Ostrevan: the serial-line PLC driver of an operator-panel runtime.
//
// This is the whole of what libostrevan exports to a host: the records shared
// with it by pointer, the thirteen plain functions, the status callback's
// type and the status codes that DataCom reports, with their names. It
// compiles alone as C++11, 14 or 17; include it as <ostrevan/ostrevan.h> and
// link -lostrevan (CMake: find_package(Ostrevan), target Ostrevan::ostrevan).
//
// How a host drives the driver:
//
//   SetComInfo(&settings);                         // once, before anything else
//   RegistCallBackFuncIntf(onOnceRead, 0);         // optional
//   ReCreatReadVarList(&variables);                // whenever the screens change
//   for (;;) {                                     // on one communication thread
//       ComPacket* request = ComCommunication();
//       if (!request) { idle(); continue; }
//       discardInput();                            // a late answer to an earlier try is not this reply
//       send(request->frame);
//       QByteArray reply;
//       int len;
//       if (request->replyLen >= 0) {                 // compact frames: length known
//           reply = receive(request->replyLen, timeout);
//           len = reply.size();                       // short, or 0 after a time-out
//       } else {                                      // DLE-framed: length completion
//           len = 0;                                  // nothing whole before the time-out
//           while (len == 0 && receiveMore(&reply, timeout))
//               if (DataCom(&reply, reply.size())->result == 1)
//                   len = request->replyLen;          // now the whole reply's length
//       }
//       PlcVar* done = DataCom(&reply, len);          // settles; done->result is the status
//       // `request` is invalid from here on; `done` until the next DataCom.
//   }
//   // Screens, on any thread: GetRegisterData, SetRegisterData, AddListOnceReadVar.
//
// Threads and locks. ComCommunication and DataCom belong to one thread, the
// communication thread; the state they change takes no lock. The driver has
// two mutexes, neither recursive: listMutex guards the cyclic read list and
// the write and one-shot queues, regMutex the register image. Where both are
// held, listMutex is taken first. Every other export may be called from any
// thread at any time, except SetComInfo (see there). Every lock an export
// takes is released before it returns.
//
// Values cross the boundary in byte arrays: one byte per point for bit
// devices (types 0..10; 1 sets a point, reads give 0 or 1) and two bytes per
// word, low byte first, for word devices (types 11..16).
//
// No export throws, prints or logs; unusable input is refused with 0 or null.
#ifndef OSTREVAN_OSTREVAN_H
#define OSTREVAN_OSTREVAN_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  if defined(OSTREVAN_BUILDING_LIBRARY)
#    define OSTREVAN_EXPORT __declspec(dllexport)
#  else
#    define OSTREVAN_EXPORT __declspec(dllimport)
#  endif
#  define OSTREVAN_CALL __cdecl
#else
#  define OSTREVAN_EXPORT __attribute__((visibility("default")))
#  define OSTREVAN_CALL
#endif

// ---------------------------------------------------------------------------
// Records. Their byte offsets are the host's: on i386 every field sits at the
// offset the host runtime expects (pinned below); on x86-64 the Qt members
// are one 8-byte pointer each and the offsets after them move accordingly
// (pinned too, so that no change of layout goes unnoticed). All integers are
// 32-bit, signed, little-endian.
// ---------------------------------------------------------------------------

// The host's settings record. The host allocates and fills it and passes its
// address to SetComInfo; it must stay valid while the driver is attached to
// it. The driver reads it afresh at every use and touches only the named
// fields; hostOwned*, and anything a host appends past callbackArg, are the
// host's.
struct ComInfo {
    std::int32_t hostOwned0[4];   //  0..15  host's
    std::int32_t blockWords;      // 16  largest request block in words (bit devices: x 8 points); below 1 counts as 1
    std::int32_t hostOwned20;     // 20  host's
    std::int32_t defaultStation;  // 24  station of every variable while multiStation is 0
    std::int32_t retryLimit;      // 28  failed exchanges tolerated before a request is given up
    std::int32_t retryCount;      // 32  written by the driver: failures in a row so far
    std::int32_t multiStation;    // 36  nonzero: each variable keeps its own station
    std::int32_t hostWordA;       // 40  zeroed by SetComInfo
    std::int32_t successNeeded;   // 44  written by the driver
    std::int32_t successCount;    // 48  written by the driver
    std::int32_t hostWordB;       // 52  zeroed by SetComInfo
    std::int32_t useCompactFrame; // 56  nonzero: requests built from now on are compact frames
    std::int32_t ownerTag;        // 60  stamped into the records the driver builds; replies are stored
                                  //     only for requests that carry the current tag
    std::int32_t commMode;        // 64  2: host writes go to the PLC; other values: image only
    std::int32_t cycleDone;       // 68  written by the driver (atomically): 1 once a polling cycle
                                  //     over the read list has completed, 0 when a new one starts
    std::int32_t callbackArg;     // 72  first argument of every callback call
};

// A variable or request: the entries of the driver's lists, the argument of
// the list and write exports, the copy inside a ComPacket and the result
// record DataCom returns.
struct PlcVar {
    std::int32_t callerId = 0;    //  0  the host party that asked; a value 0..11 shifts failure codes
    std::int32_t requestId = 0;   //  4  the host's number of the request (-1 in cyclic blocks)
    std::int32_t isWrite = 0;     //  8  0 read, 1 write
    std::int32_t compactFlag = 0; // 12  carried along, never consulted
    std::int32_t ownerTag = 0;    // 16  ComInfo.ownerTag of the party that made the record
    std::int32_t result = 0;      // 20  DataCom's status, in the record it returns
    QString label;                // 24  the host's text, carried along, never interpreted
    QString addrText;             // 28  first device number as text (base 16 for X Y B SB W SW)
    std::int32_t type = 0;        // 32  device type 0..16
    std::int32_t start = 0;       // 36  first device number
    std::int32_t station = 0;     // 40  station number
    std::int32_t count = 0;       // 44  units: words; bit devices: 8-point groups in reads, points in writes
    std::int32_t aux1 = 0;        // 48  0 in every record the driver builds
    std::int32_t aux2 = 0;        // 52  likewise
    QByteArray data;              // 56  values to write; empty for reads
};

// One built request, handed to the host by ComCommunication. The host reads
// frame, frameLen and replyLen and writes nothing.
struct ComPacket {
    QByteArray frame;              //  0  the bytes to transmit
    std::int32_t frameLen = 0;     //  4  frame's size
    std::int32_t replyLen = 0;     //  8  reply bytes to collect; -1: not known in advance, DataCom
                                   //     finds it (length completion)
    std::int32_t dataOffset = 0;   // 12  index of the first data byte in the raw reply (reads)
    std::int32_t dataBytes = 0;    // 16  data bytes the reply carries (reads)
    PlcVar var;                    // 20  copy of the list entry the request was built from (a bit
                                   //     read that would pass its area's end asks from 8 points
                                   //     earlier: start - 8, count + 1)
    std::int32_t spare1 = 0;       // 80  0
    std::int32_t spare2 = 0;       // 84  0
    std::int32_t spare3 = 0;       // 88  0
};

// One host variable to be polled (an entry of ReCreatReadVarList's list). The
// driver reads type, addrText, label and count, and nothing else of it.
struct HostVar {
    std::uint8_t hostOwned0 = 0;      //  0  host's
    std::uint8_t type = 0;            //  1  device type 0..16
    std::uint8_t hostOwned2[6] = {};  //  2..7  host's
    QString addrText;                 //  8  first device number as text
    QString label;                    // 12  copied into the block the variable opens
    std::int32_t count = 0;           // 16  points (bit devices) or words (word devices)
};

// The status callback: callBack(callbackArg, callerId, requestId, outcome),
// outcome 1 when a one-shot read request finished, 2 when it failed.
//
// Rules: it runs on the communication thread, inside the DataCom call that
// retires the request's last entry (or inside ComCommunication, when it
// drops a one-shot entry that no frame can carry), after the driver has
// released listMutex, in queue order. It is called once per request
// (callerId, requestId), however many blocks the request was cut into; not
// for foreign replies, cyclic reads or writes. A request that a purge cuts
// short hears outcome 2. The callback may call GetRegisterData,
// SetRegisterData, AddListOnceReadVar, AddListWriteVar, AddListReadVar,
// ReCreatReadVarList and RegistCallBackFuncIntf; it must not call
// ComCommunication or DataCom, which belong to the loop that called it. An
// exception thrown by a C++ callback is caught; the settling stands and the
// other callbacks of the same call still run.
typedef void (OSTREVAN_CALL *StatusCallback)(int callbackArg, int callerId, int requestId, int outcome);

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

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(PlcVar) == 60 && offsetof(PlcVar, callerId) == 0 &&
              offsetof(PlcVar, requestId) == 4 && offsetof(PlcVar, isWrite) == 8 &&
              offsetof(PlcVar, compactFlag) == 12 && offsetof(PlcVar, ownerTag) == 16 &&
              offsetof(PlcVar, result) == 20 && offsetof(PlcVar, label) == 24 &&
              offsetof(PlcVar, addrText) == 28 && offsetof(PlcVar, type) == 32 &&
              offsetof(PlcVar, start) == 36 && offsetof(PlcVar, station) == 40 &&
              offsetof(PlcVar, count) == 44 && offsetof(PlcVar, aux1) == 48 &&
              offsetof(PlcVar, aux2) == 52 && offsetof(PlcVar, data) == 56,
              "PlcVar offsets are the host's");
static_assert(sizeof(ComPacket) == 92 && offsetof(ComPacket, frame) == 0 &&
              offsetof(ComPacket, frameLen) == 4 && offsetof(ComPacket, replyLen) == 8 &&
              offsetof(ComPacket, dataOffset) == 12 && offsetof(ComPacket, dataBytes) == 16 &&
              offsetof(ComPacket, var) == 20 && offsetof(ComPacket, spare1) == 80 &&
              offsetof(ComPacket, spare2) == 84 && offsetof(ComPacket, spare3) == 88,
              "ComPacket offsets are the host's");
static_assert(sizeof(HostVar) == 20 && offsetof(HostVar, type) == 1 &&
              offsetof(HostVar, addrText) == 8 && offsetof(HostVar, label) == 12 &&
              offsetof(HostVar, count) == 16,
              "HostVar offsets are the host's");
#elif defined(__x86_64__) || defined(_M_X64)
// The i386 layout with each Qt member widened to 8 bytes (and the padding
// that aligns it): what a 64-bit host built on this header sees.
static_assert(sizeof(PlcVar) == 72 && offsetof(PlcVar, callerId) == 0 &&
              offsetof(PlcVar, requestId) == 4 && offsetof(PlcVar, isWrite) == 8 &&
              offsetof(PlcVar, compactFlag) == 12 && offsetof(PlcVar, ownerTag) == 16 &&
              offsetof(PlcVar, result) == 20 && offsetof(PlcVar, label) == 24 &&
              offsetof(PlcVar, addrText) == 32 && offsetof(PlcVar, type) == 40 &&
              offsetof(PlcVar, start) == 44 && offsetof(PlcVar, station) == 48 &&
              offsetof(PlcVar, count) == 52 && offsetof(PlcVar, aux1) == 56 &&
              offsetof(PlcVar, aux2) == 60 && offsetof(PlcVar, data) == 64,
              "PlcVar offsets on x86-64");
static_assert(sizeof(ComPacket) == 112 && offsetof(ComPacket, frame) == 0 &&
              offsetof(ComPacket, frameLen) == 8 && offsetof(ComPacket, replyLen) == 12 &&
              offsetof(ComPacket, dataOffset) == 16 && offsetof(ComPacket, dataBytes) == 20 &&
              offsetof(ComPacket, var) == 24 && offsetof(ComPacket, spare1) == 96 &&
              offsetof(ComPacket, spare2) == 100 && offsetof(ComPacket, spare3) == 104,
              "ComPacket offsets on x86-64");
static_assert(sizeof(HostVar) == 32 && offsetof(HostVar, type) == 1 &&
              offsetof(HostVar, addrText) == 8 && offsetof(HostVar, label) == 16 &&
              offsetof(HostVar, count) == 24,
              "HostVar offsets on x86-64");
#endif

// ---------------------------------------------------------------------------
// Status codes, as DataCom reports them in PlcVar::result.
//
// A failure code is its base plus v, the pending request's callerId when that
// lies in 0..11 (else 0), so the host can tell whose request failed. A reply
// to a request whose ownerTag is not the current ComInfo.ownerTag is foreign:
// it is judged but nothing is stored, and its codes are 100 higher.
// ---------------------------------------------------------------------------
namespace ostrevan {

enum Status : int {
    // Nothing settled: the reply is still incomplete (length completion), or
    // a failed exchange will be tried again. The host goes on as usual.
    kNothingYet = 0,
    // The reply was accepted and, for a read, its data stored. From length
    // completion: the reply is complete and replyLen now holds its length;
    // the host settles it with a second DataCom call.
    kSuccess = 1,
    // The reply failed its checks (check code, framing, compact length,
    // status, sum or a unit's high bytes), it is not of the length its
    // request asks, it is the request's own echo, or, from a PLC seen to
    // echo the sequence byte, it answers another request: nothing stored.
    kBadReply = 11,
    // Nothing arrived before the host's time-out (DataCom with 0 bytes).
    kNoReply = 41,
    // The host handed over a number of bytes other than replyLen.
    kWrongLength = 71,
    // A good reply to a foreign request: judged, not stored.
    kForeignSuccess = 100,
    // Added to the failure codes of foreign requests.
    kForeign = 100
};

// The largest caller offset v a failure code carries.
const int kMaxCallerOffset = 11;

inline bool isSuccess(int status) { return status == kSuccess || status == kForeignSuccess; }

// The name of a status: "Success" for 1, "BadReply" for 11..22,
// "ForeignNoReply" for 141..152, "Unknown" for anything DataCom never reports.
// The one table of names, for traces and test messages alike.
inline const char* statusName(int status)
{
    struct Named {
        int first;
        int last;
        const char* name;
    };
    static const Named kNames[] = {
        {kNothingYet, kNothingYet, "NothingYet"},
        {kSuccess, kSuccess, "Success"},
        {kBadReply, kBadReply + kMaxCallerOffset, "BadReply"},
        {kNoReply, kNoReply + kMaxCallerOffset, "NoReply"},
        {kWrongLength, kWrongLength + kMaxCallerOffset, "WrongLength"},
        {kForeignSuccess, kForeignSuccess, "ForeignSuccess"},
        {kForeign + kBadReply, kForeign + kBadReply + kMaxCallerOffset, "ForeignBadReply"},
        {kForeign + kNoReply, kForeign + kNoReply + kMaxCallerOffset, "ForeignNoReply"},
        {kForeign + kWrongLength, kForeign + kWrongLength + kMaxCallerOffset, "ForeignWrongLength"},
    };
    for (std::size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (status >= kNames[i].first && status <= kNames[i].last)
            return kNames[i].name;
    }
    return "Unknown";
}

}  // namespace ostrevan

// ---------------------------------------------------------------------------
// The exports: plain, undecorated names, cdecl. "Before SetComInfo" below
// also means "after SetComInfo(nullptr)".
// ---------------------------------------------------------------------------
extern "C" {

// Attaches the driver to the host's settings record: keeps `info` (never a
// copy; every later use reads it afresh) and sets info->hostWordA and
// info->hostWordB to 0; nothing else of the record or the driver changes.
// A null `info` detaches: the exports then behave as before the first call.
// Call it during set-up and teardown, while no other export runs. No lock.
OSTREVAN_EXPORT void OSTREVAN_CALL SetComInfo(ComInfo* info);

// Registers the status callback `fn` (null unregisters it); `param` is stored
// and never used (the callback's first argument is ComInfo.callbackArg). A
// later call replaces both. Any thread, any time, also from the callback; no
// lock.
OSTREVAN_EXPORT void OSTREVAN_CALL RegistCallBackFuncIntf(StatusCallback fn, int param);

// Accepted for the host's sake; has no effect. Any thread.
OSTREVAN_EXPORT void OSTREVAN_CALL FlashLocalRegister(int a, int b, int c);

// Always 1. Any thread.
OSTREVAN_EXPORT int OSTREVAN_CALL QueryFinishFlag();

// The device number `addrText` denotes for device `type`: base 16 for types
// 0, 1, 7, 8, 12, 13 (X Y B SB W SW), base 10 for every other value. A text
// that is not a number (or does not fit an int) gives 0; a negative result
// means an unusable address. Any thread, any time; no lock.
OSTREVAN_EXPORT int OSTREVAN_CALL PLCAddressChangeIntef(int type, QString addrText);

// The request to send next, or null when there is nothing to send (and
// before SetComInfo). While a request is pending (not yet settled by
// DataCom) every call returns the same one. Queued writes go first (up to
// five in a row), then one-shot reads (up to five), then one block of the
// cyclic read list. The returned ComPacket belongs to the driver: read
// frame, frameLen and replyLen, write nothing, and do not use the pointer
// after the DataCom call that settles the request, which frees it: every
// DataCom call except a length-completion call (replyLen -1 and len
// nonzero), whatever status it returns. Copy var or frame first if needed.
// Communication thread only. Takes listMutex, and regMutex inside it while a
// write's values are mirrored into the image.
OSTREVAN_EXPORT ComPacket* OSTREVAN_CALL ComCommunication();

// Settles the pending request with the `len` bytes received for it in
// `*reply` (read, never changed; null counts as empty); `len` is 0 after a
// time-out. Returns null when no request is pending (and before
// SetComInfo); otherwise the driver's result record, whose `result` holds
// the status (see Status above) and whose other fields name the last
// retired entry. The record is the driver's and is overwritten by the next
// DataCom call: read it before then.
//
// Length completion: while replyLen is -1, a call with len nonzero only
// answers whether `*reply` is a whole reply: result 1 (replyLen now holds
// its size) or 0 (not yet; feed more). The host then calls again with the
// whole reply and len == replyLen to settle it. Every other call settles
// the request, whatever its status; the ComPacket is gone after it. After a
// time-out pass len 0 also when some bytes came (an incomplete or never
// valid reply); with a known replyLen pass what arrived, a short reply is
// judged a wrong length. A settled read stores its
// data in the image (own requests only); a failure is retried up to
// ComInfo.retryLimit times, then given up, which empties the write and
// one-shot queues (multiStation: the failed station's entries only). The
// callback reports finished one-shot reads after listMutex is released.
// The driver judges the frame, not the PLC's verdict: a good reply whose
// header carries the PLC's error end code is a success here too.
// Communication thread only. Takes regMutex to store, then listMutex to
// retire the entry; never both at once.
OSTREVAN_EXPORT PlcVar* OSTREVAN_CALL DataCom(QByteArray* reply, int len);

// Rebuilds the cyclic read list from the host's variables: each HostVar
// (type, addrText, count in points for bit types 0..10 or words for word
// types 11..16, label) is cut into blocks of at most ComInfo.blockWords words
// (x 8 points), and neighbours of one type are merged; the list is polled in
// the order types 0..13, 15, 16, 14, ascending by start. Variables with a
// negative address, a count of 0 or a type above 16 are skipped. Returns
// the number of blocks in the read list afterwards. An empty or null
// `hostVars` empties the read list and returns 0 (the polling cycle's state
// is kept); before SetComInfo: 0, nothing changes. A non-empty list restarts
// the polling cycle (ComInfo.cycleDone 0). The driver keeps nothing of
// `*hostVars`: the host may change or free it on return.
// Any thread, also from the callback. The list is planned without a lock;
// listMutex is taken only to put the new list in place, so the line keeps
// running during a long rebuild. When two rebuilds overlap, the list of the
// call that started last stays.
OSTREVAN_EXPORT int OSTREVAN_CALL ReCreatReadVarList(QList<HostVar>* hostVars);

// Appends a copy of `*var` to the cyclic read list unchanged: no cutting,
// merging or alignment, so `start` and `count` must already be in block
// units (bit types: 8-point groups from `start`). Returns the number of
// blocks in the list, 0 for a null `var`. Any thread, also from the
// callback; takes listMutex.
OSTREVAN_EXPORT int OSTREVAN_CALL AddListReadVar(PlcVar* var);

// Queues a one-shot read. The caller sets type, addrText, count (points for
// bit types, words for word types), callerId and requestId (together they
// name the request in the callback), isWrite 0, station when
// ComInfo.multiStation is nonzero, and ownerTag equal to ComInfo.ownerTag:
// a request with another tag is foreign, its reply is judged but not
// stored and no callback is made.
//   mode 1: the record is appended as it is (start and count already in
//           block units, as for AddListReadVar); no limit.
//   mode 0 (any other value): the address is converted, bit reads aligned
//           to whole 8-point groups, the read cut into blocks of at most
//           ComInfo.blockWords, and blocks already queued for the same
//           request skipped; the queue takes at most 1024 entries. The
//           caller's record is changed: start and count of the last block,
//           aux1 = aux2 = 0, and station = defaultStation in single-station
//           use.
// Returns the number of queued one-shot entries; 0 for an unusable
// (negative) address, a null `var`, or before SetComInfo (nothing queued).
// Any thread, also from the callback; takes listMutex.
OSTREVAN_EXPORT int OSTREVAN_CALL AddListOnceReadVar(PlcVar* var, int mode);

// Queues a write record the caller has filled completely: isWrite 1, type
// (1..16 for DLE-framed writes), start, count (points for bit types, one
// point per DLE-framed bit write; words for word types), data (one byte per
// point, or two per word, low byte first), station and ownerTag. mode 1
// appends; any other mode replaces a waiting entry (not the head, which may
// be on the line) of the same station, type, start and count, else appends
// while the queue holds fewer than 1024 entries. The caller's record is not
// changed. Returns the number of queued writes (0 for a null `var`). Most
// hosts write through SetRegisterData instead. Any thread, also from the
// callback; takes listMutex.
OSTREVAN_EXPORT int OSTREVAN_CALL AddListWriteVar(PlcVar* var, int mode);

// Reads `count` points (bit types) or words (word types) from device number
// `*addrText` on out of the driver's image into `*data`, from its first byte
// (grown when shorter; bytes past those written keep their values). No
// traffic on the line: the image holds what was last read or written.
// `label` and `station` are not used (either may be null or anything).
// Returns 1 when the address is usable (also for count <= 0 or an unknown
// type, which write nothing), 0 for a negative address or a null `addrText`
// or `data`. Works before SetComInfo. Any thread, also from the callback;
// takes regMutex only.
OSTREVAN_EXPORT int OSTREVAN_CALL GetRegisterData(QString* label, int type, QString* addrText,
                                                  int station, QByteArray* data, int count);

// Writes `count` points (bit types) or words (word types) from `*data`, to
// device number `*addrText` on. With ComInfo.commMode 2 the values are cut
// into write requests (one point each for bit types; for word types blocks
// of at most ComInfo.blockWords words, and at most 114, what one frame
// carries) and queued for the PLC, bytes missing from `*data` sent as 0;
// they reach the image when their frame is built (at once while the line is
// failing). With any other commMode they are only copied into the image.
// `station` counts only with ComInfo.multiStation; `label`, `callerId` and
// `requestId` are carried in the queued records.
// Returns 0 when nothing was done: an unusable address; in mode 2 a type
// outside 1..16 (X is never written to the PLC) or a count below 1; a null
// `label`, `addrText` or `data`; before SetComInfo. Otherwise 1 in the
// image-only modes, and in mode 2 the number of queued writes after the
// last piece. Any thread, also from the callback; takes listMutex per
// queued piece and regMutex per image write, never both.
OSTREVAN_EXPORT int OSTREVAN_CALL SetRegisterData(QString* label, int type, QString* addrText,
                                                  int station, QByteArray* data, int count,
                                                  int callerId, int requestId);

}  // extern "C"

#endif
