// The checks that need the whole configuration at once: a line to talk on,
// something to do, screens that can play, and stations the driver's image can
// tell apart. Run once the options and the variable file are read, before the
// library is loaded or the port opened.
#ifndef OSTREVAN_HOST_VALIDATION_H
#define OSTREVAN_HOST_VALIDATION_H

#include "config/Settings.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

bool validateConfig(const Config& cfg, QString* error);

// --metrics-listen: ADDR:PORT, or PORT alone on the local host (127.0.0.1).
bool parseListenAddress(const QString& text, QString* address, int* port, QString* error);

// Whether the driver's pieces of blockWords words would cut one of v's
// values (a write or a one-shot read of v longer than a piece).
bool cutsValue(const VarRef& v, int blockWords);
// Refuses writable variables, writes and one-shot reads whose values
// blockWords would cut.
bool checkValueCuts(const Config& cfg, QString* error);

// What is allowed but likely not meant, one sentence each, for the program to
// say before it starts: stations with DLE-framed requests, which carry none.
QStringList configWarnings(const Config& cfg);

// The station a request for v goes to.
int stationOf(const VarRef& v, const DriverSettings& driver);
// The devices [first, end) a read of v stores in the image: bit devices are
// read in whole 8-point groups.
void readDevices(const VarRef& v, long long* first, long long* end);
// Stations of polled variables, writes and one-shot reads: another station
// than the default needs multiStation, and two stations' entries never share
// a device (at start, and again for the variables of a reloaded file).
bool checkStations(const QVector<VarRef>& vars, const QVector<WriteRef>& writes, const QVector<VarRef>& once,
                   const DriverSettings& driver, QString* error);

}  // namespace host

#endif
