// The compact peer of the driver's tests: it answers compact requests from
// FakePlc's memory, written from the wire format on its own (nothing shared
// with the driver).
#ifndef OSTREVAN_TESTS_COMPACT_PEER_H
#define OSTREVAN_TESTS_COMPACT_PEER_H

#include "FakePlc.h"

#include <QByteArray>

#include <cstdint>

struct CompactPeer {
    FakePlc* plc;
    std::uint8_t statusHigh = 0;  // a non-zero status byte refuses the read

    static std::uint8_t sum(const QByteArray& bytes)
    {
        unsigned s = 0;
        for (char c : bytes)
            s += std::uint8_t(c);
        return std::uint8_t(s);
    }

    static int field(const QByteArray& f, int at, int bytes)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | std::uint8_t(f[at + i]);
        return bytes == 2 ? int(std::int16_t(v)) : int(v);
    }

    // Each group's byte and each word's two bytes are followed by zeros, as
    // the compact peer sends them; the driver checks that they are there.
    QByteArray readReply(const QByteArray& request)
    {
        const int type = field(request, 5, 2);
        const int start = field(request, 7, 4);
        const int count = field(request, 11, 2);
        const int codes[] = {0x9C, 0x9D, 0x90, 0x92, 0x93, 0x94, 0x98, 0xA0, 0xA1, 0xC1, 0xC4,
                             0xA8, 0xB4, 0xB5, 0xCC, 0xC2, 0xC5};
        QByteArray data;
        for (int k = 0; k < count; ++k) {
            if (type <= 10) {
                int bits = 0;
                for (int b = 0; b < 8; ++b)
                    bits |= plc->points[codes[type]][start + 8 * k + b] << b;
                data.append(char(bits)).append('\0');
            } else {
                const std::uint16_t w = plc->words[codes[type]][start + k];
                data.append(char(w & 0xFF)).append(char(w >> 8)).append('\0').append('\0');
            }
        }
        QByteArray out(1, char(data.size() + 4));
        out.append(data).append(char(statusHigh)).append('\0');
        out.append(char(sum(out)));
        return out;
    }
};

#endif
