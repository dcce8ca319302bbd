// A screen designer's mix of host variables: mostly D words and M bits, some
// inputs, outputs, link devices, timers and counters, at random addresses
// and in no particular order (the host lists them by screen, not by
// address). The same n gives the same variables in every program.
#ifndef OSTREVAN_BENCH_SCREEN_VARIABLES_H
#define OSTREVAN_BENCH_SCREEN_VARIABLES_H

#include "include/ostrevan/ostrevan.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <random>

namespace bench {

struct Mix {
    int type;
    int weight;
    int capacity;  // device numbers of the type
    int maxCount;  // points or words per variable
};

// X Y M L B W D TN CN Z, by how often a screen shows them.
constexpr Mix kMix[] = {
    {0, 8, 2048, 8},  {1, 8, 2048, 8},   {2, 20, 8192, 16}, {3, 2, 2048, 1},  {7, 4, 2048, 16},
    {12, 8, 2048, 4}, {11, 40, 11136, 4}, {15, 4, 512, 1},  {16, 4, 512, 1},  {14, 2, 10, 1},
};

inline bool isHexNumbered(int type)
{
    return type == 0 || type == 1 || type == 7 || type == 8 || type == 12 || type == 13;
}

inline QList<HostVar> screenVariables(int n)
{
    std::mt19937 random(20240611u + unsigned(n));
    int totalWeight = 0;
    for (const Mix& m : kMix)
        totalWeight += m.weight;
    QList<HostVar> vars;
    vars.reserve(n);
    for (int i = 0; i < n; ++i) {
        int pick = std::uniform_int_distribution<int>(0, totalWeight - 1)(random);
        const Mix* mix = kMix;
        while (pick >= mix->weight)
            pick -= (mix++)->weight;
        HostVar v;
        v.type = std::uint8_t(mix->type);
        v.count = std::uniform_int_distribution<int>(1, mix->maxCount)(random);
        const int start = std::uniform_int_distribution<int>(0, mix->capacity - v.count)(random);
        v.addrText = QString::number(start, isHexNumbered(mix->type) ? 16 : 10).toUpper();
        v.label = QStringLiteral("screen %1 item %2").arg(i / 40).arg(i % 40);
        vars.append(v);
    }
    return vars;
}

// The driver set up as the screens' benchmarks run it: blocks of 64 words,
// two retries, writes sent, no status callback.
inline void attachDriverForScreens()
{
    static ComInfo info{};
    info.blockWords = 64;
    info.retryLimit = 2;
    info.ownerTag = 1;
    info.commMode = 2;
    ::SetComInfo(&info);
    ::RegistCallBackFuncIntf(nullptr, 0);
}

}  // namespace bench

#endif
