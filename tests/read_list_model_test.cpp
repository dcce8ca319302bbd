// The read-list merge against a plain model of its rules, over many random
// variable sets from a fixed seed. The model follows the rules step by step,
// piece by piece, in 64-bit arithmetic: cut, append to one list per type,
// insertion-sort each list, walk the types in polling order, open, extend or
// drop. Only at the end does it leave out blocks that start past the largest
// int.
#include "driver/Driver.h"
#include "support/DriverProbe.h"
#include "lists/Lists.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

using ostrevan::ReadBlockSpan;
using ostrevan::ReadVarSpan;

struct ModelPiece {
    std::int64_t start;
    std::int64_t count;
    int source;
};

struct ModelBlock {
    int type;
    std::int64_t start;
    std::int64_t count;
    int source;
};

std::vector<ReadBlockSpan> modelBlocks(const std::vector<ReadVarSpan>& vars, int blockWords)
{
    const std::int64_t b = blockWords < 1 ? 1 : blockWords;
    std::vector<ModelPiece> lists[17];
    for (int i = 0; i < static_cast<int>(vars.size()); ++i) {
        const ReadVarSpan& v = vars[static_cast<std::size_t>(i)];
        if (v.type < 0 || v.type > 16 || v.start < 0 || v.count <= 0)
            continue;
        const std::int64_t limit = v.type <= 10 ? b * 8 : b;
        const std::int64_t q = v.count / limit;
        const std::int64_t r = v.count % limit;
        for (std::int64_t k = 0; k < q; ++k)
            lists[v.type].push_back({v.start + k * limit, limit, i});
        if (r != 0)
            lists[v.type].push_back({v.start + q * limit, r, i});
    }
    for (auto& list : lists) {
        for (std::size_t i = 1; i < list.size(); ++i)
            for (std::size_t j = i; j > 0 && list[j - 1].start > list[j].start; --j)
                std::swap(list[j - 1], list[j]);
    }

    std::vector<ModelBlock> made;
    const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14};
    for (int type : order) {
        bool first = true;
        std::int64_t blockStart = 0;
        std::int64_t length = 0;  // groups for bit devices, words for word devices
        for (const ModelPiece& p : lists[type]) {
            const std::int64_t s = p.start;
            const std::int64_t n = p.count;
            if (type <= 10) {
                const std::int64_t blockEnd = blockStart + length * 8;
                if (!first && s < blockEnd && s + n <= blockEnd)
                    continue;
                const std::int64_t span = s + n - blockStart;
                if (!first && span <= b * 8) {
                    length = span / 8 + (span % 8 != 0 ? 1 : 0);
                    made.back().count = length;
                    continue;
                }
                blockStart = s - s % 8;
                length = (n + s % 8) / 8 + ((n + s % 8) % 8 != 0 ? 1 : 0);
            } else {
                const std::int64_t blockEnd = blockStart + length;
                if (!first && s < blockEnd && s + n <= blockEnd)
                    continue;
                const std::int64_t span = s + n - blockStart;
                if (!first && span <= b) {
                    length = span;
                    made.back().count = length;
                    continue;
                }
                blockStart = s;
                length = n;
            }
            made.push_back({type, blockStart, length, p.source});
            first = false;
        }
    }

    std::vector<ReadBlockSpan> result;
    for (const ModelBlock& m : made) {
        if (m.start > INT_MAX)
            continue;
        EXPECT_LE(m.count, INT_MAX) << "the model made a block count no int can hold";
        result.push_back({m.type, static_cast<int>(m.start), static_cast<int>(m.count), m.source});
    }
    return result;
}

// A small generator of our own, so that every platform draws the same sets.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next()
    {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Uniform enough in [lo, hi] for test data.
    std::int64_t in(std::int64_t lo, std::int64_t hi)
    {
        const auto range = static_cast<std::uint64_t>(hi - lo) + 1;
        const std::uint64_t wide = (static_cast<std::uint64_t>(next()) << 31) ^ next();
        return lo + static_cast<std::int64_t>(wide % range);
    }
    bool chance(int percent) { return in(1, 100) <= percent; }

private:
    std::uint64_t state_;
};

struct VariableSet {
    int blockWords;
    std::vector<ReadVarSpan> vars;
};

VariableSet drawSet(Draw& draw)
{
    const int blockWordsChoices[] = {-3, 0, 1, 2, 3, 8, 64, 100};
    VariableSet set;
    set.blockWords = draw.chance(30) ? static_cast<int>(draw.in(1, 70))
                                     : blockWordsChoices[draw.in(0, 7)];
    const std::int64_t b = set.blockWords < 1 ? 1 : set.blockWords;

    // A few types per set, so that variables meet; now and then one the
    // rebuild must skip.
    int types[3];
    for (int& t : types)
        t = static_cast<int>(draw.in(0, 16));
    const bool nearTop = draw.chance(10);
    const std::int64_t spread = draw.in(1, 12) * b * (draw.chance(50) ? 8 : 1);
    const int n = static_cast<int>(draw.in(0, 40));
    for (int i = 0; i < n; ++i) {
        ReadVarSpan v;
        v.type = draw.chance(3) ? static_cast<int>(draw.in(17, 255)) : types[draw.in(0, 2)];
        const std::int64_t limit = v.type <= 10 ? b * 8 : b;
        std::int64_t start = draw.in(0, spread);
        if (nearTop)
            start = INT_MAX - draw.in(0, spread + 3 * limit);
        if (draw.chance(3))
            start = -draw.in(1, 20);
        v.start = static_cast<int>(start);
        v.count = static_cast<int>(draw.chance(5) ? draw.in(-5, 0) : draw.in(1, 3 * limit + 9));
        set.vars.push_back(v);
    }
    return set;
}

