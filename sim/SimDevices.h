// The simulated PLC's devices, numbered as the host numbers them (0..10 bit
// devices, 11..16 word devices). Kept apart from the driver's own table on
// purpose: a wrong device code copied into both would pass every test.
#ifndef OSTREVAN_SIM_DEVICES_H
#define OSTREVAN_SIM_DEVICES_H

#include <QString>
#include <QtGlobal>

namespace plcsim {

constexpr int kTypeCount = 17;

struct SimDevice {
    const char* name;   // "D", "SB", "TN"
    quint8 code;        // the byte naming the device in DLE-framed requests
    int base;           // base of device numbers in memory-file keys
    int capacity;       // points (bit devices) or words (word devices)
};

constexpr SimDevice kSimDevices[kTypeCount] = {
    {"X", 0x9C, 16, 2048},  {"Y", 0x9D, 16, 2048},  {"M", 0x90, 10, 8192},
    {"L", 0x92, 10, 2048},  {"F", 0x93, 10, 2048},  {"V", 0x94, 10, 2048},
    {"S", 0x98, 10, 2048},  {"B", 0xA0, 16, 2048},  {"SB", 0xA1, 16, 1024},
    {"TS", 0xC1, 10, 512},  {"CS", 0xC4, 10, 512},  {"D", 0xA8, 10, 11136},
    {"W", 0xB4, 16, 2048},  {"SW", 0xB5, 16, 1024}, {"Z", 0xCC, 10, 10},
    {"TN", 0xC2, 10, 512},  {"CN", 0xC5, 10, 512},
};

constexpr bool isKnown(int type) { return type >= 0 && type < kTypeCount; }
constexpr bool isBit(int type) { return type >= 0 && type <= 10; }
constexpr bool isWord(int type) { return type >= 11 && type < kTypeCount; }

// The device type a request's device code names, -1 for an unknown code.
inline int typeOfCode(quint8 code)
{
    for (int t = 0; t < kTypeCount; ++t)
        if (kSimDevices[t].code == code)
            return t;
    return -1;
}

// "D100" -> type 11, number 100; "W1A0" -> 12, 0x1A0. Returns false for an
// unknown device name or a number not written in the device's base.
bool parseDeviceKey(const QString& key, int* type, int* number);

// The key naming device number n of a type, in the type's base: "W1A0".
QString deviceKey(int type, int number);

}  // namespace plcsim

#endif
