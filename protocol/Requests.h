// The request builders: a list entry and the sequence number in, the request
// out. Pure functions: they read nothing but their arguments and change
// nothing; the driver decides what becomes of the request they return.
#ifndef OSTREVAN_PROTOCOL_REQUESTS_H
#define OSTREVAN_PROTOCOL_REQUESTS_H

#include "../include/ostrevan/ostrevan.h"

#include <QByteArray>

#include <cstdint>

namespace ostrevan {

// The form a request went out in. Replies are judged by it, not by the
// host's settings at reply time.
enum class RequestForm : std::uint8_t { None, DleRead, DleWrite, CompactRead, CompactWrite };

// One built request: what the host sends and what its reply will hold.
// form None: the entry cannot be framed and nothing is to be sent.
struct BuiltRequest {
    QByteArray frame;
    int replyLen = 0;    // -1: found by length completion
    int dataOffset = 0;  // reads: index of the first data byte in the raw reply
    int dataBytes = 0;   // reads: data bytes the reply carries
    RequestForm form = RequestForm::None;
    // 8-point groups the request asks ahead of the entry's start (0 or 1):
    // the request record carries the entry moved back by them, so that the
    // store lands the PLC's data at the points they belong to.
    int groupsBefore = 0;

    bool isBuilt() const { return form != RequestForm::None; }
};

// The sequence byte of a DLE-framed request: the low 8 bits of frameSeq. The
// frame is written into `buffer`, whose bytes it replaces: the byte array of
// an earlier frame, shared with nobody, takes it without an allocation.
// DLE-framed reads: word or bit form by the entry's type; nothing for a type
// outside 0..16.
BuiltRequest BuildReadRequest(const PlcVar& var, int frameSeq, QByteArray buffer = QByteArray());
BuiltRequest BuildWordRead(const PlcVar& var, int frameSeq, QByteArray buffer = QByteArray());
// Bit entries count 8-point groups; the PLC is asked whole 16-point words.
// When the last of those words would run past the end of the device's area
// while the entry itself fits, the same words are asked from 8 points
// earlier (groupsBefore 1): the PLC refuses a read past its area.
BuiltRequest BuildBitRead(const PlcVar& var, int frameSeq, QByteArray buffer = QByteArray());

// DLE-framed writes: a bit write of one point for types 1..10, a word write
// for 11..16; nothing for X (an input), other types, data shorter than the
// count or device numbers past 16 bits.
BuiltRequest BuildWriteRequest(const PlcVar& var, int frameSeq, QByteArray buffer = QByteArray());
BuiltRequest BuildWordWrite(const PlcVar& var, int frameSeq, QByteArray buffer = QByteArray());
BuiltRequest BuildBitWrite(const PlcVar& var, int frameSeq, QByteArray buffer = QByteArray());

// Compact frames: the record's own fields with a one-byte sum, for any type.
BuiltRequest BuildCompactWrite(const PlcVar& var);
BuiltRequest BuildCompactRead(const PlcVar& var);

}  // namespace ostrevan

#endif
