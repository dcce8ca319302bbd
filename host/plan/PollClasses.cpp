/*
 * Sorts variables into classes by how often they are read and works out which blocks to read on
 * which pass, and at what cost. classPeriods gives the ascending list of periods; plans, covers
 * and due flags are matched to it by position. planClasses plans each class apart, while unionCost
 * plans the due variables together for each set that commonPeriod finds. chooseSchedule compares
 * the two mean costs and scheduleBlocks lists the winner's blocks. The text and JSON reports run
 * the same steps on the configuration, and no state is kept between calls.
 */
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

// The first unit after a block, in bits for a bit device and in words otherwise. A bit block
// counts groups of eight: start 16 with 2 groups ends at 32, while a word block of 2 ends at 18.
long long unitEnd(int type, int start, int count) { return start + (isBitDevice(type) ? 8LL * count : count); }

// The blocks of one class, sorted, to tell which one holds a variable whole.
class Cover {
public:
    explicit Cover(const PassPlan& p)
    {
        for (int i = 0; i < p.blocks.size(); ++i) {
            const PlannedBlock& b = p.blocks[i];
            // The index goes into the span because sorting loses the order of p.blocks, and
            // planClasses needs it to find the block again.
            spans_.push_back({b.type, b.start, unitEnd(b.type, b.start, b.count), i});
        }
        std::sort(spans_.begin(), spans_.end());
    }
    // The block's index; -1: none.
    int holder(const VarRef& v) const
    {
        // INT64_MAX as the end puts the key behind the spans of this type with the same start, so
        // the entry before `after` is the last one that starts at or before the variable.
        const auto after = std::upper_bound(spans_.begin(), spans_.end(),
                                            std::make_tuple(v.type, (long long)v.start, INT64_MAX, 0));
        if (after == spans_.begin())
            return -1;
        // Only this one span is tested, which is enough as long as the blocks of a class do not
        // overlap. It may be of a lower type, hence the type test. With a span from 20 to 30, a
        // variable at 28 of count 2 is held; with count 3 it ends at 31 and is not.
        const auto& [type, start, end, index] = *(after - 1);
        return type == v.type && start <= v.start && (long long)v.start + v.count <= end ? index : -1;
    }

private:
    // Type, start, exclusive end and block index, in this order because the sort and the search
    // compare from left to right.
    std::vector<std::tuple<int, long long, long long, int>> spans_;
};

// Seconds in, milliseconds out with one decimal: 0.01234 gives 12.3.
QString msText(double s) { return QString::number(s * 1000.0, 'f', 1); }

QString blockText(const PlannedBlock& b)
{
    return QLatin1String(kDeviceTable[b.type].name) + addressText(b.type, b.start) + QLatin1Char(':') +
           QString::number(b.count) + (isBitDevice(b.type) ? QStringLiteral(" groups") : QStringLiteral(" words"));
}

}  // namespace

QVector<int> classPeriods(const QVector<VarRef>& vars)
{
    std::vector<int> periods;
    // An every below 1 counts as 1, so no period is zero when classDue divides by it.
    for (const VarRef& v : vars)
        periods.push_back(std::max(1, v.every));
    // unique drops only equal neighbours, so the sort must come first. Periods 10, 1, 0, 10 become
    // 1, 1, 10, 10 and then 1, 10.
    std::sort(periods.begin(), periods.end());
    periods.erase(std::unique(periods.begin(), periods.end()), periods.end());
    return QVector<int>(periods.begin(), periods.end());
}

