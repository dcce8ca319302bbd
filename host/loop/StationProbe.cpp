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

bool StationProbe::plan(const QVector<VarRef>& vars, Plan* out, QString* error) const
{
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
    out->periods = classPeriods(vars);
    out->fast = out->periods.front();
    const int cap = readBlockCap(driver_);
    const FrameForm form = frameForm(driver_);
    out->useUnion = chooseSchedule(vars, cap, form) == Schedule::UnionLists;
    auto blockOf = [&](const PlannedBlock& b, const QVector<VarRef>& members, int station) {
        Block block;
        block.plan = b;
        block.station = station;
        block.every = 0;
        // The driver's rebuild names a block after the variable that opens it.
        const VarRef* opener = nullptr;
        for (int i : b.vars) {
            if (!opener || members[i].start < opener->start)
                opener = &members[i];
            const int every = std::max(1, members[i].every);
            block.every = block.every == 0 ? every : std::min(block.every, every);
        }
        if (opener) {
            block.label = opener->label;
            block.addrText = opener->addrText;
        }
        return block;
    };
    // Class by class, fastest first, so that the slower classes' blocks are
    // appended behind the fast class's when they are due.
    std::map<int, std::vector<Block>> byClass;
    for (const auto& [key, members] : groups)
        for (const ClassPlan& c : planClasses(members, cap, form))
            for (const PlannedBlock& b : c.plan.blocks) {
                Block block = blockOf(b, members, std::get<0>(key));
                block.every = c.every;
                byClass[c.every].push_back(block);
            }
    for (auto& [every, blocks] : byClass)
        out->classBlocks.insert(out->classBlocks.end(), blocks.begin(), blocks.end());
    for (const Block& b : out->classBlocks)
        out->cost.add(b.plan.bytes, b.every == out->fast ? 1.0 : 1.0 / b.every);
    if (out->useUnion) {
        CommonPeriod cp;
        commonPeriod(out->periods, &cp);
        out->cost = ScheduleCost();
        for (const DueSet& set : cp.sets) {
            std::vector<Block>& list = out->unionLists[set.due];
            for (const auto& [key, members] : groups) {
                const QVector<VarRef> due = dueVars(members, out->periods, set.due);
                for (const PlannedBlock& b : planPass(due, cap, form).blocks)
                    list.push_back(blockOf(b, due, std::get<0>(key)));
            }
            for (const Block& b : list)
                out->cost.add(b.plan.bytes, double(set.passes) / double(cp.passes));
        }
    }
    if (out->classBlocks.empty()) {
        *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(vars.size());
        return false;
    }
    return true;
}

bool StationProbe::setVariables(const QVector<VarRef>& vars, QString* error)
{
    Plan fresh;
    if (!plan(vars, &fresh, error))
        return false;
    std::swap(plan_, fresh);
    const std::set<int> downBefore = down_, wholeBefore = whole_;
    const long long passBefore = pass_;
    down_.clear();
    whole_.clear();
    pass_ = 0;  // every class is due on the first pass
    if (build() <= 0) {
        *error = QStringLiteral("the driver made no read blocks of the %1 variables").arg(vars.size());
        std::swap(plan_, fresh);
        down_ = downBefore;
        whole_ = wholeBefore;
        pass_ = passBefore;
        build();
        return false;
    }
    return true;
}

// The blocks of every class, of which those due make a pass's list.
const std::vector<StationProbe::Block>& StationProbe::wholeList() const
{
    return plan_.useUnion ? plan_.unionLists.at(dueOn(plan_.periods, 0)) : plan_.classBlocks;
}

bool StationProbe::nextPass()
{
    ++pass_;
    const bool cameBack = !whole_.empty();
    whole_.clear();
    if (!cameBack && dueOn(plan_.periods, pass_) == loaded_)
        return false;
    build();
    return true;
}

int StationProbe::build(const Block* readLast)
{
    // The pass's blocks; those of a station come back whole, of every class.
    const std::vector<bool> due = dueOn(plan_.periods, pass_);
    std::vector<const Block*> list;
    if (plan_.useUnion) {
        for (const Block& b : plan_.unionLists.at(due))
            if (!whole_.count(b.station))
                list.push_back(&b);
    } else {
        for (const Block& b : plan_.classBlocks)
            if (!whole_.count(b.station) && classDue(b.every, plan_.fast, pass_))
                list.push_back(&b);
    }
    for (const Block& b : wholeList())
        if (whole_.count(b.station))
            list.push_back(&b);
    if (readLast) {
        const auto at = std::find(list.begin(), list.end(), readLast);
        if (at != list.end())
            std::rotate(list.begin(), at + 1, list.end());
    }

    QList<HostVar> none;
    api_.ReCreatReadVarList(&none);  // empty: the list is emptied
    std::set<int> probed;
    int blocks = 0;
    auto append = [&](const Block& added) {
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
    };
    bool onlyProbes = true;
    for (const Block* b : list) {
        const bool isDown = down_.count(b->station) != 0;
        // A station down: its probe, once, on every pass.
        if (isDown && !probed.insert(b->station).second)
            continue;
        onlyProbes = onlyProbes && isDown;
        append(isDown ? *probeIn(b->station) : *b);
    }
    // A station down whose blocks are none of this pass's is probed all the same.
    for (int station : down_)
        if (!probed.count(station) && probeIn(station))
            append(*probeIn(station));
    loaded_ = due;
    listed_ = blocks;
    onlyProbes_ = !down_.empty() && onlyProbes;
    return blocks;
}

// The shortest exchange of the station's fast blocks (of all its blocks
// when it has none); the first of them on a tie.
const StationProbe::Block* StationProbe::probeIn(int station) const
{
    const Block* best = nullptr;
    bool bestFast = false;
    for (const Block& b : wholeList()) {
        if (b.station != station)
            continue;
        const bool fast = b.every == plan_.fast;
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
        build(probeIn(station));
        lastStation_ = station;
        return StationBack;
    }
    if (!x.gaveUp || !x.noReply || !probeIn(station))
        return Unchanged;
    down_.insert(station);
    build();
    lastStation_ = station;
    return StationDown;
}

QString StationProbe::probeNotation(int station) const
{
    const Block* b = probeIn(station);
    if (!b)
        return QString();
    VarRef v;
    v.type = b->plan.type;
    v.addrText = addressText(b->plan.type, b->plan.start);
    v.count = isBitDevice(b->plan.type) ? 8 * b->plan.count : b->plan.count;
    return v.notation();
}

}  // namespace host
