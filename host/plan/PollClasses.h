// Poll classes: a variable with "every": N is read on every N-th pass of the
// fast class; a pass is one round of the fast class's blocks. The fast class
// is the smallest every (1 unless no variable has it: then that class is
// read on every pass).
//
// Each class has read blocks of its own, planned apart, and keeps them: the
// read list of a pass is the blocks of the classes due on it, in class order.
// So a block is always the same block whenever it is read, its age and every
// value's are their own, and the gateway's blocks keep their indices. A class
// leaves out the variables that a class due whenever it is due (an every that
// divides its own) already reads whole in a block of its own.
//
// The other way, one plan of the union of the due variables for each distinct
// set of due classes, is shown beside it by --plan and the benchmark (its
// mean pass over the common period), so that the two can be compared on the
// line model: see the report in bench/poll_classes.cpp.
#ifndef OSTREVAN_HOST_POLLCLASSES_H
#define OSTREVAN_HOST_POLLCLASSES_H

#include "plan/PassPlan.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

namespace host {

// The largest block the host plans its read list with.
int pollBlockCap(const DriverSettings& d);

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
// distinct sets of due classes in it: beyond either, the comparison is not
// made (the classes themselves need no common period).
constexpr long long kMaxCommonPeriod = 1000000;
constexpr int kMaxDueSets = 64;

// The line cost of a schedule: the fast class's pass (every class due on
// pass 0 aside) and the mean pass over the common period.
struct ScheduleCost {
    PassCost fast;              // a pass of the fast class alone
    double meanExchanges = 0;   // a mean pass
    double meanRequestBytes = 0, meanReplyBytes = 0;
    // One block of a class of period every, in a schedule whose fast class has period fast.
    void add(const ExchangeBytes& e, int every, int fastEvery)
    {
        const double share = every == fastEvery ? 1.0 : 1.0 / every;
        if (every == fastEvery)
            fast.add(e);
        meanExchanges += share;
        meanRequestBytes += share * e.request;
        meanReplyBytes += share * e.reply;
    }
    double meanBytes() const { return meanRequestBytes + meanReplyBytes; }
    double meanWireSeconds(const LineTiming& t) const { return meanBytes() * t.bitsPerChar / t.baud; }
};
ScheduleCost classesCost(const QVector<ClassPlan>& classes);

// The union plan: the common period (lcm of the periods, in fast passes) and
// its mean pass; false when it exceeds kMaxCommonPeriod or kMaxDueSets.
struct UnionCost {
    long long period = 1;
    int dueSets = 1;
    double meanExchanges = 0, meanBytes = 0;
};
bool unionCost(const QVector<VarRef>& vars, int cap, FrameForm form, UnionCost* out);

// The --plan section of the classes (empty text, no key, when every variable
// is of one class), at the end of planText / planJson.
QString pollClassesText(const Config& cfg);
void addPollClassesJson(const Config& cfg, QJsonObject* plan);

}  // namespace host

#endif
