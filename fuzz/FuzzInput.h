// The byte formats of the fuzz inputs: a reader that turns the fuzzer's bytes
// into arguments, and a writer that the corpus recorder uses to write seeds in
// the same format. Past the end of the input every read gives 0, so that any
// byte string is a valid input.
#ifndef OSTREVAN_FUZZ_INPUT_H
#define OSTREVAN_FUZZ_INPUT_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Counts and sizes a host could ask for: anything beyond is folded back into
// this range, so that one input never runs for minutes.
constexpr int kMaxUnits = 100000;

inline int boundedCount(std::int32_t raw)
{
    if (raw > kMaxUnits || raw < -kMaxUnits)
        return raw % (kMaxUnits + 1);
    return raw;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool atEnd() const { return pos_ >= size_; }
    std::size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint16_t u16()
    {
        const std::uint16_t low = u8();
        return std::uint16_t(low | u8() << 8);
    }

    std::int32_t i32()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= std::uint32_t(u8()) << (8 * i);
        return std::int32_t(value);
    }

    // Small values are one byte, so that mutations mostly stay where hosts
    // live; tag 0xFF brings a full 32-bit value, folded into the host range.
    int count()
    {
        const std::uint8_t tag = u8();
        if (tag != 0xFF)
            return int(tag) - 16;
        return boundedCount(i32());
    }

    QByteArray bytes(std::size_t n)
    {
        if (n > remaining())
            n = remaining();
        QByteArray out(reinterpret_cast<const char*>(data_ + pos_), int(n));
        pos_ += n;
        return out;
    }

    QByteArray rest() { return bytes(remaining()); }

    // A u16 length, then that many bytes (fewer at the end of the input).
    QByteArray sizedBytes() { return bytes(u16()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void u8(int v) { out_.append(char(std::uint8_t(v))); }
    void u16(int v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void i32(std::int32_t v)
    {
        const auto u = std::uint32_t(v);
        for (int i = 0; i < 4; ++i)
            u8(int((u >> (8 * i)) & 0xFF));
    }
    void count(int v)
    {
        if (v >= -16 && v < 0xFF - 16) {
            u8(v + 16);
        } else {
            u8(0xFF);
            i32(v);
        }
    }
    void bytes(const QByteArray& b) { out_.append(b); }
    void sizedBytes(const QByteArray& b)
    {
        u16(b.size());
        out_.append(b.left(0xFFFF));
    }

    const QByteArray& data() const { return out_; }

private:
    QByteArray out_;
};

// An address text: mostly a device number written in the device's base (so
// the fuzzer reaches real devices), otherwise raw bytes. `number` is the
// device number the text denotes when it was made from one, else -1.
struct AddressText {
    QString text;
    std::int64_t number = -1;
};

inline int baseOf(int type)
{
    switch (type) {
    case 0: case 1: case 7: case 8: case 12: case 13: return 16;
    default: return 10;
    }
}

inline AddressText readAddress(Reader& in, int type)
{
    const std::uint8_t kind = in.u8();
    AddressText out;
    if (kind < 0xC0) {
        // Bit 6 gives a 32-bit number, else 16 bits: most devices live below 65536.
        const std::int64_t n = (kind & 0x40) ? std::int64_t(in.i32()) : std::int64_t(in.u16());
        // Qt writes negative numbers in other bases than 10 as two's complement.
        const QString digits = QString::number(n < 0 ? -n : n, baseOf(type)).toUpper();
        out.text = n < 0 ? QLatin1Char('-') + digits : digits;
        out.number = n;
    } else {
        out.text = QString::fromLatin1(in.bytes(kind - 0xC0));
    }
    return out;
}

inline void writeAddress(Writer& w, int number)
{
    if (number >= 0 && number <= 0xFFFF) {
        w.u8(0);
        w.u16(number);
    } else {
        w.u8(0x40);
        w.i32(number);
    }
}

inline void writeRawAddress(Writer& w, const QByteArray& text)
{
    w.u8(0xC0 + int(text.left(0x3F).size()));
    w.bytes(text.left(0x3F));
}

// A device type: mostly 0..16, sometimes a value no device has.
constexpr int kOddTypes[16] = {-1, 17, 18, 40, 255, 256, -2147483647 - 1, 2147483647,
                               -17, 100, 65535, 1000000, -100, 19, 20, 99};

inline int readType(Reader& in)
{
    const std::uint8_t b = in.u8();
    if (b < 0xF0)
        return b % 17;
    return kOddTypes[b - 0xF0];
}

// Types without a code of their own are written as 0 (X).
inline void writeType(Writer& w, int type)
{
    if (type >= 0 && type <= 16) {
        w.u8(type);
        return;
    }
    for (int i = 0; i < 16; ++i) {
        if (kOddTypes[i] == type) {
            w.u8(0xF0 + i);
            return;
        }
    }
    w.u8(0);
}

}  // namespace fuzz

#endif
