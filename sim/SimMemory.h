// Device memory of the simulated PLC and its JSON form. Not thread-safe on
// its own: PlcSimulator guards it with its mutex.
#ifndef OSTREVAN_SIM_MEMORY_H
#define OSTREVAN_SIM_MEMORY_H

#include "SimDevices.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace plcsim {

class DeviceMemory {
public:
    DeviceMemory();

    // Whether n points (bit types) or words (word types) from start lie inside the type's area.
    static bool fits(int type, long long start, long long n);

    // Out-of-area reads give 0 and out-of-area writes are ignored; the frame
    // handlers check fits() first and answer an error instead.
    bool point(int type, int n) const;
    void setPoint(int type, int n, bool on);
    quint16 word(int type, int n) const;
    void setWord(int type, int n, quint16 v);

    // Byte i of a bit area holds points 8i..8i+7, lowest in the least significant bit.
    quint8 bitByte(int type, int i) const;

    // Applies {"D100": [1,2,3], "M0": [1,0,1], "W1A0": 5} (or a dump, whose
    // "memory" member has that form). All or nothing: on error nothing changes.
    bool loadJson(const QByteArray& json, QString* error);

    // Every area from device number 0, one array per type: {"X0": [...], ..., "CN0": [...]}.
    QJsonObject toJson() const;

private:
    std::vector<quint8> bits_[11];     // packed, eight points a byte
    std::vector<quint16> words_[6];
};

}  // namespace plcsim

#endif
