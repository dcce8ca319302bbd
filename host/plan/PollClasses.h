// Poll classes: a variable with "every": N is read on every N-th pass of the
// fast class; a pass is one round of the fast class's blocks. The fast class
// is the smallest every (1 unless no variable has it: then that class is
// read on every pass).
//
// Two schedules, of which the host polls the one whose mean pass puts fewer
// bytes on the line (the line model's), both made when the variables are set:
//
// - the classes' own blocks: each class is planned apart and keeps its
//   blocks; a pass's list is the blocks of the classes due on it, in class
//   order. A class leaves out the variables that a class due whenever it is
//   due (an every that divides its own) already reads whole.
// - one list for each set of classes due together over their common period:
//   the union of the due variables planned together, so that a slow value
//   beside fast ones joins their block on its passes instead of costing an
//   exchange of its own.
//
// Either way a pass's list is loaded at its boundary from blocks planned
// beforehand (bench/poll_switch.cpp measures what that costs).
#ifndef OSTREVAN_HOST_POLLCLASSES_H
#define OSTREVAN_HOST_POLLCLASSES_H

#include "plan/PassPlan.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <vector>

namespace host {

struct ClassPlan {
    int every = 1;
    PassPlan plan;  // its blocks' vars index the variables given to planClasses
};

// Fastest first. Every class has an entry, even one whose variables are all
// read by a faster class (no blocks then).
QVector<ClassPlan> planClasses(const QVector<VarRef>& vars, int cap, FrameForm form);

// The classes' distinct periods in passes, fastest first.
QVector<int> classPeriods(const QVector<VarRef>& vars);

// Whether a class of period `every` is due on pass `pass` (counted from 0,
// where every class is due) of a schedule whose fast class has period `fast`:
// the fast class is due on every pass, whatever its every.
inline bool classDue(int every, int fast, long long pass)
{
    return every == fast || pass % every == 0;
}

// The most passes the common period of the union plan may have, and the most
// distinct sets of due classes in it: beyond either, the union plan is not
// made (the classes' own blocks need no common period).
constexpr long long kMaxCommonPeriod = 100000;
constexpr int kMaxDueSets = 32;

// The classes due on a pass, one flag a period of classPeriods.
std::vector<bool> dueOn(const QVector<int>& periods, long long pass);
// The variables of the classes due (index: their places in vars).
QVector<VarRef> dueVars(const QVector<VarRef>& vars, const QVector<int>& periods, const std::vector<bool>& due,
                        QVector<int>* index = nullptr);

// The sets of classes due together over the common period (lcm of the
// slower classes' periods), each with the passes it is due on. False beyond
// kMaxCommonPeriod or kMaxDueSets.
struct DueSet {
    std::vector<bool> due;
    long long passes = 0;
};
struct CommonPeriod {
    long long passes = 1;
    std::vector<DueSet> sets;
};
bool commonPeriod(const QVector<int>& periods, CommonPeriod* out);

// The line cost of a schedule: the fast class's pass (every class due on
// pass 0 aside) and the mean pass over the common period.
struct ScheduleCost {
    PassCost fast;              // a pass of the fast class alone
    double meanExchanges = 0;   // a mean pass
    double meanRequestBytes = 0, meanReplyBytes = 0;
    // One block read on `share` of the passes (1: every pass, the fast class's).
    void add(const ExchangeBytes& e, double share)
    {
        if (share >= 1)
            fast.add(e);
        meanExchanges += share;
        meanRequestBytes += share * e.request;
        meanReplyBytes += share * e.reply;
    }
    double meanBytes() const { return meanRequestBytes + meanReplyBytes; }
    double meanWireSeconds(const LineTiming& t) const { return meanBytes() * t.bitsPerChar / t.baud; }
};
// The classes' own blocks.
ScheduleCost classesCost(const QVector<ClassPlan>& classes);

// The other way: one plan of the union of the due variables for each set of
// due classes. The mean pass over the common period; false beyond the guard.
struct UnionCost {
    CommonPeriod period;
    double meanExchanges = 0, meanBytes = 0;
};
bool unionCost(const QVector<VarRef>& vars, int cap, FrameForm form, UnionCost* out);

// Which of the two the host polls: the one whose mean pass puts fewer bytes
// on the line (the classes' own blocks on a tie, and beyond the guard).
enum class Schedule { ClassBlocks, UnionLists };
Schedule chooseSchedule(const QVector<VarRef>& vars, int cap, FrameForm form);

// Every block the chosen schedule reads, each once, in the order first listed.
// With one list a set of due classes, a variable is listed in the blocks of
// the most frequent list it is in (see the gateway's heartbeat).
QVector<PlannedBlock> scheduleBlocks(const QVector<VarRef>& vars, int cap, FrameForm form);

// The --plan section of the classes (empty text, no key, when every variable
// is of one class), at the end of planText / planJson.
QString pollClassesText(const Config& cfg);
void addPollClassesJson(const Config& cfg, QJsonObject* plan);

}  // namespace host

#endif
