/*
 * Keeps the device areas back to back in two arrays, one of packed bits and one of words, and
 * finds an area through an offset table computed at compile time from the device table. The single
 * accessors check the index against the area's size, while the block operations use clip() to cut
 * a range down to the part inside. Both rely on the size being 0 for a type of the wrong kind,
 * which stops the call before the offset table is read. There is no locking here.
 */
#include "LocalRegister.h"

#include <algorithm>
#include <cstring>

namespace ostrevan {

namespace {

struct AreaOffsets {
    int of[kDeviceTypeCount];
};

// Start of each type's area within its kind's block, in bytes (bit types) or words.
constexpr AreaOffsets areaOffsets()
{
    // Bit and word types advance separate counters, since they live in separate arrays. For
    // example, bit types of 64, 128 and 64 points in a row would start at bytes 0, 8 and 24.
    AreaOffsets offsets{};
    int bitBytes = 0;
    int words = 0;
    for (int type = 0; type < kDeviceTypeCount; ++type) {
        if (isBitType(type)) {
            offsets.of[type] = bitBytes;
            bitBytes += kDevices[type].capacity / 8;
        } else {
            offsets.of[type] = words;
            words += kDevices[type].capacity;
        }
    }
    return offsets;
}

constexpr AreaOffsets kOffsets = areaOffsets();

constexpr int totalBitBytes()
{
    int total = 0;
    // Counts on the bit types being numbered before kFirstWordType.
    for (int type = 0; type < kFirstWordType; ++type)
        total += kDevices[type].capacity / 8;
    return total;
}

constexpr int totalWords()
{
    int total = 0;
    for (int type = kFirstWordType; type < kDeviceTypeCount; ++type)
        total += kDevices[type].capacity;
    return total;
}

// The part of n units from `first` on that lies inside an area of `size`
// units: false when none does, else the units skipped below the area and the
// number left.
bool clip(std::int64_t first, std::int64_t n, std::int64_t size, std::int64_t* skip, std::int64_t* count)
{
    *skip = first < 0 ? -first : 0;
    // Also false for n of 0 or less and for an area of size 0. With first = -3, n = 10 and size =
    // 5, 3 units are skipped and min(7, 5) = 5 remain. Comparing with what is left of the area
    // avoids computing first + n, which could overflow.
    if (*skip >= n || first + *skip >= size)
        return false;
    *count = std::min(n - *skip, size - (first + *skip));
    return true;
}

}  // namespace

// The same totals size the arrays in the header, so a change of capacity in the device table has
// to be carried into both places.
static_assert(totalBitBytes() == 3072 && totalWords() == 15242, "area sizes match the device table");

LocalRegister::LocalRegister()
{
    // Devices that have not been stored yet read as 0.
    std::memset(bits_, 0, sizeof bits_);
    std::memset(words_, 0, sizeof words_);
}

int LocalRegister::bitAreaBytes(int type)
{
    return isBitType(type) ? kDevices[type].capacity / 8 : 0;
}

int LocalRegister::wordAreaWords(int type)
{
    return isWordType(type) ? kDevices[type].capacity : 0;
}

// These four do no checking: the type must be valid and of the right kind, so callers test the
// bounds first.
std::uint8_t* LocalRegister::bitArea(int type) { return bits_ + kOffsets.of[type]; }
const std::uint8_t* LocalRegister::bitArea(int type) const { return bits_ + kOffsets.of[type]; }
std::uint16_t* LocalRegister::wordArea(int type) { return words_ + kOffsets.of[type]; }
const std::uint16_t* LocalRegister::wordArea(int type) const { return words_ + kOffsets.of[type]; }

bool LocalRegister::point(int type, std::int64_t n) const
{
    if (n < 0 || n >= std::int64_t(bitAreaBytes(type)) * 8)
        return false;
    // Point 13 is bit 5 of byte 1.
    return (bitArea(type)[n / 8] >> (n % 8)) & 1;
}

void LocalRegister::setPoint(int type, std::int64_t n, bool on)
{
    if (n < 0 || n >= std::int64_t(bitAreaBytes(type)) * 8)
        return;
    // For point 13 the mask is 1 << 5 = 32; the other seven points in the byte keep their state.
    const auto mask = std::uint8_t(1u << (n % 8));
    std::uint8_t& byte = bitArea(type)[n / 8];
    byte = on ? std::uint8_t(byte | mask) : std::uint8_t(byte & ~mask);
}

std::uint8_t LocalRegister::groupByte(int type, std::int64_t index) const
{
    if (index < 0 || index >= bitAreaBytes(type))
        return 0;
    return bitArea(type)[index];
}

void LocalRegister::setGroupByte(int type, std::int64_t index, std::uint8_t value)
{
    if (index < 0 || index >= bitAreaBytes(type))
        return;
    bitArea(type)[index] = value;
}

std::uint16_t LocalRegister::word(int type, std::int64_t n) const
{
    if (n < 0 || n >= wordAreaWords(type))
        return 0;
    return wordArea(type)[n];
}

void LocalRegister::setWord(int type, std::int64_t n, std::uint16_t value)
{
    if (n < 0 || n >= wordAreaWords(type))
        return;
    wordArea(type)[n] = value;
}

void LocalRegister::setGroupBytes(int type, std::int64_t first, const std::uint8_t* bytes, std::int64_t n)
{
    std::int64_t skip = 0;
    std::int64_t count = 0;
    if (!clip(first, n, bitAreaBytes(type), &skip, &count))
        return;
    // The source moves on by the same skip as the target: with first = -2 and n = 5, bytes[2] to
    // bytes[4] land at indexes 0 to 2.
    std::memcpy(bitArea(type) + first + skip, bytes + skip, std::size_t(count));
}

void LocalRegister::setWords(int type, std::int64_t first, const std::uint8_t* bytes, std::int64_t n)
{
    std::int64_t skip = 0;
    std::int64_t count = 0;
    if (!clip(first, n, wordAreaWords(type), &skip, &count))
        return;
    std::uint16_t* out = wordArea(type) + first + skip;
    // skip counts words, and each takes two bytes in the input.
    const std::uint8_t* in = bytes + 2 * skip;
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_MSC_VER)
    // Words travel low byte first, as a little-endian machine holds them.
    std::memcpy(out, in, std::size_t(2 * count));
#else
    for (std::int64_t k = 0; k < count; ++k)
        out[k] = std::uint16_t(in[2 * k] | in[2 * k + 1] << 8);
#endif
}

