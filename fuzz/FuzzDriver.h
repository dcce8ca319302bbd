// What every fuzz target shares: a fresh driver object per input, driven
// through the exports as the host drives it, and the invariants that hold
// whatever bytes come in. A broken invariant prints what broke and aborts, so
// libFuzzer keeps the input as a crash.
#ifndef OSTREVAN_FUZZ_DRIVER_H
#define OSTREVAN_FUZZ_DRIVER_H

#include "common/Devices.h"
#include "driver/Driver.h"
#include "include/ostrevan/ostrevan.h"
#include "image/LocalRegister.h"
#include "tests/support/DriverProbe.h"

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                      \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n  ", __FILE__,    \
                         __LINE__, #cond);                                         \
            std::fprintf(stderr, __VA_ARGS__);                                     \
            std::fprintf(stderr, "\n");                                            \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace fuzz {

using ostrevan::LocalRegister;

// OSTREVAN_FUZZ_TRACE=1 in the environment: the targets tell what each input
// does, for reading a seed or a crash.
inline bool tracing()
{
    static const bool on = std::getenv("OSTREVAN_FUZZ_TRACE") != nullptr;
    return on;
}

#define FUZZ_TRACE(...)                          \
    do {                                         \
        if (fuzz::tracing())                     \
            std::fprintf(stderr, __VA_ARGS__);   \
    } while (0)

// The library's one driver object, constructed anew: every input starts from
// the state a host finds right after loading the library, and the exports
// act on it as they do for a host.
inline Ostrevan& freshDriver()
{
    Ostrevan& driver = ostrevanDriver();
    driver.~Ostrevan();
    new (&driver) Ostrevan();
    return driver;
}

// Frees what an input left in the driver. libFuzzer takes an input that
// allocates more than it frees for a possible leak and runs it again under
// the leak checker, which would cost more than the input itself.
inline void releaseDriver()
{
    freshDriver();
}

inline ComInfo defaultSettings()
{
    ComInfo info{};
    info.blockWords = 64;
    info.defaultStation = 0;
    info.retryLimit = 0;
    info.ownerTag = 1;
    info.commMode = 2;
    info.callbackArg = 77;
    return info;
}

// --- the status callback ---

struct CallbackCall {
    int arg, callerId, requestId, outcome;
};

inline std::vector<CallbackCall>& callbackCalls()
{
    static std::vector<CallbackCall> calls;
    return calls;
}

inline void OSTREVAN_CALL recordCallback(int arg, int callerId, int requestId, int outcome)
{
    FUZZ_CHECK(outcome == kOutcomeDone || outcome == kOutcomeFailed, "callback outcome %d", outcome);
    callbackCalls().push_back({arg, callerId, requestId, outcome});
}

// --- statuses ---

// The v of a failure code: callerId when it lies in 0..11, else 0.
inline int callerOffset(int callerId) { return callerId >= 0 && callerId <= 11 ? callerId : 0; }

inline bool isDefinedStatus(int status)
{
    if (status == 0 || status == 1 || status == 100)
        return true;
    for (int base : {11, 41, 71, 111, 141, 171})
        if (status >= base && status <= base + 11)
            return true;
    return false;
}

// The frameSeq that follows each value after a settled exchange, written out
// rather than computed, so that the oracle shares no arithmetic with the
// driver: 1..15, 17..255, then 1 again; 16 is never entered (the byte would
// travel doubled), though an input may start the driver on it.
constexpr std::uint8_t kFrameSeqAfter[256] = {
    /*   0 */ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17,
    /*  16 */ 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
    /*  32 */ 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    /*  48 */ 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
    /*  64 */ 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
    /*  80 */ 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96,
    /*  96 */ 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,
    /* 112 */ 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128,
    /* 128 */ 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144,
    /* 144 */ 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160,
    /* 160 */ 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176,
    /* 176 */ 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192,
    /* 192 */ 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208,
    /* 208 */ 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224,
    /* 224 */ 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240,
    /* 240 */ 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255, 1,
};

// -1 for a value no byte holds, so any check against it fails.
inline int nextFrameSeq(int seq) { return seq >= 0 && seq <= 255 ? kFrameSeqAfter[seq] : -1; }

