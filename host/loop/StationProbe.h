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
// The list is always the host's own plan (never the driver's rebuild, which
// may cut a value of two words between two replies): emptied, then the
// planned blocks appended with AddListReadVar. A station's variables are
// planned apart wherever another station's devices lie between them: the
// image holds one value per device, so no block of one station may store
// values over another station's. Each poll class (plan/PollClasses.h) has
// blocks of its own; a pass's list holds the classes due on it, made at the
// pass's boundary. The list is only made between two exchanges, from blocks
// planned beforehand: nothing waits for it.
//
// While a station is probed, its probe is the shortest of its fast class's
// blocks (of all its blocks when it has none) and is polled on every pass.
// When it answers, every block of the station, of every class, is polled in
// the rest of that pass.
#ifndef OSTREVAN_HOST_STATIONPROBE_H
#define OSTREVAN_HOST_STATIONPROBE_H

#include "loop/DriverApi.h"
#include "loop/ExchangeLoop.h"
#include "plan/PassPlan.h"
#include "plan/PollClasses.h"
#include "config/Settings.h"

#include <QString>
#include <QVector>

#include <map>
#include <set>
#include <vector>

namespace host {

class StationProbe {
public:
    StationProbe(const DriverApi& api, const ComInfo& comInfo, const DriverSettings& driver);

    // Makes vars the read list, whole, every station answering again. On
    // failure the list stays as it was.
    bool setVariables(const QVector<VarRef>& vars, QString* error);

    // At the end of a pass: the next one's list is made when other classes
    // are due on it (or a station came back whole). True when it was.
    bool nextPass();
    long long pass() const { return pass_; }  // of the fast class, from 0

    enum Change { Unchanged, StationDown, StationBack };
    // After every settled exchange: a give-up for no reply takes the
    // station's blocks out but its probe; an answer of a station being
    // probed brings them back. The read list is made again at once.
    Change settled(const SettledExchange& x);
    int lastStation() const { return lastStation_; }  // of the last change

    bool isDown(int station) const { return down_.count(station) != 0; }
    bool isProbing() const { return !down_.empty(); }
    // The list holds nothing but probes: they are polled back to back.
    bool onlyProbes() const { return onlyProbes_; }
    int blocks() const { return listed_; }  // in the driver's read list now
    int fullBlocks() const { return int(wholeList().size()); }  // of the first pass, every class due
    // The mean pass of the schedule polled.
    const ScheduleCost& cost() const { return plan_.cost; }
    QString probeNotation(int station) const;  // "D100:4" of the station's probe

private:
    struct Block {
        PlannedBlock plan;
        int station = 0;
        int every = 1;  // its class
        QString label, addrText;  // of the variable that opens it, as the driver's rebuild takes them
    };
    // Both schedules' blocks, planned when the variables are set.
    struct Plan {
        QVector<int> periods;  // of the classes, fastest first
        int fast = 1;
        bool useUnion = false;
        std::vector<Block> classBlocks;  // class by class, fastest first
        std::map<std::vector<bool>, std::vector<Block>> unionLists;  // due classes -> their list
        ScheduleCost cost;  // of the schedule polled
    };
    bool plan(const QVector<VarRef>& vars, Plan* out, QString* error) const;
    const std::vector<Block>& wholeList() const;
    // Makes the driver's list of the blocks due, with the probes of the
    // stations down; readLast, when given, is polled last.
    int build(const Block* readLast = nullptr);
    const Block* probeIn(int station) const;

    const DriverApi& api_;
    const ComInfo& comInfo_;
    const DriverSettings& driver_;
    Plan plan_;
    std::set<int> down_;
    std::set<int> whole_;  // came back in this pass: every class of it is polled
    long long pass_ = 0;
    std::vector<bool> loaded_;  // the classes due in the list now
    int listed_ = 0;
    bool onlyProbes_ = false;
    int lastStation_ = 0;
};

}  // namespace host

#endif
