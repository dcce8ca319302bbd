// The simulated PLC's side of the wire: finding requests in a byte stream,
// decoding them, and encoding the answers. Pure functions on bytes; written
// from the wire format alone, sharing nothing with the driver's frame code.
//
// DLE-framed reply, positions as sent:
//   0,1      10 02
//   2..17    00 00 FC 00 00 00 11 11 00 FF FF 03 00 00 00 00
//   18,19    00 00
//   20..23   1C 08 0A 08
//   24..31   00 x 8
//   32,33    the request's command, 0x80 added to the first byte
//   34       the request's sequence byte (0x10 is answered as 0x00)
//   35       end code (EndCode below)
//   36..39   00 00 00 00
//   40..     read data, 0x10 bytes doubled (successful reads only)
//   then     10 03 and two upper-case hex characters: the sum, modulo 256,
//            of the un-doubled bytes from position 2 to the last data byte.
// The header never holds 0x10, so read data always start at position 40.
//
// Compact replies: a write is answered by one byte, 0x06 (accepted) or 0x15
// (rejected). A read is answered by dataBytes + 4 bytes: the length (low 8
// bits), the data, two status bytes (end code, 0x00; 00 00 is success) and
// the low 8 bits of the sum of every byte before it.
#ifndef OSTREVAN_SIM_FRAMES_H
#define OSTREVAN_SIM_FRAMES_H

#include <QByteArray>
#include <QtGlobal>

namespace plcsim {
namespace wire {

constexpr quint8 kDle = 0x10;
constexpr quint8 kStx = 0x02;
constexpr quint8 kEtx = 0x03;

constexpr quint8 kCompactAccept = 0x06;
constexpr quint8 kCompactReject = 0x15;
constexpr int kCompactHeaderBytes = 21;

// End codes, in DLE replies at position 35 and in a compact read reply's
// first status byte. None is 0x10, so the reply header needs no doubling.
enum EndCode : quint8 {
    kOk = 0x00,
    kUnknownCommand = 0x51,  // command is not 04 01, 14 01 or 14 02
    kUnknownDevice = 0x52,   // device code unknown, or a bit device for a word write (or the reverse)
    kOutOfRange = 0x53,      // start + count runs past the device's area
    kMalformed = 0x54,       // fixed bytes, length byte, size or doubling wrong
    kBadCheckCode = 0x55,    // check characters do not match the content
    kRefused = 0x56,         // the PLC will not do it now (a fault the simulator injects)
};
const char* endCodeName(quint8 code);

// --- Finding the end of a request -------------------------------------------------

enum class ScanKind {
    NeedMore,  // no complete request yet; scan again from `resume` when more bytes arrive
    Dle,       // a DLE-framed request of `length` bytes
    Compact,   // a compact request of `length` bytes
    Noise,     // `length` bytes that start no request: drop them
};
struct ScanResult {
    ScanKind kind;
    int length;
    int resume;
};

// A request starting at data[0]. DLE-framed requests are scanned pair by pair,
// so a 10 03 whose 10 closes a doubled pair never ends one; `resumeFrom` is the
// previous NeedMore's `resume` (0 for a fresh start) so that bytes already
// scanned are not scanned again.
ScanResult scanRequest(const quint8* data, int size, int resumeFrom = 0);

// DLE frames longer than this are taken for noise: the longest request the
// driver can build (a 114-word write, every byte doubled) is 510 bytes.
constexpr int kMaxDleFrame = 1024;

// --- DLE-framed requests ------------------------------------------------------------

enum class DleKind { Invalid, Read, WordWrite, BitWrite };

struct DleRequest {
    quint8 command1 = 0;     // as received, for the reply header
    quint8 command2 = 0;
    quint8 seq = 0;
    quint8 endCode = kOk;    // non-zero: the request is refused with this code
    DleKind kind = DleKind::Invalid;
    int type = -1;           // device type named by the device code
    int start = 0;           // bit number or word number
    int count = 0;           // words; points for a bit read; 1 for a bit write
    QByteArray data;         // word write: 2 x count bytes, low byte first, un-doubled
    bool value = false;      // bit write
};

// Decodes one complete frame (10 02 ... 10 03 c c). Checks the check code, the
// fixed bytes, the length byte against the content, the layout of the command
// and the device code; the memory range is the caller's to check.
DleRequest decodeDle(const quint8* frame, int length);

// The reply to `req`: data only for a successful read, otherwise 44 bytes.
QByteArray dleReply(const DleRequest& req, quint8 endCode, const QByteArray& data = QByteArray());

// 0x10 bytes sent twice.
QByteArray doubled(const QByteArray& bytes);
// The two upper-case hex characters of a check value.
QByteArray checkChars(quint8 sum);

// --- Compact requests ---------------------------------------------------------------

struct CompactRequest {
    quint8 lengthByte = 0;
    quint8 callerId = 0;
    quint8 isWrite = 0;
    quint8 ownerTag = 0;
    quint8 station = 0;
    int type = 0;
    qint32 start = 0;
    int count = 0;
    qint32 aux1 = 0;
    qint32 aux2 = 0;
    QByteArray data;          // a write's values: one byte a point, or two a word
    bool sumOk = false;
    bool lengthOk = false;    // byte 0 matches the real length modulo 256
};

CompactRequest decodeCompact(const quint8* frame, int length);

// The real length of a compact request whose header has arrived (at least 13 bytes).
int compactRequestLength(const quint8* header);

// Data bytes a compact read reply carries: 2 per 8-point group for bit types,
// 4 per word for every other type (as the driver expects them).
long long compactReadDataBytes(int type, int count);

QByteArray compactReadReply(const QByteArray& data, quint8 status);

}  // namespace wire
}  // namespace plcsim

#endif