// --- the register image ---

inline bool sameImage(const LocalRegister& a, const LocalRegister& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One changed unit of the image: a point of a bit area or a word of a word area.
struct Change {
    int type;
    std::int64_t unit;
    int value;  // the new value: 0/1 for a point, the word
};

// Where each area lies in the image's bytes: the bit areas in type order, then
// the word areas in type order, as LocalRegister lays them out. Reading the
// bytes directly keeps the comparison of two images cheap; the layout is
// checked against the accessors once, so a change of it cannot go unnoticed.
struct ImageLayout {
    std::size_t offset[ostrevan::kDeviceTypeCount];
    std::size_t bytes[ostrevan::kDeviceTypeCount];
};

inline const ImageLayout& imageLayout()
{
    static const ImageLayout layout = [] {
        ImageLayout l{};
        std::size_t at = 0;
        for (int type = 0; type < ostrevan::kFirstWordType; ++type) {
            l.offset[type] = at;
            l.bytes[type] = std::size_t(LocalRegister::bitAreaBytes(type));
            at += l.bytes[type];
        }
        for (int type = ostrevan::kFirstWordType; type < ostrevan::kDeviceTypeCount; ++type) {
            l.offset[type] = at;
            l.bytes[type] = 2 * std::size_t(LocalRegister::wordAreaWords(type));
            at += l.bytes[type];
        }
        FUZZ_CHECK(at == sizeof(LocalRegister), "the image holds %zu bytes, the areas %zu",
                   sizeof(LocalRegister), at);
        for (int type = 0; type < ostrevan::kDeviceTypeCount; ++type) {
            LocalRegister probe;
            std::uint8_t expected[sizeof(LocalRegister)] = {};
            if (ostrevan::isBitType(type)) {
                probe.setGroupByte(type, LocalRegister::bitAreaBytes(type) - 1, 0xA5);
                expected[l.offset[type] + l.bytes[type] - 1] = 0xA5;
            } else {
                probe.setWord(type, LocalRegister::wordAreaWords(type) - 1, 0xA55A);
                const std::uint16_t v = 0xA55A;
                std::memcpy(expected + l.offset[type] + l.bytes[type] - 2, &v, 2);
            }
            FUZZ_CHECK(std::memcmp(&probe, expected, sizeof expected) == 0,
                       "the image's layout is not the one assumed for %s", ostrevan::kDevices[type].name);
        }
        return l;
    }();
    return layout;
}

inline std::vector<Change> changesBetween(const LocalRegister& before, const LocalRegister& after)
{
    std::vector<Change> out;
    if (sameImage(before, after))
        return out;
    const ImageLayout& layout = imageLayout();
    const auto* a = reinterpret_cast<const std::uint8_t*>(&before);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&after);
    constexpr std::size_t kChunk = 64;
    for (int type = 0; type < ostrevan::kDeviceTypeCount; ++type) {
        const std::size_t first = layout.offset[type];
        const std::size_t end = first + layout.bytes[type];
        if (std::memcmp(a + first, b + first, end - first) == 0)
            continue;
        for (std::size_t chunk = first; chunk < end; chunk += kChunk) {
            const std::size_t chunkEnd = std::min(end, chunk + kChunk);
            if (std::memcmp(a + chunk, b + chunk, chunkEnd - chunk) == 0)
                continue;
            if (ostrevan::isBitType(type)) {
                for (std::size_t i = chunk; i < chunkEnd; ++i) {
                    const int diff = a[i] ^ b[i];
                    for (int bit = 0; bit < 8; ++bit)
                        if (diff & (1 << bit))
                            out.push_back({type, std::int64_t(8 * (i - first)) + bit, (b[i] >> bit) & 1});
                }
            } else {
                for (std::size_t i = chunk; i + 1 < chunkEnd; i += 2) {
                    std::uint16_t va, vb;
                    std::memcpy(&va, a + i, 2);
                    std::memcpy(&vb, b + i, 2);
                    if (va != vb)
                        out.push_back({type, std::int64_t((i - first) / 2), vb});
                }
            }
        }
    }
    return out;
}

