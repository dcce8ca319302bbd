#include "plan/PollClasses.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

namespace host {

namespace {

long long unitEnd(int type, int start, int count) { return start + (isBitDevice(type) ? 8LL * count : count); }

// The blocks of one class, sorted, to tell whether a variable lies wholly in one.
class Cover {
public:
    explicit Cover(const PassPlan& p)
    {
        for (const PlannedBlock& b : p.blocks)
            spans_.push_back({b.type, b.start, unitEnd(b.type, b.start, b.count)});
        std::sort(spans_.begin(), spans_.end());
    }
    bool holds(const VarRef& v) const
    {
        const auto after = std::upper_bound(spans_.begin(), spans_.end(),
                                            std::make_tuple(v.type, (long long)v.start, (long long)INT64_MAX));
        if (after == spans_.begin())
            return false;
        const auto& [type, start, end] = *(after - 1);
        return type == v.type && start <= v.start && (long long)v.start + v.count <= end;
    }

private:
    std::vector<std::tuple<int, long long, long long>> spans_;
};

QString msText(double s) { return QString::number(s * 1000.0, 'f', 1); }

QString blockText(const PlannedBlock& b)
{
    return QLatin1String(kDeviceTable[b.type].name) + addressText(b.type, b.start) + QLatin1Char(':') +
           QString::number(b.count) + (isBitDevice(b.type) ? QStringLiteral(" groups") : QStringLiteral(" words"));
}

}  // namespace

int pollBlockCap(const DriverSettings& d)
{
    // Today's planner merges whatever ends within the cap of a block's
    // start, so the cap is the value --block-words auto chose, held in
    // blockWords by then.
    return d.blockWords;
}

QVector<int> classPeriods(const QVector<VarRef>& vars)
{
    std::vector<int> periods;
    for (const VarRef& v : vars)
        periods.push_back(std::max(1, v.every));
    std::sort(periods.begin(), periods.end());
    periods.erase(std::unique(periods.begin(), periods.end()), periods.end());
    return QVector<int>(periods.begin(), periods.end());
}

QVector<ClassPlan> planClasses(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    const QVector<int> periods = classPeriods(vars);
    QVector<ClassPlan> out;
    std::vector<Cover> covers;
    for (int every : periods) {
        QVector<int> index;
        QVector<VarRef> members;
        for (int i = 0; i < vars.size(); ++i) {
            const VarRef& v = vars[i];
            if (std::max(1, v.every) != every)
                continue;
            // Read whole by a class due whenever this one is: not read twice.
            bool readAlong = false;
            for (int c = 0; c < out.size() && !readAlong; ++c)
                readAlong = (c == 0 || every % out[c].every == 0) && covers[std::size_t(c)].holds(v);
            if (readAlong)
                continue;
            index.append(i);
            members.append(v);
        }
        ClassPlan cp;
        cp.every = every;
        cp.plan = planPass(members, cap, form);
        for (PlannedBlock& b : cp.plan.blocks)
            for (int& v : b.vars)
                v = index[v];
        covers.emplace_back(cp.plan);
        out.append(cp);
    }
    return out;
}

ScheduleCost classesCost(const QVector<ClassPlan>& classes)
{
    ScheduleCost s;
    for (const ClassPlan& c : classes)
        for (const PlannedBlock& b : c.plan.blocks)
            s.add(b.bytes, c.every, classes.front().every);
    return s;
}

bool unionCost(const QVector<VarRef>& vars, int cap, FrameForm form, UnionCost* out)
{
    const QVector<int> periods = classPeriods(vars);
    if (periods.isEmpty())
        return false;
    long long period = 1;
    for (int c = 1; c < periods.size(); ++c) {
        period = std::lcm(period, (long long)periods[c]);
        if (period > kMaxCommonPeriod)
            return false;
    }
    std::map<std::vector<bool>, long long> passesOf;  // due classes -> passes of the period
    for (long long p = 0; p < period; ++p) {
        std::vector<bool> due;
        for (int every : periods)
            due.push_back(classDue(every, periods.front(), p));
        if (++passesOf[due] == 1 && int(passesOf.size()) > kMaxDueSets)
            return false;
    }
    UnionCost u;
    u.period = period;
    u.dueSets = int(passesOf.size());
    for (const auto& [due, passes] : passesOf) {
        QVector<VarRef> members;
        for (const VarRef& v : vars)
            if (due[std::size_t(std::lower_bound(periods.begin(), periods.end(), std::max(1, v.every)) -
                                periods.begin())])
                members.append(v);
        const PassCost c = passCost(members, cap, form);
        const double share = double(passes) / double(period);
        u.meanExchanges += share * double(c.exchanges);
        u.meanBytes += share * double(c.bytes());
    }
    *out = u;
    return true;
}

QString pollClassesText(const Config& cfg)
{
    const FrameForm form = frameForm(cfg.driver);
    const int cap = pollBlockCap(cfg.driver);
    const QVector<ClassPlan> classes = planClasses(cfg.vars, cap, form);
    if (classes.size() < 2)
        return QString();
    const LineTiming line = LineTiming::of(cfg.serial);
    QString out = QStringLiteral("\nPoll classes (a pass is a round of the every-%1 class; a class of every N is "
                                 "read on every N-th pass), each with blocks of its own:\n")
                      .arg(classes.front().every);
    for (const ClassPlan& c : classes) {
        out += QStringLiteral("  every %1: %2 exchanges, %3 + %4 = %5 bytes, %6 ms on the wire\n")
                   .arg(c.every)
                   .arg(c.plan.cost.exchanges)
                   .arg(c.plan.cost.requestBytes)
                   .arg(c.plan.cost.replyBytes)
                   .arg(c.plan.cost.bytes())
                   .arg(msText(c.plan.cost.wireSeconds(line)));
        for (const PlannedBlock& b : c.plan.blocks) {
            QStringList names;
            for (int v : b.vars)
                names << cfg.vars[v].notation();
            out += QStringLiteral("    %1  %2 + %3 B  %4\n")
                       .arg(blockText(b))
                       .arg(b.bytes.request)
                       .arg(b.bytes.reply)
                       .arg(names.join(QLatin1Char(' ')));
        }
    }
    const ScheduleCost s = classesCost(classes);
    out += QStringLiteral("Fast pass: %1 exchanges, %2 bytes, %3 ms on the wire; mean pass: %4 exchanges, "
                          "%5 bytes, %6 ms on the wire.\n")
               .arg(s.fast.exchanges)
               .arg(s.fast.bytes())
               .arg(msText(s.fast.wireSeconds(line)))
               .arg(s.meanExchanges, 0, 'f', 2)
               .arg(s.meanBytes(), 0, 'f', 1)
               .arg(msText(s.meanWireSeconds(line)));
    UnionCost u;
    if (unionCost(cfg.vars, cap, form, &u))
        out += QStringLiteral("Planned as one list for each set of due classes instead: mean pass %1 exchanges, "
                              "%2 bytes (common period %3 passes, %4 sets).\n")
                   .arg(u.meanExchanges, 0, 'f', 2)
                   .arg(u.meanBytes, 0, 'f', 1)
                   .arg(u.period)
                   .arg(u.dueSets);
    return out;
}

void addPollClassesJson(const Config& cfg, QJsonObject* plan)
{
    const FrameForm form = frameForm(cfg.driver);
    const int cap = pollBlockCap(cfg.driver);
    const QVector<ClassPlan> classes = planClasses(cfg.vars, cap, form);
    if (classes.size() < 2)
        return;
    const LineTiming line = LineTiming::of(cfg.serial);
    QJsonArray list;
    for (const ClassPlan& c : classes) {
        QJsonArray blocks;
        for (const PlannedBlock& b : c.plan.blocks) {
            QJsonArray names;
            for (int v : b.vars)
                names.append(cfg.vars[v].notation());
            blocks.append(QJsonObject{{QStringLiteral("address"), QLatin1String(kDeviceTable[b.type].name) +
                                                                      addressText(b.type, b.start)},
                                      {QStringLiteral("count"), b.count},
                                      {QStringLiteral("requestBytes"), b.bytes.request},
                                      {QStringLiteral("replyBytes"), b.bytes.reply},
                                      {QStringLiteral("variables"), names}});
        }
        list.append(QJsonObject{{QStringLiteral("every"), c.every},
                                {QStringLiteral("blocks"), blocks},
                                {QStringLiteral("exchanges"), double(c.plan.cost.exchanges)},
                                {QStringLiteral("bytes"), double(c.plan.cost.bytes())},
                                {QStringLiteral("wireMs"), c.plan.cost.wireSeconds(line) * 1000.0}});
    }
    const ScheduleCost s = classesCost(classes);
    QJsonObject o{{QStringLiteral("classes"), list},
                  {QStringLiteral("fastPass"), QJsonObject{{QStringLiteral("exchanges"), double(s.fast.exchanges)},
                                                           {QStringLiteral("bytes"), double(s.fast.bytes())},
                                                           {QStringLiteral("wireMs"), s.fast.wireSeconds(line) * 1000.0}}},
                  {QStringLiteral("meanPass"), QJsonObject{{QStringLiteral("exchanges"), s.meanExchanges},
                                                           {QStringLiteral("bytes"), s.meanBytes()},
                                                           {QStringLiteral("wireMs"),
                                                            s.meanWireSeconds(line) * 1000.0}}}};
    UnionCost u;
    if (unionCost(cfg.vars, cap, form, &u))
        o.insert(QStringLiteral("unionPlan"), QJsonObject{{QStringLiteral("period"), double(u.period)},
                                                          {QStringLiteral("dueSets"), u.dueSets},
                                                          {QStringLiteral("meanExchanges"), u.meanExchanges},
                                                          {QStringLiteral("meanBytes"), u.meanBytes}});
    plan->insert(QStringLiteral("pollClasses"), o);
}

}  // namespace host
