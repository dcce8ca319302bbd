// A small PLC for the driver's end-to-end tests: it decodes DLE-framed
// requests with its own code (nothing shared with the driver) and answers
// them with correctly framed replies, so tests can run the whole loop through
// the exports alone.
#ifndef OSTREVAN_TESTS_FAKE_PLC_H
#define OSTREVAN_TESTS_FAKE_PLC_H

#include <QByteArray>

#include <cstdint>
#include <map>
#include <vector>

class FakePlc {
public:
    struct Write {
        int code;
        int start;
        std::vector<int> values;  // words, or one point
    };

    std::map<int, std::map<int, std::uint16_t>> words;  // device code -> number -> value
    std::map<int, std::map<int, bool>> points;
    std::vector<Write> writes;
    int requests = 0;

    // The reply header: 38 zero bytes unless told otherwise. A PLC of the
    // real kind echoes the request's sequence byte at header byte 32.
    enum class Echo { None, Sequence, Constant };
    Echo echo = Echo::None;
    int echoConstant = 0x21;
    std::map<int, int> headerBytes;  // header index -> value, applied last

    static bool isBitCode(int code)
    {
        static const int bitCodes[] = {0x9C, 0x9D, 0x90, 0x92, 0x93, 0x94, 0x98, 0xA0, 0xA1, 0xC1, 0xC4};
        for (int c : bitCodes)
            if (c == code)
                return true;
        return false;
    }

    static char hex(int v) { return char(v < 10 ? '0' + v : 'A' + v - 10); }

    // 10 02, a 38-byte header of zeros, the data doubled, 10 03, check characters.
    static QByteArray reply(const QByteArray& data) { return reply(QByteArray(38, '\0'), data); }

    // 10 02, the header and the data, each 0x10 doubled, 10 03, check characters.
    static QByteArray reply(const QByteArray& header, const QByteArray& data)
    {
        QByteArray out("\x10\x02", 2);
        unsigned sum = 0;
        for (char c : header + data) {
            out.append(c);
            if (std::uint8_t(c) == 0x10)
                out.append(c);
            sum += std::uint8_t(c);
        }
        out.append("\x10\x03", 2);
        out.append(hex((sum >> 4) & 0xF));
        out.append(hex(sum & 0xF));
        return out;
    }

    // The request's bytes from position 2 up to its closing DLE ETX, undoubled.
    static QByteArray payloadOf(const QByteArray& frame)
    {
        QByteArray out;
        for (int i = 2; i < frame.size() - 4; ++i) {
            out.append(frame[i]);
            if (std::uint8_t(frame[i]) == 0x10)
                ++i;
        }
        return out;
    }

    QByteArray header(int sequence) const
    {
        QByteArray out(38, '\0');
        if (echo == Echo::Sequence)
            out[32] = char(sequence);
        else if (echo == Echo::Constant)
            out[32] = char(echoConstant);
        for (const auto& b : headerBytes)
            out[b.first] = char(b.second);
        return out;
    }

    QByteArray answer(const QByteArray& frame)
    {
        ++requests;
        const QByteArray p = payloadOf(frame);
        auto at = [&](int position) { return int(std::uint8_t(p[position - 2])); };
        const QByteArray head = header(at(34));
        const auto answerWith = [&](const QByteArray& data) { return reply(head, data); };
        const int command = at(32) << 8 | at(33);
        if (command == 0x0401) {
            const int code = at(38);
            const int start = at(40) | at(41) << 8;
            const int count = at(44) | at(45) << 8;
            QByteArray data;
            if (isBitCode(code)) {
                for (int byte = 0; byte < count / 8; ++byte) {
                    int value = 0;
                    for (int bit = 0; bit < 8; ++bit)
                        value |= points[code][start + 8 * byte + bit] << bit;
                    data.append(char(value));
                }
            } else {
                for (int k = 0; k < count; ++k) {
                    const std::uint16_t w = words[code][start + k];
                    data.append(char(w & 0xFF));
                    data.append(char(w >> 8));
                }
            }
            return answerWith(data);
        }
        if (command == 0x1401) {
            Write w{at(38), at(40) | at(41) << 8, {}};
            const int count = at(44);
            for (int k = 0; k < count; ++k) {
                const int value = at(46 + 2 * k) | at(47 + 2 * k) << 8;
                words[w.code][w.start + k] = std::uint16_t(value);
                w.values.push_back(value);
            }
            writes.push_back(w);
            return answerWith({});
        }
        if (command == 0x1402) {
            Write w{at(42), at(44) | at(45) << 8, {at(52)}};
            points[w.code][w.start] = at(52) == 1;
            writes.push_back(w);
            return answerWith({});
        }
        return answerWith({});
    }
};

#endif
