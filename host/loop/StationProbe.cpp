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
    // Class by class, fastest first, so that the slower classes' blocks are
    // appended behind the fast class's when they are due.
    std::map<int, std::vector<Block>> byClass;
    const int cap = pollBlockCap(driver_);
    for (const auto& [key, members] : groups) {
        for (const ClassPlan& c : planClasses(members, cap, frameForm(driver_))) {
            for (const PlannedBlock& b : c.plan.blocks) {
                Block block;
                block.plan = b;
                block.station = std::get<0>(key);
                block.every = c.every;
                // The driver's rebuild names a block after the variable that opens it.
                const VarRef* opener = nullptr;
                for (int i : b.vars)
                    if (!opener || members[i].start < opener->start)
                        opener = &members[i];
                if (opener) {
                    block.label = opener->label;
                    block.addrText = opener->addrText;
                }
                byClass[c.every].push_back(block);
            }
        }
    }
    for (auto& [every, blocks] : byClass)
        out->insert(out->end(), blocks.begin(), blocks.end());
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
    const std::set<int> downBefore = down_, wholeBefore = whole_;
    const int fastBefore = fast_;
    const long long passBefore = pass_;
    down_.clear();
    whole_.clear();
    fast_ = classPeriods(vars).front();
    pass_ = 0;  // every class is due on the first pass
    if (build(full) <= 0) {
        *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(vars.size());
        down_ = downBefore;
        whole_ = wholeBefore;
        fast_ = fastBefore;
        pass_ = passBefore;
        build(full_);
        return false;
    }
    full_ = std::move(full);
    return true;
}

bool StationProbe::due(const Block& b) const
{
    return classDue(b.every, fast_, pass_) || whole_.count(b.station) != 0;
}

std::vector<int> StationProbe::dueClasses(const std::vector<Block>& full) const
{
    std::vector<int> due;  // full is in class order
    for (const Block& b : full)
        if (classDue(b.every, fast_, pass_) && (due.empty() || due.back() != b.every))
            due.push_back(b.every);
    return due;
}

bool StationProbe::nextPass()
{
    ++pass_;
    const bool cameBack = !whole_.empty();
    whole_.clear();
    if (!cameBack && dueClasses(full_) == loaded_)
        return false;
    build(full_);
    return true;
}

int StationProbe::build(const std::vector<Block>& full, const Block* readLast)
{
    QList<HostVar> none;
    api_.ReCreatReadVarList(&none);  // empty: the list is emptied
    std::set<int> probed;
    int blocks = 0;
    bool onlyProbes = true;
    const std::size_t first = readLast ? std::size_t(readLast - full.data()) + 1 : 0;
    for (std::size_t k = 0; k < full.size(); ++k) {
        const Block& b = full[(first + k) % full.size()];
        const bool isDown = down_.count(b.station) != 0;
        if (isDown) {
            // Its probe, once, on every pass.
            if (!probed.insert(b.station).second)
                continue;
        } else if (!due(b)) {
            continue;
        } else {
            onlyProbes = false;
        }
        const Block& added = isDown ? *probeIn(full, b.station) : b;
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
    loaded_ = dueClasses(full);
    listed_ = blocks;
    onlyProbes_ = !down_.empty() && onlyProbes;
    return blocks;
}

// The shortest exchange of the station's fast blocks (of all its blocks
// when it has none); the first of them on a tie.
const StationProbe::Block* StationProbe::probeIn(const std::vector<Block>& full, int station) const
{
    const Block* best = nullptr;
    bool bestFast = false;
    for (const Block& b : full) {
        if (b.station != station)
            continue;
        const bool fast = b.every == fast_;
        if (!best || (fast && !bestFast) ||
            (fast == bestFast && b.plan.bytes.total() < best->plan.bytes.total())) {
            best = &b;
            bestFast = fast;
        }
    }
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
        whole_.insert(station);
        // The probe has just been read: the others first.
        build(full_, probeIn(full_, station));
        lastStation_ = station;
        return StationBack;
    }
    if (!x.gaveUp || !x.noReply || !probeIn(full_, station))
        return Unchanged;
    down_.insert(station);
    build(full_);
    lastStation_ = station;
    return StationDown;
}

ScheduleCost StationProbe::cost() const
{
    ScheduleCost cost;
    for (const Block& b : full_)
        cost.add(b.plan.bytes, b.every, fast_);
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
