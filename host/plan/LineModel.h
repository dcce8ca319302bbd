// What a request and its reply cost on the serial line: bytes, from the frame
// layouts, and seconds, from the line's character format and baud rate. On a
// real line the bytes, not the CPU, set how fresh a screen is, so the host
// plans its read blocks with this model.
//
// Doubled bytes (a 0x10 sent twice in a DLE frame) are counted for what the
// model knows beforehand: device numbers, counts and, for a write whose
// values are given, its data. Read data are not known before they arrive and
// are counted once; the reply header never holds 0x10 (a sequence byte 0x10
// is never sent: the driver skips it). A bit read is counted as the driver
// sends it: in whole 16-point words, from 8 points early when an odd number
// of groups ends at its area's end.
#ifndef OSTREVAN_HOST_LINEMODEL_H
#define OSTREVAN_HOST_LINEMODEL_H

#include "config/Settings.h"

#include <QByteArray>

namespace host {

enum class FrameForm { Dle, Compact };

inline FrameForm frameForm(const DriverSettings& d) { return d.useCompactFrame ? FrameForm::Compact : FrameForm::Dle; }

// Bytes of one exchange, request and reply, as they travel.
struct ExchangeBytes {
    int request = 0;
    int reply = 0;
    int total() const { return request + reply; }
};

// A read block as the driver polls it: count in 8-point groups for bit
// devices (types 0..10), in words for word devices.
ExchangeBytes readExchangeBytes(FrameForm form, int type, int start, int count);

// One write piece as the driver sends it: a bit device's single point, or a
// run of count words. data, when given, holds the values as sent (two bytes a
// word, low byte first) so that their doubled bytes count too.
ExchangeBytes writeExchangeBytes(FrameForm form, int type, int start, int count,
                                 const QByteArray* data = nullptr);

// Bits a character takes on the line: start, data, parity, stop.
int bitsPerCharacter(const SerialSettings& s);

// The line's speed in characters.
struct LineTiming {
    int baud = 115200;
    int bitsPerChar = 10;

    static LineTiming of(const SerialSettings& s) { return {s.baud, bitsPerCharacter(s)}; }
    double seconds(long long bytes) const { return double(bytes) * bitsPerChar / baud; }
};

// A pass of exchanges on the line: the bytes' wire time plus, for each
// exchange, the turnaround (the peer's time to answer and the host's to send
// the next request), which only a run can measure.
struct PassCost {
    long long exchanges = 0;
    long long requestBytes = 0;
    long long replyBytes = 0;

    void add(const ExchangeBytes& e)
    {
        ++exchanges;
        requestBytes += e.request;
        replyBytes += e.reply;
    }
    long long bytes() const { return requestBytes + replyBytes; }
    double wireSeconds(const LineTiming& t) const { return t.seconds(bytes()); }
    double seconds(const LineTiming& t, double turnaroundS) const
    {
        return wireSeconds(t) + double(exchanges) * turnaroundS;
    }
};

}  // namespace host

#endif
