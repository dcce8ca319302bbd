// A PLC's memory, its reply to a read built from it, and a line that loses,
// inserts or sends twice one byte of that reply (or leaves it alone). The
// input chooses the frame form, a word or a bit device, the range, the
// memory's bytes (0x10 and 0x00 often), whether the PLC echoes the sequence
// byte, the try (first of two, or last), the fault and where it strikes. The
// reply is built here from the wire format, not by the driver's code; the
// host's side is played as the host plays it (bytes handed over as they come
// until the reply is complete; a compact reply collected to its length, and
// a compact read reply that comes with more bytes than that handed over
// whole, as a reply of the wrong length).
//
// Invariants:
// - the reply untouched is accepted, and the image then holds the memory;
// - whatever the fault, a reply accepted (status 1) leaves in the image
//   exactly the memory at every device the request covers: a value shown
//   good is one the PLC held;
// - a reply not accepted changes nothing there, and on a first try the
//   untouched reply to the retry is accepted with the memory.
#include "FuzzDriver.h"
#include "FuzzInput.h"

#include <vector>

using namespace fuzz;

namespace {

enum Flags : int {
    kCompactForm = 1 << 0,
    kBitDevice = 1 << 1,
    kFirstTry = 1 << 2,    // retryLimit 1: a failure sends the request back for another try
    kMutationShift = 3,    // bits 3, 4: 0 none, 1 lose, 2 insert, 3 duplicate
    kZeroSeq = 1 << 5,     // the PLC answers 0 at the sequence byte
};
enum Mutation { kNone, kLose, kInsert, kDuplicate };

constexpr int kWordTypes[] = {11, 12, 15};  // D, W, TN
constexpr int kBitTypes[] = {2, 7, 0};      // M, B, X
constexpr std::uint8_t kDle = 0x10;

// Positions 2..39 of a reply to a read: fixed bytes, the command answered,
// the sequence byte and the end code 00.
QByteArray replyHeader(std::uint8_t seq)
{
    static const std::uint8_t fixed[24] = {0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x11, 0x11, 0x00, 0xFF, 0xFF, 0x03,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x08, 0x0A, 0x08, 0x00, 0x00};
    QByteArray h(reinterpret_cast<const char*>(fixed), sizeof fixed);
    h.append(QByteArray(6, '\0'));  // 26..31
    h.append(char(0x84)).append(char(0x01));
    h.append(char(seq == kDle ? 0 : seq));  // a PLC does not send a lone 0x10 in its header
    h.append(QByteArray(5, '\0'));          // end code, then 36..39
    return h;
}

char hexDigit(int v) { return char(v < 10 ? '0' + v : 'A' + v - 10); }

QByteArray dleReply(std::uint8_t seq, const QByteArray& data)
{
    QByteArray payload = replyHeader(seq) + data;
    unsigned sum = 0;
    for (char c : payload)
        sum += std::uint8_t(c);
    QByteArray out("\x10\x02", 2);
    for (char c : payload) {
        out.append(c);
        if (std::uint8_t(c) == kDle)
            out.append(c);
    }
    out.append("\x10\x03", 2);
    out.append(hexDigit((sum >> 4) & 0xF)).append(hexDigit(sum & 0xF));
    return out;
}

// Length (low 8 bits), the data, status 00 00, the sum of all before it.
QByteArray compactReply(const QByteArray& data)
{
    QByteArray out;
    out.append(char((data.size() + 4) & 0xFF));
    out.append(data);
    out.append('\0').append('\0');
    unsigned sum = 0;
    for (char c : out)
        sum += std::uint8_t(c);
    out.append(char(sum & 0xFF));
    return out;
}

// What GetRegisterData shows for the request's units: a byte per point, two per word.
QByteArray shown(int type, std::int64_t first, int n)
{
    QString label, addr = QString::number(first, baseOf(type)).toUpper();
    QByteArray out;
    ::GetRegisterData(&label, type, &addr, 0, &out, n);
    return out;
}

struct Memory {
    int type;
    std::int64_t first;  // first word, or first point of the first group
    int units;           // words, or points (eight a group)
    QByteArray image;    // as GetRegisterData would show it
    QByteArray data;     // the reply's data
};

// The memory behind the request's units, from the input's bytes: a byte
// chooses each data byte, 0x10 and 0x00 a fourth of the time each.
Memory memoryFor(const ComPacket& request, bool compact, Reader& in)
{
    Memory m;
    m.type = request.var.type;
    const bool bits = ostrevan::isBitType(m.type);
    const int perUnit = compact ? (bits ? 2 : 4) : (bits ? 1 : 2);  // reply bytes a group or a word
    const int n = request.dataBytes / perUnit;
    m.first = bits ? 8 * (request.var.start >= 0 ? request.var.start / 8 : 0) : request.var.start;
    m.units = bits ? 8 * n : n;
    auto next = [&in] {
        const std::uint8_t b = in.u8();
        switch (b & 3) {
        case 0: return std::uint8_t(0x00);
        case 1: return kDle;
        default: return std::uint8_t(b);
        }
    };
    for (int k = 0; k < n; ++k) {
        if (bits) {
            const std::uint8_t g = next();
            m.data.append(char(g));
            if (compact)
                m.data.append('\0');
            for (int b = 0; b < 8; ++b)
                m.image.append(char((g >> b) & 1));
        } else {
            const std::uint8_t lo = next(), hi = next();
            m.data.append(char(lo)).append(char(hi));
            if (compact)
                m.data.append(QByteArray(2, '\0'));
            m.image.append(char(lo)).append(char(hi));
        }
    }
    return m;
}

// Hands the bytes over as the host does and settles the exchange; returns the status.
int settle(const ComPacket* request, const QByteArray& bytes)
{
    QByteArray handed;
    int len = 0;
    if (request->replyLen < 0) {
        // Growing as the line delivers, until the driver finds a reply complete.
        for (int size = 1; size <= bytes.size(); ++size) {
            QByteArray sofar = bytes.left(size);
            if (::DataCom(&sofar, size)->result == 1) {
                handed = sofar;
                len = size;
                break;
            }
        }
        if (len == 0)
            handed = bytes;  // nothing complete: the time-out hands over what came
    } else if (bytes.size() > request->replyLen && request->replyLen > 1) {
        handed = bytes;  // the bytes beyond a read's reply came with it: one gained on the line
        len = bytes.size();
    } else if (bytes.size() >= request->replyLen) {
        handed = bytes.left(request->replyLen);
        len = request->replyLen;
    } else {
        handed = bytes;  // too few: the time-out
    }
    return ::DataCom(&handed, len)->result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    Reader in(input, size);
    const int flags = in.u8();
    const bool compact = flags & kCompactForm, bits = flags & kBitDevice;
    const int type = bits ? kBitTypes[in.u8() % 3] : kWordTypes[in.u8() % 3];
    const int count = 1 + in.u8() % (bits ? 16 : 64);  // groups of 8 points, or words
    const std::int64_t span = bits ? 8 * count : count;
    const std::int64_t capacity = ostrevan::kDevices[type].capacity;
    const int start = int(in.u16() % std::uint64_t(capacity - span + 1));
    const Mutation mutation = Mutation((flags >> kMutationShift) & 3);
    const int where = in.u16();
    const std::uint8_t inserted = in.u8() & 1 ? in.u8() : (in.u8() & 1 ? kDle : 0x00);

    freshDriver();
    ComInfo info = defaultSettings();
    info.useCompactFrame = compact ? 1 : 0;
    info.retryLimit = (flags & kFirstTry) ? 1 : 0;
    ::SetComInfo(&info);
    PlcVar entry;
    entry.ownerTag = info.ownerTag;
    entry.compactFlag = info.useCompactFrame;
    entry.label = QStringLiteral("truth");
    entry.type = type;
    entry.start = bits ? start / 8 * 8 : start;
    entry.addrText = QString::number(entry.start);
    entry.count = count;
    ::AddListReadVar(&entry);

    ComPacket* request = ::ComCommunication();
    FUZZ_CHECK(request != nullptr, "no request for %s%d x%d", typeName(type), entry.start, count);
    const Memory m = memoryFor(*request, compact, in);
    const std::uint8_t seq = (flags & kZeroSeq) ? 0 : std::uint8_t(request->frame.size() > 34 ? request->frame[34] : 0);
    const QByteArray clean = compact ? compactReply(m.data) : dleReply(seq, m.data);

    QByteArray sent = clean;
    switch (mutation) {
    case kNone: break;
    case kLose: sent.remove(where % sent.size(), 1); break;
    case kInsert: sent.insert(where % (sent.size() + 1), char(inserted)); break;
    case kDuplicate: {
        const int at = where % sent.size();
        sent.insert(at, sent[at]);
        break;
    }
    }
    const QByteArray before = shown(m.type, m.first, m.units);
    const int status = settle(request, sent);
    const QByteArray after = shown(m.type, m.first, m.units);
    FUZZ_TRACE("%s %s%lld x%d, %s at %d: status %d\n", compact ? "compact" : "DLE", typeName(m.type),
               (long long)m.first, m.units, mutation == kNone ? "clean" : mutation == kLose ? "lost" :
               mutation == kInsert ? "inserted" : "doubled", where, status);

    if (mutation == kNone)
        FUZZ_CHECK(status == 1, "the untouched reply got status %d", status);
    if (status == 1) {
        FUZZ_CHECK(after == m.image, "a %s reply accepted with a byte %s at %d stored other values than the "
                   "PLC's memory at %s%lld x%d", compact ? "compact" : "DLE",
                   mutation == kLose ? "lost" : mutation == kInsert ? "inserted" : "doubled", where,
                   typeName(m.type), (long long)m.first, m.units);
    } else {
        FUZZ_CHECK(after == before, "a reply not accepted (status %d) changed the image", status);
        if (status == 0) {
            // Sent back for another try: the untouched answer to it holds.
            ComPacket* retry = ::ComCommunication();
            FUZZ_CHECK(retry != nullptr, "no retry after status 0");
            const std::uint8_t retrySeq =
                (flags & kZeroSeq) ? 0 : std::uint8_t(retry->frame.size() > 34 ? retry->frame[34] : 0);
            const int second = settle(retry, compact ? compactReply(m.data) : dleReply(retrySeq, m.data));
            FUZZ_CHECK(second == 1, "the untouched reply to the retry got status %d", second);
            FUZZ_CHECK(shown(m.type, m.first, m.units) == m.image, "the retry's reply stored other values");
        }
    }
    releaseDriver();
    return 0;
}
