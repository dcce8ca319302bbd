#include "plan/OptimalPlan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

namespace host {

namespace {

// The driver's rebuild polls Z after the timer and counter values; the host's
// list keeps that order so that a screen sees the same types refreshed first.
constexpr std::array<int, kDeviceTypes> kPollingOrder = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};

// How far below the lowest value a block may usefully start, in units (words
// or groups). A block that starts t units earlier carries at least
// 2 x floor(t / 2) more reply bytes (a bit reply counts whole 16-point words)
// and can save at most three doubled bytes (two of the start, one of the
// count: counts stay below 256 words): from t = 4 on it never wins.
constexpr long long kStartSlack = 3;

// An indivisible run of units: one value of a word variable, one 8-point
// group a bit variable touches.
struct Atom {
    long long lo, hi;  // units [lo, hi)
    bool operator<(const Atom& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
    bool operator==(const Atom& o) const { return lo == o.lo && hi == o.hi; }
};

std::vector<Atom> atomsOf(const QVector<VarRef>& vars, int type)
{
    std::vector<Atom> atoms;
    const bool bits = isBitDevice(type);
    for (const VarRef& v : vars) {
        if (v.type != type || v.start < 0 || v.count <= 0)
            continue;
        const long long end = (long long)v.start + v.count;
        if (bits) {
            for (long long g = v.start / 8; g <= (end - 1) / 8; ++g)
                atoms.push_back({g, g + 1});
            continue;
        }
        const long long unit = std::max(1, v.valueDevices());
        for (long long at = v.start; at < end; at += unit)
            atoms.push_back({at, std::min(at + unit, end)});
    }
    std::sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    return atoms;
}

// Bytes first, then exchanges.
struct Cost {
    long long bytes = LLONG_MAX;
    long long exchanges = 0;
    bool operator<(const Cost& o) const { return bytes != o.bytes ? bytes < o.bytes : exchanges < o.exchanges; }
};

struct Step {
    Cost cost;
    int from = -1;        // the state the last block was added to
    long long start = 0;  // the last block's first unit
};

// The cheapest blocks of one type: atoms sorted by end, state j = the first
// j atoms covered. In a cheapest cover no block lies inside another, so the
// blocks can be taken in order of their ends, each covering the atoms that end
// after the one before it and no later than itself: a block that ends at
// atom j-1's end and covers atoms i..j-1 takes state i to state j. Its end
// is that atom's end (a longer block never costs less), its start at most
// the lowest start among the atoms it covers.
void planType(int type, int cap, FrameForm form, const std::vector<Atom>& atoms, QVector<BlockSpan>* out)
{
    const int n = int(atoms.size());
    if (n == 0)
        return;
    const bool bits = isBitDevice(type);
    const int unitPoints = bits ? 8 : 1;
    auto blockBytes = [&](long long s, long long e) {
        return readExchangeBytes(form, type, int(s * unitPoints), int(e - s));
    };
    std::vector<Step> dp(std::size_t(n) + 1);
    dp[0].cost = {0, 0};
    for (int j = 1; j <= n; ++j) {
        const long long e = atoms[std::size_t(j) - 1].hi;
        long long m = LLONG_MAX;
        long long minHi = 0;  // end of the atom that starts at m (the longest of them)
        Cost bestBlock;
        long long bestStart = 0;
        long long shapeM = -1, shapeHi = -1;
        Step& step = dp[std::size_t(j)];
        for (int i = j - 1; i >= 0; --i) {
            const Atom& a = atoms[std::size_t(i)];
            if (a.lo < m || (a.lo == m && a.hi > minHi)) {
                m = a.lo;
                minHi = a.hi;
            }
            const bool fits = e - m <= cap;
            // Wider than the cap: only the block of exactly one value, which
            // then starts at m and ends at e.
            if (!fits && minHi < e)
                break;
            if (m != shapeM || minHi != shapeHi) {
                shapeM = m;
                shapeHi = minHi;
                bestBlock = Cost();
                const long long lowest = fits ? std::max({0LL, e - cap, m - kStartSlack}) : m;
                for (long long s = m; s >= lowest; --s) {
                    const Cost c{blockBytes(s, e).total(), 1};
                    if (c < bestBlock) {
                        bestBlock = c;
                        bestStart = s;
                    }
                }
            }
            const Cost& before = dp[std::size_t(i)].cost;
            const Cost total{before.bytes + bestBlock.bytes, before.exchanges + 1};
            if (total < step.cost) {
                step.cost = total;
                step.from = i;
                step.start = bestStart;
            }
        }
    }
    QVector<BlockSpan> blocks;
    for (int j = n; j > 0; j = dp[std::size_t(j)].from) {
        const Step& step = dp[std::size_t(j)];
        const long long e = atoms[std::size_t(j) - 1].hi;
        BlockSpan b;
        b.type = type;
        b.start = int(step.start * unitPoints);
        b.count = int(e - step.start);
        b.bytes = blockBytes(step.start, e);
        blocks.append(b);
    }
    std::reverse(blocks.begin(), blocks.end());
    *out += blocks;
}

}  // namespace

QVector<BlockSpan> optimalBlocks(const QVector<VarRef>& vars, int cap, FrameForm form)
{
    cap = std::max(1, cap);
    QVector<BlockSpan> blocks;
    for (int type : kPollingOrder)
        planType(type, cap, form, atomsOf(vars, type), &blocks);
    return blocks;
}

}  // namespace host
