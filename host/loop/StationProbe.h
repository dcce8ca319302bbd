// The driver's read list, made by the host, and what becomes of it while a
// station does not answer.
//
// A dead station would cost the line retryLimit + 1 time-outs for each of
// its blocks on every pass. After a give-up for no reply, the read list is
// made again with one block of that station, its probe (the shortest of its
// blocks), beside the blocks of every station that still answers; the probe
// is polled with the usual retries. The first answer to the probe brings the
// whole list back, so that each of the station's values is read again within
// one pass.
//
// With every polled variable at one station the list is the driver's own
// rebuild (ReCreatReadVarList). Otherwise, and while a station is probed, the
// blocks come from the driver's planner source, station by station, and are
// appended with AddListReadVar. A station's variables are planned apart
// wherever another station's devices lie between them: the image holds one
// value per device, so no block of one station may store values over another
// station's. The list is only made between two exchanges, from blocks
// planned beforehand: nothing waits for it.
#ifndef OSTREVAN_HOST_STATIONPROBE_H
#define OSTREVAN_HOST_STATIONPROBE_H

#include "loop/DriverApi.h"
#include "loop/ExchangeLoop.h"
#include "plan/PassPlan.h"
#include "config/Settings.h"

#include <QString>
#include <QVector>

#include <set>
#include <vector>

namespace host {

class StationProbe {
public:
    StationProbe(const DriverApi& api, const ComInfo& comInfo, const DriverSettings& driver);

    // Makes vars the read list, whole, every station answering again. On
    // failure the list stays as it was.
    bool setVariables(const QVector<VarRef>& vars, QString* error);

    enum Change { Unchanged, StationDown, StationBack };
    // After every settled exchange: a give-up for no reply takes the
    // station's blocks out but its probe; an answer of a station being
    // probed brings them back. The read list is made again at once.
    Change settled(const SettledExchange& x);
    int lastStation() const { return lastStation_; }  // of the last change

    bool isDown(int station) const { return down_.count(station) != 0; }
    bool isProbing() const { return !down_.empty(); }
    // The list holds nothing but probes: they are polled back to back.
    bool onlyProbes() const;
    int blocks() const;      // in the driver's read list now
    int fullBlocks() const { return int(full_.size()); }
    PassCost fullCost() const;
    QString probeNotation(int station) const;  // "D100:4" of the station's probe

private:
    struct Block {
        PlannedBlock plan;
        int station = 0;
        QString label, addrText;  // of the variable that opens it, as the driver's rebuild takes them
    };
    bool plan(const QVector<VarRef>& vars, std::vector<Block>* out, QString* error) const;
    // Makes the driver's list: whole, or with the probes of the stations down;
    // readLast, when given, is polled last.
    int build(const QVector<VarRef>& vars, const std::vector<Block>& full, const Block* readLast = nullptr);
    static const Block* probeIn(const std::vector<Block>& full, int station);

    const DriverApi& api_;
    const ComInfo& comInfo_;
    const DriverSettings& driver_;
    QVector<VarRef> vars_;
    std::vector<Block> full_;
    std::set<int> down_;
    int lastStation_ = 0;
};

}  // namespace host

#endif
