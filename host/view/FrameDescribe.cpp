#include "view/FrameDescribe.h"

#include "config/VarNotation.h"
#include "include/ostrevan/ostrevan.h"
#include "protocol/Protocol.h"

#include <QStringList>

#include <algorithm>

namespace host {

namespace {

constexpr std::uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03;

// The PLC's device codes, by device type.
constexpr std::uint8_t kDeviceCodes[kDeviceTypes] = {0x9C, 0x9D, 0x90, 0x92, 0x93, 0x94, 0x98, 0xA0,
                                                     0xA1, 0xC1, 0xC4, 0xA8, 0xB4, 0xB5, 0xCC, 0xC2,
                                                     0xC5};

int typeOfCode(int code)
{
    for (int t = 0; t < kDeviceTypes; ++t)
        if (kDeviceCodes[t] == code)
            return t;
    return -1;
}

const std::uint8_t* bytesOf(const QByteArray& f) { return reinterpret_cast<const std::uint8_t*>(f.constData()); }

// Positions 2 up to the last byte before DLE ETX, doubling undone by the
// driver's own rule: the trace shows the bytes the driver judged and stored.
QByteArray undouble(const QByteArray& frame)
{
    const int n = frame.size() - 6;
    if (n <= 0)
        return QByteArray();
    QByteArray out(n, Qt::Uninitialized);
    out.resize(ostrevan::undoubleDle(bytesOf(frame) + 2, n, reinterpret_cast<std::uint8_t*>(out.data()), n));
    return out;
}

bool isDleFramed(const QByteArray& f)
{
    const int n = f.size();
    return n >= 8 && std::uint8_t(f[0]) == kDle && std::uint8_t(f[1]) == kStx &&
           std::uint8_t(f[n - 4]) == kDle && std::uint8_t(f[n - 3]) == kEtx;
}

bool checkCharsMatch(const QByteArray& f)
{
    return ostrevan::judgeDleReply(bytesOf(f), f.size(), 0) != ostrevan::ReplyVerdict::Invalid;
}

bool isCompact(const QByteArray& f)
{
    const int n = f.size();
    if (n < 22 || std::uint8_t(f[0]) != (n & 0xFF))
        return false;
    unsigned sum = 0;
    for (int i = 0; i < n - 1; ++i)
        sum += std::uint8_t(f[i]);
    return (sum & 0xFF) == std::uint8_t(f[n - 1]);
}

unsigned u8(const QByteArray& a, int i) { return std::uint8_t(a[i]); }
int le16(const QByteArray& a, int i) { return int(u8(a, i) | u8(a, i + 1) << 8); }
long long be(const QByteArray& a, int i, int width)
{
    unsigned long long v = 0;
    for (int k = 0; k < width; ++k)
        v = v << 8 | u8(a, i + k);
    return width == 4 ? (long long)(std::int32_t)(std::uint32_t)v : (long long)v;
}

QString deviceName(int type)
{
    return type >= 0 && type < kDeviceTypes ? QLatin1String(kDeviceTable[type].name)
                                            : QStringLiteral("type%1").arg(type);
}

QString deviceAt(int type, int n) { return deviceName(type) + addressText(type, n); }

QString seqText(int seq) { return QStringLiteral("%1").arg(seq, 2, 16, QLatin1Char('0')).toUpper(); }

QString wordList(const QByteArray& data, int maxWords)
{
    QStringList words;
    const int n = data.size() / 2;
    for (int k = 0; k < n && k < maxWords; ++k)
        words << QString::number(le16(data, 2 * k));
    if (n > maxWords)
        words << QStringLiteral("...");
    return words.join(QLatin1Char(' '));
}

// Points lowest first, in groups of eight: "10000000 01".
QString pointList(const QByteArray& data, int points)
{
    QString s;
    for (int i = 0; i < points && i / 8 < data.size(); ++i) {
        if (i && i % 8 == 0)
            s += QLatin1Char(' ');
        s += (u8(data, i / 8) >> (i % 8) & 1) ? QLatin1Char('1') : QLatin1Char('0');
    }
    return s;
}

}  // namespace

QString statusText(int status)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(ostrevan::statusName(status))).arg(status);
}

const char* endCodeName(int code)
{
    switch (code) {
    case 0x00: return "ok";
    case 0x51: return "unknown command";
    case 0x52: return "unknown device code";
    case 0x53: return "address outside memory";
    case 0x54: return "malformed request";
    case 0x55: return "check code mismatch";
    default: return "PLC error";
    }
}

QString hexBytes(const QByteArray& bytes)
{
    QString s;
    s.reserve(bytes.size() * 3);
    for (int i = 0; i < bytes.size(); ++i) {
        if (i)
            s += QLatin1Char(' ');
        s += QLatin1Char(ostrevan::HexDigit(int(u8(bytes, i) >> 4)));
        s += QLatin1Char(ostrevan::HexDigit(int(u8(bytes, i) & 0xF)));
    }
    return s;
}

