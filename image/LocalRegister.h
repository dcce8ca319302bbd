// The driver's image of PLC device memory: one fixed area per device type,
// bit areas packed eight points to a byte (lowest device number in the least
// significant bit), word areas one 16-bit word per device number.
//
// Every accessor is bounds-checked: a point, byte or word outside its area is
// read as 0 and never written, so no caller can reach past an area, whatever
// device number or type a host hands in. The image component (Image.h)
// keeps it under its lock.
#ifndef OSTREVAN_LOCAL_REGISTER_H
#define OSTREVAN_LOCAL_REGISTER_H

#include "../common/Devices.h"

#include <cstdint>

namespace ostrevan {

class LocalRegister {
public:
    LocalRegister();

    // Bytes in the bit area of a bit type (capacity / 8); 0 for other types.
    static int bitAreaBytes(int type);
    // Words in the word area of a word type; 0 for other types.
    static int wordAreaWords(int type);

    bool point(int type, std::int64_t n) const;
    void setPoint(int type, std::int64_t n, bool on);

    // Byte `index` of a bit area: eight points, 8 x index to 8 x index + 7.
    std::uint8_t groupByte(int type, std::int64_t index) const;
    void setGroupByte(int type, std::int64_t index, std::uint8_t value);

    std::uint16_t word(int type, std::int64_t n) const;
    void setWord(int type, std::int64_t n, std::uint16_t value);

    // n group bytes from index `first` on, or n words from device number
    // `first` on, taken from `bytes` (words two bytes each, low byte first).
    // What falls outside the area is dropped, as by the single setters.
    void setGroupBytes(int type, std::int64_t first, const std::uint8_t* bytes, std::int64_t n);
    void setWords(int type, std::int64_t first, const std::uint8_t* bytes, std::int64_t n);

    // The host's view of n units from device number `first` on: one byte per
    // point (0 or 1), or two bytes per word, low byte first. Units outside
    // the area read as 0.
    void copyPoints(int type, std::int64_t first, std::int64_t n, std::uint8_t* out) const;
    void copyWords(int type, std::int64_t first, std::int64_t n, std::uint8_t* out) const;

private:
    static constexpr int kBitBytesTotal = 3072;
    static constexpr int kWordsTotal = 15242;

    std::uint8_t* bitArea(int type);
    const std::uint8_t* bitArea(int type) const;
    std::uint16_t* wordArea(int type);
    const std::uint16_t* wordArea(int type) const;

    std::uint8_t bits_[kBitBytesTotal];
    std::uint16_t words_[kWordsTotal];
};

}  // namespace ostrevan

#endif
