// What poll classes cost: the line's bytes of a mean pass over the common
// period for the two schedules the host can poll (each class with blocks of
// its own, or one list for each set of due classes), from the line model;
// and the time the host's switch of the read list at a pass's boundary
// takes between two exchanges (the list emptied, then each planned block
// appended with AddListReadVar), against the driver's exports and the tests'
// FakePlc, with a screen designer's mix of variables (1,000,000 by default).
//
//   bench_poll_switch [variables] [switches]
#include "ScreenVariables.h"
#include "driver/Driver.h"
#include "plan/PollClasses.h"
#include "support/FakePlc.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every 1 for 70 in 100 variables, every 10 for 20, every 100 for 10.
QVector<host::VarRef> withClasses(const QList<HostVar>& screen)
{
    QVector<host::VarRef> vars;
    vars.reserve(screen.size());
    for (int i = 0; i < screen.size(); ++i) {
        const HostVar& h = screen[i];
        host::VarRef v;
        v.type = h.type;
        v.addrText = h.addrText;
        v.start = h.addrText.toInt(nullptr, bench::isHexNumbered(h.type) ? 16 : 10);
        v.count = h.count;
        v.label = h.label;
        v.every = i % 10 < 7 ? 1 : i % 10 < 9 ? 10 : 100;
        vars.append(v);
    }
    return vars;
}

// A line of sparse machines: each has fast values and a slow one right
// beside them, and one slow block of its own further on.
QVector<host::VarRef> sparseMachines(int machines)
{
    QVector<host::VarRef> vars;
    for (int m = 0; m < machines; ++m) {
        auto add = [&](int start, int count, int every) {
            host::VarRef v;
            v.type = 11;  // D
            v.start = start;
            v.addrText = QString::number(start);
            v.count = count;
            v.every = every;
            vars.append(v);
        };
        add(200 * m, 4, 1);
        add(200 * m + 4, 2, 10);
        add(200 * m + 150, 8, 60);
    }
    return vars;
}

void compare(const char* name, const QVector<host::VarRef>& vars, int cap)
{
    const host::FrameForm form = host::FrameForm::Dle;
    const host::ScheduleCost own = host::classesCost(host::planClasses(vars, cap, form));
    host::UnionCost u;
    const bool made = host::unionCost(vars, cap, form, &u);
    std::printf("%s, blockWords %d: own blocks: mean pass %.2f exchanges, %.1f bytes (fast pass %lld bytes)",
                name, cap, own.meanExchanges, own.meanBytes(), own.fast.bytes());
    if (made)
        std::printf("; one list a due set: %.2f exchanges, %.1f bytes (period %lld passes, %zu sets)\n",
                    u.meanExchanges, u.meanBytes, u.period.passes, u.period.sets.size());
    else
        std::printf("; one list a due set: not made\n");
}

PlcVar blockRecord(const host::PlannedBlock& b)
{
    PlcVar pv{};
    pv.callerId = 0;
    pv.requestId = -1;
    pv.isWrite = 0;
    pv.ownerTag = 1;
    pv.label = QStringLiteral("screen 0 item 0");
    pv.addrText = host::addressText(b.type, b.start);
    pv.type = b.type;
    pv.start = b.start;
    pv.count = b.count;
    return pv;
}

bool exchange(FakePlc& plc)
{
    ComPacket* request = ::ComCommunication();
    if (request == nullptr)
        return false;
    QByteArray reply = plc.answer(request->frame);
    if (request->replyLen == -1)
        ::DataCom(&reply, reply.size());
    ::DataCom(&reply, request->replyLen);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int variables = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int switches = argc > 2 ? std::atoi(argv[2]) : 2000;

    const QVector<host::VarRef> screen = withClasses(bench::screenVariables(variables));
    compare("screen mix", screen, 64);
    compare("sparse machines x 50", sparseMachines(50), 64);

    bench::attachDriverForScreens();
    FakePlc plc;

    // Each due set's list, planned beforehand, as the host holds it.
    const QVector<int> periods = host::classPeriods(screen);
    host::CommonPeriod cp;
    if (!host::commonPeriod(periods, &cp))
        return 1;
    std::map<std::vector<bool>, std::vector<PlcVar>> lists;
    for (const host::DueSet& set : cp.sets)
        for (const host::PlannedBlock& b :
             host::planPass(host::dueVars(screen, periods, set.due), 64, host::FrameForm::Dle).blocks)
            lists[set.due].push_back(blockRecord(b));

    std::vector<double> switchMs, exchangeMs;
    std::size_t most = 0;
    for (long long pass = 0; pass < switches; ++pass) {
        const std::vector<PlcVar>& list = lists.at(host::dueOn(periods, pass));
        most = std::max(most, list.size());
        const Clock::time_point t0 = Clock::now();
        QList<HostVar> none;
        ::ReCreatReadVarList(&none);
        for (const PlcVar& b : list) {
            PlcVar copy = b;
            ::AddListReadVar(&copy);
        }
        switchMs.push_back(millis(Clock::now() - t0));
        // One exchange of the pass, for scale.
        const Clock::time_point t1 = Clock::now();
        exchange(plc);
        exchangeMs.push_back(millis(Clock::now() - t1));
    }
    std::sort(switchMs.begin(), switchMs.end());
    std::sort(exchangeMs.begin(), exchangeMs.end());
    std::printf("switch of the read list at a pass's boundary, %d variables, lists of up to %zu blocks: %d times, "
                "median %.4f ms, 99th percentile %.4f ms, longest %.4f ms\n",
                variables, most, switches, switchMs[switchMs.size() / 2], switchMs[switchMs.size() * 99 / 100],
                switchMs.back());
    std::printf("an exchange through the driver's calls (no line): median %.4f ms\n", exchangeMs[exchangeMs.size() / 2]);
    return 0;
}
