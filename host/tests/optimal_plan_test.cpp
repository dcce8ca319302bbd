// The optimal read-block planner against an exhaustive search of every way
// to group the values into blocks (and every extent of each block), on random
// small sets: words and bits, overlapping, multi-word values, both frame
// forms, small caps, device numbers whose bytes are 0x10 and the end of a
// bit area. Plus pinned cases worked out by hand from the frame sizes.
#include "plan/OptimalPlan.h"
#include "plan/PassPlan.h"
#include "config/VarNotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <utility>
#include <vector>

using namespace host;

namespace {

VarRef var(const QString& text)
{
    VarRef v;
    QString error;
    EXPECT_TRUE(parseVarRef(text, &v, &error)) << qPrintable(text) << ": " << qPrintable(error);
    return v;
}

QVector<VarRef> vars(std::initializer_list<const char*> texts)
{
    QVector<VarRef> out;
    for (const char* t : texts)
        out.append(var(QString::fromLatin1(t)));
    return out;
}

// A value's devices: [first, end) in points or words.
struct Span {
    long long first, end;
};

// The values of a variable as the plan must keep them whole: each value of
// a word variable, each piece of a bit variable within one 8-point group.
std::vector<Span> valuesOf(const VarRef& v)
{
    std::vector<Span> out;
    const long long end = (long long)v.start + v.count;
    if (isBitDevice(v.type)) {
        for (long long at = v.start; at < end; at = (at / 8 + 1) * 8)
            out.push_back({at, std::min(end, (at / 8 + 1) * 8)});
        return out;
    }
    for (long long at = v.start; at < end; at += v.valueDevices())
        out.push_back({at, std::min(end, at + v.valueDevices())});
    return out;
}

// The cheapest bytes by brute force: the values of each type, in units
// (words or groups), sorted by start; every way of cutting that sequence into
// runs, each run read by the cheapest block that holds it (every start and
// end tried), within the cap unless the run is one value wider than it. In a
// cheapest cover each value can be given to the last block that starts at or
// below it, so some such grouping is the optimum.
long long exhaustiveBytes(const QVector<VarRef>& vs, int cap, FrameForm form)
{
    std::map<int, std::vector<Span>> byType;
    for (const VarRef& v : vs)
        for (const Span& s : valuesOf(v)) {
            const bool bits = isBitDevice(v.type);
            byType[v.type].push_back(bits ? Span{s.first / 8, (s.end + 7) / 8} : s);
        }
    long long total = 0;
    for (auto& [type, units] : byType) {
        std::sort(units.begin(), units.end(),
                  [](const Span& a, const Span& b) { return a.first != b.first ? a.first < b.first : a.end < b.end; });
        units.erase(std::unique(units.begin(), units.end(),
                                [](const Span& a, const Span& b) { return a.first == b.first && a.end == b.end; }),
                    units.end());
        const int n = int(units.size());
        const bool bits = isBitDevice(type);
        const long long area = bits ? kDeviceTable[type].capacity / 8 : kDeviceTable[type].capacity;
        auto bytes = [&](long long s, long long e) {
            return (long long)readExchangeBytes(form, type, int(bits ? 8 * s : s), int(e - s)).total();
        };
        // cost[i][j]: the cheapest block holding units i..j-1.
        std::vector<std::vector<long long>> cost(std::size_t(n), std::vector<long long>(std::size_t(n) + 1, LLONG_MAX));
        for (int i = 0; i < n; ++i) {
            long long lo = LLONG_MAX, hi = 0;
            for (int j = i + 1; j <= n; ++j) {
                lo = std::min(lo, units[std::size_t(j) - 1].first);
                hi = std::max(hi, units[std::size_t(j) - 1].end);
                long long best = LLONG_MAX;
                if (hi - lo > cap) {
                    for (int k = i; k < j; ++k)
                        if (units[std::size_t(k)].first == lo && units[std::size_t(k)].end == hi)
                            best = bytes(lo, hi);
                } else {
                    for (long long s = std::max(0LL, hi - cap); s <= lo; ++s)
                        for (long long e = hi; e <= std::min(area, s + cap); ++e)
                            best = std::min(best, bytes(s, e));
                }
                cost[std::size_t(i)][std::size_t(j)] = best;
            }
        }
        long long cheapest = LLONG_MAX;
        for (unsigned mask = 0; mask < (1u << (n - 1)); ++mask) {
            long long sum = 0;
            int from = 0;
            for (int k = 1; k <= n && sum != LLONG_MAX; ++k) {
                if (k == n || (mask >> (k - 1)) & 1u) {
                    const long long c = cost[std::size_t(from)][std::size_t(k)];
                    sum = c == LLONG_MAX ? LLONG_MAX : sum + c;
                    from = k;
                }
            }
            cheapest = std::min(cheapest, sum);
        }
        total += cheapest;
    }
    return total;
}

// What every plan must be: each value inside one block of its type, no block
// over the cap but the block of exactly one wider value, bit blocks on 8-point
// boundaries, the bytes those of the blocks, each block's variables those it
// overlaps.
void expectValid(const QVector<VarRef>& vs, int cap, FrameForm form, const PassPlan& plan, const std::string& what)
{
    PassCost cost;
    for (const PlannedBlock& b : plan.blocks) {
        const bool bits = isBitDevice(b.type);
        const long long first = b.start, end = b.start + (bits ? 8LL * b.count : b.count);
        if (bits) {
            EXPECT_EQ(b.start % 8, 0) << what;
        }
        if (b.count > cap) {
            bool oneValue = false;
            for (const VarRef& v : vs)
                for (const Span& s : valuesOf(v))
                    oneValue = oneValue || (v.type == b.type && s.first == first && s.end == end);
            EXPECT_TRUE(oneValue) << what << ": a block of " << b.count << " over the cap " << cap;
        }
        const ExchangeBytes e = readExchangeBytes(form, b.type, b.start, b.count);
        EXPECT_EQ(b.bytes.total(), e.total()) << what;
        cost.add(e);
        QVector<int> overlapping;
        for (int i = 0; i < vs.size(); ++i)
            if (vs[i].type == b.type && vs[i].start < end && (long long)vs[i].start + vs[i].count > first)
                overlapping.append(i);
        EXPECT_EQ(b.vars, overlapping) << what;
    }
    EXPECT_EQ(plan.cost.bytes(), cost.bytes()) << what;
    EXPECT_EQ(plan.cost.exchanges, cost.exchanges) << what;
    for (const VarRef& v : vs)
        for (const Span& s : valuesOf(v)) {
            bool held = false;
            for (const PlannedBlock& b : plan.blocks) {
                const long long end = b.start + (isBitDevice(b.type) ? 8LL * b.count : b.count);
                held = held || (b.type == v.type && b.start <= s.first && s.end <= end);
            }
            EXPECT_TRUE(held) << what << ": " << qPrintable(v.notation()) << " cut at " << s.first;
        }
}

std::string describe(const QVector<VarRef>& vs, int cap, FrameForm form)
{
    std::string s = form == FrameForm::Dle ? "dle" : "compact";
    s += " cap " + std::to_string(cap) + ":";
    for (const VarRef& v : vs)
        s += " " + v.notation().toStdString();
    return s;
}

// Units of a type's values, after the duplicates are gone: the brute force
// is 2^(n-1) groupings, so the sets stay small.
int unitsOf(const QVector<VarRef>& vs, int type)
{
    std::vector<std::pair<long long, long long>> all;
    for (const VarRef& v : vs)
        if (v.type == type)
            for (const Span& s : valuesOf(v))
                all.push_back(isBitDevice(type) ? std::make_pair(s.first / 8, s.first / 8) : std::make_pair(s.first, s.end));
    std::sort(all.begin(), all.end());
    return int(std::unique(all.begin(), all.end()) - all.begin());
}

TEST(OptimalPlan, MatchesTheExhaustiveSearch)
{
    std::mt19937 rng(20270104);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int caps[] = {1, 2, 3, 4, 5, 6, 8, 12, 114};
    const char* types[] = {"u16", "u32", "f64", "ascii"};
    // Where the variables lie: from device 0, around device numbers whose
    // bytes are 0x10 (D4112 = 0x1010, M4112), and at the end of M's area.
    const int wordBases[] = {0, 4096, 4180, 11080};
    const int bitBases[] = {0, 4050, 8192 - 320};
    int checked = 0;
    for (int round = 0; round < 600; ++round) {
        const FrameForm form = round % 2 ? FrameForm::Compact : FrameForm::Dle;
        const int cap = caps[pick(0, int(std::size(caps)) - 1)];
        const int wordBase = wordBases[pick(0, 3)], bitBase = bitBases[pick(0, 2)];
        QVector<VarRef> vs;
        const int n = pick(1, 12);
        for (int k = 0; k < n; ++k) {
            if (pick(0, 2) == 0) {
                vs.append(var(QStringLiteral("M%1:%2").arg(bitBase + pick(0, 300)).arg(pick(1, 20))));
                continue;
            }
            const char* type = types[pick(0, 3)];
            const int values = std::string(type) == "ascii" ? pick(1, 16) : pick(1, 3);
            vs.append(var(QStringLiteral("D%1:%2:%3").arg(wordBase + pick(0, 40)).arg(values).arg(QLatin1String(type))));
        }
        if (unitsOf(vs, 2) > 15 || unitsOf(vs, 11) > 15)
            continue;
        const std::string what = describe(vs, cap, form);
        const PassPlan plan = planPass(vs, cap, form);
        expectValid(vs, cap, form, plan, what);
        ASSERT_EQ(plan.cost.bytes(), exhaustiveBytes(vs, cap, form)) << what;
        ++checked;
    }
    // Most draws are small enough for the brute force.
    EXPECT_GT(checked, 300);
}

struct Pinned {
    const char* name;
    std::vector<const char*> vars;
    int cap;
    FrameForm form;
    std::vector<std::pair<const char*, int>> blocks;  // address and count
    long long bytes;
};

// DLE: a read request is 50 bytes (one more for each byte 0x10 of its start
// or count), its reply 44 + 2 a word (or a 16-point word of bits): a new frame
// costs 94 bytes, 47 words of gap. Compact: 22 + 4, and 4 bytes a word: 6.5 words.
const Pinned kPinned[] = {
    // Apart 2 x (94 + 20) = 228, merged D0:67 94 + 134 = 228: the tie goes
    // to fewer exchanges.
    {"gap of 47 words read along", {"D0:10", "D57:10"}, 114, FrameForm::Dle, {{"D0", 67}}, 228},
    // D0:68 is 230: a new frame is cheaper.
    {"gap of 48 words cut", {"D0:10", "D58:10"}, 114, FrameForm::Dle, {{"D0", 10}, {"D58", 10}}, 228},
    // Compact: merged D0:26 26 + 104 = 130 against 2 x (26 + 40) = 132.
    {"compact: gap of 6 words read along", {"D0:10", "D16:10"}, 114, FrameForm::Compact, {{"D0", 26}}, 130},
    {"compact: gap of 7 words cut", {"D0:10", "D17:10"}, 114, FrameForm::Compact, {{"D0", 10}, {"D17", 10}}, 132},
    // The cap forces a cut: at the 10-word gap (94 + 100, then D60:105
    // 94 + 210), not at the 5-word one the first block would reach (508).
    {"the cap's cut at the wider gap", {"D0:50", "D60:50", "D115:50"}, 114, FrameForm::Dle,
     {{"D0", 50}, {"D60", 105}}, 498},
    // M4112 is 0x1010: a block there sends both start bytes doubled and the
    // count 0x10 (16 points) doubled, 53 + 46; from M4104 (0x1008, one
    // doubled byte) two groups are still one 16-point word, 52 + 46.
    {"bits start a group early to double fewer bytes", {"M4112:1"}, 114, FrameForm::Dle, {{"M4104", 2}}, 98},
    // Bits apart: 2 x (51 + 46) = 194; merged 101 groups (51 words) 50 + 44 + 102 = 196.
    {"bits far apart", {"M0:8", "M800:8"}, 114, FrameForm::Dle, {{"M0", 1}, {"M800", 1}}, 194},
    // A u32 is never cut: with the cap at 2 the value D101..D102 is one block.
    {"u32 kept whole under a small cap", {"D100:1", "D101:1:u32"}, 2, FrameForm::Dle,
     {{"D100", 1}, {"D101", 2}}, 2 * 94 + 2 + 4},
    // An f64 wider than the cap gets a block of exactly its four words.
    {"f64 wider than the cap", {"D0:2:f64"}, 3, FrameForm::Dle, {{"D0", 4}, {"D4", 4}}, 2 * (94 + 8)},
    // Overlapping f32 values D0..D1 and D1..D2 under a cap of 2: two blocks
    // that overlap.
    {"overlapping values", {"D0:1:f32", "D1:1:f32"}, 2, FrameForm::Dle, {{"D0", 2}, {"D1", 2}}, 2 * (94 + 4)},
};

class PinnedPlan : public ::testing::TestWithParam<Pinned> {};

TEST_P(PinnedPlan, TakesTheCheapestBlocks)
{
    const Pinned& p = GetParam();
    QVector<VarRef> vs;
    for (const char* v : p.vars)
        vs.append(var(QString::fromLatin1(v)));
    const PassPlan plan = planPass(vs, p.cap, p.form);
    std::vector<std::pair<std::string, int>> got, want;
    for (const PlannedBlock& b : plan.blocks)
        got.emplace_back(std::string(kDeviceTable[b.type].name) + addressText(b.type, b.start).toStdString(), b.count);
    for (const auto& [address, count] : p.blocks)
        want.emplace_back(address, count);
    EXPECT_EQ(got, want);
    EXPECT_EQ(plan.cost.bytes(), p.bytes);
    expectValid(vs, p.cap, p.form, plan, p.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, PinnedPlan, ::testing::ValuesIn(kPinned),
                         [](const ::testing::TestParamInfo<Pinned>& i) { return "case" + std::to_string(i.index); });

// The optimum never costs more than the driver's uniform merge, for any
// blockWords the cap allows.
TEST(OptimalPlan, NeverWorseThanTheUniformMerge)
{
    const QVector<VarRef> vs = vars({"D0:10", "D30:3", "D90:64", "D200:1:f64", "M0:20", "M500:3", "X0:16"});
    for (FrameForm form : {FrameForm::Dle, FrameForm::Compact})
        for (int bw = 1; bw <= kMaxBlockWords; ++bw)
            EXPECT_LE(passCost(vs, bw, form).bytes(), uniformPassCost(vs, bw, form).bytes()) << bw;
}

TEST(OptimalPlan, TypesInTheDriversPollingOrder)
{
    const PassPlan plan = planPass(vars({"Z0:1", "D0:1", "CN0:1", "M0:1", "X0:1"}), kMaxBlockWords, FrameForm::Dle);
    QStringList order;
    for (const PlannedBlock& b : plan.blocks)
        order << QLatin1String(kDeviceTable[b.type].name);
    EXPECT_EQ(order.join(QLatin1Char(' ')), QStringLiteral("X M D CN Z"));
}

}  // namespace
