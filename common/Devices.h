// The PLC's device types as the host numbers them: 0..10 bit devices,
// 11..16 word devices. Every builder, the image and the lists use this table;
// it needs nothing but QtCore, so any program can compile against it.
#ifndef OSTREVAN_DEVICES_H
#define OSTREVAN_DEVICES_H

#include <QString>

#include <cstdint>

namespace ostrevan {

constexpr int kDeviceTypeCount = 17;
constexpr int kFirstWordType = 11;

struct DeviceInfo {
    const char* name;       // as people write it: "D", "SB", "TN"
    std::uint8_t code;      // the byte naming the device in DLE-framed requests
    int base;               // base of device numbers in address texts
    int capacity;           // points (bit devices) or words (word devices) held by the image
};

constexpr DeviceInfo kDevices[kDeviceTypeCount] = {
    {"X", 0x9C, 16, 2048},  {"Y", 0x9D, 16, 2048},  {"M", 0x90, 10, 8192},
    {"L", 0x92, 10, 2048},  {"F", 0x93, 10, 2048},  {"V", 0x94, 10, 2048},
    {"S", 0x98, 10, 2048},  {"B", 0xA0, 16, 2048},  {"SB", 0xA1, 16, 1024},
    {"TS", 0xC1, 10, 512},  {"CS", 0xC4, 10, 512},  {"D", 0xA8, 10, 11136},
    {"W", 0xB4, 16, 2048},  {"SW", 0xB5, 16, 1024}, {"Z", 0xCC, 10, 10},
    {"TN", 0xC2, 10, 512},  {"CN", 0xC5, 10, 512},
};

constexpr bool isKnownType(int type) { return type >= 0 && type < kDeviceTypeCount; }
constexpr bool isBitType(int type) { return type >= 0 && type < kFirstWordType; }
constexpr bool isWordType(int type) { return type >= kFirstWordType && type < kDeviceTypeCount; }

// Base 16 for X, Y, B, SB, W and SW; base 10 for every other value, unknown types included.
constexpr int addressBase(int type) { return isKnownType(type) ? kDevices[type].base : 10; }

// The device number an address text denotes. Not a number (or out of int
// range): 0, as the host has always seen it. Negative: unusable, the caller
// gives up. ok, when given, tells whether the text was a number at all.
inline int parseAddress(int type, const QString& addrText, bool* ok = nullptr)
{
    return addrText.toInt(ok, addressBase(type));
}

}  // namespace ostrevan

#endif