// A recognisable image, so that a store or a write of the wrong bytes shows.
// Made once per seed and copied in: filling it through the accessors for
// every input would cost more than the input itself.
inline void fillImage(LocalRegister& image, std::uint32_t seed)
{
    static LocalRegister patterns[4];
    static bool made[4] = {};
    const std::uint32_t slot = seed % 4;
    if (!made[slot]) {
        std::uint32_t x = seed * 2654435761u + 1;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        for (int type = 0; type < ostrevan::kDeviceTypeCount; ++type) {
            for (int byte = 0; byte < LocalRegister::bitAreaBytes(type); ++byte)
                patterns[slot].setGroupByte(type, byte, std::uint8_t(next()));
            for (int n = 0; n < LocalRegister::wordAreaWords(type); ++n)
                patterns[slot].setWord(type, n, std::uint16_t(next()));
        }
        made[slot] = true;
    }
    image = patterns[slot];
}

inline const char* typeName(int type)
{
    return ostrevan::isKnownType(type) ? ostrevan::kDevices[type].name : "?";
}

// Changes written from a host's or a queued write's values: unit i of
// [start, start + count) takes byte i (bit types: 1 sets, anything else
// clears) or bytes 2i, 2i + 1 (word types, low byte first). With
// `missingIsZero` a missing byte counts as 0 (queued pieces are padded so);
// otherwise a unit whose bytes are not all there must not change.
inline void checkWrittenValues(const std::vector<Change>& changes, int type, std::int64_t start,
                               std::int64_t count, const QByteArray& data, bool missingIsZero,
                               const char* what)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
    const std::int64_t size = data.size();
    for (const Change& c : changes) {
        FUZZ_CHECK(c.type == type && c.unit >= start && c.unit < start + count,
                   "%s of %s%lld x%lld changed %s%lld", what, typeName(type), (long long)start,
                   (long long)count, typeName(c.type), (long long)c.unit);
        const std::int64_t i = c.unit - start;
        int expected;
        if (ostrevan::isBitType(type)) {
            FUZZ_CHECK(i < size || missingIsZero, "%s changed %s%lld without a data byte", what,
                       typeName(type), (long long)c.unit);
            expected = i < size && bytes[i] == 1 ? 1 : 0;
        } else {
            FUZZ_CHECK(2 * i + 1 < size || missingIsZero, "%s changed %s%lld without data bytes",
                       what, typeName(type), (long long)c.unit);
            // Padding is per byte: a word whose high byte is missing keeps its low byte.
            const int low = 2 * i < size ? bytes[2 * i] : 0;
            const int high = 2 * i + 1 < size ? bytes[2 * i + 1] : 0;
            expected = low | high << 8;
        }
        FUZZ_CHECK(c.value == expected, "%s set %s%lld to %d, the host wrote %d", what,
                   typeName(type), (long long)c.unit, c.value, expected);
    }
}

// Where the data of a DLE-framed reply begin: after the 38th byte of the
// payload (from raw byte 2 on) once doubling is undone, a 10 10 pair counting
// as one byte; -1 when the reply ends before. Raw 40 when the header holds
// no 0x10, further on for every doubled 0x10 in it.
inline std::int64_t dleDataStart(const QByteArray& reply)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());
    const std::int64_t payloadEnd = std::int64_t(reply.size()) - 4;
    std::int64_t raw = 2;
    for (int header = 0; header < 38; ++header) {
        if (raw >= payloadEnd)
            return -1;
        const bool pair = bytes[raw] == 0x10 && raw + 1 < payloadEnd && bytes[raw + 1] == 0x10;
        raw += pair ? 2 : 1;
    }
    return raw;
}

// The data a DLE-framed read reply carries, from `offset` up to its closing
// DLE ETX, with doubling undone as the PLC doubles: a 0x10 followed by
// another 0x10 is one data byte; a 0x10 before any other byte is a byte of
// its own, and so is that byte.
inline std::vector<int> dleReplyData(const QByteArray& reply, std::int64_t offset)
{
    std::vector<int> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.constData());
    const std::int64_t end = std::int64_t(reply.size()) - 4;
    for (std::int64_t pos = offset; pos >= 0 && pos < end;) {
        out.push_back(bytes[pos]);
        pos += bytes[pos] == 0x10 && pos + 1 < end && bytes[pos + 1] == 0x10 ? 2 : 1;
    }
    return out;
}

