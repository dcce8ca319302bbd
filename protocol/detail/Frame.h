// The request frames as pure functions: fields in, the bytes to send out.
// Used by the builders in Builders.cpp and Compact.cpp; not part of the
// folder's public face.
#ifndef OSTREVAN_PROTOCOL_DETAIL_FRAME_H
#define OSTREVAN_PROTOCOL_DETAIL_FRAME_H

#include "../../include/ostrevan/ostrevan.h"

#include <QByteArray>

#include <cstdint>

namespace ostrevan::detail {

// The length byte counts 26 + 2 x words and the count travels in one byte
// followed by 0x00: 114 words (length 254) is the most a word write can carry.
constexpr int kMaxWordWriteWords = 114;

struct DleFrame {
    QByteArray bytes;
    // The sequence byte was 0x10 and went out doubled: read data then start
    // one byte later in the reply.
    bool sequenceDoubled = false;
};

// Each frame is written into `buffer`, whose bytes it replaces: a byte array
// shared with nobody and long enough is reused without an allocation.

// Word or bit read; countField is the count as the frame carries it (words,
// or points for bit devices).
DleFrame dleReadFrame(std::uint8_t sequence, std::uint8_t deviceCode, std::uint16_t start,
                      std::uint16_t countField, QByteArray buffer = QByteArray());

// Word write of the first 2 x words bytes of data. Empty frame when words lies
// outside 0 .. kMaxWordWriteWords.
DleFrame dleWordWriteFrame(std::uint8_t sequence, std::uint8_t deviceCode, std::uint16_t start,
                           const std::uint8_t* data, int words, QByteArray buffer = QByteArray());

// Write of the single point `start`.
DleFrame dleBitWriteFrame(std::uint8_t sequence, std::uint8_t deviceCode, std::uint16_t start,
                          bool on, QByteArray buffer = QByteArray());

// Compact frames: the record's own fields, then (writes) its data, then a sum
// byte. The write frame is empty when data leave no room for the header in a
// byte array.
QByteArray compactReadFrame(const PlcVar& var);
QByteArray compactWriteFrame(const PlcVar& var);

}  // namespace ostrevan::detail

#endif
