/*
 * Turns a byte stream into decoded requests and answers into bytes, for a DLE-framed and a compact
 * protocol sharing one stream. scanRequest measures what starts at the front of the buffer; the
 * decoder for the kind it found takes that length, and a DLE request goes on to dleReply, which
 * echoes its command and sequence bytes. Nothing is kept between calls: the caller holds the
 * buffer, drops bytes reported as noise and passes the resume offset back. Decoding errors travel
 * inside the returned request, as an end code or as flags.
 */
#include "SimFrames.h"

#include "SimDevices.h"

#include <algorithm>
#include <cstring>

namespace plcsim {
namespace wire {

const char* endCodeName(quint8 code)
{
    switch (code) {
    case kOk: return "ok";
    case kUnknownCommand: return "unknown command";
    case kUnknownDevice: return "unknown device code";
    case kOutOfRange: return "outside memory";
    case kMalformed: return "malformed request";
    case kBadCheckCode: return "check code mismatch";
    case kRefused: return "refused";
    default: return "unknown end code";
    }
}

namespace {

// Positions 2..17 of every request and every reply.
constexpr quint8 kFixedHead[16] = {0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x11, 0x11,
                                   0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00};
constexpr quint8 kFixedMid[4] = {0x1C, 0x08, 0x0A, 0x08};  // positions 20..23

quint8 hexChar(int v) { return quint8(v < 10 ? '0' + v : 'A' + v - 10); }

quint8 sumOf(const QByteArray& bytes)
{
    unsigned sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    return quint8(sum & 0xFF);
}

// from must not be the second half of a doubled pair, or 10 10 03 would look like a terminator
// from its middle. Every NeedMore returned here keeps to that.
ScanResult scanDle(const quint8* d, int size, int from)
{
    int i = from;
    while (i < size) {
        if (d[i] != kDle) {
            ++i;
            continue;
        }
        // The partner of this 0x10 has not arrived. Resuming on the 0x10 itself lets the next scan
        // judge both bytes together.
        if (i + 1 >= size)
            return {ScanKind::NeedMore, 0, i};
        const quint8 next = d[i + 1];
        if (next == kDle) {
            i += 2;
            continue;
        }
        if (next == kEtx) {
            // Two check characters follow 10 03, so a terminator at offset 50 makes a frame of 54
            // bytes.
            if (i + 4 <= size)
                return {ScanKind::Dle, i + 4, 0};
            return {ScanKind::NeedMore, 0, i};
        }
        // The length stops short of the new 10 02, so dropping the noise leaves that frame at the
        // front of the buffer.
        if (next == kStx)  // a new frame begins: the one before it was cut short
            return {ScanKind::Noise, i, 0};
        ++i;  // a lone 0x10: the frame ends as usual and decodeDle refuses it
    }
    // Reached once every byte has been looked at without finding a terminator; the limit keeps an
    // unfinished frame from growing the buffer forever.
    if (size > kMaxDleFrame)
        return {ScanKind::Noise, size, 0};
    return {ScanKind::NeedMore, 0, i};
}

}  // namespace

namespace {

// Copies n bytes to out with every 0x10 sent twice; returns the end.
char* putDoubled(char* out, const char* in, int n)
{
    // out needs room for n bytes plus one more for each 0x10 among them; nothing is checked here.
    for (int i = 0; i < n; ++i) {
        *out++ = in[i];
        if (quint8(in[i]) == kDle)
            *out++ = in[i];
    }
    return out;
}

int dleCount(const QByteArray& bytes) { return int(std::count(bytes.begin(), bytes.end(), char(kDle))); }

}  // namespace

QByteArray doubled(const QByteArray& bytes)
{
    // The size is exact, so putDoubled fills the whole uninitialized buffer: 10 41 needs three
    // bytes and becomes 10 10 41.
    QByteArray out(bytes.size() + dleCount(bytes), Qt::Uninitialized);
    putDoubled(out.data(), bytes.constData(), bytes.size());
    return out;
}

QByteArray checkChars(quint8 sum)
{
    // High digit first and always two characters: 0x3A gives "3A", 0x05 gives "05".
    QByteArray out(2, '\0');
    out[0] = char(hexChar(sum >> 4));
    out[1] = char(hexChar(sum & 0x0F));
    return out;
}

int compactRequestLength(const quint8* h)
{
    const quint8 lengthByte = h[0];
    const quint8 isWrite = h[2];
    const int type = (h[5] << 8) | h[6];
    const int count = (h[11] << 8) | h[12];
    // Header plus check byte, 22 in all, is the least a request can be. Without this floor a
    // length byte of 0 would give a request of no bytes, and dropping it would make no progress.
    const int claimed = std::max(kCompactHeaderBytes + 1, int(lengthByte));
    if (isWrite == 1) {
        // Byte 0 holds only the low 8 bits of the length: a long write is
        // measured by its type and count.
        if (isBit(type))
            return kCompactHeaderBytes + count + 1;
        // A write of 200 words is 21 + 400 + 1 = 422 bytes, while byte 0 can only say 166.
        if (isWord(type))
            return kCompactHeaderBytes + 2 * count + 1;
        return claimed;
    }
    if (isWrite == 0 && lengthByte == kCompactHeaderBytes + 1)
        return kCompactHeaderBytes + 1;
    return claimed;
}

ScanResult scanRequest(const quint8* d, int size, int resumeFrom)
{
    if (size <= 0)
        return {ScanKind::NeedMore, 0, 0};
    if (d[0] == kDle) {
        // Byte 2 decides which protocol a leading 0x10 belongs to, so no verdict is possible
        // before it arrives.
        if (size < 3)
            return {ScanKind::NeedMore, 0, 0};
        // A compact write of 250 data bytes (or 506, ...) also starts with
        // 0x10; DLE frames hold 0x00 at position 2, compact writes 0x01.
        if (d[2] != 0x01) {
            if (d[1] != kStx)
                return {ScanKind::Noise, 1, 0};
            // The scan must start behind the opening 10 02. From offset 0 it would take that for
            // the start of another frame and report noise of length 0.
            return scanDle(d, size, std::max(resumeFrom, 2));
        }
    }
    // Compact requests are reads (0) or writes (1); any other byte 2 cannot
    // start one, so noise is dropped a byte at a time until a request lines up.
    if (size >= 3 && d[2] > 1)
        return {ScanKind::Noise, 1, 0};
    // The count needed to measure a write ends at byte 12.
    if (size < 13)
        return {ScanKind::NeedMore, 0, 0};
    const int length = compactRequestLength(d);
    if (size < length)
        return {ScanKind::NeedMore, 0, 0};
    return {ScanKind::Compact, length, 0};
}

// Checks run from the outside in: framing, check code, fixed header, command, body layout, device.
// The first failure sets endCode and returns, but fields read by then stay filled, so endCode has
// to be looked at before kind or the operands.
DleRequest decodeDle(const quint8* frame, int length)
{
    DleRequest req;
    if (length < 6 || frame[0] != kDle || frame[1] != kStx || frame[length - 4] != kDle ||
        frame[length - 3] != kEtx) {
        req.endCode = kMalformed;
        return req;
    }

    // Un-double positions 2 .. length-5. u[k] is position k + 2 of the frame
    // as it would be without doubling.
    QByteArray u(length, Qt::Uninitialized);
    // Un-doubling never lengthens the content, so the frame's own length is room enough; truncate
    // drops the unused end.
    char* const w = u.data();
    int uSize = 0;
    bool loneDle = false;
    const int end = length - 4;
    for (int i = 2; i < end; ++i) {
        w[uSize++] = char(frame[i]);
        if (frame[i] == kDle) {
            // Pairing stops at end, so a 0x10 left just before the terminator counts as lone
            // instead of pairing with the terminator's own 0x10.
            if (i + 1 < end && frame[i + 1] == kDle)
                ++i;
            else
                loneDle = true;
        }
    }
    u.truncate(uSize);
    // Positions past the content read as 0 and would pass a test for zero, which is why each
    // layout below also pins lastPos.
    auto at = [&u](int pos) { return pos - 2 < u.size() ? quint8(u[pos - 2]) : quint8(0); };
    // Read before any further check, so that even a reply refusing the request can echo them.
    req.command1 = at(32);
    req.command2 = at(33);
    req.seq = at(34);

    // A doubled 0x10 counts once in the sum. The comparison is on characters, so lower-case hex
    // digits are refused.
    if (checkChars(sumOf(u)) != QByteArray(reinterpret_cast<const char*>(frame + length - 2), 2)) {
        req.endCode = kBadCheckCode;
        return req;
    }

    const int lastPos = u.size() + 1;  // position of the last body byte
    // Position 18 counts the bytes from position 20 on: a read ending at 45 must say 26. With
    // position 19 held at 0, a word write can carry 114 words at most (254); 115 would need 256.
    bool headerOk = !loneDle && lastPos >= 34 && at(18) == lastPos - 19 && at(19) == 0;
    for (int k = 0; headerOk && k < 16; ++k)
        headerOk = at(2 + k) == kFixedHead[k];
    for (int k = 0; headerOk && k < 4; ++k)
        headerOk = at(20 + k) == kFixedMid[k];
    for (int pos = 24; headerOk && pos < 32; ++pos)
        headerOk = at(pos) == 0;
    if (!headerOk) {
        req.endCode = kMalformed;
        return req;
    }

    auto zeros = [&at](std::initializer_list<int> positions) {
        for (int p : positions)
            if (at(p) != 0)
                return false;
        return true;
    };
    const int command = (req.command1 << 8) | req.command2;
    int code = -1;
    bool bodyOk = false;
    switch (command) {
    case 0x0401:
        req.kind = DleKind::Read;
        bodyOk = lastPos == 45 && zeros({35, 36, 37, 39, 42, 43});
        code = at(38);
        // DLE operands come low byte first, the opposite of the compact header.
        req.start = at(40) | (at(41) << 8);
        req.count = at(44) | (at(45) << 8);
        break;
    case 0x1401:
        req.kind = DleKind::WordWrite;
        req.count = at(44);
        // Each word adds two bytes after position 45, so three words must end at 51.
        bodyOk = lastPos == 45 + 2 * req.count && zeros({35, 36, 37, 39, 42, 43, 45});
        code = at(38);
        req.start = at(40) | (at(41) << 8);
        // Data starts at position 46, index 44 of u. It is copied only when the length agrees with
        // the count.
        if (bodyOk)
            req.data = u.mid(46 - 2, 2 * req.count);
        break;
    case 0x1402:
        req.kind = DleKind::BitWrite;
        req.count = 1;
        bodyOk = lastPos == 53 && zeros({35, 36, 37, 38, 40, 41, 43, 46, 47, 48, 49, 50, 51, 53}) &&
                 at(39) == 0x01 && at(52) <= 1;
        code = at(42);
        req.start = at(44) | (at(45) << 8);
        req.value = at(52) == 1;
        break;
    default:
        req.endCode = kUnknownCommand;
        return req;
    }
    if (!bodyOk) {
        req.endCode = kMalformed;
        return req;
    }
    // An unknown code gives type -1, which isWord and isBit both refuse. Reads take either sort of
    // device.
    req.type = typeOfCode(quint8(code));
    const bool deviceFits = req.kind == DleKind::Read ||
                            (req.kind == DleKind::WordWrite ? isWord(req.type) : isBit(req.type));
    if (req.type < 0 || !deviceFits)
        req.endCode = kUnknownDevice;
    return req;
}

QByteArray dleReply(const DleRequest& req, quint8 endCode, const QByteArray& data)
{
    // The header is copied without doubling, so a 0x10 in an echoed byte would break the framing;
    // it becomes 0. endCode skips this step and must not be 0x10.
    auto noDle = [](quint8 b) { return char(b == kDle ? 0 : b); };
    // Index k holds position k + 2, so the end code at position 35 is header[33].
    char header[38] = {};  // positions 2..39
    std::memcpy(header, kFixedHead, sizeof kFixedHead);
    std::memcpy(header + 18, kFixedMid, sizeof kFixedMid);
    header[30] = noDle(quint8(req.command1 | 0x80));
    header[31] = noDle(req.command2);
    header[32] = noDle(req.seq);
    header[33] = char(endCode);
    unsigned sum = 0;
    // The sum is taken before doubling, as decodeDle does for requests.
    for (char c : header)
        sum += quint8(c);
    for (char c : data)
        sum += quint8(c);
    const char head[2] = {char(kDle), char(kStx)};
    const char tail[4] = {char(kDle), char(kEtx), char(hexChar((sum >> 4) & 0x0F)), char(hexChar(sum & 0x0F))};

    // One buffer of the final size, written in place: a reply is built per
    // request, so it costs one allocation and no appends.
    QByteArray out(int(sizeof head + sizeof header + sizeof tail) + data.size() + dleCount(data), Qt::Uninitialized);
    char* p = out.data();
    std::memcpy(p, head, sizeof head);
    std::memcpy(p + sizeof head, header, sizeof header);
    p = putDoubled(p + sizeof head + sizeof header, data.constData(), data.size());
    std::memcpy(p, tail, sizeof tail);
    return out;
}

CompactRequest decodeCompact(const quint8* f, int length)
{
    CompactRequest req;
    // Too short for header and check byte: the defaults go back, with sumOk and lengthOk false.
    if (length < kCompactHeaderBytes + 1)
        return req;
    // High byte first. Widening to quint32 before the shift keeps a top byte of 0x80 or more from
    // overflowing int; FF FF FF FF becomes -1.
    auto be32 = [f](int i) {
        return qint32(quint32(f[i]) << 24 | quint32(f[i + 1]) << 16 | quint32(f[i + 2]) << 8 |
                      quint32(f[i + 3]));
    };
    req.lengthByte = f[0];
    req.callerId = f[1];
    req.isWrite = f[2];
    req.ownerTag = f[3];
    req.station = f[4];
    req.type = (f[5] << 8) | f[6];
    req.start = be32(7);
    req.count = (f[11] << 8) | f[12];
    req.aux1 = be32(13);
    req.aux2 = be32(17);
    req.data = QByteArray(reinterpret_cast<const char*>(f + kCompactHeaderBytes),
                          length - kCompactHeaderBytes - 1);
    unsigned sum = 0;
    for (int i = 0; i < length - 1; ++i)
        sum += f[i];
    req.sumOk = quint8(sum & 0xFF) == f[length - 1];
    // Only the low 8 bits can agree: 422 bytes match a length byte of 166.
    req.lengthOk = req.lengthByte == quint8(length & 0xFF);
    return req;
}

long long compactReadDataBytes(int type, int count)
{
    // count is in 8-point groups for bit types: 3 groups take 6 bytes, 3 words take 12.
    return isBit(type) ? 2LL * count : 4LL * count;
}

QByteArray compactReadReply(const QByteArray& data, quint8 status)
{
    QByteArray out(data.size() + 4, Qt::Uninitialized);
    char* p = out.data();
    // With 12 data bytes this is 16: data at 1..12, status at 13 and 14, sum at 15. With 300 it
    // wraps to 48.
    p[0] = char((data.size() + 4) & 0xFF);
    std::memcpy(p + 1, data.constData(), size_t(data.size()));
    p[data.size() + 1] = char(status);
    p[data.size() + 2] = '\0';
    unsigned sum = 0;
    for (int i = 0; i < data.size() + 3; ++i)
        sum += quint8(p[i]);
    p[data.size() + 3] = char(sum & 0xFF);
    return out;
}

}  // namespace wire
}  // namespace plcsim