TEST(ReadListModel, PlanMatchesTheModelOnRandomSets)
{
    Draw draw(20240611);
    for (int round = 0; round < 5000; ++round) {
        const VariableSet set = drawSet(draw);
        const std::vector<ReadBlockSpan> want = modelBlocks(set.vars, set.blockWords);
        const std::vector<ReadBlockSpan> got = ostrevan::planReadBlocks(set.vars, set.blockWords);
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i], want[i])
                << "round " << round << " block " << i << ": got type " << got[i].type << " start "
                << got[i].start << " count " << got[i].count << " source " << got[i].source
                << ", model type " << want[i].type << " start " << want[i].start << " count "
                << want[i].count << " source " << want[i].source;
        }
    }
}

// Sets of thousands of variables in one or two types, so that long runs of
// pieces are sorted as well: many equal starts in a narrow range, or starts
// spread up to the top of the int range.
TEST(ReadListModel, PlanMatchesTheModelOnLargeSets)
{
    Draw draw(5550123);
    for (int round = 0; round < 24; ++round) {
        const int blockWords = static_cast<int>(draw.in(1, 64));
        const int types[2] = {static_cast<int>(draw.in(0, 16)), static_cast<int>(draw.in(0, 16))};
        const std::int64_t spread = round % 3 == 0 ? 50 : round % 3 == 1 ? 200000 : INT_MAX;
        std::vector<ReadVarSpan> vars;
        const int n = static_cast<int>(draw.in(1000, 3000));
        for (int i = 0; i < n; ++i) {
            ReadVarSpan v;
            v.type = types[draw.in(0, 1)];
            v.start = static_cast<int>(draw.in(0, spread));
            v.count = static_cast<int>(draw.in(1, 3 * blockWords));
            vars.push_back(v);
        }
        const std::vector<ReadBlockSpan> want = modelBlocks(vars, blockWords);
        const std::vector<ReadBlockSpan> got = ostrevan::planReadBlocks(vars, blockWords);
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "round " << round << " block " << i;
    }
}

// The same through the driver: address texts in the device's base, an
// occasional text that is no number, and the records on readList.
TEST(ReadListModel, RebuildMatchesTheModelOnRandomSets)
{
    Ostrevan d;
    DriverProbe probe{d};
    ComInfo info{};
    d.SetComInfo(&info);
    Draw draw(77003);
    for (int round = 0; round < 1000; ++round) {
        VariableSet set = drawSet(draw);
        info.blockWords = set.blockWords;
        QList<HostVar> hosts;
        for (std::size_t i = 0; i < set.vars.size(); ++i) {
            ReadVarSpan& v = set.vars[i];
            HostVar host;
            host.type = static_cast<std::uint8_t>(v.type);
            const bool isHex = v.type == 0 || v.type == 1 || v.type == 7 || v.type == 8 ||
                               v.type == 12 || v.type == 13;
            if (draw.chance(5)) {
                host.addrText = QStringLiteral("zz");
                v.start = 0;
            } else {
                // QString::number writes negative numbers in base 16 as two's complement.
                const QString digits =
                    QString::number(v.start < 0 ? -v.start : v.start, isHex ? 16 : 10);
                host.addrText = v.start < 0 ? QStringLiteral("-") + digits : digits;
            }
            host.label = QStringLiteral("v%1").arg(i);
            host.count = v.count;
            hosts.append(host);
        }
        const std::vector<ReadBlockSpan> want = modelBlocks(set.vars, set.blockWords);
        ASSERT_EQ(d.ReCreatReadVarList(&hosts), static_cast<int>(want.size())) << "round " << round;
        ASSERT_EQ(probe.lists.readList().size(), static_cast<int>(want.size())) << "round " << round;
        for (int i = 0; i < probe.lists.readList().size(); ++i) {
            const PlcVar got = probe.lists.readList().at(i);
            const ReadBlockSpan& w = want[static_cast<std::size_t>(i)];
            ASSERT_EQ(got.type, w.type) << "round " << round << " block " << i;
            ASSERT_EQ(got.start, w.start) << "round " << round << " block " << i;
            ASSERT_EQ(got.count, w.count) << "round " << round << " block " << i;
            ASSERT_EQ(got.label, hosts.at(w.source).label) << "round " << round << " block " << i;
            ASSERT_EQ(got.addrText, hosts.at(w.source).addrText)
                << "round " << round << " block " << i;
        }
    }
}

}  // namespace