RequestInfo decodeRequest(const QByteArray& f)
{
    RequestInfo r;
    if (isDleFramed(f)) {
        const QByteArray u = undouble(f);  // u[i] is position i + 2 of an undoubled frame
        if (u.size() < 44)
            return r;
        r.checkOk = checkCharsMatch(f);
        r.seq = int(u8(u, 32));
        const int command = int(u8(u, 30) << 8 | u8(u, 31));
        if (command == 0x0401) {
            r.kind = RequestInfo::Read;
            r.deviceCode = int(u8(u, 36));
            r.start = le16(u, 38);
            r.count = le16(u, 42);
        } else if (command == 0x1401) {
            r.kind = RequestInfo::WordWrite;
            r.deviceCode = int(u8(u, 36));
            r.start = le16(u, 38);
            r.count = int(u8(u, 42));
            r.data = u.mid(44, 2 * r.count);
        } else if (command == 0x1402 && u.size() >= 52) {
            r.kind = RequestInfo::BitWrite;
            r.deviceCode = int(u8(u, 40));
            r.start = le16(u, 42);
            r.count = 1;
            r.data = u.mid(50, 1);
        } else {
            return r;
        }
        r.type = typeOfCode(r.deviceCode);
        return r;
    }
    if (isCompact(f)) {
        r.kind = u8(f, 2) ? RequestInfo::CompactWrite : RequestInfo::CompactRead;
        r.callerId = int(u8(f, 1));
        r.ownerTag = int(u8(f, 3));
        r.station = int(u8(f, 4));
        r.type = int(be(f, 5, 2));
        r.start = int(be(f, 7, 4));
        r.count = int(be(f, 11, 2));
        r.data = f.mid(21, f.size() - 22);
    }
    return r;
}

ReplyInfo decodeReply(const QByteArray& reply)
{
    ReplyInfo r;
    if (!isDleFramed(reply) || reply.size() < 44)
        return r;
    r.framed = true;
    const QByteArray u = undouble(reply);
    r.checkOk = checkCharsMatch(reply);
    if (u.size() < 38)
        return r;
    r.command = int(u8(u, 30) << 8 | u8(u, 31));
    r.seq = int(u8(u, 32));
    r.endCode = int(u8(u, 33));
    r.data = u.mid(38);
    return r;
}

int replyEndCode(const QByteArray& reply)
{
    if (!isDleFramed(reply) || reply.size() < 44)
        return -1;
    return ostrevan::readDleReplyHeader(bytesOf(reply), reply.size()).endCode;
}

QString describeRequest(const QByteArray& frame)
{
    const RequestInfo r = decodeRequest(frame);
    QString s;
    switch (r.kind) {
    case RequestInfo::None:
        return QStringLiteral("unrecognised frame, %1 bytes").arg(frame.size());
    case RequestInfo::Read:
        if (r.type >= 0 && isBitDevice(r.type))
            s = QStringLiteral("read %1 x%2 points").arg(deviceAt(r.type, r.start)).arg(r.count);
        else
            s = QStringLiteral("read %1 x%2").arg(deviceAt(r.type, r.start)).arg(r.count);
        break;
    case RequestInfo::WordWrite:
        s = QStringLiteral("write %1 x%2 = %3")
                .arg(deviceAt(r.type, r.start)).arg(r.count).arg(wordList(r.data, 8));
        break;
    case RequestInfo::BitWrite:
        s = QStringLiteral("write %1 = %2").arg(deviceAt(r.type, r.start)).arg(u8(r.data, 0));
        break;
    case RequestInfo::CompactRead:
    case RequestInfo::CompactWrite: {
        const bool bits = isBitDevice(r.type);
        const bool write = r.kind == RequestInfo::CompactWrite;
        s = QStringLiteral("compact %1 %2 x%3%4")
                .arg(write ? QStringLiteral("write") : QStringLiteral("read"),
                     deviceAt(r.type, r.start))
                .arg(r.count)
                .arg(bits && !write ? QStringLiteral(" groups") : QString());
        if (write)
            s += QStringLiteral(" = ") +
                 (bits ? hexBytes(r.data) : wordList(r.data, 8));
        s += QStringLiteral(" caller %1 owner %2 station %3").arg(r.callerId).arg(r.ownerTag).arg(r.station);
        return s;
    }
    }
    if (r.type < 0)
        s += QStringLiteral(" (unknown device code %1)").arg(r.deviceCode, 2, 16, QLatin1Char('0'));
    s += QStringLiteral(" seq ") + seqText(r.seq);
    if (!r.checkOk)
        s += QStringLiteral(" BAD-CHECK");
    return s;
}

QString describeReply(const QByteArray& reply, const QByteArray& request)
{
    if (reply.isEmpty())
        return QStringLiteral("nothing received");
    const RequestInfo q = decodeRequest(request);
    // The layout of compact replies belongs to the peer; only their size is known.
    if (q.kind == RequestInfo::CompactRead || q.kind == RequestInfo::CompactWrite)
        return QStringLiteral("compact reply, %1 bytes").arg(reply.size());
    const ReplyInfo r = decodeReply(reply);
    if (!r.framed)
        return QStringLiteral("%1 bytes, not a complete DLE-framed reply").arg(reply.size());
    QString s = QStringLiteral("reply seq %1 end %2 %3")
                    .arg(seqText(r.seq))
                    .arg(r.endCode, 2, 16, QLatin1Char('0'))
                    .arg(QLatin1String(endCodeName(r.endCode)));
    if (!r.checkOk)
        s += QStringLiteral(" BAD-CHECK");
    if (q.kind == RequestInfo::Read && r.endCode == 0 && q.type >= 0 && !r.data.isEmpty()) {
        if (isBitDevice(q.type)) {
            const int points = std::min(q.count, int(r.data.size()) * 8);
            s += QStringLiteral(": %1..%2 = %3")
                     .arg(deviceAt(q.type, q.start), deviceAt(q.type, q.start + points - 1),
                          pointList(r.data, std::min(points, 64)));
            if (points > 64)
                s += QStringLiteral(" ...");
        } else {
            const int words = int(r.data.size()) / 2;
            s += QStringLiteral(": %1..%2 = %3")
                     .arg(deviceAt(q.type, q.start), deviceAt(q.type, q.start + words - 1),
                          wordList(r.data, 8));
        }
    } else if (!r.data.isEmpty()) {
        s += QStringLiteral(", %1 data bytes").arg(r.data.size());
    }
    return s;
}

}  // namespace host