// The request a stored reply answered, as reply handling sees it.
struct PendingRead {
    RequestForm form;
    int type;
    std::int64_t start;
    int dataOffset;
    int dataBytes;
    int count;
};

inline PendingRead pendingRead(const DriverProbe& driver)
{
    const ComPacket& p = driver.sendList.first();
    return {driver.pendingForm, p.var.type, p.var.start, p.dataOffset, p.dataBytes, p.var.count};
}

// Nothing the PLC did not send may show in the image: every unit that the
// store changed lies inside what the request asked for, and holds the value
// the reply carried for it.
inline void checkStoredValues(const std::vector<Change>& changes, const PendingRead& req,
                              const QByteArray& reply)
{
    const bool isBit = ostrevan::isBitType(req.type);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(reply.constData());
    const std::int64_t firstGroup = req.start >= 0 ? req.start / 8 : -((-req.start + 7) / 8);
    if (req.form == RequestForm::CompactRead) {
        // Two bytes per 8-point group, four per word, from byte 1 on; how the
        // bytes of a unit map onto it is the driver's, but they are its own.
        const std::int64_t unitBytes = isBit ? 2 : 4;
        for (const Change& c : changes) {
            const std::int64_t k = isBit ? c.unit / 8 - firstGroup : c.unit - req.start;
            FUZZ_CHECK(c.type == req.type && k >= 0 && k < req.count &&
                           1 + (k + 1) * unitBytes <= reply.size(),
                       "compact read of %s%lld x%d (%d bytes) changed %s%lld", typeName(req.type),
                       (long long)req.start, req.count, int(reply.size()), typeName(c.type),
                       (long long)c.unit);
            const std::uint8_t* unit = raw + 1 + k * unitBytes;
            bool sent = false;
            for (int b = 0; b < unitBytes && !sent; ++b) {
                if (isBit)
                    sent = ((unit[b] >> (c.unit % 8)) & 1) == c.value;
                else
                    sent = b + 1 < unitBytes && (unit[b] | unit[b + 1] << 8) == c.value;
            }
            FUZZ_CHECK(sent, "compact read stored %d into %s%lld, which its bytes do not carry",
                       c.value, typeName(c.type), (long long)c.unit);
        }
        return;
    }
    const std::int64_t start = dleDataStart(reply);
    FUZZ_CHECK(start >= 0 || changes.empty(), "a reply cut short in its header changed the image");
    const std::vector<int> data = dleReplyData(reply, start);
    for (const Change& c : changes) {
        FUZZ_CHECK(c.type == req.type, "read of %s changed %s%lld", typeName(req.type),
                   typeName(c.type), (long long)c.unit);
        if (isBit) {
            const std::int64_t i = c.unit / 8 - firstGroup;
            FUZZ_CHECK(i >= 0 && i < req.dataBytes && i < std::int64_t(data.size()),
                       "bit read of %s%lld (%d data bytes) changed %s%lld", typeName(req.type),
                       (long long)req.start, req.dataBytes, typeName(c.type), (long long)c.unit);
            const int sent = data[std::size_t(i)];
            FUZZ_CHECK(((sent >> (c.unit % 8)) & 1) == c.value,
                       "%s%lld became %d, the reply's data byte %lld is 0x%02X", typeName(c.type),
                       (long long)c.unit, c.value, (long long)i, sent);
        } else {
            const std::int64_t k = c.unit - req.start;
            FUZZ_CHECK(k >= 0 && k < req.dataBytes / 2 && 2 * k + 1 < std::int64_t(data.size()),
                       "word read of %s%lld (%d data bytes) changed %s%lld", typeName(req.type),
                       (long long)req.start, req.dataBytes, typeName(c.type), (long long)c.unit);
            const int sent = data[std::size_t(2 * k)] | data[std::size_t(2 * k + 1)] << 8;
            FUZZ_CHECK(sent == c.value, "%s%lld became 0x%04X, the reply carries 0x%04X",
                       typeName(c.type), (long long)c.unit, c.value, sent);
        }
    }
}

}  // namespace fuzz

#endif