void LocalRegister::copyPoints(int type, std::int64_t first, std::int64_t n, std::uint8_t* out) const
{
    // Clears the whole output first, so units outside the area read as 0 even when clip() finds
    // nothing to copy. out must have room for n bytes, and n must not be negative.
    std::memset(out, 0, std::size_t(n));
    std::int64_t skip = 0;
    std::int64_t count = 0;
    if (!clip(first, n, std::int64_t(bitAreaBytes(type)) * 8, &skip, &count))
        return;
    const std::uint8_t* area = bitArea(type);
    // Output positions keep the skipped units, so out[i] always belongs to device first + i.
    for (std::int64_t i = 0, point = first + skip; i < count; ++i, ++point)
        out[skip + i] = (area[point / 8] >> (point % 8)) & 1;
}

void LocalRegister::copyWords(int type, std::int64_t first, std::int64_t n, std::uint8_t* out) const
{
    std::memset(out, 0, std::size_t(2 * n));
    std::int64_t skip = 0;
    std::int64_t count = 0;
    if (!clip(first, n, wordAreaWords(type), &skip, &count))
        return;
    const std::uint16_t* in = wordArea(type) + first + skip;
    std::uint8_t* to = out + 2 * skip;
    for (std::int64_t k = 0; k < count; ++k) {
        // Splitting by value gives low byte first on any machine: 0x1234 becomes 0x34, 0x12.
        to[2 * k] = std::uint8_t(in[k] & 0xFF);
        to[2 * k + 1] = std::uint8_t(in[k] >> 8);
    }
}

}  // namespace ostrevan
