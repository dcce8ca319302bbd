#include "loop/StationProbe.h"

#include "config/Validation.h"

#include <QList>

#include <algorithm>
#include <map>
#include <tuple>

namespace host {

StationProbe::StationProbe(const DriverApi& api, const ComInfo& comInfo, const DriverSettings& driver)
    : api_(api), comInfo_(comInfo), driver_(driver)
{
}

bool StationProbe::plan(const QVector<VarRef>& vars, std::vector<Block>* out, QString* error) const
{
    out->clear();
    // Variables of one station go into one planning group as long as no other
    // station's devices lie between them: the group of a variable is its
    // station, its type and the number of other stations' variables of that
    // type below it. (Two stations' variables never share a device: the
    // configuration is refused first.)
    std::map<std::pair<int, int>, std::vector<long long>> ends;  // (type, station) -> ends of its variables
    for (const VarRef& v : vars) {
        long long first, end;
        readDevices(v, &first, &end);
        ends[{v.type, stationOf(v, driver_)}].push_back(end);
    }
    for (auto& [key, list] : ends)
        std::sort(list.begin(), list.end());
    std::map<std::tuple<int, int, long long>, QVector<VarRef>> groups;  // (station, type, group) -> variables
    for (const VarRef& v : vars) {
        const int station = stationOf(v, driver_);
        long long first, end;
        readDevices(v, &first, &end);
        long long others = 0;
        for (const auto& [key, list] : ends)
            if (key.first == v.type && key.second != station)
                others += std::upper_bound(list.begin(), list.end(), first) - list.begin();
        groups[{station, v.type, others}].append(v);
    }
    for (const auto& [key, members] : groups) {
        const PassPlan p = planPass(members, driver_.blockWords, frameForm(driver_));
        for (const PlannedBlock& b : p.blocks) {
            Block block;
            block.plan = b;
            block.station = std::get<0>(key);
            // The driver's rebuild names a block after the variable that opens it.
            const VarRef* opener = nullptr;
            for (int i : b.vars)
                if (!opener || members[i].start < opener->start)
                    opener = &members[i];
            if (opener) {
                block.label = opener->label;
                block.addrText = opener->addrText;
            }
            out->push_back(block);
        }
    }
    if (out->empty()) {
        *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(vars.size());
        return false;
    }
    return true;
}

bool StationProbe::setVariables(const QVector<VarRef>& vars, QString* error)
{
    std::vector<Block> full;
    if (!plan(vars, &full, error))
        return false;
    const std::set<int> downBefore = down_;
    down_.clear();
    if (build(vars, full) <= 0) {
        *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(vars.size());
        down_ = downBefore;
        build(vars_, full_);
        return false;
    }
    vars_ = vars;
    full_ = std::move(full);
    return true;
}

int StationProbe::build(const QVector<VarRef>& vars, const std::vector<Block>& full, const Block* readLast)
{
    bool oneStation = true;
    for (const Block& b : full)
        oneStation = oneStation && b.station == full.front().station;
    QList<HostVar> hostVars;
    if (oneStation && down_.empty() && !readLast) {
        // The whole list of one station: the driver's own rebuild.
        for (const VarRef& v : vars) {
            HostVar hv;
            hv.type = std::uint8_t(v.type);
            hv.addrText = v.addrText;
            hv.label = v.label;
            hv.count = v.count;
            hostVars.append(hv);
        }
        return api_.ReCreatReadVarList(&hostVars);
    }
    api_.ReCreatReadVarList(&hostVars);  // empty: the list is emptied
    std::set<int> probed;
    int blocks = 0;
    const std::size_t first = readLast ? std::size_t(readLast - full.data()) + 1 : 0;
    for (std::size_t k = 0; k < full.size(); ++k) {
        const Block& b = full[(first + k) % full.size()];
        if (down_.count(b.station)) {
            if (probed.count(b.station))
                continue;
            probed.insert(b.station);
        }
        const Block& added = down_.count(b.station) ? *probeIn(full, b.station) : b;
        PlcVar pv;
        pv.callerId = 0;
        pv.requestId = -1;
        pv.isWrite = 0;
        pv.compactFlag = comInfo_.useCompactFrame;
        pv.ownerTag = comInfo_.ownerTag;
        pv.label = added.label;
        pv.addrText = added.addrText;
        pv.type = added.plan.type;
        pv.start = added.plan.start;
        pv.station = added.station;
        pv.count = added.plan.count;
        blocks = api_.AddListReadVar(&pv);
    }
    return blocks;
}

// The shortest exchange of the station's blocks; the first of them on a tie.
const StationProbe::Block* StationProbe::probeIn(const std::vector<Block>& full, int station)
{
    const Block* best = nullptr;
    for (const Block& b : full)
        if (b.station == station && (!best || b.plan.bytes.total() < best->plan.bytes.total()))
            best = &b;
    return best;
}

StationProbe::Change StationProbe::settled(const SettledExchange& x)
{
    // A line that is gone says nothing of the station.
    if (x.lineLost)
        return Unchanged;
    const int station = x.station;
    if (isDown(station)) {
        if (!x.ok)
            return Unchanged;
        down_.erase(station);
        // The probe has just been read: the others first.
        build(vars_, full_, probeIn(full_, station));
        lastStation_ = station;
        return StationBack;
    }
    if (!x.gaveUp || !x.noReply || !probeIn(full_, station))
        return Unchanged;
    down_.insert(station);
    build(vars_, full_);
    lastStation_ = station;
    return StationDown;
}

bool StationProbe::onlyProbes() const
{
    if (down_.empty())
        return false;
    for (const Block& b : full_)
        if (!isDown(b.station))
            return false;
    return true;
}

int StationProbe::blocks() const
{
    int n = 0;
    std::set<int> probed;
    for (const Block& b : full_)
        n += !isDown(b.station) || probed.insert(b.station).second;
    return n;
}

PassCost StationProbe::fullCost() const
{
    PassCost cost;
    for (const Block& b : full_)
        cost.add(b.plan.bytes);
    return cost;
}

QString StationProbe::probeNotation(int station) const
{
    const Block* b = probeIn(full_, station);
    if (!b)
        return QString();
    VarRef v;
    v.type = b->plan.type;
    v.addrText = addressText(b->plan.type, b->plan.start);
    v.count = isBitDevice(b->plan.type) ? 8 * b->plan.count : b->plan.count;
    return v.notation();
}

}  // namespace host