QVector<ClassPlan> planClasses(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    const QVector<int> periods = classPeriods(vars);
    QVector<ClassPlan> out;
    // One cover for each finished class, at its position in out. The block indexes stay valid
    // because a finished plan only gets variables appended to its blocks; no block is added,
    // dropped or moved.
    std::vector<Cover> covers;
    for (int every : periods) {
        QVector<int> index;
        QVector<VarRef> members;
        for (int i = 0; i < vars.size(); ++i) {
            const VarRef& v = vars[i];
            if (std::max(1, v.every) != every)
                continue;
            // Read whole by a class due whenever this one is: not read twice,
            // but named among the variables of the block that reads it.
            bool readAlong = false;
            for (int c = 0; c < out.size() && !readAlong; ++c) {
                // The first class is read on every pass whatever its period, so it is asked
                // without the division test. With periods 2, 3, 4 and 6, class 3 may lean on 2 as
                // the first, class 4 on 2 only, and class 6 on both 2 and 3.
                const int holder = c == 0 || every % out[c].every == 0 ? covers[std::size_t(c)].holder(v) : -1;
                if (holder >= 0) {
                    // The search ends at the first holder, so the variable is named once, under
                    // the fastest class that can hold it. The block already lists places in vars,
                    // so i goes in untranslated.
                    out[c].plan.blocks[holder].vars.append(i);
                    readAlong = true;
                }
            }
            if (readAlong)
                continue;
            index.append(i);
            members.append(v);
        }
        // A class whose variables are all read along still gets its entry, which keeps out, covers
        // and periods in step.
        ClassPlan cp;
        cp.every = every;
        cp.plan = planPass(members, cap, form);
        // planPass numbers variables by their place in members: with index 2, 5 the entry 1
        // becomes 5. This must happen before a later class appends places in vars to these blocks.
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
    // The first class weighs 1 even if its period is higher, since a pass is one round of it. With
    // periods 2 and 10, a block of the second class weighs a tenth.
    for (int c = 0; c < classes.size(); ++c)
        for (const PlannedBlock& b : classes[c].plan.blocks)
            s.add(b.bytes, c == 0 ? 1.0 : 1.0 / classes[c].every);
    return s;
}

std::vector<bool> dueOn(const QVector<int>& periods, long long pass)
{
    std::vector<bool> due;
    due.reserve(std::size_t(periods.size()));
    // Flag c belongs to periods[c]: for periods 1, 4, 6, pass 8 gives true, true, false. An empty
    // list never reaches front().
    for (int every : periods)
        due.push_back(classDue(every, periods.front(), pass));
    return due;
}

QVector<VarRef> dueVars(const QVector<VarRef>& vars, const QVector<int>& periods, const std::vector<bool>& due,
                        QVector<int>* index)
{
    QVector<VarRef> members;
    for (int i = 0; i < vars.size(); ++i) {
        // periods must be the ascending list classPeriods made from these variables. The search
        // stops at the first period not below the variable's own, which is its class only if that
        // period is listed.
        const auto c = std::lower_bound(periods.begin(), periods.end(), std::max(1, vars[i].every)) - periods.begin();
        if (c < periods.size() && due[std::size_t(c)]) {
            members.append(vars[i]);
            // Appended without clearing: the caller passes an empty list if entry k is to match
            // member k.
            if (index)
                index->append(i);
        }
    }
    return members;
}

bool commonPeriod(const QVector<int>& periods, CommonPeriod* out)
{
    long long period = 1;
    // The first period is left out because its class is due on every pass: periods 2 and 3 repeat
    // after 3 passes, not 6.
    for (int c = 1; c < periods.size(); ++c) {
        // The limit is tested after each step, so the next lcm is at most 100000 times an int,
        // which a long long holds.
        period = std::lcm(period, (long long)periods[c]);
        if (period > kMaxCommonPeriod)
            return false;
    }
    // Periods 1, 4, 6 repeat after 12 passes: all three are due once (pass 0), 1 with 4 twice (4
    // and 8), 1 with 6 once (6), and 1 alone on the other eight.
    std::map<std::vector<bool>, long long> passesOf;
    for (long long p = 0; p < period; ++p)
        if (++passesOf[dueOn(periods, p)] == 1 && int(passesOf.size()) > kMaxDueSets)
            return false;
    // Written only once both limits are met, so a false return leaves the caller's value as it
    // was.
    out->passes = period;
    out->sets.clear();
    for (const auto& [due, passes] : passesOf)
        out->sets.push_back({due, passes});
    return true;
}

bool unionCost(const QVector<VarRef>& vars, int cap, FrameForm form, UnionCost* out)
{
    const QVector<int> periods = classPeriods(vars);
    UnionCost u;
    if (periods.isEmpty() || !commonPeriod(periods, &u.period))
        return false;
    // Each set is planned once and weighted by its part of the period: 8 of 12 passes count two
    // thirds. The shares add up to 1, so the sums are means.
    for (const DueSet& set : u.period.sets) {
        const PassCost c = passCost(dueVars(vars, periods, set.due), cap, form);
        const double share = double(set.passes) / double(u.period.passes);
        u.meanExchanges += share * double(c.exchanges);
        u.meanBytes += share * double(c.bytes());
    }
    *out = u;
    return true;
}

Schedule chooseSchedule(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    UnionCost u;
    // With fewer than two classes each pass reads the same variables, so there is nothing to
    // choose.
    if (classPeriods(vars).size() < 2 || !unionCost(vars, cap, form, &u))
        return Schedule::ClassBlocks;
    return u.meanBytes < classesCost(planClasses(vars, cap, form)).meanBytes() ? Schedule::UnionLists
                                                                               : Schedule::ClassBlocks;
}

QVector<PlannedBlock> scheduleBlocks(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    QVector<PlannedBlock> out;
    // Blocks equal in type, start and count are one read, so a repeat only adds its variables to
    // the first. Blocks that merely overlap stay apart.
    auto addNew = [&](const PlannedBlock& b) {
        for (PlannedBlock& o : out) {
            if (o.type == b.type && o.start == b.start && o.count == b.count) {
                o.vars += b.vars;
                return;
            }
        }
        out.append(b);
    };
    if (chooseSchedule(vars, cap, form) == Schedule::ClassBlocks) {
        for (const ClassPlan& c : planClasses(vars, cap, form))
            for (const PlannedBlock& b : c.plan.blocks)
                addNew(b);
        return out;
    }
    // A variable belongs to the blocks of the most frequent list it is in:
    // a fast value to the fast passes' block, not to the larger one of a slow
    // class's passes, so that it is as fresh as the block it is said to be in.
    const QVector<int> periods = classPeriods(vars);
    CommonPeriod cp;
    // The result needs no test: chooseSchedule picks UnionLists only after commonPeriod has
    // succeeded on the same periods.
    commonPeriod(periods, &cp);
    // Stable, so sets with equal passes keep commonPeriod's order.
    std::stable_sort(cp.sets.begin(), cp.sets.end(),
                     [](const DueSet& a, const DueSet& b) { return a.passes > b.passes; });
    std::vector<bool> placed(std::size_t(vars.size()), false);
    for (const DueSet& set : cp.sets) {
        QVector<int> index;
        const QVector<VarRef> members = dueVars(vars, periods, set.due, &index);
        std::vector<int> placedHere;
        for (PlannedBlock b : planPass(members, cap, form).blocks) {
            QVector<int> own;
            for (int v : b.vars) {
                if (!placed[std::size_t(index[v])]) {
                    own.append(index[v]);
                    placedHere.push_back(index[v]);
                }
            }
            // With periods 1 and 10, the fast list runs on 9 of 10 passes and takes the fast
            // variables; the block of the joint list then names only the slow ones. A block left
            // with no names is still listed, because it is still read.
            b.vars = own;
            addNew(b);
        }
        // Marked only after the whole list, so a variable that two blocks of one list share stays
        // named in both.
        for (int v : placedHere)
            placed[std::size_t(v)] = true;
    }
    return out;
}

QString pollClassesText(const Config& cfg)
{
    const FrameForm form = frameForm(cfg.driver);
    const int cap = readBlockCap(cfg.driver);
    const QVector<ClassPlan> classes = planClasses(cfg.vars, cap, form);
    if (classes.size() < 2)
        return QString();
    const LineTiming line = LineTiming::of(cfg.serial);
    QString out = QStringLiteral("\nPoll classes (a pass is a round of the every-%1 class; a class of every N is "
                                 "read on every N-th pass), each with blocks of its own:\n")
                      .arg(classes.front().every);
    for (const ClassPlan& c : classes) {
        // The cost of one round of the class's own blocks, not its share of a mean pass.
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
            // The names go in last, since each arg() would also replace a marker that came in with
            // an earlier value.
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
        out += QStringLiteral("One list for each set of due classes instead (common period %1 passes, %2 sets): "
                              "mean pass %3 exchanges, %4 bytes, %5 ms on the wire.\n")
                   .arg(u.period.passes)
                   .arg(u.period.sets.size())
                   .arg(u.meanExchanges, 0, 'f', 2)
                   .arg(u.meanBytes, 0, 'f', 1)
                   .arg(msText(u.meanBytes * line.bitsPerChar / line.baud));
    else
        out += QStringLiteral("One list for each set of due classes: not made (the common period is over %1 passes "
                              "or holds over %2 sets).\n").arg(kMaxCommonPeriod).arg(kMaxDueSets);
    // Decided on the unrounded means, so two figures that print alike above can still differ.
    out += chooseSchedule(cfg.vars, cap, form) == Schedule::UnionLists
               ? QStringLiteral("Polled: one list for each set of due classes (fewer bytes a mean pass).\n")
               : QStringLiteral("Polled: the classes' own blocks.\n");
    return out;
}

void addPollClassesJson(const Config& cfg, QJsonObject* plan)
{
    const FrameForm form = frameForm(cfg.driver);
    const int cap = readBlockCap(cfg.driver);
    const QVector<ClassPlan> classes = planClasses(cfg.vars, cap, form);
    if (classes.size() < 2)
        return;
    const LineTiming line = LineTiming::of(cfg.serial);
    QJsonArray list;
    for (const ClassPlan& c : classes) {
        QJsonArray blocks;
        // The count is in groups of eight bits for a bit device and in words otherwise; the object
        // does not say which.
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
    // The unionPlan key is left out when unionCost fails, so a reader has to test for it; polled
    // is then "classes".
    UnionCost u;
    if (unionCost(cfg.vars, cap, form, &u))
        o.insert(QStringLiteral("unionPlan"), QJsonObject{{QStringLiteral("period"), double(u.period.passes)},
                                                          {QStringLiteral("dueSets"), int(u.period.sets.size())},
                                                          {QStringLiteral("meanExchanges"), u.meanExchanges},
                                                          {QStringLiteral("meanBytes"), u.meanBytes}});
    o.insert(QStringLiteral("polled"), chooseSchedule(cfg.vars, cap, form) == Schedule::UnionLists
                                           ? QStringLiteral("union")
                                           : QStringLiteral("classes"));
    plan->insert(QStringLiteral("pollClasses"), o);
}

}  // namespace host
